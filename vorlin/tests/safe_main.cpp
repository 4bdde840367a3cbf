// The device layer's test binary: gtest, or the child mode that runs one scenario. Tests run on
// the emulator with two devices (for cross-context cases); the loader's search path and the
// emulator's settings must be in the environment before the process starts.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "library_path.hpp"
#include "safe_support.hpp"

int main(int argc, char** argv) {
  const char* devices = std::getenv("ZEV_EMULATOR_DEVICES");
  if (devices == nullptr || std::strcmp(devices, "2") != 0) setenv("ZEV_EMULATOR_DEVICES", "2", 1);
  vorlin::testing::ensure_library_path(ZEV_EMULATOR_LIB_DIR, argv);
  if (int status = vorlin::testing::scenario_main(argc, argv); status >= 0) return status;
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
