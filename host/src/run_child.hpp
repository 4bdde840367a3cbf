// Running `zev-host run --json` as child processes, several at once, and reading what their
// reports say. bench and verify re-run a module this way, so that every run is exactly what
// `zev-host run` does on its own: its child, its supervision, its report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tool.hpp"

namespace zev::tool {

// One `zev-host run` to start.
struct RunRequest {
  std::vector<std::string> arguments;   // after "run"; --json is added
  std::optional<int> emulator_threads;  // ZEV_EMULATOR_THREADS for this run; none: inherited
  std::optional<std::string> log_path;  // the run's standard error goes here (none: inherited)
};

struct RunResult {
  Json report;     // the run's report; an object with outcome host_failure when it printed none
  int status = 0;  // its exit status (128 + N when killed by signal N)
  double wall_seconds = 0;  // from start to end of the process
  std::optional<std::string> device;  // the CUDA_VISIBLE_DEVICES it was given, if any
};

// Who runs the requests: `count` workers, each running one child at a time. With `devices`
// (one entry per worker), each worker's children get CUDA_VISIBLE_DEVICES set to its entry, so
// that they see that one device only, as their device 0.
struct Workers {
  int count = 1;
  std::vector<std::string> devices;
};

// Runs every request, one at a time on each worker, and hands each result to `done` (in this
// thread) as it ends. `tick` is called a few times a second while runs are going. A SIGINT,
// SIGTERM, SIGHUP or SIGQUIT that the tool receives meanwhile is passed on to the running
// children, and no further run is started; the signal's number is returned (0 when none came).
int run_children(const std::vector<RunRequest>& requests, const Workers& workers,
                 const std::function<void(std::size_t index, RunResult result)>& done,
                 const std::function<void()>& tick);

// The devices the driver shows this tool (through CUDA_VISIBLE_DEVICES, if set), and whether
// the driver is the emulator. Asked in a short-lived child process, so that the tool itself
// never opens the driver (which on a GPU would hold the devices while the runs use them).
struct DeviceSet {
  bool known = false;  // false: the driver could not be opened or counted (no devices known)
  int count = 0;
  bool emulator = false;
  // What to give a child as CUDA_VISIBLE_DEVICES to show it device `ordinal` of this set: the
  // ordinal's entry of the tool's own CUDA_VISIBLE_DEVICES when that is set, else the ordinal.
  std::string visible_entry(int ordinal) const;
};
DeviceSet probe_devices();

// The host's CPUs (the ones this process may run on).
int host_cpus();

// The argument of `run --seed` for a decimal seed.
std::string seed_argument(std::uint64_t seed);

// What bench and verify read of a run report, in one place: the fuel budget and use, GPU fuel,
// signature, memory counters, distances and time of the call.
struct RunFigures {
  Json fuel_budget, fuel_used, gpu_fuel_budget, gpu_fuel_used, signature;
  Json memory;  // {"peak", "total", "current"}
  Json average_distance, optimal_distance, gap;
  Json elapsed_seconds;  // the entry_point call
};
RunFigures figures_of(const RunResult& run);

}  // namespace zev::tool
