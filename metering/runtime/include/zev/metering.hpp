// The metering runtime's interface: the exported counters, the thread-local accumulators and the
// commit routine. Metered code never calls these by hand (the build inserts the calls); hosts and
// tests read the counters.
#pragma once

#include <atomic>
#include <cstdint>

#include "zev/exit_status.hpp"

extern "C" {
// Exported counters, 8 bytes each.
extern std::atomic<std::int64_t> __fuel_remaining;
extern std::atomic<std::uint64_t> __runtime_signature;
extern std::atomic<std::int64_t> __curr_memory_usage;
extern std::atomic<std::int64_t> __total_memory_usage;
extern std::atomic<std::int64_t> __max_memory_usage;

// Charges of the calling thread since its last commit.
extern thread_local std::int64_t __thread_local_fuel_used;
extern thread_local std::uint64_t __thread_local_runtime_signature;

// Moves the calling thread's pending charges into the exported counters; ends the process with
// status 87 when the fuel budget falls below 0.
void __commit_tls();
void __check_fuel(std::uint64_t amount);
}

namespace zev::metering {
// The value of __runtime_signature in a freshly loaded module.
inline constexpr std::uint64_t kInitialSignature = 0x5a45565f5349474eULL;  // "ZEV_SIGN"
inline constexpr std::int64_t kInitialFuel = 10000;
// Exit status when the fuel budget is exhausted.
inline constexpr int kOutOfFuelStatus = zev::exit_status::kOutOfFuel;
}  // namespace zev::metering
