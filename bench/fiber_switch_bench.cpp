// The two ways to switch between a block's device threads on one host thread: Boost.Context's
// fcontext (what the emulator uses) and the C library's swapcontext. Each iteration is one round
// trip, scheduler -> fiber -> scheduler (two switches), as at every barrier a thread reaches.
#include <benchmark/benchmark.h>
#include <ucontext.h>

#include <boost/context/detail/fcontext.hpp>
#include <vector>

namespace {

namespace fc = boost::context::detail;
constexpr size_t kStack = 64 * 1024;

void fcontext_loop(fc::transfer_t t) {
  for (;;) t = fc::jump_fcontext(t.fctx, nullptr);
}

void BM_FcontextRoundTrip(benchmark::State& state) {
  std::vector<char> stack(kStack);
  fc::fcontext_t fiber =
      fc::make_fcontext(stack.data() + stack.size(), stack.size(), fcontext_loop);
  for (auto _ : state) fiber = fc::jump_fcontext(fiber, nullptr).fctx;
}
BENCHMARK(BM_FcontextRoundTrip);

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
