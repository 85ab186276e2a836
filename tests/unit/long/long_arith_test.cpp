// Integer arithmetic against GMP around the size boundaries (one and two digits, the
// Karatsuba cut-offs 70/71 and 140/141 for squares, lopsided operands), the sign rules of
// floor division, true division and the unary operations.
#include <cmath>
#include <vector>

#include "long/long_support.hpp"

using zv::Ref;
using zvtest::from_dec;
using zvtest::Mpz;

namespace {

// Operand sizes in 30-bit digits, which RandomAgainstGmpAcrossSizes pairs with one another: 15 *
// 15 pairs, three draws each, 675 in all. Size 0 is the number zero and brings in the zero
// divisor. The other tests choose their own sizes or fixed values, and most hand their results to
// expect_equal, which checks the stored form as well as the value against GMP.
constexpr Zv_ssize_t kSizes[] = {0, 1, 2, 3, 35, 69, 70, 71, 72, 139, 140, 141, 142, 213, 290};

// got is borrowed: the callers pass the pointer of a temporary Ref that lives until the call
// returns. An ASSERT in here leaves only this helper, so the calling test goes on with its next
// check.
void expect_equal(ZvObject* got, const mpz_t want, const char* what, ZvObject* a, ZvObject* b) {
    ASSERT_NE(got, nullptr) << what;
    // Form is checked separately because the comparison below sees only the value, and surplus
    // leading zero digits do not change a value.
    ASSERT_TRUE(zvtest::normal_form(got)) << what;
    Mpz g;
    zvtest::to_mpz(got, g.v);
    ASSERT_EQ(mpz_cmp(g.v, want), 0) << what << " of " << zvtest::dec(a) << " and " << zvtest::dec(b);
}

// The sum, difference and product of a and b (ma and mb: their values), and for a nonzero b
// the floor quotient and remainder, against GMP.
void expect_arith(ZvObject* a, ZvObject* b, const mpz_t ma, const mpz_t mb) {
    Mpz want, want_r;
    mpz_add(want.v, ma, mb);
    expect_equal(Ref::steal(zv::long_add(a, b)).get(), want.v, "sum", a, b);
    mpz_sub(want.v, ma, mb);
    expect_equal(Ref::steal(zv::long_sub(a, b)).get(), want.v, "difference", a, b);
    mpz_mul(want.v, ma, mb);
    expect_equal(Ref::steal(zv::long_mul(a, b)).get(), want.v, "product", a, b);
    // Must come before the GMP division, which aborts on a zero divisor just as surely as ours
    // reports an error.
    if (mpz_sgn(mb) == 0) return;
    // The fdiv variant rounds the quotient down, so the remainder takes the divisor's sign: -7 by
    // 2 gives -4 and 1.
    mpz_fdiv_qr(want.v, want_r.v, ma, mb);
    expect_equal(Ref::steal(zv::long_div(a, b)).get(), want.v, "floor quotient", a, b);
    expect_equal(Ref::steal(zv::long_mod(a, b)).get(), want_r.v, "modulo", a, b);
}

TEST(LongArith, RandomAgainstGmpAcrossSizes) {
    std::mt19937_64 rng(1);
    for (Zv_ssize_t sa : kSizes) {
        for (Zv_ssize_t sb : kSizes) {
            for (int rep = 0; rep < 3; rep++) {
                Ref a = zvtest::random_long(rng, sa, rng() & 1 ? -1 : 1);
                Ref b = zvtest::random_long(rng, sb, rng() & 1 ? -1 : 1);
                Mpz ma, mb, want, want_r;
                zvtest::to_mpz(a.get(), ma.v);
                zvtest::to_mpz(b.get(), mb.v);
                expect_arith(a.get(), b.get(), ma.v, mb.v);
                // The division below has no answer for zero, in GMP either.
                if (sb == 0) continue;
                ZvLongInstance *q, *r;
                // Unlike long_div, this routine cuts the quotient towards zero: -7 by 2 gives -3
                // and -1. It is therefore compared with the tdiv variant and not with fdiv.
                ASSERT_EQ(zv::long_divrem(zv::as_long(a.get()), zv::as_long(b.get()), &q, &r), 0);
                // Both results are new references and are wrapped at once, so a failing ASSERT
                // further down still releases them.
                Ref rq = Ref::steal(q), rr = Ref::steal(r);
                mpz_tdiv_qr(want.v, want_r.v, ma.v, mb.v);
                expect_equal(rq.get(), want.v, "truncated quotient", a.get(), b.get());
                Mpz gr;
                zvtest::to_mpz(rr.get(), gr.v);
                ASSERT_EQ(mpz_cmp(gr.v, want_r.v), 0);
            }
        }
    }
}

TEST(LongArith, SquaresAndLopsidedProducts) {
    std::mt19937_64 rng(2);
    for (Zv_ssize_t n : {1, 2, 70, 71, 139, 140, 141, 142, 283, 600}) {
        Ref a = zvtest::random_long(rng, n, n & 1 ? -1 : 1);
        Mpz ma, want;
        zvtest::to_mpz(a.get(), ma.v);
        mpz_mul(want.v, ma.v, ma.v);
        // The same object on both sides is what makes this a square; an equal copy would be an
        // ordinary product.
        expect_equal(Ref::steal(zv::long_mul(a.get(), a.get())).get(), want.v, "square", a.get(), a.get());
    }
    // The second size is exactly twice the first (71, 142), just over twice (71, 143 and 150, 301)
    // or many times larger; the pair with size 1 is the plain one-digit case.
    const Zv_ssize_t lopsided[][2] = {{71, 142}, {71, 143}, {72, 300}, {75, 1000}, {150, 301}, {1, 500}};
    for (const auto& s : lopsided) {
        Ref a = zvtest::random_long(rng, s[0], 1), b = zvtest::random_long(rng, s[1], -1);
        Mpz ma, mb, want;
        zvtest::to_mpz(a.get(), ma.v);
        zvtest::to_mpz(b.get(), mb.v);
        mpz_mul(want.v, ma.v, mb.v);
        expect_equal(Ref::steal(zv::long_mul(a.get(), b.get())).get(), want.v, "product", a.get(), b.get());
        // The operands are swapped, so the longer one comes first as well.
        expect_equal(Ref::steal(zv::long_mul(b.get(), a.get())).get(), want.v, "product", b.get(), a.get());
    }
}

// Divisors whose top digit is small and second digit large make the trial quotient of
// long division overshoot; dividends q*w + r put the true quotient digits at the limits.
TEST(LongArith, DivisionWithOvershootingTrialQuotient) {
    std::mt19937_64 rng(3);
    // None of these is zero, because a zero top digit would make the divisor shorter than its
    // recorded size.
    const ZvDigit tops[] = {1, 2, 3, 1u << 29, ZV_LONG_MASK};
    const ZvDigit seconds[] = {ZV_LONG_MASK, ZV_LONG_MASK - 1, 0, 1u << 29};
    // Sizes start at 2 because the loop body writes the two highest digits.
    for (Zv_ssize_t wsize : {2, 3, 4, 7, 71}) {
        for (ZvDigit top : tops) {
            for (ZvDigit second : seconds) {
                for (int rep = 0; rep < 8; rep++) {
                    Ref w = zvtest::random_long(rng, wsize, 1);
                    auto* wl = zv::as_long(w.get());
                    // Overwrites digits in place, which is possible only because w is fresh and
                    // not yet used elsewhere. It has to happen before mw is read from w, or the
                    // expected values would belong to another divisor.
                    wl->digits[wsize - 1] = top;
                    wl->digits[wsize - 2] = second;
                    Mpz mw, mq, mr, mv, gotq, gotr;
                    zvtest::to_mpz(w.get(), mw.v);
                    Ref q = zvtest::random_long(rng, 1 + static_cast<Zv_ssize_t>(rng() % 6), 1);
                    zvtest::to_mpz(q.get(), mq.v);
                    // r = w - 1 - small, or small: the remainders at both ends.
                    mpz_set_ui(mr.v, rng() % 3);
                    // Leaves r at 0, 1 or 2, or turns it into w - 1, w - 2 or w - 3. As w is at
                    // least 2**30, r stays within 0 to w - 1 either way.
                    if (rng() & 1) {
                        mpz_sub(mr.v, mw.v, mr.v);
                        mpz_sub_ui(mr.v, mr.v, 1);
                    }
                    // Building v = q * w + r with 0 <= r < w makes q and r the expected answers by
                    // construction, without a reference division. All values are non-negative, so
                    // truncating and flooring agree.
                    mpz_mul(mv.v, mq.v, mw.v);
                    mpz_add(mv.v, mv.v, mr.v);
                    Ref v = zvtest::from_mpz(mv.v);
                    ZvLongInstance *pq, *pr;
                    ASSERT_EQ(zv::long_divrem(zv::as_long(v.get()), wl, &pq, &pr), 0);
                    Ref rq = Ref::steal(pq), rr = Ref::steal(pr);
                    zvtest::to_mpz(rq.get(), gotq.v);
                    zvtest::to_mpz(rr.get(), gotr.v);
                    ASSERT_EQ(mpz_cmp(gotq.v, mq.v), 0) << zvtest::dec(v.get()) << " / " << zvtest::dec(w.get());
                    ASSERT_EQ(mpz_cmp(gotr.v, mr.v), 0) << zvtest::dec(v.get()) << " % " << zvtest::dec(w.get());
                    // A small remainder of a long divisor fills few digits, so the unused ones
                    // must have been trimmed.
                    ASSERT_TRUE(zvtest::normal_form(rr.get()));
                }
            }
        }
    }
}

// Sums, differences, products, floor quotients and remainders of values on both sides of
// 2**63 (three digits with a small top digit, where one machine operation can answer),
// against GMP.
TEST(LongArith, ValuesAroundSixtyThreeBits) {
    // Fifteen magnitudes, fourteen of them also negated, make 29 values and 841 pairs. They
    // include 2**30 and 2**60, where a second and a third digit begin, then 2**62, 2**63 with its
    // neighbours, and 2**90, which needs a fourth digit.
    std::vector<std::string> values;
    for (const char* m : {"0", "1", "7", "1073741823", "1073741824", "2147483648", "1103515245",
                          "1152921504606846975", "1152921504606846976", "4611686018427387904",
                          "6917529027641081856", "9223372036854775807", "9223372036854775808",
                          "9223372036854775809", "1237940039285380274899124224"}) {
        values.push_back(m);
        // Zero is not negated; it would only repeat the same value.
        if (m[0] != '0') values.push_back(std::string("-") + m);
    }
    for (const std::string& sa : values) {
        for (const std::string& sb : values) {
            Ref a = from_dec(sa.c_str()), b = from_dec(sb.c_str());
            Mpz ma(sa.c_str()), mb(sb.c_str()), want, want_r;
            expect_arith(a.get(), b.get(), ma.v, mb.v);
            if (sb == "0") continue;
            mpz_fdiv_qr(want.v, want_r.v, ma.v, mb.v);
            // divmod must agree with the separate floor operations, which expect_arith has just
            // checked on the same pair.
            Ref qr = Ref::steal(zv::long_divmod(a.get(), b.get()));
            ASSERT_TRUE(qr && ZvTuple_CheckExact(qr.get()) && ZvTuple_GET_SIZE(qr.get()) == 2);
            // The items are borrowed from the tuple, which qr keeps alive.
            expect_equal(ZvTuple_GET_ITEM(qr.get(), 0), want.v, "divmod quotient", a.get(), b.get());
            expect_equal(ZvTuple_GET_ITEM(qr.get(), 1), want_r.v, "divmod remainder", a.get(), b.get());
        }
    }
    // A dividend smaller than the divisor, of the same sign, is its own remainder.
    Ref small = from_dec("1152921504606846975"), large = from_dec("4611686018427387904");
    // Compares pointers: the dividend object itself must come back, not an equal copy. Here both
    // operands have more than one digit.
    EXPECT_EQ(Ref::steal(zv::long_mod(small.get(), large.get())).get(), small.get());
}

TEST(LongArith, FloorDivisionSigns) {
    // Each row satisfies a = q * b + r with r on the divisor's side of zero: -7 = -4 * 2 + 1, 7 =
    // -4 * -2 - 1, and -5 = -1 * 7 + 2.
    struct {
        long a, b, q, r;
    } cases[] = {{-7, 2, -4, 1}, {7, -2, -4, -1}, {-7, -2, 3, -1}, {7, 2, 3, 1}, {5, 7, 0, 5}, {-5, 7, -1, 2}};
    for (const auto& c : cases) {
        Ref a = Ref::steal(ZvLong_FromLong(c.a)), b = Ref::steal(ZvLong_FromLong(c.b));
        EXPECT_EQ(ZvLong_AsLong(Ref::steal(zv::long_div(a.get(), b.get())).get()), c.q) << c.a << "//" << c.b;
        EXPECT_EQ(ZvLong_AsLong(Ref::steal(zv::long_mod(a.get(), b.get())).get()), c.r) << c.a << "%" << c.b;
    }
    // A dividend smaller than the divisor is its own remainder.
    Ref five = Ref::steal(ZvLong_FromLong(5)), big = from_dec("1000000000000000000000");
    Ref r = Ref::steal(zv::long_mod(five.get(), big.get()));
    // The same identity check with a one-digit dividend and a three-digit divisor.
    EXPECT_EQ(r.get(), five.get());
    Ref zero = Ref::steal(ZvLong_FromLong(0));
    for (auto op : {zv::long_div, zv::long_mod}) {
        EXPECT_EQ(op(big.get(), zero.get()), nullptr);
        EXPECT_ZV_ERROR(ZvExc_ZeroDivisionError, "integer division or modulo by zero");
    }
}

TEST(LongArith, SmallResultsAndSharing) {
    Ref p60 = from_dec("1152921504606846976"), p60p1 = from_dec("1152921504606846977");
    Ref z = Ref::steal(zv::long_sub(p60.get(), p60.get()));
    Ref zero = Ref::steal(ZvLong_FromLong(0)), one = Ref::steal(ZvLong_FromLong(1));
    // A pointer comparison again: equal three-digit operands cancel to the one shared zero object.
    EXPECT_EQ(z.get(), zero.get());
    // (2**60 + 1) - 2**60: the upper digits cancel, and a single digit remains of three.
    Ref d = Ref::steal(zv::long_sub(p60p1.get(), p60.get()));
    EXPECT_EQ(zvtest::dec(d.get()), "1");
    Ref m = Ref::steal(ZvLong_FromLong(1073741823));
    Ref sum = Ref::steal(zv::long_add(m.get(), one.get()));
    // 2**30 - 1 fills one digit completely, so adding 1 carries into a second.
    EXPECT_EQ(Zv_SIZE(sum.get()), 2);
    // The smallest two-digit magnitudes; their product 2**60 is the smallest with three digits.
    Ref p30 = Ref::steal(ZvLong_FromLong(1L << 30)), n30 = Ref::steal(ZvLong_FromLong(-(1L << 30)));
    EXPECT_EQ(zvtest::dec(Ref::steal(zv::long_mul(p30.get(), p30.get())).get()), "1152921504606846976");
    EXPECT_EQ(zvtest::dec(Ref::steal(zv::long_mul(n30.get(), p30.get())).get()), "-1152921504606846976");
    EXPECT_EQ(Ref::steal(zv::long_mul(p60.get(), zero.get())).get(), zero.get());
    // Operands that are not ints decline.
    ZvObject notint = {1 << 20, &ZvBaseObject_Type};
    EXPECT_EQ(Ref::steal(zv::long_add(one.get(), &notint)).get(), Zv_NotImplemented);
    EXPECT_EQ(Ref::steal(zv::long_div(&notint, one.get())).get(), Zv_NotImplemented);
}

TEST(LongArith, Unary) {
    // The inverse is -v - 1, so -2**60 becomes 2**60 - 1 and shrinks from three digits to two.
    // That is why the loop also checks the form of the inverse.
    struct {
        const char *in, *neg, *inv;
    } cases[] = {{"0", "0", "-1"},
                 {"-1", "1", "0"},
                 {"1099511627776", "-1099511627776", "-1099511627777"},
                 {"-1152921504606846976", "1152921504606846976", "1152921504606846975"},
                 {"-1073741824", "1073741824", "1073741823"}};
    for (const auto& c : cases) {
        Ref v = from_dec(c.in);
        Ref n = Ref::steal(zv::long_neg(v.get())), i = Ref::steal(zv::long_invert(v.get()));
        EXPECT_EQ(zvtest::dec(n.get()), c.neg);
        EXPECT_EQ(zvtest::dec(i.get()), c.inv);
        EXPECT_TRUE(zvtest::normal_form(i.get()));
        Ref a = Ref::steal(zv::long_abs(v.get()));
        // For a negative input, skipping the minus sign of the text gives the expected absolute
        // value.
        EXPECT_EQ(zvtest::dec(a.get()), c.in[0] == '-' ? c.in + 1 : c.in);
        EXPECT_EQ(zv::long_bool(v.get()), c.in[0] != '0');
    }
    Ref m5 = Ref::steal(ZvLong_FromLong(-5)), p5 = Ref::steal(ZvLong_FromLong(5));
    // Compares pointers: a small result is the shared object for 5, not a new one.
    EXPECT_EQ(Ref::steal(zv::long_neg(m5.get())).get(), p5.get());
}

TEST(LongArith, TrueDivision) {
    // Neither number fits in a double, whose range ends near 1.8e308, yet their quotient is 10.
    // Converting the operands first would fail.
    Ref e400 = from_dec(("1" + std::string(400, '0')).c_str()), e399 = from_dec(("1" + std::string(399, '0')).c_str());
    Ref one = Ref::steal(ZvLong_FromLong(1)), zero = Ref::steal(ZvLong_FromLong(0)), m5 = Ref::steal(ZvLong_FromLong(-5));
    double d = 0;
    // The quotient comes from the top three digits of each operand, truncated, so it is
    // close to the exact value but not correctly rounded.
    ASSERT_EQ(zv::true_divide(zv::as_long(e400.get()), zv::as_long(e399.get()), &d), 0);
    EXPECT_NEAR(d, 10.0, 1e-14);
    // A quotient too small for a double is not an error: the call succeeds with 0.0, whereas one
    // that is too large fails below.
    ASSERT_EQ(zv::true_divide(zv::as_long(one.get()), zv::as_long(e400.get()), &d), 0);
    EXPECT_EQ(d, 0.0);
    ASSERT_EQ(zv::true_divide(zv::as_long(zero.get()), zv::as_long(m5.get()), &d), 0);
    // -0.0 compares equal to 0.0, so the sign bit must be tested separately.
    EXPECT_TRUE(d == 0.0 && std::signbit(d));
    Ref seven = Ref::steal(ZvLong_FromLong(7));
    ASSERT_EQ(zv::true_divide(zv::as_long(seven.get()), zv::as_long(m5.get()), &d), 0);
    // An exact comparison is fine here, since 7 and 5 are represented exactly and one division
    // rounds as the literal does.
    EXPECT_EQ(d, -1.4);
    EXPECT_EQ(zv::true_divide(zv::as_long(e400.get()), zv::as_long(one.get()), &d), -1);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "int/int too large for a float");
    EXPECT_EQ(zv::true_divide(zv::as_long(one.get()), zv::as_long(zero.get()), &d), -1);
    EXPECT_ZV_ERROR(ZvExc_ZeroDivisionError, "int division or modulo by zero");
}

// Long multiplications and divisions count down the evaluation loop's ticker once per
// outer step and reload it when it runs out.
TEST(LongArith, PollsTheTickerPerOuterStep) {
    std::mt19937_64 rng(4);
    Ref a = zvtest::random_long(rng, 40, 1), b = zvtest::random_long(rng, 60, 1);
    int saved = _Zv_Ticker;
    // High enough not to run out during the next two operations, so plain subtraction gives the
    // number of polls.
    _Zv_Ticker = 1000000;
    Ref p = Ref::steal(zv::long_mul(a.get(), b.get()));
    // The outer loop runs over the shorter operand: 40 digits, not 60.
    EXPECT_EQ(_Zv_Ticker, 1000000 - 40);
    Ref q = Ref::steal(zv::long_div(p.get(), b.get()));
    int polls = 1000000 - 40 - _Zv_Ticker;  // one per quotient digit
    // The product has 99 or 100 digits, so the number of quotient steps for a 60-digit divisor can
    // vary by one.
    EXPECT_TRUE(polls == 40 || polls == 41) << polls;
    _Zv_Ticker = 0;
    Ref p2 = Ref::steal(zv::long_mul(a.get(), a.get()));
    // The first of the 40 steps finds the ticker used up and reloads it; the other 39 count down
    // from the reloaded value.
    EXPECT_EQ(_Zv_Ticker, _Zv_CheckInterval - 39);
    // The ticker is global and outlives the test. The checks in between are EXPECTs, which do not
    // return early, so this line is reached even when one fails.
    _Zv_Ticker = saved;
    EXPECT_EQ(zvtest::dec(q.get()), zvtest::dec(a.get()));
}

}  // namespace

// Operands that are instances of an int subclass (bool here) are computed as plain ints,
// and no path hands an operand back as its result: 5 % 7 is 5 itself, but True % 7 is
// the int 1, not True.
TEST(LongArith, SubclassOperandsGivePlainInts) {
    ASSERT_EQ(ZvType_Ready(&ZvBool_Type), 0);
    ASSERT_TRUE(ZvLong_Check(Zv_True));
    Ref seven = Ref::steal(ZvLong_FromLong(7)), big = from_dec("1000000000000000000000");
    Ref zero = Ref::steal(ZvLong_FromLong(0));
    // In most rows the result equals an operand, which is where handing that operand back would be
    // tempting: True % 7, True + 0, True << 0, True & True.
    struct {
        const char* what;
        ZvObject* (*op)(ZvObject*, ZvObject*);
        ZvObject *a, *b;
        const char* want;
    } cases[] = {{"True % 7", zv::long_mod, Zv_True, seven.get(), "1"},
                 {"True % big", zv::long_mod, Zv_True, big.get(), "1"},
                 {"False % 7", zv::long_mod, Zv_False, seven.get(), "0"},
                 {"True // 7", zv::long_div, Zv_True, seven.get(), "0"},
                 {"True + 0", zv::long_add, Zv_True, zero.get(), "1"},
                 {"True * 1", zv::long_mul, Zv_True, Zv_True, "1"},
                 {"True << 0", zv::long_lshift, Zv_True, zero.get(), "1"},
                 {"True >> 0", zv::long_rshift, Zv_True, zero.get(), "1"},
                 {"True & True", zv::long_and, Zv_True, Zv_True, "1"},
                 {"False | False", zv::long_or, Zv_False, Zv_False, "0"}};
    for (const auto& c : cases) {
        Ref r = Ref::steal(c.op(c.a, c.b));
        ASSERT_NE(r.get(), nullptr) << c.what;
        // The type is what matters, since the value alone could not tell the int 1 from True.
        EXPECT_EQ(Zv_TYPE(r.get()), &ZvLong_Type) << c.what;
        EXPECT_EQ(zvtest::dec(r.get()), c.want) << c.what;
    }
    Ref m = Ref::steal(zv::long_divmod(Zv_True, big.get()));
    ASSERT_NE(m.get(), nullptr);
    // Item 1 is the remainder, which equals the dividend True here.
    EXPECT_EQ(Zv_TYPE(ZvTuple_GET_ITEM(m.get(), 1)), &ZvLong_Type);
    // Absolute value and conversion to int leave the value as it is, so they too must build a
    // plain int instead of returning True.
    for (auto op : {zv::long_abs, zv::long_neg, zv::long_long, zv::long_invert}) {
        Ref r = Ref::steal(op(Zv_True));
        ASSERT_NE(r.get(), nullptr);
        EXPECT_EQ(Zv_TYPE(r.get()), &ZvLong_Type);
    }
    Ref p = Ref::steal(zv::long_pow(Zv_True, seven.get(), Zv_None));
    ASSERT_NE(p.get(), nullptr);
    EXPECT_EQ(Zv_TYPE(p.get()), &ZvLong_Type);
}
