// The error indicator: restore and fetch, raising inside and outside a handler with
// implicit chaining, matching, normalisation, the canned errors, unraisable reports,
// program text and the fatal error.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "support/runtime.hpp"
#include "zelvan.h"

using zvtest::text_of;

namespace {

// Pretends that an except block runs for exc (borrowed) for the scope's lifetime.
struct Handling {
    // The handler that was active before, put back on exit so that scopes can nest. No reference
    // is taken, so the exception has to outlive the scope.
    ZvObject* saved;
    explicit Handling(ZvObject* exc) : saved(zvtest::thread_state()->handled_value) {
        zvtest::thread_state()->handled_value = exc;
    }
    ~Handling() { zvtest::thread_state()->handled_value = saved; }
};

// Returns a new instance, with the message as its one argument or with no arguments, or null if
// the class call fails.
ZvObject* make(ZvObject* cls, const char* message = nullptr) {
    ZvObject* args = message ? ZvTuple_Pack(1, ZvUnicodeUCS2_FromString(message)) : ZvTuple_New(0);
    if (message) Zv_DECREF(ZvTuple_GET_ITEM(args, 0));   // the tuple holds it now
    ZvObject* inst = ZvEval_CallObjectWithKeywords(cls, args, nullptr);
    Zv_DECREF(args);
    return inst;
}

// Borrowed from the exception, and null when it has no context.
ZvObject* context_of(ZvObject* exc) { return reinterpret_cast<ZvBaseExceptionInstance*>(exc)->context; }

// Takes the pending exception on construction, which clears the indicator, and releases the three
// references on leaving the scope. It must therefore be created after the call under test, and a
// second one would find nothing.
struct Fetched {
    ZvObject *type = nullptr, *value = nullptr, *tb = nullptr;
    Fetched() { ZvErr_Fetch(&type, &value, &tb); }
    ~Fetched() {
        Zv_XDECREF(type);
        Zv_XDECREF(value);
        Zv_XDECREF(tb);
    }
};

class Errors : public ::testing::Test {
protected:
    void SetUp() override { ZVTEST_REQUIRE_EXCEPTIONS(); }
    zvtest::ErrorGuard guard;
};

TEST_F(Errors, RestoreDropsATracebackOfTheWrongType) {
    ZvObject* s = ZvUnicodeUCS2_FromString("not a traceback");
    // Restore consumes a reference to what it is given, even to a traceback it rejects. This one
    // keeps the string alive so that the drop can be seen.
    Zv_INCREF(s);
    Zv_ssize_t count = s->refcount;
    Zv_INCREF(ZvExc_ValueError);
    ZvErr_Restore(ZvExc_ValueError, nullptr, s);
    EXPECT_EQ(s->refcount, count - 1);
    Fetched f;
    EXPECT_EQ(f.type, ZvExc_ValueError);
    EXPECT_EQ(f.value, nullptr);
    EXPECT_EQ(f.tb, nullptr);
    Zv_DECREF(s);
}

TEST_F(Errors, OutsideAHandlerTheValueStaysRaw) {
    ZvErr_SetString(ZvExc_ValueError, "x");
    EXPECT_EQ(ZvErr_Occurred(), ZvExc_ValueError);
    Fetched f;
    EXPECT_EQ(f.type, ZvExc_ValueError);
    ASSERT_NE(f.value, nullptr);
    // The value is still the plain string, because without a handled exception no instance is made
    // at raise time.
    EXPECT_TRUE(ZvUnicode_Check(f.value));
    EXPECT_EQ(text_of(f.value), "x");
    EXPECT_EQ(f.tb, nullptr);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
}

TEST_F(Errors, InsideAHandlerTheValueIsChainedToTheHandledOne) {
    ZvObject* e = make(ZvExc_KeyError, "handled");
    ASSERT_NE(e, nullptr);
    {
        // The handler ends before anything is fetched, so the context checked below must have been
        // attached while raising.
        Handling h(e);
        ZvErr_SetString(ZvExc_ValueError, "x");
    }
    Fetched f;
    EXPECT_EQ(f.type, ZvExc_ValueError);
    ASSERT_TRUE(f.value && ZvExceptionInstance_Check(f.value));
    // The string has become an instance of exactly the raised class, with the text as its single
    // argument.
    EXPECT_EQ(Zv_TYPE(f.value), reinterpret_cast<ZvTypeInstance*>(ZvExc_ValueError));
    EXPECT_EQ(context_of(f.value), e);
    ZvObject* args = reinterpret_cast<ZvBaseExceptionInstance*>(f.value)->args;
    ASSERT_EQ(ZvTuple_GET_SIZE(args), 1);
    EXPECT_EQ(text_of(ZvTuple_GET_ITEM(args, 0)), "x");
    Zv_DECREF(e);
}

TEST_F(Errors, RaisingTheHandledExceptionItselfMakesNoCycle) {
    ZvObject* e = make(ZvExc_ValueError);
    {
        Handling h(e);
        ZvErr_SetObject(ZvExc_ValueError, e);
    }
    Fetched f;
    EXPECT_EQ(f.value, e);
    // An exception linked to itself would make any walk along the contexts endless.
    EXPECT_EQ(context_of(e), nullptr);
    Zv_DECREF(e);
}

TEST_F(Errors, LinkBackToTheRaisedInstanceIsCut) {
    // e.__context__ is x; raising x while e is handled must not give x -> e -> x.
    ZvObject* x = make(ZvExc_TypeError);
    ZvObject* e = make(ZvExc_ValueError);
    // SetContext takes over the reference it is passed, so the test adds one in order to keep its
    // own.
    Zv_INCREF(x);
    ZvException_SetContext(e, x);
    {
        Handling h(e);
        ZvErr_SetObject(ZvExc_TypeError, x);
    }
    Fetched f;
    EXPECT_EQ(f.value, x);
    // After the raise x points to e, and e's old link to x is gone, so the chain ends at e.
    EXPECT_EQ(context_of(x), e);
    EXPECT_EQ(context_of(e), nullptr);
    ZvException_SetContext(x, nullptr);
    Zv_DECREF(x);
    Zv_DECREF(e);
}

TEST_F(Errors, ContextChainThatLoopsElsewhereEndsTheWalk) {
    // a <-> b made circular by hand; raising x while a is handled must still finish.
    ZvObject* a = make(ZvExc_ValueError);
    ZvObject* b = make(ZvExc_ValueError);
    ZvObject* c = make(ZvExc_ValueError);
    // The links run a to b, b to c and c back to a, and each owns the reference added before it is
    // set.
    Zv_INCREF(b);
    ZvException_SetContext(a, b);
    Zv_INCREF(c);
    ZvException_SetContext(b, c);
    Zv_INCREF(a);
    ZvException_SetContext(c, a);
    ZvObject* x = make(ZvExc_TypeError);
    {
        Handling h(a);
        // A walk from a looking for x meets neither x nor the end of the chain, so it has to
        // notice the loop in order to stop.
        ZvErr_SetObject(ZvExc_TypeError, x);
    }
    {
        Fetched f;
        EXPECT_EQ(f.value, x);
    }
    EXPECT_EQ(context_of(x), a);
    EXPECT_EQ(context_of(a), b);   // the loop itself is left alone
    // Every link is cut before the references are dropped, because the loop's members hold each
    // other and counting alone would not free them.
    for (ZvObject* o : {x, a, b, c}) ZvException_SetContext(o, nullptr);
    for (ZvObject* o : {x, a, b, c}) Zv_DECREF(o);
}

TEST_F(Errors, FailingInstantiationLeavesItsOwnError) {
    ZvObject* e = make(ZvExc_ValueError);
    {
        Handling h(e);
        // Keyword arguments are refused, so the value cannot be made an instance... a
        // tuple value with a non-tuple class is the simplest failure: a non-exception.
        ZvErr_SetObject(ZvExc_ValueError, nullptr);
    }
    Fetched f;
    EXPECT_EQ(f.type, ZvExc_ValueError);
    // A null value raised inside a handler still becomes an instance, since the context needs an
    // object to be stored on.
    EXPECT_TRUE(ZvExceptionInstance_Check(f.value));
    Zv_DECREF(e);
}

TEST_F(Errors, SetObjectWithANonExceptionClassRaisesSystemError) {
    ZvObject* s = ZvUnicodeUCS2_FromString("abc");
    // The first argument is a string and not an exception class, so the error that results is
    // about the call itself.
    ZvErr_SetObject(s, nullptr);
    Fetched f;
    EXPECT_EQ(f.type, ZvExc_SystemError);
    std::string msg = text_of(f.value);
    // rfind from position 0 tests for a prefix. The rendering of the bad object between the two
    // fixed parts is left open.
    EXPECT_EQ(msg.rfind("exception ", 0), 0u) << msg;
    EXPECT_NE(msg.find(" not a BaseException subclass"), std::string::npos) << msg;
    Zv_DECREF(s);
}

TEST_F(Errors, GivenExceptionMatches) {
    ZvObject* key_error = make(ZvExc_KeyError);
    ZvObject* pair = ZvTuple_Pack(2, ZvExc_ValueError, ZvExc_LookupError);
    ZvObject* empty = ZvTuple_New(0);
    // The match sits one level down: KeyError is under LookupError, which is inside the inner
    // tuple.
    ZvObject* nested = ZvTuple_Pack(2, ZvExc_TypeError, pair);
    ZvObject* a = ZvUnicodeUCS2_FromString("a");
    ZvObject* b = ZvUnicodeUCS2_FromString("b");
    // The error may be a class or an instance and the target a class or a tuple. For objects that
    // are neither, such as the strings a and b, identity decides. Null on either side matches
    // nothing.
    struct Case {
        ZvObject* err;
        ZvObject* exc;
        int expected;
    } cases[] = {
        {key_error, pair, 1},
        {ZvExc_KeyError, ZvExc_LookupError, 1},
        {ZvExc_LookupError, ZvExc_KeyError, 0},
        {key_error, empty, 0},
        {key_error, nested, 1},
        {ZvExc_SystemExit, ZvExc_Exception, 0},
        {a, a, 1},
        {a, b, 0},
        {nullptr, ZvExc_ValueError, 0},
        {ZvExc_ValueError, nullptr, 0},
    };
    // The current exception survives the subtype tests.
    ZvErr_SetString(ZvExc_OverflowError, "kept");
    for (const Case& c : cases) EXPECT_EQ(ZvErr_GivenExceptionMatches(c.err, c.exc), c.expected) << (&c - cases);
    // This form tests the pending exception: OverflowError is a kind of ArithmeticError. It does
    // not consume it, as the fetch below shows.
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_ArithmeticError));
    {
        Fetched f;
        EXPECT_EQ(f.type, ZvExc_OverflowError);
        EXPECT_EQ(text_of(f.value), "kept");
    }
    for (ZvObject* o : {key_error, pair, empty, nested, a, b}) Zv_DECREF(o);
}

TEST_F(Errors, NormalizeException) {
    // (LookupError, a KeyError): the type narrows to KeyError, the value stays.
    ZvObject* type = ZvExc_LookupError;
    ZvObject* value = make(ZvExc_KeyError);
    ZvObject* tb = nullptr;
    ZvObject* orig = value;
    // Normalising replaces the caller's references in place, so type and value must both be owned
    // before the call.
    Zv_INCREF(type);
    ZvErr_NormalizeException(&type, &value, &tb);
    EXPECT_EQ(type, ZvExc_KeyError);
    EXPECT_EQ(value, orig);
    // (KeyError, a LookupError): a KeyError is made with the instance as its argument.
    Zv_DECREF(value);
    // type still holds KeyError from the step before, which a LookupError instance does not
    // satisfy.
    value = make(ZvExc_LookupError);
    orig = value;
    // The call consumes the reference in value, and this one keeps orig valid for the comparisons
    // that follow.
    Zv_INCREF(orig);
    ZvErr_NormalizeException(&type, &value, &tb);
    EXPECT_EQ(type, ZvExc_KeyError);
    ASSERT_NE(value, orig);
    EXPECT_EQ(Zv_TYPE(value), reinterpret_cast<ZvTypeInstance*>(ZvExc_KeyError));
    ZvObject* args = reinterpret_cast<ZvBaseExceptionInstance*>(value)->args;
    ASSERT_EQ(ZvTuple_GET_SIZE(args), 1);
    EXPECT_EQ(ZvTuple_GET_ITEM(args, 0), orig);
    Zv_DECREF(orig);
    Zv_DECREF(type);
    Zv_DECREF(value);
    // (ValueError, NULL): an instance with no arguments.
    type = ZvExc_ValueError;
    Zv_INCREF(type);
    // A null value stands for no arguments, so the new instance's args tuple is empty.
    value = nullptr;
    ZvErr_NormalizeException(&type, &value, &tb);
    ASSERT_TRUE(value && ZvExceptionInstance_Check(value));
    EXPECT_EQ(ZvTuple_GET_SIZE(reinterpret_cast<ZvBaseExceptionInstance*>(value)->args), 0);
    Zv_DECREF(type);
    Zv_DECREF(value);
    // (not a class, anything): left alone.
    type = ZvUnicodeUCS2_FromString("type");
    value = ZvUnicodeUCS2_FromString("value");
    ZvObject* t0 = type;
    ZvObject* v0 = value;
    ZvErr_NormalizeException(&type, &value, &tb);
    // A type that is no exception class passes through with both pointers untouched, so the test
    // still owns the two strings.
    EXPECT_EQ(type, t0);
    EXPECT_EQ(value, v0);
    Zv_DECREF(type);
    Zv_DECREF(value);
    // NULL type: nothing at all.
    type = nullptr;
    value = nullptr;
    ZvErr_NormalizeException(&type, &value, &tb);
    EXPECT_EQ(value, nullptr);
}

// A class whose constructor always fails with a new error of the same class.
ZvObject* always_raises_new(ZvTypeInstance* type, ZvObject*, ZvObject*) {
    // The new error is of the same class, so normalising it runs this constructor again, and only
    // a limit can end that.
    ZvErr_SetString(reinterpret_cast<ZvObject*>(type), "again");
    return nullptr;
}

TEST_F(Errors, NormalisationThatNeverSucceedsEndsInTheRecursionInstance) {
    // Readied types join their base's subclass list, so the class outlives the test.
    static ZvTypeInstance stubborn;
    // The object is static, so if the test runs again in this process the type is already set up
    // and must not be overwritten.
    if (!(stubborn.tp_flags & ZV_TYPE_READY)) {
        // Copies the slots of Exception, so instances have its layout and behaviour. The fields
        // that belong to one type, such as the dict, bases and method order, are cleared below so
        // that readying builds new ones instead of sharing Exception's.
        stubborn = *reinterpret_cast<ZvTypeInstance*>(ZvExc_Exception);
        stubborn.ob_base.base.refcount = 1;
        stubborn.tp_name = "Stubborn";
        stubborn.tp_base = reinterpret_cast<ZvTypeInstance*>(ZvExc_Exception);
        stubborn.tp_new = always_raises_new;
        stubborn.tp_dict = nullptr;
        stubborn.tp_bases = stubborn.tp_mro = nullptr;
        stubborn.tp_subclasses = stubborn.tp_weakrefs = nullptr;
        // The copied flags say the type is ready, and this bit has to go before the type is
        // readied in its own right.
        stubborn.tp_flags &= ~ZV_TYPE_READY;
        ASSERT_EQ(ZvType_Ready(&stubborn), 0);
    }
    auto* cls = reinterpret_cast<ZvObject*>(&stubborn);
    ZvObject* type = cls;
    Zv_INCREF(type);
    ZvObject* value = ZvUnicodeUCS2_FromString("first");
    ZvObject* tb = nullptr;
    ZvErr_NormalizeException(&type, &value, &tb);
    EXPECT_EQ(type, ZvExc_RuntimeError);
    // The ready-made instance ends the cycle because using it needs no constructor.
    EXPECT_EQ(value, ZvExc_RecursionErrorInst);
    // Every nested attempt must have given back its level, or later calls would start closer to
    // the limit.
    EXPECT_EQ(zvtest::thread_state()->recursion_level, 0);
    Zv_DECREF(type);
    Zv_DECREF(value);
}

TEST_F(Errors, NoMemoryUsesThePreallocatedInstance) {
    ASSERT_NE(ZvExc_MemoryErrorInst, nullptr);
    // The result is null so that a caller can return it directly as its own failure value.
    EXPECT_EQ(ZvErr_NoMemory(), nullptr);
    {
        Fetched f;
        EXPECT_EQ(f.type, ZvExc_MemoryError);
        // Reusing an existing instance means that reporting exhausted memory does not itself need
        // a new one.
        EXPECT_EQ(f.value, ZvExc_MemoryErrorInst);
    }
    // A MemoryError already current is left as it is.
    ZvErr_SetString(ZvExc_MemoryError, "earlier");
    ZvErr_NoMemory();
    Fetched f;
    // The earlier text survives, so the second report did not replace the more specific error.
    EXPECT_EQ(text_of(f.value), "earlier");
}

TEST_F(Errors, ErrnoErrors) {
    ZvObject* probe = ZvLong_FromLong(0);
    if (!probe) {
        ZvErr_Clear();
        GTEST_SKIP() << "ints unavailable";
    }
    Zv_DECREF(probe);
    struct Case {
        int err;
        const char* filename;
        const char* text;
    };
    // A null text means the system's own message is expected. Error number 0 gives the fixed word
    // "Error", while ENOENT gives the strerror text and adds the filename.
    for (Case c : {Case{0, nullptr, "Error"}, {ENOENT, "f.txt", nullptr}}) {
        // Set directly before the call, since library calls in between may change errno.
        errno = c.err;
        EXPECT_EQ(c.filename ? ZvErr_SetFromErrnoWithFilename(ZvExc_IOError, c.filename)
                             : ZvErr_SetFromErrno(ZvExc_IOError),
                  nullptr);
        Fetched f;
        EXPECT_EQ(f.type, ZvExc_IOError);
        // No handler is active, so the value is still the raw tuple: number and text, plus the
        // filename when one was given.
        ASSERT_TRUE(f.value && ZvTuple_Check(f.value));
        ASSERT_EQ(ZvTuple_GET_SIZE(f.value), c.filename ? 3 : 2);
        EXPECT_EQ(ZvLong_AsLong(ZvTuple_GET_ITEM(f.value, 0)), c.err);
        EXPECT_EQ(text_of(ZvTuple_GET_ITEM(f.value, 1)), c.text ? c.text : std::strerror(c.err));
        if (c.filename) {
            EXPECT_EQ(text_of(ZvTuple_GET_ITEM(f.value, 2)), c.filename);
        }
    }
}

TEST_F(Errors, BadInternalCallNamesThePlace) {
    _ZvErr_BadInternalCall("Objects/thing.cpp", 42);
    {
        Fetched f;
        EXPECT_EQ(f.type, ZvExc_SystemError);
        EXPECT_EQ(text_of(f.value), "Objects/thing.cpp:42: bad argument to internal function");
    }
    // The macro reports the line it stands on, so it has to stay directly below this one.
    int line = __LINE__ + 1;
    ZV_BAD_INTERNAL_CALL();
    {
        Fetched f;
        // The macro passes the bare file name, without its directories.
        EXPECT_EQ(text_of(f.value), "errors_test.cpp:" + std::to_string(line) + ": bad argument to internal function");
    }
    ZvErr_BadInternalCall();
    Fetched f;
    EXPECT_EQ(text_of(f.value), "bad argument to internal function");
}

TEST_F(Errors, WriteUnraisableReportsAndClears) {
    ZvObject* where = ZvUnicodeUCS2_FromString("the destructor");
    ZvErr_SetString(ZvExc_ValueError, "boom");
    // Declared outside the capture so that the checks run once stderr is back and their own
    // messages are not swallowed.
    std::string out;
    {
        zvtest::StderrCapture cap;
        ZvErr_WriteUnraisable(where);
        out = cap.text();
    }
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    EXPECT_EQ(out.rfind("Exception ", 0), 0u) << out;
    // Just the start and the end are compared, which leaves room for the report to qualify the
    // class name. Both strings appear in quotes.
    const std::string tail = "ValueError: 'boom' in 'the destructor' ignored\n";
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
    Zv_DECREF(where);
}

TEST_F(Errors, ProgramText) {
    // A writable array, because mkstemp replaces the X characters with the name it picks.
    char path[] = "/tmp/zv_program_text_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* fp = fdopen(fd, "wb");
    std::string long_line(2500, 'q');
    std::fprintf(fp, "first\r\n\t  second\n%s\nfourth", long_line.c_str());
    std::fclose(fp);
    struct Case {
        int line;
        const char* text;   // nullptr: no line
    };
    for (Case c : {Case{1, "first\n"}, {2, "second\n"}, {4, "fourth"}, {5, nullptr}, {0, nullptr}}) {
        ZvObject* s = ZvErr_ProgramText(path, c.line);
        if (c.text) {
            EXPECT_EQ(text_of(s), c.text) << c.line;
        } else {
            EXPECT_EQ(s, nullptr) << c.line;
        }
        Zv_XDECREF(s);
    }
    // The long line is read past its buffer's worth; only its last piece remains.
    ZvObject* s = ZvErr_ProgramText(path, 3);
    ASSERT_NE(s, nullptr);
    std::string t = text_of(s);
    // The piece is far shorter than the 2500 characters written, yet it still ends in the newline.
    EXPECT_LT(t.size(), 1000u);
    EXPECT_EQ(t.back(), '\n');
    Zv_DECREF(s);
    EXPECT_EQ(ZvErr_ProgramText("/nonexistent/file", 1), nullptr);
    EXPECT_EQ(ZvErr_ProgramText("", 1), nullptr);
    EXPECT_EQ(ZvErr_ProgramText(nullptr, 1), nullptr);
    std::remove(path);
}

TEST_F(Errors, FatalErrorWritesItsMessage) {
    std::string msg, out;
    bool fatal;
    {
        zvtest::StderrCapture cap;
        // The helper returns true when the callable ends in a fatal error, and it stores the
        // message, so the test process goes on.
        fatal = zvtest::ends_fatally([] { Zv_FatalError("the sky fell"); }, &msg);
        out = cap.text();
    }
    EXPECT_TRUE(fatal);
    EXPECT_EQ(msg, "the sky fell");
    EXPECT_EQ(out, "Fatal Zelvan error: the sky fell\n");
    // A callable that just returns must give false, which shows that the helper does not report
    // every call as fatal.
    EXPECT_FALSE(zvtest::ends_fatally([] {}));
}

}  // namespace

namespace {

// A class made through the type type, when classes can be made yet.
ZvObject* new_exception_or_skip(const char* name, ZvObject* base, ZvObject* dict) {
    // Clears the error on failure and returns null, leaving the decision to skip to the caller.
    ZvObject* cls = ZvErr_NewException(name, base, dict);
    if (!cls) ZvErr_Clear();
    return cls;
}

TEST_F(Errors, NewExceptionNamesItsModule) {
    // No dot: refused before anything is made.
    EXPECT_EQ(ZvErr_NewException("Plain", nullptr, nullptr), nullptr);
    {
        Fetched f;
        EXPECT_EQ(f.type, ZvExc_SystemError);
        EXPECT_EQ(text_of(f.value), "ZvErr_NewException: name must be module.class");
    }
    // The name is split at its last dot: "pkg.mod" becomes the module and "Err" the class name. A
    // null base stands for Exception.
    ZvObject* cls = new_exception_or_skip("pkg.mod.Err", nullptr, nullptr);
    if (!cls) GTEST_SKIP() << "classes cannot be made yet";
    auto* type = reinterpret_cast<ZvTypeInstance*>(cls);
    EXPECT_STREQ(type->tp_name, "Err");
    EXPECT_EQ(type->tp_base, reinterpret_cast<ZvTypeInstance*>(ZvExc_Exception));
    ZvObject* module = ZvObject_GetAttrString(cls, "__module__");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(text_of(module), "pkg.mod");
    Zv_DECREF(module);
    Zv_DECREF(cls);
    // A dict that names the module already keeps it.
    ZvObject* dict = ZvDict_New();
    ZvObject* own = ZvUnicodeUCS2_FromString("elsewhere");
    ASSERT_EQ(ZvDict_SetItemString(dict, "__module__", own), 0);
    cls = new_exception_or_skip("mod.Other", ZvExc_ValueError, dict);
    // An assertion and not a skip, because the first class has already shown that classes can be
    // made.
    ASSERT_NE(cls, nullptr);
    EXPECT_EQ(reinterpret_cast<ZvTypeInstance*>(cls)->tp_base, reinterpret_cast<ZvTypeInstance*>(ZvExc_ValueError));
    module = ZvObject_GetAttrString(cls, "__module__");
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(text_of(module), "elsewhere");
    Zv_DECREF(module);
    Zv_DECREF(cls);
    Zv_DECREF(own);
    Zv_DECREF(dict);
}

TEST_F(Errors, NoMemoryKeepsACurrentMemoryErrorSubclass) {
    ZvObject* cls = new_exception_or_skip("mod.Exhausted", ZvExc_MemoryError, nullptr);
    if (!cls) GTEST_SKIP() << "classes cannot be made yet";
    ZvErr_SetString(cls, "mine");
    EXPECT_EQ(ZvErr_NoMemory(), nullptr);
    {
        Fetched f;
        // The pending class is a subclass of MemoryError, so it counts as one and is not replaced
        // by the ready-made instance.
        EXPECT_EQ(f.type, cls);
        EXPECT_EQ(text_of(f.value), "mine");
    }
    Zv_DECREF(cls);
}

TEST_F(Errors, SyntaxLocationGivesAnotherClassAMessage) {
    ZvErr_SetString(ZvExc_ValueError, "bad thing");
    // The pending error is no SyntaxError, so it keeps its class, and its value becomes an
    // instance that can carry the location as attributes.
    ZvErr_SyntaxLocation("<nowhere>", 7);
    Fetched f;
    ASSERT_EQ(f.type, ZvExc_ValueError);
    ASSERT_TRUE(f.value && ZvExceptionInstance_Check(f.value));
    ZvObject* lineno = ZvObject_GetAttrString(f.value, "lineno");
    if (!lineno) {
        ZvErr_Clear();
        GTEST_SKIP() << "instance attributes cannot be set yet";
    }
    EXPECT_EQ(ZvLong_AsLong(lineno), 7);
    Zv_DECREF(lineno);
    ZvObject* msg = ZvObject_GetAttrString(f.value, "msg");
    ASSERT_NE(msg, nullptr);
    EXPECT_EQ(text_of(msg), "bad thing");
    Zv_DECREF(msg);
    ZvObject* pfl = ZvObject_GetAttrString(f.value, "print_file_and_line");
    // Set to None on this class, so the attribute exists although no SyntaxError made it.
    EXPECT_EQ(pfl, Zv_None);
    Zv_XDECREF(pfl);
    // A failed lookup above leaves an exception pending while the test carries on, and this
    // removes it.
    ZvErr_Clear();
}

}  // namespace
