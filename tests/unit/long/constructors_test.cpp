// The constructors and argument-taking methods of int, enumerate, reversed and the
// range iterator, called through their slots with argument tuples and keywords.
#include <cstddef>

#include "long/long_support.hpp"

using zv::Ref;

namespace {

// The helpers here pass references around in one pattern: L, S, tuple and kw build new objects
// held by a Ref, and make and call_method take such tuples by value and return the result in a
// Ref. Arguments written as L(16).get() are borrowed from a temporary that lives to the end of the
// full expression. A failed call comes back as an empty Ref with the error still set, so a test
// that expects failure must collect the error before going on.
Ref L(long v) { return Ref::steal(ZvLong_FromLong(v)); }
Ref S(const char* s) { return Ref::steal(ZvUnicodeUCS2_FromString(s)); }

Ref tuple(std::initializer_list<ZvObject*> items) {
    Ref t = Ref::steal(ZvTuple_New(static_cast<Zv_ssize_t>(items.size())));
    Zv_ssize_t i = 0;
    for (ZvObject* a : items) {
        // ZvTuple_SET_ITEM takes over a reference, while the caller's Ref keeps its own; without
        // this increment the object would be released twice.
        Zv_INCREF(a);
        ZvTuple_SET_ITEM(t.get(), i++, a);
    }
    return t;
}

Ref kw(const char* name, ZvObject* value) {
    Ref d = Ref::steal(ZvDict_New());
    ZvDict_SetItemString(d.get(), name, value);
    return d;
}

// Goes straight to tp_new, not through a call of the type, so nothing but the constructor slot
// runs. The type must have been readied first.
Ref make(ZvTypeInstance* type, Ref args, Ref kwargs = Ref()) {
    return Ref::steal(type->tp_new(type, args.get(), kwargs.get()));
}

Ref call_method(ZvObject* self, const char* name, Ref args) {
    Ref m = Ref::steal(ZvObject_GetAttrString(self, name));
    // A missing attribute yields an empty Ref and leaves the lookup error set.
    if (!m) return Ref();
    return Ref::steal(ZvCFunction_Call(m.get(), args.get(), nullptr));
}

TEST(IntConstructor, ArgumentsAndKeywords) {
    ASSERT_EQ(ZvType_Ready(&ZvLong_Type), 0);
    Ref f = Ref::steal(ZvFloat_FromDouble(3.9));
    Ref bff = Ref::steal(ZvBytes_FromString("ff"));
    // The rows cover a base without a number (0), text and bytes in base 16 (15 * 16 + 15 = 255),
    // blanks around the digits, a float cut towards zero (3.9 gives 3), and base 0, which takes
    // the base from the prefix: 0x1f is 31.
    struct {
        Ref args, kwargs;
        const char* want;
    } ok[] = {{tuple({}), Ref(), "0"},
              {tuple({}), kw("base", L(16).get()), "0"},
              {tuple({S("ff").get(), L(16).get()}), Ref(), "255"},
              {tuple({bff.get(), L(16).get()}), Ref(), "255"},
              {tuple({S(" 42 ").get()}), Ref(), "42"},
              {tuple({f.get()}), Ref(), "3"},
              {tuple({S("0x1f").get()}), kw("base", L(0).get()), "31"}};
    for (auto& c : ok) {
        // Moves the arguments out of the row, so each row can be used once; want stays valid for
        // the messages.
        Ref r = make(&ZvLong_Type, std::move(c.args), std::move(c.kwargs));
        ASSERT_NE(r.get(), nullptr) << c.want;
        EXPECT_EQ(Zv_TYPE(r.get()), &ZvLong_Type);
        EXPECT_EQ(zvtest::dec(r.get()), c.want);
    }
    EXPECT_EQ(make(&ZvLong_Type, tuple({L(12).get(), L(10).get()})).get(), nullptr);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "int() can't convert non-string with explicit base");
    // Three arguments are one too many; only the error type is checked, not its text.
    EXPECT_EQ(make(&ZvLong_Type, tuple({L(1).get(), L(2).get(), L(3).get()})).get(), nullptr);
    EXPECT_EQ(zvtest::take_error().type, ZvExc_TypeError);

    // A minimal subclass with the size layout of an int: a header up to digits, then one ZvDigit
    // per item. It is static because objects and the type system refer to it beyond a single call.
    static ZvTypeInstance intsub = {
        .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
        .tp_name = "intsub",
        .tp_basicsize = offsetof(ZvLongInstance, digits),
        .tp_itemsize = sizeof(ZvDigit),
        .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE,
        .tp_base = &ZvLong_Type,
    };
    // tp_new is left out of the initializer, so readying the type must fill it in from the base
    // before make can call it.
    ASSERT_EQ(ZvType_Ready(&intsub), 0);
    Ref s = make(&intsub, tuple({S("7").get()}));
    ASSERT_NE(s.get(), nullptr);
    EXPECT_EQ(Zv_TYPE(s.get()), &intsub);
    EXPECT_EQ(zvtest::dec(s.get()), "7");
    // The constructor keeps the subclass, but conjugate on such an instance must give a plain int.
    Ref c = call_method(s.get(), "conjugate", tuple({}));
    EXPECT_EQ(Zv_TYPE(c.get()), &ZvLong_Type);
}

TEST(IntMethods, RoundFormatAndBitLength) {
    ASSERT_EQ(ZvType_Ready(&ZvLong_Type), 0);
    Ref v = L(1250);
    // 1250 lies halfway between 1200 and 1300, and the tie goes to the even hundred, 12.
    EXPECT_EQ(zvtest::dec(call_method(v.get(), "__round__", tuple({L(-2).get()})).get()), "1200");
    EXPECT_EQ(zvtest::dec(call_method(v.get(), "__round__", tuple({})).get()), "1250");
    // None is not the same as leaving the argument out: it is rejected with a TypeError.
    EXPECT_EQ(call_method(v.get(), "__round__", tuple({Zv_None})).get(), nullptr);
    EXPECT_EQ(zvtest::take_error().type, ZvExc_TypeError);
    Ref text = call_method(v.get(), "__format__", tuple({S("").get()}));
    ASSERT_NE(text.get(), nullptr);
    EXPECT_STREQ(_ZvUnicode_AsString(text.get()), "1250");
    // The sign does not count: 8 is 1000 in binary, which takes 4 bits.
    EXPECT_EQ(zvtest::dec(call_method(L(-8).get(), "bit_length", tuple({})).get()), "4");
}

TEST(IteratorConstructors, EnumerateReversedAndRangeIterator) {
    for (ZvTypeInstance* t : {&ZvEnum_Type, &ZvReversed_Type, &ZvRangeIter_Type, &ZvList_Type})
        ASSERT_EQ(ZvType_Ready(t), 0);
    Ref items = Ref::steal(ZvList_New(0));
    ZvList_Append(items.get(), S("a").get());
    Ref en = make(&ZvEnum_Type, tuple({items.get()}), kw("start", L(5).get()));
    ASSERT_NE(en.get(), nullptr);
    // Calls the iterator slot directly; it returns a new reference to the pair of counter and
    // item, here 5 and "a".
    Ref first = Ref::steal(ZvEnum_Type.tp_next(en.get()));
    EXPECT_EQ(zvtest::dec(ZvTuple_GET_ITEM(first.get(), 0)), "5");
    Ref en2 = make(&ZvEnum_Type, tuple({}), kw("iterable", items.get()));
    EXPECT_NE(en2.get(), nullptr);

    Ref t = tuple({L(1).get(), L(2).get()});
    // The positional argument is valid, so the keyword alone causes the refusal.
    EXPECT_EQ(make(&ZvReversed_Type, tuple({t.get()}), kw("x", L(1).get())).get(), nullptr);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "reversed() does not take keyword arguments");
    Ref r = make(&ZvReversed_Type, tuple({t.get()}));
    ASSERT_NE(r.get(), nullptr);
    // The tuple is (1, 2), so its last item comes first.
    EXPECT_EQ(zvtest::dec(Ref::steal(ZvReversed_Type.tp_next(r.get())).get()), "2");

    // Start 1, stop 10, step 4: the first two values are 1 and 1 + 4 = 5.
    Ref ri = make(&ZvRangeIter_Type, tuple({L(1).get(), L(10).get(), L(4).get()}));
    ASSERT_NE(ri.get(), nullptr);
    EXPECT_EQ(zvtest::dec(Ref::steal(ZvRangeIter_Type.tp_next(ri.get())).get()), "1");
    EXPECT_EQ(zvtest::dec(Ref::steal(ZvRangeIter_Type.tp_next(ri.get())).get()), "5");
    // A zero step is accepted at construction and gives an iterator that is exhausted at its first
    // call, neither an error nor an endless loop.
    Ref zero = make(&ZvRangeIter_Type, tuple({L(1).get(), L(10).get(), L(0).get()}));
    ASSERT_NE(zero.get(), nullptr);
    EXPECT_EQ(ZvRangeIter_Type.tp_next(zero.get()), nullptr);
    EXPECT_EQ(make(&ZvRangeIter_Type, tuple({L(1).get()})).get(), nullptr);
    EXPECT_ZV_ERROR(ZvExc_TypeError, "rangeiter() requires 3 int arguments");
}

}  // namespace
