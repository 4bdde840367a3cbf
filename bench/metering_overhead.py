#!/usr/bin/env python3
"""Instruction and time ratios of metering and its peers, all measured in one run.

usage: bench/metering_overhead.py [BUILD_DIR] [--rounds N] [--scale N]

Instructions: callgrind's total Ir inside the workload function, one call, for each build of the
mixed workload (bench/metering_mixed.cpp: plain, metered, -fprofile-instr-generate,
-fsanitize-coverage=inline-8bit-counters, aligned to 16) and of the existing workload
(bench/metering_workload.cpp: plain, metered).
Time: the mixed workload's builds at function alignments 16, 32 and 64, each also with its code
moved by 80, 160 and 240 bytes (twelve layouts of every build), run alternately (each round runs
every build once, in an order that rotates), three calls per run; the median over the calls of a
build, divided by the plain build's, for the three alignments as built and over all twelve
layouts.
Every build must compute the same result; the metered builds print their fuel and signature.
"""
import argparse
import os
import re
import statistics
import subprocess
import sys
import tempfile

KINDS = [("plain", "plain"), ("metered", "zev pass"),
         ("profile", "clang -fprofile-instr-generate"),
         ("sancov", "-fsanitize-coverage=inline-8bit-counters")]
ALIGNS = [16, 32, 64]
OFFSETS = [0, 80, 160, 240]


def drive(args, module, symbol, scale, repeats, callgrind=False):
    cmd = [os.path.join(args.build, "bench", "metering_driver"), module, symbol, str(scale), str(repeats)]
    out_file = None
    if callgrind:
        fd, out_file = tempfile.mkstemp(prefix="zev-callgrind-")
        os.close(fd)
        cmd = ["valgrind", "--tool=callgrind", f"--callgrind-out-file={out_file}",
               f"--toggle-collect={symbol}"] + cmd
    env = dict(os.environ, LLVM_PROFILE_FILE=os.path.join(tempfile.gettempdir(), "zev-bench-%p.profraw"))
    run = subprocess.run(cmd, check=True, capture_output=True, text=True, env=env)
    lines = dict(l.split(" ", 1) for l in run.stdout.splitlines() if " " in l and not l.startswith("ns "))
    times = [int(l[3:]) for l in run.stdout.splitlines() if l.startswith("ns ")]
    ir = None
    if out_file:
        with open(out_file) as f:
            m = re.search(r"^(?:totals|summary): (\d+)", f.read(), re.M)
        os.unlink(out_file)
        ir = int(m.group(1))
    return lines, times, ir


def module(args, kind, align, offset=0):
    suffix = f"_o{offset}" if offset else ""
    return os.path.join(args.build, "bench", "mixed", f"libbench_mixed_{kind}_a{align}{suffix}.so")


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("build", nargs="?", default="build/default")
    p.add_argument("--rounds", type=int, default=7)
    p.add_argument("--scale", type=int, default=1)
    args = p.parse_args()

    print("Instructions (callgrind Ir in the workload function, one call)\n")
    print("| workload | build | instructions | ratio to plain | fuel | signature |")
    print("|---|---|---|---|---|---|")
    ir = {}
    results = set()
    for kind, label in KINDS:
        lines, _, ir[kind] = drive(args, module(args, kind, 16), "mixed_workload", args.scale, 1, True)
        results.add(lines["result"])
        print(f"| mixed | {label} | {ir[kind]:,} | {ir[kind] / ir['plain']:.3f} | "
              f"{lines.get('fuel', '')} | {lines.get('signature', '')} |", flush=True)
    old = {}
    for kind in ("plain", "metered"):
        lib = os.path.join(args.build, "bench", f"libbench_workload_{kind}.so")
        lines, _, old[kind] = drive(args, lib, "workload", 64, 1, True)
        label = dict(KINDS)[kind]
        print(f"| existing (metering_workload.cpp) | {label} | {old[kind]:,} | {old[kind] / old['plain']:.3f} | "
              f"{lines.get('fuel', '')} | {lines.get('signature', '')} |", flush=True)

    times = {(k, a, o): [] for k, _ in KINDS for a in ALIGNS for o in OFFSETS}
    order = [(k, a, o) for o in OFFSETS for a in ALIGNS for k, _ in KINDS]
    for r in range(args.rounds):
        shift = (r * 5) % len(order)
        for kind, align, offset in order[shift:] + order[:shift]:
            lines, t, _ = drive(args, module(args, kind, align, offset), "mixed_workload", args.scale, 3)
            results.add(lines["result"])
            times[(kind, align, offset)].extend(t)
        print(f"round {r + 1} of {args.rounds} done", file=sys.stderr, flush=True)
    if len(results) != 1:
        sys.exit(f"the builds disagree on the result: {sorted(results)}")

    def calls(kind, aligns=ALIGNS, offsets=OFFSETS):
        return [t for a in aligns for o in offsets for t in times[(kind, a, o)]]

    def ratio(kind, aligns=ALIGNS, offsets=OFFSETS):
        return statistics.median(calls(kind, aligns, offsets)) / statistics.median(calls("plain", aligns, offsets))

    print(f"\nTime (mixed workload, median of {args.rounds} alternated runs x 3 calls per layout)\n")
    print("As built (offset 0):\n")
    print("| build | " + " | ".join(f"align {a}: ms, ratio" for a in ALIGNS) + " | all alignments: ratio |")
    print("|---|" + "---|" * (len(ALIGNS) + 1))
    for kind, label in KINDS:
        cells = [f"{statistics.median(times[(kind, a, 0)]) / 1e6:.1f}, {ratio(kind, [a], [0]):.3f}"
                 for a in ALIGNS]
        print(f"| {label} | " + " | ".join(cells) + f" | {ratio(kind, ALIGNS, [0]):.3f} |")

    print(f"\nOver all {len(ALIGNS) * len(OFFSETS)} layouts (alignments {ALIGNS}, code offsets {OFFSETS} bytes):\n")
    print("| build | " + " | ".join(f"align {a}" for a in ALIGNS) + " | all layouts | fastest layout, ms | slowest layout, ms |")
    print("|---|" + "---|" * (len(ALIGNS) + 3))
    for kind, label in KINDS:
        per = [statistics.median(times[(kind, a, o)]) / 1e6 for a in ALIGNS for o in OFFSETS]
        cells = [f"{ratio(kind, [a]):.3f}" for a in ALIGNS]
        print(f"| {label} | " + " | ".join(cells) + f" | {ratio(kind):.3f} | {min(per):.1f} | {max(per):.1f} |")

    print("\nPer layout (median ms of each build; alignment/offset):\n")
    print("| build | " + " | ".join(f"{a}/{o}" for a in ALIGNS for o in OFFSETS) + " |")
    print("|---|" + "---|" * (len(ALIGNS) * len(OFFSETS)))
    for kind, label in KINDS:
        print(f"| {label} | " + " | ".join(f"{statistics.median(times[(kind, a, o)]) / 1e6:.1f}"
                                          for a in ALIGNS for o in OFFSETS) + " |")


if __name__ == "__main__":
    main()
