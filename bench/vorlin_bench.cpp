// Filling the driver table (search, open, resolve 437 entries) and one forwarding call, on the
// emulator's libraries. Run: build/<dir>/bench/vorlin_bench (it sets its own library path).
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include "cublas/sys.hpp"
#include "driver/sys.hpp"

namespace {

namespace driver = vorlin::driver::sys;
namespace cublas = vorlin::cublas::sys;

void fill_driver_tables(benchmark::State& state) {
  for (auto _ : state) {
    driver::Lib lib = driver::load_lib();
    benchmark::DoNotOptimize(lib);
    dlclose(lib.handle);
  }
}

// The library is not open elsewhere in the process: every fill maps it again.
void BM_FillDriverTableCold(benchmark::State& state) { fill_driver_tables(state); }
BENCHMARK(BM_FillDriverTableCold);

// The library is already open (the process-wide table holds it): search and resolution only.
void BM_FillDriverTableWarm(benchmark::State& state) {
  benchmark::DoNotOptimize(&driver::culib());
  fill_driver_tables(state);
}
BENCHMARK(BM_FillDriverTableWarm);

// One forwarding call through the wrapper, and the same entry called through the table.
void BM_ForwardingCall(benchmark::State& state) {
  CUcontext context = nullptr;
  for (auto _ : state) benchmark::DoNotOptimize(driver::cuCtxGetCurrent(&context));
}
BENCHMARK(BM_ForwardingCall);

void BM_TableCall(benchmark::State& state) {
  CUcontext context = nullptr;
  const driver::Lib& lib = driver::culib();
  for (auto _ : state) benchmark::DoNotOptimize(lib.cuCtxGetCurrent(&context));
}
BENCHMARK(BM_TableCall);

// A metered cuBLAS wrapper (two relaxed atomics and the charge formula before the call).
void BM_MeteredCublasCall(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(cublas::cublasSgemm_v2(nullptr, CUBLAS_OP_N, CUBLAS_OP_N, 2, 3, 4,
                                                    nullptr, nullptr, 2, nullptr, 4, nullptr,
                                                    nullptr, 2));
  }
}
BENCHMARK(BM_MeteredCublasCall);

}  // namespace
