// Float text: the parser's error and overflow contract, the inf/nan spellings, and the
// 'e', 'f', 'g' and 'r' styles with their flags.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <string>

#include "zv_errors.h"
#include "zv_exceptions.h"
#include "zv_floattext.h"
#include "zv_mem.h"
#include "support/runtime.hpp"

namespace {

// The class of the pending exception, cleared; NULL when none is pending.
ZvObject* take_error() {
    // The class has to be read first, because clearing leaves nothing pending to return.
    ZvObject* e = ZvErr_Occurred();
    ZvErr_Clear();
    return e;
}

TEST(FloatText, ParseOverflowUnderflowAndErrors) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    char* end;
    // With no overflow exception given, an overflow quietly returns an infinity of HUGE_VAL.
    EXPECT_EQ(ZvOS_string_to_double("1e500", nullptr, nullptr), HUGE_VAL);
    EXPECT_EQ(take_error(), nullptr);
    ZvObject* overflow = ZvExc_OverflowError;
    // Once an exception class is passed, overflow raises it and returns -1.0. That is the error
    // value and not a trace of the input's sign: a genuine "-1" returns the same number, so
    // callers must look at the pending exception.
    EXPECT_EQ(ZvOS_string_to_double("-1e500", nullptr, overflow), -1.0);
    EXPECT_EQ(take_error(), overflow);
    // Underflow is no overflow: the result is zero and nothing is raised, even with the exception
    // class supplied.
    EXPECT_EQ(ZvOS_string_to_double("1e-500", nullptr, overflow), 0.0);
    EXPECT_EQ(take_error(), nullptr);
    double z = ZvOS_string_to_double("-0", nullptr, nullptr);
    // -0.0 == 0.0 is true, so the sign needs its own check.
    EXPECT_TRUE(z == 0.0 && std::signbit(z));
    // No white space is skipped, and without an end pointer nothing may follow.
    for (const char* bad : {" 1.5", "1.5 ", "", "x", "1.5abc", "infinit", "--1", "+-inf"}) {
        EXPECT_EQ(ZvOS_string_to_double(bad, nullptr, nullptr), -1.0) << bad;
        EXPECT_EQ(take_error(), ZvExc_ValueError) << bad;
    }
    const char* s = "1.5abc";
    EXPECT_EQ(ZvOS_string_to_double(s, &end, nullptr), 1.5);
    EXPECT_EQ(end, s + 3);
    // An exponent without digits is handed back: the number is just "1" and end points at the "e".
    s = "1e+";
    EXPECT_EQ(ZvOS_string_to_double(s, &end, nullptr), 1.0);
    EXPECT_EQ(end, s + 1);
    // Only the "inf" prefix matches here. The same text is refused above, where the missing end
    // pointer makes the leftover "init" an error.
    s = "infinit";
    EXPECT_EQ(ZvOS_string_to_double(s, &end, nullptr), HUGE_VAL);
    EXPECT_EQ(end, s + 3);
    // An end pointer permits trailing text but not an empty match: end stays at the start and
    // ValueError is still raised.
    s = "abc";
    EXPECT_EQ(ZvOS_string_to_double(s, &end, nullptr), -1.0);
    EXPECT_EQ(end, s);
    EXPECT_EQ(take_error(), ZvExc_ValueError);
}

TEST(FloatText, InfAndNanSpellings) {
    struct Case {
        const char* text;
        double value;  // NaN: a NaN with the sign of this value
        // Counts the sign as well, so "-infx" consumes 4. Zero means no match, with end left at
        // the start of the text.
        size_t consumed;
    };
    // The longest spelling wins, letter case is ignored, and a NaN payload such as "(1)" is left
    // unread.
    for (Case c : {Case{"inf", HUGE_VAL, 3}, Case{"infinity", HUGE_VAL, 8},
                   Case{"INFINITY", HUGE_VAL, 8}, Case{"+Inf", HUGE_VAL, 4},
                   Case{"-iNfInItY", -HUGE_VAL, 9}, Case{"-infx", -HUGE_VAL, 4},
                   Case{"nan", NAN, 3}, Case{"NaN", NAN, 3}, Case{"-nan", -NAN, 4},
                   Case{"+nAn(1)", NAN, 4}, Case{"in", 0, 0}, Case{"-", 0, 0}, Case{"na", 0, 0}}) {
        char* end;
        double x = _Zv_parse_inf_or_nan(c.text, &end);
        EXPECT_EQ(size_t(end - c.text), c.consumed) << c.text;
        if (c.consumed == 0) {
            EXPECT_EQ(x, -1.0);
        } else if (std::isnan(c.value)) {
            // A NaN never compares equal, so its class and sign are checked separately.
            EXPECT_TRUE(std::isnan(x)) << c.text;
            EXPECT_EQ(std::signbit(x), std::signbit(c.value)) << c.text;
        } else {
            EXPECT_EQ(x, c.value) << c.text;
        }
    }
    // Parsing keeps the sign of a NaN, whereas formatting drops it: -NAN prints as "nan".
    double x = ZvOS_string_to_double("-nan", nullptr, nullptr);
    EXPECT_TRUE(std::isnan(x) && std::signbit(x));
}

struct FormatCase {
    double x;
    char code;
    int precision;
    int flags;
    const char* text;
    // Expected kind of value reported through the out parameter: 0 finite, 1 infinite, 2 NaN.
    int type;
};

class FloatFormat : public ::testing::TestWithParam<FormatCase> {};

TEST_P(FloatFormat, Formats) {
    const FormatCase& c = GetParam();
    // Starting from -1, which is no valid kind, exposes a call that never sets the out parameter.
    int type = -1;
    char* s = ZvOS_double_to_string(c.x, c.code, c.precision, c.flags, &type);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, c.text) << c.x << " " << c.code << c.precision;
    EXPECT_EQ(type, c.type);
    // The returned string belongs to the caller and goes back through ZvMem_Free.
    ZvMem_Free(s);
}

// Adds ".0" to a result that would otherwise look like an integer: 2.0 gives "2.0" rather than
// "2". Text with an exponent, like "1e+16", is left alone.
constexpr int kDot = ZV_FLOAT_TEXT_ADD_DOT_ZERO;
// Puts "+" before values without a minus sign, NaN included whatever its sign bit.
constexpr int kSign = ZV_FLOAT_TEXT_SIGN;
// Keeps the point and trailing zeros that would be dropped: 1.5 gives "1.50" for 'g' with
// precision 3 and "2." for 'f' with precision 0.
constexpr int kAlt = ZV_FLOAT_TEXT_ALTERNATE;

// The cases sit on the edges of the rules. 'r' turns to an exponent at 1e16 and below 0.0001. With
// kDot and precision 12, 'g' does so at 1e11, since its 12 digits leave no room for ".0", while
// 1e10 still fits. Rounding uses the exact binary value: 2.675 is stored slightly low and gives
// "2.67", and the true ties 0.5 and 1.5 go to the even "0" and "2". Upper-case codes give
// upper-case text.
INSTANTIATE_TEST_SUITE_P(
    Cases, FloatFormat,
    ::testing::Values(
        // repr style
        FormatCase{1e16, 'r', 0, kDot, "1e+16", 0}, FormatCase{1e15, 'r', 0, kDot, "1000000000000000.0", 0},
        FormatCase{0.0001, 'r', 0, kDot, "0.0001", 0}, FormatCase{0.00001, 'r', 0, kDot, "1e-05", 0},
        FormatCase{1e100, 'r', 0, kDot, "1e+100", 0}, FormatCase{0.1, 'r', 0, kDot, "0.1", 0},
        FormatCase{2.0, 'r', 0, kDot, "2.0", 0}, FormatCase{2.0, 'r', 0, 0, "2", 0},
        FormatCase{-0.0, 'r', 0, kDot, "-0.0", 0}, FormatCase{1.5e-7, 'r', 0, 0, "1.5e-07", 0},
        FormatCase{123456789.125, 'r', 0, kDot, "123456789.125", 0},
        FormatCase{5e-324, 'r', 0, kDot, "5e-324", 0},
        FormatCase{1.7976931348623157e308, 'r', 0, kDot, "1.7976931348623157e+308", 0},
        FormatCase{HUGE_VAL, 'r', 0, kDot, "inf", 1}, FormatCase{-HUGE_VAL, 'r', 0, 0, "-inf", 1},
        FormatCase{NAN, 'r', 0, 0, "nan", 2}, FormatCase{-NAN, 'r', 0, 0, "nan", 2},
        // str style and 'g'
        FormatCase{1e11, 'g', 12, kDot, "1e+11", 0}, FormatCase{1e10, 'g', 12, kDot, "10000000000.0", 0},
        FormatCase{100.0, 'g', 12, 0, "100", 0}, FormatCase{1.0 / 3, 'g', 12, kDot, "0.333333333333", 0},
        FormatCase{0.5, 'g', 0, 0, "0.5", 0}, FormatCase{1.5, 'g', 3, kAlt, "1.50", 0},
        FormatCase{1e-5, 'G', 3, 0, "1E-05", 0}, FormatCase{HUGE_VAL, 'G', 3, 0, "INF", 1},
        // fixed
        FormatCase{0.001, 'f', 2, 0, "0.00", 0}, FormatCase{2.675, 'f', 2, 0, "2.67", 0},
        FormatCase{1e22, 'f', 2, 0, "10000000000000000000000.00", 0},
        FormatCase{0.5, 'f', 0, 0, "0", 0}, FormatCase{1.5, 'f', 0, 0, "2", 0},
        FormatCase{1.5, 'f', 0, kAlt, "2.", 0}, FormatCase{-0.004, 'f', 2, 0, "-0.00", 0},
        FormatCase{3.0, 'f', 0, kDot, "3.0", 0}, FormatCase{NAN, 'F', 2, 0, "NAN", 2},
        // exponent
        FormatCase{1.0, 'e', 0, 0, "1e+00", 0}, FormatCase{1.0, 'e', 0, kAlt, "1.e+00", 0},
        FormatCase{12345.678, 'e', 3, 0, "1.235e+04", 0}, FormatCase{1e-300, 'E', 2, 0, "1.00E-300", 0},
        FormatCase{0.0, 'e', 2, 0, "0.00e+00", 0},
        // sign flag
        FormatCase{1.5, 'r', 0, kSign, "+1.5", 0}, FormatCase{HUGE_VAL, 'r', 0, kSign, "+inf", 1},
        FormatCase{NAN, 'r', 0, kSign, "+nan", 2}, FormatCase{-NAN, 'g', 6, kSign, "+nan", 2},
        FormatCase{-1.5, 'f', 1, kSign, "-1.5", 0}));

TEST(FloatText, BadFormatRequestsAreRefused) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // 'r' picks its own digit count, so a nonzero precision is refused; unlike 'E', 'F' and 'G',
    // it has no upper-case form.
    for (auto [code, precision] : {std::pair{'r', 1}, std::pair{'x', 0}, std::pair{'R', 0},
                                   std::pair{'f', -1}}) {
        EXPECT_EQ(ZvOS_double_to_string(1.0, code, precision, 0, nullptr), nullptr) << code;
        EXPECT_EQ(take_error(), ZvExc_SystemError) << code;
    }
}

TEST(FloatText, ReprReadsBack) {
    // The xorshift state must start nonzero, as zero would map to itself forever. Each state
    // doubles as the bit pattern under test.
    uint64_t state = 88172645463325252ull;
    for (int i = 0; i < 100000; i++) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        double x = std::bit_cast<double>(state);
        // NaNs cannot survive the trip bit for bit, because their text is only "nan".
        if (!std::isfinite(x)) continue;
        char* s = ZvOS_double_to_string(x, 'r', 0, kDot, nullptr);
        ASSERT_NE(s, nullptr);
        double y = ZvOS_string_to_double(s, nullptr, nullptr);
        // Equal bits mean that the shortest text still identifies the exact double, including the
        // sign of zero.
        EXPECT_EQ(std::bit_cast<uint64_t>(y), state) << s;
        ZvMem_Free(s);
    }
}

TEST(FloatText, DeprecatedEntryPoints) {
    char* end;
    const char* s = "  \t2.5e1xyz";
    // Unlike ZvOS_string_to_double, this skips leading blanks: three of them plus the five
    // characters of "2.5e1" put end at s + 8.
    EXPECT_EQ(ZvOS_ascii_strtod(s, &end), 25.0);
    EXPECT_EQ(end, s + 8);
    s = "  zzz";
    // A failed parse shows only in end, as no exception is left pending.
    ZvOS_ascii_strtod(s, &end);
    EXPECT_EQ(end, s);  // before the skipped blanks
    EXPECT_EQ(take_error(), nullptr);
    EXPECT_EQ(ZvOS_ascii_atof(" -inf"), -HUGE_VAL);
    char buf[64];
    EXPECT_STREQ(ZvOS_ascii_formatd(buf, sizeof buf, "%.3e", 1.5), "1.500e+00");
    EXPECT_STREQ(ZvOS_ascii_formatd(buf, sizeof buf, "%.12Z", 2.0), "2.0");
    // Three digits fill the precision, yet 'Z' appends ".0" instead of switching to an exponent as
    // 'g' with kDot does.
    EXPECT_STREQ(ZvOS_ascii_formatd(buf, sizeof buf, "%.3Z", 123.0), "123.0");
    // NULL answers a format that is not a plain float conversion: a wrong conversion letter, a
    // length modifier, or no leading percent sign.
    EXPECT_EQ(ZvOS_ascii_formatd(buf, sizeof buf, "%.3d", 1.0), nullptr);
    EXPECT_EQ(ZvOS_ascii_formatd(buf, sizeof buf, "%l.3e", 1.0), nullptr);
    EXPECT_EQ(ZvOS_ascii_formatd(buf, sizeof buf, "3e", 1.0), nullptr);
}

}  // namespace
