// What the math and zplane modules share: their constants and the atan2 whose zeros,
// infinities and NaNs are settled before libm is called.
#pragma once

#include "zelvan.h"

#include <cmath>

namespace zv::mathcommon {

inline constexpr double kPi = 3.141592653589793;
inline constexpr double kE = 2.718281828459045;

// atan2(y, x) with the special values fixed: the signs of zeros and infinities pick the
// quadrant, a NaN gives a NaN; only finite, non-zero y with finite x reaches libm.
inline double atan2(double y, double x) {
    if (std::isnan(x) || std::isnan(y)) return NAN;
    bool positive = std::copysign(1.0, x) == 1.0;
    if (std::isinf(y)) {
        if (std::isinf(x)) return std::copysign(positive ? 0.7853981633974483 : 2.356194490192345, y);
        return std::copysign(1.5707963267948966, y);
    }
    if (std::isinf(x) || y == 0.0) return std::copysign(positive ? 0.0 : kPi, y);
    return std::atan2(y, x);
}

// Adds the floats pi and e to module m: false with an exception set.
inline bool add_constants(ZvObject* m) {
    static constexpr struct {
        const char* name;
        double value;
    } kConstants[] = {{"pi", kPi}, {"e", kE}};
    for (const auto& c : kConstants) {
        ZvObject* v = ZvFloat_FromDouble(c.value);
        if (!v || ZvModule_AddObject(m, c.name, v) < 0) {
            Zv_XDECREF(v);
            return false;
        }
    }
    return true;
}

}  // namespace zv::mathcommon
