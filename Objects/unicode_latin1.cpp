// Latin-1 and ASCII, decoding and the shared encoder that handles the common errors names
// itself, and the decimal encoder of the number parsers.
#include <cstdio>
#include <cstring>

#include "unicode_errors.hpp"
#include "unicodeobject.hpp"
#include "zv_unicodectype.h"

using namespace zv;

namespace zv {

// Bytes of the decimal reference "&#%d;" of a unit: 4 to 8.
inline Zv_ssize_t xmlcharref_size(uint32_t u) {
    return u < 10 ? 4 : u < 100 ? 5 : u < 1000 ? 6 : u < 10000 ? 7 : 8;
}

// Grows a bytes to at least needed bytes (to twice its size when that is more).
int grow_bytes(ZvObject** b, Zv_ssize_t needed) {
    Zv_ssize_t size = ZvBytes_GET_SIZE(*b);
    if (needed <= size) return 0;
    // Doubling keeps a row of small growths from copying the bytes over and over. Above half of
    // ZV_SSIZE_T_MAX twice the size would overflow, so there the exact need is used. With a size
    // of 10, a need of 12 gives 20 and a need of 35 gives 35.
    Zv_ssize_t grown = size > ZV_SSIZE_T_MAX / 2 ? needed : (needed > 2 * size ? needed : 2 * size);
    // The resize can move the object, so callers read ZvBytes_AS_STRING again afterwards. When it
    // fails they return without a DECREF of their bytes, leaving that release to the resize.
    return _ZvBytes_Resize(b, grown);
}

// Writes units below limit as one byte and sends runs of other units through the error handling.
// The index i reads units and w counts bytes written; res keeps room for at least one byte per
// unit still to be read, which is why the plain path writes without a size check.
ZvObject* unicode_encode_ucs1(const ZvCodeUnit* units, Zv_ssize_t length, const char* errors, unsigned limit) {
    const char* encoding = limit == 256 ? "latin-1" : "ascii";
    const char* reason = limit == 256 ? "ordinal not in range(256)" : "ordinal not in range(128)";
    ZvObject* res = ZvBytes_FromStringAndSize(nullptr, length);
    if (!res || length == 0) return res;
    ErrorState state;
    ErrorsCode known = ERRORS_UNSET;
    Zv_ssize_t w = 0;  // bytes written
    Zv_ssize_t i = 0;
    while (i < length) {
        ZvCodeUnit u = units[i];
        if (u < limit) {
            ZvBytes_AS_STRING(res)[w++] = (char)u;
            ++i;
            continue;
        }
        // Neighbouring units that do not fit are handled as one range, so a handler is called once
        // for the run. For "a" followed by two units of 233 under limit 128, i is 1 and run_end is
        // 3.
        Zv_ssize_t run_end = i + 1;
        while (run_end < length && units[run_end] >= limit) ++run_end;
        // The name is classified at the first failing unit and the answer kept for later runs, so
        // text that fits the encoding skips the lookup.
        if (known == ERRORS_UNSET) known = classify_errors(errors);
        switch (known) {
        case ERRORS_STRICT:
            raise_encode_exception(&state.exc, encoding, units, length, i, run_end, reason);
            Zv_DECREF(res);
            return nullptr;
        case ERRORS_REPLACE:
            for (; i < run_end; ++i) ZvBytes_AS_STRING(res)[w++] = '?';
            break;
        case ERRORS_IGNORE:
            i = run_end;
            break;
        case ERRORS_XMLCHARREFREPLACE: {
            // The need is the bytes written, one byte for each unit after the run, and the exact
            // length of the references. For "a", unit 233, "b" in ASCII: 1 + 1 + 6 for "&#233;"
            // gives 8.
            Zv_ssize_t need = w + (length - run_end);
            for (Zv_ssize_t k = i; k < run_end; ++k) need += xmlcharref_size(units[k]);
            if (grow_bytes(&res, need) < 0) return nullptr;
            for (; i < run_end; ++i) {
                char ref[16];
                int n = std::snprintf(ref, sizeof ref, "&#%d;", (int)units[i]);
                std::memcpy(ZvBytes_AS_STRING(res) + w, ref, (size_t)n);
                w += n;
            }
            break;
        }
        default: {
            Zv_ssize_t newpos;
            // The handler gets the whole run and sets newpos, the unit where reading resumes; that
            // may lie before or after run_end.
            ZvObject* rep = unicode_encode_call_errorhandler(errors, state, encoding, reason, units, length, i,
                                                             run_end, &newpos);
            if (!rep) {
                Zv_DECREF(res);
                return nullptr;
            }
            // Room for the units encoded again when the handler goes back.
            Zv_ssize_t tail = length - (newpos < run_end ? newpos : run_end);
            // A bytes replacement is copied as it is. A str replacement has to pass the same limit
            // as the text, one unit to one byte.
            if (ZvBytes_Check(rep)) {
                Zv_ssize_t r = ZvBytes_GET_SIZE(rep);
                if (grow_bytes(&res, w + r + tail) < 0) {
                    Zv_DECREF(rep);
                    return nullptr;
                }
                std::memcpy(ZvBytes_AS_STRING(res) + w, ZvBytes_AS_STRING(rep), (size_t)r);
                w += r;
            } else {
                Zv_ssize_t r = str_length(rep);
                if (grow_bytes(&res, w + r + tail) < 0) {
                    Zv_DECREF(rep);
                    return nullptr;
                }
                const ZvCodeUnit* ru = str_units(rep);
                for (Zv_ssize_t k = 0; k < r; ++k) {
                    // A replacement unit that does not fit raises the error for unit i of the
                    // input; the handler is not asked again about its own output.
                    if (ru[k] >= limit) {
                        Zv_DECREF(rep);
                        Zv_DECREF(res);
                        raise_encode_exception(&state.exc, encoding, units, length, i, i + 1, reason);
                        return nullptr;
                    }
                    ZvBytes_AS_STRING(res)[w++] = (char)ru[k];
                }
            }
            Zv_DECREF(rep);
            i = newpos;
            break;
        }
        }
    }
    // Ignored units, or growth by doubling, leave res longer than what was written, so the spare
    // tail is cut off here.
    if (w != ZvBytes_GET_SIZE(res) && _ZvBytes_Resize(&res, w) < 0) return nullptr;
    return res;
}

}  // namespace zv

extern "C" {

ZvObject* ZvUnicodeUCS2_DecodeLatin1(const char* bytes, Zv_ssize_t size, const char*) {
    // A single byte takes its str from str_latin1_char instead of filling a new object.
    if (size == 1) return str_latin1_char((unsigned char)bytes[0]);
    ZvObject* out = _ZvUnicode_New(size);
    if (!out || size == 0) return out;
    ZvCodeUnit* p = str_units(out);
    auto* s = reinterpret_cast<const unsigned char*>(bytes);
    Zv_ssize_t i = 0;
    // A Latin-1 byte equals its code point, so widening is the whole decoding and no error can
    // arise. Four bytes go per round and the next loop takes the rest: of 10 bytes, 8 here and 2
    // there.
    for (; i + 4 <= size; i += 4) {
        p[i] = s[i];
        p[i + 1] = s[i + 1];
        p[i + 2] = s[i + 2];
        p[i + 3] = s[i + 3];
    }
    for (; i < size; ++i) p[i] = s[i];
    return out;
}

ZvObject* ZvUnicodeUCS2_DecodeASCII(const char* bytes, Zv_ssize_t size, const char* errors) {
    if (size == 1 && (unsigned char)bytes[0] < 0x80) return str_latin1_char((unsigned char)bytes[0]);
    ZvObject* out = _ZvUnicode_New(size);
    if (!out || size == 0) return out;
    ErrorState state;
    const char* starts = bytes;
    const char* end = bytes + size;
    const char* s = bytes;
    ZvCodeUnit* p = str_units(out);
    while (s < end) {
        unsigned char c = (unsigned char)*s;
        if (c < 0x80) {
            *p++ = c;
            ++s;
            continue;
        }
        // Positions go to the handler as offsets and the pointers by address, because it may
        // change the input, the output object and the place to resume. After the call, s, p, end
        // and out hold the values to go on with.
        Zv_ssize_t startinpos = s - starts;
        Zv_ssize_t endinpos = startinpos + 1;
        Zv_ssize_t outpos = p - str_units(out);
        if (unicode_decode_call_errorhandler(errors, state, "ascii", "ordinal not in range(128)", &starts, &end,
                                             startinpos, &endinpos, &s, &out, &outpos, &p) < 0) {
            // The call takes out by address and may leave it null on failure, hence the XDECREF.
            Zv_XDECREF(out);
            return nullptr;
        }
    }
    Zv_ssize_t written = p - str_units(out);
    if (written < str_length(out) && _ZvUnicode_Resize(&out, written) < 0) {
        Zv_XDECREF(out);
        return nullptr;
    }
    return out;
}

ZvObject* ZvUnicodeUCS2_EncodeLatin1(const ZvCodeUnit* units, Zv_ssize_t length, const char* errors) {
    return unicode_encode_ucs1(units, length, errors, 256);
}

ZvObject* ZvUnicodeUCS2_EncodeASCII(const ZvCodeUnit* units, Zv_ssize_t length, const char* errors) {
    return unicode_encode_ucs1(units, length, errors, 128);
}

ZvObject* ZvUnicodeUCS2_AsLatin1String(ZvObject* str) {
    if (!ZvUnicode_Check(str)) {
        ZvErr_BadArgument();
        return nullptr;
    }
    return unicode_encode_ucs1(str_units(str), str_length(str), nullptr, 256);
}

ZvObject* ZvUnicodeUCS2_AsASCIIString(ZvObject* str) {
    if (!ZvUnicode_Check(str)) {
        ZvErr_BadArgument();
        return nullptr;
    }
    return unicode_encode_ucs1(str_units(str), str_length(str), nullptr, 128);
}

}  // extern "C"

namespace {

// The byte a unit gives in a decimal string, or -1 when it has none.
int decimal_byte(ZvCodeUnit u) {
    // Whitespace is tested first, so a tab or a wide space becomes a plain ' '. Decimal digits of
    // other scripts come next and turn into '0' to '9'.
    if (u < 0x80 ? _Zv_ascii_whitespace[u] != 0 : _ZvUnicodeUCS2_IsWhitespace(u) != 0) return ' ';
    int d = _ZvUnicodeUCS2_ToDecimalDigit(u);
    if (d >= 0) return '0' + d;
    // Zero is left out and goes to the error handling, so no zero byte lands in the output ahead
    // of the terminator.
    if (u >= 1 && u <= 0xFF) return u;
    return -1;
}

}  // namespace

extern "C" {

// The caller's buffer holds length + 1 bytes. "xmlcharrefreplace" and handler
// replacements can be longer than their range; a result that would not fit fails with
// ValueError instead of writing past the buffer.
int ZvUnicodeUCS2_EncodeDecimal(const ZvCodeUnit* units, Zv_ssize_t length, char* output, const char* errors) {
    if (!output) {
        ZvErr_BadArgument();
        return -1;
    }
    static const char kReason[] = "invalid decimal Unicode string";
    ErrorState state;
    ErrorsCode known = ERRORS_UNSET;
    Zv_ssize_t w = 0;
    auto put = [&](const char* data, Zv_ssize_t n) {
        // w stays at or below length, so the subtraction cannot go negative, and the last byte of
        // the buffer remains free for the terminator.
        if (n > length - w) {
            ZvErr_SetString(ZvExc_ValueError, "decimal encoding is longer than its output buffer");
            return false;
        }
        std::memcpy(output + w, data, (size_t)n);
        w += n;
        return true;
    };
    Zv_ssize_t i = 0;
    while (i < length) {
        int b = decimal_byte(units[i]);
        if (b >= 0) {
            char c = (char)b;
            if (!put(&c, 1)) return -1;
            ++i;
            continue;
        }
        if (known == ERRORS_UNSET) known = classify_errors(errors);
        switch (known) {
        case ERRORS_STRICT:
            // Unlike the Latin-1 and ASCII encoder, this one reports and handles failing units one
            // at a time, not in runs. On failure the output may hold a partial text without its
            // terminator.
            raise_encode_exception(&state.exc, "decimal", units, length, i, i + 1, kReason);
            return -1;
        case ERRORS_REPLACE:
            if (!put("?", 1)) return -1;
            ++i;
            break;
        case ERRORS_IGNORE:
            ++i;
            break;
        case ERRORS_XMLCHARREFREPLACE: {
            char ref[16];
            int n = std::snprintf(ref, sizeof ref, "&#%d;", (int)units[i]);
            if (!put(ref, n)) return -1;
            ++i;
            break;
        }
        default: {
            Zv_ssize_t newpos;
            ZvObject* rep = unicode_encode_call_errorhandler(errors, state, "decimal", kReason, units, length, i,
                                                             i + 1, &newpos);
            if (!rep) return -1;
            if (!ZvUnicode_Check(rep)) {
                Zv_DECREF(rep);
                ZvErr_SetString(ZvExc_TypeError, "error handler should return unicode");
                return -1;
            }
            // Replacement units go through decimal_byte too, so digits and spaces in them are
            // normalised like the input. One without a byte raises the error for unit i.
            for (Zv_ssize_t k = 0; k < str_length(rep); ++k) {
                int rb = decimal_byte(str_units(rep)[k]);
                if (rb < 0) {
                    Zv_DECREF(rep);
                    raise_encode_exception(&state.exc, "decimal", units, length, i, i + 1, kReason);
                    return -1;
                }
                char c = (char)rb;
                if (!put(&c, 1)) {
                    Zv_DECREF(rep);
                    return -1;
                }
            }
            Zv_DECREF(rep);
            i = newpos;
            break;
        }
        }
    }
    output[w] = '\0';
    return 0;
}

}  // extern "C"
