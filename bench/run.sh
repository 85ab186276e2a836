#!/usr/bin/env bash
# Times each benchmark program under zelvan and its Lua 5.4 peer and prints the ratio
# zelvan/lua, with the geometric mean of the ratios at the end: one over the seven core
# programs, which measure the interpreter itself, and one over the others. A run's time is
# its CPU time (user + system, taking in the millisecond or so of /usr/bin/time, which
# reads the run's peak resident memory). The two programs run in turn, N rounds, and a
# program's ratio is the median of its rounds' ratios. On a shared machine a single run can
# take half or twice its usual time (another tenant's load on the processor comes and goes
# within a second); a round in which only one of the two was slowed gives a ratio far off
# to one side or the other, and the median keeps such rounds from deciding it. The columns
# give each program's median time and median peak memory (MiB), and the ratio of the
# quickest runs ("best"). Only the programs directly in bench/ with a peer in bench/lua/
# are measured.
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
[ -x /usr/bin/time ] || { echo "/usr/bin/time is not installed (apt-get install time)" >&2; exit 2; }

core=(fib loop nbody spectral_norm richards fannkuch dict_words)
is_core() { case " ${core[*]} " in *" $1 "*) return 0 ;; esac; return 1; }
names=("$@")
if [ ${#names[@]} -eq 0 ]; then
  names=("${core[@]}")
  for f in "$here"/*.zv; do
    n=$(basename "$f" .zv)
    is_core "$n" || names+=("$n")
  done
fi

memfile=$(mktemp)
trap 'rm -f "$memfile"' EXIT
# measure CMD...: "SECONDS MIB", the CPU time and peak resident memory of one run, or
# "FAILED FAILED".
measure() {
  local TIMEFORMAT='%3U %3S' out
  out=$( { time /usr/bin/time -f %M -o "$memfile" "$@" >/dev/null 2>&1; } 2>&1 ) || { echo FAILED FAILED; return; }
  awk -v t="$out" -v kb="$(tail -n 1 "$memfile")" 'BEGIN { split(t, p, " "); printf "%.3f %.1f\n", p[1] + p[2], kb / 1024 }'
}

# min A B: the smaller of two times, FAILED if either failed.
min() {
  if [ "$1" = FAILED ] || [ "$2" = FAILED ]; then echo FAILED; return; fi
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", (a < b) ? a : b }'
}

# median [-p PLACES] V...: the median of the values, FAILED if any failed.
median() {
  local p=3
  if [ "$1" = -p ]; then p=$2; shift 2; fi
  case " $* " in *" FAILED "*) echo FAILED; return ;; esac
  printf '%s\n' "$@" | sort -n | awk -v p="$p" '{ t[NR] = $1 }
    END { printf "%.*f", p, (NR % 2) ? t[(NR + 1) / 2] : (t[NR / 2] + t[NR / 2 + 1]) / 2 }'
}

# ratio A B [PLACES]: A / B, to two places or PLACES.
ratio() { awk -v a="$1" -v b="$2" -v p="${3:-2}" 'BEGIN { printf "%.*f", p, (b > 0) ? a / b : 0 }'; }

row='%-16s %9s %8s %9s %8s %7s %7s\n'
printf "$row" benchmark zelvan MiB lua MiB ratio best
core_log=0; core_n=0; other_log=0; other_n=0
for name in "${names[@]}"; do
  [ -f "$here/$name.zv" ] && [ -f "$here/lua/$name.lua" ] || continue
  zts=(); zms=(); lts=(); lms=(); rs=(); zb=""; lb=""
  for ((i = 0; i < runs; i++)); do
    read -r z zm < <(measure "$zelvan" "$here/$name.zv")
    read -r l lm < <(measure "$lua" "$here/lua/$name.lua")
    zts+=("$z"); zms+=("$zm"); lts+=("$l"); lms+=("$lm")
    if [ "$z" = FAILED ] || [ "$l" = FAILED ]; then rs+=(FAILED); else rs+=("$(ratio "$z" "$l" 4)"); fi
    zb=$(min "${zb:-$z}" "$z"); lb=$(min "${lb:-$l}" "$l")
  done
  zt=$(median "${zts[@]}"); lt=$(median "${lts[@]}")
  zm=$(median -p 1 "${zms[@]}"); lm=$(median -p 1 "${lms[@]}")
  if [ "$zt" = FAILED ] || [ "$lt" = FAILED ]; then
    printf "$row" "$name" "$zt" "$zm" "$lt" "$lm" "-" "-"
    continue
  fi
  r=$(median -p 2 "${rs[@]}")
  printf "$row" "$name" "$zt" "$zm" "$lt" "$lm" "$r" "$(ratio "$zb" "$lb")"
  lr=$(awk -v r="$r" 'BEGIN { printf "%.6f", log(r) }')
  if is_core "$name"; then
    core_log=$(awk -v s="$core_log" -v x="$lr" 'BEGIN { printf "%.6f", s + x }'); core_n=$((core_n + 1))
  else
    other_log=$(awk -v s="$other_log" -v x="$lr" 'BEGIN { printf "%.6f", s + x }'); other_n=$((other_n + 1))
  fi
done
# geomean LOGSUM N WHAT: prints the geometric mean line for N ratios.
geomean() {
  [ "$2" -gt 0 ] || return 0
  awk -v s="$1" -v n="$2" -v w="$3" 'BEGIN { printf "geometric mean ratio: %.2f over %d %s benchmarks\n", exp(s / n), n, w }'
}
geomean "$core_log" "$core_n" core
geomean "$other_log" "$other_n" other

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
