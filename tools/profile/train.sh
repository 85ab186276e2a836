#!/usr/bin/env bash
# Runs the instrumented interpreter over the training programs, so that the real build can
# be optimised with the profile they leave in PROFILE_DIR.
#   tools/profile/train.sh ZELVAN PROFILE_DIR
# The training is done again only when ZELVAN is newer than the last profile.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
zelvan=$1
dir=$2
stamp=$dir/trained
if [ -f "$stamp" ] && [ "$stamp" -nt "$zelvan" ]; then exit 0; fi
mkdir -p "$dir"
rm -f "$dir"/*.gcda "$stamp"
# The benchmark programs cover calls, numbers, containers, strings and allocation; the
# empty programs cover start-up with and without the site module. They run side by side:
# each process merges its counts into the profile when it exits.
progs=()
for f in "$here"/../../bench/*.zv; do
  [ -f "$here/../../bench/lua/$(basename "$f" .zv).lua" ] && progs+=("$f")
done
pids=()
for f in "${progs[@]}"; do
  "$zelvan" "$f" >/dev/null & pids+=($!)
done
for i in 1 2 3 4 5; do "$zelvan" -c pass; "$zelvan" -S -c pass; done
for p in "${pids[@]}"; do wait "$p"; done
touch "$stamp"
