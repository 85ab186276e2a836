#!/usr/bin/env bash
# The map generator's plane hints: a bit per index of each range, set for a plane-2 entry,
# and a failure for a code that no range covers. Also the plane-2 parts of a decode map.
set -u
gen=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failed=0
fail() { echo "$1"; failed=1; }

# Index of a code: (lead - 0x87) * 191 + (trail - 0x40). 8740 is index 0, 8748 index 8,
# 8840 index 191, which is bit 3 of byte 0 of the range that starts at 188.
cat >"$tmp/good.txt" <<'X'
decode hk
8740 4E00
8741 20001
8748 2F00A
8840 20002
8841 4E01
encode hk_bmp hk
4E01 FFFE
encode hk_nonbmp hk/2
check hk hk_bmp 8841
check hk/2 hk_nonbmp
hints hk 8740 191 0 15 188 200
X
"$gen" "$tmp/good.txt" "$tmp/good.inc" || fail "a good extract fails"
grep -q 'hk_phint_0\[2\] = {' "$tmp/good.inc" || fail "no first bitmap of two bytes"
tr -d ' \n' <"$tmp/good.inc" | grep -q 'hk_phint_0\[2\]={0x02,0x01,}' || fail "first bitmap bits"
tr -d ' \n' <"$tmp/good.inc" | grep -q 'hk_phint_188\[2\]={0x08,0x00,}' || fail "second bitmap bits"
tr -d ' \n' <"$tmp/good.inc" | grep -q 'hk_decmap_data\[11\]={0x4e00,0x0001,0xfffe,0xfffe,0xfffe,0xfffe,0xfffe,0xfffe,0xf00a,0x0002,0x4e01,}' ||
  fail "plane-2 entries stored by their low 16 bits"
tr -d ' \n' <"$tmp/good.inc" | grep -q 'hk_bmp_encmap_data\[2\]={0x8740,0xfffe,}' || fail "BMP part with the replaced entry"
tr -d ' \n' <"$tmp/good.inc" | grep -q 'hk_nonbmp_encmap_data\[3\]={0x8741,0x8840,0x8748,}' || fail "plane-2 part by low 16 bits"

sed 's/^hints hk 8740 191 0 15 188 200$/hints hk 8740 191 0 7 188 200/' "$tmp/good.txt" >"$tmp/outside.txt"
if "$gen" "$tmp/outside.txt" "$tmp/outside.inc" 2>"$tmp/err"; then fail "a code outside the hints passes"; fi
grep -q 'hk 8748 (index 8) lies outside the plane hints' "$tmp/err" || fail "message: $(cat "$tmp/err")"

sed 's/^check hk hk_bmp 8841$/check hk hk_bmp/' "$tmp/good.txt" >"$tmp/oneway.txt"
if "$gen" "$tmp/oneway.txt" "$tmp/oneway.inc" 2>"$tmp/err"; then fail "a replaced entry passes its check"; fi
grep -q 'hk 8841 -> U+4E01 does not come back through hk_bmp' "$tmp/err" || fail "message: $(cat "$tmp/err")"

printf 'decode hk\n8740 10000\n' >"$tmp/plane1.txt"
if "$gen" "$tmp/plane1.txt" "$tmp/plane1.inc" 2>/dev/null; then fail "a plane-1 unit passes"; fi
exit $failed
