// UTF-16 and UTF-32: decoding with a requested byte order or one taken from the mark
// (big-endian by default), whole or stateful, and encoding in either order.
#include <cstring>

#include "unicode_errors.hpp"
#include "unicodeobject.hpp"

using namespace zv;

namespace {

// Both bytes at q must exist, and no alignment is needed. The bytes D8 3D give 0xD83D when big is
// true and 0x3DD8 when it is false.
inline uint32_t read16(const unsigned char* q, bool big) {
    return big ? (uint32_t)(q[0] << 8 | q[1]) : (uint32_t)(q[1] << 8 | q[0]);
}
// Widening to unsigned comes before the shifts because a byte of 0x80 or more, promoted to a
// signed int and moved up by 24, would reach the sign bit.
inline uint32_t read32(const unsigned char* q, bool big) {
    return big ? ((uint32_t)q[0] << 24 | (uint32_t)q[1] << 16 | (uint32_t)q[2] << 8 | q[3])
               : ((uint32_t)q[3] << 24 | (uint32_t)q[2] << 16 | (uint32_t)q[1] << 8 | q[0]);
}

// Cuts the string down to the units actually stored, where p is one past the last of them. On a
// failed resize *out is cleared and false returned, so callers just return null.
bool shrink(ZvObject** out, ZvCodeUnit* p) {
    Zv_ssize_t written = p - str_units(*out);
    if (written != str_length(*out) && _ZvUnicode_Resize(out, written) < 0) {
        Zv_CLEAR(*out);
        return false;
    }
    return true;
}

// The order a decoder starts with: big (true) or little (false); *bo is the order to
// report, and the mark, when one was read, is skipped through *q.
bool choose_order(const unsigned char*& q, Zv_ssize_t size, int* byteorder, int width, int* bo) {
    *bo = byteorder ? *byteorder : 0;
    // An order the caller asked for wins and no mark is looked for, so FE FF at the start then
    // decodes as the ordinary unit 0xFEFF.
    if (*bo != 0) return *bo != -1;
    if (size >= width) {
        // The group is read big-endian whatever the data's order, so a little-endian mark shows up
        // swapped: FF FE reads as 0xFFFE, and FF FE 00 00 as 0xFFFE0000.
        uint32_t mark = width == 2 ? read16(q, true) : read32(q, true);
        if (mark == 0xFEFF) {
            q += width;
            *bo = 1;
        } else if (mark == (width == 2 ? 0xFFFEu : 0xFFFE0000u)) {
            q += width;
            *bo = -1;
            return false;
        }
    }
    // With no mark, or too few bytes to hold one, decoding is big-endian but *bo stays 0, which
    // tells the caller that no order was settled.
    return true;
}

}  // namespace

extern "C" {

// The inner loop stores units until it meets a problem and sets reason. The outer loop passes that
// to the error handler and starts again from wherever the handler leaves the input pointer. A
// non-null consumed turns an unfinished tail from an error into bytes left for the next call.
ZvObject* ZvUnicodeUCS2_DecodeUTF16Stateful(const char* bytes, Zv_ssize_t size, const char* errors, int* byteorder,
                                            Zv_ssize_t* consumed) {
    // One unit per input byte is about twice what UTF-16 needs; shrink gives back the rest at the
    // end.
    ZvObject* out = _ZvUnicode_New(size);
    if (!out || size == 0) return out;
    ErrorState state;
    const char* starts = bytes;
    const char* ends = bytes + size;
    auto* q = reinterpret_cast<const unsigned char*>(bytes);
    int bo;
    bool big = choose_order(q, size, byteorder, 2, &bo);
    ZvCodeUnit* p = str_units(out);
    // The 8-byte words wholly before the last byte may be copied four units at a time.
    const uint64_t mask = big ? 0x0080008000800080ULL : 0x8000800080008000ULL;
    for (;;) {
        const unsigned char* e = reinterpret_cast<const unsigned char*>(ends);
        const unsigned char* last = e - 1;
        // Rounding the last byte's address down to a multiple of 8 bounds the fast loop: an
        // aligned q below it has a full word before that last byte. It is worked out again on each
        // outer pass because the handler may have changed ends.
        const unsigned char* aligned_last =
            reinterpret_cast<const unsigned char*>(reinterpret_cast<uintptr_t>(last) & ~(uintptr_t)7);
        const char* reason = nullptr;
        Zv_ssize_t startinpos = 0, endinpos = 0;
        while (q < last) {
            if ((reinterpret_cast<uintptr_t>(q) & 7) == 0) {
                while (q < aligned_last) {
                    uint64_t word;
                    std::memcpy(&word, q, 8);
                    // On a little-endian host the mask picks the top bit of each unit. A word with
                    // a unit of 0x8000 or above, which includes every surrogate, is therefore left
                    // to the unit-by-unit code.
                    if (word & mask) break;
                    for (int k = 0; k < 4; ++k) p[k] = (ZvCodeUnit)read16(q + 2 * k, big);
                    p += 4;
                    q += 8;
                }
                // The word loop can stop exactly on the last byte, and reading a unit there would
                // run one byte past the input.
                if (q >= last) break;
            }
            uint32_t u = read16(q, big);
            startinpos = reinterpret_cast<const char*>(q) - starts;
            q += 2;
            if (!is_surrogate(u)) {
                *p++ = (ZvCodeUnit)u;
                continue;
            }
            if (e - q < 2) {  // fewer than two bytes follow
                if (consumed && !is_low_surrogate(u)) {
                    // A pair split between two chunks: its first half waits for the next one.
                    q -= 2;
                    break;
                }
                reason = "unexpected end of data";
                endinpos = ends - starts;
                break;
            }
            // A low surrogate cannot open a pair, so just its own two bytes are reported.
            if (is_low_surrogate(u)) {
                reason = "illegal encoding";
                endinpos = startinpos + 2;
                break;
            }
            uint32_t v = read16(q, big);
            q += 2;
            if (is_low_surrogate(v)) {
                *p++ = (ZvCodeUnit)u;
                *p++ = (ZvCodeUnit)v;
                continue;
            }
            reason = "illegal UTF-16 surrogate";
            // The range covers the first unit and not v, since v may be a valid character. For D8
            // 00 00 41 the error spans bytes 0 to 2, and 0x0041 can still be decoded if the
            // handler resumes at 2.
            endinpos = startinpos + 2;
            break;
        }
        // Being exactly on the last byte means an odd byte is left over, half a unit.
        if (!reason && q == last) {
            if (consumed) break;
            reason = "truncated data";
            startinpos = reinterpret_cast<const char*>(q) - starts;
            endinpos = ends - starts;
        }
        if (!reason) break;
        // The position is passed as an offset along with p, because the call can replace out and
        // with it the buffer p points into.
        Zv_ssize_t outpos = p - str_units(out);
        const char* in = reinterpret_cast<const char*>(q);
        if (unicode_decode_call_errorhandler(errors, state, "utf16", reason, &starts, &ends, startinpos, &endinpos,
                                             &in, &out, &outpos, &p) < 0) {
            Zv_XDECREF(out);
            return nullptr;
        }
        q = reinterpret_cast<const unsigned char*>(in);
        if (q >= reinterpret_cast<const unsigned char*>(ends)) break;
    }
    if (byteorder) *byteorder = bo;
    // The count includes a skipped mark, because starts stays at the beginning of the input while
    // choose_order moves q.
    if (consumed) *consumed = reinterpret_cast<const char*>(q) - starts;
    if (!shrink(&out, p)) return nullptr;
    return out;
}

ZvObject* ZvUnicodeUCS2_DecodeUTF16(const char* bytes, Zv_ssize_t size, const char* errors, int* byteorder) {
    return ZvUnicodeUCS2_DecodeUTF16Stateful(bytes, size, errors, byteorder, nullptr);
}

// Works like the UTF-16 decoder but on four-byte groups, with a counting pass first so that the
// string has room for the surrogate pairs.
ZvObject* ZvUnicodeUCS2_DecodeUTF32Stateful(const char* bytes, Zv_ssize_t size, const char* errors, int* byteorder,
                                            Zv_ssize_t* consumed) {
    if (size == 0) return _ZvUnicode_New(0);
    auto* q = reinterpret_cast<const unsigned char*>(bytes);
    int bo;
    bool big = choose_order(q, size, byteorder, 4, &bo);
    // One unit per group, and one more for each group that becomes a surrogate pair.
    Zv_ssize_t units = (size + 3) / 4;
    // Counting starts after the mark. Eight bytes holding 0x41 and 0x1F600 give 2 groups plus 1,
    // so 3 units.
    for (const unsigned char* g = q; bytes + size - reinterpret_cast<const char*>(g) >= 4; g += 4)
        if (read32(g, big) >= 0x10000) ++units;
    ZvObject* out = _ZvUnicode_New(units);
    if (!out) return nullptr;
    ErrorState state;
    const char* starts = bytes;
    const char* ends = bytes + size;
    ZvCodeUnit* p = str_units(out);
    for (;;) {
        const unsigned char* e = reinterpret_cast<const unsigned char*>(ends);
        const char* reason = nullptr;
        Zv_ssize_t startinpos = 0, endinpos = 0;
        while (e - q >= 4) {
            uint32_t c = read32(q, big);
            // Code points end at 0x10FFFF, and a larger value would not fit the 20 bits that a
            // surrogate pair carries.
            if (c >= 0x110000) {
                reason = "codepoint not in range(0x110000)";
                startinpos = reinterpret_cast<const char*>(q) - starts;
                endinpos = startinpos + 4;
                break;
            }
            if (c >= 0x10000) {
                // For 0x1F600 the remainder is 0xF600: its upper ten bits, 0x3D, give 0xD83D and
                // its lower ten, 0x200, give 0xDE00.
                c -= 0x10000;
                *p++ = (ZvCodeUnit)(0xD800 | (c >> 10));
                *p++ = (ZvCodeUnit)(0xDC00 | (c & 0x3FF));
            } else {
                *p++ = (ZvCodeUnit)c;
            }
            q += 4;
        }
        // One to three bytes remain, less than a group. A stateful call leaves them uncounted in
        // *consumed; a whole decode reports them.
        if (!reason && q < e) {
            if (consumed) break;
            reason = "truncated data";
            startinpos = reinterpret_cast<const char*>(q) - starts;
            endinpos = ends - starts;
        }
        if (!reason) break;
        Zv_ssize_t outpos = p - str_units(out);
        const char* in = reinterpret_cast<const char*>(q);
        if (unicode_decode_call_errorhandler(errors, state, "utf32", reason, &starts, &ends, startinpos, &endinpos,
                                             &in, &out, &outpos, &p) < 0) {
            Zv_XDECREF(out);
            return nullptr;
        }
        q = reinterpret_cast<const unsigned char*>(in);
    }
    if (byteorder) *byteorder = bo;
    if (consumed) *consumed = reinterpret_cast<const char*>(q) - starts;
    if (!shrink(&out, p)) return nullptr;
    return out;
}

ZvObject* ZvUnicodeUCS2_DecodeUTF32(const char* bytes, Zv_ssize_t size, const char* errors, int* byteorder) {
    return ZvUnicodeUCS2_DecodeUTF32Stateful(bytes, size, errors, byteorder, nullptr);
}

// Writes the units as they stand, surrogates included, so no input is refused and the errors
// argument goes unused. Order 0 means big-endian with a mark in front; -1 and 1 write no mark.
ZvObject* ZvUnicodeUCS2_EncodeUTF16(const ZvCodeUnit* units, Zv_ssize_t length, const char*, int byteorder) {
    Zv_ssize_t n = length + (byteorder == 0 ? 1 : 0);
    // Checked before doubling, so that 2 * n cannot overflow.
    if (n > ZV_SSIZE_T_MAX / 2) return ZvErr_NoMemory();
    ZvObject* b = ZvBytes_FromStringAndSize(nullptr, 2 * n);
    if (!b) return nullptr;
    auto* w = reinterpret_cast<unsigned char*>(ZvBytes_AS_STRING(b));
    bool big = byteorder != -1;
    auto put = [&](uint32_t u) {
        w[0] = (unsigned char)(big ? u >> 8 : u);
        w[1] = (unsigned char)(big ? u : u >> 8);
        w += 2;
    };
    if (byteorder == 0) put(0xFEFF);
    for (Zv_ssize_t i = 0; i < length; ++i) put(units[i]);
    return b;
}

// Joins surrogate pairs into one four-byte group each. The byte order argument works as in the
// UTF-16 encoder.
ZvObject* ZvUnicodeUCS2_EncodeUTF32(const ZvCodeUnit* units, Zv_ssize_t length, const char*, int byteorder) {
    Zv_ssize_t pairs = 0;
    // This scan must recognise pairs exactly as the writing loop below does, or the bytes object
    // would be too small or too large. Skipping the low half keeps a unit from being counted in
    // two pairs.
    for (Zv_ssize_t i = 0; i + 1 < length; ++i)
        if (is_high_surrogate(units[i]) && is_low_surrogate(units[i + 1])) {
            ++pairs;
            ++i;
        }
    Zv_ssize_t n = length + (byteorder == 0 ? 1 : 0) - pairs;
    if (n > ZV_SSIZE_T_MAX / 4) return ZvErr_NoMemory();
    ZvObject* b = ZvBytes_FromStringAndSize(nullptr, 4 * n);
    if (!b) return nullptr;
    auto* w = reinterpret_cast<unsigned char*>(ZvBytes_AS_STRING(b));
    bool big = byteorder != -1;
    auto put = [&](uint32_t c) {
        // Byte k counts from the least significant, so big-endian output fills the group from its
        // end: 0x1F600 becomes 00 01 F6 00.
        for (int k = 0; k < 4; ++k) w[big ? 3 - k : k] = (unsigned char)(c >> (8 * k));
        w += 4;
    };
    if (byteorder == 0) put(0xFEFF);
    for (Zv_ssize_t i = 0; i < length; ++i) {
        uint32_t u = units[i];
        if (is_high_surrogate(u) && i + 1 < length && is_low_surrogate(units[i + 1])) {
            // Reverses the split done when decoding: 0xD83D and 0xDE00 give 0x3D << 10 | 0x200,
            // which is 0xF600, plus 0x10000 makes 0x1F600.
            put((((u - 0xD800) << 10) | (units[i + 1] - 0xDC00u)) + 0x10000);
            ++i;
        } else {
            // A lone surrogate is written as its own value, which the UTF-32 decoder above accepts
            // back unchanged.
            put(u);
        }
    }
    return b;
}

// Passing order 0 puts a mark at the front, so an empty string still encodes to two bytes.
ZvObject* ZvUnicodeUCS2_AsUTF16String(ZvObject* str) {
    if (!ZvUnicode_Check(str)) {
        ZvErr_BadArgument();
        return nullptr;
    }
    return ZvUnicodeUCS2_EncodeUTF16(str_units(str), str_length(str), nullptr, 0);
}

ZvObject* ZvUnicodeUCS2_AsUTF32String(ZvObject* str) {
    if (!ZvUnicode_Check(str)) {
        ZvErr_BadArgument();
        return nullptr;
    }
    return ZvUnicodeUCS2_EncodeUTF32(str_units(str), str_length(str), nullptr, 0);
}

}  // extern "C"
