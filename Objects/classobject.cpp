// Bound methods (with their free list) and instance methods.
#include <cstddef>

#include "zelvan.h"
#include "classobject.hpp"
#include "visit_walks.hpp"

// Pairs a function with the object it is called on, and wraps callables so that reading them
// through an instance produces such a pair. Calling a bound method puts self in front of the
// arguments, while calling an instance method directly passes them on unchanged. Both types look
// up an attribute on their own type first and then on the wrapped function. Dead bound methods are
// kept on a process-wide free list, up to a limit, until ZvMethod_ClearFreeList releases them.
ZvMethodInstance* zv::method_free_list = nullptr;
// Must equal the length of the list: method_dealloc raises it with each push and
// ZvMethod_ClearFreeList lowers it with each removal.
int zv::method_free_count = 0;

namespace {

inline ZvMethodInstance* as_method(ZvObject* o) { return reinterpret_cast<ZvMethodInstance*>(o); }

void method_dealloc(ZvObject* op) {
    ZvMethodInstance* im = as_method(op);
    // A deallocation postponed by the trashcan enters this function again with the object already
    // untracked, hence the test.
    if (_ZvObject_GC_IS_TRACKED(op)) _ZvObject_GC_UNTRACK(op);
    ZV_TRASHCAN_BEGIN(op)
    if (im->weak_refs != nullptr) ZvObject_ClearWeakRefs(op);
    Zv_DECREF(im->function);
    Zv_XDECREF(im->self);
    if (zv::method_free_count < zv::kMaxFreeMethods) {
        // A dead method no longer needs self, so the field serves as the link to the next free
        // entry. The references have been dropped by now, so a listed object holds only its
        // memory.
        im->self = reinterpret_cast<ZvObject*>(zv::method_free_list);
        zv::method_free_list = im;
        zv::method_free_count++;
    } else {
        ZvObject_GC_Del(op);
    }
    ZV_TRASHCAN_END;
}

int method_traverse(ZvObject* op, ZvVisitFn visit, void* arg) {
    return zv::walk_method(op, [=](ZvObject* o) { return visit(o, arg); });
}

ZvObject* method_call(ZvObject* op, ZvObject* args, ZvObject* kwargs) {
    ZvObject* self = as_method(op)->self;
    if (self == nullptr) {
        _ZvErr_BadInternalCall("Objects/classobject", 301);
        return nullptr;
    }
    Zv_ssize_t n = ZvTuple_Size(args);
    // Builds the argument tuple with self in front: a call with (a, b) becomes (self, a, b).
    // ZvTuple_SET_ITEM takes over a reference, so each item is counted up first, and releasing the
    // tuple after the call gives them all back.
    ZvObject* full = ZvTuple_New(n + 1);
    if (full == nullptr) return nullptr;
    Zv_INCREF(self);
    ZvTuple_SET_ITEM(full, 0, self);
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* v = ZvTuple_GET_ITEM(args, i);
        Zv_INCREF(v);
        ZvTuple_SET_ITEM(full, i + 1, v);
    }
    ZvObject* result = ZvObject_Call(as_method(op)->function, full, kwargs);
    Zv_DECREF(full);
    return result;
}

ZvObject* method_descr_get(ZvObject* meth, ZvObject* obj, ZvObject*) {
    // A method that is already bound stays bound to its own self.
    if (as_method(meth)->self != nullptr) {
        Zv_INCREF(meth);
        return meth;
    }
    // With a null obj as well, ZvMethod_New reports an internal error.
    return ZvMethod_New(as_method(meth)->function, obj);
}

// Names of the method type win; everything else is looked up on the function.
ZvObject* method_getattro(ZvObject* obj, ZvObject* name) {
    ZvTypeInstance* tp = Zv_TYPE(obj);
    // The type's dictionary is filled on first use, and the lookup below depends on it.
    if (tp->tp_dict == nullptr && ZvType_Ready(tp) < 0) return nullptr;
    ZvObject* descr = _ZvType_Lookup(tp, name);
    if (descr != nullptr) {
        ZvTernaryFn f = Zv_TYPE(descr)->tp_get;
        // Descriptors such as __func__ and __self__ compute their value from the method object. A
        // plain attribute of the type is returned as it is, with a new reference.
        if (f != nullptr) return f(descr, obj, reinterpret_cast<ZvObject*>(Zv_TYPE(obj)));
        Zv_INCREF(descr);
        return descr;
    }
    // This is how a bound method shows its function's __name__ and custom attributes.
    return ZvObject_GetAttr(as_method(obj)->function, name);
}

ZvObject* method_get_doc(ZvObject* op, void*) {
    return ZvObject_GetAttrString(as_method(op)->function, "__doc__");
}

ZvObject* method_richcompare(ZvObject* self, ZvObject* other, int op) {
    if ((op != ZV_CMP_EQUAL && op != ZV_CMP_NOT_EQUAL) || !ZvMethod_Check(self) || !ZvMethod_Check(other))
        Zv_RETURN_NOTIMPLEMENTED;
    ZvMethodInstance* a = as_method(self);
    ZvMethodInstance* b = as_method(other);
    // The functions are compared first, and self only if they are equal. Self is compared by value
    // rather than identity, so the same function bound to two distinct but equal objects gives
    // equal methods.
    int eq = ZvObject_RichCompareBool(a->function, b->function, ZV_CMP_EQUAL);
    if (eq == 1) {
        // A null self equals only another null self.
        if (a->self == nullptr || b->self == nullptr)
            eq = a->self == b->self;
        else
            eq = ZvObject_RichCompareBool(a->self, b->self, ZV_CMP_EQUAL);
    }
    if (eq < 0) return nullptr;
    bool result = op == ZV_CMP_EQUAL ? eq != 0 : eq == 0;
    return ZvBool_FromLong(result);
}

Zv_hash_t method_hash(ZvObject* op) {
    ZvMethodInstance* a = as_method(op);
    // Hashes the same two fields that equality compares, so equal methods get equal hashes as long
    // as their parts do. None stands in for a null self.
    Zv_hash_t x = ZvObject_Hash(a->self ? a->self : Zv_None);
    if (x == -1) return -1;
    Zv_hash_t y = ZvObject_Hash(a->function);
    if (y == -1) return -1;
    x ^= y;
    // -1 is reserved for errors, so a real result of -1 becomes -2. For example, hashes 5 and -6
    // combine to -1 and are returned as -2.
    return x == -1 ? -2 : x;
}

// The __name__ of obj when it is a str; "?" when it is missing or not a str; NULL with
// an error for any other failure. *owned receives the reference to release.
ZvObject* name_or_question(ZvObject* obj, ZvObject** owned) {
    // Created once and kept for the life of the process. It is returned without a reference of its
    // own, so callers release only what owned received.
    static ZvObject* question = nullptr;
    if (question == nullptr && (question = ZvUnicode_InternFromString("?")) == nullptr) return nullptr;
    *owned = nullptr;
    ZvObject* name = ZvObject_GetAttrString(obj, "__name__");
    if (name == nullptr) {
        if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return nullptr;
        ZvErr_Clear();
        return question;
    }
    *owned = name;
    // A name that is not a str is still handed over through owned, so the caller releases it
    // although "?" is shown.
    return ZvUnicode_Check(name) ? name : question;
}

ZvObject* method_repr(ZvObject* op) {
    ZvMethodInstance* a = as_method(op);
    if (a->self == nullptr) {
        _ZvErr_BadInternalCall("Objects/classobject", 226);
        return nullptr;
    }
    ZvObject *class_owned, *func_owned;
    // Uses the type of self, which may be a subclass of the class that defines the function.
    ZvObject* klass = reinterpret_cast<ZvObject*>(Zv_TYPE(a->self));
    ZvObject* class_name = name_or_question(klass, &class_owned);
    if (class_name == nullptr) return nullptr;
    // The first call has already created the shared "?", so this one sets func_owned even when it
    // fails, and both releases below are valid.
    ZvObject* func_name = name_or_question(a->function, &func_owned);
    ZvObject* result = nullptr;
    if (func_name != nullptr)
        result = ZvUnicode_FromFormat("<bound method %U.%U of %R>", class_name, func_name, a->self);
    Zv_XDECREF(class_owned);
    Zv_XDECREF(func_owned);
    return result;
}

ZvObject* method_new(ZvTypeInstance*, ZvObject* args, ZvObject* kwargs) {
    if (!_ZvArg_NoKeywords("method", kwargs)) return nullptr;
    ZvObject *func, *self;
    if (!ZvArg_UnpackTuple(args, "method", 2, 2, &func, &self)) return nullptr;
    if (!ZvCallable_Check(func)) {
        ZvErr_SetString(ZvExc_TypeError, "first argument must be callable");
        return nullptr;
    }
    // The constructor called from scripts also rejects None; ZvMethod_New refuses only a null
    // self.
    if (self == Zv_None) {
        ZvErr_SetString(ZvExc_TypeError, "self must not be None");
        return nullptr;
    }
    return ZvMethod_New(func, self);
}

ZvMemberEntry method_members[] = {
    {"__func__", ZV_MEMBER_OBJECT, offsetof(ZvMethodInstance, function), ZV_MEMBER_READONLY,
     "the function (or other callable) implementing a method"},
    {"__self__", ZV_MEMBER_OBJECT, offsetof(ZvMethodInstance, self), ZV_MEMBER_READONLY,
     "the instance to which a method is bound"},
    {nullptr, 0, 0, 0, nullptr},
};

ZvGetSetEntry method_getsets[] = {
    {"__doc__", method_get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Instance methods ----------------------------------------------------------------

inline ZvInstanceMethodInstance* as_im(ZvObject* o) { return reinterpret_cast<ZvInstanceMethodInstance*>(o); }

void instancemethod_dealloc(ZvObject* op) {
    ZvObject_GC_UnTrack(op);
    // ZvInstanceMethod_New is the only place that fills function, and it does so before tracking,
    // so no null test is made here.
    Zv_DECREF(as_im(op)->function);
    ZvObject_GC_Del(op);
}

int instancemethod_traverse(ZvObject* op, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_im(op)->function);
    return 0;
}

ZvObject* instancemethod_call(ZvObject* op, ZvObject* args, ZvObject* kwargs) {
    return ZvObject_Call(as_im(op)->function, args, kwargs);
}

ZvObject* instancemethod_descr_get(ZvObject* descr, ZvObject* obj, ZvObject*) {
    ZvObject* func = as_im(descr)->function;
    // Access through the class passes no instance and yields the bare callable. For a callable c
    // wrapped as attribute f, C.f is c itself, while C().f(1) ends up calling c(instance, 1). This
    // gives binding even to callables that have no descriptor behaviour of their own.
    if (obj == nullptr) {
        Zv_INCREF(func);
        return func;
    }
    return ZvMethod_New(func, obj);
}

ZvObject* instancemethod_getattro(ZvObject* obj, ZvObject* name) {
    ZvTypeInstance* tp = Zv_TYPE(obj);
    if (tp->tp_dict == nullptr && ZvType_Ready(tp) < 0) return nullptr;
    ZvObject* descr = _ZvType_Lookup(tp, name);
    if (descr != nullptr) {
        // The same lookup order as in method_getattro: the type's own names hide those of the
        // wrapped function.
        ZvTernaryFn f = Zv_TYPE(descr)->tp_get;
        if (f != nullptr) return f(descr, obj, reinterpret_cast<ZvObject*>(Zv_TYPE(obj)));
        Zv_INCREF(descr);
        return descr;
    }
    return ZvObject_GetAttr(as_im(obj)->function, name);
}

ZvObject* instancemethod_get_doc(ZvObject* op, void*) {
    return ZvObject_GetAttrString(as_im(op)->function, "__doc__");
}

ZvObject* instancemethod_richcompare(ZvObject* self, ZvObject* other, int op) {
    // The type must match exactly. Anything else, ordering operators included, gives
    // NotImplemented, so the other operand may still answer.
    if ((op != ZV_CMP_EQUAL && op != ZV_CMP_NOT_EQUAL) || Zv_TYPE(self) != &ZvInstanceMethod_Type ||
        Zv_TYPE(other) != &ZvInstanceMethod_Type)
        Zv_RETURN_NOTIMPLEMENTED;
    int eq = ZvObject_RichCompareBool(as_im(self)->function, as_im(other)->function, ZV_CMP_EQUAL);
    if (eq < 0) return nullptr;
    return ZvBool_FromLong(op == ZV_CMP_EQUAL ? eq : !eq);
}

ZvObject* instancemethod_repr(ZvObject* op) {
    ZvObject* owned;
    ZvObject* name = name_or_question(as_im(op)->function, &owned);
    if (name == nullptr) return nullptr;
    ZvObject* r = ZvUnicode_FromFormat("<instancemethod %U at %p>", name, static_cast<void*>(op));
    Zv_XDECREF(owned);
    return r;
}

ZvObject* instancemethod_new(ZvTypeInstance*, ZvObject* args, ZvObject* kwargs) {
    if (!_ZvArg_NoKeywords("instancemethod", kwargs)) return nullptr;
    ZvObject* func;
    if (!ZvArg_UnpackTuple(args, "instancemethod", 1, 1, &func)) return nullptr;
    if (!ZvCallable_Check(func)) {
        ZvErr_SetString(ZvExc_TypeError, "first argument must be callable");
        return nullptr;
    }
    return ZvInstanceMethod_New(func);
}

ZvMemberEntry instancemethod_members[] = {
    {"__func__", ZV_MEMBER_OBJECT, offsetof(ZvInstanceMethodInstance, function), ZV_MEMBER_READONLY,
     "the function (or other callable) implementing a method"},
    {nullptr, 0, 0, 0, nullptr},
};

ZvGetSetEntry instancemethod_getsets[] = {
    {"__doc__", instancemethod_get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

namespace zv {

// Allocates new memory without looking at the free list, then leaves the setup to method_fill.
ZvObject* method_new_fresh(ZvObject* function, ZvObject* self) {
    ZvMethodInstance* im = ZvObject_GC_New(ZvMethodInstance, &ZvMethod_Type);
    if (im == nullptr) return nullptr;
    return method_fill(im, function, self);
}

}  // namespace zv

extern "C" {

ZvTypeInstance ZvMethod_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "method",
    .tp_basicsize = sizeof(ZvMethodInstance),
    .tp_destroy = method_dealloc,
    .tp_repr = method_repr,
    .tp_hash = method_hash,
    .tp_call = method_call,
    .tp_getattr_obj = method_getattro,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_doc = "method(function, instance)\n\nCreate a bound instance method object.",
    .tp_visit_refs = method_traverse,
    .tp_richcompare = method_richcompare,
    .tp_weakrefoffset = offsetof(ZvMethodInstance, weak_refs),
    .tp_member_entries = method_members,
    .tp_getset_entries = method_getsets,
    .tp_get = method_descr_get,
    .tp_new = method_new,
};

ZvTypeInstance ZvInstanceMethod_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "instancemethod",
    .tp_basicsize = sizeof(ZvInstanceMethodInstance),
    .tp_destroy = instancemethod_dealloc,
    .tp_repr = instancemethod_repr,
    .tp_call = instancemethod_call,
    .tp_getattr_obj = instancemethod_getattro,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_doc = "instancemethod(function)\n\nBind a function to a class.",
    .tp_visit_refs = instancemethod_traverse,
    .tp_richcompare = instancemethod_richcompare,
    .tp_member_entries = instancemethod_members,
    .tp_getset_entries = instancemethod_getsets,
    .tp_get = instancemethod_descr_get,
    .tp_new = instancemethod_new,
};

ZvObject* ZvMethod_New(ZvObject* func, ZvObject* self) {
    // A method without self could be neither called nor printed, since method_call and method_repr
    // both treat a null self as an internal error.
    if (self == nullptr) {
        _ZvErr_BadInternalCall("Objects/classobject", 47);
        return nullptr;
    }
    return zv::method_bind(func, self);
}

ZvObject* ZvMethod_Function(ZvObject* m) {
    if (m == nullptr || !ZvMethod_Check(m)) {
        _ZvErr_BadInternalCall("Objects/classobject", 21);
        return nullptr;
    }
    // The reference is borrowed: it stays valid through the method, and the caller must not
    // release it. ZvMethod_Self works the same way.
    return as_method(m)->function;
}

ZvObject* ZvMethod_Self(ZvObject* m) {
    if (m == nullptr || !ZvMethod_Check(m)) {
        _ZvErr_BadInternalCall("Objects/classobject", 31);
        return nullptr;
    }
    return as_method(m)->self;
}

int ZvMethod_ClearFreeList(void) {
    // The count is saved first because the loop brings it down to zero; the return value is the
    // number of objects freed.
    int freed = zv::method_free_count;
    while (zv::method_free_list) {
        ZvMethodInstance* im = zv::method_free_list;
        // The link lives inside the object, so it must be read before the memory is deleted.
        zv::method_free_list = reinterpret_cast<ZvMethodInstance*>(im->self);
        ZvObject_GC_Del(im);
        zv::method_free_count--;
    }
    return freed;
}

// Methods that die after this call can fill the list again.
void ZvMethod_Fini(void) { ZvMethod_ClearFreeList(); }

ZvObject* ZvInstanceMethod_New(ZvObject* func) {
    auto* im = ZvObject_GC_New(ZvInstanceMethodInstance, &ZvInstanceMethod_Type);
    if (im == nullptr) return nullptr;
    // Callability is not checked here; instancemethod_new does that for calls from scripts. Native
    // callers must pass a non-null func.
    Zv_INCREF(func);
    im->function = func;
    _ZvObject_GC_TRACK(im);
    return reinterpret_cast<ZvObject*>(im);
}

ZvObject* ZvInstanceMethod_Function(ZvObject* im) {
    if (im == nullptr || Zv_TYPE(im) != &ZvInstanceMethod_Type) {
        _ZvErr_BadInternalCall("Objects/classobject", 422);
        return nullptr;
    }
    // Returns a borrowed reference, as ZvMethod_Function does.
    return as_im(im)->function;
}

}  // extern "C"
