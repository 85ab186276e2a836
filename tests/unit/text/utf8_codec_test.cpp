// The UTF-8 codec: valid, truncated and invalid sequences under each built-in handler,
// stateful decoding, the word-at-a-time ASCII path, and encoding with lone surrogates.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "codec_test_util.hpp"
#include "text_test_util.hpp"
#include "zelvan.h"

using zvtest::bytes_of;
using zvtest::Raised;
using zvtest::take_error;
using zvtest::units_of;

namespace {

// One input under one handler: either the decoded units, or the error that escapes
// (its class, reason and range as the codec reported them).
struct DecodeCase {
    // A std::string, so an input may hold a zero byte, provided its row gives the length
    // explicitly.
    std::string input;
    // Null behaves like "strict" in these rows.
    const char* errors;
    std::u16string units;      // expected result when cls is null
    const char* cls = nullptr;  // expected error class
    const char* reason = "";
    // Byte offsets into the input, end exclusive.
    Zv_ssize_t start = -1, end = -1;
};

// Leaves cls null, which sends the row down the success branch of the test.
DecodeCase ok(std::string in, const char* errors, std::u16string out) { return {std::move(in), errors, std::move(out)}; }
DecodeCase bad(std::string in, const char* errors, const char* reason, Zv_ssize_t start, Zv_ssize_t end) {
    return {std::move(in), errors, u"", "UnicodeDecodeError", reason, start, end};
}

class Utf8Decode : public ::testing::TestWithParam<DecodeCase> {};

// Success and failure rows share the call. The exception check comes first because failure rows
// read the raised object's class, text and range.
TEST_P(Utf8Decode, Table) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const DecodeCase& c = GetParam();
    ZvObject* s = ZvUnicode_DecodeUTF8(c.input.data(), (Zv_ssize_t)c.input.size(), c.errors);
    if (!c.cls) {
        // Handled before units_of, which would say no more than that the result is null; this way
        // the message shows the error that was raised.
        if (!s) {
            Raised r;
            take_error(r);
            FAIL() << r.cls << ": " << r.text;
        }
        EXPECT_EQ(units_of(s), c.units);
        return;
    }
    // An assertion, not an expectation: had decoding succeeded, there would be no error to take
    // and compare.
    ASSERT_EQ(s, nullptr);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, c.cls);
    EXPECT_EQ(r.text, c.reason);
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.end, c.end);
}

// Covers the smallest and largest values by length: C2 80 and DF BF are U+0080 and U+07FF, E0 A0
// 80 is U+0800, and F4 8F BF BF is U+10FFFF, which comes out as the pair DBFF DFFF.
INSTANTIATE_TEST_SUITE_P(
    Valid, Utf8Decode,
    ::testing::Values(ok("", nullptr, u""), ok("abc", nullptr, u"abc"), ok(std::string("a\0b", 3), nullptr, std::u16string(u"a\0b", 3)),
                      ok("\xc2\x80\xdf\xbf", nullptr, u"\u0080\u07ff"),
                      ok("\xe0\xa0\x80\xe2\x82\xac\xef\xbf\xbf", "strict", u"\u0800\u20ac\uffff"),
                      ok("\xf0\x90\x80\x80", nullptr, u"\xD800\xDC00"),
                      ok("\xf4\x8f\xbf\xbf", nullptr, u"\xDBFF\xDFFF"),
                      ok("x\xf0\x9f\x98\x80y", nullptr, u"x\xD83D\xDE00y")));

// The lead byte fixes the length of the range. A wrong continuation byte gives "invalid data"; a
// well-formed sequence whose value is overlong, a surrogate or too large gives "illegal encoding".
// Missing bytes are noticed before wrong ones: F0 41 at the end is cut short, though 41 could
// never continue it.
INSTANTIATE_TEST_SUITE_P(
    StrictErrors, Utf8Decode,
    ::testing::Values(bad("\x80", nullptr, "unexpected code byte", 0, 1),
                      bad("ab\xbf", "strict", "unexpected code byte", 2, 3),
                      bad("\xfe", nullptr, "unexpected code byte", 0, 1),
                      bad("\xc0\x80", nullptr, "illegal encoding", 0, 2),
                      bad("\xc1\xbf", nullptr, "illegal encoding", 0, 2),
                      bad("\xc0\x41", nullptr, "invalid data", 0, 2),
                      bad("\xe0\x80\x80", nullptr, "illegal encoding", 0, 3),
                      bad("\xed\xa0\x80", nullptr, "illegal encoding", 0, 3),
                      bad("\xe2\x41\x82", nullptr, "invalid data", 0, 3),
                      bad("\xf0\x80\x80\x80", nullptr, "illegal encoding", 0, 4),
                      bad("\xf4\x90\x80\x80", nullptr, "illegal encoding", 0, 4),
                      bad("\xf0\x90\x41\x80", nullptr, "invalid data", 0, 4),
                      bad("\xf8\x88\x80\x80\x80", nullptr, "unsupported Unicode code range", 0, 5),
                      bad("\xfc\x84\x80\x80\x80\x80", nullptr, "unsupported Unicode code range", 0, 6),
                      // Cut short by the end: the bad range is the rest of the input.
                      bad("\xf8", nullptr, "unexpected end of data", 0, 1),
                      bad("a\xe2\x82", nullptr, "unexpected end of data", 1, 3),
                      bad("a\xf0\x41", nullptr, "unexpected end of data", 1, 3),
                      bad("\xc3", nullptr, "unexpected end of data", 0, 1)));

// With replace and ignore the A in C0 41 disappears along with the bad lead byte. With
// surrogateescape a byte becomes DC00 plus its value, so C0 gives DCC0, and decoding resumes at
// the A. A six-byte FC sequence takes several calls: four bytes first, then the remaining two as
// errors of their own.
INSTANTIATE_TEST_SUITE_P(
    Handlers, Utf8Decode,
    ::testing::Values(
        // The whole range becomes one marker, whatever byte failed the test.
        ok("\xc0\x41z", "replace", u"\uFFFDz"), ok("a\x80\x80" "b", "replace", u"a\uFFFD\uFFFD" u"b"),
        ok("a\xe2\x82", "replace", u"a\uFFFD"), ok("\xed\xa0\x80!", "replace", u"\uFFFD!"),
        ok("a\xc0\x41z\xff", "ignore", u"az"), ok("\xf8\x88\x80\x80\x80.", "ignore", u"."),
        // surrogateescape stops at the first ASCII byte and at four bytes per call.
        ok("\xc0\x41", "surrogateescape", u"\xDCC0" u"A"),
        ok("\xed\xa0\x80", "surrogateescape", u"\xDCED\xDCA0\xDC80"),
        ok("\xfc\x84\x80\x80\x80\x81", "surrogateescape", u"\xDCFC\xDC84\xDC80\xDC80\xDC80\xDC81"),
        ok("a\xe2\x82", "surrogateescape", u"a\xDCE2\xDC82"),
        ok("\xff\xfe", "surrogateescape", u"\xDCFF\xDCFE"),
        // surrogatepass takes an encoded surrogate and nothing else.
        ok("\xed\xa0\x80", "surrogatepass", u"\xD800"), ok("\xed\xbf\xbfx", "surrogatepass", u"\xDFFFx"),
        bad("\xed\xa0\x41", "surrogatepass", "invalid data", 0, 3),
        bad("\xc0\x80", "surrogatepass", "illegal encoding", 0, 2)));

// The name is looked up when the first error occurs, so a misspelt handler goes unnoticed on valid
// input. The first expectation records that.
TEST(Utf8DecodeSingle, UnknownHandlerNameIsALookupError) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    EXPECT_EQ(units_of(ZvUnicode_DecodeUTF8("fine", 4, "no-such-handler")), u"fine");
    EXPECT_EQ(ZvUnicode_DecodeUTF8("\xff", 1, "no-such-handler"), nullptr);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "LookupError");
    EXPECT_EQ(r.text, "unknown error handler name 'no-such-handler'");
}

struct StatefulCase {
    std::string input;
    std::u16string units;
    // Bytes taken by this call; the caller must present the rest again with the next chunk.
    Zv_ssize_t consumed;
};

class Utf8Stateful : public ::testing::TestWithParam<StatefulCase> {};

// No error is expected in these rows: an unfinished sequence at the end is left alone instead of
// being reported.
TEST_P(Utf8Stateful, LeavesAnIncompleteTail) {
    const StatefulCase& c = GetParam();
    Zv_ssize_t consumed = -7;
    ZvObject* s = ZvUnicode_DecodeUTF8Stateful(c.input.data(), (Zv_ssize_t)c.input.size(), nullptr, &consumed);
    EXPECT_EQ(units_of(s), c.units);
    EXPECT_EQ(consumed, c.consumed);
}

// The lead byte alone decides whether to wait. F8 is held back with 0 consumed, although the
// strict rows show that even its full five bytes are rejected.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Stateful,
                         ::testing::Values(StatefulCase{"", u"", 0}, StatefulCase{"\xe2\x82", u"", 0},
                                           StatefulCase{"A\xe2\x82", u"A", 1}, StatefulCase{"\xf8", u"", 0},
                                           StatefulCase{"ab\xf0\x9f\x98", u"ab", 2},
                                           StatefulCase{"\xe2\x82\xac", u"\u20ac", 3}));

// Input placed at every offset of an aligned buffer, with a non-ASCII character at every
// position, crosses the word-at-a-time path at each alignment and boundary.
TEST(Utf8DecodeSingle, AsciiWordPathAtEveryAlignment) {
    // Large enough for the worst case: offset 7 plus 40 characters, one of which takes two bytes,
    // is 48. The alignment makes offset the true distance from a word boundary.
    alignas(8) char buffer[80];
    for (int offset = 0; offset < 8; ++offset) {
        // One below, at and one above one and two eight-byte words, then a run of five words.
        for (int len : {1, 7, 8, 9, 15, 16, 17, 40}) {
            // The round with -1 has no special character and is pure ASCII.
            for (int special = -1; special < len; ++special) {
                std::string text;
                std::u16string want;
                for (int i = 0; i < len; ++i) {
                    if (i == special) {
                        text += "\xc3\xa9";
                        want += u'\u00e9';
                    } else {
                        text += (char)('a' + i % 26);
                        want += (char16_t)('a' + i % 26);
                    }
                }
                // No terminator is written, and bytes of earlier rounds may follow, so the decoder
                // has to stop by the given length.
                std::memcpy(buffer + offset, text.data(), text.size());
                ZvObject* s = ZvUnicode_DecodeUTF8(buffer + offset, (Zv_ssize_t)text.size(), nullptr);
                ASSERT_EQ(units_of(s), want) << offset << " " << len << " " << special;
            }
        }
    }
}

// Handlers written in C for the protocol cases.
ZvObject* g_seen_exception = nullptr;
// Shared by new_input and remember, which act differently on their first call; a test using either
// must set it to 0 beforehand.
int g_calls = 0;

// A negative position counts from the end of the input: -1 in three bytes means 2.
ZvObject* resume_before_last(ZvObject*, ZvObject*) { return zvtest::pair_of(ZvUnicode_FromString("x"), -1); }
// The size is read before the reference from GetObject is released. Returning the size itself as
// the position is legal and ends decoding.
ZvObject* resume_at_end(ZvObject*, ZvObject* exc) {
    ZvObject* obj = ZvUnicodeDecodeError_GetObject(exc);
    Zv_ssize_t n = ZvBytes_GET_SIZE(obj);
    Zv_DECREF(obj);
    return zvtest::pair_of(ZvUnicode_FromString("x"), n);
}
// A pair of the right shape whose first item is bytes, which a decoding handler may not return.
ZvObject* returns_bytes(ZvObject*, ZvObject*) { return zvtest::pair_of(ZvBytes_FromString("x"), 1); }
// Has the right length but is not a tuple.
ZvObject* returns_list(ZvObject*, ZvObject*) { return ZvList_New(2); }
// Has the right first two items but one too many. The tuple keeps its own references, so s and n
// are released here.
ZvObject* returns_three(ZvObject*, ZvObject*) {
    ZvObject* s = ZvUnicode_FromString("x");
    ZvObject* n = ZvLong_FromSsize_t(1);
    ZvObject* t = ZvTuple_Pack(3, s, n, n);
    Zv_DECREF(s);
    Zv_DECREF(n);
    return t;
}
// One beyond the last legal position of the three-byte input used below; 3 itself would be
// accepted.
ZvObject* past_the_end(ZvObject*, ZvObject*) { return zvtest::pair_of(ZvUnicode_FromString(""), 4); }
// Adding the length 3 to -4 still leaves -1, which is why the error message names -1 and not the
// value returned here.
ZvObject* before_the_start(ZvObject*, ZvObject*) { return zvtest::pair_of(ZvUnicode_FromString(""), -4); }
// Swaps the input for b"ok\xffgo" and resumes at position 2 of it.
ZvObject* new_input(ZvObject*, ZvObject* exc) {
    ++g_calls;
    if (g_calls == 1) {
        ZvObject* fresh = ZvBytes_FromStringAndSize("ok\xffgo", 5);
        auto* u = reinterpret_cast<ZvUnicodeErrorInstance*>(exc);
        // The old input is released and fresh moves into the exception, which now owns it; hence
        // no release of fresh in this function.
        Zv_XDECREF(u->object);
        u->object = fresh;
        // The position refers to the new input, where index 2 is the FF byte, so a second error
        // and a second call follow.
        return zvtest::pair_of(ZvUnicode_FromString("["), 2);
    }
    Zv_ssize_t end;
    ZvUnicodeDecodeError_GetEnd(exc, &end);
    return zvtest::pair_of(ZvUnicode_FromString("]"), end);
}
// Records the exception object of each call and answers "?".
ZvObject* remember(ZvObject*, ZvObject* exc) {
    ++g_calls;
    if (g_calls == 1) {
        g_seen_exception = exc;
        // Holds the exception beyond this call. Without the reference the address could be reused,
        // and comparing pointers in later calls would mean nothing. The test releases it.
        Zv_INCREF(exc);
    } else {
        EXPECT_EQ(exc, g_seen_exception);
    }
    Zv_ssize_t end;
    ZvUnicodeDecodeError_GetEnd(exc, &end);
    return zvtest::pair_of(ZvUnicode_FromString("?"), end);
}

// These entries live at namespace scope, so the addresses passed to register_handler stay valid
// after a test body has returned.
ZvMethodEntry kResumeBeforeLast = {"resume_before_last", resume_before_last, METH_ONE_ARG, nullptr};
ZvMethodEntry kResumeAtEnd = {"resume_at_end", resume_at_end, METH_ONE_ARG, nullptr};
ZvMethodEntry kReturnsBytes = {"returns_bytes", returns_bytes, METH_ONE_ARG, nullptr};
ZvMethodEntry kReturnsList = {"returns_list", returns_list, METH_ONE_ARG, nullptr};
ZvMethodEntry kReturnsThree = {"returns_three", returns_three, METH_ONE_ARG, nullptr};
ZvMethodEntry kPastTheEnd = {"past_the_end", past_the_end, METH_ONE_ARG, nullptr};
ZvMethodEntry kBeforeTheStart = {"before_the_start", before_the_start, METH_ONE_ARG, nullptr};
ZvMethodEntry kNewInput = {"new_input", new_input, METH_ONE_ARG, nullptr};
ZvMethodEntry kRemember = {"remember", remember, METH_ONE_ARG, nullptr};

// Gives each test a registry of its own, so handlers registered under test names do not reach
// other tests. The encoding test further down uses it too.
class Utf8Protocol : public ::testing::Test {
protected:
    void SetUp() override {
        if (!zvtest::exceptions_ready()) GTEST_SKIP() << "exception classes unavailable";
        // Created only after the readiness check. On a skip the pointer stays null, and resetting
        // it in TearDown does nothing.
        registry_ = std::make_unique<zvtest::PrivateRegistry>();
    }
    void TearDown() override { registry_.reset(); }
    std::unique_ptr<zvtest::PrivateRegistry> registry_;
};

// Both handlers answer x for the bad byte 0 of three. Position 2 skips a and decodes b, giving xb;
// position 3 is the end, so x is the whole result.
TEST_F(Utf8Protocol, HandlerPositionDecidesWhereDecodingResumes) {
    zvtest::register_handler("t-before-last", &kResumeBeforeLast);
    zvtest::register_handler("t-at-end", &kResumeAtEnd);
    // ("x", -1): resume at the last byte, which is decoded normally.
    EXPECT_EQ(units_of(ZvUnicode_DecodeUTF8("\x80" "ab", 3, "t-before-last")), u"xb");
    EXPECT_EQ(units_of(ZvUnicode_DecodeUTF8("\x80" "ab", 3, "t-at-end")), u"x");
}

// The same name is registered again for each row, and the new entry has to take effect. The first
// three rows have the wrong shape; the last two are proper pairs whose position falls outside 0 to
// 3.
TEST_F(Utf8Protocol, BadHandlerResults) {
    struct Row {
        ZvMethodEntry* entry;
        const char* cls;
        const char* text;
    } rows[] = {
        {&kReturnsBytes, "TypeError", "decoding error handler must return (str, int) tuple"},
        {&kReturnsList, "TypeError", "decoding error handler must return (str, int) tuple"},
        {&kReturnsThree, "TypeError", "decoding error handler must return (str, int) tuple"},
        {&kPastTheEnd, "IndexError", "position 4 from error handler out of bounds"},
        {&kBeforeTheStart, "IndexError", "position -1 from error handler out of bounds"},
    };
    for (const Row& row : rows) {
        zvtest::register_handler("t-bad", row.entry);
        EXPECT_EQ(ZvUnicode_DecodeUTF8("a\xff" "b", 3, "t-bad"), nullptr) << row.entry->name;
        Raised r;
        take_error(r);
        EXPECT_EQ(r.cls, row.cls) << row.entry->name;
        EXPECT_EQ(r.text, row.text) << row.entry->name;
    }
}

// The first call adds [ and moves to the FF in the new bytes, so ok is never decoded. The second
// adds ] and resumes at 3, which leaves go.
TEST_F(Utf8Protocol, HandlerMayReplaceTheInput) {
    g_calls = 0;
    zvtest::register_handler("t-new-input", &kNewInput);
    // First error at byte 0 of the old input; decoding goes on in "ok\xffgo" at 2.
    EXPECT_EQ(units_of(ZvUnicode_DecodeUTF8("\x80zzzzzz", 7, "t-new-input")), u"[]go");
    EXPECT_EQ(g_calls, 2);
}

// The input has errors at 0, at 2 to 4 and at 5, with a and b between them. All three calls must
// see one exception object, updated in place with the new range and reason.
TEST_F(Utf8Protocol, OneExceptionObjectPerCall) {
    g_calls = 0;
    g_seen_exception = nullptr;
    zvtest::register_handler("t-remember", &kRemember);
    EXPECT_EQ(units_of(ZvUnicode_DecodeUTF8("\x80" "a\xc0\x80" "b\xe2", 6, "t-remember")), u"?a?b?");
    EXPECT_EQ(g_calls, 3);
    ASSERT_NE(g_seen_exception, nullptr);
    // The last error updated the shared object: "unexpected end of data" over [5, 6).
    auto* u = reinterpret_cast<ZvUnicodeErrorInstance*>(g_seen_exception);
    EXPECT_EQ(zvtest::text_of(u->reason), "unexpected end of data");
    EXPECT_EQ(u->start, 5);
    EXPECT_EQ(u->end, 6);
    // Gives back the reference taken by remember and leaves the global null.
    Zv_CLEAR(g_seen_exception);
}

// ---- Encoding ---------------------------------------------------------------------------

struct EncodeCase {
    std::u16string units;
    // Null behaves like "strict" here as well.
    const char* errors;
    std::string bytes;          // expected when cls is null
    const char* cls = nullptr;
    const char* text = "";      // reason, or message of a TypeError
    // Positions count code units of the input, not bytes of the output.
    Zv_ssize_t start = -1, end = -1;
};

class Utf8Encode : public ::testing::TestWithParam<EncodeCase> {};

// Mirrors the decoding test: a null cls selects the comparison of bytes, anything else the
// comparison of the raised error.
TEST_P(Utf8Encode, Table) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const EncodeCase& c = GetParam();
    ZvObject* b = ZvUnicode_EncodeUTF8(reinterpret_cast<const ZvCodeUnit*>(c.units.data()),
                                       (Zv_ssize_t)c.units.size(), c.errors);
    if (!c.cls) {
        if (!b) {
            Raised r;
            take_error(r);
            FAIL() << r.cls << ": " << r.text;
        }
        EXPECT_EQ(bytes_of(b), c.bytes);
        return;
    }
    ASSERT_EQ(b, nullptr);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, c.cls);
    EXPECT_EQ(r.text, c.text);
    EXPECT_EQ(r.start, c.start);
    EXPECT_EQ(r.end, c.end);
}

EncodeCase enc_ok(std::u16string u, const char* errors, std::string b) { return {std::move(u), errors, std::move(b)}; }
// The reported range is the single unit at the given index, even when another lone surrogate
// follows it.
EncodeCase enc_surrogate(std::u16string u, const char* errors, Zv_ssize_t at) {
    return {std::move(u), errors, "", "UnicodeEncodeError", "surrogates not allowed", at, at + 1};
}

// surrogateescape turns DC80 to DCFF back into the bytes 80 to FF, so DC41 is outside its range
// and the original error escapes. The number 55296 is 0xD800 in decimal. For surrogatepass, D800
// is written in the ordinary three-byte form ED A0 80.
INSTANTIATE_TEST_SUITE_P(
    Cases, Utf8Encode,
    ::testing::Values(
        enc_ok(u"", nullptr, ""), enc_ok(u"abc", nullptr, "abc"), enc_ok(u"\u007f\u0080", nullptr, "\x7f\xc2\x80"),
        enc_ok(u"\u07ff\u0800\uffff", nullptr, "\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf"),
        enc_ok(u"\xD800\xDC00", nullptr, "\xf0\x90\x80\x80"), enc_ok(u"\xDBFF\xDFFF", nullptr, "\xf4\x8f\xbf\xbf"),
        // Lone surrogates: at the end, before a non-surrogate, and a low one alone.
        enc_surrogate(u"a\xD800", nullptr, 1), enc_surrogate(u"\xD800" u"b", "strict", 0),
        enc_surrogate(u"ab\xDC00", nullptr, 2), enc_surrogate(u"\xDC00\xD800", nullptr, 0),
        enc_ok(u"a\xD800", "surrogatepass", "a\xed\xa0\x80"),
        enc_ok(u"\xD800" u"b\xDFFF", "surrogatepass", "\xed\xa0\x80" "b\xed\xbf\xbf"),
        enc_ok(u"\xDC80x\xDCFF", "surrogateescape", "\x80x\xff"),
        enc_surrogate(u"\xDC41", "surrogateescape", 0),
        // The text handlers give ASCII strs, copied byte for byte.
        enc_ok(u"a\xDC00" u"b", "ignore", "ab"), enc_ok(u"\xD800", "replace", "?"),
        enc_ok(u"\xD800", "xmlcharrefreplace", "&#55296;"),
        enc_ok(u"a\xD800" u"b", "backslashreplace", "a\\ud800b")));

ZvObject* five_bytes(ZvObject*, ZvObject*) { return zvtest::pair_of(ZvBytes_FromString("12345"), 1); }
// Position 0 lies before the failing unit at index 1. If the encoder obeyed it, a and the
// surrogate would come round again without end.
ZvObject* four_bytes_far(ZvObject*, ZvObject*) { return zvtest::pair_of(ZvBytes_FromString("1234"), 0); }
// The two source bytes are one character, U+00E9, so the text has length 1 but is not ASCII. Its
// position 2 is valid, which leaves the text as the cause of the error.
ZvObject* wide_text(ZvObject*, ZvObject*) { return zvtest::pair_of(ZvUnicode_FromString("\xc3\xa9"), 2); }
ZvMethodEntry kWideText = {"wide_text", wide_text, METH_ONE_ARG, nullptr};
ZvMethodEntry kFiveBytes = {"five_bytes", five_bytes, METH_ONE_ARG, nullptr};
ZvMethodEntry kFourBytesFar = {"four_bytes_far", four_bytes_far, METH_ONE_ARG, nullptr};

TEST_F(Utf8Protocol, EncodeReplacementLimits) {
    zvtest::register_handler("t-five", &kFiveBytes);
    zvtest::register_handler("t-four", &kFourBytesFar);
    // The surrogate is followed by b, not by a low surrogate, so it stands alone and calls the
    // handler once per encode.
    const ZvCodeUnit units[] = {'a', 0xD800, 'b'};
    // A replacement longer than the four bytes kept for its unit grows the output.
    EXPECT_EQ(bytes_of(ZvUnicode_EncodeUTF8(units, 3, "t-five")), "a12345b");
    // The position returned is checked but not used: encoding goes on after the unit.
    EXPECT_EQ(bytes_of(ZvUnicode_EncodeUTF8(units, 3, "t-four")), "a1234b");
    // Text beyond ASCII is not taken as a replacement.
    zvtest::register_handler("t-wide", &kWideText);
    EXPECT_EQ(ZvUnicode_EncodeUTF8(units, 3, "t-wide"), nullptr);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "TypeError");
    EXPECT_EQ(r.text, "error handler should have returned bytes");
}

// Compares the encoder with a plainly built string at 300 units, at both neighbours and far
// beyond, so a switch of buffers must not change the bytes.
TEST(Utf8EncodeSingle, StackAndHeapBuffersAgree) {
    for (Zv_ssize_t n : {299, 300, 301, 1000}) {
        std::u16string text;
        std::string want;
        for (Zv_ssize_t i = 0; i < n; ++i) {
            // Mixes units of three, one and two bytes, an average of two: 300 units give 600
            // bytes.
            char16_t u = i % 3 == 0 ? u'\u20ac' : i % 3 == 1 ? u'z' : u'\u00e9';
            text += u;
            want += u == u'z' ? "z" : u == u'\u00e9' ? "\xc3\xa9" : "\xe2\x82\xac";
        }
        EXPECT_EQ(bytes_of(ZvUnicode_EncodeUTF8(reinterpret_cast<const ZvCodeUnit*>(text.data()), n, nullptr)),
                  want)
            << n;
    }
}

// Replacements of six bytes for one unit, on the stack buffer, across its end and on the heap.
TEST(Utf8EncodeSingle, LongReplacementsGrowEitherBuffer) {
    // Odd positions need six bytes and even ones three, an average of 4.5, which is more than four
    // a unit: 200 units give 900 bytes where four each would be 800. With n = 1 there is no
    // surrogate at all.
    for (Zv_ssize_t n : {1, 150, 199, 200, 201, 299, 300, 301, 1000}) {
        std::u16string text;
        std::string want;
        for (Zv_ssize_t i = 0; i < n; ++i) {
            text += i % 2 ? u'\xD800' : u'\u20ac';
            want += i % 2 ? "\\ud800" : "\xe2\x82\xac";
        }
        EXPECT_EQ(bytes_of(ZvUnicode_EncodeUTF8(reinterpret_cast<const ZvCodeUnit*>(text.data()), n,
                                                "backslashreplace")),
                  want)
            << n;
    }
}

// ASCII runs of every length around other units cross the four-units-a-word path.
TEST(Utf8EncodeSingle, AsciiRunsOfEveryLength) {
    // Runs of 0 to 11 cover none, one and two full groups of four with each possible remainder, on
    // both sides of the two-byte character.
    for (int before = 0; before < 12; ++before) {
        for (int after = 0; after < 12; ++after) {
            std::u16string text(before, u'a');
            text += u'\u00e9';
            text += std::u16string(after, u'b');
            // The largest unit that still takes one byte; it lengthens the second run by one.
            text += u'\x7f';
            std::string want = std::string(before, 'a') + "\xc3\xa9" + std::string(after, 'b') + "\x7f";
            ASSERT_EQ(bytes_of(ZvUnicode_EncodeUTF8(reinterpret_cast<const ZvCodeUnit*>(text.data()),
                                                    (Zv_ssize_t)text.size(), nullptr)),
                      want)
                << before << " " << after;
        }
    }
}

// A wrong type is refused with an error and the argument stays the caller's, so b is still
// released here.
TEST(Utf8EncodeSingle, AsUTF8StringWantsAStr) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* b = ZvBytes_FromString("x");
    EXPECT_EQ(ZvUnicode_AsUTF8String(b), nullptr);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "TypeError");
    EXPECT_EQ(r.text, "bad argument type for built-in operation");
    Zv_DECREF(b);
}

}  // namespace
