// Every cuBLAS call through the wrappers charges fuel and folds its signature constant before
// the call, whatever the status; no other library is metered. The cuBLAS here is the emulator's
// shell, whose entries answer "not supported": every call below is a failing call.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "child.hpp"
#include "cublas/sys.hpp"
#include "cublaslt/sys.hpp"
#include "curand/sys.hpp"
#include "driver/sys.hpp"
#include "lib.hpp"

namespace {

using vorlin::RTSigFuel;
namespace sys = vorlin::cublas::sys;

std::uint64_t signature_of(const char* name) {
  for (std::size_t i = 0; i < sys::kEntryCount; ++i) {
    if (std::strcmp(sys::kEntryNames[i], name) == 0) return sys::kSignatures[i];
  }
  ADD_FAILURE() << "no entry " << name;
  return 0;
}

struct Counters {
  std::uint64_t fuel = RTSigFuel::fuel_used();
  std::uint64_t signature = RTSigFuel::runtime_signature();
};

cublasStatus_t sgemm(int m, int n, int k) {
  return sys::cublasSgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, nullptr, nullptr, 1,
                             nullptr, 1, nullptr, nullptr, 1);
}

// The calls below pass a null handle (or create one with no current context), which the cuBLAS
// refuses with CUBLAS_STATUS_NOT_INITIALIZED: refused calls are charged all the same.
TEST(CublasMetering, SgemmChargesFiveTimesTheProductOfItsSizes) {
  constexpr std::uint64_t kMost = ~std::uint64_t{0};
  struct Case {
    int m, n, k;
    std::uint64_t fuel;
  };
  for (const Case& c : {Case{2, 3, 4, 120}, Case{1, 1, 1, 5}, Case{64, 64, 64, 1310720},
                        // an empty or refused product charges the flat amount, never less
                        Case{0, 7, 9, 5}, Case{-1, 1, 262144, 5}, Case{-1, -2, 3, 5},
                        // a product beyond 64 bits saturates instead of wrapping round
                        Case{1 << 21, 1 << 21, 1 << 21, kMost},
                        Case{1 << 20, 1 << 20, 1 << 20, std::uint64_t(5) << 60}}) {
    const Counters before;
    EXPECT_EQ(sgemm(c.m, c.n, c.k), CUBLAS_STATUS_NOT_INITIALIZED);
    const Counters after;
    EXPECT_EQ(after.fuel - before.fuel, c.fuel) << c.m << "x" << c.n << "x" << c.k;
    EXPECT_EQ(after.signature ^ before.signature, signature_of("cublasSgemm_v2"));
  }
}

// Every matrix product pays for its work at the rate of cublasSgemm_v2, whatever its element
// type, width or batching: 5 m n k per matrix. Sizes 2 x 3 x 4, batch 6.
TEST(CublasMetering, EveryMatrixProductChargesByItsWork) {
  const auto N = CUBLAS_OP_N;
  const int m = 2, n = 3, k = 4, batch = 6;
  const int ms[] = {2, 1}, ns[] = {3, 1}, ks[] = {4, 1}, sizes[] = {6, 2};
  const std::int64_t ms64[] = {2, 1}, ns64[] = {3, 1}, ks64[] = {4, 1}, sizes64[] = {6, 2};
  const int zero_sizes[] = {6, 0};
  struct Case {
    const char* function;
    std::uint64_t fuel;
    std::function<cublasStatus_t()> call;
  };
  const Case cases[] = {
      {"cublasSgemm_v2_64", 120,
       [&] { return sys::cublasSgemm_v2_64(nullptr, N, N, m, n, k, nullptr, nullptr, 2, nullptr, 4, nullptr, nullptr, 2); }},
      {"cublasDgemm_v2", 120,
       [&] { return sys::cublasDgemm_v2(nullptr, N, N, m, n, k, nullptr, nullptr, 2, nullptr, 4, nullptr, nullptr, 2); }},
      {"cublasZgemm_v2", 120,
       [&] { return sys::cublasZgemm_v2(nullptr, N, N, m, n, k, nullptr, nullptr, 2, nullptr, 4, nullptr, nullptr, 2); }},
      {"cublasGemmEx", 120,
       [&] {
         return sys::cublasGemmEx(nullptr, N, N, m, n, k, nullptr, nullptr, CUDA_R_16F, 2, nullptr,
                                  CUDA_R_16F, 4, nullptr, nullptr, CUDA_R_16F, 2,
                                  CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT);
       }},
      {"cublasSgemmStridedBatched", 720,
       [&] {
         return sys::cublasSgemmStridedBatched(nullptr, N, N, m, n, k, nullptr, nullptr, 2, 8,
                                               nullptr, 4, 12, nullptr, nullptr, 2, 6, batch);
       }},
      {"cublasSgemmBatched_64", 720,
       [&] {
         return sys::cublasSgemmBatched_64(nullptr, N, N, m, n, k, nullptr, nullptr, 2, nullptr, 4,
                                           nullptr, nullptr, 2, batch);
       }},
      {"cublasGemmBatchedEx", 720,
       [&] {
         return sys::cublasGemmBatchedEx(nullptr, N, N, m, n, k, nullptr, nullptr, CUDA_R_32F, 2,
                                         nullptr, CUDA_R_32F, 4, nullptr, nullptr, CUDA_R_32F, 2,
                                         batch, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT);
       }},
      {"cublasSgemmStridedBatched", 5,  // an empty batch
       [&] {
         return sys::cublasSgemmStridedBatched(nullptr, N, N, m, n, k, nullptr, nullptr, 2, 8,
                                               nullptr, 4, 12, nullptr, nullptr, 2, 6, 0);
       }},
      // grouped: 6 products of 2 x 3 x 4 and 2 of 1 x 1 x 1
      {"cublasSgemmGroupedBatched", 5 * (6 * 24 + 2),
       [&] {
         return sys::cublasSgemmGroupedBatched(nullptr, nullptr, nullptr, ms, ns, ks, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, 2, sizes);
       }},
      {"cublasDgemmGroupedBatched_64", 5 * (6 * 24 + 2),
       [&] {
         return sys::cublasDgemmGroupedBatched_64(nullptr, nullptr, nullptr, ms64, ns64, ks64,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  nullptr, nullptr, nullptr, 2, sizes64);
       }},
      {"cublasSgemmGroupedBatched", 5,  // a group without products
       [&] {
         return sys::cublasSgemmGroupedBatched(nullptr, nullptr, nullptr, ms, ns, ks, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, 2, zero_sizes);
       }},
      {"cublasSgemmGroupedBatched", 5,  // no size arrays
       [&] {
         return sys::cublasSgemmGroupedBatched(nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, nullptr,
                                               nullptr, nullptr, nullptr, nullptr, 2, nullptr);
       }},
  };
  for (const Case& c : cases) {
    const Counters before;
    (void)c.call();  // refused (no handle) or not supported by the emulator: charged the same
    const Counters after;
    EXPECT_EQ(after.fuel - before.fuel, c.fuel) << c.function;
    EXPECT_EQ(after.signature ^ before.signature, signature_of(c.function)) << c.function;
  }
}

TEST(CublasMetering, EveryOtherFunctionChargesFive) {
  const Counters before;
  EXPECT_EQ(sys::cublasSgemv_v2(nullptr, CUBLAS_OP_N, 2, 3, nullptr, nullptr, 2, nullptr, 1,
                                nullptr, nullptr, 1),
            CUBLAS_STATUS_NOT_INITIALIZED);
  cublasHandle_t handle = nullptr;
  EXPECT_EQ(sys::cublasCreate_v2(&handle), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_EQ(sys::cublasGetCudartVersion(), 0u);  // not a status: charged all the same
  const Counters after;
  EXPECT_EQ(after.fuel - before.fuel, 15u);
  EXPECT_EQ(after.signature ^ before.signature, signature_of("cublasSgemv_v2") ^
                                                    signature_of("cublasCreate_v2") ^
                                                    signature_of("cublasGetCudartVersion"));
}

TEST(CublasMetering, TwoCallsOfOneFunctionLeaveTheSignature) {
  const Counters before;
  cublasHandle_t handle = nullptr;
  EXPECT_EQ(sys::cublasDestroy_v2(handle), CUBLAS_STATUS_NOT_INITIALIZED);
  EXPECT_NE(RTSigFuel::runtime_signature(), before.signature);
  EXPECT_EQ(sys::cublasDestroy_v2(handle), CUBLAS_STATUS_NOT_INITIALIZED);
  const Counters after;
  EXPECT_EQ(after.signature, before.signature);
  EXPECT_EQ(after.fuel - before.fuel, 10u);
}

TEST(CublasMetering, SignatureConstantsAreDistinctAndNonZero) {
  const std::set<std::uint64_t> distinct(sys::kSignatures.begin(), sys::kSignatures.end());
  EXPECT_EQ(distinct.size(), sys::kEntryCount);
  EXPECT_EQ(distinct.count(0), 0u);
}

// Charges from many threads are single atomic operations: none is lost, and an even number of
// calls of one function leaves the signature as it was.
TEST(CublasMetering, ConcurrentCallsLoseNoCharge) {
  const Counters before;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 1000; ++i) (void)sgemm(1, 2, 1);
    });
  }
  for (std::thread& t : threads) t.join();
  const Counters after;
  EXPECT_EQ(after.fuel - before.fuel, 8u * 1000u * 10u);
  EXPECT_EQ(after.signature, before.signature);
}

TEST(CublasMetering, OtherLibrariesChargeNothing) {
  const Counters before;
  EXPECT_EQ(vorlin::driver::sys::cuInit(0), CUDA_SUCCESS);
  curandGenerator_t generator = nullptr;
  EXPECT_EQ(vorlin::curand::sys::curandCreateGenerator(&generator, CURAND_RNG_PSEUDO_DEFAULT),
            CURAND_STATUS_ARCH_MISMATCH);
  cublasLtHandle_t lt = nullptr;
  EXPECT_EQ(vorlin::cublaslt::sys::cublasLtCreate(&lt), CUBLAS_STATUS_NOT_SUPPORTED);
  const Counters after;
  EXPECT_EQ(after.fuel, before.fuel);
  EXPECT_EQ(after.signature, before.signature);
}

// A cuBLAS that cannot be used (it lacks the very entry called): the call panics, after charging.
TEST(CublasMetering, ChargesWhenTheLibraryCannotBeLoaded) {
  vorlin::testing::TempDir dir;
  std::filesystem::copy_file(std::string(VORLIN_FIXTURE_DIR) + "/missing-entry/libcublas.so",
                             dir.path() + "/libcublas.so");
  const auto child = vorlin::testing::run_child({"sgemm"}, dir.path());
  ASSERT_EQ(child.exit_status, 0) << child.output;
  const auto panic = vorlin::testing::tagged(child, "PANIC");
  ASSERT_EQ(panic.size(), 1u) << child.output;
  EXPECT_EQ(panic[0], "Expected symbol in library: " + dir.path() +
                          "/libcublas.so: undefined symbol: cublasSgemm_v2");
  const auto before = vorlin::testing::tagged(child, "BEFORE");
  const auto after = vorlin::testing::tagged(child, "AFTER");
  ASSERT_EQ(before, std::vector<std::string>{"0 0"});
  EXPECT_EQ(after,
            std::vector<std::string>{"120 " + std::to_string(signature_of("cublasSgemm_v2"))});
}

}  // namespace
