// unicode-escape, raw-unicode-escape and unicode-internal: escapes, bad escapes under the
// built-in handlers with their reasons and ranges, and the encoders' escape choices.
#include <gtest/gtest.h>

#include <string>

#include "codec_test_util.hpp"
#include "text_test_util.hpp"
#include "zelvan.h"

using zvtest::bytes_of;
using zvtest::Raised;
using zvtest::take_error;
using zvtest::units_of;

namespace {

using Decoder = ZvObject* (*)(const char*, Zv_ssize_t, const char*);

// One row of the decoder table. A null reason marks a row that must succeed and is compared with
// units; a set reason marks a row that must raise, and then start and end are compared too.
struct DecodeCase {
    const char* name;
    Decoder decode;
    std::string input;
    const char* errors;
    std::u16string units;       // expected when reason is null
    const char* reason = nullptr;
    // Half-open byte range of the offending input: a lone backslash after "ab" is 2, 3. Success
    // rows keep -1 because the test returns before looking at the range.
    Zv_ssize_t start = -1, end = -1;
};

// Leaves reason, start and end at their defaults, which sends the row down the success path.
// errors comes last so that rows without a handler can omit it.
DecodeCase ok(const char* name, Decoder d, std::string in, std::u16string out, const char* errors = nullptr) {
    return {name, d, std::move(in), errors, std::move(out)};
}
// Fixes errors to null, so the row expects an exception. Rows that name a handler go through ok(),
// since their outcome is text.
DecodeCase bad(const char* name, Decoder d, std::string in, const char* reason, Zv_ssize_t start, Zv_ssize_t end) {
    return {name, d, std::move(in), nullptr, u"", reason, start, end};
}

// The three decoders share one signature, so a single test body can run all of the tables below.
constexpr Decoder kEsc = ZvUnicodeUCS2_DecodeUnicodeEscape;
constexpr Decoder kRaw = ZvUnicodeUCS2_DecodeRawUnicodeEscape;
constexpr Decoder kInternal = _ZvUnicode_DecodeUnicodeInternal;

class EscapeDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(EscapeDecode, Table) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const DecodeCase& c = GetParam();
    // The length is passed explicitly, so zero bytes inside the input reach the decoder as data.
    ZvObject* s = c.decode(c.input.data(), (Zv_ssize_t)c.input.size(), c.errors);
    if (!c.reason) {
        if (!s) {
            // The pending exception is taken just to name it in the message. FAIL() also returns,
            // so units_of is not reached with a null result.
            Raised r;
            take_error(r);
            FAIL() << c.name << ": " << r.cls << ": " << r.text;
        }
        EXPECT_EQ(units_of(s), c.units) << c.name;
        return;
    }
    // Must stop here on an unexpected result: with no exception pending, the checks below would
    // have nothing to describe.
    ASSERT_EQ(s, nullptr) << c.name;
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "UnicodeDecodeError") << c.name;
    EXPECT_EQ(r.text, c.reason) << c.name;
    EXPECT_EQ(r.start, c.start) << c.name;
    EXPECT_EQ(r.end, c.end) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    UnicodeEscape, EscapeDecode,
    ::testing::Values(
        ok("plain", kEsc, "abc", u"abc"), ok("latin1 byte", kEsc, "\xe9", u"\u00e9"),
        ok("simple escapes", kEsc, "\\\\\\'\\\"\\b\\f\\t\\n\\r\\v\\a", u"\\'\"\b\f\t\n\r\v\a"),
        ok("continuation", kEsc, "a\\\nb", u"ab"),
        ok("octal", kEsc, "\\101", u"A"), ok("octal stops at three", kEsc, "\\1010", u"A0"),
        ok("short octal", kEsc, "\\7x", u"\ax"), ok("octal max", kEsc, "\\777", u"\u01ff"),
        ok("unknown escape kept", kEsc, "\\8\\q", u"\\8\\q"),
        ok("hex", kEsc, "\\x41\\u20ac\\U0001F600", u"A\u20ac\xD83D\xDE00"),
        ok("top code point", kEsc, "\\U0010FFFF", u"\xDBFF\xDFFF"),
        ok("upper hex digits", kEsc, "\\xFf", u"\u00ff"),
        bad("backslash at end", kEsc, "ab\\", "\\ at end of string", 2, 3),
        bad("short hex", kEsc, "\\x4", "end of string in escape sequence", 0, 3),
        bad("short u", kEsc, "z\\u12", "end of string in escape sequence", 1, 5),
        bad("bad x digit", kEsc, "\\x4g", "truncated \\xXX escape", 0, 4),
        bad("bad u digit", kEsc, "\\u12G45", "truncated \\uXXXX escape", 0, 5),
        bad("bad U digit", kEsc, "\\U0000004z", "truncated \\UXXXXXXXX escape", 0, 10),
        bad("too large", kEsc, "\\U00110000", "illegal Unicode character", 0, 10),
        ok("replace bad digit", kEsc, "\\x4gz", u"\uFFFDz", "replace"),
        ok("ignore too large", kEsc, "a\\U00110000b", u"ab", "ignore"),
        ok("replace at end", kEsc, "a\\", u"a\uFFFD", "replace")));

INSTANTIATE_TEST_SUITE_P(
    RawUnicodeEscape, EscapeDecode,
    ::testing::Values(
        ok("u escape", kRaw, "\\u0041", u"A"), ok("U escape", kRaw, "\\U0001f600", u"\xD83D\xDE00"),
        ok("even run", kRaw, "\\\\u0041", u"\\\\u0041"), ok("odd run", kRaw, "\\\\\\u0041", u"\\\\A"),
        ok("other escapes kept", kRaw, "\\n\\x41", u"\\n\\x41"), ok("latin1 byte", kRaw, "\xff", u"\u00ff"),
        ok("trailing backslash", kRaw, "a\\", u"a\\"),
        bad("short u", kRaw, "\\u12", "truncated \\uXXXX", 0, 4),
        bad("bad digit", kRaw, "\\u12x4", "truncated \\uXXXX", 0, 4),
        bad("bad U digit", kRaw, "\\U1234567", "truncated \\uXXXX", 0, 9),
        bad("range from first of run", kRaw, "\\\\\\u1", "truncated \\uXXXX", 0, 5),
        bad("too large", kRaw, "\\U00110000", "\\Uxxxxxxxx out of range", 0, 10),
        ok("replace", kRaw, "\\u12x4", u"\uFFFDx4", "replace")));

// Each pair of bytes is one unit: 41 00 and AC 20 read low byte first give U+0041 and U+20AC. The
// explicit string lengths keep the zero bytes, which a plain literal would be cut at. With three
// bytes the third has no partner, hence the range 2, 3.
INSTANTIATE_TEST_SUITE_P(
    UnicodeInternal, EscapeDecode,
    ::testing::Values(ok("units in host order", kInternal, std::string("A\0\xac\x20", 4), u"A\u20ac"),
                      bad("odd byte", kInternal, std::string("A\0B", 3), "truncated input", 2, 3),
                      ok("odd byte replaced", kInternal, std::string("A\0B", 3), u"A\uFFFD", "replace"),
                      ok("empty", kInternal, "", u"")));

TEST(EscapeDecodeSingle, NamedEscapeWithoutCharacterDatabase) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // No charprops module here: the whole call fails, no handler is asked.
    EXPECT_EQ(ZvUnicodeUCS2_DecodeUnicodeEscape("\\N{BULLET}", 10, "replace"), nullptr);
    Raised r;
    take_error(r);
    // A plain UnicodeError, not the UnicodeDecodeError of the table rows, so no range is compared
    // here.
    EXPECT_EQ(r.cls, "UnicodeError");
    EXPECT_EQ(r.text, "\\N escapes not supported (can't load charprops module)");
}

// One input with the output expected from both encoders, so that their different choices stand
// side by side.
struct EncodeCase {
    std::u16string units;
    std::string escaped;
    std::string raw;
};

TEST(EscapeEncode, Table) {
    const EncodeCase cases[] = {
        {u"", "", ""},
        {u"abc'\"", "abc'\"", "abc'\""},
        {u"\\", "\\\\", "\\"},
        {u"\t\n\r", "\\t\\n\\r", "\t\n\r"},
        {u"\x01\x7f", "\\x01\\x7f", "\x01\x7f"},
        {u"\u00e9", "\\xe9", "\xe9"},
        {u"\u20ac", "\\u20ac", "\\u20ac"},
        {u"\xD83D\xDE00", "\\U0001f600", "\\U0001f600"},
        {u"\xD800", "\\ud800", "\\ud800"},
        {u"\xDC00\xD800", "\\udc00\\ud800", "\\udc00\\ud800"},
    };
    for (const EncodeCase& c : cases) {
        auto* u = reinterpret_cast<const ZvCodeUnit*>(c.units.data());
        Zv_ssize_t n = (Zv_ssize_t)c.units.size();
        EXPECT_EQ(bytes_of(ZvUnicodeUCS2_EncodeUnicodeEscape(u, n)), c.escaped);
        EXPECT_EQ(bytes_of(ZvUnicodeUCS2_EncodeRawUnicodeEscape(u, n)), c.raw);
        // Both round-trip through their decoder.
        EXPECT_EQ(units_of(ZvUnicodeUCS2_DecodeUnicodeEscape(c.escaped.data(), (Zv_ssize_t)c.escaped.size(), nullptr)),
                  c.units);
        // A bare backslash survives the raw round trip because no u or U follows it.
        EXPECT_EQ(units_of(ZvUnicodeUCS2_DecodeRawUnicodeEscape(c.raw.data(), (Zv_ssize_t)c.raw.size(), nullptr)),
                  c.units);
    }
}

TEST(EscapeEncode, NonStrArgument) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* b = ZvBytes_FromString("x");
    EXPECT_EQ(ZvUnicodeUCS2_AsUnicodeEscapeString(b), nullptr);
    // Taken before the next call, and into its own Raised, so the second check cannot pass on the
    // first call's error.
    Raised r1;
    take_error(r1);
    EXPECT_EQ(r1.cls, "TypeError");
    EXPECT_EQ(ZvUnicodeUCS2_AsRawUnicodeEscapeString(b), nullptr);
    Raised r2;
    take_error(r2);
    EXPECT_EQ(r2.cls, "TypeError");
    Zv_DECREF(b);
}

}  // namespace
