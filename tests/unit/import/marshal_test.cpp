// The marshal format: exact bytes of the writer, the reader's refusals of malformed data,
// round trips of every kind of value and of compiled code, and the code check that keeps
// crafted code objects away from the evaluation loop.
#include <gtest/gtest.h>

#include <string>

#include "compiler/compile_support.hpp"
#include "support/runtime.hpp"
#include "zelvan.h"

namespace {

// Marshal data is handled here as hex text, two upper-case digits per byte with one space between
// them, so that a case can be read and compared byte by byte. One group of tests dumps the value
// of an expression and compares the bytes, another loads given bytes and compares the repr or the
// error. The last group puts a code object together by hand with code_bytes and looks at whether
// the reader takes or refuses it. The helpers turn errors into text, so success and failure go
// through the same string comparison.
std::string hex(const std::string& s) {
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string from_hex(const std::string& h) {
    std::string out;
    // Each byte takes three characters, two digits and a separator, so "69 01" with its 5
    // characters is read at 0 and 3. A space at the end does no harm, but a double space or a
    // missing one would shift all the digits after it.
    for (size_t i = 0; i + 1 < h.size() + 1; i += 3) out += static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16));
    return out;
}

// The bytes of dumps(value of expr), as hex, or the error's text.
std::string dumps_of(const std::string& expr, int version = 2) {
    std::string error;
    // The expression is pasted into source text, so it may bring further lines with it. The
    // nesting test uses this to add a loop that wraps v.
    zv::Ref g = zvtest::run_src("v = " + expr + "\n", &error);
    if (!g) return error;
    ZvObject* r = ZvMarshal_WriteObjectToString(ZvDict_GetItemString(g.get(), "v"), version);
    if (!r) return zvtest::outcome(r);
    // The size is passed along because marshal data is full of zero bytes, at which a plain C
    // string would end.
    std::string out = hex(std::string(ZvBytes_AS_STRING(r), static_cast<size_t>(ZvBytes_GET_SIZE(r))));
    Zv_DECREF(r);
    return out;
}

// repr of loads(bytes), or "!Class: message".
std::string loads_of(const std::string& bytes) {
    ZvObject* v = ZvMarshal_ReadObjectFromString(bytes.data(), static_cast<Zv_ssize_t>(bytes.size()));
    if (!v) {
        // A null result without an error is an outcome of its own: the type code 30 stands for a
        // null object, which is no value but no failure either.
        if (!ZvErr_Occurred()) return "<NULL>";
        return zvtest::outcome(nullptr);
    }
    std::string text = zvtest::outcome(ZvObject_Repr(v));
    Zv_DECREF(v);
    return text;
}

// version is the marshal version given to the writer. It matters for floats, which version 1
// writes as decimal text and version 2 as eight binary bytes.
struct DumpCase {
    const char* expr;
    int version;
    const char* hex;
};

class MarshalDumps : public ::testing::TestWithParam<DumpCase> {};

TEST_P(MarshalDumps, WriteTheExactBytes) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    EXPECT_EQ(dumps_of(GetParam().expr, GetParam().version), GetParam().hex) << GetParam().expr;
}

// Numbers are stored with the low byte first. 2**31 no longer fits the signed four bytes of code
// 69 and takes the eight of code 49. 2**64 becomes five digits of 15 bits, four zeros and then 16,
// since 16 * 2**60 is 2**64; a negative number has the same digits under a negative count, here FB
// FF FF FF for -5. A dict has no count and ends with the null code 30. A bytearray is written with
// the code of bytes, 73.
INSTANTIATE_TEST_SUITE_P(
    Marshal, MarshalDumps,
    ::testing::Values(DumpCase{"1", 2, "69 01 00 00 00"}, DumpCase{"-1", 2, "69 FF FF FF FF"},
                      DumpCase{"2**31", 2, "49 00 00 00 80 00 00 00 00"},
                      DumpCase{"2**64", 2, "6C 05 00 00 00 00 00 00 00 00 00 00 00 10 00"},
                      DumpCase{"-2**64", 2, "6C FB FF FF FF 00 00 00 00 00 00 00 00 10 00"},
                      DumpCase{"1.5", 2, "67 00 00 00 00 00 00 F8 3F"}, DumpCase{"1.5", 1, "66 03 31 2E 35"},
                      DumpCase{"0.1", 1, "66 13 30 2E 31 30 30 30 30 30 30 30 30 30 30 30 30 30 30 30 31"},
                      DumpCase{"{}", 2, "7B 30"}, DumpCase{"'\\xe9'", 2, "75 02 00 00 00 C3 A9"},
                      DumpCase{"'\\ud800'", 2, "75 03 00 00 00 ED A0 80"},
                      DumpCase{"(True, False, None, ...)", 2, "28 04 00 00 00 54 46 4E 2E"},
                      DumpCase{"[b'ab']", 2, "5B 01 00 00 00 73 02 00 00 00 61 62"},
                      DumpCase{"bytearray(b'x')", 2, "73 01 00 00 00 78"},
                      DumpCase{"1j", 2, "79 00 00 00 00 00 00 00 00 00 00 00 00 00 00 F0 3F"},
                      DumpCase{"frozenset([1])", 2, "3E 01 00 00 00 69 01 00 00 00"},
                      DumpCase{"object()", 2, "!ValueError: unmarshallable object"}));

TEST(Marshal, StopIterationIsItsOwnCode) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    zv::Ref data = zv::Ref::steal(ZvMarshal_WriteObjectToString(ZvExc_StopIteration, 2));
    ASSERT_TRUE(data);
    EXPECT_EQ(hex(std::string(ZvBytes_AS_STRING(data.get()), 1)), "53");
    // The length leaves out the literal's closing NUL. The result must be the exception class
    // itself, so the pointers are compared.
    zv::Ref back = zv::Ref::steal(ZvMarshal_ReadObjectFromString("S", 1));
    EXPECT_EQ(back.get(), ZvExc_StopIteration);
}

TEST(Marshal, RefusesNestingBeyondTheLimit) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    EXPECT_EQ(dumps_of("[]\nfor i in range(2000): v = (v,)"), "!ValueError: object too deeply nested to marshal");
    std::string deep;
    // Each round opens a tuple of one item inside the one before, and the N closes the innermost.
    // The bytes are made by hand because the writer refuses to produce nesting this deep.
    for (int i = 0; i < 2001; i++) deep += from_hex("28 01 00 00 00");
    deep += "N";
    EXPECT_EQ(loads_of(deep), "!ValueError: recursion limit exceeded");
}

struct LoadCase {
    const char* hex;   // "" for empty input
    const char* expected;
};

class MarshalLoads : public ::testing::TestWithParam<LoadCase> {};

TEST_P(MarshalLoads, ReadOrRefuse) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    std::string h = GetParam().hex;
    EXPECT_EQ(loads_of(h.empty() ? std::string() : from_hex(h)), GetParam().expected) << h;
}

// A count is not believed before the data bears it out: 28 FF FF FF 7F announces 2147483647 items,
// but only one follows, which gives EOFError. A long's digit has 15 bits, so 80 00 read as 0x8000
// is out of range, and a highest digit of zero is refused as unnormalized. In 7B 69 01 00 00 00 30
// 30 the key 1 has a null value and is dropped, then the second 30 ends the dict. 69 01 00 lacks
// its two high bytes, which count as FF, so 0xFFFF0001 is read as -65535.
INSTANTIATE_TEST_SUITE_P(
    Marshal, MarshalLoads,
    ::testing::Values(LoadCase{"", "!EOFError: EOF read where object expected"}, LoadCase{"30", "<NULL>"},
                      LoadCase{"73 FF FF FF FF", "!ValueError: bad marshal data (string size out of range)"},
                      LoadCase{"6C 01 00 00 00 00 00", "!ValueError: bad marshal data (unnormalized long data)"},
                      LoadCase{"6C 01 00 00 00 00 80", "!ValueError: bad marshal data (digit out of range in long)"},
                      LoadCase{"73 05 00 00 00 61", "!EOFError: EOF read where object expected"},
                      LoadCase{"3F", "!ValueError: bad marshal data (unknown type code)"},
                      LoadCase{"7B 69 01 00 00 00 30 30", "{}"},
                      LoadCase{"28 02 00 00 00 69 01 00 00 00 30", "!TypeError: NULL object in marshal data for tuple"},
                      LoadCase{"28 FF FF FF 7F 4E", "!EOFError: EOF read where object expected"},
                      LoadCase{"5B FF FF FF FF", "!ValueError: bad marshal data (list size out of range)"},
                      LoadCase{"3C 01 00 00 00 5B 00 00 00 00", "!TypeError: unhashable type: 'list'"},
                      LoadCase{"69 01 00", "-65535"},
                      LoadCase{"75 03 00 00 00 ED A0 80", "'\\ud800'"},
                      LoadCase{"49 00 00 00 80 00 00 00 00", "2147483648"},
                      LoadCase{"6C 05 00 00 00 00 00 00 00 00 00 00 00 10 00", "18446744073709551616"},
                      LoadCase{"66 03 31 2E 35", "1.5"}, LoadCase{"78 01 31 01 32", "(1+2j)"}));

TEST(Marshal, RoundTripsValuesAndCompiledCode) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    std::string error;
    // The source is only compiled and never run, so the file 'x' need not exist. It brings nested
    // functions, a closure, a class, try, with and loops into one code object, with the inner code
    // objects among its constants.
    zv::Ref code = zvtest::compile_src(
        "def f(a, *b, c=2, **d):\n"
        "    x = [i * 2 for i in b if i]\n"
        "    try:\n"
        "        return a + c\n"
        "    except KeyError as e:\n"
        "        raise\n"
        "    finally:\n"
        "        x = None\n"
        "class K:\n"
        "    def m(self):\n"
        "        return lambda: self\n"
        "with open('x') as fh:\n"
        "    for i in range(3):\n"
        "        if i: break\n"
        "        else: continue\n"
        "v = {1: 2.5, 'k': (b'z', 3j, frozenset({4}), {5}, 2**100, -7)}\n",
        &error);
    ASSERT_TRUE(code) << error;
    zv::Ref data = zv::Ref::steal(ZvMarshal_WriteObjectToString(code.get(), 2));
    ASSERT_TRUE(data);
    zv::Ref back = zv::Ref::steal(
        ZvMarshal_ReadObjectFromString(ZvBytes_AS_STRING(data.get()), ZvBytes_GET_SIZE(data.get())));
    ASSERT_TRUE(back) << zvtest::outcome(nullptr);
    // The comparison answers -1 on an error, so it is checked against 1 and not just for being
    // nonzero.
    EXPECT_EQ(ZvObject_RichCompareBool(code.get(), back.get(), ZV_CMP_EQUAL), 1);
    zv::Ref again = zv::Ref::steal(ZvMarshal_WriteObjectToString(back.get(), 2));
    EXPECT_EQ(ZvObject_RichCompareBool(data.get(), again.get(), ZV_CMP_EQUAL), 1);
}

// A valid code object's bytes with one field replaced; the reader refuses each.
class CraftedCode : public ::testing::TestWithParam<std::pair<const char*, const char*>> {};

// Lays out a code object field by field. The bytecode must be hex without a space at its end,
// because its length is worked out from the text. The defaults around it are deliberately poor:
// the only constant is None, and there are no names and no locals, so nearly every operand is out
// of range.
std::string code_bytes(const std::string& bytecode, int stacksize, const std::string& names = "28 00 00 00 00") {
    std::string h = "63 00 00 00 00 00 00 00 00 00 00 00 00 ";
    char buf[64];
    // The stack size is written as a single byte with three zeros behind it, so it has to stay
    // below 256.
    std::snprintf(buf, sizeof buf, "%02X 00 00 00 ", stacksize);
    h += buf;
    h += "00 00 00 00 ";   // flags
    // Every byte but the last brings a space along: "64 00 00 53" is 11 characters, and 11 / 3 + 1
    // gives 4 bytes. Empty text has no last byte and gets 0.
    unsigned n = static_cast<unsigned>(bytecode.size() / 3 + (bytecode.empty() ? 0 : 1));
    std::snprintf(buf, sizeof buf, "73 %02X %02X %02X %02X", n & 255, (n >> 8) & 255, (n >> 16) & 255, n >> 24);
    std::string code = from_hex(h + buf + (bytecode.empty() ? "" : " " + bytecode));
    // consts (None,), names, varnames (), freevars (), cellvars (), filename, name, firstlineno, lnotab
    code += from_hex("28 01 00 00 00 4E");
    code += from_hex(names);
    code += from_hex("28 00 00 00 00 28 00 00 00 00 28 00 00 00 00");
    code += from_hex("75 01 00 00 00 66 75 01 00 00 00 6D 01 00 00 00 73 00 00 00 00");
    return code;
}

TEST(MarshalCode, AcceptsAWellFormedBody) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // PUSH_CONST 0; RETURN_TOP
    std::string r = loads_of(code_bytes("64 00 00 53", 1));
    // Only the start of the repr is compared, since the rest describes the particular object.
    EXPECT_EQ(r.substr(0, 6), "<code ") << r;
}

TEST_P(CraftedCode, IsRefused) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    std::string bytes = code_bytes(GetParam().first, 1);
    // This case has nothing wrong in its bytecode. It swaps in a good body and a names tuple that
    // holds the int 5 where a string belongs.
    if (std::string(GetParam().second) == "names")
        bytes = code_bytes("64 00 00 53", 1, "28 01 00 00 00 69 05 00 00 00");
    // The first 29 characters are exactly this prefix, so the reason in brackets behind it is left
    // open.
    EXPECT_EQ(loads_of(bytes).substr(0, 29), "!ValueError: bad marshal data") << GetParam().second;
}

// Operands are two bytes, the low one first. 71 01 00 jumps to offset 1, which lies inside the
// jump's own operand, and 71 40 00 jumps to offset 64 of a body of 4 bytes. Two pushes in a row
// need a stack of 2 where the code declares 1. 64 00 ends before the second operand byte.
INSTANTIATE_TEST_SUITE_P(
    Marshal, CraftedCode,
    ::testing::Values(std::make_pair("FF", "unknown opcode"), std::make_pair("64 05 00 53", "constant out of range"),
                      std::make_pair("7C 00 00 53", "local out of range"),
                      std::make_pair("64 00 00 64 00 00 53", "deeper than the stack size"),
                      std::make_pair("01 53", "pops an empty stack"), std::make_pair("17 53", "operator on one value"),
                      std::make_pair("71 01 00 64 00 00 53", "jump into an instruction"),
                      std::make_pair("71 40 00 53", "jump past the end"), std::make_pair("64 00", "cut short"),
                      std::make_pair("57 64 00 00 53", "block popped when none is open"),
                      std::make_pair("", "names")));

TEST(MarshalCode, RefusesTooManyBlocks) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // 21 nested loop blocks (BEGIN_LOOP_BLOCK 0), then PUSH_CONST 0; RETURN_TOP.
    std::string body;
    // Every round leaves a space at the end, which the final instructions then follow, so the
    // finished text has none and its length comes out right.
    for (int i = 0; i < 21; i++) body += "78 00 00 ";
    body += "64 00 00 53";
    EXPECT_EQ(loads_of(code_bytes(body, 1)), "!ValueError: bad marshal data (invalid code)");
}


TEST(MarshalCode, LargeBodiesBetweenSmallOnes) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // 100000 NO_OPERATION bytes before PUSH_CONST 0; RETURN_TOP: the check's room grows
    // for it and is given back; the small bodies before and after are checked as ever.
    std::string big;
    for (int i = 0; i < 100000; i++) big += "09 ";
    EXPECT_EQ(loads_of(code_bytes("64 00 00 53", 1)).substr(0, 6), "<code ");
    EXPECT_EQ(loads_of(code_bytes(big + "64 00 00 53", 1)).substr(0, 6), "<code ");
    // The mistake sits behind the 100000 filler bytes, so it is found only if the check goes
    // through the large body to its end.
    EXPECT_EQ(loads_of(code_bytes(big + "64 00 00 64 00 00 53", 1)).substr(0, 29), "!ValueError: bad marshal data");
    // In the large body offset 1 was the start of an instruction, while here it lies inside one.
    // Marks left over from the earlier check would let this jump pass.
    EXPECT_EQ(loads_of(code_bytes("71 01 00 64 00 00 53", 1)).substr(0, 29), "!ValueError: bad marshal data");
    EXPECT_EQ(loads_of(code_bytes("64 00 00 53", 1)).substr(0, 6), "<code ");
}
}  // namespace
