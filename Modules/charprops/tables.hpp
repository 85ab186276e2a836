// The character database tables shared by the property lookups, normalisation and names.
// They are generated at build time (build/generated/charprops_db.cpp) by
// tools/unicode/gen_unicodectype from the extracts under tools/unicode/.
#pragma once

#include "zelvan.h"

#include <cstdint>

struct ZvCharRecord {
    uint8_t category;           // index into _ZvUnicode_CategoryNames
    uint8_t combining;          // canonical combining class
    uint8_t bidirectional;      // index into _ZvUnicode_BidirectionalNames
    uint8_t mirrored;
    uint8_t east_asian_width;   // index into _ZvUnicode_EastAsianWidthNames
    uint8_t quick_check;        // two bits per form: NFD, NFKD, NFC, NFKC from bit 0 up
};
static_assert(sizeof(ZvCharRecord) == 6);

// 255 in a byte field means "as in 5.1.0"; a category of 0 means unassigned in 3.2.0.
struct ZvCharChangeRecord {
    uint8_t bidirectional;
    uint8_t category;
    uint8_t decimal;
    uint8_t mirrored;
    int32_t numeric;
};
static_assert(sizeof(ZvCharChangeRecord) == 8);

// Code points start..start+count take the indices index..index+count; a table ends with
// an entry whose start is 0.
struct ZvNfcIndexEntry {
    int32_t start;
    int16_t count;
    int16_t index;
};

extern "C" {
ZV_API extern const ZvCharRecord _ZvUnicode_Database_Records[];
ZV_API extern const char* const _ZvUnicode_CategoryNames[];
ZV_API extern const char* const _ZvUnicode_BidirectionalNames[];
ZV_API extern const char* const _ZvUnicode_EastAsianWidthNames[];
}

namespace zv::charprops {

constexpr uint32_t kCodePoints = 0x110000;
constexpr int kShift = 7;                    // the property, change and name indexes
constexpr int kDecompShift = 8;
constexpr int kNfcSecondCount = 54;          // pair index = first * kNfcSecondCount + second
constexpr uint32_t kCodeHashMask = 0x7FFF;   // 32768 slots
constexpr uint32_t kCodeHashPoly = 0x8003;
constexpr uint32_t kCodeHashMultiplier = 47;
constexpr int kLongestDecomposition = 18;

extern const uint8_t index1[];
extern const uint16_t index2[];

extern const char* const decomp_prefix[];
extern const uint8_t decomp_index1[];
extern const uint16_t decomp_index2[];
extern const uint32_t decomp_data[];

extern const ZvCharChangeRecord change_records_3_2_0[];
extern const uint8_t changes_3_2_0_index[];
extern const uint8_t changes_3_2_0_data[];
uint32_t normalization_3_2_0(uint32_t code_point);

extern const ZvNfcIndexEntry nfc_first[];
extern const ZvNfcIndexEntry nfc_second[];
extern const uint16_t comp_index[];
extern const uint16_t comp_data[];

extern const uint8_t phrasebook_offset1[];
extern const uint32_t phrasebook_offset2[];
extern const uint8_t phrasebook[];
extern const uint16_t lexicon_offset[];
extern const uint8_t lexicon[];
extern const uint32_t code_hash[];

inline const ZvCharRecord& getrecord(uint32_t c) {
    return _ZvUnicode_Database_Records[index2[(index1[c >> kShift] << kShift) + (c & ((1u << kShift) - 1))]];
}

inline const ZvCharRecord& getrecord_ex(uint32_t c) {
    return c < kCodePoints ? getrecord(c) : _ZvUnicode_Database_Records[0];
}

inline const ZvCharChangeRecord& get_change_3_2_0(uint32_t c) {
    if (c >= kCodePoints) return change_records_3_2_0[0];
    unsigned block = changes_3_2_0_index[c >> kShift];
    return change_records_3_2_0[changes_3_2_0_data[(block << kShift) + (c & ((1u << kShift) - 1))]];
}

// Index into decomp_data of the header word of c's decomposition; 0 for none.
inline unsigned get_decomp_index(uint32_t c) {
    if (c >= kCodePoints) return 0;
    unsigned block = decomp_index1[c >> kDecompShift];
    return decomp_index2[(block << kDecompShift) + (c & ((1u << kDecompShift) - 1))];
}

}  // namespace zv::charprops
