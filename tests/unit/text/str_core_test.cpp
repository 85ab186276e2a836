// The str record: shared objects, allocation limits, the free list, resizing, wide
// strings with surrogate pairs, ordinals and the cached UTF-8 form.
#include <gtest/gtest.h>

#include <cwchar>
#include <initializer_list>
#include <string>

#include "support/runtime.hpp"
#include "text_test_util.hpp"
#include "str_hash.hpp"
#include "unicodeobject.hpp"

using zvtest::units_of;

namespace {

// Pointer comparisons show that different constructors return the same object for equal text of
// length zero or one.
TEST(StrCore, SharedEmptyAndOneUnitStrs) {
    ZvObject* a = _ZvUnicode_New(0);
    ZvObject* b = ZvUnicode_FromUnicode(nullptr, 0);
    EXPECT_EQ(a, b);
    ZvCodeUnit u = 'x';
    ZvObject* c = ZvUnicode_FromUnicode(&u, 1);
    ZvObject* d = ZvUnicode_FromStringAndSize("x", 1);
    ZvObject* e = ZvUnicode_FromOrdinal('x');
    EXPECT_EQ(c, d);
    EXPECT_EQ(c, e);
    // A one-unit str made by the raw call and filled by its caller is not shared.
    ZvObject* f = _ZvUnicode_New(1);
    // The caller writes into the units of f, so handing out the shared 'x' here would change it
    // for its other holders.
    EXPECT_NE(f, c);
    // a and b are one object and c, d and e another, but every call returned a reference of its
    // own, so six are released.
    for (ZvObject* o : {a, b, c, d, e, f}) Zv_DECREF(o);
}

TEST(StrCore, LengthLimits) {
    zvtest::ErrorGuard guard;
    // Units are two bytes wide. The large length plus its terminator is 0x4000000000000000 units,
    // or 2^63 bytes, one more than a signed 64-bit size can hold.
    for (Zv_ssize_t n : {(Zv_ssize_t)-1, (Zv_ssize_t)0x3FFFFFFFFFFFFFFFLL}) {
        EXPECT_EQ(_ZvUnicode_New(n), nullptr) << n;
        EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_MemoryError)) << n;
        ZvErr_Clear();
    }
}

// Short strs keep their units in the record's block, right after the record; long ones
// have a separate buffer, dropped when the record is recycled.
TEST(StrCore, UnitsInlineOrSeparate) {
    // Starting with an empty list makes the block released below the one to be handed out next,
    // and gives the counts at the end a known start.
    ZvUnicode_ClearFreeList();
    ZvObject* s = ZvUnicode_FromString("abcdefgh");
    ZvUnicodeInstance* record = reinterpret_cast<ZvUnicodeInstance*>(s);
    EXPECT_EQ(reinterpret_cast<char*>(ZvUnicode_AS_UNICODE(s)),
              reinterpret_cast<char*>(record) + sizeof(ZvUnicodeInstance));
    Zv_DECREF(s);
    // The block of a short str serves the next str of the same block size.
    ZvObject* t = _ZvUnicode_New(8);
    EXPECT_EQ(reinterpret_cast<ZvUnicodeInstance*>(t), record);
    // The block held "abcdefgh" before, so a zero in the first unit shows that the old text does
    // not show through. Index 8 is the terminator.
    EXPECT_EQ(ZvUnicode_AS_UNICODE(t)[0], 0);
    EXPECT_EQ(ZvUnicode_AS_UNICODE(t)[8], 0);
    Zv_DECREF(t);

    std::string text(300, 'z');
    ZvObject* long_str = ZvUnicode_FromString(text.c_str());
    ZvUnicodeInstance* long_record = reinterpret_cast<ZvUnicodeInstance*>(long_str);
    EXPECT_NE(reinterpret_cast<char*>(ZvUnicode_AS_UNICODE(long_str)),
              reinterpret_cast<char*>(long_record) + sizeof(ZvUnicodeInstance));
    Zv_DECREF(long_str);
    // The last reference is gone, so this read relies on the free list still holding the record's
    // block. A null pointer shows that the separate buffer was let go.
    EXPECT_EQ(long_record->units, nullptr);
    // The short str's block and the long str's record are both in the list by now, hence at least
    // two. The second call finds nothing left.
    EXPECT_GE(ZvUnicode_ClearFreeList(), 2);
    EXPECT_EQ(ZvUnicode_ClearFreeList(), 0);
}

// Growing a str with inline units moves them to a separate buffer; the record stays and
// its text is kept, also when it shrank first.
TEST(StrCore, ResizeMovesInlineUnits) {
    ZvObject* s = ZvUnicode_FromString("abcdefghij");
    ZvObject* record = s;
    ZvCodeUnit* inline_at = ZvUnicode_AS_UNICODE(s);
    // Resize takes the address of the pointer because it may have to replace the object. Here the
    // text shrinks, so both the record and its units stay where they are.
    ASSERT_EQ(ZvUnicode_Resize(&s, 4), 0);
    EXPECT_EQ(s, record);
    EXPECT_EQ(ZvUnicode_AS_UNICODE(s), inline_at);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(ZvUnicode_AS_UNICODE(s)), 4), u"abcd");
    ASSERT_EQ(ZvUnicode_Resize(&s, 200), 0);
    EXPECT_EQ(s, record);
    EXPECT_NE(ZvUnicode_AS_UNICODE(s), inline_at);
    EXPECT_EQ(ZvUnicode_GET_SIZE(s), 200);
    // The terminator has to follow the new length, not the old text. Units 4 to 199 are not
    // checked, as only the first four were kept by the shrink.
    EXPECT_EQ(ZvUnicode_AS_UNICODE(s)[200], 0);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(ZvUnicode_AS_UNICODE(s)), 4), u"abcd");
    ASSERT_EQ(ZvUnicode_Resize(&s, 3), 0);
    EXPECT_EQ(units_of(s), u"abc");  // takes the reference

    // Four units take a 72-byte block (record and terminator included): growing to seven
    // stays in the block, to eight moves out.
    ZvObject* g = ZvUnicode_FromString("wxyz");
    ZvCodeUnit* at = ZvUnicode_AS_UNICODE(g);
    // Seven units and a terminator need 16 bytes and eight need 18, which is where the block's
    // room runs out.
    ASSERT_EQ(ZvUnicode_Resize(&g, 7), 0);
    EXPECT_EQ(ZvUnicode_AS_UNICODE(g), at);
    EXPECT_EQ(ZvUnicode_AS_UNICODE(g)[7], 0);
    ASSERT_EQ(ZvUnicode_Resize(&g, 8), 0);
    EXPECT_NE(ZvUnicode_AS_UNICODE(g), at);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(ZvUnicode_AS_UNICODE(g)), 4), u"wxyz");
    Zv_DECREF(g);
}

TEST(StrCore, ResizeRules) {
    // A one-unit str is replaced, never resized in place.
    ZvObject* s = _ZvUnicode_New(1);
    ZvUnicode_AS_UNICODE(s)[0] = 'q';
    // Kept only as an address to compare with. After the resize, s carries the one reference that
    // is released below.
    ZvObject* old = s;
    ASSERT_EQ(ZvUnicode_Resize(&s, 5), 0);
    EXPECT_NE(s, old);
    EXPECT_EQ(ZvUnicode_AS_UNICODE(s)[0], 'q');
    EXPECT_EQ(ZvUnicode_GET_SIZE(s), 5);
    Zv_DECREF(s);

    ZvObject* t = ZvUnicode_FromString("hello");
    old = t;
    ASSERT_EQ(ZvUnicode_Resize(&t, 2), 0);
    EXPECT_EQ(t, old);
    EXPECT_EQ(units_of(t), u"he");

    // An unchanged length still drops the caches.
    ZvObject* c = ZvUnicode_FromString("cache");
    // Both caches are filled first, otherwise the checks after the resize would pass without
    // showing anything. A hash of -1 stands for not computed.
    ASSERT_NE(_ZvUnicode_AsString(c), nullptr);
    ASSERT_NE(ZvObject_Hash(c), -1);
    ASSERT_EQ(ZvUnicode_Resize(&c, 5), 0);
    EXPECT_EQ(reinterpret_cast<ZvUnicodeInstance*>(c)->hash, -1);
    EXPECT_EQ(reinterpret_cast<ZvUnicodeInstance*>(c)->utf8_bytes, nullptr);
    Zv_DECREF(c);
}

TEST(StrCore, ResizeRefusesMisuse) {
    zvtest::ErrorGuard guard;
    // One-unit strs are shared, so this one is also referenced from outside the test, and resizing
    // it would change the text for other holders.
    ZvObject* shared = ZvUnicode_FromString("x");
    ZvObject* p = shared;
    EXPECT_EQ(ZvUnicode_Resize(&p, 3), -1);  // more than one reference
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_SystemError));
    ZvErr_Clear();
    ZvObject* fresh = ZvUnicode_FromString("abc");
    // After the refusal the str and its reference still belong to the caller, which is why fresh
    // is released below.
    EXPECT_EQ(ZvUnicode_Resize(&fresh, -1), -1);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_SystemError));
    ZvErr_Clear();
    Zv_DECREF(fresh);
    Zv_DECREF(shared);
}

// Wide strings are 32-bit here: characters above U+FFFF become surrogate pairs and join
// again on the way back to the C library.
struct WideCase {
    const wchar_t* wide;
    std::u16string units;
};

class StrWide : public ::testing::TestWithParam<WideCase> {};

TEST_P(StrWide, RoundTrip) {
    const WideCase& c = GetParam();
    // A length of -1 asks for the text to be measured up to its terminator.
    ZvObject* s = ZvUnicode_FromWideChar(c.wide, -1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(std::u16string(reinterpret_cast<char16_t*>(ZvUnicode_AS_UNICODE(s)), ZvUnicode_GET_SIZE(s)),
              c.units);
    Zv_ssize_t n = -1;
    wchar_t* back = ZvUnicode_AsWideCharString(s, &n);
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(std::wstring(back), std::wstring(c.wide));
    // The length counts wide characters, not units: the last case has 4 of them but 6 units,
    // because two of its characters are pairs.
    EXPECT_EQ(n, (Zv_ssize_t)std::wcslen(c.wide));
    // The returned buffer belongs to the caller and comes from the runtime's allocator, so it goes
    // back through ZvMem_Free.
    ZvMem_Free(back);
    Zv_DECREF(s);
}

// U+FFFF is the last character that fits in one unit and U+10000 the first that needs two. The
// last literal is split before 'b' because a hex escape would otherwise take that letter as
// another digit.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrWide,
    ::testing::Values(WideCase{L"", u""}, WideCase{L"abc", u"abc"},
                      WideCase{L"\u00e9\uffff", u"\u00e9\uffff"},
                      WideCase{L"\U00010000", u"\xD800\xDC00"},
                      WideCase{L"a\U0001F600b\U0010FFFF", u"a\xD83D\xDE00" u"b\xDBFF\xDFFF"}));

TEST(StrWideSingle, LoneSurrogatesPassUnjoined) {
    // The high surrogate is followed by 'a' and the low one has no high one before it, so neither
    // can be joined and three wide characters come back.
    ZvCodeUnit units[] = {0xD800, 'a', 0xDC00};
    ZvObject* s = ZvUnicode_FromUnicode(units, 3);
    wchar_t* w = ZvUnicode_AsWideCharString(s, nullptr);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(std::wstring(w), (std::wstring{0xD800, L'a', 0xDC00}));
    ZvMem_Free(w);
    // The unit-by-unit copy keeps pairs as two values and writes no terminator when full.
    ZvObject* pair = ZvUnicode_FromOrdinal(0x10000);
    // The third slot is a marker: the call is told of room for two, and the pair fills both, so
    // the 'x' must survive.
    wchar_t buf[3] = {L'x', L'x', L'x'};
    EXPECT_EQ(ZvUnicode_AsWideChar(pair, buf, 2), 2);
    EXPECT_EQ(buf[0], (wchar_t)0xD800);
    EXPECT_EQ(buf[1], (wchar_t)0xDC00);
    EXPECT_EQ(buf[2], L'x');
    Zv_DECREF(pair);
    Zv_DECREF(s);
}

TEST(StrCore, OrdinalRange) {
    zvtest::ErrorGuard guard;
    // Taking 0x10000 from 0x10FFFF leaves 0xFFFFF. Its upper and lower ten bits are both 0x3FF,
    // which gives 0xD800 + 0x3FF = 0xDBFF and 0xDC00 + 0x3FF = 0xDFFF.
    EXPECT_EQ(units_of(ZvUnicode_FromOrdinal(0x10FFFF)), u"\xDBFF\xDFFF");
    // These are the nearest values outside the range at either end.
    for (int bad : {-1, 0x110000}) {
        EXPECT_EQ(ZvUnicode_FromOrdinal(bad), nullptr);
        EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_ValueError));
        ZvErr_Clear();
    }
}

TEST(StrCore, CachedUtf8Form) {
    zvtest::ErrorGuard guard;
    // Seven units that encode to 11 bytes, with characters of one, two and four bytes, so a length
    // counted in units would be noticed.
    ZvObject* s = ZvUnicode_FromString("gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80");
    Zv_ssize_t n = 0;
    const char* a = _ZvUnicode_AsStringAndSize(s, &n);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(std::string(a, n), "gr\xc3\xbc\xc3\x9f \xf0\x9f\x98\x80");
    // The same address must come back. The bytes belong to the str, so the test does not free them
    // and uses them only while s is alive.
    EXPECT_EQ(_ZvUnicode_AsString(s), a);  // encoded once, then cached
    Zv_DECREF(s);

    // A high surrogate at the end has no partner, so strict UTF-8 cannot encode it. The failed
    // attempt must leave the cache empty, or a later call could take it for a result.
    ZvCodeUnit lone[] = {'a', 0xD800};
    ZvObject* bad = ZvUnicode_FromUnicode(lone, 2);
    EXPECT_EQ(_ZvUnicode_AsString(bad), nullptr);
    EXPECT_NE(ZvErr_Occurred(), nullptr);
    ZvErr_Clear();
    EXPECT_EQ(reinterpret_cast<ZvUnicodeInstance*>(bad)->utf8_bytes, nullptr);
    Zv_DECREF(bad);
}

TEST(StrCore, HashAndCompare) {
    ZvObject* empty = ZvUnicode_FromString("");
    EXPECT_EQ(ZvObject_Hash(empty), 0);
    ZvObject* a = ZvUnicode_FromString("ab");
    ZvObject* b = ZvUnicode_FromString("abc");
    // "ab" is a prefix of "abc", so the shorter one sorts first.
    EXPECT_EQ(ZvUnicode_Compare(a, b), -1);
    EXPECT_EQ(ZvUnicode_Compare(b, a), 1);
    ZvCodeUnit high[] = {'a', 0xFFFF};
    ZvCodeUnit pair[] = {'a', 0xD800, 0xDC00};
    ZvObject* h = ZvUnicode_FromUnicode(high, 2);
    ZvObject* p = ZvUnicode_FromUnicode(pair, 3);
    // The second units decide: 0xFFFF is greater than 0xD800. By code point the order would be
    // reversed, as the pair stands for U+10000.
    EXPECT_EQ(ZvUnicode_Compare(h, p), 1);  // code-unit order
    // The length is passed because the text holds a null in the middle. Compared with "a", the two
    // units left over make this str the greater one.
    ZvObject* nul = ZvUnicode_FromStringAndSize("a\0b", 3);
    EXPECT_EQ(ZvUnicode_CompareWithASCIIString(nul, "a"), 1);
    EXPECT_EQ(ZvUnicode_CompareWithASCIIString(a, "ab"), 0);
    EXPECT_EQ(ZvUnicode_CompareWithASCIIString(a, "abc"), -1);
    for (ZvObject* o : {empty, a, b, h, p, nul}) Zv_DECREF(o);
}

// The C-text compare and widening that interning by text uses: every length across the
// eight-byte steps, with a unit changed at each place in turn (one outside ASCII too).
TEST(StrCore, UnitsAgainstBytesAtEveryLength) {
    // Room for the longest text of 40 plus one slot behind it, which serves as a marker for writes
    // past the end.
    char text[41];
    ZvCodeUnit units[41];
    for (size_t n = 0; n <= 40; ++n) {
        // Steps of seven through 26 letters do not repeat a letter within 26 places, so units read
        // from a neighbouring position would differ.
        for (size_t i = 0; i < n; ++i) text[i] = static_cast<char>('a' + (i * 7) % 26);
        // The fill runs up to and including index n, so that the slot just past the text holds a
        // known value that widening must leave alone.
        for (size_t i = 0; i <= n; ++i) units[i] = 0x5A5A;
        zv::widen_bytes(units, text, n);
        for (size_t i = 0; i < n; ++i) ASSERT_EQ(units[i], static_cast<ZvCodeUnit>(text[i])) << n << " " << i;
        ASSERT_EQ(units[n], 0x5A5A) << "nothing written past " << n;
        EXPECT_TRUE(zv::units_equal_bytes(units, text, n)) << n;
        for (size_t i = 0; i < n; ++i) {
            // For 'a' (0x61) the two variants are 0x60 and 0x161. The second has the same low byte
            // as the original, so a compare that cut units down to bytes would miss it.
            for (ZvCodeUnit other : {static_cast<ZvCodeUnit>(text[i] ^ 1), static_cast<ZvCodeUnit>(text[i] | 0x100)}) {
                ZvCodeUnit kept = units[i];
                units[i] = other;
                EXPECT_FALSE(zv::units_equal_bytes(units, text, n)) << n << " " << i;
                // Put back so that the next round again differs from the text in one place only.
                units[i] = kept;
            }
        }
    }
}

TEST(StrCore, InterningSharesOneObject) {
    ZvObject* a = ZvUnicode_FromString("interned_name");
    ZvObject* b = ZvUnicode_FromString("interned_name");
    // The two strs must start out as separate objects, otherwise the equality after interning
    // would prove nothing.
    ASSERT_NE(a, b);
    ZvUnicode_InternInPlace(&a);
    // The text is already in the table, so the pointer b is switched to the first str. Both
    // variables still own a reference, and both are released below.
    ZvUnicode_InternInPlace(&b);
    EXPECT_EQ(a, b);
    EXPECT_EQ(reinterpret_cast<ZvUnicodeInstance*>(a)->interned, ZV_STR_INTERNED_MORTAL);
    Zv_DECREF(a);
    Zv_DECREF(b);
    // The last reference gone, the name leaves the table: a new str becomes canonical.
    ZvObject* c = ZvUnicode_FromString("interned_name");
    ZvObject* keep = c;
    // The extra reference keeps the new str alive for the comparison even if interning were to
    // switch c to another object. Had the old entry remained, c would no longer equal keep.
    Zv_INCREF(keep);
    ZvUnicode_InternInPlace(&c);
    EXPECT_EQ(c, keep);
    Zv_DECREF(keep);
    Zv_DECREF(c);
}

}  // namespace

// ---- The str() constructor -------------------------------------------------------------

namespace {

// Tries the parser on an empty tuple with a format that takes no arguments. A failure is cleared,
// so the caller can skip its test without leaving an error pending.
bool argument_parsing_ready() {
    ZvObject* args = ZvTuple_New(0);
    static char* kwlist[] = {nullptr};
    int ok = ZvArg_ParseTupleAndKeywords(args, nullptr, ":probe", kwlist);
    Zv_DECREF(args);
    if (!ok) ZvErr_Clear();
    return ok != 0;
}

ZvObject* call_str(ZvTypeInstance* type, std::initializer_list<ZvObject*> items) {
    ZvObject* args = ZvTuple_New((Zv_ssize_t)items.size());
    Zv_ssize_t i = 0;
    for (ZvObject* o : items) {
        // The tuple takes over a reference for each item, so one is added first. Callers keep
        // their own and release them as usual.
        Zv_INCREF(o);
        ZvTuple_SetItem(args, i++, o);
    }
    // The slot is called directly with the type to build, which lets the same helper make
    // instances of a subclass.
    ZvObject* r = ZvUnicode_Type.tp_new(type, args, nullptr);
    Zv_DECREF(args);
    return r;
}

TEST(StrConstructor, ObjectEncodingAndErrors) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    if (!argument_parsing_ready()) GTEST_SKIP() << "argument parsing is not available yet";
    zvtest::ErrorGuard guard;
    ZvObject* empty = ZvUnicode_FromString("");
    EXPECT_EQ(call_str(&ZvUnicode_Type, {}), empty);
    Zv_DECREF(empty);  // the call's reference
    ZvObject* raw = ZvBytes_FromString("ab");
    ZvObject* ascii = ZvUnicode_FromString("ascii");
    // A bytes object alone yields its printed form; only with an encoding, as in the next line, is
    // it decoded. A str with an encoding is refused, since there is nothing to decode.
    EXPECT_EQ(zvtest::text_of(call_str(&ZvUnicode_Type, {raw})), "b'ab'");
    EXPECT_EQ(units_of(call_str(&ZvUnicode_Type, {raw, ascii})), u"ab");
    EXPECT_EQ(call_str(&ZvUnicode_Type, {ascii, ascii}), nullptr);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_TypeError));
    ZvErr_Clear();
    for (ZvObject* o : {empty, raw, ascii}) Zv_DECREF(o);
}

TEST(StrConstructor, SubclassInstanceCopiesUnitsAndHash) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    if (!argument_parsing_ready()) GTEST_SKIP() << "argument parsing is not available yet";
    // The slots are filled in by hand from str's own type, and the record size is the same, so the
    // subclass adds no fields. It is static because instances point to their type.
    static ZvTypeInstance substr = {
        .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
        .tp_name = "substr",
        .tp_basicsize = sizeof(ZvUnicodeInstance),
        .tp_destroy = ZvUnicode_Type.tp_destroy,
        .tp_flags = ZV_TYPE_STR_SUBCLASS | ZV_TYPE_SUBCLASSABLE,
        .tp_base = &ZvUnicode_Type,
        .tp_allocate = ZvType_GenericAlloc,
        .tp_new = ZvUnicode_Type.tp_new,
        .tp_free = ZvObject_Free,
    };
    ZvObject* text = ZvUnicode_FromString("substance");
    // The hash is computed before the copy. Otherwise both records would hold -1, and the later
    // comparison would not show that the value was carried over.
    Zv_hash_t h = ZvObject_Hash(text);
    ZvObject* made = call_str(&substr, {text});
    ASSERT_NE(made, nullptr);
    EXPECT_EQ(Zv_TYPE(made), &substr);
    // The copy must own separate units, so that neither str depends on the other's storage.
    EXPECT_NE(ZvUnicode_AS_UNICODE(made), ZvUnicode_AS_UNICODE(text));
    EXPECT_EQ(reinterpret_cast<ZvUnicodeInstance*>(made)->hash, h);
    EXPECT_EQ(reinterpret_cast<ZvUnicodeInstance*>(made)->utf8_bytes, nullptr);
    // "substance" has nine units, so index 9 is the terminator.
    EXPECT_EQ(ZvUnicode_AS_UNICODE(made)[9], 0);
    // This has to be the last use of made, because units_of takes its reference.
    EXPECT_EQ(units_of(made), u"substance");
    Zv_DECREF(text);
}

}  // namespace
