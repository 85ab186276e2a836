#!/usr/bin/env bash
# The digest modules against coreutils' md5sum, sha1sum, sha224sum, sha256sum, sha384sum
# and sha512sum on generated files: every length around the padding limits of both block
# sizes and a few large ones, each hashed whole and in updates of 4099 bytes.
. "$(dirname "$0")/check.bash"

# 256 bytes of every value, repeated and cut to each length.
pattern="$tmpdir/pattern"
for ((i = 0; i < 256; i++)); do printf "\\$(printf %03o $i)"; done >"$pattern"
files=()
for n in 0 1 55 56 57 63 64 65 111 112 113 119 120 127 128 129 1000 65543 1048583; do
  f="$tmpdir/data_$n"
  while [ "$(stat -c %s "$pattern")" -lt "$n" ]; do cat "$pattern" "$pattern" >"$tmpdir/double"; mv "$tmpdir/double" "$pattern"; done
  head -c "$n" "$pattern" >"$f"
  files+=("$f")
done

case="generated files"
run -- -c "
import sys, _digest16, _digest20, _digest32, _digest64
makers = [('md5', _digest16.md5), ('sha1', _digest20.sha1), ('sha224', _digest32.sha224),
          ('sha256', _digest32.sha256), ('sha384', _digest64.sha384), ('sha512', _digest64.sha512)]
for path in sys.argv[1:]:
    data = open(path, 'rb').read()
    for name, new in makers:
        h = new()
        for i in range(0, len(data), 4099):
            h.update(data[i:i + 4099])
        print(name, path, new(data).hexdigest(), h.hexdigest())
" "${files[@]}"
expect_status 0
want=""
for f in "${files[@]}"; do
  for name in md5 sha1 sha224 sha256 sha384 sha512; do
    sum=$("${name}sum" <"$f" | cut -d' ' -f1)
    want+="$name $f $sum $sum
"
  done
done
expect_out "$want"
finish
