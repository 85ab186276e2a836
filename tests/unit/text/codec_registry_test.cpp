// The codec registry (search functions, normalised names, the cache, the entry checks),
// the built-in error handlers called directly, and the str decode and encode dispatch by
// name with its file-system converters.
#include <gtest/gtest.h>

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

// Checks how codecs are found and used by name: the search and cache steps of the registry, the
// error handlers, and the str functions that choose between built-in codecs and the registry. The
// fixture gives each test a private registry, and add_search puts the search function below into
// it. That function answers some names with a good entry and others with a misshapen one, so a
// name alone selects the case under test. It also records its calls in two globals, from which the
// tests tell a cache hit from a new search. The handler tests skip the codecs and pass exception
// objects straight to the handlers.
int g_searches = 0;
// Holds the name as the registry passed it on, after normalisation. SetUp does not reset it, so
// read it only after a search in the same test.
std::string g_last_name;

// Codec functions of the test encoding: the encoder gives b"<enc>" and the decoder the str
// "<dec>", each with a length of 0; "three" returns a 3-tuple, "loose" a non-int length.
ZvObject* test_encoder(ZvObject*, ZvObject*) { return zvtest::pair_of(ZvBytes_FromString("<enc>"), 0); }
ZvObject* test_decoder(ZvObject*, ZvObject*) { return zvtest::pair_of(ZvUnicode_FromString("<dec>"), 0); }
// A tuple of the wrong length, to fail the check on what an encoder or decoder returns.
ZvObject* three_items(ZvObject*, ZvObject*) { return ZvTuple_Pack(3, Zv_None, Zv_None, Zv_None); }
// Gives a pair whose second item is None where the length belongs, which shows how far the check
// of the result goes.
ZvObject* loose_length(ZvObject*, ZvObject*) {
    ZvObject* b = ZvBytes_FromString("ok");
    ZvObject* t = ZvTuple_Pack(2, b, Zv_None);
    // The tuple holds its own reference to the bytes, so the local one is dropped.
    Zv_DECREF(b);
    return t;
}
ZvMethodEntry kEncoder = {"enc", test_encoder, METH_POSITIONAL, nullptr};
ZvMethodEntry kDecoder = {"dec", test_decoder, METH_POSITIONAL, nullptr};
ZvMethodEntry kThree = {"three", three_items, METH_POSITIONAL, nullptr};
ZvMethodEntry kLoose = {"loose", loose_length, METH_POSITIONAL, nullptr};

// Builds a registry entry with the encoder first and the decoder second. The two None items fill
// it up to the four that a lookup demands.
ZvObject* entry_of(ZvMethodEntry* enc, ZvMethodEntry* dec) {
    ZvObject* e = zvtest::one_arg_function(enc);
    ZvObject* d = zvtest::one_arg_function(dec);
    ZvObject* t = ZvTuple_Pack(4, e, d, Zv_None, Zv_None);
    Zv_DECREF(e);
    Zv_DECREF(d);
    return t;
}

// Knows "test-enc", "bad-enc" (a 3-tuple encoder), "loose-enc" and the misbehaving names
// "gives-list" and "gives-three"; None for everything else.
ZvObject* search(ZvObject*, ZvObject* name) {
    // A lookup answered from the cache leaves this count as it was.
    ++g_searches;
    g_last_name = zvtest::text_of(name);
    // The full long name is compared, so a match also proves that the registry received it uncut.
    if (g_last_name == "test-enc" || g_last_name == "utf-8-but-longer-name") return entry_of(&kEncoder, &kDecoder);
    if (g_last_name == "bad-enc") return entry_of(&kThree, &kThree);
    if (g_last_name == "loose-enc") return entry_of(&kLoose, &kLoose);
    // The list has the right count but the wrong type, and the tuple below has the right type but
    // the wrong count, so each half of the check is hit separately.
    if (g_last_name == "gives-list") return ZvList_New(4);
    if (g_last_name == "gives-three") return ZvTuple_Pack(3, Zv_None, Zv_None, Zv_None);
    // None says that this function does not know the name; with no other function registered, the
    // lookup then ends in a LookupError.
    Zv_INCREF(Zv_None);
    return Zv_None;
}
// METH_ONE_ARG hands over the argument itself, which is why search can read its second parameter
// directly as the name; the codec functions above are declared METH_POSITIONAL instead.
ZvMethodEntry kSearch = {"search", search, METH_ONE_ARG, nullptr};

class CodecRegistry : public ::testing::Test {
protected:
    // The skip returns at once and leaves registry_ empty. TearDown still runs then, and resetting
    // an empty pointer does nothing.
    void SetUp() override {
        if (!zvtest::exceptions_ready()) GTEST_SKIP() << "exception classes unavailable";
        registry_ = std::make_unique<zvtest::PrivateRegistry>();
        g_searches = 0;
    }
    // Destroying the private registry puts the interpreter's own registry pointers back.
    void TearDown() override { registry_.reset(); }
    // The local reference is dropped after registering, so the registry has to hold its own. A
    // failed ASSERT leaves just this helper, not the test that called it.
    void add_search() {
        ZvObject* f = zvtest::one_arg_function(&kSearch);
        ASSERT_EQ(ZvCodec_Register(f), 0);
        Zv_DECREF(f);
    }
    // Compares the whole message, so even a change of spacing in an error text fails a test.
    void expect_error(const char* cls, const std::string& text) {
        Raised r;
        take_error(r);
        EXPECT_EQ(r.cls, cls);
        EXPECT_EQ(r.text, text);
    }
    std::unique_ptr<zvtest::PrivateRegistry> registry_;
};

TEST_F(CodecRegistry, NoSearchFunctions) {
    EXPECT_EQ(_ZvCodec_Lookup("anything"), nullptr);
    expect_error("LookupError", "no codec search functions registered: can't find encoding");
    // The failed import of the encodings package leaves the registry usable but not ready.
    EXPECT_EQ(zvtest::thread_state()->interpreter->codecs_ready, 0);
    // The earlier error was already taken, so the check below proves that this call answers 0 and
    // leaves no error of its own behind.
    EXPECT_EQ(ZvCodec_KnownEncoding("anything"), 0);
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
}

TEST_F(CodecRegistry, RegisterChecksItsArgument) {
    EXPECT_EQ(ZvCodec_Register(Zv_None), -1);
    expect_error("TypeError", "argument must be callable");
    // A null argument gets another message than an object that cannot be called.
    EXPECT_EQ(ZvCodec_Register(nullptr), -1);
    expect_error("TypeError", "bad argument type for built-in operation");
}

TEST_F(CodecRegistry, NormalisedNamesShareOneCachedEntry) {
    add_search();
    ZvObject* a = _ZvCodec_Lookup("test-enc");
    ASSERT_NE(a, nullptr);
    // The first lookup misses the cache and asks the search function once; the lookup in capitals
    // below becomes the same key, so the count stays at 1.
    EXPECT_EQ(g_searches, 1);
    ZvObject* b = _ZvCodec_Lookup("TEST ENC");  // capitals, blank for the hyphen
    EXPECT_EQ(a, b);
    EXPECT_EQ(g_searches, 1);
    // An underscore is a different key: the search function is asked again.
    EXPECT_EQ(_ZvCodec_Lookup("Test_Enc"), nullptr);
    EXPECT_EQ(g_searches, 2);
    // The search function sees the name in small letters, while the error message keeps the
    // caller's spelling.
    EXPECT_EQ(g_last_name, "test_enc");
    expect_error("LookupError", "unknown encoding: Test_Enc");
    EXPECT_EQ(ZvCodec_KnownEncoding("test-enc"), 1);
    Zv_XDECREF(a);
    Zv_XDECREF(b);
}

TEST_F(CodecRegistry, SearchResultsMustBeFourTuples) {
    add_search();
    for (const char* name : {"gives-list", "gives-three"}) {
        EXPECT_EQ(_ZvCodec_Lookup(name), nullptr);
        expect_error("TypeError", "codec search functions must return 4-tuples");
    }
    // Failures are not cached.
    int before = g_searches;
    // A cached failure would leave the count unchanged; here it must rise by one.
    EXPECT_EQ(_ZvCodec_Lookup("gives-list"), nullptr);
    ZvErr_Clear();
    EXPECT_EQ(g_searches, before + 1);
}

TEST_F(CodecRegistry, EncodeAndDecodeThroughTheEntry) {
    add_search();
    ZvObject* s = ZvUnicode_FromString("text");
    EXPECT_EQ(bytes_of(ZvCodec_Encode(s, "test-enc", nullptr)), "<enc>");
    EXPECT_EQ(bytes_of(ZvCodec_Encode(s, "test-enc", "strict")), "<enc>");
    // The input is a str even for decoding, which works because the test decoder ignores its
    // arguments and this call does not insist on bytes.
    EXPECT_EQ(units_of(ZvCodec_Decode(s, "test-enc", nullptr)), u"<dec>");
    EXPECT_EQ(ZvCodec_Encode(s, "bad-enc", nullptr), nullptr);
    expect_error("TypeError", "encoder must return a tuple (object, integer)");
    EXPECT_EQ(ZvCodec_Decode(s, "bad-enc", nullptr), nullptr);
    // This text has no blank after the comma, unlike the encoder's message above.
    expect_error("TypeError", "decoder must return a tuple (object,integer)");
    // Only the item count is checked.
    EXPECT_EQ(bytes_of(ZvCodec_Encode(s, "loose-enc", nullptr)), "ok");
    // A plain tuple entry has no incremental coder attribute.
    EXPECT_EQ(ZvCodec_IncrementalEncoder("test-enc", nullptr), nullptr);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "AttributeError");
    Zv_DECREF(s);
}

TEST_F(CodecRegistry, ErrorHandlerRegistry) {
    // No name means strict, and both lookups must give the very same object.
    ZvObject* strict = ZvCodec_LookupError(nullptr);
    ZvObject* by_name = ZvCodec_LookupError("strict");
    ASSERT_NE(strict, nullptr);
    EXPECT_EQ(strict, by_name);
    // The private registry starts without handlers, so finding these names shows that the registry
    // supplies the built-in ones itself.
    for (const char* name : {"ignore", "replace", "xmlcharrefreplace", "backslashreplace", "surrogatepass",
                             "surrogateescape"}) {
        ZvObject* h = ZvCodec_LookupError(name);
        EXPECT_NE(h, nullptr) << name;
        Zv_XDECREF(h);
    }
    EXPECT_EQ(ZvCodec_LookupError("nope"), nullptr);
    expect_error("LookupError", "unknown error handler name 'nope'");
    EXPECT_EQ(ZvCodec_RegisterError("mine", Zv_None), -1);
    expect_error("TypeError", "handler must be callable");
    Zv_XDECREF(strict);
    Zv_XDECREF(by_name);
}

// ---- The built-in handlers, given exceptions directly ----------------------------------

ZvObject* encode_error(std::u16string units, Zv_ssize_t start, Zv_ssize_t end) {
    return ZvUnicodeEncodeError_Create("test", reinterpret_cast<const ZvCodeUnit*>(units.data()),
                                       (Zv_ssize_t)units.size(), start, end, "r");
}
// The argument is usually a C literal, which ends at its first zero byte, so test data written
// that way cannot hold one.
ZvObject* decode_error(std::string bytes, Zv_ssize_t start, Zv_ssize_t end) {
    return ZvUnicodeDecodeError_Create("test", bytes.data(), (Zv_ssize_t)bytes.size(), start, end, "r");
}

// The (replacement, position) answer of a handler; the replacement's text as UTF-16 (a str)
// or as bytes widened one per unit.
struct Answer {
    std::u16string text;
    bool is_bytes = false;
    // No handler answers -99, so an answer that was never filled in cannot pass a position check.
    Zv_ssize_t pos = -99;
};
// Takes over the result and copies what it needs before releasing it. On a null result it records
// a failure and returns the default answer, so the test goes on without touching a null tuple.
Answer answer_of(ZvObject* result) {
    Answer a;
    EXPECT_NE(result, nullptr);
    if (!result) return a;
    ZvObject* rep = ZvTuple_GET_ITEM(result, 0);
    if (ZvBytes_Check(rep)) {
        a.is_bytes = true;
        // The step through unsigned char keeps 0x80 as U+0080; a signed char would widen to
        // U+FF80.
        for (Zv_ssize_t i = 0; i < ZvBytes_GET_SIZE(rep); ++i) a.text += (char16_t)(unsigned char)ZvBytes_AS_STRING(rep)[i];
    } else {
        a.text.assign(reinterpret_cast<const char16_t*>(ZvUnicode_AS_UNICODE(rep)), ZvUnicode_GET_SIZE(rep));
    }
    a.pos = ZvLong_AsSsize_t(ZvTuple_GET_ITEM(result, 1));
    Zv_DECREF(result);
    return a;
}

class BuiltinHandlers : public CodecRegistry {
protected:
    // Takes over the exception and releases it only after the handler's answer has been copied.
    Answer run(ZvObject* (*handler)(ZvObject*), ZvObject* exc) {
        Answer a = answer_of(handler(exc));
        Zv_DECREF(exc);
        return a;
    }
};

TEST_F(BuiltinHandlers, ReplacementsAndPositions) {
    // For an encode error each of the three units gets a question mark, whereas the three bytes of
    // the decode error below share a single U+FFFD.
    Answer a = run(ZvCodec_ReplaceErrors, encode_error(u"a\u20ac\u20ac\u20acb", 1, 4));
    EXPECT_EQ(a.text, u"???");
    EXPECT_EQ(a.pos, 4);
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // escape before it.
    a = run(ZvCodec_ReplaceErrors, decode_error("a\xe2\x82\xff" "b", 1, 4));
    EXPECT_EQ(a.text, u"\uFFFD");
    EXPECT_EQ(a.pos, 4);
    a = run(ZvCodec_IgnoreErrors, decode_error("\xff\xff", 0, 2));
    EXPECT_EQ(a.text, u"");
    EXPECT_EQ(a.pos, 2);
    // References are made per unit: the surrogate pair at the end gives 55357 and 56832 and is not
    // joined into one character. The pair is written with hex escapes because universal character
    // names cannot name surrogates.
    a = run(ZvCodec_XMLCharRefReplaceErrors, encode_error(u"\u0009\u0063\u03e8\uffff\xD83D\xDE00", 0, 6));
    EXPECT_EQ(a.text, u"&#9;&#99;&#1000;&#65535;&#55357;&#56832;");
    EXPECT_EQ(a.pos, 6);
    // Units below 0x100 take the two-digit form and larger ones the four-digit form. The x lies
    // before the range and is left out.
    a = run(ZvCodec_BackslashReplaceErrors, encode_error(u"x\u00e9\u20ac\u0007", 1, 4));
    EXPECT_EQ(a.text, u"\\xe9\\u20ac\\x07");
    EXPECT_EQ(a.pos, 4);
}

TEST_F(BuiltinHandlers, SurrogateHandlers) {
    ZvObject* pass = ZvCodec_LookupError("surrogatepass");
    ZvObject* escape = ZvCodec_LookupError("surrogateescape");
    ASSERT_NE(pass, nullptr);
    ASSERT_NE(escape, nullptr);
    // Takes over the exception, as run does, but calls a handler object; the null ends the
    // argument list.
    auto call = [](ZvObject* h, ZvObject* exc) {
        ZvObject* r = ZvObject_CallFunctionObjArgs(h, exc, nullptr);
        Zv_DECREF(exc);
        return r;
    };
    // The reported range is one byte long, yet the handler reads the full three-byte sequence from
    // its start, so the position to resume at is 3.
    Answer a = answer_of(call(pass, decode_error("\xed\xa0\x80z", 0, 1)));
    EXPECT_EQ(a.text, u"\xD800");
    EXPECT_EQ(a.pos, 3);
    // The answer is bytes, since a replacement str of lone surrogates would fail to encode again.
    // Each unit gives three bytes, with DC00 becoming ed b0 80.
    a = answer_of(call(pass, encode_error(u"\xDC00\xD800", 0, 2)));
    EXPECT_TRUE(a.is_bytes);
    EXPECT_EQ(a.text, u"\u00ed\u00b0\u0080\u00ed\u00a0\u0080");
    // Six bytes in one range: four per call.
    a = answer_of(call(escape, decode_error("\x80\x81\x82\x83\x84\x85", 0, 6)));
    EXPECT_EQ(a.text, u"\xDC80\xDC81\xDC82\xDC83");
    // Resuming at 4 leaves the last two bytes to a further call.
    EXPECT_EQ(a.pos, 4);
    // The low byte of each unit is the original byte: DC80 gives 0x80 and DCFF gives 0xFF.
    a = answer_of(call(escape, encode_error(u"\xDC80\xDCFF", 0, 2)));
    EXPECT_TRUE(a.is_bytes);
    EXPECT_EQ(a.text, u"\u0080\u00ff");
    // Data the handler cannot take: the exception it was given is raised again.
    struct Refused {
        ZvObject* handler;
        ZvObject* exc;
        const char* cls;
    } refused[] = {
        {pass, decode_error("\xed\xa0\x41", 0, 1), "UnicodeDecodeError"},
        {pass, decode_error("\xed\xa0", 0, 1), "UnicodeDecodeError"},
        {pass, encode_error(u"a", 0, 1), "UnicodeEncodeError"},
        {escape, encode_error(u"\xDC41", 0, 1), "UnicodeEncodeError"},
        {escape, decode_error("a", 0, 1), "UnicodeDecodeError"},
    };
    // The rows in order: a third byte that is no continuation byte, a sequence cut short, a unit
    // that is no surrogate, a surrogate standing for an ASCII byte, and a plain ASCII byte.
    for (Refused& r : refused) {
        ZvObject* exc = r.exc;
        // The lambda releases the exception, so this extra reference keeps it alive for the
        // identity check.
        Zv_INCREF(exc);
        EXPECT_EQ(call(r.handler, r.exc), nullptr);
        Raised raised;
        take_error(raised);
        EXPECT_EQ(raised.cls, r.cls);
        EXPECT_EQ(raised.value, exc);
        Zv_DECREF(exc);
    }
    Zv_DECREF(pass);
    Zv_DECREF(escape);
}

TEST_F(BuiltinHandlers, WrongExceptionClasses) {
    // The message names the class through its __name__ attribute.
    ZvObject* name = ZvObject_GetAttrString(ZvExc_UnicodeDecodeError, "__name__");
    if (!name) {
        ZvErr_Clear();
        GTEST_SKIP() << "class names are not attributes yet";
    }
    Zv_DECREF(name);
    // One exception serves both handlers, so it is released once at the end and does not go
    // through run, which would also report the expected null as a failure.
    ZvObject* exc = decode_error("\xff", 0, 1);
    EXPECT_EQ(ZvCodec_XMLCharRefReplaceErrors(exc), nullptr);
    expect_error("TypeError", "don't know how to handle UnicodeDecodeError in error callback");
    EXPECT_EQ(ZvCodec_BackslashReplaceErrors(exc), nullptr);
    expect_error("TypeError", "don't know how to handle UnicodeDecodeError in error callback");
    Zv_DECREF(exc);
}

TEST_F(BuiltinHandlers, StrictRaisesTheInstance) {
    ZvObject* s = ZvUnicode_FromString("not an exception");
    EXPECT_EQ(ZvCodec_StrictErrors(s), nullptr);
    expect_error("TypeError", "codec must pass exception instance");
    Zv_DECREF(s);
    ZvObject* exc = encode_error(u"x", 0, 1);
    EXPECT_EQ(ZvCodec_StrictErrors(exc), nullptr);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "UnicodeEncodeError");
    // The same object must come back, not a copy of the same class.
    EXPECT_EQ(r.value, exc);
    Zv_DECREF(exc);
}

// ---- Decoding and encoding by name -----------------------------------------------------

TEST_F(CodecRegistry, BuiltinNamesNeverReachTheRegistry) {
    // No search function: a registry path would fail with LookupError.
    EXPECT_EQ(units_of(ZvUnicode_Decode("\xc3\xa9", 2, "UTF_8", nullptr)), u"\u00e9");
    // Decoding accepts built-in names in other spellings, with capitals or an underscore for the
    // hyphen.
    EXPECT_EQ(units_of(ZvUnicode_Decode("\xe9", 1, "Latin_1", nullptr)), u"\u00e9");
    EXPECT_EQ(units_of(ZvUnicode_Decode("\xe9", 1, "ISO-8859-1", nullptr)), u"\u00e9");
    EXPECT_EQ(units_of(ZvUnicode_Decode("ok", 2, "ASCII", nullptr)), u"ok");
    // No name means UTF-8, here and for encoding below.
    EXPECT_EQ(units_of(ZvUnicode_Decode("\xc3\xa9", 2, nullptr, nullptr)), u"\u00e9");
    ZvObject* s = ZvUnicode_FromString("\xc3\xa9");
    EXPECT_EQ(bytes_of(ZvUnicode_AsEncodedString(s, "utf-8", nullptr)), "\xc3\xa9");
    EXPECT_EQ(bytes_of(ZvUnicode_AsEncodedString(s, "latin-1", nullptr)), "\xe9");
    EXPECT_EQ(bytes_of(ZvUnicode_AsEncodedString(s, nullptr, nullptr)), "\xc3\xa9");
    // Encoding takes the fast path only for exact names and no errors argument.
    EXPECT_EQ(ZvUnicode_AsEncodedString(s, "UTF-8", nullptr), nullptr);
    expect_error("LookupError", "no codec search functions registered: can't find encoding");
    // Even strict, the default behaviour spelled out, counts as an errors argument and sends the
    // call to the registry.
    EXPECT_EQ(ZvUnicode_AsEncodedString(s, "utf-8", "strict"), nullptr);
    expect_error("LookupError", "no codec search functions registered: can't find encoding");
    Zv_DECREF(s);
}

TEST_F(CodecRegistry, OtherNamesGoThroughTheRegistry) {
    add_search();
    ZvObject* s = ZvUnicode_FromString("x");
    EXPECT_EQ(bytes_of(ZvUnicode_AsEncodedString(s, "test-enc", nullptr)), "<enc>");
    // Empty input never looks at the name.
    ZvObject* empty = ZvBytes_FromString("");
    ZvObject* e = ZvUnicode_FromEncodedObject(empty, "no-such-codec", nullptr);
    EXPECT_EQ(units_of(e), u"");
    // A str is refused as input whatever the encoding, although utf-8 is a built-in name.
    EXPECT_EQ(ZvUnicode_FromEncodedObject(s, "utf-8", nullptr), nullptr);
    expect_error("TypeError", "decoding str is not supported");
    Zv_DECREF(empty);
    Zv_DECREF(s);
}

TEST_F(CodecRegistry, DecodingByOtherNamesPassesAView) {
    // The bytes reach the decoder through a read-only view of them.
    ZvBufferView probe;
    char byte = 'x';
    // Tries out a view over one local byte; where that fails, the decodes below could not work
    // either, so the test is skipped.
    if (ZvBuffer_FillInfo(&probe, nullptr, &byte, 1, 1, ZV_BUF_FULL_RO) < 0) {
        ZvErr_Clear();
        GTEST_SKIP() << "buffer views are not available yet";
    }
    add_search();
    // A long name is cut for the built-in test, so it is not taken for "utf-8".
    EXPECT_EQ(units_of(ZvUnicode_Decode("x", 1, "utf-8-but-longer-name", nullptr)), u"<dec>");
    EXPECT_EQ(units_of(ZvUnicode_Decode("x", 1, "test-enc", nullptr)), u"<dec>");
    // A decoder giving bytes is refused by the str decode.
    EXPECT_EQ(ZvUnicode_Decode("x", 1, "loose-enc", nullptr), nullptr);
    expect_error("TypeError", "decoder did not return a str object (type=bytes)");
}

TEST(FileSystemNames, UndecodableNamesRoundTrip) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // Names are decoded the way they are encoded, so bytes that are not UTF-8 survive.
    const char raw[] = "caf\xe9-\xff\xfe.txt";
    // Each byte that is not valid UTF-8 becomes DC00 plus its value, so 0xe9 turns into U+DCE9,
    // and encoding takes the same amount off again.
    ZvObject* name = ZvUnicode_DecodeFSDefault(raw);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(ZvUnicode_AS_UNICODE(name)), ZvUnicode_GET_SIZE(name)),
              u"caf\xDCE9-\xDCFF\xDCFE.txt");
    ZvObject* back = nullptr;
    EXPECT_EQ(ZvUnicode_FSConverter(name, &back), ZV_CONVERTER_CLEANUP);
    EXPECT_EQ(bytes_of(back), raw);
    Zv_DECREF(name);
}

TEST(FileSystemNames, ConverterChecks) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* b = ZvBytes_FromString("plain");
    ZvObject* out = nullptr;
    EXPECT_EQ(ZvUnicode_FSConverter(b, &out), ZV_CONVERTER_CLEANUP);
    // Bytes need no conversion, so the same object is handed back.
    EXPECT_EQ(out, b);
    EXPECT_EQ(ZvUnicode_FSConverter(nullptr, &out), 1);  // the clean-up call releases it
    // The explicit size carries the zero byte into the str; a C string would end before it.
    ZvObject* nul = ZvUnicode_FromStringAndSize("a\0b", 3);
    out = nullptr;
    EXPECT_EQ(ZvUnicode_FSConverter(nul, &out), 0);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "TypeError");
    EXPECT_EQ(r.text, "embedded NUL character");
    EXPECT_EQ(ZvUnicode_FSConverter(Zv_None, &out), 0);
    // A second Raised is used because take_error overwrites the held value without releasing it,
    // so one object should take one error.
    Raised r2;
    take_error(r2);
    EXPECT_EQ(r2.text, "Can't convert 'NoneType' object to str implicitly");
    Zv_DECREF(nul);
    Zv_DECREF(b);
}

}  // namespace
