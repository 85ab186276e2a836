# The zip importer from the command line: a runnable archive, the -v and -vv lines of
# imports from an archive, and compiled members under -O.
source "$(dirname "$0")/check.bash"

arc=$tmpdir/app.zip
cat > "$tmpdir/make.zv" <<'ZV'
import sys
sys.path.insert(0, sys.argv[2])
from zipwriter import Member, build, compiled
arc = sys.argv[1]
members = [
    Member("__main__.zv", "import sys, helper\nprint('main of', sys.argv[1:], helper.word)\n"),
    Member("helper.zv", "word = 'helped'\n", deflate=True),
    Member("stamped.zvc", compiled("kind = 'compiled'\n", "stamped.zv", mtime=1)),
    Member("stamped.zv", "kind = 'source'\n"),
    Member("magic.zvc", compiled("kind = 'compiled'\n", "magic.zv", magic=b"\x01\x02\r\n")),
    Member("magic.zv", "kind = 'source'\n"),
    Member("opt.zvc", compiled("kind = 'zvc'\n", "opt.zv")),
    Member("opt.zvo", compiled("kind = 'zvo'\n", "opt.zv")),
]
with open(arc, "wb") as f:
    f.write(build(members))
ZV
case="the test archive is written"
run -- -S "$tmpdir/make.zv" "$arc" "$(cd "$(dirname "$0")/../zipimport/support" && pwd)"
expect_status 0; expect_err ""

case="an archive runs as a script through its __main__"
run TZ=UTC0 -- -S "$arc" one two
expect_status 0; expect_out $'main of [\'one\', \'two\'] helped\n'

case="-v reports the directory, zlib and each module loaded from the archive"
run TZ=UTC0 -- -S -v -c "import sys; sys.path.insert(0, '$arc'); import helper, stamped, magic"
expect_status 0
expect_err_has "# zipimport: found 8 names in $arc"
expect_err_has "# zipimport: zlib available"
expect_err_has "import helper # loaded from Zip $arc/helper.zv"
expect_err_has "# $arc/stamped.zvc has bad mtime"
expect_err_has "import stamped # loaded from Zip $arc/stamped.zv"
expect_err_has "# $arc/magic.zvc has bad magic"

case="-vv lists each member tried"
run TZ=UTC0 -- -S -vv -c "import sys; sys.path.insert(0, '$arc'); import helper"
expect_err_has "# trying $arc/helper/__init__.zvc"
expect_err_has "# trying $arc/helper.zvo"
expect_err_has "# trying $arc/helper.zv"

case="compiled members: .zvc first, .zvo first under -O"
run TZ=UTC0 -- -S -c "import sys; sys.path.insert(0, '$arc'); import opt; print(opt.kind)"
expect_out $'zvc\n'
run TZ=UTC0 -- -S -O -c "import sys; sys.path.insert(0, '$arc'); import opt; print(opt.kind)"
expect_out $'zvo\n'

finish
