// Kernels whose threads cooperate: tiles and reductions in shared memory with barriers, warp
// shuffles and votes, dynamic shared memory, and a barrier that not every thread reaches. They
// are written as for a GPU; tests and benchmarks of the emulator run them.
#include "zev_device.hpp"

namespace {
constexpr unsigned kTile = 16;
}  // namespace

// c = a × b for n × n row-major matrices, one 16 × 16 tile of c per block of 16 × 16 threads:
// each step stages a tile of a and of b in shared memory between two barriers.
extern "C" __global__ void matmul_tiled(const float* a, const float* b, float* c, unsigned n) {
  __shared__ float ta[kTile][kTile];
  __shared__ float tb[kTile][kTile];
  const unsigned row = blockIdx.y * kTile + threadIdx.y;
  const unsigned col = blockIdx.x * kTile + threadIdx.x;
  float sum = 0.0f;
  for (unsigned t = 0; t < n; t += kTile) {
    ta[threadIdx.y][threadIdx.x] =
        row < n && t + threadIdx.x < n ? a[row * n + t + threadIdx.x] : 0.0f;
    tb[threadIdx.y][threadIdx.x] =
        col < n && t + threadIdx.y < n ? b[(t + threadIdx.y) * n + col] : 0.0f;
    __syncthreads();
    for (unsigned k = 0; k < kTile; ++k) sum += ta[threadIdx.y][k] * tb[k][threadIdx.x];
    __syncthreads();
  }
  if (row < n && col < n) c[row * n + col] = sum;
}
ZEV_COOPERATIVE_KERNEL(matmul_tiled)

// The same product, one element per thread straight from global memory.
extern "C" __global__ void matmul_naive(const float* a, const float* b, float* c, unsigned n) {
  const unsigned row = blockIdx.y * blockDim.y + threadIdx.y;
  const unsigned col = blockIdx.x * blockDim.x + threadIdx.x;
  if (row >= n || col >= n) return;
  float sum = 0.0f;
  for (unsigned k = 0; k < n; ++k) sum += a[row * n + k] * b[k * n + col];
  c[row * n + col] = sum;
}
ZEV_KERNEL(matmul_naive)

// Per block (up to 1024 threads, a power of two): sums[block] = the sum of its elements by a tree
// in shared memory; odd[block] = its odd elements, counted three ways that must agree
// (an atomic on a shared counter, __syncthreads_count, and the _and/_or forms as flags).
extern "C" __global__ void block_sum(const unsigned* in, unsigned n, unsigned long long* sums,
                                     unsigned* odd) {
  __shared__ unsigned long long partial[1024];
  __shared__ unsigned odd_count;
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  const unsigned v = i < n ? in[i] : 0u;
  if (threadIdx.x == 0) odd_count = 0;
  partial[threadIdx.x] = v;
  __syncthreads();
  atomicAdd(&odd_count, v & 1u);
  const int counted = __syncthreads_count(v & 1u);
  const int all_odd = __syncthreads_and(v & 1u);
  const int any_odd = __syncthreads_or(v & 1u);
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (threadIdx.x < stride) partial[threadIdx.x] += partial[threadIdx.x + stride];
    __syncthreads();
  }
  if (threadIdx.x == 0) {
    sums[blockIdx.x] = partial[0];
    odd[4 * blockIdx.x] = odd_count;
    odd[4 * blockIdx.x + 1] = static_cast<unsigned>(counted);
    odd[4 * blockIdx.x + 2] = static_cast<unsigned>(all_odd);
    odd[4 * blockIdx.x + 3] = static_cast<unsigned>(any_odd);
  }
}
ZEV_COOPERATIVE_KERNEL(block_sum)

// Sum of n integers: each warp reduces its values with __shfl_down_sync, lane 0 adds the warp's
// sum to *total with a global atomic.
extern "C" __global__ void warp_sum(const int* in, unsigned n, int* total) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  int v = i < n ? in[i] : 0;
  for (int offset = warpSize / 2; offset > 0; offset /= 2)
    v += __shfl_down_sync(0xffffffffu, v, offset);
  if (threadIdx.x % warpSize == 0) atomicAdd(total, v);
}
ZEV_COOPERATIVE_KERNEL(warp_sum)

// One block: for thread t with value in[t], out[k * blockDim.x + t] holds the k-th of these
// warp operations (the host recomputes them lane by lane).
extern "C" __global__ void warp_ops(const int* in, int* out) {
  const unsigned t = threadIdx.x, n = blockDim.x;
  const int v = in[t];
  out[0 * n + t] = __shfl_sync(0xffffffffu, v, 3);
  out[1 * n + t] = __shfl_up_sync(0xffffffffu, v, 1);
  out[2 * n + t] = __shfl_down_sync(0xffffffffu, v, 2);
  out[3 * n + t] = __shfl_xor_sync(0xffffffffu, v, 5);
  out[4 * n + t] = __shfl_sync(0xffffffffu, v, 1, 8);
  out[5 * n + t] = __shfl_down_sync(0xffffffffu, v, 3, 8);
  out[6 * n + t] = static_cast<int>(__ballot_sync(0xffffffffu, v & 1));
  out[7 * n + t] = __any_sync(0xffffffffu, v > 90);
  out[8 * n + t] = __all_sync(0xffffffffu, v >= 0);
  int butterfly = v;
  for (int m = 16; m > 0; m /= 2) butterfly += __shfl_xor_sync(0xffffffffu, butterfly, m);
  out[9 * n + t] = butterfly;
  __syncwarp();
  // Only the even lanes take part: a mask of their own.
  out[10 * n + t] = t % 2 == 0 ? __shfl_sync(0x55555555u, v, 0) : -1;
}
ZEV_COOPERATIVE_KERNEL(warp_ops)

// One block: stages in[0..count) in dynamic shared memory (sized by the launch), then thread t
// sums every blockDim.x-th element from the end, so each thread reads what others wrote.
extern "C" __global__ void dynamic_sum(const float* in, unsigned count, float* out) {
  extern __shared__ float staged[];
  for (unsigned i = threadIdx.x; i < count; i += blockDim.x) staged[i] = in[i];
  __syncthreads();
  float sum = 0.0f;
  for (unsigned i = threadIdx.x; i < count; i += blockDim.x) sum += staged[count - 1 - i];
  out[threadIdx.x] = sum;
}
ZEV_COOPERATIVE_KERNEL(dynamic_sum)

// The first `split` threads wait at the block's barrier, the others at their warp's: a GPU would
// hang wherever a warp has threads at both.
extern "C" __global__ void divergent_barrier(unsigned split, unsigned* out) {
  if (threadIdx.x < split) {
    __syncthreads();
  } else {
    __syncwarp();
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}
ZEV_COOPERATIVE_KERNEL(divergent_barrier)

// Half the lanes of each warp shuffle with a full mask, the other half wait at the block's
// barrier: neither ever completes.
extern "C" __global__ void divergent_shuffle(unsigned* out) {
  unsigned v = threadIdx.x;
  if (threadIdx.x % 2 == 0) {
    v = __shfl_sync(0xffffffffu, v, 0);
  } else {
    __syncthreads();
  }
  out[blockIdx.x * blockDim.x + threadIdx.x] = v;
}
ZEV_COOPERATIVE_KERNEL(divergent_shuffle)

// Thread `faulty` traps between two barriers while the others wait at the second.
extern "C" __global__ void trap_between_barriers(unsigned faulty, unsigned* out) {
  __syncthreads();
  if (threadIdx.x == faulty) zev_trap();
  __syncthreads();
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
}
ZEV_COOPERATIVE_KERNEL(trap_between_barriers)

// Thread 0 never waits but the others do: without the hint the emulator takes it for a plain
// kernel, and the launch fails with the advice to register it as cooperative.
extern "C" __global__ void barrier_after_thread_zero(unsigned* out) {
  out[blockIdx.x * blockDim.x + threadIdx.x] = 1;
  if (threadIdx.x == 0) return;
  __syncthreads();
}
ZEV_KERNEL(barrier_after_thread_zero)

// For the emulator's benchmarks: the same trivial body as a plain kernel, with every thread as a
// fiber, and with one barrier; and arithmetic without memory traffic for scaling with threads.
extern "C" __global__ void mark_plain(unsigned* out) { out[blockIdx.x] = threadIdx.x; }
ZEV_KERNEL(mark_plain)

extern "C" __global__ void mark_fibers(unsigned* out) { out[blockIdx.x] = threadIdx.x; }
ZEV_COOPERATIVE_KERNEL(mark_fibers)

extern "C" __global__ void mark_barrier(unsigned* out) {
  __syncthreads();
  out[blockIdx.x] = threadIdx.x;
}
ZEV_COOPERATIVE_KERNEL(mark_barrier)

// `rounds` steps of an integer mix per thread; each block leaves one word.
extern "C" __global__ void mix_rounds(unsigned* out, unsigned rounds) {
  unsigned x = blockIdx.x * blockDim.x + threadIdx.x + 1u;
  for (unsigned r = 0; r < rounds; ++r) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
  }
  if (x == 0u) out[blockIdx.x] = threadIdx.x;  // never: keeps the loop
  if (threadIdx.x == 0) out[blockIdx.x] = x;
}
ZEV_KERNEL(mix_rounds)

// For the barrier benchmark: per block of 256 threads, the sum of its elements by a tree in
// shared memory (nine barriers per thread), and a plain kernel that reads and writes the same
// elements without barriers, as its reference.
extern "C" __global__ void reduce_shared(const float* in, float* sums) {
  __shared__ float partial[256];
  const unsigned t = threadIdx.x;
  partial[t] = in[blockIdx.x * blockDim.x + t];
  __syncthreads();
  for (unsigned stride = blockDim.x / 2; stride > 0; stride /= 2) {
    if (t < stride) partial[t] += partial[t + stride];
    __syncthreads();
  }
  if (t == 0) sums[blockIdx.x] = partial[0];
}
ZEV_COOPERATIVE_KERNEL(reduce_shared)

extern "C" __global__ void reduce_plain(const float* in, float* sums) {
  const unsigned i = blockIdx.x * blockDim.x + threadIdx.x;
  if (in[i] == -1.0f) sums[blockIdx.x] = in[i];  // never: the elements are not negative
}
ZEV_KERNEL(reduce_plain)
