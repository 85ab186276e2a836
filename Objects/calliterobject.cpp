// The callable iterator: calls a function without arguments until it returns the
// sentinel or raises StopIteration.
#include "zelvan.h"

namespace {

// Calls a stored callable with an empty argument tuple on each step and passes its result on,
// until that result equals the stored sentinel or the call raises StopIteration. ZvCallIter_New
// takes its own reference to both objects. Reaching the end drops both, and the null callable then
// makes later steps return null at once without setting an exception.
inline ZvCallIterInstance* as_calliter(ZvObject* o) { return reinterpret_cast<ZvCallIterInstance*>(o); }

void calliter_dealloc(ZvObject* o) {
    _ZvObject_GC_UnTrack(o);
    // The fields may already be null here, because exhaust clears them when the iteration ends.
    Zv_XDECREF(as_calliter(o)->callable);
    Zv_XDECREF(as_calliter(o)->sentinel);
    ZvObject_GC_Del(o);
}

int calliter_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_calliter(o)->callable);
    Zv_VISIT(as_calliter(o)->sentinel);
    return 0;
}

void exhaust(ZvCallIterInstance* it) {
    Zv_CLEAR(it->callable);
    Zv_CLEAR(it->sentinel);
}

ZvObject* calliter_iternext(ZvObject* o) {
    ZvCallIterInstance* it = as_calliter(o);
    if (!it->callable) return nullptr;
    ZvObject* args = ZvTuple_New(0);
    if (!args) return nullptr;
    ZvObject* result = ZvObject_Call(it->callable, args, nullptr);
    Zv_DECREF(args);
    if (result) {
        // 0 means different, so the result goes out with its reference. 1 ends the iteration. A
        // negative value leaves the comparison's exception pending.
        int ok = ZvObject_RichCompareBool(result, it->sentinel, ZV_CMP_EQUAL);
        if (ok == 0) return result;
        Zv_DECREF(result);
        if (ok > 0) exhaust(it);
        // On an error the iterator stays active.
    } else if (ZvErr_ExceptionMatches(ZvExc_StopIteration)) {
        ZvErr_Clear();
        exhaust(it);
    }
    return nullptr;
}

}  // namespace

extern "C" {

ZvTypeInstance ZvCallIter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "callable_iterator",
    .tp_basicsize = sizeof(ZvCallIterInstance),
    .tp_destroy = calliter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = calliter_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = calliter_iternext,
};

ZvObject* ZvCallIter_New(ZvObject* callable, ZvObject* sentinel) {
    ZvCallIterInstance* it = ZvObject_GC_New(ZvCallIterInstance, &ZvCallIter_Type);
    if (!it) return nullptr;
    Zv_INCREF(callable);
    it->callable = callable;
    Zv_INCREF(sentinel);
    it->sentinel = sentinel;
    // Tracking comes last, so the collector does not visit fields that are still unset.
    ZvObject_GC_Track(it);
    return reinterpret_cast<ZvObject*>(it);
}

}  // extern "C"
