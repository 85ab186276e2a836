// Float and complex subtypes made from static records: construction through the
// subtype's allocation, results of exact type, release through the subtype's own free
// (never onto the float free list), operands of a subtype in the number slots, fromhex
// called on a subtype, and float() of numbers that are not floats.
#include "numbers/number_test_util.hpp"

namespace {

using namespace zvtest;

// Declares two static types based on float and complex and checks what the base types' code does
// with their instances. The tests create instances through tp_new, then call number slots,
// comparison and method-table entries taken from the base type, so the same functions meet exact
// and subtype operands. Arithmetic results must have the exact base type, while construction and
// fromhex must keep the subtype. The fixture has to ready the types before a test uses them.
ZvTypeInstance SubFloat = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "subfloat",
    .tp_basicsize = sizeof(ZvFloatInstance),
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_base = &ZvFloat_Type,
};

ZvTypeInstance SubComplex = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "subcomplex",
    .tp_basicsize = sizeof(ZvComplexInstance),
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_base = &ZvComplex_Type,
};

class NumberSubtype : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        ready_number_types();
        for (ZvTypeInstance* t : {&SubFloat, &SubComplex}) {
            // The records are static and outlive a single test, so a filled tp_dict means an
            // earlier test has already readied them.
            if (!t->tp_dict) {
                ASSERT_EQ(ZvType_Ready(t), 0) << take_error();
            }
        }
    }
    // Goes through the type's own tp_new slot, as a call of the type would. A failure gives an
    // empty Ref with the error still set, so callers assert on the Ref and print take_error().
    Ref make(ZvTypeInstance* t, std::initializer_list<ZvObject*> args) {
        return Ref::steal(t->tp_new(t, tuple(args).get(), nullptr));
    }
};

TEST_F(NumberSubtype, FloatSubtypeInstances) {
    Ref s = make(&SubFloat, {str("2.5").get()});
    ASSERT_TRUE(s) << take_error();
    EXPECT_EQ(Zv_TYPE(s.get()), &SubFloat);
    EXPECT_EQ(ZvFloat_AS_DOUBLE(s.get()), 2.5);
    EXPECT_EQ(repr(s.get()), "2.5");

    ZvNumberSlots* nb = ZvFloat_Type.tp_number_slots;
    Ref pos = Ref::steal(nb->nb_pos(s.get()));
    ASSERT_TRUE(pos);
    // Returning the operand itself would give the right value but the wrong type, so unary plus
    // has to make a new object.
    EXPECT_NE(pos.get(), s.get());
    EXPECT_TRUE(ZvFloat_CheckExact(pos.get()));
    Ref sum = Ref::steal(nb->nb_add(s.get(), flt(1.0).get()));
    ASSERT_TRUE(sum);
    EXPECT_TRUE(ZvFloat_CheckExact(sum.get()));
    EXPECT_EQ(ZvFloat_AS_DOUBLE(sum.get()), 3.5);
    EXPECT_EQ(ZvFloat_AsDouble(s.get()), 2.5);
    Ref eq = Ref::steal(ZvFloat_Type.tp_richcompare(flt(2.5).get(), s.get(), ZV_CMP_EQUAL));
    EXPECT_EQ(eq.get(), Zv_True);
    Ref rounded = call_method(&ZvFloat_Type, s.get(), "__round__", tuple({integer("0").get()}).get());
    ASSERT_TRUE(rounded);
    EXPECT_TRUE(ZvFloat_CheckExact(rounded.get()));

    // A released subtype instance goes back to its allocator, not onto the free list.
    ZvObject* where = s.get();
    // Drops the last reference, so the instance is freed before the next float is allocated. The
    // saved address is only compared, never followed.
    s.reset();
    Ref next = flt(9.0);
    EXPECT_NE(next.get(), where);
}

TEST_F(NumberSubtype, ComplexSubtypeInstances) {
    Ref s = make(&SubComplex, {str("1+2j").get()});
    ASSERT_TRUE(s) << take_error();
    EXPECT_EQ(Zv_TYPE(s.get()), &SubComplex);
    EXPECT_EQ(repr(s.get()), "(1+2j)");

    Ref exact = cplx(3.0, 4.0);
    Ref copy = make(&SubComplex, {exact.get()});
    ASSERT_TRUE(copy) << take_error();
    EXPECT_NE(copy.get(), exact.get());  // only the exact type returns its argument
    EXPECT_EQ(Zv_TYPE(copy.get()), &SubComplex);
    EXPECT_EQ(repr(copy.get()), "(3+4j)");

    ZvNumberSlots* nb = ZvComplex_Type.tp_number_slots;
    Ref pos = Ref::steal(nb->nb_pos(s.get()));
    ASSERT_TRUE(pos);
    EXPECT_TRUE(ZvComplex_CheckExact(pos.get()));
    Ref prod = Ref::steal(nb->nb_mul(s.get(), copy.get()));
    ASSERT_TRUE(prod);
    EXPECT_TRUE(ZvComplex_CheckExact(prod.get()));
    // (1+2j)*(3+4j) has real part 1*3 - 2*4 = -5 and imaginary part 1*4 + 2*3 = 10.
    EXPECT_EQ(repr(prod.get()), "(-5+10j)");
    ZvComplexValue v = ZvComplex_AsCComplex(s.get());
    EXPECT_EQ(v.real, 1.0);
    EXPECT_EQ(v.imag, 2.0);
}

}  // namespace

namespace {

TEST_F(NumberSubtype, FromHexCallsTheSubtype) {
    Ref s = str("0x1.8p1");
    // The entry is found in the float type's table, but the class goes in as self, and that
    // decides the type of the result. The text means 1.5 * 2 = 3.0.
    Ref r = call_method(&ZvFloat_Type, reinterpret_cast<ZvObject*>(&SubFloat), "fromhex", s.get());
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(Zv_TYPE(r.get()), &SubFloat);
    EXPECT_EQ(ZvFloat_AS_DOUBLE(r.get()), 3.0);
}

TEST_F(NumberSubtype, FloatOfOtherNumbers) {
    ZvTypeInstance* t = &ZvFloat_Type;
    // Hides the fixture's make: this one always calls the exact float type with one argument.
    auto make = [&](ZvObject* arg) { return Ref::steal(t->tp_new(t, tuple({arg}).get(), nullptr)); };
    Ref r = make(Zv_True);
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(ZvFloat_AS_DOUBLE(r.get()), 1.0);
    r = make(make(str("7.5").get()).get());
    ASSERT_TRUE(r);
    EXPECT_EQ(ZvFloat_AS_DOUBLE(r.get()), 7.5);
    Ref sub = Ref::steal(SubFloat.tp_new(&SubFloat, tuple({str("4.5").get()}).get(), nullptr));
    ASSERT_TRUE(sub) << take_error();
    r = make(sub.get());  // float() of a subtype instance is an exact float
    ASSERT_TRUE(r) << take_error();
    EXPECT_TRUE(ZvFloat_CheckExact(r.get()));
    EXPECT_EQ(ZvFloat_AS_DOUBLE(r.get()), 4.5);
    EXPECT_FALSE(make(cplx(1.0, 2.0).get()));
    EXPECT_EQ(take_error(), "TypeError: can't convert complex to float");
    // The empty tuple is itself the argument, since make wraps it in another tuple; this is not a
    // call without arguments.
    EXPECT_FALSE(make(tuple({}).get()));
    EXPECT_EQ(take_error(), "TypeError: float() argument must be a string or a number");
}

}  // namespace
