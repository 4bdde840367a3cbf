// main() of the benchmarks that run on the emulator: they set their own library search path (by
// re-executing themselves) so that they find the emulated NVIDIA libraries, whatever the caller's
// environment.
#include <benchmark/benchmark.h>

#include "library_path.hpp"

int main(int argc, char** argv) {
  vorlin::testing::ensure_library_path(ZEV_EMULATOR_LIB_DIR, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
