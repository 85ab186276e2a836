// Operations on any object: text conversion, comparison dispatch, hashing, attribute
// access, truth, dir, the repr guard, None, NotImplemented and bool.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "types/type_fixture.hpp"

using zv::Ref;
using zvtest::as_obj;
using zvtest::as_type;
using zvtest::ClassRef;
using zvtest::make_class;
using zvtest::static_type;

namespace {

// ---- Text conversion ------------------------------------------------------------------

ZvObject* repr_gives_tuple(ZvObject*) { return ZvTuple_New(0); }
// Gives a new reference to an object of the wrong type, to show that str checks what the slot
// returned.
ZvObject* str_gives_none(ZvObject*) { Zv_RETURN_NONE; }
ZvObject* repr_text(ZvObject*) { return ZvUnicode_FromString("from repr"); }

// Changes the slots of one type step by step and converts the same object each time, so that each
// fallback and each result check is reached on its own.
TEST(ObjectText, ReprAndStrFallbacksAndResultChecks) {
    zvtest::ready_core_types();
    ZvTypeInstance* bare = static_type("Bare");
    bare->tp_repr = nullptr;
    // Lives on the stack and is passed by address only. It is not put into a Ref, which would give
    // up a reference that the Ref does not own.
    ZvObject obj = ZV_OBJECT_HEAD_INIT(bare);
    ASSERT_EQ(ZvType_Ready(bare), 0);
    bare->tp_repr = nullptr;  // inherited from object; take it away again
    bare->tp_str = nullptr;
    Ref r = Ref::steal(ZvObject_Repr(&obj));
    char expected[64];
    // The default repr contains the object's address, so the expected text is built with the same
    // %p format.
    std::snprintf(expected, sizeof expected, "<Bare object at %p>", static_cast<void*>(&obj));
    EXPECT_EQ(zvtest::text_of(r.get()), expected);
    // Without a str slot, str is the repr.
    Ref s = Ref::steal(ZvObject_Str(&obj));
    EXPECT_EQ(zvtest::text_of(s.get()), expected);
    // A null object is accepted here and gives a text instead of an error.
    Ref null_repr = Ref::steal(ZvObject_Repr(nullptr));
    EXPECT_EQ(zvtest::text_of(null_repr.get()), "<NULL>");

    bare->tp_repr = repr_gives_tuple;
    EXPECT_EQ(ZvObject_Repr(&obj), nullptr);
    EXPECT_EQ(zvtest::take_error(), "__repr__ returned non-string (type tuple)");
    // The repr is valid again, so the error below must come from the str slot. A bad str result is
    // reported and does not fall back to the repr.
    bare->tp_repr = repr_text;
    bare->tp_str = str_gives_none;
    EXPECT_EQ(ZvObject_Str(&obj), nullptr);
    EXPECT_EQ(zvtest::take_error(), "__str__ returned non-string (type NoneType)");

    // An exact str is its own str.
    Ref text = zvtest::str("same");
    Ref same = Ref::steal(ZvObject_Str(text.get()));
    EXPECT_EQ(same.get(), text.get());
}

// str and repr agree for these four objects, so both calls are held against one expected text.
TEST(ObjectText, ReprsOfTheSingletonsAndBool) {
    zvtest::ready_core_types();
    struct Case {
        ZvObject* obj;
        const char* repr;
    };
    const Case cases[] = {
        {Zv_None, "None"},
        {Zv_NotImplemented, "NotImplemented"},
        {Zv_True, "True"},
        {Zv_False, "False"},
    };
    for (const Case& c : cases) {
        Ref r = Ref::steal(ZvObject_Repr(c.obj));
        EXPECT_EQ(zvtest::text_of(r.get()), c.repr);
        Ref s = Ref::steal(ZvObject_Str(c.obj));
        EXPECT_EQ(zvtest::text_of(s.get()), c.repr);
    }
    // The bool texts are made once.
    Ref t1 = Ref::steal(ZvObject_Repr(Zv_True));
    Ref t2 = Ref::steal(ZvObject_Str(Zv_True));
    // The identity also shows that repr and str share one text object for True.
    EXPECT_EQ(t1.get(), t2.get());
}

TEST(ObjectText, AsciiEscapesNonAsciiUnits) {
    zvtest::ready_core_types();
    ZvCodeUnit units[] = {'a', 0xe9, 0x20ac};
    Ref s = Ref::steal(ZvUnicode_FromUnicode(units, 3));
    ASSERT_TRUE(s);
    // The repr of a str may still be a stand-in; ascii() of a type with a known repr
    // exercises the escaping on its own.
    ZvTypeInstance* t = static_type("Accented");
    ASSERT_EQ(ZvType_Ready(t), 0);
    // A lambda used as a slot cannot capture, so the text reaches it through a static. The pointer
    // is borrowed from the Ref above, and the slot adds a reference for its caller on each call.
    static ZvObject* text;
    text = s.get();
    t->tp_repr = [](ZvObject*) {
        Zv_INCREF(text);
        return text;
    };
    ZvObject obj = ZV_OBJECT_HEAD_INIT(t);
    Ref a = Ref::steal(ZvObject_ASCII(&obj));
    if (!a) GTEST_SKIP() << "the ASCII encoder is not reachable yet: " << zvtest::take_error();
    EXPECT_EQ(zvtest::text_of(a.get()), "a\\xe9\\u20ac");
}

// Calls the destroy slots directly, as would happen if reference counting errors brought a
// singleton's count to zero. Both types end the process with the same message, the one that names
// None.
TEST(ObjectText, DeallocatingNoneIsFatal) {
    std::string message;
    EXPECT_TRUE(zvtest::ends_fatally([] { ZvNone_Type.tp_destroy(Zv_None); }, &message));
    EXPECT_EQ(message, "deallocating None");
    // Cleared so that the second check cannot pass on the text left by the first.
    message.clear();
    EXPECT_TRUE(zvtest::ends_fatally(
        [] { ZvNotImplemented_Type.tp_destroy(Zv_NotImplemented); }, &message));
    EXPECT_EQ(message, "deallocating None");
}

// ---- Comparison ---------------------------------------------------------------------------

// Comparison slots that log who was asked, as "<type><op>", and decline.
std::string g_log;
// Borrowed: a test that sets it must keep the object alive and set it back to null before the
// object goes away.
ZvObject* g_answer = nullptr;  // returned instead of declining when set

// Logs the type of the object whose slot was called together with the operator it was asked for,
// separated by spaces. The log "R>= L<= R>=" thus shows both the order of the calls and which of
// them were reflected.
ZvObject* logging_compare(ZvObject* self, ZvObject*, int op) {
    // Indexed by op, so the texts must stand in the order of the ZV_CMP_ constants.
    static const char* const ops[] = {"<", "<=", "==", "!=", ">", ">="};
    if (!g_log.empty()) g_log += ' ';
    g_log += Zv_TYPE(self)->tp_name;
    g_log += ops[op];
    if (g_answer) {
        Zv_INCREF(g_answer);
        return g_answer;
    }
    // Declining makes the dispatcher go on to its next candidate, which is how the log comes to
    // show the whole sequence.
    Zv_RETURN_NOTIMPLEMENTED;
}

// Three types with the logging slot: a base, its subtype and an unrelated one. The members are
// initialised in the order they are declared, so left exists when right takes it as its base.
struct CompareTypes {
    ZvTypeInstance* left = static_type("L");
    ZvTypeInstance* right = static_type("R", left);   // a subtype of L
    ZvTypeInstance* other = static_type("U");
    CompareTypes() {
        // The slots are filled before ZvType_Ready, so that neither is left to be inherited. Left
        // also comes before right in this list, so the base is ready before its subtype.
        for (ZvTypeInstance* t : {left, right, other}) {
            t->tp_richcompare = logging_compare;
            t->tp_hash = [](ZvObject* o) { return _Zv_HashPointer(o); };
            EXPECT_EQ(ZvType_Ready(t), 0);
        }
    }
};

// Each case compares two objects whose slots decline. What remains is the fallback: equality is
// decided by identity, while an ordering raises TypeError.
TEST(RichCompare, DispatchOrder) {
    zvtest::ready_core_types();
    zvtest::ErrorGuard g;
    // Static, so that the types outlive the objects on the stack that point to them.
    static CompareTypes types;
    ZvObject l = ZV_OBJECT_HEAD_INIT(types.left);
    ZvObject l2 = ZV_OBJECT_HEAD_INIT(types.left);
    ZvObject r = ZV_OBJECT_HEAD_INIT(types.right);
    ZvObject u = ZV_OBJECT_HEAD_INIT(types.other);
    struct Case {
        ZvObject* v;
        ZvObject* w;
        int op;
        const char* log;
        // Null means that the comparison must fail with the error for unorderable types.
        ZvObject* result;
    };
    // Reflection swaps <= with >= and < with >, while == and != stay as they are. In the first
    // case R is therefore asked >= before L is asked <=. In the second, L > L2 is followed by L2 <
    // L.
    const Case cases[] = {
        // The subtype on the right is asked first, and asked again after the left.
        {&l, &r, ZV_CMP_LESS_EQUAL, "R>= L<= R>=", nullptr},
        // Equal types: the one slot is asked twice.
        {&l, &l2, ZV_CMP_GREATER, "L> L<", nullptr},
        // Unrelated types: left, then right reflected.
        {&u, &l, ZV_CMP_EQUAL, "U== L==", Zv_False},
        {&u, &u, ZV_CMP_EQUAL, "U== U==", Zv_True},
        {&u, &l, ZV_CMP_NOT_EQUAL, "U!= L!=", Zv_True},
    };
    for (const Case& c : cases) {
        // Each case starts with an empty log, so its text shows that comparison alone.
        g_log.clear();
        Ref res = Ref::steal(ZvObject_RichCompare(c.v, c.w, c.op));
        EXPECT_EQ(g_log, c.log);
        if (c.result) {
            EXPECT_EQ(res.get(), c.result);
        } else {
            EXPECT_FALSE(res);
            // The message gives the operands and the operator as the caller wrote them, not
            // reflected: the first case reads "unorderable types: L() <= R()", although R was
            // asked first.
            std::string expected = std::string("unorderable types: ") + Zv_TYPE(c.v)->tp_name +
                                   "() " + (c.op == ZV_CMP_LESS_EQUAL ? "<=" : ">") + " " +
                                   Zv_TYPE(c.w)->tp_name + "()";
            EXPECT_EQ(zvtest::take_error(), expected);
        }
    }
    g_log.clear();
}

// Identity settles == and != in the bool form before any slot is called. The object form has no
// such shortcut and reports what the slot says.
TEST(RichCompare, BoolFormShortCutsIdentityOnly) {
    zvtest::ready_core_types();
    zvtest::ErrorGuard g;
    static CompareTypes types;
    ZvObject u = ZV_OBJECT_HEAD_INIT(types.other);
    ZvObject u2 = ZV_OBJECT_HEAD_INIT(types.other);
    g_answer = Zv_False;  // the slot says an object is not equal to itself
    g_log.clear();
    // Gives 1 although the slot would answer False, and the log checked below stays empty.
    EXPECT_EQ(ZvObject_RichCompareBool(&u, &u, ZV_CMP_EQUAL), 1);
    EXPECT_EQ(ZvObject_RichCompareBool(&u, &u, ZV_CMP_NOT_EQUAL), 0);
    EXPECT_EQ(g_log, "");
    Ref direct = Ref::steal(ZvObject_RichCompare(&u, &u, ZV_CMP_EQUAL));
    EXPECT_EQ(direct.get(), Zv_False);
    // One entry is enough, because an answer other than NotImplemented ends the dispatch.
    EXPECT_EQ(g_log, "U==");
    // Other results are tested for truth.
    Ref empty = Ref::steal(ZvTuple_New(0));
    g_answer = empty.get();
    // Two distinct objects, so identity does not settle it. The slot answers with an empty tuple,
    // which is false and becomes 0. None gives 0 in the same way further down.
    EXPECT_EQ(ZvObject_RichCompareBool(&u, &u2, ZV_CMP_LESS), 0);
    g_answer = Zv_None;
    EXPECT_EQ(ZvObject_RichCompareBool(&u, &u2, ZV_CMP_EQUAL), 0);
    // Taken back before the tuple's Ref ends, since the global does not own it and later
    // comparisons would otherwise use it.
    g_answer = nullptr;
    g_log.clear();
    // A null operand is reported as SystemError and is not passed to any slot. take_error also
    // hands out the exception's type here, because the text is not checked.
    EXPECT_EQ(ZvObject_RichCompare(nullptr, &u, ZV_CMP_EQUAL), nullptr);
    ZvObject* exc = nullptr;
    zvtest::take_error(&exc);
    EXPECT_EQ(exc, ZvExc_SystemError);
}

// The classes define no comparison of their own, so equality falls back to identity and an
// ordering has nobody to answer it.
TEST(RichCompare, PlainInstancesCompareByIdentityAndAreUnorderable) {
    zvtest::ErrorGuard g;
    ClassRef a = make_class("A", {});
    ClassRef b = make_class("B", {});
    Ref x = zvtest::new_instance(a.get());
    Ref y = zvtest::new_instance(b.get());
    Ref eq = Ref::steal(ZvObject_RichCompare(x.get(), y.get(), ZV_CMP_EQUAL));
    EXPECT_EQ(eq.get(), Zv_False);
    Ref same = Ref::steal(ZvObject_RichCompare(x.get(), x.get(), ZV_CMP_EQUAL));
    EXPECT_EQ(same.get(), Zv_True);
    Ref ne = Ref::steal(ZvObject_RichCompare(x.get(), y.get(), ZV_CMP_NOT_EQUAL));
    EXPECT_EQ(ne.get(), Zv_True);
    EXPECT_EQ(ZvObject_RichCompare(x.get(), y.get(), ZV_CMP_LESS), nullptr);
    EXPECT_EQ(zvtest::take_error(), "unorderable types: A() < B()");
}

TEST(RichCompare, RecursionIsBounded) {
    zvtest::ready_core_types();
    ZvThreadState* ts = zvtest::thread_state();
    int saved = ts->recursion_level;
    // Starting at the limit makes the first nested entry exceed it, without building a deep
    // structure.
    ts->recursion_level = _Zv_CheckRecursionLimit;
    EXPECT_EQ(ZvObject_RichCompare(Zv_None, Zv_None, ZV_CMP_EQUAL), nullptr);
    ZvObject* exc = nullptr;
    zvtest::take_error(&exc);
    EXPECT_EQ(exc, ZvExc_RuntimeError);
    // The refused call must undo its own count, or each failure would leave the thread one level
    // deeper.
    EXPECT_EQ(ts->recursion_level, _Zv_CheckRecursionLimit);
    // The counter and the overflow flag belong to the thread state that later tests share, so both
    // are put back by hand.
    ts->recursion_level = saved;
    ts->recursion_overflow = 0;
}

// ---- Hashing ------------------------------------------------------------------------------

TEST(Hash, DoublesHashLikeTheIntsTheyEqual) {
    struct Case {
        double x;
        Zv_hash_t hash;
    };
    // For a fraction the mantissa is scaled by 2**31 and the exponent is added shifted left by 15.
    // 1.5 is 0.75 * 2**1, so it gives 0.75 * 2**31 = 1610612736 plus 1 << 15 = 32768, together
    // 1610645504. Whole numbers in the native range hash to themselves, except -1.
    const Case cases[] = {
        {0.0, 0},
        {-0.0, 0},
        {3.0, 3},
        {-7.0, -7},
        {-1.0, -2},  // -1 is the error result
        {4611686018427387904.0, INT64_C(4611686018427387904)},     // 2**62 stays native
        {-4611686018427387904.0, -INT64_C(4611686018427387904)},
        {0.5, 1073741824},  // 2**30 + 0 + (0 << 15)
        {1.5, 1610612736 + (1 << 15)},
        {-0.5, -1073741824},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.x);
        EXPECT_EQ(_Zv_HashDouble(c.x), c.hash);
    }
    // NaN hashes to one fixed value.
    EXPECT_EQ(_Zv_HashDouble(std::nan("")), _Zv_HashDouble(-std::nan("1")));
    // The fixed value must not be -1, which callers would take for a failed hash.
    EXPECT_NE(_Zv_HashDouble(std::nan("")), -1);
}

// Equal numbers must have equal hashes, or a float and an int that compare equal would be two
// different dict keys. This covers values outside the native range, where the hash is taken from
// an int.
TEST(Hash, LargeDoublesGoThroughInts) {
    Ref probe = Ref::steal(ZvLong_FromLong(1));
    if (!probe) GTEST_SKIP() << "the int engine has not landed";
    // The infinities equal no int, so they have fixed values of their own and cannot be checked
    // against a converted int.
    EXPECT_EQ(_Zv_HashDouble(INFINITY), 314159);
    EXPECT_EQ(_Zv_HashDouble(-INFINITY), -271828);
    // 2**63 is the first positive value that no longer fits a signed 64-bit integer. The others
    // lie further out and include a negative one, and all four are whole numbers, so the
    // conversion to int loses nothing.
    for (double x : {std::ldexp(1.0, 63), std::ldexp(1.0, 70), -std::ldexp(3.0, 64), 1e300}) {
        SCOPED_TRACE(x);
        Ref i = Ref::steal(ZvLong_FromDouble(x));
        ASSERT_TRUE(i);
        EXPECT_EQ(_Zv_HashDouble(x), ZvObject_Hash(i.get()));
    }
    // Each of these is exact as a double, so both sides hash the same number. For -1 both must
    // give -2, since -1 is kept for errors.
    for (long n : {0L, 1L, -1L, 123456789L, -(1L << 40)}) {
        Ref i = Ref::steal(ZvLong_FromLong(n));
        EXPECT_EQ(_Zv_HashDouble(static_cast<double>(n)), ZvObject_Hash(i.get()));
    }
}

// Rotating by four bits moves the last hex digit to the front: 0x123456789abcdef1 becomes
// 0x1123456789abcdef. The low bits of an aligned address are zero, and this takes them out of the
// part that picks a hash slot.
TEST(Hash, PointersRotateRightByFour) {
    auto p = reinterpret_cast<void*>(uintptr_t{0x123456789abcdef1});
    EXPECT_EQ(static_cast<uint64_t>(_Zv_HashPointer(p)), uint64_t{0x1123456789abcdef});
    // All ones rotate to themselves, which read as a signed number is -1, and that is replaced by
    // -2.
    EXPECT_EQ(_Zv_HashPointer(reinterpret_cast<void*>(~uintptr_t{0})), -2);
}

// ---- Attribute access -----------------------------------------------------------------------

TEST(Attributes, NamesMustBeStr) {
    zvtest::ready_core_types();
    Ref name = Ref::steal(ZvTuple_New(0));
    EXPECT_EQ(ZvObject_GetAttr(Zv_None, name.get()), nullptr);
    EXPECT_EQ(zvtest::take_error(), "attribute name must be string, not 'tuple'");
    EXPECT_EQ(ZvObject_SetAttr(Zv_None, name.get(), Zv_None), -1);
    EXPECT_EQ(zvtest::take_error(), "attribute name must be string, not 'tuple'");
    // The generic function is itself a slot value and can be called without ZvObject_GetAttr in
    // front of it, so it has to check the name too.
    EXPECT_EQ(ZvObject_GenericGetAttr(Zv_None, name.get()), nullptr);
    EXPECT_EQ(zvtest::take_error(), "attribute name must be string, not 'tuple'");
}

TEST(Attributes, TypesWithoutAttributeSlots) {
    zvtest::ready_core_types();
    ZvTypeInstance* t = static_type("NoAttrs");
    ASSERT_EQ(ZvType_Ready(t), 0);
    // Cleared after ZvType_Ready, which would otherwise fill both slots from object again.
    t->tp_getattr_obj = nullptr;
    t->tp_setattr_obj = nullptr;
    ZvObject obj = ZV_OBJECT_HEAD_INIT(t);
    Ref name = zvtest::str("x");
    EXPECT_EQ(ZvObject_GetAttr(&obj, name.get()), nullptr);
    EXPECT_EQ(zvtest::take_error(), "'NoAttrs' object has no attribute 'x'");
    // A null value is a deletion, and the message says so with "del .x".
    EXPECT_EQ(ZvObject_SetAttr(&obj, name.get(), nullptr), -1);
    EXPECT_EQ(zvtest::take_error(), "'NoAttrs' object has no attributes (del .x)");
    // HasAttr turns the failed lookup into 0 and leaves no error pending.
    EXPECT_EQ(ZvObject_HasAttr(&obj, name.get()), 0);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    // With a getter but still no setter the wording changes from "no attributes" to "only
    // read-only attributes", and "assign to" replaces "del" because a value is given.
    t->tp_getattr_obj = ZvObject_GenericGetAttr;
    EXPECT_EQ(ZvObject_SetAttr(&obj, name.get(), Zv_None), -1);
    EXPECT_EQ(zvtest::take_error(), "'NoAttrs' object has only read-only attributes (assign to .x)");
}

ZvObject* data_get(ZvObject*, void*) { return ZvUnicode_FromString("from the data descriptor"); }
// Fails on purpose: the -1 tells a call that reached the descriptor from a store in the instance
// dict, which gives 0.
int data_set(ZvObject*, ZvObject*, void*) {
    ZvErr_SetString(ZvExc_ValueError, "set through the descriptor");
    return -1;
}
ZvObject* method_self(ZvObject* self, ZvObject*) {
    Zv_INCREF(self);
    return self;
}

// Puts the same three names on the class and in the instance dict, reads them, then removes the
// instance entries and reads again. The two rounds show which side wins for a data descriptor, a
// method and a plain value.
TEST(Attributes, GenericLookupOrder) {
    zvtest::ErrorGuard g;
    ClassRef cls = make_class("Obj", {}, {.instance_dict = true});
    ASSERT_TRUE(cls);
    // Static, because the descriptors are created from the addresses of these entries and must not
    // outlive them.
    static ZvGetSetEntry data = {"data", data_get, data_set, nullptr, nullptr};
    static ZvMethodEntry method = {"meth", method_self, METH_NO_ARGS, nullptr};
    Ref data_descr = Ref::steal(ZvDescr_NewGetSet(cls.get(), &data));
    Ref method_descr = Ref::steal(ZvDescr_NewMethod(cls.get(), &method));
    Ref plain = zvtest::str("class value");
    ASSERT_EQ(zvtest::set_class_attr(cls.get(), "data", data_descr.get()), 0);
    ASSERT_EQ(zvtest::set_class_attr(cls.get(), "meth", method_descr.get()), 0);
    ASSERT_EQ(zvtest::set_class_attr(cls.get(), "plain", plain.get()), 0);

    Ref obj = zvtest::new_instance(cls.get());
    Ref own = zvtest::str("instance value");
    // Instance dict entries for all three names.
    for (const char* n : {"data", "meth", "plain"}) {
        Ref name = zvtest::str(n);
        // "data" is routed to data_set and fails. "meth" and "plain" have no set slot on the class
        // side, so they are stored in the instance dict.
        EXPECT_EQ(ZvObject_GenericSetAttr(obj.get(), name.get(), own.get()), n == std::string("data") ? -1 : 0);
        // Drops the error raised for "data", so that the next assignment does not start with one
        // pending.
        ZvErr_Clear();
    }
    // The dict exists by now because the two successful assignments created it.
    ZvObject* dict = *_ZvObject_GetDictPtr(obj.get());
    ASSERT_NE(dict, nullptr);
    // Written straight into the dict, since normal assignment of this name ends in the descriptor.
    ASSERT_EQ(ZvDict_SetItemString(dict, "data", own.get()), 0);

    // A data descriptor beats the instance dict, which beats a non-data descriptor.
    Ref d = Ref::steal(ZvObject_GetAttrString(obj.get(), "data"));
    EXPECT_EQ(zvtest::text_of(d.get()), "from the data descriptor");
    Ref m = Ref::steal(ZvObject_GetAttrString(obj.get(), "meth"));
    EXPECT_EQ(m.get(), own.get());
    Ref p = Ref::steal(ZvObject_GetAttrString(obj.get(), "plain"));
    EXPECT_EQ(p.get(), own.get());
    // With the instance entries gone the class's values show again: the method bound to the
    // instance, the str as it is.
    ASSERT_EQ(ZvDict_DelItemString(dict, "meth"), 0);
    ASSERT_EQ(ZvDict_DelItemString(dict, "plain"), 0);
    Ref bound = Ref::steal(ZvObject_GetAttrString(obj.get(), "meth"));
    ASSERT_TRUE(bound && ZvCFunction_Check(bound.get()));
    EXPECT_EQ(ZvCFunction_GetSelf(bound.get()), obj.get());
    Ref p2 = Ref::steal(ZvObject_GetAttrString(obj.get(), "plain"));
    EXPECT_EQ(p2.get(), plain.get());
    EXPECT_EQ(ZvObject_GetAttrString(obj.get(), "absent"), nullptr);
    EXPECT_EQ(zvtest::take_error(), "'Obj' object has no attribute 'absent'");
    EXPECT_EQ(ZvObject_HasAttrString(obj.get(), "plain"), 1);
    EXPECT_EQ(ZvObject_HasAttrString(obj.get(), "absent"), 0);
}

// The message depends on what is found. Without an instance dict, an unknown name is a missing
// attribute, while a name that the class defines without a setter is read-only.
TEST(Attributes, GenericAssignmentErrors) {
    zvtest::ErrorGuard g;
    ClassRef no_dict = make_class("Slotted", {});
    ClassRef with_dict = make_class("Open", {}, {.instance_dict = true});
    Ref plain = zvtest::str("class value");
    ASSERT_EQ(zvtest::set_class_attr(no_dict.get(), "fixed", plain.get()), 0);
    Ref a = zvtest::new_instance(no_dict.get());
    Ref b = zvtest::new_instance(with_dict.get());
    Ref x = zvtest::str("x");
    Ref fixed = zvtest::str("fixed");

    EXPECT_EQ(ZvObject_SetAttr(a.get(), x.get(), Zv_None), -1);
    EXPECT_EQ(zvtest::take_error(), "'Slotted' object has no attribute 'x'");
    EXPECT_EQ(ZvObject_SetAttr(a.get(), fixed.get(), Zv_None), -1);
    EXPECT_EQ(zvtest::take_error(), "'Slotted' object attribute 'fixed' is read-only");

    // Deleting from an instance whose dict does not exist yet, then from one without the key.
    EXPECT_EQ(ZvObject_SetAttr(b.get(), x.get(), nullptr), -1);
    EXPECT_EQ(zvtest::take_error(), "'Open' object has no attribute 'x'");
    // The class Open has no "fixed" of its own. The name goes into the instance dict, which this
    // first store creates.
    EXPECT_EQ(ZvObject_SetAttr(b.get(), fixed.get(), Zv_None), 0);
    EXPECT_NE(*_ZvObject_GetDictPtr(b.get()), nullptr);
    ZvObject* exc = nullptr;
    EXPECT_EQ(ZvObject_SetAttr(b.get(), x.get(), nullptr), -1);
    // Once the dict exists, deleting an absent key gives just the key as the message, but the
    // exception is still an AttributeError.
    EXPECT_EQ(zvtest::take_error(&exc), "x");
    EXPECT_EQ(exc, ZvExc_AttributeError);
    EXPECT_EQ(ZvObject_SetAttr(b.get(), fixed.get(), nullptr), 0);
}

// Sets the size fields by hand on a type that is not readied, and works out the dict's place for a
// made-up object in a local buffer.
TEST(Attributes, NegativeDictOffsetCountsFromTheEnd) {
    ZvTypeInstance* t = static_type("VarSized");
    t->tp_basicsize = 24;
    t->tp_itemsize = 4;
    t->tp_dictoffset = -8;
    // Aligned to 8 because the dict pointer lies on such a boundary. 64 bytes leave room beyond
    // the 40 that the object takes.
    alignas(8) char storage[64] = {};
    auto* obj = reinterpret_cast<ZvVarSizeObject*>(storage);
    obj->base.type = t;
    // The count may be negative and its magnitude is used: three items of 4 bytes after 24 make
    // 36, which rounds up to 40, and the offset of -8 then points to byte 32 in both rounds.
    for (Zv_ssize_t n : {3, -3}) {
        obj->item_count = n;  // 24 + 12 rounds up to 40
        EXPECT_EQ(reinterpret_cast<char*>(_ZvObject_GetDictPtr(&obj->base)), storage + 32);
    }
    // An offset of zero means that instances have no dict, so there is no address to give.
    t->tp_dictoffset = 0;
    EXPECT_EQ(_ZvObject_GetDictPtr(&obj->base), nullptr);
}

// ---- Truth --------------------------------------------------------------------------------

TEST(Truth, FirstAvailableSlotDecides) {
    zvtest::ready_core_types();
    // Slots that are not named in the initialiser are null, so each table offers exactly one
    // function.
    static ZvNumberSlots says_false = {.nb_bool = [](ZvObject*) { return 0; }};
    static ZvMappingSlots five = {.mp_len = [](ZvObject*) -> Zv_ssize_t { return 5; }};
    static ZvMappingSlots failing = {.mp_len = [](ZvObject*) -> Zv_ssize_t {
        ZvErr_SetString(ZvExc_ValueError, "no length");
        return -1;
    }};
    static ZvSequenceSlots empty = {.sq_len = [](ZvObject*) -> Zv_ssize_t { return 0; }};
    struct Case {
        ZvNumberSlots* number;
        ZvMappingSlots* mapping;
        ZvSequenceSlots* sequence;
        int truth;
    };
    // The number slot goes before the mapping length, and that before the sequence length. In the
    // first case false wins over a length of 5, in the second 5 wins over an empty sequence. With
    // no slot at all an object is true.
    const Case cases[] = {
        {&says_false, &five, nullptr, 0},
        {nullptr, &five, &empty, 1},
        {nullptr, nullptr, &empty, 0},
        {nullptr, nullptr, nullptr, 1},
        {nullptr, &failing, nullptr, -1},
    };
    for (const Case& c : cases) {
        // A new type for each case, and not readied, so the slots stay exactly as the case gives
        // them and nothing is inherited.
        ZvTypeInstance* t = static_type("Truthy");
        t->tp_number_slots = c.number;
        t->tp_mapping_slots = c.mapping;
        t->tp_sequence_slots = c.sequence;
        ZvObject obj = ZV_OBJECT_HEAD_INIT(t);
        EXPECT_EQ(ZvObject_IsTrue(&obj), c.truth);
        // An error must pass through as -1. Plain negation would turn it into 0 and hide it.
        EXPECT_EQ(ZvObject_Not(&obj), c.truth < 0 ? -1 : !c.truth);
        if (c.truth < 0) {
            EXPECT_EQ(zvtest::take_error(), "no length");
        }
    }
    EXPECT_EQ(ZvObject_IsTrue(Zv_None), 0);
    EXPECT_EQ(ZvObject_IsTrue(Zv_True), 1);
    EXPECT_EQ(ZvObject_IsTrue(Zv_False), 0);
}

// Null is accepted and counts as not callable. A type is callable because calling it creates an
// instance, while a str is not.
TEST(Truth, CallableCheck) {
    zvtest::ready_core_types();
    Ref s = zvtest::str("x");
    EXPECT_EQ(ZvCallable_Check(nullptr), 0);
    EXPECT_EQ(ZvCallable_Check(as_obj(&ZvList_Type)), 1);
    EXPECT_EQ(ZvCallable_Check(s.get()), 0);
}

// ---- bool -----------------------------------------------------------------------------------

TEST(Bool, OperatorsOnBoolsGiveBools) {
    zvtest::ready_core_types();
    // The slots are called directly, so the results come from bool's own functions without
    // operator dispatch in between.
    ZvNumberSlots* n = ZvBool_Type.tp_number_slots;
    struct Case {
        ZvBinaryFn op;
        ZvObject* a;
        ZvObject* b;
        ZvObject* result;
    };
    const Case cases[] = {
        {n->nb_and, Zv_True, Zv_True, Zv_True},   {n->nb_and, Zv_True, Zv_False, Zv_False},
        {n->nb_or, Zv_False, Zv_True, Zv_True},   {n->nb_or, Zv_False, Zv_False, Zv_False},
        {n->nb_xor, Zv_True, Zv_True, Zv_False},  {n->nb_xor, Zv_True, Zv_False, Zv_True},
    };
    for (const Case& c : cases) {
        Ref r = Ref::steal(c.op(c.a, c.b));
        // Compared by identity, since the results must be the two singletons and not ints of equal
        // value.
        EXPECT_EQ(r.get(), c.result);
    }
    Ref two = Ref::steal(ZvLong_FromLong(2));
    if (!two) return;  // True & 2 needs the int engine
    // With one operand that is no bool the operation is done on ints: 1 & 2 is 0, and the result
    // is the int 0, not False.
    Ref r = Ref::steal(n->nb_and(Zv_True, two.get()));
    ASSERT_TRUE(r);
    EXPECT_EQ(Zv_TYPE(r.get()), &ZvLong_Type);
    EXPECT_EQ(ZvLong_AsLong(r.get()), 0);
}

TEST(Bool, ConstructorTakesOneOptionalArgument) {
    zvtest::ready_core_types();
    Ref none = Ref::steal(ZvTuple_New(0));
    Ref r0 = Ref::steal(ZvObject_Call(as_obj(&ZvBool_Type), none.get(), nullptr));
    EXPECT_EQ(r0.get(), Zv_False);
    // This is the argument tuple, and its one item is the empty tuple. The call is bool(()), which
    // is False.
    Ref full = Ref::steal(ZvTuple_Pack(1, none.get()));
    Ref r1 = Ref::steal(ZvObject_Call(as_obj(&ZvBool_Type), full.get(), nullptr));
    EXPECT_EQ(r1.get(), Zv_False);
    Ref kwargs = Ref::steal(ZvDict_New());
    // The keyword x gets the one-item tuple itself, which is not empty, so this call gives True.
    ASSERT_EQ(ZvDict_SetItemString(kwargs.get(), "x", full.get()), 0);
    Ref r2 = Ref::steal(ZvObject_Call(as_obj(&ZvBool_Type), none.get(), kwargs.get()));
    EXPECT_EQ(r2.get(), Zv_True);
    Ref two = Ref::steal(ZvTuple_Pack(2, Zv_None, Zv_None));
    EXPECT_EQ(ZvObject_Call(as_obj(&ZvBool_Type), two.get(), nullptr), nullptr);
    ZvObject* exc = nullptr;
    zvtest::take_error(&exc);
    EXPECT_EQ(exc, ZvExc_TypeError);
}

// ---- dir and the repr guard ---------------------------------------------------------------

bool sort_available() {
    // Sorting an empty list is enough to see whether sort works. A failure is cleared, so that a
    // skipped test leaves no error behind.
    Ref l = Ref::steal(ZvList_New(0));
    bool ok = ZvList_Sort(l.get()) == 0;
    ZvErr_Clear();
    return ok;
}

// A null list gives no names, so a failed listing shows up as missing names and not as a crash.
std::vector<std::string> names_of(ZvObject* list) {
    std::vector<std::string> out;
    for (Zv_ssize_t i = 0; list && i < ZvList_GET_SIZE(list); i++)
        out.push_back(zvtest::text_of(ZvList_GET_ITEM(list, i)));
    return out;
}

bool contains(const std::vector<std::string>& v, const char* s) {
    // Comparing a std::string with a C string compares the text, not the pointers.
    for (const auto& x : v)
        if (x == s) return true;
    return false;
}

// dir of a class collects names along its bases up to object. dir of an instance adds the
// instance's own names to those of its class.
TEST(Dir, ClassesListTheirBasesNamesAndInstancesTheirOwn) {
    zvtest::ready_core_types();
    if (!sort_available()) GTEST_SKIP() << "list sort has not landed";
    ClassRef a = make_class("A", {}, {.instance_dict = true});
    // B takes the instance dict from A, which is what lets "gamma" be set on an instance below.
    ClassRef b = make_class("B", {a.get()});
    Ref v = zvtest::str("v");
    ASSERT_EQ(zvtest::set_class_attr(a.get(), "alpha", v.get()), 0);
    ASSERT_EQ(zvtest::set_class_attr(b.get(), "beta", v.get()), 0);
    {
        // The listing merges each class's __dict__ and walks __bases__.
        Ref cdict = Ref::steal(ZvObject_GetAttrString(b.obj(), "__dict__"));
        Ref bases = Ref::steal(ZvObject_GetAttrString(b.obj(), "__bases__"));
        if (!cdict || !bases) {
            ZvErr_Clear();
            GTEST_SKIP() << "class __dict__ and __bases__ have not landed";
        }
    }
    Ref listing = Ref::steal(ZvObject_Dir(b.obj()));
    ASSERT_TRUE(listing);
    auto names = names_of(listing.get());
    EXPECT_TRUE(contains(names, "alpha"));
    EXPECT_TRUE(contains(names, "beta"));
    EXPECT_TRUE(contains(names, "__class__"));  // from object
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));

    Ref obj = zvtest::new_instance(b.get());
    ASSERT_EQ(ZvObject_SetAttrString(obj.get(), "gamma", v.get()), 0);
    Ref own = Ref::steal(ZvObject_Dir(obj.get()));
    auto inst = names_of(own.get());
    EXPECT_TRUE(contains(inst, "gamma"));
    // "alpha" is defined on A, so an instance of B lists names from the whole chain of classes.
    EXPECT_TRUE(contains(inst, "alpha"));
}

TEST(Dir, WithoutAFrameFails) {
    zvtest::ready_core_types();
    // Null asks for the names in the running frame, so the error can be seen only when no frame is
    // running.
    if (ZvEval_GetLocals()) GTEST_SKIP() << "a frame is running";
    EXPECT_EQ(ZvObject_Dir(nullptr), nullptr);
    EXPECT_EQ(zvtest::take_error(), "frame does not exist");
}

// Enter records an object for the current thread and gives 0, or 1 if it is already recorded,
// which tells a repr that it has run into itself. Only an Enter that gave 0 needs a matching
// Leave.
TEST(ReprGuard, EnterReportsReentryUntilLeft) {
    zvtest::ErrorGuard g;
    Ref a = Ref::steal(ZvList_New(0));
    Ref b = Ref::steal(ZvList_New(0));
    EXPECT_EQ(Zv_ReprEnter(a.get()), 0);
    EXPECT_EQ(Zv_ReprEnter(b.get()), 0);
    EXPECT_EQ(Zv_ReprEnter(a.get()), 1);
    Zv_ReprLeave(a.get());
    // Leaving a removes that entry alone: b, entered after it, is still recorded.
    EXPECT_EQ(Zv_ReprEnter(b.get()), 1);
    EXPECT_EQ(Zv_ReprEnter(a.get()), 0);
    Zv_ReprLeave(a.get());
    Zv_ReprLeave(b.get());
    EXPECT_EQ(Zv_ReprEnter(b.get()), 0);
    Zv_ReprLeave(b.get());
    Zv_ReprLeave(b.get());  // not there: nothing happens
    // The record is a list in the thread's dict. It stays there when the last object has left, so
    // it is expected to be empty and not absent.
    ZvObject* list = ZvDict_GetItemString(ZvThreadState_GetDict(), "Zv_Repr");
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(ZvList_GET_SIZE(list), 0);
}

// Leave must cope with something other than a list under its key. It neither raises nor replaces
// the value.
TEST(ReprGuard, AStoredNonListIsLeftAlone) {
    zvtest::ErrorGuard g;
    ZvObject* dict = ZvThreadState_GetDict();
    ASSERT_EQ(ZvDict_SetItemString(dict, "Zv_Repr", Zv_None), 0);
    Ref a = Ref::steal(ZvList_New(0));
    Zv_ReprLeave(a.get());
    EXPECT_EQ(ZvDict_GetItemString(dict, "Zv_Repr"), Zv_None);
    // Removes the None again, so that later reprs on this thread do not find it where the list
    // belongs.
    ASSERT_EQ(ZvDict_DelItemString(dict, "Zv_Repr"), 0);
}

// ---- Slot functions are compared by identity -------------------------------------------------

TEST(SlotFunctions, AreDistinct) {
    // Slots are told apart by address, so two functions sharing one would be mistaken for each
    // other. That can happen when a linker merges functions with identical code.
    const void* fns[] = {
        reinterpret_cast<const void*>(ZvObject_GenericGetAttr),
        reinterpret_cast<const void*>(ZvObject_GenericSetAttr),
        reinterpret_cast<const void*>(ZvObject_HashNotImplemented),
        reinterpret_cast<const void*>(ZvObject_SelfIter),
        reinterpret_cast<const void*>(_ZvObject_NextNotImplemented),
        reinterpret_cast<const void*>(ZvType_GenericAlloc),
        reinterpret_cast<const void*>(ZvType_GenericNew),
        reinterpret_cast<const void*>(ZvObject_Free),
        reinterpret_cast<const void*>(ZvObject_GC_Del),
        reinterpret_cast<const void*>(_Zv_HashPointer),
        reinterpret_cast<const void*>(_ZvType_GetAttr),
        reinterpret_cast<const void*>(_ZvType_SetAttr),
    };
    // Starting j after i compares each pair once, 66 pairs for the 12 functions. The indices in
    // the message tell which two collided.
    for (size_t i = 0; i < std::size(fns); i++)
        for (size_t j = i + 1; j < std::size(fns); j++) EXPECT_NE(fns[i], fns[j]) << i << " " << j;
}

}  // namespace
