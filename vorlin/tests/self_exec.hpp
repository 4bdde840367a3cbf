// Starting this test program again, in a child process. Natively the program is /proc/self/exe.
// In a cross build the tests run under an emulator (qemu-aarch64), which cannot start a program
// of the target by itself: the child is then the emulator again, given the program's path
// (ZEV_PROGRAM_RUNNER, the build's emulator command, words separated by spaces).
#pragma once

#include <unistd.h>

#include <climits>
#include <sstream>
#include <string>
#include <vector>

namespace vorlin::testing {

// The words of the command that starts this program; extra arguments follow them.
inline std::vector<std::string> self_command() {
#ifdef ZEV_PROGRAM_RUNNER
  std::vector<std::string> words;
  std::istringstream runner(ZEV_PROGRAM_RUNNER);
  for (std::string word; runner >> word;) words.push_back(word);
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  words.emplace_back(path, n > 0 ? static_cast<std::size_t>(n) : 0);
  return words;
#else
  return {"/proc/self/exe"};
#endif
}

}  // namespace vorlin::testing
