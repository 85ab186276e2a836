// Native modules from definitions, module objects, member access and builtin functions.
#include <cstring>
#include <string>

#include "ref.hpp"
#include "modsupport/modsupport_support.hpp"
#include "support/runtime.hpp"

using zv::Ref;

namespace {

using modtest::take_error;

// Checks module creation from static definitions, module objects, access to C struct fields
// through member tables, and builtin function objects. One small counter module is the shared
// fixture: its functions find their per-module state through the module passed as self, and its
// free callback bumps a global count. Tests that create modules or bound methods first call ready,
// which prepares the runtime's types on the first call and does nothing afterwards. The member
// tests work on a plain struct addressed by offsets, without creating an object of their own type.
void ready() {
    static bool done = false;
    if (!done) _Zv_ReadyTypes();
    done = true;
}

// ---- A native module ----------------------------------------------------------------------

struct CounterState {
    // Lives in memory that the module allocates from the size in the definition, so two modules
    // made from the same definition count separately.
    long calls;
};

// The increment comes after parsing, so a call with bad arguments is not counted. An absent scale
// is left untouched by the parser and keeps its 1: add(2, 3) gives 5, and add(1, b=4, scale=10)
// gives (1 + 4) * 10 = 50.
ZvObject* mod_add(ZvObject* module, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"a", "b", "scale", nullptr};
    long a, b, scale = 1;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "ll|l:add", const_cast<char**>(kwlist), &a, &b,
                                     &scale))
        return nullptr;
    static_cast<CounterState*>(ZvModule_GetState(module))->calls++;
    return ZvLong_FromLong((a + b) * scale);
}

ZvObject* mod_calls(ZvObject* module, ZvObject*) {
    return ZvLong_FromLong(static_cast<CounterState*>(ZvModule_GetState(module))->calls);
}

// The argument is borrowed but the result must be a new reference, hence the increment before
// returning the same object.
ZvObject* mod_echo(ZvObject*, ZvObject* arg) {
    Zv_INCREF(arg);
    return arg;
}

// add takes a third parameter, so its pointer is cast to the two-parameter type of the table, by
// way of a neutral function type. The METH_WITH_KEYWORDS flag is what tells the caller to use the
// three-parameter form. The null entry ends the table.
ZvMethodEntry counter_methods[] = {
    {"add", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(mod_add)),
     METH_POSITIONAL | METH_WITH_KEYWORDS, "add(a, b, scale=1)"},
    {"calls", mod_calls, METH_NO_ARGS, nullptr},
    {"echo", mod_echo, METH_ONE_ARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Counts runs of the free callback below. Other tests create modules from the same definition, so
// a test resets it just before the step it measures.
int g_freed = 0;
// Not const: creation keeps a module index in the head of the definition, and it must stay the
// same for later modules.
ZvModuleDef counter_def = {
    ZvModuleDefHead_INIT, "counter", "Counts its calls.", sizeof(CounterState), counter_methods,
    nullptr, nullptr, nullptr, [](void*) { g_freed++; },
};

// Returns an empty Ref when the call raises, with the exception still pending for take_error.
Ref call(ZvObject* f, ZvObject* args, ZvObject* kwargs = nullptr) {
    return Ref::steal(ZvObject_Call(f, args, kwargs));
}

TEST(NativeModule, FunctionsAreCalledWithPositionalAndKeywordArguments) {
    ready();
    Ref m = Ref::steal(ZvModule_Create(&counter_def));
    ASSERT_TRUE(m) << take_error();
    EXPECT_EQ(ZvModule_GetDef(m.get()), &counter_def);
    EXPECT_EQ(std::string(ZvModule_GetName(m.get())), "counter");
    Ref doc = Ref::steal(ZvObject_GetAttrString(m.get(), "__doc__"));
    EXPECT_EQ(zvtest::text_of(doc.get()), "Counts its calls.");

    Ref add = Ref::steal(ZvObject_GetAttrString(m.get(), "add"));
    ASSERT_TRUE(add && ZvCFunction_Check(add.get()));
    // The function holds its module as self, and the module's dict holds the function. This cycle
    // is why the end of the test needs a collection.
    EXPECT_EQ(ZvCFunction_GetSelf(add.get()), m.get());
    Ref module_name = Ref::steal(ZvObject_GetAttrString(add.get(), "__module__"));
    EXPECT_EQ(zvtest::text_of(module_name.get()), "counter");

    Ref pos = Ref::steal(Zv_BuildValue("(ll)", 2L, 3L));
    EXPECT_EQ(ZvLong_AsLong(call(add.get(), pos.get()).get()), 5);
    Ref kw = Ref::steal(Zv_BuildValue("{s:l,s:l}", "b", 4L, "scale", 10L));
    Ref one = Ref::steal(Zv_BuildValue("(l)", 1L));
    EXPECT_EQ(ZvLong_AsLong(call(add.get(), one.get(), kw.get()).get()), 50);
    Ref bad_kw = Ref::steal(Zv_BuildValue("{s:l}", "c", 1L));
    EXPECT_FALSE(call(add.get(), pos.get(), bad_kw.get()));
    EXPECT_EQ(take_error(), "'c' is an invalid keyword argument for this function");

    Ref calls = Ref::steal(ZvObject_GetAttrString(m.get(), "calls"));
    Ref none = Ref::steal(ZvTuple_New(0));
    // Two and not three: the call with the unknown keyword 'c' failed while parsing, before the
    // counter was touched.
    EXPECT_EQ(ZvLong_AsLong(call(calls.get(), none.get()).get()), 2);

    // A second module from the same definition has its own state and the same index.
    Zv_ssize_t index = counter_def.head.index;
    EXPECT_GT(index, 0);
    Ref m2 = Ref::steal(ZvModule_Create(&counter_def));
    ASSERT_TRUE(m2);
    EXPECT_NE(m2.get(), m.get());
    EXPECT_EQ(counter_def.head.index, index);
    Ref calls2 = Ref::steal(ZvObject_GetAttrString(m2.get(), "calls"));
    EXPECT_EQ(ZvLong_AsLong(call(calls2.get(), none.get()).get()), 0);

    // The function Refs go first, because each would keep its module alive through self. m is
    // still held, so one free is expected, that of m2, even after the collection.
    g_freed = 0;
    add.reset();
    calls.reset();
    calls2.reset();
    m2.reset();
    ZvGC_Collect();  // a module and its functions refer to each other
    EXPECT_EQ(g_freed, 1);
}

TEST(NativeModule, CallingConventionsCheckTheirArguments) {
    ready();
    Ref m = Ref::steal(ZvModule_Create(&counter_def));
    Ref calls = Ref::steal(ZvObject_GetAttrString(m.get(), "calls"));
    Ref echo = Ref::steal(ZvObject_GetAttrString(m.get(), "echo"));
    Ref one = Ref::steal(Zv_BuildValue("(i)", 1));
    Ref two = Ref::steal(Zv_BuildValue("(ii)", 1, 2));
    Ref empty_kw = Ref::steal(ZvDict_New());
    Ref kw = Ref::steal(Zv_BuildValue("{s:i}", "x", 1));
    EXPECT_FALSE(call(calls.get(), one.get()));
    EXPECT_EQ(take_error(), "calls() takes no arguments (1 given)");
    EXPECT_FALSE(call(echo.get(), two.get()));
    EXPECT_EQ(take_error(), "echo() takes exactly one argument (2 given)");
    EXPECT_FALSE(call(echo.get(), one.get(), kw.get()));
    EXPECT_EQ(take_error(), "echo() takes no keyword arguments");
    // An empty keyword dict counts as no keywords, so this call passes where the one with "x"
    // failed.
    Ref r = call(echo.get(), one.get(), empty_kw.get());
    EXPECT_EQ(r.get(), ZvTuple_GET_ITEM(one.get(), 0));

    // Flags of 0 name no calling convention. Creating the function succeeds, and the mistake
    // appears as a SystemError at the call.
    static ZvMethodEntry zero_flags = {"old", mod_echo, 0, nullptr};
    Ref f = Ref::steal(ZvCFunction_NewEx(&zero_flags, nullptr, nullptr));
    ASSERT_TRUE(f);  // refused only when called
    EXPECT_FALSE(call(f.get(), one.get()));
    ZvObject* type = nullptr;
    EXPECT_EQ(take_error(&type), "Bad call flags in ZvCFunction_Call. METH_OLDARGS is no longer supported!");
    EXPECT_EQ(type, ZvExc_SystemError);

    // Given something that is not a builtin function, the accessor returns null with SystemError
    // set. For a function without a self null would be no error, so the exception tells the two
    // apart.
    EXPECT_EQ(ZvCFunction_GetSelf(Zv_None), nullptr);
    take_error(&type);
    EXPECT_EQ(type, ZvExc_SystemError);
}

TEST(NativeModule, DefinitionErrorsAndVersionMismatch) {
    ready();
    static ZvMethodEntry bad_methods[] = {
        {"klass", mod_echo, METH_ONE_ARG | METH_CLASS, nullptr},
        {nullptr, nullptr, 0, nullptr},
    };
    static ZvModuleDef bad_def = {ZvModuleDefHead_INIT, "bad", nullptr, 0, bad_methods};
    // METH_CLASS makes sense for methods of a type; a module function that carries it makes the
    // whole creation fail.
    EXPECT_EQ(ZvModule_Create(&bad_def), nullptr);
    EXPECT_EQ(take_error(), "module functions cannot set METH_CLASS or METH_STATIC");

    // An older interface version only warns.
    static ZvModuleDef old_def = {ZvModuleDefHead_INIT, "old", nullptr, 0, nullptr};
    Ref m = Ref::steal(ZvModule_Create2(&old_def, 1012));
    ASSERT_TRUE(m) << take_error();
    // The definition asks for a state size of 0, so there is no state block and the accessor
    // returns null without raising.
    EXPECT_EQ(ZvModule_GetState(m.get()), nullptr);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
}

TEST(NativeModule, PackageContextNamesTheSubmodule) {
    ready();
    static ZvModuleDef sub_def = {ZvModuleDefHead_INIT, "sub", nullptr, 0, nullptr};
    static ZvModuleDef other_def = {ZvModuleDefHead_INIT, "other", nullptr, 0, nullptr};
    static char context[] = "pkg.sub";
    // A global that holds the full dotted name while a submodule is being loaded. Creation
    // compares its last part with the name in the definition. "other" does not match "sub" and
    // leaves it in place; "sub" matches, takes the full name "pkg.sub" and resets the global to
    // null, so that later modules are not affected.
    _Zv_PackageContext = context;
    Ref other = Ref::steal(ZvModule_Create(&other_def));
    EXPECT_EQ(std::string(ZvModule_GetName(other.get())), "other");
    EXPECT_EQ(_Zv_PackageContext, context);
    Ref sub = Ref::steal(ZvModule_Create(&sub_def));
    EXPECT_EQ(std::string(ZvModule_GetName(sub.get())), "pkg.sub");
    EXPECT_EQ(_Zv_PackageContext, nullptr);
}

// ---- Module objects -------------------------------------------------------------------------

TEST(ModuleObject, NewReprAndAccessors) {
    ready();
    Ref m = Ref::steal(ZvModule_New("plain"));
    ASSERT_TRUE(m);
    // Borrowed from the module, so it is not wrapped in a Ref. The edits below act on the module's
    // live namespace.
    ZvObject* d = ZvModule_GetDict(m.get());
    EXPECT_EQ(ZvDict_GetItemString(d, "__doc__"), Zv_None);
    EXPECT_EQ(ZvDict_GetItemString(d, "__package__"), Zv_None);
    Ref r = Ref::steal(ZvObject_Repr(m.get()));
    EXPECT_EQ(zvtest::text_of(r.get()), "<module 'plain' (built-in)>");
    Ref file = Ref::steal(ZvUnicode_FromString("/x/plain.zv"));
    ZvDict_SetItemString(d, "__file__", file.get());
    r = Ref::steal(ZvObject_Repr(m.get()));
    EXPECT_EQ(zvtest::text_of(r.get()), "<module 'plain' from '/x/plain.zv'>");
    // repr must cope with a missing name by printing '?', while ZvModule_GetName reports the same
    // state as an error.
    ZvDict_DelItemString(d, "__name__");
    r = Ref::steal(ZvObject_Repr(m.get()));
    EXPECT_EQ(zvtest::text_of(r.get()), "<module '?' from '/x/plain.zv'>");
    EXPECT_EQ(ZvModule_GetName(m.get()), nullptr);
    EXPECT_EQ(take_error(), "nameless module");
    EXPECT_EQ(ZvModule_GetName(Zv_None), nullptr);
    EXPECT_EQ(take_error(), "bad argument type for built-in operation");
    // A module made without a definition returns null here and sets no exception, so null by
    // itself does not mean failure.
    EXPECT_EQ(ZvModule_GetDef(m.get()), nullptr);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
}

TEST(ModuleObject, AddObjectTakesTheReferenceOnlyOnSuccess) {
    ready();
    Ref m = Ref::steal(ZvModule_New("adds"));
    ZvObject* s = ZvUnicode_FromString("value");
    // The count is the same before and after the call: the dict gained a reference and the
    // caller's was given up. That is why s is a raw pointer and not a Ref, which would release it
    // a second time.
    Zv_ssize_t before = Zv_REFCNT(s);
    ASSERT_EQ(ZvModule_AddObject(m.get(), "s", s), 0);
    EXPECT_EQ(Zv_REFCNT(s), before);  // now owned by the dict alone
    EXPECT_EQ(ZvModule_AddObject(m.get(), "n", nullptr), -1);
    EXPECT_EQ(take_error(), "ZvModule_AddObject() needs non-NULL value");
    // A null value with an exception already pending keeps that exception. Callers can therefore
    // pass the result of a failed constructor straight in and still report the original cause.
    ZvErr_SetString(ZvExc_ValueError, "creation failed");
    EXPECT_EQ(ZvModule_AddObject(m.get(), "n", nullptr), -1);
    EXPECT_EQ(take_error(), "creation failed");
    EXPECT_EQ(ZvModule_AddObject(Zv_None, "n", Zv_None), -1);
    EXPECT_EQ(take_error(), "ZvModule_AddObject() needs module as first arg");
    ASSERT_EQ(ZvModule_AddIntConstant(m.get(), "ANSWER", 42), 0);
    ASSERT_EQ(ZvModule_AddStringConstant(m.get(), "NAME", "adds"), 0);
    Ref answer = Ref::steal(ZvObject_GetAttrString(m.get(), "ANSWER"));
    EXPECT_EQ(ZvLong_AsLong(answer.get()), 42);
    Ref name = Ref::steal(ZvObject_GetAttrString(m.get(), "NAME"));
    EXPECT_EQ(zvtest::text_of(name.get()), "adds");
}

TEST(ModuleObject, ClearingKeepsBuiltinsAndNonStrKeys) {
    ready();
    Ref m = Ref::steal(ZvModule_New("cleared"));
    ZvObject* d = ZvModule_GetDict(m.get());
    Ref v = Ref::steal(ZvUnicode_FromString("v"));
    Ref seven = Ref::steal(ZvLong_FromLong(7));
    for (const char* k : {"_private", "_", "__dunder__", "public", "__builtins__"})
        ZvDict_SetItemString(d, k, v.get());
    ZvDict_SetItem(d, seven.get(), v.get());
    // Clearing overwrites values with None and leaves the keys in place, for private, public and
    // dunder names alike. "__builtins__" and the integer key 7 keep their values.
    _ZvModule_Clear(m.get());
    for (const char* k : {"_private", "_", "__dunder__", "public", "__name__"})
        EXPECT_EQ(ZvDict_GetItemString(d, k), Zv_None) << k;
    EXPECT_EQ(ZvDict_GetItemString(d, "__builtins__"), v.get());
    EXPECT_EQ(ZvDict_GetItem(d, seven.get()), v.get());
}

TEST(ModuleObject, ConstructedFromTheLanguage) {
    ready();
    Ref args = Ref::steal(Zv_BuildValue("(ss)", "made", "its doc"));
    Ref m = Ref::steal(ZvObject_Call(reinterpret_cast<ZvObject*>(&ZvModule_Type), args.get(), nullptr));
    ASSERT_TRUE(m) << take_error();
    EXPECT_EQ(std::string(ZvModule_GetName(m.get())), "made");
    Ref dict = Ref::steal(ZvObject_GetAttrString(m.get(), "__dict__"));
    EXPECT_EQ(dict.get(), ZvModule_GetDict(m.get()));
    EXPECT_EQ(ZvObject_SetAttrString(m.get(), "__dict__", Zv_None), -1);
    EXPECT_EQ(take_error(), "readonly attribute");
    Ref bad = Ref::steal(Zv_BuildValue("(i)", 3));
    // The type checks its arguments like any callable and names module.__init__() in the message;
    // the empty Ref shows that no module was returned.
    EXPECT_FALSE(Ref::steal(ZvObject_Call(reinterpret_cast<ZvObject*>(&ZvModule_Type), bad.get(), nullptr)));
    EXPECT_EQ(take_error(), "module.__init__() argument 1 must be str, not int");
}

// ---- Members ----------------------------------------------------------------------------------

struct Record {
    // Never initialised as a real object; it merely puts the fields behind a header, as in an
    // extension type.
    ZvObject base;
    short s;
    unsigned short us;
    int i;
    unsigned int ui;
    long l;
    unsigned long ul;
    char c;
    char flag;
    double d;
    ZvObject* o;
    ZvObject* strict;
    char inline_text[8];
    const char* text;
};

// Fills an entry in the order name, kind, byte offset, flags, documentation. The offset is taken
// in Record, so set and get must be given the start of a Record.
#define MEMBER(name, kind, field, flags) {name, kind, offsetof(Record, field), flags, nullptr}
// Several names share a field: "ro" and "odd" both point at i, and "inline_ro" at the same text as
// "inline". That way the same storage is tried with different kinds and flags. The entry with a
// null name ends the search in member.
ZvMemberEntry record_members[] = {
    MEMBER("s", ZV_MEMBER_SHORT, s, 0),
    MEMBER("us", ZV_MEMBER_USHORT, us, 0),
    MEMBER("i", ZV_MEMBER_INT, i, 0),
    MEMBER("ui", ZV_MEMBER_UINT, ui, 0),
    MEMBER("l", ZV_MEMBER_LONG, l, 0),
    MEMBER("ul", ZV_MEMBER_ULONG, ul, 0),
    MEMBER("c", ZV_MEMBER_CHAR, c, 0),
    MEMBER("flag", ZV_MEMBER_BOOL, flag, 0),
    MEMBER("d", ZV_MEMBER_DOUBLE, d, 0),
    MEMBER("o", ZV_MEMBER_OBJECT, o, 0),
    MEMBER("strict", ZV_MEMBER_OBJECT_STRICT, strict, 0),
    MEMBER("inline", ZV_MEMBER_INLINE_CSTRING, inline_text, 0),
    MEMBER("inline_ro", ZV_MEMBER_INLINE_CSTRING, inline_text, ZV_MEMBER_READONLY),
    MEMBER("text", ZV_MEMBER_CSTRING, text, 0),
    MEMBER("ro", ZV_MEMBER_INT, i, ZV_MEMBER_READONLY),
    MEMBER("odd", 15, i, 0),
    {nullptr, 0, 0, 0, nullptr},
};

// Returns null for an unknown name, and set and get pass the result on unchecked, so tests must
// use names from the table.
ZvMemberEntry* member(const char* name) {
    for (ZvMemberEntry* m = record_members; m->name; ++m)
        if (std::strcmp(m->name, name) == 0) return m;
    return nullptr;
}

// Returns 0 on success and -1 with an exception pending. A null v asks for deletion.
int set(Record& r, const char* name, ZvObject* v) {
    return ZvMember_SetOne(reinterpret_cast<char*>(&r), member(name), v);
}
Ref get(Record& r, const char* name) {
    return Ref::steal(ZvMember_GetOne(reinterpret_cast<char*>(&r), member(name)));
}

TEST(Members, IntegerKindsTruncateAndStore) {
    Record r{};
    struct Case {
        const char* member;
        long long value;
        long long stored;  // read back through the member
    };
    // Values too wide for the field keep their low bits: 70000 - 65536 = 4464 for a short, 2**32
    // becomes 0 in an int, and -5 in an unsigned int reads back as 2**32 - 5 = 4294967291.
    const Case cases[] = {
        {"s", 70000, 4464},
        {"us", -1, 65535},
        {"i", 1LL << 32, 0},
        {"ui", -5, 4294967291LL},
        {"ui", 1LL << 32, 0},
        {"l", -9, -9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.member);
        Ref v = Ref::steal(ZvLong_FromLongLong(c.value));
        EXPECT_EQ(set(r, c.member, v.get()), 0) << take_error();
        Ref back = get(r, c.member);
        EXPECT_EQ(ZvLong_AsLongLong(back.get()), c.stored);
    }
    Ref minus5 = Ref::steal(ZvLong_FromLong(-5));
    ASSERT_EQ(set(r, "ul", minus5.get()), 0);
    // Checked in the struct itself, since with a 64-bit long the stored value is too large for the
    // long long that the table compares.
    EXPECT_EQ(r.ul, static_cast<unsigned long>(-5));
    // One more than 64 bits can hold, so converting the integer to a C value fails before any
    // truncation to the field could happen.
    Ref huge = Ref::steal(ZvLong_FromString("18446744073709551616", nullptr, 10));  // 2**64
    ASSERT_TRUE(huge);
    ZvObject* type = nullptr;
    EXPECT_EQ(set(r, "ui", huge.get()), -1);
    take_error(&type);
    EXPECT_EQ(type, ZvExc_OverflowError);
}

TEST(Members, FailedConversionLeavesTheFieldUnchanged) {
    Record r{};
    // Non-zero values, so that a failed store which wrote 0 or an error marker such as -1 would be
    // noticed.
    r.ul = 77;
    r.l = 78;
    r.d = 1.5;
    Ref text = Ref::steal(ZvUnicode_FromString("not a number"));
    for (const char* name : {"ul", "l", "d", "i"}) {
        EXPECT_EQ(set(r, name, text.get()), -1) << name;
        ZvObject* type = nullptr;
        take_error(&type);
        EXPECT_EQ(type, ZvExc_TypeError) << name;
    }
    EXPECT_EQ(r.ul, 77u);
    EXPECT_EQ(r.l, 78);
    EXPECT_EQ(r.d, 1.5);
    EXPECT_EQ(r.i, 0);
}

TEST(Members, CharBoolObjectsAndRefusals) {
    Record r{};
    Ref one = Ref::steal(ZvLong_FromLong(1));
    // The boolean kind insists on a real bool; the integer 1 is refused even though it is truthy.
    EXPECT_EQ(set(r, "flag", one.get()), -1);
    EXPECT_EQ(take_error(), "attribute value type must be bool");
    ASSERT_EQ(set(r, "flag", Zv_True), 0);
    EXPECT_EQ(get(r, "flag").get(), Zv_True);

    Ref ab = Ref::steal(ZvUnicode_FromString("ab"));
    EXPECT_EQ(set(r, "c", ab.get()), -1);
    EXPECT_EQ(take_error(), "bad argument type for built-in operation");
    // One character but two bytes in UTF-8, so it cannot go into a single char. It is refused with
    // the same message as the two-character "ab".
    Ref e_acute = Ref::steal(ZvUnicode_FromString("\xc3\xa9"));
    EXPECT_EQ(set(r, "c", e_acute.get()), -1);
    EXPECT_EQ(take_error(), "bad argument type for built-in operation");
    Ref x = Ref::steal(ZvUnicode_FromString("x"));
    ASSERT_EQ(set(r, "c", x.get()), 0);
    EXPECT_EQ(zvtest::text_of(get(r, "c").get()), "x");
    // Written directly, because set would not accept such a value. A lone 0x80 byte is not valid
    // UTF-8, so reading it as text fails; the message is not checked, just cleared.
    r.c = static_cast<char>(0x80);
    EXPECT_FALSE(get(r, "c"));
    take_error();

    EXPECT_EQ(set(r, "i", nullptr), -1);
    EXPECT_EQ(take_error(), "can't delete numeric/char attribute");
    // A null pointer reads as None through the plain object kind. The strict kind below treats the
    // same state as a missing attribute and raises an error with its name, for reading and for
    // deleting.
    EXPECT_EQ(get(r, "o").get(), Zv_None);
    ASSERT_EQ(set(r, "o", x.get()), 0);
    EXPECT_EQ(get(r, "o").get(), x.get());
    // Deleting drops the stored reference and leaves the field null, which the plain object kind
    // allows and the numeric kinds above refuse.
    ASSERT_EQ(set(r, "o", nullptr), 0);
    EXPECT_EQ(r.o, nullptr);
    EXPECT_FALSE(get(r, "strict"));
    EXPECT_EQ(take_error(), "strict");
    EXPECT_EQ(set(r, "strict", nullptr), -1);
    EXPECT_EQ(take_error(), "strict");

    EXPECT_EQ(set(r, "ro", one.get()), -1);
    EXPECT_EQ(take_error(), "readonly attribute");
    // C string members cannot be assigned even though their flags are 0. A null char pointer still
    // reads as None.
    EXPECT_EQ(set(r, "text", x.get()), -1);
    EXPECT_EQ(take_error(), "readonly attribute");
    EXPECT_EQ(get(r, "text").get(), Zv_None);
    std::strcpy(r.inline_text, "inl");
    EXPECT_EQ(zvtest::text_of(get(r, "inline").get()), "inl");
    // Without the read-only flag the store gets as far as the switch on kinds, which has no way to
    // write inline text. With the flag, as in "inline_ro", it is stopped earlier with a different
    // message.
    EXPECT_EQ(set(r, "inline", x.get()), -1);
    EXPECT_EQ(take_error(), "bad memberdescr type for inline");
    EXPECT_EQ(set(r, "inline_ro", x.get()), -1);
    EXPECT_EQ(take_error(), "readonly attribute");
    EXPECT_FALSE(get(r, "odd"));
    EXPECT_EQ(take_error(), "bad memberdescr type");
    EXPECT_EQ(set(r, "odd", one.get()), -1);
    EXPECT_EQ(take_error(), "bad memberdescr type for odd");
    Zv_XDECREF(r.o);
}

// ---- Builtin function objects -------------------------------------------------------------------

TEST(BuiltinFunction, BoundMethodsCompareHashAndRepr) {
    ready();
    // Tuples, so that the bound methods hash through a hashable self.
    Ref a = Ref::steal(Zv_BuildValue("(i)", 1));
    // Equal to a but a distinct object. The comparison with m3 below must fail, so bound methods
    // compare their self by identity and not by value.
    Ref b = Ref::steal(Zv_BuildValue("(i)", 1));
    Ref m1 = Ref::steal(ZvObject_GetAttrString(a.get(), "count"));
    Ref m2 = Ref::steal(ZvObject_GetAttrString(a.get(), "count"));
    Ref m3 = Ref::steal(ZvObject_GetAttrString(b.get(), "count"));
    ASSERT_TRUE(m1 && m2 && m3) << take_error();
    EXPECT_NE(m1.get(), m2.get());
    EXPECT_EQ(ZvObject_RichCompareBool(m1.get(), m2.get(), ZV_CMP_EQUAL), 1);
    EXPECT_EQ(ZvObject_RichCompareBool(m1.get(), m3.get(), ZV_CMP_EQUAL), 0);
    EXPECT_NE(ZvObject_Hash(m1.get()), -1);
    EXPECT_EQ(ZvObject_Hash(m1.get()), ZvObject_Hash(m2.get()));
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    Ref r = Ref::steal(ZvObject_Repr(m1.get()));
    char expected[96];
    // The address printed is that of the tuple the method is bound to, not of the method object.
    std::snprintf(expected, sizeof expected, "<built-in method count of tuple object at %p>",
                  static_cast<void*>(a.get()));
    EXPECT_EQ(zvtest::text_of(r.get()), expected);

    Ref m = Ref::steal(ZvModule_Create(&counter_def));
    Ref f = Ref::steal(ZvObject_GetAttrString(m.get(), "echo"));
    Ref fr = Ref::steal(ZvObject_Repr(f.get()));
    EXPECT_EQ(zvtest::text_of(fr.get()), "<built-in function echo>");
}

TEST(BuiltinFunction, FreeListKeepsAtMost256) {
    ready();
    // Starts from an empty list, so that entries left by earlier tests do not count towards the
    // limit.
    ZvCFunction_ClearFreeList();
    static ZvMethodEntry entry = {"f", mod_echo, METH_ONE_ARG, nullptr};
    ZvObject* made[300];
    for (ZvObject*& f : made) f = ZvCFunction_NewEx(&entry, nullptr, nullptr);
    // Of the 300 objects, 256 fit in the list and the other 44 are really freed. Every pointer in
    // made is dangling from here on, so the loop below compares addresses and never dereferences
    // them.
    for (ZvObject* f : made) Zv_DECREF(f);
    // A new object comes from the free list: the most recently freed one.
    ZvObject* again = ZvCFunction_NewEx(&entry, nullptr, nullptr);
    bool reused = false;
    for (ZvObject* f : made) reused |= f == again;
    EXPECT_TRUE(reused);
    // Puts the object taken above back, which brings the list from 255 to 256 again, the number
    // that the next call reports as released.
    Zv_DECREF(again);
    EXPECT_EQ(ZvCFunction_ClearFreeList(), 256);
    EXPECT_EQ(ZvCFunction_ClearFreeList(), 0);
}

}  // namespace
