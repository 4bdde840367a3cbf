// Generation of a 1000-query instance (25,000,000 database floats and 250,000 query floats) on
// the emulator, against the floor of writing the same number of bytes with memset in the same
// process. Also the vector kernel alone on buffers made beforehand, which separates the kernel
// from the allocation and zero-filling that generation asks of the device.
//
// Run: build/<dir>/bench/challenge_bench (it sets its own library path). The emulator's kernel
// thread count is fixed at start by ZEV_EMULATOR_THREADS; bench/challenge_scaling.py runs the
// benchmark for several counts and prints the table of docs/performance.md.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "library_path.hpp"
#include "vector_search/mod.hpp"
#include "zev/metering.hpp"

namespace {

namespace vs = zev::challenges::vector_search;
namespace safe = vorlin::driver::safe;

constexpr std::uint32_t kQueries = 1000;
constexpr std::size_t kInstanceBytes =
    (std::size_t{kQueries} * 100 + kQueries) * vs::kVectorDims * sizeof(float);

template <class T>
T must(vorlin::driver::result::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    std::abort();
  }
  return std::move(r).value();
}
void must(const vorlin::driver::result::Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().to_string().c_str());
    std::abort();
  }
}

struct Device {
  std::shared_ptr<safe::CudaContext> ctx = must(safe::CudaContext::create(0));
  std::shared_ptr<safe::CudaModule> module =
      must(ctx->load_module(safe::Ptx::from_file(ZEV_DEVICE_MODULE_PATH)));
};

Device& device() {
  static Device* d = new Device;
  return *d;
}

vs::Seed seed() {
  vs::Seed s;
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 7 + 1);
  return s;
}

void report_bytes(benchmark::State& state) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kInstanceBytes));
  const char* threads = std::getenv("ZEV_EMULATOR_THREADS");
  state.counters["emulator_threads"] = threads ? std::atof(threads) : 0;
}

// The floor: one thread writes as many bytes as the instance holds into memory it has touched.
void BM_MemsetFloor(benchmark::State& state) {
  std::unique_ptr<unsigned char[]> buffer(new unsigned char[kInstanceBytes]);
  std::memset(buffer.get(), 1, kInstanceBytes);
  for (auto _ : state) {
    benchmark::DoNotOptimize(buffer.get());
    std::memset(buffer.get(), 0, kInstanceBytes);
    benchmark::ClobberMemory();
  }
  report_bytes(state);
}
BENCHMARK(BM_MemsetFloor)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same into memory fresh from the system each time (as a new device buffer is on the
// emulator): the floor plus the page faults of first touch.
void BM_MemsetFreshMemory(benchmark::State& state) {
  for (auto _ : state) {
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kInstanceBytes]);
    benchmark::DoNotOptimize(buffer.get());
    std::memset(buffer.get(), 0, kInstanceBytes);
    benchmark::ClobberMemory();
  }
  report_bytes(state);
}
BENCHMARK(BM_MemsetFreshMemory)->Unit(benchmark::kMillisecond)->UseRealTime();

// The whole generate_instance: cluster draw, both kernels, the allocations and zero-fills, the
// two waits; the instance is dropped (and its memory released) after each iteration.
void BM_GenerateInstance(benchmark::State& state) {
  Device& d = device();
  for (auto _ : state) {
    auto c = vs::Challenge::generate_instance(seed(), vs::Track{kQueries}, d.module,
                                              d.ctx->default_stream());
    if (!c.ok()) {
      state.SkipWithError(std::string(c.error().message()).c_str());
      break;
    }
    benchmark::DoNotOptimize(c.value().database_vectors.device_ptr());
  }
  must(d.ctx->synchronize());
  report_bytes(state);
}
BENCHMARK(BM_GenerateInstance)->Unit(benchmark::kMillisecond)->UseRealTime();

// "generate_vectors" alone, launched on buffers made once, waiting for it each time.
void BM_GenerateVectorsKernel(benchmark::State& state) {
  Device& d = device();
  auto stream = d.ctx->default_stream();
  const vs::GenerationPlan plan = vs::plan_generation(seed(), vs::Track{kQueries});
  const vs::Seed s = seed();
  auto seed_buffer = must(stream->memcpy_stod<std::uint8_t>(std::span<const std::uint8_t>(s)));
  std::vector<float> weights(plan.num_clusters, 1.0f);
  const std::vector<float> table = vs::cumulative_table(weights);
  auto cdf = must(stream->memcpy_stod<float>(std::span<const float>(table)));
  auto table_a = must(stream->alloc_zeros<float>(plan.cluster_table_elements));
  auto table_b = must(stream->alloc_zeros<float>(plan.cluster_table_elements));
  auto database = must(stream->alloc<float>(plan.sizes.database_elements));
  auto queries = must(stream->alloc<float>(plan.sizes.query_elements));
  auto kernel = must(d.module->load_function("generate_vectors"));
  const vs::GenerateVectorsParams& p = plan.vectors;
  for (auto _ : state) {
    auto args = stream->launch_builder(kernel);
    args.arg(std::as_const(seed_buffer)).arg(p.database_size).arg(p.num_queries);
    args.arg(p.vector_dims).arg(p.num_clusters).arg(std::as_const(cdf));
    args.arg(std::as_const(table_a)).arg(std::as_const(table_b)).arg(database).arg(queries);
    must(args.launch({plan.vectors_geometry.grid.x, 1, 1}, {1024, 1, 1}, 0));
    must(stream->synchronize());
  }
  report_bytes(state);
}
BENCHMARK(BM_GenerateVectorsKernel)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  vorlin::testing::ensure_library_path(ZEV_EMULATOR_LIB_DIR, argv);
  // The challenge library is metered code; the benchmark measures time, not fuel.
  __fuel_remaining.store(std::numeric_limits<std::int64_t>::max() / 2);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
