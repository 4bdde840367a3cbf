// cuBLAS statuses as results. The wrappers of cublas/sys.hpp charge fuel and fold
// their signature constant on every call, whatever the status; the operations below call the
// vendor only through them, so each is metered as its vendor function.
#pragma once

#include "vorlin/gen/cublas_api.hpp"
#include "expected.hpp"
#include "status_text.hpp"

namespace vorlin {
template <>
struct PlainStatus<cublasStatus_t> {
  static constexpr const char* kTypeName = "CublasError";
  static constexpr cublasStatus_t kSuccess = CUBLAS_STATUS_SUCCESS;
  static constexpr std::span<const status::StatusName> kTable = status::kCublasStatuses;
};
}  // namespace vorlin

namespace vorlin::cublas::result {

// A failed cuBLAS status (never CUBLAS_STATUS_SUCCESS); its text is CublasError(<identifier>).
using CublasError = PlainError<cublasStatus_t>;

template <class T>
using Result = Expected<T, CublasError>;

inline Result<void> check(cublasStatus_t status) { return check_status<CublasError>(status); }

template <class T, class F>
Result<T> with_output(F&& call) {
  return output_of<T, CublasError>(std::forward<F>(call));
}

// Handles (cublasCreate_v2, cublasDestroy_v2) and their settings.
Result<cublasHandle_t> create_handle();
Result<void> destroy_handle(cublasHandle_t handle);
Result<void> set_stream(cublasHandle_t handle, cudaStream_t stream);
Result<void> set_pointer_mode(cublasHandle_t handle, cublasPointerMode_t mode);
Result<cublasPointerMode_t> get_pointer_mode(cublasHandle_t handle);

// The products, with the vendor's parameters: column-major matrices with leading dimensions;
// alpha and beta are read as the handle's pointer mode says. The work is queued on the handle's
// stream.
Result<void> sgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const float* alpha,
                   const float* a, int lda, const float* x, int incx, const float* beta, float* y,
                   int incy);
Result<void> dgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                   const double* alpha, const double* a, int lda, const double* x, int incx,
                   const double* beta, double* y, int incy);
Result<void> sgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                   int n, int k, const float* alpha, const float* a, int lda, const float* b,
                   int ldb, const float* beta, float* c, int ldc);
Result<void> dgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                   int n, int k, const double* alpha, const double* a, int lda, const double* b,
                   int ldb, const double* beta, double* c, int ldc);
Result<void> sgemm_strided_batched(cublasHandle_t handle, cublasOperation_t transa,
                                   cublasOperation_t transb, int m, int n, int k,
                                   const float* alpha, const float* a, int lda, long long stride_a,
                                   const float* b, int ldb, long long stride_b, const float* beta,
                                   float* c, int ldc, long long stride_c, int batch_count);
Result<void> dgemm_strided_batched(cublasHandle_t handle, cublasOperation_t transa,
                                   cublasOperation_t transb, int m, int n, int k,
                                   const double* alpha, const double* a, int lda,
                                   long long stride_a, const double* b, int ldb, long long stride_b,
                                   const double* beta, double* c, int ldc, long long stride_c,
                                   int batch_count);
Result<void> gemm_ex(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                     int m, int n, int k, const void* alpha, const void* a, cudaDataType a_type,
                     int lda, const void* b, cudaDataType b_type, int ldb, const void* beta,
                     void* c, cudaDataType c_type, int ldc, cublasComputeType_t compute_type,
                     cublasGemmAlgo_t algo);
Result<void> gemm_strided_batched_ex(cublasHandle_t handle, cublasOperation_t transa,
                                     cublasOperation_t transb, int m, int n, int k,
                                     const void* alpha, const void* a, cudaDataType a_type, int lda,
                                     long long stride_a, const void* b, cudaDataType b_type,
                                     int ldb, long long stride_b, const void* beta, void* c,
                                     cudaDataType c_type, int ldc, long long stride_c,
                                     int batch_count, cublasComputeType_t compute_type,
                                     cublasGemmAlgo_t algo);

}  // namespace vorlin::cublas::result
