// The Big5-HKSCS codec over the Hong Kong Supplementary Character Set maps, which the
// module publishes as "__map_" capsules, and the Big5 map it borrows from _glyphmap_hant
// when the first codec object is made. HKSCS characters of plane 2 travel as surrogate
// pairs; four codes stand for a letter with a combining mark.
#include "codec_module.hpp"

namespace {

#include "glyphmaps/yue_tables.inc"

using namespace zv::glyph::codecmod;

#define REQUIRE_OUT(n) \
    if (outleft < (n)) return ZV_MB_ERR_TOOSMALL
#define REQUIRE_IN(n) \
    if (inleft < (n)) return ZV_MB_ERR_TOOFEW
#define PUT(b) (*(*outbuf)++ = static_cast<unsigned char>(b))
#define PUTU(u) (*(*outbuf)++ = static_cast<ZvCodeUnit>(u))
#define NEXT(in, out) (*inbuf += (in), inleft -= (in), outleft -= (out))

const ZvEncodeMapRow* big5_encmap = nullptr;
const ZvDecodeMapRow* big5_decmap = nullptr;
bool big5_done = false;

int big5hkscs_codec_init(const void*) {
    return import_maps_once(&big5_done, [] { return importmap("_glyphmap_hant", "__map_big5", &big5_encmap, &big5_decmap); });
}

// The letters with a combining macron or caron that have one code, sorted by unit pair;
// alone, U+00CA and U+00EA have codes of their own.
constexpr ZvPairEncodeEntry big5hkscs_pairenc_table[] = {
    {0x00CA0304, 0x8862},
    {0x00CA030C, 0x8864},
    {0x00EA0304, 0x88A3},
    {0x00EA030C, 0x88A5},
};
constexpr int kPairs = sizeof big5hkscs_pairenc_table / sizeof big5hkscs_pairenc_table[0];
constexpr uint16_t kCircumflexE = 0x8866, kCircumflexSmallE = 0x88A7;
constexpr uint16_t kMayPair = 0xFFFE;  // big5hkscs_bmp's mark for U+00CA and U+00EA

Zv_ssize_t big5hkscs_encode(ZvMbCodecState*, const void*, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
                            unsigned char** outbuf, Zv_ssize_t outleft, int flags) {
    while (inleft > 0) {
        const ZvCodeUnit* p = *inbuf;
        ZvCodeUnit u = p[0];
        if (u < 0x80) {
            REQUIRE_OUT(1);
            PUT(u);
            NEXT(1, 1);
            continue;
        }
        Zv_ssize_t used = 1;
        uint32_t cp = u;
        if (is_high(u)) {
            REQUIRE_IN(2);
            if (is_low(p[1])) {
                cp = 0x10000 + ((u - 0xD800) << 10) + (p[1] - 0xDC00);
                used = 2;
            }
        }
        REQUIRE_OUT(2);
        uint16_t code;
        if (cp > 0xFFFF) {
            if (cp < 0x20000 || cp > 0x2FFFF || !encode_map(big5hkscs_nonbmp_encmap, cp & 0xFFFF, &code)) return 2;
        } else if (encode_map(big5hkscs_bmp_encmap, u, &code)) {
            if (code == kMayPair) {
                // Whether a combining mark follows decides the code, so the last unit of a
                // non-final input waits for the next call.
                if (inleft < 2 && !(flags & ZV_MB_ENC_FLUSH)) return ZV_MB_ERR_TOOFEW;
                uint16_t pair = inleft < 2 ? 0xFFFD : find_pairencmap(u, p[1], big5hkscs_pairenc_table, kPairs);
                if (pair != 0xFFFD) {
                    code = pair;
                    used = 2;
                } else {
                    code = u == 0x00CA ? kCircumflexE : kCircumflexSmallE;
                }
            }
        } else if (!encode_map(big5_encmap, u, &code)) {
            return 1;
        }
        PUT(code >> 8);
        PUT(code & 0xFF);
        NEXT(used, 2);
    }
    return 0;
}

// The plane hints: over the linear index of an HKSCS code, a bit set when its value is the
// low half of a code point U+2xxxx.
struct PlaneHint {
    int first, last;
    const unsigned char* bits;
};
constexpr PlaneHint kHints[] = {
    {0, 4965, big5hkscs_phint_0},
    {12130, 12605, big5hkscs_phint_12130},
    {21924, 22919, big5hkscs_phint_21924},
};
static_assert(sizeof big5hkscs_phint_0 * 8 >= 4966 && sizeof big5hkscs_phint_12130 * 8 >= 476 &&
              sizeof big5hkscs_phint_21924 * 8 >= 996);

// 1 for plane 2, 0 for the BMP, -1 for an index no bitmap covers.
int plane_hint(unsigned c, unsigned c2) {
    int k = (int(c) - 0x87) * 191 + (int(c2) - 0x40);
    for (const PlaneHint& h : kHints) {
        if (k < h.first || k > h.last) continue;
        int i = k - h.first;
        return (h.bits[i >> 3] >> (i & 7)) & 1;
    }
    return -1;
}

// HKSCS replaces Big5 in lead 0xC6 above trail 0xA0 and in leads 0xC7 and 0xC8.
bool hkscs_first(unsigned c, unsigned c2) { return (c == 0xC6 && c2 > 0xA0) || c == 0xC7 || c == 0xC8; }

Zv_ssize_t big5hkscs_decode(ZvMbCodecState*, const void*, const unsigned char** inbuf, Zv_ssize_t inleft,
                            ZvCodeUnit** outbuf, Zv_ssize_t outleft) {
    while (inleft > 0) {
        const unsigned char* p = *inbuf;
        unsigned c = p[0];
        REQUIRE_OUT(1);
        if (c < 0x80) {
            PUTU(c);
            NEXT(1, 1);
            continue;
        }
        REQUIRE_IN(2);
        unsigned c2 = p[1];
        ZvCodeUnit u;
        if (!hkscs_first(c, c2) && decode_map(big5_decmap, c, c2, &u)) {
            PUTU(u);
            NEXT(2, 1);
            continue;
        }
        if (decode_map(big5hkscs_decmap, c, c2, &u)) {
            int plane2 = plane_hint(c, c2);
            if (plane2 < 0) return ZV_MB_ERR_INTERNAL;
            if (!plane2) {
                PUTU(u);
                NEXT(2, 1);
                continue;
            }
            REQUIRE_OUT(2);
            PUTU(0xD800 + ((0x10000 + u) >> 10));  // U+20000 + u, as a surrogate pair
            PUTU(0xDC00 + (u & 0x3FF));
            NEXT(2, 2);
            continue;
        }
        unsigned code = c << 8 | c2;
        const ZvPairEncodeEntry* pair = nullptr;
        for (const ZvPairEncodeEntry& e : big5hkscs_pairenc_table)
            if (e.code == code) pair = &e;
        if (!pair) return 2;
        REQUIRE_OUT(2);
        PUTU(pair->uniseq >> 16);
        PUTU(pair->uniseq & 0xFFFF);
        NEXT(2, 2);
    }
    return 0;
}

#undef REQUIRE_OUT
#undef REQUIRE_IN
#undef PUT
#undef PUTU
#undef NEXT

const ZvCjkCodecEntry kCodecs[] = {
    {"big5hkscs", nullptr, big5hkscs_codec_init, big5hkscs_encode, nullptr, nullptr, big5hkscs_decode, nullptr,
     nullptr},
    {"", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ZvCodecMapEntry kMaps[] = {
    {"big5hkscs", nullptr, big5hkscs_decmap},
    {"big5hkscs_bmp", big5hkscs_bmp_encmap, nullptr},
    {"big5hkscs_nonbmp", big5hkscs_nonbmp_encmap, nullptr},
    {"", nullptr, nullptr},
};

ZvModuleDef yue_module = {
    ZvModuleDefHead_INIT, "_glyphmap_yue", nullptr, 0, codec_module_methods<kCodecs>, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__glyphmap_yue(void) {
    return create_codec_module(&yue_module, kMaps);
}
