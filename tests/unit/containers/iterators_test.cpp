// enumerate (counting past the signed-size range, reusing its result tuple), reversed
// (own __reversed__, sequences that shrink, non-sequences) and the callable iterator.
#include <vector>

#include "enumobject.hpp"
#include "long/long_support.hpp"

using zv::Ref;
using zvtest::from_dec;

namespace {

// The returned Ref owns the new int, so L(5).get() written inside a call stays valid just until
// the end of that full expression.
Ref L(long v) { return Ref::steal(ZvLong_FromLong(v)); }

// Append takes its own reference to each item, so callers may pass pointers out of temporaries
// that die once the statement ends.
Ref list_of(std::initializer_list<ZvObject*> items) {
    Ref l = Ref::steal(ZvList_New(0));
    for (ZvObject* i : items) ZvList_Append(l.get(), i);
    return l;
}

// ASSERT_EQ needs a function returning void, and a failure in here leaves just this function; the
// calling test goes on.
void ready() {
    for (ZvTypeInstance* t : {&ZvEnum_Type, &ZvReversed_Type, &ZvCallIter_Type, &ZvList_Type}) ASSERT_EQ(ZvType_Ready(t), 0);
}

// The counts an enumerate yields, with the items checked against the list.
std::vector<std::string> counts(ZvObject* en, ZvObject* list) {
    std::vector<std::string> out;
    Zv_ssize_t i = 0;
    // Each tuple is dropped before the next step, which lets the enumerate hand out the same one
    // again. The count is therefore copied out as text first, a form that also holds values too
    // large for Zv_ssize_t.
    while (ZvObject* t = Zv_TYPE(en)->tp_next(en)) {
        EXPECT_EQ(ZvTuple_GET_ITEM(t, 1), ZvList_GET_ITEM(list, i++));
        out.push_back(zvtest::dec(ZvTuple_GET_ITEM(t, 0)));
        Zv_DECREF(t);
    }
    // A null from tp_next means either the end or an error, so a loop that stopped because of an
    // error has to be told apart here.
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    return out;
}

TEST(Enumerate, CountsFromAnyStart) {
    ready();
    Ref a = Ref::steal(ZvUnicodeUCS2_FromString("a")), b = Ref::steal(ZvUnicodeUCS2_FromString("b"));
    Ref c = Ref::steal(ZvUnicodeUCS2_FromString("c"));
    Ref items = list_of({a.get(), b.get(), c.get()});
    // 2 to the power 70, a start that does not fit in 64 bits at all.
    Ref p70 = from_dec("1180591620717411303424");
    // Starting one below the maximum makes three steps cross the limit: max - 1, max, then max +
    // 1, which a signed size can no longer hold.
    Ref near_max = Ref::steal(ZvLong_FromSsize_t(ZV_SSIZE_T_MAX - 1));
    Ref m2 = L(-2), p5 = L(5);
    // The start pointers are borrowed from the Refs above, which must outlive the table. A null
    // start means that none was given, and counting begins at 0.
    struct {
        ZvObject* start;
        std::vector<std::string> want;
    } cases[] = {{nullptr, {"0", "1", "2"}},
                 {p5.get(), {"5", "6", "7"}},
                 {m2.get(), {"-2", "-1", "0"}},
                 {p70.get(), {"1180591620717411303424", "1180591620717411303425", "1180591620717411303426"}},
                 {near_max.get(), {"9223372036854775806", "9223372036854775807", "9223372036854775808"}}};
    for (const auto& c : cases) {
        Ref en = Ref::steal(zv::enum_make(&ZvEnum_Type, items.get(), c.start));
        ASSERT_NE(en.get(), nullptr);
        EXPECT_EQ(counts(en.get(), items.get()), c.want);
    }
    // The start is read before the iterable.
    EXPECT_EQ(zv::enum_make(&ZvEnum_Type, L(5).get(), a.get()), nullptr);
    // Both arguments are bad here, the int 5 as an iterable and "a" as a start. The message about
    // the integer shows which of them was looked at first.
    EXPECT_ZV_ERROR(ZvExc_TypeError, "'str' object cannot be interpreted as an integer");
    EXPECT_EQ(zv::enum_make(&ZvEnum_Type, L(5).get(), nullptr), nullptr);
    EXPECT_EQ(zvtest::take_error().type, ZvExc_TypeError);
}

TEST(Enumerate, ReusesItsTupleOnlyWhenDropped) {
    ready();
    Ref items = list_of({L(1).get(), L(2).get(), L(3).get()});
    Ref en = Ref::steal(zv::enum_make(&ZvEnum_Type, items.get(), nullptr));
    Ref first = Ref::steal(ZvEnum_Type.tp_next(en.get()));
    Ref second = Ref::steal(ZvEnum_Type.tp_next(en.get()));
    // first is still held, so the second step made a new tuple, and first is unchanged.
    EXPECT_NE(first.get(), second.get());
    EXPECT_EQ(zvtest::dec(ZvTuple_GET_ITEM(first.get(), 0)), "0");
    Ref items2 = list_of({L(1).get(), L(2).get()});
    Ref en2 = Ref::steal(zv::enum_make(&ZvEnum_Type, items2.get(), nullptr));
    // Held as a raw pointer so that it can be released before the second step. With the caller's
    // reference gone, the enumerate is free to refill the tuple.
    ZvObject* t1 = ZvEnum_Type.tp_next(en2.get());
    Zv_DECREF(t1);
    Ref t2 = Ref::steal(ZvEnum_Type.tp_next(en2.get()));
    // Just the address of t1 is compared; its own reference was given up above, so the contents
    // are read through t2.
    EXPECT_EQ(t2.get(), t1);
    EXPECT_EQ(zvtest::dec(ZvTuple_GET_ITEM(t2.get(), 0)), "1");
}

// A sequence of n items whose length the test can change; item i is the int i, and
// position 7 raises KeyError.
struct Shrinking {
    // Must stay the first member, since the slot functions cast between ZvObject* and Shrinking*.
    ZvObject ob_base;
    Zv_ssize_t n;
};
Zv_ssize_t shrinking_len(ZvObject* o) { return reinterpret_cast<Shrinking*>(o)->n; }
// Position 7 is tested before the length, so it raises KeyError whatever n is. Past the end comes
// IndexError, which reversed takes as the end of the sequence and not as a failure.
ZvObject* shrinking_item(ZvObject* o, Zv_ssize_t i) {
    if (i == 7) {
        ZvErr_SetString(ZvExc_KeyError, "seven");
        return nullptr;
    }
    if (i >= reinterpret_cast<Shrinking*>(o)->n) {
        ZvErr_SetString(ZvExc_IndexError, "gone");
        return nullptr;
    }
    return ZvLong_FromSsize_t(i);
}
// Just a length and an item slot, with no __reversed__, so reversed has to walk the positions
// itself.
ZvSequenceSlots shrinking_seq = {.sq_len = shrinking_len, .sq_getitem = shrinking_item};
ZvTypeInstance Shrinking_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "shrinking",
    .tp_basicsize = sizeof(Shrinking),
    .tp_sequence_slots = &shrinking_seq,
    .tp_flags = ZV_TYPE_HAS_VERSION,
};

Ref hint(ZvObject* it) {
    Ref m = Ref::steal(ZvObject_GetAttrString(it, "__length_hint__"));
    return Ref::steal(ZvCFunction_Call(m.get(), Ref::steal(ZvTuple_New(0)).get(), nullptr));
}

TEST(Reversed, SequencesOwnReversedAndErrors) {
    ready();
    ASSERT_EQ(ZvType_Ready(&Shrinking_Type), 0);
    // The object lives on the stack, so it starts with a huge reference count that the releases in
    // this test cannot bring to zero.
    Shrinking s = {{1 << 20, &Shrinking_Type}, 5};
    ZvObject* so = reinterpret_cast<ZvObject*>(&s);
    Ref r = Ref::steal(zv::reversed_make(&ZvReversed_Type, so));
    ASSERT_NE(r.get(), nullptr);
    EXPECT_EQ(Zv_TYPE(r.get()), &ZvReversed_Type);
    EXPECT_EQ(zvtest::dec(hint(r.get()).get()), "5");
    EXPECT_EQ(zvtest::dec(Ref::steal(ZvReversed_Type.tp_next(r.get())).get()), "4");
    s.n = 2;  // shrinks below the next position 3
    // The hint follows the current length: the next position 3 would mean 4 items left, but with n
    // = 2 that position no longer exists.
    EXPECT_EQ(zvtest::dec(hint(r.get()).get()), "0");
    // Asking for item 3 gives IndexError, which must end the iteration without leaving an error
    // set.
    EXPECT_EQ(ZvReversed_Type.tp_next(r.get()), nullptr);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    s.n = 5;  // exhausted for good
    EXPECT_EQ(ZvReversed_Type.tp_next(r.get()), nullptr);
    EXPECT_EQ(zvtest::dec(hint(r.get()).get()), "0");

    // Any other error propagates and also ends the iteration.
    s.n = 9;
    Ref r2 = Ref::steal(zv::reversed_make(&ZvReversed_Type, so));
    // With n = 9 the walk starts at position 8, so the next step reaches position 7 and its
    // KeyError.
    EXPECT_EQ(zvtest::dec(Ref::steal(ZvReversed_Type.tp_next(r2.get())).get()), "8");
    EXPECT_EQ(ZvReversed_Type.tp_next(r2.get()), nullptr);
    EXPECT_EQ(zvtest::take_error().type, ZvExc_KeyError);
    EXPECT_EQ(ZvReversed_Type.tp_next(r2.get()), nullptr);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);

    // A list brings its own reverse iterator.
    Ref items = list_of({L(1).get(), L(2).get()});
    Ref lr = Ref::steal(zv::reversed_make(&ZvReversed_Type, items.get()));
    ASSERT_NE(lr.get(), nullptr);
    EXPECT_NE(Zv_TYPE(lr.get()), &ZvReversed_Type);
    // The step goes through the object's own type, because this iterator is not a ZvReversed_Type
    // instance. The last item of [1, 2] comes first.
    EXPECT_EQ(zvtest::dec(Ref::steal(Zv_TYPE(lr.get())->tp_next(lr.get())).get()), "2");

    Ref d = Ref::steal(ZvDict_New());
    EXPECT_EQ(zv::reversed_make(&ZvReversed_Type, d.get()), nullptr);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "argument to reversed() must be a sequence");
}

// A function without arguments that returns 1, 2, 3, ... and at the step named by
// 'mode' returns None, raises StopIteration or raises ValueError.
int g_calls;
// Counts calls from 1: with 3, the first two calls return values and the third one stops.
int g_stop_at;
ZvObject* g_stop_exc;
ZvObject* counter(ZvObject*, ZvObject*) {
    ++g_calls;
    if (g_calls == g_stop_at) {
        // None is also the sentinel that the tests give to ZvCallIter_New, so returning it ends
        // the iteration.
        if (!g_stop_exc) Zv_RETURN_NONE;
        ZvErr_SetString(g_stop_exc, "stop");
        return nullptr;
    }
    return ZvLong_FromLong(g_calls);
}
ZvMethodEntry counter_entry = {"counter", counter, METH_NO_ARGS, nullptr};

TEST(CallableIterator, StopsAtTheSentinelOrStopIteration) {
    ready();
    Ref fn = Ref::steal(ZvCFunction_NewEx(&counter_entry, nullptr, nullptr));
    ASSERT_NE(fn.get(), nullptr);
    // The cast gives both list elements the type ZvObject*, without which the loop's initializer
    // list could not be deduced. The null round stops by the sentinel, the other by StopIteration.
    for (ZvObject* exc : {static_cast<ZvObject*>(nullptr), ZvExc_StopIteration}) {
        g_calls = 0;
        g_stop_at = 3;
        g_stop_exc = exc;
        Ref it = Ref::steal(ZvCallIter_New(fn.get(), Zv_None));
        std::vector<std::string> got;
        while (ZvObject* v = ZvCallIter_Type.tp_next(it.get())) {
            got.push_back(zvtest::dec(v));
            Zv_DECREF(v);
        }
        EXPECT_EQ(ZvErr_Occurred(), nullptr);
        EXPECT_EQ(got, (std::vector<std::string>{"1", "2"}));
        // Exhausted: the function is not called again.
        EXPECT_EQ(ZvCallIter_Type.tp_next(it.get()), nullptr);
        // The loop used up calls 1, 2 and 3; the extra step above must not have made a fourth.
        EXPECT_EQ(g_calls, 3);
    }
    // An error from the function propagates and the iterator stays active.
    g_calls = 0;
    g_stop_at = 2;
    g_stop_exc = ZvExc_ValueError;
    Ref it = Ref::steal(ZvCallIter_New(fn.get(), Zv_None));
    EXPECT_EQ(zvtest::dec(Ref::steal(ZvCallIter_Type.tp_next(it.get())).get()), "1");
    EXPECT_EQ(ZvCallIter_Type.tp_next(it.get()), nullptr);
    EXPECT_ZV_ERROR(ZvExc_ValueError, "stop");
    // The failing call was counted as well, so the next value is 3 and not 2.
    EXPECT_EQ(zvtest::dec(Ref::steal(ZvCallIter_Type.tp_next(it.get())).get()), "3");
}

}  // namespace
