# Running programs: -c, scripts, standard input, -x, exit statuses and SystemExit.
source "$(dirname "$0")/check.bash"

case="-c and a script print to stdout"
run -- -S -c 'print("hello")'
expect_status 0; expect_out $'hello\n'; expect_err ""
printf 'x = 3\nprint(x * 2, "ok")\n' > "$tmpdir/a.zv"
run -- -S "$tmpdir/a.zv"
expect_status 0; expect_out $'6 ok\n'; expect_err ""

case="a program piped into standard input, with or without -"
printf 'print("piped")\n' > "$tmpdir/in.zv"
for dash in "" "-"; do
  STDIN="$tmpdir/in.zv" run -- -S $dash
  expect_status 0; expect_out $'piped\n'; expect_err ""
done

case="SystemExit: no code 0, an int itself, anything else printed and 1"
while IFS='|' read -r code want_status want_err; do
  run -- -S -c "raise SystemExit$code"
  expect_status "$want_status"; expect_out ""; expect_err "$want_err"
done <<'ROWS'
|0|
(None)|0|
(3)|3|
(0)|0|
(-1)|255|
ROWS
run -- -S -c 'raise SystemExit("bye")'
expect_err $'bye\n'

case="print output comes before a later error's traceback and the status is 1"
run -- -S -c $'print("first")\nraise ValueError("bad")'
expect_status 1; expect_out $'first\n'
expect_err $'Traceback (most recent call last):\n  File "<string>", line 2, in <module>\nValueError: bad\n'

case="-x skips the first line but keeps the line numbers"
printf ')) not source\nx = 1\nraise KeyError(x)\n' > "$tmpdir/x.zv"
run -- -S -x "$tmpdir/x.zv"
expect_status 1
expect_err $'Traceback (most recent call last):\n  File "'"$tmpdir/x.zv"$'", line 3, in <module>\n    raise KeyError(x)\nKeyError: 1\n'
run -- -S "$tmpdir/x.zv"
expect_status 1; expect_err_has "SyntaxError: invalid syntax"

case="a file named .zvc is read as a compiled file"
printf 'print(1)\n' > "$tmpdir/fake.zvc"
run -- -S "$tmpdir/fake.zvc"
expect_status 1; expect_out ""
expect_err $'RuntimeError: Bad magic number in .zvc file\n'

case="the exception line: the class alone without a message or with an empty one"
for arg in "" '""'; do
  run -- -S -c "raise ValueError($arg)"
  expect_status 1
  expect_err $'Traceback (most recent call last):\n  File "<string>", line 1, in <module>\nValueError\n'
done

case="the clearing passes of __main__: what a released global's __del__ sees of the others"
# _first goes in pass 1, before c and d; c and d in pass 2, after every one-underscore
# name. c's __del__ adds globals enough to grow the dict, and the pass still reaches d.
script='
import os
class D(object):
    def __init__(self, tag): self.tag = tag
    def __del__(self, write=os.write):
        g = globals()
        seen = [n for n in ("_first", "_second", "c", "d") if g.get(n) is None]
        write(1, ("%s: %s %s\n" % (self.tag, " ".join(seen), len is not None)).encode())
        if self.tag == "c":
            for i in range(40): g["added%d" % i] = i
_first = D("_first"); _second = 2; c = D("c"); d = D("d")
'
for flags in "" "-vv"; do
  run -- -S $flags -c "$script"
  expect_status 0
  first=$(grep '^_first:' <<<"$out"); cl=$(grep '^c:' <<<"$out"); dl=$(grep '^d:' <<<"$out")
  [[ "$first" == *True && "$first" != *" c"* && "$first" != *" d"* ]] || fail "$flags: _first saw $(printf %q "$out")"
  [[ "$cl" == "c: _first _second "*True ]] || fail "$flags: c saw $(printf %q "$out")"
  [[ "$dl" == "d: _first _second "*" d"*True ]] || fail "$flags: d saw $(printf %q "$out")"
done

case="-vv names the globals that the clearing passes set to None, never __builtins__"
run -- -S -vv -c 'g = globals(); _a = 1; __b = 2; c = 3; g["\xe9"] = 4; g["_\xfc"] = 5; __builtins__x = 6; g["__builtins__\x00y"] = 7; g["__\xe9"] = 8'
expect_status 0
for line in '_a' '_ü' '__b' 'c' 'é' '__builtins__x' '__name__' '__é'; do
  pass=2; [[ "$line" == _[!_]* ]] && pass=1
  expect_err_has "#   clear[$pass] $line"$'\n'
done
[[ "$err" != *$'#   clear[2] __builtins__\n'* ]] || fail "__builtins__ of __main__ was cleared"

case="a syntax error shows its file, line, text and a caret, and no traceback"
run -- -S -c "a b"
expect_status 1; expect_out ""
expect_err $'  File "<string>", line 1\n    a b\n      ^\nSyntaxError: invalid syntax\n'

finish
