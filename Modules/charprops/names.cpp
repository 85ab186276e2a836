// Character names: computed Hangul syllable and CJK ideograph names, the stored names
// decoded from the phrasebook and lexicon, the reverse lookup by hash probe, and the
// capsule record through which the core resolves name escapes.
#include "charprops/charprops.hpp"

#include <cstdio>
#include <cstring>
#include <iterator>

namespace zv::charprops {

namespace {

// The counts depend on each other: 588 is 21 vowels times 28 trailing forms, and 11172 is 19
// leading consonants times 588. The last syllable is thus U+D7A3.
constexpr uint32_t kSBase = 0xAC00, kSCount = 11172, kNCount = 588, kTCount = 28;

// Short names of the leading consonants, vowels and trailing consonants.
const char* const hangul_syllables[][3] = {
    {"G", "A", ""},     {"GG", "AE", "G"},  {"N", "YA", "GG"},  {"D", "YAE", "GS"},
    {"DD", "EO", "N"},  {"R", "E", "NJ"},   {"M", "YEO", "NH"}, {"B", "YE", "D"},
    {"BB", "O", "L"},   {"S", "WA", "LG"},  {"SS", "WAE", "LM"}, {"", "OE", "LB"},
    {"J", "YO", "LS"},  {"JJ", "U", "LT"},  {"C", "WEO", "LP"}, {"K", "WE", "LH"},
    {"T", "WI", "M"},   {"P", "YU", "B"},   {"H", "EU", "BS"},  {nullptr, "YI", "S"},
    {nullptr, "I", "SS"}, {nullptr, nullptr, "NG"}, {nullptr, nullptr, "J"},
    {nullptr, nullptr, "C"}, {nullptr, nullptr, "K"}, {nullptr, nullptr, "T"},
    {nullptr, nullptr, "P"}, {nullptr, nullptr, "H"},
};

constexpr char kHangulPrefix[] = "HANGUL SYLLABLE ";
constexpr char kIdeographPrefix[] = "CJK UNIFIED IDEOGRAPH-";
// sizeof counts the terminating null, hence the - 1; the prefixes are 16 and 22 characters long.
constexpr int kHangulPrefixLength = sizeof kHangulPrefix - 1;
constexpr int kIdeographPrefixLength = sizeof kIdeographPrefix - 1;

// The ideographs that 5.1.0 assigns, named by rule.
bool is_unified_ideograph(uint32_t c) {
    // Both directions use this test, so a range changed here alters naming and lookup together.
    return (c >= 0x3400 && c <= 0x4DB5) || (c >= 0x4E00 && c <= 0x9FC3) || (c >= 0x20000 && c <= 0x2A6D6);
}

inline unsigned char upper(unsigned char ch) { return ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch; }

// Hashes the upper-cased name, so case does not matter, and folds any overflow above 24 bits back
// into the low byte: 0x1234567 becomes 0x234566. It must agree with the hash by which code_hash
// was filled.
uint32_t gethash(const char* name, int length) {
    uint32_t h = 0;
    for (int i = 0; i < length; ++i) {
        h = h * kCodeHashMultiplier + upper(static_cast<unsigned char>(name[i]));
        if (h >= (1u << 24)) h = (h ^ (h >> 24)) & 0xFFFFFF;
    }
    return h;
}

int getucname(ZvObject* self, unsigned int code, char* buffer, int buflen) {
    // The range check comes first because the view's record and the offset tables are then indexed
    // by code. A result of 0 means no name or too small a buffer, which may by then be partly
    // written.
    if (code > 0x10FFFF || unassigned_in_view(self, code)) return 0;
    if (code >= kSBase && code < kSBase + kSCount) {
        // The longest name takes 16 + 2 + 3 + 2 characters and a null, which fits in 27.
        if (buflen < 27) return 0;
        // U+D55C gives s = 10588: 10588 / 588 = 18 is "H", the remainder 4 / 28 = 0 is "A", and
        // 10588 % 28 = 4 is "N", so the name ends in "HAN".
        uint32_t s = code - kSBase;
        std::snprintf(buffer, size_t(buflen), "%s%s%s%s", kHangulPrefix, hangul_syllables[s / kNCount][0],
                      hangul_syllables[(s % kNCount) / kTCount][1], hangul_syllables[s % kTCount][2]);
        return 1;
    }
    if (is_unified_ideograph(code)) {
        // Exactly the 22-character prefix, five hex digits and the null.
        if (buflen < 28) return 0;
        std::snprintf(buffer, size_t(buflen), "%s%X", kIdeographPrefix, code);
        return 1;
    }
    // Two-stage table: the high bits pick a block, the low kShift bits a slot in it. Offset 0 is
    // reserved for "no name".
    uint32_t offset = phrasebook_offset2[(phrasebook_offset1[code >> kShift] << kShift) + (code & ((1u << kShift) - 1))];
    if (!offset) return 0;
    int i = 0;
    for (;;) {
        if (i > 0) {
            if (i >= buflen) return 0;
            buffer[i++] = ' ';
        }
        unsigned word = phrasebook[offset++];
        // Bytes below 222 are word numbers by themselves; larger ones start a two-byte number. The
        // bytes 223, 5 give (1 << 8) | 5 = 261.
        if (word >= 222) word = (word - 222) << 8 | phrasebook[offset++];
        const uint8_t* w = lexicon + lexicon_offset[word];
        // A word's last letter carries the high bit, so "AB" is stored as 41 C2. A bare 0x80
        // instead ends both the word and the whole name.
        while (*w < 0x80) {
            if (i >= buflen) return 0;
            buffer[i++] = char(*w++);
        }
        if (i >= buflen) return 0;
        if (*w == 0x80) {
            buffer[i] = '\0';
            return 1;
        }
        buffer[i++] = char(*w & 0x7F);
    }
}

bool cmpname(ZvObject* self, uint32_t code, const char* name, int length) {
    char buffer[256];
    // The name is rebuilt and compared in full, since different names can share a hash slot.
    // Passing self makes a character unassigned in the view fail to match.
    if (!getucname(self, code, buffer, sizeof buffer)) return false;
    if (std::strlen(buffer) != size_t(length)) return false;
    for (int i = 0; i < length; ++i)
        if (upper(static_cast<unsigned char>(name[i])) != static_cast<unsigned char>(buffer[i])) return false;
    return true;
}

// The longest short name of the column that the text begins with; the first row wins ties.
int find_syllable(const char* text, int length, int column, int* row) {
    // Starting at -1 lets an empty short name match with length 0. The vowel column has none, so
    // only there can -1 come back, with *row left unset.
    int best = -1;
    for (int i = 0; i < int(std::size(hangul_syllables)); ++i) {
        const char* s = hangul_syllables[i][column];
        if (!s) continue;
        int n = int(std::strlen(s));
        if (n > best && n <= length && std::memcmp(text, s, size_t(n)) == 0) {
            best = n;
            *row = i;
        }
    }
    return best;
}

int getcode(ZvObject* self, const char* name, int namelen, unsigned int* code) {
    if (namelen >= kHangulPrefixLength && std::memcmp(name, kHangulPrefix, kHangulPrefixLength) == 0) {
        const char* p = name + kHangulPrefixLength;
        int rest = namelen - kHangulPrefixLength;
        int l = 0, v = 0, t = 0;
        int ln = find_syllable(p, rest, 0, &l);
        int vn = find_syllable(p + ln, rest - ln, 1, &v);
        if (vn < 0) return 0;
        int tn = find_syllable(p + ln + vn, rest - ln - vn, 2, &t);
        // The three parts must use up the text. "HAN" gives rows 18, 0 and 4, so (18 * 21 + 0) *
        // 28 + 4 = 10588, which is U+D55C again.
        if (ln + vn + tn != rest) return 0;
        *code = kSBase + (unsigned(l) * 21 + unsigned(v)) * kTCount + unsigned(t);
        return 1;
    }
    if (namelen >= kIdeographPrefixLength && std::memcmp(name, kIdeographPrefix, kIdeographPrefixLength) == 0) {
        // Four or five digits only, which also keeps v within 20 bits.
        if (namelen != kIdeographPrefixLength + 4 && namelen != kIdeographPrefixLength + 5) return 0;
        uint32_t v = 0;
        for (int i = kIdeographPrefixLength; i < namelen; ++i) {
            char ch = name[i];
            if (ch >= '0' && ch <= '9') v = v * 16 + uint32_t(ch - '0');
            else if (ch >= 'A' && ch <= 'F') v = v * 16 + uint32_t(ch - 'A' + 10);
            else return 0;
        }
        if (!is_unified_ideograph(v)) return 0;
        *code = v;
        return 1;
    }
    uint32_t h = gethash(name, namelen);
    uint32_t i = ~h & kCodeHashMask;
    uint32_t v = code_hash[i];
    // An empty slot ends the search, so the table must always keep some free.
    if (!v) return 0;
    if (cmpname(self, v, name, namelen)) {
        *code = v;
        return 1;
    }
    uint32_t incr = (h ^ (h >> 3)) & kCodeHashMask;
    // A step of zero would probe the same slot for ever.
    if (!incr) incr = kCodeHashMask;
    for (;;) {
        i = (i + incr) & kCodeHashMask;
        v = code_hash[i];
        if (!v) return 0;
        if (cmpname(self, v, name, namelen)) {
            *code = v;
            return 1;
        }
        // The step doubles and is reduced by the polynomial once it passes the mask. The table
        // must have been filled in this same probe order, or stored names would be missed.
        incr <<= 1;
        if (incr > kCodeHashMask) incr ^= kCodeHashPoly;
    }
}

}  // namespace

// The size comes first, then the two resolvers. They accept a null self, which is_view treats as
// no view, so 5.1.0 applies.
const ZvUcnHashCApi hashAPI = {sizeof(ZvUcnHashCApi), getucname, getcode};

ZvObject* charprops_name(ZvObject* self, ZvObject* args) {
    ZvObject* v;
    ZvObject* def = nullptr;
    if (!ZvArg_ParseTuple(args, "O!|O:name", &ZvUnicode_Type, &v, &def)) return nullptr;
    long c = getuchar(v);
    if (c < 0) return nullptr;
    char name[256];
    if (getucname(self, unsigned(c), name, sizeof name)) return ZvUnicode_FromString(name);
    return default_or_error(def, "no such name");
}

ZvObject* charprops_lookup(ZvObject* self, ZvObject* args) {
    char* name;
    int namelen;
    if (!ZvArg_ParseTuple(args, "s#:lookup", &name, &namelen)) return nullptr;
    unsigned int code;
    if (!getcode(self, name, namelen, &code)) {
        ZvErr_Format(ZvExc_KeyError, "undefined character name '%s'", name);
        return nullptr;
    }
    ZvCodeUnit units[2];
    if (code <= 0xFFFF) {
        units[0] = ZvCodeUnit(code);
        return ZvUnicode_FromUnicode(units, 1);
    }
    // The inverse of getuchar: 0xD7C0 is 0xD800 less 0x10000 >> 10, which removes the offset in
    // one step. U+1D400 gives D7C0 + 75 = D835 and then DC00.
    units[0] = ZvCodeUnit(0xD7C0 + (code >> 10));
    units[1] = ZvCodeUnit(0xDC00 | (code & 0x3FF));
    return ZvUnicode_FromUnicode(units, 2);
}

}  // namespace zv::charprops
