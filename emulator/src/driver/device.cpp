// Initialisation, devices and their primary contexts, the calling thread's current context.
#include <cstring>
#include <string>

#include "driver/common.hpp"

using namespace zev_emu;

namespace {

// The emulated device: a large data-centre GPU of compute capability 9.0. Attribute 115 (memory
// pools) follows the configuration.
int attribute_value(int attribute, const State& s) {
  switch (attribute) {
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_BLOCK: return 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_X: return 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Y: return 1024;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCK_DIM_Z: return 64;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_X: return 2147483647;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Y: return 65535;
    case CU_DEVICE_ATTRIBUTE_MAX_GRID_DIM_Z: return 65535;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK: return 49152;
    case CU_DEVICE_ATTRIBUTE_TOTAL_CONSTANT_MEMORY: return 65536;
    case CU_DEVICE_ATTRIBUTE_WARP_SIZE: return 32;
    case CU_DEVICE_ATTRIBUTE_MAX_PITCH: return 2147483647;
    case CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_BLOCK: return 65536;
    case CU_DEVICE_ATTRIBUTE_CLOCK_RATE: return 1980000;
    case CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT: return 512;
    case CU_DEVICE_ATTRIBUTE_GPU_OVERLAP: return 1;
    case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT: return 132;
    case CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS: return 1;
    case CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE: return 2619000;
    case CU_DEVICE_ATTRIBUTE_GLOBAL_MEMORY_BUS_WIDTH: return 5120;
    case CU_DEVICE_ATTRIBUTE_L2_CACHE_SIZE: return 50331648;
    case CU_DEVICE_ATTRIBUTE_MAX_THREADS_PER_MULTIPROCESSOR: return 2048;
    case CU_DEVICE_ATTRIBUTE_ASYNC_ENGINE_COUNT: return 2;
    case CU_DEVICE_ATTRIBUTE_UNIFIED_ADDRESSING: return 1;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MAJOR: return 9;
    case CU_DEVICE_ATTRIBUTE_COMPUTE_CAPABILITY_MINOR: return 0;
    case CU_DEVICE_ATTRIBUTE_STREAM_PRIORITIES_SUPPORTED: return 1;
    case CU_DEVICE_ATTRIBUTE_GLOBAL_L1_CACHE_SUPPORTED: return 1;
    case CU_DEVICE_ATTRIBUTE_LOCAL_L1_CACHE_SUPPORTED: return 1;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_MULTIPROCESSOR: return 233472;
    case CU_DEVICE_ATTRIBUTE_MAX_REGISTERS_PER_MULTIPROCESSOR: return 65536;
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN: return 232448;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCKS_PER_MULTIPROCESSOR: return 32;
    case CU_DEVICE_ATTRIBUTE_RESERVED_SHARED_MEMORY_PER_BLOCK: return 1024;
    case CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED: return s.memory_pools ? 1 : 0;
    case CU_DEVICE_ATTRIBUTE_CLUSTER_LAUNCH: return 1;
    default: return 0;
  }
}

constexpr int kLastAttribute = CU_DEVICE_ATTRIBUTE_HOST_NUMA_ID;

}  // namespace

extern "C" {

CUresult cuInit(unsigned int Flags) {
  ZEV_EMU_ENTRY();
  State& s = state();
  std::lock_guard lock(s.mu);
  if (Flags != 0) return CUDA_ERROR_INVALID_VALUE;
  if (s.devices.empty()) return CUDA_ERROR_NO_DEVICE;
  s.initialized = true;
  return CUDA_SUCCESS;
}

CUresult cuDriverGetVersion(int* driverVersion) {
  ZEV_EMU_ENTRY();
  if (!driverVersion) return CUDA_ERROR_INVALID_VALUE;
  *driverVersion = 12060;
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetCount(int* count) {
  ZEV_DRIVER_ENTRY();
  if (!count) return CUDA_ERROR_INVALID_VALUE;
  *count = static_cast<int>(s.devices.size());
  return CUDA_SUCCESS;
}

CUresult cuDeviceGet(CUdevice* device, int ordinal) {
  ZEV_DRIVER_ENTRY();
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= s.devices.size()) {
    return CUDA_ERROR_INVALID_DEVICE;
  }
  *device = ordinal;
  return CUDA_SUCCESS;
}

#define ZEV_CHECK_DEVICE(dev) \
  if ((dev) < 0 || static_cast<size_t>(dev) >= s.devices.size()) return CUDA_ERROR_INVALID_DEVICE

CUresult cuDeviceGetAttribute(int* pi, CUdevice_attribute attrib, CUdevice dev) {
  ZEV_DRIVER_ENTRY();
  if (!pi || attrib < 1 || attrib > kLastAttribute) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CHECK_DEVICE(dev);
  *pi = attribute_value(attrib, s);
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetName(char* name, int len, CUdevice dev) {
  ZEV_DRIVER_ENTRY();
  if (!name || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CHECK_DEVICE(dev);
  const std::string text = "zev emulated GPU " + std::to_string(dev);
  const size_t n = std::min(text.size(), static_cast<size_t>(len) - 1);
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
  return CUDA_SUCCESS;
}

CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice dev) {
  ZEV_DRIVER_ENTRY();
  if (!uuid) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CHECK_DEVICE(dev);
  static constexpr char kPrefix[12] = {'z', 'e', 'v', '-', 'e', 'm', 'u', 'l', 'a', 't', 'o', 'r'};
  std::memcpy(uuid->bytes, kPrefix, sizeof kPrefix);
  for (int i = 0; i < 4; ++i) uuid->bytes[12 + i] = static_cast<char>((dev >> (8 * (3 - i))) & 0xff);
  return CUDA_SUCCESS;
}

CUresult cuDeviceTotalMem_v2(size_t* bytes, CUdevice dev) {
  ZEV_DRIVER_ENTRY();
  if (!bytes) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CHECK_DEVICE(dev);
  *bytes = s.capacity;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
  ZEV_DRIVER_ENTRY();
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CHECK_DEVICE(dev);
  Context& ctx = s.devices[static_cast<size_t>(dev)]->ctx;
  ++ctx.retain;
  *pctx = ctx.handle;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
  ZEV_DRIVER_ENTRY();
  ZEV_CHECK_DEVICE(dev);
  Context& ctx = s.devices[static_cast<size_t>(dev)]->ctx;
  if (ctx.retain == 0) return CUDA_ERROR_INVALID_CONTEXT;
  // The last release deactivates the context once its work has finished. What it still holds
  // stays in the checker's records, as leaks.
  if (ctx.retain == 1) synchronize_context(s, lock, ctx);
  if (ctx.retain > 0) --ctx.retain;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int* flags, int* active) {
  ZEV_DRIVER_ENTRY();
  if (!flags || !active) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CHECK_DEVICE(dev);
  const Context& ctx = s.devices[static_cast<size_t>(dev)]->ctx;
  *flags = ctx.flags;
  *active = ctx.retain > 0 ? 1 : 0;
  return CUDA_SUCCESS;
}

CUresult cuCtxGetCurrent(CUcontext* pctx) {
  ZEV_DRIVER_ENTRY();
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  *pctx = current_context_handle();
  return CUDA_SUCCESS;
}

CUresult cuCtxSetCurrent(CUcontext ctx) {
  ZEV_DRIVER_ENTRY();
  if (ctx && !context_of(s, ctx)) return CUDA_ERROR_INVALID_CONTEXT;
  current_context_handle() = ctx;
  return CUDA_SUCCESS;
}

CUresult cuCtxGetDevice(CUdevice* device) {
  ZEV_DRIVER_ENTRY();
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CURRENT_CONTEXT(ctx);
  *device = ctx->device;
  return CUDA_SUCCESS;
}

CUresult cuCtxSetFlags(unsigned int flags) {
  ZEV_DRIVER_ENTRY();
  ZEV_CURRENT_CONTEXT(ctx);
  // Scheduling policy (auto, spin, yield or blocking sync) and the other context flags.
  const unsigned sched = flags & 0x7u;
  if ((flags & ~0xffu) != 0 || (sched != 0 && sched != 1 && sched != 2 && sched != 4)) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  ctx->flags = flags;
  return CUDA_SUCCESS;
}

CUresult cuCtxGetFlags(unsigned int* flags) {
  ZEV_DRIVER_ENTRY();
  if (!flags) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CURRENT_CONTEXT(ctx);
  *flags = ctx->flags;
  return CUDA_SUCCESS;
}

CUresult cuCtxSynchronize(void) {
  ZEV_DRIVER_ENTRY();
  ZEV_CURRENT_CONTEXT(ctx);
  synchronize_context(s, lock, *ctx);
  return sticky_status(*ctx);
}

}  // extern "C"
