#!/usr/bin/env bash
# Writes an instance with zev-host generate --out into a temporary directory, then times exact
# search of it by FAISS and by the example module on the emulator (exact_search_faiss_bench).
#
#   bash bench/exact_search_faiss.sh [BUILD_DIR] [NUM_QUERIES] [THREADS] [REPEAT]
set -euo pipefail
build=${1:-build/default}
queries=${2:-1000}
threads=${3:-4}
repeat=${4:-3}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
LD_LIBRARY_PATH="$build/emulator/lib" "$build/host/zev-host" generate \
  --track "num_queries=$queries" --out "$dir" >/dev/null
"$build/bench/exact_search_faiss_bench" "$dir" --threads "$threads" --repeat "$repeat"
