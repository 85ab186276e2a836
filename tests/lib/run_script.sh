#!/usr/bin/env bash
# Runs one script test: tests/lib/run_script.sh ZELVAN SCRIPT [ARGS...] runs "ZELVAN -S SCRIPT ARGS"
# in the script's directory, with the script named by its file name.
# The test fails on a non-zero exit status, unless SCRIPT's base name with ".status"
# holds the expected status; when "<base>.out" exists stdout must equal it, and when
# "<base>.err" exists stderr must equal it. Standard input comes from "<base>.in" when
# that exists, else from /dev/null.
set -u
zelvan=$1
script=$2
shift 2
dir=$(cd "$(dirname "$script")" && pwd)
name=$(basename "$script")
base=$dir/${name%.zv}
out=$(mktemp)
err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
input=/dev/null
[ -f "$base.in" ] && input="$base.in"
(cd "$dir" && "$zelvan" -S "$name" "$@") <"$input" >"$out" 2>"$err"
status=$?
expected_status=0
[ -f "$base.status" ] && expected_status=$(cat "$base.status")
failed=0
if [ "$status" != "$expected_status" ]; then
  echo "exit status $status, expected $expected_status"
  failed=1
fi
# Compares one output stream with its expected file, when there is one.
compare() {
  local want=$1 got=$2 what=$3
  if [ -f "$want" ] && ! diff -u "$want" "$got" >/dev/null; then
    echo "$what differs from $(basename "$want"):"
    diff -u "$want" "$got" | head -40
    failed=1
  fi
}
compare "$base.out" "$out" stdout
compare "$base.err" "$err" stderr
if [ "$failed" != 0 ] || [ "$status" != "$expected_status" ]; then
  echo "--- stderr ---"
  head -40 "$err"
fi
exit "$failed"
