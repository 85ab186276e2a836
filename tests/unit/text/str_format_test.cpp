// The printf-like str builder: directives, widths, pointers and unrecognised directives.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "zelvan.h"
#include "text_test_util.hpp"

using zvtest::units_of;

namespace {

// Builds strs with ZvUnicode_FromFormat and compares them unit by unit, so padding, prefixes and
// digits must match exactly.
TEST(StrFormat, NumberDirectives) {
    zvtest::TextRuntime rt;
    EXPECT_EQ(units_of(ZvUnicode_FromFormat("%d|%5d|%05d|%.3d|%x|%c", 7, 7, 7, 7, 255, 65)),
              u"7|    7|00007|007|ff|A");
    // The smallest long is written as a subtraction because its positive magnitude does not fit in
    // a long literal.
    EXPECT_EQ(units_of(ZvUnicode_FromFormat("%ld %zd %lu %zu %i %%", -9223372036854775807L - 1,
                                            (Zv_ssize_t)-5, 18446744073709551615UL, (size_t)5, -3)),
              u"-9223372036854775808 -5 18446744073709551615 5 -3 %");
    EXPECT_EQ(units_of(ZvUnicode_FromFormat("[%30d]", 1)).size(), 32u);
}

TEST(StrFormat, PointerAlwaysHexWithPrefix) {
    zvtest::TextRuntime rt;
    EXPECT_EQ(units_of(ZvUnicode_FromFormat("%p", (void*)nullptr)), u"0x0");
    EXPECT_EQ(units_of(ZvUnicode_FromFormat("%p", (void*)0xABCDEF)), u"0xabcdef");
}

TEST(StrFormat, StringDirectives) {
    zvtest::TextRuntime rt;
    ZvObject* s = ZvUnicode_FromString("str");
    // A %V takes two arguments, an object and a C string; the C string is used only when the
    // object is null.
    EXPECT_EQ(units_of(ZvUnicode_FromFormat("<%U|%V|%V|%s>", s, s, "ignored", (ZvObject*)nullptr,
                                            "cstr", "\xc3\xa9")),
              u"<str|str|cstr|\u00e9>");
    Zv_DECREF(s);
}

TEST(StrFormat, UnrecognisedDirectiveCopiesTheRest) {
    zvtest::TextRuntime rt;
    EXPECT_EQ(units_of(ZvUnicode_FromFormat("a%lx %d b", 1, 2)), u"a%lx %d b");
    // Directives before the unrecognised one are still expanded, so %d gives 1 and the text from
    // %-5d on is copied.
    EXPECT_EQ(units_of(ZvUnicode_FromFormat("%d%-5d|", 1, 2)), u"1%-5d|");
}

TEST(StrFormat, EmptyResultIsTheSharedEmptyStr) {
    zvtest::TextRuntime rt;
    ZvObject* a = ZvUnicode_FromFormat("%s", "");
    ZvObject* b = ZvUnicode_FromFormat("");
    ASSERT_NE(a, nullptr);
    // Pointer equality: both calls return one shared object, and each holds its own reference to
    // release.
    EXPECT_EQ(a, b);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    Zv_DECREF(a);
    Zv_DECREF(b);
}

}  // namespace
