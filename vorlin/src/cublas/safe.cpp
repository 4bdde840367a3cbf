/*
 * Keeps a cuBLAS handle together with a shared reference to its stream, so the stream outlives its
 * use by the handle. Destructor and move assignment both give the handle back through destroy(),
 * and a moved-from object holds a null handle, for which destroy() does nothing.
 */
#include "cublas/safe.hpp"

#include <utility>

#include "zev/panic.hpp"

namespace vorlin::cublas::safe {

Result<CudaBlas> CudaBlas::create(std::shared_ptr<driver::safe::CudaStream> stream) {
  const auto& context = stream->context();
  context->store_pending_error(context->bind_to_thread());
  auto handle = result::create_handle();
  if (!handle) return handle.error();
  // The handle gets its owner before the stream is set, so the early return below destroys it
  // through the destructor.
  CudaBlas blas(std::move(stream), handle.value());
  if (auto r = result::set_stream(blas.handle_, blas.stream_->stream_handle()); !r) {
    return r.error();
  }
  return Result<CudaBlas>(std::move(blas));
}

CudaBlas::CudaBlas(CudaBlas&& other) noexcept
    : stream_(std::move(other.stream_)), handle_(std::exchange(other.handle_, nullptr)) {}

CudaBlas& CudaBlas::operator=(CudaBlas&& other) noexcept(false) {
  if (this != &other) {
    const Result<void> destroyed = destroy();
    stream_ = std::move(other.stream_);
    handle_ = std::exchange(other.handle_, nullptr);
    // Raised only after both members are taken over, so ownership is already settled when the
    // panic leaves.
    if (!destroyed) zev::panic(destroyed.error().to_string());
  }
  return *this;
}

CudaBlas::~CudaBlas() {
  if (const Result<void> destroyed = destroy(); !destroyed) {
    try {
      zev::defer_panic(destroyed.error().to_string());
    } catch (...) {  // no memory for the message
      zev::defer_panic({});
    }
  }
}

Result<void> CudaBlas::destroy() {
  cublasHandle_t handle = std::exchange(handle_, nullptr);
  if (handle == nullptr) return {};
  return result::destroy_handle(handle);
}

Result<void> CudaBlas::set_stream(std::shared_ptr<driver::safe::CudaStream> stream) {
  stream_ = std::move(stream);
  return result::set_stream(handle_, stream_->stream_handle());
}

Result<void> CudaBlas::set_pointer_mode(cublasPointerMode_t mode) {
  return result::set_pointer_mode(handle_, mode);
}

Result<cublasPointerMode_t> CudaBlas::get_pointer_mode() const {
  return result::get_pointer_mode(handle_);
}

}  // namespace vorlin::cublas::safe
