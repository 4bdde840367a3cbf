// A device module of the tests whose kernels carry the challenge kernels' names and parameter
// lists but do what a test tells them through the module's globals, so that the host side can be
// checked against results the real kernels never give (an unknown error code, a chosen total) and
// against what it passes in (parameters, seed, cumulative table, grid sizes).
#include "zev_device.hpp"

ZEV_DEVICE_MODULE()

// evaluate_total_distance: when scripted_writes is non-zero, writes scripted_total and
// scripted_code; otherwise leaves both buffers untouched.
ZEV_DEVICE_GLOBAL(float, scripted_total, 0.0f);
ZEV_DEVICE_GLOBAL(unsigned int, scripted_code, 0u);
ZEV_DEVICE_GLOBAL(unsigned int, scripted_writes, 1u);
// Threads that ran each generation kernel.
ZEV_DEVICE_GLOBAL(unsigned long long, clusters_threads, 0ull);
ZEV_DEVICE_GLOBAL(unsigned long long, vectors_threads, 0ull);

namespace {
__device__ inline unsigned long long global_thread_x() {
  return static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}
}  // namespace

// Weight of cluster c: c + 1. Thread 0 writes its value parameters into cluster_table_a[0..4].
extern "C" __global__ void generate_clusters(const unsigned char*, float constant0,
                                             unsigned int vector_dims, float constant1,
                                             float constant2, unsigned int num_clusters,
                                             float* cluster_table_a, float*,
                                             float* cluster_weights) {
  atomicAdd(&clusters_threads, 1ull);
  const unsigned long long c = global_thread_x();
  if (c >= num_clusters) return;
  cluster_weights[c] = static_cast<float>(c + 1);
  if (c == 0) {
    cluster_table_a[0] = constant0;
    cluster_table_a[1] = static_cast<float>(vector_dims);
    cluster_table_a[2] = constant1;
    cluster_table_a[3] = constant2;
    cluster_table_a[4] = static_cast<float>(num_clusters);
  }
}
ZEV_KERNEL(generate_clusters)

// Thread 0 writes into the query buffer: cluster_table_a[0..4], then its own four value
// parameters, then the 32 seed bytes, then the num_clusters + 1 entries of the cumulative table.
extern "C" __global__ void generate_vectors(const unsigned char* seed, unsigned int database_size,
                                            unsigned int num_queries, unsigned int vector_dims,
                                            unsigned int num_clusters, const float* cluster_cdf,
                                            const float* cluster_table_a, const float*, float*,
                                            float* query_vectors) {
  atomicAdd(&vectors_threads, 1ull);
  if (global_thread_x() != 0) return;
  float* out = query_vectors;
  for (int i = 0; i < 5; ++i) *out++ = cluster_table_a[i];
  *out++ = static_cast<float>(database_size);
  *out++ = static_cast<float>(num_queries);
  *out++ = static_cast<float>(vector_dims);
  *out++ = static_cast<float>(num_clusters);
  for (int i = 0; i < 32; ++i) *out++ = static_cast<float>(seed[i]);
  for (unsigned int i = 0; i <= num_clusters; ++i) *out++ = cluster_cdf[i];
}
ZEV_KERNEL(generate_vectors)

extern "C" __global__ void evaluate_total_distance(unsigned int, unsigned int, unsigned int,
                                                   const float*, const float*,
                                                   const unsigned long long*, float* total_distance,
                                                   unsigned int* error_code) {
  if (scripted_writes == 0u) return;
  total_distance[0] = scripted_total;
  error_code[0] = scripted_code;
}
ZEV_KERNEL(evaluate_total_distance)
