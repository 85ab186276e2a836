// Latin-1 and ASCII under the inline-handled errors names and registered handlers (bytes
// and str replacements, a handler that goes back), and the decimal encoder.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "codec_test_util.hpp"
#include "text_test_util.hpp"
#include "zelvan.h"

using zvtest::bytes_of;
using zvtest::Raised;
using zvtest::take_error;
using zvtest::units_of;

namespace {

// Gives a view without copying, so the string must outlive the call that uses the pointer.
const ZvCodeUnit* U(const std::u16string& s) { return reinterpret_cast<const ZvCodeUnit*>(s.data()); }

TEST(SingleByteDecode, Latin1AndAscii) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    std::string all;
    std::u16string wide;
    for (int i = 0; i < 256; ++i) {
        // Byte i and unit i have the same value, so this one pair of strings serves as input and
        // expectation for Latin-1 and, up to 127, for ASCII.
        all.push_back((char)i);
        wide.push_back((char16_t)i);
    }
    EXPECT_EQ(units_of(ZvUnicodeUCS2_DecodeLatin1(all.data(), 256, nullptr)), wide);
    // Starts at an odd offset with a short length, covering bytes 3 to 7 rather than an even start
    // and a long run.
    EXPECT_EQ(units_of(ZvUnicodeUCS2_DecodeLatin1(all.data() + 3, 5, nullptr)), wide.substr(3, 5));
    EXPECT_EQ(units_of(ZvUnicodeUCS2_DecodeASCII(all.data(), 128, nullptr)), wide.substr(0, 128));
    // One byte gives the shared one-unit str.
    ZvObject* a = ZvUnicodeUCS2_DecodeLatin1("\xe9", 1, nullptr);
    ZvObject* b = ZvUnicodeUCS2_DecodeLatin1("\xe9", 1, nullptr);
    // Identity, not equality: both calls must return the same object. Each result still carries a
    // reference of its own to release.
    EXPECT_EQ(a, b);
    Zv_DECREF(a);
    Zv_DECREF(b);

    EXPECT_EQ(ZvUnicodeUCS2_DecodeASCII("ab\x80", 3, nullptr), nullptr);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "UnicodeDecodeError");
    EXPECT_EQ(r.text, "ordinal not in range(128)");
    EXPECT_EQ(r.start, 2);
    EXPECT_EQ(r.end, 3);
    // Each undecodable byte gets its own replacement. The literal is split before "b" because b is
    // a hex digit and would otherwise be taken into the \xff escape.
    EXPECT_EQ(units_of(ZvUnicodeUCS2_DecodeASCII("a\x80\xff" "b", 4, "replace")), u"a\uFFFD\uFFFD" u"b");
    EXPECT_EQ(units_of(ZvUnicodeUCS2_DecodeASCII("a\x80\xff" "b", 4, "ignore")), u"ab");
    // The byte is added to 0xDC00, so 0xFF becomes U+DCFF. The surrogateescape row of the encoder
    // table goes the opposite way.
    EXPECT_EQ(units_of(ZvUnicodeUCS2_DecodeASCII("\xff", 1, "surrogateescape")), u"\xDCFF");
}

// The same input and errors name are run through both encoders. The unnamed namespace keeps this
// type apart from the EncodeCase in the escape codec tests.
struct EncodeCase {
    std::u16string units;
    const char* errors;
    std::string latin1;  // "!" + start,end when the call must fail
    std::string ascii;
};

TEST(SingleByteEncode, InlineErrors) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // Neighbouring units that cannot be encoded are reported as one range, "!1,4" for three of
    // them, yet "replace" still writes one "?" per unit. U+00E9 tells the encoders apart: Latin-1
    // copies it, while ASCII fails or writes "&#233;", its decimal value. U+DCE9 under
    // surrogateescape gives back byte E9 even from the ASCII encoder, although that lies above its
    // limit.
    const EncodeCase cases[] = {
        {u"", nullptr, "", ""},
        {u"ab\u00e9", nullptr, "ab\xe9", "!2,3"},
        {u"a\u0100\u0101\u0102b", nullptr, "!1,4", "!1,4"},
        {u"a\u0100\u0101\u0102b", "replace", "a???b", "a???b"},
        {u"\u00e9\u0100", "replace", "\xe9?", "??"},
        {u"a\u0100b", "ignore", "ab", "ab"},
        {u"\u0100", "xmlcharrefreplace", "&#256;", "&#256;"},
        {u"x\u00e9\uffff\x09", "xmlcharrefreplace", "x\xe9&#65535;\x09", "x&#233;&#65535;\x09"},
        {u"\u20ac", "backslashreplace", "\\u20ac", "\\u20ac"},
        {u"\xDCE9", "surrogateescape", "\xe9", "\xe9"},  // bytes replacements go in as they are
    };
    for (const EncodeCase& c : cases) {
        // The limit is the first value the encoder cannot take; it selects the encoder, the
        // expected column and the reason text.
        for (int limit : {256, 128}) {
            const std::string& want = limit == 256 ? c.latin1 : c.ascii;
            ZvObject* b = limit == 256 ? ZvUnicodeUCS2_EncodeLatin1(U(c.units), (Zv_ssize_t)c.units.size(), c.errors)
                                       : ZvUnicodeUCS2_EncodeASCII(U(c.units), (Zv_ssize_t)c.units.size(), c.errors);
            // An empty expectation is a success that yields no bytes, not a failure marker.
            if (want.empty() || want[0] != '!') {
                EXPECT_EQ(bytes_of(b), want);
                continue;
            }
            EXPECT_EQ(b, nullptr);
            Raised r;
            take_error(r);
            EXPECT_EQ(r.cls, "UnicodeEncodeError");
            EXPECT_EQ(r.text, limit == 256 ? "ordinal not in range(256)" : "ordinal not in range(128)");
            // The range is rebuilt as "start,end" to compare it with the text after the "!".
            EXPECT_EQ(std::to_string(r.start) + "," + std::to_string(r.end), want.substr(1));
        }
    }
}

// Shared by back_to_start and counting. The fixture sets it to 0 before each test, so tests that
// use those handlers must run in SingleByteHandlers.
int g_calls = 0;

// A handler answers with a replacement and the position to go on from. Here that is seven bytes
// for one failing range, resuming at its end.
ZvObject* five_bytes(ZvObject*, ZvObject* exc) {
    Zv_ssize_t end;
    ZvUnicodeEncodeError_GetEnd(exc, &end);
    return zvtest::pair_of(ZvBytes_FromString("<12345>"), end);
}
// The replacement itself contains U+0100, which neither Latin-1 nor ASCII can encode.
ZvObject* wide_str(ZvObject*, ZvObject* exc) {
    Zv_ssize_t end;
    ZvUnicodeEncodeError_GetEnd(exc, &end);
    return zvtest::pair_of(ZvUnicode_FromString("ok\xc4\x80"), end);  // "ok" U+0100
}
// The first call answers "[" and goes back to the start; later ones answer "]" at the end.
ZvObject* back_to_start(ZvObject*, ZvObject* exc) {
    ++g_calls;
    // Answering 0 on each call would make the encoder meet the same unit forever; the counter ends
    // that after one restart.
    if (g_calls == 1) return zvtest::pair_of(ZvUnicode_FromString("["), 0);
    Zv_ssize_t end;
    ZvUnicodeEncodeError_GetEnd(exc, &end);
    return zvtest::pair_of(ZvUnicode_FromString("]"), end);
}
// Answers "#" at the end of the range, counting its calls.
ZvObject* counting(ZvObject*, ZvObject* exc) {
    ++g_calls;
    Zv_ssize_t end;
    ZvUnicodeEncodeError_GetEnd(exc, &end);
    return zvtest::pair_of(ZvUnicode_FromString("#"), end);
}
// Six units in place of one, more than a decimal output buffer sized by the input has room for.
ZvObject* long_str(ZvObject*, ZvObject* exc) {
    Zv_ssize_t end;
    ZvUnicodeEncodeError_GetEnd(exc, &end);
    return zvtest::pair_of(ZvUnicode_FromString("123456"), end);
}
ZvObject* gives_bytes(ZvObject*, ZvObject* exc) {
    Zv_ssize_t end;
    ZvUnicodeEncodeError_GetEnd(exc, &end);
    return zvtest::pair_of(ZvBytes_FromString("7"), end);
}

// The entries have static storage because handlers are registered by their address, which must
// stay valid while the registry can call them.
ZvMethodEntry kFiveBytes = {"five_bytes", five_bytes, METH_ONE_ARG, nullptr};
ZvMethodEntry kWideStr = {"wide_str", wide_str, METH_ONE_ARG, nullptr};
ZvMethodEntry kBackToStart = {"back_to_start", back_to_start, METH_ONE_ARG, nullptr};
ZvMethodEntry kCounting = {"counting", counting, METH_ONE_ARG, nullptr};
ZvMethodEntry kLongStr = {"long_str", long_str, METH_ONE_ARG, nullptr};
ZvMethodEntry kGivesBytes = {"gives_bytes", gives_bytes, METH_ONE_ARG, nullptr};

class SingleByteHandlers : public ::testing::Test {
protected:
    // Gives each test a registry of its own, so the "t-" names registered in one test are not
    // carried into another.
    void SetUp() override {
        if (!zvtest::exceptions_ready()) GTEST_SKIP() << "exception classes unavailable";
        registry_ = std::make_unique<zvtest::PrivateRegistry>();
        g_calls = 0;
    }
    // Also runs after a skip in SetUp, when registry_ is still null; resetting a null pointer does
    // nothing.
    void TearDown() override { registry_.reset(); }
    std::unique_ptr<zvtest::PrivateRegistry> registry_;
};

TEST_F(SingleByteHandlers, Replacements) {
    zvtest::register_handler("t-five", &kFiveBytes);
    zvtest::register_handler("t-wide", &kWideStr);
    zvtest::register_handler("t-back", &kBackToStart);
    std::u16string one = u"a\u0100b";
    // Three units become nine bytes, so the output has to grow beyond one byte per unit.
    EXPECT_EQ(bytes_of(ZvUnicodeUCS2_EncodeLatin1(U(one), 3, "t-five")), "a<12345>b");
    // A str replacement with a unit the encoder cannot take fails for the run's first unit.
    std::u16string run = u"a\u0100\u0101b";
    EXPECT_EQ(ZvUnicodeUCS2_EncodeLatin1(U(run), 4, "t-wide"), nullptr);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "UnicodeEncodeError");
    EXPECT_EQ(r.text, "ordinal not in range(256)");
    EXPECT_EQ(r.start, 1);
    EXPECT_EQ(r.end, 2);
    // Position 0 once: the whole input is encoded again after the replacement.
    EXPECT_EQ(bytes_of(ZvUnicodeUCS2_EncodeASCII(U(one), 3, "t-back")), "a[a]b");
    // The first call restarts at 0, so "a" is written again and U+0100 fails a second time; the
    // second call resumes at 2, where "b" follows.
    EXPECT_EQ(g_calls, 2);
}

TEST(DecimalEncode, Table) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // Digits of other scripts become ASCII digits (U+0661 to "1", U+0966 to "0"), and white space
    // such as a tab or U+2003 becomes a plain space. Other Latin-1 characters pass through as
    // their byte, so U+00B5 is accepted although it is no digit.
    struct Row {
        std::u16string units;
        std::string out;
    } rows[] = {
        {u"\u0661\u0662", "12"}, {u" -3.5e\u2003", " -3.5e "}, {u"\u00b5", "\xb5"},
        {u"\u096612", "012"}, {u"\t\n", "  "}, {u"", ""},
    };
    for (const Row& row : rows) {
        char buf[32];
        // Filled with a visible character so that the comparison also depends on the encoder
        // writing its own terminator: stray Z's would follow the text otherwise.
        std::memset(buf, 'Z', sizeof buf);
        ASSERT_EQ(ZvUnicodeUCS2_EncodeDecimal(U(row.units), (Zv_ssize_t)row.units.size(), buf, nullptr), 0);
        EXPECT_EQ(std::string(buf), row.out);
    }
    char buf[8];
    std::u16string bad = u"1\u0100";
    EXPECT_EQ(ZvUnicodeUCS2_EncodeDecimal(U(bad), 2, buf, nullptr), -1);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "UnicodeEncodeError");
    EXPECT_EQ(r.text, "invalid decimal Unicode string");
    EXPECT_EQ(r.start, 1);
    EXPECT_EQ(r.end, 2);
    std::u16string two = u"\u0100\u0101";
    ASSERT_EQ(ZvUnicodeUCS2_EncodeDecimal(U(two), 2, buf, "replace"), 0);
    EXPECT_EQ(std::string(buf), "??");
    ASSERT_EQ(ZvUnicodeUCS2_EncodeDecimal(U(two), 2, buf, "ignore"), 0);
    EXPECT_EQ(std::string(buf), "");
    // A null output buffer is refused with a TypeError, before any question of unencodable units
    // arises.
    EXPECT_EQ(ZvUnicodeUCS2_EncodeDecimal(U(two), 2, nullptr, nullptr), -1);
    Raised r2;
    take_error(r2);
    EXPECT_EQ(r2.cls, "TypeError");
}

TEST_F(SingleByteHandlers, DecimalHandlers) {
    zvtest::register_handler("t-count", &kCounting);
    zvtest::register_handler("t-long", &kLongStr);
    zvtest::register_handler("t-bytes", &kGivesBytes);
    std::u16string two = u"\u0100\u0101";
    char buf[8];
    // One call per unencodable unit, also when they follow each other.
    ASSERT_EQ(ZvUnicodeUCS2_EncodeDecimal(U(two), 2, buf, "t-count"), 0);
    EXPECT_EQ(std::string(buf), "##");
    EXPECT_EQ(g_calls, 2);
    // Longer than the caller's buffer can hold: refused, nothing written past it.
    char small[3] = {'Z', 'Z', 'Z'};
    EXPECT_EQ(ZvUnicodeUCS2_EncodeDecimal(U(two), 2, small, "t-long"), -1);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "ValueError");
    std::u16string one = u"\u0100";
    char four[4];
    // "&#256;" takes six bytes for a single unit, so the built-in handler meets the same limit as
    // a registered one.
    EXPECT_EQ(ZvUnicodeUCS2_EncodeDecimal(U(one), 1, four, "xmlcharrefreplace"), -1);
    Raised r2;
    take_error(r2);
    EXPECT_EQ(r2.cls, "ValueError");
    // One byte would fit, so the refusal is about the type: this encoder takes str replacements,
    // whereas the Latin-1 and ASCII encoders accept bytes as well.
    EXPECT_EQ(ZvUnicodeUCS2_EncodeDecimal(U(one), 1, four, "t-bytes"), -1);
    Raised r3;
    take_error(r3);
    EXPECT_EQ(r3.cls, "TypeError");
    EXPECT_EQ(r3.text, "error handler should return unicode");
}

}  // namespace
