// The int type: comparison, hashing (checked against GMP), rounding with negative
// ndigits, bit length, size, construction from x and base, subclass instances and the
// computed attributes.
#include <cstddef>

#include "long/long_support.hpp"

using zv::Ref;
using zvtest::from_dec;
using zvtest::Mpz;

namespace {

// Takes ownership of the new reference, so in an expression such as L(2).get() the object lives
// until the whole expression ends. A pointer kept longer is good only for the shared small ints.
Ref L(long v) { return Ref::steal(ZvLong_FromLong(v)); }

TEST(LongType, RichCompare) {
    // The two values differ by one and are both negative, so the one with the larger magnitude,
    // big2, must compare as the smaller.
    Ref big = from_dec("-1000000000000000000000"), big2 = from_dec("-1000000000000000000001");
    // Small ints only besides the two records held here: they are shared and never freed.
    struct {
        ZvObject *a, *b;
        int c;  // expected sign of a - b
    } cases[] = {{L(1).get(), L(2).get(), -1},       {L(-3).get(), L(-3).get(), 0}, {big.get(), L(5).get(), -1},
                 {big2.get(), big.get(), -1},        {big.get(), big2.get(), 1},    {L(0).get(), L(-1).get(), 1},
                 {big.get(), big.get(), 0}};
    for (const auto& c : cases) {
        // The index is the operator itself, so the constants must run from 0 to 5 in this order.
        // For c = -1, entries 0, 1 and 3 are true.
        const bool want[6] = {c.c < 0, c.c <= 0, c.c == 0, c.c != 0, c.c > 0, c.c >= 0};
        for (int op = ZV_CMP_LESS; op <= ZV_CMP_GREATER_EQUAL; op++) {
            Ref r = Ref::steal(zv::long_richcompare(c.a, c.b, op));
            // Checks identity, not truth: the result has to be one of the two bool objects.
            EXPECT_EQ(r.get(), want[op] ? Zv_True : Zv_False)
                << zvtest::dec(c.a) << " op " << op << " " << zvtest::dec(c.b);
        }
    }
    // The object lives on the stack, so it starts with a huge reference count that no release
    // during the comparison can bring to zero.
    ZvObject notint = {1 << 20, &ZvBaseObject_Type};
    EXPECT_EQ(Ref::steal(zv::long_richcompare(L(2).get(), &notint, ZV_CMP_EQUAL)).get(), Zv_NotImplemented);
    // 6 is one past the last operator, which is an error and not a NotImplemented result.
    EXPECT_EQ(zv::long_richcompare(L(2).get(), L(3).get(), 6), nullptr);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "bad argument type for built-in operation");
}

// hash(v) is v modulo 2**64 - 1 with the sign of v, where a non-zero multiple gives
// 2**64 - 1 itself, and -1 becomes -2.
TEST(LongType, HashAgainstGmp) {
    // With M = 2**64 - 1, 2**64 is M + 1 and gives 1. M and 2M leave no remainder, so they give M,
    // whose 64 bits read as signed are -1, and that becomes -2. -2**64 gives -1 and then -2 as
    // well. Zero is not covered by the multiple rule and stays 0.
    struct {
        const char* v;
        Zv_hash_t h;
    } cases[] = {{"-1", -2},
                 {"0", 0},
                 {"1073741823", 1073741823},
                 {"-1073741823", -1073741823},
                 {"18446744073709551616", 1},
                 {"18446744073709551615", -2},
                 {"-18446744073709551616", -2},
                 {"36893488147419103230", -2}};
    for (const auto& c : cases) EXPECT_EQ(zv::long_hash(from_dec(c.v).get()), c.h) << c.v;
    // The fixed seed gives the same engine sequence on each run, so a failing value can be met
    // again.
    std::mt19937_64 rng(11);
    Mpz m, mod, r;
    mpz_set_ui(mod.v, 1);
    // Shifts 1 left by 64 and then takes 1 away, which builds the modulus without a literal wider
    // than the machine word.
    mpz_mul_2exp(mod.v, mod.v, 64);
    mpz_sub_ui(mod.v, mod.v, 1);
    for (int i = 0; i < 400; i++) {
        Ref v = zvtest::random_long(rng, 1 + static_cast<Zv_ssize_t>(rng() % 12), rng() & 1 ? -1 : 1);
        zvtest::to_mpz(v.get(), m.v);
        int sign = mpz_sgn(m.v);
        // The remainder is taken from the magnitude and the sign is put back later, because
        // mpz_mod gives a non-negative result even for negative input.
        mpz_abs(m.v, m.v);
        mpz_mod(r.v, m.v, mod.v);
        uint64_t x = mpz_sgn(r.v) == 0 ? ~uint64_t{0} : mpz_get_ui(r.v);
        // Negates in unsigned arithmetic, where wrapping is defined. A negative multiple of the
        // modulus has x = 2**64 - 1, and 0 - x wraps to 1.
        auto want = static_cast<Zv_hash_t>(sign < 0 ? 0 - x : x);
        if (want == -1) want = -2;
        ASSERT_EQ(zv::long_hash(v.get()), want) << zvtest::dec(v.get());
    }
}

TEST(LongType, RoundWithNegativeDigits) {
    // Ties go to the even multiple: 1250 lies midway and goes to 1200 since 12 is even, 1350 goes
    // to 1400, and 1251 is past the middle and goes up to 1300. Likewise 50 gives 0 but 150 gives
    // 200. With nd of 0 or more the value is unchanged.
    struct {
        long x, nd;
        const char* want;
    } cases[] = {{1234, -2, "1200"}, {1250, -2, "1200"}, {1350, -2, "1400"}, {1251, -2, "1300"},
                 {-1250, -2, "-1200"}, {-1350, -2, "-1400"}, {-1251, -2, "-1300"}, {15, -1, "20"},
                 {25, -1, "20"}, {5, 1, "5"}, {5, 0, "5"}, {49, -2, "0"}, {50, -2, "0"}, {51, -2, "100"},
                 {150, -2, "200"}, {-150, -2, "-200"}, {7, -30, "0"}};
    for (const auto& c : cases) {
        Ref r = Ref::steal(zv::long_round_ndigits(L(c.x).get(), L(c.nd).get()));
        EXPECT_EQ(zvtest::dec(r.get()), c.want) << "round(" << c.x << ", " << c.nd << ")";
    }
    // Ties of huge values go to the even multiple too.
    Ref big = from_dec("123456789012345678901234567890250");
    // Three digits are dropped here; 250 is below 500, so the result is the lower multiple of
    // 1000.
    EXPECT_EQ(zvtest::dec(Ref::steal(zv::long_round_ndigits(big.get(), L(-3).get())).get()),
              "123456789012345678901234567890000");
    Ref no = Ref::steal(zv::long_round_ndigits(L(5).get(), nullptr));
    EXPECT_EQ(zvtest::dec(no.get()), "5");
    // A null second argument means it was left out and gives the value back, while an explicit
    // None is refused.
    EXPECT_EQ(zv::long_round_ndigits(L(5).get(), Zv_None), nullptr);
    EXPECT_EQ(zvtest::take_error().type, ZvExc_TypeError);
}

TEST(LongType, BitLengthSizeAndNewArgs) {
    // The size is 24 bytes plus 4 for each 30-bit digit. 2**30 needs 31 bits, hence two digits and
    // 32 bytes; 2**100 needs 101 bits, hence four digits and 40 bytes. Zero has no digits, and the
    // sign adds nothing to either number.
    struct {
        const char* v;
        long bits, size;
    } cases[] = {{"0", 0, 24},         {"5", 3, 28},           {"-8", 4, 28},
                 {"1073741824", 31, 32}, {"-1073741823", 30, 28}, {"1267650600228229401496703205376", 101, 40}};
    for (const auto& c : cases) {
        Ref v = from_dec(c.v);
        EXPECT_EQ(ZvLong_AsLong(Ref::steal(zv::long_bit_length(v.get(), nullptr)).get()), c.bits) << c.v;
        EXPECT_EQ(ZvLong_AsLong(Ref::steal(zv::long_sizeof(v.get(), nullptr)).get()), c.size) << c.v;
        Ref t = Ref::steal(zv::long_getnewargs(v.get(), nullptr));
        ASSERT_TRUE(t && ZvTuple_CheckExact(t.get()) && ZvTuple_GET_SIZE(t.get()) == 1);
        EXPECT_EQ(zvtest::dec(ZvTuple_GET_ITEM(t.get(), 0)), c.v);
    }
}

TEST(LongType, ConstructionFromXAndBase) {
    // Passed where no base is given. An int x is accepted with it, whereas the same kind of x with
    // base 10 is refused below.
    constexpr int kNoBase = -909;
    Ref ff = Ref::steal(ZvUnicodeUCS2_FromString("ff")), blank42 = Ref::steal(ZvUnicodeUCS2_FromString(" 42 "));
    Ref bff = Ref::steal(ZvBytes_FromString("ff")), m7 = L(-7);
    struct {
        ZvObject* x;
        int base;
        const char* want;
    } ok[] = {{nullptr, kNoBase, "0"}, {nullptr, 16, "0"}, {ff.get(), 16, "255"}, {bff.get(), 16, "255"},
              {blank42.get(), kNoBase, "42"}, {m7.get(), kNoBase, "-7"}};
    for (const auto& c : ok) {
        Ref r = Ref::steal(zv::long_from_x_base(c.x, c.base));
        EXPECT_EQ(zvtest::dec(r.get()), c.want);
        EXPECT_TRUE(r && ZvLong_CheckExact(r.get()));
    }
    EXPECT_EQ(zv::long_from_x_base(L(12).get(), 10), nullptr);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "int() can't convert non-string with explicit base");
    // The literal is split because "\02" would be read as one octal escape. The length of 3 is
    // given since the zero byte would otherwise end the text.
    Ref nul = Ref::steal(ZvBytes_FromStringAndSize("1\0" "2", 3));
    EXPECT_EQ(zv::long_from_x_base(nul.get(), 10), nullptr);
    zvtest::Error e = zvtest::take_error();
    EXPECT_EQ(e.type, ZvExc_ValueError);
    // rfind with position 0 can match only at the start, so this is a prefix check that leaves the
    // rest of the message open.
    EXPECT_EQ(e.message.rfind("invalid literal for int() with base 10: b'1", 0), 0u) << e.message;
    EXPECT_EQ(zv::long_from_x_base(ff.get(), 37), nullptr);
    EXPECT_ZV_ERROR(ZvExc_ValueError, "int() arg 2 must be >= 2 and <= 36");
}

// A subclass instance keeps its type and value; every int view of it is a plain int.
TEST(LongType, SubclassInstancesAndAttributes) {
    // Static, since the type must outlive its instances. The fixed part ends where the digits
    // begin and each item is one digit, so an instance can hold a value of any length.
    static ZvTypeInstance intsub = {
        .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
        .tp_name = "intsub",
        .tp_basicsize = offsetof(ZvLongInstance, digits),
        .tp_itemsize = sizeof(ZvDigit),
        .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE,
        .tp_base = &ZvLong_Type,
    };
    // The type must be readied before an instance is made from it.
    ASSERT_EQ(ZvType_Ready(&intsub), 0);
    Ref big = from_dec("-1000000000000000000007");
    // The Ref around 7 may be gone before the body runs, which is fine for a shared small int; the
    // large value needs the Ref that holds it above.
    for (ZvObject* value : {L(7).get(), big.get()}) {
        Ref s = Ref::steal(zv::long_subclass_instance(&intsub, value));
        ASSERT_NE(s.get(), nullptr);
        EXPECT_EQ(Zv_TYPE(s.get()), &intsub);
        EXPECT_EQ(zvtest::dec(s.get()), zvtest::dec(value));
        for (const char* name : {"real", "numerator"}) {
            Ref a = Ref::steal(ZvObject_GetAttrString(s.get(), name));
            ASSERT_NE(a.get(), nullptr) << name;
            EXPECT_EQ(Zv_TYPE(a.get()), &ZvLong_Type) << name;
            EXPECT_EQ(zvtest::dec(a.get()), zvtest::dec(value));
        }
        // Even for the positive 7, where the value does not change, the result must be a plain int
        // and not the instance itself.
        Ref abs = Ref::steal(zv::long_abs(s.get()));
        EXPECT_EQ(Zv_TYPE(abs.get()), &ZvLong_Type);
        EXPECT_EQ(zv::long_hash(s.get()), zv::long_hash(value));
    }
    Ref five = L(5);
    // Pointers can be compared because small ints are shared, so equal values are the same object.
    EXPECT_EQ(Ref::steal(ZvObject_GetAttrString(five.get(), "imag")).get(), L(0).get());
    EXPECT_EQ(Ref::steal(ZvObject_GetAttrString(five.get(), "denominator")).get(), L(1).get());
    Ref conj = Ref::steal(ZvObject_GetAttrString(five.get(), "conjugate"));
    EXPECT_NE(conj.get(), nullptr);
}

}  // namespace

namespace {

TEST(LongType, IntInfoRecord) {
    ASSERT_EQ(_ZvLong_Init(), 1);
    Ref info = Ref::steal(ZvLong_GetInfo());
    ASSERT_NE(info.get(), nullptr);
    EXPECT_STREQ(Zv_TYPE(info.get())->tp_name, "sys.int_info");
    EXPECT_EQ(Zv_SIZE(info.get()), 2);
    Ref bits = Ref::steal(ZvObject_GetAttrString(info.get(), "bits_per_digit"));
    Ref size = Ref::steal(ZvObject_GetAttrString(info.get(), "sizeof_digit"));
    EXPECT_EQ(zvtest::dec(bits.get()), "30");
    EXPECT_EQ(zvtest::dec(size.get()), "4");
    // A second start-up keeps the readied type.
    ZvTypeInstance* type = Zv_TYPE(info.get());
    // Both calls must report 1, and the type pointer taken before the second one has to remain the
    // type of newly fetched records.
    ASSERT_EQ(_ZvLong_Init(), 1);
    EXPECT_EQ(Zv_TYPE(Ref::steal(ZvLong_GetInfo()).get()), type);
}

}  // namespace
