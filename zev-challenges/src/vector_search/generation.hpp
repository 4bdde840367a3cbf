// The host-side computations of instance generation: the sizes of an instance, the cluster count
// drawn from the seed, the parameters and launch geometry of the two generation kernels, and the
// cumulative cluster table built from the weights that the first kernel writes.
//
// Everything here is plain arithmetic on numbers, so that the device steps of generate_instance
// only allocate, copy and launch with what these functions return.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "vector_search/records.hpp"

namespace zev::challenges::vector_search {

// All sizes of an instance, as unsigned 32-bit products of the track's query count.
struct InstanceSizes {
  std::uint32_t num_queries = 0;
  std::uint32_t vector_dims = 0;
  std::uint32_t database_size = 0;
  std::uint32_t database_elements = 0;  // floats in the database buffer
  std::uint32_t query_elements = 0;     // floats in the query buffer

  friend bool operator==(const InstanceSizes&, const InstanceSizes&) = default;
};

InstanceSizes instance_sizes(const Track& track);

// The cluster count for the seed's draw w (the first ChaCha12 output word) and the database size:
// r = (w >> 8) x 2^-24, then in 32-bit float arithmetic s = database_size / 700 + (r x 0.05 + 1),
// rounded to the nearest integer with halves away from zero. At least 1.
std::uint32_t num_clusters_from_draw(std::uint32_t w, std::uint32_t database_size);
// The same with the draw taken from the seed.
std::uint32_t draw_num_clusters(const Seed& seed, std::uint32_t database_size);

// Blocks of this many threads run both generation kernels.
inline constexpr std::uint32_t kGenerationBlockSize = 1024;

struct Dim3 {
  std::uint32_t x = 1, y = 1, z = 1;
  friend bool operator==(const Dim3&, const Dim3&) = default;
};

struct LaunchGeometry {
  Dim3 grid;
  Dim3 block;
  std::uint32_t shared_mem_bytes = 0;
  friend bool operator==(const LaunchGeometry&, const LaunchGeometry&) = default;
};

// One thread per item, in whole blocks of kGenerationBlockSize: grid (n + 1023) >> 10 in 32-bit
// arithmetic.
LaunchGeometry generation_geometry(std::uint32_t num_items);

// The three float constants that "generate_clusters" receives.
inline constexpr float kClusterConstant0 = 6.4510803f;
inline constexpr float kClusterConstant1 = 0.2f;
inline constexpr float kClusterConstant2 = 0.05f;

// The value parameters of "generate_clusters", in kernel order around its buffers:
// (seed_buffer, constant0, vector_dims, constant1, constant2, num_clusters,
//  cluster_table_a, cluster_table_b, cluster_weights).
struct GenerateClustersParams {
  float constant0 = kClusterConstant0;
  std::uint32_t vector_dims = 0;
  float constant1 = kClusterConstant1;
  float constant2 = kClusterConstant2;
  std::uint32_t num_clusters = 0;
};

// The value parameters of "generate_vectors", in kernel order after seed_buffer:
// (seed_buffer, database_size, num_queries, vector_dims, num_clusters, cluster_cdf,
//  cluster_table_a, cluster_table_b, database_vectors, query_vectors).
struct GenerateVectorsParams {
  std::uint32_t database_size = 0;
  std::uint32_t num_queries = 0;
  std::uint32_t vector_dims = 0;
  std::uint32_t num_clusters = 0;
};

// Everything a generation run needs to know before it touches the device.
struct GenerationPlan {
  InstanceSizes sizes;
  std::uint32_t num_clusters = 0;
  std::uint32_t cluster_table_elements = 0;  // floats in each cluster table: vector_dims x clusters
  std::uint32_t cdf_elements = 0;            // floats in the cumulative table: clusters + 1
  GenerateClustersParams clusters;
  LaunchGeometry clusters_geometry;  // one thread per cluster
  GenerateVectorsParams vectors;
  LaunchGeometry vectors_geometry;  // one thread per database vector; queries ride along
};

GenerationPlan plan_generation(const Seed& seed, const Track& track);

// The cumulative table of the cluster weights: num_clusters + 1 entries, entry 0 exactly 0, entry
// i = entry i-1 + weight[i-1] / total (each step rounded to float, total summed in index order),
// and the last entry exactly 1.0 whatever the computed sum. Weights summing to 0 give NaN entries
// between the fixed ends; they are not checked. The weights are never empty in a run (at least
// one cluster); for no weights the table is the single entry 1.0.
std::vector<float> cumulative_table(std::span<const float> weights);

}  // namespace zev::challenges::vector_search
