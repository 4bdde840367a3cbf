// Loaded device code: module unloading, kernel lookup and a kernel's occupancy queries and
// attributes (CudaModule, CudaFunction). Loading a module is the context's (core.cpp).
#include "driver/safe/launch.hpp"

#include "driver/safe/text.hpp"
#include "driver/sys.hpp"

namespace vorlin::driver::safe {
namespace {

using result::check;
using result::with_output;

// Value-initialisation zeroes whatever is not assigned below. The config carries only the raw
// stream handle and owns nothing, so the stream must outlive each driver call that reads it. A
// null attribute list with count 0 asks for no extra launch attributes.
CUlaunchConfig vendor_config(const LaunchConfig& dims, const CudaStream& stream) {
  CUlaunchConfig config{};
  config.gridDimX = dims.grid_dim.x;
  config.gridDimY = dims.grid_dim.y;
  config.gridDimZ = dims.grid_dim.z;
  config.blockDimX = dims.block_dim.x;
  config.blockDimY = dims.block_dim.y;
  config.blockDimZ = dims.block_dim.z;
  config.sharedMemBytes = dims.shared_mem_bytes;
  config.hStream = stream.stream_handle();
  config.attrs = nullptr;
  config.numAttrs = 0;
  return config;
}

}  // namespace

// A destructor cannot return an error, so both outcomes go to the context's pending error. The
// bind comes first because the driver works on the calling thread's current context; the unload is
// attempted even when the bind failed.
CudaModule::~CudaModule() {
  context_->store_pending_error(context_->bind_to_thread());
  context_->store_pending_error(check(sys::cuModuleUnload(module_handle_)));
}

// The name is copied because a string_view need not end in NUL, and the copy lives until the
// lookup is over. An inner NUL panics instead of looking up a shortened name. The module must be
// owned by a shared_ptr, or shared_from_this() throws.
Result<CudaFunction> CudaModule::load_function(std::string_view name) {
  const std::string c_name = text::c_string(name);
  const auto handle = with_output<CUfunction>([&](CUfunction* out) {
    return sys::cuModuleGetFunction(out, module_handle_, c_name.c_str());
  });
  if (!handle) return handle.error();
  return CudaFunction(shared_from_this(), handle.value());
}

Result<std::size_t> CudaFunction::occupancy_available_dynamic_smem_per_block(int num_blocks,
                                                                             int block_size) const {
  return with_output<std::size_t>([&](std::size_t* out) {
    return sys::cuOccupancyAvailableDynamicSMemPerBlock(out, function_handle_, num_blocks,
                                                        block_size);
  });
}

// Absent flags are passed as 0, the driver's default occupancy behaviour.
Result<int> CudaFunction::occupancy_max_active_blocks_per_multiprocessor(
    int block_size, std::size_t dynamic_smem_size, std::optional<unsigned> flags) const {
  return with_output<int>([&](int* out) {
    return sys::cuOccupancyMaxActiveBlocksPerMultiprocessorWithFlags(
        out, function_handle_, block_size, dynamic_smem_size, flags.value_or(0));
  });
}

// The driver fills two outputs here, so they are plain locals, read only once the status is known
// to be success.
Result<std::pair<int, int>> CudaFunction::occupancy_max_potential_block_size(
    CUoccupancyB2DSize smem_callback, std::size_t dynamic_smem_size, int block_size_limit,
    std::optional<unsigned> flags) const {
  int min_grid_size = 0;
  int block_size = 0;
  if (auto r = check(sys::cuOccupancyMaxPotentialBlockSizeWithFlags(
          &min_grid_size, &block_size, function_handle_, smem_callback, dynamic_smem_size,
          block_size_limit, flags.value_or(0)));
      !r) {
    return r.error();
  }
  // Minimum grid size first, block size second: both are ints, so a swap would still compile.
  return std::pair{min_grid_size, block_size};
}

// The config is a local passed by address, which is enough because the query reads it during the
// call.
Result<int> CudaFunction::occupancy_max_active_clusters(const LaunchConfig& dims,
                                                        const CudaStream& stream) const {
  const CUlaunchConfig config = vendor_config(dims, stream);
  return with_output<int>(
      [&](int* out) { return sys::cuOccupancyMaxActiveClusters(out, function_handle_, &config); });
}

Result<int> CudaFunction::occupancy_max_potential_cluster_size(const LaunchConfig& dims,
                                                               const CudaStream& stream) const {
  const CUlaunchConfig config = vendor_config(dims, stream);
  return with_output<int>([&](int* out) {
    return sys::cuOccupancyMaxPotentialClusterSize(out, function_handle_, &config);
  });
}

// Const because only the driver's state behind the handle changes; other users of the same handle
// see the new value too.
Result<void> CudaFunction::set_attribute(CUfunction_attribute attribute, int value) const {
  return check(sys::cuFuncSetAttribute(function_handle_, attribute, value));
}

Result<void> CudaFunction::set_function_cache_config(CUfunc_cache config) const {
  return check(sys::cuFuncSetCacheConfig(function_handle_, config));
}

}  // namespace vorlin::driver::safe
