// NVRTC statuses as results.
#pragma once

#include "expected.hpp"
#include "vorlin/cuda_types.hpp"
#include "status_text.hpp"

namespace vorlin {
template <>
struct PlainStatus<nvrtcResult> {
  static constexpr const char* kTypeName = "NvrtcError";
  static constexpr nvrtcResult kSuccess = NVRTC_SUCCESS;
  static constexpr std::span<const status::StatusName> kTable = status::kNvrtcStatuses;
};
}  // namespace vorlin

namespace vorlin::nvrtc::result {

// A failed NVRTC status (never NVRTC_SUCCESS); its text is NvrtcError(<identifier>).
using NvrtcError = PlainError<nvrtcResult>;

template <class T>
using Result = Expected<T, NvrtcError>;

inline Result<void> check(nvrtcResult status) { return check_status<NvrtcError>(status); }

template <class T, class F>
Result<T> with_output(F&& call) {
  return output_of<T, NvrtcError>(std::forward<F>(call));
}

}  // namespace vorlin::nvrtc::result
