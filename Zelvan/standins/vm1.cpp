// Temporary weak stand-ins for what the evaluation loop calls in areas that have not
// landed yet; each real (strong) definition overrides its stand-in at link time.
#include <cstring>

#include "zelvan.h"
#include "standins/vm1.hpp"

#define ZV_WEAK extern "C" __attribute__((weak))

namespace {

void not_yet(const char* what) { ZvErr_Format(ZvExc_SystemError, "%s is not available yet", what); }

void cell_destroy(ZvObject* o) {
    ZvObject_GC_UnTrack(o);
    Zv_XDECREF(reinterpret_cast<ZvCellInstance*>(o)->contents);
    ZvObject_GC_Del(o);
}

int cell_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    Zv_VISIT(reinterpret_cast<ZvCellInstance*>(o)->contents);
    return 0;
}

int cell_clear(ZvObject* o) {
    Zv_CLEAR(reinterpret_cast<ZvCellInstance*>(o)->contents);
    return 0;
}

}  // namespace

extern "C" {
// Stand-in: a collected one-slot box.
__attribute__((weak)) ZvTypeInstance ZvCell_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "cell",
    .tp_basicsize = sizeof(ZvCellInstance),
    .tp_destroy = cell_destroy,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_visit_refs = cell_traverse,
    .tp_clear_refs = cell_clear,
};
}

// Stand-in: cells.
ZV_WEAK ZvObject* ZvCell_New(ZvObject* obj) {
    auto* c = reinterpret_cast<ZvCellInstance*>(_ZvObject_GC_New(&ZvCell_Type));
    if (c == nullptr) return nullptr;
    Zv_XINCREF(obj);
    c->contents = obj;
    ZvObject_GC_Track(c);
    return reinterpret_cast<ZvObject*>(c);
}
ZV_WEAK ZvObject* ZvCell_Get(ZvObject* cell) {
    ZvObject* v = reinterpret_cast<ZvCellInstance*>(cell)->contents;
    Zv_XINCREF(v);
    return v;
}
ZV_WEAK int ZvCell_Set(ZvObject* cell, ZvObject* obj) {
    auto* c = reinterpret_cast<ZvCellInstance*>(cell);
    ZvObject* old = c->contents;
    Zv_XINCREF(obj);
    c->contents = obj;
    Zv_XDECREF(old);
    return 0;
}

// Stand-in: no function objects yet.
ZV_WEAK ZvObject* ZvFunction_New(ZvObject*, ZvObject*) { return not_yet("ZvFunction_New"), nullptr; }
ZV_WEAK int ZvFunction_SetDefaults(ZvObject*, ZvObject*) { return not_yet("ZvFunction_SetDefaults"), -1; }
ZV_WEAK int ZvFunction_SetKwDefaults(ZvObject*, ZvObject*) { return not_yet("ZvFunction_SetKwDefaults"), -1; }
ZV_WEAK int ZvFunction_SetClosure(ZvObject*, ZvObject*) { return not_yet("ZvFunction_SetClosure"), -1; }
ZV_WEAK int ZvFunction_SetAnnotations(ZvObject*, ZvObject*) { return not_yet("ZvFunction_SetAnnotations"), -1; }

// Stand-in: no generators yet; the frame reference is taken over and released.
ZV_WEAK ZvObject* ZvGen_New(ZvFrameInstance* f) {
    Zv_DECREF(f);
    return not_yet("ZvGen_New"), nullptr;
}
// Stand-in: no traceback entries yet.
ZV_WEAK int ZvTraceBack_Here(ZvFrameInstance*) { return 0; }

// Stand-in: no sets yet.
ZV_WEAK ZvObject* ZvSet_New(ZvObject*) { return not_yet("ZvSet_New"), nullptr; }
ZV_WEAK int ZvSet_Add(ZvObject*, ZvObject*) { return not_yet("ZvSet_Add"), -1; }

// Stand-in: concatenation through a unit buffer; no % formatting yet.
ZV_WEAK ZvObject* ZvUnicodeUCS2_Concat(ZvObject* a, ZvObject* b) {
    if (!ZvUnicode_Check(a) || !ZvUnicode_Check(b)) {
        ZvErr_SetString(ZvExc_TypeError, "can only concatenate str to str");
        return nullptr;
    }
    Zv_ssize_t na = ZvUnicode_GET_SIZE(a), nb = ZvUnicode_GET_SIZE(b);
    ZvObject* r = ZvUnicodeUCS2_FromUnicode(nullptr, na + nb);
    if (r == nullptr) return nullptr;
    std::memcpy(ZvUnicode_AS_UNICODE(r), ZvUnicode_AS_UNICODE(a), na * sizeof(ZvCodeUnit));
    std::memcpy(ZvUnicode_AS_UNICODE(r) + na, ZvUnicode_AS_UNICODE(b), nb * sizeof(ZvCodeUnit));
    return r;
}
ZV_WEAK ZvObject* ZvUnicodeUCS2_Format(ZvObject*, ZvObject*) { return not_yet("str % formatting"), nullptr; }

// Stand-in: no module objects yet.
ZV_WEAK ZvObject* ZvModule_GetDict(ZvObject*) { return nullptr; }


// ---- The call machinery, pending calls and the lock, until their owners land ----------
#include "ceval.hpp"

namespace zv {

// Stand-in: every callable through the generic call protocol.
__attribute__((weak)) ZvObject* call_function(ZvObject*** pp_stack, int oparg) {
    int na = oparg & 0xff, nk = (oparg >> 8) & 0xff;
    ZvObject** base = *pp_stack - na - 2 * nk - 1;
    ZvObject* func = base[0];
    ZvObject* args = ZvTuple_New(na);
    ZvObject* kwargs = nk ? ZvDict_New() : nullptr;
    ZvObject* result = nullptr;
    if (args && (nk == 0 || kwargs)) {
        for (int i = 0; i < na; i++) {
            Zv_INCREF(base[1 + i]);
            ZvTuple_SET_ITEM(args, i, base[1 + i]);
        }
        bool ok = true;
        for (int i = 0; i < nk && ok; i++)
            ok = ZvDict_SetItem(kwargs, base[1 + na + 2 * i], base[2 + na + 2 * i]) == 0;
        if (ok) result = ZvObject_Call(func, args, kwargs);
    }
    Zv_XDECREF(args);
    Zv_XDECREF(kwargs);
    while (*pp_stack > base) {
        ZvObject* v = *--*pp_stack;
        Zv_XDECREF(v);
    }
    return result;
}

__attribute__((weak)) ZvObject* ext_do_call(ZvObject*** pp_stack, int flags, int na, int nk) {
    ZvObject** top = *pp_stack;
    ZvObject* kw = (flags & 2) ? *--top : nullptr;
    ZvObject* seq = (flags & 1) ? *--top : nullptr;
    ZvObject** base = top - na - 2 * nk - 1;
    ZvObject* result = nullptr;
    ZvObject* star = seq ? ZvSequence_Tuple(seq) : ZvTuple_New(0);
    ZvObject* kwargs = ZvDict_New();
    if (star && kwargs && (kw == nullptr || ZvDict_Update(kwargs, kw) == 0)) {
        Zv_ssize_t ns = ZvTuple_GET_SIZE(star);
        ZvObject* args = ZvTuple_New(na + ns);
        bool ok = args != nullptr;
        for (int i = 0; ok && i < na; i++) {
            Zv_INCREF(base[1 + i]);
            ZvTuple_SET_ITEM(args, i, base[1 + i]);
        }
        for (Zv_ssize_t i = 0; ok && i < ns; i++) {
            Zv_INCREF(ZvTuple_GET_ITEM(star, i));
            ZvTuple_SET_ITEM(args, na + i, ZvTuple_GET_ITEM(star, i));
        }
        for (int i = 0; ok && i < nk; i++)
            ok = ZvDict_SetItem(kwargs, base[1 + na + 2 * i], base[2 + na + 2 * i]) == 0;
        if (ok) result = ZvObject_Call(base[0], args, ZvDict_Size(kwargs) ? kwargs : nullptr);
        Zv_XDECREF(args);
    }
    Zv_XDECREF(star);
    Zv_XDECREF(kwargs);
    while (*pp_stack > base) {
        ZvObject* v = *--*pp_stack;
        Zv_XDECREF(v);
    }
    return result;
}

}  // namespace zv

// Stand-in: positional arguments, defaults, cells and the closure; no keywords.
ZV_WEAK ZvObject* ZvEval_EvalCodeEx(ZvCodeInstance* co, ZvObject* globals, ZvObject* locals,
                                    ZvObject** args, int argcount, ZvObject**, int kwcount,
                                    ZvObject** defs, int defcount, ZvObject*, ZvObject* closure) {
    if (globals == nullptr) {
        ZvErr_SetString(ZvExc_SystemError, "ZvEval_EvalCodeEx: NULL globals");
        return nullptr;
    }
    ZvThreadState* ts = _ZvThreadState_GET();
    ZvFrameInstance* f = ZvFrame_New(ts, co, globals, locals);
    if (f == nullptr) return nullptr;
    ZvObject* result = nullptr;
    if (kwcount > 0 || argcount > co->co_argcount || argcount + defcount < co->co_argcount) {
        ZvErr_Format(ZvExc_TypeError, "%U() takes %d positional arguments (%d given)", co->co_name,
                     co->co_argcount, argcount);
    } else {
        for (int i = 0; i < argcount; i++) {
            Zv_INCREF(args[i]);
            f->f_slots[i] = args[i];
        }
        for (int i = argcount; i < co->co_argcount; i++) {
            ZvObject* d = defs[defcount - (co->co_argcount - i)];
            Zv_INCREF(d);
            f->f_slots[i] = d;
        }
        Zv_ssize_t ncells = ZvTuple_GET_SIZE(co->co_cellvars);
        bool ok = true;
        for (Zv_ssize_t i = 0; ok && i < ncells; i++) {
            ZvObject* c = ZvCell_New(nullptr);
            ok = c != nullptr;
            f->f_slots[co->co_nlocals + i] = c;
        }
        for (Zv_ssize_t i = 0; ok && i < ZvTuple_GET_SIZE(co->co_freevars); i++) {
            ZvObject* c = ZvTuple_GET_ITEM(closure, i);
            Zv_INCREF(c);
            f->f_slots[co->co_nlocals + ncells + i] = c;
        }
        if (ok) {
            if (co->co_flags & CODE_GENERATOR) {
                Zv_CLEAR(f->f_back);
                return ZvGen_New(f);
            }
            result = ZvEval_EvalFrameEx(f, 0);
        }
    }
    ++ts->recursion_level;
    Zv_DECREF(f);
    --ts->recursion_level;
    return result;
}

// Stand-in: no queue yet; the flag is simply cleared.
ZV_WEAK int Zv_MakePendingCalls(void) {
    zv::pending_to_do = 0;
    return 0;
}
ZV_WEAK int Zv_AddPendingCall(int (*)(void*), void*) { return -1; }
// Stand-in: one thread, no lock.
ZV_WEAK int ZvEval_ThreadsInitialized(void) { return 0; }
ZV_WEAK void ZvEval_AcquireLock(void) {}
ZV_WEAK void ZvEval_ReleaseLock(void) {}

namespace {
ZvFrameInstance* standin_thread_frame(ZvThreadState* ts) { return ts->frame; }
}  // namespace
// Stand-in: the thread layer's hook that finds a thread's innermost frame.
extern "C" __attribute__((weak)) ZvThreadFrameGetter _ZvThreadState_GetFrame = standin_thread_frame;
