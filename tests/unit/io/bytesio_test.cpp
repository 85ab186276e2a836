// BytesIO: reads, writes past the end, truncate and seek rules, line reading, closing.
#include <gtest/gtest.h>

#include "io/io_support.hpp"
#include "support/runtime.hpp"

namespace {

// Runs a table of short scripts against BytesIO and compares the text each one yields with an
// expected string. A script leaves its answer in r; iotest::run executes it and hands back that
// answer as text, or a text opening with '!' when the script raises. Each row builds its own
// streams, so no row depends on another having run before it.
struct Case {
    const char* src;
    // The text must match exactly: a bytes answer keeps its b'' form, and an exception reads as
    // '!', class name, colon and message.
    const char* expected;
};

class BytesIOCases : public ::testing::TestWithParam<Case> {};

TEST_P(BytesIOCases, Run) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // The script is added to the failure message because the generated test name carries only the
    // row's index.
    EXPECT_EQ(iotest::run(GetParam().src), GetParam().expected) << GetParam().src;
}

// A single backslash escape such as \n ends a script line, while \\n reaches the script as two
// characters inside its literal. Tuples evaluate left to right, so later items see the position
// left by earlier ones. Truncating b'abc' to 1 at position 3 leaves the position at 3, so writing
// b'y' fills offsets 1 and 2 with zeros. readlines(4) goes on after 3 bytes and stops at 6, giving
// two lines. Writing 3 bytes at 2**63 - 2 would end at 2**63 + 1, beyond a signed 64-bit size.
const Case kCases[] = {
    {"b = io.BytesIO(b'abc')\nr = (b.read(), b.tell(), b.read())", "(b'abc', 3, b'')"},
    // A gap left by seeking past the end reads as zero bytes once written beyond.
    {"b = io.BytesIO(b'abc')\nb.seek(10)\nb.write(b'x')\nr = b.getvalue()", "b'abc\\x00\\x00\\x00\\x00\\x00\\x00\\x00x'"},
    {"b = io.BytesIO(b'abc')\nb.seek(3)\nr = (b.truncate(1), b.tell(), b.write(b'y'), b.getvalue())",
     "(1, 3, 1, b'a\\x00\\x00y')"},
    {"b = io.BytesIO(b'abc')\nb.seek(5)\nr = (b.read(), b.tell())", "(b'', 5)"},
    {"b = io.BytesIO(b'abc')\nr = (b.read(None), io.BytesIO(b'abc').read(-1), io.BytesIO(b'abc').read(2))",
     "(b'abc', b'abc', b'ab')"},
    {"r = io.BytesIO(b'abc').read(1.5)", "!TypeError: integer argument expected, got 'float'"},
    {"r = io.BytesIO(b'abc').read1()", "!TypeError: read1() takes exactly one argument (0 given)"},
    {"r = io.BytesIO(b'abcdef').read1(4)", "b'abcd'"},
    {"r = io.BytesIO(b'abc').seek(-1)", "!ValueError: negative seek value -1"},
    {"b = io.BytesIO(b'abc')\nb.seek(2)\nr = b.seek(-5, 1)", "0"},
    {"r = io.BytesIO(b'abc').seek(-5, 2)", "0"},
    {"r = io.BytesIO(b'abc').seek(0, 3)", "!ValueError: invalid whence (3, should be 0, 1 or 2)"},
    {"r = io.BytesIO(b'abc').seek(-1, 3)", "!ValueError: invalid whence (3, should be 0, 1 or 2)"},
    {"r = io.BytesIO(b'abc').seek(None)", "!TypeError: 'NoneType' object cannot be interpreted as an integer"},
    {"b = io.BytesIO(b'ab\\n')\nr = (b.readline(2), b.readline(), b.readline())", "(b'ab', b'\\n', b'')"},
    {"r = io.BytesIO(b'ab\\ncd').readline(-1)", "b'ab\\n'"},
    {"r = io.BytesIO(b'ab\\ncd\\nef\\n').readlines(4)", "[b'ab\\n', b'cd\\n']"},
    {"r = io.BytesIO(b'ab\\ncd\\nef\\n').readlines(0)", "[b'ab\\n', b'cd\\n', b'ef\\n']"},
    {"r = io.BytesIO(b'ab\\ncd').readlines()", "[b'ab\\n', b'cd']"},
    {"r = list(io.BytesIO(b'a\\nb\\n\\nc'))", "[b'a\\n', b'b\\n', b'\\n', b'c']"},
    {"b = io.BytesIO()\nr = (b.write(b''), b.getvalue(), b.tell())", "(0, b'', 0)"},
    {"b = io.BytesIO(b'xyz')\nb.writelines([b'a', b'bc'])\nr = (b.getvalue(), b.tell())", "(b'abc', 3)"},
    {"b = io.BytesIO(b'xyz')\nr = b.writelines([b'a', 5])", "!TypeError: 'int' does not support the buffer interface"},
    {"b = io.BytesIO(b'abc')\nr = b.truncate(-1)", "!ValueError: negative size value -1"},
    {"b = io.BytesIO(b'abc')\nr = (b.truncate(5), b.getvalue())", "(5, b'abc')"},
    {"b = io.BytesIO(b'abc')\nr = b.getvalue(1, 2)", "b'abc'"},
    // Re-initialising empties the stream.
    {"b = io.BytesIO(b'abc')\nb.__init__()\nr = (b.getvalue(), b.tell())", "(b'', 0)"},
    {"b = io.BytesIO(b'abc')\nb.__init__(b'de')\nr = (b.getvalue(), b.tell())", "(b'de', 0)"},
    {"b = io.BytesIO()\nb.close()\nr = (b.closed, b.flush(), b.readable(), b.seekable(), b.writable())",
     "(True, None, True, True, True)"},
    {"b = io.BytesIO()\nb.close()\nb.close()\nr = b.read()", "!ValueError: I/O operation on closed file."},
    {"b = io.BytesIO()\nb.close()\nr = b.getvalue()", "!ValueError: I/O operation on closed file."},
    {"b = io.BytesIO()\nb.close()\nr = next(b)", "!ValueError: I/O operation on closed file."},
    {"b = io.BytesIO(b'abc')\nb.close()\nb.__init__(b'x')", "!ValueError: I/O operation on closed file."},
    {"b = io.BytesIO(b'abc')\nr = (b.isatty(), iter(b) is b)", "(False, True)"},
    {"b = io.BytesIO(b'abc')\nt = bytearray(b'....')\nr = (b.readinto(t), t, b.readinto(t), b.tell())",
     "(3, bytearray(b'abc.'), 0, 3)"},
    {"b = io.BytesIO(b'abc')\nb.seek(2 ** 63 - 2)\nt = bytearray(b'....')\nr = (b.readinto(t), t, b.read())",
     "(0, bytearray(b'....'), b'')"},
    {"b = io.BytesIO(b'abc')\nb.seek(2 ** 63 - 2)\nr = b.write(b'xyz')", "!OverflowError: new buffer size too large"},
};

// Test names follow row positions, so a row inserted in the middle renumbers the ones after it.
INSTANTIATE_TEST_SUITE_P(Table, BytesIOCases, ::testing::ValuesIn(kCases));

}  // namespace
