#!/usr/bin/env python3
"""What a barrier costs per device thread on the emulator, at one emulator thread: instructions
(callgrind, counting the launch alone) and time (a native run), for the shared-memory reduction
and the tiled matrix product, each against its barrier-free reference kernel of the same grid:

    cost per thread and barrier = (barrier kernel - reference) / (threads x barriers per thread)

Prints a markdown table. Needs valgrind for the instruction counts.

Usage: python3 bench/emulator_barrier_cost.py build/default [reduction elements for time]
           [reduction elements for callgrind] [matrix size]
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile


def stripped_copies(build, tmp):
    """The program, the emulator's libraries and the device module without debug information,
    which valgrind cannot always read."""
    lib = os.path.join(tmp, "lib")
    os.makedirs(lib)
    for path in glob.glob(os.path.join(build, "emulator", "lib", "*")):
        target = os.path.join(lib, os.path.basename(path))
        if os.path.islink(path):
            os.symlink(os.readlink(path), target)
        else:
            subprocess.run(["objcopy", "--strip-debug", path, target], check=True)
    module = os.path.join(tmp, "libzev_device_module.so")
    subprocess.run(["objcopy", "--strip-debug",
                    os.path.join(build, "device-module", "libzev_device_module.so"), module],
                   check=True)
    binary = os.path.join(tmp, "emulator_barrier_cost")
    subprocess.run(["objcopy", "--strip-debug",
                    os.path.join(build, "bench", "emulator_barrier_cost"), binary], check=True)
    return binary, lib, module


def run(copies, binary, kernel, size, callgrind):
    env = dict(os.environ, ZEV_EMULATOR_THREADS="1")
    if not callgrind:
        out = subprocess.run([binary, kernel, str(size)], env=env, check=True,
                             capture_output=True, text=True).stdout
        return float(out.split()[2])
    stripped, lib, module = copies
    env["LD_LIBRARY_PATH"] = lib
    out_file = os.path.join(os.path.dirname(lib), "callgrind.out")
    subprocess.run(["valgrind", "--tool=callgrind", "--instr-atstart=no",
                    "--callgrind-out-file=" + out_file, stripped, kernel, str(size), module],
                   env=env, check=True, capture_output=True, text=True)
    with open(out_file) as f:
        text = f.read()
    return int(re.search(r"^totals: (\d+)", text, re.M).group(1))


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/default"
    timed = int(sys.argv[2]) if len(sys.argv) > 2 else 1 << 24
    counted = int(sys.argv[3]) if len(sys.argv) > 3 else 1 << 20
    n = int(sys.argv[4]) if len(sys.argv) > 4 else 256
    binary = os.path.join(build, "bench", "emulator_barrier_cost")
    tmp = tempfile.mkdtemp()
    copies = stripped_copies(build, tmp)
    tiles = (n + 15) // 16
    cases = [
        # name, barrier kernel, reference, size, device threads, barriers per thread
        ("shared-memory reduction", "reduce_shared", "reduce_plain", None, None, 9),
        ("tiled product %d x %d" % (n, n), "matmul_tiled", "matmul_naive", n,
         tiles * tiles * 256, 2 * tiles),
    ]
    print("| kernel | size | kernel | reference | per thread and barrier |")
    print("|---|---|---|---|---|")
    for label, kernel, reference, size, threads, barriers in cases:
        for callgrind in (True, False):
            s = size or (counted if callgrind else timed)
            t = threads or s
            k = run(copies, binary, kernel, s, callgrind)
            r = run(copies, binary, reference, s, callgrind)
            per = (k - r) / (t * barriers)
            if callgrind:
                print("| %s | %d | %d instructions | %d instructions | %.1f instructions |"
                      % (label, s, k, r, per))
            else:
                print("| %s | %d | %.3f s | %.3f s | %.1f ns |" % (label, s, k, r, per * 1e9))
    shutil.rmtree(tmp)


if __name__ == "__main__":
    main()
