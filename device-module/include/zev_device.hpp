// The kernel source header: the same kernel source compiles as CUDA (nvcc, for GPUs) and as C++
// into a CPU shared library that the emulator loads as a device module.
//
// A source file of the module writes its kernels as
//     extern "C" __global__ void my_kernel(const float* in, float* out, unsigned n) { ... }
//     ZEV_KERNEL(my_kernel)
// a template instantiation (or a kernel without extern "C") under the name nvcc gives it, which
// is the name the host asks cuModuleGetFunction for, as
//     ZEV_KERNEL_NAMED(scale<float>, _Z5scaleIfEvPT_S0_j)
// and its globals (found by the host with cuModuleGetGlobal_v2, with their sizes) as
//     __constant__ float coefficients[16];      or  __device__ unsigned long long counter = 0;
//     ZEV_GLOBAL(coefficients)                      ZEV_GLOBAL(counter)
// (or, in one line, ZEV_DEVICE_GLOBAL(unsigned long long, counter, 0);). One source of the module
// says ZEV_DEVICE_MODULE() once. Under nvcc these macros vanish.
//
// For the emulator, ZEV_KERNEL exports the kernel's launcher (zev_kernel_abi.h): generated from
// the kernel's own signature, it unpacks the launch's parameter array by the parameter types and
// runs the threads of a block with threadIdx, blockIdx, blockDim and gridDim set for each (they
// name the emulator's per-thread launch state, so kernels may not declare variables of those
// names). Whether the threads wait for each other (__syncthreads and its _count/_and/_or forms,
// __syncwarp, warp shuffles, votes and reductions, cooperative groups) the emulator finds out by
// itself: thread 0 of a block runs first, as a fiber; if it never waits, the threads run one after
// another in a plain loop; if it does, every thread runs as a fiber that the emulator's scheduler
// switches at barriers and warp operations, all on one host thread. ZEV_COOPERATIVE_KERNEL says
// so from the start (needed only where thread 0 of a block may finish without waiting while
// other threads of the kernel wait). A barrier that not every thread reaches fails the launch;
// threads that have exited count as arrived.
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

// Lets a declaration name an array type before the variable: zev_identity_t<float[4]> table.
template <class T>
using zev_identity_t = T;

#define ZEV_DEVICE_MODULE()
#define ZEV_KERNEL(name)
#define ZEV_KERNEL_NAMED(kernel, name)
#define ZEV_COOPERATIVE_KERNEL(name)
#define ZEV_GLOBAL(name)
#define ZEV_DEVICE_GLOBAL(type, name, ...) __device__ zev_identity_t<type> name = __VA_ARGS__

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

#include <algorithm>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>  // before __noinline__ is defined: the library spells the attribute so
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "zev_kernel_abi.h"

#define __global__
#define __device__
#define __host__
#define __constant__
#define __forceinline__ inline
#define __noinline__ __attribute__((noinline))
#define __launch_bounds__(...)
#define __align__(n) alignas(n)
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

// atomicInc/atomicDec wrap at `limit`, as on the device.
inline unsigned int atomicInc(unsigned int* p, unsigned int limit) {
  unsigned int old = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(p, &old, old >= limit ? 0u : old + 1u, true,
                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}
inline unsigned int atomicDec(unsigned int* p, unsigned int limit) {
  unsigned int old = __atomic_load_n(p, __ATOMIC_RELAXED);
  while (!__atomic_compare_exchange_n(p, &old, (old == 0u || old > limit) ? limit : old - 1u, true,
                                      __ATOMIC_RELAXED, __ATOMIC_RELAXED)) {
  }
  return old;
}

// The _block and _system scopes: every atomic here is visible to the whole device and host.
#define ZEV_SCOPED_ATOMIC(op)                                              \
  template <class T, class... V>                                           \
  inline auto op##_block(T* p, V... v) -> decltype(op(p, v...)) {         \
    return op(p, v...);                                                    \
  }                                                                        \
  template <class T, class... V>                                           \
  inline auto op##_system(T* p, V... v) -> decltype(op(p, v...)) {        \
    return op(p, v...);                                                    \
  }
ZEV_SCOPED_ATOMIC(atomicAdd)
ZEV_SCOPED_ATOMIC(atomicSub)
ZEV_SCOPED_ATOMIC(atomicExch)
ZEV_SCOPED_ATOMIC(atomicMin)
ZEV_SCOPED_ATOMIC(atomicMax)
ZEV_SCOPED_ATOMIC(atomicAnd)
ZEV_SCOPED_ATOMIC(atomicOr)
ZEV_SCOPED_ATOMIC(atomicXor)
ZEV_SCOPED_ATOMIC(atomicCAS)
ZEV_SCOPED_ATOMIC(atomicInc)
ZEV_SCOPED_ATOMIC(atomicDec)
#undef ZEV_SCOPED_ATOMIC

inline void __threadfence() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_block() { std::atomic_thread_fence(std::memory_order_seq_cst); }
inline void __threadfence_system() { std::atomic_thread_fence(std::memory_order_seq_cst); }

// Barriers of the block and of the warp, shuffles and votes: the emulator's scheduler.
inline void __syncthreads() { zev_block_services->sync_threads(); }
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

// Warp reductions of 32-bit values over the lanes of `mask`.
inline unsigned __reduce_add_sync(unsigned mask, unsigned value) {
  return static_cast<unsigned>(zev_block_services->warp(ZEV_WARP_REDUCE_ADD, mask, value, 0, 32));
}
inline int __reduce_add_sync(unsigned mask, int value) {
  return static_cast<int>(__reduce_add_sync(mask, static_cast<unsigned>(value)));
}
inline unsigned __reduce_min_sync(unsigned mask, unsigned value) {
  return static_cast<unsigned>(zev_block_services->warp(ZEV_WARP_REDUCE_MIN, mask, value, 0, 32));
}
inline int __reduce_min_sync(unsigned mask, int value) {
  return static_cast<int>(static_cast<uint32_t>(zev_block_services->warp(
      ZEV_WARP_REDUCE_MIN, mask, static_cast<uint32_t>(value), 1, 32)));
}
inline unsigned __reduce_max_sync(unsigned mask, unsigned value) {
  return static_cast<unsigned>(zev_block_services->warp(ZEV_WARP_REDUCE_MAX, mask, value, 0, 32));
}
inline int __reduce_max_sync(unsigned mask, int value) {
  return static_cast<int>(static_cast<uint32_t>(zev_block_services->warp(
      ZEV_WARP_REDUCE_MAX, mask, static_cast<uint32_t>(value), 1, 32)));
}
inline unsigned __reduce_and_sync(unsigned mask, unsigned value) {
  return static_cast<unsigned>(zev_block_services->warp(ZEV_WARP_REDUCE_AND, mask, value, 0, 32));
}
inline unsigned __reduce_or_sync(unsigned mask, unsigned value) {
  return static_cast<unsigned>(zev_block_services->warp(ZEV_WARP_REDUCE_OR, mask, value, 0, 32));
}
inline unsigned __reduce_xor_sync(unsigned mask, unsigned value) {
  return static_cast<unsigned>(zev_block_services->warp(ZEV_WARP_REDUCE_XOR, mask, value, 0, 32));
}

inline int __popc(unsigned v) { return __builtin_popcount(v); }
inline int __popcll(unsigned long long v) { return __builtin_popcountll(v); }
inline int __ffs(int v) { return __builtin_ffs(v); }
inline int __clz(int v) { return v == 0 ? 32 : __builtin_clz(static_cast<unsigned>(v)); }

namespace zev_device_detail {
template <class To, class From>
inline To bits_as(From v) {
  static_assert(sizeof(To) == sizeof(From));
  To out;
  std::memcpy(&out, &v, sizeof out);
  return out;
}
}  // namespace zev_device_detail

// Reinterpretations of a value's bits.
inline unsigned int __float_as_uint(float v) { return zev_device_detail::bits_as<unsigned>(v); }
inline float __uint_as_float(unsigned int v) { return zev_device_detail::bits_as<float>(v); }
inline int __float_as_int(float v) { return zev_device_detail::bits_as<int>(v); }
inline float __int_as_float(int v) { return zev_device_detail::bits_as<float>(v); }
inline long long __double_as_longlong(double v) {
  return zev_device_detail::bits_as<long long>(v);
}
inline double __longlong_as_double(long long v) { return zev_device_detail::bits_as<double>(v); }

inline unsigned __brev(unsigned v) {
  v = (v >> 1 & 0x55555555u) | (v & 0x55555555u) << 1;
  v = (v >> 2 & 0x33333333u) | (v & 0x33333333u) << 2;
  v = (v >> 4 & 0x0f0f0f0fu) | (v & 0x0f0f0f0fu) << 4;
  return __builtin_bswap32(v);
}
inline unsigned long long __brevll(unsigned long long v) {
  return static_cast<unsigned long long>(__brev(static_cast<unsigned>(v))) << 32 |
         __brev(static_cast<unsigned>(v >> 32));
}
inline int __clzll(long long v) {
  return v == 0 ? 64 : __builtin_clzll(static_cast<unsigned long long>(v));
}
inline int __ffsll(long long v) { return __builtin_ffsll(v); }
inline unsigned __umulhi(unsigned a, unsigned b) {
  return static_cast<unsigned>(uint64_t{a} * b >> 32);
}
inline int __mulhi(int a, int b) { return static_cast<int>(int64_t{a} * b >> 32); }
inline unsigned long long __umul64hi(unsigned long long a, unsigned long long b) {
  return static_cast<unsigned long long>(static_cast<unsigned __int128>(a) * b >> 64);
}
inline long long __mul64hi(long long a, long long b) {
  return static_cast<long long>(static_cast<__int128>(a) * b >> 64);
}

// min and max for every pair of arithmetic types, as the device's overloads: the common type of
// the two; floating-point forms return the other operand when one is NaN (fminf, fmaxf).
template <class A, class B, class = std::enable_if_t<std::is_arithmetic_v<A> && std::is_arithmetic_v<B>>>
inline std::common_type_t<A, B> min(A a, B b) {
  using T = std::common_type_t<A, B>;
  if constexpr (std::is_floating_point_v<T>) {
    return std::fmin(static_cast<T>(a), static_cast<T>(b));
  } else {
    return static_cast<T>(b) < static_cast<T>(a) ? static_cast<T>(b) : static_cast<T>(a);
  }
}
template <class A, class B, class = std::enable_if_t<std::is_arithmetic_v<A> && std::is_arithmetic_v<B>>>
inline std::common_type_t<A, B> max(A a, B b) {
  using T = std::common_type_t<A, B>;
  if constexpr (std::is_floating_point_v<T>) {
    return std::fmax(static_cast<T>(a), static_cast<T>(b));
  } else {
    return static_cast<T>(a) < static_cast<T>(b) ? static_cast<T>(b) : static_cast<T>(a);
  }
}

// Fast and rounding-mode forms: here they round as the plain operations do. (Newer C libraries
// have rsqrt and rsqrtf of their own.)
#if !defined(__GLIBC__) || __GLIBC__ < 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ < 41)
inline float rsqrtf(float x) { return 1.0f / std::sqrt(x); }
inline double rsqrt(double x) { return 1.0 / std::sqrt(x); }
#endif
inline float __fdividef(float a, float b) { return a / b; }
inline float __saturatef(float x) { return x >= 1.0f ? 1.0f : x > 0.0f ? x : 0.0f; }  // NaN: 0
inline float __fmaf_rn(float a, float b, float c) { return std::fma(a, b, c); }
inline double __fma_rn(double a, double b, double c) { return std::fma(a, b, c); }
inline float __fadd_rn(float a, float b) { return a + b; }
inline float __fmul_rn(float a, float b) { return a * b; }
inline float __expf(float x) { return std::exp(x); }
inline float __logf(float x) { return std::log(x); }
inline float __sinf(float x) { return std::sin(x); }
inline float __cosf(float x) { return std::cos(x); }
inline float __powf(float a, float b) { return std::pow(a, b); }

// Read-only loads through the texture path are plain loads here.
template <class T>
inline T __ldg(const T* p) {
  return *p;
}

// A nanosecond clock standing in for the device's cycle counter.
inline long long clock64() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Vector types, aligned as on the device, and their make_ functions.
#define ZEV_VECTOR_TYPES(T, name)                                                        \
  struct alignas(2 * sizeof(T)) name##2 { T x, y; };                                      \
  struct name##3 { T x, y, z; };                                                          \
  struct alignas(sizeof(T) >= 8 ? 16 : 4 * sizeof(T)) name##4 { T x, y, z, w; };          \
  inline name##2 make_##name##2(T x, T y) { return {x, y}; }                              \
  inline name##3 make_##name##3(T x, T y, T z) { return {x, y, z}; }                      \
  inline name##4 make_##name##4(T x, T y, T z, T w) { return {x, y, z, w}; }
ZEV_VECTOR_TYPES(float, float)
ZEV_VECTOR_TYPES(double, double)
ZEV_VECTOR_TYPES(int, int)
ZEV_VECTOR_TYPES(long long, longlong)
ZEV_VECTOR_TYPES(unsigned long long, ulonglong)
#undef ZEV_VECTOR_TYPES
struct alignas(8) uint2 { unsigned x, y; };
struct alignas(16) uint4 { unsigned x, y, z, w; };
inline uint2 make_uint2(unsigned x, unsigned y) { return {x, y}; }
inline uint3 make_uint3(unsigned x, unsigned y, unsigned z) { return {x, y, z}; }
inline uint4 make_uint4(unsigned x, unsigned y, unsigned z, unsigned w) { return {x, y, z, w}; }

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

// The cooperative groups that everyday kernels use (<cooperative_groups.h> includes this header
// for the emulator): the block, and tiles of up to a warp with their shuffles and votes.
namespace cooperative_groups {

namespace detail {
inline unsigned linear_thread() {
  return threadIdx.x + blockDim.x * (threadIdx.y + blockDim.y * threadIdx.z);
}
}  // namespace detail

class thread_block {
 public:
  void sync() const { __syncthreads(); }
  unsigned thread_rank() const { return detail::linear_thread(); }
  unsigned size() const { return blockDim.x * blockDim.y * blockDim.z; }
  unsigned num_threads() const { return size(); }
  dim3 group_index() const { return blockIdx; }
  dim3 thread_index() const { return threadIdx; }
  dim3 group_dim() const { return blockDim; }
  dim3 dim_threads() const { return blockDim; }
};

inline thread_block this_thread_block() { return thread_block{}; }

template <unsigned N>
class thread_block_tile {
  static_assert(N >= 1 && N <= 32 && (N & (N - 1)) == 0,
                "tiles are a power of two of at most 32 threads");

 public:
  void sync() const { __syncwarp(mask()); }
  unsigned thread_rank() const { return detail::linear_thread() % N; }
  unsigned size() const { return N; }
  unsigned num_threads() const { return N; }
  unsigned meta_group_rank() const { return detail::linear_thread() / N; }
  unsigned meta_group_size() const { return (thread_block{}.size() + N - 1) / N; }
  template <class T>
  T shfl(T var, int src_rank) const {
    return __shfl_sync(mask(), var, src_rank, N);
  }
  template <class T>
  T shfl_down(T var, unsigned delta) const {
    return __shfl_down_sync(mask(), var, delta, N);
  }
  template <class T>
  T shfl_up(T var, unsigned delta) const {
    return __shfl_up_sync(mask(), var, delta, N);
  }
  template <class T>
  T shfl_xor(T var, int lane_mask) const {
    return __shfl_xor_sync(mask(), var, lane_mask, N);
  }
  // One bit per thread of the tile, by its rank.
  unsigned ballot(int predicate) const {
    return __ballot_sync(mask(), predicate) >> first_lane();
  }
  int any(int predicate) const { return ballot(predicate) != 0; }
  int all(int predicate) const { return ballot(!predicate) == 0; }

 private:
  static unsigned first_lane() { return detail::linear_thread() % 32 / N * N; }
  static unsigned mask() { return N == 32 ? 0xffffffffu : ((1u << N) - 1) << first_lane(); }
};

template <unsigned N, class Parent>
thread_block_tile<N> tiled_partition(const Parent&) {
  return thread_block_tile<N>{};
}

template <class Group>
void sync(const Group& group) {
  group.sync();
}

}  // namespace cooperative_groups

namespace zev_device_detail {

template <class F>
struct Kernel;

template <class... A>
struct Kernel<void (*)(A...)> {
  static constexpr uint32_t param_count = sizeof...(A);
  static constexpr uint32_t param_sizes[sizeof...(A) + 1] = {static_cast<uint32_t>(sizeof(A))...,
                                                              0};
  static constexpr uint32_t param_aligns[sizeof...(A) + 1] = {
      static_cast<uint32_t>(alignof(A))..., 0};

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

// The launcher of `kernel` (a function, or a template instantiation in parentheses-free form
// such as scale<float>), exported as `name`.
#define ZEV_KERNEL_EXPORT(kernel, name, flags)                                                 \
  extern "C" __attribute__((visibility("default"))) const ZevKernelInfo zev_kernel__##name = { \
      ZEV_KERNEL_ABI_VERSION,                                                                  \
      ::zev_device_detail::Kernel<decltype(&kernel)>::param_count,                             \
      ::zev_device_detail::Kernel<decltype(&kernel)>::param_sizes,                             \
      &::zev_device_detail::Kernel<decltype(&kernel)>::template run_block<&kernel>,            \
      (flags),                                                                                 \
      &::zev_device_detail::Kernel<decltype(&kernel)>::template run_thread<&kernel>,           \
      ::zev_device_detail::Kernel<decltype(&kernel)>::param_aligns};
#define ZEV_KERNEL(name) ZEV_KERNEL_EXPORT(name, name, 0u)
#define ZEV_KERNEL_NAMED(kernel, name) ZEV_KERNEL_EXPORT(kernel, name, 0u)
#define ZEV_COOPERATIVE_KERNEL(name) ZEV_KERNEL_EXPORT(name, name, ZEV_KERNEL_THREADS_COOPERATE)

// A __device__ or __constant__ variable (arrays too) that cuModuleGetGlobal_v2 finds by name.
#define ZEV_GLOBAL(name)                                                                        \
  extern "C" __attribute__((visibility("default"))) const ZevGlobalInfo zev_global__##name = { \
      &name, sizeof(name)};

#define ZEV_DEVICE_GLOBAL(type, name, ...) \
  std::type_identity_t<type> name = __VA_ARGS__;  \
  ZEV_GLOBAL(name) static_assert(true)

#endif
