// Error values and their texts, status to result, and pending errors. The driver here is the
// emulator's shell (its own descriptions); the text of our own status needs no driver at all
// (also checked without any driver library, in loader_test).
#include <gtest/gtest.h>

#include <string>

#include "cublas/result.hpp"
#include "cublaslt/result.hpp"
#include "curand/result.hpp"
#include "driver/result.hpp"
#include "lib.hpp"
#include "nvrtc/result.hpp"
#include "runtime/result.hpp"

namespace {

using vorlin::driver::result::DriverError;
using vorlin::driver::result::PendingError;
using vorlin::driver::result::Result;
using vorlin::driver::result::status_identifier;
using vorlin::driver::result::ZEV_ERROR_OUT_OF_FUEL;

// The code 1000 lies just past CUDA_ERROR_UNKNOWN (999), the highest driver status sampled in the
// table test below, so the two cannot be confused. The same name and description must come back
// from the accessors and inside to_string().
TEST(DriverError, OutOfFuelIsOurOwn) {
  const DriverError error(ZEV_ERROR_OUT_OF_FUEL);
  EXPECT_EQ(static_cast<int>(error.code()), 1000);
  EXPECT_STREQ(error.error_name().value(), "ZEV_ERROR_OUT_OF_FUEL");
  EXPECT_STREQ(error.error_string().value(), "ran out of fuel");
  EXPECT_EQ(error.to_string(), "DriverError(ZEV_ERROR_OUT_OF_FUEL, \"ran out of fuel\")");
}

// The row count catches a dropped or added status, which the sampled codes alone would miss; the
// samples then check that a code is paired with its own name.
TEST(DriverError, OurTableHoldsEveryStatusOfTheRelease) {
  EXPECT_EQ(std::size(vorlin::status::kDriverStatuses), 97u);
  struct Case {
    int code;
    const char* name;
  };
  for (const Case& c :
       {Case{0, "CUDA_SUCCESS"}, Case{1, "CUDA_ERROR_INVALID_VALUE"},
        Case{34, "CUDA_ERROR_STUB_LIBRARY"}, Case{201, "CUDA_ERROR_INVALID_CONTEXT"},
        Case{801, "CUDA_ERROR_NOT_SUPPORTED"},
        Case{915, "CUDA_ERROR_INVALID_RESOURCE_CONFIGURATION"}, Case{999, "CUDA_ERROR_UNKNOWN"},
        Case{1000, "ZEV_ERROR_OUT_OF_FUEL"}}) {
    EXPECT_STREQ(status_identifier(static_cast<CUresult>(c.code)), c.name) << c.code;
  }
  // 9 falls in a gap between known codes and 1001 is one past our own status. Both must give null,
  // not a neighbour's name, because to_string() relies on that to write the number instead.
  EXPECT_EQ(status_identifier(static_cast<CUresult>(9)), nullptr);
  EXPECT_EQ(status_identifier(static_cast<CUresult>(1001)), nullptr);
}

TEST(DriverError, TextUsesTheDriversDescription) {
  const DriverError error(CUDA_ERROR_INVALID_CONTEXT);
  EXPECT_STREQ(error.error_name().value(), "CUDA_ERROR_INVALID_CONTEXT");
  // The expected text is built from whatever the driver answers, so the test holds for any
  // wording. Success is asserted first because value() is read below.
  const auto description = error.error_string();
  ASSERT_TRUE(description.ok());
  EXPECT_EQ(error.to_string(), std::string("DriverError(CUDA_ERROR_INVALID_CONTEXT, ") +
                                   vorlin::quote(description.value()) + ")");
}

// A code the driver does not know: cuGetErrorName / cuGetErrorString fail and their failure is
// returned; the text falls back, and our table has no identifier, so the number is written.
TEST(DriverError, FailingTextFunctionsFallBack) {
  const DriverError error(static_cast<CUresult>(4242));
  ASSERT_FALSE(error.error_name().ok());
  // The error returned here is that of the failed lookup, CUDA_ERROR_INVALID_VALUE, not the 4242
  // being looked up.
  EXPECT_EQ(error.error_name().error(), DriverError(CUDA_ERROR_INVALID_VALUE));
  ASSERT_FALSE(error.error_string().ok());
  EXPECT_EQ(error.error_string().error(), DriverError(CUDA_ERROR_INVALID_VALUE));
  EXPECT_EQ(error.to_string(), "DriverError(4242, \"<Failure when calling cuGetErrorString()>\")");
}

TEST(LibraryErrors, Texts) {
  using vorlin::cublas::result::CublasError;
  using vorlin::curand::result::CurandError;
  using vorlin::nvrtc::result::NvrtcError;
  using vorlin::runtime::result::RuntimeError;
  EXPECT_EQ(CublasError(CUBLAS_STATUS_NOT_SUPPORTED).to_string(),
            "CublasError(CUBLAS_STATUS_NOT_SUPPORTED)");
  // 77 has no identifier, so the number stands in its place, as with 4242 above. These texts carry
  // no description, only the status.
  EXPECT_EQ(CublasError(static_cast<cublasStatus_t>(77)).to_string(), "CublasError(77)");
  EXPECT_EQ(vorlin::cublaslt::result::CublasError(CUBLAS_STATUS_ALLOC_FAILED).to_string(),
            "CublasError(CUBLAS_STATUS_ALLOC_FAILED)");
  EXPECT_EQ(CurandError(CURAND_STATUS_LAUNCH_FAILURE).to_string(),
            "CurandError(CURAND_STATUS_LAUNCH_FAILURE)");
  EXPECT_EQ(NvrtcError(NVRTC_ERROR_COMPILATION).to_string(), "NvrtcError(NVRTC_ERROR_COMPILATION)");
  // The runtime's name and description come from the runtime library (here the emulator's).
  const RuntimeError runtime(cudaErrorInvalidValue);
  // The runtime's name is a plain string, while the driver's comes in a result that must be
  // unwrapped with value().
  EXPECT_STREQ(runtime.error_name(), "cudaErrorInvalidValue");
  EXPECT_EQ(runtime.to_string(),
            "RuntimeError(cudaErrorInvalidValue, " + vorlin::quote(runtime.error_string()) + ")");
}

TEST(StatusToResult, OutputsAreReadOnlyOnSuccess) {
  using namespace vorlin::driver::result;
  // The callback writes 7 and then fails: the result must carry the status and not the 7. The
  // second call writes the same 7 and succeeds, so only the status decides.
  const auto failed = with_output<int>([](int* out) {
    *out = 7;
    return CUDA_ERROR_NOT_READY;
  });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), DriverError(CUDA_ERROR_NOT_READY));
  const auto succeeded = with_output<int>([](int* out) {
    *out = 7;
    return CUDA_SUCCESS;
  });
  ASSERT_TRUE(succeeded.ok());
  EXPECT_EQ(succeeded.value(), 7);
  EXPECT_TRUE(check(CUDA_SUCCESS).ok());
  // Each library's check keeps the status code unchanged in its own error type.
  EXPECT_EQ(vorlin::cublas::result::check(CUBLAS_STATUS_INVALID_VALUE).error().code(),
            CUBLAS_STATUS_INVALID_VALUE);
  EXPECT_TRUE(vorlin::curand::result::check(CURAND_STATUS_SUCCESS).ok());
  EXPECT_EQ(vorlin::runtime::result::check(cudaErrorNoDevice).error().code(), cudaErrorNoDevice);
}

TEST(PendingError, StoredOnceReportedOnceLaterWins) {
  PendingError pending;
  EXPECT_TRUE(pending.check().ok());

  pending.store(Result<void>(DriverError(CUDA_ERROR_INVALID_VALUE)));
  const auto first = pending.check();
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error(), DriverError(CUDA_ERROR_INVALID_VALUE));
  // The check above took the error out, so a second one finds nothing.
  EXPECT_TRUE(pending.check().ok());

  // Two failures are stored with no check between them: CUDA_ERROR_NOT_READY is overwritten, and
  // the success stored last must not clear ZEV_ERROR_OUT_OF_FUEL.
  pending.store(Result<int>(DriverError(CUDA_ERROR_NOT_READY)));
  pending.store(DriverError(ZEV_ERROR_OUT_OF_FUEL));
  pending.store(Result<int>(5));  // success stores nothing
  const auto later = pending.check();
  ASSERT_FALSE(later.ok());
  EXPECT_EQ(later.error(), DriverError(ZEV_ERROR_OUT_OF_FUEL));
  // The overwritten error was dropped, not queued behind the later one, so a single check empties
  // the store.
  EXPECT_TRUE(pending.check().ok());
}

}  // namespace
