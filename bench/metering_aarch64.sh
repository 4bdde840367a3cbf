#!/usr/bin/env bash
# Instruction counts of the metering workload built for AArch64, counted under qemu-aarch64 by a
# plugin of our own (bench/qemu_insn_count.c: every translated block adds its instruction count
# when it runs). One call of a workload is the count of a run with two calls less that of a run
# with one. (Logging every executed instruction, -singlestep -d exec,nochain, gave the same
# ratios to four places, and counts 20 instructions per call higher in both builds, at about
# half a million instructions a second.)
#
#   bash bench/metering_aarch64.sh [BUILD_DIR] [PASS_PLUGIN]
#
# BUILD_DIR is a build of the aarch64 preset (default build/aarch64): its metering runtime
# archives are linked in, and its metering plugin (built for this machine) meters the workloads
# unless PASS_PLUGIN names another one (an older build's, to compare). Builds the plain, the
# metered and a SanitizerCoverage (inline 8-bit counters) form of bench/metering_workload.cpp
# (clang -O2, -falign-functions=16) in BUILD_DIR/bench-aarch64, counts them (six runs under qemu
# at once, a few seconds) and prints a table. Each count is a qemu process of its own. The runs use the cross toolchain's C library
# (-L /usr/aarch64-linux-gnu), as the figures in docs/performance.md were taken; under qemu-user
# 7.2 a program that forks hangs with that C library (2.36-8cross1), and runs with the arm64
# packages' one (-L /, as the test suite runs), so nothing here may fork.
#
# The mixed workload (bench/metering_mixed.cpp) is not counted here: on AArch64 `long double` is
# IEEE quad precision in software, and the logl calls of its normal distribution make it a few
# billion instructions, mostly in the C library's soft-float routines, and the ratio would
# measure libm more than the metering.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${1:-build/aarch64}"
plugin="${2:-$build/metering/zev-metering-pass.so}"
sysroot=/usr/aarch64-linux-gnu
out="$build/bench-aarch64"
for f in "$plugin" "$build/metering/libzev_metering_runtime.a" "$build/metering/libzev_module_heap.a"; do
  [ -f "$f" ] || { echo "metering_aarch64: $f is missing (cmake --build --preset aarch64 first)" >&2; exit 1; }
done
mkdir -p "$out"
clang -O2 -shared -fPIC bench/qemu_insn_count.c -o "$out/insn_count.so"
# The architecture of the aarch64 preset (cmake/aarch64-linux-gnu.cmake), unless ZEV_AARCH64_ARCH
# names another.
cxx=(clang++ --target=aarch64-linux-gnu "-march=${ZEV_AARCH64_ARCH:-armv8.2-a}" -std=c++20 -O2)

cat >"$out/module.map" <<'EOF'
{ global: workload; __fuel_remaining; __runtime_signature; __curr_memory_usage;
  __total_memory_usage; __max_memory_usage; local: *; };
EOF
"${cxx[@]}" bench/metering_driver.cpp -o "$out/driver" -ldl -rdynamic

# The peer that counts at block granularity, SanitizerCoverage's inline 8-bit counters, needs
# only the callback it calls at load with its counters' bounds; this one does nothing with them.
# (clang's -fprofile-instr-generate, the other peer on x86-64, needs its profile runtime, which
# Debian's LLVM does not ship for AArch64.)
echo 'void __sanitizer_cov_8bit_counters_init(char* start, char* end) { (void)start; (void)end; }' \
  >"$out/sancov_init.c"
clang --target=aarch64-linux-gnu "-march=${ZEV_AARCH64_ARCH:-armv8.2-a}" -O2 -fPIC \
  -c "$out/sancov_init.c" -o "$out/sancov_init.o"

# module NAME SOURCE [--with OBJECT] [FLAGS]: one build of a workload, linked as
# zev_add_metered_module does (with OBJECT too).
module() {
  local name=$1 source=$2 extra=()
  shift 2
  if [ "${1:-}" = --with ]; then
    extra=("$2")
    shift 2
  fi
  "${cxx[@]}" -falign-functions=16 -fPIC -fvisibility=hidden -fvisibility-inlines-hidden \
    -fsized-deallocation -Imetering/runtime/include -Iinclude "$@" -c "$source" -o "$out/$name.o"
  "${cxx[@]}" -shared -fPIC -static-libstdc++ -static-libgcc "-Wl,--version-script=$out/module.map" \
    -Wl,--undefined=__fuel_remaining -Wl,--undefined=__runtime_signature \
    -Wl,--undefined=__curr_memory_usage -Wl,--undefined=__total_memory_usage \
    -Wl,--undefined=__max_memory_usage -Wl,--undefined=__cxa_allocate_exception \
    -Wl,--undefined=__cxa_free_exception -Wl,--undefined=__cxa_allocate_dependent_exception \
    -Wl,--undefined=__cxa_free_dependent_exception -o "$out/lib$name.so" "$out/$name.o" "${extra[@]}" \
    "$build/metering/libzev_metering_runtime.a" "$build/metering/libzev_module_heap.a"
}

# start_count NAME MODULE SYMBOL SCALE: counts a run with one call and one with two, in the
# background.
pids=()
start_count() {
  local name=$1
  shift
  for repeats in 1 2; do
    (qemu-aarch64 -cpu max -L "$sysroot" -plugin "$out/insn_count.so" -d plugin "$out/driver" "$@" \
       "$repeats" 2>&1 >/dev/null | sed -n 's/^instructions //p' >"$out/$name.$repeats.count") &
    pids+=("$!")
  done
}
# The instructions of one call.
one_call() { echo $(($(cat "$out/$1.2.count") - $(cat "$out/$1.1.count"))); }

workloads=("existing bench/metering_workload.cpp workload 64")
for workload in "${workloads[@]}"; do
  read -r label source symbol scale <<<"$workload"
  module "${label}_plain" "$source"
  module "${label}_metered" "$source" "-fpass-plugin=$plugin"
  module "${label}_sancov" "$source" --with "$out/sancov_init.o" -fsanitize-coverage=inline-8bit-counters
  for form in plain metered sancov; do
    start_count "${label}_$form" "$out/lib${label}_$form.so" "$symbol" "$scale"
  done
done
echo "metering_aarch64: counting under qemu" >&2
for pid in "${pids[@]}"; do wait "$pid"; done

echo "| workload | build | instructions | ratio to plain | fuel | signature |"
echo "|---|---|---|---|---|---|"
for workload in "${workloads[@]}"; do
  read -r label source symbol scale <<<"$workload"
  base=$(one_call "${label}_plain")
  metered=$(one_call "${label}_metered")
  report=$(qemu-aarch64 -cpu max -L "$sysroot" "$out/driver" "$out/lib${label}_metered.so" "$symbol" "$scale" 1)
  fuel=$(sed -n 's/^fuel //p' <<<"$report")
  signature=$(sed -n 's/^signature //p' <<<"$report")
  echo "| $label | plain | $base | 1.000 | | |"
  echo "| $label | zev pass | $metered | $(python3 -c "print(f'{$metered / $base:.3f}')") | $fuel | $signature |"
  sancov=$(one_call "${label}_sancov")
  echo "| $label | -fsanitize-coverage=inline-8bit-counters | $sancov | $(python3 -c "print(f'{$sancov / $base:.3f}')") | | |"
done
