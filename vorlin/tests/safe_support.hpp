// Shared pieces of the device layer's tests: the emulator's test interface, a fixture that owns a
// context on device 0 and checks that every test gives back everything it made, module helpers,
// and child processes for the scenarios that end the process.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "driver/safe/core.hpp"
#include "driver/safe/launch.hpp"
#include "driver/safe/slice.hpp"
#include "driver/sys.hpp"
#include "lib.hpp"
#include "zev_emulator.hpp"

namespace vorlin::testing {

namespace safe = vorlin::driver::safe;

// The emulator's test interface, looked up in the driver library the loader opened.
struct Emu {
  static ZevEmuStats stats();
  static std::uint64_t calls(const char* entry);
  // Installs a fault plan (entry@calls=status, ...); its rules count calls from now on. "" clears.
  static void faults(const std::string& plan);
  static void configure(const char* name, const char* value);
  // Sets every call count to 0.
  static void reset_counts();
};

// Calls of a vendor entry made while this object lives.
class CallDelta {
 public:
  explicit CallDelta(const char* entry) : entry_(entry), start_(Emu::calls(entry)) {}
  std::uint64_t operator()() const { return Emu::calls(entry_) - start_; }

 private:
  const char* entry_;
  std::uint64_t start_;
};

// The device module of the build (with "finalize_kernel" and the test kernels) and a module of
// the tests that has no "finalize_kernel".
const char* device_module_path();
const char* plain_module_path();

// A global of a loaded module, read or written through the driver.
std::uint64_t read_global(const safe::CudaModule& module, const char* name);
void write_global(const safe::CudaModule& module, const char* name, std::uint64_t value);

// A context on device 0 for each test. After the test, once the device has finished its work,
// the emulator must hold no buffer, event, stream or module, the device memory counters must be
// back at 0 and no fault plan is left behind.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  std::shared_ptr<safe::CudaContext> ctx;
};

// Unwraps a result in a test, failing with the error's text.
template <class T>
T take(driver::result::Result<T> result) {
  if (!result.ok()) {
    ADD_FAILURE() << result.error().to_string();
    throw std::runtime_error(result.error().to_string());
  }
  return std::move(result).value();
}
inline void take(const driver::result::Result<void>& result) {
  if (!result.ok()) {
    ADD_FAILURE() << result.error().to_string();
    throw std::runtime_error(result.error().to_string());
  }
}

// The status of a failed result (0 for success).
template <class T>
int status_of(const driver::result::Result<T>& result) {
  return result.ok() ? 0 : static_cast<int>(result.error().code());
}

// Scenarios that end the process run in a fresh child process of the test binary, so that the
// child starts with its own emulator state and worker threads.
struct ChildOutcome {
  int exit_status = -1;  // -1 when the child did not exit normally
  std::string output;    // standard output and standard error
};
using Scenario = std::function<int()>;
// Registers a scenario under `name` (at static initialisation).
bool register_scenario(const std::string& name, Scenario scenario);
// Runs the scenario in a child with extra environment variables (NAME=value).
ChildOutcome run_scenario(const std::string& name, const std::vector<std::string>& env = {});
// The child mode of main: runs the scenario that argv names and returns its status, or -1.
int scenario_main(int argc, char** argv);

}  // namespace vorlin::testing
