// slice: construction, normalisation against a length, indices, comparison, the
// unhashable error, repr, reduce and the read-only members; Ellipsis.
#include "long/long_support.hpp"

using zv::Ref;

namespace {

Ref L(long v) { return Ref::steal(ZvLong_FromLong(v)); }

// Null becomes visible text, so a failed repr is reported as a mismatch instead of crashing the
// test.
std::string text(ZvObject* s) {
    if (!s) return "<null>";
    const char* t = _ZvUnicode_AsString(s);
    return t ? t : "<null>";
}

// Gives an empty Ref if the attribute is missing, with the lookup's error still pending.
Ref call0(ZvObject* self, const char* name) {
    Ref m = Ref::steal(ZvObject_GetAttrString(self, name));
    if (!m) return Ref();
    return Ref::steal(ZvCFunction_Call(m.get(), Ref::steal(ZvTuple_New(0)).get(), nullptr));
}

// Goes through the type's constructor slot, where an absent bound is passed as None. The native
// ZvSlice_New takes null for it instead.
Ref new_slice(std::initializer_list<ZvObject*> args) {
    Ref t = Ref::steal(ZvTuple_New(static_cast<Zv_ssize_t>(args.size())));
    Zv_ssize_t i = 0;
    for (ZvObject* a : args) {
        Zv_INCREF(a);
        ZvTuple_SET_ITEM(t.get(), i++, a);
    }
    return Ref::steal(ZvSlice_Type.tp_new(&ZvSlice_Type, t.get(), nullptr));
}

TEST(Slice, NormalisesAgainstALength) {
    ASSERT_EQ(ZvType_Ready(&ZvSlice_Type), 0);
    ZvObject* N = nullptr;  // absent
    Ref m100 = L(-100);     // every other bound is a shared small int
    struct {
        ZvObject *start, *stop, *step;
        // Negative bounds count from the end: -3 in length 10 becomes 7. A negative step limits
        // bounds to -1..9 rather than 0..10, so 10:0:-3 starts at 9 and yields 9, 6, 3, a length
        // of 3. With -100:100:-2 the start becomes -1 and the stop 9, which leaves nothing.
        Zv_ssize_t length, want_start, want_stop, want_step, want_len;
    } cases[] = {
        {N, N, L(-1).get(), 10, 9, -1, -1, 10},     {m100.get(), N, N, 10, 0, 10, 1, 10},
        {N, L(100).get(), N, 10, 0, 10, 1, 10},     {L(10).get(), L(0).get(), L(-3).get(), 10, 9, 0, -3, 3},
        {L(-3).get(), N, N, 10, 7, 10, 1, 3},       {L(2).get(), L(8).get(), L(3).get(), 10, 2, 8, 3, 2},
        {L(5).get(), L(2).get(), N, 10, 5, 2, 1, 0}, {m100.get(), L(100).get(), L(-2).get(), 10, -1, 9, -2, 0},
        {N, N, N, 0, 0, 0, 1, 0},
    };
    for (const auto& c : cases) {
        Ref s = Ref::steal(ZvSlice_New(c.start, c.stop, c.step));
        Zv_ssize_t start, stop, step, len;
        ASSERT_EQ(ZvSlice_GetIndicesEx(s.get(), c.length, &start, &stop, &step, &len), 0);
        EXPECT_EQ(start, c.want_start);
        EXPECT_EQ(stop, c.want_stop);
        EXPECT_EQ(step, c.want_step);
        EXPECT_EQ(len, c.want_len) << text(Ref::steal(ZvSlice_Type.tp_repr(s.get())).get());
    }
    Ref zero = Ref::steal(ZvSlice_New(nullptr, nullptr, L(0).get()));
    Zv_ssize_t a, b, c, d;
    // The four outputs aren't read after this failure.
    EXPECT_EQ(ZvSlice_GetIndicesEx(zero.get(), 10, &a, &b, &c, &d), -1);
    EXPECT_ZV_ERROR(ZvExc_ValueError, "slice step cannot be zero");

    // indices(10) of 10:0:-3.
    Ref s = Ref::steal(ZvSlice_New(L(10).get(), L(0).get(), L(-3).get()));
    Ref ind = Ref::steal(ZvObject_GetAttrString(s.get(), "indices"));
    Ref args = Ref::steal(ZvTuple_Pack(1, L(10).get()));
    Ref t = Ref::steal(ZvCFunction_Call(ind.get(), args.get(), nullptr));
    ASSERT_TRUE(t && ZvTuple_GET_SIZE(t.get()) == 3);
    // The same start, stop and step as in the table row above, but without the length.
    EXPECT_EQ(zvtest::dec(ZvTuple_GET_ITEM(t.get(), 0)), "9");
    EXPECT_EQ(zvtest::dec(ZvTuple_GET_ITEM(t.get(), 1)), "0");
    EXPECT_EQ(zvtest::dec(ZvTuple_GET_ITEM(t.get(), 2)), "-3");
}

TEST(Slice, ConstructionCompareHashReprAndMembers) {
    ASSERT_EQ(ZvType_Ready(&ZvSlice_Type), 0);
    // A single argument is the stop, as with range.
    Ref one = new_slice({L(3).get()});
    ASSERT_NE(one.get(), nullptr);
    EXPECT_EQ(text(Ref::steal(ZvSlice_Type.tp_repr(one.get())).get()), "slice(None, 3, None)");
    Ref three = new_slice({L(1).get(), L(2).get(), L(3).get()});
    EXPECT_EQ(text(Ref::steal(ZvSlice_Type.tp_repr(three.get())).get()), "slice(1, 2, 3)");
    EXPECT_EQ(new_slice({}).get(), nullptr);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "slice expected at least 1 arguments, got 0");

    Ref a = Ref::steal(ZvSlice_New(L(1).get(), L(2).get(), nullptr));
    Ref b = Ref::steal(ZvSlice_New(L(1).get(), L(3).get(), nullptr));
    // Slices compare like tuples of start, stop and step. Here the stops 2 and 3 decide, so the
    // None steps are never put in order.
    EXPECT_EQ(Ref::steal(ZvSlice_Type.tp_richcompare(a.get(), b.get(), ZV_CMP_LESS)).get(), Zv_True);
    EXPECT_EQ(Ref::steal(ZvSlice_Type.tp_richcompare(b.get(), a.get(), ZV_CMP_LESS)).get(), Zv_False);
    Ref n1 = new_slice({Zv_None}), n3 = Ref::steal(ZvSlice_New(nullptr, nullptr, nullptr));
    // An explicit None and a null passed to the native call must give equal slices.
    EXPECT_EQ(Ref::steal(ZvSlice_Type.tp_richcompare(n1.get(), n3.get(), ZV_CMP_EQUAL)).get(), Zv_True);
    for (int op = ZV_CMP_LESS; op <= ZV_CMP_GREATER_EQUAL; op++) {
        bool want = op == ZV_CMP_LESS_EQUAL || op == ZV_CMP_EQUAL || op == ZV_CMP_GREATER_EQUAL;
        // Comparing a slice with itself must answer all six operators, although its step is None,
        // which has no order.
        EXPECT_EQ(Ref::steal(ZvSlice_Type.tp_richcompare(a.get(), a.get(), op)).get(), want ? Zv_True : Zv_False);
    }
    // The slot leaves a comparison with another type undecided, even for equality.
    EXPECT_EQ(Ref::steal(ZvSlice_Type.tp_richcompare(a.get(), L(1).get(), ZV_CMP_EQUAL)).get(), Zv_NotImplemented);
    EXPECT_EQ(ZvObject_Hash(a.get()), -1);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "unhashable type");

    Ref start = Ref::steal(ZvObject_GetAttrString(a.get(), "start"));
    EXPECT_EQ(zvtest::dec(start.get()), "1");
    EXPECT_EQ(Ref::steal(ZvObject_GetAttrString(a.get(), "step")).get(), Zv_None);
    // The members are read-only, so the assignment must fail.
    EXPECT_EQ(ZvObject_SetAttrString(a.get(), "stop", L(5).get()), -1);
    EXPECT_EQ(zvtest::take_error().type, ZvExc_AttributeError);

    Ref red = call0(three.get(), "__reduce__");
    ASSERT_TRUE(red && ZvTuple_GET_SIZE(red.get()) == 2);
    EXPECT_EQ(ZvTuple_GET_ITEM(red.get(), 0), reinterpret_cast<ZvObject*>(&ZvSlice_Type));
    // The inner tuple holds the constructor arguments (1, 2, 3), so item 1 is the stop.
    EXPECT_EQ(zvtest::dec(ZvTuple_GET_ITEM(ZvTuple_GET_ITEM(red.get(), 1), 1)), "2");
}

TEST(Ellipsis, IsOneStaticObject) {
    ASSERT_EQ(ZvType_Ready(&ZvEllipsis_Type), 0);
    // The object is used directly, without a Ref, because it is static and the test owns no
    // reference to it.
    EXPECT_EQ(Zv_TYPE(Zv_Ellipsis), &ZvEllipsis_Type);
    EXPECT_EQ(text(Ref::steal(ZvObject_Repr(Zv_Ellipsis)).get()), "Ellipsis");
}

}  // namespace
