// The global interpreter lock with its hand-off, the thread-state lock calls, the
// pending-call ring and the installation of trace and profile hooks.
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

#include "zelvan.h"
#include "ceval.hpp"
#include "zv_thread.h"

namespace {

// The global lock. Threads that find it taken queue up in order, each on a condition
// of its own. The holder keeps the lock at the periodic point until the first waiter has
// seen it held for a whole turn (kSwitchInterval): only then does the waiter ask for it
// (drop_request), and the holder hands it over directly at its next periodic point and
// queues behind the others. So CPU-bound threads change places once a millisecond
// instead of every check interval, with no system call in between; a thread that comes
// back from a blocking call waits at most one turn, and not at all when the holder has
// already had its turn. Pending calls waiting for the main thread make the holder hand
// the lock to it at once.
//
// Giving the lock up around a blocking call only frees it and wakes the first waiter; the
// same thread may take it back before that waiter runs. Such a quick return does not
// start a new turn, so a waiter cannot be kept out by a holder that keeps doing short
// blocking calls.
constexpr int64_t kSwitchInterval = 1'000'000;   // nanoseconds

struct Waiter {
    Waiter* next;
    pthread_cond_t cond;
    pthread_t thread;
    bool is_main;   // the thread that runs pending calls
    bool granted;   // the lock was handed to this waiter, which is off the queue
};

struct Gil {
    pthread_mutex_t mutex;
    bool locked;
    pthread_t holder;       // the last thread that held the lock
    int64_t turn_start;     // when the lock last went to another thread
    Waiter* head;
    Waiter* tail;
    // Set by the first waiter once the holder's turn is over; read at the periodic point.
    std::atomic<int> drop_request;
    // Set while the main thread waits: pending calls then make the holder hand over to it.
    std::atomic<int> main_waiting;
};

Gil* interpreter_lock = nullptr;
long eval_main_thread = 0;

// Set once finalisation begins; other threads that come back for the lock park.
std::atomic<bool> finalizing{false};
pthread_t finalizing_thread;

int64_t monotonic_ns() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

Gil* gil_new() {
    auto* g = static_cast<Gil*>(std::calloc(1, sizeof(Gil)));
    if (!g) Zv_FatalError("Can't initialize threads for interpreter");
    pthread_mutex_init(&g->mutex, nullptr);
    g->drop_request.store(0, std::memory_order_relaxed);
    g->main_waiting.store(0, std::memory_order_relaxed);
    return g;
}

// All of the following run with g->mutex held.

// The calling thread now holds the lock; a turn starts unless it held it last.
void note_holder(Gil* g) {
    pthread_t self = pthread_self();
    if (!pthread_equal(g->holder, self)) {
        g->holder = self;
        g->turn_start = monotonic_ns();
    }
}

// Takes w off the queue (prev is the waiter in front of it, or NULL). When it was the
// first, the next one starts timing the holder's turn.
void unlink_waiter(Gil* g, Waiter* w, Waiter* prev) {
    (prev ? prev->next : g->head) = w->next;
    if (g->tail == w) g->tail = prev;
    if (w->is_main) g->main_waiting.store(0, std::memory_order_relaxed);
    if (prev) return;
    g->drop_request.store(0, std::memory_order_relaxed);
    if (g->head) pthread_cond_signal(&g->head->cond);
}

// Hands the lock, which stays taken, to the waiter w.
void grant(Gil* g, Waiter* w, Waiter* prev) {
    unlink_waiter(g, w, prev);
    w->granted = true;
    g->holder = w->thread;
    g->turn_start = monotonic_ns();
    pthread_cond_signal(&w->cond);
}

// Queues the calling thread and waits until it holds the lock.
void wait_for_turn(Gil* g) {
    Waiter w{nullptr, PTHREAD_COND_INITIALIZER, pthread_self(), ZvThread_get_thread_ident() == eval_main_thread,
             false};
    if (g->tail)
        g->tail->next = &w;
    else
        g->head = &w;
    g->tail = &w;
    if (w.is_main) g->main_waiting.store(1, std::memory_order_relaxed);
    for (;;) {
        if (w.granted) break;
        if (g->head == &w) {
            if (!g->locked) {
                unlink_waiter(g, &w, nullptr);
                g->locked = true;
                note_holder(g);
                break;
            }
            int64_t deadline = g->turn_start + kSwitchInterval;
            if (monotonic_ns() >= deadline) {
                g->drop_request.store(1, std::memory_order_relaxed);
                pthread_cond_wait(&w.cond, &g->mutex);
            } else {
                timespec ts{time_t(deadline / 1'000'000'000), long(deadline % 1'000'000'000)};
                pthread_cond_clockwait(&w.cond, &g->mutex, CLOCK_MONOTONIC, &ts);
            }
        } else {
            pthread_cond_wait(&w.cond, &g->mutex);
        }
    }
    pthread_cond_destroy(&w.cond);
}

void gil_take(Gil* g) {
    pthread_mutex_lock(&g->mutex);
    if (!g->locked) {
        g->locked = true;
        note_holder(g);
    } else {
        wait_for_turn(g);
    }
    pthread_mutex_unlock(&g->mutex);
}

void gil_drop(Gil* g) {
    pthread_mutex_lock(&g->mutex);
    g->locked = false;
    if (g->head) pthread_cond_signal(&g->head->cond);
    pthread_mutex_unlock(&g->mutex);
}

// The periodic hand-off: the lock goes straight to the first waiter, or to the main
// thread when pending calls wait for it, and the caller queues behind everyone waiting.
void gil_hand_over(Gil* g) {
    pthread_mutex_lock(&g->mutex);
    Waiter* w = g->head;
    Waiter* prev = nullptr;
    if (zv::pending_to_do.load(std::memory_order_relaxed) && g->main_waiting.load(std::memory_order_relaxed)) {
        while (!w->is_main) {
            prev = w;
            w = w->next;
        }
    }
    if (w) {
        grant(g, w, prev);
        wait_for_turn(g);
    } else {
        g->drop_request.store(0, std::memory_order_relaxed);
    }
    pthread_mutex_unlock(&g->mutex);
}

[[noreturn]] void park_forever() {
    for (;;) pause();
}

// A thread other than the finalising one that gets the lock after finalisation began
// must not touch its thread state, which may be freed already: give the lock back and
// stop here.
inline void park_if_finalizing(Gil* g) {
    if (finalizing.load(std::memory_order_acquire) && !pthread_equal(pthread_self(), finalizing_thread)) {
        gil_drop(g);
        park_forever();
    }
}

// ---- Pending calls ------------------------------------------------------------------
// A lock-free ring, safe to fill from a signal handler: producers claim a slot by
// advancing pending_last with a compare-and-swap, fill it and then mark it ready; the
// main thread alone consumes. The counters only grow (their low bits index the ring),
// so a claim cannot be fooled by the ring wrapping around.
constexpr unsigned kPendingSlots = 32;

struct PendingSlot {
    std::atomic<int> ready;
    int (*func)(void*);
    void* arg;
};

PendingSlot pendingcalls[kPendingSlots];
std::atomic<unsigned> pending_first{0};
std::atomic<unsigned> pending_last{0};
bool pending_busy = false;

}  // namespace

namespace zv {

std::atomic<int> pending_to_do{1};

void gil_yield(ZvThreadState* tstate) {
    Gil* g = interpreter_lock;
    // Keep the lock unless a waiter has seen the holder's turn out, or pending calls
    // wait for the main thread and it is waiting for the lock.
    if (!g->drop_request.load(std::memory_order_relaxed) &&
        !(pending_to_do.load(std::memory_order_relaxed) && g->main_waiting.load(std::memory_order_relaxed))) {
        park_if_finalizing(g);
        return;
    }
    if (ZvThreadState_Swap(nullptr) != tstate) Zv_FatalError("ceval: tstate mix-up");
    // Other threads run here.
    gil_hand_over(g);
    park_if_finalizing(g);
    if (ZvThreadState_Swap(tstate) != nullptr) Zv_FatalError("ceval: orphan tstate");
}

void gil_begin_finalization() {
    finalizing_thread = pthread_self();
    finalizing.store(true, std::memory_order_release);
}

}  // namespace zv

extern "C" {

// ---- The global lock --------------------------------------------------------------

void ZvEval_InitThreads(void) {
    if (interpreter_lock) return;
    interpreter_lock = gil_new();
    gil_take(interpreter_lock);
    eval_main_thread = ZvThread_get_thread_ident();
}

int ZvEval_ThreadsInitialized(void) { return interpreter_lock != nullptr; }

void ZvEval_AcquireLock(void) {
    if (interpreter_lock) gil_take(interpreter_lock);
}

void ZvEval_ReleaseLock(void) {
    if (interpreter_lock) gil_drop(interpreter_lock);
}

void ZvEval_AcquireThread(ZvThreadState* tstate) {
    if (!tstate) Zv_FatalError("ZvEval_AcquireThread: NULL new thread state");
    if (Gil* g = interpreter_lock) {
        gil_take(g);
        park_if_finalizing(g);
    }
    if (ZvThreadState_Swap(tstate) != nullptr) Zv_FatalError("ZvEval_AcquireThread: non-NULL old thread state");
}

void ZvEval_ReleaseThread(ZvThreadState* tstate) {
    if (!tstate) Zv_FatalError("ZvEval_ReleaseThread: NULL thread state");
    if (ZvThreadState_Swap(nullptr) != tstate) Zv_FatalError("ZvEval_ReleaseThread: wrong thread state");
    if (interpreter_lock) gil_drop(interpreter_lock);
}

ZvThreadState* ZvEval_SaveThread(void) {
    ZvThreadState* tstate = ZvThreadState_Swap(nullptr);
    if (!tstate) Zv_FatalError("ZvEval_SaveThread: NULL tstate");
    if (interpreter_lock) gil_drop(interpreter_lock);
    return tstate;
}

void ZvEval_RestoreThread(ZvThreadState* tstate) {
    if (!tstate) Zv_FatalError("ZvEval_RestoreThread: NULL tstate");
    if (Gil* g = interpreter_lock) {
        int err = errno;
        gil_take(g);
        park_if_finalizing(g);
        errno = err;
    }
    ZvThreadState_Swap(tstate);
}

void ZvEval_ReInitThreads(void) {
    if (!interpreter_lock) return;
    // The old lock may be held by a thread that does not exist in the child: abandon it.
    interpreter_lock = gil_new();
    gil_take(interpreter_lock);
    eval_main_thread = ZvThread_get_thread_ident();
    pending_busy = false;

    ZvThreadState* tstate = _ZvThreadState_Current;
    if (!tstate || !tstate->interpreter->modules) return;
    ZvObject* threading = ZvMapping_GetItemString(tstate->interpreter->modules, "threading");
    if (!threading) {
        ZvErr_Clear();
        return;
    }
    ZvObject* result = ZvObject_CallMethod(threading, "_after_fork", nullptr);
    if (!result)
        ZvErr_WriteUnraisable(threading);
    else
        Zv_DECREF(result);
    Zv_DECREF(threading);
}

// ---- Pending calls ------------------------------------------------------------------

int Zv_AddPendingCall(int (*func)(void*), void* arg) {
    int result = -1;
    unsigned last = pending_last.load();
    for (;;) {
        if (last - pending_first.load() >= kPendingSlots - 1) break;   // full
        if (pending_last.compare_exchange_weak(last, last + 1)) {
            PendingSlot& slot = pendingcalls[last % kPendingSlots];
            slot.func = func;
            slot.arg = arg;
            slot.ready.store(1, std::memory_order_release);
            result = 0;
            break;
        }
    }
    // Also when full, so that the main thread drains the ring soon.
    __atomic_store_n(&_Zv_Ticker, 0, __ATOMIC_RELAXED);
    zv::pending_to_do.store(1);
    return result;
}

int Zv_MakePendingCalls(void) {
    if (eval_main_thread && ZvThread_get_thread_ident() != eval_main_thread) return 0;
    if (pending_busy) return 0;
    pending_busy = true;
    int result = 0;
    for (unsigned i = 0; i < kPendingSlots; i++) {
        unsigned first = pending_first.load(std::memory_order_relaxed);
        if (first == pending_last.load()) {
            // Clear the flag before looking again: a call queued meanwhile sets it anew.
            zv::pending_to_do.store(0);
            if (first == pending_last.load()) break;
            zv::pending_to_do.store(1);
        }
        PendingSlot& slot = pendingcalls[first % kPendingSlots];
        if (!slot.ready.load(std::memory_order_acquire)) {
            // Claimed but still being filled: take it at the next periodic point.
            zv::pending_to_do.store(1);
            break;
        }
        int (*func)(void*) = slot.func;
        void* arg = slot.arg;
        slot.ready.store(0, std::memory_order_relaxed);
        pending_first.store(first + 1);
        zv::pending_to_do.store(pending_first.load() != pending_last.load());
        result = func(arg);
        if (result != 0) break;
    }
    pending_busy = false;
    return result;
}

// ---- Trace and profile hooks -------------------------------------------------------

void ZvEval_SetProfile(ZvTraceHookFn func, ZvObject* arg) {
    ZvThreadState* ts = ZvThreadState_Get();
    ZvObject* old = ts->profile_arg;
    Zv_XINCREF(arg);
    // The old argument's finaliser may run code: it must see no profile hook.
    ts->profile_hook = nullptr;
    ts->profile_arg = nullptr;
    ts->hooks_enabled = ts->trace_hook != nullptr;
    Zv_XDECREF(old);
    ts->profile_hook = func;
    ts->profile_arg = arg;
    ts->hooks_enabled = func != nullptr || ts->trace_hook != nullptr;
}

void ZvEval_SetTrace(ZvTraceHookFn func, ZvObject* arg) {
    ZvThreadState* ts = ZvThreadState_Get();
    ZvObject* old = ts->trace_arg;
    _Zv_TracingPossible += (func != nullptr) - (ts->trace_hook != nullptr);
    zv::tracing_changed();
    Zv_XINCREF(arg);
    ts->trace_hook = nullptr;
    ts->trace_arg = nullptr;
    ts->hooks_enabled = ts->profile_hook != nullptr;
    Zv_XDECREF(old);
    ts->trace_hook = func;
    ts->trace_arg = arg;
    ts->hooks_enabled = func != nullptr || ts->profile_hook != nullptr;
}

ZvObject* _ZvEval_CallTracing(ZvObject* func, ZvObject* args) {
    ZvFrameInstance* frame = ZvEval_GetFrame();
    ZvThreadState* ts = frame ? frame->f_thread : ZvThreadState_Get();
    int save_active = ts->trace_active;
    int save_enabled = ts->hooks_enabled;
    ts->trace_active = 0;
    ts->hooks_enabled = ts->trace_hook != nullptr || ts->profile_hook != nullptr;
    ZvObject* result = ZvObject_Call(func, args, nullptr);
    ts->trace_active = save_active;
    ts->hooks_enabled = save_enabled;
    return result;
}

ZvObject* ZvEval_GetCallStats(ZvObject*) {
    Zv_INCREF(Zv_None);
    return Zv_None;
}

}  // extern "C"
