// The correctly rounded conversions: random doubles against the C++ library's shortest
// form and glibc's reader, exact midpoints, and the listed edge cases.
#include <gtest/gtest.h>

#include <bit>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "zv_floattext.h"

namespace {

// Comparing bit patterns rather than values keeps -0.0 and 0.0 apart, which == would call equal,
// and lets a NaN match an identical NaN, which == would not.
uint64_t bits_of(double x) { return std::bit_cast<uint64_t>(x); }

struct Digits {
    std::string digits;
    int decpt;
    int sign;
};

// The returned buffer is copied into a std::string before it goes back to _Zv_dg_freedtoa, so no
// test holds a pointer into released memory. The end pointer is checked on each conversion: it
// must stand on the terminating null of the digits.
Digits dtoa(double x, int mode, int ndigits) {
    int decpt = 0, sign = 0;
    char* end = nullptr;
    char* s = _Zv_dg_dtoa(x, mode, ndigits, &decpt, &sign, &end);
    EXPECT_NE(s, nullptr);
    EXPECT_EQ(end, s + std::string(s).size());
    Digits d{s, decpt, sign};
    _Zv_dg_freedtoa(s);
    return d;
}

// The consumed length is the distance from the start of the text to the stop pointer, so 0 means
// that no number was recognised. Callers that only need the value leave the second argument out.
double strtod_zv(const std::string& s, size_t* consumed = nullptr) {
    char* end = nullptr;
    double x = _Zv_dg_strtod(s.c_str(), &end);
    if (consumed) *consumed = size_t(end - s.c_str());
    return x;
}

// Shortest digits by std::to_chars, in the same digits/decpt form.
Digits reference_shortest(double x) {
    // The sign is stripped here and reported separately from signbit. Scientific form has one
    // digit before the point, while decpt counts from in front of the first digit, hence the
    // exponent plus one: 123.456 prints as 1.23456e+02, which gives "123456" and decpt 3.
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(x), std::chars_format::scientific);
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    std::string digits;
    for (char c : s.substr(0, e))
        if (c != '.') digits += c;
    while (digits.size() > 1 && digits.back() == '0') digits.pop_back();
    return {digits, std::atoi(s.c_str() + e + 1) + 1, std::signbit(x) ? 1 : 0};
}

TEST(Dtoa, RandomDoublesShortestAndRoundTrip) {
    // A fixed seed gives the same draws in each run, so a failure can be repeated. The failure
    // count ends the loop early, which keeps a broken conversion from printing a million messages.
    std::mt19937_64 rng(20261221);
    int failures = 0;
    for (int i = 0; i < 1000000 && failures < 5; i++) {
        // Half of the draws are uniform in bits (every exponent), half are "ordinary".
        double x = i % 2 ? std::bit_cast<double>(rng())
                         : double(int64_t(rng() % 2000000) - 1000000) / double(1 + rng() % 100000);
        if (!std::isfinite(x) || x == 0) continue;
        Digits got = dtoa(x, 0, 0);
        Digits want = reference_shortest(x);
        if (got.digits != want.digits || got.decpt != want.decpt || got.sign != want.sign) {
            ADD_FAILURE() << x << ": " << got.digits << " e" << got.decpt << " want "
                          << want.digits << " e" << want.decpt;
            failures++;
        }
        // Puts the digits back into a form the reader accepts, following the 0.digits convention:
        // "123456" with decpt 3 becomes "0.123456e3". Reading that must give back the very same
        // bits, so a shortest form that was too short to identify x would show up here even if the
        // reference agreed with it.
        std::string text = (got.sign ? "-0." : "0.") + got.digits + "e" + std::to_string(got.decpt);
        double back = strtod_zv(text);
        if (bits_of(back) != bits_of(x)) {
            ADD_FAILURE() << text << " read back as " << back;
            failures++;
        }
    }
}

TEST(Dtoa, RandomDigitStringsMatchGlibc) {
    std::mt19937_64 rng(7);
    int failures = 0;
    for (int i = 0; i < 200000 && failures < 5; i++) {
        // Up to 800 digits, far more than the 17 that identify a double, so the reader has to deal
        // with digits beyond those it can hold in one machine number.
        int len = 1 + int(rng() % 800);
        std::string s;
        if (rng() % 4 == 0) s += '-';
        for (int j = 0; j < len; j++) s += char('0' + rng() % 10);
        // The offset from the end is at most len - 1, so at least one digit stays in front of the
        // point, and an offset of 0 leaves the point last, as in "123.".
        if (rng() % 2) s.insert(s.size() - size_t(rng() % len), ".");
        // Exponents that put most values in range, some near the edges and beyond.
        int exponent = int(rng() % 760) - 380 - (rng() % 2 ? len : 0);
        // Subtracting len half of the time offsets the size of a long digit string. Without it,
        // 700 digits with an exponent near 0 would mostly overflow, and the rounding of ordinary
        // values would hardly be tested.
        s += "e" + std::to_string(exponent);
        errno = 0;
        double got = strtod_zv(s);
        double want = std::strtod(s.c_str(), nullptr);
        if (bits_of(got) != bits_of(want)) {
            ADD_FAILURE() << s << ": " << got << " want " << want;
            failures++;
        }
    }
}

// The exact decimal text of the midpoint between x and its upper neighbour, and that
// text nudged by one unit in a far digit either way, must round as glibc rounds them.
TEST(Dtoa, ExactMidpointsTieToEven) {
    std::mt19937_64 rng(99);
    int failures = 0;
    for (int i = 0; i < 20000 && failures < 5; i++) {
        // The shift clears the sign bit, so x is positive and its upper neighbour lies further
        // from zero. The largest finite double is skipped below because its neighbour is infinity
        // and there is no finite midpoint to print.
        double x = std::bit_cast<double>(rng() >> 1);
        if (!std::isfinite(x) || x == 0 || std::nextafter(x, INFINITY) == INFINITY) continue;
        // With x = m units and its neighbour m + 1 units, the sum is 2m + 1 units and needs at
        // most 54 bits, which fits the 64-bit mantissa of an x87 long double. Halving changes only
        // the exponent, so nothing is rounded.
        long double mid = ((long double)x + (long double)std::nextafter(x, INFINITY)) / 2;
        // A midpoint of two doubles has fewer than 800 significant digits, so 1100 decimals print
        // it in full and the buffer still has room for the point and the exponent.
        static char buf[1300];
        std::snprintf(buf, sizeof buf, "%.1100Le", mid);  // exact: long double holds mid
        std::string exact(buf);
        size_t epos = exact.find('e');
        std::string mant = exact.substr(0, epos), ex = exact.substr(epos);
        while (mant.back() == '0') mant.pop_back();
        // The first text is the tie itself and must go to the even neighbour. The second adds one
        // unit four places after the last digit, which puts it just above the tie, so it must go
        // up.
        for (std::string s : {mant + ex, mant + "0001" + ex}) {
            double got = strtod_zv(s);
            double want = std::strtod(s.c_str(), nullptr);
            if (bits_of(got) != bits_of(want)) {
                ADD_FAILURE() << s << ": " << got << " want " << want;
                failures++;
            }
        }
        std::string below = mant;
        // Steps back to the last nonzero digit, lowers it by one and appends nines, which gives a
        // value just below the tie. For example, "1.5" becomes "1.499999".
        size_t k = below.size() - 1;
        while (below[k] == '0' || below[k] == '.') k--;
        below[k]--;
        below += "99999" + ex;
        if (bits_of(strtod_zv(below)) != bits_of(std::strtod(below.c_str(), nullptr))) {
            ADD_FAILURE() << below;
            failures++;
        }
    }
}

// The value is compared by bits, so the sign of a zero counts. erange tells whether errno must end
// up as ERANGE, and consumed is the number of characters the reader must take.
struct ReadCase {
    const char* text;
    double value;
    bool erange;
    size_t consumed;
};

class DtoaRead : public ::testing::TestWithParam<ReadCase> {};

TEST_P(DtoaRead, Reads) {
    const ReadCase& c = GetParam();
    std::string text = c.text;
    size_t consumed;
    // errno has to be cleared first, because an ERANGE left over from an earlier case would make
    // the check below fail for a read that reported nothing.
    errno = 0;
    double x = strtod_zv(text, &consumed);
    EXPECT_EQ(bits_of(x), bits_of(c.value)) << text << " gave " << x;
    EXPECT_EQ(errno == ERANGE, c.erange) << text;
    EXPECT_EQ(consumed, c.consumed) << text;
}

const std::string kTie53 = "9007199254740993";  // 2**53 + 1: halfway between two doubles

// Half of the smallest subnormal is about 2.47032822920623272e-324, so the text ending in 27 reads
// as zero and the one ending in 28 rounds up. Overflow gives a signed infinity with ERANGE, while
// underflow to zero leaves errno alone. The reader skips no blanks and knows no "inf", so both
// consume nothing. An exponent mark without digits is left unread: "1e+" consumes 1 character.
INSTANTIATE_TEST_SUITE_P(
    Cases, DtoaRead,
    ::testing::Values(
        ReadCase{"0.1", 0.1, false, 3}, ReadCase{"1e23", 1e23, false, 4},
        ReadCase{"4.9406564584124654e-324", 0x1p-1074, false, 23},
        ReadCase{"2.4703282292062327e-324", 0.0, false, 23},
        ReadCase{"2.4703282292062328e-324", 0x1p-1074, false, 23},
        ReadCase{"1.7976931348623157e308", 1.7976931348623157e308, false, 22},
        ReadCase{"1.7976931348623159e308", HUGE_VAL, true, 22},
        ReadCase{"-1.7976931348623159e308", -HUGE_VAL, true, 23},
        ReadCase{"1e-400", 0.0, false, 6}, ReadCase{"-1e-400", -0.0, false, 7},
        ReadCase{"9007199254740993", 9007199254740992.0, false, 16},
        ReadCase{"9007199254740993.00000000000000000000000000000000000000000000000001",
                 9007199254740994.0, false, 67},
        ReadCase{"9007199254740995", 9007199254740996.0, false, 16},
        ReadCase{"1e999999999999", HUGE_VAL, true, 14}, ReadCase{"0e999999999999", 0.0, false, 14},
        ReadCase{"-0", -0.0, false, 2}, ReadCase{"000.000e5", 0.0, false, 9},
        ReadCase{".5", 0.5, false, 2}, ReadCase{"5.", 5.0, false, 2},
        ReadCase{".", 0.0, false, 0}, ReadCase{"e5", 0.0, false, 0}, ReadCase{"+", 0.0, false, 0},
        ReadCase{"", 0.0, false, 0}, ReadCase{" 1", 0.0, false, 0}, ReadCase{"inf", 0.0, false, 0},
        ReadCase{"1e+", 1.0, false, 1}, ReadCase{"1e", 1.0, false, 1},
        ReadCase{"1.5abc", 1.5, false, 3}, ReadCase{"2.5E-3x", 0.0025, false, 6},
        ReadCase{"123456789012345678901234567890", 1.2345678901234568e29, false, 30},
        ReadCase{"0.000000000000000000000000000000000000001e39", 1.0, false, 44},
        ReadCase{"2.2250738585072011e-308", 2.225073858507201e-308, false, 23},
        ReadCase{"2.2250738585072012e-308", 2.2250738585072014e-308, false, 23}));

// ndigits counts significant digits in mode 2 and places after the point in mode 3, where a
// negative count rounds to the left of the point: -2 rounds to hundreds.
struct WriteCase {
    double x;
    int mode;
    int ndigits;
    const char* digits;
    int decpt;
};

class DtoaWrite : public ::testing::TestWithParam<WriteCase> {};

TEST_P(DtoaWrite, Writes) {
    const WriteCase& c = GetParam();
    Digits d = dtoa(c.x, c.mode, c.ndigits);
    EXPECT_EQ(d.digits, c.digits) << c.x << " mode " << c.mode << " " << c.ndigits;
    EXPECT_EQ(d.decpt, c.decpt) << c.x << " mode " << c.mode << " " << c.ndigits;
}

// Exact halves go to the even digit: 0.125 to two places is "12", 0.375 is "38". 2.675 gives "267"
// because the stored double lies below the half. When mode 3 rounds everything away, the digits
// are empty and decpt is minus ndigits: 0.001 to 2 places gives -2, 49.0 to -2 places gives 2. A
// carry lengthens the number: 999.9999 to three digits is "1" with decpt 4, that is 1000.
INSTANTIATE_TEST_SUITE_P(
    Cases, DtoaWrite,
    ::testing::Values(
        WriteCase{0.1, 0, 0, "1", 0}, WriteCase{5e-324, 0, 0, "5", -323},
        WriteCase{1e23, 0, 0, "1", 24}, WriteCase{123.456, 0, 0, "123456", 3},
        WriteCase{0.0, 0, 0, "0", 1}, WriteCase{HUGE_VAL, 0, 0, "Infinity", 9999},
        WriteCase{NAN, 0, 0, "NaN", 9999}, WriteCase{1e22, 0, 0, "1", 23},
        WriteCase{2.675, 3, 2, "267", 1}, WriteCase{0.125, 3, 2, "12", 0},
        WriteCase{0.375, 3, 2, "38", 0}, WriteCase{0.001, 3, 2, "", -2},
        WriteCase{0.005, 3, 2, "1", -1}, WriteCase{0.006, 3, 2, "1", -1},
        WriteCase{0.5, 3, 0, "", 0}, WriteCase{1.5, 3, 0, "2", 1},
        WriteCase{2.5, 3, 0, "2", 1}, WriteCase{1234.5, 3, -2, "12", 4},
        WriteCase{1250.0, 3, -2, "12", 4}, WriteCase{1350.0, 3, -2, "14", 4},
        WriteCase{49.0, 3, -2, "", 2}, WriteCase{51.0, 3, -2, "1", 3},
        WriteCase{9.5, 2, 1, "1", 2}, WriteCase{8.5, 2, 1, "8", 1},
        WriteCase{0.1, 2, 20, "10000000000000000555", 0},
        WriteCase{1.0 / 3, 2, 0, "3", 0}, WriteCase{999.9999, 2, 3, "1", 4}));

TEST(Dtoa, MidpointDecisionsOfLongInputs) {
    // Long inputs whose last digit decides: an integer, and ties nudged 5000 digits out.
    std::string s = kTie53 + std::string(43, '0') + "1";
    EXPECT_EQ(bits_of(strtod_zv(s)), bits_of(std::strtod(s.c_str(), nullptr)));
    // The value is 9007199254740993 plus a single 1 some 5000 places further down. That digit
    // alone lifts it off the tie, so a reader that cut the text short would return
    // 9007199254740992 here. The same text without the 1 is the exact tie and goes to the even
    // neighbour.
    std::string t = "0." + kTie53 + std::string(5000, '0') + "1e16";
    EXPECT_EQ(strtod_zv(t), 9007199254740994.0);
    std::string u = "0." + kTie53 + std::string(5000, '0') + "e16";
    EXPECT_EQ(strtod_zv(u), 9007199254740992.0);
}

}  // namespace

namespace {

// glibc's printf prints exact decimal expansions rounded half to even: the fixed-count
// modes must agree with it digit for digit, at every precision up to the full expansion.
TEST(Dtoa, FixedModesMatchExactPrintf) {
    std::mt19937_64 rng(5);
    static char buf[1400];
    int failures = 0;
    for (int i = 0; i < 100000 && failures < 5; i++) {
        // Two draws in three are arbitrary positive bit patterns. The third is a small integer
        // divided by a power of two, which has a short exact expansion and so often lands
        // precisely on a rounding tie.
        double x = i % 3 ? std::bit_cast<double>(rng() >> 1)
                         : double(rng() % 100000) / double(1 << (rng() % 20));
        if (!std::isfinite(x) || x == 0) continue;
        bool fixed = rng() % 2;
        int prec = int(rng() % (i % 50 == 0 ? 1100 : 25));
        std::snprintf(buf, sizeof buf, fixed ? "%.*f" : "%.*e", prec, x);
        // Digits and point position of printf's text, without leading/trailing zeros.
        std::string text(buf), mant = text.substr(0, text.find('e'));
        // With precision 0 printf writes no point. find then returns npos, which turns negative as
        // an int, and the point is taken to stand after the last digit.
        int point = int(mant.find('.'));
        if (point < 0) point = int(mant.size());
        std::string digits;
        for (char c : mant)
            if (c != '.') digits += c;
        int decpt = point + (fixed ? 0 : std::atoi(text.c_str() + text.find('e') + 1));
        // Each leading zero dropped moves the point one place: "0.00123" has its point after 1
        // digit and 3 leading zeros, so decpt is 1 - 3 = -2, and 0.123e-2 is the same number.
        size_t lead = digits.find_first_not_of('0');
        if (lead == std::string::npos) {
            digits.clear();
            decpt = fixed ? -prec : decpt;
        } else {
            digits = digits.substr(lead);
            decpt -= int(lead);
            while (digits.back() == '0') digits.pop_back();
        }
        // The precision of %e leaves out the digit before the point, while mode 2 counts all
        // significant digits, hence the extra one. For %f and mode 3 both count places after the
        // point.
        Digits got = dtoa(x, fixed ? 3 : 2, fixed ? prec : prec + 1);
        if (got.digits != digits || (!digits.empty() && got.decpt != decpt) ||
            (digits.empty() && fixed && got.decpt != -prec)) {
            ADD_FAILURE() << text << " mode " << (fixed ? 3 : 2) << " prec " << prec << ": "
                          << got.digits << " e" << got.decpt << " want " << digits << " e"
                          << decpt;
            failures++;
        }
    }
}

}  // namespace

namespace {

// Modes 6 and 7 are modes 2 and 3 without the double-arithmetic path: both must give the
// same digits, including the halfway and power-of-ten boundary cases that the fast path
// hands over to the exact one.
TEST(Dtoa, FastFixedModesAgreeWithTheExactPath) {
    std::mt19937_64 rng(77);
    int failures = 0;
    // Halves, powers of ten and values just below a power of ten, where a small error in double
    // arithmetic could change the last digit or miss a carry into a new one.
    const double boundaries[] = {0.5, 0.05, 2.5, 0.125, 1e14 - 0.5, 999999999999.5, 9.9999999999995,
                                 0.1, 1.0, 10.0, 1e22, 1e-22, 123456.789, 2.675};
    for (int i = 0; i < 400000 && failures < 5; i++) {
        double x;
        switch (i % 4) {
            case 0: x = double(int64_t(rng() % 2000000001) - 1000000000) / double(1 + rng() % 100000); break;
            case 1: x = std::ldexp(double(rng() >> 11), int(rng() % 120) - 100); break;
            case 2: x = boundaries[rng() % std::size(boundaries)] * (rng() % 2 ? 1 : -1); break;
            // Multiples of one eighth are exact in binary, so rounding them to two places or fewer
            // meets many true ties.
            default: x = double(rng() % 100000) / 8.0 + 0.5 * (rng() % 2); break;
        }
        if (x == 0 || !std::isfinite(x)) continue;
        bool places = rng() % 2;
        // Places run from -6 to 23, which covers rounding left of the point and requests beyond
        // the digits of many values. Significant digits run from 1 to 17.
        int n = places ? int(rng() % 30) - 6 : 1 + int(rng() % 17);
        Digits fast = dtoa(x, places ? 3 : 2, n);
        Digits exact = dtoa(x, places ? 7 : 6, n);
        if (fast.digits != exact.digits || fast.decpt != exact.decpt || fast.sign != exact.sign) {
            char text[40];
            std::snprintf(text, sizeof text, "%.17g", x);
            ADD_FAILURE() << text << " mode " << (places ? 3 : 2) << " n " << n << ": " << fast.digits
                          << " e" << fast.decpt << " exact " << exact.digits << " e" << exact.decpt;
            failures++;
        }
    }
}

}  // namespace

namespace {

// Decimals of up to 17 digits, where the shortest form is often short: the digits must be
// the C++ library's shortest form, whichever path produced them.
TEST(Dtoa, ShortDecimalsGiveTheShortestForm) {
    std::mt19937_64 rng(99);
    int failures = 0;
    for (int i = 0; i < 300000 && failures < 5; i++) {
        int nd = 1 + int(rng() % 17);
        // Powers of ten up to 10**17 are exact as doubles and fit in 64 bits, so the bound is
        // precise. The remainder may have fewer than nd digits or be 0, and a zero is skipped
        // below.
        uint64_t mant = rng() % uint64_t(std::pow(10.0, nd));
        int e = int(rng() % 60) - 30;
        // The C library's reader builds x, so an error in the reader under test cannot hide an
        // error in the digits.
        double x = std::strtod((std::to_string(mant) + "e" + std::to_string(e)).c_str(), nullptr);
        if (i % 3 == 0) x = std::nextafter(x, i % 2 ? HUGE_VAL : 0.0);  // neighbours need more digits
        if (x == 0 || !std::isfinite(x)) continue;
        Digits got = dtoa(x, 0, 0);
        Digits want = reference_shortest(x);
        if (got.digits != want.digits || got.decpt != want.decpt) {
            ADD_FAILURE() << std::to_string(mant) << "e" << e << ": " << got.digits << " e" << got.decpt
                          << " want " << want.digits << " e" << want.decpt;
            failures++;
        }
    }
}

}  // namespace
