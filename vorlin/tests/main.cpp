// The test binary: gtest, or a child mode (child.hpp). The in-process tests use the emulator's
// libraries, so the binary makes sure the loader's search path starts with their directory.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "child.hpp"

int main(int argc, char** argv) {
  if (int status = vorlin::testing::child_main(argc, argv); status >= 0) return status;
  const char* path = std::getenv("LD_LIBRARY_PATH");
  if (path == nullptr || std::string(path) != ZEV_EMULATOR_LIB_DIR) {
    // The loader reads LD_LIBRARY_PATH only at start: start again with it set.
    setenv("LD_LIBRARY_PATH", ZEV_EMULATOR_LIB_DIR, 1);
    execv("/proc/self/exe", argv);
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
