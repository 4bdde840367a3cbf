#!/usr/bin/env bash
# Builds the fuzz targets of the input readers (the "fuzz" preset: libFuzzer with the address and
# undefined-behaviour sanitizers) and runs each one for a bounded time, all at once, each on its
# seed corpus from the repository plus a working corpus under build/fuzz/corpus that grows from
# run to run. A crash, a broken oracle, a leak, a timeout or memory beyond the limit fails the
# run; the input that caused it is kept under build/fuzz/artifacts.
#
#   bash scripts/fuzz.sh            # 20 seconds per target (what CI runs)
#   bash scripts/fuzz.sh 300        # a longer run: 5 minutes per target
#   bash scripts/fuzz.sh 60 -max_len=65536   # further arguments go to every target
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-20}"
shift || true

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

# target binary, seed corpus
targets=(
  "zev-binary/fuzz/fuzz_hyperparameters zev-binary/fuzz/corpus/hyperparameters"
  "zev-challenges/fuzz/fuzz_track zev-challenges/fuzz/corpus/track"
  "zev-challenges/fuzz/fuzz_solution zev-challenges/fuzz/corpus/solution"
  "zev-challenges/fuzz/fuzz_records zev-challenges/fuzz/corpus/records"
  "host/fuzz/fuzz_readers host/fuzz/corpus/readers"
)

out=build/fuzz/runs
mkdir -p "$out" build/fuzz/artifacts
pids=()
for entry in "${targets[@]}"; do
  read -r binary seeds <<<"$entry"
  name=$(basename "$binary")
  mkdir -p "build/fuzz/corpus/$name"
  # ASan's own leak check stays on; the limits bound time per input and memory (one allocation
  # beyond -malloc_limit_mb fails the run: a reader that believes a lying header).
  build/fuzz/"$binary" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=512 \
    -print_final_stats=1 -artifact_prefix="build/fuzz/artifacts/$name-" "$@" \
    "build/fuzz/corpus/$name" "$seeds" >"$out/$name.log" 2>&1 &
  pids+=("$!")
done

failed=0
passed=0
i=0
for entry in "${targets[@]}"; do
  read -r binary _ <<<"$entry"
  name=$(basename "$binary")
  if wait "${pids[$i]}"; then
    verdict=ok
    passed=$((passed + 1))
  else
    verdict=FAILED
    failed=$((failed + 1))
  fi
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/$name.log" | tail -n 1 || true)
  cov=$(grep -o 'cov: [0-9]*' "$out/$name.log" | tail -n 1 | cut -d' ' -f2 || true)
  echo "fuzz: $name $verdict: ${execs:-?} executions, coverage ${cov:-?} edges in ${seconds} s"
  if [ "$verdict" = FAILED ]; then tail -n 40 "$out/$name.log"; fi
  i=$((i + 1))
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
