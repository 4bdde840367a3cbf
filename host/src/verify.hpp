// The verify command: re-runs what a saved `run --json` report describes and compares everything
// that must reproduce (fuel, signature, memory counters, GPU fuel, the solution and its distance).
#pragma once

#include "tool.hpp"

namespace zev::tool {

void verify_options(CLI::App& command, Options& options);
Outcome verify_command(const Options& options, Session& session);

}  // namespace zev::tool
