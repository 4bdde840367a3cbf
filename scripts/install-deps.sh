#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build, test and benchmark zev.
# Idempotent: packages already present are skipped, and nothing runs apt when all are there.
set -euo pipefail

packages=(
  clang clang-14 llvm-14 llvm-14-dev llvm-14-tools libclang-rt-14-dev lld
  cmake ninja-build python3 binutils pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nlohmann-json3-dev libzstd-dev zlib1g-dev libopenblas-dev
  libcli11-dev libfmt-dev
  libfaiss-dev libomp-dev
  csmith libcsmith-dev
  valgrind
  python3-matplotlib python3-yaml
)

# The AArch64 cross build (preset aarch64): the cross toolchain, qemu to run its programs, and the
# arm64 builds of the libraries the project links.
cross_packages=(
  qemu-user g++-aarch64-linux-gnu
  libc6-dev:arm64 libstdc++6:arm64 zlib1g-dev:arm64 libzstd-dev:arm64 libgtest-dev:arm64
  libgmock-dev:arm64 libopenblas-dev:arm64 libfmt-dev:arm64
)
packages+=("${cross_packages[@]}")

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
if ! dpkg --print-foreign-architectures | grep -qx arm64; then
  $sudo dpkg --add-architecture arm64
fi
$sudo apt-get -o DPkg::Lock::Timeout=600 update -q
$sudo apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends "${missing[@]}"
