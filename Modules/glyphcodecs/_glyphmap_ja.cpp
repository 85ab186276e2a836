// The Japanese codecs shift_jis, cp932, euc_jp and the JIS X 0213 codecs euc_jis_2004 and
// shift_jis_2004 (with euc_jisx0213 and shift_jisx0213, their 2000 forms) over the JIS X
// 0208, JIS X 0212, JIS X 0213 and CP932 extension maps, which the module also publishes
// as "__map_" capsules.
#include "codec_module.hpp"

namespace {

#include "glyphmaps/ja_tables.inc"

using namespace zv::glyph::codecmod;

// The 63 units U+FF61..U+FF9F line up one for one with the single bytes 0xA1..0xDF, so the codecs
// convert them by offset alone: U+FF9F gives 0xA1 + 0x3E = 0xDF.
bool is_halfwidth_kana(ZvCodeUnit u) { return u >= 0xFF61 && u <= 0xFF9F; }

// The pointer moves of a codec function, with the room checks that come before them.
#define REQUIRE_OUT(n) \
    if (outleft < (n)) return ZV_MB_ERR_TOOSMALL
// These macros work on locals named inbuf, inleft, outbuf and outleft, and the checks return from
// the function that uses them.
#define REQUIRE_IN(n) \
    if (inleft < (n)) return ZV_MB_ERR_TOOFEW
// PUT and PUTU move *outbuf at once, while outleft falls only in NEXT. Room for the whole
// character must therefore be checked before its first PUT, or an early return would leave half a
// character written with its input not consumed.
#define PUT(b) (*(*outbuf)++ = static_cast<unsigned char>(b))
#define NEXT(in, out) (*inbuf += (in), inleft -= (in), outleft -= (out))
#define PUTU(u) (*(*outbuf)++ = static_cast<ZvCodeUnit>(u))

// ---- Shift_JIS form of JIS codes --------------------------------------------------------

// Writes the JIS code c1 c2 (7-bit) as its two Shift_JIS bytes.
void put_sjis(unsigned char** outbuf, unsigned c1, unsigned c2) {
    // Two JIS rows share one lead byte. Rows up to 0x5E give 0x81..0x9F and later ones start at
    // 0xE0, which leaves 0xA0..0xDF free for single bytes: 0x5E gives 0x1E + 0x81 = 0x9F, 0x5F
    // gives 0x1F + 0xC1 = 0xE0.
    unsigned lead = ((c1 - 0x21) >> 1) + (c1 <= 0x5E ? 0x81 : 0xC1);
    // An odd row takes the trails 0x40..0x9E, with a step over 0x7F from c2 0x60 on; an even row
    // takes 0x9F..0xFC. So 3021 becomes 88 9F, and 2160 becomes 81 80.
    unsigned trail = (c1 & 1) ? c2 + (c2 >= 0x60 ? 0x20 : 0x1F) : c2 + 0x7E;
    PUT(lead);
    PUT(trail);
}

// The JIS code of a Shift_JIS pair whose lead is 0x81..0x9F or 0xE0..0xEF; false for a
// trail outside 0x40..0x7E and 0x80..0xFC.
bool sjis_to_jis(unsigned lead, unsigned trail, unsigned* c1, unsigned* c2) {
    // Nothing is written to c1 and c2 on failure, so a caller must test the result before it reads
    // them.
    if (trail < 0x40 || trail == 0x7F || trail > 0xFC) return false;
    // The inverse of put_sjis: the lead gives the odd row of its pair, and a trail from 0x9F up
    // moves on to the even one. For 88 9F, 7 * 2 + 0x21 = 0x2F, then row 0x30 and cell 0x21. The
    // lead is not checked here, so the caller must have done it.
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
    // Tested before the map so that the fullwidth form wins whatever the map holds for 2140.
    if (c1 == 0x21 && c2 == 0x40) {
        *u = 0xFF3C;
        return true;
    }
    return decode_map(jisx0208_decmap, c1, c2, u);
}

// The leads that reach JIS rows 0x21..0x74: 0xEA gives (0xEA - 0xC1) * 2 + 0x21 = 0x73 and its
// even partner 0x74.
bool jisx0208_lead(unsigned b) { return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xEA); }

// ---- shift_jis --------------------------------------------------------------------------

Zv_ssize_t shift_jis_encode(ZvMbCodecState*, const void*, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
                            unsigned char** outbuf, Zv_ssize_t outleft, int) {
    // Both pointers advance by whole characters only. The result is 0 once the input is used up, a
    // positive count of the input units that cannot be encoded, or a ZV_MB_ERR code; in the last
    // two cases *inbuf still points at the character concerned.
    while (inleft > 0) {
        ZvCodeUnit u = **inbuf;
        // 0x100 lies outside the byte range and so marks "no single-byte form".
        unsigned single = 0x100;
        // U+005C and U+00A5 both become byte 0x5C, and U+007E and U+203E both become 0x7E. The
        // decoder gives back the ASCII unit, so the yen sign and overline do not survive a round
        // trip.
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
            // U+FF3C falls back to 2140, the code that sjis_jisx0208 reads back as U+FF3C.
            if (u != 0xFF3C) return 1;
            code = 0x2140;
        }
        // The high bit marks a JIS X 0212 code, for which Shift_JIS has no byte pair.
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
        // One check covers the whole pass, since each character of this codec decodes to exactly
        // one unit.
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
        // A lead byte at the end of the input is left unread, so that decoding can go on from it
        // when more bytes come.
        REQUIRE_IN(2);
        ZvCodeUnit u;
        // The lead test must stay on the left: sjis_jisx0208 computes its row from the lead
        // without checking it.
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
        // Unlike shift_jis, U+0080 is a single byte here as well, and the private use units
        // U+F8F0..U+F8F3 stand for the bytes 0xA0 and 0xFD..0xFF. cp932_decode mirrors this.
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
        // The extension map goes first so that its choice wins over the common map. Its codes are
        // already Shift_JIS bytes and are written as they stand, while the common map holds JIS
        // codes that need put_sjis.
        if (encode_map(cp932ext_encmap, u, &code)) {
            REQUIRE_OUT(2);
            PUT(code >> 8);
            PUT(code & 0xFF);
        } else if (encode_map(jisxcommon_encmap, u, &code)) {
            if (code & 0x8000) return 1;
            REQUIRE_OUT(2);
            put_sjis(outbuf, code >> 8, code & 0xFF);
        } else if (u >= 0xE000 && u <= 0xE757) {
            // U+E000..U+E757 are 1880 units, ten leads 0xF0..0xF9 of 188 trails each. Cells from
            // 0x3F on skip trail 0x7F: U+E03F has cell 63 and becomes F0 80, and U+E757 has k =
            // 1879 and becomes F9 FC.
            unsigned k = u - 0xE000, cell = k % 188;
            REQUIRE_OUT(2);
            PUT(0xF0 + k / 188);
            PUT(0x40 + cell + (cell >= 0x3F ? 1 : 0));
        } else {
            return 1;
        }
        // Shared by the three branches above, each of which has written exactly two bytes for one
        // unit.
        NEXT(1, 2);
    }
    return 0;
}

Zv_ssize_t cp932_decode(ZvMbCodecState*, const void*, const unsigned char** inbuf, Zv_ssize_t inleft,
                        ZvCodeUnit** outbuf, Zv_ssize_t outleft) {
    while (inleft > 0) {
        unsigned c = (*inbuf)[0];
        REQUIRE_OUT(1);
        // Zero means "not a single byte", which is why a real zero byte needs its own test below.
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
        // The body is empty because u is already set. The extension map is asked first, as in the
        // encoder, so that both directions agree on which map wins.
        if (decode_map(cp932ext_decmap, c, c2, &u)) {
        } else if (jisx0208_lead(c)) {
            if (!sjis_jisx0208(c, c2, &u)) return 2;
        } else if (c >= 0xF0 && c <= 0xF9 && c2 >= 0x40 && c2 <= 0xFC && c2 != 0x7F) {
            // Undoes the encoder's arithmetic, taking one off for trails past the gap at 0x7F: F0
            // 80 gives 0xE000 + 0 + 0x40 - 1 = U+E03F.
            u = static_cast<ZvCodeUnit>(0xE000 + (c - 0xF0) * 188 + (c2 - 0x40) - (c2 >= 0x80 ? 1 : 0));
        } else {
            return 2;
        }
        PUTU(u);
        NEXT(2, 1);
    }
    return 0;
}

// ---- JIS X 0213 -------------------------------------------------------------------------

// The config of the 2000 forms; the 2004 codecs have none.
constexpr int kEdition2000 = 2000;

// Only whether the pointer is null counts; the number behind it is not read.
bool edition2000(const void* config) { return config != nullptr; }

// The count is passed to find_pairencmap as the length of the table. The assertion stops the build
// if the table changes size.
constexpr Zv_ssize_t kPairCount = sizeof jisx0213_pair_pairs / sizeof jisx0213_pair_pairs[0];
static_assert(kPairCount == 46);

// The JIS X 0213 code of the units at in (plane 2 and JIS X 0212 codes carry 0x8000) and
// the count of units it takes, or a result code. jis0212 says whether a JIS X 0212 code
// may stand in for a character JIS X 0213 lacks.
Zv_ssize_t x0213_code(const void* config, const ZvCodeUnit* in, Zv_ssize_t inleft, int flags, bool jis0212,
                      uint16_t* code, Zv_ssize_t* used) {
    // Gives 0 on success, 1 or 2 as the count of units that cannot be encoded, or
    // ZV_MB_ERR_TOOFEW. Callers must advance by *used, which is 2 for a surrogate pair or a base
    // with its mark.
    ZvCodeUnit u = in[0];
    *used = 1;
    if (is_high(u)) {
        // A high surrogate at the end of the input asks for more whatever the flags say, as it has
        // no meaning alone.
        if (inleft < 2) return ZV_MB_ERR_TOOFEW;
        if (!is_low(in[1])) return 1;
        // For D842 DF9F this is 0x10000 + 0x10800 + 0x39F = 0x20B9F. Only U+2xxxx gets past the
        // next test, so the low 16 bits are enough as the map key.
        uint32_t cp = 0x10000 + ((u - 0xD800u) << 10) + (in[1] - 0xDC00u);
        if (cp < 0x20000 || cp > 0x2FFFF) return 2;
        if (edition2000(config) && cp == 0x20B9F) return 1;
        if (!encode_map(jisx0213_emp_encmap, static_cast<ZvCodeUnit>(cp & 0xFFFF), code)) return 2;
        *used = 2;
        return 0;
    }
    if (edition2000(config)) {
        if (added_in_2004(u)) return 1;
        // In the 2000 edition U+9B1D has the plane 2 code 7D3B, stored with the plane bit as FD3B.
        // It must be caught before the map lookup; plane2_units holds the reverse case.
        if (u == 0x9B1D) {
            *code = 0xFD3B;
            return 0;
        }
    }
    if (encode_map(jisx0213_bmp_encmap, u, code)) {
        // 0xFFFE is not a code but the marker for a unit whose code depends on what follows.
        if (*code != 0xFFFE) return 0;
        // u can start a sequence with a mark: the pair when it is there, else u alone.
        if (inleft >= 2) {
            // 0xFFFD is the "no such pair" result of the lookup.
            uint16_t pair = find_pairencmap(u, in[1], jisx0213_pair_pairs, kPairCount);
            if (pair != 0xFFFD) {
                *code = pair;
                *used = 2;
                return 0;
            }
        } else if (!(flags & ZV_MB_ENC_FLUSH)) {
            return ZV_MB_ERR_TOOFEW;
        }
        *code = find_pairencmap(u, 0, jisx0213_pair_pairs, kPairCount);
        return *code == 0xFFFD ? 1 : 0;
    }
    // The fallback is reached only when JIS X 0213 has no code. The EUC encoder accepts a JIS X
    // 0212 code here, as it has a three-byte form for it; the Shift_JIS encoder does not.
    if (encode_map(jisxcommon_encmap, u, code)) return (*code & 0x8000) && !jis0212 ? 1 : 0;
    return 1;
}

// Writes the units of a code point U+2xxxx whose low 16 bits are low.
void put_emp(ZvCodeUnit** outbuf, ZvCodeUnit low) {
    // cp holds the code point less 0x10000, as the surrogate formula wants: low 0x0B9F gives
    // 0x10B9F, then D842 DF9F.
    uint32_t cp = 0x20000 + low - 0x10000;
    PUTU(0xD800 + (cp >> 10));
    PUTU(0xDC00 + (cp & 0x3FF));
}

// The units of the plane 1 code c1 c2 in out, and their count; 0 for none.
int plane1_units(const void* config, unsigned c1, unsigned c2, ZvCodeUnit* out) {
    // Must come before the lookups, since the maps are shared by both editions and would return
    // the 2004 characters too.
    if (edition2000(config) && plane1_added_in_2004(c1 << 8 | c2)) return 0;
    ZvCodeUnit u;
    if (decode_map(jisx0208_decmap, c1, c2, out) || decode_map(jisx0213_1_bmp_decmap, c1, c2, out)) return 1;
    if (decode_map(jisx0213_1_emp_decmap, c1, c2, &u)) {
        // Moves only this function's own copy of out. The caller's array must have room for two
        // units.
        put_emp(&out, u);
        return 2;
    }
    // What is left are codes that stand for a base and a mark. An entry packs both units in 32
    // bits, the base in the high half, and zero means the cell is empty. The bounds must be tested
    // before the subtraction is used as an index.
    const ZvPairDecodeMapRow& row = jisx0213_pair_pairdecmap[c1 & 0xFF];
    if (!row.map || c2 < row.bottom || c2 > row.top || !row.map[c2 - row.bottom]) return 0;
    out[0] = static_cast<ZvCodeUnit>(row.map[c2 - row.bottom] >> 16);
    out[1] = static_cast<ZvCodeUnit>(row.map[c2 - row.bottom] & 0xFFFF);
    return 2;
}

// The units of the plane 2 code c1 c2 in out, and their count; 0 for none.
int plane2_units(const void* config, unsigned c1, unsigned c2, ZvCodeUnit* out) {
    // Comes before the maps to override them, and pairs with the FD3B case in x0213_code.
    if (edition2000(config) && c1 == 0x7D && c2 == 0x3B) {
        out[0] = 0x9B1D;
        return 1;
    }
    ZvCodeUnit u;
    if (decode_map(jisx0213_2_bmp_decmap, c1, c2, out)) return 1;
    if (decode_map(jisx0213_2_emp_decmap, c1, c2, &u)) {
        put_emp(&out, u);
        return 2;
    }
    return 0;
}

// Copies n decoded units to the output.
Zv_ssize_t put_units(ZvCodeUnit** outbuf, Zv_ssize_t outleft, const ZvCodeUnit* units, int n) {
    // Checked for all n units before the first is written, so a surrogate pair or a base with its
    // mark is never split between two output buffers.
    REQUIRE_OUT(n);
    for (int i = 0; i < n; ++i) PUTU(units[i]);
    return 0;
}

// ---- The EUC forms ----------------------------------------------------------------------

// Writes a JIS code in EUC form, plane 2 and JIS X 0212 codes behind 0x8F (their plane bit
// is the high bit of the EUC byte): the count of bytes, or ZV_MB_ERR_TOOSMALL.
Zv_ssize_t put_euc(unsigned char** outbuf, Zv_ssize_t outleft, uint16_t code) {
    // The caller's outleft is not changed here, so the caller must pass the returned count to
    // NEXT. As an example, FD3B goes out as 8F FD BB.
    Zv_ssize_t n = (code & 0x8000) ? 3 : 2;
    REQUIRE_OUT(n);
    if (n == 3) PUT(0x8F);
    PUT((code >> 8) | 0x80);
    PUT((code & 0xFF) | 0x80);
    return n;
}

// The decoder of an EUC form: ASCII, half-width kana behind 0x8E, and the two-byte and
// (behind 0x8F) three-byte codes at p that Units turns into units, giving their count or 0.
// The bytes of a code are taken back to 7-bit form by flipping bit 7, so a byte without it
// lands outside every map.
template <int (*Units)(const void* config, const unsigned char* p, ZvCodeUnit* units)>
Zv_ssize_t euc_decode(ZvMbCodecState*, const void* config, const unsigned char** inbuf, Zv_ssize_t inleft,
                      ZvCodeUnit** outbuf, Zv_ssize_t outleft) {
    while (inleft > 0) {
        const unsigned char* p = *inbuf;
        unsigned c = p[0];
        // Enough for the one-unit cases; put_units checks again when a code gives two units.
        REQUIRE_OUT(1);
        if (c < 0x80) {
            PUTU(c);
            NEXT(1, 1);
            continue;
        }
        REQUIRE_IN(2);
        if (c == 0x8E) {
            if (p[1] < 0xA1 || p[1] > 0xDF) return 2;
            PUTU(0xFF61 + (p[1] - 0xA1));
            NEXT(2, 1);
            continue;
        }
        Zv_ssize_t len = c == 0x8F ? 3 : 2;
        REQUIRE_IN(len);
        ZvCodeUnit units[2];
        int n = Units(config, p, units);
        // A code with no mapping is reported with its full length, 2 or 3 bytes.
        if (!n) return len;
        if (Zv_ssize_t r = put_units(outbuf, outleft, units, n)) return r;
        NEXT(len, n);
    }
    return 0;
}

int euc_jp_units(const void*, const unsigned char* p, ZvCodeUnit* units) {
    if (p[0] == 0x8F) return decode_map(jisx0212_decmap, p[1] ^ 0x80, p[2] ^ 0x80, units);
    // A1 C0 is 2140 with the high bits set, the fullwidth backslash again.
    if (p[0] == 0xA1 && p[1] == 0xC0) {
        units[0] = 0xFF3C;
        return 1;
    }
    return decode_map(jisx0208_decmap, p[0] ^ 0x80, p[1] ^ 0x80, units);
}

int euc2004_units(const void* config, const unsigned char* p, ZvCodeUnit* units) {
    if (p[0] == 0x8F) {
        int n = plane2_units(config, p[1] ^ 0x80, p[2] ^ 0x80, units);
        // Plane 2 and JIS X 0212 share the 0x8F prefix. Plane 2 is asked first, in line with
        // x0213_code, which turns to the JIS X 0212 codes last.
        return n ? n : decode_map(jisx0212_decmap, p[1] ^ 0x80, p[2] ^ 0x80, units);
    }
    if (p[0] == 0xA1 && p[1] == 0xC0) {
        units[0] = 0xFF3C;
        return 1;
    }
    return plane1_units(config, p[0] ^ 0x80, p[1] ^ 0x80, units);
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
        // An empty body: code is set and goes on to put_euc. The cases below apply only to units
        // the common map lacks.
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
        Zv_ssize_t n = put_euc(outbuf, outleft, code);
        if (n < 0) return n;
        NEXT(1, n);
    }
    return 0;
}

// ---- euc_jis_2004 -----------------------------------------------------------------------

Zv_ssize_t euc2004_encode(ZvMbCodecState*, const void* config, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
                          unsigned char** outbuf, Zv_ssize_t outleft, int flags) {
    while (inleft > 0) {
        ZvCodeUnit u = **inbuf;
        if (u < 0x80) {
            REQUIRE_OUT(1);
            PUT(u);
            NEXT(1, 1);
            continue;
        }
        uint16_t code;
        Zv_ssize_t used;
        Zv_ssize_t r = x0213_code(config, *inbuf, inleft, flags, true, &code, &used);
        // Half-width kana and U+FF3C are tried only after x0213_code has refused them.
        if (r == 1 && is_halfwidth_kana(u)) {
            REQUIRE_OUT(2);
            PUT(0x8E);
            PUT(u - 0xFF61 + 0xA1);
            NEXT(1, 2);
            continue;
        }
        // *used was set to 1 at the start of x0213_code and still holds, so NEXT below takes one
        // unit.
        if (r == 1 && u == 0xFF3C) r = 0, code = 0x2140;
        if (r != 0) return r;
        Zv_ssize_t n = put_euc(outbuf, outleft, code);
        if (n < 0) return n;
        NEXT(used, n);
    }
    return 0;
}

// ---- shift_jis_2004 ---------------------------------------------------------------------

// The plane 2 rows that Shift_JIS-2004 carries, in the order of their row indices from 94.
constexpr unsigned char kPlane2Rows[] = {1, 8, 3, 4, 5, 12, 13, 14, 15};

Zv_ssize_t sjis2004_encode(ZvMbCodecState*, const void* config, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
                           unsigned char** outbuf, Zv_ssize_t outleft, int flags) {
    while (inleft > 0) {
        ZvCodeUnit u = **inbuf;
        unsigned single = 0x100;
        // Bytes 0x5C and 0x7E mean the yen sign and overline in this codec, so U+005C and U+007E
        // cannot pass as themselves and are left to x0213_code.
        if (u < 0x80 && u != 0x5C && u != 0x7E) single = u;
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
        Zv_ssize_t used;
        if (Zv_ssize_t r = x0213_code(config, *inbuf, inleft, flags, false, &code, &used)) return r;
        // r is a row index from 0. Plane 1 fills 0..93, and the plane 2 rows are placed after it.
        unsigned c1 = (code >> 8) & 0x7F, c2 = code & 0xFF, r = c1 - 0x21;
        if (code & 0x8000) {
            if (c1 >= 78 + 0x20) {
                // Plane 2 rows 78..94 take the indices 103..119, right after the nine listed rows.
                r = c1 - 0x20 - 78 + 103;
            } else {
                unsigned k = 0;
                while (k < sizeof kPlane2Rows && kPlane2Rows[k] != c1 - 0x20) ++k;
                // Shift_JIS-2004 has no place for the other plane 2 rows, so the character is
                // refused.
                if (k == sizeof kPlane2Rows) return 1;
                r = 94 + k;
            }
        }
        REQUIRE_OUT(2);
        // Index 61 gives lead 0x9F, 62 gives 0xE0, 94 gives 0xF0 and 119 gives 0xFC.
        PUT((r <= 61 ? 0x81 : 0xC1) + r / 2);
        // The parity is the reverse of put_sjis because r counts from 0, so an odd r is an even
        // JIS row. Plane 2 row 8 has r = 95, and its first cell 0x21 becomes F0 9F.
        PUT((r & 1) ? c2 + 0x7E : c2 + (c2 >= 0x60 ? 0x20 : 0x1F));
        NEXT(used, 2);
    }
    return 0;
}

Zv_ssize_t sjis2004_decode(ZvMbCodecState*, const void* config, const unsigned char** inbuf, Zv_ssize_t inleft,
                           ZvCodeUnit** outbuf, Zv_ssize_t outleft) {
    while (inleft > 0) {
        unsigned c = (*inbuf)[0];
        REQUIRE_OUT(1);
        // 0xFFFF marks "not a single byte"; zero would not do, as byte 0 decodes to unit 0.
        ZvCodeUnit single = 0xFFFF;
        if (c < 0x80) single = c == 0x5C ? 0x00A5 : c == 0x7E ? 0x203E : static_cast<ZvCodeUnit>(c);
        else if (c >= 0xA1 && c <= 0xDF) single = static_cast<ZvCodeUnit>(0xFF61 + (c - 0xA1));
        if (single != 0xFFFF) {
            PUTU(single);
            NEXT(1, 1);
            continue;
        }
        REQUIRE_IN(2);
        unsigned t = (*inbuf)[1];
        bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
        if (!lead || t < 0x40 || t == 0x7F || t > 0xFC) return 2;
        // Recovers the encoder's row index. For F4 9F it is 51 * 2 + 1 = 103, which is plane 2 row
        // 78.
        unsigned r = (c - (c <= 0x9F ? 0x81 : 0xC1)) * 2 + (t >= 0x9F ? 1 : 0);
        unsigned c2 = t >= 0x9F ? t - 0x7E : t - (t >= 0x80 ? 0x20 : 0x1F);
        ZvCodeUnit units[2];
        int n;
        // Leads below 0xF0 give at most r = 93, and leads from 0xF0 give at least 94, so r - 94
        // below cannot go under zero.
        if (c < 0xF0) {
            n = plane1_units(config, r + 0x21, c2, units);
        } else {
            unsigned row = r < 103 ? kPlane2Rows[r - 94] : r - 103 + 78;
            n = plane2_units(config, row + 0x20, c2, units);
        }
        if (!n) return 2;
        if (Zv_ssize_t res = put_units(outbuf, outleft, units, n)) return res;
        NEXT(2, n);
    }
    return 0;
}

#undef REQUIRE_OUT
#undef REQUIRE_IN
#undef PUT
#undef PUTU
#undef NEXT

// The 2000 and 2004 forms share their functions and differ only in the config pointer, which
// reaches x0213_code, plane1_units and plane2_units.
const ZvCjkCodecEntry kCodecs[] = {
    {"shift_jis", nullptr, nullptr, shift_jis_encode, nullptr, nullptr, shift_jis_decode, nullptr, nullptr},
    {"cp932", nullptr, nullptr, cp932_encode, nullptr, nullptr, cp932_decode, nullptr, nullptr},
    {"euc_jp", nullptr, nullptr, euc_jp_encode, nullptr, nullptr, euc_decode<euc_jp_units>, nullptr, nullptr},
    {"shift_jis_2004", nullptr, nullptr, sjis2004_encode, nullptr, nullptr, sjis2004_decode, nullptr, nullptr},
    {"euc_jis_2004", nullptr, nullptr, euc2004_encode, nullptr, nullptr, euc_decode<euc2004_units>, nullptr, nullptr},
    {"euc_jisx0213", &kEdition2000, nullptr, euc2004_encode, nullptr, nullptr, euc_decode<euc2004_units>, nullptr, nullptr},
    {"shift_jisx0213", &kEdition2000, nullptr, sjis2004_encode, nullptr, nullptr, sjis2004_decode, nullptr, nullptr},
    {"", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// A null marks a direction a map does not have. The jisx0213_pair tables have row types of their
// own and are cast only to fit the entry, so a reader must cast them back before using them.
const ZvCodecMapEntry kMaps[] = {
    {"jisx0208", nullptr, jisx0208_decmap},
    {"jisx0212", nullptr, jisx0212_decmap},
    {"jisxcommon", jisxcommon_encmap, nullptr},
    {"cp932ext", cp932ext_encmap, cp932ext_decmap},
    {"jisx0213_1_bmp", nullptr, jisx0213_1_bmp_decmap},
    {"jisx0213_2_bmp", nullptr, jisx0213_2_bmp_decmap},
    {"jisx0213_bmp", jisx0213_bmp_encmap, nullptr},
    {"jisx0213_1_emp", nullptr, jisx0213_1_emp_decmap},
    {"jisx0213_2_emp", nullptr, jisx0213_2_emp_decmap},
    {"jisx0213_emp", jisx0213_emp_encmap, nullptr},
    {"jisx0213_pair", reinterpret_cast<const ZvEncodeMapRow*>(jisx0213_pair_pairs),
     reinterpret_cast<const ZvDecodeMapRow*>(jisx0213_pair_pairdecmap)},
    {"", nullptr, nullptr},
};


ZvModuleDef ja_module = {
    ZvModuleDefHead_INIT, "_glyphmap_ja", nullptr, 0, codec_module_methods<kCodecs>, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__glyphmap_ja(void) {
    return create_codec_module(&ja_module, kMaps);
}
