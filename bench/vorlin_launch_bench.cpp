// One kernel launch, host side: through LaunchArgs on a default stream, as a bare cuLaunchKernel
// of the same kernel with the same parameters, and through LaunchArgs on a fuel-check stream
// (the launch followed by the metering step, which waits for the device). The kernel is the
// device module's "reader" with n = 0, so the device does next to nothing; the queue is drained
// outside the timed region every kDrainEvery launches.
// Run: build/<dir>/bench/vorlin_launch_bench (it sets its own library path).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

#include "driver/safe/launch.hpp"
#include "driver/sys.hpp"

namespace {

namespace safe = vorlin::driver::safe;
namespace sys = vorlin::driver::sys;

constexpr int kDrainEvery = 1024;

template <class T>
T unwrap(vorlin::driver::result::Result<T> result) {
  if (!result.ok()) {
    std::fprintf(stderr, "%s\n", result.error().to_string().c_str());
    std::abort();
  }
  return std::move(result).value();
}

struct Setup {
  std::shared_ptr<safe::CudaContext> ctx = unwrap(safe::CudaContext::create(0));
  std::shared_ptr<safe::CudaModule> module =
      unwrap(ctx->load_module(safe::Ptx::from_file(ZEV_DEVICE_MODULE_PATH)));
  safe::CudaFunction reader = unwrap(module->load_function("reader"));
  std::shared_ptr<safe::CudaStream> stream = ctx->default_stream();
  std::shared_ptr<safe::CudaStream> metered = ctx->fuel_check_stream();
  safe::CudaSlice<unsigned> in = unwrap(stream->alloc_zeros<unsigned>(1));
  safe::CudaSlice<unsigned> out = unwrap(stream->alloc<unsigned>(1));
  unsigned n = 0;

  void drain() {
    if (sys::cuCtxSynchronize() != CUDA_SUCCESS) std::abort();
  }
  // Every kDrainEvery launches, waits for the device outside the timed region.
  void drain_now_and_then(benchmark::State& state, int count) {
    if (count % kDrainEvery != 0) return;
    state.PauseTiming();
    drain();
    state.ResumeTiming();
  }
};

Setup& setup() {
  static Setup* s = new Setup;
  return *s;
}

void BM_BareLaunch(benchmark::State& state) {
  Setup& s = setup();
  CUdeviceptr in = s.in.device_ptr(), out = s.out.device_ptr();
  int count = 0;
  for (auto _ : state) {
    void* params[] = {&in, &out, &s.n};
    benchmark::DoNotOptimize(sys::cuLaunchKernel(s.reader.function_handle(), 1, 1, 1, 1, 1, 1, 0,
                                                 nullptr, params, nullptr));
    s.drain_now_and_then(state, ++count);
  }
  s.drain();
}
BENCHMARK(BM_BareLaunch);

void BM_LayerLaunchDefaultStream(benchmark::State& state) {
  Setup& s = setup();
  int count = 0;
  for (auto _ : state) {
    auto launched = s.stream->launch_builder(s.reader)
                        .arg(std::as_const(s.in))
                        .arg(s.out)
                        .arg(s.n)
                        .launch({}, {}, 0);
    benchmark::DoNotOptimize(launched.ok());
    s.drain_now_and_then(state, ++count);
  }
  s.drain();
}
BENCHMARK(BM_LayerLaunchDefaultStream);

void BM_LayerLaunchFuelCheckStream(benchmark::State& state) {
  Setup& s = setup();
  for (auto _ : state) {
    auto launched = s.metered->launch_builder(s.reader)
                        .arg(std::as_const(s.in))
                        .arg(s.out)
                        .arg(s.n)
                        .launch({}, {}, 0);
    if (!launched.ok()) std::abort();
  }
  s.drain();
}
BENCHMARK(BM_LayerLaunchFuelCheckStream);

}  // namespace
