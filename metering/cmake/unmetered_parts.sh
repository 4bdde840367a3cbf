#!/bin/sh
# Writes the list of functions that a metered module carries unmetered by design: every function
# defined in the given archives and objects (the metering runtime, the module heap, the device
# layer, the C++ runtime and compiler support linked statically, the C start files), one
# "name size" line each (size in hexadecimal without leading zeros, `*` where the symbol has
# none). The module audit accepts an unmetered function only under a name and size from this list.
#
#   unmetered_parts.sh NM OUTPUT INPUT...
set -eu
nm="$1"
out="$2"
shift 2
for input in "$@"; do
  [ -e "$input" ] || continue
  "$nm" --defined-only -S --format=posix "$input" 2>/dev/null
done | awk '
  # name type value [size]; functions are t/T (W/w and i for weak and indirect ones).
  NF >= 3 && $2 ~ /^[tTWwi]$/ {
    size = "*"
    if (NF >= 4) { size = $4; sub(/^0+/, "", size); if (size == "") size = "0" }
    print $1, size
  }' | LC_ALL=C sort -u > "$out.new"
if cmp -s "$out.new" "$out" 2>/dev/null; then rm -f "$out.new"; else mv "$out.new" "$out"; fi
