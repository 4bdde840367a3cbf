// A fault sweep over whole runs on the emulator: a run is made once without faults to count the
// vendor calls it makes, then once for every call position (the n-th call of an entry, for every
// entry and every n up to that count) with that one call failing. Every faulted run must end with
// success or with an error that carries the injected status, and must leave nothing behind: no
// buffer, event, stream, module or retained context in the emulator, and the device memory
// counters back at 0.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace zev::challenges::vector_search::testing {

// What a run tells the sweep.
struct RunOutcome {
  std::string error;              // "" for success, else the run's error text
  std::uint64_t memory_left = 0;  // device memory its context still counted at the end
};

// One whole run: it makes everything it uses (contexts, modules, streams, buffers) and drops it
// all before it returns. It calls `arm` once, where the swept part begins: calls made before
// are neither counted nor faulted.
using Run = std::function<RunOutcome(const std::function<void()>& arm)>;

struct SweepResult {
  std::map<std::string, std::uint64_t> calls;  // calls per entry of the clean run
  std::uint64_t positions = 0;                 // faulted runs made
  std::uint64_t failed_runs = 0;               // of which ended with an error
  std::map<std::string, std::string> errors;   // their errors, by fault plan
  std::vector<std::string> problems;           // one line per position that broke a rule
};

// Sweeps `run` over every call position of the driver and cuBLAS entries it calls. Driver
// calls fail with CUDA_ERROR_UNKNOWN, cuBLAS calls with CUBLAS_STATUS_INTERNAL_ERROR.
// `process_memory` reads the process-wide device memory counters that the run moves (the
// device layer's own, or those of a module it loads); it must be 0 after every run.
// `also_clear` names, per entry, one further text that a clear error may carry instead of the
// injected status, where a fault of that entry is reported through another status or as a panic
// by design.
SweepResult sweep(const Run& run, const std::function<std::uint64_t()>& process_memory,
                  const std::map<std::string, std::string>& also_clear = {});

}  // namespace zev::challenges::vector_search::testing
