#!/usr/bin/env bash
# Runs the `; RUN:` lines of one IR test: %opt is opt with the metering plugin loaded, %FileCheck
# LLVM's FileCheck, %llc and %readelf LLVM's llc and llvm-readelf (for the object code generation
# makes of the pass's output), %s the test file.
#
#   bash run.sh OPT FILECHECK LLC READELF PLUGIN TEST.ll
set -euo pipefail
opt=$1 filecheck=$2 llc=$3 readelf=$4 plugin=$5 test=$6
status=0
while IFS= read -r line; do
  cmd=${line#; RUN: }
  cmd=${cmd//%opt/"$opt" -load-pass-plugin="$plugin"}
  cmd=${cmd//%FileCheck/"$filecheck"}
  cmd=${cmd//%llc/"$llc"}
  cmd=${cmd//%readelf/"$readelf"}
  cmd=${cmd//%s/"$test"}
  echo "RUN: $cmd"
  bash -o pipefail -c "$cmd" || status=1
done < <(grep '^; RUN: ' "$test")
exit $status
