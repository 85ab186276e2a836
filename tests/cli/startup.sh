# Start-up: what the interpreter makes while it starts is neither collected nor left as
# garbage, and program code run during start-up still has its garbage collected.
source "$(dirname "$0")/check.bash"

case="start-up runs no collection and leaves no cyclic garbage, with or without site"
for site in "" "-S"; do
  run -- $site -c 'import gc; c = gc.get_count(); print(c[1], c[2], gc.collect())'
  expect_status 0; expect_out $'0 0 0\n'; expect_err ""
done

case="a site module of the program's that makes much cyclic garbage gets it collected"
mkdir -p "$tmpdir/path"
printf 'for i in range(300000):\n    a = []\n    a.append(a)\n' > "$tmpdir/path/site.zv"
run ZELVANPATH="$tmpdir/path" -- -c 'import gc; n = gc.collect(); print(n < 150000 or n)'
expect_status 0; expect_out $'True\n'; expect_err ""


case="the library modules of every start run the code built into the executable, under their files' names"
run -- -v -c 'import os, site; print(os.__file__ == os.path.join.__code__.co_filename.replace("posixpath", "os"), site.__file__[-8:])'
expect_status 0; expect_out $'True /site.zv\n'
for m in encodings codecs encodings.utf_8 io os posixpath locale site; do
  expect_err_has "import $m # built in, the text of "
done

case="a copy of a start-up module elsewhere runs the built code under its own name; a changed one its own text"
site_file=$("$ZELVAN" -c 'import site; print(site.__file__)')
mkdir -p "$tmpdir/copy"
cp "$site_file" "$tmpdir/copy/site.zv"
run ZELVANPATH="$tmpdir/copy" -- -v -c 'import site; print(site.__file__, site._Helper.__repr__.__code__.co_filename)'
expect_status 0; expect_out "$tmpdir/copy/site.zv $tmpdir/copy/site.zv"$'\n'
expect_err_has "import site # built in, the text of $tmpdir/copy/site.zv"
printf 'import builtins\nbuiltins.marker = "changed"\n' >> "$tmpdir/copy/site.zv"
run ZELVANPATH="$tmpdir/copy" -- -B -v -c 'print(marker)'
expect_status 0; expect_out $'changed\n'
expect_err_has "import site # from $tmpdir/copy/site.zv"
# The same length with other text is compiled from the file too.
sed 's/Type help(object)/Type HELP(object)/' "$site_file" > "$tmpdir/copy/site.zv"
run ZELVANPATH="$tmpdir/copy" -- -B -c 'print(repr(help))'
expect_status 0; expect_out $'Type HELP(object) for help about object.\n'

case="an optimised run compiles the start-up modules from their files"
run -- -O -B -v -c 'print(__debug__)'
expect_status 0; expect_out $'False\n'
expect_err_has "import site # "; [[ "$err" != *"built in"* ]] || fail "built code used under -O"

case="a compiled site module from outside whose bytecode fails the check is refused"
mkdir -p "$tmpdir/zvc"
run -- -c '
import marshal, imp, sys
data = bytearray(marshal.dumps(compile("x = 1\n", "site.zv", "exec")))
data[26] = 255   # the first instruction of the code string: no such opcode
with open(sys.argv[1], "wb") as f:
    f.write(imp.get_magic() + bytes(4) + bytes(data))
' "$tmpdir/zvc/site.zvc"
expect_status 0
run ZELVANPATH="$tmpdir/zvc" -- -c 'print("ran")'
expect_status 0; expect_out $'ran\n'; expect_err "'import site' failed; use -v for traceback"$'\n'
finish
