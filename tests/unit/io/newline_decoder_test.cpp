// The newline decoder over text and over a wrapped decoder, its state, and the line-ending
// search in its three modes.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "io/io_fixtures.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"
#include "zv_io.h"

using zvtest::outcome;
using zvtest::text_of;

namespace {

// Each helper works on a decoder made through the public type and returns text, so a raised
// exception shows up as a plain mismatch in the expected string.
class NewlineDecoder : public ::testing::Test {
protected:
    // A failed assertion here keeps the test body from running on types that were not readied.
    void SetUp() override {
        ZVTEST_REQUIRE_EXCEPTIONS();
        ASSERT_TRUE(zvtest::io_types_ready());
    }
    // Passing None as inner makes the decoder work on text directly; otherwise input goes through
    // inner first. Returns a new reference.
    static ZvObject* make(ZvObject* inner, int translate) {
        return ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ZvIncrementalNewlineDecoder_Type),
                                     "Oi", inner, translate);
    }
    // Feeds a str, so it suits decoders made over None; tests with a wrapped decoder pass bytes
    // themselves.
    static std::string decode(ZvObject* d, const char* text, int final) {
        ZvObject* s = ZvUnicode_FromString(text);
        ZvObject* r = ZvObject_CallMethod(d, "decode", "Oi", s, final);
        Zv_DECREF(s);
        return outcome(r);
    }
    static std::string newlines(ZvObject* d) {
        ZvObject* v = ZvObject_GetAttrString(d, "newlines");
        if (!v) return outcome(nullptr);
        ZvObject* r = ZvObject_Repr(v);
        Zv_DECREF(v);
        return outcome(r);
    }
};

// Each case feeds chunks ("|" between them, the last one final when final_last) and
// expects the outputs joined with "|" and the newlines attribute's repr.
struct DecodeCase {
    // With 1, both "\r" and "\r\n" come out as "\n"; with 0 they are passed on unchanged.
    int translate;
    std::vector<const char*> chunks;
    bool final_last;
    const char* outputs;
    // Records the endings as they stood in the input, so translation does not alter it: "a\r" then
    // "\nb" shows '\r\n' in both modes.
    const char* seen;
};

// A trailing "\r" is held back until the next chunk shows whether "\n" follows, or until a final
// call. In the last case the first chunk gives nothing, the second releases the earlier "\r" as
// "\n" and holds its own, and the third completes that pair into a single "\n".
TEST_F(NewlineDecoder, DecodesChunkSequences) {
    const DecodeCase cases[] = {
        {0, {"a\r", "\nb"}, false, "a|\r\nb", "'\\r\\n'"},
        {1, {"a\r", "\nb"}, false, "a|\nb", "'\\r\\n'"},
        {0, {"a\r"}, true, "a\r", "'\\r'"},
        {1, {"a\r"}, true, "a\n", "'\\r'"},
        {0, {"a\r", ""}, false, "a|", "None"},
        {0, {"a\r", ""}, true, "a|\r", "'\\r'"},
        {1, {"a\r\r\nb\n"}, true, "a\n\nb\n", "('\\r', '\\n', '\\r\\n')"},
        {0, {"x\ny\n"}, true, "x\ny\n", "'\\n'"},
        {0, {"x\n", "y\r\n"}, true, "x\n|y\r\n", "('\\n', '\\r\\n')"},
        {1, {"p\rq", "\n"}, true, "p\nq|\n", "('\\r', '\\n')"},
        {0, {"plain"}, true, "plain", "None"},
        {1, {"\r", "\r", "\n"}, true, "|\n|\n", "('\\r', '\\r\\n')"},
    };
    for (const DecodeCase& c : cases) {
        // Each case needs a new decoder, because the held "\r" and the endings seen carry over
        // between calls.
        ZvObject* d = make(Zv_None, c.translate);
        ASSERT_NE(d, nullptr);
        std::string out;
        for (size_t i = 0; i < c.chunks.size(); ++i) {
            if (i) out += "|";
            out += decode(d, c.chunks[i], c.final_last && i + 1 == c.chunks.size());
        }
        EXPECT_EQ(out, c.outputs) << "case starting " << c.chunks[0];
        EXPECT_EQ(newlines(d), c.seen) << "case starting " << c.chunks[0];
        Zv_DECREF(d);
    }
}

TEST_F(NewlineDecoder, StateCarriesThePendingCarriageReturn) {
    ZvObject* d = make(Zv_None, 0);
    ASSERT_EQ(decode(d, "ab\r", 0), "ab");
    ZvObject* state = ZvObject_CallMethod(d, "getstate", nullptr);
    ASSERT_NE(state, nullptr);
    // The flag 1 records the held "\r"; there is no wrapped decoder, so the bytes part is empty.
    EXPECT_EQ(outcome(ZvObject_Repr(state)), "(b'', 1)");
    ZvObject* fresh = make(Zv_None, 0);
    EXPECT_EQ(zvtest::repr_of(ZvObject_CallMethod(fresh, "setstate", "(O)", state)), "None");
    // The new decoder never saw the "\r" itself: it comes purely from the restored state and is
    // released by the final call.
    EXPECT_EQ(decode(fresh, "", 1), "\r");
    // reset forgets both the pending unit and the kinds seen.
    EXPECT_EQ(decode(d, "\n", 0), "\r\n");
    EXPECT_EQ(zvtest::repr_of(ZvObject_CallMethod(d, "reset", nullptr)), "None");
    EXPECT_EQ(newlines(d), "None");
    // The doubled parentheses make the (None, 3) pair a single argument, which is what setstate
    // takes.
    EXPECT_EQ(zvtest::repr_of(ZvObject_CallMethod(d, "setstate", "((Oi))", Zv_None, 3)), "None");
    // The string "x" is itself a sequence of length 1, hence the "not 1" in the message.
    EXPECT_EQ(outcome(ZvObject_CallMethod(d, "setstate", "(s)", "x")), "!TypeError: argument must be sequence of length 2, not 1");
    Zv_DECREF(state);
    Zv_DECREF(fresh);
    Zv_DECREF(d);
}

TEST_F(NewlineDecoder, WrappedDecoderStateAndResults) {
    // The latin-1 fixture decoder keeps no bytes, so its state is (b'', 0).
    ZvObject* inner = zvtest::make_incremental_decoder("latin-1", "strict");
    ASSERT_NE(inner, nullptr);
    ZvObject* d = make(inner, 1);
    ZvObject* b = ZvBytes_FromString("a\r");
    EXPECT_EQ(outcome(ZvObject_CallMethod(d, "decode", "O", b)), "a");
    // The inner state has flag 0, so the 1 comes from the "\r" held by the outer decoder.
    EXPECT_EQ(zvtest::repr_of(ZvObject_CallMethod(d, "getstate", nullptr)), "(b'', 1)");
    Zv_DECREF(b);
    b = ZvBytes_FromString("\nz");
    // The held "\r" and this "\n" form one ending, translated to a single "\n" ahead of "z".
    EXPECT_EQ(outcome(ZvObject_CallMethod(d, "decode", "Oi", b, 1)), "\nz");
    Zv_DECREF(b);
    Zv_DECREF(d);
    // A wrapped decoder whose result is not a str.
    ZvObject* bad = zvtest::make_incremental_decoder("bytes-result", "strict");
    ASSERT_NE(bad, nullptr);
    d = make(bad, 0);
    b = ZvBytes_FromString("q");
    // The inner decoder returns bytes without an error, so the outer one has to check the type.
    EXPECT_EQ(outcome(ZvObject_CallMethod(d, "decode", "O", b)), "!TypeError: decoder should return a string result");
    Zv_DECREF(b);
    Zv_DECREF(d);
    Zv_DECREF(bad);
    Zv_DECREF(inner);
}

TEST_F(NewlineDecoder, UseBeforeConstruction) {
    ZvTypeInstance* t = &ZvIncrementalNewlineDecoder_Type;
    // Calling tp_new directly skips __init__, which gives an object that exists but has not been
    // set up.
    ZvObject* d = t->tp_new(t, nullptr, nullptr);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(decode(d, "x", 0), "!ValueError: IncrementalNewlineDecoder.__init__ not called");
    EXPECT_EQ(outcome(ZvObject_CallMethod(d, "getstate", nullptr)), "!SystemError: null argument to internal routine");
    Zv_DECREF(d);
    // One argument fills the decoder slot and leaves translate missing, which is reported by name
    // and position.
    EXPECT_EQ(outcome(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(t), "O", Zv_None)),
              "!TypeError: Required argument 'translate' (pos 2) not found");
}

// Each case: mode ('t' translated, 'u' universal, else the explicit ending), text, then the
// expected result and, when it is -1, the expected consumed count.
struct SearchCase {
    const char* mode;
    const char* text;
    Zv_ssize_t result;
    Zv_ssize_t consumed;
};

// A result is the index just after the ending: 4 for "ab\r\ncd". On -1, consumed tells how far a
// later search may skip: "ab\r" searched for "\r\n" gives 2, since the last "\r" may still start
// an ending. Universal mode accepts that lone "\r" at once and gives 3.
TEST_F(NewlineDecoder, LineEndingSearch) {
    const SearchCase cases[] = {
        {"u", "ab\rcd", 3, 0},    {"u", "ab\r\ncd", 4, 0},  {"u", "abc", -1, 3},
        {"u", "ab\r", 3, 0},      {"u", "\t\x01\n", 3, 0},  {"t", "ab\rc\nd", 5, 0},
        {"t", "ab\r", -1, 3},     {"\r\n", "ab\r", -1, 2},  {"\r\n", "a\r\nb", 3, 0},
        {"\r\n", "a\rb\r\n", 5, 0}, {"\r\n", "abc", -1, 3}, {"\r", "x\ny\rz", 4, 0},
        {"\n", "x\ry", -1, 3},    {"\r\n", "", -1, 0},      {"\r\n", "\r", -1, 0},
    };
    for (const SearchCase& c : cases) {
        std::string mode = c.mode;
        ZvObject* text = ZvUnicode_FromString(c.text);
        // For "t" and "u" this string is not a line ending; the two flags in the call below select
        // the mode.
        ZvObject* nl = ZvUnicode_FromString(c.mode);
        const ZvCodeUnit* start = ZvUnicode_AS_UNICODE(text);
        Zv_ssize_t consumed = 0;
        Zv_ssize_t r = _ZvIO_find_line_ending(mode == "t", mode == "u", nl, start,
                                              start + ZvUnicode_GET_SIZE(text), &consumed);
        EXPECT_EQ(r, c.result) << c.mode << " / " << c.text;
        // consumed has a defined expectation just for a failed search, so the zeros in the other
        // rows are fillers.
        if (r < 0) {
            EXPECT_EQ(consumed, c.consumed) << c.mode << " / " << c.text;
        }
        Zv_DECREF(text);
        Zv_DECREF(nl);
    }
}

}  // namespace
