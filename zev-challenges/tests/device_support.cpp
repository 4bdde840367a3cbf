/*
 * Shared helpers that the device tests use to reach the emulator, the driver and the two loaded
 * modules. Driver and library failures go through take, which records a test failure and throws.
 * The fixture loads both modules on the base class's context, so the base set-up runs first and
 * the base tear-down last.
 */
#include "device_support.hpp"

#include <dlfcn.h>

#include <algorithm>

#include "driver/sys.hpp"

namespace zev::challenges::vector_search::testing {

std::string emulator_report() {
  auto* report = reinterpret_cast<zevEmuLeakReportFn*>(
      dlsym(vorlin::driver::sys::culib().handle, "zevEmuLeakReport"));
  if (report == nullptr) throw std::runtime_error("emulator lacks zevEmuLeakReport");
  std::string text(8192, '\0');
  const std::size_t n = report(text.data(), text.size());
  // Capped at 8191, so a larger returned count cannot make resize grow the text.
  text.resize(std::min(n, text.size() - 1));
  return text;
}

void write_global_bytes(const safe::CudaModule& module, const char* name, const void* value,
                        std::size_t bytes) {
  namespace sys = vorlin::driver::sys;
  CUdeviceptr ptr = 0;
  std::size_t size = 0;
  take(vorlin::driver::result::check(
      sys::cuModuleGetGlobal_v2(&ptr, &size, module.module_handle(), name)));
  // A size mismatch returns from this helper before the copy, but the calling test carries on.
  ASSERT_EQ(size, bytes) << name;
  take(vorlin::driver::result::check(sys::cuMemcpyHtoD_v2(ptr, value, bytes)));
}

Seed test_seed(std::uint8_t first) {
  Seed seed;
  // Bytes wrap modulo 256: with first = 5 they run 5, 42, 79, and the eighth is 264 - 256 = 8.
  for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(first + 37 * i);
  return seed;
}

void ChallengeDeviceTest::SetUp() {
  DeviceTest::SetUp();
  module = take(ctx->load_module(safe::Ptx::from_file(ZEV_DEVICE_MODULE_PATH)));
  scripted = take(ctx->load_module(safe::Ptx::from_file(ZEV_SCRIPTED_MODULE_PATH)));
}

void ChallengeDeviceTest::TearDown() {
  module.reset();
  scripted.reset();
  DeviceTest::TearDown();
}

Challenge ChallengeDeviceTest::generate(const Seed& seed, std::uint32_t num_queries) {
  return take(
      Challenge::generate_instance(seed, Track{num_queries}, module, ctx->default_stream()));
}

std::vector<float> ChallengeDeviceTest::read(const safe::CudaSlice<float>& buffer) {
  return take(buffer.stream()->memcpy_dtov(buffer));
}

}  // namespace zev::challenges::vector_search::testing
