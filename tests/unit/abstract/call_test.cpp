// Calls of callables (argument tuples, value-building formats, object lists, methods by
// name), isinstance/issubclass with tuples, hooks and class-like objects, and format().
#include <string>
#include <vector>

#include "types/type_fixture.hpp"

using zv::Ref;
using zvtest::take_error;

namespace {

// Enough for types whose instances own nothing beyond the object head; Recorder, Formatter and
// Hook share it.
void plain_destroy(ZvObject* o) { ZvObject_Free(o); }

// "Recorder": calling it stores the argument tuple and returns it; with g_fail_silently
// it returns NULL without setting an error.
Ref g_last_args;
// Checked first in recorder_call, so it wins over g_as_format.
bool g_fail_silently = false;
// With g_as_format, a call with (obj, spec) returns "<spec>", or 5 with g_format_returns_int.
bool g_as_format = false;
// Has no effect unless g_as_format is set too.
bool g_format_returns_int = false;

// Behaviour is chosen by the globals above, which all recorders share; the callee and any keyword
// arguments are ignored. Returning the very tuple it received lets a test see how the call built
// its arguments.
ZvObject* recorder_call(ZvObject*, ZvObject* args, ZvObject*) {
    if (g_fail_silently) return nullptr;
    if (g_as_format) {
        if (g_format_returns_int) return ZvLong_FromLong(5);
        // Reads the second argument unchecked, so g_as_format may be set only while calls pass two
        // arguments.
        return ZvUnicode_FromFormat("<%U>", ZvTuple_GET_ITEM(args, 1));
    }
    // Two references are needed: one kept by the global and one handed to the caller as the
    // result.
    g_last_args = Ref::borrow(args);
    Zv_INCREF(args);
    return args;
}

// One type for the whole test program, made on first use; tp_call is set before ZvType_Ready.
ZvTypeInstance* recorder_type() {
    static ZvTypeInstance* t = nullptr;
    if (!t) {
        t = zvtest::static_type("Recorder");
        t->tp_basicsize = sizeof(ZvObject);
        t->tp_destroy = plain_destroy;
        t->tp_call = recorder_call;
        EXPECT_EQ(ZvType_Ready(t), 0);
    }
    return t;
}

// The items of a tuple or list of ints and strs, as "(1, 'b')" or "[1, 'b']".
std::string repr_of(ZvObject* o) {
    // The two kinds need different item accessors, and anything else gets a fixed text instead of
    // being read as if it were a tuple.
    bool list = ZvList_Check(o);
    if (!list && !ZvTuple_Check(o)) return "<not a sequence>";
    Zv_ssize_t n = Zv_SIZE(o);
    std::string s = list ? "[" : "(";
    for (Zv_ssize_t i = 0; i < n; ++i) {
        ZvObject* item = list ? ZvList_GET_ITEM(o, i) : ZvTuple_GET_ITEM(o, i);
        if (i) s += ", ";
        // Strs are quoted without escaping, and an item that is not a str is read as an int, so
        // this suits just those two kinds.
        if (ZvUnicode_Check(item)) s += "'" + zvtest::text_of(item) + "'";
        else s += std::to_string(ZvLong_AsLong(item));
    }
    // A tuple of one keeps its comma, which tells (5,) from a parenthesised 5.
    if (!list && n == 1) s += ",";
    return s + (list ? "]" : ")");
}

// "Pretender": an object whose __bases__ and __class__ come from its fields, as a
// class-like object without being a type.
struct PretenderInstance {
    ZvObject ob_base;
    ZvObject* bases;  // owned tuple or NULL (no __bases__)
    ZvObject* klass;  // owned or NULL (no __class__)
};

// Either field may be null, hence the null-tolerant release.
void pretender_destroy(ZvObject* o) {
    auto* p = reinterpret_cast<PretenderInstance*>(o);
    Zv_XDECREF(p->bases);
    Zv_XDECREF(p->klass);
    ZvObject_Free(o);
}

// Replaces normal attribute lookup altogether: a null field, or a name other than these two,
// raises AttributeError. That lets a test build an object that has no __bases__ or does not tell
// its class.
ZvObject* pretender_getattr(ZvObject* o, ZvObject* name) {
    auto* p = reinterpret_cast<PretenderInstance*>(o);
    std::string n = zvtest::text_of(name);
    ZvObject* v = n == "__bases__" ? p->bases : n == "__class__" ? p->klass : nullptr;
    if (!v) {
        ZvErr_SetObject(ZvExc_AttributeError, name);
        return nullptr;
    }
    // The field keeps its own reference, so the caller gets a new one.
    Zv_INCREF(v);
    return v;
}

ZvTypeInstance* pretender_type() {
    static ZvTypeInstance* t = nullptr;
    if (!t) {
        t = zvtest::static_type("Pretender");
        t->tp_basicsize = sizeof(PretenderInstance);
        t->tp_destroy = pretender_destroy;
        t->tp_getattr_obj = pretender_getattr;
        EXPECT_EQ(ZvType_Ready(t), 0);
    }
    return t;
}

// A pretender with the given bases (stolen tuple, or NULL) and class (borrowed, or NULL).
Ref pretender(ZvObject* bases, ZvObject* klass = nullptr) {
    Ref o = Ref::steal(_ZvObject_New(pretender_type()));
    auto* p = reinterpret_cast<PretenderInstance*>(o.get());
    // Takes over the caller's tuple, so ZvTuple_Pack or ZvTuple_New can be passed inline; klass
    // gets a new reference instead, because callers keep theirs.
    p->bases = bases;
    Zv_XINCREF(klass);
    p->klass = klass;
    return o;
}

// "Formatter": a type whose dict holds a Recorder as __format__.
ZvTypeInstance* formatter_type() {
    // The entry goes in after ZvType_Ready, once the type has its dict. ZvType_Modified then drops
    // cached lookups, which could otherwise still miss __format__.
    static ZvTypeInstance* t = nullptr;
    if (!t) {
        t = zvtest::static_type("Formatter");
        t->tp_basicsize = sizeof(ZvObject);
        t->tp_destroy = plain_destroy;
        EXPECT_EQ(ZvType_Ready(t), 0);
        Ref rec = Ref::steal(_ZvObject_New(recorder_type()));
        EXPECT_EQ(ZvDict_SetItemString(t->tp_dict, "__format__", rec.get()), 0);
        ZvType_Modified(t);
    }
    return t;
}

ZvObject* cls(ZvTypeInstance* t) { return reinterpret_cast<ZvObject*>(t); }

// The recorder's switches outlive a test, so they are reset before each one; otherwise a test that
// stopped early would change how the next one's calls behave.
class Calls : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        zvtest::ready_core_types();
        g_fail_silently = false;
        g_as_format = false;
        g_format_returns_int = false;
        // Releases the tuple recorded by an earlier test.
        g_last_args.reset();
        f = Ref::steal(_ZvObject_New(recorder_type()));
    }
    Ref f;
};

TEST_F(Calls, CallFunctionTurnsTheBuiltValueIntoArguments) {
    Ref seven = Ref::steal(ZvLong_FromLong(7));
    Ref eight = Ref::steal(ZvLong_FromLong(8));
    Ref t = Ref::steal(ZvTuple_Pack(2, seven.get(), eight.get()));
    struct Case {
        const char* name;
        Ref result;
        const char* args;
    };
    // A tuple built by the format becomes the argument list itself, while a single other value is
    // wrapped: "i" with 5 gives (5,). The same holds for "O" with a tuple object, so t arrives as
    // two arguments and not as one. A null format and an empty one both mean no arguments.
    Case cases[] = {
        {"one value", Ref::steal(ZvObject_CallFunction(f.get(), "i", 5)), "(5,)"},
        {"a tuple", Ref::steal(ZvObject_CallFunction(f.get(), "(ii)", 1, 2)), "(1, 2)"},
        {"several values", Ref::steal(ZvObject_CallFunction(f.get(), "ii", 1, 2)), "(1, 2)"},
        {"an object that is a tuple", Ref::steal(ZvObject_CallFunction(f.get(), "O", t.get())), "(7, 8)"},
        {"no format", Ref::steal(ZvObject_CallFunction(f.get(), nullptr)), "()"},
        {"empty format", Ref::steal(ZvObject_CallFunction(f.get(), "")), "()"},
        {"signed sizes", Ref::steal(_ZvObject_CallFunction_SizeT(f.get(), "n", (Zv_ssize_t)9)), "(9,)"},
    };
    for (Case& k : cases) {
        SCOPED_TRACE(k.name);
        ASSERT_TRUE(k.result) << take_error();
        EXPECT_EQ(repr_of(k.result.get()), k.args);
    }
}

TEST_F(Calls, CallFailuresAreClear) {
    Ref one = Ref::steal(ZvLong_FromLong(1));
    Ref empty = Ref::steal(ZvTuple_New(0));
    EXPECT_FALSE(Ref::steal(ZvObject_Call(one.get(), empty.get(), nullptr)));
    EXPECT_EQ(take_error(), "'int' object is not callable");

    // A callable that returns null must set an error; the call layer turns a silent null into
    // SystemError, so callers can rely on an error being set.
    g_fail_silently = true;
    EXPECT_FALSE(Ref::steal(ZvObject_Call(f.get(), empty.get(), nullptr)));
    ZvObject* type = nullptr;
    EXPECT_EQ(take_error(&type), "NULL result without error in ZvObject_Call");
    EXPECT_EQ(type, ZvExc_SystemError);
    g_fail_silently = false;

    // Looking up the method fails before any call is tried, so the error is about the attribute.
    EXPECT_FALSE(Ref::steal(ZvObject_CallMethod(one.get(), "missing", nullptr)));
    EXPECT_EQ(take_error(&type), "missing");
    EXPECT_EQ(type, ZvExc_AttributeError);
    Ref exc = Ref::steal(ZvObject_CallFunctionObjArgs(ZvExc_ValueError, one.get(), nullptr));
    ASSERT_TRUE(exc) << take_error();
    // The attribute exists this time, but it is the exception's argument tuple, so the error
    // concerns calling it.
    EXPECT_FALSE(Ref::steal(ZvObject_CallMethod(exc.get(), "args", nullptr)));
    EXPECT_EQ(take_error(), "attribute of type 'tuple' is not callable");
    EXPECT_FALSE(Ref::steal(ZvObject_CallFunction(nullptr, "i", 1)));
    EXPECT_EQ(take_error(), "null argument to internal routine");

    Ref list = Ref::steal(ZvList_New(0));
    // The recorder would return whatever it gets, so this refusal comes from the check on the
    // argument list, before the call.
    EXPECT_FALSE(Ref::steal(ZvObject_CallObject(f.get(), list.get())));
    EXPECT_EQ(take_error(), "argument list must be a tuple");
}

TEST_F(Calls, ObjArgsAndMethodsByName) {
    Ref a = Ref::steal(ZvLong_FromLong(1));
    Ref b = zvtest::str("b");
    // The null pointer ends the variable argument list; leaving it out would make the call read
    // past the arguments.
    Ref r = Ref::steal(ZvObject_CallFunctionObjArgs(f.get(), a.get(), b.get(), nullptr));
    EXPECT_EQ(repr_of(r.get()), "(1, 'b')");
    r = Ref::steal(ZvObject_CallFunctionObjArgs(f.get(), nullptr));
    EXPECT_EQ(repr_of(r.get()), "()");

    Ref list = Ref::steal(ZvList_New(0));
    r = Ref::steal(ZvObject_CallMethod(list.get(), "append", "i", 4));
    ASSERT_TRUE(r) << take_error();
    Ref name = zvtest::str("append");
    r = Ref::steal(ZvObject_CallMethodObjArgs(list.get(), name.get(), b.get(), nullptr));
    ASSERT_TRUE(r) << take_error();
    // Shows both append calls in order: the one by C string and format, then the one by name
    // object.
    EXPECT_EQ(repr_of(list.get()), "[4, 'b']");
}

TEST_F(Calls, IsInstanceWithTuplesAndClassLikeObjects) {
    Ref x = Ref::steal(ZvFloat_FromDouble(1.5));
    Ref one = Ref::steal(ZvLong_FromLong(1));
    Ref inner = zvtest::tuple_of({&ZvUnicode_Type, &ZvFloat_Type});
    // The nested tuple is (int, (str, float)), so 1.5 matches only after the search has gone into
    // the inner one, while 1 matches at the first entry.
    Ref outer = Ref::steal(ZvTuple_Pack(2, cls(&ZvLong_Type), inner.get()));
    if (x) EXPECT_EQ(ZvObject_IsInstance(x.get(), outer.get()), 1);
    EXPECT_EQ(ZvObject_IsInstance(one.get(), outer.get()), 1);
    Ref none = Ref::steal(ZvTuple_New(0));
    // An empty tuple holds no class to match, so the answer is 0 and not an error.
    EXPECT_EQ(ZvObject_IsInstance(one.get(), none.get()), 0);
    EXPECT_EQ(ZvObject_IsInstance(one.get(), cls(&ZvBaseObject_Type)), 1);
    EXPECT_EQ(ZvObject_IsInstance(one.get(), cls(&ZvUnicode_Type)), 0);

    // A second argument that is neither class nor tuple gives -1 with an error set, which callers
    // must tell apart from the 0 for "no".
    EXPECT_EQ(ZvObject_IsInstance(one.get(), one.get()), -1);
    EXPECT_EQ(take_error(), "isinstance() arg 2 must be a class, type, or tuple of classes and types");
    EXPECT_EQ(ZvObject_IsSubclass(one.get(), cls(&ZvLong_Type)), -1);
    EXPECT_EQ(take_error(), "issubclass() arg 1 must be a class");
    EXPECT_EQ(ZvObject_IsSubclass(cls(&ZvLong_Type), one.get()), -1);
    EXPECT_EQ(take_error(), "issubclass() arg 2 must be a class or tuple of classes");

    // An object that claims int as its class is an int instance for isinstance.
    Ref liar = pretender(nullptr, cls(&ZvLong_Type));
    // The object's real type is Pretender, so the match can come only from the __class__ it
    // reports.
    EXPECT_EQ(ZvObject_IsInstance(liar.get(), cls(&ZvLong_Type)), 1);
    // A claimed class that does not match is a plain no and leaves no error pending.
    EXPECT_EQ(ZvObject_IsInstance(liar.get(), cls(&ZvUnicode_Type)), 0);
    EXPECT_FALSE(ZvErr_Occurred());
}

TEST_F(Calls, AbstractSubclassWalksBasesWithoutRecursion) {
    // A chain of 10,000 single-base pretenders ending in a root with no bases.
    Ref root = pretender(ZvTuple_New(0));
    Ref below = Ref::borrow(root.get());
    // The tuple is packed before below is reassigned, so each link holds the previous one, and the
    // chain stays alive through its bases alone.
    for (int i = 0; i < 10000; ++i) below = pretender(ZvTuple_Pack(1, below.get()));
    // The walk has to follow 10,000 links, so using a C call or a recursion level for each could
    // run out before reaching root.
    EXPECT_EQ(ZvObject_IsSubclass(below.get(), root.get()), 1);
    Ref other = pretender(ZvTuple_New(0));
    // Reaching the empty bases of root without a match ends the walk with a no.
    EXPECT_EQ(ZvObject_IsSubclass(below.get(), other.get()), 0);

    // Several bases are searched in order.
    Ref two = pretender(ZvTuple_Pack(2, other.get(), root.get()));
    // The first base, other, is a dead end with no bases, so the search has to go on to the
    // second.
    EXPECT_EQ(ZvObject_IsSubclass(two.get(), root.get()), 1);
    // An instance whose __class__ is a pretender is an instance of its bases.
    Ref inst = pretender(nullptr, two.get());
    // inst has no __bases__ of its own; the answer goes from its __class__, two, to that object's
    // bases.
    EXPECT_EQ(ZvObject_IsInstance(inst.get(), root.get()), 1);
    EXPECT_FALSE(ZvErr_Occurred());
}

TEST_F(Calls, DeeplyNestedClassTuplesHitTheRecursionGuard) {
    ZvThreadState* ts = zvtest::thread_state();
    // Saved so the test can check that a failed search leaves as many levels as it entered.
    int level = ts->recursion_level;
    Ref nest = Ref::borrow(cls(&ZvUnicode_Type));
    // Each pass wraps the previous tuple in a new one, giving 2000 levels with str at the bottom,
    // and each level costs the check one step of recursion.
    for (int i = 0; i < 2000; ++i) nest = Ref::steal(ZvTuple_Pack(1, nest.get()));
    Ref one = Ref::steal(ZvLong_FromLong(1));
    EXPECT_EQ(ZvObject_IsInstance(one.get(), nest.get()), -1);
    ZvObject* type = nullptr;
    take_error(&type);
    EXPECT_EQ(type, ZvExc_RuntimeError);
    // A level not given back here would lower the limit for all later calls on this thread.
    EXPECT_EQ(ts->recursion_level, level);
    // Hitting the limit can leave this mark on the thread state, which the following tests share,
    // so it is cleared by hand.
    ts->recursion_overflow = 0;
}

TEST_F(Calls, FormatCallsTheTypesFormatWithTheSpec) {
    Ref f5 = Ref::steal(_ZvObject_New(formatter_type()));
    // Makes the recorder stored as __format__ answer with the spec in angle brackets, so the
    // result shows which spec arrived.
    g_as_format = true;
    Ref r = Ref::steal(ZvObject_Format(f5.get(), nullptr));
    ASSERT_TRUE(r) << take_error();
    EXPECT_EQ(zvtest::text_of(r.get()), "<>");  // a NULL spec is the empty str
    Ref spec = zvtest::str(">8");
    r = Ref::steal(ZvObject_Format(f5.get(), spec.get()));
    EXPECT_EQ(zvtest::text_of(r.get()), "<>8>");
    g_format_returns_int = true;
    // A __format__ result that is not a str is refused, not converted.
    EXPECT_FALSE(Ref::steal(ZvObject_Format(f5.get(), spec.get())));
    EXPECT_EQ(take_error(), "__format__ method did not return string");

    // Without a __format__ of its own a type formats through object's: str(self).
    Ref rec = Ref::steal(_ZvObject_New(recorder_type()));
    r = Ref::steal(ZvObject_Format(rec.get(), nullptr));
    ASSERT_TRUE(r) << take_error();
    // rfind with position 0 tests for a prefix; the rest of the text is an address that changes
    // from run to run.
    EXPECT_EQ(zvtest::text_of(r.get()).rfind("<Recorder object at ", 0), 0u) << zvtest::text_of(r.get());
}

}  // namespace

namespace {

// A metatype whose __instancecheck__ and __subclasscheck__ are native callables: they
// answer with a non-empty list, or raise when g_hook_raises.
bool g_hook_raises = false;
// Lets a test tell whether an answer came from the hook or from a shortcut that skipped it.
int g_hook_calls = 0;

// Stands in for both hooks. Being a plain callable and not a function that binds, it must get just
// the object under test, and another argument count is an error.
ZvObject* hook_call(ZvObject*, ZvObject* args, ZvObject*) {
    ++g_hook_calls;
    if (ZvTuple_GET_SIZE(args) != 1) {
        ZvErr_SetString(ZvExc_TypeError, "hook wants one argument");
        return nullptr;
    }
    if (g_hook_raises) {
        ZvErr_SetString(ZvExc_KeyError, "from the hook");
        return nullptr;
    }
    // The list holding None is true because it is not empty, so the caller has to apply a truth
    // test instead of expecting a bool.
    ZvObject* list = ZvList_New(0);
    if (list) ZvList_Append(list, Zv_None);
    return list;
}

// Derives from the type of types, so classes can be made with it. One Hook instance is stored
// under both names, and the two dict entries keep it alive after h is gone.
ZvTypeInstance* hooked_metatype() {
    static ZvTypeInstance* meta = nullptr;
    if (!meta) {
        ZvTypeInstance* hook = zvtest::static_type("Hook");
        hook->tp_basicsize = sizeof(ZvObject);
        hook->tp_destroy = plain_destroy;
        hook->tp_call = hook_call;
        EXPECT_EQ(ZvType_Ready(hook), 0);
        meta = zvtest::static_type("HookedMeta", &ZvType_Type);
        EXPECT_EQ(ZvType_Ready(meta), 0);
        Ref h = Ref::steal(_ZvObject_New(hook));
        EXPECT_EQ(ZvDict_SetItemString(meta->tp_dict, "__instancecheck__", h.get()), 0);
        EXPECT_EQ(ZvDict_SetItemString(meta->tp_dict, "__subclasscheck__", h.get()), 0);
        // The entries went in after ZvType_Ready, so lookups already cached for the metatype have
        // to be dropped.
        ZvType_Modified(meta);
    }
    return meta;
}

TEST_F(Calls, MetaclassHooksDecideAndTheirErrorsPropagate) {
    zvtest::ClassRef hooked = zvtest::make_class("Hooked", {}, {.metatype = hooked_metatype()});
    ASSERT_TRUE(hooked) << take_error();
    g_hook_raises = false;
    g_hook_calls = 0;
    Ref one = Ref::steal(ZvLong_FromLong(1));
    EXPECT_EQ(ZvObject_IsInstance(one.get(), hooked.obj()), 1);  // a non-empty list is true
    EXPECT_EQ(ZvObject_IsSubclass(cls(&ZvLong_Type), hooked.obj()), 1);
    // One call for each check: neither was answered without the hook, and neither asked twice.
    EXPECT_EQ(g_hook_calls, 2);
    // An instance of the very class needs no hook.
    Ref own = zvtest::new_instance(hooked.get());
    // The exact type of own is the class itself, which settles the answer before any hook lookup;
    // the count therefore stays at 2.
    EXPECT_EQ(ZvObject_IsInstance(own.get(), hooked.obj()), 1);
    EXPECT_EQ(g_hook_calls, 2);

    g_hook_raises = true;
    int level = zvtest::thread_state()->recursion_level;
    // The hook's KeyError comes back as -1 with type and message intact, not as a no.
    EXPECT_EQ(ZvObject_IsInstance(one.get(), hooked.obj()), -1);
    ZvObject* type = nullptr;
    EXPECT_EQ(take_error(&type), "from the hook");
    EXPECT_EQ(type, ZvExc_KeyError);
    EXPECT_EQ(ZvObject_IsSubclass(cls(&ZvLong_Type), hooked.obj()), -1);
    // Takes the pending error away so that it cannot leak into later checks.
    take_error();
    // The recursion level is given back even when the hook raises.
    EXPECT_EQ(zvtest::thread_state()->recursion_level, level);
    // SetUp does not reset this switch, so the test puts it back itself.
    g_hook_raises = false;
}

}  // namespace
