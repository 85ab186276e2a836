// Internals of the evaluation loop shared with the call machinery and the hooks: the
// unwinding reasons, the pending-call flag and the call instructions' entry points.
#pragma once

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
// Set when pending calls wait; the loop's periodic point then runs them.
extern int pending_to_do;

// The call instructions. *pp_stack is the value-stack top; both pop everything from the
// callable upward and return the result (NULL with an exception).
ZvObject* call_function(ZvObject*** pp_stack, int oparg);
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
