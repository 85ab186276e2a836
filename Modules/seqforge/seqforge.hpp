// Shared pieces of the seqforge iterator module: the type records of its iterator types
// and the deallocation and traversal that most of them share.
#pragma once

#include "zelvan.h"
#include "ref.hpp"

#include <utility>

namespace seqforge {

using zv::Ref;

// The iterator types, in the order the module adds them.
extern ZvTypeInstance CombinationsType;
extern ZvTypeInstance CombinationsWithReplacementType;
extern ZvTypeInstance CycleType;
extern ZvTypeInstance DropwhileType;
extern ZvTypeInstance TakewhileType;
extern ZvTypeInstance IsliceType;
extern ZvTypeInstance StarmapType;
extern ZvTypeInstance ChainType;
extern ZvTypeInstance CompressType;
extern ZvTypeInstance FilterfalseType;
extern ZvTypeInstance CountType;
extern ZvTypeInstance ZipLongestType;
extern ZvTypeInstance PermutationsType;
extern ZvTypeInstance ProductType;
extern ZvTypeInstance RepeatType;
extern ZvTypeInstance GroupbyType;
// Readied but not added: programs only meet them as results.
extern ZvTypeInstance TeeDataType;
extern ZvTypeInstance TeeType;
extern ZvTypeInstance GrouperType;

// Splits an iterable into n iterators: the module function tee.
ZvObject* tee(ZvObject* module, ZvObject* args);

inline void xdecref(ZvObject* o) { Zv_XDECREF(o); }

// Deallocation of an iterator whose state is the object fields F: untracked first, so
// the collector never sees it half released. Releasing a field may destroy a whole
// nest of iterators, so the work goes through the trashcan.
template <class T, ZvObject* T::*... F>
void destroy_fields(ZvObject* op) {
    ZvObject_GC_UnTrack(op);
    ZV_TRASHCAN_BEGIN(op)
    T* self = reinterpret_cast<T*>(op);
    (xdecref(self->*F), ...);
    Zv_TYPE(op)->tp_free(op);
    ZV_TRASHCAN_END;
}

template <class T, ZvObject* T::*... F>
int visit_fields(ZvObject* op, ZvVisitFn visit, void* arg) {
    T* self = reinterpret_cast<T*>(op);
    int r = 0;
    ((self->*F && (r = visit(self->*F, arg)) != 0) || ...);
    return r;
}

// What tells one iterator type from another; the rest of the record is common to all.
struct IterTypeSpec {
    const char* name;
    Zv_ssize_t size;
    ZvDestroyFn destroy;
    ZvTraverseFn traverse;
    ZvUnaryFn next;
    ZvNewFn make = nullptr;
    const char* doc = nullptr;
    bool subclassable = true;
    ZvUnaryFn repr = nullptr;
    ZvMethodEntry* methods = nullptr;
    ZvInquiryFn clear = nullptr;
    Zv_ssize_t weakref_offset = 0;
};

constexpr ZvTypeInstance iter_type(const IterTypeSpec& s) {
    return ZvTypeInstance{
        .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
        .tp_name = s.name,
        .tp_basicsize = s.size,
        .tp_destroy = s.destroy,
        .tp_repr = s.repr,
        .tp_getattr_obj = ZvObject_GenericGetAttr,
        .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED | (s.subclassable ? ZV_TYPE_SUBCLASSABLE : 0),
        .tp_doc = s.doc,
        .tp_visit_refs = s.traverse,
        .tp_clear_refs = s.clear,
        .tp_weakrefoffset = s.weakref_offset,
        .tp_iter = ZvObject_SelfIter,
        .tp_next = s.next,
        .tp_method_entries = s.methods,
        .tp_new = s.make,
        .tp_free = ZvObject_GC_Del,
    };
}

// A new instance of type (a module type or a subclass), zero-filled and tracked.
template <class T>
T* alloc(ZvTypeInstance* type) {
    return reinterpret_cast<T*>(type->tp_allocate(type, 0));
}

// Result tuples handed out again while nobody else holds them: the collector may have
// stopped tracking such a tuple while it held only atomic items, and the items about to
// be stored need not be atomic.
inline void retrack(ZvObject* tuple) {
    if (!_ZvObject_GC_IS_TRACKED(tuple)) ZvObject_GC_Track(tuple);
}

}  // namespace seqforge
