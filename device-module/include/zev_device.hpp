// The kernel source header: the same kernel source compiles as CUDA (nvcc, for GPUs) and as C++
// into a CPU shared library that the emulator loads as a device module.
//
// A source file of the module writes its kernels as
//     extern "C" __global__ void my_kernel(const float* in, float* out, unsigned n) { ... }
//     ZEV_KERNEL(my_kernel)
// and its globals (found by the host with cuModuleGetGlobal_v2) as
//     ZEV_DEVICE_GLOBAL(unsigned long long, my_global, 0);
// One source of the module says ZEV_DEVICE_MODULE() once.
//
// For the emulator, ZEV_KERNEL exports the kernel's launcher (zev_kernel_abi.h): generated from
// the kernel's own signature, it unpacks the launch's parameter array by the parameter types and
// runs the threads of one block one after another, with threadIdx, blockIdx, blockDim and gridDim
// set for each (they name the emulator's per-thread launch state, so kernels may not declare
// variables of those names). Blocks run in parallel on the emulator's threads, so kernels may not rely on
// __syncthreads (it is not defined here) or on shared memory; atomics and fences are real.
#pragma once

#if defined(__CUDACC__)

#define ZEV_DEVICE_MODULE()
#define ZEV_KERNEL(name)
#define ZEV_DEVICE_GLOBAL(type, name, init) __device__ type name = init

__device__ inline void zev_sleep_ns(unsigned int ns) { __nanosleep(ns); }
__device__ inline void zev_trap() { __trap(); }
// Accesses that other streams may see while the kernel runs (ordering tests).
template <class T>
__device__ inline T zev_load_relaxed(const T* p) {
  return *static_cast<const volatile T*>(p);
}
template <class T>
__device__ inline void zev_store_relaxed(T* p, T v) {
  *static_cast<volatile T*>(p) = v;
}

#else  // C++ for the emulator

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "zev_kernel_abi.h"

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline

using uint3 = ZevDim3;
using dim3 = ZevDim3;

// Set by the emulator when it loads the module.
extern "C" __attribute__((visibility("default"))) ZevThreadStateFn zev_thread_state;

namespace zev_device_detail {
inline ZevThreadState& thread_state() { return *zev_thread_state(); }
}  // namespace zev_device_detail

// The indices of the running thread, as the launcher set them.
#define threadIdx (::zev_device_detail::thread_state().thread_idx)
#define blockIdx (::zev_device_detail::thread_state().block_idx)
#define blockDim (::zev_device_detail::thread_state().block_dim)
#define gridDim (::zev_device_detail::thread_state().grid_dim)

// Atomics as the device has them: relaxed, returning the old value.
#define ZEV_INTEGER_ATOMICS(T)                                                              \
  inline T atomicAdd(T* p, T v) { return __atomic_fetch_add(p, v, __ATOMIC_RELAXED); }     \
  inline T atomicSub(T* p, T v) { return __atomic_fetch_sub(p, v, __ATOMIC_RELAXED); }     \
  inline T atomicExch(T* p, T v) { return __atomic_exchange_n(p, v, __ATOMIC_RELAXED); }   \
  inline T atomicAnd(T* p, T v) { return __atomic_fetch_and(p, v, __ATOMIC_RELAXED); }     \
  inline T atomicOr(T* p, T v) { return __atomic_fetch_or(p, v, __ATOMIC_RELAXED); }       \
  inline T atomicXor(T* p, T v) { return __atomic_fetch_xor(p, v, __ATOMIC_RELAXED); }     \
  inline T atomicCAS(T* p, T expected, T desired) {                                         \
    __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_RELAXED,             \
                                __ATOMIC_RELAXED);                                          \
    return expected;                                                                        \
  }                                                                                         \
  inline T atomicMin(T* p, T v) {                                                           \
    T old = __atomic_load_n(p, __ATOMIC_RELAXED);                                           \
    while (v < old && !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_RELAXED,      \
                                                   __ATOMIC_RELAXED)) {                     \
    }                                                                                       \
    return old;                                                                             \
  }                                                                                         \
  inline T atomicMax(T* p, T v) {                                                           \
    T old = __atomic_load_n(p, __ATOMIC_RELAXED);                                           \
    while (v > old && !__atomic_compare_exchange_n(p, &old, v, true, __ATOMIC_RELAXED,      \
                                                   __ATOMIC_RELAXED)) {                     \
    }                                                                                       \
    return old;                                                                             \
  }

ZEV_INTEGER_ATOMICS(int)
ZEV_INTEGER_ATOMICS(unsigned int)
ZEV_INTEGER_ATOMICS(unsigned long long int)
#undef ZEV_INTEGER_ATOMICS

namespace zev_device_detail {

template <class F, class Bits>
F atomic_float_add(F* p, F v) {
  static_assert(sizeof(F) == sizeof(Bits));
  auto* bits = reinterpret_cast<Bits*>(p);
  Bits old = __atomic_load_n(bits, __ATOMIC_RELAXED);
  for (;;) {
    F current, next;
    std::memcpy(&current, &old, sizeof current);
    next = current + v;
    Bits next_bits;
    std::memcpy(&next_bits, &next, sizeof next_bits);
    if (__atomic_compare_exchange_n(bits, &old, next_bits, true, __ATOMIC_RELAXED,
                                    __ATOMIC_RELAXED)) {
      return current;
    }
  }
}

}  // namespace zev_device_detail

inline float atomicAdd(float* p, float v) {
  return zev_device_detail::atomic_float_add<float, uint32_t>(p, v);
}
inline double atomicAdd(double* p, double v) {
  return zev_device_detail::atomic_float_add<double, uint64_t>(p, v);
}
inline float atomicExch(float* p, float v) {
  uint32_t bits;
  std::memcpy(&bits, &v, sizeof bits);
  bits = __atomic_exchange_n(reinterpret_cast<uint32_t*>(p), bits, __ATOMIC_RELAXED);
  float old;
  std::memcpy(&old, &bits, sizeof old);
  return old;
}

inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

inline unsigned int __float_as_uint(float v) {
  unsigned int bits;
  std::memcpy(&bits, &v, sizeof bits);
  return bits;
}
inline float __uint_as_float(unsigned int bits) {
  float v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

inline void zev_sleep_ns(unsigned int ns) { std::this_thread::sleep_for(std::chrono::nanoseconds(ns)); }
// A device fault: the launch fails and the context reports CUDA_ERROR_LAUNCH_FAILED.
[[noreturn]] inline void zev_trap() { throw std::runtime_error("kernel trap"); }
template <class T>
inline T zev_load_relaxed(const T* p) {
  return __atomic_load_n(p, __ATOMIC_RELAXED);
}
template <class T>
inline void zev_store_relaxed(T* p, T v) {
  __atomic_store_n(p, v, __ATOMIC_RELAXED);
}

namespace zev_device_detail {

template <class F>
struct Kernel;

template <class... A>
struct Kernel<void (*)(A...)> {
  static constexpr uint32_t param_count = sizeof...(A);
  static constexpr uint32_t param_sizes[sizeof...(A) + 1] = {static_cast<uint32_t>(sizeof(A))...,
                                                              0};

  template <auto K, size_t... I>
  static void run_threads(void* const* params, ZevDim3 block, std::index_sequence<I...>) {
    ZevThreadState& state = thread_state();
    for (unsigned z = 0; z < block.z; ++z) {
      for (unsigned y = 0; y < block.y; ++y) {
        for (unsigned x = 0; x < block.x; ++x) {
          state.thread_idx = ZevDim3{x, y, z};
          K(*static_cast<std::remove_cv_t<A>*>(params[I])...);
        }
      }
    }
  }

  template <auto K>
  static void run_block(void* const* params, ZevDim3 grid, ZevDim3 block, ZevDim3 block_idx) {
    ZevThreadState& state = thread_state();
    state.grid_dim = grid;
    state.block_dim = block;
    state.block_idx = block_idx;
    run_threads<K>(params, block, std::index_sequence_for<A...>{});
  }
};

}  // namespace zev_device_detail

#define ZEV_DEVICE_MODULE()                                                                 \
  extern "C" __attribute__((visibility("default"))) const uint32_t zev_device_module_abi =  \
      ZEV_KERNEL_ABI_VERSION;                                                               \
  extern "C" __attribute__((visibility("default"))) ZevThreadStateFn zev_thread_state = nullptr;

#define ZEV_KERNEL(name)                                                                     \
  extern "C" __attribute__((visibility("default"))) const ZevKernelInfo zev_kernel__##name = { \
      ZEV_KERNEL_ABI_VERSION, ::zev_device_detail::Kernel<decltype(&name)>::param_count,      \
      ::zev_device_detail::Kernel<decltype(&name)>::param_sizes,                              \
      &::zev_device_detail::Kernel<decltype(&name)>::template run_block<&name>};

#define ZEV_DEVICE_GLOBAL(type, name, init)                                                     \
  type name = init;                                                                             \
  extern "C" __attribute__((visibility("default"))) const ZevGlobalInfo zev_global__##name = { \
      &name, sizeof(type)}

#endif
