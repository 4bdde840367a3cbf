#!/usr/bin/env bash
# Runs the `; RUN:` lines of one IR test: %opt is opt with the metering plugin loaded, %FileCheck
# LLVM's FileCheck, %s the test file.
#
#   bash run.sh OPT FILECHECK PLUGIN TEST.ll
set -euo pipefail
opt=$1 filecheck=$2 plugin=$3 test=$4
status=0
while IFS= read -r line; do
  cmd=${line#; RUN: }
  cmd=${cmd//%opt/"$opt" -load-pass-plugin="$plugin"}
  cmd=${cmd//%FileCheck/"$filecheck"}
  cmd=${cmd//%s/"$test"}
  echo "RUN: $cmd"
  bash -o pipefail -c "$cmd" || status=1
done < <(grep '^; RUN: ' "$test")
exit $status
