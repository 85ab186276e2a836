// Struct sequences: construction, the tuple view, item access, repr and reduction.
#include <string>

#include "ref.hpp"
#include "modsupport/modsupport_support.hpp"
#include "support/runtime.hpp"

using zv::Ref;

namespace {

using modtest::take_error;

// Ten visible fields, the last of them unnamed, and three hidden named ones.
ZvStructFieldEntry record_fields[] = {
    {"f0", nullptr}, {"f1", nullptr}, {"f2", nullptr}, {"f3", nullptr}, {"f4", nullptr},
    {"f5", nullptr}, {"f6", nullptr}, {"f7", nullptr}, {"f8", nullptr}, {nullptr, nullptr},
    {"h0", "first hidden"}, {"h1", nullptr}, {"h2", nullptr}, {nullptr, nullptr},
};
ZvTypeInstance record_type;

ZvTypeInstance* ready_record_type() {
    static bool done = false;
    if (!done) {
        _Zv_ReadyTypes();
        record_fields[9].name = ZvStructSequence_UnnamedField;
        static ZvStructSequenceSpec spec = {"tests.record", "a test record", record_fields, 10};
        ZvStructSequence_InitType(&record_type, &spec);
        done = true;
    }
    return &record_type;
}

ZvObject* as_obj(ZvTypeInstance* t) { return reinterpret_cast<ZvObject*>(t); }

Ref construct(int n, ZvObject* dict) {
    Ref items = Ref::steal(ZvList_New(0));
    for (int i = 0; i < n; i++) {
        Ref v = Ref::steal(ZvLong_FromLong(i));
        ZvList_Append(items.get(), v.get());
    }
    Ref args = dict ? Ref::steal(ZvTuple_Pack(2, items.get(), dict)) : Ref::steal(ZvTuple_Pack(1, items.get()));
    return Ref::steal(ZvObject_Call(as_obj(ready_record_type()), args.get(), nullptr));
}

Ref attr(ZvObject* o, const char* name) { return Ref::steal(ZvObject_GetAttrString(o, name)); }

TEST(StructSeq, HiddenFieldsComeFromTheDictOrTheSequence) {
    ASSERT_EQ(ZvErr_Occurred(), nullptr);
    ZvTypeInstance* t = ready_record_type();
    ASSERT_TRUE(ZvType_HasFeature(t, ZV_TYPE_READY)) << take_error();
    Ref extras = Ref::steal(Zv_BuildValue("{s:s,s:s}", "h0", "zero", "h2", "two"));
    Ref r = construct(10, extras.get());
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(ZvObject_Size(r.get()), 10);
    EXPECT_EQ(zvtest::text_of(attr(r.get(), "h0").get()), "zero");
    EXPECT_EQ(zvtest::text_of(attr(r.get(), "h2").get()), "two");
    EXPECT_EQ(attr(r.get(), "h1").get(), Zv_None);
    EXPECT_EQ(ZvLong_AsLong(ZvStructSequence_GET_ITEM(r.get(), 9)), 9);  // the unnamed slot
    EXPECT_EQ(ZvObject_GetAttrString(r.get(), "f9"), nullptr);
    take_error();

    Ref eleven = construct(11, nullptr);
    ASSERT_TRUE(eleven);
    EXPECT_EQ(ZvLong_AsLong(attr(eleven.get(), "h0").get()), 10);
    EXPECT_EQ(attr(eleven.get(), "h2").get(), Zv_None);

    EXPECT_FALSE(construct(9, nullptr));
    EXPECT_EQ(take_error(), "tests.record() takes an at least 10-sequence (9-sequence given)");
    EXPECT_FALSE(construct(14, nullptr));
    EXPECT_EQ(take_error(), "tests.record() takes an at most 13-sequence (14-sequence given)");
    Ref seven = Ref::steal(ZvLong_FromLong(7));
    EXPECT_FALSE(construct(10, seven.get()));
    EXPECT_EQ(take_error(), "tests.record() takes a dict as second arg, if any");
    // The fields are read-only attributes.
    EXPECT_EQ(ZvObject_SetAttrString(r.get(), "f0", seven.get()), -1);
    take_error();
}

TEST(StructSeq, ItemsSlicesAndTheTupleView) {
    Ref r = construct(10, nullptr);
    ASSERT_TRUE(r) << take_error();
    Ref minus1 = Ref::steal(ZvLong_FromLong(-1));
    Ref last = Ref::steal(ZvObject_GetItem(r.get(), minus1.get()));
    EXPECT_EQ(ZvLong_AsLong(last.get()), 9);
    Ref ten = Ref::steal(ZvLong_FromLong(10));
    EXPECT_FALSE(Ref::steal(ZvObject_GetItem(r.get(), ten.get())));
    EXPECT_EQ(take_error(), "tuple index out of range");
    Ref f = Ref::steal(ZvFloat_FromDouble(1.0));
    if (f) {
        EXPECT_FALSE(Ref::steal(ZvObject_GetItem(r.get(), f.get())));
        EXPECT_EQ(take_error(), "structseq index must be integer");
    }
    ZvErr_Clear();
    Ref slice = Ref::steal(ZvSlice_New(nullptr, nullptr, Ref::steal(ZvLong_FromLong(4)).get()));
    Ref sliced = Ref::steal(ZvObject_GetItem(r.get(), slice.get()));
    ASSERT_TRUE(sliced && ZvTuple_CheckExact(sliced.get())) << take_error();
    EXPECT_EQ(ZvTuple_GET_SIZE(sliced.get()), 3);  // 0, 4, 8

    Ref plain = Ref::steal(ZvSequence_Tuple(r.get()));
    ASSERT_TRUE(plain) << take_error();
    EXPECT_EQ(ZvTuple_GET_SIZE(plain.get()), 10);
    EXPECT_EQ(ZvObject_RichCompareBool(r.get(), plain.get(), ZV_CMP_EQUAL), 1);
    EXPECT_EQ(ZvObject_Hash(r.get()), ZvObject_Hash(plain.get()));
    Ref doubled = Ref::steal(ZvSequence_Concat(r.get(), plain.get()));
    ASSERT_TRUE(doubled);
    EXPECT_TRUE(ZvTuple_CheckExact(doubled.get()));
    EXPECT_EQ(ZvTuple_GET_SIZE(doubled.get()), 20);
    EXPECT_EQ(ZvSequence_Contains(r.get(), ten.get()), 0);
    Ref nine = Ref::steal(ZvLong_FromLong(9));
    EXPECT_EQ(ZvSequence_Contains(r.get(), nine.get()), 1);
}

TEST(StructSeq, ReprAndReduce) {
    Ref extras = Ref::steal(Zv_BuildValue("{s:s}", "h2", "two"));
    Ref r = construct(10, extras.get());
    ASSERT_TRUE(r) << take_error();
    Ref repr = Ref::steal(ZvObject_Repr(r.get()));
    EXPECT_EQ(zvtest::text_of(repr.get()),
              "tests.record(f0=0, f1=1, f2=2, f3=3, f4=4, f5=5, f6=6, f7=7, f8=8, h0=9)");

    Ref reduced = Ref::steal(ZvObject_CallMethod(r.get(), "__reduce__", nullptr));
    ASSERT_TRUE(reduced && ZvTuple_Check(reduced.get())) << take_error();
    EXPECT_EQ(ZvTuple_GET_ITEM(reduced.get(), 0), as_obj(ready_record_type()));
    ZvObject* state = ZvTuple_GET_ITEM(reduced.get(), 1);
    ZvObject* hidden = ZvTuple_GET_ITEM(state, 1);
    EXPECT_EQ(ZvDict_Size(hidden), 3);  // exactly the hidden named fields
    EXPECT_EQ(zvtest::text_of(ZvDict_GetItemString(hidden, "h2")), "two");
    EXPECT_EQ(ZvDict_GetItemString(hidden, "h0"), Zv_None);
    EXPECT_EQ(ZvDict_GetItemString(hidden, "h1"), Zv_None);
    Ref rebuilt = Ref::steal(ZvObject_Call(as_obj(ready_record_type()), state, nullptr));
    ASSERT_TRUE(rebuilt) << take_error();
    EXPECT_EQ(ZvObject_RichCompareBool(rebuilt.get(), r.get(), ZV_CMP_EQUAL), 1);
    EXPECT_EQ(zvtest::text_of(attr(rebuilt.get(), "h2").get()), "two");

    // A long item text cuts the repr short.
    Ref long_items = Ref::steal(ZvList_New(0));
    std::string big(300, 'x');
    for (int i = 0; i < 10; i++) {
        Ref v = Ref::steal(ZvUnicode_FromString(big.c_str()));
        ZvList_Append(long_items.get(), v.get());
    }
    Ref args = Ref::steal(ZvTuple_Pack(1, long_items.get()));
    Ref wide = Ref::steal(ZvObject_Call(as_obj(ready_record_type()), args.get(), nullptr));
    Ref wide_repr = Ref::steal(ZvObject_Repr(wide.get()));
    std::string text = zvtest::text_of(wide_repr.get());
    ASSERT_GE(text.size(), 4u);
    EXPECT_EQ(text.substr(text.size() - 4), "...)");
    EXPECT_LT(text.size(), 512u);
}

TEST(StructSeq, SameTextAsTheMarkerIsAnOrdinaryName) {
    _Zv_ReadyTypes();
    static char text[] = "unnamed field";
    static ZvStructFieldEntry fields[] = {{text, nullptr}, {nullptr, nullptr}};
    static ZvStructSequenceSpec spec = {"tests.one", nullptr, fields, 1};
    static ZvTypeInstance one_type;
    ZvStructSequence_InitType(&one_type, &spec);
    ASSERT_EQ(ZvErr_Occurred(), nullptr);
    ASSERT_NE(one_type.tp_member_entries[0].name, nullptr);
    EXPECT_STREQ(one_type.tp_member_entries[0].name, "unnamed field");
    Ref n = Ref::steal(ZvObject_GetAttrString(as_obj(&one_type), "n_unnamed_fields"));
    EXPECT_EQ(ZvLong_AsLong(n.get()), 0);
}

}  // namespace
