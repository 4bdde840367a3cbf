// The test binary: gtest, or a child mode (child.hpp). The in-process tests use the emulator's
// libraries, so the binary makes sure the loader's search path is their directory.
#include <gtest/gtest.h>

#include "child.hpp"
#include "library_path.hpp"

int main(int argc, char** argv) {
  if (int status = vorlin::testing::child_main(argc, argv); status >= 0) return status;
  vorlin::testing::ensure_library_path(ZEV_EMULATOR_LIB_DIR, argv);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
