// Running work in a child process: how a host (and the tests) observe a module that ends the
// process, with exit status 87 or 82, or an abort.
#pragma once

#include <functional>
#include <string>

namespace zev::host {

struct ChildOutcome {
  bool exited = false;  // ended through exit (see status) rather than a signal
  int status = -1;      // exit status when exited
  int signal = 0;       // terminating signal otherwise
  std::string out;      // everything the child wrote to standard output, when captured
};

// How the child ends once `work` has returned.
enum class ChildExit {
  immediate,  // _Exit: no exit handlers run (for test processes, whose handlers are the parent's)
  exit_handlers,  // exit: handlers registered in the child run, as at the end of a program (the
                  // emulator writes its ZEV_EMULATOR_REPORT from one)
};

// Forks, runs `work` in the child, and ends the child with the status `work` returns (unless
// `work` ends the process itself). With capture_output the child's standard output is collected
// into `out`; otherwise it goes where the parent's goes.
ChildOutcome run_in_child(const std::function<int()>& work, bool capture_output = true,
                          ChildExit end = ChildExit::immediate);

}  // namespace zev::host
