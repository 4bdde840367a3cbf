// The challenge's device tests: gtest, or the child mode that runs one scenario. The emulator's
// libraries must be on the loader's search path when the process starts.
#include <gtest/gtest.h>

#include "library_path.hpp"
#include "safe_support.hpp"

int main(int argc, char** argv) {
  vorlin::testing::ensure_library_path(ZEV_EMULATOR_LIB_DIR, argv);
  if (int status = vorlin::testing::scenario_main(argc, argv); status >= 0) return status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
