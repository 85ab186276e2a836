// Frame set-up for the call path of the evaluation loop: a plain function called with its
// positional arguments gets its frame without the general checks of ZvFrame_New.
#pragma once

#include "zelvan.h"
#include "codeobject.hpp"

namespace zv {

// Freed frames waiting for reuse, linked through f_back.
extern ZvFrameInstance* frame_free_list;
extern int frame_free_count;
constexpr int kMaxFreeFrames = 200;
// Finished frames kept by each code object for its next calls: enough for the calls that
// a recursion makes as it goes down and up a few levels.
constexpr int kMaxCodeFrames = 8;

// The references of a frame whose count has dropped to 0 go, and the frame is kept as
// one of its code's cached frames, on the free list, or freed (see frame_destroy). A frame of
// the loop's own that never left its call (`owned` false) holds no references to its
// caller, builtins and globals (see frame_for_simple_call).
template <bool Called>
[[gnu::always_inline]] inline void frame_release_contents(ZvFrameInstance* f, bool owned = true) {
    // Nothing reaches a frame being released: its bounds stay what they are. Most frames
    // have a few locals: a plain loop does them with the least set-up.
    _Pragma("GCC unroll 1") for (ZvObject **p = f->f_slots, **end = f->f_stack_base; p < end; p++) Zv_CLEAR(*p);
    if constexpr (Called) {
        if (owned) {
            Zv_DECREF(f->f_back);
            Zv_DECREF(f->f_builtins);
            Zv_DECREF(f->f_globals);
        }
    } else {
        if (f->f_saved_top) {
            for (ZvObject** p = f->f_stack_base; p < f->f_saved_top; p++) Zv_XDECREF(*p);
        }
        // A frame is cached without blocks or a saved stack (see frame_for_simple_call);
        // one that ran by the loop's call ends so.
        f->f_saved_top = nullptr;
        f->f_block_count = 0;
        Zv_XDECREF(f->f_back);
        Zv_DECREF(f->f_builtins);
        Zv_DECREF(f->f_globals);
    }
    // Frames rarely have either (locals() or a trace function made them).
    if ((f->f_locals != nullptr) | (f->f_trace != nullptr)) [[unlikely]] {
        Zv_CLEAR(f->f_locals);
        Zv_CLEAR(f->f_trace);
    }
    if constexpr (!Called) {
        Zv_CLEAR(f->f_saved_exc_type);
        Zv_CLEAR(f->f_saved_exc_value);
        Zv_CLEAR(f->f_saved_exc_traceback);
    }
    ZvCodeInstance* co = f->f_code;
    if (int& kept = code_cached_frames(co); kept < kMaxCodeFrames) {
        ++kept;
        f->f_back = co->co_cached_frame;
        co->co_cached_frame = f;
    } else if (frame_free_count < kMaxFreeFrames) {
        ++frame_free_count;
        f->f_back = frame_free_list;
        frame_free_list = f;
    } else {
        ZvObject_GC_Del(f);
    }
    // The cached or free frame holds no reference to its code.
    Zv_DECREF(co);
}

// The destructor of frames (their count has dropped to 0). Called is true for the frame
// of a call that the evaluation loop ran itself: code that is no generator (so no saved
// exception), a caller, and no value stack left. Such a frame is released by the loop,
// never from inside another destructor, and its caller outlives it, so it needs no guard
// against deep chains of destructors.
template <bool Called = false>
[[gnu::always_inline]] inline void frame_destroy(ZvFrameInstance* f) {
    // A tracked frame owns its references; an untracked one is a frame of the loop's own
    // that never left its call. The loop's release has a body for each, so that its
    // common one tests this once.
    bool owned = _ZvObject_GC_IS_TRACKED(f);
    if (owned) _ZvObject_GC_UNTRACK(f);
    if constexpr (Called) {
        if (owned) [[unlikely]]
            frame_release_contents<true>(f, true);
        else
            frame_release_contents<true>(f, false);
    } else {
        ZV_TRASHCAN_BEGIN(f)
        frame_release_contents<false>(f);
        ZV_TRASHCAN_END;
    }
}

// A frame of the loop's own that something still holds after its call: it takes the
// references it borrowed while it ran and joins the collector (once).
inline void frame_keep(ZvFrameInstance* f) {
    if (_ZvObject_GC_IS_TRACKED(f)) return;
    Zv_INCREF(f->f_back);
    Zv_INCREF(f->f_builtins);
    Zv_INCREF(f->f_globals);
    _ZvObject_GC_TRACK(f);
}

// ZvFrame_New for frame_for_simple_call.
template <bool Called>
inline ZvFrameInstance* frame_new_for_call(ZvThreadState* ts, ZvCodeInstance* code, ZvObject* globals) {
    ZvFrameInstance* f = ZvFrame_New(ts, code, globals, nullptr);
    if constexpr (Called) {
        if (f != nullptr) f->f_saved_top = nullptr;
    }
    return f;
}

// The common part of a frame's set-up for a call from back (see frame_for_simple_call), for
// a frame f taken from its code's cache or the free list with f_code and the slots set.
template <bool Called>
[[gnu::always_inline]] inline void frame_start_call(ZvThreadState* ts, ZvFrameInstance* f, ZvFrameInstance* back,
                                                    ZvCodeInstance* code, ZvObject* globals) {
    _Zv_NewReference(reinterpret_cast<ZvObject*>(f));
    // A frame of the loop's own borrows its caller, builtins and globals while it runs:
    // the caller runs until it ends, and holds the function (so the globals) and its own
    // builtins. One that outlives its call takes them then (frame_keep).
    f->f_builtins = back->f_builtins;
    f->f_back = back;
    f->f_globals = globals;
    if constexpr (!Called) {
        Zv_INCREF(f->f_builtins);
        Zv_INCREF(back);
        Zv_INCREF(globals);
    }
    Zv_INCREF(code);
    f->f_thread = ts;
    // The loop sets a frame of its own up for the hooks that see it before it runs, and
    // stores f_lasti wherever it can be seen once it runs (see enter_callee); f_lineno is
    // read only from a traced frame, whose trace is set by a hook or f_trace's setter,
    // which set the line too.
    if constexpr (!Called) {
        f->f_lasti = -1;
        f->f_lineno = code->co_firstlineno;
        f->f_block_count = 0;
    }
    // The loop's own frames stay out of the collector while they run (the loop reaches
    // them); one that outlives its call joins it then (release_frame).
    if constexpr (!Called) _ZvObject_GC_TRACK(f);
}

// frame_for_simple_call<true> where the code keeps a finished frame and back has these
// globals: that frame, set up; NULL (and nothing done) otherwise. Nothing runs here that
// could run other code.
[[gnu::always_inline]] inline ZvFrameInstance* frame_from_code_cache(ZvThreadState* ts, ZvFrameInstance* back,
                                                                     ZvCodeInstance* code, ZvObject* globals) {
    ZvFrameInstance* f = code->co_cached_frame;
    if (f == nullptr || back->f_globals != globals) [[unlikely]]
        return nullptr;
    // Released with all its slots and references cleared; its code, sizes and stack base
    // still hold, and f_saved_top is NULL (see frame_release_contents).
    code->co_cached_frame = f->f_back;
    --code_cached_frames(code);
    frame_start_call<true>(ts, f, back, code, globals);
    return f;
}

// A frame for code with fast locals and new locals and no cells or free variables, called
// from back, the running frame of ts (or NULL), with globals from back. Local slots from
// `filled` on are cleared; the caller stores the first `filled` ones. Anything out of the
// ordinary (no caller, other globals, a frame too small or none to reuse) goes through
// ZvFrame_New, which also clears the slots the caller fills. Called: for a call that the
// evaluation loop runs itself, from a back that is never NULL; the frame's value stack
// starts empty at f_stack_base, which the loop takes directly, so f_saved_top is left
// NULL (an empty saved stack either way for everything that looks at the frame).
template <bool Called = false>
[[gnu::always_inline]] inline ZvFrameInstance* frame_for_simple_call(ZvThreadState* ts, ZvFrameInstance* back,
                                                                     ZvCodeInstance* code, ZvObject* globals,
                                                                     int filled) {
    if ((!Called && back == nullptr) || back->f_globals != globals) [[unlikely]]
        return frame_new_for_call<Called>(ts, code, globals);
    ZvFrameInstance* f = code->co_cached_frame;
    if (f != nullptr) {
        // Released with all its slots and references cleared; its code, sizes and stack
        // base still hold.
        code->co_cached_frame = f->f_back;
        --code_cached_frames(code);
        // A frame is cached with f_saved_top NULL (see frame_release_contents).
        if constexpr (!Called) f->f_saved_top = f->f_stack_base;
    } else {
        f = frame_free_list;
        int nlocals = code->co_nlocals;
        if (f == nullptr || Zv_SIZE(f) < code->co_stacksize + nlocals) [[unlikely]]
            return frame_new_for_call<Called>(ts, code, globals);
        frame_free_list = f->f_back;
        --frame_free_count;
        f->f_code = code;
        if (filled < nlocals) {
            for (int i = filled; i < nlocals; i++) f->f_slots[i] = nullptr;
        }
        f->f_stack_base = f->f_slots + nlocals;
        f->f_saved_top = Called ? nullptr : f->f_stack_base;
        // f_locals, f_trace and the saved exception were cleared when the frame was
        // released (frame_destroy).
    }
    frame_start_call<Called>(ts, f, back, code, globals);
    return f;
}

[[gnu::always_inline]] inline ZvFrameInstance* frame_for_simple_call(ZvThreadState* ts, ZvCodeInstance* code,
                                                                     ZvObject* globals, int filled) {
    return frame_for_simple_call(ts, ts->frame, code, globals, filled);
}

}  // namespace zv
