// The one thing the ending module does that metered code may not: start a process (the metering
// step refuses fork in metered code). Compiled without the pass and linked into the module,
// which is therefore built without the module audit.
#include <unistd.h>

extern "C" pid_t ending_module_fork() { return fork(); }
