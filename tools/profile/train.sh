#!/usr/bin/env bash
# Runs the instrumented interpreter over the training programs, so that the real build can
# be optimised with the profile they leave in PROFILE_DIR.
#   tools/profile/train.sh ZELVAN PROFILE_DIR
# The training is done again only when ZELVAN or a training program is newer than the last
# profile. What the runs write on stderr goes to PROFILE_DIR/training.log, named only when
# training fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
programs=$root/tools/profile/programs
zelvan=$1
dir=$2
stamp=$dir/trained
if [ -f "$stamp" ] && [ "$stamp" -nt "$zelvan" ] && [ -z "$(find "$programs" -newer "$stamp")" ]; then
  exit 0
fi
mkdir -p "$dir"
rm -f "$dir"/*.gcda "$stamp"
log=$dir/training.log
: >"$log"
trap 'echo "profile training failed; what the runs printed is in $log" >&2' ERR
jobs=$(nproc)
# The training programs weigh the hot paths: calls, loops, floats, containers, strings,
# classes, generators, exceptions and big ints. They are written apart from the programs
# that bench/ measures, so that the build is not fitted to those programs alone. Each
# process merges its counts into the profile when it exits, so they run side by side; one
# that fails fails the build.
printf '%s\0' "$programs"/*.zv |
  xargs -0 -r -n 1 -P "$jobs" sh -c '"$0" "$1" >/dev/null' "$zelvan" 2>>"$log"
# Start-up, with and without the site module.
for i in 1 2 3 4 5; do "$zelvan" -c pass; "$zelvan" -S -c pass; done 2>>"$log"
# The language tests reach the rest of the loop and the types, so that code the training
# programs never run is not compiled as cold. Their results do not matter here (those that
# need an extension module fail without it), only what they ran.
[ -d "$root/tests" ] && find "$root"/tests -mindepth 2 -maxdepth 2 -name '*.zv' ! -path '*/tests/lib/*' ! -path '*/tests/unit/*' -print0 |
  ZELVANPATH="$root/tests/lib" xargs -0 -r -n 1 -P "$jobs" sh -c \
    'cd "$(dirname "$1")" && timeout 60 "$0" -S "$(basename "$1")" </dev/null >/dev/null 2>&1; exit 0' "$zelvan"
touch "$stamp"
