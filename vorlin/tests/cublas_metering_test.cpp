// Metering of cuBLAS calls made through the result layer and CudaBlas: each call charges and
// folds as its vendor function, whatever its status; and the fuel charged reaches the device
// module's "finalize_kernel" at the next launch on a fuel-check stream.
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cublas_test.hpp"
#include "driver/result.hpp"
#include "zev/panic.hpp"

namespace vorlin::testing {
namespace {

namespace br = cublas::result;

class BlasMetering : public DeviceTest {};

// Every operation of the result layer charges its vendor function's fuel and folds its constant,
// also when the vendor refuses the call (here: no handle).
TEST_F(BlasMetering, ResultLayerChargesAsItsVendorFunctionEvenWhenRefused) {
  const float f = 1;
  const double d = 1;
  float* fp = nullptr;
  double* dp = nullptr;
  const auto N = CUBLAS_OP_N;
  const cublasHandle_t h = nullptr;
  struct Case {
    const char* function;
    std::uint64_t fuel;
    std::function<cublasStatus_t()> call;
    cublasStatus_t status = CUBLAS_STATUS_NOT_INITIALIZED;
  };
  const Case cases[] = {
      {"cublasDestroy_v2", 5, [&] { return blas_status(br::destroy_handle(h)); }},
      {"cublasSetStream_v2", 5, [&] { return blas_status(br::set_stream(h, nullptr)); }},
      {"cublasSetPointerMode_v2", 5,
       [&] { return blas_status(br::set_pointer_mode(h, CUBLAS_POINTER_MODE_DEVICE)); }},
      {"cublasGetPointerMode_v2", 5, [&] { return blas_status(br::get_pointer_mode(h)); }},
      {"cublasSgemv_v2", 5,
       [&] { return blas_status(br::sgemv(h, N, 2, 3, &f, fp, 2, fp, 1, &f, fp, 1)); }},
      {"cublasDgemv_v2", 5,
       [&] { return blas_status(br::dgemv(h, N, 2, 3, &d, dp, 2, dp, 1, &d, dp, 1)); }},
      {"cublasSgemm_v2", 120,
       [&] { return blas_status(br::sgemm(h, N, N, 2, 3, 4, &f, fp, 2, fp, 4, &f, fp, 2)); }},
      // every product pays for its work: 5 m n k per matrix (the 64-bit form has no emulation)
      {"cublasSgemm_v2_64", 120,
       [&] {
         return cublas::sys::cublasSgemm_v2_64(h, N, N, 2, 3, 4, &f, fp, 2, fp, 4, &f, fp, 2);
       },
       CUBLAS_STATUS_NOT_SUPPORTED},
      {"cublasDgemm_v2", 120,
       [&] { return blas_status(br::dgemm(h, N, N, 2, 3, 4, &d, dp, 2, dp, 4, &d, dp, 2)); }},
      {"cublasSgemmStridedBatched", 240,
       [&] {
         return blas_status(
             br::sgemm_strided_batched(h, N, N, 2, 3, 4, &f, fp, 2, 8, fp, 4, 12, &f, fp, 2, 6, 2));
       }},
      {"cublasDgemmStridedBatched", 240,
       [&] {
         return blas_status(
             br::dgemm_strided_batched(h, N, N, 2, 3, 4, &d, dp, 2, 8, dp, 4, 12, &d, dp, 2, 6, 2));
       }},
      {"cublasGemmEx", 120,
       [&] {
         return blas_status(br::gemm_ex(h, N, N, 2, 3, 4, &f, fp, CUDA_R_32F, 2, fp, CUDA_R_32F, 4,
                                        &f, fp, CUDA_R_32F, 2, CUBLAS_COMPUTE_32F,
                                        CUBLAS_GEMM_DEFAULT));
       }},
      {"cublasGemmStridedBatchedEx", 240,
       [&] {
         return blas_status(br::gemm_strided_batched_ex(
             h, N, N, 2, 3, 4, &f, fp, CUDA_R_32F, 2, 8, fp, CUDA_R_32F, 4, 12, &f, fp, CUDA_R_32F,
             2, 6, 2, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT));
       }},
  };
  for (const Case& c : cases) {
    const Charges charges;
    EXPECT_EQ(c.call(), c.status) << c.function;
    EXPECT_EQ(charges.fuel(), c.fuel) << c.function;
    EXPECT_EQ(charges.signature(), signature_of(c.function)) << c.function;
  }
}

// A CudaBlas's life: made (create, set stream), used, moved and dropped (destroy); every vendor
// call is charged and folded once. A successful sgemm charges 5 m n k.
TEST_F(BlasMetering, CudaBlasChargesEveryVendorCallItMakes) {
  auto stream = ctx->default_stream();
  const Charges charges;
  {
    CudaBlas made = take_blas(CudaBlas::create(stream));
    EXPECT_EQ(charges.fuel(), 10u);
    EXPECT_EQ(charges.signature(),
              signature_of("cublasCreate_v2") ^ signature_of("cublasSetStream_v2"));

    auto a = take(stream->memcpy_stod(std::span<const float>(std::vector<float>(8, 1.0f))));
    auto b = take(stream->memcpy_stod(std::span<const float>(std::vector<float>(12, 1.0f))));
    auto c = take(stream->alloc_zeros<float>(6));
    const float alpha = 1, beta = 0;
    const Charges product;
    take_blas(br::sgemm(made.handle(), CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, &alpha,
                        reinterpret_cast<const float*>(a.device_ptr()), 2,
                        reinterpret_cast<const float*>(b.device_ptr()), 4, &beta,
                        reinterpret_cast<float*>(c.device_ptr()), 2));
    EXPECT_EQ(take(stream->memcpy_dtov(c)), std::vector<float>(6, 4.0f));
    EXPECT_EQ(product.fuel(), 120u);
    EXPECT_EQ(product.signature(), signature_of("cublasSgemm_v2"));

    CudaBlas moved = std::move(made);  // the handle moves; nothing is called
    EXPECT_EQ(made.handle(), nullptr);
    EXPECT_EQ(charges.fuel(), 130u);
  }
  EXPECT_EQ(charges.fuel(), 135u);
  EXPECT_EQ(charges.signature(),
            signature_of("cublasCreate_v2") ^ signature_of("cublasSetStream_v2") ^
                signature_of("cublasSgemm_v2") ^ signature_of("cublasDestroy_v2"));
}

// The first failing vendor call of create is its result; a handle made before it is destroyed
// again. Every call is charged.
TEST_F(BlasMetering, CudaBlasCreateReturnsTheFirstFailingCall) {
  auto stream = ctx->default_stream();
  struct Case {
    const char* plan;
    const char* text;
    std::uint64_t destroyed;
    std::uint64_t fuel;
  };
  for (const Case& c :
       {Case{"cublasCreate_v2@1=3", "CublasError(CUBLAS_STATUS_ALLOC_FAILED)", 0, 5},
        Case{"cublasSetStream_v2@1=14", "CublasError(CUBLAS_STATUS_INTERNAL_ERROR)", 1, 15}}) {
    Emu::faults(c.plan);
    const CallDelta destroys("cublasDestroy_v2");
    const Charges charges;
    const auto made = CudaBlas::create(stream);
    ASSERT_FALSE(made.ok()) << c.plan;
    EXPECT_EQ(made.error().to_string(), c.text);
    EXPECT_EQ(destroys(), c.destroyed) << c.plan;
    EXPECT_EQ(charges.fuel(), c.fuel) << c.plan;
  }
}

// Binding the context is not create's failure: a pending error stays pending for the next
// operation of the context, and the handle is made.
TEST_F(BlasMetering, CudaBlasCreateLeavesAPendingErrorPending) {
  ctx->store_pending_error(driver::result::DriverError(CUDA_ERROR_LAUNCH_FAILED));
  {
    const auto made = CudaBlas::create(ctx->default_stream());
    EXPECT_TRUE(made.ok()) << made.error().to_string();
  }
  const auto pending = ctx->check_err();
  ASSERT_FALSE(pending.ok());
  EXPECT_EQ(pending.error().code(), CUDA_ERROR_LAUNCH_FAILED);
}

// A failing destruction of the handle is a panic, deferred to the thread's next raise point
// wherever the object lived: in the noexcept destructor of a result, an optional, a container or
// a unique_ptr, or while another panic unwinds (which a throw would turn into std::terminate).
// Each case runs in a child, which reports what the raise point raised.
struct DestroyCase {
  const char* name;
  std::function<void(std::shared_ptr<safe::CudaStream>)> drop;  // makes a CudaBlas and drops it
};
const std::vector<DestroyCase>& destroy_cases() {
  static const std::vector<DestroyCase> cases = {
      {"local", [](auto s) { CudaBlas made = take_blas(CudaBlas::create(s)); }},
      {"result", [](auto s) { const auto made = CudaBlas::create(s); }},
      {"optional", [](auto s) { std::optional<CudaBlas> made(take_blas(CudaBlas::create(s))); }},
      {"vector",
       [](auto s) {
         std::vector<CudaBlas> made;
         made.push_back(take_blas(CudaBlas::create(s)));
       }},
      {"unique_ptr",
       [](auto s) { auto made = std::make_unique<CudaBlas>(take_blas(CudaBlas::create(s))); }},
      {"unwinding",
       [](auto s) {
         try {
           CudaBlas made = take_blas(CudaBlas::create(s));
           zev::panic("an earlier panic");
         } catch (const zev::Panic&) {
         }
       }},
  };
  return cases;
}
const bool destroy_scenarios_registered = [] {
  for (const DestroyCase& c : destroy_cases()) {
    register_scenario(std::string("cublas-destroy-") + c.name, [&c] {
      auto ctx = take(safe::CudaContext::create(0));
      Emu::faults("cublasDestroy_v2@1=14");
      c.drop(ctx->default_stream());
      Emu::faults("");
      try {
        zev::raise_deferred_panic();
        std::printf("no panic\n");
      } catch (const zev::Panic& panic) {
        std::printf("panic: %s\n", panic.what());
      }
      zev::raise_deferred_panic();  // raised once: nothing is left
      return 0;
    });
  }
  return true;
}();

TEST(BlasDestroy, AFailedDestructionIsAPanicAtTheNextRaisePointWhereverTheObjectLived) {
  for (const DestroyCase& c : destroy_cases()) {
    SCOPED_TRACE(c.name);
    const ChildOutcome child = run_scenario(std::string("cublas-destroy-") + c.name);
    EXPECT_EQ(child.exit_status, 0) << child.output;
    EXPECT_EQ(child.output, "panic: CublasError(CUBLAS_STATUS_INTERNAL_ERROR)\n");
  }
}

// End to end: what cuBLAS calls charge is taken by the next launch on a fuel-check stream and
// handed to "finalize_kernel", which keeps the module's total; once the total passes the
// module's limit, the launch fails with ZEV_ERROR_OUT_OF_FUEL.
TEST_F(BlasMetering, CublasFuelReachesFinalizeKernelAndRunsOut) {
  auto module = take(ctx->load_module(safe::Ptx::from_file(device_module_path())));
  write_global(*module, "zev_fuel_limit", 1000);
  const safe::CudaFunction kernel = take(module->load_function("add_float"));
  auto stream = ctx->fuel_check_stream();
  auto blas = std::make_unique<CudaBlas>(take_blas(CudaBlas::create(stream)));
  auto data = take(stream->alloc_zeros<float>(64 * 64 * 3));
  float* p = reinterpret_cast<float*>(data.device_ptr());
  const float alpha = 1, beta = 0;
  auto sgemm = [&](int m, int n, int k) {
    take_blas(br::sgemm(blas->handle(), CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &alpha, p, m, p + 4096,
                        k, &beta, p + 8192, m));
  };
  const unsigned count = 1;
  const float value = 1;
  auto launch = [&] {
    return stream->launch_builder(kernel).arg(data).arg(count).arg(value).launch({1, 1, 1},
                                                                                 {1, 1, 1}, 0);
  };

  RTSigFuel::take_fuel_used();  // what making the handle charged goes nowhere
  sgemm(2, 3, 4);
  sgemm(2, 3, 4);
  EXPECT_EQ(RTSigFuel::fuel_used(), 240u);
  take(launch());
  EXPECT_EQ(RTSigFuel::fuel_used(), 0u);
  EXPECT_EQ(read_global(*module, "zev_fuel_used"), 240u);

  sgemm(4, 6, 8);  // 960 more: 1200 passes the limit
  const auto out = launch();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().code(), driver::result::ZEV_ERROR_OUT_OF_FUEL);
  EXPECT_EQ(out.error().to_string(), "DriverError(ZEV_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
  EXPECT_EQ(RTSigFuel::fuel_used(), 0u);
  EXPECT_EQ(read_global(*module, "zev_fuel_used"), 1200u);
  blas.reset();
}

}  // namespace
}  // namespace vorlin::testing
