// Host functions queued on a stream: they run on the stream's worker, in order with the other work
// of the stream. The emulated math libraries queue their arithmetic this way.
#include "driver/common.hpp"

using namespace zev_emu;

extern "C" {

CUresult cuLaunchHostFunc(CUstream hStream, CUhostFn fn, void* userData) {
  ZEV_DRIVER_ENTRY();
  if (!fn) return CUDA_ERROR_INVALID_VALUE;
  std::shared_ptr<Stream> stream;
  if (CUresult r = resolve_stream(s, hStream, stream)) return r;
  Op op;
  op.work = [fn, userData] { fn(userData); };
  enqueue(s, stream, std::move(op));
  return CUDA_SUCCESS;
}

}  // extern "C"
