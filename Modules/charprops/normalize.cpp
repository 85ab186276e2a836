// The normalisation forms NFC, NFD, NFKC and NFKD. Text is handled by code point: a
// surrogate pair is joined before any lookup and written back as a pair.
#include "charprops/charprops.hpp"

#include <cstring>

namespace zv::charprops {

namespace {

// Turns text into one of the four normalisation forms. Entry is charprops_normalize, which hands
// back the input itself when it is empty or passes the quick check. Otherwise nfd_nfkd decomposes
// it into a new string and puts the combining marks in class order, and for the composed forms
// nfc_nfkc then joins pairs in place in that same string. Composition relies on the marks being
// ordered first. When self is a view of an older database, the quick check is skipped and
// decomposition asks the view for corrections and unassigned code points.
constexpr uint32_t kSBase = 0xAC00, kLBase = 0x1100, kVBase = 0x1161, kTBase = 0x11A7;
constexpr uint32_t kLCount = 19, kVCount = 21, kTCount = 28, kNCount = kVCount * kTCount;
constexpr uint32_t kSCount = kLCount * kNCount;
constexpr int kStackSize = 20;
// Bounds the list of positions absorbed into starters in nfc_nfkc; once it is full, the current
// starter takes no more marks.
constexpr int kMaxCombined = 20;

inline bool is_high(ZvCodeUnit u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low(ZvCodeUnit u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The code point at units[i] (i < n) and the number of units it takes.
inline uint32_t read_at(const ZvCodeUnit* units, Zv_ssize_t i, Zv_ssize_t n, int* len) {
    // A surrogate without its partner, or a high one in the last unit, falls through and is read
    // as a code point of its own, one unit long.
    if (is_high(units[i]) && i + 1 < n && is_low(units[i + 1])) {
        *len = 2;
        // For D83D DE00 this is 0x10000 + (0x3D << 10 | 0x200) = 0x1F600.
        return 0x10000 + ((uint32_t(units[i]) & 0x3FF) << 10 | (units[i + 1] & 0x3FF));
    }
    *len = 1;
    return units[i];
}

// The start of the code point that ends just before units[i] (i > 0).
inline Zv_ssize_t start_before(const ZvCodeUnit* units, Zv_ssize_t i) {
    return i >= 2 && is_low(units[i - 1]) && is_high(units[i - 2]) ? i - 2 : i - 1;
}

inline int combining_of(uint32_t c) { return getrecord_ex(c).combining; }

int find_nfc_index(const ZvNfcIndexEntry* table, uint32_t code) {
    for (int i = 0; table[i].start != 0; ++i) {
        int32_t start = table[i].start;
        // Giving up here relies on the table being sorted by ascending start.
        if (int32_t(code) < start) return -1;
        if (int32_t(code) <= start + table[i].count) return table[i].index + int(int32_t(code) - start);
    }
    return -1;
}

uint32_t composite(int f, int l) {
    if (f < 0 || l < 0) return 0;
    // The table has two levels with blocks of 8: f = 2 and l = 5 give pair 113, which is slot 1 of
    // block 14. A result of 0 means the two do not compose.
    int pair = f * kNfcSecondCount + l;
    return comp_data[(comp_index[pair >> 3] << 3) + (pair & 7)];
}

bool is_normalized(ZvObject* self, ZvObject* input, bool nfc, bool k) {
    // The quick_check bits describe the current database, not the one behind a view, so a view
    // goes through the full conversion.
    if (is_view(self)) return false;
    // Picks the two bits of the form: NFKC shifts by 4 + 2 = 6, giving the mask 0xC0. Either bit
    // set, even for a mere maybe, sends the text to the full conversion.
    unsigned mask = 3u << ((nfc ? 4 : 0) + (k ? 2 : 0));
    const ZvCodeUnit* units = ZvUnicode_AS_UNICODE(input);
    Zv_ssize_t n = ZvUnicode_GET_SIZE(input);
    int prev = 0;
    for (Zv_ssize_t i = 0; i < n;) {
        int len;
        const ZvCharRecord& r = getrecord_ex(read_at(units, i, n, &len));
        if (r.quick_check & mask) return false;
        if (r.combining && r.combining < prev) return false;
        prev = r.combining;
        i += len;
    }
    return true;
}

// Canonical reordering in one pass: a code point moves left past every code point of a
// greater nonzero class; equal classes never swap, so the order among them stays.
void reorder(ZvCodeUnit* units, Zv_ssize_t n) {
    int prev = 0;
    for (Zv_ssize_t i = 0; i < n;) {
        int len;
        uint32_t c = read_at(units, i, n, &len);
        int cur = combining_of(c);
        if (prev > cur && cur != 0) {
            Zv_ssize_t to = i;
            // Stops at the latest at a starter, whose class 0 is never above cur. Classes 0, 230,
            // 220 become 0, 220, 230.
            while (to > 0) {
                Zv_ssize_t before = start_before(units, to);
                int blen;
                int cls = combining_of(read_at(units, before, n, &blen));
                if (cls <= cur) break;
                to = before;
            }
            // Saved first, because the memmove writes over these units.
            ZvCodeUnit moving[2] = {units[i], len == 2 ? units[i + 1] : ZvCodeUnit(0)};
            std::memmove(units + to + len, units + to, size_t(i - to) * sizeof(ZvCodeUnit));
            std::memcpy(units + to, moving, size_t(len) * sizeof(ZvCodeUnit));
            // The code point now ending here is the one that stood before: prev stays.
        } else {
            prev = cur;
        }
        i += len;
    }
}

ZvObject* nfd_nfkd(ZvObject* self, ZvObject* input, bool k) {
    const ZvCodeUnit* in = ZvUnicode_AS_UNICODE(input);
    Zv_ssize_t isize = ZvUnicode_GET_SIZE(input);
    // Only a first guess at the length; the loop grows the string when needed and the end trims
    // it.
    Zv_ssize_t osize = isize + (isize < 10 ? isize : 10);
    ZvObject* result = ZvUnicode_FromUnicode(nullptr, osize);
    if (!result) return nullptr;
    ZvCodeUnit* out = ZvUnicode_AS_UNICODE(result);
    Zv_ssize_t o = 0;
    auto* view = is_view(self) ? reinterpret_cast<ZvUcdInstance*>(self) : nullptr;
    uint32_t stack[kStackSize];
    for (Zv_ssize_t i = 0; i < isize;) {
        int len;
        stack[0] = read_at(in, i, isize, &len);
        i += len;
        int sp = 1;
        while (sp) {
            uint32_t c = stack[--sp];
            // One pass writes at most three units, for a Hangul syllable with a trailing
            // consonant, so room for three is enough.
            if (osize - o < 3) {
                osize += 10;
                if (ZvUnicode_Resize(&result, osize) < 0) {
                    Zv_XDECREF(result);
                    return nullptr;
                }
                // The resize may have moved the string, so the pointer is fetched again.
                out = ZvUnicode_AS_UNICODE(result);
            }
            // Hangul syllables are split by arithmetic. For U+D55C s is 10588: 10588 / 588 = 18
            // gives 0x1112, the rest 4 / 28 = 0 gives 0x1161, and 10588 % 28 = 4 gives 0x11AB.
            if (c >= kSBase && c < kSBase + kSCount) {
                uint32_t s = c - kSBase;
                out[o++] = ZvCodeUnit(kLBase + s / kNCount);
                out[o++] = ZvCodeUnit(kVBase + (s % kNCount) / kTCount);
                if (s % kTCount) out[o++] = ZvCodeUnit(kTBase + s % kTCount);
                continue;
            }
            if (view) {
                if (uint32_t corrected = view->normalization(c)) {
                    // The correction goes back on the stack, so it is itself decomposed if it can
                    // be.
                    stack[sp++] = corrected;
                    continue;
                }
            }
            unsigned index = view && view->getrecord(c)->category == 0 ? 0 : get_decomp_index(c);
            // The header word holds the length above its low byte; a nonzero low byte marks a
            // decomposition that only the K forms apply.
            uint32_t header = decomp_data[index];
            unsigned count = header >> 8;
            // The generator checks that no decomposition overflows the stack.
            if (!index || ((header & 0xFF) && !k) || sp + int(count) > kStackSize) {
                if (c <= 0xFFFF) {
                    out[o++] = ZvCodeUnit(c);
                } else {
                    // 0xD7C0 is 0xD800 less 0x10000 >> 10, so U+1F600 gives 0xD7C0 + 0x7D =
                    // 0xD83D.
                    out[o++] = ZvCodeUnit(0xD7C0 + (c >> 10));
                    out[o++] = ZvCodeUnit(0xDC00 | (c & 0x3FF));
                }
                continue;
            }
            // Pushed last to first, so that the first part is popped and written first.
            for (unsigned j = count; j > 0; --j) stack[sp++] = decomp_data[index + j];
        }
    }
    if (o != osize && ZvUnicode_Resize(&result, o) < 0) {
        Zv_XDECREF(result);
        return nullptr;
    }
    reorder(ZvUnicode_AS_UNICODE(result), o);
    return result;
}

ZvObject* nfc_nfkc(ZvObject* self, ZvObject* input, bool k) {
    ZvObject* result = nfd_nfkd(self, input, k);
    if (!result) return nullptr;
    ZvCodeUnit* u = ZvUnicode_AS_UNICODE(result);
    Zv_ssize_t n = ZvUnicode_GET_SIZE(result);
    // Positions of marks already merged into an earlier starter; the main loop drops them when it
    // reaches them. The write index o never passes i, which makes working in place possible.
    Zv_ssize_t combined[kMaxCombined];
    int ncombined = 0;
    Zv_ssize_t i = 0, o = 0;
    while (i < n) {
        bool skip = false;
        for (int x = 0; x < ncombined; ++x)
            if (combined[x] == i) {
                combined[x] = combined[--ncombined];
                skip = true;
                break;
            }
        if (skip) {
            int len;
            read_at(u, i, n, &len);
            i += len;
            continue;
        }
        if (u[i] >= kLBase && u[i] < kLBase + kLCount && i + 1 < n && u[i + 1] >= kVBase &&
            u[i + 1] < kVBase + kVCount) {
            uint32_t code = kSBase + ((u[i] - kLBase) * kVCount + (u[i + 1] - kVBase)) * kTCount;
            i += 2;
            // kTBase itself stands for no trailing consonant, hence the strict lower bound. 0x1112
            // 0x1161 make 0xD558, and 0x11AB adds 4 for 0xD55C.
            if (i < n && u[i] > kTBase && u[i] < kTBase + kTCount) code += u[i++] - kTBase;
            u[o++] = ZvCodeUnit(code);
            continue;
        }
        int len;
        uint32_t c = read_at(u, i, n, &len);
        int f = find_nfc_index(nfc_first, c);
        if (f == -1) {
            for (int x = 0; x < len; ++x) u[o++] = u[i++];
            continue;
        }
        // Pairs compose only in the BMP (the generator checks it), so c is one unit.
        Zv_ssize_t j = i + len;
        // Class of the last mark left standing between the starter and j, 0 if there is none. Such
        // a mark blocks later ones of its own class and the next starter.
        int comb = 0;
        while (j < n) {
            int len1;
            uint32_t c1 = read_at(u, j, n, &len1);
            int comb1 = combining_of(c1);
            if (comb) {
                if (comb1 == 0) break;
                if (comb1 == comb) {
                    j += len1;
                    continue;
                }
            }
            uint32_t code = composite(f, find_nfc_index(nfc_second, c1));
            if (!code) {
                if (comb1 == 0) break;
                comb = comb1;
                j += len1;
                continue;
            }
            if (ncombined == kMaxCombined) break;
            u[i] = ZvCodeUnit(code);
            combined[ncombined++] = j;
            j += len1;
            // The composite may take a further mark: U+0061 U+0302 U+0301 becomes U+00E2 and then
            // U+1EA5.
            f = find_nfc_index(nfc_first, code);
            if (f == -1) break;
        }
        u[o++] = u[i++];
    }
    if (o != n && ZvUnicode_Resize(&result, o) < 0) {
        Zv_XDECREF(result);
        return nullptr;
    }
    return result;
}

}  // namespace

ZvObject* charprops_normalize(ZvObject* self, ZvObject* args) {
    char* form;
    ZvObject* input;
    if (!ZvArg_ParseTuple(args, "sO!:normalize", &form, &ZvUnicode_Type, &input)) return nullptr;
    // Empty text is returned before the form name is looked at.
    if (ZvUnicode_GET_SIZE(input) == 0) {
        Zv_INCREF(input);
        return input;
    }
    bool nfc, k;
    if (std::strcmp(form, "NFC") == 0) nfc = true, k = false;
    else if (std::strcmp(form, "NFKC") == 0) nfc = true, k = true;
    else if (std::strcmp(form, "NFD") == 0) nfc = false, k = false;
    else if (std::strcmp(form, "NFKD") == 0) nfc = false, k = true;
    else {
        ZvErr_SetString(ZvExc_ValueError, "invalid normalization form");
        return nullptr;
    }
    if (is_normalized(self, input, nfc, k)) {
        Zv_INCREF(input);
        return input;
    }
    return nfc ? nfc_nfkc(self, input, k) : nfd_nfkd(self, input, k);
}

}  // namespace zv::charprops
