// The two ways to switch between a block's device threads on one host thread: the emulator's own
// switch (emulator/src/core/fiber_switch.cpp, the preserved registers only) and the C library's
// swapcontext. Each iteration is one round trip, host -> fiber -> host (two switches).
#include <benchmark/benchmark.h>
#include <ucontext.h>

#include <vector>

#include "core/fiber_switch.hpp"

namespace {

constexpr size_t kStack = 64 * 1024;

zev_emu::FiberContext g_host, g_fiber_context;

[[noreturn]] void fiber_loop(void*) {
  for (;;) zev_fiber_switch(&g_fiber_context, &g_host);
}

void BM_EmulatorSwitchRoundTrip(benchmark::State& state) {
  std::vector<char> stack(kStack);
  zev_emu::prepare_fiber(g_fiber_context, stack.data() + stack.size(), fiber_loop, nullptr);
  for (auto _ : state) zev_fiber_switch(&g_host, &g_fiber_context);
}
BENCHMARK(BM_EmulatorSwitchRoundTrip);

ucontext_t g_main, g_fiber;

void ucontext_loop() {
  for (;;) swapcontext(&g_fiber, &g_main);
}

void BM_UcontextRoundTrip(benchmark::State& state) {
  std::vector<char> stack(kStack);
  getcontext(&g_fiber);
  g_fiber.uc_stack.ss_sp = stack.data();
  g_fiber.uc_stack.ss_size = stack.size();
  g_fiber.uc_link = nullptr;
  makecontext(&g_fiber, ucontext_loop, 0);
  for (auto _ : state) swapcontext(&g_main, &g_fiber);
}
BENCHMARK(BM_UcontextRoundTrip);

}  // namespace

// The switch calls this only to unwind a fiber, which the benchmark never does.
extern "C" void zev_fiber_unwound() { __builtin_trap(); }
