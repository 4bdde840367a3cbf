// Modules, kernels and launches. A kernel runs on the stream's worker, its blocks in parallel on
// the emulator's pool of host threads; the parameter values are copied when the launch is queued.
#include <dlfcn.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "driver/common.hpp"

using namespace zev_emu;

namespace {

// Answers driver calls on modules, kernels, launches and occupancy from one shared State, where
// handles are map keys that find_module and find_function turn back into objects. The entries work
// with the `s` and `lock` that ZEV_DRIVER_ENTRY provides. A kernel is found in a loaded library by
// symbol name; a launch is then checked, its parameters copied, and an Op enqueued whose finish
// step records any failure. Ownership runs from Op to Function to Module, so an unload can drop
// the handles while queued launches go on. The occupancy calls are arithmetic around
// active_blocks.
std::shared_ptr<Module> find_module(State& s, CUmodule handle) {
  auto it = s.modules.find(reinterpret_cast<uintptr_t>(handle));
  if (it == s.modules.end()) {
    note_stale_handle(s, reinterpret_cast<uintptr_t>(handle));
    return nullptr;
  }
  return it->second;
}

// Returns a shared_ptr copy, so the Function survives a cuModuleUnload from another thread after
// the lock is released. Null means an unknown handle, which has been noted by then.
std::shared_ptr<Function> find_function(State& s, CUfunction handle) {
  auto it = s.functions.find(reinterpret_cast<uintptr_t>(handle));
  if (it == s.functions.end()) {
    note_stale_handle(s, reinterpret_cast<uintptr_t>(handle));
    return nullptr;
  }
  return it->second;
}

// The launch limit for a function whose attribute was not raised above it; see the check in
// cuLaunchKernel.
constexpr int kSharedPerBlock = 49152;
constexpr int kSharedPerBlockOptIn = 232448;
constexpr int kSharedPerMultiprocessor = 233472;
// Counted on top of a block's own shared memory: 232448 + 1024 = 233472, so one block at the
// opt-in limit fills a multiprocessor. The occupancy test compares these constants with the device
// attributes, so the two must change together.
constexpr int kReservedSharedPerBlock = 1024;
constexpr int kMultiprocessors = 132;
constexpr int kThreadsPerMultiprocessor = 2048;
constexpr int kBlocksPerMultiprocessor = 32;

// Resident blocks per multiprocessor for a block size and dynamic shared memory.
int active_blocks(int block_size, size_t shared) {
  // Zero means that no block fits. Past this check the result is at least 1: even 1024 threads
  // leave room for 2 blocks, and the largest `shared` for one.
  if (block_size <= 0 || block_size > 1024 || shared > static_cast<size_t>(kSharedPerBlockOptIn)) {
    return 0;
  }
  // Threads are counted in whole warps of 32: a block of 100 takes 4 warps, or 128 threads, so
  // 2048 / 128 = 16 such blocks fit.
  const int warps = (block_size + 31) / 32;
  int blocks = std::min(kBlocksPerMultiprocessor, kThreadsPerMultiprocessor / (warps * 32));
  // With 256 threads and 49152 bytes the thread limit gives 8 blocks, but 233472 / 50176 gives 4,
  // and the smaller number wins. The reserve also keeps the divisor above zero.
  const size_t per_block = shared + kReservedSharedPerBlock;
  blocks = std::min<int>(blocks, static_cast<int>(kSharedPerMultiprocessor / per_block));
  return blocks;
}

// The keys of cuLaunchKernel's `extra` list: its end, the packed parameter buffer, its size.
void* const kParamEnd = reinterpret_cast<void*>(0);
void* const kParamBufferPointer = reinterpret_cast<void*>(1);
void* const kParamBufferSize = reinterpret_cast<void*>(2);

// The parameter values of one launch, copied from kernelParams.
struct Params {
  // Elements of max_align_t align the start of the buffer for any scalar type.
  std::vector<max_align_t> storage;
  // These point into `storage`, which must not be resized once they are set. A copied Params would
  // still point into the first one's buffer, so launches share it by pointer.
  std::vector<void*> pointers;
};

}  // namespace

extern "C" {

CUresult cuModuleLoad(CUmodule* module, const char* fname) {
  ZEV_DRIVER_ENTRY();
  if (!module || !fname) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CURRENT_CONTEXT(ctx);
  return load_module_file(s, lock, *ctx, fname, module);
}

CUresult cuModuleLoadData(CUmodule* module, const void* image) {
  ZEV_DRIVER_ENTRY();
  if (!module || !image) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CURRENT_CONTEXT(ctx);
  return load_module_image(s, lock, *ctx, image, module);
}

// Takes the module, its functions and its globals out of State in one locked step, then drops the
// references. The CUfunction handles obtained from it are stale afterwards.
CUresult cuModuleUnload(CUmodule hmod) {
  ZEV_DRIVER_ENTRY();
  std::shared_ptr<Module> module = find_module(s, hmod);
  if (!module) return CUDA_ERROR_INVALID_HANDLE;
  s.modules.erase(reinterpret_cast<uintptr_t>(hmod));
  std::vector<std::shared_ptr<Function>> functions;
  for (auto it = s.functions.begin(); it != s.functions.end();) {
    if (it->second->module == module) {
      // Moved to the list instead of destroyed by the erase, because dropping the last reference
      // here could close the library while the lock is held.
      functions.push_back(std::move(it->second));
      it = s.functions.erase(it);
    } else {
      ++it;
    }
  }
  for (uintptr_t address : module->globals) s.globals.erase(address);
  // Launches still queued hold the library; otherwise it closes here, outside the lock.
  lock.unlock();
  // Each Function holds a reference to its module, so the list has to go as well as `module`
  // before the library can close.
  functions.clear();
  module.reset();
  return CUDA_SUCCESS;
}

CUresult cuModuleGetFunction(CUfunction* hfunc, CUmodule hmod, const char* name) {
  ZEV_DRIVER_ENTRY();
  if (!hfunc || !name) return CUDA_ERROR_INVALID_VALUE;
  std::shared_ptr<Module> module = find_module(s, hmod);
  if (!module) return CUDA_ERROR_INVALID_HANDLE;
  // A second request for the same name returns the handle of the first, so attributes set on a
  // function are seen through both.
  for (auto& [handle, f] : s.functions) {
    if (f->module == module && f->name == name) {
      *hfunc = f->handle;
      return CUDA_SUCCESS;
    }
  }
  // Kernels are exported under a prefix: "matmul_tiled" is looked up as zev_kernel__matmul_tiled.
  const std::string symbol = std::string("zev_kernel__") + name;
  const auto* info = static_cast<const ZevKernelInfo*>(dlsym(module->library, symbol.c_str()));
  if (!info) return CUDA_ERROR_NOT_FOUND;
  // The version is tested before the other fields are relied on, since a different ABI may give
  // them another layout or meaning.
  if (info->abi_version != ZEV_KERNEL_ABI_VERSION || !info->run_block) {
    return CUDA_ERROR_INVALID_IMAGE;
  }
  auto f = std::make_shared<Function>();
  f->handle = reinterpret_cast<CUfunction>(new_handle(s, Kind::function));
  f->module = module;
  // Points into the loaded library and stays valid because f->module keeps that library open.
  f->info = info;
  f->name = name;
  if (info->flags & ZEV_KERNEL_THREADS_COOPERATE) f->mode = KernelMode::cooperative;
  s.functions[reinterpret_cast<uintptr_t>(f->handle)] = f;
  *hfunc = f->handle;
  return CUDA_SUCCESS;
}

CUresult cuModuleGetGlobal_v2(CUdeviceptr* dptr, size_t* bytes, CUmodule hmod, const char* name) {
  ZEV_DRIVER_ENTRY();
  if (!name) return CUDA_ERROR_INVALID_VALUE;
  std::shared_ptr<Module> module = find_module(s, hmod);
  if (!module) return CUDA_ERROR_INVALID_HANDLE;
  const std::string symbol = std::string("zev_global__") + name;
  const auto* info = static_cast<const ZevGlobalInfo*>(dlsym(module->library, symbol.c_str()));
  // A global of size zero counts as not found, so s.globals holds no empty ranges from here.
  if (!info || !info->address || info->size == 0) return CUDA_ERROR_NOT_FOUND;
  const auto address = reinterpret_cast<uintptr_t>(info->address);
  // The global's address in the loaded library serves as its device pointer. It is registered on
  // the first request, once in s.globals and once in the module's list, which cuModuleUnload uses
  // to remove it again.
  if (!s.globals.count(address)) {
    s.globals[address] = info->size;
    module->globals.push_back(address);
  }
  // Either output may be null, so a caller can ask for just the address or just the size.
  if (dptr) *dptr = address;
  if (bytes) *bytes = info->size;
  return CUDA_SUCCESS;
}

// Nothing is queued until all checks have passed. Success means that the launch was accepted; a
// failure while the kernel runs appears later as the context's sticky error.
CUresult cuLaunchKernel(CUfunction f, unsigned int gridDimX, unsigned int gridDimY,
                        unsigned int gridDimZ, unsigned int blockDimX, unsigned int blockDimY,
                        unsigned int blockDimZ, unsigned int sharedMemBytes, CUstream hStream,
                        void** kernelParams, void** extra) {
  ZEV_DRIVER_ENTRY();
  std::shared_ptr<Function> function = find_function(s, f);
  if (!function) return CUDA_ERROR_INVALID_HANDLE;
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  // A kernel runs only on streams of the context its module was loaded in.
  if (stream->ctx != function->module->ctx) return CUDA_ERROR_INVALID_HANDLE;
  if (gridDimX == 0 || gridDimY == 0 || gridDimZ == 0 || gridDimX > 2147483647u ||
      gridDimY > 65535 || gridDimZ > 65535) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  // The product is limited as well as each dimension: 32 x 32 x 1 is accepted, while 32 x 32 x 2
  // gives 2048 threads and is refused.
  if (blockDimX == 0 || blockDimY == 0 || blockDimZ == 0 || blockDimX > 1024 ||
      blockDimY > 1024 || blockDimZ > 64 ||
      uint64_t{blockDimX} * blockDimY * blockDimZ > 1024) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  // The larger of the two limits applies. Setting the attribute to 65536 admits launches up to
  // that size, but setting it below 49152 does not tighten the check.
  if (sharedMemBytes > static_cast<unsigned>(std::max(kSharedPerBlock, function->max_dynamic_shared))) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  const ZevKernelInfo& info = *function->info;
  const void* packed = nullptr;  // the parameters as one buffer, through `extra`
  size_t packed_size = 0;
  if (extra) {
    if (kernelParams) return CUDA_ERROR_INVALID_VALUE;  // one or the other
    bool has_size = false;
    // The list is made of key and value pairs closed by a single end key, so the key is tested
    // before e[1] is read. Without the end key the walk would run past the list.
    for (void** e = extra;; e += 2) {
      if (e[0] == kParamEnd) break;
      if (e[0] == kParamBufferPointer) {
        packed = e[1];
      } else if (e[0] == kParamBufferSize) {
        if (!e[1]) return CUDA_ERROR_INVALID_VALUE;
        // The list carries a pointer to the size, not the size itself.
        packed_size = *static_cast<const size_t*>(e[1]);
        has_size = true;
      } else {
        return CUDA_ERROR_INVALID_VALUE;
      }
    }
    // A kernel without parameters needs neither the buffer nor its size, so an empty `extra` list
    // is enough for it.
    if (info.param_count > 0 && (!packed || !has_size)) return CUDA_ERROR_INVALID_VALUE;
  } else if (info.param_count > 0 && !kernelParams) {
    return CUDA_ERROR_INVALID_VALUE;
  }

  // Copy every value now, as the vendor does: the caller may reuse its variables at once.
  auto params = std::make_shared<Params>();
  // Each value starts at a multiple of max_align_t's alignment. Where that is 16, sizes 8, 8 and 4
  // get offsets 0, 16 and 32, with a total of 48.
  std::vector<size_t> offsets(info.param_count);
  size_t total = 0;
  for (uint32_t i = 0; i < info.param_count; ++i) {
    offsets[i] = total;
    total += (info.param_sizes[i] + alignof(max_align_t) - 1) / alignof(max_align_t) *
             alignof(max_align_t);
  }
  // Sized in full before any pointer is taken, because a later resize could move the buffer. At
  // least one element is kept even when there are no parameters.
  params->storage.resize(std::max<size_t>(1, (total + sizeof(max_align_t) - 1) / sizeof(max_align_t)));
  auto* base = reinterpret_cast<unsigned char*>(params->storage.data());
  size_t packed_offset = 0;  // a packed buffer lays the values out at their own alignments
  for (uint32_t i = 0; i < info.param_count; ++i) {
    const void* value = nullptr;
    if (extra) {
      // For sizes 4 and 8 aligned to 4 and 8, the first value sits at 0 and the second moves from
      // 4 up to 8 and ends at 16, so a packed size of 12 is refused. Bytes after the last value
      // are ignored.
      const size_t align = info.param_aligns[i];
      packed_offset = (packed_offset + align - 1) / align * align;
      if (packed_offset + info.param_sizes[i] > packed_size) return CUDA_ERROR_INVALID_VALUE;
      value = static_cast<const unsigned char*>(packed) + packed_offset;
      packed_offset += info.param_sizes[i];
    } else {
      value = kernelParams[i];
    }
    if (!value) return CUDA_ERROR_INVALID_VALUE;
    std::memcpy(base + offsets[i], value, info.param_sizes[i]);
    params->pointers.push_back(base + offsets[i]);
  }

  // Shared by the two steps of the Op: work writes the result and finish reads it.
  auto outcome = std::make_shared<BlockOutcome>();
  const ZevDim3 grid{gridDimX, gridDimY, gridDimZ};
  const ZevDim3 block{blockDimX, blockDimY, blockDimZ};
  Context* ctx = stream->ctx;
  State* state_ptr = &s;
  Op op;
  // Holding `function` keeps its module's library, and so the kernel's code, loaded until the Op
  // is gone. `params` likewise keeps the buffer behind the pointers alive.
  op.work = [function, params, outcome, grid, block] {
    *outcome = run_kernel(*function->info, function->mode, params->pointers.data(), grid, block);
  };
  // The name is copied so that the message does not depend on the Function. A divergence is added
  // to launch_errors, while any other fault goes through note_failure; both then reach the
  // context.
  op.finish = [state_ptr, ctx, outcome, name = function->name] {
    ++state_ptr->kernels_run;
    if (outcome->kind == BlockOutcome::ok) return;
    std::string line;
    if (outcome->kind == BlockOutcome::divergence) {
      // A GPU would hang here; the checker reports it.
      line = "barrier divergence in kernel " + name + ", " + outcome->what;
      state_ptr->launch_errors.push_back(line);
    } else {
      line = "kernel " + name + " failed in " + outcome->what;
      note_failure(*state_ptr, CUDA_ERROR_LAUNCH_FAILED, line);
    }
    // The first failure stays: later ones leave the sticky code and its text unchanged, so the
    // message names the launch that failed first.
    if (ctx->sticky == 0) {
      ctx->sticky = CUDA_ERROR_LAUNCH_FAILED;
      ctx->sticky_what = line;
    }
  };
  enqueue(s, stream, std::move(op));
  return CUDA_SUCCESS;
}

CUresult cuFuncGetAttribute(int* pi, CUfunction_attribute attrib, CUfunction hfunc) {
  ZEV_DRIVER_ENTRY();
  if (!pi) return CUDA_ERROR_INVALID_VALUE;
  std::shared_ptr<Function> function = find_function(s, hfunc);
  if (!function) return CUDA_ERROR_INVALID_HANDLE;
  switch (attrib) {
    case CU_FUNC_ATTRIBUTE_MAX_THREADS_PER_BLOCK: *pi = 1024; break;
    case CU_FUNC_ATTRIBUTE_NUM_REGS: *pi = 32; break;
    case CU_FUNC_ATTRIBUTE_PTX_VERSION:
    case CU_FUNC_ATTRIBUTE_BINARY_VERSION: *pi = 90; break;
    // Reads back what cuFuncSetAttribute stored, unlike the fixed answers above.
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES: *pi = function->max_dynamic_shared; break;
    case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT: *pi = function->carveout; break;
    default:
      // An attribute inside the enum's range without a case of its own reads as 0; one outside the
      // range is an error.
      if (attrib < 0 || attrib >= CU_FUNC_ATTRIBUTE_MAX) return CUDA_ERROR_INVALID_VALUE;
      *pi = 0;
  }
  return CUDA_SUCCESS;
}

CUresult cuFuncSetAttribute(CUfunction hfunc, CUfunction_attribute attrib, int value) {
  ZEV_DRIVER_ENTRY();
  std::shared_ptr<Function> function = find_function(s, hfunc);
  if (!function) return CUDA_ERROR_INVALID_HANDLE;
  switch (attrib) {
    case CU_FUNC_ATTRIBUTE_MAX_DYNAMIC_SHARED_SIZE_BYTES:
      // The upper bound keeps a block within one multiprocessor, reserve included, and
      // cuLaunchKernel relies on it when it takes this value as its limit.
      if (value < 0 || value > kSharedPerBlockOptIn) return CUDA_ERROR_INVALID_VALUE;
      function->max_dynamic_shared = value;
      return CUDA_SUCCESS;
    case CU_FUNC_ATTRIBUTE_PREFERRED_SHARED_MEMORY_CARVEOUT:
      if (value < -1 || value > 100) return CUDA_ERROR_INVALID_VALUE;
      function->carveout = value;
      return CUDA_SUCCESS;
    // Cluster settings are checked for sign but not stored, so they do not change a later launch.
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_WIDTH:
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_HEIGHT:
    case CU_FUNC_ATTRIBUTE_REQUIRED_CLUSTER_DEPTH:
    case CU_FUNC_ATTRIBUTE_NON_PORTABLE_CLUSTER_SIZE_ALLOWED:
    case CU_FUNC_ATTRIBUTE_CLUSTER_SCHEDULING_POLICY_PREFERENCE:
      return value < 0 ? CUDA_ERROR_INVALID_VALUE : CUDA_SUCCESS;
    default:
      return CUDA_ERROR_INVALID_VALUE;  // read-only or unknown
  }
}

CUresult cuFuncSetCacheConfig(CUfunction hfunc, CUfunc_cache config) {
  ZEV_DRIVER_ENTRY();
  std::shared_ptr<Function> function = find_function(s, hfunc);
  if (!function) return CUDA_ERROR_INVALID_HANDLE;
  // Four settings, 0 to 3, are accepted; the value is stored on the function.
  if (config < 0 || config > 3) return CUDA_ERROR_INVALID_VALUE;
  function->cache_config = config;
  return CUDA_SUCCESS;
}

// The inverse of active_blocks: the most dynamic shared memory per block with which numBlocks
// blocks still fit.
CUresult cuOccupancyAvailableDynamicSMemPerBlock(size_t* dynamicSmemSize, CUfunction func,
                                                 int numBlocks, int blockSize) {
  ZEV_DRIVER_ENTRY();
  if (!dynamicSmemSize || numBlocks <= 0 || blockSize <= 0 || blockSize > 1024) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  if (!find_function(s, func)) return CUDA_ERROR_INVALID_HANDLE;
  // More blocks than fit without any dynamic shared memory cannot be helped by a smaller size, so
  // the answer is 0 and the call still succeeds.
  if (numBlocks > active_blocks(blockSize, 0)) {
    *dynamicSmemSize = 0;
  } else {
    // For 4 blocks, 233472 / 4 - 1024 = 57344 bytes each. For one block the result is exactly the
    // opt-in limit.
    const int per_block = kSharedPerMultiprocessor / numBlocks - kReservedSharedPerBlock;
    *dynamicSmemSize = static_cast<size_t>(std::min(per_block, kSharedPerBlockOptIn));
  }
  return CUDA_SUCCESS;
}

CUresult cuOccupancyMaxActiveBlocksPerMultiprocessor(int* numBlocks, CUfunction func,
                                                     int blockSize, size_t dynamicSMemSize) {
  ZEV_DRIVER_ENTRY();
  // A block size over 1024 is not an error here: active_blocks turns it into a count of 0.
  if (!numBlocks || blockSize <= 0) return CUDA_ERROR_INVALID_VALUE;
  if (!find_function(s, func)) return CUDA_ERROR_INVALID_HANDLE;
  *numBlocks = active_blocks(blockSize, dynamicSMemSize);
  return CUDA_SUCCESS;
}

CUresult cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(int* numBlocks, CUfunction func,
                                                              int blockSize, size_t dynamicSMemSize,
                                                              unsigned int flags) {
  ZEV_DRIVER_ENTRY();
  // Bit 0 is the one flag accepted, and it does not change the count.
  if (!numBlocks || blockSize <= 0 || (flags & ~1u) != 0) return CUDA_ERROR_INVALID_VALUE;
  if (!find_function(s, func)) return CUDA_ERROR_INVALID_HANDLE;
  *numBlocks = active_blocks(blockSize, dynamicSMemSize);
  return CUDA_SUCCESS;
}

namespace {
// Tries block sizes from the limit downwards and keeps the one with the most resident threads. The
// grid size is the number of such blocks that fills all multiprocessors.
CUresult potential_block_size(State& s, std::unique_lock<std::mutex>& lock, int* minGridSize,
                              int* blockSize, CUfunction func,
                              CUoccupancyB2DSize blockSizeToDynamicSMemSize, size_t dynamicSMemSize,
                              int blockSizeLimit, unsigned int flags) {
  if (!minGridSize || !blockSize || blockSizeLimit < 0 || (flags & ~1u) != 0) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  if (!find_function(s, func)) return CUDA_ERROR_INVALID_HANDLE;
  const int limit = blockSizeLimit == 0 ? 1024 : std::min(blockSizeLimit, 1024);
  // A callback that called the driver again would block on this mutex. `s` must not be touched
  // from here on.
  lock.unlock();  // the callback is the caller's code
  // Starting at -1 lets the first candidate win even with 0 blocks, so when nothing fits the
  // result is the largest size and a grid of 0.
  int best_size = 0, best_blocks = 0, best_threads = -1;
  // A limit that is no multiple of 32 is tried first, then the multiples below it: 100 gives 100,
  // 96, 64, 32.
  for (int size = (limit + 31) / 32 * 32; size > 0; size -= 32) {
    const int candidate = std::min(size, limit);
    const size_t shared =
        blockSizeToDynamicSMemSize ? blockSizeToDynamicSMemSize(candidate) : dynamicSMemSize;
    const int blocks = active_blocks(candidate, shared);
    // The strict comparison keeps the larger size on a tie. With limit 100 and no shared memory
    // the thread counts are 1600, 2016, 2048 and 1024, so 64 wins with 32 blocks and a grid of
    // 4224.
    if (blocks * candidate > best_threads) {
      best_threads = blocks * candidate;
      best_size = candidate;
      best_blocks = blocks;
    }
  }
  *blockSize = best_size;
  *minGridSize = best_blocks * kMultiprocessors;
  return CUDA_SUCCESS;
}
}  // namespace

CUresult cuOccupancyMaxPotentialBlockSizeWithFlags(int* minGridSize, int* blockSize,
                                                   CUfunction func,
                                                   CUoccupancyB2DSize blockSizeToDynamicSMemSize,
                                                   size_t dynamicSMemSize, int blockSizeLimit,
                                                   unsigned int flags) {
  ZEV_DRIVER_ENTRY();
  return potential_block_size(s, lock, minGridSize, blockSize, func, blockSizeToDynamicSMemSize,
                              dynamicSMemSize, blockSizeLimit, flags);
}

CUresult cuOccupancyMaxPotentialBlockSize(int* minGridSize, int* blockSize, CUfunction func,
                                          CUoccupancyB2DSize blockSizeToDynamicSMemSize,
                                          size_t dynamicSMemSize, int blockSizeLimit) {
  ZEV_DRIVER_ENTRY();
  return potential_block_size(s, lock, minGridSize, blockSize, func, blockSizeToDynamicSMemSize,
                              dynamicSMemSize, blockSizeLimit, 0);
}

CUresult cuOccupancyMaxActiveClusters(int* numClusters, CUfunction func,
                                      const CUlaunchConfig* config) {
  ZEV_DRIVER_ENTRY();
  if (!numClusters || !config) return CUDA_ERROR_INVALID_VALUE;
  if (!find_function(s, func)) return CUDA_ERROR_INVALID_HANDLE;
  if (config->numAttrs > 0) return CUDA_ERROR_NOT_SUPPORTED;  // cluster shapes are not modelled
  // With no cluster shape given, the answer is the number of blocks on the whole device: 1024
  // threads without shared memory give 2 * 132 = 264.
  const uint64_t threads = uint64_t{config->blockDimX} * config->blockDimY * config->blockDimZ;
  if (threads == 0 || threads > 1024) return CUDA_ERROR_INVALID_VALUE;
  *numClusters =
      active_blocks(static_cast<int>(threads), config->sharedMemBytes) * kMultiprocessors;
  return CUDA_SUCCESS;
}

// The handle must be valid, but the answer does not depend on the kernel or the config.
CUresult cuOccupancyMaxPotentialClusterSize(int* clusterSize, CUfunction func,
                                            const CUlaunchConfig* config) {
  ZEV_DRIVER_ENTRY();
  if (!clusterSize || !config) return CUDA_ERROR_INVALID_VALUE;
  if (!find_function(s, func)) return CUDA_ERROR_INVALID_HANDLE;
  *clusterSize = 8;  // the portable cluster size
  return CUDA_SUCCESS;
}

}  // extern "C"
