#!/usr/bin/env bash
# The solver template built from a copy outside the tree, then judged by zev-host run:
#
#   solver_template.sh checkout SOURCE_DIR BUILD_DIR CC CXX EXACT_SEARCH_MODULE
#       the copy's build adds this checkout as a subdirectory (-DZEV_DIR) and makes only the
#       template's module; the build's own zev-host and emulator judge it
#   solver_template.sh package SOURCE_DIR BUILD_DIR CC CXX EXACT_SEARCH_MODULE
#       cmake --install BUILD_DIR into a fresh prefix, the copy's build finds it with
#       find_package(zev CONFIG), and the installed zev-host, emulator and device module judge it
#       (the installed tool finds its device module beside itself, named by no option)
#
# The template's answers are exact, so its average distance must be the example module's on the
# same instance; a panic in it must come back as the fixed error with its message on stderr. The
# build asks for the profile form too (ZEV_PROFILE_MODULES): libmy_solver_profile.so must charge
# what the module charges, and its functions' fuel add up to the fuel used. From a checkout every
# metered library is rebuilt in the profile form; an installed zev's libraries come prebuilt, so
# their fuel is one "(not profiled)" entry.
set -euo pipefail
mode=$1 source_dir=$2 build_dir=$3 cc=$4 cxx=$5 exact_search=$6
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp -r "$source_dir/examples/solver-template" "$work/my_solver"
configure=(-G Ninja -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=Release
  -DZEV_PROFILE_MODULES=ON)
case $mode in
  checkout)
    cmake -S "$work/my_solver" -B "$work/build" "${configure[@]}" -DZEV_DIR="$source_dir" >/dev/null
    host="$build_dir/host/zev-host"
    emulator="$build_dir/emulator/lib" ;;
  package)
    cmake --install "$build_dir" --prefix "$work/prefix" >/dev/null
    cmake -S "$work/my_solver" -B "$work/build" "${configure[@]}" -DCMAKE_PREFIX_PATH="$work/prefix" >/dev/null
    host="$work/prefix/bin/zev-host"
    emulator="$work/prefix/lib/zev/emulator" ;;
  *) echo "unknown mode $mode" >&2; exit 2 ;;
esac
jobs=$(nproc); [ "$jobs" -le 4 ] || jobs=4
cmake --build "$work/build" -j "$jobs" >"$work/build.log" 2>&1 || { cat "$work/build.log"; exit 1; }
# Only what the template needs was built: no tests, no host tool, no emulator.
if [ -e "$work/build/zev/host/zev-host" ] || [ -e "$work/build/emulator/lib/libcuda.so.1" ]; then
  echo "the template's build made more than the module" >&2; exit 1
fi

run() {  # module, further zev-host run arguments...
  local module=$1; shift
  LD_LIBRARY_PATH="$emulator" "$host" run --json --module "$module" \
    --track num_queries=200 --fuel 1000000000 "$@"
}
run "$work/build/libmy_solver.so" >"$work/template.json" 2>"$work/template.err"
run "$work/build/libmy_solver_profile.so" --profile >"$work/profile.json" 2>/dev/null
run "$exact_search" >"$work/example.json" 2>/dev/null
run "$work/build/libmy_solver.so" --hyperparameters 'not an object' >"$work/panic.json" \
  2>"$work/panic.err" || true
run "$work/build/libmy_solver.so" --hyperparameters '{"database_block_size": 0}' >"$work/bad.json" \
  2>/dev/null || true
python3 - "$work" "$mode" <<'PY'
import json, sys
work, mode = sys.argv[1], sys.argv[2]
load = lambda name: json.load(open(f"{work}/{name}.json"))
template, example, panic, bad = load("template"), load("example"), load("panic"), load("bad")
profile = load("profile")
assert template["result"] == {"ok": True}, template["result"]
assert template["solution"]["saved"] and template["solution"]["indexes"] == 200, template["solution"]
assert template["solution"]["average_distance"] == example["solution"]["average_distance"], \
    (template["solution"], example["solution"])
fuel_used = 1000000000 - template["counters"]["__fuel_remaining"]
assert template["fuel"] == {"budget": 1000000000, "used": fuel_used,
                            "remaining": template["counters"]["__fuel_remaining"]}, template["fuel"]
assert 0 < fuel_used < 1000000, fuel_used
assert panic["result"] == {"ok": False, "error": "Panic occurred calling solve_challenge"}, panic
assert "zev: panic in the solver: " in open(f"{work}/panic.err").read()
assert bad["result"]["ok"] is False and "database_block_size" in bad["result"]["error"], bad
for key in ("fuel", "signature", "memory", "counters"):
    assert profile[key] == template[key], (key, profile[key], template[key])
assert profile["solution"] == template["solution"], profile["solution"]
rows = profile["profile"]
assert sum(r["fuel"] for r in rows) == fuel_used, (rows, fuel_used)
assert [r["fuel"] for r in rows] == sorted((r["fuel"] for r in rows), reverse=True), rows
names = [r["name"] for r in rows]
assert any("::solve(" in n for n in names), names  # the template's own solve()
# From a checkout every metered library is in the profile form; an installed zev's prebuilt ones
# may charge (then as "(not profiled)") or not, as the solver calls them.
assert mode == "package" or "(not profiled)" not in names, names
print("template profile: " + ", ".join(f"{r['share']:.1%} {r['name'][:60]}" for r in rows[:5]))
print(f"template judged: average distance {template['solution']['average_distance']}, "
      f"fuel used {fuel_used}")
PY
# The installed tool took the installed device module, found relative to itself.
if [ "$mode" = package ] && ! grep -q "device module $work/prefix/lib/zev/libzev_device_module.so" \
     "$work/template.err"; then
  echo "the installed zev-host did not take the installed device module:" >&2
  cat "$work/template.err" >&2; exit 1
fi
