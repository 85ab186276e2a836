// Bound methods seen from the call paths: their free list, and taking a bound method
// apart when a call replaces it by its function and self.
#pragma once

#include "zelvan.h"

namespace zv {

inline constexpr int kMaxFreeMethods = 256;
extern ZvMethodInstance* method_free_list;  // linked through self
extern int method_free_count;

// The fields of a bound method record just taken from the free list or the allocator.
inline ZvObject* method_fill(ZvMethodInstance* im, ZvObject* function, ZvObject* self) {
    im->weak_refs = nullptr;
    Zv_INCREF(function);
    im->function = function;
    Zv_INCREF(self);
    im->self = self;
    _ZvObject_GC_TRACK(im);
    return reinterpret_cast<ZvObject*>(im);
}

// method_bind when the free list is empty: a record from the allocator.
ZvObject* method_new_fresh(ZvObject* function, ZvObject* self);

// ZvMethod_New(function, self) for a non-NULL self, inline: from the free list when it has
// a record.
inline ZvObject* method_bind(ZvObject* function, ZvObject* self) {
    ZvMethodInstance* im = method_free_list;
    if (im == nullptr) [[unlikely]]
        return method_new_fresh(function, self);
    method_free_list = reinterpret_cast<ZvMethodInstance*>(im->self);
    method_free_count--;
    im->ob_base.type = &ZvMethod_Type;
    _Zv_NewReference(reinterpret_cast<ZvObject*>(im));
    return method_fill(im, function, self);
}

// Stores new references to m's function and self and releases the caller's reference
// to m. When that reference is the only one and nothing refers to m weakly, the two
// references simply move out and the record goes back to the free list (the release
// could run no code: the caller keeps both parts alive).
inline void method_unbind(ZvObject* m, ZvObject** function, ZvObject** self) {
    auto* im = reinterpret_cast<ZvMethodInstance*>(m);
    *function = im->function;
    *self = im->self;
#ifndef ZV_TESTING
    if (m->refcount == 1 && im->weak_refs == nullptr && method_free_count < kMaxFreeMethods) [[likely]] {
        if (_ZvObject_GC_IS_TRACKED(m)) _ZvObject_GC_UNTRACK(m);
        im->self = reinterpret_cast<ZvObject*>(method_free_list);
        method_free_list = im;
        method_free_count++;
        return;
    }
#endif
    Zv_INCREF(*function);
    Zv_INCREF(*self);
    Zv_DECREF(m);
}

}  // namespace zv
