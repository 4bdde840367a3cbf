#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build, test and benchmark zev.
# Idempotent: packages already present are skipped, and nothing runs apt when all are there.
set -euo pipefail

packages=(
  clang clang-14 llvm-14-dev libclang-rt-14-dev lld
  cmake ninja-build python3 binutils pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libzstd-dev zlib1g-dev libopenblas-dev
  libcli11-dev libfmt-dev
  libfaiss-dev libomp-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
