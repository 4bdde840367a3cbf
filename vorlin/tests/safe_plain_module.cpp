// A device module without "finalize_kernel": launches on a fuel-check stream are not metered.
#include "zev_device.hpp"

ZEV_DEVICE_MODULE()

// out[i] = value for i < n.
extern "C" __global__ void fill(unsigned int* out, unsigned int n, unsigned int value) {
  for (unsigned int i = blockIdx.x * blockDim.x + threadIdx.x; i < n; i += gridDim.x * blockDim.x) {
    out[i] = value;
  }
}
ZEV_KERNEL(fill)
