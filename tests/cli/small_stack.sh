# Releasing a long chain of nested slices needs a bounded stack: the parked ones are
# released one after another, not by one nested call per parked batch. Run with a small
# stack, where the nested form overflowed.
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

finish
