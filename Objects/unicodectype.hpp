// Internal view of the generated character type tables (build/generated/unicodectype_db.cpp).
#pragma once

#include "zv_unicodectype.h"

namespace zv {

// One first-index entry per 256 code points of U+0000..U+10FFFF; the distinct blocks of
// 256 record numbers follow directly in the same array.
constexpr int kCtypeIndex1Size = 0x110000 >> 8;
extern const uint8_t kCtypeIndex[];
extern const int kCtypeRecordCount;
extern const int kCtypeBlockCount;

// Value of a code point of the fractions-and-large-numbers table; false for any other.
bool ctype_numeric_value(uint32_t code_point, double* value);

inline const ZvCharTypeRecord& ctype_record(uint32_t code_point) {
    unsigned block = kCtypeIndex[code_point >> 8];
    return _ZvUnicode_TypeRecords[kCtypeIndex[kCtypeIndex1Size + block * 256 + (code_point & 0xFF)]];
}

}  // namespace zv
