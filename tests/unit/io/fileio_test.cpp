// open(), FileIO and the _IOBase behaviour it inherits: modes and their messages, the
// closed-file errors, reading, writing, seeking and truncating real files.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "io/fake_raw.hpp"
#include "io/io_support.hpp"
#include "support/runtime.hpp"

namespace {

// Checks file opening, FileIO, the bare base classes and finalization against real files, pipes
// and native stream objects. Three tables of scripts run through iotest::run, which yields the
// answer in r as text or a text opening with '!' for an exception. The open and FileIO tables
// first pass through with_files, which prepares the files and binds their paths; the base-class
// table needs none. The remaining tests work from C++ because they inspect descriptors,
// permissions, pipe state or reference counts that a script's answer alone would not show.
struct Case {
    const char* src;
    const char* expected;
};

// Each snippet sees TEN (the digits 0 to 9), LINES (three 3-byte lines) and NEW (a path
// that does not exist until a snippet creates it).
std::string with_files(const char* src) {
    // Gives each call its own name, new0, new1 and so on, so a file created by one script is not
    // found by the next one expecting it to be absent.
    static int serial = 0;
    // Both files are written anew for every script because some scripts change them: appending
    // b'ab' to TEN leaves it 12 bytes long, which would upset later rows that count on 10.
    iotest::make_file("ten", "0123456789");
    iotest::make_file("lines", "ab\ncd\nef\n");
    std::string fresh = "new" + std::to_string(serial++);
    // The paths are defined in script lines placed before the snippet, so a row uses them as plain
    // names. TMP must already be known to the script at this point.
    return "TEN = TMP + 'ten'\nLINES = TMP + 'lines'\nNEW = TMP + '" + fresh + "'\n" + src;
}

class OpenCases : public ::testing::TestWithParam<Case> {};

TEST_P(OpenCases, Run) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // The failure message shows the bare snippet, without the path lines put in front of it.
    EXPECT_EQ(iotest::run(with_files(GetParam().src)), GetParam().expected) << GetParam().src;
}

// Two similar messages are told apart by their first letter: 'rw' names two modes and gets the
// lower-case 'must', while '' and 'b' name none and get 'Must'. In binary mode, buffering=0 gives
// the FileIO itself, and buffering=1 still gives a BufferedReader. Append opens at the end, so
// tell() is 10 on the ten-byte file, and the raw mode reads back as 'wb'.
const Case kOpenCases[] = {
    {"r = io.open(TEN, 'rw')", "!ValueError: must have exactly one of read/write/append mode"},
    {"r = io.open(TEN, 'rr')", "!ValueError: invalid mode: 'rr'"},
    {"r = io.open(TEN, 'rx')", "!ValueError: invalid mode: 'rx'"},
    {"r = io.open(TEN, 'rbb')", "!ValueError: invalid mode: 'rbb'"},
    {"r = io.open(TEN, '')", "!ValueError: Must have exactly one of read/write/append mode"},
    {"r = io.open(TEN, 'b')", "!ValueError: Must have exactly one of read/write/append mode"},
    {"r = io.open(TEN, 'Uw')", "!ValueError: can't use U and writing mode at once"},
    {"r = io.open(TEN, 'Ua')", "!ValueError: can't use U and writing mode at once"},
    {"r = io.open(TEN, 'rtb')", "!ValueError: can't have text and binary mode at once"},
    {"r = io.open(3.5)", "!TypeError: integer argument expected, got float"},
    {"r = io.open([1])", "!TypeError: invalid file: [1]"},
    {"r = io.open(TEN, 'rb', encoding='latin-1')", "!ValueError: binary mode doesn't take an encoding argument"},
    {"r = io.open(TEN, 'rb', errors='strict')", "!ValueError: binary mode doesn't take an errors argument"},
    {"r = io.open(TEN, 'rb', newline='')", "!ValueError: binary mode doesn't take a newline argument"},
    {"r = io.open(TEN, 'r', buffering=0)", "!ValueError: can't have unbuffered text I/O"},
    {"f = io.open(TEN, 'rb', buffering=0)\nr = (f.__class__ is io.FileIO, f.read())", "(True, b'0123456789')"},
    {"f = io.open(TEN, 'rb', buffering=1)\nr = (f.__class__ is io.BufferedReader, f.read(3))", "(True, b'012')"},
    {"f = io.open(TEN, 'rb')\nr = (f.__class__ is io.BufferedReader, f.raw.mode, f.mode)", "(True, 'rb', 'rb')"},
    {"f = io.open(NEW, 'wb')\nr = (f.__class__ is io.BufferedWriter, f.write(b'xy'), f.close(), io.open(NEW, 'rb').read())",
     "(True, 2, None, b'xy')"},
    {"f = io.open(TEN, 'ab')\nr = (f.__class__ is io.BufferedWriter, f.tell(), f.raw.mode)", "(True, 10, 'wb')"},
    {"f = io.open(TEN, 'r+b')\nr = (f.__class__ is io.BufferedRandom, f.raw.mode)", "(True, 'rb+')"},
    {"f = io.open(TEN, 'rb', closefd=False)", "!ValueError: Cannot use closefd=False with file name"},
};

INSTANTIATE_TEST_SUITE_P(Table, OpenCases, ::testing::ValuesIn(kOpenCases));

class FileIOCases : public ::testing::TestWithParam<Case> {};

TEST_P(FileIOCases, Run) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // Rows of this table run against freshly written files as well, so an append or truncate in
    // one row cannot reach another.
    EXPECT_EQ(iotest::run(with_files(GetParam().src)), GetParam().expected) << GetParam().src;
}

// The first row opens NEW + m, a separate path for each mode. truncate() without a size cuts at
// the position: after seek(2), b'hello' becomes b'he'. truncate(0) empties the file but leaves the
// position at 5. seek(-2, 2) on ten bytes lands at 8, leaving b'89' to read. readlines(5) has 3
// bytes after the first line and 6 after the second, so it stops there. Where two objects share
// one descriptor, closefd decides whether closing one breaks the other.
const Case kFileIOCases[] = {
    {"r = [io.FileIO(NEW + m, m).mode for m in ('w', 'a', 'w+', 'a+')] + [io.FileIO(TEN, m).mode for m in ('r', 'r+')]",
     "['wb', 'wb', 'rb+', 'rb+', 'rb', 'rb+']"},
    {"r = (io.FileIO(TEN, 'r+').readable(), io.FileIO(TEN, 'r+').writable(), io.FileIO(TEN, 'a').readable())",
     "(True, True, False)"},
    {"r = io.FileIO(TEN, 'rw')", "!ValueError: Must have exactly one of read/write/append mode"},
    {"r = io.FileIO(TEN, 'rr')", "!ValueError: Must have exactly one of read/write/append mode"},
    {"r = io.FileIO(TEN, '+')", "!ValueError: Must have exactly one of read/write/append mode"},
    {"r = io.FileIO(TEN, 'r++')", "!ValueError: Must have exactly one of read/write/append mode"},
    {"r = io.FileIO(TEN, 'rt')", "!ValueError: invalid mode: rt"},
    {"r = io.FileIO(-1)", "!ValueError: Negative filedescriptor"},
    {"r = io.FileIO(1.0)", "!TypeError: integer argument expected, got float"},
    {"r = io.FileIO(TEN, closefd=False)", "!ValueError: Cannot use closefd=False with file name"},
    {"try:\n    io.FileIO(NEW)\nexcept IOError as e:\n    r = (e.errno, e.strerror, e.filename == NEW)", "(2, 'No such file or directory', True)"},
    // Without closefd the descriptor outlives the object that adopted it.
    {"f = io.FileIO(TEN)\ng = io.FileIO(f.fileno(), closefd=False)\nr = (g.closefd, g.close(), g.closed, f.read(2))",
     "(False, None, True, b'01')"},
    {"f = io.FileIO(TEN)\ng = io.FileIO(f.fileno())\ng.close()\nr = f.read(2)", "!IOError: [Errno 9] Bad file descriptor"},
    {"f = io.FileIO(TEN)\nr = (f.read(0), f.read(3), f.read(), f.read(10), f.read(None))",
     "(b'', b'012', b'3456789', b'', b'')"},
    {"f = io.FileIO(TEN)\nr = (f.read(None), f.tell())", "(b'0123456789', 10)"},
    {"r = io.FileIO(TEN).read(1.5)", "!TypeError: 'float' object cannot be interpreted as an integer"},
    {"r = io.FileIO(TEN).read('x')", "!TypeError: integer argument expected, got 'str'"},
    {"f = io.FileIO(TEN, 'a')\nr = (f.tell(), f.write(b'ab'), f.tell())", "(10, 2, 12)"},
    {"f = io.FileIO(NEW, 'w')\nf.write(b'hello')\nf.close()\nf = io.FileIO(NEW, 'w')\nf.close()\nr = io.FileIO(NEW).read()",
     "b''"},
    {"f = io.FileIO(NEW, 'w')\nf.write(b'hello')\nf.seek(2)\nr = (f.truncate(), f.tell(), io.FileIO(NEW).read())",
     "(2, 2, b'he')"},
    {"f = io.FileIO(NEW, 'w')\nf.write(b'hello')\nr = (f.truncate(0), f.tell(), io.FileIO(NEW).read())",
     "(0, 5, b'')"},
    {"r = io.FileIO(TEN).truncate()", "!ValueError: File not open for writing"},
    {"r = io.FileIO(TEN).write(b'x')", "!ValueError: File not open for writing"},
    {"r = io.FileIO(NEW, 'w').read()", "!ValueError: File not open for reading"},
    {"r = io.FileIO(TEN).seek(1.5)", "!TypeError: an integer is required"},
    {"r = io.FileIO(TEN).seek(0, 7)", "!IOError: [Errno 22] Invalid argument"},
    {"f = io.FileIO(TEN)\nr = (f.seek(4), f.read(1), f.seek(-2, 2), f.read(), f.tell(1, 2))", "(4, b'4', 8, b'89', 10)"},
    {"f = io.FileIO(TEN)\nr = (f.seekable(), f.isatty(), f.fileno() >= 0)", "(True, False, True)"},
    {"f = io.FileIO(TEN)\nf.close()\nr = repr(f)", "'<_io.FileIO [closed]>'"},
    {"f = io.FileIO(TEN)\nr = repr(f) == \"<_io.FileIO name=%r mode='rb'>\" % TEN", "True"},
    {"f = io.FileIO(TEN)\ndel f.name\nr = repr(f) == \"<_io.FileIO fd=%d mode='rb'>\" % f.fileno()", "True"},
    {"f = io.FileIO(TEN)\nf.close()\nr = (f.closed, f.close())", "(True, None)"},
    {"f = io.FileIO(TEN)\nf.close()\nr = f.read()", "!ValueError: I/O operation on closed file"},
    {"f = io.FileIO(TEN)\nf.close()\nr = f.fileno()", "!ValueError: I/O operation on closed file"},
    {"f = io.FileIO(TEN)\nf.close()\nr = f.seekable()", "!ValueError: I/O operation on closed file"},
    // readall called directly checks nothing: the read itself fails.
    {"f = io.FileIO(TEN)\nf.close()\nr = f.readall()", "!IOError: [Errno 9] Bad file descriptor"},
    // The base class's close set its marker, which the base flush refuses.
    {"f = io.FileIO(TEN)\nf.close()\nr = f.flush()", "!ValueError: I/O operation on closed file."},
    {"f = io.FileIO(TEN)\nf.close()\nr = f.__enter__()", "!ValueError: I/O operation on closed file."},
    {"with io.FileIO(TEN) as f:\n    a = f.read(2)\nr = (a, f.closed)", "(b'01', True)"},
    // Line reading of _IOBase, one byte per read call.
    {"f = io.FileIO(LINES)\nr = (f.readline(), f.readline(0), f.readline(1), f.readlines())",
     "(b'ab\\n', b'', b'c', [b'd\\n', b'ef\\n'])"},
    {"r = (io.FileIO(LINES).readlines(5), io.FileIO(LINES).readlines(0), io.FileIO(LINES).readlines(-1))",
     "([b'ab\\n', b'cd\\n'], [b'ab\\n', b'cd\\n', b'ef\\n'], [b'ab\\n', b'cd\\n', b'ef\\n'])"},
    {"r = list(io.FileIO(LINES))", "[b'ab\\n', b'cd\\n', b'ef\\n']"},
    {"r = io.FileIO(LINES).readline(None)", "b'ab\\n'"},
    {"r = io.FileIO(LINES).readline(2.5)", "!TypeError: 'float' object cannot be interpreted as an integer"},
    {"f = io.FileIO(NEW, 'w')\nf.writelines([b'ab', b'cd'])\nr = io.FileIO(NEW).read()", "b'abcd'"},
    {"r = io.FileIO(NEW, 'w')._checkReadable()", "!IOError: File or stream is not readable."},
    {"r = io.FileIO(TEN)._checkWritable()", "!IOError: File or stream is not writable."},
    {"r = (io.FileIO(TEN)._checkReadable(), io.FileIO(TEN)._checkSeekable(), io.FileIO(TEN)._checkClosed())",
     "(True, True, None)"},
    // readall reads one growing result, larger than any single chunk.
    {"f = io.FileIO(NEW, 'w')\nf.write(b'x' * 100000)\nf.close()\nr = len(io.FileIO(NEW).read())", "100000"},
};

INSTANTIATE_TEST_SUITE_P(Table, FileIOCases, ::testing::ValuesIn(kFileIOCases));

class IOBaseCases : public ::testing::TestWithParam<Case> {};

TEST_P(IOBaseCases, Run) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // These scripts touch no files, so the source is run as it stands, without the path
    // definitions.
    EXPECT_EQ(iotest::run(GetParam().src), GetParam().expected) << GetParam().src;
}

// Calling tell() on the bare base is expected to name seek, not tell, in its message. The third
// argument of BlockingIOError is the count of characters written: it is 0 when left out, 5 when
// given as 5, and can be assigned later, as the change to 7 shows.
const Case kIOBaseCases[] = {
    {"b = io._IOBase()\nr = (b.closed, b.close(), b.closed, b.close())", "(False, None, True, None)"},
    {"b = io._IOBase()\nb.close()\nr = b.flush()", "!ValueError: I/O operation on closed file."},
    {"b = io._IOBase()\nr = (b.seekable(), b.readable(), b.writable(), b.isatty(), b.flush())",
     "(False, False, False, False, None)"},
    {"r = io._IOBase().seek(0)", "!UnsupportedOperation: seek"},
    {"r = io._IOBase().tell()", "!UnsupportedOperation: seek"},
    {"r = io._IOBase().truncate()", "!UnsupportedOperation: truncate"},
    {"r = io._IOBase().fileno()", "!UnsupportedOperation: fileno"},
    {"r = io._BufferedIOBase().read()", "!UnsupportedOperation: read"},
    {"r = io._BufferedIOBase().detach()", "!UnsupportedOperation: detach"},
    // UnsupportedOperation is both a ValueError and an IOError.
    {"try:\n    io._IOBase().seek(0)\nexcept ValueError:\n    a = 1\ntry:\n    io._IOBase().seek(0)\nexcept IOError:\n"
     "    b = 2\nr = (a, b)",
     "(1, 2)"},
    {"r = io._IOBase()._checkSeekable()", "!IOError: File or stream is not seekable."},
    {"e = io.BlockingIOError(11, 'would block')\nf = io.BlockingIOError(11, 'would block', 5)\n"
     "r1 = (e.characters_written, f.characters_written, e.errno, e.strerror)\ne.characters_written = 7\n"
     "r = (r1, e.characters_written, isinstance(e, IOError))",
     "((0, 5, 11, 'would block'), 7, True)"},
    {"r = io.BlockingIOError(11)", "!TypeError: BlockingIOError() takes at least 2 arguments (1 given)"},
};

INSTANTIATE_TEST_SUITE_P(Table, IOBaseCases, ::testing::ValuesIn(kIOBaseCases));

// Counts the directory entries the kernel lists for this process's descriptors. The total includes
// '.', '..' and the descriptor opened for the listing itself, so three open descriptors give 6.
// Only the difference between two calls has a meaning.
int open_descriptors() {
    int n = 0;
    if (DIR* d = opendir("/proc/self/fd")) {
        while (readdir(d)) n++;
        closedir(d);
    }
    return n;
}

TEST(FileIO, DirectoryIsRefusedAndLeavesNoDescriptor) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // The runtime is brought up before the first count, so that descriptors it may open while
    // starting are not taken for a leak.
    ASSERT_TRUE(iotest::ready());
    int before = open_descriptors();
    std::string out = iotest::run("r = io.FileIO(TMP)");
    // rfind with start 0 can only match at the beginning, so this is a prefix test: the text after
    // the fixed message, such as a path, is left open.
    EXPECT_EQ(out.rfind("!IOError: [Errno 21] Is a directory", 0), 0u) << out;
    // The open of a directory for reading succeeds at system level, so refusing it must also close
    // the descriptor; a leftover one would make this count higher by one.
    EXPECT_EQ(open_descriptors(), before);
}

TEST(FileIO, CreatedFilesGetTheUmaskedDefaultPermissions) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // The mask belongs to the whole process, so the old value is kept and put back right after the
    // script, ahead of the ASSERT that could leave the test early. Permissions are applied only
    // when a file is created, so 'perm' must not exist beforehand.
    mode_t old = umask(022);
    EXPECT_EQ(iotest::run("f = io.FileIO(TMP + 'perm', 'w')\nf.close()\nr = 1"), "1");
    umask(old);
    struct stat st;
    ASSERT_EQ(stat((iotest::tmp_dir() + "perm").c_str(), &st), 0);
    // The mask 0777 drops the file-type bits. A requested 0666 under umask 022 becomes 0666 & ~022
    // = 0644.
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

// The write end stays open throughout. Were it closed, an empty pipe would mean end of file, and
// the reads would give b'' rather than None.
TEST(FileIO, NonBlockingPipeReadsGiveNone) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The current flags are read first and O_NONBLOCK is added to them, so the other flags
    // survive.
    fcntl(fds[0], F_SETFL, fcntl(fds[0], F_GETFL) | O_NONBLOCK);
    // closefd=False lets the descriptor outlive the script's object; the second script wraps the
    // same number again, and the test closes it itself.
    std::string src = "f = io.FileIO(" + std::to_string(fds[0]) + ", closefd=False)\nr = (f.read(4), f.readall())";
    EXPECT_EQ(iotest::run(src), "(None, None)");
    // What readall got before the pipe would block is returned, not lost.
    ASSERT_EQ(write(fds[1], "abc", 3), 3);
    // readall takes the 3 waiting bytes and then meets a read that would block, which ends it with
    // b'abc'. The following read() finds nothing at all and gives None.
    EXPECT_EQ(iotest::run("f = io.FileIO(" + std::to_string(fds[0]) + ", closefd=False)\nr = (f.readall(), f.read())"),
              "(b'abc', None)");
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

namespace {

using zv::Ref;
using iotest::show;

// Each inner block ends the life of a Ref, so the finalizer runs at its closing brace and the
// checks after it see the result. The three parts cover an open stream, one already closed, and
// one that its own close stores in a list.
TEST(IOBaseFinalizer, ClosesAnOpenStreamOnceAndKeepsOneThatCloseRevived) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ASSERT_TRUE(iotest::ready());
    int closes = 0;
    {
        Ref plain = iotest::make_keeper(nullptr, &closes);
        ASSERT_TRUE(plain) << show(nullptr);
    }
    // No script or test line called close, so this one call came from the finalizer.
    EXPECT_EQ(closes, 1);

    // An error pending while the stream dies survives its close.
    closes = 0;
    {
        Ref closed = iotest::make_keeper(nullptr, &closes);
        // This explicit call accounts for the single close expected below; the finalizer must see
        // the closed marker and not call close again.
        EXPECT_EQ(show(ZvObject_CallMethod(closed.get(), "close", nullptr)), "None");
        // Set inside the block so that the error is already pending when the stream is destroyed
        // at the brace.
        ZvErr_SetString(ZvExc_KeyError, "kept");
    }
    EXPECT_EQ(closes, 1);
    EXPECT_EQ(show(nullptr), "!KeyError: 'kept'");

    closes = 0;
    // Declared after closes and therefore destroyed before it, so the counter is still valid when
    // the list lets go of the stream at the end of the test.
    Ref keep = Ref::steal(ZvList_New(0));
    {
        Ref revived = iotest::make_keeper(keep.get(), &closes);
        ASSERT_TRUE(revived);
    }
    EXPECT_EQ(closes, 1);
    // The list must hold exactly the one stream that close put there while it was being finalized.
    ASSERT_EQ(ZvList_GET_SIZE(keep.get()), 1);
    ZvObject* back = ZvList_GET_ITEM(keep.get(), 0);
    // A count of 1 means the list is the only owner: no reference taken during finalization was
    // left behind, and none that the list relies on was dropped.
    EXPECT_EQ(Zv_REFCNT(back), 1);
    EXPECT_EQ(show(ZvObject_GetAttrString(back, "closed")), "True");
}

}  // namespace
