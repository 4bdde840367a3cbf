// Shared pieces of the challenge library's fuzz targets.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <limits>

#include "zev/metering.hpp"

namespace zev::challenges::vector_search::fuzz {

// An oracle: a broken expectation is a crash that the fuzzer reports.
inline void check(bool condition) {
  if (!condition) std::abort();
}

// The library is metered; the fuzzer measures behaviour, not cost.
inline void unlimited_fuel() {
  __fuel_remaining.store(std::numeric_limits<std::int64_t>::max() / 2);
}

}  // namespace zev::challenges::vector_search::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  zev::challenges::vector_search::fuzz::unlimited_fuel();
  return 0;
}
