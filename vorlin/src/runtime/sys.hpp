// The runtime library: its entry table, filled on first use, and the forwarding wrappers
// (generated from vorlin/api/cuda-12.6 by vorlin/tools/gen_cuda.py).
#pragma once

#include "vorlin/gen/runtime_sys.hpp"
