// A device module built without the step that defines its extern __shared__ arrays: the loader
// cannot resolve the array, and the emulator must say so.
#include "zev_device.hpp"

ZEV_DEVICE_MODULE()

extern "C" __global__ void uses_dynamic_shared(float* out) {
  extern __shared__ float never_defined[];
  never_defined[threadIdx.x] = 1.0f;
  __syncthreads();
  out[threadIdx.x] = never_defined[0];
}
ZEV_KERNEL(uses_dynamic_shared)
