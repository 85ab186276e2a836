// The UTF-8 codec: decoding (whole and stateful, ASCII a word at a time) and encoding,
// with bad input handed to the error-handler protocol.
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "unicode_errors.hpp"
#include "unicodeobject.hpp"

using namespace zv;

namespace {

// Guards the encoder's byte-for-byte copy of a text replacement, where a unit of 0x80 or above
// would be cut down to its low byte.
bool is_ascii_units(const ZvCodeUnit* u, Zv_ssize_t n) {
    for (Zv_ssize_t k = 0; k < n; ++k)
        if (u[k] >= 0x80) return false;
    return true;
}

// Length of the sequence a lead byte starts; 0 for continuation bytes and 0xFE/0xFF.
constexpr unsigned char utf8_code_length[256] = {
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2, 2,
    3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 4, 4, 4, 4, 4, 4, 4, 4, 5, 5, 5, 5, 6, 6, 0, 0,
};

// Continuation bytes have the form 10xxxxxx, so 0x80 to 0xBF pass.
inline bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// The top bit of each of eight bytes. The test gives the same answer in either host byte order,
// because the pattern is the same in every byte.
constexpr uint64_t kAsciiMask = 0x8080808080808080ULL;

// Widens the ASCII run at s (at most up to end) into units, sixteen bytes at a time and
// then eight, while the bytes taken hold none of 0x80 or above; returns the first byte
// not copied.
inline const unsigned char* copy_ascii_words(const unsigned char* s, const unsigned char* end,
                                             ZvCodeUnit*& out) {
#if defined(__SSE2__)
    // Interleaving bytes with zeros builds 16-bit lanes, so the stores below would put text in the
    // wrong places with another unit width.
    static_assert(sizeof(ZvCodeUnit) == 2, "a unit is two bytes wide");
    const __m128i zero = _mm_setzero_si128();
    while (end - s >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        // One mask bit per byte, set for 0x80 and above. The block is left whole for the narrower
        // loop, which may still take its first eight bytes.
        if (_mm_movemask_epi8(v)) break;
        // Pairs each byte with a zero after it, so 41 becomes 41 00, the little-endian unit
        // 0x0041. The low eight bytes go to out and the high eight to out + 8.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(v, zero));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(v, zero));
        out += 16;
        s += 16;
    }
#endif
    // Picks up what the 16-byte loop left, and does all the word-sized work where SSE2 is absent.
    while (end - s >= 8) {
        uint64_t word;
        std::memcpy(&word, s, 8);
        if (word & kAsciiMask) break;
#if defined(__SSE2__)
        __m128i v = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(s));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(v, _mm_setzero_si128()));
#else
        for (int i = 0; i < 8; ++i) out[i] = s[i];
#endif
        out += 8;
        s += 8;
    }
    return s;
}

}  // namespace

extern "C" {

// ASCII runs take a fast path; other sequences are sized by their lead byte, checked, and stored
// as one unit or a surrogate pair. Failures meet at on_error, where the handler decides where
// decoding goes on. With consumed given, a sequence cut off by the end of the input is left for
// the next call.
ZvObject* ZvUnicodeUCS2_DecodeUTF8Stateful(const char* bytes, Zv_ssize_t size, const char* errors,
                                           Zv_ssize_t* consumed) {
    // One unit per byte is enough, since sequences of one to three bytes give one unit and four
    // bytes give two.
    ZvObject* out = _ZvUnicode_New(size);
    if (!out) return nullptr;
    if (size == 0) {
        if (consumed) *consumed = 0;
        return out;
    }
    ErrorState state;
    const char* starts = bytes;
    const char* ends = bytes + size;
    auto* s = reinterpret_cast<const unsigned char*>(bytes);
    auto* e = reinterpret_cast<const unsigned char*>(ends);
    ZvCodeUnit* p = str_units(out);

    while (s < e) {
        unsigned char ch = *s;
        if (ch < 0x80) {
            // The helper moves p itself through a reference and stops at a block it cannot take
            // whole.
            if (e - s >= 8) s = copy_ascii_words(s, e, p);
            // The rest of the run, a byte at a time.
            while (s < e && *s < 0x80) *p++ = *s++;
            continue;
        }
        const char* reason;
        // A length of 0 passes the size check below and is reported by the switch, so it does not
        // stall the loop.
        Zv_ssize_t n = utf8_code_length[ch];
        Zv_ssize_t startinpos = reinterpret_cast<const char*>(s) - starts;
        Zv_ssize_t endinpos;
        if (e - s < n) {
            // A sequence cut short by the end of the input: a stateful decode leaves it
            // for the next call, a whole decode reports the rest of the input.
            if (consumed) break;
            reason = "unexpected end of data";
            endinpos = ends - starts;
            goto on_error;
        }
        switch (n) {
        case 0:
            reason = "unexpected code byte";
            endinpos = startinpos + 1;
            goto on_error;
        case 2: {
            if (!is_continuation(s[1])) {
                reason = "invalid data";
                endinpos = startinpos + 2;
                goto on_error;
            }
            // C3 A9 gives 3 << 6 | 0x29, which is 0xE9.
            uint32_t c = ((s[0] & 0x1Fu) << 6) | (s[1] & 0x3Fu);
            // Rejects overlong forms: C1 BF would give 0x7F, which has to be written as one byte.
            if (c < 0x80) {
                reason = "illegal encoding";
                endinpos = startinpos + 2;
                goto on_error;
            }
            *p++ = (ZvCodeUnit)c;
            break;
        }
        case 3: {
            if (!is_continuation(s[1]) || !is_continuation(s[2])) {
                reason = "invalid data";
                endinpos = startinpos + 3;
                goto on_error;
            }
            uint32_t c = ((s[0] & 0x0Fu) << 12) | ((s[1] & 0x3Fu) << 6) | (s[2] & 0x3Fu);
            // Refuses values that fit two bytes, and surrogates: ED A0 80 would decode to 0xD800,
            // which has no place in UTF-8 on its own.
            if (c < 0x800 || is_surrogate(c)) {
                reason = "illegal encoding";
                endinpos = startinpos + 3;
                goto on_error;
            }
            *p++ = (ZvCodeUnit)c;
            break;
        }
        case 4: {
            if (!is_continuation(s[1]) || !is_continuation(s[2]) || !is_continuation(s[3])) {
                reason = "invalid data";
                endinpos = startinpos + 4;
                goto on_error;
            }
            uint32_t c = ((s[0] & 0x07u) << 18) | ((s[1] & 0x3Fu) << 12) | ((s[2] & 0x3Fu) << 6) |
                         (s[3] & 0x3Fu);
            // Below 0x10000 the form is overlong, and above 0x10FFFF, as from F4 90 80 80, there
            // is no such code point and no surrogate pair for it.
            if (c < 0x10000 || c > 0x10FFFF) {
                reason = "illegal encoding";
                endinpos = startinpos + 4;
                goto on_error;
            }
            // Leaves 20 bits, ten for each half. F0 9F 98 80 is 0x1F600, stored as 0xD83D 0xDE00.
            c -= 0x10000;
            *p++ = (ZvCodeUnit)(0xD800 + (c >> 10));
            *p++ = (ZvCodeUnit)(0xDC00 + (c & 0x3FF));
            break;
        }
        default:  // 5 or 6: beyond what 16-bit units with surrogate pairs can hold
            reason = "unsupported Unicode code range";
            endinpos = startinpos + n;
            goto on_error;
        }
        // Reached after a valid sequence; the error paths jump past it, so s still points at the
        // bad lead byte when the handler is called.
        s += n;
        continue;

    on_error: {
        Zv_ssize_t outpos = p - str_units(out);
        const char* in = reinterpret_cast<const char*>(s);
        if (unicode_decode_call_errorhandler(errors, state, "utf8", reason, &starts, &ends, startinpos,
                                             &endinpos, &in, &out, &outpos, &p) < 0) {
            Zv_XDECREF(out);
            return nullptr;
        }
        // Both ends of the input are reloaded, since the handler receives starts and ends by
        // address and may point them at other data.
        s = reinterpret_cast<const unsigned char*>(in);
        e = reinterpret_cast<const unsigned char*>(ends);
    }
    }
    // After a cut-off sequence s still stands on its lead byte, so for 41 E2 82 the count is 1 and
    // the caller passes E2 82 again.
    if (consumed) *consumed = reinterpret_cast<const char*>(s) - starts;
    Zv_ssize_t written = p - str_units(out);
    if (written != str_length(out) && _ZvUnicode_Resize(&out, written) < 0) {
        Zv_XDECREF(out);
        return nullptr;
    }
    return out;
}

ZvObject* ZvUnicodeUCS2_DecodeUTF8(const char* bytes, Zv_ssize_t size, const char* errors) {
    return ZvUnicodeUCS2_DecodeUTF8Stateful(bytes, size, errors, nullptr);
}

// Writes to a stack buffer for short text and straight into a bytes object for longer text, and
// moves from the first to the second if a handler's replacement does not fit. The space left must
// cover four bytes for each unit still to come, which is why the ordinary branches write without
// checking.
ZvObject* ZvUnicodeUCS2_EncodeUTF8(const ZvCodeUnit* units, Zv_ssize_t length, const char* errors) {
    constexpr Zv_ssize_t kStackUnits = 300;
    // Four bytes a unit is a safe bound: a unit alone takes three at most, and a pair takes four
    // for its two units.
    char stackbuf[4 * kStackUnits];
    ZvObject* heap = nullptr;
    char* buf;
    if (length <= kStackUnits) {
        buf = stackbuf;
    } else {
        if (length > ZV_SSIZE_T_MAX / 4) return ZvErr_NoMemory();
        heap = ZvBytes_FromStringAndSize(nullptr, 4 * length);
        if (!heap) return nullptr;
        buf = ZvBytes_AS_STRING(heap);
    }
    ErrorState state;
    char* w = buf;
    for (Zv_ssize_t i = 0; i < length; ++i) {
        uint32_t u = units[i];
        if (u < 0x80) {
            // A run of ASCII goes four units a word.
            while (length - i >= 4) {
                uint64_t word;
                std::memcpy(&word, units + i, 8);
                // The bits cover 0x80 and up in each unit, so a word passes when all four are
                // ASCII.
                if (word & 0xFF80FF80FF80FF80ULL) break;
                for (int k = 0; k < 4; ++k) w[k] = (char)units[i + k];
                w += 4;
                i += 4;
            }
            // The word loop can use up the input, and units[i] would then lie past its end.
            if (i == length) break;
            u = units[i];
        }
        if (u < 0x80) {
            *w++ = (char)u;
        } else if (u < 0x800) {
            *w++ = (char)(0xC0 | (u >> 6));
            *w++ = (char)(0x80 | (u & 0x3F));
        } else if (is_high_surrogate(u) && i + 1 < length && is_low_surrogate(units[i + 1])) {
            // 0xD83D and 0xDE00 give 0x1F600, written below as F0 9F 98 80.
            uint32_t c = (((u - 0xD800) << 10) | (units[i + 1] - 0xDC00u)) + 0x10000;
            *w++ = (char)(0xF0 | (c >> 18));
            *w++ = (char)(0x80 | ((c >> 12) & 0x3F));
            *w++ = (char)(0x80 | ((c >> 6) & 0x3F));
            *w++ = (char)(0x80 | (c & 0x3F));
            ++i;
        } else if (is_surrogate(u)) {
            Zv_ssize_t newpos;
            // A surrogate that is not part of a pair has no UTF-8 form, so the handler is asked
            // for something to put in its place, with the range limited to this one unit.
            ZvObject* rep = unicode_encode_call_errorhandler(errors, state, "utf-8", "surrogates not allowed",
                                                             units, length, i, i + 1, &newpos);
            if (!rep) {
                Zv_XDECREF(heap);
                return nullptr;
            }
            // The replacement is bytes, or text of ASCII only (what "replace",
            // "backslashreplace" and "xmlcharrefreplace" give), copied byte for byte.
            Zv_ssize_t rep_len;
            if (ZvBytes_Check(rep)) {
                rep_len = ZvBytes_GET_SIZE(rep);
            } else if (ZvUnicode_Check(rep) && is_ascii_units(str_units(rep), str_length(rep))) {
                rep_len = str_length(rep);
            } else {
                Zv_DECREF(rep);
                Zv_XDECREF(heap);
                ZvErr_SetString(ZvExc_TypeError, "error handler should have returned bytes");
                return nullptr;
            }
            // Room for the replacement and four bytes for each unit still to come.
            Zv_ssize_t done = w - buf, rest = length - i - 1;
            // Four bytes per unit were set aside, so a replacement of up to four bytes fits
            // without growing the buffer.
            Zv_ssize_t capacity = heap ? ZvBytes_GET_SIZE(heap) : (Zv_ssize_t)sizeof stackbuf;
            if (rep_len > capacity - done - 4 * rest) {
                // The sum is checked by subtracting from the limit piece by piece, because adding
                // first could itself overflow.
                if (rep_len > ZV_SSIZE_T_MAX / 2 - done || rest > (ZV_SSIZE_T_MAX / 2 - done - rep_len) / 4) {
                    Zv_DECREF(rep);
                    Zv_XDECREF(heap);
                    return ZvErr_NoMemory();
                }
                Zv_ssize_t need = done + rep_len + 4 * rest;
                if (heap) {
                    if (_ZvBytes_Resize(&heap, need) < 0) {
                        Zv_DECREF(rep);
                        return nullptr;
                    }
                } else {
                    // The stack buffer cannot grow, so the output moves to a bytes object and the
                    // bytes done so far are copied along. From here on heap is set, and the final
                    // step trims it instead of copying.
                    heap = ZvBytes_FromStringAndSize(nullptr, need);
                    if (!heap) {
                        Zv_DECREF(rep);
                        return nullptr;
                    }
                    std::memcpy(ZvBytes_AS_STRING(heap), buf, (size_t)done);
                }
                // A resize may move the block, so both pointers are rebuilt from the new address
                // and the saved offset.
                buf = ZvBytes_AS_STRING(heap);
                w = buf + done;
            }
            if (ZvBytes_Check(rep)) {
                std::memcpy(w, ZvBytes_AS_STRING(rep), (size_t)rep_len);
            } else {
                const ZvCodeUnit* ru = str_units(rep);
                // Narrowing loses nothing, because the type check above let through ASCII text
                // alone.
                for (Zv_ssize_t k = 0; k < rep_len; ++k) w[k] = (char)ru[k];
            }
            w += rep_len;
            // The reference is dropped only after the copy, as the bytes are read straight from
            // the replacement object.
            Zv_DECREF(rep);
        } else {
            *w++ = (char)(0xE0 | (u >> 12));
            *w++ = (char)(0x80 | ((u >> 6) & 0x3F));
            *w++ = (char)(0x80 | (u & 0x3F));
        }
    }
    // A null heap means the text stayed in the stack buffer, and the result is created at its
    // exact size.
    if (!heap) return ZvBytes_FromStringAndSize(stackbuf, w - stackbuf);
    if (_ZvBytes_Resize(&heap, w - buf) < 0) return nullptr;
    return heap;
}

// Passes no error mode, so what happens to a lone surrogate is left to the handler's default.
ZvObject* ZvUnicodeUCS2_AsUTF8String(ZvObject* str) {
    if (!ZvUnicode_Check(str)) {
        ZvErr_BadArgument();
        return nullptr;
    }
    return ZvUnicodeUCS2_EncodeUTF8(str_units(str), str_length(str), nullptr);
}

}  // extern "C"
