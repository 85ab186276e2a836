#!/usr/bin/env bash
# Times each benchmark program under zelvan and its Lua 5.4 peer and prints the ratio
# zelvan/lua, with the geometric mean of the ratios at the end. A run's time is its CPU
# time (user + system). The two programs run in turn, N rounds, and a program's ratio is
# the median of its rounds' ratios. On a shared machine a single run can take half or
# twice its usual time (another tenant's load on the processor comes and goes within a
# second); a round in which only one of the two was slowed gives a ratio far off to one
# side or the other, and the median keeps such rounds from deciding it. The columns give
# each program's median time and the ratio of the quickest runs ("best").
# Start-up (an empty program, with and without the site module) is the wall time of one
# run, the mean over a batch of 20, the quickest of N batches, in milliseconds, against its
# own target; it is not part of the mean.
#   bench/run.sh [-n RUNS] [ZELVAN] [NAME...]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
runs=9
if [ "${1:-}" = "-n" ]; then runs=$2; shift 2; fi
zelvan=${1:-$here/../build/zelvan}
shift || true
lua=$(command -v lua5.4 || true)
[ -n "$lua" ] || { echo "lua5.4 is not installed (apt-get install lua5.4)" >&2; exit 2; }

names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  for f in "$here"/*.zv; do names+=("$(basename "$f" .zv)"); done
fi

# cpu_time CMD...: user + system seconds of one run, or FAILED.
cpu_time() {
  local TIMEFORMAT='%3U %3S' out
  out=$( { time "$@" >/dev/null 2>&1; } 2>&1 ) || { echo FAILED; return; }
  awk -v t="$out" 'BEGIN { split(t, p, " "); printf "%.3f", p[1] + p[2] }'
}

# min A B: the smaller of two times, FAILED if either failed.
min() {
  if [ "$1" = FAILED ] || [ "$2" = FAILED ]; then echo FAILED; return; fi
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (a < b) ? a : b }'
}

# median V...: the median of the values, FAILED if any failed.
median() {
  case " $* " in *" FAILED "*) echo FAILED; return ;; esac
  printf '%s\n' "$@" | sort -n | awk '{ t[NR] = $1 } END { printf "%.3f", (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

# ratio A B [PLACES]: A / B, to two places or PLACES.
ratio() { awk -v a="$1" -v b="$2" -v p="${3:-2}" 'BEGIN { printf "%.*f", p, (b > 0) ? a / b : 0 }'; }

printf '%-16s %10s %10s %8s %8s\n' benchmark zelvan lua ratio best
logsum=0; count=0
for name in "${names[@]}"; do
  [ -f "$here/lua/$name.lua" ] || continue
  zts=(); lts=(); rs=(); zb=""; lb=""
  for ((i = 0; i < runs; i++)); do
    z=$(cpu_time "$zelvan" "$here/$name.zv"); l=$(cpu_time "$lua" "$here/lua/$name.lua")
    zts+=("$z"); lts+=("$l")
    if [ "$z" = FAILED ] || [ "$l" = FAILED ]; then rs+=(FAILED); else rs+=("$(ratio "$z" "$l" 4)"); fi
    zb=$(min "${zb:-$z}" "$z"); lb=$(min "${lb:-$l}" "$l")
  done
  zt=$(median "${zts[@]}"); lt=$(median "${lts[@]}")
  if [ "$zt" = FAILED ] || [ "$lt" = FAILED ]; then
    printf '%-16s %10s %10s %8s %8s\n' "$name" "$zt" "$lt" "-" "-"
    continue
  fi
  r=$(awk -v r="$(median "${rs[@]}")" 'BEGIN { printf "%.2f", r }')
  printf '%-16s %10s %10s %8s %8s\n' "$name" "$zt" "$lt" "$r" "$(ratio "$zb" "$lb")"
  logsum=$(awk -v s="$logsum" -v r="$r" 'BEGIN { printf "%.6f", s + log(r) }')
  count=$((count + 1))
done
if [ "$count" -gt 0 ]; then
  awk -v s="$logsum" -v n="$count" 'BEGIN { printf "geometric mean ratio: %.2f over %d benchmarks\n", exp(s / n), n }'
fi

# mean_ms N CMD...: mean wall time of N runs in milliseconds.
mean_ms() {
  local n=$1; shift
  local t0 t1
  t0=$(date +%s%N)
  for ((i = 0; i < n; i++)); do "$@" >/dev/null 2>&1 || { echo FAILED; return; }; done
  t1=$(date +%s%N)
  awk -v ns=$((t1 - t0)) -v n="$n" 'BEGIN { printf "%.1f", ns / n / 1e6 }'
}
# Start-up is timed in RUNS batches of 20 runs, the three commands taking turns; each
# reports its quickest batch, as a program reports its quickest run.
sc=""; ss=""; sl=""
for ((b = 0; b < runs; b++)); do
  c=$(mean_ms 20 "$zelvan" -c pass); s=$(mean_ms 20 "$zelvan" -S -c pass); l=$(mean_ms 20 "$lua" -e '')
  sc=$(min "${sc:-$c}" "$c"); ss=$(min "${ss:-$s}" "$s"); sl=$(min "${sl:-$l}" "$l")
done
ms() { [ "$1" = FAILED ] && echo FAILED || awk -v t="$1" 'BEGIN { printf "%.1f", t }'; }
printf 'start-up (quickest of %d batches of 20 runs, target under 10 ms): zelvan -c pass %s ms, zelvan -S -c pass %s ms, lua %s ms\n' \
  "$runs" "$(ms "$sc")" "$(ms "$ss")" "$(ms "$sl")"
