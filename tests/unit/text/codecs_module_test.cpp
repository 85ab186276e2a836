// The _codecs module: its functions called as a program calls them, (result, consumed)
// pairs, the final flag, the byte order of the _ex decoders and the default encoding.
#include <gtest/gtest.h>

#include <cstdarg>
#include <string>

#include "codec_test_util.hpp"
#include "text_test_util.hpp"
#include "zelvan.h"

// Checks the _codecs module through its Python-level functions, looked up by name and called with
// an argument tuple built from a format string. The fixture initialises the module for each test,
// and its item readers copy text, bytes and counts out of the returned tuples. Tests that pass
// bytes to buffer-taking functions first probe whether bytes export a buffer, and skip if not.
extern "C" ZvObject* ZvInit__codecs(void);

using zvtest::Raised;
using zvtest::take_error;

namespace {

class CodecsModule : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::exceptions_ready()) GTEST_SKIP() << "exception classes unavailable";
        module_ = ZvInit__codecs();
        ASSERT_NE(module_, nullptr);
    }
    void TearDown() override { Zv_XDECREF(module_); }
    // module.name(*args) built from a value format (new reference or NULL).
    ZvObject* call(const char* name, const char* format, ...) {
        ZvObject* f = ZvObject_GetAttrString(module_, name);
        // EXPECT does not stop the test, so the null check below is what prevents a call through a
        // missing function.
        EXPECT_NE(f, nullptr) << name;
        if (!f) return nullptr;
        va_list va;
        va_start(va, format);
        // The format needs its outer parentheses, because the call below takes its arguments as a
        // tuple. A length for # must be passed as Zv_ssize_t, since variadic arguments are not
        // converted.
        ZvObject* args = Zv_VaBuildValue(format, va);
        va_end(va);
        ZvObject* r = args ? ZvObject_CallObject(f, args) : nullptr;
        Zv_XDECREF(args);
        Zv_DECREF(f);
        return r;
    }
    // The tuple item is borrowed, so the text is copied and stays usable after the test releases
    // the tuple.
    static std::u16string str_item(ZvObject* t, int i) {
        ZvObject* s = ZvTuple_GetItem(t, i);
        return std::u16string(reinterpret_cast<const char16_t*>(ZvUnicode_AS_UNICODE(s)), (size_t)ZvUnicode_GET_SIZE(s));
    }
    static std::string bytes_item(ZvObject* t, int i) {
        ZvObject* b = ZvTuple_GetItem(t, i);
        return std::string(ZvBytes_AS_STRING(b), (size_t)ZvBytes_GET_SIZE(b));
    }
    static long int_item(ZvObject* t, int i) { return ZvLong_AsLong(ZvTuple_GetItem(t, i)); }
    ZvObject* module_ = nullptr;
};

// The buffer-taking functions need bytes to export their buffer.
bool bytes_export_buffers() {
    ZvObject* b = ZvBytes_FromString("x");
    ZvBufferView view;
    bool ok = ZvObject_GetBuffer(b, &view, ZV_BUF_SIMPLE) == 0;
    if (ok) ZvBuffer_Release(&view);
    else ZvErr_Clear();
    Zv_DECREF(b);
    return ok;
}
// GTEST_SKIP returns from the function it stands in, so this has to be used in the test body
// itself, not in a helper.
#define REQUIRE_BYTES_BUFFERS() \
    if (!bytes_export_buffers()) GTEST_SKIP() << "bytes buffers not exported yet"

TEST_F(CodecsModule, Utf8DecodeFinalFlag) {
    REQUIRE_BYTES_BUFFERS();
    // e2 82 is the start of a three-byte sequence. Without the final flag it is left for later,
    // and a count of 1 tells the caller to keep those two bytes.
    ZvObject* r = call("utf_8_decode", "(y#)", "A\xe2\x82", (Zv_ssize_t)3);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(str_item(r, 0), u"A");
    EXPECT_EQ(int_item(r, 1), 1);
    Zv_DECREF(r);
    EXPECT_EQ(call("utf_8_decode", "(y#zi)", "A\xe2\x82", (Zv_ssize_t)3, "strict", 1), nullptr);
    Raised e;
    take_error(e);
    EXPECT_EQ(e.cls, "UnicodeDecodeError");
    EXPECT_EQ(e.text, "unexpected end of data");
    r = call("utf_8_decode", "(y#zi)", "A\xe2\x82", (Zv_ssize_t)3, "replace", 1);
    ASSERT_NE(r, nullptr);
    // With the final flag the two leftover bytes count as consumed and give a single U+FFFD.
    EXPECT_EQ(str_item(r, 0), u"A\uFFFD");
    EXPECT_EQ(int_item(r, 1), 3);
    Zv_DECREF(r);
}

TEST_F(CodecsModule, ByteOrderAndPairs) {
    REQUIRE_BYTES_BUFFERS();
    ZvObject* r = call("utf_16_ex_decode", "(y#)", "\xff\xfe" "A\0", (Zv_ssize_t)4);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(ZvTuple_GET_SIZE(r), 3);
    EXPECT_EQ(str_item(r, 0), u"A");
    // The two bytes of the byte order mark are included in the count; the third item, -1, reports
    // little-endian order.
    EXPECT_EQ(int_item(r, 1), 4);
    EXPECT_EQ(int_item(r, 2), -1);
    Zv_DECREF(r);
    // Six bytes hold one whole unit of four, and the two left over are not consumed.
    r = call("utf_32_le_decode", "(y#)", "A\0\0\0B\0", (Zv_ssize_t)6);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(str_item(r, 0), u"A");
    EXPECT_EQ(int_item(r, 1), 4);
    Zv_DECREF(r);
    r = call("utf_16_be_encode", "(s)", "A");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(bytes_item(r, 0), std::string("\0A", 2));
    EXPECT_EQ(int_item(r, 1), 1);
    Zv_DECREF(r);
}

TEST_F(CodecsModule, EscapesInternalCharmapAndDefaults) {
    ZvObject* r = call("escape_encode", "(y)", "'");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(bytes_item(r, 0), "\\'");
    // The count is 2, the length of the escaped output, though the input is one byte.
    EXPECT_EQ(int_item(r, 1), 2);
    Zv_DECREF(r);
    ZvObject* s = ZvUnicode_FromString("abc");
    r = call("unicode_internal_decode", "(O)", s);
    ASSERT_NE(r, nullptr);
    // A str passes through as the same object.
    EXPECT_EQ(ZvTuple_GetItem(r, 0), s);
    EXPECT_EQ(int_item(r, 1), 3);
    Zv_DECREF(r);
    Zv_DECREF(s);
    EXPECT_EQ(call("latin_1_encode", "(i)", 3), nullptr);
    Raised e;
    take_error(e);
    EXPECT_EQ(e.cls, "TypeError");
    r = call("latin_1_encode", "(s#z)", "a\xc4\x80", (Zv_ssize_t)3, "replace");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(bytes_item(r, 0), "a?");
    // The three UTF-8 bytes in the argument make a str of two characters, and the count is in
    // characters. U+0100 lies outside Latin-1 and is replaced.
    EXPECT_EQ(int_item(r, 1), 2);
    Zv_DECREF(r);
    // The probe comes this late so that the checks above still run where bytes export no buffer.
    REQUIRE_BYTES_BUFFERS();
    r = call("charmap_decode", "(y#)", "\xe9", (Zv_ssize_t)1);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(str_item(r, 0), u"\u00e9");
    Zv_DECREF(r);
    r = call("unicode_escape_decode", "(s)", "\\u20ac!");
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(str_item(r, 0), u"\u20ac!");
    // The escape is six characters long and the exclamation mark adds one.
    EXPECT_EQ(int_item(r, 1), 7);
    Zv_DECREF(r);
}

}  // namespace
