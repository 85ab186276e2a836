// The code generator, assembler and peephole optimiser on small sources: disassembly of
// the code they produce, code-object facts (flags, line table, stack depth), compile
// errors, and runs of whole modules through the evaluation loop.
#include <gtest/gtest.h>

#include <string>

#include "compiler/ast_support.hpp"
#include "compiler/compile_support.hpp"
#include "support/runtime.hpp"
#include "zv_compile.h"

namespace {

using zvtest::disasm;

// One source and the exact text disasm must give for it. Offsets in jump targets count bytes, so a
// change in the length of any earlier instruction changes the expected text too.
struct Dis {
    const char* src;
    const char* code;      // disassembly of the module, or of `unit` when given
    // Looked up with nested_code, which takes the first match, so a source should not hold two
    // units of this name.
    const char* unit = nullptr;
};

class Disassembly : public ::testing::TestWithParam<Dis> {};

TEST_P(Disassembly, Module) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const Dis& d = GetParam();
    std::string error;
    zv::Ref code = zvtest::compile_src(d.src, &error);
    ASSERT_TRUE(code) << error << "\nsource: " << d.src;
    auto* co = reinterpret_cast<ZvCodeInstance*>(code.get());
    // co is borrowed from code either way, so code has to stay in scope until the disassembly is
    // done.
    if (d.unit) co = zvtest::nested_code(co, d.unit);
    ASSERT_NE(co, nullptr) << d.unit;
    EXPECT_EQ(disasm(co), d.code) << "source: " << d.src;
}

// Several rows pin down where constant folding stops: 'a' * 20 is folded but 'a' * 21 is not, 1 /
// 0 is left to fail at run time, and -(0.0) keeps its UNARY_MINUS. Packed arguments hold one count
// per byte: "a, *b, c = x" has one name before the star and one after it, 1 + (1 << 8) = 257, and
// the function with defaults and an annotation gives 1 + (1 << 8) + (2 << 16) = 131329, the 2
// being the annotation and its tuple of names.
INSTANTIATE_TEST_SUITE_P(
    Cases, Disassembly,
    ::testing::Values(
        Dis{"", "PUSH_CONST None; RETURN_TOP"},
        Dis{"x = 1\n", "PUSH_CONST 1; SET_NAME x; PUSH_CONST None; RETURN_TOP"},
        Dis{"a = b = c\n", "PUSH_NAME c; COPY_TOP; SET_NAME a; SET_NAME b; PUSH_CONST None; RETURN_TOP"},
        Dis{"x = 2 * 3\n", "PUSH_CONST 6; SET_NAME x; PUSH_CONST None; RETURN_TOP"},
        Dis{"x = 'a' * 21\n", "PUSH_CONST 'a'; PUSH_CONST 21; BIN_MUL; SET_NAME x; PUSH_CONST None; RETURN_TOP"},
        Dis{"x = 'a' * 20\n", "PUSH_CONST 'aaaaaaaaaaaaaaaaaaaa'; SET_NAME x; PUSH_CONST None; RETURN_TOP"},
        Dis{"x = 2 ** 100\n", "PUSH_CONST 1267650600228229401496703205376; SET_NAME x; PUSH_CONST None; RETURN_TOP"},
        Dis{"x = 1 / 0\n", "PUSH_CONST 1; PUSH_CONST 0; BIN_TRUEDIV; SET_NAME x; PUSH_CONST None; RETURN_TOP"},
        Dis{"x = -(0.0)\n", "PUSH_CONST 0.0; UNARY_MINUS; SET_NAME x; PUSH_CONST None; RETURN_TOP"},
        Dis{"x = -(1)\n", "PUSH_CONST -1; SET_NAME x; PUSH_CONST None; RETURN_TOP"},
        Dis{"x = ~(5)\n", "PUSH_CONST -6; SET_NAME x; PUSH_CONST None; RETURN_TOP"},
        Dis{"x in [1, 2, 3]\n", "PUSH_NAME x; PUSH_CONST (1, 2, 3); COMPARE 6; DISCARD_TOP; PUSH_CONST None; RETURN_TOP"},
        Dis{"x = [1, 2]\n", "PUSH_CONST 1; PUSH_CONST 2; MAKE_LIST 2; SET_NAME x; PUSH_CONST None; RETURN_TOP"},
        Dis{"a, b = b, a\n", "PUSH_NAME b; PUSH_NAME a; SWAP_TOP_TWO; SET_NAME a; SET_NAME b; PUSH_CONST None; RETURN_TOP"},
        Dis{"not a in b\n", "PUSH_NAME a; PUSH_NAME b; COMPARE 7; DISCARD_TOP; PUSH_CONST None; RETURN_TOP"},
        Dis{"if b'x': f()\n", "PUSH_NAME f; CALL 0; DISCARD_TOP; JUMP_AHEAD ->10; PUSH_CONST None; RETURN_TOP"},
        Dis{"o.a += 1\n", "PUSH_NAME o; COPY_TOP; GET_ATTRIBUTE a; PUSH_CONST 1; AUG_ADD; SWAP_TOP_TWO; SET_ATTRIBUTE a; PUSH_CONST None; RETURN_TOP"},
        Dis{"a[i] += 1\n", "PUSH_NAME a; PUSH_NAME i; DUP_TOPX 2; GET_SUBSCRIPT; PUSH_CONST 1; AUG_ADD; ROTATE_THREE; SET_SUBSCRIPT; PUSH_CONST None; RETURN_TOP"},
        Dis{"a[1:2]\n", "PUSH_NAME a; PUSH_CONST 1; PUSH_CONST 2; MAKE_SLICE 2; GET_SUBSCRIPT; DISCARD_TOP; PUSH_CONST None; RETURN_TOP"},
        Dis{"import a.b.c\n", "PUSH_CONST 0; PUSH_CONST None; IMPORT_MODULE a.b.c; SET_NAME a; PUSH_CONST None; RETURN_TOP"},
        Dis{"import a.b.c as d\n", "PUSH_CONST 0; PUSH_CONST None; IMPORT_MODULE a.b.c; GET_ATTRIBUTE b; GET_ATTRIBUTE c; SET_NAME d; PUSH_CONST None; RETURN_TOP"},
        Dis{"from m import *\n", "PUSH_CONST 0; PUSH_CONST ('*',); IMPORT_MODULE m; IMPORT_ALL_NAMES; PUSH_CONST None; RETURN_TOP"},
        Dis{"from .m import a as b, c\n", "PUSH_CONST 1; PUSH_CONST ('a', 'c'); IMPORT_MODULE m; IMPORT_ATTRIBUTE a; SET_NAME b; IMPORT_ATTRIBUTE c; SET_NAME c; DISCARD_TOP; PUSH_CONST None; RETURN_TOP"},
        Dis{"while 0: x\n", "PUSH_CONST None; RETURN_TOP"},
        Dis{"f(a, *b, k=1, **d)\n", "PUSH_NAME f; PUSH_NAME a; PUSH_CONST 'k'; PUSH_CONST 1; PUSH_NAME b; PUSH_NAME d; CALL_STAR_STARSTAR 257; DISCARD_TOP; PUSH_CONST None; RETURN_TOP"},
        Dis{"{f(): g()}\n", "MAKE_DICT 1; PUSH_NAME g; CALL 0; PUSH_NAME f; CALL 0; DICT_INSERT; DISCARD_TOP; PUSH_CONST None; RETURN_TOP"},
        Dis{"a, *b, c = x\n", "PUSH_NAME x; UNPACK_STARRED 257; SET_NAME a; SET_NAME b; SET_NAME c; PUSH_CONST None; RETURN_TOP"},
        Dis{"*a, = x\n", "PUSH_NAME x; UNPACK_STARRED 0; SET_NAME a; PUSH_CONST None; RETURN_TOP"},
        Dis{"a < b < c\n", "PUSH_NAME a; PUSH_NAME b; COPY_TOP; ROTATE_THREE; COMPARE 0; BRANCH_IF_FALSE_KEEP ->23; PUSH_NAME c; COMPARE 0; JUMP_AHEAD ->25; SWAP_TOP_TWO; DISCARD_TOP; DISCARD_TOP; PUSH_CONST None; RETURN_TOP"},
        Dis{"x and y or z\n", "PUSH_NAME x; BRANCH_IF_FALSE ->12; PUSH_NAME y; BRANCH_IF_TRUE_KEEP ->15; PUSH_NAME z; DISCARD_TOP; PUSH_CONST None; RETURN_TOP"},
        Dis{"def f(x):\n x += 1\n", "PUSH_LOCAL x; PUSH_CONST 1; AUG_ADD; SET_LOCAL x; PUSH_CONST None; RETURN_TOP", "f"},
        Dis{"def f():\n x = None\n", "PUSH_CONST None; SET_LOCAL x; PUSH_CONST None; RETURN_TOP", "f"},
        Dis{"def f(): 'doc'; return 1\n", "PUSH_CONST 1; RETURN_TOP", "f"},
        Dis{"def f():\n x = 1\n def g(): return x\n", "PUSH_CONST 1; SET_CELL_VALUE x; PUSH_CELL x; MAKE_TUPLE 1; PUSH_CONST <code g>; NEW_CLOSURE 0; SET_LOCAL g; PUSH_CONST None; RETURN_TOP", "f"},
        Dis{"def f():\n x = 1\n def g(): return x\n", "PUSH_CELL_VALUE x; RETURN_TOP", "g"},
        Dis{"def f(a, b=1, *, c=2) -> int: pass\n", "PUSH_CONST 'c'; PUSH_CONST 2; PUSH_CONST 1; PUSH_NAME int; PUSH_CONST ('return',); PUSH_CONST <code f>; ARG_PREFIX; NEW_FUNCTION 131329; SET_NAME f; PUSH_CONST None; RETURN_TOP"},
        Dis{"@d\ndef f(): pass\n", "PUSH_NAME d; PUSH_CONST <code f>; NEW_FUNCTION 0; CALL 1; SET_NAME f; PUSH_CONST None; RETURN_TOP"},
        Dis{"lambda: (yield)\n", "PUSH_CONST None; YIELD_TOP; DISCARD_TOP; PUSH_CONST None; RETURN_TOP", "<lambda>"},
        Dis{"class C(B): pass\n", "PUSH_BUILD_CLASS; PUSH_CONST <code C>; NEW_FUNCTION 0; PUSH_CONST 'C'; PUSH_NAME B; CALL 3; SET_NAME C; PUSH_CONST None; RETURN_TOP"},
        Dis{"class C:\n 'doc'\n x = 1\n", "PUSH_LOCAL __locals__; SET_FRAME_LOCALS; PUSH_NAME __name__; SET_NAME __module__; PUSH_CONST 'doc'; SET_NAME __doc__; PUSH_CONST 1; SET_NAME x; PUSH_CONST None; RETURN_TOP", "C"},
        Dis{"class C:\n def m(self): super\n", "PUSH_LOCAL __locals__; SET_FRAME_LOCALS; PUSH_NAME __name__; SET_NAME __module__; PUSH_CELL __class__; MAKE_TUPLE 1; PUSH_CONST <code m>; NEW_CLOSURE 0; SET_NAME m; PUSH_CELL __class__; RETURN_TOP", "C"},
        Dis{"[x for x in y]\n", "PUSH_CONST <code <listcomp>>; NEW_FUNCTION 0; PUSH_NAME y; MAKE_ITERATOR; CALL 1; DISCARD_TOP; PUSH_CONST None; RETURN_TOP"},
        Dis{"[x for x in y]\n", "MAKE_LIST 0; PUSH_LOCAL .0; ITERATE_OR_JUMP ->21; SET_LOCAL x; PUSH_LOCAL x; COMP_LIST_APPEND 2; JUMP_TO ->6; RETURN_TOP", "<listcomp>"},
        Dis{"{k: v for k in y}\n", "MAKE_DICT 0; PUSH_LOCAL .0; ITERATE_OR_JUMP ->24; SET_LOCAL k; PUSH_GLOBAL v; PUSH_LOCAL k; COMP_DICT_STORE 2; JUMP_TO ->6; RETURN_TOP", "<dictcomp>"},
        Dis{"with a as b: pass\n", "PUSH_NAME a; COPY_TOP; GET_ATTRIBUTE __exit__; SET_NAME _[2]; GET_ATTRIBUTE __enter__; CALL 0; SET_NAME _[1]; BEGIN_FINALLY_BLOCK ->35; PUSH_NAME _[1]; DEL_NAME _[1]; SET_NAME b; END_BLOCK; PUSH_CONST None; PUSH_NAME _[2]; DEL_NAME _[2]; WITH_EXIT; FINALLY_DONE; PUSH_CONST None; RETURN_TOP"},
        Dis{"assert x, 'm'\n", "PUSH_NAME x; BRANCH_IF_TRUE ->18; PUSH_GLOBAL AssertionError; PUSH_CONST 'm'; CALL 1; RAISE_VARARGS 1; PUSH_CONST None; RETURN_TOP"},
        Dis{"while 1: pass\n", "BEGIN_LOOP_BLOCK ->6; JUMP_TO ->3; PUSH_CONST None; RETURN_TOP"}
    ));

}  // namespace

namespace {

// Whole modules compiled and run through the evaluation loop, no builtins needed.
struct RunCase {
    // The program must leave its answer in a global named r; without one the comparison is made
    // with "<absent>".
    const char* src;
    const char* result;    // repr of the global r afterwards
};

class Runs : public ::testing::TestWithParam<RunCase> {};

TEST_P(Runs, Module) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const RunCase& c = GetParam();
    std::string error;
    zv::Ref globals = zvtest::run_src(c.src, &error);
    // A compile error and an exception during the run both arrive here as an empty Ref, with the
    // text in error.
    ASSERT_TRUE(globals) << error << "\nsource: " << c.src;
    EXPECT_EQ(zvtest::global_repr(globals.get(), "r"), c.result) << "source: " << c.src;
}

// The loops are chosen so that a wrong jump changes the result. In the while row i grows before
// the test, so continue skips odd values and 2 + 4 + 6 + 8 + 10 = 30 remains. In the for row break
// leaves at 3 with 1 + 2 = 3, and running the else by mistake would give -1. The row with finally
// checks that the return value 1 survives the statements run on the way out.
INSTANTIATE_TEST_SUITE_P(
    Cases, Runs,
    ::testing::Values(
        RunCase{"def f(a, b=2):\n return a * b\nr = f(3) + f(1, b=10)\n", "16"},
        RunCase{"def mk(n):\n def add(x): return x + n\n return add\nr = mk(5)(1)\n", "6"},
        RunCase{"def f(*a, **k):\n return a, k\nr = f(1, 2, x=3)\n", "((1, 2), {'x': 3})"},
        RunCase{"i = 0\nt = 0\nwhile i < 10:\n i += 1\n if i % 2: continue\n t += i\nr = t\n", "30"},
        RunCase{"t = 0\nfor x in [1, 2, 3, 4]:\n if x == 3: break\n t += x\nelse:\n t = -1\nr = t\n", "3"},
        RunCase{"def g():\n try:\n  return 1\n finally:\n  x = 2\nr = g()\n", "1"},
        RunCase{"def f():\n try:\n  [][5]\n except:\n  return 'caught'\nr = f()\n", "'caught'"},
        RunCase{"r = [x * x for x in [1, 2, 3] if x != 2]\n", "[1, 9]"},
        RunCase{"r = {k: k + 1 for k in (1, 2)}\n", "{1: 2, 2: 3}"},
        RunCase{"def gen():\n yield 1\n yield 2\nr = [x for x in gen()]\n", "[1, 2]"},
        RunCase{"a, *b, c = [1, 2, 3, 4]\nr = (a, b, c)\n", "(1, [2, 3], 4)"},
        RunCase{"s = ''\nfor c in 'abc':\n s = s + c * 2\nr = s\n", "'aabbcc'"},
        RunCase{"r = 1 if 2 < 3 < 4 else 0\n", "1"},
        RunCase{"def fib(n):\n return n if n < 2 else fib(n - 1) + fib(n - 2)\nr = fib(15)\n", "610"},
        RunCase{"r = 2 ** 70 // 3 % 1000\n", "141"}
    ));

}  // namespace

namespace {

// Assembler facts of one code unit: flags, line table and first line.
struct Facts {
    const char* src;
    const char* unit;      // nullptr: the module
    // Compared for equality with co_flags, so an extra bit fails the test just as a missing one
    // does.
    int flags;
    // Each entry is two bytes, the distance in code bytes and then in lines from the previous
    // entry. "06ff002d" reads as 6 bytes and 255 lines, then 0 bytes and 45 lines.
    const char* lnotab;    // hex pairs
    // The line from which the first entry of the line table counts. For a function it is the line
    // of its def here, such as 3 after two blank lines.
    int firstlineno;
};

std::string hex_of(ZvObject* bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const char* p = ZvBytes_AS_STRING(bytes);
    for (Zv_ssize_t i = 0; i < ZvBytes_GET_SIZE(bytes); ++i) {
        // The cast keeps bytes from 0x80 up positive; with a signed char the shift below could
        // give a negative index into digits.
        auto b = static_cast<unsigned char>(p[i]);
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// The result is borrowed from code, so it must not be used after that Ref is gone. It is null when
// no nested unit has the name.
ZvCodeInstance* unit_of(const zv::Ref& code, const char* unit) {
    auto* co = reinterpret_cast<ZvCodeInstance*>(code.get());
    return unit ? zvtest::nested_code(co, unit) : co;
}

class CodeFacts : public ::testing::TestWithParam<Facts> {};

TEST_P(CodeFacts, Unit) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const Facts& f = GetParam();
    std::string error;
    zv::Ref code = zvtest::compile_src(f.src, &error);
    ASSERT_TRUE(code) << error;
    ZvCodeInstance* co = unit_of(code, f.unit);
    // Checked with ASSERT because the lines below read through co.
    ASSERT_NE(co, nullptr);
    EXPECT_EQ(co->co_flags, f.flags) << "source: " << f.src;
    EXPECT_EQ(hex_of(co->co_lnotab), f.lnotab) << "source: " << f.src;
    EXPECT_EQ(co->co_firstlineno, f.firstlineno) << "source: " << f.src;
}

std::string lines_apart(int gap) {
    return "a = 1\n" + std::string(gap - 1, '\n') + "b = 2\n";
}

// One line-table byte holds at most 255, so a step of 300 lines has to be split into 255 + 45. The
// string lives at namespace scope because the table below keeps its c_str() pointer.
const std::string k300 = lines_apart(300);
// 200 name loads and the tuple and store: 606 bytes on line 1, then line 2.
const std::string k_long_line = [] {
    std::string s = "x = (";
    // The 200 loads, the tuple and the store take 202 * 3 = 606 bytes, more than one entry can
    // hold. They are split as 255 + 255 + 96, which is ff00 ff00 6001 in hex, and only the last
    // entry advances the line.
    for (int i = 0; i < 200; ++i) s += "a, ";
    return s + ")\ny = 1\n";
}();

// A statement gets an entry even when it stays on the same line, as "0600" for "a = 1; b = 2"
// shows, but one at offset 0 on the first line gets none. In class C the body starts after 10
// bytes of set-up code, hence "0a01". The while row has an entry of 3 bytes and 0 lines, because
// the loop block is opened before the condition is compiled. With the __future__ import, 0x40000
// is set in the module and in the function nested in it.
INSTANTIATE_TEST_SUITE_P(
    Cases, CodeFacts,
    ::testing::Values(
        Facts{"", nullptr, 0x40, "", 1},
        Facts{"x = 1\n", nullptr, 0x40, "", 1},
        Facts{"a = 1; b = 2\n", nullptr, 0x40, "0600", 1},
        Facts{k300.c_str(), nullptr, 0x40, "06ff002d", 1},
        Facts{k_long_line.c_str(), nullptr, 0x40, "ff00ff006001", 1},
        Facts{"\n\ndef f(*a, **k):\n pass\n", "f", 0x4f, "0001", 3},
        Facts{"def g():\n yield 1\n", "g", 0x63, "0001", 1},
        Facts{"def f():\n x = 1\n def g(): return x\n", "f", 0x03, "00010601", 1},
        Facts{"def f():\n x = 1\n def g(): return x\n", "g", 0x13, "", 3},
        Facts{"class C:\n pass\n", "C", 0x42, "0a01", 1},
        Facts{"class C:\n def m(self): super\n", "C", 0x02, "0a01", 1},
        Facts{"i = 0\nwhile i:\n i = 1\n", nullptr, 0x40, "060103000601", 1},
        Facts{"from __future__ import legacy_not_equal\ndef f(): pass\n", nullptr, 0x40040, "1001", 1},
        Facts{"from __future__ import legacy_not_equal\ndef f(): pass\n", "f", 0x40043, "", 2}
    ));

// A jump across more than 0xFFFF bytes takes ARG_PREFIX and still lands where it should.
TEST(Assembler, LongJumpsRun) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    std::string body;
    // Each of these lines compiles to a PUSH_CONST and a SET_NAME, 6 bytes, so the body is 66000
    // bytes long and passes the 65535 that a 16-bit argument can hold.
    for (int i = 0; i < 11000; ++i) body += " y = 1\n";
    // With "0" the branch over the body is taken; with "1" the body runs and then has to jump over
    // the else part. Both long paths are thus exercised.
    for (const char* test : {"0", "1"}) {
        std::string src = std::string("x = ") + test + "\nif x:\n" + body + "else:\n y = 2\nr = y\n";
        std::string error;
        zv::Ref code = zvtest::compile_src(src, &error);
        ASSERT_TRUE(code) << error;
        std::string dis = disasm(reinterpret_cast<ZvCodeInstance*>(code.get()));
        // disasm prints the prefix as an item of its own without an argument, so the two names
        // stand next to each other in the text.
        EXPECT_NE(dis.find("ARG_PREFIX; BRANCH_IF_FALSE"), std::string::npos);
        zv::Ref globals = zvtest::run_src(src, &error);
        ASSERT_TRUE(globals) << error;
        // The value of y tells which branch ran: 1 comes from the long body, 2 from the else part.
        EXPECT_EQ(zvtest::global_repr(globals.get(), "r"), test[0] == '1' ? "1" : "2");
    }
}

// The value stack of a function with a try/except has room for the handler's six slots.
TEST(Assembler, StackDepth) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    std::string error;
    zv::Ref plain = zvtest::compile_src("def f():\n x\n", &error);
    zv::Ref guarded = zvtest::compile_src("def f():\n try:\n  x\n except:\n  pass\n", &error);
    // Both compilations share error, so the message shows the text of whichever one failed.
    ASSERT_TRUE(plain && guarded) << error;
    // The body loads x and discards it, and the implicit return pushes None after that, so one
    // slot is enough.
    EXPECT_EQ(unit_of(plain, "f")->co_stacksize, 1);
    // This is a lower bound, not an exact value, so a more generous depth estimate still passes.
    EXPECT_GE(unit_of(guarded, "f")->co_stacksize, 7);
    zv::Ref empty = zvtest::compile_src("", &error);
    // Even an empty module pushes None for its return and needs one slot.
    EXPECT_EQ(unit_of(empty, nullptr)->co_stacksize, 1);
}

// Both branches return, yet the function still ends with the implicit return of None.
TEST(Assembler, ImplicitReturnAfterIfElse) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    std::string error;
    zv::Ref code = zvtest::compile_src("def f(a):\n if a:\n  return 1\n else:\n  return 2\n", &error);
    ASSERT_TRUE(code) << error;
    std::string dis = disasm(unit_of(code, "f"));
    const std::string tail = "PUSH_CONST None; RETURN_TOP";
    // Without this check a shorter text would make the subtraction below wrap round, and substr
    // would throw instead of the test reporting a plain failure.
    ASSERT_GE(dis.size(), tail.size());
    EXPECT_EQ(dis.substr(dis.size() - tail.size()), tail) << dis;
}

}  // namespace

namespace {

// Scopes nested deeper than the compiler keeps are refused cleanly, not overrun.
TEST(Compiler, DeeplyNestedLambdas) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    std::string src = "f = ";
    // Each lambda is the body of the one before it, so all 300 scopes are open at once when the
    // innermost is reached.
    for (int i = 0; i < 300; ++i) src += "lambda: ";
    src += "1\n";
    std::string error = zvtest::compile_error(src);
    EXPECT_EQ(error, "SystemError: too many nested scopes");
}

}  // namespace
