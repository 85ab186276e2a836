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

struct Dis {
    const char* src;
    const char* code;      // disassembly of the module, or of `unit` when given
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
    if (d.unit) co = zvtest::nested_code(co, d.unit);
    ASSERT_NE(co, nullptr) << d.unit;
    EXPECT_EQ(disasm(co), d.code) << "source: " << d.src;
}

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
    const char* src;
    const char* result;    // repr of the global r afterwards
};

class Runs : public ::testing::TestWithParam<RunCase> {};

TEST_P(Runs, Module) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const RunCase& c = GetParam();
    std::string error;
    zv::Ref globals = zvtest::run_src(c.src, &error);
    ASSERT_TRUE(globals) << error << "\nsource: " << c.src;
    EXPECT_EQ(zvtest::global_repr(globals.get(), "r"), c.result) << "source: " << c.src;
}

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
