#!/usr/bin/env python3
"""Time of a long double to integer conversion at every byte position within 128 bytes of code.

usage: bench/x87_positions.py [--iterations N] [--rounds N] [--cc CC]

Without SSE3, x86-64 code converts a long double to a 64-bit integer by switching the x87
rounding mode around the store: fnstcw, or 0xc00, fldcw, fistp, fldcw (what the compiler emits
for `static_cast<size_t>(long_double)`, e.g. inside std::generate_canonical). This writes that
sequence into 128 loops, the sequence shifted by 0 to 127 bytes of nop from the start of a
128-byte aligned loop, builds them with the C compiler, and times each loop (fastest of a few
rounds). No metering, no instrumentation: only where the instructions fall differs between the
loops. The table gives, per shift, where the fistp starts within its 64-byte line, where the
restoring fldcw starts within its 128-byte block, and the time per conversion; the summary
counts the positions slower than twice the median. Needs a C compiler and objdump.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

SHIFTS = 128
# The conversion as the compiler emits it (the value loaded first).
SEQUENCE = ["fldt 32(%rsp)", "fnstcw 0(%rsp)", "movzwl 0(%rsp),%eax", "orl $0xc00,%eax",
            "movw %ax,2(%rsp)", "fldcw 2(%rsp)", "fistpll 8(%rsp)", "fldcw 0(%rsp)"]


def assembly():
    out = [".text"]
    for shift in range(SHIFTS):
        out += [f".globl convert_{shift}", ".p2align 7", f"convert_{shift}:",
                "  sub $72,%rsp", "  fldz", "  fstpt 32(%rsp)", "  jmp 1f", "  .p2align 7", "1:",
                f"  .fill {shift},1,0x90"]
        out += ["  " + i for i in SEQUENCE]
        out += ["  dec %rdi", "  jnz 1b", "  add $72,%rsp", "  ret"]
    out.append('.section .note.GNU-stack,"",@progbits')
    return "\n".join(out) + "\n"


DRIVER = r"""
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#define SHIFTS %d
%s
static void (*const loops[SHIFTS])(long) = { %s };
static double now(void) { struct timespec t; clock_gettime(CLOCK_MONOTONIC, &t); return t.tv_sec + t.tv_nsec * 1e-9; }
int main(int argc, char **argv) {
    long n = atol(argv[1]); int rounds = atoi(argv[2]); double best[SHIFTS];
    for (int i = 0; i < SHIFTS; i++) best[i] = 1e30;
    for (int r = 0; r < rounds; r++)
        for (int i = 0; i < SHIFTS; i++) {
            double t = now(); loops[i](n); t = now() - t;
            if (t < best[i]) best[i] = t;
        }
    for (int i = 0; i < SHIFTS; i++) printf("%%d %%.3f\n", i, best[i] / n * 1e9);
    return 0;
}
"""


def positions(exe):
    """Offsets of the fistp and of the restoring fldcw from the start of the unshifted loop."""
    dis = subprocess.run(["objdump", "-d", "--no-show-raw-insn", exe], check=True,
                         capture_output=True, text=True).stdout
    body = dis.split("<convert_0>:", 1)[1].split("\n\n", 1)[0]
    found = re.findall(r"^\s*([0-9a-f]+):\s+(\w+)", body, re.M)
    start = next(int(a, 16) for a, op in found if op == "fldt")
    fistp = next(int(a, 16) for a, op in found if op.startswith("fistp"))
    restore = [int(a, 16) for a, op in found if op == "fldcw"][-1]
    return fistp - start, restore - start


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--iterations", type=int, default=200000)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--cc", default=os.environ.get("CC", "cc"))
    args = p.parse_args()

    with tempfile.TemporaryDirectory(prefix="zev-x87-") as tmp:
        asm, src, exe = (os.path.join(tmp, n) for n in ("loops.s", "driver.c", "x87_positions"))
        with open(asm, "w") as f:
            f.write(assembly())
        decls = "\n".join(f"void convert_{s}(long);" for s in range(SHIFTS))
        names = ", ".join(f"convert_{s}" for s in range(SHIFTS))
        with open(src, "w") as f:
            f.write(DRIVER % (SHIFTS, decls, names))
        subprocess.run([args.cc, "-O1", src, asm, "-o", exe], check=True)
        fistp, restore = positions(exe)
        run = subprocess.run([exe, str(args.iterations), str(args.rounds)], check=True,
                             capture_output=True, text=True)
    ns = [float(line.split()[1]) for line in run.stdout.splitlines()]
    median = statistics.median(ns)
    slow = [s for s, t in enumerate(ns) if t > 2 * median]
    print("| shift | fistp at (line byte) | restoring fldcw at (128-byte block byte) | ns per conversion |")
    print("|---|---|---|---|")
    for s, t in enumerate(ns):
        mark = " (slow)" if s in slow else ""
        print(f"| {s} | {(s + fistp) % 64} | {(s + restore) % 128} | {t:.2f}{mark} |")
    print(f"\nmedian {median:.2f} ns, fastest {min(ns):.2f} ns, slowest {max(ns):.2f} ns; "
          f"{len(slow)} of {SHIFTS} positions slower than twice the median: shifts {slow}")


if __name__ == "__main__":
    sys.exit(main())
