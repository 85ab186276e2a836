#!/usr/bin/env bash
# Times each benchmark program under zelvan and its Lua 5.4 peer (best of N runs) and
# prints the ratio zelvan/lua, with the geometric mean of the ratios at the end.
#   bench/run.sh [-n RUNS] [ZELVAN] [NAME...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=3
if [ "${1:-}" = "-n" ]; then runs=$2; shift 2; fi
zelvan=${1:-$here/../build/zelvan}
shift || true
lua=$(command -v lua5.4 || true)
[ -n "$lua" ] || { echo "lua5.4 is not installed (apt-get install lua5.4)" >&2; exit 2; }

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$here"/*.zv; do names+=("$(basename "$f" .zv)"); done
fi

# best_of CMD...: the shortest wall time in seconds over $runs runs.
best_of() {
  local best="" t0 t1 dt
  for ((i = 0; i < runs; i++)); do
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1 || { echo "FAILED"; return; }
    t1=$(date +%s%N)
    dt=$(( (t1 - t0) / 1000 ))
    if [ -z "$best" ] || [ "$dt" -lt "$best" ]; then best=$dt; fi
  done
  awk -v us="$best" 'BEGIN { printf "%.4f", us / 1e6 }'
}

printf '%-16s %10s %10s %8s\n' benchmark zelvan lua ratio
logsum=0; count=0
row() {
  local name=$1 zt=$2 lt=$3
  if [ "$zt" = FAILED ] || [ "$lt" = FAILED ]; then
    printf '%-16s %10s %10s %8s\n' "$name" "$zt" "$lt" "-"
    return
  fi
  local ratio
  ratio=$(awk -v a="$zt" -v b="$lt" 'BEGIN { printf "%.2f", a / b }')
  printf '%-16s %10s %10s %8s\n' "$name" "$zt" "$lt" "$ratio"
  logsum=$(awk -v s="$logsum" -v r="$ratio" 'BEGIN { printf "%.6f", s + log(r) }')
  count=$((count + 1))
}
for name in "${names[@]}"; do
  [ -f "$here/lua/$name.lua" ] || continue
  row "$name" "$(best_of "$zelvan" "$here/$name.zv")" "$(best_of "$lua" "$here/lua/$name.lua")"
done
# Start-up: an empty program, with and without the site module.
row startup "$(best_of "$zelvan" -c pass)" "$(best_of "$lua" -e '')"
row startup-S "$(best_of "$zelvan" -S -c pass)" "$(best_of "$lua" -e '')"
if [ "$count" -gt 0 ]; then
  awk -v s="$logsum" -v n="$count" 'BEGIN { printf "geometric mean ratio: %.2f over %d benchmarks\n", exp(s / n), n }'
fi
