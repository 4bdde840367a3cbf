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

void run_options(CLI::App& command, Options& options);
Outcome run_command(const Options& options, Session& session);

}  // namespace zev::tool
