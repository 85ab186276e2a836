// TextIOWrapper over an in-memory buffer: newline modes for reading and writing, line
// buffering, the encoding fast paths and the byte-order mark, reading in chunks, positions
// (tell/seek round trips over multi-byte text), the state errors, and output that a failed
// buffer write keeps for the next flush.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "_io/textio.hpp"
#include "io/io_fixtures.hpp"
#include "io/io_support.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"
#include "zv_io.h"

using zvtest::call;
using zvtest::make_membuffer;
using zvtest::make_text;
using zvtest::membuffer_data;
using zvtest::outcome;
using zvtest::repr_of;

namespace {

// Makes the test codecs available and owns the objects a test creates, so that an ASSERT that
// returns early still gets them released in TearDown().
class TextIOTest : public ::testing::Test {
protected:
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        ASSERT_TRUE(zvtest::io_types_ready());
        codecs_ = std::make_unique<zvtest::FixtureCodecs>();
    }
    void TearDown() override {
        // The streams go before the codecs, since a wrapper may still hold an encoder or decoder
        // that came from them.
        for (ZvObject* o : owned_) Zv_DECREF(o);
        owned_.clear();
        codecs_.reset();
    }
    // Takes over the caller's reference and returns the same pointer, which the caller must not
    // release. A null is reported as a failure but not stored, because TearDown() releases each
    // entry without a null check. The test goes on after that, so a caller that needs the object
    // has to check it.
    ZvObject* keep(ZvObject* o) {
        EXPECT_NE(o, nullptr) << outcome(nullptr);
        if (o) owned_.push_back(o);
        return o;
    }
    // A text stream over a new buffer holding data; the buffer is returned through *buf.
    ZvObject* stream(const std::string& data, const char* encoding, const char* newline = nullptr,
                     ZvObject** buf = nullptr, int line_buffering = 0, const char* errors = nullptr) {
        // Buffer and wrapper are both kept, so the pointer in *buf stays valid until TearDown()
        // and a test can look at the bytes at any time.
        ZvObject* b = keep(make_membuffer(data));
        if (buf) *buf = b;
        return keep(make_text(b, encoding, errors, newline, line_buffering));
    }
    // Sets how much the wrapper asks of its buffer at a time. Small values put chunk borders
    // inside characters and line endings. The tests call it before the first read, so that the
    // first chunk already has this size.
    static void set_chunk(ZvObject* t, long n) {
        ZvObject* v = ZvLong_FromLong(n);
        EXPECT_EQ(ZvObject_SetAttrString(t, "_CHUNK_SIZE", v), 0) << outcome(nullptr);
        Zv_DECREF(v);
    }
    // Reads on from the current position without seeking, unlike the StringIO helper of the same
    // kind, and stops at the end, at an error, or after 50 lines with a "<runaway>" mark.
    static std::string all_lines(ZvObject* t) {
        std::string out;
        for (int i = 0; i < 50; ++i) {
            std::string line = call(t, "readline");
            if (line.empty() || line[0] == '!') return out + line;
            if (i) out += "|";
            out += line;
        }
        return out + "<runaway>";
    }

private:
    std::unique_ptr<zvtest::FixtureCodecs> codecs_;
    std::vector<ZvObject*> owned_;
};

struct ReadCase {
    const char* newline;  // nullptr for None
    const char* lines;
};

TEST_F(TextIOTest, ReadsLinesInEachNewlineModeAtEveryChunkSize) {
    // All rows read "a\r\nb\rc\nd". With "\r" the line ends right after \r, so the \n of the pair
    // opens the next line. With "\r\n" just the full pair counts, and "b\rc\nd" stays whole. None
    // turns each ending into \n, while "" splits at the same places but returns the endings
    // unchanged.
    const ReadCase cases[] = {
        {nullptr, "a\n|b\n|c\n|d"},
        {"", "a\r\n|b\r|c\n|d"},
        {"\r", "a\r|\nb\r|c\nd"},
        {"\n", "a\r\n|b\rc\n|d"},
        {"\r\n", "a\r\n|b\rc\nd"},
    };
    for (const ReadCase& c : cases) {
        // Chunks of 1 and 2 bytes separate the \r from its \n ("a\r" then "\nb"), so the reader
        // has to see the next character before it decides between one ending and two. Chunk 3
        // keeps the pair together but cuts elsewhere, and 8192 takes the text in one go.
        for (long chunk : {8192L, 1L, 2L, 3L}) {
            ZvObject* t = stream("a\r\nb\rc\nd", "utf-8", c.newline);
            set_chunk(t, chunk);
            EXPECT_EQ(all_lines(t), c.lines)
                << repr_of(zvtest::str(c.newline ? c.newline : "None")) << " chunk " << chunk;
        }
    }
    ZvObject* t = stream("a\r\nb\rc\n", "utf-8");
    EXPECT_EQ(call(t, "read"), "a\nb\nc\n");
    // The tuple has a fixed order, not the order of appearance: \r\n comes first in the text but
    // last here.
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(t, "newlines")), "('\\r', '\\n', '\\r\\n')");
}

struct WriteCase {
    const char* newline;
    const char* bytes;
};

TEST_F(TextIOTest, WritesLineEndingsOfTheNewlineMode) {
    // The "\r" and "\r\n" rows are the ones that change the bytes; the other three expect \n to
    // pass through as it is.
    const WriteCase cases[] = {
        {nullptr, "x\ny"}, {"", "x\ny"}, {"\n", "x\ny"}, {"\r", "x\ry"}, {"\r\n", "x\r\ny"},
    };
    for (const WriteCase& c : cases) {
        ZvObject* buf;
        ZvObject* t = stream("", "utf-8", c.newline, &buf);
        // The count is of the characters given, so it stays 3 in "\r\n" mode, where four bytes are
        // written.
        EXPECT_EQ(call(t, "write", "s", "x\ny"), "3");
        // A short write waits in the wrapper, and the buffer sees nothing before flush().
        EXPECT_EQ(membuffer_data(buf), "");
        EXPECT_EQ(call(t, "flush"), "None");
        EXPECT_EQ(membuffer_data(buf), c.bytes) << repr_of(zvtest::str(c.newline ? c.newline : "None"));
    }
}

TEST_F(TextIOTest, LineBufferingFlushesOnAnyLineEnd) {
    ZvObject* buf;
    ZvObject* t = stream("", "utf-8", nullptr, &buf, 1);
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(t, "line_buffering")), "True");
    EXPECT_EQ(call(t, "write", "s", "ab"), "2");
    EXPECT_EQ(membuffer_data(buf), "");
    // A lone \r is enough to trigger the flush, although it is not the mode's own ending and is
    // not translated. The "ab" still waiting goes out first, which gives "aba\rb".
    EXPECT_EQ(call(t, "write", "s", "a\rb"), "3");
    EXPECT_EQ(membuffer_data(buf), "aba\rb");
    // Line buffering also calls flush() on the buffer itself, once for each write that contains a
    // line end. The first write, "ab", had none.
    EXPECT_EQ(zvtest::membuffer_flushes(buf), 1);
    EXPECT_EQ(call(t, "write", "s", "\n"), "1");
    EXPECT_EQ(zvtest::membuffer_flushes(buf), 2);
}

struct EncodeCase {
    const char* encoding;
    const char* errors;
    const char* text;
    // A std::string rather than a C string, because UTF-16 output contains zero bytes.
    std::string bytes;  // or "!..." for the expected error
};

TEST_F(TextIOTest, EncodesWithFastPathsAndEncoderObjects) {
    // The e acute is two bytes in UTF-8, the single byte e9 in Latin-1, and not encodable in
    // ASCII, where the error mode decides between "?" and an exception. The UTF-16 row has 2 bytes
    // of mark plus 2 for each letter, 6 in all. Its literal is split after \xfe because the
    // following "a" is a hex digit and would be read as part of the escape.
    const EncodeCase cases[] = {
        {"utf-8", nullptr, "h\xc3\xa9\xe2\x82\xac", "h\xc3\xa9\xe2\x82\xac"},
        {"slow-utf-8", nullptr, "h\xc3\xa9", "h\xc3\xa9"},
        {"latin-1", nullptr, "h\xc3\xa9", "h\xe9"},
        {"ascii", "replace", "h\xc3\xa9", "h?"},
        {"ascii", "strict", "h\xc3\xa9", "!UnicodeEncodeError"},
        {"utf-16", nullptr, "ab", std::string("\xff\xfe" "a\0b\0", 6)},
    };
    for (const EncodeCase& c : cases) {
        ZvObject* buf;
        ZvObject* t = stream("", c.encoding, nullptr, &buf, 0, c.errors);
        std::string r = call(t, "write", "N", zvtest::str(c.text));
        // Encoding happens in write(), so a strict error shows in its result and not at the flush.
        // The error type alone is compared, and there is no output to check afterwards.
        if (c.bytes[0] == '!') {
            EXPECT_EQ(r.substr(0, c.bytes.size()), c.bytes) << c.encoding;
            continue;
        }
        EXPECT_EQ(call(t, "flush"), "None");
        EXPECT_EQ(membuffer_data(buf), c.bytes) << c.encoding;
        EXPECT_EQ(call(t, "seek", "i", 0), "0");
        // The "replace" row is the one with an errors value that gets this far. Its lost character
        // cannot come back, so reading gives "h?" instead of the original text.
        EXPECT_EQ(call(t, "read"), c.errors ? "h?" : c.text) << c.encoding;
    }
}

TEST_F(TextIOTest, ByteOrderMarkOnlyAtTheStartOfASeekableStream) {
    ZvObject* buf;
    ZvObject* t = stream("", "utf-16", nullptr, &buf);
    EXPECT_EQ(call(t, "write", "s", "a"), "1");
    EXPECT_EQ(call(t, "write", "s", "b"), "1");
    EXPECT_EQ(call(t, "flush"), "None");
    // The second write must go on with the same encoder state; a fresh start would put another
    // mark before b.
    EXPECT_EQ(membuffer_data(buf), std::string("\xff\xfe" "a\0b\0", 6));
    // Seeking back to 0 lets the mark be written again; anywhere else it is not.
    EXPECT_EQ(call(t, "seek", "i", 0), "0");
    EXPECT_EQ(call(t, "write", "s", "c"), "1");
    // The mark and c fill bytes 0 to 3, so position 4 is where b stood. Seeking there sends out c
    // first, and d then overwrites b without a mark.
    EXPECT_EQ(call(t, "seek", "i", 4), "4");
    EXPECT_EQ(call(t, "write", "s", "d"), "1");
    EXPECT_EQ(call(t, "flush"), "None");
    EXPECT_EQ(membuffer_data(buf), std::string("\xff\xfe" "c\0d\0", 6));

    ZvObject* mid = keep(make_membuffer("xyz"));
    // The buffer stands at 3 when the wrapper is built. That is not the start of the stream, so
    // the two bytes of "a" follow "xyz" with no mark.
    zvtest::membuffer_set_pos(mid, 3);
    ZvObject* t2 = keep(make_text(mid, "utf-16"));
    EXPECT_EQ(call(t2, "write", "s", "a"), "1");
    EXPECT_EQ(call(t2, "flush"), "None");
    EXPECT_EQ(membuffer_data(mid), std::string("xyza\0", 5));

    // The last flag makes the buffer unseekable. No mark is written even for the first text, and
    // tell() and seek() both refuse.
    ZvObject* pipe = keep(make_membuffer("", true, true, false));
    ZvObject* t3 = keep(make_text(pipe, "utf-16"));
    EXPECT_EQ(call(t3, "write", "s", "a"), "1");
    EXPECT_EQ(call(t3, "flush"), "None");
    EXPECT_EQ(membuffer_data(pipe), std::string("a\0", 2));
    EXPECT_EQ(call(t3, "tell"), "!IOError: underlying stream is not seekable");
    EXPECT_EQ(call(t3, "seek", "i", 0), "!IOError: underlying stream is not seekable");
}

TEST_F(TextIOTest, ReadSizesAndLineLimits) {
    ZvObject* t = stream("abcd\nefgh\nij", "utf-8");
    // With 3 bytes to a chunk, the reads below have to join pieces: "cd\n" and the 7 characters
    // "efgh\nij" both cross chunk borders.
    set_chunk(t, 3);
    EXPECT_EQ(call(t, "read", "i", 0), "");
    EXPECT_EQ(call(t, "readline", "i", 0), "");
    EXPECT_EQ(call(t, "readline", "i", 2), "ab");
    EXPECT_EQ(call(t, "readline"), "cd\n");
    EXPECT_EQ(call(t, "read", "i", 7), "efgh\nij");
    EXPECT_EQ(call(t, "read", "i", 7), "");
    EXPECT_EQ(call(t, "readline"), "");
    t = stream("abcd\nefgh\nij", "utf-8");
    set_chunk(t, 4);
    // The first chunk decodes "abcd" and hands out "ab". The following read() must start with the
    // leftover "cd" before it takes the rest from the buffer.
    EXPECT_EQ(call(t, "read", "i", 2), "ab");
    EXPECT_EQ(call(t, "read"), "cd\nefgh\nij");
    EXPECT_EQ(call(t, "read", "O", Zv_None), "");
    // The format "[]" builds an empty list, used here as a value that is not an integer.
    EXPECT_EQ(call(t, "read", "[]"), "!TypeError: integer argument expected, got 'list'");
}

TEST_F(TextIOTest, TellGivesPlainOffsetsAndCookies) {
    ZvObject* t = stream("abc", "latin-1");
    EXPECT_EQ(call(t, "tell"), "0");
    EXPECT_EQ(call(t, "read", "i", 2), "ab");
    EXPECT_EQ(call(t, "tell"), "2");
    // h, then e with acute accent (two bytes) and the euro sign (three).
    t = stream("h\xc3\xa9\xe2\x82\xacx", "utf-8");
    // Byte offsets after each character: 1 for h, plus 2 is 3, plus 3 is 6, plus 1 is 7. The whole
    // text is decoded with the first chunk, so tell() has to work back from characters handed out
    // to bytes, not report where the buffer stands.
    const char* expected[] = {"1", "3", "6", "7"};
    for (const char* e : expected) {
        ASSERT_EQ(call(t, "read", "i", 1).empty(), false);
        EXPECT_EQ(call(t, "tell"), e);
    }
}

TEST_F(TextIOTest, SeekToTellRoundTripsOverMultiByteText) {
    // e acute, euro sign, a surrogate pair (UTF-8 only: the UTF-16 decoder refuses a pair
    // split between two calls), CR LF and a lone CR under universal newlines.
    struct Text {
        const char* encoding;
        std::string data;
    };
    const std::string bmp = "h\xc3\xa9\xe2\x82\xac a\r\nb\rc\xc3\xa9z\n";
    const std::string astral = "h\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 a\r\nb\rc\xc3\xa9z\n";
    const Text texts[] = {{"utf-8", astral}, {"utf-16", bmp}, {"latin-1", "ab\r\ncd\re"}};
    for (const Text& text : texts) {
        std::string encoded = text.data;
        if (std::string(text.encoding) == "utf-16") {
            ZvObject* s = zvtest::str(text.data);
            // Byte order -1 gives little-endian output without a mark, so the mark is put in front
            // by hand. The copy uses the explicit size because the bytes contain zeros.
            ZvObject* b = ZvUnicodeUCS2_EncodeUTF16(ZvUnicode_AS_UNICODE(s), ZvUnicode_GET_SIZE(s), "strict", -1);
            encoded = std::string("\xff\xfe") + std::string(ZvBytes_AS_STRING(b), (size_t)ZvBytes_GET_SIZE(b));
            Zv_DECREF(s);
            Zv_DECREF(b);
        }
        // One read at the default chunk size gives the reference text. Newlines are already
        // translated in it, so n counts what read(k) counts and not the encoded bytes.
        ZvObject* whole = ZvObject_CallMethod(stream(encoded, text.encoding), "read", nullptr);
        ASSERT_NE(whole, nullptr) << outcome(nullptr);
        keep(whole);
        const Zv_ssize_t n = ZvUnicode_GET_SIZE(whole);
        // In the UTF-8 text, chunks of 5 cut the euro sign (bytes 3 to 5) and chunks of 2 cut the
        // e acute (bytes 1 and 2). In UTF-16, 5 is odd and cuts a two-byte unit. The decoder then
        // holds incomplete input when tell() is asked for a position.
        for (long chunk : {8192L, 5L, 2L}) {
            // Each split point is tried, with both ends included. At k = 4 the UTF-8 text is cut
            // between the two halves of its surrogate pair, a place that no plain byte offset can
            // describe.
            for (Zv_ssize_t k = 0; k <= n; ++k) {
                std::string where = std::string(text.encoding) + " chunk " + std::to_string(chunk) +
                                    " k=" + std::to_string(k);
                // A new stream for each k keeps chunk borders and decoder state independent of
                // earlier rounds.
                ZvObject* t = stream(encoded, text.encoding);
                set_chunk(t, chunk);
                ZvObject* head = keep(ZvObject_CallMethod(t, "read", "n", k));
                // The cookie is taken between the two reads. Head plus rest must still equal the
                // whole, which shows that tell() restores the decoder after working out the
                // position.
                ZvObject* cookie = keep(ZvObject_CallMethod(t, "tell", nullptr));
                ASSERT_NE(cookie, nullptr) << where;
                ZvObject* rest = keep(ZvObject_CallMethod(t, "read", nullptr));
                ZvObject* joined = keep(ZvUnicode_Concat(head, rest));
                EXPECT_EQ(ZvObject_RichCompareBool(joined, whole, ZV_CMP_EQUAL), 1) << where;
                // seek() returns the cookie it was given, and reading from there must produce the
                // same rest, whatever state the decoder was in.
                ZvObject* back = keep(ZvObject_CallMethod(t, "seek", "O", cookie));
                EXPECT_EQ(ZvObject_RichCompareBool(back, cookie, ZV_CMP_EQUAL), 1) << where;
                ZvObject* again = keep(ZvObject_CallMethod(t, "read", nullptr));
                EXPECT_EQ(ZvObject_RichCompareBool(again, rest, ZV_CMP_EQUAL), 1) << where;
            }
        }
    }
}

TEST_F(TextIOTest, CookieFieldsSurviveBuildingAndParsing) {
    // The rows reach the limits of the fields: a 64-bit position, 32-bit values of both signs, and
    // 255 for the last one. Negative values must come back with their sign and must not spill into
    // the neighbouring field.
    const zv::io::TextCookie cases[] = {
        {0, 0, 0, 0, 0},
        {12345, -7, 3, 2, 1},
        {INT64_MAX, INT32_MIN, INT32_MAX, INT32_MAX, 1},
        {-1, -1, -1, -1, 255},
    };
    for (const zv::io::TextCookie& c : cases) {
        ZvObject* v = zv::io::textiowrapper_build_cookie(&c);
        ASSERT_NE(v, nullptr);
        zv::io::TextCookie back{};
        ASSERT_EQ(zv::io::textiowrapper_parse_cookie(&back, v), 0);
        EXPECT_EQ(back.start_pos, c.start_pos);
        EXPECT_EQ(back.dec_flags, c.dec_flags);
        EXPECT_EQ(back.bytes_to_feed, c.bytes_to_feed);
        EXPECT_EQ(back.chars_to_skip, c.chars_to_skip);
        EXPECT_EQ(back.need_eof, c.need_eof);
        Zv_DECREF(v);
    }
    zv::io::TextCookie plain = {42, 0, 0, 0, 0};
    // When the other fields are zero the cookie equals the start position, which is why tell() can
    // give ordinary byte offsets.
    EXPECT_EQ(repr_of(zv::io::textiowrapper_build_cookie(&plain)), "42");
    zv::io::TextCookie flags = {0, -1, 0, 0, 0};
    // Flags of -1 set the 32 bits just above the 64-bit position: (2^32 - 1) * 2^64 = 2^96 - 2^64,
    // the number below.
    EXPECT_EQ(repr_of(zv::io::textiowrapper_build_cookie(&flags)), "79228162495817593519834398720");
}

TEST_F(TextIOTest, SeekRulesAndErrors) {
    ZvObject* t = stream("hello world", "utf-8");
    EXPECT_EQ(call(t, "read", "i", 3), "hel");
    // Seeking by 0 from the current position returns the position and keeps the place, so the next
    // read goes on with "lo".
    EXPECT_EQ(call(t, "seek", "ii", 0, 1), "3");
    EXPECT_EQ(call(t, "read", "i", 2), "lo");
    EXPECT_EQ(call(t, "seek", "ii", 5, 1), "!IOError: can't do nonzero cur-relative seeks");
    EXPECT_EQ(call(t, "seek", "ii", 1, 2), "!IOError: can't do nonzero end-relative seeks");
    EXPECT_EQ(call(t, "seek", "ii", 0, 2), "11");
    EXPECT_EQ(call(t, "read"), "");
    EXPECT_EQ(call(t, "seek", "i", -1), "!ValueError: negative seek position -1");
    EXPECT_EQ(call(t, "seek", "ii", 0, 3), "!ValueError: invalid whence (3, should be 0, 1 or 2)");
    // This is 2^168, one more than a 64-bit position, three 32-bit fields and one byte can hold
    // together, so it cannot be taken apart into a cookie.
    ZvObject* huge = ZvLong_FromString("374144419156711147060143317175368453031918731001856", nullptr, 10);
    EXPECT_EQ(call(t, "seek", "O", huge).substr(0, 15), "!OverflowError:");
    Zv_DECREF(huge);
    EXPECT_EQ(call(t, "seek", "s", "x").substr(0, 11), "!TypeError:");
    // A cookie that skips more characters than the bytes give.
    zv::io::TextCookie bad = {0, 0, 1, 5, 0};
    ZvObject* c = zv::io::textiowrapper_build_cookie(&bad);
    EXPECT_EQ(call(t, "seek", "N", c), "!IOError: can't restore logical file position");
    // A failed restore does not leave the stream unusable: a valid seek afterwards works and
    // reading continues from there.
    EXPECT_EQ(call(t, "seek", "i", 6), "6");
    EXPECT_EQ(call(t, "read"), "world");
}

TEST_F(TextIOTest, TellIsRefusedWhileIterating) {
    ZvObject* t = stream("one\ntwo\n", "utf-8");
    ZvObject* line = Zv_TYPE(t)->tp_next(t);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(zvtest::text_of(line), "one\n");
    Zv_DECREF(line);
    // Iteration turns tell() off until the end of the text is reached, or until flush() is called.
    EXPECT_EQ(call(t, "tell"), "!IOError: telling position disabled by next() call");
    line = Zv_TYPE(t)->tp_next(t);
    Zv_DECREF(line);
    // Null without a pending error is the normal end. Reaching it turns tell() on again, and 8 is
    // the full length of the two 4-byte lines.
    EXPECT_EQ(Zv_TYPE(t)->tp_next(t), nullptr);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    EXPECT_EQ(call(t, "tell"), "8");
    // flush() also gives telling back.
    EXPECT_EQ(call(t, "seek", "i", 0), "0");
    line = Zv_TYPE(t)->tp_next(t);
    Zv_DECREF(line);
    EXPECT_EQ(call(t, "flush"), "None");
    // The position is that of the line handed out, 4 bytes for "one\n", even though the whole text
    // fits in the first chunk.
    EXPECT_EQ(call(t, "tell"), "4");
}

TEST_F(TextIOTest, ConstructionAndStateErrors) {
    ZvObject* buf = keep(make_membuffer("data"));
    // A failed construction returns null and repr_of() shows the pending error. The newline value
    // stands in this message raw, without the quotes that StringIO puts around it.
    EXPECT_EQ(repr_of(make_text(buf, "utf-8", nullptr, "\n\r")), "!ValueError: illegal newline value: \n\r");
    EXPECT_EQ(repr_of(make_text(buf, "no-such-codec")), "!LookupError: unknown encoding: no-such-codec");
    ZvTypeInstance* type = &ZvTextIOWrapper_Type;
    // Created without __init__, so read() must refuse, while the buffer attribute still answers
    // with None.
    ZvObject* raw = keep(type->tp_new(type, nullptr, nullptr));
    EXPECT_EQ(call(raw, "read"), "!ValueError: I/O operation on uninitialized object");
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(raw, "buffer")), "None");

    ZvObject* t = keep(make_text(buf, "utf-8", "replace"));
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(t, "errors")), "'replace'");
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(t, "encoding")), "'utf-8'");
    // The wrapper has no name of its own; it passes on the one of its buffer, and repr() shows the
    // same.
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(t, "name")), "'membuf'");
    EXPECT_EQ(repr_of(ZvObject_Repr(t)), "\"<_io.TextIOWrapper name='membuf' encoding='utf-8'>\"");
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(t, "_CHUNK_SIZE")), "8192");
    ZvObject* zero = ZvLong_FromLong(0);
    // The setter reports failure with -1 and leaves the error pending for outcome(nullptr).
    EXPECT_EQ(ZvObject_SetAttrString(t, "_CHUNK_SIZE", zero), -1);
    EXPECT_EQ(outcome(nullptr), "!ValueError: a strictly positive integer is required");
    Zv_DECREF(zero);
    EXPECT_EQ(call(t, "write", "i", 3), "!TypeError: write() argument 1 must be str, not int");
    // The refused write and chunk size have not touched the stream, so reading starts at the first
    // byte.
    EXPECT_EQ(call(t, "read", "i", 2), "da");

    ZvObject* detached = ZvObject_CallMethod(t, "detach", nullptr);
    // detach() must hand back the very object the wrapper was built on, with a reference of its
    // own, released here in addition to the one the fixture holds. Afterwards even plain
    // attributes such as errors raise.
    EXPECT_EQ(detached, buf);
    Zv_XDECREF(detached);
    EXPECT_EQ(call(t, "read"), "!ValueError: underlying buffer has been detached");
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(t, "errors")), "!ValueError: underlying buffer has been detached");

    // The flags after the data are readable and writable. The wrapper refuses the missing
    // direction itself, and on the write-only one newlines is None rather than an error.
    ZvObject* ro = keep(make_membuffer("abc", true, false));
    ZvObject* rt = keep(make_text(ro, "utf-8"));
    EXPECT_EQ(call(rt, "write", "s", "x"), "!IOError: not writable");
    ZvObject* wo = keep(make_membuffer("", false, true));
    ZvObject* wt = keep(make_text(wo, "utf-8"));
    EXPECT_EQ(call(wt, "read"), "!IOError: not readable");
    EXPECT_EQ(call(wt, "readline"), "!IOError: not readable");
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(wt, "newlines")), "None");

    ZvObject* cb = keep(make_membuffer("abc"));
    ZvObject* ct = keep(make_text(cb, "utf-8"));
    EXPECT_EQ(call(ct, "close"), "None");
    EXPECT_EQ(repr_of(ZvObject_GetAttrString(ct, "closed")), "True");
    // These messages end with a full stop, unlike those of StringIO for the same state.
    for (const char* m : {"read", "readline", "flush", "tell"})
        EXPECT_EQ(call(ct, m), "!ValueError: I/O operation on closed file.") << m;
    EXPECT_EQ(call(ct, "write", "s", "x"), "!ValueError: I/O operation on closed file.");
    EXPECT_EQ(call(ct, "seek", "i", 0), "!ValueError: I/O operation on closed file.");
    EXPECT_EQ(call(ct, "close"), "None");
}

TEST_F(TextIOTest, FailedBufferWritesKeepTheTextForTheNextFlush) {
    // Longer than the default chunk of 8192, so write() itself passes the waiting text to the
    // buffer and meets the fault, instead of leaving it for flush().
    const std::string big(9000, 'q');
    for (zvtest::WriteFault fault : {zvtest::WriteFault::eintr, zvtest::WriteFault::enospc}) {
        ZvObject* buf;
        ZvObject* t = stream("", "utf-8", nullptr, &buf);
        EXPECT_EQ(call(t, "write", "s", "head "), "5");
        zvtest::membuffer_fail_writes(buf, fault, 1);
        std::string r = call(t, "write", "s", big.c_str());
        // The error does not mean that the text was dropped. It stays queued behind "head " and
        // goes out later, exactly once and in order, so a caller that repeats this write would get
        // it twice.
        EXPECT_EQ(r.substr(0, 8), "!IOError");
        EXPECT_EQ(membuffer_data(buf), "");
        EXPECT_EQ(call(t, "write", "s", " tail"), "5");
        EXPECT_EQ(call(t, "flush"), "None");
        EXPECT_EQ(membuffer_data(buf), "head " + big + " tail");
    }
    // A flush that fails keeps everything, and the next one succeeds.
    ZvObject* buf;
    ZvObject* t = stream("", "utf-8", nullptr, &buf);
    EXPECT_EQ(call(t, "write", "s", "abc"), "3");
    zvtest::membuffer_fail_writes(buf, zvtest::WriteFault::eintr, 2);
    EXPECT_EQ(call(t, "flush").substr(0, 8), "!IOError");
    EXPECT_EQ(call(t, "flush").substr(0, 8), "!IOError");
    EXPECT_EQ(call(t, "flush"), "None");
    EXPECT_EQ(membuffer_data(buf), "abc");
    // Three flushes made three buffer writes, the two failed ones included: an interrupted write
    // is reported at once and not repeated within the same flush.
    EXPECT_EQ(zvtest::membuffer_writes(buf), 3);
}

TEST_F(TextIOTest, BlockedWriteKeepsOnlyTheBytesNotTaken) {
    if (!ZvExc_BlockingIOError) GTEST_SKIP() << "BlockingIOError not available yet";
    ZvObject* buf;
    ZvObject* t = stream("", "utf-8", nullptr, &buf);
    EXPECT_EQ(call(t, "write", "s", "abcdef"), "6");
    // The buffer takes 2 of the 6 bytes and then reports that it would block. The wrapper must
    // drop "ab" and keep "cdef"; keeping everything would write "ab" twice, and dropping
    // everything would lose the rest.
    zvtest::membuffer_fail_writes(buf, zvtest::WriteFault::blocking, 1, 2);
    EXPECT_EQ(call(t, "flush").substr(0, 16), "!BlockingIOError");
    EXPECT_EQ(membuffer_data(buf), "ab");
    EXPECT_EQ(call(t, "flush"), "None");
    EXPECT_EQ(membuffer_data(buf), "abcdef");
}

}  // namespace

namespace {

// The text layer on the real stack that open() builds: FileIO, a buffered stream, and the
// text wrapper with its fast closed test through the raw stream.
TEST_F(TextIOTest, OpenBuildsTextStreamsOverFiles) {
    std::string path = iotest::make_file("text.txt", "one\r\ntw\xc3\xb6\rthree\n");
    // After "one\r\n" tell() gives 5, the bytes in the file, although readline() returned the 4
    // characters "one\n".
    EXPECT_EQ(iotest::run("f = io.open(TMP + 'text.txt', encoding='utf-8')\n"
                          "r = (f.readline(), f.tell(), f.readline(), f.read(), f.newlines, f.mode)"),
              "('one\\n', 5, 'tw\xc3\xb6\\n', 'three\\n', ('\\r', '\\n', '\\r\\n'), 'r')");
    EXPECT_EQ(iotest::run("f = io.open(TMP + 'text.txt', encoding='utf-8', newline='')\n"
                          "r = list(f)"),
              "['one\\r\\n', 'tw\xc3\xb6\\r', 'three\\n']");
    // Six characters are o, n, e, the translated newline, t and w. They take 7 bytes because the
    // newline is \r\n in the file, and seeking to 7 has to give the same rest again.
    EXPECT_EQ(iotest::run("f = io.open(TMP + 'text.txt', encoding='utf-8')\n"
                          "f.read(6)\nc = f.tell()\nrest = f.read()\nf.seek(c)\n"
                          "r = (c, f.read() == rest, rest)"),
              "(7, True, '\xc3\xb6\\nthree\\n')");
    // close() has to write out the waiting text. write() returns 3 for the characters, while the
    // file holds 4 bytes.
    EXPECT_EQ(iotest::run("f = io.open(TMP + 'out.txt', 'w', encoding='utf-8', newline='\\r\\n')\n"
                          "n = f.write('a\\nb')\nf.close()\n"
                          "r = (n, f.closed, io.open(TMP + 'out.txt', 'rb').read())"),
              "(3, True, b'a\\r\\nb')");
    EXPECT_EQ(iotest::run("f = io.open(TMP + 'out.txt', 'w', encoding='utf-8')\nf.close()\nf.write('x')"),
              "!ValueError: I/O operation on closed file.");
    EXPECT_EQ(iotest::run("f = io.open(TMP + 'out.txt', encoding='utf-8')\nr = repr(f)"),
              "\"<_io.TextIOWrapper name='" + iotest::tmp_dir() + "out.txt' encoding='utf-8'>\"");
    // Iterating a StringIO keeps the line ends, and the last line comes without one.
    EXPECT_EQ(iotest::run("s = io.StringIO('x\\ny')\nr = (list(s), isinstance(s, io._TextIOBase))"),
              "(['x\\n', 'y'], True)");
}

}  // namespace

namespace {

// Subclasses made by the language: iteration goes through their own readline.
TEST_F(TextIOTest, SubclassIterationUsesTheirReadline) {
    if (iotest::run("class C: pass\nr = 1") != "1") GTEST_SKIP() << "classes cannot be made yet";
    iotest::make_file("sub.txt", "a\nb\n");
    // The position moves 0, 2, 4 as the loop seeks. The override returns a line while it is below
    // 4 and an empty string at 4, which ends the loop after two items. The type's own readline()
    // would have given "abcdef".
    EXPECT_EQ(iotest::run("class S(io.StringIO):\n    def readline(self, *a):\n        return 'x\\n' if self.tell() < 4 else ''\n"
                          "s = S('abcdef')\nr = []\nfor line in s:\n    r.append(line)\n    s.seek(s.tell() + 2)"),
              "['x\\n', 'x\\n']");
    // A result that is not a str must raise rather than be passed on or taken for the end; the
    // next case checks the same for bytes from a TextIOWrapper subclass.
    EXPECT_EQ(iotest::run("class S(io.StringIO):\n    def readline(self, *a):\n        return 5\nr = list(S('a'))"),
              "!IOError: readline() should have returned an str object, not 'int'");
    EXPECT_EQ(iotest::run("class T(io.TextIOWrapper):\n    def readline(self, *a):\n        return b'x'\n"
                          "r = list(T(io.open(TMP + 'sub.txt', 'rb'), encoding='utf-8'))"),
              "!IOError: readline() should have returned an str object, not 'bytes'");
    // Without an override the subclass yields the ordinary lines. Reaching the end does not close
    // the stream; the explicit close() does.
    EXPECT_EQ(iotest::run("class T(io.TextIOWrapper):\n    pass\n"
                          "t = T(io.open(TMP + 'sub.txt', 'rb'), encoding='utf-8')\nr = (list(t), t.closed)\nt.close()\n"
                          "r = r + (t.closed,)"),
              "(['a\\n', 'b\\n'], False, True)");
}

}  // namespace
