// UTF-7: ASCII that stands for itself, and base64 of the 16-bit units between '+' and an
// optional '-'. Stateful decoding backs off an unfinished shift sequence.
#include <cstring>

#include "unicode_errors.hpp"
#include "unicodeobject.hpp"

using namespace zv;

namespace {

// 0 direct, 1 optional direct, 2 white space, 3 never direct.
constexpr unsigned char utf7_category[128] = {
    3, 3, 3, 3, 3, 3, 3, 3, 3, 2, 2, 3, 3, 2, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3,
    2, 1, 1, 1, 1, 1, 1, 0, 0, 0, 1, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 1, 1, 1,
    1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 3, 3,
};

// The index is the six-bit value, and base64_value is the inverse mapping; the two must stay in
// step.
constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Returns -1 for a character outside the alphabet, which the decoder takes as the end of a shift
// sequence. That includes '-'.
inline int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// The range check comes first because the cast to unsigned char would turn a unit such as 0x0141
// into 'A'.
inline bool is_base64_char(unsigned c) { return c < 128 && base64_value((unsigned char)c) >= 0; }

// Tells whether the encoder may write c as itself. Setting set_o or whitespace sends that category
// through base64 instead. '+' is in category 3, so it is refused here and the encoder has to treat
// it separately.
inline bool encode_direct(ZvCodeUnit c, bool set_o, bool whitespace) {
    if (c == 0 || c > 127) return false;
    switch (utf7_category[c]) {
    case 0: return true;
    case 1: return !set_o;
    case 2: return !whitespace;
    default: return false;
    }
}

}  // namespace

extern "C" {

// Runs as a two-state machine, direct text or shift sequence, gathering six bits per base64
// character in buffer until a 16-bit unit is complete. With consumed given, an open sequence at
// the end of the input is undone and left for the next call.
ZvObject* ZvUnicode_DecodeUTF7Stateful(const char* bytes, Zv_ssize_t size, const char* errors, Zv_ssize_t* consumed) {
    // One unit per byte is enough: "+-" gives one unit for two bytes, and a unit in base64 takes
    // more than two characters.
    ZvObject* out = _ZvUnicode_New(size);
    if (!out) return nullptr;
    if (size == 0) {
        if (consumed) *consumed = 0;
        return out;
    }
    ErrorState state;
    const char* starts = bytes;
    const char* end = bytes + size;
    const char* s = bytes;
    ZvCodeUnit* p = str_units(out);
    bool in_shift = false;
    uint64_t buffer = 0;
    int bits = 0;
    uint32_t surrogate = 0;
    Zv_ssize_t shift_outpos = 0;  // output position where the shift sequence began
    const char* shift_start = bytes;

again:
    while (s < end) {
        unsigned char c = (unsigned char)*s;
        const char* reason = nullptr;
        Zv_ssize_t startinpos, endinpos;
        if (in_shift) {
            int v = c < 128 ? base64_value(c) : -1;
            if (v >= 0) {
                ++s;
                buffer = (buffer << 6) | (uint64_t)v;
                bits += 6;
                // In "+AGE-" the values 0, 6 and 4 fill 18 bits, 0x184. Shifting out the 2 spare
                // bits gives 0x61, the letter a, and those 2 bits stay in buffer for the next
                // unit.
                if (bits >= 16) {
                    bits -= 16;
                    uint32_t u = (uint32_t)(buffer >> bits) & 0xFFFF;
                    buffer &= (1ULL << bits) - 1;
                    // A high surrogate is held back until the next unit proves to be its low half,
                    // so half a pair is not stored when the other half is missing.
                    if (surrogate) {
                        if (is_low_surrogate(u)) {
                            *p++ = (ZvCodeUnit)surrogate;
                            *p++ = (ZvCodeUnit)u;
                            surrogate = 0;
                            continue;
                        }
                        surrogate = 0;
                        reason = "second surrogate missing";
                    } else if (is_high_surrogate(u)) {
                        surrogate = u;
                        continue;
                    } else if (is_low_surrogate(u)) {
                        reason = "unexpected second surrogate";
                    } else {
                        *p++ = (ZvCodeUnit)u;
                        continue;
                    }
                } else {
                    continue;
                }
            } else {
                ++s;
                // The state changes before the checks, so after an error at the closing character
                // decoding goes on in direct text.
                in_shift = false;
                if (surrogate) {
                    surrogate = 0;
                    reason = "second surrogate missing at end of shift sequence";
                } else if (bits >= 6) {
                    reason = "partial character in shift sequence";
                } else if (bits > 0 && (buffer & ((1ULL << bits) - 1)) != 0) {
                    reason = "non-zero padding bits in shift sequence";
                } else {
                    // A '-' closes the sequence and is dropped, while another closing character
                    // also stands for itself.
                    if (c != '-') *p++ = c;
                    continue;
                }
            }
            // The reported range runs from the '+' to just past the current character, not merely
            // over the faulty one.
            startinpos = shift_start - starts;
            endinpos = s - starts;
            buffer &= bits ? (1ULL << bits) - 1 : 0;
        } else if (c == '+') {
            shift_start = s;
            ++s;
            // "+-" is the escape for a plain '+'. A '+' that is the last byte opens a sequence
            // instead, which lets a stateful call hand it back.
            if (s < end && *s == '-') {
                ++s;
                *p++ = '+';
            } else {
                in_shift = true;
                bits = 0;
                buffer = 0;
                // Kept as an offset, since an error handler call may move the output buffer.
                shift_outpos = p - str_units(out);
            }
            continue;
        } else if (c < 0x80) {
            *p++ = c;
            ++s;
            continue;
        } else {
            startinpos = s - starts;
            endinpos = startinpos + 1;
            ++s;
            reason = "unexpected special character";
        }
        Zv_ssize_t outpos = p - str_units(out);
        // The handler may switch to another input buffer, so shift_start is carried over the call
        // as an offset and rebuilt from the new starts.
        Zv_ssize_t shift_off = shift_start - starts;
        if (unicode_decode_call_errorhandler(errors, state, "utf7", reason, &starts, &end, startinpos, &endinpos, &s,
                                             &out, &outpos, &p) < 0) {
            Zv_XDECREF(out);
            return nullptr;
        }
        shift_start = starts + shift_off;
    }

    if (in_shift) {
        // For "ab+AG" the output is cut back to "ab" and *consumed becomes 2, so the next call
        // sees the sequence again from its '+'.
        if (consumed) {
            // Leave the whole shift sequence for the next call.
            p = str_units(out) + shift_outpos;
            *consumed = shift_start - starts;
        } else if (surrogate || bits >= 6 || (bits > 0 && (buffer & ((1ULL << bits) - 1)) != 0)) {
            Zv_ssize_t startinpos = shift_start - starts;
            Zv_ssize_t endinpos = size;
            Zv_ssize_t outpos = p - str_units(out);
            Zv_ssize_t shift_off = shift_start - starts;
            if (unicode_decode_call_errorhandler(errors, state, "utf7", "unterminated shift sequence", &starts, &end,
                                                 startinpos, &endinpos, &s, &out, &outpos, &p) < 0) {
                Zv_XDECREF(out);
                return nullptr;
            }
            shift_start = starts + shift_off;
            // A handler that resumes before the end goes on in the same shift sequence.
            if (s < end) goto again;
        }
    } else if (consumed) {
        *consumed = s - starts;
    }
    // Trims the string from one unit per input byte to what was stored.
    Zv_ssize_t written = p - str_units(out);
    if (written != str_length(out) && _ZvUnicode_Resize(&out, written) < 0) {
        Zv_XDECREF(out);
        return nullptr;
    }
    return out;
}

ZvObject* ZvUnicode_DecodeUTF7(const char* bytes, Zv_ssize_t size, const char* errors) {
    return ZvUnicode_DecodeUTF7Stateful(bytes, size, errors, nullptr);
}

// Mirrors the decoder: characters that may stand for themselves are copied, and runs of others are
// packed into base64 between '+' and a closing '-' where one is needed.
ZvObject* ZvUnicode_EncodeUTF7(const ZvCodeUnit* units, Zv_ssize_t length, int encode_set_o, int encode_whitespace,
                               const char*) {
    if (length == 0) return ZvBytes_FromStringAndSize(nullptr, 0);
    // Eight bytes a unit is ample. A single unit that needs base64 takes five: '+', three
    // characters and '-'.
    if (length > ZV_SSIZE_T_MAX / 8) return ZvErr_NoMemory();
    ZvObject* b = ZvBytes_FromStringAndSize(nullptr, 8 * length);
    if (!b) return nullptr;
    char* start = ZvBytes_AS_STRING(b);
    char* w = start;
    bool in_shift = false;
    uint64_t buffer = 0;
    int bits = 0;
    for (Zv_ssize_t i = 0; i < length; ++i) {
        ZvCodeUnit c = units[i];
        bool direct = encode_direct(c, encode_set_o != 0, encode_whitespace != 0);
        if (in_shift) {
            if (direct) {
                // Leftover bits are padded with zeros on the right to make a last character, as
                // the decoder's padding check expects.
                if (bits) {
                    *w++ = kBase64[(buffer << (6 - bits)) & 0x3F];
                    bits = 0;
                    buffer = 0;
                }
                in_shift = false;
                // The '-' is needed when the next character would be read as more base64, or is
                // itself a '-' that the decoder would drop. Unit 0xE9 then 'a' gives "+AOk-a", but
                // a comma after it gives "+AOk,".
                if (is_base64_char(c) || c == '-') *w++ = '-';
                *w++ = (char)c;
                continue;
            }
        } else {
            // Outside a sequence '+' has its short escape; inside one it is packed into base64
            // like other indirect characters.
            if (c == '+') {
                *w++ = '+';
                *w++ = '-';
                continue;
            }
            if (direct) {
                *w++ = (char)c;
                continue;
            }
            *w++ = '+';
            in_shift = true;
        }
        // At most 4 bits are waiting here, so a unit brings the count to 20 at most. Surrogates
        // need no special care, because a pair travels as two ordinary units.
        buffer = (buffer << 16) | c;
        bits += 16;
        while (bits >= 6) {
            bits -= 6;
            *w++ = kBase64[(buffer >> bits) & 0x3F];
        }
        // Drops the bits already written, so that they do not leak into later units.
        buffer &= (1ULL << bits) - 1;
    }
    // Flushes a sequence still open at the end of the text, which is then closed with '-' whatever
    // its last character was.
    if (bits) *w++ = kBase64[(buffer << (6 - bits)) & 0x3F];
    if (in_shift) *w++ = '-';
    if (_ZvBytes_Resize(&b, w - start) < 0) return nullptr;
    return b;
}

}  // extern "C"
