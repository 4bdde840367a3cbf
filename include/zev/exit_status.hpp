// The exit statuses of a zev process, in one place: the two with which a module's run may end the
// process (its metering runtime and its device layer), and the host tool's own. docs/host-tool.md
// gives each its meaning for the tool's commands.
#pragma once

namespace zev::exit_status {

// Ended by a module's run.
inline constexpr int kDeviceMemoryLimit = 82;  // the device memory limit of the context was passed
inline constexpr int kOutOfFuel = 87;          // the fuel budget fell below 0

// The host tool's.
inline constexpr int kSuccess = 0;
inline constexpr int kHostFailure = 1;      // bad input, or a failure on the host's side
inline constexpr int kOperationError = 2;   // the module returned an error; evaluate: an invalid solution
inline constexpr int kSolutionRefused = 3;  // the module succeeded, the evaluation refused its solution
inline constexpr int kEndedWithoutReturning = 4;  // the module ended the process inside its call
inline constexpr int kException = 5;              // a C++ exception escaped the module
inline constexpr int kThreadsLeftRunning = 6;     // the module returned with threads still running
inline constexpr int kNotReproduced = 7;          // verify: a re-run differs from the saved report
inline constexpr int kTimeout = 124;              // the run passed the time limit it was given
inline constexpr int kSignalBase = 128;           // + N: ended by signal N

}  // namespace zev::exit_status
