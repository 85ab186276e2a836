// Integer text: digits in bases 2 to 36 with their prefixes, parsing of C strings and str
// units, and the native long parsers of number literals.
#include <cerrno>
#include <climits>
#include <cstring>

#include "long/long_support.hpp"

using zv::Ref;
using zvtest::from_dec;
using zvtest::Mpz;

namespace {

// Turns ints into text and text into ints, checking both against written strings, GMP and each
// other. The helpers format and parse reduce a call to one string, with parse folding a failure
// into "!" plus its message, so that good and bad inputs can share a table. The native parsers
// work differently: they report range errors through errno and show where they stopped through an
// end pointer, so their tables check those too. Both the pending error and errno are shared state
// that has to be cleared between cases.
std::string utf8_of(ZvObject* s) {
    if (!s) return "<null>";
    std::string out;
    // Each code unit is narrowed to one char, which is enough for the ASCII digits, signs and
    // prefixes expected here.
    for (Zv_ssize_t i = 0; i < ZvUnicode_GET_SIZE(s); i++) out += static_cast<char>(ZvUnicode_AS_UNICODE(s)[i]);
    return out;
}

// Builds the int from decimal text through GMP, so the parser under test plays no part. If
// formatting fails, the result is "<null>" and the error stays pending.
std::string format(const char* dec, int base) {
    Ref v = from_dec(dec);
    Ref s = Ref::steal(_ZvLong_Format(v.get(), base));
    return utf8_of(s.get());
}

// Bases 2, 8 and 16 have the prefixes 0b, 0o and 0x, base 10 has none, and other bases write their
// number and '#'. The sign comes before the prefix. The powers of ten check that inner zeros
// survive, and 2**60 - 1 fills two digits completely, giving twenty octal sevens.
TEST(LongFormat, PrefixesAndDigits) {
    struct {
        const char* v;
        int base;
        const char* want;
    } cases[] = {{"0", 10, "0"},           {"0", 16, "0x0"},         {"255", 16, "0xff"},
                 {"-255", 2, "-0b11111111"}, {"8", 8, "0o10"},        {"35", 36, "36#z"},
                 {"10", 3, "3#101"},       {"-5", 7, "-7#5"},        {"1000000000", 10, "1000000000"},
                 {"1000000000000000001", 10, "1000000000000000001"}, {"-1073741824", 16, "-0x40000000"},
                 {"1152921504606846975", 8, "0o77777777777777777777"}};
    for (const auto& c : cases) EXPECT_EQ(format(c.v, c.base), c.want) << c.v << " base " << c.base;
    Ref v = from_dec("5");
    // A base below 2 is reported as a bad internal call, unlike the ValueError-style message that
    // parsing gives for the same base.
    EXPECT_EQ(_ZvLong_Format(v.get(), 1), nullptr);
    EXPECT_EQ(zvtest::take_error().type, ZvExc_SystemError);
}

TEST(LongFormat, RandomAgainstGmp) {
    std::mt19937_64 rng(9);
    for (int iter = 0; iter < 600; iter++) {
        Ref v = zvtest::random_long(rng, static_cast<Zv_ssize_t>(rng() % 40), rng() & 1 ? -1 : 1);
        int base = 2 + static_cast<int>(rng() % 35);
        Mpz m;
        zvtest::to_mpz(v.get(), m.v);
        // GMP formats only the magnitude, because the prefix must go between the minus sign and
        // the digits.
        mpz_abs(m.v, m.v);
        char* digits = mpz_get_str(nullptr, base, m.v);
        std::string want = Zv_SIZE(v.get()) < 0 ? "-" : "";
        if (base == 16) want += "0x";
        else if (base == 8) want += "0o";
        else if (base == 2) want += "0b";
        else if (base != 10) want += std::to_string(base) + "#";
        want += digits;
        free(digits);
        ASSERT_EQ(format(zvtest::dec(v.get()).c_str(), base), want);
        char buf[1024];
        Zv_ssize_t n = zv::long_format_ascii(zv::as_long(v.get()), base, buf, sizeof buf);
        ASSERT_EQ(std::string(buf, static_cast<size_t>(n)), want);
    }
}

// Parses text and returns its decimal form, or "!" and the error message.
std::string parse(const char* text, int base) {
    char* end = nullptr;
    Ref v = Ref::steal(ZvLong_FromString(text, &end, base));
    if (!v) {
        zvtest::Error e = zvtest::take_error();
        return "!" + e.message;
    }
    // On success the end pointer must reach the terminator, which means trailing white space was
    // consumed as well.
    EXPECT_EQ(*end, '\0');
    EXPECT_TRUE(zvtest::normal_form(v.get()));
    return zvtest::dec(v.get());
}

// Base 0 takes the base from the prefix, so "0x" alone is reported under base 16. A leading zero
// is refused in "010" but allowed in "000". In base 16 the text "0b1" is no binary prefix but the
// digits b1, 11 * 16 + 1 = 177. The last two cases are 2**70 and its negative, too large for a
// native integer.
TEST(LongParse, PrefixesBasesAndErrors) {
    struct {
        const char* text;
        int base;
        const char* want;
    } cases[] = {
        {"  -0x1F  ", 0, "-31"},
        {"000", 0, "0"},
        {"0", 0, "0"},
        {"+17", 0, "17"},
        {"\t\n42\r\v\f", 10, "42"},
        {"010", 0, "!invalid literal for int() with base 0: '010'"},
        {"0x", 0, "!invalid literal for int() with base 16: '0x'"},
        {"0x1f", 16, "31"},
        {"0b1", 16, "177"},
        {"0B101", 2, "5"},
        {"0o17", 8, "15"},
        {"z", 36, "35"},
        {"Z", 36, "35"},
        {"12", 1, "!int() arg 2 must be >= 2 and <= 36"},
        {"12", 37, "!int() arg 2 must be >= 2 and <= 36"},
        {"", 10, "!invalid literal for int() with base 10: ''"},
        {"- 5", 10, "!invalid literal for int() with base 10: '- 5'"},
        {"1 2", 10, "!invalid literal for int() with base 10: '1 2'"},
        {"1_000", 10, "!invalid literal for int() with base 10: '1_000'"},
        {"12a", 10, "!invalid literal for int() with base 10: '12a'"},
        {"0z", 0, "!invalid literal for int() with base 0: '0z'"},
        {"1180591620717411303424", 10, "1180591620717411303424"},
        {"-0b" "1" "0000000000" "0000000000" "0000000000" "0000000000" "0000000000" "0000000000" "0000000000", 0,
         "-1180591620717411303424"},
    };
    for (const auto& c : cases) EXPECT_EQ(parse(c.text, c.base), c.want) << '"' << c.text << "\" base " << c.base;
    // Small results are the shared records.
    Ref a = Ref::steal(ZvLong_FromString("200", nullptr, 10)), b = Ref::steal(ZvLong_FromLong(200));
    // Passing null for the end pointer is allowed, and parsing 200 must find the record that
    // ZvLong_FromLong shares.
    EXPECT_EQ(a.get(), b.get());
}

TEST(LongParse, MessagesQuoteTheFirst200Bytes) {
    std::string text(300, '7');
    // A leading 'x' makes the text invalid in base 10, while its 300 bytes exceed the 200 that the
    // message may quote.
    text[0] = 'x';
    std::string want = "!invalid literal for int() with base 10: '" + text.substr(0, 200) + "'";
    EXPECT_EQ(parse(text.c_str(), 10), want);
    // A stray byte that is not UTF-8 is still reported as a ValueError.
    ZvObject* v = ZvLong_FromString("12\xe9", nullptr, 10);
    EXPECT_EQ(v, nullptr);
    EXPECT_EQ(zvtest::take_error().type, ZvExc_ValueError);
}

TEST(LongParse, TenThousandDigitsRoundTrip) {
    std::mt19937_64 rng(10);
    for (int base : {10, 7, 16, 36}) {
        std::string text;
        text += "123456789abcdefghijklmnopqrstuvwxyz"[1 + rng() % static_cast<unsigned>(base - 1)];
        // Every index stays below the base, so these positions hold only valid digits, in lower
        // case as the formatter writes them.
        for (int i = 1; i < 10000; i++) text += "0123456789abcdefghijklmnopqrstuvwxyz"[rng() % static_cast<unsigned>(base)];
        Ref v = Ref::steal(ZvLong_FromString(text.c_str(), nullptr, base));
        ASSERT_TRUE(v);
        Mpz want, got;
        // GMP parses the same text independently, so a parser and formatter that were wrong in
        // matching ways would still be caught.
        mpz_set_str(want.v, text.c_str(), base);
        zvtest::to_mpz(v.get(), got.v);
        ASSERT_EQ(mpz_cmp(got.v, want.v), 0) << base;
        Ref s = Ref::steal(_ZvLong_Format(v.get(), base));
        std::string back = utf8_of(s.get());
        size_t hash = back.find('#');
        // Only the digits are compared with the input, so the prefix goes first: "0x" in base 16,
        // or everything up to '#' in bases 7 and 36. Base 10 has nothing to strip.
        if (base == 16) back = back.substr(2);
        else if (hash != std::string::npos) back = back.substr(hash + 1);
        ASSERT_EQ(back, text);
    }
}

TEST(LongParse, FromUnicodeUnits) {
    const ZvCodeUnit units[] = {' ', '-', '4', '2', ' '};
    // The length is passed explicitly, since the array has no terminator.
    Ref v = Ref::steal(ZvLong_FromUnicode(units, 5, 10));
    EXPECT_EQ(zvtest::dec(v.get()), "-42");
    // A unit from U+0080 to U+00FF reaches the parser as itself and is reported as such.
    const ZvCodeUnit latin[] = {'1', 0xE9};
    EXPECT_EQ(ZvLong_FromUnicode(latin, 2, 10), nullptr);
    zvtest::Error e = zvtest::take_error();
    EXPECT_EQ(e.type, ZvExc_ValueError);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // How the message shows the unit after '1' is left open.
    EXPECT_EQ(e.message.rfind("invalid literal for int() with base 10: '1", 0), 0u) << e.message;
    // A zero unit inside the given length is an error, not the end of the text; otherwise this
    // would parse as 1.
    const ZvCodeUnit nul[] = {'1', 0};
    EXPECT_EQ(ZvLong_FromUnicode(nul, 2, 10), nullptr);
    EXPECT_EQ(zvtest::take_error().type, ZvExc_UnicodeEncodeError);
    // Decimal digits of any script and white space beyond ASCII: Arabic-Indic 1 2 3,
    // a no-break space, full-width 4 5 and an em space.
    const ZvCodeUnit scripts[] = {0x0661, 0x0662, 0x0663, 0x00A0};
    EXPECT_EQ(zvtest::dec(Ref::steal(ZvLong_FromUnicode(scripts, 4, 10)).get()), "123");
    const ZvCodeUnit wide[] = {0x2003, '-', 0xFF14, 0xFF15};
    EXPECT_EQ(zvtest::dec(Ref::steal(ZvLong_FromUnicode(wide, 4, 0)).get()), "-45");
    // A unit beyond U+00FF that is no digit is not encodable.
    const ZvCodeUnit greek[] = {'1', 0x03B1};
    EXPECT_EQ(ZvLong_FromUnicode(greek, 2, 10), nullptr);
    EXPECT_EQ(zvtest::take_error().type, ZvExc_UnicodeEncodeError);
}

struct StrtoCase {
    const char* text;
    int base;
    unsigned long value;
    int end;  // offset of the end pointer
    // Separates a true ULONG_MAX from the same value returned on overflow.
    bool erange;
};

// A prefix without a valid digit counts as a plain zero, so "0x" stops after 1 character. "0b102"
// gives 2 and stops at the digit that is too large. Overflow still consumes the remaining digits,
// as the 23 nines before 'x' show. Binary text of 64 ones just fits, and 65 overflow. A minus sign
// consumes nothing.
TEST(LongNativeParse, Strtoul) {
    const StrtoCase cases[] = {
        {"  0007", 10, 7, 6, false},
        {"0x", 0, 0, 1, false},
        {"0xg", 0, 0, 1, false},
        {"00", 0, 0, 2, false},
        {"0  ", 0, 0, 3, false},
        {"012", 0, 0, 1, false},
        {"0x1F", 0, 31, 4, false},
        {"0b102", 0, 2, 4, false},
        {"0o", 8, 0, 1, false},
        {"0O17", 8, 15, 4, false},
        {"0x10", 16, 16, 4, false},
        {"ff", 16, 255, 2, false},
        {"18446744073709551615", 10, ULONG_MAX, 20, false},
        {"18446744073709551616", 10, ULONG_MAX, 20, true},
        {"99999999999999999999999x", 10, ULONG_MAX, 23, true},
        {"1111111111111111111111111111111111111111111111111111111111111111", 2, ULONG_MAX, 64, false},
        {"11111111111111111111111111111111111111111111111111111111111111111", 2, ULONG_MAX, 65, true},
        {"-5", 10, 0, 0, false},
        {"  7", 1, 0, 2, false},
        {"zz", 36, 1295, 2, false},
    };
    for (const auto& c : cases) {
        char* end = nullptr;
        // Cleared before each call, because an ERANGE left by an earlier case would look like an
        // overflow in this one.
        errno = 0;
        unsigned long v = ZvOS_strtoul(c.text, &end, c.base);
        EXPECT_EQ(v, c.value) << c.text;
        EXPECT_EQ(end - c.text, c.end) << c.text;
        EXPECT_EQ(errno == ERANGE, c.erange) << c.text;
    }
}

// Overflow gives LONG_MAX for either sign, so a negative text can return a positive number and
// errno must be checked. -2**63 itself is in range. "- 5" is accepted here, although
// ZvLong_FromString rejects the space after the sign.
TEST(LongNativeParse, Strtol) {
    struct {
        const char* text;
        long value;
        bool erange;
    } cases[] = {{"-9223372036854775808", LONG_MIN, false},
                 {"-9223372036854775809", LONG_MAX, true},
                 {"9223372036854775808", LONG_MAX, true},
                 {"9223372036854775807", LONG_MAX, false},
                 {"- 5", -5, false},
                 {" +12", 12, false},
                 {"-99999999999999999999999", LONG_MAX, true}};
    for (const auto& c : cases) {
        errno = 0;
        char* end = nullptr;
        EXPECT_EQ(ZvOS_strtol(c.text, &end, 0), c.value) << c.text;
        EXPECT_EQ(errno == ERANGE, c.erange) << c.text;
        // The whole text is consumed even when the value is out of range.
        EXPECT_EQ(*end, '\0') << c.text;
    }
}

}  // namespace
