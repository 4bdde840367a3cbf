// Shared pieces of the emulator's tests: a fixture that makes device 0's primary context current
// and checks at the end that the test left nothing alive, and helpers for kernels.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/driver_api.hpp"
#include "zev_emulator.hpp"

#define ASSERT_CU(call) ASSERT_EQ((call), CUDA_SUCCESS) << #call
#define EXPECT_CU(call) EXPECT_EQ((call), CUDA_SUCCESS) << #call

namespace emu_test {

// Stream flag and handle values of the driver interface.
constexpr unsigned kNonBlocking = 1;
inline const CUstream kLegacyStream = reinterpret_cast<CUstream>(uintptr_t{1});

struct Dim {
  unsigned x = 1, y = 1, z = 1;
};

// Launches a kernel with the given parameter values (copied by the launch) and `shared` bytes
// of dynamic shared memory.
template <class... A>
CUresult launch_shared(CUfunction f, Dim grid, Dim block, unsigned shared, CUstream stream,
                       A... args) {
  std::array<void*, sizeof...(A) + 1> params{static_cast<void*>(&args)..., nullptr};
  return cuLaunchKernel(f, grid.x, grid.y, grid.z, block.x, block.y, block.z, shared, stream,
                        params.data(), nullptr);
}

template <class... A>
CUresult launch(CUfunction f, Dim grid, Dim block, CUstream stream, A... args) {
  return launch_shared(f, grid, block, 0, stream, args...);
}

inline ZevEmuStats stats() {
  ZevEmuStats s{};
  zevEmuStats(&s);
  return s;
}

inline std::string report() {
  std::string text(zevEmuLeakReport(nullptr, 0) + 1, '\0');
  text.resize(zevEmuLeakReport(text.data(), text.size()));
  return text;
}

class Emu : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_CU(cuInit(0));
    ASSERT_CU(cuDevicePrimaryCtxRetain(&ctx_, 0));
    ASSERT_CU(cuCtxSetCurrent(ctx_));
    before_ = stats();
  }

  void TearDown() override {
    zevEmuConfigure("ZEV_EMULATOR_FAULTS", "");
    zevEmuConfigure("ZEV_EMULATOR_MEMORY_POOLS", "1");
    zevEmuConfigure("ZEV_EMULATOR_CAPACITY", "16G");
    ASSERT_CU(cuCtxSetCurrent(ctx_));
    ASSERT_CU(cuCtxSynchronize());
    const ZevEmuStats after = stats();
    EXPECT_EQ(after.live_buffers, before_.live_buffers) << report();
    EXPECT_EQ(after.live_bytes, before_.live_bytes);
    EXPECT_EQ(after.live_events, before_.live_events);
    EXPECT_EQ(after.live_streams, before_.live_streams);
    EXPECT_EQ(after.live_modules, before_.live_modules);
    EXPECT_CU(cuDevicePrimaryCtxRelease_v2(0));
  }

  // Device memory holding `values`, on the legacy default stream.
  CUdeviceptr device_copy(const std::vector<unsigned>& values) {
    CUdeviceptr p = 0;
    EXPECT_CU(cuMemAlloc_v2(&p, values.size() * sizeof(unsigned)));
    EXPECT_CU(cuMemcpyHtoD_v2(p, values.data(), values.size() * sizeof(unsigned)));
    return p;
  }

  std::vector<unsigned> host_copy(CUdeviceptr p, size_t n, CUstream stream = nullptr) {
    std::vector<unsigned> out(n);
    EXPECT_CU(cuMemcpyDtoHAsync_v2(out.data(), p, n * sizeof(unsigned), stream));
    return out;
  }

  CUcontext ctx_ = nullptr;
  ZevEmuStats before_{};
};

// A fixture with the device module loaded.
class EmuModule : public Emu {
 protected:
  void SetUp() override {
    Emu::SetUp();
    if (std::string(ZEV_DEVICE_MODULE_PATH).empty()) GTEST_SKIP() << "device-module not built";
    ASSERT_CU(cuModuleLoad(&module_, ZEV_DEVICE_MODULE_PATH));
    ASSERT_CU(cuModuleGetFunction(&slow_writer_, module_, "slow_writer"));
    ASSERT_CU(cuModuleGetFunction(&reader_, module_, "reader"));
  }

  void TearDown() override {
    if (module_) EXPECT_CU(cuModuleUnload(module_));
    Emu::TearDown();
  }

  CUfunction kernel(const char* name) {
    CUfunction f = nullptr;
    EXPECT_CU(cuModuleGetFunction(&f, module_, name));
    return f;
  }

  template <class T>
  CUdeviceptr upload(const std::vector<T>& values) {
    CUdeviceptr p = 0;
    EXPECT_CU(cuMemAlloc_v2(&p, values.size() * sizeof(T)));
    EXPECT_CU(cuMemcpyHtoD_v2(p, values.data(), values.size() * sizeof(T)));
    return p;
  }

  template <class T>
  std::vector<T> download(CUdeviceptr p, size_t n) {
    std::vector<T> out(n);
    EXPECT_CU(cuMemcpyDtoH_v2(out.data(), p, n * sizeof(T)));
    return out;
  }

  // Writes first + i into n elements, each after `delay_us`, with one device thread.
  CUresult slow_write(CUdeviceptr out, unsigned n, unsigned first, unsigned delay_us,
                      CUstream stream) {
    return launch(slow_writer_, {}, {}, stream, out, n, first, delay_us);
  }

  CUresult read(CUdeviceptr in, CUdeviceptr out, unsigned n, CUstream stream) {
    return launch(reader_, {2}, {2}, stream, in, out, n);
  }

  CUmodule module_ = nullptr;
  CUfunction slow_writer_ = nullptr;
  CUfunction reader_ = nullptr;
};

// How long the slow writer waits before each element: long enough that work launched right
// after it on another stream runs first, even under sanitizers on a loaded two-core machine.
constexpr unsigned kSlowDelayUs = 150000;

}  // namespace emu_test
