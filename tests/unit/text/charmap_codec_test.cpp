// The charmap codec over table strs, dicts and the EncodingMap, and translation.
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

// Checks the charmap codec in three directions: bytes to str through a table str or a dict, str to
// bytes through an encoding map or a dict, and str to str by translation. Small builders turn C++
// data into runtime objects for the mappings and the input, and the tests compare the output units
// or bytes with literals. After a call that must fail, expect_error takes the pending error away,
// so that the next call starts without one. A pointer from U is valid just as long as the string
// it came from lives unchanged.
const ZvCodeUnit* U(const std::u16string& s) { return reinterpret_cast<const ZvCodeUnit*>(s.data()); }
ZvObject* S(const std::u16string& s) { return ZvUnicode_FromUnicode(U(s), (Zv_ssize_t)s.size()); }

// A dict of int keys; each value is taken over.
ZvObject* dict_of(std::initializer_list<std::pair<long, ZvObject*>> items) {
    ZvObject* d = ZvDict_New();
    for (auto& [k, v] : items) {
        ZvObject* key = ZvLong_FromLong(k);
        // Storing a pair does not use up the caller's references, so key and value are both
        // released below and the dict is left as their holder.
        ZvDict_SetItem(d, key, v);
        Zv_DECREF(key);
        Zv_DECREF(v);
    }
    return d;
}
// Gives out a counted reference, because dict_of releases each value it is handed.
ZvObject* none() {
    Zv_INCREF(Zv_None);
    return Zv_None;
}

// A start of -1 leaves the range unchecked, which suits the TypeErrors here, as they carry no
// range; otherwise both ends of the half-open range are compared.
void expect_error(const char* cls, const char* text, Zv_ssize_t start = -1, Zv_ssize_t end = -1) {
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, cls);
    EXPECT_EQ(r.text, text);
    if (start >= 0) {
        EXPECT_EQ(r.start, start);
        EXPECT_EQ(r.end, end);
    }
}

TEST(CharmapDecode, TableAndDict) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // The byte is the index into the table: 0 to 8 give a to i, and index 9 holds U+FFFE, which
    // marks a byte as undefined.
    ZvObject* table = S(u"abcdefghi\uFFFE");
    EXPECT_EQ(units_of(ZvUnicodeUCS2_DecodeCharmap("\x00\x02\x08", 3, table, nullptr)), u"aci");
    // 0x0a is index 10, one past the last of the ten entries, and fails just as a U+FFFE entry
    // does.
    EXPECT_EQ(ZvUnicodeUCS2_DecodeCharmap("\x01\x0a", 2, table, nullptr), nullptr);
    expect_error("UnicodeDecodeError", "character maps to <undefined>", 1, 2);
    EXPECT_EQ(units_of(ZvUnicodeUCS2_DecodeCharmap("\x01\x09\x0a", 3, table, "replace")), u"b\uFFFD\uFFFD");
    Zv_DECREF(table);
    // With no mapping at all the bytes decode as Latin-1.
    EXPECT_EQ(units_of(ZvUnicodeUCS2_DecodeCharmap("\xe9", 1, nullptr, nullptr)), u"\u00e9");

    ZvObject* d = dict_of({{0x41, S(u"xyz")}, {0x42, ZvLong_FromLong(0x20ac)}, {0x43, S(u"")}, {0x44, none()}});
    std::string in = "AABCA";
    // A dict value may be a longer str, an int or an empty str: A gives xyz each time, B the euro
    // sign and C nothing, so five bytes become ten units.
    EXPECT_EQ(units_of(ZvUnicodeUCS2_DecodeCharmap(in.data(), 5, d, nullptr)), u"xyzxyz\u20acxyz");
    // D maps to None and E has no key; both count as undefined and get one U+FFFD each.
    EXPECT_EQ(units_of(ZvUnicodeUCS2_DecodeCharmap("DE", 2, d, "replace")), u"\uFFFD\uFFFD");
    EXPECT_EQ(ZvUnicodeUCS2_DecodeCharmap("AD", 2, d, nullptr), nullptr);
    expect_error("UnicodeDecodeError", "character maps to <undefined>", 1, 2);
    Zv_DECREF(d);
    // A mapping value of the wrong size or type is a TypeError about the mapping and not a decode
    // error.
    d = dict_of({{0x41, ZvLong_FromLong(0x110000)}});
    EXPECT_EQ(ZvUnicodeUCS2_DecodeCharmap("A", 1, d, nullptr), nullptr);
    expect_error("TypeError", "character mapping must be in range(65536)");
    Zv_DECREF(d);
    d = dict_of({{0x41, ZvFloat_FromDouble(3.0)}});
    EXPECT_EQ(ZvUnicodeUCS2_DecodeCharmap("A", 1, d, nullptr), nullptr);
    expect_error("TypeError", "character mapping must return integer, None or str");
    Zv_DECREF(d);
}

std::u16string latin1_table() {
    std::u16string t;
    for (int i = 0; i < 256; ++i) t.push_back((char16_t)i);
    return t;
}

TEST(EncodingMap, BuildAndEncode) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* t = S(latin1_table());
    ZvObject* m = ZvUnicode_BuildEncodingMap(t);
    Zv_DECREF(t);
    ASSERT_NE(m, nullptr);
    ASSERT_EQ(Zv_TYPE(m), &ZvEncodingMap_Type);
    ZvObject* size = ZvObject_CallMethod(m, "size", nullptr);
    ASSERT_NE(size, nullptr);
    // The expected sum is 63 + 16 + 256 = 335. A change to the map's layout that alters its
    // reported size has to be matched here.
    EXPECT_EQ(ZvLong_AsLong(size), 63 + 16 * 1 + 128 * 2);
    Zv_DECREF(size);
    // The count of 4 is needed because the text holds a zero unit, at which a plain literal would
    // end.
    std::u16string text(u"a\0\u00ff\u0100", 4);
    EXPECT_EQ(bytes_of(ZvUnicodeUCS2_EncodeCharmap(U(text), 3, m, nullptr)), std::string("a\0\xff", 3));
    EXPECT_EQ(ZvUnicodeUCS2_EncodeCharmap(U(text), 4, m, nullptr), nullptr);
    expect_error("UnicodeEncodeError", "character maps to <undefined>", 3, 4);
    // U+0100 is 256 in decimal, so its reference adds six characters to the three bytes before it.
    EXPECT_EQ(bytes_of(ZvUnicodeUCS2_EncodeCharmap(U(text), 4, m, "xmlcharrefreplace")),
              std::string("a\0\xff&#256;", 9));
    Zv_DECREF(m);

    // A table with U+20AC at 0x80 and an unmapped 0x81: the euro encodes, 0x81's unit not.
    std::u16string cp = latin1_table();
    cp[0x80] = 0x20AC;
    cp[0x81] = 0xFFFE;
    t = S(cp);
    m = ZvUnicode_BuildEncodingMap(t);
    Zv_DECREF(t);
    std::u16string euro = u"\u20ac\u0081";
    EXPECT_EQ(bytes_of(ZvUnicodeUCS2_EncodeCharmap(U(euro), 1, m, nullptr)), "\x80");
    // Overwriting slot 0x81 took away the one place where U+0081 stood, so it has no byte and
    // becomes a question mark.
    EXPECT_EQ(bytes_of(ZvUnicodeUCS2_EncodeCharmap(U(euro), 2, m, "replace")), "\x80?");
    Zv_DECREF(m);

    // A zero unit at another index, or a first unit that is not zero: a dict.
    cp = latin1_table();
    cp[5] = 0;
    t = S(cp);
    m = ZvUnicode_BuildEncodingMap(t);
    Zv_DECREF(t);
    // The builder has two result types, so its callers cannot count on getting an encoding map.
    EXPECT_TRUE(ZvDict_Check(m));
    Zv_DECREF(m);
    // Five units are too few for a table, so this is refused outright and does not fall back to a
    // dict.
    t = S(u"short");
    EXPECT_EQ(ZvUnicode_BuildEncodingMap(t), nullptr);
    Zv_DECREF(t);
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, "TypeError");
}

TEST(CharmapEncode, DictMapping) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* d = dict_of({{'a', ZvBytes_FromString("AA")}, {'b', ZvLong_FromLong(66)}, {'c', none()},
                           {'d', ZvLong_FromLong(256)}, {'e', S(u"x")}});
    std::u16string text = u"abc";
    // Bytes values may be longer than one byte and ints give a single byte: a becomes AA and b
    // becomes 66, the letter B.
    EXPECT_EQ(bytes_of(ZvUnicodeUCS2_EncodeCharmap(U(text), 2, d, nullptr)), "AAB");
    // '?' is itself undefined, so "replace" cannot help.
    EXPECT_EQ(ZvUnicodeUCS2_EncodeCharmap(U(text), 3, d, "replace"), nullptr);
    expect_error("UnicodeEncodeError", "character maps to <undefined>", 2, 3);
    EXPECT_EQ(bytes_of(ZvUnicodeUCS2_EncodeCharmap(U(text), 3, d, "ignore")), "AAB");
    // 256 is the first int that does not fit a byte.
    std::u16string big = u"d";
    EXPECT_EQ(ZvUnicodeUCS2_EncodeCharmap(U(big), 1, d, nullptr), nullptr);
    expect_error("TypeError", "character mapping must be in range(256)");
    std::u16string wrong = u"e";
    EXPECT_EQ(ZvUnicodeUCS2_EncodeCharmap(U(wrong), 1, d, nullptr), nullptr);
    expect_error("TypeError", "character mapping must return integer, bytes or None, not str");
    Zv_DECREF(d);
}

TEST(Translate, Mappings) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* d = dict_of({{'a', S(u"xyz")}, {'b', none()}, {'c', ZvLong_FromLong('C')}, {'d', S(u"")}});
    std::u16string text = u"abbcde";
    // The letter e has no key and is copied unchanged, whereas b maps to None and is undefined; a
    // missing key is no error in translation, unlike in the charmap decoder.
    EXPECT_EQ(units_of(ZvUnicodeUCS2_TranslateCharmap(U(text), 6, d, "ignore")), u"xyzCe");
    EXPECT_EQ(units_of(ZvUnicodeUCS2_TranslateCharmap(U(text), 6, d, "replace")), u"xyz??Ce");
    EXPECT_EQ(units_of(ZvUnicodeUCS2_TranslateCharmap(U(text), 6, d, "xmlcharrefreplace")), u"xyz&#98;&#98;Ce");
    EXPECT_EQ(ZvUnicodeUCS2_TranslateCharmap(U(text), 6, d, nullptr), nullptr);
    // The two b units next to each other are reported as one range, 1 to 3.
    expect_error("UnicodeTranslateError", "character maps to <undefined>", 1, 3);
    Zv_DECREF(d);
    d = dict_of({{'a', ZvLong_FromLong(0x10000)}});
    EXPECT_EQ(ZvUnicodeUCS2_TranslateCharmap(U(text), 6, d, nullptr), nullptr);
    expect_error("TypeError", "character mapping must be in range(0x10000)");
    Zv_DECREF(d);
    d = dict_of({{'a', ZvFloat_FromDouble(1.0)}});
    EXPECT_EQ(ZvUnicodeUCS2_TranslateCharmap(U(text), 6, d, nullptr), nullptr);
    expect_error("TypeError", "character mapping must return integer, None or str");
    Zv_DECREF(d);
    // Long replacements everywhere make the output grow several times.
    d = dict_of({{'q', S(u"0123456789")}});
    std::u16string many(50, u'q'), want;
    for (int i = 0; i < 50; ++i) want += u"0123456789";
    EXPECT_EQ(units_of(ZvUnicodeUCS2_TranslateCharmap(U(many), 50, d, nullptr)), want);
    Zv_DECREF(d);
}

}  // namespace
