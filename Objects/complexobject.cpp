// Complex numbers: the plain value arithmetic (which reports only through errno), the
// complex type with its operators, comparison, hashing and text forms, and construction
// from numbers and from text.
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "floatobject.hpp"
#include "number_args.hpp"
#include "ref.hpp"

using zv::Ref;

// ---- Value arithmetic -----------------------------------------------------------------

extern "C" {

ZvComplexValue _Zv_c_sum(ZvComplexValue a, ZvComplexValue b) {
    return {a.real + b.real, a.imag + b.imag};
}

ZvComplexValue _Zv_c_diff(ZvComplexValue a, ZvComplexValue b) {
    return {a.real - b.real, a.imag - b.imag};
}

// Negation flips the sign of zeros too, so 0.0 becomes -0.0, which == does not tell apart but the
// text forms show in the real part.
ZvComplexValue _Zv_c_neg(ZvComplexValue a) { return {-a.real, -a.imag}; }

// The plain product formula, with no special care for infinities or NaNs and no errno report. For
// (1+2j)*(3+4j) the real part is 3 - 8 = -5 and the imaginary part 4 + 6 = 10.
ZvComplexValue _Zv_c_prod(ZvComplexValue a, ZvComplexValue b) {
    return {a.real * b.real - a.imag * b.imag, a.real * b.imag + a.imag * b.real};
}

// Scaled by the larger part of the divisor, so that squaring it cannot overflow.
ZvComplexValue _Zv_c_quot(ZvComplexValue a, ZvComplexValue b) {
    double abs_breal = b.real < 0 ? -b.real : b.real;
    double abs_bimag = b.imag < 0 ? -b.imag : b.imag;
    if (abs_breal >= abs_bimag) {
        // The real part is the larger one here, so if it is zero the imaginary part is zero as
        // well and the whole divisor is zero. The zero result is only a filler: callers must look
        // at errno.
        if (abs_breal == 0.0) {
            errno = EDOM;
            return {0.0, 0.0};
        }
        // At most 1 in magnitude, since the divisor's real part is the larger one; denom is then
        // |b|**2 / b.real, reached without squaring either part.
        double ratio = b.imag / b.real;
        double denom = b.real + b.imag * ratio;
        return {(a.real + a.imag * ratio) / denom, (a.imag - a.real * ratio) / denom};
    }
    // Also taken when a part of b is a NaN.
    double ratio = b.real / b.imag;
    // The mirror image of the branch above. For (1+2j)/(3+4j), ratio is 0.75 and denom 3*0.75 + 4
    // = 6.25, which gives (0.75 + 2)/6.25 = 0.44 and (1.5 - 1)/6.25 = 0.08.
    double denom = b.real * ratio + b.imag;
    return {(a.real * ratio + a.imag) / denom, (a.imag * ratio - a.real) / denom};
}

// Works in polar form: a is vabs at angle at, and the result has length len and angle phase. For
// 1j**1j, vabs is 1 and at is pi/2, so len is 1/exp(pi/2), about 0.2079, and phase is 0. Zero
// exponents and zero bases are answered first, as log(0) has no finite value.
ZvComplexValue _Zv_c_pow(ZvComplexValue a, ZvComplexValue b) {
    // Tested before the zero base, so that 0 to the power 0 is 1.
    if (b.real == 0.0 && b.imag == 0.0) return {1.0, 0.0};
    if (a.real == 0.0 && a.imag == 0.0) {
        // Zero can be raised only to a positive real power; EDOM is what complex_pow turns into a
        // ZeroDivisionError.
        if (b.imag != 0.0 || b.real < 0.0) errno = EDOM;
        return {0.0, 0.0};
    }
    double vabs = std::hypot(a.real, a.imag);
    double len = std::pow(vabs, b.real);
    double at = std::atan2(a.imag, a.real);
    double phase = at * b.real;
    // With a real exponent these terms would add nothing, and for an infinite vabs the product 0 *
    // log(vabs) would make the phase a NaN.
    if (b.imag != 0.0) {
        len /= std::exp(at * b.imag);
        phase += b.imag * std::log(vabs);
    }
    return {len * std::cos(phase), len * std::sin(phase)};
}

// Sets errno on every path, to 0 or ERANGE, unlike the quotient and the power, which leave it
// alone on success. complex_abs relies on this and does not clear it first.
double _Zv_c_abs(ZvComplexValue z) {
    if (std::isfinite(z.real) && std::isfinite(z.imag)) {
        double h = std::hypot(z.real, z.imag);
        // Both parts are finite here, so an infinite length means that the result overflowed, as
        // for 1e308+1.7e308j.
        errno = std::isinf(h) ? ERANGE : 0;
        return h;
    }
    // An infinite or NaN operand is not an overflow: the absolute value of an infinity is
    // infinity, without an error.
    errno = 0;
    // An infinite part wins over a NaN in the other.
    if (std::isinf(z.real) || std::isinf(z.imag)) return HUGE_VAL;
    return std::nan("");
}

}  // extern "C"

namespace {

constexpr ZvComplexValue kOne = {1.0, 0.0};

// Raises x to n >= 0 by repeated squaring; n == 0 leaves r at 1. For n = 5 (binary 101), r takes x
// at mask 1, nothing at mask 2 and x**4 at mask 4, and the loop ends when mask is 8.
ZvComplexValue c_powu(ZvComplexValue x, long n) {
    ZvComplexValue r = kOne, p = x;
    // The test mask > 0 guards against a bit shifted into the sign; p is always x raised to the
    // power mask at the top of the loop.
    for (long mask = 1; mask > 0 && mask <= n; mask <<= 1) {
        if (n & mask) r = _Zv_c_prod(r, p);
        p = _Zv_c_prod(p, p);
    }
    return r;
}

ZvComplexValue c_powi(ZvComplexValue x, long n) {
    // Beyond 100 either way the polar form takes over. This also bounds n below, so that negating
    // it cannot overflow.
    if (n > 100 || n < -100) return _Zv_c_pow(x, {double(n), 0.0});
    if (n > 0) return c_powu(x, n);
    // Takes n == 0 as well, as 1/1. A zero x with a negative n makes the divisor zero, so
    // _Zv_c_quot sets EDOM and complex_pow reports it.
    return _Zv_c_quot(kOne, c_powu(x, -n));
}

// Reads the value in place without a check: o must be a complex or an instance of a subclass. The
// reference is good only while o lives.
inline ZvComplexValue& value_of(ZvObject* o) { return reinterpret_cast<ZvComplexInstance*>(o)->value; }

// ---- Operand conversion ---------------------------------------------------------------

// 1 with *out set, 0 when the slot should decline, -1 with an error.
int to_complex(ZvObject* o, ZvComplexValue* out) {
    if (ZvComplex_Check(o)) {
        *out = value_of(o);
        return 1;
    }
    if (ZvLong_Check(o)) {
        double d = ZvLong_AsDouble(o);
        // -1.0 is also a proper value, so only a pending exception makes it a failure, such as an
        // int too large for a double.
        if (d == -1.0 && ZvErr_Occurred()) return -1;
        *out = {d, 0.0};
        return 1;
    }
    if (ZvFloat_Check(o)) {
        *out = {ZvFloat_AS_DOUBLE(o), 0.0};
        return 1;
    }
    // No error is set for other types: the operators answer NotImplemented, which leaves the other
    // operand's type its turn.
    return 0;
}

// Declares a and b in the calling function and fills them from v and w. It can return from that
// function, with nullptr on an error or NotImplemented for a foreign operand, so it must stand
// before anything that would need releasing. v is converted first, and w is not looked at when v
// fails.
#define COMPLEX_OPERANDS(v, w, a, b)                                  \
    ZvComplexValue a, b;                                              \
    {                                                                 \
        int ca_ = to_complex(v, &a);                                  \
        if (ca_ <= 0) {                                               \
            if (ca_ < 0) return nullptr;                              \
            Zv_RETURN_NOTIMPLEMENTED;                                 \
        }                                                             \
        int cb_ = to_complex(w, &b);                                  \
        if (cb_ <= 0) {                                               \
            if (cb_ < 0) return nullptr;                              \
            Zv_RETURN_NOTIMPLEMENTED;                                 \
        }                                                             \
    }

// ---- Slots ----------------------------------------------------------------------------

void complex_dealloc(ZvObject* o) { Zv_TYPE(o)->tp_free(o); }

ZvObject* complex_add(ZvObject* v, ZvObject* w) {
    COMPLEX_OPERANDS(v, w, a, b);
    // Results are always of the exact complex type, also when an operand is an instance of a
    // subclass.
    return ZvComplex_FromCComplex(_Zv_c_sum(a, b));
}

ZvObject* complex_sub(ZvObject* v, ZvObject* w) {
    COMPLEX_OPERANDS(v, w, a, b);
    return ZvComplex_FromCComplex(_Zv_c_diff(a, b));
}

ZvObject* complex_mul(ZvObject* v, ZvObject* w) {
    COMPLEX_OPERANDS(v, w, a, b);
    return ZvComplex_FromCComplex(_Zv_c_prod(a, b));
}

ZvObject* complex_div(ZvObject* v, ZvObject* w) {
    COMPLEX_OPERANDS(v, w, a, b);
    // _Zv_c_quot sets errno only on failure, so a stale EDOM from earlier code would otherwise
    // look like a division by zero.
    errno = 0;
    ZvComplexValue q = _Zv_c_quot(a, b);
    if (errno == EDOM) {
        ZvErr_SetString(ZvExc_ZeroDivisionError, "complex division");
        return nullptr;
    }
    return ZvComplex_FromCComplex(q);
}

// This slot and the two after it raise instead of declining, without looking at the operands, so
// the user gets a message about complex numbers rather than a general one about operand types.
ZvObject* complex_remainder(ZvObject*, ZvObject*) {
    ZvErr_SetString(ZvExc_TypeError, "can't mod complex numbers.");
    return nullptr;
}

ZvObject* complex_divmod(ZvObject*, ZvObject*) {
    ZvErr_SetString(ZvExc_TypeError, "can't take floor or mod of complex number.");
    return nullptr;
}

ZvObject* complex_int_div(ZvObject*, ZvObject*) {
    ZvErr_SetString(ZvExc_TypeError, "can't take floor of complex number.");
    return nullptr;
}

ZvObject* complex_pow(ZvObject* v, ZvObject* w, ZvObject* z) {
    COMPLEX_OPERANDS(v, w, a, b);
    // z is None for the two-argument form; a modulus has no meaning here. The operands are
    // converted first, so a foreign operand still gets NotImplemented rather than this error.
    if (z != Zv_None) {
        ZvErr_SetString(ZvExc_ValueError, "complex modulo");
        return nullptr;
    }
    errno = 0;
    ZvComplexValue p;
    // An integral exponent goes through repeated multiplication. The range is checked
    // before the conversion to long, which is undefined for a NaN, an infinity or a
    // value beyond 2**63.
    if (b.imag == 0.0 && std::isfinite(b.real) && std::fabs(b.real) < 9223372036854775808.0 &&
        double(static_cast<long>(b.real)) == b.real) {
        // Small whole powers come out free of the rounding of sines and cosines: (1+2j)**2 is
        // exactly -3+4j. An exponent such as 0.5 takes the polar form.
        p = c_powi(a, static_cast<long>(b.real));
    } else {
        p = _Zv_c_pow(a, b);
    }
    // The result, not the math library's errno, decides about overflow: an infinite part counts as
    // one unless EDOM was set, while an ERANGE with no infinite part, as after an underflow to
    // zero, is dropped.
    if (std::isinf(p.real) || std::isinf(p.imag)) {
        if (errno == 0) errno = ERANGE;
    } else if (errno == ERANGE) {
        errno = 0;
    }
    if (errno == EDOM) {
        ZvErr_SetString(ZvExc_ZeroDivisionError, "0.0 to a negative or complex power");
        return nullptr;
    }
    if (errno == ERANGE) {
        ZvErr_SetString(ZvExc_OverflowError, "complex exponentiation");
        return nullptr;
    }
    return ZvComplex_FromCComplex(p);
}

ZvObject* complex_neg(ZvObject* v) { return ZvComplex_FromCComplex(_Zv_c_neg(value_of(v))); }

ZvObject* complex_pos(ZvObject* v) {
    // A value cannot change, so an exact complex can be shared as its own result. An instance of a
    // subclass is turned into a plain complex instead.
    if (ZvComplex_CheckExact(v)) {
        Zv_INCREF(v);
        return v;
    }
    return ZvComplex_FromCComplex(value_of(v));
}

ZvObject* complex_abs(ZvObject* v) {
    double h = _Zv_c_abs(value_of(v));
    // Only the errno just set by _Zv_c_abs tells an overflow from a length that is truly infinite.
    if (errno == ERANGE) {
        ZvErr_SetString(ZvExc_OverflowError, "absolute value too large");
        return nullptr;
    }
    return ZvFloat_FromDouble(h);
}

int complex_bool(ZvObject* v) { return value_of(v).real != 0.0 || value_of(v).imag != 0.0; }

ZvObject* complex_int(ZvObject*) {
    ZvErr_SetString(ZvExc_TypeError, "can't convert complex to int");
    return nullptr;
}

ZvObject* complex_float(ZvObject*) {
    ZvErr_SetString(ZvExc_TypeError, "can't convert complex to float");
    return nullptr;
}

Zv_hash_t complex_hash(ZvObject* v) {
    Zv_hash_t hr = _Zv_HashDouble(value_of(v).real);
    // -1 is the hash slots' mark for an error, never a proper hash.
    if (hr == -1) return -1;
    Zv_hash_t hi = _Zv_HashDouble(value_of(v).imag);
    if (hi == -1) return -1;
    // Wrapping arithmetic: a zero imaginary part leaves the hash of the real part.
    Zv_hash_t combined = Zv_hash_t(uint64_t(hr) + uint64_t(1000003) * uint64_t(hi));
    // -1 is reserved for errors, so a combination that happens to give it is moved to -2. Complex
    // numbers with a zero imaginary part keep the hash of the equal float, which lets either find
    // the other in a dict.
    return combined == -1 ? -2 : combined;
}

ZvObject* complex_richcompare(ZvObject* v, ZvObject* w, int op) {
    COMPLEX_OPERANDS(v, w, a, b);
    // Checked after the conversion, so ordering against a foreign type answers NotImplemented and
    // only ordering against a number raises here.
    if (op != ZV_CMP_EQUAL && op != ZV_CMP_NOT_EQUAL) {
        ZvErr_SetString(ZvExc_TypeError, "no ordering relation is defined for complex numbers");
        return nullptr;
    }
    bool equal = a.real == b.real && a.imag == b.imag;
    // One test serves both operators: for != the right side is false, so the answer is true
    // exactly when equal is false. A NaN part makes equal false, even for an object compared with
    // itself.
    return ZvBool_FromLong(equal == (op == ZV_CMP_EQUAL));
}

ZvObject* complex_conjugate(ZvObject* v, ZvObject*) {
    return ZvComplex_FromDoubles(value_of(v).real, -value_of(v).imag);
}

// Gives copying and pickling the arguments to rebuild the number with: two plain floats, which
// complex_new takes as real and imag.
ZvObject* complex_getnewargs(ZvObject* v, ZvObject*) {
    Ref re = Ref::steal(ZvFloat_FromDouble(value_of(v).real));
    if (!re) return nullptr;
    Ref im = Ref::steal(ZvFloat_FromDouble(value_of(v).imag));
    if (!im) return nullptr;
    return ZvTuple_Pack(2, re.get(), im.get());
}

ZvObject* complex__format__(ZvObject* self, ZvObject* args) {
    ZvObject* spec;
    if (!zv::unpack_positional("__format__", args, 1, 1, &spec)) return nullptr;
    if (!ZvUnicode_Check(spec)) {
        ZvErr_Format(ZvExc_TypeError, "__format__() argument 1 must be str, not %.50s",
                     spec == Zv_None ? "None" : Zv_TYPE(spec)->tp_name);
        return nullptr;
    }
    return _ZvComplex_FormatAdvanced(self, ZvUnicode_AS_UNICODE(spec), ZvUnicode_GET_SIZE(spec));
}

// ---- Text -----------------------------------------------------------------------------

// A real part of +0.0 is left out: 1j, but (-0+1j). Integral parts get no ".0".
ZvObject* complex_format(ZvObject* v, int precision, char code) {
    const ZvComplexValue& c = value_of(v);
    char* re = nullptr;
    const char* lead = "";
    const char* tail = "";
    // -0.0 == 0.0 holds, so the sign bit has to be asked for separately. re stays null when the
    // real part is left out, and the steps below use that as their flag.
    if (!(c.real == 0.0 && !std::signbit(c.real))) {
        re = ZvOS_double_to_string(c.real, code, precision, 0, nullptr);
        if (!re) {
            if (!ZvErr_Occurred()) ZvErr_NoMemory();
            return nullptr;
        }
        lead = "(";
        tail = ")";
    }
    // After a real part the sign must always be written, as it is what joins the two: 1 and 2 give
    // (1+2j). Alone, a positive imaginary part goes without it, as in 2j.
    char* im = ZvOS_double_to_string(c.imag, code, precision, re ? ZV_FLOAT_TEXT_SIGN : 0, nullptr);
    if (!im) {
        ZvMem_Free(re);
        if (!ZvErr_Occurred()) ZvErr_NoMemory();
        return nullptr;
    }
    // The bytes beyond the texts are one for the j and two that cover the terminator with one to
    // spare.
    size_t size = std::strlen(lead) + (re ? std::strlen(re) : 0) + std::strlen(im) + 1 + std::strlen(tail) + 2;
    char* buf = static_cast<char*>(ZvMem_Malloc(size));
    ZvObject* result = nullptr;
    if (!buf) {
        ZvErr_NoMemory();
    } else {
        std::snprintf(buf, size, "%s%s%sj%s", lead, re ? re : "", im, tail);
        result = ZvUnicodeUCS2_FromString(buf);
        ZvMem_Free(buf);
    }
    ZvMem_Free(re);
    ZvMem_Free(im);
    return result;
}

ZvObject* complex_repr(ZvObject* v) { return complex_format(v, 0, 'r'); }
ZvObject* complex_str(ZvObject* v) { return complex_format(v, 12, 'g'); }

// ---- Construction ---------------------------------------------------------------------

ZvObject* complex_subtype_from_doubles(ZvTypeInstance* type, double real, double imag) {
    // Allocates through the type itself, as an instance of a subclass can be larger than a plain
    // complex. Returns nullptr with the allocator's error when that fails.
    ZvObject* o = type->tp_allocate(type, 0);
    if (o) value_of(o) = {real, imag};
    return o;
}

// The cast keeps a char above 127 from becoming a negative index into the table.
bool is_space(char c) { return (_Zv_ctype_table[static_cast<unsigned char>(c)] & ZV_CTF_SPACE) != 0; }

[[gnu::cold]] ZvObject* malformed() {
    ZvErr_SetString(ZvExc_ValueError, "complex() arg is a malformed string");
    return nullptr;
}

// Reads a number at s; false with *end == s when there is none (its ValueError cleared),
// false with an error kept for any other failure.
bool read_double(const char* s, char** end, double* out, bool* failed) {
    *failed = false;
    double x = ZvOS_string_to_double(s, end, nullptr);
    // -1.0 is a valid number as well, so the exception decides.
    if (x == -1.0 && ZvErr_Occurred()) {
        if (!ZvErr_ExceptionMatches(ZvExc_ValueError)) {
            *failed = true;
            return false;
        }
        // Having no number here is not yet an error: in "j" or "1+j" the caller goes on with an
        // implied 1.
        ZvErr_Clear();
        *end = const_cast<char*>(s);
        return false;
    }
    *out = x;
    return true;
}

// Accepts a real part, an imaginary part or both, with optional brackets and with spaces at the
// ends and just inside the brackets, but none around the inner sign. Forms such as "3", "2j",
// "-j", "1+j" and "(3-4j)" pass. s moves along as parts are read, and the text counts only if s
// ends exactly at its end.
ZvObject* complex_subtype_from_string(ZvTypeInstance* type, ZvObject* v) {
    char buffer[256];
    const char* s;
    Zv_ssize_t len;
    if (ZvUnicode_Check(v)) {
        // Leaves room for the terminator: at most 255 characters fit.
        if (ZvUnicode_GET_SIZE(v) >= Zv_ssize_t(sizeof buffer)) {
            ZvErr_SetString(ZvExc_ValueError, "complex() literal too large to convert");
            return nullptr;
        }
        if (ZvUnicodeUCS2_EncodeDecimal(ZvUnicode_AS_UNICODE(v), ZvUnicode_GET_SIZE(v), buffer, nullptr) < 0)
            return nullptr;
        s = buffer;
        len = Zv_ssize_t(std::strlen(buffer));
    } else {
        const char* data;
        if (ZvObject_AsCharBuffer(v, &data, &len) < 0) {
            ZvErr_SetString(ZvExc_TypeError, "complex() arg is not a string");
            return nullptr;
        }
        // The parser needs a terminated text; a longer buffer cannot be a literal here.
        if (len >= Zv_ssize_t(sizeof buffer)) {
            ZvErr_SetString(ZvExc_ValueError, "complex() literal too large to convert");
            return nullptr;
        }
        std::memcpy(buffer, data, size_t(len));
        buffer[len] = '\0';
        s = buffer;
    }
    const char* start = s;
    while (is_space(*s)) s++;
    bool bracket = false;
    if (*s == '(') {
        bracket = true;
        s++;
        while (is_space(*s)) s++;
    }
    double x = 0.0, y = 0.0, z;
    char* end;
    bool failed;
    // The first number may be the real or the imaginary part; only the character after it tells
    // which.
    if (!read_double(s, &end, &z, &failed)) {
        if (failed) return nullptr;
        // A bare imaginary unit, optionally signed.
        y = 1.0;
        if (*s == '+') {
            s++;
        } else if (*s == '-') {
            y = -1.0;
            s++;
        }
        if (*s != 'j' && *s != 'J') return malformed();
        s++;
    } else {
        s = end;
        // A sign after the first number makes that the real part. The second read starts at the
        // sign, so for "3-4j" it yields -4 directly.
        if (*s == '+' || *s == '-') {
            x = z;
            if (!read_double(s, &end, &y, &failed)) {
                if (failed) return nullptr;
                // A sign with no digits after it, as in "1-j", stands for 1 or -1. Only the sign
                // is stepped over, so the j must follow at once.
                y = *s == '+' ? 1.0 : -1.0;
                s++;
            } else {
                s = end;
            }
            if (*s != 'j' && *s != 'J') return malformed();
            s++;
        } else if (*s == 'j' || *s == 'J') {
            y = z;
            s++;
        } else {
            x = z;
        }
    }
    while (is_space(*s)) s++;
    if (bracket) {
        if (*s != ')') return malformed();
        s++;
        while (is_space(*s)) s++;
    }
    // Anything left over, as in "1 2" or "3j4", leaves s short of the end.
    if (s - start != len) return malformed();
    return complex_subtype_from_doubles(type, x, y);
}

// A type without any number slots has a null tp_number_slots, hence the two steps.
bool has_float_slot(ZvObject* o) {
    ZvNumberSlots* nb = Zv_TYPE(o)->tp_number_slots;
    return nb && nb->nb_float;
}

ZvObject* complex_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    static const char* const kNames[] = {"real", "imag"};
    ZvObject* a[2];
    if (!zv::unpack_keywords("complex", args, kwargs, kNames, 2, a)) return nullptr;
    // A missing first argument counts as False, so complex() is 0j. i stays null when no second
    // argument was given.
    ZvObject* r = a[0] ? a[0] : Zv_False;
    ZvObject* i = a[1];
    // Only the exact type may hand back its argument: complex called on an instance of a subclass,
    // or a subclass called on a complex, must make a new object.
    if (ZvComplex_CheckExact(r) && !i && type == &ZvComplex_Type) {
        Zv_INCREF(r);
        return r;
    }
    if (ZvUnicode_Check(r)) {
        if (i) {
            ZvErr_SetString(ZvExc_TypeError, "complex() can't take second arg if first is a string");
            return nullptr;
        }
        return complex_subtype_from_string(type, r);
    }
    if (i && ZvUnicode_Check(i)) {
        ZvErr_SetString(ZvExc_TypeError, "complex() second arg can't be a string");
        return nullptr;
    }

    // __complex__ is looked up on the object itself, instance attributes included.
    static ZvObject* complex_name = nullptr;
    if (!complex_name && !(complex_name = ZvUnicode_InternFromString("__complex__"))) return nullptr;
    // Owns the result of __complex__ for the rest of the function, since r only borrows it.
    Ref converted;
    if (!ZvFloat_CheckExact(r) && !ZvLong_CheckExact(r) && !ZvComplex_CheckExact(r)) {
        Ref method = Ref::steal(ZvObject_GetAttr(r, complex_name));
        if (!method) {
            ZvErr_Clear();
        } else {
            Ref empty = Ref::steal(ZvTuple_New(0));
            if (!empty) return nullptr;
            converted = Ref::steal(ZvEval_CallObjectWithKeywords(method.get(), empty.get(), nullptr));
            if (!converted) return nullptr;
            r = converted.get();
        }
    }

    // Complex objects pass this test too, because their nb_float slot exists even though it
    // raises; they are read directly below, before that slot could be called.
    if (!has_float_slot(r) || (i && !has_float_slot(i))) {
        ZvErr_SetString(ZvExc_TypeError, "complex() argument must be a string or a number");
        return nullptr;
    }
    ZvComplexValue cr, ci = {0.0, 0.0};
    bool cr_is_complex = false, ci_is_complex = false;
    if (ZvComplex_Check(r)) {
        cr = value_of(r);
        cr_is_complex = true;
    } else {
        Ref f = Ref::steal(zv::float_of_number(r));
        if (!f) return nullptr;
        // A conversion hook can return any object, so its type is checked before the value is
        // read.
        if (!ZvFloat_Check(f.get())) {
            ZvErr_SetString(ZvExc_TypeError, "float(r) didn't return a float");
            return nullptr;
        }
        cr = {ZvFloat_AsDouble(f.get()), 0.0};
    }
    if (i) {
        if (ZvComplex_Check(i)) {
            ci = value_of(i);
            ci_is_complex = true;
        } else {
            // has_float_slot was checked above, so neither pointer can be null here.
            Ref f = Ref::steal(Zv_TYPE(i)->tp_number_slots->nb_float(i));
            if (!f) return nullptr;
            ci.real = ZvFloat_AsDouble(f.get());
            if (ci.real == -1.0 && ZvErr_Occurred()) return nullptr;
        }
    }
    // The result is r + i*1j, and a complex i brings its own imaginary part into the real one. For
    // complex(1+2j, 3+4j) the real part is 1 - 4 = -3 and the imaginary part 3 + 2 = 5. The flags
    // skip needless sums: adding 0.0 would turn an imaginary part of -0.0 into 0.0.
    if (ci_is_complex) cr.real -= ci.imag;
    if (cr_is_complex) ci.real += cr.imag;
    return complex_subtype_from_doubles(type, cr.real, ci.real);
}

// ---- The type record ------------------------------------------------------------------

ZvNumberSlots complex_as_number = {
    .nb_add = complex_add,
    .nb_sub = complex_sub,
    .nb_mul = complex_mul,
    .nb_mod = complex_remainder,
    .nb_divmod = complex_divmod,
    .nb_pow = complex_pow,
    .nb_neg = complex_neg,
    .nb_pos = complex_pos,
    .nb_abs = complex_abs,
    .nb_bool = complex_bool,
    .nb_int = complex_int,
    .nb_float = complex_float,
    .nb_floordiv = complex_int_div,
    .nb_truediv = complex_div,
};

ZvMethodEntry complex_methods[] = {
    {"conjugate", complex_conjugate, METH_NO_ARGS,
     "complex.conjugate() -> complex\n\nReturns the complex conjugate of its argument. (3-4j).conjugate() == 3+4j."},
    {"__getnewargs__", complex_getnewargs, METH_NO_ARGS, nullptr},
    {"__format__", complex__format__, METH_POSITIONAL,
     "complex.__format__() -> str\n\nConverts to a string according to format_spec."},
    {nullptr, nullptr, 0, nullptr},
};

// The attributes are read straight from the object's two doubles. They must stay read-only:
// complex_pos and complex_new share objects, and the hash depends on the value.
ZvMemberEntry complex_members[] = {
    {"real", ZV_MEMBER_DOUBLE, offsetof(ZvComplexInstance, value.real), ZV_MEMBER_READONLY,
     "the real part of a complex number"},
    {"imag", ZV_MEMBER_DOUBLE, offsetof(ZvComplexInstance, value.imag), ZV_MEMBER_READONLY,
     "the imaginary part of a complex number"},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

extern "C" {

ZvTypeInstance ZvComplex_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "complex",
    .tp_basicsize = sizeof(ZvComplexInstance),
    .tp_itemsize = 0,
    .tp_destroy = complex_dealloc,
    .tp_repr = complex_repr,
    .tp_number_slots = &complex_as_number,
    .tp_hash = complex_hash,
    .tp_str = complex_str,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "complex(real[, imag]) -> complex number\n\n"
              "Create a complex number from a real part and an optional imaginary part.\n"
              "This is equivalent to (real + imag*1j) where imag defaults to 0.",
    .tp_richcompare = complex_richcompare,
    .tp_method_entries = complex_methods,
    .tp_member_entries = complex_members,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = complex_new,
    .tp_free = ZvObject_Free,
};
// The two doubles take 16 of these bytes and the object head the other 16.
static_assert(sizeof(ZvComplexInstance) == 32);

// Makes an object of the exact complex type and returns a new reference, or nullptr with
// MemoryError set. The arithmetic slots return their results through here.
ZvObject* ZvComplex_FromCComplex(ZvComplexValue c) {
    void* mem = ZvObject_Malloc(sizeof(ZvComplexInstance));
    if (!mem) return ZvErr_NoMemory();
    ZvObject* o = ZvObject_Init(static_cast<ZvObject*>(mem), &ZvComplex_Type);
    value_of(o) = c;
    return o;
}

ZvObject* ZvComplex_FromDoubles(double real, double imag) { return ZvComplex_FromCComplex({real, imag}); }

// Anything but a complex goes through ZvFloat_AsDouble, so a -1.0 from here needs a look at
// ZvErr_Occurred.
double ZvComplex_RealAsDouble(ZvObject* o) {
    if (ZvComplex_Check(o)) return value_of(o).real;
    return ZvFloat_AsDouble(o);
}

double ZvComplex_ImagAsDouble(ZvObject* o) {
    if (ZvComplex_Check(o)) return value_of(o).imag;
    // Given for any other object, without a check that it is a number and without an error.
    return 0.0;
}

// On failure the value is -1.0+0j with an exception set; as that is also a valid number, callers
// must ask ZvErr_Occurred. A complex is read directly, then the type's __complex__ is tried, then
// the conversion to float.
ZvComplexValue ZvComplex_AsCComplex(ZvObject* o) {
    constexpr ZvComplexValue kError = {-1.0, 0.0};
    if (ZvComplex_Check(o)) return value_of(o);
    static ZvObject* complex_name = nullptr;
    if (!complex_name && !(complex_name = ZvUnicodeUCS2_FromString("__complex__"))) return kError;
    // Looked up on the type, so instance attributes do not count here, unlike in complex_new. The
    // function found is not bound to o, which is why o is passed as its argument.
    ZvObject* method = _ZvType_Lookup(Zv_TYPE(o), complex_name);
    if (method) {
        Ref res = Ref::steal(ZvObject_CallFunctionObjArgs(method, o, nullptr));
        if (!res) return kError;
        if (!ZvComplex_Check(res.get())) {
            ZvErr_SetString(ZvExc_TypeError, "__complex__ should return a complex object");
            return kError;
        }
        return value_of(res.get());
    }
    return {ZvFloat_AsDouble(o), 0.0};
}

}  // extern "C"
