// Traceback entries made as an error leaves frames, and their printed form with source
// lines read back from a temporary file.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "vm/vm_support.hpp"

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;
using vmtest::str_;

// A source file in the temporary directory, removed again at the end of the test.
class SourceFile {
public:
    explicit SourceFile(const std::string& text) {
        // mkstemp overwrites the X's in place, so the template has to be a writable array, and
        // path_ is copied only after the call has filled in the real name.
        char templ[] = "/tmp/zv_tb_XXXXXX";
        int fd = mkstemp(templ);
        path_ = templ;
        if (fd >= 0) {
            ssize_t put = write(fd, text.data(), text.size());
            (void)put;
            close(fd);
        }
    }
    // The file is removed by name here, so a SourceFile has to outlive the printing that opens its
    // path again.
    ~SourceFile() { unlink(path_.c_str()); }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// "Traceback (most recent call last):" ... as written to the stderr file object.
std::string printed(ZvObject* tb, int* result = nullptr) {
    zvtest::StderrCapture capture;
    int r = ZvTraceBack_Print(tb, ZvSys_GetObject("stderr"));
    // Callers that only compare the text pass no result pointer; the others get the return value
    // of the print call through it.
    if (result) *result = r;
    return capture.text();
}

ZvTraceBackInstance* as_tb(ZvObject* o) { return reinterpret_cast<ZvTraceBackInstance*>(o); }
// Goes from the entry through its frame to the code object, so it yields the co_name given to the
// assembler: "<module>" by default, or "inner".
std::string code_name(ZvTraceBackInstance* tb) { return zvtest::text_of(tb->tb_frame->f_code->co_name); }

// Runs a module (line 5) that calls inner() (line 3), which raises ValueError; returns
// the traceback of the error, which is cleared.
zv::Ref raise_two_deep(const std::string& filename) {
    Asm inner;
    inner.filename = filename;
    inner.co_name = "inner";
    inner.flags = CODE_FAST_LOCALS | CODE_NEW_LOCALS;
    inner.set_firstline(2);
    inner.line(3);
    inner.op(PUSH_CONST, inner.konst(zv::Ref::borrow(ZvExc_ValueError)));
    inner.op(RAISE_VARARGS, 1);
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    zv::Ref f = zv::Ref::steal(ZvFunction_New(inner.build().get(), globals.get()));

    Asm outer;
    outer.filename = filename;
    outer.line(5);
    outer.op(PUSH_CONST, outer.konst(zv::Ref::borrow(f.get())));
    outer.op(CALL, 0);
    outer.op(RETURN_TOP);
    zv::Ref r = outer.run(globals.get());
    // An EXPECT is used because an ASSERT returns without a value, which a function that returns a
    // Ref cannot do.
    EXPECT_FALSE(r);
    ZvObject *t, *v, *tb;
    // Fetching clears the pending error and hands over its three references: the class and the
    // value are dropped below, and the traceback goes to the caller through the returned Ref.
    ZvErr_Fetch(&t, &v, &tb);
    EXPECT_EQ(t, ZvExc_ValueError);
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    return zv::Ref::steal(tb);
}

const char* const kSource =
    "x = 1\n"
    "def inner():\n"
    "\t  raise ValueError\n"
    "y = 2\n"
    "inner()\n";

TEST(TraceBack, ErrorTwoFramesDeepGivesOneEntryPerFrameOutermostFirst) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref tb = raise_two_deep("<nowhere>");
    ASSERT_TRUE(tb);
    ASSERT_TRUE(ZvTraceBack_Check(tb.get()));
    ZvTraceBackInstance* head = as_tb(tb.get());
    EXPECT_EQ(code_name(head), "<module>");
    EXPECT_EQ(head->tb_lineno, 5);
    // The lines below read through tb_next, so the test has to stop here if the second entry is
    // missing.
    ASSERT_NE(head->tb_next, nullptr);
    EXPECT_EQ(code_name(head->tb_next), "inner");
    EXPECT_EQ(head->tb_next->tb_lineno, 3);
    EXPECT_EQ(head->tb_next->tb_next, nullptr);
    // The inner entry's frame was called from the outer one.
    EXPECT_EQ(head->tb_next->tb_frame->f_back, head->tb_frame);
    // The inner frame stopped at its raise and never went on, so the offset kept in the entry
    // still equals the one in the frame.
    EXPECT_EQ(head->tb_next->tb_lasti, head->tb_next->tb_frame->f_lasti);
}

// Both source lines come out with four spaces in front, whatever they had in the file: "inner()"
// had none and the raise had a tab and two spaces.
TEST(TraceBack, PrintsEachEntryWithItsStrippedSourceLine) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    SourceFile src(kSource);
    zv::Ref tb = raise_two_deep(src.path());
    ASSERT_TRUE(tb);
    // Starting at -1 means that the 0 checked below can only come from the print call.
    int result = -1;
    std::string out = printed(tb.get(), &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "Traceback (most recent call last):\n"
                   "  File \"" + src.path() + "\", line 5, in <module>\n"
                   "    inner()\n"
                   "  File \"" + src.path() + "\", line 3, in inner\n"
                   "    raise ValueError\n");
}

TEST(TraceBack, MissingFileShowsOnlyTheFileLine) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref tb = raise_two_deep("/nonexistent/dir/gone.zv");
    ASSERT_TRUE(tb);
    EXPECT_EQ(printed(tb.get()), "Traceback (most recent call last):\n"
                                 "  File \"/nonexistent/dir/gone.zv\", line 5, in <module>\n"
                                 "  File \"/nonexistent/dir/gone.zv\", line 3, in inner\n");
    // The failed open must not leave an error behind, since a traceback is printed while another
    // error is being reported.
    EXPECT_FALSE(ZvErr_Occurred());
}

TEST(TraceBack, LinePastTheEndShowsNoLineAndGoesOn) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    SourceFile src("one line only\n");
    zv::Ref tb = raise_two_deep(src.path());
    ASSERT_TRUE(tb);
    int result = -1;
    std::string out = printed(tb.get(), &result);
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "Traceback (most recent call last):\n"
                   "  File \"" + src.path() + "\", line 5, in <module>\n"
                   "  File \"" + src.path() + "\", line 3, in inner\n");
    EXPECT_FALSE(ZvErr_Occurred());
}

TEST(TraceBack, DisplaySourceLine) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    struct Case {
        const char* what;
        std::string text;
        int lineno;
        int indent;
        std::string expected;
    };
    const Case cases[] = {
        {"tabs and spaces stripped", "a\n \t\f  b = 2\n", 2, 4, "    b = 2\n"},
        {"indent past ten", "abc\n", 1, 25, std::string(25, ' ') + "abc\n"},
        {"no indent", "  abc\n", 1, 0, "abc\n"},
        {"CR LF ends a line", "one\r\ntwo\r\nthree", 2, 2, "  two\n"},
        {"lone CR ends a line", "one\rtwo\r", 2, 1, " two\n"},
        {"last line without ending", "one\ntwo", 2, 0, "two\n"},
        {"non-ASCII text", "x = 1\ns = '\xc3\xa9'\n", 2, 0, "s = '\xc3\xa9'\n"},
        {"line zero", "abc\n", 0, 4, ""},
    };
    for (const Case& c : cases) {
        SourceFile src(c.text);
        std::string out;
        int r;
        {
            zvtest::StderrCapture capture;
            r = _Zv_DisplaySourceLine(ZvSys_GetObject("stderr"), src.path().c_str(), c.lineno, c.indent);
            out = capture.text();
        }
        EXPECT_EQ(r, 0) << c.what << ": " << vmtest::error_text();
        // Drops whatever a failed row left pending, so that it cannot affect the next one.
        ZvErr_Clear();
        EXPECT_EQ(out, c.expected) << c.what;
    }
    // Text that cannot be decoded is a failed read: the error is reported.
    SourceFile bad("\xff\xfe\n");
    {
        zvtest::StderrCapture capture;
        EXPECT_EQ(_Zv_DisplaySourceLine(ZvSys_GetObject("stderr"), bad.path().c_str(), 1, 4), -1);
        EXPECT_EQ(capture.text(), "");
    }
    // The -1 comes with a pending exception, which has to be checked before it is cleared.
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_UnicodeDecodeError));
    ZvErr_Clear();
}

TEST(TraceBack, LongNamesAreCutInTheFileLine) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    std::string file = "/nonexistent/" + std::string(600, 'f');
    zv::Ref tb = raise_two_deep(file);
    ASSERT_TRUE(tb);
    std::string out = printed(tb.get());
    // The full name has 613 characters, 13 for the directory and 600 for the f's. The closing
    // quote right after the first 500 in the expected line is what shows the cut.
    std::string cut = file.substr(0, 500);
    EXPECT_NE(out.find("  File \"" + cut + "\", line 5, in <module>\n"), std::string::npos) << out;
}

// A chain of n entries for one frame of a function named fn in a file that does not exist.
zv::Ref chain_of(int n) {
    Asm a;
    a.filename = "/nonexistent/chain.zv";
    a.co_name = "fn";
    a.op(RETURN_TOP);
    zv::Ref code = a.build();
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    ZvThreadState* ts = ZvThreadState_Get();
    zv::Ref frame = zv::Ref::steal(reinterpret_cast<ZvObject*>(
        ZvFrame_New(ts, code.as<ZvCodeInstance>(), globals.get(), nullptr)));
    if (!frame) return {};
    // ZvTraceBack_Here links each new entry in front of ts->error_traceback, so the thread's own
    // chain is set aside to start from an empty one.
    ZvObject* saved = ts->error_traceback;
    ts->error_traceback = nullptr;
    for (int i = 0; i < n; ++i)
        if (ZvTraceBack_Here(frame.as<ZvFrameInstance>()) != 0) break;
    // The Ref takes over the reference held by the thread state, which is why the field is then
    // overwritten without a release.
    zv::Ref chain = zv::Ref::steal(ts->error_traceback);
    ts->error_traceback = saved;
    return chain;
}

TEST(TraceBack, OnlyTheInnermostThousandEntriesArePrinted) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref tb = chain_of(1500);
    ASSERT_TRUE(tb);
    std::string out = printed(tb.get());
    // All entries share one frame and its file does not exist, so each printed entry is exactly
    // this line and counting it counts entries: 1000 out of 1500.
    std::string line = "  File \"/nonexistent/chain.zv\", line 1, in fn\n";
    size_t count = 0;
    for (size_t at = out.find(line); at != std::string::npos; at = out.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 1000u);
    // With a start position of 0, rfind can match only at the very beginning, so this tests for a
    // prefix.
    EXPECT_EQ(out.rfind("Traceback (most recent call last):\n", 0), 0u);
}

TEST(TraceBack, VeryLongChainIsDestroyedWithoutDeepRecursion) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref tb = chain_of(200000);
    ASSERT_TRUE(tb);
    int depth = 0;
    for (ZvTraceBackInstance* t = as_tb(tb.get()); t; t = t->tb_next) ++depth;
    EXPECT_EQ(depth, 200000);
    tb = zv::Ref();  // would overflow the C stack if each entry released the next directly
}

TEST(TraceBack, AttributesAreReadOnlyAndDirListsThem) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref tb = raise_two_deep("<nowhere>");
    ASSERT_TRUE(tb);
    zv::Ref dir = zv::Ref::steal(ZvObject_CallMethod(tb.get(), "__dir__", nullptr));
    ASSERT_TRUE(dir) << vmtest::error_text();
    // The loop below reads indexes 0 to 3, so the size has to be settled first.
    ASSERT_EQ(ZvList_Size(dir.get()), 4);
    const char* names[] = {"tb_frame", "tb_next", "tb_lasti", "tb_lineno"};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(zvtest::text_of(ZvList_GetItem(dir.get(), i)), names[i]);
        // Each refused assignment leaves an error pending, which is cleared before the next name
        // is tried.
        EXPECT_NE(ZvObject_SetAttrString(tb.get(), names[i], int_(1).get()), 0) << names[i];
        EXPECT_TRUE(ZvErr_Occurred()) << names[i];
        ZvErr_Clear();
    }
    zv::Ref lineno = zv::Ref::steal(ZvObject_GetAttrString(tb.get(), "tb_lineno"));
    EXPECT_EQ(vmtest::as_long(lineno.get()), 5);
    zv::Ref next = zv::Ref::steal(ZvObject_GetAttrString(tb.get(), "tb_next"));
    ASSERT_TRUE(next);
    // The null tb_next of the last entry reads as None from the attribute side.
    zv::Ref last = zv::Ref::steal(ZvObject_GetAttrString(next.get(), "tb_next"));
    EXPECT_EQ(last.get(), Zv_None);
}

TEST(TraceBack, BadArgumentsAreInternalErrors) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // A null traceback means there is nothing to print and counts as success, unlike an object of
    // the wrong type.
    EXPECT_EQ(ZvTraceBack_Print(nullptr, ZvSys_GetObject("stderr")), 0);
    EXPECT_FALSE(ZvErr_Occurred());

    zv::Ref notatb = int_(3);
    EXPECT_EQ(ZvTraceBack_Print(notatb.get(), ZvSys_GetObject("stderr")), -1);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_SystemError));
    ZvErr_Clear();

    // A non-frame makes no entry.
    EXPECT_EQ(ZvTraceBack_Here(reinterpret_cast<ZvFrameInstance*>(notatb.get())), -1);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_SystemError));
    ZvErr_Clear();
}

}  // namespace
