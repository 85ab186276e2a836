# Standard streams that are closed at start-up or fail at exit.
source "$(dirname "$0")/check.bash"

# Runs $ZELVAN ARGS with the standard descriptor FD (0, 1 or 2) closed.
run_closed() {
  local fd=$1; shift
  case $fd in
    0) "$ZELVAN" "$@" <&- >"$tmpdir/out" 2>"$tmpdir/err" ;;
    1) "$ZELVAN" "$@" >&- 2>"$tmpdir/err" ;;
    2) "$ZELVAN" "$@" 2>&- >"$tmpdir/out" ;;
  esac
  status=$?
  [ "$fd" = 1 ] && : >"$tmpdir/out"
  [ "$fd" = 2 ] && : >"$tmpdir/err"
  out=$(cat "$tmpdir/out"); err=$(cat "$tmpdir/err")
}

case="a closed standard descriptor makes its stream None; the program runs"
while IFS='|' read -r fd name; do
  run_closed "$fd" -S -c "import sys
assert sys.$name is None and sys.__${name}__ is None
print('ran', file=sys.stderr if sys.stderr else sys.stdout)"
  expect_status 0
  [ "$fd" = 2 ] && expect_out "ran"
  [ "$fd" != 2 ] && expect_err "ran"
done <<'ROWS'
0|stdin
1|stdout
2|stderr
ROWS

case="print to a None stdout does nothing; writing to it raises"
run_closed 1 -S -c 'print("lost"); import sys; sys.stdout.write("x")'
expect_status 1; expect_err_has "AttributeError"

case="output that cannot be written at exit is an error"
for prog in 'print(1)' 'import sys; sys.stdout.write("x"); raise SystemExit(0)'; do
  "$ZELVAN" -S -c "$prog" >/dev/full 2>"$tmpdir/err"
  status=$?; err=$(cat "$tmpdir/err")
  expect_status 120; expect_err_has "No space left on device"
done
"$ZELVAN" -S -c 'raise SystemExit(3)' >/dev/full 2>/dev/null
status=$?
expect_status 3

finish
