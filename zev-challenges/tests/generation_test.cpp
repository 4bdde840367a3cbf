#include "vector_search/generation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "vector_search/mod.hpp"

namespace zev::challenges::vector_search {
namespace {

Seed random_seed(std::mt19937_64& rng) {
  Seed seed;
  for (auto& b : seed) b = static_cast<std::uint8_t>(rng());
  return seed;
}

// num_queries / 7 + 1, rounded to the nearest integer (n / 7 is never exactly a half).
std::uint32_t expected_clusters(std::uint32_t n) { return (2 * n + 7) / 14 + 1; }

TEST(InstanceSizes, Table) {
  struct Case {
    std::uint32_t num_queries;
    InstanceSizes sizes;
  };
  const Case cases[] = {
      {1000, {1000, 250, 100'000, 25'000'000, 250'000}},
      {1, {1, 250, 100, 25'000, 250}},
      {0, {0, 250, 0, 0, 0}},
      {kMaxNumQueries, {171'798, 250, 17'179'800, 4'294'950'000u, 42'949'500}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(instance_sizes(Track{c.num_queries}), c.sizes) << c.num_queries;
  }
}

TEST(NumClusters, FixedForSmallTracksWhateverTheSeed) {
  std::mt19937_64 rng(1);
  struct Case {
    std::uint32_t num_queries, clusters;
  };
  for (const Case c : {Case{1000, 144}, Case{100, 15}, Case{10, 2}, Case{1, 1}, Case{0, 1}}) {
    const std::uint32_t db = instance_sizes(Track{c.num_queries}).database_size;
    // The extreme draws bound the random term; random seeds go through the real draw.
    EXPECT_EQ(num_clusters_from_draw(0, db), c.clusters) << c.num_queries;
    EXPECT_EQ(num_clusters_from_draw(0xffffffffu, db), c.clusters) << c.num_queries;
    for (int i = 0; i < 20; ++i) {
      EXPECT_EQ(draw_num_clusters(random_seed(rng), db), c.clusters) << c.num_queries;
    }
  }
}

// Every track size the library accepts: the random term 0.05 r never moves the sum across a
// rounding boundary, so the count is num_queries / 7 + 1 rounded.
TEST(NumClusters, SweepOfAllAcceptedSizes) {
  std::mt19937_64 rng(2);
  for (std::uint32_t n = 0; n <= kMaxNumQueries; ++n) {
    const std::uint32_t db = n * kDatabaseVectorsPerQuery;
    const std::uint32_t want = expected_clusters(n);
    ASSERT_EQ(num_clusters_from_draw(0, db), want) << n;
    ASSERT_EQ(num_clusters_from_draw(0xffffffffu, db), want) << n;
    ASSERT_EQ(draw_num_clusters(random_seed(rng), db), want) << n;
  }
}

// The arithmetic itself, where a shortcut would show: the draw keeps only the top 24 bits of w,
// and the sum is rounded with halves away from zero.
TEST(NumClusters, DrawArithmetic) {
  // s = 0 / 700 + (r x 0.05 + 1) never reaches 1.5, so any draw gives 1 for an empty database.
  EXPECT_EQ(num_clusters_from_draw(0xffffffffu, 0), 1u);
  // database_size 350 gives q = 0.5 exactly; with r = 0, s = 1.5, a half: rounds up to 2.
  EXPECT_EQ(num_clusters_from_draw(0, 350), 2u);
  // database_size 1050 gives q = 1.5 and s = 2.5 for r = 0: away from zero is 3 (to even would
  // be 2).
  EXPECT_EQ(num_clusters_from_draw(0, 1050), 3u);
  EXPECT_EQ(num_clusters_from_draw(0xff, 1050), 3u);  // the low 8 bits of w are not used
}

TEST(GenerationGeometry, WholeBlocksOf1024) {
  struct Case {
    std::uint32_t items, blocks;
  };
  for (const Case c : {Case{0, 0}, Case{1, 1}, Case{144, 1}, Case{1024, 1}, Case{1025, 2},
                       Case{100'000, 98}, Case{10'000, 10}}) {
    const LaunchGeometry g = generation_geometry(c.items);
    EXPECT_EQ(g.grid, (Dim3{c.blocks, 1, 1})) << c.items;
    EXPECT_EQ(g.block, (Dim3{1024, 1, 1}));
    EXPECT_EQ(g.shared_mem_bytes, 0u);
  }
}

TEST(GenerationPlan, ThousandQueries) {
  std::mt19937_64 rng(3);
  const Seed seed = random_seed(rng);
  const GenerationPlan p = plan_generation(seed, Track{1000});
  EXPECT_EQ(p.sizes, instance_sizes(Track{1000}));
  EXPECT_EQ(p.num_clusters, 144u);
  EXPECT_EQ(p.cluster_table_elements, 250u * 144u);
  EXPECT_EQ(p.cdf_elements, 145u);

  EXPECT_EQ(static_cast<double>(p.clusters.constant0), 6.451080322265625);
  EXPECT_EQ(p.clusters.constant1, 0.2f);
  EXPECT_EQ(p.clusters.constant2, 0.05f);
  EXPECT_EQ(p.clusters.vector_dims, 250u);
  EXPECT_EQ(p.clusters.num_clusters, 144u);
  EXPECT_EQ(p.clusters_geometry.grid.x, 1u);

  EXPECT_EQ(p.vectors.database_size, 100'000u);
  EXPECT_EQ(p.vectors.num_queries, 1000u);
  EXPECT_EQ(p.vectors.vector_dims, 250u);
  EXPECT_EQ(p.vectors.num_clusters, 144u);
  EXPECT_EQ(p.vectors_geometry.grid.x, 98u);  // 100,352 threads for 100,000 database vectors

  const GenerationPlan small = plan_generation(seed, Track{100});
  EXPECT_EQ(small.num_clusters, 15u);
  EXPECT_EQ(small.clusters_geometry.grid.x, 1u);
  EXPECT_EQ(small.vectors_geometry.grid.x, 10u);
}

TEST(CumulativeTable, FromWeights) {
  EXPECT_EQ(cumulative_table(std::vector<float>{1, 1, 2}),
            (std::vector<float>{0.0f, 0.25f, 0.5f, 1.0f}));
  EXPECT_EQ(cumulative_table(std::vector<float>{3.5f}), (std::vector<float>{0.0f, 1.0f}));

  // Ten shares of 0.1 add up to more than 1 in float arithmetic; the last entry is 1.0 all the
  // same, and each entry before it is the rounded running sum.
  const std::vector<float> t = cumulative_table(std::vector<float>(10, 1.0f));
  ASSERT_EQ(t.size(), 11u);
  EXPECT_EQ(t[0], 0.0f);
  float running = 0.0f;
  for (int i = 1; i < 10; ++i) {
    running += 0.1f;
    EXPECT_EQ(t[i], running) << i;
  }
  EXPECT_NE(running + 0.1f, 1.0f);
  EXPECT_EQ(t[10], 1.0f);
}

TEST(CumulativeTable, ZeroWeightsGiveNanBetweenFixedEnds) {
  const std::vector<float> t = cumulative_table(std::vector<float>{0, 0, 0});
  ASSERT_EQ(t.size(), 4u);
  EXPECT_EQ(t[0], 0.0f);
  EXPECT_TRUE(std::isnan(t[1]));
  EXPECT_TRUE(std::isnan(t[2]));
  EXPECT_EQ(t[3], 1.0f);
}

// The instance record takes the run's seed and sizes and owns its buffers, which (like the device
// layer's) can only be moved.
TEST(ChallengeRecord, FromPartsOfARun) {
  using Buffer = std::unique_ptr<float[]>;
  std::mt19937_64 rng(4);
  const Seed seed = random_seed(rng);
  const GenerationPlan plan = plan_generation(seed, Track{10});
  Buffer database(new float[plan.sizes.database_elements]);
  Buffer queries(new float[plan.sizes.query_elements]);
  const float* database_address = database.get();
  const float* queries_address = queries.get();

  const auto c =
      BasicChallenge<Buffer>::from_parts(seed, plan.sizes, std::move(database), std::move(queries));
  EXPECT_EQ(c.seed, seed);
  EXPECT_EQ(c.num_queries, 10u);
  EXPECT_EQ(c.vector_dims, 250u);
  EXPECT_EQ(c.database_size, 1000u);
  EXPECT_EQ(c.database_vectors.get(), database_address);
  EXPECT_EQ(c.query_vectors.get(), queries_address);
}

}  // namespace
}  // namespace zev::challenges::vector_search
