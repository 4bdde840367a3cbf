// Device modules: loading from a file and from an image, kernels run on the pool with the
// launch geometry and copied parameter values, module globals and the metering kernel.
#include <gmock/gmock.h>

#include <cstddef>
#include <fstream>
#include <iterator>

#include "emu_test.hpp"

namespace {

using namespace emu_test;

// thread_ids is given a buffer for the indices, the number of indices and a counter. Together they
// show that no thread is left out or run twice: a skipped index keeps its 0xffffffff, and a
// repeated thread pushes the counter above n.
TEST_F(EmuModule, GridsOfSeveralBlocksRunEveryThreadOnce) {
  CUfunction thread_ids;
  ASSERT_CU(cuModuleGetFunction(&thread_ids, module_, "thread_ids"));
  struct Case {
    Dim grid, block;
  };
  // The last two have blocks large enough to run in parts on several host threads.
  for (const Case& c : {Case{{5}, {7}}, Case{{3, 2, 2}, {4, 2, 1}}, Case{{1}, {8, 4, 2}},
                        Case{{200}, {1}}, Case{{2}, {1024}}, Case{{3}, {16, 20, 2}}}) {
    // Threads in the whole launch, blocks times threads a block: {3, 2, 2} blocks of {4, 2, 1}
    // give 12 * 8 = 96, and 3 blocks of {16, 20, 2} give 3 * 640 = 1920.
    const unsigned n = c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z;
    SCOPED_TRACE(n);
    // One element more than the launch has threads, so that a write just past the end lands in the
    // buffer and shows up in the comparison.
    CUdeviceptr ids = device_copy(std::vector<unsigned>(n + 1, 0xffffffffu));
    CUdeviceptr threads = 0;
    ASSERT_CU(cuMemAlloc_v2(&threads, sizeof(unsigned long long)));
    // Fresh device memory has no defined content, so the counter has to be cleared before threads
    // add to it.
    ASSERT_CU(cuMemsetD8_v2(threads, 0, sizeof(unsigned long long)));
    ASSERT_CU(launch(thread_ids, c.grid, c.block, nullptr, ids, n, threads));
    std::vector<unsigned> expected(n + 1);
    for (unsigned i = 0; i < n; ++i) expected[i] = i;
    expected[n] = 0xffffffffu;  // past the count: not written
    EXPECT_EQ(host_copy(ids, n + 1), expected);
    // A thread that runs twice writes the same index again and leaves ids correct; the counter is
    // what reveals it.
    unsigned long long count = 0;
    ASSERT_CU(cuMemcpyDtoH_v2(&count, threads, sizeof count));
    EXPECT_EQ(count, n);
    // Freed inside the loop for each case; TearDown compares the live buffers with those at SetUp.
    EXPECT_CU(cuMemFree_v2(ids));
    EXPECT_CU(cuMemFree_v2(threads));
  }
}

// Parameter values are taken when the launch is queued, not when it runs.
TEST_F(EmuModule, LaunchCopiesParameterValues) {
  CUstream stream;
  ASSERT_CU(cuStreamCreate(&stream, kNonBlocking));
  CUdeviceptr first = device_copy({0, 0}), second = device_copy({0, 0});
  // Two elements at 150000 us each hold the stream for at least 0.3 s, so the next launch is still
  // waiting when its variables change below.
  ASSERT_CU(slow_write(first, 2, 10, kSlowDelayUs, stream));  // keeps the stream busy
  CUdeviceptr target = second;
  unsigned n = 2, value = 500, delay = 0;
  // Holds the addresses of the variables, not their values, in the order of slow_write: out, n,
  // first, delay_us.
  void* params[] = {&target, &n, &value, &delay};
  ASSERT_CU(cuLaunchKernel(slow_writer_, 1, 1, 1, 1, 1, 1, 0, stream, params, nullptr));
  // Changed after cuLaunchKernel has returned but before the kernel starts. A launch that kept the
  // pointers would write 900 and 901 into first instead of 500 and 501 into second.
  target = first;
  value = 900;
  // The copy goes on the same stream and so comes after both launches.
  EXPECT_EQ(host_copy(second, 2, stream), (std::vector<unsigned>{500, 501}));
  // The second launch must not have touched this buffer, which is where target points by now.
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
  // In order: an empty grid, a grid side above 65535, an empty block, a block side above 1024, 32
  // * 32 * 2 = 2048 threads although each side is allowed, a z side above 64 although the block
  // has just 65 threads, and shared memory one byte over 49152. The last case sits exactly on the
  // limits for threads and shared memory and has to pass, which shows that the limits themselves
  // are included.
  for (const Case& c : {Case{{0}, {1}, 0, CUDA_ERROR_INVALID_VALUE},
                        Case{{1, 65536}, {1}, 0, CUDA_ERROR_INVALID_VALUE},
                        Case{{1}, {0}, 0, CUDA_ERROR_INVALID_VALUE},
                        Case{{1}, {1025}, 0, CUDA_ERROR_INVALID_VALUE},
                        Case{{1}, {32, 32, 2}, 0, CUDA_ERROR_INVALID_VALUE},
                        Case{{1}, {1, 1, 65}, 0, CUDA_ERROR_INVALID_VALUE},
                        Case{{1}, {1}, 49153, CUDA_ERROR_INVALID_VALUE},
                        Case{{1}, {1024}, 49152, CUDA_SUCCESS}}) {
    // With no delay, the one case that is accepted finishes quickly.
    unsigned n = 2, first = 0, delay = 0;
    void* params[] = {&out, &n, &first, &delay};
    EXPECT_EQ(cuLaunchKernel(slow_writer_, c.grid.x, c.grid.y, c.grid.z, c.block.x, c.block.y,
                             c.block.z, c.shared, nullptr, params, nullptr),
              c.expected);
  }
  // Neither params nor extra is given, though the kernel takes four parameters.
  EXPECT_EQ(cuLaunchKernel(slow_writer_, 1, 1, 1, 1, 1, 1, 0, nullptr, nullptr, nullptr),
            CUDA_ERROR_INVALID_VALUE);
  // A made-up handle. launch passes a non-null params array even without arguments, because of the
  // extra null slot at its end, so the error is about the handle and not about missing parameters.
  EXPECT_EQ(launch(reinterpret_cast<CUfunction>(0x50), {}, {}, nullptr), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_CU(cuMemFree_v2(out));
}

TEST_F(EmuModule, FunctionsAndTheirAttributes) {
  CUfunction again, missing;
  ASSERT_CU(cuModuleGetFunction(&again, module_, "slow_writer"));
  // Looking up the same name again in one module gives the same handle, so handles can be
  // compared.
  EXPECT_EQ(again, slow_writer_);
  EXPECT_EQ(cuModuleGetFunction(&missing, module_, "no_such_kernel"), CUDA_ERROR_NOT_FOUND);
  int value = 0;
  ASSERT_CU(cuFuncGetAttribute(&value, CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK, reader_));
  EXPECT_EQ(value, 1024);
  // 65536 is above the 49152 bytes that a launch gets by default, and the new value must be read
  // back from the same function.
  ASSERT_CU(cuFuncSetAttribute(reader_, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, 65536));
  ASSERT_CU(cuFuncGetAttribute(&value, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES, reader_));
  EXPECT_EQ(value, 65536);
  // The register count is a property of the compiled code: it can be queried but not set.
  EXPECT_EQ(cuFuncSetAttribute(reader_, CU_FUNC_ATTRIBUTE_NUM_REGS, 8), CUDA_ERROR_INVALID_VALUE);
  // Cache preferences run from 0 to 3, so 1 is accepted and 4 is the first value out of range.
  EXPECT_CU(cuFuncSetCacheConfig(reader_, static_cast<CUfunc_cache>(1)));
  EXPECT_EQ(cuFuncSetCacheConfig(reader_, static_cast<CUfunc_cache>(4)), CUDA_ERROR_INVALID_VALUE);
  int blocks = 0, min_grid = 0, block_size = 0;
  // At 256 threads a block and no dynamic shared memory; 8 such blocks are 2048 threads.
  ASSERT_CU(cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, reader_, 256, 0, 0));
  EXPECT_EQ(blocks, 8);
  // No callback, no shared memory and no limit on the block size: the choice is left to the
  // driver, so just its range is checked.
  ASSERT_CU(cuOccupancyMaxPotentialBlockSizeWithFlags(&min_grid, &block_size, reader_, nullptr, 0,
                                                      0, 0));
  EXPECT_GT(block_size, 0);
  EXPECT_LE(block_size, 1024);
  EXPECT_GT(min_grid, 0);
  size_t smem = 0;
  // Asks how much shared memory a block of 128 threads may have when a single block has to fit.
  ASSERT_CU(cuOccupancyAvailableDynamicSMemPerBlock(&smem, reader_, 1, 128));
  EXPECT_GT(smem, 49152u);
  EXPECT_EQ(cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
                &blocks, reinterpret_cast<CUfunction>(0x50), 256, 0, 0),
            CUDA_ERROR_INVALID_HANDLE);
}

// Reads in binary mode, so the bytes are those on disk. A file that cannot be opened gives an
// empty string, not an error.
std::string file_bytes(const char* path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Runs finalize_kernel of `module` once with `fuel`; returns {total, out_of_fuel}.
std::pair<unsigned long long, unsigned long long> finalize(CUmodule module,
                                                           unsigned long long fuel) {
  CUfunction f;
  EXPECT_CU(cuModuleGetFunction(&f, module, "finalize_kernel"));
  // In the order of the kernel's parameters: the fuel to add, the total after adding and the
  // out-of-fuel flag, 8 bytes each.
  CUdeviceptr buffers[3];
  for (CUdeviceptr& b : buffers) {
    EXPECT_CU(cuMemAlloc_v2(&b, 8));
    // Cleared so that the results cannot come from what an earlier call left in reused memory.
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
  // The same module a second time, from memory, next to the fixture's module_ from the file: two
  // sets of globals from the same code.
  CUmodule image;
  const std::string bytes = file_bytes(ZEV_DEVICE_MODULE_PATH);
  ASSERT_CU(cuModuleLoadData(&image, bytes.data()));
  EXPECT_EQ(finalize(module_, ~0ull - 5), (std::pair<unsigned long long, unsigned long long>{
                                              ~0ull - 5, 0}));
  // ~0 - 5 is already used up in module_, so adding 100 would wrap around to 94; the total stays
  // at the largest value instead.
  EXPECT_EQ(finalize(module_, 100).first, ~0ull);  // saturates, still unlimited

  CUdeviceptr limit = 0;
  size_t size = 0;
  ASSERT_CU(cuModuleGetGlobal_v2(&limit, &size, image, "zev_fuel_limit"));
  EXPECT_EQ(size, 8u);
  const unsigned long long hundred = 100;
  // Sets the limit of image alone; module_ keeps its own.
  ASSERT_CU(cuMemcpyHtoD_v2(limit, &hundred, 8));
  using Result = std::pair<unsigned long long, unsigned long long>;
  // Starts from zero although module_ is already saturated. From here the totals add up from call
  // to call in the module's global, since finalize makes new buffers each time: 60, then 100, then
  // 101, then 101 again. Adding 0 still reports out of fuel, so the flag follows the total and not
  // the last amount.
  EXPECT_EQ(finalize(image, 60), (Result{60, 0}));
  EXPECT_EQ(finalize(image, 40), (Result{100, 0}));  // at the limit: not out of fuel
  EXPECT_EQ(finalize(image, 1), (Result{101, 1}));
  EXPECT_EQ(finalize(image, 0), (Result{101, 1}));

  CUdeviceptr used = 0;
  // The size may be left out by passing null.
  ASSERT_CU(cuModuleGetGlobal_v2(&used, nullptr, image, "zev_fuel_used"));
  unsigned long long value = 0;
  ASSERT_CU(cuMemcpyDtoH_v2(&value, used, 8));
  EXPECT_EQ(value, 101u);
  EXPECT_EQ(cuModuleGetGlobal_v2(&used, &size, image, "no_such_global"), CUDA_ERROR_NOT_FOUND);

  CUfunction f;
  // Fetched before the unload on purpose: the handle was good once and must be refused when its
  // module is gone.
  ASSERT_CU(cuModuleGetFunction(&f, image, "reader"));
  ASSERT_CU(cuModuleUnload(image));
  EXPECT_EQ(launch(f, {}, {}, nullptr), CUDA_ERROR_INVALID_HANDLE);
  EXPECT_EQ(cuMemcpyDtoH_v2(&value, used, 8), CUDA_ERROR_INVALID_VALUE);  // gone with the module
  // A second unload finds no such module and must fail without doing harm to module_, which
  // TearDown still unloads.
  EXPECT_EQ(cuModuleUnload(image), CUDA_ERROR_INVALID_HANDLE);
}

// A module that cannot load says why, in the error string of the call and in the report.
TEST_F(Emu, AModuleThatCannotLoadSaysWhy) {
  if (std::string(ZEV_UNSHARED_MODULE_PATH).empty()) GTEST_SKIP() << "device-module not built";
  CUmodule module;
  // The file exists but needs a symbol that nothing defines, so the dynamic loader rejects it.
  EXPECT_EQ(cuModuleLoad(&module, ZEV_UNSHARED_MODULE_PATH), CUDA_ERROR_INVALID_IMAGE);
  const char* text = nullptr;
  ASSERT_CU(cuGetErrorString(CUDA_ERROR_INVALID_IMAGE, &text));
  EXPECT_THAT(text, ::testing::HasSubstr("cannot load the device module " ZEV_UNSHARED_MODULE_PATH));
  EXPECT_THAT(text, ::testing::HasSubstr("undefined symbol: never_defined"));
  EXPECT_THAT(report(), ::testing::HasSubstr("undefined symbol: never_defined"));
  EXPECT_EQ(cuModuleLoad(&module, ZEV_EMULATOR_LIB_DIR "/libzev_emulator_core.so"),
            CUDA_ERROR_INVALID_IMAGE);
  // Fetched again, since the same error code now has to carry the reason of the later failure.
  ASSERT_CU(cuGetErrorString(CUDA_ERROR_INVALID_IMAGE, &text));
  EXPECT_THAT(text, ::testing::HasSubstr("not a device module for the emulator"));
}

// Launch parameters packed in one buffer through `extra`, at their own alignments.
TEST_F(EmuModule, ParametersThroughExtra) {
  CUfunction f = kernel("kind_saxpy");
  const std::vector<float> x{1, 2, 3, 4, 5}, y{10, 10, 10, 10, 10};
  CUdeviceptr dx = upload(x), dy = upload(y);
  // Laid out as the kernel expects its parameters: a at 0, x at 8, y at 16 and n at 24, with 32
  // bytes in all after the padding at the end.
  struct {
    float a;  // then 4 bytes of padding before the pointers
    CUdeviceptr x, y;
    unsigned n;
  } packed{3.0f, dx, dy, 5};
  size_t size = sizeof packed;
  // Pairs of a key and a value, closed by null: key 1 is followed by the buffer and key 2 by a
  // pointer to its size. The size is read through that pointer, so changing the variable is enough
  // for the next launch.
  void* extra[] = {reinterpret_cast<void*>(1), &packed, reinterpret_cast<void*>(2), &size,
                   nullptr};
  ASSERT_CU(cuLaunchKernel(f, 1, 1, 1, 32, 1, 1, 0, nullptr, nullptr, extra));
  // 3 * x + 10 for each element, from 3 * 1 + 10 = 13 to 3 * 5 + 10 = 25. The block has 32 threads
  // for 5 elements, so the others must write nothing.
  EXPECT_EQ(download<float>(dy, 5), (std::vector<float>{13, 16, 19, 22, 25}));
  // 24 bytes, which ends right before n.
  size = offsetof(decltype(packed), n);  // too short for the last parameter
  EXPECT_EQ(cuLaunchKernel(f, 1, 1, 1, 32, 1, 1, 0, nullptr, nullptr, extra),
            CUDA_ERROR_INVALID_VALUE);
  // Complete and correct on its own; the launch fails because extra is given as well.
  void* params[] = {&packed.a, &dx, &dy, &packed.n};
  EXPECT_EQ(cuLaunchKernel(f, 1, 1, 1, 32, 1, 1, 0, nullptr, params, extra),
            CUDA_ERROR_INVALID_VALUE);  // one or the other
  void* unknown[] = {reinterpret_cast<void*>(7), &packed, nullptr};
  EXPECT_EQ(cuLaunchKernel(f, 1, 1, 1, 32, 1, 1, 0, nullptr, nullptr, unknown),
            CUDA_ERROR_INVALID_VALUE);
  EXPECT_CU(cuMemFree_v2(dx));
  EXPECT_CU(cuMemFree_v2(dy));
}

// The device names of the kernel header give what a GPU gives; __device__ variables and arrays
// are module globals of their own sizes.
TEST_F(EmuModule, DeviceNamesBehaveAsOnAGpu) {
  CUdeviceptr in = upload(std::vector<float>{1, 2, 3, 4}), out = upload(std::vector<unsigned>(32, 0));
  ASSERT_CU(launch(kernel("kind_names"), {1}, {32}, nullptr, in, out));
  const std::vector<unsigned> got = download<unsigned>(out, 32);
  // The k-th entry is what the kernel must leave in out[k]. Float results are compared by their
  // bits: 0x40200000 is 2.5, 0xc0000000 is -2, 0x3f000000 is 0.5 and 0x40e00000 is 7. The first
  // entry is the sum of the thread numbers, 0 + 1 + ... + 31 = 496.
  const std::vector<std::pair<const char*, unsigned>> expected = {
      {"__reduce_add_sync", 496},
      {"__reduce_min_sync (signed)", static_cast<unsigned>(-5)},
      {"__reduce_max_sync", 93},
      {"min(int, unsigned)", 1},
      {"max(float, float)", 0x40200000},
      {"__float_as_int", 0xc0000000},
      {"__int_as_float", 0x3f800000},
      {"__brev", 0x80000000},
      {"__umulhi", 3},
      {"rsqrtf", 0x3f000000},
      {"__fdividef", 0x3e800000},
      {"__saturatef below 0 and NaN", 0},
      {"__saturatef above 1", 0x3f800000},
      {"__fmaf_rn", 0x40e00000},
      {"__ldg and float4", 0x40c00000},
      {"alignments of float4, float2, __align__(16)", 1686},
      {"atomicInc wraps", 30},
      {"atomicDec wraps", 5},
      {"clock64 runs forward", 1},
      {"a __device__ array", 16},
      {"int2", 36},
  };
  for (size_t k = 0; k < expected.size(); ++k) EXPECT_EQ(got[k], expected[k].second) << expected[k].first;
  // Kept in the last slot, apart from the table, so new entries can be added to the table without
  // moving it.
  EXPECT_EQ(got[31], 32u) << "atomicAdd_block";
  CUdeviceptr counter = 0, table = 0;
  size_t bytes = 0;
  ASSERT_CU(cuModuleGetGlobal_v2(&counter, &bytes, module_, "kind_counter"));
  EXPECT_EQ(bytes, sizeof(unsigned));
  unsigned count = 0;
  ASSERT_CU(cuMemcpyDtoH_v2(&count, counter, sizeof count));
  // atomicInc goes back to 0 once the value has reached its limit. From 0, 21 increments lead
  // through 20 back to 0, and the remaining 11 leave 11.
  EXPECT_EQ(count, 11u) << "32 atomicInc up to 20";
  ASSERT_CU(cuModuleGetGlobal_v2(&table, &bytes, module_, "kind_table"));
  // The size covers the whole array, not one element.
  EXPECT_EQ(bytes, 3 * sizeof(int));
  std::vector<int> values(3);
  ASSERT_CU(cuMemcpyDtoH_v2(values.data(), table, bytes));
  EXPECT_EQ(values, (std::vector<int>{7, 8, 9}));
  EXPECT_CU(cuMemFree_v2(in));
  EXPECT_CU(cuMemFree_v2(out));
}

// Uses the plain fixture, so it runs even where no device module was built.
TEST_F(Emu, WhatIsNotADeviceModuleIsRefused) {
  CUmodule module;
  EXPECT_EQ(cuModuleLoad(&module, "/no/such/module.so"), CUDA_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(cuModuleLoad(&module, ZEV_EMULATOR_LIB_DIR "/libzev_emulator_core.so"),
            CUDA_ERROR_INVALID_IMAGE);
  EXPECT_EQ(cuModuleLoad(&module, EMULATOR_PROBE), CUDA_ERROR_INVALID_IMAGE);
  // PTX is source for a GPU driver's compiler; here it is refused as an image.
  const char ptx[] = ".version 8.0\n.target sm_90\n.address_size 64\n";
  EXPECT_EQ(cuModuleLoadData(&module, ptx), CUDA_ERROR_INVALID_IMAGE);
  EXPECT_EQ(cuModuleLoadData(&module, ""), CUDA_ERROR_INVALID_IMAGE);
  // A null pointer is a bad argument and not a bad image, hence the other error code.
  EXPECT_EQ(cuModuleLoadData(&module, nullptr), CUDA_ERROR_INVALID_VALUE);
}

}  // namespace
