// The buffered streams: reading, writing, random access and the pair, over real files, over
// a native raw stream that records every call, and against a plain model of the file.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>
#include <string>

#include "io/fake_raw.hpp"
#include "io/io_support.hpp"
#include "support/runtime.hpp"
#include "zv_io.h"

using zv::Ref;
using iotest::FakeRawState;
using iotest::show;

namespace {

// One row of the table: a script and the text its outcome must have. A script leaves its result in
// r, and expected holds the repr of r, or an exclamation mark followed by the exception type and
// message when the script raises.
struct Case {
    const char* src;
    const char* expected;
};

// Puts path assignments in front of a script. The three input files are written for each case
// because some scripts change TEN through 'r+', and the next case must again find ten digits
// there. NEW only gets a name, which the counter keeps distinct within the process (bnew0, bnew1
// and so on); the script itself creates the file by opening it with 'w'. The prefix ends in a
// newline, so src must start as an unindented statement.
std::string with_files(const char* src) {
    static int serial = 0;
    iotest::make_file("ten", "0123456789");
    iotest::make_file("lines", "ab\ncd\nef\n0123456789\nlast");
    iotest::make_file("big", std::string(20000, 'z'));
    std::string fresh = "bnew" + std::to_string(serial++);
    return "TEN = TMP + 'ten'\nLINES = TMP + 'lines'\nBIG = TMP + 'big'\nNEW = TMP + '" + fresh + "'\n" + src;
}

class BufferedCases : public ::testing::TestWithParam<Case> {};

// The script without its prefix is added to the failure message, since the generated test name
// carries only the row's index.
TEST_P(BufferedCases, Run) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    EXPECT_EQ(iotest::run(with_files(GetParam().src)), GetParam().expected) << GetParam().src;
}

// Several rows depend on exact buffer arithmetic. With BIG, read(10) pulls in 8192 bytes, so
// raw.tell() is 8192 while tell() is 10, and seek(20) lands in that read-ahead without moving the
// raw stream. With a writer of size 4, 'ab' fits, but 'cde' would make 5 bytes, so 'ab' goes to
// the file and 'cde' stays pending: tell() is 5 while the file shows only 'ab'. Changing a size or
// the order of calls in a row changes what it exercises.
const Case kCases[] = {
    // Reading.
    {"f = io.BufferedReader(io.FileIO(TEN))\nr = (f.read(0), f.read(3), f.peek(), f.tell(), f.read(None), f.read())",
     "(b'', b'012', b'3456789', 3, b'3456789', b'')"},
    {"r = io.BufferedReader(io.FileIO(TEN)).read(-2)", "!ValueError: read length must be positive or -1"},
    {"f = io.BufferedReader(io.FileIO(TEN))\nr = (f.read(2), f.read1(5), f.read1(0), f.read1(100), f.read1(1))",
     "(b'01', b'23456', b'', b'789', b'')"},
    {"r = io.BufferedReader(io.FileIO(TEN)).read1(-1)", "!ValueError: read length must be positive"},
    {"r = io.BufferedReader(io.FileIO(TEN)).read1()", "!TypeError: read1() takes exactly 1 argument (0 given)"},
    {"f = io.BufferedReader(io.FileIO(TEN))\nr = (f.peek(), f.peek(1), f.read(10), f.peek())", "(b'0123456789', b'0123456789', b'0123456789', b'')"},
    {"f = io.BufferedReader(io.FileIO(LINES))\n"
     "r = (f.readline(0), f.readline(), f.readline(1), f.readline(), f.readline(5), f.readline(), f.readline(), f.readline())",
     "(b'', b'ab\\n', b'c', b'd\\n', b'ef\\n', b'0123456789\\n', b'last', b'')"},
    {"f = io.BufferedReader(io.FileIO(LINES), 4)\nr = (f.readline(), f.readline(), f.readline(), f.readline(7), f.readline())",
     "(b'ab\\n', b'cd\\n', b'ef\\n', b'0123456', b'789\\n')"},
    {"r = list(io.BufferedReader(io.FileIO(LINES), 5))", "[b'ab\\n', b'cd\\n', b'ef\\n', b'0123456789\\n', b'last']"},
    {"r = io.BufferedReader(io.FileIO(LINES)).readlines()", "[b'ab\\n', b'cd\\n', b'ef\\n', b'0123456789\\n', b'last']"},
    // Seeking inside the read-ahead, and beyond it.
    {"f = io.BufferedReader(io.FileIO(BIG))\nr = (f.read(10), f.tell(), f.raw.tell(), f.seek(20), f.raw.tell(), f.tell())",
     "(b'zzzzzzzzzz', 10, 8192, 20, 8192, 20)"},
    {"f = io.BufferedReader(io.FileIO(TEN), 4)\nr = (f.read(1), f.seek(8), f.read(), f.seek(-3, 2), f.read(1), f.seek(-2, 1), f.read())",
     "(b'0', 8, b'89', 7, b'7', 6, b'6789')"},
    {"r = io.BufferedReader(io.FileIO(TEN)).seek(0, 3)", "!ValueError: whence must be between 0 and 2, not 3"},
    {"f = io.BufferedReader(io.FileIO(TEN))\nf.close()\nr = f.seek(0, 3)", "!ValueError: whence must be between 0 and 2, not 3"},
    {"r = io.BufferedReader(io.FileIO(TEN)).seek(1.5)", "!TypeError: 'float' object cannot be interpreted as an integer"},
    // Closing, detaching, the uninitialised object.
    {"f = io.BufferedReader(io.FileIO(TEN))\nr = (f.close(), f.closed, f.raw.closed, f.close())", "(None, True, True, None)"},
    {"f = io.BufferedReader(io.FileIO(TEN))\nf.close()\nr = f.read()", "!ValueError: read of closed file"},
    {"f = io.BufferedReader(io.FileIO(TEN))\nf.close()\nr = f.readline()", "!ValueError: readline of closed file"},
    {"f = io.BufferedReader(io.FileIO(TEN))\nf.close()\nr = f.seek(0)", "!ValueError: seek of closed file"},
    {"f = io.BufferedWriter(io.FileIO(NEW, 'w'))\nf.close()\nr = f.flush()", "!ValueError: flush of closed file"},
    {"f = io.BufferedWriter(io.FileIO(NEW, 'w'))\nf.close()\nr = f.write(b'x')", "!ValueError: write to closed file"},
    {"raw = io.FileIO(TEN)\nf = io.BufferedReader(raw)\nr = (f.detach() is raw, raw.closed)", "(True, False)"},
    {"f = io.BufferedReader(io.FileIO(TEN))\nf.detach()\nr = f.read()", "!ValueError: raw stream has been detached"},
    {"f = io.BufferedReader(io.FileIO(TEN))\nf.detach()\nr = f.name", "!ValueError: raw stream has been detached"},
    {"f = io.BufferedReader(io.FileIO(TEN))\nf.detach()\nr = f.close()", "!ValueError: raw stream has been detached"},
    {"f = io.BufferedWriter(io.FileIO(NEW, 'w'))\nf.detach()\nr = f.write(b'x')", "!ValueError: raw stream has been detached"},
    {"r = io.BufferedReader.__new__(io.BufferedReader).read()", "!ValueError: I/O operation on uninitialized object"},
    // A deleted raw stream is refused, not called.
    {"f = io.BufferedReader(io.FileIO(TEN))\ndel f.raw\nr = f.read()", "!ValueError: I/O operation on uninitialized object"},
    {"r = io.BufferedReader(io.FileIO(TEN), 0)", "!ValueError: buffer size must be strictly positive"},
    {"r = io.BufferedWriter(io.FileIO(NEW, 'w'), -1)", "!ValueError: buffer size must be strictly positive"},
    {"r = io.BufferedReader(io.FileIO(NEW, 'w'))", "!IOError: File or stream is not readable."},
    {"r = io.BufferedWriter(io.FileIO(TEN))", "!IOError: File or stream is not writable."},
    {"r = io.BufferedRandom(io.FileIO(TEN))", "!IOError: File or stream is not writable."},
    {"r = io.BufferedWriter(io.FileIO(NEW, 'w'), 10, 20, 30)",
     "!TypeError: BufferedWriter() takes at most 3 arguments (4 given)"},
    {"r = repr(io.BufferedReader(io.BytesIO(b'x')))", "'<_io.BufferedReader>'"},
    {"f = io.BufferedReader(io.FileIO(TEN))\nr = (repr(f) == '<_io.BufferedReader name=%r>' % TEN, f.mode, f.name == TEN)",
     "(True, 'rb', True)"},
    {"f = io.BufferedReader(io.FileIO(TEN))\nr = (f.seekable(), f.readable(), f.writable(), f.isatty(), f.fileno() == f.raw.fileno())",
     "(True, True, False, False, True)"},
    // Writing.
    {"f = io.BufferedWriter(io.FileIO(NEW, 'w'))\nr = (f.write(b'abc'), io.FileIO(NEW).read(), f.flush(), io.FileIO(NEW).read())",
     "(3, b'', None, b'abc')"},
    {"f = io.BufferedWriter(io.FileIO(NEW, 'w'), 4)\nr = (f.write(b''), f.write(b'ab'), f.write(b'cde'), f.tell(), io.FileIO(NEW).read())",
     "(0, 2, 3, 5, b'ab')"},
    {"f = io.BufferedWriter(io.FileIO(NEW, 'w'), 4)\nf.write(b'abcdefghij')\nr = (f.tell(), io.FileIO(NEW).read())",
     "(10, b'abcdefghij')"},
    {"f = io.BufferedWriter(io.FileIO(NEW, 'w'))\nf.write(b'abcdef')\nf.seek(2)\nf.write(b'X')\nf.close()\nr = io.FileIO(NEW).read()",
     "b'abXdef'"},
    {"f = io.BufferedWriter(io.FileIO(NEW, 'w'))\nf.write(b'abcdef')\nr = (f.truncate(3), f.tell(), io.FileIO(NEW).read())",
     "(3, 6, b'abc')"},
    // Closing flushes; a dropped writer is closed (and so flushed) by its finaliser.
    {"f = io.BufferedWriter(io.FileIO(NEW, 'w'))\nf.write(b'kept')\nf.close()\nr = io.FileIO(NEW).read()", "b'kept'"},
    {"f = io.BufferedWriter(io.FileIO(NEW, 'w'))\nf.write(b'kept')\ndel f\nr = io.FileIO(NEW).read()", "b'kept'"},
    {"f = io.open(NEW, 'wb')\nf.write(b'via open')\ndel f\nr = io.open(NEW, 'rb').read()", "b'via open'"},
    {"r = io.BufferedReader(io.FileIO(TEN)).write(b'x')", "!UnsupportedOperation: write"},
    {"r = io.BufferedWriter(io.FileIO(NEW, 'w')).read()", "!UnsupportedOperation: read"},
    // Random access: one buffer holding read-ahead and pending writes at once.
    {"f = io.BufferedRandom(io.FileIO(TEN, 'r+'))\nr = (f.read(2), f.write(b'ab'), f.read1(3), f.flush(), io.FileIO(TEN).read())",
     "(b'01', 2, b'456', None, b'01ab456789')"},
    {"f = io.BufferedRandom(io.FileIO(TEN, 'r+'))\nr = (f.write(b'XY'), f.read(3), f.tell(), f.flush(), io.FileIO(TEN).read())",
     "(2, b'234', 5, None, b'XY23456789')"},
    {"f = io.BufferedRandom(io.FileIO(TEN, 'r+'))\nf.read(3)\nr = (f.truncate(), f.tell(), io.FileIO(TEN).read())",
     "(3, 3, b'012')"},
    {"f = io.BufferedRandom(io.FileIO(TEN, 'r+'), 4)\nr = (f.read(1), f.write(b'abcdef'), f.read(2), f.seek(0), f.read())",
     "(b'0', 6, b'78', 0, b'0abcdef789')"},
    {"f = io.BufferedRandom(io.FileIO(TEN, 'r+'))\nf.seek(12)\nf.write(b'!')\nf.flush()\nr = io.FileIO(TEN).read()",
     "b'0123456789\\x00\\x00!'"},
    {"f = io.BufferedRandom(io.FileIO(LINES, 'r+'))\nf.readline()\nf.write(b'CD')\nr = (f.readline(), f.tell())",
     "(b'\\n', 6)"},
    {"f = io.BufferedRandom(io.FileIO(TEN, 'r+'))\nf.write(b'ab')\nb = io.BytesIO(b'    ')\nr = (f.readinto(b.getbuffer()) if 0 else f.read(2), f.tell())",
     "(b'23', 4)"},
    // The pair forwards to its two ends.
    {"p = io.BufferedRWPair(io.FileIO(TEN), io.FileIO(NEW, 'w'))\n"
     "r = (p.read(2), p.peek(1)[:1], p.read1(2), p.write(b'zz'), p.readable(), p.writable(), p.isatty(), p.closed)",
     "(b'01', b'2', b'23', 2, True, True, False, False)"},
    {"p = io.BufferedRWPair(io.FileIO(LINES), io.FileIO(NEW, 'w'))\nr = (p.readline(), p.readline(1))", "(b'ab\\n', b'c')"},
    {"w = io.FileIO(NEW, 'w')\np = io.BufferedRWPair(io.FileIO(TEN), w)\np.write(b'out')\n"
     "r = (p.close(), p.closed, w.closed, io.FileIO(NEW).read())",
     "(None, True, True, b'out')"},
    {"r = io.BufferedRWPair(io.FileIO(NEW, 'w'), io.FileIO(NEW + 'x', 'w'))", "!IOError: File or stream is not readable."},
    {"r = io.BufferedRWPair(io.FileIO(TEN), io.FileIO(TEN))", "!IOError: File or stream is not writable."},
    {"r = io.BufferedRWPair.__new__(io.BufferedRWPair).read()", "!ValueError: I/O operation on uninitialized object"},
    {"r = io.BufferedRWPair.__new__(io.BufferedRWPair).closed", "!ValueError: I/O operation on uninitialized object"},
    {"r = io.BufferedRWPair(io.FileIO(TEN), io.FileIO(NEW, 'w')).seek(0)", "!UnsupportedOperation: seek"},
};

// Rows are numbered by position, so inserting one in the middle renames the tests after it. Copies
// of the rows stay usable because their pointers refer to string literals.
INSTANTIATE_TEST_SUITE_P(Table, BufferedCases, ::testing::ValuesIn(kCases));

// ---- Raw traffic, through the recording raw stream -----------------------------------

class BufferedRaw : public ::testing::Test {
protected:
    // A failed assertion here is fatal, and googletest then skips the test body, so no test runs
    // on an interpreter that did not start.
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        ASSERT_TRUE(iotest::ready());
    }
    // Builds a stream of the given class on a new recording raw stream. Each call replaces both
    // raw_ and state_, so a test with several streams must finish its checks on one before it
    // builds the next; counters read afterwards belong to the newest stream.
    Ref over(ZvTypeInstance* cls, const std::string& data, Zv_ssize_t size = 8192) {
        raw_ = iotest::make_fake_raw(data, &state_);
        // The call is variadic, so size has to be a Zv_ssize_t to match the 'n' in the format; a
        // plain int could be read with the wrong width.
        return Ref::steal(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(cls), "On", raw_.get(), size));
    }
    Ref raw_;
    FakeRawState* state_ = nullptr;
};

// Checks how a read is split into raw calls. For 20000 bytes with a buffer of 8192, two whole
// blocks fit, giving one raw request of 16384, and the rest needs a buffer fill. The second stream
// starts with its own empty record, so the earlier 8192 does not appear in it.
TEST_F(BufferedRaw, SmallReadFillsOnceAndLargeReadGoesDirect) {
    Ref f = over(&ZvBufferedReader_Type, std::string(20000, 'a'));
    ASSERT_TRUE(f);
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "read", "i", 0)), "b''");
    // A zero-length read must be answered before the raw stream is touched at all.
    EXPECT_TRUE(state_->reads.empty());
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "read", "i", 10)), "b'aaaaaaaaaa'");
    EXPECT_EQ(state_->reads, (std::vector<Zv_ssize_t>{8192}));

    Ref g = over(&ZvBufferedReader_Type, std::string(20000, 'b'));
    Ref all = Ref::steal(ZvObject_CallMethod(g.get(), "read", "i", 20000));
    ASSERT_TRUE(all);
    EXPECT_EQ(ZvBytes_GET_SIZE(all.get()), 20000);
    // The block part goes straight into the result; one fill serves the remaining 3616.
    EXPECT_EQ(state_->reads, (std::vector<Zv_ssize_t>{16384, 8192}));
}

// A raw stream that has nothing to give yet answers None, which read() passes on so that the
// caller can tell it from the b'' of end of file. peek() and read1() make no such distinction and
// give b''. The flag stays set for all three calls.
TEST_F(BufferedRaw, WouldBlockReadGivesNone) {
    Ref f = over(&ZvBufferedReader_Type, "data");
    state_->read_none = true;
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "read", "i", 3)), "None");
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "peek", nullptr)), "b''");
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "read1", "i", 2)), "b''");
}

TEST_F(BufferedRaw, ReadintoCountsOutsideTheRegionAreRefused) {
    Ref f = over(&ZvBufferedReader_Type, "data");
    // The limit is the region offered to the raw stream, not the size the caller asked for:
    // read(1) offers the whole buffer of 8192, so 9000 is out of range. Accepting it would make
    // the buffer claim bytes that it cannot hold.
    state_->bogus_count = 9000;
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "read", "i", 1)),
              "!IOError: raw readinto() returned invalid length 9000 (should have been between 0 and 8192)");
}

// Covers three paths: a small write that waits for flush, a block larger than the buffer that is
// passed on in one raw write, and a second write that does not fit beside the pending bytes.
TEST_F(BufferedRaw, WritesCollectUntilTheBufferIsFull) {
    Ref f = over(&ZvBufferedWriter_Type, "");
    std::string hundred(100, 'h');
    // The length after 'y#' is converted explicitly because a variadic call would otherwise pass
    // an int where a Zv_ssize_t is read.
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "write", "y#", hundred.data(), Zv_ssize_t(100))), "100");
    EXPECT_TRUE(state_->writes.empty());
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "flush", nullptr)), "None");
    EXPECT_EQ(state_->writes, (std::vector<Zv_ssize_t>{100}));

    Ref g = over(&ZvBufferedWriter_Type, "");
    std::string big(20000, 'b');
    EXPECT_EQ(show(ZvObject_CallMethod(g.get(), "write", "y#", big.data(), Zv_ssize_t(20000))), "20000");
    EXPECT_EQ(state_->writes, (std::vector<Zv_ssize_t>{20000}));
    EXPECT_EQ(show(ZvObject_CallMethod(g.get(), "flush", nullptr)), "None");
    // Nothing was left pending after the direct write, so the flush must not add another raw call.
    EXPECT_EQ(state_->writes.size(), 1u);

    Ref h = over(&ZvBufferedWriter_Type, "");
    std::string half(5000, 'c');
    // The second round needs 10000 bytes in a buffer of 8192. The first 5000 therefore go out and
    // the second 5000 take their place, which leaves one raw write and 5000 bytes in the raw
    // stream.
    for (int i = 0; i < 2; i++) EXPECT_EQ(show(ZvObject_CallMethod(h.get(), "write", "y#", half.data(), Zv_ssize_t(5000))), "5000");
    EXPECT_EQ(state_->writes, (std::vector<Zv_ssize_t>{5000}));
    EXPECT_EQ(state_->data.size(), 5000u);
}

// Traces a write that the raw stream accepts only in part. The first 5000 bytes are pending, the
// second write has to make room, and the raw stream takes just 1000. The error's written field
// tells the caller how much of its own data was kept, here 4192 of 5000, so 808 bytes remain for
// it to send again.
TEST_F(BufferedRaw, BlockingWriteCountsWhatTheBufferTook) {
    Ref f = over(&ZvBufferedWriter_Type, "");
    std::string xs(5000, 'x'), ys(5000, 'y');
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "write", "y#", xs.data(), Zv_ssize_t(5000))), "5000");
    state_->write_budget = 1000;
    ZvObject* res = ZvObject_CallMethod(f.get(), "write", "y#", ys.data(), Zv_ssize_t(5000));
    ASSERT_EQ(res, nullptr);
    ZvObject *type, *value, *tb;
    // Fetching takes the error out of the interpreter, so the later flush starts with none
    // pending. Normalizing comes before the cast below, because the written field exists only on a
    // real exception instance, and a fetched value need not be one yet.
    ZvErr_Fetch(&type, &value, &tb);
    ZvErr_NormalizeException(&type, &value, &tb);
    ASSERT_TRUE(value && ZvObject_IsInstance(value, ZvExc_BlockingIOError) == 1);
    // 4000 pending bytes moved to the front leave room for 4192 of the caller's bytes.
    EXPECT_EQ(reinterpret_cast<ZvBlockingIOErrorInstance*>(value)->written, 4192);
    // The fetch handed over ownership of all three references. The X form is needed because the
    // traceback may be null.
    Zv_XDECREF(type);
    Zv_XDECREF(value);
    Zv_XDECREF(tb);
    // With the limit lifted, the flush can empty the buffer. The raw stream must then hold 9192
    // bytes: each x once and in order, then just the y bytes that were reported as written.
    state_->write_budget = -1;
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "flush", nullptr)), "None");
    EXPECT_EQ(state_->data, std::string(5000, 'x') + std::string(4192, 'y'));
}

// Here the block is larger than the buffer from the start. The raw stream takes 10 of the 100
// bytes, the buffer of 16 keeps the next 16, and 10 + 16 = 26 is reported. The other 74 bytes stay
// with the caller, so the final flush brings the raw stream to 26 and no further.
TEST_F(BufferedRaw, BlockingWriteOfALargeBlockTakesOneBufferMore) {
    Ref f = over(&ZvBufferedWriter_Type, "", 16);
    state_->write_budget = 10;
    std::string data(100, 'd');
    ZvObject* res = ZvObject_CallMethod(f.get(), "write", "y#", data.data(), Zv_ssize_t(100));
    ASSERT_EQ(res, nullptr);
    ZvObject *type, *value, *tb;
    ZvErr_Fetch(&type, &value, &tb);
    ZvErr_NormalizeException(&type, &value, &tb);
    ASSERT_TRUE(value && ZvObject_IsInstance(value, ZvExc_BlockingIOError) == 1);
    EXPECT_EQ(reinterpret_cast<ZvBlockingIOErrorInstance*>(value)->written, 26);
    Zv_XDECREF(type);
    Zv_XDECREF(value);
    Zv_XDECREF(tb);
    state_->write_budget = -1;
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "flush", nullptr)), "None");
    EXPECT_EQ(state_->data, std::string(26, 'd'));
}

// The raw stream calls back into f while f is in the middle of its own read. Both calls are on one
// thread, so waiting for the object's lock would never end; the inner call has to raise instead,
// and that error comes out through the outer read.
TEST_F(BufferedRaw, ReentrantCallIsRefusedInsteadOfWaiting) {
    Ref f = over(&ZvBufferedReader_Type, "data");
    state_->reenter = f.get();
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "read", "i", 1)),
              "!RuntimeError: reentrant call inside _io.BufferedReader object");
    // The callback must be off before the next read, or that one would be refused too.
    state_->reenter = nullptr;
    // The object is usable afterwards: the lock was given back.
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "read", "i", 2)), "b'da'");
}

// Passing a third argument to the writer issues a deprecation warning. The test turns that warning
// into an error to see that construction fails cleanly with it, and then builds a writer on the
// same raw stream with the filter removed.
TEST_F(BufferedRaw, MaxBufferSizeWarnsAndFailsWhenWarningsAreErrors) {
    raw_ = iotest::make_fake_raw("", &state_);
    Ref warnings = Ref::steal(_ZvWarnings_Init());
    ASSERT_TRUE(warnings) << show(nullptr);
    Ref filters = Ref::steal(ZvObject_GetAttrString(warnings.get(), "filters"));
    ASSERT_TRUE(filters && ZvList_Check(filters.get()));
    // The tuple is a filter entry: action, message, category, module and line. None for message
    // and module, and 0 for line, match everything, so the category alone decides.
    Ref error = Ref::steal(Zv_BuildValue("(sOOOi)", "error", Zv_None, ZvExc_DeprecationWarning, Zv_None, 0));
    // Filters are tried from the front, so the entry has to go in at index 0 to win over those
    // already present.
    ASSERT_EQ(ZvList_Insert(filters.get(), 0, error.get()), 0);
    EXPECT_EQ(show(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvBufferedWriter_Type), "Onn", raw_.get(),
                                         Zv_ssize_t(8192), Zv_ssize_t(100))),
              "!DeprecationWarning: max_buffer_size is deprecated");
    // Assigning null to the slice deletes the entry. The list belongs to the interpreter and not
    // to this test, so a leftover entry would turn deprecation warnings into errors in later
    // tests.
    ASSERT_EQ(ZvList_SetSlice(filters.get(), 0, 1, nullptr), 0);
    // Without the error filter the writer works as without the argument.
    Ref f = Ref::steal(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvBufferedWriter_Type), "Onn", raw_.get(),
                                             Zv_ssize_t(8192), Zv_ssize_t(100)));
    ASSERT_TRUE(f) << show(nullptr);
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "write", "y", "ok")), "2");
}

// ---- BufferedRandom against a model -----------------------------------------------------

TEST(BufferedRandomModel, RandomOperationsMatchAPlainByteModel) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ASSERT_TRUE(iotest::ready());
    // A fixed seed makes a failure come back on the next run of the same build. The trace string
    // collects the starting state and each operation, so a failed assertion prints the whole path
    // that led to it.
    std::mt19937 rng(20261227);
    for (int round = 0; round < 50; round++) {
        // The starting content has 0 to 19 bytes, so empty files are covered as well.
        std::string model = std::string("0123456789abcdefghij").substr(0, rng() % 20);
        std::string path = iotest::make_file("model" + std::to_string(round), model);
        // The position the stream should report. It may lie beyond the end of the model after a
        // seek, so the code below compares it with the size before taking a substring.
        Zv_ssize_t pos = 0;
        Ref raw = Ref::steal(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvFileIO_Type), "ss", path.c_str(), "r+"));
        ASSERT_TRUE(raw) << show(nullptr);
        // Sizes run from 1 to 12 while reads ask for up to 8 bytes and writes carry up to 7.
        // Operations therefore often cross a buffer edge, and some are larger than the whole
        // buffer.
        Zv_ssize_t bufsize = 1 + static_cast<Zv_ssize_t>(rng() % 12);
        Ref f = Ref::steal(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvBufferedRandom_Type), "On", raw.get(), bufsize));
        ASSERT_TRUE(f) << show(nullptr);
        std::string trace = "buffer " + std::to_string(bufsize) + " start '" + model + "'";
        for (int step = 0; step < 60; step++) {
            // The seven values are read, read1, write, seek, flush, truncate and peek, in that
            // order.
            int op = static_cast<int>(rng() % 7);
            if (op == 0 || op == 1) {
                Zv_ssize_t n = static_cast<Zv_ssize_t>(rng() % 9);
                Ref got = Ref::steal(ZvObject_CallMethod(f.get(), op == 0 ? "read" : "read1", "n", n));
                ASSERT_TRUE(got) << trace << show(nullptr);
                // substr throws when its start is past the end of the string, so a position beyond
                // the model is handled apart and expects an empty result. A count that runs past
                // the end is simply cut short.
                std::string expect = pos < static_cast<Zv_ssize_t>(model.size()) ? model.substr(pos, n) : "";
                std::string actual(ZvBytes_AS_STRING(got.get()), ZvBytes_GET_SIZE(got.get()));
                trace += "; " + std::string(op == 0 ? "read" : "read1") + "(" + std::to_string(n) + ")";
                if (op == 0) {
                    ASSERT_EQ(actual, expect) << trace;
                } else {
                    // read1 may return fewer bytes, but always a prefix of what is there.
                    ASSERT_EQ(expect.substr(0, actual.size()), actual) << trace;
                    // An empty answer is allowed only at the end of the data or for a request of
                    // zero; otherwise a read1 that never returned anything would pass the prefix
                    // check.
                    ASSERT_TRUE(!actual.empty() || expect.empty() || n == 0) << trace;
                }
                // Advances by what really came back, because a short read1 moves the stream by
                // less than n.
                pos += static_cast<Zv_ssize_t>(actual.size());
            } else if (op == 2) {
                std::string data(1 + rng() % 7, static_cast<char>('A' + rng() % 26));
                trace += "; write(" + data + ")";
                Ref res = Ref::steal(ZvObject_CallMethod(f.get(), "write", "y#", data.data(), Zv_ssize_t(data.size())));
                ASSERT_TRUE(res) << trace << show(nullptr);
                // Writing beyond the end leaves a gap of zero bytes in a file, and the model has
                // to grow the same way first. With 10 bytes and a position of 12, two zeros are
                // added before the data.
                if (static_cast<Zv_ssize_t>(model.size()) < pos) model.resize(pos, '\0');
                // Overwrites what is there and appends the rest. With 10 bytes, position 8 and 5
                // bytes of data, the last 2 are replaced by 5 and the model becomes 13 long.
                model.replace(pos, std::min(data.size(), model.size() - pos), data);
                pos += static_cast<Zv_ssize_t>(data.size());
            } else if (op == 3) {
                // The target may lie up to 3 bytes past the end, so that later writes and
                // truncates start from a gap.
                Zv_ssize_t target = static_cast<Zv_ssize_t>(rng() % (model.size() + 4));
                int whence = static_cast<int>(rng() % 3);
                // Expresses the same target in the chosen mode. For a size of 10, position 7 and
                // target 4, the offset is 4 from the start, -3 from the current position and -6
                // from the end.
                Zv_ssize_t offset = whence == 0 ? target : whence == 1 ? target - pos : target - static_cast<Zv_ssize_t>(model.size());
                trace += "; seek(" + std::to_string(offset) + ", " + std::to_string(whence) + ")";
                Ref res = Ref::steal(ZvObject_CallMethod(f.get(), "seek", "ni", offset, whence));
                ASSERT_TRUE(res) << trace << show(nullptr);
                // Only the position changes. A seek past the end does not lengthen the file, so
                // the model keeps its size until a write or truncate.
                pos = target;
                ASSERT_EQ(ZvLong_AsSsize_t(res.get()), pos) << trace;
            } else if (op == 4) {
                trace += "; flush";
                Ref res = Ref::steal(ZvObject_CallMethod(f.get(), "flush", nullptr));
                ASSERT_TRUE(res) << trace << show(nullptr);
                // The file is read by its path while the stream is still open, so bytes left in
                // the buffer would show up as a difference.
                ASSERT_EQ(iotest::file_contents(path), model) << trace;
            } else if (op == 5) {
                trace += "; truncate";
                Ref res = Ref::steal(ZvObject_CallMethod(f.get(), "truncate", nullptr));
                ASSERT_TRUE(res) << trace << show(nullptr);
                // Without an argument truncate cuts at the logical position, not at the raw
                // stream's, which may be ahead because of read-ahead. Past the end it lengthens
                // the file with zeros.
                model.resize(pos, '\0');
                ASSERT_EQ(ZvLong_AsSsize_t(res.get()), pos) << trace;
            } else {
                trace += "; peek";
                Ref got = Ref::steal(ZvObject_CallMethod(f.get(), "peek", nullptr));
                ASSERT_TRUE(got) << trace << show(nullptr);
                std::string actual(ZvBytes_AS_STRING(got.get()), ZvBytes_GET_SIZE(got.get()));
                // peek chooses its own length, so the model is cut to the size of the answer. pos
                // is left alone, and the tell below confirms that peeking did not move the stream.
                std::string expect = pos < static_cast<Zv_ssize_t>(model.size()) ? model.substr(pos, actual.size()) : "";
                ASSERT_EQ(actual, expect) << trace;
            }
            // Asked after every operation, so a wrong position is caught at the step that caused
            // it and not at some later read.
            Ref told = Ref::steal(ZvObject_CallMethod(f.get(), "tell", nullptr));
            ASSERT_TRUE(told) << trace << show(nullptr);
            ASSERT_EQ(ZvLong_AsSsize_t(told.get()), pos) << trace;
            trace += "@" + std::to_string(pos) + "[" + model + "]";
        }
        // Closing has to write out whatever the last steps left pending before the final
        // comparison with the file.
        Ref res = Ref::steal(ZvObject_CallMethod(f.get(), "close", nullptr));
        ASSERT_TRUE(res) << trace << show(nullptr);
        ASSERT_EQ(iotest::file_contents(path), model) << trace;
    }
}

}  // namespace

namespace {

// The kind of error decides what close() does. An IOError from the flush is held back until the
// raw stream is closed and then raised, while a KeyboardInterrupt is raised at once and the raw
// stream stays open.
TEST_F(BufferedRaw, CloseReportsAnIOErrorOfFlushAfterClosingAndKeepsOtherErrorsOpen) {
    Ref f = over(&ZvBufferedWriter_Type, "");
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "write", "y", "pending")), "7");
    state_->write_error = ZvExc_IOError;
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "close", nullptr)), "!IOError: write failed");
    EXPECT_TRUE(state_->closed);
    // A second close finds the raw stream closed and does not flush again.
    state_->writes.clear();
    EXPECT_EQ(show(ZvObject_CallMethod(f.get(), "close", nullptr)), "None");
    EXPECT_TRUE(state_->writes.empty());

    Ref g = over(&ZvBufferedWriter_Type, "");
    EXPECT_EQ(show(ZvObject_CallMethod(g.get(), "write", "y", "pending")), "7");
    state_->write_error = ZvExc_KeyboardInterrupt;
    EXPECT_EQ(show(ZvObject_CallMethod(g.get(), "close", nullptr)), "!KeyboardInterrupt: write failed");
    EXPECT_FALSE(state_->closed);
    // g is still open with its bytes pending, and a dropped writer is flushed by its finaliser, so
    // the error is switched off before g goes out of scope.
    state_->write_error = nullptr;
}

// The check compares with the True object itself and does not ask whether the answer is true in
// general. An integer 1 would pass a truth test, yet it is refused both by the helper and by the
// reader's constructor.
TEST_F(BufferedRaw, OnlyTheTrueSingletonPassesTheRawChecks) {
    // A raw stream whose readable() answers 1 is refused like one that answers False.
    raw_ = iotest::make_fake_raw("data", &state_);
    EXPECT_EQ(_ZvIOBase_check_readable(raw_.get(), Zv_True), Zv_True);
    state_->readable_as_int = true;
    // With null as the second argument a failed check raises, and show() turns the pending error
    // into the text that is compared.
    EXPECT_EQ(show(_ZvIOBase_check_readable(raw_.get(), nullptr)), "!IOError: File or stream is not readable.");
    EXPECT_EQ(show(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvBufferedReader_Type), "O", raw_.get())),
              "!IOError: File or stream is not readable.");
}

}  // namespace

namespace {

// The raw stream claims a fixed count whatever it was given. read(4) offers it 4 bytes, so 4 is
// the largest count accepted, 3 shortens the result, and both 5 and -1 must raise instead of being
// used as a length.
TEST(BaseClassCounts, RawReadRefusesCountsOutsideItsBuffer) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ASSERT_TRUE(iotest::ready());
    struct Row {
        Zv_ssize_t claimed;
        const char* expected;
    };
    const Row rows[] = {
        {3, "b'rrr'"},
        {4, "b'rrrr'"},
        {5, "!IOError: readinto() returned invalid length 5 (should have been between 0 and 4)"},
        {-1, "!IOError: readinto() returned invalid length -1 (should have been between 0 and 4)"},
    };
    for (const Row& r : rows) {
        Ref raw = iotest::make_lying_raw(r.claimed);
        ASSERT_TRUE(raw) << show(nullptr);
        EXPECT_EQ(show(ZvObject_CallMethod(raw.get(), "read", "i", 4)), r.expected) << r.claimed;
    }
}

// Here readinto() is built on the object's own read(), which may return more than was asked for.
// The size has to be checked before copying, since the target has room for 4 bytes only.
TEST(BaseClassCounts, BufferedReadintoNeverWritesPastTheBuffer) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ASSERT_TRUE(iotest::ready());
    Ref target = Ref::steal(ZvByteArray_FromStringAndSize("....", 4));
    Ref fits = iotest::make_lying_buffered(3);
    EXPECT_EQ(show(ZvObject_CallMethod(fits.get(), "readinto", "O", target.get())), "3");
    // Three bytes are copied and the last dot stays. The refused call below must leave this same
    // text; had it copied even the first 4 of its bytes, the dot would be gone.
    EXPECT_EQ(std::string(ZvByteArray_AsString(target.get()), 4), "rrr.");
    Ref too_much = iotest::make_lying_buffered(6);
    EXPECT_EQ(show(ZvObject_CallMethod(too_much.get(), "readinto", "O", target.get())),
              "!ValueError: read() returned too much data: 4 bytes requested, 6 returned");
    EXPECT_EQ(std::string(ZvByteArray_AsString(target.get()), 4), "rrr.");
}

}  // namespace

namespace {

// The stream refers to itself through f.me, so del f does not free it and the script still reads
// an empty file. Only the collector can break the cycle, and the finaliser has to flush the
// pending bytes at that point.
TEST(BufferedCollected, AWriterInACycleIsFlushedWhenCollected) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ASSERT_TRUE(iotest::ready());
    // This must name the same file as TMP + 'cycle_out' in the script.
    std::string path = iotest::tmp_dir() + "cycle_out";
    EXPECT_EQ(iotest::run("f = io.BufferedWriter(io.FileIO(TMP + 'cycle_out', 'w'))\nf.write(b'pending')\n"
                          "f.me = f\ndel f\nr = io.FileIO(TMP + 'cycle_out').read()"),
              "b''");
    ZvGC_Collect();
    EXPECT_EQ(iotest::file_contents(path), "pending");
}

// Accepts two outcomes, since the import of os can fail where the library is not installed. In
// that case the error must be an ImportError and no module state may be left behind; otherwise the
// module's name, state and contents are checked.
TEST(ZvInitIO, ReportsItsNameOrTheFailedImport) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ASSERT_TRUE(iotest::ready());
    Ref m = Ref::steal(ZvInit__io());
    if (!m) {
        // Without the library os module the module cannot be made.
        std::string err = show(nullptr);
        // rfind with a start of 0 can match only at the beginning, so this is a prefix test that
        // leaves the rest of the message open.
        EXPECT_EQ(err.rfind("!ImportError", 0), 0u) << err;
        EXPECT_EQ(_ZvIO_GetState(), nullptr);
        return;
    }
    EXPECT_EQ(show(ZvObject_GetAttrString(m.get(), "__name__")), "'io'");
    EXPECT_EQ(show(ZvObject_GetAttrString(m.get(), "DEFAULT_BUFFER_SIZE")), "8192");
    ZvIOModuleState* st = _ZvIO_GetState();
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->initialized, 1);
    ASSERT_NE(st->unsupported_operation, nullptr);
    // The exception derives from both classes, so a handler for either ValueError or IOError
    // catches an unsupported operation.
    EXPECT_EQ(ZvObject_IsSubclass(st->unsupported_operation, ZvExc_ValueError), 1);
    EXPECT_EQ(ZvObject_IsSubclass(st->unsupported_operation, ZvExc_IOError), 1);
    for (const char* name : {"open", "BlockingIOError", "_IOBase", "_RawIOBase", "_BufferedIOBase", "_TextIOBase",
                             "FileIO", "BytesIO", "StringIO", "BufferedReader", "BufferedWriter", "BufferedRWPair",
                             "BufferedRandom", "TextIOWrapper", "IncrementalNewlineDecoder"}) {
        EXPECT_EQ(ZvObject_HasAttrString(m.get(), name), 1) << name;
    }
}

}  // namespace
