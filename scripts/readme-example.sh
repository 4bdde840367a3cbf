#!/usr/bin/env bash
# The example output in README.md (the indented block under "What the main command shows") is
# what `bash scripts/run.sh` prints on standard output. This keeps the two the same:
#
#   bash scripts/readme-example.sh --check    runs scripts/run.sh and compares (the default);
#                                             status 1 and a diff when they differ
#   bash scripts/readme-example.sh --write    runs it twice and writes its output into the block
#
# What legitimately changes from run to run is written as `...` in the block, and `...` there
# matches any text. --write finds those fields itself: a line that differs between its two runs,
# or whose value is a duration (a number followed by ns, us, µs, ms or s), keeps its name and gets
# `...` for its value. The build's own progress lines, should any reach standard output, are
# left out.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=check
case "${1:-}" in
  ""|--check) ;;
  --write) mode=write ;;
  -h|--help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  *) echo "readme-example.sh: unknown argument '$1' (--check or --write)" >&2; exit 2 ;;
esac

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

run() {
  if ! bash scripts/run.sh >"$tmp/raw" 2>"$tmp/err"; then
    echo "readme-example.sh: bash scripts/run.sh failed:" >&2
    tail -n 20 "$tmp/err" >&2
    exit 1
  fi
  # Progress of the build (ninja's "[n/m] ..." and "ninja: ..." lines) is not the tool's report.
  grep -Ev '^(\[[0-9]+/[0-9]+\] |ninja: )' "$tmp/raw" >"$1" || true
}

run "$tmp/first"
[ $mode = check ] || run "$tmp/second"

exec python3 - "$mode" README.md "$tmp/first" "$tmp/second" <<'EOF'
import difflib, re, sys

mode, readme_path, first_path, second_path = sys.argv[1:]
HEADING = "## What the main command shows"
DURATION = re.compile(r"\b\d+(\.\d+)?\s*(ns|us|µs|ms|s)\b")

with open(readme_path, encoding="utf-8") as f:
    lines = f.read().split("\n")

# The block: the first run of lines indented by four spaces after the heading.
try:
    at = lines.index(HEADING)
except ValueError:
    sys.exit(f"readme-example.sh: {readme_path} has no heading '{HEADING}'")
start = at + 1
while start < len(lines) and not lines[start].startswith("    "):
    if lines[start].startswith("## "):
        sys.exit(f"readme-example.sh: no indented block under '{HEADING}' in {readme_path}")
    start += 1
end = start
while end < len(lines) and (lines[end].startswith("    ") or (
        lines[end] == "" and end + 1 < len(lines) and lines[end + 1].startswith("    "))):
    end += 1
block = [l[4:] for l in lines[start:end]]

def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read().rstrip("\n").split("\n")

first = read(first_path)

def matches(expected, actual):
    pattern = ".*".join(re.escape(part) for part in expected.split("..."))
    return re.fullmatch(pattern, actual) is not None

if mode == "check":
    if len(block) == len(first) and all(matches(e, a) for e, a in zip(block, first)):
        print(f"readme-example.sh: the example in {readme_path} is what scripts/run.sh prints")
        sys.exit(0)
    sys.stdout.writelines(difflib.unified_diff(
        [l + "\n" for l in block], [l + "\n" for l in first],
        f"{readme_path} (the block under '{HEADING}')", "bash scripts/run.sh"))
    print("readme-example.sh: they differ; `bash scripts/readme-example.sh --write` updates the "
          "README once the new output is right", file=sys.stderr)
    sys.exit(1)

second = read(second_path)
if len(first) != len(second):
    sys.exit("readme-example.sh: two runs of scripts/run.sh printed different numbers of lines")

def varying(line):
    # A field's name (up to its colon and the spaces after it) is kept; its value becomes `...`.
    name = re.match(r"^(\s*[^:]*:\s*)", line)
    return (name.group(1) if name else "") + "..."

out = [varying(a) if a != b or DURATION.search(a) else a for a, b in zip(first, second)]
lines[start:end] = ["    " + l if l else "" for l in out]
with open(readme_path, "w", encoding="utf-8") as f:
    f.write("\n".join(lines))
print(f"readme-example.sh: wrote {len(out)} lines into {readme_path}")
EOF
