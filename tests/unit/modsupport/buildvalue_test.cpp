// Value building, calls with built arguments, the bounded formatter and capsules.
#include <cstdlib>
#include <cstring>
#include <string>

#include "ref.hpp"
#include "modsupport/modsupport_support.hpp"
#include "support/runtime.hpp"

using zv::Ref;

namespace {

using modtest::take_error;

// A short description of a built value: ints, strs, None, and containers of them.
std::string shape(ZvObject* o) {
    // Null is handled first, so a missing item inside a container shows up in the text and is not
    // dereferenced.
    if (!o) return "NULL";
    if (o == Zv_None) return "None";
    if (ZvLong_CheckExact(o)) return std::to_string(ZvLong_AsLong(o));
    if (ZvUnicode_Check(o)) return "'" + zvtest::text_of(o) + "'";
    // The length is passed along, so zero bytes inside the value survive into the description.
    if (ZvBytes_Check(o)) return "b'" + std::string(ZvBytes_AS_STRING(o), ZvBytes_GET_SIZE(o)) + "'";
    // Calls shape again for each item, which is how nesting is shown: a list of 1 and a pair of
    // strs becomes [1 ('a' 'b')]. The lambdas passed as get capture nothing and so convert to the
    // plain function pointer.
    auto items = [](ZvObject* seq, Zv_ssize_t n, ZvObject* (*get)(ZvObject*, Zv_ssize_t)) {
        std::string out;
        for (Zv_ssize_t i = 0; i < n; i++) out += (i ? " " : "") + shape(get(seq, i));
        return out;
    };
    if (ZvTuple_CheckExact(o))
        return "(" + items(o, ZvTuple_GET_SIZE(o), [](ZvObject* s, Zv_ssize_t i) { return ZvTuple_GET_ITEM(s, i); }) + ")";
    if (ZvList_CheckExact(o))
        return "[" + items(o, ZvList_GET_SIZE(o), [](ZvObject* s, Zv_ssize_t i) { return ZvList_GET_ITEM(s, i); }) + "]";
    // Only the number of pairs is given, so the text does not depend on the order of the keys.
    if (ZvDict_CheckExact(o)) return "{" + std::to_string(ZvDict_Size(o)) + " pairs}";
    return std::string("<") + Zv_TYPE(o)->tp_name + ">";
}

// Takes over the reference passed in, so a build can be checked in one expression without a leak.
// On null the pending error message becomes the text, which makes an unexpected failure readable
// in the test output.
std::string built(ZvObject* o) {
    Ref r = Ref::steal(o);
    if (!r) return "error: " + take_error();
    return shape(r.get());
}

TEST(BuildValue, UnitsAndGroups) {
    // The number of top-level units decides the result: none gives None, one gives the bare
    // object, and two or more give a tuple. Parentheses force a tuple even around one unit or
    // none, and commas between units are skipped.
    EXPECT_EQ(built(Zv_BuildValue("")), "None");
    EXPECT_EQ(built(Zv_BuildValue("i", 5)), "5");
    EXPECT_EQ(built(Zv_BuildValue("ii", 5, 6)), "(5 6)");
    EXPECT_EQ(built(Zv_BuildValue("(i)", 5)), "(5)");
    EXPECT_EQ(built(Zv_BuildValue("(i,i)", 1, 2)), "(1 2)");
    EXPECT_EQ(built(Zv_BuildValue("[i(ss)]", 1, "a", "b")), "[1 ('a' 'b')]");
    EXPECT_EQ(built(Zv_BuildValue("()")), "()");
    // The -1 is read as a whole unsigned int and not cut to 16 bits, hence 2**32 - 1.
    EXPECT_EQ(built(Zv_BuildValue("H", -1)), "4294967295");
    // Variadic arguments are not converted to what the format expects, so each one is written in
    // the type its unit reads: a plain int for b, h and i, then long, Zv_ssize_t and long long.
    EXPECT_EQ(built(Zv_BuildValue("bhlnL", -1, -2, -3L, Zv_ssize_t{-4}, -5LL)), "(-1 -2 -3 -4 -5)");
    EXPECT_EQ(built(Zv_BuildValue("kKI", 6UL, 7ULL, 8U)), "(6 7 8)");
    // Only the low byte is kept: 113 + 256 = 369, which is 113 again, the code of q.
    EXPECT_EQ(built(Zv_BuildValue("c", 'q' + 256)), "b'q'");
    EXPECT_EQ(built(Zv_BuildValue("C", 'x')), "'x'");
    Ref d = Ref::steal(Zv_BuildValue("{s:i,s:i}", "a", 1, "b", 2));
    ASSERT_TRUE(d && ZvDict_CheckExact(d.get()));
    EXPECT_EQ(ZvDict_Size(d.get()), 2);
    EXPECT_EQ(ZvLong_AsLong(ZvDict_GetItemString(d.get(), "b")), 2);
    // Leaves no pending error behind for the tests that follow.
    ZvErr_Clear();
}

TEST(BuildValue, TextUnits) {
    EXPECT_EQ(built(Zv_BuildValue("s", static_cast<const char*>(nullptr))), "None");
    // A negative length means the text runs to its terminator, here all six characters.
    EXPECT_EQ(built(Zv_BuildValue("s#", "abcdef", -1)), "'abcdef'");
    EXPECT_EQ(built(Zv_BuildValue("s#", "abcdef", 3)), "'abc'");
    // This variant reads the length after # as Zv_ssize_t where the plain one reads int, so the
    // argument type has to change with the function.
    EXPECT_EQ(built(_Zv_BuildValue_SizeT("s#", "abcdef", Zv_ssize_t{2})), "'ab'");
    // The expected text is built with its length, 6, because a plain literal would stop at the
    // zero byte.
    EXPECT_EQ(built(Zv_BuildValue("y#", "a\0b", 3)), std::string("b'a\0b'", 6));
    EXPECT_EQ(built(Zv_BuildValue("z", static_cast<const char*>(nullptr))), "None");
    // The zero in third place ends the text for u, so the x after it must not appear. With u# the
    // count decides instead.
    static const ZvCodeUnit units[] = {'h', 'i', 0, 'x'};
    EXPECT_EQ(built(Zv_BuildValue("u", units)), "'hi'");
    EXPECT_EQ(built(Zv_BuildValue("u#", units, 2)), "'hi'");
}

TEST(BuildValue, ObjectUnitsAndReferences) {
    Ref s = Ref::steal(ZvUnicode_FromString("mine"));
    // Counts are compared with this starting value, so the checks do not depend on how many
    // references a new str has.
    Zv_ssize_t before = Zv_REFCNT(s.get());
    {
        // O adds a reference of its own, held by the tuple, and the count falls back when the
        // tuple goes at the end of the block.
        Ref t = Ref::steal(Zv_BuildValue("(O)", s.get()));
        EXPECT_EQ(Zv_REFCNT(s.get()), before + 1);
    }
    EXPECT_EQ(Zv_REFCNT(s.get()), before);
    // N takes the caller's reference over, also when a later unit of the group fails.
    Zv_INCREF(s.get());
    EXPECT_EQ(Zv_BuildValue("(NX)", s.get()), nullptr);
    EXPECT_EQ(take_error(), "bad format char passed to Zv_BuildValue");
    EXPECT_EQ(Zv_REFCNT(s.get()), before);
    Zv_INCREF(s.get());
    // The null arrives after N has already taken its object, so this also checks cleanup of a
    // half-built group. With no error pending, the builder sets its own SystemError.
    EXPECT_EQ(Zv_BuildValue("(NO)", s.get(), static_cast<ZvObject*>(nullptr)), nullptr);
    ZvObject* type = nullptr;
    EXPECT_EQ(take_error(&type), "NULL object passed to Zv_BuildValue");
    EXPECT_EQ(type, ZvExc_SystemError);
    EXPECT_EQ(Zv_REFCNT(s.get()), before);
    // An error already set by the caller stays when O gets NULL.
    ZvErr_SetString(ZvExc_ValueError, "the caller's error");
    EXPECT_EQ(Zv_BuildValue("O", static_cast<ZvObject*>(nullptr)), nullptr);
    EXPECT_EQ(take_error(), "the caller's error");

    // The cast to a function pointer is needed because a lambda passed through a variadic call
    // would go as an object of its own class. The text loses its const only to fit the void*
    // parameter.
    auto convert = [](void* p) -> ZvObject* { return ZvUnicode_FromString(static_cast<const char*>(p)); };
    EXPECT_EQ(built(Zv_BuildValue("O&", static_cast<ZvObject* (*)(void*)>(convert),
                                  const_cast<char*>("converted"))),
              "'converted'");
}

TEST(BuildValue, FormatErrors) {
    struct Case {
        const char* format;
        const char* message;
    };
    // The two spellings are separate messages: the lower-case one comes when the string ends
    // before the group is closed, the capital one when a separator is left before the closing
    // bracket.
    const Case cases[] = {
        {"(i, )", "Unmatched paren in format"},
        {"(i", "unmatched paren in format"},
        {"X", "bad format char passed to Zv_BuildValue"},
        {"{i:i, }", "Unmatched paren in format"},
    };
    for (const Case& c : cases) {
        ZvObject* type = nullptr;
        // The same two ints go with each format; variadic arguments that a format does not read
        // are ignored.
        EXPECT_EQ(Zv_BuildValue(c.format, 1, 2), nullptr) << c.format;
        EXPECT_EQ(take_error(&type), c.message) << c.format;
        EXPECT_EQ(type, ZvExc_SystemError);
    }
    ZvObject* type = nullptr;
    // 0x10000 is the first value that does not fit in 16 bits, and it is already refused.
    EXPECT_EQ(Zv_BuildValue("C", 0x10000), nullptr);
    EXPECT_EQ(take_error(&type), "%c arg not in range(0x110000)");
    EXPECT_EQ(type, ZvExc_OverflowError);
    EXPECT_EQ(Zv_BuildValue("C", -1), nullptr);
    // Takes the error of the -1 case away, so that it is not still pending in the next test.
    take_error();
}

// Works on the argument tuple directly, so it shows what the built arguments turned into. An empty
// tuple gives 0.
ZvObject* sum_args(ZvObject*, ZvObject* args) {
    long total = 0;
    for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(args); i++) total += ZvLong_AsLong(ZvTuple_GET_ITEM(args, i));
    return ZvLong_FromLong(total);
}

TEST(CallWithBuiltArguments, FunctionAndMethod) {
    // Static, so the entry outlives the function object made from it.
    static ZvMethodEntry entry = {"sum", sum_args, METH_POSITIONAL, nullptr};
    Ref func = Ref::steal(ZvCFunction_NewEx(&entry, nullptr, nullptr));
    EXPECT_EQ(built(ZvEval_CallFunction(func.get(), "(iii)", 1, 2, 3)), "6");
    // A null format stands for no arguments at all, so the sum is 0.
    EXPECT_EQ(built(ZvEval_CallFunction(func.get(), nullptr)), "0");
    // When the arguments cannot be built there is no call, and the builder's error comes through
    // unchanged.
    EXPECT_EQ(ZvEval_CallFunction(func.get(), "(iX)", 1), nullptr);
    EXPECT_EQ(take_error(), "bad format char passed to Zv_BuildValue");

    Ref list = Ref::steal(ZvList_New(0));
    EXPECT_EQ(ZvEval_CallMethod(list.get(), "no_such_method", "()"), nullptr);
    ZvObject* type = nullptr;
    // Only the type matters here, so the message is taken and dropped.
    take_error(&type);
    EXPECT_EQ(type, ZvExc_AttributeError);
}

TEST(Snprintf, AlwaysTerminatesAndReportsTheFullLength) {
    // Filled with x, so the terminator found at buf[3] must have been written by the call.
    char buf[4] = {'x', 'x', 'x', 'x'};
    // Returns the length the whole text would need, 6, although only three characters fit; a
    // result not below the size therefore means the text was cut.
    EXPECT_EQ(ZvOS_snprintf(buf, sizeof buf, "%s", "abcdef"), 6);
    EXPECT_STREQ(buf, "abc");
    char big[16];
    EXPECT_EQ(ZvOS_snprintf(big, sizeof big, "%d-%s", 42, "x"), 4);
    EXPECT_STREQ(big, "42-x");
    char untouched = 'u';
    // With a size of 0 there is no room even for the terminator, so nothing is written, but the
    // needed length is still returned.
    EXPECT_EQ(ZvOS_snprintf(&untouched, 0, "abc"), 3);
    EXPECT_EQ(untouched, 'u');
    // A size beyond the int range is refused; only the last byte is written.
    size_t huge_size = size_t{1} << 31;
    // The size, 2**31, is one more than a 32-bit int can hold. The block really has that many
    // bytes because the call writes to the last one.
    auto* huge = static_cast<char*>(std::malloc(huge_size));
    // A machine that cannot spare 2 GiB skips this part without failing.
    if (!huge) return;
    // Markers at both ends show which bytes the refused call touches: the first must survive and
    // the last must become the terminator.
    huge[0] = 'a';
    huge[huge_size - 1] = 'b';
    EXPECT_EQ(ZvOS_snprintf(huge, huge_size, "x"), -666);
    EXPECT_EQ(huge[0], 'a');
    EXPECT_EQ(huge[huge_size - 1], '\0');
    std::free(huge);
}

// ---- Capsules ----------------------------------------------------------------------------------

int g_destroyed = 0;
ZvObject* g_destroyed_with = nullptr;
// Keeps the address only for a later comparison; the capsule is being destroyed, so the pointer
// must not be followed afterwards.
void count_destructor(ZvObject* capsule) {
    g_destroyed++;
    g_destroyed_with = capsule;
}

TEST(Capsule, NamesMustMatchExactly) {
    int target = 0;
    Ref named = Ref::steal(ZvCapsule_New(&target, "mod.api", nullptr));
    Ref unnamed = Ref::steal(ZvCapsule_New(&target, nullptr, nullptr));
    ASSERT_TRUE(named && unnamed);
    EXPECT_EQ(ZvCapsule_GetPointer(named.get(), "mod.api"), &target);
    EXPECT_EQ(ZvCapsule_GetPointer(unnamed.get(), nullptr), &target);
    // A null name matches only an unnamed capsule, and the mismatch is an error in both
    // directions.
    EXPECT_EQ(ZvCapsule_GetPointer(named.get(), nullptr), nullptr);
    EXPECT_EQ(take_error(), "ZvCapsule_GetPointer called with incorrect name");
    EXPECT_EQ(ZvCapsule_GetPointer(unnamed.get(), "mod.api"), nullptr);
    EXPECT_EQ(take_error(), "ZvCapsule_GetPointer called with incorrect name");
    EXPECT_EQ(ZvCapsule_IsValid(named.get(), "mod.api"), 1);
    // A prefix of the name is not enough.
    EXPECT_EQ(ZvCapsule_IsValid(named.get(), "mod"), 0);
    EXPECT_EQ(ZvCapsule_IsValid(Zv_None, nullptr), 0);
    // A negative answer from the validity check is not an error, even for an object that is no
    // capsule.
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    EXPECT_EQ(ZvCapsule_GetName(named.get()), std::string("mod.api"));
    // Null is a proper name here, so the error state has to be looked at to tell it from a
    // failure.
    EXPECT_EQ(ZvCapsule_GetName(unnamed.get()), nullptr);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
}

TEST(Capsule, InvalidObjectsAndNullPointers) {
    ZvObject* type = nullptr;
    EXPECT_EQ(ZvCapsule_New(nullptr, "x", nullptr), nullptr);
    EXPECT_EQ(take_error(&type), "ZvCapsule_New called with null pointer");
    EXPECT_EQ(type, ZvExc_ValueError);
    // None is no capsule either, but the message shows that the pointer is checked before the
    // object.
    EXPECT_EQ(ZvCapsule_SetPointer(Zv_None, nullptr), -1);
    EXPECT_EQ(take_error(), "ZvCapsule_SetPointer called with null pointer");
    // Only the address of x is used, so it needs no value.
    int x;
    EXPECT_EQ(ZvCapsule_SetPointer(Zv_None, &x), -1);
    EXPECT_EQ(take_error(), "ZvCapsule_SetPointer called with invalid ZvCapsule object");
    EXPECT_EQ(ZvCapsule_GetContext(Zv_None), nullptr);
    EXPECT_EQ(take_error(), "ZvCapsule_GetContext called with invalid ZvCapsule object");
    EXPECT_EQ(ZvCapsule_SetName(Zv_None, "n"), -1);
    EXPECT_EQ(take_error(), "ZvCapsule_SetName called with invalid ZvCapsule object");

    Ref c = Ref::steal(ZvCapsule_New(&x, nullptr, nullptr));
    EXPECT_EQ(ZvCapsule_SetContext(c.get(), &type), 0);
    EXPECT_EQ(ZvCapsule_GetContext(c.get()), &type);
    // After renaming, the pointer is found under the new name.
    EXPECT_EQ(ZvCapsule_SetName(c.get(), "renamed"), 0);
    EXPECT_EQ(ZvCapsule_GetPointer(c.get(), "renamed"), &x);
}

TEST(Capsule, ReprAndDestructor) {
    int x;
    g_destroyed = 0;
    // Held as a raw pointer, since the test itself decides when the last reference goes.
    ZvObject* c = ZvCapsule_New(&x, "named", count_destructor);
    Ref repr = Ref::steal(ZvObject_Repr(c));
    char expected[80];
    std::snprintf(expected, sizeof expected, "<capsule object \"named\" at %p>", static_cast<void*>(c));
    EXPECT_EQ(zvtest::text_of(repr.get()), expected);
    // Taking and dropping an extra reference must not run the destructor; only the last release
    // may.
    Zv_INCREF(c);
    Zv_DECREF(c);
    EXPECT_EQ(g_destroyed, 0);
    Zv_DECREF(c);
    EXPECT_EQ(g_destroyed, 1);
    // Compares the address alone, as the capsule no longer exists.
    EXPECT_EQ(g_destroyed_with, c);

    Ref unnamed = Ref::steal(ZvCapsule_New(&x, nullptr, nullptr));
    Ref r2 = Ref::steal(ZvObject_Repr(unnamed.get()));
    // Without a name, NULL stands there without quotes.
    std::snprintf(expected, sizeof expected, "<capsule object NULL at %p>", static_cast<void*>(unnamed.get()));
    EXPECT_EQ(zvtest::text_of(r2.get()), expected);
}

int g_cobject_freed = 0;
TEST(CObject, PointerDescriptionAndSetting) {
    int x, y;
    g_cobject_freed = 0;
    // The lambda may capture nothing, because it has to become a plain function pointer, so it
    // counts in a global.
    ZvObject* o = ZvCObject_FromVoidPtr(&x, [](void*) { g_cobject_freed++; });
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(ZvCObject_AsVoidPtr(o), &x);
    // Here 0 means failure and 1 success, unlike the capsule setters. An object with a destructor
    // refuses a new pointer, while the plain one below accepts it.
    EXPECT_EQ(ZvCObject_SetVoidPtr(o, &y), 0);
    EXPECT_EQ(take_error(), "Invalid call to ZvCObject_SetVoidPtr");
    Zv_DECREF(o);
    EXPECT_EQ(g_cobject_freed, 1);

    Ref plain = Ref::steal(ZvCObject_FromVoidPtr(&x, nullptr));
    EXPECT_EQ(ZvCObject_SetVoidPtr(plain.get(), &y), 1);
    EXPECT_EQ(ZvCObject_AsVoidPtr(plain.get()), &y);
    EXPECT_EQ(ZvCObject_GetDesc(plain.get()), nullptr);
    EXPECT_EQ(ZvCObject_FromVoidPtrAndDesc(&x, nullptr, nullptr), nullptr);
    EXPECT_EQ(take_error(), "ZvCObject_FromVoidPtrAndDesc called with null description");
    EXPECT_EQ(ZvCObject_AsVoidPtr(Zv_None), nullptr);
    EXPECT_EQ(take_error(), "ZvCObject_AsVoidPtr with non-C-object");
    EXPECT_EQ(ZvCObject_GetDesc(nullptr), nullptr);
    EXPECT_EQ(take_error(), "ZvCObject_GetDesc called with null pointer");

    // Static, so the lambda can reach it without a capture.
    static void* seen[2];
    ZvObject* with_desc = ZvCObject_FromVoidPtrAndDesc(&x, &y, [](void* p, void* d) {
        seen[0] = p;
        seen[1] = d;
    });
    EXPECT_EQ(ZvCObject_GetDesc(with_desc), &y);
    // Drops the last reference, which runs the destructor with both the pointer and the
    // description; the checks below expect them in that order.
    Zv_DECREF(with_desc);
    EXPECT_EQ(seen[0], &x);
    EXPECT_EQ(seen[1], &y);
}

}  // namespace

namespace {

TEST(Capsule, ImportOfAMissingModule) {
    ZvObject* type = nullptr;
    EXPECT_EQ(ZvCapsule_Import("zv_no_such_module.api", 0), nullptr);
    // The message names only the part before the dot, which is the module.
    EXPECT_EQ(take_error(&type), "ZvCapsule_Import could not import module \"zv_no_such_module\"");
    EXPECT_EQ(type, ZvExc_ImportError);
    // Without blocking, the import system's own error is passed on.
    EXPECT_EQ(ZvCapsule_Import("zv_no_such_module.api", 1), nullptr);
    std::string passed_on = take_error(&type);
    // The wording of the passed-on error is left open; the test only makes sure that the capsule
    // code has not put its own in place.
    EXPECT_EQ(passed_on.find("ZvCapsule_Import could not import"), std::string::npos) << passed_on;
    EXPECT_NE(type, nullptr);
}

}  // namespace
