# What a program's end still runs and writes: finalisers, generators' finally blocks, weak
# reference callbacks, files left open, methods set on the standard streams, a first stdout
# that was replaced and the collector's statistics all show as they would with every
# object freed.
source "$(dirname "$0")/check.bash"

case="code that runs when the objects left at the end are freed"
while IFS='|' read -r want program; do
  printf '%b\n' "$program" > "$tmpdir/end.zv"
  run -- -S "$tmpdir/end.zv"
  expect_status 0; expect_out "$(printf '%b' "$want")"$'\n'; expect_err ""
done <<'ROWS'
finaliser|class D:\n    def __del__(self): print("finaliser")\nd = D()
finaliser given later|class D: pass\nd = D()\nD.__del__ = lambda self: print("finaliser given later")
finaliser of an int subclass|class I(int):\n    __slots__ = ()\n    def __del__(self): print("finaliser of an int subclass")\nx = I(5)
finally block|def g():\n    try:\n        yield 1\n    finally:\n        print("finally block")\nit = g()\nnext(it)
callback|import _weakref\nclass C: pass\nc = C()\nkeep = [_weakref.ref(c, lambda r: print("callback"))]
proxy callback|import _weakref\nclass C: pass\nc = C()\nkeep = [_weakref.proxy(c, lambda r: print("proxy callback"))]
close of a subclass|import io\nclass S(io.FileIO):\n    def close(self): print("close of a subclass")\ns = S("/dev/null", "w")
held in the first stdout|import sys, io\nsys.__stdout__.write("held in the first stdout\\n")\nsys.stdout = io.StringIO()
close of stdout|import sys, os\nsys.stdout.close = lambda w=os.write: w(1, b"close of stdout\\n")
close of the stdout buffer\nclose of the stdout buffer|import sys, os\nsys.stdout.buffer.close = lambda w=os.write: w(1, b"close of the stdout buffer\\n")
close of the stdin file\nclose of the stdin file\nclose of the stdin file|import sys, os\nsys.stdin.buffer.raw.close = lambda w=os.write: w(1, b"close of the stdin file\\n")
ROWS

case="a file left open is written out"
run -- -S -c "f = open('$tmpdir/kept.txt', 'w'); f.write('written at the end')"
expect_status 0; expect_out ""
[ "$(cat "$tmpdir/kept.txt")" = "written at the end" ] || fail "the file holds $(printf %q "$(cat "$tmpdir/kept.txt")")"

case="the collector's statistics of the final collection"
run -- -S -c "import gc; gc.set_debug(gc.DEBUG_STATS)"
expect_status 0; expect_out ""; expect_err_has "gc: collecting generation 2"

case="output of a plain program is all written"
run -- -S -c "import sys; sys.stdout.write('a' * 100000); sys.stderr.write('b')"
expect_status 0; [ "${#out}" = 100000 ] || fail "stdout has ${#out} characters"; expect_err "b"

finish
