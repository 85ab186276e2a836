// The lazy iterator types of the builtins module: filter, map and zip.
#include "recursion_guard.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// Implements filter, map and zip as objects that pull from their inputs one step at a time. The
// creation functions turn the arguments into iterators and hand them to the new instance; the step
// functions then draw from those iterators and answer a new reference, or nullptr both at the end
// and on failure, where a pending error tells the two apart. The type tables at the bottom tie
// these functions to the object protocol, so the create, traverse and destroy functions of a type
// must agree on which fields own references. Progress lives in the input iterators; zip also keeps
// one result tuple for reuse.
ZvFilterInstance* as_filter(ZvObject* o) { return reinterpret_cast<ZvFilterInstance*>(o); }
ZvMapInstance* as_map(ZvObject* o) { return reinterpret_cast<ZvMapInstance*>(o); }
ZvZipInstance* as_zip(ZvObject* o) { return reinterpret_cast<ZvZipInstance*>(o); }

// ---- filter ---------------------------------------------------------------------------

ZvObject* filter_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    // Only the exact type refuses keywords, so a subclass can take them for its own __init__.
    if (type == &ZvFilter_Type && !_ZvArg_NoKeywords("filter()", kwds)) return nullptr;
    ZvObject *func, *seq;
    if (!ZvArg_UnpackTuple(args, "filter", 2, 2, &func, &seq)) return nullptr;
    // The iterator is made before the object. Nothing after a successful tp_allocate can fail, so
    // no exit leaves a half-filled filter behind.
    Ref it = Ref::steal(ZvObject_GetIter(seq));
    if (!it) return nullptr;
    ZvObject* o = type->tp_allocate(type, 0);
    if (!o) return nullptr;
    Zv_INCREF(func);
    as_filter(o)->func = func;
    as_filter(o)->iterator = it.release();
    return o;
}

void filter_dealloc(ZvObject* o) {
    // Untracking comes first: a collection started by the releases below must not visit an object
    // whose fields are going away. The trashcan then bounds the native recursion when a long chain
    // of filters is freed, since dropping the iterator may destroy the next filter in line.
    _ZvObject_GC_UnTrack(o);
    ZV_TRASHCAN_BEGIN(o)
    Zv_XDECREF(as_filter(o)->func);
    Zv_XDECREF(as_filter(o)->iterator);
    Zv_TYPE(o)->tp_free(o);
    ZV_TRASHCAN_END;
}

// Reports both owned references to the cycle collector. A new field that owns an object has to be
// added here and in filter_dealloc, or cycles through it cannot be found.
int filter_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_filter(o)->iterator);
    Zv_VISIT(as_filter(o)->func);
    return 0;
}

ZvObject* filter_next(ZvObject* o) {
    // A chain of these (a map of a map of ...) recurses through the C stack per item.
    if (zv::c_stack_exhausted("")) return nullptr;
    ZvFilterInstance* lz = as_filter(o);
    ZvObject* it = lz->iterator;
    ZvUnaryFn next = Zv_TYPE(it)->tp_next;
    // For None and bool the item's own truth is the answer, so the loop skips a call per item and
    // a temporary bool object.
    bool plain_truth = lz->func == Zv_None || lz->func == reinterpret_cast<ZvObject*>(&ZvBool_Type);
    for (;;) {
        // The loop runs until an item passes, so one step may use up many inputs: with None over
        // 0, 0, 3 the first step drops both zeros and answers 3.
        ZvObject* item = next(it);
        if (!item) return nullptr;
        int ok;
        if (plain_truth) {
            ok = ZvObject_IsTrue(item);
        } else {
            ZvObject* good = ZvObject_CallFunctionObjArgs(lz->func, item, nullptr);
            if (!good) {
                Zv_DECREF(item);
                return nullptr;
            }
            ok = ZvObject_IsTrue(good);
            Zv_DECREF(good);
        }
        // A kept item passes its reference to the caller. Otherwise the item is released before
        // the test for failure, so a rejected item and a failed truth test share one release.
        if (ok > 0) return item;
        Zv_DECREF(item);
        if (ok < 0) return nullptr;
    }
}

// ---- map ------------------------------------------------------------------------------

ZvObject* map_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    if (type == &ZvMap_Type && !_ZvArg_NoKeywords("map()", kwds)) return nullptr;
    Zv_ssize_t numargs = ZvTuple_Size(args);
    if (numargs < 2) {
        ZvErr_SetString(ZvExc_TypeError, "map() must have at least two arguments.");
        return nullptr;
    }
    Ref iters = Ref::steal(ZvTuple_New(numargs - 1));
    if (!iters) return nullptr;
    // Argument 0 is the function, so the iterator for argument i sits at i - 1. If an argument is
    // not iterable, iters frees the iterators made so far together with the tuple.
    for (Zv_ssize_t i = 1; i < numargs; i++) {
        ZvObject* it = ZvObject_GetIter(ZvTuple_GET_ITEM(args, i));
        if (!it) return nullptr;
        ZvTuple_SET_ITEM(iters.get(), i - 1, it);
    }
    ZvObject* o = type->tp_allocate(type, 0);
    if (!o) return nullptr;
    as_map(o)->iterators = iters.release();
    ZvObject* func = ZvTuple_GET_ITEM(args, 0);
    Zv_INCREF(func);
    as_map(o)->func = func;
    return o;
}

void map_dealloc(ZvObject* o) {
    _ZvObject_GC_UnTrack(o);
    Zv_XDECREF(as_map(o)->iterators);
    Zv_XDECREF(as_map(o)->func);
    Zv_TYPE(o)->tp_free(o);
}

int map_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_map(o)->iterators);
    Zv_VISIT(as_map(o)->func);
    return 0;
}

ZvObject* map_next(ZvObject* o) {
    // Each input is read through ZvIter_Next, which refuses a chain too deep for the C stack.
    ZvMapInstance* lz = as_map(o);
    Zv_ssize_t n = ZvTuple_GET_SIZE(lz->iterators);
    Ref argtuple = Ref::steal(ZvTuple_New(n));
    if (!argtuple) return nullptr;
    for (Zv_ssize_t i = 0; i < n; i++) {
        // Inputs are read from left to right, and the first one to end stops the map. Items
        // already drawn in that step are lost: with inputs of 3 and 2 items, the third step takes
        // the last item of the first input and then ends.
        ZvObject* val = ZvIter_Next(ZvTuple_GET_ITEM(lz->iterators, i));
        if (!val) return nullptr;
        ZvTuple_SET_ITEM(argtuple.get(), i, val);
    }
    return ZvObject_Call(lz->func, argtuple.get(), nullptr);
}

// ---- zip ------------------------------------------------------------------------------

ZvObject* zip_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    if (type == &ZvZip_Type && !_ZvArg_NoKeywords("zip()", kwds)) return nullptr;
    Zv_ssize_t count = ZvTuple_Size(args);
    Ref iters = Ref::steal(ZvTuple_New(count));
    if (!iters) return nullptr;
    for (Zv_ssize_t i = 0; i < count; i++) {
        ZvObject* it = ZvObject_GetIter(ZvTuple_GET_ITEM(args, i));
        if (!it) {
            // Only a TypeError is reworded, to name the argument counted from 1; another error
            // raised while making the iterator reaches the caller unchanged.
            if (ZvErr_ExceptionMatches(ZvExc_TypeError))
                ZvErr_Format(ZvExc_TypeError, "zip argument #%zd must support iteration", i + 1);
            return nullptr;
        }
        ZvTuple_SET_ITEM(iters.get(), i, it);
    }
    Ref result = Ref::steal(ZvTuple_New(count));
    if (!result) return nullptr;
    // The kept tuple starts out full of None because zip_next releases the old item of each slot
    // it refills, and that release needs a real object.
    for (Zv_ssize_t i = 0; i < count; i++) {
        Zv_INCREF(Zv_None);
        ZvTuple_SET_ITEM(result.get(), i, Zv_None);
    }
    ZvObject* o = type->tp_allocate(type, 0);
    if (!o) return nullptr;
    ZvZipInstance* lz = as_zip(o);
    lz->count = count;
    lz->iterators = iters.release();
    lz->result = result.release();
    return o;
}

void zip_dealloc(ZvObject* o) {
    _ZvObject_GC_UnTrack(o);
    Zv_XDECREF(as_zip(o)->iterators);
    Zv_XDECREF(as_zip(o)->result);
    Zv_TYPE(o)->tp_free(o);
}

int zip_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_zip(o)->iterators);
    Zv_VISIT(as_zip(o)->result);
    return 0;
}

ZvObject* zip_next(ZvObject* o) {
    // A chain of these (a map of a map of ...) recurses through the C stack per item.
    if (zv::c_stack_exhausted("")) return nullptr;
    ZvZipInstance* lz = as_zip(o);
    Zv_ssize_t count = lz->count;
    // Without this test zip() with no arguments would answer empty tuples forever, as no input
    // could ever end it.
    if (count == 0) return nullptr;
    ZvObject* result = lz->result;
    // Nobody else holds the previous tuple: refill it instead of allocating one per step.
    if (Zv_REFCNT(result) == 1) {
        // The extra reference is the one handed to the caller. It also raises the count to 2 while
        // the inputs run, so a nested step on this same zip takes the allocating path below and
        // does not overwrite a half-filled tuple.
        Zv_INCREF(result);
        for (Zv_ssize_t i = 0; i < count; i++) {
            ZvObject* it = ZvTuple_GET_ITEM(lz->iterators, i);
            ZvObject* item = Zv_TYPE(it)->tp_next(it);
            if (!item) {
                Zv_DECREF(result);
                return nullptr;
            }
            ZvObject* old = ZvTuple_GET_ITEM(result, i);
            // The new item is stored before the old one is released, because the release can run
            // arbitrary code that must not find a dead object in the slot.
            ZvTuple_SET_ITEM(result, i, item);
            Zv_DECREF(old);
        }
        return result;
    }
    // The caller still holds the kept tuple, so this step gets its own. It is not stored in
    // lz->result: collecting the results in a list keeps the first tuple alive and makes later
    // steps allocate, while a loop that unpacks and drops each tuple goes on reusing one.
    result = ZvTuple_New(count);
    if (!result) return nullptr;
    for (Zv_ssize_t i = 0; i < count; i++) {
        ZvObject* it = ZvTuple_GET_ITEM(lz->iterators, i);
        ZvObject* item = Zv_TYPE(it)->tp_next(it);
        if (!item) {
            Zv_DECREF(result);
            return nullptr;
        }
        ZvTuple_SET_ITEM(result, i, item);
    }
    return result;
}

}  // namespace

extern "C" {

// The collected flag goes together with tp_visit_refs and ZvObject_GC_Del: instances carry a
// collector header, so they have to be freed through the collector's own function.
ZvTypeInstance ZvFilter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "filter",
    .tp_basicsize = sizeof(ZvFilterInstance),
    .tp_destroy = filter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "filter(function or None, iterable) --> filter object\n\nReturn an iterator yielding those "
              "items of iterable for which function(item)\nis true. If function is None, return the items that "
              "are true.",
    .tp_visit_refs = filter_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = filter_next,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = filter_new,
    .tp_free = ZvObject_GC_Del,
};

ZvTypeInstance ZvMap_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "map",
    .tp_basicsize = sizeof(ZvMapInstance),
    .tp_destroy = map_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "map(func, *iterables) --> map object\n\nMake an iterator that computes the function using "
              "arguments from\neach of the iterables.  Stops when the shortest iterable is exhausted.",
    .tp_visit_refs = map_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = map_next,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = map_new,
    .tp_free = ZvObject_GC_Del,
};

ZvTypeInstance ZvZip_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "zip",
    .tp_basicsize = sizeof(ZvZipInstance),
    .tp_destroy = zip_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "zip(iter1 [,iter2 [...]]) --> zip object\n\nReturn a zip object whose .__next__() method "
              "returns a tuple where\nthe i-th element comes from the i-th iterable argument.  The .__next__()\n"
              "method continues until the shortest iterable in the argument sequence\nis exhausted and then it "
              "raises StopIteration.",
    .tp_visit_refs = zip_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = zip_next,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = zip_new,
    .tp_free = ZvObject_GC_Del,
};

}  // extern "C"
