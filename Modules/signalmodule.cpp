// The signal module and the native side of signals: the handler that only marks a
// signal, queues a check and pokes the wake-up descriptor; the check that runs the
// language-level handlers in the main thread; the timers; the set-up after fork.
#include <signal.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>

#include "zelvan.h"
#include "platform.hpp"

namespace {

// Sizes the table that is indexed directly by signal number. Valid numbers run from 1 to kNSig -
// 1; slot 0 stays unused, which is why the loops below start at 1.
constexpr int kNSig = zv::platform::kSignalCount;

// The marks are written by the native handler, which may run in any thread at any
// moment: lock-free atomics, which are safe in a signal handler.
struct ZvSignalHandlerEntry {
    // A mark, not a count: three arrivals of one signal before the next check lead to one call of
    // its handler.
    std::atomic<int> tripped;
    ZvObject* handler;   // owned, or NULL before the module exists
};

ZvSignalHandlerEntry Handlers[kNSig];
// Sums up the marks in Handlers, so that a check with nothing to do costs one load. It may be 1
// with no mark left, which only costs an empty scan.
std::atomic<int> is_tripped{0};

// The one thread that may run or replace handlers. It is set when the module is initialised and
// again in a forked child.
long main_thread = 0;
std::atomic<pid_t> main_pid{0};
// The value -1 means that no descriptor is to be written to.
std::atomic<int> wakeup_fd{-1};

// DefaultHandler and IgnoreHandler are integer objects made from SIG_DFL and SIG_IGN.
// signal_signal recognises them by identity, so the module must hand out these very objects.
ZvObject* DefaultHandler = nullptr;
ZvObject* IgnoreHandler = nullptr;
ZvObject* IntHandler = nullptr;
ZvOS_sighandler_t old_siginthandler = SIG_DFL;
ZvObject* ItimerError = nullptr;

// Gives ZvErr_CheckSignals the signature a pending call needs; its -1 passes on the exception of a
// failed handler.
int checksignals_witharg(void*) { return ZvErr_CheckSignals(); }

void signal_handler(int sig) {
    // The calls below may change errno, and the interrupted code may be just about to read it.
    int saved_errno = errno;
    // A forked child records nothing until it has run ZvOS_AfterFork.
    if (getpid() == main_pid.load(std::memory_order_relaxed)) {
        // Both marks are set before the check is queued and before the byte is written, so whoever
        // is woken by either finds them. The signal's own mark comes first, because a check that
        // sees is_tripped goes on to look for it.
        Handlers[sig].tripped.store(1);
        is_tripped.store(1);
        Zv_AddPendingCall(checksignals_witharg, nullptr);
        int fd = wakeup_fd.load(std::memory_order_relaxed);
        if (fd != -1) {
            // The result is dropped because nothing can be raised from here. If a non-blocking
            // pipe is full, its reader already has bytes to wake it.
            ssize_t rc = write(fd, "\0", 1);
            (void)rc;
        }
    }
    // The disposition stays installed: sigaction without SA_RESETHAND keeps it, and
    // installing it again would drop the restart flag that siginterrupt set.
    errno = saved_errno;
}

bool in_range(int sig) { return sig >= 1 && sig < kNSig; }

bool is_main_thread() { return ZvThread_get_thread_ident() == main_thread; }

// ---- Module functions ------------------------------------------------------------------

ZvObject* signal_default_int_handler(ZvObject*, ZvObject*) {
    ZvErr_SetNone(ZvExc_KeyboardInterrupt);
    return nullptr;
}

ZvObject* signal_alarm(ZvObject*, ZvObject* args) {
    int seconds;
    if (!ZvArg_ParseTuple(args, "i:alarm", &seconds)) return nullptr;
    return ZvLong_FromLong(static_cast<long>(alarm(static_cast<unsigned>(seconds))));
}

ZvObject* signal_pause(ZvObject*, ZvObject*) {
    // The wait may last forever, so the thread state is given up for other threads meanwhile. It
    // must be restored before ZvErr_CheckSignals runs language-level code.
    ZvThreadState* saved = ZvEval_SaveThread();
    (void)pause();
    ZvEval_RestoreThread(saved);
    // The handler of the signal that ended the wait runs now; its failure is ours.
    if (ZvErr_CheckSignals()) return nullptr;
    Zv_INCREF(Zv_None);
    return Zv_None;
}

ZvObject* signal_signal(ZvObject*, ZvObject* args) {
    int sig;
    ZvObject* obj;
    if (!ZvArg_ParseTuple(args, "iO:signal", &sig, &obj)) return nullptr;
    if (!is_main_thread()) {
        ZvErr_SetString(ZvExc_ValueError, "signal only works in main thread");
        return nullptr;
    }
    if (!in_range(sig)) {
        ZvErr_SetString(ZvExc_ValueError, "signal number out of range");
        return nullptr;
    }
    ZvOS_sighandler_t func;
    if (obj == IgnoreHandler) {
        func = SIG_IGN;
    } else if (obj == DefaultHandler) {
        func = SIG_DFL;
    } else if (ZvCallable_Check(obj)) {
        func = signal_handler;
    } else {
        ZvErr_SetString(ZvExc_TypeError,
                        "signal handler must be signal.SIG_IGN, signal.SIG_DFL, or a callable object");
        return nullptr;
    }
    // The system is asked before the table is touched. If it refuses, as it does for SIGKILL, the
    // old handler stays recorded and the caller gets the error.
    if (ZvOS_setsig(sig, func) == SIG_ERR) {
        ZvErr_SetFromErrno(ZvExc_RuntimeError);
        return nullptr;
    }
    ZvObject* old = Handlers[sig].handler;
    // An arrival marked under the old action but not yet handled is dropped here, so the new
    // handler is not called for it.
    Handlers[sig].tripped.store(0);
    Zv_INCREF(obj);
    Handlers[sig].handler = obj;
    // The table's reference to the old handler passes to the caller and needs no further count.
    // Only None, standing in for an empty slot, needs a new one.
    if (!old) {
        old = Zv_None;
        Zv_INCREF(old);
    }
    return old;
}

ZvObject* signal_getsignal(ZvObject*, ZvObject* args) {
    int sig;
    if (!ZvArg_ParseTuple(args, "i:getsignal", &sig)) return nullptr;
    if (!in_range(sig)) {
        ZvErr_SetString(ZvExc_ValueError, "signal number out of range");
        return nullptr;
    }
    ZvObject* old = Handlers[sig].handler ? Handlers[sig].handler : Zv_None;
    Zv_INCREF(old);
    return old;
}

ZvObject* signal_siginterrupt(ZvObject*, ZvObject* args) {
    int sig, flag;
    if (!ZvArg_ParseTuple(args, "ii:siginterrupt", &sig, &flag)) return nullptr;
    if (!in_range(sig)) {
        ZvErr_SetString(ZvExc_ValueError, "signal number out of range");
        return nullptr;
    }
    // siginterrupt() itself is obsolescent; this is what it does.
    struct sigaction sa;
    // The current action is read first so that the handler and mask go back unchanged and only
    // SA_RESTART differs. A later call of signal_signal installs its action with no flags set, so
    // siginterrupt has to be called again after it.
    if (sigaction(sig, nullptr, &sa) < 0) {
        ZvErr_SetFromErrno(ZvExc_RuntimeError);
        return nullptr;
    }
    if (flag)
        sa.sa_flags &= ~SA_RESTART;
    else
        sa.sa_flags |= SA_RESTART;
    if (sigaction(sig, &sa, nullptr) < 0) {
        ZvErr_SetFromErrno(ZvExc_RuntimeError);
        return nullptr;
    }
    Zv_INCREF(Zv_None);
    return Zv_None;
}

ZvObject* signal_set_wakeup_fd(ZvObject*, ZvObject* args) {
    int fd;
    if (!ZvArg_ParseTuple(args, "i:set_wakeup_fd", &fd)) return nullptr;
    if (!is_main_thread()) {
        ZvErr_SetString(ZvExc_ValueError, "set_wakeup_fd only works in main thread");
        return nullptr;
    }
    struct stat buf;
    // fstat serves only to find out whether the descriptor is open. The value -1 skips the test
    // because it turns the wake-up off.
    if (fd != -1 && fstat(fd, &buf) != 0) {
        ZvErr_SetString(ZvExc_ValueError, "invalid fd");
        return nullptr;
    }
    // One atomic step stores the new descriptor and fetches the old one, so a signal arriving at
    // this moment sees one or the other.
    return ZvLong_FromLong(wakeup_fd.exchange(fd));
}

// Splits seconds into whole seconds and microseconds: 2.75 gives tv_sec 2 and tv_usec 750000. The
// cast cuts off what is smaller than a microsecond.
void timeval_from_double(double d, struct timeval* tv) {
    tv->tv_sec = static_cast<time_t>(std::floor(d));
    tv->tv_usec = static_cast<suseconds_t>(std::fmod(d, 1.0) * 1000000.0);
}

double double_from_timeval(const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1000000.0;
}

ZvObject* itimer_tuple(const struct itimerval& v) {
    ZvObject* r = ZvTuple_New(2);
    if (!r) return nullptr;
    ZvObject* value = ZvFloat_FromDouble(double_from_timeval(v.it_value));
    // Not tried when the first conversion failed, so that its exception is the one reported. The
    // cleanup below then covers both cases, since value may be null there.
    ZvObject* interval = value ? ZvFloat_FromDouble(double_from_timeval(v.it_interval)) : nullptr;
    if (!value || !interval) {
        Zv_XDECREF(value);
        Zv_DECREF(r);
        return nullptr;
    }
    ZvTuple_SET_ITEM(r, 0, value);
    ZvTuple_SET_ITEM(r, 1, interval);
    return r;
}

ZvObject* signal_setitimer(ZvObject*, ZvObject* args) {
    int which;
    double first, interval = 0.0;
    if (!ZvArg_ParseTuple(args, "id|d:setitimer", &which, &first, &interval)) return nullptr;
    struct itimerval newv, oldv;
    timeval_from_double(first, &newv.it_value);
    timeval_from_double(interval, &newv.it_interval);
    // The same call sets the new timer and reports the one it replaces, which becomes the returned
    // (delay, interval) pair. An unknown timer number is left for the system to reject and
    // surfaces as ItimerError.
    if (setitimer(static_cast<__itimer_which_t>(which), &newv, &oldv) != 0) {
        ZvErr_SetFromErrno(ItimerError);
        return nullptr;
    }
    return itimer_tuple(oldv);
}

ZvObject* signal_getitimer(ZvObject*, ZvObject* args) {
    int which;
    if (!ZvArg_ParseTuple(args, "i:getitimer", &which)) return nullptr;
    struct itimerval v;
    if (getitimer(static_cast<__itimer_which_t>(which), &v) != 0) {
        ZvErr_SetFromErrno(ItimerError);
        return nullptr;
    }
    return itimer_tuple(v);
}

// ZvInit_signal looks up default_int_handler by name in the finished module to obtain IntHandler,
// so that row must keep its name.
ZvMethodEntry signal_methods[] = {
    {"alarm", signal_alarm, METH_POSITIONAL,
     "alarm(seconds)\n\nArrange for SIGALRM to arrive after the given number of seconds."},
    {"setitimer", signal_setitimer, METH_POSITIONAL,
     "setitimer(which, seconds[, interval])\n\nSets given itimer (one of ITIMER_REAL, ITIMER_VIRTUAL\n"
     "or ITIMER_PROF) to fire after value seconds and after\nthat every interval seconds.\n"
     "The itimer can be cleared by setting seconds to zero.\n\nReturns old values as a tuple: (delay, interval)."},
    {"getitimer", signal_getitimer, METH_POSITIONAL,
     "getitimer(which)\n\nReturns current value of given itimer."},
    {"signal", signal_signal, METH_POSITIONAL,
     "signal(sig, action) -> action\n\nSet the action for the given signal.  The action can be SIG_DFL,\n"
     "SIG_IGN, or a callable object.  The old action is returned.  See\ngetsignal() for possible return values.\n\n"
     "*** IMPORTANT NOTICE ***\nA signal handler function is called with two arguments:\n"
     "the first is the signal number, the second is the interrupted stack frame."},
    {"getsignal", signal_getsignal, METH_POSITIONAL,
     "getsignal(sig) -> action\n\nReturn the current action for the given signal.  The return value can be:\n"
     "SIG_IGN -- if the signal is being ignored\nSIG_DFL -- if the default action for the signal is in effect\n"
     "None -- if an unknown handler is in effect\nanything else -- the callable Zelvan object used as a handler"},
    {"set_wakeup_fd", signal_set_wakeup_fd, METH_POSITIONAL,
     "set_wakeup_fd(fd) -> fd\n\nSets the fd to be written to (with '\\0') when a signal\n"
     "comes in.  A library can use this to wakeup select or poll.\nThe previous fd is returned.\n\n"
     "The fd must be non-blocking."},
    {"siginterrupt", signal_siginterrupt, METH_POSITIONAL,
     "siginterrupt(sig, flag) -> None\nchange system call restart behaviour: if flag is False, system calls\n"
     "will be restarted when interrupted by signal sig, else system calls\nwill be interrupted."},
    {"pause", signal_pause, METH_NO_ARGS,
     "pause()\n\nWait until a signal arrives."},
    {"default_int_handler", signal_default_int_handler, METH_POSITIONAL,
     "default_int_handler(...)\n\nThe default handler for SIGINT installed by Zelvan.\nIt raises KeyboardInterrupt."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef signal_module = {
    ZvModuleDefHead_INIT,
    "signal",
    "This module provides mechanisms to use signal handlers in Zelvan.\n\n"
    "Functions:\n\n"
    "alarm() -- cause SIGALRM after a specified time [Unix only]\n"
    "setitimer() -- cause a signal (described below) after a specified\n"
    "               float time and the timer may restart then [Unix only]\n"
    "getitimer() -- get current value of timer [Unix only]\n"
    "signal() -- set the action for a given signal\n"
    "getsignal() -- get the signal action for a given signal\n"
    "pause() -- wait until a signal arrives [Unix only]\n"
    "default_int_handler() -- default SIGINT handler\n\n"
    "signal constants:\n"
    "SIG_DFL -- used to refer to the system default handler\n"
    "SIG_IGN -- used to ignore the signal\n"
    "NSIG -- number of defined signals\n"
    "SIGINT, SIGTERM, etc. -- signal numbers\n\n"
    "itimer constants:\n"
    "ITIMER_REAL -- decrements in real time, and delivers SIGALRM upon\n"
    "               expiration\n"
    "ITIMER_VIRTUAL -- decrements only when the process is executing,\n"
    "               and delivers SIGVTALRM upon expiration\n"
    "ITIMER_PROF -- decrements both when the process is executing and\n"
    "               when the system is executing on behalf of the process.\n"
    "               Coupled with ITIMER_VIRTUAL, this timer is usually\n"
    "               used to profile the time spent by the application\n"
    "               in user and kernel space. SIGPROF is delivered upon\n"
    "               expiration.\n\n\n"
    "*** IMPORTANT NOTICE ***\n"
    "A signal handler function is called with two arguments:\n"
    "the first is the signal number, the second is the interrupted stack frame.",
    -1,
    signal_methods,
    nullptr, nullptr, nullptr, nullptr,
};

struct Constant {
    const char* name;
    int value;
};

// In the order they are added; every number comes from the system headers.
const Constant kSignalNumbers[] = {
#ifdef SIGHUP
    {"SIGHUP", SIGHUP},
#endif
    {"SIGINT", SIGINT},
#ifdef SIGQUIT
    {"SIGQUIT", SIGQUIT},
#endif
    {"SIGILL", SIGILL},
#ifdef SIGTRAP
    {"SIGTRAP", SIGTRAP},
#endif
#ifdef SIGIOT
    {"SIGIOT", SIGIOT},
#endif
    {"SIGABRT", SIGABRT},
#ifdef SIGEMT
    {"SIGEMT", SIGEMT},
#endif
    {"SIGFPE", SIGFPE},
#ifdef SIGKILL
    {"SIGKILL", SIGKILL},
#endif
#ifdef SIGBUS
    {"SIGBUS", SIGBUS},
#endif
    {"SIGSEGV", SIGSEGV},
#ifdef SIGSYS
    {"SIGSYS", SIGSYS},
#endif
#ifdef SIGPIPE
    {"SIGPIPE", SIGPIPE},
#endif
#ifdef SIGALRM
    {"SIGALRM", SIGALRM},
#endif
    {"SIGTERM", SIGTERM},
#ifdef SIGUSR1
    {"SIGUSR1", SIGUSR1},
#endif
#ifdef SIGUSR2
    {"SIGUSR2", SIGUSR2},
#endif
#ifdef SIGCLD
    {"SIGCLD", SIGCLD},
#endif
#ifdef SIGCHLD
    {"SIGCHLD", SIGCHLD},
#endif
#ifdef SIGPWR
    {"SIGPWR", SIGPWR},
#endif
#ifdef SIGIO
    {"SIGIO", SIGIO},
#endif
#ifdef SIGURG
    {"SIGURG", SIGURG},
#endif
#ifdef SIGWINCH
    {"SIGWINCH", SIGWINCH},
#endif
#ifdef SIGPOLL
    {"SIGPOLL", SIGPOLL},
#endif
#ifdef SIGSTOP
    {"SIGSTOP", SIGSTOP},
#endif
#ifdef SIGTSTP
    {"SIGTSTP", SIGTSTP},
#endif
#ifdef SIGCONT
    {"SIGCONT", SIGCONT},
#endif
#ifdef SIGTTIN
    {"SIGTTIN", SIGTTIN},
#endif
#ifdef SIGTTOU
    {"SIGTTOU", SIGTTOU},
#endif
#ifdef SIGVTALRM
    {"SIGVTALRM", SIGVTALRM},
#endif
#ifdef SIGPROF
    {"SIGPROF", SIGPROF},
#endif
#ifdef SIGXCPU
    {"SIGXCPU", SIGXCPU},
#endif
#ifdef SIGXFSZ
    {"SIGXFSZ", SIGXFSZ},
#endif
};

// SIGINT goes back to old_siginthandler first, and the loop then leaves its disposition alone.
// Other signals are reset to SIG_DFL only where the table holds a callable, as those are the ones
// signal_signal routed to signal_handler.
void finisignal() {
    ZvOS_setsig(SIGINT, old_siginthandler);
    old_siginthandler = SIG_DFL;
    for (int i = 1; i < kNSig; i++) {
        ZvObject* func = Handlers[i].handler;
        Handlers[i].tripped.store(0);
        // The slot is emptied before its reference is dropped, since destroying a handler object
        // may run code that looks at the table.
        Handlers[i].handler = nullptr;
        if (i != SIGINT && func && func != Zv_None && func != DefaultHandler && func != IgnoreHandler)
            ZvOS_setsig(i, SIG_DFL);
        Zv_XDECREF(func);
    }
    // Released only now, because the loop above still compares handlers with these objects.
    Zv_CLEAR(IntHandler);
    Zv_CLEAR(DefaultHandler);
    Zv_CLEAR(IgnoreHandler);
}

}  // namespace

extern "C" {

// With no flags set, SA_RESTART is off: a blocking system call fails with EINTR, which gives its
// caller a chance to run the handlers. On failure errno is left for the caller to report.
ZvOS_sighandler_t ZvOS_setsig(int sig, ZvOS_sighandler_t handler) {
    struct sigaction context, ocontext;
    context.sa_handler = handler;
    sigemptyset(&context.sa_mask);
    context.sa_flags = 0;
    if (sigaction(sig, &context, &ocontext) == -1) return SIG_ERR;
    return ocontext.sa_handler;
}

ZvOS_sighandler_t ZvOS_getsig(int sig) {
    struct sigaction context;
    if (sigaction(sig, nullptr, &context) == -1) return SIG_ERR;
    return context.sa_handler;
}

// Runs the handlers of marked signals in ascending number. It returns 0 when there was nothing to
// do or all succeeded, and -1 with the exception set at the first failure. Any other thread gets 0
// and leaves the marks for the main thread.
int ZvErr_CheckSignals(void) {
    if (!is_tripped.load(std::memory_order_relaxed)) return 0;
    if (!is_main_thread()) return 0;
    // Cleared before the scan, not after it. If signal 2 arrives while the loop is at 10, it sets
    // the flag again and the next check finds it; clearing afterwards would wipe out that notice.
    is_tripped.store(0);
    ZvObject* f = reinterpret_cast<ZvObject*>(ZvEval_GetFrame());
    if (!f) f = Zv_None;
    for (int i = 1; i < kNSig; i++) {
        if (!Handlers[i].tripped.load()) continue;
        ZvObject* arglist = Zv_BuildValue("(iO)", i, f);
        // Cleared before the call, so the same signal arriving while its handler runs is marked
        // anew and gets a call of its own.
        Handlers[i].tripped.store(0);
        ZvObject* result = arglist ? ZvEval_CallObject(Handlers[i].handler, arglist) : nullptr;
        Zv_XDECREF(arglist);
        if (!result) {
            // Signals still marked are not lost: they are handled at the next check.
            for (int j = i + 1; j < kNSig; j++) {
                // Say the handler of 2 raised while 15 is still marked: the flag is raised again
                // and a check queued. One find is enough, as the next check scans the whole table.
                if (Handlers[j].tripped.load()) {
                    is_tripped.store(1);
                    Zv_AddPendingCall(checksignals_witharg, nullptr);
                    break;
                }
            }
            return -1;
        }
        Zv_DECREF(result);
    }
    return 0;
}

// Tells the caller whether to repeat a failed system call. It returns 1 only for EINTR when every
// handler run succeeded; 0 after EINTR means a handler's exception is set, and 0 for other errors
// means no handler was run.
int _ZvErr_RetryAfterSignal(int err) {
    if (err != EINTR) return 0;
    return ZvErr_CheckSignals() == 0;
}

// Acts as if SIGINT had arrived, with the same marks in the same order as signal_handler but no
// wake-up byte. The handler itself runs at a later check in the main thread.
void ZvErr_SetInterrupt(void) {
    Handlers[SIGINT].tripped.store(1);
    is_tripped.store(1);
    Zv_AddPendingCall(checksignals_witharg, nullptr);
}

// Takes the SIGINT mark away without running its handler, so one arrival is reported once.
// is_tripped stays set, as other signals may be marked too.
int ZvOS_InterruptOccurred(void) {
    if (!Handlers[SIGINT].tripped.load()) return 0;
    if (!is_main_thread()) return 0;
    Handlers[SIGINT].tripped.store(0);
    return 1;
}

int ZvSignal_SetWakeupFd(int fd) {
    // Folds every negative number into -1, the only value signal_handler takes to mean no
    // descriptor.
    if (fd < 0) fd = -1;
    return wakeup_fd.exchange(fd);
}

void ZvOS_InitInterrupts(void) {
    ZvObject* m = ZvInit_signal();
    if (m) {
        _ZvImport_FixupExtension(m, "signal", "signal");
        Zv_DECREF(m);
    }
}

void ZvOS_FiniInterrupts(void) { finisignal(); }

void ZvOS_AfterFork(void) {
    ZvEval_ReInitThreads();
    // Only the thread that called fork exists in the child, so it becomes the main thread whatever
    // it was in the parent. Storing the new process id then lets signal_handler record signals
    // again.
    main_thread = ZvThread_get_thread_ident();
    main_pid.store(getpid());
    _ZvImport_ReInitLock();
    ZvThread_ReInitTLS();
}

ZvObject* ZvInit_signal(void) {
    main_thread = ZvThread_get_thread_ident();
    main_pid.store(getpid());
    ZvObject* m = ZvModule_Create2(&signal_module, ZV_API_VERSION);
    if (!m) return nullptr;
    ZvObject* d = ZvModule_GetDict(m);

    // A repeated initialisation finds the objects of the previous one here and releases them
    // before making new ones.
    Zv_XDECREF(DefaultHandler);
    DefaultHandler = ZvLong_FromVoidPtr(reinterpret_cast<void*>(SIG_DFL));
    if (!DefaultHandler || ZvDict_SetItemString(d, "SIG_DFL", DefaultHandler) < 0) goto failed;
    Zv_XDECREF(IgnoreHandler);
    IgnoreHandler = ZvLong_FromVoidPtr(reinterpret_cast<void*>(SIG_IGN));
    if (!IgnoreHandler || ZvDict_SetItemString(d, "SIG_IGN", IgnoreHandler) < 0) goto failed;
    if (ZvModule_AddIntConstant(m, "NSIG", kNSig) < 0) goto failed;

    Zv_XDECREF(IntHandler);
    // The lookup lends its reference, so the static pointer takes one of its own below.
    IntHandler = ZvDict_GetItemString(d, "default_int_handler");
    if (!IntHandler) goto failed;
    Zv_INCREF(IntHandler);

    for (int i = 1; i < kNSig; i++) {
        Handlers[i].tripped.store(0);
        ZvOS_sighandler_t t = ZvOS_getsig(i);
        // Records the dispositions the process started with. Whatever is neither default nor
        // ignored shows as None, including SIG_ERR for a number the system will not report on.
        ZvObject* h = t == SIG_DFL ? DefaultHandler : t == SIG_IGN ? IgnoreHandler : Zv_None;
        Zv_INCREF(h);
        Zv_XDECREF(Handlers[i].handler);
        Handlers[i].handler = h;
    }
    // A SIGINT ignored at start-up (a background job) stays ignored.
    if (Handlers[SIGINT].handler == DefaultHandler) {
        Zv_INCREF(IntHandler);
        Zv_DECREF(Handlers[SIGINT].handler);
        Handlers[SIGINT].handler = IntHandler;
        // Installed only after the table holds IntHandler, so that an interrupt arriving at once
        // finds it. The former disposition is kept for finisignal.
        old_siginthandler = ZvOS_setsig(SIGINT, signal_handler);
    }

    for (const Constant& c : kSignalNumbers)
        if (ZvModule_AddIntConstant(m, c.name, c.value) < 0) goto failed;
    // Added apart from the table: with glibc these two limits are function calls, not constants.
    if (ZvModule_AddIntConstant(m, "SIGRTMIN", SIGRTMIN) < 0) goto failed;
    if (ZvModule_AddIntConstant(m, "SIGRTMAX", SIGRTMAX) < 0) goto failed;
    if (ZvModule_AddIntConstant(m, "ITIMER_REAL", ITIMER_REAL) < 0) goto failed;
    if (ZvModule_AddIntConstant(m, "ITIMER_VIRTUAL", ITIMER_VIRTUAL) < 0) goto failed;
    if (ZvModule_AddIntConstant(m, "ITIMER_PROF", ITIMER_PROF) < 0) goto failed;

    // Made once and kept, even by finisignal, so a repeated initialisation publishes the same
    // class and code holding the earlier one still catches the errors.
    if (!ItimerError) {
        ItimerError = ZvErr_NewException("signal.ItimerError", ZvExc_IOError, nullptr);
        if (!ItimerError) goto failed;
    }
    if (ZvDict_SetItemString(d, "ItimerError", ItimerError) < 0) goto failed;

    // A last check, so that the module is not returned with an exception pending.
    if (!ZvErr_Occurred()) return m;
failed:
    // Only the module is dropped. The static objects made so far stay and are replaced by the next
    // initialisation.
    Zv_DECREF(m);
    return nullptr;
}

}  // extern "C"
