// cuBLAS handles: creation on the current context, the stream and the pointer mode.
#include "cublas/handle.hpp"

#include <memory>
#include <mutex>
#include <unordered_map>

#include "emulator/driver_api.hpp"

struct cublasContext {
  CUcontext context = nullptr;
  zev_emu::blas::HandleState state;
};

namespace zev_emu::blas {

namespace {

// Live handles. A handle is looked up before every use, so a destroyed one is refused rather
// than read after it was freed.
struct Registry {
  std::mutex mu;
  std::unordered_map<cublasHandle_t, std::unique_ptr<cublasContext>> handles;
};

Registry& registry() {
  static Registry* r = new Registry;  // never destroyed: work queued at exit may still look
  return *r;
}

void run_work(void* data) {
  std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(data));
  (*work)();
}

// Calls `change` on a live handle under the registry's lock.
template <class F>
cublasStatus_t with_handle(cublasHandle_t handle, F&& change) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.handles.find(handle);
  if (it == r.handles.end()) return CUBLAS_STATUS_NOT_INITIALIZED;
  return change(*it->second);
}

}  // namespace

bool handle_state(cublasHandle_t handle, HandleState& out) {
  return with_handle(handle, [&](cublasContext& h) {
           out = h.state;
           return CUBLAS_STATUS_SUCCESS;
         }) == CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t enqueue(CUstream stream, std::function<void()> work) {
  auto item = std::make_unique<std::function<void()>>(std::move(work));
  if (cuLaunchHostFunc(stream, &run_work, item.get()) != CUDA_SUCCESS) {
    return CUBLAS_STATUS_EXECUTION_FAILED;
  }
  item.release();  // the queued host function owns it now
  return CUBLAS_STATUS_SUCCESS;
}

}  // namespace zev_emu::blas

using namespace zev_emu::blas;

extern "C" {

// A handle needs a current context, as the vendor's needs an initialised device.
cublasStatus_t cublasCreate_v2(cublasHandle_t* handle) {
  ZEV_BLAS_ENTRY();
  if (handle == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  CUcontext context = nullptr;
  if (cuCtxGetCurrent(&context) != CUDA_SUCCESS || context == nullptr) {
    return CUBLAS_STATUS_NOT_INITIALIZED;
  }
  auto made = std::make_unique<cublasContext>();
  made->context = context;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  *handle = made.get();
  r.handles.emplace(made.get(), std::move(made));
  return CUBLAS_STATUS_SUCCESS;
}

// Queued work copied what it needs of the handle, so it may still run after the handle is gone.
cublasStatus_t cublasDestroy_v2(cublasHandle_t handle) {
  ZEV_BLAS_ENTRY();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.handles.erase(handle) == 1 ? CUBLAS_STATUS_SUCCESS : CUBLAS_STATUS_NOT_INITIALIZED;
}

cublasStatus_t cublasSetStream_v2(cublasHandle_t handle, cudaStream_t streamId) {
  ZEV_BLAS_ENTRY();
  return with_handle(handle, [&](cublasContext& h) {
    h.state.stream = streamId;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t cublasGetStream_v2(cublasHandle_t handle, cudaStream_t* streamId) {
  ZEV_BLAS_ENTRY();
  if (streamId == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  return with_handle(handle, [&](cublasContext& h) {
    *streamId = h.state.stream;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t cublasSetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t mode) {
  ZEV_BLAS_ENTRY();
  return with_handle(handle, [&](cublasContext& h) {
    if (mode != CUBLAS_POINTER_MODE_HOST && mode != CUBLAS_POINTER_MODE_DEVICE) {
      return CUBLAS_STATUS_INVALID_VALUE;
    }
    h.state.pointer_mode = mode;
    return CUBLAS_STATUS_SUCCESS;
  });
}

cublasStatus_t cublasGetPointerMode_v2(cublasHandle_t handle, cublasPointerMode_t* mode) {
  ZEV_BLAS_ENTRY();
  if (mode == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  return with_handle(handle, [&](cublasContext& h) {
    *mode = h.state.pointer_mode;
    return CUBLAS_STATUS_SUCCESS;
  });
}

// The release the emulator stands in for: cuBLAS 12.6 (its declaration table).
constexpr int kMajor = 12, kMinor = 6, kPatch = 4;

// What clients ask first; the vendor answers it for any handle.
cublasStatus_t cublasGetVersion_v2(cublasHandle_t, int* version) {
  ZEV_BLAS_ENTRY();
  if (version == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  *version = kMajor * 10000 + kMinor * 100 + kPatch;
  return CUBLAS_STATUS_SUCCESS;
}

cublasStatus_t cublasGetProperty(libraryPropertyType type, int* value) {
  ZEV_BLAS_ENTRY();
  if (value == nullptr) return CUBLAS_STATUS_INVALID_VALUE;
  switch (type) {
    case MAJOR_VERSION: *value = kMajor; return CUBLAS_STATUS_SUCCESS;
    case MINOR_VERSION: *value = kMinor; return CUBLAS_STATUS_SUCCESS;
    case PATCH_LEVEL: *value = kPatch; return CUBLAS_STATUS_SUCCESS;
    default: return CUBLAS_STATUS_INVALID_VALUE;
  }
}

}  // extern "C"
