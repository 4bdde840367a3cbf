// For programs that load the emulator's libraries (the tests, the benchmarks): the loader reads
// LD_LIBRARY_PATH only when a process starts, so a program that finds it unset starts itself
// again with the path set.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace vorlin::testing {

// Returns only when LD_LIBRARY_PATH is `dir`; otherwise the process is replaced.
inline void ensure_library_path(const char* dir, char** argv) {
  const char* path = std::getenv("LD_LIBRARY_PATH");
  if (path != nullptr && std::strcmp(path, dir) == 0) return;
  setenv("LD_LIBRARY_PATH", dir, 1);
  execv("/proc/self/exe", argv);
  std::abort();
}

}  // namespace vorlin::testing
