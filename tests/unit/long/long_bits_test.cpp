// Integer power with and without a modulus (binary and 5-bit window exponents), shifts
// and the two's complement bitwise operations.
#include "long/long_support.hpp"

using zv::Ref;
using zvtest::from_dec;
using zvtest::Mpz;

namespace {

// Wraps a C long as a new int object held by a Ref. Calls such as L(2).get() lend the pointer from
// a temporary that lasts to the end of the full expression, which covers the operation it is
// passed to. The power tests go through long_pow, with pow3 as a short form for three C longs,
// while the shift and bitwise tests compare fixed edge cases first and then random values against
// GMP.
Ref L(long v) { return Ref::steal(ZvLong_FromLong(v)); }

// For cases that succeed: the result is turned into decimal text at once, without a check for
// null. The failing calls below use long_pow directly.
std::string pow3(long v, long w, long m) {
    Ref a = L(v), b = L(w), c = L(m);
    return zvtest::dec(Ref::steal(zv::long_pow(a.get(), b.get(), c.get())).get());
}

TEST(LongPow, SmallCases) {
    EXPECT_EQ(zvtest::dec(Ref::steal(zv::long_pow(L(2).get(), L(10).get(), Zv_None)).get()), "1024");
    EXPECT_EQ(zvtest::dec(Ref::steal(zv::long_pow(L(0).get(), L(0).get(), Zv_None)).get()), "1");
    EXPECT_EQ(zvtest::dec(Ref::steal(zv::long_pow(L(-3).get(), L(3).get(), Zv_None)).get()), "-27");
    // The result takes the sign of the modulus: -27 mod 5 is 3, 27 mod -5 is 27 - 30 = -3, and -32
    // mod -7 is -4. Exponent 0 is reduced as well, so modulus 1 or -1 gives 0 and not 1.
    struct {
        long v, w, m;
        const char* want;
    } cases[] = {{3, 4, 5, "1"}, {-3, 3, 5, "3"}, {3, 3, -5, "-3"}, {7, 0, 1, "0"},
                 {7, 0, -1, "0"}, {5, 0, 7, "1"}, {-2, 5, -7, "-4"}, {10, 2, -5, "0"}};
    for (const auto& c : cases) EXPECT_EQ(pow3(c.v, c.w, c.m), c.want) << c.v << " " << c.w << " " << c.m;

    // A failing call returns null, so there is no reference to wrap or release.
    EXPECT_EQ(zv::long_pow(L(2).get(), L(-1).get(), L(5).get()), nullptr);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "pow() 2nd argument cannot be negative when 3rd argument specified");
    EXPECT_EQ(zv::long_pow(L(2).get(), L(3).get(), L(0).get()), nullptr);
    EXPECT_ZV_ERROR(ZvExc_ValueError, "pow() 3rd argument cannot be 0");
    // On the stack with a high reference count, so that reference traffic cannot bring it to zero.
    // As the third operand it makes the whole operation decline.
    ZvObject notint = {1 << 20, &ZvBaseObject_Type};
    EXPECT_EQ(Ref::steal(zv::long_pow(L(2).get(), L(3).get(), &notint)).get(), Zv_NotImplemented);
}

// Exponents of up to 8 digits take the binary method, longer ones the window method; both
// must agree with GMP, with positive and negative moduli and without one.
TEST(LongPow, AgainstGmpBothMethods) {
    std::mt19937_64 rng(6);
    // 8 and 9 digits lie on the two sides of the switch between methods.
    for (Zv_ssize_t esize : {1, 2, 8, 9, 12}) {
        for (int rep = 0; rep < 6; rep++) {
            Ref base = zvtest::random_long(rng, 1 + static_cast<Zv_ssize_t>(rng() % 5), rng() & 1 ? -1 : 1);
            Ref exp = zvtest::random_long(rng, esize, 1);
            Ref mod = zvtest::random_long(rng, 1 + static_cast<Zv_ssize_t>(rng() % 4), rng() & 1 ? -1 : 1);
            Mpz mb, me, mm, am, want;
            zvtest::to_mpz(base.get(), mb.v);
            zvtest::to_mpz(exp.get(), me.v);
            zvtest::to_mpz(mod.get(), mm.v);
            // GMP is given the absolute modulus, so its result lies between 0 and |m| - 1 whatever
            // the signs.
            mpz_abs(am.v, mm.v);
            mpz_powm(want.v, mb.v, me.v, am.v);
            // Moves a nonzero result into the range of a negative modulus: for 3 ** 3 mod -5, GMP
            // gives 2, and 2 - 5 = -3. Zero must stay zero, or it would turn into the modulus
            // itself.
            if (mpz_sgn(mm.v) < 0 && mpz_sgn(want.v) != 0) mpz_sub(want.v, want.v, am.v);
            Ref got = Ref::steal(zv::long_pow(base.get(), exp.get(), mod.get()));
            ASSERT_TRUE(got);
            ASSERT_TRUE(zvtest::normal_form(got.get()));
            Mpz g;
            zvtest::to_mpz(got.get(), g.v);
            ASSERT_EQ(mpz_cmp(g.v, want.v), 0) << zvtest::dec(base.get()) << " ** " << zvtest::dec(exp.get()) << " % "
                                              << zvtest::dec(mod.get());
        }
    }
    // Without a modulus: a 9-digit exponent of 1 and -1 bases, and a plain binary case.
    Ref e9 = zvtest::random_long(rng, 9, 1);
    // The lowest bit of the lowest digit gives the parity of the whole exponent, and with it the
    // sign of the power of -1.
    bool odd = zv::as_long(e9.get())->digits[0] & 1;
    EXPECT_EQ(zvtest::dec(Ref::steal(zv::long_pow(L(1).get(), e9.get(), Zv_None)).get()), "1");
    EXPECT_EQ(zvtest::dec(Ref::steal(zv::long_pow(L(-1).get(), e9.get(), Zv_None)).get()), odd ? "-1" : "1");
    Mpz want;
    mpz_ui_pow_ui(want.v, 3, 1000);
    Ref p = Ref::steal(zv::long_pow(L(3).get(), L(1000).get(), Zv_None));
    EXPECT_EQ(zvtest::dec(p.get()), want.str());
}

TEST(LongShift, EdgesAndErrors) {
    // Right shifts round down: -5 >> 1 is -3, and -(2**30 + 1) >> 30 is -2, where dropping digits
    // alone would give -1. A negative value therefore ends at -1 however far it is shifted, a
    // positive one at 0. Zero stays zero even for a left shift by 2**31 - 1.
    struct {
        const char *a;
        long n;
        bool left;
        const char* want;
    } cases[] = {{"1", 0, true, "1"},
                 {"-1", 100, true, "-1267650600228229401496703205376"},
                 {"-1", 1000, false, "-1"},
                 {"-5", 1, false, "-3"},
                 {"5", 1, false, "2"},
                 {"1267650600228229401496703205376", 100, false, "1"},
                 {"5", 64, false, "0"},
                 {"-1073741824", 30, false, "-1"},
                 {"-1073741825", 30, false, "-2"},
                 {"0", 2147483647, true, "0"}};
    for (const auto& c : cases) {
        Ref a = from_dec(c.a), n = L(c.n);
        Ref r = Ref::steal(c.left ? zv::long_lshift(a.get(), n.get()) : zv::long_rshift(a.get(), n.get()));
        EXPECT_EQ(zvtest::dec(r.get()), c.want) << c.a << (c.left ? " << " : " >> ") << c.n;
        EXPECT_TRUE(r && zvtest::normal_form(r.get()));
    }
    Ref p100 = from_dec("1267650600228229401496703205376");
    // Compares pointers: a four-digit value shifted down to 1 must give the shared small object.
    EXPECT_EQ(Ref::steal(zv::long_rshift(p100.get(), L(100).get())).get(), L(1).get());
    EXPECT_EQ(zv::long_lshift(L(1).get(), L(-1).get()), nullptr);
    EXPECT_ZV_ERROR(ZvExc_ValueError, "negative shift count");
    EXPECT_EQ(zv::long_rshift(L(-4).get(), L(-1).get()), nullptr);
    EXPECT_ZV_ERROR(ZvExc_ValueError, "negative shift count");
    // Two limits are told apart: 2**31 still converts to a 64-bit C long but is refused as a
    // count, while 2**63 further down already fails in the conversion, with another error type.
    EXPECT_EQ(zv::long_lshift(L(1).get(), L(1L << 31).get()), nullptr);
    EXPECT_ZV_ERROR(ZvExc_ValueError, "outrageous left shift count");
    Ref p63 = from_dec("9223372036854775808");
    EXPECT_EQ(zv::long_lshift(L(1).get(), p63.get()), nullptr);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "Zelvan int too large to convert to C long");
}

TEST(LongShift, AgainstGmp) {
    std::mt19937_64 rng(7);
    for (int iter = 0; iter < 1500; iter++) {
        Ref a = zvtest::random_long(rng, static_cast<Zv_ssize_t>(rng() % 8), rng() & 1 ? -1 : 1);
        // The values have at most 7 digits, 210 bits, and counts go up to 299, so some right
        // shifts push out all the bits.
        unsigned long n = rng() % 300;
        Mpz ma, want, g;
        zvtest::to_mpz(a.get(), ma.v);
        Ref r = Ref::steal(zv::long_lshift(a.get(), L(static_cast<long>(n)).get()));
        mpz_mul_2exp(want.v, ma.v, n);
        zvtest::to_mpz(r.get(), g.v);
        ASSERT_EQ(mpz_cmp(g.v, want.v), 0);
        ASSERT_TRUE(zvtest::normal_form(r.get()));
        r = Ref::steal(zv::long_rshift(a.get(), L(static_cast<long>(n)).get()));
        // The fdiv variant rounds down, as an arithmetic shift does on negative values; a
        // truncating one would give -2 for -5 >> 1 instead of -3.
        mpz_fdiv_q_2exp(want.v, ma.v, n);
        zvtest::to_mpz(r.get(), g.v);
        ASSERT_EQ(mpz_cmp(g.v, want.v), 0) << zvtest::dec(a.get()) << " >> " << n;
        ASSERT_TRUE(zvtest::normal_form(r.get()));
    }
}

TEST(LongBitwise, TwosComplementCases) {
    // Negative operands act as if their sign bit went on for ever: 5 ^ -3 is ...0101 ^ ...1101 =
    // ...1000, which is -8, and -5 & -3 is ...1011 & ...1101 = ...1001, which is -7. The rows with
    // 2**30 and 2**70 carry the same rule across digit borders.
    struct {
        const char* a;
        char op;
        const char* b;
        const char* want;
    } cases[] = {{"-1", '&', "255", "255"},
                 {"-256", '|', "255", "-1"},
                 {"-1", '^', "-1", "0"},
                 {"5", '^', "-3", "-8"},
                 {"-5", '&', "-3", "-7"},
                 {"1180591620717411303424", '&', "-1180591620717411303424", "1180591620717411303424"},
                 {"12", '&', "10", "8"},
                 {"12", '|', "10", "14"},
                 {"-1073741824", '|', "1073741823", "-1"},
                 {"-1073741825", '&', "-1073741825", "-1073741825"}};
    for (const auto& c : cases) {
        Ref a = from_dec(c.a), b = from_dec(c.b);
        // Any character other than & and | selects xor.
        auto fn = c.op == '&' ? zv::long_and : c.op == '|' ? zv::long_or : zv::long_xor;
        Ref r = Ref::steal(fn(a.get(), b.get()));
        EXPECT_EQ(zvtest::dec(r.get()), c.want) << c.a << c.op << c.b;
    }
    Ref zero = L(0);
    Ref x = Ref::steal(zv::long_xor(L(-1).get(), L(-1).get()));
    // Pointer comparison: two operands that cancel completely give the shared zero.
    EXPECT_EQ(x.get(), zero.get());
}

TEST(LongBitwise, AgainstGmp) {
    std::mt19937_64 rng(8);
    for (int iter = 0; iter < 3000; iter++) {
        Ref a = zvtest::random_long(rng, static_cast<Zv_ssize_t>(rng() % 6), rng() & 1 ? -1 : 1);
        // The sizes are drawn independently from 0 to 5 digits, so the shorter operand often has
        // to be extended by its sign.
        Ref b = zvtest::random_long(rng, static_cast<Zv_ssize_t>(rng() % 6), rng() & 1 ? -1 : 1);
        Mpz ma, mb, want, g;
        zvtest::to_mpz(a.get(), ma.v);
        zvtest::to_mpz(b.get(), mb.v);
        // Pairs each operation with its GMP counterpart; GMP also treats negative numbers as two's
        // complement here, so the results compare directly without conversion.
        struct {
            ZvObject* (*fn)(ZvObject*, ZvObject*);
            void (*ref)(mpz_ptr, mpz_srcptr, mpz_srcptr);
        } ops[] = {{zv::long_and, mpz_and}, {zv::long_or, mpz_ior}, {zv::long_xor, mpz_xor}};
        for (const auto& op : ops) {
            Ref r = Ref::steal(op.fn(a.get(), b.get()));
            op.ref(want.v, ma.v, mb.v);
            zvtest::to_mpz(r.get(), g.v);
            ASSERT_EQ(mpz_cmp(g.v, want.v), 0) << zvtest::dec(a.get()) << " op " << zvtest::dec(b.get());
            // And-ing or xor-ing can clear the upper digits, which must then be trimmed.
            ASSERT_TRUE(zvtest::normal_form(r.get()));
        }
    }
}

}  // namespace
