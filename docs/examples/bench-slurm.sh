#!/bin/bash
# One part of a zev-host bench grid per task of a Slurm job array; docs/bench.md explains it.
#
#   sbatch --array=0-3 docs/examples/bench-slurm.sh
#   sbatch --dependency=afterok:JOBID --wrap 'zev-host bench --merge results/part-* --out results/all'
#
# Every task runs the same grid with --shard TASK/TASKS into a folder of its own on a shared file
# system; the merge joins them (and refuses parts of another grid). SEEDS, MODULE, RESULTS and
# ZEV_HOST may be set in the environment (sbatch --export).
#SBATCH --job-name=zev-bench
#SBATCH --array=0-3
#SBATCH --cpus-per-task=8
#SBATCH --output=zev-bench-%A-%a.log
set -euo pipefail
: "${ZEV_HOST:=zev-host}" "${MODULE:=libzev_exact_search.so}" "${RESULTS:=results}" "${SEEDS:=1-100}"
"$ZEV_HOST" bench --module "$MODULE" --seeds "$SEEDS" \
  --track num_queries=100 --track num_queries=1000 \
  --hyperparameters '{"query_block_size": 64}' --hyperparameters '{}' \
  --fuel 10000000000 --jobs "${SLURM_CPUS_PER_TASK:-1}" \
  --shard "$SLURM_ARRAY_TASK_ID/$SLURM_ARRAY_TASK_COUNT" \
  --out "$RESULTS/part-$SLURM_ARRAY_TASK_ID"
