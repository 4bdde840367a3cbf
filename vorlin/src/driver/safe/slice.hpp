// Typed device buffers (CudaSlice) and the transfers between host and device memory.
//
// Everything here is a template, defined in this header: it is compiled with the code that uses
// it and so carries that code's metering. The steps that reach the driver's memory entries are
// the stream's own, compiled in the layer (memory.cpp). A buffer belongs to one stream; its fills, copies and
// its release are queued there. While event tracking is on, every buffer has a read and a write
// event that order work on other streams against it in multi-stream mode.
//
// With memory tracking on, every allocation is counted in the context and in the process-wide
// __vorlin_device_memory_used, and an allocation that would pass the context's device memory
// limit ends the process with status 82 before anything reaches the driver.
#pragma once

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "driver/result.hpp"
#include "driver/safe/core.hpp"

namespace vorlin::driver::safe {

template <class T>
class CudaSlice {
  static_assert(std::is_trivially_copyable_v<T>, "device buffers hold plain values");

 public:
  CudaSlice(CudaSlice&& other) noexcept
      : stream_(std::move(other.stream_)),
        device_ptr_(std::exchange(other.device_ptr_, 0)),
        len_(std::exchange(other.len_, 0)),
        read_event_(std::move(other.read_event_)),
        write_event_(std::move(other.write_event_)) {
    other.read_event_.reset();
    other.write_event_.reset();
  }
  CudaSlice& operator=(CudaSlice&& other) noexcept {
    if (this != &other) {
      release();
      stream_ = std::move(other.stream_);
      device_ptr_ = std::exchange(other.device_ptr_, 0);
      len_ = std::exchange(other.len_, 0);
      read_event_ = std::move(other.read_event_);
      write_event_ = std::move(other.write_event_);
      other.read_event_.reset();
      other.write_event_.reset();
    }
    return *this;
  }
  CudaSlice(const CudaSlice&) = delete;
  CudaSlice& operator=(const CudaSlice&) = delete;
  ~CudaSlice() { release(); }

  const std::shared_ptr<CudaStream>& stream() const { return stream_; }
  CUdeviceptr device_ptr() const { return device_ptr_; }
  std::uint64_t len() const { return len_; }
  std::uint64_t num_bytes() const { return len_ * sizeof(T); }
  const CudaEvent* read_event() const { return read_event_ ? &*read_event_ : nullptr; }
  const CudaEvent* write_event() const { return write_event_ ? &*write_event_ : nullptr; }

  // The address of the device pointer, as a kernel parameter points at it.
  void* device_ptr_address() const { return const_cast<CUdeviceptr*>(&device_ptr_); }

 private:
  friend class CudaStream;
  CudaSlice(std::shared_ptr<CudaStream> stream, CUdeviceptr ptr, std::uint64_t len)
      : stream_(std::move(stream)), device_ptr_(ptr), len_(len) {}

  // Queues the release of the memory on the buffer's stream, after every reader and writer the
  // events know of. Never fails: failing steps become the context's pending error.
  void release() noexcept;

  std::shared_ptr<CudaStream> stream_;
  CUdeviceptr device_ptr_ = 0;
  std::uint64_t len_ = 0;
  std::optional<CudaEvent> read_event_;
  std::optional<CudaEvent> write_event_;
};

template <class T>
void CudaSlice<T>::release() noexcept {
  if (!stream_) return;
  CudaContext& ctx = *stream_->context();
  {
    // Every step is queued even when an earlier one failed, or an error was pending before:
    // the waits keep the memory alive for the buffer's readers and writers on other streams.
    EveryStep steps(ctx);
    steps.keep(ctx.bind_to_thread());
    if (read_event_) steps.keep(stream_->wait(*read_event_));
    if (write_event_) steps.keep(stream_->wait(*write_event_));
    steps.keep(stream_->device_free(device_ptr_, num_bytes()));
    read_event_.reset();
    steps.collect();
    write_event_.reset();
  }
  stream_.reset();
}

namespace detail {

// The byte size of `len` elements of T, or nullopt when it does not fit in 64 bits.
template <class T>
std::optional<std::uint64_t> byte_count(std::uint64_t len) {
  if (len > std::numeric_limits<std::uint64_t>::max() / sizeof(T)) return std::nullopt;
  return len * sizeof(T);
}

// In multi-stream mode, the stream waits for the readers and then the writers of a buffer before
// it writes the buffer; failing waits become the pending error and the write goes ahead.
template <class T>
void wait_before_write(EveryStep& steps, const CudaStream& stream, const CudaSlice<T>& slice) {
  if (!stream.context()->is_in_multi_stream_mode()) return;
  if (const CudaEvent* e = slice.read_event()) steps.keep(stream.wait(*e));
  if (const CudaEvent* e = slice.write_event()) steps.keep(stream.wait(*e));
}

}  // namespace detail

template <class T>
Result<CudaSlice<T>> CudaStream::alloc(std::uint64_t len) {
  CudaContext& ctx = *context_;
  const Result<CUdeviceptr> ptr = device_alloc(detail::byte_count<T>(len));
  if (!ptr) return ptr.error();
  // From here on the buffer's destructor gives back whatever has been made.
  CudaSlice<T> slice(shared_from_this(), ptr.value(), len);
  if (ctx.is_event_tracking()) {
    auto read = ctx.new_event();
    if (!read) return read.error();
    slice.read_event_.emplace(std::move(read).value());
    auto write = ctx.new_event();
    if (!write) {
      slice.read_event_.reset();
      return write.error();
    }
    slice.write_event_.emplace(std::move(write).value());
  }
  return Result<CudaSlice<T>>(std::move(slice));
}

template <class T>
Result<CudaSlice<T>> CudaStream::alloc_zeros(std::uint64_t len) {
  auto slice = alloc<T>(len);
  if (!slice) return slice;
  CudaSlice<T>& buffer = slice.value();
  Result<void> filled;
  {
    // The waits and the record reach the driver whatever fails before them; their failures
    // become the pending error. The write event is recorded whether or not the fill was queued.
    EveryStep steps(*context_);
    detail::wait_before_write(steps, *this, buffer);
    const auto record = SyncOnDrop::record_event(buffer.write_event(), *this);
    filled = device_fill_zero(buffer.device_ptr(), buffer.num_bytes());
  }
  if (!filled) return filled.error();
  return slice;
}

template <class T>
Result<CudaSlice<T>> CudaStream::memcpy_stod(std::span<const T> src) {
  auto slice = alloc<T>(src.size());
  if (!slice) return slice;
  CudaSlice<T>& buffer = slice.value();
  Result<void> copied;
  {
    EveryStep steps(*context_);
    detail::wait_before_write(steps, *this, buffer);
    const auto record = SyncOnDrop::record_event(buffer.write_event(), *this);
    // From pageable memory the driver has taken the data when the call returns, so the caller
    // may reuse `src` at once.
    copied = device_copy_in(buffer.device_ptr(), src.data(), buffer.num_bytes());
  }
  if (!copied) return copied.error();
  return slice;
}

template <class T>
Result<std::vector<T>> CudaStream::memcpy_dtov(const CudaSlice<T>& src) {
  std::vector<T> out(src.len());
  Result<void> copied;
  {
    // Not gated: an error pending from before stays pending, and the wait and the record reach
    // the driver all the same.
    EveryStep steps(*context_);
    if (context_->is_in_multi_stream_mode()) {
      if (const CudaEvent* e = src.write_event()) steps.keep(wait(*e));
    }
    const auto record = SyncOnDrop::record_event(src.read_event(), *this);
    // Into pageable memory the copy is complete when the call returns.
    copied = device_copy_out(out.data(), src.device_ptr(), src.num_bytes());
  }
  if (!copied) return copied.error();
  return Result<std::vector<T>>(std::move(out));
}

}  // namespace vorlin::driver::safe
