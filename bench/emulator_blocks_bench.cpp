// Kernels whose threads cooperate, on the emulator with the build's device module:
//   - a 16 × 16-tiled matrix product (shared memory, two barriers per step) against the naive
//     one-element-per-thread product of the same matrices;
//   - the shared-memory tree reduction of 2^20 floats (4096 blocks of 256, nine barriers per
//     thread);
//   - what running a block's threads as fibers costs: one trivial kernel registered as plain,
//     as cooperative (every thread a fiber, no barrier) and with one barrier, per block of 256;
//   - arithmetic on many more blocks than host threads (4096 blocks), for scaling with
//     ZEV_EMULATOR_THREADS (bench/emulator_scaling.py runs it for several counts).
// Every launch is waited for inside the timed region.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "emulator/driver_api.hpp"

namespace {

struct Device {
  CUcontext ctx = nullptr;
  CUmodule module = nullptr;

  Device() {
    cuInit(0);
    cuDevicePrimaryCtxRetain(&ctx, 0);
    cuCtxSetCurrent(ctx);
    cuModuleLoad(&module, ZEV_DEVICE_MODULE_PATH);
  }
  CUfunction kernel(const char* name) {
    CUfunction f = nullptr;
    if (cuModuleGetFunction(&f, module, name) != CUDA_SUCCESS) std::abort();
    return f;
  }
  CUdeviceptr alloc(size_t bytes) {
    CUdeviceptr p = 0;
    if (cuMemAlloc_v2(&p, bytes) != CUDA_SUCCESS) std::abort();
    return p;
  }
};

Device& device() {
  static Device* d = new Device;
  return *d;
}

void run(benchmark::State& state, CUfunction f, unsigned gx, unsigned gy, unsigned bx, unsigned by,
         void** params) {
  for (auto _ : state) {
    if (cuLaunchKernel(f, gx, gy, 1, bx, by, 1, 0, nullptr, params, nullptr) != CUDA_SUCCESS ||
        cuCtxSynchronize() != CUDA_SUCCESS) {
      state.SkipWithError("launch failed");
      return;
    }
  }
}

void matmul(benchmark::State& state, const char* name) {
  Device& d = device();
  unsigned n = static_cast<unsigned>(state.range(0));
  std::vector<float> a(n * n), b(n * n);
  for (unsigned i = 0; i < n * n; ++i) {
    a[i] = static_cast<float>(i % 7);
    b[i] = static_cast<float>(i % 5);
  }
  CUdeviceptr da = d.alloc(n * n * 4), db = d.alloc(n * n * 4), dc = d.alloc(n * n * 4);
  cuMemcpyHtoD_v2(da, a.data(), n * n * 4);
  cuMemcpyHtoD_v2(db, b.data(), n * n * 4);
  void* params[] = {&da, &db, &dc, &n};
  const unsigned tiles = (n + 15) / 16;
  run(state, d.kernel(name), tiles, tiles, 16, 16, params);
  state.counters["multiply-adds/s"] =
      benchmark::Counter(static_cast<double>(n) * n * n * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
  for (CUdeviceptr p : {da, db, dc}) cuMemFree_v2(p);
}

void BM_MatmulTiled(benchmark::State& state) { matmul(state, "matmul_tiled"); }
void BM_MatmulNaive(benchmark::State& state) { matmul(state, "matmul_naive"); }
BENCHMARK(BM_MatmulNaive)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MatmulTiled)->Arg(256)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReduceShared(benchmark::State& state) {
  Device& d = device();
  const unsigned n = 1u << 20;
  std::vector<float> values(n);
  for (unsigned i = 0; i < n; ++i) values[i] = static_cast<float>(i % 7);
  CUdeviceptr in = d.alloc(n * 4), sums = d.alloc(n / 256 * 4);
  cuMemcpyHtoD_v2(in, values.data(), n * 4);
  void* params[] = {&in, &sums};
  run(state, d.kernel("reduce_shared"), n / 256, 1, 256, 1, params);
  for (CUdeviceptr p : {in, sums}) cuMemFree_v2(p);
}
BENCHMARK(BM_ReduceShared)->Unit(benchmark::kMillisecond)->UseRealTime();

// 4096 blocks of 256 threads; the per-block figure is the time per launch over the blocks.
constexpr unsigned kBlocks = 4096, kThreads = 256;

void mark(benchmark::State& state, const char* name) {
  Device& d = device();
  CUdeviceptr out = d.alloc(kBlocks * 4);
  void* params[] = {&out};
  run(state, d.kernel(name), kBlocks, 1, kThreads, 1, params);
  state.counters["per block"] =
      benchmark::Counter(static_cast<double>(kBlocks) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  cuMemFree_v2(out);
}

void BM_BlockPlain(benchmark::State& state) { mark(state, "mark_plain"); }
void BM_BlockFibers(benchmark::State& state) { mark(state, "mark_fibers"); }
void BM_BlockFibersOneBarrier(benchmark::State& state) { mark(state, "mark_barrier"); }
BENCHMARK(BM_BlockPlain)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlockFibers)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_BlockFibersOneBarrier)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ManyBlocks(benchmark::State& state) {
  Device& d = device();
  CUdeviceptr out = d.alloc(kBlocks * 4);
  unsigned rounds = 400;
  void* params[] = {&out, &rounds};
  run(state, d.kernel("mix_rounds"), kBlocks, 1, 128, 1, params);
  cuMemFree_v2(out);
}
BENCHMARK(BM_ManyBlocks)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
