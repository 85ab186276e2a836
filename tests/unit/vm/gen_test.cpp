// Generators: next, send, throw and close over hand-assembled generator code, the
// finaliser of a generator dropped while suspended, and the collector's question.
#include "vm/vm_support.hpp"

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;
using vmtest::str_;

// CODE_GENERATOR makes the call return a suspended generator instead of running the body; the
// other two flags give its variables slots.
constexpr int kGenFlags = CODE_FAST_LOCALS | CODE_NEW_LOCALS | CODE_GENERATOR;

// Calls a generator function made from a so that the call returns a generator.
zv::Ref make_generator(Asm& a, ZvObject* globals) {
    a.co_name = "gen";
    a.flags = kGenFlags;
    zv::Ref code = a.build();
    // The function, code and argument references held here are dropped on return, so the generator
    // itself must keep alive whatever it needs to run.
    zv::Ref f = zv::Ref::steal(ZvFunction_New(code.get(), globals));
    zv::Ref args = zv::Ref::steal(ZvTuple_New(0));
    return zv::Ref::steal(ZvObject_Call(f.get(), args.get(), nullptr));
}

// On resumption the yield leaves a value on the stack, None for next or the argument of send.
// DISCARD_TOP removes it, so the stack is level again for the next statement.
void yield_const(Asm& a, long v) {
    a.op(PUSH_CONST, a.konst(int_(v)));
    a.op(YIELD_TOP);
    a.op(DISCARD_TOP);
}

void return_none(Asm& a) {
    a.op(PUSH_CONST, a.konst(zv::Ref::borrow(Zv_None)));
    a.op(RETURN_TOP);
}

// Goes straight to the type slot, where exhaustion is a null result with no exception set. Callers
// must check ZvErr_Occurred() to tell it from a failure.
zv::Ref next_of(ZvObject* g) { return zv::Ref::steal(Zv_TYPE(g)->tp_next(g)); }
// A null arg means a call without arguments; to pass None, give Zv_None. If the lookup or the call
// fails, the result is empty and the exception stays set for the test to examine.
zv::Ref call_method(ZvObject* g, const char* name, ZvObject* arg = nullptr) {
    zv::Ref m = zv::Ref::steal(ZvObject_GetAttrString(g, name));
    if (!m) return {};
    zv::Ref args = zv::Ref::steal(arg ? ZvTuple_Pack(1, arg) : ZvTuple_New(0));
    return zv::Ref::steal(ZvObject_Call(m.get(), args.get(), nullptr));
}

TEST(Generator, NextAndExhaustion) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    Asm a;
    yield_const(a, 1);
    yield_const(a, 2);
    return_none(a);
    zv::Ref g = make_generator(a, globals.get());
    ASSERT_TRUE(g) << vmtest::error_text();
    ASSERT_TRUE(ZvGen_Check(g.get()));
    EXPECT_EQ(vmtest::as_long(next_of(g.get()).get()), 1);
    EXPECT_EQ(vmtest::as_long(next_of(g.get()).get()), 2);
    EXPECT_FALSE(next_of(g.get()));
    EXPECT_FALSE(ZvErr_Occurred());  // exhausted, not an error
    // Running off the end drops the frame. The later calls have nothing to resume and must cope
    // with the null: next ends quietly again, send raises StopIteration, and close does nothing
    // and returns None.
    EXPECT_EQ(g.as<ZvGenInstance>()->gi_frame, nullptr);
    EXPECT_FALSE(next_of(g.get()));
    EXPECT_FALSE(ZvErr_Occurred());
    EXPECT_FALSE(call_method(g.get(), "send", Zv_None));
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_StopIteration));
    ZvErr_Clear();
    zv::Ref closed = call_method(g.get(), "close");
    EXPECT_EQ(closed.get(), Zv_None) << vmtest::error_text();
}

TEST(Generator, SendDeliversTheYieldValue) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // x = yield 1; yield x + 10
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    Asm a;
    a.op(PUSH_CONST, a.konst(int_(1)));
    a.op(YIELD_TOP);
    // The sent value is still on top of the stack from YIELD_TOP and serves directly as the left
    // operand, so sending 5 yields 5 + 10 = 15.
    a.op(PUSH_CONST, a.konst(int_(10)));
    a.op(BIN_ADD);
    a.op(YIELD_TOP);
    a.op(DISCARD_TOP);
    return_none(a);
    zv::Ref g = make_generator(a, globals.get());
    ASSERT_TRUE(g);
    zv::Ref five = int_(5);
    // The body has not reached a yield, so there is nothing to receive the 5. The refusal must not
    // start the generator: the send of None that follows still gets the first value, 1.
    EXPECT_FALSE(call_method(g.get(), "send", five.get()));
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "can't send non-None value to a just-started generator"));
    EXPECT_EQ(vmtest::as_long(call_method(g.get(), "send", Zv_None).get()), 1);
    EXPECT_EQ(vmtest::as_long(call_method(g.get(), "send", five.get()).get()), 15);
    EXPECT_FALSE(call_method(g.get(), "send", five.get()));
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_StopIteration));
    ZvErr_Clear();
}

// Called from inside the generator's own code with that same generator, so it tries to resume a
// frame that is already running.
ZvObject* advance(ZvObject*, ZvObject* g) { return Zv_TYPE(g)->tp_next(g); }
ZvMethodEntry advance_entry = {"advance", advance, METH_ONE_ARG, nullptr};

TEST(Generator, ResumingItselfIsRefused) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    zv::Ref fn = zv::Ref::steal(ZvCFunction_NewEx(&advance_entry, nullptr, nullptr));
    ZvDict_SetItemString(globals.get(), "advance", fn.get());
    Asm a;
    a.op(PUSH_GLOBAL, a.name("advance"));
    a.op(PUSH_GLOBAL, a.name("g"));
    a.op(CALL, 1);
    a.op(YIELD_TOP);
    return_none(a);
    zv::Ref g = make_generator(a, globals.get());
    // The body looks up "g" when it runs, so the name can be added after the generator has been
    // made.
    ZvDict_SetItemString(globals.get(), "g", g.get());
    // The inner attempt raises ValueError in advance(); the body does not catch it, so it passes
    // through CALL and ends the outer next with the same error.
    EXPECT_FALSE(next_of(g.get()));
    EXPECT_TRUE(vmtest::raised(ZvExc_ValueError, "generator already executing"));
    // The running mark must be cleared when the body ends in an exception too, or the generator
    // would count as executing for good.
    EXPECT_EQ(g.as<ZvGenInstance>()->gi_running, 0);
    ZvDict_DelItemString(globals.get(), "g");
}

// try: yield 1 [; yield 2 inside finally] finally: ran = 1
zv::Ref suspended_in_finally(ZvObject* globals, bool finally_yields) {
    Asm a;
    auto fin = a.label();
    a.jump(BEGIN_FINALLY_BLOCK, fin);
    yield_const(a, 1);
    a.op(END_BLOCK);
    a.op(PUSH_CONST, a.konst(zv::Ref::borrow(Zv_None)));
    a.bind(fin);
    // The mark goes into the globals because the generator's frame is gone by the time the tests
    // look for it.
    a.op(PUSH_CONST, a.konst(int_(1)));
    a.op(SET_GLOBAL, a.name("ran"));
    if (finally_yields) yield_const(a, 2);
    a.op(FINALLY_DONE);
    return_none(a);
    zv::Ref g = make_generator(a, globals);
    // One step brings the generator to the yield inside the try body, with the finally block still
    // on its block stack. The tests start from this state.
    zv::Ref first = next_of(g.get());
    EXPECT_EQ(vmtest::as_long(first.get()), 1);
    return g;
}

TEST(Generator, CloseRunsFinallyAndRefusesAYield) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    zv::Ref g = suspended_in_finally(globals.get(), false);
    // The open finally block is what calls for finalizing; once close has run the clause, the
    // answer changes to 0.
    EXPECT_EQ(ZvGen_NeedsFinalizing(g.get()), 1);
    zv::Ref closed = call_method(g.get(), "close");
    EXPECT_EQ(closed.get(), Zv_None) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(ZvDict_GetItemString(globals.get(), "ran")), 1);
    EXPECT_EQ(ZvGen_NeedsFinalizing(g.get()), 0);

    zv::Ref h = suspended_in_finally(globals.get(), true);
    // close raises GeneratorExit at the first yield. The finally body then yields 2 instead of
    // finishing, and close turns that into a RuntimeError rather than handing the value out.
    EXPECT_FALSE(call_method(h.get(), "close"));
    EXPECT_TRUE(vmtest::raised(ZvExc_RuntimeError, "generator ignored GeneratorExit"));
}

TEST(Generator, ThrowForms) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    // try: yield 1  except: yield 7
    Asm a;
    auto handler = a.label();
    a.jump(BEGIN_EXCEPT_BLOCK, handler);
    yield_const(a, 1);
    a.op(END_BLOCK);
    return_none(a);
    a.bind(handler);
    // The handler is entered with three entries describing the exception on the stack; all three
    // are dropped before the 7 is pushed.
    a.op(DISCARD_TOP);
    a.op(DISCARD_TOP);
    a.op(DISCARD_TOP);
    a.op(PUSH_CONST, a.konst(int_(7)));
    a.op(YIELD_TOP);
    return_none(a);
    zv::Ref g = make_generator(a, globals.get());
    ASSERT_EQ(vmtest::as_long(next_of(g.get()).get()), 1);
    zv::Ref instance = zv::Ref::steal(ZvObject_CallObject(ZvExc_ValueError, nullptr));
    zv::Ref m = zv::Ref::steal(ZvObject_GetAttrString(g.get(), "throw"));
    ASSERT_TRUE(m) << vmtest::error_text();
    zv::Ref bad_args = zv::Ref::steal(ZvTuple_Pack(2, instance.get(), int_(1).get()));
    // Bad arguments are refused before anything is raised inside the generator. It stays at its
    // first yield within the try, which the valid throw below depends on; had the error entered
    // the body, the handler would have caught it and yielded 7 too early.
    EXPECT_FALSE(zv::Ref::steal(ZvObject_Call(m.get(), bad_args.get(), nullptr)));
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError, "instance exception may not have a separate value"));
    zv::Ref not_exc = zv::Ref::steal(ZvTuple_Pack(1, int_(1).get()));
    EXPECT_FALSE(zv::Ref::steal(ZvObject_Call(m.get(), not_exc.get(), nullptr)));
    EXPECT_TRUE(vmtest::raised(ZvExc_TypeError,
                               "exceptions must be classes or instances deriving from BaseException, not int"));
    zv::Ref cls = zv::Ref::steal(ZvTuple_Pack(1, ZvExc_KeyError));
    // The class alone is enough: KeyError is raised at the suspended yield, the except block takes
    // it, and throw returns the next yielded value.
    zv::Ref caught = zv::Ref::steal(ZvObject_Call(m.get(), cls.get(), nullptr));
    ASSERT_TRUE(caught) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(caught.get()), 7);
}

TEST(Generator, DroppedWhileSuspendedRunsItsFinallyClause) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    {
        // This is the sole reference, so leaving the scope destroys the generator while it is
        // suspended in the try body.
        zv::Ref g = suspended_in_finally(globals.get(), false);
        ZvDict_DelItemString(globals.get(), "ran");
    }
    EXPECT_EQ(vmtest::as_long(ZvDict_GetItemString(globals.get(), "ran")), 1);
    // A finally clause that fails: reported, and the caller's pending exception survives.
    zv::Ref g = suspended_in_finally(globals.get(), true);
    ZvErr_SetString(ZvExc_KeyError, "pending");
    zvtest::StderrCapture cap;
    // Destroying the generator has no caller to raise to, so its RuntimeError is written to
    // stderr. The finaliser must set the pending KeyError aside while the body runs and restore it
    // afterwards. The capture has to be in place before this line.
    g.reset();
    std::string text = cap.text();
    EXPECT_NE(text.find("generator ignored GeneratorExit"), std::string::npos) << text;
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_KeyError));
    ZvErr_Clear();
}

TEST(Generator, OnlyLoopBlocksNeedNoFinalizing) {
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    Asm a;
    auto end = a.label();
    a.jump(BEGIN_LOOP_BLOCK, end);
    yield_const(a, 1);
    a.op(END_BLOCK);
    a.bind(end);
    return_none(a);
    zv::Ref g = make_generator(a, globals.get());
    // Before the first step no block has been set up, so there is no clause to run.
    EXPECT_EQ(ZvGen_NeedsFinalizing(g.get()), 0);  // not started
    ASSERT_EQ(vmtest::as_long(next_of(g.get()).get()), 1);
    // The generator is now suspended inside a loop block. Unlike a finally block, it has no code
    // that must run when the generator is dropped, so the answer remains 0.
    EXPECT_EQ(ZvGen_NeedsFinalizing(g.get()), 0);
}

}  // namespace
