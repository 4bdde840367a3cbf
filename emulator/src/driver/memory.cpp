// Device memory: allocation with and without pools, frees (checked), fills and copies.
// Device pointers are host addresses of emulator-owned memory, so kernels use them directly.
#include <cstring>
#include <vector>

#include "driver/common.hpp"

using namespace zev_emu;

namespace {

// Queues a copy or fill; `wait` makes the caller block until the stream has done it.
CUresult queue_transfer(State& s, std::unique_lock<std::mutex>& lock,
                        const std::shared_ptr<Stream>& stream, std::function<void()> work,
                        bool wait) {
  Op op;
  op.work = std::move(work);
  const uint64_t position = enqueue(s, stream, std::move(op));
  if (wait) wait_for(s, lock, stream, position);
  return wait ? sticky_status(*stream->ctx) : CUDA_SUCCESS;
}

CUresult memset_d8(State& s, std::unique_lock<std::mutex>& lock, CUdeviceptr dst,
                   unsigned char value, size_t n, CUstream hStream, bool wait) {
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  if (n == 0) return CUDA_SUCCESS;
  if (!check_range(s, dst, n)) return CUDA_ERROR_INVALID_VALUE;
  auto* target = reinterpret_cast<unsigned char*>(dst);
  return queue_transfer(s, lock, stream, [=] { std::memset(target, value, n); }, wait);
}

// From pageable host memory: the source is taken when the call returns; the device gets it in
// stream order.
CUresult copy_htod(State& s, std::unique_lock<std::mutex>& lock, CUdeviceptr dst,
                   const void* src, size_t n, CUstream hStream, bool wait) {
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  if (n == 0) return CUDA_SUCCESS;
  if (!src || !check_range(s, dst, n)) return CUDA_ERROR_INVALID_VALUE;
  auto staged = std::make_shared<std::vector<unsigned char>>(
      static_cast<const unsigned char*>(src), static_cast<const unsigned char*>(src) + n);
  auto* target = reinterpret_cast<unsigned char*>(dst);
  return queue_transfer(
      s, lock, stream, [=] { std::memcpy(target, staged->data(), staged->size()); }, wait);
}

// Into pageable host memory: returns only when the copy is done.
CUresult copy_dtoh(State& s, std::unique_lock<std::mutex>& lock, void* dst, CUdeviceptr src,
                   size_t n, CUstream hStream) {
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  if (n == 0) return CUDA_SUCCESS;
  if (!dst || !check_range(s, src, n)) return CUDA_ERROR_INVALID_VALUE;
  const auto* source = reinterpret_cast<const unsigned char*>(src);
  return queue_transfer(s, lock, stream, [=] { std::memcpy(dst, source, n); }, true);
}

}  // namespace

extern "C" {

CUresult cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
  ZEV_DRIVER_ENTRY();
  if (!dptr || bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CURRENT_CONTEXT(ctx);
  return allocate(s, *ctx, bytesize, false, "cuMemAlloc_v2", dptr);
}

CUresult cuMemAllocAsync(CUdeviceptr* dptr, size_t bytesize, CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  if (!s.memory_pools) return CUDA_ERROR_NOT_SUPPORTED;
  if (!dptr || bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  return allocate(s, *stream->ctx, bytesize, true, "cuMemAllocAsync", dptr);
}

// Stream-ordered release, for memory of either allocation call: the memory goes back when the
// stream reaches the release.
CUresult cuMemFreeAsync(CUdeviceptr dptr, CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  if (CUresult r = check_free(s, dptr, "cuMemFreeAsync")) return r;
  s.allocations[static_cast<uintptr_t>(dptr)].free_queued = true;
  Op op;
  State* state_ptr = &s;
  op.finish = [state_ptr, dptr] { release(*state_ptr, dptr); };
  enqueue(s, stream, std::move(op));
  return CUDA_SUCCESS;
}

// Synchronous release: waits for the device's queued work first.
CUresult cuMemFree_v2(CUdeviceptr dptr) {
  ZEV_DRIVER_ENTRY();
  ZEV_CURRENT_CONTEXT(ctx);
  if (CUresult r = check_free(s, dptr, "cuMemFree_v2")) return r;
  Allocation& a = s.allocations[static_cast<uintptr_t>(dptr)];
  a.free_queued = true;
  synchronize_context(s, lock, s.devices[static_cast<size_t>(a.device)]->ctx);
  release(s, dptr);
  return CUDA_SUCCESS;
}

CUresult cuMemGetInfo_v2(size_t* free, size_t* total) {
  ZEV_DRIVER_ENTRY();
  if (!free || !total) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CURRENT_CONTEXT(ctx);
  const uint64_t used = s.devices[static_cast<size_t>(ctx->device)]->used;
  *total = s.capacity;
  *free = used < s.capacity ? s.capacity - used : 0;
  return CUDA_SUCCESS;
}

CUresult cuMemsetD8Async(CUdeviceptr dstDevice, unsigned char uc, size_t N, CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  return memset_d8(s, lock, dstDevice, uc, N, hStream, false);
}

CUresult cuMemsetD8_v2(CUdeviceptr dstDevice, unsigned char uc, size_t N) {
  ZEV_DRIVER_ENTRY();
  return memset_d8(s, lock, dstDevice, uc, N, nullptr, true);
}

CUresult cuMemcpyHtoDAsync_v2(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount,
                              CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  return copy_htod(s, lock, dstDevice, srcHost, ByteCount, hStream, false);
}

CUresult cuMemcpyHtoD_v2(CUdeviceptr dstDevice, const void* srcHost, size_t ByteCount) {
  ZEV_DRIVER_ENTRY();
  return copy_htod(s, lock, dstDevice, srcHost, ByteCount, nullptr, true);
}

CUresult cuMemcpyDtoHAsync_v2(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount,
                              CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  return copy_dtoh(s, lock, dstHost, srcDevice, ByteCount, hStream);
}

CUresult cuMemcpyDtoH_v2(void* dstHost, CUdeviceptr srcDevice, size_t ByteCount) {
  ZEV_DRIVER_ENTRY();
  return copy_dtoh(s, lock, dstHost, srcDevice, ByteCount, nullptr);
}

}  // extern "C"
