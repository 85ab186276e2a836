// Bound methods, instance methods, class and static methods, the generic call protocol
// of functions, and what a call costs on the fast path.
#include <cstdio>

#include "vm/vm_support.hpp"

#include "ceval.hpp"

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;
using vmtest::str_;

// Shared base flags for the functions built here. measure() adds CODE_STAR_ARGS on top when the
// callee needs a rest parameter.
constexpr int kPlain = CODE_FAST_LOCALS | CODE_NEW_LOCALS;

// def name(params...): return (params...)
zv::Ref tuple_function(const char* name, std::vector<const char*> params, int argcount, int flags = kPlain) {
    Asm a;
    a.co_name = name;
    a.argcount = argcount;
    a.flags = flags;
    // Declaring the names first gives the parameters the leading local slots in their own order,
    // which is where the arguments land. The second loop asks for the same names again to get the
    // slot number for each push.
    for (const char* p : params) a.local(p);
    for (const char* p : params) a.op(PUSH_LOCAL, a.local(p));
    // Item i of the result is whatever was bound to parameter i, so a test can read the binding
    // straight from the tuple. With parameters self, x and k bound to 10, 2 and 3, the result is
    // (10, 2, 3).
    a.op(MAKE_TUPLE, static_cast<int>(params.size()));
    a.op(RETURN_TOP);
    zv::Ref code = a.build();
    // Each function gets its own empty globals. With no __name__ in them, the function has no
    // module, which FunctionAccessorsAndSetterChecks relies on.
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    return zv::Ref::steal(ZvFunction_New(code.get(), globals.get()));
}

// A failed repr turns into text holding the pending error, so the comparison in the calling test
// fails with a readable message and no null is dereferenced.
std::string repr_of(ZvObject* o) {
    zv::Ref r = zv::Ref::steal(ZvObject_Repr(o));
    return r ? zvtest::text_of(r.get()) : "<error: " + vmtest::error_text() + ">";
}

// The format must consume exactly one pointer. Text with two addresses is put together from two
// calls, as the cell repr check does. Output beyond 127 characters would be cut off by snprintf.
std::string with_address(const char* format, const void* p) {
    char buf[128];
    std::snprintf(buf, sizeof buf, format, p);
    return buf;
}

// Runs the full object call protocol with borrowed arguments. On failure the returned Ref is empty
// and the error stays pending for the caller to check. Temporaries such as int_(2).get() are fine
// as arguments because they live until the end of the full expression containing the call.
zv::Ref call(ZvObject* callable, std::vector<ZvObject*> args, ZvObject* kwargs = nullptr) {
    zv::Ref t = zv::Ref::steal(ZvTuple_New(static_cast<Zv_ssize_t>(args.size())));
    for (size_t i = 0; i < args.size(); i++) {
        // ZvTuple_SET_ITEM takes over a reference, while args only borrows. Without this
        // increment, destroying the tuple would drop a reference that belongs to the caller.
        Zv_INCREF(args[i]);
        ZvTuple_SET_ITEM(t.get(), i, args[i]);
    }
    return zv::Ref::steal(ZvObject_Call(callable, t.get(), kwargs));
}

// Lets a type stand where an object is expected: as the callable given to call(), as the owner
// given to tp_get, or as the other side of an identity check.
ZvObject* type_obj(ZvTypeInstance* t) { return reinterpret_cast<ZvObject*>(t); }

// ---- Bound methods -------------------------------------------------------------------------

TEST(BoundMethod, CallInsertsSelfThroughTheCallProtocol) {
    // The three parameters are filled from three sources: self from the method record, x from the
    // positional tuple and k from the keyword dict. The result must therefore be (10, 2, 3).
    zv::Ref f = tuple_function("f", {"self", "x", "k"}, 3);
    zv::Ref self = int_(10);
    zv::Ref m = zv::Ref::steal(ZvMethod_New(f.get(), self.get()));
    zv::Ref kw = zv::Ref::steal(ZvDict_New());
    // The temporary integer is released at the end of this statement, so from here on the value
    // lives on the reference held by the dict.
    ZvDict_SetItemString(kw.get(), "k", int_(3).get());
    zv::Ref r = call(m.get(), {int_(2).get()}, kw.get());
    ASSERT_TRUE(r) << vmtest::error_text();
    ASSERT_EQ(ZvTuple_GET_SIZE(r.get()), 3);
    // Compares pointers, not values: the method must pass on the very object it was created with.
    EXPECT_EQ(ZvTuple_GET_ITEM(r.get(), 0), self.get());
    EXPECT_EQ(vmtest::as_long(ZvTuple_GET_ITEM(r.get(), 1)), 2);
    EXPECT_EQ(vmtest::as_long(ZvTuple_GET_ITEM(r.get(), 2)), 3);
}

TEST(BoundMethod, ReprNamesTheClassAndTheFunction) {
    ASSERT_EQ(ZvType_Ready(&ZvType_Type), 0);  // done at start-up by the run time
    zv::Ref f = tuple_function("grow", {"self"}, 1);
    zv::Ref self = int_(1000);
    zv::Ref m = zv::Ref::steal(ZvMethod_New(f.get(), self.get()));
    // The class part comes from the type of self, the name from the function, and the tail is the
    // repr of self, here 1000.
    EXPECT_EQ(repr_of(m.get()), "<bound method int.grow of 1000>");
    // A callable without a __name__ shows "?".
    zv::Ref odd = zv::Ref::steal(ZvMethod_New(self.get(), self.get()));
    EXPECT_EQ(repr_of(odd.get()), "<bound method int.? of 1000>");
}

TEST(BoundMethod, AttributesComeFromTheMethodTypeThenTheFunction) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref f = tuple_function("f", {"self"}, 1);
    auto* fn = f.as<ZvFunctionInstance>();
    zv::Ref doc = str_("the doc");
    // The doc field owns a reference, so the new string is retained before the old value is
    // released. The local doc Ref keeps its own reference for the identity check below.
    Zv_INCREF(doc.get());
    Zv_DECREF(fn->doc);
    fn->doc = doc.get();
    zv::Ref self = int_(5);
    zv::Ref m = zv::Ref::steal(ZvMethod_New(f.get(), self.get()));
    zv::Ref got_doc = zv::Ref::steal(ZvObject_GetAttrString(m.get(), "__doc__"));
    EXPECT_EQ(got_doc.get(), doc.get());
    zv::Ref func = zv::Ref::steal(ZvObject_GetAttrString(m.get(), "__func__"));
    EXPECT_EQ(func.get(), f.get());
    zv::Ref s = zv::Ref::steal(ZvObject_GetAttrString(m.get(), "__self__"));
    EXPECT_EQ(s.get(), self.get());
    // Both members are read-only.
    EXPECT_EQ(ZvObject_SetAttrString(m.get(), "__self__", f.get()), -1);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_AttributeError));
    ZvErr_Clear();
    // The rejected assignment must leave the record as it was, still bound to the original self.
    EXPECT_EQ(ZvMethod_GET_SELF(m.get()), self.get());
    // __name__ is not a name of the method type: it is the function's.
    zv::Ref name = zv::Ref::steal(ZvObject_GetAttrString(m.get(), "__name__"));
    ASSERT_TRUE(name) << vmtest::error_text();
    EXPECT_EQ(zvtest::text_of(name.get()), "f");
}

TEST(BoundMethod, EqualityAndHash) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref f = tuple_function("f", {"self"}, 1);
    zv::Ref g = tuple_function("g", {"self"}, 1);
    // a and b have equal values but are created separately, so the comparison of fa and fb cannot
    // succeed by identity of self alone. fc differs from fa only in self, and ga only in the
    // function.
    zv::Ref a = int_(7000), b = int_(7000), c = int_(1);
    zv::Ref fa = zv::Ref::steal(ZvMethod_New(f.get(), a.get()));
    zv::Ref fb = zv::Ref::steal(ZvMethod_New(f.get(), b.get()));
    zv::Ref fc = zv::Ref::steal(ZvMethod_New(f.get(), c.get()));
    zv::Ref ga = zv::Ref::steal(ZvMethod_New(g.get(), a.get()));
    struct Case {
        ZvObject *x, *y;
        int eq;
    } cases[] = {
        {fa.get(), fb.get(), 1},  // equal selves that are distinct objects
        {fa.get(), fc.get(), 0},
        {fa.get(), ga.get(), 0},
    };
    for (const Case& k : cases) {
        EXPECT_EQ(ZvObject_RichCompareBool(k.x, k.y, ZV_CMP_EQUAL), k.eq);
        // Not-equal has to be the exact opposite of equal. Both calls return 0 or 1 here; a raised
        // error would give -1 and match neither expectation.
        EXPECT_EQ(ZvObject_RichCompareBool(k.x, k.y, ZV_CMP_NOT_EQUAL), !k.eq);
    }
    // Ordering is not defined for methods.
    EXPECT_EQ(ZvObject_RichCompareBool(fa.get(), fb.get(), ZV_CMP_LESS), -1);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_TypeError));
    ZvErr_Clear();
    // A method hashes to the XOR of the hashes of its self and its function, so methods that
    // compare equal, such as fa and fb, also hash alike. The value -1 is reserved to signal an
    // error, hence a result of -1 is replaced by -2.
    Zv_hash_t expect = ZvObject_Hash(a.get()) ^ ZvObject_Hash(f.get());
    if (expect == -1) expect = -2;
    EXPECT_EQ(ZvObject_Hash(fa.get()), expect);
}

TEST(BoundMethod, FreeListRecyclesRecords) {
    zv::Ref f = tuple_function("f", {"self"}, 1);
    zv::Ref self = int_(1);
    // Starting from an empty list makes the record released below the only one in it, so the next
    // creation has just one candidate to reuse.
    ZvMethod_ClearFreeList();
    ZvObject* first = ZvMethod_New(f.get(), self.get());
    ASSERT_NE(first, nullptr);
    Zv_DECREF(first);
    // The record just freed is the next one handed out.
    zv::Ref again = zv::Ref::steal(ZvMethod_New(f.get(), self.get()));
    EXPECT_EQ(again.get(), first);
    EXPECT_EQ(ZvMethod_GET_FUNCTION(again.get()), f.get());
    EXPECT_EQ(ZvMethod_GET_SELF(again.get()), self.get());
    // A recycled record must start again with a single reference, as its count had dropped to zero
    // before it went on the list.
    EXPECT_EQ(again.get()->refcount, 1);
    // Up to 256 dead records are kept; clearing reports how many were freed.
    std::vector<ZvObject*> many;
    // All 300 records are alive together, so none can reuse another. Releasing them offers 300 to
    // the list: 256 stay and the other 44 are not kept. The record in again is still in use and is
    // not counted.
    for (int i = 0; i < 300; i++) many.push_back(ZvMethod_New(f.get(), self.get()));
    for (ZvObject* m : many) Zv_DECREF(m);
    EXPECT_EQ(ZvMethod_ClearFreeList(), 256);
    EXPECT_EQ(ZvMethod_ClearFreeList(), 0);
}

TEST(BoundMethod, ConstructorChecks) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref f = tuple_function("f", {"self"}, 1);
    zv::Ref self = int_(3);
    // Calling the type goes through its constructor, which checks the arguments, and gives the
    // same kind of record as ZvMethod_New.
    zv::Ref m = call(type_obj(&ZvMethod_Type), {f.get(), self.get()});
    ASSERT_TRUE(m) << vmtest::error_text();
    EXPECT_EQ(ZvMethod_GET_SELF(m.get()), self.get());
    struct Case {
        std::vector<ZvObject*> args;
        const char* message;
    } cases[] = {
        {{self.get(), self.get()}, "first argument must be callable"},
        {{f.get(), Zv_None}, "self must not be None"},
    };
    for (const Case& c : cases) {
        EXPECT_FALSE(call(type_obj(&ZvMethod_Type), c.args));
        EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, c.message)) << c.message;
    }
    EXPECT_FALSE(call(type_obj(&ZvMethod_Type), {f.get()}));
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "method expected 2 arguments, got 1"));
    zv::Ref kw = zv::Ref::steal(ZvDict_New());
    ZvDict_SetItemString(kw.get(), "x", self.get());
    // The positional arguments are valid here, so the keyword is the only reason for the refusal.
    EXPECT_FALSE(call(type_obj(&ZvMethod_Type), {f.get(), self.get()}, kw.get()));
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "method does not take keyword arguments"));
}

TEST(BoundMethod, LookedUpThroughAnotherInstanceStaysTheSame) {
    zv::Ref f = tuple_function("f", {"self"}, 1);
    zv::Ref self = int_(3), other = int_(4);
    zv::Ref m = zv::Ref::steal(ZvMethod_New(f.get(), self.get()));
    // A method that is already bound does not bind again: asked through the instance 4, it returns
    // the same record, still bound to 3.
    zv::Ref got = zv::Ref::steal(ZvMethod_Type.tp_get(m.get(), other.get(), type_obj(&ZvLong_Type)));
    EXPECT_EQ(got.get(), m.get());
    EXPECT_EQ(ZvMethod_Self(m.get()), self.get());
    EXPECT_EQ(ZvMethod_Function(m.get()), f.get());
}

// ---- Instance methods ----------------------------------------------------------------------

TEST(InstanceMethod, BindsLikeAFunction) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref f = tuple_function("f", {"self", "x"}, 2);
    zv::Ref im = zv::Ref::steal(ZvInstanceMethod_New(f.get()));
    ASSERT_TRUE(im);
    EXPECT_EQ(ZvInstanceMethod_Function(im.get()), f.get());
    // Without an instance the callable itself; with one a bound method.
    zv::Ref plain = zv::Ref::steal(ZvInstanceMethod_Type.tp_get(im.get(), nullptr, type_obj(&ZvLong_Type)));
    EXPECT_EQ(plain.get(), f.get());
    zv::Ref self = int_(9);
    // With an instance present the descriptor creates a method whose self is that instance, just
    // as looking up a plain function would.
    zv::Ref bound = zv::Ref::steal(ZvInstanceMethod_Type.tp_get(im.get(), self.get(), type_obj(&ZvLong_Type)));
    ASSERT_TRUE(bound && ZvMethod_Check(bound.get()));
    EXPECT_EQ(ZvMethod_GET_SELF(bound.get()), self.get());
    // Called directly, the arguments pass unchanged.
    zv::Ref r = call(im.get(), {int_(1).get(), int_(2).get()});
    // No self is inserted on a direct call, so the two values fill self and x, and item 1 is 2.
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(ZvTuple_GET_ITEM(r.get(), 1)), 2);

    EXPECT_EQ(repr_of(im.get()), with_address("<instancemethod f at %p>", im.get()));
    // Equality follows the wrapped callable: two separate wrappers around f are equal, while a
    // wrapper around g differs.
    zv::Ref same = zv::Ref::steal(ZvInstanceMethod_New(f.get()));
    zv::Ref g = tuple_function("g", {"self"}, 1);
    zv::Ref other = zv::Ref::steal(ZvInstanceMethod_New(g.get()));
    EXPECT_EQ(ZvObject_RichCompareBool(im.get(), same.get(), ZV_CMP_EQUAL), 1);
    EXPECT_EQ(ZvObject_RichCompareBool(im.get(), other.get(), ZV_CMP_NOT_EQUAL), 1);

    // A plain function is not an instance method, so the accessor returns null with SystemError
    // set. The error is cleared to keep it out of the constructor check that follows.
    EXPECT_EQ(ZvInstanceMethod_Function(f.get()), nullptr);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_SystemError));
    ZvErr_Clear();
    EXPECT_FALSE(call(type_obj(&ZvInstanceMethod_Type), {self.get()}));
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "first argument must be callable"));
}

// ---- Class and static methods ----------------------------------------------------------------

TEST(WrapperMethods, StaticMethodHandsBackTheCallable) {
    zv::Ref f = tuple_function("f", {"x"}, 1);
    zv::Ref sm = zv::Ref::steal(ZvStaticMethod_New(f.get()));
    zv::Ref self = int_(2);
    // Each lookup supplies only one of instance and type. A static method uses neither, so both
    // ways lead to the wrapped function itself and no method record is made.
    zv::Ref through_instance = zv::Ref::steal(ZvStaticMethod_Type.tp_get(sm.get(), self.get(), nullptr));
    EXPECT_EQ(through_instance.get(), f.get());
    zv::Ref through_class = zv::Ref::steal(ZvStaticMethod_Type.tp_get(sm.get(), nullptr, type_obj(&ZvLong_Type)));
    EXPECT_EQ(through_class.get(), f.get());
    zv::Ref func = zv::Ref::steal(ZvObject_GetAttrString(sm.get(), "__func__"));
    EXPECT_EQ(func.get(), f.get());
}

TEST(WrapperMethods, UninitialisedAndInitialisedThroughTheType) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref f = tuple_function("f", {"x"}, 1);
    struct Case {
        ZvTypeInstance* type;
        const char* uninitialised;
    } cases[] = {
        {&ZvClassMethod_Type, "uninitialized classmethod object"},
        {&ZvStaticMethod_Type, "uninitialized staticmethod object"},
    };
    zv::Ref self = int_(1);
    for (const Case& c : cases) {
        // Allocating without running tp_init gives a wrapper that has no callable yet. The same
        // object then goes through every step of the loop, so the rejected tp_init calls must
        // leave it fit for the valid one.
        zv::Ref empty = zv::Ref::steal(ZvType_GenericAlloc(c.type, 0));
        ASSERT_TRUE(empty);
        EXPECT_EQ(c.type->tp_get(empty.get(), self.get(), nullptr), nullptr);
        EXPECT_TRUE(vmtest::raised(ZvExc_RuntimeError, c.uninitialised)) << c.type->tp_name;
        // Exactly one positional argument and no keywords.
        zv::Ref two = zv::Ref::steal(ZvTuple_Pack(2, f.get(), f.get()));
        EXPECT_EQ(c.type->tp_init(empty.get(), two.get(), nullptr), -1);
        EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, std::string(c.type->tp_name) + " expected 1 arguments, got 2"))
            << c.type->tp_name;
        zv::Ref one = zv::Ref::steal(ZvTuple_Pack(1, f.get()));
        zv::Ref kw = zv::Ref::steal(ZvDict_New());
        ZvDict_SetItemString(kw.get(), "x", self.get());
        EXPECT_EQ(c.type->tp_init(empty.get(), one.get(), kw.get()), -1);
        EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, std::string(c.type->tp_name) + " does not take keyword arguments"))
            << c.type->tp_name;
        ASSERT_EQ(c.type->tp_init(empty.get(), one.get(), nullptr), 0) << vmtest::error_text();
        // Only success is checked because the two types differ here: the class method gives a
        // bound method, the static method gives f itself.
        zv::Ref got = zv::Ref::steal(c.type->tp_get(empty.get(), self.get(), nullptr));
        ASSERT_TRUE(got) << vmtest::error_text();
        // Re-initialising replaces the callable.
        zv::Ref g = tuple_function("g", {"x"}, 1);
        zv::Ref other = zv::Ref::steal(ZvTuple_Pack(1, g.get()));
        // A second tp_init on a live object is allowed. __func__ must then show g and no longer f.
        ASSERT_EQ(c.type->tp_init(empty.get(), other.get(), nullptr), 0);
        zv::Ref func = zv::Ref::steal(ZvObject_GetAttrString(empty.get(), "__func__"));
        EXPECT_EQ(func.get(), g.get()) << c.type->tp_name;
    }
}

TEST(WrapperMethods, ClassMethodCalledThroughAnInstanceGetsTheType) {
    zv::Ref f = tuple_function("f", {"cls", "x"}, 2);
    zv::Ref cm = zv::Ref::steal(ZvClassMethod_New(f.get()));
    zv::Ref instance = zv::Ref::steal(ZvList_New(0));
    // No type is passed, so the class method has to take it from the instance. For a list instance
    // the bound self is the list type, and calling with 4 returns (list type, 4).
    zv::Ref bound = zv::Ref::steal(ZvClassMethod_Type.tp_get(cm.get(), instance.get(), nullptr));
    ASSERT_TRUE(bound);
    zv::Ref r = call(bound.get(), {int_(4).get()});
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(ZvTuple_GET_ITEM(r.get(), 0), type_obj(&ZvList_Type));
    EXPECT_EQ(vmtest::as_long(ZvTuple_GET_ITEM(r.get(), 1)), 4);
}

// ---- Cells ---------------------------------------------------------------------------------

TEST(CellCompare, EmptyOrdersFirstAndFullCellsCompareTheirContents) {
    zv::Ref empty = zv::Ref::steal(ZvCell_New(nullptr));
    zv::Ref empty2 = zv::Ref::steal(ZvCell_New(nullptr));
    zv::Ref three = zv::Ref::steal(ZvCell_New(int_(3).get()));
    zv::Ref four = zv::Ref::steal(ZvCell_New(int_(4).get()));
    zv::Ref four2 = zv::Ref::steal(ZvCell_New(int_(4).get()));
    // Expected truth of <, <=, ==, !=, >, >=.
    struct Case {
        ZvObject *a, *b;
        // Entries are in the same order as ops below, and the two must be changed together. For an
        // empty cell against one holding 3, {1, 1, 0, 1, 0, 0} says that <, <= and != hold while
        // ==, > and >= do not.
        int expect[6];
    } cases[] = {
        {empty.get(), empty2.get(), {0, 1, 1, 0, 0, 1}},
        {empty.get(), three.get(), {1, 1, 0, 1, 0, 0}},
        {three.get(), empty.get(), {0, 0, 0, 1, 1, 1}},
        {three.get(), four.get(), {1, 1, 0, 1, 0, 0}},
        {four.get(), four2.get(), {0, 1, 1, 0, 0, 1}},
    };
    const int ops[] = {ZV_CMP_LESS, ZV_CMP_LESS_EQUAL, ZV_CMP_EQUAL, ZV_CMP_NOT_EQUAL, ZV_CMP_GREATER, ZV_CMP_GREATER_EQUAL};
    for (const Case& c : cases) {
        for (int i = 0; i < 6; i++)
            EXPECT_EQ(ZvObject_RichCompareBool(c.a, c.b, ops[i]), c.expect[i]) << repr_of(c.a) << " op " << ops[i];
    }
    // A cell and a non-cell are not comparable by the cell's rules.
    zv::Ref r = zv::Ref::steal(ZvCell_Type.tp_richcompare(three.get(), int_(3).get(), ZV_CMP_EQUAL));
    // The slot is called directly to see this marker. The general comparison would take it as a
    // request to try other rules and would not return it.
    EXPECT_EQ(r.get(), Zv_NotImplemented);
    EXPECT_EQ(repr_of(four.get()), with_address("<cell at %p: int object at ", four.get()) +
                                       with_address("%p>", ZvCell_GET(four.get())));
}

// ---- Functions through the call protocol -----------------------------------------------------

TEST(FunctionCall, KeywordsThatAreNotADictAreIgnored) {
    // The single default belongs to the last parameter, b. Calling with just 1 therefore binds a
    // to 1 and b to 20.
    zv::Ref f = tuple_function("f", {"a", "b"}, 2);
    ZvObject* defaults = ZvTuple_Pack(1, int_(20).get());
    ASSERT_EQ(ZvFunction_SetDefaults(f.get(), defaults), 0);
    Zv_DECREF(defaults);
    zv::Ref not_a_dict = zv::Ref::steal(ZvList_New(0));
    zv::Ref args = zv::Ref::steal(ZvTuple_Pack(1, int_(1).get()));
    // Goes straight to the type's call slot, which skips a keyword argument that is not a dict.
    // ZvEval_CallObjectWithKeywords, tested next, raises TypeError for the same kind of value.
    zv::Ref r = zv::Ref::steal(ZvFunction_Type.tp_call(f.get(), args.get(), not_a_dict.get()));
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(ZvTuple_GET_ITEM(r.get(), 0)), 1);
    EXPECT_EQ(vmtest::as_long(ZvTuple_GET_ITEM(r.get(), 1)), 20);
}

TEST(FunctionCall, CallObjectWithKeywordsChecksItsArguments) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref f = tuple_function("f", {"a"}, 1);
    zv::Ref list = zv::Ref::steal(ZvList_New(0));
    zv::Ref args = zv::Ref::steal(ZvTuple_Pack(1, int_(1).get()));
    EXPECT_EQ(ZvEval_CallObjectWithKeywords(f.get(), list.get(), nullptr), nullptr);
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "argument list must be a tuple"));
    EXPECT_EQ(ZvEval_CallObjectWithKeywords(f.get(), args.get(), list.get()), nullptr);
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "keyword list must be a dictionary"));
    // No argument tuple means no arguments.
    EXPECT_EQ(ZvEval_CallObjectWithKeywords(f.get(), nullptr, nullptr), nullptr);
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "f() takes exactly 1 positional argument (0 given)"));
    zv::Ref kw = zv::Ref::steal(ZvDict_New());
    ZvDict_SetItemString(kw.get(), "a", int_(6).get());
    // A null argument tuple can still be combined with keywords: a is filled with 6 by name, so
    // the call that failed above for lack of an argument now succeeds.
    zv::Ref r = zv::Ref::steal(ZvEval_CallObjectWithKeywords(f.get(), nullptr, kw.get()));
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(ZvTuple_GET_ITEM(r.get(), 0)), 6);
}

TEST(FunctionCall, EvalCodeExNeedsGlobals) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref f = tuple_function("f", {}, 0);
    auto* co = reinterpret_cast<ZvCodeInstance*>(f.as<ZvFunctionInstance>()->code);
    // The function takes no parameters, so null is acceptable for everything after the code object
    // except the globals, which must be given even if the body never reads them.
    EXPECT_EQ(ZvEval_EvalCodeEx(co, nullptr, nullptr, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr),
              nullptr);
    EXPECT_TRUE(vmtest::raised(ZvExc_SystemError, "ZvEval_EvalCodeEx: NULL globals"));
}

TEST(FunctionCall, FunctionAccessorsAndSetterChecks) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref f = tuple_function("f", {"a"}, 1);
    ZvObject* fo = f.get();
    auto* fn = f.as<ZvFunctionInstance>();
    // The C accessors lend their result without a new reference, so these values are compared
    // directly and not wrapped in a Ref that would release them.
    EXPECT_EQ(ZvFunction_GetCode(fo), fn->code);
    EXPECT_EQ(ZvFunction_GetGlobals(fo), fn->globals);
    EXPECT_EQ(ZvFunction_GetModule(fo), nullptr);  // the globals have no __name__
    EXPECT_EQ(ZvFunction_GetDefaults(fo), nullptr);
    zv::Ref i = int_(1);
    struct Case {
        // The four setters share one signature, which lets one loop check them: an int is the
        // wrong type for each, giving -1 and SystemError, while None is accepted.
        int (*set)(ZvObject*, ZvObject*);
        const char* message;
    } cases[] = {
        {ZvFunction_SetDefaults, "non-tuple default args"},
        {ZvFunction_SetKwDefaults, "non-dict keyword only default args"},
        {ZvFunction_SetClosure, "expected tuple for closure, got 'int'"},
        {ZvFunction_SetAnnotations, "non-dict annotations"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.set(fo, i.get()), -1);
        EXPECT_TRUE(vmtest::raised(ZvExc_SystemError, c.message)) << c.message;
        // None clears.
        EXPECT_EQ(c.set(fo, Zv_None), 0);
    }
    EXPECT_EQ(ZvFunction_GetClosure(fo), nullptr);
    // A first constant that is a str is the documentation; the globals' __name__ the module.
    Asm a;
    // The string must be added first, since only constant 0 is taken as documentation. The body
    // never pushes it; it returns the integer 1.
    a.konst(str_("documented"));
    a.op(PUSH_CONST, a.konst(int_(1)));
    a.op(RETURN_TOP);
    zv::Ref code = a.build();
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    ZvDict_SetItemString(globals.get(), "__name__", str_("pkg.mod").get());
    zv::Ref g = zv::Ref::steal(ZvFunction_New(code.get(), globals.get()));
    zv::Ref doc = zv::Ref::steal(ZvObject_GetAttrString(g.get(), "__doc__"));
    EXPECT_EQ(zvtest::text_of(doc.get()), "documented");
    zv::Ref module = zv::Ref::steal(ZvObject_GetAttrString(g.get(), "__module__"));
    EXPECT_EQ(zvtest::text_of(module.get()), "pkg.mod");
    // __globals__ is read-only; __doc__ and __module__ are writable.
    EXPECT_EQ(ZvObject_SetAttrString(g.get(), "__globals__", globals.get()), -1);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_AttributeError));
    ZvErr_Clear();
    EXPECT_EQ(ZvObject_SetAttrString(g.get(), "__doc__", Zv_None), 0) << vmtest::error_text();
    EXPECT_EQ(g.as<ZvFunctionInstance>()->doc, Zv_None);
    // __module__ is not limited to strings: the integer 3 is stored, and the C accessor returns
    // it.
    EXPECT_EQ(ZvObject_SetAttrString(g.get(), "__module__", int_(3).get()), 0) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(ZvFunction_GetModule(g.get())), 3);
    // Annotations and the dict are made on first read and kept.
    zv::Ref ann = zv::Ref::steal(ZvObject_GetAttrString(g.get(), "__annotations__"));
    ASSERT_TRUE(ann && ZvDict_CheckExact(ann.get()));
    // Getting the same pointer from the C accessor shows that the dict made by the attribute read
    // was stored on the function and was not a one-off copy.
    EXPECT_EQ(ZvFunction_GetAnnotations(g.get()), ann.get());
}

// ---- Cost of a call --------------------------------------------------------------------------

// Records the small-object blocks in use and the reference count of its argument.
struct Mark {
    size_t blocks;
    Zv_ssize_t refs;
};
// The C function has no argument through which to receive a destination, so it writes through this
// pointer. It is set only while measure() runs its code, and mark must not be called at other
// times.
std::vector<Mark>* marks = nullptr;
ZvObject* mark(ZvObject*, ZvObject* arg) {
    ZvAllocatorStats st;
    // The statistics are read before push_back, so growing the vector cannot influence the mark
    // being recorded.
    _ZvObject_AllocatorStats(&st);
    marks->push_back({st.blocks_in_use, arg->refcount});
    Zv_RETURN_NONE;
}
// The function object made from this entry refers back to it, so the entry needs static lifetime.
ZvMethodEntry mark_entry = {"mark", mark, METH_ONE_ARG, nullptr};

// The kinds differ in how many selves come before the caller's arguments: none, one, or two when a
// bound method is itself wrapped in a method.
enum class Callee { Function, BoundMethod, MethodOfMethod };

// Three rounds of `mark(arg); callee(arg, 2, ...)` where the callee's body starts with
// `mark(arg)`; compares the marks of the last round, so the callee's frame is the cached
// one. Between the two marks the argument gains the callee's slot (1) on the fast path,
// where the caller's stack reference moves into the slot; the general binder copies it, so
// the stack keeps its own (2); each argument tuple made on the way adds one more.
struct CallCost {
    // Stays false unless the run succeeds with all six marks, so that zero costs are not mistaken
    // for a measurement.
    bool ok = false;
    long blocks = 0;
    long refs = 0;
};

// missing: parameters past the values passed, left to the defaults; star: a *rest parameter.
CallCost measure(Callee kind, int nargs, int defaults, int missing = 0, bool star = false) {
    zv::Ref mark_fn = zv::Ref::steal(ZvCFunction_NewEx(&mark_entry, nullptr, nullptr));
    Asm body;
    body.co_name = "f";
    body.flags = star ? kPlain | CODE_STAR_ARGS : kPlain;
    // The number of leading parameters taken by selves, which is also the slot where the measured
    // argument arrives: p0 for a function, p1 for a bound method, p2 for a method of a method.
    int nself = kind == Callee::Function ? 0 : kind == Callee::BoundMethod ? 1 : 2;
    // The rest parameter is not part of argcount. The sum must not exceed the six entries in
    // names; the largest case used is a bound method with 2 + 1 + 1 = 4.
    body.argcount = nargs + nself + missing;
    const char* names[] = {"p0", "p1", "p2", "p3", "p4", "p5"};
    for (int i = 0; i < body.argcount; i++) body.local(names[i]);
    if (star) body.local("rest");
    body.op(PUSH_GLOBAL, body.name("mark"));
    // Marks the slot that holds arg, not always p0, because for methods p0 is a self whose
    // reference count says nothing about the argument.
    body.op(PUSH_LOCAL, nself);
    body.op(CALL, 1);
    body.op(DISCARD_TOP);
    body.op(PUSH_LOCAL, 0);
    body.op(RETURN_TOP);
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    ZvDict_SetItemString(globals.get(), "mark", mark_fn.get());
    zv::Ref code = body.build();
    zv::Ref f = zv::Ref::steal(ZvFunction_New(code.get(), globals.get()));
    if (defaults) {
        zv::Ref d = zv::Ref::steal(ZvTuple_New(defaults));
        // Defaults belong to the last parameters, so missing must not exceed defaults. With nargs
        // 1, defaults 3 and missing 2, the tuple (0, 1, 2) covers p0 to p2; arg replaces the
        // first, and p1 and p2 become 1 and 2. The tuple takes over each new integer, so nothing
        // is released here.
        for (int i = 0; i < defaults; i++) ZvTuple_SET_ITEM(d.get(), i, ZvLong_FromLong(i));
        ZvFunction_SetDefaults(f.get(), d.get());
    }
    zv::Ref self = int_(77);
    zv::Ref callee = zv::Ref::borrow(f.get());
    if (kind != Callee::Function) callee = zv::Ref::steal(ZvMethod_New(f.get(), self.get()));
    // The outer method keeps the inner one alive once callee is reassigned. A call then passes
    // self twice before the argument.
    if (kind == Callee::MethodOfMethod) callee = zv::Ref::steal(ZvMethod_New(callee.get(), self.get()));
    zv::Ref arg = int_(123456789);
    Asm a;
    // The rounds are written out one after another in the bytecode, with no loop at run time. Each
    // leaves two marks, one from the caller and one from inside the callee, so the last round has
    // indices 4 and 5.
    for (int round = 0; round < 3; round++) {
        a.op(PUSH_GLOBAL, a.name("mark"));
        a.op(PUSH_CONST, a.konst(zv::Ref::borrow(arg.get())));
        a.op(CALL, 1);
        a.op(DISCARD_TOP);
        a.op(PUSH_CONST, a.konst(zv::Ref::borrow(callee.get())));
        a.op(PUSH_CONST, a.konst(zv::Ref::borrow(arg.get())));
        // arg is already the first value on the stack, so filling starts at 1: with nargs 2 only
        // the integer 2 is added.
        for (int i = 1; i < nargs; i++) a.op(PUSH_CONST, a.konst(int_(i + 1)));
        a.op(CALL, nargs);
        a.op(DISCARD_TOP);
    }
    a.op(PUSH_CONST, a.konst(zv::Ref::borrow(Zv_None)));
    a.op(RETURN_TOP);
    std::vector<Mark> seen;
    marks = &seen;
    zv::Ref r = a.run(globals.get());
    // seen is a local vector, so the pointer must be cleared before this function returns.
    marks = nullptr;
    CallCost cost;
    if (!r || seen.size() != 6) return cost;
    cost.ok = true;
    // The counts are unsigned, so they are converted before subtracting. If the number of blocks
    // fell from 100 to 98, the result is -2 and not a huge positive number.
    cost.blocks = static_cast<long>(seen[5].blocks) - static_cast<long>(seen[4].blocks);
    cost.refs = static_cast<long>(seen[5].refs) - static_cast<long>(seen[4].refs);
    return cost;
}

TEST(CallCost, SmallCallsNeedNoArgumentTupleAndNoAllocation) {
    struct Case {
        const char* what;
        Callee kind;
        int nargs, defaults, missing;
        bool star;
        // The expected gain in references to the argument between the caller's mark and the
        // callee's mark. It tells the call paths apart, since each of them holds the argument a
        // different number of times.
        long refs;
    } cases[] = {
        {"function, fast path", Callee::Function, 2, 0, 0, false, 1},
        {"bound method, unpacked to the fast path", Callee::BoundMethod, 2, 0, 0, false, 1},
        {"function with a default, every value given: fast path", Callee::Function, 1, 1, 0, false, 1},
        {"function with two parameters left to defaults: fast path", Callee::Function, 1, 3, 2, false, 1},
        {"bound method with a parameter left to its default", Callee::BoundMethod, 2, 1, 1, false, 1},
        {"function with a rest parameter, general binder", Callee::Function, 1, 0, 0, true, 2},
        // Only the outer method is unpacked; the inner one copies the argument tuple.
        {"method of a method", Callee::MethodOfMethod, 1, 0, 0, false, 3},
    };
    for (const Case& c : cases) {
        CallCost cost = measure(c.kind, c.nargs, c.defaults, c.missing, c.star);
        ASSERT_TRUE(cost.ok) << c.what << ": " << vmtest::error_text();
        EXPECT_EQ(cost.refs, c.refs) << c.what;
        // The method of a method builds argument tuples, so its block count is left unchecked. The
        // rest-parameter case is still held to zero: its one value goes to p0 and rest stays
        // empty.
        if (c.refs <= 2) {
            EXPECT_EQ(cost.blocks, 0) << c.what;
        }
    }
}

}  // namespace
