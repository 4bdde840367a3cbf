// Running a command in a child process and telling how it ended.
//
// The child is in a process group of its own and dies with the tool (PR_SET_PDEATHSIG); the
// signals that end the tool (SIGTERM, SIGINT, SIGHUP, SIGQUIT) are passed on to that group. The
// child writes nothing on standard output (what the module prints goes to standard error, or to
// --module-output), and talks to the tool through a channel of its own: the report as it grows,
// whether the module's code is running, the module's counters read by an exit handler when the
// process ends inside the module, and the outcome once the command has finished. From that and
// the child's exit status the tool tells every ending apart (see resolve_ending in supervise.cpp).
#pragma once

#include "tool.hpp"

namespace zev::tool {

struct Ending {
  Json report;
  Outcome outcome;
  int status;
};

// `report` holds the fields known before the child starts (the command's name); the child's
// report is merged into it.
Ending supervise(const Command& command, const Options& options, Json report);

// Runs the command's function (in whichever process), turning what it throws into an outcome:
// bad input, or a failure on the host's side. The outcome's name goes into the report.
Outcome perform(const Command& command, const Options& options, Session& session);

// Writes on the tool's standard output (in the child, whose own standard output goes to standard
// error, the descriptor it had before); false when it could not be written.
bool write_tool_stdout(const std::string& text);

}  // namespace zev::tool
