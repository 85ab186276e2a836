// The bytes record: shared objects, limits, access, resizing, the printf-like builder and
// escape decoding.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "codec_test_util.hpp"
#include "text_test_util.hpp"
#include "zelvan.h"

using zvtest::bytes_of;
using zvtest::Raised;
using zvtest::take_error;

namespace {

// The class name and the text must both match exactly, so this goes directly after the call that
// is expected to fail, before another call can change the pending exception.
void expect_error(const char* cls, const std::string& text) {
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, cls);
    EXPECT_EQ(r.text, text);
}

// The 33 bytes of the fixed part are 32 bytes of header plus one for the terminating zero, so the
// data starts at offset 32 and n bytes take 33 + n. For "abc" the letters sit at offsets 32 to 34
// and the zero at 35.
TEST(BytesCore, RecordLayout) {
    EXPECT_EQ(ZvBytes_Type.tp_basicsize, 33);
    EXPECT_EQ(ZvBytes_Type.tp_itemsize, 1);
    ZvObject* b = ZvBytes_FromStringAndSize("abc", 3);
    EXPECT_EQ(ZvBytes_AS_STRING(b) - reinterpret_cast<char*>(b), 32);
    EXPECT_EQ(ZvBytes_AS_STRING(b)[3], 0);
    Zv_DECREF(b);
}

TEST(BytesCore, SharedEmptyAndOneByteObjects) {
    // Known one-byte contents give a shared object, whichever constructor is used. A null source
    // hands the caller a block to fill in, so each call must give a distinct object: writing into
    // a shared one would change every other holder's value. With size 0 there is nothing to write,
    // so the shared empty object serves even for a null source.
    ZvObject* a = ZvBytes_FromStringAndSize("a", 1);
    ZvObject* b = ZvBytes_FromString("a");
    EXPECT_EQ(a, b);
    ZvObject* fresh1 = ZvBytes_FromStringAndSize(nullptr, 1);
    ZvObject* fresh2 = ZvBytes_FromStringAndSize(nullptr, 1);
    EXPECT_NE(fresh1, fresh2);
    EXPECT_NE(fresh1, a);
    ZvObject* e1 = ZvBytes_FromStringAndSize(nullptr, 0);
    ZvObject* e2 = ZvBytes_FromString("");
    EXPECT_EQ(e1, e2);
    // Each constructor call gave its own reference, also where two calls returned the same object,
    // so all six are released.
    for (ZvObject* o : {a, b, fresh1, fresh2, e1, e2}) Zv_DECREF(o);
}

TEST(BytesCore, SizeLimits) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    EXPECT_EQ(ZvBytes_FromStringAndSize(nullptr, -1), nullptr);
    expect_error("SystemError", "Negative size passed to ZvBytes_FromStringAndSize");
    // This size is the largest signed 64-bit value less 33. Adding the 33 bytes of the fixed part
    // still fits, so the request gets as far as the allocator and fails there with MemoryError.
    // One byte more would overflow the sum, which is reported as OverflowError instead.
    EXPECT_EQ(ZvBytes_FromStringAndSize(nullptr, (Zv_ssize_t)0x7FFFFFFFFFFFFFDELL), nullptr);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "MemoryError");
    EXPECT_EQ(ZvBytes_FromStringAndSize(nullptr, (Zv_ssize_t)0x7FFFFFFFFFFFFFDFLL), nullptr);
    expect_error("OverflowError", "byte string is too large");
}

TEST(BytesCore, Access) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // The explicit length keeps the zero byte in the middle. With a length pointer the caller can
    // see all 3 bytes and the call succeeds. Without one, the caller would take the data to end
    // after "a", so the call is refused.
    ZvObject* b = ZvBytes_FromStringAndSize("a\0b", 3);
    char* data = nullptr;
    Zv_ssize_t len = 0;
    EXPECT_EQ(ZvBytes_AsStringAndSize(b, &data, &len), 0);
    EXPECT_EQ(len, 3);
    EXPECT_EQ(ZvBytes_AsStringAndSize(b, &data, nullptr), -1);
    expect_error("TypeError", "expected bytes with no null");
    EXPECT_EQ(ZvBytes_Size(b), 3);
    ZvObject* s = ZvUnicode_FromString("s");
    // A str is not converted. The size call reports this as -1, which no real length can be, and
    // the data call as a null pointer.
    EXPECT_EQ(ZvBytes_Size(s), -1);
    expect_error("TypeError", "expected bytes, str found");
    EXPECT_EQ(ZvBytes_AsString(s), nullptr);
    expect_error("TypeError", "expected bytes, str found");
    Zv_DECREF(s);
    Zv_DECREF(b);
}

TEST(BytesCore, ResizeRules) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* b = ZvBytes_FromStringAndSize("abcdef", 6);
    // The address of the pointer is passed because reallocation may move the object; the old value
    // of b must not be kept elsewhere across the call.
    ASSERT_EQ(_ZvBytes_Resize(&b, 3), 0);
    // Four bytes are compared to take in the terminator: shrinking from 6 to 3 has to write a zero
    // at index 3, where "d" was.
    EXPECT_EQ(std::string(ZvBytes_AS_STRING(b), 4), std::string("abc\0", 4));
    ASSERT_EQ(_ZvBytes_Resize(&b, 100), 0);
    EXPECT_EQ(ZvBytes_GET_SIZE(b), 100);
    // No hash of the earlier, shorter contents may survive a resize, so the field must read -1.
    EXPECT_EQ(reinterpret_cast<ZvBytesInstance*>(b)->hash, -1);
    Zv_DECREF(b);

    // A shared object has more than one reference: refused, and the pointer is cleared.
    ZvObject* keep = ZvBytes_FromString("q");
    // Both calls return the same one-byte object, so the resize would change a value that keep
    // still refers to. Only keep is released at the end, as shared is null by then.
    ZvObject* shared = ZvBytes_FromString("q");
    EXPECT_EQ(_ZvBytes_Resize(&shared, 4), -1);
    EXPECT_EQ(shared, nullptr);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "SystemError");
    Zv_DECREF(keep);

    // An instance of a subclass is not a block this call may reallocate.
    static ZvTypeInstance subclass = {
        .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
        .tp_name = "bytes_subclass",
        .tp_basicsize = 33,
        .tp_itemsize = 1,
        .tp_destroy = ZvBytes_Type.tp_destroy,
        .tp_flags = ZV_TYPE_BYTES_SUBCLASS,
        .tp_base = &ZvBytes_Type,
        .tp_free = ZvObject_Free,
    };
    // The object starts as exact bytes and only its type pointer is swapped, which works because
    // the subclass has the same sizes, 33 and 1. Four bytes of contents avoid the shared objects,
    // so the refusal comes from the type and not from a second reference.
    ZvObject* sub = ZvBytes_FromStringAndSize("abcd", 4);
    Zv_TYPE(sub) = &subclass;
    EXPECT_EQ(_ZvBytes_Resize(&sub, 8), -1);
    EXPECT_EQ(sub, nullptr);
    Raised r2;
    take_error(r2);
    EXPECT_EQ(r2.cls, "SystemError");
}

TEST(BytesCore, FromFormat) {
    // A number before the directive limits %s just as a precision does: "%5s" cuts "abcdefgh" to
    // five letters. For %d it does not pad, so 7 comes out as a single digit.
    EXPECT_EQ(bytes_of(ZvBytes_FromFormat("%5s|%.2s|%5d", "abcdefgh", "xyz", 7)), "abcde|xy|7");
    // Arguments of a variadic call are not converted to the type the directive reads, so each must
    // already have the right width, hence the casts for %zd and %zu. The expected extremes assume
    // a 64-bit long.
    EXPECT_EQ(bytes_of(ZvBytes_FromFormat("%ld %zd %lu %zu %u %i %x %c %%", LONG_MIN, (Zv_ssize_t)-2,
                                          ULONG_MAX, (size_t)3, 4u, -5, 255, 'Z')),
              "-9223372036854775808 -2 18446744073709551615 3 4 -5 ff Z %");
    EXPECT_EQ(bytes_of(ZvBytes_FromFormat("%p", (void*)nullptr)), "0x0");
    EXPECT_EQ(bytes_of(ZvBytes_FromFormat("%p", (void*)0xBEEF)), "0xbeef");
    // An unknown directive ends formatting: the rest is copied and no argument is read.
    EXPECT_EQ(bytes_of(ZvBytes_FromFormat("ab%qcd %d")), "ab%qcd %d");
    // Empty results are the shared empty object, with nothing pending.
    ZvObject* empty = ZvBytes_FromString("");
    // Two ways lead to an empty result: a format with no characters and a directive that adds
    // none. Both must end at the same shared object.
    ZvObject* a = ZvBytes_FromFormat("");
    ZvObject* b = ZvBytes_FromFormat("%s", "");
    EXPECT_EQ(a, empty);
    EXPECT_EQ(b, empty);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    for (ZvObject* o : {empty, a, b}) Zv_XDECREF(o);
}

// A null message marks a row that must succeed. Rows that must fail give an empty output only to
// reach the message by position. The errors field names the error handling, and null behaves like
// "strict" in these rows.
struct EscapeCase {
    std::string input;
    const char* errors;
    std::string output;          // when message is null
    const char* message = nullptr;  // ValueError text
};

class BytesEscape : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(BytesEscape, Decode) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const EscapeCase& c = GetParam();
    // The final null asks for no recoding. The length is passed separately, so the input need not
    // end at a zero byte.
    ZvObject* b = ZvBytes_DecodeEscape(c.input.data(), (Zv_ssize_t)c.input.size(), c.errors, 0, nullptr);
    if (!c.message) {
        EXPECT_EQ(bytes_of(b), c.output);
        return;
    }
    EXPECT_EQ(b, nullptr);
    expect_error("ValueError", c.message);
}

// Octal escapes keep the low eight bits: \400 is 256 and becomes 0, \777 is 511 and becomes 255.
// In \18 the digit 8 is not octal, so byte 1 is followed by a literal "8"; the expected literal is
// split so that the compiler does not read the 8 into the hex escape. For a short \x4, "replace"
// puts "?" for the \x and "ignore" drops it, and both then read the 4 as ordinary text. An unknown
// escape such as \q keeps its backslash.
INSTANTIATE_TEST_SUITE_P(
    Cases, BytesEscape,
    ::testing::Values(EscapeCase{"a\\\nb", nullptr, "ab"}, EscapeCase{"\\\\\\'\\\"", nullptr, "\\'\""},
                      EscapeCase{"\\b\\f\\t\\n\\r\\v\\a", nullptr, "\b\f\t\n\r\v\a"},
                      EscapeCase{"\\101\\400\\777\\0", nullptr, std::string("A\0\xff\0", 4)},
                      EscapeCase{"\\18", nullptr, "\x01" "8"}, EscapeCase{"\\x41\\xfF", nullptr, "A\xff"},
                      EscapeCase{"\\x4", nullptr, "", "invalid \\x escape"},
                      EscapeCase{"\\x4", "strict", "", "invalid \\x escape"},
                      EscapeCase{"\\x4", "replace", "?4"}, EscapeCase{"\\x4", "ignore", "4"},
                      EscapeCase{"\\xg1", "bogus", "", "decoding error; unknown error handling code: bogus"},
                      EscapeCase{"\\q", nullptr, "\\q"}, EscapeCase{"x\\", nullptr, "", "Trailing \\ in string"},
                      EscapeCase{"", nullptr, ""}));

TEST(BytesEscapeSingle, RecodesNonAsciiRuns) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // UTF-8 source text recoded to Latin-1; escapes stay bytes.
    const std::string in = "\xc3\xa9\\x41\xc3\xbc";
    // The pair c3 a9 is decoded as one character and encoded again as e9, and c3 bc becomes fc.
    // The escape \x41 gives the byte "A" directly. The expected literal is split because "A" is
    // itself a hex digit.
    ZvObject* b = ZvBytes_DecodeEscape(in.data(), (Zv_ssize_t)in.size(), nullptr, 0, "latin-1");
    EXPECT_EQ(bytes_of(b), "\xe9" "A\xfc");
}

TEST(BytesCore, FiniAndRestart) {
    ZvObject* before = ZvBytes_FromString("");
    // The test gives up its reference before the shared objects are torn down. The old address is
    // not compared later, because a new object could land on it. Getting one object from two calls
    // afterwards shows that sharing has started anew.
    Zv_DECREF(before);
    ZvBytes_Fini();
    ZvObject* again = ZvBytes_FromString("");
    ASSERT_NE(again, nullptr);
    ZvObject* same = ZvBytes_FromStringAndSize(nullptr, 0);
    EXPECT_EQ(again, same);
    Zv_DECREF(again);
    Zv_DECREF(same);
}

}  // namespace
