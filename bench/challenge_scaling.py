#!/usr/bin/env python3
"""Runs challenge_bench for several emulator thread counts and prints the markdown table of
docs/performance.md: generation of a 1000-query instance and the vector kernel alone, each next
to the memset floors measured in the same process.

Usage: python3 bench/challenge_scaling.py build/default [threads ...]
"""
import json
import os
import subprocess
import sys


def run(binary, threads):
    env = dict(os.environ, ZEV_EMULATOR_THREADS=str(threads))
    out = subprocess.run(
        [binary, "--benchmark_format=json", "--benchmark_repetitions=5",
         "--benchmark_report_aggregates_only=true", "--benchmark_min_time=0.5"],
        env=env, check=True, capture_output=True, text=True).stdout
    medians = {}
    for b in json.loads(out)["benchmarks"]:
        if b.get("aggregate_name") == "median":
            medians[b["run_name"].split("/")[0]] = b["real_time"]  # milliseconds
    return medians


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else "build/default"
    counts = [int(t) for t in sys.argv[2:]] or [1, 2, 4, 8, os.cpu_count()]
    binary = os.path.join(build, "bench", "challenge_bench")
    print("| emulator threads | memset, warm (ms) | memset, fresh memory (ms) | generate_instance (ms) "
          "| ratio to fresh memset | ratio to warm memset | generate_vectors alone (ms) "
          "| kernel speed-up over 1 thread |")
    print("|---|---|---|---|---|---|---|---|")
    single = None
    for threads in counts:
        m = run(binary, threads)
        kernel = m["BM_GenerateVectorsKernel"]
        single = single or kernel
        print(f"| {threads} | {m['BM_MemsetFloor']:.2f} | {m['BM_MemsetFreshMemory']:.1f} "
              f"| {m['BM_GenerateInstance']:.1f} "
              f"| {m['BM_GenerateInstance'] / m['BM_MemsetFreshMemory']:.2f} "
              f"| {m['BM_GenerateInstance'] / m['BM_MemsetFloor']:.1f} "
              f"| {kernel:.1f} | {single / kernel:.2f} |")


if __name__ == "__main__":
    main()
