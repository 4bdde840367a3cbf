// Kernels of the kinds people write for GPUs, registered without a hint, each at blocks of 1, 33
// and 256 threads against a reference computed here.
#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>

#include "emu_test.hpp"

namespace {

using namespace emu_test;

// The last block is therefore only partly filled at 33 threads (30 full blocks and 10 elements)
// and at 256 (3 full blocks and 232 elements), which tests the bounds checks of the kernels.
constexpr unsigned kN = 1000;  // a multiple of none of the block sizes

// Rounds up so that the rest gets a block too: 1000 elements need 31 blocks at 33 threads and 4 at
// 256.
unsigned blocks_for(unsigned n, unsigned threads) { return (n + threads - 1) / threads; }

// Scattered values from -100 to 100, the same in each run. The product wraps as unsigned, which is
// well defined, and the remainder becomes an int before 100 is taken off; v[0] is -100 and v[1] is
// -87. A sum over 1000 of them stays far inside an int.
std::vector<int> small_ints(unsigned n) {
  std::vector<int> v(n);
  for (unsigned i = 0; i < n; ++i) v[i] = static_cast<int>(i * 2654435761u % 201) - 100;
  return v;
}

// Whole numbers from -11 to 11, so that sums and products are exact in float and can be compared
// with ==. The inner cast makes the remainder signed; an unsigned one would wrap below 11.
std::vector<float> small_floats(unsigned n) {
  std::vector<float> v(n);
  for (unsigned i = 0; i < n; ++i) v[i] = static_cast<float>(static_cast<int>(i * 7 % 23) - 11);
  return v;
}

class Kinds : public EmuModule {
 protected:
  void free_all(std::initializer_list<CUdeviceptr> pointers) {
    for (CUdeviceptr p : pointers) EXPECT_CU(cuMemFree_v2(p));
  }
};

// Each entry pairs a kernel name with a check that uploads inputs, launches, computes the same
// result on the host and compares. The loop at the end runs each check at three block sizes. A
// failed ASSERT leaves just the lambda it is in, so the loop goes on; buffers not yet freed then
// also show up in TearDown's count.
TEST_F(Kinds, EveryKindAtEveryBlockSizeMatchesTheHost) {
  struct Kind {
    const char* kernel;
    std::function<void(CUfunction, unsigned)> check;
  };
  const std::vector<int> ints = small_ints(kN);
  const std::vector<float> floats = small_floats(kN);
  const std::vector<Kind> kinds = {
      {"kind_tree_sum",
       [&](CUfunction f, unsigned threads) {
         // One sum per block. The -1 in the output makes a sum that was not written visible.
         const unsigned blocks = blocks_for(kN, threads);
         CUdeviceptr in = upload(ints), sums = upload(std::vector<int>(blocks, -1));
         ASSERT_CU(launch(f, {blocks}, {threads}, nullptr, in, kN, sums));
         std::vector<int> expected(blocks, 0);
         for (unsigned i = 0; i < kN; ++i) expected[i / threads] += ints[i];
         EXPECT_EQ(download<int>(sums, blocks), expected);
         free_all({in, sums});
       }},
      {"kind_transpose",
       [&](CUfunction f, unsigned threads) {
         // The grid has a block for each 32 by 32 tile, 3 across and 2 down, whatever the block
         // size. The last tiles hold 70 - 64 = 6 columns and 40 - 32 = 8 rows.
         const unsigned rows = 40, cols = 70;  // partial tiles on both edges
         CUdeviceptr in = upload(small_floats(rows * cols)),
                     out = upload(std::vector<float>(rows * cols, -1.0f));
         ASSERT_CU(launch(f, {(cols + 31) / 32, (rows + 31) / 32}, {threads}, nullptr, in, out,
                          rows, cols));
         const std::vector<float> a = small_floats(rows * cols), t = download<float>(out, rows * cols);
         for (unsigned r = 0; r < rows; ++r) {
           // The result has cols rows of rows elements each, so element (r, c) of the input is
           // found at c * rows + r.
           for (unsigned c = 0; c < cols; ++c) ASSERT_EQ(t[c * rows + r], a[r * cols + c]);
         }
         free_all({in, out});
       }},
      {"kind_histogram",
       [&](CUfunction f, unsigned threads) {
         std::vector<unsigned> values(kN);
         for (unsigned i = 0; i < kN; ++i) values[i] = i * i % 1009;
         CUdeviceptr in = upload(values), bins = upload(std::vector<unsigned>(64, 0));
         // 3 blocks are 3, 99 or 768 threads, so each launch relies on threads taking several
         // values. Different threads hit the same bin, so the counts come out right only if
         // increments are not lost.
         ASSERT_CU(launch(f, {3}, {threads}, nullptr, in, kN, bins));  // fewer threads than values
         std::vector<unsigned> expected(64, 0);
         for (unsigned v : values) ++expected[v % 64];
         EXPECT_EQ(download<unsigned>(bins, 64), expected);
         free_all({in, bins});
       }},
      {"kind_warp_sum",
       [&](CUfunction f, unsigned threads) {
         // A single cell for all blocks, which has to start at 0 because they add to it.
         CUdeviceptr in = upload(ints), total = upload(std::vector<int>{0});
         ASSERT_CU(launch(f, {blocks_for(kN, threads)}, {threads}, nullptr, in, kN, total));
         EXPECT_EQ(download<int>(total, 1)[0], std::accumulate(ints.begin(), ints.end(), 0));
         free_all({in, total});
       }},
      {"kind_scan",
       [&](CUfunction f, unsigned threads) {
         CUdeviceptr in = upload(ints), out = upload(std::vector<int>(kN, 0));
         ASSERT_CU(launch(f, {blocks_for(kN, threads)}, {threads}, nullptr, in, kN, out));
         std::vector<int> expected(kN);
         for (unsigned i = 0; i < kN; ++i) {
           // The running sum starts again with each block: at 33 threads, element 33 is ints[33]
           // alone. The test for a block's first element also keeps i - 1 from going below 0.
           expected[i] = ints[i] + (i % threads == 0 ? 0 : expected[i - 1]);
         }
         EXPECT_EQ(download<int>(out, kN), expected);
         free_all({in, out});
       }},
      {"_Z10kind_scaleIfEvPT_S0_j",
       [&](CUfunction f, unsigned threads) {
         CUdeviceptr data = upload(floats);
         // The kernel is a template instance and is found by its mangled name, which reads
         // kind_scale<float>(float*, float, unsigned). launch passes the addresses of its
         // arguments with no conversion, so their types must match the kernel's: 3.0 without the f
         // would hand over a double.
         ASSERT_CU(launch(f, {blocks_for(kN, threads)}, {threads}, nullptr, data, 3.0f, kN));
         std::vector<float> expected = floats;
         for (float& v : expected) v *= 3.0f;
         EXPECT_EQ(download<float>(data, kN), expected);
         free_all({data});
       }},
      {"kind_helpers",
       [&](CUfunction f, unsigned threads) {
         // The input is read as 500 pairs, and the output has one squared length per pair.
         CUdeviceptr in = upload(floats), out = upload(std::vector<float>(kN / 2, -1.0f));
         ASSERT_CU(launch(f, {blocks_for(kN / 2, threads)}, {threads}, nullptr, in, out, kN / 2));
         std::vector<float> expected(kN / 2);
         for (unsigned i = 0; i < kN / 2; ++i) {
           expected[i] = floats[2 * i] * floats[2 * i] + floats[2 * i + 1] * floats[2 * i + 1];
         }
         EXPECT_EQ(download<float>(out, kN / 2), expected);
         free_all({in, out});
       }},
      {"kind_polynomial",
       [&](CUfunction f, unsigned threads) {
         CUdeviceptr coefficients = 0;
         size_t bytes = 0;
         // Looked up in module_, which the loop has replaced by the module that f comes from. The
         // coefficients have to be written before the launch that reads them.
         ASSERT_CU(cuModuleGetGlobal_v2(&coefficients, &bytes, module_, "kind_coefficients"));
         ASSERT_EQ(bytes, 4 * sizeof(float));
         const float c[4] = {1.0f, -2.0f, 0.5f, 0.25f};
         ASSERT_CU(cuMemcpyHtoD_v2(coefficients, c, sizeof c));
         CUdeviceptr x = upload(floats), y = upload(std::vector<float>(kN, 0.0f));
         ASSERT_CU(launch(f, {blocks_for(kN, threads)}, {threads}, nullptr, x, y, kN));
         std::vector<float> expected(kN);
         for (unsigned i = 0; i < kN; ++i) {
           float v = 0.0f;
           // Horner's scheme from the highest coefficient down. For x = 2: 0.25, then 0.25 * 2 +
           // 0.5 = 1, then 1 * 2 - 2 = 0, then 0 * 2 + 1 = 1. With these inputs each step is
           // exact, so a fused multiply-add gives the same.
           for (int k = 3; k >= 0; --k) v = v * floats[i] + c[k];
           expected[i] = v;
         }
         EXPECT_EQ(download<float>(y, kN), expected);
         free_all({x, y});
       }},
      {"kind_printf",
       [&](CUfunction f, unsigned threads) {
         CUdeviceptr out = upload(std::vector<unsigned>(kN, 0));
         ::testing::internal::CaptureStdout();
         ASSERT_CU(launch(f, {blocks_for(kN, threads)}, {threads}, nullptr, out, kN));
         // The kernel has to be finished and its text flushed before the capture ends. One line is
         // expected whatever the number of threads.
         ASSERT_CU(cuCtxSynchronize());
         std::fflush(stdout);
         EXPECT_EQ(::testing::internal::GetCapturedStdout(), "kind_printf: 1000 elements\n");
         std::vector<unsigned> expected(kN);
         std::iota(expected.begin(), expected.end(), 0u);
         EXPECT_EQ(download<unsigned>(out, kN), expected);
         free_all({out});
       }},
      {"kind_saxpy",
       [&](CUfunction f, unsigned threads) {
         CUdeviceptr x = upload(floats), y = upload(std::vector<float>(kN, 1.0f));
         // Two blocks have at most 512 threads, so a thread has to step on through the array to
         // cover 1000 elements.
         ASSERT_CU(launch(f, {2}, {threads}, nullptr, 2.0f, x, y, kN));  // a grid-stride loop
         std::vector<float> expected(kN);
         for (unsigned i = 0; i < kN; ++i) expected[i] = 2.0f * floats[i] + 1.0f;
         EXPECT_EQ(download<float>(y, kN), expected);
         free_all({x, y});
       }},
      {"kind_max",
       [&](CUfunction f, unsigned threads) {
         std::vector<float> values = floats;
         // The other values are at most 11, so the maximum is in one place: block 18 at 33 threads
         // and block 2 at 256. A block that is left out or loses its update changes the result.
         values[617] = 41.5f;
         CUdeviceptr in = upload(values), result = upload(std::vector<float>{-1e30f});
         ASSERT_CU(launch(f, {blocks_for(kN, threads)}, {threads}, nullptr, in, kN, result));
         EXPECT_EQ(download<float>(result, 1)[0], 41.5f);
         free_all({in, result});
       }},
      {"kind_ldg",
       [&](CUfunction f, unsigned threads) {
         CUdeviceptr in = upload(floats), out = upload(std::vector<float>(kN, 0.0f));
         ASSERT_CU(launch(f, {blocks_for(kN, threads)}, {threads}, nullptr, in, out, kN));
         std::vector<float> expected = floats;
         for (float& v : expected) v *= 2.0f;
         EXPECT_EQ(download<float>(out, kN), expected);
         free_all({in, out});
       }},
      {"kind_reverse",
       [&](CUfunction f, unsigned threads) {
         CUdeviceptr data = upload(floats);
         // One float of dynamic shared memory per thread, so the size follows the block: 132 bytes
         // at 33 threads.
         ASSERT_CU(launch_shared(f, {blocks_for(kN, threads)}, {threads},
                                 threads * sizeof(float), nullptr, data, kN));
         std::vector<float> expected = floats;
         for (unsigned first = 0; first < kN; first += threads) {
           // Each block reverses its own part. The last one is cut at kN: at 33 threads it covers
           // 990 to 999.
           std::reverse(expected.begin() + first, expected.begin() + std::min(kN, first + threads));
         }
         EXPECT_EQ(download<float>(data, kN), expected);
         free_all({data});
       }},
      {"kind_matmul",
       [&](CUfunction f, unsigned threads) {
         const unsigned n = 37;  // small integers: every sum is exact
         const std::vector<float> a = small_floats(n * n);
         std::vector<float> b(n * n);
         for (unsigned i = 0; i < n * n; ++i) b[i] = static_cast<float>(static_cast<int>(i % 9) - 4);
         CUdeviceptr da = upload(a), db = upload(b), dc = upload(std::vector<float>(n * n, -1.0f));
         // 3 by 3 tiles of 16, the last with 37 - 32 = 5 rows or columns. A sum is at most 37 * 11
         // * 4 = 1628 in size, so the order of adding does not matter.
         const unsigned tiles = (n + 15) / 16;
         ASSERT_CU(launch(f, {tiles, tiles}, {threads}, nullptr, da, db, dc, n));
         std::vector<float> expected(n * n, 0.0f);
         for (unsigned r = 0; r < n; ++r) {
           for (unsigned c = 0; c < n; ++c) {
             float sum = 0.0f;
             for (unsigned k = 0; k < n; ++k) sum += a[r * n + k] * b[k * n + c];
             expected[r * n + c] = sum;
           }
         }
         EXPECT_EQ(download<float>(dc, n * n), expected);
         free_all({da, db, dc});
       }},
      {"kind_early_exit",
       [&](CUfunction f, unsigned threads) {
         CUdeviceptr in = upload(ints), out = upload(std::vector<int>(kN, 0));
         ASSERT_CU(launch(f, {blocks_for(kN, threads)}, {threads}, nullptr, in, kN, out));
         std::vector<int> expected(kN);
         for (unsigned i = 0; i < kN; ++i) {
           const unsigned first = i / threads * threads, count = std::min(threads, kN - first);
           // Each element gets its right neighbour in the block added, and the last one wraps to
           // the first. The wrap goes by the elements the block really has: at 33 threads, i = 999
           // has first = 990 and count = 10, so it adds ints[990]. With one thread an element is
           // its own neighbour.
           expected[i] = ints[i] + ints[first + (i - first + 1) % count];
         }
         EXPECT_EQ(download<int>(out, kN), expected);
         free_all({in, out});
       }},
      {"kind_groups",
       [&](CUfunction f, unsigned threads) {
         CUdeviceptr in = upload(ints), total = upload(std::vector<int>{0, 0});
         ASSERT_CU(launch(f, {blocks_for(kN, threads)}, {threads}, nullptr, in, kN, total));
         int odd = 0;
         // v & 1 is 1 for negative odd numbers too, where v % 2 would give -1.
         for (int v : ints) odd += v & 1;
         EXPECT_EQ(download<int>(total, 2),
                   (std::vector<int>{std::accumulate(ints.begin(), ints.end(), 0), odd}));
         free_all({in, total});
       }},
  };
  for (const Kind& kind : kinds) {
    for (unsigned threads : {1u, 33u, 256u}) {
      SCOPED_TRACE(std::string(kind.kernel) + " at " + std::to_string(threads) + " threads a block");
      // A module of its own each time, so that no launch inherits what an earlier one found out.
      CUmodule module = nullptr;
      ASSERT_CU(cuModuleLoad(&module, ZEV_DEVICE_MODULE_PATH));
      // kernel() and the checks go through module_, so the fresh module takes its place for the
      // check. The second swap puts the fixture's module back for TearDown and leaves the fresh
      // one in module to be unloaded.
      std::swap(module, module_);
      kind.check(kernel(kind.kernel), threads);
      // A check that stops at a failed ASSERT may leave its launch running, and the module must
      // not be unloaded under it.
      EXPECT_CU(cuCtxSynchronize());
      std::swap(module, module_);
      EXPECT_CU(cuModuleUnload(module));
    }
  }
}

}  // namespace
