// The type type and the base object type: their records, readiness and inheritance,
// the method resolution order, and attribute lookup through the method cache.
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <utility>

#include "zelvan.h"
#include "ref.hpp"
#include "typeobject.hpp"
#include "codeobject.hpp"
#include "dictobject.hpp"
#include "rangeobject.hpp"
#include "enumobject.hpp"
#include "slot_dispatch.hpp"
#include "recursion_guard.hpp"
#include "visit_walks.hpp"

using zv::Ref;

namespace zv {
// A lookup hits the one entry its tag and name select, and counts when both the entry's version
// and its name match. An entry owns a reference to its name, while its value is borrowed from the
// class dict it was found in. So whoever changes such a dict must drop the type's tag through
// ZvType_Modified, or the entry could hand out a stale pointer.
constinit CacheEntry method_cache[1 << kCacheBits] = {};
// Counts the eras of tag use. It moves on whenever tag numbers start again from 0, so that a tag
// number remembered from before can be told from the same number given out afterwards.
constinit uint32_t type_tag_epoch = 1;
// The epoch in the upper 32 bits with the lower 32 left zero, so epoch 1 gives 0x100000000. It has
// to change together with type_tag_epoch, which advance_tag_epoch sees to.
constinit uint64_t type_tag_era = uint64_t{1} << 32;
}  // namespace zv

namespace {

inline ZvTypeInstance* as_type(ZvObject* o) { return reinterpret_cast<ZvTypeInstance*>(o); }
inline ZvObject* as_obj(ZvTypeInstance* t) { return reinterpret_cast<ZvObject*>(t); }
inline bool is_heap(ZvTypeInstance* t) { return ZvType_HasFeature(t, ZV_TYPE_HEAP); }

// ---- The method cache (declared in typeobject.hpp) -------------------------------------

using zv::cache_index;
using zv::cacheable_name;
using zv::CacheEntry;
using zv::method_cache;

// The tag the next assign_version_tag will hand out. Starting at 0 sends the first assignment
// through the tag 0 branch, which fills the cache names with None before the first nonzero tag is
// used.
constinit uint32_t next_version_tag = 0;

// A new epoch (never 0, so that a zeroed stamp stays unequal to every type's).
void advance_tag_epoch() {
    // When the 32-bit counter wraps from 0xffffffff to 0 it goes on to 1. The era is derived from
    // the epoch afterwards, so the two agree.
    if (++zv::type_tag_epoch == 0) zv::type_tag_epoch = 1;
    zv::type_tag_era = static_cast<uint64_t>(zv::type_tag_epoch) << 32;
    // The code caches keep types by tags alone.
    zv::code_forget_types();
}

// Gives type a valid tag when it and all its bases can have one.
int assign_version_tag(ZvTypeInstance* type) {
    // Tags are given lazily, on the first slow lookup of a cacheable name after a change, so a run
    // of changes to a class costs no tags. A valid flag means the present tag can be used as it
    // is.
    if (ZvType_HasFeature(type, ZV_TYPE_VERSION_VALID)) return 1;
    // A type whose MRO made caching impossible has lost ZV_TYPE_HAS_VERSION in _ZvType_ComputeMRO,
    // and one still being readied may yet change its dict and slots. Neither gets a tag, and
    // lookups on them walk the MRO every time.
    if (!ZvType_HasFeature(type, ZV_TYPE_HAS_VERSION) || !ZvType_HasFeature(type, ZV_TYPE_READY))
        return 0;
    uint32_t tag = next_version_tag++;
    // 0xffffffff is never a tag (see zv::type_tag_key): the tag after 0xfffffffe is 0.
    if (next_version_tag == UINT32_MAX) next_version_tag = 0;
    type->tp_version = tag;
    // Reached on the first assignment, after ZvType_ClearCache and when the counter has gone all
    // the way round. The result is 1 although the valid flag stays unset. The caller may then
    // write an entry under version 0, which can't be hit because _ZvType_Lookup asks for the flag
    // first and the flag is set below for nonzero tags alone.
    if (tag == 0) {
        advance_tag_epoch();
        // Tag 0 starts a new era: nothing stored under an earlier use of a tag may hit.
        for (CacheEntry& e : method_cache) {
            e.value = nullptr;
            // The old name is released after the entry has its new one, since releasing an object
            // can run other code that looks at the cache. In a zeroed table the old name is NULL,
            // hence Zv_XDECREF.
            ZvObject* old = e.name;
            Zv_INCREF(Zv_None);
            e.name = Zv_None;
            Zv_XDECREF(old);
        }
        // Every type with a valid tag has bases with valid tags, so starting at object and
        // following the subclass lists reaches all the types whose old tags must go.
        ZvType_Modified(&ZvBaseObject_Type);
        return 1;
    }
    ZvObject* bases = type->tp_bases;
    Zv_ssize_t n = ZvTuple_GET_SIZE(bases);
    // The bases must be valid before this type is. ZvType_Modified stops at a type without a valid
    // tag, so a valid class under an invalid base would miss a change made to that base and keep
    // serving old cache entries.
    for (Zv_ssize_t i = 0; i < n; i++) {
        if (!assign_version_tag(as_type(ZvTuple_GET_ITEM(bases, i)))) {
            // The tag number taken above is simply skipped: it was stored under no cache entry,
            // and the counter does not go back for it.
            type->tp_version = 0;
            return 0;
        }
    }
    type->tp_flags |= ZV_TYPE_VERSION_VALID;
    return 1;
}

// Walks the MRO, beginning with the type itself, and returns the first match as a borrowed
// reference, or NULL without an exception when there is none. The outcome is then put in the cache
// for _ZvType_Lookup, provided the name is cacheable and the type can hold a tag.
[[gnu::noinline]] ZvObject* lookup_slow(ZvTypeInstance* type, ZvObject* name) {
    ZvObject* mro = type->tp_mro;
    if (!mro) return nullptr;
    ZvObject* res = nullptr;
    Zv_ssize_t n = ZvTuple_GET_SIZE(mro);
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* dict = as_type(ZvTuple_GET_ITEM(mro, i))->tp_dict;
        // An MRO entry that has not been readied has no dict yet and is passed over.
        if (!dict) continue;
        res = ZvDict_GetItem(dict, name);
        if (res) break;
    }
    if (cacheable_name(name) && assign_version_tag(type)) {
        // The index is taken from the hash as stored now: the dict lookup has cached it.
        CacheEntry& e = method_cache[cache_index(type->tp_version, name)];
        e.version = type->tp_version;
        // A NULL result is stored too, so asking again for a missing attribute is answered without
        // another walk.
        e.value = res;
        // The new name is retained before the old one is released, because both may be the same
        // string, and the entry is complete by the time the release can run other code.
        Zv_INCREF(name);
        ZvObject* old = e.name;
        e.name = name;
        Zv_XDECREF(old);
    }
    return res;
}

// ---- Helpers for names and messages ---------------------------------------------------

const char* short_name(ZvTypeInstance* type) {
    // Cuts at the last dot, so "a.b.C" gives "C", and a name without a dot is returned whole. The
    // result points into tp_name and lives no longer than that text.
    const char* s = std::strrchr(type->tp_name, '.');
    return s ? s + 1 : type->tp_name;
}

// A class keeps its name as a str object that type_set_name can replace. A static record has just
// the C string, from which a new str is built on each call.
Ref type_name_str(ZvTypeInstance* type) {
    if (is_heap(type)) return Ref::borrow(reinterpret_cast<ZvHeapTypeInstance*>(type)->heap_name);
    return Ref::steal(ZvUnicode_FromString(short_name(type)));
}

// A class takes its module from its own dict, where type_set_module stores it, and gets
// AttributeError when the entry is absent. A static record takes what stands before the last dot
// of tp_name: "a.b.C" gives "a.b", and "int" with no dot gives "builtins".
Ref type_module_str(ZvTypeInstance* type) {
    if (is_heap(type)) {
        ZvObject* mod = ZvDict_GetItemString(type->tp_dict, "__module__");
        if (!mod) {
            ZvErr_SetString(ZvExc_AttributeError, "__module__");
            return {};
        }
        return Ref::borrow(mod);
    }
    const char* dot = std::strrchr(type->tp_name, '.');
    if (dot) return Ref::steal(ZvUnicode_FromStringAndSize(type->tp_name, dot - type->tp_name));
    return Ref::steal(ZvUnicode_FromString("builtins"));
}

// The module of a type for reprs: NULL (no error) when it has none or is builtins.
Ref repr_module(ZvTypeInstance* type) {
    Ref mod = type_module_str(type);
    if (!mod) {
        // A repr should still work for a class without __module__, so the AttributeError from
        // type_module_str is dropped and the caller prints the unqualified form.
        ZvErr_Clear();
        return {};
    }
    if (!ZvUnicode_Check(mod.get()) || ZvUnicode_CompareWithASCIIString(mod.get(), "builtins") == 0)
        return {};
    return mod;
}

// ---- The base object type -----------------------------------------------------------

void object_destroy(ZvObject* self) { Zv_TYPE(self)->tp_free(self); }

// Gives "<mod.Name object at ADDRESS>" when there is a module other than builtins, and otherwise
// prints tp_name as it stands.
ZvObject* object_repr(ZvObject* self) {
    ZvTypeInstance* type = Zv_TYPE(self);
    Ref mod = repr_module(type);
    Ref name = type_name_str(type);
    if (!name) return nullptr;
    if (mod) return ZvUnicode_FromFormat("<%U.%U object at %p>", mod.get(), name.get(), self);
    return ZvUnicode_FromFormat("<%s object at %p>", type->tp_name, self);
}

// str() falls back on the type's own tp_repr, so a class that defines just a repr gets the same
// text from both.
ZvObject* object_str(ZvObject* self) {
    ZvUnaryFn f = Zv_TYPE(self)->tp_repr;
    if (!f) f = object_repr;
    return f(self);
}

// Hashes by address, which agrees with object_richcompare, where an object equals nothing but
// itself.
Zv_hash_t object_hash(ZvObject* self) { return _Zv_HashPointer(self); }

// Equality is identity. For two different objects the answer is NotImplemented rather than False,
// so that the other operand's comparison still gets its turn. Ordering operators are left
// unimplemented as well.
ZvObject* object_richcompare(ZvObject* self, ZvObject* other, int op) {
    switch (op) {
    case ZV_CMP_EQUAL:
        if (self == other) Zv_RETURN_TRUE;
        Zv_RETURN_NOTIMPLEMENTED;
    case ZV_CMP_NOT_EQUAL: {
        // Inequality is asked of the full == comparison and then negated, so a class that
        // overrides equality alone gets a matching != from here. An error or NotImplemented is
        // passed on as it is, because negating NotImplemented as a truth value would turn it into
        // a wrong answer.
        Ref eq = Ref::steal(ZvObject_RichCompare(self, other, ZV_CMP_EQUAL));
        if (!eq || eq.get() == Zv_NotImplemented) return eq.release();
        int t = ZvObject_IsTrue(eq.get());
        if (t < 0) return nullptr;
        return ZvBool_FromLong(!t);
    }
    default:
        Zv_RETURN_NOTIMPLEMENTED;
    }
}

// A NULL tuple or dict counts the same as an empty one.
bool excess_args(ZvObject* args, ZvObject* kwargs) {
    return (args && ZvTuple_GET_SIZE(args) > 0) || (kwargs && ZvDict_Size(kwargs) > 0);
}

// Declared ahead because object_init and object_new each compare the type's slots with the other's
// address to find out which of the two the class overrides.
int object_init(ZvObject* self, ZvObject* args, ZvObject* kwargs);
ZvObject* object_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs);
ZvObject* type_get_abstractmethods(ZvObject* self, void*);

// "Can't instantiate abstract class ..." naming the abstract methods, sorted.
void refuse_abstract(ZvTypeInstance* type) {
    // If the set of names can't be had, the getter's exception stays in place. The other early
    // returns also leave an exception set, which object_new relies on, as it returns NULL straight
    // after this call.
    Ref methods = Ref::steal(type_get_abstractmethods(as_obj(type), nullptr));
    if (!methods) return;
    ZvObject* sorted = ZvDict_GetItemString(ZvEval_GetBuiltins(), "sorted");
    if (!sorted) {
        ZvErr_SetString(ZvExc_TypeError, "Can't instantiate abstract class: builtins has no sorted");
        return;
    }
    Ref names = Ref::steal(ZvObject_CallFunctionObjArgs(sorted, methods.get(), nullptr));
    if (!names) return;
    // Interned on the first use and kept for the life of the process. If interning fails it stays
    // NULL and is tried again at the next call.
    static ZvObject* comma;
    if (!comma && !(comma = ZvUnicode_InternFromString(", "))) return;
    Ref joined = Ref::steal(ZvUnicode_Join(comma, names.get()));
    if (!joined) return;
    ZvErr_Format(ZvExc_TypeError, "Can't instantiate abstract class %s with abstract methods %U",
                 type->tp_name, joined.get());
}

// Decides whether left-over arguments are an error. With just __new__ overridden they were meant
// for that __new__ and are ignored. With both overridden there is a DeprecationWarning, whose
// result is returned so that a warning turned into an exception fails the call. A type that keeps
// object_new gets TypeError.
int object_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    if (!excess_args(args, kwargs)) return 0;
    ZvTypeInstance* type = Zv_TYPE(self);
    bool own_new = type->tp_new != object_new, own_init = type->tp_init != object_init;
    if (own_new && own_init)
        return ZvErr_WarnEx(ZvExc_DeprecationWarning, "object.__init__() takes no parameters", 1);
    if (own_new) return 0;
    ZvErr_SetString(ZvExc_TypeError, "object.__init__() takes no parameters");
    return -1;
}

// The counterpart of object_init. For a class that defines just __init__(self, x), a call C(5)
// passes here without complaint, as own_new is false and own_init true, and the 5 is then used by
// __init__. With neither overridden, or with just __new__ overridden and passing extras up, the
// call is a TypeError.
ZvObject* object_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    if (excess_args(args, kwargs)) {
        bool own_new = type->tp_new != object_new, own_init = type->tp_init != object_init;
        if (own_new && own_init) {
            if (ZvErr_WarnEx(ZvExc_DeprecationWarning, "object.__new__() takes no parameters", 1) < 0)
                return nullptr;
        } else if (own_new || !own_init) {
            ZvErr_SetString(ZvExc_TypeError, "object.__new__() takes no parameters");
            return nullptr;
        }
    }
    // ZV_TYPE_ABSTRACT is kept up to date by type_set_abstractmethods, so this test needs no dict
    // lookup. refuse_abstract has set the exception by the time NULL is returned.
    if (ZvType_HasFeature(type, ZV_TYPE_ABSTRACT)) {
        refuse_abstract(type);
        return nullptr;
    }
    return type->tp_allocate(type, 0);
}

ZvObject* object_get_class(ZvObject* self, void*) {
    Zv_INCREF(Zv_TYPE(self));
    return as_obj(Zv_TYPE(self));
}

// Moves an instance to another class in place, without touching its memory. That is why both
// classes must be heap types and agree on layout, deallocator and tp_free.
int object_set_class(ZvObject* self, ZvObject* value, void*) {
    // A setter called with a NULL value is being asked to delete the attribute.
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "can't delete __class__ attribute");
        return -1;
    }
    if (!ZvType_Check(value)) {
        ZvErr_Format(ZvExc_TypeError, "__class__ must be set to new-style class, not '%s' object",
                     Zv_TYPE(value)->tp_name);
        return -1;
    }
    ZvTypeInstance* newto = as_type(value);
    ZvTypeInstance* oldto = Zv_TYPE(self);
    if (!is_heap(newto) || !is_heap(oldto)) {
        ZvErr_SetString(ZvExc_TypeError, "__class__ assignment: only for heap types");
        return -1;
    }
    if (!_ZvType_CompatibleForAssignment(newto, oldto, "__class__")) return -1;
    // The instance's reference to its type moves from the old class to the new. The old class is
    // released last, when self no longer points at it, since this may be its final reference.
    Zv_INCREF(newto);
    Zv_TYPE(self) = newto;
    Zv_DECREF(oldto);
    return 0;
}

// The __class__ row must stay first: object_class_entry points at index 0. A row of NULLs ends the
// table for add_getsets.
ZvGetSetEntry object_getsets[] = {
    {"__class__", object_get_class, object_set_class, "the object's class", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Pickling support ----------------------------------------------------------------

Ref import_copyreg() {
    // The interned name is kept between calls, but the import itself is made anew each time and
    // goes through the normal import machinery.
    static ZvObject* name;
    if (!name && !(name = ZvUnicode_InternFromString("copyreg"))) return {};
    return Ref::steal(ZvImport_Import(name));
}

// The names of cls's slot fields as a list, or None.
Ref slot_names(ZvObject* cls) {
    // __class__ is an ordinary attribute and can yield something that is not a type. Such an
    // object is treated as having no slots.
    if (!ZvType_Check(cls)) return Ref::borrow(Zv_None);
    ZvObject* dict = as_type(cls)->tp_dict;
    // Looks in the class's own dict without going up the MRO, because a list cached on a base
    // would lack the slots this class adds. A cached value that isn't a list is ignored and the
    // names are worked out again by copyreg.
    ZvObject* cached = dict ? ZvDict_GetItemString(dict, "__slotnames__") : nullptr;
    if (cached && ZvList_Check(cached)) return Ref::borrow(cached);
    Ref copyreg = import_copyreg();
    if (!copyreg) return {};
    Ref names = Ref::steal(ZvObject_CallMethod(copyreg.get(), "_slotnames", "O", cls));
    if (names && names.get() != Zv_None && !ZvList_Check(names.get())) {
        ZvErr_SetString(ZvExc_TypeError, "copyreg._slotnames didn't return a list or None");
        return {};
    }
    return names;
}

// Calls obj.name() when obj has it; null Ref without an error when it does not.
Ref call_if_present(ZvObject* obj, const char* name, bool* present) {
    // The two outcomes with a null Ref are told apart by *present: false means the attribute could
    // not be fetched and no exception is left, true means the method was called and failed with
    // its exception set. Callers have to test *present before they read the Ref.
    Ref method = Ref::steal(ZvObject_GetAttrString(obj, name));
    *present = bool(method);
    if (!method) {
        ZvErr_Clear();
        return {};
    }
    return Ref::steal(ZvObject_CallObject(method.get(), nullptr));
}

// (copyreg.__newobj__, (cls,) + args, state, list items, dict items)
ZvObject* reduce_protocol2(ZvObject* obj) {
    // Builds the five-part result for protocol 2 and up: the constructor arguments come from
    // __getnewargs__ or are empty, the state from __getstate__ or from the instance's dict and
    // slots, and the last two parts are iterators for lists and dicts or None.
    Ref cls = Ref::steal(ZvObject_GetAttrString(obj, "__class__"));
    if (!cls) return nullptr;
    bool present;
    Ref args = call_if_present(obj, "__getnewargs__", &present);
    if (present) {
        if (!args) return nullptr;
        if (!ZvTuple_Check(args.get())) {
            ZvErr_Format(ZvExc_TypeError, "__getnewargs__ should return a tuple, not '%.200s'",
                         Zv_TYPE(args.get())->tp_name);
            return nullptr;
        }
    } else if (!(args = Ref::steal(ZvTuple_New(0)))) {
        return nullptr;
    }

    Ref state = call_if_present(obj, "__getstate__", &present);
    if (present && !state) return nullptr;
    // Without __getstate__ the state is put together here. It starts as the instance's __dict__,
    // or None when there isn't one, and slot values are added if any are set.
    if (!present) {
        state = Ref::steal(ZvObject_GetAttrString(obj, "__dict__"));
        if (!state) {
            ZvErr_Clear();
            state = Ref::borrow(Zv_None);
        }
        Ref names = slot_names(cls.get());
        if (!names) return nullptr;
        if (names.get() != Zv_None) {
            Ref slots = Ref::steal(ZvDict_New());
            if (!slots) return nullptr;
            Zv_ssize_t found = 0;
            // The list size is read again on each turn and the name is held in a Ref, because
            // fetching an attribute can run user code that changes the list of names.
            for (Zv_ssize_t i = 0; i < ZvList_GET_SIZE(names.get()); i++) {
                Ref name = Ref::borrow(ZvList_GET_ITEM(names.get(), i));
                Ref value = Ref::steal(ZvObject_GetAttr(obj, name.get()));
                // A slot that was never assigned raises on access. It is left out, so it comes
                // back unassigned after unpickling as well.
                if (!value) {
                    ZvErr_Clear();
                    continue;
                }
                if (ZvDict_SetItem(slots.get(), name.get(), value.get()) < 0) return nullptr;
                found++;
            }
            // The pair form is used when at least one slot has a value. An object with __dict__
            // {'a': 1} and slot b set to 2 gives ({'a': 1}, {'b': 2}); with b unset the state
            // stays {'a': 1}.
            if (found > 0) {
                state = Ref::steal(ZvTuple_Pack(2, state.get(), slots.get()));
                if (!state) return nullptr;
            }
        }
    }

    // For list and dict instances the contents travel as iterators beside the state, so that they
    // can be put back item by item. A class that is neither has None in both places.
    Ref list_items = Ref::borrow(Zv_None), dict_items = Ref::borrow(Zv_None);
    if (ZvList_Check(obj)) {
        if (!(list_items = Ref::steal(ZvObject_GetIter(obj)))) return nullptr;
    }
    if (ZvDict_Check(obj)) {
        Ref items = Ref::steal(ZvObject_CallMethod(obj, "items", ""));
        if (!items || !(dict_items = Ref::steal(ZvObject_GetIter(items.get())))) return nullptr;
    }

    Ref copyreg = import_copyreg();
    if (!copyreg) return nullptr;
    Ref newobj = Ref::steal(ZvObject_GetAttrString(copyreg.get(), "__newobj__"));
    if (!newobj) return nullptr;
    // The class goes in front of the arguments: for args ('x', 2) the tuple becomes (cls, 'x', 2).
    // cls.release() hands the reference to the tuple, so cls is empty from here on and must not be
    // used again.
    Zv_ssize_t n = ZvTuple_GET_SIZE(args.get());
    Ref newargs = Ref::steal(ZvTuple_New(n + 1));
    if (!newargs) return nullptr;
    ZvTuple_SET_ITEM(newargs.get(), 0, cls.release());
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* v = ZvTuple_GET_ITEM(args.get(), i);
        Zv_INCREF(v);
        ZvTuple_SET_ITEM(newargs.get(), i + 1, v);
    }
    return ZvTuple_Pack(5, newobj.get(), newargs.get(), state.get(), list_items.get(), dict_items.get());
}

// Shared end of __reduce__ and __reduce_ex__. Protocols below 2 are handled by copyreg._reduce_ex,
// which gets the object and the protocol number.
ZvObject* common_reduce(ZvObject* self, int proto) {
    if (proto >= 2) return reduce_protocol2(self);
    Ref copyreg = import_copyreg();
    if (!copyreg) return nullptr;
    return ZvObject_CallMethod(copyreg.get(), "_reduce_ex", "(Oi)", self, proto);
}

// The protocol is optional and taken as 0 when absent, which leads to copyreg._reduce_ex.
ZvObject* object_reduce(ZvObject* self, ZvObject* args) {
    int proto = 0;
    if (!ZvArg_ParseTuple(args, "|i:__reduce__", &proto)) return nullptr;
    return common_reduce(self, proto);
}

// The entry that honours a user's __reduce__. It must look for an override before it falls back on
// common_reduce, or a class that customises just __reduce__ would be pickled the default way.
ZvObject* object_reduce_ex(ZvObject* self, ZvObject* args) {
    int proto = 0;
    if (!ZvArg_ParseTuple(args, "|i:__reduce_ex__", &proto)) return nullptr;
    Ref reduce = Ref::steal(ZvObject_GetAttrString(self, "__reduce__"));
    if (!reduce) {
        ZvErr_Clear();
        return common_reduce(self, proto);
    }
    Ref cls = Ref::steal(ZvObject_GetAttrString(self, "__class__"));
    if (!cls) return nullptr;
    Ref cls_reduce = Ref::steal(ZvObject_GetAttrString(cls.get(), "__reduce__"));
    if (!cls_reduce) return nullptr;
    // An override of __reduce__ anywhere below object decides.
    ZvObject* own = ZvDict_GetItemString(ZvBaseObject_Type.tp_dict, "__reduce__");
    // A class attribute that differs from the entry in object's dict is an override. It is called
    // without arguments, so an overriding __reduce__ does not get to see the protocol.
    if (cls_reduce.get() != own) return ZvObject_CallObject(reduce.get(), nullptr);
    return common_reduce(self, proto);
}

// NotImplemented tells the caller to go on with the normal subclass test.
ZvObject* object_subclasshook(ZvObject*, ZvObject*) { Zv_RETURN_NOTIMPLEMENTED; }

// The spec is applied to str(self), so it is read by the str formatter whatever the object's own
// type is.
ZvObject* object_format(ZvObject* self, ZvObject* args) {
    ZvObject* spec;
    if (!ZvArg_ParseTuple(args, "U:__format__", &spec)) return nullptr;
    Ref text = Ref::steal(ZvObject_Str(self));
    if (!text) return nullptr;
    return ZvObject_CallMethod(text.get(), "__format__", "(O)", spec);
}

// Fixed part plus items: a basicsize of 24 and an itemsize of 8 with 3 items give 24 + 3 * 8 = 48.
// Memory that the object merely points to is not counted.
ZvObject* object_sizeof(ZvObject* self, ZvObject*) {
    ZvTypeInstance* type = Zv_TYPE(self);
    Zv_ssize_t size = type->tp_basicsize;
    if (type->tp_itemsize > 0) size += Zv_SIZE(self) * type->tp_itemsize;
    return ZvLong_FromSsize_t(size);
}

constexpr const char kSubclassHookDoc[] =
    "Abstract classes can override this to customize issubclass().\n\n"
    "This is invoked early on by abc.ABCMeta.__subclasscheck__().\n"
    "It should return True, False or NotImplemented.  If it returns\n"
    "NotImplemented, the normal algorithm is used.  Otherwise, it\n"
    "overrides the normal algorithm (and the outcome is cached).\n";

// The row without a name ends the loop in add_methods. __subclasshook__ carries METH_CLASS and so
// becomes a class method descriptor, while the other rows become plain method descriptors.
ZvMethodEntry object_methods[] = {
    {"__reduce_ex__", object_reduce_ex, METH_POSITIONAL, "helper for pickle"},
    {"__reduce__", object_reduce, METH_POSITIONAL, "helper for pickle"},
    {"__subclasshook__", object_subclasshook, METH_CLASS | METH_POSITIONAL, kSubclassHookDoc},
    {"__format__", object_format, METH_POSITIONAL, "default object formatter"},
    {"__sizeof__", object_sizeof, METH_NO_ARGS, "__sizeof__() -> size of object in memory, in bytes"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- The type type ------------------------------------------------------------------

ZvObject* type_repr(ZvObject* self) {
    // Same choice between qualified and bare name as in object_repr, so a builtin prints without
    // its module.
    ZvTypeInstance* type = as_type(self);
    Ref mod = repr_module(type);
    Ref name = type_name_str(type);
    if (!name) return nullptr;
    if (mod) return ZvUnicode_FromFormat("<class '%U.%U'>", mod.get(), name.get());
    return ZvUnicode_FromFormat("<class '%s'>", type->tp_name);
}

// Creation in two steps: tp_new makes the object, then tp_init fills it. The Ref owns the object
// in between, so a failing tp_init releases it on the way out.
ZvObject* type_call(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    ZvTypeInstance* type = as_type(self);
    // A NULL tp_new marks a type whose instances can't be made by calling it, such as a static
    // type derived directly from object that sets none (see inherit_special).
    if (!type->tp_new) {
        ZvErr_Format(ZvExc_TypeError, "cannot create '%.100s' instances", type->tp_name);
        return nullptr;
    }
    Ref obj = Ref::steal(type->tp_new(type, args, kwargs));
    if (!obj) return nullptr;
    // type(x) is the type of x, not a class to initialise.
    if (type == &ZvType_Type && ZvTuple_Check(args) && ZvTuple_GET_SIZE(args) == 1 &&
        (!kwargs || ZvDict_Size(kwargs) == 0))
        return obj.release();
    // A __new__ may return an object of an unrelated type, which is handed back as it is, without
    // an __init__ that was not written for it.
    if (!ZvType_IsSubtype(Zv_TYPE(obj.get()), type)) return obj.release();
    // The initialiser comes from the object's actual type, which may be a subclass of the one that
    // was called.
    ZvTypeInstance* otype = Zv_TYPE(obj.get());
    if (otype->tp_init && otype->tp_init(obj.get(), args, kwargs) < 0) return nullptr;
    return obj.release();
}

// Checks the arguments and does no more, because type_new has already built the class from them.
// object_init gets an empty tuple, since it would take the name, bases and dict for excess
// arguments.
int type_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    if (kwargs && ZvDict_Check(kwargs) && ZvDict_Size(kwargs) != 0) {
        ZvErr_SetString(ZvExc_TypeError, "type.__init__() takes no keyword arguments");
        return -1;
    }
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    if (n != 1 && n != 3) {
        ZvErr_SetString(ZvExc_TypeError, "type.__init__() takes 1 or 3 arguments");
        return -1;
    }
    Ref none = Ref::steal(ZvTuple_New(0));
    if (!none) return -1;
    return object_init(self, none.get(), nullptr);
}

void type_destroy(ZvObject* self) {
    // Only classes get here: static records are never released to 0.
    ZvTypeInstance* type = as_type(self);
    auto* ht = reinterpret_cast<ZvHeapTypeInstance*>(type);
    // The collector must stop seeing the class before its fields are released, or a collection
    // started by one of the releases would walk dangling pointers. Weak references are cleared
    // next, while the fields are still whole.
    ZvObject_GC_UnTrack(self);
    if (type->tp_weakrefs) ZvObject_ClearWeakRefs(self);
    Zv_XDECREF(type->tp_base);
    Zv_XDECREF(type->tp_dict);
    Zv_XDECREF(type->tp_bases);
    Zv_XDECREF(type->tp_mro);
    Zv_XDECREF(type->tp_unused);
    Zv_XDECREF(type->tp_subclasses);
    // A class's tp_doc is memory of its own, unlike the string literal in a static record. tp_name
    // is not freed here, since it points into the text of heap_name.
    ZvObject_Free(const_cast<char*>(type->tp_doc));
    Zv_XDECREF(ht->heap_name);
    Zv_XDECREF(ht->heap_slots);
    // The memory goes back last, through the tp_free of the metatype, because the fields of ht are
    // read up to this point.
    Zv_TYPE(self)->tp_free(self);
}

int type_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    return zv::walk_type(self, [=](ZvObject* o) { return visit(o, arg); });
}

// A class is the first entry of its own MRO tuple and so holds itself in a reference cycle.
// Dropping the tuple is enough to break it.
int type_clear(ZvObject* self) {
    // The dict and bases stay, so instances being destroyed can still use the class.
    Zv_CLEAR(as_type(self)->tp_mro);
    return 0;
}

// ZvType_Type carries the collected flag for all its instances, but static type records are not
// allocated by the collector and must not be treated as its objects. This test tells them apart.
int type_is_gc(ZvObject* self) { return is_heap(as_type(self)); }

ZvObject* type_get_name(ZvObject* self, void*) { return type_name_str(as_type(self)).release(); }

// The name lives in two places, heap_name as an object and tp_name as C text, and both have to be
// changed together. All checks come first, so a refused name leaves the class as it was.
int type_set_name(ZvObject* self, ZvObject* value, void*) {
    ZvTypeInstance* type = as_type(self);
    if (!is_heap(type)) {
        ZvErr_Format(ZvExc_TypeError, "can't set %s.__name__", type->tp_name);
        return -1;
    }
    if (!value) {
        ZvErr_Format(ZvExc_TypeError, "can't delete %s.__name__", type->tp_name);
        return -1;
    }
    if (!ZvUnicode_Check(value)) {
        ZvErr_Format(ZvExc_TypeError, "can only assign string to %s.__name__, not '%s'",
                     type->tp_name, Zv_TYPE(value)->tp_name);
        return -1;
    }
    Zv_ssize_t n = ZvUnicode_GET_SIZE(value);
    const ZvCodeUnit* u = ZvUnicode_AS_UNICODE(value);
    for (Zv_ssize_t i = 0; i < n; i++) {
        // tp_name is read as a C string, so a null character inside the name would cut it short
        // wherever it is printed.
        if (u[i] == 0) {
            ZvErr_SetString(ZvExc_ValueError, "__name__ must not contain null bytes");
            return -1;
        }
    }
    // The UTF-8 text belongs to the str object. tp_name can point at it for as long as heap_name
    // keeps that object alive.
    const char* text = _ZvUnicode_AsString(value);
    if (!text) return -1;
    auto* ht = reinterpret_cast<ZvHeapTypeInstance*>(type);
    Zv_INCREF(value);
    ZvObject* old = ht->heap_name;
    ht->heap_name = value;
    type->tp_name = text;
    // The old name goes after both fields have moved on, since tp_name pointed into its text until
    // then.
    Zv_DECREF(old);
    return 0;
}

ZvObject* type_get_module(ZvObject* self, void*) { return type_module_str(as_type(self)).release(); }

// The value is written straight into the type's dict, past _ZvType_SetAttr, so the cached lookups
// have to be invalidated here.
int type_set_module(ZvObject* self, ZvObject* value, void*) {
    ZvTypeInstance* type = as_type(self);
    if (!is_heap(type)) {
        ZvErr_Format(ZvExc_TypeError, "can't set %s.__module__", type->tp_name);
        return -1;
    }
    if (!value) {
        ZvErr_Format(ZvExc_TypeError, "can't delete %s.__module__", type->tp_name);
        return -1;
    }
    ZvType_Modified(type);
    return ZvDict_SetItemString(type->tp_dict, "__module__", value);
}

ZvObject* type_get_bases(ZvObject* self, void*) {
    ZvObject* b = as_type(self)->tp_bases;
    // A type that hasn't been readied may have no bases tuple yet, and None is returned for it.
    if (!b) b = Zv_None;
    Zv_INCREF(b);
    return b;
}

int type_set_bases(ZvObject* self, ZvObject* value, void*) {
    return _ZvType_SetBases(as_type(self), value);
}

// A static type's documentation is built from tp_doc. Otherwise the class's own dict is asked and
// the bases are left out, so a class without a docstring does not show that of its base.
ZvObject* type_get_doc(ZvObject* self, void*) {
    ZvTypeInstance* type = as_type(self);
    if (!is_heap(type) && type->tp_doc) return ZvUnicode_FromString(type->tp_doc);
    ZvObject* doc = type->tp_dict ? ZvDict_GetItemString(type->tp_dict, "__doc__") : nullptr;
    if (!doc) Zv_RETURN_NONE;
    // A __doc__ that is a descriptor is bound with no instance and this class as the owner, as in
    // an ordinary class attribute access.
    if (ZvTernaryFn get = Zv_TYPE(doc)->tp_get) return get(doc, nullptr, self);
    Zv_INCREF(doc);
    return doc;
}

ZvObject* type_get_abstractmethods(ZvObject* self, void*) {
    // type itself has this attribute as a descriptor; only a class's own dict entry counts.
    ZvObject* dict = as_type(self)->tp_dict;
    ZvObject* v = (self != as_obj(&ZvType_Type) && dict)
                      ? ZvDict_GetItemString(dict, "__abstractmethods__")
                      : nullptr;
    if (!v) {
        ZvErr_SetString(ZvExc_AttributeError, "__abstractmethods__");
        return nullptr;
    }
    Zv_INCREF(v);
    return v;
}

// Stores or deletes the entry and keeps ZV_TYPE_ABSTRACT in step with it, which is the flag
// object_new tests. An empty set of names is false, so it is stored but leaves the class open to
// instantiation.
int type_set_abstractmethods(ZvObject* self, ZvObject* value, void*) {
    ZvTypeInstance* type = as_type(self);
    int abstract = 0;
    int status;
    if (value) {
        // The truth value is taken before the dict is touched: if it raises, neither the entry nor
        // the flag has changed.
        abstract = ZvObject_IsTrue(value);
        if (abstract < 0) return -1;
        status = ZvDict_SetItemString(type->tp_dict, "__abstractmethods__", value);
    } else {
        // Deleting removes the entry; a class without one is not abstract.
        status = ZvDict_DelItemString(type->tp_dict, "__abstractmethods__");
        // The dict reports a missing key as KeyError, but the caller was deleting an attribute and
        // expects AttributeError.
        if (status < 0 && ZvErr_ExceptionMatches(ZvExc_KeyError)) {
            ZvErr_Clear();
            ZvErr_SetString(ZvExc_AttributeError, "__abstractmethods__");
        }
    }
    if (status < 0) return -1;
    ZvType_Modified(type);
    if (abstract)
        type->tp_flags |= ZV_TYPE_ABSTRACT;
    else
        type->tp_flags &= ~ZV_TYPE_ABSTRACT;
    return 0;
}

// Hands out a proxy in place of the dict itself, so that writes have to go through
// _ZvType_SetAttr, where slots are brought up to date after a change.
ZvObject* type_get_dict(ZvObject* self, void*) {
    ZvObject* dict = as_type(self)->tp_dict;
    if (!dict) Zv_RETURN_NONE;
    return ZvDictProxy_New(dict);
}

// The second function of a row is the setter. __dict__ and __doc__ have none here and can't be
// assigned through these descriptors.
ZvGetSetEntry type_getsets[] = {
    {"__name__", type_get_name, type_set_name, nullptr, nullptr},
    {"__bases__", type_get_bases, type_set_bases, nullptr, nullptr},
    {"__module__", type_get_module, type_set_module, nullptr, nullptr},
    {"__abstractmethods__", type_get_abstractmethods, type_set_abstractmethods, nullptr, nullptr},
    {"__dict__", type_get_dict, nullptr, nullptr, nullptr},
    {"__doc__", type_get_doc, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

#define TYPE_MEMBER(name, field, kind) \
    {name, kind, offsetof(ZvTypeInstance, field), ZV_MEMBER_READONLY, nullptr}
// These rows read fields of the type record directly by offset. All are read-only, since changing
// a size, an offset or the MRO alone would put the record at odds with its instances.
ZvMemberEntry type_members[] = {
    TYPE_MEMBER("__basicsize__", tp_basicsize, ZV_MEMBER_SSIZE),
    TYPE_MEMBER("__itemsize__", tp_itemsize, ZV_MEMBER_SSIZE),
    TYPE_MEMBER("__flags__", tp_flags, ZV_MEMBER_LONG),
    TYPE_MEMBER("__weakrefoffset__", tp_weakrefoffset, ZV_MEMBER_LONG),
    TYPE_MEMBER("__base__", tp_base, ZV_MEMBER_OBJECT),
    TYPE_MEMBER("__dictoffset__", tp_dictoffset, ZV_MEMBER_LONG),
    TYPE_MEMBER("__mro__", tp_mro, ZV_MEMBER_OBJECT),
    {nullptr, 0, 0, 0, nullptr},
};
#undef TYPE_MEMBER
// The flags are a 64-bit integer and the offsets are Zv_ssize_t, yet the rows above read them as
// long. A platform where the widths differ must fail to build instead of reading the wrong bytes.
static_assert(sizeof(long) == sizeof(int64_t) && sizeof(long) == sizeof(Zv_ssize_t));

// The default order as an overridable method: for a class with a metaclass of its own,
// _ZvType_ComputeMRO looks up "mro" on that metaclass and ends here when it isn't overridden.
ZvObject* type_mro_method(ZvObject* self, ZvObject*) { return _ZvType_DefaultMRO(as_type(self)); }

// tp_subclasses holds weak references, and the place of a class that has died yields None until
// _ZvType_AddSubclass fills it again. Such places are skipped, and the caller gets a new list of
// real references.
ZvObject* type_subclasses(ZvObject* self, ZvObject*) {
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    ZvObject* raw = as_type(self)->tp_subclasses;
    if (!raw) return list.release();
    Zv_ssize_t n = ZvList_GET_SIZE(raw);
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* sub = ZvWeakref_GET_OBJECT(ZvList_GET_ITEM(raw, i));
        if (sub != Zv_None && ZvList_Append(list.get(), sub) < 0) return nullptr;
    }
    return list.release();
}

// Every class statement gets a fresh dict. The name, bases and keywords are ignored, and a
// metaclass can override this to use them.
ZvObject* type_prepare(ZvObject*, ZvObject*, ZvObject*) { return ZvDict_New(); }

// The method receives the class as self, whereas _ZvObject_RealIsInstance wants the object first,
// so the two change places. A negative result means an exception is set.
ZvObject* type_instancecheck(ZvObject* self, ZvObject* inst) {
    int r = _ZvObject_RealIsInstance(inst, self);
    if (r < 0) return nullptr;
    return ZvBool_FromLong(r);
}

ZvObject* type_subclasscheck(ZvObject* self, ZvObject* cls) {
    int r = _ZvObject_RealIsSubclass(cls, self);
    if (r < 0) return nullptr;
    return ZvBool_FromLong(r);
}

// The order of the rows matters: type_instancecheck_entry and type_subclasscheck_entry below point
// at rows 3 and 4. The cast of type_prepare is needed because it takes a third argument for
// keywords, which METH_WITH_KEYWORDS announces.
ZvMethodEntry type_methods[] = {
    {"mro", type_mro_method, METH_NO_ARGS,
     "mro() -> list\nreturn a type's method resolution order"},
    {"__subclasses__", type_subclasses, METH_NO_ARGS,
     "__subclasses__() -> list of immediate subclasses"},
    {"__prepare__", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(type_prepare)),
     METH_POSITIONAL | METH_WITH_KEYWORDS | METH_CLASS,
     "__prepare__() -> dict\nused to create the namespace for the class statement"},
    {"__instancecheck__", type_instancecheck, METH_ONE_ARG,
     "__instancecheck__() -> check if an object is an instance"},
    {"__subclasscheck__", type_subclasscheck, METH_ONE_ARG,
     "__subclasschck__ -> check if an class is a subclass"},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

namespace zv {
// These pointers let other code recognise the default implementations by the address of their
// table row. A row inserted above one of them shifts the index that has to be used here.
const ZvMethodEntry* const type_instancecheck_entry = &type_methods[3];
const ZvMethodEntry* const type_subclasscheck_entry = &type_methods[4];
const ZvGetSetEntry* const object_class_entry = &object_getsets[0];
}  // namespace zv

extern "C" {

// The root of all types and the one record that ready_steps leaves without a base. What it defines
// reaches other types through inherit_slots, as object is visited in their MRO. Its instances
// aren't collected, so it frees with ZvObject_Free, which inherit_slots exchanges for
// ZvObject_GC_Del in collected subtypes.
ZvTypeInstance ZvBaseObject_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "object",
    .tp_basicsize = sizeof(ZvObject),
    .tp_destroy = object_destroy,
    .tp_repr = object_repr,
    .tp_hash = object_hash,
    .tp_str = object_str,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "The most base type",
    .tp_richcompare = object_richcompare,
    .tp_method_entries = object_methods,
    .tp_getset_entries = object_getsets,
    .tp_init = object_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = object_new,
    .tp_free = ZvObject_Free,
};

// type is an instance of itself, and its base is filled in as object by ready_steps. Its instances
// have the size of a full class record plus a variable tail of member entries. tp_is_collected is
// needed beside the collected flag because static records are instances too.
ZvTypeInstance ZvType_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "type",
    .tp_basicsize = sizeof(ZvHeapTypeInstance),
    .tp_itemsize = sizeof(ZvMemberEntry),
    .tp_destroy = type_destroy,
    .tp_repr = type_repr,
    .tp_call = type_call,
    .tp_getattr_obj = _ZvType_GetAttr,
    .tp_setattr_obj = _ZvType_SetAttr,
    .tp_flags = ZV_TYPE_TYPE_SUBCLASS | ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED |
                ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "type(object) -> the object's type\ntype(name, bases, dict) -> a new type",
    .tp_visit_refs = type_traverse,
    .tp_clear_refs = type_clear,
    .tp_weakrefoffset = offsetof(ZvTypeInstance, tp_weakrefs),
    .tp_method_entries = type_methods,
    .tp_member_entries = type_members,
    .tp_getset_entries = type_getsets,
    .tp_dictoffset = offsetof(ZvTypeInstance, tp_dict),
    .tp_init = type_init,
    .tp_new = zv::type_new,
    .tp_free = ZvObject_GC_Del,
    .tp_is_collected = type_is_gc,
};

// ---- Subtype test and lookup ----------------------------------------------------------

int ZvType_IsSubtype(ZvTypeInstance* a, ZvTypeInstance* b) {
    if (ZvObject* mro = a->tp_mro) {
        Zv_ssize_t n = ZvTuple_GET_SIZE(mro);
        for (Zv_ssize_t i = 0; i < n; i++) {
            if (ZvTuple_GET_ITEM(mro, i) == as_obj(b)) return 1;
        }
        return 0;
    }
    // Not readied yet: follow the base chain, which ends at object.
    for (; a; a = a->tp_base) {
        if (a == b) return 1;
    }
    // The chain of a type that has not been readied may stop before object, because ready_steps is
    // what links it. Every type derives from object, so that answer is given directly.
    return b == &ZvBaseObject_Type;
}

// Returns a borrowed reference, or NULL with no exception of its own when the name is found
// nowhere in the MRO. A caller that runs other code while using the result has to hold a reference
// to it, as _ZvType_GetAttr does.
ZvObject* _ZvType_Lookup(ZvTypeInstance* type, ZvObject* name) {
    if (ZvType_HasFeature(type, ZV_TYPE_VERSION_VALID) && cacheable_name(name)) [[likely]] {
        const CacheEntry& e = method_cache[cache_index(type->tp_version, name)];
        // Names are compared by address. An equal string that is a different object misses and
        // takes the slow walk, which still finds the right value. A hit can return NULL, which is
        // a remembered absence.
        if (e.version == type->tp_version && e.name == name) return e.value;
    }
    return lookup_slow(type, name);
}

// Has to be called for a change to a type's dict, MRO or bases. It takes the tags from the type
// and all its live subclasses, and cache entries under the old tags then match nothing.
void ZvType_Modified(ZvTypeInstance* type) {
    // Without a valid tag there is nothing to do further down either: assign_version_tag makes a
    // type valid after its bases, so no subclass of an invalid type has a valid tag.
    if (!ZvType_HasFeature(type, ZV_TYPE_VERSION_VALID)) return;
    if (ZvObject* raw = type->tp_subclasses) {
        Zv_ssize_t n = ZvList_GET_SIZE(raw);
        for (Zv_ssize_t i = 0; i < n; i++) {
            ZvObject* sub = ZvWeakref_GET_OBJECT(ZvList_GET_ITEM(raw, i));
            if (sub != Zv_None) ZvType_Modified(as_type(sub));
        }
    }
    // The type's own flag falls after those of its subclasses. The next slow lookup of a cacheable
    // name gives it a new tag.
    type->tp_flags &= ~ZV_TYPE_VERSION_VALID;
    type->tp_version = 0;
}

// Empties the cache and restarts the numbering, returning the last tag given out: with 5 next in
// line the result is 4. If no tag was given out since the counter stood at 0, the subtraction
// wraps to 0xffffffff.
unsigned int ZvType_ClearCache(void) {
    uint32_t previous = next_version_tag - 1;
    for (CacheEntry& e : method_cache) {
        e.version = 0;
        Zv_CLEAR(e.name);
        e.value = nullptr;
    }
    // Starting again at 0 makes the next assignment take the branch that refills the names with
    // None. Since tag numbers are about to repeat, the epoch must advance and every type must lose
    // its tag.
    next_version_tag = 0;
    advance_tag_epoch();
    ZvType_Modified(&ZvBaseObject_Type);
    return previous;
}

// Looks the name up on the object's type and passes over the instance's own dict, as operators
// require. The result is a new reference, already bound when the attribute is a descriptor. NULL
// without an exception means the name is absent; NULL with one means interning or binding failed.
ZvObject* _ZvObject_LookupSpecial(ZvObject* obj, const char* name, ZvObject** cache) {
    if (!*cache) {
        *cache = ZvUnicode_InternFromString(name);
        if (!*cache) return nullptr;
    }
    ZvObject* res = _ZvType_Lookup(Zv_TYPE(obj), *cache);
    if (!res) return nullptr;
    // The type is passed as the owner along with the instance, so a function comes back as a
    // method bound to obj.
    if (ZvTernaryFn get = Zv_TYPE(res)->tp_get) return get(res, obj, as_obj(Zv_TYPE(obj)));
    Zv_INCREF(res);
    return res;
}

// Turns a plain absence into AttributeError and leaves an exception that is already set alone, so
// an error raised while binding isn't covered up.
ZvObject* _ZvObject_LookupMethod(ZvObject* obj, const char* name, ZvObject** cache) {
    ZvObject* res = _ZvObject_LookupSpecial(obj, name, cache);
    if (!res && !ZvErr_Occurred()) ZvErr_SetObject(ZvExc_AttributeError, *cache);
    return res;
}

}  // extern "C"

namespace {

// Calls method with the arguments built from format; both are released in every case.
ZvObject* call_built(Ref method, const char* format, va_list va) {
    // A NULL or empty format means a call without arguments.
    Ref args = format && *format ? Ref::steal(Zv_VaBuildValue(format, va)) : Ref::steal(ZvTuple_New(0));
    if (!args) return nullptr;
    if (!ZvTuple_Check(args.get())) {
        // A format with a single item, such as "O", builds the bare object, which has to be
        // wrapped since ZvObject_Call takes a tuple. A single item that is itself a tuple is taken
        // as the whole argument list, so callers passing one must write "(O)".
        Ref one = Ref::steal(ZvTuple_Pack(1, args.get()));
        if (!one) return nullptr;
        args = std::move(one);
    }
    return ZvObject_Call(method.get(), args.get(), nullptr);
}

}  // namespace

extern "C" {

// For methods that must exist: absence ends in AttributeError from _ZvObject_LookupMethod. The
// va_list is started after the lookup, so the early return has none to end.
ZvObject* _ZvObject_CallSpecial(ZvObject* obj, const char* name, ZvObject** cache,
                                const char* format, ...) {
    Ref method = Ref::steal(_ZvObject_LookupMethod(obj, name, cache));
    if (!method) return nullptr;
    va_list va;
    va_start(va, format);
    ZvObject* res = call_built(std::move(method), format, va);
    va_end(va);
    return res;
}

ZvObject* _ZvObject_CallSpecialIfPresent(ZvObject* obj, const char* name, ZvObject** cache,
                                         const char* format, ...) {
    Ref method = Ref::steal(_ZvObject_LookupSpecial(obj, name, cache));
    if (!method) {
        // Absence gives NotImplemented, which operator code can take as a sign to try the other
        // operand. An error raised by the lookup must still come out as NULL.
        if (ZvErr_Occurred()) return nullptr;
        Zv_RETURN_NOTIMPLEMENTED;
    }
    va_list va;
    va_start(va, format);
    ZvObject* res = call_built(std::move(method), format, va);
    va_end(va);
    return res;
}

// ---- Attribute access on type objects -------------------------------------------------

ZvObject* _ZvType_GetAttr(ZvObject* self, ZvObject* name) {
    ZvTypeInstance* type = as_type(self);
    ZvTypeInstance* meta = Zv_TYPE(self);
    if (!ZvUnicode_Check(name)) {
        ZvErr_Format(ZvExc_TypeError, "attribute name must be string, not '%.200s'",
                     Zv_TYPE(name)->tp_name);
        return nullptr;
    }
    // A static type may be used before anything has readied it. Without its dict and MRO the
    // lookups below would find nothing.
    if (!type->tp_dict && ZvType_Ready(type) < 0) return nullptr;

    // The result is held in a Ref because the lookup gives a borrowed pointer and the second
    // lookup may replace cache entries or run code before it is used.
    Ref meta_attr = Ref::borrow(_ZvType_Lookup(meta, name));
    ZvTernaryFn meta_get = nullptr;
    if (meta_attr) {
        meta_get = Zv_TYPE(meta_attr.get())->tp_get;
        if (meta_get && Zv_TYPE(meta_attr.get())->tp_set)
            return meta_get(meta_attr.get(), self, as_obj(meta));
    }
    if (ZvObject* attr = _ZvType_Lookup(type, name)) {
        // Binding with no instance gives the class form of the attribute: a class method is bound
        // to self, for example.
        if (ZvTernaryFn get = Zv_TYPE(attr)->tp_get) return get(attr, nullptr, self);
        Zv_INCREF(attr);
        return attr;
    }
    // The metatype's descriptor, remembered from the first lookup, gets its turn once the type's
    // own MRO has nothing.
    if (meta_get) return meta_get(meta_attr.get(), self, as_obj(meta));
    if (meta_attr) return meta_attr.release();
    ZvErr_Format(ZvExc_AttributeError, "type object '%.50s' has no attribute '%U'", type->tp_name,
                 name);
    return nullptr;
}

// A NULL value deletes the attribute. Static types are refused because their records are shared by
// everything in the process.
int _ZvType_SetAttr(ZvObject* self, ZvObject* name, ZvObject* value) {
    ZvTypeInstance* type = as_type(self);
    if (!is_heap(type)) {
        ZvErr_Format(ZvExc_TypeError, "can't set attributes of built-in/extension type '%s'",
                     type->tp_name);
        return -1;
    }
    if (ZvObject_GenericSetAttr(self, name, value) < 0) return -1;
    // Runs after the dict has changed, since the slot for a name such as __add__ has to be worked
    // out from the new contents.
    return _ZvType_UpdateSlot(type, name);
}

}  // extern "C"

// ---- Readiness --------------------------------------------------------------------------

int zv::type_dict_add(ZvObject* dict, ZvObject* name, ZvObject* value, bool replace) {
    // One probe serves both the test for an existing entry and the store. The result is 1 when
    // stored, 0 when an existing entry was kept and -1 on failure. The caller gives up its
    // reference to value in every case, which is why the early exits release it.
    Zv_hash_t hash = zv::dict_key_hash(name);
    ZvDictEntry* ep = hash == -1 ? nullptr : zv::dict_lookup_entry(dict, name, hash);
    if (!ep) {
        Zv_DECREF(value);
        return -1;
    }
    // An entry found with a NULL value is a free place. A filled one is kept unless the caller
    // asked to replace it, so whatever got into the dict first wins.
    if (ep->value && !replace) {
        Zv_DECREF(value);
        return 0;
    }
    return zv::dict_store_found(dict, ep, name, hash, value) < 0 ? -1 : 1;
}

namespace {

// Stores a new descriptor under its name, the interned str it keeps, unless the dict
// holds the name already; a NULL descriptor (its making failed) gives -1.
int store_descr(ZvObject* dict, ZvObject* descr) {
    // A NULL descriptor is accepted here so that the callers can pass on the result of making one
    // without a test of their own.
    if (!descr) return -1;
    return zv::type_dict_add(dict, reinterpret_cast<ZvDescrInstance*>(descr)->name, descr) < 0 ? -1 : 0;
}

// The record's name, interned, or NULL; a descriptor made under it need not intern it again.
Ref interned_name(const char* name) { return Ref::steal(ZvUnicode_InternFromString(name)); }

// Turns the rows of a method table into dict entries of three kinds: static method wrappers, class
// method descriptors and plain method descriptors. A row does not displace an entry that is
// already there, for instance one made by _ZvType_AddOperators, unless it carries METH_OVERRIDE.
int add_methods(ZvTypeInstance* type, ZvMethodEntry* m) {
    ZvObject* dict = type->tp_dict;
    for (; m && m->name; ++m) {
        Ref name = interned_name(m->name);
        if (!name) return -1;
        const bool replace = m->flags & METH_OVERRIDE;
        if ((m->flags & METH_CLASS) && (m->flags & METH_STATIC)) {
            // The contradictory flags count as an error just when the row would really be stored.
            // A row hidden by an existing entry is skipped.
            if (!replace && ZvDict_GetItem(dict, name.get())) continue;
            ZvErr_SetString(ZvExc_ValueError, "method cannot be both class and static");
            return -1;
        }
        ZvObject* value;
        if (m->flags & METH_STATIC) {
            // A staticmethod wrapper is no descriptor record: it goes in under the name.
            Ref func = Ref::steal(ZvCFunction_NewEx(m, nullptr, nullptr));
            if (!func) return -1;
            value = ZvStaticMethod_New(func.get());
        } else {
            ZvTypeInstance* kind = m->flags & METH_CLASS ? &ZvClassMethodDescr_Type : &ZvMethodDescr_Type;
            value = zv::descr_new_interned(kind, type, m, name.get());
        }
        // type_dict_add has taken over the reference to value whether or not it was stored, so
        // there is nothing to release here. An entry that was already present returns 0 and is no
        // error.
        if (!value || zv::type_dict_add(dict, name.get(), value, replace) < 0) return -1;
    }
    return 0;
}

// Like add_getsets below, this keeps an existing entry of the same name, so a class dict that
// already defines the name overrides the table row.
int add_members(ZvTypeInstance* type, ZvMemberEntry* m) {
    for (; m && m->name; ++m) {
        Ref name = interned_name(m->name);
        if (!name) return -1;
        if (store_descr(type->tp_dict, zv::descr_new_interned(&ZvMemberDescr_Type, type, m, name.get())) < 0)
            return -1;
    }
    return 0;
}

int add_getsets(ZvTypeInstance* type, ZvGetSetEntry* g) {
    for (; g && g->name; ++g) {
        Ref name = interned_name(g->name);
        if (!name) return -1;
        if (store_descr(type->tp_dict, zv::descr_new_interned(&ZvGetSetDescr_Type, type, g, name.get())) < 0)
            return -1;
    }
    return 0;
}

// Takes over from the direct base what describes the layout and kind of the instances. It runs
// once with tp_base, before inherit_slots goes through the whole MRO. A zero or NULL field means
// the type has not set it.
void inherit_special(ZvTypeInstance* type, ZvTypeInstance* base) {
    if (type->tp_basicsize == 0) type->tp_basicsize = base->tp_basicsize;
    // The collected flag and the two functions come as a set. A type that supplies either function
    // but not the flag is left alone, since pairing its function with the base's could miss
    // references.
    if (!ZvType_IS_COLLECTED(type) && ZvType_IS_COLLECTED(base) && !type->tp_visit_refs &&
        !type->tp_clear_refs) {
        type->tp_flags |= ZV_TYPE_COLLECTED;
        type->tp_visit_refs = base->tp_visit_refs;
        type->tp_clear_refs = base->tp_clear_refs;
    }
    // A static type derived directly from object is instantiable only when it says so.
    if (base != &ZvBaseObject_Type || is_heap(type)) {
        if (!type->tp_new) type->tp_new = base->tp_new;
    }
    if (type->tp_itemsize == 0) type->tp_itemsize = base->tp_itemsize;
    if (type->tp_weakrefoffset == 0) type->tp_weakrefoffset = base->tp_weakrefoffset;
    if (type->tp_dictoffset == 0) type->tp_dictoffset = base->tp_dictoffset;

    struct Family {
        ZvTypeInstance* root;
        int64_t bit;
    };
    // The bits let a check such as ZvList_Check answer from the flags without walking an MRO.
    const Family families[] = {
        {as_type(ZvExc_BaseException), ZV_TYPE_BASE_EXCEPTION_SUBCLASS},
        {&ZvType_Type, ZV_TYPE_TYPE_SUBCLASS},
        {&ZvLong_Type, ZV_TYPE_INT_SUBCLASS},
        {&ZvBytes_Type, ZV_TYPE_BYTES_SUBCLASS},
        {&ZvUnicode_Type, ZV_TYPE_STR_SUBCLASS},
        {&ZvTuple_Type, ZV_TYPE_TUPLE_SUBCLASS},
        {&ZvList_Type, ZV_TYPE_LIST_SUBCLASS},
        {&ZvDict_Type, ZV_TYPE_DICT_SUBCLASS},
    };
    for (const Family& f : families) {
        // The test is made on base, so a root type has to carry its bit in its own record, as
        // ZvType_Type does. The search stops at the first family found, and a NULL root is passed
        // over.
        if (f.root && ZvType_IsSubtype(base, f.root)) {
            type->tp_flags |= f.bit;
            break;
        }
    }
}

// A slot is copied from B only when B defines it itself rather than inheriting it from
// its own base: nearer MRO entries are visited first and decide.
#define ZV_INHERIT_SLOT(field)                                                   \
    do {                                                                         \
        if (!type->field && b->field && !(bb && bb->field == b->field))          \
            type->field = b->field;                                              \
    } while (0)
// The same rule for a field inside one of the slot tables. It writes into the type's own table, so
// the caller must first make sure that both the type and B have one.
#define ZV_INHERIT_TABLE_SLOT(table, field)                                      \
    do {                                                                         \
        if (!type->table->field && b->table->field &&                            \
            !(bb && bb->table && bb->table->field == b->table->field))           \
            type->table->field = b->table->field;                                \
    } while (0)

void inherit_slots(ZvTypeInstance* type, ZvTypeInstance* b) {
    // The comparison with B's base matters in a diamond. Let D derive from B and C, both from A,
    // where A and C define tp_repr. B's tp_repr equals A's and is skipped, so D gets the one from
    // C, just as the MRO D, B, C, A demands.
    ZvTypeInstance* bb = b->tp_base;
    if (type->tp_number_slots && b->tp_number_slots) {
#define N(f) ZV_INHERIT_TABLE_SLOT(tp_number_slots, f)
        N(nb_add); N(nb_sub); N(nb_mul); N(nb_mod); N(nb_divmod); N(nb_pow); N(nb_neg);
        N(nb_pos); N(nb_abs); N(nb_bool); N(nb_invert); N(nb_lshift); N(nb_rshift);
        N(nb_and); N(nb_xor); N(nb_or); N(nb_int); N(nb_float); N(nb_iadd); N(nb_isub);
        N(nb_imul); N(nb_imod); N(nb_ipow); N(nb_ilshift); N(nb_irshift); N(nb_iand);
        N(nb_ixor); N(nb_ior); N(nb_floordiv); N(nb_truediv); N(nb_ifloordiv);
        N(nb_itruediv); N(nb_index);
#undef N
    }
    if (type->tp_sequence_slots && b->tp_sequence_slots) {
#define S(f) ZV_INHERIT_TABLE_SLOT(tp_sequence_slots, f)
        S(sq_len); S(sq_add); S(sq_mul); S(sq_getitem); S(sq_setitem); S(sq_contains);
        S(sq_iadd); S(sq_imul);
#undef S
    }
    if (type->tp_mapping_slots && b->tp_mapping_slots) {
        ZV_INHERIT_TABLE_SLOT(tp_mapping_slots, mp_len);
        ZV_INHERIT_TABLE_SLOT(tp_mapping_slots, mp_getitem);
        ZV_INHERIT_TABLE_SLOT(tp_mapping_slots, mp_setitem);
    }
    if (type->tp_buffer_slots && b->tp_buffer_slots) {
        ZV_INHERIT_TABLE_SLOT(tp_buffer_slots, bf_getbuffer);
        ZV_INHERIT_TABLE_SLOT(tp_buffer_slots, bf_release);
    }

    ZV_INHERIT_SLOT(tp_destroy);
    // The two forms of attribute access are taken as a pair when the type has neither. Copying
    // just one could join the type's own function with a different one from the base.
    if (!type->tp_getattr_cstr && !type->tp_getattr_obj) {
        type->tp_getattr_cstr = b->tp_getattr_cstr;
        type->tp_getattr_obj = b->tp_getattr_obj;
    }
    if (!type->tp_setattr_cstr && !type->tp_setattr_obj) {
        type->tp_setattr_cstr = b->tp_setattr_cstr;
        type->tp_setattr_obj = b->tp_setattr_obj;
    }
    ZV_INHERIT_SLOT(tp_repr);
    ZV_INHERIT_SLOT(tp_call);
    ZV_INHERIT_SLOT(tp_str);
    // Comparison and hashing go together: a type that defines __eq__ or __hash__ in its
    // own dict keeps neither from its base.
    if (!type->tp_richcompare && !type->tp_hash && type->tp_dict &&
        !ZvDict_GetItem(type->tp_dict, zv::slot_names().eq) &&
        !ZvDict_GetItem(type->tp_dict, zv::slot_names().hash)) {
        // Taking one without the other could give objects that compare equal but hash differently.
        type->tp_richcompare = b->tp_richcompare;
        type->tp_hash = b->tp_hash;
    }
    ZV_INHERIT_SLOT(tp_iter);
    ZV_INHERIT_SLOT(tp_next);
    ZV_INHERIT_SLOT(tp_get);
    ZV_INHERIT_SLOT(tp_set);
    ZV_INHERIT_SLOT(tp_dictoffset);
    ZV_INHERIT_SLOT(tp_init);
    ZV_INHERIT_SLOT(tp_allocate);
    ZV_INHERIT_SLOT(tp_is_collected);
    // tp_free has to match the way instances were allocated. If both types are collected or both
    // are not, the base's function fits. If just this type is collected, the plain ZvObject_Free
    // is translated into ZvObject_GC_Del, and any other function is not carried over.
    if (ZvType_IS_COLLECTED(type) == ZvType_IS_COLLECTED(b)) {
        ZV_INHERIT_SLOT(tp_free);
    } else if (ZvType_IS_COLLECTED(type) && !type->tp_free && b->tp_free == ZvObject_Free) {
        type->tp_free = ZvObject_GC_Del;
    }
}

#undef ZV_INHERIT_SLOT
#undef ZV_INHERIT_TABLE_SLOT

// The order is fixed by what each step reads: the base must be ready before its fields are copied,
// the dict must exist before descriptors go in, and the MRO must be known before slots are
// inherited along it. Parts that are already filled in are kept, so a class built by type_new and
// a bare static record can both come through here.
int ready_steps(ZvTypeInstance* type) {
    ZvTypeInstance* base = type->tp_base;
    if (!base && type != &ZvBaseObject_Type) {
        base = &ZvBaseObject_Type;
        Zv_INCREF(base);
        type->tp_base = base;
    }
    // Just object gets here without a base, and its bases tuple is empty.
    if (!base) {
        if (!type->tp_bases && !(type->tp_bases = ZvTuple_New(0))) return -1;
    } else {
        if (!base->tp_dict && ZvType_Ready(base) < 0) return -1;
        // A static record may leave its type field NULL, and it then shares the metatype of its
        // base.
        if (!Zv_TYPE(type)) Zv_TYPE(type) = Zv_TYPE(base);
        if (!type->tp_bases && !(type->tp_bases = ZvTuple_Pack(1, as_obj(base)))) return -1;
    }
    if (!type->tp_dict && !(type->tp_dict = ZvDict_New())) return -1;
    ZvObject* dict = type->tp_dict;

    // The operator wrappers go in first and the tables follow, each leaving existing names alone.
    // A method row meant to replace an operator wrapper therefore needs METH_OVERRIDE.
    if (_ZvType_AddOperators(type) < 0 || add_methods(type, type->tp_method_entries) < 0 ||
        add_members(type, type->tp_member_entries) < 0 ||
        add_getsets(type, type->tp_getset_entries) < 0 || _ZvType_ComputeMRO(type) < 0)
        return -1;

    if (base) inherit_special(type, base);
    ZvObject* mro = type->tp_mro;
    // Starts at 1 because entry 0 is the type itself. Nearer classes come first and a filled slot
    // is not overwritten, so the first class in the MRO that defines a slot decides.
    for (Zv_ssize_t i = 1, n = ZvTuple_GET_SIZE(mro); i < n; i++) {
        ZvObject* b = ZvTuple_GET_ITEM(mro, i);
        if (ZvType_Check(b)) inherit_slots(type, as_type(b));
    }

    // Subclasses would inherit this tp_free for objects that carry the collector's header, and the
    // plain ZvObject_Free would give back the wrong address. The test has to wait until
    // inheritance has had its chance to fill the slot.
    if (ZvType_IS_COLLECTED(type) && ZvType_HasFeature(type, ZV_TYPE_SUBCLASSABLE) &&
        (!type->tp_free || type->tp_free == ZvObject_Free)) {
        ZvErr_Format(ZvExc_TypeError,
                     "type '%.100s' participates in gc and is a base type but has "
                     "inappropriate tp_free slot",
                     type->tp_name);
        return -1;
    }

    // Kept for every type readied after the first.
    static ZvObject* doc_name = nullptr;
    if (!doc_name && !(doc_name = ZvUnicode_InternFromString("__doc__"))) return -1;
    // The type gets an entry of its own, None if need be, so that looking up __doc__ doesn't run
    // on to the base and show the base's text.
    if (!ZvDict_GetItem(dict, doc_name)) {
        Ref doc = type->tp_doc ? Ref::steal(ZvUnicode_FromString(type->tp_doc)) : Ref::borrow(Zv_None);
        if (!doc) return -1;
        if (ZvDict_SetItem(dict, doc_name, doc.get()) < 0) ZvErr_Clear();
    }

    const zv::SlotNames& names = zv::slot_names();
    // No hash slot at this point means that none was inherited, for instance because the type
    // defines a comparison of its own. None in the dict marks it as unhashable and stops the MRO
    // search, while the slot gets a function that reports the error.
    if (!type->tp_hash && !ZvDict_GetItem(dict, names.hash)) {
        if (ZvDict_SetItem(dict, names.hash, Zv_None) < 0) return -1;
        type->tp_hash = ZvObject_HashNotImplemented;
    }

    // Whole tables are shared with the base just when the type has none. This must come after the
    // inherit_slots loop: with a shared table in place earlier, that loop would write slots of
    // other MRO entries into the base's own table.
    if (base) {
        if (!type->tp_number_slots) type->tp_number_slots = base->tp_number_slots;
        if (!type->tp_sequence_slots) type->tp_sequence_slots = base->tp_sequence_slots;
        if (!type->tp_mapping_slots) type->tp_mapping_slots = base->tp_mapping_slots;
        if (!type->tp_buffer_slots) type->tp_buffer_slots = base->tp_buffer_slots;
    }

    ZvObject* bases = type->tp_bases;
    // Every base learns of the type, not merely tp_base, because ZvType_Modified and the
    // recomputing of MROs find the classes they affect through these lists.
    for (Zv_ssize_t i = 0, n = ZvTuple_GET_SIZE(bases); i < n; i++) {
        ZvObject* b = ZvTuple_GET_ITEM(bases, i);
        if (ZvType_Check(b) && _ZvType_AddSubclass(as_type(b), type) < 0) return -1;
    }

    // The warning can be turned into an exception, and readying then fails.
    if (type->tp_reserved && !type->tp_richcompare) {
        char msg[240];
        std::snprintf(msg, sizeof msg,
                      "Type %.100s defines tp_reserved (formerly tp_compare) but not "
                      "tp_richcompare. Comparisons may not behave as intended.",
                      type->tp_name);
        if (ZvErr_WarnEx(ZvExc_DeprecationWarning, msg, 1) < 0) return -1;
    }
    return 0;
}

}  // namespace

// Does its work once per type and then returns 0 straight away. A failed attempt clears the
// READYING mark without setting READY, so a later call tries again and finds the fields that were
// already filled in.
extern "C" int ZvType_Ready(ZvTypeInstance* type) {
    if (ZvType_HasFeature(type, ZV_TYPE_READY)) return 0;
    type->tp_flags |= ZV_TYPE_READYING;
    if (ready_steps(type) < 0) {
        type->tp_flags &= ~ZV_TYPE_READYING;
        return -1;
    }
    type->tp_flags = (type->tp_flags & ~ZV_TYPE_READYING) | ZV_TYPE_READY;
    return 0;
}

// ---- Subclass registry ------------------------------------------------------------------

extern "C" int _ZvType_AddSubclass(ZvTypeInstance* base, ZvTypeInstance* type) {
    // The list is made when the first subclass arrives; a NULL tp_subclasses means there has been
    // none. It holds weak references, since a strong one would keep every subclass alive for as
    // long as its base.
    if (!base->tp_subclasses && !(base->tp_subclasses = ZvList_New(0))) return -1;
    ZvObject* list = base->tp_subclasses;
    Ref ref = Ref::steal(ZvWeakref_NewRef(as_obj(type), nullptr));
    if (!ref) return -1;
    // Reuse the place of a class that died, searching from the end.
    for (Zv_ssize_t i = ZvList_GET_SIZE(list) - 1; i >= 0; i--) {
        if (ZvWeakref_GET_OBJECT(ZvList_GET_ITEM(list, i)) == Zv_None)
            return ZvList_SetItem(list, i, ref.release());
    }
    // ZvList_Append takes a reference of its own, so the Ref here still releases its one.
    // ZvList_SetItem above takes over the reference it is given, hence the release() there.
    return ZvList_Append(list, ref.get());
}

// Removes one entry, the last that refers to this class. The function has no way to report
// failure, so an error from the slice deletion is cleared, and a class that isn't listed changes
// nothing.
extern "C" void _ZvType_RemoveSubclass(ZvTypeInstance* base, ZvTypeInstance* type) {
    ZvObject* list = base->tp_subclasses;
    if (!list) return;
    for (Zv_ssize_t i = ZvList_GET_SIZE(list) - 1; i >= 0; i--) {
        if (ZvWeakref_GET_OBJECT(ZvList_GET_ITEM(list, i)) == as_obj(type)) {
            if (ZvList_SetSlice(list, i, i + 1, nullptr) < 0) ZvErr_Clear();
            return;
        }
    }
}

// ---- Method resolution order ------------------------------------------------------------

extern "C" ZvObject* _ZvType_ClassName(ZvObject* cls) {
    // Tries __name__, then the repr, and gives up with NULL but without an exception of its own.
    // It serves error messages, where a second exception would hide the one being reported.
    Ref name = Ref::steal(ZvObject_GetAttrString(cls, "__name__"));
    if (!name) ZvErr_Clear();
    if (name && ZvUnicode_Check(name.get())) return name.release();
    name = Ref::steal(ZvObject_Repr(cls));
    if (!name) {
        ZvErr_Clear();
        return nullptr;
    }
    if (!ZvUnicode_Check(name.get())) return nullptr;
    return name.release();
}

namespace {

// The UTF-8 name of a class for a message, "?" when it has none.
struct ClassNameText {
    // Keeps the str alive that text points into. The text must not be used after this object is
    // gone, so callers format their message while it is in scope.
    Ref name;
    const char* text = "?";
    explicit ClassNameText(ZvObject* cls) : name(Ref::steal(_ZvType_ClassName(cls))) {
        if (name) {
            if (const char* t = _ZvUnicode_AsString(name.get())) text = t;
            else ZvErr_Clear();
        }
    }
};

// ZvList_SET_ITEM takes over a reference, while the tuple keeps its own, so each item is retained
// once for the list.
Ref list_from_tuple(ZvObject* tuple) {
    Zv_ssize_t n = ZvTuple_GET_SIZE(tuple);
    Ref list = Ref::steal(ZvList_New(n));
    if (!list) return {};
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* item = ZvTuple_GET_ITEM(tuple, i);
        Zv_INCREF(item);
        ZvList_SET_ITEM(list.get(), i, item);
    }
    return list;
}

// Looks strictly after the cursor: a candidate at the head of a list does not block itself. For a
// list that is used up the loop doesn't run and the answer is false.
bool in_tail(ZvObject* candidate, ZvObject* list, Zv_ssize_t cursor) {
    for (Zv_ssize_t j = cursor + 1, n = ZvList_GET_SIZE(list); j < n; j++) {
        if (ZvList_GET_ITEM(list, j) == candidate) return true;
    }
    return false;
}

// Names the classes that were still at the head of a list when the merge got stuck. A dict serves
// as a set, so a class heading several lists is named once.
void set_mro_conflict_error(ZvObject* to_merge, const Zv_ssize_t* cursors) {
    Ref set = Ref::steal(ZvDict_New());
    if (!set) return;
    Zv_ssize_t n = ZvList_GET_SIZE(to_merge);
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* list = ZvList_GET_ITEM(to_merge, i);
        if (cursors[i] < ZvList_GET_SIZE(list)) {
            if (ZvDict_SetItem(set.get(), ZvList_GET_ITEM(list, cursors[i]), Zv_None) < 0) return;
        }
    }
    char buf[1000];
    size_t off = std::snprintf(buf, sizeof buf,
                               "Cannot create a consistent method resolution\norder (MRO) for bases");
    Zv_ssize_t pos = 0, left = ZvDict_Size(set.get());
    ZvObject *key, *value;
    while (ZvDict_Next(set.get(), &pos, &key, &value)) {
        ClassNameText name(key);
        --left;
        // std::snprintf returns the length it would have needed, so off can pass the end of the
        // buffer once the text is cut. The test then keeps further names from being written. The
        // comma follows all names but the last: two classes come out as " X, Y".
        if (off < sizeof buf - 1)
            off += std::snprintf(buf + off, sizeof buf - off, " %s%s", name.text, left ? "," : "");
    }
    ZvErr_SetString(ZvExc_TypeError, buf);
}

// The C3 merge. Each round takes the first list head that is in no other list's tail and moves
// every list past it. For D(B, C) over a common A the lists are [B, A, object], [C, A, object] and
// [B, C]. B is taken, A is rejected because it is in the tail of the second list, then C, A and
// object follow.
int merge(ZvObject* result, ZvObject* to_merge) {
    Zv_ssize_t n = ZvList_GET_SIZE(to_merge);
    auto* cursors = static_cast<Zv_ssize_t*>(ZvMem_Malloc(sizeof(Zv_ssize_t) * n));
    if (!cursors) {
        ZvErr_NoMemory();
        return -1;
    }
    // A cursor per list marks its current head, so the lists themselves are not changed and
    // set_mro_conflict_error can still read what is left.
    for (Zv_ssize_t i = 0; i < n; i++) cursors[i] = 0;
    int status = 0;
    for (;;) {
        bool empty = true, chosen = false;
        for (Zv_ssize_t i = 0; i < n && !chosen; i++) {
            ZvObject* cur = ZvList_GET_ITEM(to_merge, i);
            if (cursors[i] >= ZvList_GET_SIZE(cur)) continue;
            empty = false;
            ZvObject* candidate = ZvList_GET_ITEM(cur, cursors[i]);
            bool rejected = false;
            // A class found further down some list must wait, or it would be placed ahead of a
            // class that has to precede it.
            for (Zv_ssize_t j = 0; j < n && !rejected; j++)
                rejected = in_tail(candidate, ZvList_GET_ITEM(to_merge, j), cursors[j]);
            if (rejected) continue;
            if (ZvList_Append(result, candidate) < 0) {
                status = -1;
                break;
            }
            // The candidate may head several lists, and each of them has to move on. One left
            // behind would offer the class a second time.
            for (Zv_ssize_t j = 0; j < n; j++) {
                ZvObject* l = ZvList_GET_ITEM(to_merge, j);
                if (cursors[j] < ZvList_GET_SIZE(l) && ZvList_GET_ITEM(l, cursors[j]) == candidate)
                    cursors[j]++;
            }
            chosen = true;
        }
        // A round that chose nothing ends the merge. If all lists were used up, that is success;
        // if some were not, every remaining head is blocked and the bases contradict each other.
        if (status < 0 || !chosen) {
            if (status == 0 && !empty) {
                set_mro_conflict_error(to_merge, cursors);
                status = -1;
            }
            break;
        }
    }
    ZvMem_Free(cursors);
    return status;
}

// The MRO of a class with one base whose MRO is known: the class, then that MRO, which is
// what the merge gives for a single base. False when that does not apply; true with *mro
// set, NULL with MemoryError when there was no memory for it.
bool single_base_mro(ZvTypeInstance* type, ZvObject** mro) {
    ZvObject* bases = type->tp_bases;
    // A type without a dict hasn't been readied and goes through _ZvType_DefaultMRO, which readies
    // it. With several bases the full merge is needed.
    if (!type->tp_dict || !bases || ZvTuple_GET_SIZE(bases) != 1) return false;
    ZvObject* base_mro = as_type(ZvTuple_GET_ITEM(bases, 0))->tp_mro;
    if (!base_mro || !ZvTuple_CheckExact(base_mro)) return false;
    // For a base whose MRO is (B, object) the new tuple has 3 places and reads (C, B, object).
    Zv_ssize_t n = ZvTuple_GET_SIZE(base_mro);
    *mro = ZvTuple_New(n + 1);
    if (!*mro) return true;
    Zv_INCREF(as_obj(type));
    ZvTuple_SET_ITEM(*mro, 0, as_obj(type));
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* cls = ZvTuple_GET_ITEM(base_mro, i);
        Zv_INCREF(cls);
        ZvTuple_SET_ITEM(*mro, i + 1, cls);
    }
    return true;
}

}  // namespace

// Gives a new list, not yet stored in the type: the type itself, followed by the merge of its
// bases' MROs and the list of bases. _ZvType_ComputeMRO and the mro() method both use it.
extern "C" ZvObject* _ZvType_DefaultMRO(ZvTypeInstance* type) {
    if (!type->tp_dict && ZvType_Ready(type) < 0) return nullptr;
    ZvObject* bases = type->tp_bases;
    Zv_ssize_t n = ZvTuple_GET_SIZE(bases);
    Ref to_merge = Ref::steal(ZvList_New(n + 1));
    if (!to_merge) return nullptr;
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvTypeInstance* base = as_type(ZvTuple_GET_ITEM(bases, i));
        if (!base->tp_mro && ZvType_Ready(base) < 0) return nullptr;
        // ZvType_Ready returns at once for a type already marked ready, so a base whose MRO was
        // dropped by type_clear still has none here.
        if (!base->tp_mro) {
            ZvErr_BadInternalCall();
            return nullptr;
        }
        Ref l = list_from_tuple(base->tp_mro);
        if (!l) return nullptr;
        ZvList_SET_ITEM(to_merge.get(), i, l.release());
    }
    // The bases themselves form the last list. It makes the result keep them in the order in which
    // they were written.
    Ref bases_list = list_from_tuple(bases);
    if (!bases_list) return nullptr;
    ZvList_SET_ITEM(to_merge.get(), n, bases_list.release());

    // Checked before the merge because a repeated base would block itself there, being both head
    // and tail of the bases list, and be reported as an order conflict instead of a duplicate.
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* b = ZvTuple_GET_ITEM(bases, i);
        for (Zv_ssize_t j = i + 1; j < n; j++) {
            if (ZvTuple_GET_ITEM(bases, j) == b) {
                ClassNameText name(b);
                ZvErr_Format(ZvExc_TypeError, "duplicate base class %.400s", name.text);
                return nullptr;
            }
        }
    }

    Ref result = Ref::steal(ZvList_New(0));
    if (!result || ZvList_Append(result.get(), as_obj(type)) < 0) return nullptr;
    if (merge(result.get(), to_merge.get()) < 0) return nullptr;
    return result.release();
}

// Stores a new MRO by one of three routes: a quick copy for a plain class with a single base, the
// default merge for other plain classes, and a call of the metaclass's mro() for the rest. On
// failure tp_mro is left untouched, which _ZvType_SetBases counts on.
extern "C" int _ZvType_ComputeMRO(ZvTypeInstance* type) {
    Ref tuple;
    if (ZvObject* one = nullptr; Zv_TYPE(type) == &ZvType_Type && single_base_mro(type, &one)) {
        if (!one) return -1;
        tuple = Ref::steal(one);
    } else if (Zv_TYPE(type) == &ZvType_Type) {
        Ref list = Ref::steal(_ZvType_DefaultMRO(type));
        if (!list) return -1;
        tuple = Ref::steal(ZvList_AsTuple(list.get()));
        if (!tuple) return -1;
    } else {
        // Just a type whose metatype is not exactly type comes here, since a metaclass can
        // override mro().
        static ZvObject* mro_name;
        Ref method = Ref::steal(_ZvObject_LookupSpecial(as_obj(type), "mro", &mro_name));
        if (!method) {
            if (!ZvErr_Occurred()) ZvErr_SetString(ZvExc_AttributeError, "mro");
            return -1;
        }
        Ref result = Ref::steal(ZvObject_CallFunctionObjArgs(method.get(), nullptr));
        if (!result) return -1;
        tuple = Ref::steal(ZvSequence_Tuple(result.get()));
        if (!tuple) return -1;
        // A user's mro() can return anything, so each entry is checked. Slots inherited from a
        // class whose solid base isn't among the supertypes of this type's solid base would read
        // instance memory that is laid out differently.
        ZvTypeInstance* solid = _ZvType_SolidBase(type);
        for (Zv_ssize_t i = 0, n = ZvTuple_GET_SIZE(tuple.get()); i < n; i++) {
            ZvObject* cls = ZvTuple_GET_ITEM(tuple.get(), i);
            if (!ZvType_Check(cls)) {
                ZvErr_Format(ZvExc_TypeError, "mro() returned a non-class ('%.500s')",
                             Zv_TYPE(cls)->tp_name);
                return -1;
            }
            if (!ZvType_IsSubtype(solid, _ZvType_SolidBase(as_type(cls)))) {
                ZvErr_Format(ZvExc_TypeError, "mro() returned base with unsuitable layout ('%.500s')",
                             as_type(cls)->tp_name);
                return -1;
            }
        }
    }
    // The previous MRO, if any, belongs to the caller.
    type->tp_mro = tuple.release();

    // Lookups may be cached only while every entry is a proper, taggable supertype.
    if (ZvType_HasFeature(type, ZV_TYPE_HAS_VERSION)) {
        // tp_mro is already the new tuple, so the subtype test holds for its own entries and has
        // its effect on the bases: a base that mro() left out of the order turns caching off.
        // Nothing here sets ZV_TYPE_HAS_VERSION again once it is cleared.
        ZvObject* seqs[] = {type->tp_mro, type->tp_bases};
        bool ok = true;
        for (ZvObject* seq : seqs) {
            for (Zv_ssize_t i = 0, n = ZvTuple_GET_SIZE(seq); ok && i < n; i++) {
                ZvObject* cls = ZvTuple_GET_ITEM(seq, i);
                ok = ZvType_Check(cls) && ZvType_HasFeature(as_type(cls), ZV_TYPE_HAS_VERSION) &&
                     ZvType_IsSubtype(type, as_type(cls));
            }
        }
        if (!ok) {
            type->tp_flags &= ~(ZV_TYPE_HAS_VERSION | ZV_TYPE_VERSION_VALID);
            type->tp_version = 0;
        }
    }
    // Results cached under the old order must go, for this type and its subclasses.
    ZvType_Modified(type);
    return 0;
}

// ---- Layout: solid base, best base, compatibility ---------------------------------------

namespace {

// Tells whether t adds storage to the instance layout of b. With variable-size items any
// difference in either size counts.
bool extra_ivars(ZvTypeInstance* t, ZvTypeInstance* b) {
    Zv_ssize_t size = t->tp_basicsize;
    if (t->tp_itemsize || b->tp_itemsize)
        return size != b->tp_basicsize || t->tp_itemsize != b->tp_itemsize;
    // A dict pointer or weakref pointer that a class adds at its end is not counted. The weakref
    // comes off first since it is the last word: with b at 16 bytes, a dict at 16 and a weakref at
    // 24, a size of 32 shrinks to 24 and then to 16, so nothing was added.
    constexpr Zv_ssize_t word = sizeof(void*);
    if (is_heap(t) && t->tp_weakrefoffset && b->tp_weakrefoffset == 0 &&
        t->tp_weakrefoffset + word == size)
        size -= word;
    if (is_heap(t) && t->tp_dictoffset && b->tp_dictoffset == 0 && t->tp_dictoffset + word == size)
        size -= word;
    return size != b->tp_basicsize;
}

// Stricter than extra_ivars, as the dict and weakref offsets have to match too. b may be NULL and
// then counts as different.
bool equivalent_layout(ZvTypeInstance* a, ZvTypeInstance* b) {
    return a == b ||
           (b && a->tp_basicsize == b->tp_basicsize && a->tp_itemsize == b->tp_itemsize &&
            a->tp_dictoffset == b->tp_dictoffset && a->tp_weakrefoffset == b->tp_weakrefoffset &&
            ZvType_IS_COLLECTED(a) == ZvType_IS_COLLECTED(b));
}

ZvObject* heap_slots(ZvTypeInstance* t) {
    return is_heap(t) ? reinterpret_cast<ZvHeapTypeInstance*>(t)->heap_slots : nullptr;
}

// For two classes with the same tp_base, rebuilds the size from what both add in the same place.
// With a base of 16 bytes, both with a dict at 16, a weakref at 24 and slots ('x', 'y'), the sum
// is 16 + 8 + 8 + 16 = 48. If either class has another size, it holds something that isn't
// accounted for.
bool same_slots_added(ZvTypeInstance* a, ZvTypeInstance* b) {
    ZvTypeInstance* base = a->tp_base;
    Zv_ssize_t size = base->tp_basicsize;
    constexpr Zv_ssize_t word = sizeof(void*);
    if (a->tp_dictoffset == size && b->tp_dictoffset == size) size += word;
    if (a->tp_weakrefoffset == size && b->tp_weakrefoffset == size) size += word;
    ZvObject* sa = heap_slots(a);
    ZvObject* sb = heap_slots(b);
    if (sa && sb) {
        // Names and order must agree, because a slot's position decides its offset. An error in
        // the comparison is cleared and counts as a difference.
        int eq = ZvObject_RichCompareBool(sa, sb, ZV_CMP_EQUAL);
        if (eq <= 0) {
            if (eq < 0) ZvErr_Clear();
            return false;
        }
        size += word * ZvTuple_GET_SIZE(sa);
    }
    return size == a->tp_basicsize && size == b->tp_basicsize;
}

}  // namespace

// Finds the nearest class on the tp_base chain, the type included, that really adds storage.
// Classes that add at most a dict or weakref pointer at the end are passed through, and the
// recursion ends at object.
extern "C" ZvTypeInstance* _ZvType_SolidBase(ZvTypeInstance* type) {
    ZvTypeInstance* base = type->tp_base ? _ZvType_SolidBase(type->tp_base) : &ZvBaseObject_Type;
    return extra_ivars(type, base) ? type : base;
}

// Chooses the base that decides the instance layout. It returns the listed base itself as a
// borrowed reference, while the contest is held between the solid bases. With a plain class first
// and a subclass of list second, object loses to list and the second base is returned.
extern "C" ZvTypeInstance* _ZvType_BestBase(ZvObject* bases) {
    Zv_ssize_t n = ZvTuple_GET_SIZE(bases);
    if (n == 0) {
        ZvErr_SetString(ZvExc_TypeError, "a new-style class can't have only classic bases");
        return nullptr;
    }
    ZvTypeInstance *winner = nullptr, *best = nullptr;
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* b = ZvTuple_GET_ITEM(bases, i);
        if (!ZvType_Check(b)) {
            ZvErr_SetString(ZvExc_TypeError, "bases must be types");
            return nullptr;
        }
        ZvTypeInstance* base = as_type(b);
        if (!base->tp_dict && ZvType_Ready(base) < 0) return nullptr;
        ZvTypeInstance* solid = _ZvType_SolidBase(base);
        if (!winner) {
            winner = solid;
            // On a tie the earlier base stays, since a later one replaces it just when its solid
            // base extends the present winner.
            best = base;
        } else if (ZvType_IsSubtype(winner, solid)) {
            // The winner already extends this layout.
        } else if (ZvType_IsSubtype(solid, winner)) {
            winner = solid;
            best = base;
        } else {
            // Neither layout contains the other, as with list and dict, so no single instance
            // could serve the methods of both.
            ZvErr_SetString(ZvExc_TypeError, "multiple bases have instance lay-out conflict");
            return nullptr;
        }
    }
    return best;
}

// Returns 1 when instances of one class can be treated as instances of the other, and 0 with
// TypeError set otherwise. It guards both __class__ and __bases__ assignment, and attr names the
// one to blame in the message.
extern "C" int _ZvType_CompatibleForAssignment(ZvTypeInstance* x, ZvTypeInstance* y,
                                               const char* attr) {
    // An instance created under one class will be destroyed under the other, so both must tear
    // down and free memory in the same way.
    if (y->tp_destroy != x->tp_destroy || y->tp_free != x->tp_free) {
        ZvErr_Format(ZvExc_TypeError, "%s assignment: '%s' deallocator differs from '%s'", attr,
                     y->tp_name, x->tp_name);
        return 0;
    }
    // Both sides climb past classes that leave the layout unchanged. They fit when they meet in
    // the same class, or when they stop at siblings that add the same dict, weakref and slots to a
    // common base.
    ZvTypeInstance* ny = y;
    while (ny->tp_base && equivalent_layout(ny, ny->tp_base)) ny = ny->tp_base;
    ZvTypeInstance* nx = x;
    while (nx->tp_base && equivalent_layout(nx, nx->tp_base)) nx = nx->tp_base;
    if (ny != nx && (ny->tp_base != nx->tp_base || !ny->tp_base || !same_slots_added(ny, nx))) {
        ZvErr_Format(ZvExc_TypeError, "%s assignment: '%s' object layout differs from '%s'", attr,
                     y->tp_name, x->tp_name);
        return 0;
    }
    return 1;
}

// ---- Assigning __bases__ ------------------------------------------------------------------

namespace {

// Recomputes the MRO of every live subclass, depth first, recording each previous MRO in
// log as (subclass, old MRO) so that the caller can put all of them back.
int mro_subclasses(ZvTypeInstance* type, ZvObject* log) {
    ZvObject* subs = type->tp_subclasses;
    if (!subs) return 0;
    // The size is read again on each turn, since _ZvType_ComputeMRO can call a metaclass's mro(),
    // and such code may create or drop subclasses.
    for (Zv_ssize_t i = 0; i < ZvList_GET_SIZE(subs); i++) {
        ZvObject* sub = ZvWeakref_GET_OBJECT(ZvList_GET_ITEM(subs, i));
        if (sub == Zv_None) continue;
        ZvTypeInstance* st = as_type(sub);
        ZvObject* old = st->tp_mro;
        if (_ZvType_ComputeMRO(st) < 0) {
            st->tp_mro = old;
            return -1;
        }
        // None stands for a missing MRO, since a tuple can't hold NULL. undo_mro_log turns it
        // back.
        Ref entry = Ref::steal(ZvTuple_Pack(2, sub, old ? old : Zv_None));
        // The log (or, failing that, the subclass itself) owns the old MRO from here on.
        if (!entry || ZvList_Append(log, entry.get()) < 0) {
            Zv_XDECREF(st->tp_mro);
            st->tp_mro = old;
            return -1;
        }
        Zv_XDECREF(old);
        // The subclass's own subclasses come after it, because their new MROs are merged from the
        // one just computed.
        if (mro_subclasses(st, log) < 0) return -1;
    }
    return 0;
}

// Goes through the log backwards. In a diamond a class is visited once for each path to it and has
// several entries; the earliest holds its original MRO and must be put back last.
void undo_mro_log(ZvObject* log) {
    for (Zv_ssize_t i = ZvList_GET_SIZE(log) - 1; i >= 0; i--) {
        ZvObject* entry = ZvList_GET_ITEM(log, i);
        ZvTypeInstance* st = as_type(ZvTuple_GET_ITEM(entry, 0));
        ZvObject* old = ZvTuple_GET_ITEM(entry, 1);
        ZvObject* cur = st->tp_mro;
        if (old == Zv_None) {
            st->tp_mro = nullptr;
        } else {
            // The log keeps its own reference to the old MRO, so the type needs one more.
            Zv_INCREF(old);
            st->tp_mro = old;
        }
        Zv_XDECREF(cur);
        ZvType_Modified(st);
    }
}

}  // namespace

// Replaces the bases of a class as a transaction: check everything, swap the fields, recompute the
// MROs of the class and all its subclasses, and then either move the registrations and slots over
// or put the old fields back.
extern "C" int _ZvType_SetBases(ZvTypeInstance* type, ZvObject* value) {
    if (!is_heap(type)) {
        ZvErr_Format(ZvExc_TypeError, "can't set %s.__bases__", type->tp_name);
        return -1;
    }
    if (!value) {
        ZvErr_Format(ZvExc_TypeError, "can't delete %s.__bases__", type->tp_name);
        return -1;
    }
    if (!ZvTuple_Check(value)) {
        ZvErr_Format(ZvExc_TypeError, "can only assign tuple to %s.__bases__, not %s",
                     type->tp_name, Zv_TYPE(value)->tp_name);
        return -1;
    }
    Zv_ssize_t n = ZvTuple_GET_SIZE(value);
    if (n == 0) {
        ZvErr_Format(ZvExc_TypeError, "can only assign non-empty tuple to %s.__bases__, not ()",
                     type->tp_name);
        return -1;
    }
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* b = ZvTuple_GET_ITEM(value, i);
        if (!ZvType_Check(b)) {
            ZvErr_Format(ZvExc_TypeError,
                         "%s.__bases__ must be tuple of old- or new-style classes, not '%s'",
                         type->tp_name, Zv_TYPE(b)->tp_name);
            return -1;
        }
        // A base that is the class itself or one of its subclasses would make the MRO refer back
        // to itself.
        if (ZvType_IsSubtype(as_type(b), type)) {
            ZvErr_SetString(ZvExc_TypeError, "a __bases__ item causes an inheritance cycle");
            return -1;
        }
    }
    ZvTypeInstance* new_base = _ZvType_BestBase(value);
    if (!new_base) return -1;
    // Existing instances keep their memory, so the new base must have the same layout as the old
    // one.
    if (!_ZvType_CompatibleForAssignment(type->tp_base, new_base, "__bases__")) return -1;

    // Made before any field changes, so running out of memory here leaves nothing to undo.
    Ref log = Ref::steal(ZvList_New(0));
    if (!log) return -1;
    // The saved fields keep the references the type held.
    ZvObject* old_bases = type->tp_bases;
    ZvTypeInstance* old_base = type->tp_base;
    ZvObject* old_mro = type->tp_mro;
    Zv_INCREF(value);
    Zv_INCREF(new_base);
    // Both fields are set before the MRO is computed, because the default merge reads tp_bases and
    // the check of a custom mro() reads tp_base through _ZvType_SolidBase.
    type->tp_bases = value;
    type->tp_base = new_base;

    if (_ZvType_ComputeMRO(type) < 0) {
        type->tp_mro = old_mro;
    } else if (mro_subclasses(type, log.get()) < 0) {
        // The subclasses get their old MROs back first, then the class itself. The MRO computed
        // for it in the meantime has no other owner and is released here.
        undo_mro_log(log.get());
        ZvObject* computed = type->tp_mro;
        type->tp_mro = old_mro;
        if (computed != old_mro) Zv_XDECREF(computed);
    } else {
        int status = 0;
        // The old bases forget the class before the new ones learn of it. A base in both tuples
        // thus ends up with one entry instead of two.
        for (Zv_ssize_t i = ZvTuple_GET_SIZE(old_bases) - 1; i >= 0; i--) {
            ZvObject* b = ZvTuple_GET_ITEM(old_bases, i);
            if (ZvType_Check(b)) _ZvType_RemoveSubclass(as_type(b), type);
        }
        for (Zv_ssize_t i = n - 1; i >= 0; i--) {
            ZvObject* b = ZvTuple_GET_ITEM(value, i);
            if (ZvType_Check(b) && _ZvType_AddSubclass(as_type(b), type) < 0) status = -1;
        }
        // Inherited slots may now come from other classes, so they are worked out again once the
        // new MROs are in place. The old references are dropped after that, since releasing them
        // can run other code.
        _ZvType_UpdateAllSlots(type);
        Zv_DECREF(old_bases);
        Zv_DECREF(old_base);
        Zv_XDECREF(old_mro);
        return status;
    }
    // Failure: everything is as it was.
    type->tp_bases = old_bases;
    type->tp_base = old_base;
    Zv_DECREF(value);
    Zv_DECREF(new_base);
    // Lookups may have been cached under the new order while it was being tried.
    ZvType_Modified(type);
    return -1;
}

// ---- Start-up -------------------------------------------------------------------------

extern "C" void _Zv_ReadyTypes(void) {
    // Readies the builtin types at start-up, each with the message to die with, as the interpreter
    // can't run without them.
    struct Step {
        ZvTypeInstance* type;
        const char* fatal;
    };
    // The order is not critical for inheritance, because ready_steps readies a base on demand: the
    // first row already brings object along. A row whose type is ready by then returns at once.
    const Step steps[] = {
        {&ZvType_Type, "Can't initialize type type"},
        {&_ZvWeakref_RefType, "Can't initialize weakref type"},
        {&_ZvWeakref_CallableProxyType, "Can't initialize callable weakref proxy type"},
        {&_ZvWeakref_ProxyType, "Can't initialize weakref proxy type"},
        {&ZvBool_Type, "Can't initialize bool type"},
        {&ZvByteArray_Type, "Can't initialize bytearray type"},
        {&ZvBytes_Type, "Can't initialize bytes type"},
        {&ZvList_Type, "Can't initialize list type"},
        {&ZvNone_Type, "Can't initialize None type"},
        {&ZvEllipsis_Type, "Can't initialize type(Ellipsis)"},
        {&ZvNotImplemented_Type, "Can't initialize NotImplemented type"},
        {&ZvTraceBack_Type, "Can't initialize traceback type"},
        {&ZvSuper_Type, "Can't initialize super type"},
        {&ZvBaseObject_Type, "Can't initialize object type"},
        {&ZvRange_Type, "Can't initialize range type"},
        {&ZvDict_Type, "Can't initialize dict type"},
        {&ZvSet_Type, "Can't initialize set type"},
        {&ZvUnicode_Type, "Can't initialize str type"},
        {&ZvSlice_Type, "Can't initialize slice type"},
        {&ZvStaticMethod_Type, "Can't initialize static method type"},
        {&ZvComplex_Type, "Can't initialize complex type"},
        {&ZvFloat_Type, "Can't initialize float type"},
        {&ZvLong_Type, "Can't initialize int type"},
        {&ZvFrozenSet_Type, "Can't initialize frozenset type"},
        {&ZvProperty_Type, "Can't initialize property type"},
        {&ZvMemoryView_Type, "Can't initialize memoryview type"},
        {&ZvTuple_Type, "Can't initialize tuple type"},
        {&ZvEnum_Type, "Can't initialize enumerate type"},
        {&ZvReversed_Type, "Can't initialize reversed type"},
        {&ZvStdPrinter_Type, "Can't initialize StdPrinter"},
        {&ZvCode_Type, "Can't initialize code type"},
        {&ZvFrame_Type, "Can't initialize frame type"},
        {&ZvCFunction_Type, "Can't initialize builtin function type"},
        {&ZvMethod_Type, "Can't initialize method type"},
        {&ZvFunction_Type, "Can't initialize function type"},
        {&ZvDictProxy_Type, "Can't initialize dict proxy type"},
        {&ZvGen_Type, "Can't initialize generator type"},
        {&ZvGetSetDescr_Type, "Can't initialize get-set descriptor type"},
        {&ZvWrapperDescr_Type, "Can't initialize wrapper type"},
        {&ZvEllipsis_Type, "Can't initialize ellipsis type"},
        {&ZvMemberDescr_Type, "Can't initialize member descriptor type"},
        {&ZvFilter_Type, "Can't initialize filter type"},
        {&ZvMap_Type, "Can't initialize map type"},
        {&ZvZip_Type, "Can't initialize zip type"},
    };
    // Adding or removing a row means changing this number too, which makes an accidental edit of
    // the table show up at build time.
    static_assert(sizeof steps / sizeof steps[0] == 44);
    for (const Step& s : steps) {
        if (ZvType_Ready(s.type) < 0) Zv_FatalError(s.fatal);
    }
}

// A shortcut for calling range, enumerate and str with positional values in an array, without
// first building an argument tuple. A type that is neither range nor enumerate is treated as str,
// so the caller must pass no others, and at least one value for enumerate and str. Returns a new
// reference or NULL with an exception.
ZvObject* zv::builtin_type_call(ZvObject* type, ZvObject* const* args, int nargs) {
    // A failed entry returns without leave_recursive_call. Once entered, all paths run down to the
    // single leave at the end, so the depth count stays balanced.
    if (zv::enter_recursive_call(" while calling a Zelvan object")) return nullptr;
    ZvObject* r;
    if (type == as_obj(&ZvRange_Type)) {
        // range keeps object's __init__, which accepts the values: nothing more to do.
        r = zv::range_from_array(args, nargs);
    } else if (type == as_obj(&ZvEnum_Type)) {
        // enumerate keeps object's __init__ as well.
        r = zv::enum_make(&ZvEnum_Type, args[0], nargs == 2 ? args[1] : nullptr);
    } else {
        // str(x) is x's str; an instance of a subclass of str then gets its class's
        // __init__ with the value, as type_call does.
        r = ZvObject_Str(args[0]);
        // ZvObject_Str can return an instance of a str subclass when a user's __str__ does. An
        // exact str needs no initialiser and skips this, which is the usual case.
        if (r != nullptr && !ZvUnicode_CheckExact(r)) {
            ZvTypeInstance* otype = Zv_TYPE(r);
            if (ZvType_IsSubtype(otype, &ZvUnicode_Type) && otype->tp_init) {
                Ref tuple = Ref::steal(ZvTuple_New(1));
                if (!tuple) {
                    Zv_CLEAR(r);
                } else {
                    Zv_INCREF(args[0]);
                    // The tuple takes over a reference, and args is merely borrowed from the
                    // caller, so the value is retained first.
                    ZvTuple_SET_ITEM(tuple.get(), 0, args[0]);
                    if (otype->tp_init(r, tuple.get(), nullptr) < 0) Zv_CLEAR(r);
                }
            }
        }
    }
    zv::leave_recursive_call();
    return r;
}

bool zv::class_call_array(ZvObject* callable, ZvObject* const* args, int nargs, ZvObject** result) {
    // A class made by type itself that keeps object's __new__ and defines __init__ in Zelvan
    // code: type_call's steps with the values in place. object_new accepts the values
    // because the class has its own __init__; anything else takes the general call.
    if (Zv_TYPE(callable) != &ZvType_Type) return false;
    ZvTypeInstance* type = as_type(callable);
    // An abstract class goes the general way so that object_new can raise its error with the
    // method names.
    if (type->tp_new != object_new || type->tp_init != zv::dispatch::slot_tp_init ||
        ZvType_HasFeature(type, ZV_TYPE_ABSTRACT))
        return false;
    if (zv::enter_recursive_call(" while calling a Zelvan object")) {
        *result = nullptr;
        return true;
    }
    ZvObject* obj = type->tp_allocate(type, 0);
    // A failing __init__ drops the new instance and leaves NULL for *result, with the exception
    // set.
    if (obj != nullptr && zv::dispatch::slot_init_array(obj, args, nargs) < 0) Zv_CLEAR(obj);
    zv::leave_recursive_call();
    *result = obj;
    return true;
}
