#!/usr/bin/env bash
# Times bench/pickle.zv: building the structure, then dump and load by difference (best
# of N runs each).   bench/pickle.sh [-n RUNS] [ZELVAN]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=3
if [ "${1:-}" = "-n" ]; then runs=$2; shift 2; fi
zelvan=${1:-$here/../build/zelvan}
best_of() {
  local best="" t0 t1 dt
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N)
    "$zelvan" -S "$here/pickle.zv" "$1" >/dev/null
    t1=$(date +%s%N)
    dt=$(( (t1 - t0) / 1000 ))
    if [ -z "$best" ] || [ "$dt" -lt "$best" ]; then best=$dt; fi
  done
  echo "$best"
}
b=$(best_of build); d=$(best_of dump); l=$(best_of load)
awk -v b="$b" -v d="$d" -v l="$l" 'BEGIN {
  printf "build %.3f s, dump %.3f s, load %.3f s (1,000,000 objects, protocol 3)\n", b / 1e6, (d - b) / 1e6, (l - d) / 1e6 }'
