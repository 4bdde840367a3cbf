#include "fault_sweep.hpp"

#include <exception>
#include <string_view>

#include "cublas/sys.hpp"
#include "driver/sys.hpp"
#include "safe_support.hpp"

namespace zev::challenges::vector_search::testing {
namespace {

using vorlin::testing::Emu;

// What the emulator still holds.
struct Alive {
  std::uint64_t buffers, bytes, events, streams, modules, contexts, bad_frees;
};

Alive alive() {
  const ZevEmuStats s = Emu::stats();
  return {s.live_buffers,
          s.live_bytes,
          s.live_events,
          s.live_streams,
          s.live_modules,
          s.retained_contexts,
          s.invalid_frees + s.double_frees};
}

// A refused release leaves its object alive: the device layer hands the failure on as a pending
// error and cannot release it another way. That one object is what such a position may leave.
Alive allowed_leftover(std::string_view entry) {
  Alive a{};
  if (entry == "cuMemFreeAsync" || entry == "cuMemFree_v2") a.buffers = 1;
  if (entry == "cuEventDestroy_v2") a.events = 1;
  if (entry == "cuStreamDestroy_v2") a.streams = 1;
  if (entry == "cuModuleUnload") a.modules = 1;
  // A refused context release is undone by the sweep itself (see below).
  return a;
}

std::string describe(const Alive& before, const Alive& after) {
  return "buffers " + std::to_string(after.buffers - before.buffers) + ", events " +
         std::to_string(after.events - before.events) + ", streams " +
         std::to_string(after.streams - before.streams) + ", modules " +
         std::to_string(after.modules - before.modules) + ", contexts " +
         std::to_string(after.contexts - before.contexts) + ", bad frees " +
         std::to_string(after.bad_frees - before.bad_frees);
}

std::vector<std::string> all_entries() {
  std::vector<std::string> names;
  for (const char* n : vorlin::driver::sys::kEntryNames) names.emplace_back(n);
  for (const char* n : vorlin::cublas::sys::kEntryNames) names.emplace_back(n);
  return names;
}

RunOutcome run_once(const Run& run, const std::function<void()>& arm) {
  try {
    return run(arm);
  } catch (const std::exception& e) {
    return RunOutcome{std::string("exception: ") + e.what(), 0};
  }
}

}  // namespace

SweepResult sweep(const Run& run, const std::function<std::uint64_t()>& process_memory,
                  const std::map<std::string, std::string>& also_clear) {
  SweepResult result;
  Emu::faults("");
  // Once to warm up (libraries loaded, first-use work done), once to count.
  if (const RunOutcome warm = run_once(run, [] {}); !warm.error.empty()) {
    result.problems.push_back("the run fails without faults: " + warm.error);
    return result;
  }
  const RunOutcome counted = run_once(run, [] { Emu::reset_counts(); });
  if (!counted.error.empty()) {
    result.problems.push_back("the run fails without faults: " + counted.error);
    return result;
  }
  for (const std::string& entry : all_entries()) {
    if (const std::uint64_t n = Emu::calls(entry.c_str()); n > 0) result.calls[entry] = n;
  }

  for (const auto& [entry, count] : result.calls) {
    const bool blas = entry.rfind("cublas", 0) == 0;
    const std::string injected = blas ? "CUBLAS_STATUS_INTERNAL_ERROR" : "CUDA_ERROR_UNKNOWN";
    for (std::uint64_t n = 1; n <= count; ++n) {
      const std::string plan = entry + "@" + std::to_string(n) + "=" + (blas ? "14" : "999");
      const Alive before = alive();
      const RunOutcome out = run_once(run, [&] { Emu::faults(plan); });
      Emu::faults("");
      ++result.positions;
      const auto problem = [&](const std::string& what) {
        result.problems.push_back(plan + ": " + what);
      };
      Alive after = alive();
      if (entry == "cuDevicePrimaryCtxRelease_v2" && after.contexts == before.contexts + 1) {
        // The refused release left the primary context retained, and with it the work queued
        // on it (the releases of the run's buffers among it). Release it as the refused call
        // would have, which waits for that work, so that what is left can be seen and later
        // runs start from a released context again.
        CUdevice device = 0;
        if (vorlin::driver::sys::cuDeviceGet(&device, 0) != CUDA_SUCCESS ||
            vorlin::driver::sys::cuDevicePrimaryCtxRelease_v2(device) != CUDA_SUCCESS) {
          problem("cannot release the primary context that the fault left retained");
        }
        after = alive();
      }
      const Alive allowed = allowed_leftover(entry);
      if (!out.error.empty()) {
        ++result.failed_runs;
        result.errors[plan] = out.error;
        const auto other = also_clear.find(entry);
        const bool clear =
            out.error.find(injected) != std::string::npos ||
            (other != also_clear.end() && out.error.find(other->second) != std::string::npos);
        if (!clear) problem("unclear error: " + out.error);
      }
      if (after.buffers - before.buffers > allowed.buffers ||
          after.events - before.events > allowed.events ||
          after.streams - before.streams > allowed.streams ||
          after.modules - before.modules > allowed.modules ||
          after.contexts - before.contexts > allowed.contexts ||
          after.bad_frees != before.bad_frees) {
        problem("left behind: " + describe(before, after));
      }
      if (out.memory_left != 0) {
        problem("context still counts " + std::to_string(out.memory_left) + " bytes");
      }
      if (process_memory() != 0) {
        problem("process-wide device memory counter at " + std::to_string(process_memory()));
      }
    }
  }
  return result;
}

}  // namespace zev::challenges::vector_search::testing
