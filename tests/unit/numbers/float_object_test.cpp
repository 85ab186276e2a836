// The float type: text forms, parsing, arithmetic with its signed zeros and errors, the
// power special cases, exact comparison with ints of any size, truncation, construction,
// the platform-format queries, float_info and the chunked free list.
#include <cerrno>
#include <cfenv>
#include <cfloat>
#include <cmath>
#include <limits>
#include <vector>

#include "floatobject.hpp"
#include "numbers/number_test_util.hpp"

namespace {

using namespace zvtest;

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// The tests call the number slots directly instead of going through operator dispatch. That makes
// a returned Zv_NotImplemented visible and lets a test choose which operand stands on the left.
class FloatObject : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        ready_number_types();
    }
    ZvNumberSlots* nb = ZvFloat_Type.tp_number_slots;
};

// ---- Text -------------------------------------------------------------------------------

struct TextCase {
    double x;
    const char* repr;
    const char* str;
};

// repr uses as few digits as still identify the double, while str rounds to twelve significant
// digits: 1.0 / 3 shows 16 threes in one and 12 in the other. Both keep a ".0" on whole values,
// unless they switch to an exponent. 5e-324 shows the difference the other way round, since str
// prints digits that repr leaves out.
TEST_F(FloatObject, ReprIsShortestAndStrHasTwelveDigits) {
    const TextCase cases[] = {
        {0.1, "0.1", "0.1"},
        {2.0, "2.0", "2.0"},
        {-0.0, "-0.0", "-0.0"},
        {1e16, "1e+16", "1e+16"},
        {1e-5, "1e-05", "1e-05"},
        {1.0 / 3, "0.3333333333333333", "0.333333333333"},
        {12345678901.0, "12345678901.0", "12345678901.0"},
        {123456789012.0, "123456789012.0", "1.23456789012e+11"},  // no room left for ".0"
        {1234567890123.0, "1234567890123.0", "1.23456789012e+12"},
        {5e-324, "5e-324", "4.94065645841e-324"},
        {kInf, "inf", "inf"},
        {-kInf, "-inf", "-inf"},
        {kNan, "nan", "nan"},
    };
    for (const TextCase& c : cases) {
        Ref f = flt(c.x);
        EXPECT_EQ(repr(f.get()), c.repr) << c.repr;
        EXPECT_EQ(str_of(f.get()), c.str) << c.repr;
    }
}

// ---- Parsing ----------------------------------------------------------------------------

struct ParseCase {
    const char* text;
    double value;        // compared by bits unless NaN
    const char* error;   // "" for success
};

// Out-of-range text is no error here: 1e400 becomes infinity and 1e-400 becomes 0. The message
// depends on how far parsing came: text with a number in front of other characters is an invalid
// literal, and text with no number at all could not be converted. Leading blanks are left out of
// the message, inner ones stay.
TEST_F(FloatObject, FromStringAcceptsBlanksSpecialsAndAnyDecimalDigits) {
    const ParseCase cases[] = {
        {"  1.5\n", 1.5, ""},
        {"1e400", kInf, ""},
        {"-1e400", -kInf, ""},
        {"1e-400", 0.0, ""},
        {"Infinity", kInf, ""},
        {"iNF", kInf, ""},
        {"-inf", -kInf, ""},
        {"\xd9\xa1.\xd9\xa5", 1.5, ""},  // Arabic-Indic digits
        {"1.5x", 0, "ValueError: invalid literal for float(): 1.5x"},
        {"  1.5  x", 0, "ValueError: invalid literal for float(): 1.5  x"},
        {"x", 0, "ValueError: could not convert string to float: x"},
        {"", 0, "ValueError: could not convert string to float: "},
        {"1 5", 0, "ValueError: invalid literal for float(): 1 5"},
    };
    for (const ParseCase& c : cases) {
        Ref s = str(c.text);
        // The call returns a new reference or null. Stealing it lets the Ref release it, and a
        // null simply makes an empty Ref that the error branch can test.
        Ref f = Ref::steal(ZvFloat_FromString(s.get()));
        if (*c.error) {
            EXPECT_FALSE(f) << c.text;
            EXPECT_EQ(take_error(), c.error) << c.text;
        } else {
            ASSERT_TRUE(f) << c.text << ": " << take_error();
            EXPECT_EQ(bits(ZvFloat_AS_DOUBLE(f.get())), bits(c.value)) << c.text;
        }
    }
}

TEST_F(FloatObject, FromStringOfLongTexts) {
    // More than 400 characters in total, most of them blanks, to show that the length of the text
    // does not limit what can be parsed.
    std::string padded = std::string(200, ' ') + "2.5" + std::string(200, '\t');
    Ref f = Ref::steal(ZvFloat_FromString(str(padded.c_str()).get()));
    ASSERT_TRUE(f) << take_error();
    EXPECT_EQ(ZvFloat_AS_DOUBLE(f.get()), 2.5);
    // The final 1 stands at the 301st decimal place, far below half a unit of 1.0, so it must be
    // read without changing the result.
    std::string digits = "1." + std::string(300, '0') + "1";
    f = Ref::steal(ZvFloat_FromString(str(digits.c_str()).get()));
    ASSERT_TRUE(f) << take_error();
    EXPECT_EQ(ZvFloat_AS_DOUBLE(f.get()), 1.0);
    // The message shows at most 200 bytes of the text.
    std::string garbage = "1" + std::string(300, 'x');
    EXPECT_FALSE(Ref::steal(ZvFloat_FromString(str(garbage.c_str()).get())));
    EXPECT_EQ(take_error(), "ValueError: invalid literal for float(): " + garbage.substr(0, 200));
}

// A NaN is unequal to everything, itself included, so the sign can only be seen through signbit.
TEST_F(FloatObject, FromStringNegativeNanKeepsItsSign) {
    Ref f = Ref::steal(ZvFloat_FromString(str("-nan").get()));
    ASSERT_TRUE(f);
    EXPECT_TRUE(std::isnan(ZvFloat_AS_DOUBLE(f.get())));
    EXPECT_TRUE(std::signbit(ZvFloat_AS_DOUBLE(f.get())));
}

// The second unit is neither a decimal digit nor a Latin-1 character. The text is therefore
// refused while it is being turned into bytes, with an encoding error instead of the invalid
// literal message.
TEST_F(FloatObject, FromStringRefusesUnitsOutsideLatin1) {
    static const ZvCodeUnit units[] = {'1', 0x4E00};
    Ref s = Ref::steal(ZvUnicodeUCS2_FromUnicode(units, 2));
    EXPECT_FALSE(Ref::steal(ZvFloat_FromString(s.get())));
    EXPECT_EQ(take_error().rfind("UnicodeEncodeError", 0), 0u);
}

// ---- Arithmetic -------------------------------------------------------------------------

enum class Op { Add, Sub, Mul, Div, Rem, FloorDiv };

// error is empty when the operation must succeed. In the other cases it holds the full message,
// and want is not looked at.
struct ArithCase {
    Op op;
    double a, b;
    double want;
    const char* error;
};

// Hands on what the slot returns: a new reference, or null with an error pending. The caller takes
// ownership.
ZvObject* apply(ZvNumberSlots* nb, Op op, ZvObject* a, ZvObject* b) {
    switch (op) {
        case Op::Add: return nb->nb_add(a, b);
        case Op::Sub: return nb->nb_sub(a, b);
        case Op::Mul: return nb->nb_mul(a, b);
        case Op::Div: return nb->nb_truediv(a, b);
        case Op::Rem: return nb->nb_mod(a, b);
        case Op::FloorDiv: return nb->nb_floordiv(a, b);
    }
    return nullptr;
}

// A nonzero remainder takes the sign of the divisor: 5 % -3 first leaves 2, and adding -3 gives
// -1. For -1e-100 % 1e100 the same addition rounds to the divisor itself. A zero remainder keeps
// the sign of the left operand in this slot: -6 % 3 is -0.0. Overflow in a sum gives infinity
// without an error, while a zero divisor of either sign raises. Floor division reports its zero
// divisor under the name of divmod.
TEST_F(FloatObject, ArithmeticSignsOfZeroAndZeroDivisors) {
    const ArithCase cases[] = {
        {Op::Rem, -6.0, 3.0, -0.0, ""},
        {Op::Rem, 6.0, -3.0, 0.0, ""},
        {Op::Rem, 5.0, -3.0, -1.0, ""},
        {Op::Rem, -5.0, 3.0, 1.0, ""},
        {Op::Rem, -1e-100, 1e100, 1e100, ""},  // the sum rounds to the divisor
        {Op::FloorDiv, 7.0, 2.0, 3.0, ""},
        {Op::FloorDiv, -7.0, 2.0, -4.0, ""},
        {Op::FloorDiv, -0.0, 1.0, -0.0, ""},
        {Op::FloorDiv, 0.0, -1.0, -0.0, ""},
        {Op::Div, 1.0, 4.0, 0.25, ""},
        {Op::Add, 1e308, 1e308, kInf, ""},
        {Op::Mul, -0.0, 5.0, -0.0, ""},
        {Op::Div, 1.0, 0.0, 0, "ZeroDivisionError: float division"},
        {Op::Div, 1.0, -0.0, 0, "ZeroDivisionError: float division"},
        {Op::Rem, 1.0, 0.0, 0, "ZeroDivisionError: float modulo"},
        {Op::FloorDiv, 7.0, 0.0, 0, "ZeroDivisionError: float divmod()"},
    };
    for (const ArithCase& c : cases) {
        Ref a = flt(c.a), b = flt(c.b);
        Ref r = Ref::steal(apply(nb, c.op, a.get(), b.get()));
        if (*c.error) {
            EXPECT_FALSE(r) << c.a << " op " << c.b;
            EXPECT_EQ(take_error(), c.error);
        } else {
            ASSERT_TRUE(r) << take_error();
            // Comparing by bits is what makes the signed zeros in the table count. With == a 0.0
            // in place of -0.0 would pass.
            EXPECT_EQ(bits(ZvFloat_AS_DOUBLE(r.get())), bits(c.want)) << c.a << " op " << c.b;
        }
    }
}

// Here a zero remainder follows the divisor, unlike in the plain remainder slot: -6 and 3 give
// 0.0, while 6 and -3 give -0.0. The quotient is floored to match: for -7.5 and 2 it is -4 with
// remainder 0.5, and -4 * 2 + 0.5 is -7.5 again.
TEST_F(FloatObject, DivmodGivesTheDivisorsSignToAZeroRemainder) {
    struct Case {
        double a, b, q, m;
    } cases[] = {
        {-6.0, 3.0, -2.0, 0.0},
        {6.0, -3.0, -2.0, -0.0},
        {-0.0, 1.0, -0.0, 0.0},
        {7.5, 2.0, 3.0, 1.5},
        {-7.5, 2.0, -4.0, 0.5},
    };
    for (const Case& c : cases) {
        Ref a = flt(c.a), b = flt(c.b);
        Ref r = Ref::steal(nb->nb_divmod(a.get(), b.get()));
        ASSERT_TRUE(r) << take_error();
        EXPECT_EQ(bits(ZvFloat_AS_DOUBLE(ZvTuple_GET_ITEM(r.get(), 0))), bits(c.q)) << c.a << "," << c.b;
        EXPECT_EQ(bits(ZvFloat_AS_DOUBLE(ZvTuple_GET_ITEM(r.get(), 1))), bits(c.m)) << c.a << "," << c.b;
    }
    Ref r = Ref::steal(nb->nb_divmod(flt(1.0).get(), flt(0.0).get()));
    EXPECT_FALSE(r);
    EXPECT_EQ(take_error(), "ZeroDivisionError: float divmod()");
}

// An int operand is converted to a double before the arithmetic. A foreign type is not an error at
// this level: the slot returns Zv_NotImplemented.
TEST_F(FloatObject, OperandsIntsAndOthers) {
    Ref r = Ref::steal(nb->nb_add(flt(1.5).get(), integer("2").get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(ZvFloat_AS_DOUBLE(r.get()), 3.5);
    // The int is the left operand here: the slot is called in source order.
    r = Ref::steal(nb->nb_sub(integer("9007199254740993").get(), flt(1.0).get()));
    ASSERT_TRUE(r);
    // 9007199254740993 is 2**53 + 1 and has no double of its own. Converting it rounds the tie to
    // the even 9007199254740992, and subtracting 1 gives ...991, not the ...992 that integer
    // arithmetic would give.
    EXPECT_EQ(ZvFloat_AS_DOUBLE(r.get()), 9007199254740991.0);
    // A 1 with 400 zeros is beyond the range of a double, so the conversion raises and the product
    // is not turned into infinity.
    Ref huge = Ref::steal(ZvLong_FromString(("1" + std::string(400, '0')).c_str(), nullptr, 10));
    EXPECT_FALSE(Ref::steal(nb->nb_mul(flt(1.0).get(), huge.get())));
    EXPECT_EQ(take_error().rfind("OverflowError", 0), 0u);
    r = Ref::steal(nb->nb_add(flt(1.0).get(), str("a").get()));
    EXPECT_EQ(r.get(), Zv_NotImplemented);
    r = Ref::steal(nb->nb_pow(str("a").get(), flt(1.0).get(), Zv_None));
    EXPECT_EQ(r.get(), Zv_NotImplemented);
}

// ---- Power ------------------------------------------------------------------------------

struct PowCase {
    double a, b;
    double want;
    const char* error;  // prefix of the error, "" for success
};

// The order of the checks decides the cases with NaN: an exponent of zero gives 1 even for a NaN
// base, a base of 1 gives 1 even for a NaN exponent, and 0.0 to a NaN power is 0.0. For a base of
// -1 a huge exponent such as 1e300 is even, so the result is 1. Underflow gives 0 silently, but
// overflow raises, and so does an infinite base with a positive exponent above 1.
TEST_F(FloatObject, PowerSpecialCasesInOrder) {
    const PowCase cases[] = {
        {-2.0, 2.0, 4.0, ""},
        {-1.0, 1e300, 1.0, ""},
        {-1.0, 3.0, -1.0, ""},
        {-1.0, -kInf, 1.0, ""},
        {0.0, kNan, 0.0, ""},
        {kNan, 0.0, 1.0, ""},
        {kNan, -0.0, 1.0, ""},
        {1.0, kNan, 1.0, ""},
        {10.0, -400.0, 0.0, ""},
        {2.0, 0.5, std::sqrt(2.0), ""},
        {0.0, -1.0, 0, "ZeroDivisionError: 0.0 cannot be raised to a negative power"},
        {-0.0, -2.0, 0, "ZeroDivisionError: 0.0 cannot be raised to a negative power"},
        {10.0, 400.0, 0, "OverflowError"},
        {kInf, 2.0, 0, "OverflowError"},
        {-kInf, 3.0, 0, "OverflowError"},
    };
    for (const PowCase& c : cases) {
        Ref r = Ref::steal(nb->nb_pow(flt(c.a).get(), flt(c.b).get(), Zv_None));
        if (*c.error) {
            EXPECT_FALSE(r) << c.a << " ** " << c.b;
            // The table holds only a prefix for the overflow cases, so the test fixes the type of
            // the error and leaves the rest of the text open.
            EXPECT_EQ(take_error().rfind(c.error, 0), 0u) << c.a << " ** " << c.b;
        } else {
            ASSERT_TRUE(r) << c.a << " ** " << c.b << ": " << take_error();
            ASSERT_TRUE(ZvFloat_CheckExact(r.get()));
            EXPECT_EQ(bits(ZvFloat_AS_DOUBLE(r.get())), bits(c.want)) << c.a << " ** " << c.b;
        }
    }
}

// The principal cube root of -8 has length 2 and an angle of 60 degrees, which is 1 + sqrt(3)i and
// not the real root -2. The tolerance allows for rounding in the complex calculation. A NaN
// exponent takes the complex route as well.
TEST_F(FloatObject, NegativeBaseToFractionalOrNanPowerIsComplex) {
    Ref r = Ref::steal(nb->nb_pow(flt(-8.0).get(), flt(1.0 / 3).get(), Zv_None));
    ASSERT_TRUE(r) << take_error();
    ASSERT_TRUE(ZvComplex_Check(r.get()));
    ZvComplexValue v = ZvComplex_AsCComplex(r.get());
    EXPECT_NEAR(v.real, 1.0, 1e-12);
    EXPECT_NEAR(v.imag, std::sqrt(3.0), 1e-12);
    r = Ref::steal(nb->nb_pow(flt(-1.0).get(), flt(kNan).get(), Zv_None));
    ASSERT_TRUE(r) << take_error();
    EXPECT_TRUE(ZvComplex_Check(r.get()));
}

TEST_F(FloatObject, PowerRefusesAModulus) {
    EXPECT_FALSE(Ref::steal(nb->nb_pow(flt(2.0).get(), flt(2.0).get(), flt(3.0).get())));
    EXPECT_EQ(take_error(), "TypeError: pow() 3rd argument not allowed unless all arguments are integers");
}

// A power of one half is the square root only where that is certainly pow's own result:
// wherever the root is taken it equals pow's, the exact root (from the wider long double)
// lies within 0.4 of a unit of it, and everywhere else short of a power of two or a tiny
// base it does not.
TEST_F(FloatObject, SquareRootStandsForPowerOfOneHalfOnlyWhereCertain) {
    std::vector<double> bases = {DBL_TRUE_MIN, DBL_MIN, DBL_MAX, 1.0, 2.0, 4.0, 0.25, 1e-300, 1e300};
    // A small xorshift generator with a fixed nonzero start. Its state can never become 0, and
    // each run tests the same bases.
    uint64_t seed = 88172645463325252ULL;
    for (int i = 0; i < 20000; ++i) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        // Any positive finite double, then one near the square of a midpoint between two
        // neighbouring doubles, whose root sits near the middle of two candidates.
        double a;
        // The mask clears the sign bit and the lowest exponent bit. The exponent field can then
        // not be all ones, which rules out infinity and NaN.
        uint64_t bits = seed & 0x7fefffffffffffffULL;
        std::memcpy(&a, &bits, sizeof a);
        bases.push_back(a);
        // The top 52 bits, scaled, lie in [0, 1), so the base is in [1, 2) and its root in [1,
        // sqrt(2)]. The square of the midpoint is added together with the double just below it, so
        // roots close to the middle are tried as well.
        double s = std::sqrt(1.0 + static_cast<double>(seed >> 12) * 0x1p-52);
        long double mid = static_cast<long double>(s) + (std::nextafter(s, 4.0) - s) / 2.0L;
        bases.push_back(static_cast<double>(mid * mid));
        bases.push_back(std::nextafter(static_cast<double>(mid * mid), 0.0));
    }
    int taken = 0, refused = 0;
    for (double a : bases) {
        if (!(a > 0.0)) continue;
        double s = std::sqrt(a), r = -1.0;
        // The distance from the wider root to the double root, measured in gaps between s and its
        // upper neighbour. A correctly rounded root is at most about 0.5 away.
        long double units = std::fabs(std::sqrt(static_cast<long double>(a)) - s) / (std::nextafter(s, kInf) - s);
        // Just below a power of two the gap between doubles is half as wide as above it, so one
        // unit does not fit both sides. Such roots must be refused however close they are.
        bool power_of_two = s == std::exp2(std::ilogb(s));
        // r starts at -1.0, which no square root can equal, so a call that returned true without
        // storing a result would fail the next check.
        if (zv::certain_square_root(a, &r)) {
            ++taken;
            EXPECT_EQ(r, s) << a;
            EXPECT_EQ(r, std::pow(a, 0.5)) << a;
            // The bounds of 0.401 here and 0.399 below leave a little room around 0.4, because the
            // measured distance is itself rounded.
            EXPECT_LE(units, 0.401L) << a;
            EXPECT_FALSE(power_of_two) << a;
        } else {
            ++refused;
            if (!power_of_two && a >= 0x1p-900) {
                EXPECT_GT(units, 0.399L) << a;
            }
        }
    }
    // Without these two counts a function that refused all bases, or one that hardly refused any,
    // could pass the loop without having been tested in earnest.
    EXPECT_GT(taken, 40000);
    EXPECT_GT(refused, 1000);
    double r;
    EXPECT_FALSE(zv::certain_square_root(4.0, &r));
    // The root of the double just below 4 lies almost exactly midway between 2 and the double
    // below 2, so it is too close to call.
    EXPECT_FALSE(zv::certain_square_root(std::nextafter(4.0, 0.0), &r));
    // Another rounding mode leaves the power to pow (the bases are read at run time, where
    // the mode is in force).
    volatile double nine = 9.0, other = 2.25;
    ASSERT_TRUE(zv::certain_square_root(nine, &r));
    ASSERT_TRUE(zv::certain_square_root(other, &r));
    for (int mode : {FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        // The rounding mode belongs to the whole thread. The results are therefore stored first
        // and the mode put back before any EXPECT runs, so that reporting a failure and all later
        // tests use the usual rounding.
        ASSERT_EQ(std::fesetround(mode), 0);
        bool taken_nine = zv::certain_square_root(nine, &r), taken_other = zv::certain_square_root(other, &r);
        std::fesetround(FE_TONEAREST);
        EXPECT_FALSE(taken_nine) << mode;
        EXPECT_FALSE(taken_other) << mode;
    }
}

// ---- Comparison with ints ---------------------------------------------------------------

struct CompareCase {
    double x;
    const char* n;  // decimal text of the int
    int op;
    bool want;
};

// Builds the text of 10**k, so a case can name an int far beyond the range of a double.
std::string pow10(int k, bool negative = false) { return (negative ? "-1" : "1") + std::string(k, '0'); }

TEST_F(FloatObject, ComparisonWithIntsIsExact) {
    // The table keeps only pointers into these strings, so they must be named variables that live
    // as long as it does.
    const std::string p400 = pow10(400), m400 = pow10(400, true), p1000 = pow10(1000);
    // Turning the int into a double would make 9007199254740993 equal to 9007199254740992.0, so
    // the comparison has to be exact in both directions. An int too large for a double is still
    // ordered: 1e308 is less than 10**400, and infinity is greater than either. A NaN answers True
    // only to "not equal". Differing signs settle the order at once in value terms, as for -2.5
    // and 3.
    const CompareCase cases[] = {
        {9007199254740992.0, "9007199254740993", ZV_CMP_EQUAL, false},
        {9007199254740992.0, "9007199254740993", ZV_CMP_LESS, true},
        {9007199254740992.0, "9007199254740992", ZV_CMP_EQUAL, true},
        {9007199254740992.0, "9007199254740991", ZV_CMP_GREATER, true},
        {1152921504606846976.0, "1152921504606846976", ZV_CMP_EQUAL, true},  // 2**60
        {1152921504606846976.0, "1152921504606846977", ZV_CMP_NOT_EQUAL, true},
        {-1152921504606846976.0, "-1152921504606846977", ZV_CMP_GREATER, true},
        {-1152921504606846976.0, "-1152921504606846975", ZV_CMP_LESS, true},
        {281474976710656.5, "281474976710656", ZV_CMP_GREATER, true},  // 2**48 + 0.5
        {281474976710656.5, "281474976710657", ZV_CMP_LESS, true},
        {-281474976710656.5, "-281474976710656", ZV_CMP_LESS_EQUAL, true},
        {kInf, p1000.c_str(), ZV_CMP_GREATER, true},
        {-kInf, p1000.c_str(), ZV_CMP_LESS, true},
        {kNan, "0", ZV_CMP_EQUAL, false},
        {kNan, "0", ZV_CMP_NOT_EQUAL, true},
        {kNan, "0", ZV_CMP_LESS_EQUAL, false},
        {1e308, p400.c_str(), ZV_CMP_LESS, true},
        {-1e308, m400.c_str(), ZV_CMP_GREATER, true},
        {0.5, "0", ZV_CMP_GREATER, true},
        {-0.0, "0", ZV_CMP_EQUAL, true},
        {-2.5, "3", ZV_CMP_LESS, true},
    };
    for (const CompareCase& c : cases) {
        Ref n = integer(c.n);
        ASSERT_TRUE(n);
        Ref r = Ref::steal(ZvFloat_Type.tp_richcompare(flt(c.x).get(), n.get(), c.op));
        ASSERT_TRUE(r) << c.x << " vs " << c.n << ": " << take_error();
        EXPECT_EQ(r.get(), c.want ? Zv_True : Zv_False) << c.x << " op " << c.op << " " << c.n;
    }
    // A string is not a number, so the float leaves the answer open by returning
    // Zv_NotImplemented, even for a test of equality.
    Ref r = Ref::steal(ZvFloat_Type.tp_richcompare(flt(1.0).get(), str("1").get(), ZV_CMP_EQUAL));
    EXPECT_EQ(r.get(), Zv_NotImplemented);
}

// ---- Truncation -------------------------------------------------------------------------

TEST_F(FloatObject, TruncationToInt) {
    // The fraction is dropped towards zero, so -3.7 gives -3 and -0.5 gives 0. -2**63 is the
    // smallest signed 64-bit value, while +2**63 is one more than the largest, so the two cases
    // sit on either side of that limit. 1e20 lies well beyond it.
    struct Case {
        double x;
        const char* want;
    } cases[] = {
        {-3.7, "-3"},
        {1e20, "100000000000000000000"},
        {-9223372036854775808.0, "-9223372036854775808"},
        {9223372036854775808.0, "9223372036854775808"},
        {-0.5, "0"},
    };
    for (const Case& c : cases) {
        Ref i = Ref::steal(nb->nb_int(flt(c.x).get()));
        ASSERT_TRUE(i) << take_error();
        EXPECT_EQ(repr(i.get()), c.want);
    }
    EXPECT_FALSE(Ref::steal(nb->nb_int(flt(kInf).get())));
    EXPECT_EQ(take_error(), "OverflowError: cannot convert float infinity to integer");
    EXPECT_FALSE(Ref::steal(nb->nb_int(flt(kNan).get())));
    EXPECT_EQ(take_error(), "ValueError: cannot convert float NaN to integer");
}

// ---- Conversions and construction -------------------------------------------------------

TEST_F(FloatObject, AsDoubleOfFloatsIntsAndOthers) {
    EXPECT_EQ(ZvFloat_AsDouble(flt(2.5).get()), 2.5);
    EXPECT_EQ(ZvFloat_AsDouble(integer("3").get()), 3.0);
    // -1.0 is the failure result but also an ordinary value, so only the pending error shows that
    // the call failed. A null argument is reported the same way.
    EXPECT_EQ(ZvFloat_AsDouble(str("3").get()), -1.0);
    EXPECT_EQ(take_error(), "TypeError: a float is required");
    EXPECT_EQ(ZvFloat_AsDouble(nullptr), -1.0);
    EXPECT_EQ(take_error(), "TypeError: bad argument type for built-in operation");
}

// The type's tp_new is called directly with a tuple of positional arguments and, where needed, a
// dictionary of keywords. No argument at all gives +0.0, and a string is parsed with blanks around
// it allowed.
TEST_F(FloatObject, ConstructorArguments) {
    ZvTypeInstance* t = &ZvFloat_Type;
    Ref empty = tuple({});
    Ref r = Ref::steal(t->tp_new(t, empty.get(), nullptr));
    ASSERT_TRUE(r);
    EXPECT_EQ(bits(ZvFloat_AS_DOUBLE(r.get())), bits(0.0));

    r = Ref::steal(t->tp_new(t, tuple({str(" -2.5 ").get()}).get(), nullptr));
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(ZvFloat_AS_DOUBLE(r.get()), -2.5);

    Ref f = flt(4.0);
    r = Ref::steal(t->tp_new(t, tuple({f.get()}).get(), nullptr));
    EXPECT_EQ(r.get(), f.get());  // an exact float is returned itself

    // The one parameter can also be passed by the name x, and here an int is converted to a float.
    Ref kw = Ref::steal(ZvDict_New());
    ZvDict_SetItemString(kw.get(), "x", integer("7").get());
    r = Ref::steal(t->tp_new(t, empty.get(), kw.get()));
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(ZvFloat_AS_DOUBLE(r.get()), 7.0);

    r = Ref::steal(t->tp_new(t, tuple({f.get(), f.get()}).get(), nullptr));
    EXPECT_FALSE(r);
    EXPECT_EQ(take_error(), "TypeError: float() takes at most 1 argument (2 given)");
    // One positional and one keyword argument are counted together, so this fails with the same
    // message as two positional ones.
    r = Ref::steal(t->tp_new(t, tuple({f.get()}).get(), kw.get()));
    EXPECT_FALSE(r);
    EXPECT_EQ(take_error(), "TypeError: float() takes at most 1 argument (2 given)");
    Ref bad = Ref::steal(ZvDict_New());
    ZvDict_SetItemString(bad.get(), "y", f.get());
    r = Ref::steal(t->tp_new(t, empty.get(), bad.get()));
    EXPECT_FALSE(r);
    EXPECT_EQ(take_error(), "TypeError: 'y' is an invalid keyword argument for this function");
}

// __getnewargs__ wraps the value in a tuple of one, the form in which the constructor takes its
// arguments. For an exact float, conjugate and real return the very same object, which the pointer
// comparisons check, and imag is 0.0.
TEST_F(FloatObject, GetNewArgsRealImagConjugate) {
    Ref f = flt(1.25);
    Ref args = call_method(&ZvFloat_Type, f.get(), "__getnewargs__");
    ASSERT_TRUE(args);
    ASSERT_EQ(ZvTuple_GET_SIZE(args.get()), 1);
    EXPECT_EQ(repr(ZvTuple_GET_ITEM(args.get(), 0)), "1.25");
    Ref c = call_method(&ZvFloat_Type, f.get(), "conjugate");
    EXPECT_EQ(c.get(), f.get());
    Ref imag = Ref::steal(ZvObject_GetAttrString(f.get(), "imag"));
    ASSERT_TRUE(imag) << take_error();
    EXPECT_EQ(repr(imag.get()), "0.0");
    Ref real = Ref::steal(ZvObject_GetAttrString(f.get(), "real"));
    ASSERT_TRUE(real) << take_error();
    EXPECT_EQ(real.get(), f.get());
}

// ---- Platform formats -------------------------------------------------------------------

TEST_F(FloatObject, GetAndSetFormat) {
    ZvObject* cls = reinterpret_cast<ZvObject*>(&ZvFloat_Type);
    Ref d = call_method(&ZvFloat_Type, cls, "__getformat__", str("double").get());
    ASSERT_TRUE(d) << take_error();
    EXPECT_EQ(text_of(d.get()), "IEEE, little-endian");
    Ref f = call_method(&ZvFloat_Type, cls, "__getformat__", str("float").get());
    EXPECT_EQ(text_of(f.get()), "IEEE, little-endian");

    EXPECT_FALSE(call_method(&ZvFloat_Type, cls, "__getformat__", integer("1").get()));
    EXPECT_EQ(take_error(), "TypeError: __getformat__() argument must be string, not int");
    EXPECT_FALSE(call_method(&ZvFloat_Type, cls, "__getformat__", str("long").get()));
    EXPECT_EQ(take_error(), "ValueError: __getformat__() argument 1 must be 'double' or 'float'");

    // Packs both strings into one tuple, because __setformat__ takes two arguments while
    // __getformat__ gets its single string directly. A refused call comes back as an empty Ref.
    auto set = [&](const char* type, const char* fmt) {
        return call_method(&ZvFloat_Type, cls, "__setformat__", tuple({str(type).get(), str(fmt).get()}).get());
    };
    // The format setting is shared by the whole process. It is switched to "unknown" only for the
    // packing check and set back right after it, otherwise later tests would run on the portable
    // path too.
    ASSERT_TRUE(set("double", "unknown")) << take_error();
    EXPECT_EQ(text_of(call_method(&ZvFloat_Type, cls, "__getformat__", str("double").get()).get()), "unknown");
    unsigned char buf[8];
    EXPECT_EQ(_ZvFloat_Pack8(kInf, buf, 0), -1);  // the portable path cannot pack specials
    EXPECT_EQ(take_error(), "SystemError: frexp() result out of range");
    ASSERT_TRUE(set("double", "IEEE, little-endian")) << take_error();
    // With the platform format back in force the same infinity packs without an error, which shows
    // that the refusal came from the setting and not from the value.
    EXPECT_EQ(_ZvFloat_Pack8(kInf, buf, 0), 0);

    // A valid format name is not enough: apart from "unknown", only the format detected on this
    // machine is accepted. The checks expect a little-endian platform, so the big-endian name is
    // refused.
    EXPECT_FALSE(set("double", "IEEE, big-endian"));
    EXPECT_EQ(take_error(),
              "ValueError: can only set double format to 'unknown' or the detected platform value");
    EXPECT_FALSE(set("int", "unknown"));
    EXPECT_EQ(take_error(), "ValueError: __setformat__() argument 1 must be 'double' or 'float'");
    // "IEEE" alone is none of the three names, so it fails with the list of names and not with the
    // message about the detected value.
    EXPECT_FALSE(set("float", "IEEE"));
    EXPECT_EQ(take_error(),
              "ValueError: __setformat__() argument 2 must be 'unknown', 'IEEE, little-endian' or "
              "'IEEE, big-endian'");
    EXPECT_FALSE(call_method(&ZvFloat_Type, cls, "__setformat__", tuple({str("double").get()}).get()));
    EXPECT_EQ(take_error(), "TypeError: __setformat__() takes exactly 2 arguments (1 given)");
    EXPECT_FALSE(call_method(&ZvFloat_Type, cls, "__setformat__",
                             tuple({str("double").get(), integer("1").get()}).get()));
    EXPECT_EQ(take_error(), "TypeError: __setformat__() argument 2 must be string, not int");
}

TEST_F(FloatObject, FloatInfoFields) {
    Ref info = Ref::steal(ZvFloat_GetInfo());
    ASSERT_TRUE(info) << take_error();
    ASSERT_EQ(Zv_SIZE(info.get()), 11);
    // Reads the fields straight from the record, as an array of object pointers that follows the
    // header. This returns borrowed pointers, valid while info is alive.
    auto item = [&](int i) {
        return reinterpret_cast<ZvObject**>(reinterpret_cast<char*>(info.get()) + sizeof(ZvVarSizeObject))[i];
    };
    // The fields follow the limits in <cfloat>. The exponents use its convention of a mantissa
    // between 0.5 and 1, so the largest exponent is 1024 although the largest double is below
    // 2**1024.
    EXPECT_EQ(repr(item(0)), "1.7976931348623157e+308");
    EXPECT_EQ(repr(item(1)), "1024");
    EXPECT_EQ(repr(item(2)), "308");
    EXPECT_EQ(repr(item(3)), "2.2250738585072014e-308");
    EXPECT_EQ(repr(item(4)), "-1021");
    EXPECT_EQ(repr(item(5)), "-307");
    EXPECT_EQ(repr(item(6)), "15");
    EXPECT_EQ(repr(item(7)), "53");
    EXPECT_EQ(repr(item(8)), "2.220446049250313e-16");
    EXPECT_EQ(repr(item(9)), "2");
    EXPECT_EQ(repr(item(10)), "1");
}

// ---- Free list --------------------------------------------------------------------------

TEST_F(FloatObject, FreeListRecyclesRecordsAndClearingFreesEmptyChunks) {
    // Clearing returns the number of floats still alive. Other code may hold some, so later counts
    // are compared with this base and not with zero.
    int base = ZvFloat_ClearFreeList();
    {
        Ref a = flt(1.0);
        ZvObject* where = a.get();
        a.reset();
        Ref b = flt(2.0);
        EXPECT_EQ(b.get(), where);  // the last record released is the next one taken
    }
    std::vector<Ref> many;
    for (int i = 0; i < 41 * 5; i++) many.push_back(flt(i));
    // All 205 floats are alive, so none of them can be given back and each is counted.
    EXPECT_EQ(ZvFloat_ClearFreeList(), base + 41 * 5);
    // Chunks that still hold a live float stay; their dead records become free again.
    std::vector<Ref> kept;
    // Keeps one float out of each run of 41: numbers 0, 41, 82, 123 and 164. Moving a Ref leaves
    // an empty one behind, so clearing the vector releases the other 200 and not these five.
    for (size_t i = 0; i < many.size(); i += 41) kept.push_back(std::move(many[i]));
    many.clear();
    EXPECT_EQ(ZvFloat_ClearFreeList(), base + int(kept.size()));
    // The survivors must keep their values while the records around them return to the free list.
    // The third one, for example, still reads 82.0.
    for (size_t i = 0; i < kept.size(); i++) EXPECT_EQ(ZvFloat_AS_DOUBLE(kept[i].get()), double(41 * i));
    kept.clear();
    EXPECT_EQ(ZvFloat_ClearFreeList(), base);
    // After clearing, allocation starts new chunks and still works.
    Ref c = flt(3.5);
    EXPECT_EQ(ZvFloat_AS_DOUBLE(c.get()), 3.5);
}

}  // namespace

namespace {

TEST_F(FloatObject, VerboseShutdownReportsTheFloatsStillAlive) {
    ZvFloat_ClearFreeList();
    std::vector<Ref> alive;
    alive.push_back(flt(2.5));
    // The verbosity flag is global, so it is saved here and put back as soon as the output is
    // captured, before the checks run.
    int saved = Zv_VerboseFlag;
    Zv_VerboseFlag = 2;
    StderrCapture cap;
    ZvFloat_Fini();
    std::string text = cap.text();
    Zv_VerboseFlag = saved;
    // Other tests may keep floats alive too; the report counts them all and lists each.
    EXPECT_EQ(text.rfind("# cleanup floats: ", 0), 0u) << text;
    EXPECT_NE(text.find(" unfreed float"), std::string::npos) << text;
    char line[96];
    // The line names the address, the reference count and the value. The count is 1 because the
    // vector holds the only reference, and a second Ref to the float would change the expected
    // text.
    std::snprintf(line, sizeof line, "#   <float at %p, refcnt=1, val=2.5>\n", static_cast<void*>(alive[0].get()));
    EXPECT_NE(text.find(line), std::string::npos) << text;
    // At level 1 the report is a single summary line without a list of the floats.
    Zv_VerboseFlag = 1;
    alive.clear();
    // The number of floats held elsewhere is not known in advance, so it is measured just before
    // shutdown and the expected line is built from it: no count for 0, "1 unfreed float" for one,
    // and a plural "s" for more.
    int live = ZvFloat_ClearFreeList();
    StderrCapture quiet;
    ZvFloat_Fini();
    std::string summary = quiet.text();
    Zv_VerboseFlag = saved;
    if (live == 0)
        EXPECT_EQ(summary, "# cleanup floats\n");
    else
        EXPECT_EQ(summary, "# cleanup floats: " + std::to_string(live) + " unfreed float" + (live == 1 ? "" : "s") + "\n");
}

}  // namespace

namespace {

// Equal ints and floats must hash alike, or dicts would keep 1 and 1.0 apart.
TEST_F(FloatObject, HashAgreesWithEqualInts) {
    // Each of these ints has an exact double, among them 2**60, -2**63 and 2**128, so the float
    // made from it is truly equal. An int that had to be rounded would not be equal to its float,
    // and nothing would require the hashes to match.
    for (const char* n : {"0", "1", "-1", "-2", "1000003", "1152921504606846976", "-9223372036854775808",
                          "340282366920938463463374607431768211456"}) {
        Ref i = integer(n);
        double d = ZvLong_AsDouble(i.get());
        ASSERT_FALSE(ZvErr_Occurred());
        EXPECT_EQ(ZvObject_Hash(flt(d).get()), ZvObject_Hash(i.get())) << n;
        // A complex number with a zero imaginary part equals the same int as well, so it must find
        // the same dictionary entry.
        EXPECT_EQ(ZvObject_Hash(cplx(d, 0.0).get()), ZvObject_Hash(i.get())) << n;
    }
    // Fixes the actual value for -1. Together with the list above, which contains -1, it means
    // that the int and the complex number hash to -2 too.
    EXPECT_EQ(ZvObject_Hash(flt(-1.0).get()), -2);
}

}  // namespace
