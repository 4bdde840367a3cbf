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
// afresh. Ties keep the lower database index: the result is that of scanning the rows in order
// and letting only a strictly smaller score replace the best.
//
// The scan goes in chunks of kChunk rows. A chunk's smallest score is found first, in kLanes
// interleaved lanes that the compiler keeps in vector registers, with no row numbers to carry;
// only when it is strictly smaller than the running best (rarely, after the first few chunks)
// is the chunk scanned again in order for the row, exactly as the in-order scan would replace
// the best. A NaN score never replaces anything in either: it is never smaller.
namespace {
constexpr unsigned kLanes = 8;
constexpr unsigned kChunk = 8 * kLanes;

// One expression for both passes, so that both round it alike.
__device__ inline float exact_search_score(float norm, float product) {
  return norm - 2.0f * product;
}
}  // namespace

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
  unsigned int begin = 0;
  if (first_index == 0) {
    if (database_block == 0) return;
    best = exact_search_score(norms[0], column[0]);
    index = 0;
    begin = 1;
  } else {
    best = best_score[j];
    index = best_index[j];
  }
  unsigned int r = begin;
  for (; r + kChunk <= database_block; r += kChunk) {
    float lane_min[kLanes];
    for (unsigned l = 0; l < kLanes; ++l) lane_min[l] = __builtin_inff();
    for (unsigned k = 0; k < kChunk; k += kLanes) {
      for (unsigned l = 0; l < kLanes; ++l) {
        const float score = exact_search_score(norms[r + k + l], column[r + k + l]);
        lane_min[l] = score < lane_min[l] ? score : lane_min[l];
      }
    }
    float chunk_min = lane_min[0];
    for (unsigned l = 1; l < kLanes; ++l) {
      chunk_min = lane_min[l] < chunk_min ? lane_min[l] : chunk_min;
    }
    if (!(chunk_min < best)) continue;
    for (unsigned int k = r; k < r + kChunk; ++k) {
      const float score = exact_search_score(norms[k], column[k]);
      if (score < best) {
        best = score;
        index = first_index + k;
      }
    }
  }
  for (; r < database_block; ++r) {
    const float score = exact_search_score(norms[r], column[r]);
    if (score < best) {
      best = score;
      index = first_index + r;
    }
  }
  best_score[j] = best;
  best_index[j] = index;
}
ZEV_KERNEL(exact_search_argmin)
