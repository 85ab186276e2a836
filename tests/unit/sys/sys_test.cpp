// The sys module: its attributes, its functions as programs call them, and the native
// services around it (writers, sys.path and sys.argv setup, warning options).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "compiler/compile_support.hpp"
#include "ref.hpp"
#include "support/runtime.hpp"
#include "vm/vm_support.hpp"
#include "zelvan.h"

using zv::Ref;
using vmtest::int_;
using vmtest::raised;
using vmtest::str_;

namespace {

// Exercises the sys module by calling its functions through call(), by executing source text
// through run() and reading the globals it leaves, and by using the native ZvSys functions
// directly. All of these work on the one interpreter state made by start_runtime(), so what one
// test changes is seen by the next. Tests that alter limits, sys.path, sys.argv or the streams
// therefore save the old value first and put it back at their end. Tests that provoke an error
// also check or clear it before going on.
class Sys : public ::testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp and keeps the test body from running, as does a failed
        // ASSERT below. The bodies can thus use exception classes and version_info without testing
        // for them again.
        ZVTEST_REQUIRE_EXCEPTIONS();
        ASSERT_NE(ZvSys_GetObject("version_info"), nullptr) << "the test runtime has no sys module";
    }

    // The reference is borrowed from the sys dict. A test that replaces an attribute and needs the
    // old object later takes its own reference with Ref::borrow first.
    static ZvObject* attr(const char* name) { return ZvSys_GetObject(name); }

    // sys.name(*args).
    static Ref call(const char* name, std::initializer_list<ZvObject*> args, ZvObject* kwargs = nullptr) {
        ZvObject* f = attr(name);
        EXPECT_NE(f, nullptr) << name;
        // EXPECT_NE records the failure but does not leave the function, so this return prevents a
        // call through null. The caller gets an empty Ref, as it does when the call itself fails.
        if (!f) return {};
        Ref tuple = Ref::steal(ZvTuple_New(static_cast<Zv_ssize_t>(args.size())));
        Zv_ssize_t i = 0;
        for (ZvObject* a : args) {
            // The tuple takes over one reference for each item, while args holds only the callers'
            // pointers. Without this increment, releasing the tuple would take away references
            // that the tests still own.
            Zv_INCREF(a);
            ZvTuple_SET_ITEM(tuple.get(), i++, a);
        }
        return Ref::steal(ZvObject_Call(f, tuple.get(), kwargs));
    }

    // Runs src with the sys module and the builtins in its globals; the globals, or null.
    static Ref run(const std::string& src, std::string* error) {
        // Made by the first run() and kept for the rest of the process, so all scripts share one
        // builtins module. A null result is tried again at the next run().
        static ZvObject* builtins = nullptr;
        if (!builtins) builtins = _ZvBuiltin_Init();
        Ref code = zvtest::compile_src(src, error);
        if (!code) return {};
        Ref globals = Ref::steal(ZvDict_New());
        ZvDict_SetItemString(globals.get(), "__builtins__", builtins);
        ZvDict_SetItemString(globals.get(), "sys", sys_module());
        ZvDict_SetItemString(globals.get(), "KeyError", ZvExc_KeyError);   // not in the test builtins
        // One dict serves as globals and locals, so a top-level "a = outer(-3)" is stored where
        // the test can look up "a". Pointers read from it are borrowed and last only as long as
        // the returned Ref keeps the dict.
        Ref r = Ref::steal(ZvEval_EvalCode(reinterpret_cast<ZvCodeInstance*>(code.get()), globals.get(), globals.get()));
        if (!r) {
            *error = vmtest::error_text();
            ZvErr_Clear();
            return {};
        }
        return globals;
    }

    static ZvObject* sys_module() { return zvtest::sys_module(); }

    static bool equal(ZvObject* a, ZvObject* b) {
        // The comparison gives 1, 0 or -1 on error, and just 1 counts as equal. A null operand
        // gives false, so a missing attribute fails an expectation instead of being passed to the
        // comparison.
        return a && b && ZvObject_RichCompareBool(a, b, ZV_CMP_EQUAL) == 1;
    }
    // ZvObject_Repr returns a new reference, which outcome() releases. If the repr itself fails,
    // the result is "!Class: message" and the error is cleared, so this can be used in failure
    // messages.
    static std::string repr(ZvObject* o) { return o ? zvtest::outcome(ZvObject_Repr(o)) : "<null>"; }
};

TEST_F(Sys, FixedAttributes) {
    struct Row {
        const char* name;
        Ref value;
    };
    // The maxsize, byteorder and platform rows depend on the target: they describe 64-bit
    // little-endian Linux, where maxsize is 2^63 - 1. A port to another target has to change them.
    Row rows[] = {
        {"hexversion", int_(0x030102F0)},
        {"maxsize", Ref::steal(ZvLong_FromSsize_t(9223372036854775807LL))},
        {"maxunicode", int_(65535)},
        {"byteorder", str_("little")},
        {"api_version", int_(1013)},
        {"float_repr_style", str_("short")},
        {"platform", str_("linux")},
        {"dont_write_bytecode", Ref::borrow(Zv_False)},
    };
    for (const Row& r : rows) EXPECT_TRUE(equal(attr(r.name), r.value.get())) << r.name << " = " << repr(attr(r.name));
    // The decimal form of 0x030102F0: 3 * 16777216 + 1 * 65536 + 2 * 256 + 240 = 50397936. The
    // leading bytes 3, 1 and 2 are the first three fields of version_info, so a version change
    // touches both tests.
    EXPECT_EQ(vmtest::as_long(attr("hexversion")), 50397936);
    for (const char* name : {"version", "copyright", "executable", "prefix", "exec_prefix"})
        EXPECT_TRUE(attr(name) && ZvUnicode_Check(attr(name))) << name;
    EXPECT_TRUE(ZvList_Check(attr("warnoptions")));
    // Compares pointers: both names must hold the same function object, which is true only while
    // nothing has assigned another displayhook.
    EXPECT_EQ(attr("__displayhook__"), attr("displayhook"));
    EXPECT_EQ(attr("__excepthook__"), attr("excepthook"));
    EXPECT_TRUE(attr("float_info") && attr("int_info"));
}

TEST_F(Sys, VersionInfoFlagsAndSubversion) {
    ZvObject* vi = attr("version_info");
    Ref expected = Ref::steal(Zv_BuildValue("(iiisi)", 3, 1, 2, "final", 0));
    EXPECT_TRUE(equal(vi, expected.get())) << repr(vi);
    EXPECT_EQ(zvtest::text_of(ZvObject_GetAttrString(vi, "releaselevel")), "final");
    ZvErr_Clear();
    EXPECT_EQ(ZvObject_Size(vi), 5);

    ZvObject* flags = attr("flags");
    ASSERT_NE(flags, nullptr);
    // The size pins the number of fields and the loop below pins their names. A new flag needs the
    // count raised and its name added; the loop alone would not notice it.
    EXPECT_EQ(ZvObject_Size(flags), 11);
    const char* fields[] = {"debug", "division_warning", "inspect", "interactive", "optimize",
                            "dont_write_bytecode", "no_user_site", "no_site", "ignore_environment",
                            "verbose", "bytes_warning"};
    for (const char* f : fields) {
        Ref v = Ref::steal(ZvObject_GetAttrString(flags, f));
        EXPECT_TRUE(v && ZvLong_Check(v.get())) << f;
        // A failed lookup leaves an error set; clearing it lets the next field be judged by
        // itself.
        ZvErr_Clear();
    }

    ZvObject* sv = attr("subversion");
    ASSERT_TRUE(sv && ZvTuple_Check(sv) && ZvTuple_GET_SIZE(sv) == 3);
    EXPECT_EQ(zvtest::text_of(ZvTuple_GET_ITEM(sv, 0)), "Zelvan");
    EXPECT_EQ(zvtest::text_of(ZvTuple_GET_ITEM(sv, 1)), "unknown branch");
    EXPECT_STREQ(Zv_SubversionShortBranch(), "unknown");
    EXPECT_STREQ(Zv_SubversionRevision(), "");
}

TEST_F(Sys, StructSequenceTypesMakeNoInstances) {
    for (const char* name : {"flags", "version_info"}) {
        // The type is reached through its instance. The arguments are ((3, 1, 2, "final", 0),), a
        // single sequence of five. That is the right length for version_info, so there the
        // TypeError cannot be blamed on a wrong number of fields.
        ZvObject* type = reinterpret_cast<ZvObject*>(Zv_TYPE(attr(name)));
        Ref args = Ref::steal(Zv_BuildValue("((iiisi))", 3, 1, 2, "final", 0));
        EXPECT_FALSE(Ref::steal(ZvObject_Call(type, args.get(), nullptr))) << name;
        EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_TypeError)) << name;
        ZvErr_Clear();
    }
}

TEST_F(Sys, BuiltinModuleNamesAreSortedStrs) {
    ZvObject* names = attr("builtin_module_names");
    ASSERT_TRUE(names && ZvTuple_Check(names));
    // Starts at 1 so that each name is compared with the one before it. The order is strict: a
    // duplicate name gives 0 and fails, as does a comparison error, which gives -1.
    for (Zv_ssize_t i = 1; i < ZvTuple_GET_SIZE(names); i++)
        EXPECT_EQ(ZvObject_RichCompareBool(ZvTuple_GET_ITEM(names, i - 1), ZvTuple_GET_ITEM(names, i), ZV_CMP_LESS), 1);
    Ref sys = str_("sys");
    EXPECT_EQ(ZvSequence_Contains(names, sys.get()), 1);
}

// A type whose __sizeof__ raises TypeError, and one that is collected.
ZvObject* failing_sizeof(ZvObject*, ZvObject*) {
    ZvErr_SetString(ZvExc_TypeError, "no size");
    return nullptr;
}
ZvMethodEntry failing_sizeof_methods[] = {
    {"__sizeof__", failing_sizeof, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
// ZvType_Ready has to run before the first instance is made, because it turns the method table
// into attributes that a lookup of __sizeof__ can find. The type does not ask for garbage
// collection, so its instances come from plain _ZvObject_New.
ZvTypeInstance NoSize_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "nosize",
    .tp_basicsize = sizeof(ZvObject),
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_method_entries = failing_sizeof_methods,
};

TEST_F(Sys, GetsizeofAddsTheCollectorHeaderAndFallsBackToTheDefault) {
    // extra is what getsizeof adds to the object's own __sizeof__: if a list reports n, the total
    // has to be n + 32, while for an int or a str both numbers are the same. Measuring both on the
    // same object keeps the sizes of the instance structs out of the test.
    struct Case {
        Ref obj;
        long extra;
    } cases[] = {
        {Ref::steal(ZvList_New(3)), 32},
        {Ref::steal(ZvDict_New()), 32},
        {int_(12345), 0},
        {str_("abc"), 0},
    };
    for (const Case& c : cases) {
        Ref own = Ref::steal(ZvObject_CallMethod(c.obj.get(), "__sizeof__", nullptr));
        Ref total = call("getsizeof", {c.obj.get()});
        ASSERT_TRUE(own && total) << repr(c.obj.get());
        EXPECT_EQ(ZvLong_AsLong(total.get()) - ZvLong_AsLong(own.get()), c.extra) << repr(c.obj.get());
    }

    ASSERT_EQ(ZvType_Ready(&NoSize_Type), 0);
    ZvObject* obj = _ZvObject_New(&NoSize_Type);
    Ref o = Ref::steal(obj);
    // No size can be negative, so getting -7 back proves that the default was used. It is passed
    // once by position and once by keyword.
    Ref dflt = int_(-7);
    Ref r = call("getsizeof", {o.get(), dflt.get()});
    EXPECT_TRUE(equal(r.get(), dflt.get()));
    Ref kw = Ref::steal(ZvDict_New());
    ZvDict_SetItemString(kw.get(), "default", dflt.get());
    r = call("getsizeof", {o.get()}, kw.get());
    EXPECT_TRUE(equal(r.get(), dflt.get()));
    // Without a default the TypeError raised by __sizeof__ must reach the caller with its message
    // unchanged.
    EXPECT_FALSE(call("getsizeof", {o.get()}));
    EXPECT_TRUE(raised(ZvExc_TypeError, "no size"));
}

TEST_F(Sys, LimitsAndIntervals) {
    Ref zero = int_(0);
    EXPECT_FALSE(call("setrecursionlimit", {zero.get()}));
    EXPECT_TRUE(raised(ZvExc_ValueError, "recursion limit must be positive"));
    // The limit belongs to the whole runtime, so it is saved here and restored after the round
    // trip. The checks in between are EXPECTs, so a failing one still reaches the restore.
    int limit = Zv_GetRecursionLimit();
    Ref n = int_(4321);
    EXPECT_TRUE(call("setrecursionlimit", {n.get()}));
    EXPECT_EQ(vmtest::as_long(call("getrecursionlimit", {}).get()), 4321);
    Zv_SetRecursionLimit(limit);

    int interval = _Zv_CheckInterval;
    // A negative interval is accepted and read back as it was given, unlike the recursion limit,
    // which refuses 0.
    Ref minus5 = int_(-5);
    EXPECT_TRUE(call("setcheckinterval", {minus5.get()}));
    EXPECT_EQ(vmtest::as_long(call("getcheckinterval", {}).get()), -5);
    _Zv_CheckInterval = interval;

    // Kept per interpreter, hence saved and restored through the field itself.
    int dl = _ZvThreadState_GET()->interpreter->dlopen_flags;
    Ref flags = int_(0x102);
    EXPECT_TRUE(call("setdlopenflags", {flags.get()}));
    EXPECT_EQ(vmtest::as_long(call("getdlopenflags", {}).get()), 0x102);
    _ZvThreadState_GET()->interpreter->dlopen_flags = dl;
}

// An instance has to begin with the full layout of its base, hence the size of ZvUnicodeInstance.
// tp_new is not set here; the test uses whatever the type has after ZvType_Ready.
ZvTypeInstance SysSubStr_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "substr",
    .tp_basicsize = sizeof(ZvUnicodeInstance),
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_base = &ZvUnicode_Type,
};

TEST_F(Sys, InternTakesExactStrsOnly) {
    // Two separate objects with equal text. Interning must map both to one object, so the results
    // are compared by pointer and not by value.
    Ref a = Ref::steal(ZvUnicode_FromString("sys-intern-probe"));
    Ref b = Ref::steal(ZvUnicode_FromString("sys-intern-probe"));
    Ref ia = call("intern", {a.get()});
    Ref ib = call("intern", {b.get()});
    EXPECT_TRUE(ia && ia.get() == ib.get());

    ASSERT_EQ(ZvType_Ready(&SysSubStr_Type), 0);
    Ref args = Ref::steal(Zv_BuildValue("(s)", "abc"));
    Ref sub = Ref::steal(SysSubStr_Type.tp_new ? SysSubStr_Type.tp_new(&SysSubStr_Type, args.get(), nullptr) : nullptr);
    // The skip ends only the rest of this test; the checks on exact strs above have already
    // counted. The error is cleared first so that it does not stay set for the next test.
    if (!sub) {
        ZvErr_Clear();
        GTEST_SKIP() << "str subclass instances cannot be made yet";
    }
    EXPECT_FALSE(call("intern", {sub.get()}));
    EXPECT_TRUE(raised(ZvExc_TypeError, "can't intern substr"));
    Ref num = int_(1);
    EXPECT_FALSE(call("intern", {num.get()}));
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_TypeError));
    ZvErr_Clear();
}

TEST_F(Sys, SmallFunctions) {
    // The temporary Ref lives until the end of the full expression, so the borrowed pointer from
    // get() is still valid while text_of() copies the text.
    EXPECT_EQ(zvtest::text_of(call("getdefaultencoding", {}).get()), "utf-8");
    EXPECT_EQ(call("callstats", {}).get(), Zv_None);
    EXPECT_EQ(call("_clear_type_cache", {}).get(), Zv_None);
    Ref probe = str_("refcount-probe");
    // The absolute count includes references held by the call itself, such as the one in its
    // argument tuple. Only the difference is checked: one more Ref must raise the count by exactly
    // one.
    long before = vmtest::as_long(call("getrefcount", {probe.get()}).get());
    Ref extra = Ref::borrow(probe.get());
    EXPECT_EQ(vmtest::as_long(call("getrefcount", {probe.get()}).get()), before + 1);

    // exit: the argument becomes SystemExit's value; no argument, no value.
    Ref three = int_(3);
    EXPECT_FALSE(call("exit", {three.get()}));
    ZvObject *t, *v, *tb;
    // Fetching clears the indicator and hands over the three references, released below with the
    // null-tolerant form. The value may be the bare 3 or an exception instance already made from
    // it, and either is accepted.
    ZvErr_Fetch(&t, &v, &tb);
    EXPECT_EQ(t, ZvExc_SystemExit);
    EXPECT_TRUE(equal(v, three.get()) || (v && ZvExceptionInstance_Check(v)));
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
    EXPECT_FALSE(call("exit", {}));
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_SystemExit));
    ZvErr_Clear();
    EXPECT_FALSE(call("exit", {three.get(), three.get()}));
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_TypeError));
    ZvErr_Clear();

    // excepthook takes exactly three arguments.
    EXPECT_FALSE(call("excepthook", {three.get()}));
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_TypeError));
    ZvErr_Clear();

    // An empty list is refused although it holds the same arguments as the empty tuple below, with
    // which the function is called and its result handed back.
    Ref list = Ref::steal(ZvList_New(0));
    EXPECT_FALSE(call("call_tracing", {attr("getdefaultencoding"), list.get()}));
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_TypeError));
    ZvErr_Clear();
    Ref empty = Ref::steal(ZvTuple_New(0));
    EXPECT_EQ(zvtest::text_of(call("call_tracing", {attr("getdefaultencoding"), empty.get()}).get()), "utf-8");
}

TEST_F(Sys, DisplayhookNeedsBuiltinsAndStdout) {
    ZvInterpreterState* interp = _ZvThreadState_GET()->interpreter;
    // The pointer is swapped without touching reference counts, so the interpreter's own reference
    // stays with saved_modules. It has to be put back before the local modules dict is released at
    // the end of the test, or the interpreter would keep a pointer to a dead dict.
    ZvObject* saved_modules = interp->modules;
    interp->modules = nullptr;
    Ref five = int_(5);
    EXPECT_FALSE(call("displayhook", {five.get()}));
    EXPECT_TRUE(raised(ZvExc_RuntimeError, "lost builtins module"));

    Ref modules = Ref::steal(ZvDict_New());
    Ref builtins = Ref::steal(ZvModule_New("builtins"));
    ZvDict_SetItemString(modules.get(), "builtins", builtins.get());
    interp->modules = modules.get();
    // Shows whether displayhook touches builtins._: with None it must return without replacing the
    // marker.
    Ref marker = str_("marker");
    ZvObject_SetAttrString(builtins.get(), "_", marker.get());

    zvtest::StderrCapture cap;
    EXPECT_EQ(call("displayhook", {Zv_None}).get(), Zv_None);
    EXPECT_EQ(cap.text(), "");
    Ref underscore = Ref::steal(ZvObject_GetAttrString(builtins.get(), "_"));
    EXPECT_EQ(underscore.get(), marker.get());

    // No sys.stdout: builtins._ is already cleared when the write is refused.
    Ref saved_stdout = Ref::borrow(attr("stdout"));
    ZvSys_SetObject("stdout", nullptr);
    EXPECT_FALSE(call("displayhook", {five.get()}));
    EXPECT_TRUE(raised(ZvExc_RuntimeError, "lost sys.stdout"));
    underscore = Ref::steal(ZvObject_GetAttrString(builtins.get(), "_"));
    EXPECT_EQ(underscore.get(), Zv_None);
    // When there was no stdout before, nothing has to be restored, because the attribute has
    // already been deleted above.
    if (saved_stdout) ZvSys_SetObject("stdout", saved_stdout.get());
    interp->modules = saved_modules;
}

TEST_F(Sys, GetObjectAndSetObject) {
    // An absent name gives null with no error set, so callers have to test the pointer and not the
    // error indicator.
    EXPECT_EQ(ZvSys_GetObject("no_such_attribute"), nullptr);
    EXPECT_FALSE(ZvErr_Occurred());
    Ref v = int_(42);
    EXPECT_EQ(ZvSys_SetObject("probe_attr", v.get()), 0);
    EXPECT_EQ(ZvSys_GetObject("probe_attr"), v.get());
    // A null value deletes the attribute.
    EXPECT_EQ(ZvSys_SetObject("probe_attr", nullptr), 0);
    EXPECT_EQ(ZvSys_GetObject("probe_attr"), nullptr);
    EXPECT_EQ(ZvSys_SetObject("probe_attr", nullptr), 0);  // deleting an absent one succeeds
    EXPECT_FALSE(ZvErr_Occurred());
}

TEST_F(Sys, WritersCutLongTextAndKeepThePendingError) {
    // The limit is 1000 characters: exactly 1000 pass unchanged, while 1500 become the first 1000
    // plus the marker. The first row also checks formatting, with 7 filling %d; the other texts
    // have no conversion, so the extra argument is ignored.
    struct Case {
        std::string text;
        std::string expected;
    } cases[] = {
        {"short %d\n", "short 7\n"},
        {std::string(1000, 'x'), std::string(1000, 'x')},
        {std::string(1500, 'y'), std::string(1000, 'y') + "... truncated"},
    };
    // Stays pending across all the writes and is checked once after the loop, so a write that
    // clears or replaces it is caught.
    ZvErr_SetString(ZvExc_ValueError, "kept");
    for (const Case& c : cases) {
        // Each case needs its own capture, because text() ends the capturing and restores
        // descriptor 2.
        zvtest::StderrCapture cap;
        ZvSys_WriteStderr(c.text.c_str(), 7);
        EXPECT_EQ(cap.text(), c.expected);
    }
    EXPECT_TRUE(raised(ZvExc_ValueError, "kept"));

    // sys.stderr None: the text still reaches C stderr.
    Ref saved = Ref::borrow(attr("stderr"));
    ZvSys_SetObject("stderr", Zv_None);
    {
        zvtest::StderrCapture cap;
        ZvSys_WriteStderr("%s-%s", "a", "b");
        EXPECT_EQ(cap.text(), "a-b");
    }
    ZvSys_SetObject("stderr", saved.get());
    EXPECT_FALSE(ZvErr_Occurred());
}

TEST_F(Sys, SetPathSplitsAtEveryColon) {
    Ref saved = Ref::borrow(attr("path"));
    // The number of entries is the number of colons plus one: three colons here give four entries,
    // two of them empty, and the empty string below gives a single empty entry.
    ZvSys_SetPath(L"/a::b:");
    EXPECT_EQ(repr(attr("path")), "['/a', '', 'b', '']");
    ZvSys_SetPath(L"");
    EXPECT_EQ(repr(attr("path")), "['']");
    if (saved) ZvSys_SetObject("path", saved.get()); else ZvSys_SetObject("path", nullptr);
}

TEST_F(Sys, SetArgvPutsTheScriptDirectoryFirstOnThePath) {
    namespace fs = std::filesystem;
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zv_sys_argv_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Resolves any links in the temporary path itself, so the expected entries below are spelled
    // as a fully resolved script path would be.
    fs::path root = fs::canonical(tmpl);
    fs::create_directories(root / "home/u/bin");
    fs::create_directories(root / "home/u/lib");
    { FILE* f = std::fopen((root / "home/u/lib/tool.zv").c_str(), "w"); std::fclose(f); }
    // A relative target counts from the directory of the link: home/u/bin plus ../lib/tool.zv
    // leads to home/u/lib, the entry expected for this script.
    fs::create_symlink("../lib/tool.zv", root / "home/u/bin/tool");
    { FILE* f = std::fopen((root / "plain.zv").c_str(), "w"); std::fclose(f); }
    fs::create_symlink(root / "home/u/lib/tool.zv", root / "abs");

    const std::wstring wroot = root.wstring();
    // The entry is the directory part after links are followed. The trailing slash is dropped,
    // except for the root directory, where "/" is all there is. The script does not have to exist,
    // and a name without a slash, "-c" included, gives an empty entry.
    struct Case {
        std::wstring argv0;
        std::wstring entry;
    } cases[] = {
        {wroot + L"/home/u/bin/tool", wroot + L"/home/u/lib"},   // relative link followed
        {wroot + L"/abs", wroot + L"/home/u/lib"},               // absolute link target
        {wroot + L"/plain.zv", wroot},
        {L"/zv-no-such-script.zv", L"/"},                        // the root directory
        {L"zv-no-such-script.zv", L""},
        {L"-c", L""},
    };
    Ref saved_path = Ref::borrow(attr("path"));
    Ref saved_argv = Ref::borrow(attr("argv"));
    for (const Case& c : cases) {
        // A new empty list for each case, so a size of 1 afterwards proves that exactly one entry
        // was put in. The local Ref sees it because ZvSys_SetArgv changes the list in place.
        Ref path = Ref::steal(ZvList_New(0));
        ZvSys_SetObject("path", path.get());
        wchar_t* argv[] = {const_cast<wchar_t*>(c.argv0.c_str()), const_cast<wchar_t*>(L"arg")};
        ZvSys_SetArgv(2, argv);
        ASSERT_EQ(ZvList_GET_SIZE(path.get()), 1);
        Ref expected = Ref::steal(ZvUnicode_FromWideChar(c.entry.c_str(), -1));
        EXPECT_TRUE(equal(ZvList_GET_ITEM(path.get(), 0), expected.get()))
            << repr(ZvList_GET_ITEM(path.get(), 0));
        Ref argv0 = Ref::steal(ZvUnicode_FromWideChar(c.argv0.c_str(), -1));
        EXPECT_EQ(ZvList_GET_SIZE(attr("argv")), 2);
        EXPECT_TRUE(equal(ZvList_GET_ITEM(attr("argv"), 0), argv0.get()));
    }
    // No arguments: argv is [''] and the entry empty.
    Ref path = Ref::steal(ZvList_New(0));
    ZvSys_SetObject("path", path.get());
    ZvSys_SetArgv(0, nullptr);
    EXPECT_EQ(repr(attr("argv")), "['']");
    EXPECT_EQ(repr(path.get()), "['']");
    // No sys.path: only argv is set.
    ZvSys_SetObject("path", nullptr);
    wchar_t* one[] = {const_cast<wchar_t*>(L"x")};
    ZvSys_SetArgv(1, one);
    EXPECT_EQ(repr(attr("argv")), "['x']");
    EXPECT_EQ(attr("path"), nullptr);

    // No else branch is needed: sys.path is already deleted at this point, which is also the right
    // state if there was none before.
    if (saved_path) ZvSys_SetObject("path", saved_path.get());
    if (saved_argv) ZvSys_SetObject("argv", saved_argv.get()); else ZvSys_SetObject("argv", nullptr);
    fs::remove_all(root);
}

TEST_F(Sys, WarnOptions) {
    // The options collect in one list shared by the whole run, so the test starts from an empty
    // one and empties it again at the end.
    ZvSys_ResetWarnOptions();
    EXPECT_EQ(ZvSys_HasWarnOptions(), 0);
    ZvSys_AddWarnOption(L"error");
    ZvSys_AddWarnOption(L"ignore::DeprecationWarning");
    EXPECT_EQ(ZvSys_HasWarnOptions(), 1);
    // The published list is the same object the options go to.
    EXPECT_EQ(repr(attr("warnoptions")), "['error', 'ignore::DeprecationWarning']");
    ZvSys_ResetWarnOptions();
    EXPECT_EQ(ZvSys_HasWarnOptions(), 0);
    EXPECT_EQ(repr(attr("warnoptions")), "[]");
}

TEST_F(Sys, GetframeWalksOutwards) {
    std::string error;
    // The depth counts outwards from the caller of _getframe: 0 is inner itself and 1 is outer,
    // which called it. A negative depth such as -3 acts like 0. Called at top level, it gives the
    // frame of the module code.
    Ref g = run("def inner(d):\n"
                "    return sys._getframe(d)\n"
                "def outer(d):\n"
                "    return inner(d)\n"
                "a = outer(-3)\n"
                "b = outer(0)\n"
                "c = outer(1)\n"
                "top = sys._getframe()\n",
                &error);
    ASSERT_TRUE(g) << error;
    auto code_name = [&](const char* var) {
        // Borrowed from the globals, which keep the frame and its code readable after the function
        // has returned.
        ZvObject* f = ZvDict_GetItemString(g.get(), var);
        if (!f || !ZvFrame_Check(f)) return std::string("<not a frame>");
        return zvtest::text_of(reinterpret_cast<ZvFrameInstance*>(f)->f_code->co_name);
    };
    EXPECT_EQ(code_name("a"), "inner");
    EXPECT_EQ(code_name("b"), "inner");
    EXPECT_EQ(code_name("c"), "outer");
    EXPECT_EQ(code_name("top"), "<module>");

    // Far more than the frames in use, so the walk runs off the outermost one. run() then returns
    // null and puts the message in error.
    EXPECT_FALSE(run("sys._getframe(1000)\n", &error));
    EXPECT_EQ(error, "call stack is not deep enough");
}

TEST_F(Sys, ExcInfoAndCurrentFrames) {
    std::string error;
    Ref g = run("before = sys.exc_info()\n"
                "try:\n"
                "    raise KeyError(1)\n"
                "except KeyError:\n"
                "    during = sys.exc_info()\n"
                "frames = sys._current_frames()\n"
                "me = sys._getframe()\n",
                &error);
    ASSERT_TRUE(g) << error;
    EXPECT_EQ(repr(ZvDict_GetItemString(g.get(), "before")), "(None, None, None)");
    ZvObject* during = ZvDict_GetItemString(g.get(), "during");
    ASSERT_TRUE(during && ZvTuple_Check(during) && ZvTuple_GET_SIZE(during) == 3);
    // Pointer equality holds because run() puts this very class into the globals under the name
    // KeyError.
    EXPECT_EQ(ZvTuple_GET_ITEM(during, 0), ZvExc_KeyError);
    EXPECT_TRUE(ZvExceptionInstance_Check(ZvTuple_GET_ITEM(during, 1)));
    EXPECT_TRUE(ZvTraceBack_Check(ZvTuple_GET_ITEM(during, 2)));

    ZvObject* frames = ZvDict_GetItemString(g.get(), "frames");
    ASSERT_TRUE(frames && ZvDict_Check(frames));
    // _current_frames maps thread ids to frames. The script read both "frames" and "me" at module
    // level in this thread, so the entry under this id must be the same frame object as "me".
    Ref tid = Ref::steal(ZvLong_FromLong(_ZvThreadState_GET()->thread_id));
    EXPECT_EQ(ZvDict_GetItem(frames, tid.get()), ZvDict_GetItemString(g.get(), "me"));
}

TEST_F(Sys, TraceFunctionSeesCallLineAndReturn) {
    std::string error;
    // The tracer returns itself, which keeps it active inside f and brings the line events. The
    // body of f has two lines, hence two of them between call and return. The module's own lines
    // do not appear, because its frame was already running when the tracer was installed.
    Ref g = run("events = []\n"
                "def tracer(frame, event, arg):\n"
                "    events.append((event, frame.f_code.co_name))\n"
                "    return tracer\n"
                "def f(x):\n"
                "    y = x + 1\n"
                "    return y\n"
                "sys.settrace(tracer)\n"
                "installed = sys.gettrace()\n"
                "f(1)\n"
                "sys.settrace(None)\n"
                "removed = sys.gettrace()\n",
                &error);
    ASSERT_TRUE(g) << error;
    EXPECT_EQ(ZvDict_GetItemString(g.get(), "installed"), ZvDict_GetItemString(g.get(), "tracer"));
    EXPECT_EQ(ZvDict_GetItemString(g.get(), "removed"), Zv_None);
    EXPECT_EQ(repr(ZvDict_GetItemString(g.get(), "events")),
              "[('call', 'f'), ('line', 'f'), ('line', 'f'), ('return', 'f')]");
}

TEST_F(Sys, FailingTraceFunctionIsRemoved) {
    std::string error;
    // The tracer raises at the call event of f, so the error comes out of f() and ends the script
    // before it could remove the tracer itself. That gettrace gives None afterwards is therefore
    // the work of the runtime.
    EXPECT_FALSE(run("def tracer(frame, event, arg):\n"
                     "    raise KeyError('from tracer')\n"
                     "def f():\n"
                     "    return 1\n"
                     "sys.settrace(tracer)\n"
                     "f()\n",
                     &error));
    // The text of a KeyError is the repr of its argument, hence the inner quotes.
    EXPECT_EQ(error, "'from tracer'");
    EXPECT_EQ(call("gettrace", {}).get(), Zv_None);
}

TEST_F(Sys, ProfileFunctionSeesCallsAndReturns) {
    std::string error;
    Ref g = run("events = []\n"
                "def prof(frame, event, arg):\n"
                "    events.append(event)\n"
                "def f():\n"
                "    return 1\n"
                "sys.setprofile(prof)\n"
                "installed = sys.getprofile()\n"
                "f()\n"
                "sys.setprofile(None)\n"
                "removed = sys.getprofile()\n",
                &error);
    ASSERT_TRUE(g) << error;
    EXPECT_EQ(ZvDict_GetItemString(g.get(), "installed"), ZvDict_GetItemString(g.get(), "prof"));
    EXPECT_EQ(ZvDict_GetItemString(g.get(), "removed"), Zv_None);
    std::string events = repr(ZvDict_GetItemString(g.get(), "events"));
    // rfind with position 0 tests for a prefix. The native getprofile call gives c_call and
    // c_return, then f gives call and return. Events that follow, such as those from the closing
    // setprofile(None), are left open.
    EXPECT_EQ(events.rfind("['c_call', 'c_return', 'call', 'return'", 0), 0u) << events;
}

}  // namespace
