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

finish
