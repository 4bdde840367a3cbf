// The device-memory steps of the buffers: the driver calls that allocate, fill, copy and release,
// with the context's limit check and counts (core.cpp) around the allocation and release.
// Compiled in the layer: the typed buffer operations of slice.hpp (metered with the code that
// uses them) reach the driver's memory entries only through the stream's steps here, so no
// allocation passes the limit or the counts.
#include <limits>

#include "driver/safe/core.hpp"
#include "driver/sys.hpp"
#include "lib.hpp"

namespace vorlin::driver::safe {

using result::check;
using result::with_output;

Result<CUdeviceptr> CudaStream::device_alloc(std::optional<std::uint64_t> bytes) {
  CudaContext& ctx = *context_;
  ctx.check_device_memory_limit(bytes.value_or(std::numeric_limits<std::uint64_t>::max()));
  if (auto bound = ctx.bind_to_thread(); !bound) return bound.error();
  // A size beyond 64 bits is more than any device holds; it never reaches the driver, where
  // it would wrap around to a smaller buffer than the element count says.
  if (!bytes) return DriverError(CUDA_ERROR_OUT_OF_MEMORY);
  const sys::Lib& lib = sys::culib();
  const Result<CUdeviceptr> ptr = with_output<CUdeviceptr>([&](CUdeviceptr* out) {
    return ctx.async_alloc_supported() ? lib.cuMemAllocAsync(out, *bytes, stream_handle_)
                                       : lib.cuMemAlloc_v2(out, *bytes);
  });
  if (ptr) ctx.count_device_memory(*bytes);
  return ptr;
}

Result<void> CudaStream::device_free(CUdeviceptr ptr, std::uint64_t bytes) {
  const Result<void> freed = check(sys::culib().cuMemFreeAsync(ptr, stream_handle_));
  context_->uncount_device_memory(bytes);
  return freed;
}

Result<void> CudaStream::device_fill_zero(CUdeviceptr ptr, std::uint64_t bytes) const {
  return check(sys::cuMemsetD8Async(ptr, 0, bytes, stream_handle_));
}

Result<void> CudaStream::device_copy_in(CUdeviceptr dst, const void* src,
                                        std::uint64_t bytes) const {
  return check(sys::cuMemcpyHtoDAsync_v2(dst, src, bytes, stream_handle_));
}

Result<void> CudaStream::device_copy_out(void* dst, CUdeviceptr src, std::uint64_t bytes) const {
  return check(sys::cuMemcpyDtoHAsync_v2(dst, src, bytes, stream_handle_));
}

}  // namespace vorlin::driver::safe
