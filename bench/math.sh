#!/usr/bin/env bash
# Times the math benchmarks, the quickest of N runs each in CPU seconds (user + system):
# math_calls.zv (10,000,000 calls each of math.sqrt, math.sin and math.exp) beside its
# Lua 5.4 peer, zplane_calls.zv (1,000,000 calls each of zplane.exp and zplane.sqrt), and
# math.fsum of 10,000,000 floats (fsum.zv less the time of making its list).
#   bench/math.sh [-n RUNS] [ZELVAN]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=5
if [ "${1:-}" = "-n" ]; then runs=$2; shift 2; fi
zelvan=${1:-$here/../build/zelvan}
# best CMD...: the quickest CPU time of RUNS runs.
best() {
  local TIMEFORMAT='%3U %3S' out t b=""
  for ((i = 0; i < runs; i++)); do
    out=$( { time "$@" >/dev/null; } 2>&1 )
    t=$(awk -v t="$out" 'BEGIN { split(t, p, " "); printf "%.3f", p[1] + p[2] }')
    b=$(awk -v a="${b:-$t}" -v t="$t" 'BEGIN { printf "%.3f", (t < a) ? t : a }')
  done
  echo "$b"
}
calls=$(best "$zelvan" -S "$here/math_calls.zv")
peer=-
if command -v lua5.4 >/dev/null; then peer=$(best lua5.4 "$here/lua/math_calls.lua"); fi
zcalls=$(best "$zelvan" -S "$here/zplane_calls.zv")
build=$(best "$zelvan" -S "$here/fsum.zv" build)
sum=$(best "$zelvan" -S "$here/fsum.zv")
echo "math calls $calls s (lua $peer s); zplane calls $zcalls s;" \
  "fsum $(awk -v s="$sum" -v b="$build" 'BEGIN { printf "%.3f", s - b }') s (list $build s)"
