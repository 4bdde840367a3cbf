// The kernel source header: the same kernel source compiles as CUDA (nvcc, for GPUs) and as C++
// into a CPU shared library that the emulator loads as a device module.
//
// A source file of the module writes its kernels as
//     extern "C" __global__ void my_kernel(const float* in, float* out, unsigned n) { ... }
//     ZEV_KERNEL(my_kernel)
// or, for a kernel whose threads wait for each other (__syncthreads and its _count/_and/_or
// forms, __syncwarp, warp shuffles and votes), as
//     ZEV_COOPERATIVE_KERNEL(my_kernel)
// and its globals (found by the host with cuModuleGetGlobal_v2) as
//     ZEV_DEVICE_GLOBAL(unsigned long long, my_global, 0);
// One source of the module says ZEV_DEVICE_MODULE() once. Under nvcc these macros vanish.
//
// For the emulator, ZEV_KERNEL exports the kernel's launcher (zev_kernel_abi.h): generated from
// the kernel's own signature, it unpacks the launch's parameter array by the parameter types and
// runs the threads of one block one after another in a plain loop, with threadIdx, blockIdx,
// blockDim and gridDim set for each (they name the emulator's per-thread launch state, so kernels
// may not declare variables of those names). ZEV_COOPERATIVE_KERNEL runs each thread of a block
// as a fiber that the emulator's scheduler switches at barriers and warp operations, all on one
// host thread; a barrier that not every thread reaches fails the launch. A plain kernel that
// reaches a barrier with more than one thread in its block fails the launch too.
//
// Shared memory: `__shared__` variables are thread_local on the CPU. A cooperative block's threads
// all run on one host thread, which runs one block at a time, so each running block has exactly
// one instance (as on a GPU, it is not cleared between blocks). The emulator may run a large
// block of a plain kernel in parts on several host threads, each with its own instance: threads
// that never wait for each other cannot share data through it correctly on a GPU either.
// `extern __shared__ T name[];` arrays are defined
// by the module's build (zev_add_device_module), with room for the largest dynamic size a launch
// may ask for. Blocks run in parallel on the emulator's threads; atomics and fences are real.
#pragma once

#if defined(__CUDACC__)

#define ZEV_DEVICE_MODULE()
#define ZEV_KERNEL(name)
#define ZEV_COOPERATIVE_KERNEL(name)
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
#define __shared__ thread_local

inline constexpr int warpSize = 32;

using uint3 = ZevDim3;
using dim3 = ZevDim3;

// Set by the emulator when it loads the module.
extern "C" __attribute__((visibility("default"))) ZevThreadStateFn zev_thread_state;
extern "C" __attribute__((visibility("default"))) const ZevBlockServices* zev_block_services;

namespace zev_device_detail {
// The launch state lives at one address per host thread, and a kernel's threads never leave the
// host thread that runs their block: the address is a constant for the compiler (so loops do not
// ask for it again at every threadIdx), while the state's contents are read afresh after every
// call, barriers included.
__attribute__((const, noinline)) inline ZevThreadState* thread_state_address() {
  return zev_thread_state();
}
inline ZevThreadState& thread_state() { return *thread_state_address(); }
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
inline void __threadfence_block() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Barriers of the block and of the warp, shuffles and votes: the emulator's scheduler.
inline void __syncthreads() { zev_block_services->barrier(ZEV_BARRIER_PLAIN, 0); }
inline int __syncthreads_count(int predicate) {
  return zev_block_services->barrier(ZEV_BARRIER_COUNT, predicate);
}
inline int __syncthreads_and(int predicate) {
  return zev_block_services->barrier(ZEV_BARRIER_AND, predicate);
}
inline int __syncthreads_or(int predicate) {
  return zev_block_services->barrier(ZEV_BARRIER_OR, predicate);
}
inline void __syncwarp(unsigned mask = 0xffffffffu) {
  zev_block_services->warp(ZEV_WARP_SYNC, mask, 0, 0, 32);
}
inline unsigned __ballot_sync(unsigned mask, int predicate) {
  return static_cast<unsigned>(
      zev_block_services->warp(ZEV_WARP_BALLOT, mask, predicate != 0, 0, 32));
}
inline int __any_sync(unsigned mask, int predicate) { return __ballot_sync(mask, predicate) != 0; }
inline int __all_sync(unsigned mask, int predicate) { return __ballot_sync(mask, !predicate) == 0; }
inline unsigned __activemask() { return zev_block_services->active_mask(); }

namespace zev_device_detail {
template <class T>
T shuffle(int op, unsigned mask, T var, int arg, int width) {
  static_assert(sizeof(T) <= sizeof(uint64_t) && std::is_trivially_copyable_v<T>,
                "warp shuffles move values of up to 8 bytes");
  uint64_t bits = 0;
  std::memcpy(&bits, &var, sizeof var);
  bits = zev_block_services->warp(op, mask, bits, arg, width);
  T out;
  std::memcpy(&out, &bits, sizeof out);
  return out;
}
}  // namespace zev_device_detail

template <class T>
T __shfl_sync(unsigned mask, T var, int src_lane, int width = 32) {
  return zev_device_detail::shuffle(ZEV_WARP_SHFL, mask, var, src_lane, width);
}
template <class T>
T __shfl_up_sync(unsigned mask, T var, unsigned delta, int width = 32) {
  return zev_device_detail::shuffle(ZEV_WARP_SHFL_UP, mask, var, static_cast<int>(delta), width);
}
template <class T>
T __shfl_down_sync(unsigned mask, T var, unsigned delta, int width = 32) {
  return zev_device_detail::shuffle(ZEV_WARP_SHFL_DOWN, mask, var, static_cast<int>(delta), width);
}
template <class T>
T __shfl_xor_sync(unsigned mask, T var, int lane_mask, int width = 32) {
  return zev_device_detail::shuffle(ZEV_WARP_SHFL_XOR, mask, var, lane_mask, width);
}

inline int __popc(unsigned v) { return __builtin_popcount(v); }
inline int __popcll(unsigned long long v) { return __builtin_popcountll(v); }
inline int __ffs(int v) { return __builtin_ffs(v); }
inline int __clz(int v) { return v == 0 ? 32 : __builtin_clz(static_cast<unsigned>(v)); }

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

  // Threads first .. first + count - 1 of the block, by linear index (x fastest).
  template <auto K, size_t... I>
  static void run_threads(void* const* params, ZevDim3 block, uint32_t first, uint32_t count,
                          std::index_sequence<I...>) {
    ZevThreadState& state = thread_state();
    ZevDim3 idx{first % block.x, first / block.x % block.y, first / (block.x * block.y)};
    for (uint32_t n = 0; n < count; ++n) {
      state.thread_idx = idx;
      K(*static_cast<std::remove_cv_t<A>*>(params[I])...);
      if (++idx.x == block.x) {
        idx.x = 0;
        if (++idx.y == block.y) {
          idx.y = 0;
          ++idx.z;
        }
      }
    }
  }

  template <auto K, size_t... I>
  static void run_one(void* const* params, std::index_sequence<I...>) {
    K(*static_cast<std::remove_cv_t<A>*>(params[I])...);
  }

  // One device thread, as the emulator's scheduler set the launch state.
  template <auto K>
  static void run_thread(void* const* params) {
    run_one<K>(params, std::index_sequence_for<A...>{});
  }

  template <auto K>
  static void run_block(void* const* params, ZevDim3 grid, ZevDim3 block, ZevDim3 block_idx,
                        uint32_t first, uint32_t count) {
    ZevThreadState& state = thread_state();
    state.grid_dim = grid;
    state.block_dim = block;
    state.block_idx = block_idx;
    run_threads<K>(params, block, first, count, std::index_sequence_for<A...>{});
  }
};

}  // namespace zev_device_detail

#define ZEV_DEVICE_MODULE()                                                                      \
  extern "C" __attribute__((visibility("default"))) const uint32_t zev_device_module_abi =       \
      ZEV_KERNEL_ABI_VERSION;                                                                    \
  extern "C" __attribute__((visibility("default"))) ZevThreadStateFn zev_thread_state = nullptr; \
  extern "C" __attribute__((visibility("default"))) const ZevBlockServices* zev_block_services = \
      nullptr;

#define ZEV_KERNEL_WITH_FLAGS(name, flags)                                                     \
  extern "C" __attribute__((visibility("default"))) const ZevKernelInfo zev_kernel__##name = { \
      ZEV_KERNEL_ABI_VERSION,                                                                  \
      ::zev_device_detail::Kernel<decltype(&name)>::param_count,                               \
      ::zev_device_detail::Kernel<decltype(&name)>::param_sizes,                               \
      &::zev_device_detail::Kernel<decltype(&name)>::template run_block<&name>,                \
      (flags),                                                                                 \
      &::zev_device_detail::Kernel<decltype(&name)>::template run_thread<&name>};
#define ZEV_KERNEL(name) ZEV_KERNEL_WITH_FLAGS(name, 0u)
#define ZEV_COOPERATIVE_KERNEL(name) ZEV_KERNEL_WITH_FLAGS(name, ZEV_KERNEL_THREADS_COOPERATE)

#define ZEV_DEVICE_GLOBAL(type, name, init)                                                     \
  type name = init;                                                                             \
  extern "C" __attribute__((visibility("default"))) const ZevGlobalInfo zev_global__##name = { \
      &name, sizeof(type)}

#endif
