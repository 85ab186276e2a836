// State and helpers shared by the files of the float type: the platform byte layouts of
// binary64 and binary32 (as detected at start-up and as in force; float.__setformat__ may
// switch a layout to "unknown", which makes packing take its portable path), the operand
// conversion of the number slots, and the exact-conversion methods of float_exact.cpp.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "zelvan.h"

namespace zv {

struct FloatFormats {
    int detected_double;
    int detected_float;
    int double_format;
    int float_format;
};

extern FloatFormats float_formats;

// Free exact float records, chained through their type field (the float type's
// destructor puts them here); float_fill_free_list adds a chunk of fresh ones.
extern ZvFloatInstance* float_free_list;
ZvFloatInstance* float_fill_free_list();

// The square root of a positive finite a when it is certainly pow(a, 0.5), with *r set; false
// when pow must decide. The root s is the double nearest the exact root t, and the libm's
// pow is within 0.54 of a unit in the last place of t, so that pow returns s whenever every
// other double lies farther than that from t: when t is within 0.4 of a unit of s (the
// residual s*s - a, exact from one fused multiply-add, is near 2*s*(s - t)) and s is not a
// power of two (whose lower neighbour is half a unit away).
inline bool certain_square_root(double a, double* r) {
    // Below this the residual would lose bits to underflow.
    if (!(a >= 0x1p-900)) return false;
    double s = std::sqrt(a);
    uint64_t bits;
    std::memcpy(&bits, &s, sizeof bits);
    if ((bits & 0x000fffffffffffffULL) == 0) return false;
    // The unit in the last place of s.
    uint64_t unit_bits = (bits & 0x7ff0000000000000ULL) - (52ULL << 52);
    double unit;
    std::memcpy(&unit, &unit_bits, sizeof unit);
    // Rounding to nearest, as the bound and the residual assume (a native call may have set
    // another mode): only then does a quarter unit either side of s round back to s.
    double quarter = unit * 0.25;
    if ((s + quarter) - (s - quarter) != 0.0) return false;
    if (!(std::fabs(std::fma(s, s, -a)) <= 0.8 * s * unit)) return false;
    *r = s;
    return true;
}

// a ** b when the float slot would give pow()'s result unchanged: a positive finite base, a
// finite exponent and a power far from overflow and underflow. True with *r set; false
// leaves the case to the slot (errors, complex results, values near the limits).
inline bool plain_float_power(double a, double b, double* r) {
    if (!(a > 0.0) || !std::isfinite(a) || !std::isfinite(b)) return false;
    if (b == 0.5 && certain_square_root(a, r)) return true;
    *r = std::pow(a, b);
    return *r > 1e-300 && *r < 1e300;
}

// A new exact float: the allocation behind ZvFloat_FromDouble, inlined into the slots and
// the evaluation loop.
inline ZvObject* new_float(double x) {
    ZvFloatInstance* r = float_free_list;
    if (!r) [[unlikely]] {
        r = float_fill_free_list();
        if (!r) return nullptr;
    }
    float_free_list = reinterpret_cast<ZvFloatInstance*>(Zv_TYPE(r));
    Zv_TYPE(r) = &ZvFloat_Type;
    r->value = x;
    _Zv_NewReference(reinterpret_cast<ZvObject*>(r));
    return reinterpret_cast<ZvObject*>(r);
}

// Releases an exact float, as the float type's destructor would.
inline void float_release(ZvObject* o) {
#ifdef ZV_TESTING
    Zv_DECREF(o);
#else
    if (--o->refcount == 0) {
        Zv_TYPE(o) = reinterpret_cast<ZvTypeInstance*>(float_free_list);
        float_free_list = reinterpret_cast<ZvFloatInstance*>(o);
    }
#endif
}

// The layout codes of this machine, found by looking at the bytes of known values.
void detect_float_formats();

// Operand of a binary number slot: 1 with *out set (a float, or an int rounded to the
// nearest double), 0 when the slot should decline, -1 with an error (an int beyond the
// double range).
inline int float_operand(ZvObject* o, double* out) {
    if (ZvFloat_CheckExact(o)) [[likely]] {
        *out = ZvFloat_AS_DOUBLE(o);
        return 1;
    }
    if (ZvLong_Check(o)) {
        double d = ZvLong_AsDouble(o);
        if (d == -1.0 && ZvErr_Occurred()) return -1;
        *out = d;
        return 1;
    }
    if (ZvFloat_Check(o)) {
        *out = ZvFloat_AS_DOUBLE(o);
        return 1;
    }
    return 0;
}

ZvObject* float_str_of(ZvObject* self);

// float(o) for an object that is not a str: exact floats and ints directly, others
// through the number protocol (which reaches the same slots for them).
ZvObject* float_of_number(ZvObject* o);

// Methods with exact results (float_exact.cpp).
ZvObject* float_round(ZvObject* self, ZvObject* args);
ZvObject* float_is_integer(ZvObject* self, ZvObject*);
ZvObject* float_as_integer_ratio(ZvObject* self, ZvObject*);
ZvObject* float_hex(ZvObject* self, ZvObject*);
ZvObject* float_fromhex(ZvObject* cls, ZvObject* arg);

}  // namespace zv
