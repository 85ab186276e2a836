// The search templates over 16-bit units and bytes: edge cases of count, find, rfind and
// their slices, a cross-check against a plain search, reads that stay inside the text,
// and partition of str and bytes.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "stringlib/fastsearch.hpp"
#include "support/runtime.hpp"
#include "text_test_util.hpp"
#include "unicodeobject.hpp"

namespace sl = zv::stringlib;

namespace {

// Widens or copies char by char, so texts should be ASCII to mean the same for both unit types. No
// terminator is added: the searches must rely on the lengths they are given.
template <class U>
std::vector<U> units(const std::string& s) {
    return std::vector<U>(s.begin(), s.end());
}

template <class U>
class Search : public ::testing::Test {};
using UnitTypes = ::testing::Types<ZvCodeUnit, char>;
// Runs the typed tests below once with 16-bit units and once with bytes, so both instances of the
// templates meet the same expectations.
TYPED_TEST_SUITE(Search, UnitTypes);

// Slice forms over the whole text of `hay` with `needle`.
template <class U>
struct Probe {
    // Owned copies: the pointers passed to the searches stay valid as long as the Probe does.
    std::vector<U> h, p;
    Probe(const std::string& hay, const std::string& needle) : h(units<U>(hay)), p(units<U>(needle)) {}
    Zv_ssize_t n() const { return (Zv_ssize_t)h.size(); }
    Zv_ssize_t m() const { return (Zv_ssize_t)p.size(); }
    // The default bounds stand for the whole text, since an end beyond the length is cut back to
    // it.
    Zv_ssize_t count(Zv_ssize_t s = 0, Zv_ssize_t e = ZV_SSIZE_T_MAX) const {
        return sl::count_slice(h.data(), n(), p.data(), m(), s, e);
    }
    Zv_ssize_t find(Zv_ssize_t s = 0, Zv_ssize_t e = ZV_SSIZE_T_MAX) const {
        return sl::find_slice(h.data(), n(), p.data(), m(), s, e);
    }
    Zv_ssize_t rfind(Zv_ssize_t s = 0, Zv_ssize_t e = ZV_SSIZE_T_MAX) const {
        return sl::rfind_slice(h.data(), n(), p.data(), m(), s, e);
    }
};

TYPED_TEST(Search, EdgeCases) {
    using U = TypeParam;
    // Negative bounds count from the end: in "hello world" (11 units) a start of -5 is 6, so the
    // first "o" found is at 7, and an end of -4 is 7, which excludes that same "o". An empty
    // needle matches at each position from start to end inclusive: 0 to 3 gives 4, and 1 to 2
    // gives 2. A match must fit entirely inside the slice, so "bc" at 4 is found with end 6 but
    // not with end 5.
    struct Row {
        const char *hay, *needle;
        Zv_ssize_t start, end;
        // find and rfind answer with positions in the whole text, not relative to start, and -1
        // for no match.
        Zv_ssize_t count, find, rfind;
    } rows[] = {
        {"abc", "", 0, ZV_SSIZE_T_MAX, 4, 0, 3},
        {"abc", "", 1, 2, 2, 1, 2},
        {"abc", "", 3, ZV_SSIZE_T_MAX, 1, 3, 3},
        {"abc", "", 4, ZV_SSIZE_T_MAX, 0, -1, -1},  // start beyond the end
        {"abc", "", 2, 1, 0, -1, -1},
        {"ab", "abc", 0, ZV_SSIZE_T_MAX, 0, -1, -1},  // needle longer than the text
        {"aaaa", "aa", 0, ZV_SSIZE_T_MAX, 2, 0, 2},   // matches do not overlap
        {"aaaa", "a", 0, ZV_SSIZE_T_MAX, 4, 0, 3},
        {"abaabab", "abab", 0, ZV_SSIZE_T_MAX, 1, 3, 3},  // last unit occurs earlier
        {"xAxa", "a", 0, ZV_SSIZE_T_MAX, 1, 3, 3},        // same low five bits as 'A'
        {"hello world", "o", -5, ZV_SSIZE_T_MAX, 1, 7, 7},
        {"hello world", "o", 0, -4, 1, 4, 4},
        {"hello world", "l", -100, 100, 3, 2, 9},
        {"abcabc", "bc", 2, 6, 1, 4, 4},
        {"abcabc", "bc", 2, 5, 0, -1, -1},
        {"abc", "c", 0, 2, 0, -1, -1},
    };
    for (const Row& r : rows) {
        Probe<U> q(r.hay, r.needle);
        EXPECT_EQ(q.count(r.start, r.end), r.count) << r.hay << " / " << r.needle << " " << r.start;
        EXPECT_EQ(q.find(r.start, r.end), r.find) << r.hay << " / " << r.needle << " " << r.start;
        EXPECT_EQ(q.rfind(r.start, r.end), r.rfind) << r.hay << " / " << r.needle << " " << r.start;
    }
}

TEST(SearchUnits, MaskOnlyFiltersWideUnits) {
    // U+0041 and U+0141 share their low five bits; only the comparison tells them apart.
    const ZvCodeUnit hay[] = {0x141, 0x42, 0x41, 0x42};
    // Needs 16-bit units, since 0x141 does not fit in a byte; that keeps this case out of the
    // typed tests.
    const ZvCodeUnit needle[] = {0x41, 0x42};
    // Position 0 agrees with the needle in its last unit and in the low five bits of its first.
    // Accepting it would make find answer 0 and count answer 2.
    EXPECT_EQ(sl::find(hay, 4, needle, 2, 0), 2);
    EXPECT_EQ(sl::count(hay, 4, needle, 2), 1);
    EXPECT_EQ(sl::rfind(hay, 4, needle, 2, 0), 2);
}

// Every needle of a small alphabet against many texts, compared with a plain search.
TYPED_TEST(Search, AgreesWithPlainSearch) {
    using U = TypeParam;
    // A fixed seed gives the same texts in each run, so a failure can be reproduced.
    std::mt19937 rng(12345);
    for (int round = 0; round < 3000; ++round) {
        std::string hay, needle;
        // Texts have 0 to 23 units and needles 1 to 5, so a needle longer than the text occurs
        // too. An empty needle is kept out: the counting loop below steps by the needle's size and
        // would not advance.
        int n = rng() % 24, m = 1 + rng() % 5;
        // "a" and "A" share their low five bits, so the small alphabet yields many near matches as
        // well as real ones.
        for (int i = 0; i < n; ++i) hay += "abA"[rng() % 3];
        for (int i = 0; i < m; ++i) needle += "abA"[rng() % 3];
        Probe<U> q(hay, needle);
        Zv_ssize_t want_find = (Zv_ssize_t)hay.find(needle);
        Zv_ssize_t want_rfind = (Zv_ssize_t)hay.rfind(needle);
        Zv_ssize_t want_count = 0;
        // Steps over the whole match, because count does not include overlapping ones.
        for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + needle.size()))
            ++want_count;
        // std::string reports no match as npos, while the templates answer -1.
        ASSERT_EQ(q.find(), want_find == (Zv_ssize_t)std::string::npos ? -1 : want_find) << hay << " " << needle;
        ASSERT_EQ(q.rfind(), want_rfind == (Zv_ssize_t)std::string::npos ? -1 : want_rfind) << hay << " " << needle;
        ASSERT_EQ(q.count(), want_count) << hay << " " << needle;
    }
}

// The text ends right before an inaccessible page: a read past its end faults.
TYPED_TEST(Search, NeverReadsPastTheEnd) {
    using U = TypeParam;
    long page = sysconf(_SC_PAGESIZE);
    char* base = static_cast<char*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(base, MAP_FAILED);
    // The second page becomes the guard. The text goes at the end of the first one, so even one
    // unit too many lands on the guard.
    ASSERT_EQ(mprotect(base + page, page, PROT_NONE), 0);
    const std::string texts[] = {"xxxxab", "abxxxa", "ab", "xaxbab", "aaaa", "xxxxxxxxxxxxxxxxxb", "xxxxxxxxxxxxxxxxxxxxxxx"};
    const std::string needles[] = {"ab", "ba", "xab", "b", "aaa", "abab"};
    for (const std::string& t : texts) {
        // Steps back t.size() units, not bytes, from the page boundary, so that the last unit ends
        // exactly there for both unit sizes.
        U* hay = reinterpret_cast<U*>(base + page) - t.size();
        for (size_t i = 0; i < t.size(); ++i) hay[i] = (U)t[i];
        for (const std::string& nd : needles) {
            auto p = units<U>(nd);
            (void)sl::fastsearch(hay, (Zv_ssize_t)t.size(), p.data(), (Zv_ssize_t)p.size(), sl::SEARCH_MODE_FIND);
            (void)sl::fastsearch(hay, (Zv_ssize_t)t.size(), p.data(), (Zv_ssize_t)p.size(), sl::SEARCH_MODE_COUNT);
            (void)sl::rfind(hay, (Zv_ssize_t)t.size(), p.data(), (Zv_ssize_t)p.size(), 0);
        }
    }
    // The last text written was all "x", so the two units before the boundary cannot match "ab".
    // The needle's temporary vector lives until the call has returned.
    EXPECT_EQ(sl::find(reinterpret_cast<U*>(base + page) - 2, 2, units<U>("ab").data(), 2, 0), -1);
    munmap(base, 2 * page);
}

TEST(SearchPartition, StrPieces) {
    ZvObject* s = ZvUnicode_FromString("a.b.c");
    ZvObject* dot = ZvUnicode_FromString(".");
    const ZvCodeUnit* u = ZvUnicode_AS_UNICODE(s);
    // Arguments are the object with its units and length, then the separator in the same form; 5
    // is the length of "a.b.c".
    ZvObject* t = sl::partition<sl::StrTraits>(s, u, 5, dot, ZvUnicode_AS_UNICODE(dot), 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(zvtest::text_of(ZvTuple_GET_ITEM(t, 0)), "a");
    // Compared as pointers: the middle item is the separator object that was passed in, not an
    // equal copy.
    EXPECT_EQ(ZvTuple_GET_ITEM(t, 1), dot);
    EXPECT_EQ(zvtest::text_of(ZvTuple_GET_ITEM(t, 2)), "b.c");
    // The items were read through the tuple without taking references of their own, so releasing
    // the tuple is enough.
    Zv_DECREF(t);
    // Splits at the last separator instead, so the head keeps the earlier dot.
    t = sl::rpartition<sl::StrTraits>(s, u, 5, dot, ZvUnicode_AS_UNICODE(dot), 1);
    EXPECT_EQ(zvtest::text_of(ZvTuple_GET_ITEM(t, 0)), "a.b");
    EXPECT_EQ(zvtest::text_of(ZvTuple_GET_ITEM(t, 2)), "c");
    Zv_DECREF(t);

    // No match: the object itself and the shared empty str twice.
    ZvObject* comma = ZvUnicode_FromString(",");
    ZvObject* empty = ZvUnicode_FromString("");
    t = sl::partition<sl::StrTraits>(s, u, 5, comma, ZvUnicode_AS_UNICODE(comma), 1);
    EXPECT_EQ(ZvTuple_GET_ITEM(t, 0), s);
    EXPECT_EQ(ZvTuple_GET_ITEM(t, 1), empty);
    EXPECT_EQ(ZvTuple_GET_ITEM(t, 2), empty);
    Zv_DECREF(t);
    // Mirrors partition: without a match the untouched object comes last and the empty strings
    // come first.
    t = sl::rpartition<sl::StrTraits>(s, u, 5, comma, ZvUnicode_AS_UNICODE(comma), 1);
    EXPECT_EQ(ZvTuple_GET_ITEM(t, 0), empty);
    EXPECT_EQ(ZvTuple_GET_ITEM(t, 2), s);
    Zv_DECREF(t);

    EXPECT_EQ(sl::partition<sl::StrTraits>(s, u, 5, empty, ZvUnicode_AS_UNICODE(empty), 0), nullptr);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_ValueError));
    // Cleared before the next call, otherwise the second ValueError check could pass on this one.
    ZvErr_Clear();
    EXPECT_EQ(sl::rpartition<sl::StrTraits>(s, u, 5, empty, ZvUnicode_AS_UNICODE(empty), 0), nullptr);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_ValueError));
    ZvErr_Clear();
    for (ZvObject* o : {s, dot, comma, empty}) Zv_DECREF(o);
}

TEST(SearchPartition, BytesPieces) {
    ZvObject* b = ZvBytes_FromString("key=value=x");
    ZvObject* eq = ZvBytes_FromString("=");
    // 11 is the length of "key=value=x". The split is at the first "=", so the second one stays in
    // the tail.
    ZvObject* t = sl::partition<sl::BytesTraits>(b, ZvBytes_AS_STRING(b), 11, eq, ZvBytes_AS_STRING(eq), 1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(ZvBytes_AS_STRING(ZvTuple_GET_ITEM(t, 0))), "key");
    EXPECT_EQ(std::string(ZvBytes_AS_STRING(ZvTuple_GET_ITEM(t, 2))), "value=x");
    Zv_DECREF(t);
    ZvObject* empty = ZvBytes_FromString("");
    ZvObject* semi = ZvBytes_FromString(";");
    t = sl::rpartition<sl::BytesTraits>(b, ZvBytes_AS_STRING(b), 11, semi, ZvBytes_AS_STRING(semi), 1);
    // Pointer comparison again: the missing pieces are the very object that ZvBytes_FromString("")
    // returned, and the last item is b itself.
    EXPECT_EQ(ZvTuple_GET_ITEM(t, 0), empty);
    EXPECT_EQ(ZvTuple_GET_ITEM(t, 1), empty);
    EXPECT_EQ(ZvTuple_GET_ITEM(t, 2), b);
    Zv_DECREF(t);
    for (ZvObject* o : {b, eq, empty, semi}) Zv_DECREF(o);
}

// Checks the exact results 1 and 0. "ts" uses units that both occur in "haystack" but not in that
// order, and the empty str counts as contained.
TEST(SearchPartition, Containment) {
    ZvObject* s = ZvUnicode_FromString("haystack");
    ZvObject* yes = ZvUnicode_FromString("st");
    ZvObject* no = ZvUnicode_FromString("ts");
    ZvObject* empty = ZvUnicode_FromString("");
    EXPECT_EQ(zv::stringlib_contains_obj(s, yes), 1);
    EXPECT_EQ(zv::stringlib_contains_obj(s, no), 0);
    EXPECT_EQ(zv::stringlib_contains_obj(s, empty), 1);
    for (ZvObject* o : {s, yes, no, empty}) Zv_DECREF(o);
}

}  // namespace
