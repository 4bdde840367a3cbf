// The library's host code goes through the metering build step: running it charges fuel and
// folds block constants into the runtime signature.
#include "zev/metering.hpp"

#include <gtest/gtest.h>

#include "vector_search/mod.hpp"

namespace zev::challenges::vector_search {
namespace {

TEST(Metering, LibraryCodeChargesFuelAndSignature) {
  __commit_tls();
  const std::int64_t fuel_before = __fuel_remaining.load();
  const std::uint64_t signature_before = __runtime_signature.load();
  const GenerationPlan plan = plan_generation(Seed{}, Track{1000});
  EXPECT_EQ(plan.num_clusters, 144u);
  EXPECT_LT(__fuel_remaining.load(), fuel_before);
  EXPECT_NE(__runtime_signature.load(), signature_before);
}

}  // namespace
}  // namespace zev::challenges::vector_search
