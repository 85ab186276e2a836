// The gc module: its functions, constants and documentation over the collector.
#include <string>

#include "ref.hpp"
#include "modsupport/modsupport_support.hpp"
#include "support/runtime.hpp"

// C linkage makes this declaration refer to the init function under its unmangled name.
extern "C" ZvObject* ZvInit_gc(void);

using zv::Ref;

namespace {

using modtest::take_error;

Ref gc_module() {
    static bool ready = false;
    // The types must be ready before the module is set up; the flag keeps this to one run, however
    // many tests ask for the module.
    if (!ready) _Zv_ReadyTypes();
    ready = true;
    return Ref::steal(ZvInit_gc());
}

// Looks a function up by name and calls it. The result is empty when the lookup or the call fails,
// with the error left for the caller to take. Without a format, the call gets an empty tuple.
Ref call(ZvObject* m, const char* name, const char* format = nullptr, long a = 0, long b = 0) {
    Ref f = Ref::steal(ZvObject_GetAttrString(m, name));
    if (!f) return {};
    Ref args = Ref::steal(format ? Zv_BuildValue(format, a, b) : ZvTuple_New(0));
    return Ref::steal(ZvObject_Call(f.get(), args.get(), nullptr));
}

TEST(GcModule, ConstantsGarbageAndDocs) {
    Ref m = gc_module();
    ASSERT_TRUE(m) << take_error();
    struct Constant {
        const char* name;
        long value;
    };
    // DEBUG_LEAK is the sum of three others: 2 + 4 + 32 = 38.
    for (Constant c : {Constant{"DEBUG_STATS", 1}, {"DEBUG_COLLECTABLE", 2}, {"DEBUG_UNCOLLECTABLE", 4},
                       {"DEBUG_SAVEALL", 32}, {"DEBUG_LEAK", 38}}) {
        Ref v = Ref::steal(ZvObject_GetAttrString(m.get(), c.name));
        EXPECT_EQ(ZvLong_AsLong(v.get()), c.value) << c.name;
    }
    Ref garbage = Ref::steal(ZvObject_GetAttrString(m.get(), "garbage"));
    ASSERT_TRUE(garbage && ZvList_CheckExact(garbage.get()));
    Ref doc = Ref::steal(ZvObject_GetAttrString(m.get(), "__doc__"));
    std::string text = zvtest::text_of(doc.get());
    // Checks only the beginning and the final newline, so text can be added in between.
    EXPECT_EQ(text.rfind("This module provides access to the garbage collector for reference cycles.\n\n", 0), 0u);
    EXPECT_EQ(text.back(), '\n');
    Ref enable = Ref::steal(ZvObject_GetAttrString(m.get(), "enable"));
    Ref edoc = Ref::steal(ZvObject_GetAttrString(enable.get(), "__doc__"));
    EXPECT_EQ(zvtest::text_of(edoc.get()), "enable() -> None\n\nEnable automatic garbage collection.\n");
}

TEST(GcModule, SwitchesThresholdsAndCollect) {
    Ref m = gc_module();
    ASSERT_TRUE(m);
    // The thresholds belong to the whole process, so they are saved here and put back after the
    // change.
    Ref saved = call(m.get(), "get_threshold");
    ASSERT_TRUE(saved && ZvTuple_GET_SIZE(saved.get()) == 3) << take_error();
    long t1 = ZvLong_AsLong(ZvTuple_GET_ITEM(saved.get(), 1));
    ASSERT_TRUE(call(m.get(), "set_threshold", "(i)", 500));
    Ref now = call(m.get(), "get_threshold");
    EXPECT_EQ(ZvLong_AsLong(ZvTuple_GET_ITEM(now.get(), 0)), 500);
    EXPECT_EQ(ZvLong_AsLong(ZvTuple_GET_ITEM(now.get(), 1)), t1);  // omitted ones keep their value
    // Restoring the first two is enough, since the third was omitted in both calls and so keeps
    // its value.
    ASSERT_TRUE(call(m.get(), "set_threshold", "(ii)", ZvLong_AsLong(ZvTuple_GET_ITEM(saved.get(), 0)), t1));

    ASSERT_TRUE(call(m.get(), "disable"));
    EXPECT_EQ(call(m.get(), "isenabled").get(), Zv_False);
    // Switching back on also leaves collection enabled for later tests.
    ASSERT_TRUE(call(m.get(), "enable"));
    EXPECT_EQ(call(m.get(), "isenabled").get(), Zv_True);

    ASSERT_TRUE(call(m.get(), "set_debug", "(i)", 0));
    EXPECT_EQ(ZvLong_AsLong(call(m.get(), "get_debug").get()), 0);
    Ref count = call(m.get(), "get_count");
    ASSERT_TRUE(count && ZvTuple_GET_SIZE(count.get()) == 3);

    // There are three generations, 0 to 2, so 3 is the first invalid one.
    EXPECT_FALSE(call(m.get(), "collect", "(i)", 3));
    ZvObject* type = nullptr;
    EXPECT_EQ(take_error(&type), "invalid generation");
    EXPECT_EQ(type, ZvExc_ValueError);
    Ref found = call(m.get(), "collect", "(i)", 0);
    ASSERT_TRUE(found) << take_error();
    // The number found depends on what else is alive, so only the type is checked.
    EXPECT_TRUE(ZvLong_Check(found.get()));
}

TEST(GcModule, TrackingAndReferents) {
    Ref m = gc_module();
    ASSERT_TRUE(m);
    Ref list = Ref::steal(ZvList_New(0));
    Ref seven = Ref::steal(ZvLong_FromLong(7));
    ZvList_Append(list.get(), seven.get());
    Ref is_tracked = Ref::steal(ZvObject_GetAttrString(m.get(), "is_tracked"));
    // Each tuple is an argument list with one entry, used for the calls below.
    Ref a1 = Ref::steal(ZvTuple_Pack(1, list.get()));
    Ref a2 = Ref::steal(ZvTuple_Pack(1, seven.get()));
    // A list can hold references and is tracked; an int cannot and is not.
    EXPECT_EQ(Ref::steal(ZvObject_Call(is_tracked.get(), a1.get(), nullptr)).get(), Zv_True);
    EXPECT_EQ(Ref::steal(ZvObject_Call(is_tracked.get(), a2.get(), nullptr)).get(), Zv_False);

    Ref referents = Ref::steal(ZvObject_GetAttrString(m.get(), "get_referents"));
    // The int in the middle has no referents, so it adds nothing to the result.
    Ref args = Ref::steal(ZvTuple_Pack(3, list.get(), seven.get(), list.get()));
    Ref r = Ref::steal(ZvObject_Call(referents.get(), args.get(), nullptr));
    ASSERT_TRUE(r && ZvList_CheckExact(r.get())) << take_error();
    ASSERT_EQ(ZvList_GET_SIZE(r.get()), 2);  // the list's item, once per time the list is named
    EXPECT_EQ(ZvList_GET_ITEM(r.get(), 0), seven.get());

    Ref referrers = Ref::steal(ZvObject_GetAttrString(m.get(), "get_referrers"));
    Ref who = Ref::steal(ZvObject_Call(referrers.get(), a2.get(), nullptr));
    ASSERT_TRUE(who) << take_error();
    bool found = false;
    // A small int is shared, and the argument tuple refers to it as well, so other referrers may
    // appear; the list only has to be among them.
    for (Zv_ssize_t i = 0; i < ZvList_GET_SIZE(who.get()); i++) found |= ZvList_GET_ITEM(who.get(), i) == list.get();
    EXPECT_TRUE(found);
}

}  // namespace
