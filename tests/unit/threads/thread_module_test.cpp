// The _thread module: threads started from programs, lock objects, thread-local data,
// the stack-size rules and the report of a thread that ends with an exception.
#include "threads/thread_support.hpp"

namespace {

using threadtest::code_of;
using threadtest::run_in;

// Thread states are counted per interpreter, so the baseline and the later waits must both ask
// about the interpreter the test thread runs in.
ZvInterpreterState* interp() { return zvtest::thread_state()->interpreter; }

// Globals that see the builtins and hold a fresh _thread module and a log list.
struct ThreadFixture {
    zv::Ref module;
    zv::Ref log;
    zv::Ref globals;
    // Empty when set-up succeeded. Otherwise it holds the error text and globals is unset, so
    // THREAD_FIXTURE tests it before a program is run.
    std::string failure;
    // Count taken before the test starts any thread. wait_for_threads treats a return to exactly
    // this number as proof that the workers are gone.
    int threads_before = 0;
    ThreadFixture() {
        threads_before = threadtest::thread_count(interp());
        module = zv::Ref::steal(ZvInit__thread());
        if (!module) {
            failure = zvtest::outcome(nullptr);
            return;
        }
        // Built once and shared by every fixture in the process, while the module, log and globals
        // are new for each test.
        static ZvObject* builtins = _ZvBuiltin_Init();
        log = zv::Ref::steal(ZvList_New(0));
        globals = threadtest::dict_of({{"_thread", module.get()}, {"log", log.get()}});
        // The programs find len, range, isinstance and the like through this entry, since their
        // globals start with nothing but the module and the log.
        if (builtins) ZvDict_SetItemString(globals.get(), "__builtins__", builtins);
        // The exception classes the programs name (the unit builtins may lack them).
        ZvDict_SetItemString(globals.get(), "KeyError", ZvExc_KeyError);
        ZvDict_SetItemString(globals.get(), "SystemExit", ZvExc_SystemExit);
    }
    // Gives "" on success, "!Type: message" for a raised error, or "<no code>" when the source
    // yields no code object. Globals persist between calls, so a later program can use names an
    // earlier one bound.
    std::string run(const char* src) {
        zv::Ref code = code_of(src);
        if (!code) return "<no code>";
        return run_in(code.get(), globals.get());
    }
    std::string repr(const char* name) { return zvtest::global_repr(globals.get(), name); }
    // Waits (with the global lock released) until the threads started meanwhile are gone.
    void wait_for_threads() {
        // Ending threads need the global lock to finish, so holding it here would stall them until
        // the loop gives up. Before threads are initialized there is no lock to hand over, hence
        // the null case.
        ZvThreadState* saved = ZvEval_ThreadsInitialized() ? ZvEval_SaveThread() : nullptr;
        // Bounded at 20000 sleeps of 100 microseconds, about two seconds at least, so a stuck
        // worker shows up as a failed count below and not as a hang.
        for (int i = 0; i < 20000 && threadtest::thread_count(interp()) != threads_before; i++) usleep(100);
        if (saved) ZvEval_RestoreThread(saved);
        EXPECT_EQ(threadtest::thread_count(interp()), threads_before);
    }
};

// The module makes its error class, which needs class creation.
#define THREAD_FIXTURE(fx)                                                                   \
    ZVTEST_REQUIRE_EXCEPTIONS();                                                             \
    ThreadFixture fx;                                                                        \
    if (fx.failure == "!TypeError: cannot create 'type' instances") GTEST_SKIP() << fx.failure; \
    ASSERT_EQ(fx.failure, "")

TEST(ThreadModule, LockStates) {
    THREAD_FIXTURE(fx);
    EXPECT_EQ(fx.run("lock = _thread.allocate_lock()\n"
                     "r = [lock.locked(), lock.locked(), lock.acquire(), lock.locked(), lock.acquire(0),\n"
                     "     lock.release(), lock.locked()]\n"
                     "try:\n"
                     "    lock.release()\n"
                     "    msg = 'released'\n"
                     "except _thread.error as e:\n"
                     "    msg = e.args[0]\n"
                     "after = lock.locked()\n"
                     "with lock:\n"
                     "    inside = lock.locked()\n"
                     "outside = lock.locked()\n"
                     "same = _thread.LockType is type(lock) and _thread.allocate is not None\n"),
              "");
    // List items are evaluated left to right, so this is a trace of one lock: free twice, acquired
    // (True), held, a non-blocking acquire(0) refused (False), release returning None, then free.
    EXPECT_EQ(fx.repr("r"), "[False, False, True, True, False, None, False]");
    EXPECT_EQ(fx.repr("msg"), "'release unlocked lock'");
    EXPECT_EQ(fx.repr("after"), "False");   // still unlocked
    EXPECT_EQ(fx.repr("inside"), "True");
    EXPECT_EQ(fx.repr("outside"), "False");
    EXPECT_EQ(fx.repr("same"), "True");
}

TEST(ThreadModule, ThreadsRunWithArgumentsAndReleaseLocksTheyDidNotTake) {
    THREAD_FIXTURE(fx);
    // The lock serves as a signal. The main program takes it first, so its second acquire blocks
    // until the worker releases it, and the log entry is already there by then.
    EXPECT_EQ(fx.run("done = _thread.allocate_lock()\n"
                     "done.acquire()\n"
                     "main_id = _thread.get_ident()\n"
                     "def worker(a, b=0):\n"
                     "    log.append((a, b, _thread.get_ident() != main_id))\n"
                     "    done.release()\n"
                     "t = _thread.start_new_thread(worker, (1,), {'b': 2})\n"
                     "done.acquire()\n"
                     "ok = isinstance(t, int) and t != main_id\n"),
              "");
    EXPECT_EQ(fx.repr("log"), "[(1, 2, True)]");
    EXPECT_EQ(fx.repr("ok"), "True");
    // The worker releases the lock before its thread has ended, so passing the second acquire
    // doesn't mean the thread state is gone.
    fx.wait_for_threads();
}

TEST(ThreadModule, ManyThreadsShareACounterUnderALock) {
    THREAD_FIXTURE(fx);
    // The += on a list item is a separate read, add and store, and a thread switch between them
    // would lose a count without guard. The decrement of left is guarded too, so just one worker
    // sees 0 and releases finished; a second release would raise an error.
    EXPECT_EQ(fx.run("counter = [0]\n"
                     "guard = _thread.allocate_lock()\n"
                     "finished = _thread.allocate_lock()\n"
                     "left = [8]\n"
                     "finished.acquire()\n"
                     "def worker():\n"
                     "    for i in range(2000):\n"
                     "        with guard:\n"
                     "            counter[0] += 1\n"
                     "    with guard:\n"
                     "        left[0] -= 1\n"
                     "        if left[0] == 0:\n"
                     "            finished.release()\n"
                     "for k in range(8):\n"
                     "    _thread.start_new_thread(worker, ())\n"
                     "finished.acquire()\n"),
              "");
    // 8 workers times 2000 rounds; a lost update would give less.
    EXPECT_EQ(fx.repr("counter"), "[16000]");
    fx.wait_for_threads();
}

TEST(ThreadModule, ArgumentErrors) {
    THREAD_FIXTURE(fx);
    // The first stack_size call further down expects 0 as the previous setting, whatever ran
    // before this test.
    ZvThread_set_stacksize(0);
    struct Case {
        const char* src;
        const char* outcome;
    } cases[] = {
        {"_thread.start_new_thread(5, ())", "!TypeError: first arg must be callable"},
        {"_thread.start_new_thread(len, [1])", "!TypeError: 2nd arg must be a tuple"},
        {"_thread.start_new_thread(len, (), 5)", "!TypeError: optional 3rd arg must be a dictionary"},
        {"_thread.start_new_thread(len)", "!TypeError"},
        {"_thread.stack_size(-1)", "!ValueError: size must be 0 or a positive value"},
        {"_thread.stack_size(4096)", "!ValueError: size not valid: 4096 bytes"},
        {"_thread.exit_thread()", "!SystemExit"},
        {"_thread._local(1)", "!TypeError: Initialization arguments are not supported"},
        {"_thread._local(a=1)", "!TypeError: Initialization arguments are not supported"},
    };
    for (const Case& c : cases) {
        std::string out = fx.run(c.src);
        // Compares only as many characters as the expected text has, so a bare "!TypeError"
        // accepts any message after it.
        EXPECT_EQ(out.substr(0, std::string(c.outcome).size()), c.outcome) << c.src << " gave " << out;
    }
    // The last two calls also put the setting back to 0, so threads started by later tests get the
    // default stack.
    EXPECT_EQ(fx.run("a = _thread.stack_size(65536)\nb = _thread.stack_size()\nc = _thread.stack_size()\n"), "");
    EXPECT_EQ(fx.repr("a"), "0");
    EXPECT_EQ(fx.repr("b"), "65536");   // returned, and reset to the platform default
    EXPECT_EQ(fx.repr("c"), "0");
}

TEST(ThreadModule, AnUnhandledExceptionIsReportedAndSystemExitIsNot) {
    THREAD_FIXTURE(fx);
    std::string text;
    {
        zvtest::StderrCapture cap;
        // Each round takes the lock, starts f, waits for its finally block to release it, then
        // frees it for the next round. The exception leaves f only after that release.
        EXPECT_EQ(fx.run("done = _thread.allocate_lock()\n"
                         "def quiet():\n"
                         "    try:\n"
                         "        raise SystemExit(3)\n"
                         "    finally:\n"
                         "        done.release()\n"
                         "def loud():\n"
                         "    try:\n"
                         "        raise KeyError('lost')\n"
                         "    finally:\n"
                         "        done.release()\n"
                         "for f in (quiet, loud):\n"
                         "    done.acquire()\n"
                         "    _thread.start_new_thread(f, ())\n"
                         "    done.acquire()\n"
                         "    done.release()\n"),
                  "");
        // The report is written after the lock is released, so the text is read only once the
        // threads have ended.
        fx.wait_for_threads();
        text = cap.text();
    }
    EXPECT_EQ(text.find("quiet"), std::string::npos) << text;
    // Searching backwards from position 0 can match only at the start, so nothing may precede this
    // report, not even output from the first thread. The pattern stops before the address, which
    // varies.
    EXPECT_EQ(text.rfind("Unhandled exception in thread started by <function loud at ", 0), 0u) << text;
    EXPECT_NE(text.find("KeyError"), std::string::npos) << text;
}

TEST(ThreadModule, LocalDataIsPerThread) {
    THREAD_FIXTURE(fx);
    EXPECT_EQ(fx.run("loc = _thread._local()\n"
                     "loc.x = 1\n"
                     "done = _thread.allocate_lock()\n"
                     "done.acquire()\n"
                     "def worker():\n"
                     "    log.append(hasattr(loc, 'x'))\n"
                     "    loc.x = 2\n"
                     "    log.append(loc.x)\n"
                     "    log.append(sorted(loc.__dict__.items()))\n"
                     "    done.release()\n"
                     "_thread.start_new_thread(worker, ())\n"
                     "done.acquire()\n"
                     "mine = loc.x\n"
                     "d = loc.__dict__\n"),
              "");
    EXPECT_EQ(fx.repr("log"), "[False, 2, [('x', 2)]]");
    EXPECT_EQ(fx.repr("mine"), "1");
    EXPECT_EQ(fx.repr("d"), "{'x': 1}");
    fx.wait_for_threads();
    // Deleting the object removes its entry from every thread's dict.
    ZvObject* tdict = ZvThreadState_GetDict();
    // Size of the calling thread's own dict, taken while loc still has its entry there. Both loc
    // and d are then deleted, and the size must drop by exactly one.
    Zv_ssize_t with = ZvDict_Size(tdict);
    EXPECT_EQ(fx.run("del loc, d\n"), "");
    EXPECT_EQ(ZvDict_Size(tdict), with - 1);
}

TEST(ThreadModule, LocalSubclassInitRunsOncePerThread) {
    THREAD_FIXTURE(fx);
    // Probe for class statements, which the subclass below needs; the test is skipped where they
    // can't run.
    std::string made = fx.run("class C:\n    pass\n");
    if (made != "") GTEST_SKIP() << "class statements: " << made;
    // The arguments 5 and k=6 must be kept with the object, because the worker's first access runs
    // __init__ again with them. Repeated reads add nothing, so four reads and one creation give
    // two log entries.
    EXPECT_EQ(fx.run("class L(_thread._local):\n"
                     "    def __init__(self, n, k=0):\n"
                     "        log.append((n, k))\n"
                     "        self.n = n\n"
                     "loc = L(5, k=6)\n"
                     "loc.n\n"
                     "loc.n\n"
                     "done = _thread.allocate_lock()\n"
                     "done.acquire()\n"
                     "def worker():\n"
                     "    loc.n\n"
                     "    loc.n\n"
                     "    done.release()\n"
                     "_thread.start_new_thread(worker, ())\n"
                     "done.acquire()\n"),
              "");
    // Once at creation, once at the first access in the other thread.
    EXPECT_EQ(fx.repr("log"), "[(5, 6), (5, 6)]");
    fx.wait_for_threads();
}

TEST(ThreadModule, InterruptMainRaisesKeyboardInterruptInTheMainThread) {
    THREAD_FIXTURE(fx);
    // Sets up the SIGINT handling that turns the interrupt into KeyboardInterrupt.
    zv::Ref sig = zv::Ref::steal(ZvInit_signal());
    if (!sig) GTEST_SKIP() << zvtest::outcome(nullptr);
    // The loop is finite, so if the interrupt never arrives the program ends with "" and the
    // comparison fails.
    EXPECT_EQ(fx.run("def poke():\n    _thread.interrupt_main()\n"
                     "_thread.start_new_thread(poke, ())\n"
                     "n = 0\n"
                     "while n < 100000000:\n    n += 1\n"),
              "!KeyboardInterrupt");
    fx.wait_for_threads();
    // ThreadFixture has no destructor to undo the signal set-up, so it is undone here, after the
    // worker has ended.
    ZvOS_FiniInterrupts();
}

}  // namespace
