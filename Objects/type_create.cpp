// Class creation: the winning metatype, the best base, the instance layout with its
// __slots__ fields, instance dict and weak-reference list, and the traverse, clear and
// destroy functions that every class installs for its instances.
#include <cstring>

#include "zelvan.h"
#include "ref.hpp"
#include "typeobject.hpp"
#include "visit_walks.hpp"

using zv::Ref;
using zv::field_at;
using zv::slot_members;

namespace {

inline ZvTypeInstance* as_type(ZvObject* o) { return reinterpret_cast<ZvTypeInstance*>(o); }
inline ZvObject* as_obj(ZvTypeInstance* t) { return reinterpret_cast<ZvObject*>(t); }
// A heap type here is a class built by type_new, which sets ZV_TYPE_HEAP on its result. The dict
// lookup below uses the missing flag to recognise native types.
inline bool is_heap(ZvTypeInstance* t) { return ZvType_HasFeature(t, ZV_TYPE_HEAP); }

// One object pointer is the unit in which type_new grows an instance: each slot field, the dict
// and the weak-reference list take one word.
constexpr Zv_ssize_t kWord = sizeof(ZvObject*);

// ---- __dict__ and __weakref__ of instances -------------------------------------------------

// The nearest non-class type on the base chain that keeps its own instance dict.
ZvTypeInstance* native_base_with_dict(ZvTypeInstance* type) {
    // The type at the root of the chain is never tested, because the loop stops as soon as tp_base
    // is NULL.
    for (; type->tp_base; type = type->tp_base) {
        if (!is_heap(type) && type->tp_dictoffset) return type;
    }
    return nullptr;
}

// That type's own __dict__ data descriptor (borrowed), or NULL.
ZvObject* native_dict_descriptor(ZvTypeInstance* type) {
    // The interned name is made on first use and kept for the life of the process, so it is not
    // released on any path.
    static ZvObject* dict_name;
    if (!dict_name && !(dict_name = ZvUnicode_InternFromString("__dict__"))) {
        // The failure is dropped here because callers treat NULL as "no usable descriptor" and
        // raise their own TypeError.
        ZvErr_Clear();
        return nullptr;
    }
    ZvObject* descr = _ZvType_Lookup(type, dict_name);
    // Requiring tp_set lets subtype_set_dict call it without a check of its own. tp_get is not
    // covered by this test, so subtype_get_dict checks it separately.
    if (!descr || !Zv_TYPE(descr)->tp_set) return nullptr;
    return descr;
}

void raise_dict_unsupported(ZvObject* obj) {
    ZvErr_Format(ZvExc_TypeError, "this __dict__ descriptor does not support '%.200s' objects",
                 Zv_TYPE(obj)->tp_name);
}

// A native base that manages its own dict takes precedence, and the request goes through its
// descriptor. Otherwise the dict word in the instance is used directly. Returns a new reference.
ZvObject* subtype_get_dict(ZvObject* obj, void*) {
    if (ZvTypeInstance* base = native_base_with_dict(Zv_TYPE(obj))) {
        ZvObject* descr = native_dict_descriptor(base);
        if (!descr || !Zv_TYPE(descr)->tp_get) {
            raise_dict_unsupported(obj);
            return nullptr;
        }
        return Zv_TYPE(descr)->tp_get(descr, obj, as_obj(Zv_TYPE(obj)));
    }
    ZvObject** dictptr = _ZvObject_GetDictPtr(obj);
    if (!dictptr) {
        ZvErr_SetString(ZvExc_AttributeError, "This object has no __dict__");
        return nullptr;
    }
    // The dict is created on first access, so an instance may carry a NULL dict word for its whole
    // life. If creation fails the word stays NULL and a later access can try again.
    if (!*dictptr && !(*dictptr = ZvDict_New())) return nullptr;
    Zv_INCREF(*dictptr);
    return *dictptr;
}

// A NULL value means deletion: the word becomes NULL, and the next read through subtype_get_dict
// installs a fresh empty dict.
int subtype_set_dict(ZvObject* obj, ZvObject* value, void*) {
    if (ZvTypeInstance* base = native_base_with_dict(Zv_TYPE(obj))) {
        ZvObject* descr = native_dict_descriptor(base);
        if (!descr) {
            raise_dict_unsupported(obj);
            return -1;
        }
        return Zv_TYPE(descr)->tp_set(descr, obj, value);
    }
    ZvObject** dictptr = _ZvObject_GetDictPtr(obj);
    if (!dictptr) {
        ZvErr_SetString(ZvExc_AttributeError, "This object has no __dict__");
        return -1;
    }
    if (value && !ZvDict_Check(value)) {
        ZvErr_Format(ZvExc_TypeError, "__dict__ must be set to a dictionary, not a '%.200s'",
                     Zv_TYPE(value)->tp_name);
        return -1;
    }
    // The new dict is in place before the old one is released. Releasing it can run arbitrary
    // destructors, and those must not find a dangling pointer in the instance.
    ZvObject* old = *dictptr;
    Zv_XINCREF(value);
    *dictptr = value;
    Zv_XDECREF(old);
    return 0;
}

ZvObject* subtype_get_weakref(ZvObject* obj, void*) {
    if (Zv_TYPE(obj)->tp_weakrefoffset == 0) {
        ZvErr_SetString(ZvExc_AttributeError, "This object has no __weakref__");
        return nullptr;
    }
    // The result is the head of the instance's weak-reference chain, so a caller gets a single
    // reference object or None, not a sequence.
    ZvObject* head = reinterpret_cast<ZvObject*>(*ZV_WEAKREF_LIST(obj));
    if (!head) head = Zv_None;
    Zv_INCREF(head);
    return head;
}

constexpr const char kDictDoc[] = "dictionary for instance variables (if defined)";
constexpr const char kWeakrefDoc[] = "list of weak references to the object (if defined)";

// The three tables match the combinations of words that type_new can add. __weakref__ has no
// setter, which makes it read-only.
ZvGetSetEntry getsets_dict_weakref[] = {
    {"__dict__", subtype_get_dict, subtype_set_dict, kDictDoc, nullptr},
    {"__weakref__", subtype_get_weakref, nullptr, kWeakrefDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
ZvGetSetEntry getsets_weakref_only[] = {
    {"__weakref__", subtype_get_weakref, nullptr, kWeakrefDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
ZvGetSetEntry getsets_dict_only[] = {
    {"__dict__", subtype_get_dict, subtype_set_dict, kDictDoc, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Traverse, clear and destroy ----------------------------------------------------------

void clear_slots(ZvTypeInstance* type, ZvObject* self) {
    ZvMemberEntry* m = slot_members(type);
    for (Zv_ssize_t i = 0, n = Zv_SIZE(type); i < n; i++, m++) {
        if (m->kind != ZV_MEMBER_OBJECT_STRICT || (m->flags & ZV_MEMBER_READONLY)) continue;
        ZvObject** addr = field_at(self, m->offset);
        // The field is emptied before the release, since the release may run code that reaches
        // self again and would otherwise read a freed object. Fields never assigned are NULL and
        // skipped.
        if (ZvObject* o = *addr) {
            *addr = nullptr;
            Zv_DECREF(o);
        }
    }
}

// Walks up from the instance's class, emptying slots at each level that shares this clear
// function, then hands over to the first different one. That base clears its own fields.
int subtype_clear(ZvObject* self) {
    ZvTypeInstance* base = Zv_TYPE(self);
    ZvInquiryFn base_clear;
    while ((base_clear = base->tp_clear_refs) == subtype_clear) {
        if (Zv_SIZE(base)) clear_slots(base, self);
        base = base->tp_base;
    }
    // A NULL clear function ends the walk with 0, meaning success.
    return base_clear ? base_clear(self) : 0;
}

// Tracking an object twice would corrupt the collector's list, so this stops the process instead.
// Callers must have untracked self first.
void track_again(ZvObject* self) {
    if (_ZvObject_GC_IS_TRACKED(self)) Zv_FatalError("GC object already tracked");
    _ZvObject_GC_TRACK(self);
}

}  // namespace

namespace zv {

// The first callback passes single references to the visitor. The second runs a native base's own
// traverse with the same visitor and argument, so its fields are reported in the same pass.
int subtype_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    return walk_instance(self, [=](ZvObject* o) { return visit(o, arg); },
                         [=](ZvTraverseFn native) { return native(self, visit, arg); });
}

// Tears down in layers: weak references, __del__, slot fields, the dict, then the native base's
// destroy function, and last the reference to the class. A collected instance may instead be
// parked, or brought back to life by __del__.
void subtype_dealloc(ZvObject* self) {
    ZvTypeInstance* type = Zv_TYPE(self);
    // The nearest base whose instances are destroyed by native code.
    ZvTypeInstance* base = type;
    while (base->tp_destroy == subtype_dealloc) base = base->tp_base;

    // type_new leaves a class uncollected only when its instances are a bare header, so there are
    // no slots, dict or weak-reference list to release on this path.
    if (!ZvType_IS_COLLECTED(type)) {
        if (type->tp_del) {
            type->tp_del(self);
            if (self->refcount > 0) return;  // resurrected
        }
        base->tp_destroy(self);
        Zv_DECREF(type);
        return;
    }

    // Untracking comes first so that a collection triggered during teardown cannot traverse a
    // half-destroyed instance.
    ZvObject_GC_UnTrack(self);
    // Deeply nested destruction parks the instance; the outermost destructor resumes it.
    if (++_ZvTrash_delete_nesting >= ZV_TRASHCAN_LIMIT) {
        // Parking happens before anything but tracking has changed, so the instance is still whole
        // when its destruction resumes. The nesting count is restored because this call does no
        // further work.
        _ZvTrash_deposit_object(self);
        --_ZvTrash_delete_nesting;
        return;
    }
    // If the native base has the weak-reference list itself, clearing is left to its destroy
    // function. Otherwise it must happen here, while slots and dict are still intact.
    bool own_weakrefs = type->tp_weakrefoffset && !base->tp_weakrefoffset;
    if (own_weakrefs) ZvObject_ClearWeakRefs(self);

    bool resurrected = false;
    if (type->tp_del) {
        // __del__ may store self somewhere; it must then look like any live object.
        track_again(self);
        type->tp_del(self);
        // A positive count means __del__ stored a new reference to self. The instance then stays
        // tracked and keeps its fields and its class reference.
        if (self->refcount > 0) {
            resurrected = true;
        } else {
            _ZvObject_GC_UNTRACK(self);
            // References made by __del__ die with the instance, without callbacks.
            if (own_weakrefs) {
                ZvWeakrefInstance** list = ZV_WEAKREF_LIST(self);
                while (*list) _ZvWeakref_ClearRef(*list);
            }
        }
    }
    if (!resurrected) {
        // Visits the classes below the native base. For C deriving from B deriving from a native
        // list type, the slots of C and then B are cleared, and the list's own fields are left to
        // its destroy function.
        for (ZvTypeInstance* t = type; t != base; t = t->tp_base) {
            if (Zv_SIZE(t)) clear_slots(t, self);
        }
        // The dict is released here only if a class above the native base added it. A dict
        // belonging to that base is the base's to release.
        if (type->tp_dictoffset && !base->tp_dictoffset) {
            ZvObject** dictptr = _ZvObject_GetDictPtr(self);
            if (dictptr && *dictptr) {
                ZvObject* dict = *dictptr;
                *dictptr = nullptr;
                Zv_DECREF(dict);
            }
        }
        // A collected base's destroy function expects a tracked object, as it would get for its
        // own direct instances, so the untracking done above is reversed.
        if (ZvType_IS_COLLECTED(base)) track_again(self);
        // __del__ may have assigned __class__: release the class the instance holds now.
        ZvTypeInstance* held = Zv_TYPE(self);
        // This may free self, which is why the class was read beforehand. The class reference is
        // dropped afterwards because destruction still needs the class, for instance to find
        // tp_free.
        base->tp_destroy(self);
        Zv_DECREF(held);
    }
    // Lowered first, so that the outermost destructor drains what was parked below it.
    --_ZvTrash_delete_nesting;
    // Only the outermost call sees the count back at zero, so parked instances are destroyed with
    // the native stack already unwound.
    if (_ZvTrash_delete_later && _ZvTrash_delete_nesting <= 0) _ZvTrash_destroy_chain();
}

}  // namespace zv

// ---- Class creation --------------------------------------------------------------------------

namespace {

using zv::subtype_dealloc;

// The metatype that every base's metatype agrees with, or NULL with TypeError.
ZvTypeInstance* winning_metatype(ZvTypeInstance* metatype, ZvObject* bases) {
    // The winner only ever moves to a subtype of itself, so bases already accepted stay satisfied.
    // Starting from type with bases whose metatypes are type and M, a subclass of type, it stays
    // at type and then becomes M.
    ZvTypeInstance* winner = metatype;
    for (Zv_ssize_t i = 0, n = ZvTuple_GET_SIZE(bases); i < n; i++) {
        ZvTypeInstance* t = Zv_TYPE(ZvTuple_GET_ITEM(bases, i));
        if (ZvType_IsSubtype(winner, t)) continue;
        if (ZvType_IsSubtype(t, winner)) {
            winner = t;
            continue;
        }
        ZvErr_SetString(ZvExc_TypeError,
                        "metaclass conflict: the metaclass of a derived class must be a "
                        "(non-strict) subclass of the metaclasses of all its bases");
        return nullptr;
    }
    return winner;
}

// Filled by plan_slots and consumed by type_new. Null names and an empty tuple both yield zero
// slot fields, but they differ in whether __slots__ was given at all.
struct SlotPlan {
    bool add_dict = false;
    bool add_weak = false;
    Ref names;  // tuple of the mangled, sorted slot names; null without __slots__
};

bool is_named(ZvObject* s, const char* name) {
    return ZvUnicode_CompareWithASCIIString(s, name) == 0;
}

// Decides what the class adds to its base's layout.
bool plan_slots(ZvObject* name, ZvObject* bases, ZvTypeInstance* base, ZvObject* dict, SlotPlan* plan) {
    bool may_add_dict = base->tp_dictoffset == 0;
    // Variable-size instances get no weak-reference word, as their items follow the fixed part and
    // leave no fixed offset after it.
    bool may_add_weak = base->tp_weakrefoffset == 0 && base->tp_itemsize == 0;
    ZvObject* slots = ZvDict_GetItemString(dict, "__slots__");
    // Without __slots__ the class gains whichever of the two words its base lacks.
    if (!slots) {
        plan->add_dict = may_add_dict;
        plan->add_weak = may_add_weak;
        return true;
    }
    // A lone string is one slot name. Passed to ZvSequence_Tuple it would be split into
    // characters, so "ab" would become slots "a" and "b".
    Ref tuple = ZvUnicode_Check(slots) ? Ref::steal(ZvTuple_Pack(1, slots))
                                       : Ref::steal(ZvSequence_Tuple(slots));
    if (!tuple) return false;
    Zv_ssize_t n = ZvTuple_GET_SIZE(tuple.get());
    // Slot fields need fixed offsets, which a variable-size base cannot offer past its items. The
    // check also rejects "__dict__" and "__weakref__", while an empty __slots__ passes.
    if (n > 0 && base->tp_itemsize != 0) {
        ZvErr_Format(ZvExc_TypeError, "nonempty __slots__ not supported for subtype of '%s'",
                     base->tp_name);
        return false;
    }
    Ref names = Ref::steal(ZvList_New(0));
    if (!names) return false;
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* s = ZvTuple_GET_ITEM(tuple.get(), i);
        if (!ZvUnicode_Check(s)) {
            ZvErr_Format(ZvExc_TypeError, "__slots__ items must be strings, not '%.200s'",
                         Zv_TYPE(s)->tp_name);
            return false;
        }
        if (!ZvUnicodeUCS2_IsIdentifier(s)) {
            ZvErr_SetString(ZvExc_TypeError, "__slots__ must be identifiers");
            return false;
        }
        // These two names request layout words, not ordinary fields, so they are recorded as flags
        // and kept out of the names list. Asking twice, or when the base already has the word, is
        // an error.
        if (is_named(s, "__dict__")) {
            if (!may_add_dict || plan->add_dict) {
                ZvErr_SetString(ZvExc_TypeError, "__dict__ slot disallowed: we already got one");
                return false;
            }
            plan->add_dict = true;
            continue;
        }
        if (is_named(s, "__weakref__")) {
            if (!may_add_weak || plan->add_weak) {
                ZvErr_SetString(ZvExc_TypeError,
                                "__weakref__ slot disallowed: either we already got one, or "
                                "__itemsize__ != 0");
                return false;
            }
            plan->add_weak = true;
            continue;
        }
        // Private names are mangled with the class name, so in class C the slot "__x" is stored as
        // "_C__x", matching how code in the class body refers to it.
        Ref mangled = Ref::steal(_Zv_Mangle(name, s));
        if (!mangled || ZvList_Append(names.get(), mangled.get()) < 0) return false;
    }
    // Sorting makes the layout independent of the order written: ("b", "a") and ("a", "b") give
    // the same offsets.
    if (ZvList_Sort(names.get()) < 0) return false;
    plan->names = Ref::steal(ZvList_AsTuple(names.get()));
    if (!plan->names) return false;

    // Another base may bring the dict or weak-reference list that the slots leave out.
    Zv_ssize_t nbases = ZvTuple_GET_SIZE(bases);
    // For class C(A, B) with empty __slots__, where A is the best base without a dict and B has
    // one, C gains a dict word, so that methods inherited from B still find one.
    for (Zv_ssize_t i = 0; i < nbases; i++) {
        bool want_dict = may_add_dict && !plan->add_dict;
        bool want_weak = may_add_weak && !plan->add_weak;
        if (!want_dict && !want_weak) break;
        ZvTypeInstance* b = as_type(ZvTuple_GET_ITEM(bases, i));
        if (b == base) continue;
        if (want_dict && b->tp_dictoffset) plan->add_dict = true;
        if (want_weak && b->tp_weakrefoffset) plan->add_weak = true;
    }
    return true;
}

// A private copy of the class's doc text, kept in tp_doc.
bool copy_doc(ZvTypeInstance* type) {
    ZvObject* doc = ZvDict_GetItemString(type->tp_dict, "__doc__");
    // A missing or non-string __doc__ is not an error; tp_doc is simply left unset.
    if (!doc || !ZvUnicode_Check(doc)) return true;
    const char* text = _ZvUnicode_AsString(doc);
    if (!text) return false;
    size_t len = std::strlen(text) + 1;
    // The text is copied because the __doc__ entry in the class dict can be replaced later, which
    // could free the string that tp_doc points into.
    char* copy = static_cast<char*>(ZvObject_Malloc(len));
    if (!copy) {
        ZvErr_NoMemory();
        return false;
    }
    std::memcpy(copy, text, len);
    type->tp_doc = copy;
    return true;
}

bool set_module(ZvObject* dict) {
    // An explicit __module__ wins. Otherwise the name comes from the globals of the running code,
    // and if there are none, or they lack __name__, the class is created without the entry.
    if (ZvDict_GetItemString(dict, "__module__")) return true;
    ZvObject* globals = ZvEval_GetGlobals();
    if (!globals) return true;
    ZvObject* mod = ZvDict_GetItemString(globals, "__name__");
    return !mod || ZvDict_SetItemString(dict, "__module__", mod) >= 0;
}

// A plain function given as __new__ is a static method: it receives the class itself.
bool wrap_new(ZvObject* dict) {
    ZvObject* fn = ZvDict_GetItemString(dict, "__new__");
    if (!fn || !ZvFunction_Check(fn)) return true;
    Ref sm = Ref::steal(ZvStaticMethod_New(fn));
    return sm && ZvDict_SetItemString(dict, "__new__", sm.get()) >= 0;
}

}  // namespace

namespace zv {

// Settles the metatype and base, plans the layout, then allocates and fills the class record. From
// allocation on, cls owns the unfinished class, so each early return releases it.
ZvObject* type_new(ZvTypeInstance* metatype, ZvObject* args, ZvObject* kwargs) {
    // The one-argument form returns the argument's type. It is reserved for metatypes whose own
    // type is exactly type.
    if (Zv_TYPE(metatype) == &ZvType_Type) {
        Zv_ssize_t nargs = ZvTuple_GET_SIZE(args);
        Zv_ssize_t nkw = kwargs ? ZvDict_Size(kwargs) : 0;
        if (nargs == 1 && nkw == 0) {
            ZvObject* t = as_obj(Zv_TYPE(ZvTuple_GET_ITEM(args, 0)));
            Zv_INCREF(t);
            return t;
        }
        if (nargs + nkw != 3) {
            ZvErr_SetString(ZvExc_TypeError, "type() takes 1 or 3 arguments");
            return nullptr;
        }
    }
    static const char* kwlist[] = {"name", "bases", "dict", nullptr};
    ZvObject *name, *bases, *dict;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "UO!O!:type", const_cast<char**>(kwlist), &name,
                                     &ZvTuple_Type, &bases, &ZvDict_Type, &dict))
        return nullptr;

    ZvTypeInstance* winner = winning_metatype(metatype, bases);
    if (!winner) return nullptr;
    if (winner != metatype) {
        // A winner with a different constructor gets the original arguments and takes over
        // completely. If it shares type_new, creation continues here with the winner as metatype.
        if (winner->tp_new != type_new) return winner->tp_new(winner, args, kwargs);
        metatype = winner;
    }

    // With no bases given, the class derives from the base object type, so the code below can rely
    // on a non-empty tuple.
    Ref held_bases = ZvTuple_GET_SIZE(bases) == 0
                         ? Ref::steal(ZvTuple_Pack(1, as_obj(&ZvBaseObject_Type)))
                         : Ref::borrow(bases);
    if (!held_bases) return nullptr;
    bases = held_bases.get();

    ZvTypeInstance* base = _ZvType_BestBase(bases);
    if (!base) return nullptr;
    if (!ZvType_HasFeature(base, ZV_TYPE_SUBCLASSABLE)) {
        ZvErr_Format(ZvExc_TypeError, "type '%.100s' is not an acceptable base type", base->tp_name);
        return nullptr;
    }

    SlotPlan plan;
    if (!plan_slots(name, bases, base, dict, &plan)) return nullptr;
    Zv_ssize_t nslots = plan.names ? ZvTuple_GET_SIZE(plan.names.get()) : 0;

    // The metatype allocates the class record, so it must have inherited its allocator.
    if (!metatype->tp_dict && ZvType_Ready(metatype) < 0) return nullptr;
    // The slot count sizes the record, leaving room for one member entry per slot. It also becomes
    // the Zv_SIZE that clear_slots and its callers read.
    Ref cls = Ref::steal(metatype->tp_allocate(metatype, nslots));
    if (!cls) return nullptr;
    ZvTypeInstance* type = as_type(cls.get());
    auto* ht = reinterpret_cast<ZvHeapTypeInstance*>(type);

    Zv_INCREF(name);
    ht->heap_name = name;
    ht->heap_slots = plan.names.release();
    type->tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_HEAP | ZV_TYPE_SUBCLASSABLE;
    type->tp_number_slots = &ht->as_number;
    type->tp_sequence_slots = &ht->as_sequence;
    type->tp_mapping_slots = &ht->as_mapping;
    type->tp_buffer_slots = &ht->as_buffer;
    // tp_name is not a copy, so the reference kept in heap_name must last as long as the class.
    type->tp_name = _ZvUnicode_AsString(name);
    if (!type->tp_name) return nullptr;
    Zv_INCREF(bases);
    type->tp_bases = bases;
    Zv_INCREF(base);
    type->tp_base = base;
    // The class works on its own copy, so the edits to __module__ and __new__ below do not show up
    // in the caller's dict.
    if (!(type->tp_dict = ZvDict_Copy(dict))) return nullptr;
    ZvObject* cdict = type->tp_dict;
    if (!set_module(cdict) || !copy_doc(type) || !wrap_new(cdict)) return nullptr;

    // Layout: the base's fields, the slot fields, then the dict and weak-reference words.
    Zv_ssize_t offset = base->tp_basicsize;
    ZvMemberEntry* members = slot_members(type);
    for (Zv_ssize_t i = 0; i < nslots; i++) {
        ZvMemberEntry* m = &members[i];
        m->name = _ZvUnicode_AsString(ZvTuple_GET_ITEM(ht->heap_slots, i));
        if (!m->name) return nullptr;
        m->kind = ZV_MEMBER_OBJECT_STRICT;
        m->offset = offset;
        offset += kWord;
    }
    if (plan.add_dict) {
        // A variable-size instance keeps its dict in its last word.
        type->tp_dictoffset = base->tp_itemsize ? -kWord : offset;
        offset += kWord;
    }
    if (plan.add_weak) {
        // This never meets the negative dict offset above, since plan_slots grants a
        // weak-reference word only when the base has no items.
        type->tp_weakrefoffset = offset;
        offset += kWord;
    }
    type->tp_basicsize = offset;
    type->tp_itemsize = base->tp_itemsize;
    type->tp_member_entries = members;
    if (plan.add_dict && plan.add_weak)
        type->tp_getset_entries = getsets_dict_weakref;
    else if (plan.add_weak)
        type->tp_getset_entries = getsets_weakref_only;
    else if (plan.add_dict)
        type->tp_getset_entries = getsets_dict_only;

    // Such instances need attribute access that understands dicts and descriptors. The generic
    // functions are filled in only where the base defines neither variant, so a base's custom
    // access is not overridden.
    if (type->tp_dictoffset || nslots > 0) {
        if (!base->tp_getattr_cstr && !base->tp_getattr_obj) type->tp_getattr_obj = ZvObject_GenericGetAttr;
        if (!base->tp_setattr_cstr && !base->tp_setattr_obj) type->tp_setattr_obj = ZvObject_GenericSetAttr;
    }

    // This pointer also serves as a marker: subtype_dealloc climbs the chain while it sees itself,
    // and so finds the native base.
    type->tp_destroy = subtype_dealloc;
    // Instances that hold nothing but a header cannot be part of a cycle.
    if (ZvType_IS_COLLECTED(base) || type->tp_basicsize > Zv_ssize_t(sizeof(ZvObject)) ||
        type->tp_itemsize != 0)
        type->tp_flags |= ZV_TYPE_COLLECTED;
    type->tp_allocate = ZvType_GenericAlloc;
    if (ZvType_IS_COLLECTED(type)) {
        // The free function must match how the instance was allocated, as collected objects carry
        // extra collector bookkeeping. It therefore follows the same flag as the traverse and
        // clear functions.
        type->tp_free = ZvObject_GC_Del;
        type->tp_visit_refs = subtype_traverse;
        type->tp_clear_refs = subtype_clear;
    } else {
        type->tp_free = ZvObject_Free;
    }

    // Must follow the filling of bases, dict, members and getsets, since these are what it turns
    // into a usable type. The dispatcher fix-up then relies on the finished type.
    if (ZvType_Ready(type) < 0) return nullptr;
    _ZvType_FixupSlotDispatchers(type);
    return cls.release();
}

}  // namespace zv
