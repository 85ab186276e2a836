// Slot wrappers of native types: which special methods readying publishes, calling them
// through the class and bound to an instance, the method-wrapper object, and __new__.
#include <cinttypes>
#include <cstring>
#include <functional>
#include <string>

#include "types/type_fixture.hpp"

using zv::Ref;
using zvtest::as_obj;

namespace {

// Calls the special-method descriptors of native types straight from C++ with hand-built argument
// tuples, and compares results, singletons and error messages. A test looks a name up in tp_dict,
// then either calls the descriptor with the instance as first argument or binds it through tp_get
// and calls the method-wrapper that comes back. The core types must be readied before the first
// lookup, which the fixture's SetUp and the last test see to. A failed call shows up as a null Ref
// plus a pending error, which error_text or ZvErr_Clear removes before the next step.
std::string error_text() {
    ZvObject *t, *v, *tb;
    // Fetch moves the pending error into the three locals and clears it, so reading the message
    // also resets the error state. With nothing pending, v is null and the result is an empty
    // string.
    ZvErr_Fetch(&t, &v, &tb);
    // The raw value may be a bare message instead of an exception instance. Normalizing first
    // makes ZvObject_Str work on the instance.
    ZvErr_NormalizeException(&t, &v, &tb);
    std::string text;
    if (v) {
        ZvObject* s = ZvObject_Str(v);
        if (s) text = zvtest::text_of(s);
        Zv_XDECREF(s);
    }
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
    return text;
}

// Returns a borrowed reference, or null when the type's own dict lacks the name. Bases are not
// searched, so an inherited method counts as absent.
ZvObject* in_dict(ZvTypeInstance* t, const char* name) { return ZvDict_GetItemString(t->tp_dict, name); }

// type.<name>(args...) through the descriptor in the type's dict.
Ref call_through_class(ZvTypeInstance* t, const char* name, Ref args, ZvObject* kwargs = nullptr) {
    // args must hold the instance (or the type, for __new__) as its first item. The by-value Ref
    // keeps the tuple alive until the call has returned.
    ZvObject* d = in_dict(t, name);
    if (!d || !args) return nullptr;
    return Ref::steal(ZvObject_Call(d, args.get(), kwargs));
}

// Binds by calling the descriptor's tp_get with the instance and its type, as attribute access on
// an instance would. The name must be present in the type's own dict, because d is dereferenced at
// once.
Ref bind(ZvTypeInstance* t, const char* name, ZvObject* self) {
    ZvObject* d = in_dict(t, name);
    return Ref::steal(Zv_TYPE(d)->tp_get(d, self, as_obj(Zv_TYPE(self))));
}

// The format must consume exactly two longs, since the values travel as varargs: "(ll)" with 3 and
// 4 gives the tuple (3, 4).
Ref build(const char* format, long a, long b) { return Ref::steal(Zv_BuildValue(format, a, b)); }

class SlotWrappers : public ::testing::Test {
protected:
    void SetUp() override {
        // Cheap to repeat before each test: after the first run the helper returns at its static
        // flag.
        zvtest::ready_core_types();
        ZVTEST_REQUIRE_EXCEPTIONS();
    }
};

TEST_F(SlotWrappers, FilledNativeSlotsArePublishedUnderTheirNames) {
    struct Case {
        ZvTypeInstance* type;
        const char* name;
    };
    const Case present[] = {
        {&ZvLong_Type, "__add__"}, {&ZvLong_Type, "__radd__"}, {&ZvLong_Type, "__rsub__"},
        {&ZvLong_Type, "__pow__"}, {&ZvLong_Type, "__neg__"},  {&ZvLong_Type, "__bool__"},
        {&ZvLong_Type, "__hash__"}, {&ZvLong_Type, "__repr__"}, {&ZvLong_Type, "__lt__"},
        {&ZvLong_Type, "__ge__"},  {&ZvList_Type, "__add__"},  {&ZvList_Type, "__len__"},
        {&ZvRange_Type, "__getitem__"}, {&ZvList_Type, "__iadd__"}, {&ZvList_Type, "__contains__"},
        {&ZvList_Type, "__init__"}, {&ZvDict_Type, "__setitem__"}, {&ZvDict_Type, "__delitem__"},
        {&ZvUnicode_Type, "__mod__"}, {&ZvTuple_Type, "__mul__"},
    };
    for (const Case& c : present) {
        SCOPED_TRACE(std::string(c.type->tp_name) + "." + c.name);
        ZvObject* d = in_dict(c.type, c.name);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(Zv_TYPE(d), &ZvWrapperDescr_Type);
        auto* descr = reinterpret_cast<ZvDescrInstance*>(d);
        // The owner must be the very type whose dict was read, not one of its bases, as the self
        // check and the error texts name the owner.
        EXPECT_EQ(descr->owner_type, c.type);
        EXPECT_EQ(zvtest::text_of(descr->name), c.name);
    }
    // int has no sequence or mapping slots, list no number slots of its own.
    EXPECT_EQ(in_dict(&ZvLong_Type, "__len__"), nullptr);
    EXPECT_EQ(in_dict(&ZvList_Type, "__sub__"), nullptr);
    // The table above requires list.__add__, yet list fills no number slot, so that entry stems
    // from its sequence slots, and no reflected form goes with it.
    EXPECT_EQ(in_dict(&ZvList_Type, "__radd__"), nullptr);
}

TEST_F(SlotWrappers, UnhashableTypeShowsNoneAndEveryConstructibleTypeHasNew) {
    // None stored under the name differs from a missing entry, for which in_dict would return
    // null.
    EXPECT_EQ(in_dict(&ZvList_Type, "__hash__"), Zv_None);
    EXPECT_EQ(in_dict(&ZvDict_Type, "__hash__"), Zv_None);
    // __new__ is published as a C function object and not as a slot wrapper: it takes a type as
    // its first argument, so there is no instance to bind.
    ZvObject* n = in_dict(&ZvLong_Type, "__new__");
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(Zv_TYPE(n), &ZvCFunction_Type);
}

TEST_F(SlotWrappers, SlotWrapperRepr) {
    // This is the text of the unbound descriptor. A bound wrapper prints differently, with the
    // address of its instance.
    Ref r = Ref::steal(ZvObject_Repr(in_dict(&ZvList_Type, "__add__")));
    ASSERT_TRUE(r);
    EXPECT_EQ(zvtest::text_of(r.get()), "<slot wrapper '__add__' of 'list' objects>");
}

TEST_F(SlotWrappers, CallsThroughTheClassPassOperandsInOrder) {
    struct Case {
        const char* name;
        long self, other;
        long expected;
    };
    // Reflected wrappers call the slot with the operands swapped.
    const Case cases[] = {
        {"__add__", 3, 4, 7},   {"__sub__", 10, 3, 7},     {"__rsub__", 10, 3, -7},
        {"__mul__", 6, 7, 42},  {"__rfloordiv__", 3, 20, 6}, {"__lshift__", 1, 4, 16},
        {"__rlshift__", 4, 1, 16}, {"__pow__", 2, 10, 1024}, {"__rpow__", 10, 2, 1024},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Ref r = call_through_class(&ZvLong_Type, c.name, build("(ll)", c.self, c.other));
        // The streamed error_text() is evaluated only when the assertion fails, so a passing check
        // leaves the error state alone.
        ASSERT_TRUE(r) << error_text();
        EXPECT_EQ(ZvLong_AsLong(r.get()), c.expected);
    }
    Ref neg = call_through_class(&ZvLong_Type, "__neg__", Ref::steal(Zv_BuildValue("(l)", 5L)));
    ASSERT_TRUE(neg);
    EXPECT_EQ(ZvLong_AsLong(neg.get()), -5);
    Ref lt = call_through_class(&ZvLong_Type, "__lt__", build("(ll)", 1, 2));
    // Comparing with the singleton also covers failure: a null Ref is not Zv_True.
    EXPECT_EQ(lt.get(), Zv_True);
    // __pow__ accepts an optional third operand, the modulus: 2 ** 10 = 1024, and 1024 % 1000 =
    // 24.
    Ref pow3 = call_through_class(&ZvLong_Type, "__pow__", Ref::steal(Zv_BuildValue("(lll)", 2L, 10L, 1000L)));
    ASSERT_TRUE(pow3) << error_text();
    EXPECT_EQ(ZvLong_AsLong(pow3.get()), 24);
}

TEST_F(SlotWrappers, ReflectedWrapperGivesNotImplementedForAForeignOperand) {
    // An operand of the wrong type is no error at this level. The call succeeds and returns the
    // NotImplemented object, so the test expects a non-null result and no exception.
    Ref r = call_through_class(&ZvLong_Type, "__radd__", Ref::steal(Zv_BuildValue("(ls)", 3L, "x")));
    ASSERT_TRUE(r) << error_text();
    EXPECT_EQ(r.get(), Zv_NotImplemented);
    // A bool operand is an int: the slot runs.
    Ref b = call_through_class(&ZvLong_Type, "__radd__", Ref::steal(Zv_BuildValue("(lO)", 3L, Zv_True)));
    ASSERT_TRUE(b) << error_text();
    EXPECT_EQ(ZvLong_AsLong(b.get()), 4);
}

TEST_F(SlotWrappers, SequenceAndContainerWrappers) {
    // The steps below share and change this list, so their order matters: [10, 20, 30] becomes
    // [99, 20, 30] after __setitem__ and [20, 30] after __delitem__.
    Ref list = Ref::steal(Zv_BuildValue("[lll]", 10L, 20L, 30L));
    ASSERT_TRUE(list);
    Ref len = call_through_class(&ZvList_Type, "__len__", Ref::steal(Zv_BuildValue("(O)", list.get())));
    ASSERT_TRUE(len) << error_text();
    EXPECT_EQ(ZvLong_AsLong(len.get()), 3);
    Ref has = call_through_class(&ZvList_Type, "__contains__",
                                 Ref::steal(Zv_BuildValue("(Ol)", list.get(), 20L)));
    EXPECT_EQ(has.get(), Zv_True);
    Ref item = call_through_class(&ZvList_Type, "__getitem__",
                                  Ref::steal(Zv_BuildValue("(Ol)", list.get(), -1L)));
    ASSERT_TRUE(item) << error_text();
    EXPECT_EQ(ZvLong_AsLong(item.get()), 30);
    Ref set = call_through_class(&ZvList_Type, "__setitem__",
                                 Ref::steal(Zv_BuildValue("(Oll)", list.get(), 0L, 99L)));
    ASSERT_TRUE(set) << error_text();
    // A store has no value to return, so the wrapper reports success as None. A null result would
    // mean an exception.
    EXPECT_EQ(set.get(), Zv_None);
    EXPECT_EQ(ZvLong_AsLong(ZvList_GET_ITEM(list.get(), 0)), 99);
    Ref del = call_through_class(&ZvList_Type, "__delitem__",
                                 Ref::steal(Zv_BuildValue("(Ol)", list.get(), 0L)));
    ASSERT_TRUE(del) << error_text();
    EXPECT_EQ(ZvList_GET_SIZE(list.get()), 2);
    // range publishes its sequence item slot: a negative index counts from the end.
    Ref range = Ref::steal(Zv_BuildValue("(l)", 5L));
    // Calling the type object itself builds range(5), whose items are 0 to 4.
    Ref r5 = Ref::steal(ZvObject_Call(as_obj(&ZvRange_Type), range.get(), nullptr));
    ASSERT_TRUE(r5) << error_text();
    struct Index {
        long index, expected;
    };
    // With length 5, index -1 becomes 5 - 1 = 4 and -5 becomes 0, while 2 is used unchanged. Each
    // item of range(5) equals its index.
    for (Index c : {Index{-1, 4}, Index{-5, 0}, Index{2, 2}}) {
        SCOPED_TRACE(c.index);
        Ref v = call_through_class(&ZvRange_Type, "__getitem__",
                                   Ref::steal(Zv_BuildValue("(Ol)", r5.get(), c.index)));
        ASSERT_TRUE(v) << error_text();
        EXPECT_EQ(ZvLong_AsLong(v.get()), c.expected);
    }
    // -6 + 5 is -1, still below zero after the adjustment, so the lookup must raise IndexError
    // instead of wrapping round again.
    Ref out = call_through_class(&ZvRange_Type, "__getitem__",
                                 Ref::steal(Zv_BuildValue("(Ol)", r5.get(), -6L)));
    EXPECT_FALSE(out);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_IndexError));
    // The match above leaves the error pending. It has to go before the next call, which reports
    // an error of its own.
    ZvErr_Clear();
    Ref two = call_through_class(&ZvRange_Type, "__getitem__", Ref::steal(Zv_BuildValue("(Oll)", r5.get(), 1L, 2L)));
    EXPECT_FALSE(two);
    // The count leaves out self: the tuple holds the range, 1 and 2, and the message speaks of 2
    // arguments.
    EXPECT_EQ(error_text(), "expected 1 arguments, got 2");
    Ref truth = call_through_class(&ZvLong_Type, "__bool__", Ref::steal(Zv_BuildValue("(l)", 0L)));
    EXPECT_EQ(truth.get(), Zv_False);
    // The hash of a small int is its own value, which the wrapper hands back as an int object.
    Ref h = call_through_class(&ZvLong_Type, "__hash__", Ref::steal(Zv_BuildValue("(l)", 12345L)));
    ASSERT_TRUE(h) << error_text();
    EXPECT_EQ(ZvLong_AsLong(h.get()), 12345);
}

TEST_F(SlotWrappers, MessagesOfBadCalls) {
    Ref list = Ref::steal(Zv_BuildValue("[]"));
    Ref kwargs = Ref::steal(Zv_BuildValue("{s:l}", "k", 1L));
    ASSERT_TRUE(list && kwargs);
    // The temporary Ref to 1 is released at the end of this statement, while the wrapper is called
    // later from the table. The test itself keeps no reference to self.
    Ref add = bind(&ZvLong_Type, "__add__", Ref::steal(ZvLong_FromLong(1)).get());
    ASSERT_TRUE(add);
    struct Case {
        const char* what;
        std::function<Ref()> call;
        ZvObject* exc;
        const char* message;
    };
    // Each call sits in a lambda so that it runs inside the loop, with the previous error already
    // consumed. The reference captures are valid because list, add and kwargs outlive the loop.
    // Self is checked before the arguments are counted: an empty tuple given to the class fails
    // for want of self, but given to the bound add it fails with 0 arguments instead of 1.
    const Case cases[] = {
        {"no self", [] { return call_through_class(&ZvLong_Type, "__add__", Ref::steal(ZvTuple_New(0))); },
         ZvExc_TypeError, "descriptor '__add__' of 'int' object needs an argument"},
        {"foreign self",
         [] { return call_through_class(&ZvLong_Type, "__add__", Ref::steal(Zv_BuildValue("(sl)", "x", 1L))); },
         ZvExc_TypeError, "descriptor '__add__' requires a 'int' object but received a 'str'"},
        {"extra argument",
         [&] { return call_through_class(&ZvList_Type, "__len__", Ref::steal(Zv_BuildValue("(Ol)", list.get(), 1L))); },
         ZvExc_TypeError, "expected 0 arguments, got 1"},
        {"missing operand", [&] { return Ref::steal(ZvObject_Call(add.get(), Ref::steal(ZvTuple_New(0)).get(), nullptr)); },
         ZvExc_TypeError, "expected 1 arguments, got 0"},
        {"keywords",
         [&] { return Ref::steal(ZvObject_Call(add.get(), Ref::steal(Zv_BuildValue("(l)", 2L)).get(), kwargs.get())); },
         ZvExc_TypeError, "wrapper __add__ doesn't take keyword arguments"},
        {"new without arguments", [] { return call_through_class(&ZvLong_Type, "__new__", Ref::steal(ZvTuple_New(0))); },
         ZvExc_TypeError, "int.__new__(): not enough arguments"},
        {"new with a non-type",
         [] { return call_through_class(&ZvLong_Type, "__new__", Ref::steal(Zv_BuildValue("(l)", 5L))); },
         ZvExc_TypeError, "int.__new__(X): X is not a type object (int)"},
        {"new with a foreign type",
         [] { return call_through_class(&ZvLong_Type, "__new__", Ref::steal(Zv_BuildValue("(O)", as_obj(&ZvUnicode_Type)))); },
         ZvExc_TypeError, "int.__new__(str): str is not a subtype of int"},
        {"unsafe new",
         [] { return call_through_class(&ZvBaseObject_Type, "__new__", Ref::steal(Zv_BuildValue("(O)", as_obj(&ZvLong_Type)))); },
         ZvExc_TypeError, "object.__new__(int) is not safe, use int.__new__()"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Ref r = c.call();
        EXPECT_FALSE(r);
        ASSERT_TRUE(ZvErr_Occurred());
        // The type has to be matched before error_text runs, because that call fetches and clears
        // the error.
        EXPECT_TRUE(ZvErr_ExceptionMatches(c.exc));
        EXPECT_EQ(error_text(), c.message);
    }
}

TEST_F(SlotWrappers, NewThroughTheWrapperBuildsTheSubtype) {
    // The first item names the type to build. The remaining ones go on to the constructor, which
    // parses "42" into the int 42.
    Ref r = call_through_class(&ZvLong_Type, "__new__",
                               Ref::steal(Zv_BuildValue("(Os)", as_obj(&ZvLong_Type), "42")));
    ASSERT_TRUE(r) << error_text();
    EXPECT_EQ(Zv_TYPE(r.get()), &ZvLong_Type);
    EXPECT_EQ(ZvLong_AsLong(r.get()), 42);
}

TEST_F(SlotWrappers, EmptyKeywordDictIsAcceptedAndKeywordRowsTakeKeywords) {
    Ref add = bind(&ZvLong_Type, "__add__", Ref::steal(ZvLong_FromLong(1)).get());
    Ref empty = Ref::steal(ZvDict_New());
    // An empty dict counts as no keywords, whereas the non-empty one in MessagesOfBadCalls is
    // refused for the same method.
    Ref r = Ref::steal(ZvObject_Call(add.get(), Ref::steal(Zv_BuildValue("(l)", 2L)).get(), empty.get()));
    ASSERT_TRUE(r) << error_text();
    EXPECT_EQ(ZvLong_AsLong(r.get()), 3);
    // list.__init__ takes keywords: the wrapper passes them on to the slot, whose own
    // check names the offending keyword.
    Ref list = Ref::steal(Zv_BuildValue("[l]", 1L));
    Ref init = bind(&ZvList_Type, "__init__", list.get());
    Ref kwargs = Ref::steal(Zv_BuildValue("{s:l}", "bogus", 1L));
    Ref failed = Ref::steal(ZvObject_Call(init.get(), Ref::steal(ZvTuple_New(0)).get(), kwargs.get()));
    EXPECT_FALSE(failed);
    std::string text = error_text();
    // The slot's exact wording is left open. The check only rules out the wrapper's own refusal,
    // which would mean the keywords never reached the slot.
    EXPECT_EQ(text.find("doesn't take keyword arguments"), std::string::npos) << text;
    // The argument tuple holds one item, the list [7, 8]. A final size of 2 and not 3 shows that a
    // second __init__ replaces the contents instead of appending.
    Ref ok = Ref::steal(ZvObject_Call(init.get(), Ref::steal(Zv_BuildValue("([ll])", 7L, 8L)).get(), nullptr));
    ASSERT_TRUE(ok) << error_text();
    EXPECT_EQ(ok.get(), Zv_None);
    EXPECT_EQ(ZvList_GET_SIZE(list.get()), 2);
}

TEST_F(SlotWrappers, MethodWrapperReprCompareHashAndAttributes) {
    // The two 5000s come from separate calls. Where they are distinct objects, equality of a and b
    // below requires comparing self by value and not by address.
    Ref five_a = Ref::steal(ZvLong_FromLong(5000));
    Ref five_b = Ref::steal(ZvLong_FromLong(5000));
    Ref six = Ref::steal(ZvLong_FromLong(6000));
    Ref a = bind(&ZvLong_Type, "__add__", five_a.get());
    Ref b = bind(&ZvLong_Type, "__add__", five_b.get());
    Ref c = bind(&ZvLong_Type, "__add__", six.get());
    Ref d = bind(&ZvLong_Type, "__sub__", five_a.get());
    ASSERT_TRUE(a && b && c && d);
    EXPECT_EQ(Zv_TYPE(a.get()), &ZvMethodWrapper_Type);

    char expected[128];
    snprintf(expected, sizeof expected, "<method-wrapper '__add__' of int object at %p>",
             static_cast<void*>(five_a.get()));
    Ref repr = Ref::steal(ZvObject_Repr(a.get()));
    ASSERT_TRUE(repr);
    EXPECT_EQ(zvtest::text_of(repr.get()), expected);

    // Comparing with exactly 1 or 0 also rules out the -1 of a failed comparison. b has an equal
    // self and the same slot, c differs in self, and d differs in the slot.
    EXPECT_EQ(ZvObject_RichCompareBool(a.get(), b.get(), ZV_CMP_EQUAL), 1);
    EXPECT_EQ(ZvObject_RichCompareBool(a.get(), c.get(), ZV_CMP_EQUAL), 0);
    EXPECT_EQ(ZvObject_RichCompareBool(a.get(), d.get(), ZV_CMP_EQUAL), 0);
    EXPECT_EQ(ZvObject_RichCompareBool(a.get(), d.get(), ZV_CMP_NOT_EQUAL), 1);

    Zv_hash_t ha = ZvObject_Hash(a.get());
    EXPECT_EQ(ha, ZvObject_Hash(b.get()));
    // The hash must fit in 32 bits even where Zv_hash_t is wider, and -1 is excluded because a
    // hash function returns it to signal an error.
    EXPECT_GE(ha, INT32_MIN);
    EXPECT_LE(ha, INT32_MAX);
    EXPECT_NE(ha, -1);

    Ref self = Ref::steal(ZvObject_GetAttrString(a.get(), "__self__"));
    // Identity is required here: __self__ must be the bound object, not an equal int.
    EXPECT_EQ(self.get(), five_a.get());
    Ref name = Ref::steal(ZvObject_GetAttrString(a.get(), "__name__"));
    ASSERT_TRUE(name) << error_text();
    EXPECT_EQ(zvtest::text_of(name.get()), "__add__");
    Ref doc = Ref::steal(ZvObject_GetAttrString(a.get(), "__doc__"));
    ASSERT_TRUE(doc) << error_text();
    EXPECT_EQ(zvtest::text_of(doc.get()), "x.__add__(y) <==> x+y");
    Ref objclass = Ref::steal(ZvObject_GetAttrString(a.get(), "__objclass__"));
    EXPECT_EQ(objclass.get(), as_obj(&ZvLong_Type));
}

TEST_F(SlotWrappers, BindingChecksTheInstance) {
    ZvObject* d = in_dict(&ZvLong_Type, "__add__");
    // A null instance stands for access through the class, which gives back the descriptor itself
    // and no new wrapper.
    Ref through_class = Ref::steal(Zv_TYPE(d)->tp_get(d, nullptr, as_obj(&ZvLong_Type)));
    EXPECT_EQ(through_class.get(), d);
    Ref s = Ref::steal(ZvUnicode_FromString("x"));
    // The wrong instance is already refused on binding, before any call, and with a different
    // wording than when the descriptor is called through the class.
    Ref bad = Ref::steal(Zv_TYPE(d)->tp_get(d, s.get(), as_obj(&ZvUnicode_Type)));
    EXPECT_FALSE(bad);
    EXPECT_EQ(error_text(), "descriptor '__add__' for 'int' objects doesn't apply to 'str' object");
}

TEST_F(SlotWrappers, NextWrapperRaisesStopIterationAtTheEnd) {
    Ref list = Ref::steal(Zv_BuildValue("[l]", 1L));
    Ref it = Ref::steal(ZvObject_GetIter(list.get()));
    ASSERT_TRUE(it);
    // bind reads tp_dict directly, so the iterator's type has to be readied before __next__ can be
    // found there.
    ASSERT_EQ(ZvType_Ready(Zv_TYPE(it.get())), 0);
    Ref next = bind(Zv_TYPE(it.get()), "__next__", it.get());
    ASSERT_TRUE(next) << error_text();
    Ref first = Ref::steal(ZvObject_Call(next.get(), Ref::steal(ZvTuple_New(0)).get(), nullptr));
    ASSERT_TRUE(first);
    EXPECT_EQ(ZvLong_AsLong(first.get()), 1);
    // The list has one item, so the second call meets the end. A null result alone is not enough:
    // StopIteration must be pending as well.
    Ref end = Ref::steal(ZvObject_Call(next.get(), Ref::steal(ZvTuple_New(0)).get(), nullptr));
    EXPECT_FALSE(end);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_StopIteration));
    ZvErr_Clear();
}

}  // namespace

namespace {

// Uses no fixture class, so it does the setup itself. The three rows cover a slot wrapper, a
// method and a member descriptor, which must answer the same attributes.
TEST(DescriptorAttributes, OwnerNameAndDocOfEachKind) {
    zvtest::ready_core_types();
    ZVTEST_REQUIRE_EXCEPTIONS();
    struct Case {
        ZvTypeInstance* owner;
        const char* name;
        ZvTypeInstance* kind;
    };
    const Case cases[] = {
        {&ZvLong_Type, "__add__", &ZvWrapperDescr_Type},
        {&ZvList_Type, "append", &ZvMethodDescr_Type},
        {&ZvStaticMethod_Type, "__func__", &ZvMemberDescr_Type},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZvObject* d = ZvDict_GetItemString(c.owner->tp_dict, c.name);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(Zv_TYPE(d), c.kind);
        Ref objclass = Ref::steal(ZvObject_GetAttrString(d, "__objclass__"));
        EXPECT_EQ(objclass.get(), as_obj(c.owner));
        Ref name = Ref::steal(ZvObject_GetAttrString(d, "__name__"));
        ASSERT_TRUE(name);
        EXPECT_EQ(zvtest::text_of(name.get()), c.name);
        Ref doc = Ref::steal(ZvObject_GetAttrString(d, "__doc__"));
        // Only a non-null result is required in the loop, because a descriptor without
        // documentation answers None, as __func__ does below.
        ASSERT_TRUE(doc);
    }
    Ref doc = Ref::steal(ZvObject_GetAttrString(ZvDict_GetItemString(ZvLong_Type.tp_dict, "__add__"), "__doc__"));
    EXPECT_EQ(zvtest::text_of(doc.get()), "x.__add__(y) <==> x+y");
    Ref none_doc = Ref::steal(ZvObject_GetAttrString(ZvDict_GetItemString(ZvStaticMethod_Type.tp_dict, "__func__"), "__doc__"));
    EXPECT_EQ(none_doc.get(), Zv_None);
}

}  // namespace
