// The host-side decisions of solution evaluation: the length check that comes before any device
// work, the launch geometry of "evaluate_total_distance", and the turning of the total and error
// code that the kernel leaves into the average distance or an error.
#pragma once

#include <cstdint>

#include "vector_search/generation.hpp"
#include "vector_search/records.hpp"
#include "zev/error.hpp"

namespace zev::challenges::vector_search {

// Error codes that "evaluate_total_distance" leaves in its error-code buffer.
inline constexpr std::uint32_t kEvaluationOk = 0;
inline constexpr std::uint32_t kEvaluationInvalidIndex = 1;

// Fails with "Invalid number of indexes. Expected: {num_queries}, Actual: {length}" unless the
// solution has exactly one entry per query.
Result<void> check_solution_length(const Solution& solution, std::uint32_t num_queries);

// The kernel runs as one device thread: grid 1x1x1, block 1x1x1, no dynamic shared memory.
LaunchGeometry evaluation_geometry();

// Code 0: total / num_queries in 32-bit float arithmetic (num_queries rounded to float, one IEEE
// division; 0 queries give NaN or infinity). Code 1: "Invalid index in solution". Any other code:
// "Unknown error code: {code}". The total is not looked at unless the code is 0.
Result<float> average_distance(float total, std::uint32_t code, std::uint32_t num_queries);

}  // namespace zev::challenges::vector_search
