// cuRAND statuses as results.
#pragma once

#include "vorlin/cuda_types.hpp"
#include "expected.hpp"
#include "status_text.hpp"

namespace vorlin {
template <>
struct PlainStatus<curandStatus_t> {
  static constexpr const char* kTypeName = "CurandError";
  static constexpr curandStatus_t kSuccess = CURAND_STATUS_SUCCESS;
  static constexpr std::span<const status::StatusName> kTable = status::kCurandStatuses;
};
}  // namespace vorlin

namespace vorlin::curand::result {

// A failed cuRAND status (never CURAND_STATUS_SUCCESS); its text is CurandError(<identifier>).
using CurandError = PlainError<curandStatus_t>;

template <class T>
using Result = Expected<T, CurandError>;

inline Result<void> check(curandStatus_t status) { return check_status<CurandError>(status); }

template <class T, class F>
Result<T> with_output(F&& call) {
  return output_of<T, CurandError>(std::forward<F>(call));
}

}  // namespace vorlin::curand::result
