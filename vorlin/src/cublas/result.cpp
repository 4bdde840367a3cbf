/*
 * Forwards each cuBLAS operation to its wrapper in sys and turns the returned status into a
 * Result, through check where only a status comes back and through with_output where the vendor
 * writes a value to a pointer. Arguments go on unchanged and unchecked, so a bad dimension shows
 * up only as the status of the call. Nothing is kept here: stream and pointer mode live in the
 * handle, so they have to be set before the products that depend on them. A product that succeeds
 * has been queued, and its output may still be unwritten when the call returns.
 */
#include "cublas/result.hpp"

namespace vorlin::cublas::result {

Result<cublasHandle_t> create_handle() {
  return with_output<cublasHandle_t>([](cublasHandle_t* out) { return sys::cublasCreate_v2(out); });
}

// The handle is passed by value, so the caller's copy still holds the old value afterwards and
// must not be used again.
Result<void> destroy_handle(cublasHandle_t handle) { return check(sys::cublasDestroy_v2(handle)); }

// Applies to calls made after it. The handle does not own the stream, so the caller keeps the
// stream alive while the handle uses it.
Result<void> set_stream(cublasHandle_t handle, cudaStream_t stream) {
  return check(sys::cublasSetStream_v2(handle, stream));
}

// Decides whether later products read alpha and beta from host or device memory; a pointer of the
// wrong kind cannot be told apart by its type.
Result<void> set_pointer_mode(cublasHandle_t handle, cublasPointerMode_t mode) {
  return check(sys::cublasSetPointerMode_v2(handle, mode));
}

Result<cublasPointerMode_t> get_pointer_mode(cublasHandle_t handle) {
  return with_output<cublasPointerMode_t>(
      [&](cublasPointerMode_t* out) { return sys::cublasGetPointerMode_v2(handle, out); });
}

// m and n describe the stored matrix, before trans is applied. With m = 3 and n = 5, x has 5
// elements and y has 3; transposed, x has 3 and y has 5.
Result<void> sgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const float* alpha,
                   const float* a, int lda, const float* x, int incx, const float* beta, float* y,
                   int incy) {
  return check(sys::cublasSgemv_v2(handle, trans, m, n, alpha, a, lda, x, incx, beta, y, incy));
}

Result<void> dgemv(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                   const double* alpha, const double* a, int lda, const double* x, int incx,
                   const double* beta, double* y, int incy) {
  return check(sys::cublasDgemv_v2(handle, trans, m, n, alpha, a, lda, x, incx, beta, y, incy));
}

// m, n and k are the sizes after transa and transb. With m = 2 and k = 3, a plain a is stored with
// 2 rows and needs lda >= 2; a transposed one is stored with 3 rows and needs lda >= 3.
Result<void> sgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                   int n, int k, const float* alpha, const float* a, int lda, const float* b,
                   int ldb, const float* beta, float* c, int ldc) {
  return check(
      sys::cublasSgemm_v2(handle, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc));
}

Result<void> dgemm(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m,
                   int n, int k, const double* alpha, const double* a, int lda, const double* b,
                   int ldb, const double* beta, double* c, int ldc) {
  return check(
      sys::cublasDgemm_v2(handle, transa, transb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc));
}

// Strides count elements, not bytes: with stride_c = 6 and batch_count = 3 the outputs start at c,
// c + 6 and c + 12.
Result<void> sgemm_strided_batched(cublasHandle_t handle, cublasOperation_t transa,
                                   cublasOperation_t transb, int m, int n, int k,
                                   const float* alpha, const float* a, int lda, long long stride_a,
                                   const float* b, int ldb, long long stride_b, const float* beta,
                                   float* c, int ldc, long long stride_c, int batch_count) {
  return check(sys::cublasSgemmStridedBatched(handle, transa, transb, m, n, k, alpha, a, lda,
                                              stride_a, b, ldb, stride_b, beta, c, ldc, stride_c,
                                              batch_count));
}

Result<void> dgemm_strided_batched(cublasHandle_t handle, cublasOperation_t transa,
                                   cublasOperation_t transb, int m, int n, int k,
                                   const double* alpha, const double* a, int lda,
                                   long long stride_a, const double* b, int ldb, long long stride_b,
                                   const double* beta, double* c, int ldc, long long stride_c,
                                   int batch_count) {
  return check(sys::cublasDgemmStridedBatched(handle, transa, transb, m, n, k, alpha, a, lda,
                                              stride_a, b, ldb, stride_b, beta, c, ldc, stride_c,
                                              batch_count));
}

// The matrices are untyped, so the compiler cannot catch a type tag that does not match its
// buffer. The type of alpha and beta follows compute_type: half matrices computed in 32-bit float
// take float scalars.
Result<void> gemm_ex(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                     int m, int n, int k, const void* alpha, const void* a, cudaDataType a_type,
                     int lda, const void* b, cudaDataType b_type, int ldb, const void* beta,
                     void* c, cudaDataType c_type, int ldc, cublasComputeType_t compute_type,
                     cublasGemmAlgo_t algo) {
  return check(sys::cublasGemmEx(handle, transa, transb, m, n, k, alpha, a, a_type, lda, b, b_type,
                                 ldb, beta, c, c_type, ldc, compute_type, algo));
}

// Each stride counts elements of its own matrix type, so stride_a = 6 moves 12 bytes when a_type
// is a 2-byte type.
Result<void> gemm_strided_batched_ex(cublasHandle_t handle, cublasOperation_t transa,
                                     cublasOperation_t transb, int m, int n, int k,
                                     const void* alpha, const void* a, cudaDataType a_type, int lda,
                                     long long stride_a, const void* b, cudaDataType b_type,
                                     int ldb, long long stride_b, const void* beta, void* c,
                                     cudaDataType c_type, int ldc, long long stride_c,
                                     int batch_count, cublasComputeType_t compute_type,
                                     cublasGemmAlgo_t algo) {
  return check(sys::cublasGemmStridedBatchedEx(
      handle, transa, transb, m, n, k, alpha, a, a_type, lda, stride_a, b, b_type, ldb, stride_b,
      beta, c, c_type, ldc, stride_c, batch_count, compute_type, algo));
}

}  // namespace vorlin::cublas::result
