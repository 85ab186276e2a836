// The records by which a codec module describes its encodings to _glyphcore and shares
// its mapping tables with other codec modules, and the result codes of codec functions.
// Every record is static data of the module that defines it; capsules carry pointers to
// them between modules, so this layout is shared by separately built libraries.
#pragma once

#include "zelvan.h"

#include <cstdint>

// Results of encode, encreset and decode besides 0 (done) and n > 0 (n items that cannot
// be converted). A codec function never raises.
constexpr Zv_ssize_t ZV_MB_ERR_TOOSMALL = -1;  // the output room is too small
constexpr Zv_ssize_t ZV_MB_ERR_TOOFEW = -2;    // the input ends inside a sequence
constexpr Zv_ssize_t ZV_MB_ERR_INTERNAL = -3;

// Encode flags: FLUSH says the input is final, so no tail may be kept back.
constexpr int ZV_MB_ENC_FLUSH = 1;
constexpr int ZV_MB_ENC_RESET = 2;

// Eight bytes of state that the caller owns; a codec reads them as bytes or as one
// pointer-sized integer.
union ZvMbCodecState {
    unsigned char c[8];
    Zv_ssize_t i;
};

using ZvMbCodecInitFn = int (*)(const void* config);
using ZvMbEncodeFn = Zv_ssize_t (*)(ZvMbCodecState* state, const void* config, const ZvCodeUnit** inbuf,
                                    Zv_ssize_t inleft, unsigned char** outbuf, Zv_ssize_t outleft, int flags);
using ZvMbEncodeInitFn = int (*)(ZvMbCodecState* state, const void* config);
using ZvMbEncodeResetFn = Zv_ssize_t (*)(ZvMbCodecState* state, const void* config, unsigned char** outbuf,
                                         Zv_ssize_t outleft);
using ZvMbDecodeFn = Zv_ssize_t (*)(ZvMbCodecState* state, const void* config, const unsigned char** inbuf,
                                    Zv_ssize_t inleft, ZvCodeUnit** outbuf, Zv_ssize_t outleft);
using ZvMbDecodeInitFn = int (*)(ZvMbCodecState* state, const void* config);
using ZvMbDecodeResetFn = int (*)(ZvMbCodecState* state, const void* config);

// One encoding. A table of them ends with an entry whose encoding is "".
struct ZvCjkCodecEntry {
    const char* encoding;
    const void* config;
    ZvMbCodecInitFn codecinit;
    ZvMbEncodeFn encode;
    ZvMbEncodeInitFn encinit;
    ZvMbEncodeResetFn encreset;
    ZvMbDecodeFn decode;
    ZvMbDecodeInitFn decinit;
    ZvMbDecodeResetFn decreset;
};

// Decode map: 256 rows by first byte; the unit of second byte c2 is map[c2 - bottom] when
// bottom <= c2 <= top and is not 0xFFFE.
struct ZvDecodeMapRow {
    const ZvCodeUnit* map;
    unsigned char bottom, top;
};

// Encode map: 256 rows by the high byte of a unit; 0xFFFF marks a unit without a code.
struct ZvEncodeMapRow {
    const uint16_t* map;
    unsigned char bottom, top;
};

// A code for a sequence of two units; tables are sorted by uniseq.
struct ZvPairEncodeEntry {
    uint32_t uniseq;  // first unit << 16 | second unit
    uint16_t code;
};

// Pair decode map: rows as in a decode map over the unit pairs (first unit << 16 | second
// unit) of codes that stand for two units; 0 marks a code without one.
struct ZvPairDecodeMapRow {
    const uint32_t* map;
    unsigned char bottom, top;
};

// One character set's maps. A table of them ends with a record whose charset is "". A set
// with codes for unit pairs publishes its sorted ZvPairEncodeEntry table as encmap and its
// ZvPairDecodeMapRow rows as decmap, each cast to the member's type; a module that imports
// them casts them back.
struct ZvCodecMapEntry {
    const char* charset;
    const ZvEncodeMapRow* encmap;
    const ZvDecodeMapRow* decmap;
};

// The one capsule name for both kinds of record.
inline constexpr const char kMapCapsuleName[] = "glyphcore.__map_*";

// The context that marks a capsule as holding a codec record rather than a mapping record:
// the name alone cannot tell them apart, and _glyphcore takes the pointer of a codec
// record for functions it calls. A constant rather than an address, since each module has
// its own copy of anything this header defines.
inline void* codec_capsule_tag() { return reinterpret_cast<void*>(static_cast<uintptr_t>(0x676c797068636f64ULL)); }
