// printf-style formatting of str: every directive, flags, widths and precisions from the
// format or from '*', mapping keys, argument counting and the exact messages.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/runtime.hpp"
#include "text_test_util.hpp"
#include "zelvan.h"

namespace {

using zvtest::outcome;

// Arguments: "#n" an int, "!t"/"!f" True/False, anything else a str.
ZvObject* arg(const std::string& a) {
    // A "#" alone is kept as a str. The digits are parsed from text, so a row can hold an int
    // beyond the range of long.
    if (a.size() > 1 && a[0] == '#') return ZvLong_FromString(a.c_str() + 1, nullptr, 10);
    if (a == "!t") return ZvBool_FromLong(1);
    if (a == "!f") return ZvBool_FromLong(0);
    return ZvUnicode_FromString(a.c_str());
}

// Passes the arguments as one tuple, so each directive, and each '*', takes the next item. The
// tuple takes over the reference made by arg.
std::string printf_tuple(const std::string& fmt, const std::vector<std::string>& args) {
    ZvObject* f = ZvUnicode_FromString(fmt.c_str());
    ZvObject* t = ZvTuple_New((Zv_ssize_t)args.size());
    for (size_t i = 0; i < args.size(); ++i) ZvTuple_SetItem(t, (Zv_ssize_t)i, arg(args[i]));
    std::string out = outcome(ZvUnicode_Format(f, t));
    Zv_DECREF(t);
    Zv_DECREF(f);
    return out;
}

// Hands value over unwrapped: a tuple is then the argument list itself, a mapping can serve keys,
// and anything else is the single argument. The caller keeps its reference to value.
std::string printf_one(const std::string& fmt, ZvObject* value) {
    ZvObject* f = ZvUnicode_FromString(fmt.c_str());
    std::string out = outcome(ZvUnicode_Format(f, value));
    Zv_DECREF(f);
    return out;
}

// args uses the notation of arg; want is the resulting text, or "!Class: message" when formatting
// fails.
struct Case {
    std::string fmt;
    std::vector<std::string> args;
    std::string want;
};
// Only the format is printed, which is what GoogleTest shows for a failing row.
void PrintTo(const Case& c, std::ostream* os) { *os << "'" << c.fmt << "'"; }

class StrPrintf : public ::testing::TestWithParam<Case> {};

TEST_P(StrPrintf, Table) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const Case& c = GetParam();
    EXPECT_EQ(printf_tuple(c.fmt, c.args), c.want);
}

// '-' overrides '0' and '+' overrides the space. Width includes the 0x prefix, so %#08x of 255 has
// 6 digits after it; precision counts digits without the sign, so -1 with %.3x is -001. The
// letters l, h and L change nothing. For strs, precision cuts before width pads. A negative '*'
// width means left-justify, while a negative '*' precision acts as 0. Errors for %i name %d. The
// index of a bad character counts units of the format: in "ab%.2" plus one letter, that letter is
// at 5.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrPrintf,
    ::testing::Values(
        Case{"plain", {}, "plain"}, Case{"%5%", {}, "    %"}, Case{"%%|%s", {"x"}, "%|x"},
        Case{"%-05d|", {"#3"}, "3    |"}, Case{"%05d", {"#-3"}, "-0003"}, Case{"%+d", {"#3"}, "+3"},
        Case{"% d", {"#3"}, " 3"}, Case{"%+ d", {"#3"}, "+3"}, Case{"%#x", {"#255"}, "0xff"},
        Case{"%#08x", {"#255"}, "0x0000ff"}, Case{"%#8x", {"#255"}, "    0xff"}, Case{"%#X", {"#255"}, "0XFF"},
        Case{"%#o", {"#8"}, "0o10"}, Case{"%o", {"#8"}, "10"}, Case{"%x", {"#-255"}, "-ff"},
        Case{"%.5d", {"#42"}, "00042"}, Case{"%.3x", {"#-1"}, "-001"}, Case{"%u|%i", {"#7", "#-7"}, "7|-7"},
Case{"%ld %hd %Ld", {"#1", "#2", "#3"}, "1 2 3"},
        Case{"%d", {"x"}, "!TypeError: %d format: a number is required, not str"},
        Case{"%i", {"x"}, "!TypeError: %d format: a number is required, not str"},
        Case{"%X", {"x"}, "!TypeError: %X format: a number is required, not str"},
        Case{"%c", {"#65"}, "A"}, Case{"%c", {"x"}, "x"},
        Case{"%c", {"#1114112"}, "!OverflowError: %c arg not in range(0x110000)"},
        Case{"%c", {"#-1"}, "!OverflowError: %c arg not in range(0x110000)"},
        Case{"%c", {"ab"}, "!TypeError: %c requires int or char"},
        Case{"%.2s|%5.1s|%-4s|", {"abc", "abc", "ab"}, "ab|    a|ab  |"}, Case{"%r", {"x"}, "'x'"},
        Case{"%s", {"\xc3\xa9"}, "\xc3\xa9"},
        Case{"%*d|%-*d|", {"#4", "#3", "#-4", "#3"}, "   3|3   |"}, Case{"%*d", {"#-3", "#1"}, "1  "},
        Case{"%.*s", {"#2", "abc"}, "ab"}, Case{"%.*s", {"#-2", "abc"}, ""},
        Case{"%*d", {"x", "#1"}, "!TypeError: * wants int"},
        Case{"%", {}, "!ValueError: incomplete format"}, Case{"abc%", {"x"}, "!ValueError: incomplete format"},
        Case{"%-5", {"#1"}, "!ValueError: incomplete format"},
        Case{"%(", {"x"}, "!TypeError: format requires a mapping"},
        Case{"%y", {"x"}, "!ValueError: unsupported format character 'y' (0x79) at index 1"},
        Case{"ab%.2\xc5\xb3", {"x"}, "!ValueError: unsupported format character '?' (0x173) at index 5"},
        Case{"%s %s", {"x"}, "!TypeError: not enough arguments for format string"},
        Case{"%s", {"x", "y"}, "!TypeError: not all arguments converted during string formatting"},
        Case{"%99999999999999999999d", {"#1"}, "!ValueError: width too big"},
        Case{"%.99999999999d", {"#1"}, "!ValueError: prec too big"}));

TEST(StrPrintfSingle, SingleValuesAndMappings) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* five = ZvLong_FromLong(5);
    EXPECT_EQ(printf_one("%d", five), "5");
    // A lone value that is not a mapping must be used up, just like the items of a tuple.
    EXPECT_EQ(printf_one("abc", five), "!TypeError: not all arguments converted during string formatting");
    EXPECT_EQ(printf_one("%d %d", five), "!TypeError: not enough arguments for format string");
    // A tuple argument needs wrapping; a list is formatted whole and counts as a mapping.
    ZvObject* inner = ZvTuple_Pack(2, five, five);
    ZvObject* wrapped = ZvTuple_Pack(1, inner);
    EXPECT_EQ(printf_one("%s", inner), "!TypeError: not all arguments converted during string formatting");
    // The expected text comes from ZvObject_Str, so the test does not depend on how a tuple is
    // written out.
    EXPECT_EQ(printf_one("%s", wrapped), outcome(ZvObject_Str(inner)));
    ZvObject* list = ZvList_New(0);
    EXPECT_EQ(printf_one("abc", list), "abc");
    EXPECT_EQ(printf_one("%s", list), outcome(ZvObject_Str(list)));

    ZvObject* d = ZvDict_New();
    ZvObject* a = ZvUnicode_FromString("A");
    ZvDict_SetItemString(d, "a", a);
    ZvDict_SetItemString(d, "a(b)", five);
    // Parentheses inside a key are matched in pairs, so the last key is "a(b)"; its value 5 is
    // padded with zeros to 005.
    EXPECT_EQ(printf_one("%(a)s-%(a)5s-%(a(b))03d", d), "A-    A-005");
    // Compares only the start of the outcome, leaving the rest of the KeyError text open.
    EXPECT_EQ(printf_one("%(nope)s", d).rfind("!KeyError", 0), 0u);
    EXPECT_EQ(printf_one("%(a", d), "!ValueError: incomplete format key");
    EXPECT_EQ(printf_one("no directives", d), "no directives");
    EXPECT_EQ(printf_one("%s", d), outcome(ZvObject_Str(d)));
    for (ZvObject* o : {five, inner, wrapped, list, d, a}) Zv_DECREF(o);
}

TEST(StrPrintfSingle, BoolsAreInts) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* t = ZvBool_FromLong(1);
    if (!ZvNumber_Check(t)) {
        // The skip returns from the test, so t is released first.
        Zv_DECREF(t);
        GTEST_SKIP() << "bool has no number slots yet";
    }
    EXPECT_EQ(printf_one("%d|%x", ZvTuple_Pack(2, t, t)), "1|1");
    Zv_DECREF(t);
}

TEST(StrPrintfSingle, WideCharacters) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* big = ZvLong_FromLong(0x10400);
    ZvObject* f = ZvUnicode_FromString("%c");
    ZvObject* r = ZvUnicode_Format(f, big);
    ASSERT_NE(r, nullptr);
    // 0x10400 less 0x10000 is 0x400: the upper ten bits are 1 and the lower ten are 0, giving D801
    // and DC00.
    EXPECT_EQ(zvtest::units_of(r), u"\xD801\xDC00");
    // This str has two units but is one character, and %c must accept it as such.
    ZvObject* pair = ZvUnicode_FromOrdinal(0x1F600);
    r = ZvUnicode_Format(f, pair);
    EXPECT_EQ(zvtest::units_of(r), u"\xD83D\xDE00");
    for (ZvObject* o : {big, f, pair}) Zv_DECREF(o);
}

TEST(StrPrintfSingle, FloatDirectives) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* x = ZvFloat_FromDouble(3.14159);
    if (!x) {
        ZvErr_Clear();
        GTEST_SKIP() << "float objects are not available yet";
    }
    ZvObject* two = ZvLong_FromLong(2);
    // Seven directives need eight arguments, because '*' takes the 2 as precision before the first
    // float.
    ZvObject* args = ZvTuple_Pack(8, two, x, x, x, x, x, x, x);
    ZvObject* f = ZvUnicode_FromString("%.*f|%e|%08.3f|%-8.2f|%+g|%#.0f|%d");
    // %08.3f pads 3.142 with zeros to 8 columns, '#' keeps the point when no decimals follow, and
    // %d cuts the float to 3.
    EXPECT_EQ(outcome(ZvUnicode_Format(f, args)), "3.14|3.141590e+00|0003.142|3.14    |+3.14159|3.|3");
    for (ZvObject* o : {x, two, f, args}) Zv_DECREF(o);
}

TEST(StrPrintfSingle, FormatLongDigitsAndPrefixes) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // A prec of -1 means none was given, and flags of 8 adds the prefix. With prec 6, -255 becomes
    // -0x0000ff: the digits are filled to 6, and the sign and prefix come on top.
    struct Row {
        long value;
        int flags, prec;
        char type;
        const char* want;
    } rows[] = {
        {255, 0, -1, 'x', "ff"},     {255, 8, -1, 'x', "0xff"},   {255, 8, -1, 'X', "0XFF"},
        {-255, 8, 6, 'x', "-0x0000ff"}, {-8, 0, 4, 'o', "-0010"}, {42, 0, 5, 'd', "00042"},
        {7, 0, -1, 'u', "7"},
    };
    for (const Row& r : rows) {
        ZvObject* v = ZvLong_FromLong(r.value);
        char* buf;
        int len;
        // The text at buf belongs to owner and is not freed separately, so owner is released only
        // after the comparison.
        ZvObject* owner = _ZvBytes_FormatLong(v, r.flags, r.prec, r.type, &buf, &len);
        ASSERT_NE(owner, nullptr) << r.want;
        EXPECT_EQ(std::string(buf, len), r.want);
        Zv_DECREF(owner);
        Zv_DECREF(v);
    }
    ZvObject* v = ZvLong_FromLong(1);
    char* buf;
    int len;
    // This precision is two below the largest 32-bit int, yet it is refused with an error and no
    // digits are produced.
    EXPECT_EQ(_ZvBytes_FormatLong(v, 0, 2147483645, 'd', &buf, &len), nullptr);
    EXPECT_EQ(outcome(nullptr), "!OverflowError: precision too large");
    Zv_DECREF(v);
}

}  // namespace
