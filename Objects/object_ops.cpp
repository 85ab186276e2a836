// Operations on any object (repr, str, comparison, hashing, attributes, truth, dir),
// and the None and NotImplemented singletons.
#include <cmath>
#include <cstdio>
#include <cstring>

#include "zelvan.h"
#include "attribute_lookup.hpp"
#include "recursion_guard.hpp"
#include "ref.hpp"

using zv::Ref;

namespace {

// Dispatches operations on an arbitrary object to the slots of its type and supplies the fallback
// when a slot is empty. Str falls back to repr, comparison to identity, and generic attribute
// lookup combines the type's descriptors with the instance dict. Results are new references, and
// failure is null or -1 with an exception set, so hash functions must keep -1 out of their valid
// results. Calls that can nest are bounded by a recursion or stack check, and the enter and leave
// calls at the end let container reprs detect cycles through a per-thread list.
inline ZvObject* as_obj(ZvTypeInstance* t) { return reinterpret_cast<ZvObject*>(t); }

ZvObject* none_repr(ZvObject*) { return ZvUnicode_FromString("None"); }
ZvObject* notimplemented_repr(ZvObject*) { return ZvUnicode_FromString("NotImplemented"); }

// Guards the attribute functions, whose later steps treat the name as a str without looking again.
// On false the TypeError is already set.
bool check_name(ZvObject* name) {
    if (ZvUnicode_Check(name)) return true;
    ZvErr_Format(ZvExc_TypeError, "attribute name must be string, not '%.200s'",
                 Zv_TYPE(name)->tp_name);
    return false;
}

}  // namespace

extern "C" {

// Both singletons are static storage, so a count that reaches zero means a reference was dropped
// too often somewhere. Stopping at once is better than freeing memory that was never allocated.
void _ZvNone_Destroy(ZvObject*) { Zv_FatalError("deallocating None"); }

ZvTypeInstance ZvNone_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "NoneType",
    .tp_destroy = _ZvNone_Destroy,
    .tp_repr = none_repr,
};

ZvTypeInstance ZvNotImplemented_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "NotImplementedType",
    .tp_destroy = _ZvNone_Destroy,
    .tp_repr = notimplemented_repr,
};

ZvObject _Zv_NoneStruct = ZV_OBJECT_HEAD_INIT(&ZvNone_Type);
ZvObject _Zv_NotImplementedStruct = ZV_OBJECT_HEAD_INIT(&ZvNotImplemented_Type);

// Indexed by operator, it gives the operator to use when the operands change places: v <= w
// becomes w >= v, while equal and not-equal map to themselves.
const int _Zv_SwappedOp[6] = {ZV_CMP_GREATER, ZV_CMP_GREATER_EQUAL, ZV_CMP_EQUAL,
                              ZV_CMP_NOT_EQUAL, ZV_CMP_LESS, ZV_CMP_LESS_EQUAL};

// ---- Text conversion --------------------------------------------------------------------

ZvObject* ZvObject_Repr(ZvObject* obj) {
    // Gives a pending signal the chance to interrupt a long run of nested conversions; a handler
    // that raises ends the conversion here.
    if (ZvErr_CheckSignals() < 0) return nullptr;
    if (!obj) return ZvUnicode_FromString("<NULL>");
    ZvTypeInstance* type = Zv_TYPE(obj);
    if (!type->tp_repr) return ZvUnicode_FromFormat("<%s object at %p>", type->tp_name, obj);
    // Reprs that contain reprs (slices, bound methods) nest as deep as the objects do.
    if (zv::c_stack_exhausted(" while getting the repr of an object")) return nullptr;
    ZvObject* res = type->tp_repr(obj);
    // The slot may run user code, so its result type is checked before callers use it as a str.
    // The rejected object is released here because it was ours.
    if (res && !ZvUnicode_Check(res)) {
        ZvErr_Format(ZvExc_TypeError, "__repr__ returned non-string (type %.200s)",
                     Zv_TYPE(res)->tp_name);
        Zv_DECREF(res);
        return nullptr;
    }
    return res;
}

// Returns a new reference, which for an exact str is the object itself. The recursion count is
// raised only around the slot call, and each successful enter must be matched by one leave, also
// when the slot fails.
ZvObject* ZvObject_Str(ZvObject* obj) {
    if (ZvErr_CheckSignals() < 0) return nullptr;
    if (!obj) return ZvUnicode_FromString("<NULL>");
    // Exact type only: a subclass of str goes on to its tp_str slot, which may be overridden.
    if (Zv_TYPE(obj) == &ZvUnicode_Type) {
        Zv_INCREF(obj);
        return obj;
    }
    ZvUnaryFn str = Zv_TYPE(obj)->tp_str;
    if (!str) return ZvObject_Repr(obj);
    if (zv::enter_recursive_call(" while getting the str of an object")) return nullptr;
    ZvObject* res = str(obj);
    zv::leave_recursive_call();
    if (res && !ZvUnicode_Check(res)) {
        ZvErr_Format(ZvExc_TypeError, "__str__ returned non-string (type %.200s)",
                     Zv_TYPE(res)->tp_name);
        Zv_DECREF(res);
        return nullptr;
    }
    return res;
}

// Takes the repr, escapes what ASCII cannot hold, and decodes the bytes back to a str. The repr of
// a one-letter str holding U+00E9 thus shows the four characters \xe9 between its quotes.
ZvObject* ZvObject_ASCII(ZvObject* obj) {
    Ref repr = Ref::steal(ZvObject_Repr(obj));
    if (!repr) return nullptr;
    Ref ascii = Ref::steal(ZvUnicode_AsEncodedString(repr.get(), "ascii", "backslashreplace"));
    if (!ascii) return nullptr;
    return ZvUnicode_Decode(ZvBytes_AS_STRING(ascii.get()), ZvBytes_GET_SIZE(ascii.get()), "ascii",
                            nullptr);
}

// An exact bytes object is returned as is; otherwise __bytes__ is tried, and only when it is
// absent does the general conversion of ZvBytes_FromObject run.
ZvObject* ZvObject_Bytes(ZvObject* obj) {
    if (!obj) return ZvBytes_FromString("<NULL>");
    if (Zv_TYPE(obj) == &ZvBytes_Type) {
        Zv_INCREF(obj);
        return obj;
    }
    // Static so that the lookup can keep the name object here between calls.
    static ZvObject* bytes_name;
    Ref func = Ref::steal(_ZvObject_LookupSpecial(obj, "__bytes__", &bytes_name));
    if (func) {
        ZvObject* res = ZvObject_CallFunctionObjArgs(func.get(), nullptr);
        if (res && !ZvType_FastSubclass(Zv_TYPE(res), ZV_TYPE_BYTES_SUBCLASS)) {
            ZvErr_Format(ZvExc_TypeError, "__bytes__ returned non-bytes (type %.200s)",
                         Zv_TYPE(res)->tp_name);
            Zv_DECREF(res);
            return nullptr;
        }
        return res;
    }
    // A null func means either that the method is absent or that the lookup failed. Only the error
    // indicator tells them apart, and a failure must not be hidden by the fallback.
    if (ZvErr_Occurred()) return nullptr;
    return ZvBytes_FromObject(obj);
}

int ZvObject_Print(ZvObject* obj, FILE* stream, int flags) {
    if (ZvErr_CheckSignals() < 0) return -1;
    // Drops an old error state of the stream, so that the ferror test at the end reports only what
    // this call caused.
    clearerr(stream);
    // An object with no references left must not have its repr called, since that could run code
    // on a dead object. Only its count and address are printed.
    if (!obj || Zv_REFCNT(obj) <= 0) {
        // The interpreter lock is released around the write because stream output may block.
        // Nothing between here and the restore may call into the object system.
        ZvThreadState* saved = ZvEval_SaveThread();
        if (!obj) std::fputs("<nil>", stream);
        else std::fprintf(stream, "<refcnt %ld at %p>", (long)Zv_REFCNT(obj), (void*)obj);
        ZvEval_RestoreThread(saved);
    } else {
        // The raw flag selects str, as print does; without it the repr is written, so a str
        // appears with its quotes.
        Ref s = Ref::steal((flags & ZV_PRINT_RAW) ? ZvObject_Str(obj) : ZvObject_Repr(obj));
        if (!s) return -1;
        if (ZvType_FastSubclass(Zv_TYPE(s.get()), ZV_TYPE_BYTES_SUBCLASS)) {
            std::fwrite(ZvBytes_AS_STRING(s.get()), 1, ZvBytes_GET_SIZE(s.get()), stream);
        } else if (ZvUnicode_Check(s.get())) {
            Zv_ssize_t n;
            const char* text = _ZvUnicode_AsStringAndSize(s.get(), &n);
            // A str without a UTF-8 form writes nothing and fails with the encoding error.
            if (!text) return -1;
            // Written by length, not as a C string, so text with embedded NUL characters comes out
            // whole.
            std::fwrite(text, 1, n, stream);
        } else {
            ZvErr_Format(ZvExc_TypeError, "str() or repr() returned '%.100s'",
                         Zv_TYPE(s.get())->tp_name);
            return -1;
        }
    }
    if (std::ferror(stream)) {
        ZvErr_SetFromErrno(ZvExc_IOError);
        clearerr(stream);
        return -1;
    }
    return 0;
}

// ---- Comparison -------------------------------------------------------------------------

}  // extern "C"

namespace {

const char* const kOpText[6] = {"<", "<=", "==", "!=", ">", ">="};

// Asks the operands in order of priority and returns the first answer that is not NotImplemented.
// A null result is an answer too: it carries an exception and ends the search. Each declined
// answer is a counted reference and must be released before the next attempt.
ZvObject* do_richcompare(ZvObject* v, ZvObject* w, int op) {
    ZvTypeInstance* tv = Zv_TYPE(v);
    ZvTypeInstance* tw = Zv_TYPE(w);
    // A right operand whose type derives from the left one's goes first, so a subclass can
    // override the comparison inherited from its base. Its slot receives w first, hence the
    // swapped operator.
    if (tv != tw && tw->tp_richcompare && ZvType_IsSubtype(tw, tv)) {
        ZvObject* res = tw->tp_richcompare(w, v, _Zv_SwappedOp[op]);
        if (res != Zv_NotImplemented) return res;
        Zv_DECREF(res);
    }
    if (tv->tp_richcompare) {
        ZvObject* res = tv->tp_richcompare(v, w, op);
        if (res != Zv_NotImplemented) return res;
        Zv_DECREF(res);
    }
    // The right operand is asked again even when it declined above.
    if (tw->tp_richcompare) {
        ZvObject* res = tw->tp_richcompare(w, v, _Zv_SwappedOp[op]);
        if (res != Zv_NotImplemented) return res;
        Zv_DECREF(res);
    }
    // Nobody answered. Equality can still be decided by identity, but there is no default
    // ordering, so the other four operators raise TypeError.
    switch (op) {
    case ZV_CMP_EQUAL:
        return ZvBool_FromLong(v == w);
    case ZV_CMP_NOT_EQUAL:
        return ZvBool_FromLong(v != w);
    default:
        ZvErr_Format(ZvExc_TypeError, "unorderable types: %.100s() %s %.100s()", tv->tp_name,
                     kOpText[op], tw->tp_name);
        return nullptr;
    }
}

}  // namespace

extern "C" {

// The range check on op matters because op indexes the six-entry tables in do_richcompare. An
// exception that is already set is kept, since a null operand is often the result of an earlier
// failed call.
ZvObject* ZvObject_RichCompare(ZvObject* v, ZvObject* w, int op) {
    if (!v || !w || op < ZV_CMP_LESS || op > ZV_CMP_GREATER_EQUAL) {
        if (!ZvErr_Occurred()) ZvErr_BadInternalCall();
        return nullptr;
    }
    if (zv::enter_recursive_call(" in comparison")) return nullptr;
    ZvObject* res = do_richcompare(v, w, op);
    zv::leave_recursive_call();
    return res;
}

// Returns 1, 0 or -1 on error. Identity settles equality without calling the slot, so a NaN object
// equals itself here although ZvObject_RichCompare may say otherwise.
int ZvObject_RichCompareBool(ZvObject* v, ZvObject* w, int op) {
    if (v == w) {
        if (op == ZV_CMP_EQUAL) return 1;
        if (op == ZV_CMP_NOT_EQUAL) return 0;
    }
    ZvObject* res = ZvObject_RichCompare(v, w, op);
    if (!res) return -1;
    // A comparison may return any object, not just a bool. The common bool is tested directly; the
    // rest go through the truth test, which can fail with -1.
    int ok = Zv_TYPE(res) == &ZvBool_Type ? res == Zv_True : ZvObject_IsTrue(res);
    Zv_DECREF(res);
    return ok;
}

// ---- Hashing ----------------------------------------------------------------------------

Zv_hash_t ZvObject_HashNotImplemented(ZvObject* obj) {
    ZvErr_Format(ZvExc_TypeError, "unhashable type: '%.200s'", Zv_TYPE(obj)->tp_name);
    return -1;
}

Zv_hash_t ZvObject_Hash(ZvObject* obj) {
    ZvTypeInstance* type = Zv_TYPE(obj);
    if (type->tp_hash) [[likely]]
        return type->tp_hash(obj);
    // A type without a dict has not been set up yet, and its hash slot may still have to be
    // inherited. Readying it can fill the slot, so it is read again before the object is declared
    // unhashable.
    if (!type->tp_dict) {
        if (ZvType_Ready(type) < 0) return -1;
        if (type->tp_hash) return type->tp_hash(obj);
    }
    return ZvObject_HashNotImplemented(obj);
}

Zv_hash_t _Zv_HashPointer(void* p) {
    uintptr_t y = reinterpret_cast<uintptr_t>(p);
    // Rotates right by 4 bits. Aligned addresses tend to have zero low bits, which would crowd
    // hash tables; 0x1230 becomes 0x123, and any low bits set move to the top instead of being
    // lost.
    y = (y >> 4) | (y << (8 * sizeof(y) - 4));
    Zv_hash_t h = static_cast<Zv_hash_t>(y);
    // -1 is reserved for errors, so a real hash of that value is moved to -2.
    return h == -1 ? -2 : h;
}

// Whole numbers hash to their integer value, so 3.0 gives 3, the value an equal int should have.
// Other values are mixed from mantissa and exponent. Every path avoids -1 as a valid result.
Zv_hash_t _Zv_HashDouble(double v) {
    // NaN has no integral part: it hashes to a fixed value rather than to whatever an
    // undefined conversion would give.
    if (std::isnan(v)) return 0;
    double intpart;
    double fractpart = std::modf(v, &intpart);
    if (fractpart == 0.0) {
        constexpr double kBound = 4611686018427387904.0;  // 2**62
        // Beyond this bound the cast to an integer could overflow, so the value is hashed through
        // an int object. Infinity has no int form and is first replaced by a fixed finite number
        // for each sign.
        if (intpart > kBound || intpart < -kBound) {
            if (std::isinf(v)) v = v < 0 ? -271828.0 : 314159.0;
            Ref big = Ref::steal(ZvLong_FromDouble(v));
            if (!big) return -1;
            return ZvObject_Hash(big.get());
        }
        // Within the bound the conversion is exact because the fraction is zero. For -1.0 the cast
        // gives -1, which becomes -2.
        Zv_hash_t h = static_cast<Zv_hash_t>(intpart);
        return h == -1 ? -2 : h;
    }
    // Splits v into a mantissa of magnitude 0.5 up to but not including 1 and a power of two. For
    // 1.5 that is 0.75 and 1: hipart is 1610612736, lopart is 0 and the exponent adds 32768, so
    // the hash is 1610645504.
    int expo;
    double m = std::frexp(v, &expo);
    m *= 2147483648.0;  // 2**31
    // |m| < 2**31 here, so both truncations are in range.
    int64_t hipart = static_cast<int64_t>(m);
    m = (m - static_cast<double>(hipart)) * 2147483648.0;
    int64_t lopart = static_cast<int64_t>(m);
    // The exponent can be negative, so it is shifted as unsigned and converted back: -1
    // contributes -32768.
    Zv_hash_t h = hipart + lopart + static_cast<int32_t>(static_cast<uint32_t>(expo) << 15);
    return h == -1 ? -2 : h;
}

// ---- Attribute access -------------------------------------------------------------------

ZvObject* ZvObject_GetAttr(ZvObject* obj, ZvObject* name) {
    if (!check_name(name)) return nullptr;
    ZvTypeInstance* type = Zv_TYPE(obj);
    if (type->tp_getattr_obj) [[likely]]
        return type->tp_getattr_obj(obj, name);
    if (type->tp_getattr_cstr) {
        const char* text = _ZvUnicode_AsString(name);
        if (!text) return nullptr;
        return type->tp_getattr_cstr(obj, const_cast<char*>(text));
    }
    ZvErr_Format(ZvExc_AttributeError, "'%.50s' object has no attribute '%U'", type->tp_name, name);
    return nullptr;
}

ZvObject* ZvObject_GetAttrString(ZvObject* obj, const char* name) {
    // A type with a C string slot gets the text directly, which saves making a str. This reverses
    // the preference of ZvObject_GetAttr, so a type that fills both slots must make them agree.
    if (Zv_TYPE(obj)->tp_getattr_cstr) return Zv_TYPE(obj)->tp_getattr_cstr(obj, const_cast<char*>(name));
    Ref s = Ref::steal(ZvUnicode_InternFromString(name));
    if (!s) return nullptr;
    return ZvObject_GetAttr(obj, s.get());
}

// Cannot report failure: whatever exception the lookup raises, not just AttributeError, is cleared
// and counts as absent.
int ZvObject_HasAttr(ZvObject* obj, ZvObject* name) {
    ZvObject* v = zv::getattr_if_present(obj, name);
    if (v) {
        Zv_DECREF(v);
        return 1;
    }
    ZvErr_Clear();
    return 0;
}

int ZvObject_HasAttrString(ZvObject* obj, const char* name) {
    ZvObject* v;
    // The same choice of slot as in ZvObject_GetAttrString. If the name object cannot be made, v
    // stays null and the error is cleared below like a failed lookup.
    if (Zv_TYPE(obj)->tp_getattr_cstr) {
        v = Zv_TYPE(obj)->tp_getattr_cstr(obj, const_cast<char*>(name));
    } else {
        Ref s = Ref::steal(ZvUnicode_InternFromString(name));
        v = s ? zv::getattr_if_present(obj, s.get()) : nullptr;
    }
    if (v) {
        Zv_DECREF(v);
        return 1;
    }
    ZvErr_Clear();
    return 0;
}

// Sets the attribute, or deletes it when value is null.
int ZvObject_SetAttr(ZvObject* obj, ZvObject* name, ZvObject* value) {
    if (!check_name(name)) return -1;
    ZvTypeInstance* type = Zv_TYPE(obj);
    // Interning may put another object in name, so it needs a reference of its own to work on.
    // held then owns whichever object came out and releases it on every return path.
    Zv_INCREF(name);
    ZvUnicode_InternInPlace(&name);
    Ref held = Ref::steal(name);
    if (type->tp_setattr_obj) return type->tp_setattr_obj(obj, name, value);
    if (type->tp_setattr_cstr) {
        const char* text = _ZvUnicode_AsString(name);
        if (!text) return -1;
        return type->tp_setattr_cstr(obj, const_cast<char*>(text), value);
    }
    const char* what = value ? "assign to" : "del";
    // Having a getter but no setter means the attributes exist but are read-only, which deserves a
    // different message from having none.
    if (type->tp_getattr_cstr || type->tp_getattr_obj)
        ZvErr_Format(ZvExc_TypeError, "'%.100s' object has only read-only attributes (%s .%U)",
                     type->tp_name, what, name);
    else
        ZvErr_Format(ZvExc_TypeError, "'%.100s' object has no attributes (%s .%U)", type->tp_name,
                     what, name);
    return -1;
}

int ZvObject_SetAttrString(ZvObject* obj, const char* name, ZvObject* value) {
    if (Zv_TYPE(obj)->tp_setattr_cstr)
        return Zv_TYPE(obj)->tp_setattr_cstr(obj, const_cast<char*>(name), value);
    Ref s = Ref::steal(ZvUnicode_InternFromString(name));
    if (!s) return -1;
    return ZvObject_SetAttr(obj, s.get(), value);
}

// Returns the address of the instance's dict slot, not the dict, so a caller can fill it. Null
// means the type gives its instances no dict; a null pointer in the slot means none has been
// created yet.
ZvObject** _ZvObject_GetDictPtr(ZvObject* obj) {
    ZvTypeInstance* type = Zv_TYPE(obj);
    Zv_ssize_t offset = type->tp_dictoffset;
    if (offset == 0) return nullptr;
    // A negative offset counts back from the end of a variable-sized object, so the real size is
    // computed first. With basic size 24, item size 4 and 3 items, 36 rounds up to 40, and offset
    // -8 becomes 32.
    if (offset < 0) {
        Zv_ssize_t n = Zv_SIZE(obj);
        // The item count may be stored negative, with the sign carrying other information; only
        // its magnitude counts for the size.
        if (n < 0) n = -n;
        Zv_ssize_t size = (type->tp_basicsize + n * type->tp_itemsize + 7) & ~Zv_ssize_t{7};
        offset += size;
    }
    return reinterpret_cast<ZvObject**>(reinterpret_cast<char*>(obj) + offset);
}

}  // extern "C"

namespace {

// The generic lookup. Without report, a name found nowhere gives NULL with no error set
// (the text of the name is still made, as for the message).
template <bool report>
ZvObject* generic_getattr(ZvObject* obj, ZvObject* name) {
    if (!check_name(name)) return nullptr;
    ZvTypeInstance* type = Zv_TYPE(obj);
    // The getters called below can run arbitrary code, so the name, the descriptor and the dict
    // are each held for as long as they are used.
    Ref held_name = Ref::borrow(name);
    if (!type->tp_dict && ZvType_Ready(type) < 0) return nullptr;

    // Order of precedence: a type attribute with both get and set wins over the instance dict, the
    // dict wins over one with only get, and a plain type attribute comes last. A method can
    // therefore be shadowed per instance, a property cannot.
    Ref descr = Ref::borrow(_ZvType_Lookup(type, name));
    ZvTernaryFn get = nullptr;
    if (descr) {
        get = Zv_TYPE(descr.get())->tp_get;
        if (get && Zv_TYPE(descr.get())->tp_set) return get(descr.get(), obj, as_obj(type));
    }
    if (ZvObject** dictptr = _ZvObject_GetDictPtr(obj)) {
        if (ZvObject* dict = *dictptr) {
            Ref held_dict = Ref::borrow(dict);
            if (ZvObject* res = ZvDict_GetItem(dict, name)) {
                Zv_INCREF(res);
                return res;
            }
        }
    }
    if (get) return get(descr.get(), obj, as_obj(type));
    // No getter, so the type attribute itself is the value; release passes the held reference to
    // the caller.
    if (descr) return descr.release();
    const char* text = _ZvUnicode_AsString(name);
    if (!text) return nullptr;
    if constexpr (report)
        ZvErr_Format(ZvExc_AttributeError, "'%.50s' object has no attribute '%.400s'", type->tp_name,
                     text);
    return nullptr;
}

}  // namespace

// Saves building an error message that the caller would throw away. That works only for the
// generic getter; other getters may still leave an exception set on null, so callers must be ready
// for both.
ZvObject* zv::getattr_if_present(ZvObject* obj, ZvObject* name) {
    if (ZvUnicode_Check(name) && Zv_TYPE(obj)->tp_getattr_obj == ZvObject_GenericGetAttr)
        return generic_getattr<false>(obj, name);
    return ZvObject_GetAttr(obj, name);
}

extern "C" {

ZvObject* ZvObject_GenericGetAttr(ZvObject* obj, ZvObject* name) { return generic_getattr<true>(obj, name); }

// A type attribute with a set slot takes over the assignment or deletion, even if the instance
// dict has the same name. Otherwise the dict is changed, and it is created on the first
// assignment.
int ZvObject_GenericSetAttr(ZvObject* obj, ZvObject* name, ZvObject* value) {
    if (!check_name(name)) return -1;
    ZvTypeInstance* type = Zv_TYPE(obj);
    Ref held_name = Ref::borrow(name);
    if (!type->tp_dict && ZvType_Ready(type) < 0) return -1;

    ZvObject* descr = _ZvType_Lookup(type, name);
    if (descr && Zv_TYPE(descr)->tp_set) {
        Ref held = Ref::borrow(descr);
        return Zv_TYPE(descr)->tp_set(descr, obj, value);
    }
    ZvObject** dictptr = _ZvObject_GetDictPtr(obj);
    // Either there is no room for a dict, or a deletion meets a dict that was never created. If
    // the type has the name, it is visible but not writable here, hence the read-only message.
    if (!dictptr || (!*dictptr && !value)) {
        if (!descr)
            ZvErr_Format(ZvExc_AttributeError, "'%.100s' object has no attribute '%U'",
                         type->tp_name, name);
        else
            ZvErr_Format(ZvExc_AttributeError, "'%.50s' object attribute '%U' is read-only",
                         type->tp_name, name);
        return -1;
    }
    if (!*dictptr && !(*dictptr = ZvDict_New())) return -1;
    // Held during the update, because releasing an old value can run code that replaces the
    // instance's dict.
    Ref dict = Ref::borrow(*dictptr);
    int res = value ? ZvDict_SetItem(dict.get(), name, value) : ZvDict_DelItem(dict.get(), name);
    // A missing key in the dict is, to the caller, a missing attribute, so the exception type is
    // changed.
    if (res < 0 && ZvErr_ExceptionMatches(ZvExc_KeyError)) ZvErr_SetObject(ZvExc_AttributeError, name);
    return res;
}

// ---- Truth and the rest ---------------------------------------------------------------

int ZvObject_IsTrue(ZvObject* obj) {
    if (obj == Zv_True) return 1;
    if (obj == Zv_False || obj == Zv_None) return 0;
    ZvTypeInstance* type = Zv_TYPE(obj);
    Zv_ssize_t res;
    if (type->tp_number_slots && type->tp_number_slots->nb_bool)
        res = type->tp_number_slots->nb_bool(obj);
    else if (type->tp_mapping_slots && type->tp_mapping_slots->mp_len)
        res = type->tp_mapping_slots->mp_len(obj);
    else if (type->tp_sequence_slots && type->tp_sequence_slots->sq_len)
        res = type->tp_sequence_slots->sq_len(obj);
    else
        return 1;
    // Positive lengths are reduced to 1 before the narrowing to int: a length of 2**32 would
    // otherwise be cut to 0 and read as false.
    return res > 0 ? 1 : static_cast<int>(res);
}

int ZvObject_Not(ZvObject* obj) {
    int r = ZvObject_IsTrue(obj);
    // An error has to pass through unchanged, since negating -1 would turn it into a plain false.
    return r < 0 ? r : r == 0;
}

int ZvCallable_Check(ZvObject* obj) { return obj && Zv_TYPE(obj)->tp_call != nullptr; }

ZvObject* ZvObject_SelfIter(ZvObject* obj) {
    Zv_INCREF(obj);
    return obj;
}

ZvObject* _ZvObject_NextNotImplemented(ZvObject* obj) {
    ZvErr_Format(ZvExc_TypeError, "'%.200s' object is not iterable", Zv_TYPE(obj)->tp_name);
    return nullptr;
}

}  // extern "C"

// ---- dir ---------------------------------------------------------------------------------

namespace {

// Merges the names of cls and of all its bases into dict.
int merge_class_dict(ZvObject* dict, ZvObject* cls) {
    Ref cdict = Ref::steal(ZvObject_GetAttrString(cls, "__dict__"));
    if (!cdict) {
        ZvErr_Clear();
    } else if (ZvDict_Update(dict, cdict.get()) < 0) {
        return -1;
    }
    Ref bases = Ref::steal(ZvObject_GetAttrString(cls, "__bases__"));
    if (!bases) {
        ZvErr_Clear();
        return 0;
    }
    Zv_ssize_t n = ZvSequence_Size(bases.get());
    if (n < 0) {
        ZvErr_Clear();
        return 0;
    }
    for (Zv_ssize_t i = 0; i < n; i++) {
        Ref base = Ref::steal(ZvSequence_GetItem(bases.get(), i));
        if (!base || merge_class_dict(dict, base.get()) < 0) return -1;
    }
    return 0;
}

// The names visible in the running frame, for dir without an argument. Anything but a list is
// refused, as the caller sorts the result in place.
Ref dir_locals() {
    ZvObject* locals = ZvEval_GetLocals();
    if (!locals) {
        ZvErr_SetString(ZvExc_SystemError, "frame does not exist");
        return {};
    }
    Ref names = Ref::steal(ZvMapping_Keys(locals));
    if (!names) return {};
    if (!ZvList_Check(names.get())) {
        ZvErr_Format(ZvExc_TypeError, "dir(): expected keys() of locals to be a list, not '%.200s'",
                     Zv_TYPE(names.get())->tp_name);
        return {};
    }
    return names;
}

// Collects names in three ways: a module lists its own dict only, a type adds the names of its
// bases, and another object joins its own dict with those of its class. An empty Ref means failure
// with an exception set.
Ref dir_default(ZvObject* obj) {
    Ref dict;
    if (ZvObject_TypeCheck(obj, &ZvModule_Type)) {
        dict = Ref::steal(ZvObject_GetAttrString(obj, "__dict__"));
        if (!dict) return {};
        if (!ZvDict_Check(dict.get())) {
            Ref name = Ref::steal(ZvObject_GetAttrString(obj, "__name__"));
            const char* text = name && ZvUnicode_Check(name.get()) ? _ZvUnicode_AsString(name.get())
                                                                    : nullptr;
            // Fetching the name may have failed too; that error is dropped so that the message
            // about __dict__ is the one reported.
            ZvErr_Clear();
            ZvErr_Format(ZvExc_TypeError, "%.200s.__dict__ is not a dictionary",
                         text ? text : "?");
            return {};
        }
        return Ref::steal(ZvDict_Keys(dict.get()));
    }
    if (ZvType_Check(obj)) {
        dict = Ref::steal(ZvDict_New());
        if (!dict || merge_class_dict(dict.get(), obj) < 0) return {};
        return Ref::steal(ZvDict_Keys(dict.get()));
    }
    Ref own = Ref::steal(ZvObject_GetAttrString(obj, "__dict__"));
    if (own && ZvDict_Check(own.get())) {
        // A copy, since the class names are merged into it and must not turn up as attributes of
        // the object.
        dict = Ref::steal(ZvDict_Copy(own.get()));
    } else {
        ZvErr_Clear();
        dict = Ref::steal(ZvDict_New());
    }
    if (!dict) return {};
    Ref cls = Ref::steal(ZvObject_GetAttrString(obj, "__class__"));
    if (!cls) ZvErr_Clear();
    else if (merge_class_dict(dict.get(), cls.get()) < 0) return {};
    return Ref::steal(ZvDict_Keys(dict.get()));
}

}  // namespace

extern "C" ZvObject* ZvObject_Dir(ZvObject* obj) {
    Ref result;
    if (!obj) {
        result = dir_locals();
    } else {
        // Looked up on the type, so the method comes back unbound and obj is passed explicitly. An
        // entry in the instance's own dict is not considered.
        Ref method = Ref::steal(ZvObject_GetAttrString(as_obj(Zv_TYPE(obj)), "__dir__"));
        if (method) {
            result = Ref::steal(ZvObject_CallFunctionObjArgs(method.get(), obj, nullptr));
            if (result && !ZvList_Check(result.get())) {
                ZvErr_Format(ZvExc_TypeError, "__dir__() must return a list, not %.200s",
                             Zv_TYPE(result.get())->tp_name);
                return nullptr;
            }
        } else {
            ZvErr_Clear();
            result = dir_default(obj);
        }
    }
    // Both routes end here with a list that no longer needs checking, so it is sorted in place and
    // handed over.
    if (!result || ZvList_Sort(result.get()) < 0) return nullptr;
    return result.release();
}

// ---- The repr guard ------------------------------------------------------------------------

extern "C" int Zv_ReprEnter(ZvObject* obj) {
    ZvObject* dict = ZvThreadState_GetDict();
    if (!dict) return 0;
    ZvObject* list = ZvDict_GetItemString(dict, "Zv_Repr");
    if (!list) {
        Ref fresh = Ref::steal(ZvList_New(0));
        if (!fresh || ZvDict_SetItemString(dict, "Zv_Repr", fresh.get()) < 0) return -1;
        // The thread dict now holds the list, so this borrowed pointer stays good after fresh goes
        // out of scope.
        list = fresh.get();
    }
    // Compared by identity, not equality, since an equal but distinct object is no cycle and
    // comparing could run user code.
    for (Zv_ssize_t i = ZvList_GET_SIZE(list) - 1; i >= 0; i--) {
        if (ZvList_GET_ITEM(list, i) == obj) return 1;
    }
    return ZvList_Append(list, obj) < 0 ? -1 : 0;
}

// Removes the latest entry for obj, searching from the end because nested reprs finish in reverse
// order. If nothing was recorded it does nothing.
extern "C" void Zv_ReprLeave(ZvObject* obj) {
    ZvObject* dict = ZvThreadState_GetDict();
    if (!dict) return;
    ZvObject* list = ZvDict_GetItemString(dict, "Zv_Repr");
    if (!list || !ZvList_Check(list)) return;
    for (Zv_ssize_t i = ZvList_GET_SIZE(list) - 1; i >= 0; i--) {
        if (ZvList_GET_ITEM(list, i) == obj) {
            // A pending error of the caller must survive the deletion.
            ZvObject *t, *v, *tb;
            ZvErr_Fetch(&t, &v, &tb);
            if (ZvList_SetSlice(list, i, i + 1, nullptr) < 0) ZvErr_Clear();
            ZvErr_Restore(t, v, tb);
            return;
        }
    }
}
