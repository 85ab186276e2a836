// The math module: real functions over libm with fixed answers for zeros, infinities
// and NaNs, libm's errno mapped onto ValueError and OverflowError, and the functions libm
// lacks: an exactly rounded sum, factorial, logarithms of ints of any size.
//
// errno is cleared before each libm call and read once right after it; where a special
// value has a fixed answer it is settled before libm runs, so no result depends on
// whether or how the C library sets errno for it.
#include "zelvan.h"
#include "mathcommon.hpp"
#include "ref.hpp"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

namespace {

using zv::Ref;
namespace mathcommon = zv::mathcommon;
using Fn1 = double (*)(double);
using Fn2 = double (*)(double, double);

// The float value of o; -1.0 with an exception set on failure. Exact floats skip the call.
inline double as_double(ZvObject* o) {
    if (ZvFloat_CheckExact(o)) [[likely]]
        return ZvFloat_AS_DOUBLE(o);
    return ZvFloat_AsDouble(o);
}

inline bool failed(double x) { return x == -1.0 && ZvErr_Occurred(); }

[[gnu::cold]] ZvObject* domain_error() {
    ZvErr_SetString(ZvExc_ValueError, "math domain error");
    return nullptr;
}

[[gnu::cold]] ZvObject* range_error() {
    ZvErr_SetString(ZvExc_OverflowError, "math range error");
    return nullptr;
}

// err is the errno left by computing r, non-zero. true when an exception was set; false
// when r stands after all (an underflow is no error).
[[gnu::cold]] bool is_error(int err, double r) {
    if (err == EDOM) {
        domain_error();
        return true;
    }
    if (err == ERANGE) {
        if (std::fabs(r) < 1.0) return false;
        range_error();
        return true;
    }
    errno = err;
    ZvErr_SetFromErrno(ZvExc_ValueError);
    return true;
}

// The ending the two-argument functions share: r, unless err reports an error.
ZvObject* float_result(int err, double r) {
    if (err != 0 && is_error(err, r)) return nullptr;
    return ZvFloat_FromDouble(r);
}

// One argument through F. A NaN from a non-NaN is a domain error; an infinity from a
// finite argument is an overflow when CanOverflow, else a pole and so a domain error.
template <Fn1 F, bool CanOverflow, ZvObject* (*Convert)(double)>
ZvObject* math_1(ZvObject* arg) {
    double x = as_double(arg);
    if (failed(x)) return nullptr;
    errno = 0;
    double r = F(x);
    int err = errno;
    if (std::isnan(r)) {
        if (!std::isnan(x)) return domain_error();
    } else if (std::isinf(r)) {
        if (std::isfinite(x)) return CanOverflow ? range_error() : domain_error();
    } else if (err != 0 && is_error(err, r)) {
        return nullptr;
    }
    return Convert(r);
}

template <Fn1 F, bool CanOverflow = false>
ZvObject* func_1(ZvObject*, ZvObject* arg) {
    return math_1<F, CanOverflow, ZvFloat_FromDouble>(arg);
}

// Unpacks (x, y) as floats under name.
bool two_doubles(ZvObject* args, const char* name, double* x, double* y) {
    ZvObject *ox, *oy;
    if (!ZvArg_UnpackTuple(args, name, 2, 2, &ox, &oy)) return false;
    *x = as_double(ox);
    if (failed(*x)) return false;
    *y = as_double(oy);
    return !failed(*y);
}

template <Fn2 F>
ZvObject* math_2(ZvObject* args, const char* name) {
    double x, y;
    if (!two_doubles(args, name, &x, &y)) return nullptr;
    errno = 0;
    double r = F(x, y);
    int err = errno;
    if (std::isnan(r))
        err = std::isnan(x) || std::isnan(y) ? 0 : EDOM;
    else if (std::isinf(r))
        err = std::isfinite(x) && std::isfinite(y) ? ERANGE : 0;
    return float_result(err, r);
}

// log and log10 with the special values settled first; the caller has cleared errno.
template <Fn1 F>
double m_log(double x) {
    if (std::isfinite(x)) {
        if (x > 0.0) return F(x);
        errno = EDOM;
        return x == 0.0 ? -HUGE_VAL : NAN;
    }
    if (std::isnan(x) || x > 0.0) return x;
    errno = EDOM;
    return NAN;
}

constexpr Fn1 kLog = m_log<static_cast<Fn1>(std::log)>;
constexpr Fn1 kLog10 = m_log<static_cast<Fn1>(std::log10)>;

// An int of any size is read as x * 2**(30 e), so its logarithm never overflows.
template <Fn1 F>
ZvObject* loghelper(ZvObject* arg) {
    if (ZvLong_Check(arg)) {
        int e;
        double x = _ZvLong_AsScaledDouble(arg, &e);
        if (failed(x)) return nullptr;
        if (x <= 0.0) return domain_error();
        return ZvFloat_FromDouble(F(x) + (e * 30.0) * F(2.0));
    }
    return math_1<F, false, ZvFloat_FromDouble>(arg);
}

// ---- Module functions -----------------------------------------------------------------

ZvObject* math_atan2(ZvObject*, ZvObject* args) { return math_2<mathcommon::atan2>(args, "atan2"); }
ZvObject* math_copysign(ZvObject*, ZvObject* args) {
    return math_2<static_cast<Fn2>(std::copysign)>(args, "copysign");
}

// The interned name, made on first use and kept for the life of the process.
ZvObject* cached_name(ZvObject** slot, const char* text) {
    if (!*slot) *slot = ZvUnicode_InternFromString(text);
    return *slot;
}

// The method found along the type is called unbound with the argument itself as its one
// argument (never splatted, even when the argument is a tuple).
template <Fn1 F>
ZvObject* rounding(ZvObject* arg, ZvObject** slot, const char* text) {
    ZvObject* name = cached_name(slot, text);
    if (!name) return nullptr;
    if (ZvObject* method = _ZvType_Lookup(Zv_TYPE(arg), name))
        return ZvObject_CallFunctionObjArgs(method, arg, nullptr);
    return math_1<F, false, ZvLong_FromDouble>(arg);
}

ZvObject* ceil_name = nullptr;
ZvObject* floor_name = nullptr;
ZvObject* trunc_name = nullptr;

ZvObject* math_ceil(ZvObject*, ZvObject* arg) {
    return rounding<static_cast<Fn1>(std::ceil)>(arg, &ceil_name, "__ceil__");
}
ZvObject* math_floor(ZvObject*, ZvObject* arg) {
    return rounding<static_cast<Fn1>(std::floor)>(arg, &floor_name, "__floor__");
}

ZvObject* math_trunc(ZvObject*, ZvObject* arg) {
    ZvTypeInstance* type = Zv_TYPE(arg);
    if (!type->tp_dict && ZvType_Ready(type) < 0) return nullptr;
    ZvObject* name = cached_name(&trunc_name, "__trunc__");
    if (!name) return nullptr;
    ZvObject* method = _ZvType_Lookup(type, name);
    if (!method) return ZvErr_Format(ZvExc_TypeError, "type %.100s doesn't define __trunc__ method", type->tp_name);
    return ZvObject_CallFunctionObjArgs(method, arg, nullptr);
}

ZvObject* math_degrees(ZvObject*, ZvObject* arg) {
    double x = as_double(arg);
    if (failed(x)) return nullptr;
    return ZvFloat_FromDouble(x * 57.29577951308232);
}

ZvObject* math_radians(ZvObject*, ZvObject* arg) {
    double x = as_double(arg);
    if (failed(x)) return nullptr;
    return ZvFloat_FromDouble(x * 0.017453292519943295);
}

ZvObject* math_isinf(ZvObject*, ZvObject* arg) {
    double x = as_double(arg);
    if (failed(x)) return nullptr;
    return ZvBool_FromLong(std::isinf(x));
}

ZvObject* math_isnan(ZvObject*, ZvObject* arg) {
    double x = as_double(arg);
    if (failed(x)) return nullptr;
    return ZvBool_FromLong(std::isnan(x));
}

ZvObject* math_fmod(ZvObject*, ZvObject* args) {
    double x, y;
    if (!two_doubles(args, "fmod", &x, &y)) return nullptr;
    if (std::isinf(y) && std::isfinite(x)) return ZvFloat_FromDouble(x);
    errno = 0;
    double r = std::fmod(x, y);
    int err = errno;
    if (std::isnan(r)) err = std::isnan(x) || std::isnan(y) ? 0 : EDOM;
    return float_result(err, r);
}

// An infinity wins over a NaN; the rest is math_2's checking of libm's hypot.
double m_hypot(double x, double y) {
    if (std::isinf(x)) return std::fabs(x);
    if (std::isinf(y)) return std::fabs(y);
    return std::hypot(x, y);
}

ZvObject* math_hypot(ZvObject*, ZvObject* args) { return math_2<m_hypot>(args, "hypot"); }

// pow with an infinite or NaN operand, answered without libm; err may become EDOM.
double pow_special(double x, double y, int* err) {
    if (std::isnan(x)) return y == 0.0 ? 1.0 : x;
    if (std::isnan(y)) return x == 1.0 ? 1.0 : y;
    if (std::isinf(x)) {
        bool odd = std::isfinite(y) && std::fmod(std::fabs(y), 2.0) == 1.0;
        if (y > 0.0) return odd ? x : std::fabs(x);
        if (y == 0.0) return 1.0;
        return odd ? std::copysign(0.0, x) : 0.0;
    }
    // y is infinite.
    if (std::fabs(x) == 1.0) return 1.0;
    if (y > 0.0 && std::fabs(x) > 1.0) return y;
    if (y < 0.0 && std::fabs(x) < 1.0) {
        if (x == 0.0) *err = EDOM;
        return -y;
    }
    return 0.0;
}

ZvObject* math_pow(ZvObject*, ZvObject* args) {
    double x, y;
    if (!two_doubles(args, "pow", &x, &y)) return nullptr;
    int err = 0;
    double r;
    if (!std::isfinite(x) || !std::isfinite(y)) {
        r = pow_special(x, y, &err);
    } else {
        errno = 0;
        r = std::pow(x, y);
        err = errno;
        if (std::isnan(r))
            err = EDOM;
        else if (std::isinf(r))
            err = x == 0.0 ? EDOM : ERANGE;
    }
    return float_result(err, r);
}

ZvObject* math_ldexp(ZvObject*, ZvObject* args) {
    double x;
    ZvObject* oexp;
    if (!ZvArg_ParseTuple(args, "dO:ldexp", &x, &oexp)) return nullptr;
    if (!ZvLong_Check(oexp)) {
        ZvErr_SetString(ZvExc_TypeError, "Expected an int or long as second argument to ldexp.");
        return nullptr;
    }
    long n = ZvLong_AsLong(oexp);
    if (n == -1 && ZvErr_Occurred()) {
        if (!ZvErr_ExceptionMatches(ZvExc_OverflowError)) return nullptr;
        // Any exponent this far out gives an infinity or a zero: clip it.
        ZvErr_Clear();
        n = _ZvLong_Sign(oexp) < 0 ? LONG_MIN : LONG_MAX;
    }
    double r;
    int err = 0;
    if (x == 0.0 || !std::isfinite(x)) {
        r = x;
    } else if (n > INT_MAX) {
        r = std::copysign(HUGE_VAL, x);
        err = ERANGE;
    } else if (n < INT_MIN) {
        r = std::copysign(0.0, x);
    } else {
        errno = 0;
        r = std::ldexp(x, static_cast<int>(n));
        err = std::isinf(r) ? ERANGE : errno;
    }
    return float_result(err, r);
}

ZvObject* math_frexp(ZvObject*, ZvObject* arg) {
    double x = as_double(arg);
    if (failed(x)) return nullptr;
    int i = 0;
    if (!std::isnan(x) && !std::isinf(x) && x != 0.0) x = std::frexp(x, &i);
    return Zv_BuildValue("(di)", x, i);
}

ZvObject* math_modf(ZvObject*, ZvObject* arg) {
    double x = as_double(arg);
    if (failed(x)) return nullptr;
    if (std::isinf(x)) return Zv_BuildValue("(dd)", std::copysign(0.0, x), x);
    if (std::isnan(x)) return Zv_BuildValue("(dd)", x, x);
    errno = 0;
    double whole;
    double frac = std::modf(x, &whole);
    return Zv_BuildValue("(dd)", frac, whole);
}

ZvObject* math_log(ZvObject*, ZvObject* args) {
    ZvObject *arg, *base = nullptr;
    if (!ZvArg_UnpackTuple(args, "log", 1, 2, &arg, &base)) return nullptr;
    Ref num = Ref::steal(loghelper<kLog>(arg));
    if (!num || !base) return num.release();
    Ref den = Ref::steal(loghelper<kLog>(base));
    if (!den) return nullptr;
    return ZvNumber_TrueDivide(num.get(), den.get());
}

ZvObject* math_log10(ZvObject*, ZvObject* arg) { return loghelper<kLog10>(arg); }

ZvObject* math_factorial(ZvObject*, ZvObject* arg) {
    if (ZvFloat_Check(arg)) {
        double d = ZvFloat_AS_DOUBLE(arg);
        if (!(d == std::floor(d))) {
            ZvErr_SetString(ZvExc_ValueError, "factorial() only accepts integral values");
            return nullptr;
        }
    }
    long n = ZvLong_AsLong(arg);
    if (n == -1 && ZvErr_Occurred()) return nullptr;
    if (n < 0) {
        ZvErr_SetString(ZvExc_ValueError, "factorial() not defined for negative values");
        return nullptr;
    }
    Ref result = Ref::steal(ZvLong_FromLong(1));
    if (!result) return nullptr;
    for (long i = 1; i <= n; i++) {
        Ref factor = Ref::steal(ZvLong_FromLong(i));
        if (!factor) return nullptr;
        result = Ref::steal(ZvNumber_Multiply(result.get(), factor.get()));
        if (!result) return nullptr;
    }
    return result.release();
}

// ---- fsum -----------------------------------------------------------------------------

constexpr Zv_ssize_t kFsumStack = 32;

// The partial sums: kFsumStack doubles on the call's stack, moved to the raw allocator
// when they outgrow it.
class Partials {
public:
    Partials() = default;
    Partials(const Partials&) = delete;
    Partials& operator=(const Partials&) = delete;
    ~Partials() {
        if (p_ != stack_) ZvMem_Free(p_);
    }

    double* data() { return p_; }
    Zv_ssize_t capacity() const { return m_; }

    // Doubles the capacity, keeping the first n entries; false with MemoryError.
    bool grow(Zv_ssize_t n) {
        Zv_ssize_t m = m_ + m_;
        if (n >= m || m >= ZV_SSIZE_T_MAX / static_cast<Zv_ssize_t>(sizeof(double))) return no_memory();
        size_t bytes = static_cast<size_t>(m) * sizeof(double);
        double* v;
        if (p_ == stack_) {
            v = static_cast<double*>(ZvMem_Malloc(bytes));
            if (v) std::memcpy(v, p_, static_cast<size_t>(n) * sizeof(double));
        } else {
            v = static_cast<double*>(ZvMem_Realloc(p_, bytes));
        }
        if (!v) return no_memory();
        p_ = v;
        m_ = m;
        return true;
    }

private:
    [[gnu::cold]] static bool no_memory() {
        ZvErr_SetString(ZvExc_MemoryError, "math.fsum partials");
        return false;
    }

    double stack_[kFsumStack];
    double* p_ = stack_;
    Zv_ssize_t m_ = kFsumStack;
};

// Exactly rounded sum: the running total is kept as non-overlapping partials, smallest
// first, each addition exact; the partials are added from the largest at the end with a
// correction for halfway cases.
ZvObject* math_fsum(ZvObject*, ZvObject* seq) {
    Ref it = Ref::steal(ZvObject_GetIter(seq));
    if (!it) return nullptr;
    Partials partials;
    double* p = partials.data();
    Zv_ssize_t n = 0;
    double special_sum = 0.0, inf_sum = 0.0;
    while (ZvObject* item = ZvIter_Next(it.get())) {
        double x = as_double(item);
        Zv_DECREF(item);
        if (failed(x)) return nullptr;
        double xsave = x;
        Zv_ssize_t i = 0;
        for (Zv_ssize_t j = 0; j < n; j++) {
            double y = p[j];
            if (std::fabs(x) < std::fabs(y)) {
                double t = x;
                x = y;
                y = t;
            }
            double hi = x + y;
            double lo = y - (hi - x);
            if (lo != 0.0) p[i++] = lo;
            x = hi;
        }
        n = i;
        if (x == 0.0) continue;
        if (!std::isfinite(x)) {
            if (std::isfinite(xsave)) {
                ZvErr_SetString(ZvExc_OverflowError, "intermediate overflow in fsum");
                return nullptr;
            }
            // An infinity or NaN in the input: the finite partials no longer matter.
            if (std::isinf(xsave)) inf_sum += xsave;
            special_sum += xsave;
            n = 0;
        } else {
            if (n >= partials.capacity()) {
                if (!partials.grow(n)) return nullptr;
                p = partials.data();
            }
            p[n++] = x;
        }
    }
    if (ZvErr_Occurred()) return nullptr;
    if (special_sum != 0.0) {
        if (std::isnan(inf_sum)) {
            ZvErr_SetString(ZvExc_ValueError, "-inf + inf in fsum");
            return nullptr;
        }
        return ZvFloat_FromDouble(special_sum);
    }
    double hi = 0.0;
    if (n > 0) {
        double lo = 0.0;
        hi = p[--n];
        // Stop at the first inexact sum: the partials below it cannot change the
        // rounding of hi except through the halfway case handled next.
        while (n > 0) {
            double x = hi;
            double y = p[--n];
            hi = x + y;
            lo = y - (hi - x);
            if (lo != 0.0) break;
        }
        // hi + lo lies exactly halfway and rounded to even; the next partial tells on
        // which side the true sum lies.
        if (n > 0 && ((lo < 0.0 && p[n - 1] < 0.0) || (lo > 0.0 && p[n - 1] > 0.0))) {
            double y = lo * 2.0;
            double x = hi + y;
            if (y == x - hi) hi = x;
        }
    }
    return ZvFloat_FromDouble(hi);
}

// ---- Module record ----------------------------------------------------------------------



ZvMethodEntry math_methods[] = {
    {"acos", func_1<static_cast<Fn1>(std::acos)>, METH_ONE_ARG, "acos(x)\n\nReturn the arc cosine (measured in radians) of x."},
    {"acosh", func_1<static_cast<Fn1>(std::acosh)>, METH_ONE_ARG, "acosh(x)\n\nReturn the hyperbolic arc cosine (measured in radians) of x."},
    {"asin", func_1<static_cast<Fn1>(std::asin)>, METH_ONE_ARG, "asin(x)\n\nReturn the arc sine (measured in radians) of x."},
    {"asinh", func_1<static_cast<Fn1>(std::asinh)>, METH_ONE_ARG, "asinh(x)\n\nReturn the hyperbolic arc sine (measured in radians) of x."},
    {"atan", func_1<static_cast<Fn1>(std::atan)>, METH_ONE_ARG, "atan(x)\n\nReturn the arc tangent (measured in radians) of x."},
    {"atan2", math_atan2, METH_POSITIONAL,
     "atan2(y, x)\n\nReturn the arc tangent (measured in radians) of y/x.\n"
     "Unlike atan(y/x), the signs of both x and y are considered."},
    {"atanh", func_1<static_cast<Fn1>(std::atanh)>, METH_ONE_ARG, "atanh(x)\n\nReturn the hyperbolic arc tangent (measured in radians) of x."},
    {"ceil", math_ceil, METH_ONE_ARG,
     "ceil(x)\n\nReturn the ceiling of x as an int.\nThis is the smallest integral value >= x."},
    {"copysign", math_copysign, METH_POSITIONAL,
     "copysign(x, y)\n\nReturn x with the sign of y."},
    {"cos", func_1<static_cast<Fn1>(std::cos)>, METH_ONE_ARG, "cos(x)\n\nReturn the cosine of x (measured in radians)."},
    {"cosh", func_1<static_cast<Fn1>(std::cosh), true>, METH_ONE_ARG, "cosh(x)\n\nReturn the hyperbolic cosine of x."},
    {"degrees", math_degrees, METH_ONE_ARG, "degrees(x) -> converts angle x from radians to degrees"},
    {"exp", func_1<static_cast<Fn1>(std::exp), true>, METH_ONE_ARG, "exp(x)\n\nReturn e raised to the power of x."},
    {"fabs", func_1<static_cast<Fn1>(std::fabs)>, METH_ONE_ARG, "fabs(x)\n\nReturn the absolute value of the float x."},
    {"factorial", math_factorial, METH_ONE_ARG,
     "factorial(x) -> Integral\n\nFind x!. Raise a ValueError if x is negative or non-integral."},
    {"floor", math_floor, METH_ONE_ARG,
     "floor(x)\n\nReturn the floor of x as an int.\nThis is the largest integral value <= x."},
    {"fmod", math_fmod, METH_POSITIONAL,
     "fmod(x, y)\n\nReturn fmod(x, y), according to platform C.  x % y may differ."},
    {"frexp", math_frexp, METH_ONE_ARG,
     "frexp(x)\n\nReturn the mantissa and exponent of x, as pair (m, e).\n"
     "m is a float and e is an int, such that x = m * 2.**e.\n"
     "If x is 0, m and e are both 0.  Else 0.5 <= abs(m) < 1.0."},
    {"fsum", math_fsum, METH_ONE_ARG,
     "sum(iterable)\n\nReturn an accurate floating point sum of values in the iterable.\n"
     "Assumes IEEE-754 floating point arithmetic."},
    {"hypot", math_hypot, METH_POSITIONAL,
     "hypot(x, y)\n\nReturn the Euclidean distance, sqrt(x*x + y*y)."},
    {"isinf", math_isinf, METH_ONE_ARG,
     "isinf(x) -> bool\n\nCheck if float x is infinite (positive or negative)."},
    {"isnan", math_isnan, METH_ONE_ARG, "isnan(x) -> bool\n\nCheck if float x is not a number (NaN)."},
    {"ldexp", math_ldexp, METH_POSITIONAL, "ldexp(x, i)\n\nReturn x * (2**i)."},
    {"log", math_log, METH_POSITIONAL,
     "log(x[, base])\n\nReturn the logarithm of x to the given base.\n"
     "If the base not specified, returns the natural logarithm (base e) of x."},
    {"log1p", func_1<static_cast<Fn1>(std::log1p), true>, METH_ONE_ARG,
     "log1p(x)\n\nReturn the natural logarithm of 1+x (base e).\n"
     "The result is computed in a way which is accurate for x near zero."},
    {"log10", math_log10, METH_ONE_ARG, "log10(x)\n\nReturn the base 10 logarithm of x."},
    {"modf", math_modf, METH_ONE_ARG,
     "modf(x)\n\nReturn the fractional and integer parts of x.  Both results carry the sign\n"
     "of x and are floats."},
    {"pow", math_pow, METH_POSITIONAL, "pow(x, y)\n\nReturn x**y (x to the power of y)."},
    {"radians", math_radians, METH_ONE_ARG, "radians(x) -> converts angle x from degrees to radians"},
    {"sin", func_1<static_cast<Fn1>(std::sin)>, METH_ONE_ARG, "sin(x)\n\nReturn the sine of x (measured in radians)."},
    {"sinh", func_1<static_cast<Fn1>(std::sinh), true>, METH_ONE_ARG, "sinh(x)\n\nReturn the hyperbolic sine of x."},
    {"sqrt", func_1<static_cast<Fn1>(std::sqrt)>, METH_ONE_ARG, "sqrt(x)\n\nReturn the square root of x."},
    {"tan", func_1<static_cast<Fn1>(std::tan)>, METH_ONE_ARG, "tan(x)\n\nReturn the tangent of x (measured in radians)."},
    {"tanh", func_1<static_cast<Fn1>(std::tanh)>, METH_ONE_ARG, "tanh(x)\n\nReturn the hyperbolic tangent of x."},
    {"trunc", math_trunc, METH_ONE_ARG,
     "trunc(x:Real) -> Integral\n\nTruncates x to the nearest Integral toward 0. Uses the __trunc__ magic method."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef math_module = {
    ZvModuleDefHead_INIT,
    "math",
    "This module is always available.  It provides access to the\n"
    "mathematical functions defined by the C standard.",
    -1,
    math_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_math(void) {
    ZvObject* m = ZvModule_Create2(&math_module, 1013);
    if (!m) return nullptr;
    if (!mathcommon::add_constants(m)) {
        Zv_DECREF(m);
        return nullptr;
    }
    return m;
}
