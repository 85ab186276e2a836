// Trace and profile hooks installed with ZvEval_SetTrace / ZvEval_SetProfile: the event
// sequences a program produces, hooks never re-entered, failing hooks, and the count of
// threads that trace.
#include "threads/thread_support.hpp"

#include <string>
#include <vector>

namespace {

using threadtest::code_of;
using threadtest::dict_of;
using threadtest::run_in;

// Indexed by the event number passed to a hook, so the order has to follow the numbering of the
// TRACE_EVENT_ constants.
const char* const kEventNames[] = {"call", "exception", "line", "return", "c_call", "c_exception", "c_return"};

// The hooks are plain functions, so what they record and the switches that steer them live in
// globals, which HookScope resets for each test.
std::vector<std::string> events;
int fail_on_line = 0;         // a line event at this line makes the hook fail
ZvObject* run_inside = nullptr;   // a callable the hook calls on every call event

// Gives the code name and current line, such as "f:2".
std::string where(ZvFrameInstance* f) {
    return zvtest::text_of(f->f_code->co_name) + ":" + std::to_string(f->f_lineno);
}

// Records the event before anything can fail, so an event that makes the hook fail is still in the
// list. A return of -1 with an exception set reports failure to the interpreter.
int record_hook(ZvObject*, ZvFrameInstance* f, int what, ZvObject*) {
    events.push_back(std::string(kEventNames[what]) + " " + where(f));
    if (what == TRACE_EVENT_LINE && f->f_lineno == fail_on_line) {
        ZvErr_SetString(ZvExc_KeyError, "from the hook");
        return -1;
    }
    if (what == TRACE_EVENT_CALL && run_inside) {
        ZvObject* r = ZvObject_CallObject(run_inside, nullptr);
        // The exception raised by the callable is left set and becomes the hook's own failure.
        if (!r) return -1;
        Zv_DECREF(r);
    }
    return 0;
}

// Only the event and the code name: a profile hook does not keep f_lineno up to date.
int profile_hook(ZvObject*, ZvFrameInstance* f, int what, ZvObject*) {
    events.push_back(std::string(kEventNames[what]) + " " + zvtest::text_of(f->f_code->co_name));
    return 0;
}

// Starts a test with no recorded events and removes both hooks at the end, even when an ASSERT
// leaves the test early. Set run_inside and fail_on_line after creating it, since the constructor
// clears them.
struct HookScope {
    HookScope() {
        events.clear();
        fail_on_line = 0;
        run_inside = nullptr;
    }
    ~HookScope() {
        ZvEval_SetTrace(nullptr, nullptr);
        ZvEval_SetProfile(nullptr, nullptr);
        run_inside = nullptr;
    }
};

// The expected events quote these line numbers: f is defined on 1, its body is 2 and 3, the call
// is on 4. The append on 5 is the one call to a builtin.
constexpr const char kProgram[] =
    "def f(x):\n"
    "    y = x + 1\n"
    "    return y\n"
    "z = f(1)\n"
    "log.append(z)\n";

TEST(Hooks, TraceSeesCallsLinesAndReturns) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    HookScope scope;
    zv::Ref code = code_of(kProgram);
    zv::Ref log = zv::Ref::steal(ZvList_New(0));
    zv::Ref g = dict_of({{"log", log.get()}});
    // Installed after compiling and removed before comparing, so that the list covers just the
    // run.
    ZvEval_SetTrace(record_hook, nullptr);
    EXPECT_EQ(_Zv_TracingPossible, 1);
    EXPECT_EQ(run_in(code.get(), g.get()), "");
    ZvEval_SetTrace(nullptr, nullptr);
    EXPECT_EQ(_Zv_TracingPossible, 0);
    EXPECT_EQ(events, (std::vector<std::string>{
                          "call <module>:1", "line <module>:1", "line <module>:4", "call f:1",
                          "line f:2", "line f:3", "return f:3", "line <module>:5",
                          "return <module>:5"}));
}

TEST(Hooks, ProfileSeesCallsAndBuiltinsButNoLines) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    HookScope scope;
    zv::Ref code = code_of(kProgram);
    zv::Ref log = zv::Ref::steal(ZvList_New(0));
    zv::Ref g = dict_of({{"log", log.get()}});
    ZvEval_SetProfile(profile_hook, nullptr);
    // A profile hook turns on hooks_enabled for the thread but does not count as tracing, so
    // _Zv_TracingPossible stays 0.
    EXPECT_EQ(_Zv_TracingPossible, 0);
    EXPECT_EQ(zvtest::thread_state()->hooks_enabled, 1);
    EXPECT_EQ(run_in(code.get(), g.get()), "");
    ZvEval_SetProfile(nullptr, nullptr);
    EXPECT_EQ(zvtest::thread_state()->hooks_enabled, 0);
    EXPECT_EQ(events, (std::vector<std::string>{"call <module>", "call f", "return f",
                                                "c_call <module>", "c_return <module>",
                                                "return <module>"}));
}

TEST(Hooks, ExceptionEventsAndTheReturnOfAFailingFrame) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    HookScope scope;
    zv::Ref code = code_of(
        "def f():\n"
        "    raise KeyError\n"
        "try:\n"
        "    f()\n"
        "except KeyError:\n"
        "    pass\n");
    zv::Ref g = dict_of({{"KeyError", ZvExc_KeyError}});
    ZvEval_SetTrace(record_hook, nullptr);
    EXPECT_EQ(run_in(code.get(), g.get()), "");
    ZvEval_SetTrace(nullptr, nullptr);
    EXPECT_EQ(events, (std::vector<std::string>{
                          "call <module>:1", "line <module>:1", "line <module>:3", "line <module>:4", "call f:1",
                          "line f:2", "exception f:2", "return f:2", "exception <module>:4",
                          "line <module>:5", "line <module>:6", "return <module>:6"}));
}

TEST(Hooks, AFailingLineEventFailsTheStatement) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    HookScope scope;
    zv::Ref code = code_of("a = 1\nb = 2\nc = 3\n");
    zv::Ref g = dict_of({});
    // A line event comes before its statement runs. With 2 here, "a = 1" has been carried out,
    // while the failure stops "b = 2" before it stores anything.
    fail_on_line = 2;
    ZvEval_SetTrace(record_hook, nullptr);
    EXPECT_EQ(run_in(code.get(), g.get()), "!KeyError: from the hook");
    ZvEval_SetTrace(nullptr, nullptr);
    EXPECT_NE(ZvDict_GetItemString(g.get(), "a"), nullptr);
    EXPECT_EQ(ZvDict_GetItemString(g.get(), "b"), nullptr);
}

TEST(Hooks, CodeRunByAHookIsNotTraced) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    HookScope scope;
    zv::Ref helper_code = code_of("def helper():\n    return 5\n");
    zv::Ref hg = dict_of({});
    // Defines helper before a hook is installed, so the definition itself leaves no events.
    ASSERT_EQ(run_in(helper_code.get(), hg.get()), "");
    zv::Ref code = code_of("a = 1\n");
    zv::Ref g = dict_of({});
    // A borrowed reference: hg owns the function and has to outlive the traced run.
    run_inside = ZvDict_GetItemString(hg.get(), "helper");
    ZvEval_SetTrace(record_hook, nullptr);
    EXPECT_EQ(run_in(code.get(), g.get()), "");
    ZvEval_SetTrace(nullptr, nullptr);
    // helper ran (from the call event) but produced no events of its own.
    EXPECT_EQ(events, (std::vector<std::string>{"call <module>:1", "line <module>:1", "return <module>:1"}));
}

TEST(Hooks, CallTracingReArmsHooksInsideAHook) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    HookScope scope;
    zv::Ref helper_code = code_of("def helper():\n    return 5\n");
    zv::Ref g = dict_of({});
    ASSERT_EQ(run_in(helper_code.get(), g.get()), "");
    ZvObject* helper = ZvDict_GetItemString(g.get(), "helper");
    ZvThreadState* ts = zvtest::thread_state();
    ZvEval_SetTrace(record_hook, nullptr);
    // As if a hook were running: direct calls are not traced, call_tracing's are.
    ts->trace_active = 1;
    ts->hooks_enabled = 0;
    zv::Ref args = zv::Ref::steal(ZvTuple_New(0));
    // With hooks_enabled at 0 the call runs normally but records nothing.
    zv::Ref r1 = zv::Ref::steal(ZvObject_Call(helper, args.get(), nullptr));
    EXPECT_TRUE(events.empty());
    // Switches the hooks back on for this one call, then puts both fields back as they were.
    zv::Ref r2 = zv::Ref::steal(_ZvEval_CallTracing(helper, args.get()));
    EXPECT_EQ(threadtest::as_long(r2.get()), 5);
    EXPECT_EQ(ts->trace_active, 1);   // both fields restored
    EXPECT_EQ(ts->hooks_enabled, 0);
    // Undone by hand, because no real hook is running that would reset it on return.
    ts->trace_active = 0;
    EXPECT_EQ(events, (std::vector<std::string>{"call helper:1", "line helper:2", "return helper:2"}));
}

// The tracing count is shared by the threads, but the hook belongs to one thread state. The second
// thread gets a fresh state from ZvGILState_Ensure, so it sees the count at 1 and still records no
// events.
TEST(Hooks, OnlyTheTracingThreadsHookRuns) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    HookScope scope;
    zv::Ref code = code_of("a = 1\n");
    zv::Ref g = dict_of({});
    ZvEval_InitThreads();
    ZvEval_SetTrace(record_hook, nullptr);
    // Starts at a value the count cannot have, so a body that did not run is noticed.
    int possible_inside = -1;
    std::string outcome;
    auto body = [&] {
        ZvGILState_STATE s = ZvGILState_Ensure();
        possible_inside = _Zv_TracingPossible;
        outcome = run_in(code.get(), g.get());
        ZvGILState_Release(s);
    };
    threadtest::Thread t(&body);
    t.wait();
    EXPECT_EQ(possible_inside, 1);   // line events are possible everywhere...
    EXPECT_EQ(outcome, "");
    EXPECT_TRUE(events.empty());     // ...but the other thread has no hook
    EXPECT_EQ(ZvEval_GetCallStats(nullptr), Zv_None);
    // Gives back the reference to None that ZvEval_GetCallStats returned.
    Zv_DECREF(Zv_None);
}


// Each installed hook holds one reference to its argument: two hooks make before + 2, replacing
// the trace argument with null drops one, and removing the profile hook drops the other.
TEST(Hooks, ReplacingAHookReleasesTheOldArgument) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    HookScope scope;
    zv::Ref arg = zv::Ref::steal(ZvList_New(0));
    Zv_ssize_t before = arg.get()->refcount;
    ZvEval_SetTrace(record_hook, arg.get());
    ZvEval_SetProfile(profile_hook, arg.get());
    EXPECT_EQ(arg.get()->refcount, before + 2);
    ZvEval_SetTrace(record_hook, nullptr);
    ZvEval_SetProfile(nullptr, nullptr);
    EXPECT_EQ(arg.get()->refcount, before);
    EXPECT_EQ(_Zv_TracingPossible, 1);   // replaced, not added
    ZvEval_SetTrace(nullptr, nullptr);
    EXPECT_EQ(_Zv_TracingPossible, 0);
}

}  // namespace
