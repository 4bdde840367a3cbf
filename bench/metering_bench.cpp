// Host-side cost of metering: the same workload metered, plain, and with clang's counting
// instrumentation (-fprofile-instr-generate) as a peer. bench/metering_ratios.py turns the
// results into the ratios of docs/performance.md.
#include <benchmark/benchmark.h>
#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "zev/host/module.hpp"

namespace {

using Workload = std::uint64_t(std::uint32_t);

Workload* open_plain(const char* path) {
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    std::fprintf(stderr, "%s\n", dlerror());
    std::abort();
  }
  return reinterpret_cast<Workload*>(dlsym(h, "workload"));
}

Workload* open_metered() {
  static zev::host::LoadedModule* m = new zev::host::LoadedModule(BENCH_METERED);
  m->set_fuel_remaining(INT64_MAX);
  return reinterpret_cast<Workload*>(m->symbol("workload"));
}

void run(benchmark::State& state, Workload* workload) {
  for (auto _ : state) benchmark::DoNotOptimize(workload(64));
}

void BM_plain(benchmark::State& s) { run(s, open_plain(BENCH_PLAIN)); }
void BM_metered(benchmark::State& s) { run(s, open_metered()); }
void BM_profile_instr(benchmark::State& s) { run(s, open_plain(BENCH_PROFILED)); }

BENCHMARK(BM_plain)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_metered)->Repetitions(5)->ReportAggregatesOnly(true);
BENCHMARK(BM_profile_instr)->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
