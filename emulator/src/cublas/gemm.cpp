// The cuBLAS arithmetic the device layer wraps: matrix-vector and matrix-matrix products in single
// and double precision, their strided batched forms and the typed (Ex) forms, computed by
// OpenBLAS on the stream's worker. Matrices are column-major with leading dimensions, as the
// vendor defines them; CUBLAS_OP_C of a real matrix is its transpose.
#include <cblas.h>

#include <cstddef>

#include "cublas/handle.hpp"

namespace zev_emu::blas {

namespace {

// C callers can pass an integer outside the enum. Both check and gemv_one refuse it here first,
// because to_cblas would take an unknown value for a transpose.
bool valid_op(cublasOperation_t op) {
  return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C;
}

// CUBLAS_OP_C may share CblasTrans with CUBLAS_OP_T because the element types here are float and
// double, where conjugation changes nothing. The argument must have passed valid_op.
CBLAS_TRANSPOSE to_cblas(cublasOperation_t op) {
  return op == CUBLAS_OP_N ? CblasNoTrans : CblasTrans;
}

// A leading dimension has to be positive even when the matrix has no rows: with 0 rows the
// smallest accepted value is 1, and 0 is refused.
int at_least_one(int value) { return value > 1 ? value : 1; }

// The gemm and gemv overloads differ only in element type, so the templates below reach the right
// CBLAS routine by overload resolution. They check nothing themselves; sizes and ranges must have
// been checked when the operation was called.
void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, float alpha, const float* a,
          int lda, const float* b, int ldb, float beta, float* c, int ldc) {
  cblas_sgemm(CblasColMajor, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
void gemm(CBLAS_TRANSPOSE ta, CBLAS_TRANSPOSE tb, int m, int n, int k, double alpha,
          const double* a, int lda, const double* b, int ldb, double beta, double* c, int ldc) {
  cblas_dgemm(CblasColMajor, ta, tb, m, n, k, alpha, a, lda, b, ldb, beta, c, ldc);
}
// m and n describe A as it is stored, not op(A), so they are passed unchanged when t asks for the
// transpose.
void gemv(CBLAS_TRANSPOSE t, int m, int n, float alpha, const float* a, int lda, const float* x,
          int incx, float beta, float* y, int incy) {
  cblas_sgemv(CblasColMajor, t, m, n, alpha, a, lda, x, incx, beta, y, incy);
}
void gemv(CBLAS_TRANSPOSE t, int m, int n, double alpha, const double* a, int lda, const double* x,
          int incx, double beta, double* y, int incy) {
  cblas_dgemv(CblasColMajor, t, m, n, alpha, a, lda, x, incx, beta, y, incy);
}

// The shape of a (batched) product C = alpha op(A) op(B) + beta C; one matrix has stride 0.
struct GemmShape {
  // The entry points fill this aggregate by position, so the order of the fields is part of their
  // code: swapping two int fields would compile and silently mix up sizes.
  cublasOperation_t transa, transb;
  // C is m by n; k is the inner dimension, the columns of op(A) and the rows of op(B).
  int m, n, k;
  int lda, ldb, ldc;
  // Strides count elements, not bytes, and may be negative. With these defaults and batch 1, a
  // plain product runs through the batched code as a batch of one.
  long long stride_a = 0, stride_b = 0, stride_c = 0;
  int batch = 1;
};

// Device memory only: `bytes` from `p` must lie within one live device allocation (or a module
// global), or the operation answers CUBLAS_STATUS_INVALID_VALUE instead of reading past it or
// writing into host memory.
bool on_device(const void* p, size_t bytes) {
  // An empty range passes whatever the pointer is, null included, and without taking the lock.
  if (bytes == 0) return true;
  State& s = state();
  // The lock is taken here and is not recursive, so a caller must not already hold the state's
  // mutex.
  std::lock_guard lock(s.mu);
  return check_range(s, reinterpret_cast<CUdeviceptr>(p), bytes);
}

// A column-major `rows` × `cols` matrix with leading dimension `ld`, `batch` times `stride`
// elements apart.
template <class T>
bool matrix_on_device(const T* p, long long rows, long long cols, long long ld,
                      long long stride = 0, long long batch = 1) {
  // An empty matrix is not read or written, so a null pointer is accepted for it. Leaving here
  // also keeps cols - 1 and batch - 1 from becoming negative below.
  if (rows == 0 || cols == 0 || batch == 0) return true;
  // The last column counts only its rows, not the padding up to ld, so a matrix that ends flush
  // with its allocation passes. With 3 rows, 4 columns and ld 5 the extent is 3 * 5 + 3 = 18
  // elements, not 20.
  const long long extent = (cols - 1) * ld + rows;
  const long long last = stride * (batch - 1);
  // A negative stride puts later matrices below p. Stride -20 and batch 3 give last = -40, so low
  // is -40 and high is 0; with an extent of 18 the range starts 40 elements before p and is 58
  // elements long.
  const long long low = last < 0 ? last : 0, high = last > 0 ? last : 0;
  if (p == nullptr) return false;
  // The whole batch is checked as one range, gaps between matrices included, so it must lie within
  // a single allocation even if each matrix alone would fit in one.
  return on_device(p + low, static_cast<size_t>(high - low + extent) * sizeof(T));
}

// Scalars are read on the device in device pointer mode.
template <class T>
bool scalars_readable(cublasPointerMode_t mode, const T* alpha, const T* beta) {
  // Host scalars need no range check, as Scalar reads them during the call. The callers have
  // already refused null pointers.
  return mode == CUBLAS_POINTER_MODE_HOST ||
         (on_device(alpha, sizeof(T)) && on_device(beta, sizeof(T)));
}

// Looks at the shape alone and runs before the shortcut for empty products, so a bad operation or
// leading dimension is refused even when there is nothing to compute.
cublasStatus_t check(const GemmShape& g) {
  if (!valid_op(g.transa) || !valid_op(g.transb)) return CUBLAS_STATUS_INVALID_VALUE;
  if (g.m < 0 || g.n < 0 || g.k < 0 || g.batch < 0) return CUBLAS_STATUS_INVALID_VALUE;
  // Leading dimensions are measured against the stored rows, which transposition swaps. For a
  // transposed A with m = 2 and k = 5, A is stored as 5 by 2 and lda must be at least 5. B follows
  // the same rule with k and n; C is not transposed, so ldc is held against m.
  const int rows_a = g.transa == CUBLAS_OP_N ? g.m : g.k;
  const int rows_b = g.transb == CUBLAS_OP_N ? g.k : g.n;
  if (g.lda < at_least_one(rows_a) || g.ldb < at_least_one(rows_b) || g.ldc < at_least_one(g.m)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  return CUBLAS_STATUS_SUCCESS;
}

// The common path of the plain, strided batched and typed products. Everything that can be refused
// is refused during the call; the arithmetic is only queued, so success means accepted, not
// finished.
template <class T>
cublasStatus_t gemm_batched(cublasHandle_t handle, const GemmShape& g, const T* alpha, const T* a,
                            const T* b, const T* beta, T* c) {
  // A copy of the handle's state: changing the stream or pointer mode afterwards does not affect
  // this operation.
  HandleState h;
  if (!handle_state(handle, h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (const cublasStatus_t status = check(g); status != CUBLAS_STATUS_SUCCESS) return status;
  if (alpha == nullptr || beta == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  // With no element of C to write, success is returned without looking at the matrix pointers or
  // queueing work. k == 0 is not among these cases, because C must still be scaled by beta.
  if (g.m == 0 || g.n == 0 || g.batch == 0) return CUBLAS_STATUS_SUCCESS;
  const bool na = g.transa == CUBLAS_OP_N, nb = g.transb == CUBLAS_OP_N;
  // With k == 0 neither A nor B is read, so their pointers may be null, while C is still checked:
  // beta = 0.5 then halves it. For k > 0 the sizes passed are the stored ones, swapped when the
  // matrix is transposed.
  if (!scalars_readable(h.pointer_mode, alpha, beta) ||
      (g.k > 0 && (!matrix_on_device(a, na ? g.m : g.k, na ? g.k : g.m, g.lda, g.stride_a, g.batch) ||
                   !matrix_on_device(b, nb ? g.k : g.n, nb ? g.n : g.k, g.ldb, g.stride_b, g.batch))) ||
      !matrix_on_device(c, g.m, g.n, g.ldc, g.stride_c, g.batch)) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  // In host pointer mode this dereferences the pointer now, which is why null was refused above
  // and why the caller may reuse its variable as soon as the call returns.
  const Scalar<T> alpha_value(h.pointer_mode, alpha);
  const Scalar<T> beta_value(h.pointer_mode, beta);
  // The work can run after this function has returned, so everything is captured by value. For the
  // matrices that means only the pointers: their memory must stay allocated until the stream has
  // run the work.
  return enqueue(h.stream, [g, alpha_value, beta_value, a, b, c] {
    // Both scalars are read once, before the loop. In device pointer mode, a product that
    // overwrites a scalar's memory therefore does not change it for the later matrices of the
    // batch.
    const T alpha_now = alpha_value.get();
    const T beta_now = beta_value.get();
    // The products run one after another in index order. A stride of 0 for A or B makes all of
    // them read the same matrix.
    for (int i = 0; i < g.batch; ++i) {
      const auto at = static_cast<std::ptrdiff_t>(i);
      gemm(to_cblas(g.transa), to_cblas(g.transb), g.m, g.n, g.k, alpha_now, a + at * g.stride_a,
           g.lda, b + at * g.stride_b, g.ldb, beta_now, c + at * g.stride_c, g.ldc);
    }
  });
}

// The same sequence as gemm_batched for a single matrix: handle, arguments, empty case, memory
// ranges, then queueing.
template <class T>
cublasStatus_t gemv_one(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                        const T* alpha, const T* a, int lda, const T* x, int incx, const T* beta,
                        T* y, int incy) {
  HandleState h;
  if (!handle_state(handle, h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  // lda is compared with m for both forms, since A is stored as m by n either way. An increment of
  // zero is refused, a negative one is allowed.
  if (!valid_op(trans) || m < 0 || n < 0 || lda < at_least_one(m) || incx == 0 || incy == 0) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  if (alpha == nullptr || beta == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  // If either dimension is zero, y is left as it is, even when beta is not 1.
  if (m == 0 || n == 0) return CUBLAS_STATUS_SUCCESS;
  // x matches the columns of op(A) and y its rows. For a 2 by 3 matrix x has 3 elements and y has
  // 2; transposed, it is the other way round.
  const long long x_length = trans == CUBLAS_OP_N ? n : m, y_length = trans == CUBLAS_OP_N ? m : n;
  // A vector of `length` elements `inc` apart is a one-row matrix with leading dimension |inc|.
  const auto span = [](int inc) { return static_cast<long long>(inc < 0 ? -inc : inc); };
  // CBLAS takes the lowest address of a vector even when its increment is negative, so the range
  // starts at the pointer in both cases. Length 4 with increment -2 spans 3 * 2 + 1 = 7 elements.
  if (!scalars_readable(h.pointer_mode, alpha, beta) || !matrix_on_device(a, m, n, lda) ||
      !matrix_on_device(x, 1, x_length, span(incx)) || !matrix_on_device(y, 1, y_length, span(incy))) {
    return CUBLAS_STATUS_INVALID_VALUE;
  }
  const Scalar<T> alpha_value(h.pointer_mode, alpha);
  const Scalar<T> beta_value(h.pointer_mode, beta);
  // All captures are copies, and get runs inside the work, so device scalars written by earlier
  // work on the stream are seen.
  return enqueue(h.stream, [=] {
    gemv(to_cblas(trans), m, n, alpha_value.get(), a, lda, x, incx, beta_value.get(), y, incy);
  });
}

// The accepted values form two separate ranges of the enum. The choice is only validated:
// gemm_typed does not pass it on, so it has no effect on the result.
bool valid_algo(cublasGemmAlgo_t algo) {
  return (algo >= CUBLAS_GEMM_DEFAULT && algo <= CUBLAS_GEMM_ALGO23) ||
         (algo >= CUBLAS_GEMM_DEFAULT_TENSOR_OP && algo <= CUBLAS_GEMM_ALGO15_TENSOR_OP);
}

// Single-precision compute types: the reduced-precision ones may compute more exactly.
bool computes_in_float(cublasComputeType_t type) {
  // All five lead to the same cblas_sgemm call, so the fast variants give the same result as plain
  // 32F.
  return type == CUBLAS_COMPUTE_32F || type == CUBLAS_COMPUTE_32F_PEDANTIC ||
         type == CUBLAS_COMPUTE_32F_FAST_16F || type == CUBLAS_COMPUTE_32F_FAST_16BF ||
         type == CUBLAS_COMPUTE_32F_FAST_TF32;
}

bool computes_in_double(cublasComputeType_t type) {
  return type == CUBLAS_COMPUTE_64F || type == CUBLAS_COMPUTE_64F_PEDANTIC;
}

// The typed product: float matrices with a single-precision compute type (float scalars), or
// double matrices with a double-precision one (double scalars). Other combinations are not
// supported by the emulator.
cublasStatus_t gemm_typed(cublasHandle_t handle, const GemmShape& g, const void* alpha,
                          const void* a, cudaDataType a_type, const void* b, cudaDataType b_type,
                          const void* beta, void* c, cudaDataType c_type,
                          cublasComputeType_t compute, cublasGemmAlgo_t algo) {
  // Read only so that a bad handle is reported before a bad algorithm or type; gemm_batched reads
  // the state again for its own use.
  HandleState h;
  if (!handle_state(handle, h)) return CUBLAS_STATUS_NOT_INITIALIZED;
  if (!valid_algo(algo)) return CUBLAS_STATUS_INVALID_VALUE;
  // All three matrices must share one type. A mixed set, such as float inputs with a double
  // output, makes both flags false and ends in CUBLAS_STATUS_NOT_SUPPORTED.
  const bool all_float = a_type == CUDA_R_32F && b_type == CUDA_R_32F && c_type == CUDA_R_32F;
  const bool all_double = a_type == CUDA_R_64F && b_type == CUDA_R_64F && c_type == CUDA_R_64F;
  if (all_float && computes_in_float(compute)) {
    return gemm_batched(handle, g, static_cast<const float*>(alpha), static_cast<const float*>(a),
                        static_cast<const float*>(b), static_cast<const float*>(beta),
                        static_cast<float*>(c));
  }
  if (all_double && computes_in_double(compute)) {
    return gemm_batched(handle, g, static_cast<const double*>(alpha), static_cast<const double*>(a),
                        static_cast<const double*>(b), static_cast<const double*>(beta),
                        static_cast<double*>(c));
  }
  // The shape has not been checked at this point, so an unsupported type combination gives this
  // answer even when the dimensions are invalid too.
  return CUBLAS_STATUS_NOT_SUPPORTED;
}

}  // namespace

}  // namespace zev_emu::blas

using zev_emu::blas::GemmShape;

extern "C" {

cublasStatus_t cublasSgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                              const float* alpha, const float* A, int lda, const float* x, int incx,
                              const float* beta, float* y, int incy) {
  // The macro may return an injected status from here. It takes its name from __func__, so it must
  // stand in each exported function rather than in the shared templates, or calls would be counted
  // under the helper's name.
  ZEV_BLAS_ENTRY();
  return zev_emu::blas::gemv_one(handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

cublasStatus_t cublasDgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                              const double* alpha, const double* A, int lda, const double* x,
                              int incx, const double* beta, double* y, int incy) {
  ZEV_BLAS_ENTRY();
  return zev_emu::blas::gemv_one(handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k, const float* alpha,
                              const float* A, int lda, const float* B, int ldb, const float* beta,
                              float* C, int ldc) {
  ZEV_BLAS_ENTRY();
  // The strides and the batch count keep their defaults, 0 and 1.
  return zev_emu::blas::gemm_batched(handle, GemmShape{transa, transb, m, n, k, lda, ldb, ldc},
                                     alpha, A, B, beta, C);
}

cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa,
                              cublasOperation_t transb, int m, int n, int k, const double* alpha,
                              const double* A, int lda, const double* B, int ldb,
                              const double* beta, double* C, int ldc) {
  ZEV_BLAS_ENTRY();
  return zev_emu::blas::gemm_batched(handle, GemmShape{transa, transb, m, n, k, lda, ldb, ldc},
                                     alpha, A, B, beta, C);
}

cublasStatus_t cublasSgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                         cublasOperation_t transb, int m, int n, int k,
                                         const float* alpha, const float* A, int lda,
                                         long long strideA, const float* B, int ldb,
                                         long long strideB, const float* beta, float* C, int ldc,
                                         long long strideC, int batchCount) {
  ZEV_BLAS_ENTRY();
  // The strides follow in the order A, B, C and the batch count comes last, as GemmShape declares
  // them. A negative count is refused by check, and a count of zero succeeds without queueing
  // work.
  return zev_emu::blas::gemm_batched(
      handle,
      GemmShape{transa, transb, m, n, k, lda, ldb, ldc, strideA, strideB, strideC, batchCount},
      alpha, A, B, beta, C);
}

cublasStatus_t cublasDgemmStridedBatched(cublasHandle_t handle, cublasOperation_t transa,
                                         cublasOperation_t transb, int m, int n, int k,
                                         const double* alpha, const double* A, int lda,
                                         long long strideA, const double* B, int ldb,
                                         long long strideB, const double* beta, double* C, int ldc,
                                         long long strideC, int batchCount) {
  ZEV_BLAS_ENTRY();
  return zev_emu::blas::gemm_batched(
      handle,
      GemmShape{transa, transb, m, n, k, lda, ldb, ldc, strideA, strideB, strideC, batchCount},
      alpha, A, B, beta, C);
}

cublasStatus_t cublasGemmEx(cublasHandle_t handle, cublasOperation_t transa,
                            cublasOperation_t transb, int m, int n, int k, const void* alpha,
                            const void* A, cudaDataType Atype, int lda, const void* B,
                            cudaDataType Btype, int ldb, const void* beta, void* C,
                            cudaDataType Ctype, int ldc, cublasComputeType_t computeType,
                            cublasGemmAlgo_t algo) {
  ZEV_BLAS_ENTRY();
  // alpha and beta carry no type of their own: gemm_typed reads them as float or double according
  // to the matrix and compute types.
  return zev_emu::blas::gemm_typed(handle, GemmShape{transa, transb, m, n, k, lda, ldb, ldc}, alpha,
                                   A, Atype, B, Btype, beta, C, Ctype, computeType, algo);
}

cublasStatus_t cublasGemmStridedBatchedEx(cublasHandle_t handle, cublasOperation_t transa,
                                          cublasOperation_t transb, int m, int n, int k,
                                          const void* alpha, const void* A, cudaDataType Atype,
                                          int lda, long long strideA, const void* B,
                                          cudaDataType Btype, int ldb, long long strideB,
                                          const void* beta, void* C, cudaDataType Ctype, int ldc,
                                          long long strideC, int batchCount,
                                          cublasComputeType_t computeType, cublasGemmAlgo_t algo) {
  ZEV_BLAS_ENTRY();
  return zev_emu::blas::gemm_typed(
      handle,
      GemmShape{transa, transb, m, n, k, lda, ldb, ldc, strideA, strideB, strideC, batchCount},
      alpha, A, Atype, B, Btype, beta, C, Ctype, computeType, algo);
}

}  // extern "C"
