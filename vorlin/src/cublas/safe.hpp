// A cuBLAS handle bound to one stream of the device layer: the work of every product made with
// it is queued on that stream, in order with the stream's other work. Every vendor call it makes
// is charged and folded like any other cuBLAS call.
#pragma once

#include <memory>

#include "cublas/result.hpp"
#include "driver/safe/core.hpp"

namespace vorlin::cublas::safe {

using result::CublasError;
using result::Result;

// One owner; moved, not copied. The handle is destroyed with its owner.
class CudaBlas {
 public:
  // Makes the stream's context current (a failure becomes the context's pending error rather
  // than the result), creates a handle and sets its stream. The first failing cuBLAS call is the
  // result; a handle made before it is destroyed again.
  static Result<CudaBlas> create(std::shared_ptr<driver::safe::CudaStream> stream);

  CudaBlas(CudaBlas&& other) noexcept;
  // Destroys the handle held before; there a failure is raised as a panic at once.
  CudaBlas& operator=(CudaBlas&& other) noexcept(false);
  CudaBlas(const CudaBlas&) = delete;
  CudaBlas& operator=(const CudaBlas&) = delete;
  // Destroys the handle, if it is set. A failure of the vendor's destruction is a panic; a
  // destructor cannot throw it (whatever holds the object may have a noexcept destructor of its
  // own, or a panic may be unwinding already), so it is deferred to the calling thread's next
  // raise point (zev::raise_deferred_panic; the module entry's capture raises it).
  ~CudaBlas();

  cublasHandle_t handle() const { return handle_; }
  const std::shared_ptr<driver::safe::CudaStream>& stream() const { return stream_; }

  // Replaces the held stream, then points the handle at it.
  Result<void> set_stream(std::shared_ptr<driver::safe::CudaStream> stream);
  Result<void> set_pointer_mode(cublasPointerMode_t mode);
  Result<cublasPointerMode_t> get_pointer_mode() const;

 private:
  CudaBlas(std::shared_ptr<driver::safe::CudaStream> stream, cublasHandle_t handle)
      : stream_(std::move(stream)), handle_(handle) {}
  // Clears the handle and destroys it; the vendor's failure is returned.
  Result<void> destroy();

  std::shared_ptr<driver::safe::CudaStream> stream_;
  cublasHandle_t handle_;
};

}  // namespace vorlin::cublas::safe
