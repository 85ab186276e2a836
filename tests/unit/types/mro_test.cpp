// Method resolution order: the merge, its errors, metatype orders and __bases__ assignment.
#include "types/type_fixture.hpp"

using zv::Ref;
using zvtest::as_obj;
using zvtest::as_type;
using zvtest::ClassRef;
using zvtest::make_class;
using zvtest::type_names;

namespace {

// Returns a new one-item list, or null with the error set. If the append fails the half-made list
// is released first.
ZvObject* list_of1(ZvObject* item) {
    ZvObject* l = ZvList_New(0);
    if (l && ZvList_Append(l, item) < 0) Zv_CLEAR(l);
    return l;
}

// For C(A, B) the merge works on [A, object], [B, object] and [A, B]. A is taken first, object has
// to wait because it is still in the tail of B's list, then B and finally object follow.
TEST(Mro, MergeKeepsEveryBasesOrder) {
    zvtest::ErrorGuard g;
    ClassRef a = make_class("A", {});
    ClassRef b = make_class("B", {});
    ClassRef c = make_class("C", {a.get(), b.get()});
    ASSERT_TRUE(c);
    EXPECT_EQ(type_names(c.get()->tp_mro), "C A B object");

    // A diamond lists the shared base once, after both sides.
    ClassRef left = make_class("Left", {a.get()});
    ClassRef right = make_class("Right", {a.get()});
    // After Left, A cannot come next because it is still in the tail of [Right, A, object]. Right
    // is taken first, and then A is free.
    ClassRef diamond = make_class("Diamond", {left.get(), right.get()});
    ASSERT_TRUE(diamond);
    EXPECT_EQ(type_names(diamond.get()->tp_mro), "Diamond Left Right A object");

    // The mro method gives the same order as a new list.
    Ref list = Ref::steal(_ZvType_DefaultMRO(diamond.get()));
    // The method hands back a list that the caller owns, while tp_mro holds a tuple, so the result
    // is converted before the names are compared.
    ASSERT_TRUE(list && ZvList_CheckExact(list.get()));
    Ref as_tuple = Ref::steal(ZvList_AsTuple(list.get()));
    EXPECT_EQ(type_names(as_tuple.get()), "Diamond Left Right A object");
}

// A repeated base gets its own message before any merge conflict is reported. The failed
// make_class yields an empty ClassRef.
TEST(Mro, DuplicateBaseIsRejected) {
    ClassRef a = make_class("A", {});
    EXPECT_FALSE(make_class("Twice", {a.get(), a.get()}));
    EXPECT_EQ(zvtest::take_error(), "duplicate base class A");
}

TEST(Mro, ConflictNamesTheHeadsThatCouldNotBePlaced) {
    ClassRef x = make_class("X", {});
    ClassRef y = make_class("Y", {x.get()});
    ASSERT_TRUE(y);
    // The lists are [X, object], [Y, X, object] and [X, Y]. X is in the tail of the second and Y
    // in the tail of the third, so no head can be placed and both are named.
    EXPECT_FALSE(make_class("Z", {x.get(), y.get()}));
    std::string msg = zvtest::take_error();
    const std::string prefix = "Cannot create a consistent method resolution\norder (MRO) for bases ";
    ASSERT_EQ(msg.compare(0, prefix.size(), prefix), 0) << msg;
    // The heads come in the order of a dict used as a set.
    std::string heads = msg.substr(prefix.size());
    EXPECT_TRUE(heads == "X, Y" || heads == "Y, X") << heads;
}

// Metatypes whose mro method returns what a test asks for.
ZvObject* g_mro_extra = nullptr;   // appended after the class when set
bool g_mro_only_self = false;      // the order holds the class alone
bool g_mro_fails = false;          // the method raises

// The globals are read on each call, so a test can change what an existing class answers when its
// order is recomputed. Failure takes precedence, then the class alone, then the extra item. With
// nothing set the default order is returned.
ZvObject* custom_mro(ZvObject* self, ZvObject*) {
    if (g_mro_fails) {
        ZvErr_SetString(ZvExc_RuntimeError, "mro refused");
        return nullptr;
    }
    if (g_mro_only_self) return list_of1(self);
    if (g_mro_extra) {
        ZvObject* l = list_of1(self);
        if (l && ZvList_Append(l, g_mro_extra) < 0) Zv_CLEAR(l);
        return l;
    }
    return _ZvType_DefaultMRO(as_type(self));
}

// Built on the first call and shared by the tests, since its behaviour is steered by the globals
// and not by the type itself.
ZvTypeInstance* custom_metatype() {
    static ZvMethodEntry methods[] = {
        {"mro", custom_mro, METH_NO_ARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static ZvTypeInstance* meta = nullptr;
    if (!meta) {
        meta = zvtest::static_type("Meta", &ZvType_Type);
        meta->tp_method_entries = methods;
        if (ZvType_Ready(meta) < 0) return nullptr;
    }
    return meta;
}

// Resets the globals when the scope ends, also when an ASSERT leaves the test early. Otherwise a
// later test would create its classes with these settings.
struct MroState {
    ~MroState() {
        g_mro_extra = nullptr;
        g_mro_only_self = false;
        g_mro_fails = false;
    }
};

// The items that a custom mro method returns are checked while the class is being created. A str
// is no class, and tuple is one whose instance layout a class derived from plain object does not
// share.
TEST(Mro, MetatypeOrderIsValidated) {
    ZvTypeInstance* meta = custom_metatype();
    ASSERT_NE(meta, nullptr);
    MroState reset;
    Ref text = zvtest::str("not a class");
    struct Case {
        ZvObject* extra;
        const char* message;
    };
    const Case cases[] = {
        {text.get(), "mro() returned a non-class ('str')"},
        {as_obj(&ZvTuple_Type), "mro() returned base with unsuitable layout ('tuple')"},
    };
    for (const Case& c : cases) {
        // The global borrows the pointer. The str is kept alive by its Ref for the whole loop.
        g_mro_extra = c.extra;
        EXPECT_FALSE(make_class("Odd", {}, {.metatype = meta}));
        EXPECT_EQ(zvtest::take_error(), c.message);
    }
    g_mro_extra = nullptr;
    ClassRef ok = make_class("Fine", {}, {.metatype = meta});
    ASSERT_TRUE(ok);
    EXPECT_EQ(type_names(ok.get()->tp_mro), "Fine object");
    // A custom mro method alone does not cost a class its cache eligibility, as long as the order
    // it returns contains the bases.
    EXPECT_TRUE(ZvType_HasFeature(ok.get(), ZV_TYPE_HAS_VERSION));
}

TEST(Mro, OrderWithoutObjectLosesCacheEligibilityButWorks) {
    zvtest::ErrorGuard g;
    ZvTypeInstance* meta = custom_metatype();
    ASSERT_NE(meta, nullptr);
    MroState reset;
    // Must be set before make_class, because the order is computed while the class is created.
    g_mro_only_self = true;
    ClassRef lone = make_class("Lone", {}, {.metatype = meta});
    ASSERT_TRUE(lone);
    EXPECT_EQ(type_names(lone.get()->tp_mro), "Lone");
    EXPECT_FALSE(ZvType_HasFeature(lone.get(), ZV_TYPE_HAS_VERSION));

    Ref value = zvtest::str("v");
    // No ZvType_Modified is needed after this direct write, since lookups on this class are not
    // cached.
    ASSERT_EQ(ZvDict_SetItemString(lone.get()->tp_dict, "attr", value.get()), 0);
    Ref name = Ref::steal(ZvUnicode_InternFromString("attr"));
    EXPECT_EQ(_ZvType_Lookup(lone.get(), name.get()), value.get());
    EXPECT_FALSE(ZvType_HasFeature(lone.get(), ZV_TYPE_VERSION_VALID));
    // object is not on its MRO, so object's attributes are not found.
    Ref repr = Ref::steal(ZvUnicode_InternFromString("__repr__"));
    EXPECT_EQ(_ZvType_Lookup(lone.get(), repr.get()), nullptr);
}

// ---- __bases__ assignment ----------------------------------------------------------------

int assign_bases(ZvTypeInstance* cls, ZvObject* value) {
    // Goes through ordinary attribute assignment on the class. A null value asks for deletion, and
    // failure gives -1 with the error set.
    Ref name = zvtest::str("__bases__");
    return ZvObject_SetAttr(as_obj(cls), name.get(), value);
}

// Moves C from A to B while D derives from C, so the new order has to reach D although only C was
// assigned.
TEST(Bases, AssignmentRecomputesSubclassesAndMovesRegistration) {
    zvtest::ErrorGuard g;
    ClassRef a = make_class("A", {});
    ClassRef b = make_class("B", {});
    ClassRef c = make_class("C", {a.get()});
    ClassRef d = make_class("D", {c.get()});
    ASSERT_TRUE(d);
    Ref bases = zvtest::tuple_of({b.get()});
    ASSERT_EQ(assign_bases(c.get(), bases.get()), 0);
    EXPECT_EQ(c.get()->tp_base, b.get());
    EXPECT_EQ(type_names(c.get()->tp_bases), "B");
    EXPECT_EQ(type_names(c.get()->tp_mro), "C B object");
    EXPECT_EQ(type_names(d.get()->tp_mro), "D C B object");
    // A's list still exists but is empty: C was taken out of it when it was registered with B.
    EXPECT_EQ(ZvList_GET_SIZE(a.get()->tp_subclasses), 0);
    ASSERT_EQ(ZvList_GET_SIZE(b.get()->tp_subclasses), 1);
    // Subclasses are registered through weak references, so a base does not keep its subclasses
    // alive.
    EXPECT_EQ(ZvWeakref_GET_OBJECT(ZvList_GET_ITEM(b.get()->tp_subclasses, 0)), c.obj());

    // Lookups through the subclass see the new base at once.
    Ref value = zvtest::str("from B");
    ASSERT_EQ(zvtest::set_class_attr(b.get(), "marker", value.get()), 0);
    Ref name = Ref::steal(ZvUnicode_InternFromString("marker"));
    EXPECT_EQ(_ZvType_Lookup(d.get(), name.get()), value.get());
}

// D1 and E1 use the plain metatype and can be recomputed, while D2 fails in its own mro method.
// Orders already replaced by then must be put back along with C's base and bases.
TEST(Bases, FailingSubclassRestoresEveryOrder) {
    ZvTypeInstance* meta = custom_metatype();
    ASSERT_NE(meta, nullptr);
    MroState reset;
    ClassRef a = make_class("A", {});
    ClassRef b = make_class("B", {});
    ClassRef c = make_class("C", {a.get()});
    ClassRef d1 = make_class("D1", {c.get()});
    ClassRef e1 = make_class("E1", {d1.get()});
    ClassRef d2 = make_class("D2", {c.get()}, {.metatype = meta});
    ASSERT_TRUE(d2);
    // Borrowed pointers, compared by address later: the very same tuples must be back in place,
    // not equal new ones.
    ZvObject* c_mro = c.get()->tp_mro;
    ZvObject* d1_mro = d1.get()->tp_mro;
    ZvObject* e1_mro = e1.get()->tp_mro;

    // Set only after D2 exists, as creating D2 calls the same method.
    g_mro_fails = true;
    Ref bases = zvtest::tuple_of({b.get()});
    EXPECT_EQ(assign_bases(c.get(), bases.get()), -1);
    EXPECT_EQ(zvtest::take_error(), "mro refused");
    EXPECT_EQ(c.get()->tp_base, a.get());
    EXPECT_EQ(type_names(c.get()->tp_bases), "A");
    EXPECT_EQ(c.get()->tp_mro, c_mro);
    EXPECT_EQ(d1.get()->tp_mro, d1_mro);
    EXPECT_EQ(e1.get()->tp_mro, e1_mro);
    EXPECT_EQ(type_names(e1.get()->tp_mro), "E1 D1 C A object");
    EXPECT_EQ(type_names(d2.get()->tp_mro), "D2 C A object");
    ZvObject* b_subs = b.get()->tp_subclasses;
    // Either state is fine here: the list was not made at all, or C was removed from it again.
    EXPECT_TRUE(!b_subs || ZvList_GET_SIZE(b_subs) == 0);
    EXPECT_EQ(ZvList_GET_SIZE(a.get()->tp_subclasses), 1);
}

// Sub derives from C, so using it as a base closes a loop, just as C itself does. The list case
// holds a valid class and is refused for not being a tuple.
TEST(Bases, InvalidAssignmentsAreRejected) {
    ClassRef a = make_class("A", {});
    ClassRef c = make_class("C", {a.get()});
    ClassRef sub = make_class("Sub", {c.get()});
    ASSERT_TRUE(sub);
    Ref empty = Ref::steal(ZvTuple_New(0));
    Ref cyclic = zvtest::tuple_of({sub.get()});
    Ref self = zvtest::tuple_of({c.get()});
    Ref text = zvtest::str("x");
    Ref with_str = Ref::steal(ZvTuple_Pack(1, text.get()));
    Ref list = Ref::steal(list_of1(a.obj()));
    struct Case {
        ZvObject* value;
        const char* message;
    };
    const Case cases[] = {
        {empty.get(), "can only assign non-empty tuple to C.__bases__, not ()"},
        {cyclic.get(), "a __bases__ item causes an inheritance cycle"},
        {self.get(), "a __bases__ item causes an inheritance cycle"},
        {with_str.get(), "C.__bases__ must be tuple of old- or new-style classes, not 'str'"},
        {list.get(), "can only assign tuple to C.__bases__, not list"},
        {nullptr, "can't delete C.__bases__"},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(assign_bases(c.get(), k.value), -1);
        EXPECT_EQ(zvtest::take_error(), k.message);
        // Checked after each case, so a refused value must leave the order as it was before the
        // next one is tried.
        EXPECT_EQ(type_names(c.get()->tp_mro), "C A object");
    }
    Ref bases = zvtest::tuple_of({a.get()});
    // Called directly because attribute assignment on a built-in type is refused earlier with
    // another message. The tuple is valid, so the refusal is about list itself.
    EXPECT_EQ(_ZvType_SetBases(&ZvList_Type, bases.get()), -1);
    EXPECT_EQ(zvtest::take_error(), "can't set list.__bases__");
}

}  // namespace
