// The signal module: handlers run in the main thread between instructions, SIGINT's
// default handler, the argument errors, the wake-up descriptor, the timers, pause, the
// interrupt flag and the set-up after fork.
#include "threads/thread_support.hpp"

#include <fcntl.h>
#include <sys/time.h>
#include <sys/wait.h>

#include <csignal>

namespace {

using threadtest::code_of;
using threadtest::dict_of;
using threadtest::run_in;

// The module makes its ItimerError class, which needs class creation.
#define SIGNAL_FIXTURE(fx)                                                                   \
    ZVTEST_REQUIRE_EXCEPTIONS();                                                             \
    SignalFixture fx;                                                                        \
    if (fx.failure == "!TypeError: cannot create 'type' instances") GTEST_SKIP() << fx.failure; \
    ASSERT_EQ(fx.failure, "")

// A fresh signal module and globals that hold it, a log list and a few classes.
struct SignalFixture {
    zv::Ref module;
    zv::Ref log;
    zv::Ref globals;
    std::string failure;
    SignalFixture() {
        module = zv::Ref::steal(ZvInit_signal());
        if (!module) {
            failure = zvtest::outcome(nullptr);
            return;
        }
        log = zv::Ref::steal(ZvList_New(0));
        globals = dict_of({{"signal", module.get()},
                           {"log", log.get()},
                           {"KeyError", ZvExc_KeyError},
                           {"ValueError", ZvExc_ValueError}});
    }
    ~SignalFixture() { ZvOS_FiniInterrupts(); }
    // Runs src in the fixture's globals: "" or the error.
    std::string run(const char* src) {
        zv::Ref code = code_of(src);
        if (!code) return "<no code>";
        return run_in(code.get(), globals.get());
    }
    std::string repr(const char* name) { return zvtest::global_repr(globals.get(), name); }
    std::string log_repr() { return zvtest::global_repr(globals.get(), "log"); }
};

constexpr const char kSpin[] = "n = 0\nwhile n < 2000:\n    n += 1\n";

std::string num(int v) { return std::to_string(v); }

TEST(Signals, TwoArrivalsRunTheHandlerOnceInTheMainThread) {
    SIGNAL_FIXTURE(fx);
    ASSERT_EQ(fx.run("def h(sig, frame):\n    log.append((sig, frame is None))\n"
                     "old = signal.signal(signal.SIGUSR1, h)\n"),
              "");
    EXPECT_EQ(fx.repr("old"), "0");   // SIG_DFL
    raise(SIGUSR1);
    raise(SIGUSR1);
    // Nothing runs inside the native handler. (The size, not a repr: making a repr checks
    // for signals.)
    EXPECT_EQ(ZvList_GET_SIZE(fx.log.get()), 0);
    EXPECT_EQ(fx.run(kSpin), "");
    // Called once, with the signal number and the frame that was running.
    EXPECT_EQ(fx.log_repr(), "[(" + num(SIGUSR1) + ", False)]");
    EXPECT_EQ(fx.run("h2 = signal.getsignal(signal.SIGUSR1)\nsame = h2 is h\n"), "");
    EXPECT_EQ(fx.repr("same"), "True");
}

TEST(Signals, AHandlerThatRaisesLeavesTheOtherMarksForTheNextCheck) {
    SIGNAL_FIXTURE(fx);
    ASSERT_EQ(fx.run("def bad(sig, frame):\n    raise KeyError(sig)\n"
                     "def good(sig, frame):\n    log.append(sig)\n"
                     "signal.signal(signal.SIGUSR1, bad)\n"
                     "signal.signal(signal.SIGUSR2, good)\n"),
              "");
    raise(SIGUSR1);
    raise(SIGUSR2);
    EXPECT_EQ(fx.run(kSpin), "!KeyError");
    EXPECT_LT(threadtest::as_long(ZvDict_GetItemString(fx.globals.get(), "n")), 2000);
    EXPECT_EQ(ZvList_GET_SIZE(fx.log.get()), 0);
    // No further signal needed: the second one is handled at the next check.
    EXPECT_EQ(fx.run(kSpin), "");
    EXPECT_EQ(fx.log_repr(), "[" + num(SIGUSR2) + "]");
}

TEST(Signals, SigintRaisesKeyboardInterrupt) {
    SIGNAL_FIXTURE(fx);
    ASSERT_EQ(fx.run("h = signal.getsignal(signal.SIGINT)\nis_default = h is signal.default_int_handler\n"), "");
    EXPECT_EQ(fx.repr("is_default"), "True");
    raise(SIGINT);
    EXPECT_EQ(fx.run(kSpin), "!KeyboardInterrupt");
    // ZvErr_SetInterrupt acts the same, from any thread.
    auto body = [] { ZvErr_SetInterrupt(); };
    {
        threadtest::Thread t(&body);
        t.wait();
    }
    EXPECT_EQ(fx.run(kSpin), "!KeyboardInterrupt");
    // The line reader's question takes the mark (main thread only).
    raise(SIGINT);
    int other = -1;
    auto ask = [&] { other = ZvOS_InterruptOccurred(); };
    {
        threadtest::Thread t(&ask);
        t.wait();
    }
    EXPECT_EQ(other, 0);
    EXPECT_EQ(ZvOS_InterruptOccurred(), 1);
    EXPECT_EQ(ZvOS_InterruptOccurred(), 0);
    EXPECT_EQ(ZvErr_CheckSignals(), 0);   // the mark is gone
}

TEST(Signals, SigintIgnoredAtStartStaysIgnored) {
    ZvOS_setsig(SIGINT, SIG_IGN);
    {
        SIGNAL_FIXTURE(fx);
        ASSERT_EQ(fx.run("ignored = signal.getsignal(signal.SIGINT) is signal.SIG_IGN\n"), "");
        EXPECT_EQ(fx.repr("ignored"), "True");
        EXPECT_EQ(ZvOS_getsig(SIGINT), SIG_IGN);
    }
    ZvOS_setsig(SIGINT, SIG_DFL);
}

TEST(Signals, ArgumentErrors) {
    SIGNAL_FIXTURE(fx);
    ASSERT_EQ(fx.run("def h(sig, frame):\n    pass\n"), "");
    struct Case {
        const char* src;
        const char* outcome;
    } cases[] = {
        {"signal.signal(0, h)", "!ValueError: signal number out of range"},
        {"signal.signal(signal.NSIG, h)", "!ValueError: signal number out of range"},
        {"signal.getsignal(0)", "!ValueError: signal number out of range"},
        {"signal.siginterrupt(signal.NSIG, 1)", "!ValueError: signal number out of range"},
        {"signal.signal(signal.SIGUSR1, 5)",
         "!TypeError: signal handler must be signal.SIG_IGN, signal.SIG_DFL, or a callable object"},
        {"signal.signal(signal.SIGKILL, h)", "!RuntimeError"},
        {"signal.set_wakeup_fd(987654)", "!ValueError: invalid fd"},
        {"signal.getitimer(77)", "!ItimerError"},  // a class is named without its module
    };
    for (const Case& c : cases) {
        std::string out = fx.run(c.src);
        EXPECT_EQ(out.substr(0, std::string(c.outcome).size()), c.outcome) << c.src << " gave " << out;
    }
    // Only the main thread may install handlers or a wake-up descriptor.
    zv::Ref install = code_of("signal.signal(signal.SIGUSR1, h)");
    zv::Ref wake = code_of("signal.set_wakeup_fd(-1)");
    zv::Ref query = code_of("x = signal.getsignal(signal.SIGUSR1)");
    std::string outs[3];
    auto body = [&] {
        ZvGILState_STATE s = ZvGILState_Ensure();
        outs[0] = run_in(install.get(), fx.globals.get());
        outs[1] = run_in(wake.get(), fx.globals.get());
        outs[2] = run_in(query.get(), fx.globals.get());
        ZvGILState_Release(s);
    };
    ZvEval_InitThreads();
    threadtest::Thread t(&body);
    t.wait();
    EXPECT_EQ(outs[0], "!ValueError: signal only works in main thread");
    EXPECT_EQ(outs[1], "!ValueError: set_wakeup_fd only works in main thread");
    EXPECT_EQ(outs[2], "");
}

TEST(Signals, WakeupDescriptorGetsOneByteEachTime) {
    SIGNAL_FIXTURE(fx);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    zv::Ref w = zv::Ref::steal(ZvLong_FromLong(fds[1]));
    ZvDict_SetItemString(fx.globals.get(), "w", w.get());
    ASSERT_EQ(fx.run("def h(sig, frame):\n    pass\nsignal.signal(signal.SIGUSR1, h)\n"
                     "prev = signal.set_wakeup_fd(w)\n"),
              "");
    EXPECT_EQ(fx.repr("prev"), "-1");
    raise(SIGUSR1);
    raise(SIGUSR1);
    char buf[8];
    EXPECT_EQ(read(fds[0], buf, sizeof buf), 2);
    EXPECT_EQ(buf[0], '\0');
    EXPECT_EQ(buf[1], '\0');
    ASSERT_EQ(fx.run("prev = signal.set_wakeup_fd(-1)\n"), "");
    EXPECT_EQ(fx.repr("prev"), std::to_string(fds[1]));
    raise(SIGUSR1);
    EXPECT_EQ(read(fds[0], buf, sizeof buf), -1);   // off: nothing written
    EXPECT_EQ(ZvSignal_SetWakeupFd(-7), -1);
    EXPECT_EQ(ZvSignal_SetWakeupFd(-1), -1);        // a negative descriptor is none
    EXPECT_EQ(fx.run(kSpin), "");
    close(fds[0]);
    close(fds[1]);
}

TEST(Signals, RealTimeTimerAndAlarmHandler) {
    SIGNAL_FIXTURE(fx);
    ASSERT_EQ(fx.run("old = signal.setitimer(signal.ITIMER_REAL, 0.5)\n"
                     "now = signal.getitimer(signal.ITIMER_REAL)\n"
                     "running = now[0] > 0.0 and now[0] <= 0.5 and now[1] == 0.0\n"
                     "cleared = signal.setitimer(signal.ITIMER_REAL, 0)\n"
                     "a = signal.alarm(0)\n"),
              "");
    EXPECT_EQ(fx.repr("old"), "(0.0, 0.0)");
    EXPECT_EQ(fx.repr("running"), "True");
    EXPECT_EQ(fx.repr("a"), "0");
    // A SIGALRM handler runs while the main thread executes bytecode.
    ASSERT_EQ(fx.run("def on_alarm(sig, frame):\n    log.append(sig)\n"
                     "signal.signal(signal.SIGALRM, on_alarm)\n"
                     "signal.setitimer(signal.ITIMER_REAL, 0.01)\n"
                     "n = 0\n"
                     "while log == [] and n < 100000000:\n    n += 1\n"),
              "");
    EXPECT_EQ(fx.log_repr(), "[" + num(SIGALRM) + "]");
}

TEST(Signals, PauseReturnsAfterTheHandlerAndPassesItsError) {
    SIGNAL_FIXTURE(fx);
    ASSERT_EQ(fx.run("def on_alarm(sig, frame):\n    log.append(sig)\n"
                     "signal.signal(signal.SIGALRM, on_alarm)\n"
                     "signal.setitimer(signal.ITIMER_REAL, 0.01)\n"
                     "r = signal.pause()\n"),
              "");
    EXPECT_EQ(fx.repr("r"), "None");
    EXPECT_EQ(fx.log_repr(), "[" + num(SIGALRM) + "]");
    EXPECT_EQ(fx.run("def bad(sig, frame):\n    raise ValueError('alarm')\n"
                     "signal.signal(signal.SIGALRM, bad)\n"
                     "signal.setitimer(signal.ITIMER_REAL, 0.01)\n"
                     "signal.pause()\n"),
              "!ValueError");
}

TEST(Signals, AChildRecordsSignalsOnlyAfterItsSetUp) {
    SIGNAL_FIXTURE(fx);
    ASSERT_EQ(fx.run("def h(sig, frame):\n    log.append(sig)\nsignal.signal(signal.SIGUSR1, h)\n"), "");
    std::fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // Child: exit status 0 when the first signal is ignored and the second handled.
        raise(SIGUSR1);
        if (ZvErr_CheckSignals() != 0 || ZvList_GET_SIZE(fx.log.get()) != 0) _exit(1);
        ZvOS_AfterFork();
        raise(SIGUSR1);
        if (ZvErr_CheckSignals() != 0 || ZvList_GET_SIZE(fx.log.get()) != 1) _exit(2);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

namespace {

TEST(Signals, AnInterruptedCallIsRetriedUnlessTheHandlerRaises) {
    SIGNAL_FIXTURE(fx);
    ASSERT_EQ(fx.run("def fine(sig, frame):\n    log.append(sig)\n"
                     "def bad(sig, frame):\n    raise KeyError(sig)\n"
                     "signal.signal(signal.SIGUSR1, fine)\n"
                     "signal.signal(signal.SIGUSR2, bad)\n"),
              "");
    EXPECT_EQ(_ZvErr_RetryAfterSignal(EIO), 0);   // not an interruption: nothing runs
    raise(SIGUSR1);
    EXPECT_EQ(_ZvErr_RetryAfterSignal(EINTR), 1);
    EXPECT_EQ(ZvList_GET_SIZE(fx.log.get()), 1);
    EXPECT_FALSE(ZvErr_Occurred());
    raise(SIGUSR2);
    EXPECT_EQ(_ZvErr_RetryAfterSignal(EINTR), 0);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_KeyError));
    ZvErr_Clear();
    // A read from a pipe that a signal interrupts comes back with EINTR (no restart flag)
    // and is retried until the data arrives.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(fx.run("def on_alarm(sig, frame):\n    log.append(sig)\n"
                     "signal.signal(signal.SIGALRM, on_alarm)\n"),
              "");
    int writer = fds[1];
    auto late_write = [writer] {
        usleep(100000);
        ssize_t rc = write(writer, "x", 1);
        (void)rc;
    };
    // The writer starts with SIGALRM blocked, so the alarm interrupts this thread's read.
    sigset_t alrm, old;
    sigemptyset(&alrm);
    sigaddset(&alrm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alrm, &old);
    threadtest::Thread t(&late_write);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    struct itimerval soon{};
    soon.it_value.tv_usec = 20000;
    setitimer(ITIMER_REAL, &soon, nullptr);
    char c = 0;
    int interruptions = 0;
    ssize_t n;
    for (;;) {
        n = read(fds[0], &c, 1);
        if (n >= 0) break;
        interruptions++;
        if (!_ZvErr_RetryAfterSignal(errno)) break;
    }
    t.wait();
    EXPECT_EQ(n, 1);
    EXPECT_EQ(c, 'x');
    EXPECT_GE(interruptions, 1);
    EXPECT_EQ(fx.log_repr(), "[" + num(SIGUSR1) + ", " + num(SIGALRM) + "]");
    close(fds[0]);
    close(fds[1]);
}

}  // namespace
