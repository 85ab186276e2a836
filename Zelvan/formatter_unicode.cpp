// The format-spec language and its renderers: parsing a spec, padding, the str renderer,
// the int, float and complex renderers with their shared number layout, the locale data
// they read, and thousands grouping.
#include <cerrno>
#include <climits>
#include <clocale>
#include <cstring>
#include <cwchar>

#include "formatter.hpp"
#include "stringlib/localeutil.hpp"
#include "unicodeobject.hpp"

namespace zv {

namespace {

// Turns a format spec into text in stages: the spec is parsed into a ZvFormatSpec, a renderer for
// str, int, float or complex produces the raw characters, and padding, sign, grouping and decimal
// point are placed around them. The number renderers measure with calc_number_widths, allocate a
// string of that size and write it with fill_number, so both calls must see the same layout and
// locale data. An empty spec skips this and returns ZvObject_Str of the object. Errors set an
// exception and travel up as a null or zero result. The grouping functions at the end use the same
// template as the number layout.
constexpr Zv_ssize_t kMaxLocaleUnits = 32;

// Text from the C library's locale data (separators, decimal points) as units: ASCII
// bytes one unit each; anything else is decoded in the locale's encoding, and a byte that
// does not decode is widened as it is.
Zv_ssize_t locale_units(const char* s, ZvCodeUnit* out) {
    Zv_ssize_t n = 0;
    std::mbstate_t state{};
    const char* end = s + std::strlen(s);
    // Stopping one unit short leaves room for a surrogate pair: n is at most 30 on entry, so a
    // pair fills slots 30 and 31 of the 32. Longer locale text is cut off without an error.
    while (s < end && n < kMaxLocaleUnits - 1) {
        unsigned char b = (unsigned char)*s;
        if (b < 0x80) {
            out[n++] = b;
            ++s;
            continue;
        }
        wchar_t wc;
        size_t used = std::mbrtowc(&wc, s, (size_t)(end - s), &state);
        // These results mean an invalid sequence, an incomplete one and a null character. The
        // conversion state is unspecified after an invalid sequence, so it is reset, and stepping
        // a single byte keeps the loop moving.
        if (used == (size_t)-1 || used == (size_t)-2 || used == 0) {
            state = std::mbstate_t{};
            out[n++] = b;
            ++s;
            continue;
        }
        uint32_t c = (uint32_t)wc;
        // Units are 16 bits wide, so a character above 0xFFFF is split in two. U+1F600 leaves
        // 0xF600 after the subtraction, which gives 0xD83D and then 0xDE00.
        if (c > 0xFFFF && c <= 0x10FFFF) {
            c -= 0x10000;
            out[n++] = (ZvCodeUnit)(0xD800 | (c >> 10));
            out[n++] = (ZvCodeUnit)(0xDC00 | (c & 0x3FF));
        } else {
            out[n++] = (ZvCodeUnit)c;
        }
        s += used;
    }
    return n;
}

bool is_alignment(ZvCodeUnit c) { return c == '<' || c == '>' || c == '=' || c == '^'; }

}  // namespace

// ---- Parsing --------------------------------------------------------------------------------

Zv_ssize_t get_integer(const ZvCodeUnit** p, const ZvCodeUnit* end, Zv_ssize_t* value) {
    int64_t accumulator = 0;
    Zv_ssize_t digits = 0;
    const ZvCodeUnit* s = *p;
    for (; s < end; ++s, ++digits) {
        int d = _ZvUnicodeUCS2_ToDecimalDigit(*s);
        if (d < 0) break;
        // The same wrapping test the field numbers use: overflow of 10 * value + 10.
        int64_t probe = (int64_t)((uint64_t)accumulator * 10 + 10) / 10;
        // The arithmetic is unsigned because signed overflow is undefined. An accumulator of
        // 922337203685477579 still passes, since ten times it plus ten fits in 63 bits;
        // 922337203685477580 wraps to a negative number and is refused before the next digit is
        // added.
        if (probe != accumulator + 1) {
            ZvErr_SetString(ZvExc_ValueError, "Too many decimal digits in format string");
            return -1;
        }
        accumulator = accumulator * 10 + d;
    }
    *p = s;
    *value = (Zv_ssize_t)accumulator;
    return digits;
}

// Reads the parts in one fixed order: fill and alignment, sign, '#', '0', width, ',', precision,
// type. Returns 1, or 0 with a ValueError set. Width and precision stay -1 and fill stays 0 when
// absent. For example "*>+10,.2f" gives fill '*', align '>', sign '+', width 10, thousands 1,
// precision 2 and type 'f'.
int parse_internal_render_format_spec(const ZvCodeUnit* spec, Zv_ssize_t spec_len, ZvFormatSpec* f,
                                      ZvCodeUnit default_type, ZvCodeUnit default_align) {
    const ZvCodeUnit* p = spec;
    const ZvCodeUnit* end = spec + spec_len;
    f->fill = 0;
    f->align = default_align;
    f->alternate = 0;
    f->sign = 0;
    f->width = -1;
    f->thousands = 0;
    f->precision = -1;
    f->type = default_type;

    bool align_given = false;
    // The two-unit form is tried first so that an alignment character can itself be the fill:
    // "=>5" means fill '=' and align '>'. In "<5" the second unit is no alignment, so the next
    // branch takes '<' alone.
    if (end - p >= 2 && is_alignment(p[1])) {
        f->align = p[1];
        f->fill = p[0];
        align_given = true;
        p += 2;
    } else if (end - p >= 1 && is_alignment(p[0])) {
        f->align = p[0];
        align_given = true;
        ++p;
    }
    if (p < end && (*p == '+' || *p == '-' || *p == ' ')) f->sign = *p++;
    if (p < end && *p == '#') {
        f->alternate = 1;
        ++p;
    }
    // A leading zero asks for zero padding only when no fill was given. "05" gives fill '0', align
    // '=' and width 5, and "<05" keeps its '<'. In "*<05" the fill is already '*', so the zero is
    // read as the first digit of the width.
    if (f->fill == 0 && p < end && *p == '0') {
        f->fill = '0';
        if (!align_given) f->align = '=';
        ++p;
    }
    Zv_ssize_t value;
    Zv_ssize_t n = get_integer(&p, end, &value);
    if (n < 0) return 0;
    if (n > 0) f->width = value;
    if (p < end && *p == ',') {
        f->thousands = 1;
        ++p;
    }
    if (p < end && *p == '.') {
        ++p;
        n = get_integer(&p, end, &value);
        if (n < 0) return 0;
        // A '.' must be followed by at least one digit; ".0" is a valid precision of zero, a bare
        // "." is not.
        if (n == 0) {
            ZvErr_SetString(ZvExc_ValueError, "Format specifier missing precision");
            return 0;
        }
        f->precision = value;
    }
    // Only the single type unit may remain here, so a longer rest such as "fx" in "5.2fx" is an
    // error.
    if (end - p > 1) {
        ZvErr_SetString(ZvExc_ValueError, "Invalid conversion specification");
        return 0;
    }
    if (end - p == 1) f->type = *p;
    // Type 0 stands for no type given and is allowed with ','. The type 'n' is refused because it
    // takes its separators from the current locale, and so is 's', which makes "," an error for
    // str even with no type written.
    if (f->thousands) {
        switch (f->type) {
        case 0: case 'd': case 'e': case 'f': case 'g': case 'E': case 'F': case 'G': case '%':
            break;
        default:
            ZvErr_Format(ZvExc_ValueError, "Cannot specify ',' with '%c'.", (int)f->type);
            return 0;
        }
    }
    return 1;
}

void unknown_presentation_type(ZvCodeUnit type, const char* type_name) {
    // Codes from 33 to 127 are shown as themselves; others appear in hex, so a space is reported
    // as '\x20' and stays visible in the message.
    if (type > 32 && type < 128)
        ZvErr_Format(ZvExc_ValueError, "Unknown format code '%c' for object of type '%.200s'", (int)type,
                     type_name);
    else
        ZvErr_Format(ZvExc_ValueError, "Unknown format code '\\x%x' for object of type '%.200s'",
                     (unsigned)type, type_name);
}

namespace {

// ---- Padding --------------------------------------------------------------------------------

void calc_padding(Zv_ssize_t n_chars, Zv_ssize_t width, ZvCodeUnit align, Zv_ssize_t* left, Zv_ssize_t* right,
                  Zv_ssize_t* total) {
    *total = width >= 0 && width > n_chars ? width : n_chars;
    // Centring gives the odd unit to the right: 5 characters in a width of 10 get 2 on the left
    // and 3 on the right. Any alignment other than '>' and '^' puts the text at the left edge.
    if (align == '>')
        *left = *total - n_chars;
    else if (align == '^')
        *left = (*total - n_chars) / 2;
    else
        *left = 0;
    *right = *total - n_chars - *left;
}

// Writes only the two margins and returns where the content starts; the caller must then write
// n_chars units there. The buffer has to hold left + n_chars + right units.
ZvCodeUnit* fill_padding(ZvCodeUnit* p, Zv_ssize_t n_chars, ZvCodeUnit fill, Zv_ssize_t left, Zv_ssize_t right) {
    for (Zv_ssize_t i = 0; i < left; ++i) p[i] = fill;
    for (Zv_ssize_t i = 0; i < right; ++i) p[left + n_chars + i] = fill;
    return p + left;
}

// A fill of 0 means the spec named none, so a space is used.
inline ZvCodeUnit fill_of(const ZvFormatSpec& f) { return f.fill ? f.fill : ' '; }

// ---- The str renderer -----------------------------------------------------------------------

ZvObject* format_string_internal(ZvObject* value, const ZvFormatSpec& f) {
    // Options that only make sense for numbers are refused before anything is allocated.
    if (f.sign) {
        ZvErr_SetString(ZvExc_ValueError, "Sign not allowed in string format specifier");
        return nullptr;
    }
    if (f.alternate) {
        ZvErr_SetString(ZvExc_ValueError, "Alternate form (#) not allowed in string format specifier");
        return nullptr;
    }
    // This also catches a spec such as "05", because the parser turns a leading zero without an
    // alignment into '='.
    if (f.align == '=') {
        ZvErr_SetString(ZvExc_ValueError, "'=' alignment not allowed in string format specifier");
        return nullptr;
    }
    Zv_ssize_t n = str_length(value);
    // For strings the precision is a maximum length: "abcdef" with ".3" keeps 3 units, and padding
    // is then worked out from the shortened length.
    if (f.precision >= 0 && n >= f.precision) n = f.precision;
    Zv_ssize_t left, right, total;
    calc_padding(n, f.width, f.align, &left, &right, &total);
    ZvObject* out = ZvUnicodeUCS2_FromUnicode(nullptr, total);
    // A failed allocation and an empty result both leave here, since neither has units to write.
    if (!out || total == 0) return out;
    ZvCodeUnit* p = fill_padding(str_units(out), n, fill_of(f), left, right);
    std::memcpy(p, str_units(value), (size_t)n * sizeof(ZvCodeUnit));
    return out;
}

// ---- Locale data ----------------------------------------------------------------------------

enum LocaleKind { FMT_LOCALE_CURRENT = 0, FMT_LOCALE_DEFAULT = 1, FMT_LOCALE_NONE = 2 };

// The separators are copied into the struct and carry explicit lengths, without a terminator. The
// grouping pointer is borrowed from a literal or from the C library, whose data a later localeconv
// or setlocale call may overwrite, so the struct should be used at once and not kept.
struct ZvLocaleInfo {
    ZvCodeUnit decimal_point[kMaxLocaleUnits];
    Zv_ssize_t decimal_len;
    ZvCodeUnit thousands_sep[kMaxLocaleUnits];
    Zv_ssize_t thousands_len;
    const char* grouping;
};

void get_locale_info(LocaleKind kind, ZvLocaleInfo* info) {
    switch (kind) {
    case FMT_LOCALE_CURRENT: {
        struct lconv* lc = std::localeconv();
        info->decimal_len = locale_units(lc->decimal_point, info->decimal_point);
        info->thousands_len = locale_units(lc->thousands_sep, info->thousands_sep);
        info->grouping = lc->grouping;
        break;
    }
    case FMT_LOCALE_DEFAULT:
        info->decimal_point[0] = '.';
        info->decimal_len = 1;
        info->thousands_sep[0] = ',';
        info->thousands_len = 1;
        // In the C library's grouping convention each byte is a group size and the last one
        // repeats, so this means groups of three throughout: 1234567 becomes 1,234,567.
        info->grouping = "\3";
        break;
    case FMT_LOCALE_NONE:
        info->decimal_point[0] = '.';
        info->decimal_len = 1;
        // The separator array is left unwritten here; readers must go by the zero length.
        info->thousands_len = 0;
        info->grouping = "\177";
        break;
    }
}

LocaleKind locale_kind(const ZvFormatSpec& f) {
    // The type 'n' is tested first, but it cannot meet a set thousands flag in a parsed spec, as
    // the parser refuses that pair.
    if (f.type == 'n') return FMT_LOCALE_CURRENT;
    return f.thousands ? FMT_LOCALE_DEFAULT : FMT_LOCALE_NONE;
}

// ---- The number layout ----------------------------------------------------------------------

struct ZvNumberLayout {
    // On output the parts run: left_pad, sign, prefix, sign_pad, grouped digits, decimal point,
    // remainder, right_pad. calc_number_widths sets the fields and fill_number only reads them.
    // grouped_len covers the digits with their separators and any zeros added to reach min_width.
    Zv_ssize_t left_pad, prefix_len, sign_pad, right_pad;
    ZvCodeUnit sign_char;
    Zv_ssize_t sign_len, grouped_len, decimal_len, remainder_len, digit_count, min_width;
};

// sign is '-' for a negative number, else 0.
Zv_ssize_t calc_number_widths(ZvNumberLayout* L, Zv_ssize_t prefix_len, ZvCodeUnit sign, Zv_ssize_t n_number,
                              Zv_ssize_t n_remainder, bool has_decimal, const ZvLocaleInfo& locale,
                              const ZvFormatSpec& f) {
    // n_number counts digits, the '.' and the remainder, but no sign. For "1234.50" it is 7, with
    // a remainder of 2, which leaves 7 - 2 - 1 = 4 digits before the point.
    L->digit_count = n_number - n_remainder - (has_decimal ? 1 : 0);
    L->prefix_len = prefix_len;
    L->decimal_len = has_decimal ? locale.decimal_len : 0;
    L->remainder_len = n_remainder;
    L->left_pad = L->sign_pad = L->right_pad = 0;
    L->sign_len = 0;
    L->sign_char = 0;
    // '+' and ' ' reserve a sign column for non-negative numbers too. An explicit '-' matches
    // neither test and so behaves like no sign option: only negative numbers get one.
    if (f.sign == '+') {
        L->sign_len = 1;
        L->sign_char = sign == '-' ? '-' : '+';
    } else if (f.sign == ' ') {
        L->sign_len = 1;
        L->sign_char = sign == '-' ? '-' : ' ';
    } else if (sign == '-') {
        L->sign_len = 1;
        L->sign_char = '-';
    }
    Zv_ssize_t non_digits = L->sign_len + L->prefix_len + L->decimal_len + L->remainder_len;
    // Zero padding is left to the grouping routine, so that separators can run through the added
    // zeros. It gets the width minus the other parts: for 1234.50 with "+010,.2f" the sign, point
    // and two decimals take 4, so min_width is 6. Other fills are handled as plain padding below.
    L->min_width = f.fill == '0' && f.align == '=' ? f.width - non_digits : 0;
    // Text such as "inf", and the single character of type 'c', has no digits and sits wholly in
    // the remainder, so grouping is skipped and any zero fill goes through sign_pad instead. The
    // call with a null buffer only measures.
    if (L->digit_count == 0)
        L->grouped_len = 0;
    else
        L->grouped_len = stringlib::insert_thousands_grouping<ZvCodeUnit>(
            nullptr, 0, nullptr, L->digit_count, L->min_width, locale.grouping, locale.thousands_sep,
            locale.thousands_len);
    // A missing width is -1, which makes this negative and adds no padding. For -1234 in width 10
    // the sign and digits take 5; '^' splits the other 5 into 2 and 3, while '=' puts them between
    // sign or prefix and digits.
    Zv_ssize_t padding = f.width - (non_digits + L->grouped_len);
    if (padding > 0) {
        if (f.align == '<')
            L->right_pad = padding;
        else if (f.align == '^') {
            L->left_pad = padding / 2;
            L->right_pad = padding - L->left_pad;
        } else if (f.align == '=')
            L->sign_pad = padding;
        else
            L->left_pad = padding;
    }
    return L->left_pad + L->sign_len + L->prefix_len + L->sign_pad + L->grouped_len + L->decimal_len +
           L->remainder_len + L->right_pad;
}

// digits: the number's digits, followed (after a '.' when it has one) by the remainder.
void fill_number(ZvCodeUnit* buf, const ZvNumberLayout& L, const ZvCodeUnit* digits, const ZvCodeUnit* prefix,
                 ZvCodeUnit fill, const ZvLocaleInfo& locale, bool toupper) {
    // Nothing here checks bounds: buf must have the size calc_number_widths returned for this same
    // layout.
    ZvCodeUnit* p = buf;
    for (Zv_ssize_t i = 0; i < L.left_pad; ++i) *p++ = fill;
    if (L.sign_len) *p++ = L.sign_char;
    // prefix is read only when prefix_len is above zero, so renderers without one pass null.
    for (Zv_ssize_t i = 0; i < L.prefix_len; ++i) *p++ = toupper ? _ZvUnicodeUCS2_ToUppercase(prefix[i]) : prefix[i];
    for (Zv_ssize_t i = 0; i < L.sign_pad; ++i) *p++ = fill;
    const ZvCodeUnit* source = digits;
    if (L.digit_count > 0) {
        // The digit count, minimum width and locale must be those of the measuring call, or the
        // text would not fill grouped_len exactly.
        stringlib::insert_thousands_grouping<ZvCodeUnit>(p, L.grouped_len, digits, L.digit_count, L.min_width,
                                                         locale.grouping, locale.thousands_sep,
                                                         locale.thousands_len);
        // Upper-casing works on the output, leaving the source digits untouched; it turns the "ff"
        // of type 'X' into "FF".
        if (toupper)
            for (Zv_ssize_t i = 0; i < L.grouped_len; ++i) p[i] = _ZvUnicodeUCS2_ToUppercase(p[i]);
        p += L.grouped_len;
        source += L.digit_count;
    }
    // The locale's decimal point may be several units long, while the source has one '.', so
    // output and source advance by different amounts.
    if (L.decimal_len) {
        for (Zv_ssize_t i = 0; i < L.decimal_len; ++i) *p++ = locale.decimal_point[i];
        ++source;  // the '.' of the converted text
    }
    // The remainder is copied unchanged: decimals, exponent, '%', or a whole text like "nan".
    for (Zv_ssize_t i = 0; i < L.remainder_len; ++i) *p++ = source[i];
    for (Zv_ssize_t i = 0; i < L.right_pad; ++i) *p++ = fill;
}

// Digits, then an optional '.', then the remainder.
void parse_number(const ZvCodeUnit* s, Zv_ssize_t n, Zv_ssize_t* n_remainder, bool* has_decimal) {
    // The sign must be stripped first, as a '-' would stop the scan at once. "1.5e+10" has a
    // decimal and a remainder of 5 units, "1e+16" has no decimal and a remainder of 4, and "inf"
    // is all remainder.
    Zv_ssize_t i = 0;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    *has_decimal = i < n && s[i] == '.';
    if (*has_decimal) ++i;
    *n_remainder = n - i;
}

// ---- The int renderer -----------------------------------------------------------------------

ZvObject* format_int_or_long_internal(ZvObject* value, const ZvFormatSpec& f) {
    // An absent precision is -1, so even ".0" is refused for integers.
    if (f.precision != -1) {
        ZvErr_SetString(ZvExc_ValueError, "Precision not allowed in integer format specifier");
        return nullptr;
    }
    ZvLocaleInfo locale;
    get_locale_info(locale_kind(f), &locale);
    ZvNumberLayout L;
    if (f.type == 'c') {
        if (f.sign) {
            ZvErr_SetString(ZvExc_ValueError, "Sign not allowed with integer format specifier 'c'");
            return nullptr;
        }
        long x = ZvLong_AsLong(value);
        // -1 is also a legitimate value, so only a pending exception marks failure; a real -1 goes
        // on to the range check.
        if (x == -1 && ZvErr_Occurred()) return nullptr;
        if (x < 0 || x > 0xFFFF) {
            ZvErr_SetString(ZvExc_OverflowError, "%c arg not in range(0x10000) (narrow Zelvan build)");
            return nullptr;
        }
        ZvCodeUnit unit = (ZvCodeUnit)x;
        // Passing a length of 1 with a remainder of 1 makes the digit count zero, so the character
        // is padded like a number but never grouped or treated as a digit.
        Zv_ssize_t total = calc_number_widths(&L, 0, 0, 1, 1, false, locale, f);
        ZvObject* out = ZvUnicodeUCS2_FromUnicode(nullptr, total);
        if (!out) return nullptr;
        fill_number(str_units(out), L, &unit, nullptr, fill_of(f), locale, false);
        return out;
    }
    int base = f.type == 'b' ? 2 : f.type == 'o' ? 8 : (f.type == 'x' || f.type == 'X') ? 16 : 10;
    // s and prefix point into this string, so it is released only after fill_number has copied
    // from them.
    ZvObject* text = _ZvLong_Format(value, base);
    if (!text) return nullptr;
    const ZvCodeUnit* s = str_units(text);
    Zv_ssize_t n = str_length(text);
    ZvCodeUnit sign = 0;
    if (n > 0 && s[0] == '-') {
        sign = '-';
        ++s;
        --n;
    }
    const ZvCodeUnit* prefix = s;
    // For -255 with type 'x' the text is "-0xff"; after the sign, prefix points at "0x" and s
    // moves on to "ff" with n = 2. The marker is printed only for '#', which has no effect in base
    // 10.
    Zv_ssize_t skip = base == 10 ? 0 : 2;  // the converter's 0b, 0o or 0x
    s += skip;
    n -= skip;
    Zv_ssize_t prefix_len = f.alternate && base != 10 ? 2 : 0;
    Zv_ssize_t total = calc_number_widths(&L, prefix_len, sign, n, 0, false, locale, f);
    ZvObject* out = ZvUnicodeUCS2_FromUnicode(nullptr, total);
    if (out) fill_number(str_units(out), L, s, prefix, fill_of(f), locale, f.type == 'X');
    Zv_DECREF(text);
    return out;
}

// ---- The float renderer ---------------------------------------------------------------------

// The converted text of x widened to units (owned by the caller, ZvMem_Free), or NULL.
ZvCodeUnit* float_units(double x, char code, Zv_ssize_t precision, int flags, bool percent, Zv_ssize_t* length) {
    // The converter takes an int, so a larger precision must be refused before the cast cuts it
    // down.
    if (precision > INT_MAX) {
        ZvErr_SetString(ZvExc_ValueError, "precision too big");
        return nullptr;
    }
    char* text = ZvOS_double_to_string(x, code, (int)precision, flags, nullptr);
    if (!text) return nullptr;
    size_t n = std::strlen(text);
    // The spare room holds the '%' appended below. The result has no terminator, so callers must
    // use *length.
    auto* units = static_cast<ZvCodeUnit*>(ZvMem_Malloc((n + 2) * sizeof(ZvCodeUnit)));
    if (!units) {
        ZvMem_Free(text);
        ZvErr_NoMemory();
        return nullptr;
    }
    for (size_t i = 0; i < n; ++i) units[i] = (unsigned char)text[i];
    if (percent) units[n++] = '%';
    ZvMem_Free(text);
    *length = (Zv_ssize_t)n;
    return units;
}

ZvObject* format_float_internal(ZvObject* value, const ZvFormatSpec& f) {
    // The number is converted to plain text first, then split into sign, digits and remainder, and
    // laid out again with the locale's separators.
    if (f.alternate) {
        ZvErr_SetString(ZvExc_ValueError, "Alternate form (#) not allowed in float format specifier");
        return nullptr;
    }
    char code;
    Zv_ssize_t precision = 6;
    int flags = 0;
    bool percent = false;
    // Without a type the default precision is 12 instead of 6. The type 'n' converts like 'g' and
    // differs only in the locale chosen later.
    if (f.type == 0) {
        code = 'g';
        precision = 12;
        flags = ZV_FLOAT_TEXT_ADD_DOT_ZERO;
    } else if (f.type == 'n') {
        code = 'g';
    } else if (f.type == '%') {
        code = 'f';
        percent = true;
    } else {
        code = (char)f.type;
    }
    if (f.precision >= 0) precision = f.precision;
    double x = ZvFloat_AsDouble(value);
    if (x == -1.0 && ZvErr_Occurred()) return nullptr;
    // Scaling comes before conversion so that the precision applies to the percentage: 0.256 with
    // ".1%" is converted as 25.6 and prints "25.6%".
    if (percent) x *= 100.0;
    Zv_ssize_t n;
    ZvCodeUnit* units = float_units(x, code, precision, flags, percent, &n);
    if (!units) return nullptr;
    const ZvCodeUnit* s = units;
    ZvCodeUnit sign = 0;
    // The sign is taken from the converted text, not from x, and handed to the layout separately
    // so padding can go between it and the digits.
    if (n > 0 && s[0] == '-') {
        sign = '-';
        ++s;
        --n;
    }
    Zv_ssize_t n_remainder;
    bool has_decimal;
    parse_number(s, n, &n_remainder, &has_decimal);
    ZvLocaleInfo locale;
    get_locale_info(locale_kind(f), &locale);
    ZvNumberLayout L;
    // For -1234.5 with ",.2f" the text after the sign is "1234.50": the sign takes 1, "1,234"
    // takes 5, the point 1 and the decimals 2, so the total is 9.
    Zv_ssize_t total = calc_number_widths(&L, 0, sign, n, n_remainder, has_decimal, locale, f);
    ZvObject* out = ZvUnicodeUCS2_FromUnicode(nullptr, total);
    if (out) fill_number(str_units(out), L, s, nullptr, fill_of(f), locale, false);
    // s points into units, so the buffer must outlive fill_number.
    ZvMem_Free(units);
    return out;
}

// ---- The complex renderer -------------------------------------------------------------------

ZvObject* format_complex_internal(ZvObject* value, const ZvFormatSpec& f) {
    if (f.alternate) {
        ZvErr_SetString(ZvExc_ValueError, "Alternate form (#) not allowed in complex format specifier");
        return nullptr;
    }
    // This test precedes the one for '=' because "05" sets both, and the message about zero
    // padding is the one that fits.
    if (f.fill == '0') {
        ZvErr_SetString(ZvExc_ValueError, "Zero padding is not allowed in complex format specifier");
        return nullptr;
    }
    if (f.align == '=') {
        ZvErr_SetString(ZvExc_ValueError, "'=' alignment flag is not allowed in complex format specifier");
        return nullptr;
    }
    double re = ZvComplex_RealAsDouble(value);
    // As with floats, -1.0 may be a real value, so the error state decides.
    if (re == -1.0 && ZvErr_Occurred()) return nullptr;
    double im = ZvComplex_ImagAsDouble(value);
    if (im == -1.0 && ZvErr_Occurred()) return nullptr;
    char code = 'g';
    Zv_ssize_t precision = 6;
    bool parens = false, skip_re = false;
    if (f.type == 0) {
        precision = 12;
        parens = true;
        skip_re = re == 0.0;  // negative zero too
    } else if (f.type != 'n') {
        code = (char)f.type;
    }
    if (f.precision >= 0) precision = f.precision;

    Zv_ssize_t re_n = 0, im_n = 0;
    ZvCodeUnit* re_units = float_units(re, code, precision, 0, false, &re_n);
    if (!re_units) return nullptr;
    ZvCodeUnit* im_units = float_units(im, code, precision, 0, false, &im_n);
    // The first buffer is already owned here and has to be released on this path as well.
    if (!im_units) {
        ZvMem_Free(re_units);
        return nullptr;
    }
    const ZvCodeUnit* rs = re_units;
    const ZvCodeUnit* is = im_units;
    ZvCodeUnit re_sign = 0, im_sign = 0;
    if (re_n > 0 && rs[0] == '-') {
        re_sign = '-';
        ++rs;
        --re_n;
    }
    if (im_n > 0 && is[0] == '-') {
        im_sign = '-';
        ++is;
        --im_n;
    }
    Zv_ssize_t re_rem, im_rem;
    bool re_dec, im_dec;
    parse_number(rs, re_n, &re_rem, &re_dec);
    parse_number(is, im_n, &im_rem, &im_dec);
    ZvLocaleInfo locale;
    get_locale_info(locale_kind(f), &locale);

    // Each part is laid out with no width or fill of its own; the spec's width, fill and alignment
    // are applied once, around the finished whole.
    ZvFormatSpec part = f;
    part.fill = 0;
    part.align = '<';
    part.width = -1;
    ZvNumberLayout re_layout, im_layout;
    Zv_ssize_t re_total = calc_number_widths(&re_layout, 0, re_sign, re_n, re_rem, re_dec, locale, part);
    // Forcing a sign on the imaginary part supplies the '+' or '-' that joins the two. The real
    // part is measured before this change and so keeps the sign option of the spec.
    part.sign = '+';
    Zv_ssize_t im_total = calc_number_widths(&im_layout, 0, im_sign, im_n, im_rem, im_dec, locale, part);
    if (skip_re) re_total = 0;
    // The extra 1 is the 'j'. Parts of "1" and "+2" with parentheses need 1 + 2 + 1 + 2 = 6 units,
    // as in "(1+2j)". The writes below must add up to this number.
    Zv_ssize_t inner = re_total + im_total + 1 + (parens ? 2 : 0);
    Zv_ssize_t left, right, total;
    calc_padding(inner, f.width, f.align, &left, &right, &total);
    ZvObject* out = ZvUnicodeUCS2_FromUnicode(nullptr, total);
    if (out) {
        ZvCodeUnit* p = fill_padding(str_units(out), inner, fill_of(f), left, right);
        if (parens) *p++ = '(';
        if (!skip_re) {
            // The part layouts hold no padding, so the fill passed here is never written.
            fill_number(p, re_layout, rs, nullptr, ' ', locale, false);
            p += re_total;
        }
        fill_number(p, im_layout, is, nullptr, ' ', locale, false);
        p += im_total;
        *p++ = 'j';
        if (parens) *p++ = ')';
    }
    // Both buffers are freed whether or not the allocation succeeded; rs and is point into them.
    ZvMem_Free(re_units);
    ZvMem_Free(im_units);
    return out;
}

// 'n' counts as an integer type here and is missing from float_type, so ints with 'n' are not
// converted to float. The float and complex entry points accept it by a test of their own.
bool int_type(ZvCodeUnit t) {
    return t == 'b' || t == 'c' || t == 'd' || t == 'n' || t == 'o' || t == 'x' || t == 'X';
}
bool float_type(ZvCodeUnit t) {
    return t == 'e' || t == 'E' || t == 'f' || t == 'F' || t == 'g' || t == 'G' || t == '%';
}

// The float renderer over float(obj).
ZvObject* format_as_float(ZvObject* obj, const ZvFormatSpec& f) {
    // Gives ints the float types: 3 with ".1f" is converted and prints "3.0". The temporary float
    // is owned here and released once rendered.
    ZvObject* x = ZvNumber_Float(obj);
    if (!x) return nullptr;
    ZvObject* out = format_float_internal(x, f);
    Zv_DECREF(x);
    return out;
}

}  // namespace

}  // namespace zv

using namespace zv;

extern "C" {

ZvObject* _ZvUnicode_FormatAdvanced(ZvObject* obj, const ZvCodeUnit* spec, Zv_ssize_t spec_len) {
    if (spec_len == 0) return ZvObject_Str(obj);
    ZvFormatSpec f;
    if (!parse_internal_render_format_spec(spec, spec_len, &f, 's', '<')) return nullptr;
    // 's' is both the default and the only type accepted, so any other letter is reported with the
    // object's type name.
    if (f.type != 's') {
        unknown_presentation_type(f.type, Zv_TYPE(obj)->tp_name);
        return nullptr;
    }
    return format_string_internal(obj, f);
}

ZvObject* _ZvLong_FormatAdvanced(ZvObject* obj, const ZvCodeUnit* spec, Zv_ssize_t spec_len) {
    if (spec_len == 0) return ZvObject_Str(obj);
    ZvFormatSpec f;
    if (!parse_internal_render_format_spec(spec, spec_len, &f, 'd', '>')) return nullptr;
    // The default type 'd' means a spec without a type lands here, never in the float branch.
    if (int_type(f.type)) return format_int_or_long_internal(obj, f);
    if (float_type(f.type)) return format_as_float(obj, f);
    unknown_presentation_type(f.type, Zv_TYPE(obj)->tp_name);
    return nullptr;
}

ZvObject* _ZvFloat_FormatAdvanced(ZvObject* obj, const ZvCodeUnit* spec, Zv_ssize_t spec_len) {
    if (spec_len == 0) return ZvObject_Str(obj);
    ZvFormatSpec f;
    if (!parse_internal_render_format_spec(spec, spec_len, &f, 0, '>')) return nullptr;
    // The default of 0 is kept apart from 'g' so that the renderer can tell "no type" from a
    // written one and choose its precision accordingly.
    if (f.type == 0 || f.type == 'n' || float_type(f.type)) return format_float_internal(obj, f);
    unknown_presentation_type(f.type, Zv_TYPE(obj)->tp_name);
    return nullptr;
}

ZvObject* _ZvComplex_FormatAdvanced(ZvObject* obj, const ZvCodeUnit* spec, Zv_ssize_t spec_len) {
    if (spec_len == 0) return ZvObject_Str(obj);
    ZvFormatSpec f;
    if (!parse_internal_render_format_spec(spec, spec_len, &f, 0, '>')) return nullptr;
    // '%' belongs to float_type but has no complex rendering, so it is excluded and reported as
    // unknown.
    if (f.type == 0 || f.type == 'n' || (float_type(f.type) && f.type != '%'))
        return format_complex_internal(obj, f);
    unknown_presentation_type(f.type, Zv_TYPE(obj)->tp_name);
    return nullptr;
}

// ---- Thousands grouping ---------------------------------------------------------------------

Zv_ssize_t _ZvUnicode_InsertThousandsGrouping(ZvCodeUnit* buffer, Zv_ssize_t n_buffer, const ZvCodeUnit* digits,
                                              Zv_ssize_t n_digits, Zv_ssize_t min_width, const char* grouping,
                                              const char* thousands_sep) {
    // The separator arrives as bytes in the locale's encoding and must be turned into units before
    // the template can place it between digits.
    ZvCodeUnit sep[kMaxLocaleUnits];
    Zv_ssize_t sep_len = locale_units(thousands_sep, sep);
    return stringlib::insert_thousands_grouping<ZvCodeUnit>(buffer, n_buffer, digits, n_digits, min_width, grouping,
                                                            sep, sep_len);
}

Zv_ssize_t _ZvUnicode_InsertThousandsGroupingLocale(ZvCodeUnit* buffer, Zv_ssize_t n_buffer,
                                                    const ZvCodeUnit* digits, Zv_ssize_t n_digits,
                                                    Zv_ssize_t min_width) {
    // The locale is read anew on each call, so a change of locale takes effect at once.
    struct lconv* lc = std::localeconv();
    return _ZvUnicode_InsertThousandsGrouping(buffer, n_buffer, digits, n_digits, min_width, lc->grouping,
                                              lc->thousands_sep);
}

Zv_ssize_t _ZvBytes_InsertThousandsGrouping(char* buffer, Zv_ssize_t n_buffer, const char* digits,
                                            Zv_ssize_t n_digits, Zv_ssize_t min_width, const char* grouping,
                                            const char* thousands_sep) {
    // The byte version inserts the separator as it is, without decoding, so a multibyte separator
    // counts as several bytes in the length.
    return stringlib::insert_thousands_grouping<char>(buffer, n_buffer, digits, n_digits, min_width, grouping,
                                                      thousands_sep, (Zv_ssize_t)std::strlen(thousands_sep));
}

Zv_ssize_t _ZvBytes_InsertThousandsGroupingLocale(char* buffer, Zv_ssize_t n_buffer, const char* digits,
                                                  Zv_ssize_t n_digits, Zv_ssize_t min_width) {
    struct lconv* lc = std::localeconv();
    return _ZvBytes_InsertThousandsGrouping(buffer, n_buffer, digits, n_digits, min_width, lc->grouping,
                                            lc->thousands_sep);
}

}  // extern "C"

namespace zv {

ZvObject* unicode__format__(ZvObject* self, ZvObject* args) {
    ZvObject* spec;
    // The format requires one unicode argument; anything else fails here with the exception
    // already set.
    if (!ZvArg_ParseTuple(args, "U:__format__", &spec)) return nullptr;
    return _ZvUnicode_FormatAdvanced(self, str_units(spec), str_length(spec));
}

}  // namespace zv
