# The module search path: the build-tree layout, an installed layout (installed into a
# temporary prefix), an executable without a library, ZELVANHOME and -E.
source "$(dirname "$0")/check.bash"
builddir=$(cd "$(dirname "$ZELVAN")" && pwd)
warnings=$'Could not find platform independent libraries <prefix>\nCould not find platform dependent libraries <exec_prefix>\nConsider setting $ZELVANHOME to <prefix>[:<exec_prefix>]\n'

case="the build tree finds its library without warnings"
run -- -S -c pass
expect_status 0; expect_err ""

case="an executable with no library anywhere warns three times and still runs"
mkdir -p "$tmpdir/bare/bin"
cp "$ZELVAN" "$tmpdir/bare/bin/zelvan"
ZELVAN="$tmpdir/bare/bin/zelvan" run -- -S -c 'print("ran")'
expect_status 0; expect_out $'ran\n'; expect_err "$warnings"

case="ZELVANHOME gives both prefixes without looking at the file system; -E ignores it"
ZELVAN="$tmpdir/bare/bin/zelvan" run ZELVANHOME=/nowhere/a:/nowhere/b -- -S -c pass
expect_status 0; expect_err ""
ZELVAN="$tmpdir/bare/bin/zelvan" run ZELVANHOME=/nowhere/a -- -S -c pass
expect_status 0; expect_err ""
ZELVAN="$tmpdir/bare/bin/zelvan" run ZELVANHOME=/nowhere/a -- -E -S -c pass
expect_status 0; expect_err "$warnings"

case="an installed layout: <prefix>/bin/zelvan with <prefix>/lib/zelvan3.1 and lib-dynload"
cmake --install "$builddir" --prefix "$tmpdir/inst" >/dev/null || fail "cmake --install failed"
[ -f "$tmpdir/inst/lib/zelvan3.1/os.zv" ] || fail "no os.zv in the installed library"
[ -d "$tmpdir/inst/lib/zelvan3.1/lib-dynload" ] || fail "no lib-dynload in the installed library"
ZELVAN="$tmpdir/inst/bin/zelvan" run -- -S -c 'print("installed")'
expect_status 0; expect_out $'installed\n'; expect_err ""
lib="$tmpdir/inst/lib/zelvan3.1"
ZELVAN="$tmpdir/inst/bin/zelvan" run -- -S -c 'import sys, zlib; print(sys.path[1:]); print(zlib.__file__, sys.prefix == sys.exec_prefix)'
expect_status 0; expect_err ""
expect_out "['$tmpdir/inst/lib/zelvan31.zip', '$lib/', '$lib/plat-linux', '$lib/lib-dynload']
$lib/lib-dynload/zlib.so True"$'\n'
ZELVAN="$tmpdir/inst/bin/zelvan" run -- -c 'import sys; print(sys.modules["site"].__file__)'
expect_status 0; expect_err ""; expect_out "$lib/site.zv"$'\n'

case="a symbolic link to the installed executable finds the library of its target"
mkdir -p "$tmpdir/links"
ln -s ../inst/bin/zelvan "$tmpdir/links/zv"
ZELVAN="$tmpdir/links/zv" run -- -S -c pass
expect_status 0; expect_err ""

case="a program found through PATH"
PATH="$tmpdir/inst/bin:$PATH" ZELVAN=zelvan run -- -S -c pass
expect_status 0; expect_err ""

finish
