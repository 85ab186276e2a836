// The str methods through the type's method table: one table of cases per family, with
// the error messages; then the identity rules (self returned when nothing changes).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "support/runtime.hpp"
#include "text_test_util.hpp"
#include "unicodeobject.hpp"

namespace {

// Runs str methods through the function pointers in zv::unicode_methods and compares each result,
// or the pending error, as one line of text. A Case row names self, the method, the arguments and
// the expected text; make_arg turns argument strings into objects, call picks the calling form
// from the entry's flags, and render describes the result and releases it. render and render_items
// call each other to handle containers, hence this early declaration. The tests after the tables
// hold the objects themselves, to check identity, dict contents, the exported functions and a str
// subclass.
std::string render(ZvObject* r);

std::string render_items(ZvObject* seq, const char* open, const char* close) {
    std::string out = open;
    Zv_ssize_t n = Zv_SIZE(seq);
    for (Zv_ssize_t i = 0; i < n; ++i) {
        if (i) out += "|";
        ZvObject* item = ZvList_Check(seq) ? ZvList_GET_ITEM(seq, i) : ZvTuple_GET_ITEM(seq, i);
        // The item belongs to the container, but render releases what it is given. Without this
        // extra reference the container would lose an item on each rendering.
        Zv_INCREF(item);
        std::string piece = render(item);
        out += piece.empty() ? "''" : piece;  // an empty str shows as '' inside a container
    }
    return out + close;
}

// Text of a result (released): a str as it is, an int as #n, a bool as True/False, a
// list as [a|b], a tuple as (a|b|c); an error as !Class: message.
std::string render(ZvObject* r) {
    // A null result stands for a raised error. The three fetched references belong to this
    // function, and the value or traceback may be null, hence Zv_XDECREF.
    if (!r) {
        ZvObject *type, *val, *tb;
        ZvErr_Fetch(&type, &val, &tb);
        if (!type) return "!<no error>";
        std::string out = std::string("!") + reinterpret_cast<ZvTypeInstance*>(type)->tp_name;
        // The message is added only when the error value is a str, so an error without one shows
        // as the class alone. An empty message still leaves the colon and space, which is what the
        // join row with an int argument expects.
        if (val && ZvUnicode_Check(val)) out += ": " + zvtest::text_of(val);
        Zv_XDECREF(type);
        Zv_XDECREF(val);
        Zv_XDECREF(tb);
        return out;
    }
    std::string out;
    // Bools are tested before ints, so that True is shown as True and cannot end up in the #n
    // branch.
    if (ZvBool_Check(r))
        out = r == Zv_True ? "True" : "False";
    else if (ZvLong_Check(r))
        out = "#" + std::to_string(ZvLong_AsLong(r));
    else if (ZvUnicode_Check(r))
        out = zvtest::text_of(r);
    else if (ZvList_Check(r))
        out = render_items(r, "[", "]");
    else if (ZvTuple_Check(r))
        out = render_items(r, "(", ")");
    else if (r == Zv_None)
        out = "None";
    else
        out = std::string("<") + Zv_TYPE(r)->tp_name + ">";
    // Takes over the caller's reference: r must not be used after render unless the caller holds
    // another one.
    Zv_DECREF(r);
    return out;
}

// Arguments: "#n" an int, "~" None, "T:a,b" a tuple of strs, "T:" the empty tuple, else a str.
ZvObject* make_arg(const std::string& a) {
    // A lone "#" stays a str because the size must exceed 1. The text after the sign is parsed in
    // base 10, so "#-1" gives -1.
    if (a.size() > 1 && a[0] == '#') return ZvLong_FromString(a.c_str() + 1, nullptr, 10);
    if (a == "~") {
        // Every branch hands out a reference that the caller owns, so None needs one of its own
        // too.
        Zv_INCREF(Zv_None);
        return Zv_None;
    }
    if (a.rfind("T:", 0) == 0) {
        std::vector<std::string> parts;
        std::string rest = a.substr(2);
        size_t pos;
        // Cuts at each comma: "x,ab" gives "x" and then "ab". With "T:" the rest is empty at once
        // and the tuple has no items; a trailing comma adds no empty item, since the loop ends on
        // an empty rest.
        while (!rest.empty()) {
            pos = rest.find(',');
            parts.push_back(rest.substr(0, pos));
            if (pos == std::string::npos) break;
            rest = rest.substr(pos + 1);
        }
        ZvObject* t = ZvTuple_New((Zv_ssize_t)parts.size());
        // Each part goes through make_arg again, so "T:x,#1" holds a str and an int. The tuple
        // takes over the new reference, which is why nothing is released here.
        for (size_t i = 0; i < parts.size(); ++i) ZvTuple_SetItem(t, (Zv_ssize_t)i, make_arg(parts[i]));
        return t;
    }
    return ZvUnicode_FromStringAndSize(a.data(), (Zv_ssize_t)a.size());
}

// Linear search up to the entry with a null name that ends the table; an unknown name gives null.
const ZvMethodEntry* entry(const char* name) {
    for (const ZvMethodEntry* e = zv::unicode_methods; e->name; ++e)
        if (std::strcmp(e->name, name) == 0) return e;
    return nullptr;
}

// Calls self.name(args) through the method table and returns the new result.
ZvObject* call(ZvObject* self, const char* name, const std::vector<std::string>& args) {
    const ZvMethodEntry* e = entry(name);
    // The expectation only records the failure, so the null check below is still needed before e
    // is read.
    EXPECT_NE(e, nullptr) << name;
    if (!e) return nullptr;
    if (e->flags & METH_NO_ARGS) return e->function(self, nullptr);
    if (e->flags & METH_ONE_ARG) {
        // at() throws when a row lacks its argument, where operator[] would read past the end of
        // the vector.
        ZvObject* a = make_arg(args.at(0));
        ZvObject* r = e->function(self, a);
        Zv_DECREF(a);
        return r;
    }
    // The remaining entries take one tuple of all arguments, which is empty when the row gives
    // none. The rindex row without arguments depends on that to reach the method's own argument
    // count check.
    ZvObject* tuple = ZvTuple_New((Zv_ssize_t)args.size());
    for (size_t i = 0; i < args.size(); ++i) ZvTuple_SetItem(tuple, (Zv_ssize_t)i, make_arg(args[i]));
    ZvObject* r = e->function(self, tuple);
    Zv_DECREF(tuple);
    return r;
}

// One table row: args is written in the notation of make_arg and want in the notation of render,
// including the "!Class: message" form for errors.
struct Case {
    std::string self;
    const char* method;
    std::vector<std::string> args;
    std::string want;
};
// GoogleTest finds this overload through the type of its argument and uses it to name the row in a
// failure, where it would otherwise print the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.method << " of '" << c.self << "'"; }

class StrMethods : public ::testing::TestWithParam<Case> {};

TEST_P(StrMethods, Table) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const Case& c = GetParam();
    ZvObject* self = ZvUnicode_FromStringAndSize(c.self.data(), (Zv_ssize_t)c.self.size());
    // The reference returned by call goes straight to render, which releases it, so only self is
    // left to release.
    EXPECT_EQ(render(call(self, c.method, c.args)), c.want);
    Zv_DECREF(self);
}

// Title case differs from upper case for some letters: U+01C6 capitalizes to U+01C4, while U+01C5
// stays as it is. An apostrophe has no case, so the letter after it starts a new word and
// "they're" becomes "They'Re". The predicates answer False for an empty str, except isprintable,
// which answers True. U+00BD is numeric without being a digit. U+1D400 takes two code units, and
// isidentifier is expected to refuse it.
INSTANTIATE_TEST_SUITE_P(CaseAndPredicates, StrMethods, ::testing::ValuesIn(std::vector<Case>{
    {"abc", "upper", {}, "ABC"},
    {"", "lower", {}, ""},
    {"aBc", "swapcase", {}, "AbC"},
    {"aBC", "capitalize", {}, "Abc"},
    {"\u01C5x", "capitalize", {}, "\u01C5x"},
    {"\u01C6x", "capitalize", {}, "\u01C4x"},
    {"hello world", "title", {}, "Hello World"},
    {"they're", "title", {}, "They'Re"},
    {"a", "title", {}, "A"},
    {"", "isspace", {}, "False"},
    {"", "isalpha", {}, "False"},
    {"", "isdecimal", {}, "False"},
    {"", "isprintable", {}, "True"},
    {" \t\n", "isspace", {}, "True"},
    {"a1", "isalnum", {}, "True"},
    {"\u00BD", "isnumeric", {}, "True"},
    {"\u00BD", "isdigit", {}, "False"},
    {"abC", "islower", {}, "False"},
    {"ab1", "islower", {}, "True"},
    {"A1", "isupper", {}, "True"},
    {"Ab Cd", "istitle", {}, "True"},
    {"AB", "istitle", {}, "False"},
    {"aB", "istitle", {}, "False"},
    {"_a1", "isidentifier", {}, "True"},
    {"1a", "isidentifier", {}, "False"},
    {"a\U0001D400", "isidentifier", {}, "False"},
    {"a\x01", "isprintable", {}, "False"},
}));

// When the padding is odd, the spare column depends on the width: "abc" in 6 gets 1 left and 2
// right, "ab" in 5 gets 2 left and 1 right. zfill puts its zeros after a sign. The strip argument
// is a set of characters, so "yx" removes a trailing "xy". In expandtabs a newline resets the
// column, but a vertical tab or U+2028 counts as one column: after "a\v" the column is 2, so a tab
// size of 4 adds 2 spaces.
INSTANTIATE_TEST_SUITE_P(PaddingStripTabs, StrMethods, ::testing::ValuesIn(std::vector<Case>{
    {"abc", "center", {"#6", "*"}, "*abc**"},
    {"abc", "center", {"#7", "*"}, "**abc**"},
    {"ab", "center", {"#5"}, "  ab "},
    {"ab", "center", {"#5", "xy"}, "!TypeError: The fill character must be exactly one character long"},
    {"ab", "center", {"#5", "#3"}, "!TypeError: The fill character cannot be converted to Unicode"},
    {"ab", "ljust", {"#4", "-"}, "ab--"},
    {"ab", "rjust", {"#4"}, "  ab"},
    {"-42", "zfill", {"#5"}, "-0042"},
    {"+", "zfill", {"#3"}, "+00"},
    {"42", "zfill", {"#4"}, "0042"},
    {"  a  ", "strip", {}, "a"},
    {"  a  ", "lstrip", {}, "a  "},
    {"  a  ", "rstrip", {"~"}, "  a"},
    {"xxaxx", "strip", {"x"}, "a"},
    {"xyaxy", "rstrip", {"yx"}, "xya"},
    {"a", "strip", {"#5"}, "!TypeError: strip arg must be None or str"},
    {"a", "lstrip", {"#5"}, "!TypeError: lstrip arg must be None or str"},
    {"a\tb", "expandtabs", {}, "a       b"},
    {"ab\n\tc", "expandtabs", {"#4"}, "ab\n    c"},
    {"a\tb", "expandtabs", {"#0"}, "ab"},
    {"a\v\tb", "expandtabs", {"#4"}, "a\v  b"},
    {"a\u2028\tb", "expandtabs", {"#4"}, "a\u2028  b"},
}));

// An empty needle matches at each gap, so "abc" counts 4 and rfind gives 3. A start beyond the end
// makes count give 0, while startswith with an empty prefix still gives True. Matches must lie
// wholly inside the range: rfind of "ab" with end 4 skips the one at 3, which ends at 5. find
// accepts None as a bound and count refuses it. Tuple items are tried in order, so the int in
// "T:x,#1" is reached only after "x" fails.
INSTANTIATE_TEST_SUITE_P(CountFindPrefix, StrMethods, ::testing::ValuesIn(std::vector<Case>{
    {"abc", "count", {""}, "#4"},
    {"abc", "count", {"", "#1", "#1"}, "#1"},
    {"abc", "count", {"", "#5"}, "#0"},
    {"aaaa", "count", {"aa"}, "#2"},
    {"abc", "count", {"a", "#0", "~"}, "!TypeError: slice indices must be integers or None or have an __index__ method"},
    {"abc", "rfind", {""}, "#3"},
    {"abcab", "find", {"ab", "#1", "~"}, "#3"},
    {"abcab", "rfind", {"ab", "~", "#4"}, "#0"},
    {"abc", "find", {"z"}, "#-1"},
    {"abc", "index", {"z"}, "!ValueError: substring not found"},
    {"abc", "rindex", {"c"}, "#2"},
    {"abc", "rindex", {}, "!TypeError: find() takes at least 1 argument (0 given)"},
    {"abc", "startswith", {"", "#10"}, "True"},
    {"abc", "startswith", {"T:x,ab"}, "True"},
    {"abc", "startswith", {"T:"}, "False"},
    {"abcd", "endswith", {"bc", "#0", "#-1"}, "True"},
    {"abcd", "endswith", {"cd", "#0", "#3"}, "False"},
    {"abc", "startswith", {"T:x,#1"}, "!TypeError: Can't convert 'int' object to str implicitly"},
}));

// Without a separator, runs of whitespace split and leave no empty pieces; with one, empty pieces
// stay, so "" gives [] in the first case and [''] in the second. Once the limit is used up, the
// rest keeps its outer whitespace on the far side. The direction matters for overlaps: "aaa" cut
// by "aa" is [''|a] from the left and [a|''] from the right. For splitlines, \r\n is a single
// break. A failed partition puts self first, a failed rpartition puts it last.
INSTANTIATE_TEST_SUITE_P(Splitting, StrMethods, ::testing::ValuesIn(std::vector<Case>{
    {" a  b ", "split", {"~", "#1"}, "[a|b ]"},
    {" a  b ", "rsplit", {"~", "#1"}, "[ a|b]"},
    {"  ", "split", {}, "[]"},
    {"", "split", {}, "[]"},
    {"a b\tc", "split", {}, "[a|b|c]"},
    {"a,b,", "split", {","}, "[a|b|'']"},
    {"", "split", {","}, "['']"},
    {"a,b,c", "rsplit", {",", "#1"}, "[a,b|c]"},
    {"aaa", "split", {"aa"}, "[''|a]"},
    {"aaa", "rsplit", {"aa"}, "[a|'']"},
    {"a", "split", {"abc"}, "[a]"},
    {"a", "split", {""}, "!ValueError: empty separator"},
    {"a", "split", {"#1"}, "!TypeError: Can't convert 'int' object to str implicitly"},
    {"a\r\nb", "splitlines", {}, "[a|b]"},
    {"a\r\nb", "splitlines", {"#1"}, "[a\r\n|b]"},
    {"a\n", "splitlines", {}, "[a]"},
    {"a\n\nb\u2028c\x1c", "splitlines", {}, "[a|''|b|c]"},
    {"", "splitlines", {}, "[]"},
    {"a\u3000b\u0085c", "split", {}, "[a|b|c]"},
    {"a\u0085b\u2029", "splitlines", {"#1"}, "[a\u0085|b\u2029]"},
    {"ab", "partition", {"b"}, "(a|b|'')"},
    {"ab", "partition", {"x"}, "(ab|''|'')"},
    {"ab", "rpartition", {"x"}, "(''|''|ab)"},
    {"ab", "partition", {""}, "!ValueError: empty separator"},
}));

// An empty pattern matches before each character and at the end, so "ab" has 3 places and a limit
// of 2 leaves out the last. Matches are taken from the left without overlap: "aaa" with "aa" to
// "bb" gives "bba". The rows cover replacements of equal, shorter, greater and zero length.
INSTANTIATE_TEST_SUITE_P(Replace, StrMethods, ::testing::ValuesIn(std::vector<Case>{
    {"ab", "replace", {"", "-"}, "-a-b-"},
    {"ab", "replace", {"", "-", "#2"}, "-a-b"},
    {"aXbXc", "replace", {"X", "Y"}, "aYbYc"},
    {"aXbXc", "replace", {"X", "Y", "#1"}, "aYbXc"},
    {"abab", "replace", {"ab", "cd"}, "cdcd"},
    {"aaa", "replace", {"aa", "bb"}, "bba"},
    {"abab", "replace", {"ab", "x"}, "xx"},
    {"abab", "replace", {"b", "xyz", "#1"}, "axyzab"},
    {"aaaa", "replace", {"aa", ""}, ""},
    {"ab", "replace", {"z", "xy"}, "ab"},
}));

// The join error names the index of the offending item, here 1. maketrans rows that succeed return
// a dict, which render shows only by its type name, so they are tested separately further down.
INSTANTIATE_TEST_SUITE_P(JoinAndTables, StrMethods, ::testing::ValuesIn(std::vector<Case>{
    {"-", "join", {"T:a,b,c"}, "a-b-c"},
    {"-", "join", {"T:"}, ""},
    {"-", "join", {"T:a,#1"}, "!TypeError: sequence item 1: expected str instance, int found"},
    {"-", "join", {"#5"}, "!TypeError: "},
    {"", "maketrans", {"ab", "cde"}, "!ValueError: the first two maketrans arguments must have equal length"},
    {"", "maketrans", {"#1"}, "!TypeError: if you give only one argument to maketrans it must be a dict"},
}));

ZvObject* str(const char* s) { return ZvUnicode_FromString(s); }

TEST(StrMethodIdentity, SelfWhenNothingChanges) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // The flag same tells whether the result, or the first item of a returned tuple, must be the
    // very object self; the text has to equal self in either case.
    struct Same {
        const char* self;
        const char* method;
        std::vector<std::string> args;
        bool same;
    };
    // Rows marked false have the right text in a new object. With a limit of 0, replacing "a" by
    // "x" still makes a copy, while replacing it by the longer "xy" returns self. expandtabs gives
    // a new str even when there is no tab.
    const Same cases[] = {
        {"ABC", "upper", {}, true},       {"abc", "lower", {}, true},      {"Ab", "title", {}, false},
        {"A", "title", {}, true},         {"abc", "zfill", {"#2"}, true},  {"abc", "center", {"#2"}, true},
        {"abc", "strip", {}, true},       {"abc", "strip", {"x"}, true},   {"a", "replace", {"a", "x", "#0"}, false},
        {"a", "replace", {"a", "xy", "#0"}, true}, {"ab", "partition", {"x"}, true}, {"abc", "expandtabs", {}, false},
    };
    for (const Same& c : cases) {
        ZvObject* self = str(c.self);
        ZvObject* r = call(self, c.method, c.args);
        // A fatal check, because the next line reads the type of r.
        ASSERT_NE(r, nullptr) << c.method << " " << c.self;
        // The head is borrowed from the tuple, so r has to live until both comparisons are done.
        ZvObject* head = ZvTuple_Check(r) ? ZvTuple_GET_ITEM(r, 0) : r;
        EXPECT_EQ(head == self, c.same) << c.method << " of " << c.self;
        EXPECT_EQ(zvtest::text_of(head), c.self) << c.method;
        Zv_DECREF(r);
        Zv_DECREF(self);
    }
    // Replacing in a one-unit str edits a private copy, never the shared one-unit str.
    ZvObject* a = str("a");
    EXPECT_EQ(render(call(a, "replace", {"a", "x"})), "x");
    EXPECT_EQ(zvtest::text_of(a), "a");
    Zv_DECREF(a);
}

TEST(StrMethodIdentity, JoinOfOneExactStrIsThatStr) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* item = str("only");
    ZvObject* list = ZvList_New(0);
    ZvList_Append(list, item);
    ZvObject* sep = ZvLong_FromLong(3);  // not looked at with one item
    ZvObject* r = ZvUnicode_Join(sep, list);
    EXPECT_EQ(r, item);
    // The check above does not stop the test, so r may still be null here if the join failed.
    Zv_XDECREF(r);
    // Two items make the separator matter: the int that was accepted for one item is now refused.
    ZvObject* two = ZvTuple_Pack(2, item, item);
    EXPECT_EQ(render(ZvUnicode_Join(sep, two)), "!TypeError: separator: expected str instance, int found");
    // A null separator stands for a single space.
    EXPECT_EQ(render(ZvUnicode_Join(nullptr, two)), "only only");
    for (ZvObject* o : {two, sep, list, item}) Zv_DECREF(o);
}

TEST(StrMethodTables, MaketransBuildsOrdinalMaps) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* self = str("");
    // The third argument lists characters to delete: a maps to c, b to d and e to None, which
    // makes 3 entries.
    ZvObject* d = call(self, "maketrans", {"ab", "cd", "e"});
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(ZvDict_Size(d), 3);
    // Keys are int ordinals, so the lookup needs an int object; a str "e" would not be found.
    ZvObject* e = ZvLong_FromLong('e');
    EXPECT_EQ(ZvDict_GetItem(d, e), Zv_None);
    ZvObject* a = ZvLong_FromLong('a');
    // ZvDict_GetItem gives a borrowed reference, so c is absent from the releases at the end.
    ZvObject* c = ZvDict_GetItem(d, a);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(ZvLong_AsLong(c), 'c');

    // One dict argument: one-unit str keys become ordinals; others are refused.
    ZvObject* src = ZvDict_New();
    ZvObject* key = str("b");
    ZvDict_SetItem(src, key, Zv_None);
    // The tuple refers to src itself, not to a copy, so the keys added to src below are seen by
    // the later calls with this same tuple.
    ZvObject* tuple = ZvTuple_Pack(1, src);
    const ZvMethodEntry* mt = entry("maketrans");
    // Called with a null self here and with a str above, so maketrans must not read self.
    ZvObject* d2 = mt->function(nullptr, tuple);
    ASSERT_NE(d2, nullptr);
    ZvObject* b = ZvLong_FromLong('b');
    EXPECT_EQ(ZvDict_GetItem(d2, b), Zv_None);
    ZvObject* long_key = str("bb");
    ZvDict_SetItem(src, long_key, Zv_None);
    EXPECT_EQ(render(mt->function(nullptr, tuple)), "!ValueError: string keys in translate table must be of length 1");
    // The first bad key goes before the next is added; with both present, the error raised would
    // depend on the order in which the dict is walked.
    ZvDict_DelItem(src, long_key);
    ZvDict_SetItem(src, Zv_None, Zv_None);
    EXPECT_EQ(render(mt->function(nullptr, tuple)), "!TypeError: keys in translate table must be strings or integers");

    // translate through the table made above: a deletes nothing, e is deleted, a -> c.
    ZvObject* text = str("abex");
    // b becomes d through the table, and x has no entry and is copied unchanged.
    EXPECT_EQ(render(entry("translate")->function(text, d)), "cdx");
    for (ZvObject* o : {text, long_key, b, d2, tuple, key, src, a, e, d, self}) Zv_DECREF(o);
}

TEST(StrExported, CountFindTailmatchConvertTheirArguments) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* s = str("abcabc");
    ZvObject* sub = str("bc");
    EXPECT_EQ(ZvUnicode_Count(s, sub, 0, ZV_SSIZE_T_MAX), 2);
    // "bc" occurs at 1 and 4. A direction of 1 gives the first match, -1 the last.
    EXPECT_EQ(ZvUnicode_Find(s, sub, 0, ZV_SSIZE_T_MAX, 1), 1);
    EXPECT_EQ(ZvUnicode_Find(s, sub, 0, ZV_SSIZE_T_MAX, -1), 4);
    // For Tailmatch the direction selects the end to test: 1 the suffix, which matches, and -1 the
    // prefix, which does not.
    EXPECT_EQ(ZvUnicode_Tailmatch(s, sub, 0, ZV_SSIZE_T_MAX, 1), 1);
    EXPECT_EQ(ZvUnicode_Tailmatch(s, sub, 0, ZV_SSIZE_T_MAX, -1), 0);
    ZvObject* n = ZvLong_FromLong(1);
    // An error is -2, because -1 already means not found.
    EXPECT_EQ(ZvUnicode_Find(s, n, 0, 1, 1), -2);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_TypeError));
    // Clears the expected error so that it is not still pending during the next calls.
    ZvErr_Clear();
    EXPECT_EQ(render(ZvUnicode_Split(s, n, -1)), "!TypeError: Can't convert 'int' object to str implicitly");
    ZvObject* x = str("x");
    EXPECT_EQ(render(ZvUnicode_Replace(s, sub, x, 1)), "axabc");
    EXPECT_EQ(render(ZvUnicode_Splitlines(s, 0)), "[abcabc]");
    Zv_DECREF(x);
    for (ZvObject* o : {n, sub, s}) Zv_DECREF(o);
}

}  // namespace

namespace {

// A static subclass of str: its instances are never returned as they are.
ZvTypeInstance SubStr_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "substr",
    .tp_basicsize = sizeof(ZvUnicodeInstance),
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_base = &ZvUnicode_Type,
};

TEST(StrMethodIdentity, SubclassInstancesGiveExactStrs) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // The initialiser sets no tp_new, so the type is made ready before that slot is read. A null
    // slot and a failed call both lead to the skip below.
    ASSERT_EQ(ZvType_Ready(&SubStr_Type), 0);
    ZvObject* text = ZvUnicode_FromString("abc");
    ZvObject* args = ZvTuple_Pack(1, text);
    ZvObject* self = SubStr_Type.tp_new ? SubStr_Type.tp_new(&SubStr_Type, args, nullptr) : nullptr;
    if (!self) {
        // GTEST_SKIP returns from the test, so the error and the references must be dealt with
        // first.
        ZvErr_Clear();
        Zv_DECREF(args);
        Zv_DECREF(text);
        GTEST_SKIP() << "str subclass instances cannot be made yet";
    }
    // With an exact str as self, the checks below would pass without testing anything about
    // subclasses.
    ASSERT_EQ(Zv_TYPE(self), &SubStr_Type);
    // Each call leaves "abc" unchanged, the situation in which an exact str may be returned as it
    // is.
    const std::vector<std::pair<const char*, std::vector<std::string>>> calls = {
        {"replace", {"z", "xy"}}, {"replace", {"z", "y"}}, {"lower", {}},
        {"strip", {}},             {"strip", {"z"}},       {"zfill", {"#2"}}, {"center", {"#2"}},
        {"partition", {"z"}},
    };
    for (const auto& [name, a] : calls) {
        ZvObject* r = call(self, name, a);
        ASSERT_NE(r, nullptr) << name;
        ZvObject* head = ZvTuple_Check(r) ? ZvTuple_GET_ITEM(r, 0) : r;
        // CheckExact refuses subclass instances, so a method that returned self here would fail.
        EXPECT_TRUE(ZvUnicode_CheckExact(head)) << name;
        EXPECT_EQ(zvtest::text_of(head), "abc") << name;
        Zv_DECREF(r);
    }
    for (ZvObject* o : {self, args, text}) Zv_DECREF(o);
}

}  // namespace
