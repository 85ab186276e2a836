// str.format: literals and braces, numbering, nested specs, conversions, field names with
// attributes and items, the error messages, and the two parsing iterators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/runtime.hpp"
#include "text_test_util.hpp"
#include "unicode_format_engine.hpp"
#include "zelvan.h"

namespace {

using zvtest::outcome;

// Arguments: strs, except that "#n" makes the int n.
ZvObject* arg(const std::string& a) {
    // "#42" becomes the int 42, while a lone "#" is too short for the rule and stays a str.
    if (a.size() > 1 && a[0] == '#') return ZvLong_FromString(a.c_str() + 1, nullptr, 10);
    return ZvUnicode_FromString(a.c_str());
}

// Formats once and returns the result as text, or "!" with the exception's name and message if it
// failed. The tuple owns the arguments, while kwargs stays with the caller.
std::string format(const std::string& fmt, std::vector<std::string> args, ZvObject* kwargs = nullptr) {
    ZvObject* self = ZvUnicode_FromString(fmt.c_str());
    ZvObject* tuple = ZvTuple_New((Zv_ssize_t)args.size());
    for (size_t i = 0; i < args.size(); ++i) ZvTuple_SetItem(tuple, (Zv_ssize_t)i, arg(args[i]));
    std::string out = outcome(zv::do_string_format(self, tuple, kwargs));
    Zv_DECREF(tuple);
    Zv_DECREF(self);
    return out;
}

// One row of the table. want holds either the formatted text or, with a leading "!", the expected
// exception and its message.
struct Case {
    std::string fmt;
    std::vector<std::string> args;
    std::string want;
};
// googletest finds this function through the type of its argument and uses it to show the format
// string of a failing case.
void PrintTo(const Case& c, std::ostream* os) { *os << "'" << c.fmt << "'"; }

class StrFormatMethod : public ::testing::TestWithParam<Case> {};

TEST_P(StrFormatMethod, Table) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const Case& c = GetParam();
    EXPECT_EQ(format(c.fmt, c.args), c.want);
}

// Nested fields are filled in first: "{0:{1}}" with 42 and ">5" acts as "{0:>5}" and gives "
// 42". In "{:{}}" the outer field takes number 0 and the inner one 1. A third level, as in
// "{0:{1:{2}}}", is refused.
INSTANTIATE_TEST_SUITE_P(
    Cases, StrFormatMethod,
    ::testing::Values(
        Case{"", {}, ""}, Case{"plain", {}, "plain"}, Case{"a{{b}}c", {}, "a{b}c"}, Case{"{{}}", {}, "{}"},
        Case{"{} {}", {"x", "y"}, "x y"}, Case{"{1}{0}{1}", {"x", "y"}, "yxy"},
        Case{"{0:>5}|{1:x}|{1:#X}", {"ab", "#255"}, "   ab|ff|0XFF"}, Case{"{0:{1}}", {"#42", ">5"}, "   42"},
        Case{"{:{}}", {"ab", "^4"}, " ab "}, Case{"{!r}", {"x"}, "'x'"}, Case{"{0!s:>3}", {"x"}, "  x"},
        Case{"{0!r:^5}", {"x"}, " 'x' "}, Case{"{0:}", {"#7"}, "7"},
        Case{"{0} {}", {"x", "y"}, "!ValueError: cannot switch from manual field specification to automatic field numbering"},
        Case{"{} {0}", {"x", "y"}, "!ValueError: cannot switch from automatic field numbering to manual field specification"},
        Case{"{0:{1:{2}}}", {"a", "b", "c"}, "!ValueError: Max string recursion exceeded"},
        Case{"{0!}", {"x"}, "!ValueError: end of format while looking for conversion specifier"},
        Case{"{0!rx}", {"x"}, "!ValueError: expected ':' after format specifier"},
        Case{"{0!x}", {"x"}, "!ValueError: Unknown conversion specifier x"},
        Case{"{0[}", {"x"}, "!ValueError: Missing ']' in format string"},
        Case{"{0[]}", {"x"}, "!ValueError: Empty attribute in format string"},
        Case{"{0.}", {"x"}, "!ValueError: Empty attribute in format string"},
        Case{"a}b", {}, "!ValueError: Single '}' encountered in format string"},
        Case{"}", {}, "!ValueError: Single '}' encountered in format string"},
        Case{"ab{", {}, "!ValueError: Single '{' encountered in format string"},
        Case{"{0", {"x"}, "!ValueError: unmatched '{' in format"},
        Case{"{12345678901234567890}", {}, "!ValueError: Too many decimal digits in format string"},
        Case{"{5}", {"x"}, "!IndexError: tuple index out of range"},
        Case{"{missing}", {}, "!KeyError: missing"}, Case{"{0:d}", {"x"}, "!ValueError: Unknown format code 'd' for object of type 'str'"}));

TEST(StrFormatMethodSingle, KeywordsItemsAndAttributes) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* kwargs = ZvDict_New();
    ZvObject* z = ZvUnicode_FromString("z");
    ZvDict_SetItemString(kwargs, "name", z);
    EXPECT_EQ(format("{} {name}!", {"x"}, kwargs), "x z!");
    EXPECT_EQ(format("{nope}", {}, kwargs), "!KeyError: nope");

    // {0[1]} is position 1 of a sequence; {0[a]} the string key a; {0[1]} of a dict the int key 1.
    ZvObject* pair = ZvTuple_Pack(2, z, kwargs);
    ZvObject* args = ZvTuple_Pack(1, pair);
    // The only argument is the pair (z, kwargs). "{0[0]}" gives "z", and "{0[1][name]}" goes
    // through the dict to "z" again, which makes "zz".
    ZvObject* self = ZvUnicode_FromString("{0[0]}{0[1][name]}");
    EXPECT_EQ(outcome(zv::do_string_format(self, args, nullptr)), "zz");
    Zv_DECREF(self);
    ZvObject* one = ZvLong_FromLong(1);
    ZvObject* uno = ZvUnicode_FromString("uno");
    // With the int key 1 in the dict, the first [1] of "{0[1][1]}" is a tuple position and the
    // second a dict key.
    ZvDict_SetItem(kwargs, one, uno);
    self = ZvUnicode_FromString("{0[1][1]}");
    EXPECT_EQ(outcome(zv::do_string_format(self, args, nullptr)), "uno");
    Zv_DECREF(self);
    self = ZvUnicode_FromString("{0[0]x}");
    EXPECT_EQ(outcome(zv::do_string_format(self, args, nullptr)),
              "!ValueError: Only '.' or '[' may follow ']' in format field specifier");
    Zv_DECREF(self);
    // [-1] is the string key "-1", not an index.
    self = ZvUnicode_FromString("{0[-1]}");
    // Searching backwards from position 0 can match only at the start, so this checks the
    // exception's name and leaves its message open.
    EXPECT_EQ(outcome(zv::do_string_format(self, args, nullptr)).rfind("!TypeError", 0), 0u);
    Zv_DECREF(self);

    // An attribute, then an item of it.
    ZvObject* exc = ZvObject_CallFunctionObjArgs(ZvExc_ValueError, uno, nullptr);
    if (exc) {
        ZvObject* exc_args = ZvTuple_Pack(1, exc);
        self = ZvUnicode_FromString("{0.args[0]}");
        EXPECT_EQ(outcome(zv::do_string_format(self, exc_args, nullptr)), "uno");
        Zv_DECREF(self);
        Zv_DECREF(exc_args);
        Zv_DECREF(exc);
    } else {
        ZvErr_Clear();
    }
    // The dict and the tuples hold references of their own, so the test's six can go in whatever
    // order.
    for (ZvObject* o : {kwargs, z, pair, args, one, uno}) Zv_DECREF(o);
}

TEST(StrFormatMethodSingle, OutputGrowsPastItsFirstGuess) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // An 8-character format string expands to 5000 + 5000 + 2 = 10002 characters, so room based on
    // the format's length cannot be enough.
    std::string big(5000, 'q');
    std::string want = "<" + big + big + ">";
    EXPECT_EQ(format("<{0}{0}>", {big}), want);
}

// Runs an iterator to its end and turns every tuple into one row, with "|" between values and "#"
// before ints so that 1 and "1" stay distinct. It uses up the caller's reference to the iterator.
std::vector<std::string> drain(ZvObject* iterator) {
    std::vector<std::string> items;
    EXPECT_NE(iterator, nullptr);
    // A fatal googletest assertion cannot be used in a function that returns a value, hence the
    // explicit return.
    if (!iterator) return items;
    while (ZvObject* item = Zv_TYPE(iterator)->tp_next(iterator)) {
        std::string row;
        for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(item); ++i) {
            ZvObject* v = ZvTuple_GET_ITEM(item, i);
            if (i) row += "|";
            if (v == Zv_None)
                row += "None";
            else if (v == Zv_True)
                row += "True";
            else if (v == Zv_False)
                row += "False";
            else if (ZvLong_Check(v))
                row += "#" + std::to_string(ZvLong_AsLong(v));
            else
                row += zvtest::text_of(v);
        }
        items.push_back(row);
        Zv_DECREF(item);
    }
    // tp_next returns null both at the end and on failure, so only the absence of an error shows
    // that the iterator finished normally.
    EXPECT_EQ(ZvErr_Occurred(), nullptr);
    Zv_DECREF(iterator);
    return items;
}

TEST(StrFormatIterators, FormatterParser) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // Rows hold literal, field name, spec and conversion. "b{}" has a field, so its name and spec
    // are empty strings; the final "{{" is only a literal brace, so the other three are None.
    ZvObject* s = ZvUnicode_FromString("a{0!r:>3}b{}{x}{{");
    EXPECT_EQ(drain(zv::formatter_parser(s, nullptr)),
              (std::vector<std::string>{"a|0|>3|r", "b|||None", "|x||None", "{|None|None|None"}));
    Zv_DECREF(s);
    s = ZvUnicode_FromString("x}");
    ZvObject* it = zv::formatter_parser(s, nullptr);
    // Creating the iterator succeeds even for a faulty format; the error comes when the stray
    // brace is parsed.
    EXPECT_EQ(Zv_TYPE(it)->tp_next(it), nullptr);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_ValueError));
    ZvErr_Clear();
    Zv_DECREF(it);
    Zv_DECREF(s);
}

TEST(StrFormatIterators, FieldNameSplit) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* s = ZvUnicode_FromString("0.x[1]");
    ZvObject* r = zv::formatter_field_name_split(s, nullptr);
    ASSERT_NE(r, nullptr);
    // A numeric first part is returned as an int, while a name such as the one further down stays
    // a str.
    EXPECT_EQ(ZvLong_AsLong(ZvTuple_GET_ITEM(r, 0)), 0);
    ZvObject* it = ZvTuple_GET_ITEM(r, 1);
    // The tuple only lends its item, and drain releases a reference, so one is added first.
    Zv_INCREF(it);
    // The flag is True for an attribute and False for an item in brackets. The index 1 arrives as
    // an int, whereas "key" below stays text.
    EXPECT_EQ(drain(it), (std::vector<std::string>{"True|x", "False|#1"}));
    Zv_DECREF(r);
    Zv_DECREF(s);
    s = ZvUnicode_FromString("name[key]");
    r = zv::formatter_field_name_split(s, nullptr);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(zvtest::text_of(ZvTuple_GET_ITEM(r, 0)), "name");
    it = ZvTuple_GET_ITEM(r, 1);
    Zv_INCREF(it);
    EXPECT_EQ(drain(it), (std::vector<std::string>{"False|key"}));
    Zv_DECREF(r);
    Zv_DECREF(s);
}

}  // namespace
