// cuBLAS statuses as results. The wrappers of cublas/sys.hpp charge fuel and fold
// their signature constant on every call, whatever the status.
#pragma once

#include "cublas/sys.hpp"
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

}  // namespace vorlin::cublas::result
