// The named methods of bytes, called through the method table.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec_test_util.hpp"
#include "ref.hpp"
#include "support/runtime.hpp"
#include "text_test_util.hpp"
#include "zelvan.h"

using zvtest::bytes_of;
using zvtest::Raised;
using zvtest::take_error;

namespace {

// The explicit size keeps zero bytes inside the string. The caller owns the result, and often
// passes that reference on to an argument tuple.
ZvObject* B(const std::string& s) { return ZvBytes_FromStringAndSize(s.data(), (Zv_ssize_t)s.size()); }

// The table ends at an entry with a null name. The reference to args is used up on both paths, so
// callers can build the tuple in place and must not touch it afterwards. An unknown name returns
// null, as a raising method does, but also records a failure, so a test that expects null cannot
// pass by a misspelt name.
ZvObject* call(ZvObject* self, const char* name, ZvObject* args) {
    for (ZvMethodEntry* e = ZvBytes_Type.tp_method_entries; e->name; ++e) {
        if (std::strcmp(e->name, name) != 0) continue;
        // A one-argument method receives the first item rather than the tuple, so args must hold
        // at least one item for such a method.
        ZvObject* r = (e->flags & METH_ONE_ARG) ? e->function(self, ZvTuple_GET_ITEM(args, 0)) : e->function(self, args);
        Zv_DECREF(args);
        return r;
    }
    ADD_FAILURE() << "no method " << name;
    Zv_DECREF(args);
    return nullptr;
}

// The list is used up here, so the items are copied out before it is released. A null list gives
// an empty vector, the same as a split with no pieces, and the recorded failure tells the two
// apart.
std::vector<std::string> pieces(ZvObject* list) {
    std::vector<std::string> out;
    EXPECT_NE(list, nullptr);
    if (!list) return out;
    for (Zv_ssize_t i = 0; i < ZvList_GET_SIZE(list); ++i) {
        ZvObject* b = ZvList_GET_ITEM(list, i);
        out.emplace_back(ZvBytes_AS_STRING(b), (size_t)ZvBytes_GET_SIZE(b));
    }
    Zv_DECREF(list);
    return out;
}

// An empty text is compared too: it demands an exception without a message, not just any message.
void expect_error(const char* cls, const std::string& text) {
    Raised r;
    take_error(r);
    EXPECT_EQ(r.cls, cls);
    EXPECT_EQ(r.text, text);
}

using V = std::vector<std::string>;

TEST(BytesMethods, Split) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // Direction matters when matches overlap: in "aaa" the separator "aa" is found at index 0 from
    // the left, giving "" and "a", but at index 1 from the right, giving "a" and "". Whitespace
    // splitting merges runs and yields nothing for empty data, while an explicit separator keeps
    // empty pieces and yields one for empty data. When maxsplit runs out, the remainder keeps its
    // far-end whitespace, as in "b " and " a".
    struct Case {
        const char* method;
        std::string data;
        const char* sep;  // nullptr: whitespace
        long maxsplit;
        V want;
    } cases[] = {
        {"split", "  a  b ", nullptr, -1, {"a", "b"}},
        {"split", "  a  b ", nullptr, 1, {"a", "b "}},
        {"split", "", nullptr, -1, {}},
        {"split", "a,b,,c", ",", -1, {"a", "b", "", "c"}},
        {"split", "", ",", -1, {""}},
        {"split", "a::b::c", "::", 1, {"a", "b::c"}},
        {"split", "aaa", "aa", -1, {"", "a"}},
        {"rsplit", "a,b,c", ",", 1, {"a,b", "c"}},
        {"rsplit", "aaa", "aa", -1, {"a", ""}},
        {"rsplit", " a b ", nullptr, 1, {" a", "b"}},
        {"rsplit", "a,b,,c", ",", -1, {"a", "b", "", "c"}},
    };
    for (const auto& c : cases) {
        ZvObject* self = B(c.data);
        // The N code hands the new separator over to the tuple, while O adds a reference of its
        // own, as None is not the test's to give away.
        ZvObject* args = c.sep ? Zv_BuildValue("(Nl)", B(c.sep), c.maxsplit) : Zv_BuildValue("(Ol)", Zv_None, c.maxsplit);
        EXPECT_EQ(pieces(call(self, c.method, args)), c.want) << c.method << " " << c.data;
        Zv_DECREF(self);
    }
    // The object itself is the only item when nothing was split off.
    ZvObject* abc = B("abc");
    // Three different reasons lead to no split: no whitespace in the data, a limit of 0, and a
    // separator that does not occur. All three tuples are built before the first pass, and each is
    // used up by its own call.
    for (ZvObject* args : {ZvTuple_New(0), Zv_BuildValue("(Ni)", B(","), 0), Zv_BuildValue("(N)", B(","))}) {
        ZvObject* list = call(abc, "split", args);
        ASSERT_NE(list, nullptr);
        ASSERT_EQ(ZvList_GET_SIZE(list), 1);
        EXPECT_EQ(ZvList_GET_ITEM(list, 0), abc);
        Zv_DECREF(list);
    }
    // An empty separator would match everywhere without moving forward, so it is an error and not
    // a split into single bytes.
    EXPECT_EQ(call(abc, "split", Zv_BuildValue("(N)", B(""))), nullptr);
    expect_error("ValueError", "empty separator");
    EXPECT_EQ(call(abc, "split", Zv_BuildValue("(s)", "x")), nullptr);
    expect_error("TypeError", "Type str doesn't support the buffer API");
    Zv_DECREF(abc);
}

TEST(BytesMethods, Join) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* dash = B("-");
    EXPECT_EQ(bytes_of(call(dash, "join", Zv_BuildValue("([NN])", B("a"), B("bc")))), "a-bc");
    EXPECT_EQ(bytes_of(call(dash, "join", Zv_BuildValue("([])"))), "");
    ZvObject* only = B("only");
    // With a single item there is nothing to put a separator between, so the item itself comes
    // back. The result is a second reference to it beside the one from B, which is why it is
    // released twice.
    EXPECT_EQ(call(dash, "join", Zv_BuildValue("([O])", only)), only);
    Zv_DECREF(only);
    Zv_DECREF(only);
    // The number in the message is the index of the offending item, counted from 0, so the valid
    // item in front of it moves it to 1.
    EXPECT_EQ(call(dash, "join", Zv_BuildValue("([Ni])", B("a"), 1)), nullptr);
    expect_error("TypeError", "sequence item 1: expected bytes, int found");
    EXPECT_EQ(call(dash, "join", Zv_BuildValue("(i)", 5)), nullptr);
    expect_error("TypeError", "");
    Zv_DECREF(dash);
}

TEST(BytesMethods, SearchingAndCounting) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // The bounds are the optional start and end. With {0, 4} only "abca" is searched, so the last
    // "b" is at 1 and not at 4. A start of -1 counts from the end and means 2 in "abc". An empty
    // pattern matches between bytes and at the end: from 1 in "abc" that is positions 1, 2 and 3,
    // so the count is 3. Matches do not overlap, so "aaaa" holds "aa" twice. A start past the end
    // finds nothing.
    struct Case {
        const char* method;
        std::string data, sub;
        std::vector<long> bounds;
        long want;
    } cases[] = {
        {"find", "abcabc", "c", {3}, 5},   {"find", "abc", "d", {}, -1},    {"rfind", "abc", "", {}, 3},
        {"rfind", "abcabc", "b", {0, 4}, 1}, {"index", "abc", "c", {}, 2}, {"count", "aaaa", "aa", {}, 2},
        {"count", "abc", "", {1}, 3},      {"count", "abc", "a", {5}, 0},  {"find", "abc", "c", {-1}, 2},
    };
    for (const auto& c : cases) {
        ZvObject* self = B(c.data);
        // Slot 0 holds the pattern and bound i goes into slot i + 1. The tuple takes over the
        // references put into it, so only the result and self are released below.
        ZvObject* args = ZvTuple_New(1 + (Zv_ssize_t)c.bounds.size());
        ZvTuple_SET_ITEM(args, 0, B(c.sub));
        for (size_t i = 0; i < c.bounds.size(); ++i) ZvTuple_SET_ITEM(args, (Zv_ssize_t)i + 1, ZvLong_FromLong(c.bounds[i]));
        ZvObject* r = call(self, c.method, args);
        ASSERT_NE(r, nullptr) << c.method << " " << c.data;
        EXPECT_EQ(ZvLong_AsLong(r), c.want) << c.method << " " << c.data << " " << c.sub;
        Zv_DECREF(r);
        Zv_DECREF(self);
    }
    ZvObject* abc = B("abc");
    // Where find returns -1, these two raise, so a caller cannot mistake a miss for an index from
    // the end.
    for (const char* m : {"index", "rindex"}) {
        EXPECT_EQ(call(abc, m, Zv_BuildValue("(N)", B("d"))), nullptr);
        expect_error("ValueError", "substring not found");
    }
    Zv_DECREF(abc);
}

TEST(BytesMethods, Strip) {
    // Null chars means that no argument is passed and whitespace is stripped, including the
    // vertical tab 0x0b.
    struct Case {
        const char* method;
        std::string data;
        const char* chars;
        std::string want;
    } cases[] = {
        {"strip", "  x  ", nullptr, "x"},   {"strip", "xxaxx", "x", "a"},     {"lstrip", "\x0bx", nullptr, "x"},
        {"rstrip", " x \n", nullptr, " x"}, {"lstrip", "xxaxx", "x", "axx"}, {"strip", "   ", nullptr, ""},
    };
    for (const auto& c : cases) {
        ZvObject* self = B(c.data);
        ZvObject* args = c.chars ? Zv_BuildValue("(N)", B(c.chars)) : ZvTuple_New(0);
        EXPECT_EQ(bytes_of(call(self, c.method, args)), c.want) << c.method << " " << c.data;
        Zv_DECREF(self);
    }
    ZvObject* abc = B("abc");
    // An empty set strips nothing, so the object itself is returned with a new reference. That and
    // the one from B are the two released below.
    EXPECT_EQ(call(abc, "strip", Zv_BuildValue("(N)", B(""))), abc);
    Zv_DECREF(abc);
    Zv_DECREF(abc);
}

TEST(BytesMethods, PrefixAndSuffix) {
    // A tuple argument succeeds if one of its candidates matches, so an empty tuple gives false.
    // Bounds apply before matching: with 0 and 2 only "ab" is seen, and "bc" is no suffix of it.
    // An empty prefix matches, except when the start lies beyond the end, as 4 does in three
    // bytes. The tuples are made along with the table and call uses them up, so the rows can be
    // run only once.
    struct Case {
        const char* method;
        ZvObject* args;
        bool want;
    } cases[] = {
        {"startswith", Zv_BuildValue("((NN))", B("x"), B("ab")), true},
        {"startswith", Zv_BuildValue("(())"), false},
        {"endswith", Zv_BuildValue("(Nii)", B("bc"), 0, 2), false},
        {"endswith", Zv_BuildValue("(Nii)", B("ab"), 0, 2), true},
        {"startswith", Zv_BuildValue("(N)", B("")), true},
        {"startswith", Zv_BuildValue("(Ni)", B(""), 4), false},
        {"endswith", Zv_BuildValue("(N)", B("abc")), true},
    };
    ZvObject* abc = B("abc");
    for (auto& c : cases) {
        ZvObject* r = call(abc, c.method, c.args);
        EXPECT_EQ(r, c.want ? Zv_True : Zv_False) << c.method;
        Zv_XDECREF(r);
    }
    Zv_DECREF(abc);
}

TEST(BytesMethods, PartitionKeepsTheSeparatorObject) {
    ZvObject* self = B("a=b=c");
    ZvObject* sep = B("=");
    // The O code leaves the test its own reference to sep, so the middle item can be compared by
    // identity. Splitting at the last "=" gives "a=b" and "c".
    ZvObject* t = call(self, "rpartition", Zv_BuildValue("(O)", sep));
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(std::string(ZvBytes_AS_STRING(ZvTuple_GET_ITEM(t, 0))), "a=b");
    EXPECT_EQ(ZvTuple_GET_ITEM(t, 1), sep);
    EXPECT_EQ(std::string(ZvBytes_AS_STRING(ZvTuple_GET_ITEM(t, 2))), "c");
    Zv_DECREF(t);
    t = call(self, "partition", Zv_BuildValue("(N)", B("#")));
    ASSERT_NE(t, nullptr);
    // Without a match the whole object becomes the first item, with no copy made.
    EXPECT_EQ(ZvTuple_GET_ITEM(t, 0), self);
    Zv_DECREF(t);
    Zv_DECREF(sep);
    Zv_DECREF(self);
}

TEST(BytesMethods, FromHexAndSizeof) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // The table entry is called with a null self, as these calls need no instance. Spaces may
    // stand between bytes, but not between the two digits of one: "0 1" fails just like the lone
    // digit "1", and the position reported is where the pair starts.
    EXPECT_EQ(bytes_of(call(nullptr, "fromhex", Zv_BuildValue("(s)", "B9 01EF"))), "\xb9\x01\xef");
    EXPECT_EQ(bytes_of(call(nullptr, "fromhex", Zv_BuildValue("(s)", "  "))), "");
    for (const char* bad : {"1", "0 1", "zz"}) {
        EXPECT_EQ(call(nullptr, "fromhex", Zv_BuildValue("(s)", bad)), nullptr);
        expect_error("ValueError", "non-hexadecimal number found in fromhex() arg at position 0");
    }
    ZvObject* abc = B("abc");
    ZvObject* r = call(abc, "__sizeof__", ZvTuple_New(0));
    // The 33 bytes of the fixed part, which include the terminator, plus 3 bytes of data.
    EXPECT_EQ(ZvLong_AsLong(r), 36);
    Zv_DECREF(r);
    Zv_DECREF(abc);
}

}  // namespace
