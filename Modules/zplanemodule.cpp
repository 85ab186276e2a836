// The zplane module: elementary functions of a complex argument. Arguments with an
// infinite or NaN part take their answer from a 7 x 7 table per function, indexed by the
// classes of the two parts; finite arguments follow Kahan's branch cuts, rescaled near the
// ends of the double range so that no part overflows or underflows on the way.
//
// The kernels report through errno (0, EDOM or ERANGE) and always leave it set on
// return, so what libm did with errno inside them never reaches the caller.
#include "zelvan.h"
#include "mathcommon.hpp"

#include <cerrno>
#include <cfloat>
#include <cmath>

namespace {

using Complex = ZvComplexValue;
using zv::mathcommon::kE;
using zv::mathcommon::kPi;

constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn10 = 2.302585092994046;
// Above this the kernels halve both parts before hypot. With two parts of DBL_MAX hypot would
// overflow, while with the halves it gives about 0.71 times DBL_MAX.
constexpr double kLarge = DBL_MAX / 4.0;
// The smallest normal double. Below it numbers are subnormal and have fewer significant bits.
constexpr double kTiny = DBL_MIN;
constexpr int kMantDig = DBL_MANT_DIG;  // 53: the scaling of tiny arguments
// The exponent -27 in c_sqrt is written out to match a scaling by 2**53, so another mantissa width
// would make its result wrong.
static_assert(kMantDig == 53);

// Worked out at start-up with libm, as the kernels compare against them.
double log_large = 0.0;
// c_atanh changes formula beyond this bound, so that the squares in its general formula stay
// within the double range.
double sqrt_large = 0.0;
// Below this value a square falls under DBL_MIN and loses digits or vanishes.
double sqrt_tiny = 0.0;

// The class of a double, in table index order.
enum Special { ST_NINF, ST_NEG, ST_NZERO, ST_PZERO, ST_POS, ST_PINF, ST_NAN };

int special_type(double d) {
    if (std::isfinite(d)) {
        // copysign reads the sign bit, so it also tells -0.0 from 0.0, which a comparison with
        // zero cannot. The tables need the difference, because the sign of a zero picks the side
        // of a branch cut.
        if (d != 0.0) return std::copysign(1.0, d) == 1.0 ? ST_POS : ST_NEG;
        return std::copysign(1.0, d) == 1.0 ? ST_PZERO : ST_NZERO;
    }
    // The sign of a NaN is ignored: every NaN has the class ST_NAN, the last row or column.
    if (std::isnan(d)) return ST_NAN;
    return std::copysign(1.0, d) == 1.0 ? ST_PINF : ST_NINF;
}

// ---- Special-value tables ---------------------------------------------------------------

// The values a table cell holds; U marks a cell that no lookup reaches.
enum Sym : unsigned char { Z, NZ, I, NI, N, P, NP, P2, NP2, P4, NP4, P34, NP34, ONE, NONE, U };
using SymTable = Sym[7][7][2];

// Rows are the class of the real part, columns that of the imaginary part:
// -inf, -x, -0, +0, +x, +inf, nan.
constexpr SymTable kAcos = {
    {{P34, I}, {P, I}, {P, I}, {P, NI}, {P, NI}, {P34, NI}, {N, I}},
    {{P2, I}, {U, U}, {U, U}, {U, U}, {U, U}, {P2, NI}, {N, N}},
    {{P2, I}, {U, U}, {U, U}, {U, U}, {U, U}, {P2, NI}, {P2, N}},
    {{P2, I}, {U, U}, {U, U}, {U, U}, {U, U}, {P2, NI}, {P2, N}},
    {{P2, I}, {U, U}, {U, U}, {U, U}, {U, U}, {P2, NI}, {N, N}},
    {{P4, I}, {Z, I}, {Z, I}, {Z, NI}, {Z, NI}, {P4, NI}, {N, I}},
    {{N, I}, {N, N}, {N, N}, {N, N}, {N, N}, {N, NI}, {N, N}},
};
// An example of reading a table: acosh(-inf + 0i) is row 0, column 3, {I, P}, so the result is inf
// + pi i. With -0 as the imaginary part it is column 2 and -pi.
constexpr SymTable kAcosh = {
    {{I, NP34}, {I, NP}, {I, NP}, {I, P}, {I, P}, {I, P34}, {I, N}},
    {{I, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {I, P2}, {N, N}},
    {{I, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {I, P2}, {N, N}},
    {{I, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {I, P2}, {N, N}},
    {{I, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {I, P2}, {N, N}},
    {{I, NP4}, {I, NZ}, {I, NZ}, {I, Z}, {I, Z}, {I, P4}, {I, N}},
    {{I, N}, {N, N}, {N, N}, {N, N}, {N, N}, {I, N}, {N, N}},
};
// asinh is odd, so row 0 is row 5 with the real signs reversed. An imaginary zero next to a NaN
// real part survives as a zero of the same sign.
constexpr SymTable kAsinh = {
    {{NI, NP4}, {NI, NZ}, {NI, NZ}, {NI, Z}, {NI, Z}, {NI, P4}, {NI, N}},
    {{NI, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {NI, P2}, {N, N}},
    {{NI, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {NI, P2}, {N, N}},
    {{I, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {I, P2}, {N, N}},
    {{I, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {I, P2}, {N, N}},
    {{I, NP4}, {I, NZ}, {I, NZ}, {I, Z}, {I, Z}, {I, P4}, {I, N}},
    {{I, N}, {N, N}, {N, NZ}, {N, Z}, {N, N}, {I, N}, {N, N}},
};
// At infinity atanh tends to a zero real part with the sign of the real argument, and to an
// imaginary part of pi/2 with the sign of the imaginary argument.
constexpr SymTable kAtanh = {
    {{NZ, NP2}, {NZ, NP2}, {NZ, NP2}, {NZ, P2}, {NZ, P2}, {NZ, P2}, {NZ, N}},
    {{NZ, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {NZ, P2}, {N, N}},
    {{NZ, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {NZ, P2}, {NZ, N}},
    {{Z, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {Z, P2}, {Z, N}},
    {{Z, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {Z, P2}, {N, N}},
    {{Z, NP2}, {Z, NP2}, {Z, NP2}, {Z, P2}, {Z, P2}, {Z, P2}, {Z, N}},
    {{Z, NP2}, {N, N}, {N, N}, {N, N}, {N, N}, {Z, P2}, {N, N}},
};
// In the rows for an infinite real part, the cells for a finite non-zero imaginary part are U
// because c_cosh_sinh computes those results from the signs of cos and sin.
constexpr SymTable kCosh = {
    {{I, N}, {U, U}, {I, Z}, {I, NZ}, {U, U}, {I, N}, {I, N}},
    {{N, N}, {U, U}, {U, U}, {U, U}, {U, U}, {N, N}, {N, N}},
    {{N, Z}, {U, U}, {U, U}, {U, U}, {U, U}, {N, Z}, {N, Z}},
    {{N, Z}, {U, U}, {U, U}, {U, U}, {U, U}, {N, Z}, {N, Z}},
    {{N, N}, {U, U}, {U, U}, {U, U}, {U, U}, {N, N}, {N, N}},
    {{I, N}, {U, U}, {I, NZ}, {I, Z}, {U, U}, {I, N}, {I, N}},
    {{N, N}, {N, N}, {N, Z}, {N, Z}, {N, N}, {N, N}, {N, N}},
};
// Row 0 is zero throughout: a real part of -inf makes the modulus 0, whatever the angle, even an
// infinite or NaN one.
constexpr SymTable kExp = {
    {{Z, Z}, {U, U}, {Z, NZ}, {Z, Z}, {U, U}, {Z, Z}, {Z, Z}},
    {{N, N}, {U, U}, {U, U}, {U, U}, {U, U}, {N, N}, {N, N}},
    {{N, N}, {U, U}, {U, U}, {U, U}, {U, U}, {N, N}, {N, N}},
    {{N, N}, {U, U}, {U, U}, {U, U}, {U, U}, {N, N}, {N, N}},
    {{N, N}, {U, U}, {U, U}, {U, U}, {U, U}, {N, N}, {N, N}},
    {{I, N}, {U, U}, {I, NZ}, {I, Z}, {U, U}, {I, N}, {I, N}},
    {{N, N}, {N, N}, {N, NZ}, {N, Z}, {N, N}, {N, N}, {N, N}},
};
// Cell for cell the same as kAcosh, as acosh(z) approaches log(2z) and the added constant
// disappears beside an infinite real part.
constexpr SymTable kLog = {
    {{I, NP34}, {I, NP}, {I, NP}, {I, P}, {I, P}, {I, P34}, {I, N}},
    {{I, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {I, P2}, {N, N}},
    {{I, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {I, P2}, {N, N}},
    {{I, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {I, P2}, {N, N}},
    {{I, NP2}, {U, U}, {U, U}, {U, U}, {U, U}, {I, P2}, {N, N}},
    {{I, NP4}, {I, NZ}, {I, NZ}, {I, Z}, {I, Z}, {I, P4}, {I, N}},
    {{I, N}, {N, N}, {N, N}, {N, N}, {N, N}, {I, N}, {N, N}},
};
// Here the rows are the class of the radius and the columns that of the angle. A zero radius gives
// 0 even for an infinite or NaN angle.
constexpr SymTable kRect = {
    {{I, N}, {U, U}, {NI, Z}, {NI, NZ}, {U, U}, {I, N}, {I, N}},
    {{N, N}, {U, U}, {U, U}, {U, U}, {U, U}, {N, N}, {N, N}},
    {{Z, Z}, {U, U}, {U, U}, {U, U}, {U, U}, {Z, Z}, {Z, Z}},
    {{Z, Z}, {U, U}, {U, U}, {U, U}, {U, U}, {Z, Z}, {Z, Z}},
    {{N, N}, {U, U}, {U, U}, {U, U}, {U, U}, {N, N}, {N, N}},
    {{I, N}, {U, U}, {I, NZ}, {I, Z}, {U, U}, {I, N}, {I, N}},
    {{N, N}, {N, N}, {N, Z}, {N, Z}, {N, N}, {N, N}, {N, N}},
};
constexpr SymTable kSinh = {
    {{I, N}, {U, U}, {NI, NZ}, {NI, Z}, {U, U}, {I, N}, {I, N}},
    {{N, N}, {U, U}, {U, U}, {U, U}, {U, U}, {N, N}, {N, N}},
    {{Z, N}, {U, U}, {U, U}, {U, U}, {U, U}, {Z, N}, {Z, N}},
    {{Z, N}, {U, U}, {U, U}, {U, U}, {U, U}, {Z, N}, {Z, N}},
    {{N, N}, {U, U}, {U, U}, {U, U}, {U, U}, {N, N}, {N, N}},
    {{I, N}, {U, U}, {I, NZ}, {I, Z}, {U, U}, {I, N}, {I, N}},
    {{N, N}, {N, N}, {N, NZ}, {N, Z}, {N, N}, {N, N}, {N, N}},
};
// An infinite imaginary part gives an infinite real part and an imaginary infinity of the same
// sign in every row, the NaN row included.
constexpr SymTable kSqrt = {
    {{I, NI}, {Z, NI}, {Z, NI}, {Z, I}, {Z, I}, {I, I}, {N, I}},
    {{I, NI}, {U, U}, {U, U}, {U, U}, {U, U}, {I, I}, {N, N}},
    {{I, NI}, {U, U}, {U, U}, {U, U}, {U, U}, {I, I}, {N, N}},
    {{I, NI}, {U, U}, {U, U}, {U, U}, {U, U}, {I, I}, {N, N}},
    {{I, NI}, {U, U}, {U, U}, {U, U}, {U, U}, {I, I}, {N, N}},
    {{I, NI}, {I, NZ}, {I, NZ}, {I, Z}, {I, Z}, {I, I}, {I, N}},
    {{I, NI}, {N, N}, {N, N}, {N, N}, {N, N}, {I, I}, {N, N}},
};
// An infinite real part settles the answer at 1 or -1 with a zero imaginary part, even when the
// imaginary argument is infinite or NaN.
constexpr SymTable kTanh = {
    {{NONE, Z}, {U, U}, {NONE, NZ}, {NONE, Z}, {U, U}, {NONE, Z}, {NONE, Z}},
    {{N, N}, {U, U}, {U, U}, {U, U}, {U, U}, {N, N}, {N, N}},
    {{N, N}, {U, U}, {U, U}, {U, U}, {U, U}, {N, N}, {N, N}},
    {{N, N}, {U, U}, {U, U}, {U, U}, {U, U}, {N, N}, {N, N}},
    {{N, N}, {U, U}, {U, U}, {U, U}, {U, U}, {N, N}, {N, N}},
    {{ONE, Z}, {U, U}, {ONE, NZ}, {ONE, Z}, {U, U}, {ONE, Z}, {ONE, Z}},
    {{N, N}, {N, N}, {N, NZ}, {N, Z}, {N, N}, {N, N}, {N, N}},
};

using Table = Complex[7][7];

// Written once by the module's start-up, read-only afterwards.
Table acos_special_values, acosh_special_values, asinh_special_values, atanh_special_values,
    cosh_special_values, exp_special_values, log_special_values, rect_special_values,
    sinh_special_values, sqrt_special_values, tanh_special_values;

void fill(Table& table, const SymTable& syms) {
    const double inf = HUGE_VAL;
    const double nan = 0.0 * inf;
    // Listed in the order of Sym, whose enumerators are the indexes: P34 is 11 and picks 0.75 *
    // kPi. A new symbol needs its value at the same position here.
    const double values[] = {0.0, -0.0, inf, -inf, nan, kPi, -kPi, kPi / 2, -kPi / 2, kPi / 4, -kPi / 4,
                             0.75 * kPi, -0.75 * kPi, 1.0, -1.0, nan};
    // Checks the number of entries only; their order has to be kept by hand.
    static_assert(sizeof values / sizeof values[0] == U + 1);
    for (int r = 0; r < 7; r++)
        for (int c = 0; c < 7; c++) table[r][c] = {values[syms[r][c][0]], values[syms[r][c][1]]};
}

// Has to run before the first kernel call, since until then the three bounds and all table cells
// are zero. The flag makes a repeated start-up skip the work.
void fill_tables() {
    static bool filled = false;
    if (filled) return;
    log_large = std::log(kLarge);
    sqrt_large = std::sqrt(kLarge);
    sqrt_tiny = std::sqrt(kTiny);
    fill(acos_special_values, kAcos);
    fill(acosh_special_values, kAcosh);
    fill(asinh_special_values, kAsinh);
    fill(atanh_special_values, kAtanh);
    fill(cosh_special_values, kCosh);
    fill(exp_special_values, kExp);
    fill(log_special_values, kLog);
    fill(rect_special_values, kRect);
    fill(sinh_special_values, kSinh);
    fill(sqrt_special_values, kSqrt);
    fill(tanh_special_values, kTanh);
    filled = true;
}

bool finite(Complex z) { return std::isfinite(z.real) && std::isfinite(z.imag); }

Complex lookup(const Table& table, Complex z) {
    // A kernel that returns through lookup therefore reports no error, even when the cell holds a
    // NaN. Those that may report EDOM read their table directly and set errno themselves.
    errno = 0;
    return table[special_type(z.real)][special_type(z.imag)];
}

// ---- Kernels ----------------------------------------------------------------------------

Complex c_sqrt(Complex z) {
    if (!finite(z)) return lookup(sqrt_special_values, z);
    // Handled first because s would be 0 and the division for d would be 0/0. The imaginary zero
    // keeps its sign.
    if (z.real == 0.0 && z.imag == 0.0) return {0.0, z.imag};
    double ax = std::fabs(z.real), ay = std::fabs(z.imag);
    double s;
    if (ax < kTiny && ay < kTiny) {
        // Scaled up by 2**53 so that hypot does not lose the subnormal bits.
        ax = std::ldexp(ax, kMantDig);
        // With both parts scaled by 2**53 the root comes out 2**26.5 too large. Multiplying by
        // 2**-27 undoes that and also supplies the factor sqrt(1/2) in s = sqrt((|x| + |z|) / 2).
        s = std::ldexp(std::sqrt(ax + std::hypot(ax, std::ldexp(ay, kMantDig))), -27);
    } else {
        ax /= 8.0;
        // The same s, with the parts divided by 8 so that the sum cannot overflow. For -3+4i the
        // sum is 0.375 + 0.625 = 1, so s = 2 and d = 4 / 4 = 1.
        s = 2.0 * std::sqrt(ax + std::hypot(ax, ay / 8.0));
    }
    double d = ay / (2.0 * s);
    errno = 0;
    // s is the larger part of the root and belongs to the real side when the real part is not
    // negative. For -3+4i the parts trade places and give 1+2i. The imaginary part takes the sign
    // of z.imag, so -4-0i gives -2i.
    if (z.real >= 0.0) return {s, std::copysign(d, z.imag)};
    return {d, std::copysign(s, z.imag)};
}

Complex c_acos(Complex z) {
    if (!finite(z)) return lookup(acos_special_values, z);
    Complex r;
    if (std::fabs(z.real) > kLarge || std::fabs(z.imag) > kLarge) {
        // This is log(2|z|), to which the exact formula tends for large z: halving takes away one
        // ln 2, so two are added. The imaginary part gets the sign opposite to z.imag.
        double l = std::log(std::hypot(z.real / 2.0, z.imag / 2.0)) + kLn2 * 2.0;
        r.real = std::atan2(std::fabs(z.imag), z.real);
        r.imag = z.real < 0.0 ? -std::copysign(l, z.imag) : std::copysign(l, -z.imag);
    } else {
        // The parts of 1 - z are written out so that -z.imag keeps the sign of a zero, which
        // decides the side of the cut. For 2+0i, s1 is -i and s2 is 1.732, giving asinh(-1.732) =
        // -1.317 as the imaginary part; 2-0i gives +1.317.
        Complex s1 = c_sqrt({1.0 - z.real, -z.imag});
        Complex s2 = c_sqrt({1.0 + z.real, z.imag});
        r.real = 2.0 * std::atan2(s1.real, s2.real);
        r.imag = std::asinh(s2.real * s1.imag - s2.imag * s1.real);
    }
    errno = 0;
    return r;
}

Complex c_acosh(Complex z) {
    if (!finite(z)) return lookup(acosh_special_values, z);
    Complex r;
    if (std::fabs(z.real) > kLarge || std::fabs(z.imag) > kLarge) {
        r.real = std::log(std::hypot(z.real / 2.0, z.imag / 2.0)) + kLn2 * 2.0;
        r.imag = std::atan2(z.imag, z.real);
    } else {
        Complex s1 = c_sqrt({z.real - 1.0, z.imag});
        Complex s2 = c_sqrt({z.real + 1.0, z.imag});
        // For z = 2, s1 is 1 and s2 is 1.732, so the result is asinh(1.732) = 1.317. The imaginary
        // part comes from atan2 of the root parts, so a signed zero in z still counts.
        r.real = std::asinh(s1.real * s2.real + s1.imag * s2.imag);
        r.imag = 2.0 * std::atan2(s1.imag, s2.real);
    }
    errno = 0;
    return r;
}

Complex c_asinh(Complex z) {
    if (!finite(z)) return lookup(asinh_special_values, z);
    Complex r;
    if (std::fabs(z.real) > kLarge || std::fabs(z.imag) > kLarge) {
        double l = std::log(std::hypot(z.real / 2.0, z.imag / 2.0)) + kLn2 * 2.0;
        r.real = z.imag >= 0.0 ? std::copysign(l, z.real) : -std::copysign(l, -z.real);
        // The absolute value keeps the angle between -pi/2 and pi/2, the range of the imaginary
        // part of asinh.
        r.imag = std::atan2(z.imag, std::fabs(z.real));
    } else {
        // s1 and s2 are the roots of 1 - iz and 1 + iz, with their parts written out so that
        // signed zeros come through.
        Complex s1 = c_sqrt({1.0 + z.imag, -z.real});
        Complex s2 = c_sqrt({1.0 - z.imag, z.real});
        r.real = std::asinh(s1.real * s2.imag - s2.real * s1.imag);
        r.imag = std::atan2(z.imag, s1.real * s2.real - s1.imag * s2.imag);
    }
    errno = 0;
    return r;
}

Complex c_atanh(Complex z) {
    if (!finite(z)) return lookup(atanh_special_values, z);
    // atanh is odd: work in the right half-plane.
    if (z.real < 0.0) {
        // One level deep at most, as the negated real part is positive. A real part of -0.0 does
        // not get here, since it is not less than zero.
        Complex r = c_atanh({-z.real, -z.imag});
        return {-r.real, -r.imag};
    }
    Complex r;
    double ay = std::fabs(z.imag);
    if (z.real > sqrt_large || ay > sqrt_large) {
        double h = std::hypot(z.real / 2.0, z.imag / 2.0);
        // For large z the real part tends to x / |z|**2. As h is |z| / 2, this is x / 4 / h**2,
        // divided in two steps because h * h could overflow.
        r.real = z.real / 4.0 / h / h;
        r.imag = -std::copysign(kPi / 2.0, -z.imag);
        errno = 0;
    } else if (z.real == 1.0 && ay < sqrt_tiny) {
        // At exactly 1 the function has a pole: the real part is infinite and EDOM makes math_1
        // raise a ValueError.
        if (ay == 0.0) {
            r.real = HUGE_VAL;
            r.imag = z.imag;
            errno = EDOM;
        } else {
            // Near the pole the general formula would need ay * ay, which underflows. This is half
            // the logarithm of |1 + z| / |1 - z|, with |1 - z| equal to ay and the roots taken
            // first.
            r.real = -std::log(std::sqrt(ay) / std::sqrt(std::hypot(ay, 2.0)));
            r.imag = std::copysign(std::atan2(2.0, -ay) / 2.0, z.imag);
            errno = 0;
        }
    } else {
        double omx = 1.0 - z.real;
        // For z = 0.5, omx is 0.5 and the argument is 2 / 0.25 = 8, so the result is log1p(8) / 4
        // = 0.5493.
        r.real = std::log1p(4.0 * z.real / (omx * omx + ay * ay)) / 4.0;
        r.imag = -std::atan2(-2.0 * z.imag, omx * (1.0 + z.real) - ay * ay) / 2.0;
        errno = 0;
    }
    return r;
}

// The hyperbolic kernels with an infinite real part and a finite non-zero imaginary
// part are computed, not looked up; the rest of the non-finite plane is the table.
// errno: EDOM when the imaginary part is infinite and the real part qualifies.

// cosh and sinh: the same steps with the two functions trading places.
template <bool Sinh>
Complex c_cosh_sinh(Complex z) {
    double x = z.real, y = z.imag;
    Complex r;
    if (!finite(z)) {
        // Multiplying infinity by cos(y) or sin(y) leaves just their signs: cosh(-inf + 1i) is inf
        // - inf i, as both are positive and sinh(-inf) is negative. With y equal to 0 the product
        // would be NaN, so that case goes to the table.
        if (std::isinf(x) && std::isfinite(y) && y != 0.0) {
            double c = std::copysign(HUGE_VAL, std::cos(y));
            double s = std::copysign(HUGE_VAL, std::sin(y));
            // The part that comes from sinh(x) takes the sign of x.
            r = Sinh ? Complex{x > 0 ? c : -c, s} : Complex{c, x > 0 ? s : -s};
        } else {
            r = (Sinh ? sinh_special_values : cosh_special_values)[special_type(x)][special_type(y)];
        }
        // An infinite angle has no sine or cosine, so this is a domain error unless x is NaN, in
        // which case the NaN result is returned quietly.
        errno = std::isinf(y) && !std::isnan(x) ? EDOM : 0;
        return r;
    }
    // Beyond log(LARGE) cosh(x) and sinh(x) overflow before the product with cos(y) or
    // sin(y) need: go through x - 1 and multiply by e last. (Times 1.0 is exact.)
    double scale = 1.0;
    // With x = 710.6 and y = pi/4, cosh(x) is about 2.03e308 and overflows, yet both parts of the
    // result, about 1.44e308, fit. cosh(709.6) is finite, and the factor e comes in after the
    // cosine has reduced the product.
    if (std::fabs(x) > log_large) {
        x -= std::copysign(1.0, x);
        scale = kE;
    }
    double ch = std::cosh(x), sh = std::sinh(x);
    r.real = std::cos(y) * (Sinh ? sh : ch) * scale;
    r.imag = std::sin(y) * (Sinh ? ch : sh) * scale;
    errno = std::isinf(r.real) || std::isinf(r.imag) ? ERANGE : 0;
    return r;
}

// constexpr, because the two are used as template arguments for math_1 and rotated, which need a
// constant function pointer.
constexpr auto c_cosh = c_cosh_sinh<false>;
constexpr auto c_sinh = c_cosh_sinh<true>;

Complex c_exp(Complex z) {
    if (!finite(z)) {
        Complex r;
        if (std::isinf(z.real) && std::isfinite(z.imag) && z.imag != 0.0) {
            if (z.real > 0) {
                r.real = std::copysign(HUGE_VAL, std::cos(z.imag));
                r.imag = std::copysign(HUGE_VAL, std::sin(z.imag));
            } else {
                // A real part of -inf brings the result to zero, and the angle still decides the
                // sign of each zero.
                r.real = std::copysign(0.0, std::cos(z.imag));
                r.imag = std::copysign(0.0, std::sin(z.imag));
            }
        } else {
            r = exp_special_values[special_type(z.real)][special_type(z.imag)];
        }
        // With a real part of -inf the result is 0 whatever the angle, and with NaN it is NaN, so
        // an infinite imaginary part is an error only in the remaining cases.
        bool real_qualifies = std::isfinite(z.real) || (std::isinf(z.real) && z.real > 0);
        errno = std::isinf(z.imag) && real_qualifies ? EDOM : 0;
        return r;
    }
    Complex r;
    // For 710 + (pi/4)i, exp(710) overflows although each part of the result is about 1.58e308.
    // Large negative real parts need no such step: they run down to zero, which is not reported.
    if (z.real > log_large) {
        double l = std::exp(z.real - 1.0);
        r.real = l * std::cos(z.imag) * kE;
        r.imag = l * std::sin(z.imag) * kE;
    } else {
        double l = std::exp(z.real);
        r.real = l * std::cos(z.imag);
        r.imag = l * std::sin(z.imag);
    }
    errno = std::isinf(r.real) || std::isinf(r.imag) ? ERANGE : 0;
    return r;
}

Complex c_tanh(Complex z) {
    if (!finite(z)) {
        Complex r;
        if (std::isinf(z.real) && std::isfinite(z.imag) && z.imag != 0.0) {
            r.real = z.real > 0 ? 1.0 : -1.0;
            // Twice the product is sin(2y), whose sign the zero imaginary part takes.
            r.imag = std::copysign(0.0, 2.0 * std::sin(z.imag) * std::cos(z.imag));
        } else {
            r = tanh_special_values[special_type(z.real)][special_type(z.imag)];
        }
        // With an infinite real part the limit is 1 or -1 for any imaginary part, so only a finite
        // real part makes an infinite imaginary part a domain error.
        errno = std::isinf(z.imag) && std::isfinite(z.real) ? EDOM : 0;
        return r;
    }
    Complex r;
    if (std::fabs(z.real) > log_large) {
        r.real = std::copysign(1.0, z.real);
        // cosh(x) may overflow here, so this uses the limit form of the imaginary part. The
        // exponential underflows to 0, but the sign of the product remains.
        r.imag = 4.0 * std::sin(z.imag) * std::cos(z.imag) * std::exp(-2.0 * std::fabs(z.real));
    } else {
        double tx = std::tanh(z.real);
        double ty = std::tan(z.imag);
        // The imaginary part needs 1 - tx * tx, which equals cx * cx. At x = 20 tanh rounds to 1
        // and the difference would be 0, while the square of cx keeps the true value of about
        // 1.7e-17.
        double cx = 1.0 / std::cosh(z.real);
        double txty = tx * ty;
        double denom = 1.0 + txty * txty;
        r.real = tx * (1.0 + ty * ty) / denom;
        r.imag = ((ty / denom) * cx) * cx;
    }
    errno = 0;
    return r;
}

// The circular functions through the hyperbolic ones: f(z) = -i H(iz) or H(iz).
template <Complex (*H)(Complex)>
Complex rotated(Complex z) {
    // Takes iz = -y + ix as the argument and multiplies the result by -i, which turns a + bi into
    // b - ai. For sin(pi/2) sinh returns i, and the result is 1. errno stays as H left it.
    Complex r = H({-z.imag, z.real});
    return {r.imag, -r.real};
}

// cos(z) equals cosh(iz), so the argument is turned but the result is not.
Complex c_cos(Complex z) { return c_cosh({-z.imag, z.real}); }

Complex c_log(Complex z) {
    if (!finite(z)) return lookup(log_special_values, z);
    double ax = std::fabs(z.real), ay = std::fabs(z.imag);
    Complex r;
    if (ax > kLarge || ay > kLarge) {
        // Halving the parts keeps hypot finite, and adding ln 2 makes up for it.
        r.real = std::log(std::hypot(ax / 2.0, ay / 2.0)) + kLn2;
    } else if (ax < kTiny && ay < kTiny) {
        if (ax > 0.0 || ay > 0.0) {
            // Subnormal parts are scaled by 2**53 so that hypot works with normal numbers; 53
            // times ln 2 is then taken off the logarithm.
            r.real = std::log(std::hypot(std::ldexp(ax, kMantDig), std::ldexp(ay, kMantDig))) - kMantDig * kLn2;
        } else {
            // log(0) gives -inf together with EDOM. The return here keeps the shared ending from
            // resetting errno to 0.
            r.real = -HUGE_VAL;
            r.imag = std::atan2(z.imag, z.real);
            errno = EDOM;
            return r;
        }
    } else {
        double h = std::hypot(ax, ay);
        if (0.71 <= h && h <= 1.73) {
            // Near the unit circle log(h) loses the digits that log1p keeps.
            double am = ax > ay ? ax : ay;
            double an = ax > ay ? ay : ax;
            // Half of log(h**2), with h**2 - 1 written as (am - 1)(am + 1) + an**2. For 1 + 1e-10i
            // hypot rounds to 1 and log would give 0; this gives 5e-21.
            r.real = std::log1p((am - 1) * (am + 1) + an * an) / 2.0;
        } else {
            r.real = std::log(h);
        }
    }
    r.imag = std::atan2(z.imag, z.real);
    errno = 0;
    return r;
}

Complex c_log10(Complex z) {
    Complex r = c_log(z);
    // Dividing by ln 10 is no new source of errors, so the caller gets the error state of c_log
    // itself.
    int err = errno;
    r.real /= kLn10;
    r.imag /= kLn10;
    errno = err;
    return r;
}

// The phase, with the special values settled as the real module's atan2 settles them.
// libm's atan2 of finite parts is always finite and in range: an errno it sets (an
// underflow) is no error and is dropped.
double c_atan2(Complex z) {
    int err = errno;
    double r = zv::mathcommon::atan2(z.imag, z.real);
    errno = err;
    return r;
}

// ---- Module functions -------------------------------------------------------------------

[[gnu::cold]] ZvObject* math_error(int err) {
    if (err == EDOM) {
        ZvErr_SetString(ZvExc_ValueError, "math domain error");
    } else if (err == ERANGE) {
        ZvErr_SetString(ZvExc_OverflowError, "math range error");
    } else {
        errno = err;
        ZvErr_SetFromErrno(ZvExc_ValueError);
    }
    // The null result lets callers return this function's value directly as their own failure.
    return nullptr;
}

template <Complex (*Kernel)(Complex)>
ZvObject* math_1(ZvObject*, ZvObject* args) {
    Complex z;
    // The format carries no function name, as one template serves all the kernels.
    if (!ZvArg_ParseTuple(args, "D", &z)) return nullptr;
    errno = 0;
    Complex r = Kernel(z);
    // Saved before the result object is built, since creating an object may change errno.
    int err = errno;
    if (err == EDOM || err == ERANGE) [[unlikely]]
        return math_error(err);
    return ZvComplex_FromCComplex(r);
}

ZvObject* zplane_log(ZvObject*, ZvObject* args) {
    Complex x, base = {0.0, 0.0};
    if (!ZvArg_ParseTuple(args, "D|D", &x, &base)) return nullptr;
    // Counts the arguments instead of looking at base, so an explicit base of 0 differs from no
    // base at all and fails as log(0).
    bool have_base = ZvTuple_GET_SIZE(args) == 2;
    errno = 0;
    Complex r = c_log(x);
    // A domain error of the first logarithm stands even when the second succeeds.
    int err = errno;
    if (have_base) {
        errno = 0;
        Complex b = c_log(base);
        // Change of base: log(8, 2) is 2.079 / 0.693 = 3. errno is read after the division, so an
        // error reported there counts as well as one from c_log(base).
        r = _Zv_c_quot(r, b);
        if (err == 0) err = errno;
    }
    if (err != 0) return math_error(err);
    return ZvComplex_FromCComplex(r);
}

ZvObject* zplane_phase(ZvObject*, ZvObject* args) {
    Complex z;
    if (!ZvArg_ParseTuple(args, "D:phase", &z)) return nullptr;
    errno = 0;
    double phi = c_atan2(z);
    int err = errno;
    if (err != 0) return math_error(err);
    return ZvFloat_FromDouble(phi);
}

ZvObject* zplane_polar(ZvObject*, ZvObject* args) {
    Complex z;
    if (!ZvArg_ParseTuple(args, "D:polar", &z)) return nullptr;
    errno = 0;
    double phi = c_atan2(z);
    double r = _Zv_c_abs(z);
    // c_atan2 puts errno back as it found it, so the value read here comes from _Zv_c_abs.
    int err = errno;
    if (err != 0) return math_error(err);
    return Zv_BuildValue("dd", r, phi);
}

ZvObject* zplane_rect(ZvObject*, ZvObject* args) {
    double r, phi;
    if (!ZvArg_ParseTuple(args, "dd:rect", &r, &phi)) return nullptr;
    errno = 0;
    Complex z;
    int err = 0;
    if (std::isfinite(r) && std::isfinite(phi)) {
        // Sine and cosine are at most 1 in size, so neither part can exceed |r| and overflow needs
        // no check.
        z = {r * std::cos(phi), r * std::sin(phi)};
    } else {
        // A zero angle goes to the table, because infinity times sin(0) would be NaN: rect(inf,
        // 0.0) is inf + 0i.
        if (std::isinf(r) && std::isfinite(phi) && phi != 0.0) {
            double c = std::copysign(HUGE_VAL, std::cos(phi));
            double s = std::copysign(HUGE_VAL, std::sin(phi));
            z = r > 0 ? Complex{c, s} : Complex{-c, -s};
        } else {
            z = rect_special_values[special_type(r)][special_type(phi)];
        }
        // An infinite angle has no direction, which is an error unless the radius is 0 or NaN;
        // rect(0, inf) returns 0.
        if (r != 0.0 && !std::isnan(r) && std::isinf(phi)) err = EDOM;
    }
    if (err != 0) return math_error(err);
    return ZvComplex_FromCComplex(z);
}

// True when test holds for either part of the one complex argument.
ZvObject* either_part(ZvObject* args, const char* format, bool (*test)(double)) {
    Complex z;
    if (!ZvArg_ParseTuple(args, format, &z)) return nullptr;
    return ZvBool_FromLong(test(z.real) || test(z.imag));
}

ZvObject* zplane_isnan(ZvObject*, ZvObject* args) {
    // std::isnan is overloaded and cannot be passed by name alone; the lambda fixes the double
    // version and converts to the plain function pointer that either_part takes.
    return either_part(args, "D:isnan", [](double d) { return std::isnan(d); });
}

ZvObject* zplane_isinf(ZvObject*, ZvObject* args) {
    return either_part(args, "D:isinf", [](double d) { return std::isinf(d); });
}

// ---- Module record ----------------------------------------------------------------------

ZvMethodEntry zplane_methods[] = {
    {"acos", math_1<c_acos>, METH_POSITIONAL, "acos(x)\n\nReturn the arc cosine of x."},
    {"acosh", math_1<c_acosh>, METH_POSITIONAL, "acosh(x)\n\nReturn the hyperbolic arccosine of x."},
    {"asin", math_1<rotated<c_asinh>>, METH_POSITIONAL, "asin(x)\n\nReturn the arc sine of x."},
    {"asinh", math_1<c_asinh>, METH_POSITIONAL, "asinh(x)\n\nReturn the hyperbolic arc sine of x."},
    {"atan", math_1<rotated<c_atanh>>, METH_POSITIONAL, "atan(x)\n\nReturn the arc tangent of x."},
    {"atanh", math_1<c_atanh>, METH_POSITIONAL, "atanh(x)\n\nReturn the hyperbolic arc tangent of x."},
    {"cos", math_1<c_cos>, METH_POSITIONAL, "cos(x)\n\nReturn the cosine of x."},
    {"cosh", math_1<c_cosh>, METH_POSITIONAL, "cosh(x)\n\nReturn the hyperbolic cosine of x."},
    {"exp", math_1<c_exp>, METH_POSITIONAL, "exp(x)\n\nReturn the exponential value e**x."},
    {"isinf", zplane_isinf, METH_POSITIONAL,
     "isinf(z) -> bool\nChecks if the real or imaginary part of z is infinite."},
    {"isnan", zplane_isnan, METH_POSITIONAL,
     "isnan(z) -> bool\nChecks if the real or imaginary part of z not a number (NaN)"},
    {"log", zplane_log, METH_POSITIONAL,
     "log(x[, base]) -> the logarithm of x to the given base.\n"
     "If the base not specified, returns the natural logarithm (base e) of x."},
    {"log10", math_1<c_log10>, METH_POSITIONAL, "log10(x)\n\nReturn the base-10 logarithm of x."},
    {"phase", zplane_phase, METH_POSITIONAL,
     "phase(z) -> float\n\nReturn argument, also known as the phase angle, of a complex."},
    {"polar", zplane_polar, METH_POSITIONAL,
     "polar(z) -> r: float, phi: float\n\nConvert a complex from rectangular coordinates to polar "
     "coordinates. r is\nthe distance from 0 and phi the phase angle."},
    {"rect", zplane_rect, METH_POSITIONAL,
     "rect(r, phi) -> z: complex\n\nConvert from polar coordinates to rectangular coordinates."},
    {"sin", math_1<rotated<c_sinh>>, METH_POSITIONAL, "sin(x)\n\nReturn the sine of x."},
    {"sinh", math_1<c_sinh>, METH_POSITIONAL, "sinh(x)\n\nReturn the hyperbolic sine of x."},
    {"sqrt", math_1<c_sqrt>, METH_POSITIONAL, "sqrt(x)\n\nReturn the square root of x."},
    {"tan", math_1<rotated<c_tanh>>, METH_POSITIONAL, "tan(x)\n\nReturn the tangent of x."},
    {"tanh", math_1<c_tanh>, METH_POSITIONAL, "tanh(x)\n\nReturn the hyperbolic tangent of x."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef zplane_module = {
    ZvModuleDefHead_INIT,
    "zplane",
    "This module is always available. It provides access to mathematical\n"
    "functions for complex numbers.",
    -1,
    zplane_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_zplane(void) {
    ZvObject* m = ZvModule_Create2(&zplane_module, 1013);
    if (!m) return nullptr;
    // If the constants cannot be added, the half-built module is dropped and the start-up fails.
    if (!zv::mathcommon::add_constants(m)) {
        Zv_DECREF(m);
        return nullptr;
    }
    // Done before the module is returned, so no kernel can be called while the tables are still
    // empty.
    fill_tables();
    return m;
}
