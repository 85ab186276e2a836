// The number protocol: binary, ternary and in-place dispatch over the number slots with
// the sequence fallbacks for + and *, the unary operators, and the index, int and float
// conversions.
#include <cstddef>
#include <cstring>
#include <utility>

#include "abstract_common.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// Reads a slot by its byte offset in the number table, so one dispatch routine can serve many
// operators. The cast checks nothing: the offset must belong to a member of type ZvBinaryFn, and
// nb must not be null, which the callers test first.
inline ZvBinaryFn nb_slot(ZvNumberSlots* nb, size_t offset) {
    return *reinterpret_cast<ZvBinaryFn*>(reinterpret_cast<char*>(nb) + offset);
}

// The same read for three-argument slots; the offsets passed here are those of nb_pow and nb_ipow.
inline ZvTernaryFn nb_tslot(ZvNumberSlots* nb, size_t offset) {
    return *reinterpret_cast<ZvTernaryFn*>(reinterpret_cast<char*>(nb) + offset);
}

[[gnu::cold]] ZvObject* binop_type_error(ZvObject* v, ZvObject* w, const char* op) {
    ZvErr_Format(ZvExc_TypeError, "unsupported operand type(s) for %.100s: '%.100s' and '%.100s'",
                 op, Zv_TYPE(v)->tp_name, Zv_TYPE(w)->tp_name);
    return nullptr;
}

// Turns an unanswered binary_op1 into a TypeError that shows op. A slot that raised gives null,
// which differs from NotImplemented, so its own error passes through untouched.
ZvObject* binary_op(ZvObject* v, ZvObject* w, size_t slot, const char* op) {
    ZvObject* r = zv::binary_op1(v, w, slot);
    if (r != Zv_NotImplemented) return r;
    // binary_op1 hands over a reference even for NotImplemented, so it has to be dropped before
    // the error is raised.
    Zv_DECREF(r);
    return binop_type_error(v, w, op);
}

// Power dispatch over three operands: v's slot, then w's, then z's, with w moved to the front when
// its type derives from v's. A slot receives (v, w, z) in that order whichever operand supplied
// it. The operands must not be null; a missing modulus is passed as None.
ZvObject* ternary_op(ZvObject* v, ZvObject* w, ZvObject* z, size_t slot) {
    ZvNumberSlots* mv = Zv_TYPE(v)->tp_number_slots;
    ZvNumberSlots* mw = Zv_TYPE(w)->tp_number_slots;
    ZvTernaryFn slotv = mv ? nb_tslot(mv, slot) : nullptr;
    ZvTernaryFn slotw = nullptr;
    if (Zv_TYPE(w) != Zv_TYPE(v) && mw) {
        slotw = nb_tslot(mw, slot);
        // An inherited slot is the same function in both tables; clearing it here keeps it from
        // being called twice with the same arguments.
        if (slotw == slotv) slotw = nullptr;
    }
    if (slotv) {
        if (slotw && ZvType_IsSubtype(Zv_TYPE(w), Zv_TYPE(v))) {
            ZvObject* r = slotw(v, w, z);
            if (r != Zv_NotImplemented) return r;
            Zv_DECREF(r);
            // Tried already; a modulus slot equal to it still runs below.
            slotw = nullptr;
        }
        ZvObject* r = slotv(v, w, z);
        if (r != Zv_NotImplemented) return r;
        Zv_DECREF(r);
    }
    if (slotw) {
        ZvObject* r = slotw(v, w, z);
        if (r != Zv_NotImplemented) return r;
        Zv_DECREF(r);
    }
    // The modulus gets a say last, and its slot is skipped if it is the function already held in
    // slotv or slotw.
    if (ZvNumberSlots* mz = Zv_TYPE(z)->tp_number_slots) {
        ZvTernaryFn slotz = nb_tslot(mz, slot);
        if (slotz && slotz != slotv && slotz != slotw) {
            ZvObject* r = slotz(v, w, z);
            if (r != Zv_NotImplemented) return r;
            Zv_DECREF(r);
        }
    }
    // A None modulus means the two-operand form, so the message names two types instead of three.
    if (z == Zv_None)
        ZvErr_Format(ZvExc_TypeError, "unsupported operand type(s) for ** or pow(): '%.100s' and '%.100s'",
                     Zv_TYPE(v)->tp_name, Zv_TYPE(w)->tp_name);
    else
        ZvErr_Format(ZvExc_TypeError, "unsupported operand type(s) for pow(): '%.100s', '%.100s', '%.100s'",
                     Zv_TYPE(v)->tp_name, Zv_TYPE(w)->tp_name, Zv_TYPE(z)->tp_name);
    return nullptr;
}

// Repeats seq through its own slot once n is shown to be an integer. seq comes first here even
// when it was the right operand: for 3 * s the caller passes s as seq and 3 as n.
ZvObject* sequence_repeat(ZvIndexFn repeat, ZvObject* seq, ZvObject* n) {
    if (!ZvIndex_Check(n))
        return zv::type_error("can't multiply sequence by non-int of type '%.200s'", n);
    Zv_ssize_t count = ZvNumber_AsSsize_t(n, ZvExc_OverflowError);
    // -1 is also a legal count, so it signals failure only together with a set error. A count too
    // large for Zv_ssize_t arrives here as an OverflowError.
    if (count == -1 && ZvErr_Occurred()) return nullptr;
    return repeat(seq, count);
}

// In-place counterpart of binary_op; text is the in-place spelling, such as "-=", even if the
// plain slot was the last one tried.
ZvObject* binary_iop(ZvObject* v, ZvObject* w, size_t iop, size_t op, const char* text) {
    ZvObject* r = zv::binary_iop1(v, w, iop, op);
    if (r != Zv_NotImplemented) return r;
    Zv_DECREF(r);
    return binop_type_error(v, w, text);
}

// Unary slots by offset, with the message for a type that lacks them.
ZvObject* unary_op(ZvObject* o, size_t offset, const char* message) {
    // Unlike the binary dispatch, the unary calls accept a null operand and turn it into an error.
    if (!o) return zv::null_error();
    if (ZvNumberSlots* nb = Zv_TYPE(o)->tp_number_slots) {
        ZvUnaryFn f = *reinterpret_cast<ZvUnaryFn*>(reinterpret_cast<char*>(nb) + offset);
        if (f) return f(o);
    }
    return zv::type_error(message, o);
}

// Fills *cache on first use and returns a borrowed pointer that the cache keeps; callers must not
// release it. If interning fails, the cache stays null and a later call tries again.
ZvObject* cached_name(ZvObject** cache, const char* text) {
    if (!*cache) *cache = ZvUnicode_InternFromString(text);
    return *cache;
}

// Parses text of a known length in base 10; the text must be NUL-terminated at length.
ZvObject* long_from_text(const char* text, Zv_ssize_t length) {
    char* end = nullptr;
    Ref r = Ref::steal(ZvLong_FromString(text, &end, 10));
    if (!r) return nullptr;
    // The parser stops at the first NUL, so an end short of length means a NUL inside the data.
    // For the four bytes '1', '2', NUL, '3', end is text + 2, not text + 4, and the value 12 is
    // discarded.
    if (end != text + length) {
        ZvErr_SetString(ZvExc_ValueError, "null byte in argument for int()");
        return nullptr;
    }
    return r.release();
}

}  // namespace

namespace zv {

// Tries v's slot, then w's, and passes (v, w) in source order to both, so a slot must work out for
// itself which operand is its own type. The result is a new reference, null with an error set, or
// NotImplemented for the caller to release. The operands must not be null.
ZvObject* binary_op1(ZvObject* v, ZvObject* w, size_t slot) {
    ZvNumberSlots* mv = Zv_TYPE(v)->tp_number_slots;
    ZvNumberSlots* mw = Zv_TYPE(w)->tp_number_slots;
    ZvBinaryFn slotv = mv ? nb_slot(mv, slot) : nullptr;
    ZvBinaryFn slotw = nullptr;
    if (Zv_TYPE(w) != Zv_TYPE(v) && mw) {
        slotw = nb_slot(mw, slot);
        // Equal functions would give the same answer twice, so w's is dropped and one call is
        // made.
        if (slotw == slotv) slotw = nullptr;
    }
    if (slotv) {
        // A subtype with its own slot goes first, so it can override its base from the right. If B
        // derives from A and redefines nb_sub, a - b calls B's slot before A's.
        if (slotw && ZvType_IsSubtype(Zv_TYPE(w), Zv_TYPE(v))) {
            ZvObject* r = slotw(v, w);
            if (r != Zv_NotImplemented) return r;
            Zv_DECREF(r);
            // Already asked; without this the last step would call it a second time.
            slotw = nullptr;
        }
        ZvObject* r = slotv(v, w);
        if (r != Zv_NotImplemented) return r;
        Zv_DECREF(r);
    }
    // Nothing is left to try after this, so a NotImplemented from w's slot goes straight to the
    // caller.
    if (slotw) return slotw(v, w);
    Zv_RETURN_NOTIMPLEMENTED;
}

// Asks v's in-place slot first and falls back to the plain operator when the slot is absent or
// declines. The right operand's in-place slot is not consulted, since v is the target of the
// assignment.
ZvObject* binary_iop1(ZvObject* v, ZvObject* w, size_t iop_slot, size_t op_slot) {
    if (ZvNumberSlots* mv = Zv_TYPE(v)->tp_number_slots) {
        if (ZvBinaryFn iop = nb_slot(mv, iop_slot)) {
            ZvObject* r = iop(v, w);
            if (r != Zv_NotImplemented) return r;
            Zv_DECREF(r);
        }
    }
    return binary_op1(v, w, op_slot);
}

}  // namespace zv

extern "C" {

// Returns 1 when the type can convert to int or float, and 0 for null without setting an error. A
// type with nb_index or arithmetic slots alone does not count.
int ZvNumber_Check(ZvObject* o) {
    if (!o) return 0;
    ZvNumberSlots* nb = Zv_TYPE(o)->tp_number_slots;
    return nb && (nb->nb_int || nb->nb_float);
}

// Defines the operators that need nothing beyond the number slots. The op text is used in the
// error message and has no part in the dispatch.
#define ZV_BINARY_FUNC(func, slot, op) \
    ZvObject* func(ZvObject* v, ZvObject* w) { return binary_op(v, w, ZV_NB_SLOT(slot), op); }

// Addition and multiplication are written out below, because they also fall back to the sequence
// slots.
ZV_BINARY_FUNC(ZvNumber_Subtract, nb_sub, "-")
ZV_BINARY_FUNC(ZvNumber_FloorDivide, nb_floordiv, "//")
ZV_BINARY_FUNC(ZvNumber_TrueDivide, nb_truediv, "/")
ZV_BINARY_FUNC(ZvNumber_Remainder, nb_mod, "%")
ZV_BINARY_FUNC(ZvNumber_Divmod, nb_divmod, "divmod()")
ZV_BINARY_FUNC(ZvNumber_Lshift, nb_lshift, "<<")
ZV_BINARY_FUNC(ZvNumber_Rshift, nb_rshift, ">>")
ZV_BINARY_FUNC(ZvNumber_And, nb_and, "&")
ZV_BINARY_FUNC(ZvNumber_Xor, nb_xor, "^")
ZV_BINARY_FUNC(ZvNumber_Or, nb_or, "|")
#undef ZV_BINARY_FUNC

ZvObject* ZvNumber_Add(ZvObject* v, ZvObject* w) {
    // Number slots come before concatenation, so a right operand with nb_add can answer even when
    // v is a sequence.
    ZvObject* r = zv::binary_op1(v, w, ZV_NB_SLOT(nb_add));
    if (r != Zv_NotImplemented) return r;
    Zv_DECREF(r);
    // Only the left operand's concatenation is tried.
    ZvSequenceSlots* sq = Zv_TYPE(v)->tp_sequence_slots;
    if (sq && sq->sq_add) return sq->sq_add(v, w);
    return binop_type_error(v, w, "+");
}

// After the number slots decline, either operand may be the sequence, with the left preferred. If
// both have sq_mul, the right one is taken as the count and must pass the index check.
ZvObject* ZvNumber_Multiply(ZvObject* v, ZvObject* w) {
    ZvObject* r = zv::binary_op1(v, w, ZV_NB_SLOT(nb_mul));
    if (r != Zv_NotImplemented) return r;
    Zv_DECREF(r);
    ZvSequenceSlots* mv = Zv_TYPE(v)->tp_sequence_slots;
    ZvSequenceSlots* mw = Zv_TYPE(w)->tp_sequence_slots;
    if (mv && mv->sq_mul) return sequence_repeat(mv->sq_mul, v, w);
    if (mw && mw->sq_mul) return sequence_repeat(mw->sq_mul, w, v);
    return binop_type_error(v, w, "*");
}

// Pass None as z for v ** w; null is not accepted, because ternary_op reads z's type.
ZvObject* ZvNumber_Power(ZvObject* v, ZvObject* w, ZvObject* z) {
    return ternary_op(v, w, z, offsetof(ZvNumberSlots, nb_pow));
}

// Pairs an in-place slot with the plain slot used as its fallback. The result may be a different
// object from v, so the caller has to store it back.
#define ZV_INPLACE_FUNC(func, iop, op, text)                                       \
    ZvObject* func(ZvObject* v, ZvObject* w) {                                     \
        return binary_iop(v, w, ZV_NB_SLOT(iop), ZV_NB_SLOT(op), text);            \
    }

ZV_INPLACE_FUNC(ZvNumber_InPlaceSubtract, nb_isub, nb_sub, "-=")
ZV_INPLACE_FUNC(ZvNumber_InPlaceFloorDivide, nb_ifloordiv, nb_floordiv, "//=")
ZV_INPLACE_FUNC(ZvNumber_InPlaceTrueDivide, nb_itruediv, nb_truediv, "/=")
ZV_INPLACE_FUNC(ZvNumber_InPlaceRemainder, nb_imod, nb_mod, "%=")
ZV_INPLACE_FUNC(ZvNumber_InPlaceLshift, nb_ilshift, nb_lshift, "<<=")
ZV_INPLACE_FUNC(ZvNumber_InPlaceRshift, nb_irshift, nb_rshift, ">>=")
ZV_INPLACE_FUNC(ZvNumber_InPlaceAnd, nb_iand, nb_and, "&=")
ZV_INPLACE_FUNC(ZvNumber_InPlaceXor, nb_ixor, nb_xor, "^=")
ZV_INPLACE_FUNC(ZvNumber_InPlaceOr, nb_ior, nb_or, "|=")
#undef ZV_INPLACE_FUNC

ZvObject* ZvNumber_InPlaceAdd(ZvObject* v, ZvObject* w) {
    ZvObject* r = zv::binary_iop1(v, w, ZV_NB_SLOT(nb_iadd), ZV_NB_SLOT(nb_add));
    if (r != Zv_NotImplemented) return r;
    Zv_DECREF(r);
    if (ZvSequenceSlots* sq = Zv_TYPE(v)->tp_sequence_slots) {
        // In-place concatenation is preferred, and sq_add serves types that cannot change in
        // place.
        if (sq->sq_iadd) return sq->sq_iadd(v, w);
        if (sq->sq_add) return sq->sq_add(v, w);
    }
    return binop_type_error(v, w, "+=");
}

ZvObject* ZvNumber_InPlaceMultiply(ZvObject* v, ZvObject* w) {
    ZvObject* r = zv::binary_iop1(v, w, ZV_NB_SLOT(nb_imul), ZV_NB_SLOT(nb_mul));
    if (r != Zv_NotImplemented) return r;
    Zv_DECREF(r);
    ZvSequenceSlots* mv = Zv_TYPE(v)->tp_sequence_slots;
    if (mv) {
        // A left operand with a sequence table decides alone.
        if (mv->sq_imul) return sequence_repeat(mv->sq_imul, v, w);
        if (mv->sq_mul) return sequence_repeat(mv->sq_mul, v, w);
    } else {
        // v has no sequence table, so w may be the sequence, as in n *= s. Its sq_mul is used
        // rather than sq_imul, because w is not the target and must not be changed.
        ZvSequenceSlots* mw = Zv_TYPE(w)->tp_sequence_slots;
        if (mw && mw->sq_mul) return sequence_repeat(mw->sq_mul, w, v);
    }
    return binop_type_error(v, w, "*=");
}

// v's table decides between nb_ipow and nb_pow; ternary_op then reads that one offset from the
// tables of the operands it consults.
ZvObject* ZvNumber_InPlacePower(ZvObject* v, ZvObject* w, ZvObject* z) {
    ZvNumberSlots* mv = Zv_TYPE(v)->tp_number_slots;
    if (mv && mv->nb_ipow) return ternary_op(v, w, z, offsetof(ZvNumberSlots, nb_ipow));
    return ternary_op(v, w, z, offsetof(ZvNumberSlots, nb_pow));
}

ZvObject* ZvNumber_Negative(ZvObject* o) {
    return unary_op(o, offsetof(ZvNumberSlots, nb_neg), "bad operand type for unary -: '%.200s'");
}

ZvObject* ZvNumber_Positive(ZvObject* o) {
    return unary_op(o, offsetof(ZvNumberSlots, nb_pos), "bad operand type for unary +: '%.200s'");
}

ZvObject* ZvNumber_Invert(ZvObject* o) {
    return unary_op(o, offsetof(ZvNumberSlots, nb_invert), "bad operand type for unary ~: '%.200s'");
}

ZvObject* ZvNumber_Absolute(ZvObject* o) {
    return unary_op(o, offsetof(ZvNumberSlots, nb_abs), "bad operand type for abs(): '%.200s'");
}

// Gives a new reference to an int, with no conversion from floats or text. An int or an instance
// of an int subclass is returned as it is.
ZvObject* ZvNumber_Index(ZvObject* o) {
    if (!o) return zv::null_error();
    if (ZvLong_Check(o)) {
        Zv_INCREF(o);
        return o;
    }
    if (!ZvIndex_Check(o)) return zv::type_error("'%.200s' object cannot be interpreted as an integer", o);
    // ZvIndex_Check has passed, so the table and nb_index are taken to be present without another
    // test.
    ZvObject* r = Zv_TYPE(o)->tp_number_slots->nb_index(o);
    if (r && !ZvLong_Check(r)) {
        ZvErr_Format(ZvExc_TypeError, "__index__ returned non-int (type %.200s)", Zv_TYPE(r)->tp_name);
        Zv_DECREF(r);
        return nullptr;
    }
    return r;
}

// Converts through ZvNumber_Index, and exc selects what happens when the value does not fit: that
// exception is raised, or, if exc is null, the value is clamped. A return of -1 is ambiguous, so
// callers must check for a set error.
Zv_ssize_t ZvNumber_AsSsize_t(ZvObject* o, ZvObject* exc) {
    Ref value = Ref::steal(ZvNumber_Index(o));
    if (!value) return -1;
    Zv_ssize_t r = ZvLong_AsSsize_t(value.get());
    if (r != -1 || !ZvErr_Occurred()) return r;
    // Errors other than overflow are passed on; overflow alone is replaced or clamped.
    if (!ZvErr_ExceptionMatches(ZvExc_OverflowError)) return -1;
    ZvErr_Clear();
    // The sign picks the end of the range: with a 64-bit Zv_ssize_t, 2**70 becomes ZV_SSIZE_T_MAX
    // and -(2**70) becomes ZV_SSIZE_T_MIN, with no error set.
    if (!exc) return _ZvLong_Sign(value.get()) < 0 ? ZV_SSIZE_T_MIN : ZV_SSIZE_T_MAX;
    ZvErr_Format(exc, "cannot fit '%.200s' into an index-sized integer", Zv_TYPE(o)->tp_name);
    return -1;
}

// Takes over the reference to integral on every path, including failures. A null integral is
// passed through, so a caller can hand in a call result unchecked. format needs one string
// conversion, for the type name.
ZvObject* _ZvNumber_ConvertIntegralToInt(ZvObject* integral, const char* format) {
    static ZvObject* int_name;
    if (!cached_name(&int_name, "__int__")) {
        Zv_XDECREF(integral);
        return nullptr;
    }
    if (!integral) return nullptr;
    if (ZvLong_Check(integral)) return integral;
    Ref failing = Ref::steal(integral);
    Ref method = Ref::steal(ZvObject_GetAttr(integral, int_name));
    if (method) {
        failing.reset();
        Ref r = Ref::steal(ZvEval_CallObjectWithKeywords(method.get(), nullptr, nullptr));
        if (!r) return nullptr;
        if (ZvLong_Check(r.get())) return r.release();
        // failing holds the object that the message names: here the non-int that __int__ returned,
        // otherwise integral itself.
        failing = std::move(r);
    } else {
        ZvErr_Clear();
    }
    ZvErr_Format(ZvExc_TypeError, format, Zv_TYPE(failing.get())->tp_name);
    return nullptr;
}

// Tries in order an exact int, nb_int, an int subclass, __trunc__, then text from bytes, str or a
// character buffer. The order matters: a type with nb_int never reaches the later steps, even if
// its slot fails.
ZvObject* ZvNumber_Long(ZvObject* o) {
    if (!o) return zv::null_error();
    if (ZvLong_CheckExact(o)) {
        Zv_INCREF(o);
        return o;
    }
    ZvNumberSlots* nb = Zv_TYPE(o)->tp_number_slots;
    if (nb && nb->nb_int) {
        ZvObject* r = nb->nb_int(o);
        if (r && !ZvLong_Check(r)) {
            ZvErr_Format(ZvExc_TypeError, "__int__ returned non-int (type %.200s)", Zv_TYPE(r)->tp_name);
            Zv_DECREF(r);
            return nullptr;
        }
        return r;
    }
    // An int subclass without nb_int is copied by value instead of being returned as it is.
    if (ZvLong_Check(o)) return _ZvLong_Copy(reinterpret_cast<ZvLongInstance*>(o));

    static ZvObject* trunc_name;
    if (!cached_name(&trunc_name, "__trunc__")) return nullptr;
    if (Ref trunc = Ref::steal(ZvObject_GetAttr(o, trunc_name))) {
        ZvObject* integral = ZvEval_CallObjectWithKeywords(trunc.get(), nullptr, nullptr);
        return _ZvNumber_ConvertIntegralToInt(integral, "__trunc__ returned non-Integral (type %.200s)");
    }
    // The failed lookup left an error that must not leak into the text conversions below.
    ZvErr_Clear();

    if (ZvBytes_Check(o)) return long_from_text(ZvBytes_AS_STRING(o), ZvBytes_GET_SIZE(o));
    if (ZvUnicode_Check(o)) return ZvLong_FromUnicode(ZvUnicode_AS_UNICODE(o), ZvUnicode_GET_SIZE(o), 10);
    const char* buffer;
    Zv_ssize_t length;
    if (ZvObject_AsCharBuffer(o, &buffer, &length) == 0) {
        // An exporter's memory need not end in NUL: parse a terminated copy.
        char* copy = static_cast<char*>(ZvMem_Malloc(length + 1));
        if (!copy) return ZvErr_NoMemory();
        std::memcpy(copy, buffer, length);
        copy[length] = '\0';
        ZvObject* r = long_from_text(copy, length);
        ZvMem_Free(copy);
        return r;
    }
    // The buffer error is dropped in favour of a message about int() itself.
    ZvErr_Clear();
    return zv::type_error("int() argument must be a string or a number, not '%.200s'", o);
}

// Uses nb_float when present and insists on a float or a float subtype. Otherwise a float instance
// is rebuilt from its value, and whatever remains is left to ZvFloat_FromString, errors included.
ZvObject* ZvNumber_Float(ZvObject* o) {
    if (!o) return zv::null_error();
    ZvNumberSlots* nb = Zv_TYPE(o)->tp_number_slots;
    if (nb && nb->nb_float) {
        ZvObject* r = nb->nb_float(o);
        if (r && !ZvType_IsSubtype(Zv_TYPE(r), &ZvFloat_Type)) {
            ZvErr_Format(ZvExc_TypeError, "__float__ returned non-float (type %.200s)", Zv_TYPE(r)->tp_name);
            Zv_DECREF(r);
            return nullptr;
        }
        return r;
    }
    if (ZvFloat_Check(o)) return ZvFloat_FromDouble(ZvFloat_AS_DOUBLE(o));
    return ZvFloat_FromString(o);
}

// Formats through ZvNumber_Index, so objects with __index__ work and floats are refused.
ZvObject* ZvNumber_ToBase(ZvObject* n, int base) {
    Ref index = Ref::steal(ZvNumber_Index(n));
    if (!index) return nullptr;
    if (!ZvLong_Check(index.get())) {
        ZvErr_SetString(ZvExc_ValueError, "ZvNumber_ToBase: index not int or long");
        return nullptr;
    }
    return _ZvLong_Format(index.get(), base);
}

}  // extern "C"
