/*
 * Checks and conversions on plain values around the evaluation kernel, with failures returned as
 * error results.
 */
#include "vector_search/evaluation.hpp"

#include <string>

namespace zev::challenges::vector_search {

Result<void> check_solution_length(const Solution& solution, std::uint32_t num_queries) {
  // The count is widened, not the size narrowed, so a size 2^32 too large cannot wrap round and
  // match.
  if (solution.indexes.size() != static_cast<std::size_t>(num_queries)) {
    return Error("Invalid number of indexes. Expected: " + std::to_string(num_queries) +
                 ", Actual: " + std::to_string(solution.indexes.size()));
  }
  return Result<void>::success();
}

// The values rest wholly on LaunchGeometry's defaults, so changing those changes this launch too.
LaunchGeometry evaluation_geometry() { return LaunchGeometry{}; }

Result<float> average_distance(float total, std::uint32_t code, std::uint32_t num_queries) {
  switch (code) {
    case kEvaluationOk:
      return total / static_cast<float>(num_queries);
    case kEvaluationInvalidIndex:
      return Error("Invalid index in solution");
    default:
      return Error("Unknown error code: " + std::to_string(code));
  }
}

}  // namespace zev::challenges::vector_search
