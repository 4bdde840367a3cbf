// Shared pieces of the challenge's device tests, which run on the emulator. They build on the
// device layer's test support (vorlin/tests/safe_support.hpp: the emulator's test interface, the
// fixture that checks that every test gives back everything it made, child-process scenarios)
// and add the two device modules the challenge runs with.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "safe_support.hpp"
#include "vector_search/mod.hpp"

namespace zev::challenges::vector_search::testing {

namespace safe = vorlin::driver::safe;
using vorlin::testing::CallDelta;
using vorlin::testing::ChildOutcome;
using vorlin::testing::Emu;
using vorlin::testing::read_global;
using vorlin::testing::register_scenario;
using vorlin::testing::run_scenario;

// The emulator's report of what is still alive (the text ZEV_EMULATOR_REPORT receives).
std::string emulator_report();

// Writes a module global of any size through the driver.
void write_global_bytes(const safe::CudaModule& module, const char* name, const void* value,
                        std::size_t bytes);

Seed test_seed(std::uint8_t first);

// The device layer's per-test context and checks, with the build's device module and the tests'
// scripted module loaded on it for each test (both dropped before the checks).
class ChallengeDeviceTest : public vorlin::testing::DeviceTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Generation on a default stream with the device module; fails the test on an error.
  Challenge generate(const Seed& seed, std::uint32_t num_queries);
  std::vector<float> read(const safe::CudaSlice<float>& buffer);

  std::shared_ptr<safe::CudaModule> module;    // the device module
  std::shared_ptr<safe::CudaModule> scripted;  // tests/scripted_module.cpp
};

// Unwraps a result of the challenge library in a test, failing with its error text.
template <class T>
T take(Result<T> result) {
  if (!result.ok()) {
    ADD_FAILURE() << result.error().message();
    throw std::runtime_error(std::string(result.error().message()));
  }
  return std::move(result).value();
}
using vorlin::testing::take;

inline std::string error_text(vorlin::driver::result::DriverError e) { return e.to_string(); }

}  // namespace zev::challenges::vector_search::testing
