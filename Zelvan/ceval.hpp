// Internals of the evaluation loop shared with the call machinery and the hooks: the
// unwinding reasons, the pending-call flag and the call instructions' entry points.
#pragma once

#include <atomic>

#include "zelvan.h"

namespace zv {

// Why the block stack is being unwound; a finally clause receives it as an int.
enum UnwindReason : int {
    UNWIND_NONE = 0x01,
    UNWIND_EXCEPTION = 0x02,
    UNWIND_RERAISE = 0x04,
    UNWIND_RETURN = 0x08,
    UNWIND_BREAK = 0x10,
    UNWIND_CONTINUE = 0x20,
    UNWIND_YIELD = 0x40,
    UNWIND_SILENCED = 0x80,
};

// The recursion limit that sys sets; _Zv_CheckRecursionLimit is its hot copy.
extern int recursion_limit;
// Set when pending calls wait; the loop's periodic point then runs them. A signal handler
// and other threads write it, hence atomic (relaxed loads cost nothing).
extern std::atomic<int> pending_to_do;

// The check-interval countdown of ordinary dispatch. A signal handler or another thread
// may zero _Zv_Ticker at any time, so every access is atomic; a relaxed load and store
// compile to plain moves. A zeroing that races with the countdown is caught at the
// next service at the latest.
[[gnu::always_inline]] inline int ticker_countdown() {
    int t = __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) - 1;
    __atomic_store_n(&_Zv_Ticker, t, __ATOMIC_RELAXED);
    return t;
}
inline void ticker_set(int v) { __atomic_store_n(&_Zv_Ticker, v, __ATOMIC_RELAXED); }
// The countdown of one ordinary dispatch: true when the ticker has run out (gone
// negative). On x86-64 one decrement of the word in memory with its sign flag; the same
// plain load and store as ticker_countdown, without a copy of the value in a register.
inline bool ticker_expired() {
#if defined(__x86_64__) && defined(__GCC_ASM_FLAG_OUTPUTS__)
    bool negative;
    asm volatile("subl $1, %0" : "+m"(_Zv_Ticker), "=@ccs"(negative));
    return negative;
#else
    return ticker_countdown() < 0;
#endif
}
// Takes n ticks at once where the caller has seen that they leave the ticker positive (no
// service falls due): on x86-64 one subtraction from the word in memory, the same plain
// load and store as ticker_countdown without a copy of the value in a register.
inline void ticker_take(int n) {
#if defined(__x86_64__)
    asm volatile("subl %1, %0" : "+m"(_Zv_Ticker) : "ir"(n) : "cc");
#else
    ticker_set(__atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) - n);
#endif
}
// Points the loop's dispatch at the tracing handlers or back, after _Zv_TracingPossible
// changed, and starts a new trace epoch (the line-event bounds the loop holds are found
// again).
void tracing_changed();
// Counts the changes of a trace function (see tracing_changed).
extern unsigned trace_epoch;

// The periodic hand-off of the global lock (which must exist): when a waiting thread has
// seen the caller hold the lock for a whole turn, the current state is put aside, the
// lock goes to that thread and comes back after the others waiting had theirs.
void gil_yield(ZvThreadState* tstate);
// Called by finalisation: from now on any other thread that comes back for the global
// lock parks for good instead of touching its (soon freed) thread state.
void gil_begin_finalization();

// The call instructions. *pp_stack is the value-stack top; both pop everything from the
// callable upward and return the result (NULL with an exception).
ZvObject* call_function(ZvObject*** pp_stack, int oparg);
// The same for a builtin function at pfunc called with na positional values (no keywords):
// the values and the callable are popped, the stack then ends at pfunc.
ZvObject* call_cfunction(ZvObject** pfunc, int na);
// flags: bit 1 a positional sequence is on top, bit 2 a keyword mapping (above it).
ZvObject* ext_do_call(ZvObject*** pp_stack, int flags, int na, int nk);

}  // namespace zv

namespace zv {

// Runs a trace or profile hook unless one is already running on the frame's thread;
// the hook's result (non-zero: it failed with an exception set).
int call_trace(ZvTraceFn func, ZvObject* obj, ZvFrameInstance* frame, int what, ZvObject* arg);
// The same, keeping the pending exception when the hook succeeds.
int call_trace_protected(ZvTraceFn func, ZvObject* obj, ZvFrameInstance* frame, int what,
                         ZvObject* arg);

}  // namespace zv
