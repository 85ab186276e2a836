// Type readiness: the core types at start-up and the inheritance rules for static types.
#include <cstring>

#include "types/type_fixture.hpp"

using zv::Ref;
using zvtest::as_obj;
using zvtest::as_type;

namespace {

using zvtest::static_type;
using zvtest::tuple_of;

// Checks how a type record becomes usable: the tests build zeroed static records, fill in the
// fields under test, call ZvType_Ready and read back slots, flags, dict and MRO. The core types
// are checked as start-up leaves them, and one test spoils the zip record, provokes the fatal path
// and puts the record back. Classes that must be released come from make_class, since static
// records stay for the life of the process. Inputs have to be in place before readying, because a
// second call changes nothing. Expected failures are read with take_error, which also clears the
// pending exception.
ZvTypeInstance* dict_entry_type(ZvTypeInstance* t, const char* name) {
    ZvObject* v = ZvDict_GetItemString(t->tp_dict, name);
    return v ? Zv_TYPE(v) : nullptr;
}

TEST(CoreTypes, AllFortyFourAreReadyWithDictMroAndDoc) {
    zvtest::ready_core_types();
    ZvTypeInstance* const core[] = {
        &ZvType_Type, &_ZvWeakref_RefType, &_ZvWeakref_CallableProxyType,
        &_ZvWeakref_ProxyType, &ZvBool_Type, &ZvByteArray_Type, &ZvBytes_Type, &ZvList_Type,
        &ZvNone_Type, &ZvEllipsis_Type, &ZvNotImplemented_Type, &ZvTraceBack_Type,
        &ZvSuper_Type, &ZvBaseObject_Type, &ZvRange_Type, &ZvDict_Type, &ZvSet_Type,
        &ZvUnicode_Type, &ZvSlice_Type, &ZvStaticMethod_Type, &ZvComplex_Type, &ZvFloat_Type,
        &ZvLong_Type, &ZvFrozenSet_Type, &ZvProperty_Type, &ZvMemoryView_Type, &ZvTuple_Type,
        &ZvEnum_Type, &ZvReversed_Type, &ZvStdPrinter_Type, &ZvCode_Type, &ZvFrame_Type,
        &ZvCFunction_Type, &ZvMethod_Type, &ZvFunction_Type, &ZvDictProxy_Type, &ZvGen_Type,
        &ZvGetSetDescr_Type, &ZvWrapperDescr_Type, &ZvMemberDescr_Type, &ZvFilter_Type,
        &ZvMap_Type, &ZvZip_Type,
    };
    for (ZvTypeInstance* t : core) {
        SCOPED_TRACE(t->tp_name);
        EXPECT_TRUE(ZvType_HasFeature(t, ZV_TYPE_READY));
        EXPECT_FALSE(ZvType_HasFeature(t, ZV_TYPE_READYING));
        ASSERT_NE(t->tp_dict, nullptr);
        EXPECT_NE(ZvDict_GetItemString(t->tp_dict, "__doc__"), nullptr);
        ASSERT_NE(t->tp_mro, nullptr);
        Zv_ssize_t n = ZvTuple_GET_SIZE(t->tp_mro);
        // The MRO starts with the type and ends with object; for object itself n is 1 and both
        // checks read the same entry.
        EXPECT_EQ(ZvTuple_GET_ITEM(t->tp_mro, 0), as_obj(t));
        EXPECT_EQ(ZvTuple_GET_ITEM(t->tp_mro, n - 1), as_obj(&ZvBaseObject_Type));
        EXPECT_NE(t->tp_hash, nullptr);
    }
    EXPECT_EQ(zvtest::type_names(ZvBool_Type.tp_mro), "bool int object");
    // The root has an empty bases tuple, not a null one, and a null tp_base, which ends a walk
    // along the base chain.
    EXPECT_EQ(ZvTuple_GET_SIZE(ZvBaseObject_Type.tp_bases), 0);
    EXPECT_EQ(ZvBaseObject_Type.tp_base, nullptr);
    // Type objects are hashable by identity, dicts are not.
    EXPECT_EQ(ZvType_Type.tp_hash, ZvBaseObject_Type.tp_hash);
    EXPECT_EQ(ZvDict_Type.tp_hash, ZvObject_HashNotImplemented);
}

TEST(CoreTypes, FailureIsFatalWithTheTypesMessage) {
    zvtest::ready_core_types();
    // zip is readied last; make it unreadiable once, then put its record back.
    ZvTypeInstance saved;
    // A bytewise copy keeps the record's pointers without touching reference counts, so the old
    // tp_dict must stay untouched until it is copied back.
    std::memcpy(&saved, &ZvZip_Type, sizeof saved);
    // Without READY the next start-up pass works on zip again, and the null tp_dict makes it
    // create a new dict instead of writing into the saved one.
    ZvZip_Type.tp_flags &= ~ZV_TYPE_READY;
    ZvZip_Type.tp_dict = nullptr;
    // Collected and subclassable together with the plain ZvObject_Free is the combination that
    // readying refuses; CollectedBaseTypeNeedsAProperFree checks the same rule without the fatal
    // step.
    ZvZip_Type.tp_flags |= ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE;
    ZvZip_Type.tp_free = ZvObject_Free;
    std::string message;
    zvtest::StderrCapture cap;
    // The other core types are still READY, so the pass leaves them alone and fails at zip.
    EXPECT_TRUE(zvtest::ends_fatally([] { _Zv_ReadyTypes(); }, &message));
    EXPECT_EQ(message, "Can't initialize zip type");
    // The fatal routine reports the pending error that caused it.
    EXPECT_NE(cap.text().find("TypeError: type 'zip' participates in gc and is a base type "
                              "but has inappropriate tp_free slot"),
              std::string::npos);
    ZvErr_Clear();
    // The order matters: after the copy this field would hold the saved dict, and clearing it
    // would strip zip of the dict it needs.
    Zv_CLEAR(ZvZip_Type.tp_dict);  // made by the failed attempt; the saved record has its own
    std::memcpy(&ZvZip_Type, &saved, sizeof saved);
}

TEST(TypeReady, ReadyTypeIsLeftAlone) {
    zvtest::ErrorGuard g;
    ZvTypeInstance* t = static_type("Once");
    ASSERT_EQ(ZvType_Ready(t), 0);
    ZvObject* dict = t->tp_dict;
    ZvObject* mro = t->tp_mro;
    // tp_doc was null on the first call, which stored None under __doc__; the second call returns
    // early, so this text never reaches the dict.
    t->tp_doc = "changed later";
    ASSERT_EQ(ZvType_Ready(t), 0);
    EXPECT_EQ(t->tp_dict, dict);
    EXPECT_EQ(t->tp_mro, mro);
    EXPECT_EQ(ZvDict_GetItemString(dict, "__doc__"), Zv_None);
}

TEST(TypeReady, DefaultsBaseBasesMetatypeAndDoc) {
    zvtest::ErrorGuard g;
    ZvTypeInstance* t = static_type("Plain");
    // With the header's type cleared too, the record names neither base nor metatype, and readying
    // has to supply both: object and type.
    t->ob_base.base.type = nullptr;
    t->tp_doc = "plain doc";
    ASSERT_EQ(ZvType_Ready(t), 0);
    EXPECT_EQ(t->tp_base, &ZvBaseObject_Type);
    EXPECT_EQ(zvtest::type_names(t->tp_bases), "object");
    EXPECT_EQ(Zv_TYPE(t), &ZvType_Type);
    EXPECT_EQ(zvtest::type_names(t->tp_mro), "Plain object");
    EXPECT_EQ(zvtest::text_of(ZvDict_GetItemString(t->tp_dict, "__doc__")), "plain doc");
    EXPECT_EQ(t->tp_getattr_obj, ZvObject_GenericGetAttr);
    EXPECT_EQ(t->tp_basicsize, static_cast<Zv_ssize_t>(sizeof(ZvObject)));
}

ZvObject* fixture_new(ZvTypeInstance* type, ZvObject*, ZvObject*) {
    return ZvType_GenericAlloc(type, 0);
}

// A static type directly under object keeps a null tp_new and so cannot be called, while a tp_new
// defined by another static base is inherited. A class built by make_class does get object's
// tp_new.
TEST(TypeReady, NewIsNotInheritedFromObjectByStaticTypes) {
    zvtest::ErrorGuard g;
    ZvTypeInstance* bare = static_type("Bare");
    ASSERT_EQ(ZvType_Ready(bare), 0);
    EXPECT_EQ(bare->tp_new, nullptr);
    Ref args = Ref::steal(ZvTuple_New(0));
    EXPECT_EQ(ZvObject_Call(as_obj(bare), args.get(), nullptr), nullptr);
    EXPECT_EQ(zvtest::take_error(), "cannot create 'Bare' instances");

    ZvTypeInstance* maker = static_type("Maker");
    maker->tp_new = fixture_new;
    ZvTypeInstance* derived = static_type("Derived", maker);
    ASSERT_EQ(ZvType_Ready(derived), 0);
    EXPECT_EQ(derived->tp_new, fixture_new);

    zvtest::ClassRef cls = zvtest::make_class("Cls", {});
    ASSERT_TRUE(cls);
    EXPECT_EQ(cls.get()->tp_new, ZvBaseObject_Type.tp_new);
}

// Hash and comparison are inherited as a pair. A type whose own dict has __eq__ gets neither from
// object: its hash becomes the unhashable marker and __hash__ is set to None, since an inherited
// identity hash could disagree with its equality.
TEST(TypeReady, EqInOwnDictStopsHashInheritance) {
    zvtest::ErrorGuard g;
    ZvTypeInstance* eq = static_type("DefinesEq");
    eq->tp_dict = ZvDict_New();
    ASSERT_EQ(ZvDict_SetItemString(eq->tp_dict, "__eq__", Zv_None), 0);
    ASSERT_EQ(ZvType_Ready(eq), 0);
    EXPECT_EQ(eq->tp_hash, ZvObject_HashNotImplemented);
    EXPECT_EQ(eq->tp_richcompare, nullptr);
    EXPECT_EQ(ZvDict_GetItemString(eq->tp_dict, "__hash__"), Zv_None);

    ZvTypeInstance* plain = static_type("NoEq");
    ASSERT_EQ(ZvType_Ready(plain), 0);
    EXPECT_EQ(plain->tp_hash, ZvBaseObject_Type.tp_hash);
    EXPECT_EQ(plain->tp_richcompare, ZvBaseObject_Type.tp_richcompare);

    // An unready type is readied by the first hash.
    ZvTypeInstance* lazy = static_type("Lazy");
    lazy->tp_dict = nullptr;
    lazy->tp_basicsize = sizeof(ZvObject);
    ZvObject obj = ZV_OBJECT_HEAD_INIT(lazy);
    // The type is still unready here, so the call must ready it first and then use object's
    // address hash.
    EXPECT_EQ(ZvObject_Hash(&obj), _Zv_HashPointer(&obj));
    EXPECT_TRUE(ZvType_HasFeature(lazy, ZV_TYPE_READY));

    ZvObject unhashable = ZV_OBJECT_HEAD_INIT(eq);
    EXPECT_EQ(ZvObject_Hash(&unhashable), -1);
    EXPECT_EQ(zvtest::take_error(), "unhashable type: 'DefinesEq'");
}

ZvObject* repr_a(ZvObject*) { return ZvUnicode_FromString("a"); }
ZvObject* repr_e(ZvObject*) { return ZvUnicode_FromString("e"); }

TEST(TypeReady, SlotComesFromTheNearestEntryThatDefinesIt) {
    zvtest::ErrorGuard g;
    // D(B, E) with B(A) and E(A): the MRO is D B E A object. B merely inherited A's
    // repr, so E's own repr is nearer.
    ZvTypeInstance* a = static_type("A");
    a->tp_repr = repr_a;
    ZvTypeInstance* b = static_type("B", a);
    ZvTypeInstance* e = static_type("E", a);
    e->tp_repr = repr_e;
    ZvTypeInstance* d = static_type("D", b);
    d->tp_bases = tuple_of({b, e}).release();
    // Only D is readied by name; B's filled repr below shows that readying D also readies its
    // bases.
    ASSERT_EQ(ZvType_Ready(d), 0);
    EXPECT_EQ(zvtest::type_names(d->tp_mro), "D B E A object");
    EXPECT_EQ(b->tp_repr, repr_a);
    // Taking the first non-null repr along the MRO would stop at B and give repr_a. B's slot
    // equals that of its base A, so it does not count as a definition and the search goes on to E.
    EXPECT_EQ(d->tp_repr, repr_e);
}

int fixture_bool(ZvObject*) { return 0; }
Zv_ssize_t fixture_len(ZvObject*) { return 0; }

// A type without its own slot table points at the base's table, while a type that brings one keeps
// it and has its empty slots filled from the base.
TEST(TypeReady, TablesAreSharedOrFilledFromBases) {
    zvtest::ErrorGuard g;
    static ZvNumberSlots base_numbers = {.nb_bool = fixture_bool};
    static ZvSequenceSlots base_sequence = {.sq_len = fixture_len};
    static ZvNumberSlots own_numbers = {};
    ZvTypeInstance* base = static_type("WithTables");
    base->tp_number_slots = &base_numbers;
    base->tp_sequence_slots = &base_sequence;
    ZvTypeInstance* sharer = static_type("Sharer", base);
    ZvTypeInstance* owner = static_type("Owner", base);
    owner->tp_number_slots = &own_numbers;
    ASSERT_EQ(ZvType_Ready(sharer), 0);
    ASSERT_EQ(ZvType_Ready(owner), 0);
    EXPECT_EQ(sharer->tp_number_slots, &base_numbers);
    EXPECT_EQ(sharer->tp_sequence_slots, &base_sequence);
    EXPECT_EQ(owner->tp_number_slots, &own_numbers);
    EXPECT_EQ(own_numbers.nb_bool, fixture_bool);
}

TEST(TypeReady, FastSubclassBitComesFromTheBaseFamily) {
    zvtest::ready_core_types();
    zvtest::ErrorGuard g;
    struct Case {
        ZvTypeInstance* base;
        int64_t bit;
    };
    const Case cases[] = {
        {&ZvList_Type, ZV_TYPE_LIST_SUBCLASS},   {&ZvDict_Type, ZV_TYPE_DICT_SUBCLASS},
        {&ZvTuple_Type, ZV_TYPE_TUPLE_SUBCLASS}, {&ZvUnicode_Type, ZV_TYPE_STR_SUBCLASS},
        {&ZvBytes_Type, ZV_TYPE_BYTES_SUBCLASS}, {&ZvType_Type, ZV_TYPE_TYPE_SUBCLASS},
        {&ZvLong_Type, ZV_TYPE_INT_SUBCLASS},    {&ZvBool_Type, ZV_TYPE_INT_SUBCLASS},
    };
    // The mask covers the family bits alone, so the equality below demands the one expected bit
    // and no other; bool's case expects the int bit, as bool derives from int.
    const int64_t all = ZV_TYPE_LIST_SUBCLASS | ZV_TYPE_DICT_SUBCLASS | ZV_TYPE_TUPLE_SUBCLASS |
                        ZV_TYPE_STR_SUBCLASS | ZV_TYPE_BYTES_SUBCLASS | ZV_TYPE_TYPE_SUBCLASS |
                        ZV_TYPE_INT_SUBCLASS | ZV_TYPE_BASE_EXCEPTION_SUBCLASS;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.base->tp_name);
        ZvTypeInstance* t = static_type("Sub", c.base);
        ASSERT_EQ(ZvType_Ready(t), 0);
        EXPECT_EQ(t->tp_flags & all, c.bit);
    }
    if (zvtest::exceptions_ready()) {
        ZvTypeInstance* t = static_type("MyError", as_type(ZvExc_ValueError));
        ASSERT_EQ(ZvType_Ready(t), 0);
        EXPECT_EQ(t->tp_flags & all, ZV_TYPE_BASE_EXCEPTION_SUBCLASS);
    }
}

ZvObject* fixture_method(ZvObject* self, ZvObject*) {
    Zv_INCREF(self);
    return self;
}
ZvObject* fixture_get(ZvObject*, void*) { Zv_RETURN_NONE; }

constexpr int kObjectMember = 16;  // readiness does not read the kind

// Each entry kind ends as its own descriptor type in the dict. The name clashes show the priority:
// an existing dict entry beats a method unless METH_OVERRIDE is set, and a method beats a member
// of the same name.
TEST(TypeReady, DefinitionEntriesBecomeDescriptors) {
    zvtest::ErrorGuard g;
    static ZvMethodEntry methods[] = {
        {"plain", fixture_method, METH_NO_ARGS, nullptr},
        {"klass", fixture_method, METH_NO_ARGS | METH_CLASS, nullptr},
        {"stat", fixture_method, METH_NO_ARGS | METH_STATIC, nullptr},
        {"kept", fixture_method, METH_NO_ARGS, nullptr},
        {"replaced", fixture_method, METH_NO_ARGS | METH_OVERRIDE, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static ZvMemberEntry members[] = {
        {"field", kObjectMember, sizeof(ZvObject), 0, nullptr},
        {"plain", kObjectMember, sizeof(ZvObject), 0, nullptr},  // a method has the name
        {nullptr, 0, 0, 0, nullptr},
    };
    static ZvGetSetEntry getsets[] = {
        {"computed", fixture_get, nullptr, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    ZvTypeInstance* t = static_type("Entries");
    // One pointer more than the header, so that field, at offset sizeof(ZvObject), lies inside the
    // instance.
    t->tp_basicsize = sizeof(ZvObject) + sizeof(ZvObject*);
    t->tp_method_entries = methods;
    t->tp_member_entries = members;
    t->tp_getset_entries = getsets;
    t->tp_dict = ZvDict_New();
    ASSERT_EQ(ZvDict_SetItemString(t->tp_dict, "kept", Zv_None), 0);
    ASSERT_EQ(ZvDict_SetItemString(t->tp_dict, "replaced", Zv_None), 0);
    ASSERT_EQ(ZvType_Ready(t), 0);
    EXPECT_EQ(dict_entry_type(t, "plain"), &ZvMethodDescr_Type);
    EXPECT_EQ(dict_entry_type(t, "klass"), &ZvClassMethodDescr_Type);
    EXPECT_EQ(dict_entry_type(t, "stat"), &ZvStaticMethod_Type);
    EXPECT_EQ(dict_entry_type(t, "kept"), &ZvNone_Type);
    EXPECT_EQ(dict_entry_type(t, "replaced"), &ZvMethodDescr_Type);
    EXPECT_EQ(dict_entry_type(t, "field"), &ZvMemberDescr_Type);
    EXPECT_EQ(dict_entry_type(t, "computed"), &ZvGetSetDescr_Type);

    // The static method is a builtin function without self.
    ZvObject* sm = ZvDict_GetItemString(t->tp_dict, "stat");
    ZvObject* func = reinterpret_cast<ZvStaticMethodInstance*>(sm)->callable;
    ASSERT_TRUE(ZvCFunction_Check(func));
    EXPECT_EQ(ZvCFunction_GetSelf(func), nullptr);

    // Read through the type, a class method binds to the type itself.
    Ref bound = Ref::steal(ZvObject_GetAttrString(as_obj(t), "klass"));
    ASSERT_TRUE(bound);
    EXPECT_EQ(ZvCFunction_GetSelf(bound.get()), as_obj(t));
}

// A rejected entry must end with the exception set and neither flag on, so the record does not
// look half readied.
TEST(TypeReady, MethodEntryBothClassAndStaticFails) {
    static ZvMethodEntry methods[] = {
        {"both", fixture_method, METH_NO_ARGS | METH_CLASS | METH_STATIC, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    ZvTypeInstance* t = static_type("Both");
    t->tp_method_entries = methods;
    EXPECT_EQ(ZvType_Ready(t), -1);
    ZvObject* exc = nullptr;
    EXPECT_EQ(zvtest::take_error(&exc), "method cannot be both class and static");
    EXPECT_EQ(exc, ZvExc_ValueError);
    EXPECT_FALSE(ZvType_HasFeature(t, ZV_TYPE_READY));
    EXPECT_FALSE(ZvType_HasFeature(t, ZV_TYPE_READYING));
}

// The collector needs its own free function for collected objects, and subclasses inherit the
// slot, so a plain ZvObject_Free is refused on a collected base type.
TEST(TypeReady, CollectedBaseTypeNeedsAProperFree) {
    int64_t flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE;
    ZvTypeInstance* bad = static_type("BadFree", nullptr, flags);
    bad->tp_free = ZvObject_Free;
    EXPECT_EQ(ZvType_Ready(bad), -1);
    EXPECT_EQ(zvtest::take_error(),
              "type 'BadFree' participates in gc and is a base type but has inappropriate "
              "tp_free slot");
    EXPECT_FALSE(ZvType_HasFeature(bad, ZV_TYPE_READY));

    // Left NULL, the collected type gets the collector's free from its plain base.
    ZvTypeInstance* good = static_type("GoodFree", nullptr, flags);
    EXPECT_EQ(ZvType_Ready(good), 0);
    EXPECT_EQ(good->tp_free, ZvObject_GC_Del);
}

// Dead weak references stay in the base's list as reusable places. The search runs from the end:
// with places 1 and 2 dead, S4 lands in place 2 and the list keeps its length of 3.
TEST(TypeReady, SubclassRegistryReusesDeadEntriesFromTheEnd) {
    zvtest::ErrorGuard g;
    zvtest::ClassRef base = zvtest::make_class("Base", {});
    zvtest::ClassRef s1 = zvtest::make_class("S1", {base.get()});
    zvtest::ClassRef s2 = zvtest::make_class("S2", {base.get()});
    zvtest::ClassRef s3 = zvtest::make_class("S3", {base.get()});
    ASSERT_TRUE(s3);
    ZvObject* subs = base.get()->tp_subclasses;
    ASSERT_EQ(ZvList_GET_SIZE(subs), 3);
    s2.reset();
    s3.reset();
    ZvGC_Collect();  // a class refers to itself through its MRO
    EXPECT_EQ(ZvWeakref_GET_OBJECT(ZvList_GET_ITEM(subs, 1)), Zv_None);
    EXPECT_EQ(ZvWeakref_GET_OBJECT(ZvList_GET_ITEM(subs, 2)), Zv_None);
    zvtest::ClassRef s4 = zvtest::make_class("S4", {base.get()});
    ASSERT_EQ(ZvList_GET_SIZE(subs), 3);
    EXPECT_EQ(ZvWeakref_GET_OBJECT(ZvList_GET_ITEM(subs, 2)), s4.obj());
    EXPECT_EQ(ZvWeakref_GET_OBJECT(ZvList_GET_ITEM(subs, 0)), s1.obj());

    Ref method = Ref::steal(ZvObject_GetAttrString(base.obj(), "__subclasses__"));
    ASSERT_TRUE(method);
    Ref no_args = Ref::steal(ZvTuple_New(0));
    Ref listed = Ref::steal(ZvObject_Call(method.get(), no_args.get(), nullptr));
    ASSERT_TRUE(listed);
    // S1 and S4 are alive and place 1 is still dead, so the listing skips it and gives two.
    EXPECT_EQ(ZvList_GET_SIZE(listed.get()), 2);
}

// Before readying there is no MRO, so the answer comes from the tp_base chain: NotReadyB,
// NotReadyA, then the missing base, after which object still counts as a supertype.
TEST(TypeReady, UnreadiedTypeStillHasObjectAsSupertype) {
    ZvTypeInstance* a = static_type("NotReadyA");
    ZvTypeInstance* b = static_type("NotReadyB", a);
    EXPECT_TRUE(ZvType_IsSubtype(b, a));
    EXPECT_TRUE(ZvType_IsSubtype(b, &ZvBaseObject_Type));
    EXPECT_FALSE(ZvType_IsSubtype(a, b));
    EXPECT_FALSE(ZvType_IsSubtype(b, &ZvList_Type));
}

}  // namespace
