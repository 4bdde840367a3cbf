// Exported metering counters, the per-thread accumulators, and the commit.
//
// Everything here is constant-initialised: loading a module runs none of this code. This unit is
// never metered itself.
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>

#include "zev/metering.hpp"

#define ZEV_EXPORT __attribute__((visibility("default")))
#define ZEV_LOCAL_ALIAS(target) __attribute__((alias(#target), visibility("hidden")))
#define ZEV_TLS __attribute__((tls_model("initial-exec"), visibility("hidden")))

extern "C" {
// The budget and the signature, `__fuel_remaining` and `__runtime_signature`, are the two halves
// of one block, so that a commit reaches both from one address: on AArch64 the signature's is the
// budget's plus 8, one instruction, where a counter of its own would take two (`adrp`, `add`).
// The exported names are symbols at offsets 0 and 8 of it, objects of 8 bytes as before.
__attribute__((visibility("hidden"))) constinit std::atomic<std::uint64_t> __zev_commit_counters[2] =
    {static_cast<std::uint64_t>(zev::metering::kInitialFuel), zev::metering::kInitialSignature};
ZEV_EXPORT constinit std::atomic<std::int64_t> __curr_memory_usage{0};
ZEV_EXPORT constinit std::atomic<std::int64_t> __total_memory_usage{0};
ZEV_EXPORT constinit std::atomic<std::int64_t> __max_memory_usage{0};
}
#define ZEV_COUNTER_HALF(name, offset)                                                   \
  ".globl " #name "\n\t.type " #name ", STT_OBJECT\n\t.size " #name ", 8\n\t.set " #name \
  ", __zev_commit_counters + " #offset "\n\t"
// Hidden names of the two, through which metered code reaches them directly.
#define ZEV_HIDDEN(name) ".hidden " #name "\n\t"
asm(ZEV_COUNTER_HALF(__fuel_remaining, 0) ZEV_COUNTER_HALF(__runtime_signature, 8)
    ZEV_HIDDEN(__zev_fuel_remaining) ZEV_COUNTER_HALF(__zev_fuel_remaining, 0)
    ZEV_HIDDEN(__zev_runtime_signature) ZEV_COUNTER_HALF(__zev_runtime_signature, 8));
extern "C" {

// Hidden names of the memory counters, through which metered code reaches them directly.
extern std::atomic<std::int64_t> __zev_curr_memory_usage ZEV_LOCAL_ALIAS(__curr_memory_usage);
extern std::atomic<std::int64_t> __zev_total_memory_usage ZEV_LOCAL_ALIAS(__total_memory_usage);
extern std::atomic<std::int64_t> __zev_max_memory_usage ZEV_LOCAL_ALIAS(__max_memory_usage);

// The accumulators, `__thread_local_fuel_used` and `__thread_local_runtime_signature`, are the two
// halves of one block, so that metered code that uses both looks up their place in the thread's
// storage once. The names are symbols at offsets 0 and 8 of it.
ZEV_TLS constinit thread_local std::uint64_t __thread_local_accumulators[2] = {0, 0};
}
#define ZEV_TLS_HALF(name, offset)                                                    \
  ".globl " #name "\n\t.hidden " #name "\n\t.type " #name ", STT_TLS\n\t.size " #name \
  ", 8\n\t.set " #name ", __thread_local_accumulators + " #offset "\n"
asm(ZEV_TLS_HALF(__thread_local_fuel_used, 0) ZEV_TLS_HALF(__thread_local_runtime_signature, 8));
extern "C" {

// Set once the process has begun to end: by the report of an exhausted budget, and by an exit
// handler that the first thread started by the module registers (threads.cpp). Charges still
// pending then are never committed.
__attribute__((visibility("hidden"))) constinit std::atomic<bool> __zev_exiting{false};
}

namespace {
constinit std::atomic<bool> g_reported{false};
constinit thread_local bool t_reporting = false;
}  // namespace

// The end of a run whose budget a commit has taken below 0. Metered code commits inline and
// calls this on that (cold) path only, once the subtraction is done. When several threads cross
// the budget at once, the first prints the line and ends the process; the others wait for the
// end, so every line is whole and `exit` runs once. A commit re-entered from inside that `exit`
// (which the module audit rules out) ends at once, without a second line.
extern "C" __attribute__((visibility("hidden"), noreturn, cold)) void __zev_fuel_exhausted() {
  __zev_exiting.store(true, std::memory_order_relaxed);
  if (t_reporting || g_reported.exchange(true, std::memory_order_acq_rel)) {
    if (t_reporting) _exit(zev::metering::kOutOfFuelStatus);
    for (;;) pause();
  }
  t_reporting = true;
  std::printf("\nRuntime signature: %" PRIu64 "\n",
              __runtime_signature.load(std::memory_order_relaxed));
  std::fflush(stdout);
  std::exit(zev::metering::kOutOfFuelStatus);
}

extern "C" {
// The budget is exhausted when the amount exceeds what was left: the true difference, which a
// subtraction in 64 bits would wrap for a budget near INT64_MIN.
__attribute__((visibility("hidden"))) void __check_fuel(std::uint64_t amount) {
  auto charge = static_cast<std::int64_t>(amount);
  std::int64_t before = __fuel_remaining.fetch_sub(charge, std::memory_order_relaxed);
  if (before < charge) __zev_fuel_exhausted();
}

__attribute__((visibility("hidden"))) void __commit_tls() {
  std::int64_t fuel = __thread_local_fuel_used;
  if (fuel >= 1) {
    __check_fuel(static_cast<std::uint64_t>(fuel));
    __thread_local_fuel_used = 0;
  }
  std::uint64_t sig = __thread_local_runtime_signature;
  if (sig != 0) {
    __runtime_signature.fetch_xor(sig, std::memory_order_relaxed);
    __thread_local_runtime_signature = 0;
  }
}
}
