#!/usr/bin/env bash
# The main job: build zev, then run the module through the host tool (on the emulator where device
# work is involved) and report the result and every counter. Extra arguments go to `zev-host run`.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default
if [ -d build/default/emulator/lib ]; then
  export LD_LIBRARY_PATH="$PWD/build/default/emulator/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
fi
exec build/default/host/zev-host run "$@"
