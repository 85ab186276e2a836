# Running modules: -m through runpy (modules, packages, sys.argv, failures), a directory
# holding __main__ given as the script, and -W options reaching the warnings module.
source "$(dirname "$0")/check.bash"

mkdir -p "$tmpdir/app" "$tmpdir/pkg" "$tmpdir/bare"
printf 'import sys\nprint(__name__, sys.argv)\n' >"$tmpdir/hello.zv"
printf '' >"$tmpdir/pkg/__init__.zv"
printf 'import sys\nprint("pkg", __name__, __package__, sys.argv[1:])\n' >"$tmpdir/pkg/__main__.zv"
printf 'import sys\nprint("app", __name__, sys.argv, sys.path[0])\n' >"$tmpdir/app/__main__.zv"
printf '' >"$tmpdir/bare/__init__.zv"

case="-m runs a module as __main__ with sys.argv[0] its file"
run ZELVANPATH="$tmpdir" -- -S -m hello a -b
expect_status 0; expect_err ""
expect_out "__main__ ['$tmpdir/hello.zv', 'a', '-b']"$'\n'

case="-m ends the options"
run ZELVANPATH="$tmpdir" -- -S -m hello -c x
expect_status 0; expect_out "__main__ ['$tmpdir/hello.zv', '-c', 'x']"$'\n'

case="-m of a package runs its __main__"
run ZELVANPATH="$tmpdir" -- -S -m pkg q
expect_status 0; expect_err ""
expect_out "pkg __main__ pkg ['q']"$'\n'

case="-m of a module that cannot be run: one line naming the executable, status 1"
while IFS='|' read -r name message; do
  run ZELVANPATH="$tmpdir" -- -S -m "$name"
  expect_status 1; expect_out ""
  expect_err "$ZELVAN: $message"$'\n'
done <<'TABLE'
no_such_module_here|No module named no_such_module_here
bare|No module named bare.__main__; 'bare' is a package and cannot be directly executed
sys|No code object available for sys
TABLE

case="an error raised by the module run with -m keeps its traceback and status 255"
printf 'raise ValueError("inside")\n' >"$tmpdir/raiser.zv"
printf 'import no_such_inner\n' >"$tmpdir/inner.zv"
while IFS='|' read -r name message; do
  run ZELVANPATH="$tmpdir" -- -S -m "$name"
  expect_status 255; expect_err_has "$message"$'\n'; expect_err_has "$name.zv\", line 1"
  expect_err_has $'Traceback (most recent call last):\n'
done <<'TABLE'
raiser|ValueError: inside
inner|ImportError: No module named no_such_inner
TABLE

case="a directory with __main__ runs it, with the directory first on sys.path"
run -- -S "$tmpdir/app" x
expect_status 0; expect_err ""
expect_out "app __main__ ['$tmpdir/app', 'x'] $tmpdir/app"$'\n'

case="-W options become filters; the last one given comes first"
run -- -S -W ignore -W error::DeprecationWarning -c '
import sys, warnings
print(sys.warnoptions, [f[0] for f in warnings.filters[:2]])
warnings.warn("quiet", UserWarning)
warnings.warn("loud", DeprecationWarning)'
expect_status 1
expect_out "['ignore', 'error::DeprecationWarning'] ['error', 'ignore']"$'\n'
expect_err_has $'DeprecationWarning: loud\n'

case="a bad -W option is reported and skipped"
run -- -S -W bogus -W 'error:::x:y' -c 'print("ran")'
expect_status 0; expect_out $'ran\n'
expect_err $'Invalid -W option ignored: invalid action: \'bogus\'\nInvalid -W option ignored: invalid lineno \'y\'\n'

case="a warning shown through the library module names its place"
run -- -S -W always -c 'import warnings
warnings.warn("shown")'
expect_status 0; expect_err $'-c:2: UserWarning: shown\n'

case="-m finds a package inside an archive on the search path through the path hook"
mkdir -p "$tmpdir/zsrc/zpkg"
printf '' >"$tmpdir/zsrc/zpkg/__init__.zv"
printf 'import sys\nprint("zpkg", __name__, __package__, sys.argv[1:])\n' >"$tmpdir/zsrc/zpkg/__main__.zv"
(cd "$tmpdir/zsrc" && zip -qr "$tmpdir/lib.zip" zpkg)
run ZELVANPATH="$tmpdir/lib.zip" -- -S -m zpkg z
expect_status 0; expect_err ""; expect_out $'zpkg __main__ zpkg [\'z\']\n'

finish
