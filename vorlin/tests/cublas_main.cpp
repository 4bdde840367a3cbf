// The cuBLAS test binary: gtest, or the child mode that runs one scenario. Tests run on the
// emulator's libraries; a scenario may ask for another loader search path
// (VORLIN_CUBLAS_TEST_LIBRARY_PATH), which must be in place before the process starts.
#include <gtest/gtest.h>

#include <cstdlib>

#include "library_path.hpp"
#include "safe_support.hpp"

int main(int argc, char** argv) {
  const char* path = std::getenv("VORLIN_CUBLAS_TEST_LIBRARY_PATH");
  vorlin::testing::ensure_library_path(path != nullptr ? path : ZEV_EMULATOR_LIB_DIR, argv);
  if (int status = vorlin::testing::scenario_main(argc, argv); status >= 0) return status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
