// The format-spec language: parsing, the str renderer, the int, float and complex
// renderers, and thousands grouping.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "formatter.hpp"
#include "support/runtime.hpp"
#include "text_test_util.hpp"
#include "zelvan.h"

namespace {

// Decodes the text as UTF-8, so the two bytes D9 A5 become the single unit U+0665. The text must
// not contain a zero character, since c_str() is read up to the first one.
std::u16string u16(const std::string& s) {
    std::u16string out;
    ZvObject* o = ZvUnicode_FromString(s.c_str());
    // Copied out before the release below, because the buffer belongs to the object.
    out.assign(reinterpret_cast<const char16_t*>(ZvUnicode_AS_UNICODE(o)), ZvUnicode_GET_SIZE(o));
    Zv_DECREF(o);
    return out;
}

// A float object: the real type once it exists, else a record of the placeholder type.
ZvObject* make_float(double x) {
    if (ZvObject* f = ZvFloat_FromDouble(x)) return f;
    // The failed attempt left an exception pending; it must not be mistaken for an error of the
    // formatter under test.
    ZvErr_Clear();
    // Built by hand as raw memory, a header set up by ZvObject_Init, and the value. release() is
    // its counterpart.
    auto* f = static_cast<ZvFloatInstance*>(ZvObject_Malloc(sizeof(ZvFloatInstance)));
    ZvObject_Init(reinterpret_cast<ZvObject*>(f), &ZvFloat_Type);
    f->value = x;
    return reinterpret_cast<ZvObject*>(f);
}
// Counterpart of make_float. An object whose type has no tp_destroy is handed straight back to the
// allocator, whatever its reference count, so the caller must hold the last reference.
void release(ZvObject* o) {
    if (Zv_TYPE(o)->tp_destroy)
        Zv_DECREF(o);
    else
        ZvObject_Free(o);
}
// Probes by creating a float. The error is cleared on failure, so the caller can skip its test
// with no exception left pending.
bool floats_ready() {
    ZvObject* f = ZvFloat_FromDouble(1.0);
    if (!f) {
        ZvErr_Clear();
        return false;
    }
    Zv_DECREF(f);
    return true;
}

using Entry = ZvObject* (*)(ZvObject*, const ZvCodeUnit*, Zv_ssize_t);

// Formats value with spec through entry; the result text, or "!Class: message".
std::string format_with(Entry entry, ZvObject* value, const std::string& spec) {
    // Kept in a local because entry receives a bare pointer into it, which must stay valid for the
    // whole call.
    std::u16string s = u16(spec);
    ZvObject* r = entry(value, reinterpret_cast<const ZvCodeUnit*>(s.data()), (Zv_ssize_t)s.size());
    if (r) {
        std::string text = zvtest::text_of(r);
        Zv_DECREF(r);
        return text;
    }
    ZvObject *type, *val, *tb;
    // Fetching hands the three references to this function and clears the pending error. entry
    // must have set an exception if it returned null, since the type's name is read next.
    ZvErr_Fetch(&type, &val, &tb);
    std::string out = std::string("!") + reinterpret_cast<ZvTypeInstance*>(type)->tp_name + ": ";
    // A missing value or one that is not a str adds nothing, which leaves just "!Class: ".
    if (val && ZvUnicode_Check(val)) out += zvtest::text_of(val);
    Zv_XDECREF(type);
    Zv_XDECREF(val);
    Zv_XDECREF(tb);
    return out;
}

// Shared by the str and int tables. want holds either the rendered text or, for a spec that must
// be refused, the "!Class: message" form made by format_with.
struct Case {
    std::string value;  // str value, or decimal text of an int
    std::string spec;
    std::string want;
};

// GoogleTest finds this by argument-dependent lookup and uses it to describe the parameter;
// without it a failing row would be shown as raw bytes.
void PrintTo(const Case& c, std::ostream* os) { *os << "'" << c.value << "' spec '" << c.spec << "'"; }

class StrSpec : public ::testing::TestWithParam<Case> {};

TEST_P(StrSpec, Renders) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const Case& c = GetParam();
    // The value goes through UTF-8 decoding here, and the spec does so inside format_with.
    ZvObject* s = ZvUnicode_FromString(c.value.c_str());
    EXPECT_EQ(format_with(_ZvUnicode_FormatAdvanced, s, c.spec), c.want);
    Zv_DECREF(s);
}

// Centring puts the odd fill character on the right: "x^6" has three to place, one before and two
// after. A character followed by an alignment sign is the fill, so "^^5" fills with "^". A leading
// 0 in the width means zero fill with "=" alignment, which str refuses, but an explicit "<"
// overrides the alignment and keeps the zeros. Precision cuts before width pads: "10.2" gives "ab"
// and eight spaces. The twenty-digit width exceeds a 64-bit signed size, and in "5 " the space is
// read as the type code.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrSpec,
    ::testing::Values(
        Case{"abc", "", "abc"}, Case{"abc", "x^7", "xxabcxx"}, Case{"abc", "x^6", "xabcxx"},
        Case{"abcdef", ".2", "ab"}, Case{"abcdef", "10.2", "ab        "}, Case{"abc", ">5", "  abc"},
        Case{"abc", "<05", "abc00"}, Case{"abc", "5s", "abc  "}, Case{"abc", "^^5", "^abc^"},
        Case{"abc", "0<5", "abc00"}, Case{"abc", "\xd9\xa5", "abc  "},  // Arabic-Indic five
        Case{"abc", "05", "!ValueError: '=' alignment not allowed in string format specifier"},
        Case{"abc", "+", "!ValueError: Sign not allowed in string format specifier"},
        Case{"abc", "#", "!ValueError: Alternate form (#) not allowed in string format specifier"},
        Case{"abc", ",s", "!ValueError: Cannot specify ',' with 's'."},
        Case{"abc", ",x", "!ValueError: Cannot specify ',' with 'x'."},
        Case{"abc", ",n", "!ValueError: Cannot specify ',' with 'n'."},
        Case{"abc", ".2ff", "!ValueError: Invalid conversion specification"},
        Case{"abc", "10.", "!ValueError: Format specifier missing precision"},
        Case{"abc", "12345678901234567890", "!ValueError: Too many decimal digits in format string"},
        Case{"abc", "d", "!ValueError: Unknown format code 'd' for object of type 'str'"},
        Case{"abc", "\xc3\xa9", "!ValueError: Unknown format code '\\xe9' for object of type 'str'"},
        Case{"abc", "5 ", "!ValueError: Unknown format code '\\x20' for object of type 'str'"}));

class IntSpec : public ::testing::TestWithParam<Case> {};

TEST_P(IntSpec, Renders) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const Case& c = GetParam();
    // Parsed from base-10 text, so the table can write negative values as they read.
    ZvObject* v = ZvLong_FromString(c.value.c_str(), nullptr, 10);
    // A null value must not reach the formatter.
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(format_with(_ZvLong_FormatAdvanced, v, c.spec), c.want);
    Zv_DECREF(v);
}

// The width counts sign and prefix: "#010x" on -255 is "-", "0x" and seven digits, ten in all.
// Zero padding with "," may exceed the width by one, because the text cannot start with a
// separator: "012," on 1234567 would give ",001,234,567", so one more zero is added and the result
// is 13 wide. The "=" alignment puts the fill between sign and digits. For "c", 65536 is the first
// value beyond a 16-bit unit.
INSTANTIATE_TEST_SUITE_P(
    Cases, IntSpec,
    ::testing::Values(
        Case{"255", "", "255"}, Case{"255", "#x", "0xff"}, Case{"255", "#X", "0XFF"}, Case{"255", "x", "ff"},
        Case{"-255", "#010x", "-0x00000ff"}, Case{"255", "#b", "0b11111111"}, Case{"8", "#o", "0o10"},
        Case{"-8", "o", "-10"}, Case{"42", "#d", "42"}, Case{"1234567", ",", "1,234,567"},
        Case{"1234567", "012,", "0,001,234,567"}, Case{"-1234", "09,", "-0,001,234"},
        Case{"5", "=+5", "+   5"}, Case{"5", "^5", "  5  "}, Case{"5", "*<4", "5***"}, Case{"-5", "=6", "-    5"},
        Case{"5", " ", " 5"}, Case{"5", "+", "+5"}, Case{"-5", "-", "-5"}, Case{"7", "05", "00007"},
        Case{"123", "n", "123"}, Case{"65", "c", "A"}, Case{"65", ">3c", "  A"},
        Case{"65536", "c", "!OverflowError: %c arg not in range(0x10000) (narrow Zelvan build)"},
        Case{"-1", "c", "!OverflowError: %c arg not in range(0x10000) (narrow Zelvan build)"},
        Case{"65", "+c", "!ValueError: Sign not allowed with integer format specifier 'c'"},
        Case{"5", ".2", "!ValueError: Precision not allowed in integer format specifier"},
        Case{"5", ".2d", "!ValueError: Precision not allowed in integer format specifier"},
        Case{"5", "s", "!ValueError: Unknown format code 's' for object of type 'int'"},
        Case{"5", ",x", "!ValueError: Cannot specify ',' with 'x'."}));

// Holds a double rather than text, so that rows can carry negative zero, infinities and a NaN
// directly.
struct FloatCase {
    double value;
    std::string spec;
    std::string want;
};

class FloatSpec : public ::testing::TestWithParam<FloatCase> {};

TEST_P(FloatSpec, Renders) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const FloatCase& c = GetParam();
    ZvObject* v = make_float(c.value);
    // The spec is added to the message because FloatCase has no PrintTo of its own.
    EXPECT_EQ(format_with(_ZvFloat_FormatAdvanced, v, c.spec), c.want) << c.spec;
    // Goes through release() rather than a plain decrement, since make_float may have returned the
    // hand-built record.
    release(v);
}

// Without a type code a whole value keeps its ".0", and 1e16 switches to an exponent. In "012,.1f"
// the fraction takes two of the twelve places, which leaves ten for "00,001,234". Zero fill
// applies to nan and infinities too, after the sign: "-", six zeros and "inf" make ten. Negative
// zero keeps its minus under "+". The "n" row shows six significant digits and expects no
// grouping, so it relies on a numeric locale without a thousands separator.
INSTANTIATE_TEST_SUITE_P(
    Cases, FloatSpec,
    ::testing::Values(
        FloatCase{1.0, "5", "  1.0"}, FloatCase{0.5, "%", "50.000000%"}, FloatCase{1.5, "1", "1.5"},
        FloatCase{1.5, "", "1.5"}, FloatCase{1e16, "", "1e+16"}, FloatCase{-0.0, "+", "-0.0"},
        FloatCase{3.14159, ".2f", "3.14"}, FloatCase{-3.14159, "+.1f", "-3.1"}, FloatCase{2.5, "+.1f", "+2.5"},
        FloatCase{1234567.891, ",.2f", "1,234,567.89"}, FloatCase{1234.5, "012,.1f", "00,001,234.5"},
        FloatCase{1e20, "g", "1e+20"}, FloatCase{1e20, "E", "1.000000E+20"}, FloatCase{0.1, "1", "0.1"},
        FloatCase{100.0, "1", "100.0"}, FloatCase{1e16, "1", "1e+16"}, FloatCase{-2.0, "=8.2f", "-   2.00"},
        FloatCase{2.0, "^9.2f", "  2.00   "}, FloatCase{12345.678, "n", "12345.7"},
        FloatCase{__builtin_nan(""), "010", "0000000nan"}, FloatCase{-__builtin_inf(), "010", "-000000inf"},
        FloatCase{__builtin_inf(), "f", "inf"}, FloatCase{__builtin_inf(), "F", "INF"},
        FloatCase{1.0, "#", "!ValueError: Alternate form (#) not allowed in float format specifier"},
        FloatCase{1.0, "d", "!ValueError: Unknown format code 'd' for object of type 'float'"}));

// A float type code on an int renders it as a float, so 3 with "%" becomes 300 with six decimals.
// That path needs working float objects, hence the check first.
TEST(IntSpecSingle, FloatTypesConvertFirst) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // Skips before any object is created, so there is nothing to release on this path.
    if (!floats_ready()) GTEST_SKIP() << "float objects are not available yet";
    ZvObject* v = ZvLong_FromLong(3);
    EXPECT_EQ(format_with(_ZvLong_FormatAdvanced, v, ".2f"), "3.00");
    EXPECT_EQ(format_with(_ZvLong_FormatAdvanced, v, "%"), "300.000000%");
    Zv_DECREF(v);
}

TEST(ComplexSpec, Renders) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // Serves both as the availability check and as the value 1+2j in the rows below.
    ZvObject* probe = ZvComplex_FromDoubles(1.0, 2.0);
    if (!probe) {
        ZvErr_Clear();
        GTEST_SKIP() << "complex objects are not available yet";
    }
    // A zero real part is left out when no type code is given, but the parentheses and the sign of
    // the imaginary part stay: "(+2j)" is five wide, so width 6 adds one space.
    ZvObject* z2j = ZvComplex_FromDoubles(0.0, 2.0);
    EXPECT_EQ(format_with(_ZvComplex_FormatAdvanced, probe, "10"), "    (1+2j)");
    EXPECT_EQ(format_with(_ZvComplex_FormatAdvanced, z2j, "6"), " (+2j)");
    // A type code drops the parentheses, and both parts get its default of six decimals.
    EXPECT_EQ(format_with(_ZvComplex_FormatAdvanced, probe, "f"), "1.000000+2.000000j");
    // Both spellings of a zero fill, "010" and "0<10", must be refused with the same message, so
    // an explicit alignment does not get round the rule.
    EXPECT_EQ(format_with(_ZvComplex_FormatAdvanced, probe, "010"),
              "!ValueError: Zero padding is not allowed in complex format specifier");
    EXPECT_EQ(format_with(_ZvComplex_FormatAdvanced, probe, "0<10"),
              "!ValueError: Zero padding is not allowed in complex format specifier");
    EXPECT_EQ(format_with(_ZvComplex_FormatAdvanced, probe, "=10"),
              "!ValueError: '=' alignment flag is not allowed in complex format specifier");
    EXPECT_EQ(format_with(_ZvComplex_FormatAdvanced, probe, "%"),
              "!ValueError: Unknown format code '%' for object of type 'complex'");
    Zv_DECREF(probe);
    Zv_DECREF(z2j);
}

// ---- Thousands grouping ---------------------------------------------------------------------

struct GroupCase {
    std::string digits;
    // Group sizes as in the C locale data, counted from the right, with the last one repeating:
    // "\3\2" splits 123456789 into 789, then 56, 34 and 12. An empty string or "\177" yields no
    // separators at all.
    std::string grouping;
    const char* sep;
    // Smallest width of the result, separators included: "1" with 5 gives "0,001", not five
    // digits.
    Zv_ssize_t min_width;
    std::string want;
};

class Grouping : public ::testing::TestWithParam<GroupCase> {};

// Exercises the two-step protocol: a call with a null buffer returns the size needed, and a second
// call with the same arguments fills a buffer of that size.
TEST_P(Grouping, CountsThenWrites) {
    const GroupCase& c = GetParam();
    std::u16string d = u16(c.digits);
    const ZvCodeUnit* digits = reinterpret_cast<const ZvCodeUnit*>(d.data());
    Zv_ssize_t n = _ZvUnicode_InsertThousandsGrouping(nullptr, 0, digits, (Zv_ssize_t)d.size(), c.min_width,
                                                      c.grouping.c_str(), c.sep);
    // want is measured in bytes but n counts units, so the rows have to be ASCII. A wrong size
    // stops the test before anything is written.
    ASSERT_EQ(n, (Zv_ssize_t)c.want.size());
    // The "#" filler appears in no expected text, so a position left unwritten shows up in the
    // comparison.
    std::u16string out(n, u'#');
    _ZvUnicode_InsertThousandsGrouping(reinterpret_cast<ZvCodeUnit*>(out.data()), n, digits, (Zv_ssize_t)d.size(),
                                       c.min_width, c.grouping.c_str(), c.sep);
    EXPECT_EQ(out, u16(c.want));
    // The byte instance agrees.
    std::string bytes(n, '#');
    EXPECT_EQ(_ZvBytes_InsertThousandsGrouping(bytes.data(), n, c.digits.data(), (Zv_ssize_t)c.digits.size(),
                                               c.min_width, c.grouping.c_str(), c.sep),
              n);
    EXPECT_EQ(bytes, c.want);
}

// The last two rows mark the boundary of zero padding. For 1234, width 7 is met exactly by
// "001,234"; width 8 would need a leading separator, so another zero is added and the result is
// nine wide. No digits at all still give "0".
INSTANTIATE_TEST_SUITE_P(
    Cases, Grouping,
    ::testing::Values(GroupCase{"1234567", "\3", ",", 0, "1,234,567"}, GroupCase{"1", "\3", ",", 5, "0,001"},
                      GroupCase{"42", "\177", ",", 5, "00042"}, GroupCase{"42", "", ",", 5, "00042"},
                      GroupCase{"123456789", "\3\2", ",", 0, "12,34,56,789"},
                      GroupCase{"1234567", "\3", "::", 0, "1::234::567"}, GroupCase{"1234567", "\3", "", 0, "1234567"},
                      GroupCase{"", "\3", ",", 0, "0"}, GroupCase{"123", "\3", ",", 0, "123"},
                      GroupCase{"1234", "\3", ",", 7, "001,234"}, GroupCase{"1234", "\3", ",", 8, "0,001,234"}));

TEST(GroupingSingle, SeparatorBeyondAsciiIsDecoded) {
    // A UTF-8 locale's separator (here a no-break space) becomes its character, not its bytes.
    const char* saved = std::setlocale(LC_CTYPE, nullptr);
    // Copied at once, because a later setlocale call may overwrite the string it returned.
    std::string keep = saved ? saved : "C";
    // A failed setlocale leaves the locale as it was, so the skip has nothing to restore.
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) GTEST_SKIP() << "no UTF-8 locale";
    std::u16string d = u"1234567";
    // Seven digits and two separators of one unit each. Counting the separator's two bytes instead
    // would need eleven.
    std::u16string out(9, u'#');
    Zv_ssize_t n = _ZvUnicode_InsertThousandsGrouping(reinterpret_cast<ZvCodeUnit*>(out.data()), 9,
                                                      reinterpret_cast<const ZvCodeUnit*>(d.data()), 7, 0, "\3",
                                                      "\xc2\xa0");
    // Restored before the checks, so the rest of the program does not run under the changed
    // locale.
    std::setlocale(LC_CTYPE, keep.c_str());
    EXPECT_EQ(n, 9);
    EXPECT_EQ(out, u"1\u00a0234\u00a0567");
}

}  // namespace

namespace {

TEST(StrFormatMethodEntry, DunderFormat) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* self = ZvUnicode_FromString("ab");
    ZvObject* spec = ZvUnicode_FromString(">5");
    ZvObject* args = ZvTuple_Pack(1, spec);
    ZvObject* probe = nullptr;
    // A trial parse of the same argument tuple decides whether the method can be tested at all;
    // probe itself is not used afterwards.
    if (!ZvArg_ParseTuple(args, "U:probe", &probe)) {
        ZvErr_Clear();
        // GTEST_SKIP returns from the test, so the objects have to be released before it.
        for (ZvObject* o : {self, spec, args}) Zv_DECREF(o);
        GTEST_SKIP() << "argument parsing is not available yet";
    }
    ZvObject* r = zv::unicode__format__(self, args);
    EXPECT_EQ(zvtest::text_of(r), "   ab");
    // Tolerates a null result, which the check above would already have had to deal with as a
    // failure.
    Zv_XDECREF(r);
    for (ZvObject* o : {self, spec, args}) Zv_DECREF(o);
}

}  // namespace
