#include "vector_search/generation.hpp"

#include <cmath>

#include "vector_search/chacha.hpp"

namespace zev::challenges::vector_search {

// Each step of the draw is one rounded 32-bit float operation; contracting two of them into a
// fused multiply-add would change the cluster count for some seeds.
#pragma clang fp contract(off)

InstanceSizes instance_sizes(const Track& track) {
  InstanceSizes s;
  s.num_queries = track.num_queries;
  s.vector_dims = kVectorDims;
  s.database_size = s.num_queries * kDatabaseVectorsPerQuery;
  s.database_elements = s.vector_dims * s.database_size;
  s.query_elements = s.vector_dims * s.num_queries;
  return s;
}

std::uint32_t num_clusters_from_draw(std::uint32_t w, std::uint32_t database_size) {
  // 24 bits convert to float exactly; the scaling by a power of two is exact too.
  const float r = static_cast<float>(w >> 8) * 0x1p-24f;
  const float q = static_cast<float>(database_size) / 700.0f;
  float t = r * 0.05f;
  t = t + 1.0f;
  const float s = q + t;
  // std::round rounds halves away from zero; s >= 1, so the conversion is in range for every
  // 32-bit database size.
  return static_cast<std::uint32_t>(std::round(s));
}

std::uint32_t draw_num_clusters(const Seed& seed, std::uint32_t database_size) {
  return num_clusters_from_draw(chacha12_first_word(seed), database_size);
}

LaunchGeometry generation_geometry(std::uint32_t num_items) {
  LaunchGeometry g;
  g.grid.x = (num_items + (kGenerationBlockSize - 1)) >> 10;
  g.block.x = kGenerationBlockSize;
  return g;
}

GenerationPlan plan_generation(const Seed& seed, const Track& track) {
  GenerationPlan p;
  p.sizes = instance_sizes(track);
  p.num_clusters = draw_num_clusters(seed, p.sizes.database_size);
  p.cluster_table_elements = p.sizes.vector_dims * p.num_clusters;
  p.cdf_elements = p.num_clusters + 1;

  p.clusters.vector_dims = p.sizes.vector_dims;
  p.clusters.num_clusters = p.num_clusters;
  p.clusters_geometry = generation_geometry(p.num_clusters);

  p.vectors.database_size = p.sizes.database_size;
  p.vectors.num_queries = p.sizes.num_queries;
  p.vectors.vector_dims = p.sizes.vector_dims;
  p.vectors.num_clusters = p.num_clusters;
  p.vectors_geometry = generation_geometry(p.sizes.database_size);
  return p;
}

std::vector<float> cumulative_table(std::span<const float> weights) {
  const std::size_t n = weights.size();
  float total = 0.0f;
  for (float w : weights) total += w;

  std::vector<float> table(n + 1);
  table[0] = 0.0f;
  for (std::size_t i = 1; i < n; ++i) {
    const float share = weights[i - 1] / total;
    table[i] = table[i - 1] + share;
  }
  table[n] = 1.0f;
  return table;
}

}  // namespace zev::challenges::vector_search
