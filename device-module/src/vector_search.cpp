// The kernels of the vector_search challenge: "generate_clusters" and "generate_vectors" make an
// instance from its seed, "evaluate_total_distance" measures a solution against it.
//
// Element order. Every vector (database, query, and each row of the two cluster tables) is
// vector_dims consecutive floats; vector i starts at element i * vector_dims.
//
// Random draws. All randomness comes from the 32 seed bytes. Each kernel thread folds them into
// one key per purpose (cluster centres, spreads, weights, the cluster choice of database and
// query vectors, their components), and a value is the SplitMix64 output for that key at a
// counter, mix64(key + (counter + 1) * golden), where the counter is the item's position (a
// cluster, a vector, or vector * vector_dims + component). A value therefore depends only on the
// seed, its purpose and its position, never on which thread computes it or in what order, so the
// instance is the same bit for bit whatever the grid and the number of host threads that run it.
//
// From a 64-bit value: a uniform in [0, 1) is its top 24 bits times 2^-24; an approximately
// standard normal is the sum of its four 16-bit quarters (an Irwin-Hall sum of four uniforms),
// centred and scaled to variance 1 (bounded by +-2 sqrt(3)). Integer sums and single rounded
// float operations keep the results exact and portable; no transcendental function is used.
//
// What the three constants of "generate_clusters" control:
//   centre_width   (6.4510803) the width of the interval, centred on 0, from which each component
//                  of a cluster centre is drawn uniformly: centres lie in [-w/2, w/2)^dims
//   spread         (0.2)  the standard deviation of a vector's components around its centre
//   spread_jitter  (0.05) the relative variation of that deviation between clusters and
//                  components: deviation = spread * (1 + spread_jitter * n), n normal; with the
//                  bounded normal above it stays within spread * (1 +- 0.174)
// The cluster weights (the relative sizes of the clusters) are uniform in [0.5, 1.5).
//
// Tables written by "generate_clusters" (num_clusters rows of vector_dims floats each):
//   cluster_table_a   the centres
//   cluster_table_b   the per-component deviations
//
// "generate_vectors" draws, for database vector i, a uniform u and takes the cluster c with
// cdf[c] <= u < cdf[c + 1] (binary search over the cumulative table, so a table of not-a-number
// entries still yields a cluster in range), then component d = centre[c][d] + deviation[c][d] * n.
// Query vectors are drawn the same way with keys of their own; the thread of database vector i
// also makes query vector i when i < num_queries.
//
// The same numbers on every platform. An instance and its judged distance must not depend on the
// machine that made them: every party generates the instance from the seed and must get the same
// vectors, bit for bit, on the x86-64 and AArch64 emulators and on every GPU. Hence:
//   * every float operation is one IEEE operation rounded to nearest. No multiply and add may be
//     contracted into a fused multiply-add (a single rounding instead of two gives other bits):
//     nvcc, and clang for AArch64, contract by default. The CPU build uses -ffp-contract=off, the
//     GPU build --fmad=false (device-module/CMakeLists.txt), and the GPU build keeps IEEE division
//     and square root and does not flush subnormals to zero;
//   * no library function whose result is not exactly specified: the only one called is the
//     square root, which IEEE 754 defines exactly (correctly rounded) and every platform here
//     implements so; exp, log, sin and the like are approximations that differ between libraries
//     and are not used (the normal draw is an integer sum for that reason);
//   * integer arithmetic and exact conversions (a 24-bit integer to float, a float to double)
//     everywhere else, and every draw depends only on the seed and its position.
// The host side of generation (the cluster count, the cumulative table) keeps the same rule.
//
// "evaluate_total_distance" runs as one thread: for each query i it takes database vector
// indexes[i] and adds the Euclidean distance between the two (squares summed in float per
// vector, distances summed in double) to the total. An index at or past database_size sets the
// code to 1 and stops; the total is then left as it was.
#include "zev_device.hpp"

namespace {

constexpr unsigned long long kGolden = 0x9E3779B97F4A7C15ull;

// Purposes of the draws; each gets its own key.
enum Purpose : unsigned long long {
  kCentre = 1,
  kDeviation = 2,
  kWeight = 3,
  kDatabaseCluster = 4,
  kDatabaseComponent = 5,
  kQueryCluster = 6,
  kQueryComponent = 7,
};

__device__ inline unsigned long long mix64(unsigned long long z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// The key of one purpose: the seed's four little-endian 64-bit words folded in, in order.
__device__ inline unsigned long long draw_key(const unsigned char* seed,
                                              unsigned long long purpose) {
  unsigned long long key = mix64(purpose * kGolden);
  for (int w = 0; w < 4; ++w) {
    unsigned long long word = 0;
    for (int b = 0; b < 8; ++b) word |= static_cast<unsigned long long>(seed[8 * w + b]) << (8 * b);
    key = mix64(key ^ word);
  }
  return key;
}

__device__ inline unsigned long long draw(unsigned long long key, unsigned long long counter) {
  return mix64(key + (counter + 1) * kGolden);
}

// [0, 1), 24 bits: the conversion and the scaling are exact.
__device__ inline float uniform(unsigned long long bits) {
  return static_cast<float>(static_cast<unsigned int>(bits >> 40)) * 5.9604644775390625e-8f;
}

// Mean 0, variance 1: four 16-bit uniforms summed exactly as integers; mean 4 * 32767.5, variance
// 4 * (65536^2 - 1) / 12, so the scale is sqrt(3) / 65536 (to float precision).
__device__ inline float normal(unsigned long long bits) {
  const unsigned int sum = static_cast<unsigned int>(bits & 0xFFFFu) +
                           static_cast<unsigned int>((bits >> 16) & 0xFFFFu) +
                           static_cast<unsigned int>((bits >> 32) & 0xFFFFu) +
                           static_cast<unsigned int>(bits >> 48);
  return (static_cast<float>(sum) - 131070.0f) * 2.6428688e-5f;
}

__device__ inline unsigned long long global_thread_x() {
  return static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}

// The cluster of a uniform u: the largest c < num_clusters with cdf[c] <= u (0 when none).
__device__ inline unsigned int pick_cluster(const float* cdf, unsigned int num_clusters, float u) {
  unsigned int lo = 0;
  unsigned int hi = num_clusters;
  while (hi - lo > 1) {
    const unsigned int mid = lo + (hi - lo) / 2;
    if (cdf[mid] <= u)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

// One vector of vector_dims components around cluster c.
__device__ inline void draw_vector(float* out, const float* centres, const float* deviations,
                                   unsigned int c, unsigned int vector_dims,
                                   unsigned long long component_key,
                                   unsigned long long first_counter) {
  const float* centre = centres + static_cast<unsigned long long>(c) * vector_dims;
  const float* deviation = deviations + static_cast<unsigned long long>(c) * vector_dims;
  for (unsigned int d = 0; d < vector_dims; ++d) {
    const float n = normal(draw(component_key, first_counter + d));
    out[d] = centre[d] + deviation[d] * n;
  }
}

}  // namespace

// One thread per cluster.
extern "C" __global__ void generate_clusters(const unsigned char* seed, float centre_width,
                                             unsigned int vector_dims, float spread,
                                             float spread_jitter, unsigned int num_clusters,
                                             float* cluster_table_a, float* cluster_table_b,
                                             float* cluster_weights) {
  const unsigned long long c = global_thread_x();
  if (c >= num_clusters) return;
  const unsigned long long centre_key = draw_key(seed, kCentre);
  const unsigned long long deviation_key = draw_key(seed, kDeviation);
  const unsigned long long weight_key = draw_key(seed, kWeight);
  const unsigned long long row = c * vector_dims;
  for (unsigned int d = 0; d < vector_dims; ++d) {
    const float u = uniform(draw(centre_key, row + d));
    cluster_table_a[row + d] = (u - 0.5f) * centre_width;
    const float n = normal(draw(deviation_key, row + d));
    cluster_table_b[row + d] = spread * (1.0f + spread_jitter * n);
  }
  cluster_weights[c] = 0.5f + uniform(draw(weight_key, c));
}
ZEV_KERNEL(generate_clusters)

// One thread per database vector; the first num_queries threads also make the query vectors.
extern "C" __global__ void generate_vectors(const unsigned char* seed, unsigned int database_size,
                                            unsigned int num_queries, unsigned int vector_dims,
                                            unsigned int num_clusters, const float* cluster_cdf,
                                            const float* cluster_table_a,
                                            const float* cluster_table_b, float* database_vectors,
                                            float* query_vectors) {
  const unsigned long long i = global_thread_x();
  if (i >= database_size) return;
  const unsigned long long first = i * vector_dims;
  {
    const float u = uniform(draw(draw_key(seed, kDatabaseCluster), i));
    const unsigned int c = pick_cluster(cluster_cdf, num_clusters, u);
    draw_vector(database_vectors + first, cluster_table_a, cluster_table_b, c, vector_dims,
                draw_key(seed, kDatabaseComponent), first);
  }
  if (i < num_queries) {
    const float u = uniform(draw(draw_key(seed, kQueryCluster), i));
    const unsigned int c = pick_cluster(cluster_cdf, num_clusters, u);
    draw_vector(query_vectors + first, cluster_table_a, cluster_table_b, c, vector_dims,
                draw_key(seed, kQueryComponent), first);
  }
}
ZEV_KERNEL(generate_vectors)

// One thread (grid and block 1 x 1 x 1). Codes: 0 success, 1 an index at or past database_size.
extern "C" __global__ void evaluate_total_distance(
    unsigned int vector_dims, unsigned int database_size, unsigned int num_queries,
    const float* query_vectors, const float* database_vectors, const unsigned long long* indexes,
    float* total_distance, unsigned int* error_code) {
  if (global_thread_x() != 0 || blockIdx.y != 0 || blockIdx.z != 0 || threadIdx.y != 0 ||
      threadIdx.z != 0) {
    return;
  }
  double total = 0.0;
  for (unsigned int q = 0; q < num_queries; ++q) {
    const unsigned long long index = indexes[q];
    if (index >= database_size) {
      error_code[0] = 1u;
      return;
    }
    const float* query = query_vectors + static_cast<unsigned long long>(q) * vector_dims;
    const float* vector = database_vectors + index * vector_dims;
    float squares = 0.0f;
    for (unsigned int d = 0; d < vector_dims; ++d) {
      const float diff = query[d] - vector[d];
      squares += diff * diff;
    }
    total += sqrt(static_cast<double>(squares));
  }
  total_distance[0] = static_cast<float>(total);
  error_code[0] = 0u;
}
ZEV_KERNEL(evaluate_total_distance)
