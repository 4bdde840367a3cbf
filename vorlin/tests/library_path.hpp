// For programs that load the emulator's libraries (the tests, the benchmarks): the loader reads
// LD_LIBRARY_PATH only when a process starts, so a program that finds it unset starts itself
// again with the path set.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "self_exec.hpp"

namespace vorlin::testing {

// Returns only when `dir` is the first entry of LD_LIBRARY_PATH (tools such as valgrind append
// their own); otherwise the process is replaced.
inline void ensure_library_path(const char* dir, char** argv) {
  const char* path = std::getenv("LD_LIBRARY_PATH");
  const size_t n = std::strlen(dir);
  if (path != nullptr && std::strncmp(path, dir, n) == 0 && (path[n] == '\0' || path[n] == ':')) {
    return;
  }
  setenv("LD_LIBRARY_PATH", dir, 1);
  std::vector<std::string> command = self_command();
  std::vector<char*> args;
  for (std::string& word : command) args.push_back(word.data());
  for (char** a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
  args.push_back(nullptr);
  execv(args[0], args.data());
  std::abort();
}

}  // namespace vorlin::testing
