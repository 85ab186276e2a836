// Frames: builtins, the cached frames and the free list, locals conversion, the f_lineno
// setter; and the loop's surroundings: recursion guard, check interval, line events.
#include <vector>

#include "vm/vm_support.hpp"

#include "ceval.hpp"
#include "ceval_call.hpp"
#include "frameobject.hpp"

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;
using vmtest::str_;

// Returns a new reference that the caller must drop with Zv_DECREF. Passing null for the locals
// lets ZvFrame_New choose them from the code's flags: code without flags gets the globals, code
// with CODE_NEW_LOCALS starts with f_locals null. The new frame is linked through f_back to the
// thread's current frame.
ZvFrameInstance* new_frame(ZvObject* code, ZvObject* globals) {
    return ZvFrame_New(zvtest::thread_state(), reinterpret_cast<ZvCodeInstance*>(code), globals, nullptr);
}

zv::Ref trivial_code() {
    Asm a;
    a.op(PUSH_CONST, a.konst(int_(1)));
    a.op(RETURN_TOP);
    return a.build();
}

TEST(Frame, BuiltinsComeFromGlobalsOrHoldOnlyNone) {
    zv::Ref co = trivial_code();
    zv::Ref bare = zv::Ref::steal(ZvDict_New());
    ZvFrameInstance* f = new_frame(co.get(), bare.get());
    ASSERT_NE(f, nullptr);
    // With no "__builtins__" in the globals the frame gets a dict whose single entry is None, so
    // code run with bare globals can still find that name.
    EXPECT_EQ(ZvDict_Size(f->f_builtins), 1);
    EXPECT_EQ(ZvDict_GetItemString(f->f_builtins, "None"), Zv_None);
    EXPECT_EQ(f->f_locals, bare.get());  // module code: locals are the globals
    EXPECT_EQ(f->f_lasti, -1);

    zv::Ref builtins = zv::Ref::steal(ZvDict_New());
    zv::Ref g = zv::Ref::steal(ZvDict_New());
    ZvDict_SetItemString(g.get(), "__builtins__", builtins.get());
    ZvFrameInstance* h = new_frame(co.get(), g.get());
    EXPECT_EQ(h->f_builtins, builtins.get());
    // A frame called from h with the same globals inherits h's builtins without a lookup.
    ZvThreadState* ts = zvtest::thread_state();
    ZvFrameInstance* saved = ts->frame;
    ts->frame = h;
    // With the key gone, a lookup in g would end in the None-only dict, as it did for f. Getting
    // the same builtins pointer therefore proves that it was taken from h.
    ZvDict_DelItemString(g.get(), "__builtins__");
    ZvFrameInstance* inner = new_frame(co.get(), g.get());
    EXPECT_EQ(inner->f_builtins, builtins.get());
    EXPECT_EQ(inner->f_back, h);
    // The thread's current frame is put back before h is released, so the thread state is never
    // left pointing at a frame that the test has given up.
    ts->frame = saved;
    Zv_DECREF(inner);
    Zv_DECREF(h);
    Zv_DECREF(f);
}

TEST(Frame, CachedFramesAndFreeListReuseRecords) {
    zv::Ref co = trivial_code();
    zv::Ref g = zv::Ref::steal(ZvDict_New());
    auto* code = co.as<ZvCodeInstance>();
    ZvFrameInstance* first = new_frame(co.get(), g.get());
    Zv_DECREF(first);
    // Dropping the last reference does not free the record: it is parked in the code object, which
    // is why the next frame for the same code has the same address.
    EXPECT_EQ(code->co_cached_frame, first);
    ZvFrameInstance* again = new_frame(co.get(), g.get());
    EXPECT_EQ(again, first);
    // Taking the one cached frame empties the cache, so the head is null until a frame of this
    // code is released again.
    EXPECT_EQ(code->co_cached_frame, nullptr);
    // A second live frame of the same code comes from elsewhere; when both die, the code
    // keeps both, the last one first.
    ZvFrameInstance* other = new_frame(co.get(), g.get());
    EXPECT_NE(other, again);
    Zv_DECREF(again);
    Zv_DECREF(other);
    EXPECT_EQ(code->co_cached_frame, other);
    // Cached frames are chained through f_back, which therefore does not mean "caller" while a
    // frame is parked. Here again was released first and lies behind other.
    EXPECT_EQ(other->f_back, again);
    // The code keeps a few; the ones beyond them join the free list.
    ZvFrame_ClearFreeList();
    std::vector<ZvFrameInstance*> live;
    // All frames must be alive at the same time, or the same record would be handed out again and
    // again. Of the kMaxCodeFrames + 2 released below, kMaxCodeFrames fit in the code's chain and
    // 2 go to the free list.
    for (int i = 0; i < zv::kMaxCodeFrames + 2; i++) live.push_back(new_frame(co.get(), g.get()));
    for (ZvFrameInstance* f : live) Zv_DECREF(f);
    int kept = 0;
    for (ZvFrameInstance* f = code->co_cached_frame; f != nullptr; f = f->f_back) kept++;
    EXPECT_EQ(kept, zv::kMaxCodeFrames);
    // The return value is the number of records let go. The call before the loop emptied the list
    // of leftovers from earlier frames, which would otherwise upset this count; a second call
    // finds nothing.
    EXPECT_EQ(ZvFrame_ClearFreeList(), 2);
    EXPECT_EQ(ZvFrame_ClearFreeList(), 0);
}

TEST(Frame, FramesAreCachedWithoutBlocksOrSavedStack) {
    // The loop's own calls take a cached frame as it is: blocks and a saved stack left by
    // the frame's last run (a generator dropped while suspended) go when it is released.
    zv::Ref co = trivial_code();
    zv::Ref g = zv::Ref::steal(ZvDict_New());
    auto* code = co.as<ZvCodeInstance>();
    ZvThreadState* ts = zvtest::thread_state();
    ZvFrameInstance* caller = new_frame(co.get(), g.get());
    ZvFrameInstance* f = new_frame(co.get(), g.get());
    ZvFrame_BlockSetup(f, BEGIN_LOOP_BLOCK, 0, 0);
    // A new frame starts with a non-null saved top, so the null seen after reuse must come from
    // the release and not from a field that was never set.
    ASSERT_NE(f->f_saved_top, nullptr);
    Zv_DECREF(f);
    // caller is still alive and so is not in the cache, which leaves f as the one parked frame
    // this call can return.
    ZvFrameInstance* reused = zv::frame_for_simple_call<true>(ts, caller, code, g.get(), 0);
    ASSERT_EQ(reused, f);
    EXPECT_EQ(reused->f_block_count, 0);
    EXPECT_EQ(reused->f_saved_top, nullptr);
    zv::release_frame<true>(ts, reused);
    Zv_DECREF(caller);
}

TEST(Frame, BlockStack) {
    zv::Ref co = trivial_code();
    zv::Ref g = zv::Ref::steal(ZvDict_New());
    ZvFrameInstance* f = new_frame(co.get(), g.get());
    // The loop fills the block stack to exactly its limit. Each block gets its own index as
    // handler, which lets the pop further down tell which block it received.
    for (int i = 0; i < ZV_MAX_BLOCKS; i++) ZvFrame_BlockSetup(f, BEGIN_LOOP_BLOCK, i, i);
    std::string msg;
    {
        zvtest::StderrCapture quiet;
        EXPECT_TRUE(zvtest::ends_fatally([&] { ZvFrame_BlockSetup(f, BEGIN_LOOP_BLOCK, 0, 0); }, &msg));
    }
    EXPECT_EQ(msg, "XXX block stack overflow");
    // The refused push must not have disturbed the stack: the top is still the last block that
    // fitted, with handler ZV_MAX_BLOCKS - 1.
    EXPECT_EQ(ZvFrame_BlockPop(f)->handler, ZV_MAX_BLOCKS - 1);
    while (f->f_block_count) ZvFrame_BlockPop(f);
    {
        zvtest::StderrCapture quiet;
        EXPECT_TRUE(zvtest::ends_fatally([&] { ZvFrame_BlockPop(f); }, &msg));
    }
    EXPECT_EQ(msg, "XXX block stack underflow");
    Zv_DECREF(f);
}

TEST(Frame, LocalsConversionBothWays) {
    Asm a;
    // With these two flags the variables live in f_slots, and f_locals stays null until
    // ZvFrame_FastToLocals builds the dict.
    a.flags = CODE_FAST_LOCALS | CODE_NEW_LOCALS;
    int x = a.local("x");
    a.local("y");
    a.op(PUSH_LOCAL, x);
    a.op(RETURN_TOP);
    zv::Ref co = a.build();
    zv::Ref g = zv::Ref::steal(ZvDict_New());
    ZvFrameInstance* f = new_frame(co.get(), g.get());
    EXPECT_EQ(f->f_locals, nullptr);
    // The slot owns its reference, hence release(). Slots follow the order of the a.local() calls:
    // x is 0 and y is 1. y is left unset, and an empty slot must give no key in the dict.
    f->f_slots[0] = int_(5).release();
    ZvFrame_FastToLocals(f);
    ASSERT_NE(f->f_locals, nullptr);
    EXPECT_EQ(vmtest::as_long(ZvDict_GetItemString(f->f_locals, "x")), 5);
    EXPECT_EQ(ZvDict_GetItemString(f->f_locals, "y"), nullptr);

    // The two sides are made to disagree: the slots hold x = 5 and no y, the dict holds y = 6 and
    // no x. Copying back without clearing gives 5 and 6; copying with clearing empties slot 0 as
    // well.
    ZvDict_SetItemString(f->f_locals, "y", int_(6).get());
    ZvDict_DelItemString(f->f_locals, "x");
    ZvFrame_LocalsToFast(f, 0);  // a missing name leaves its slot alone
    EXPECT_EQ(vmtest::as_long(f->f_slots[0]), 5);
    EXPECT_EQ(vmtest::as_long(f->f_slots[1]), 6);
    ZvFrame_LocalsToFast(f, 1);  // ... unless clearing
    EXPECT_EQ(f->f_slots[0], nullptr);
    Zv_DECREF(f);
}

TEST(Frame, LineNumberSetterRules) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ASSERT_EQ(ZvType_Ready(&ZvFrame_Type), 0);
    // line 1: x = 1; line 2: try: line 3: x = 2  finally: line 4: x = 3; line 5: return x
    Asm a;
    int x = a.local("x");
    auto fin = a.label();
    a.op(PUSH_CONST, a.konst(int_(1)));
    a.op(SET_LOCAL, x);
    a.line(2);
    a.jump(BEGIN_FINALLY_BLOCK, fin);
    a.line(3);
    a.op(PUSH_CONST, a.konst(int_(2)));
    a.op(SET_LOCAL, x);
    a.op(END_BLOCK);
    // The normal path falls into the finally body with None on the stack, in the place where
    // FINALLY_DONE looks for what to do next.
    a.op(PUSH_CONST, a.konst(zv::Ref::borrow(Zv_None)));
    a.bind(fin);
    a.line(4);
    a.op(PUSH_CONST, a.konst(int_(3)));
    a.op(SET_LOCAL, x);
    a.op(FINALLY_DONE);
    a.line(5);
    a.op(PUSH_LOCAL, x);
    a.op(RETURN_TOP);
    zv::Ref co = a.build();
    zv::Ref g = zv::Ref::steal(ZvDict_New());
    ZvFrameInstance* f = new_frame(co.get(), g.get());
    f->f_lasti = 0;
    ZvObject* fo = reinterpret_cast<ZvObject*>(f);

    EXPECT_EQ(ZvObject_SetAttrString(fo, "f_lineno", int_(2).get()), -1);
    EXPECT_TRUE(vmtest::raised(ZvExc_ValueError, "f_lineno can only be set by a line trace function"));
    // Storing an object in f_trace is enough to open the setter, and None will do: the cases below
    // get past the "line trace function" check.
    ASSERT_EQ(ZvObject_SetAttrString(fo, "f_trace", Zv_None), 0);
    struct Case {
        ZvObject* value;
        const char* message;
    } cases[] = {
        {str_("2").release(), "lineno must be an integer"},
        {int_(0).release(), "line 0 comes before the current code block"},
        {int_(9).release(), "line 9 comes after the current code block"},
        {int_(4).release(), "can't jump into or out of a 'finally' block"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ZvObject_SetAttrString(fo, "f_lineno", c.value), -1) << c.message;
        EXPECT_TRUE(vmtest::raised(ZvExc_ValueError, c.message)) << c.message;
        Zv_DECREF(c.value);
    }
    EXPECT_EQ(f->f_lasti, 0);
    // A jump to the first line sets f_lasti to 0; a forward jump over the whole try
    // statement is allowed.
    EXPECT_EQ(ZvObject_SetAttrString(fo, "f_lineno", int_(5).get()), 0) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(zv::Ref::steal(ZvObject_GetAttrString(fo, "f_lineno")).get()), 5);
    EXPECT_EQ(ZvObject_SetAttrString(fo, "f_lineno", int_(1).get()), 0) << vmtest::error_text();
    EXPECT_EQ(f->f_lasti, 0);
    // Deleting the trace function is allowed and keeps f_lineno.
    EXPECT_EQ(ZvObject_SetAttrString(fo, "f_trace", nullptr), 0);
    EXPECT_EQ(f->f_trace, nullptr);
    Zv_DECREF(f);
}

// ---- Recursion guard ------------------------------------------------------------------------

TEST(RecursionGuard, LimitOverflowAndRecovery) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref co = trivial_code();
    zv::Ref g = zv::Ref::steal(ZvDict_New());
    ZvThreadState* ts = zvtest::thread_state();
    int saved = ts->recursion_level;
    // Pretends that level calls are already active and runs the code one level deeper, so
    // run_at(999) executes at level 1000. The level is overwritten on each call, but
    // recursion_overflow carries over from one run to the next, which makes the order of the
    // checks below matter.
    auto run_at = [&](int level) {
        ts->recursion_level = level;
        zv::Ref r = zv::Ref::steal(ZvEval_EvalCode(co.as<ZvCodeInstance>(), g.get(), nullptr));
        return static_cast<bool>(r);
    };
    EXPECT_TRUE(run_at(999));  // the 1000th level is allowed
    EXPECT_FALSE(ts->recursion_overflow);
    EXPECT_FALSE(run_at(1000));
    EXPECT_TRUE(vmtest::raised(ZvExc_RuntimeError, "maximum recursion depth exceeded"));
    EXPECT_TRUE(ts->recursion_overflow);
    // The refused entry gives back the level it had taken, so the count is again what the caller
    // had.
    EXPECT_EQ(ts->recursion_level, 1000);
    // While recursion_overflow is set, the limit is stretched by 50: this run enters level 1050,
    // the last one allowed.
    EXPECT_TRUE(run_at(1049));  // 50 more levels while the error unwinds
    EXPECT_TRUE(ts->recursion_overflow);
    EXPECT_TRUE(run_at(950));   // leaving at 950 is not below 950
    EXPECT_TRUE(ts->recursion_overflow);
    // Leaving at 949 is the first exit below the mark of 950, and that clears the flag. The gap
    // between limit and mark keeps code hovering near the limit from switching the flag on and
    // off.
    EXPECT_TRUE(run_at(949));
    EXPECT_FALSE(ts->recursion_overflow);

    // The run at 949 cleared the flag, so it is set again by hand. Without it, entering level 1051
    // would be an ordinary RuntimeError, as at 1000 above; with it, the 50 spare levels are used
    // up and the end is fatal.
    ts->recursion_overflow = 1;
    std::string msg;
    {
        zvtest::StderrCapture quiet;
        EXPECT_TRUE(zvtest::ends_fatally([&] { run_at(1050); }, &msg));
    }
    EXPECT_EQ(msg, "Cannot recover from stack overflow.");

    // A small limit cannot use a mark 50 below it, since 20 - 50 is negative and the flag would
    // never clear. With 20 the mark is 15: leaving at 15 keeps the flag, leaving at 14 clears it.
    Zv_SetRecursionLimit(20);
    ts->recursion_overflow = 1;
    EXPECT_TRUE(run_at(15));
    EXPECT_TRUE(ts->recursion_overflow);
    EXPECT_TRUE(run_at(14));
    EXPECT_FALSE(ts->recursion_overflow);
    Zv_SetRecursionLimit(1000);
    EXPECT_EQ(Zv_GetRecursionLimit(), 1000);
    ts->recursion_level = saved;
    ts->recursion_overflow = 0;
    // The thread state outlives this test, so level, flag and current frame are all put back. The
    // RunningFrame tests below expect to start with no current frame.
    ts->frame = nullptr;
}

// ---- Check interval -----------------------------------------------------------------------

TEST(CheckInterval, OnlyOrdinaryDispatchCounts) {
    ZvThreadState* ts = zvtest::thread_state();
    int saved_interval = _Zv_CheckInterval;
    _Zv_CheckInterval = 1;
    // Runs one constant, count copies of op and a return, and gives the growth of ts->ticks, which
    // counts the periodic services. op must leave the stack depth as it is, because nothing is
    // pushed between the copies.
    auto ticks_for = [&](int op, int count) {
        Asm a;
        a.op(PUSH_CONST, a.konst(int_(3)));
        for (int i = 0; i < count; i++) a.op(op);
        a.op(RETURN_TOP);
        zv::Ref co = a.build();
        zv::Ref g = zv::Ref::steal(ZvDict_New());
        // A ticker of 0 makes a service due at entry, whatever value earlier code left behind.
        _Zv_Ticker = 0;
        int before = ts->ticks;
        zv::Ref r = zv::Ref::steal(ZvEval_EvalCode(co.as<ZvCodeInstance>(), g.get(), nullptr));
        EXPECT_TRUE(r);
        return ts->ticks - before;
    };
    EXPECT_EQ(ticks_for(NO_OPERATION, 10), 1);  // the entry only
    // Each service reloads the ticker with the interval, so with 1 every second ordinary
    // dispatch runs out.
    EXPECT_EQ(ticks_for(UNARY_MINUS, 5), 3);
    _Zv_CheckInterval = saved_interval;
}

// ---- Line events ---------------------------------------------------------------------------

struct Event {
    int what, lasti, line;
};
// The hook makes no use of its object argument, so it finds its output through this pointer. It is
// set just while a TraceOn exists, and record_trace must not run outside that time.
std::vector<Event>* events = nullptr;
// No line has the number -1, so by default the hook does not fail.
int raise_on_line = -1;

// Stores the event before deciding whether to fail, so the event that raises is in the list too.
// Returning -1 with an exception set makes the traced statement fail.
int record_trace(ZvObject*, ZvFrameInstance* f, int what, ZvObject*) {
    events->push_back({what, f->f_lasti, f->f_lineno});
    if (what == TRACE_EVENT_LINE && f->f_lineno == raise_on_line) {
        ZvErr_SetString(ZvExc_ValueError, "from the tracer");
        return -1;
    }
    return 0;
}

// Switches tracing on for its own lifetime. The state behind it is global, so two of these must
// not overlap. Both directions change hook, flag and counter first and call tracing_changed()
// last, when the new state is complete.
struct TraceOn {
    ZvThreadState* ts = zvtest::thread_state();
    std::vector<Event> seen;
    TraceOn() {
        events = &seen;
        ts->trace_hook = record_trace;
        ts->hooks_enabled = 1;
        _Zv_TracingPossible++;
        zv::tracing_changed();
    }
    ~TraceOn() {
        ts->trace_hook = nullptr;
        ts->hooks_enabled = 0;
        _Zv_TracingPossible--;
        zv::tracing_changed();
        events = nullptr;
        raise_on_line = -1;
    }
};

TEST(LineEvents, FireAtLineStartsAndBackwardJumps) {
    // line 1: n = 2; line 2: while n: n = n - 1 (one line, jumping back); line 3: return n
    Asm a;
    int n = a.local("n");
    auto top = a.label(), done = a.label();
    a.op(PUSH_CONST, a.konst(int_(2)));
    a.op(SET_LOCAL, n);
    a.line(2);
    a.bind(top);
    int loop_at = a.here();
    a.op(PUSH_LOCAL, n);
    a.jump(BRANCH_IF_FALSE, done);
    a.op(PUSH_LOCAL, n);
    a.op(PUSH_CONST, a.konst(int_(1)));
    a.op(BIN_SUB);
    a.op(SET_LOCAL, n);
    a.jump(JUMP_TO, top);
    a.bind(done);
    a.line(3);
    int ret_at = a.here();
    a.op(PUSH_LOCAL, n);
    a.op(RETURN_TOP);
    TraceOn on;
    zv::Ref r = a.run();
    ASSERT_TRUE(r);
    std::vector<Event> want = {
        {TRACE_EVENT_CALL, -1, 1},     {TRACE_EVENT_LINE, 0, 1},
        {TRACE_EVENT_LINE, loop_at, 2}, {TRACE_EVENT_LINE, loop_at, 2},
        {TRACE_EVENT_LINE, loop_at, 2}, {TRACE_EVENT_LINE, ret_at, 3},
        {TRACE_EVENT_RETURN, ret_at + 3, 3},
    };
    ASSERT_EQ(on.seen.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
        EXPECT_EQ(on.seen[i].what, want[i].what) << i;
        EXPECT_EQ(on.seen[i].lasti, want[i].lasti) << i;
        EXPECT_EQ(on.seen[i].line, want[i].line) << i;
    }
}

TEST(LineEvents, FailingTracerFailsTheStatementAndSeesTheException) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    Asm a;
    a.op(PUSH_CONST, a.konst(int_(1)));
    a.op(DISCARD_TOP);
    a.line(2);
    a.op(PUSH_CONST, a.konst(int_(2)));
    a.op(RETURN_TOP);
    TraceOn on;
    raise_on_line = 2;
    EXPECT_FALSE(a.run());
    EXPECT_TRUE(vmtest::raised(ZvExc_ValueError, "from the tracer"));
    ASSERT_GE(on.seen.size(), 4u);
    // The hook sees its own exception as an event, followed by the frame's return. Neither makes
    // it raise again, because it fails on line events alone.
    EXPECT_EQ(on.seen[on.seen.size() - 2].what, TRACE_EVENT_EXCEPTION);
    EXPECT_EQ(on.seen.back().what, TRACE_EVENT_RETURN);
}

}  // namespace

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;

// A C function has no frame of its own, so the getters report the namespaces of the bytecode frame
// that called it.
ZvObject* probe(ZvObject*, ZvObject*) {
    return ZvTuple_Pack(3, ZvEval_GetGlobals(), ZvEval_GetLocals(), ZvEval_GetBuiltins());
}
ZvMethodEntry probe_entry = {"probe", probe, METH_NO_ARGS, nullptr};

TEST(RunningFrame, NamespacesOfTheInnermostFrame) {
    EXPECT_EQ(ZvEval_GetFrame(), nullptr);
    EXPECT_EQ(ZvEval_GetGlobals(), nullptr);
    EXPECT_EQ(ZvEval_GetLocals(), nullptr);
    // With no frame running the other getters give null, but builtins fall back to the
    // interpreter's own dict.
    EXPECT_EQ(ZvEval_GetBuiltins(), zvtest::thread_state()->interpreter->builtins);

    zv::Ref builtins = zv::Ref::steal(ZvDict_New());
    zv::Ref fn = zv::Ref::steal(ZvCFunction_NewEx(&probe_entry, nullptr, nullptr));
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    ZvDict_SetItemString(globals.get(), "__builtins__", builtins.get());
    ZvDict_SetItemString(globals.get(), "probe", fn.get());
    // Locals and globals are different dicts, so a getter returning the wrong one is noticed.
    // "probe" is in the globals, and PUSH_NAME reaches it after missing it in the empty locals.
    zv::Ref locals = zv::Ref::steal(ZvDict_New());
    Asm a;
    a.op(PUSH_NAME, a.name("probe"));
    a.op(CALL, 0);
    a.op(RETURN_TOP);
    zv::Ref r = a.run(globals.get(), locals.get());
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(ZvTuple_GET_ITEM(r.get(), 0), globals.get());
    EXPECT_EQ(ZvTuple_GET_ITEM(r.get(), 1), locals.get());
    EXPECT_EQ(ZvTuple_GET_ITEM(r.get(), 2), builtins.get());
    EXPECT_EQ(ZvEval_GetFrame(), nullptr);
}

TEST(RunningFrame, SliceIndexConversion) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // 77 is a marker: for a null object the conversion must report success (1) and leave the
    // caller's default untouched.
    Zv_ssize_t i = 77;
    EXPECT_EQ(_ZvEval_SliceIndex(nullptr, &i), 1);
    EXPECT_EQ(i, 77);
    zv::Ref v = int_(-4);
    EXPECT_EQ(_ZvEval_SliceIndex(v.get(), &i), 1);
    EXPECT_EQ(i, -4);
    zv::Ref big = zv::Ref::steal(ZvLong_FromString("123456789012345678901234567890", nullptr, 10));
    ASSERT_TRUE(big);
    // An integer too large for Zv_ssize_t is clamped to the maximum instead of raising, so a slice
    // bound past the end just means the end.
    EXPECT_EQ(_ZvEval_SliceIndex(big.get(), &i), 1);
    EXPECT_EQ(i, ZV_SSIZE_T_MAX);
    zv::Ref s = vmtest::str_("3");
    EXPECT_EQ(_ZvEval_SliceIndex(s.get(), &i), 0);
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError,
                               "slice indices must be integers or None or have an __index__ method"));
}

}  // namespace
