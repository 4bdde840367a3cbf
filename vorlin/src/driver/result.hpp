// Driver statuses as results: DriverError, our own table of status identifiers, the out-of-fuel
// status, and the pending-error word through which destructors and scope guards hand a failure
// to the next operation of the same context.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "vorlin/cuda_types.hpp"
#include "expected.hpp"

namespace vorlin::driver::result {

// Our own status: a metered launch found the run out of fuel. Never passed to the driver.
inline constexpr CUresult ZEV_ERROR_OUT_OF_FUEL = static_cast<CUresult>(1000);

// The identifier of a driver status from our own table (every status of release 12.6 and
// ZEV_ERROR_OUT_OF_FUEL), without asking the driver; nullptr for a code the table lacks.
const char* status_identifier(CUresult code);

// A failed driver status (never CUDA_SUCCESS). A plain value.
class DriverError {
 public:
  using Status = CUresult;
  static constexpr Status kSuccess = CUDA_SUCCESS;

  constexpr explicit DriverError(CUresult code) : code_(code) {}

  constexpr CUresult code() const { return code_; }

  // The identifier as the driver names it (cuGetErrorName); for ZEV_ERROR_OUT_OF_FUEL our own,
  // without the driver. A failing cuGetErrorName is returned as its own DriverError.
  Expected<const char*, DriverError> error_name() const;
  // The description (cuGetErrorString), in the same way; "ran out of fuel" for our own status.
  Expected<const char*, DriverError> error_string() const;

  // DriverError(<identifier>, "<description>"), the one text for display and diagnostics.
  std::string to_string() const;

  friend constexpr bool operator==(DriverError, DriverError) = default;

 private:
  CUresult code_;
};

template <class T>
using Result = Expected<T, DriverError>;

// Status 0 is success; any other status is a DriverError holding it.
inline Result<void> check(CUresult status) { return check_status<DriverError>(status); }

// Calls call(&out) for a vendor entry with one output parameter; the output is read only when the
// call succeeds.
template <class T, class F>
Result<T> with_output(F&& call) {
  return output_of<T, DriverError>(std::forward<F>(call));
}

// A context's pending error: 0 means none, any other value is a driver status. Relaxed atomics;
// of two failures stored before the next check, the later one is reported.
class PendingError {
 public:
  constexpr PendingError() = default;
  PendingError(const PendingError&) = delete;
  PendingError& operator=(const PendingError&) = delete;

  // Stores the status of a failed result, overwriting any pending one; success stores nothing.
  template <class T>
  void store(const Result<T>& result) {
    if (!result.ok()) store(result.error());
  }
  void store(DriverError error) {
    word_.store(static_cast<std::uint32_t>(error.code()), std::memory_order_relaxed);
  }

  // Takes the pending error: it is reported once, by the first check after it was stored.
  Result<void> check() {
    const std::uint32_t old = word_.exchange(0, std::memory_order_relaxed);
    if (old == 0) return {};
    return DriverError(static_cast<CUresult>(old));
  }

  // Puts back an error that check() took, unless another one was stored since: that one is the
  // later failure and is the one reported.
  void restore(DriverError error) {
    std::uint32_t none = 0;
    word_.compare_exchange_strong(none, static_cast<std::uint32_t>(error.code()),
                                  std::memory_order_relaxed);
  }

 private:
  std::atomic<std::uint32_t> word_{0};
};

}  // namespace vorlin::driver::result
