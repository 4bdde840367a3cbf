#!/usr/bin/env bash
# The main job: build zev, then solve a generated vector_search instance with the example solver
# module (examples/exact_search) on the emulator through the host tool: the module's result, the
# average distance of the solution it saved, the GPU fuel metered and every counter.
#
#   bash scripts/run.sh                 the example module, 1000 queries, fuel budget 10^9
#   bash scripts/run.sh --retired       the same with the retired module (libzev.so)
#   bash scripts/run.sh [ARGS...]       further arguments go to `zev-host run`; --module, --track
#                                       and --fuel given there replace the defaults above
set -euo pipefail
cd "$(dirname "$0")/.."
retired=0
for arg in "$@"; do [ "$arg" != --retired ] || retired=1; done

# The first run installs what is missing and configures; later runs go straight to the build,
# which reconfigures by itself when a CMakeLists.txt changed. Only what this run uses is built:
# the module, the host tool, the emulator and the device module.
if [ ! -f build/default/build.ninja ]; then
  bash scripts/install-deps.sh >&2
  cmake --preset default >/dev/null
fi
targets=(zev-host emulator_libraries zev_device_module zev_exact_search)
[ $retired = 0 ] || targets+=(zev)
# The build's progress goes to standard error: standard output is the report alone.
cmake --build --preset default --target "${targets[@]}" >&2
export LD_LIBRARY_PATH="$PWD/build/default/emulator/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"

module=build/default/examples/exact_search/libzev_exact_search.so
args=()
have_module=0 have_track=0 have_fuel=0
for arg in "$@"; do
  case "$arg" in
    --retired) module=build/default/zev-binary/libzev.so; continue ;;
    --module|--module=*) have_module=1 ;;
    --track|--track=*) have_track=1 ;;
    --fuel|--fuel=*) have_fuel=1 ;;
  esac
  args+=("$arg")
done
[ $have_module = 1 ] || args+=(--module "$module")
[ $have_track = 1 ] || args+=(--track num_queries=1000)
# The module's own budget starts at 10000 fuel, less than a solve of 1000 queries takes.
[ $have_fuel = 1 ] || args+=(--fuel 1000000000)
exec build/default/host/zev-host run "${args[@]}"
