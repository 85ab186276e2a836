# The interactive side of the command line and the streams options: -i after a program,
# ZELVANINSPECT, the start-up file of ZELVANSTARTUP, -u and ZELVANUNBUFFERED, -v, and
# sys.argv as the program sees it.
source "$(dirname "$0")/check.bash"
banner_start="Zelvan 3.1.2 ("

case="-i runs the loop on piped input after -c, in the same namespace; end of input gives 0"
printf 'print("loop", x)\nraise KeyError(1)\nprint("after")\n' >"$tmpdir/in"
STDIN="$tmpdir/in" run -- -S -i -c 'x = 5; print("command")'
expect_status 0
expect_out $'command\nloop 5\nafter\n'
expect_err_has ">>> "; expect_err_has $'KeyError: 1\n'

case="-i after a failing script replaces its status"
printf 'raise ValueError("script")\n' >"$tmpdir/fail.zv"
printf 'print("inspecting")\n' >"$tmpdir/in"
STDIN="$tmpdir/in" run -- -S -i "$tmpdir/fail.zv"
expect_status 0; expect_out $'inspecting\n'; expect_err_has $'ValueError: script\n'

case="-i keeps an uncaught SystemExit from ending the process"
printf 'print("still here")\n' >"$tmpdir/in"
STDIN="$tmpdir/in" run -- -S -i -c 'raise SystemExit(4)'
expect_status 0; expect_out $'still here\n'; expect_err_has $'SystemExit: 4\n'

case="ZELVANINSPECT acts as -i does on SystemExit; -E ignores it"
run ZELVANINSPECT=1 -- -S -c 'raise SystemExit(4)'
expect_status 1; expect_err_has $'SystemExit: 4\n'
run ZELVANINSPECT=1 -- -E -S -c 'raise SystemExit(4)'
expect_status 4; expect_err ""
run ZELVANINSPECT= -- -S -c 'raise SystemExit(4)'
expect_status 4

case="a future import at the prompt runs and sets the mode of the lines after it"
printf 'from __future__ import legacy_not_equal, division\nprint(1 <> 2, division.getMandatoryRelease()[0])\nimport __future__\nprint(__future__.division.compiler_flag)\n' >"$tmpdir/in"
STDIN="$tmpdir/in" run -- -S -i
expect_status 0; expect_out $'True 3\n0\n'

case="each name the banner offers answers at the prompt with a text about this system"
run -- -i
banner_names=$(printf '%s\n' "$err" | sed -n 's/^Type \(.*\) for more information\.$/\1/p' | tr -d '",' | sed 's/ or / /')
[ "$banner_names" = "help copyright credits license" ] || fail "banner offers '$banner_names'"
printf '%s\n' $banner_names >"$tmpdir/in"
STDIN="$tmpdir/in" run -- -i
expect_status 0
while IFS= read -r line; do
  expect_out_has "$line"$'\n'
done <<'TEXTS'
Type help(object) for help about object.
Copyright (c) 2026 The Zelvan developers.
Zelvan is built and maintained by its developers.
Zelvan comes with no licence file: the terms of use are those that its
TEXTS
[[ "$out" == *LICENSE* ]] && fail "a text points at a LICENSE file"

case="ZELVANSTARTUP runs before an interactive loop, in __main__"
printf 'print("startup")\nfrom_startup = 7\n' >"$tmpdir/startup.zv"
printf 'print(from_startup)\n' >"$tmpdir/in"
STDIN="$tmpdir/in" run ZELVANSTARTUP="$tmpdir/startup.zv" -- -S -i
expect_status 0; expect_out $'startup\n7\n'; expect_err_has "$banner_start"

case="ZELVANSTARTUP is not run for a program, nor under -E"
STDIN="$tmpdir/in" run ZELVANSTARTUP="$tmpdir/startup.zv" -- -S -c 'print("command")'
expect_status 0; expect_out $'command\n'
printf 'print("no startup")\n' >"$tmpdir/in"
STDIN="$tmpdir/in" run ZELVANSTARTUP="$tmpdir/startup.zv" -- -E -S -i
expect_status 0; expect_out $'no startup\n'

case="a start-up file that cannot be opened is reported and the loop goes on"
STDIN="$tmpdir/in" run ZELVANSTARTUP="$tmpdir/missing.zv" -- -S -i
expect_status 0; expect_out $'no startup\n'
expect_err_has $'Could not open ZELVANSTARTUP\n'
expect_err_has "IOError: [Errno 2] No such file or directory: '$tmpdir/missing.zv'"

case="-u and ZELVANUNBUFFERED: unbuffered byte layers and line-buffered text; -E ignores the variable"
probe='import sys; print(type(sys.stdout.buffer).__name__, type(sys.stderr.buffer).__name__, sys.stdout.line_buffering, type(sys.stdin.buffer).__name__)'
run -- -S -u -c "$probe"
expect_status 0; expect_out $'FileIO FileIO True BufferedReader\n'
run ZELVANUNBUFFERED=1 -- -S -c "$probe"
expect_out $'FileIO FileIO True BufferedReader\n'
run ZELVANUNBUFFERED=1 -- -E -S -c "$probe"
expect_out $'BufferedWriter BufferedWriter False BufferedReader\n'

case="-u: writes to stdout and stderr reach one file in the order made"
"$ZELVAN" -S -u -c 'import sys
for i in range(3):
    print("o%d" % i); print("e%d" % i, file=sys.stderr)' >"$tmpdir/both" 2>&1
[ "$(cat "$tmpdir/both" | tr "\n" " ")" = "o0 e0 o1 e1 o2 e2 " ] || fail "interleaved output $(cat "$tmpdir/both")"

case="-v traces imports and the clean-up at exit, and shows the banner"
run -- -S -v -c 'import posixpath'
expect_status 0
expect_err_has "$banner_start"
expect_err_has $'import posix # builtin\n'
expect_err_has "import posixpath # "
expect_err_has $'# cleanup __main__\n'
expect_err_has "# cleanup["
expect_err_has $'# cleanup builtins\n'
run -- -S -c 'import posixpath'
expect_err ""

case="sys.argv: -c, a script, piped input with -, and an undecodable byte as U+DC00+b"
printf 'import sys\nprint(sys.argv)\n' >"$tmpdir/argv.zv"
run -- -S -c 'import sys; print(sys.argv)' a -x
expect_out $'[\'-c\', \'a\', \'-x\']\n'
run -- -S "$tmpdir/argv.zv" b
expect_out "['$tmpdir/argv.zv', 'b']"$'\n'
STDIN="$tmpdir/argv.zv" run -- -S - c
expect_out $'[\'-\', \'c\']\n'
STDIN="$tmpdir/argv.zv" run -- -S
expect_out $'[\'\']\n'
run LC_ALL=C -- -S -c 'import sys; print(ascii(sys.argv[1:]))' $'a\xffb' $'\x80'
expect_status 0; expect_out $'[\'a\\udcffb\', \'\\udc80\']\n'

# With a terminal on stdin: script(1) runs the interpreter on a pseudo-terminal (the
# terminal echoes the input, so only the program's own output is looked for).
if command -v script >/dev/null 2>&1; then
  on_terminal() {  # on_terminal INPUT-FILE ENV... -- ARGS...: sets $out
    local input=$1; shift
    local envs=()
    while [ "$1" != "--" ]; do envs+=("$1"); shift; done
    shift
    out=$(env "${envs[@]}" script -qec "$(printf '%q ' "$ZELVAN" "$@")" /dev/null <"$input" | tr -d '\r' | sed 's/\x1b\[[?0-9;]*[a-zA-Z]//g')
  }
  # A line of the output, alone or after the prompt.
  has_line() { printf "%s\n" "$out" | grep -qx -e "$1" -e ">>> $1"; }
  printf 'print("in loop", x)\n' >"$tmpdir/in"

  case="on a terminal: ZELVANINSPECT, also set by the program itself, opens the loop after -c"
  on_terminal "$tmpdir/in" ZELVANINSPECT=1 -- -S -c 'x = 1'
  has_line "in loop 1" || fail "no loop after -c: $(printf %q "$out")"
  on_terminal "$tmpdir/in" -- -S -c 'import os; x = 2; os.environ["ZELVANINSPECT"] = "1"'
  has_line "in loop 2" || fail "no loop after the program set it: $(printf %q "$out")"
  on_terminal "$tmpdir/in" -- -S -c 'x = 3'
  ! has_line "in loop 3" || fail "a loop without inspection: $(printf %q "$out")"

  case="on a terminal with no program: the banner, the hint unless -S, the prompt"
  printf '6*7\n' >"$tmpdir/in"
  on_terminal "$tmpdir/in" -- 
  [[ "$out" == *$'\nType "help", "copyright", "credits" or "license" for more information.\n'* ]] ||
    fail "no hint line: $(printf %q "$out")"
  has_line 42 || fail "no prompt or result: $(printf %q "$out")"
  on_terminal "$tmpdir/in" -- -S
  [[ "$out" == *"$banner_start"* && "$out" != *"Type \"help\""* ]] || fail "-S banner: $(printf %q "$out")"
fi

finish
