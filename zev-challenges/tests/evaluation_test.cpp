/*
 * Checks the host-side rules around evaluating a solution, with no device involved. A solution's
 * length must match the query count, the launch uses a single thread, and the total and error code
 * that come back turn into either an average or an error text. Error texts are compared whole, so
 * rewording one breaks these tests.
 */
#include "vector_search/evaluation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace zev::challenges::vector_search {
namespace {

TEST(SolutionLength, MustEqualQueryCount) {
  struct Case {
    std::size_t length;
    std::uint32_t num_queries;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {9, 10, "Invalid number of indexes. Expected: 10, Actual: 9"},
      {11, 10, "Invalid number of indexes. Expected: 10, Actual: 11"},
      {0, 1000, "Invalid number of indexes. Expected: 1000, Actual: 0"},
      {1, 0, "Invalid number of indexes. Expected: 0, Actual: 1"},
      {10, 10, nullptr},
      {0, 0, nullptr},
  };
  for (const Case& c : cases) {
    const Result<void> r =
        check_solution_length(Solution{std::vector<std::uint64_t>(c.length)}, c.num_queries);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.ok()) << c.length << " of " << c.num_queries;
    } else {
      // Stops the test here on an unexpected success, before the error is read.
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

TEST(EvaluationGeometry, OneThread) {
  const LaunchGeometry g = evaluation_geometry();
  EXPECT_EQ(g.grid, (Dim3{1, 1, 1}));
  EXPECT_EQ(g.block, (Dim3{1, 1, 1}));
  EXPECT_EQ(g.shared_mem_bytes, 0u);
}

TEST(AverageDistance, SuccessDividesInFloat) {
  Result<float> r = average_distance(1.5f, 0, 3);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value(), 0.5f);

  // The query count is rounded to float before the division: 16,777,217 becomes 2^24.
  r = average_distance(16'777'216.0f, 0, 16'777'217);
  ASSERT_TRUE(r.ok());
  // Shows the rounding: dividing in double and then narrowing would give 0.99999994, not 1.
  EXPECT_EQ(r.value(), 1.0f);

  // No query: the IEEE division stands, not-a-number for a total of 0.
  r = average_distance(0.0f, 0, 0);
  ASSERT_TRUE(r.ok());
  // NaN never compares equal, even to itself, so EXPECT_EQ could not check this.
  EXPECT_TRUE(std::isnan(r.value()));
}

TEST(AverageDistance, ErrorCodesIgnoreTheTotal) {
  struct Case {
    std::uint32_t code;
    const char* error;
  };
  // Only code 1 has its own text; other nonzero codes are echoed, and the largest must print as
  // unsigned, not as -1.
  const Case cases[] = {
      {1, "Invalid index in solution"},
      {7, "Unknown error code: 7"},
      {2, "Unknown error code: 2"},
      {4'294'967'295u, "Unknown error code: 4294967295"},
  };
  for (const Case& c : cases) {
    // A NaN total must not leak into the result or change the error text.
    for (float total : {1.5f, std::numeric_limits<float>::quiet_NaN()}) {
      const Result<float> r = average_distance(total, c.code, 3);
      ASSERT_FALSE(r.ok()) << c.code;
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace zev::challenges::vector_search
