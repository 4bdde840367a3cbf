// The bench command: runs a module over a grid of seeds, tracks and hyperparameter sets, several
// runs at once, and writes a results table, a summary and a plot of quality against fuel;
// compares with an earlier run of the same grid; runs one part of a grid, or joins parts.
#pragma once

#include "tool.hpp"

namespace zev::tool {

void bench_options(CLI::App& command, Options& options);
Outcome bench_command(const Options& options, Session& session);

}  // namespace zev::tool
