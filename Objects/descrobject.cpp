// Descriptors made from definition records (method, class method, member, getset and slot
// wrapper), and the staticmethod wrapper. Binding is complete for methods and getsets;
// member access and slot-wrapper calls go through their own modules.
#include <cstddef>
#include <cstring>
#include <initializer_list>

#include "zelvan.h"
#include "ref.hpp"
#include "methodobject.hpp"
#include "typeobject.hpp"
#include "visit_walks.hpp"

using zv::Ref;

namespace {

inline ZvDescrInstance* as_descr(ZvObject* o) { return reinterpret_cast<ZvDescrInstance*>(o); }
inline ZvObject* as_obj(ZvTypeInstance* t) { return reinterpret_cast<ZvObject*>(t); }

// The descriptor's name is `interned` when the caller has it already (a new reference is
// taken), else the interned str of `name`. The record is made and tracked the way the
// generic allocation makes it, without its general steps: every field is set here.
ZvObject* new_descr(ZvTypeInstance* descr_type, ZvTypeInstance* owner, const char* name,
                    const void* entry, ZvObject* interned = nullptr) {
    auto* descr = reinterpret_cast<ZvDescrInstance*>(_ZvObject_GC_New(descr_type));
    if (!descr) return nullptr;
    // A descriptor type wider than the common part gets its tail zeroed, so the wrapped pointer of
    // a slot wrapper is NULL until ZvDescr_NewWrapper stores it. The fields of the common part are
    // assigned one by one below instead.
    if (descr_type->tp_basicsize > static_cast<Zv_ssize_t>(sizeof(ZvDescrInstance)))
        std::memset(reinterpret_cast<char*>(descr) + sizeof(ZvDescrInstance), 0,
                    static_cast<size_t>(descr_type->tp_basicsize) - sizeof(ZvDescrInstance));
    if (descr_type->tp_flags & ZV_TYPE_HEAP) Zv_INCREF(descr_type);
    Zv_XINCREF(owner);
    descr->owner_type = owner;
    // The name is NULL before anything can fail, so that the error path below can hand a half-made
    // descriptor to descr_destroy. The owner is already stored when tracking starts, because
    // descr_traverse reads it.
    descr->name = nullptr;
    // The record is kept by address and not copied, so it must outlive the descriptor. Its real
    // type depends on descr_type, and the getters and callers below cast it back accordingly.
    descr->entry = entry;
    ZvObject* d = reinterpret_cast<ZvObject*>(descr);
    _ZvObject_GC_TRACK(d);
    if (interned) {
        Zv_INCREF(interned);
        descr->name = interned;
    } else {
        descr->name = ZvUnicode_InternFromString(name);
    }
    if (!descr->name) {
        // Dropping the one reference runs descr_destroy, which untracks the object, gives back the
        // reference to the owner and skips the NULL name.
        Zv_DECREF(d);
        return nullptr;
    }
    return d;
}

// Untracking comes first, so that a collection set off by the releases below can't walk a
// descriptor whose fields are already gone. The definition record is not freed, since the
// descriptor doesn't own it.
void descr_destroy(ZvObject* self) {
    ZvObject_GC_UnTrack(self);
    ZvDescrInstance* d = as_descr(self);
    Zv_XDECREF(d->owner_type);
    Zv_XDECREF(d->name);
    ZvObject_GC_Del(self);
}

}  // namespace

// The collector walks what this visits inline for the types whose visit function it is
// (Modules/gcmodule.cpp): the two walks must stay the same.
int zv::descr_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    // The name is left out because an interned str refers to no other object and can't close a
    // cycle. The owner can: a type's dict holds the descriptor and the descriptor holds the type.
    if (ZvTypeInstance* t = as_descr(self)->owner_type) return visit(as_obj(t), arg);
    return 0;
}

namespace {

// The %V directive takes two arguments, the str object and a C string used when the object is
// NULL, so a missing or non-str name prints as "?". For append of list the method format gives
// "<method 'append' of 'list' objects>".
ZvObject* descr_repr_with(ZvObject* self, const char* format) {
    ZvDescrInstance* d = as_descr(self);
    ZvObject* name = d->name && ZvUnicode_Check(d->name) ? d->name : nullptr;
    return ZvUnicode_FromFormat(format, name, "?", d->owner_type ? d->owner_type->tp_name : "?");
}

// Class method descriptors use this repr as well, so they too print as "method".
ZvObject* method_repr(ZvObject* self) { return descr_repr_with(self, "<method '%V' of '%s' objects>"); }
ZvObject* member_repr(ZvObject* self) { return descr_repr_with(self, "<member '%V' of '%s' objects>"); }
ZvObject* getset_repr(ZvObject* self) {
    return descr_repr_with(self, "<attribute '%V' of '%s' objects>");
}
ZvObject* wrapper_repr(ZvObject* self) {
    return descr_repr_with(self, "<slot wrapper '%V' of '%s' objects>");
}

// Text of the name for error messages, owned by the name's str and valid while the descriptor
// keeps it. A failure to encode is cleared and shown as "?", so that it doesn't get in the way of
// the error being raised. The clearing also drops an error that was pending before, so call this
// ahead of setting one.
const char* descr_name_text(ZvDescrInstance* d) {
    const char* t = d->name && ZvUnicode_Check(d->name) ? _ZvUnicode_AsString(d->name) : nullptr;
    if (!t) ZvErr_Clear();
    return t ? t : "?";
}

// 1: bind to obj; 0: *res is set (the descriptor itself, or NULL with TypeError).
int descr_check(ZvDescrInstance* d, ZvObject* obj, ZvObject** res) {
    // No object means the attribute was looked up on the type itself, and the answer is the
    // descriptor with a new reference for the caller.
    if (!obj) {
        Zv_INCREF(d);
        *res = reinterpret_cast<ZvObject*>(d);
        return 0;
    }
    // Instances of subclasses pass too. The check has to come before the record is used, since
    // getters and member offsets assume the owner's object layout and would read unrelated memory
    // in another type's object.
    if (!ZvObject_TypeCheck(obj, d->owner_type)) {
        ZvErr_Format(ZvExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to '%s' object",
                     descr_name_text(d), d->owner_type->tp_name, Zv_TYPE(obj)->tp_name);
        *res = nullptr;
        return 0;
    }
    return 1;
}

// An object of exactly the owner type needs no subtype check and is bound directly. Instances of
// subclasses, a NULL obj and wrong types take the longer way through descr_check, whose result is
// returned as it is when there is nothing to bind.
ZvObject* method_get(ZvObject* self, ZvObject* obj, ZvObject*) {
    auto* entry = static_cast<ZvMethodEntry*>(const_cast<void*>(as_descr(self)->entry));
    if (obj != nullptr && Zv_TYPE(obj) == as_descr(self)->owner_type) [[likely]]
        return zv::cfunction_bind(entry, obj);
    ZvObject* res;
    if (!descr_check(as_descr(self), obj, &res)) return res;
    return ZvCFunction_NewEx(entry, obj, nullptr);
}

// Binds the function to a type instead of an instance. The type looked up through is what gets
// bound, not the owner: with owner dict and a subclass D, the lookup on D or on a D instance
// passes D as the first argument, so the function can build a D.
ZvObject* classmethod_get(ZvObject* self, ZvObject* obj, ZvObject* type) {
    ZvDescrInstance* d = as_descr(self);
    if (!type) {
        if (!obj) {
            ZvErr_Format(ZvExc_TypeError, "descriptor '%s' for type '%s' needs either an object or a type",
                         descr_name_text(d), d->owner_type->tp_name);
            return nullptr;
        }
        type = as_obj(Zv_TYPE(obj));
    }
    // A direct call of the get slot can pass any object as the type, so this has to be settled
    // before the cast in the subtype check.
    if (!ZvType_Check(type)) {
        ZvErr_Format(ZvExc_TypeError, "descriptor '%s' for type '%s' needs a type, not a '%s' as arg 2",
                     descr_name_text(d), d->owner_type->tp_name, Zv_TYPE(type)->tp_name);
        return nullptr;
    }
    if (!ZvType_IsSubtype(reinterpret_cast<ZvTypeInstance*>(type), d->owner_type)) {
        ZvErr_Format(ZvExc_TypeError, "descriptor '%s' for type '%s' doesn't apply to type '%s'",
                     descr_name_text(d), d->owner_type->tp_name,
                     reinterpret_cast<ZvTypeInstance*>(type)->tp_name);
        return nullptr;
    }
    auto* entry = static_cast<ZvMethodEntry*>(const_cast<void*>(d->entry));
    return ZvCFunction_NewEx(entry, type, nullptr);
}

// The record locates the field by its offset from the start of the object, which is why obj is
// handed over as a plain char pointer.
ZvObject* member_get(ZvObject* self, ZvObject* obj, ZvObject*) {
    ZvObject* res;
    if (!descr_check(as_descr(self), obj, &res)) return res;
    auto* entry = static_cast<ZvMemberEntry*>(const_cast<void*>(as_descr(self)->entry));
    return ZvMember_GetOne(reinterpret_cast<const char*>(obj), entry);
}

int member_set(ZvObject* self, ZvObject* obj, ZvObject* value) {
    ZvObject* res;
    if (!descr_check(as_descr(self), obj, &res)) {
        // After a refused check res is either a new reference to the descriptor or NULL, and a
        // setter has no use for it, so it is released here.
        Zv_XDECREF(res);
        return -1;
    }
    auto* entry = static_cast<ZvMemberEntry*>(const_cast<void*>(as_descr(self)->entry));
    return ZvMember_SetOne(reinterpret_cast<char*>(obj), entry, value);
}

ZvObject* getset_get(ZvObject* self, ZvObject* obj, ZvObject*) {
    ZvDescrInstance* d = as_descr(self);
    ZvObject* res;
    if (!descr_check(d, obj, &res)) return res;
    auto* g = static_cast<const ZvGetSetEntry*>(d->entry);
    // The closure comes from the record and is passed through untouched, which lets one C getter
    // serve several attributes. A record without a getter describes an attribute that can't be
    // read.
    if (g->get) return g->get(obj, g->closure);
    ZvErr_Format(ZvExc_AttributeError, "attribute '%s' of '%.100s' objects is not readable",
                 descr_name_text(d), d->owner_type->tp_name);
    return nullptr;
}

int getset_set(ZvObject* self, ZvObject* obj, ZvObject* value) {
    ZvDescrInstance* d = as_descr(self);
    ZvObject* res;
    if (!descr_check(d, obj, &res)) {
        Zv_XDECREF(res);
        return -1;
    }
    auto* g = static_cast<const ZvGetSetEntry*>(d->entry);
    // A NULL value stands for deletion and is passed on like any other, so a set function in a
    // record must be ready for it.
    if (g->set) return g->set(obj, value, g->closure);
    ZvErr_Format(ZvExc_AttributeError, "attribute '%s' of '%.100s' objects is not writable",
                 descr_name_text(d), d->owner_type->tp_name);
    return -1;
}

// Collected types need their instances made and freed through the GC calls. ZV_TYPE_SUBCLASSABLE
// is absent, so types with exactly these flags have no subclass instances, and their destroy
// functions can call ZvObject_GC_Del directly. A type that adds the flag has to free through
// tp_free, as property does.
constexpr int64_t kDescrFlags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED;

// Attributes shared by the five descriptor types.
ZvMemberEntry descr_members[] = {
    {"__objclass__", ZV_MEMBER_OBJECT, offsetof(ZvDescrInstance, owner_type), ZV_MEMBER_READONLY, nullptr},
    {"__name__", ZV_MEMBER_OBJECT, offsetof(ZvDescrInstance, name), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The doc of the definition record; every record kind keeps it in a known field.
template <typename Entry>
ZvObject* doc_of(ZvObject* self, void*) {
    // The entry is an untyped pointer, so the template argument must match the record kind behind
    // it; a table attached to the wrong descriptor type would read the doc from the wrong offset.
    // This is why each record kind has its own getset table below.
    const char* doc = static_cast<const Entry*>(as_descr(self)->entry)->doc;
    if (!doc) Zv_RETURN_NONE;
    return ZvUnicode_FromString(doc);
}

// Serves both method and class method descriptors, since both are made from ZvMethodEntry records.
ZvGetSetEntry method_getsets[] = {
    {"__doc__", doc_of<ZvMethodEntry>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
ZvGetSetEntry member_getsets[] = {
    {"__doc__", doc_of<ZvMemberEntry>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
ZvGetSetEntry getset_getsets[] = {
    {"__doc__", doc_of<ZvGetSetEntry>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
ZvGetSetEntry wrapper_getsets[] = {
    {"__doc__", doc_of<ZvSlotDefEntry>, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- slot wrappers and method-wrappers --------------------------------------------------

inline const ZvSlotDefEntry* wrapper_row(ZvDescrInstance* d) {
    // Valid for slot wrappers alone, whose entry is a row of the slot table.
    return static_cast<const ZvSlotDefEntry*>(d->entry);
}

// Each lookup on an instance makes a fresh method-wrapper that holds both the descriptor and the
// object, and mw_call later reads the function from the one and self from the other.
ZvObject* wrapperdescr_get(ZvObject* self, ZvObject* obj, ZvObject*) {
    ZvObject* res;
    if (!descr_check(as_descr(self), obj, &res)) return res;
    return ZvWrapper_New(self, obj);
}

// Binds the descriptor to args[0] and calls the result with the remaining arguments.
ZvObject* descr_call_bound(ZvObject* self, ZvObject* args, ZvObject* kwargs, bool is_wrapper) {
    // Handles a call made through the type. For list.append(x, 3) the arguments are (x, 3): x is
    // checked and bound, and the bound method is called with (3,). Binding first means the
    // argument rules of the bound object apply unchanged, including its treatment of keywords.
    ZvDescrInstance* d = as_descr(self);
    Zv_ssize_t argc = ZvTuple_GET_SIZE(args);
    if (argc < 1) {
        ZvErr_Format(ZvExc_TypeError, "descriptor '%s' of '%.100s' object needs an argument",
                     descr_name_text(d), d->owner_type->tp_name);
        return nullptr;
    }
    ZvObject* obj = ZvTuple_GET_ITEM(args, 0);
    int ok = ZvObject_IsInstance(obj, as_obj(d->owner_type));
    // The instance check has three outcomes, and a negative one means that it failed with an error
    // of its own, which must not be replaced by the TypeError below.
    if (ok < 0) return nullptr;
    if (!ok) {
        ZvErr_Format(ZvExc_TypeError, "descriptor '%s' requires a '%.100s' object but received a '%.100s'",
                     descr_name_text(d), d->owner_type->tp_name, Zv_TYPE(obj)->tp_name);
        return nullptr;
    }
    Ref bound = Ref::steal(
        is_wrapper ? ZvWrapper_New(self, obj)
                   : ZvCFunction_NewEx(static_cast<ZvMethodEntry*>(const_cast<void*>(d->entry)), obj,
                                       nullptr));
    if (!bound) return nullptr;
    // With a single argument the slice from 1 to 1 is an empty tuple, which is what a method
    // without further arguments expects.
    Ref rest = Ref::steal(ZvTuple_GetSlice(args, 1, argc));
    if (!rest) return nullptr;
    return ZvEval_CallObjectWithKeywords(bound.get(), rest.get(), kwargs);
}

ZvObject* wrapperdescr_call(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    return descr_call_bound(self, args, kwargs, true);
}

ZvObject* methoddescr_call(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    return descr_call_bound(self, args, kwargs, false);
}

// Binds the owner type itself and passes on the arguments whole. Unlike descr_call_bound it takes
// nothing off the front, so a direct call of the descriptor can't choose a subclass.
ZvObject* classmethoddescr_call(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    ZvDescrInstance* d = as_descr(self);
    Ref func = Ref::steal(ZvCFunction_NewEx(static_cast<ZvMethodEntry*>(const_cast<void*>(d->entry)),
                                            as_obj(d->owner_type), nullptr));
    if (!func) return nullptr;
    return ZvEval_CallObjectWithKeywords(func.get(), args, kwargs);
}

inline ZvMethodWrapperInstance* as_mw(ZvObject* o) {
    return reinterpret_cast<ZvMethodWrapperInstance*>(o);
}

// A method-wrapper can be bound to another method-wrapper, and a long chain of them would be
// destroyed by nested calls. The trashcan limits that depth by putting off some of the work. The
// object is untracked beforehand, so the collector doesn't meet it while it waits.
void mw_destroy(ZvObject* self) {
    ZvObject_GC_UnTrack(self);
    ZV_TRASHCAN_BEGIN(self)
    Zv_XDECREF(as_mw(self)->descr);
    Zv_XDECREF(as_mw(self)->self);
    ZvObject_GC_Del(self);
    ZV_TRASHCAN_END;
}

// Reports the descriptor and the bound object, the two counted references a wrapper holds. A
// nonzero result from visit ends the walk at once and is passed back.
int mw_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    ZvMethodWrapperInstance* w = as_mw(self);
    if (w->descr) {
        if (int r = visit(reinterpret_cast<ZvObject*>(w->descr), arg)) return r;
    }
    if (w->self) return visit(w->self, arg);
    return 0;
}

ZvObject* mw_call(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    ZvMethodWrapperInstance* w = as_mw(self);
    const ZvSlotDefEntry* row = wrapper_row(&w->descr->d_base);
    // The flag in the row decides which signature the wrapper function really has. The cast back
    // to the keyword form is valid just for rows that carry the flag; calling through the wrong
    // type would be undefined behaviour.
    if (row->flags & ZV_WRAPPER_FLAG_KEYWORDS) {
        return reinterpret_cast<ZvWrapperKwFn>(reinterpret_cast<void (*)()>(row->wrapper))(w->self, args, w->descr->wrapped, kwargs);
    }
    // An empty dict counts as no keywords. The dict test runs first because ZvDict_Size is meant
    // for dicts.
    if (kwargs && (!ZvDict_Check(kwargs) || ZvDict_Size(kwargs) != 0)) {
        ZvErr_Format(ZvExc_TypeError, "wrapper %s doesn't take keyword arguments", row->name);
        return nullptr;
    }
    return row->wrapper(w->self, args, w->descr->wrapped);
}

// Wrappers of the same descriptor compare as their bound objects do, by value: the __len__
// wrappers of two equal lists are equal. For different descriptors the addresses decide, which
// gives an order that is consistent while both exist but has no meaning beyond that.
ZvObject* mw_richcompare(ZvObject* a, ZvObject* b, int op) {
    if (Zv_TYPE(a) != &ZvMethodWrapper_Type || Zv_TYPE(b) != &ZvMethodWrapper_Type)
        Zv_RETURN_NOTIMPLEMENTED;
    ZvMethodWrapperInstance* wa = as_mw(a);
    ZvMethodWrapperInstance* wb = as_mw(b);
    if (wa->descr == wb->descr) return ZvObject_RichCompare(wa->self, wb->self, op);
    // Compared as integers, since C++ leaves the order of pointers to unrelated objects
    // unspecified.
    auto pa = reinterpret_cast<uintptr_t>(wa->descr);
    auto pb = reinterpret_cast<uintptr_t>(wb->descr);
    bool r;
    switch (op) {
    case ZV_CMP_LESS: r = pa < pb; break;
    case ZV_CMP_LESS_EQUAL: r = pa <= pb; break;
    case ZV_CMP_EQUAL: r = pa == pb; break;
    case ZV_CMP_NOT_EQUAL: r = pa != pb; break;
    case ZV_CMP_GREATER: r = pa > pb; break;
    case ZV_CMP_GREATER_EQUAL: r = pa >= pb; break;
    default: ZvErr_BadArgument(); return nullptr;
    }
    return ZvBool_FromLong(r);
}

// Uses the hash of the bound object and not its address, to agree with mw_richcompare, where equal
// objects make equal wrappers. A wrapper around an unhashable object is therefore unhashable too,
// and that error is passed on.
Zv_hash_t mw_hash(ZvObject* self) {
    ZvMethodWrapperInstance* w = as_mw(self);
    Zv_hash_t y = ZvObject_Hash(w->self);
    if (y == -1) return -1;
    Zv_hash_t x = _Zv_HashPointer(w->descr);
    // Only the low 32 bits of both hashes are mixed, and the result is widened again with its
    // sign. Low halves of 5 and 6 give 3; 0xFFFFFFFF and 0 give -1, which is reserved for errors
    // and so becomes -2 below.
    auto h = static_cast<int32_t>(static_cast<uint32_t>(x) ^ static_cast<uint32_t>(y));
    Zv_hash_t r = h;
    return r == -1 ? -2 : r;
}

// The type and the address printed belong to the bound object, not to the wrapper, so two wrappers
// of one slot on the same object print alike.
ZvObject* mw_repr(ZvObject* self) {
    ZvMethodWrapperInstance* w = as_mw(self);
    return ZvUnicode_FromFormat("<method-wrapper '%s' of %s object at %p>",
                                wrapper_row(&w->descr->d_base)->name, Zv_TYPE(w->self)->tp_name,
                                static_cast<void*>(w->self));
}

// Falls back to None when the descriptor has no owner, and returns a new reference in either case.
ZvObject* mw_get_objclass(ZvObject* self, void*) {
    ZvTypeInstance* t = as_mw(self)->descr->d_base.owner_type;
    ZvObject* o = t ? as_obj(t) : Zv_None;
    Zv_INCREF(o);
    return o;
}

ZvObject* mw_get_name(ZvObject* self, void*) {
    return ZvUnicode_FromString(wrapper_row(&as_mw(self)->descr->d_base)->name);
}

ZvObject* mw_get_doc(ZvObject* self, void*) {
    const char* doc = wrapper_row(&as_mw(self)->descr->d_base)->doc;
    if (!doc) Zv_RETURN_NONE;
    return ZvUnicode_FromString(doc);
}

ZvMemberEntry mw_members[] = {
    {"__self__", ZV_MEMBER_OBJECT, offsetof(ZvMethodWrapperInstance, self), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// These values live in the descriptor or in its slot-table row. A member entry can only name an
// offset inside the wrapper itself, so they need getter functions, while __self__ above does not.
ZvGetSetEntry mw_getsets[] = {
    {"__objclass__", mw_get_objclass, nullptr, nullptr, nullptr},
    {"__name__", mw_get_name, nullptr, nullptr, nullptr},
    {"__doc__", mw_get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- staticmethod -----------------------------------------------------------------------

inline ZvStaticMethodInstance* as_sm(ZvObject* o) {
    return reinterpret_cast<ZvStaticMethodInstance*>(o);
}

// Frees through tp_free because staticmethod can be subclassed, and the type of the object decides
// how its memory is given back. The trashcan covers static methods wrapped in one another.
void sm_destroy(ZvObject* self) {
    ZvObject_GC_UnTrack(self);
    ZV_TRASHCAN_BEGIN(self)
    Zv_XDECREF(as_sm(self)->callable);
    Zv_TYPE(self)->tp_free(self);
    ZV_TRASHCAN_END;
}

// The callable is NULL between allocation and sm_init, and again after sm_clear, so the walk must
// allow for it.
int sm_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    if (ZvObject* c = as_sm(self)->callable) return visit(c, arg);
    return 0;
}

// Lets the collector break a cycle that runs through the callable. Zv_CLEAR empties the field
// before it drops the reference, so code run by that release finds NULL instead of a dying object.
// From then on sm_get raises its RuntimeError.
int sm_clear(ZvObject* self) {
    Zv_CLEAR(as_sm(self)->callable);
    return 0;
}

// Returns the callable unbound, whichever object or type it was looked up through. It is NULL when
// an instance was made without running sm_init, for example by a subclass that doesn't call the
// base __init__.
ZvObject* sm_get(ZvObject* self, ZvObject*, ZvObject*) {
    ZvObject* c = as_sm(self)->callable;
    if (!c) {
        ZvErr_SetString(ZvExc_RuntimeError, "uninitialized staticmethod object");
        return nullptr;
    }
    Zv_INCREF(c);
    return c;
}

int sm_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    ZvObject* c;
    if (!ZvArg_UnpackTuple(args, "staticmethod", 1, 1, &c)) return -1;
    if (!_ZvArg_NoKeywords("staticmethod", kwargs)) return -1;
    // The argument is borrowed from the tuple, so it needs a reference of its own. The new
    // callable is stored before the old one is released, because __init__ can be called again and
    // the release may run code that looks at this object.
    Zv_INCREF(c);
    ZvObject* old = as_sm(self)->callable;
    as_sm(self)->callable = c;
    Zv_XDECREF(old);
    return 0;
}

ZvMemberEntry sm_members[] = {
    {"__func__", ZV_MEMBER_OBJECT, offsetof(ZvStaticMethodInstance, callable), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};


// ---- dict proxy -------------------------------------------------------------------------

inline ZvObject* proxied(ZvObject* self) { return reinterpret_cast<ZvDictProxyInstance*>(self)->dict; }

void proxy_destroy(ZvObject* self) {
    ZvObject_GC_UnTrack(self);
    Zv_XDECREF(proxied(self));
    ZvObject_GC_Del(self);
}

int proxy_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    if (ZvObject* d = proxied(self)) return visit(d, arg);
    return 0;
}

// Each read is forwarded to the mapping at the time of the call, so the proxy is a live view and
// shows later changes, not a snapshot.
Zv_ssize_t proxy_len(ZvObject* self) { return ZvObject_Size(proxied(self)); }
ZvObject* proxy_getitem(ZvObject* self, ZvObject* key) { return ZvObject_GetItem(proxied(self), key); }

// The proxy is made over any mapping; the dict lookup is only taken for dicts.
int proxy_contains(ZvObject* self, ZvObject* key) {
    ZvObject* mapping = proxied(self);
    if (ZvDict_Check(mapping)) return ZvDict_Contains(mapping, key);
    return ZvSequence_Contains(mapping, key);
}

ZvObject* proxy_str(ZvObject* self) { return ZvObject_Str(proxied(self)); }
ZvObject* proxy_iter(ZvObject* self) { return ZvObject_GetIter(proxied(self)); }
// Only the left side is unwrapped; the other operand reaches the mapping's comparison as given,
// even if it is a proxy itself.
ZvObject* proxy_richcompare(ZvObject* self, ZvObject* other, int op) {
    return ZvObject_RichCompare(proxied(self), other, op);
}

ZvObject* proxy_get(ZvObject* self, ZvObject* args) {
    ZvObject* key;
    // ZvArg_UnpackTuple leaves the variable of an omitted argument alone, so the default has to be
    // in place beforehand. A call get(k) thus becomes get(k, None) on the mapping, by name, so
    // that mappings other than dicts work as well.
    ZvObject* def = Zv_None;
    if (!ZvArg_UnpackTuple(args, "get", 1, 2, &key, &def)) return nullptr;
    return ZvObject_CallMethod(proxied(self), "get", "(OO)", key, def);
}

ZvObject* proxy_keys(ZvObject* self, ZvObject*) { return ZvMapping_Keys(proxied(self)); }
ZvObject* proxy_values(ZvObject* self, ZvObject*) { return ZvMapping_Values(proxied(self)); }
ZvObject* proxy_items(ZvObject* self, ZvObject*) { return ZvMapping_Items(proxied(self)); }
// The result is whatever the mapping's own copy method returns, not another proxy, so for a dict
// the caller gets an ordinary dict that can be changed.
ZvObject* proxy_copy(ZvObject* self, ZvObject*) { return ZvObject_CallMethod(proxied(self), "copy", nullptr); }

ZvMethodEntry proxy_methods[] = {
    {"get", proxy_get, METH_POSITIONAL, "D.get(k[,d]) -> D[k] if k in D, else d.  d defaults to None."},
    {"keys", proxy_keys, METH_NO_ARGS, "D.keys() -> list of D's keys"},
    {"values", proxy_values, METH_NO_ARGS, "D.values() -> list of D's values"},
    {"items", proxy_items, METH_NO_ARGS, "D.items() -> list of D's (key, value) pairs, as 2-tuples"},
    {"copy", proxy_copy, METH_NO_ARGS, "D.copy() -> a shallow copy of D"},
    {nullptr, nullptr, 0, nullptr},
};

// The slot for assigning and deleting items is left empty, which is what keeps the mapping from
// being changed by item operations on the proxy. Filling it would give up that rule.
ZvMappingSlots proxy_as_mapping = {
    .mp_len = proxy_len,
    .mp_getitem = proxy_getitem,
};

ZvSequenceSlots proxy_as_sequence = {
    .sq_contains = proxy_contains,
};

// ---- property ---------------------------------------------------------------------------

inline ZvPropertyInstance* as_prop(ZvObject* o) { return reinterpret_cast<ZvPropertyInstance*>(o); }

void property_destroy(ZvObject* self) {
    ZvObject_GC_UnTrack(self);
    ZV_TRASHCAN_BEGIN(self)
    ZvPropertyInstance* p = as_prop(self);
    Zv_XDECREF(p->fget);
    Zv_XDECREF(p->fset);
    Zv_XDECREF(p->fdel);
    Zv_XDECREF(p->doc);
    Zv_TYPE(self)->tp_free(self);
    ZV_TRASHCAN_END;
}

// The doc is visited along with the functions because it can be any object, not just a str. Fields
// may be NULL, both before property_init and for functions that were not given.
int property_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    ZvPropertyInstance* p = as_prop(self);
    for (ZvObject* o : {p->fget, p->fset, p->fdel, p->doc})
        if (o)
            if (int r = visit(o, arg)) return r;
    return 0;
}

ZvObject* property_descr_get(ZvObject* self, ZvObject* obj, ZvObject*) {
    // None is treated like a missing object, so a lookup on the class, or a direct call with None,
    // returns the property itself and doesn't call the getter.
    if (!obj || obj == Zv_None) {
        Zv_INCREF(self);
        return self;
    }
    ZvPropertyInstance* p = as_prop(self);
    if (!p->fget) {
        ZvErr_SetString(ZvExc_AttributeError, "unreadable attribute");
        return nullptr;
    }
    return ZvObject_CallFunctionObjArgs(p->fget, obj, nullptr);
}

int property_descr_set(ZvObject* self, ZvObject* obj, ZvObject* value) {
    ZvPropertyInstance* p = as_prop(self);
    // A NULL value means deletion and selects fdel. Either function may be absent, and the message
    // then tells which of the two operations was refused.
    ZvObject* func = value ? p->fset : p->fdel;
    if (!func) {
        ZvErr_SetString(ZvExc_AttributeError, value ? "can't set attribute" : "can't delete attribute");
        return -1;
    }
    Ref res = Ref::steal(value ? ZvObject_CallFunctionObjArgs(func, obj, value, nullptr)
                               : ZvObject_CallFunctionObjArgs(func, obj, nullptr));
    // The value returned by the function is discarded by the Ref; what counts is whether the call
    // produced one at all, since NULL means that it raised.
    return res ? 0 : -1;
}

// The order matters. Taking the new reference first keeps the value alive when it is the same
// object as the old one, and storing it before the release means that code run by the release sees
// a valid field. A NULL value empties the field.
void replace_field(ZvObject** field, ZvObject* value) {
    ZvObject* old = *field;
    Zv_XINCREF(value);
    *field = value;
    Zv_XDECREF(old);
}

int property_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"fget", "fset", "fdel", "doc", nullptr};
    ZvObject* get = nullptr;
    ZvObject* set = nullptr;
    ZvObject* del = nullptr;
    ZvObject* doc = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "|OOOO:property", const_cast<char**>(kwlist),
                                     &get, &set, &del, &doc))
        return -1;
    // An explicit None for a function is stored as NULL, so the get and set paths need to test for
    // NULL alone. The doc is not converted: a given None is kept in the field unless the getter's
    // doc replaces it.
    if (get == Zv_None) get = nullptr;
    if (set == Zv_None) set = nullptr;
    if (del == Zv_None) del = nullptr;
    ZvPropertyInstance* p = as_prop(self);
    replace_field(&p->fget, get);
    replace_field(&p->fset, set);
    replace_field(&p->fdel, del);
    replace_field(&p->doc, doc);
    // Reset because __init__ may run again on a property whose doc had come from an earlier
    // getter.
    p->doc_from_getter = 0;
    if ((doc && doc != Zv_None) || !get) return 0;

    // No doc of its own: take the getter's.
    ZvObject* getter_doc = ZvObject_GetAttrString(get, "__doc__");
    if (!getter_doc) {
        // Ordinary exceptions, such as a getter without __doc__, just leave the property without a
        // doc. Those outside Exception, such as an interrupt, are passed on and fail the
        // initialisation.
        if (!ZvErr_ExceptionMatches(ZvExc_Exception)) return -1;
        ZvErr_Clear();
        return 0;
    }
    if (Zv_TYPE(self) == &ZvProperty_Type) {
        // The field takes its own reference, so the one returned by the attribute lookup is
        // released right after.
        replace_field(&p->doc, getter_doc);
        Zv_DECREF(getter_doc);
    } else {
        // A subclass keeps __doc__ where its own class puts it.
        int rc = ZvObject_SetAttrString(self, "__doc__", getter_doc);
        Zv_DECREF(getter_doc);
        if (rc < 0) return -1;
    }
    // Set only once the doc is in place. It tells property_copy that the text belongs to the
    // getter and should change along with it.
    p->doc_from_getter = 1;
    return 0;
}

// A copy of old with the functions given replaced; the copy is made by calling old's type,
// so a subclass of property copies into its own class.
ZvObject* property_copy(ZvObject* old, ZvObject* get, ZvObject* set, ZvObject* del) {
    ZvPropertyInstance* p = as_prop(old);
    // Both NULL and None mean "keep the current function", so p.setter(None) yields a copy with
    // the old setter. A function that is absent altogether is passed as None, which property_init
    // turns back into NULL.
    auto pick = [](ZvObject* given, ZvObject* current) {
        if (given && given != Zv_None) return given;
        return current ? current : Zv_None;
    };
    get = pick(get, p->fget);
    set = pick(set, p->fset);
    del = pick(del, p->fdel);
    // Passing None makes property_init fetch the doc anew. If p = property(f) took its doc from f,
    // p.getter(g) passes None and ends up with the doc of g. With property(f, doc="B") the flag is
    // 0 and "B" is carried over to the copy.
    ZvObject* doc = (p->doc_from_getter && get != Zv_None) ? Zv_None : (p->doc ? p->doc : Zv_None);
    Ref type = Ref::borrow(reinterpret_cast<ZvObject*>(Zv_TYPE(old)));
    return ZvObject_CallFunction(type.get(), "OOOO", get, set, del, doc);
}

// The three methods each replace one function and leave the property they are called on unchanged.
// When used as decorators their result must therefore be bound to a name, or the change is lost.
ZvObject* property_getter(ZvObject* self, ZvObject* func) { return property_copy(self, func, nullptr, nullptr); }
ZvObject* property_setter(ZvObject* self, ZvObject* func) { return property_copy(self, nullptr, func, nullptr); }
ZvObject* property_deleter(ZvObject* self, ZvObject* func) { return property_copy(self, nullptr, nullptr, func); }

ZvMethodEntry property_methods[] = {
    {"getter", property_getter, METH_ONE_ARG, "Descriptor to change the getter on a property."},
    {"setter", property_setter, METH_ONE_ARG, "Descriptor to change the setter on a property."},
    {"deleter", property_deleter, METH_ONE_ARG, "Descriptor to change the deleter on a property."},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only, so the functions of an existing property are changed by making a copy through getter,
// setter or deleter.
ZvMemberEntry property_members[] = {
    {"fget", ZV_MEMBER_OBJECT, offsetof(ZvPropertyInstance, fget), ZV_MEMBER_READONLY, nullptr},
    {"fset", ZV_MEMBER_OBJECT, offsetof(ZvPropertyInstance, fset), ZV_MEMBER_READONLY, nullptr},
    {"fdel", ZV_MEMBER_OBJECT, offsetof(ZvPropertyInstance, fdel), ZV_MEMBER_READONLY, nullptr},
    {"__doc__", ZV_MEMBER_OBJECT, offsetof(ZvPropertyInstance, doc), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

extern "C" {

ZvTypeInstance ZvMethodDescr_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "method_descriptor",
    .tp_basicsize = sizeof(ZvDescrInstance),
    .tp_destroy = descr_destroy,
    .tp_repr = method_repr,
    .tp_call = methoddescr_call,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = kDescrFlags,
    .tp_visit_refs = zv::descr_traverse,
    .tp_member_entries = descr_members,
    .tp_getset_entries = method_getsets,
    .tp_get = method_get,
};

// Differs from the method descriptor in its binding and calling slots; record kind, repr and
// destruction are shared.
ZvTypeInstance ZvClassMethodDescr_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "classmethod_descriptor",
    .tp_basicsize = sizeof(ZvDescrInstance),
    .tp_destroy = descr_destroy,
    .tp_repr = method_repr,
    .tp_call = classmethoddescr_call,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = kDescrFlags,
    .tp_visit_refs = zv::descr_traverse,
    .tp_member_entries = descr_members,
    .tp_getset_entries = method_getsets,
    .tp_get = classmethod_get,
};

// Filling tp_set makes this a data descriptor under the descriptor protocol, so it is consulted
// ahead of an instance's own dict. Getset descriptors do the same; the method kinds leave the slot
// empty.
ZvTypeInstance ZvMemberDescr_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "member_descriptor",
    .tp_basicsize = sizeof(ZvDescrInstance),
    .tp_destroy = descr_destroy,
    .tp_repr = member_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = kDescrFlags,
    .tp_visit_refs = zv::descr_traverse,
    .tp_member_entries = descr_members,
    .tp_getset_entries = member_getsets,
    .tp_get = member_get,
    .tp_set = member_set,
};

ZvTypeInstance ZvGetSetDescr_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "getset_descriptor",
    .tp_basicsize = sizeof(ZvDescrInstance),
    .tp_destroy = descr_destroy,
    .tp_repr = getset_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = kDescrFlags,
    .tp_visit_refs = zv::descr_traverse,
    .tp_member_entries = descr_members,
    .tp_getset_entries = getset_getsets,
    .tp_get = getset_get,
    .tp_set = getset_set,
};

// The basic size is that of the larger struct, and new_descr relies on it to allocate and zero the
// extra field. The common descriptor part comes first in that struct, so the shared functions work
// on it through as_descr.
ZvTypeInstance ZvWrapperDescr_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "wrapper_descriptor",
    .tp_basicsize = sizeof(ZvWrapperDescrInstance),
    .tp_destroy = descr_destroy,
    .tp_repr = wrapper_repr,
    .tp_call = wrapperdescr_call,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = kDescrFlags,
    .tp_visit_refs = zv::descr_traverse,
    .tp_member_entries = descr_members,
    .tp_getset_entries = wrapper_getsets,
    .tp_get = wrapperdescr_get,
};

ZvTypeInstance ZvMethodWrapper_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "method-wrapper",
    .tp_basicsize = sizeof(ZvMethodWrapperInstance),
    .tp_destroy = mw_destroy,
    .tp_repr = mw_repr,
    .tp_hash = mw_hash,
    .tp_call = mw_call,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = kDescrFlags,
    .tp_visit_refs = mw_traverse,
    .tp_richcompare = mw_richcompare,
    .tp_member_entries = mw_members,
    .tp_getset_entries = mw_getsets,
};

ZvObject* ZvWrapper_New(ZvObject* descr, ZvObject* self) {
    // Not among the types readied at start-up: readied on first use for its attributes.
    if (!ZvType_HasFeature(&ZvMethodWrapper_Type, ZV_TYPE_READY) && ZvType_Ready(&ZvMethodWrapper_Type) < 0)
        return nullptr;
    // descr must be a slot wrapper, because mw_call and the getters read its entry as a slot-table
    // row. Neither argument may be NULL.
    ZvMethodWrapperInstance* w = ZvObject_GC_New(ZvMethodWrapperInstance, &ZvMethodWrapper_Type);
    if (!w) return nullptr;
    Zv_INCREF(descr);
    w->descr = reinterpret_cast<ZvWrapperDescrInstance*>(descr);
    Zv_INCREF(self);
    w->self = self;
    // Tracking waits until both fields are set, since a collection may walk the object from here
    // on and mw_traverse would otherwise read uninitialised pointers.
    ZvObject_GC_Track(reinterpret_cast<ZvObject*>(w));
    return reinterpret_cast<ZvObject*>(w);
}

ZvTypeInstance ZvDictProxy_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "dict_proxy",
    .tp_basicsize = sizeof(ZvDictProxyInstance),
    .tp_destroy = proxy_destroy,
    .tp_sequence_slots = &proxy_as_sequence,
    .tp_mapping_slots = &proxy_as_mapping,
    .tp_str = proxy_str,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = kDescrFlags,
    .tp_visit_refs = proxy_traverse,
    .tp_richcompare = proxy_richcompare,
    .tp_iter = proxy_iter,
    .tp_method_entries = proxy_methods,
};

// Subclassable, so memory goes through tp_allocate and tp_free. The generic allocation hands out
// zeroed fields, and property_init depends on that: replace_field releases whatever it finds in a
// field.
ZvTypeInstance ZvProperty_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "property",
    .tp_basicsize = sizeof(ZvPropertyInstance),
    .tp_destroy = property_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = kDescrFlags | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "property(fget=None, fset=None, fdel=None, doc=None) -> property attribute\n\n"
              "Reading the attribute through an instance calls fget(instance), assigning\n"
              "calls fset(instance, value) and deleting calls fdel(instance). Without doc,\n"
              "the getter's __doc__ is used. A managed attribute:\n\n"
              "  class Temperature:\n"
              "      def read(self): return self._kelvin\n"
              "      def write(self, value): self._kelvin = value\n"
              "      kelvin = property(read, write, None, \"degrees above absolute zero\")\n\n"
              "getter, setter and deleter return a copy with one function replaced.",
    .tp_visit_refs = property_traverse,
    .tp_method_entries = property_methods,
    .tp_member_entries = property_members,
    .tp_get = property_descr_get,
    .tp_set = property_descr_set,
    .tp_init = property_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_GC_Del,
};

ZvObject* ZvDictProxy_New(ZvObject* mapping) {
    auto* p = ZvObject_GC_New(ZvDictProxyInstance, &ZvDictProxy_Type);
    if (!p) return nullptr;
    // The mapping is shared, not copied, and its type isn't checked; it must not be NULL. An
    // object that isn't a mapping shows up later, as errors from the forwarded calls.
    Zv_INCREF(mapping);
    p->dict = mapping;
    ZvObject_GC_Track(reinterpret_cast<ZvObject*>(p));
    return reinterpret_cast<ZvObject*>(p);
}

ZvTypeInstance ZvStaticMethod_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "staticmethod",
    .tp_basicsize = sizeof(ZvStaticMethodInstance),
    .tp_destroy = sm_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "staticmethod(function) -> method\n\n"
              "Convert a function to be a static method.\n\n"
              "A static method does not receive an implicit first argument.\n"
              "To declare a static method, use this idiom:\n\n"
              "  class C:\n"
              "      def f(arg1, arg2, ...): ...\n"
              "      f = staticmethod(f)\n\n"
              "It can be called either on the class (e.g. C.f()) or on an instance\n"
              "(e.g. C().f()).  The instance is ignored except for its class.",
    .tp_visit_refs = sm_traverse,
    .tp_clear_refs = sm_clear,
    .tp_member_entries = sm_members,
    .tp_get = sm_get,
    .tp_init = sm_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_GC_Del,
};

// This and the three functions after it pair a descriptor type with the record kind that its slots
// cast to. The pairing must be kept, as nothing checks it at run time.
ZvObject* ZvDescr_NewMethod(ZvTypeInstance* type, ZvMethodEntry* entry) {
    return new_descr(&ZvMethodDescr_Type, type, entry->name, entry);
}

ZvObject* ZvDescr_NewClassMethod(ZvTypeInstance* type, ZvMethodEntry* entry) {
    return new_descr(&ZvClassMethodDescr_Type, type, entry->name, entry);
}

ZvObject* ZvDescr_NewMember(ZvTypeInstance* type, ZvMemberEntry* entry) {
    return new_descr(&ZvMemberDescr_Type, type, entry->name, entry);
}

ZvObject* ZvDescr_NewGetSet(ZvTypeInstance* type, ZvGetSetEntry* entry) {
    return new_descr(&ZvGetSetDescr_Type, type, entry->name, entry);
}

ZvObject* ZvDescr_NewWrapper(ZvTypeInstance* type, struct ZvSlotDefEntry* entry, void* wrapped) {
    // A slot-table row starts with its special-method name; its interned form is kept
    // in the row once made.
    const char* name = *reinterpret_cast<const char* const*>(entry);
    // While the row has no interned name yet, name_object is NULL and new_descr interns the C
    // string instead.
    ZvObject* d = new_descr(&ZvWrapperDescr_Type, type, name, entry, entry->name_object);
    // A plain pointer without a reference count, passed by mw_call to the row's wrapper function.
    // Storing it after the descriptor is tracked does no harm, since descr_traverse doesn't look
    // at it.
    if (d) reinterpret_cast<ZvWrapperDescrInstance*>(d)->wrapped = wrapped;
    return d;
}

// Fills the field directly instead of going through sm_init, so no argument tuple is needed. The
// callable must not be NULL.
ZvObject* ZvStaticMethod_New(ZvObject* callable) {
    ZvObject* sm = ZvType_GenericAlloc(&ZvStaticMethod_Type, 0);
    if (!sm) return nullptr;
    Zv_INCREF(callable);
    as_sm(sm)->callable = callable;
    return sm;
}

}  // extern "C"

ZvObject* zv::descr_new_interned(ZvTypeInstance* descr_type, ZvTypeInstance* owner, const void* entry,
                                 ZvObject* interned) {
    // There is no C name to fall back on, so interned must not be NULL. For a slot wrapper type
    // the wrapped pointer stays NULL, and the caller has to set it.
    return new_descr(descr_type, owner, nullptr, entry, interned);
}
