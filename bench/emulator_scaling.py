#!/usr/bin/env python3
"""Runs emulator_blocks_bench for several emulator thread counts and prints the markdown table of
docs/performance.md: a kernel of 4096 arithmetic blocks, the tiled matrix product (256 blocks of
256 cooperating threads) and the shared-memory reduction (4096 blocks of 256 cooperating
threads), each as speed-up over one thread and as a share of the thread count.
The machine's load average is printed beside the figures, since other work on it skews them.

Usage: python3 bench/emulator_scaling.py build/default [threads ...]
"""
import json
import os
import subprocess
import sys


def run(binary, threads):
    env = dict(os.environ, ZEV_EMULATOR_THREADS=str(threads))
    out = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_repetitions=5",
         "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.2",
         "--benchmark_filter=BM_ManyBlocks|BM_MatmulTiled|BM_ReduceShared"],
        env=env, check=True, capture_output=True, text=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"].split("/")[0]] = b["real_time"]  # milliseconds
    return medians


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/default"
    counts = [int(t) for t in sys.argv[2:]] or [1, 2, 4, 8, os.cpu_count()]
    binary = os.path.join(build, "bench", "emulator_blocks_bench")
    print("| emulator threads | load average before | many blocks (ms) | speed-up | per thread "
          "| tiled product (ms) | speed-up | per thread | reduction (ms) | speed-up | per thread |")
    print("|---|---|---|---|---|---|---|---|---|---|---|")
    base = None
    for threads in counts:
        load = os.getloadavg()[0]
        m = run(binary, threads)
        base = base or m
        many = base["BM_ManyBlocks"] / m["BM_ManyBlocks"]
        tiled = base["BM_MatmulTiled"] / m["BM_MatmulTiled"]
        reduction = base["BM_ReduceShared"] / m["BM_ReduceShared"]
        print(f"| {threads} | {load:.1f} | {m['BM_ManyBlocks']:.1f} | {many:.2f} "
              f"| {many / threads:.2f} | {m['BM_MatmulTiled']:.1f} | {tiled:.2f} "
              f"| {tiled / threads:.2f} | {m['BM_ReduceShared']:.1f} | {reduction:.2f} "
              f"| {reduction / threads:.2f} |", flush=True)


if __name__ == "__main__":
    main()
