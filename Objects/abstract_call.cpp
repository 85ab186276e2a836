// Calls of any callable (argument tuples, value-building formats, NULL-terminated
// object lists, methods by name), format(), and isinstance/issubclass with their
// metaclass hooks and the __bases__/__class__ fallback for class-like objects.
#include <cstdarg>
#include <utility>

#include "abstract_common.hpp"
#include "recursion_guard.hpp"
#include "typeobject.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;
using zv::null_error;

namespace {

ZvObject* interned(ZvObject** cache, const char* text) {
    if (!*cache) *cache = ZvUnicode_InternFromString(text);
    return *cache;
}

// Takes over args (NULL: building it failed): a tuple is the argument list, any other
// value becomes the single argument.
ZvObject* call_function_tail(ZvObject* callable, ZvObject* args) {
    if (!args) return nullptr;
    Ref owned = Ref::steal(args);
    if (!ZvTuple_Check(args)) {
        Ref tuple = Ref::steal(ZvTuple_New(1));
        if (!tuple) return nullptr;
        ZvTuple_SET_ITEM(tuple.get(), 0, owned.release());
        owned = std::move(tuple);
    }
    return ZvObject_Call(callable, owned.get(), nullptr);
}

using VaBuilder = ZvObject* (*)(const char*, va_list);

ZvObject* build_args(const char* format, va_list va, VaBuilder build) {
    if (!format || !*format) return ZvTuple_New(0);
    return build(format, va);
}

ZvObject* objargs_mktuple(va_list va) {
    va_list count_va;
    va_copy(count_va, va);
    Zv_ssize_t n = 0;
    while (va_arg(count_va, ZvObject*)) ++n;
    va_end(count_va);
    ZvObject* tuple = ZvTuple_New(n);
    if (!tuple) return nullptr;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        ZvObject* item = va_arg(va, ZvObject*);
        Zv_INCREF(item);
        ZvTuple_SET_ITEM(tuple, i, item);
    }
    return tuple;
}

// The method for ZvObject_CallMethod and its twin: a failed lookup becomes AttributeError
// naming the method alone.
Ref method_for_call(ZvObject* o, const char* name) {
    Ref method = Ref::steal(ZvObject_GetAttrString(o, name));
    if (!method) {
        ZvErr_SetString(ZvExc_AttributeError, name);
        return nullptr;
    }
    if (!ZvCallable_Check(method.get())) {
        zv::type_error("attribute of type '%.200s' is not callable", method.get());
        return nullptr;
    }
    return method;
}

// ---- isinstance and issubclass ------------------------------------------------------

// The __bases__ of a class-like object: a tuple, or NULL (with an error only when the
// read failed with something other than AttributeError).
Ref abstract_get_bases(ZvObject* obj) {
    static ZvObject* bases_name;
    if (!interned(&bases_name, "__bases__")) return nullptr;
    ZvThreadState* ts = _ZvThreadState_Current;
    char exempt = ts ? ts->recursion_exempt : 0;
    if (ts) ts->recursion_exempt = 1;
    Ref bases = Ref::steal(ZvObject_GetAttr(obj, bases_name));
    if (ts) ts->recursion_exempt = exempt;
    if (!bases) {
        if (ZvErr_ExceptionMatches(ZvExc_AttributeError)) ZvErr_Clear();
        return nullptr;
    }
    if (!ZvTuple_Check(bases.get())) return nullptr;
    return bases;
}

int check_class(ZvObject* obj, const char* message) {
    if (abstract_get_bases(obj)) return 1;
    if (!ZvErr_Occurred()) ZvErr_SetString(ZvExc_TypeError, message);
    return 0;
}

int abstract_issubclass(ZvObject* derived, ZvObject* cls) {
    Ref hold;  // keeps the current single base alive while the loop climbs
    for (;;) {
        if (derived == cls) return 1;
        Ref bases = abstract_get_bases(derived);
        if (!bases) return ZvErr_Occurred() ? -1 : 0;
        Zv_ssize_t n = ZvTuple_GET_SIZE(bases.get());
        if (n == 0) return 0;
        if (n == 1) {
            // A loop, not a recursion: long single-inheritance chains use no native stack.
            derived = ZvTuple_GET_ITEM(bases.get(), 0);
            hold = std::move(bases);
            continue;
        }
        for (Zv_ssize_t i = 0; i < n; ++i) {
            int r = abstract_issubclass(ZvTuple_GET_ITEM(bases.get(), i), cls);
            if (r != 0) return r;
        }
        return 0;
    }
}

ZvObject* class_of(ZvObject* inst) {
    static ZvObject* class_name;
    if (!interned(&class_name, "__class__")) return nullptr;
    return ZvObject_GetAttr(inst, class_name);
}

// True when inst.__class__ is known to be its type without the lookup: the generic
// attribute lookup and object's own __class__ descriptor, which as a data descriptor
// wins over the instance dict.
bool class_is_type(ZvObject* inst) {
    static ZvObject* class_name;
    ZvTypeInstance* type = Zv_TYPE(inst);
    if (type->tp_getattr_obj != ZvObject_GenericGetAttr || type->tp_dict == nullptr) return false;
    if (!interned(&class_name, "__class__")) {
        ZvErr_Clear();
        return false;
    }
    ZvObject* descr = zv::type_lookup(type, class_name);
    return descr != nullptr && zv::is_descr_of(descr, &ZvGetSetDescr_Type, zv::object_class_entry);
}

int recursive_isinstance(ZvObject* inst, ZvObject* cls) {
    if (ZvType_Check(cls)) {
        ZvTypeInstance* type = reinterpret_cast<ZvTypeInstance*>(cls);
        if (zv::is_subtype(Zv_TYPE(inst), type)) return 1;
        if (class_is_type(inst)) return 0;
        Ref c = Ref::steal(class_of(inst));
        if (!c) {
            ZvErr_Clear();
            return 0;
        }
        if (c.get() != reinterpret_cast<ZvObject*>(Zv_TYPE(inst)) && ZvType_Check(c.get()))
            return ZvType_IsSubtype(reinterpret_cast<ZvTypeInstance*>(c.get()), type);
        return 0;
    }
    if (!check_class(cls, "isinstance() arg 2 must be a class, type, or tuple of classes and types"))
        return -1;
    Ref c = Ref::steal(class_of(inst));
    if (!c) {
        ZvErr_Clear();
        return 0;
    }
    return abstract_issubclass(c.get(), cls);
}

int recursive_issubclass(ZvObject* derived, ZvObject* cls) {
    if (ZvType_Check(cls) && ZvType_Check(derived))
        return ZvType_IsSubtype(reinterpret_cast<ZvTypeInstance*>(derived),
                                reinterpret_cast<ZvTypeInstance*>(cls));
    if (!check_class(derived, "issubclass() arg 1 must be a class")) return -1;
    if (!check_class(cls, "issubclass() arg 2 must be a class or tuple of classes")) return -1;
    return abstract_issubclass(derived, cls);
}

// The shared shape of isinstance and issubclass: tuples item by item, then the hook of
// cls's type, then the plain test. When the hook is type's own method (own_entry) the
// plain test runs directly, inside the same two recursion levels the call through the
// bound method would have counted.
int check_with_hook(ZvObject* subject, ZvObject* cls, const char* hook, ZvObject** hook_cache,
                    const char* where, int (*self)(ZvObject*, ZvObject*),
                    int (*plain)(ZvObject*, ZvObject*), const ZvMethodEntry* own_entry) {
    if (ZvTuple_Check(cls)) {
        if (zv::enter_recursive_call(where)) return -1;
        int r = 0;
        for (Zv_ssize_t i = 0, n = ZvTuple_GET_SIZE(cls); i < n; ++i) {
            r = self(subject, ZvTuple_GET_ITEM(cls, i));
            if (r != 0) break;
        }
        zv::leave_recursive_call();
        return r;
    }
    if (*hook_cache != nullptr) {
        ZvObject* descr = zv::type_lookup(Zv_TYPE(cls), *hook_cache);
        if (descr != nullptr && zv::is_descr_of(descr, &ZvMethodDescr_Type, own_entry)) {
            if (zv::enter_recursive_call(where)) return -1;
            int r = -1;
            if (!zv::enter_recursive_call(" while calling a Zelvan object")) {
                r = plain(subject, cls);
                zv::leave_recursive_call();
            }
            zv::leave_recursive_call();
            return r;
        }
    }
    Ref checker = Ref::steal(_ZvObject_LookupSpecial(cls, hook, hook_cache));
    if (checker) {
        if (zv::enter_recursive_call(where)) return -1;
        Ref res = Ref::steal(ZvObject_CallFunctionObjArgs(checker.get(), subject, nullptr));
        zv::leave_recursive_call();
        if (!res) return -1;
        return ZvObject_IsTrue(res.get());
    }
    if (ZvErr_Occurred()) return -1;
    return plain(subject, cls);
}

}  // namespace

extern "C" {

// ---- Calls -----------------------------------------------------------------------------

ZvObject* ZvObject_Call(ZvObject* callable, ZvObject* args, ZvObject* kwargs) {
    ZvTernaryFn call = Zv_TYPE(callable)->tp_call;
    if (!call) return zv::type_error("'%.200s' object is not callable", callable);
    if (zv::enter_recursive_call(" while calling a Zelvan object")) return nullptr;
    ZvObject* r = call(callable, args, kwargs);
    zv::leave_recursive_call();
    if (!r && !ZvErr_Occurred())
        ZvErr_SetString(ZvExc_SystemError, "NULL result without error in ZvObject_Call");
    return r;
}

ZvObject* ZvObject_CallObject(ZvObject* callable, ZvObject* args) {
    return ZvEval_CallObjectWithKeywords(callable, args, nullptr);
}

ZvObject* ZvObject_CallFunction(ZvObject* callable, const char* format, ...) {
    if (!callable) return null_error();
    va_list va;
    va_start(va, format);
    ZvObject* args = build_args(format, va, Zv_VaBuildValue);
    va_end(va);
    return call_function_tail(callable, args);
}

ZvObject* _ZvObject_CallFunction_SizeT(ZvObject* callable, const char* format, ...) {
    if (!callable) return null_error();
    va_list va;
    va_start(va, format);
    ZvObject* args = build_args(format, va, _Zv_VaBuildValue_SizeT);
    va_end(va);
    return call_function_tail(callable, args);
}

ZvObject* ZvObject_CallMethod(ZvObject* o, const char* name, const char* format, ...) {
    if (!o || !name) return null_error();
    Ref method = method_for_call(o, name);
    if (!method) return nullptr;
    va_list va;
    va_start(va, format);
    ZvObject* args = build_args(format, va, Zv_VaBuildValue);
    va_end(va);
    return call_function_tail(method.get(), args);
}

ZvObject* _ZvObject_CallMethod_SizeT(ZvObject* o, const char* name, const char* format, ...) {
    if (!o || !name) return null_error();
    Ref method = method_for_call(o, name);
    if (!method) return nullptr;
    va_list va;
    va_start(va, format);
    ZvObject* args = build_args(format, va, _Zv_VaBuildValue_SizeT);
    va_end(va);
    return call_function_tail(method.get(), args);
}

ZvObject* ZvObject_CallFunctionObjArgs(ZvObject* callable, ...) {
    if (!callable) return null_error();
    va_list va;
    va_start(va, callable);
    Ref args = Ref::steal(objargs_mktuple(va));
    va_end(va);
    if (!args) return nullptr;
    return ZvObject_Call(callable, args.get(), nullptr);
}

ZvObject* ZvObject_CallMethodObjArgs(ZvObject* o, ZvObject* name, ...) {
    if (!o || !name) return null_error();
    Ref method = Ref::steal(ZvObject_GetAttr(o, name));
    if (!method) return nullptr;
    va_list va;
    va_start(va, name);
    Ref args = Ref::steal(objargs_mktuple(va));
    va_end(va);
    if (!args) return nullptr;
    return ZvObject_Call(method.get(), args.get(), nullptr);
}

// ---- isinstance, issubclass ------------------------------------------------------------

int ZvObject_IsInstance(ZvObject* inst, ZvObject* cls) {
    if (reinterpret_cast<ZvObject*>(Zv_TYPE(inst)) == cls) return 1;
    // A class whose metaclass is type itself has type's own hook (no program can change
    // type's dict): the plain test, inside the two recursion levels the hook's call counts,
    // taken at once when neither can reach the limit.
    if (Zv_TYPE(cls) == &ZvType_Type) {
        ZvThreadState* ts = _ZvThreadState_Current;
        if (ts && ts->recursion_level + 2 <= _Zv_CheckRecursionLimit) [[likely]] {
            ts->recursion_level += 2;
            int r = recursive_isinstance(inst, cls);
            int limit = _Zv_CheckRecursionLimit;
            int low_water = limit > 100 ? limit - 50 : 3 * (limit >> 2);
            if ((ts->recursion_level -= 2) < low_water) ts->recursion_overflow = 0;
            return r;
        }
    }
    static ZvObject* hook_name;
    return check_with_hook(inst, cls, "__instancecheck__", &hook_name, " in __instancecheck__",
                           ZvObject_IsInstance, recursive_isinstance, zv::type_instancecheck_entry);
}

int ZvObject_IsSubclass(ZvObject* derived, ZvObject* cls) {
    static ZvObject* hook_name;
    return check_with_hook(derived, cls, "__subclasscheck__", &hook_name, " in __subclasscheck__",
                           ZvObject_IsSubclass, recursive_issubclass, zv::type_subclasscheck_entry);
}

int _ZvObject_RealIsInstance(ZvObject* inst, ZvObject* cls) { return recursive_isinstance(inst, cls); }

int _ZvObject_RealIsSubclass(ZvObject* derived, ZvObject* cls) {
    return recursive_issubclass(derived, cls);
}

// ---- format() ------------------------------------------------------------------------------

ZvObject* ZvObject_Format(ZvObject* obj, ZvObject* spec) {
    static ZvObject* format_name;
    if (!format_name) {
        format_name = ZvUnicode_FromString("__format__");
        if (!format_name) return nullptr;
    }
    Ref empty;
    if (!spec) {
        empty = Ref::steal(ZvUnicode_FromString(""));
        if (!empty) return nullptr;
        spec = empty.get();
    }
    ZvTypeInstance* type = Zv_TYPE(obj);
    if (!type->tp_dict && ZvType_Ready(type) < 0) return nullptr;
    ZvObject* method = _ZvType_Lookup(type, format_name);
    if (!method) {
        ZvErr_Format(ZvExc_TypeError, "Type %.100s doesn't define __format__", type->tp_name);
        return nullptr;
    }
    Ref hold = Ref::borrow(method);  // the call may change the type's dict
    ZvObject* r = ZvObject_CallFunctionObjArgs(method, obj, spec, nullptr);
    if (r && !ZvUnicode_Check(r)) {
        Zv_DECREF(r);
        ZvErr_SetString(ZvExc_TypeError, "__format__ method did not return string");
        return nullptr;
    }
    return r;
}

}  // extern "C"
