# A program read from standard input that declares its encoding is decoded with it: the
# stream cannot be opened again by name, so its lines are converted as they are read.
source "$(dirname "$0")/check.bash"

case="latin-1 declaration on line 1, program on a pipe, with and without -"
printf '# -*- coding: latin-1 -*-\nprint("caf\xe9", len("caf\xe9"))\n' >"$tmpdir/l1.zv"
for dash in "" "-"; do
  STDIN="$tmpdir/l1.zv" run -- -S $dash
  expect_status 0; expect_out $'caf\xc3\xa9 4\n'
done

case="declaration on line 2, a string spanning lines, a long line, no final newline"
{ printf '#!/bin/sh\n# coding: latin-1\ns = """a\n\xe9\nb"""\nx = "'; head -c 5000 /dev/zero | tr '\0' 'a'
  printf '\xe9"\nprint(repr(s), len(x), x[-1] == "\xe9")'; } >"$tmpdir/l2.zv"
STDIN="$tmpdir/l2.zv" run -- -S
expect_status 0; expect_out $'\'a\\n\xc3\xa9\\nb\' 5001 True\n'

case="an unknown declared encoding is a SyntaxError"
printf '# coding: bogus_enc\nprint(1)\n' >"$tmpdir/bad.zv"
STDIN="$tmpdir/bad.zv" run -- -S
expect_status 1; expect_out ""; expect_err_has $'SyntaxError: unknown encoding: bogus_enc\n'

case="a NUL byte after the declaration is refused"
printf '# coding: latin-1\nx = 1\0\n' >"$tmpdir/nul.zv"
STDIN="$tmpdir/nul.zv" run -- -S
expect_status 1; expect_err_has $'line 2\nSyntaxError: source code string cannot contain null bytes\n'

finish
