// Integer records and conversions: the shared small ints, native integers of each width,
// doubles, and the two's complement byte form.
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "long/long_support.hpp"
#include "platform.hpp"

using zv::Ref;
using zvtest::from_dec;

namespace {

// Sends values from native integers, doubles, pointers and byte arrays into integer records and
// back, comparing the results with written constants, exact GMP integers or the raw bytes of a
// long. New references go straight into Ref::steal, so each record is released at the end of its
// scope. Most conversions to native types report failure by a sentinel that can also be a valid
// value, so the tests check the pending error as well. That error is shared state: EXPECT_ZV_ERROR
// and take_error consume it, and one left behind would disturb the checks that follow.
TEST(LongSmallInts, SharedAtBothEndsFreshOutside) {
    // -5 and 256 are the ends of the shared range. Two separate calls must return the same record,
    // so identity is compared as well as value.
    for (long v : {-5L, 0L, 1L, 256L}) {
        Ref a = Ref::steal(ZvLong_FromLong(v));
        Ref b = Ref::steal(ZvLong_FromLong(v));
        EXPECT_EQ(a.get(), b.get()) << v;
        EXPECT_EQ(zvtest::dec(a.get()), std::to_string(v));
    }
    // One step outside either end gives fresh records. Both Refs stay alive during the comparison,
    // so the second record can't reuse the address of the first.
    for (long v : {-6L, 257L}) {
        Ref a = Ref::steal(ZvLong_FromLong(v));
        Ref b = Ref::steal(ZvLong_FromLong(v));
        EXPECT_NE(a.get(), b.get()) << v;
        EXPECT_EQ(zv::long_abs_size(zv::as_long(a.get())), 1);
    }
    // Running the initialiser again must succeed and leave the shared records readable, which the
    // lookup of 7 confirms.
    EXPECT_EQ(_ZvLong_Init(), 1);
    Ref again = Ref::steal(ZvLong_FromLong(7));
    EXPECT_EQ(zvtest::dec(again.get()), "7");
}

// Digits hold 30 bits each, least significant first, and the sign of the number is the sign of
// Zv_SIZE. LONG_MIN has magnitude 2**63 = 8 * 2**60, hence the digits 0, 0, 8 and size -3. That
// magnitude does not fit in a long, so it can't be reached by plain negation.
TEST(LongFromNative, DigitLayout) {
    Ref m = Ref::steal(ZvLong_FromLong(LONG_MIN));
    auto* l = zv::as_long(m.get());
    // The size is asserted, not just expected, because the digit reads below depend on three
    // digits being there.
    ASSERT_EQ(Zv_SIZE(l), -3);
    EXPECT_EQ(l->digits[0], 0u);
    EXPECT_EQ(l->digits[1], 0u);
    EXPECT_EQ(l->digits[2], 8u);

    // 64 set bits split into 30 + 30 + 4, so two digits are full and the top one is 0xF.
    Ref u = Ref::steal(ZvLong_FromUnsignedLong(ULONG_MAX));
    l = zv::as_long(u.get());
    ASSERT_EQ(Zv_SIZE(l), 3);
    EXPECT_EQ(l->digits[0], ZV_LONG_MASK);
    EXPECT_EQ(l->digits[1], ZV_LONG_MASK);
    EXPECT_EQ(l->digits[2], 0xFu);

    // The unsigned and pointer constructors must hand out the same shared records as
    // ZvLong_FromLong, with a null pointer becoming the shared zero.
    Ref small = Ref::steal(ZvLong_FromUnsignedLong(200));
    Ref shared = Ref::steal(ZvLong_FromLong(200));
    EXPECT_EQ(small.get(), shared.get());
    Ref p = Ref::steal(ZvLong_FromVoidPtr(nullptr));
    Ref zero = Ref::steal(ZvLong_FromLong(0));
    EXPECT_EQ(p.get(), zero.get());
}

struct DoubleCase {
    double x;
    const char* dec;
    // Whether two conversions of x must yield one record. Results of zero are shared, while -2.5
    // and 5.0 expect fresh records even though ZvLong_FromLong would share -2 and 5.
    bool shared;
};

TEST(LongFromDouble, TruncatesTowardZero) {
    // The last literal, 2**53 + 1 in magnitude, has no double of its own. It is already rounded to
    // 2**53 before the call, which is why the expected text ends in 2.
    const DoubleCase cases[] = {
        {0.9, "0", true}, {-0.9, "0", true}, {-2.5, "-2", false}, {5.0, "5", false},
        {-9007199254740993.0, "-9007199254740992", false},
    };
    for (const auto& c : cases) {
        Ref v = Ref::steal(ZvLong_FromDouble(c.x));
        ASSERT_TRUE(v) << c.x;
        EXPECT_EQ(zvtest::dec(v.get()), c.dec);
        EXPECT_TRUE(zvtest::normal_form(v.get()));
        // Kept alive together with v, so equal addresses can only mean a shared record.
        Ref again = Ref::steal(ZvLong_FromDouble(c.x));
        EXPECT_EQ(v.get() == again.get(), c.shared) << c.x;
    }
    // Large doubles give their exact integer value.
    for (double x : {1e300, -1.7976931348623157e308, 123456789.0e20, 0x1.fffffffffffffp+200}) {
        zvtest::Mpz want, got;
        // mpz_set_d is exact for these inputs, which are all whole numbers, so GMP supplies the
        // expected integer without going through the code under test.
        mpz_set_d(want.v, x);
        Ref v = Ref::steal(ZvLong_FromDouble(x));
        ASSERT_TRUE(v);
        zvtest::to_mpz(v.get(), got.v);
        EXPECT_EQ(mpz_cmp(got.v, want.v), 0) << x;
        EXPECT_TRUE(zvtest::normal_form(v.get()));
        // The integer came from a double and so needs no more than 53 significant bits. The way
        // back must therefore return x itself, with no rounding.
        EXPECT_EQ(ZvLong_AsDouble(v.get()), x);
    }
    // Infinities and NaN have no integer value. They return null with an error set: OverflowError
    // for either infinity, ValueError for NaN.
    EXPECT_EQ(ZvLong_FromDouble(INFINITY), nullptr);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "cannot convert float infinity to integer");
    EXPECT_EQ(ZvLong_FromDouble(-INFINITY), nullptr);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "cannot convert float infinity to integer");
    EXPECT_EQ(ZvLong_FromDouble(NAN), nullptr);
    EXPECT_ZV_ERROR(ZvExc_ValueError, "cannot convert float NaN to integer");
}

// The four values are the two ends of the 64-bit signed range and their neighbours just outside
// it. The ends must convert without leaving an error.
TEST(LongToNative, SignedRangeEdges) {
    Ref max = from_dec("9223372036854775807"), min = from_dec("-9223372036854775808");
    Ref over = from_dec("9223372036854775808"), under = from_dec("-9223372036854775809");
    EXPECT_EQ(ZvLong_AsLong(max.get()), LONG_MAX);
    EXPECT_EQ(ZvLong_AsLong(min.get()), LONG_MIN);
    EXPECT_EQ(ZvLong_AsLongLong(min.get()), LLONG_MIN);
    EXPECT_EQ(ZvLong_AsSsize_t(min.get()), LONG_MIN);
    EXPECT_NO_ZV_ERROR();
    // 7 is not a value the call is expected to store, so the later checks prove that the flag was
    // written.
    int overflow = 7;
    EXPECT_EQ(ZvLong_AsLongAndOverflow(over.get(), &overflow), -1);
    EXPECT_EQ(overflow, 1);
    EXPECT_EQ(ZvLong_AsLongAndOverflow(under.get(), &overflow), -1);
    EXPECT_EQ(overflow, -1);
    // This variant reports the direction of overflow through the flag alone and must not set an
    // error.
    EXPECT_NO_ZV_ERROR();
    // The flag still holds -1 from the call above, so reading 0 shows that a successful call
    // resets it.
    EXPECT_EQ(ZvLong_AsLongAndOverflow(max.get(), &overflow), LONG_MAX);
    EXPECT_EQ(overflow, 0);
    // The sentinel -1 is also a legal result, so only the pending error tells failure apart. Each
    // call has its own message, and each error is taken before the next call.
    for (ZvObject* v : {over.get(), under.get()}) {
        EXPECT_EQ(ZvLong_AsLong(v), -1);
        EXPECT_ZV_ERROR(ZvExc_OverflowError, "Zelvan int too large to convert to C long");
        EXPECT_EQ(ZvLong_AsSsize_t(v), -1);
        EXPECT_ZV_ERROR(ZvExc_OverflowError, "Zelvan int too large to convert to C ssize_t");
        EXPECT_EQ(ZvLong_AsLongLong(v), -1);
        EXPECT_ZV_ERROR(ZvExc_OverflowError, "int too big to convert");
    }
    // With 101 bits this value needs four digits, more than any long can have. The flag must still
    // follow its sign.
    Ref big = from_dec("-1267650600228229401496703205376");  // -2**100
    EXPECT_EQ(ZvLong_AsLongAndOverflow(big.get(), &overflow), -1);
    EXPECT_EQ(overflow, -1);
}

TEST(LongToNative, UnsignedAndMasks) {
    Ref m1 = Ref::steal(ZvLong_FromLong(-1));
    // top is 2**64 - 1, the largest unsigned value, and wrap is 2**64 + 5, whose low 64 bits are
    // 5.
    Ref top = from_dec("18446744073709551615"), wrap = from_dec("18446744073709551621");
    EXPECT_EQ(ZvLong_AsUnsignedLong(top.get()), ULONG_MAX);
    EXPECT_EQ(ZvLong_AsUnsignedLongLong(top.get()), ULLONG_MAX);
    EXPECT_EQ(ZvLong_AsSize_t(top.get()), SIZE_MAX);
    EXPECT_NO_ZV_ERROR();
    // The failure value has all bits set, the same number that top returns on success, so the
    // error has to be checked too. Negative and oversized inputs give different messages.
    EXPECT_EQ(ZvLong_AsUnsignedLong(m1.get()), ULONG_MAX);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "can't convert negative value to unsigned int");
    EXPECT_EQ(ZvLong_AsSize_t(m1.get()), SIZE_MAX);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "can't convert negative value to size_t");
    EXPECT_EQ(ZvLong_AsUnsignedLongLong(m1.get()), ULLONG_MAX);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "can't convert negative int to unsigned");
    EXPECT_EQ(ZvLong_AsUnsignedLong(wrap.get()), ULONG_MAX);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "zelvan int too large to convert to C unsigned long");
    EXPECT_EQ(ZvLong_AsSize_t(wrap.get()), SIZE_MAX);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "Zelvan int too large to convert to C size_t");
    EXPECT_EQ(ZvLong_AsUnsignedLongLong(wrap.get()), ULLONG_MAX);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "int too big to convert");

    // The mask calls reduce modulo 2**64 instead of failing: -1 gives all ones, 2**64 + 5 gives 5,
    // and -(2**64 + 5) gives 2**64 - 5. None of these may set an error.
    EXPECT_EQ(ZvLong_AsUnsignedLongMask(m1.get()), ULONG_MAX);
    EXPECT_EQ(ZvLong_AsUnsignedLongMask(wrap.get()), 5u);
    Ref negwrap = from_dec("-18446744073709551621");
    EXPECT_EQ(ZvLong_AsUnsignedLongLongMask(negwrap.get()), 0ULL - 5);
    EXPECT_NO_ZV_ERROR();
    // Null is refused even by a mask call, here with TypeError, while ZvLong_AsLong answers null
    // with SystemError in the nb_int test.
    EXPECT_EQ(ZvLong_AsUnsignedLongMask(nullptr), ULONG_MAX);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "an integer is required");
}

TEST(LongToNative, VoidPointerRoundTrip) {
    int local = 0;
    Ref p = Ref::steal(ZvLong_FromVoidPtr(&local));
    EXPECT_EQ(ZvLong_AsVoidPtr(p.get()), &local);
    // A negative int is accepted as a pointer and keeps its two's complement bit pattern, so -16
    // becomes the address 16 below 2**64.
    Ref m = Ref::steal(ZvLong_FromLong(-16));
    EXPECT_EQ(ZvLong_AsVoidPtr(m.get()), reinterpret_cast<void*>(static_cast<uintptr_t>(-16)));
}

// A type whose nb_int answers a fixed int, or a non-int, or nothing.
ZvObject* answer_42(ZvObject*) { return ZvLong_FromLong(42); }
// Hands back its argument, which is not an int. The extra reference makes the result owned, like
// the new int that answer_42 returns.
ZvObject* answer_self(ZvObject* o) {
    Zv_INCREF(o);
    return o;
}
// Instances of these types live on the stack of a test, so there is no storage to release.
void static_destroy(ZvObject*) {}
ZvNumberSlots int_like_slots = {.nb_int = answer_42};
ZvNumberSlots bad_int_slots = {.nb_int = answer_self};
ZvTypeInstance int_like_type = {.ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0), .tp_name = "intlike",
                                .tp_destroy = static_destroy, .tp_number_slots = &int_like_slots};
ZvTypeInstance bad_int_type = {.ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0), .tp_name = "badint",
                               .tp_destroy = static_destroy, .tp_number_slots = &bad_int_slots};
// Without number slots this type offers no nb_int at all, which is the third case to tell apart.
ZvTypeInstance no_int_type = {.ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0), .tp_name = "noint",
                              .tp_destroy = static_destroy};

TEST(LongToNative, ThroughNbInt) {
    // The count starts at 1 << 20 so that references taken and dropped by the calls can't bring it
    // to zero while the objects are still on the stack.
    ZvObject like = {1 << 20, &int_like_type}, bad = {1 << 20, &bad_int_type}, none = {1 << 20, &no_int_type};
    EXPECT_EQ(ZvLong_AsLong(&like), 42);
    EXPECT_EQ(ZvLong_AsLongLong(&like), 42);
    EXPECT_EQ(ZvLong_AsUnsignedLongMask(&like), 42u);
    EXPECT_NO_ZV_ERROR();
    // An nb_int that returns a non-int is a TypeError in both calls, but ZvLong_AsLong and
    // ZvLong_AsLongLong word it differently.
    EXPECT_EQ(ZvLong_AsLong(&bad), -1);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "nb_int should return int object");
    EXPECT_EQ(ZvLong_AsLongLong(&bad), -1);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "integer conversion failed");
    EXPECT_EQ(ZvLong_AsLong(&none), -1);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "an integer is required");
    EXPECT_EQ(ZvLong_AsUnsignedLongLongMask(&none), ULLONG_MAX);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "an integer is required");
    // Int-only calls refuse anything else as a bad internal call.
    EXPECT_EQ(ZvLong_AsSsize_t(&like), -1);
    // Only the class of the error is compared here, and taking it clears the state for the next
    // call.
    EXPECT_EQ(zvtest::take_error().type, ZvExc_SystemError);
    EXPECT_EQ(ZvLong_AsDouble(&like), -1.0);
    EXPECT_EQ(zvtest::take_error().type, ZvExc_SystemError);
    EXPECT_EQ(ZvLong_AsLong(nullptr), -1);
    EXPECT_EQ(zvtest::take_error().type, ZvExc_SystemError);
}

// Powers of two and their neighbours as ints: 2**e + delta.
Ref pow2_plus(int e, long delta) {
    zvtest::Mpz m;
    mpz_ui_pow_ui(m.v, 2, static_cast<unsigned long>(e));
    // The GMP calls take an unsigned operand, so a negative delta is negated and subtracted:
    // pow2_plus(53, -1) gives 2**53 - 1.
    if (delta >= 0) mpz_add_ui(m.v, m.v, static_cast<unsigned long>(delta));
    else mpz_sub_ui(m.v, m.v, static_cast<unsigned long>(-delta));
    return zvtest::from_mpz(m.v);
}

// From 2**53 upward doubles are 2 apart. 2**53 + 1 lies midway and goes down to 2**53, while 2**53
// + 3 lies midway and goes up to 2**53 + 4, each time to the even significand. 2**53 - 1 is exact.
TEST(LongAsDouble, RoundsHalfToEven) {
    EXPECT_EQ(ZvLong_AsDouble(pow2_plus(53, 1).get()), 9007199254740992.0);
    EXPECT_EQ(ZvLong_AsDouble(pow2_plus(53, 3).get()), 9007199254740996.0);
    EXPECT_EQ(ZvLong_AsDouble(pow2_plus(53, -1).get()), 9007199254740991.0);
    // 2**1024 - 2**971 is the largest double; one more half unit rounds past it.
    zvtest::Mpz m, h;
    mpz_ui_pow_ui(m.v, 2, 1024);
    mpz_ui_pow_ui(h.v, 2, 971);
    mpz_sub(m.v, m.v, h.v);
    EXPECT_EQ(ZvLong_AsDouble(zvtest::from_mpz(m.v).get()), DBL_MAX);
    // Halving h gives 2**970, half the spacing at the top of the range. Adding it makes a tie
    // whose even neighbour would be 2**1024, so the conversion must overflow.
    mpz_fdiv_q_2exp(h.v, h.v, 1);
    mpz_add(m.v, m.v, h.v);  // 2**1024 - 2**970
    EXPECT_EQ(ZvLong_AsDouble(zvtest::from_mpz(m.v).get()), -1.0);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "Zelvan int too large to convert to C double");
    EXPECT_EQ(ZvLong_AsDouble(pow2_plus(1200, 0).get()), -1.0);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "Zelvan int too large to convert to C double");
}

// Differential: the result is the double nearest the exact value, ties to even.
TEST(LongAsDouble, CorrectlyRoundedAgainstGmp) {
    std::mt19937_64 rng(11);
    for (int iter = 0; iter < 4000; iter++) {
        // At most 34 digits means 1020 bits, which stays below 2**1024. No value in this loop may
        // overflow, as the error check after the conversion demands.
        Zv_ssize_t nd = 1 + static_cast<Zv_ssize_t>(rng() % 34);
        Ref v = zvtest::random_long(rng, nd, iter & 1 ? -1 : 1);
        if (iter % 3 == 0) {
            // Exact ties and near-ties: 54 significant bits followed by zeros or a 1 far below.
            zvtest::Mpz m;
            // The shift leaves up to 54 bits, one more than a significand holds. When the top and
            // the lowest of them are set, the value is an exact tie.
            mpz_set_ui(m.v, rng() >> 10);
            mpz_mul_2exp(m.v, m.v, static_cast<unsigned long>(rng() % 900));
            // After a shift, the added 1 sits far below the rounding position and lifts a tie just
            // above the midpoint, so every lower bit must be taken into account.
            if (rng() & 1) mpz_add_ui(m.v, m.v, 1);
            v = zvtest::from_mpz(m.v);
        }
        double d = ZvLong_AsDouble(v.get());
        ASSERT_EQ(ZvErr_Occurred(), nullptr) << zvtest::dec(v.get());
        zvtest::Mpz x, exact, up, down, dist, dist_up, dist_down;
        zvtest::to_mpz(v.get(), x.v);
        // Ties to even treats both signs alike, so distances are measured on magnitudes and the
        // sign is checked separately at the end.
        mpz_abs(x.v, x.v);
        double a = std::fabs(d);
        mpz_set_d(exact.v, a);
        mpz_sub(dist.v, x.v, exact.v);
        mpz_abs(dist.v, dist.v);
        double nu = std::nextafter(a, INFINITY), nd2 = std::nextafter(a, 0.0);
        // GMP can't represent infinity, so the upper neighbour is skipped when the result is the
        // largest double.
        if (std::isfinite(nu)) {
            // mpz_set_d drops fractions, so for a below 2**52 the upper neighbour becomes a itself
            // and the distances match. The parity check still passes: 5 scales to 5 * 2**50, which
            // is even.
            mpz_set_d(up.v, nu);
            mpz_sub(dist_up.v, x.v, up.v);
            mpz_abs(dist_up.v, dist_up.v);
            int c = mpz_cmp(dist.v, dist_up.v);
            ASSERT_LE(c, 0) << zvtest::dec(v.get());
            if (c == 0) {
                int ex;
                // frexp yields a fraction in [0.5, 1), and scaling it by 2**53 gives the whole
                // significand as an integer. On a tie it has to be even.
                ASSERT_EQ(std::fmod(std::ldexp(std::frexp(a, &ex), 53), 2.0), 0.0);
            }
        }
        mpz_set_d(down.v, nd2);
        mpz_sub(dist_down.v, x.v, down.v);
        mpz_abs(dist_down.v, dist_down.v);
        ASSERT_LE(mpz_cmp(dist.v, dist_down.v), 0) << zvtest::dec(v.get());
        EXPECT_EQ(d < 0, Zv_SIZE(v.get()) < 0);
    }
}

TEST(LongScaledDouble, KeepsTopThreeDigits) {
    // Starts at -1 so that the expected 0 proves the call stores an exponent even for zero.
    int e = -1;
    Ref zero = Ref::steal(ZvLong_FromLong(0));
    EXPECT_EQ(_ZvLong_AsScaledDouble(zero.get(), &e), 0.0);
    EXPECT_EQ(e, 0);
    // The value is 2**305. Its top three digits, 32, 0 and 0, read as 32 * 2**60, and the 8 digits
    // below them are counted in e, so the result stands for x * 2**(30 * e).
    Ref big = pow2_plus(30 * 10 + 5, 0);  // 11 digits: top digit 32
    double x = _ZvLong_AsScaledDouble(big.get(), &e);
    EXPECT_EQ(e, 8);
    EXPECT_EQ(x, std::ldexp(32.0, 60));
    Ref neg = Ref::steal(ZvLong_FromLong(-7));
    EXPECT_EQ(_ZvLong_AsScaledDouble(neg.get(), &e), -7.0);
    EXPECT_EQ(e, 0);
}

TEST(LongNumBits, CountsMagnitudeBits) {
    struct {
        long v;
        size_t bits;
    } cases[] = {{0, 0}, {1, 1}, {-8, 4}, {255, 8}, {1L << 30, 31}, {LONG_MIN, 64}};
    for (const auto& c : cases) {
        Ref v = Ref::steal(ZvLong_FromLong(c.v));
        EXPECT_EQ(_ZvLong_NumBits(v.get()), c.bits) << c.v;
        // The comparison c.v > 0 turns into 1 or 0, so the whole expression gives -1, 0 or 1.
        EXPECT_EQ(_ZvLong_Sign(v.get()), c.v < 0 ? -1 : c.v > 0);
    }
}

struct BytesCase {
    long value;
    size_t n;
    bool little, is_signed;
    std::vector<unsigned char> bytes;  // empty: the conversion overflows
};

// A signed byte holds -128 but not -129, which needs two bytes, 0xFF7F. 128 fits one byte only
// when unsigned, since its top bit would otherwise read as a sign. Spare bytes are filled with the
// sign: 0x00 for 255, 0xFF for -1.
TEST(LongByteArray, TwosComplementBothOrders) {
    const BytesCase cases[] = {
        {-128, 1, true, true, {0x80}},
        {-129, 1, true, true, {}},
        {-129, 2, false, true, {0xFF, 0x7F}},
        {-129, 2, true, true, {0x7F, 0xFF}},
        {128, 1, true, true, {}},
        {128, 1, true, false, {0x80}},
        {255, 2, true, false, {0xFF, 0x00}},
        {255, 2, false, false, {0x00, 0xFF}},
        {-1, 3, false, true, {0xFF, 0xFF, 0xFF}},
        {0, 2, true, true, {0, 0}},
        {-(1L << 30), 4, false, true, {0xC0, 0x00, 0x00, 0x00}},
        {1L << 31, 4, true, true, {}},
        {LONG_MIN, 8, false, true, {0x80, 0, 0, 0, 0, 0, 0, 0}},
        {0x123456789AL, 5, false, false, {0x12, 0x34, 0x56, 0x78, 0x9A}},
    };
    for (const auto& c : cases) {
        Ref v = Ref::steal(ZvLong_FromLong(c.value));
        // The 0xAA fill makes a byte that the call failed to write show up in the comparison,
        // above all where zeros are expected.
        std::vector<unsigned char> out(c.n, 0xAA);
        int rc = _ZvLong_AsByteArray(zv::as_long(v.get()), out.data(), c.n, c.little, c.is_signed);
        if (c.bytes.empty()) {
            EXPECT_EQ(rc, -1) << c.value;
            EXPECT_ZV_ERROR(ZvExc_OverflowError, "int too big to convert");
            continue;
        }
        ASSERT_EQ(rc, 0) << c.value;
        EXPECT_EQ(out, c.bytes) << c.value;
        // Reading back needs the same order and signedness as writing, or the bytes would mean
        // another number.
        Ref back = Ref::steal(_ZvLong_FromByteArray(out.data(), c.n, c.little, c.is_signed));
        EXPECT_EQ(zvtest::dec(back.get()), std::to_string(c.value));
    }
    Ref m = Ref::steal(ZvLong_FromLong(-3));
    unsigned char b[2];
    // An unsigned target refuses a negative value because of its sign, however much room there is,
    // and with a different message from the one for size.
    EXPECT_EQ(_ZvLong_AsByteArray(zv::as_long(m.get()), b, 2, 1, 0), -1);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "can't convert negative int to unsigned");

    // In big-endian order 0xFF80 is -128 with one byte of sign extension. A single 0xFF is 255 or
    // -1 depending on the signed flag, and a length of 0 gives zero without regard to the byte
    // behind the pointer.
    const unsigned char ff80[] = {0xFF, 0x80}, zeros[] = {0, 0, 0}, ff[] = {0xFF};
    EXPECT_EQ(zvtest::dec(Ref::steal(_ZvLong_FromByteArray(ff80, 2, 0, 1)).get()), "-128");
    EXPECT_EQ(zvtest::dec(Ref::steal(_ZvLong_FromByteArray(zeros, 3, 0, 1)).get()), "0");
    EXPECT_EQ(zvtest::dec(Ref::steal(_ZvLong_FromByteArray(ff, 1, 0, 0)).get()), "255");
    EXPECT_EQ(zvtest::dec(Ref::steal(_ZvLong_FromByteArray(ff, 1, 0, 1)).get()), "-1");
    EXPECT_EQ(zvtest::dec(Ref::steal(_ZvLong_FromByteArray(ff, 0, 0, 1)).get()), "0");
}

// The two calls are inverses for every value that fits, in both orders.
TEST(LongByteArray, RandomRoundTripAgainstGmp) {
    std::mt19937_64 rng(5);
    for (int iter = 0; iter < 2000; iter++) {
        Zv_ssize_t nd = static_cast<Zv_ssize_t>(rng() % 12);
        int sign = rng() & 1 ? -1 : 1;
        Ref v = zvtest::random_long(rng, nd, sign);
        size_t bits = _ZvLong_NumBits(v.get());
        // bits / 8 + 1 bytes always leave room for a sign bit: 7 bits take 1 byte and 8 bits take
        // 2. The random extra of up to 2 bytes exercises sign extension.
        size_t n = bits / 8 + 1 + rng() % 3;
        bool little = rng() & 1;
        std::vector<unsigned char> out(n);
        ASSERT_EQ(_ZvLong_AsByteArray(zv::as_long(v.get()), out.data(), n, little, 1), 0);
        Ref back = Ref::steal(_ZvLong_FromByteArray(out.data(), n, little, 1));
        ASSERT_EQ(zvtest::dec(back.get()), zvtest::dec(v.get()));
        ASSERT_TRUE(zvtest::normal_form(back.get()));
        // Native order is the machine's: the 8-byte form matches the C value's bytes.
        if (bits < 63) {
            long native = ZvLong_AsLong(v.get());
            unsigned char image[8];
            ASSERT_EQ(_ZvLong_AsByteArray(zv::as_long(v.get()), image, 8, zv::platform::kLittleEndian, 1), 0);
            ASSERT_EQ(std::memcmp(image, &native, 8), 0);
        }
    }
}

TEST(LongCopy, SharesSmallCopiesLarge) {
    Ref five = Ref::steal(ZvLong_FromLong(5));
    // Copying a small value gives the shared record again, while a large one gets a new record
    // with equal digits.
    Ref c5 = Ref::steal(_ZvLong_Copy(zv::as_long(five.get())));
    EXPECT_EQ(c5.get(), five.get());
    Ref big = from_dec("123456789012345678901234567890");
    Ref cb = Ref::steal(_ZvLong_Copy(zv::as_long(big.get())));
    EXPECT_NE(cb.get(), big.get());
    EXPECT_EQ(zvtest::dec(cb.get()), "123456789012345678901234567890");
    // One digit over the limit is refused with null and an error, so no record has to be released.
    EXPECT_EQ(_ZvLong_New(ZV_LONG_MAX_DIGITS + 1), nullptr);
    EXPECT_ZV_ERROR(ZvExc_OverflowError, "too many digits in integer");
}

}  // namespace
