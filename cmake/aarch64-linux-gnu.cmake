# Cross build for 64-bit Linux on AArch64: clang for the aarch64-linux-gnu target, against Debian's
# cross toolchain (g++-aarch64-linux-gnu: its linker, start files and libstdc++ headers) and the
# arm64 packages of the multiarch layout. Programs of the build run under qemu-aarch64.
#
#   cmake --preset aarch64 && cmake --build --preset aarch64 && ctest --preset aarch64
#
# Tools that run during the build (the metering pass plugin, the table generator) are built for
# and run on the build machine (metering/CMakeLists.txt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(ZEV_TARGET_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER clang)
set(CMAKE_CXX_COMPILER clang++)
set(CMAKE_C_COMPILER_TARGET ${ZEV_TARGET_TRIPLE})
set(CMAKE_CXX_COMPILER_TARGET ${ZEV_TARGET_TRIPLE})
set(CMAKE_ASM_COMPILER_TARGET ${ZEV_TARGET_TRIPLE})

# The architecture the build targets. Every current AArch64 host of an NVIDIA GPU (Jetson Orin,
# Graviton2 and later, Ampere Altra, Grace, GB10) implements ARMv8.2-A or later, whose LSE atomics
# make each atomic update of the metering (the commit's fuel subtraction and signature fold, the
# memory counters and their peak) one instruction, where the v8.0 baseline needs an exclusive
# load/store loop or a call of an out-of-line helper. A v8.0 or v8.1 core (Cortex-A53/A57/A72,
# Raspberry Pi 4 and older, Graviton1, ThunderX) cannot run this build: configure with
# -DZEV_AARCH64_ARCH=armv8-a for those.
set(ZEV_AARCH64_ARCH armv8.2-a CACHE STRING "-march= of the AArch64 build (armv8.2-a or later for single-instruction atomics)")
foreach(lang C CXX ASM)
  set(CMAKE_${lang}_FLAGS_INIT "-march=${ZEV_AARCH64_ARCH}")
endforeach()

# The target's libraries are the arm64 packages of the multiarch layout (/lib/aarch64-linux-gnu,
# /usr/lib/aarch64-linux-gnu, the loader /lib/ld-linux-aarch64.so.1), so the build machine's root
# is also the target's root, for the search of libraries and for qemu. (The cross C library under
# /usr/aarch64-linux-gnu is only what the compiler driver needs to link; mixing it at run time
# with libraries of the arm64 packages hangs OpenBLAS at start, and under qemu-user 7.2 a program
# that forks hangs with the cross C library alone; with the arm64 packages' one both run.)
set(ZEV_TARGET_SYSROOT / CACHE PATH "Root of the target's files, for qemu-aarch64 -L")
find_program(ZEV_QEMU qemu-aarch64 REQUIRED)
# qemu-aarch64's default processor (max) implements the LSE atomics the build relies on; it is
# named, so that an environment's QEMU_CPU cannot pick an older one.
set(CMAKE_CROSSCOMPILING_EMULATOR ${ZEV_QEMU};-cpu;max;-L;${ZEV_TARGET_SYSROOT})

# Programs (python3, nvcc, nm) are the build machine's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# pkg-config files of the target's packages (OpenBLAS).
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${ZEV_TARGET_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")
