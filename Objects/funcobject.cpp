// Function objects with their computed attributes, and the classmethod wrapper.
#include <cstddef>

#include "zelvan.h"
#include "funcobject.hpp"
#include "classobject.hpp"
#include "visit_walks.hpp"

namespace {

// Implements function objects and the classmethod wrapper as two type tables plus a C API for
// creating and changing them. Calls through the type slot reach zv::function_call_array, which
// lays out defaults and keyword arguments as flat arrays for ZvEval_EvalCodeEx. Attribute access
// goes through the member and getset tables, whose setters check the value and then swap the field
// through replace_field. In a function, code, globals and name are non-null from creation on,
// while an absent default, closure or annotation is stored as null and shown to scripts as None.
inline ZvFunctionInstance* as_func(ZvObject* o) { return reinterpret_cast<ZvFunctionInstance*>(o); }

// Sets the internal-call error and returns null, so getters can return its result directly;
// setters returning int discard it with a comma and return -1.
ZvObject* bad_call(int line) {
    _ZvErr_BadInternalCall("Objects/funcobject", line);
    return nullptr;
}

// Untracking comes first so that the collector can't walk the function while its fields are being
// released. Weak references are cleared while the fields are still intact. Code, globals and name
// are released without a null test because creation fills them and their setters refuse null; the
// other fields may be null.
void func_dealloc(ZvObject* op) {
    ZvFunctionInstance* f = as_func(op);
    ZvObject_GC_UnTrack(op);
    if (f->weak_refs != nullptr) ZvObject_ClearWeakRefs(op);
    Zv_DECREF(f->code);
    Zv_DECREF(f->globals);
    Zv_XDECREF(f->module);
    Zv_DECREF(f->name);
    Zv_XDECREF(f->defaults);
    Zv_XDECREF(f->kwdefaults);
    Zv_XDECREF(f->doc);
    Zv_XDECREF(f->dict);
    Zv_XDECREF(f->closure);
    Zv_XDECREF(f->annotations);
    ZvObject_GC_Del(op);
}

// The lambda folds the visitor and its argument into the one-parameter callable that the shared
// walk takes.
int func_traverse(ZvObject* op, ZvVisitFn visit, void* arg) {
    return zv::walk_function(op, [=](ZvObject* o) { return visit(o, arg); });
}

ZvObject* func_repr(ZvObject* op) {
    return ZvUnicode_FromFormat("<function %U at %p>", as_func(op)->name, static_cast<void*>(op));
}

// Passes the tuple's own item array on without copying, so args has to stay alive until the call
// returns.
ZvObject* function_call(ZvObject* func, ZvObject* args, ZvObject* kwargs) {
    return zv::function_call_array(func, reinterpret_cast<ZvTupleInstance*>(args)->items,
                                   static_cast<int>(ZvTuple_GET_SIZE(args)), kwargs);
}

}  // namespace

// Returns what the evaluator returns, null meaning an exception is set. The argv array is borrowed
// from the caller. Defaults are handed over as a pointer into the defaults tuple, or as null with
// a count of 0 when there are none.
ZvObject* zv::function_call_array(ZvObject* func, ZvObject** argv, int argc, ZvObject* kwargs) {
    ZvFunctionInstance* f = as_func(func);
    ZvObject** defs = nullptr;
    int ndefs = 0;
    if (f->defaults != nullptr && ZvTuple_Check(f->defaults)) {
        defs = reinterpret_cast<ZvTupleInstance*>(f->defaults)->items;
        ndefs = static_cast<int>(ZvTuple_GET_SIZE(f->defaults));
    }
    ZvObject* kwtuple = nullptr;
    ZvObject** kws = nullptr;
    int nk = 0;
    // The dict is flattened into a tuple of alternating keys and values. For {a: 1, b: 2}, n is 2,
    // the tuple gets 4 slots holding a, 1, b, 2, and nk ends as 2, since it counts pairs and not
    // slots.
    if (kwargs != nullptr && ZvDict_Check(kwargs)) {
        Zv_ssize_t n = ZvDict_Size(kwargs);
        kwtuple = ZvTuple_New(2 * n);
        if (kwtuple == nullptr) return nullptr;
        kws = reinterpret_cast<ZvTupleInstance*>(kwtuple)->items;
        Zv_ssize_t pos = 0, i = 0;
        ZvObject *k, *v;
        // The bound on i keeps the writes inside the tuple whatever the dict iteration yields. The
        // tuple takes its own references because ZvDict_Next lends them, so keys and values
        // survive the call even if the dict changes.
        while (i < 2 * n && ZvDict_Next(kwargs, &pos, &k, &v)) {
            Zv_INCREF(k);
            Zv_INCREF(v);
            kws[i] = k;
            kws[i + 1] = v;
            i += 2;
        }
        nk = static_cast<int>(i / 2);
    }
    ZvObject* result = ZvEval_EvalCodeEx(reinterpret_cast<ZvCodeInstance*>(f->code), f->globals, nullptr,
                                         argv, argc, kws, nk, defs, ndefs,
                                         f->kwdefaults, f->closure);
    // Runs on success and failure alike, and accepts the null left when no keywords were given.
    Zv_XDECREF(kwtuple);
    return result;
}

namespace {

// Looking a function up on a class passes no instance, and the plain function comes back as a new
// reference. With an instance the result is a bound method. None counts as no instance here.
ZvObject* func_descr_get(ZvObject* func, ZvObject* obj, ZvObject*) {
    if (obj == Zv_None || obj == nullptr) {
        Zv_INCREF(func);
        return func;
    }
    return zv::method_bind(func, obj);
}

// ---- Computed attributes ------------------------------------------------------------------

ZvObject* func_get_code(ZvObject* op, void*) {
    Zv_INCREF(as_func(op)->code);
    return as_func(op)->code;
}

// The function keeps its closure when its code is swapped, so the new code must have as many free
// variables as the closure has cells. With a closure of 1 cell and code with 0 free variables,
// this raises ValueError and changes nothing. A null value means the attribute is being deleted,
// which is refused.
int func_set_code(ZvObject* op, ZvObject* value, void*) {
    ZvFunctionInstance* f = as_func(op);
    if (value == nullptr || !ZvCode_Check(value)) {
        ZvErr_SetString(ZvExc_TypeError, "__code__ must be set to a code object");
        return -1;
    }
    Zv_ssize_t nfree = ZvTuple_GET_SIZE(reinterpret_cast<ZvCodeInstance*>(value)->co_freevars);
    Zv_ssize_t nclosure = f->closure == nullptr ? 0 : ZvTuple_GET_SIZE(f->closure);
    if (nclosure != nfree) {
        ZvErr_Format(ZvExc_ValueError, "%U() requires a code object with %zd free vars, not %zd", f->name,
                     nclosure, nfree);
        return -1;
    }
    // The old code is released after the new one is stored, because a release can run other code
    // that may look at this function.
    ZvObject* old = f->code;
    Zv_INCREF(value);
    f->code = value;
    Zv_DECREF(old);
    return 0;
}

// Turns a null field into None for the reader and returns a new reference either way; the field
// itself stays null.
ZvObject* none_or(ZvObject* v) {
    if (v == nullptr) v = Zv_None;
    Zv_INCREF(v);
    return v;
}

ZvObject* func_get_defaults(ZvObject* op, void*) { return none_or(as_func(op)->defaults); }

// Takes a reference to value, stores it, and only then releases the old object. That order keeps
// the field valid if the release runs other code, and makes storing the same object again
// harmless. A null value empties the field. The result is 0 in every case so that setters can
// return it directly.
int replace_field(ZvObject** field, ZvObject* value) {
    ZvObject* old = *field;
    Zv_XINCREF(value);
    *field = value;
    Zv_XDECREF(old);
    return 0;
}

// Deleting the attribute and assigning None both store null, which function_call_array reads as no
// defaults.
int func_set_defaults(ZvObject* op, ZvObject* value, void*) {
    if (value == Zv_None) value = nullptr;
    if (value != nullptr && !ZvTuple_Check(value)) {
        ZvErr_SetString(ZvExc_TypeError, "__defaults__ must be set to a tuple object");
        return -1;
    }
    return replace_field(&as_func(op)->defaults, value);
}

ZvObject* func_get_kwdefaults(ZvObject* op, void*) { return none_or(as_func(op)->kwdefaults); }

// Follows the same rule as the positional defaults, except that the value must be a dict; null is
// passed to the evaluator as it stands.
int func_set_kwdefaults(ZvObject* op, ZvObject* value, void*) {
    if (value == Zv_None) value = nullptr;
    if (value != nullptr && !ZvDict_Check(value)) {
        ZvErr_SetString(ZvExc_TypeError, "__kwdefaults__ must be set to a dict object");
        return -1;
    }
    return replace_field(&as_func(op)->kwdefaults, value);
}

// The dict is made on first read and kept in the function, so entries the caller adds to it
// persist. If creation fails the field stays null and a later read tries again.
ZvObject* func_get_annotations(ZvObject* op, void*) {
    ZvFunctionInstance* f = as_func(op);
    if (f->annotations == nullptr && (f->annotations = ZvDict_New()) == nullptr) return nullptr;
    Zv_INCREF(f->annotations);
    return f->annotations;
}

int func_set_annotations(ZvObject* op, ZvObject* value, void*) {
    if (value == Zv_None) value = nullptr;
    if (value != nullptr && !ZvDict_Check(value)) {
        ZvErr_SetString(ZvExc_TypeError, "__annotations__ must be set to a dict object");
        return -1;
    }
    return replace_field(&as_func(op)->annotations, value);
}

// Created on demand like the annotations. The type's tp_dictoffset names this same field, so
// generic attribute access and __dict__ share one dict.
ZvObject* func_get_dict(ZvObject* op, void*) {
    ZvFunctionInstance* f = as_func(op);
    if (f->dict == nullptr && (f->dict = ZvDict_New()) == nullptr) return nullptr;
    Zv_INCREF(f->dict);
    return f->dict;
}

// Stricter than the other dict setters: deletion is an error, and None is rejected as a non-dict
// instead of emptying the field.
int func_set_dict(ZvObject* op, ZvObject* value, void*) {
    if (value == nullptr) {
        ZvErr_SetString(ZvExc_TypeError, "function's dictionary may not be deleted");
        return -1;
    }
    if (!ZvDict_Check(value)) {
        ZvErr_SetString(ZvExc_TypeError, "setting function's dictionary to a non-dict");
        return -1;
    }
    return replace_field(&as_func(op)->dict, value);
}

ZvObject* func_get_name(ZvObject* op, void*) {
    Zv_INCREF(as_func(op)->name);
    return as_func(op)->name;
}

// Refusing deletion and non-strings keeps name a non-null string, which func_repr, func_get_name
// and func_dealloc use without a null test.
int func_set_name(ZvObject* op, ZvObject* value, void*) {
    if (value == nullptr || !ZvUnicode_Check(value)) {
        ZvErr_SetString(ZvExc_TypeError, "__name__ must be set to a string object");
        return -1;
    }
    return replace_field(&as_func(op)->name, value);
}

// Fields exposed directly by offset, with no check on the value's type. The closure and globals
// are read-only; a replaced closure could stop matching the free variables of the code. The null
// entry ends the table.
ZvMemberEntry func_members[] = {
    {"__closure__", ZV_MEMBER_OBJECT, offsetof(ZvFunctionInstance, closure),
     ZV_MEMBER_READONLY | ZV_MEMBER_READ_RESTRICTED | ZV_MEMBER_WRITE_RESTRICTED, nullptr},
    {"__doc__", ZV_MEMBER_OBJECT, offsetof(ZvFunctionInstance, doc), ZV_MEMBER_WRITE_RESTRICTED, nullptr},
    {"__globals__", ZV_MEMBER_OBJECT, offsetof(ZvFunctionInstance, globals),
     ZV_MEMBER_READONLY | ZV_MEMBER_READ_RESTRICTED | ZV_MEMBER_WRITE_RESTRICTED, nullptr},
    {"__module__", ZV_MEMBER_OBJECT, offsetof(ZvFunctionInstance, module), ZV_MEMBER_WRITE_RESTRICTED, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// Attributes that need code of their own: a type check on writing, None in place of null, or a
// dict made on first read.
ZvGetSetEntry func_getsets[] = {
    {"__code__", func_get_code, func_set_code, nullptr, nullptr},
    {"__defaults__", func_get_defaults, func_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", func_get_kwdefaults, func_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", func_get_annotations, func_set_annotations, nullptr, nullptr},
    {"__dict__", func_get_dict, func_set_dict, nullptr, nullptr},
    {"__name__", func_get_name, func_set_name, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Constructor behind calling the function type from a script. The arguments are checked before
// anything is allocated, so the error paths have nothing to release.
ZvObject* func_new(ZvTypeInstance*, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"code", "globals", "name", "argdefs", "closure", nullptr};
    ZvObject *code, *globals;
    ZvObject* name = Zv_None;
    ZvObject* defaults = Zv_None;
    ZvObject* closure = Zv_None;
    // The O! items make the parser itself reject a first argument that isn't code or a second that
    // isn't a dict. The parsed objects are borrowed, and omitted optional ones keep their None.
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "O!O!|OOO:function", const_cast<char**>(kwlist),
                                     &ZvCode_Type, &code, &ZvDict_Type, &globals, &name, &defaults,
                                     &closure))
        return nullptr;
    if (name != Zv_None && !ZvUnicode_Check(name)) {
        ZvErr_SetString(ZvExc_TypeError, "arg 3 (name) must be None or string");
        return nullptr;
    }
    if (defaults != Zv_None && !ZvTuple_Check(defaults)) {
        ZvErr_SetString(ZvExc_TypeError, "arg 4 (defaults) must be None or tuple");
        return nullptr;
    }
    auto* co = reinterpret_cast<ZvCodeInstance*>(code);
    Zv_ssize_t nfree = ZvTuple_GET_SIZE(co->co_freevars);
    // None is accepted only when the code has no free variables. The two messages differ because a
    // tuple is required in the first case, while None would also have done in some calls reaching
    // the second.
    if (!ZvTuple_Check(closure)) {
        if (nfree && closure == Zv_None) {
            ZvErr_SetString(ZvExc_TypeError, "arg 5 (closure) must be tuple");
            return nullptr;
        }
        if (closure != Zv_None) {
            ZvErr_SetString(ZvExc_TypeError, "arg 5 (closure) must be None or tuple");
            return nullptr;
        }
    }
    // By now closure is a tuple or None. Code with 2 free variables and a closure of 1 cell fails
    // the comparison below with "requires closure of length 2, not 1".
    Zv_ssize_t nclosure = closure == Zv_None ? 0 : ZvTuple_GET_SIZE(closure);
    if (nfree != nclosure) {
        ZvErr_Format(ZvExc_ValueError, "%U requires closure of length %zd, not %zd", co->co_name, nfree,
                     nclosure);
        return nullptr;
    }
    // For None nclosure is 0, so the loop never reads items from it.
    for (Zv_ssize_t i = 0; i < nclosure; i++) {
        ZvObject* item = ZvTuple_GET_ITEM(closure, i);
        if (!ZvCell_Check(item)) {
            ZvErr_Format(ZvExc_TypeError, "arg 5 (closure) expected cell, found %s", Zv_TYPE(item)->tp_name);
            return nullptr;
        }
    }
    ZvObject* op = ZvFunction_New(code, globals);
    if (op == nullptr) return nullptr;
    ZvFunctionInstance* f = as_func(op);
    // ZvFunction_New has already taken the name from the code; an argument of None leaves that
    // name, and the null defaults and closure, in place.
    if (name != Zv_None) replace_field(&f->name, name);
    if (defaults != Zv_None) replace_field(&f->defaults, defaults);
    if (closure != Zv_None) replace_field(&f->closure, closure);
    return op;
}

// Filled by the first ZvFunction_New and then reused for each module lookup. After a failed
// attempt it is still null, so the next call tries again.
ZvObject* name_key = nullptr;  // the interned "__name__"

// ---- classmethod ---------------------------------------------------------------------------

inline ZvClassMethodInstance* as_cm(ZvObject* o) { return reinterpret_cast<ZvClassMethodInstance*>(o); }

// Untracking has to precede the trashcan, which may put the object aside and finish its
// destruction later. The trashcan limits recursion when wrappers are nested deeply, one holding
// the next.
void cm_dealloc(ZvObject* op) {
    ZvObject_GC_UnTrack(op);
    ZV_TRASHCAN_BEGIN(op)
    Zv_XDECREF(as_cm(op)->callable);
    // Freed through the type's slot because classmethod can be subclassed.
    Zv_TYPE(op)->tp_free(op);
    ZV_TRASHCAN_END;
}

// Zv_VISIT is given only the field and picks up visit and arg by name, so those parameters can't
// be renamed.
int cm_traverse(ZvObject* op, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_cm(op)->callable);
    return 0;
}

// Lets the collector break a cycle through the wrapper. It leaves callable null, a state that
// cm_dealloc and cm_descr_get both handle.
int cm_clear(ZvObject* op) {
    Zv_CLEAR(as_cm(op)->callable);
    return 0;
}

// Binds the callable to the class instead of the instance. When no type is passed, the class is
// taken from obj, so one of the two must be given.
ZvObject* cm_descr_get(ZvObject* self, ZvObject* obj, ZvObject* type) {
    ZvObject* callable = as_cm(self)->callable;
    // The field is null when the object was made by tp_new and cm_init has not run.
    if (callable == nullptr) {
        ZvErr_SetString(ZvExc_RuntimeError, "uninitialized classmethod object");
        return nullptr;
    }
    if (type == nullptr) type = reinterpret_cast<ZvObject*>(Zv_TYPE(obj));
    return ZvMethod_New(callable, type);
}

// Takes exactly one positional argument and no keywords. Since it goes through replace_field,
// calling __init__ again releases the earlier callable.
int cm_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    ZvObject* callable;
    if (!ZvArg_UnpackTuple(args, "classmethod", 1, 1, &callable)) return -1;
    if (!_ZvArg_NoKeywords("classmethod", kwargs)) return -1;
    return replace_field(&as_cm(self)->callable, callable);
}

ZvMemberEntry cm_members[] = {
    {"__func__", ZV_MEMBER_OBJECT, offsetof(ZvClassMethodInstance, callable), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

extern "C" {

// There is a visit slot but no clear slot, so the collector has to break a cycle through a
// function at another object in it, such as a dict. The type lacks the subclassable flag, and
// instances come from ZvFunction_New.
ZvTypeInstance ZvFunction_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "function",
    .tp_basicsize = sizeof(ZvFunctionInstance),
    .tp_destroy = func_dealloc,
    .tp_repr = func_repr,
    .tp_call = function_call,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_visit_refs = func_traverse,
    .tp_weakrefoffset = offsetof(ZvFunctionInstance, weak_refs),
    .tp_member_entries = func_members,
    .tp_getset_entries = func_getsets,
    .tp_get = func_descr_get,
    .tp_dictoffset = offsetof(ZvFunctionInstance, dict),
    .tp_new = func_new,
};

// Creation is split: the generic tp_new gives an object with a null callable, and cm_init fills
// it. Subclasses can be made from this type, so allocation and freeing go through slots.
ZvTypeInstance ZvClassMethod_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "classmethod",
    .tp_basicsize = sizeof(ZvClassMethodInstance),
    .tp_destroy = cm_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "classmethod(function) -> method\n\n"
              "Convert a function to be a class method.\n\n"
              "A class method receives the class as implicit first argument,\n"
              "just like an instance method receives the instance.\n"
              "To declare a class method, use this idiom:\n\n"
              "  class C:\n"
              "      def f(cls, arg1, arg2, ...): ...\n"
              "      f = classmethod(f)\n\n"
              "It can be called either on the class (e.g. C.f()) or on an instance\n"
              "(e.g. C().f()).  The instance is ignored except for its class.\n"
              "If a class method is called for a derived class, the derived class\n"
              "object is passed as the implied first argument.",
    .tp_visit_refs = cm_traverse,
    .tp_clear_refs = cm_clear,
    .tp_member_entries = cm_members,
    .tp_get = cm_descr_get,
    .tp_init = cm_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_GC_Del,
};

// Returns a new function that holds its own references to code and globals, or null on failure.
// The code must be a code object and globals a dict; neither is checked here.
ZvObject* ZvFunction_New(ZvObject* code, ZvObject* globals) {
    if (name_key == nullptr && (name_key = ZvUnicode_InternFromString("__name__")) == nullptr) return nullptr;
    auto* f = ZvObject_GC_New(ZvFunctionInstance, &ZvFunction_Type);
    if (f == nullptr) return nullptr;
    auto* co = reinterpret_cast<ZvCodeInstance*>(code);
    Zv_INCREF(code);
    f->code = code;
    Zv_INCREF(globals);
    f->globals = globals;
    Zv_INCREF(co->co_name);
    f->name = co->co_name;
    // The allocation does not zero the fields, so each must be set before the collector or the
    // destructor can see the object.
    f->defaults = f->kwdefaults = f->closure = f->dict = f->weak_refs = f->module = f->annotations = nullptr;
    ZvObject* doc = Zv_None;
    // The first constant serves as the docstring if it is a string; otherwise, or with no
    // constants, doc is None.
    if (ZvTuple_GET_SIZE(co->co_consts) > 0) {
        ZvObject* first = ZvTuple_GET_ITEM(co->co_consts, 0);
        if (ZvUnicode_Check(first)) doc = first;
    }
    Zv_INCREF(doc);
    f->doc = doc;
    // The lookup lends its result, hence the extra reference. Globals without "__name__" leave
    // module null.
    ZvObject* module = ZvDict_GetItem(globals, name_key);
    if (module != nullptr) {
        Zv_INCREF(module);
        f->module = module;
    }
    // Tracking comes last, once the fields hold valid values that a traversal can follow.
    _ZvObject_GC_TRACK(f);
    return reinterpret_cast<ZvObject*>(f);
}

// These getters return a borrowed reference, unlike the attribute getters above. An unset field
// gives null with no exception set, whereas a null or non-function op gives null with one.
#define ZV_FUNC_GETTER(name, field, line)                                    \
    ZvObject* name(ZvObject* op) {                                           \
        if (op == nullptr || !ZvFunction_Check(op)) return bad_call(line);   \
        return as_func(op)->field;                                           \
    }
ZV_FUNC_GETTER(ZvFunction_GetCode, code, 69)
ZV_FUNC_GETTER(ZvFunction_GetGlobals, globals, 79)
ZV_FUNC_GETTER(ZvFunction_GetModule, module, 89)
ZV_FUNC_GETTER(ZvFunction_GetDefaults, defaults, 99)
ZV_FUNC_GETTER(ZvFunction_GetKwDefaults, kwdefaults, 130)
ZV_FUNC_GETTER(ZvFunction_GetClosure, closure, 162)
ZV_FUNC_GETTER(ZvFunction_GetAnnotations, annotations, 195)
#undef ZV_FUNC_GETTER

int ZvFunction_SetDefaults(ZvObject* op, ZvObject* defaults) {
    if (op == nullptr || !ZvFunction_Check(op)) return bad_call(109), -1;
    if (defaults == Zv_None) defaults = nullptr;
    // A wrong type raises SystemError here, as the mistake lies with calling C code; the
    // script-level setter raises TypeError.
    if (defaults != nullptr && !ZvTuple_Check(defaults)) {
        ZvErr_SetString(ZvExc_SystemError, "non-tuple default args");
        return -1;
    }
    return replace_field(&as_func(op)->defaults, defaults);
}

// None and null both remove the keyword defaults, and the function takes its own reference to a
// dict.
int ZvFunction_SetKwDefaults(ZvObject* op, ZvObject* defaults) {
    if (op == nullptr || !ZvFunction_Check(op)) return bad_call(140), -1;
    if (defaults == Zv_None) defaults = nullptr;
    if (defaults != nullptr && !ZvDict_Check(defaults)) {
        ZvErr_SetString(ZvExc_SystemError, "non-dict keyword only default args");
        return -1;
    }
    return replace_field(&as_func(op)->kwdefaults, defaults);
}

// Checks only that closure is a tuple. Matching its length to the code's free variables and
// filling it with cells is up to the caller, while func_new checks both.
int ZvFunction_SetClosure(ZvObject* op, ZvObject* closure) {
    if (op == nullptr || !ZvFunction_Check(op)) return bad_call(172), -1;
    if (closure == Zv_None) closure = nullptr;
    if (closure != nullptr && !ZvTuple_Check(closure)) {
        ZvErr_Format(ZvExc_SystemError, "expected tuple for closure, got '%.100s'", Zv_TYPE(closure)->tp_name);
        return -1;
    }
    return replace_field(&as_func(op)->closure, closure);
}

// After None or null the field is empty, so the next read of __annotations__ from a script creates
// a fresh dict, while ZvFunction_GetAnnotations returns null.
int ZvFunction_SetAnnotations(ZvObject* op, ZvObject* annotations) {
    if (op == nullptr || !ZvFunction_Check(op)) return bad_call(205), -1;
    if (annotations == Zv_None) annotations = nullptr;
    if (annotations != nullptr && !ZvDict_Check(annotations)) {
        ZvErr_SetString(ZvExc_SystemError, "non-dict annotations");
        return -1;
    }
    return replace_field(&as_func(op)->annotations, annotations);
}

// Builds the wrapper without going through tp_new and cm_init. The generic allocation zero-fills
// the object, so callable is a valid null until it is stored.
ZvObject* ZvClassMethod_New(ZvObject* callable) {
    auto* cm = reinterpret_cast<ZvClassMethodInstance*>(ZvType_GenericAlloc(&ZvClassMethod_Type, 0));
    if (cm == nullptr) return nullptr;
    Zv_INCREF(callable);
    cm->callable = callable;
    return reinterpret_cast<ZvObject*>(cm);
}

}  // extern "C"
