// The emulated cuBLAS behind the result layer and CudaBlas: the products as the vendor defines
// them (column-major, transpositions, leading dimensions, strides), computed by OpenBLAS on the
// handle's stream in order with the stream's other work, scalars as the pointer mode says, and
// the vendor's statuses for bad arguments.
#include <cblas.h>

#include <cmath>
#include <limits>
#include <string>

#include "cublas_test.hpp"

namespace vorlin::testing {
namespace {

namespace br = cublas::result;

// One product C = alpha op(A) op(B) + beta C, with m, n and k counted after the operations are
// applied. The scalars are doubles so that one table serves both precisions; the values used in it
// are exact in float too.
struct GemmCase {
  cublasOperation_t ta, tb;
  int m, n, k;
  int pad_a, pad_b, pad_c;  // leading dimension minus the rows of the matrix as stored
  double alpha, beta;
};

// The cases mix plain, transposed and conjugate-transposed inputs with tight and padded leading
// dimensions, and let beta drop, keep, scale or negate the old C.
const GemmCase kGemmCases[] = {
    {CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4, 0, 0, 0, 1.0, 0.0},
    {CUBLAS_OP_T, CUBLAS_OP_N, 5, 3, 7, 2, 1, 3, 0.5, 2.0},
    {CUBLAS_OP_N, CUBLAS_OP_T, 4, 6, 3, 0, 2, 1, -1.5, 1.0},
    {CUBLAS_OP_C, CUBLAS_OP_C, 3, 3, 5, 1, 0, 2, 2.0, -0.5},
    {CUBLAS_OP_T, CUBLAS_OP_T, 1, 4, 2, 3, 3, 0, 1.0, 1.0},
    {CUBLAS_OP_N, CUBLAS_OP_N, 3, 2, 0, 0, 0, 0, 1.0, 2.0},  // k = 0: C = beta C
};

// Labels a failure; the operations appear as their enum numbers, so the second case reads "10
// 5x3x7".
std::string describe(const GemmCase& c) {
  return std::to_string(c.ta) + std::to_string(c.tb) + " " + std::to_string(c.m) + "x" +
         std::to_string(c.n) + "x" + std::to_string(c.k);
}

// Storage of one case: op(A) is m x k, op(B) is k x n, C is m x n.
struct GemmLayout {
  int lda, ldb, ldc;
  std::size_t a_size, b_size, c_size;
  explicit GemmLayout(const GemmCase& c) {
    // A transposed matrix is stored with its sides swapped. In the second case op(A) is 5x7, so A
    // is stored as 7x5 and lda is 7 + 2 = 9; B is stored as 7x3, which gives ldb 7 + 1 = 8.
    const int rows_a = c.ta == CUBLAS_OP_N ? c.m : c.k, cols_a = c.ta == CUBLAS_OP_N ? c.k : c.m;
    const int rows_b = c.tb == CUBLAS_OP_N ? c.k : c.n, cols_b = c.tb == CUBLAS_OP_N ? c.n : c.k;
    // The lower bound of 1 matters for k = 0: a leading dimension must be at least 1, and the
    // buffers should not be empty. In the last case B has no rows, yet ldb is 1 and b_size is 1 *
    // 2 = 2.
    lda = std::max(rows_a, 1) + c.pad_a;
    ldb = std::max(rows_b, 1) + c.pad_b;
    ldc = std::max(c.m, 1) + c.pad_c;
    // Column-major storage takes one leading dimension per column, so the padding below the last
    // column is allocated as well.
    a_size = std::size_t(lda) * std::max(cols_a, 1);
    b_size = std::size_t(ldb) * std::max(cols_b, 1);
    c_size = std::size_t(ldc) * c.n;
  }
};

// The conjugate transpose maps to the plain one, because the two are the same for real elements.
CBLAS_TRANSPOSE host_op(cublasOperation_t op) {
  return op == CUBLAS_OP_N ? CblasNoTrans : CblasTrans;
}

// The two overloads differ in element type, so check_gemm can call one name for float and double.
// `out` holds the old C on entry and the result on return.
void host_gemm(const GemmCase& c, const GemmLayout& l, const float* a, const float* b, float* out) {
  cblas_sgemm(CblasColMajor, host_op(c.ta), host_op(c.tb), c.m, c.n, c.k, float(c.alpha), a, l.lda,
              b, l.ldb, float(c.beta), out, l.ldc);
}
void host_gemm(const GemmCase& c, const GemmLayout& l, const double* a, const double* b,
               double* out) {
  cblas_dgemm(CblasColMajor, host_op(c.ta), host_op(c.tb), c.m, c.n, c.k, c.alpha, a, l.lda, b,
              l.ldb, c.beta, out, l.ldc);
}

template <class T>
void expect_near_all(const std::vector<T>& got, const std::vector<T>& want, double tolerance,
                     const std::string& what) {
  // The size check comes first because the loop indexes both vectors by the length of `got`. A
  // failed assertion leaves only this helper; the calling test goes on.
  ASSERT_EQ(got.size(), want.size()) << what;
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_NEAR(got[i], want[i], tolerance) << what << " element " << i;
  }
}

class BlasArithmetic : public BlasTest {
 protected:
  // Runs one product through `call` (sgemm, dgemm or a typed form) and checks it against the
  // host's OpenBLAS (bit for bit) and against the definition (within rounding).
  template <class T, class Call>
  void check_gemm(const GemmCase& c, Call&& call) {
    const GemmLayout l(c);
    const auto a = random_values<T>(l.a_size, 1), b = random_values<T>(l.b_size, 2);
    const auto c0 = random_values<T>(l.c_size, 3);
    auto da = upload(a), db = upload(b), dc = upload(c0);
    const T alpha = T(c.alpha), beta = T(c.beta);
    // alpha and beta are passed as host addresses, which is right only while the handle is in host
    // pointer mode.
    ASSERT_EQ(call(c, l, &alpha, device(da), device(db), &beta, device(dc)), CUBLAS_STATUS_SUCCESS)
        << describe(c);
    const std::vector<T> got = download(dc);

    // Both expected results start from the same old C that was uploaded, since the product reads
    // it through beta. The comparison covers the whole buffer, so a write into the padding below a
    // column would show up too.
    std::vector<T> host = c0;
    host_gemm(c, l, a.data(), b.data(), host.data());
    // Exact equality is asked only against the same routine with the same arguments. The reference
    // may add the terms in another order and round differently, hence the tolerance further down.
    EXPECT_EQ(got, host) << describe(c);
    std::vector<T> defined = c0;
    reference_gemm(c.ta, c.tb, c.m, c.n, c.k, alpha, a.data(), l.lda, b.data(), l.ldb, beta,
                   defined.data(), l.ldc);
    expect_near_all(got, defined, 1e-5, describe(c));
  }
};

TEST_F(BlasArithmetic, SgemmIsTheColumnMajorProductOfOpenBlas) {
  for (const GemmCase& c : kGemmCases) {
    check_gemm<float>(c, [&](const GemmCase& c, const GemmLayout& l, const float* alpha,
                             const float* a, const float* b, const float* beta, float* out) {
      return blas_status(br::sgemm(blas->handle(), c.ta, c.tb, c.m, c.n, c.k, alpha, a, l.lda, b,
                                   l.ldb, beta, out, l.ldc));
    });
  }
}

TEST_F(BlasArithmetic, DgemmAndTypedFormsGiveTheSameProducts) {
  for (const GemmCase& c : kGemmCases) {
    check_gemm<double>(c, [&](const GemmCase& c, const GemmLayout& l, const double* alpha,
                              const double* a, const double* b, const double* beta, double* out) {
      return blas_status(br::dgemm(blas->handle(), c.ta, c.tb, c.m, c.n, c.k, alpha, a, l.lda, b,
                                   l.ldb, beta, out, l.ldc));
    });
    // The type tags and the compute type must name the element type given to check_gemm: 32F with
    // float here, 64F with double in the next call.
    check_gemm<float>(c, [&](const GemmCase& c, const GemmLayout& l, const float* alpha,
                             const float* a, const float* b, const float* beta, float* out) {
      return blas_status(br::gemm_ex(blas->handle(), c.ta, c.tb, c.m, c.n, c.k, alpha, a,
                                     CUDA_R_32F, l.lda, b, CUDA_R_32F, l.ldb, beta, out, CUDA_R_32F,
                                     l.ldc, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT));
    });
    check_gemm<double>(c, [&](const GemmCase& c, const GemmLayout& l, const double* alpha,
                              const double* a, const double* b, const double* beta, double* out) {
      return blas_status(br::gemm_ex(blas->handle(), c.ta, c.tb, c.m, c.n, c.k, alpha, a,
                                     CUDA_R_64F, l.lda, b, CUDA_R_64F, l.ldb, beta, out, CUDA_R_64F,
                                     l.ldc, CUBLAS_COMPUTE_64F, CUBLAS_GEMM_DEFAULT));
    });
  }
}

// With beta 0 the product does not read C: NaN there does not leak into the result.
TEST_F(BlasArithmetic, BetaZeroIgnoresTheOldContentsOfC) {
  // Column by column, A is [1 3; 2 4] and B is [5 7; 6 8]. The first column of the product is 1*5
  // + 3*6 = 23 and 2*5 + 4*6 = 34, the second 1*7 + 3*8 = 31 and 2*7 + 4*8 = 46. Multiplying the
  // old C by 0 would not do, as NaN * 0 is NaN.
  const std::vector<float> a = {1, 2, 3, 4}, b = {5, 6, 7, 8};
  auto da = upload(a), db = upload(b);
  auto dc = upload(std::vector<float>(4, std::numeric_limits<float>::quiet_NaN()));
  const float alpha = 1, beta = 0;
  take_blas(br::sgemm(blas->handle(), CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &alpha, device(da), 2,
                      device(db), 2, &beta, device(dc), 2));
  EXPECT_EQ(download(dc), (std::vector<float>{23, 34, 31, 46}));
}

// Batches are `stride` elements apart; elements between the matrices stay untouched.
TEST_F(BlasArithmetic, StridedBatchedFormsMultiplyEveryBatch) {
  constexpr int m = 3, n = 2, k = 4, batches = 3;
  // The strides come to 17, 9 and 8 elements. The second C starts at element 8, after six elements
  // of the first and a gap of two.
  constexpr long long stride_a = m * k + 5, stride_b = k * n + 1, stride_c = m * n + 2;
  const auto a = random_values<float>(stride_a * batches, 4);
  const auto b = random_values<float>(stride_b * batches, 5);
  const auto c0 = random_values<float>(stride_c * batches, 6);
  // Starting from c0 leaves the old values in the gaps, so the later comparisons also check that
  // no batch writes there.
  std::vector<float> want = c0;
  const float alpha = 1.5f, beta = -1;
  for (int i = 0; i < batches; ++i) {
    reference_gemm(CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, alpha, a.data() + i * stride_a, m,
                   b.data() + i * stride_b, k, beta, want.data() + i * stride_c, m);
  }
  {
    // Each form gets fresh buffers, because beta is -1 and a C left over from the form before
    // would change the result.
    auto da = upload(a), db = upload(b), dc = upload(c0);
    take_blas(br::sgemm_strided_batched(blas->handle(), CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &alpha,
                                        device(da), m, stride_a, device(db), k, stride_b, &beta,
                                        device(dc), m, stride_c, batches));
    expect_near_all(download(dc), want, 1e-5, "sgemm_strided_batched");
  }
  {
    auto dc = upload(c0), da = upload(a), db = upload(b);
    take_blas(br::gemm_strided_batched_ex(
        blas->handle(), CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &alpha, device(da), CUDA_R_32F, m,
        stride_a, device(db), CUDA_R_32F, k, stride_b, &beta, device(dc), CUDA_R_32F, m, stride_c,
        batches, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT));
    expect_near_all(download(dc), want, 1e-5, "gemm_strided_batched_ex");
  }
  {
    // Widening float to double is exact, so the double form multiplies the same numbers and can
    // share `want`; its result is narrowed to float for the comparison.
    std::vector<double> ad(a.begin(), a.end()), bd(b.begin(), b.end()), cd(c0.begin(), c0.end());
    auto da = upload(ad), db = upload(bd), dc = upload(cd);
    const double alpha_d = alpha, beta_d = beta;
    take_blas(br::dgemm_strided_batched(blas->handle(), CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &alpha_d,
                                        device(da), m, stride_a, device(db), k, stride_b, &beta_d,
                                        device(dc), m, stride_c, batches));
    const std::vector<double> got = download(dc);
    expect_near_all(std::vector<float>(got.begin(), got.end()), want, 1e-5,
                    "dgemm_strided_batched");
  }
}

TEST_F(BlasArithmetic, GemvInBothPrecisionsAndOrientations) {
  // lda is two more than m, so using m as the column step would read wrong elements.
  constexpr int m = 4, n = 3, lda = 6;
  const auto a = random_values<double>(lda * n, 7);
  for (const cublasOperation_t trans : {CUBLAS_OP_N, CUBLAS_OP_T}) {
    // The transposition swaps the vector lengths: x has 3 and y has 4 elements for the plain
    // product, 4 and 3 for the transposed one.
    const int x_len = trans == CUBLAS_OP_N ? n : m, y_len = trans == CUBLAS_OP_N ? m : n;
    // Only every second element of x takes part; the ones between hold values that would spoil the
    // sum if they were read.
    const int incx = 2;
    const auto x = random_values<double>(x_len * incx, 8);
    const auto y0 = random_values<double>(y_len, 9);
    const double alpha = 0.75, beta = 0.5;
    std::vector<double> want = y0;
    for (int i = 0; i < y_len; ++i) {
      double sum = 0;
      for (int j = 0; j < x_len; ++j) {
        // For i = 1 the plain product walks along a row, a[1], a[7], a[13], while the transposed
        // one walks down a column, a[6], a[7], a[8], a[9]. Both pair these with x[0], x[2], x[4]
        // and so on.
        sum += (trans == CUBLAS_OP_N ? a[i + j * lda] : a[j + i * lda]) * x[j * incx];
      }
      want[i] = alpha * sum + beta * y0[i];
    }
    auto da = upload(a), dx = upload(x), dy = upload(y0);
    take_blas(br::dgemv(blas->handle(), trans, m, n, &alpha, device(da), lda, device(dx), incx,
                        &beta, device(dy), 1));
    expect_near_all(download(dy), want, 1e-12, "dgemv");

    // Narrowing the inputs to float rounds them, and the float product rounds again, so this
    // result is held to 1e-5 instead of the 1e-12 used for double.
    const std::vector<float> af(a.begin(), a.end()), xf(x.begin(), x.end()),
        yf(y0.begin(), y0.end());
    auto fa = upload(af), fx = upload(xf), fy = upload(yf);
    const float alpha_f = float(alpha), beta_f = float(beta);
    take_blas(br::sgemv(blas->handle(), trans, m, n, &alpha_f, device(fa), lda, device(fx), incx,
                        &beta_f, device(fy), 1));
    const std::vector<float> got = download(fy);
    expect_near_all(std::vector<double>(got.begin(), got.end()), want, 1e-5, "sgemv");
  }
}

// The vendor's statuses for arguments it refuses; nothing is queued for them.
TEST_F(BlasArithmetic, BadArgumentsGetTheVendorStatuses) {
  // One buffer of ones serves as A, B and C, with alpha and beta 1. A 2x2x2 product that ran after
  // all would put 1*1 + 1*1 + 1 = 3 into the first element, which the last check of the test would
  // notice.
  auto buffer = upload(std::vector<float>(64, 1.0f));
  float* p = device(buffer);
  const float one = 1;
  const cublasHandle_t h = blas->handle();
  auto gemm = [&](cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k, int lda, int ldb,
                  int ldc) {
    return blas_status(br::sgemm(h, ta, tb, m, n, k, &one, p, lda, p, ldb, &one, p, ldc));
  };
  const auto N = CUBLAS_OP_N, T = CUBLAS_OP_T;
  struct Case {
    const char* what;
    cublasStatus_t status;
  };
  // The calls are made while this array is filled; the loop below only compares their statuses.
  // Each size or stride case breaks a single rule and keeps the other arguments valid, so that the
  // status can be traced to it. For example, "lda below m" has m = 3 and lda = 2, but ldb = 2 and
  // ldc = 3 are large enough.
  const Case cases[] = {
      {"negative m", gemm(N, N, -1, 2, 2, 2, 2, 2)},
      {"negative k", gemm(N, N, 2, 2, -1, 2, 2, 2)},
      {"lda below m", gemm(N, N, 3, 2, 2, 2, 2, 3)},
      {"lda below k when A is transposed", gemm(T, N, 2, 2, 3, 2, 3, 2)},
      {"ldb below n when B is transposed", gemm(N, T, 2, 3, 2, 2, 2, 2)},
      {"ldc below m", gemm(N, N, 3, 2, 2, 3, 2, 2)},
      {"conjugate-only operation", gemm(CUBLAS_OP_CONJG, N, 2, 2, 2, 2, 2, 2)},
      {"negative batch count", blas_status(br::sgemm_strided_batched(
                                   h, N, N, 2, 2, 2, &one, p, 2, 4, p, 2, 4, &one, p, 2, 4, -1))},
      {"gemv incx 0", blas_status(br::sgemv(h, N, 2, 2, &one, p, 2, p, 0, &one, p, 1))},
      {"gemv lda below m", blas_status(br::sgemv(h, N, 3, 2, &one, p, 2, p, 1, &one, p, 1))},
      {"unknown algorithm",
       blas_status(br::gemm_ex(h, N, N, 2, 2, 2, &one, p, CUDA_R_32F, 2, p, CUDA_R_32F, 2, &one, p,
                               CUDA_R_32F, 2, CUBLAS_COMPUTE_32F,
                               static_cast<cublasGemmAlgo_t>(50)))},
      {"unknown pointer mode",
       blas_status(br::set_pointer_mode(h, static_cast<cublasPointerMode_t>(7)))},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status, CUBLAS_STATUS_INVALID_VALUE) << c.what;

  // Typed products the emulator does not compute.
  EXPECT_EQ(
      blas_status(br::gemm_ex(h, N, N, 2, 2, 2, &one, p, CUDA_R_16F, 2, p, CUDA_R_16F, 2, &one, p,
                              CUDA_R_16F, 2, CUBLAS_COMPUTE_32F, CUBLAS_GEMM_DEFAULT)),
      CUBLAS_STATUS_NOT_SUPPORTED);
  // Float matrices and double computation are both accepted elsewhere in these tests; it is the
  // mix that is refused, and with a different status from that for a bad argument.
  EXPECT_EQ(
      blas_status(br::gemm_ex(h, N, N, 2, 2, 2, &one, p, CUDA_R_32F, 2, p, CUDA_R_32F, 2, &one, p,
                              CUDA_R_32F, 2, CUBLAS_COMPUTE_64F, CUBLAS_GEMM_DEFAULT)),
      CUBLAS_STATUS_NOT_SUPPORTED);

  // A handle that is not (or no longer) live.
  const cublasHandle_t gone = take_blas(br::create_handle());
  // Destroying the handle leaves `gone` with a value that was once valid, so the loop covers a
  // stale handle as well as a null one. Destroying either must report an error too.
  take_blas(br::destroy_handle(gone));
  for (const cublasHandle_t bad : {cublasHandle_t{}, gone}) {
    const auto r = br::sgemm(bad, N, N, 2, 2, 2, &one, p, 2, p, 2, &one, p, 2);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), "CublasError(CUBLAS_STATUS_NOT_INITIALIZED)");
    EXPECT_EQ(blas_status(br::destroy_handle(bad)), CUBLAS_STATUS_NOT_INITIALIZED);
  }
  // None of the refused calls wrote anything.
  EXPECT_EQ(download(buffer), std::vector<float>(64, 1.0f));
}

// Adds helpers that put kernels on a stream, so that the tests can see when a product reads its
// inputs.
class BlasOrdering : public BlasTest {
 protected:
  // The base fixture goes first because loading the module needs its context; TearDown runs the
  // other way round and lets the module go while the context is still there.
  void SetUp() override {
    BlasTest::SetUp();
    module = take(ctx->load_module(safe::Ptx::from_file(device_module_path())));
  }
  void TearDown() override {
    module.reset();
    BlasTest::TearDown();
  }
  // Holds `on` busy for a while: every element of a scratch buffer after a pause.
  void hold(safe::CudaStream& on, safe::CudaSlice<unsigned>& scratch) {
    // The grid and the block are both 1x1x1, so a single thread goes through the whole buffer. The
    // launch does not wait for it. Without this delay, work queued too early or in the wrong order
    // could still give the right numbers by luck.
    const safe::CudaFunction writer = take(module->load_function("slow_writer"));
    const unsigned n = static_cast<unsigned>(scratch.len()), first = 0, delay_us = 2000;
    take(on.launch_builder(writer).arg(scratch).arg(n).arg(first).arg(delay_us).launch(
        {1, 1, 1}, {1, 1, 1}, 0));
  }
  // Queues the addition behind the earlier work on `on` and returns without waiting, so the new
  // values exist only once the stream gets there.
  void add(safe::CudaStream& on, safe::CudaSlice<float>& data, float value) {
    const safe::CudaFunction adder = take(module->load_function("add_float"));
    const unsigned n = static_cast<unsigned>(data.len());
    take(on.launch_builder(adder).arg(data).arg(n).arg(value).launch({1, 1, 1}, {32, 1, 1}, 0));
  }

  // Held for the whole test, since hold and add look up their kernels in it at each call.
  std::shared_ptr<safe::CudaModule> module;
};

// A product runs after the work queued before it on the handle's stream: here a kernel that
// changes its input, behind a slow kernel.
TEST_F(BlasOrdering, ProductsRunInOrderWithTheStreamsOtherWork) {
  auto scratch = take(stream->alloc<unsigned>(10));
  auto a = upload(std::vector<float>{1, 2, 3, 4}), b = upload(std::vector<float>{1, 0, 0, 1});
  auto c = upload(std::vector<float>(4, 0.0f));
  hold(*stream, scratch);
  // b is the identity, so c shows the contents of a at the time the product ran: 11 to 14 after
  // this addition, 1 to 4 if the product had overtaken it.
  add(*stream, a, 10.0f);
  const float alpha = 1, beta = 0;
  take_blas(br::sgemm(blas->handle(), CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &alpha, device(a), 2,
                      device(b), 2, &beta, device(c), 2));
  EXPECT_EQ(download(c), (std::vector<float>{11, 12, 13, 14}));
}

// Host pointer mode takes alpha when the call is made; device pointer mode reads it when the
// product runs, after the work queued before it.
TEST_F(BlasOrdering, PointerModesTakeScalarsAtCallOrAtRunTime) {
  EXPECT_EQ(take_blas(blas->get_pointer_mode()), CUBLAS_POINTER_MODE_HOST);
  auto scratch = take(stream->alloc<unsigned>(10));
  auto a = upload(std::vector<float>{1, 2, 3, 4}), b = upload(std::vector<float>{1, 0, 0, 1});
  auto c = upload(std::vector<float>(4, 0.0f));

  float host_alpha = 2;
  const float host_beta = 0;
  // The delay keeps the product pending while host_alpha is changed below. Had the scalar been
  // read late, the result would start with 100 instead of 2.
  hold(*stream, scratch);
  take_blas(br::sgemm(blas->handle(), CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, &host_alpha, device(a), 2,
                      device(b), 2, &host_beta, device(c), 2));
  host_alpha = 100;  // too late for the queued product
  EXPECT_EQ(download(c), (std::vector<float>{2, 4, 6, 8}));

  // The mode belongs to the handle and covers both scalars, so beta must be in device memory from
  // here on as well.
  take_blas(blas->set_pointer_mode(CUBLAS_POINTER_MODE_DEVICE));
  EXPECT_EQ(take_blas(blas->get_pointer_mode()), CUBLAS_POINTER_MODE_DEVICE);
  auto alpha = upload(std::vector<float>{1}), beta = upload(std::vector<float>{0});
  hold(*stream, scratch);
  add(*stream, alpha, 2.0f);  // alpha becomes 3 before the product runs
  // alpha is 1 + 2 = 3 by the time the product runs, which gives 3, 6, 9, 12; read at the call it
  // would still be 1 and give 1, 2, 3, 4. The device beta of 0 drops the result of the first
  // product from c.
  take_blas(br::sgemm(blas->handle(), CUBLAS_OP_N, CUBLAS_OP_N, 2, 2, 2, device(alpha), device(a),
                      2, device(b), 2, device(beta), device(c), 2));
  EXPECT_EQ(download(c), (std::vector<float>{3, 6, 9, 12}));
}

// The work goes to the stream the handle holds; set_stream moves it to another one.
TEST_F(BlasOrdering, WorkGoesToTheHeldStream) {
  auto other = take(ctx->new_stream());
  EXPECT_EQ(blas->stream(), stream);
  take_blas(blas->set_stream(other));
  EXPECT_EQ(blas->stream(), other);
  cudaStream_t held = nullptr;
  // Asking the library itself shows that set_stream changed the handle and not just the stream
  // that `blas` reports.
  ASSERT_EQ(cublas::sys::cublasGetStream_v2(blas->handle(), &held), CUBLAS_STATUS_SUCCESS);
  EXPECT_EQ(held, other->stream_handle());

  // The buffers come from `other` too, so their copies, the kernels and the product all follow the
  // order of one stream.
  auto scratch = take(other->alloc<unsigned>(10));
  auto a = take(other->memcpy_stod(std::span<const float>(std::vector<float>{1, 2, 3, 4})));
  auto c = take(other->alloc_zeros<float>(4));
  hold(*other, scratch);
  add(*other, a, 1.0f);
  const float alpha = 1, beta = 0;
  // After the addition a holds 2, 3, 4, 5. With k = 1 its first half is the column (2, 3) and its
  // second half, transposed, the row (4, 5), so the product is 2*4, 3*4, 2*5, 3*5 in column order.
  // Run too early, it would give 3, 6, 4, 8.
  take_blas(br::sgemm(blas->handle(), CUBLAS_OP_N, CUBLAS_OP_T, 2, 2, 1, &alpha, device(a), 2,
                      device(a) + 2, 2, &beta, device(c), 2));
  EXPECT_EQ(take(other->memcpy_dtov(c)), (std::vector<float>{8, 12, 10, 15}));
  blas.reset();  // before its stream goes
}

}  // namespace
}  // namespace vorlin::testing
