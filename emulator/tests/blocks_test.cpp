// Kernels whose threads cooperate: shared memory, barriers, warp shuffles and votes as on a GPU,
// dynamic shared memory sized at launch, and barriers that not every thread reaches.
#include <gmock/gmock.h>

#include <numeric>

#include "emu_test.hpp"

namespace {

using namespace emu_test;

using Blocks = EmuModule;

// Small integers in floats: every partial sum is an integer below 2^24, so the product is exact.
TEST_F(Blocks, TiledProductEqualsTheExactProduct) {
  CUfunction tiled = kernel("matmul_tiled"), naive = kernel("matmul_naive");
  for (unsigned n : {16u, 48u, 37u}) {
    SCOPED_TRACE(n);
    std::vector<float> a(n * n), b(n * n);
    for (unsigned i = 0; i < n * n; ++i) {
      a[i] = static_cast<float>(static_cast<int>(i * 7 % 11) - 5);
      b[i] = static_cast<float>(static_cast<int>(i * 5 % 9) - 4);
    }
    std::vector<float> exact(n * n, 0.0f);
    for (unsigned r = 0; r < n; ++r) {
      for (unsigned c = 0; c < n; ++c) {
        long long sum = 0;
        for (unsigned k = 0; k < n; ++k) {
          sum += static_cast<long long>(a[r * n + k]) * static_cast<long long>(b[k * n + c]);
        }
        exact[r * n + c] = static_cast<float>(sum);
      }
    }
    CUdeviceptr da = upload(a), db = upload(b), dc = upload(std::vector<float>(n * n, -1.0f));
    const unsigned tiles = (n + 15) / 16;
    ASSERT_CU(launch(tiled, {tiles, tiles}, {16, 16}, nullptr, da, db, dc, n));
    EXPECT_EQ(download<float>(dc, n * n), exact);
    ASSERT_CU(cuMemsetD32_v2(dc, 0, n * n));
    ASSERT_CU(launch(naive, {tiles, tiles}, {16, 16}, nullptr, da, db, dc, n));
    EXPECT_EQ(download<float>(dc, n * n), exact);
    for (CUdeviceptr p : {da, db, dc}) EXPECT_CU(cuMemFree_v2(p));
  }
}

// Sums by a tree in shared memory, and odd elements counted by a shared atomic and by the
// barrier forms, for block sizes from one thread to the largest block.
TEST_F(Blocks, BlockReductionThroughSharedMemory) {
  CUfunction f = kernel("block_sum");
  const unsigned n = 3000;
  std::vector<unsigned> in(n);
  for (unsigned i = 0; i < n; ++i) in[i] = i * 2654435761u % 1000;
  in[0] = 1;  // the first element odd, so a one-thread block sees an all-odd block
  CUdeviceptr din = upload(in);
  for (unsigned threads : {1024u, 256u, 64u, 1u}) {
    SCOPED_TRACE(threads);
    const unsigned blocks = (n + threads - 1) / threads;
    CUdeviceptr sums = upload(std::vector<unsigned long long>(blocks, 0));
    CUdeviceptr odd = upload(std::vector<unsigned>(4 * blocks, 99));
    ASSERT_CU(launch(f, {blocks}, {threads}, nullptr, din, n, sums, odd));
    const auto got_sums = download<unsigned long long>(sums, blocks);
    const auto got_odd = download<unsigned>(odd, 4 * blocks);
    for (unsigned b = 0; b < blocks; ++b) {
      unsigned long long sum = 0;
      unsigned odds = 0;
      for (unsigned i = b * threads; i < std::min(n, (b + 1) * threads); ++i) {
        sum += in[i];
        odds += in[i] & 1u;
      }
      EXPECT_EQ(got_sums[b], sum) << "block " << b;
      EXPECT_EQ(got_odd[4 * b], odds) << "shared atomic, block " << b;
      EXPECT_EQ(got_odd[4 * b + 1], odds) << "__syncthreads_count, block " << b;
      EXPECT_EQ(got_odd[4 * b + 2], odds == threads ? 1u : 0u) << "__syncthreads_and, block " << b;
      EXPECT_EQ(got_odd[4 * b + 3], odds > 0 ? 1u : 0u) << "__syncthreads_or, block " << b;
    }
    EXPECT_CU(cuMemFree_v2(sums));
    EXPECT_CU(cuMemFree_v2(odd));
  }
  EXPECT_CU(cuMemFree_v2(din));
}

// Warp-shuffle reduction into a global atomic, with more threads than elements in the last block.
TEST_F(Blocks, WarpShuffleReduction) {
  CUfunction f = kernel("warp_sum");
  for (unsigned threads : {256u, 96u}) {
    SCOPED_TRACE(threads);
    const unsigned n = 10007;
    std::vector<int> in(n);
    for (unsigned i = 0; i < n; ++i) in[i] = static_cast<int>(i % 201) - 100;
    CUdeviceptr din = upload(in), total = upload(std::vector<int>{0});
    ASSERT_CU(launch(f, {(n + threads - 1) / threads}, {threads}, nullptr, din, n, total));
    EXPECT_EQ(download<int>(total, 1)[0], std::accumulate(in.begin(), in.end(), 0));
    EXPECT_CU(cuMemFree_v2(din));
    EXPECT_CU(cuMemFree_v2(total));
  }
}

// Each warp operation lane by lane against its definition, for two full warps.
TEST_F(Blocks, WarpShufflesAndVotesAsDefined) {
  CUfunction f = kernel("warp_ops");
  constexpr unsigned n = 64, kOps = 11;
  std::vector<int> in(n);
  for (unsigned t = 0; t < n; ++t) in[t] = static_cast<int>(t * 37 % 97);
  CUdeviceptr din = upload(in), out = upload(std::vector<int>(kOps * n, 0));
  ASSERT_CU(launch(f, {}, {n}, nullptr, din, out));
  const auto got = download<int>(out, kOps * n);
  for (unsigned t = 0; t < n; ++t) {
    SCOPED_TRACE(t);
    const unsigned warp = t / 32 * 32, lane = t % 32;
    const auto v = [&](unsigned l) { return in[warp + l]; };
    unsigned ballot = 0;
    bool any = false;
    int sum = 0;
    for (unsigned l = 0; l < 32; ++l) {
      ballot |= (v(l) & 1) ? 1u << l : 0u;
      any = any || v(l) > 90;
      sum += v(l);
    }
    const unsigned seg = lane / 8 * 8;
    const int expected[kOps] = {
        v(3),
        lane >= 1 ? v(lane - 1) : v(lane),
        lane + 2 < 32 ? v(lane + 2) : v(lane),
        v(lane ^ 5),
        v(seg + 1),
        lane - seg + 3 < 8 ? v(lane + 3) : v(lane),
        static_cast<int>(ballot),
        any ? 1 : 0,
        1,
        sum,
        lane % 2 == 0 ? v(0) : -1,
    };
    for (unsigned k = 0; k < kOps; ++k) EXPECT_EQ(got[k * n + t], expected[k]) << "operation " << k;
  }
  EXPECT_CU(cuMemFree_v2(din));
  EXPECT_CU(cuMemFree_v2(out));
}

// extern __shared__ gets the launch's size; past 48 KiB only after the kernel's attribute allows
// it, and never past the device's opt-in limit.
TEST_F(Blocks, DynamicSharedMemorySizedAtLaunch) {
  CUfunction f = kernel("dynamic_sum");
  int optin = 0;
  ASSERT_CU(cuDeviceGetAttribute(&optin, CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN, 0));
  constexpr unsigned threads = 128;
  for (unsigned count : {1000u, 16384u, static_cast<unsigned>(optin) / 4}) {
    SCOPED_TRACE(count);
    std::vector<float> in(count);
    for (unsigned i = 0; i < count; ++i) in[i] = static_cast<float>(i % 13);
    CUdeviceptr din = upload(in), out = upload(std::vector<float>(threads, -1.0f));
    const unsigned bytes = count * 4;
    if (bytes > 48 * 1024) {
      EXPECT_EQ(launch_shared(f, {}, {threads}, bytes, nullptr, din, count, out),
                CUDA_ERROR_INVALID_VALUE);
      ASSERT_CU(cuFuncSetAttribute(f, CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES,
                                   static_cast<int>(bytes)));
    }
    ASSERT_CU(launch_shared(f, {}, {threads}, bytes, nullptr, din, count, out));
    std::vector<float> expected(threads, 0.0f);
    for (unsigned t = 0; t < threads; ++t) {
      for (unsigned i = t; i < count; i += threads) expected[t] += in[count - 1 - i];
    }
    EXPECT_EQ(download<float>(out, threads), expected);
    EXPECT_CU(cuMemFree_v2(din));
    EXPECT_CU(cuMemFree_v2(out));
  }
  EXPECT_EQ(launch_shared(f, {}, {threads}, static_cast<unsigned>(optin) + 4, nullptr,
                          CUdeviceptr{0}, 0u, CUdeviceptr{0}),
            CUDA_ERROR_INVALID_VALUE);
}

// Launches that fail on the device run in a context of their own, which they spoil.
class BlockFaults : public Blocks {
 protected:
  void SetUp() override {
    Blocks::SetUp();
    ASSERT_CU(cuCtxCreate_v2(&own_, 0, 0));
    ASSERT_CU(cuModuleLoad(&own_module_, ZEV_DEVICE_MODULE_PATH));
    ASSERT_CU(cuMemAlloc_v2(&out_, 3 * 1024 * sizeof(unsigned)));  // three blocks of up to 1024
  }
  void TearDown() override {
    EXPECT_CU(cuMemFree_v2(out_));
    EXPECT_CU(cuModuleUnload(own_module_));
    EXPECT_CU(cuCtxDestroy_v2(own_));
    Blocks::TearDown();
  }
  CUfunction own(const char* name) {
    CUfunction f = nullptr;
    EXPECT_CU(cuModuleGetFunction(&f, own_module_, name));
    return f;
  }
  CUcontext own_ = nullptr;
  CUmodule own_module_ = nullptr;
  CUdeviceptr out_ = 0;
};

TEST_F(BlockFaults, BarrierNotReachedByEveryThreadIsReportedNotHung) {
  struct Case {
    const char* kernel;
    unsigned threads, split;
    const char* what;
  };
  for (const Case& c :
       {Case{"divergent_barrier", 64, 16,
             "32 of 64 threads wait forever (16 at __syncthreads, 16 at a warp operation), 32 have "
             "exited"},
        Case{"divergent_barrier", 1024, 1023,
             "1024 of 1024 threads wait forever (1023 at __syncthreads, 1 at a warp operation), 0 "
             "have exited"},
        Case{"divergent_shuffle", 64, 0,
             "64 of 64 threads wait forever (32 at __syncthreads, 32 at a warp operation), 0 have "
             "exited"}}) {
    SCOPED_TRACE(c.kernel);
    const uint64_t before = stats().launch_errors;
    CUresult r = c.split ? launch(own(c.kernel), {3}, {c.threads}, nullptr, c.split, out_)
                         : launch(own(c.kernel), {3}, {c.threads}, nullptr, out_);
    ASSERT_CU(r);
    EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_LAUNCH_FAILED);
    EXPECT_EQ(stats().launch_errors, before + 1);
    EXPECT_THAT(report(), ::testing::HasSubstr(std::string("barrier divergence in kernel ") +
                                               c.kernel + ", block ("));
    EXPECT_THAT(report(), ::testing::HasSubstr(c.what));
  }
}

// A fault in one thread ends the block: the threads waiting for it are unwound, and the launch
// fails as a fault, not as a divergence.
TEST_F(BlockFaults, AFaultingThreadEndsItsBlock) {
  const uint64_t before = stats().launch_errors;
  ASSERT_CU(launch(own("trap_between_barriers"), {1}, {128}, nullptr, 5u, out_));
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_LAUNCH_FAILED);
  EXPECT_EQ(stats().launch_errors, before);
  const std::string line =
      "kernel trap_between_barriers failed in block (0, 0, 0), thread (5, 0, 0): kernel trap";
  EXPECT_THAT(report(), ::testing::HasSubstr(line));
  const char* text = nullptr;
  ASSERT_CU(cuGetErrorString(CUDA_ERROR_LAUNCH_FAILED, &text));
  EXPECT_EQ(std::string(text), "the kernel failed while running: " + line);
}

// A kernel whose thread 0 never waits runs its blocks as plain loops; when another thread waits
// after all, the launch fails and says what to do, in the report and in the error string of
// the call that saw the failure. Blocks of one thread may pass barriers.
TEST_F(BlockFaults, BarrierAfterAPlainThreadZeroFailsAndSaysWhy) {
  CUfunction f = own("barrier_after_thread_zero");
  ASSERT_CU(launch(f, {4}, {1}, nullptr, out_));
  ASSERT_CU(cuCtxSynchronize());
  ASSERT_CU(launch(f, {1}, {2}, nullptr, out_));
  EXPECT_EQ(cuCtxSynchronize(), CUDA_ERROR_LAUNCH_FAILED);
  const char* text = nullptr;
  ASSERT_CU(cuGetErrorString(CUDA_ERROR_LAUNCH_FAILED, &text));
  const std::string expected =
      "kernel barrier_after_thread_zero failed in block (0, 0, 0), thread (1, 0, 0) reached a "
      "barrier or warp operation";
  EXPECT_THAT(text, ::testing::HasSubstr(expected));
  EXPECT_THAT(text, ::testing::HasSubstr("register it with ZEV_COOPERATIVE_KERNEL"));
  EXPECT_THAT(report(), ::testing::HasSubstr(expected));
}

// Occupancy from the device's own attributes: threads, blocks and shared memory per
// multiprocessor, shared memory reserved per block, warp size.
TEST_F(Blocks, OccupancyAgreesWithTheDeviceAttributes) {
  CUfunction f = kernel("block_sum");
  const auto attr = [](CUdevice_attribute a) {
    int v = 0;
    EXPECT_CU(cuDeviceGetAttribute(&v, a, 0));
    return v;
  };
  const int threads_per_mp = attr(CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR);
  const int blocks_per_mp = attr(CU_DEVICE_ATTRIBUTE_MAX_BLOCKS_PER_MULTIPROCESSOR);
  const int shared_per_mp = attr(CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_MULTIPROCESSOR);
  const int reserved = attr(CU_DEVICE_ATTRIBUTE_RESERVED_SHARED_MEMORY_PER_BLOCK);
  const int warp = attr(CU_DEVICE_ATTRIBUTE_WARP_SIZE);
  const int mps = attr(CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT);
  const int optin = attr(CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN);
  const auto expected = [&](int block, size_t shared) {
    const int rounded = (block + warp - 1) / warp * warp;
    int blocks = std::min(blocks_per_mp, threads_per_mp / rounded);
    return std::min<int>(blocks, static_cast<int>(shared_per_mp / (shared + reserved)));
  };
  for (int block : {1, 32, 33, 100, 256, 512, 1024}) {
    for (size_t shared : {size_t{0}, size_t{4096}, size_t{48 * 1024}, size_t{100000}}) {
      SCOPED_TRACE(std::to_string(block) + " threads, " + std::to_string(shared) + " bytes");
      int blocks = -1;
      ASSERT_CU(cuOccupancyMaxActiveBlocksPerMultiprocessor(&blocks, f, block, shared));
      EXPECT_EQ(blocks, expected(block, shared));
      ASSERT_CU(cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(&blocks, f, block, shared, 0));
      EXPECT_EQ(blocks, expected(block, shared));
      if (expected(block, 0) == 0) continue;
      // The dynamic shared memory that still lets `blocks` blocks run, and not one byte more.
      size_t available = 0;
      const int want = std::max(1, expected(block, shared));
      ASSERT_CU(cuOccupancyAvailableDynamicSMemPerBlock(&available, f, want, block));
      EXPECT_LE(available, static_cast<size_t>(optin));
      EXPECT_GE(expected(block, available), want);
      if (available < static_cast<size_t>(optin)) EXPECT_LT(expected(block, available + 1), want);
    }
  }
  int min_grid = 0, best = 0;
  ASSERT_CU(cuOccupancyMaxPotentialBlockSize(&min_grid, &best, f, nullptr, 8192, 0));
  for (int block = 32; block <= 1024; block += 32) {
    EXPECT_LE(block * expected(block, 8192), best * expected(best, 8192)) << block;
  }
  EXPECT_EQ(min_grid, expected(best, 8192) * mps);
}

}  // namespace
