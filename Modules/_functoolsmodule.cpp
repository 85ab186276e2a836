// The _functools module: partial, a callable that remembers a function with leading
// positional arguments and default keywords, and reduce.
#include <cstring>
#include <utility>

#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// Implements a callable with stored arguments and a left fold over an iterable. Creating a partial
// splits its argument tuple into the function and the leading arguments and copies the keywords; a
// call puts the stored arguments before the new ones, lets new keywords win and calls the
// function. The stored keywords may be None and the attribute dictionary stays null until it is
// needed, which the other methods allow for. The fold keeps a running result and one argument
// tuple, used again as long as nobody else holds it. Loading the module readies the partial type
// and adds it to the module.
struct Partial {
    ZvObject ob_base;
    ZvObject* fn;
    ZvObject* args;
    ZvObject* kw;
    ZvObject* dict;
    ZvObject* weakreflist;
};

inline Partial* as_partial(ZvObject* o) { return reinterpret_cast<Partial*>(o); }

// partial(f, 1, 2) keeps f in fn and (1, 2) in args. From the allocation on, self owns the object,
// so an early return destroys it with some fields still unset.
ZvObject* partial_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kw) {
    if (ZvTuple_GET_SIZE(args) < 1) {
        ZvErr_SetString(ZvExc_TypeError, "type 'partial' takes at least one argument");
        return nullptr;
    }
    ZvObject* func = ZvTuple_GET_ITEM(args, 0);
    if (!ZvCallable_Check(func)) {
        ZvErr_SetString(ZvExc_TypeError, "the first argument must be callable");
        return nullptr;
    }
    Ref self = Ref::steal(type->tp_allocate(type, 0));
    if (!self) return nullptr;
    Partial* p = as_partial(self.get());
    Zv_INCREF(func);
    p->fn = func;
    // With the function alone this is an empty tuple, a case partial_call tests for.
    p->args = ZvTuple_GetSlice(args, 1, ZV_SSIZE_T_MAX);
    if (!p->args) return nullptr;
    if (kw) {
        // A copy, so that later changes to the caller's dictionary do not reach the partial.
        p->kw = ZvDict_Copy(kw);
        if (!p->kw) return nullptr;
    } else {
        Zv_INCREF(Zv_None);
        p->kw = Zv_None;
    }
    return self.release();
}

void partial_destroy(ZvObject* self) {
    Partial* p = as_partial(self);
    // The collector must not visit the object while its fields are being released.
    ZvObject_GC_UnTrack(self);
    // A partial of a partial of ... is a chain as deep as a nest of lists.
    ZV_TRASHCAN_BEGIN(self)
    if (p->weakreflist) ZvObject_ClearWeakRefs(self);
    // These may be null: partial_new can fail before setting them, and partial_clear empties them.
    Zv_XDECREF(p->fn);
    Zv_XDECREF(p->args);
    Zv_XDECREF(p->kw);
    Zv_XDECREF(p->dict);
    Zv_TYPE(self)->tp_free(self);
    ZV_TRASHCAN_END;
}

// With p = partial(f, 1, x=2), the call p(3, x=5, y=6) ends as f(1, 3, x=5, y=6).
ZvObject* partial_call(ZvObject* self, ZvObject* args, ZvObject* kw) {
    Partial* p = as_partial(self);
    Ref argappl;
    // When one of the two tuples is empty the other is passed as it is, and no new tuple is built.
    if (ZvTuple_GET_SIZE(p->args) == 0) {
        argappl = Ref::borrow(args);
    } else if (ZvTuple_GET_SIZE(args) == 0) {
        argappl = Ref::borrow(p->args);
    } else {
        argappl = Ref::steal(ZvSequence_Concat(p->args, args));
        if (!argappl) return nullptr;
    }
    Ref kwappl;
    if (p->kw == Zv_None) {
        kwappl = Ref::borrow(kw);
    } else {
        // The merge changes its target, so it works on a copy; the stored keywords must be the
        // same at the next call.
        kwappl = Ref::steal(ZvDict_Copy(p->kw));
        if (!kwappl) return nullptr;
        if (kw && ZvDict_Merge(kwappl.get(), kw, 1) < 0) return nullptr;
    }
    return ZvObject_Call(p->fn, argappl.get(), kwappl.get());
}

// Reports the owned references to the cycle collector. A non-zero answer of visit stops the walk
// and is handed on.
int partial_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    Partial* p = as_partial(self);
    for (ZvObject* o : {p->fn, p->args, p->kw, p->dict})
        if (o)
            if (int r = visit(o, arg)) return r;
    return 0;
}

// Breaks cycles such as a partial stored in its own __dict__.
int partial_clear(ZvObject* self) {
    Partial* p = as_partial(self);
    Zv_CLEAR(p->fn);
    Zv_CLEAR(p->args);
    Zv_CLEAR(p->kw);
    Zv_CLEAR(p->dict);
    return 0;
}

// Makes the dictionary on first use, so a partial without attributes does not carry one.
ZvObject* partial_get_dict(ZvObject* self, void*) {
    Partial* p = as_partial(self);
    if (!p->dict) {
        p->dict = ZvDict_New();
        if (!p->dict) return nullptr;
    }
    Zv_INCREF(p->dict);
    return p->dict;
}

int partial_set_dict(ZvObject* self, ZvObject* value, void*) {
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "a partial object's dictionary may not be deleted");
        return -1;
    }
    if (!ZvDict_Check(value)) {
        ZvErr_SetString(ZvExc_TypeError, "setting partial object's dictionary to a non-dict");
        return -1;
    }
    Partial* p = as_partial(self);
    Zv_INCREF(value);
    // The new dictionary is in place before the old one is dropped, because destroying old values
    // may run code that reads this object.
    ZvObject* old = p->dict;
    p->dict = value;
    Zv_XDECREF(old);
    return 0;
}

// Gives the type, the tuple (fn) that is enough for partial_new, and the four-part state that
// partial_setstate takes apart. A missing dict travels as None.
ZvObject* partial_reduce(ZvObject* self, ZvObject*) {
    Partial* p = as_partial(self);
    return Zv_BuildValue("O(O)(OOOO)", reinterpret_cast<ZvObject*>(Zv_TYPE(self)), p->fn, p->fn, p->args,
                         p->kw, p->dict ? p->dict : Zv_None);
}

ZvObject* partial_setstate(ZvObject* self, ZvObject* args) {
    ZvObject *fn, *fnargs, *kw, *dict;
    if (!ZvArg_ParseTuple(args, "(OOOO):__setstate__", &fn, &fnargs, &kw, &dict)) return nullptr;
    Partial* p = as_partial(self);
    // The old values are released after the new ones are stored, so a destructor run by the
    // release meets a complete object.
    ZvObject* old[] = {p->fn, p->args, p->kw, p->dict};
    Zv_INCREF(fn);
    Zv_INCREF(fnargs);
    Zv_INCREF(kw);
    p->fn = fn;
    p->args = fnargs;
    p->kw = kw;
    // Back to null, the form in which partial_get_dict makes a dictionary on demand.
    if (dict == Zv_None) {
        p->dict = nullptr;
    } else {
        Zv_INCREF(dict);
        p->dict = dict;
    }
    for (ZvObject* o : old) Zv_XDECREF(o);
    Zv_RETURN_NONE;
}

ZvMemberEntry partial_members[] = {
    {"func", ZV_MEMBER_OBJECT, offsetof(Partial, fn), ZV_MEMBER_READONLY,
     "function object to use in future partial calls"},
    {"args", ZV_MEMBER_OBJECT, offsetof(Partial, args), ZV_MEMBER_READONLY,
     "tuple of arguments to future partial calls"},
    {"keywords", ZV_MEMBER_OBJECT, offsetof(Partial, kw), ZV_MEMBER_READONLY,
     "dictionary of keyword arguments to future partial calls"},
    {nullptr, 0, 0, 0, nullptr},
};

ZvGetSetEntry partial_getset[] = {
    {"__dict__", partial_get_dict, partial_set_dict, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ZvMethodEntry partial_methods[] = {
    {"__reduce__", partial_reduce, METH_NO_ARGS, nullptr},
    {"__setstate__", partial_setstate, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvTypeInstance partial_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "functools.partial",
    .tp_basicsize = sizeof(Partial),
    .tp_destroy = partial_destroy,
    .tp_call = partial_call,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "partial(func, *args, **keywords) - new function with partial application\n"
              "\tof the given arguments and keywords.\n",
    .tp_visit_refs = partial_traverse,
    .tp_clear_refs = partial_clear,
    .tp_weakrefoffset = offsetof(Partial, weakreflist),
    .tp_method_entries = partial_methods,
    .tp_member_entries = partial_members,
    .tp_getset_entries = partial_getset,
    .tp_dictoffset = offsetof(Partial, dict),
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = partial_new,
    .tp_free = ZvObject_GC_Del,
};

// reduce(f, [1, 2, 3]) calls f(1, 2) and then f(that, 3); with initial 10 the first call is f(10,
// 1). A single item without initial is returned with no call.
ZvObject* functools_reduce(ZvObject*, ZvObject* args) {
    ZvObject *func, *seq, *initial = nullptr;
    if (!ZvArg_UnpackTuple(args, "reduce", 2, 3, &func, &seq, &initial)) return nullptr;
    // Empty when initial was not given, which tells the loop to take the first item as the result.
    Ref result = Ref::borrow(initial);
    Ref it = Ref::steal(ZvObject_GetIter(seq));
    if (!it) {
        if (ZvErr_ExceptionMatches(ZvExc_TypeError))
            ZvErr_SetString(ZvExc_TypeError, "reduce() arg 2 must support iteration");
        return nullptr;
    }
    Ref pair = Ref::steal(ZvTuple_New(2));
    if (!pair) return nullptr;
    for (;;) {
        // The function may have stored or returned its argument tuple. A tuple others can see must
        // not change, so a new one is made.
        if (Zv_REFCNT(pair.get()) > 1) {
            pair = Ref::steal(ZvTuple_New(2));
            if (!pair) return nullptr;
        }
        Ref item = Ref::steal(ZvIter_Next(it.get()));
        if (!item) {
            // The iterator gives null at its end and on failure alike; a set exception tells them
            // apart.
            if (ZvErr_Occurred()) return nullptr;
            break;
        }
        if (!result) {
            result = std::move(item);
            continue;
        }
        // The tuple holds the previous result and the item only for the call.
        ZvTuple_SET_ITEM(pair.get(), 0, result.release());
        ZvTuple_SET_ITEM(pair.get(), 1, item.release());
        // A failed call leaves result null, which is looked at after the tuple has been emptied.
        result = Ref::steal(ZvEval_CallObjectWithKeywords(func, pair.get(), nullptr));
        if (Zv_REFCNT(pair.get()) == 1) {
            // Nobody kept the tuple: empty it for the next round.
            ZvObject* a = ZvTuple_GET_ITEM(pair.get(), 0);
            ZvObject* b = ZvTuple_GET_ITEM(pair.get(), 1);
            // The slots are cleared before the references go, so a destructor does not find the
            // old objects in the tuple.
            ZvTuple_SET_ITEM(pair.get(), 0, nullptr);
            ZvTuple_SET_ITEM(pair.get(), 1, nullptr);
            Zv_XDECREF(a);
            Zv_XDECREF(b);
        }
        if (!result) return nullptr;
    }
    if (!result) {
        ZvErr_SetString(ZvExc_TypeError, "reduce() of empty sequence with no initial value");
        return nullptr;
    }
    return result.release();
}

ZvMethodEntry functools_methods[] = {
    {"reduce", functools_reduce, METH_POSITIONAL,
     "reduce(function, iterable[, initial]) -> value\n\n"
     "Folds the items from left to right with function of two arguments: the result\n"
     "so far and the next item. initial, when given, comes before the items and is\n"
     "the result for an empty iterable."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef functools_module = {
    ZvModuleDefHead_INIT,
    "_functools",
    "Tools that operate on functions.",
    -1,
    functools_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__functools(void) {
    Ref m = Ref::steal(ZvModule_Create2(&functools_module, ZV_API_VERSION));
    if (!m) return nullptr;
    ZvTypeInstance* types[] = {&partial_type};
    for (ZvTypeInstance* t : types) {
        if (ZvType_Ready(t) < 0) return nullptr;
        // The name "functools.partial" is added as "partial".
        const char* name = std::strrchr(t->tp_name, '.');
        // Adding to the module takes over a reference on success, so one is made for it here and
        // given back on failure.
        Zv_INCREF(t);
        if (ZvModule_AddObject(m.get(), name ? name + 1 : t->tp_name, reinterpret_cast<ZvObject*>(t)) < 0) {
            Zv_DECREF(t);
            return nullptr;
        }
    }
    return m.release();
}
