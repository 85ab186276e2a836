/*
 * Runs short scripts that read a small file raw, buffered and by iteration, plus an in-memory
 * stream, and compares the text of r.
 */
#include <gtest/gtest.h>
#include "io/io_support.hpp"
#include "support/runtime.hpp"
TEST(IOSmoke, Basics) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    iotest::make_file("a.txt", "hello\nworld\n");
    EXPECT_EQ(iotest::run("f = io.FileIO(TMP + 'a.txt')\nr = f.read()"), "b'hello\\nworld\\n'");
    EXPECT_EQ(iotest::run("b = io.BytesIO(b'abc')\nr = (b.read(), b.tell())"), "(b'abc', 3)");
    // The first line takes 6 bytes and read(3) three more, so tell() gives 9.
    EXPECT_EQ(iotest::run("f = io.open(TMP + 'a.txt', 'rb')\nr = (f.readline(), f.read(3), f.tell())"), "(b'hello\\n', b'wor', 9)");
    EXPECT_EQ(iotest::run("f = io.FileIO(TMP + 'a.txt')\nr = list(f)"), "[b'hello\\n', b'world\\n']");
}
