// Float rounding, the integer test, the exact ratio and the hexadecimal text in both
// directions, with the halfway cases of fromhex's rounding.
#include <cfloat>
#include <cmath>
#include <limits>
#include <random>

#include "numbers/number_test_util.hpp"

namespace {

using namespace zvtest;

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

// Both helpers call the methods through the type's own table and return an empty Ref when the call
// fails. The tests then read the pending error with take_error.
class FloatExact : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        ready_number_types();
    }
    // The argument goes through as the method expects it: __round__ gets a tuple of its arguments,
    // and methods without arguments get null. The local Ref keeps the float alive for the length
    // of the call.
    Ref method(double x, const char* name, ZvObject* arg = nullptr) {
        Ref f = flt(x);
        return call_method(&ZvFloat_Type, f.get(), name, arg);
    }
    // fromhex is a class method, so the type object itself takes the place of the instance, and
    // the text is passed directly instead of inside a tuple.
    Ref fromhex(const char* text) {
        Ref s = str(text);
        return call_method(&ZvFloat_Type, reinterpret_cast<ZvObject*>(&ZvFloat_Type), "fromhex", s.get());
    }
};

// Without a place count the result is an int, so -0.5 gives plain 0 with no sign.
// 1.4999999999999998 is the last double below 1.5 and must still go down. Infinity and NaN have no
// integer value and raise different error types.
TEST_F(FloatExact, RoundToIntegerHalvesToEven) {
    struct Case {
        double x;
        const char* want;
    } cases[] = {{2.5, "2"}, {3.5, "4"}, {-2.5, "-2"}, {0.5, "0"}, {-0.5, "0"}, {1.4999999999999998, "1"},
                 {2.6, "3"}};
    for (const Case& c : cases) {
        Ref r = method(c.x, "__round__", tuple({}).get());
        ASSERT_TRUE(r) << take_error();
        EXPECT_EQ(repr(r.get()), c.want) << c.x;
    }
    EXPECT_FALSE(method(kInf, "__round__", tuple({}).get()));
    EXPECT_EQ(take_error(), "OverflowError: cannot convert float infinity to integer");
    EXPECT_FALSE(method(kNan, "__round__", tuple({}).get()));
    EXPECT_EQ(take_error(), "ValueError: cannot convert float NaN to integer");
}

// The place count is given as text so that a case can exceed any machine integer. Very large
// counts return x as it is, and very negative ones return a zero that keeps the sign of x. 5e-324
// to 323 places is 0 because the stored value is about 4.94e-324, less than half of 1e-323.
TEST_F(FloatExact, RoundToDecimalPlacesIsCorrectlyRounded) {
    struct Case {
        double x;
        const char* n;
        double want;
    } cases[] = {
        {2.675, "2", 2.67},  // the stored double lies below the half
        {0.125, "2", 0.12},
        {0.375, "2", 0.38},
        {1.5, "400", 1.5},
        {123.0, "-400", 0.0},
        {-123.0, "-400", -0.0},
        {1234.5678, "-2", 1200.0},
        {5e-324, "323", 0.0},
        {-0.4, "0", -0.0},
        {1e22, "-22", 1e22},
        {12345.0, "99999999999999999999999", 12345.0},  // clipped to the size range
    };
    for (const Case& c : cases) {
        Ref r = method(c.x, "__round__", tuple({integer(c.n).get()}).get());
        ASSERT_TRUE(r) << c.x << ": " << take_error();
        ASSERT_TRUE(ZvFloat_CheckExact(r.get()));
        EXPECT_EQ(bits(ZvFloat_AS_DOUBLE(r.get())), bits(c.want)) << c.x << " to " << c.n;
    }
    Ref nan = method(kNan, "__round__", tuple({integer("2").get()}).get());
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(ZvFloat_AS_DOUBLE(nan.get())));
    // To the nearest 10**308 this value becomes 2e308, which is above the largest double, so
    // rounding a finite number can overflow.
    EXPECT_FALSE(method(1.7976931348623157e308, "__round__", tuple({integer("-308").get()}).get()));
    EXPECT_EQ(take_error(), "OverflowError: rounded value too large to represent");
    EXPECT_FALSE(method(1.0, "__round__", tuple({flt(1.0).get()}).get()));
    // Finding the text at position 0 is a prefix test: only the error type is fixed here, not the
    // wording of the message.
    EXPECT_EQ(take_error().rfind("TypeError", 0), 0u);
    EXPECT_FALSE(method(1.0, "__round__", tuple({integer("1").get(), integer("1").get()}).get()));
    EXPECT_EQ(take_error(), "TypeError: __round__() takes at most 1 argument (2 given)");
}

// From 2**53 upward all finite doubles are whole, which includes 1e16. Infinity has no fraction
// either, yet the answer for it is False, as for NaN.
TEST_F(FloatExact, IsInteger) {
    EXPECT_EQ(method(1e16, "is_integer").get(), Zv_True);
    EXPECT_EQ(method(-0.0, "is_integer").get(), Zv_True);
    EXPECT_EQ(method(1.5, "is_integer").get(), Zv_False);
    EXPECT_EQ(method(kInf, "is_integer").get(), Zv_False);
    EXPECT_EQ(method(kNan, "is_integer").get(), Zv_False);
}

// The fraction is the exact stored value in lowest terms with a positive denominator: 0.1 is
// 3602879701896397 over 2**55, and -0.25 is -1 over 4. Whole values have the denominator 1.
TEST_F(FloatExact, AsIntegerRatioIsExact) {
    struct Case {
        double x;
        const char *num, *den;
    } cases[] = {
        {0.1, "3602879701896397", "36028797018963968"},
        {-0.25, "-1", "4"},
        {8.0, "8", "1"},
        {0.0, "0", "1"},
        {1e20, "100000000000000000000", "1"},
    };
    for (const Case& c : cases) {
        Ref r = method(c.x, "as_integer_ratio");
        ASSERT_TRUE(r) << take_error();
        ASSERT_EQ(ZvTuple_GET_SIZE(r.get()), 2);
        EXPECT_EQ(repr(ZvTuple_GET_ITEM(r.get(), 0)), c.num) << c.x;
        EXPECT_EQ(repr(ZvTuple_GET_ITEM(r.get(), 1)), c.den) << c.x;
    }
    // The smallest subnormal is 1 / 2**1074.
    Ref r = method(5e-324, "as_integer_ratio");
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(repr(ZvTuple_GET_ITEM(r.get(), 0)), "1");
    // 2**1074 is a 1 followed by 1074 zero bits, 1075 in all. Counting bits checks the size
    // without spelling out more than 300 decimal digits.
    EXPECT_EQ(_ZvLong_NumBits(ZvTuple_GET_ITEM(r.get(), 1)), 1075u);
    EXPECT_FALSE(method(kInf, "as_integer_ratio"));
    EXPECT_EQ(take_error(), "OverflowError: Cannot pass infinity to float.as_integer_ratio.");
    EXPECT_FALSE(method(kNan, "as_integer_ratio"));
    EXPECT_EQ(take_error(), "ValueError: Cannot pass NaN to float.as_integer_ratio.");
}

// Nonzero finite values show 13 hexadecimal digits after the point, one for each 4 of the 52
// fraction bits, with trailing zeros kept. Subnormals start with 0 and hold the exponent at -1022,
// so 5e-324 is 0x0.0000000000001p-1022. Zero has its own short form.
TEST_F(FloatExact, HexText) {
    struct Case {
        double x;
        const char* want;
    } cases[] = {
        {0.0, "0x0.0p+0"},
        {-0.0, "-0x0.0p+0"},
        {1.0, "0x1.0000000000000p+0"},
        {-0.1, "-0x1.999999999999ap-4"},
        {3.14159, "0x1.921f9f01b866ep+1"},
        {5e-324, "0x0.0000000000001p-1022"},
        {DBL_MIN, "0x1.0000000000000p-1022"},
        {DBL_MAX, "0x1.fffffffffffffp+1023"},
        {kInf, "inf"},
        {-kInf, "-inf"},
        {kNan, "nan"},
    };
    for (const Case& c : cases) {
        Ref r = method(c.x, "hex");
        ASSERT_TRUE(r) << take_error();
        EXPECT_EQ(text_of(r.get()), c.want);
    }
}

// The 13th digit after the point holds the last bits of the mantissa, so an 8 in the 14th is
// exactly half a unit and digits after it break the tie. The prefix is optional, and blanks around
// the text are allowed. An exponent too long for any machine integer is fine when the mantissa is
// zero or the exponent is negative, since both give 0.
TEST_F(FloatExact, FromHexParsesAndRoundsHalfToEven) {
    struct Case {
        const char* text;
        double want;
    } cases[] = {
        {" -0x1.8p1 ", -3.0},
        {"0x1.ffffp10", 2047.984375},
        {"-0x1p-1074", -5e-324},
        {"0x1p-1075", 0.0},           // half of the smallest subnormal: to the even 0
        {"0x3p-1076", 5e-324},        // three quarters: up
        {"0x1.8p-1074", 1e-323},      // 1.5 units: to the even 2
        {"0x1.00000000000008p0", 1.0},                    // exact half: down to even
        {"0x1.00000000000018p0", 1.0 + 2 * DBL_EPSILON},  // exact half: up to even
        {"0x1.000000000000081p0", 1.0 + DBL_EPSILON},     // just above the half
        {"0x1.fffffffffffffp1023", DBL_MAX},
        {"0x.8p1", 1.0},
        {"1.", 1.0},
        {"0X1P+2", 4.0},
        {"0x0p99999999999999999999", 0.0},
        {"0x1p-99999999999999999999", 0.0},
        {"0x00000000000000000001p0", 1.0},
        {"inf", kInf},
        {"-Infinity", -kInf},
    };
    for (const Case& c : cases) {
        Ref r = fromhex(c.text);
        ASSERT_TRUE(r) << c.text << ": " << take_error();
        EXPECT_EQ(bits(ZvFloat_AS_DOUBLE(r.get())), bits(c.want)) << c.text;
    }
    Ref nan = fromhex("nan");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(ZvFloat_AS_DOUBLE(nan.get())));
}

// Malformed text is a ValueError, well-formed text that is too large an OverflowError.
// 0x1.fffffffffffff8p1023 lies halfway between the largest double and 2**1024. The tie goes to the
// even side, which is upward, so it overflows although its exponent is in range.
TEST_F(FloatExact, FromHexErrors) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"1p", "ValueError: invalid hexadecimal floating-point string"},
        {"0x", "ValueError: invalid hexadecimal floating-point string"},
        {"0x.", "ValueError: invalid hexadecimal floating-point string"},
        {"0x1p+", "ValueError: invalid hexadecimal floating-point string"},
        {"0x1 x", "ValueError: invalid hexadecimal floating-point string"},
        {"--0x1", "ValueError: invalid hexadecimal floating-point string"},
        {"-inf5", "ValueError: invalid hexadecimal floating-point string"},
        {"0x1.fffffffffffff8p1023", "OverflowError: hexadecimal value too large to represent as a float"},
        {"0x1p1024", "OverflowError: hexadecimal value too large to represent as a float"},
        {"0x1p99999999999999999999", "OverflowError: hexadecimal value too large to represent as a float"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(fromhex(c.text)) << c.text;
        EXPECT_EQ(take_error(), c.error) << c.text;
    }
}

TEST_F(FloatExact, HexRoundTripsRandomDoubles) {
    std::mt19937_64 rng(20261226);
    for (int i = 0; i < 20000; i++) {
        // Random bits cover subnormals and both signs. The hexadecimal text is exact, so reading
        // it back must return identical bits, with no tolerance.
        double x = std::bit_cast<double>(rng());
        if (!std::isfinite(x)) continue;
        Ref text = method(x, "hex");
        ASSERT_TRUE(text);
        Ref back = call_method(&ZvFloat_Type, reinterpret_cast<ZvObject*>(&ZvFloat_Type), "fromhex", text.get());
        ASSERT_TRUE(back) << text_of(text.get()) << ": " << take_error();
        ASSERT_EQ(bits(ZvFloat_AS_DOUBLE(back.get())), bits(x)) << text_of(text.get());
    }
}

}  // namespace
