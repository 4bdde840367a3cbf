// The module entry's failure capture around the solve path.
#pragma once

#include <optional>
#include <utility>

#include "zev/error.hpp"
#include "zev/panic.hpp"

namespace zev::entry {

inline constexpr const char* kPanicMessage = "Panic occurred calling solve_challenge";

// Runs `solve` (which returns a Result<void>) under the capture: a panic raised in it, or one
// deferred by a destructor that ran in it (zev::defer_panic), becomes the error
// kPanicMessage; the panic's payload is discarded. Otherwise solve's result is returned.
template <class Solve>
Result<void> capture_panics(Solve&& solve) {
  std::optional<Result<void>> result;
  try {
    result.emplace(std::forward<Solve>(solve)());
    raise_deferred_panic();
  } catch (...) {
    // A panic deferred while this one unwound belongs to the same failed call.
    discard_deferred_panic();
    result.emplace(Error(kPanicMessage));
  }
  return std::move(*result);
}

}  // namespace zev::entry
