// Initialisation, devices and their primary contexts, the calling thread's current context.
#include <cstring>
#include <string>
#include <vector>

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
    // Clock rates are given in kilohertz: 1980000 is 1980 MHz.
    case CU_DEVICE_ATTRIBUTE_CLOCK_RATE: return 1980000;
    case CU_DEVICE_ATTRIBUTE_TEXTURE_ALIGNMENT: return 512;
    case CU_DEVICE_ATTRIBUTE_GPU_OVERLAP: return 1;
    case CU_DEVICE_ATTRIBUTE_MULTIPROCESSOR_COUNT: return 132;
    case CU_DEVICE_ATTRIBUTE_CONCURRENT_KERNELS: return 1;
    case CU_DEVICE_ATTRIBUTE_MEMORY_CLOCK_RATE: return 2619000;
    case CU_DEVICE_ATTRIBUTE_GLOBAL_MEMORY_BUS_WIDTH: return 5120;
    // 48 MiB, in bytes.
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
    // The per-multiprocessor amount less the 1024 bytes reserved per block: 233472 - 1024 =
    // 232448. The three values need to change together.
    case CU_DEVICE_ATTRIBUTE_MAX_SHARED_MEMORY_PER_BLOCK_OPTIN: return 232448;
    case CU_DEVICE_ATTRIBUTE_MAX_BLOCKS_PER_MULTIPROCESSOR: return 32;
    case CU_DEVICE_ATTRIBUTE_RESERVED_SHARED_MEMORY_PER_BLOCK: return 1024;
    case CU_DEVICE_ATTRIBUTE_MEMORY_POOLS_SUPPORTED: return s.memory_pools ? 1 : 0;
    case CU_DEVICE_ATTRIBUTE_CLUSTER_LAUNCH: return 1;
    // An attribute that is in range but not listed reads as 0 instead of failing; numbers out of
    // range are refused by cuDeviceGetAttribute beforehand.
    default: return 0;
  }
}

// The highest attribute number that cuDeviceGetAttribute accepts.
constexpr int kLastAttribute = CU_DEVICE_ATTRIBUTE_HOST_NUMA_ID;

}  // namespace

extern "C" {

// ZEV_DRIVER_ENTRY cannot be used here, because it refuses calls until initialized is set, and
// this is where that happens. Calling it again just sets the flag again.
CUresult cuInit(unsigned int Flags) {
  ZEV_EMU_ENTRY();
  State& s = state();
  std::lock_guard lock(s.mu);
  if (Flags != 0) return CUDA_ERROR_INVALID_VALUE;
  if (s.devices.empty()) return CUDA_ERROR_NO_DEVICE;
  s.initialized = true;
  return CUDA_SUCCESS;
}

// Uses neither the state nor its lock, so it answers before cuInit as well. The number is major *
// 1000 + minor * 10, so 12060 means 12.6.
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
  // The sign is tested before the cast, since a negative ordinal would turn into a huge size_t.
  // The ordinal itself serves as the device handle, and later calls use it to index s.devices.
  if (ordinal < 0 || static_cast<size_t>(ordinal) >= s.devices.size()) {
    return CUDA_ERROR_INVALID_DEVICE;
  }
  *device = ordinal;
  return CUDA_SUCCESS;
}

// Needs a variable named s in scope and returns from the enclosing function on failure, so it fits
// only functions that return CUresult. Its argument is evaluated twice.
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
  // A length of at least 1 is required because the terminator needs a byte and len - 1 is computed
  // below.
  if (!name || len <= 0) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CHECK_DEVICE(dev);
  // Named by its place among all emulated devices, as a GPU keeps its name whichever ordinal
  // CUDA_VISIBLE_DEVICES gives it.
  const std::string text =
      "zev emulated GPU " + std::to_string(s.devices[static_cast<size_t>(dev)]->physical);
  // A name that does not fit is cut short, still terminated, and reported as success: len 5 copies
  // the four characters "zev " and a null byte.
  const size_t n = std::min(text.size(), static_cast<size_t>(len) - 1);
  std::memcpy(name, text.data(), n);
  name[n] = '\0';
  return CUDA_SUCCESS;
}

namespace {
// The shared body of both UUID entries, called with the state's lock held. The UUID derives from
// the device's physical number, so it does not depend on the ordinal.
CUresult device_uuid(State& s, CUuuid* uuid, CUdevice dev) {
  if (!uuid) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CHECK_DEVICE(dev);
  *uuid = device_uuid_bytes(s.devices[static_cast<size_t>(dev)]->physical);
  return CUDA_SUCCESS;
}
}  // namespace

CUresult cuDeviceGetUuid(CUuuid* uuid, CUdevice dev) {
  ZEV_DRIVER_ENTRY();
  return device_uuid(s, uuid, dev);
}

// The same UUID: the emulated device has no MIG instances that the two forms would tell apart.
CUresult cuDeviceGetUuid_v2(CUuuid* uuid, CUdevice dev) {
  ZEV_DRIVER_ENTRY();
  return device_uuid(s, uuid, dev);
}

CUresult cuDeviceTotalMem_v2(size_t* bytes, CUdevice dev) {
  ZEV_DRIVER_ENTRY();
  if (!bytes) return CUDA_ERROR_INVALID_VALUE;
  // The ordinal is only validated; the same configured capacity is reported for all devices.
  ZEV_CHECK_DEVICE(dev);
  *bytes = s.capacity;
  return CUDA_SUCCESS;
}

CUresult cuDevicePrimaryCtxRetain(CUcontext* pctx, CUdevice dev) {
  ZEV_DRIVER_ENTRY();
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CHECK_DEVICE(dev);
  Context& ctx = s.devices[static_cast<size_t>(dev)]->ctx;
  // The primary context lives in the device object, so repeated calls return the same handle and
  // only raise the count. Each retain needs its own release, and retaining does not make the
  // context current.
  ++ctx.retain;
  *pctx = ctx.handle;
  return CUDA_SUCCESS;
}

// The last release resets the context once its work has finished: whatever was made in it is
// taken away (and reported: the checker lists it and every later use of it).
CUresult cuDevicePrimaryCtxRelease_v2(CUdevice dev) {
  ZEV_DRIVER_ENTRY();
  ZEV_CHECK_DEVICE(dev);
  Context& ctx = s.devices[static_cast<size_t>(dev)]->ctx;
  // A release without a matching retain is refused, which keeps the count from dropping below
  // zero.
  if (ctx.retain == 0) return CUDA_ERROR_INVALID_CONTEXT;
  // Receives the modules taken from the context, so that their last references can be dropped
  // after the lock is released.
  std::vector<std::shared_ptr<Module>> modules;
  // The context is reclaimed while the count is still 1, so it goes on counting as active until
  // its work has ended and its resources are gone. With a count of 2, only the decrement below
  // happens.
  if (ctx.retain == 1) {
    reclaim_context(s, lock, ctx,
                    ("the reset of the primary context of device " + std::to_string(dev)).c_str(),
                    modules);
  }
  // Tested again because reclaim_context was handed both the lock and the context; the count is
  // lowered only if it is still positive.
  if (ctx.retain > 0) --ctx.retain;
  lock.unlock();  // modules close outside the lock
  modules.clear();
  return CUDA_SUCCESS;
}

// Unlike a release, this leaves the retain count alone and reclaims whatever the count is. Holders
// keep their retains and handle, but what they made in the context is gone.
CUresult cuDevicePrimaryCtxReset_v2(CUdevice dev) {
  ZEV_DRIVER_ENTRY();
  ZEV_CHECK_DEVICE(dev);
  Context& ctx = s.devices[static_cast<size_t>(dev)]->ctx;
  std::vector<std::shared_ptr<Module>> modules;
  reclaim_context(s, lock, ctx,
                  ("the reset of the primary context of device " + std::to_string(dev)).c_str(),
                  modules);
  ctx.flags = 0;
  // The explicit unlock matters: locals are destroyed in reverse order, so without it the modules
  // would be destroyed while the lock was still held.
  lock.unlock();
  modules.clear();
  return CUDA_SUCCESS;
}

// Works on a context that nobody retains too: active is then 0 and the stored flags are still
// reported.
CUresult cuDevicePrimaryCtxGetState(CUdevice dev, unsigned int* flags, int* active) {
  ZEV_DRIVER_ENTRY();
  if (!flags || !active) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CHECK_DEVICE(dev);
  const Context& ctx = s.devices[static_cast<size_t>(dev)]->ctx;
  *flags = ctx.flags;
  *active = ctx.retain > 0 ? 1 : 0;
  return CUDA_SUCCESS;
}

// Having no current context is not an error: the result is null with CUDA_SUCCESS, so callers must
// test the handle as well as the status.
CUresult cuCtxGetCurrent(CUcontext* pctx) {
  ZEV_DRIVER_ENTRY();
  if (!pctx) return CUDA_ERROR_INVALID_VALUE;
  *pctx = current_context_handle();
  return CUDA_SUCCESS;
}

// Replaces the top of the calling thread's context stack (null empties the top).
CUresult cuCtxSetCurrent(CUcontext ctx) {
  ZEV_DRIVER_ENTRY();
  // Null skips the lookup. Contexts saved beneath the top stay on the stack in either case.
  if (ctx) {
    Context* c = context_of(s, ctx);
    if (!c || c->destroyed) return CUDA_ERROR_INVALID_CONTEXT;
  }
  current_context_handle() = ctx;
  return CUDA_SUCCESS;
}

CUresult cuCtxPushCurrent_v2(CUcontext ctx) {
  ZEV_DRIVER_ENTRY();
  if (!ctx) return CUDA_ERROR_INVALID_VALUE;
  Context* c = context_of(s, ctx);
  if (!c || c->destroyed) return CUDA_ERROR_INVALID_CONTEXT;
  // The top of the stack is kept apart from the vector, which holds only the contexts beneath it.
  // After pushing A and then B, B is current and the vector holds A. With nothing current there is
  // nothing to save.
  if (current_context_handle()) context_stack().push_back(current_context_handle());
  current_context_handle() = ctx;
  return CUDA_SUCCESS;
}

CUresult cuCtxPopCurrent_v2(CUcontext* pctx) {
  ZEV_DRIVER_ENTRY();
  // A reference to the thread's own slot, so the assignment below changes the current context. The
  // old value has to be copied to pctx before that.
  CUcontext& current = current_context_handle();
  if (!current) return CUDA_ERROR_INVALID_CONTEXT;
  if (pctx) *pctx = current;
  std::vector<CUcontext>& stack = context_stack();
  // The saved context is read before pop_back removes it. When nothing is saved, the thread ends
  // up with no current context.
  current = stack.empty() ? nullptr : stack.back();
  if (!stack.empty()) stack.pop_back();
  return CUDA_SUCCESS;
}

}  // extern "C"

namespace {

// The scheduling policy occupies the low three bits of the flags.
constexpr unsigned kCtxSchedMask = 0x7;
constexpr unsigned kCtxFlagsMask =
    0xff;  // scheduling, map host, lmem resize, coredumps, sync memops

// At most one scheduling bit may be set, and nothing above the low eight bits. So 0x4 and 0x0c
// pass, while 0x3 combines two policies and 0x100 lies outside the mask.
bool valid_context_flags(unsigned flags) {
  const unsigned sched = flags & kCtxSchedMask;
  return (flags & ~kCtxFlagsMask) == 0 && (sched == 0 || sched == 1 || sched == 2 || sched == 4);
}

// Makes a context on `dev` and pushes it on the calling thread's stack.
CUresult create_context(State& s, CUcontext* pctx, unsigned flags, CUdevice dev) {
  // Called with the state's lock held. Every argument is checked before anything is made, so a
  // refused call leaves the thread's context stack as it was.
  if (!pctx || !valid_context_flags(flags)) return CUDA_ERROR_INVALID_VALUE;
  if (dev < 0 || static_cast<size_t>(dev) >= s.devices.size()) return CUDA_ERROR_INVALID_DEVICE;
  Context* ctx = new_context(s, dev);
  ctx->flags = flags;
  // The previous context is saved so that cuCtxPopCurrent_v2 or cuCtxDestroy_v2 can bring it back.
  if (current_context_handle()) context_stack().push_back(current_context_handle());
  current_context_handle() = ctx->handle;
  *pctx = ctx->handle;
  return CUDA_SUCCESS;
}

// The creation parameters of cuCtxCreate_v4 as the vendor documents them: execution affinity
// (an array and its length) and a CUDA-in-graphics context; the emulator has neither.
struct CtxCreateParams {
  // cuCtxCreate_v4 copies the caller's structure into this one byte by byte, so the order and
  // types of the fields must match the public layout.
  void* exec_affinity_params;
  int num_exec_affinity_params;
  void* cig_params;
};

}  // namespace

extern "C" {

CUresult cuCtxCreate_v2(CUcontext* pctx, unsigned int flags, CUdevice dev) {
  ZEV_DRIVER_ENTRY();
  return create_context(s, pctx, flags, dev);
}

CUresult cuCtxCreate_v3(CUcontext* pctx, CUexecAffinityParam* paramsArray, int numParams,
                        unsigned int flags, CUdevice dev) {
  ZEV_DRIVER_ENTRY();
  // A positive count without an array is a malformed call and is told apart from a well-formed
  // request for affinity, which is merely unsupported. With a count of zero the array is ignored.
  if (numParams < 0 || (numParams > 0 && !paramsArray)) return CUDA_ERROR_INVALID_VALUE;
  if (numParams > 0) return CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY;
  return create_context(s, pctx, flags, dev);
}

CUresult cuCtxCreate_v4(CUcontext* pctx, CUctxCreateParams* ctxCreateParams, unsigned int flags,
                        CUdevice dev) {
  ZEV_DRIVER_ENTRY();
  // A null pointer asks for a plain context, as cuCtxCreate_v2 makes.
  if (ctxCreateParams) {
    CtxCreateParams params;
    // Copying the bytes avoids reading the caller's object through a pointer to an unrelated type.
    std::memcpy(&params, ctxCreateParams, sizeof params);
    if (params.num_exec_affinity_params < 0) return CUDA_ERROR_INVALID_VALUE;
    if (params.num_exec_affinity_params > 0) return CUDA_ERROR_UNSUPPORTED_EXEC_AFFINITY;
    if (params.cig_params) return CUDA_ERROR_NOT_SUPPORTED;
  }
  return create_context(s, pctx, flags, dev);
}

// Waits for the context's work, takes away what was made in it and pops it if it is the calling
// thread's current context. Other threads that still have it current get
// CUDA_ERROR_CONTEXT_IS_DESTROYED.
CUresult cuCtxDestroy_v2(CUcontext ctx) {
  ZEV_DRIVER_ENTRY();
  Context* c = context_of(s, ctx);
  // A primary context is refused because its lifetime follows the retain count; only contexts made
  // by the cuCtxCreate calls can be destroyed here.
  if (!c || c->primary || c->destroyed) return CUDA_ERROR_INVALID_CONTEXT;
  std::vector<std::shared_ptr<Module>> modules;
  reclaim_context(s, lock, *c, "the destruction of its context", modules);
  // The object is marked rather than freed here, so a stale handle that is still found can be
  // refused by the destroyed tests in the other calls.
  c->destroyed = true;
  // Only the top of the calling thread's stack is corrected; a copy of the handle saved deeper
  // down stays there.
  if (current_context_handle() == ctx) {
    std::vector<CUcontext>& stack = context_stack();
    current_context_handle() = stack.empty() ? nullptr : stack.back();
    if (!stack.empty()) stack.pop_back();
  }
  lock.unlock();
  modules.clear();
  return CUDA_SUCCESS;
}

// A null context names the current one.
CUresult cuCtxGetId(CUcontext ctx, unsigned long long* ctxId) {
  ZEV_DRIVER_ENTRY();
  if (!ctxId) return CUDA_ERROR_INVALID_VALUE;
  Context* c = ctx ? context_of(s, ctx) : active_context(s);
  // A primary context object exists even when nobody retains it, so it counts as valid only while
  // its retain count is above zero.
  if (!c || c->destroyed || (c->primary && c->retain == 0)) return CUDA_ERROR_INVALID_CONTEXT;
  *ctxId = c->id;
  return CUDA_SUCCESS;
}

CUresult cuCtxGetApiVersion(CUcontext ctx, unsigned int* version) {
  ZEV_DRIVER_ENTRY();
  if (!version) return CUDA_ERROR_INVALID_VALUE;
  // The same lookup and validity test as in cuCtxGetId, so both calls accept the same contexts.
  Context* c = ctx ? context_of(s, ctx) : active_context(s);
  if (!c || c->destroyed || (c->primary && c->retain == 0)) return CUDA_ERROR_INVALID_CONTEXT;
  *version = 3020;  // the context interface of every driver since 3.2
  return CUDA_SUCCESS;
}

CUresult cuCtxGetDevice(CUdevice* device) {
  ZEV_DRIVER_ENTRY();
  if (!device) return CUDA_ERROR_INVALID_VALUE;
  // Declares ctx, or returns the reason why no context is current and active. It relies on the s
  // that ZEV_DRIVER_ENTRY declared.
  ZEV_CURRENT_CONTEXT(ctx);
  *device = ctx->device;
  return CUDA_SUCCESS;
}

CUresult cuCtxSetFlags(unsigned int flags) {
  ZEV_DRIVER_ENTRY();
  ZEV_CURRENT_CONTEXT(ctx);
  // Scheduling policy (auto, spin, yield or blocking sync) and the other context flags.
  const unsigned sched = flags & 0x7u;
  // The same rule as valid_context_flags: 0x3 is refused for naming two policies, 0x2 is accepted.
  if ((flags & ~0xffu) != 0 || (sched != 0 && sched != 1 && sched != 2 && sched != 4)) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  // Replaces the whole flag word, so flags that are not passed again are cleared.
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
  // Read after the wait, so a failure in the work that has just finished is reported too. The
  // status is not cleared, so later calls report it again; a sticky value of 0 is CUDA_SUCCESS.
  return sticky_status(*ctx);
}

}  // extern "C"
