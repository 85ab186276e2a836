// Builtin function objects: every native function or method seen from the language.
#include "zelvan.h"
#include "ref.hpp"
#include "methodobject.hpp"

// Builtin functions are small collected records that pair a method entry with an optional self and
// module. Creation takes a record from the free list or the allocator, fills it and tracks it;
// destruction untracks it, drops both references and parks it for reuse. Calls go through
// ZvCFunction_Call, which picks the native calling convention from the entry's flags. The free
// list is process-wide state shared with the inline helpers in the header, and parked records are
// chained through their self field, so self must be released before a record is parked.
constinit ZvCFunctionInstance* zv::cfunction_free_list = nullptr;
// Kept equal to the length of the list: each pop and push changes both, and parking stops at
// kMaxFreeCFunctions.
constinit int zv::cfunction_free_count = 0;

using zv::Ref;

namespace {

inline ZvCFunctionInstance* as_cf(ZvObject* o) { return reinterpret_cast<ZvCFunctionInstance*>(o); }

// These bits say how a function is bound, not how it takes its arguments, so the call switch masks
// them out: METH_ONE_ARG | METH_STATIC dispatches as METH_ONE_ARG.
constexpr int kBindingFlags = METH_CLASS | METH_STATIC | METH_OVERRIDE;

void cfunction_destroy(ZvObject* self) {
    ZvCFunctionInstance* f = as_cf(self);
    // Untracking comes before the releases below, which can run other code, so the collector
    // cannot meet a half-destroyed record.
    if (_ZvObject_GC_IS_TRACKED(self)) _ZvObject_GC_UNTRACK(self);
    // Bounds native stack depth when releasing self destroys a long chain of objects.
    // zv::cfunction_release repeats these steps by hand, so a change here belongs there too.
    ZV_TRASHCAN_BEGIN(self)
    Zv_XDECREF(f->self);
    Zv_XDECREF(f->module);
    zv::cfunction_park(f);
    ZV_TRASHCAN_END;
}

// The collector walks the same inline (Modules/gcmodule.cpp): keep the two in step.
int cfunction_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    if (ZvObject* s = as_cf(self)->self) {
        // A non-zero result from the visitor ends the walk and is passed back unchanged.
        if (int r = visit(s, arg)) return r;
    }
    if (ZvObject* m = as_cf(self)->module) return visit(m, arg);
    return 0;
}

ZvObject* cfunction_repr(ZvObject* self) {
    ZvCFunctionInstance* f = as_cf(self);
    // Module-level functions have their module as self, so they print as plain functions, like
    // those with no self.
    if (!f->self || ZvObject_TypeCheck(f->self, &ZvModule_Type))
        return ZvUnicode_FromFormat("<built-in function %s>", f->entry->name);
    return ZvUnicode_FromFormat("<built-in method %s of %s object at %p>", f->entry->name,
                                Zv_TYPE(f->self)->tp_name, f->self);
}

Zv_hash_t cfunction_hash(ZvObject* self) {
    ZvCFunctionInstance* f = as_cf(self);
    Zv_hash_t x = f->self ? ZvObject_Hash(f->self) : 0;
    if (x == -1) return -1;
    Zv_hash_t y = _Zv_HashPointer(reinterpret_cast<void*>(f->entry->function));
    if (y == -1) return -1;
    x ^= y;
    // -1 is reserved for errors, so a combined hash that happens to be -1 becomes -2.
    return x == -1 ? -2 : x;
}

ZvObject* cfunction_richcompare(ZvObject* a, ZvObject* b, int op) {
    if ((op != ZV_CMP_EQUAL && op != ZV_CMP_NOT_EQUAL) || !ZvCFunction_Check(a) ||
        !ZvCFunction_Check(b))
        Zv_RETURN_NOTIMPLEMENTED;
    // Self is compared by identity, so the same method taken from two equal but distinct objects
    // compares unequal.
    bool eq = as_cf(a)->self == as_cf(b)->self &&
              as_cf(a)->entry->function == as_cf(b)->entry->function;
    return ZvBool_FromLong(op == ZV_CMP_EQUAL ? eq : !eq);
}

ZvObject* cfunction_get_name(ZvObject* self, void*) {
    return ZvUnicode_FromString(as_cf(self)->entry->name);
}

ZvObject* cfunction_get_doc(ZvObject* self, void*) {
    const char* doc = as_cf(self)->entry->doc;
    if (!doc) Zv_RETURN_NONE;
    return ZvUnicode_FromString(doc);
}

ZvObject* cfunction_get_self(ZvObject* self, void*) {
    ZvObject* s = as_cf(self)->self;
    if (!s) s = Zv_None;
    Zv_INCREF(s);
    return s;
}

ZvMemberEntry cfunction_members[] = {
    {"__module__", ZV_MEMBER_OBJECT, offsetof(ZvCFunctionInstance, module), ZV_MEMBER_WRITE_RESTRICTED,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

ZvGetSetEntry cfunction_getsets[] = {
    {"__doc__", cfunction_get_doc, nullptr, nullptr, nullptr},
    {"__name__", cfunction_get_name, nullptr, nullptr, nullptr},
    {"__self__", cfunction_get_self, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" {

// There is no clear hook: a cycle from a module through its dict to a function and back is broken
// by module_clear, which drops the dict.
ZvTypeInstance ZvCFunction_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "builtin_function_or_method",
    .tp_basicsize = sizeof(ZvCFunctionInstance),
    .tp_destroy = cfunction_destroy,
    .tp_repr = cfunction_repr,
    .tp_hash = cfunction_hash,
    .tp_call = ZvCFunction_Call,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = cfunction_traverse,
    .tp_richcompare = cfunction_richcompare,
    .tp_member_entries = cfunction_members,
    .tp_getset_entries = cfunction_getsets,
};

// The entry is stored as a bare pointer, so it must outlive the function; self and module each
// gain a reference.
ZvObject* ZvCFunction_NewEx(ZvMethodEntry* entry, ZvObject* self, ZvObject* module) {
    ZvCFunctionInstance* f = zv::cfunction_reuse();
    if (f == nullptr) {
        f = ZvObject_GC_New(ZvCFunctionInstance, &ZvCFunction_Type);
        if (!f) return nullptr;
    }
    return zv::cfunction_fill(f, entry, self, module);
}

ZvObject* ZvCFunction_Call(ZvObject* func, ZvObject* args, ZvObject* kwargs) {
    ZvCFunctionInstance* f = as_cf(func);
    ZvMethodEntry* e = f->entry;
    ZvObject* self = f->self;
    // An empty keyword dict counts as no keywords. In the cases below, break leads to the keyword
    // error after the switch.
    bool has_kw = kwargs && ZvDict_Size(kwargs) > 0;
    Zv_ssize_t n = args ? ZvTuple_GET_SIZE(args) : 0;
    switch (e->flags & ~kBindingFlags) {
    case METH_POSITIONAL:
        if (has_kw) break;
        return e->function(self, args);
    case METH_POSITIONAL | METH_WITH_KEYWORDS:
        return reinterpret_cast<ZvCFunctionKwFn>(reinterpret_cast<void (*)()>(e->function))(self, args, kwargs);
    case METH_NO_ARGS:
        if (has_kw) break;
        if (n != 0) {
            ZvErr_Format(ZvExc_TypeError, "%.200s() takes no arguments (%zd given)", e->name, n);
            return nullptr;
        }
        return e->function(self, nullptr);
    case METH_ONE_ARG:
        if (has_kw) break;
        if (n != 1) {
            ZvErr_Format(ZvExc_TypeError, "%.200s() takes exactly one argument (%zd given)",
                         e->name, n);
            return nullptr;
        }
        return e->function(self, ZvTuple_GET_ITEM(args, 0));
    case zv::METH_VECTOR:
        if (has_kw) break;
        // The native function gets the tuple's own item array, borrowed for the call; with no
        // tuple it gets null and a count of 0.
        return zv::vector_function(e)(self, args ? reinterpret_cast<ZvTupleInstance*>(args)->items : nullptr, n);
    default:
        ZvErr_SetString(ZvExc_SystemError,
                        "Bad call flags in ZvCFunction_Call. METH_OLDARGS is no longer supported!");
        return nullptr;
    }
    ZvErr_Format(ZvExc_TypeError, "%.200s() takes no keyword arguments", e->name);
    return nullptr;
}

ZvCFunctionFn ZvCFunction_GetFunction(ZvObject* func) {
    if (!func || !ZvCFunction_Check(func)) {
        ZV_BAD_INTERNAL_CALL();
        return nullptr;
    }
    return as_cf(func)->entry->function;
}

ZvObject* ZvCFunction_GetSelf(ZvObject* func) {
    if (!func || !ZvCFunction_Check(func)) {
        ZV_BAD_INTERNAL_CALL();
        return nullptr;
    }
    // The reference is borrowed, and NULL is also the valid answer for a function without self, in
    // which case no error is set.
    return as_cf(func)->self;
}

int ZvCFunction_GetFlags(ZvObject* func) {
    if (!func || !ZvCFunction_Check(func)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    return as_cf(func)->entry->flags;
}

}  // extern "C"

extern "C" {

int ZvCFunction_ClearFreeList(void) {
    int freed = zv::cfunction_free_count;
    while (zv::cfunction_free_list) {
        ZvCFunctionInstance* f = zv::cfunction_free_list;
        // The link lives inside the record, so it must be read before the record is freed.
        zv::cfunction_free_list = reinterpret_cast<ZvCFunctionInstance*>(f->self);
        ZvObject_GC_Del(f);
    }
    zv::cfunction_free_count = 0;
    return freed;
}

void ZvCFunction_Fini(void) { (void)ZvCFunction_ClearFreeList(); }

}  // extern "C"
