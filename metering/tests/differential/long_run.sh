#!/usr/bin/env bash
# The longer run of the metering differential check: fresh csmith seeds, each program built at
# -O2 and -O0 with both placements of the block steps and compared call by call, as the suite
# does with its fixed seeds; and as many fresh seeds of the generated scan programs
# (cases/scan_programs.py, at -O2 and -O1).
#
#   metering/tests/differential/long_run.sh --seeds N [--first S] [--jobs J] [--timeout T]
#                                           [--build-dir DIR] [--aarch64]
#
# Seeds S .. S+N-1 (S defaults to one drawn from the clock, printed so that a run can be
# repeated). J parallel builds and comparisons (default 6); T seconds before a run that loops
# without ever returning is killed and its program skipped (default 10). Builds in DIR (default
# build/differential), separate from the presets' builds. --aarch64 builds for AArch64 with the
# cross toolchain (cmake/aarch64-linux-gnu.cmake, default DIR build/differential-aarch64) and
# runs the comparisons under qemu-aarch64 with the arm64 packages' C library (-L /, as the aarch64
# preset does: with the cross toolchain's one, a program that forks hangs under qemu-user 7.2, and
# the comparisons fork a process per run). Ends with one line: how many programs
# were compared and how many differed; exits non-zero when any did.
set -euo pipefail

seeds=""
first=""
jobs=6
timeout=10
root="$(cd "$(dirname "$0")/../../.." && pwd)"
build=""
aarch64=0

usage() { sed -n '2,17p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --seeds) seeds="$2"; shift 2 ;;
    --first) first="$2"; shift 2 ;;
    --jobs) jobs="$2"; shift 2 ;;
    --timeout) timeout="$2"; shift 2 ;;
    --build-dir) build="$2"; shift 2 ;;
    --aarch64) aarch64=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "long_run.sh: unknown argument $1" >&2; usage >&2; exit 2 ;;
  esac
done
if ! [[ "$seeds" =~ ^[0-9]+$ ]] || [ "$seeds" -lt 1 ]; then
  echo "long_run.sh: --seeds N is required (a positive count)" >&2
  exit 2
fi
if [ -z "$first" ]; then first=$(( ($(date +%s) % 1000000) * 1000 + 1000 )); fi

toolchain=()
runner=()
if [ $aarch64 -eq 1 ]; then
  build="${build:-$root/build/differential-aarch64}"
  toolchain=("-DCMAKE_TOOLCHAIN_FILE=$root/cmake/aarch64-linux-gnu.cmake")
  runner=(qemu-aarch64 -cpu max -L /)
fi
build="${build:-$root/build/differential}"
last=$((first + seeds - 1))
echo "long_run: csmith seeds $first .. $last, $jobs jobs, time limit ${timeout} s, build in $build"
seed_list=$(seq -s ';' "$first" "$last")
mkdir -p "$build"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZEV_BUILD_BENCH=OFF "-DZEV_COMPONENTS=metering;host" "${toolchain[@]}" \
  "-DZEV_DIFFERENTIAL_SEEDS=$seed_list" "-DZEV_SCAN_SEEDS=$seed_list" > "$build/long_run_configure.log" 2>&1 ||
  { cat "$build/long_run_configure.log"; exit 1; }
echo "long_run: building $((seeds * 8)) modules"
cmake --build "$build" --target metering_differential_tests -j "$jobs" > "$build/long_run_build.log" 2>&1 ||
  { tail -50 "$build/long_run_build.log"; exit 1; }

tests="$build/metering/tests/differential/metering_differential_tests"
logs="$build/long_run_logs"
rm -rf "$logs" && mkdir -p "$logs"
echo "long_run: comparing"
for shard in $(seq 0 $((jobs - 1))); do
  GTEST_TOTAL_SHARDS=$jobs GTEST_SHARD_INDEX=$shard ZEV_DIFFERENTIAL_TIMEOUT_SECONDS=$timeout \
    "${runner[@]}" "$tests" --gtest_brief=1 --gtest_filter='*csmith_*:*scans_*' > "$logs/shard_$shard.log" 2>&1 &
done
wait || true

# Sum the shards' summary lines.
awk '/^differential: /{split($0, n, /[^0-9]+/); c+=n[2]; r+=n[3]; b+=n[4]; t+=n[5]; d+=n[6]}
     END {printf "long_run: %d generated programs compared (%d runs, %d ended by the budget), %d past the time limit, %d differed\n", c, r, b, t, d; exit d > 0}' \
  "$logs"/shard_*.log && status=0 || status=1
if [ $status -ne 0 ]; then
  echo "long_run: differing programs (details in $logs):"
  grep -h -E '^\[  FAILED  \].*(csmith|scans)_' "$logs"/shard_*.log | sort -u || true
fi
exit $status
