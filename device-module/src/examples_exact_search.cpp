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
// The scan runs in kLanes interleaved lanes (lane l sees rows l, l + kLanes, ...), each keeping
// its own first strictly smallest score, so that the compiler can keep the lanes in one vector
// register; the lanes are then merged, the smaller score winning and equal scores going to the
// lower row, and the block's winner replaces the running best only when strictly smaller. That
// is the in-order scan's answer: a NaN score never replaces anything in either, and a lane that
// saw nothing smaller than +infinity has no row.
namespace {
constexpr unsigned kLanes = 8;
constexpr unsigned kNoRow = 0xffffffffu;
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
    best = norms[0] - 2.0f * column[0];
    index = 0;
    begin = 1;
  } else {
    best = best_score[j];
    index = best_index[j];
  }
  float lane_score[kLanes];
  unsigned int lane_row[kLanes];
  for (unsigned l = 0; l < kLanes; ++l) {
    lane_score[l] = __builtin_inff();
    lane_row[l] = kNoRow;
  }
  unsigned int r = begin;
  for (; r + kLanes <= database_block; r += kLanes) {
    for (unsigned l = 0; l < kLanes; ++l) {
      const float score = norms[r + l] - 2.0f * column[r + l];
      const bool smaller = score < lane_score[l];
      lane_score[l] = smaller ? score : lane_score[l];
      lane_row[l] = smaller ? r + l : lane_row[l];
    }
  }
  for (unsigned l = 0; r < database_block; ++r, ++l) {
    const float score = norms[r] - 2.0f * column[r];
    if (score < lane_score[l]) {
      lane_score[l] = score;
      lane_row[l] = r;
    }
  }
  float block_score = __builtin_inff();
  unsigned int block_row = kNoRow;
  for (unsigned l = 0; l < kLanes; ++l) {
    if (lane_row[l] == kNoRow) continue;
    if (lane_score[l] < block_score || (lane_score[l] == block_score && lane_row[l] < block_row)) {
      block_score = lane_score[l];
      block_row = lane_row[l];
    }
  }
  if (block_row != kNoRow && block_score < best) {
    best = block_score;
    index = first_index + block_row;
  }
  best_score[j] = best;
  best_index[j] = index;
}
ZEV_KERNEL(exact_search_argmin)
