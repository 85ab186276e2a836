// The ASCII class table and case maps, built by rule at compile time (never from the C
// library, so no locale can change them), and the byte predicates and case transforms.
#include "zelvan.h"

#include <array>
#include <cstring>

namespace {

// Sets the class bits of each byte value by plain ASCII range tests. The bits accumulate, so 'a'
// to 'f' carry both the lower-case and the hex-digit bit, while a byte outside every range,
// including all those from 0x80 up, stays 0. The byte predicates test masks against the finished
// table, and the same values are exported as _Zv_ctype_table.
constexpr std::array<unsigned int, 256> make_class_table() {
    std::array<unsigned int, 256> t{};
    for (int c = 0; c < 256; ++c) {
        unsigned int f = 0;
        if (c >= 'a' && c <= 'z') f |= ZV_CTF_LOWER;
        if (c >= 'A' && c <= 'Z') f |= ZV_CTF_UPPER;
        if (c >= '0' && c <= '9') f |= ZV_CTF_DIGIT | ZV_CTF_XDIGIT;
        // Whitespace is the run 0x09 to 0x0D plus the space; the separators 0x1C to 0x1F do not
        // count.
        if ((c >= 0x09 && c <= 0x0D) || c == 0x20) f |= ZV_CTF_SPACE;
        if ((c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')) f |= ZV_CTF_XDIGIT;
        t[c] = f;
    }
    return t;
}

// Starts from the identity and shifts only the 26 letters of the opposite case, so digits,
// punctuation and bytes from 0x80 up map to themselves. With Upper, 'c' (0x63) becomes 0x63 - 0x61
// + 0x41 = 0x43, 'C'.
template <bool Upper>
constexpr std::array<unsigned char, 256> make_case_map() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 256; ++c) {
        int m = c;
        if (Upper && c >= 'a' && c <= 'z') m = c - 'a' + 'A';
        if (!Upper && c >= 'A' && c <= 'Z') m = c - 'A' + 'a';
        t[c] = (unsigned char)m;
    }
    return t;
}

constexpr auto kClassTable = make_class_table();
constexpr auto kLower = make_case_map<false>();
constexpr auto kUpper = make_case_map<true>();

// These pin the numeric bit values as well as the rules: '0' is digit 0x04 plus hex digit 0x10,
// 'A' is upper 0x02 plus hex digit, and 'G' is upper alone. Changing a ZV_CTF_ constant or a range
// above stops the build here.
static_assert(kClassTable['0'] == 0x14 && kClassTable['A'] == 0x12 && kClassTable['G'] == 0x02);
static_assert(kClassTable['a'] == 0x11 && kClassTable['g'] == 0x01 && kClassTable[0x0B] == 0x08);
static_assert(kClassTable[0x1C] == 0 && kClassTable[0x80] == 0);

// A byte passes when it shares at least one bit with Mask, so a mask of several bits means any of
// those classes, not all of them.
template <unsigned int Mask>
ZvObject* all_have_class(const char* data, Zv_ssize_t len) {
    // Plain char may be signed; without the unsigned view a byte such as 0x80 would become a
    // negative table index.
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    // Shortcut for a single matching byte. One that does not match falls through to the loop,
    // which returns false.
    if (len == 1 && (kClassTable[p[0]] & Mask)) return ZvBool_FromLong(1);
    // The loop would accept empty input, since no byte fails, so it is refused here.
    if (len == 0) return ZvBool_FromLong(0);
    for (Zv_ssize_t i = 0; i < len; ++i)
        if (!(kClassTable[p[i]] & Mask)) return ZvBool_FromLong(0);
    return ZvBool_FromLong(1);
}

// True when some byte has the wanted case and none has the other.
template <unsigned int Want, unsigned int Other>
ZvObject* cased_only(const char* data, Zv_ssize_t len) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    if (len == 1) return ZvBool_FromLong((kClassTable[p[0]] & Want) != 0);
    if (len == 0) return ZvBool_FromLong(0);
    bool seen = false;
    // Uncased bytes neither fail nor count: "a1" passes for lower case, "aB" stops at 'B', and
    // "12" ends with seen still false.
    for (Zv_ssize_t i = 0; i < len; ++i) {
        if (kClassTable[p[i]] & Other) return ZvBool_FromLong(0);
        if (kClassTable[p[i]] & Want) seen = true;
    }
    return ZvBool_FromLong(seen);
}

}  // namespace

extern "C" {

// Each ZV_ROW yields four consecutive entries, so 64 rows fill the 256. Elements left without an
// initialiser would silently be zero.
const unsigned int _Zv_ctype_table[256] = {
#define ZV_ROW(i) kClassTable[i], kClassTable[i + 1], kClassTable[i + 2], kClassTable[i + 3]
#include "ctype_rows.def"
#undef ZV_ROW
};
const unsigned char _Zv_ctype_tolower[256] = {
#define ZV_ROW(i) kLower[i], kLower[i + 1], kLower[i + 2], kLower[i + 3]
#include "ctype_rows.def"
#undef ZV_ROW
};
const unsigned char _Zv_ctype_toupper[256] = {
#define ZV_ROW(i) kUpper[i], kUpper[i + 1], kUpper[i + 2], kUpper[i + 3]
#include "ctype_rows.def"
#undef ZV_ROW
};

ZvObject* _Zv_bytes_isspace(const char* data, Zv_ssize_t len) { return all_have_class<ZV_CTF_SPACE>(data, len); }
ZvObject* _Zv_bytes_isalpha(const char* data, Zv_ssize_t len) { return all_have_class<ZV_CTF_ALPHA>(data, len); }
ZvObject* _Zv_bytes_isalnum(const char* data, Zv_ssize_t len) { return all_have_class<ZV_CTF_ALNUM>(data, len); }
ZvObject* _Zv_bytes_isdigit(const char* data, Zv_ssize_t len) { return all_have_class<ZV_CTF_DIGIT>(data, len); }
ZvObject* _Zv_bytes_islower(const char* data, Zv_ssize_t len) {
    return cased_only<ZV_CTF_LOWER, ZV_CTF_UPPER>(data, len);
}
ZvObject* _Zv_bytes_isupper(const char* data, Zv_ssize_t len) {
    return cased_only<ZV_CTF_UPPER, ZV_CTF_LOWER>(data, len);
}

// Tracks whether the previous byte was a letter: an upper-case letter may not follow one, and a
// lower-case letter must. "Ab C" passes, "AB" fails at 'B', and "A1b" fails at 'b' because the
// digit ended the word. Input with no letters gives false.
ZvObject* _Zv_bytes_istitle(const char* data, Zv_ssize_t len) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(data);
    // A lone byte can only be the start of a word, so it has to be upper case.
    if (len == 1) return ZvBool_FromLong(Zv_ISUPPER(p[0]) != 0);
    if (len == 0) return ZvBool_FromLong(0);
    bool cased = false, previous_is_cased = false;
    for (Zv_ssize_t i = 0; i < len; ++i) {
        if (Zv_ISUPPER(p[i])) {
            if (previous_is_cased) return ZvBool_FromLong(0);
            previous_is_cased = cased = true;
        } else if (Zv_ISLOWER(p[i])) {
            if (!previous_is_cased) return ZvBool_FromLong(0);
            previous_is_cased = cased = true;
        } else {
            previous_is_cased = false;
        }
    }
    return ZvBool_FromLong(cased);
}

// Writes exactly len bytes and no terminator, so result needs room for len. Each byte is read
// before its own slot is written, so result may equal data.
void _Zv_bytes_lower(char* result, const char* data, Zv_ssize_t len) {
    for (Zv_ssize_t i = 0; i < len; ++i) result[i] = (char)Zv_TOLOWER(data[i]);
}

void _Zv_bytes_upper(char* result, const char* data, Zv_ssize_t len) {
    for (Zv_ssize_t i = 0; i < len; ++i) result[i] = (char)Zv_TOUPPER(data[i]);
}

// The first letter after an uncased byte, or at the start, is raised and the letters that follow
// are lowered. Digits and apostrophes end a word too, so "hELLO w0rld" becomes "Hello W0Rld".
void _Zv_bytes_title(char* result, const char* data, Zv_ssize_t len) {
    bool previous_is_cased = false;
    for (Zv_ssize_t i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)data[i];
        if (Zv_ISLOWER(c)) {
            if (!previous_is_cased) c = Zv_TOUPPER(c);
            previous_is_cased = true;
        } else if (Zv_ISUPPER(c)) {
            if (previous_is_cased) c = Zv_TOLOWER(c);
            previous_is_cased = true;
        } else {
            previous_is_cased = false;
        }
        // previous_is_cased reflects the class of the input byte, which a case change does not
        // alter, so converting c leaves the word tracking intact.
        result[i] = (char)c;
    }
}

// Only position 0 is raised, whether or not it holds a letter: "1ABC" becomes "1abc", not "1Abc".
void _Zv_bytes_capitalize(char* result, const char* data, Zv_ssize_t len) {
    for (Zv_ssize_t i = 0; i < len; ++i)
        result[i] = (char)(i == 0 ? Zv_TOUPPER(data[i]) : Zv_TOLOWER(data[i]));
}

void _Zv_bytes_swapcase(char* result, const char* data, Zv_ssize_t len) {
    for (Zv_ssize_t i = 0; i < len; ++i) {
        unsigned char c = (unsigned char)data[i];
        // Both tests look at the original byte, so a letter just raised is not lowered again.
        result[i] = (char)(Zv_ISLOWER(c) ? Zv_TOUPPER(c) : Zv_ISUPPER(c) ? Zv_TOLOWER(c) : c);
    }
}

// A const array at namespace scope has internal linkage unless an earlier declaration made it
// extern, and the extern "C" block alone does not change that. The same holds for the three tables
// above.
const char _Zv_isspace__doc__[] =
    "B.isspace() -> bool\n\nReturn True if all characters in B are whitespace\nand there is at least one character in B, False otherwise.";
const char _Zv_isalpha__doc__[] =
    "B.isalpha() -> bool\n\nReturn True if all characters in B are alphabetic\nand there is at least one character in B, False otherwise.";
const char _Zv_isalnum__doc__[] =
    "B.isalnum() -> bool\n\nReturn True if all characters in B are alphanumeric\nand there is at least one character in B, False otherwise.";
const char _Zv_isdigit__doc__[] =
    "B.isdigit() -> bool\n\nReturn True if all characters in B are digits\nand there is at least one character in B, False otherwise.";
const char _Zv_islower__doc__[] =
    "B.islower() -> bool\n\nReturn True if all cased characters in B are lowercase and there is\nat least one cased character in B, False otherwise.";
const char _Zv_isupper__doc__[] =
    "B.isupper() -> bool\n\nReturn True if all cased characters in B are uppercase and there is\nat least one cased character in B, False otherwise.";
const char _Zv_istitle__doc__[] =
    "B.istitle() -> bool\n\nReturn True if B is a titlecased string and there is at least one\ncharacter in B, i.e. uppercase characters may only follow uncased\ncharacters and lowercase characters only cased ones. Return False\notherwise.";
const char _Zv_lower__doc__[] =
    "B.lower() -> copy of B\n\nReturn a copy of B with all ASCII characters converted to lowercase.";
const char _Zv_upper__doc__[] =
    "B.upper() -> copy of B\n\nReturn a copy of B with all ASCII characters converted to uppercase.";
const char _Zv_title__doc__[] =
    "B.title() -> copy of B\n\nReturn a titlecased version of B, i.e. ASCII words start with uppercase\ncharacters, all remaining cased characters have lowercase.";
const char _Zv_capitalize__doc__[] =
    "B.capitalize() -> copy of B\n\nReturn a copy of B with only its first character capitalized (ASCII)\nand the rest lower-cased.";
const char _Zv_swapcase__doc__[] =
    "B.swapcase() -> copy of B\n\nReturn a copy of B with uppercase ASCII characters converted\nto lowercase ASCII and vice versa.";
const char _Zv_maketrans__doc__[] =
    "B.maketrans(frm, to) -> translation table\n\nReturn a translation table (a bytes object of length 256)\nsuitable for use in bytes.translate where each byte in frm is\nmapped to the byte at the same position in to.\nThe strings frm and to must be of the same length.";

}  // extern "C"
