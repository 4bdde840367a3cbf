// <cooperative_groups.h> for kernel sources that include it: the toolkit's own header under
// nvcc, the emulator's subset (zev_device.hpp) in the CPU build.
#pragma once

#if defined(__CUDACC__)
#include_next <cooperative_groups.h>
#else
#include "zev_device.hpp"
#endif
