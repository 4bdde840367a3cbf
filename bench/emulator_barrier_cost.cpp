// What barriers cost on the emulator: one kernel launched once, timed, with callgrind's
// instruction counting switched on around the launch alone (run it under
// `valgrind --tool=callgrind --instr-atstart=no` for instructions; natively for the time).
//
//   emulator_barrier_cost reduce_shared|reduce_plain <elements>   tree reduction in shared
//       memory over blocks of 256 (nine barriers per thread) and its barrier-free reference
//   emulator_barrier_cost matmul_tiled|matmul_naive <n>            n × n product, 16 × 16 tiles
//       (two barriers per thread and tile step) and its barrier-free reference
//
// A third argument names the device module to load; the emulator's libraries are then taken from
// LD_LIBRARY_PATH as the caller set it (valgrind cannot read every debug-information format,
// so the script measures copies without it).
//
// Prints one line: kernel, size, seconds of the launch. bench/emulator_barrier_cost.py runs the
// four kernels and works out the cost per thread and barrier.
#include <valgrind/callgrind.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/driver_api.hpp"
#include "library_path.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "emulator_barrier_cost: %s\n", what);
  std::exit(1);
}

void check(CUresult r, const char* what) {
  if (r != CUDA_SUCCESS) fail(what);
}

CUdeviceptr upload(const std::vector<float>& values) {
  CUdeviceptr p = 0;
  check(cuMemAlloc_v2(&p, values.size() * sizeof(float)), "cuMemAlloc_v2");
  check(cuMemcpyHtoD_v2(p, values.data(), values.size() * sizeof(float)), "cuMemcpyHtoD_v2");
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3) vorlin::testing::ensure_library_path(ZEV_EMULATOR_LIB_DIR, argv);
  if (argc != 3 && argc != 4) fail("usage: emulator_barrier_cost <kernel> <size> [module]");
  const char* module_path = argc == 4 ? argv[3] : ZEV_DEVICE_MODULE_PATH;
  const std::string name = argv[1];
  const unsigned size = static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10));
  const bool reduction = name.rfind("reduce_", 0) == 0;
  if (!reduction && name.rfind("matmul_", 0) != 0) fail("unknown kernel");
  if (size == 0 || (reduction && size % 256 != 0)) fail("bad size");

  CUcontext ctx = nullptr;
  CUmodule module = nullptr;
  CUfunction f = nullptr;
  check(cuInit(0), "cuInit");
  check(cuDevicePrimaryCtxRetain(&ctx, 0), "cuDevicePrimaryCtxRetain");
  check(cuCtxSetCurrent(ctx), "cuCtxSetCurrent");
  check(cuModuleLoad(&module, module_path), "cuModuleLoad");
  check(cuModuleGetFunction(&f, module, name.c_str()), "cuModuleGetFunction");

  const size_t elements = reduction ? size : size_t{size} * size;
  std::vector<float> values(elements);
  for (size_t i = 0; i < elements; ++i) values[i] = static_cast<float>(i % 7);
  CUdeviceptr a = upload(values), b = upload(values), c = upload(values);
  void* reduce_params[] = {&a, &c};
  unsigned n = size;
  void* matmul_params[] = {&a, &b, &c, &n};
  const unsigned grid = reduction ? size / 256 : (size + 15) / 16;

  const auto start = std::chrono::steady_clock::now();
  CALLGRIND_START_INSTRUMENTATION;
  check(reduction ? cuLaunchKernel(f, grid, 1, 1, 256, 1, 1, 0, nullptr, reduce_params, nullptr)
                  : cuLaunchKernel(f, grid, grid, 1, 16, 16, 1, 0, nullptr, matmul_params, nullptr),
        "cuLaunchKernel");
  check(cuCtxSynchronize(), "the launch");
  CALLGRIND_STOP_INSTRUMENTATION;
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%s %u %.6f\n", name.c_str(), size, seconds);
  return 0;
}
