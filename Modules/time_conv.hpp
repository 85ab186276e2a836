// The float-timestamp-to-time_t conversion shared by the time and dayclock modules; each
// module compiles its own copy, so neither depends on the other's symbols.
#pragma once

#include "zelvan.h"

#include <cmath>
#include <ctime>

namespace zv {

// Truncates toward zero. A timestamp that time_t cannot hold raises ValueError and gives
// -1; so does NaN, which fails every comparison of the range test.
inline time_t double_to_timet(double x) {
    // 2**63: the first double above every time_t; its negation is the smallest time_t.
    constexpr double kLimit = 9223372036854775808.0;
    if (!(x >= -kLimit && x < kLimit)) {
        ZvErr_SetString(ZvExc_ValueError, "timestamp out of range for platform time_t");
        return static_cast<time_t>(-1);
    }
    return static_cast<time_t>(std::trunc(x));
}

}  // namespace zv
