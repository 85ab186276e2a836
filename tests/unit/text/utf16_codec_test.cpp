// UTF-16 and UTF-32: byte-order selection and the mark, surrogates, truncated input whole
// and stateful, the word fast path at every alignment, and the encoders.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec_test_util.hpp"
#include "text_test_util.hpp"
#include "zelvan.h"

using zvtest::bytes_of;
using zvtest::Raised;
using zvtest::take_error;
using zvtest::units_of;

namespace {

// One row for either width. A null reason means success, and the test compares units, final byte
// order and, for stateful rows, the bytes consumed; otherwise it compares the error's text and
// range. The builders ok and bad fill in the matching half.
struct Case {
    const char* name;
    int width;  // 2: UTF-16, 4: UTF-32
    std::string input;
    // In the rows, -1 reads little-endian, 0 looks for a mark and falls back to big-endian, and
    // other values such as 1 and 7 read big-endian.
    int order_in;            // byte order passed in
    bool stateful;
    const char* errors;
    std::u16string units;    // expected when reason is null
    // What the decoder leaves in the caller's variable. Starting from 0, the bytes FF FE turn it
    // into -1 and FE FF into 1; without a mark it stays 0.
    int order_out = 0;
    // Compared for stateful rows alone; elsewhere the decoder gets a null pointer in its place.
    Zv_ssize_t consumed = -1;
    const char* reason = nullptr;
    // Byte offsets, end exclusive: an odd third byte is reported as 2 to 3.
    Zv_ssize_t start = -1, end = -1;
};

// Leaves reason at its null default, which is what marks the row as a success.
Case ok(const char* name, int width, std::string in, int order_in, std::u16string out, int order_out,
        bool stateful = false, Zv_ssize_t consumed = -1, const char* errors = nullptr) {
    return {name, width, std::move(in), order_in, stateful, errors, std::move(out), order_out, consumed};
}
// Decodes with order 0 and no handler name, so an unmarked input is read big-endian: D8 00 is the
// unit D800.
Case bad(const char* name, int width, std::string in, bool stateful, const char* reason, Zv_ssize_t start,
         Zv_ssize_t end) {
    Case c{name, width, std::move(in), 0, stateful, nullptr, u""};
    c.reason = reason;
    c.start = start;
    c.end = end;
    return c;
}
// Takes numbers because the inputs are full of zero bytes, at which a string built from a plain
// literal would end.
std::string B(std::initializer_list<int> v) {
    std::string s;
    for (int b : v) s.push_back((char)b);
    return s;
}

class WideDecode : public ::testing::TestWithParam<Case> {};

TEST_P(WideDecode, Table) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const Case& c = GetParam();
    int order = c.order_in;
    // No byte count can be -7, so a stateful row passes only if the decoder really wrote the
    // value.
    Zv_ssize_t consumed = -7;
    // Both decoders have the same signature, so one call serves both widths.
    auto decode = c.width == 2 ? ZvUnicodeUCS2_DecodeUTF16Stateful : ZvUnicodeUCS2_DecodeUTF32Stateful;
    ZvObject* s = decode(c.input.data(), (Zv_ssize_t)c.input.size(), c.errors, &order,
                         c.stateful ? &consumed : nullptr);
    if (!c.reason) {
        if (!s) {
            Raised r;
            take_error(r);
            FAIL() << c.name << ": " << r.cls << ": " << r.text;
        }
        EXPECT_EQ(units_of(s), c.units) << c.name;
        EXPECT_EQ(order, c.order_out) << c.name;
        if (c.stateful) EXPECT_EQ(consumed, c.consumed) << c.name;
        return;
    }
    ASSERT_EQ(s, nullptr) << c.name;
    // A failed decode must leave the caller's order as it was passed in.
    EXPECT_EQ(order, c.order_in) << c.name;
    EXPECT_EQ(consumed, -7) << c.name;
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "UnicodeDecodeError") << c.name;
    EXPECT_EQ(r.text, c.reason) << c.name;
    EXPECT_EQ(r.start, c.start) << c.name;
    EXPECT_EQ(r.end, c.end) << c.name;
}

// The same bytes can wait or fail. A high surrogate at the end is left over in stateful mode, with
// 2 of 4 bytes consumed after an A, but is an error over its 2 bytes otherwise. A mark is removed
// only when order 0 asked for detection; with -1 it comes out as U+FEFF.
INSTANTIATE_TEST_SUITE_P(
    Utf16, WideDecode,
    ::testing::Values(
        ok("le mark", 2, B({0xFF, 0xFE, 0x41, 0}), 0, u"A", -1),
        ok("be mark", 2, B({0xFE, 0xFF, 0, 0x41}), 0, u"A", 1),
        ok("no mark", 2, B({0, 0x41}), 0, u"A", 0),
        ok("requested le keeps mark", 2, B({0xFF, 0xFE, 0x41, 0}), -1, u"\uFEFF" u"A", -1),
        ok("other order value is big", 2, B({0, 0x41}), 7, u"A", 7),
        ok("later mark is a character", 2, B({0, 0x41, 0xFE, 0xFF}), 0, u"A\uFEFF", 0),
        ok("pair", 2, B({0xD8, 0x3D, 0xDE, 0}), 1, u"\xD83D\xDE00", 1),
        ok("stateful odd byte", 2, B({0, 0x41, 0x42}), 0, u"A", 0, true, 2),
        // A pair split between chunks: its first half, and a byte of the second, wait.
        ok("stateful high at end", 2, B({0, 0x41, 0xD8, 0}), 0, u"A", 0, true, 2),
        ok("stateful high and one byte", 2, B({0, 0x41, 0xD8, 0, 0xDC}), 0, u"A", 0, true, 2),
        ok("replace lone high", 2, B({0xD8, 0, 0, 0x41}), 1, u"\uFFFD" u"A", 1, false, -1, "replace"),
        bad("lone high", 2, B({0xD8, 0, 0, 0x41}), false, "illegal UTF-16 surrogate", 0, 2),
        bad("lone low", 2, B({0xDC, 0, 0, 0x41}), false, "illegal encoding", 0, 2),
        // Any surrogate with nothing after it is cut short, a low one too.
        bad("low at end", 2, B({0xDC, 0}), false, "unexpected end of data", 0, 2),
        bad("high at end", 2, B({0xD8, 0}), false, "unexpected end of data", 0, 2),
        bad("high then one byte", 2, B({0xD8, 0, 0xDC}), false, "unexpected end of data", 0, 3),
        bad("odd byte", 2, B({0, 0x41, 0x42}), false, "truncated data", 2, 3)));

// Values above FFFF are split into pairs: 0x20000 less 0x10000 is 0x10000, whose upper ten bits
// are 0x40, giving D840 DC00. The value 0x110000 is the first one out of range. A single surrogate
// value passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Utf32, WideDecode,
    ::testing::Values(
        ok("be mark", 4, B({0, 0, 0xFE, 0xFF, 0, 0, 0, 0x41}), 0, u"A", 1),
        ok("le mark", 4, B({0xFF, 0xFE, 0, 0, 0x41, 0, 0, 0}), 0, u"A", -1),
        ok("pair", 4, B({0, 1, 0, 0}), 0, u"\xD800\xDC00", 0),
        ok("surrogate value kept", 4, B({0, 0, 0xD8, 0}), 0, u"\xD800", 0),
        ok("le astral only", 4, B({0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0x10, 0}), -1,
           u"\xD800\xDC00\xD840\xDC00\xDBC0\xDC00", -1),
        ok("stateful six bytes", 4, B({0, 0, 0, 0x41, 0, 0}), 1, u"A", 1, true, 4),
        ok("replace too large", 4, B({0, 0x11, 0, 0, 0, 0, 0, 0x42}), 1, u"\uFFFD" u"B", 1, false, -1, "replace"),
        bad("too large", 4, B({0, 0x11, 0, 0}), false, "codepoint not in range(0x110000)", 0, 4),
        bad("truncated", 4, B({0, 0, 0, 0x41, 0, 0}), false, "truncated data", 4, 6)));

TEST(Utf16Decode, WordPathAtEveryAlignmentAndStopUnit) {
    // Long runs through the four-units-a-word path, with a unit of 0x8000 or more (and a
    // surrogate pair) placed at each position, in both orders and from every alignment.
    std::u16string text;
    // The largest unit is 0x20 + 39 * 37 = 1475, well below 0x8000, so the base text has no unit
    // that stops the fast path.
    for (int i = 0; i < 40; ++i) text.push_back((char16_t)(0x20 + i * 37 % 0x7FFF));
    // A step of 3 against four units a word puts the special unit at each of the four places in a
    // word. The bound keeps t[at + 1] inside the text.
    for (size_t at = 0; at + 1 < text.size(); at += 3) {
        std::u16string t = text;
        t[at] = 0x8123;
        // The neighbours probe the high-bit test: 0x7FFF is the largest unit that passes it, and
        // 0x00FF fails it only if its bytes are taken in the wrong order.
        t[at + 1] = at % 2 ? 0x00FF : 0x7FFF;
        for (int order : {-1, 1}) {
            // An explicit order writes no mark, so the 40 units take 80 bytes, which fit in buf
            // even at shift 7.
            std::string enc = bytes_of(ZvUnicodeUCS2_EncodeUTF16(reinterpret_cast<const ZvCodeUnit*>(t.data()),
                                                                 (Zv_ssize_t)t.size(), nullptr, order));
            for (int shift = 0; shift < 8; ++shift) {
                alignas(8) char buf[128];
                std::memcpy(buf + shift, enc.data(), enc.size());
                // Set again for each call because the decoder receives it by pointer.
                int bo = order;
                EXPECT_EQ(units_of(ZvUnicodeUCS2_DecodeUTF16(buf + shift, (Zv_ssize_t)enc.size(), nullptr, &bo)), t)
                    << "at " << at << " order " << order << " shift " << shift;
            }
        }
    }
}

// Order 0 writes a mark and then big-endian data; -1 and 1 write no mark. In UTF-32 a proper pair
// is joined: D83D DE00 gives 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600. The reversed pair does not
// join and takes four bytes for each unit.
TEST(WideEncode, Table) {
    struct Row {
        std::u16string units;
        int order;
        std::string utf16, utf32;
    } rows[] = {
        {u"", 0, B({0xFE, 0xFF}), B({0, 0, 0xFE, 0xFF})},
        {u"A", -1, B({0x41, 0}), B({0x41, 0, 0, 0})},
        {u"A", 1, B({0, 0x41}), B({0, 0, 0, 0x41})},
        {u"\xD800", 1, B({0xD8, 0}), B({0, 0, 0xD8, 0})},
        {u"\xD83D\xDE00", 1, B({0xD8, 0x3D, 0xDE, 0}), B({0, 1, 0xF6, 0})},
        {u"\xDE00\xD83D", -1, B({0, 0xDE, 0x3D, 0xD8}), B({0, 0xDE, 0, 0, 0x3D, 0xD8, 0, 0})},
        {u"\u20ac", 0, B({0xFE, 0xFF, 0x20, 0xAC}), B({0, 0, 0xFE, 0xFF, 0, 0, 0x20, 0xAC})},
    };
    for (const Row& r : rows) {
        auto* u = reinterpret_cast<const ZvCodeUnit*>(r.units.data());
        EXPECT_EQ(bytes_of(ZvUnicodeUCS2_EncodeUTF16(u, (Zv_ssize_t)r.units.size(), nullptr, r.order)), r.utf16);
        EXPECT_EQ(bytes_of(ZvUnicodeUCS2_EncodeUTF32(u, (Zv_ssize_t)r.units.size(), nullptr, r.order)), r.utf32);
    }
}

}  // namespace
