// Functions, calls and argument binding: NEW_FUNCTION and NEW_CLOSURE, the binding rules
// and their messages, bound methods, cells, function attributes and class methods.
#include "vm/vm_support.hpp"

#include "ceval.hpp"

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;
using vmtest::str_;

// A function `name(params...)` whose body returns a tuple of its parameters' values.
struct FunctionSpec {
    // The order is the slot order of the locals. For f(a, *rest, **kw) the list is a, rest, kw
    // with argcount 1, and the flags say that the last two are star containers.
    std::vector<const char*> params;  // positional, then kw-only, then *args, then **kwargs
    // Counts the positional parameters alone. Keyword-only ones are counted in kwonly, and the
    // star containers in neither.
    int argcount = 0;
    int kwonly = 0;
    int flags = CODE_FAST_LOCALS | CODE_NEW_LOCALS;
};

// Builds the code without running it. The tuple it returns has one item per parameter in slot
// order, so a test finds the value bound to parameter i at index i.
zv::Ref function_code(const FunctionSpec& s) {
    Asm a;
    a.co_name = "f";
    a.argcount = s.argcount;
    a.kwonlyargcount = s.kwonly;
    a.flags = s.flags;
    // All names are registered before the first instruction, which keeps the slots in the order of
    // the list.
    for (const char* p : s.params) a.local(p);
    for (const char* p : s.params) a.op(PUSH_LOCAL, a.local(p));
    a.op(MAKE_TUPLE, static_cast<int>(s.params.size()));
    a.op(RETURN_TOP);
    return a.build();
}

struct Kw {
    const char* name;
    long value;
};

// f = <function with defaults>; return f(*positional, **keywords) through CALL
zv::Ref call_function_with(const FunctionSpec& s, std::vector<long> defaults, std::vector<long> positional,
                           std::vector<Kw> keywords) {
    // One code object both creates the function and calls it. The new function stays on the stack
    // below the arguments, where CALL expects it. A failure gives an empty Ref with the exception
    // pending, for the caller to check.
    Asm a;
    // Defaults go on the stack first to last and belong to the last parameters: {20, 30} for (a,
    // b, c) means b=20 and c=30.
    for (long d : defaults) a.op(PUSH_CONST, a.konst(int_(d)));
    a.op(PUSH_CONST, a.konst(function_code(s)));
    // The operand has only the count of positional defaults here, so the higher bits for keyword
    // defaults and annotations stay zero.
    a.op(NEW_FUNCTION, static_cast<int>(defaults.size()));
    for (long p : positional) a.op(PUSH_CONST, a.konst(int_(p)));
    // Each keyword takes two stack entries, the name below its value.
    for (const Kw& k : keywords) {
        a.op(PUSH_CONST, a.konst(str_(k.name)));
        a.op(PUSH_CONST, a.konst(int_(k.value)));
    }
    // One positional and two keywords give 1 | 2 << 8, which is 513. The second byte counts pairs,
    // not stack entries.
    a.op(CALL, static_cast<int>(positional.size()) | static_cast<int>(keywords.size()) << 8);
    a.op(RETURN_TOP);
    return a.run();
}

// Turns a result tuple into numbers that a vector comparison can check and print. An item that is
// not an int becomes -1000 minus its size, so a tuple of two items shows as -1002 and differs from
// the small values used here.
std::vector<long> longs_of(ZvObject* t) {
    std::vector<long> out;
    for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(t); i++) {
        ZvObject* v = ZvTuple_GET_ITEM(t, i);
        out.push_back(ZvLong_Check(v) ? ZvLong_AsLong(v) : -1000 - static_cast<long>(Zv_SIZE(v)));
    }
    return out;
}

TEST(Binding, BindingPositionalKeywordAndDefaults) {
    FunctionSpec abc{{"a", "b", "c"}, 3};
    struct Case {
        std::vector<long> defaults, positional;
        std::vector<Kw> keywords;
        // Listed in parameter order, whatever the order of the keywords: {"c", 3} before {"b", 2}
        // still gives {1, 2, 3}. An explicit c=9 wins over the default 30, while b keeps its
        // default 20.
        std::vector<long> expect;
    } cases[] = {
        {{}, {1, 2, 3}, {}, {1, 2, 3}},
        {{}, {1}, {{"c", 3}, {"b", 2}}, {1, 2, 3}},
        {{20, 30}, {1}, {}, {1, 20, 30}},
        {{20, 30}, {1}, {{"c", 9}}, {1, 20, 9}},
        {{20, 30}, {1, 2}, {}, {1, 2, 30}},
    };
    for (const Case& c : cases) {
        zv::Ref r = call_function_with(abc, c.defaults, c.positional, c.keywords);
        // A fatal check, because reading the items of an empty result would dereference null.
        ASSERT_TRUE(r) << vmtest::error_text();
        EXPECT_EQ(longs_of(r.get()), c.expect);
    }
}

TEST(Binding, StarParameters) {
    // f(a, *rest, **kw) with f(1, 2, 3, z=4): rest == (2, 3) and kw == {'z': 4}
    FunctionSpec s{{"a", "rest", "kw"}, 1, 0, CODE_FAST_LOCALS | CODE_NEW_LOCALS | CODE_STAR_ARGS | CODE_STAR_KWARGS};
    zv::Ref r = call_function_with(s, {}, {1, 2, 3}, {{"z", 4}});
    ASSERT_TRUE(r) << vmtest::error_text();
    // Both containers are borrowed from the result tuple and stay valid as long as r does. They
    // follow the single positional parameter, rest at index 1 and kw at index 2.
    ZvObject* rest = ZvTuple_GET_ITEM(r.get(), 1);
    ZvObject* kw = ZvTuple_GET_ITEM(r.get(), 2);
    // The exact type is settled first, since the size and item macros used on it next do no
    // checking of their own.
    ASSERT_TRUE(ZvTuple_CheckExact(rest));
    EXPECT_EQ(longs_of(rest), (std::vector<long>{2, 3}));
    ASSERT_TRUE(ZvDict_CheckExact(kw));
    EXPECT_EQ(vmtest::as_long(ZvDict_GetItemString(kw, "z")), 4);
}

TEST(Binding, BindingErrors) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    FunctionSpec ab{{"a", "b"}, 2};
    FunctionSpec abc{{"a", "b", "c"}, 3};
    FunctionSpec a1{{"a"}, 1};
    FunctionSpec none{{}, 0};
    // No positional parameter but one required keyword-only parameter, so even an empty call has
    // something to complain about.
    FunctionSpec kwonly{{"k"}, 0, 1};
    FunctionSpec star{{"a", "b", "rest"}, 2, 0, CODE_FAST_LOCALS | CODE_NEW_LOCALS | CODE_STAR_ARGS};
    struct Case {
        const FunctionSpec* f;
        std::vector<long> defaults, positional;
        std::vector<Kw> keywords;
        // The wording depends on the call. "exactly" becomes "at most" or "at least" when there
        // are defaults, and "at least" also when *args takes the surplus. "non-keyword" appears
        // once keywords are passed. With one default for (a, b, c), the minimum is 3 - 1 = 2. A
        // function without parameters counts keywords as given arguments too.
        const char* message;
    } cases[] = {
        {&ab, {}, {1, 2, 3}, {}, "f() takes exactly 2 positional arguments (3 given)"},
        {&ab, {5}, {1, 2, 3}, {}, "f() takes at most 2 positional arguments (3 given)"},
        {&ab, {}, {1, 2, 3}, {{"x", 1}}, "f() takes exactly 2 non-keyword positional arguments (3 given)"},
        {&abc, {}, {1}, {{"c", 3}}, "f() takes exactly 3 non-keyword positional arguments (1 given)"},
        {&abc, {9}, {}, {}, "f() takes at least 2 positional arguments (0 given)"},
        {&a1, {}, {}, {}, "f() takes exactly 1 positional argument (0 given)"},
        {&a1, {}, {1}, {{"a", 2}}, "f() got multiple values for keyword argument 'a'"},
        {&a1, {}, {}, {{"a", 1}, {"z", 2}}, "f() got an unexpected keyword argument 'z'"},
        {&none, {}, {1}, {}, "f() takes no arguments (1 given)"},
        {&none, {}, {}, {{"q", 1}}, "f() takes no arguments (1 given)"},
        {&kwonly, {}, {}, {}, "f() needs keyword-only argument k"},
        {&star, {}, {1}, {}, "f() takes at least 2 positional arguments (1 given)"},
        {&star, {}, {}, {{"b", 2}}, "f() takes at least 2 non-keyword positional arguments (0 given)"},
        {&kwonly, {}, {}, {{"j", 1}}, "f() got an unexpected keyword argument 'j'"},
    };
    for (const Case& c : cases) {
        // The message is streamed into both checks because it is what tells the rows apart in a
        // failure report.
        EXPECT_FALSE(call_function_with(*c.f, c.defaults, c.positional, c.keywords)) << c.message;
        EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, c.message)) << c.message << " / got: " << vmtest::error_text();
    }
}

TEST(Binding, KeywordEqualButNotIdenticalBindsTheParameter) {
    // The function also has a ** parameter, so a name that failed to match would land there
    // quietly instead of raising an error. The last check looks for exactly that.
    zv::Ref code = function_code({{"aa", "k"}, 1, 0, CODE_FAST_LOCALS | CODE_NEW_LOCALS | CODE_STAR_KWARGS});
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    zv::Ref f = zv::Ref::steal(ZvFunction_New(code.get(), globals.get()));
    ASSERT_TRUE(f);
    // A fresh, uninterned "aa".
    zv::Ref a = zv::Ref::steal(ZvUnicodeUCS2_FromString("aa"));
    ASSERT_TRUE(a);
    // The test means something only if the two strings are different objects. With the same
    // object, a binder that compared pointers alone would pass as well.
    ASSERT_NE(a.get(), ZvTuple_GET_ITEM(code.as<ZvCodeInstance>()->co_varnames, 0));
    zv::Ref kwargs = zv::Ref::steal(ZvDict_New());
    ZvDict_SetItem(kwargs.get(), a.get(), int_(5).get());
    // With no positional arguments, the keyword is the only way for a value to reach the first
    // parameter.
    zv::Ref args = zv::Ref::steal(ZvTuple_New(0));
    zv::Ref r = zv::Ref::steal(ZvObject_Call(f.get(), args.get(), kwargs.get()));
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(ZvTuple_GET_ITEM(r.get(), 0)), 5);
    // An empty dict shows that the key was used up by the parameter and not collected as an extra.
    EXPECT_EQ(ZvDict_Size(ZvTuple_GET_ITEM(r.get(), 1)), 0);
}

TEST(Binding, ParameterThatIsAlsoACell) {
    // def f(a): (a, cell a) -- the parameter is visible both as the local and in the cell
    Asm a;
    a.co_name = "f";
    a.argcount = 1;
    a.flags = CODE_FAST_LOCALS | CODE_NEW_LOCALS;
    int p = a.local("a");
    // The same name is registered as a local and as a cell. That match is what makes the binder
    // put the argument into the cell; without it the cell would be empty when PUSH_CELL_VALUE
    // reads it.
    int c = a.cell("a");
    a.op(PUSH_LOCAL, p);
    a.op(PUSH_CELL_VALUE, c);
    a.op(MAKE_TUPLE, 2);
    a.op(RETURN_TOP);
    zv::Ref code = a.build();
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    zv::Ref f = zv::Ref::steal(ZvFunction_New(code.get(), globals.get()));
    zv::Ref args = zv::Ref::steal(ZvTuple_Pack(1, int_(7).get()));
    zv::Ref r = zv::Ref::steal(ZvObject_Call(f.get(), args.get(), nullptr));
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(longs_of(r.get()), (std::vector<long>{7, 7}));
}

TEST(Binding, ClosuresShareCells) {
    // inner = closure over cell x; x = 41 set afterwards; inner() + 1
    Asm inner;
    inner.co_name = "inner";
    inner.flags = CODE_FAST_LOCALS | CODE_NEW_LOCALS | CODE_NESTED;
    // The name is free in the inner code and a cell in the outer one. The inner function gets at
    // it only through the closure tuple given to NEW_CLOSURE.
    inner.freevar("x");
    inner.op(PUSH_CELL_VALUE, 0);  // the first free variable (no own cells)
    inner.op(PUSH_CONST, inner.konst(int_(1)));
    inner.op(BIN_ADD);
    inner.op(RETURN_TOP);
    Asm outer;
    int x = outer.cell("x");
    // This pushes the cell itself, not its contents. The cell is still empty here, so reading a
    // value at this point would have nothing to give.
    outer.op(PUSH_CELL, x);
    // NEW_CLOSURE takes its cells as one tuple below the code object, with one cell for each free
    // variable.
    outer.op(MAKE_TUPLE, 1);
    outer.op(PUSH_CONST, outer.konst(inner.build()));
    outer.op(NEW_CLOSURE, 0);
    outer.op(PUSH_CONST, outer.konst(int_(41)));
    // The value is stored after the closure exists. The inner function sees 41 only because both
    // sides hold the same cell; a copy made at creation would have captured an empty one. The
    // store consumes the value and leaves the function on top for CALL.
    outer.op(SET_CELL_VALUE, x);
    outer.op(CALL, 0);
    outer.op(RETURN_TOP);
    zv::Ref r = outer.run();
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(r.get()), 42);
}

TEST(Binding, NewFunctionWithKeywordDefaultsAndAnnotations) {
    // def f(a, *, k=5) -> annotations {'a': 1, 'return': 2}
    FunctionSpec s{{"a", "k"}, 1, 1};
    Asm a;
    // The stack order is fixed: pairs for the keyword defaults, then the annotation values, then
    // the tuple of annotated names, then the code object.
    a.op(PUSH_CONST, a.konst(str_("k")));
    a.op(PUSH_CONST, a.konst(int_(5)));
    a.op(PUSH_CONST, a.konst(int_(1)));
    a.op(PUSH_CONST, a.konst(int_(2)));
    // The names match the values pushed before them by position, so "a" gets 1 and "return" gets
    // 2.
    a.op(PUSH_CONST, a.konst(zv::Ref::steal(ZvTuple_Pack(2, str_("a").get(), str_("return").get()))));
    a.op(PUSH_CONST, a.konst(function_code(s)));
    // The low byte counts positional defaults and the next byte counts keyword default pairs. From
    // bit 16 on comes the number of annotation entries, which includes the names tuple: two values
    // plus one tuple make 3. The whole operand is 0x30100.
    a.op(NEW_FUNCTION, 0 | 1 << 8 | 3 << 16);
    a.op(RETURN_TOP);
    zv::Ref f = a.run();
    ASSERT_TRUE(f) << vmtest::error_text();
    auto* fn = f.as<ZvFunctionInstance>();
    ASSERT_NE(fn->kwdefaults, nullptr);
    EXPECT_EQ(vmtest::as_long(ZvDict_GetItemString(fn->kwdefaults, "k")), 5);
    ASSERT_NE(fn->annotations, nullptr);
    EXPECT_EQ(vmtest::as_long(ZvDict_GetItemString(fn->annotations, "a")), 1);
    EXPECT_EQ(vmtest::as_long(ZvDict_GetItemString(fn->annotations, "return")), 2);
    // Only a is passed, so the 5 in the result must come from the keyword defaults.
    zv::Ref args = zv::Ref::steal(ZvTuple_Pack(1, int_(3).get()));
    zv::Ref r = zv::Ref::steal(ZvObject_Call(f.get(), args.get(), nullptr));
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(longs_of(r.get()), (std::vector<long>{3, 5}));
}

TEST(Binding, RecursionLimitOnNestedFunctionCalls) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // def f(): return f()   -- the nesting stops with RuntimeError, the thread recovers
    Asm body;
    body.co_name = "f";
    body.flags = CODE_FAST_LOCALS | CODE_NEW_LOCALS;
    // The name is looked up when the body runs, not when the function is made. The function can
    // therefore find itself, as SET_GLOBAL has stored it before the first call.
    body.op(PUSH_GLOBAL, body.name("f"));
    body.op(CALL, 0);
    body.op(RETURN_TOP);
    Asm a;
    a.op(PUSH_CONST, a.konst(body.build()));
    a.op(NEW_FUNCTION, 0);
    a.op(SET_GLOBAL, a.name("f"));
    a.op(PUSH_GLOBAL, a.name("f"));
    a.op(CALL, 0);
    a.op(RETURN_TOP);
    ZvThreadState* ts = zvtest::thread_state();
    // Saved before the run, because the check afterwards is relative: however deep the nesting
    // went, unwinding must bring the level back to this value.
    int level = ts->recursion_level;
    EXPECT_FALSE(a.run());
    EXPECT_TRUE(vmtest::raised(ZvExc_RuntimeError, "maximum recursion depth exceeded"));
    EXPECT_EQ(ts->recursion_level, level);
    // A flag left set would affect later calls on this thread, so recovery covers the flag as well
    // as the level.
    EXPECT_FALSE(ts->recursion_overflow);
}

// ---- Bound methods -----------------------------------------------------------------------

TEST(Methods, BoundMethodsAreUnpackedAndCompareByFunctionAndSelf) {
    zv::Ref code = function_code({{"self", "x"}, 2, 0, CODE_FAST_LOCALS | CODE_NEW_LOCALS | CODE_NO_CELLS});
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    zv::Ref f = zv::Ref::steal(ZvFunction_New(code.get(), globals.get()));
    zv::Ref self = int_(1000);
    zv::Ref m = zv::Ref::steal(ZvMethod_New(f.get(), self.get()));
    ASSERT_TRUE(m);
    Asm a;
    // The constant is the bound method itself, while the operand of CALL counts one argument. The
    // call puts self in front, so the function with two parameters receives (1000, 2).
    a.op(PUSH_CONST, a.konst(zv::Ref::borrow(m.get())));
    a.op(PUSH_CONST, a.konst(int_(2)));
    a.op(CALL, 1);
    a.op(RETURN_TOP);
    zv::Ref r = a.run();
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(longs_of(r.get()), (std::vector<long>{1000, 2}));

    zv::Ref other_self = int_(1000);  // equal, distinct object
    // Makes sure that the equality below is decided by comparing the two selves as values and not
    // by identity.
    ASSERT_NE(other_self.get(), self.get());
    zv::Ref m2 = zv::Ref::steal(ZvMethod_New(f.get(), other_self.get()));
    EXPECT_EQ(ZvObject_RichCompareBool(m.get(), m2.get(), ZV_CMP_EQUAL), 1);
    // Objects that compare equal must have equal hashes, or a dict could hold both as separate
    // keys.
    EXPECT_EQ(ZvObject_Hash(m.get()), ZvObject_Hash(m2.get()));
    // A bound method used as a descriptor keeps its own self.
    zv::Ref again = zv::Ref::steal(Zv_TYPE(m.get())->tp_get(m.get(), int_(5).get(), nullptr));
    EXPECT_EQ(again.get(), m.get());
    // Functions bind through their descriptor slot; None gives the function itself.
    zv::Ref plain = zv::Ref::steal(ZvFunction_Type.tp_get(f.get(), Zv_None, nullptr));
    EXPECT_EQ(plain.get(), f.get());
}

TEST(Methods, NullSelfAndWrongTypesAreInternalErrors) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref x = int_(1);
    // The null self is what must be refused: a method object without one could not supply the
    // first argument of a call.
    EXPECT_EQ(ZvMethod_New(x.get(), nullptr), nullptr);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_SystemError));
    ZvErr_Clear();
    EXPECT_EQ(ZvMethod_Function(x.get()), nullptr);
    ZvErr_Clear();
    // An empty cell gives null as well, but with no exception set. The SystemError is what tells a
    // wrong type from emptiness.
    EXPECT_EQ(ZvCell_Get(x.get()), nullptr);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_SystemError));
    ZvErr_Clear();
    // Setters return an int, so failure is -1 here and not null as in the calls above.
    EXPECT_EQ(ZvFunction_SetDefaults(x.get(), nullptr), -1);
    ZvErr_Clear();
}

// ---- Cells ----------------------------------------------------------------------------------

TEST(Cells, OrderingEmptinessAndRepr) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // A null content is valid and makes an empty cell, the state of a variable that has no value
    // yet.
    zv::Ref empty1 = zv::Ref::steal(ZvCell_New(nullptr));
    zv::Ref empty2 = zv::Ref::steal(ZvCell_New(nullptr));
    zv::Ref full = zv::Ref::steal(ZvCell_New(int_(3).get()));
    // An empty cell sorts before any filled one, and two empty cells are equal. The greater-than
    // check asks the same question with the operands swapped.
    EXPECT_EQ(ZvObject_RichCompareBool(empty1.get(), full.get(), ZV_CMP_LESS), 1);
    EXPECT_EQ(ZvObject_RichCompareBool(full.get(), empty1.get(), ZV_CMP_GREATER), 1);
    EXPECT_EQ(ZvObject_RichCompareBool(empty1.get(), empty2.get(), ZV_CMP_EQUAL), 1);
    zv::Ref r = zv::Ref::steal(ZvObject_Repr(empty1.get()));
    char expect[64];
    // The address is different on each run, so the expected text is made from the same pointer.
    // The comparison relies on the repr writing the address the way "%p" does.
    std::snprintf(expect, sizeof expect, "<cell at %p: empty>", static_cast<void*>(empty1.get()));
    EXPECT_EQ(zvtest::text_of(r.get()), expect);
    // Reading the attribute of an empty cell is an error, while ZvCell_Get further down reports
    // the same state as a plain null.
    EXPECT_EQ(ZvObject_GetAttrString(empty1.get(), "cell_contents"), nullptr);
    EXPECT_TRUE(vmtest::raised(ZvExc_ValueError, "Cell is empty"));
    // Setting null empties the cell again and counts as success. The null read back afterwards is
    // therefore an answer and not a failure, which the final check confirms.
    ASSERT_EQ(ZvCell_Set(full.get(), nullptr), 0);
    EXPECT_EQ(ZvCell_Get(full.get()), nullptr);
    EXPECT_FALSE(ZvErr_Occurred());
}

// ---- Function attributes and class methods -----------------------------------------------

TEST(FunctionObject, AttributesAndTheirRules) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref code = function_code({{"a"}, 1});
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    // Must be in place before the function is created, since the module name is taken from the
    // globals at that point and read back below.
    ZvDict_SetItemString(globals.get(), "__name__", str_("mod").get());
    zv::Ref f = zv::Ref::steal(ZvFunction_New(code.get(), globals.get()));
    ZvObject* fo = f.get();
    auto* fn = f.as<ZvFunctionInstance>();
    EXPECT_EQ(fn->doc, Zv_None);  // the first constant is not a str
    EXPECT_EQ(zvtest::text_of(fn->module), "mod");
    // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
    // rest of the repr holds an address that changes from run to run.
    EXPECT_EQ(zvtest::text_of(zv::Ref::steal(ZvObject_Repr(fo)).get()).rfind("<function f at ", 0), 0u);

    EXPECT_EQ(ZvObject_SetAttrString(fo, "__defaults__", zv::Ref::steal(ZvTuple_Pack(1, int_(4).get())).get()), 0);
    // A null value means deletion. The attribute stays readable afterwards and gives None instead
    // of raising an AttributeError.
    EXPECT_EQ(ZvObject_SetAttrString(fo, "__defaults__", nullptr), 0);
    EXPECT_EQ(zv::Ref::steal(ZvObject_GetAttrString(fo, "__defaults__")).get(), Zv_None);
    struct Case {
        const char* attr;
        // Each row owns one reference, handed over by release() and given back at the end of the
        // loop body. A null value asks for deletion, which is why the loop uses the form of
        // decrement that accepts null.
        ZvObject* value;
        ZvObject* exc;
        const char* message;
    } cases[] = {
        {"__defaults__", int_(1).release(), ZvExc_TypeError, "__defaults__ must be set to a tuple object"},
        {"__kwdefaults__", int_(1).release(), ZvExc_TypeError, "__kwdefaults__ must be set to a dict object"},
        {"__annotations__", int_(1).release(), ZvExc_TypeError, "__annotations__ must be set to a dict object"},
        {"__name__", int_(1).release(), ZvExc_TypeError, "__name__ must be set to a string object"},
        {"__dict__", int_(1).release(), ZvExc_TypeError, "setting function's dictionary to a non-dict"},
        {"__dict__", nullptr, ZvExc_TypeError, "function's dictionary may not be deleted"},
        {"__code__", int_(1).release(), ZvExc_TypeError, "__code__ must be set to a code object"},
    };
    for (const Case& c : cases) {
        // The rows run one after another on the same function, so each refusal must leave it
        // usable for the next.
        EXPECT_EQ(ZvObject_SetAttrString(fo, c.attr, c.value), -1) << c.attr;
        EXPECT_TRUE(vmtest::raised(c.exc, c.message)) << c.message;
        Zv_XDECREF(c.value);
    }
    // A code object with another number of free variables is refused, the old one kept.
    Asm with_free;
    // One free variable against none in the present code. The closure is fixed when the function
    // is made, so new code with a different count would read cells that are not there.
    with_free.freevar("x");
    with_free.op(RETURN_TOP);
    zv::Ref other = with_free.build();
    EXPECT_EQ(ZvObject_SetAttrString(fo, "__code__", other.get()), -1);
    EXPECT_TRUE(vmtest::raised(ZvExc_ValueError, "f() requires a code object with 0 free vars, not 1"));
    // Compares pointers, which shows that the refused assignment did not replace the code before
    // failing.
    EXPECT_EQ(fn->code, code.get());
    // Attributes of the function's own dict.
    EXPECT_EQ(ZvObject_SetAttrString(fo, "tag", int_(9).get()), 0);
    EXPECT_EQ(vmtest::as_long(zv::Ref::steal(ZvObject_GetAttrString(fo, "tag")).get()), 9);
    // ... and found through a bound method.
    zv::Ref m = zv::Ref::steal(ZvMethod_New(fo, int_(1).get()));
    // The method has no attribute "tag" of its own, so the lookup must be passed on to the
    // function it wraps.
    EXPECT_EQ(vmtest::as_long(zv::Ref::steal(ZvObject_GetAttrString(m.get(), "tag")).get()), 9);
}

TEST(FunctionObject, ClassMethodBindsTheClass) {
    zv::Ref code = function_code({{"cls"}, 1});
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    zv::Ref f = zv::Ref::steal(ZvFunction_New(code.get(), globals.get()));
    zv::Ref cm = zv::Ref::steal(ZvClassMethod_New(f.get()));
    ASSERT_TRUE(cm);
    zv::Ref instance = int_(3);
    // With an instance and no class, the class comes from the type of the instance: the int 3
    // binds the int type and not the value 3.
    zv::Ref through_instance = zv::Ref::steal(ZvClassMethod_Type.tp_get(cm.get(), instance.get(), nullptr));
    ASSERT_TRUE(through_instance);
    EXPECT_EQ(ZvMethod_GET_SELF(through_instance.get()), reinterpret_cast<ZvObject*>(&ZvLong_Type));
    ZvObject* cls = reinterpret_cast<ZvObject*>(&ZvTuple_Type);
    // With a class and no instance, the given class is bound as it is. The tuple type has nothing
    // to do with the earlier instance, so a wrong source would show.
    zv::Ref through_class = zv::Ref::steal(ZvClassMethod_Type.tp_get(cm.get(), nullptr, cls));
    EXPECT_EQ(ZvMethod_GET_SELF(through_class.get()), cls);
}

}  // namespace

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;
using vmtest::str_;

// f(1, *<star>, **<starstar>) where f(a, *rest, **kw) returns (a, rest, kw)
zv::Ref call_star(ZvObject* star, ZvObject* starstar, std::vector<Kw> keywords = {}) {
    FunctionSpec s{{"a", "rest", "kw"}, 1, 0, CODE_FAST_LOCALS | CODE_NEW_LOCALS | CODE_STAR_ARGS | CODE_STAR_KWARGS};
    Asm a;
    a.op(PUSH_CONST, a.konst(function_code(s)));
    a.op(NEW_FUNCTION, 0);
    a.op(PUSH_CONST, a.konst(int_(1)));
    for (const Kw& k : keywords) {
        a.op(PUSH_CONST, a.konst(str_(k.name)));
        a.op(PUSH_CONST, a.konst(int_(k.value)));
    }
    // Containers go on last, after the explicit arguments, with the sequence below the mapping. An
    // absent one is left out of the stack altogether, and the instruction chosen must agree with
    // that.
    if (star) a.op(PUSH_CONST, a.konst(zv::Ref::borrow(star)));
    if (starstar) a.op(PUSH_CONST, a.konst(zv::Ref::borrow(starstar)));
    int op = star && starstar ? CALL_STAR_STARSTAR : star ? CALL_STAR : CALL_STARSTAR;
    // The 1 is the single explicit positional. Items inside the containers are not counted, so
    // with one keyword the operand is 257 whatever their length.
    a.op(op, 1 | static_cast<int>(keywords.size()) << 8);
    a.op(RETURN_TOP);
    return a.run();
}

TEST(Binding, StarCalls) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref seq = zv::Ref::steal(ZvList_New(0));
    ZvList_Append(seq.get(), int_(2).get());
    zv::Ref map = zv::Ref::steal(ZvDict_New());
    ZvDict_SetItemString(map.get(), "q", int_(3).get());
    // This is f(1, z=4, *[2], **{'q': 3}). The result should be a=1, rest=(2,) and a kw that
    // merges z and q.
    zv::Ref r = call_star(seq.get(), map.get(), {{"z", 4}});
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(longs_of(ZvTuple_GET_ITEM(r.get(), 1)), (std::vector<long>{2}));
    ZvObject* kw = ZvTuple_GET_ITEM(r.get(), 2);
    EXPECT_EQ(vmtest::as_long(ZvDict_GetItemString(kw, "q")), 3);
    EXPECT_EQ(vmtest::as_long(ZvDict_GetItemString(kw, "z")), 4);
    EXPECT_EQ(ZvDict_Size(map.get()), 1);  // the caller's mapping is copied, not changed

    // An int can neither be iterated nor used as a mapping, so the same object serves for both
    // error messages.
    zv::Ref n = int_(5);
    EXPECT_FALSE(call_star(n.get(), nullptr));
    // The format language has precision but no width: "%200s" prints the bare name.
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "f() argument after * must be a sequence, not int"));
    EXPECT_FALSE(call_star(nullptr, n.get()));
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "f() argument after ** must be a mapping, not int"));
    // The name q comes once as an explicit keyword and once from the mapping. Neither value
    // silently wins.
    EXPECT_FALSE(call_star(nullptr, map.get(), {{"q", 1}}));
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "f() got multiple values for keyword argument 'q'"));
}

// Both hooks in this file write through this pointer. It must point to a live vector while a hook
// is installed, since they do not check for null.
std::vector<int>* profile_events = nullptr;
// Returning 0 lets the run go on. A hook that reports failure returns -1 with an exception set, as
// the second hook below does.
int record_profile(ZvObject*, ZvFrameInstance*, int what, ZvObject*) {
    profile_events->push_back(what);
    return 0;
}
ZvObject* seven(ZvObject*, ZvObject*) { return ZvLong_FromLong(7); }
ZvMethodEntry seven_entry = {"seven", seven, METH_NO_ARGS, nullptr};

TEST(Binding, ProfileHookSeesCCallsFromBytecode) {
    zv::Ref fn = zv::Ref::steal(ZvCFunction_NewEx(&seven_entry, nullptr, nullptr));
    Asm a;
    a.op(PUSH_CONST, a.konst(zv::Ref::borrow(fn.get())));
    a.op(CALL, 0);
    a.op(RETURN_TOP);
    std::vector<int> seen;
    // Set before the hook is switched on, because the call event of the frame already arrives at
    // the start of the run.
    profile_events = &seen;
    ZvThreadState* ts = zvtest::thread_state();
    ts->profile_hook = record_profile;
    ts->hooks_enabled = 1;
    zv::Ref r = a.run();
    // The hook is removed before the first assertion. ASSERT_TRUE leaves the test on failure,
    // which would otherwise keep a hook installed that writes to a vector already destroyed.
    ts->profile_hook = nullptr;
    ts->hooks_enabled = 0;
    profile_events = nullptr;
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(r.get()), 7);
    // The events are nested: the frame is entered, the builtin is called and returns inside it,
    // then the frame returns.
    EXPECT_EQ(seen, (std::vector<int>{TRACE_EVENT_CALL, TRACE_EVENT_C_CALL, TRACE_EVENT_C_RETURN,
                                      TRACE_EVENT_RETURN}));
}

TEST(Binding, BuiltinArgumentCountErrors) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref fn = zv::Ref::steal(ZvCFunction_NewEx(&seven_entry, nullptr, nullptr));
    Asm a;
    a.op(PUSH_CONST, a.konst(zv::Ref::borrow(fn.get())));
    a.op(PUSH_CONST, a.konst(int_(1)));
    // One argument for an entry declared METH_NO_ARGS. The count is rejected by the caller, as the
    // builtin itself ignores its arguments and would have returned 7.
    a.op(CALL, 1);
    a.op(RETURN_TOP);
    EXPECT_FALSE(a.run());
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "seven() takes no arguments (1 given)"));
    // Name and description are joined in messages: "seven" and "()" for a callable, "int" and "
    // object" for something that cannot be called.
    EXPECT_STREQ(ZvEval_GetFuncName(fn.get()), "seven");
    EXPECT_STREQ(ZvEval_GetFuncDesc(fn.get()), "()");
    zv::Ref n = int_(1);
    EXPECT_STREQ(ZvEval_GetFuncName(n.get()), "int");
    EXPECT_STREQ(ZvEval_GetFuncDesc(n.get()), " object");
}


TEST(Binding, KeywordNamesMustBeStrings) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    Asm a;
    a.op(PUSH_CONST, a.konst(function_code({{"a"}, 1})));
    a.op(NEW_FUNCTION, 0);
    a.op(PUSH_CONST, a.konst(int_(1)));  // the name
    a.op(PUSH_CONST, a.konst(int_(2)));
    // The operand announces one pair and no positionals, so the int pushed first is taken as the
    // keyword name.
    a.op(CALL, 1 << 8);
    a.op(RETURN_TOP);
    EXPECT_FALSE(a.run());
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "f() keywords must be strings"));
}

TEST(Binding, KeywordOnlyDefaultsComeFromTheDictByName) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // def f(*, j, k): with keyword-only defaults {'k': 5}
    zv::Ref code = function_code({{"j", "k"}, 0, 2});
    // Calls the binder directly instead of going through bytecode, so that the keyword defaults
    // can be passed as a dict without making a function.
    auto* co = code.as<ZvCodeInstance>();
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    zv::Ref kwdefs = zv::Ref::steal(ZvDict_New());
    ZvDict_SetItemString(kwdefs.get(), "k", int_(5).get());
    zv::Ref j = str_("j");
    zv::Ref one = int_(1);
    // Names and values alternate in one flat array. The count passed with it is the number of
    // pairs, so two entries go with a count of 1.
    ZvObject* kws[] = {j.get(), one.get()};
    zv::Ref r = zv::Ref::steal(
        ZvEval_EvalCodeEx(co, globals.get(), nullptr, nullptr, 0, kws, 1, nullptr, 0, kwdefs.get(), nullptr));
    ASSERT_TRUE(r) << vmtest::error_text();
    // j comes from the keyword and k from the defaults. As the dict holds only "k", its value must
    // be found by name: taking the first default for the first parameter would give 5 to j.
    EXPECT_EQ(longs_of(r.get()), (std::vector<long>{1, 5}));
    // The first keyword-only parameter without a value or default is reported.
    EXPECT_EQ(ZvEval_EvalCodeEx(co, globals.get(), nullptr, nullptr, 0, nullptr, 0, nullptr, 0, kwdefs.get(),
                                nullptr),
              nullptr);
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "f() needs keyword-only argument j"));
    // Positional arguments never reach keyword-only parameters.
    ZvObject* args[] = {one.get()};
    EXPECT_EQ(ZvEval_EvalCodeEx(co, globals.get(), nullptr, args, 1, nullptr, 0, nullptr, 0, kwdefs.get(), nullptr),
              nullptr);
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "f() takes exactly 0 positional arguments (1 given)"));
}

int calls_of_twice = 0;
ZvObject* twice(ZvObject*, ZvObject* arg) {
    // Counted before the type check, so a call that raises is counted too. The tests use this to
    // tell a call that was skipped from one that failed.
    calls_of_twice++;
    if (!ZvLong_Check(arg)) {
        // A different type from the KeyError raised by the hook, so the exception shows which of
        // the two failed.
        ZvErr_SetString(ZvExc_ValueError, "not an int");
        return nullptr;
    }
    return ZvLong_FromLong(2 * ZvLong_AsLong(arg));
}
ZvMethodEntry twice_entry = {"twice", twice, METH_ONE_ARG, nullptr};

// The event at which the hook below fails. The value -1 is used when no event should fail.
int fail_on = -1;
int profile_that_fails(ZvObject*, ZvFrameInstance*, int what, ZvObject*) {
    // Recorded before the failure is decided, so the failing event itself is part of the expected
    // list.
    profile_events->push_back(what);
    if (what == fail_on) {
        ZvErr_SetString(ZvExc_KeyError, "hook");
        return -1;
    }
    return 0;
}

TEST(Binding, CCallEventsOnFailureAndWhenTheHookFails) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref fn = zv::Ref::steal(ZvCFunction_NewEx(&twice_entry, nullptr, nullptr));
    // Runs twice(arg) with the failing hook installed for the run alone. The result is returned
    // with any exception still pending, so the caller has to inspect and clear it.
    auto run_with = [&](ZvObject* arg, int failing, std::vector<int>* seen) {
        Asm a;
        a.op(PUSH_CONST, a.konst(zv::Ref::borrow(fn.get())));
        a.op(PUSH_CONST, a.konst(zv::Ref::borrow(arg)));
        a.op(CALL, 1);
        a.op(RETURN_TOP);
        profile_events = seen;
        fail_on = failing;
        ZvThreadState* ts = zvtest::thread_state();
        ts->profile_hook = profile_that_fails;
        ts->hooks_enabled = 1;
        zv::Ref r = a.run();
        // Hook, switch and pointer are all reset before returning, since the vector belongs to the
        // caller and may be gone by the next run.
        ts->profile_hook = nullptr;
        ts->hooks_enabled = 0;
        profile_events = nullptr;
        return r;
    };
    zv::Ref text = str_("x");
    zv::Ref three = int_(3);
    struct Case {
        ZvObject* arg;
        int failing;
        // How often the body of the builtin must have run. It is 0 when the report before the call
        // fails, and 1 when the failure comes from the call itself or from the report after it.
        int calls;
        ZvObject* exc;
        std::vector<int> events;
    } cases[] = {
        // The builtin raises: C_EXCEPTION, and the frame's own exception event and return.
        {text.get(), -1, 1, ZvExc_ValueError,
         {TRACE_EVENT_CALL, TRACE_EVENT_C_CALL, TRACE_EVENT_C_EXCEPTION, TRACE_EVENT_RETURN}},
        // A failing C_CALL report skips the call.
        {three.get(), TRACE_EVENT_C_CALL, 0, ZvExc_KeyError, {TRACE_EVENT_CALL, TRACE_EVENT_C_CALL, TRACE_EVENT_RETURN}},
        // A failing C_RETURN report drops the result.
        {three.get(), TRACE_EVENT_C_RETURN, 1, ZvExc_KeyError,
         {TRACE_EVENT_CALL, TRACE_EVENT_C_CALL, TRACE_EVENT_C_RETURN, TRACE_EVENT_RETURN}},
    };
    for (const Case& c : cases) {
        std::vector<int> seen;
        // Reset for each row, because the counter is a global that keeps adding up across runs.
        calls_of_twice = 0;
        EXPECT_FALSE(run_with(c.arg, c.failing, &seen));
        EXPECT_TRUE(ZvErr_ExceptionMatches(c.exc)) << vmtest::error_text();
        ZvErr_Clear();
        EXPECT_EQ(calls_of_twice, c.calls);
        // The profile hook sees no line or exception events, only calls and returns.
        EXPECT_EQ(seen, c.events);
    }
    std::vector<int> seen;
    // The same builtin and hook with no failing event: 2 * 3 = 6 shows that the failures above
    // left nothing behind that would disturb a normal call.
    zv::Ref r = run_with(three.get(), -1, &seen);
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(r.get()), 6);
}

// Hands back what it received, so the test can look at both containers. kwargs is null when the
// call has no keywords, and None takes its place because a tuple item must be an object.
ZvObject* keywords_seen(ZvObject*, ZvObject* args, ZvObject* kwargs) {
    return ZvTuple_Pack(2, args, kwargs ? kwargs : Zv_None);
}
// The table stores a pointer to a function of two arguments, while this one takes three.
// METH_WITH_KEYWORDS tells the caller to pass the third. The detour through void (*)() keeps
// compilers from warning about the mismatched cast.
ZvMethodEntry keywords_entry = {"kw", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(keywords_seen)),
                                METH_POSITIONAL | METH_WITH_KEYWORDS, nullptr};

TEST(Binding, KeywordPairsForOtherCallablesBecomeADict) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref fn = zv::Ref::steal(ZvCFunction_NewEx(&keywords_entry, nullptr, nullptr));
    auto call_with = [&](std::vector<const char*> names) {
        Asm a;
        a.op(PUSH_CONST, a.konst(zv::Ref::borrow(fn.get())));
        a.op(PUSH_CONST, a.konst(int_(1)));
        // Values count up from 10 in the order of the names, so x gets 10 and y gets 11, and
        // swapped values would be noticed.
        long v = 10;
        for (const char* n : names) {
            a.op(PUSH_CONST, a.konst(str_(n)));
            a.op(PUSH_CONST, a.konst(int_(v++)));
        }
        a.op(CALL, 1 | static_cast<int>(names.size()) << 8);
        a.op(RETURN_TOP);
        return a.run();
    };
    zv::Ref r = call_with({"x", "y"});
    ASSERT_TRUE(r) << vmtest::error_text();
    // The single positional stays in the argument tuple. Names and values of the keywords must not
    // appear there.
    EXPECT_EQ(longs_of(ZvTuple_GET_ITEM(r.get(), 0)), (std::vector<long>{1}));
    ZvObject* kw = ZvTuple_GET_ITEM(r.get(), 1);
    ASSERT_TRUE(ZvDict_CheckExact(kw));
    EXPECT_EQ(vmtest::as_long(ZvDict_GetItemString(kw, "x")), 10);
    EXPECT_EQ(vmtest::as_long(ZvDict_GetItemString(kw, "y")), 11);
    // The duplicate has to be noticed while the dict is being filled, since a plain store would
    // let the second value replace the first.
    EXPECT_FALSE(call_with({"x", "x"}));
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "kw() got multiple values for keyword argument 'x'"));
}

TEST(Binding, FunctionNamesInCallMessages) {
    zv::Ref code = function_code({{"self"}, 1});
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    zv::Ref f = zv::Ref::steal(ZvFunction_New(code.get(), globals.get()));
    zv::Ref self = int_(1);
    zv::Ref m = zv::Ref::steal(ZvMethod_New(f.get(), self.get()));
    EXPECT_STREQ(ZvEval_GetFuncName(f.get()), "f");
    // A bound method answers with the name of the function it wraps, so messages read the same for
    // both.
    EXPECT_STREQ(ZvEval_GetFuncName(m.get()), "f");
    EXPECT_STREQ(ZvEval_GetFuncDesc(f.get()), "()");
    EXPECT_STREQ(ZvEval_GetFuncDesc(m.get()), "()");
}

// The function(code, globals[, name[, argdefs[, closure]]]) constructor.
TEST(FunctionObject, ConstructorChecksItsArguments) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    Asm with_free;
    with_free.co_name = "inner";
    // One free variable, so a function made from this code must come with a closure of exactly one
    // cell.
    with_free.freevar("x");
    with_free.op(PUSH_CELL_VALUE, 0);
    with_free.op(RETURN_TOP);
    zv::Ref code = with_free.build();
    zv::Ref plain = function_code({{}, 0});
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    zv::Ref cell = zv::Ref::steal(ZvCell_New(int_(4).get()));
    zv::Ref cells = zv::Ref::steal(ZvTuple_Pack(1, cell.get()));
    zv::Ref not_cells = zv::Ref::steal(ZvTuple_Pack(1, int_(4).get()));
    // The same cell twice is enough here, because the check under test looks at the number of
    // items.
    zv::Ref two = zv::Ref::steal(ZvTuple_Pack(2, cell.get(), cell.get()));
    zv::Ref name = str_("renamed");
    zv::Ref defs = zv::Ref::steal(ZvTuple_Pack(1, int_(1).get()));
    ZvObject* function_type = reinterpret_cast<ZvObject*>(&ZvFunction_Type);
    auto make = [&](std::vector<ZvObject*> args) {
        zv::Ref t = zv::Ref::steal(ZvTuple_New(static_cast<Zv_ssize_t>(args.size())));
        for (size_t i = 0; i < args.size(); i++) {
            // ZvTuple_SET_ITEM takes over a reference without adding one. The increment gives the
            // tuple its own, so destroying it leaves the test's objects alive.
            Zv_INCREF(args[i]);
            ZvTuple_SET_ITEM(t.get(), i, args[i]);
        }
        return zv::Ref::steal(ZvObject_Call(function_type, t.get(), nullptr));
    };
    zv::Ref f = make({code.get(), globals.get(), name.get(), defs.get(), cells.get()});
    if (!f && ZvErr_ExceptionMatches(ZvExc_TypeError) && vmtest::error_text().empty()) {
        // The argument parser is still a stand-in that fails with an empty TypeError.
        ZvErr_Clear();
        GTEST_SKIP() << "argument parsing is not available yet";
    }
    ASSERT_TRUE(f) << vmtest::error_text();
    auto* fn = f.as<ZvFunctionInstance>();
    // Identity checks: the given objects are stored themselves, and the name argument overrides
    // "inner" from the code object.
    EXPECT_EQ(fn->name, name.get());
    EXPECT_EQ(fn->defaults, defs.get());
    EXPECT_EQ(fn->closure, cells.get());
    // None stands for an omitted name, defaults or closure. It is accepted for the closure only
    // because this code has no free variables, and it is stored as null, not as None.
    zv::Ref none_closure = make({plain.get(), globals.get(), Zv_None, Zv_None, Zv_None});
    ASSERT_TRUE(none_closure) << vmtest::error_text();
    EXPECT_EQ(none_closure.as<ZvFunctionInstance>()->closure, nullptr);
    struct Case {
        // Borrowed pointers to objects that live to the end of the test. Arguments are given by
        // position, so None fills the places before the one being tested.
        std::vector<ZvObject*> args;
        ZvObject* exc;
        const char* message;
    } cases[] = {
        {{code.get(), globals.get(), defs.get()}, ZvExc_TypeError, "arg 3 (name) must be None or string"},
        {{code.get(), globals.get(), Zv_None, name.get()}, ZvExc_TypeError, "arg 4 (defaults) must be None or tuple"},
        {{code.get(), globals.get()}, ZvExc_TypeError, "arg 5 (closure) must be tuple"},
        {{code.get(), globals.get(), Zv_None, Zv_None, name.get()}, ZvExc_TypeError,
         "arg 5 (closure) must be None or tuple"},
        {{plain.get(), globals.get(), Zv_None, Zv_None, name.get()}, ZvExc_TypeError,
         "arg 5 (closure) must be None or tuple"},
        {{code.get(), globals.get(), Zv_None, Zv_None, two.get()}, ZvExc_ValueError,
         "inner requires closure of length 1, not 2"},
        {{code.get(), globals.get(), Zv_None, Zv_None, not_cells.get()}, ZvExc_TypeError,
         "arg 5 (closure) expected cell, found int"},
    };
    for (const Case& c : cases) {
        // The expected text follows the free variables of the code. With one, leaving the closure
        // out gives "must be tuple"; a str as closure gives "None or tuple" for either code
        // object.
        EXPECT_FALSE(make(c.args)) << c.message;
        EXPECT_TRUE(vmtest::raised(c.exc, c.message)) << c.message << " / got: " << vmtest::error_text();
    }
}

}  // namespace

namespace {

TEST(FunctionObject, ConstructorChecksTheClosure) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* ftype = reinterpret_cast<ZvObject*>(&ZvFunction_Type);
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    zv::Ref plain = function_code({{"a"}, 1});
    // The packed tuple holds its own reference to the name, so the temporary string may end with
    // this statement.
    zv::Ref args = zv::Ref::steal(ZvTuple_Pack(3, plain.get(), globals.get(), vmtest::str_("renamed").get()));
    zv::Ref f = zv::Ref::steal(ZvObject_Call(ftype, args.get(), nullptr));
    ASSERT_TRUE(f) << vmtest::error_text();
    // The code object is named "f", so reading "renamed" shows that the third argument took
    // effect.
    EXPECT_EQ(zvtest::text_of(f.as<ZvFunctionInstance>()->name), "renamed");

    vmtest::Asm with_free;
    with_free.co_name = "g";
    with_free.freevar("x");
    // The body is never run, as every construction below fails. Only the free variable matters, so
    // a lone RETURN_TOP will do.
    with_free.op(zv::RETURN_TOP);
    zv::Ref code = with_free.build();
    struct Case {
        // The row owns one reference, which the loop gives back after its checks.
        ZvObject* closure;  // nullptr: not passed
        ZvObject* exc;
        const char* message;
    } cases[] = {
        {nullptr, ZvExc_TypeError, "arg 5 (closure) must be tuple"},
        {vmtest::int_(1).release(), ZvExc_TypeError, "arg 5 (closure) must be None or tuple"},
        {ZvTuple_New(0), ZvExc_ValueError, "g requires closure of length 1, not 0"},
        {ZvTuple_Pack(1, vmtest::int_(1).get()), ZvExc_TypeError, "arg 5 (closure) expected cell, found int"},
    };
    for (const Case& c : cases) {
        // A null closure gives a call with two arguments, which is different from passing None.
        // Otherwise None fills name and defaults so that the closure becomes the fifth argument.
        zv::Ref a = zv::Ref::steal(c.closure ? ZvTuple_Pack(5, code.get(), globals.get(), Zv_None, Zv_None, c.closure)
                                             : ZvTuple_Pack(2, code.get(), globals.get()));
        EXPECT_FALSE(zv::Ref::steal(ZvObject_Call(ftype, a.get(), nullptr))) << c.message;
        EXPECT_TRUE(vmtest::raised(c.exc, c.message)) << c.message << " / got: " << vmtest::error_text();
        Zv_XDECREF(c.closure);
    }
}

}  // namespace
