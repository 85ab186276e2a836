# Options and environment variables as the program sees them in sys.flags (and
# __debug__, the -O suffix, the -b warnings); ZELVAN* variables raise their flag to at
# least 1 and are ignored under -E.
source "$(dirname "$0")/check.bash"
probe='import sys; f = sys.flags; print(f.bytes_warning, f.dont_write_bytecode, f.debug, f.ignore_environment, f.optimize, f.no_user_site, f.verbose, f.inspect, f.interactive, f.no_site, __debug__)'

case="each option sets its flag, repeated options count"
#  options | bytes dwb debug ignore_env optimize no_user_site verbose inspect interactive no_site __debug__
while IFS='|' read -r options want; do
  run -- $options -c "$probe"
  expect_status 0
  expect_out "$want"$'\n'
done <<'TABLE'
-S|0 0 0 0 0 0 0 0 0 1 True
-S -b|1 0 0 0 0 0 0 0 0 1 True
-S -bb|2 0 0 0 0 0 0 0 0 1 True
-S -B|0 1 0 0 0 0 0 0 0 1 True
-S -dd|0 0 2 0 0 0 0 0 0 1 True
-S -E|0 0 0 1 0 0 0 0 0 1 True
-S -O|0 0 0 0 1 0 0 0 0 1 False
-S -OO|0 0 0 0 2 0 0 0 0 1 False
-S -s|0 0 0 0 0 1 0 0 0 1 True
-S -i|0 0 0 0 0 0 0 1 1 1 True
-SbBd|1 1 1 0 0 0 0 0 0 1 True
TABLE

case="the environment: numbers raise the flag to at least 1, empty values are ignored"
run ZELVANDEBUG=3 ZELVANOPTIMIZE=x ZELVANVERBOSE=0 ZELVANDONTWRITEBYTECODE=2 ZELVANNOUSERSITE=1 -- -S -c 'import sys; f = sys.flags; print(f.debug, f.optimize, f.verbose, f.dont_write_bytecode, f.no_user_site, sys.dont_write_bytecode)'
expect_status 0; expect_out $'3 1 1 2 1 True\n'
run ZELVANDEBUG= ZELVANOPTIMIZE= ZELVANNOUSERSITE= -- -S -c 'import sys; f = sys.flags; print(f.debug, f.optimize, f.no_user_site)'
expect_out $'0 0 0\n'
run ZELVANDEBUG=1 -- -d -d -d -S -c 'import sys; print(sys.flags.debug)'
expect_out $'3\n'

case="-E ignores every ZELVAN* variable"
run ZELVANDEBUG=3 ZELVANOPTIMIZE=1 ZELVANVERBOSE=1 ZELVANDONTWRITEBYTECODE=1 ZELVANNOUSERSITE=1 ZELVANPATH=/zv_x -- -E -S -c 'import sys; f = sys.flags; print(f.debug, f.optimize, f.verbose, f.dont_write_bytecode, f.no_user_site, "/zv_x" in sys.path)'
expect_status 0; expect_out $'0 0 0 0 0 False\n'; expect_err ""

case="-O looks for .zvo compiled files"
run -- -S -O -c 'import imp; print(imp.get_suffixes()[-1])'
expect_out $'(\'.zvo\', \'rb\', 2)\n'

case="-b warns about str(bytes) and bytes == str, -bb makes them errors"
run -- -S -c 'print(str(b"x"), b"x" == "x")'
expect_status 0; expect_out $'b\'x\' False\n'; expect_err ""
run -- -S -b -c 'print(str(b"x"), b"x" == "x")'
expect_status 0; expect_out $'b\'x\' False\n'
expect_err $'-c:1: BytesWarning: str() on a bytes instance\n-c:1: BytesWarning: Comparison between bytes and string\n'
run -- -S -bb -c 'print(b"x" == "x")'
expect_status 1; expect_out ""; expect_err_has $'BytesWarning: Comparison between bytes and string\n'

finish
