// The stateful 7-bit ISO-2022 codecs. One encoder and one decoder serve them all; each
// codec is a configuration: a few flags and the ordered list of the graphic sets it may
// designate. The module owns no tables: each set borrows its maps from _glyphmap_ja,
// _glyphmap_ko or _glyphmap_zh the first time a codec that needs them is created.
#include "codec_module.hpp"

namespace {

using namespace zv::glyph::codecmod;

// Each flag changes what iso2022_decode accepts. With NO_SHIFT, SO and SI are plain control
// characters; USE_G2 enables ESC . and ESC N; JISX0208_EXT admits the six-byte form ESC & @ ESC $
// B.
constexpr unsigned ZV_ISO2022_NO_SHIFT = 1, ZV_ISO2022_USE_G2 = 2, ZV_ISO2022_JISX0208_EXT = 4;

// The "no such character" result of the set decoders and encoders. It is distinct from 0xFFFE,
// with which an encoder asks for a second unit, and from 0xFFFD, which find_pairencmap returns for
// a miss.
constexpr uint32_t kNone = 0xFFFF;
constexpr unsigned char ESC = 0x1B, SO = 0x0E, SI = 0x0F, LF = 0x0A;
// ASCII has no entry in the designation lists, so the codec functions test for this mark before
// they search a list.
constexpr unsigned char kAscii = 'B';
// A two-byte set's mark is its final byte with bit 7 set.
constexpr unsigned char two(unsigned char f) { return static_cast<unsigned char>(f | 0x80); }

using DesigInit = int (*)();
using DesigDecode = uint32_t (*)(const unsigned char* p);
using DesigEncode = uint32_t (*)(const ZvCodeUnit* in, Zv_ssize_t* len);

// One graphic set: its mark, the plane it is designated to (0 to 2) and its width in bytes per
// character. A null initializer means the set needs no borrowed maps. The decoder may return a
// unit, a code point from 0x10000 up, or two units packed into 32 bits; the encoder may change
// *len to say how many units its code covers.
struct ZvIso2022Designation {
    unsigned char mark, plane, width;
    DesigInit initializer;
    DesigDecode decoder;
    DesigEncode encoder;
};

// The list ends at an entry whose mark is 0. Its order matters: the encoder takes the first set
// that can encode a character, and find_set returns the first entry with a given mark.
struct ZvIso2022Config {
    unsigned flags;
    const ZvIso2022Designation* designations;
};

// State bytes: the marks in G0, G1 and G2, and the flags.
enum { kG0 = 0, kG1 = 1, kG2 = 2, kFlags = 4 };
// Both directions use kShiftedOut, meaning that G1 is active instead of G0. Only the decoder sets
// kPassingEscape, while it copies an escape sequence that it does not interpret.
constexpr unsigned char kShiftedOut = 1, kPassingEscape = 2;

// ---- borrowed maps -------------------------------------------------------------------------

const ZvEncodeMapRow *cp949_encmap, *jisxcommon_encmap, *gbcommon_encmap;
// These pointers stay null until a set's init function fills them, and the decoders and encoders
// use them unchecked, so iso2022_codec_init has to succeed before a codec converts anything.
const ZvDecodeMapRow *ksx1001_decmap, *jisx0208_decmap, *jisx0212_decmap, *gb2312_decmap;
bool ksx1001_done, jisx0208_done, jisx0212_done, gb2312_done;

// The two directions borrow different tables: encoding goes through the wider cp949 map, filtered
// by map_encode, and decoding through the ksx1001 map. The nullptr argument marks the half of a
// map that is not wanted.
int ksx1001_init() {
    return import_maps_once(&ksx1001_done, [] {
        if (importmap("_glyphmap_ko", "__map_cp949", &cp949_encmap, nullptr) < 0) return -1;
        return importmap("_glyphmap_ko", "__map_ksx1001", nullptr, &ksx1001_decmap);
    });
}
int jisx0208_init() {
    return import_maps_once(&jisx0208_done, [] {
        if (importmap("_glyphmap_ja", "__map_jisxcommon", &jisxcommon_encmap, nullptr) < 0) return -1;
        return importmap("_glyphmap_ja", "__map_jisx0208", nullptr, &jisx0208_decmap);
    });
}
// jisxcommon_encmap is imported here as well as in jisx0208_init, so neither set depends on the
// other having been initialised first.
int jisx0212_init() {
    return import_maps_once(&jisx0212_done, [] {
        if (importmap("_glyphmap_ja", "__map_jisxcommon", &jisxcommon_encmap, nullptr) < 0) return -1;
        return importmap("_glyphmap_ja", "__map_jisx0212", nullptr, &jisx0212_decmap);
    });
}
int gb2312_init() {
    return import_maps_once(&gb2312_done, [] {
        if (importmap("_glyphmap_zh", "__map_gbcommon", &gbcommon_encmap, nullptr) < 0) return -1;
        return importmap("_glyphmap_zh", "__map_gb2312", nullptr, &gb2312_decmap);
    });
}

// ---- the sets' decoders and encoders -----------------------------------------------------------

uint32_t map_decode(const ZvDecodeMapRow* map, const unsigned char* p) {
    ZvCodeUnit u;
    // decode_map's success flag decides, not the value of u, which is read only after a hit.
    return decode_map(map, p[0], p[1], &u) ? u : kNone;
}

// The code of one BMP character in an encode map, kept only when bit 0x8000 is as wanted.
uint32_t map_encode(const ZvEncodeMapRow* map, const ZvCodeUnit* in, Zv_ssize_t* len, bool high) {
    uint16_t code;
    if (*len != 1 || !encode_map(map, in[0], &code)) return kNone;
    // One encode map can serve two sets, told apart by bit 0x8000. In jisxcommon, codes without
    // the bit go to JIS X 0208 and codes with it to JIS X 0212; the bit is removed before the code
    // is written, as output bytes are 7-bit.
    if (((code & 0x8000) != 0) != high) return kNone;
    return code & 0x7FFF;
}

uint32_t ksx1001_decoder(const unsigned char* p) { return map_decode(ksx1001_decmap, p); }
uint32_t ksx1001_encoder(const ZvCodeUnit* in, Zv_ssize_t* len) { return map_encode(cp949_encmap, in, len, false); }

uint32_t jisx0208_decoder(const unsigned char* p) {
    // The code 0x2140 is tied to U+FF3C here and in jisx0208_encoder, ahead of the borrowed maps.
    // The two tests mirror each other, so a change to one needs the same change in the other to
    // keep the round trip.
    if (p[0] == 0x21 && p[1] == 0x40) return 0xFF3C;
    return map_decode(jisx0208_decmap, p);
}
uint32_t jisx0208_encoder(const ZvCodeUnit* in, Zv_ssize_t* len) {
    if (*len == 1 && in[0] == 0xFF3C) return 0x2140;
    return map_encode(jisxcommon_encmap, in, len, false);
}

uint32_t jisx0212_decoder(const unsigned char* p) { return map_decode(jisx0212_decmap, p); }
// Shares jisxcommon_encmap with jisx0208_encoder but wants bit 0x8000 set, so a character in that
// map belongs to exactly one of the two sets.
uint32_t jisx0212_encoder(const ZvCodeUnit* in, Zv_ssize_t* len) {
    return map_encode(jisxcommon_encmap, in, len, true);
}

uint32_t gb2312_decoder(const unsigned char* p) { return map_decode(gb2312_decmap, p); }
uint32_t gb2312_encoder(const ZvCodeUnit* in, Zv_ssize_t* len) { return map_encode(gbcommon_encmap, in, len, false); }

// ASCII except at two positions: 0x5C is the yen sign and 0x7E the overline. The encoder therefore
// refuses U+005C and U+007E, which would come back as different characters.
uint32_t roman_decoder(const unsigned char* p) {
    if (p[0] == 0x5C) return 0x00A5;
    if (p[0] == 0x7E) return 0x203E;
    return p[0] < 0x80 ? p[0] : kNone;
}
uint32_t roman_encoder(const ZvCodeUnit* in, Zv_ssize_t* len) {
    if (*len != 1) return kNone;
    ZvCodeUnit u = in[0];
    if (u < 0x80 && u != 0x5C && u != 0x7E) return u;
    if (u == 0x00A5) return 0x5C;
    if (u == 0x203E) return 0x7E;
    return kNone;
}

// The 63 codes 0x21 to 0x5F map by a fixed offset to U+FF61 to U+FF9F; 0x31, for example, gives
// 0xFF40 + 0x31 = U+FF71.
uint32_t katakana_decoder(const unsigned char* p) {
    return p[0] >= 0x21 && p[0] <= 0x5F ? 0xFF40 + p[0] : kNone;
}
uint32_t katakana_encoder(const ZvCodeUnit* in, Zv_ssize_t* len) {
    return *len == 1 && in[0] >= 0xFF61 && in[0] <= 0xFF9F ? in[0] - 0xFF40 : kNone;
}

// ---- JIS X 0213 ----------------------------------------------------------------------------

const ZvEncodeMapRow *jisx0213_bmp_encmap, *jisx0213_emp_encmap;
// The digit is the plane. The bmp maps yield the unit itself, while the emp maps yield the low 16
// bits of a code point, to which the decoders add 0x20000.
const ZvDecodeMapRow *jisx0213_1_bmp_decmap, *jisx0213_2_bmp_decmap, *jisx0213_1_emp_decmap, *jisx0213_2_emp_decmap;
const ZvPairEncodeEntry* jisx0213_pairs;
const ZvPairDecodeMapRow* jisx0213_pair_decmap;
bool jisx0213_done;

// The entries of the pair table that _glyphmap_ja publishes (its build checks the count).
constexpr int kPairCount = 46;

int jisx0213_init() {
    // The JIS X 0208 maps are needed too: x0213_encoder falls back on jisxcommon_encmap, and
    // plane1_decoder tries jisx0208_decmap first.
    if (jisx0208_init() < 0) return -1;
    return import_maps_once(&jisx0213_done, [] {
        const ZvEncodeMapRow* pe;
        const ZvDecodeMapRow* pd;
        if (importmap("_glyphmap_ja", "__map_jisx0213_bmp", &jisx0213_bmp_encmap, nullptr) < 0 ||
            importmap("_glyphmap_ja", "__map_jisx0213_1_bmp", nullptr, &jisx0213_1_bmp_decmap) < 0 ||
            importmap("_glyphmap_ja", "__map_jisx0213_2_bmp", nullptr, &jisx0213_2_bmp_decmap) < 0 ||
            importmap("_glyphmap_ja", "__map_jisx0213_emp", &jisx0213_emp_encmap, nullptr) < 0 ||
            importmap("_glyphmap_ja", "__map_jisx0213_1_emp", nullptr, &jisx0213_1_emp_decmap) < 0 ||
            importmap("_glyphmap_ja", "__map_jisx0213_2_emp", nullptr, &jisx0213_2_emp_decmap) < 0 ||
            importmap("_glyphmap_ja", "__map_jisx0213_pair", &pe, &pd) < 0)
            return -1;
        // The pair table travels through the ordinary map interface under borrowed pointer types,
        // so both halves are cast back to their real row types before use.
        jisx0213_pairs = reinterpret_cast<const ZvPairEncodeEntry*>(pe);
        jisx0213_pair_decmap = reinterpret_cast<const ZvPairDecodeMapRow*>(pd);
        return 0;
    });
}

// The code of the unit u alone in the pair table, or none.
uint32_t pair_alone(ZvCodeUnit u) {
    // Entries with 0 as the second unit hold the code of a starting unit that stands by itself.
    uint16_t c = find_pairencmap(u, 0, jisx0213_pairs, kPairCount);
    return c == 0xFFFD ? kNone : c;
}

// The JIS X 0213 code (plane 2 with bit 0x8000) of the character at in: length 1 looks up
// one character (a surrogate pair is one), length 2 a sequence of two units, length -1
// the unit alone at the end of the input. 0xFFFE: the character may start a sequence.
template <bool Y2000>
uint32_t x0213_encoder(const ZvCodeUnit* in, Zv_ssize_t* len) {
    ZvCodeUnit u = in[0];
    if (*len == 2) {
        // The sequence is tried first. On a miss *len is set back to 1, so that iso2022_encode
        // consumes only the first unit and the second is looked at again as the start of the next
        // character.
        uint16_t c = find_pairencmap(u, in[1], jisx0213_pairs, kPairCount);
        if (c != 0xFFFD) return c;
        *len = 1;
        return pair_alone(u);
    }
    if (*len == -1) {
        *len = 1;
        return pair_alone(u);
    }
    uint16_t code;
    if (is_high(u)) {
        // in[1] may be read here although the length is 1, because iso2022_encode returns
        // ZV_MB_ERR_TOOFEW for a high surrogate that is the last unit available.
        if (!is_low(in[1])) return kNone;
        // For D840 DC0B this gives 0x10000 + (0x40 << 10) + 0x0B = 0x2000B. Only code points
        // 0x20000 to 0x2FFFF are accepted, since the map is indexed by the low 16 bits alone, here
        // 0x000B.
        uint32_t cp = 0x10000 + ((u - 0xD800u) << 10) + (in[1] - 0xDC00u);
        if (cp < 0x20000 || cp > 0x2FFFF || (Y2000 && cp == 0x20B9F)) return kNone;
        return encode_map(jisx0213_emp_encmap, static_cast<ZvCodeUnit>(cp & 0xFFFF), &code) ? code : kNone;
    }
    if (Y2000) {
        if (added_in_2004(u)) return kNone;
        // 0xFD3B is 0x7D3B with the plane 2 bit set; plane2_decoder holds the matching special
        // case for the bytes 7D 3B.
        if (u == 0x9B1D) return 0xFD3B;
    }
    if (encode_map(jisx0213_bmp_encmap, u, &code)) return code;
    // Characters outside the JIS X 0213 map may still be plane 1 characters through JIS X 0208.
    // Codes with bit 0x8000 are JIS X 0212 here and must not be taken for plane 2 codes.
    if (encode_map(jisxcommon_encmap, u, &code) && !(code & 0x8000)) return code;
    return kNone;
}

template <bool Y2000>
uint32_t plane1_encoder(const ZvCodeUnit* in, Zv_ssize_t* len) {
    uint32_t c = x0213_encoder<Y2000>(in, len);
    // This test has to come before the plane test: 0xFFFE also has bit 0x8000 set, and the request
    // for a second unit would be lost as a plane 2 code.
    if (c == 0xFFFE || c == kNone) return c;
    if (c & 0x8000) return kNone;
    if (Y2000 && plane1_added_in_2004(c)) return kNone;
    return c;
}

// Plane 1 for the sequences of two units only: other characters go to the sets after it.
template <bool Y2000>
uint32_t pairs_encoder(const ZvCodeUnit* in, Zv_ssize_t* len) {
    // Looks the character up only to learn whether it may start a sequence. A plain character
    // yields kNone even when it has a code, which leaves it to the later sets; 0xFFFE makes
    // iso2022_encode call again with two units.
    if (*len == 1) return x0213_encoder<Y2000>(in, len) == 0xFFFE ? 0xFFFE : kNone;
    if (*len != 2) return kNone;
    uint16_t c = find_pairencmap(in[0], in[1], jisx0213_pairs, kPairCount);
    return c == 0xFFFD ? kNone : c;
}

template <bool Y2000>
uint32_t plane2_encoder(const ZvCodeUnit* in, Zv_ssize_t* len) {
    uint32_t c = x0213_encoder<Y2000>(in, len);
    // Passes both markers through untouched; masking 0xFFFE with 0x7FFF would turn it into the
    // bogus code 0x7FFE.
    if (c == 0xFFFE || c == kNone) return c;
    return (c & 0x8000) ? c & 0x7FFF : kNone;
}

template <bool Y2000>
uint32_t plane1_decoder(const unsigned char* p) {
    unsigned c1 = p[0], c2 = p[1];
    if (Y2000 && plane1_added_in_2004(c1 << 8 | c2)) return kNone;
    ZvCodeUnit u;
    // The JIS X 0208 part of plane 1 is not repeated in a table of its own: that map is tried
    // first, then the BMP additions, the supplementary characters and finally the two-unit
    // sequences.
    if (decode_map(jisx0208_decmap, c1, c2, &u) || decode_map(jisx0213_1_bmp_decmap, c1, c2, &u)) return u;
    if (decode_map(jisx0213_1_emp_decmap, c1, c2, &u)) return 0x20000 + u;
    const ZvPairDecodeMapRow& row = jisx0213_pair_decmap[c1];
    // The first byte is below 0x80 because iso2022_decode has checked it, but the second is not
    // checked there, so the row bounds guard the lookup. A zero cell is an unused code.
    if (!row.map || c2 < row.bottom || c2 > row.top || !row.map[c2 - row.bottom]) return kNone;
    return row.map[c2 - row.bottom];
}

template <bool Y2000>
uint32_t plane2_decoder(const unsigned char* p) {
    // The counterpart of the U+9B1D case in x0213_encoder, needed before the maps are consulted.
    if (Y2000 && p[0] == 0x7D && p[1] == 0x3B) return 0x9B1D;
    ZvCodeUnit u;
    if (decode_map(jisx0213_2_bmp_decmap, p[0], p[1], &u)) return u;
    if (decode_map(jisx0213_2_emp_decmap, p[0], p[1], &u)) return 0x20000 + u;
    return kNone;
}

// The G2 sets are reached only through single shift 2.
uint32_t g2_decoder(const unsigned char*) { return kNone; }
uint32_t g2_encoder(const ZvCodeUnit*, Zv_ssize_t*) { return kNone; }

#define KSX1001(plane) {two('C'), plane, 2, ksx1001_init, ksx1001_decoder, ksx1001_encoder}
#define JISX0208 {two('B'), 0, 2, jisx0208_init, jisx0208_decoder, jisx0208_encoder}
// An older designation of the same maps. Each list that has it places JISX0208 earlier with the
// same encoder, so the encoder does not choose this entry; it exists so that ESC $ @ can be
// decoded.
#define JISC6226 {two('@'), 0, 2, jisx0208_init, jisx0208_decoder, jisx0208_encoder}
#define JISX0212 {two('D'), 0, 2, jisx0212_init, jisx0212_decoder, jisx0212_encoder}
#define GB2312 {two('A'), 0, 2, gb2312_init, gb2312_decoder, gb2312_encoder}
#define ROMAN {'J', 0, 1, nullptr, roman_decoder, roman_encoder}
#define KATAKANA {'I', 0, 1, nullptr, katakana_decoder, katakana_encoder}
#define LATIN1_G2 {'A', 2, 1, nullptr, g2_decoder, g2_encoder}
#define GREEK_G2 {'F', 2, 1, nullptr, g2_decoder, g2_encoder}
#define END {0, 0, 0, nullptr, nullptr, nullptr}
// Shares its mark with X0213_1, so moving between the two writes no new escape sequence. find_set
// returns whichever comes first in the list, which is why both entries carry the same decoder.
#define X0213_PAIRS(y) {two(y ? 'O' : 'Q'), 0, 2, jisx0213_init, plane1_decoder<y>, pairs_encoder<y>}
#define X0213_1(y) {two(y ? 'O' : 'Q'), 0, 2, jisx0213_init, plane1_decoder<y>, plane1_encoder<y>}
#define X0213_2(y) {two('P'), 0, 2, jisx0213_init, plane2_decoder<y>, plane2_encoder<y>}

const ZvIso2022Designation kr_sets[] = {KSX1001(1), END};
const ZvIso2022Designation jp_sets[] = {JISX0208, ROMAN, JISC6226, END};
const ZvIso2022Designation jp1_sets[] = {JISX0208, JISX0212, ROMAN, JISC6226, END};
// The Japanese sets come before the Korean and Chinese ones, so a character found in several of
// them is written in the Japanese one. The marks 'A' for LATIN1_G2 and two('A') for GB2312 differ
// only in bit 7.
const ZvIso2022Designation jp2_sets[] = {JISX0208, JISX0212, KSX1001(0), GB2312, ROMAN, JISC6226, LATIN1_G2, GREEK_G2, END};
const ZvIso2022Designation jpext_sets[] = {JISX0208, JISX0212, ROMAN, KATAKANA, JISC6226, END};
// The pairs entry must come first. A unit that may start a sequence can also be in JIS X 0208
// alone, and if that set came first it would encode the unit and split the sequence.
const ZvIso2022Designation jp2004_sets[] = {X0213_PAIRS(false), JISX0208, X0213_1(false), X0213_2(false), END};
const ZvIso2022Designation jp3_sets[] = {X0213_PAIRS(true), JISX0208, X0213_1(true), X0213_2(true), END};

#undef KSX1001
#undef JISX0208
#undef JISC6226
#undef JISX0212
#undef GB2312
#undef ROMAN
#undef KATAKANA
#undef LATIN1_G2
#undef GREEK_G2
#undef END
#undef X0213_PAIRS
#undef X0213_1
#undef X0213_2

constexpr unsigned kJpFlags = ZV_ISO2022_NO_SHIFT | ZV_ISO2022_JISX0208_EXT;
const ZvIso2022Config kr_config = {0, kr_sets};
const ZvIso2022Config jp_config = {kJpFlags, jp_sets};
const ZvIso2022Config jp1_config = {kJpFlags, jp1_sets};
const ZvIso2022Config jp2_config = {kJpFlags | ZV_ISO2022_USE_G2, jp2_sets};
const ZvIso2022Config jpext_config = {kJpFlags, jpext_sets};
const ZvIso2022Config jp2004_config = {kJpFlags, jp2004_sets};
const ZvIso2022Config jp3_config = {kJpFlags, jp3_sets};

const ZvIso2022Config* cfg(const void* config) { return static_cast<const ZvIso2022Config*>(config); }

// ---- codec functions ---------------------------------------------------------------------------

int iso2022_codec_init(const void* config) {
    // Stops at the first set whose maps cannot be imported. Sets with a null initializer compute
    // their codes and need no maps.
    for (const ZvIso2022Designation* d = cfg(config)->designations; d->mark; ++d)
        if (d->initializer && d->initializer() < 0) return -1;
    return 0;
}

// Both macros work on the enclosing function's outbuf and outleft. REQUIRE_OUT returns from that
// function, so it has to precede the PUTs it covers and any state change that goes with them.
#define REQUIRE_OUT(n) \
    if (outleft < (n)) return ZV_MB_ERR_TOOSMALL
#define PUT(b) (*(*outbuf)++ = static_cast<unsigned char>(b), --outleft)

// G2 is left alone because the encoder does not use it.
int iso2022_encode_init(ZvMbCodecState* state, const void*) {
    state->c[kG0] = state->c[kG1] = kAscii;
    state->c[kFlags] = 0;
    return 0;
}

// Brings the output back to ASCII in G0 with G1 inactive. Each part updates the state as soon as
// its bytes are written, so a call repeated after ZV_MB_ERR_TOOSMALL does not write the shift
// again.
Zv_ssize_t iso2022_encode_reset(ZvMbCodecState* state, const void*, unsigned char** outbuf, Zv_ssize_t outleft) {
    if (state->c[kFlags] & kShiftedOut) {
        REQUIRE_OUT(1);
        PUT(SI);
        state->c[kFlags] &= ~kShiftedOut;
    }
    if (state->c[kG0] != kAscii) {
        REQUIRE_OUT(3);
        PUT(ESC), PUT('('), PUT('B');
        state->c[kG0] = kAscii;
    }
    return 0;
}

// Writes escape and shift bytes only when the state differs from what the next character needs.
// Under iso2022_jp, U+3042 followed by "a" becomes ESC $ B 24 22 ESC ( B 61. When space runs out,
// designations already written stay recorded in the state while *inbuf still points at the
// character, so a retry goes on from there.
Zv_ssize_t iso2022_encode(ZvMbCodecState* state, const void* config, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
                          unsigned char** outbuf, Zv_ssize_t outleft, int flags) {
    const ZvIso2022Designation* sets = cfg(config)->designations;
    while (inleft > 0) {
        const ZvCodeUnit* in = *inbuf;
        Zv_ssize_t units = 1;
        if (is_high(in[0])) {
            // The missing half may arrive with the next chunk, so a high surrogate at the end of
            // the input is left unconsumed.
            if (inleft < 2) return ZV_MB_ERR_TOOFEW;
            if (is_low(in[1])) units = 2;
        }
        if (units == 1 && in[0] < 0x80) {
            if (state->c[kG0] != kAscii) {
                REQUIRE_OUT(3);
                PUT(ESC), PUT('('), PUT('B');
                state->c[kG0] = kAscii;
            }
            if (state->c[kFlags] & kShiftedOut) {
                REQUIRE_OUT(1);
                PUT(SI);
                state->c[kFlags] &= ~kShiftedOut;
            }
            REQUIRE_OUT(1);
            PUT(in[0]);
            ++*inbuf, --inleft;
            continue;
        }
        // A surrogate pair is one character: the encoders read both units on length 1.
        const ZvIso2022Designation* d;
        uint32_t code = kNone;
        Zv_ssize_t len = 1;
        for (d = sets; d->mark; ++d) {
            // Reset for each set, because the previous encoder may have been called with 2 or -1.
            len = 1;
            code = d->encoder(in, &len);
            if (code == 0xFFFE) {
                // The character may start a sequence. With another unit at hand the pair is tried;
                // at the final flush the unit is encoded alone; otherwise it stays unconsumed
                // until more input shows what follows.
                if (inleft >= 2) {
                    len = 2;
                    code = d->encoder(in, &len);
                } else if (flags & ZV_MB_ENC_FLUSH) {
                    len = -1;
                    code = d->encoder(in, &len);
                } else {
                    return ZV_MB_ERR_TOOFEW;
                }
                if (code == 0xFFFE) code = kNone;
            }
            if (code != kNone) break;
        }
        if (code == kNone) return 1;
        if (code == kNone || !d || !d->mark) return 1;
        if (d->plane == 1) {
            // A G1 designation lasts across shifts. Under iso2022_kr the first Korean character
            // costs ESC $ ) C and SO; after ASCII text, which writes SI, the next one needs only
            // SO.
            if (state->c[kG1] != d->mark) {
                if (d->mark & 0x80) {
                    REQUIRE_OUT(4);
                    PUT(ESC), PUT('$'), PUT(')'), PUT(d->mark & 0x7F);
                } else {
                    REQUIRE_OUT(3);
                    PUT(ESC), PUT(')'), PUT(d->mark);
                }
                state->c[kG1] = d->mark;
            }
            if (!(state->c[kFlags] & kShiftedOut)) {
                REQUIRE_OUT(1);
                PUT(SO);
                state->c[kFlags] |= kShiftedOut;
            }
        } else if (d->plane == 0) {
            // G0 characters would be read from G1 while shifted out, so SI goes out before any
            // designation or code.
            if (state->c[kFlags] & kShiftedOut) {
                REQUIRE_OUT(1);
                PUT(SI);
                state->c[kFlags] &= ~kShiftedOut;
            }
            if (state->c[kG0] != d->mark) {
                if (!(d->mark & 0x80)) {
                    REQUIRE_OUT(3);
                    PUT(ESC), PUT('('), PUT(d->mark);
                } else if (d->mark == two('B')) {
                    // JIS X 0208 takes the short form ESC $ B; the other two-byte sets need the
                    // four-byte form with '('.
                    REQUIRE_OUT(3);
                    PUT(ESC), PUT('$'), PUT('B');
                } else {
                    REQUIRE_OUT(4);
                    PUT(ESC), PUT('$'), PUT('('), PUT(d->mark & 0x7F);
                }
                state->c[kG0] = d->mark;
            }
        } else {
            return ZV_MB_ERR_INTERNAL;
        }
        if (d->width == 1) {
            REQUIRE_OUT(1);
            PUT(code);
        } else {
            REQUIRE_OUT(2);
            PUT(code >> 8), PUT(code & 0xFF);
        }
        // Two units are consumed for an encoded sequence; otherwise units counts one, or two for a
        // surrogate pair.
        Zv_ssize_t used = len == 2 ? 2 : units;
        *inbuf += used, inleft -= used;
    }
    return 0;
}

#undef PUT

int iso2022_decode_init(ZvMbCodecState* state, const void*) {
    state->c[kG0] = state->c[kG1] = state->c[kG2] = kAscii;
    state->c[kFlags] = 0;
    return 0;
}

// Leaves the G1 and G2 designations and kPassingEscape as they are.
int iso2022_decode_reset(ZvMbCodecState* state, const void*) {
    state->c[kG0] = kAscii;
    state->c[kFlags] &= ~kShiftedOut;
    return 0;
}

// Compares whole marks, bit 7 included, so 'B' for ASCII and two('B') for JIS X 0208 cannot be
// confused. Returns null for a set that the codec does not list.
const ZvIso2022Designation* find_set(const ZvIso2022Config* config, unsigned char mark) {
    for (const ZvIso2022Designation* d = config->designations; d->mark; ++d)
        if (d->mark == mark) return d;
    return nullptr;
}

// An escape sequence at p designating a set: 0 with the sequence consumed, or a result.
Zv_ssize_t iso2022processesc(const ZvIso2022Config* config, ZvMbCodecState* state, const unsigned char** inbuf,
                             Zv_ssize_t* inleft) {
    const unsigned char* p = *inbuf;
    Zv_ssize_t i, esclen = 0;
    // Looks for the final byte, '@' to 'Z', within the first 16 bytes. Input that ends sooner
    // yields ZV_MB_ERR_TOOFEW with nothing consumed, so the sequence is parsed afresh once more
    // has arrived.
    for (i = 1; i < 16; ++i) {
        if (i >= *inleft) return ZV_MB_ERR_TOOFEW;
        if ((config->flags & ZV_ISO2022_JISX0208_EXT) && p[i] == '&' && i + 1 < *inleft && p[i + 1] == 0x40) {
            // The '@' of ESC & @ would otherwise count as the final byte. The jump and the loop's
            // own increment go from index 1 to 4, past the second ESC, so the 'B' at index 5 ends
            // the sequence with esclen 6.
            i += 2;
            if (i >= *inleft) return ZV_MB_ERR_TOOFEW;
            continue;
        }
        if (p[i] >= 0x40 && p[i] <= 0x5A) {
            esclen = i + 1;
            break;
        }
    }
    // Positive results give the number of bytes to report as bad: just the ESC when no final byte
    // was found, otherwise the whole sequence.
    if (!esclen) return 1;
    unsigned char mark = 0;
    int plane = 0;
    switch (esclen) {
        case 3:
            if (p[1] == '$') mark = two(p[2]), plane = 0;
            else if (p[1] == '(') mark = p[2], plane = 0;
            else if (p[1] == ')') mark = p[2], plane = 1;
            else if (p[1] == '.' && (config->flags & ZV_ISO2022_USE_G2)) mark = p[2], plane = 2;
            else return 3;
            break;
        case 4:
            if (p[1] != '$') return 4;
            if (p[2] == '(') plane = 0;
            else if (p[2] == ')') plane = 1;
            else return 4;
            mark = two(p[3]);
            break;
        case 6:
            if (!(config->flags & ZV_ISO2022_JISX0208_EXT) || p[3] != ESC || p[4] != '$' || p[5] != 'B') return 6;
            mark = two('B'), plane = 0;
            break;
        default:
            return esclen;
    }
    // ASCII may be designated in each codec although no list has it. For other marks this check
    // keeps sets that are foreign to the codec out of the state.
    if (mark != kAscii && !find_set(config, mark)) return esclen;
    state->c[plane] = mark;
    *inbuf += esclen, *inleft -= esclen;
    return 0;
}

// The one unit of a character of the G2 set, or kNone.
uint32_t g2_unit(unsigned char g2, unsigned char x) {
    if (g2 == kAscii) return x < 0x80 ? x : kNone;
    if (g2 == 'A') return x < 0x80 ? 0x80 + x : kNone;
    if (g2 == 'F') {
        // For x below 0x80 this sets bit 7, giving the 8-bit Greek code y. The first mask picks
        // the codes equal to their Unicode values, the second those at an offset of 0x02D0: x =
        // 0x61 gives y = 0xE1 and U+03B1. Three punctuation marks follow one by one, and
        // unassigned codes such as 0xD2 give kNone.
        unsigned y = x ^ 0x80;
        if (y < 0xA0) return y;
        if (y < 0xC0 && ((0x288F3BC9u >> (y - 0xA0)) & 1)) return y;
        if (y >= 0xB4 && y <= 0xFE && (y >= 0xD4 || ((0xBFFFFD77u >> (y - 0xB4)) & 1))) return 0x02D0 + y;
        if (y == 0xA1) return 0x2018;
        if (y == 0xA2) return 0x2019;
        if (y == 0xAF) return 0x2015;
    }
    return kNone;
}

#define REQUIRE_IN(n) \
    if (inleft < (n)) return ZV_MB_ERR_TOOFEW
#define PUTU(u) (*(*outbuf)++ = static_cast<ZvCodeUnit>(u), --outleft)

// Consumes one character, control or escape sequence per round. Space and input are checked before
// *inbuf or the state changes, so after ZV_MB_ERR_TOOFEW or ZV_MB_ERR_TOOSMALL the same item can
// be decoded again.
Zv_ssize_t iso2022_decode(ZvMbCodecState* state, const void* config, const unsigned char** inbuf, Zv_ssize_t inleft,
                          ZvCodeUnit** outbuf, Zv_ssize_t outleft) {
    const ZvIso2022Config* c = cfg(config);
    while (inleft > 0) {
        const unsigned char* p = *inbuf;
        unsigned b = p[0];
        // Tested before everything else, so that bytes of an uninterpreted sequence are copied and
        // not decoded in the current set. For ESC [ 2 J the copying ends after the "J".
        if (state->c[kFlags] & kPassingEscape) {
            REQUIRE_OUT(1);
            PUTU(b);
            ++*inbuf, --inleft;
            if (b >= 0x40 && b <= 0x5A) state->c[kFlags] &= ~kPassingEscape;
            continue;
        }
        if (b == LF) {
            REQUIRE_OUT(1);
            // A line end cancels SO, but the designations in G0, G1 and G2 remain.
            state->c[kFlags] &= ~kShiftedOut;
            PUTU(b);
            ++*inbuf, --inleft;
            continue;
        }
        if ((b == SO || b == SI) && !(c->flags & ZV_ISO2022_NO_SHIFT)) {
            if (b == SO) state->c[kFlags] |= kShiftedOut;
            else state->c[kFlags] &= ~kShiftedOut;
            ++*inbuf, --inleft;
            continue;
        }
        if (b == ESC) {
            REQUIRE_IN(2);
            unsigned n = p[1];
            if (n == '$' || n == '&' || n == '(' || n == ')' || n == '.') {
                Zv_ssize_t r = iso2022processesc(c, state, inbuf, &inleft);
                if (r != 0) return r;
                continue;
            }
            // Single shift 2 applies to one character only: the byte after ESC N is read from G2,
            // and G0 and the shift state stay as they were.
            if (n == 'N' && (c->flags & ZV_ISO2022_USE_G2)) {
                REQUIRE_IN(3);
                uint32_t u = g2_unit(state->c[kG2], p[2]);
                if (u == kNone) return 3;
                REQUIRE_OUT(1);
                PUTU(u);
                *inbuf += 3, inleft -= 3;
                continue;
            }
            // Only the ESC is consumed here; the flag makes the following rounds copy the rest,
            // even when it arrives in a later call.
            REQUIRE_OUT(1);
            PUTU(ESC);
            state->c[kFlags] |= kPassingEscape;
            ++*inbuf, --inleft;
            continue;
        }
        // Control characters stand for themselves even while a two-byte set is active; SO and SI
        // also end up here when the codec has NO_SHIFT.
        if (b < 0x20) {
            REQUIRE_OUT(1);
            PUTU(b);
            ++*inbuf, --inleft;
            continue;
        }
        if (b >= 0x80) return 1;
        unsigned char mark = state->c[(state->c[kFlags] & kShiftedOut) ? kG1 : kG0];
        if (mark == kAscii) {
            REQUIRE_OUT(1);
            PUTU(b);
            ++*inbuf, --inleft;
            continue;
        }
        const ZvIso2022Designation* d = find_set(c, mark);
        if (!d) return 1;
        REQUIRE_IN(d->width);
        uint32_t u = d->decoder(p);
        if (u == kNone) return d->width;
        // Single characters reach at most 0x2FFFF, so a larger value is a two-unit sequence with
        // its first unit in the high 16 bits.
        if (u >= 0x30000) {
            REQUIRE_OUT(2);
            PUTU(u >> 16), PUTU(u & 0xFFFF);
        } else if (u >= 0x10000) {
            REQUIRE_OUT(2);
            // U+2000B, for example, leaves 0x1000B after the subtraction, which splits into 0x40
            // and 0x0B and gives D840 DC0B.
            PUTU(0xD800 + ((u - 0x10000) >> 10)), PUTU(0xDC00 + ((u - 0x10000) & 0x3FF));
        } else {
            REQUIRE_OUT(1);
            PUTU(u);
        }
        *inbuf += d->width, inleft -= d->width;
    }
    return 0;
}

#undef REQUIRE_OUT
#undef REQUIRE_IN
#undef PUTU

// The codecs differ only in name and configuration; the functions get the configuration's address
// back as their config argument.
#define ISO2022(name, config)                                                                       \
    {name,          &config,           iso2022_codec_init,  iso2022_encode, iso2022_encode_init,    \
     iso2022_encode_reset, iso2022_decode, iso2022_decode_init, iso2022_decode_reset}

const ZvCjkCodecEntry kCodecs[] = {
    ISO2022("iso2022_kr", kr_config),
    ISO2022("iso2022_jp", jp_config),
    ISO2022("iso2022_jp_1", jp1_config),
    ISO2022("iso2022_jp_2", jp2_config),
    ISO2022("iso2022_jp_ext", jpext_config),
    ISO2022("iso2022_jp_2004", jp2004_config),
    ISO2022("iso2022_jp_3", jp3_config),
    {"", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

#undef ISO2022

// Holds just the terminating entry, as this module publishes no maps of its own.
const ZvCodecMapEntry kMaps[] = {{"", nullptr, nullptr}};

ZvModuleDef esc_module = {
    ZvModuleDefHead_INIT, "_glyphmap_esc", nullptr, 0, codec_module_methods<kCodecs>, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__glyphmap_esc(void) {
    return create_codec_module(&esc_module, kMaps);
}
