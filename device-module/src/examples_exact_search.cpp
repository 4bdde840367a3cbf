// Kernels of the example solver in examples/exact_search: exact nearest-neighbour search by the
// norm expansion |d - q|^2 = |d|^2 - 2 d.q + |q|^2, with the products d.q made by cuBLAS.
//
// The solver works on one block of database vectors against one block of queries at a time:
//   "exact_search_norms"   one thread per database vector of the block: its squared norm
//   "exact_search_argmin"  one thread per query of the block: scans the query's column of dot
//                          products (contiguous, database_block floats) and keeps the database
//                          vector with the smallest |d|^2 - 2 d.q seen so far over all blocks
// Neither kernel uses shared memory or barriers: each thread works on its own vector or column.
// On a GPU a warp-wide reduction per query would read the products coalesced; this form is the
// plainest correct one and runs unchanged on the emulator.
#include "zev_device.hpp"

namespace {

__device__ inline unsigned long long exact_search_thread() {
  return static_cast<unsigned long long>(blockIdx.x) * blockDim.x + threadIdx.x;
}

}  // namespace

// norms[i] = sum over d of vectors[i * vector_dims + d]^2, for i < count.
extern "C" __global__ void exact_search_norms(const float* vectors, unsigned int count,
                                              unsigned int vector_dims, float* norms) {
  const unsigned long long i = exact_search_thread();
  if (i >= count) return;
  const float* v = vectors + i * vector_dims;
  float sum = 0.0f;
  for (unsigned int d = 0; d < vector_dims; ++d) sum += v[d] * v[d];
  norms[i] = sum;
}
ZEV_KERNEL(exact_search_norms)

// For query j < query_count of the block: products holds, column-major, database_block rows
// (database vectors first_index .. first_index + database_block - 1) by query_count columns, so
// the products of query j are products[j * database_block + r]. The running best of query j is
// best_score[j] (|d|^2 - 2 d.q) and best_index[j]; a block with first_index 0 starts them
// afresh. Ties keep the lower database index: rows are scanned in order and only a strictly
// smaller score replaces the best.
extern "C" __global__ void exact_search_argmin(const float* products, const float* norms,
                                               unsigned int database_block,
                                               unsigned int query_count,
                                               unsigned long long first_index, float* best_score,
                                               unsigned long long* best_index) {
  const unsigned long long j = exact_search_thread();
  if (j >= query_count) return;
  const float* column = products + j * database_block;
  float best = 0.0f;
  unsigned long long index = 0;
  unsigned int r = 0;
  if (first_index == 0) {
    if (database_block == 0) return;
    best = norms[0] - 2.0f * column[0];
    index = 0;
    r = 1;
  } else {
    best = best_score[j];
    index = best_index[j];
  }
  for (; r < database_block; ++r) {
    const float score = norms[r] - 2.0f * column[r];
    if (score < best) {
      best = score;
      index = first_index + r;
    }
  }
  best_score[j] = best;
  best_index[j] = index;
}
ZEV_KERNEL(exact_search_argmin)
