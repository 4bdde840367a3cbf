// Small kernels for tests of the emulator and of the device layer's ordering. Elements that
// other streams may read while a kernel runs are accessed with relaxed atomics, so that a
// missing ordering shows up as stale data rather than as undefined behaviour.
#include "zev_device.hpp"

namespace {

__device__ inline unsigned long long global_thread() {
  const unsigned long long block =
      (static_cast<unsigned long long>(blockIdx.z) * gridDim.y + blockIdx.y) * gridDim.x +
      blockIdx.x;
  const unsigned long long thread = (threadIdx.z * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
  return block * (blockDim.x * blockDim.y * blockDim.z) + thread;
}

__device__ inline unsigned long long thread_count() {
  return static_cast<unsigned long long>(gridDim.x) * gridDim.y * gridDim.z * blockDim.x *
         blockDim.y * blockDim.z;
}

}  // namespace

// Writes out[i] = first + i for i < n, each element after a pause of `delay_us` microseconds,
// the elements of one thread in a grid-stride loop.
extern "C" __global__ void slow_writer(unsigned int* out, unsigned int n, unsigned int first,
                                       unsigned int delay_us) {
  for (unsigned long long i = global_thread(); i < n; i += thread_count()) {
    zev_sleep_ns(delay_us * 1000u);
    zev_store_relaxed(&out[i], static_cast<unsigned int>(first + i));
  }
}
ZEV_KERNEL(slow_writer)

// Copies n elements: out[i] = in[i].
extern "C" __global__ void reader(const unsigned int* in, unsigned int* out, unsigned int n) {
  for (unsigned long long i = global_thread(); i < n; i += thread_count()) {
    zev_store_relaxed(&out[i], zev_load_relaxed(&in[i]));
  }
}
ZEV_KERNEL(reader)

// Every thread of the grid writes its linear index into ids[index] (below n) and counts itself
// into *threads: shows the launch geometry and the block and thread indices.
extern "C" __global__ void thread_ids(unsigned int* ids, unsigned int n,
                                      unsigned long long* threads) {
  const unsigned long long id = global_thread();
  if (id < n) ids[id] = static_cast<unsigned int>(id);
  atomicAdd(threads, 1ull);
}
ZEV_KERNEL(thread_ids)

// Adds `value` to every element of a float buffer, with a float atomic per element.
extern "C" __global__ void add_float(float* data, unsigned int n, float value) {
  for (unsigned long long i = global_thread(); i < n; i += thread_count()) atomicAdd(&data[i], value);
}
ZEV_KERNEL(add_float)

// A device fault.
extern "C" __global__ void trap_kernel() { zev_trap(); }
ZEV_KERNEL(trap_kernel)

// c[i] = a[i] + b[i] for i < n: the kernel of the usual first driver client.
extern "C" __global__ void vector_add(const float* a, const float* b, float* c, int n) {
  const int i = static_cast<int>(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < n) c[i] = a[i] + b[i];
}
ZEV_KERNEL(vector_add)
