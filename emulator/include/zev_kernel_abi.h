// What a device module for the emulator exports: the emulator's counterpart of a GPU code image.
//
// A device module for the emulator is a CPU shared library built from the same kernel source as
// the GPU build (see device-module/include/zev_device.hpp). It exports
//   - `zev_device_module_abi`, a uint32_t equal to ZEV_KERNEL_ABI_VERSION: marks the library as a
//     device module (anything else is refused as an invalid image);
//   - `zev_thread_state`, a writable ZevThreadStateFn that the emulator sets when it loads the
//     module: where kernels find the indices of the thread they run as. The state lives in the
//     emulator (static TLS), so that modules, which are opened with dlopen, need no TLS of their
//     own for it (their thread-local storage holds the blocks' shared memory only);
//   - `zev_block_services`, a writable pointer to ZevBlockServices that the emulator sets when it
//     loads the module: barriers, warp exchanges and votes, which need the emulator's scheduler;
//   - per kernel `K`, a ZevKernelInfo named `zev_kernel__K`: what cuModuleGetFunction finds;
//   - per module global `G`, a ZevGlobalInfo named `zev_global__G`: what cuModuleGetGlobal_v2
//     finds.
// Plain C, so that the layout does not depend on the C++ compiler of either side.
#ifndef ZEV_KERNEL_ABI_H
#define ZEV_KERNEL_ABI_H

#include <stddef.h>
#include <stdint.h>

#define ZEV_KERNEL_ABI_VERSION 4u

#ifdef __cplusplus
extern "C" {
#endif

typedef struct ZevDim3 {
  uint32_t x, y, z;
} ZevDim3;

// The indices of the device thread that a host thread runs at the moment.
typedef struct ZevThreadState {
  ZevDim3 thread_idx, block_idx, block_dim, grid_dim;
} ZevThreadState;

typedef ZevThreadState* (*ZevThreadStateFn)(void);

// Runs threads `first` to `first + count - 1` (linear index, x fastest) of one block, one after
// another. `params` holds one pointer per kernel parameter, each at a copy of the value (the
// launch's kernelParams, copied at enqueue time). The threads of a plain kernel do not wait for
// each other, so the emulator may run the parts of one block on different host threads.
typedef void (*ZevRunBlock)(void* const* params, ZevDim3 grid, ZevDim3 block, ZevDim3 block_idx,
                            uint32_t first, uint32_t count);

// Runs the kernel once, as the device thread that the launch state names at the moment. Kernels
// with barriers or warp operations are run this way, each thread of a block as a fiber.
typedef void (*ZevRunThread)(void* const* params);

// ZevKernelInfo.flags: the kernel's threads wait for each other (barriers, warp operations), so
// the threads of a block run as cooperatively scheduled fibers from the start. Without it the
// emulator finds out by itself: thread 0 of a block runs as a fiber; when it finishes without
// waiting, the block's other threads run one after another in a plain loop, and later blocks of
// the kernel too; when it waits, the block goes on with every thread as a fiber, and so do later
// blocks.
#define ZEV_KERNEL_THREADS_COOPERATE 1u

typedef struct ZevKernelInfo {
  uint32_t abi_version;
  uint32_t param_count;
  const uint32_t* param_sizes;  // bytes of each parameter, in parameter order
  ZevRunBlock run_block;
  uint32_t flags;
  ZevRunThread run_thread;
  const uint32_t* param_aligns;  // alignment of each parameter, for packed parameter buffers
} ZevKernelInfo;

// What device threads that cooperate ask of the emulator's scheduler. Each call blocks the
// calling device thread (a fiber) until the threads it waits for have arrived (threads that have
// exited count as arrived, as on a GPU); a barrier that some of them never reach ends the launch
// with an error instead of hanging.
enum {
  ZEV_BARRIER_PLAIN = 0,  // __syncthreads
  ZEV_BARRIER_COUNT = 1,  // __syncthreads_count: threads with a non-zero predicate
  ZEV_BARRIER_AND = 2,    // __syncthreads_and
  ZEV_BARRIER_OR = 3      // __syncthreads_or
};
enum {
  ZEV_WARP_SYNC = 0,       // __syncwarp
  ZEV_WARP_SHFL = 1,       // value of lane `arg` of the segment
  ZEV_WARP_SHFL_UP = 2,    // value of lane - arg, own value below the segment's start
  ZEV_WARP_SHFL_DOWN = 3,  // value of lane + arg, own value past the segment's end
  ZEV_WARP_SHFL_XOR = 4,   // value of lane ^ arg, own value for later segments
  ZEV_WARP_BALLOT = 5,     // bit per lane of `mask` whose value is non-zero
  // Reductions over the 32-bit values of the lanes of `mask` (__reduce_*_sync); `arg` is 1 for
  // signed comparisons.
  ZEV_WARP_REDUCE_ADD = 6,
  ZEV_WARP_REDUCE_MIN = 7,
  ZEV_WARP_REDUCE_MAX = 8,
  ZEV_WARP_REDUCE_AND = 9,
  ZEV_WARP_REDUCE_OR = 10,
  ZEV_WARP_REDUCE_XOR = 11
};

typedef struct ZevBlockServices {
  // All threads of the block; returns 0 or the form's result (count, and, or).
  int (*barrier)(int form, int predicate);
  // The lanes of `mask` in the calling thread's warp (lanes past the block's end and lanes that
  // have exited do not count; a shuffle from one of them gives the caller's own value);
  // `width` is the segment width of shuffles (a power of two up to 32). Returns the result.
  uint64_t (*warp)(int op, uint32_t mask, uint64_t value, int arg, int width);
  // The calling thread's warp lanes that have not exited.
  uint32_t (*active_mask)(void);
  // __syncthreads: the barrier's plain form, the commonest wait, with nothing to pass or answer.
  void (*sync_threads)(void);
} ZevBlockServices;

typedef struct ZevGlobalInfo {
  void* address;
  size_t size;
} ZevGlobalInfo;

#ifdef __cplusplus
}
#endif

#endif
