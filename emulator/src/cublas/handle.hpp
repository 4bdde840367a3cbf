// The emulated cuBLAS: handles and the queueing of work on a handle's stream.
//
// A handle belongs to the context that was current when it was made and names one stream of it
// (null: the context's default stream) and a pointer mode. Every operation checks its arguments
// when it is called, as the vendor does, and queues its arithmetic on the handle's stream through
// the driver's cuLaunchHostFunc, so that it runs in order with the stream's other work.
#pragma once

#include <functional>

#include "core/emulator.hpp"
#include "emulator/cublas_api.hpp"

// What every emulated cuBLAS entry starts with: the emulator's call hook, which counts the call
// and returns the status that the fault plan injects for it, if any.
#define ZEV_BLAS_ENTRY()                                                           \
  static ::zev_emu::Entry zev_blas_entry_(__func__);                               \
  if (const int zev_blas_status_ = zev_blas_entry_.enter(); zev_blas_status_ != 0) \
  return static_cast<cublasStatus_t>(zev_blas_status_)

namespace zev_emu::blas {

// What an operation needs of its handle, read when the operation is called.
struct HandleState {
  CUstream stream = nullptr;
  cublasPointerMode_t pointer_mode = CUBLAS_POINTER_MODE_HOST;
};

// The state of a live handle; false for a null, destroyed or never-made handle.
bool handle_state(cublasHandle_t handle, HandleState& out);

// Queues `work` on `stream`. CUBLAS_STATUS_EXECUTION_FAILED when the driver refuses it.
cublasStatus_t enqueue(CUstream stream, std::function<void()> work);

// A scalar argument (alpha, beta). In host pointer mode its value is taken when the operation is
// called; in device pointer mode it is read when the operation runs (device memory is host
// memory in the emulator).
template <class T>
class Scalar {
 public:
  Scalar(cublasPointerMode_t mode, const T* pointer)
      : value_(mode == CUBLAS_POINTER_MODE_HOST ? *pointer : T{}),
        device_(mode == CUBLAS_POINTER_MODE_HOST ? nullptr : pointer) {}
  T get() const { return device_ != nullptr ? *device_ : value_; }

 private:
  T value_;
  const T* device_;
};

}  // namespace zev_emu::blas
