// The simplified Chinese codecs gb2312 (EUC-CN), gbk, gb18030 and hz over the GB 2312,
// GBK and GB 18030 maps, which the module also publishes as "__map_" capsules.
#include "codec_module.hpp"

namespace {

// A run of BMP code points that GB 18030 writes in four bytes: first..last take the
// linear indices base.. in order.
struct GlyphRange {
    uint16_t first, last, base;
};

#include "glyphmaps/zh_tables.inc"

using namespace zv::glyph::codecmod;

constexpr Zv_ssize_t kFourByteBmp = 39420;  // four-byte indices of the BMP
constexpr Zv_ssize_t kRangeCount = sizeof gb18030_ranges / sizeof gb18030_ranges[0] - 1;
static_assert(kRangeCount == 206);
static_assert(gb18030_ranges[kRangeCount].base == kFourByteBmp);

bool is_high(ZvCodeUnit u) { return u >= 0xD800 && u < 0xDC00; }
bool is_low(ZvCodeUnit u) { return u >= 0xDC00 && u < 0xE000; }

// The pointer moves of a codec function, with the room checks that come before them.
#define REQUIRE_OUT(n) \
    if (outleft < (n)) return ZV_MB_ERR_TOOSMALL
#define REQUIRE_IN(n) \
    if (inleft < (n)) return ZV_MB_ERR_TOOFEW
#define PUT(b) (*(*outbuf)++ = static_cast<unsigned char>(b))
#define NEXT(in, out) (*inbuf += (in), inleft -= (in), outleft -= (out))
#define PUTU(u) (*(*outbuf)++ = static_cast<ZvCodeUnit>(u))

// ---- gb2312 -----------------------------------------------------------------------------

Zv_ssize_t gb2312_encode(ZvMbCodecState*, const void*, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
                         unsigned char** outbuf, Zv_ssize_t outleft, int) {
    while (inleft > 0) {
        ZvCodeUnit u = **inbuf;
        if (u < 0x80) {
            REQUIRE_OUT(1);
            PUT(u);
            NEXT(1, 1);
            continue;
        }
        uint16_t code;
        if (!encode_map(gbcommon_encmap, u, &code) || (code & 0x8000)) return 1;
        REQUIRE_OUT(2);
        PUT((code >> 8) | 0x80);
        PUT((code & 0xFF) | 0x80);
        NEXT(1, 2);
    }
    return 0;
}

// A GB 2312 code in EUC form: both bytes carry bit 7, or bytes of ASCII would alias it.
bool gb2312_pair(unsigned c, unsigned c2, ZvCodeUnit* u) {
    return (c & 0x80) && (c2 & 0x80) && decode_map(gb2312_decmap, c ^ 0x80, c2 ^ 0x80, u);
}

// ---- gbk --------------------------------------------------------------------------------

// The CP936 forms of the three codes where it differs from GB 2312, whose maps keep the
// standard's characters: 0 for other units.
uint16_t cp936_fixed(ZvCodeUnit u) {
    switch (u) {
    case 0x2014: return 0xA1AA;
    case 0x2015: return 0xA844;
    case 0x00B7: return 0xA1A4;
    default: return 0;
    }
}

// A gbcommon or gb18030ext code as written: the lead byte with bit 7, and the trail byte
// with it for a GB 2312 code (stored in 7-bit form) or as stored for an extension code.
void put_gb(unsigned char** outbuf, uint16_t code) {
    PUT((code >> 8) | 0x80);
    PUT((code & 0x8000) ? (code & 0xFF) : ((code & 0xFF) | 0x80));
}

Zv_ssize_t gbk_encode(ZvMbCodecState*, const void*, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
                      unsigned char** outbuf, Zv_ssize_t outleft, int) {
    while (inleft > 0) {
        ZvCodeUnit u = **inbuf;
        if (u < 0x80) {
            REQUIRE_OUT(1);
            PUT(u);
            NEXT(1, 1);
            continue;
        }
        uint16_t code = cp936_fixed(u);
        if (!code) {
            if (u == 0x30FB || !encode_map(gbcommon_encmap, u, &code)) return 1;
        }
        REQUIRE_OUT(2);
        put_gb(outbuf, code);
        NEXT(1, 2);
    }
    return 0;
}

// The two-byte codes of GBK: the CP936 fixes, GB 2312, then the extension.
bool gbk_pair(unsigned c, unsigned c2, ZvCodeUnit* u) {
    if (c == 0xA1 && c2 == 0xAA) *u = 0x2014;
    else if (c == 0xA1 && c2 == 0xA4) *u = 0x00B7;
    else if (c == 0xA8 && c2 == 0x44) *u = 0x2015;
    else if (!gb2312_pair(c, c2, u) && !decode_map(gbkext_decmap, c, c2, u)) return false;
    return true;
}

// ---- gb18030 ----------------------------------------------------------------------------

void put_four(unsigned char** outbuf, uint32_t index) {
    unsigned char b4 = static_cast<unsigned char>(index % 10 + 0x30);
    index /= 10;
    unsigned char b3 = static_cast<unsigned char>(index % 126 + 0x81);
    index /= 126;
    unsigned char b2 = static_cast<unsigned char>(index % 10 + 0x30);
    PUT(index / 10 + 0x81);
    PUT(b2);
    PUT(b3);
    PUT(b4);
}

// The four-byte index of a BMP unit through the ranges, or -1 (a surrogate).
int32_t bmp_index(ZvCodeUnit u) {
    Zv_ssize_t lo = 0, hi = kRangeCount;  // the answer is the last range with first <= u
    while (hi - lo > 1) {
        Zv_ssize_t mid = (lo + hi) / 2;
        if (gb18030_ranges[mid].first <= u) lo = mid; else hi = mid;
    }
    const GlyphRange& r = gb18030_ranges[lo];
    if (u < r.first || u > r.last) return -1;
    return r.base + (u - r.first);
}

// The BMP unit of a four-byte index below kFourByteBmp.
ZvCodeUnit bmp_unit(int32_t index) {
    Zv_ssize_t lo = 0, hi = kRangeCount;  // the last range whose base is not above index
    while (hi - lo > 1) {
        Zv_ssize_t mid = (lo + hi) / 2;
        if (gb18030_ranges[mid].base <= index) lo = mid; else hi = mid;
    }
    return static_cast<ZvCodeUnit>(gb18030_ranges[lo].first + (index - gb18030_ranges[lo].base));
}

Zv_ssize_t gb18030_encode(ZvMbCodecState*, const void*, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
                          unsigned char** outbuf, Zv_ssize_t outleft, int) {
    while (inleft > 0) {
        ZvCodeUnit u = **inbuf;
        if (u < 0x80) {
            REQUIRE_OUT(1);
            PUT(u);
            NEXT(1, 1);
            continue;
        }
        if (is_high(u)) {
            REQUIRE_IN(2);
            ZvCodeUnit lo = (*inbuf)[1];
            if (!is_low(lo)) return 1;
            REQUIRE_OUT(4);
            uint32_t cp = 0x10000 + ((u - 0xD800u) << 10) + (lo - 0xDC00u);
            put_four(outbuf, cp - 0x10000 + 189000);
            NEXT(2, 4);
            continue;
        }
        uint16_t code = cp936_fixed(u);
        if (code || (u != 0x30FB && encode_map(gbcommon_encmap, u, &code)) ||
            encode_map(gb18030ext_encmap, u, &code)) {
            REQUIRE_OUT(2);
            put_gb(outbuf, code);
            NEXT(1, 2);
            continue;
        }
        int32_t index = bmp_index(u);
        if (index < 0) return 1;
        REQUIRE_OUT(4);
        put_four(outbuf, static_cast<uint32_t>(index));
        NEXT(1, 4);
    }
    return 0;
}

Zv_ssize_t gb18030_decode(ZvMbCodecState*, const void*, const unsigned char** inbuf, Zv_ssize_t inleft,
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
        if (c2 >= 0x30 && c2 <= 0x39) {
            REQUIRE_IN(4);
            unsigned c3 = p[2], c4 = p[3];
            // 0xFF is outside the form: as a lead or third byte it would alias another code.
            if (c < 0x81 || c > 0xFE || c3 < 0x81 || c3 > 0xFE || c4 < 0x30 || c4 > 0x39) return 4;
            int32_t index = static_cast<int32_t>((((c - 0x81) * 10 + (c2 - 0x30)) * 126 + (c3 - 0x81)) * 10 + (c4 - 0x30));
            if (c <= 0x84) {
                if (index >= kFourByteBmp) return 4;
                PUTU(bmp_unit(index));
                NEXT(4, 1);
            } else if (c < 0x90) {
                return 4;
            } else {
                uint32_t cp = 0x10000 + static_cast<uint32_t>(index) - 189000;
                if (cp > 0x10FFFF) return 4;
                REQUIRE_OUT(2);
                cp -= 0x10000;
                PUTU(0xD800 + (cp >> 10));
                PUTU(0xDC00 + (cp & 0x3FF));
                NEXT(4, 2);
            }
            continue;
        }
        ZvCodeUnit u;
        if (!gbk_pair(c, c2, &u) && !decode_map(gb18030ext_decmap, c, c2, &u)) return 2;
        PUTU(u);
        NEXT(2, 1);
    }
    return 0;
}

// ---- hz ---------------------------------------------------------------------------------

// The state: 0 in ASCII mode, 1 in GB mode. A fresh state and a reset one are the same.
int hz_init(ZvMbCodecState* state, const void*) {
    state->i = 0;
    return 0;
}

Zv_ssize_t hz_encode(ZvMbCodecState* state, const void*, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
                     unsigned char** outbuf, Zv_ssize_t outleft, int) {
    while (inleft > 0) {
        ZvCodeUnit u = **inbuf;
        if (u < 0x80) {
            Zv_ssize_t need = (state->i ? 2 : 0) + (u == '~' ? 2 : 1);
            REQUIRE_OUT(need);
            if (state->i) {
                PUT('~');
                PUT('}');
                state->i = 0;
            }
            if (u == '~') PUT('~');
            PUT(u);
            NEXT(1, need);
            continue;
        }
        uint16_t code;
        if (!encode_map(gbcommon_encmap, u, &code) || (code & 0x8000)) return 1;
        Zv_ssize_t need = state->i ? 2 : 4;
        REQUIRE_OUT(need);
        if (!state->i) {
            PUT('~');
            PUT('{');
            state->i = 1;
        }
        PUT(code >> 8);
        PUT(code & 0xFF);
        NEXT(1, need);
    }
    return 0;
}

Zv_ssize_t hz_encode_reset(ZvMbCodecState* state, const void*, unsigned char** outbuf, Zv_ssize_t outleft) {
    if (state->i) {
        REQUIRE_OUT(2);
        PUT('~');
        PUT('}');
        state->i = 0;
    }
    return 0;
}

Zv_ssize_t hz_decode(ZvMbCodecState* state, const void*, const unsigned char** inbuf, Zv_ssize_t inleft,
                     ZvCodeUnit** outbuf, Zv_ssize_t outleft) {
    while (inleft > 0) {
        const unsigned char* p = *inbuf;
        unsigned c = p[0];
        if (c == '~') {
            REQUIRE_IN(2);
            unsigned c2 = p[1];
            if (c2 == '~') {
                REQUIRE_OUT(1);
                PUTU('~');
                NEXT(2, 1);
                continue;
            }
            if (c2 == '{' && !state->i) state->i = 1;
            else if (c2 == '}' && state->i) state->i = 0;
            else if (c2 != '\n') return 2;  // a line feed after the tilde continues the line
            NEXT(2, 0);
            continue;
        }
        if (c & 0x80) return 1;
        REQUIRE_OUT(1);
        if (state->i) {
            REQUIRE_IN(2);
            ZvCodeUnit u;
            if (!decode_map(gb2312_decmap, c, p[1], &u)) return 2;
            PUTU(u);
            NEXT(2, 1);
        } else {
            PUTU(c);
            NEXT(1, 1);
        }
    }
    return 0;
}


#undef REQUIRE_OUT
#undef REQUIRE_IN
#undef PUT
#undef PUTU
#undef NEXT

const ZvCjkCodecEntry kCodecs[] = {
    {"gb2312", nullptr, nullptr, gb2312_encode, nullptr, nullptr, pair_decode<gb2312_pair>, nullptr, nullptr},
    {"gbk", nullptr, nullptr, gbk_encode, nullptr, nullptr, pair_decode<gbk_pair>, nullptr, nullptr},
    {"gb18030", nullptr, nullptr, gb18030_encode, nullptr, nullptr, gb18030_decode, nullptr, nullptr},
    {"hz", nullptr, nullptr, hz_encode, hz_init, hz_encode_reset, hz_decode, hz_init, hz_init},
    {"", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ZvCodecMapEntry kMaps[] = {
    {"gb2312", nullptr, gb2312_decmap},
    {"gbkext", nullptr, gbkext_decmap},
    {"gbcommon", gbcommon_encmap, nullptr},
    {"gb18030ext", gb18030ext_encmap, gb18030ext_decmap},
    {"", nullptr, nullptr},
};


ZvModuleDef zh_module = {
    ZvModuleDefHead_INIT, "_glyphmap_zh", nullptr, 0, codec_module_methods<kCodecs>, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__glyphmap_zh(void) {
    return create_codec_module(&zh_module, kMaps);
}
