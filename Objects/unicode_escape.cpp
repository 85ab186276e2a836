// The escape codecs: unicode-escape (the escape language of string literals, with named
// characters through the character database), raw-unicode-escape (\u and \U only) and
// unicode-internal (the units' memory image).
#include <cstring>

#include "unicode_errors.hpp"
#include "unicodeobject.hpp"
#include "zv_capsule.h"
#include "zv_ctype.h"

using namespace zv;

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Loaded at the first \N escape and kept for the life of the process.
const ZvUcnHashCApi* ucnhash_CAPI = nullptr;

// The last return takes c to be A to F, so callers test c with Zv_ISXDIGIT first; anything else
// would yield a meaningless number.
inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return c - 'A' + 10;
}

// Writes code point v (at most 0x10FFFF) as one unit or a surrogate pair.
inline void put_code_point(ZvCodeUnit*& p, uint32_t v) {
    // Values from 0xD800 to 0xDFFF take the one-unit branch and are stored unchanged. Above
    // 0xFFFF, the value less 0x10000 has 20 bits, split ten and ten: 0x1F600 leaves 0xF600, which
    // gives 0xD83D and 0xDE00.
    if (v <= 0xFFFF) {
        *p++ = (ZvCodeUnit)v;
    } else {
        v -= 0x10000;
        *p++ = (ZvCodeUnit)(0xD800 + (v >> 10));
        *p++ = (ZvCodeUnit)(0xDC00 + (v & 0x3FF));
    }
}

// Shrinks the output to the units written; false (output released) on failure.
bool finish_output(ZvObject** out, ZvCodeUnit* p) {
    // Plain text fills the output exactly, one unit per byte, and skips the resize. p must point
    // into the current *out, because its distance from the start is taken as the final length.
    Zv_ssize_t written = p - str_units(*out);
    if (written != str_length(*out) && _ZvUnicode_Resize(out, written) < 0) {
        Zv_CLEAR(*out);
        return false;
    }
    return true;
}

inline char* put_hex(char* w, uint32_t v, int digits) {
    // Digits come out highest first and zero-padded: 0xE9 with 4 digits uses shifts 12, 8, 4 and 0
    // and writes 00e9. No terminator is written, and the caller must have room for all the digits.
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) *w++ = kHexDigits[(v >> shift) & 0xF];
    return w;
}

}  // namespace

extern "C" {

// One output unit per input byte is enough to start with, because no escape yields more units than
// it has bytes: \n takes two bytes for one unit, \U takes ten for at most two. Each successful
// case leaves the switch by continue, so on_error is reached only by goto; there the handler
// supplies the replacement and the place to resume.
ZvObject* ZvUnicodeUCS2_DecodeUnicodeEscape(const char* bytes, Zv_ssize_t size, const char* errors) {
    ZvObject* out = _ZvUnicode_New(size);
    if (!out) return nullptr;
    if (size == 0) return out;
    ErrorState state;
    // Positions are counted from starts rather than bytes, because an error handler may swap the
    // input and the call then moves starts, end and s together.
    const char* starts = bytes;
    const char* end = bytes + size;
    const char* s = bytes;
    ZvCodeUnit* p = str_units(out);

    while (s < end) {
        if (*s != '\\') {
            *p++ = (unsigned char)*s++;
            continue;
        }
        const char* reason;
        Zv_ssize_t startinpos = s - starts;
        Zv_ssize_t endinpos;
        ++s;  // past the backslash
        if (s >= end) {
            reason = "\\ at end of string";
            endinpos = startinpos + 1;
            goto on_error;
        }
        {
            unsigned char c = (unsigned char)*s++;
            switch (c) {
            // A backslash before a newline joins two lines: both bytes are consumed and nothing is
            // written.
            case '\n': continue;
            case '\\': *p++ = '\\'; continue;
            case '\'': *p++ = '\''; continue;
            case '"': *p++ = '"'; continue;
            case 'b': *p++ = 0x08; continue;
            case 'f': *p++ = 0x0C; continue;
            case 't': *p++ = 0x09; continue;
            case 'n': *p++ = 0x0A; continue;
            case 'r': *p++ = 0x0D; continue;
            case 'v': *p++ = 0x0B; continue;
            case 'a': *p++ = 0x07; continue;
            case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
                // Takes up to three octal digits and stops early at anything else: \101 goes 1, 8,
                // 65 and gives A, while \08 gives a zero unit followed by a plain 8. The largest,
                // \777, is 511 and still fits one unit.
                unsigned v = c - '0';
                for (int k = 0; k < 2 && s < end && *s >= '0' && *s <= '7'; ++k) v = (v << 3) + (unsigned)(*s++ - '0');
                *p++ = (ZvCodeUnit)v;
                continue;
            }
            case 'x': case 'u': case 'U': {
                int digits = c == 'x' ? 2 : c == 'u' ? 4 : 8;
                if (end - s < digits) {
                    reason = "end of string in escape sequence";
                    endinpos = size;
                    goto on_error;
                }
                uint32_t v = 0;
                // s stays in place while the digits are checked, so the error range can be worked
                // out from k and includes the offending byte: for \x4g at the start of the input,
                // s is 2 and k is 1, so the range is 0 to 4. Eight digits fill 32 bits exactly, so
                // v cannot overflow before the range check.
                for (int k = 0; k < digits; ++k) {
                    unsigned char d = (unsigned char)s[k];
                    if (!Zv_ISXDIGIT(d)) {
                        reason = c == 'x' ? "truncated \\xXX escape"
                                 : c == 'u' ? "truncated \\uXXXX escape"
                                            : "truncated \\UXXXXXXXX escape";
                        endinpos = (s + k + 1) - starts;
                        goto on_error;
                    }
                    v = (v << 4) | (uint32_t)hex_value(d);
                }
                s += digits;
                if (v > 0x10FFFF) {
                    reason = "illegal Unicode character";
                    endinpos = s - starts;
                    goto on_error;
                }
                put_code_point(p, v);
                continue;
            }
            case 'N': {
                if (!ucnhash_CAPI) {
                    ucnhash_CAPI = static_cast<const ZvUcnHashCApi*>(ZvCapsule_Import("charprops.ucnhash_CAPI", 1));
                    if (!ucnhash_CAPI) {
                        // A failed import is not offered to the error handler: the call ends with
                        // UnicodeError whatever errors says, and the output is released here.
                        ZvErr_SetString(ZvExc_UnicodeError,
                                        "\\N escapes not supported (can't load charprops module)");
                        Zv_DECREF(out);
                        return nullptr;
                    }
                }
                if (s < end && *s == '{') {
                    const char* name = s + 1;
                    const char* q = name;
                    while (q < end && *q != '}') ++q;
                    if (q < end && q > name) {
                        unsigned int code = 0;
                        // s passes the closing brace before the lookup, so an unknown name or an
                        // out-of-range code reports the whole escape, braces included.
                        s = q + 1;
                        if (ucnhash_CAPI->getcode(nullptr, name, (int)(q - name), &code)) {
                            if (code > 0x10FFFF) {
                                reason = "illegal Unicode character";
                                endinpos = s - starts;
                                goto on_error;
                            }
                            put_code_point(p, code);
                            continue;
                        }
                        reason = "unknown Unicode character name";
                        endinpos = s - starts;
                        goto on_error;
                    }
                    reason = "malformed \\N character escape";
                    endinpos = q - starts;
                    goto on_error;
                }
                reason = "malformed \\N character escape";
                endinpos = s - starts;
                goto on_error;
            }
            // An unknown escape is not an error: \q stays as a backslash and a q, two units for
            // two bytes.
            default:
                *p++ = '\\';
                *p++ = c;
                continue;
            }
        }

    on_error: {
        // The write position goes in as an offset as well as a pointer, since growing the output
        // can move its storage. Afterwards the loop carries on with the updated s, end, out and p.
        Zv_ssize_t outpos = p - str_units(out);
        if (unicode_decode_call_errorhandler(errors, state, "unicodeescape", reason, &starts, &end, startinpos,
                                             &endinpos, &s, &out, &outpos, &p) < 0) {
            Zv_XDECREF(out);
            return nullptr;
        }
    }
    }
    if (!finish_output(&out, p)) return nullptr;
    return out;
}

ZvObject* ZvUnicodeUCS2_EncodeUnicodeEscape(const ZvCodeUnit* units, Zv_ssize_t length) {
    if (length == 0) return ZvBytes_FromStringAndSize(nullptr, 0);
    if (length > (ZV_SSIZE_T_MAX - 3) / 6) return ZvErr_NoMemory();
    ZvObject* b = ZvBytes_FromStringAndSize(nullptr, 6 * length + 3);
    if (!b) return nullptr;
    char* start = ZvBytes_AS_STRING(b);
    char* w = start;
    for (Zv_ssize_t i = 0; i < length; ++i) {
        uint32_t u = units[i];
        if (u == '\\') {
            *w++ = '\\';
            *w++ = '\\';
        } else if (is_high_surrogate(u) && i + 1 < length && is_low_surrogate(units[i + 1])) {
            uint32_t c = (((u - 0xD800) << 10) | (units[i + 1] - 0xDC00u)) + 0x10000;
            *w++ = '\\';
            *w++ = 'U';
            w = put_hex(w, c, 8);
            ++i;
        } else if (u >= 0x100) {
            *w++ = '\\';
            *w++ = 'u';
            w = put_hex(w, u, 4);
        } else if (u == '\t') {
            *w++ = '\\';
            *w++ = 't';
        } else if (u == '\n') {
            *w++ = '\\';
            *w++ = 'n';
        } else if (u == '\r') {
            *w++ = '\\';
            *w++ = 'r';
        } else if (u >= 0x20 && u < 0x7F) {
            *w++ = (char)u;
        } else {
            *w++ = '\\';
            *w++ = 'x';
            w = put_hex(w, u, 2);
        }
    }
    if (_ZvBytes_Resize(&b, w - start) < 0) return nullptr;
    return b;
}

ZvObject* ZvUnicodeUCS2_AsUnicodeEscapeString(ZvObject* str) {
    // The check must come first, because str_units and str_length read the object as a str.
    if (!ZvUnicode_Check(str)) {
        ZvErr_BadArgument();
        return nullptr;
    }
    return ZvUnicodeUCS2_EncodeUnicodeEscape(str_units(str), str_length(str));
}

ZvObject* ZvUnicodeUCS2_DecodeRawUnicodeEscape(const char* bytes, Zv_ssize_t size, const char* errors) {
    ZvObject* out = _ZvUnicode_New(size);
    if (!out) return nullptr;
    if (size == 0) return out;
    ErrorState state;
    const char* starts = bytes;
    const char* end = bytes + size;
    const char* s = bytes;
    ZvCodeUnit* p = str_units(out);

    while (s < end) {
        if (*s != '\\') {
            *p++ = (unsigned char)*s++;
            continue;
        }
        // A run of backslashes is copied; an odd run before u or U makes its last
        // backslash start an escape.
        Zv_ssize_t startinpos = s - starts;
        const char* run = s;
        while (s < end && *s == '\\') *p++ = (unsigned char)*s++;
        // With an even run, or no u or U after it, the backslashes already copied stand as text
        // and s rests on the next byte, which the main loop handles.
        if (((s - run) & 1) == 0 || s >= end || (*s != 'u' && *s != 'U')) continue;
        // Takes back the backslash that belongs to the escape: three backslashes and u0041 leave
        // two backslashes, then A.
        --p;
        int digits = *s == 'u' ? 4 : 8;
        ++s;
        uint32_t v = 0;
        const char* reason = nullptr;
        Zv_ssize_t endinpos;
        int k;
        // Stops at a non-digit or at the end of input, and both leave k below digits. s then rests
        // on the byte that stopped it, so the error range excludes that byte.
        for (k = 0; k < digits && s < end; ++k, ++s) {
            unsigned char d = (unsigned char)*s;
            if (!Zv_ISXDIGIT(d)) break;
            v = (v << 4) | (uint32_t)hex_value(d);
        }
        if (k < digits) {
            reason = "truncated \\uXXXX";
            endinpos = s - starts;
        } else if (v > 0x10FFFF) {
            reason = "\\Uxxxxxxxx out of range";
            endinpos = s - starts;
        } else {
            put_code_point(p, v);
            continue;
        }
        Zv_ssize_t outpos = p - str_units(out);
        if (unicode_decode_call_errorhandler(errors, state, "rawunicodeescape", reason, &starts, &end, startinpos,
                                             &endinpos, &s, &out, &outpos, &p) < 0) {
            Zv_XDECREF(out);
            return nullptr;
        }
    }
    if (!finish_output(&out, p)) return nullptr;
    return out;
}

ZvObject* ZvUnicodeUCS2_EncodeRawUnicodeEscape(const ZvCodeUnit* units, Zv_ssize_t length) {
    // Guards the multiplication by six, the most bytes one unit can need; the unused part is cut
    // off at the end.
    if (length > ZV_SSIZE_T_MAX / 6) return ZvErr_NoMemory();
    ZvObject* b = ZvBytes_FromStringAndSize(nullptr, 6 * length);
    if (!b || length == 0) return b;
    char* start = ZvBytes_AS_STRING(b);
    char* w = start;
    for (Zv_ssize_t i = 0; i < length; ++i) {
        uint32_t u = units[i];
        if (is_high_surrogate(u) && i + 1 < length && is_low_surrogate(units[i + 1])) {
            uint32_t c = (((u - 0xD800) << 10) | (units[i + 1] - 0xDC00u)) + 0x10000;
            *w++ = '\\';
            *w++ = 'U';
            w = put_hex(w, c, 8);
            ++i;
        } else if (u < 0x100) {
            *w++ = (char)u;
        } else {
            *w++ = '\\';
            *w++ = 'u';
            w = put_hex(w, u, 4);
        }
    }
    if (_ZvBytes_Resize(&b, w - start) < 0) return nullptr;
    return b;
}

ZvObject* ZvUnicodeUCS2_AsRawUnicodeEscapeString(ZvObject* str) {
    if (!ZvUnicode_Check(str)) {
        ZvErr_BadArgument();
        return nullptr;
    }
    return ZvUnicodeUCS2_EncodeRawUnicodeEscape(str_units(str), str_length(str));
}

ZvObject* _ZvUnicode_DecodeUnicodeInternal(const char* bytes, Zv_ssize_t size, const char* errors) {
    // Rounds up so that an odd last byte has a unit in reserve: 5 bytes give 3 units, two read
    // whole and one left for the error path.
    ZvObject* out = _ZvUnicode_New((size + 1) / 2);
    if (!out) return nullptr;
    if (str_length(out) == 0) return out;
    ErrorState state;
    const char* starts = bytes;
    const char* end = bytes + size;
    const char* s = bytes;
    ZvCodeUnit* p = str_units(out);
    while (s < end) {
        if (end - s >= 2) {
            ZvCodeUnit u;
            // Copied bytewise because the input need not be aligned for a unit. The value is not
            // checked, so lone surrogates pass through.
            std::memcpy(&u, s, 2);  // the host's order, as units lie in memory
            *p++ = u;
            s += 2;
            continue;
        }
        // Reached only with a single byte left over; for 5 bytes the range given to the handler is
        // 4 to 5.
        Zv_ssize_t startinpos = s - starts;
        Zv_ssize_t endinpos = end - starts;
        Zv_ssize_t outpos = p - str_units(out);
        if (unicode_decode_call_errorhandler(errors, state, "unicode_internal", "truncated input", &starts, &end,
                                             startinpos, &endinpos, &s, &out, &outpos, &p) < 0) {
            Zv_XDECREF(out);
            return nullptr;
        }
    }
    if (!finish_output(&out, p)) return nullptr;
    return out;
}

}  // extern "C"

namespace zv {

// Returns a pointer to the first match inside units, or NULL if there is none or count is zero.
const ZvCodeUnit* findchar(const ZvCodeUnit* units, Zv_ssize_t count, ZvCodeUnit unit) {
    for (Zv_ssize_t i = 0; i < count; ++i)
        if (units[i] == unit) return units + i;
    return nullptr;
}

}  // namespace zv
