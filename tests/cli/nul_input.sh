# A NUL byte in a line typed at the interactive prompt (here piped in with -i) is refused
# like one in a source file, and the loop goes on with the next line: the line is neither
# cut short and joined to the next one, nor taken for the end of input.
source "$(dirname "$0")/check.bash"

case="a NUL inside a line"
printf 'print("a")\0print("b")\nprint("c")\n' >"$tmpdir/in"
STDIN="$tmpdir/in" run -- -S -i
expect_status 0; expect_out $'c\n'
expect_err_has $'SyntaxError: source code string cannot contain null bytes\n'

case="a line holding only a NUL is not the end of input"
printf '\0\nprint("c")\n' >"$tmpdir/in"
STDIN="$tmpdir/in" run -- -S -i
expect_status 0; expect_out $'c\n'
expect_err_has $'SyntaxError: source code string cannot contain null bytes\n'

case="a NUL in a continuation line names that line"
printf 'x = (1,\n\0 2)\nprint("d")\n' >"$tmpdir/in"
STDIN="$tmpdir/in" run -- -S -i
expect_status 0; expect_out $'d\n'
expect_err_has $'File "<stdin>", line 2\n'

case="lines without NUL bytes read as before"
printf 'print(1)\nif 1:\n  print(2)\n\nprint(3)' >"$tmpdir/in"
STDIN="$tmpdir/in" run -- -S -i
expect_status 0; expect_out $'1\n2\n3\n'

case="input() reading a pipe keeps the NUL"
printf 'ab\0c\n' >"$tmpdir/in"
STDIN="$tmpdir/in" run -- -S -c 'print(repr(input()))'
expect_status 0; expect_out $'\'ab\\x00c\'\n'

finish
