// printf-style formatting of str (format % args) and the integer text it shares with
// the bytes side, _ZvBytes_FormatLong.
#include <climits>
#include <cstring>

#include "longobject.hpp"
#include "stringlib/fastsearch.hpp"
#include "unicodeobject.hpp"

namespace zv {

namespace {

// These bits are combined in one int. The flag loop of ZvUnicodeUCS2_Format sets them, and
// _ZvBytes_FormatLong tests the same values, so its callers must use this numbering too.
constexpr int FMT_FLAG_LEFT = 1;
constexpr int FMT_FLAG_SIGN = 2;
constexpr int FMT_FLAG_SPACE = 4;
constexpr int FMT_FLAG_ALT = 8;
constexpr int FMT_FLAG_ZERO = 16;

constexpr char kSourceName[] = "Objects/unicodeobject";

// The text being built: in a buffer on the stack while it fits, then in a str grown as
// needed; the result is cut to the used length. The result is always a str of its own
// (never the shared empty or one-unit str).
struct Output {
    static constexpr Zv_ssize_t kLocal = 200;
    ZvObject* text = nullptr;
    // Points at local until to_heap runs and into text afterwards. Any step that may move text has
    // to set units and room again.
    ZvCodeUnit* units = local;
    Zv_ssize_t room = kLocal;
    Zv_ssize_t used = 0;
    ZvCodeUnit local[kLocal];
    Output() = default;
    // A copy would keep units pointing into the other object's local array and would release text
    // twice, so copying is ruled out.
    Output(const Output&) = delete;
    Output& operator=(const Output&) = delete;
    // Error paths that leave before finish() drop the half-built str here. finish() clears text
    // first, so a returned result is not released.
    ~Output() { Zv_XDECREF(text); }
    bool init(Zv_ssize_t n) {
        if (n <= kLocal) return true;
        return to_heap(n);
    }
    // Moves the text into a str of n units.
    bool to_heap(Zv_ssize_t n) {
        // Needs n >= used and text still null. If the allocation fails, the stack buffer and its
        // contents stay as they were.
        text = _ZvUnicode_New(n);
        if (!text) return false;
        std::memcpy(str_units(text), local, (size_t)used * sizeof(ZvCodeUnit));
        units = str_units(text);
        room = n;
        return true;
    }
    // Room for n more units, with `spare` more to come after them.
    bool reserve(Zv_ssize_t n, Zv_ssize_t spare) {
        // Only n is tested here. spare and the extra 100 units count only once a larger buffer is
        // needed, which keeps a long run of small writes from resizing each time.
        if (room - used >= n) return true;
        // Written as a subtraction so that the sum used + n + spare + 100 below cannot overflow.
        if (n > ZV_SSIZE_T_MAX - used - spare - 100) {
            ZvErr_NoMemory();
            return false;
        }
        // With used 150, n 80 and spare 5, the 50 units left are too few, so the text moves to a
        // str of 150 + 80 + 5 + 100 = 335 units.
        if (!text) return to_heap(used + n + spare + 100);
        if (_ZvUnicode_Resize(&text, used + n + spare + 100) != 0) return false;
        units = str_units(text);
        room = str_length(text);
        return true;
    }
    // Neither put checks for space; a reserve() covering the units must come first.
    void put(ZvCodeUnit u) { units[used++] = u; }
    void put(const ZvCodeUnit* s, Zv_ssize_t n) {
        std::memcpy(units + used, s, (size_t)n * sizeof(ZvCodeUnit));
        used += n;
    }
    // Gives the caller a new reference, or null with an exception. Text still on the stack is
    // copied into a str of exactly the used length.
    ZvObject* finish() {
        if (!text) {
            if (used > 0) {
                ZvObject* out = _ZvUnicode_New(used);
                if (out) std::memcpy(str_units(out), local, (size_t)used * sizeof(ZvCodeUnit));
                return out;
            }
            // Reached only when nothing was written. The empty result is made by cutting a
            // 200-unit str down to zero instead of asking for a zero-length one.
            if (!to_heap(kLocal)) return nullptr;
        }
        if (_ZvUnicode_Resize(&text, used) < 0) return nullptr;
        ZvObject* out = text;
        text = nullptr;
        return out;
    }
};

// Returns a borrowed reference. A tuple counts argidx from 0 up to arglen. A lone value uses
// arglen -1 and argidx -2: the first call sees -2 < -1 and returns args itself, the second sees -1
// < -1 fail and raises.
ZvObject* getnextarg(ZvObject* args, Zv_ssize_t arglen, Zv_ssize_t* argidx) {
    Zv_ssize_t i = *argidx;
    if (i < arglen) {
        ++*argidx;
        return arglen < 0 ? args : ZvTuple_GetItem(args, i);
    }
    ZvErr_SetString(ZvExc_TypeError, "not enough arguments for format string");
    return nullptr;
}

ZvObject* formatfloat(ZvObject* v, int flags, int prec, ZvCodeUnit type) {
    double x = ZvFloat_AsDouble(v);
    // -1.0 is also a legal value, so only a pending exception makes it an error.
    if (x == -1.0 && ZvErr_Occurred()) return nullptr;
    // A negative precision means that the directive gave none.
    if (prec < 0) prec = 6;
    char* text = ZvOS_double_to_string(x, (char)type, prec, (flags & FMT_FLAG_ALT) ? ZV_FLOAT_TEXT_ALTERNATE : 0,
                                       nullptr);
    if (!text) return nullptr;
    ZvObject* out = ZvUnicodeUCS2_FromString(text);
    ZvMem_Free(text);
    return out;
}

// %d of an exact int of at most one digit, written as formatlong writes it: '-' for a
// negative value, the zeros a precision of at most 20 asks for, the digits (out holds 32
// units). The length, or -1 when a signal handler raised: like the int's own conversion,
// a nonzero value counts one step of the evaluation loop's countdown.
Zv_ssize_t small_decimal(ZvObject* v, int prec, ZvCodeUnit* out) {
    const Long* l = reinterpret_cast<const Long*>(v);
    ZvDigit d = Zv_SIZE(l) == 0 ? 0 : l->digits[0];
    if (d != 0 && signal_poll_failed()) return -1;
    ZvCodeUnit digits[10];
    int nd = 0;
    // The body runs before the test so that zero still yields one digit.
    do {
        digits[nd++] = (ZvCodeUnit)('0' + d % 10);
        d /= 10;
    } while (d);
    Zv_ssize_t k = 0;
    if (Zv_SIZE(l) < 0) out[k++] = '-';
    for (int z = nd; z < prec; ++z) out[k++] = '0';
    while (nd) out[k++] = digits[--nd];
    return k;
}

ZvObject* formatlong(ZvObject* v, int flags, int prec, ZvCodeUnit type) {
    char* buf;
    int len;
    ZvObject* owner = _ZvBytes_FormatLong(v, flags, prec, (int)type, &buf, &len);
    if (!owner) return nullptr;
    // buf points into owner's storage, so the str has to be made before owner is released.
    ZvObject* out = ZvUnicodeUCS2_FromStringAndSize(buf, len);
    Zv_DECREF(owner);
    return out;
}

// One character into buf: 1 or 2 units, or -1 with an exception.
int formatchar(ZvCodeUnit* buf, ZvObject* v) {
    if (ZvUnicode_Check(v)) {
        Zv_ssize_t n = str_length(v);
        const ZvCodeUnit* u = str_units(v);
        // A single unit is taken whatever its value, a lone surrogate included.
        if (n == 1) {
            buf[0] = u[0];
            return 1;
        }
        // A character above 0xFFFF is stored as a surrogate pair, so these two units count as one
        // character.
        if (n == 2 && is_high_surrogate(u[0]) && is_low_surrogate(u[1])) {
            buf[0] = u[0];
            buf[1] = u[1];
            return 2;
        }
        ZvErr_SetString(ZvExc_TypeError, "%c requires int or char");
        return -1;
    }
    long x = ZvLong_AsLong(v);
    // Any exception from the conversion is replaced by the TypeError. A plain -1 with no exception
    // pending goes on to the range check and gets the OverflowError.
    if (x == -1 && ZvErr_Occurred()) {
        ZvErr_Clear();
        ZvErr_SetString(ZvExc_TypeError, "%c requires int or char");
        return -1;
    }
    if (x < 0 || x > 0x10FFFF) {
        ZvErr_SetString(ZvExc_OverflowError, "%c arg not in range(0x110000)");
        return -1;
    }
    // Splits the value into a surrogate pair. For 0x1F600 the remainder is 0xF600: its upper bits
    // 0x3D give 0xD83D and its low ten bits 0x200 give 0xDE00.
    if (x >= 0x10000) {
        x -= 0x10000;
        buf[0] = (ZvCodeUnit)(0xD800 | (x >> 10));
        buf[1] = (ZvCodeUnit)(0xDC00 | (x & 0x3FF));
        return 2;
    }
    buf[0] = (ZvCodeUnit)x;
    return 1;
}

bool is_digit_unit(ZvCodeUnit c) { return c >= '0' && c <= '9'; }

// format % value for an exact str format holding exactly one directive, a bare %d or %s,
// and one exact int of at most one digit (for %d) or exact str (for %s), alone or in a
// one-item tuple: the text the general loop writes, built at its final length. NULL with
// *handled false when the general loop must do it; NULL with *handled true on an error.
ZvObject* format_one_directive(ZvObject* format, ZvObject* args, bool* handled) {
    *handled = false;
    // Exact types are required here and for the tuple and value below; a subclass fails these
    // tests and is left to the general loop.
    if (!ZvUnicode_CheckExact(format)) return nullptr;
    ZvObject* v = args;
    if (ZvTuple_CheckExact(args)) {
        if (ZvTuple_GET_SIZE(args) != 1) return nullptr;
        v = ZvTuple_GET_ITEM(args, 0);
    }
    const ZvCodeUnit* fmt = str_units(format);
    const Zv_ssize_t n = str_length(format);
    Zv_ssize_t at = stringlib::find_unit(fmt, n, (ZvCodeUnit)'%');
    // With no '%', or with one as the last unit, the general loop decides between plain text and
    // the error to raise.
    if (at < 0 || at + 1 >= n) return nullptr;
    // The unit right after '%' must be the conversion letter itself, so a flag, width, precision
    // or key fails the tests below.
    ZvCodeUnit c = fmt[at + 1];
    // A second '%' anywhere later, even in "%%", means more than one directive.
    if (stringlib::find_unit(fmt + at + 2, n - at - 2, (ZvCodeUnit)'%') >= 0) return nullptr;
    ZvCodeUnit numbuf[32];
    const ZvCodeUnit* piece;
    Zv_ssize_t len;
    if (c == 'd' && Zv_TYPE(v) == &ZvLong_Type && Zv_SIZE(v) >= -1 && Zv_SIZE(v) <= 1) {
        *handled = true;
        // handled is already true here, because an error from small_decimal must reach the caller
        // and not lead to a second attempt. Precision -1 asks for no leading zeros.
        len = small_decimal(v, -1, numbuf);
        if (len < 0) return nullptr;
        piece = numbuf;
    } else if (c == 's' && ZvUnicode_CheckExact(v)) {
        piece = str_units(v);
        len = str_length(v);
    } else {
        return nullptr;
    }
    // The two units of the directive give way to the piece. For "id=%d!" and 42, n is 6 and at is
    // 3, so total is 6: "id=" goes to 0, "42" to 3 and "!" to 5.
    Zv_ssize_t total = n - 2 + len;
    // Happens only for "%s" with an empty str. handled is still false, so the general loop makes
    // the empty result through Output::finish.
    if (total == 0) return nullptr;
    *handled = true;
    ZvObject* out = _ZvUnicode_New(total);
    if (!out) return nullptr;
    ZvCodeUnit* w = str_units(out);
    copy_units(w, fmt, at);
    copy_units(w + at, piece, len);
    copy_units(w + at + len, fmt + at + 2, n - at - 2);
    return out;
}

}  // namespace

}  // namespace zv

using namespace zv;

extern "C" {

// Returns a new bytes object that owns the text. *pbuf points into it, so the caller must keep
// that reference while it reads the buffer; pbuf and plen are set only on success.
ZvObject* _ZvBytes_FormatLong(ZvObject* val, int flags, int prec, int type, char** pbuf, int* plen) {
    // Leaves room for a sign and a two-character prefix, so that the padded length still fits the
    // int in *plen.
    if (prec > INT_MAX - 3) {
        ZvErr_SetString(ZvExc_OverflowError, "precision too large");
        return nullptr;
    }
    ZvObject* text;
    switch (type) {
    // A bool skips its type's own string conversion and is converted in base 10; other values go
    // through their type's tp_str.
    case 'd':
    case 'u':
        // A subclass's own string conversion supplies the digits.
        text = Zv_TYPE(val) == &ZvBool_Type ? ZvNumber_ToBase(val, 10) : Zv_TYPE(val)->tp_str(val);
        break;
    case 'o': text = ZvNumber_ToBase(val, 8); break;
    case 'x':
    case 'X': text = ZvNumber_ToBase(val, 16); break;
    default:
        _ZvErr_BadInternalCall(kSourceName, __LINE__);
        return nullptr;
    }
    if (!text) return nullptr;
    // tp_str may come from a subclass, so its result is checked before it is read as text.
    if (!ZvUnicode_Check(text)) {
        Zv_DECREF(text);
        ZvErr_SetString(ZvExc_TypeError, "integer string conversion did not return a str");
        return nullptr;
    }
    Zv_ssize_t length;
    // s belongs to text, so text is released only after the last copy from s.
    const char* s = _ZvUnicode_AsStringAndSize(text, &length);
    if (!s) {
        Zv_DECREF(text);
        return nullptr;
    }
    if (length > INT_MAX) {
        Zv_DECREF(text);
        ZvErr_SetString(ZvExc_ValueError, "string too large in _ZvBytes_FormatLong");
        return nullptr;
    }
    // A trailing 'L' is left out of the count and so is not copied.
    if (length > 0 && s[length - 1] == 'L') --length;
    // The text is copied, never edited in place: the str may be shared (a subclass's own
    // conversion can return any str, interned ones included).
    bool negative = length > 0 && s[0] == '-';
    // The octal and hex texts carry a two-character prefix after any sign. For -255 with 'x', '#'
    // and precision 4, "-0xff" has 3 non-digits and 2 digits, so 2 zeros are added and out_len is
    // 1 + 2 + 2 + 2 = 7, for "-0x00ff".
    Zv_ssize_t prefix = (type == 'o' || type == 'x' || type == 'X') ? 2 : 0;
    Zv_ssize_t numnondigits = (negative ? 1 : 0) + prefix;
    Zv_ssize_t numdigits = length - numnondigits;
    // A text shorter than its expected sign and prefix would otherwise give a negative copy
    // length.
    if (numdigits < 0) numdigits = 0;
    bool keep_prefix = (flags & FMT_FLAG_ALT) != 0;
    Zv_ssize_t zeros = prec > numdigits ? prec - numdigits : 0;
    Zv_ssize_t out_len = (negative ? 1 : 0) + (keep_prefix ? prefix : 0) + zeros + numdigits;
    ZvObject* owner = ZvBytes_FromStringAndSize(nullptr, out_len);
    if (!owner) {
        Zv_DECREF(text);
        return nullptr;
    }
    char* w = ZvBytes_AS_STRING(owner);
    if (negative) *w++ = '-';
    // Without '#' the prefix is skipped, so "0xff" becomes "ff".
    if (keep_prefix && prefix) {
        std::memcpy(w, s + (negative ? 1 : 0), (size_t)prefix);
        w += prefix;
    }
    for (Zv_ssize_t i = 0; i < zeros; ++i) *w++ = '0';
    std::memcpy(w, s + numnondigits, (size_t)numdigits);
    Zv_DECREF(text);
    char* buf = ZvBytes_AS_STRING(owner);
    // The range runs to 'x' so that the prefix changes along with the digits: "0xff" becomes
    // "0XFF". The edit is made in the new bytes object, not in text.
    if (type == 'X')
        for (Zv_ssize_t i = 0; i < out_len; ++i)
            if (buf[i] >= 'a' && buf[i] <= 'x') buf[i] = (char)(buf[i] - 'a' + 'A');
    *pbuf = buf;
    *plen = (int)out_len;
    return owner;
}

// Returns a new str, or null with an exception. Each directive is parsed, turned into units at
// pbuf with length len, then padded into out; errors jump to done.
ZvObject* ZvUnicodeUCS2_Format(ZvObject* format, ZvObject* args) {
    if (!format || !args) {
        _ZvErr_BadInternalCall(kSourceName, __LINE__);
        return nullptr;
    }
    bool handled;
    ZvObject* quick = format_one_directive(format, args, &handled);
    // A null quick with handled set is a real error and is passed on; a null without it falls
    // through to the general loop.
    if (quick || handled) return quick;
    ZvObject* uformat = ZvUnicodeUCS2_FromObject(format);
    if (!uformat) return nullptr;
    const ZvCodeUnit* fmt = str_units(uformat);
    const Zv_ssize_t n = str_length(uformat);
    Output out;
    ZvObject* owned_args = nullptr;  // a value fetched by key
    ZvObject* result = nullptr;
    Zv_ssize_t arglen, argidx;
    ZvObject* dict = nullptr;
    // Tuple subclasses supply arguments one by one as well, unlike in the quick path, which takes
    // exact tuples only.
    const bool is_tuple = ZvType_FastSubclass(Zv_TYPE(args), ZV_TYPE_TUPLE_SUBCLASS);
    if (is_tuple) {
        arglen = ZvTuple_GET_SIZE(args);
        argidx = 0;
    } else {
        // These start values make getnextarg hand out the lone value exactly once.
        arglen = -1;
        argidx = -2;
    }
    // A str is never used as the mapping. Any other non-tuple whose type has mapping slots is,
    // which also turns off the check for unused arguments at the end.
    if (!is_tuple && !ZvUnicode_Check(args) && Zv_TYPE(args)->tp_mapping_slots) dict = args;
    // The extra 100 units let a format of up to 100 units start in the stack buffer.
    if (!out.init(n + 100)) goto done;

    for (Zv_ssize_t i = 0; i < n;) {
        if (fmt[i] != '%') {
            if (!out.reserve(1, n - i)) goto done;
            out.put(fmt[i++]);
            continue;
        }
        ++i;
        {
            int flags = 0;
            Zv_ssize_t width = -1;
            int prec = -1;
            ZvCodeUnit c = 0;
            ZvCodeUnit fill = ' ';
            bool signed_number = false;
            // v is borrowed from args, while temp is an owned reference. pbuf may point into temp,
            // so temp has to outlive the copy into out, and each exit taken while it is held must
            // release it, as done does not.
            ZvObject* v = nullptr;
            ZvObject* temp = nullptr;
            const ZvCodeUnit* pbuf = nullptr;
            Zv_ssize_t len = 0;
            ZvCodeUnit charbuf[10];
            ZvCodeUnit numbuf[32];
            ZvCodeUnit sign = 0;
            bool prefixed;

            if (i < n && fmt[i] == '(') {
                if (!dict) {
                    ZvErr_SetString(ZvExc_TypeError, "format requires a mapping");
                    goto done;
                }
                // Nested parentheses are counted, so "%(a(b))s" looks up the key "a(b)". The loop
                // ends one past the closing ')', hence the i - 1 below.
                Zv_ssize_t keystart = ++i;
                int pcount = 1;
                while (pcount > 0 && i < n) {
                    if (fmt[i] == ')')
                        --pcount;
                    else if (fmt[i] == '(')
                        ++pcount;
                    ++i;
                }
                if (pcount > 0) {
                    ZvErr_SetString(ZvExc_ValueError, "incomplete format key");
                    goto done;
                }
                ZvObject* key = ZvUnicodeUCS2_FromUnicode(fmt + keystart, i - 1 - keystart);
                if (!key) goto done;
                ZvObject* value = ZvObject_GetItem(dict, key);
                Zv_DECREF(key);
                if (!value) goto done;
                // The value from the previous key is kept until here because args was borrowed
                // from it. The new value then acts as a lone argument: a '*' after the key would
                // use it up and leave none for the conversion.
                Zv_XDECREF(owned_args);
                owned_args = value;
                args = value;
                arglen = -1;
                argidx = -2;
            }
            // Flags may come in any order and repeat; the first other unit ends them.
            for (; i < n; ++i) {
                ZvCodeUnit f = fmt[i];
                if (f == '-') flags |= FMT_FLAG_LEFT;
                else if (f == '+') flags |= FMT_FLAG_SIGN;
                else if (f == ' ') flags |= FMT_FLAG_SPACE;
                else if (f == '#') flags |= FMT_FLAG_ALT;
                else if (f == '0') flags |= FMT_FLAG_ZERO;
                else break;
            }
            if (i < n && fmt[i] == '*') {
                v = getnextarg(args, arglen, &argidx);
                if (!v) goto done;
                if (!ZvLong_Check(v)) {
                    ZvErr_SetString(ZvExc_TypeError, "* wants int");
                    goto done;
                }
                long w = ZvLong_AsLong(v);
                if (w == -1 && ZvErr_Occurred()) goto done;
                if (w < 0) {
                    flags |= FMT_FLAG_LEFT;
                    w = -w;
                }
                width = w;
                ++i;
            } else if (i < n && is_digit_unit(fmt[i])) {
                width = 0;
                while (i < n && is_digit_unit(fmt[i])) {
                    Zv_ssize_t next;
                    // Both steps are checked, so a long run of digits raises an error instead of
                    // wrapping.
                    if (__builtin_mul_overflow(width, (Zv_ssize_t)10, &next) ||
                        __builtin_add_overflow(next, (Zv_ssize_t)(fmt[i] - '0'), &next)) {
                        ZvErr_SetString(ZvExc_ValueError, "width too big");
                        goto done;
                    }
                    width = next;
                    ++i;
                }
            }
            if (i < n && fmt[i] == '.') {
                // A '.' with no digits after it means precision 0, which differs from the -1 of no
                // precision at all.
                prec = 0;
                ++i;
                if (i < n && fmt[i] == '*') {
                    v = getnextarg(args, arglen, &argidx);
                    if (!v) goto done;
                    if (!ZvLong_Check(v)) {
                        ZvErr_SetString(ZvExc_TypeError, "* wants int");
                        goto done;
                    }
                    long p = ZvLong_AsLong(v);
                    if (p == -1 && ZvErr_Occurred()) goto done;
                    // Only the low 32 bits are kept, as a signed int.
                    prec = (int)(uint32_t)(unsigned long)p;
                    // A negative '*' precision counts as 0, not as absent.
                    if (prec < 0) prec = 0;
                    ++i;
                } else {
                    while (i < n && is_digit_unit(fmt[i])) {
                        int next;
                        if (__builtin_mul_overflow(prec, 10, &next) ||
                            __builtin_add_overflow(next, (int)(fmt[i] - '0'), &next)) {
                            ZvErr_SetString(ZvExc_ValueError, "prec too big");
                            goto done;
                        }
                        prec = next;
                        ++i;
                    }
                }
            }
            // One length letter is accepted and ignored, so "%ld" acts as "%d". In "%lld" the
            // second 'l' becomes the conversion letter and is rejected.
            if (i < n && (fmt[i] == 'h' || fmt[i] == 'l' || fmt[i] == 'L')) ++i;
            if (i >= n) {
                ZvErr_SetString(ZvExc_ValueError, "incomplete format");
                goto done;
            }
            c = fmt[i++];
            // "%%" uses no argument, yet a width still applies: "%5%" gives four spaces and a '%'.
            if (c != '%') {
                v = getnextarg(args, arglen, &argidx);
                if (!v) goto done;
            }

            switch (c) {
            case '%':
                charbuf[0] = '%';
                pbuf = charbuf;
                len = 1;
                break;
            case 's':
            case 'r':
            case 'a':
                // A str, subclasses included, is used as it is without calling its string
                // conversion. The extra reference lets the release of temp below treat all cases
                // alike.
                if (c == 's' && ZvUnicode_Check(v)) {
                    Zv_INCREF(v);
                    temp = v;
                } else {
                    temp = c == 's' ? ZvObject_Str(v) : c == 'r' ? ZvObject_Repr(v) : ZvObject_ASCII(v);
                    if (!temp) goto done;
                    if (!ZvUnicode_Check(temp)) {
                        Zv_DECREF(temp);
                        ZvErr_SetString(ZvExc_TypeError, "%s argument has non-string str()");
                        goto done;
                    }
                }
                pbuf = str_units(temp);
                len = str_length(temp);
                // Precision cuts the text, counted in code units: "%.2s" of "hello" gives "he".
                if (prec >= 0 && len > prec) len = prec;
                break;
            case 'i':
            case 'd':
            case 'u':
            case 'o':
            case 'x':
            case 'X': {
                if (c == 'i') c = 'd';
                // Only an exact int may skip formatlong, since a subclass can have its own string
                // conversion. The limit of 20 keeps the zeros within numbuf.
                if ((c == 'd' || c == 'u') && Zv_TYPE(v) == &ZvLong_Type && Zv_SIZE(v) >= -1 && Zv_SIZE(v) <= 1 &&
                    prec <= 20) {
                    len = small_decimal(v, prec, numbuf);
                    if (len < 0) goto done;
                    pbuf = numbuf;
                    signed_number = true;
                    if (flags & FMT_FLAG_ZERO) fill = '0';
                    break;
                }
                bool ok = false;
                if (ZvNumber_Check(v)) {
                    ZvObject* iobj;
                    if (ZvLong_Check(v)) {
                        Zv_INCREF(v);
                        iobj = v;
                    } else {
                        // Numbers that are not ints are converted first. If that fails or yields
                        // something other than an int, ok stays false and the TypeError below
                        // replaces any pending exception.
                        iobj = ZvNumber_Long(v);
                    }
                    if (iobj) {
                        if (ZvLong_Check(iobj)) {
                            ok = true;
                            temp = formatlong(iobj, flags, prec, c);
                            Zv_DECREF(iobj);
                            // An exception from formatlong is kept as raised, for instance for a
                            // precision that is too large.
                            if (!temp) goto done;
                        } else {
                            Zv_DECREF(iobj);
                        }
                    }
                }
                if (!ok) {
                    ZvErr_Clear();
                    ZvErr_Format(ZvExc_TypeError, "%%%c format: a number is required, not %.200s", (int)c,
                                 Zv_TYPE(v)->tp_name);
                    goto done;
                }
                pbuf = str_units(temp);
                len = str_length(temp);
                signed_number = true;
                if (flags & FMT_FLAG_ZERO) fill = '0';
                break;
            }
            case 'e':
            case 'E':
            case 'f':
            case 'F':
            case 'g':
            case 'G':
                temp = formatfloat(v, flags, prec, c);
                if (!temp) goto done;
                pbuf = str_units(temp);
                len = str_length(temp);
                signed_number = true;
                if (flags & FMT_FLAG_ZERO) fill = '0';
                break;
            case 'c': {
                int k = formatchar(charbuf, v);
                if (k < 0) goto done;
                pbuf = charbuf;
                len = k;
                break;
            }
            default:
                // i has already moved past the conversion letter, so i - 1 is its index. Units
                // outside 31 to 126 are shown as '?' beside their hex value.
                ZvErr_Format(ZvExc_ValueError, "unsupported format character '%c' (0x%x) at index %zd",
                             (c >= 31 && c <= 126) ? (int)c : '?', (unsigned)c, i - 1);
                goto done;
            }

            // The sign is taken off the digits so that padding can go on either side of it. '+'
            // wins over a space when both flags are given.
            if (signed_number) {
                if (len > 0 && (pbuf[0] == '-' || pbuf[0] == '+')) {
                    sign = pbuf[0];
                    ++pbuf;
                    --len;
                } else if (flags & FMT_FLAG_SIGN) {
                    sign = '+';
                } else if (flags & FMT_FLAG_SPACE) {
                    sign = ' ';
                }
            }
            if (width < len) width = len;
            // Covers everything this directive writes, so the puts below need no checks of their
            // own.
            if (!out.reserve(width + (sign ? 1 : 0), n - i)) {
                Zv_XDECREF(temp);
                goto done;
            }
            // Zeros go after the sign, spaces before it. For -42, "%06d" writes '-' here, lowers
            // width to 5 and adds three zeros, giving "-00042"; "%6d" writes three spaces first,
            // giving "   -42".
            if (sign) {
                if (fill != ' ') out.put(sign);
                if (width > len) --width;
            }
            // The prefix is handled like the sign. For 255, "%#8x" has width 8 and len 4, which
            // become 6 and 2: four spaces, "0x", "ff". With "%#08x" the prefix is written at once
            // and the four zeros follow it.
            prefixed = (flags & FMT_FLAG_ALT) && (c == 'x' || c == 'X' || c == 'o') && len >= 2;
            const ZvCodeUnit* prefix_units = pbuf;
            if (prefixed) {
                if (fill != ' ') out.put(pbuf, 2);
                pbuf += 2;
                width -= 2;
                if (width < 0) width = 0;
                len -= 2;
            }
            if (!(flags & FMT_FLAG_LEFT))
                while (width > len) {
                    out.put(fill);
                    --width;
                }
            // The complement of the fill tests above, so the sign and prefix are each written
            // once.
            if (fill == ' ') {
                if (sign) out.put(sign);
                if (prefixed) out.put(prefix_units, 2);
            }
            out.put(pbuf, len);
            // Units are left over here only with the '-' flag. They are spaces even when '0' was
            // given too, since zeros after the digits would change the number.
            while (width > len) {
                out.put(' ');
                --width;
            }
            Zv_XDECREF(temp);
        }
    }
    // Also catches a lone value that was never used: "abc" with 5 leaves argidx at -2, below
    // arglen -1.
    if (argidx < arglen && !dict) {
        ZvErr_SetString(ZvExc_TypeError, "not all arguments converted during string formatting");
        goto done;
    }
    result = out.finish();
// Success and errors both end here. result stays null unless finish() succeeded, and args itself
// is not released because it is borrowed or is owned_args.
done:
    Zv_XDECREF(owned_args);
    Zv_DECREF(uformat);
    return result;
}

}  // extern "C"
