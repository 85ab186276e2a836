// Frame set-up for the call path of the evaluation loop: a plain function called with its
// positional arguments gets its frame without the general checks of ZvFrame_New.
#pragma once

#include "zelvan.h"

namespace zv {

// Freed frames waiting for reuse, linked through f_back.
extern ZvFrameInstance* frame_free_list;
extern int frame_free_count;

// A frame for code with fast locals and new locals and no cells or free variables, called
// with globals from the running frame of ts. Local slots from `filled` on are cleared; the
// caller stores the first `filled` ones. Anything out of the ordinary (no caller, other
// globals, a frame too small or none to reuse) goes through ZvFrame_New, which also
// clears the slots the caller fills.
[[gnu::always_inline]] inline ZvFrameInstance* frame_for_simple_call(ZvThreadState* ts, ZvCodeInstance* code, ZvObject* globals,
                                              int filled) {
    ZvFrameInstance* back = ts->frame;
    if (back == nullptr || back->f_globals != globals) [[unlikely]]
        return ZvFrame_New(ts, code, globals, nullptr);
    ZvFrameInstance* f = code->co_cached_frame;
    if (f != nullptr) {
        // Released with all its slots and references cleared; its code, sizes and stack
        // base still hold.
        code->co_cached_frame = nullptr;
        f->f_saved_top = f->f_stack_base;
    } else {
        f = frame_free_list;
        int nlocals = code->co_nlocals;
        if (f == nullptr || Zv_SIZE(f) < code->co_stacksize + nlocals) [[unlikely]]
            return ZvFrame_New(ts, code, globals, nullptr);
        frame_free_list = f->f_back;
        --frame_free_count;
        f->f_code = code;
        for (int i = filled; i < nlocals; i++) f->f_slots[i] = nullptr;
        f->f_stack_base = f->f_slots + nlocals;
        f->f_saved_top = f->f_stack_base;
        f->f_locals = nullptr;
        f->f_trace = nullptr;
        f->f_saved_exc_type = f->f_saved_exc_value = f->f_saved_exc_traceback = nullptr;
    }
    _Zv_NewReference(reinterpret_cast<ZvObject*>(f));
    f->f_builtins = back->f_builtins;
    Zv_INCREF(f->f_builtins);
    Zv_INCREF(back);
    f->f_back = back;
    Zv_INCREF(code);
    Zv_INCREF(globals);
    f->f_globals = globals;
    f->f_thread = ts;
    f->f_lasti = -1;
    f->f_lineno = code->co_firstlineno;
    f->f_block_count = 0;
    _ZvObject_GC_TRACK(f);
    return f;
}

}  // namespace zv
