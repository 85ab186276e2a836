# The option parser and the driver's early exits: texts on the right stream, statuses.
source "$(dirname "$0")/check.bash"
usage_line="usage: $ZELVAN [option] ... [-c cmd | -m mod | file | -] [arg] ..."
try_line="Try \`zelvan -h' for more information."

case="-V and --version write the version on stderr"
for opt in -V --version; do
  run -- $opt
  expect_status 0; expect_out ""; expect_err $'Zelvan 3.1.2\n'
done

case="-h, --help and -? print the usage and help on stdout; help wins over -V"
for args in "-h" "--help" "-?" "-V -h" "-h -V"; do
  run -- $args
  expect_status 0; expect_err ""
  expect_out_has "$usage_line"$'\nOptions and arguments (and corresponding environment variables):\n'
  expect_out_has $'ZELVANPATH   : \':\'-separated list of directories prefixed to the\n'
  expect_out_has $'ZELVANHOME   : alternate <prefix> directory (or <prefix>:<exec_prefix>).\n               The default module search path uses <prefix>/zelvanX.X.\n'
  expect_out_has $'ZELVANIOENCODING: Encoding[:errors] used for stdin/stdout/stderr.\n'
done

case="usage errors give the message, the usage line, the Try line and status 2"
while IFS='|' read -r args message; do
  run -- $args
  expect_status 2; expect_out ""
  expect_err "$message"$'\n'"$usage_line"$'\n'"$try_line"$'\n'
done <<'ROWS'
--foo|Unknown option: --
-q|Unknown option: -q
-J|-J is reserved for other implementations
-X|-X is reserved for implementation-specific arguments
-c|Argument expected for the -c option
-W|Argument expected for the -W option
-Sc|Argument expected for the -c option
ROWS

case="grouped options and an option argument joined to its letter"
run -- -Stc"print(40 + 2)"
expect_status 0; expect_out $'42\n'
run -- -S -t -c pass
expect_status 0; expect_out ""; expect_err ""

case="-- ends the options; a script that cannot be opened gives errno and status 2"
run -- -S -- -V
expect_status 2; expect_out ""
expect_err "$ZELVAN: can't open file '-V': [Errno 2] No such file or directory"$'\n'
run -- -S "$tmpdir/missing.zv"
expect_status 2
expect_err "$ZELVAN: can't open file '$tmpdir/missing.zv': [Errno 2] No such file or directory"$'\n'

case="a directory without __main__ cannot be run: one line, status 1"
mkdir -p "$tmpdir/dir"
run -- -S "$tmpdir/dir"
expect_status 1; expect_out ""
expect_err "$ZELVAN: can't find '__main__' module in '$tmpdir/dir'"$'\n'

case="an error raised by a directory's __main__ keeps its traceback"
mkdir -p "$tmpdir/bad"
printf 'x = 1\nraise KeyError("in main")\n' >"$tmpdir/bad/__main__.zv"
run -- -S "$tmpdir/bad"
expect_status 1; expect_err_has $'Traceback (most recent call last):\n'
expect_err_has "__main__.zv\", line 2"; expect_err_has $'KeyError: \'in main\'\n'

case="-m with a module that cannot be found gives one line and status 1"
run -- -S -m no_such_module_here
expect_status 1; expect_err "$ZELVAN: No module named no_such_module_here"$'\n'

finish
