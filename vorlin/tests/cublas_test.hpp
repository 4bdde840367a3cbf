// Shared pieces of the cuBLAS tests: a device test with a CudaBlas on the context's default
// stream, buffers filled from host vectors, column-major reference products, and the counters
// that every cuBLAS call moves.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <span>
#include <stdexcept>
#include <vector>

#include "cublas/safe.hpp"
#include "cublas/sys.hpp"
#include "lib.hpp"
#include "safe_support.hpp"

namespace vorlin::testing {

using cublas::result::CublasError;
using cublas::safe::CudaBlas;

// Unwraps a cuBLAS result in a test, failing with the error's text.
template <class T>
T take_blas(cublas::result::Result<T> result) {
  if (!result.ok()) {
    ADD_FAILURE() << result.error().to_string();
    throw std::runtime_error(result.error().to_string());
  }
  return std::move(result).value();
}
inline void take_blas(const cublas::result::Result<void>& result) {
  if (!result.ok()) {
    ADD_FAILURE() << result.error().to_string();
    throw std::runtime_error(result.error().to_string());
  }
}

// The status of a cuBLAS result: CUBLAS_STATUS_SUCCESS or the error's.
template <class T>
cublasStatus_t blas_status(const cublas::result::Result<T>& result) {
  return result.ok() ? CUBLAS_STATUS_SUCCESS : result.error().code();
}

// The signature constant of a cuBLAS function, by name.
inline std::uint64_t signature_of(const char* name) {
  for (std::size_t i = 0; i < cublas::sys::kEntryCount; ++i) {
    if (std::strcmp(cublas::sys::kEntryNames[i], name) == 0) return cublas::sys::kSignatures[i];
  }
  ADD_FAILURE() << "no cuBLAS entry " << name;
  return 0;
}

// What the cuBLAS calls made since construction charged and folded.
class Charges {
 public:
  std::uint64_t fuel() const { return RTSigFuel::fuel_used() - fuel_; }
  std::uint64_t signature() const { return RTSigFuel::runtime_signature() ^ signature_; }

 private:
  std::uint64_t fuel_ = RTSigFuel::fuel_used();
  std::uint64_t signature_ = RTSigFuel::runtime_signature();
};

// Values in [-1, 1) from a fixed seed.
template <class T>
std::vector<T> random_values(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<T> dist(T(-1), T(1));
  std::vector<T> out(n);
  for (T& v : out) v = dist(gen);
  return out;
}

// C = alpha op(A) op(B) + beta C on column-major matrices with leading dimensions, written from
// the vendor's definition (CUBLAS_OP_C of a real matrix is its transpose).
template <class T>
void reference_gemm(cublasOperation_t ta, cublasOperation_t tb, int m, int n, int k, T alpha,
                    const T* a, int lda, const T* b, int ldb, T beta, T* c, int ldc) {
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < m; ++i) {
      double sum = 0;
      for (int p = 0; p < k; ++p) {
        const T av = ta == CUBLAS_OP_N ? a[i + p * lda] : a[p + i * lda];
        const T bv = tb == CUBLAS_OP_N ? b[p + j * ldb] : b[j + p * ldb];
        sum += double(av) * double(bv);
      }
      T& out = c[i + j * ldc];
      out = static_cast<T>(alpha * sum + (beta == T(0) ? 0.0 : double(beta) * double(out)));
    }
  }
}

// A context (DeviceTest) with a CudaBlas on its default stream.
class BlasTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    stream = ctx->default_stream();
    blas = std::make_unique<CudaBlas>(take_blas(CudaBlas::create(stream)));
  }
  void TearDown() override {
    blas.reset();
    stream.reset();
    DeviceTest::TearDown();
  }

  template <class T>
  safe::CudaSlice<T> upload(const std::vector<T>& values) {
    return take(stream->memcpy_stod(std::span<const T>(values)));
  }
  template <class T>
  std::vector<T> download(const safe::CudaSlice<T>& buffer) {
    return take(stream->memcpy_dtov(buffer));
  }
  template <class T>
  static T* device(safe::CudaSlice<T>& buffer) {
    return reinterpret_cast<T*>(buffer.device_ptr());
  }
  template <class T>
  static const T* device(const safe::CudaSlice<T>& buffer) {
    return reinterpret_cast<const T*>(buffer.device_ptr());
  }

  std::shared_ptr<safe::CudaStream> stream;
  // Held through a pointer: a CudaBlas's destructor may panic, a test's may not.
  std::unique_ptr<CudaBlas> blas;
};

}  // namespace vorlin::testing
