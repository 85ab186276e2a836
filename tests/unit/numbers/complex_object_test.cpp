// Complex numbers: the value arithmetic and its errno reports, the operators of the
// type, power with its integral-exponent path, abs, hash, comparison, the text forms
// with their signed-zero rules, and construction from numbers and from text.
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <functional>
#include <limits>

#include "numbers/number_test_util.hpp"

namespace {

using namespace zvtest;

const double kInf = std::numeric_limits<double>::infinity();
const double kNan = std::numeric_limits<double>::quiet_NaN();

class ComplexObject : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        ready_number_types();
    }
    // GoogleTest constructs the fixture before it calls SetUp, so this pointer is read before
    // ready_number_types runs and must already be set in the static type.
    ZvNumberSlots* nb = ZvComplex_Type.tp_number_slots;
    ZvTypeInstance* type = &ZvComplex_Type;

    // Calls the constructor slot directly, with the arguments packed into a tuple that lives until
    // the call returns. An empty result leaves the exception pending for take_error.
    Ref make(std::initializer_list<ZvObject*> args, ZvObject* kwargs = nullptr) {
        Ref t = tuple(args);
        return Ref::steal(type->tp_new(type, t.get(), kwargs));
    }
};

// Reads the struct without a type check, so o must be a complex object. The value comes back as a
// copy.
ZvComplexValue value(ZvObject* o) { return reinterpret_cast<ZvComplexInstance*>(o)->value; }

// ---- Value arithmetic -------------------------------------------------------------------

TEST_F(ComplexObject, ValueArithmeticReportsThroughErrno) {
    // These functions return a value even when they fail and report the failure in errno, so it is
    // cleared first to keep an old code from being mistaken for a new one.
    errno = 0;
    ZvComplexValue q = _Zv_c_quot({1.0, 1.0}, {0.0, 0.0});
    EXPECT_EQ(errno, EDOM);
    EXPECT_EQ(q.real, 0.0);
    errno = 0;
    // 1 / 1e-320 is about 1e320, beyond the largest double, so the quotient is infinite. That is
    // not a division by zero, and errno has to stay 0.
    q = _Zv_c_quot({1.0, 1.0}, {0.0, 1e-320});  // tiny but not zero
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(std::isinf(q.real));
    // The textbook formula divides by the sum of the squares, here 2e600, which overflows. Scaling
    // by the larger part keeps the divisor at 2e300 and gives exactly 1.
    q = _Zv_c_quot({1e300, 1e300}, {1e300, 1e300});  // no overflow from scaling
    EXPECT_EQ(q.real, 1.0);
    EXPECT_EQ(q.imag, 0.0);
    q = _Zv_c_quot({1.0, 0.0}, {kNan, 0.0});
    EXPECT_TRUE(std::isnan(q.real));

    errno = 0;
    _Zv_c_pow({0.0, 0.0}, {-1.0, 0.0});
    EXPECT_EQ(errno, EDOM);
    errno = 0;
    ZvComplexValue p = _Zv_c_pow({0.0, 0.0}, {2.0, 0.0});
    EXPECT_EQ(errno, 0);
    EXPECT_EQ(p.real, 0.0);
    // An exponent of zero gives 1 whatever the base.
    p = _Zv_c_pow({5.0, 7.0}, {0.0, 0.0});
    EXPECT_EQ(p.real, 1.0);

    EXPECT_EQ(_Zv_c_abs({3.0, 4.0}), 5.0);
    EXPECT_EQ(errno, 0);
    // The length is about 2.4e308, above the largest double of about 1.8e308, although both parts
    // are finite.
    _Zv_c_abs({1.7e308, 1.7e308});
    EXPECT_EQ(errno, ERANGE);
    // An infinite part decides the result even beside a NaN. errno still holds ERANGE from the
    // call before, so the check below shows that the function clears it itself.
    EXPECT_EQ(_Zv_c_abs({kInf, kNan}), kInf);
    EXPECT_EQ(errno, 0);
    EXPECT_TRUE(std::isnan(_Zv_c_abs({kNan, 1.0})));
}

// ---- Operators --------------------------------------------------------------------------

TEST_F(ComplexObject, OperatorsWithIntAndFloatOperands) {
    Ref a = cplx(1.0, 2.0);
    // The temporary operand lives to the end of the full expression, so its raw pointer stays
    // valid during the call.
    Ref r = Ref::steal(nb->nb_add(a.get(), integer("3").get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(repr(r.get()), "(4+2j)");
    // The slot also gets calls with the complex number on the right: 1.5 - (1+2j) is 0.5-2j, so
    // the order of the operands must be kept.
    r = Ref::steal(nb->nb_sub(flt(1.5).get(), a.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(repr(r.get()), "(0.5-2j)");
    r = Ref::steal(nb->nb_mul(a.get(), a.get()));
    EXPECT_EQ(repr(r.get()), "(-3+4j)");
    r = Ref::steal(nb->nb_truediv(a.get(), cplx(0.0, 1.0).get()));
    EXPECT_EQ(repr(r.get()), "(2-1j)");
    r = Ref::steal(nb->nb_neg(a.get()));
    EXPECT_EQ(repr(r.get()), "(-1-2j)");
    // Unary plus gives back the same object with a new reference, which Ref::steal takes over.
    r = Ref::steal(nb->nb_pos(a.get()));
    EXPECT_EQ(r.get(), a.get());
    r = call_method(type, a.get(), "conjugate");
    EXPECT_EQ(repr(r.get()), "(1-2j)");
    // An operand of a foreign type yields NotImplemented and no exception, which leaves the other
    // type free to try the operation.
    r = Ref::steal(nb->nb_add(a.get(), str("x").get()));
    EXPECT_EQ(r.get(), Zv_NotImplemented);
    // 10**400 is an integer but fits no double, so the conversion raises an error where the string
    // above got NotImplemented.
    Ref huge = Ref::steal(ZvLong_FromString(("1" + std::string(400, '0')).c_str(), nullptr, 10));
    EXPECT_FALSE(Ref::steal(nb->nb_add(a.get(), huge.get())));
    // rfind with position 0 matches at the start only, so the wording after the exception name is
    // left open.
    EXPECT_EQ(take_error().rfind("OverflowError", 0), 0u);
    // A negative zero counts as zero, while the NaN on the next line is unequal to zero and makes
    // the number true.
    EXPECT_EQ(nb->nb_bool(cplx(0.0, -0.0).get()), 0);
    EXPECT_EQ(nb->nb_bool(cplx(0.0, kNan).get()), 1);
}

TEST_F(ComplexObject, OperationsThatRaise) {
    Ref a = cplx(1.0, 1.0), zero = cplx(0.0, 0.0), big = cplx(1.7e308, 1.7e308);
    // The calls are wrapped in lambdas so that they run one at a time in the loop, each error
    // being taken before the next call can raise.
    struct Case {
        std::function<ZvObject*()> call;
        const char* error;
    } cases[] = {
        {[&] { return nb->nb_truediv(a.get(), zero.get()); }, "ZeroDivisionError: complex division"},
        {[&] { return nb->nb_mod(a.get(), a.get()); }, "TypeError: can't mod complex numbers."},
        {[&] { return nb->nb_divmod(a.get(), a.get()); }, "TypeError: can't take floor or mod of complex number."},
        {[&] { return nb->nb_floordiv(a.get(), a.get()); }, "TypeError: can't take floor of complex number."},
        {[&] { return nb->nb_int(a.get()); }, "TypeError: can't convert complex to int"},
        {[&] { return nb->nb_float(a.get()); }, "TypeError: can't convert complex to float"},
        {[&] { return ZvComplex_Type.tp_richcompare(a.get(), a.get(), ZV_CMP_LESS); },
         "TypeError: no ordering relation is defined for complex numbers"},
        {[&] { return ZvComplex_Type.tp_richcompare(a.get(), flt(1.0).get(), ZV_CMP_GREATER_EQUAL); },
         "TypeError: no ordering relation is defined for complex numbers"},
        {[&] { return nb->nb_abs(big.get()); }, "OverflowError: absolute value too large"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(Ref::steal(c.call())) << c.error;
        EXPECT_EQ(take_error(), c.error);
    }
}

TEST_F(ComplexObject, AbsAfterAnOverflowIsClean) {
    EXPECT_FALSE(Ref::steal(nb->nb_abs(cplx(1.7e308, 1.7e308).get())));
    take_error();
    // A NaN part gives NaN without an error. If the ERANGE of the overflow above were still in
    // errno, this call would wrongly raise OverflowError.
    Ref r = Ref::steal(nb->nb_abs(cplx(kNan, 1.0).get()));
    ASSERT_TRUE(r) << take_error();
    EXPECT_TRUE(std::isnan(ZvFloat_AS_DOUBLE(r.get())));
    r = Ref::steal(nb->nb_abs(cplx(kInf, kNan).get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(ZvFloat_AS_DOUBLE(r.get()), kInf);
    r = Ref::steal(nb->nb_abs(cplx(3.0, -4.0).get()));
    EXPECT_EQ(ZvFloat_AS_DOUBLE(r.get()), 5.0);
}

// ---- Power ------------------------------------------------------------------------------

struct PowCase {
    ZvComplexValue base, exponent;
    const char* want;  // repr, or the error text
};

TEST_F(ComplexObject, PowerIntegralAndGeneral) {
    // Row two is the reciprocal of the square, 1/(-1+0j), whose imaginary part comes out as
    // negative zero and prints as -0j. In the last two rows the results would be 1e400 and 1e500,
    // so both the integral and the general path must report the overflow.
    const PowCase cases[] = {
        {{0.0, 1.0}, {2.0, 0.0}, "(-1+0j)"},  // repeated multiplication: exactly -1
        {{0.0, 1.0}, {-2.0, 0.0}, "(-1-0j)"},
        {{2.0, 0.0}, {10.0, 0.0}, "(1024+0j)"},
        {{1.0, 1.0}, {0.0, 0.0}, "(1+0j)"},
        {{0.0, 0.0}, {0.0, 0.0}, "(1+0j)"},
        {{0.0, 0.0}, {2.0, 0.0}, "0j"},
        {{1.0, 0.0}, {1e300, 0.0}, "(1+0j)"},          // integral but far beyond long
        {{1.0, 0.0}, {kInf, 0.0}, "(nan+nanj)"},         // general formula, no conversion of an infinity
        {{0.0, 0.0}, {-1.0, 0.0}, "ZeroDivisionError: 0.0 to a negative or complex power"},
        {{0.0, 0.0}, {0.0, 1.0}, "ZeroDivisionError: 0.0 to a negative or complex power"},
        {{1e200, 0.0}, {2.0, 0.0}, "OverflowError: complex exponentiation"},
        {{1e200, 0.0}, {2.5, 0.0}, "OverflowError: complex exponentiation"},
    };
    for (const PowCase& c : cases) {
        Ref b = cplx(c.base.real, c.base.imag), e = cplx(c.exponent.real, c.exponent.imag);
        Ref r = Ref::steal(nb->nb_pow(b.get(), e.get(), Zv_None));
        // Result and error are folded into one string, so a single column of the table covers
        // both. Taking the error also clears it for the next row.
        std::string got = r ? repr(r.get()) : take_error();
        EXPECT_EQ(got, c.want) << c.base.real << "," << c.base.imag << " ** " << c.exponent.real;
    }
    // Beyond 100 the general formula is used: close to, but not exactly, the product.
    Ref r = Ref::steal(nb->nb_pow(cplx(1.0, 1.0).get(), integer("101").get(), Zv_None));
    ASSERT_TRUE(r) << take_error();
    ZvComplexValue v = value(r.get());
    // (1+1j)**2 is 2j, so the 100th power is (2j)**50 = -2**50, and one more factor gives the
    // value noted here. Dividing by 2**50 turns the tolerance into a relative one.
    EXPECT_NEAR(v.real / 1125899906842624.0, -1.0, 1e-12);  // (1+1j)**101 = -2**50 - 2**50 j
    EXPECT_NEAR(v.imag / 1125899906842624.0, -1.0, 1e-12);
    // A third argument other than None is refused, even where all the numbers are integral.
    EXPECT_FALSE(Ref::steal(nb->nb_pow(cplx(0.0, 1.0).get(), integer("2").get(), integer("3").get())));
    EXPECT_EQ(take_error(), "ValueError: complex modulo");
}

// ---- Hash and comparison ----------------------------------------------------------------

TEST_F(ComplexObject, HashMatchesRealPartsAndAvoidsMinusOne) {
    // Numbers that compare equal must hash equal, or a dict would not find 5.0 under the key 5+0j.
    EXPECT_EQ(ZvObject_Hash(cplx(5.0, 0.0).get()), ZvObject_Hash(flt(5.0).get()));
    EXPECT_EQ(ZvObject_Hash(cplx(2.5, 0.0).get()), ZvObject_Hash(flt(2.5).get()));
    // hash(-1000004.0) + 1000003 * hash(1.0) is -1.
    ASSERT_EQ(_Zv_HashDouble(-1000004.0), -1000004);
    // -1 is kept out of the hash results, so the sum -1000004 + 1000003 comes back as -2.
    EXPECT_EQ(ZvObject_Hash(cplx(-1000004.0, 1.0).get()), -2);
}

struct EqCase {
    ZvObject* other;
    bool equal;
};

TEST_F(ComplexObject, EqualityWithNumbers) {
    Ref one = cplx(1.0, 0.0), c12 = cplx(1.0, 2.0);
    Ref i1 = integer("1"), f1 = flt(1.0);
    // 2**53 + 1 lies halfway between two doubles and rounds to the even one, 2**53.
    Ref big = integer("9007199254740993");  // rounds to 2**53
    Ref c53 = cplx(9007199254740992.0, 0.0);
    auto eq = [&](ZvObject* a, ZvObject* b, int op = ZV_CMP_EQUAL) {
        return Ref::steal(ZvComplex_Type.tp_richcompare(a, b, op));
    };
    EXPECT_EQ(eq(c12.get(), i1.get()).get(), Zv_False);
    EXPECT_EQ(eq(one.get(), i1.get()).get(), Zv_True);
    EXPECT_EQ(eq(one.get(), f1.get()).get(), Zv_True);
    EXPECT_EQ(eq(one.get(), f1.get(), ZV_CMP_NOT_EQUAL).get(), Zv_False);
    // The integer is converted to a double before the comparison, so it equals c53 although the
    // exact values differ by one.
    EXPECT_EQ(eq(c53.get(), big.get()).get(), Zv_True);
    EXPECT_EQ(eq(cplx(kNan, 0.0).get(), cplx(kNan, 0.0).get()).get(), Zv_False);
    EXPECT_EQ(eq(one.get(), str("a").get()).get(), Zv_NotImplemented);
    // An integer too large for a double makes the comparison raise; it does not simply count as
    // unequal.
    Ref huge = Ref::steal(ZvLong_FromString(("1" + std::string(400, '0')).c_str(), nullptr, 10));
    EXPECT_FALSE(eq(one.get(), huge.get()));
    EXPECT_EQ(take_error().rfind("OverflowError", 0), 0u);
}

// ---- Text -------------------------------------------------------------------------------

TEST_F(ComplexObject, ReprAndStrWithSignedZeros) {
    // A real part of +0.0 is dropped together with the parentheses, but -0.0 keeps both, so the
    // sign of a zero survives in the text. The row for 1/3 shows the two precisions: repr gives
    // the digits needed to read the value back, str gives twelve. The sign of a NaN is not
    // printed.
    struct Case {
        double re, im;
        const char* repr;
        const char* str;
    } cases[] = {
        {0.0, 1.0, "1j", "1j"},
        {-0.0, 1.0, "(-0+1j)", "(-0+1j)"},
        {1.0, -0.0, "(1-0j)", "(1-0j)"},
        {0.0, 0.0, "0j", "0j"},
        {0.0, -0.0, "-0j", "-0j"},
        {1.0, 2.0, "(1+2j)", "(1+2j)"},
        {kNan, kInf, "(nan+infj)", "(nan+infj)"},
        {-kInf, -kNan, "(-inf+nanj)", "(-inf+nanj)"},
        {1.0 / 3, 0.0, "(0.3333333333333333+0j)", "(0.333333333333+0j)"},
        {1e20, 1.5e-7, "(1e+20+1.5e-07j)", "(1e+20+1.5e-07j)"},
    };
    for (const Case& c : cases) {
        Ref z = cplx(c.re, c.im);
        EXPECT_EQ(repr(z.get()), c.repr);
        EXPECT_EQ(str_of(z.get()), c.str);
    }
}

// ---- Construction -----------------------------------------------------------------------

struct StringCase {
    const char* text;
    const char* want;  // repr, or the error text
};

TEST_F(ComplexObject, FromText) {
    // Spaces may stand around the number and just inside the parentheses, but not between the two
    // parts. A bare j counts as 1j, and the imaginary part has to come last. Out-of-range parts
    // are no error: -1e400 becomes -inf and 1e-400 becomes 0.
    const StringCase cases[] = {
        {"1+2j", "(1+2j)"},
        {" ( -1.5e2-2J ) ", "(-150-2j)"},
        {"j", "1j"},
        {"-j", "-1j"},
        {"+J", "1j"},
        {"1+j", "(1+1j)"},
        {"1-j", "(1-1j)"},
        {"3", "(3+0j)"},
        {"2.5j", "2.5j"},
        {"inf-nanj", "(inf+nanj)"},
        {"-1e400+1e-400j", "(-inf+0j)"},
        {"\xd9\xa1+\xd9\xa2j", "(1+2j)"},  // Arabic-Indic digits
        {"1+2", "ValueError: complex() arg is a malformed string"},
        {"1j+2", "ValueError: complex() arg is a malformed string"},
        {"", "ValueError: complex() arg is a malformed string"},
        {"(1+2j", "ValueError: complex() arg is a malformed string"},
        {"1+2j)", "ValueError: complex() arg is a malformed string"},
        {"1+2jx", "ValueError: complex() arg is a malformed string"},
        {"x", "ValueError: complex() arg is a malformed string"},
        {"1 +2j", "ValueError: complex() arg is a malformed string"},
        {"++1j", "ValueError: complex() arg is a malformed string"},
    };
    for (const StringCase& c : cases) {
        // The argument list holds raw pointers, so the string has to be created inside this same
        // expression to outlive the call.
        Ref r = make({str(c.text).get()});
        std::string got = r ? repr(r.get()) : take_error();
        EXPECT_EQ(got, c.want) << c.text;
    }
    // A digit and 255 spaces would be a valid number, so the length of 256 is the sole reason for
    // the error.
    std::string long_text(256, ' ');
    long_text[0] = '1';
    EXPECT_FALSE(make({str(long_text.c_str()).get()}));
    EXPECT_EQ(take_error(), "ValueError: complex() literal too large to convert");
    long_text.pop_back();  // 255 units still convert
    Ref r = make({str(long_text.c_str()).get()});
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(repr(r.get()), "(1+0j)");
}

TEST_F(ComplexObject, FromNumbers) {
    Ref c12 = cplx(1.0, 2.0);
    Ref r = make({c12.get()});
    // A lone complex argument is returned as it is, without making a copy.
    EXPECT_EQ(r.get(), c12.get());  // the same object
    // The second argument is multiplied by j and added: (1+2j) + (3+4j)j = 1+2j + 3j-4 = -3+5j. A
    // complex second argument therefore changes the real part too.
    r = make({c12.get(), cplx(3.0, 4.0).get()});
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(repr(r.get()), "(-3+5j)");
    // Here 1 + (2j)j = 1 - 2 = -1, and the imaginary part is zero.
    r = make({integer("1").get(), cplx(0.0, 2.0).get()});
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(repr(r.get()), "(-1+0j)");
    r = make({flt(1.5).get(), integer("2").get()});
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(repr(r.get()), "(1.5+2j)");
    r = make({});
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(repr(r.get()), "0j");
    Ref kw = Ref::steal(ZvDict_New());
    // The float is a temporary that ends with this statement, so the dict has to hold a reference
    // of its own for the call below.
    ZvDict_SetItemString(kw.get(), "imag", flt(3.0).get());
    r = make({}, kw.get());
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(repr(r.get()), "3j");

    struct Case {
        // The lambda returns the Ref, so the temporary arguments are gone by the time the result
        // is tested. The pending error does not depend on them.
        std::function<Ref()> call;
        const char* error;
    } cases[] = {
        {[&] { return make({str("1").get(), integer("2").get()}); },
         "TypeError: complex() can't take second arg if first is a string"},
        {[&] { return make({integer("1").get(), str("2").get()}); }, "TypeError: complex() second arg can't be a string"},
        {[&] { return make({tuple({}).get()}); }, "TypeError: complex() argument must be a string or a number"},
        {[&] { return make({Ref::steal(ZvBytes_FromString("1+2j")).get()}); },
         "TypeError: complex() argument must be a string or a number"},
        {[&] { return make({flt(1).get(), flt(1).get(), flt(1).get()}); },
         "TypeError: complex() takes at most 2 arguments (3 given)"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(c.call()) << c.error;
        EXPECT_EQ(take_error(), c.error);
    }
}

TEST_F(ComplexObject, ConversionCalls) {
    Ref z = cplx(1.5, -2.0);
    EXPECT_EQ(ZvComplex_RealAsDouble(z.get()), 1.5);
    EXPECT_EQ(ZvComplex_ImagAsDouble(z.get()), -2.0);
    EXPECT_EQ(ZvComplex_RealAsDouble(integer("4").get()), 4.0);
    // A number without an imaginary part reports 0.0 and no error.
    EXPECT_EQ(ZvComplex_ImagAsDouble(integer("4").get()), 0.0);
    ZvComplexValue v = ZvComplex_AsCComplex(flt(2.5).get());
    EXPECT_EQ(v.real, 2.5);
    EXPECT_EQ(v.imag, 0.0);
    // Failure is signalled by -1.0 in the real part, which is also a legal value, so a caller has
    // to look at the pending exception to tell them apart.
    v = ZvComplex_AsCComplex(str("x").get());
    EXPECT_EQ(v.real, -1.0);
    EXPECT_EQ(take_error(), "TypeError: a float is required");
    // The two floats are the arguments that rebuild the number through the constructor. The size
    // is asserted first because the items are then read by index.
    Ref args = call_method(type, z.get(), "__getnewargs__");
    ASSERT_EQ(ZvTuple_GET_SIZE(args.get()), 2);
    EXPECT_EQ(repr(ZvTuple_GET_ITEM(args.get(), 0)), "1.5");
    EXPECT_EQ(repr(ZvTuple_GET_ITEM(args.get(), 1)), "-2.0");
    // real and imag are read-only double members over the two parts of the value.
    const char* base = reinterpret_cast<const char*>(z.get());
    int seen = 0;
    // The table ends at an entry whose name is null. Counting the entries shows that there are
    // exactly two, since the loop body alone would also pass on an empty table.
    for (ZvMemberEntry* m = type->tp_member_entries; m->name; m++, seen++) {
        EXPECT_EQ(m->kind, 4) << m->name;
        EXPECT_EQ(m->flags, 1) << m->name;
        double part;
        // The offset counts bytes from the start of the object. Copying the bytes out reads the
        // double without casting the address to another pointer type.
        std::memcpy(&part, base + m->offset, sizeof part);
        EXPECT_EQ(part, std::strcmp(m->name, "real") == 0 ? 1.5 : -2.0) << m->name;
    }
    EXPECT_EQ(seen, 2);
}

}  // namespace
