// The float type: records recycled through a chunked free list, creation and conversion
// calls, arithmetic with the C library's error discipline, exact comparison with ints of
// any size, text forms, construction, the platform-format queries and sys.float_info.
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "floatobject.hpp"
#include "longobject.hpp"
#include "number_args.hpp"
#include "ref.hpp"

using zv::Ref;
using zv::float_operand;

namespace {

// ---- Allocation ---------------------------------------------------------------------

constexpr int kChunkRecords = 41;

// A block of records obtained with one malloc. Chunks are linked through previous from block_list,
// so that ZvFloat_ClearFreeList and ZvFloat_Fini can visit their records; a chunk is given back
// when none of its records is live.
struct FloatChunk {
    FloatChunk* previous;
    ZvFloatInstance records[kChunkRecords];
};
static_assert(sizeof(FloatChunk) == 992);
static_assert(sizeof(ZvFloatInstance) == 24);

// Dead records are chained through their type field.
constinit FloatChunk* block_list = nullptr;

}  // namespace

// A chunk of fresh records for the free list; its last record, or NULL with MemoryError.
[[gnu::noinline]] ZvFloatInstance* zv::float_fill_free_list() {
    auto* chunk = static_cast<FloatChunk*>(std::malloc(sizeof(FloatChunk)));
    if (!chunk) return reinterpret_cast<ZvFloatInstance*>(ZvErr_NoMemory());
    chunk->previous = block_list;
    block_list = chunk;
    ZvFloatInstance* r = chunk->records;
    // The first record ends the chain and each later one points to the one before it, so the
    // returned last record heads a list of 41. This function leaves float_free_list alone; the
    // caller has to set it. Reference counts stay unset, which is why the scans below test the
    // type field first.
    Zv_TYPE(&r[0]) = nullptr;
    for (int i = 1; i < kChunkRecords; i++)
        Zv_TYPE(&r[i]) = reinterpret_cast<ZvTypeInstance*>(&r[i - 1]);
    return &r[kChunkRecords - 1];
}

// Head of the list of dead records, linked through their type fields; null when none is left.
constinit ZvFloatInstance* zv::float_free_list = nullptr;

using zv::float_free_list;
using zv::new_float;

namespace {

// An exact float goes to the head of the free list, and the link overwrites its type field, so its
// type cannot be read after this. Its memory stays in the chunk until ZvFloat_ClearFreeList finds
// no live record there. Subclass instances come from tp_allocate and go back through tp_free; they
// must not enter the list, which is made of chunk records.
void float_dealloc(ZvObject* o) {
    if (ZvFloat_CheckExact(o)) [[likely]] {
        auto* r = reinterpret_cast<ZvFloatInstance*>(o);
        Zv_TYPE(r) = reinterpret_cast<ZvTypeInstance*>(float_free_list);
        float_free_list = r;
        return;
    }
    Zv_TYPE(o)->tp_free(o);
}

// A new exact float of the value of o, or o itself when it is exact.
ZvObject* float_float(ZvObject* o) {
    if (ZvFloat_CheckExact(o)) {
        Zv_INCREF(o);
        return o;
    }
    return new_float(ZvFloat_AS_DOUBLE(o));
}

ZvObject* float_getzero(ZvObject*, void*) { return new_float(0.0); }
ZvObject* float_real(ZvObject* o, void*) { return float_float(o); }
ZvObject* float_conjugate(ZvObject* o, ZvObject*) { return float_float(o); }

// ---- Arithmetic ---------------------------------------------------------------------

// Both operands through float_operand: 1, 0 to decline, -1 with an error.
[[gnu::noinline]] int float_operands_slow(ZvObject* v, ZvObject* w, double* a, double* b) {
    int c = float_operand(v, a);
    return c <= 0 ? c : float_operand(w, b);
}

// Declares a and b as the converted operands; the slot returns NotImplemented (or NULL
// with the conversion error) at once when either cannot be converted.
#define FLOAT_OPERANDS(v, w, a, b)                                         \
    double a, b;                                                           \
    if (ZvFloat_CheckExact(v) && ZvFloat_CheckExact(w)) [[likely]] {       \
        a = ZvFloat_AS_DOUBLE(v);                                          \
        b = ZvFloat_AS_DOUBLE(w);                                          \
    } else if (int c_ = float_operands_slow(v, w, &a, &b); c_ <= 0) {      \
        if (c_ < 0) return nullptr;                                        \
        Zv_RETURN_NOTIMPLEMENTED;                                          \
    }

ZvObject* float_add(ZvObject* v, ZvObject* w) {
    FLOAT_OPERANDS(v, w, a, b);
    return new_float(a + b);
}

ZvObject* float_sub(ZvObject* v, ZvObject* w) {
    FLOAT_OPERANDS(v, w, a, b);
    return new_float(a - b);
}

ZvObject* float_mul(ZvObject* v, ZvObject* w) {
    FLOAT_OPERANDS(v, w, a, b);
    return new_float(a * b);
}

ZvObject* float_div(ZvObject* v, ZvObject* w) {
    FLOAT_OPERANDS(v, w, a, b);
    if (b == 0.0) [[unlikely]] {
        ZvErr_SetString(ZvExc_ZeroDivisionError, "float division");
        return nullptr;
    }
    return new_float(a / b);
}

ZvObject* float_rem(ZvObject* v, ZvObject* w) {
    FLOAT_OPERANDS(v, w, a, b);
    if (b == 0.0) [[unlikely]] {
        ZvErr_SetString(ZvExc_ZeroDivisionError, "float modulo");
        return nullptr;
    }
    // fmod takes the sign of a, while a nonzero result here has to take that of b. For -7.0 % 3.0
    // fmod gives -1.0, the signs differ, and adding b gives 2.0.
    double m = std::fmod(a, b);
    // A zero remainder keeps fmod's sign (that of a): -6.0 % 3.0 is -0.0.
    if (m != 0.0 && ((b < 0) != (m < 0))) m += b;
    return new_float(m);
}

// Derives the quotient from the remainder so that the two agree: for -7.0 and 3.0, m = -1 and d =
// (-7 + 1) / 3 = -2, then the sign correction makes m = 2 and d = -3, and the result is (-3.0,
// 2.0).
ZvObject* float_divmod(ZvObject* v, ZvObject* w) {
    FLOAT_OPERANDS(v, w, a, b);
    if (b == 0.0) [[unlikely]] {
        ZvErr_SetString(ZvExc_ZeroDivisionError, "float divmod()");
        return nullptr;
    }
    double m = std::fmod(a, b);
    double d = (a - m) / b;
    if (m != 0.0) {
        if ((b < 0) != (m < 0)) {
            m += b;
            d -= 1.0;
        }
    } else {
        // Unlike in float_rem, a zero remainder takes the sign of b here: divmod(-6.0, 3.0) has
        // the remainder 0.0 where -6.0 % 3.0 gives -0.0.
        m *= m;  // a zero carrying the sign of b
        if (b < 0.0) m = -m;
    }
    double q;
    if (d != 0.0) {
        q = std::floor(d);
        // d should be whole, but the subtraction and division may round. floor alone would turn a
        // d slightly below an integer into the integer before it, so a gap above 0.5 moves q back
        // up.
        if (d - q > 0.5) q += 1.0;
    } else {
        q = d * d * a / b;  // a zero with the sign of a / b
    }
    Ref fq = Ref::steal(new_float(q));
    if (!fq) return nullptr;
    Ref fm = Ref::steal(new_float(m));
    if (!fm) return nullptr;
    return ZvTuple_Pack(2, fq.get(), fm.get());
}

// Takes the first item of the divmod pair, so both operations give the same quotient and share
// their error text. NotImplemented has to be passed on before the result is treated as a tuple,
// and the quotient needs its own reference before the tuple is released.
ZvObject* float_floor_div(ZvObject* v, ZvObject* w) {
    ZvObject* t = float_divmod(v, w);
    if (!t || t == Zv_NotImplemented) return t;
    ZvObject* q = ZvTuple_GET_ITEM(t, 0);
    Zv_INCREF(q);
    Zv_DECREF(t);
    return q;
}

ZvObject* float_pow(ZvObject* v, ZvObject* w, ZvObject* z) {
    if (z != Zv_None) {
        ZvErr_SetString(ZvExc_TypeError,
                        "pow() 3rd argument not allowed unless all arguments are integers");
        return nullptr;
    }
    FLOAT_OPERANDS(v, w, a, b);
    if (b == 0.0) return new_float(1.0);
    if (a == 0.0) {
        if (b < 0.0) {
            ZvErr_SetString(ZvExc_ZeroDivisionError, "0.0 cannot be raised to a negative power");
            return nullptr;
        }
        return new_float(0.0);
    }
    if (a == 1.0) return new_float(1.0);
    if (a < 0.0) {
        if (std::floor(b) != b) {
            // A negative base to a non-integral power has a complex value.
            return ZvComplex_Type.tp_number_slots->nb_pow(v, w, z);
        }
        // A finite b is whole at this point. It is even when halving, flooring and doubling gives
        // it back: for 3.0, floor(1.5) * 2 = 2 differs, so the result is -1.0. An infinite b goes
        // on to std::pow.
        if (a == -1.0 && std::isfinite(b))
            return new_float(std::floor(b * 0.5) * 2.0 == b ? 1.0 : -1.0);
    }
    errno = 0;
    double r = std::pow(a, b);
    if (errno == 0 && std::isinf(r)) errno = ERANGE;
    if (errno == ERANGE && r == 0.0) errno = 0;  // underflow to zero is no error
    if (errno != 0) {
        ZvErr_SetFromErrno(errno == ERANGE ? ZvExc_OverflowError : ZvExc_ValueError);
        return nullptr;
    }
    return new_float(r);
}

ZvObject* float_neg(ZvObject* v) { return new_float(-ZvFloat_AS_DOUBLE(v)); }
ZvObject* float_abs(ZvObject* v) { return new_float(std::fabs(ZvFloat_AS_DOUBLE(v))); }
int float_bool(ZvObject* v) { return ZvFloat_AS_DOUBLE(v) != 0.0; }

// Backs both nb_int and __trunc__. modf drops the fraction toward zero, so -2.7 becomes -2.
ZvObject* float_trunc(ZvObject* v) {
    double whole;
    (void)std::modf(ZvFloat_AS_DOUBLE(v), &whole);
    // Within the range of long the conversion is exact; beyond it (and for infinities
    // and NaN, which compare false) the int type does the work and the errors.
    if (whole > -9223372036854775808.0 && whole < 9223372036854775808.0)
        return ZvLong_FromLong(static_cast<long>(whole));
    return ZvLong_FromDouble(whole);
}

ZvObject* float_trunc_method(ZvObject* v, ZvObject*) { return float_trunc(v); }

// ---- Comparison ---------------------------------------------------------------------

ZvObject* compare_doubles(double i, double j, int op) {
    bool r = false;
    switch (op) {
        case ZV_CMP_LESS: r = i < j; break;
        case ZV_CMP_LESS_EQUAL: r = i <= j; break;
        case ZV_CMP_EQUAL: r = i == j; break;
        case ZV_CMP_NOT_EQUAL: r = i != j; break;
        case ZV_CMP_GREATER: r = i > j; break;
        case ZV_CMP_GREATER_EQUAL: r = i >= j; break;
    }
    return ZvBool_FromLong(r);
}

// The int operations of the exact comparison: straight to the int slots for exact ints
// (where dispatch would pick them anyway), else through the number protocol.
ZvObject* int_lshift(ZvObject* a, ZvObject* b) {
    if (ZvLong_CheckExact(a)) return ZvLong_Type.tp_number_slots->nb_lshift(a, b);
    return ZvNumber_Lshift(a, b);
}
ZvObject* int_or(ZvObject* a, ZvObject* b) {
    if (ZvLong_CheckExact(a)) return ZvLong_Type.tp_number_slots->nb_or(a, b);
    return ZvNumber_Or(a, b);
}
ZvObject* int_negative(ZvObject* a) {
    if (ZvLong_CheckExact(a)) return ZvLong_Type.tp_number_slots->nb_neg(a);
    return ZvNumber_Negative(a);
}

// x against an int of more than 48 bits with the same sign: by the exponents when they
// differ, else exactly in integers (the fraction, if any, becomes a low bit 1).
[[gnu::noinline]] ZvObject* compare_with_big_int(double x, ZvObject* w, int sn, int op, size_t nbits) {
    // With equal signs, negating both sides reverses their order, so x is made positive and op is
    // replaced by its mirror; w is negated later, when its digits are needed. Thus -5 < w becomes
    // 5 > -w.
    if (x < 0.0) {
        x = -x;
        op = _Zv_SwappedOp[op];
    }
    int e;
    (void)std::frexp(x, &e);
    // frexp puts x in [2**(e-1), 2**e), and |w| lies in [2**(nbits-1), 2**nbits), so unequal
    // exponents decide the order; 1.0 and 2.0 merely stand for smaller and larger. The test e < 0
    // comes first because a negative e would turn into a huge size_t.
    if (e < 0 || size_t(e) < nbits) return compare_doubles(1.0, 2.0, op);
    if (size_t(e) > nbits) return compare_doubles(2.0, 1.0, op);
    double whole;
    double frac = std::modf(x, &whole);
    Ref X = Ref::steal(ZvLong_FromDouble(whole));
    if (!X) return nullptr;
    Ref W = sn < 0 ? Ref::steal(int_negative(w)) : Ref::borrow(w);
    if (!W) return nullptr;
    // Doubling both sides keeps their order, and the low bit set in X records the fraction. For x
    // = 2**49 + 0.5 and w = 2**49, X becomes 2**50 + 1 and W 2**50, so x compares greater; without
    // this step the two would compare equal.
    if (frac != 0.0) {
        Ref one = Ref::steal(ZvLong_FromLong(1));
        if (!one) return nullptr;
        Ref shifted = Ref::steal(int_lshift(X.get(), one.get()));
        if (!shifted) return nullptr;
        X = Ref::steal(int_or(shifted.get(), one.get()));
        if (!X) return nullptr;
        W = Ref::steal(int_lshift(W.get(), one.get()));
        if (!W) return nullptr;
    }
    if (ZvLong_CheckExact(W.get())) {
        // Both exact: the digit comparison that the int type's own comparison makes.
        int c = zv::long_compare(zv::as_long(X.get()), zv::as_long(W.get()));
        return compare_doubles(c, 0.0, op);
    }
    int r = ZvObject_RichCompareBool(X.get(), W.get(), op);
    if (r < 0) return nullptr;
    return ZvBool_FromLong(r);
}

// Compares with floats directly and with ints exactly, converting an int to double just when it is
// sure to fit. Other types are declined with NotImplemented. The steps go from cheap to costly:
// sign, bit count, exponent, then the digits.
ZvObject* float_richcompare(ZvObject* v, ZvObject* w, int op) {
    double x = ZvFloat_AS_DOUBLE(v);
    if (ZvFloat_Check(w)) return compare_doubles(x, ZvFloat_AS_DOUBLE(w), op);
    if (!ZvLong_Check(w)) Zv_RETURN_NOTIMPLEMENTED;
    // An infinity orders against every int by its sign; a NaN is unequal to all.
    if (!std::isfinite(x)) return compare_doubles(x, 0.0, op);
    int sx = x > 0.0 ? 1 : x < 0.0 ? -1 : 0;
    int sn = _ZvLong_Sign(w);
    // Differing signs decide by themselves; zero counts as sign 0, so 0.0 against 7 compares 0
    // with 1. Past this point the signs are equal, which compare_with_big_int relies on.
    if (sx != sn) return compare_doubles(sx, sn, op);
    size_t nbits = _ZvLong_NumBits(w);
    if (nbits == size_t(-1) && ZvErr_Occurred()) {
        // Larger than any float.
        ZvErr_Clear();
        // The factor 2 puts the int further from zero than x on their shared side: 1 against 2 for
        // positive values, -1 against -2 for negative ones.
        return compare_doubles(sx, 2.0 * sn, op);
    }
    // A double holds 53 significant bits, so an int of up to 48 bits converts without rounding and
    // the comparison stays exact.
    if (nbits <= 48) return compare_doubles(x, ZvLong_AsDouble(w), op);
    return compare_with_big_int(x, w, sn, op, nbits);
}

Zv_hash_t float_hash(ZvObject* v) { return _Zv_HashDouble(ZvFloat_AS_DOUBLE(v)); }

// ---- Text ---------------------------------------------------------------------------

ZvObject* float_text(double x, char code, int precision) {
    char* buf = ZvOS_double_to_string(x, code, precision, ZV_FLOAT_TEXT_ADD_DOT_ZERO, nullptr);
    if (!buf) {
        if (!ZvErr_Occurred()) ZvErr_NoMemory();
        return nullptr;
    }
    ZvObject* s = ZvUnicodeUCS2_FromString(buf);
    ZvMem_Free(buf);
    return s;
}

// repr asks for the 'r' conversion, str for 'g' with 12 significant digits, so two floats with
// different repr texts can share one str text.
ZvObject* float_repr(ZvObject* v) { return float_text(ZvFloat_AS_DOUBLE(v), 'r', 0); }
ZvObject* float_str(ZvObject* v) { return float_text(ZvFloat_AS_DOUBLE(v), 'g', 12); }

ZvObject* float__format__(ZvObject* self, ZvObject* args) {
    ZvObject* spec;
    if (!zv::unpack_positional("__format__", args, 1, 1, &spec)) return nullptr;
    if (!ZvUnicode_Check(spec)) {
        ZvErr_Format(ZvExc_TypeError, "__format__() argument 1 must be str, not %.50s",
                     spec == Zv_None ? "None" : Zv_TYPE(spec)->tp_name);
        return nullptr;
    }
    return _ZvFloat_FormatAdvanced(self, ZvUnicode_AS_UNICODE(spec), ZvUnicode_GET_SIZE(spec));
}

// ---- Construction -------------------------------------------------------------------

// Skips the bytes the ctype table calls white space.
const char* skip_space(const char* p) {
    while (_Zv_ctype_table[static_cast<unsigned char>(*p)] & ZV_CTF_SPACE) p++;
    return p;
}

ZvObject* float_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs);

// Makes an exact float first, so that the argument handling stays in float_new, then allocates the
// subclass instance and copies the number in. The nested call passes ZvFloat_Type and so cannot
// come back here. Conversion errors surface before the instance exists.
ZvObject* float_subtype_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    Ref tmp = Ref::steal(float_new(&ZvFloat_Type, args, kwargs));
    if (!tmp) return nullptr;
    ZvObject* obj = type->tp_allocate(type, 0);
    if (!obj) return nullptr;
    ZvFloat_AS_DOUBLE(obj) = ZvFloat_AS_DOUBLE(tmp.get());
    return obj;
}

ZvObject* float_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    if (type != &ZvFloat_Type) return float_subtype_new(type, args, kwargs);
    static const char* const kNames[] = {"x"};
    ZvObject* x;
    if (!zv::unpack_keywords("float", args, kwargs, kNames, 1, &x)) return nullptr;
    // float() is float(False); exact floats and ints convert without the dispatch that
    // would reach the same slots.
    if (!x) return new_float(0.0);
    // An exact str is parsed directly. An instance of a str subclass goes on to float_of_number
    // and from there to ZvNumber_Float.
    if (ZvUnicode_CheckExact(x)) return ZvFloat_FromString(x);
    return zv::float_of_number(x);
}

ZvObject* float_getnewargs(ZvObject* v, ZvObject*) {
    Ref f = Ref::steal(new_float(ZvFloat_AS_DOUBLE(v)));
    if (!f) return nullptr;
    return ZvTuple_Pack(1, f.get());
}

// ---- Platform formats ---------------------------------------------------------------

const char* format_name(int code) {
    switch (code) {
        case ZV_FLOAT_FORMAT_UNKNOWN: return "unknown";
        case ZV_FLOAT_FORMAT_IEEE_BIG_ENDIAN: return "IEEE, big-endian";
        case ZV_FLOAT_FORMAT_IEEE_LITTLE_ENDIAN: return "IEEE, little-endian";
    }
    Zv_FatalError("insane float_format or double_format");
}

ZvObject* float_getformat(ZvObject*, ZvObject* arg) {
    if (!ZvUnicode_Check(arg)) {
        ZvErr_Format(ZvExc_TypeError, "__getformat__() argument must be string, not %.500s",
                     Zv_TYPE(arg)->tp_name);
        return nullptr;
    }
    const char* s = _ZvUnicode_AsString(arg);
    if (!s) return nullptr;
    int code;
    if (std::strcmp(s, "double") == 0) {
        code = zv::float_formats.double_format;
    } else if (std::strcmp(s, "float") == 0) {
        code = zv::float_formats.float_format;
    } else {
        ZvErr_SetString(ZvExc_ValueError, "__getformat__() argument 1 must be 'double' or 'float'");
        return nullptr;
    }
    return ZvUnicodeUCS2_FromString(format_name(code));
}

// Switches the layout that the pack and unpack functions use for one C type. 'unknown' makes them
// compute the fields arithmetically instead of copying bytes, and setting the detected name again
// brings the copying back.
ZvObject* float_setformat(ZvObject*, ZvObject* args) {
    ZvObject* a[2];
    if (!zv::unpack_positional("__setformat__", args, 2, 2, a)) return nullptr;
    const char* typestr = zv::text_argument("__setformat__", 1, a[0]);
    if (!typestr) return nullptr;
    const char* fmt = zv::text_argument("__setformat__", 2, a[1]);
    if (!fmt) return nullptr;
    int* slot;
    int detected;
    if (std::strcmp(typestr, "double") == 0) {
        slot = &zv::float_formats.double_format;
        detected = zv::float_formats.detected_double;
    } else if (std::strcmp(typestr, "float") == 0) {
        slot = &zv::float_formats.float_format;
        detected = zv::float_formats.detected_float;
    } else {
        ZvErr_SetString(ZvExc_ValueError, "__setformat__() argument 1 must be 'double' or 'float'");
        return nullptr;
    }
    int code;
    if (std::strcmp(fmt, "unknown") == 0) {
        code = ZV_FLOAT_FORMAT_UNKNOWN;
    } else if (std::strcmp(fmt, "IEEE, little-endian") == 0) {
        code = ZV_FLOAT_FORMAT_IEEE_LITTLE_ENDIAN;
    } else if (std::strcmp(fmt, "IEEE, big-endian") == 0) {
        code = ZV_FLOAT_FORMAT_IEEE_BIG_ENDIAN;
    } else {
        ZvErr_SetString(ZvExc_ValueError,
                        "__setformat__() argument 2 must be 'unknown', 'IEEE, little-endian' or "
                        "'IEEE, big-endian'");
        return nullptr;
    }
    // A byte order that the platform does not have would make the pack functions arrange the
    // copied bytes wrongly, so besides 'unknown' the detected value alone is accepted. The slot is
    // written after this check has passed.
    if (code != ZV_FLOAT_FORMAT_UNKNOWN && code != detected) {
        ZvErr_Format(ZvExc_ValueError,
                     "can only set %s format to 'unknown' or the detected platform value", typestr);
        return nullptr;
    }
    *slot = code;
    Zv_RETURN_NONE;
}

// ---- sys.float_info -----------------------------------------------------------------

constinit ZvTypeInstance FloatInfoType = {};

// The entries stand in the order in which ZvFloat_GetInfo fills the slots, and the count of 11 in
// floatinfo_spec covers them. A new field has to be added in all three places.
ZvStructFieldEntry floatinfo_fields[] = {
    {"max", "DBL_MAX -- maximum representable finite float"},
    {"max_exp", "DBL_MAX_EXP -- maximum int e such that radix**(e-1) is representable"},
    {"max_10_exp", "DBL_MAX_10_EXP -- maximum int e such that 10**e is representable"},
    {"min", "DBL_MIN -- Minimum positive normalizer float"},
    {"min_exp", "DBL_MIN_EXP -- minimum int e such that radix**(e-1) is a normalized float"},
    {"min_10_exp", "DBL_MIN_10_EXP -- minimum int e such that 10**e is a normalized"},
    {"dig", "DBL_DIG -- digits"},
    {"mant_dig", "DBL_MANT_DIG -- mantissa digits"},
    {"epsilon", "DBL_EPSILON -- Difference between 1 and the next representable float"},
    {"radix", "FLT_RADIX -- radix of exponent"},
    {"rounds", "FLT_ROUNDS -- addition rounds"},
    {nullptr, nullptr},
};

ZvStructSequenceSpec floatinfo_spec = {
    "sys.floatinfo",
    "sys.floatinfo\n\nA structseq holding information about the float type. It contains low "
    "level\ninformation about the precision and internal representation. Please study\nyour "
    "system's :file:`float.h` for more information.",
    floatinfo_fields,
    11,
};

// ---- The type record ----------------------------------------------------------------

ZvNumberSlots float_as_number = {
    .nb_add = float_add,
    .nb_sub = float_sub,
    .nb_mul = float_mul,
    .nb_mod = float_rem,
    .nb_divmod = float_divmod,
    .nb_pow = float_pow,
    .nb_neg = float_neg,
    .nb_pos = float_float,
    .nb_abs = float_abs,
    .nb_bool = float_bool,
    .nb_int = float_trunc,
    .nb_float = float_float,
    .nb_floordiv = float_floor_div,
    .nb_truediv = float_div,
};

// Entries with METH_CLASS get the class as their first argument, which fromhex uses to build
// instances of a subclass; the two format functions ignore it.
ZvMethodEntry float_methods[] = {
    {"conjugate", float_conjugate, METH_NO_ARGS, "Returns self, the complex conjugate of any float."},
    {"__trunc__", float_trunc_method, METH_NO_ARGS, "Returns the Integral closest to x between 0 and x."},
    {"__round__", zv::float_round, METH_POSITIONAL,
     "Returns the Integral closest to x, rounding half toward even.\n"
     "When an argument is passed, works like built-in round(x, ndigits)."},
    {"as_integer_ratio", zv::float_as_integer_ratio, METH_NO_ARGS,
     "float.as_integer_ratio() -> (int, int)\n\n"
     "Returns a pair of integers, whose ratio is exactly equal to the original\n"
     "float and with a positive denominator.\n"
     "Raises OverflowError on infinities and a ValueError on NaNs.\n\n"
     ">>> (10.0).as_integer_ratio()\n(10, 1)\n"
     ">>> (0.0).as_integer_ratio()\n(0, 1)\n"
     ">>> (-.25).as_integer_ratio()\n(-1, 4)"},
    {"fromhex", zv::float_fromhex, METH_ONE_ARG | METH_CLASS,
     "float.fromhex(string) -> float\n\n"
     "Create a floating-point number from a hexadecimal string.\n"
     ">>> float.fromhex('0x1.ffffp10')\n2047.984375\n"
     ">>> float.fromhex('-0x1p-1074')\n-5e-324"},
    {"hex", zv::float_hex, METH_NO_ARGS,
     "float.hex() -> string\n\n"
     "Return a hexadecimal representation of a floating-point number.\n"
     ">>> (-0.1).hex()\n'-0x1.999999999999ap-4'\n"
     ">>> 3.14159.hex()\n'0x1.921f9f01b866ep+1'"},
    {"is_integer", zv::float_is_integer, METH_NO_ARGS, "Returns True if the float is an integer."},
    {"__getnewargs__", float_getnewargs, METH_NO_ARGS, nullptr},
    {"__getformat__", float_getformat, METH_ONE_ARG | METH_CLASS,
     "float.__getformat__(typestr) -> string\n\n"
     "You probably don't want to use this function.  It exists mainly to be\n"
     "used in the test suite.\n\n"
     "typestr must be 'double' or 'float'.  This function returns whichever of\n"
     "'unknown', 'IEEE, big-endian' or 'IEEE, little-endian' best describes the\n"
     "format of floating point numbers used by the C type named by typestr."},
    {"__setformat__", float_setformat, METH_POSITIONAL | METH_CLASS,
     "float.__setformat__(typestr, fmt) -> None\n\n"
     "You probably don't want to use this function.  It exists mainly to be\n"
     "used in the test suite.\n\n"
     "typestr must be 'double' or 'float'.  fmt must be one of 'unknown',\n"
     "'IEEE, big-endian' or 'IEEE, little-endian', and in addition can only be\n"
     "one of the latter two if it appears to match the underlying C reality.\n\n"
     "Overrides the automatic determination of C-level floating point type.\n"
     "This affects how floats are converted to and from binary strings."},
    {"__format__", float__format__, METH_POSITIONAL,
     "float.__format__(format_spec) -> string\n\nFormats the float according to format_spec."},
    {nullptr, nullptr, 0, nullptr},
};

ZvGetSetEntry float_getset[] = {
    {"real", float_real, nullptr, "the real part of a complex number", nullptr},
    {"imag", float_getzero, nullptr, "the imaginary part of a complex number", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

namespace zv {
// Makes the file-local float_str reachable for float_hex, which returns this text for infinities
// and NaN.
ZvObject* float_str_of(ZvObject* self) { return float_str(self); }

// Exact floats, exact ints and bools are converted here; other objects go through ZvNumber_Float.
// -1.0 is also a legitimate value, so the conversion counts as failed just when an exception is
// set as well.
ZvObject* float_of_number(ZvObject* o) {
    if (ZvFloat_CheckExact(o)) return float_float(o);
    if (ZvLong_CheckExact(o) || ZvBool_Check(o)) {
        double d = ZvLong_AsDouble(o);
        if (d == -1.0 && ZvErr_Occurred()) return nullptr;
        return new_float(d);
    }
    return ZvNumber_Float(o);
}
}  // namespace zv

extern "C" {

ZvTypeInstance ZvFloat_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "float",
    .tp_basicsize = sizeof(ZvFloatInstance),
    .tp_itemsize = 0,
    .tp_destroy = float_dealloc,
    .tp_repr = float_repr,
    .tp_number_slots = &float_as_number,
    .tp_hash = float_hash,
    .tp_str = float_str,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "float(x) -> floating point number\n\n"
              "Convert a string or number to a floating point number, if possible.",
    .tp_richcompare = float_richcompare,
    .tp_method_entries = float_methods,
    .tp_getset_entries = float_getset,
    .tp_new = float_new,
};

ZvObject* ZvFloat_FromDouble(double x) { return new_float(x); }

// Parses a str or an object with a character buffer, with white space allowed on both sides of the
// number. Both branches leave a NUL-terminated text and its length, and the shared part then
// requires the parser, after trailing space, to have reached the end.
ZvObject* ZvFloat_FromString(ZvObject* o) {
    const char* text;
    Zv_ssize_t length;
    // Short texts (the usual case) are converted on the stack.
    char small[128];
    char* heap = nullptr;
    auto buffer = [&](Zv_ssize_t n) -> char* {
        // The test is strictly less than 128, so the terminating NUL still fits. heap stays null
        // for short texts, and std::free accepts null.
        if (n < Zv_ssize_t(sizeof small)) return small;
        return heap = static_cast<char*>(std::malloc(size_t(n) + 1));
    };
    if (ZvUnicode_Check(o)) {
        Zv_ssize_t n = ZvUnicode_GET_SIZE(o);
        if (n >= ZV_SSIZE_T_MAX) return ZvErr_NoMemory();
        char* out = buffer(n);
        if (!out) return ZvErr_NoMemory();
        if (ZvUnicodeUCS2_EncodeDecimal(ZvUnicode_AS_UNICODE(o), n, out, nullptr) < 0) {
            std::free(heap);
            return nullptr;
        }
        text = out;
        length = Zv_ssize_t(std::strlen(out));  // an embedded U+0000 ends the text
    } else {
        const char* data;
        if (ZvObject_AsCharBuffer(o, &data, &length) < 0) {
            ZvErr_SetString(ZvExc_TypeError, "float() argument must be a string or a number");
            return nullptr;
        }
        // A character buffer need not end in NUL: the parser reads a terminated copy (an
        // embedded NUL then stops it short of the end, which is reported as garbage).
        char* out = buffer(length);
        if (!out) return ZvErr_NoMemory();
        std::memcpy(out, data, size_t(length));
        out[length] = '\0';
        text = out;
    }
    const char* last = text + length;
    const char* s = skip_space(text);
    ZvObject* result = nullptr;
    char* end;
    double x = ZvOS_string_to_double(s, &end, nullptr);
    // -1.0 may be the parsed number itself; it signals failure just when an exception is set,
    // which is then left in place for the caller.
    if (!(x == -1.0 && ZvErr_Occurred())) {
        const char* p = skip_space(end);
        if (p == last) {
            result = new_float(x);
        } else {
            char message[256];
            std::snprintf(message, sizeof message, "invalid literal for float(): %.200s", s);
            ZvErr_SetString(ZvExc_ValueError, message);
        }
    }
    std::free(heap);
    return result;
}

// Returns the value of a float, or calls nb_float on other objects. -1.0 is both the error mark
// and a valid value, so a caller that sees it has to check ZvErr_Occurred, as float_is_integer
// does.
double ZvFloat_AsDouble(ZvObject* o) {
    if (!o) {
        ZvErr_BadArgument();
        return -1.0;
    }
    if (ZvFloat_CheckExact(o) || ZvFloat_Check(o)) return ZvFloat_AS_DOUBLE(o);
    ZvNumberSlots* nb = Zv_TYPE(o)->tp_number_slots;
    if (!nb || !nb->nb_float) {
        ZvErr_SetString(ZvExc_TypeError, "a float is required");
        return -1.0;
    }
    ZvObject* f = nb->nb_float(o);
    if (!f) return -1.0;
    if (!ZvFloat_Check(f)) {
        Zv_DECREF(f);
        ZvErr_SetString(ZvExc_TypeError, "nb_float should return float object");
        return -1.0;
    }
    // The value is read before the DECREF, which may put the record back on the free list.
    double v = ZvFloat_AS_DOUBLE(f);
    Zv_DECREF(f);
    return v;
}

double ZvFloat_GetMax(void) { return DBL_MAX; }
double ZvFloat_GetMin(void) { return DBL_MIN; }

ZvObject* ZvFloat_GetInfo(void) {
    ZvObject* info = ZvStructSequence_New(&FloatInfoType);
    if (!info) return nullptr;
    // The field slots lie directly behind the var-size header. They are written without a test for
    // NULL: a failed allocation stores NULL, the filling goes on, and the one check at the end
    // discards the whole record.
    ZvObject** slots = reinterpret_cast<ZvObject**>(reinterpret_cast<char*>(info) + sizeof(ZvVarSizeObject));
    int pos = 0;
    auto set_float = [&](double d) { slots[pos++] = new_float(d); };
    auto set_int = [&](long v) { slots[pos++] = ZvLong_FromLong(v); };
    set_float(DBL_MAX);
    set_int(DBL_MAX_EXP);
    set_int(DBL_MAX_10_EXP);
    set_float(DBL_MIN);
    set_int(DBL_MIN_EXP);
    set_int(DBL_MIN_10_EXP);
    set_int(DBL_DIG);
    set_int(DBL_MANT_DIG);
    set_float(DBL_EPSILON);
    set_int(FLT_RADIX);
    set_int(FLT_ROUNDS);
    if (ZvErr_Occurred()) {
        Zv_DECREF(info);
        return nullptr;
    }
    return info;
}

// Frees the chunks without live records, keeps the others and returns the number of live floats.
// With one empty chunk and one holding 3 live floats, the first is freed, the second stays, the
// free list has 38 records and the result is 3.
int ZvFloat_ClearFreeList(void) {
    FloatChunk* chunk = block_list;
    // Both lists start over empty. The old free list may run through chunks that are about to be
    // freed, so it is rebuilt from the dead records of the chunks that stay.
    block_list = nullptr;
    float_free_list = nullptr;
    int total = 0;
    while (chunk) {
        FloatChunk* previous = chunk->previous;
        int live = 0;
        for (ZvFloatInstance& r : chunk->records)
            if (Zv_TYPE(&r) == &ZvFloat_Type && Zv_REFCNT(&r) != 0) live++;
        if (live == 0) {
            std::free(chunk);
        } else {
            chunk->previous = block_list;
            block_list = chunk;
            for (ZvFloatInstance& r : chunk->records) {
                // A live record has the float type and a nonzero count; a record on the free list
                // holds a link or null in its type field. Live ones must be skipped, as writing a
                // link would destroy their type.
                if (Zv_TYPE(&r) == &ZvFloat_Type && Zv_REFCNT(&r) != 0) continue;
                Zv_TYPE(&r) = reinterpret_cast<ZvTypeInstance*>(float_free_list);
                float_free_list = &r;
            }
            total += live;
        }
        chunk = previous;
    }
    return total;
}

// Until this has run the format fields read as unknown and FloatInfoType is blank, so it has to
// come before ZvFloat_GetInfo. The tp_name test keeps a repeated call from setting up the struct
// type twice.
void _ZvFloat_Init(void) {
    zv::detect_float_formats();
    if (!FloatInfoType.tp_name) ZvStructSequence_InitType(&FloatInfoType, &floatinfo_spec);
}

// Releases the chunks it can and, in verbose mode, reports the floats still alive: their number at
// level 1, and one line for each that can be formatted above that. After the clearing, block_list
// holds just the chunks with live records.
void ZvFloat_Fini(void) {
    int n = ZvFloat_ClearFreeList();
    if (!Zv_VerboseFlag) return;
    std::fputs("# cleanup floats", stderr);
    if (n == 0)
        std::fputs("\n", stderr);
    else
        std::fprintf(stderr, ": %d unfreed float%s\n", n, n == 1 ? "" : "s");
    if (Zv_VerboseFlag <= 1) return;
    for (FloatChunk* c = block_list; c; c = c->previous) {
        for (ZvFloatInstance& r : c->records) {
            if (Zv_TYPE(&r) != &ZvFloat_Type || Zv_REFCNT(&r) == 0) continue;
            char* text = ZvOS_double_to_string(r.value, 'r', 0, 0, nullptr);
            if (!text) {
                ZvErr_Clear();
                continue;
            }
            std::fprintf(stderr, "#   <float at %p, refcnt=%ld, val=%s>\n", static_cast<void*>(&r),
                         static_cast<long>(Zv_REFCNT(&r)), text);
            ZvMem_Free(text);
        }
    }
}

}  // extern "C"
