// CUDA runtime statuses as results.
#pragma once

#include <string>

#include "expected.hpp"
#include "vorlin/cuda_types.hpp"

namespace vorlin::runtime::result {

// A failed runtime status (never cudaSuccess). A plain value.
class RuntimeError {
 public:
  using Status = cudaError_t;
  static constexpr Status kSuccess = cudaSuccess;

  constexpr explicit RuntimeError(cudaError_t code) : code_(code) {}
  constexpr cudaError_t code() const { return code_; }
  // The identifier and description as the runtime gives them (cudaGetErrorName,
  // cudaGetErrorString).
  const char* error_name() const;
  const char* error_string() const;
  // RuntimeError(<identifier>, "<description>")
  std::string to_string() const;
  friend constexpr bool operator==(RuntimeError, RuntimeError) = default;

 private:
  cudaError_t code_;
};

template <class T>
using Result = Expected<T, RuntimeError>;

inline Result<void> check(cudaError_t status) { return check_status<RuntimeError>(status); }

template <class T, class F>
Result<T> with_output(F&& call) {
  return output_of<T, RuntimeError>(std::forward<F>(call));
}

}  // namespace vorlin::runtime::result
