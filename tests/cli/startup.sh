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

case="a start-up module imports as from its text, then from its compiled file: the same traces, files and names"
site_file=$("$ZELVAN" -c 'import site; print(site.__file__)')
copy="$tmpdir/copy"
mkdir -p "$copy"
cp "$site_file" "$copy/site.zv"
names='import site; print(site.__file__, site._Helper.__repr__.__code__.co_filename)'
run ZELVANPATH="$copy" -- -v -c "$names"
expect_status 0; expect_out "$copy/site.zv $copy/site.zv"$'\n'
expect_err_has "import site # from $copy/site.zv"$'\n'
[ -f "$copy/site.zvc" ] || fail "no compiled file written beside the copy"
run ZELVANPATH="$copy" -- -v -c "$names"
expect_status 0; expect_out "$copy/site.zv $copy/site.zv"$'\n'
expect_err_has "# $copy/site.zvc matches $copy/site.zv"$'\n'"import site # precompiled from $copy/site.zvc"$'\n'

# damage FILE: keeps the 8-byte header (magic and source stamp), replaces the code.
damage() { head -c 8 "$1" > "$1.new"; printf 'c\377\377' >> "$1.new"; mv "$1.new" "$1"; }

case="beside the text it was built from, the code in the executable stands in for the compiled file's body"
damage "$copy/site.zvc"
run ZELVANPATH="$copy" -- -c 'print(repr(help))'
expect_status 0; expect_out $'Type help(object) for help about object.\n'; expect_err ""

case="an optimised run reads the start-up modules' compiled files, and checks them"
run ZELVANPATH="$copy" -- -O -c 'print(__debug__)'
expect_status 0; expect_out $'False\n'; expect_err ""
damage "$copy/site.zvo"
run ZELVANPATH="$copy" -- -O -c 'print(__debug__)'
expect_status 0; expect_out $'False\n'; expect_err "'import site' failed; use -v for traceback"$'\n'

case="a compiled file cut short inside its header is stale and is written again"
for cut in 2 6; do
  head -c "$cut" "$copy/site.zvc" > "$copy/site.zvc.new"; mv "$copy/site.zvc.new" "$copy/site.zvc"
  run ZELVANPATH="$copy" -- -v -c 'print(repr(help))'
  expect_status 0; expect_out $'Type help(object) for help about object.\n'
  if [ "$cut" = 2 ]; then expect_err_has "# $copy/site.zvc has bad magic"$'\n'
  else expect_err_has "# $copy/site.zvc has bad mtime"$'\n'; fi
  expect_err_has "import site # from $copy/site.zv"$'\n'"# wrote $copy/site.zvc"$'\n'
done

case="a start-up module loaded through a program's open file runs its text"
run ZELVANPATH="$copy" -- -c '
import imp, sys
f = open(sys.argv[1], "rb")
f.read(5)
m = imp.load_source("site", sys.argv[1], f)
print(m.__file__ == sys.argv[1], repr(m._Helper()))
' "$copy/site.zv"
expect_status 0; expect_out $'True Type help(object) for help about object.\n'; expect_err ""

case="a changed copy of a start-up module runs its own text, of another length or of the same"
# The compiled files go: a stamp of the same second would still match the changed text.
rm -f "$copy/site.zvc" "$copy/site.zvo"
printf 'import builtins\nbuiltins.marker = "changed"\n' >> "$copy/site.zv"
run ZELVANPATH="$copy" -- -B -v -c 'print(marker)'
expect_status 0; expect_out $'changed\n'
expect_err_has "import site # from $copy/site.zv"$'\n'
sed 's/Type help(object)/Type HELP(object)/' "$site_file" > "$copy/site.zv"
run ZELVANPATH="$copy" -- -B -c 'print(repr(help))'
expect_status 0; expect_out $'Type HELP(object) for help about object.\n'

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

case="after start-up in a UTF-8 locale: the modules in sys.modules, and the names of the start-up modules in their dicts' order"
names_dir="$(dirname "$0")/../lib"
run LC_ALL=C.UTF-8 -- "$names_dir/startup_names.zv"
expect_status 0; expect_out "$(cat "$names_dir/startup_names.out")"$'\n'; expect_err ""

case="imported from the library directory by its own relative name, a start-up module's code objects each keep the name they read"
pushd "$(dirname "$site_file")" > /dev/null
run ZELVANPATH=":" -- -c 'import site; f = site._Helper.__repr__.__code__; g = site._Printer.__repr__.__code__; print(site.__file__, f.co_filename, f.co_filename is g.co_filename)'
popd > /dev/null
expect_status 0; expect_out $'site.zv site.zv False\n'; expect_err ""
case="a small stack limit ends start-up in the fatal error or lets it finish, never in a crash"
for kib in 32 40 48; do
  (ulimit -s "$kib"; exec "$ZELVAN" -c pass </dev/null >"$tmpdir/out" 2>"$tmpdir/err")
  status=$?; err=$(cat "$tmpdir/err")
  if [ "$status" != 0 ]; then expect_status 134; expect_err_has "Fatal Zelvan error: "; fi
done

finish
