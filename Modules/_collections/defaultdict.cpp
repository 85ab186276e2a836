// collections.defaultdict: a dict whose subscription of an absent key stores and returns
// what its factory makes. The dict's own subscript asks __missing__; the rest is dict's.
#include "collections_types.hpp"
#include "ref.hpp"
#include "zv_structmember.h"

namespace zv::collections {

namespace {

// Adds a value factory to dict. Subscription of an absent key reaches defdict_missing, which calls
// the factory and stores what it returns; construction, printing, collection and destruction deal
// with the factory and leave the rest to dict's own slots. The dict part must stay the first
// member, because the same pointer is handed to those slots as a plain dict. The object owns its
// reference to default_factory, and null and None both mean that there is none.
struct ZvDefaultDictInstance {
    ZvDictInstance dict;
    ZvObject* default_factory;  // NULL or None: no factory
};

ZvDefaultDictInstance* as_defdict(ZvObject* o) { return reinterpret_cast<ZvDefaultDictInstance*>(o); }

ZvObject* defdict_missing(ZvObject* self, ZvObject* key) {
    ZvObject* factory = as_defdict(self)->default_factory;
    if (!factory || factory == Zv_None) {
        // The key is packed into a 1-tuple so that a key which is itself a tuple, say (1, 2),
        // remains a single argument of the KeyError instead of being spread into two.
        Ref args = Ref::steal(ZvTuple_Pack(1, key));
        if (args) ZvErr_SetObject(ZvExc_KeyError, args.get());
        return nullptr;
    }
    // The factory may replace itself while it runs: hold it for the call.
    Ref held = Ref::borrow(factory);
    // Called with no arguments, so the factory does not learn which key was asked for. If it
    // fails, its error is passed on and nothing is stored.
    Ref value = Ref::steal(ZvObject_CallObject(held.get(), nullptr));
    if (!value) return nullptr;
    // Stores through the general item protocol rather than dict's own function, so a subclass that
    // overrides item assignment takes part. The dict takes its own reference; the one in value
    // goes to the caller.
    if (ZvObject_SetItem(self, key, value.get()) < 0) return nullptr;
    return value.release();
}

// The reference returned is borrowed, and null is turned into None so the result can go straight
// into a call.
ZvObject* factory_or_none(ZvObject* self) {
    ZvObject* factory = as_defdict(self)->default_factory;
    return factory ? factory : Zv_None;
}

// Calls the object's own type with (factory, self), so a subclass gives a copy of the subclass,
// and its constructor has to accept those two arguments. The values are shared with the original,
// not copied.
ZvObject* defdict_copy(ZvObject* self, ZvObject*) {
    return ZvObject_CallFunctionObjArgs(reinterpret_cast<ZvObject*>(Zv_TYPE(self)), factory_or_none(self), self,
                                        nullptr);
}

ZvObject* defdict_reduce(ZvObject* self, ZvObject*) {
    ZvObject* factory = factory_or_none(self);
    // Without a factory the argument tuple is empty, and the rebuilt object starts with a null
    // factory. With one, say list, it is (list,).
    Ref args = Ref::steal(factory == Zv_None ? ZvTuple_New(0) : ZvTuple_Pack(1, factory));
    if (!args) return nullptr;
    Ref items = Ref::steal(ZvObject_CallMethod(self, "items", "()"));
    if (!items) return nullptr;
    Ref iter = Ref::steal(ZvObject_GetIter(items.get()));
    if (!iter) return nullptr;
    // The five parts are the type, its arguments, no state, no list items, and an iterator over
    // the pairs, which are stored one at a time when the object is rebuilt.
    return ZvTuple_Pack(5, reinterpret_cast<ZvObject*>(Zv_TYPE(self)), args.get(), Zv_None, Zv_None, iter.get());
}

ZvObject* defdict_repr(ZvObject* self) {
    // This can run the items' own repr code, so the factory is read only afterwards.
    Ref base = Ref::steal(ZvDict_Type.tp_repr(self));
    if (!base) return nullptr;
    ZvObject* factory = as_defdict(self)->default_factory;
    Ref text;
    if (!factory) {
        text = Ref::steal(ZvUnicode_FromString("None"));
    } else {
        // Guards against a factory whose repr leads back here, such as a bound method of this very
        // dict; the inner round then prints "..." in its place.
        int entered = Zv_ReprEnter(factory);
        if (entered < 0) return nullptr;
        if (entered > 0) {
            text = Ref::steal(ZvUnicode_FromString("..."));
        } else {
            // Held because the factory's repr may replace default_factory, and the object is still
            // needed for Zv_ReprLeave.
            Ref held = Ref::borrow(factory);
            text = Ref::steal(ZvObject_Repr(held.get()));
            Zv_ReprLeave(held.get());
        }
    }
    if (!text) return nullptr;
    return ZvUnicode_FromFormat("defaultdict(%U, %U)", text.get(), base.get());
}

// Splits off the first positional argument as the factory and passes the others, with the
// keywords, to dict: (list, pairs) leaves (pairs,). With no positional argument the factory
// becomes null, even if an earlier call had set one.
int defdict_init(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    ZvObject* newdefault = nullptr;
    Ref newargs;
    if (args && ZvTuple_Check(args) && ZvTuple_GET_SIZE(args) > 0) {
        newdefault = ZvTuple_GET_ITEM(args, 0);
        if (newdefault != Zv_None && !ZvCallable_Check(newdefault)) {
            ZvErr_SetString(ZvExc_TypeError, "first argument must be callable");
            return -1;
        }
        newargs = Ref::steal(ZvTuple_GetSlice(args, 1, ZvTuple_GET_SIZE(args)));
    } else {
        newargs = Ref::steal(ZvTuple_New(0));
    }
    // Up to this point nothing in the object has changed, so a factory that cannot be called
    // leaves the old one in place.
    if (!newargs) return -1;
    // The old factory goes last: its release may run code.
    Ref olddefault = Ref::steal(as_defdict(self)->default_factory);
    Zv_XINCREF(newdefault);
    as_defdict(self)->default_factory = newdefault;
    return ZvDict_Type.tp_init(self, newargs.get(), kwds);
}

// The factory is reported as well as the dict's contents, since it may refer back to this dict and
// form a cycle.
int defdict_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_defdict(self)->default_factory);
    return ZvDict_Type.tp_visit_refs(self, visit, arg);
}

// Dropping the factory breaks cycles that run through it; dict's own routine then empties the
// items.
int defdict_clear(ZvObject* self) {
    Zv_CLEAR(as_defdict(self)->default_factory);
    return ZvDict_Type.tp_clear_refs(self);
}

void defdict_destroy(ZvObject* self) {
    // Untracked first: releasing the factory may run code, and the collector must not
    // meet a dict whose count is already 0.
    ZvObject_GC_UnTrack(self);
    Zv_CLEAR(as_defdict(self)->default_factory);
    // Dict's routine finishes the destruction, so the extra field must be released before it and
    // self not used after it.
    ZvDict_Type.tp_destroy(self);
}

ZvMethodEntry defdict_methods[] = {
    {"__missing__", defdict_missing, METH_ONE_ARG,
     "__missing__(key): what subscription of an absent key gives: the factory's new value, stored\n"
     "under the key; KeyError when there is no factory."},
    {"copy", defdict_copy, METH_NO_ARGS, "copy(): a new defaultdict of this type with the same factory and items."},
    {"__copy__", defdict_copy, METH_NO_ARGS, "__copy__(): the same as copy()."},
    {"__reduce__", defdict_reduce, METH_NO_ARGS, "__reduce__(): how to pickle the defaultdict."},
    {nullptr, nullptr, 0, nullptr},
};

// Exposes the field by its offset, so it can be read without a function of its own.
ZvMemberEntry defdict_members[] = {
    {"default_factory", ZV_MEMBER_OBJECT, offsetof(ZvDefaultDictInstance, default_factory), 0,
     "Factory for default value called by __missing__()."},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

// The base, dict, is filled in by the module's start-up before the type is readied.
ZvTypeInstance defdict_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "collections.defaultdict",
    .tp_basicsize = sizeof(ZvDefaultDictInstance),
    .tp_destroy = defdict_destroy,
    .tp_repr = defdict_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "defaultdict([default_factory[, ...]])\n\n"
              "A dict that fills in an absent key when it is subscripted: default_factory is called\n"
              "without arguments and its result stored under the key. The other arguments are\n"
              "those of dict.",
    .tp_visit_refs = defdict_traverse,
    .tp_clear_refs = defdict_clear,
    .tp_method_entries = defdict_methods,
    .tp_member_entries = defdict_members,
    .tp_init = defdict_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_free = ZvObject_GC_Del,
};

}  // namespace zv::collections
