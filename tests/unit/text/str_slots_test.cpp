// The value slots of str (comparison, hash, repetition, containment, indexing, slicing,
// repr, size), the iterator, interning, the unit-array helpers and the C-string
// comparisons.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/runtime.hpp"
#include "text_test_util.hpp"
#include "unicodeobject.hpp"

namespace {

// Calls the slots of ZvUnicode_Type, the exported functions and the unit-array helpers directly,
// and checks values, object identity and error texts. u16 builds the inputs from UTF-16 literals,
// so surrogate pairs and lone surrogates reach the str unit by unit. A call that must fail is
// checked for null or -1, and err_text then fetches the pending error as text. It has to run
// before the next call that could raise, or the two errors would be confused.
ZvObject* u16(const std::u16string& s) {
    return ZvUnicode_FromUnicode(reinterpret_cast<const ZvCodeUnit*>(s.data()), (Zv_ssize_t)s.size());
}

// Only a str value is added after the class name, so an error without a message, such as the
// MemoryError below, gives the name alone.
std::string err_text() {
    ZvObject *type, *val, *tb;
    ZvErr_Fetch(&type, &val, &tb);
    if (!type) return "<no error>";
    std::string out = reinterpret_cast<ZvTypeInstance*>(type)->tp_name;
    if (val && ZvUnicode_Check(val)) out += ": " + zvtest::text_of(val);
    Zv_XDECREF(type);
    Zv_XDECREF(val);
    Zv_XDECREF(tb);
    return out;
}

TEST(StrSlots, CompareByUnit) {
    struct Cmp {
        std::u16string a, b;
        int want;
    };
    const Cmp cases[] = {
        {u"", u"", 0},
        {u"a", u"b", -1},
        {u"ab", u"abc", -1},
        {u"abc", u"ab", 1},
        // U+FFFF sorts after a surrogate pair: code-unit order.
        {u"x\uFFFF", u"x\U0001F600", 1},
    };
    for (const Cmp& c : cases) {
        ZvObject* a = u16(c.a);
        ZvObject* b = u16(c.b);
        EXPECT_EQ(ZvUnicode_Compare(a, b), c.want);
        ZvObject* lt = ZvUnicode_RichCompare(a, b, ZV_CMP_LESS);
        // Rich comparison returns the shared True or False object, so comparing pointers is
        // enough.
        EXPECT_EQ(lt == Zv_True, c.want < 0);
        Zv_DECREF(lt);
        Zv_DECREF(a);
        Zv_DECREF(b);
    }
}

TEST(StrSlots, HashFormula) {
    ZvObject* e = u16(u"");
    EXPECT_EQ(ZvObject_Hash(e), 0);
    Zv_DECREF(e);
    // The formula by hand for "ab".
    uint64_t x = (uint64_t)'a' << 7;
    // The start value is the first unit shifted left by 7; each unit then multiplies and xors.
    // Unsigned arithmetic lets the product wrap at 64 bits without undefined behaviour.
    x = (1000003ULL * x) ^ 'a';
    x = (1000003ULL * x) ^ 'b';
    // The length, 2 here, is mixed in last.
    x ^= 2;
    ZvObject* ab = u16(u"ab");
    EXPECT_EQ(ZvObject_Hash(ab), (Zv_hash_t)x);
    Zv_DECREF(ab);
}

TEST(StrSlots, Repetition) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* ab = u16(u"ab");
    ZvObject* empty = u16(u"");
    ZvSequenceSlots* sq = ZvUnicode_Type.tp_sequence_slots;
    // Zero and negative counts both give the shared empty str, hence the pointer comparison.
    for (Zv_ssize_t n : {(Zv_ssize_t)0, (Zv_ssize_t)-3}) {
        ZvObject* r = sq->sq_mul(ab, n);
        EXPECT_EQ(r, empty);
        Zv_DECREF(r);
    }
    // A count of 1 returns the operand itself with a new reference, which is released separately.
    ZvObject* one = sq->sq_mul(ab, 1);
    EXPECT_EQ(one, ab);
    Zv_DECREF(one);
    EXPECT_EQ(zvtest::units_of(sq->sq_mul(ab, 5)), u"ababababab");
    ZvObject* c = u16(u"c");
    EXPECT_EQ(zvtest::units_of(sq->sq_mul(c, 3)), u"ccc");
    // The 2 units times half the maximum is just within the range of Zv_ssize_t, but at two bytes
    // per unit the size in bytes is not.
    EXPECT_EQ(sq->sq_mul(ab, ZV_SSIZE_T_MAX / 2), nullptr);
    EXPECT_EQ(err_text(), "OverflowError: repeated string is too long");
    // Within the size range but beyond the longest str: the allocator refuses it.
    EXPECT_EQ(sq->sq_mul(ab, ZV_SSIZE_T_MAX / 4), nullptr);
    EXPECT_EQ(err_text(), "MemoryError");
    for (ZvObject* o : {ab, empty, c}) Zv_DECREF(o);
}

TEST(StrSlots, ConcatenationAndContainment) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* abc = u16(u"abc");
    ZvObject* empty = u16(u"");
    ZvObject* five = ZvLong_FromLong(5);
    ZvObject* r = ZvUnicode_Concat(abc, empty);
    // Joining with an empty str returns the other operand itself, on either side.
    EXPECT_EQ(r, abc);
    Zv_DECREF(r);
    r = ZvUnicode_Concat(empty, abc);
    EXPECT_EQ(r, abc);
    Zv_DECREF(r);
    EXPECT_EQ(zvtest::units_of(ZvUnicode_Concat(abc, abc)), u"abcabc");
    EXPECT_EQ(ZvUnicode_Concat(abc, five), nullptr);
    EXPECT_EQ(err_text(), "TypeError: Can't convert 'int' object to str implicitly");

    EXPECT_EQ(ZvUnicode_Contains(abc, empty), 1);
    ZvObject* bc = u16(u"bc");
    EXPECT_EQ(ZvUnicode_Contains(abc, bc), 1);
    EXPECT_EQ(ZvUnicode_Contains(bc, abc), 0);
    // The result has three states: 1 found, 0 not found and -1 for an error.
    EXPECT_EQ(ZvUnicode_Contains(abc, five), -1);
    EXPECT_EQ(err_text(), "TypeError: 'in <string>' requires string as left operand, not int");

    // Append: a NULL right clears the left without raising.
    ZvObject* left = u16(u"x");
    ZvUnicode_Append(&left, nullptr);
    EXPECT_EQ(left, nullptr);
    EXPECT_FALSE(ZvErr_Occurred());
    left = u16(u"x");
    // AppendAndDel uses up a reference to its right operand; this extra one keeps bc valid for the
    // release at the end.
    Zv_INCREF(bc);
    ZvUnicode_AppendAndDel(&left, bc);
    EXPECT_EQ(zvtest::units_of(left), u"xbc");
    for (ZvObject* o : {abc, empty, five, bc}) Zv_DECREF(o);
}

TEST(StrSlots, IndexingAndSlicing) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* abc = u16(u"abc");
    ZvMappingSlots* mp = ZvUnicode_Type.tp_mapping_slots;
    // Releases the index object after the lookup, so callers can pass a freshly made one inline.
    auto sub = [&](ZvObject* item) {
        ZvObject* r = mp->mp_getitem(abc, item);
        Zv_DECREF(item);
        return r;
    };
    EXPECT_EQ(sub(ZvLong_FromLong(3)), nullptr);
    EXPECT_EQ(err_text(), "IndexError: string index out of range");
    EXPECT_EQ(zvtest::units_of(sub(ZvLong_FromLong(-1))), u"c");
    EXPECT_EQ(sub(ZvUnicode_FromString("x")), nullptr);
    EXPECT_EQ(err_text(), "TypeError: string indices must be integers");
    // An int too large for an index must raise IndexError too; only the class name is compared.
    EXPECT_EQ(sub(ZvLong_FromString("99999999999999999999999", nullptr, 10)), nullptr);
    EXPECT_EQ(err_text().substr(0, 10), "IndexError");

    // A null bound means it was left out. The slice object holds its own references, so the ones
    // passed in are released right after it is made.
    auto slice = [&](ZvObject* start, ZvObject* stop, ZvObject* step) {
        ZvObject* s = ZvSlice_New(start, stop, step);
        Zv_XDECREF(start);
        Zv_XDECREF(stop);
        Zv_XDECREF(step);
        return sub(s);
    };
    EXPECT_EQ(zvtest::units_of(slice(nullptr, nullptr, ZvLong_FromLong(-1))), u"cba");
    EXPECT_EQ(zvtest::units_of(slice(ZvLong_FromLong(1), nullptr, nullptr)), u"bc");
    ZvObject* empty = u16(u"");
    // Both bounds lie beyond the 3 units, which gives the shared empty str and no error.
    ZvObject* r = slice(ZvLong_FromLong(5), ZvLong_FromLong(9), nullptr);
    EXPECT_EQ(r, empty);
    Zv_DECREF(r);
    // A slice over the whole str returns the str itself.
    r = slice(nullptr, nullptr, nullptr);
    EXPECT_EQ(r, abc);
    Zv_DECREF(r);
    Zv_DECREF(empty);
    Zv_DECREF(abc);
}

TEST(StrSlots, Repr) {
    struct Rep {
        std::u16string in;
        std::u16string want;
    };
    const Rep cases[] = {
        {u"a'b\"c", u"'a\\'b\"c'"},
        {u"it's", u"\"it's\""},
        {u"\t\n\r\\\x01\x7f", u"'\\t\\n\\r\\\\\\x01\\x7f'"},
        {u"\u00AD", u"'\\xad'"},
        {u"\u0378", u"'\\u0378'"},
        {u"\u00E9", u"'\u00E9'"},
        {u"\U0001F600", u"'\\U0001f600'"},
        {u"\U00010400", u"'\U00010400'"},
        {u"\xD800", u"'\\ud800'"},
    };
    for (const Rep& c : cases) {
        ZvObject* s = u16(c.in);
        EXPECT_EQ(zvtest::units_of(ZvObject_Repr(s)), c.want);
        Zv_DECREF(s);
    }
}

TEST(StrSlots, SizeofAndNewargs) {
    ZvObject* s = u16(u"abc");
    ZvObject* size = zv::unicode__sizeof__(s, nullptr);
    // The variable part is 4 units of 2 bytes: the three letters and the terminating zero. The
    // fixed part is 56.
    EXPECT_EQ(ZvLong_AsLong(size), 56 + 2 * 4);
    ZvObject* args = zv::unicode_getnewargs(s, nullptr);
    ASSERT_TRUE(ZvTuple_Check(args));
    // The tuple must hold an equal copy, not s itself.
    EXPECT_NE(ZvTuple_GET_ITEM(args, 0), s);
    EXPECT_EQ(zvtest::text_of(ZvTuple_GET_ITEM(args, 0)), "abc");
    for (ZvObject* o : {size, args, s}) Zv_DECREF(o);
}

TEST(StrIterator, UnitsThenEndWithLengthHint) {
    ZvObject* s = u16(u"ab");
    ZvObject* it = ZvObject_GetIter(s);
    ASSERT_NE(it, nullptr);
    EXPECT_STREQ(Zv_TYPE(it)->tp_name, "str_iterator");
    // Takes the first entry of the iterator's method table without checking its name, so the
    // length hint has to stay at index 0.
    auto hint = [&] {
        ZvObject* h = Zv_TYPE(it)->tp_method_entries[0].function(it, nullptr);
        long v = ZvLong_AsLong(h);
        Zv_DECREF(h);
        return v;
    };
    EXPECT_EQ(hint(), 2);
    EXPECT_EQ(zvtest::units_of(ZvIter_Next(it)), u"a");
    EXPECT_EQ(hint(), 1);
    EXPECT_EQ(zvtest::units_of(ZvIter_Next(it)), u"b");
    EXPECT_EQ(hint(), 0);
    // The end is a null result with no error set, which is how a caller tells it from a failure.
    EXPECT_EQ(ZvIter_Next(it), nullptr);
    EXPECT_FALSE(ZvErr_Occurred());
    EXPECT_EQ(hint(), 0);
    // An exhausted iterator stays exhausted: asking again gives null once more.
    EXPECT_EQ(ZvIter_Next(it), nullptr);
    Zv_DECREF(it);
    Zv_DECREF(s);
}

TEST(StrInterning, EqualStrsShareOneObject) {
    ZvObject* a = u16(u"interned-name-x");
    ZvObject* b = u16(u"interned-name-x");
    // If the two were already one object, the equality after interning would prove nothing.
    ASSERT_NE(a, b);
    Zv_INCREF(b);  // keep b alive to see that interning released the caller's reference
    ZvUnicode_InternInPlace(&a);
    // The str from a is already the canonical one, so b is redirected to it and a gains a second
    // reference.
    ZvUnicode_InternInPlace(&b);
    EXPECT_EQ(a, b);
    Zv_DECREF(b);
    // The last outside reference goes: the str leaves the dict, and an equal str interned
    // afterwards becomes the canonical one.
    Zv_DECREF(a);
    ZvObject* c = u16(u"interned-name-x");
    ZvObject* keep = c;
    ZvUnicode_InternInPlace(&c);
    EXPECT_EQ(c, keep);
    ZvUnicode_InternImmortal(&c);
    EXPECT_EQ(reinterpret_cast<ZvUnicodeInstance*>(c)->interned, ZV_STR_INTERNED_IMMORTAL);
    // Making an immortal str immortal again must not add a reference, so the count is taken
    // between the two calls.
    Zv_ssize_t count = Zv_REFCNT(c);
    ZvUnicode_InternImmortal(&c);
    EXPECT_EQ(Zv_REFCNT(c), count);
    Zv_DECREF(c);
}

TEST(StrHelpers, UnitArrays) {
    const ZvCodeUnit src[] = {'a', 'b', 'c', 'd', 'e', 0};
    ZvCodeUnit dst[8];
    // The fill value shows which units were written.
    for (ZvCodeUnit& u : dst) u = 0x7777;
    // With a count of 2 the unit at index 2 is written as well, so the destination needs room for
    // one unit more than the count.
    Zv_UNICODE_strncpy(dst, src, 2);
    EXPECT_EQ(dst[2], 'c');
    EXPECT_EQ(dst[3], 0x7777);
    EXPECT_EQ(Zv_UNICODE_strlen(src), 5);
    // The terminating zero is not searched, unlike with the C strchr.
    EXPECT_EQ(Zv_UNICODE_strchr(src, 0), nullptr);
    EXPECT_EQ(Zv_UNICODE_strchr(src, 'c'), src + 2);
    const ZvCodeUnit prefix[] = {'a', 'b', 0};
    EXPECT_EQ(Zv_UNICODE_strcmp(src, prefix), 1);
    EXPECT_EQ(Zv_UNICODE_strcmp(prefix, src), -1);
    const ZvCodeUnit wide[] = {0xFFFF, 0};
    // Units compare as unsigned values, so 0xFFFF sorts above 'a'.
    EXPECT_EQ(Zv_UNICODE_strcmp(src, wide), -1);
    Zv_UNICODE_strcpy(dst, prefix);
    EXPECT_EQ(Zv_UNICODE_strcmp(dst, prefix), 0);

    EXPECT_EQ(ZvOS_mystrnicmp("ABC", "abd", 2), 0);
    EXPECT_LT(ZvOS_mystrnicmp("ABC", "abd", 3), 0);
    // The comparison stops where both strings end, even though the limit of 5 is not reached.
    EXPECT_EQ(ZvOS_mystrnicmp("ab", "AB", 5), 0);
    EXPECT_EQ(ZvOS_mystrnicmp("x", "y", 0), 0);
    EXPECT_LT(ZvOS_mystricmp("ab", "ac"), 0);
    EXPECT_EQ(ZvOS_mystricmp("Ab", "aB"), 0);
    EXPECT_GT(ZvOS_mystricmp("abc", "AB"), 0);
}

}  // namespace

namespace {

TEST(StrSlots, ComparisonEdges) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // The explicit length keeps the zero unit and the b after it; a plain literal would end at the
    // zero.
    ZvObject* nul = u16(std::u16string(u"a\0b", 3));
    // The C string ends where the str has its zero unit, but the str goes on and therefore counts
    // as greater.
    EXPECT_EQ(ZvUnicode_CompareWithASCIIString(nul, "a"), 1);
    ZvObject* ab = u16(u"ab");
    EXPECT_EQ(ZvUnicode_CompareWithASCIIString(ab, "ab"), 0);
    EXPECT_EQ(ZvUnicode_CompareWithASCIIString(ab, "abc"), -1);
    EXPECT_EQ(ZvUnicode_CompareWithASCIIString(ab, "aa"), 1);
    EXPECT_EQ(ZvUnicode_RichCompare(ab, ab, 6), nullptr);
    EXPECT_EQ(err_text(), "TypeError: bad argument type for built-in operation");
    ZvObject* n = ZvLong_FromLong(1);
    // A foreign type gives NotImplemented and no error, which leaves the comparison to the other
    // operand.
    ZvObject* r = ZvUnicode_RichCompare(ab, n, ZV_CMP_EQUAL);
    EXPECT_EQ(r, Zv_NotImplemented);
    Zv_DECREF(r);
    // Here -1 also means less than, so only the pending error tells the two apart.
    EXPECT_EQ(ZvUnicode_Compare(ab, n), -1);
    EXPECT_EQ(err_text(), "TypeError: Can't compare str and int");
    // The remainder slot leaves a non-str left operand to the other side.
    r = ZvUnicode_Type.tp_number_slots->nb_mod(n, ab);
    EXPECT_EQ(r, Zv_NotImplemented);
    Zv_DECREF(r);
    for (ZvObject* o : {nul, ab, n}) Zv_DECREF(o);
}

}  // namespace
