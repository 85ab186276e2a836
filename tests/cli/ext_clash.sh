#!/usr/bin/env bash
# Extension modules loaded with RTLD_GLOBAL keep to their own helpers: two fixture
# modules both define shared_helper and an inline function with a static counter.
. "$(dirname "$0")/check.bash"
fixtures=$(cd "$(dirname "$ZELVAN")" && pwd)/tests/ext

case="global flags, both orders"
for order in "a b" "b a"; do
  set -- $order
  run ZELVANPATH="$fixtures" -- -c "
import sys
sys.setdlopenflags(0x102)
import clash_$1, clash_$2
print(chr(clash_a.which()) + chr(clash_b.which()), clash_a.count(), clash_a.count(), clash_b.count())"
  expect_status 0
  expect_out "ab 1 2 1
"
done

case="only the init function is exported"
for v in a b; do
  syms=$(nm -D --defined-only "$fixtures/clash_$v.so" | awk '{print $NF}')
  [ "$syms" = "ZvInit_clash_$v" ] || fail "clash_$v exports: $syms"
done
finish
