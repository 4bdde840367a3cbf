// What a device module for the emulator exports: the emulator's counterpart of a GPU code image.
//
// A device module for the emulator is a CPU shared library built from the same kernel source as
// the GPU build (see device-module/include/zev_device.hpp). It exports
//   - `zev_device_module_abi`, a uint32_t equal to ZEV_KERNEL_ABI_VERSION: marks the library as a
//     device module (anything else is refused as an invalid image);
//   - `zev_thread_state`, a writable ZevThreadStateFn that the emulator sets when it loads the
//     module: where kernels find the indices of the thread they run as. The state lives in the
//     emulator (static TLS), so that modules, which are opened with dlopen, need no TLS of their
//     own;
//   - per kernel `K`, a ZevKernelInfo named `zev_kernel__K`: what cuModuleGetFunction finds;
//   - per module global `G`, a ZevGlobalInfo named `zev_global__G`: what cuModuleGetGlobal_v2
//     finds.
// Plain C, so that the layout does not depend on the C++ compiler of either side.
#ifndef ZEV_KERNEL_ABI_H
#define ZEV_KERNEL_ABI_H

#include <stddef.h>
#include <stdint.h>

#define ZEV_KERNEL_ABI_VERSION 1u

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

// Runs every thread of one block, one after another. `params` holds one pointer per kernel
// parameter, each at a copy of the value (the launch's kernelParams, copied at enqueue time).
typedef void (*ZevRunBlock)(void* const* params, ZevDim3 grid, ZevDim3 block, ZevDim3 block_idx);

typedef struct ZevKernelInfo {
  uint32_t abi_version;
  uint32_t param_count;
  const uint32_t* param_sizes;  // bytes of each parameter, in parameter order
  ZevRunBlock run_block;
} ZevKernelInfo;

typedef struct ZevGlobalInfo {
  void* address;
  size_t size;
} ZevGlobalInfo;

#ifdef __cplusplus
}
#endif

#endif
