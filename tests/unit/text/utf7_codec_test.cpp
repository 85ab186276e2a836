// UTF-7: shift sequences, surrogates inside them, padding, the stateful back-off, and the
// encoder's choice of direct characters under its two switches.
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

// A row expects units when reason is null, otherwise a UnicodeDecodeError with that reason and
// byte range. The range of a shift-sequence error starts at its plus sign, not at the faulty
// character.
struct Case {
    std::string input;
    const char* errors;
    std::u16string units;
    const char* reason = nullptr;
    Zv_ssize_t start = -1, end = -1;
};

class Utf7Decode : public ::testing::TestWithParam<Case> {};

TEST_P(Utf7Decode, Table) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const Case& c = GetParam();
    ZvObject* s = ZvUnicode_DecodeUTF7(c.input.data(), (Zv_ssize_t)c.input.size(), c.errors);
    if (!c.reason) {
        if (!s) {
            Raised r;
            take_error(r);
            FAIL() << c.input << ": " << r.cls << ": " << r.text;
        }
        EXPECT_EQ(units_of(s), c.units) << c.input;
        return;
    }
    ASSERT_EQ(s, nullptr) << c.input;
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "UnicodeDecodeError");
    EXPECT_EQ(r.text, c.reason) << c.input;
    EXPECT_EQ(r.start, c.start) << c.input;
    EXPECT_EQ(r.end, c.end) << c.input;
}

// Six bits come from each base64 character. AGE gives 18 bits: 0x0061, which is a, and two zero
// bits of padding. AGF leaves 01 there and is refused, while AGEA leaves eight bits, enough for
// another character, and counts as partial. Input that ends inside a sequence passes if just zero
// padding is left, as in +AGE.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf7Decode,
    ::testing::Values(
        Case{"a+-b", nullptr, u"a+b"}, Case{"ab+", nullptr, u"ab"}, Case{"+AGE-", nullptr, u"a"},
        Case{"+AGE.", nullptr, u"a."}, Case{"+AGE", nullptr, u"a"}, Case{"\x01~\\", nullptr, u"\x01~\\"},
        Case{"+2D3cAA-", nullptr, u"\xD83D\xDC00"}, Case{"+AOkAYQ-", nullptr, u"\u00e9a"},
        Case{"+AGEA-", nullptr, u"", "partial character in shift sequence", 0, 6},
        Case{"+AGF-", nullptr, u"", "non-zero padding bits in shift sequence", 0, 5},
        Case{"x\xe9", nullptr, u"", "unexpected special character", 1, 2},
        Case{"+2D0-", nullptr, u"", "second surrogate missing at end of shift sequence", 0, 5},
        Case{"+2D0AYQ-", nullptr, u"", "second surrogate missing", 0, 7},
        Case{"+3AA-", nullptr, u"", "unexpected second surrogate", 0, 4},
        Case{"a+AGEA", nullptr, u"", "unterminated shift sequence", 1, 6},
        Case{"+2D0-+AGE-", "replace", u"\uFFFD" u"a"},
        Case{"x\xe9y", "replace", u"x\uFFFDy"}, Case{"x\xe9y", "ignore", u"xy"}));

// An open sequence is given back whole, from its plus sign. In x+AGEAYQ two characters are already
// complete, yet the result is x with 1 byte consumed, so the next chunk must start again at the
// plus.
TEST(Utf7DecodeSingle, StatefulBacksOffTheShiftSequence) {
    struct Row {
        std::string in;
        std::u16string out;
        Zv_ssize_t consumed;
    } rows[] = {{"a+AG", u"a", 1}, {"ab+", u"ab", 2}, {"+AGE-b", u"ab", 6}, {"x+AGEAYQ", u"x", 1}, {"", u"", 0}};
    for (const Row& r : rows) {
        Zv_ssize_t consumed = -1;
        EXPECT_EQ(units_of(ZvUnicode_DecodeUTF7Stateful(r.in.data(), (Zv_ssize_t)r.in.size(), nullptr, &consumed)),
                  r.out)
            << r.in;
        EXPECT_EQ(consumed, r.consumed) << r.in;
    }
}

// The closing minus is written only where the reader needs it. After +AOk an a would be read as
// base64, so a minus precedes it; a full stop ends the sequence by itself. A literal minus needs
// the extra one, since the first is swallowed as the terminator.
TEST(Utf7Encode, Table) {
    struct Row {
        std::u16string units;
        // With 0, characters such as ! or a space are written directly; set_o at 1 forces the
        // first into base64 and ws at 1 the second.
        int set_o, ws;
        std::string out;
    } rows[] = {
        {u"+", 0, 0, "+-"},
        {u"\u00e9", 0, 0, "+AOk-"},
        {u"\u00e9a", 0, 0, "+AOk-a"},
        {u"\u00e9.", 0, 0, "+AOk."},
        {u"\u00e9-", 0, 0, "+AOk--"},
        {u"! x", 0, 0, "! x"},
        {u"!", 1, 0, "+ACE-"},
        {u" ", 0, 1, "+ACA-"},
        {u"~\\", 0, 0, "+AH4AXA-"},
        {u"\xD83D\xDC00", 0, 0, "+2D3cAA-"},
        {u"", 0, 0, ""},
    };
    for (const Row& r : rows) {
        std::string got = bytes_of(ZvUnicode_EncodeUTF7(reinterpret_cast<const ZvCodeUnit*>(r.units.data()),
                                                        (Zv_ssize_t)r.units.size(), r.set_o, r.ws, nullptr));
        EXPECT_EQ(got, r.out);
        // What the encoder writes decodes back to the same units.
        EXPECT_EQ(units_of(ZvUnicode_DecodeUTF7(got.data(), (Zv_ssize_t)got.size(), nullptr)), r.units);
    }
}

}  // namespace
