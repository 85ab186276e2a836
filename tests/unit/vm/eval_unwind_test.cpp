// Exceptions and the block stack in the evaluation loop: except and finally handlers,
// the handled exception, return through finally, with statements, raising, unpacking
// errors, resuming a frame with a thrown exception, and the loop's own failures.
#include "vm/vm_support.hpp"

#include "ceval.hpp"

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;
using vmtest::str_;

// try: body  except ZeroDivisionError: r = 7  (the handler also records the class it saw)
// Returns 7 when caught, the body's value otherwise.
void emit_guarded(Asm& a, const std::function<void()>& body) {
    // Control reaches the last label from the body or from the matching handler, and both store r
    // first, so the final PUSH_LOCAL finds it set. The nomatch path leaves by re-raising instead.
    auto handler = a.label(), nomatch = a.label(), after = a.label();
    int r = a.local("r");
    // The block has to be open before the first instruction of the body, because an exception
    // raised earlier would not be sent to the handler.
    a.jump(BEGIN_EXCEPT_BLOCK, handler);
    // The body must leave exactly one value on the stack. SET_LOCAL takes it off, so the stack is
    // back at the block's level when END_BLOCK runs.
    body();
    a.op(SET_LOCAL, r);
    a.op(END_BLOCK);
    a.jump(JUMP_AHEAD, after);
    a.bind(handler);
    // The handler starts with the exception's type on top of the stack. COMPARE consumes its
    // operands, so it gets a copy; the original has to survive for FINALLY_DONE on the nomatch
    // path.
    a.op(COPY_TOP);
    a.op(PUSH_CONST, a.konst(zv::Ref::borrow(ZvExc_ZeroDivisionError)));
    a.op(COMPARE, 10);
    a.jump(BRANCH_IF_FALSE, nomatch);
    // These three discards remove the exception's three stack entries. END_HANDLER then closes the
    // handler and brings back the exception that was being handled before.
    a.op(DISCARD_TOP);
    a.op(DISCARD_TOP);
    a.op(DISCARD_TOP);
    a.op(PUSH_CONST, a.konst(int_(7)));
    a.op(SET_LOCAL, r);
    a.op(END_HANDLER);
    a.jump(JUMP_AHEAD, after);
    a.bind(nomatch);
    // The exception's entries are still on the stack here, and FINALLY_DONE takes them and raises
    // the exception again, so it leaves the frame.
    a.op(FINALLY_DONE);
    a.bind(after);
    a.op(PUSH_LOCAL, r);
    a.op(RETURN_TOP);
}

// Leaves x // y as one stack value: 9 and 3 give 3, while a y of 0 raises ZeroDivisionError with
// no result pushed.
void emit_divide(Asm& a, long x, long y) {
    a.op(PUSH_CONST, a.konst(int_(x)));
    a.op(PUSH_CONST, a.konst(int_(y)));
    a.op(BIN_FLOORDIV);
}

// The handled type as the loop leaves it: an absent one comes back as None.
ZvObject* or_none(ZvObject* o) { return o ? o : Zv_None; }

struct HandledGuard {
    // The thread's handled exception around a test; restored at the end.
    ZvThreadState* ts = zvtest::thread_state();
    ZvObject *t = ts->handled_type, *v = ts->handled_value, *tb = ts->handled_traceback;
    ~HandledGuard() {
        // Whatever the thread holds at the end of the test is released before the saved pointers
        // go back. A test that installs its own handled exception must therefore hand the thread a
        // reference, which the guard then drops.
        Zv_XDECREF(ts->handled_type);
        Zv_XDECREF(ts->handled_value);
        Zv_XDECREF(ts->handled_traceback);
        ts->handled_type = t;
        ts->handled_value = v;
        ts->handled_traceback = tb;
    }
};

TEST(Unwind, ExceptCatchesAndRestoresTheHandledException) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    HandledGuard g;
    ZvThreadState* ts = zvtest::thread_state();
    // An exception "being handled" by the caller stays so after the inner handler.
    ZvObject* outer = ZvObject_CallObject(ZvExc_KeyError, nullptr);
    ASSERT_NE(outer, nullptr);
    // The thread's fields own their references. The class is borrowed and needs this extra one,
    // while the new reference held by outer simply moves into handled_value.
    Zv_INCREF(ZvExc_KeyError);
    ts->handled_type = ZvExc_KeyError;
    ts->handled_value = outer;
    ts->handled_traceback = nullptr;
    {
        Asm a;
        // 1 // 0 raises inside the block, so the 7 can come only from the handler.
        emit_guarded(a, [&] { emit_divide(a, 1, 0); });
        zv::Ref r = a.run();
        ASSERT_TRUE(r) << vmtest::error_text();
        EXPECT_EQ(vmtest::as_long(r.get()), 7);
    }
    // The pointers are compared, not the contents: leaving the handler has to put back the very
    // same objects.
    EXPECT_EQ(ts->handled_type, ZvExc_KeyError);
    EXPECT_EQ(ts->handled_value, outer);
    {
        Asm a;
        // Without an exception the handler is skipped and r holds the body's own result, 9 // 3 =
        // 3.
        emit_guarded(a, [&] { emit_divide(a, 9, 3); });
        zv::Ref r = a.run();
        ASSERT_TRUE(r);
        EXPECT_EQ(vmtest::as_long(r.get()), 3);
    }
}

TEST(Unwind, UnmatchedExceptionPropagatesFromTheHandler) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    HandledGuard g;
    Asm a;
    // An int has no such attribute, so the body raises AttributeError. The comparison with
    // ZeroDivisionError fails and the nomatch path raises it again.
    emit_guarded(a, [&] {
        a.op(PUSH_CONST, a.konst(int_(1)));
        a.op(GET_ATTRIBUTE, a.name("nothing_here"));
    });
    EXPECT_FALSE(a.run());
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_AttributeError));
    ZvErr_Clear();
    // Both sides go through or_none because a field that was null before the run may come back as
    // None, and the two count as the same state.
    EXPECT_EQ(or_none(zvtest::thread_state()->handled_type), or_none(g.t));
}

TEST(Unwind, ReturnRunsTheFinallyClauseWithItsReason) {
    // try: return 5  finally: reason = <the value the clause finds on top>
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    Asm a;
    auto fin = a.label();
    a.jump(BEGIN_FINALLY_BLOCK, fin);
    a.op(PUSH_CONST, a.konst(int_(5)));
    // Inside the block this does not leave the frame at once. The loop keeps the 5, pushes the
    // reason for unwinding and jumps to the finally clause.
    a.op(RETURN_TOP);
    a.op(END_BLOCK);
    // A body that finishes normally gives the clause None in place of a reason. This run returns
    // before reaching it.
    a.op(PUSH_CONST, a.konst(zv::Ref::borrow(Zv_None)));
    a.bind(fin);
    // The reason is copied because SET_GLOBAL consumes one value and FINALLY_DONE still needs the
    // other to know that a return is pending.
    a.op(COPY_TOP);
    a.op(SET_GLOBAL, a.name("reason"));
    a.op(FINALLY_DONE);
    // Reached only if FINALLY_DONE fails to resume the return, so a result of 6 instead of 5 would
    // show that the return was lost.
    a.op(PUSH_CONST, a.konst(int_(6)));
    a.op(RETURN_TOP);
    zv::Ref r = a.run(globals.get());
    ASSERT_TRUE(r);
    EXPECT_EQ(vmtest::as_long(r.get()), 5);
    EXPECT_EQ(vmtest::as_long(ZvDict_GetItemString(globals.get(), "reason")), UNWIND_RETURN);
}

TEST(Unwind, ExceptionPassesThroughFinally) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    HandledGuard g;
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    Asm a;
    auto fin = a.label();
    a.jump(BEGIN_FINALLY_BLOCK, fin);
    emit_divide(a, 1, 0);
    a.op(DISCARD_TOP);
    a.op(END_BLOCK);
    a.op(PUSH_CONST, a.konst(zv::Ref::borrow(Zv_None)));
    a.bind(fin);
    // The clause leaves its mark in the globals, since a run that ends in an exception gives no
    // result to inspect.
    a.op(PUSH_CONST, a.konst(int_(1)));
    a.op(SET_GLOBAL, a.name("ran"));
    // The exception's entries lie on top again once the 1 has been stored, so FINALLY_DONE raises
    // it anew and the return of 6 below is not reached.
    a.op(FINALLY_DONE);
    a.op(PUSH_CONST, a.konst(int_(6)));
    a.op(RETURN_TOP);
    EXPECT_FALSE(a.run(globals.get()));
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_ZeroDivisionError));
    ZvErr_Clear();
    EXPECT_EQ(vmtest::as_long(ZvDict_GetItemString(globals.get(), "ran")), 1);
    EXPECT_EQ(or_none(zvtest::thread_state()->handled_type), or_none(g.t));
}

// The exit function of the with tests: records its arguments, returns the value given.
ZvObject* exit_result = nullptr;
ZvObject* exit_seen = nullptr;
// Keeps the argument tuple alive after the call so that a test can inspect it, dropping the one
// from the previous call. The caller receives a new reference to exit_result, which itself is a
// borrowed pointer.
ZvObject* exit_fn(ZvObject*, ZvObject* args) {
    Zv_XDECREF(exit_seen);
    Zv_INCREF(args);
    exit_seen = args;
    Zv_INCREF(exit_result);
    return exit_result;
}
ZvMethodEntry exit_entry = {"exit", exit_fn, METH_POSITIONAL, nullptr};

// with <exit>: body; return 7
zv::Ref run_with(bool raise, bool silence) {
    zv::Ref fn = zv::Ref::steal(ZvCFunction_NewEx(&exit_entry, nullptr, nullptr));
    // A true result from the exit function silences the exception; a false one lets it go on.
    exit_result = silence ? Zv_True : Zv_False;
    Asm a;
    // The function waits in a local so that the clause can push it on top of whatever the
    // unwinding left on the stack, which is where WITH_EXIT expects it.
    int ex = a.local("exit");
    auto fin = a.label();
    a.op(PUSH_CONST, a.konst(std::move(fn)));
    a.op(SET_LOCAL, ex);
    a.jump(BEGIN_FINALLY_BLOCK, fin);
    if (raise) {
        emit_divide(a, 1, 0);
        a.op(DISCARD_TOP);
    }
    a.op(END_BLOCK);
    a.op(PUSH_CONST, a.konst(zv::Ref::borrow(Zv_None)));
    a.bind(fin);
    a.op(PUSH_LOCAL, ex);
    // Calls the exit function with the exception's type, value and traceback, or with None for
    // them after a normal finish. If the result silences an exception, FINALLY_DONE must find
    // nothing left to raise, and the code goes on to return 7.
    a.op(WITH_EXIT);
    a.op(FINALLY_DONE);
    a.op(PUSH_CONST, a.konst(int_(7)));
    a.op(RETURN_TOP);
    return a.run();
}

// Covers three of the four combinations: a normal finish, an exception silenced by the exit
// function, and one that it lets through. exit_seen carries the arguments from each call to the
// checks.
TEST(Unwind, WithStatementExitFunction) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    HandledGuard g;
    {
        zv::Ref r = run_with(false, false);
        ASSERT_TRUE(r) << vmtest::error_text();
        EXPECT_EQ(vmtest::as_long(r.get()), 7);
        ASSERT_NE(exit_seen, nullptr);
        EXPECT_EQ(ZvTuple_GET_ITEM(exit_seen, 0), Zv_None);
        EXPECT_EQ(ZvTuple_GET_ITEM(exit_seen, 2), Zv_None);
    }
    {
        zv::Ref r = run_with(true, true);  // silenced: carries on after the statement
        ASSERT_TRUE(r) << vmtest::error_text();
        EXPECT_EQ(vmtest::as_long(r.get()), 7);
        EXPECT_EQ(ZvTuple_GET_ITEM(exit_seen, 0), ZvExc_ZeroDivisionError);
        // The second argument has to be an exception instance, so the loop must have normalized
        // the exception before calling the exit function.
        EXPECT_TRUE(ZvType_FastSubclass(Zv_TYPE(ZvTuple_GET_ITEM(exit_seen, 1)),
                                        ZV_TYPE_BASE_EXCEPTION_SUBCLASS));
        EXPECT_EQ(or_none(zvtest::thread_state()->handled_type), or_none(g.t));
    }
    {
        EXPECT_FALSE(run_with(true, false));
        EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_ZeroDivisionError));
        ZvErr_Clear();
    }
    // The last recorded tuple is released here, because it would otherwise keep the exception and
    // its traceback alive after the test.
    Zv_CLEAR(exit_seen);
}

TEST(Unwind, RaiseForms) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    HandledGuard g;
    // Each case emits just the instructions that should fail. The loop below adds a normal return
    // after them, so a case that raises nothing makes the run succeed and is reported by name.
    struct Case {
        const char* what;
        std::function<void(Asm&)> emit;
        ZvObject* exc;
        const char* message;  // nullptr: not checked
    } cases[] = {
        {"bare raise with nothing handled", [](Asm& a) { a.op(RAISE_VARARGS, 0); },
         ZvExc_RuntimeError, "No active exception to reraise"},
        {"raise a class",
         [](Asm& a) {
             a.op(PUSH_CONST, a.konst(zv::Ref::borrow(ZvExc_ValueError)));
             a.op(RAISE_VARARGS, 1);
         },
         ZvExc_ValueError, ""},
        {"raise a non-exception",
         [](Asm& a) {
             a.op(PUSH_CONST, a.konst(int_(3)));
             a.op(RAISE_VARARGS, 1);
         },
         ZvExc_TypeError, "exceptions must derive from BaseException"},
        {"raise with a bad cause",
         [](Asm& a) {
             a.op(PUSH_CONST, a.konst(zv::Ref::borrow(ZvExc_ValueError)));
             // The cause is pushed after the exception, and the argument 2 makes RAISE_VARARGS
             // take both. The class is valid, so the error comes from the 3 given as cause.
             a.op(PUSH_CONST, a.konst(int_(3)));
             a.op(RAISE_VARARGS, 2);
         },
         ZvExc_TypeError, "exception causes must derive from BaseException"},
        {"bad raise argument", [](Asm& a) { a.op(RAISE_VARARGS, 3); }, ZvExc_SystemError,
         "bad RAISE_VARARGS oparg"},
        {"matching against a non-class",
         [](Asm& a) {
             a.op(PUSH_CONST, a.konst(int_(1)));
             // COMPARE 10 is the exception match used by except clauses. Its right operand must be
             // an exception class, so the 2 raises TypeError before any matching is done.
             a.op(PUSH_CONST, a.konst(int_(2)));
             a.op(COMPARE, 10);
         },
         ZvExc_TypeError, "catching classes that do not inherit from BaseException is not allowed"},
        {"end of a handler that is not one",
         [](Asm& a) {
             auto l = a.label();
             // Opens a block of another kind, so END_HANDLER does pop a block but finds that it
             // does not belong to a handler.
             a.jump(BEGIN_LOOP_BLOCK, l);
             a.op(END_HANDLER);
             a.bind(l);
         },
         ZvExc_SystemError, "popped block is not an except handler"},
        {"finally given a bad value",
         [](Asm& a) {
             // FINALLY_DONE accepts None, an unwinding reason or an exception. A string is none of
             // these.
             a.op(PUSH_CONST, a.konst(str_("junk")));
             a.op(FINALLY_DONE);
         },
         ZvExc_SystemError, "'finally' pops bad exception"},
    };
    for (const Case& c : cases) {
        Asm a;
        c.emit(a);
        a.op(PUSH_CONST, a.konst(zv::Ref::borrow(Zv_None)));
        a.op(RETURN_TOP);
        EXPECT_FALSE(a.run()) << c.what;
        ASSERT_TRUE(ZvErr_Occurred()) << c.what;
        EXPECT_TRUE(ZvErr_ExceptionMatches(c.exc)) << c.what;
        if (*c.message) {
            EXPECT_EQ(vmtest::error_text(), c.message) << c.what;
        }
        // The pending error is cleared so that the next case starts without one.
        ZvErr_Clear();
    }
}

TEST(Unwind, RaiseWithCauseStoresIt) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    Asm a;
    a.op(PUSH_CONST, a.konst(zv::Ref::borrow(ZvExc_ValueError)));
    // The cause is given as a class, so the loop has to make an instance of it; the check on the
    // cause's type below depends on that.
    a.op(PUSH_CONST, a.konst(zv::Ref::borrow(ZvExc_KeyError)));
    a.op(RAISE_VARARGS, 2);
    EXPECT_FALSE(a.run());
    ZvObject *t, *v, *tb;
    // Fetching clears the thread's error and passes three references to the test, which releases
    // them at the end. Normalizing must come before ZvException_GetCause, which needs an instance
    // and not just a class.
    ZvErr_Fetch(&t, &v, &tb);
    ZvErr_NormalizeException(&t, &v, &tb);
    ASSERT_NE(v, nullptr);
    zv::Ref cause = zv::Ref::steal(ZvException_GetCause(v));
    ASSERT_TRUE(cause);
    EXPECT_EQ(reinterpret_cast<ZvObject*>(Zv_TYPE(cause.get())), ZvExc_KeyError);
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
}

TEST(Unwind, UnpackingErrors) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    struct Case {
        // For UNPACK_STARRED the low byte of arg counts the targets before the star and the next
        // byte those after it. 1 | 2 << 8 is 513: one before and two after, so at least three
        // items are needed and two are too few.
        int op, arg;
        int items;
        bool as_list;
        const char* message;
    } cases[] = {
        {UNPACK_FIXED, 2, 3, false, "too many values to unpack"},
        {UNPACK_FIXED, 2, 1, true, "need more than 1 value to unpack"},
        {UNPACK_FIXED, 3, 0, true, "need more than 0 values to unpack"},
        {UNPACK_STARRED, 1 | 2 << 8, 2, true, "need more than 2 values to unpack"},
        {UNPACK_STARRED, 2, 1, false, "need more than 1 value to unpack"},
    };
    for (const Case& c : cases) {
        Asm a;
        for (int i = 0; i < c.items; i++) a.op(PUSH_CONST, a.konst(int_(i)));
        // Tuples and lists both occur in the table, so that the errors are checked for either kind
        // of sequence.
        a.op(c.as_list ? MAKE_LIST : MAKE_TUPLE, c.items);
        a.op(c.op, c.arg);
        a.op(PUSH_CONST, a.konst(zv::Ref::borrow(Zv_None)));
        a.op(RETURN_TOP);
        EXPECT_FALSE(a.run()) << c.message;
        EXPECT_TRUE(vmtest::raised(ZvExc_ValueError, c.message)) << c.message;
    }
}

TEST(Unwind, UnpackingPutsTheFirstItemOnTop) {
    // a, *b, c = [1, 2, 3, 4]  ->  stack (bottom..top): c, [2, 3], a
    Asm a;
    for (int i = 1; i <= 4; i++) a.op(PUSH_CONST, a.konst(int_(i)));
    a.op(MAKE_LIST, 4);
    // The argument is 257, one target before the star and one after. From [1, 2, 3, 4] that leaves
    // 1 for a, [2, 3] for b and 4 for c.
    a.op(UNPACK_STARRED, 1 | 1 << 8);
    // MAKE_TUPLE keeps the stack order from bottom to top, so the result is (4, [2, 3], 1) and
    // index 0 shows the deepest entry.
    a.op(MAKE_TUPLE, 3);
    a.op(RETURN_TOP);
    zv::Ref r = a.run();
    ASSERT_TRUE(r) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(ZvTuple_GET_ITEM(r.get(), 0)), 4);
    ZvObject* mid = ZvTuple_GET_ITEM(r.get(), 1);
    ASSERT_TRUE(ZvList_CheckExact(mid));
    ASSERT_EQ(ZvList_GET_SIZE(mid), 2);
    EXPECT_EQ(vmtest::as_long(ZvList_GET_ITEM(mid, 0)), 2);
    EXPECT_EQ(vmtest::as_long(ZvTuple_GET_ITEM(r.get(), 2)), 1);

    Asm b;  // x, y = (1, 2) through the exact-tuple path
    b.op(PUSH_CONST, b.konst(int_(1)));
    b.op(PUSH_CONST, b.konst(int_(2)));
    b.op(MAKE_TUPLE, 2);
    b.op(UNPACK_FIXED, 2);
    // Subtraction makes the order visible: if the items were pushed the other way round, the
    // result would be -1.
    b.op(BIN_SUB);
    b.op(RETURN_TOP);
    zv::Ref d = b.run();
    ASSERT_TRUE(d);
    EXPECT_EQ(vmtest::as_long(d.get()), 1);  // (2) - (1): x1 on top
}

TEST(Unwind, ThrownExceptionIsCaughtByTheFrame) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    HandledGuard g;
    // try: yield 1  except ZeroDivisionError: return 7
    Asm a;
    // The frame stops at the yield with the except block still open, which is what lets an
    // exception thrown in later reach the handler. The 2 is for a normal resume and is skipped
    // here.
    emit_guarded(a, [&] {
        a.op(PUSH_CONST, a.konst(int_(1)));
        a.op(YIELD_TOP);
        a.op(PUSH_CONST, a.konst(int_(2)));
    });
    zv::Ref co = a.build();
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    // The frame is created by hand because the test has to enter the same one twice and look at
    // its state in between.
    ZvFrameInstance* f = ZvFrame_New(zvtest::thread_state(), co.as<ZvCodeInstance>(), globals.get(), nullptr);
    ASSERT_NE(f, nullptr);
    zv::Ref first = zv::Ref::steal(ZvEval_EvalFrameEx(f, 0));
    ASSERT_TRUE(first);
    EXPECT_EQ(vmtest::as_long(first.get()), 1);
    // A saved stack top marks the frame as suspended; it is null again once the frame has
    // returned.
    EXPECT_NE(f->f_saved_top, nullptr);
    // The error must be set before the call: the second argument 1 tells the loop to start by
    // raising the pending exception at the point where the frame stopped.
    ZvErr_SetString(ZvExc_ZeroDivisionError, "thrown");
    zv::Ref second = zv::Ref::steal(ZvEval_EvalFrameEx(f, 1));
    ASSERT_TRUE(second) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(second.get()), 7);
    EXPECT_EQ(f->f_saved_top, nullptr);
    Zv_DECREF(f);
}

TEST(LoopErrors, UnknownOpcodes) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    for (int op : {0, 6, 30, 58, 85, 117, 144, 148, 255}) {
        Asm a;
        // The single instruction lies on the code's first line, so this 4 is the line number
        // expected in the printed message.
        a.set_firstline(4);
        a.raw({op, 0, 0});
        // The loop writes a diagnostic to stderr before it raises SystemError, and both are
        // checked. The capture is set up before the run so that it receives that text.
        zvtest::StderrCapture cap;
        EXPECT_FALSE(a.run()) << op;
        EXPECT_EQ(cap.text(), "XXX lineno: 4, opcode: " + std::to_string(op) + "\n");
        EXPECT_TRUE(vmtest::raised(ZvExc_SystemError, "unknown opcode")) << op;
    }
}

TEST(LoopErrors, FatalStops) {
    struct Case {
        std::function<void(Asm&)> emit;
        const char* message;
    } cases[] = {
        {[](Asm& a) {
             a.op(PUSH_CONST, a.konst(int_(1)));
             a.op(COPY_TOP);
             a.op(DUP_TOPX, 4);
         },
         "invalid argument to DUP_TOPX (bytecode corruption?)"},
        {[](Asm& a) {
             auto l = a.label();
             // None of these blocks is closed before the next one opens, so all 21 would have to
             // be on the block stack at once, which is more than it holds.
             for (int i = 0; i < 21; i++) a.jump(BEGIN_LOOP_BLOCK, l);
             a.bind(l);
         },
         "XXX block stack overflow"},
        {[](Asm& a) { a.op(END_BLOCK); }, "XXX block stack underflow"},
    };
    for (const Case& c : cases) {
        Asm a;
        c.emit(a);
        a.op(RETURN_TOP);
        zv::Ref co = a.build();
        zv::Ref globals = zv::Ref::steal(ZvDict_New());
        ZvFrameInstance* f = ZvFrame_New(zvtest::thread_state(), co.as<ZvCodeInstance>(), globals.get(), nullptr);
        // The frame and recursion level are read before the loop is entered, because the loop
        // changes both and a fatal stop skips the code that would undo it.
        ZvFrameInstance* saved = zvtest::thread_state()->frame;
        int level = zvtest::thread_state()->recursion_level;
        std::string msg;
        {
            zvtest::StderrCapture quiet;
            EXPECT_TRUE(zvtest::ends_fatally([&] { (void)ZvEval_EvalFrameEx(f, 0); }, &msg));
        }
        EXPECT_EQ(msg, c.message);
        // The loop was left by the fatal hook: put the thread back as it was.
        zvtest::thread_state()->frame = saved;
        zvtest::thread_state()->recursion_level = level;
    }
}

}  // namespace

namespace {

using namespace zv;
using vmtest::Asm;
using vmtest::int_;

TEST(Unwind, GeneratorFrameKeepsItsHandledExceptionToItself) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvThreadState* ts = zvtest::thread_state();
    ZvObject* saved_t = ts->handled_type;
    ZvObject* saved_v = ts->handled_value;
    ZvObject* saved_tb = ts->handled_traceback;
    // The fields are emptied without releasing anything, because the saved pointers now carry
    // those references until the end of the test.
    ts->handled_type = ts->handled_value = ts->handled_traceback = nullptr;
    // try: raise KeyError  except: yield 1; yield 2 (still inside the handler)
    Asm a;
    // The flag makes the loop treat this as a generator's frame, whose handled exception is
    // swapped with the caller's when it yields and when it resumes.
    a.flags = CODE_GENERATOR;
    auto handler = a.label();
    a.jump(BEGIN_EXCEPT_BLOCK, handler);
    a.op(PUSH_CONST, a.konst(zv::Ref::borrow(ZvExc_KeyError)));
    a.op(RAISE_VARARGS, 1);
    a.bind(handler);
    // Clears the exception's entries off the stack but does not end the handler, so both yields
    // happen while the KeyError is still being handled.
    a.op(DISCARD_TOP);
    a.op(DISCARD_TOP);
    a.op(DISCARD_TOP);
    a.op(PUSH_CONST, a.konst(int_(1)));
    a.op(YIELD_TOP);
    // Removes the value sent in by the resume, which lies on top of the stack when the frame
    // continues.
    a.op(DISCARD_TOP);
    a.op(PUSH_CONST, a.konst(int_(2)));
    a.op(YIELD_TOP);
    zv::Ref co = a.build();
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    ZvFrameInstance* f = ZvFrame_New(ts, co.as<ZvCodeInstance>(), globals.get(), nullptr);
    zv::Ref first = zv::Ref::steal(ZvEval_EvalFrameEx(f, 0));
    ASSERT_TRUE(first) << vmtest::error_text();
    // Suspended inside the handler: the caller sees its own (empty) handled exception,
    // and the frame holds the KeyError.
    EXPECT_TRUE(ts->handled_type == nullptr || ts->handled_type == Zv_None);
    // At the yield the KeyError moved from the thread into the frame, where it waits for the next
    // resume.
    EXPECT_EQ(f->f_saved_exc_type, ZvExc_KeyError);
    // Resumed (the sent value on top), the handler sees its KeyError again.
    Zv_INCREF(Zv_None);
    *f->f_saved_top++ = Zv_None;
    zv::Ref second = zv::Ref::steal(ZvEval_EvalFrameEx(f, 0));
    ASSERT_TRUE(second) << vmtest::error_text();
    EXPECT_EQ(vmtest::as_long(second.get()), 2);
    EXPECT_TRUE(ts->handled_type == nullptr || ts->handled_type == Zv_None);
    Zv_DECREF(f);
    // The run may have left references to None in these fields, so they are released before the
    // saved pointers return.
    Zv_XDECREF(ts->handled_type);
    Zv_XDECREF(ts->handled_value);
    Zv_XDECREF(ts->handled_traceback);
    ts->handled_type = saved_t;
    ts->handled_value = saved_v;
    ts->handled_traceback = saved_tb;
}

}  // namespace
