# The module search path: the build-tree layout, an installed layout (installed into a
# temporary prefix), an executable without a library, ZELVANHOME and -E.
source "$(dirname "$0")/check.bash"
builddir=$(cd "$(dirname "$ZELVAN")" && pwd)
warnings=$'Could not find platform independent libraries <prefix>\nCould not find platform dependent libraries <exec_prefix>\nConsider setting $ZELVANHOME to <prefix>[:<exec_prefix>]\n'
fatal="Fatal Zelvan error: Zv_Initialize: can't initialize sys standard streams"
# An executable without its library stops with a fatal error (abort); no core files.
ulimit -c 0

case="the build tree finds its library without warnings"
run -- -S -c pass
expect_status 0; expect_err ""

case="an installed layout: <prefix>/bin/zelvan with <prefix>/lib/zelvan3.1 and lib-dynload"
cmake --install "$builddir" --prefix "$tmpdir/inst" >/dev/null || fail "cmake --install failed"
lib="$tmpdir/inst/lib/zelvan3.1"
[ -f "$lib/os.zv" ] || fail "no os.zv in the installed library"
[ -f "$lib/encodings/utf_8.zv" ] || fail "no encodings package in the installed library"
[ -d "$lib/lib-dynload" ] || fail "no lib-dynload in the installed library"
[ -z "$(find "$lib" -name '*.zvc')" ] || fail "compiled files were installed"
ZELVAN="$tmpdir/inst/bin/zelvan" run -- -S -c 'import sys, zlib; print(sys.path[1:]); print(zlib.__file__, sys.prefix, sys.exec_prefix)'
expect_status 0; expect_err ""
expect_out "['$tmpdir/inst/lib/zelvan31.zip', '$lib/', '$lib/plat-linux', '$lib/lib-dynload']
$lib/lib-dynload/zlib.so $tmpdir/inst $tmpdir/inst"$'\n'
ZELVAN="$tmpdir/inst/bin/zelvan" run -- -c 'import sys; print(sys.modules["site"].__file__)'
expect_status 0; expect_err ""; expect_out "$lib/site.zv"$'\n'

case="a symbolic link to the installed executable finds the library of its target"
mkdir -p "$tmpdir/links"
ln -s ../inst/bin/zelvan "$tmpdir/links/zv"
# The relative target is joined to the link's directory as it stands.
ZELVAN="$tmpdir/links/zv" run -- -S -c 'import sys; print(sys.prefix)'
expect_status 0; expect_err ""; expect_out "$tmpdir/links/../inst"$'\n'

case="a program found through PATH"
PATH="$tmpdir/inst/bin:$PATH" ZELVAN=zelvan run -- -S -c 'import sys; print(sys.prefix)'
expect_status 0; expect_err ""; expect_out "$tmpdir/inst"$'\n'

case="an executable with no library anywhere warns three times and cannot start"
mkdir -p "$tmpdir/bare/bin"
cp "$ZELVAN" "$tmpdir/bare/bin/zelvan"
ZELVAN="$tmpdir/bare/bin/zelvan" run -- -S -c 'print("ran")'
expect_status 134; expect_out ""
[[ "$err" == "$warnings$fatal"* ]] || fail "stderr $(printf %q "$err")"

case="ZELVANHOME gives the prefixes without looking at the file system; -E ignores it"
ZELVAN="$tmpdir/bare/bin/zelvan" run ZELVANHOME="$tmpdir/inst" -- -S -c 'import sys; print(sys.prefix, sys.exec_prefix)'
expect_status 0; expect_err ""; expect_out "$tmpdir/inst $tmpdir/inst"$'\n'
ZELVAN="$tmpdir/bare/bin/zelvan" run ZELVANHOME="$tmpdir/inst:/nowhere/b" -- -S -c 'import sys; print(sys.prefix, sys.exec_prefix, sys.path[-1])'
expect_status 0; expect_err ""; expect_out "$tmpdir/inst /nowhere/b /nowhere/b/lib/zelvan3.1/lib-dynload"$'\n'
ZELVAN="$tmpdir/bare/bin/zelvan" run ZELVANHOME="$tmpdir/inst" -- -E -S -c pass
expect_status 134
[[ "$err" == "$warnings$fatal"* ]] || fail "stderr $(printf %q "$err")"

case="ZELVANPATH comes before the library; -E ignores it"
mkdir -p "$tmpdir/extra"
ZELVAN="$tmpdir/inst/bin/zelvan" run ZELVANPATH="$tmpdir/extra:/x" -- -S -c 'import sys; print(sys.path[1:3])'
expect_status 0; expect_out "['$tmpdir/extra', '/x']"$'\n'
ZELVAN="$tmpdir/inst/bin/zelvan" run ZELVANPATH="$tmpdir/extra" -- -E -S -c 'import sys; print(sys.path[1])'
expect_status 0; expect_out "$tmpdir/inst/lib/zelvan31.zip"$'\n'

finish
