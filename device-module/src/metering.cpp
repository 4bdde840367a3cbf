// The metering kernel of the module, and the module's marker for the emulator.
//
// Fuel decision of "finalize_kernel": the module keeps two globals, which the host reads and
// sets with cuModuleGetGlobal_v2 and memory copies:
//   zev_fuel_limit  the GPU fuel a run may use; 2^64 - 1 (the default) means unlimited
//   zev_fuel_used   the GPU fuel used so far by this loaded module; starts at 0
// Each launch adds the fuel handed to it (the first element) to zev_fuel_used, saturating at
// 2^64 - 1, writes the new total into the second element, and sets the third element to 1
// exactly when the total exceeds the limit (0 otherwise). A run is therefore out of fuel once
// its total passes the limit, and stays so for every later step.
#include "zev_device.hpp"

ZEV_DEVICE_MODULE()

ZEV_DEVICE_GLOBAL(unsigned long long, zev_fuel_limit, ~0ull);
ZEV_DEVICE_GLOBAL(unsigned long long, zev_fuel_used, 0ull);

extern "C" __global__ void finalize_kernel(unsigned long long* fuel, unsigned long long* total,
                                           unsigned long long* out_of_fuel) {
  if (threadIdx.x != 0 || threadIdx.y != 0 || threadIdx.z != 0 || blockIdx.x != 0 ||
      blockIdx.y != 0 || blockIdx.z != 0) {
    return;
  }
  const unsigned long long add = fuel[0];
  unsigned long long old = zev_load_relaxed(&zev_fuel_used);
  unsigned long long next;
  for (;;) {
    next = old + add < old ? ~0ull : old + add;
    const unsigned long long seen = atomicCAS(&zev_fuel_used, old, next);
    if (seen == old) break;
    old = seen;
  }
  total[0] = next;
  out_of_fuel[0] = next > zev_load_relaxed(&zev_fuel_limit) ? 1ull : 0ull;
}
ZEV_KERNEL(finalize_kernel)
