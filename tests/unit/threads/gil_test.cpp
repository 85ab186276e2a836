// The global lock and its hand-off, threads entering the interpreter (their own state or
// the GIL-state calls), asynchronous exceptions and the misuse that is fatal.
#include "threads/thread_support.hpp"

#include <sys/wait.h>

#include "ceval.hpp"

namespace {

using threadtest::code_of;
using threadtest::dict_of;
using threadtest::run_in;
using threadtest::Thread;

// The thread bodies below call this before they have a state of their own, to create one for the
// same interpreter.
ZvInterpreterState* interp() { return zvtest::thread_state()->interpreter; }

// Each thread may take a turn only after the other took one, so the loop ends only when
// the lock changes hands at least 40 times (a turn lasts about a millisecond); a thread
// that kept the lock would spin to the cap instead.
constexpr const char kTurns[] =
    "n = 0\n"
    "while shared[0] < 40 and n < 100000000:\n"
    "    n += 1\n"
    "    if shared[1] != me:\n"
    "        shared[1] = me\n"
    "        shared[0] += 1\n";

// Item 0 of the shared list counts turns and item 1 holds the mark of the last taker. It starts at
// 0, which is neither mark (1 or 2), so either thread may go first: thread 1 writes 1 and the
// count becomes 1, then it spins until thread 2 writes 2 and the count becomes 2.
TEST(GlobalLock, TwoThreadsTakeTurns) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref code = code_of(kTurns);
    ASSERT_TRUE(code);
    zv::Ref shared = zv::Ref::steal(ZvList_New(0));
    zv::Ref zero = zv::Ref::steal(ZvLong_FromLong(0));
    ZvList_Append(shared.get(), zero.get());
    ZvList_Append(shared.get(), zero.get());
    zv::Ref one = zv::Ref::steal(ZvLong_FromLong(1)), two = zv::Ref::steal(ZvLong_FromLong(2));
    // The list is common to both threads, but each has its own globals, so "n" and "me" do not
    // clash although the same code object runs in both.
    zv::Ref g1 = dict_of({{"shared", shared.get()}, {"me", one.get()}});
    zv::Ref g2 = dict_of({{"shared", shared.get()}, {"me", two.get()}});

    EXPECT_FALSE(ZvEval_ThreadsInitialized());
    ZvEval_InitThreads();
    EXPECT_TRUE(ZvEval_ThreadsInitialized());
    // Taken before the second thread exists, so the same number at the end shows that its state
    // was deleted.
    int before = threadtest::thread_count(interp());

    std::string other_outcome = "<not run>";
    auto body = [&] {
        ZvThreadState* ts = ZvThreadState_New(interp());
        // Waits for the lock and makes ts current; creating the state did neither.
        ZvEval_AcquireThread(ts);
        other_outcome = run_in(code.get(), g2.get());
        // Clearing drops object references, so it has to come while this thread still holds the
        // lock.
        ZvThreadState_Clear(ts);
        ZvThreadState_DeleteCurrent();   // gives the lock back
    };
    // The body is passed by address and captures locals by reference, so t.wait() must come before
    // they go out of scope. It also makes other_outcome ready to read.
    Thread t(&body);
    EXPECT_EQ(run_in(code.get(), g1.get()), "");
    t.wait();
    EXPECT_EQ(other_outcome, "");
    // The count can pass 40. A thread may test the loop condition at 39, lose the lock while the
    // other raises the count to 40, then resume inside the loop and make it 41.
    EXPECT_GE(threadtest::as_long(ZvList_GetItem(shared.get(), 0)), 40);
    // Staying below the cap shows that the loop ended through turns and not by running out.
    EXPECT_LT(threadtest::as_long(ZvDict_GetItemString(g1.get(), "n")), 100000000);
    EXPECT_EQ(threadtest::thread_count(interp()), before);
    EXPECT_EQ(_ZvThreadState_Current, zvtest::thread_state());
}

// The second thread stays blocked in ZvEval_AcquireThread, with stage at 0, until the main thread
// gives up the lock around a simulated blocking call.
TEST(GlobalLock, BlockingCallsLetOtherThreadsRun) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvEval_InitThreads();
    std::atomic<int> stage{0};
    auto body = [&] {
        ZvThreadState* ts = ZvThreadState_New(interp());
        ZvEval_AcquireThread(ts);   // only once the main thread lets go
        stage.store(1);
        ZvEval_ReleaseThread(ts);
        // A released state stays alive, so the same one can be taken up again before it is cleared
        // and deleted.
        ZvEval_AcquireThread(ts);
        ZvThreadState_Clear(ts);
        ZvThreadState_DeleteCurrent();
    };
    Thread t(&body);
    // Gives the new thread 20 ms to start and reach the lock.
    usleep(20000);
    EXPECT_EQ(stage.load(), 0);   // the main thread still holds the lock
    errno = EDOM;
    ZvThreadState* saved = ZvEval_SaveThread();
    EXPECT_EQ(_ZvThreadState_Current, nullptr);
    while (stage.load() == 0) usleep(200);
    // Differs from the EDOM set before the lock was released, so a restore that brought back the
    // older value would be noticed.
    errno = ERANGE;
    ZvEval_RestoreThread(saved);
    EXPECT_EQ(errno, ERANGE);   // kept across the wait for the lock
    EXPECT_EQ(_ZvThreadState_Current, saved);
    t.wait();
}

// The first Ensure creates a state (nesting 1) and reports UNLOCKED; the second finds it (nesting
// 2) and reports LOCKED. Releasing in reverse order takes the nesting back to 1, where the state
// stays current, and then to 0, where it is deleted.
TEST(GILState, ForeignThreadGetsAStateThatNestedCallsShare) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref code = code_of("log.append(7)\n");
    zv::Ref log = zv::Ref::steal(ZvList_New(0));
    zv::Ref g = dict_of({{"log", log.get()}});
    ZvEval_InitThreads();
    int before = threadtest::thread_count(interp());
    // Filled in by the thread and checked by the main thread after the wait. The initial values
    // are the opposite of what is expected, for example outer starts as LOCKED, so a body that did
    // not run would fail the checks.
    struct Seen {
        bool unregistered_at_first = false;
        ZvGILState_STATE outer = ZV_GILSTATE_LOCKED, inner = ZV_GILSTATE_UNLOCKED;
        bool same_state = false, current_after_inner_release = false;
        int nesting = 0, threads_inside = 0;
        std::string outcome;
        bool gone_after = false, none_current_after = false;
    } seen;
    auto body = [&] {
        seen.unregistered_at_first = ZvGILState_GetThisThreadState() == nullptr;
        seen.outer = ZvGILState_Ensure();
        ZvThreadState* mine = ZvGILState_GetThisThreadState();
        seen.inner = ZvGILState_Ensure();
        seen.same_state = mine == ZvGILState_GetThisThreadState() && mine == _ZvThreadState_Current;
        seen.nesting = mine->lock_nesting;
        // Counted after the nested Ensure, so a second state created by it would show as before +
        // 2.
        seen.threads_inside = threadtest::thread_count(interp());
        seen.outcome = run_in(code.get(), g.get());
        ZvGILState_Release(seen.inner);
        seen.current_after_inner_release = _ZvThreadState_Current == mine;
        ZvGILState_Release(seen.outer);   // deletes the state, gives the lock back
        seen.gone_after = ZvGILState_GetThisThreadState() == nullptr;
        // The pointer is compared but not dereferenced, as its state is gone. The test is not for
        // null, because the main thread may already have taken the lock and made its own state
        // current.
        seen.none_current_after = _ZvThreadState_Current != mine;
    };
    Thread t(&body);
    t.wait();
    EXPECT_TRUE(seen.unregistered_at_first);
    EXPECT_EQ(seen.outer, ZV_GILSTATE_UNLOCKED);
    EXPECT_EQ(seen.inner, ZV_GILSTATE_LOCKED);
    EXPECT_TRUE(seen.same_state);
    EXPECT_EQ(seen.nesting, 2);
    EXPECT_EQ(seen.threads_inside, before + 1);
    EXPECT_EQ(seen.outcome, "");
    EXPECT_TRUE(seen.current_after_inner_release);
    EXPECT_TRUE(seen.gone_after);
    EXPECT_TRUE(seen.none_current_after);
    EXPECT_EQ(threadtest::thread_count(interp()), before);
    EXPECT_EQ(ZvList_GET_SIZE(log.get()), 1);
}

// When the calling thread's state is already current, Ensure just raises lock_nesting. It returns
// LOCKED, which tells the matching Release to leave the lock held.
TEST(GILState, EnsureOnTheCurrentThreadKeepsTheLock) {
    ZvEval_InitThreads();
    ZvThreadState* main = zvtest::thread_state();
    EXPECT_EQ(ZvGILState_GetThisThreadState(), main);
    int nesting = main->lock_nesting;
    ZvGILState_STATE s = ZvGILState_Ensure();
    EXPECT_EQ(s, ZV_GILSTATE_LOCKED);
    EXPECT_EQ(main->lock_nesting, nesting + 1);
    ZvGILState_Release(s);
    EXPECT_EQ(main->lock_nesting, nesting);
    EXPECT_EQ(_ZvThreadState_Current, main);
}

// ZvThreadState_SetAsyncExc stores the exception in the target's async_error and returns how many
// states matched. Running code raises it later, at a periodic check in the evaluation loop.
TEST(AsyncException, RaisedAtTheNextPeriodicPoint) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref code = code_of("n = 0\nwhile n < 100000:\n    n += 1\n");
    zv::Ref g = dict_of({});
    long me = ZvThread_get_thread_ident();
    ZvEval_InitThreads();
    EXPECT_EQ(ZvThreadState_SetAsyncExc(me + 1, ZvExc_ValueError), 0);   // nobody has that id
    EXPECT_EQ(zvtest::thread_state()->async_error, nullptr);
    EXPECT_EQ(ZvThreadState_SetAsyncExc(me, ZvExc_ValueError), 1);
    EXPECT_EQ(run_in(code.get(), g.get()), "!ValueError");
    // The loop would run 100000 rounds, so a small n shows that the exception came at an early
    // check and not near the end.
    EXPECT_LT(threadtest::as_long(ZvDict_GetItemString(g.get(), "n")), 1000);
    EXPECT_EQ(zvtest::thread_state()->async_error, nullptr);   // delivered once
    // NULL takes a pending one back.
    EXPECT_EQ(ZvThreadState_SetAsyncExc(me, ZvExc_KeyError), 1);
    // Still returns 1, because the result counts the matching thread and not whether an exception
    // was set.
    EXPECT_EQ(ZvThreadState_SetAsyncExc(me, nullptr), 1);
    // The program sets n to 0 again, so reusing the globals is fine; reaching 100000 shows that
    // nothing was left pending.
    EXPECT_EQ(run_in(code.get(), g.get()), "");
    EXPECT_EQ(threadtest::as_long(ZvDict_GetItemString(g.get(), "n")), 100000);
}

TEST(AsyncException, ReachesAnotherThread) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref code = code_of("n = 0\nwhile n < 50000000:\n    n += 1\n");
    zv::Ref g = dict_of({});
    ZvEval_InitThreads();
    std::atomic<long> id{0};
    std::string outcome;
    auto body = [&] {
        ZvThreadState* ts = ZvThreadState_New(interp());
        ZvEval_AcquireThread(ts);
        // Published after the lock is taken, so a nonzero id tells the main thread that this state
        // exists and is in use.
        id.store(ts->thread_id);
        outcome = run_in(code.get(), g.get());
        ZvThreadState_Clear(ts);
        ZvThreadState_DeleteCurrent();
    };
    Thread t(&body);
    // Without letting go here, the other thread could not get past ZvEval_AcquireThread and the
    // wait for its id would not end.
    ZvThreadState* saved = ZvEval_SaveThread();
    while (id.load() == 0) usleep(200);
    // The other thread is in its loop by now, so this returns once that loop hands the lock over.
    // The lock is needed again before touching another thread's state.
    ZvEval_RestoreThread(saved);
    EXPECT_EQ(ZvThreadState_SetAsyncExc(id.load(), ZvExc_KeyError), 1);
    t.wait();
    EXPECT_EQ(outcome, "!KeyError");
    EXPECT_LT(threadtest::as_long(ZvDict_GetItemString(g.get(), "n")), 50000000);
}

TEST(GlobalLock, MisuseIsFatal) {
    ZvThreadState* main = zvtest::thread_state();
    // The bodies are plain function pointers, so the lambdas cannot capture anything; they fetch
    // the main state through zvtest::thread_state() instead.
    struct Case {
        void (*body)();
        const char* message;
    } cases[] = {
        {[] { ZvEval_AcquireThread(nullptr); }, "ZvEval_AcquireThread: NULL new thread state"},
        {[] {
             // Giving up the lock does not clear the current state, and that leftover state is
             // what the message reports. Without this, the thread would wait for a lock it holds
             // itself.
             ZvEval_ReleaseLock();   // (when it exists) so that taking it succeeds
             ZvEval_AcquireThread(zvtest::thread_state());
         },
         "ZvEval_AcquireThread: non-NULL old thread state"},
        {[] { ZvEval_ReleaseThread(nullptr); }, "ZvEval_ReleaseThread: NULL thread state"},
        {[] { ZvEval_RestoreThread(nullptr); }, "ZvEval_RestoreThread: NULL tstate"},
        {[] { ZvThreadState_Delete(zvtest::thread_state()); }, "ZvThreadState_Delete: tstate is still current"},
        {[] { ZvThreadState_Delete(nullptr); }, "ZvThreadState_Delete: NULL tstate"},
        {[] {
             // Leaves no current state, so ZvEval_SaveThread has nothing to save.
             ZvThreadState_Swap(nullptr);
             ZvEval_SaveThread();
         },
         "ZvEval_SaveThread: NULL tstate"},
        {[] {
             ZvThreadState_Swap(nullptr);
             ZvThreadState_DeleteCurrent();
         },
         "ZvThreadState_DeleteCurrent: no current tstate"},
    };
    for (const Case& c : cases) {
        std::string message;
        zvtest::StderrCapture quiet;
        EXPECT_TRUE(zvtest::ends_fatally(c.body, &message)) << c.message;
        EXPECT_EQ(message, c.message);
        // Some bodies clear the current state, so it is put back for the next case.
        ZvThreadState_Swap(main);
    }
    // Releasing a state that is not the current one.
    ZvThreadState* other = _ZvThreadState_Prealloc(interp());
    std::string message;
    {
        zvtest::StderrCapture quiet;
        // This body captures other, so it could not go in the table above.
        EXPECT_TRUE(zvtest::ends_fatally([&] { ZvEval_ReleaseThread(other); }, &message));
    }
    EXPECT_EQ(message, "ZvEval_ReleaseThread: wrong thread state");
    // Makes sure that other is not current, since deleting a current state is itself fatal.
    ZvThreadState_Swap(main);
    ZvThreadState_Delete(other);
}

}  // namespace

namespace {

// Runs in a child process: finalisation cannot be undone in this one.
TEST(GlobalLock, ThreadsComingBackAfterFinalisationBeganPark) {
    // Fork copies unwritten stdio buffers, so flushing first keeps pending output from appearing
    // twice.
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ZvEval_InitThreads();
        // Stage 1 means the thread is running, 2 that finalisation has begun, and 3 that
        // ZvEval_RestoreThread returned. Both variables are static so that the captureless thread
        // function can use them.
        static std::atomic<int> stage{0};
        static ZvThreadState* ts = _ZvThreadState_Prealloc(zvtest::thread_state()->interpreter);
        ZvThread_start_new_thread(
            [](void*) {
                stage.store(1);
                while (stage.load() != 2) usleep(200);
                ZvEval_RestoreThread(ts);   // back from a "blocking call" after finalisation began
                stage.store(3);             // never reached
            },
            nullptr);
        while (stage.load() != 1) usleep(200);
        // Must come before stage 2, which sends the other thread into ZvEval_RestoreThread.
        zv::gil_begin_finalization();
        stage.store(2);
        // The finalising thread goes on handing the lock over; the other thread takes it
        // once, gives it back and stays parked with its state untouched.
        for (int i = 0; i < 50; i++) {
            // Fifty rounds of about 1 ms give the other thread ample chance to take the lock.
            ZvThreadState* saved = ZvEval_SaveThread();
            usleep(1000);
            ZvEval_RestoreThread(saved);
        }
        // Stage still at 2 means that the thread did not come back from ZvEval_RestoreThread.
        bool ok = stage.load() == 2 && _ZvThreadState_Current == zvtest::thread_state() && ts->frame == nullptr;
        // Ends the child at once, parked thread included, without exit handlers or the rest of the
        // test run. The exit status carries the result to the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Tells a normal exit from death by a signal, for which the exit status would mean nothing.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
