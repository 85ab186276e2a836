// StringIO: newline modes on writing and reading, positions past the end, truncation, the
// argument and state errors, and iteration.
#include <gtest/gtest.h>

#include <string>

#include "io/io_fixtures.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"
#include "zv_io.h"

using zvtest::call;
using zvtest::make_stringio;
using zvtest::make_stringio_default;
using zvtest::outcome;
using zvtest::repr_of;

namespace {

// Checks StringIO through its Python-level methods. The expectations compare text: call() gives a
// result as text, and a raised error shows up as "!" followed by its type and message.
class StringIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        ASSERT_TRUE(zvtest::io_types_ready());
    }
    // Every line readline() gives from the start, joined with "|".
    static std::string lines(ZvObject* s) {
        std::string out;
        EXPECT_EQ(call(s, "seek", "i", 0), "0");
        // The bound turns a readline() that never reports the end into a "<runaway>" mismatch
        // instead of a hang.
        for (int i = 0; i < 20; ++i) {
            std::string line = call(s, "readline");
            // An empty string is the end of the text and a leading "!" is an error; the error is
            // appended so that the failed comparison shows it. A case text must therefore not have
            // a line that begins with "!".
            if (line.empty() || line[0] == '!') return out + line;
            if (i) out += "|";
            out += line;
        }
        return out + "<runaway>";
    }
};

// One text written under one newline mode: value is what getvalue() holds after translation on
// writing, lines is that value as readline() cuts it, and newlines is the repr of the attribute.
struct NewlineCase {
    const char* newline;  // "default" for the absent argument, nullptr for None
    const char* written;
    const char* value;
    const char* lines;
    const char* newlines;
};

TEST_F(StringIOTest, NewlineModes) {
    // None stores each ending as \n and records the kinds it saw. "" stores the text unchanged,
    // but still splits at and records all three kinds. "\r" and "\r\n" replace each written \n, so
    // "x\ny" becomes "x\r\ny". The absent argument acts like "\n": a lone \r ends no line and
    // newlines stays None.
    const NewlineCase cases[] = {
        {nullptr, "a\r\nb\rc", "a\nb\nc", "a\n|b\n|c", "('\\r', '\\r\\n')"},
        {"\r\n", "x\ny", "x\r\ny", "x\r\n|y", "None"},
        {"", "a\rb", "a\rb", "a\r|b", "'\\r'"},
        {"", "a\r\nb\nc\r", "a\r\nb\nc\r", "a\r\n|b\n|c\r", "('\\r', '\\n', '\\r\\n')"},
        {"\r", "a\nb\rc", "a\rb\rc", "a\r|b\r|c", "None"},
        {"default", "a\r\nb", "a\r\nb", "a\r\n|b", "None"},
        {"\n", "p\rq\n", "p\rq\n", "p\rq\n", "None"},
    };
    for (const NewlineCase& c : cases) {
        std::string label = c.newline ? c.newline : "None";
        ZvObject* s = label == "default" ? make_stringio_default(nullptr) : make_stringio(nullptr, c.newline);
        ASSERT_NE(s, nullptr) << outcome(nullptr);
        // write() returns the number of characters passed in, not stored: 3 for "x\ny" even though
        // "\r\n" mode stores 4. Comparing with the byte size works because the case texts are
        // ASCII.
        EXPECT_EQ(call(s, "write", "N", zvtest::str(c.written)), std::to_string(std::string(c.written).size()));
        EXPECT_EQ(call(s, "getvalue"), c.value) << repr_of(zvtest::str(label));
        EXPECT_EQ(lines(s), c.lines) << repr_of(zvtest::str(label));
        EXPECT_EQ(repr_of(ZvObject_GetAttrString(s, "newlines")), c.newlines) << repr_of(zvtest::str(label));
        Zv_DECREF(s);
    }
    // The initial value goes through the same translation.
    ZvObject* s = make_stringio("a\r\nb\rc", nullptr);
    EXPECT_EQ(call(s, "getvalue"), "a\nb\nc");
    // Storing the initial value leaves the position at 0, so a first read() starts with that text.
    EXPECT_EQ(call(s, "tell"), "0");
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(s, "newlines")), "('\\r', '\\r\\n')");
    Zv_DECREF(s);
}

TEST_F(StringIOTest, PositionsPastTheEndAndTruncation) {
    ZvObject* s = make_stringio_default(nullptr);
    EXPECT_EQ(call(s, "write", "s", "abc"), "3");
    // Seeking beyond the 3 characters is allowed and changes nothing until a write. The write at
    // 10 then fills positions 3 to 9 with seven NULs and puts x at 10, for a length of 11.
    EXPECT_EQ(call(s, "seek", "i", 10), "10");
    EXPECT_EQ(call(s, "read"), "");
    EXPECT_EQ(call(s, "tell"), "10");
    EXPECT_EQ(call(s, "write", "s", "x"), "1");
    EXPECT_EQ(repr_of(ZvObject_CallMethod(s, "getvalue", nullptr)), "'abc\\x00\\x00\\x00\\x00\\x00\\x00\\x00x'");
    EXPECT_EQ(call(s, "seek", "ii", 0, 2), "11");
    Zv_DECREF(s);

    s = make_stringio_default(nullptr);
    EXPECT_EQ(call(s, "write", "s", "abc"), "3");
    // truncate() cuts the text but leaves the position at 3, so the next write pads positions 1
    // and 2 with NULs before storing z at 3.
    EXPECT_EQ(call(s, "truncate", "i", 1), "1");
    EXPECT_EQ(call(s, "getvalue"), "a");
    EXPECT_EQ(call(s, "tell"), "3");
    EXPECT_EQ(call(s, "write", "s", "z"), "1");
    EXPECT_EQ(repr_of(ZvObject_CallMethod(s, "getvalue", nullptr)), "'a\\x00\\x00z'");
    // Without an argument the size is the current position, 4 after the write. A size past the
    // end, such as 9, is returned but does not lengthen the text.
    EXPECT_EQ(call(s, "truncate"), "4");
    EXPECT_EQ(call(s, "truncate", "i", 9), "9");
    EXPECT_EQ(repr_of(ZvObject_CallMethod(s, "getvalue", nullptr)), "'a\\x00\\x00z'");
    EXPECT_EQ(call(s, "truncate", "i", -1), "!ValueError: Negative size value -1");
    EXPECT_EQ(call(s, "truncate", "s", "x"), "!TypeError: integer argument expected, got 'str'");
    Zv_DECREF(s);
}

TEST_F(StringIOTest, ReadAndReadlineLimits) {
    ZvObject* s = make_stringio("abcd\nef", nullptr);
    EXPECT_EQ(call(s, "readline", "i", 0), "");
    // A limit may stop inside a line; the next readline() goes on from there and returns the rest
    // of the same line.
    EXPECT_EQ(call(s, "readline", "i", 2), "ab");
    EXPECT_EQ(call(s, "readline"), "cd\n");
    EXPECT_EQ(call(s, "read", "i", 1), "e");
    EXPECT_EQ(call(s, "read", "O", Zv_None), "f");
    EXPECT_EQ(call(s, "read"), "");
    EXPECT_EQ(call(s, "seek", "i", 1), "1");
    // A negative size means up to the end, as None and no argument do.
    EXPECT_EQ(call(s, "read", "i", -5), "bcd\nef");
    EXPECT_EQ(call(s, "read", "s", "1"), "!TypeError: integer argument expected, got 'str'");
    // readline() reports a wrong argument type with other words than read(), so the two messages
    // are checked separately.
    EXPECT_EQ(call(s, "readline", "d", 1.0), "!TypeError: 'float' object cannot be interpreted as an integer");
    Zv_DECREF(s);
}

TEST_F(StringIOTest, SeekRules) {
    ZvObject* s = make_stringio("hello", nullptr);
    EXPECT_EQ(call(s, "seek", "i", 2), "2");
    EXPECT_EQ(call(s, "seek", "ii", 0, 1), "2");
    EXPECT_EQ(call(s, "seek", "ii", 0, 2), "5");
    EXPECT_EQ(call(s, "seek", "ii", 1, 1), "!IOError: Can't do nonzero cur-relative seeks");
    EXPECT_EQ(call(s, "seek", "ii", -1, 1), "!IOError: Can't do nonzero cur-relative seeks");
    EXPECT_EQ(call(s, "seek", "ii", 3, 2), "!IOError: Can't do nonzero cur-relative seeks");
    EXPECT_EQ(call(s, "seek", "i", -1), "!ValueError: Negative seek position -1");
    EXPECT_EQ(call(s, "seek", "ii", 0, 3), "!ValueError: Invalid whence (3, should be 0, 1 or 2)");
    // The refused seeks leave the position where seek(0, 2) put it.
    EXPECT_EQ(call(s, "tell"), "5");
    Zv_DECREF(s);
}

TEST_F(StringIOTest, ConstructionErrorsAndReconstruction) {
    // The type is called directly because make_stringio() takes C strings and cannot pass an
    // argument of the wrong type.
    ZvObject* type = reinterpret_cast<ZvObject*>(&ZvStringIO_Type);
    EXPECT_EQ(repr_of(ZvObject_CallFunction(type, "(y)", "ab")),
              "!TypeError: initial_value must be str or None, not bytes");
    EXPECT_EQ(repr_of(ZvObject_CallFunction(type, "Oi", Zv_None, 5)),
              "!TypeError: newline must be str or None, not int");
    EXPECT_EQ(repr_of(ZvObject_CallFunction(type, "Os", Zv_None, "\n\r")),
              "!ValueError: illegal newline value: '\\n\\r'");
    EXPECT_EQ(repr_of(ZvObject_CallFunction(type, "Os", Zv_None, "x")),
              "!ValueError: illegal newline value: 'x'");
    ZvObject* s = make_stringio("old text", nullptr);
    EXPECT_EQ(call(s, "seek", "i", 3), "3");
    // A second __init__ replaces the old text and moves the position from 3 back to 0.
    EXPECT_EQ(call(s, "__init__", "s", "new"), "None");
    EXPECT_EQ(call(s, "getvalue"), "new");
    EXPECT_EQ(call(s, "tell"), "0");
    EXPECT_EQ(call(s, "write", "y", "b"), "!TypeError: string argument expected, got 'bytes'");
    Zv_DECREF(s);
    ZvTypeInstance* t = &ZvStringIO_Type;
    // tp_new without __init__ gives an object that has no state yet; its methods must report this
    // rather than use it. Even seekable() fails here, although it still answers on a closed
    // stream.
    ZvObject* raw = t->tp_new(t, nullptr, nullptr);
    ASSERT_NE(raw, nullptr);
    EXPECT_EQ(call(raw, "getvalue"), "!ValueError: I/O operation on uninitialized object");
    EXPECT_EQ(call(raw, "seekable"), "!ValueError: I/O operation on uninitialized object");
    Zv_DECREF(raw);
}

TEST_F(StringIOTest, Closing) {
    ZvObject* s = make_stringio("abc", nullptr);
    EXPECT_EQ(call(s, "close"), "None");
    for (const char* m : {"getvalue", "read", "readline", "tell", "truncate"})
        EXPECT_EQ(call(s, m), "!ValueError: I/O operation on closed file") << m;
    EXPECT_EQ(call(s, "write", "s", "x"), "!ValueError: I/O operation on closed file");
    EXPECT_EQ(call(s, "seek", "i", 0), "!ValueError: I/O operation on closed file");
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(s, "newlines")), "!ValueError: I/O operation on closed file");
    // After close() the closed flag, seekable() and writable() still answer, while newlines
    // raises. A second close() does nothing and returns None.
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(s, "closed")), "True");
    EXPECT_EQ(call(s, "seekable"), "True");
    EXPECT_EQ(call(s, "writable"), "True");
    EXPECT_EQ(call(s, "close"), "None");
    Zv_DECREF(s);
    s = make_stringio(nullptr, nullptr);
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(s, "closed")), "False");
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(s, "line_buffering")), "False");
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(s, "newlines")), "None");
    Zv_DECREF(s);
}

TEST_F(StringIOTest, IterationStopsAtTheEnd) {
    ZvObject* s = make_stringio("one\ntwo\n\nlast", nullptr);
    std::string seen;
    // tp_next gives a new reference for each line and null at the end, where no error may be
    // pending. The empty third line comes as "\n", so it does not stop the loop.
    while (ZvObject* line = Zv_TYPE(s)->tp_next(s)) {
        seen += zvtest::text_of(line) + "|";
        Zv_DECREF(line);
    }
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    EXPECT_EQ(seen, "one\n|two\n|\n|last|");
    EXPECT_EQ(call(s, "close"), "None");
    // Null has a second meaning here: on a closed stream it comes with a pending error, which
    // outcome(nullptr) turns into text.
    EXPECT_EQ(Zv_TYPE(s)->tp_next(s), nullptr);
    EXPECT_EQ(outcome(nullptr), "!ValueError: I/O operation on closed file");
    Zv_DECREF(s);
}

}  // namespace
