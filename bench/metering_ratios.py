#!/usr/bin/env python3
"""Runs the metering benchmark once and prints its ratios as a Markdown table.

usage: bench/metering_ratios.py BUILD_DIR
"""
import json
import os
import subprocess
import sys
import tempfile

build = sys.argv[1] if len(sys.argv) > 1 else "build/default"
exe = os.path.join(build, "bench", "metering_bench")
env = dict(os.environ, LLVM_PROFILE_FILE=os.path.join(tempfile.gettempdir(), "zev-bench-%p.profraw"))
out = subprocess.run([exe, "--benchmark_format=json"], check=True, capture_output=True, text=True, env=env).stdout
rows = {}
for b in json.loads(out)["benchmarks"]:
    if b.get("aggregate_name") == "median":
        rows[b["run_name"].split("/")[0]] = b["real_time"]
plain = rows["BM_plain"]
print("| build | median time per call (us) | ratio to plain |")
print("|---|---|---|")
for name, label in (("BM_plain", "plain"), ("BM_metered", "metered (zev pass)"),
                    ("BM_profile_instr", "clang -fprofile-instr-generate")):
    print(f"| {label} | {rows[name] / 1000:.1f} | {rows[name] / plain:.2f} |")
