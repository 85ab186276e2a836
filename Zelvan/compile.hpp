// Internal facts shared by the code generator and the peephole optimiser.
#pragma once

#include "zelvan.h"

namespace zv {

// COMPARE arguments beyond the rich comparisons (ZV_CMP_LESS .. ZV_CMP_GREATER_EQUAL).
inline constexpr int ZV_CMP_IN = 6;
inline constexpr int ZV_CMP_NOT_IN = 7;
inline constexpr int ZV_CMP_IS = 8;
inline constexpr int ZV_CMP_IS_NOT = 9;
inline constexpr int ZV_CMP_EXCEPTION_MATCH = 10;

}  // namespace zv
