// Kernels of the kinds people write for GPUs, each registered plainly (the emulator finds out
// which of them cooperate), each correct at any block size. The emulator's tests run every one
// at several block sizes against a reference computed on the host.
#include <cooperative_groups.h>

#include "zev_device.hpp"

namespace cg = cooperative_groups;

// One unit with the module's other sources in the GPU build: names of their own.
namespace kinds {
constexpr unsigned kMaxThreads = 256;  // the largest block these kernels are launched with
constexpr unsigned kBins = 64;
constexpr unsigned kTile = 16;
}  // namespace kinds

// Per block, the sum of its elements by a tree in shared memory (any block size).
extern "C" __global__ void kind_tree_sum(const int* in, unsigned n, int* block_sums) {
  __shared__ int partial[kinds::kMaxThreads];
  const unsigned t = threadIdx.x;
  const unsigned i = blockIdx.x * blockDim.x + t;
  partial[t] = i < n ? in[i] : 0;
  __syncthreads();
  for (unsigned stride = 1; stride < blockDim.x; stride *= 2) {
    if (t % (2 * stride) == 0 && t + stride < blockDim.x) partial[t] += partial[t + stride];
    __syncthreads();
  }
  if (t == 0) block_sums[blockIdx.x] = partial[0];
}
ZEV_KERNEL(kind_tree_sum)

// out = the transpose of the `rows` × `cols` matrix in, one 32 × 32 tile per block through a
// padded tile in shared memory (no bank conflicts on a GPU).
extern "C" __global__ void kind_transpose(const float* in, float* out, unsigned rows,
                                          unsigned cols) {
  __shared__ float tile[32][33];
  const unsigned r0 = blockIdx.y * 32, c0 = blockIdx.x * 32;
  for (unsigned k = threadIdx.x; k < 32 * 32; k += blockDim.x) {
    const unsigned r = r0 + k / 32, c = c0 + k % 32;
    if (r < rows && c < cols) tile[k / 32][k % 32] = in[r * cols + c];
  }
  __syncthreads();
  for (unsigned k = threadIdx.x; k < 32 * 32; k += blockDim.x) {
    const unsigned c = c0 + k / 32, r = r0 + k % 32;  // out is cols × rows
    if (r < rows && c < cols) out[c * rows + r] = tile[k % 32][k / 32];
  }
}
ZEV_KERNEL(kind_transpose)

// A histogram of values modulo 64: counted per block in shared memory, then added to the global
// bins.
extern "C" __global__ void kind_histogram(const unsigned* in, unsigned n, unsigned* bins) {
  __shared__ unsigned local[kinds::kBins];
  for (unsigned b = threadIdx.x; b < kinds::kBins; b += blockDim.x) local[b] = 0;
  __syncthreads();
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    atomicAdd(&local[in[i] % kinds::kBins], 1u);
  }
  __syncthreads();
  for (unsigned b = threadIdx.x; b < kinds::kBins; b += blockDim.x) {
    if (local[b] != 0) atomicAdd(&bins[b], local[b]);
  }
}
ZEV_KERNEL(kind_histogram)

// The sum of n integers: each warp adds its lanes' values by shuffles (a partial warp at the
// block's end takes only its own lanes), lane 0 adds the warp's sum to *total.
extern "C" __global__ void kind_warp_sum(const int* in, unsigned n, int* total) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned lane = threadIdx.x % warpSize;
  const unsigned lanes = __activemask();
  int v = i < n ? in[i] : 0;
  for (int offset = warpSize / 2; offset > 0; offset /= 2) {
    const int other = __shfl_down_sync(lanes, v, offset);
    if (lane + offset < warpSize && (lanes >> (lane + offset) & 1u)) v += other;
  }
  if (lane == 0) atomicAdd(total, v);
}
ZEV_KERNEL(kind_warp_sum)

// Per block, the inclusive prefix sums of its elements (Hillis-Steele, double-buffered).
extern "C" __global__ void kind_scan(const int* in, unsigned n, int* out) {
  __shared__ int buffer[2][kinds::kMaxThreads];
  const unsigned t = threadIdx.x;
  const unsigned i = blockIdx.x * blockDim.x + t;
  unsigned from = 0;
  buffer[0][t] = i < n ? in[i] : 0;
  __syncthreads();
  for (unsigned offset = 1; offset < blockDim.x; offset *= 2) {
    const int v = buffer[from][t] + (t >= offset ? buffer[from][t - offset] : 0);
    buffer[1 - from][t] = v;
    from = 1 - from;
    __syncthreads();
  }
  if (i < n) out[i] = buffer[from][t];
}
ZEV_KERNEL(kind_scan)

// data[i] *= factor, for any element type; found under the name nvcc gives scale<float>.
template <class T>
__global__ void kind_scale(T* data, T factor, unsigned n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) data[i] *= factor;
}
template __global__ void kind_scale<float>(float*, float, unsigned);
ZEV_KERNEL_NAMED(kind_scale<float>, _Z10kind_scaleIfEvPT_S0_j)

// __device__ helpers, one of them never inlined.
__device__ __forceinline__ float kind_square(float x) { return x * x; }
__device__ __noinline__ float kind_norm2(float x, float y) {
  return kind_square(x) + kind_square(y);
}
extern "C" __global__ void __launch_bounds__(256) kind_helpers(const float2* in, float* out,
                                                                unsigned n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = kind_norm2(in[i].x, in[i].y);
}
ZEV_KERNEL(kind_helpers)

// A polynomial whose coefficients the host writes into constant memory.
__constant__ float kind_coefficients[4];
ZEV_GLOBAL(kind_coefficients)
extern "C" __global__ void kind_polynomial(const float* x, float* y, unsigned n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i >= n) return;
  float v = 0.0f;
  for (int k = 3; k >= 0; --k) v = v * x[i] + kind_coefficients[k];
  y[i] = v;
}
ZEV_KERNEL(kind_polynomial)

// Thread 0 of block 0 prints the size; every thread writes its index.
extern "C" __global__ void kind_printf(unsigned* out, unsigned n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i == 0) printf("kind_printf: %u elements\n", n);
  if (i < n) out[i] = i;
}
ZEV_KERNEL(kind_printf)

// y = a x + y over a grid smaller than the data.
extern "C" __global__ void kind_saxpy(float a, const float* x, float* y, unsigned n) {
  for (unsigned i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += blockDim.x * gridDim.x) {
    y[i] = a * x[i] + y[i];
  }
}
ZEV_KERNEL(kind_saxpy)

// The largest element, by a float atomicMax made of atomicCAS. The first guess at the current
// value is the caller's own (a plain read would race with the other threads' CAS on a CPU).
__device__ float kind_atomic_max(float* address, float value) {
  int* bits = reinterpret_cast<int*>(address);
  int old = __float_as_int(value), assumed;
  do {
    assumed = old;
    old = atomicCAS(bits, assumed, __float_as_int(fmaxf(value, __int_as_float(assumed))));
  } while (assumed != old);
  return __int_as_float(old);
}
extern "C" __global__ void kind_max(const float* in, unsigned n, float* result) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) kind_atomic_max(result, in[i]);
}
ZEV_KERNEL(kind_max)

// Read-only loads through __ldg.
extern "C" __global__ void kind_ldg(const float* __restrict__ in, float* __restrict__ out,
                                    unsigned n) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (i < n) out[i] = 2.0f * __ldg(&in[i]);
}
ZEV_KERNEL(kind_ldg)

// Each block reverses its part of the data through dynamic shared memory (blockDim.x floats).
extern "C" __global__ void kind_reverse(float* data, unsigned n) {
  extern __shared__ float kind_staged[];
  const unsigned first = blockIdx.x * blockDim.x;
  const unsigned count = min(blockDim.x, n - first);
  const unsigned t = threadIdx.x;
  if (t < count) kind_staged[t] = data[first + t];
  __syncthreads();
  if (t < count) data[first + t] = kind_staged[count - 1 - t];
}
ZEV_KERNEL(kind_reverse)

// c = a × b for n × n row-major matrices: per block a 16 × 16 tile of c, built from 16 × 16
// tiles of a and b staged in shared memory by however many threads the block has.
extern "C" __global__ void kind_matmul(const float* a, const float* b, float* c, unsigned n) {
  __shared__ float ta[kinds::kTile][kinds::kTile];
  __shared__ float tb[kinds::kTile][kinds::kTile];
  float sum[kinds::kTile * kinds::kTile];  // this thread's elements of the tile (all of them for one thread)
  const unsigned row0 = blockIdx.y * kinds::kTile, col0 = blockIdx.x * kinds::kTile;
  unsigned mine = 0;
  for (unsigned e = threadIdx.x; e < kinds::kTile * kinds::kTile; e += blockDim.x) sum[mine++] = 0.0f;
  for (unsigned t0 = 0; t0 < n; t0 += kinds::kTile) {
    for (unsigned e = threadIdx.x; e < kinds::kTile * kinds::kTile; e += blockDim.x) {
      const unsigned r = e / kinds::kTile, k = e % kinds::kTile;
      ta[r][k] = row0 + r < n && t0 + k < n ? a[(row0 + r) * n + t0 + k] : 0.0f;
      tb[r][k] = t0 + r < n && col0 + k < n ? b[(t0 + r) * n + col0 + k] : 0.0f;
    }
    __syncthreads();
    unsigned m = 0;
    for (unsigned e = threadIdx.x; e < kinds::kTile * kinds::kTile; e += blockDim.x, ++m) {
      const unsigned r = e / kinds::kTile, col = e % kinds::kTile;
      for (unsigned k = 0; k < kinds::kTile; ++k) sum[m] += ta[r][k] * tb[k][col];
    }
    __syncthreads();
  }
  unsigned m = 0;
  for (unsigned e = threadIdx.x; e < kinds::kTile * kinds::kTile; e += blockDim.x, ++m) {
    const unsigned r = row0 + e / kinds::kTile, col = col0 + e % kinds::kTile;
    if (r < n && col < n) c[r * n + col] = sum[m];
  }
}
ZEV_KERNEL(kind_matmul)

// Threads past the end leave before the barrier (they no longer hold it up), the others add
// their right neighbour's element within the block.
extern "C" __global__ void kind_early_exit(const int* in, unsigned n, int* out) {
  __shared__ int staged[kinds::kMaxThreads];
  const unsigned t = threadIdx.x;
  const unsigned i = blockIdx.x * blockDim.x + t;
  if (i >= n) return;
  staged[t] = in[i];
  __syncthreads();
  const unsigned count = min(blockDim.x, n - blockIdx.x * blockDim.x);
  out[i] = staged[t] + staged[(t + 1) % count];
}
ZEV_KERNEL(kind_early_exit)

// The sum of n integers with cooperative groups: whole tiles of 32 add by tile shuffles, a
// partial tile at the block's end through shared memory.
extern "C" __global__ void kind_groups(const int* in, unsigned n, int* total) {
  cg::thread_block block = cg::this_thread_block();
  cg::thread_block_tile<32> tile = cg::tiled_partition<32>(block);
  __shared__ int values[kinds::kMaxThreads];
  const unsigned rank = block.thread_rank();
  const unsigned i = blockIdx.x * block.size() + rank;
  values[rank] = i < n ? in[i] : 0;
  block.sync();
  const unsigned first = tile.meta_group_rank() * 32;
  if (first + 32 <= block.size()) {
    int v = values[rank];
    for (unsigned offset = 16; offset > 0; offset /= 2) v += tile.shfl_down(v, offset);
    const unsigned odd = tile.ballot(values[rank] & 1);
    if (tile.thread_rank() == 0) {
      atomicAdd(total, v);
      atomicAdd(total + 1, __popc(odd));
    }
  } else if (rank == first) {
    int v = 0, odd = 0;
    for (unsigned k = first; k < block.size(); ++k) {
      v += values[k];
      odd += values[k] & 1;
    }
    atomicAdd(total, v);
    atomicAdd(total + 1, odd);
  }
}
ZEV_KERNEL(kind_groups)

// The device names of zev_device.hpp at work, for one warp: out[k] holds the k-th result (as
// bits where it is a float), checked by the host against what a GPU gives.
struct __align__(16) kind_aligned {
  float v;
};
__device__ unsigned kind_counter;
ZEV_GLOBAL(kind_counter)
ZEV_DEVICE_GLOBAL(int[3], kind_table, {7, 8, 9});
extern "C" __global__ void kind_names(const float* in, unsigned* out) {
  const unsigned lane = threadIdx.x;
  const unsigned sum = __reduce_add_sync(0xffffffffu, lane);
  const int low = __reduce_min_sync(0xffffffffu, static_cast<int>(lane) - 5);
  const unsigned high = __reduce_max_sync(0xffffffffu, lane * 3);
  atomicInc(&kind_counter, 20u);  // 32 increments wrapping after 20: 11 left
  atomicAdd_block(&out[31], 1u);
  if (lane != 0) return;
  const long long t0 = clock64();
  out[0] = sum;
  out[1] = static_cast<unsigned>(low);
  out[2] = high;
  out[3] = static_cast<unsigned>(min(-3, 5u) == 5u);  // unsigned comparison, as on a GPU
  out[4] = __float_as_uint(max(2.5f, -1.5f));
  out[5] = static_cast<unsigned>(__float_as_int(-2.0f));
  out[6] = __float_as_uint(__int_as_float(0x3f800000));
  out[7] = __brev(1u);
  out[8] = __umulhi(0x80000000u, 6u);
  out[9] = __float_as_uint(rsqrtf(4.0f));
  out[10] = __float_as_uint(__fdividef(1.0f, 4.0f));
  out[11] = __float_as_uint(__saturatef(-1.0f)) | __float_as_uint(__saturatef(nanf(""))) << 1;
  out[12] = __float_as_uint(__saturatef(2.5f));
  out[13] = __float_as_uint(__fmaf_rn(2.0f, 3.0f, 1.0f));
  const float4 v = make_float4(in[0], in[1], in[2], in[3]);
  out[14] = __float_as_uint(__ldg(&in[1]) + v.w);
  out[15] = static_cast<unsigned>(alignof(float4) * 100 + alignof(float2) * 10 + alignof(kind_aligned) % 10);
  unsigned wrapped = 3;
  out[16] = atomicInc(&wrapped, 3u) * 10 + wrapped;  // 3 wraps to 0
  unsigned down = 0;
  out[17] = atomicDec(&down, 5u) * 10 + down;  // 0 wraps to 5
  out[18] = static_cast<unsigned>(clock64() >= t0);
  out[19] = static_cast<unsigned>(kind_table[0] + kind_table[2]);
  const int2 pair = make_int2(4, -4);
  out[20] = static_cast<unsigned>(pair.x * 10 + pair.y);
}
ZEV_KERNEL(kind_names)
