// Device modules: loading from a file and from an image, kernels run on the pool with the
// launch geometry and copied parameter values, module globals and the metering kernel.
#include <fstream>
#include <iterator>

#include "emu_test.hpp"

namespace {

using namespace emu_test;

TEST_F(EmuModule, GridsOfSeveralBlocksRunEveryThreadOnce) {
  CUfunction thread_ids;
  ASSERT_CU(cuModuleGetFunction(&thread_ids, module_, "thread_ids"));
  struct Case {
    Dim grid, block;
  };
  // The last two have blocks large enough to run in parts on several host threads.
  for (const Case& c : {Case{{5}, {7}}, Case{{3, 2, 2}, {4, 2, 1}}, Case{{1}, {8, 4, 2}},
                        Case{{200}, {1}}, Case{{2}, {1024}}, Case{{3}, {16, 20, 2}}}) {
    const unsigned n = c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z;
    SCOPED_TRACE(n);
    CUdeviceptr ids = device_copy(std::vector<unsigned>(n + 1, 0xffffffffu));
    CUdeviceptr threads = 0;
    ASSERT_CU(cuMemAlloc_v2(&threads, sizeof(unsigned long long)));
    ASSERT_CU(cuMemsetD8_v2(threads, 0, sizeof(unsigned long long)));
    ASSERT_CU(launch(thread_ids, c.grid, c.block, nullptr, ids, n, threads));
    std::vector<unsigned> expected(n + 1);
    for (unsigned i = 0; i < n; ++i) expected[i] = i;
    expected[n] = 0xffffffffu;  // past the count: not written
    EXPECT_EQ(host_copy(ids, n + 1), expected);
    unsigned long long count = 0;
    ASSERT_CU(cuMemcpyDtoH_v2(&count, threads, sizeof count));
    EXPECT_EQ(count, n);
    EXPECT_CU(cuMemFree_v2(ids));
    EXPECT_CU(cuMemFree_v2(threads));
  }
}

// Parameter values are taken when the launch is queued, not when it runs.
TEST_F(EmuModule, LaunchCopiesParameterValues) {
  CUstream stream;
  ASSERT_CU(cuStreamCreate(&stream, kNonBlocking));
  CUdeviceptr first = device_copy({0, 0}), second = device_copy({0, 0});
  ASSERT_CU(slow_write(first, 2, 10, kSlowDelayUs, stream));  // keeps the stream busy
  CUdeviceptr target = second;
  unsigned n = 2, value = 500, delay = 0;
  void* params[] = {&target, &n, &value, &delay};
  ASSERT_CU(cuLaunchKernel(slow_writer_, 1, 1, 1, 1, 1, 1, 0, stream, params, nullptr));
  target = first;
  value = 900;
  EXPECT_EQ(host_copy(second, 2, stream), (std::vector<unsigned>{500, 501}));
  EXPECT_EQ(host_copy(first, 2, stream), (std::vector<unsigned>{10, 11}));
  EXPECT_CU(cuMemFree_v2(first));
  EXPECT_CU(cuMemFree_v2(second));
  EXPECT_CU(cuStreamDestroy_v2(stream));
}

TEST_F(EmuModule, LaunchArgumentsAreChecked) {
  CUdeviceptr out = device_copy({0, 0});
  struct Case {
    Dim grid, block;
    unsigned shared;
    CUresult expected;
  };
  for (const Case& c : {Case{{0}, {1}, 0, CUDA_ERROR_INVALID_VALUE},
                        Case{{1, 65536}, {1}, 0, CUDA_ERROR_INVALID_VALUE},
                        Case{{1}, {0}, 0, CUDA_ERROR_INVALID_VALUE},
                        Case{{1}, {1025}, 0, CUDA_ERROR_INVALID_VALUE},
                        Case{{1}, {32, 32, 2}, 0, CUDA_ERROR_INVALID_VALUE},
                        Case{{1}, {1, 1, 65}, 0, CUDA_ERROR_INVALID_VALUE},
                        Case{{1}, {1}, 49153, CUDA_ERROR_INVALID_VALUE},
                        Case{{1}, {1024}, 49152, CUDA_SUCCESS}}) {
    unsigned n = 2, first = 0, delay = 0;
    void* params[] = {&out, &n, &first, &delay};
    EXPECT_EQ(cuLaunchKernel(slow_writer_, c.grid.x, c.grid.y, c.grid.z, c.block.x, c.block.y,
                             c.block.z, c.shared, nullptr, params, nullptr),
              c.expected);
  }
  EXPECT_EQ(cuLaunchKernel(slow_writer_, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr),
            CUDA_ERROR_INVALID_VALUE);
  EXPECT_EQ(launch(reinterpret_cast<CUfunction>(0x50), {}, {}, nullptr), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_CU(cuMemFree_v2(out));
}

TEST_F(EmuModule, FunctionsAndTheirAttributes) {
  CUfunction again, missing;
  ASSERT_CU(cuModuleGetFunction(&again, module_, "slow_writer"));
  EXPECT_EQ(again, slow_writer_);
  EXPECT_EQ(cuModuleGetFunction(&missing, module_, "no_such_kernel"), CUDA_ERROR_NOT_FOUND);
  int value = 0;
  ASSERT_CU(cuFuncGetAttribute(&value, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, reader_));
  EXPECT_EQ(value, 1024);
  ASSERT_CU(cuFuncSetAttribute(reader_, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 65536));
  ASSERT_CU(cuFuncGetAttribute(&value, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, reader_));
  EXPECT_EQ(value, 65536);
  EXPECT_EQ(cuFuncSetAttribute(reader_, CU_FUNC_ATTRIBUTE_NUM_REGS, 8), CUDA_ERROR_INVALID_VALUE);
  EXPECT_CU(cuFuncSetCacheConfig(reader_, static_cast<CUfunc_cache>(1)));
  EXPECT_EQ(cuFuncSetCacheConfig(reader_, static_cast<CUfunc_cache>(4)), CUDA_ERROR_INVALID_VALUE);
  int blocks = 0, min_grid = 0, block_size = 0;
  ASSERT_CU(cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, reader_, 256, 0, 0));
  EXPECT_EQ(blocks, 8);
  ASSERT_CU(cuOccupancyMaxPotentialBlockSizeWithFlags(&min_grid, &block_size, reader_, nullptr, 0,
                                                      0, 0));
  EXPECT_GT(block_size, 0);
  EXPECT_LE(block_size, 1024);
  EXPECT_GT(min_grid, 0);
  size_t smem = 0;
  ASSERT_CU(cuOccupancyAvailableDynamicSMemPerBlock(&smem, reader_, 1, 128));
  EXPECT_GT(smem, 49152u);
  EXPECT_EQ(cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
                &blocks, reinterpret_cast<CUfunction>(0x50), 256, 0, 0),
            CUDA_ERROR_INVALID_HANDLE);
}

std::string file_bytes(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs finalize_kernel of `module` once with `fuel`; returns {total, out_of_fuel}.
std::pair<unsigned long long, unsigned long long> finalize(CUmodule module,
                                                           unsigned long long fuel) {
  CUfunction f;
  EXPECT_CU(cuModuleGetFunction(&f, module, "finalize_kernel"));
  CUdeviceptr buffers[3];
  for (CUdeviceptr& b : buffers) {
    EXPECT_CU(cuMemAlloc_v2(&b, 8));
    EXPECT_CU(cuMemsetD8_v2(b, 0, 8));
  }
  EXPECT_CU(cuMemcpyHtoD_v2(buffers[0], &fuel, 8));
  EXPECT_CU(launch(f, {}, {}, nullptr, buffers[0], buffers[1], buffers[2]));
  unsigned long long total = 0, out = 0;
  EXPECT_CU(cuMemcpyDtoH_v2(&total, buffers[1], 8));
  EXPECT_CU(cuMemcpyDtoH_v2(&out, buffers[2], 8));
  for (CUdeviceptr b : buffers) EXPECT_CU(cuMemFree_v2(b));
  return {total, out};
}

// Each load has globals of its own; the fuel limit is unlimited until the host sets it.
TEST_F(EmuModule, FuelLimitInModuleGlobals) {
  CUmodule image;
  const std::string bytes = file_bytes(ZEV_DEVICE_MODULE_PATH);
  ASSERT_CU(cuModuleLoadData(&image, bytes.data()));
  EXPECT_EQ(finalize(module_, ~0ull - 5), (std::pair<unsigned long long, unsigned long long>{
                                              ~0ull - 5, 0}));
  EXPECT_EQ(finalize(module_, 100).first, ~0ull);  // saturates, still unlimited

  CUdeviceptr limit = 0;
  size_t size = 0;
  ASSERT_CU(cuModuleGetGlobal_v2(&limit, &size, image, "zev_fuel_limit"));
  EXPECT_EQ(size, 8u);
  const unsigned long long hundred = 100;
  ASSERT_CU(cuMemcpyHtoD_v2(limit, &hundred, 8));
  using Result = std::pair<unsigned long long, unsigned long long>;
  EXPECT_EQ(finalize(image, 60), (Result{60, 0}));
  EXPECT_EQ(finalize(image, 40), (Result{100, 0}));  // at the limit: not out of fuel
  EXPECT_EQ(finalize(image, 1), (Result{101, 1}));
  EXPECT_EQ(finalize(image, 0), (Result{101, 1}));

  CUdeviceptr used = 0;
  ASSERT_CU(cuModuleGetGlobal_v2(&used, nullptr, image, "zev_fuel_used"));
  unsigned long long value = 0;
  ASSERT_CU(cuMemcpyDtoH_v2(&value, used, 8));
  EXPECT_EQ(value, 101u);
  EXPECT_EQ(cuModuleGetGlobal_v2(&used, &size, image, "no_such_global"), CUDA_ERROR_NOT_FOUND);

  CUfunction f;
  ASSERT_CU(cuModuleGetFunction(&f, image, "reader"));
  ASSERT_CU(cuModuleUnload(image));
  EXPECT_EQ(launch(f, {}, {}, nullptr), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuMemcpyDtoH_v2(&value, used, 8), CUDA_ERROR_INVALID_VALUE);  // gone with the module
  EXPECT_EQ(cuModuleUnload(image), CUDA_ERROR_INVALID_HANDLE);
}

TEST_F(Emu, WhatIsNotADeviceModuleIsRefused) {
  CUmodule module;
  EXPECT_EQ(cuModuleLoad(&module, "/no/such/module.so"), CUDA_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(cuModuleLoad(&module, ZEV_EMULATOR_LIB_DIR "/libzev_emulator_core.so"),
            CUDA_ERROR_INVALID_IMAGE);
  EXPECT_EQ(cuModuleLoad(&module, EMULATOR_PROBE), CUDA_ERROR_INVALID_IMAGE);
  const char ptx[] = ".version 8.0\n.target sm_90\n.address_size 64\n";
  EXPECT_EQ(cuModuleLoadData(&module, ptx), CUDA_ERROR_INVALID_IMAGE);
  EXPECT_EQ(cuModuleLoadData(&module, ""), CUDA_ERROR_INVALID_IMAGE);
  EXPECT_EQ(cuModuleLoadData(&module, nullptr), CUDA_ERROR_INVALID_VALUE);
}

}  // namespace
