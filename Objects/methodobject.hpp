// Native functions that take their positional arguments as an array and a count: the
// call paths hand them the caller's values in place, with no argument tuple. Internal:
// such an entry's flags hold METH_VECTOR and its function is a VectorFn, cast.
#pragma once

#include "zelvan.h"

namespace zv {

inline constexpr int METH_VECTOR = 0x4000;

using VectorFn = ZvObject* (*)(ZvObject* self, ZvObject* const* args, Zv_ssize_t nargs);

inline ZvCFunctionFn vector_entry(VectorFn f) {
    return reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(f));
}

inline VectorFn vector_function(const ZvMethodEntry* e) {
    return reinterpret_cast<VectorFn>(reinterpret_cast<void (*)()>(e->function));
}

// TypeError for a count outside [min, max], in the words of ZvArg_UnpackTuple.
void arg_count_error(const char* name, Zv_ssize_t given, Zv_ssize_t min, Zv_ssize_t max);

// ZvArg_UnpackTuple over an array: out[i] = args[i] for the n given (borrowed); the
// others keep their values.
template <class... Out>
inline bool unpack_args(ZvObject* const* args, Zv_ssize_t n, const char* name, Zv_ssize_t min, Zv_ssize_t max,
                        Out**... out) {
    static_assert(sizeof...(Out) > 0);
    if (n < min || n > max) [[unlikely]] {
        arg_count_error(name, n, min, max);
        return false;
    }
    ZvObject** outs[] = {out...};
    for (Zv_ssize_t i = 0; i < n; i++) *outs[i] = args[i];
    return true;
}

// Dead bound builtin methods wait here for reuse, linked through their self field: every
// method read through an instance makes one, so creation mostly avoids the allocator.
inline constexpr int kMaxFreeCFunctions = 256;
extern ZvCFunctionInstance* cfunction_free_list;
extern int cfunction_free_count;

// A record from the free list, set up as a new builtin function with no fields yet; NULL
// when the list is empty.
inline ZvCFunctionInstance* cfunction_reuse() {
    ZvCFunctionInstance* f = cfunction_free_list;
    if (f == nullptr) return nullptr;
    cfunction_free_list = reinterpret_cast<ZvCFunctionInstance*>(f->self);
    cfunction_free_count--;
    f->ob_base.type = &ZvCFunction_Type;
    _Zv_NewReference(reinterpret_cast<ZvObject*>(f));
    return f;
}

// The fields of a builtin function record; self and module may be NULL.
inline ZvObject* cfunction_fill(ZvCFunctionInstance* f, ZvMethodEntry* entry, ZvObject* self, ZvObject* module) {
    f->entry = entry;
    Zv_XINCREF(self);
    f->self = self;
    Zv_XINCREF(module);
    f->module = module;
    _ZvObject_GC_TRACK(f);
    return reinterpret_cast<ZvObject*>(f);
}

// Where a released record goes, its references gone: the free list, or the allocator when
// the list is full.
inline void cfunction_park(ZvCFunctionInstance* f) {
    if (cfunction_free_count < kMaxFreeCFunctions) {
        f->self = reinterpret_cast<ZvObject*>(cfunction_free_list);
        cfunction_free_list = f;
        cfunction_free_count++;
    } else {
        ZvObject_GC_Del(f);
    }
}

// ZvCFunction_NewEx(entry, self, NULL) for a non-NULL self, inline: from the free list when it
// has a record.
inline ZvObject* cfunction_bind(ZvMethodEntry* entry, ZvObject* self) {
    ZvCFunctionInstance* f = cfunction_reuse();
    if (f == nullptr) [[unlikely]]
        return ZvCFunction_NewEx(entry, self, nullptr);
    return cfunction_fill(f, entry, self, nullptr);
}

// Releases the caller's reference to a builtin function or method f. When it is the last
// one, the steps of its destructor run in place (no indirect call): out of the
// collector's list, self and module released inside the destructor nesting count, the
// record back to the free list.
inline void cfunction_release(ZvObject* f) {
#ifndef ZV_TESTING
    if (f->refcount == 1 && _ZvTrash_delete_nesting < ZV_TRASHCAN_LIMIT) [[likely]] {
        auto* cf = reinterpret_cast<ZvCFunctionInstance*>(f);
        f->refcount = 0;
        if (_ZvObject_GC_IS_TRACKED(f)) _ZvObject_GC_UNTRACK(f);
        ++_ZvTrash_delete_nesting;
        Zv_XDECREF(cf->self);
        Zv_XDECREF(cf->module);
        cfunction_park(cf);
        --_ZvTrash_delete_nesting;
        if (_ZvTrash_delete_later && _ZvTrash_delete_nesting <= 0) _ZvTrash_destroy_chain();
        return;
    }
#endif
    Zv_DECREF(f);
}

}  // namespace zv
