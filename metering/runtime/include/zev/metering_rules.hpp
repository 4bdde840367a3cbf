// What metered code may define and call: the names that the metering pass and the module audit
// (`zev-host audit`) both check. Plain lists of C strings, so that the pass (built for the
// build machine, inside the compiler) and the host tool share them without sharing any code.
#pragma once

#include <cstddef>

namespace zev::metering::rules {

// Routines of the platform that only compute on their arguments and memory: the C library's
// memory, string and math routines, and the C++ runtime's red-black tree steps that the standard
// map and set call. A call of one is not an observation point for the placement of the block
// steps, so a module may not define one of these names itself (its own definition could reach
// metered code or leave by a jump).
inline constexpr const char* kLeafRoutines[] = {
    "memcpy", "memmove", "memset", "memcmp", "memchr", "bcmp", "strlen", "strnlen", "strcmp",
    "strncmp", "strchr", "strrchr", "strstr",
    "_ZSt18_Rb_tree_incrementPSt18_Rb_tree_node_base",
    "_ZSt18_Rb_tree_incrementPKSt18_Rb_tree_node_base",
    "_ZSt18_Rb_tree_decrementPSt18_Rb_tree_node_base",
    "_ZSt18_Rb_tree_decrementPKSt18_Rb_tree_node_base",
    "_ZSt29_Rb_tree_insert_and_rebalancebPSt18_Rb_tree_node_baseS0_RS_",
    "_ZSt28_Rb_tree_rebalance_for_erasePSt18_Rb_tree_node_baseRS_"};
// Math routines; each also in its float (f) and long double (l) form.
inline constexpr const char* kLeafMathRoutines[] = {
    "sqrt",  "cbrt",      "hypot", "exp",       "exp2",  "expm1",  "log",     "log2",
    "log10", "log1p",     "pow",   "sin",       "cos",   "tan",    "asin",    "acos",
    "atan",  "atan2",     "sinh",  "cosh",      "tanh",  "asinh",  "acosh",   "atanh",
    "fabs",  "floor",     "ceil",  "trunc",     "round", "lround", "llround", "rint",
    "lrint", "nearbyint", "fmod",  "remainder", "fmin",  "fmax",   "fma",     "copysign",
    "frexp", "ldexp",     "modf",  "erf",       "erfc",  "tgamma", "lgamma",  "sincos"};

// Names that belong to the metering runtime: metered code may not define a function under them,
// and in a module only the runtime's own definitions (kRuntimeFunctions) may carry them.
inline constexpr const char* kRuntimePrefixes[] = {"__zev_", "__thread_local_", "__commit_tls",
                                                   "__check_fuel", "__wrap_pthread_create"};
// The counters the metering runtime exports: metered code may read them, never store to them.
inline constexpr const char* kMeteringCounters[] = {
    "__fuel_remaining", "__runtime_signature", "__curr_memory_usage", "__total_memory_usage",
    "__max_memory_usage"};

// The functions that the metering runtime defines in a module (runtime.cpp, threads.cpp and
// module_heap.cpp): unmetered by design.
inline constexpr const char* kRuntimeFunctions[] = {
    "__commit_tls", "__check_fuel", "__zev_fuel_exhausted", "__wrap_pthread_create",
    "__cxa_allocate_exception", "__cxa_free_exception", "__cxa_allocate_dependent_exception",
    "__cxa_free_dependent_exception",
    // operator new and delete, every form
    "_Znwm", "_Znam", "_ZnwmRKSt9nothrow_t", "_ZnamRKSt9nothrow_t", "_ZnwmSt11align_val_t",
    "_ZnamSt11align_val_t", "_ZnwmSt11align_val_tRKSt9nothrow_t",
    "_ZnamSt11align_val_tRKSt9nothrow_t", "_ZdlPv", "_ZdaPv", "_ZdlPvm", "_ZdaPvm",
    "_ZdlPvRKSt9nothrow_t", "_ZdaPvRKSt9nothrow_t", "_ZdlPvSt11align_val_t",
    "_ZdaPvSt11align_val_t", "_ZdlPvmSt11align_val_t", "_ZdaPvmSt11align_val_t",
    "_ZdlPvSt11align_val_tRKSt9nothrow_t", "_ZdaPvSt11align_val_tRKSt9nothrow_t"};

// Functions that metered code may neither call nor take the address of, and why. Each is a way
// of getting work done, or of moving the counters, outside the metering.
struct Forbidden {
  const char* name;
  const char* why;
};
inline constexpr const char* kSignals = "installs a signal handler (a handler leaves metered code "
                                        "with its charges in registers)";
inline constexpr const char* kLoading = "reaches code by name at run time, past the metering";
inline constexpr const char* kProcesses = "runs work in another process, which no budget stops";
inline constexpr const char* kExitCode = "registers code to run at thread or process exit";
inline constexpr Forbidden kForbidden[] = {
    {"signal", kSignals}, {"sigaction", kSignals}, {"__sigaction", kSignals},
    {"sigset", kSignals}, {"sysv_signal", kSignals}, {"__sysv_signal", kSignals},
    {"bsd_signal", kSignals}, {"ssignal", kSignals}, {"sigvec", kSignals},
    {"dlopen", kLoading}, {"dlmopen", kLoading}, {"dlsym", kLoading}, {"dlvsym", kLoading},
    {"fork", kProcesses}, {"vfork", kProcesses}, {"_Fork", kProcesses}, {"clone", kProcesses},
    {"__clone", kProcesses}, {"clone3", kProcesses}, {"posix_spawn", kProcesses},
    {"posix_spawnp", kProcesses}, {"system", kProcesses}, {"popen", kProcesses},
    {"execv", kProcesses}, {"execve", kProcesses}, {"execvp", kProcesses},
    {"execvpe", kProcesses}, {"execl", kProcesses}, {"execle", kProcesses},
    {"execlp", kProcesses}, {"fexecve", kProcesses}, {"execveat", kProcesses},
    {"mprotect", "makes memory executable: code that the metering step never saw"},
    {"pkey_mprotect", "makes memory executable: code that the metering step never saw"},
    {"syscall", "calls the kernel directly, past every other rule"},
    {"atexit", kExitCode}, {"at_quick_exit", kExitCode}, {"on_exit", kExitCode},
    {"__cxa_atexit", kExitCode}, {"__cxa_thread_atexit", kExitCode},
    {"__cxa_thread_atexit_impl", kExitCode},
    // The device layer's counters and raw entry points (it is unmetered; metered code reaches
    // the device through the solver's interface only). The fuel is taken by the metering step
    // after a launch, which is the layer's compiled code.
    {"_ZN6vorlin9RTSigFuel14take_fuel_usedEv", "moves the GPU counters"},
    {"_ZN6vorlin9RTSigFuel6chargeEmm", "moves the GPU counters"},
    {"_ZN6vorlin9RTSigFuel20add_host_memory_usedEm", "moves the GPU counters"},
    {"_ZN6vorlin9RTSigFuel23remove_host_memory_usedEm", "moves the GPU counters"},
    {"_ZN6vorlin9RTSigFuel22add_device_memory_usedEm", "moves the GPU counters"},
    {"_ZN6vorlin9RTSigFuel25remove_device_memory_usedEm", "moves the GPU counters"}};

// The device layer's raw entries: any function `vorlin::<library>::sys::<name>` (the entry
// tables culib(), and the forwarding wrappers that bypass the metered launch and allocation).
// The launch, the allocations and the copies reach them from the layer's compiled code only.
inline constexpr const char* kDeviceRawWhy =
    "a raw entry of the device layer, past its metered launch, allocation and charges";
// Globals that metered code may not store to, by any store or atomic operation.
inline constexpr const char* kDeviceCounterPrefix = "__vorlin_";

// The device layer's ways to a context or stream of metered code's own: launches on them are not
// checked against the host's fuel. Metered code works on the stream it is handed and on forks
// of it (a fork of a fuel-check stream is one). Names as demangled, up to the parameter list;
// every overload is meant.
inline constexpr const char* kOwnStreamWhy =
    "makes a context or stream of its own, whose launches are not checked against the host's "
    "fuel (fork the stream you are handed)";
inline constexpr const char* kDeviceOwnStream[] = {
    "vorlin::driver::safe::CudaContext::create",
    "vorlin::driver::safe::CudaContext::CudaContext",
    "vorlin::driver::safe::CudaContext::default_stream",
    "vorlin::driver::safe::CudaContext::new_stream",
    "vorlin::driver::safe::CudaContext::fuel_check_stream",
    "vorlin::driver::safe::CudaStream::CudaStream"};

// Where the device layer's headers are: a definition in namespace `vorlin` that metered code
// compiles must come from one of them (an instantiation of the layer's templates, or one of its
// inline functions), never from the module's own sources, where an explicit specialisation of
// a layer template would be a friend of the layer's classes. Pairs of consecutive directory
// names in the path of the file that the definition's debug information names: the source tree
// (vorlin/src), the generated headers (vorlin/gen) and the installed package (zev/vorlin,
// zev/vorlin-gen).
struct LayerFolder {
  const char* parent;
  const char* name;
};
inline constexpr LayerFolder kLayerFolders[] = {
    {"vorlin", "src"}, {"vorlin", "gen"}, {"zev", "vorlin"}, {"zev", "vorlin-gen"}};
inline constexpr const char* kLayerDefinitionWhy =
    "a definition in the device layer's namespace written outside the layer (an explicit "
    "specialisation there is a friend of its classes)";

}  // namespace zev::metering::rules
