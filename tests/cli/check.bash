# Helpers of the command-line tests (sourced; not a test itself).
#   run [ENV=VALUE...] -- ARGS...   runs $ZELVAN ARGS with stdin from $STDIN (default
#                                   /dev/null); sets $out, $err and $status
#   expect_status N / expect_out TEXT / expect_err TEXT / expect_err_has TEXT / expect_out_has TEXT
# Each failed expectation is reported with the case name ($case) and counted; finish
# ends the test with status 1 when any failed.
ZELVAN=${1:?usage: $0 ZELVAN}
failures=0
case=""
tmpdir=$(mktemp -d)
trap 'rm -rf "$tmpdir"' EXIT

run() {
  local envs=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do envs+=("$1"); shift; done
  shift
  env "${envs[@]}" "$ZELVAN" "$@" <"${STDIN:-/dev/null}" >"$tmpdir/out" 2>"$tmpdir/err"
  status=$?
  out=$(cat "$tmpdir/out"; printf x); out=${out%x}
  err=$(cat "$tmpdir/err"; printf x); err=${err%x}
}

fail() {
  echo "FAIL [$case]: $*"
  failures=$((failures + 1))
}

expect_status() { [ "$status" = "$1" ] || fail "status $status, expected $1 (stderr: ${err:0:300})"; }
expect_out() { [ "$out" = "$1" ] || fail "stdout $(printf %q "$out"), expected $(printf %q "$1")"; }
expect_err() { [ "$err" = "$1" ] || fail "stderr $(printf %q "$err"), expected $(printf %q "$1")"; }
expect_err_has() { [[ "$err" == *"$1"* ]] || fail "stderr $(printf %q "$err") lacks $(printf %q "$1")"; }
expect_out_has() { [[ "$out" == *"$1"* ]] || fail "stdout $(printf %q "$out") lacks $(printf %q "$1")"; }

finish() {
  if [ "$failures" -gt 0 ]; then
    echo "$failures expectation(s) failed"
    exit 1
  fi
  exit 0
}
