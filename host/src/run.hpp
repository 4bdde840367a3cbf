// The run command: calls a module's entry_point once on a generated instance and judges the
// solution it saved.
#pragma once

#include "instance.hpp"

namespace zev::tool {

// This tool's judgement of a solution with its own challenge library, on an unmetered stream:
// {"ok": true, "average_distance": ...} or {"ok": false, "error": ...}. A failure of the device
// (rather than a refusal of the solution) is also given in device_error.
struct Judgement {
  Json json;
  std::optional<std::string> device_error;
};
Judgement judge(const vs::Challenge& challenge, const vs::Solution& solution, const Device& device);

// The sidecar of a solution file written by run --solution-out: its seed and track.
std::string sidecar_path(const std::string& solution_file);

// --optimal, and what it adds to a report that holds "average_distance" (null or a number):
// "optimal_distance", the ground truth's judged average distance, and "gap", the average less
// the optimum (null without an average).
void add_optimal_option(CLI::App& command, Options& options);
void report_optimal(Report& report, const Device& device, const vs::Challenge& challenge);

void run_options(CLI::App& command, Options& options);
Outcome run_command(const Options& options, Session& session);

}  // namespace zev::tool
