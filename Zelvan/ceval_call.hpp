// Calls that the evaluation loop runs itself: a plain Zelvan function (or a bound method
// of one) called with positional values that fill its parameters, the missing ones from
// its defaults, gets its frame set up here and the loop switches to that frame instead
// of recursing into a new invocation.
#pragma once

#include <new>

#include "zelvan.h"
#include "frameobject.hpp"

namespace zv {

// While a frame called by the loop runs, its caller's loop state waits in the last three
// entries of the caller's block stack, which a frame cannot use while it waits for a
// call. A caller with more blocks open calls through the general path.
// The bounds of the line-event test of a running frame (see maybe_call_line_trace), with
// the frame and the trace epoch they were found for: a frame starts with {0, -1, -1}, and
// the bounds start so again whenever the line test runs for another frame than the last
// one, or after the trace function changed. Within one frame they carry on across the
// calls it makes, as they do across its other instructions.
struct LineEventState {
    int lower, upper, previous;
    unsigned epoch;
    ZvFrameInstance* frame;
};
// The caller's place, kept while the callee runs: the call instruction starts
// kLoopCallSize bytes before next_instr (a call with a prefixed argument never runs this
// way), and the caller runs its code's quickened instructions, which stay where they are
// once made.
struct [[gnu::packed]] LoopCallState {
    ZvObject** stack_pointer;
    const unsigned char* next_instr;
};
constexpr int kLoopCallSize = 3;
constexpr int kLoopCallFirstBlock = ZV_MAX_BLOCKS - 3;
static_assert(sizeof(LoopCallState) <= (ZV_MAX_BLOCKS - kLoopCallFirstBlock) * sizeof(ZvFrameBlock));

// Where the waiting frame f keeps its LoopCallState.
inline void* loop_call_state(ZvFrameInstance* f) { return &f->f_blocks[kLoopCallFirstBlock]; }

// Releases a frame whose call is over while the recursion level is still one above the
// caller's, so that finalisers run by the release count as one level deeper.
// Called: the frame of a call that the loop ran itself (see frame_destroy). A frame of
// the loop's own that something still holds after its call is kept (frame_keep), after
// on_keep() has stored what the loop did not store while nothing could see the frame.
template <bool Called = false, typename OnKeep>
[[gnu::always_inline]] inline void release_frame_raised(ZvFrameInstance* f, OnKeep on_keep) {
#ifdef ZV_TESTING
    if (Called) {
        on_keep();
        frame_keep(f);
    }
    Zv_DECREF(f);
#else
    // The frame type has no subtypes: its destructor is called directly.
    if (--reinterpret_cast<ZvObject*>(f)->refcount == 0) {
        frame_destroy<Called>(f);
    } else if constexpr (Called) {
        on_keep();
        frame_keep(f);
    }
#endif
}

// The same with the recursion level at the caller's, for a frame that has not run: it is
// raised for the release.
template <bool Called = false>
[[gnu::always_inline]] inline void release_frame(ZvThreadState* ts, ZvFrameInstance* f) {
    ++ts->recursion_level;
    release_frame_raised<Called>(f, [] {});
    --ts->recursion_level;
}

// True when the function fn, called with n positional values, can have its frame filled
// from them and its defaults.
[[gnu::always_inline]] inline bool loop_callable(ZvFunctionInstance* fn, int n) {
    int argcount = code_loop_argcount(reinterpret_cast<ZvCodeInstance*>(fn->code));
    if (argcount == n) [[likely]]
        return true;
    int missing = argcount - n;
    return argcount >= 0 && missing > 0 && fn->defaults != nullptr && ZvTuple_GET_SIZE(fn->defaults) >= missing;
}

// The frame of a call to fn (loop_callable with n) made from back, the running frame of ts:
// the n values at args move into its parameters (the stack's references are taken
// over), the missing parameters get new references to the last defaults; its value stack
// is empty from f_stack_base, f_saved_top NULL. NULL with an exception when no frame can
// be made; the values then stay. Exact: n is the code's loop_argcount (no defaults), which
// the caller has tested.
template <bool Exact = false>
[[gnu::always_inline]] inline ZvFrameInstance* loop_call_frame(ZvThreadState* ts, ZvFrameInstance* back,
                                                              ZvFunctionInstance* fn, ZvObject** args, int n) {
    auto* co = reinterpret_cast<ZvCodeInstance*>(fn->code);
    // The same as co_argcount here; read as loop_callable read it, so that the test below
    // can be known from that one.
    int argcount = Exact ? n : code_loop_argcount(co);
    ZvFrameInstance* f = frame_for_simple_call<true>(ts, back, co, fn->globals, argcount);
    if (f == nullptr) [[unlikely]]
        return nullptr;
    ZvObject** fastlocals = f->f_slots;
    // Most calls pass one or two values: those are moved without a loop, one value with a
    // single test.
    if (n == 1) [[likely]] {
        fastlocals[0] = args[0];
    } else if (n == 2) {
        fastlocals[0] = args[0];
        fastlocals[1] = args[1];
    } else {
        for (int i = 0; i < n; i++) fastlocals[i] = args[i];
    }
    if (!Exact && n != argcount) [[unlikely]] {
        int missing = argcount - n;
        ZvObject** defs =
            reinterpret_cast<ZvTupleInstance*>(fn->defaults)->items + (ZvTuple_GET_SIZE(fn->defaults) - missing);
        for (int i = 0; i < missing; i++) {
            Zv_INCREF(defs[i]);
            fastlocals[n + i] = defs[i];
        }
    }
    return f;
}

// loop_call_frame for a call that leaves parameters to the defaults: out of the loop, as few
// calls do.
[[gnu::noinline]] inline ZvFrameInstance* loop_call_frame_with_defaults(ZvThreadState* ts, ZvFrameInstance* back,
                                                                      ZvFunctionInstance* fn, ZvObject** args, int n) {
    return loop_call_frame(ts, back, fn, args, n);
}

}  // namespace zv
