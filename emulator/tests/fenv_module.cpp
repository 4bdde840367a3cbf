// A device module for the emulator only: kernels that change the host thread's rounding mode,
// which device code written for a GPU cannot do. What one block's threads set is theirs and
// must not reach later blocks on the same host thread.
#include <cfenv>

#include "zev_device.hpp"

ZEV_DEVICE_MODULE()

// Every thread rounds down from before its barrier on; out[i] = in[0] / in[1] after it.
extern "C" __global__ void divide_rounding_down(const float* in, float* out) {
  std::fesetround(FE_DOWNWARD);
  __syncthreads();
  out[threadIdx.x] = in[0] / in[1];
}
ZEV_COOPERATIVE_KERNEL(divide_rounding_down)

extern "C" __global__ void divide(const float* in, float* out) { out[threadIdx.x] = in[0] / in[1]; }
ZEV_KERNEL(divide)
