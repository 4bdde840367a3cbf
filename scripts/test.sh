#!/usr/bin/env bash
# Builds and runs the whole test suite: by default under the plain build, both sanitizer builds and
# the AArch64 cross build (under qemu). Pass preset names to choose (for instance:
# scripts/test.sh default).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
presets=("$@")
[ ${#presets[@]} -gt 0 ] || presets=(default asan tsan aarch64)
for preset in "${presets[@]}"; do
  echo "=== preset $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  ctest --preset "$preset"
done
