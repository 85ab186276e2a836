// The object header: exported reference counting, instance allocation and
// initialisation, and the deferred-deallocation chain of nested containers.
#include <cstdio>

#include "zelvan.h"

extern "C" {

int _ZvTrash_delete_nesting = 0;
ZvObject* _ZvTrash_delete_later = nullptr;

}  // extern "C"

namespace {

#ifdef ZV_TESTING
Zv_ssize_t live_objects = 0;
#endif

inline void new_reference(ZvObject* o) {
#ifdef ZV_TESTING
    _Zv_NewReference(o);
#else
    o->refcount = 1;
#endif
}

// basic + n * item, rounded up to 8; false on overflow.
inline bool var_size(ZvTypeInstance* type, Zv_ssize_t n, size_t* out) {
    size_t items, total;
    if (n < 0 || __builtin_mul_overflow(static_cast<size_t>(n), static_cast<size_t>(type->tp_itemsize), &items) ||
        __builtin_add_overflow(items, static_cast<size_t>(type->tp_basicsize), &total) ||
        __builtin_add_overflow(total, size_t{7}, &total) || total > static_cast<size_t>(ZV_SSIZE_T_MAX))
        return false;
    *out = total & ~size_t{7};
    return true;
}

}  // namespace

extern "C" {

void Zv_IncRef(ZvObject* o) {
    if (o) Zv_INCREF(o);
}

void Zv_DecRef(ZvObject* o) {
    if (o) Zv_DECREF(o);
}

void _Zv_Dealloc(ZvObject* o) {
#ifdef ZV_TESTING
    --live_objects;
#endif
    o->type->tp_destroy(o);
}

#ifdef ZV_TESTING
void _Zv_NewReference(ZvObject* o) {
    o->refcount = 1;
    ++live_objects;
}
#endif

Zv_ssize_t _Zv_LiveObjects(void) {
#ifdef ZV_TESTING
    return live_objects;
#else
    return -1;
#endif
}

ZvObject* ZvObject_Init(ZvObject* mem, ZvTypeInstance* type) {
    if (!mem) return ZvErr_NoMemory();
    mem->type = type;
    new_reference(mem);
    return mem;
}

ZvVarSizeObject* ZvObject_InitVar(ZvVarSizeObject* mem, ZvTypeInstance* type, Zv_ssize_t n) {
    if (!mem) return reinterpret_cast<ZvVarSizeObject*>(ZvErr_NoMemory());
    mem->item_count = n;
    mem->base.type = type;
    new_reference(&mem->base);
    return mem;
}

ZvObject* _ZvObject_New(ZvTypeInstance* type) {
    auto* o = static_cast<ZvObject*>(ZvObject_Malloc(static_cast<size_t>(type->tp_basicsize)));
    return ZvObject_Init(o, type);
}

ZvVarSizeObject* _ZvObject_NewVar(ZvTypeInstance* type, Zv_ssize_t n) {
    size_t size;
    if (!var_size(type, n, &size)) return reinterpret_cast<ZvVarSizeObject*>(ZvErr_NoMemory());
    return ZvObject_InitVar(static_cast<ZvVarSizeObject*>(ZvObject_Malloc(size)), type, n);
}

ZvObject* ZvType_GenericAlloc(ZvTypeInstance* type, Zv_ssize_t n) {
    // One spare zeroed item: a class's member array ends with it.
    size_t size;
    if (n < 0) {
        ZV_BAD_INTERNAL_CALL();
        return nullptr;
    }
    if (n == ZV_SSIZE_T_MAX || !var_size(type, n + 1, &size)) return ZvErr_NoMemory();
    bool collected = ZvType_IS_COLLECTED(type);
    void* mem = collected ? _ZvObject_GC_Malloc(size) : ZvObject_Malloc(size);
    if (!mem) return ZvErr_NoMemory();
    __builtin_memset(mem, 0, size);
    auto* o = static_cast<ZvObject*>(mem);
    if (type->tp_flags & ZV_TYPE_HEAP) Zv_INCREF(type);
    o->type = type;
    new_reference(o);
    if (type->tp_itemsize) reinterpret_cast<ZvVarSizeObject*>(o)->item_count = n;
    if (collected) {
        // Tracked at once, the same steps as ZvObject_GC_Track.
        if (ZV_AS_GC(o)->refs != ZV_GC_UNTRACKED) Zv_FatalError("GC object already tracked");
        _ZvObject_GC_TRACK(o);
    }
    return o;
}

ZvObject* ZvType_GenericNew(ZvTypeInstance* type, ZvObject*, ZvObject*) {
    return type->tp_allocate(type, 0);
}

// The object's collector header is free while it is untracked: its "previous" word
// links the chain, so parking an object never allocates.
void _ZvTrash_deposit_object(ZvObject* o) {
    ZvGCHeader* g = ZV_AS_GC(o);
    g->prev = reinterpret_cast<ZvGCHeader*>(_ZvTrash_delete_later);
    _ZvTrash_delete_later = o;
}

void _ZvTrash_destroy_chain(void) {
    while (_ZvTrash_delete_later) {
        ZvObject* o = _ZvTrash_delete_later;
        ZvDestroyFn destroy = o->type->tp_destroy;
        _ZvTrash_delete_later = reinterpret_cast<ZvObject*>(ZV_AS_GC(o)->prev);
        // The destructor runs at nesting 1, so whatever it parks is drained here, not
        // by a nested drain.
        ++_ZvTrash_delete_nesting;
        destroy(o);
        --_ZvTrash_delete_nesting;
    }
}

void _Zv_BreakPoint(void) {}

void _ZvObject_Dump(ZvObject* o) {
    if (!o) {
        std::fputs("NULL\n", stderr);
        return;
    }
    std::fputs("object  : ", stderr);
    ZvGILState_STATE gil = ZvGILState_Ensure();
    (void)ZvObject_Print(o, stderr, 0);
    ZvGILState_Release(gil);
    std::fprintf(stderr, "\ntype    : %s\nrefcount: %ld\naddress : %p\n",
                 o->type ? o->type->tp_name : "NULL", static_cast<long>(o->refcount),
                 static_cast<void*>(o));
}

}  // extern "C"
