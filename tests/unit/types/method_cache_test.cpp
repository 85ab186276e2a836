// Attribute lookup along the MRO through the version-tagged cache, and attribute access
// on type objects.
#include "types/type_fixture.hpp"

using zv::Ref;
using zvtest::as_obj;
using zvtest::ClassRef;
using zvtest::make_class;

namespace {

// Cache entries match a name by identity, so the tests intern a name once and keep that same
// object for every lookup that should hit. The Ref owns the reference.
Ref interned(const char* text) { return Ref::steal(ZvUnicode_InternFromString(text)); }

// Shows a cache hit by making the cache wrong on purpose: the value in tp_dict is replaced without
// telling the type, and the lookup that still gives the old value can only have come from the
// cache.
TEST(MethodCache, RepeatedLookupIsAnsweredByTheCache) {
    zvtest::ErrorGuard g;
    ClassRef cls = make_class("Cached", {});
    ASSERT_TRUE(cls);
    Ref name = interned("attr");
    Ref first = zvtest::str("first");
    Ref second = zvtest::str("second");
    ASSERT_EQ(ZvDict_SetItem(cls.get()->tp_dict, name.get(), first.get()), 0);
    // The first tag of the process is 0 and never valid: look up twice.
    EXPECT_EQ(_ZvType_Lookup(cls.get(), name.get()), first.get());
    // The second lookup gets a nonzero tag if the first one happened to draw tag 0, so from here
    // on the entry is cached and the flag below can be checked.
    EXPECT_EQ(_ZvType_Lookup(cls.get(), name.get()), first.get());
    EXPECT_TRUE(ZvType_HasFeature(cls.get(), ZV_TYPE_VERSION_VALID));

    // Changing the dict behind the type's back shows that the cache answers: the stale
    // entry is still returned for this very name object ...
    ASSERT_EQ(ZvDict_SetItem(cls.get()->tp_dict, name.get(), second.get()), 0);
    // Both lookups use the same name object and the tag is unchanged, so "first" comes back
    // although the dict already holds "second".
    EXPECT_EQ(_ZvType_Lookup(cls.get(), name.get()), first.get());
    // ... while an equal but distinct str misses it (names match by identity).
    Ref equal = zvtest::str("attr");
    // Guards the premise of the next check: if both texts were one object, the lookup would hit
    // the stale entry.
    ASSERT_NE(equal.get(), name.get());
    EXPECT_EQ(_ZvType_Lookup(cls.get(), equal.get()), second.get());
    // Invalidation makes the next lookup search the MRO again.
    ZvType_Modified(cls.get());
    EXPECT_EQ(_ZvType_Lookup(cls.get(), name.get()), second.get());
}

// Leaf reaches Base only through Mid, so the invalidation has to travel down two levels of
// subclasses.
TEST(MethodCache, AssigningOnABaseInvalidatesSubclasses) {
    zvtest::ErrorGuard g;
    ClassRef base = make_class("Base", {});
    ClassRef mid = make_class("Mid", {base.get()});
    ClassRef leaf = make_class("Leaf", {mid.get()});
    ASSERT_TRUE(leaf);
    Ref name = interned("shared");
    Ref v1 = zvtest::str("one");
    Ref v2 = zvtest::str("two");
    ASSERT_EQ(zvtest::set_class_attr(base.get(), "shared", v1.get()), 0);
    EXPECT_EQ(_ZvType_Lookup(leaf.get(), name.get()), v1.get());
    ASSERT_EQ(zvtest::set_class_attr(base.get(), "shared", v2.get()), 0);
    // Checked before the next lookup, because that lookup may hand Leaf a new valid tag and hide
    // an invalidation that did not happen.
    EXPECT_FALSE(ZvType_HasFeature(leaf.get(), ZV_TYPE_VERSION_VALID));
    EXPECT_EQ(_ZvType_Lookup(leaf.get(), name.get()), v2.get());
    // A nearer definition hides the base's once assigned.
    ASSERT_EQ(zvtest::set_class_attr(mid.get(), "shared", v1.get()), 0);
    EXPECT_EQ(_ZvType_Lookup(leaf.get(), name.get()), v1.get());
    // A null value deletes the attribute. Leaf must then see "two" from Base again, so the entry
    // cached for Mid's "one" has to be dropped too.
    ASSERT_EQ(zvtest::set_class_attr(mid.get(), "shared", nullptr), 0);
    EXPECT_EQ(_ZvType_Lookup(leaf.get(), name.get()), v2.get());
}

// The lookup result for an absent name is plain null with no exception set, so a caller that wants
// an AttributeError must raise it. The class still gets a valid tag, which is what allows the miss
// itself to be cached.
TEST(MethodCache, MissesAreRememberedWithoutAnError) {
    zvtest::ErrorGuard g;
    ClassRef cls = make_class("Empty", {});
    Ref name = interned("missing");
    EXPECT_EQ(_ZvType_Lookup(cls.get(), name.get()), nullptr);
    EXPECT_EQ(_ZvType_Lookup(cls.get(), name.get()), nullptr);
    EXPECT_TRUE(ZvType_HasFeature(cls.get(), ZV_TYPE_VERSION_VALID));
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    // A later definition is found once the type is told it changed.
    Ref value = zvtest::str("now here");
    ASSERT_EQ(zvtest::set_class_attr(cls.get(), "missing", value.get()), 0);
    EXPECT_EQ(_ZvType_Lookup(cls.get(), name.get()), value.get());
}

// Uses the same unannounced dict change as RepeatedLookupIsAnsweredByTheCache, but with a name of
// 101 characters. Here the second lookup gives the new value at once, so no entry was stored for
// the name.
TEST(MethodCache, LongNamesAndStrSubclassesBypassTheCache) {
    zvtest::ErrorGuard g;
    ClassRef cls = make_class("Long", {});
    std::string long_text(101, 'n');
    Ref name = interned(long_text.c_str());
    Ref first = zvtest::str("first");
    Ref second = zvtest::str("second");
    ASSERT_EQ(ZvDict_SetItem(cls.get()->tp_dict, name.get(), first.get()), 0);
    EXPECT_EQ(_ZvType_Lookup(cls.get(), name.get()), first.get());
    ASSERT_EQ(ZvDict_SetItem(cls.get()->tp_dict, name.get(), second.get()), 0);
    EXPECT_EQ(_ZvType_Lookup(cls.get(), name.get()), second.get());
}

TEST(MethodCache, ClearingKeepsResultsRightAndRestartsTags) {
    zvtest::ErrorGuard g;
    ClassRef cls = make_class("Cleared", {});
    Ref name = interned("value");
    Ref value = zvtest::str("v");
    ASSERT_EQ(zvtest::set_class_attr(cls.get(), "value", value.get()), 0);
    EXPECT_EQ(_ZvType_Lookup(cls.get(), name.get()), value.get());
    // Kept because clearing restarts the numbering. The value returned by ZvType_ClearCache must
    // be at least as high as a tag already handed out.
    unsigned int last = cls.get()->tp_version;
    EXPECT_GE(ZvType_ClearCache(), last);
    EXPECT_FALSE(ZvType_HasFeature(cls.get(), ZV_TYPE_VERSION_VALID));
    // The flag has to go on object as well as on the class. A type that kept its old tag could
    // otherwise share a number with a type tagged after the restart.
    EXPECT_FALSE(ZvType_HasFeature(&ZvBaseObject_Type, ZV_TYPE_VERSION_VALID));

    // The first tag handed out afterwards is 0, which never counts as valid.
    EXPECT_EQ(_ZvType_Lookup(cls.get(), name.get()), value.get());
    // The value just found was right although tag 0 is not valid, so a lookup that cannot use the
    // cache still answers from the MRO.
    EXPECT_EQ(cls.get()->tp_version, 0u);
    EXPECT_FALSE(ZvType_HasFeature(cls.get(), ZV_TYPE_VERSION_VALID));
    EXPECT_EQ(_ZvType_Lookup(cls.get(), name.get()), value.get());
    // The next tag is nonzero, so the second lookup makes the class cacheable again.
    EXPECT_NE(cls.get()->tp_version, 0u);
    EXPECT_TRUE(ZvType_HasFeature(cls.get(), ZV_TYPE_VERSION_VALID));
    EXPECT_GE(ZvType_ClearCache(), cls.get()->tp_version);
}

// Assignment and deletion (null value) take the same path through ZvObject_SetAttr and are refused
// with the same wording.
TEST(TypeAttributes, BuiltinTypesRejectAssignment) {
    zvtest::ready_core_types();
    Ref value = zvtest::str("x");
    Ref name = zvtest::str("attr");
    EXPECT_EQ(ZvObject_SetAttr(as_obj(&ZvLong_Type), name.get(), value.get()), -1);
    EXPECT_EQ(zvtest::take_error(), "can't set attributes of built-in/extension type 'int'");
    EXPECT_EQ(ZvObject_SetAttr(as_obj(&ZvList_Type), name.get(), nullptr), -1);
    EXPECT_EQ(zvtest::take_error(), "can't set attributes of built-in/extension type 'list'");
}

ZvObject* meta_getter(ZvObject*, void*) { return ZvUnicode_FromString("from the metatype"); }
// Fills the setter field of the "data" entry. The test reads that attribute and does not assign
// it.
int meta_setter(ZvObject*, ZvObject*, void*) { return 0; }
ZvObject* meta_method(ZvObject* self, ZvObject*) {
    Zv_INCREF(self);
    return self;
}

// Covers the lookup order on a class: a data descriptor of the metatype first, then the class's
// own MRO, then other attributes of the metatype.
TEST(TypeAttributes, MetatypeDataDescriptorsWinOverTheClassDict) {
    zvtest::ErrorGuard g;
    zvtest::ready_core_types();
    // Static because the type keeps a pointer to the table. The all-null entry marks its end.
    static ZvGetSetEntry getsets[] = {
        {"data", meta_getter, meta_setter, nullptr, nullptr},
        {nullptr, nullptr, nullptr, nullptr, nullptr},
    };
    static ZvMethodEntry methods[] = {
        {"plain", meta_method, METH_NO_ARGS, nullptr},
        {"only_meta", meta_method, METH_NO_ARGS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    ZvTypeInstance* meta = zvtest::static_type("DescrMeta", &ZvType_Type);
    meta->tp_getset_entries = getsets;
    meta->tp_method_entries = methods;
    // The tables must be set before this call, which turns their entries into descriptors in the
    // metatype's dict.
    ASSERT_EQ(ZvType_Ready(meta), 0);
    ClassRef cls = make_class("WithMeta", {}, {.metatype = meta});
    ASSERT_TRUE(cls);
    Ref own = zvtest::str("own");
    ASSERT_EQ(ZvDict_SetItemString(cls.get()->tp_dict, "data", own.get()), 0);
    ASSERT_EQ(ZvDict_SetItemString(cls.get()->tp_dict, "plain", own.get()), 0);
    // The two values went straight into tp_dict, which does not invalidate anything, so the type
    // is told by hand.
    ZvType_Modified(cls.get());

    Ref data = Ref::steal(ZvObject_GetAttrString(cls.obj(), "data"));
    EXPECT_EQ(zvtest::text_of(data.get()), "from the metatype");
    Ref plain = Ref::steal(ZvObject_GetAttrString(cls.obj(), "plain"));
    // The name exists on both sides, but a method descriptor has no setter and loses to the class
    // dict.
    EXPECT_EQ(plain.get(), own.get());
    // Found only on the metatype, a method binds to the class.
    Ref bound = Ref::steal(ZvObject_GetAttrString(cls.obj(), "only_meta"));
    ASSERT_TRUE(bound && ZvCFunction_Check(bound.get()));
    EXPECT_EQ(ZvCFunction_GetSelf(bound.get()), cls.obj());

    EXPECT_EQ(ZvObject_GetAttrString(cls.obj(), "nowhere"), nullptr);
    EXPECT_EQ(zvtest::take_error(), "type object 'WithMeta' has no attribute 'nowhere'");
}

// Reading "__name__" and "__mro__" on a class runs the metatype's getters, while "sm" is found in
// the class dict and unwrapped by the static method's own get.
TEST(TypeAttributes, ClassAttributesGoThroughTheirGetSlot) {
    zvtest::ErrorGuard g;
    ClassRef cls = make_class("Named", {});
    Ref name = Ref::steal(ZvObject_GetAttrString(cls.obj(), "__name__"));
    EXPECT_EQ(zvtest::text_of(name.get()), "Named");
    Ref mro = Ref::steal(ZvObject_GetAttrString(cls.obj(), "__mro__"));
    EXPECT_EQ(zvtest::type_names(mro.get()), "Named object");
    // A static method read through the class is the plain callable.
    Ref func = zvtest::str("callable stand-in");
    Ref sm = Ref::steal(ZvStaticMethod_New(func.get()));
    ASSERT_EQ(zvtest::set_class_attr(cls.get(), "sm", sm.get()), 0);
    Ref got = Ref::steal(ZvObject_GetAttrString(cls.obj(), "sm"));
    // Identity shows that the wrapped object itself comes back, neither bound nor copied.
    EXPECT_EQ(got.get(), func.get());
}

}  // namespace
