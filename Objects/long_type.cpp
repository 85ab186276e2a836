// The int type: construction, comparison, hashing, rounding, the methods and computed
// attributes, and the type record itself.
#include <cstring>

#include "longobject.hpp"

namespace zv {

namespace {

// Marks a base the caller did not pass. It lies outside 0 and 2 to 36, the bases the text parser
// accepts, so it cannot be mistaken for a usable one.
constexpr int kBaseNotGiven = -909;

}  // namespace

// Shared by construction with and without a base. A missing x gives 0 whatever the base. Without a
// base any object goes through the general number conversion; with one, only str, bytes and
// bytearray are accepted, and a range check on the base is left to the parsers they reach.
ZvObject* long_from_x_base(ZvObject* x, int base) {
    if (!x) return get_small_int(0);
    if (base == kBaseNotGiven) return ZvNumber_Long(x);
    if (ZvUnicode_Check(x)) return ZvLong_FromUnicode(ZvUnicode_AS_UNICODE(x), ZvUnicode_GET_SIZE(x), base);
    bool is_bytearray = ZvType_IsSubtype(Zv_TYPE(x), &ZvByteArray_Type);
    if (is_bytearray || ZvBytes_Check(x)) {
        const char* data;
        Zv_ssize_t size;
        if (is_bytearray) {
            // A bytearray is read through the buffer call, which can fail; a bytes object hands
            // over its pointer and size directly.
            if (ZvObject_AsCharBuffer(x, &data, &size) < 0) return nullptr;
            if (size == 0) data = "";
        } else {
            data = ZvBytes_AS_STRING(x);
            size = ZvBytes_GET_SIZE(x);
        }
        // An embedded NUL would end the C string early and hide the rest.
        if (std::strlen(data) != static_cast<size_t>(size)) {
            ZvErr_Format(ZvExc_ValueError, "invalid literal for int() with base %d: %R", base, x);
            return nullptr;
        }
        return ZvLong_FromString(data, nullptr, base);
    }
    ZvErr_SetString(ZvExc_TypeError, "int() can't convert non-string with explicit base");
    return nullptr;
}

namespace {

// Declared ahead because long_new and this function call each other.
ZvObject* long_subtype_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs);

// Only the exact int type is built here; any other type is passed to long_subtype_new. Both
// arguments are optional, and x and base keep their initial values when omitted, which is how
// long_from_x_base tells what was given.
ZvObject* long_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    if (type != &ZvLong_Type) return long_subtype_new(type, args, kwargs);
    static const char* kwlist[] = {"x", "base", nullptr};
    ZvObject* x = nullptr;
    int base = kBaseNotGiven;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "|Oi:int", const_cast<char**>(kwlist), &x, &base))
        return nullptr;
    return long_from_x_base(x, base);
}

ZvObject* long_subtype_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    // Passing the exact int type makes long_new take its direct path, so the mutual call goes one
    // level deep. The temporary does all parsing and conversion; its digits are then copied, and
    // it is released whether or not the copy succeeds.
    ZvObject* tmp = long_new(&ZvLong_Type, args, kwargs);
    if (!tmp) return nullptr;
    ZvObject* r = long_subclass_instance(type, tmp);
    Zv_DECREF(tmp);
    return r;
}

}  // namespace

// Copies an int value into a new instance of type. The value must be an int record and stays owned
// by the caller. The allocation counts digits without the sign, while the size field keeps it:
// -(2**30) has size -2, so two digits are allocated and copied and the new size is -2.
ZvObject* long_subclass_instance(ZvTypeInstance* type, ZvObject* value) {
    Long* v = as_long(value);
    Zv_ssize_t n = long_abs_size(v);
    ZvObject* o = type->tp_allocate(type, n);
    if (!o) return nullptr;
    Long* r = as_long(o);
    Zv_SIZE(r) = Zv_SIZE(v);
    std::memcpy(r->digits, v->digits, static_cast<size_t>(n) * sizeof(ZvDigit));
    return o;
}

// Reduces the comparison to the sign of c, which each operator tests against 0. The same object on
// both sides counts as equal without looking at digits, and an operand that is not an int yields
// NotImplemented instead of an error.
ZvObject* long_richcompare(ZvObject* a, ZvObject* b, int op) {
    if (!is_long(a) || !is_long(b)) Zv_RETURN_NOTIMPLEMENTED;
    int c = a == b ? 0 : long_compare(as_long(a), as_long(b));
    bool r;
    switch (op) {
        case ZV_CMP_LESS: r = c < 0; break;
        case ZV_CMP_LESS_EQUAL: r = c <= 0; break;
        case ZV_CMP_EQUAL: r = c == 0; break;
        case ZV_CMP_NOT_EQUAL: r = c != 0; break;
        case ZV_CMP_GREATER: r = c > 0; break;
        case ZV_CMP_GREATER_EQUAL: r = c >= 0; break;
        default: ZvErr_BadArgument(); return nullptr;
    }
    return ZvBool_FromLong(r);
}

// Equal values must hash alike, so only the size, sign and digits take part. Values of at most one
// digit hash to themselves, except that -1 becomes -2; the longer path makes the same replacement,
// so -1 is never returned.
Zv_hash_t long_hash(ZvObject* vv) {
    Long* v = as_long(vv);
    Zv_ssize_t n = Zv_SIZE(v);
    if (n >= -1 && n <= 1) {
        Zv_hash_t x = medium_value(v);
        return x == -1 ? -2 : x;
    }
    // The digits folded modulo 2**64 - 1: rotations by 30 bits with an end-around carry.
    uint64_t x = 0;
    // Runs from the top digit down. For 2**64 the digits are 0, 0, 16 from the lowest: x becomes
    // 16, then 2**34, and the last rotation carries the bit around to 1, which is 2**64 modulo
    // 2**64 - 1.
    for (Zv_ssize_t i = long_abs_size(v); --i >= 0;) {
        x = (x << kShift) | (x >> (64 - kShift));
        x += v->digits[i];
        // A sum smaller than the digit just added has wrapped past 2**64; the lost carry is worth
        // 1 in this modulus. A wrapped sum is below the digit, so this increment cannot wrap
        // again.
        if (x < v->digits[i]) x++;
    }
    // Negating while still unsigned avoids signed overflow. For -(2**64) x is 1, h becomes -1, and
    // the result is -2.
    auto h = static_cast<Zv_hash_t>(n < 0 ? 0 - x : x);
    return h == -1 ? -2 : h;
}

// Without ndigits, or with ndigits of 0 or more, there is nothing to round and the int value
// itself is returned. Only negative counts reach the arithmetic, where every intermediate is a new
// reference released on each exit.
ZvObject* long_round_ndigits(ZvObject* self, ZvObject* o_ndigits) {
    if (!o_ndigits) return long_long(self);
    ZvObject* ndigits = index_of(o_ndigits);
    if (!ndigits) return nullptr;
    if (Zv_SIZE(ndigits) >= 0) {
        Zv_DECREF(ndigits);
        return long_long(self);
    }
    // x rounded to a multiple of p = 10**n (n = -ndigits), half to even: r = x mod p/2
    // puts x - r on a multiple of p/2, and an odd quotient moves it by p/2.
    ZvObject* n = long_neg(ndigits);
    Zv_DECREF(ndigits);
    if (!n) return nullptr;
    ZvObject* ten = get_small_int(10);
    ZvObject* p = long_pow(ten, n, Zv_None);
    Zv_DECREF(ten);
    Zv_DECREF(n);
    if (!p) return nullptr;
    ZvObject* one = get_small_int(1);
    // n is at least 1 here, so p is even and the shift halves it exactly: 10 gives 5.
    ZvObject* h = long_rshift(p, one);
    Zv_DECREF(one);
    Zv_DECREF(p);
    if (!h) return nullptr;
    Long *q, *r;
    if (l_divmod(as_long(self), as_long(h), &q, &r) < 0) {
        Zv_DECREF(h);
        return nullptr;
    }
    ZvObject* result = long_sub(self, as_obj(r));
    // A zero quotient has no digit to read, so its size is tested first. A failed subtraction
    // skips the adjustment and falls through to the common releases, returning null.
    if (result && Zv_SIZE(q) != 0 && (q->digits[0] & 1)) {
        // q mod 4 from the low two bits and the sign.
        unsigned low = q->digits[0] & 3;
        // Higher digits are multiples of 2**30 and cannot affect the remainder by 4. For q = -5
        // the magnitude has low bits 1, and (4 - 1) & 3 gives 3, which is -5 mod 4.
        unsigned qmod4 = Zv_SIZE(q) < 0 ? (4 - low) & 3 : low;
        // Only an exact tie with q mod 4 equal to 1 moves down. With ndigits -1 and h = 5: 25 has
        // q = 5, r = 0 and goes to 20; 35 has q = 7, r = 0 and goes to 40; 27 has q = 5, r = 2, so
        // 25 moves up to 30.
        ZvObject* moved = qmod4 == 1 && Zv_SIZE(r) == 0 ? long_sub(result, h) : long_add(result, h);
        Zv_DECREF(result);
        result = moved;
    }
    Zv_DECREF(q);
    Zv_DECREF(r);
    Zv_DECREF(h);
    return result;
}

// The sign is ignored. Each digit below the top one counts for 30 bits, and the top one for its
// own length: 2**30 has two digits with a top digit of 1, giving 30 + 1 = 31.
ZvObject* long_bit_length(ZvObject* self, ZvObject*) {
    Long* v = as_long(self);
    Zv_ssize_t n = long_abs_size(v);
    if (n == 0) return get_small_int(0);
    int top = bits_in_digit(v->digits[n - 1]);
    // Largest digit count whose 30 bits per digit still fit in a signed 64-bit result.
    constexpr Zv_ssize_t kMaxExact = 307445734561825860;
    if (n <= kMaxExact) return ZvLong_FromSsize_t((n - 1) * kShift + top);
    // Beyond the signed 64-bit range of the count: int arithmetic.
    ZvObject* d = ZvLong_FromSsize_t(n - 1);
    if (!d) return nullptr;
    ZvObject* s = ZvLong_FromLong(kShift);
    ZvObject* prod = s ? long_mul(d, s) : nullptr;
    Zv_DECREF(d);
    Zv_XDECREF(s);
    if (!prod) return nullptr;
    ZvObject* b = ZvLong_FromLong(top);
    ZvObject* r = b ? long_add(prod, b) : nullptr;
    Zv_DECREF(prod);
    Zv_XDECREF(b);
    return r;
}

// Counts the header up to the digit array plus the digits in use, so 0 reports the header alone.
ZvObject* long_sizeof(ZvObject* self, ZvObject*) {
    Zv_ssize_t n = long_abs_size(as_long(self));
    return ZvLong_FromSsize_t(static_cast<Zv_ssize_t>(offsetof(ZvLongInstance, digits)) +
                              n * static_cast<Zv_ssize_t>(sizeof(ZvDigit)));
}

// Supplies the one-item argument tuple for building the value again, holding a copy and not self.
ZvObject* long_getnewargs(ZvObject* self, ZvObject*) {
    return Zv_BuildValue("(N)", _ZvLong_Copy(as_long(self)));
}

namespace {

// An omitted argument leaves the pointer null, which long_round_ndigits takes as no rounding.
ZvObject* long_round(ZvObject* self, ZvObject* args) {
    ZvObject* o_ndigits = nullptr;
    if (!ZvArg_ParseTuple(args, "|O", &o_ndigits)) return nullptr;
    return long_round_ndigits(self, o_ndigits);
}

ZvObject* long_format_method(ZvObject* self, ZvObject* args) {
    ZvObject* spec;
    if (!ZvArg_ParseTuple(args, "U:__format__", &spec)) return nullptr;
    return _ZvLong_FormatAdvanced(self, ZvUnicode_AS_UNICODE(spec), ZvUnicode_GET_SIZE(spec));
}

// This and the getter below differ only in the second parameter, which must match the signature
// its table expects.
ZvObject* long_long_method(ZvObject* self, ZvObject*) { return long_long(self); }
ZvObject* long_long_getter(ZvObject* self, void*) { return long_long(self); }
ZvObject* long_get0(ZvObject*, void*) { return get_small_int(0); }
ZvObject* long_get1(ZvObject*, void*) { return get_small_int(1); }

ZvMethodEntry long_methods[] = {
    {"conjugate", long_long_method, METH_NO_ARGS, "Returns self, the complex conjugate of any int."},
    {"bit_length", long_bit_length, METH_NO_ARGS,
     "int.bit_length() -> int\n\nNumber of bits necessary to represent self in binary.\n>>> bin(37)\n'0b100101'\n"
     ">>> (37).bit_length()\n6"},
    {"__trunc__", long_long_method, METH_NO_ARGS, "Truncating an Integral returns itself."},
    {"__floor__", long_long_method, METH_NO_ARGS, "Flooring an Integral returns itself."},
    {"__ceil__", long_long_method, METH_NO_ARGS, "Ceiling of an Integral returns itself."},
    {"__round__", long_round, METH_POSITIONAL,
     "Rounding an Integral returns itself.\nRounding with an ndigits argument also returns an integer."},
    {"__getnewargs__", long_getnewargs, METH_NO_ARGS, nullptr},
    {"__format__", long_format_method, METH_POSITIONAL, nullptr},
    {"__sizeof__", long_sizeof, METH_NO_ARGS, "Returns size in memory, in bytes"},
    {nullptr, nullptr, 0, nullptr},
};

// The null second function in each entry leaves the attribute without a setter.
ZvGetSetEntry long_getset[] = {
    {"real", long_long_getter, nullptr, "the real part of a complex number", nullptr},
    {"imag", long_get0, nullptr, "the imaginary part of a complex number", nullptr},
    {"numerator", long_long_getter, nullptr, "the numerator of a rational number in lowest terms", nullptr},
    {"denominator", long_get1, nullptr, "the denominator of a rational number in lowest terms", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The designators must stay in the declaration order of ZvNumberSlots, as C++ requires. Unary
// plus, int conversion and index all share long_long.
ZvNumberSlots long_as_number = {
    .nb_add = long_add,
    .nb_sub = long_sub,
    .nb_mul = long_mul,
    .nb_mod = long_mod,
    .nb_divmod = long_divmod,
    .nb_pow = long_pow,
    .nb_neg = long_neg,
    .nb_pos = long_long,
    .nb_abs = long_abs,
    .nb_bool = long_bool,
    .nb_invert = long_invert,
    .nb_lshift = long_lshift,
    .nb_rshift = long_rshift,
    .nb_and = long_and,
    .nb_xor = long_xor,
    .nb_or = long_or,
    .nb_int = long_long,
    .nb_reserved = nullptr,
    .nb_float = long_float,
    .nb_floordiv = long_div,
    .nb_truediv = long_true_divide,
    .nb_index = long_long,
};

void long_dealloc(ZvObject* v) {
    // The shared small ints are static storage: a stray release must never free them.
    if (is_shared_small(v)) {
        Zv_REFCNT(v) = kSharedSmallRefs;
        return;
    }
#ifndef ZV_TESTING
    // Recycles only exact ints of one digit, so every block on the list has the same size; a
    // subclass instance may be larger. The cap bounds how much memory the list holds.
    if (Zv_TYPE(v) == &ZvLong_Type && (Zv_SIZE(v) == 1 || Zv_SIZE(v) == -1) &&
        one_digit_free_count < kMaxOneDigitFree) {
        // The type field doubles as the link to the next free block, so a block taken from the
        // list needs its type set again before use.
        Zv_TYPE(v) = reinterpret_cast<ZvTypeInstance*>(one_digit_free_list);
        one_digit_free_list = v;
        ++one_digit_free_count;
        return;
    }
#endif
    // Goes through the object's own type, since a subclass may release its memory differently.
    Zv_TYPE(v)->tp_free(v);
}

// sys.int_info: the digit layout.
constinit ZvTypeInstance Int_InfoType = {};

// The order here must match the item indexes filled in by ZvLong_GetInfo.
ZvStructFieldEntry int_info_fields[] = {
    {"bits_per_digit", "size of a digit in bits"},
    {"sizeof_digit", "size in bytes of the C type used to represent a digit"},
    {nullptr, nullptr},
};

ZvStructSequenceSpec int_info_desc = {
    "sys.int_info",
    "sys.int_info\n\nA struct sequence that holds information about Zelvan's\ninternal representation of "
    "integers.  The attributes are read only.",
    int_info_fields,
    2,
};

}  // namespace

// An empty tp_name marks the type as not yet set up, so a later call does not initialise it twice.
// This must run before ZvLong_GetInfo creates an instance.
void ready_int_info() {
    if (!Int_InfoType.tp_name) ZvStructSequence_InitType(&Int_InfoType, &int_info_desc);
}

}  // namespace zv

using namespace zv;

extern "C" {

// The fixed part ends where the digits begin and each item is one digit, which is why allocation
// takes a digit count.
ZvTypeInstance ZvLong_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "int",
    .tp_basicsize = offsetof(ZvLongInstance, digits),
    .tp_itemsize = sizeof(ZvDigit),
    .tp_destroy = long_dealloc,
    .tp_repr = long_repr,
    .tp_number_slots = &long_as_number,
    .tp_hash = long_hash,
    .tp_str = long_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_INT_SUBCLASS | ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "int(x[, base]) -> integer\n\nConvert a string or number to an integer, if possible.  A floating\n"
              "point argument will be truncated towards zero (this does not include a\nstring representation "
              "of a floating point number!)  When converting a\nstring, use the optional base.  It is an error "
              "to supply a base when\nconverting a non-string.",
    .tp_richcompare = long_richcompare,
    .tp_method_entries = long_methods,
    .tp_getset_entries = long_getset,
    .tp_new = long_new,
    .tp_free = ZvObject_Free,
};

ZvObject* ZvLong_GetInfo(void) {
    ZvObject* info = ZvStructSequence_New(&Int_InfoType);
    if (!info) return nullptr;
    ZvStructSequence_SET_ITEM(info, 0, ZvLong_FromLong(ZV_LONG_SHIFT));
    ZvStructSequence_SET_ITEM(info, 1, ZvLong_FromLong(sizeof(ZvDigit)));
    // One check covers both conversions above; on failure the partly filled record is released.
    if (ZvErr_Occurred()) {
        Zv_CLEAR(info);
        return nullptr;
    }
    return info;
}

}  // extern "C"
