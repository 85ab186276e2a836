// The Japanese codecs shift_jis, cp932 and euc_jp over the JIS X 0208, JIS X 0212 and
// CP932 extension maps, which the module also publishes as "__map_" capsules.
#include "codec_module.hpp"

namespace {

#include "glyphmaps/ja_tables.inc"

using namespace zv::glyph::codecmod;

bool decode_map(const ZvDecodeMapRow* map, unsigned c1, unsigned c2, ZvCodeUnit* out) {
    const ZvDecodeMapRow& row = map[c1 & 0xFF];
    if (!row.map || c2 < row.bottom || c2 > row.top) return false;
    ZvCodeUnit u = row.map[c2 - row.bottom];
    if (u == 0xFFFE) return false;
    *out = u;
    return true;
}

bool encode_map(const ZvEncodeMapRow* map, ZvCodeUnit u, uint16_t* out) {
    const ZvEncodeMapRow& row = map[u >> 8];
    unsigned lo = u & 0xFF;
    if (!row.map || lo < row.bottom || lo > row.top) return false;
    uint16_t code = row.map[lo - row.bottom];
    if (code == 0xFFFF) return false;
    *out = code;
    return true;
}

bool is_halfwidth_kana(ZvCodeUnit u) { return u >= 0xFF61 && u <= 0xFF9F; }

// The pointer moves of a codec function, with the room checks that come before them.
#define REQUIRE_OUT(n) \
    if (outleft < (n)) return ZV_MB_ERR_TOOSMALL
#define REQUIRE_IN(n) \
    if (inleft < (n)) return ZV_MB_ERR_TOOFEW
#define PUT(b) (*(*outbuf)++ = static_cast<unsigned char>(b))
#define NEXT(in, out) (*inbuf += (in), inleft -= (in), outleft -= (out))
#define PUTU(u) (*(*outbuf)++ = static_cast<ZvCodeUnit>(u))

// ---- Shift_JIS form of JIS codes --------------------------------------------------------

// Writes the JIS code c1 c2 (7-bit) as its two Shift_JIS bytes.
void put_sjis(unsigned char** outbuf, unsigned c1, unsigned c2) {
    unsigned lead = ((c1 - 0x21) >> 1) + (c1 <= 0x5E ? 0x81 : 0xC1);
    unsigned trail = (c1 & 1) ? c2 + (c2 >= 0x60 ? 0x20 : 0x1F) : c2 + 0x7E;
    PUT(lead);
    PUT(trail);
}

// The JIS code of a Shift_JIS pair whose lead is 0x81..0x9F or 0xE0..0xEF; false for a
// trail outside 0x40..0x7E and 0x80..0xFC.
bool sjis_to_jis(unsigned lead, unsigned trail, unsigned* c1, unsigned* c2) {
    if (trail < 0x40 || trail == 0x7F || trail > 0xFC) return false;
    unsigned row = (lead < 0xE0 ? lead - 0x81 : lead - 0xC1) * 2 + 0x21;
    if (trail >= 0x9F) {
        *c1 = row + 1;
        *c2 = trail - 0x7E;
    } else {
        *c1 = row;
        *c2 = trail - (trail >= 0x80 ? 0x20 : 0x1F);
    }
    return true;
}

// The JIS X 0208 unit of a Shift_JIS pair with a lead 0x81..0x9F or 0xE0..0xEA; 2140 is
// read as U+FF3C, the fullwidth form these codecs give it.
bool sjis_jisx0208(unsigned lead, unsigned trail, ZvCodeUnit* u) {
    unsigned c1, c2;
    if (!sjis_to_jis(lead, trail, &c1, &c2)) return false;
    if (c1 == 0x21 && c2 == 0x40) {
        *u = 0xFF3C;
        return true;
    }
    return decode_map(jisx0208_decmap, c1, c2, u);
}

bool jisx0208_lead(unsigned b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEA); }

// ---- shift_jis --------------------------------------------------------------------------

Zv_ssize_t shift_jis_encode(ZvMbCodecState*, const void*, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
                            unsigned char** outbuf, Zv_ssize_t outleft, int) {
    while (inleft > 0) {
        ZvCodeUnit u = **inbuf;
        unsigned single = 0x100;
        if (u < 0x80) single = u;
        else if (u == 0x00A5) single = 0x5C;
        else if (u == 0x203E) single = 0x7E;
        else if (is_halfwidth_kana(u)) single = u - 0xFF61 + 0xA1;
        if (single < 0x100) {
            REQUIRE_OUT(1);
            PUT(single);
            NEXT(1, 1);
            continue;
        }
        uint16_t code;
        if (!encode_map(jisxcommon_encmap, u, &code)) {
            if (u != 0xFF3C) return 1;
            code = 0x2140;
        }
        if (code & 0x8000) return 1;
        REQUIRE_OUT(2);
        put_sjis(outbuf, code >> 8, code & 0xFF);
        NEXT(1, 2);
    }
    return 0;
}

Zv_ssize_t shift_jis_decode(ZvMbCodecState*, const void*, const unsigned char** inbuf, Zv_ssize_t inleft,
                            ZvCodeUnit** outbuf, Zv_ssize_t outleft) {
    while (inleft > 0) {
        unsigned c = (*inbuf)[0];
        REQUIRE_OUT(1);
        if (c < 0x80) {
            PUTU(c);
            NEXT(1, 1);
            continue;
        }
        if (c >= 0xA1 && c <= 0xDF) {
            PUTU(0xFF61 + (c - 0xA1));
            NEXT(1, 1);
            continue;
        }
        REQUIRE_IN(2);
        ZvCodeUnit u;
        if (!jisx0208_lead(c) || !sjis_jisx0208(c, (*inbuf)[1], &u)) return 2;
        PUTU(u);
        NEXT(2, 1);
    }
    return 0;
}

// ---- cp932 ------------------------------------------------------------------------------

Zv_ssize_t cp932_encode(ZvMbCodecState*, const void*, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
                        unsigned char** outbuf, Zv_ssize_t outleft, int) {
    while (inleft > 0) {
        ZvCodeUnit u = **inbuf;
        unsigned single = 0x100;
        if (u <= 0x80) single = u;
        else if (is_halfwidth_kana(u)) single = u - 0xFF61 + 0xA1;
        else if (u == 0xF8F0) single = 0xA0;
        else if (u >= 0xF8F1 && u <= 0xF8F3) single = u - 0xF8F1 + 0xFD;
        if (single < 0x100) {
            REQUIRE_OUT(1);
            PUT(single);
            NEXT(1, 1);
            continue;
        }
        uint16_t code;
        if (encode_map(cp932ext_encmap, u, &code)) {
            REQUIRE_OUT(2);
            PUT(code >> 8);
            PUT(code & 0xFF);
        } else if (encode_map(jisxcommon_encmap, u, &code)) {
            if (code & 0x8000) return 1;
            REQUIRE_OUT(2);
            put_sjis(outbuf, code >> 8, code & 0xFF);
        } else if (u >= 0xE000 && u <= 0xE757) {
            unsigned k = u - 0xE000, cell = k % 188;
            REQUIRE_OUT(2);
            PUT(0xF0 + k / 188);
            PUT(0x40 + cell + (cell >= 0x3F ? 1 : 0));
        } else {
            return 1;
        }
        NEXT(1, 2);
    }
    return 0;
}

Zv_ssize_t cp932_decode(ZvMbCodecState*, const void*, const unsigned char** inbuf, Zv_ssize_t inleft,
                        ZvCodeUnit** outbuf, Zv_ssize_t outleft) {
    while (inleft > 0) {
        unsigned c = (*inbuf)[0];
        REQUIRE_OUT(1);
        ZvCodeUnit single = 0;
        if (c <= 0x80) single = static_cast<ZvCodeUnit>(c);
        else if (c == 0xA0) single = 0xF8F0;
        else if (c >= 0xA1 && c <= 0xDF) single = static_cast<ZvCodeUnit>(0xFF61 + (c - 0xA1));
        else if (c >= 0xFD) single = static_cast<ZvCodeUnit>(0xF8F1 + (c - 0xFD));
        if (single || c == 0) {
            PUTU(single);
            NEXT(1, 1);
            continue;
        }
        REQUIRE_IN(2);
        unsigned c2 = (*inbuf)[1];
        ZvCodeUnit u;
        if (decode_map(cp932ext_decmap, c, c2, &u)) {
        } else if (jisx0208_lead(c)) {
            if (!sjis_jisx0208(c, c2, &u)) return 2;
        } else if (c >= 0xF0 && c <= 0xF9 && c2 >= 0x40 && c2 <= 0xFC && c2 != 0x7F) {
            u = static_cast<ZvCodeUnit>(0xE000 + (c - 0xF0) * 188 + (c2 - 0x40) - (c2 >= 0x80 ? 1 : 0));
        } else {
            return 2;
        }
        PUTU(u);
        NEXT(2, 1);
    }
    return 0;
}

// ---- euc_jp -----------------------------------------------------------------------------

Zv_ssize_t euc_jp_encode(ZvMbCodecState*, const void*, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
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
        if (encode_map(jisxcommon_encmap, u, &code)) {
        } else if (is_halfwidth_kana(u)) {
            REQUIRE_OUT(2);
            PUT(0x8E);
            PUT(u - 0xFF61 + 0xA1);
            NEXT(1, 2);
            continue;
        } else if (u == 0xFF3C) {
            code = 0x2140;
        } else if (u == 0x00A5 || u == 0x203E) {
            REQUIRE_OUT(1);
            PUT(u == 0x00A5 ? 0x5C : 0x7E);
            NEXT(1, 1);
            continue;
        } else {
            return 1;
        }
        if (code & 0x8000) {
            REQUIRE_OUT(3);
            PUT(0x8F);
            PUT(code >> 8);  // the plane bit is the high bit of the EUC byte
            PUT((code & 0xFF) | 0x80);
            NEXT(1, 3);
        } else {
            REQUIRE_OUT(2);
            PUT((code >> 8) | 0x80);
            PUT((code & 0xFF) | 0x80);
            NEXT(1, 2);
        }
    }
    return 0;
}

Zv_ssize_t euc_jp_decode(ZvMbCodecState*, const void*, const unsigned char** inbuf, Zv_ssize_t inleft,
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
        if (c == 0x8E) {
            if (c2 < 0xA1 || c2 > 0xDF) return 2;
            PUTU(0xFF61 + (c2 - 0xA1));
            NEXT(2, 1);
            continue;
        }
        ZvCodeUnit u;
        if (c == 0x8F) {
            REQUIRE_IN(3);
            // Both bytes need bit 7, or bytes of ASCII would alias a code.
            if (!(c2 & 0x80) || !(p[2] & 0x80) || !decode_map(jisx0212_decmap, c2 ^ 0x80, p[2] ^ 0x80, &u)) return 3;
            PUTU(u);
            NEXT(3, 1);
            continue;
        }
        if (c == 0xA1 && c2 == 0xC0) u = 0xFF3C;
        else if (!(c2 & 0x80) || !decode_map(jisx0208_decmap, c ^ 0x80, c2 ^ 0x80, &u)) return 2;
        PUTU(u);
        NEXT(2, 1);
    }
    return 0;
}

#undef REQUIRE_OUT
#undef REQUIRE_IN
#undef PUT
#undef PUTU
#undef NEXT

const ZvCjkCodecEntry kCodecs[] = {
    {"shift_jis", nullptr, nullptr, shift_jis_encode, nullptr, nullptr, shift_jis_decode, nullptr, nullptr},
    {"cp932", nullptr, nullptr, cp932_encode, nullptr, nullptr, cp932_decode, nullptr, nullptr},
    {"euc_jp", nullptr, nullptr, euc_jp_encode, nullptr, nullptr, euc_jp_decode, nullptr, nullptr},
    {"", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ZvCodecMapEntry kMaps[] = {
    {"jisx0208", nullptr, jisx0208_decmap},
    {"jisx0212", nullptr, jisx0212_decmap},
    {"jisxcommon", jisxcommon_encmap, nullptr},
    {"cp932ext", cp932ext_encmap, cp932ext_decmap},
    {"", nullptr, nullptr},
};

ZvObject* ja_getcodec(ZvObject*, ZvObject* encoding) { return getcodec_in(kCodecs, encoding); }

ZvMethodEntry ja_methods[] = {
    {"getcodec", ja_getcodec, METH_ONE_ARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef ja_module = {
    ZvModuleDefHead_INIT, "_glyphmap_ja", nullptr, 0, ja_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__glyphmap_ja(void) {
    ZvObject* m = ZvModule_Create2(&ja_module, 1013);
    if (!m) return nullptr;
    // A map that cannot be published is missing from the module; the codecs still work.
    if (register_maps(m, kMaps) < 0) ZvErr_Clear();
    return m;
}
