// The challenge's device tests: gtest, or the child mode that runs one scenario. The emulator's
// libraries must be on the loader's search path when the process starts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "library_path.hpp"
#include "safe_support.hpp"

int main(int argc, char** argv) {
  // OpenBLAS (the emulated cuBLAS's arithmetic) stays on the calling thread: the thread sanitizer
  // cannot see into OpenBLAS's own workers. Set before the emulator's libraries are opened.
  setenv("OPENBLAS_NUM_THREADS", "1", 1);
  vorlin::testing::ensure_library_path(ZEV_EMULATOR_LIB_DIR, argv);
  if (int status = vorlin::testing::scenario_main(argc, argv); status >= 0) return status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
