// The Korean codecs euc_kr, cp949 and johab over the KS X 1001 and CP949 maps, which the
// module also publishes as "__map_" capsules. Every modern Hangul syllable is encodable in
// each: euc_kr writes the ones KS X 1001 lacks as an eight-byte jamo sequence.
#include "codec_module.hpp"

namespace {

#include "glyphmaps/ko_tables.inc"

using namespace zv::glyph::codecmod;

#define REQUIRE_OUT(n) \
    if (outleft < (n)) return ZV_MB_ERR_TOOSMALL
#define REQUIRE_IN(n) \
    if (inleft < (n)) return ZV_MB_ERR_TOOFEW
#define PUT(b) (*(*outbuf)++ = static_cast<unsigned char>(b))
#define NEXT(in, out) (*inbuf += (in), inleft -= (in), outleft -= (out))
#define PUTU(u) (*(*outbuf)++ = static_cast<ZvCodeUnit>(u))

// ---- Hangul arithmetic and the jamo of KS X 1001 row 0x24 -------------------------------

constexpr ZvCodeUnit kSyllableBase = 0xAC00;
constexpr int kSyllables = 11172, kLeads = 19, kVowels = 21, kTails = 28;

// The row 0x24 cells (EUC bytes) of the leading consonants, and of the trailing ones with
// the Hangul filler for "none" first. The vowels are the cells 0xBF..0xD3 in order.
constexpr unsigned char u2cgk_choseong[kLeads] = {
    0xA1, 0xA2, 0xA4, 0xA7, 0xA8, 0xA9, 0xB1, 0xB2, 0xB3, 0xB5, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE,
};
constexpr unsigned char u2cgk_jongseong[kTails] = {
    0xD4, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA9, 0xAA, 0xAB, 0xAC, 0xAD, 0xAE,
    0xAF, 0xB0, 0xB1, 0xB2, 0xB4, 0xB5, 0xB6, 0xB7, 0xB8, 0xBA, 0xBB, 0xBC, 0xBD, 0xBE,
};
constexpr unsigned char kFiller = 0xD4, kFirstVowel = 0xBF, kLastVowel = 0xD3;

// The reverse of a cell table over the consonant cells 0xA1..0xBE: 0x7F for a cell that
// is not in it.
struct CellIndex {
    unsigned char of[30];
};
template <size_t N>
constexpr CellIndex reverse_cells(const unsigned char (&cells)[N], size_t from) {
    CellIndex r{};
    for (auto& x : r.of) x = 0x7F;
    for (size_t i = from; i < N; ++i) r.of[cells[i] - 0xA1] = static_cast<unsigned char>(i);
    return r;
}
constexpr CellIndex cgk2u_choseong = reverse_cells(u2cgk_choseong, 0);
constexpr CellIndex cgk2u_jongseong = reverse_cells(u2cgk_jongseong, 1);

unsigned cell_index(const CellIndex& t, unsigned cell) {
    return cell >= 0xA1 && cell <= 0xBE ? t.of[cell - 0xA1] : 0x7F;
}

bool is_syllable(ZvCodeUnit u) { return u >= kSyllableBase && u < kSyllableBase + kSyllables; }

// A KS X 1001 code in EUC form: both bytes carry bit 7, or bytes of ASCII would alias it.
bool ksx1001_pair(unsigned c, unsigned c2, ZvCodeUnit* u) {
    return (c & 0x80) && (c2 & 0x80) && decode_map(ksx1001_decmap, c ^ 0x80, c2 ^ 0x80, u);
}

// ---- euc_kr -----------------------------------------------------------------------------

Zv_ssize_t euc_kr_encode(ZvMbCodecState*, const void*, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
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
        if (!encode_map(cp949_encmap, u, &code)) return 1;
        if (!(code & 0x8000)) {
            REQUIRE_OUT(2);
            PUT((code >> 8) | 0x80);
            PUT((code & 0xFF) | 0x80);
            NEXT(1, 2);
            continue;
        }
        // A syllable outside KS X 1001: the filler, then its three jamo.
        if (!is_syllable(u)) return 1;
        REQUIRE_OUT(8);
        int s = u - kSyllableBase;
        PUT(0xA4);
        PUT(kFiller);
        PUT(0xA4);
        PUT(u2cgk_choseong[s / 588]);
        PUT(0xA4);
        PUT(kFirstVowel + (s / 28) % 21);
        PUT(0xA4);
        PUT(u2cgk_jongseong[s % 28]);
        NEXT(1, 8);
    }
    return 0;
}

Zv_ssize_t euc_kr_decode(ZvMbCodecState*, const void*, const unsigned char** inbuf, Zv_ssize_t inleft,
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
        if (c == 0xA4 && p[1] == kFiller) {
            REQUIRE_IN(8);
            if (p[2] != 0xA4 || p[4] != 0xA4 || p[6] != 0xA4) return 8;
            unsigned l = cell_index(cgk2u_choseong, p[3]);
            unsigned t = p[7] == kFiller ? 0 : cell_index(cgk2u_jongseong, p[7]);
            if (l == 0x7F || t == 0x7F || p[5] < kFirstVowel || p[5] > kLastVowel) return 8;
            PUTU(kSyllableBase + l * 588 + (p[5] - kFirstVowel) * 28 + t);
            NEXT(8, 1);
            continue;
        }
        ZvCodeUnit u;
        if (!ksx1001_pair(c, p[1], &u)) return 2;
        PUTU(u);
        NEXT(2, 1);
    }
    return 0;
}

// ---- cp949 ------------------------------------------------------------------------------

Zv_ssize_t cp949_encode(ZvMbCodecState*, const void*, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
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
        if (!encode_map(cp949_encmap, u, &code)) return 1;
        REQUIRE_OUT(2);
        PUT((code >> 8) | 0x80);
        PUT((code & 0x8000) ? (code & 0xFF) : ((code & 0xFF) | 0x80));
        NEXT(1, 2);
    }
    return 0;
}


bool cp949_pair(unsigned c, unsigned c2, ZvCodeUnit* u) {
    return ksx1001_pair(c, c2, u) || decode_map(cp949ext_decmap, c, c2, u);
}

// ---- johab ------------------------------------------------------------------------------

// The field values of the jamo: index -> field, and field -> index (-1 invalid, -2 fill).
constexpr unsigned char kVowelField[kVowels] = {3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15,
                                                 18, 19, 20, 21, 22, 23, 26, 27, 28, 29};
constexpr unsigned lead_field(int l) { return l + 2; }
constexpr unsigned tail_field(int t) { return t == 0 ? 1 : t <= 16 ? t + 1 : t + 2; }
constexpr unsigned kLeadFill = 1, kVowelFill = 2, kTailFill = 1;

struct FieldIndex {
    signed char lead[32], vowel[32], tail[32];
};
constexpr FieldIndex make_field_index() {
    FieldIndex f{};
    for (int i = 0; i < 32; ++i) f.lead[i] = f.vowel[i] = f.tail[i] = -1;
    for (int l = 0; l < kLeads; ++l) f.lead[lead_field(l)] = static_cast<signed char>(l);
    for (int v = 0; v < kVowels; ++v) f.vowel[kVowelField[v]] = static_cast<signed char>(v);
    for (int t = 1; t < kTails; ++t) f.tail[tail_field(t)] = static_cast<signed char>(t);
    f.lead[kLeadFill] = f.vowel[kVowelFill] = f.tail[kTailFill] = -2;
    return f;
}
constexpr FieldIndex kFields = make_field_index();

constexpr uint16_t johab_code(unsigned l, unsigned v, unsigned t) { return 0x8000 | l << 10 | v << 5 | t; }

// The compatibility jamo U+3131..U+3163 are the row 0x24 cells 0xA1..0xD3 in order.
constexpr ZvCodeUnit kCompatJamo = 0x3131;
constexpr int kCompatConsonants = 30, kCompatJamoCount = 51;

// The Johab code of a compatibility jamo: a consonant in the leading field, or in the
// trailing one when it only occurs there; a vowel in the vowel field.
struct JamoCodes {
    uint16_t of[kCompatJamoCount];
};
constexpr JamoCodes make_u2johabjamo() {
    JamoCodes j{};
    for (int i = 0; i < kCompatConsonants; ++i) {
        unsigned l = cgk2u_choseong.of[i], t = cgk2u_jongseong.of[i];
        j.of[i] = l != 0x7F ? johab_code(lead_field(l), kVowelFill, kTailFill)
                            : johab_code(kLeadFill, kVowelFill, tail_field(t));
    }
    for (int v = 0; v < kVowels; ++v) j.of[kCompatConsonants + v] = johab_code(kLeadFill, kVowelField[v], kTailFill);
    return j;
}
constexpr JamoCodes u2johabjamo = make_u2johabjamo();
static_assert(u2johabjamo.of[0] == 0x8841 && johab_code(2, 3, 1) == 0x8861);

// The symbol and hanja rows: two KS X 1001 rows per lead, rows 0x21..0x2C on leads
// 0xD9..0xDE and rows 0x4A..0x7D on leads 0xE0..0xF9.
Zv_ssize_t johab_encode(ZvMbCodecState*, const void*, const ZvCodeUnit** inbuf, Zv_ssize_t inleft,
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
        if (is_syllable(u)) {
            int s = u - kSyllableBase;
            code = johab_code(lead_field(s / 588), kVowelField[(s / 28) % 21], tail_field(s % 28));
        } else if (u >= kCompatJamo && u < kCompatJamo + kCompatJamoCount) {
            code = u2johabjamo.of[u - kCompatJamo];
        } else {
            uint16_t ks;
            if (!encode_map(cp949_encmap, u, &ks) || (ks & 0x8000)) return 1;
            unsigned row = ks >> 8, cell = ks & 0xFF;
            if (!((row >= 0x21 && row <= 0x2C) || (row >= 0x4A && row <= 0x7D)) || cell < 0x21 || cell > 0x7E) return 1;
            unsigned k = row < 0x4A ? row + 401 : row + 374;
            unsigned g = cell - 0x21 + ((k & 1) ? 94 : 0);
            code = static_cast<uint16_t>((k >> 1) << 8 | (g < 78 ? g + 0x31 : g + 0x43));
        }
        REQUIRE_OUT(2);
        PUT(code >> 8);
        PUT(code & 0xFF);
        NEXT(1, 2);
    }
    return 0;
}

// A symbol or hanja code (lead above 0xD7): its KS X 1001 unit, or false.
bool johab_symbol(unsigned c, unsigned c2, ZvCodeUnit* u) {
    if (c == 0xDF || c > 0xF9 || c < 0xD9) return false;
    if (!((c2 >= 0x31 && c2 <= 0x7E) || (c2 >= 0x91 && c2 <= 0xFE))) return false;
    if (c == 0xDA && c2 >= 0xA1 && c2 <= 0xD3) return false;  // the jamo, coded by fields
    unsigned f = c2 < 0x91 ? c2 - 0x31 : c2 - 0x43;
    unsigned row = (c < 0xE0 ? 0x21 + (c - 0xD9) * 2 : 0x4A + (c - 0xE0) * 2) + (f > 93 ? 1 : 0);
    unsigned cell = 0x21 + (f > 93 ? f - 94 : f);
    return decode_map(ksx1001_decmap, row, cell, u);
}

// A Hangul code (lead 0x84..0xD3): its syllable or jamo, or false.
bool johab_hangul(unsigned code, ZvCodeUnit* u) {
    int l = kFields.lead[(code >> 10) & 31], v = kFields.vowel[(code >> 5) & 31], t = kFields.tail[code & 31];
    if (l == -1 || v == -1 || t == -1) return false;
    if (l >= 0 && v >= 0) {
        *u = static_cast<ZvCodeUnit>(kSyllableBase + l * 588 + v * 28 + (t == -2 ? 0 : t));
    } else if (l >= 0) {
        if (t != -2) return false;
        *u = kCompatJamo + (u2cgk_choseong[l] - 0xA1);
    } else if (v >= 0) {
        if (t != -2) return false;
        *u = kCompatJamo + kCompatConsonants + v;
    } else {
        *u = t == -2 ? 0x3000 : kCompatJamo + (u2cgk_jongseong[t] - 0xA1);
    }
    return true;
}

bool johab_pair(unsigned c, unsigned c2, ZvCodeUnit* u) {
    return c > 0xD7 ? johab_symbol(c, c2, u) : johab_hangul(c << 8 | c2, u);
}

#undef REQUIRE_OUT
#undef REQUIRE_IN
#undef PUT
#undef PUTU
#undef NEXT

const ZvCjkCodecEntry kCodecs[] = {
    {"euc_kr", nullptr, nullptr, euc_kr_encode, nullptr, nullptr, euc_kr_decode, nullptr, nullptr},
    {"cp949", nullptr, nullptr, cp949_encode, nullptr, nullptr, pair_decode<cp949_pair>, nullptr, nullptr},
    {"johab", nullptr, nullptr, johab_encode, nullptr, nullptr, pair_decode<johab_pair>, nullptr, nullptr},
    {"", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr},
};

const ZvCodecMapEntry kMaps[] = {
    {"ksx1001", nullptr, ksx1001_decmap},
    {"cp949", cp949_encmap, nullptr},
    {"cp949ext", nullptr, cp949ext_decmap},
    {"", nullptr, nullptr},
};


ZvModuleDef ko_module = {
    ZvModuleDefHead_INIT, "_glyphmap_ko", nullptr, 0, codec_module_methods<kCodecs>, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__glyphmap_ko(void) {
    return create_codec_module(&ko_module, kMaps);
}
