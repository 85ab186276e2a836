// bytearray and memoryview through small programs: construction, the resize policy, slices and
// their assignment, exports, comparison, repr, and the methods; and the bytes methods that
// share their shape with bytearray (case, padding, tabs, lines, replace, translate).
#include <gtest/gtest.h>

#include <string>

#include "compiler/ast_support.hpp"
#include "compiler/compile_support.hpp"
#include "support/runtime.hpp"

namespace {

// A row pairs a program with the one string its run must produce. Results and exceptions are both
// compared as text, so a single table can mix the two. Rows that never assign r are those whose
// program is expected to raise before it ends.
struct Case {
    const char* src;     // a program that leaves its result in r
    const char* expect;  // repr of r, or "Type: message" of the exception it raises
};

// A null globals means the program raised, and the error text then stands in for the repr. An
// error row must therefore give the whole text, type included: an exception with an empty message
// is expected as "NotImplementedError: ", with the colon and trailing space.
std::string outcome(const char* src) {
    std::string error;
    zv::Ref globals = zvtest::run_src(src, &error);
    if (!globals) return error;
    return zvtest::global_repr(globals.get(), "r");
}

class BinaryPrograms : public ::testing::TestWithParam<Case> {};

TEST_P(BinaryPrograms, Run) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const Case& c = GetParam();
    // Rows are unnamed and gtest numbers them by position, so the source is printed to show which
    // program failed.
    EXPECT_EQ(outcome(c.src), c.expect) << "source: " << c.src;
}

// Escapes pass through two languages: "\\x00" here is \x00 in the program. The generator row calls
// __init__ on an existing object and fails on the third step; the 1 and 2 already taken stay in b,
// because items are stored as they arrive. The apostrophe row takes repr twice: the bytearray's
// own repr picks double quotes yet still writes \' for the apostrophe, and the str repr around it
// then escapes both the backslash and the quote.
INSTANTIATE_TEST_SUITE_P(
    Construction, BinaryPrograms,
    ::testing::Values(
        Case{"r = bytearray()", "bytearray(b'')"},
        Case{"r = bytearray(3)", "bytearray(b'\\x00\\x00\\x00')"},
        Case{"r = bytearray([1, 2, 255])", "bytearray(b'\\x01\\x02\\xff')"},
        Case{"r = bytearray(b'ab')", "bytearray(b'ab')"},
        Case{"r = bytearray('\\xe9', 'latin-1')", "bytearray(b'\\xe9')"},
        Case{"r = bytearray(-1)", "ValueError: negative count"},
        Case{"r = bytearray('abc')", "TypeError: string argument without an encoding"},
        Case{"r = bytearray(b'ab', 'utf-8')", "TypeError: encoding or errors without a string argument"},
        Case{"r = bytearray(encoding='utf-8')", "TypeError: encoding or errors without sequence argument"},
        Case{"r = bytearray([256])", "ValueError: byte must be in range(0, 256)"},
        Case{"r = bytearray([-1])", "ValueError: byte must be in range(0, 256)"},
        Case{"r = bytearray(['a'])", "TypeError: an integer is required"},
        Case{"def g():\n yield 1\n yield 2\n [][1]\nb = bytearray()\ntry:\n b.__init__(g())\nexcept:\n pass\nr = b",
             "bytearray(b'\\x01\\x02')"},
        Case{"r = repr(bytearray(b\"it's\"))", "'bytearray(b\"it\\\\\\'s\")'"},
        Case{"r = bytearray(b'\\t\\n\\r\\x00\\x7f\\\\')", "bytearray(b'\\t\\n\\r\\x00\\x7f\\\\')"}));

// __alloc__ counts a terminator, so one byte reports 2, while an empty object owns no storage and
// reports 0. Appending to four bytes gives length 5 in an allocation of 8, so growth leaves spare
// room. In the b += b rows the source is the very buffer being resized: ab becomes abab, then
// abababab, which fails if the source pointer is kept across a move.
INSTANTIATE_TEST_SUITE_P(
    Allocation, BinaryPrograms,
    ::testing::Values(
        Case{"r = bytearray().__alloc__()", "0"},
        Case{"r = bytearray(b'a').__alloc__()", "2"},
        Case{"b = bytearray(b'abcd')\nb.append(1)\nr = (len(b), b.__alloc__())", "(5, 8)"},
        Case{"b = bytearray(b'ab')\nb += b\nb += b\nr = b", "bytearray(b'abababab')"},
        Case{"b = bytearray(b'x')\nb *= 4\nr = b", "bytearray(b'xxxx')"},
        Case{"r = bytearray(b'ab') * 3", "bytearray(b'ababab')"},
        Case{"r = bytearray(b'ab') + b'cd'", "bytearray(b'abcd')"},
        Case{"r = bytearray(b'ab') + 'cd'", "TypeError: can't concat bytearray to str"}));

// Assigning an int to a slice acts like bytearray(5): two bytes go out and five zero bytes come
// in. When stop lies before start, as in b[5:2], the new bytes are inserted at start. An extended
// slice takes either an empty value, which deletes, or exactly as many bytes as it selects: b[::2]
// of six bytes selects three, so two are refused. del b[::-2] removes indices 5, 3 and 1. 2 ** 70
// must give the same ValueError as 256, not an overflow error.
INSTANTIATE_TEST_SUITE_P(
    Subscripts, BinaryPrograms,
    ::testing::Values(
        Case{"b = bytearray(b'abc')\nr = (b[0], b[-1], b[1:], b[::-1])", "(97, 99, bytearray(b'bc'), bytearray(b'cba'))"},
        Case{"r = bytearray(b'abc')[3]", "IndexError: bytearray index out of range"},
        Case{"r = bytearray(b'abc')['x']", "TypeError: bytearray indices must be integers"},
        Case{"b = bytearray(b'abc')\nb['x'] = 1", "TypeError: bytearray indices must be integer"},
        Case{"b = bytearray(b'abcd')\nb[1:3] = 5\nr = b", "bytearray(b'a\\x00\\x00\\x00\\x00\\x00d')"},
        Case{"b = bytearray(b'ab')\nb[0:0] = [1, 2]\nr = b", "bytearray(b'\\x01\\x02ab')"},
        Case{"b = bytearray(b'ab')\nb[0:1] = 'x'", "TypeError: string argument without an encoding"},
        Case{"b = bytearray(b'abcdef')\nb[5:2] = b'xy'\nr = b", "bytearray(b'abcdexyf')"},
        Case{"b = bytearray(b'abcdef')\nb[::2] = b''\nr = b", "bytearray(b'bdf')"},
        Case{"b = bytearray(b'abcdef')\ndel b[::-2]\nr = b", "bytearray(b'ace')"},
        Case{"b = bytearray(b'abcdef')\nb[::2] = b'ab'", "ValueError: attempt to assign bytes of size 2 to extended slice of size 3"},
        Case{"b = bytearray(b'abcdef')\nb[::2] = b'XYZ'\nr = b", "bytearray(b'XbYdZf')"},
        Case{"b = bytearray(b'abc')\ndel b[1]\nr = b", "bytearray(b'ac')"},
        Case{"b = bytearray(b'abc')\ndel b[5]", "IndexError: bytearray index out of range"},
        Case{"b = bytearray(b'abc')\nb[0] = 256", "ValueError: byte must be in range(0, 256)"},
        Case{"b = bytearray(b'abc')\nb[0] = 2 ** 70", "ValueError: byte must be in range(0, 256)"},
        Case{"b = bytearray(b'abc')\nb[1] = 65\nr = b", "bytearray(b'aAc')"},
        Case{"b = bytearray(b'abc')\nb[:] = b\nr = b", "bytearray(b'abc')"}));

// Bytes compare as unsigned values; with signed chars \xff would sort below \x01. Equality with a
// str answers False instead of raising. The last row shrinks b inside its own loop: after 97 the
// length is 1, so the iterator's next index, 1, is past the end and the loop stops.
INSTANTIATE_TEST_SUITE_P(
    Comparison, BinaryPrograms,
    ::testing::Values(
        Case{"r = (bytearray(b'ab') < b'abc', bytearray(b'\\xff') > b'\\x01', bytearray(b'a') == b'a')",
             "(True, True, True)"},
        Case{"r = bytearray(b'a') == 'a'", "False"},
        Case{"r = bytearray(b'ab') != bytearray(b'abc')", "True"},
        Case{"b = bytearray(b'abc')\nr = [x for x in b]", "[97, 98, 99]"},
        Case{"b = bytearray(b'abc')\nout = []\nfor x in b:\n out.append(x)\n if x == 97:\n  del b[1:]\nr = out",
             "[97]"}));

// An empty pattern matches at each gap, so three bytes count 4. A start beyond the end matches
// nothing, not even the empty pattern: find gives -1 and endswith gives False. An int operand of
// in is a byte value and is range checked. Tuple prefixes are tried in order, so the 1 raises only
// because b'x' did not match first.
INSTANTIATE_TEST_SUITE_P(
    Searching, BinaryPrograms,
    ::testing::Values(
        Case{"b = bytearray(b'abc')\nr = (b.find(b''), b.find(b'', 5), b.count(b''), b.count(b'a', 5), b.rfind(b'c'))",
             "(0, -1, 4, 0, 2)"},
        Case{"r = bytearray(b'abc').index(b'x')", "ValueError: subsection not found"},
        Case{"r = (b'ab' in bytearray(b'xaby'), 98 in bytearray(b'ab'), b'' in bytearray())", "(True, True, True)"},
        Case{"r = 256 in bytearray(b'a')", "ValueError: byte must be in range(0, 256)"},
        Case{"r = 'a' in bytearray(b'a')", "TypeError: Type str doesn't support the buffer API"},
        Case{"b = bytearray(b'abc')\nr = (b.startswith((b'x', b'ab')), b.endswith(b'', 10), b.endswith(b'bc'))",
             "(True, False, True)"},
        Case{"r = bytearray(b'abc').startswith((b'x', 1))", "TypeError: Type int doesn't support the buffer API"}));

// insert clamps its index, so -100 means the front and 100 the end, whereas pop rejects an index
// out of range. Popping from an empty object is an OverflowError, not an IndexError. extend must
// take a buffer, a list and a generator alike, and b itself, which doubles once. If the generator
// fails midway extend leaves b as it was, unlike __init__ in the construction table, which keeps
// the items already read.
INSTANTIATE_TEST_SUITE_P(
    Mutation, BinaryPrograms,
    ::testing::Values(
        Case{"b = bytearray(b'ab')\nb.insert(-100, 1)\nb.insert(100, 2)\nr = b", "bytearray(b'\\x01ab\\x02')"},
        Case{"b = bytearray([200, 255])\nb.remove(200)\nr = (b.pop(), b)", "(255, bytearray(b''))"},
        Case{"r = bytearray().pop()", "OverflowError: cannot pop an empty bytearray"},
        Case{"r = bytearray(b'a').pop(3)", "IndexError: pop index out of range"},
        Case{"r = bytearray(b'a').remove(9)", "ValueError: value not found in bytearray"},
        Case{"b = bytearray()\nb.extend(b'xy')\nb.extend([120, 121])\nb.extend(x for x in b'xy')\nr = b",
             "bytearray(b'xyxyxy')"},
        Case{"b = bytearray(b'ab')\nb.extend(b)\nr = b", "bytearray(b'abab')"},
        Case{"def g():\n yield 1\n [][1]\nb = bytearray(b'a')\ntry:\n b.extend(g())\nexcept:\n pass\nr = b",
             "bytearray(b'a')"},
        Case{"b = bytearray(b'abc')\nb.reverse()\nr = b", "bytearray(b'cba')"}));

// join returns the separator's type even when the items mix bytes and bytearray. fromhex accepts
// spaces between pairs but not inside one, and reports where the bad pair starts: 1 for ' 1', 0
// for '1 2'. The singly escaped \xc3\xbf is the UTF-8 form of U+00FF as repr prints it, because
// __reduce__ carries each byte as one latin-1 character.
INSTANTIATE_TEST_SUITE_P(
    Conversion, BinaryPrograms,
    ::testing::Values(
        Case{"r = bytearray(b'-').join([b'a', bytearray(b'b')])", "bytearray(b'a-b')"},
        Case{"r = bytearray(b'-').join([])", "bytearray(b'')"},
        Case{"r = bytearray(b'-').join([b'a', 'b'])",
             "TypeError: can only join an iterable of bytes (item 1 has type 'str')"},
        Case{"r = bytearray.fromhex('B9 01EF')", "bytearray(b'\\xb9\\x01\\xef')"},
        Case{"r = bytearray.fromhex(' 1')", "ValueError: non-hexadecimal number found in fromhex() arg at position 1"},
        Case{"r = bytearray.fromhex('1 2')", "ValueError: non-hexadecimal number found in fromhex() arg at position 0"},
        Case{"r = bytearray(b'\\xff').__reduce__()[1]", "('\xc3\xbf', 'latin-1')"},
        Case{"r = bytearray(b'caf\\xc3\\xa9').decode()", "'caf\xc3\xa9'"}));

// A method that changes nothing still returns a new bytearray, since the type is mutable;
// partition is the exception, handing back b itself with two separate empty objects. With odd
// padding the extra byte goes right for an even width (abc in 6: one left, two right) and left for
// an odd one (ab in 7: three left, two right). A \r resets the tab column, so the tab after it
// fills all four. partition(1) converts the int to one zero byte and splits there.
INSTANTIATE_TEST_SUITE_P(
    Transforming, BinaryPrograms,
    ::testing::Values(
        Case{"b = bytearray(b'AB')\nu = b.upper()\nr = (u, u is b)", "(bytearray(b'AB'), False)"},
        Case{"r = (bytearray().isspace(), bytearray(b'a1').islower(), bytearray(b'Ab Cd').istitle())",
             "(False, True, True)"},
        Case{"r = (bytearray(b'abc').center(6, b'*'), bytearray(b'ab').center(7))",
             "(bytearray(b'*abc**'), bytearray(b'   ab  '))"},
        Case{"r = (bytearray(b'-42').zfill(6), bytearray().zfill(3), bytearray(b'abc').zfill(2))",
             "(bytearray(b'-00042'), bytearray(b'000'), bytearray(b'abc'))"},
        Case{"r = (bytearray(b'a\\tb').expandtabs(4), bytearray(b'a\\tb').expandtabs(0), bytearray(b'ab\\r\\tc').expandtabs(4))",
             "(bytearray(b'a   b'), bytearray(b'ab'), bytearray(b'ab\\r    c'))"},
        Case{"b = bytearray(b'a\\r\\nb\\rc\\n')\nr = (b.splitlines(), b.splitlines(1))",
             "([bytearray(b'a'), bytearray(b'b'), bytearray(b'c')], [bytearray(b'a\\r\\n'), bytearray(b'b\\r'), bytearray(b'c\\n')])"},
        Case{"r = (bytearray(b'  a  ').strip(), bytearray(b'xax').strip(b''), bytearray(b'xax').rstrip(b'x'))",
             "(bytearray(b'a'), bytearray(b'xax'), bytearray(b'xa'))"},
        Case{"r = bytearray(b'a').strip('a')", "TypeError: Type str doesn't support the buffer API"},
        Case{"b = bytearray(b'abca')\nr = (b.translate(None), b.translate(None, b'a'))",
             "(bytearray(b'abca'), bytearray(b'bc'))"},
        Case{"r = bytearray(b'a').translate(b'x')", "ValueError: translation table must be 256 characters long"},
        Case{"t = bytearray.maketrans(b'ab', b'xy')\nr = (bytearray(b'abc').translate(t, b''), len(t), type(t))",
             "(bytearray(b'xyc'), 256, <class 'bytes'>)"},
        Case{"r = (bytearray(b'aaa').replace(b'a', b'b', 2), bytearray(b'abc').replace(b'', b'-'), bytearray(b'abc').replace(b'', b'-', 2))",
             "(bytearray(b'bba'), bytearray(b'-a-b-c-'), bytearray(b'-a-bc'))"},
        Case{"r = (bytearray().replace(b'', b'x'), bytearray().replace(b'', b'x', 1), bytearray(b'aaa').replace(b'aa', b'b'))",
             "(bytearray(b'x'), bytearray(b''), bytearray(b'ba'))"},
        Case{"r = (bytearray(b'a.b').replace(b'.', b'::'), bytearray(b'aXbXc').replace(b'X', b''))",
             "(bytearray(b'a::b'), bytearray(b'abc'))"},
        Case{"b = bytearray(b' a b  c ')\nr = (b.split(), b.split(None, 1), b.rsplit(None, 1))",
             "([bytearray(b'a'), bytearray(b'b'), bytearray(b'c')], [bytearray(b'a'), bytearray(b'b  c ')], [bytearray(b' a b'), bytearray(b'c')])"},
        Case{"r = (bytearray(b'a,,b').split(b','), bytearray().split(b','), bytearray(b'a--b--c').rsplit(b'--', 1))",
             "([bytearray(b'a'), bytearray(b''), bytearray(b'b')], [bytearray(b'')], [bytearray(b'a--b'), bytearray(b'c')])"},
        Case{"r = bytearray(b'a').split(b'')", "ValueError: empty separator"},
        Case{"b = bytearray(b'ab')\nt = b.partition(b'x')\nr = (t, t[0] is b, t[1] is t[2])",
             "((bytearray(b'ab'), bytearray(b''), bytearray(b'')), True, False)"},
        Case{"r = (bytearray(b'a\\x00b').partition(1), bytearray(b'a-b-c').rpartition(b'-'))",
             "((bytearray(b'a'), bytearray(b'\\x00'), bytearray(b'b')), (bytearray(b'a-b'), bytearray(b'-'), bytearray(b'c')))"}));

// Indexing yields one-byte bytes objects while tolist yields ints, and item assignment likewise
// wants a buffer, not an int. In m[0:3] = m[1:4] source and target overlap, and the result must be
// as if the source were read first: abcd becomes bcdd. A slice pins the bytearray by itself: in
// the [1:] row the full view is only a temporary, yet append is still refused. After del m the
// export is gone and append works.
INSTANTIATE_TEST_SUITE_P(
    MemoryView, BinaryPrograms,
    ::testing::Values(
        Case{"m = memoryview(b'abc')\nr = (m.readonly, m.format, m.itemsize, m.ndim, m.shape, m.strides, m.suboffsets, len(m))",
             "(True, 'B', 1, 1, (3,), (1,), None, 3)"},
        Case{"m = memoryview(b'abc')\nr = (m[0], m[-1], [x for x in m], m.tolist(), m.tobytes())",
             "(b'a', b'c', [b'a', b'b', b'c'], [97, 98, 99], b'abc')"},
        Case{"r = memoryview(b'abc')[3]", "IndexError: index out of bounds"},
        Case{"m = memoryview(b'abc')[1:]\nr = (len(m), m.tobytes(), m.shape)", "(2, b'bc', (2,))"},
        Case{"r = memoryview(b'abc')[::2]", "NotImplementedError: "},
        Case{"r = memoryview(b'abc')['x']", "TypeError: cannot index memory using \"str\""},
        Case{"m = memoryview(b'abc')\nm[0] = b'x'", "TypeError: cannot modify read-only memory"},
        Case{"ba = bytearray(b'abc')\nm = memoryview(ba)\nm[0] = b'x'\nr = ba", "bytearray(b'xbc')"},
        Case{"ba = bytearray(b'abc')\nm = memoryview(ba)\nm[0:2] = b'xyz'", "ValueError: cannot modify size of memoryview object"},
        Case{"ba = bytearray(b'abc')\nm = memoryview(ba)\nm[0] = 1", "TypeError: 'int' does not support the buffer interface"},
        Case{"ba = bytearray(b'abcd')\nm = memoryview(ba)\nm[0:3] = m[1:4]\nr = ba", "bytearray(b'bcdd')"},
        Case{"ba = bytearray(b'abc')\nm = memoryview(ba)\nba.append(1)", "BufferError: Existing exports of data: object cannot be re-sized"},
        Case{"ba = bytearray(b'abc')\nm = memoryview(ba)\ndel m\nba.append(100)\nr = ba", "bytearray(b'abcd')"},
        Case{"ba = bytearray(b'abc')\nm = memoryview(ba)[1:]\nba.append(1)", "BufferError: Existing exports of data: object cannot be re-sized"},
        Case{"m = memoryview(b'abc')\nr = (m == b'abc', m == bytearray(b'abc'), m == 'abc', m != b'abd')", "(True, True, False, True)"},
        Case{"m = memoryview(b'abc')\nr = m < m", "TypeError: unorderable types: memoryview() < memoryview()"},
        Case{"r = memoryview(1)", "TypeError: cannot make memory view because object does not have the buffer interface"},
        Case{"r = bytes(memoryview(bytearray(b'xy')))", "b'xy'"},
        Case{"b = bytearray()\nb.extend(memoryview(b'xy'))\nr = b", "bytearray(b'xy')"},
        Case{"r = bytearray(memoryview(b'xyz')[1:])", "bytearray(b'yz')"}));

// bytes is immutable, so a call that changes nothing may return the same object, and the "is b"
// rows require it. Case and class tests are ASCII only: \x80 is not alphabetic and \xe9 stays as
// it is under upper. In maketrans a repeated source byte takes its last mapping, so t[97] is 121
// while the unmapped t[98] stays 98. Replacement runs left to right without overlap: aaa with aa
// to xy gives xya.
INSTANTIATE_TEST_SUITE_P(
    BytesShared, BinaryPrograms,
    ::testing::Values(
        Case{"r = (b''.isalpha(), b'\\x80'.isalpha(), b'\\x0b\\x0c'.isspace(), b'\\x1c'.isspace(), b'aB'.islower(), b'1A'.istitle(), b'AB'.istitle())",
             "(False, False, True, False, False, True, False)"},
        Case{"r = (b'it\\x27s'.title(), b'hELLO'.capitalize(), b'a\\xe9'.upper(), b'aB'.swapcase())",
             "(b\"It'S\", b'Hello', b'A\\xe9', b'Ab')"},
        Case{"t = bytes.maketrans(b'aa', b'xy')\nr = (t[97], t[98], len(t))", "(121, 98, 256)"},
        Case{"r = bytes.maketrans(b'a', b'xy')", "ValueError: maketrans arguments must have same length"},
        Case{"r = (b'a\\tb\\r\\tc'.expandtabs(4), b'a\\tb'.expandtabs(-1))", "(b'a   b\\r    c', b'ab')"},
        Case{"r = (b'a'.center(4), b'ab'.center(5), b'-12'.zfill(5), b'ab'.ljust(4, b'.'), b'ab'.rjust(3))",
             "(b' a  ', b'  ab ', b'-0012', b'ab..', b' ab')"},
        Case{"b = b'abc'\nr = (b.ljust(3) is b, b.zfill(2) is b, b.replace(b'x', b'y') is b, b.translate(None) is b)",
             "(True, True, True, True)"},
        Case{"r = (b'a\\r\\n\\rb\\n'.splitlines(), b'a\\r\\n\\rb\\n'.splitlines(1))",
             "([b'a', b'', b'b'], [b'a\\r\\n', b'\\r', b'b\\n'])"},
        Case{"r = (b'abc'.replace(b'', b'-'), b'abc'.replace(b'', b'-', 2), b''.replace(b'', b'A'), b''.replace(b'', b'A', 1))",
             "(b'-a-b-c-', b'-a-bc', b'A', b'')"},
        Case{"r = (b'aaaa'.replace(b'aa', b'b'), b'aaa'.replace(b'aa', b'xy'), b'abab'.replace(b'ab', b''), b'a.b'.replace(b'.', b'::'))",
             "(b'bb', b'xya', b'', b'a::b')"},
        Case{"r = b'abc'.replace(bytearray(b'b'), b'Z')", "b'aZc'"},
        Case{"r = b'abc'.replace('b', b'Z')", "TypeError: expected an object with the buffer interface"},
        Case{"r = (b'abc'.translate(None, b'b'), b'abc'.translate(None, b'x'))", "(b'ac', b'abc')"},
        Case{"r = b'abc'.translate(b'x' * 255)", "ValueError: translation table must be 256 characters long"}));

}  // namespace

namespace {

// The returned pointer is not a reference the caller releases; it lives through the dict in
// globals, which is why the caller supplies globals and must keep it in scope. A failed run is
// recorded with ADD_FAILURE, which does not stop the test, so callers have to check for null.
ZvObject* run_and_get(const char* src, const char* name, zv::Ref& globals) {
    std::string error;
    globals = zvtest::run_src(src, &error);
    if (!globals) {
        ADD_FAILURE() << error;
        return nullptr;
    }
    return ZvDict_GetItemString(globals.get(), name);
}

// While a view is alive the buffer stays put: size changes that need the resize policy are
// refused and change nothing; those that fit the allocation still happen.
TEST(ByteArrayExports, ViewsPinTheBuffer) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref globals;
    ZvObject* b = run_and_get("b = bytearray(b'abc')\n", "b", globals);
    ASSERT_NE(b, nullptr);
    ZvBufferView view;
    ASSERT_EQ(ZvObject_GetBuffer(b, &view, ZV_BUF_SIMPLE), 0);
    EXPECT_EQ(reinterpret_cast<ZvByteArrayInstance*>(b)->exports, 1);
    EXPECT_EQ(ZvByteArray_Resize(b, 3), 0);  // same size: allowed
    // Ten bytes need the resize policy, which an export blocks; the size must still be 3
    // afterwards.
    EXPECT_EQ(ZvByteArray_Resize(b, 10), -1);
    EXPECT_EQ(zvtest::take_error(), "BufferError: Existing exports of data: object cannot be re-sized");
    EXPECT_EQ(ZvByteArray_GET_SIZE(b), 3);
    // Multiplying by zero only shortens the length, so it succeeds under an export.
    ZvObject* r = ZvNumber_InPlaceMultiply(b, ZvLong_FromLong(0) /* small int: immortal enough */);
    ASSERT_NE(r, nullptr);
    Zv_DECREF(r);
    EXPECT_EQ(ZvByteArray_GET_SIZE(b), 0);
    // The length is 0 now but the storage has not moved, so the pointer held by the view still
    // matches.
    EXPECT_EQ(view.data, reinterpret_cast<ZvByteArrayInstance*>(b)->data);
    zv::Ref x = zv::Ref::steal(ZvBytes_FromString("x"));
    r = ZvNumber_InPlaceAdd(b, x.get());  // fits the allocation of 4
    ASSERT_NE(r, nullptr);
    Zv_DECREF(r);
    zv::Ref big = zv::Ref::steal(ZvBytes_FromString("0123456789"));
    // One byte plus ten exceeds the allocation of 4, so this addition would have to move the
    // buffer.
    EXPECT_EQ(ZvNumber_InPlaceAdd(b, big.get()), nullptr);
    // Takes the pending error so that it cannot be mistaken for the one append raises next.
    zvtest::take_error();
    zv::Ref arg = zv::Ref::steal(ZvLong_FromLong(1));
    // Two bytes and a terminator would fit in 4, yet append is refused: it goes by the export and
    // not by the room left, unlike the in-place addition above.
    EXPECT_EQ(ZvObject_CallMethod(b, "append", "O", arg.get()), nullptr);
    EXPECT_EQ(zvtest::take_error(), "BufferError: Existing exports of data: object cannot be re-sized");
    ZvBuffer_Release(&view);
    EXPECT_EQ(reinterpret_cast<ZvByteArrayInstance*>(b)->exports, 0);
    // The same resize that failed under the view now succeeds, so the export alone was blocking
    // it.
    EXPECT_EQ(ZvByteArray_Resize(b, 10), 0);
}

TEST(ByteArrayExports, FromStringAndSize) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    EXPECT_EQ(ZvByteArray_FromStringAndSize("x", -1), nullptr);
    EXPECT_EQ(zvtest::take_error(), "SystemError: Negative size passed to ZvByteArray_FromStringAndSize");
    zv::Ref empty = zv::Ref::steal(ZvByteArray_FromStringAndSize(nullptr, 0));
    ASSERT_TRUE(empty);
    // An empty object has no storage, so code reading data directly must expect null, while
    // ZvByteArray_AsString still gives a valid empty C string.
    EXPECT_EQ(reinterpret_cast<ZvByteArrayInstance*>(empty.get())->data, nullptr);
    EXPECT_STREQ(ZvByteArray_AsString(empty.get()), "");
}

}  // namespace

namespace {

// A 2 x 3 grid of bytes, stored with row stride 4, as an owner-less view.
struct Grid {
    // Element (i, j) sits at 4 * i + j, so e at (1, 1) is data[5]. The dashes at 3 and 7 lie
    // outside the shape; they would show up in a copy that ignored the strides.
    char data[8] = {'a', 'b', 'c', '-', 'd', 'e', 'f', '-'};
    Zv_ssize_t shape[2] = {2, 3};
    Zv_ssize_t strides[2] = {4, 1};
    char format[2] = "B";

    // The view points into this object's own arrays and nothing holds them alive, so the Grid must
    // outlive, and stay in place under, each memoryview built from it.
    ZvBufferView view() {
        ZvBufferView v{};
        v.data = data;
        // Length counts the elements, 2 * 3 * 1, not the 8 bytes that are stored.
        v.length = 6;
        v.itemsize = 1;
        v.readonly = 0;
        v.ndim = 2;
        v.format = format;
        v.shape = shape;
        v.strides = strides;
        return v;
    }
};

// The explicit size keeps embedded zero bytes, and "<error>" sets a failed call apart from an
// empty view.
std::string bytes_text(ZvObject* mview) {
    zv::Ref b = zv::Ref::steal(ZvObject_CallMethod(mview, "tobytes", nullptr));
    return b ? std::string(ZvBytes_AS_STRING(b.get()), (size_t)ZvBytes_GET_SIZE(b.get())) : "<error>";
}

TEST(MemoryViewCopies, ContiguousCopiesFollowTheOrder) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    Grid grid;
    ZvBufferView v = grid.view();
    zv::Ref strided = zv::Ref::steal(ZvMemoryView_FromBuffer(&v));
    ASSERT_TRUE(strided);
    // The grid is not contiguous, so a read request is met with a packed copy in the order asked
    // for.
    zv::Ref c = zv::Ref::steal(ZvMemoryView_GetContiguous(strided.get(), ZV_BUF_READ, 'C'));
    zv::Ref f = zv::Ref::steal(ZvMemoryView_GetContiguous(strided.get(), ZV_BUF_READ, 'F'));
    ASSERT_TRUE(c && f);
    auto* cv = ZvMemoryView_GET_VIEW(c.get());
    EXPECT_EQ(std::string(static_cast<char*>(cv->data), 6), "abcdef");
    // Packed rows of three one-byte items put the next row 3 bytes on, not 4 as in the grid.
    EXPECT_EQ(cv->strides[0], 3);
    auto* fv = ZvMemoryView_GET_VIEW(f.get());
    // Fortran order varies the row fastest: a d, then b e, then c f. A step along a column index
    // therefore covers two bytes, the stride checked below.
    EXPECT_EQ(std::string(static_cast<char*>(fv->data), 6), "adbecf");
    EXPECT_EQ(fv->strides[1], 2);
    // A plain write request is refused, because writes into a packed copy would never reach the
    // grid.
    EXPECT_EQ(ZvMemoryView_GetContiguous(strided.get(), ZV_BUF_WRITE, 'C'), nullptr);
    EXPECT_EQ(zvtest::take_error(), "BufferError: writable contiguous buffer requested for a non-contiguousobject.");
}

TEST(MemoryViewCopies, ShadowCopyWritesBack) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    Grid grid;
    ZvBufferView v = grid.view();
    zv::Ref strided = zv::Ref::steal(ZvMemoryView_FromBuffer(&v));
    // Held as a raw pointer so that the test decides exactly when the last reference goes, which
    // is what triggers the write-back.
    ZvObject* shadow = ZvMemoryView_GetContiguous(strided.get(), ZV_BUF_SHADOW, 'C');
    ASSERT_NE(shadow, nullptr);
    // Index 4 of the packed copy is row 1, column 1 (1 * 3 + 1), which is data[5] in the grid.
    // Until the release the grid keeps its old byte.
    static_cast<char*>(ZvMemoryView_GET_VIEW(shadow)->data)[4] = 'E';
    EXPECT_EQ(grid.data[5], 'e');
    Zv_DECREF(shadow);
    EXPECT_EQ(grid.data[5], 'E');
    // The write-back follows the grid's strides, so the padding between the rows is left alone.
    EXPECT_EQ(grid.data[3], '-');
}

TEST(MemoryViewCopies, ContiguousSourceIsViewedInPlace) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref ba = zv::Ref::steal(ZvByteArray_FromStringAndSize("abc", 3));
    zv::Ref m = zv::Ref::steal(ZvMemoryView_GetContiguous(ba.get(), ZV_BUF_WRITE, 'C'));
    ASSERT_TRUE(m);
    // A source that is already contiguous needs no copy: the view shares the bytearray's storage,
    // stays writable and counts as an export.
    EXPECT_EQ(ZvMemoryView_GET_VIEW(m.get())->data, ZvByteArray_AS_STRING(ba.get()));
    EXPECT_EQ(ZvMemoryView_GET_VIEW(m.get())->readonly, 0);
    EXPECT_EQ(reinterpret_cast<ZvByteArrayInstance*>(ba.get())->exports, 1);
    // Assigning an empty Ref drops the view, and its export must go with it.
    m = {};
    EXPECT_EQ(reinterpret_cast<ZvByteArrayInstance*>(ba.get())->exports, 0);
}

TEST(MemoryViewCopies, ZeroDimensionsAndRelease) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    char one = 'q';
    ZvBufferView v{};
    v.data = &one;
    v.length = 1;
    v.itemsize = 1;
    // With no dimensions, shape and strides stay null and the view describes a single item.
    v.ndim = 0;
    zv::Ref m = zv::Ref::steal(ZvMemoryView_FromBuffer(&v));
    ASSERT_TRUE(m);
    EXPECT_EQ(ZvObject_Size(m.get()), 1);
    // Ellipsis is accepted without a dimension to index and returns the view itself, whereas the
    // integer 0 below is an error.
    zv::Ref same = zv::Ref::steal(ZvObject_GetItem(m.get(), Zv_Ellipsis));
    EXPECT_EQ(same.get(), m.get());
    zv::Ref zero = zv::Ref::steal(ZvLong_FromLong(0));
    EXPECT_EQ(ZvObject_GetItem(m.get(), zero.get()), nullptr);
    EXPECT_EQ(zvtest::take_error(), "IndexError: invalid indexing of 0-dim memory");
    // A released view over a region reaches none of it any more.
    _ZvMemoryView_Release(m.get());
    EXPECT_EQ(ZvObject_Size(m.get()), 0);
    // The empty text, as opposed to "<error>", shows that tobytes still succeeds on a released
    // view.
    EXPECT_EQ(bytes_text(m.get()), "");
}

}  // namespace
