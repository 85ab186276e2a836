// Slot dispatchers: the slot functions of classes. Each looks its special method up on the
// object's type (never in the instance dict), through the method cache, and calls it.
#include "slot_dispatch.hpp"

#include <cstddef>

#include "ref.hpp"
#include "funcobject.hpp"
#include "recursion_guard.hpp"

using zv::Ref;

namespace zv::dispatch {

namespace {

// Carries operations on instances of classes to the special methods those classes define, so that
// taking a length or adding ends in a call of __len__ or __add__. A Name supplies the interned
// method name, _ZvType_Lookup finds the method on the type, and the method is then called through
// call_found or bound first by lookup_maybe. What a missing method means is up to the slot:
// AttributeError, NotImplemented, or a fallback such as iteration for a containment test. Binary
// operators share two_operand, which settles which operand is asked first. Slots with an object
// result return a new reference or null, and those with a status return -1 on failure.
inline ZvObject* as_obj(ZvTypeInstance* t) { return reinterpret_cast<ZvObject*>(t); }

// A special-method name, interned on first use and kept for the life of the process.
struct Name {
    const char* text;
    ZvObject* interned;
    // Returns a borrowed reference that the Name keeps. If interning fails the field stays null,
    // so the next call tries again; callers must test for null.
    ZvObject* get() {
        if (!interned) interned = ZvUnicode_InternFromString(text);
        return interned;
    }
};

// Calls func, found on the type of self, with self bound and the given arguments. A plain
// function gets self in front of its arguments instead of a bound method being made.
ZvObject* call_found(ZvObject* self, ZvObject* func, ZvObject* const* argv, Zv_ssize_t argc) {
    // The lookup gave a borrowed reference, and the called code may delete or replace the method
    // on its class. The hold keeps func alive until the call is over.
    Ref hold = Ref::borrow(func);
    if (ZvFunction_Check(func)) {
        Ref args = Ref::steal(ZvTuple_New(argc + 1));
        if (!args) return nullptr;
        // ZvTuple_SET_ITEM stores the pointer without raising the count, while the tuple drops a
        // reference to each item when it goes, so every item needs its own increment first.
        Zv_INCREF(self);
        ZvTuple_SET_ITEM(args.get(), 0, self);
        for (Zv_ssize_t i = 0; i < argc; i++) {
            Zv_INCREF(argv[i]);
            ZvTuple_SET_ITEM(args.get(), i + 1, argv[i]);
        }
        return ZvObject_Call(func, args.get(), nullptr);
    }
    Ref bound;
    // Other descriptors bind themselves through tp_get. An object without tp_get is called as it
    // is and does not receive self, as with a callable instance stored in the class.
    if (ZvTernaryFn get = Zv_TYPE(func)->tp_get) {
        bound = Ref::steal(get(func, self, as_obj(Zv_TYPE(self))));
        if (!bound) return nullptr;
    } else {
        bound = Ref::borrow(func);
    }
    Ref args = Ref::steal(ZvTuple_New(argc));
    if (!args) return nullptr;
    for (Zv_ssize_t i = 0; i < argc; i++) {
        Zv_INCREF(argv[i]);
        ZvTuple_SET_ITEM(args.get(), i, argv[i]);
    }
    return ZvObject_Call(bound.get(), args.get(), nullptr);
}

// The special method name of self's type called with the arguments. A missing method is
// AttributeError with the name, or NotImplemented (no exception) when maybe is set.
ZvObject* call_special(ZvObject* self, Name& name, bool maybe, Zv_ssize_t argc = 0,
                       ZvObject* a = nullptr, ZvObject* b = nullptr) {
    // A null key means that interning failed, which returns null even when maybe is set; maybe
    // covers only a method that is not there.
    ZvObject* key = name.get();
    if (!key) return nullptr;
    ZvObject* func = _ZvType_Lookup(Zv_TYPE(self), key);
    if (!func) {
        if (maybe) Zv_RETURN_NOTIMPLEMENTED;
        ZvErr_SetObject(ZvExc_AttributeError, key);
        return nullptr;
    }
    // Room for two arguments, the most that a caller here passes. Only the first argc are read, so
    // the unused ones may stay null.
    ZvObject* argv[2] = {a, b};
    return call_found(self, func, argv, argc);
}

ZvObject* call_method(ZvObject* self, Name& name, Zv_ssize_t argc = 0, ZvObject* a = nullptr,
                      ZvObject* b = nullptr) {
    return call_special(self, name, false, argc, a, b);
}

// The special method bound to self: new reference, or NULL (an exception only when the
// binding failed or the name could not be made).
ZvObject* lookup_maybe(ZvObject* self, Name& name) {
    // Null has two meanings, a missing method or a failure, and callers tell them apart with
    // ZvErr_Occurred.
    ZvObject* key = name.get();
    if (!key) return nullptr;
    ZvObject* func = _ZvType_Lookup(Zv_TYPE(self), key);
    if (!func) return nullptr;
    if (ZvTernaryFn get = Zv_TYPE(func)->tp_get) return get(func, self, as_obj(Zv_TYPE(self)));
    Zv_INCREF(func);
    return func;
}

// As lookup_maybe, but null always comes with an exception: AttributeError with the name is added
// only when no error is pending, so a failure in binding keeps its own exception.
ZvObject* lookup_method(ZvObject* self, Name& name) {
    ZvObject* r = lookup_maybe(self, name);
    if (!r && !ZvErr_Occurred()) ZvErr_SetObject(ZvExc_AttributeError, name.get());
    return r;
}

ZvObject* call_no_args(ZvObject* callable) {
    Ref args = Ref::steal(ZvTuple_New(0));
    if (!args) return nullptr;
    return ZvObject_Call(callable, args.get(), nullptr);
}

// Takes over the result and reduces it to a status. Whatever a method such as __setitem__ returned
// is dropped without being looked at.
int status_of(ZvObject* result) {
    if (!result) return -1;
    Zv_DECREF(result);
    return 0;
}

ZvObject* ssize_arg(Zv_ssize_t i) { return ZvLong_FromSsize_t(i); }

// ---- the two-operand rule -------------------------------------------------------------

bool nb_holds(ZvTypeInstance* type, size_t offset, void* fn) {
    // Reads the slot at a byte offset into the number table, which lets one function serve all the
    // operators. A type without a number table holds nothing.
    ZvNumberSlots* nb = type->tp_number_slots;
    return nb && *reinterpret_cast<void**>(reinterpret_cast<char*>(nb) + offset) == fn;
}

// Whether the class of left defines name differently from the class of right.
bool method_is_overloaded(ZvObject* left, ZvObject* right, Name& name) {
    // Errors are swallowed, since the answer only affects the order in which methods are tried. A
    // right class without the name gives false, a left class without it gives true, and a
    // comparison that fails counts as not different.
    ZvObject* key = name.get();
    if (!key) {
        ZvErr_Clear();
        return false;
    }
    Ref a = Ref::steal(ZvObject_GetAttr(as_obj(Zv_TYPE(right)), key));
    if (!a) {
        ZvErr_Clear();
        return false;
    }
    Ref b = Ref::steal(ZvObject_GetAttr(as_obj(Zv_TYPE(left)), key));
    if (!b) {
        ZvErr_Clear();
        return true;
    }
    int ne = ZvObject_RichCompareBool(b.get(), a.get(), ZV_CMP_NOT_EQUAL);
    if (ne < 0) {
        ZvErr_Clear();
        return false;
    }
    return ne != 0;
}

// self is the left operand and other the right one, whichever of them supplied the slot.
ZvObject* two_operand(ZvObject* self, ZvObject* other, size_t offset, void* me, Name& forward,
                      Name& reflected) {
    ZvTypeInstance* left = Zv_TYPE(self);
    ZvTypeInstance* right = Zv_TYPE(other);
    // The right operand is asked only when it has another type whose slot is this same dispatcher.
    // If its slot is a different function, its reflected method is not tried here.
    bool do_other = left != right && nb_holds(right, offset, me);
    if (nb_holds(left, offset, me)) {
        // A subclass on the right goes first if it has its own reflected method. With B derived
        // from A and redefining __radd__, a + b calls B.__radd__ before A.__add__; if __radd__ is
        // merely inherited, A.__add__ comes first.
        if (do_other && ZvType_IsSubtype(right, left) &&
            method_is_overloaded(self, other, reflected)) {
            ZvObject* r = call_special(other, reflected, true, 1, self);
            if (r != Zv_NotImplemented) return r;
            Zv_DECREF(r);
            // The reflected method has already declined, so it must not be called a second time
            // below.
            do_other = false;
        }
        ZvObject* r = call_special(self, forward, true, 1, other);
        // Operands of one type end here even with NotImplemented; the reflected method is for
        // operands of different types.
        if (r != Zv_NotImplemented || left == right) return r;
        Zv_DECREF(r);
    }
    if (do_other) return call_special(other, reflected, true, 1, self);
    Zv_RETURN_NOTIMPLEMENTED;
}

// Every Name starts without its interned string, which get() fills in on first use. Some are
// shared between slots: getitem_name serves item access, subscripts and the iteration fallback.
Name len_name{"__len__", nullptr};
Name getitem_name{"__getitem__", nullptr};
Name setitem_name{"__setitem__", nullptr};
Name delitem_name{"__delitem__", nullptr};
Name contains_name{"__contains__", nullptr};
Name pow_name{"__pow__", nullptr};
Name rpow_name{"__rpow__", nullptr};
Name bool_name{"__bool__", nullptr};
Name repr_name{"__repr__", nullptr};
Name str_name{"__str__", nullptr};
Name hash_name{"__hash__", nullptr};
Name call_name{"__call__", nullptr};
Name getattribute_name{"__getattribute__", nullptr};
Name getattr_name{"__getattr__", nullptr};
Name setattr_name{"__setattr__", nullptr};
Name delattr_name{"__delattr__", nullptr};
Name iter_name{"__iter__", nullptr};
Name next_name{"__next__", nullptr};
Name get_name{"__get__", nullptr};
Name set_name{"__set__", nullptr};
Name delete_name{"__delete__", nullptr};
Name init_name{"__init__", nullptr};
Name new_name{"__new__", nullptr};
Name del_name{"__del__", nullptr};
Name ipow_name{"__ipow__", nullptr};

// Indexed directly by the comparison operator in half_richcompare, so the order must follow the
// ZV_CMP constants.
Name compare_names[6] = {
    {"__lt__", nullptr}, {"__le__", nullptr}, {"__eq__", nullptr},
    {"__ne__", nullptr}, {"__gt__", nullptr}, {"__ge__", nullptr},
};

}  // namespace

// ---- sequence and mapping -------------------------------------------------------------

Zv_ssize_t slot_sq_length(ZvObject* self) {
    ZvObject* res = call_method(self, len_name);
    if (!res) return -1;
    Zv_ssize_t len = ZvNumber_AsSsize_t(res, ZvExc_OverflowError);
    Zv_DECREF(res);
    // A negative length is an error in either case. A failed conversion keeps its exception, while
    // a __len__ that returned, say, -3 gets the ValueError.
    if (len < 0) {
        if (!ZvErr_Occurred())
            ZvErr_SetString(ZvExc_ValueError, "__len__() should return >= 0");
        return -1;
    }
    return len;
}

// The index is passed on as an int just as it arrives; nothing here adds the length to a negative
// one.
ZvObject* slot_sq_item(ZvObject* self, Zv_ssize_t i) {
    Ref index = Ref::steal(ssize_arg(i));
    if (!index) return nullptr;
    return call_method(self, getitem_name, 1, index.get());
}

// A null value means deletion, which goes to __delitem__ with the index alone.
int slot_sq_ass_item(ZvObject* self, Zv_ssize_t i, ZvObject* value) {
    Ref index = Ref::steal(ssize_arg(i));
    if (!index) return -1;
    if (value) return status_of(call_method(self, setitem_name, 2, index.get(), value));
    return status_of(call_method(self, delitem_name, 1, index.get()));
}

int slot_sq_contains(ZvObject* self, ZvObject* value) {
    Ref func = Ref::steal(lookup_maybe(self, contains_name));
    if (func) {
        Ref args = Ref::steal(ZvTuple_Pack(1, value));
        if (!args) return -1;
        Ref res = Ref::steal(ZvObject_Call(func.get(), args.get(), nullptr));
        if (!res) return -1;
        // __contains__ may return any object; its truth value is the answer, and -1 reports a
        // failure in finding it.
        return ZvObject_IsTrue(res.get());
    }
    // Only a method that is really missing leads to the search by iteration. A failed lookup must
    // not be hidden by it.
    if (ZvErr_Occurred()) return -1;
    return static_cast<int>(_ZvSequence_IterSearch(self, value, ZV_ITERSEARCH_CONTAINS));
}

ZvObject* slot_mp_subscript(ZvObject* self, ZvObject* key) {
    return call_method(self, getitem_name, 1, key);
}

// Shares __setitem__ and __delitem__ with the sequence slot, but passes the key unchanged, so it
// need not be an integer.
int slot_mp_ass_subscript(ZvObject* self, ZvObject* key, ZvObject* value) {
    if (value) return status_of(call_method(self, setitem_name, 2, key, value));
    return status_of(call_method(self, delitem_name, 1, key));
}

// ---- numbers ------------------------------------------------------------------------

#define ZV_BINARY_DISPATCHER(fn, field, forward, reflected)                                 \
    namespace {                                                                            \
    Name fn##_forward{forward, nullptr};                                                   \
    Name fn##_reflected{reflected, nullptr};                                               \
    }                                                                                      \
    ZvObject* fn(ZvObject* self, ZvObject* other) {                                        \
        return two_operand(self, other, offsetof(ZvNumberSlots, field),                     \
                           reinterpret_cast<void*>(&fn), fn##_forward, fn##_reflected);     \
    }

// Each use makes two Names and a function that passes its own address to two_operand, which is how
// the dispatcher recognises itself in a type's table. For 1 + x, where the class of x defines
// __radd__, the int's slot is another function, so the call goes straight to x.__radd__(1).
ZV_BINARY_DISPATCHER(slot_nb_add, nb_add, "__add__", "__radd__")
ZV_BINARY_DISPATCHER(slot_nb_subtract, nb_sub, "__sub__", "__rsub__")
ZV_BINARY_DISPATCHER(slot_nb_multiply, nb_mul, "__mul__", "__rmul__")
ZV_BINARY_DISPATCHER(slot_nb_remainder, nb_mod, "__mod__", "__rmod__")
ZV_BINARY_DISPATCHER(slot_nb_divmod, nb_divmod, "__divmod__", "__rdivmod__")
ZV_BINARY_DISPATCHER(slot_nb_lshift, nb_lshift, "__lshift__", "__rlshift__")
ZV_BINARY_DISPATCHER(slot_nb_rshift, nb_rshift, "__rshift__", "__rrshift__")
ZV_BINARY_DISPATCHER(slot_nb_and, nb_and, "__and__", "__rand__")
ZV_BINARY_DISPATCHER(slot_nb_xor, nb_xor, "__xor__", "__rxor__")
ZV_BINARY_DISPATCHER(slot_nb_or, nb_or, "__or__", "__ror__")
ZV_BINARY_DISPATCHER(slot_nb_floor_divide, nb_floordiv, "__floordiv__", "__rfloordiv__")
ZV_BINARY_DISPATCHER(slot_nb_true_divide, nb_truediv, "__truediv__", "__rtruediv__")

#undef ZV_BINARY_DISPATCHER

// A three-operand power never tries the reflected method.
ZvObject* slot_nb_power(ZvObject* self, ZvObject* other, ZvObject* modulus) {
    void* me = reinterpret_cast<void*>(&slot_nb_power);
    if (modulus == Zv_None)
        return two_operand(self, other, offsetof(ZvNumberSlots, nb_pow), me, pow_name, rpow_name);
    // The slot may have been reached through another operand, so self's type is checked before its
    // __pow__ is called with the modulus.
    if (nb_holds(Zv_TYPE(self), offsetof(ZvNumberSlots, nb_pow), me))
        return call_method(self, pow_name, 2, other, modulus);
    Zv_RETURN_NOTIMPLEMENTED;
}

#define ZV_UNARY_DISPATCHER(fn, method)                                                     \
    namespace {                                                                            \
    Name fn##_name{method, nullptr};                                                       \
    }                                                                                      \
    ZvObject* fn(ZvObject* self) { return call_method(self, fn##_name); }

// The name is joined from the function's own, as in slot_nb_negative_name, and a missing method is
// AttributeError. The type of the result is not checked here.
ZV_UNARY_DISPATCHER(slot_nb_negative, "__neg__")
ZV_UNARY_DISPATCHER(slot_nb_positive, "__pos__")
ZV_UNARY_DISPATCHER(slot_nb_absolute, "__abs__")
ZV_UNARY_DISPATCHER(slot_nb_invert, "__invert__")
ZV_UNARY_DISPATCHER(slot_nb_int, "__int__")
ZV_UNARY_DISPATCHER(slot_nb_float, "__float__")
ZV_UNARY_DISPATCHER(slot_nb_index, "__index__")

#undef ZV_UNARY_DISPATCHER

#define ZV_INPLACE_DISPATCHER(fn, method)                                                   \
    namespace {                                                                            \
    Name fn##_name{method, nullptr};                                                       \
    }                                                                                      \
    ZvObject* fn(ZvObject* self, ZvObject* other) { return call_method(self, fn##_name, 1, other); }

ZV_INPLACE_DISPATCHER(slot_nb_inplace_add, "__iadd__")
ZV_INPLACE_DISPATCHER(slot_nb_inplace_subtract, "__isub__")
ZV_INPLACE_DISPATCHER(slot_nb_inplace_multiply, "__imul__")
ZV_INPLACE_DISPATCHER(slot_nb_inplace_remainder, "__imod__")
ZV_INPLACE_DISPATCHER(slot_nb_inplace_lshift, "__ilshift__")
ZV_INPLACE_DISPATCHER(slot_nb_inplace_rshift, "__irshift__")
ZV_INPLACE_DISPATCHER(slot_nb_inplace_and, "__iand__")
ZV_INPLACE_DISPATCHER(slot_nb_inplace_xor, "__ixor__")
ZV_INPLACE_DISPATCHER(slot_nb_inplace_or, "__ior__")
ZV_INPLACE_DISPATCHER(slot_nb_inplace_floor_divide, "__ifloordiv__")
ZV_INPLACE_DISPATCHER(slot_nb_inplace_true_divide, "__itruediv__")

#undef ZV_INPLACE_DISPATCHER

// The modulus of an in-place power is not passed on.
ZvObject* slot_nb_inplace_power(ZvObject* self, ZvObject* other, ZvObject*) {
    return call_method(self, ipow_name, 1, other);
}

// Asks __bool__, then __len__, and takes an object with neither as true. Returns 1, 0, or -1 with
// the error set.
int slot_nb_bool(ZvObject* self) {
    if (Ref func = Ref::steal(lookup_maybe(self, bool_name))) {
        Ref res = Ref::steal(call_no_args(func.get()));
        if (!res) return -1;
        // Only an exact bool is accepted: a __bool__ that returns the int 1 raises TypeError.
        if (Zv_TYPE(res.get()) != &ZvBool_Type) {
            ZvErr_Format(ZvExc_TypeError, "__bool__ should return bool, returned %s",
                         Zv_TYPE(res.get())->tp_name);
            return -1;
        }
        return res.get() == Zv_True ? 1 : 0;
    }
    // Keeps a failed lookup of __bool__ from being taken for a missing method, which would move on
    // to __len__.
    if (ZvErr_Occurred()) return -1;
    if (Ref func = Ref::steal(lookup_maybe(self, len_name))) {
        Ref res = Ref::steal(call_no_args(func.get()));
        if (!res) return -1;
        return ZvObject_IsTrue(res.get());
    }
    // Neither method was found, unless the lookup of __len__ itself failed.
    return ZvErr_Occurred() ? -1 : 1;
}

// ---- the type record's own slots -------------------------------------------------------

ZvObject* slot_tp_repr(ZvObject* self) {
    if (Ref func = Ref::steal(lookup_method(self, repr_name))) return call_no_args(func.get());
    // Drops the exception that lookup_method left, so the default text is returned without a
    // pending error.
    ZvErr_Clear();
    return ZvUnicode_FromFormat("<%s object at %p>", Zv_TYPE(self)->tp_name,
                                static_cast<void*>(self));
}

ZvObject* slot_tp_str(ZvObject* self) {
    if (Ref func = Ref::steal(lookup_method(self, str_name))) return call_no_args(func.get());
    ZvErr_Clear();
    // Without __str__ the text is that of __repr__, or the default one if that is missing too.
    return slot_tp_repr(self);
}

Zv_hash_t slot_tp_hash(ZvObject* self) {
    Ref func = Ref::steal(lookup_method(self, hash_name));
    // A class that sets __hash__ to None is treated like one with no __hash__ at all: its
    // instances are unhashable.
    if (!func || func.get() == Zv_None) {
        ZvErr_Clear();
        return ZvObject_HashNotImplemented(self);
    }
    Ref res = Ref::steal(ZvEval_CallObjectWithKeywords(func.get(), nullptr, nullptr));
    if (!res) return -1;
    Zv_hash_t h;
    // An int result is hashed again by the int type, which brings a value too large for a machine
    // word into range instead of failing on it.
    if (ZvType_FastSubclass(Zv_TYPE(res.get()), ZV_TYPE_INT_SUBCLASS))
        h = ZvLong_Type.tp_hash(res.get());
    else
        h = ZvLong_AsLong(res.get());
    // -1 is reserved for errors, so a __hash__ that validly arrives at -1 is reported as -2.
    if (h == -1 && !ZvErr_Occurred()) h = -2;
    return h;
}

// The method is bound first, so the caller's tuple and keywords can be passed on without being
// copied.
ZvObject* slot_tp_call(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    Ref func = Ref::steal(lookup_method(self, call_name));
    if (!func) return nullptr;
    return ZvObject_Call(func.get(), args, kwargs);
}

ZvObject* slot_tp_getattro(ZvObject* self, ZvObject* name) {
    return call_method(self, getattribute_name, 1, name);
}

namespace {

// Calls attr, found on the type of self, with the attribute name; bound first when attr
// is a descriptor.
ZvObject* call_attribute(ZvObject* self, ZvObject* attr, ZvObject* name) {
    // attr may be a borrowed reference from a type lookup, and both the binding and the call can
    // run code that changes the type.
    Ref hold = Ref::borrow(attr);
    Ref args = Ref::steal(ZvTuple_Pack(1, name));
    if (!args) return nullptr;
    if (ZvTernaryFn get = Zv_TYPE(attr)->tp_get) {
        Ref bound = Ref::steal(get(attr, self, as_obj(Zv_TYPE(self))));
        if (!bound) return nullptr;
        return ZvObject_Call(bound.get(), args.get(), nullptr);
    }
    return ZvObject_Call(attr, args.get(), nullptr);
}

}  // namespace

// Normal lookup first (the inherited generic one without a language-level call), then
// __getattr__ when that raised AttributeError. A class without __getattr__ drops the hook.
ZvObject* slot_tp_getattr_hook(ZvObject* self, ZvObject* name) {
    ZvObject* getattr_key = getattr_name.get();
    ZvObject* getattribute_key = getattribute_name.get();
    if (!getattr_key || !getattribute_key) return nullptr;
    ZvTypeInstance* type = Zv_TYPE(self);
    ZvObject* getattr = _ZvType_Lookup(type, getattr_key);
    if (!getattr) {
        // Changes the type's own slot, so later lookups on its instances skip this hook. The
        // current one is finished through the same replacement.
        type->tp_getattr_obj = slot_tp_getattro;
        return slot_tp_getattro(self, name);
    }
    // Needed because __getattribute__ runs before getattr is used and could remove __getattr__
    // from the class.
    Ref hold = Ref::borrow(getattr);
    // If this finds nothing, or the wrapper around the generic lookup, that function is called
    // directly. Any other __getattribute__, such as one written in the class, is called as a
    // method.
    ZvObject* getattribute = _ZvType_Lookup(type, getattribute_key);
    ZvObject* res;
    if (!getattribute ||
        (Zv_TYPE(getattribute) == &ZvWrapperDescr_Type &&
         reinterpret_cast<ZvWrapperDescrInstance*>(getattribute)->wrapped ==
             reinterpret_cast<void*>(ZvObject_GenericGetAttr)))
        res = ZvObject_GenericGetAttr(self, name);
    else
        res = call_attribute(self, getattribute, name);
    // Only AttributeError leads on to __getattr__; any other exception is returned as raised. The
    // error is cleared first so that __getattr__ starts without one pending.
    if (!res && ZvErr_ExceptionMatches(ZvExc_AttributeError)) {
        ZvErr_Clear();
        res = call_attribute(self, getattr, name);
    }
    return res;
}

// Deleting an attribute arrives as a null value and goes to __delattr__ with the name only.
int slot_tp_setattro(ZvObject* self, ZvObject* name, ZvObject* value) {
    if (value) return status_of(call_method(self, setattr_name, 2, name, value));
    return status_of(call_method(self, delattr_name, 1, name));
}

namespace {

// Asks one side only. A missing method counts as NotImplemented rather than an error, which leaves
// the other side its chance.
ZvObject* half_richcompare(ZvObject* self, ZvObject* other, int op) {
    Ref func = Ref::steal(lookup_method(self, compare_names[op]));
    if (!func) {
        ZvErr_Clear();
        Zv_RETURN_NOTIMPLEMENTED;
    }
    Ref args = Ref::steal(ZvTuple_Pack(1, other));
    if (!args) return nullptr;
    return ZvObject_Call(func.get(), args.get(), nullptr);
}

}  // namespace

// Both halves run even when the operands have the same type.
ZvObject* slot_tp_richcompare(ZvObject* self, ZvObject* other, int op) {
    // Either operand may have brought the comparison here, so each type is checked for this slot
    // before its method is asked.
    if (Zv_TYPE(self)->tp_richcompare == slot_tp_richcompare) {
        ZvObject* r = half_richcompare(self, other, op);
        if (r != Zv_NotImplemented) return r;
        Zv_DECREF(r);
    }
    if (Zv_TYPE(other)->tp_richcompare == slot_tp_richcompare) {
        // The operands change places, so the operator is mirrored: a < b is put to b as b > a.
        ZvObject* r = half_richcompare(other, self, _Zv_SwappedOp[op]);
        if (r != Zv_NotImplemented) return r;
        Zv_DECREF(r);
    }
    Zv_RETURN_NOTIMPLEMENTED;
}

ZvObject* slot_tp_iter(ZvObject* self) {
    if (Ref func = Ref::steal(lookup_method(self, iter_name))) return call_no_args(func.get());
    ZvErr_Clear();
    // The method is looked up only to learn whether it exists. ZvSeqIter_New gets the object
    // itself, not the bound method.
    if (Ref func = Ref::steal(lookup_method(self, getitem_name))) return ZvSeqIter_New(self);
    // The AttributeError for __getitem__ gives way to a TypeError that says what is wrong from the
    // user's side.
    ZvErr_Clear();
    ZvErr_Format(ZvExc_TypeError, "'%.200s' object is not iterable", Zv_TYPE(self)->tp_name);
    return nullptr;
}

ZvObject* slot_tp_iternext(ZvObject* self) { return call_method(self, next_name); }

// A class that has lost its __get__ stops being a descriptor: the slot clears itself.
ZvObject* slot_tp_descr_get(ZvObject* self, ZvObject* obj, ZvObject* type) {
    ZvObject* key = get_name.get();
    if (!key) return nullptr;
    ZvTypeInstance* tp = Zv_TYPE(self);
    ZvObject* get = _ZvType_Lookup(tp, key);
    if (!get) {
        // Cleared only if the slot is still this function, so a different one stored there is left
        // alone.
        if (tp->tp_get == slot_tp_descr_get) tp->tp_get = nullptr;
        Zv_INCREF(self);
        return self;
    }
    Ref hold = Ref::borrow(get);
    // get was looked up without binding, so self is passed explicitly as the first argument. A
    // null obj or type becomes None, since the trailing null ends the argument list and would cut
    // it short.
    return ZvObject_CallFunctionObjArgs(get, self, obj ? obj : Zv_None, type ? type : Zv_None,
                                        nullptr);
}

// A null value stands for deletion and calls __delete__ with the object alone.
int slot_tp_descr_set(ZvObject* self, ZvObject* obj, ZvObject* value) {
    if (value) return status_of(call_method(self, set_name, 2, obj, value));
    return status_of(call_method(self, delete_name, 1, obj));
}

// An __init__ that is a plain function is called with self in front of the arguments
// straight from an array: the same two recursion levels as the call through the bound
// method (the method, then its function), without making the method or the longer tuple.
constexpr Zv_ssize_t kInitArgsOnStack = 16;

int init_result(ZvObject* res) {
    if (!res) return -1;
    // Takes over the reference and keeps the result alive until its type's name has been put into
    // the message.
    Ref hold = Ref::steal(res);
    if (res != Zv_None) {
        ZvErr_Format(ZvExc_TypeError, "__init__() should return None, not '%.200s'", Zv_TYPE(res)->tp_name);
        return -1;
    }
    return 0;
}

ZvObject* call_init_function(ZvObject* func, ZvObject* self, ZvObject* const* args, Zv_ssize_t n,
                             ZvObject* kwargs) {
    // One place more than the limit, for self. The callers must check n against kInitArgsOnStack
    // first, as nothing here does. The entries are borrowed and rely on the caller to keep the
    // arguments alive.
    ZvObject* argv[kInitArgsOnStack + 1];
    argv[0] = self;
    for (Zv_ssize_t i = 0; i < n; i++) argv[i + 1] = args[i];
    if (zv::enter_recursive_call(" while calling a Zelvan object")) return nullptr;
    ZvObject* r = nullptr;
    // If the second level is refused, r stays null with the guard's error and only the first level
    // is left again. Enter and leave must stay paired on each path.
    if (!zv::enter_recursive_call(" while calling a Zelvan object")) {
        r = zv::function_call_array(func, argv, static_cast<int>(n + 1), kwargs);
        zv::leave_recursive_call();
        // A null result must carry an exception, so one is supplied if the call left none.
        if (!r && !ZvErr_Occurred()) ZvErr_SetString(ZvExc_SystemError, "NULL result without error in ZvObject_Call");
    }
    zv::leave_recursive_call();
    return r;
}

// The plain-function __init__ of self's class, or NULL when it has another kind.
ZvObject* plain_init(ZvObject* self) {
    ZvObject* key = init_name.get();
    if (!key) return nullptr;
    ZvObject* descr = _ZvType_Lookup(Zv_TYPE(self), key);
    // The type must be exactly the function type. The returned reference is borrowed, so callers
    // hold it during the call.
    return descr && Zv_TYPE(descr) == &ZvFunction_Type ? descr : nullptr;
}

// Up to 16 arguments and a plain function take the array route, reading the tuple's items in
// place. A longer call, or an __init__ of another kind, goes through the bound method. Both ends
// check that the result is None.
int slot_tp_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    if (n <= kInitArgsOnStack) {
        if (ZvObject* init = plain_init(self)) {
            Ref hold = Ref::borrow(init);  // the bound method would have held the function
            return init_result(
                call_init_function(init, self, reinterpret_cast<ZvTupleInstance*>(args)->items, n, kwargs));
        }
    }
    Ref func = Ref::steal(lookup_method(self, init_name));
    if (!func) return -1;
    return init_result(ZvObject_Call(func.get(), args, kwargs));
}

// The same entry for arguments that are in an array and have no keywords. A tuple is built only
// when the short route does not apply, for example with 17 arguments, and slot_tp_init then takes
// over.
int slot_init_array(ZvObject* self, ZvObject* const* args, Zv_ssize_t n) {
    if (n <= kInitArgsOnStack) {
        if (ZvObject* init = plain_init(self)) {
            Ref hold = Ref::borrow(init);
            return init_result(call_init_function(init, self, args, n, nullptr));
        }
    }
    Ref tuple = Ref::steal(ZvTuple_New(n));
    if (!tuple) return -1;
    for (Zv_ssize_t i = 0; i < n; i++) {
        Zv_INCREF(args[i]);
        ZvTuple_SET_ITEM(tuple.get(), i, args[i]);
    }
    return slot_tp_init(self, tuple.get(), nullptr);
}

// __new__ comes through ordinary attribute lookup on the class, which unwraps a static
// method; it gets the class in front of the arguments.
ZvObject* slot_tp_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    ZvObject* key = new_name.get();
    if (!key) return nullptr;
    // The attribute is fetched from the class without an instance, so the class has to be placed
    // in front by hand: C(1, 2) calls __new__ with (C, 1, 2).
    Ref func = Ref::steal(ZvObject_GetAttr(as_obj(type), key));
    if (!func) return nullptr;
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    Ref call_args = Ref::steal(ZvTuple_New(n + 1));
    if (!call_args) return nullptr;
    Zv_INCREF(type);
    ZvTuple_SET_ITEM(call_args.get(), 0, as_obj(type));
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* item = ZvTuple_GET_ITEM(args, i);
        Zv_INCREF(item);
        ZvTuple_SET_ITEM(call_args.get(), i + 1, item);
    }
    return ZvObject_Call(func.get(), call_args.get(), kwargs);
}

// The finaliser, run when the count has reached 0. The object is resurrected for the call;
// a count above 0 afterwards means __del__ kept a reference and the object lives on.
void slot_tp_del(ZvObject* self) {
    // Without a count of 1, taking and dropping references during the call would bring it back to
    // 0 and start the release again.
    Zv_REFCNT(self) = 1;
    ZvObject *exc_type, *exc_value, *exc_tb;
    // The object may die while an exception is on its way. That exception is set aside so that
    // __del__ neither sees nor replaces it, and is restored at the end.
    ZvErr_Fetch(&exc_type, &exc_value, &exc_tb);
    if (ZvObject* del = lookup_maybe(self, del_name)) {
        // No caller could receive an error from a finaliser, so one raised by __del__ is reported
        // as unraisable and dropped.
        ZvObject* res = call_no_args(del);
        if (res)
            Zv_DECREF(res);
        else
            ZvErr_WriteUnraisable(del);
        Zv_DECREF(del);
    } else if (ZvErr_Occurred()) {
        ZvErr_WriteUnraisable(self);
    }
    ZvErr_Restore(exc_type, exc_value, exc_tb);
    // Takes back the temporary reference with a plain decrement, since Zv_DECREF reaching 0 would
    // release the object from inside its own finaliser. The caller reads the remaining count.
    --Zv_REFCNT(self);
}

}  // namespace zv::dispatch
