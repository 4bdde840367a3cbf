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
  // Callers validate their arguments before they come here, because the work itself has no way to
  // return a status.
  Op op;
  op.work = std::move(work);
  // The position returned by enqueue identifies this operation in the stream, so the wait below
  // covers the work up to it and not whatever is queued later.
  const uint64_t position = enqueue(s, stream, std::move(op));
  if (wait) wait_for(s, lock, stream, position);
  // Only a caller that waited gets the context's sticky status. Without the wait, success means no
  // more than that the work was queued.
  return wait ? sticky_status(*stream->ctx) : CUDA_SUCCESS;
}

// Fills `height` rows of `width` elements of `element` bytes (1, 2 or 4), rows `pitch` bytes
// apart, with `value`.
CUresult memset_2d(State& s, std::unique_lock<std::mutex>& lock, CUdeviceptr dst, size_t pitch,
                   unsigned value, size_t element, size_t width, size_t height, CUstream hStream,
                   bool wait) {
  // The stream is resolved before the extent is looked at, so a bad stream handle is reported even
  // for an empty fill.
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  // An empty fill succeeds without queuing or waiting. It also guarantees height >= 1 for the
  // height - 1 below, which would otherwise wrap around.
  if (width == 0 || height == 0) return CUDA_SUCCESS;
  // The start must be aligned to the element. The pitch matters only with more than one row: it
  // must then hold a whole row and keep each row start aligned. Three 4-byte elements per row need
  // a pitch of at least 12, and 14 is refused because it is not a multiple of 4.
  if (dst % element != 0 || (height > 1 && (pitch < width * element || pitch % element != 0))) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  const size_t row_bytes = width * element;
  // The operands are ordered so that each product is known to fit before it is used: first the row
  // size, then the full extent, then the range check. The extent ends with the last row's data,
  // not its padding: 2 rows of 12 bytes at pitch 16 cover 16 + 12 = 28 bytes.
  if (width > SIZE_MAX / element || (height > 1 && pitch > (SIZE_MAX - row_bytes) / (height - 1)) ||
      !check_range(s, dst, (height - 1) * pitch + row_bytes)) {
    return CUDA_ERROR_INVALID_VALUE;
  }
  auto* target = reinterpret_cast<unsigned char*>(dst);
  // The closure captures by value, since it may run after this function has returned.
  return queue_transfer(
      s, lock, stream,
      [=] {
        for (size_t row = 0; row < height; ++row) {
          unsigned char* p = target + row * pitch;
          if (element == 1) {
            // Single bytes can be filled a row at a time; the wider elements below need a loop
            // because memset repeats one byte.
            std::memset(p, static_cast<int>(value & 0xff), width);
          } else if (element == 2) {
            // Keeps the low 16 bits of the value, which are then stored as a two-byte pattern.
            const auto v = static_cast<uint16_t>(value);
            for (size_t i = 0; i < width; ++i) std::memcpy(p + 2 * i, &v, 2);
          } else {
            const auto v = static_cast<uint32_t>(value);
            for (size_t i = 0; i < width; ++i) std::memcpy(p + 4 * i, &v, 4);
          }
        }
      },
      wait);
}

CUresult memset_d8(State& s, std::unique_lock<std::mutex>& lock, CUdeviceptr dst,
                   unsigned char value, size_t n, CUstream hStream, bool wait) {
  // Treats the range as one row of n one-byte elements. The pitch argument is ignored for a single
  // row, so n merely fills the place.
  return memset_2d(s, lock, dst, n, value, 1, n, 1, hStream, wait);
}

// The 2D copy description as the vendor documents it (CUDA_MEMCPY2D): for each side the start
// (x in bytes, y in rows), the memory type and its pointers, and the pitch; then the extent.
struct Copy2D {
  // copy_2d fills this struct with a raw byte copy of the caller's description, so the order and
  // types of the fields are part of the interface. The DtoD calls also initialise it by position.
  size_t src_x_bytes, src_y;
  int src_type;
  const void* src_host;
  CUdeviceptr src_device;
  // Not read here, as array copies are refused, but needed to keep the following fields at their
  // offsets.
  void* src_array;
  size_t src_pitch;
  size_t dst_x_bytes, dst_y;
  int dst_type;
  void* dst_host;
  CUdeviceptr dst_device;
  void* dst_array;
  size_t dst_pitch;
  size_t width_bytes, height;
};

// Numeric values of the CUDA memory type enumeration, as they arrive in src_type and dst_type.
constexpr int kMemoryHost = 1, kMemoryDevice = 2, kMemoryArray = 3, kMemoryUnified = 4;

// One side of a 2D copy: its first byte, and whether that lies in device memory.
CUresult copy_side(State& s, int type, const void* host, CUdeviceptr device, size_t x, size_t y,
                   size_t pitch, size_t width, size_t height, unsigned char*& start,
                   bool& on_device) {
  if (type == kMemoryArray) return CUDA_ERROR_NOT_SUPPORTED;  // CUDA arrays are not emulated
  // Each row starts x bytes into its pitch, so both must fit: x = 8 and width = 24 need a pitch of
  // at least 32. A single row has no such limit.
  if (height > 1 && pitch < x + width) return CUDA_ERROR_INVALID_VALUE;
  // Bytes from the first byte copied to the last: 3 rows of 24 bytes at pitch 32 span 2 * 32 + 24
  // = 88. The caller has already ruled out a zero height.
  const size_t span = (height - 1) * pitch + width;
  if (type == kMemoryHost) {
    // A host pointer is tested for null only; its extent is the caller's responsibility.
    if (!host) return CUDA_ERROR_INVALID_VALUE;
    start = static_cast<unsigned char*>(const_cast<void*>(host)) + y * pitch + x;
    on_device = false;
    return CUDA_SUCCESS;
  }
  if (type != kMemoryDevice && type != kMemoryUnified) return CUDA_ERROR_INVALID_VALUE;
  // Unified memory also takes its address from the device field, not the host field. With y = 2,
  // pitch = 32 and x = 8, the copy starts 72 bytes in.
  const CUdeviceptr first = device + y * pitch + x;
  // Unified addresses name device memory where an allocation holds them, host memory elsewhere.
  on_device = type == kMemoryDevice || check_range(s, first, span);
  // Only the explicit device type can fail here. A unified address outside the known allocations
  // has already been classed as host memory.
  if (on_device && !check_range(s, first, span)) return CUDA_ERROR_INVALID_VALUE;
  start = reinterpret_cast<unsigned char*>(on_device ? first : device + y * pitch + x);
  return CUDA_SUCCESS;
}

// Checks both sides, then queues a row-by-row copy. Where each side lies decides the timing: a
// host source is read before the call returns, and a host destination forces a wait even when the
// caller asked for none.
CUresult copy_2d(State& s, std::unique_lock<std::mutex>& lock, const void* description,
                 CUstream hStream, bool wait) {
  if (!description) return CUDA_ERROR_INVALID_VALUE;
  Copy2D c;
  // Works on a private copy, so the caller may reuse its description as soon as the call returns.
  std::memcpy(&c, description, sizeof c);
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  // Must precede copy_side, which subtracts one from the height.
  if (c.width_bytes == 0 || c.height == 0) return CUDA_SUCCESS;
  unsigned char *src = nullptr, *dst = nullptr;
  bool src_device = false, dst_device = false;
  if (CUresult r = copy_side(s, c.src_type, c.src_host, c.src_device, c.src_x_bytes, c.src_y,
                             c.src_pitch, c.width_bytes, c.height, src, src_device)) {
    return r;
  }
  if (CUresult r = copy_side(s, c.dst_type, c.dst_host, c.dst_device, c.dst_x_bytes, c.dst_y,
                             c.dst_pitch, c.width_bytes, c.height, dst, dst_device)) {
    return r;
  }
  const size_t width = c.width_bytes, height = c.height;
  const size_t src_pitch = c.src_pitch, dst_pitch = c.dst_pitch;
  if (!src_device) {
    // Pageable host source: taken now, row by row.
    auto staged = std::make_shared<std::vector<unsigned char>>(width * height);
    // Rows are packed without the source's padding: with a width of 24, row 2 lands at offset 48
    // whatever the source pitch is.
    for (size_t row = 0; row < height; ++row) {
      std::memcpy(staged->data() + row * width, src + row * src_pitch, width);
    }
    // The closure shares ownership of the staged bytes, which therefore live until the queued copy
    // no longer needs them.
    return queue_transfer(
        s, lock, stream,
        [=] {
          for (size_t row = 0; row < height; ++row) {
            std::memcpy(dst + row * dst_pitch, staged->data() + row * width, width);
          }
        },
        wait || !dst_device);
  }
  // A device source is not staged: it is read when the stream reaches the copy, so it includes
  // what earlier work on that stream wrote.
  return queue_transfer(
      s, lock, stream,
      [=] {
        for (size_t row = 0; row < height; ++row) {
          std::memcpy(dst + row * dst_pitch, src + row * src_pitch, width);
        }
      },
      wait || !dst_device);  // into pageable host memory: done when the call returns
}

// From pageable host memory: the source is taken when the call returns; the device gets it in
// stream order.
CUresult copy_htod(State& s, std::unique_lock<std::mutex>& lock, CUdeviceptr dst,
                   const void* src, size_t n, CUstream hStream, bool wait) {
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  if (n == 0) return CUDA_SUCCESS;
  if (!src || !check_range(s, dst, n)) return CUDA_ERROR_INVALID_VALUE;
  // Copies the source now, so the caller may change or free its buffer after return even if the
  // transfer is still queued.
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
  // The wait is fixed to true, which makes the asynchronous entry point block as well.
  return queue_transfer(s, lock, stream, [=] { std::memcpy(dst, source, n); }, true);
}

}  // namespace

extern "C" {

// ZEV_DRIVER_ENTRY supplies the s and lock used in the entry points below. The arguments are
// checked before the current context is looked up.
CUresult cuMemAlloc_v2(CUdeviceptr* dptr, size_t bytesize) {
  ZEV_DRIVER_ENTRY();
  if (!dptr || bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CURRENT_CONTEXT(ctx);
  return allocate(s, *ctx, bytesize, false, "cuMemAlloc_v2", dptr);
}

CUresult cuMemAllocAsync(CUdeviceptr* dptr, size_t bytesize, CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  // Without memory pools the call is refused before its arguments are examined.
  if (!s.memory_pools) return CUDA_ERROR_NOT_SUPPORTED;
  if (!dptr || bytesize == 0) return CUDA_ERROR_INVALID_VALUE;
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  // The stream serves to select the context that owns the memory; no operation is queued on it
  // here.
  return allocate(s, *stream->ctx, bytesize, true, "cuMemAllocAsync", dptr);
}

// Stream-ordered release, for memory of either allocation call: the memory goes back when the
// stream reaches the release.
CUresult cuMemFreeAsync(CUdeviceptr dptr, CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  if (CUresult r = check_free(s, dptr, "cuMemFreeAsync")) return r;
  // Marked at the time of the call, although the release itself comes later, so the allocation's
  // record shows the pending free in between.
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
  // Set before the wait, so the record already shows the free while queued work is still
  // finishing.
  a.free_queued = true;
  // Waits on the context that owns the allocation, which need not be the current one. Releasing
  // first would take the memory away from work still queued.
  synchronize_context(s, lock, *a.ctx);
  release(s, dptr);
  return CUDA_SUCCESS;
}

// Reports the figures for the current context's device. Free memory is clamped at zero, because
// the unsigned subtraction would wrap if use exceeded the capacity.
CUresult cuMemGetInfo_v2(size_t* free, size_t* total) {
  ZEV_DRIVER_ENTRY();
  if (!free || !total) return CUDA_ERROR_INVALID_VALUE;
  ZEV_CURRENT_CONTEXT(ctx);
  const uint64_t used = s.devices[static_cast<size_t>(ctx->device)]->used;
  *total = s.capacity;
  *free = used < s.capacity ? s.capacity - used : 0;
  return CUDA_SUCCESS;
}

// As with the other asynchronous fills, success means the fill was accepted and queued, not that
// it has run.
CUresult cuMemsetD8Async(CUdeviceptr dstDevice, unsigned char uc, size_t N, CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  return memset_d8(s, lock, dstDevice, uc, N, hStream, false);
}

// The synchronous fills pass a null stream handle and wait for completion.
CUresult cuMemsetD8_v2(CUdeviceptr dstDevice, unsigned char uc, size_t N) {
  ZEV_DRIVER_ENTRY();
  return memset_d8(s, lock, dstDevice, uc, N, nullptr, true);
}

CUresult cuMemsetD16Async(CUdeviceptr dstDevice, unsigned short us, size_t N, CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  // N counts elements, not bytes. N * 2 is only the pitch, which a single row ignores; memset_2d
  // checks the real size for overflow.
  return memset_2d(s, lock, dstDevice, N * 2, us, 2, N, 1, hStream, false);
}

CUresult cuMemsetD16_v2(CUdeviceptr dstDevice, unsigned short us, size_t N) {
  ZEV_DRIVER_ENTRY();
  return memset_2d(s, lock, dstDevice, N * 2, us, 2, N, 1, nullptr, true);
}

CUresult cuMemsetD32Async(CUdeviceptr dstDevice, unsigned int ui, size_t N, CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  return memset_2d(s, lock, dstDevice, N * 4, ui, 4, N, 1, hStream, false);
}

CUresult cuMemsetD32_v2(CUdeviceptr dstDevice, unsigned int ui, size_t N) {
  ZEV_DRIVER_ENTRY();
  return memset_2d(s, lock, dstDevice, N * 4, ui, 4, N, 1, nullptr, true);
}

// Width counts elements and dstPitch counts bytes; for this one-byte form the two units coincide.
CUresult cuMemsetD2D8Async(CUdeviceptr dstDevice, size_t dstPitch, unsigned char uc, size_t Width,
                           size_t Height, CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  return memset_2d(s, lock, dstDevice, dstPitch, uc, 1, Width, Height, hStream, false);
}

CUresult cuMemsetD2D8_v2(CUdeviceptr dstDevice, size_t dstPitch, unsigned char uc, size_t Width,
                         size_t Height) {
  ZEV_DRIVER_ENTRY();
  return memset_2d(s, lock, dstDevice, dstPitch, uc, 1, Width, Height, nullptr, true);
}

// Width is in two-byte elements, so a width of 5 needs a pitch of at least 10 when there are
// several rows.
CUresult cuMemsetD2D16Async(CUdeviceptr dstDevice, size_t dstPitch, unsigned short us, size_t Width,
                            size_t Height, CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  return memset_2d(s, lock, dstDevice, dstPitch, us, 2, Width, Height, hStream, false);
}

CUresult cuMemsetD2D16_v2(CUdeviceptr dstDevice, size_t dstPitch, unsigned short us, size_t Width,
                          size_t Height) {
  ZEV_DRIVER_ENTRY();
  return memset_2d(s, lock, dstDevice, dstPitch, us, 2, Width, Height, nullptr, true);
}

CUresult cuMemsetD2D32Async(CUdeviceptr dstDevice, size_t dstPitch, unsigned int ui, size_t Width,
                            size_t Height, CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  return memset_2d(s, lock, dstDevice, dstPitch, ui, 4, Width, Height, hStream, false);
}

CUresult cuMemsetD2D32_v2(CUdeviceptr dstDevice, size_t dstPitch, unsigned int ui, size_t Width,
                          size_t Height) {
  ZEV_DRIVER_ENTRY();
  return memset_2d(s, lock, dstDevice, dstPitch, ui, 4, Width, Height, nullptr, true);
}

CUresult cuMemcpy2D_v2(const CUDA_MEMCPY2D* pCopy) {
  ZEV_DRIVER_ENTRY();
  return copy_2d(s, lock, pCopy, nullptr, true);
}

CUresult cuMemcpy2DUnaligned_v2(const CUDA_MEMCPY2D* pCopy) {
  ZEV_DRIVER_ENTRY();
  return copy_2d(s, lock, pCopy, nullptr, true);
}

CUresult cuMemcpy2DAsync_v2(const CUDA_MEMCPY2D* pCopy, CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  return copy_2d(s, lock, pCopy, hStream, false);
}

CUresult cuMemcpyDtoDAsync_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount,
                              CUstream hStream) {
  ZEV_DRIVER_ENTRY();
  // A linear copy is described as a single row of ByteCount bytes, with both sides typed as device
  // memory so that both ranges are checked. A zero ByteCount returns success before those checks.
  const Copy2D c{0,         0, kMemoryDevice, nullptr, srcDevice, nullptr, ByteCount,
                 0,         0, kMemoryDevice, nullptr, dstDevice, nullptr, ByteCount,
                 ByteCount, 1};
  return copy_2d(s, lock, &c, hStream, false);
}

CUresult cuMemcpyDtoD_v2(CUdeviceptr dstDevice, CUdeviceptr srcDevice, size_t ByteCount) {
  ZEV_DRIVER_ENTRY();
  const Copy2D c{0,         0, kMemoryDevice, nullptr, srcDevice, nullptr, ByteCount,
                 0,         0, kMemoryDevice, nullptr, dstDevice, nullptr, ByteCount,
                 ByteCount, 1};
  return copy_2d(s, lock, &c, nullptr, true);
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

// Returns only after the bytes have arrived, in stream order, so it differs from the synchronous
// form just in the stream it uses.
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
