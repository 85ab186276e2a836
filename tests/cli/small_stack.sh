# Long chains need a bounded stack: releasing a chain of nested slices releases the
# parked ones one after another, not by one nested call per parked batch, and preparing
# code with a long run of local pushes looks at each push once. Run with a small stack,
# where the nested forms overflowed.
source "$(dirname "$0")/check.bash"

case="a chain of a million slices is released under a 256 KiB stack"
cat > "$tmpdir/chain.zv" <<'ZV'
o = None
for i in range(1000000):
    o = slice(o, 1, o)
del o
print("freed")
ZV
(ulimit -s 256 && run -- -S "$tmpdir/chain.zv"
 expect_status 0; expect_out $'freed\n'; expect_err ""
 exit $failures) || failures=$((failures + 1))


case="a run of two hundred thousand local pushes is prepared and runs under a 256 KiB stack"
cat > "$tmpdir/pushes.zv" <<'ZV'
src = "def f(a, b):\n    return (" + "a, b, " * 100000 + ")\n"
exec(src)
t = f(1, 2)
print(len(t), t[0], t[1], t[-1])
ZV
(ulimit -s 256 && run -- -S "$tmpdir/pushes.zv"
 expect_status 0; expect_out $'200000 1 2 2\n'; expect_err ""
 exit $failures) || failures=$((failures + 1))
finish
