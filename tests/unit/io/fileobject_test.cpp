// The native file API: line reading, text writing, descriptors from objects, the early
// stderr printer and the universal-newline line reader of C streams.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>

#include "io/io_support.hpp"
#include "ref.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"
#include "zv_io.h"

using zv::Ref;
using iotest::show;

namespace {

// Calls the native file functions directly from C++ and checks both their return values and the
// exceptions they leave pending. This helper supplies in-memory streams; a printer on descriptor 2
// and C streams over char arrays serve the other tests. show turns a returned object into text,
// and show(nullptr) reports the pending exception, so it follows the calls that signal failure
// through -1. Such a check belongs directly after the failing call, before another call is made
// with the error still set.
Ref bytesio(const char* data) {
    Ref init = Ref::steal(ZvBytes_FromString(data));
    return Ref::steal(ZvObject_CallFunctionObjArgs(reinterpret_cast<ZvObject*>(&ZvBytesIO_Type), init.get(), nullptr));
}

TEST(FileGetLine, TrimsOnlyForNegativeCounts) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ASSERT_TRUE(iotest::ready());
    // Every call gets a new stream, since a reused one would continue after the previous line. On
    // the same input, -1 drops the newline, 0 keeps it and 2 stops after two bytes. At end of
    // file, -1 raises EOFError while 0 gives b''.
    EXPECT_EQ(show(ZvFile_GetLine(bytesio("abc\nd").get(), -1)), "b'abc'");
    EXPECT_EQ(show(ZvFile_GetLine(bytesio("abc\nd").get(), 0)), "b'abc\\n'");
    EXPECT_EQ(show(ZvFile_GetLine(bytesio("abc\nd").get(), 2)), "b'ab'");
    EXPECT_EQ(show(ZvFile_GetLine(bytesio("").get(), -1)), "!EOFError: EOF when reading a line");
    EXPECT_EQ(show(ZvFile_GetLine(bytesio("").get(), 0)), "b''");
    Ref no_readline = Ref::steal(ZvLong_FromLong(1));
    // Only the start is compared, which fixes the exception class and leaves the message wording
    // free.
    EXPECT_EQ(show(ZvFile_GetLine(no_readline.get(), 0)).rfind("!AttributeError", 0), 0u);
    EXPECT_EQ(show(ZvFile_GetLine(nullptr, 0)).rfind("!SystemError", 0), 0u);
}

TEST(FileDescriptor, FromIntsAndFilenoResults) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ASSERT_TRUE(iotest::ready());
    Ref three = Ref::steal(ZvLong_FromLong(3));
    EXPECT_EQ(ZvObject_AsFileDescriptor(three.get()), 3);
    // True is an integer with value 1, so it is accepted as a descriptor.
    EXPECT_EQ(ZvObject_AsFileDescriptor(Zv_True), 1);
    Ref minus = Ref::steal(ZvLong_FromLong(-2));
    // -1 is the failure result here, not the argument handed back: the argument was -2, as the
    // message shows.
    EXPECT_EQ(ZvObject_AsFileDescriptor(minus.get()), -1);
    EXPECT_EQ(show(nullptr), "!ValueError: file descriptor cannot be a negative integer (-2)");
    Ref text = Ref::steal(ZvUnicode_FromString("x"));
    EXPECT_EQ(ZvObject_AsFileDescriptor(text.get()), -1);
    EXPECT_EQ(show(nullptr), "!TypeError: argument must be an int, or have a fileno() method.");
    // fileno() of an in-memory stream is refused by the stream itself.
    EXPECT_EQ(ZvObject_AsFileDescriptor(bytesio("").get()), -1);
    EXPECT_EQ(show(nullptr), "!UnsupportedOperation: fileno");
    Ref printer = Ref::steal(ZvFile_NewStdPrinter(2));
    ASSERT_TRUE(printer);
    // The printer is not an int, so its descriptor is obtained through its fileno() method.
    EXPECT_EQ(ZvObject_AsFileDescriptor(printer.get()), 2);
}

TEST(StdPrinter, OnlyForStdoutAndStderr) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    EXPECT_EQ(ZvFile_NewStdPrinter(0), nullptr);
    // A refused descriptor gives null with no exception set, so callers cannot treat null alone as
    // a pending error.
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    Ref printer = Ref::steal(ZvFile_NewStdPrinter(2));
    ASSERT_TRUE(printer);
    std::string text;
    {
        zvtest::StderrCapture cap;
        EXPECT_EQ(show(ZvObject_CallMethod(printer.get(), "write", "s", "x")), "1");
        EXPECT_EQ(ZvFile_WriteString("y", printer.get()), 0);
        Ref s = Ref::steal(ZvUnicode_FromString("z"));
        EXPECT_EQ(ZvFile_WriteObject(s.get(), printer.get(), ZV_PRINT_RAW), 0);
        // Without ZV_PRINT_RAW the object's repr is written, which adds the quotes: the four calls
        // yield x, y, z and 'z' in turn.
        EXPECT_EQ(ZvFile_WriteObject(s.get(), printer.get(), 0), 0);
        // Copied out while the capture is still alive, because the comparison happens after the
        // block has ended it.
        text = cap.text();
    }
    EXPECT_EQ(text, "xyz'z'");
    EXPECT_EQ(show(ZvObject_GetAttrString(printer.get(), "mode")), "'w'");
    EXPECT_EQ(show(ZvObject_GetAttrString(printer.get(), "closed")), "False");
    EXPECT_EQ(show(ZvObject_GetAttrString(printer.get(), "encoding")), "None");
    EXPECT_EQ(show(ZvObject_CallMethod(printer.get(), "fileno", nullptr)), "2");
    EXPECT_EQ(show(ZvObject_CallMethod(printer.get(), "flush", nullptr)), "None");
    // The repr contains the object's address, so the expected text is built at run time. With 16
    // hex digits it takes 49 characters and a terminator, which fits in 64.
    char expected[64];
    std::snprintf(expected, sizeof expected, "'<stdprinter(fd=2) object at 0x%zx>'",
                  reinterpret_cast<size_t>(printer.get()));
    EXPECT_EQ(show(ZvObject_Repr(printer.get())), expected);
    EXPECT_EQ(show(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvStdPrinter_Type), nullptr)),
              "!TypeError: cannot create 'stderrprinter' instances");
}

TEST(FileWrite, PendingErrorWritesNothingAndIsKept) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    Ref printer = Ref::steal(ZvFile_NewStdPrinter(2));
    ASSERT_TRUE(printer);
    std::string text;
    {
        zvtest::StderrCapture cap;
        // With an error already pending, the write must fail without output and leave this error
        // in place, as the two checks after the block confirm.
        ZvErr_SetString(ZvExc_KeyError, "pending");
        EXPECT_EQ(ZvFile_WriteString("lost", printer.get()), -1);
        text = cap.text();
    }
    EXPECT_EQ(text, "");
    EXPECT_EQ(show(nullptr), "!KeyError: 'pending'");
    EXPECT_EQ(ZvFile_WriteString("x", nullptr), -1);
    EXPECT_EQ(show(nullptr), "!SystemError: null file for ZvFile_WriteString");
    EXPECT_EQ(ZvFile_WriteObject(Zv_None, nullptr, 0), -1);
    EXPECT_EQ(show(nullptr), "!TypeError: writeobject with NULL file");
}

TEST(UniversalNewlineFgets, CarriageReturnsBecomeLineFeeds) {
    char data[] = "a\r\nb\rc";
    // strlen leaves out the terminator, so the stream ends right after 'c'. The pair \r\n yields
    // one \n, the lone \r also yields \n, and the last line comes back without any.
    FILE* f = fmemopen(data, std::strlen(data), "r");
    ASSERT_NE(f, nullptr);
    char buf[64];
    ASSERT_NE(Zv_UniversalNewlineFgets(buf, sizeof buf, f, nullptr), nullptr);
    EXPECT_STREQ(buf, "a\n");
    ASSERT_NE(Zv_UniversalNewlineFgets(buf, sizeof buf, f, nullptr), nullptr);
    EXPECT_STREQ(buf, "b\n");
    ASSERT_NE(Zv_UniversalNewlineFgets(buf, sizeof buf, f, nullptr), nullptr);
    EXPECT_STREQ(buf, "c");
    EXPECT_EQ(Zv_UniversalNewlineFgets(buf, sizeof buf, f, nullptr), nullptr);
    std::fclose(f);

    char two[] = "ab";
    f = fmemopen(two, 2, "r");
    // A size of 2 leaves room for one character and the terminator, so "ab" takes two calls to
    // read.
    ASSERT_NE(Zv_UniversalNewlineFgets(buf, 2, f, nullptr), nullptr);
    EXPECT_STREQ(buf, "a");
    ASSERT_NE(Zv_UniversalNewlineFgets(buf, 2, f, nullptr), nullptr);
    EXPECT_STREQ(buf, "b");
    EXPECT_EQ(Zv_UniversalNewlineFgets(buf, 2, f, reinterpret_cast<ZvObject*>(&ZvBytesIO_Type)), nullptr);
    std::fclose(f);
}

}  // namespace
