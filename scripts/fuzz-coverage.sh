#!/usr/bin/env bash
# Line coverage that the fuzz corpora reach in the readers: builds each fuzz target with clang's
# source-based coverage instead of libFuzzer (a plain main runs every corpus file once), runs it
# over the seed corpus and the working corpus that scripts/fuzz.sh grew, and prints llvm-cov's
# report for the reader sources. Run scripts/fuzz.sh first for a grown corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
out=build/fuzz-coverage
mkdir -p "$out"
cov=$(command -v llvm-cov-14 || command -v llvm-cov)
profdata=$(command -v llvm-profdata-14 || command -v llvm-profdata)

cat >"$out/main.cpp" <<'MAIN'
#include <cstdint>
#include <fstream>
#include <filesystem>
#include <iterator>
#include <vector>
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
extern "C" int LLVMFuzzerInitialize(int*, char***) __attribute__((weak));
int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    for (const auto& e : std::filesystem::directory_iterator(argv[i])) {
      std::ifstream in(e.path(), std::ios::binary);
      std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
  }
}
MAIN

flags=(-std=c++20 -O1 -fsized-deallocation -fprofile-instr-generate -fcoverage-mapping -Iinclude
  -Imetering/runtime/include -Izev-binary/src -Izev-challenges/src -Izev-challenges/fuzz)
runtime=(metering/runtime/runtime.cpp zev-challenges/tests/test_heap.cpp "$out/main.cpp")
challenges=(zev-challenges/src/vector_search/records.cpp
  zev-challenges/src/vector_search/solution_codec.cpp zev-challenges/src/vector_search/base64.cpp)

build() {  # name, sources...
  local name=$1
  shift
  clang++ "${flags[@]}" "$@" "${runtime[@]}" -lz -o "$out/$name"
}
build fuzz_hyperparameters zev-binary/fuzz/fuzz_hyperparameters.cpp zev-binary/src/hyperparameters.cpp
for t in track solution records; do
  build "fuzz_$t" "zev-challenges/fuzz/fuzz_$t.cpp" "${challenges[@]}"
done

corpus_of() {  # name -> seed folder
  case $1 in
    fuzz_hyperparameters) echo zev-binary/fuzz/corpus/hyperparameters ;;
    *) echo "zev-challenges/fuzz/corpus/${1#fuzz_}" ;;
  esac
}
for t in fuzz_hyperparameters fuzz_track fuzz_solution fuzz_records; do
  dirs=("$(corpus_of $t)")
  [ -d "build/fuzz/corpus/$t" ] && dirs+=("build/fuzz/corpus/$t")
  LLVM_PROFILE_FILE="$out/$t.profraw" "$out/$t" "${dirs[@]}"
  "$profdata" merge -sparse "$out/$t.profraw" -o "$out/$t.profdata"
  echo "== $t"
  case $t in
    fuzz_hyperparameters) sources=(zev-binary/src/hyperparameters.cpp) ;;
    fuzz_track) sources=(zev-challenges/src/vector_search/records.cpp) ;;
    fuzz_solution) sources=(zev-challenges/src/vector_search/solution_codec.cpp
                            zev-challenges/src/vector_search/base64.cpp) ;;
    fuzz_records) sources=(zev-challenges/src/vector_search/records.cpp) ;;
  esac
  "$cov" report "$out/$t" -instr-profile="$out/$t.profdata" "${sources[@]}" | tail -n +1
done
