#!/bin/bash
# The job-runner examples of docs/bench.md, run here with each part as a local process: the Slurm
# array script once per task, and the Kubernetes indexed Job's command once per index, each with
# the variables its runner sets. Each set of parts is merged; both give the same whole grid.
#   bench_runners_test.sh ZEV_HOST MODULE EXAMPLES_DIR
set -euo pipefail
host=$1 module=$2 examples=$3
[ -n "$module" ] || { echo "the example solver is not part of this build"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
python=/usr/bin/python3
[ -x "$python" ] || python=python3

pids=()
for task in 0 1 2 3; do
  SLURM_ARRAY_TASK_ID=$task SLURM_ARRAY_TASK_COUNT=4 SLURM_CPUS_PER_TASK=2 \
    ZEV_HOST=$host MODULE=$module RESULTS=$scratch/slurm SEEDS=1 \
    bash "$examples/bench-slurm.sh" >"$scratch/slurm-$task.out" 2>&1 &
  pids+=($!)
done
# The container's command, as the Job's pods run it: zev-host on PATH, the index in the variable.
command=$("$python" -c 'import sys, yaml
job = yaml.safe_load(open(sys.argv[1]))
container = job["spec"]["template"]["spec"]["containers"][0]
assert job["spec"]["completionMode"] == "Indexed"
env = {e["name"]: e["value"] for e in container["env"]}
assert int(env["SHARDS"]) == job["spec"]["completions"]
print(container["args"][0])' "$examples/bench-job.yaml")
for index in 0 1 2 3; do
  PATH=$(dirname "$host"):$PATH JOB_COMPLETION_INDEX=$index SHARDS=4 MODULE=$module \
    RESULTS=$scratch/k8s SEEDS=1 /bin/sh -c "$command" >"$scratch/k8s-$index.out" 2>&1 &
  pids+=($!)
done
for pid in "${pids[@]}"; do
  wait "$pid" || { tail -n 20 "$scratch"/*.out; echo "a part failed"; exit 1; }
done
"$host" bench --merge "$scratch"/slurm/part-* --out "$scratch/slurm/all" >/dev/null
"$host" bench --merge "$scratch"/k8s/part-* --out "$scratch/k8s/all" >/dev/null
"$python" - "$scratch/slurm/all/results.jsonl" "$scratch/k8s/all/results.jsonl" <<'PY'
import json, sys
tables = []
for path in sys.argv[1:]:
    rows = [json.loads(line) for line in open(path)]
    assert [r["index"] for r in rows] == list(range(4)), path
    assert all(r["outcome"] == "success" for r in rows), path
    tables.append([{k: v for k, v in r.items() if k != "elapsed_seconds"} for r in rows])
assert tables[0] == tables[1], "the two runners' grids differ"
PY
echo "1 passed, 0 failed"
