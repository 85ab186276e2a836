// The AST builder on tables of small sources: the dump each gives, or its SyntaxError
// (message and line); positions; literals; the deep chains that must not exhaust the stack.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "compiler/ast_support.hpp"
#include "support/runtime.hpp"
#include "zv_parser.h"

namespace {

using zvtest::ast_of;

// One row of a table: src goes to ast_of and the whole returned string must equal expected. In the
// Builds tables expected is a dump; in the Refuses tables it is the error type, message and line,
// as in "SyntaxError: assignment to keyword @2". Both pointers refer to string literals, so rows
// can be copied freely.
struct Case {
    const char* src;
    const char* expected;
};

// Adds nothing to the gtest base. It is a separate type so that the tables of accepted sources
// attach to this name and those of rejected ones to Refuses, although both use Case.
class Builds : public ::testing::TestWithParam<Case> {};

// Compares the dump without positions, so rows here say nothing about line or column. The source
// is added to the failure message because it identifies the row better than its index does.
TEST_P(Builds, Module) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    EXPECT_EQ(ast_of(GetParam().src), GetParam().expected) << "source: " << GetParam().src;
}

// Several statements change shape on the way to the tree. An elif becomes an If inside the orelse
// list of the one before, a try with except and finally becomes a TryFinally around a TryExcept,
// and a second with item becomes a nested With. The import level counts the leading dots, so "..."
// and ". . ." both give 3. A missing else dumps as None, not as an empty list.
INSTANTIATE_TEST_SUITE_P(
    Statements, Builds,
    ::testing::Values(
        Case{"x = 1; y = 2\n", "Module([Assign([Name('x', Store)], Num(1)), Assign([Name('y', Store)], Num(2))])"},
        Case{"# only a comment\n", "Module([])"},
        Case{"a = b = c\n", "Module([Assign([Name('a', Store), Name('b', Store)], Name('c', Load))])"},
        Case{"*a, b = c\n",
             "Module([Assign([Tuple([Starred(Name('a', Store), Store), Name('b', Store)], Store)], Name('c', Load))])"},
        Case{"x += 1\nx **= 2\nx //= 3\nx |= 4\n",
             "Module([AugAssign(Name('x', Store), Add, Num(1)), AugAssign(Name('x', Store), Pow, Num(2)), "
             "AugAssign(Name('x', Store), FloorDiv, Num(3)), AugAssign(Name('x', Store), BitOr, Num(4))])"},
        Case{"a.b -= 1\n", "Module([AugAssign(Attribute(Name('a', Load), 'b', Store), Sub, Num(1))])"},
        Case{"del a, b[0]\n", "Module([Delete([Name('a', Del), Subscript(Name('b', Load), Index(Num(0)), Del)])])"},
        Case{"pass; break; continue\n", "Module([Pass, Break, Continue])"},
        Case{"return\nreturn 1, 2\n", "Module([Return(None), Return(Tuple([Num(1), Num(2)], Load))])"},
        Case{"raise\nraise E\nraise E from C\n",
             "Module([Raise(None, None), Raise(Name('E', Load), None), Raise(Name('E', Load), Name('C', Load))])"},
        Case{"import a.b as c, d\n", "Module([Import([alias('a.b', 'c'), alias('d', None)])])"},
        Case{"from ... import x\n", "Module([ImportFrom('', [alias('x', None)], 3)])"},
        Case{"from . . . import x\n", "Module([ImportFrom('', [alias('x', None)], 3)])"},
        Case{"from .a.b import (c as d, e,)\n", "Module([ImportFrom('a.b', [alias('c', 'd'), alias('e', None)], 1)])"},
        Case{"from a import *\n", "Module([ImportFrom('a', [alias('*', None)], 0)])"},
        Case{"global a, b\nnonlocal c\n", "Module([Global(['a', 'b']), Nonlocal(['c'])])"},
        Case{"assert x\nassert x, 'm'\n", "Module([Assert(Name('x', Load), None), Assert(Name('x', Load), Str('m'))])"},
        Case{"if a:\n  pass\n", "Module([If(Name('a', Load), [Pass], None)])"},
        Case{"if a: pass\nelse: x\n", "Module([If(Name('a', Load), [Pass], [Expr(Name('x', Load))])])"},
        Case{"if a: pass\nelif b: pass\nelif c: pass\nelse: x\n",
             "Module([If(Name('a', Load), [Pass], [If(Name('b', Load), [Pass], [If(Name('c', Load), [Pass], "
             "[Expr(Name('x', Load))])])])])"},
        Case{"if a: pass\nelif b: pass\n", "Module([If(Name('a', Load), [Pass], [If(Name('b', Load), [Pass], None)])])"},
        Case{"while x:\n  break\nelse:\n  continue\n", "Module([While(Name('x', Load), [Break], [Continue])])"},
        Case{"for x, in y: pass\n", "Module([For(Tuple([Name('x', Store)], Store), Name('y', Load), [Pass], None)])"},
        Case{"for x in y: pass\nelse: z\n",
             "Module([For(Name('x', Store), Name('y', Load), [Pass], [Expr(Name('z', Load))])])"},
        Case{"try: a\nexcept E as e: b\nexcept: c\nelse: d\nfinally: f\n",
             "Module([TryFinally([TryExcept([Expr(Name('a', Load))], [ExceptHandler(Name('E', Load), 'e', "
             "[Expr(Name('b', Load))]), ExceptHandler(None, None, [Expr(Name('c', Load))])], "
             "[Expr(Name('d', Load))])], [Expr(Name('f', Load))])])"},
        Case{"try: a\nfinally: f\n", "Module([TryFinally([Expr(Name('a', Load))], [Expr(Name('f', Load))])])"},
        Case{"try: a\nexcept E: b\nelse: c\n",
             "Module([TryExcept([Expr(Name('a', Load))], [ExceptHandler(Name('E', Load), None, "
             "[Expr(Name('b', Load))])], [Expr(Name('c', Load))])])"},
        Case{"with a as b, c: pass\n",
             "Module([With(Name('a', Load), Name('b', Store), [With(Name('c', Load), None, [Pass])])])"},
        Case{"if x:\n  a; b;\n  c\n", "Module([If(Name('x', Load), [Expr(Name('a', Load)), Expr(Name('b', Load)), "
                                      "Expr(Name('c', Load))], None)])"}));

// The eight fields of arguments print as positional parameters, *name and its annotation,
// keyword-only parameters, **name and its annotation, then the two default lists. The lists differ
// in how they are filled: for f(a, b=1, *args, c, d=2, **kw) the first is [Num(1)], holding just
// the defaults given, while the second is [None, Num(2)], with one slot per keyword-only
// parameter. A call with empty parentheses has None for its arguments and keywords, but g(1) has
// [] for its keywords.
INSTANTIATE_TEST_SUITE_P(
    Definitions, Builds,
    ::testing::Values(
        Case{"def f(a, b=1, *args, c, d=2, **kw): pass\n",
             "Module([FunctionDef('f', arguments([arg('a', None), arg('b', None)], 'args', None, [arg('c', None), "
             "arg('d', None)], 'kw', None, [Num(1)], [None, Num(2)]), [Pass], None, None)])"},
        Case{"def f(x: int = 3) -> str: pass\n",
             "Module([FunctionDef('f', arguments([arg('x', Name('int', Load))], None, None, None, None, None, "
             "[Num(3)], None), [Pass], None, Name('str', Load))])"},
        Case{"def f(*a: t, **k: u): yield x\n",
             "Module([FunctionDef('f', arguments(None, 'a', Name('t', Load), None, 'k', Name('u', Load), None, "
             "None), [Expr(Yield(Name('x', Load)))], None, None)])"},
        Case{"def f(*, a): pass\n",
             "Module([FunctionDef('f', arguments(None, None, None, [arg('a', None)], None, None, None, [None]), "
             "[Pass], None, None)])"},
        Case{"def f(): pass\n",
             "Module([FunctionDef('f', arguments(None, None, None, None, None, None, None, None), [Pass], None, "
             "None)])"},
        Case{"f = lambda x, *y: x\n",
             "Module([Assign([Name('f', Store)], Lambda(arguments([arg('x', None)], 'y', None, None, None, None, "
             "None, None), Name('x', Load)))])"},
        Case{"f = lambda: 0\n",
             "Module([Assign([Name('f', Store)], Lambda(arguments(None, None, None, None, None, None, None, None), "
             "Num(0)))])"},
        Case{"class C(B, metaclass=M, *a, **k): pass\n",
             "Module([ClassDef('C', [Name('B', Load)], [keyword('metaclass', Name('M', Load))], Name('a', Load), "
             "Name('k', Load), [Pass], None)])"},
        Case{"class C: pass\nclass D(): pass\n",
             "Module([ClassDef('C', None, None, None, None, [Pass], None), ClassDef('D', None, None, None, None, "
             "[Pass], None)])"},
        Case{"@d\n@e.f()\n@g(1)\ndef h(): pass\n",
             "Module([FunctionDef('h', arguments(None, None, None, None, None, None, None, None), [Pass], "
             "[Name('d', Load), Call(Attribute(Name('e', Load), 'f', Load), None, None, None, None), "
             "Call(Name('g', Load), [Num(1)], [], None, None)], None)])"}));

// These rows fix grouping and the near-identical forms. Comparisons stay flat in one Compare,
// while a - b - c nests to the left. A minus directly before a number is folded, so -5 is Num(-5),
// but -(5) stays a UnaryOp and -5 ** 2 negates the power. In x[a:b:] the empty step after the
// second colon is the name None, whereas in x[a:] the step is simply absent. A comma in a
// subscript gives ExtSlice only if some item is a slice; otherwise it is an Index of a Tuple.
INSTANTIATE_TEST_SUITE_P(
    Expressions, Builds,
    ::testing::Values(
        Case{"a or b or c\n", "Module([Expr(BoolOp(Or, [Name('a', Load), Name('b', Load), Name('c', Load)]))])"},
        Case{"not a and b\n", "Module([Expr(BoolOp(And, [UnaryOp(Not, Name('a', Load)), Name('b', Load)]))])"},
        Case{"a < b < c\n", "Module([Expr(Compare(Name('a', Load), [Lt, Lt], [Name('b', Load), Name('c', Load)]))])"},
        Case{"a not in b is not c != d\n",
             "Module([Expr(Compare(Name('a', Load), [NotIn, IsNot, NotEq], [Name('b', Load), Name('c', Load), "
             "Name('d', Load)]))])"},
        Case{"a - b - c\n", "Module([Expr(BinOp(BinOp(Name('a', Load), Sub, Name('b', Load)), Sub, Name('c', Load)))])"},
        Case{"a | b ^ c & d << e + f * g // h % i\n",
             "Module([Expr(BinOp(Name('a', Load), BitOr, BinOp(Name('b', Load), BitXor, BinOp(Name('c', Load), "
             "BitAnd, BinOp(Name('d', Load), LShift, BinOp(Name('e', Load), Add, BinOp(BinOp(BinOp(Name('f', Load), "
             "Mult, Name('g', Load)), FloorDiv, Name('h', Load)), Mod, Name('i', Load))))))))])"},
        Case{"-5\n", "Module([Expr(Num(-5))])"},
        Case{"-9223372036854775808\n", "Module([Expr(Num(-9223372036854775808))])"},
        Case{"-x; -(5); ~x; +x\n",
             "Module([Expr(UnaryOp(USub, Name('x', Load))), Expr(UnaryOp(USub, Num(5))), "
             "Expr(UnaryOp(Invert, Name('x', Load))), Expr(UnaryOp(UAdd, Name('x', Load)))])"},
        Case{"-5 ** 2\n", "Module([Expr(UnaryOp(USub, BinOp(Num(5), Pow, Num(2))))])"},
        Case{"2 ** -1\n", "Module([Expr(BinOp(Num(2), Pow, Num(-1)))])"},
        Case{"a.b(c)[d]\n",
             "Module([Expr(Subscript(Call(Attribute(Name('a', Load), 'b', Load), [Name('c', Load)], [], None, None), "
             "Index(Name('d', Load)), Load))])"},
        Case{"x[1:2, 3]\n",
             "Module([Expr(Subscript(Name('x', Load), ExtSlice([Slice(Num(1), Num(2), None), Index(Num(3))]), Load))])"},
        Case{"x[1, 2]; x[1,]\n",
             "Module([Expr(Subscript(Name('x', Load), Index(Tuple([Num(1), Num(2)], Load)), Load)), "
             "Expr(Subscript(Name('x', Load), Index(Tuple([Num(1)], Load)), Load))])"},
        Case{"x[a:b:]; x[:]; x[::c]; x[a:]\n",
             "Module([Expr(Subscript(Name('x', Load), Slice(Name('a', Load), Name('b', Load), Name('None', Load)), "
             "Load)), Expr(Subscript(Name('x', Load), Slice(None, None, None), Load)), Expr(Subscript(Name('x', "
             "Load), Slice(None, None, Name('c', Load)), Load)), Expr(Subscript(Name('x', Load), "
             "Slice(Name('a', Load), None, None), Load))])"},
        Case{"{}; {1}; {1: 2, 3: 4}\n",
             "Module([Expr(Dict(None, None)), Expr(Set([Num(1)])), Expr(Dict([Num(1), Num(3)], [Num(2), Num(4)]))])"},
        Case{"{1: 2 for x in y}\n",
             "Module([Expr(DictComp(Num(1), Num(2), [comprehension(Name('x', Store), Name('y', Load), None)]))])"},
        Case{"{x for x in y}\n",
             "Module([Expr(SetComp(Name('x', Load), [comprehension(Name('x', Store), Name('y', Load), None)]))])"},
        Case{"[x for x in a if p if q for y, z in b]\n",
             "Module([Expr(ListComp(Name('x', Load), [comprehension(Name('x', Store), Name('a', Load), "
             "[Name('p', Load), Name('q', Load)]), comprehension(Tuple([Name('y', Store), Name('z', Store)], Store), "
             "Name('b', Load), None)]))])"},
        Case{"(x for x in y); (x); (x,); (); []; [1, 2]\n",
             "Module([Expr(GeneratorExp(Name('x', Load), [comprehension(Name('x', Store), Name('y', Load), None)])), "
             "Expr(Name('x', Load)), Expr(Tuple([Name('x', Load)], Load)), Expr(Tuple(None, Load)), "
             "Expr(List(None, Load)), Expr(List([Num(1), Num(2)], Load))])"},
        Case{"f(x for x in y); f((x for x in y), 1); f(x for x in y, *a)\n",
             "Module([Expr(Call(Name('f', Load), [GeneratorExp(Name('x', Load), [comprehension(Name('x', Store), "
             "Name('y', Load), None)])], [], None, None)), Expr(Call(Name('f', Load), [GeneratorExp(Name('x', Load), "
             "[comprehension(Name('x', Store), Name('y', Load), None)]), Num(1)], [], None, None)), "
             "Expr(Call(Name('f', Load), [GeneratorExp(Name('x', Load), [comprehension(Name('x', Store), "
             "Name('y', Load), None)])], [], Name('a', Load), None))])"},
        Case{"f(a, b=1, *c, d=2, **e)\n",
             "Module([Expr(Call(Name('f', Load), [Name('a', Load)], [keyword('b', Num(1)), keyword('d', Num(2))], "
             "Name('c', Load), Name('e', Load)))])"},
        Case{"a if b else c\n", "Module([Expr(IfExp(Name('b', Load), Name('a', Load), Name('c', Load)))])"},
        Case{"...; None; True\n", "Module([Expr(Ellipsis), Expr(Name('None', Load)), Expr(Name('True', Load))])"},
        Case{"def g(): x = yield\n",
             "Module([FunctionDef('g', arguments(None, None, None, None, None, None, None, None), "
             "[Assign([Name('x', Store)], Yield(None))], None, None)])"}));

// The large numbers sit on both sides of the unsigned 64-bit limit: 18446744073709551615 is 2**64
// - 1 and the next row value is one more. Adjacent literals join into one value, raw or not. The
// dump prints Str text as it is but writes a backslash in Bytes as \x5c, which is why br'\n'
// appears as b'\x5cn'.
INSTANTIATE_TEST_SUITE_P(
    Literals, Builds,
    ::testing::Values(
        Case{"0xff; 0o17; 0b101; 00; 0\n", "Module([Expr(Num(255)), Expr(Num(15)), Expr(Num(5)), Expr(Num(0)), Expr(Num(0))])"},
        Case{"18446744073709551615; 0xffffffffffffffff; 18446744073709551616\n",
             "Module([Expr(Num(18446744073709551615)), Expr(Num(18446744073709551615)), "
             "Expr(Num(18446744073709551616))])"},
        Case{"'a' \"b\" '''c''' r'\\d'\n", "Module([Expr(Str('abc\\d'))])"},
        Case{"r'\\n'; br'\\n'; b'x' B'y'\n", "Module([Expr(Str('\\n')), Expr(Bytes(b'\\x5cn')), Expr(Bytes(b'xy'))])"},
        Case{"b'\\xff'\n", "Module([Expr(Bytes(b'\\xff'))])"},
        Case{"'caf\xC3\xA9'\n", "Module([Expr(Str('caf\xC3\xA9'))])"},
        Case{"''; b''\n", "Module([Expr(Str('')), Expr(Bytes(b''))])"}));

// Floats and complex numbers, once their types exist.
bool number_type_ready(ZvObject* probe) {
    // A null probe means that the constructor failed and may have left an exception pending. It is
    // cleared here so that the skipped test does not hand it on to the next one.
    if (!probe) {
        ZvErr_Clear();
        return false;
    }
    // Callers pass a newly created object straight into the call and keep no pointer to it, so the
    // reference has to be released here.
    Zv_DECREF(probe);
    return true;
}

// The number constructor is probed before any source is built, so a runtime without the type skips
// the test instead of failing it.
TEST(AstLiterals, FloatNumbers) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    if (!number_type_ready(ZvFloat_FromDouble(1.0))) GTEST_SKIP() << "float type not available";
    // In 09.5 the leading zero is accepted because a fraction follows. The dump shows each value
    // in one normal form, so .5 prints as 0.5 and 1. as 1.0.
    EXPECT_EQ(ast_of("1.5e3; 09.5; .5; 1.\n"),
              "Module([Expr(Num(1500.0)), Expr(Num(9.5)), Expr(Num(0.5)), Expr(Num(1.0))])");
    // 1e400 is beyond the largest double, about 1.8e308. The literal becomes infinity and is not
    // refused.
    EXPECT_EQ(ast_of("1e400\n"), "Module([Expr(Num(inf))])");
}

// Looks for fragments of the dump rather than the whole string, so the exact way a complex number
// is printed around them is left open.
TEST(AstLiterals, ImaginaryNumbers) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    if (!number_type_ready(ZvComplex_FromDoubles(0.0, 1.0))) GTEST_SKIP() << "complex type not available";
    std::string s = ast_of("3j; 1e3j; -0j\n");
    // rfind with position 0 can match only at the start of the string, which makes this a
    // starts-with test. The same idiom is used further down wherever the rest of the text is too
    // long or not fixed.
    ASSERT_EQ(s.rfind("Module([Expr(Num(", 0), 0u) << s;
    EXPECT_NE(s.find("3j"), std::string::npos) << s;
    EXPECT_NE(s.find("1000j"), std::string::npos) << s;
    // The minus must have been folded into the number. Left as an operator it would dump as
    // UnaryOp(USub, ...), with no "-0j" anywhere in the text.
    EXPECT_NE(s.find("-0j"), std::string::npos) << s;
}

// The start symbol decides the kind of root: 256 gives Interactive, 257 Module and 258 Expression.
// The first tree for 256 is assembled by hand, the others come from source text.
TEST(AstStartSymbols, EvalAndInteractive) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    EXPECT_EQ(ast_of("a, b\n", 258), "Expression(Tuple([Name('a', Load), Name('b', Load)], Load))");
    // an empty line at the prompt: the tree a terminal gives for it
    ZvNode* root = ZvNode_New(256);
    // The token text is allocated separately because it becomes part of the tree once
    // ZvNode_AddChild succeeds. It is not freed here; ZvNode_Free(root) ends its life.
    char* nl = static_cast<char*>(ZvObject_Malloc(1));
    *nl = 0;
    ASSERT_EQ(ZvNode_AddChild(root, NEWLINE, nl, 1, 0), 0);
    ZvArena* arena = ZvArena_New();
    ZvAstMod* mod = ZvAST_FromNode(root, nullptr, "<stdin>", arena);
    ASSERT_NE(mod, nullptr);
    // The dump has to be taken before ZvArena_Free, since the tree under mod lives in the arena.
    EXPECT_EQ(zvtest::dump_ast(mod, true), "Interactive([Pass@0:0])");
    ZvArena_Free(arena);
    ZvNode_Free(root);
    EXPECT_EQ(ast_of("x = 1; y\n", 256), "Interactive([Assign([Name('x', Store)], Num(1)), Expr(Name('y', Load))])");
    // The extra empty line is part of the input: at the interactive start symbol a compound
    // statement is complete only when a further newline follows its block.
    EXPECT_EQ(ast_of("if a:\n  b\n\n", 256), "Interactive([If(Name('a', Load), [Expr(Name('b', Load))], None)])");
}

// The third argument of ast_of adds @line:column after each node that has a position. Lines count
// from 1 and columns from 0.
TEST(AstPositions, RecordsCarryTheirPlaces) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // every link of a.b(c)[d] is at a; a tuple in parentheses is at its first element
    EXPECT_EQ(ast_of("x = a.b(c)[d]\n", 257, true),
              "Module([Assign([Name('x', Store)@1:0], Subscript(Call(Attribute(Name('a', Load)@1:4, 'b', Load)@1:4, "
              "[Name('c', Load)@1:8], [], None, None)@1:4, Index(Name('d', Load)@1:11), Load)@1:4)@1:0])");
    // The opening parenthesis is at column 4 and the 1 at column 6 after a space, so the two
    // possible starts of the tuple can be told apart.
    EXPECT_EQ(ast_of("y = ( 1, 2)\n", 257, true),
              "Module([Assign([Name('y', Store)@1:0], Tuple([Num(1)@1:6, Num(2)@1:9], Load)@1:6)@1:0])");
    // an elif's If is at its test; a decorated definition at its first decorator
    EXPECT_EQ(ast_of("if a: pass\nelif  b: pass\n", 257, true),
              "Module([If(Name('a', Load)@1:3, [Pass@1:6], [If(Name('b', Load)@2:6, [Pass@2:9], None)@2:6])@1:0])");
    EXPECT_EQ(ast_of("\n@d\ndef f(): pass\n", 257, true),
              "Module([FunctionDef('f', arguments(None, None, None, None, None, None, None, None), [Pass@3:9], "
              "[Name('d', Load)@2:1], None)@2:0])");
    // each With of a two-item statement is at its own item; operators of a chain at the operator
    EXPECT_EQ(ast_of("with a, b: pass\n", 257, true),
              "Module([With(Name('a', Load)@1:5, None, [With(Name('b', Load)@1:8, None, [Pass@1:11])@1:8])@1:5])");
    // The operators are at columns 2 and 6. The inner BinOp starts at its left operand, 1:0, while
    // the outer one is at the second minus, 1:6, so the two differ although both begin with the
    // same text.
    EXPECT_EQ(ast_of("a - b - c\n", 257, true),
              "Module([Expr(BinOp(BinOp(Name('a', Load)@1:0, Sub, Name('b', Load)@1:4)@1:0, Sub, "
              "Name('c', Load)@1:8)@1:6)@1:0])");
    // The None supplied for the empty step has no text of its own in the source, so it takes the
    // place of the second colon, 1:4.
    EXPECT_EQ(ast_of("x[a::]\n", 257, true),
              "Module([Expr(Subscript(Name('x', Load)@1:0, Slice(Name('a', Load)@1:2, None, Name('None', Load)@1:4), "
              "Load)@1:0)@1:0])");
}

// Shares the row type of Builds but is a type of its own, so that the tables below run under the
// rejecting test.
class Refuses : public ::testing::TestWithParam<Case> {};

// ast_of returns a failure as text too, so this is the same comparison as in Builds. The number
// after @ is the line of the error; a wrong line fails the row just as a wrong message does.
TEST_P(Refuses, WithSyntaxError) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    EXPECT_EQ(ast_of(GetParam().src), GetParam().expected) << "source: " << GetParam().src;
}

// The same check serves assignment, del, for, with and comprehension targets, and it goes into
// nested lists and tuples: [a, (b, f())] is refused because of the inner call. An augmented
// assignment is stricter, since (a, b) += 1 is refused although the tuple is a valid plain target.
// A yield in the middle of a chain has another message than a parenthesised one, and an empty
// tuple gives the assignment message even under del.
INSTANTIATE_TEST_SUITE_P(
    Targets, Refuses,
    ::testing::Values(
        Case{"None = 1\n", "SyntaxError: assignment to keyword @1"},
        Case{"x = 1\n(a, __debug__) = 2\n", "SyntaxError: assignment to keyword @2"},
        Case{"del f()\n", "SyntaxError: can't delete function call @1"},
        Case{"(a, b) += 1\n", "SyntaxError: illegal expression for augmented assignment @1"},
        Case{"f() += 1\n", "SyntaxError: can't assign to function call @1"},
        Case{"() = 1\n", "SyntaxError: can't assign to () @1"},
        Case{"del ()\n", "SyntaxError: can't assign to () @1"},
        Case{"[x for x in y] = 1\n", "SyntaxError: can't assign to list comprehension @1"},
        Case{"{x for x in y} = 1\n", "SyntaxError: can't assign to set comprehension @1"},
        Case{"{x: 1 for x in y} = 1\n", "SyntaxError: can't assign to dict comprehension @1"},
        Case{"(x for x in y) = 1\n", "SyntaxError: can't assign to generator expression @1"},
        Case{"b'x' = 1\n", "SyntaxError: can't assign to literal @1"},
        Case{"'x' = 1\n", "SyntaxError: can't assign to literal @1"},
        Case{"{} = 1\n", "SyntaxError: can't assign to literal @1"},
        Case{"1 = x\n", "SyntaxError: can't assign to literal @1"},
        Case{"... = 1\n", "SyntaxError: can't assign to Ellipsis @1"},
        Case{"a < b = 1\n", "SyntaxError: can't assign to comparison @1"},
        Case{"a if b else c = 1\n", "SyntaxError: can't assign to conditional expression @1"},
        Case{"x + 1 = 2\n", "SyntaxError: can't assign to operator @1"},
        Case{"not x = 2\n", "SyntaxError: can't assign to operator @1"},
        Case{"lambda: 1 = 2\n", "SyntaxError: can't assign to lambda @1"},
        Case{"def f():\n  (yield) = 1\n", "SyntaxError: can't assign to yield expression @2"},
        Case{"def f():\n  x = yield = 1\n", "SyntaxError: assignment to yield expression not possible @2"},
        Case{"[a, (b, f())] = 1\n", "SyntaxError: can't assign to function call @1"},
        Case{"for f() in x: pass\n", "SyntaxError: can't assign to function call @1"},
        Case{"with a as f(): pass\n", "SyntaxError: can't assign to function call @1"},
        Case{"[x for f() in y]\n", "SyntaxError: can't assign to function call @1"}));

// Class headers and decorators are held to the same argument rules as plain calls, which the last
// two rows check. A generator without its own parentheses must be the sole argument, whether the
// other one comes before or after it; a *a does not count as another, so f(x for x in y, *a) is
// among the accepted rows.
INSTANTIATE_TEST_SUITE_P(
    Calls, Refuses,
    ::testing::Values(
        Case{"f(a=1, a=2)\n", "SyntaxError: keyword argument repeated @1"},
        Case{"f(a=1, 2)\n", "SyntaxError: non-keyword arg after keyword arg @1"},
        Case{"f(*a, b)\n", "SyntaxError: only named arguments may follow *expression @1"},
        Case{"f(x.y=1)\n", "SyntaxError: keyword can't be an expression @1"},
        Case{"f(lambda: x = 1)\n", "SyntaxError: lambda cannot contain assignment @1"},
        Case{"f(None=1)\n", "SyntaxError: assignment to keyword @1"},
        Case{"f(x for x in y, 1)\n", "SyntaxError: Generator expression must be parenthesized if not sole argument @1"},
        Case{"f(1, x for x in y)\n", "SyntaxError: Generator expression must be parenthesized if not sole argument @1"},
        Case{"class C(a=1, a=2): pass\n", "SyntaxError: keyword argument repeated @1"},
        Case{"@d(a=1, 2)\ndef f(): pass\n", "SyntaxError: non-keyword arg after keyword arg @1"}));

// A bare * needs at least one named parameter after it, and **kw does not satisfy that. The lambda
// row checks that the rule is not limited to def. The rule on defaults concerns positional
// parameters: the accepted table has f(*, a), and others where a keyword-only one without a
// default follows b=1.
INSTANTIATE_TEST_SUITE_P(
    Parameters, Refuses,
    ::testing::Values(
        Case{"def f(a=1, b): pass\n", "SyntaxError: non-default argument follows default argument @1"},
        Case{"def f(*): pass\n", "SyntaxError: named arguments must follow bare * @1"},
        Case{"def f(*, **kw): pass\n", "SyntaxError: named arguments must follow bare * @1"},
        Case{"lambda *: 0\n", "SyntaxError: named arguments must follow bare * @1"}));

// The trailing comma is wrong only without parentheses; the accepted rows include (c as d, e,).
// Mixing str and bytes is tried in both orders, because the kind of the first literal must not
// decide the result.
INSTANTIATE_TEST_SUITE_P(
    ImportsAndLiterals, Refuses,
    ::testing::Values(
        Case{"from a import b,\n", "SyntaxError: trailing comma not allowed without surrounding parentheses @1"},
        Case{"x = 'a' b'b'\n", "SyntaxError: cannot mix bytes and nonbytes literals @1"},
        Case{"x = b'a' 'b'\n", "SyntaxError: cannot mix bytes and nonbytes literals @1"},
        Case{"x = b'caf\xC3\xA9'\n", "SyntaxError: bytes can only contain ASCII literal characters. @1"}));

// The 255 limit counts positional, keyword and generator arguments, not *a or **k.
std::string many(const char* head, int n, const char* tail) {
    // Builds head, then n names, then tail: many("f(", 3, ")\n") gives "f(a0, a1, a2)\n".
    std::string s = head;
    // The first name gets no comma before it. Numbering the names keeps them distinct, so a
    // generated parameter list holds no duplicates.
    for (int i = 0; i < n; ++i) s += (i ? ", a" : "a") + std::to_string(i);
    return s + tail;
}

// Tries both sides of the limit for calls and for definitions. An accepted source is checked by
// the start of its dump, as the full text would hold 255 names.
TEST(AstLimits, ArgumentCounts) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    EXPECT_EQ(ast_of(many("f(", 255, ", *a, **k)\n")).rfind("Module([Expr(Call(", 0), 0u);
    EXPECT_EQ(ast_of(many("f(", 256, ")\n")), "SyntaxError: more than 255 arguments @1");
    // 255 positional arguments are allowed on their own; the single keyword brings the total to
    // 256.
    EXPECT_EQ(ast_of(many("f(", 255, ", b=1)\n")), "SyntaxError: more than 255 arguments @1");
    EXPECT_EQ(ast_of(many("def f(", 255, ", *args, **kwargs): pass\n")).rfind("Module([FunctionDef(", 0), 0u);
    EXPECT_EQ(ast_of(many("def f(", 256, "): pass\n")), "SyntaxError: more than 255 arguments @1");
    // Keyword-only parameters count as well. The bare * itself adds nothing, so 256 names are
    // needed to pass the limit.
    EXPECT_EQ(ast_of(many("def f(*, ", 256, "): pass\n")), "SyntaxError: more than 255 arguments @1");
}

// Looks at the raw exception value instead of the text made by ast_of. The same source is written
// to a real file, because the text of the faulty line is expected in the value and is looked up
// through the file name.
TEST(AstErrors, FinishedValueCarriesFileLineAndText) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // mkstemp overwrites the six X characters with the name it chose, so this must be a writable
    // array and not a pointer to a literal.
    char path[] = "/tmp/zv_ast_error_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const char src[] = "x = 1\nNone = 2\n";
    // sizeof src counts the terminating zero, and the minus 1 keeps it out of the file.
    ASSERT_EQ(write(fd, src, sizeof src - 1), static_cast<ssize_t>(sizeof src - 1));
    close(fd);
    ZvParseErrorInfo err;
    ZvNode* tree = ZvParser_ParseStringFlagsFilename(src, path, &_ZvParser_Grammar, 257, &err, 0);
    ASSERT_NE(tree, nullptr);
    ZvArena* arena = ZvArena_New();
    EXPECT_EQ(ZvAST_FromNode(tree, nullptr, path, arena), nullptr);
    ASSERT_TRUE(ZvErr_ExceptionMatches(ZvExc_SyntaxError));
    ZvObject *t, *v, *tb;
    // Fetching moves the three references to this test and clears the pending exception. The value
    // is still the plain tuple (message, (file, line, column, text)), not yet an exception object,
    // and this is what the checks below rely on.
    ZvErr_Fetch(&t, &v, &tb);
    ASSERT_TRUE(v && ZvTuple_Check(v) && ZvTuple_GET_SIZE(v) == 2);
    EXPECT_EQ(zvtest::text_of(ZvTuple_GET_ITEM(v, 0)), "assignment to keyword");
    // A borrowed reference: where and its items live as long as v, so they are all read before v
    // is released.
    ZvObject* where = ZvTuple_GET_ITEM(v, 1);
    ASSERT_TRUE(ZvTuple_Check(where) && ZvTuple_GET_SIZE(where) == 4);
    EXPECT_EQ(zvtest::text_of(ZvTuple_GET_ITEM(where, 0)), path);
    EXPECT_EQ(ZvLong_AsLong(ZvTuple_GET_ITEM(where, 1)), 2);
    // The column slot holds None; these errors report a line but no column.
    EXPECT_EQ(ZvTuple_GET_ITEM(where, 2), Zv_None);
    EXPECT_EQ(zvtest::text_of(ZvTuple_GET_ITEM(where, 3)), "None = 2\n");
    // The X form accepts null, which matters because a fetched traceback or value can be null.
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
    ZvArena_Free(arena);
    ZvNode_Free(tree);
    unlink(path);
}

// Declared by hand because the probe below calls the codec directly. C linkage keeps the name
// unmangled, so the signature here has to match the definition without help from the linker.
extern "C" ZvObject* ZvUnicodeUCS2_DecodeUnicodeEscape(const char* s, Zv_ssize_t size, const char* errors);

// Escapes go through the unicode-escape codec; these run once it exists.
bool escape_codec_ready() {
    // The input is two characters, a backslash and an n, hence the size 2. Any valid escape would
    // do, as only success or failure matters.
    ZvObject* s = ZvUnicodeUCS2_DecodeUnicodeEscape("\\n", 2, nullptr);
    if (!s) {
        // The failure of the probe is an expected outcome, so its exception must not stay pending
        // when the test is skipped.
        ZvErr_Clear();
        return false;
    }
    Zv_DECREF(s);
    return true;
}

// Each source has doubled backslashes in C++, so the builder sees the escape itself and has to
// decode it.
TEST(AstLiterals, EscapesInStr) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    if (!escape_codec_ready()) GTEST_SKIP() << "unicode-escape codec not available";
    // The expected string holds a real newline between a and b, because the dump prints Str text
    // without escaping it.
    EXPECT_EQ(ast_of("'a\\nb'\n"), "Module([Expr(Str('a\nb'))])");
    // a backslash before a non-ASCII character stays a backslash
    EXPECT_EQ(ast_of("'\\\xC3\xA9'\n"), "Module([Expr(Str('\\\xC3\xA9'))])");
    // A two-byte and a four-byte UTF-8 character surround the escape, so the text around a decoded
    // escape has to come through unchanged.
    EXPECT_EQ(ast_of("'\xC3\xA9\\t\xF0\x9F\x98\x80'\n"), "Module([Expr(Str('\xC3\xA9\t\xF0\x9F\x98\x80'))])");
    // \x needs two hexadecimal digits and finds one. The decoding failure must come back as a
    // SyntaxError; only the prefix is compared, since the rest of the message is the codec's own.
    std::string bad = ast_of("'\\x4'\n");
    EXPECT_EQ(bad.rfind("SyntaxError: (unicode error) ", 0), 0u) << bad;
}

// Builds the module of src and returns the body's first statement's value (or NULL).
struct Built {
    ZvNode* tree = nullptr;
    // Stays null when parsing fails, and the destructor tests for that.
    ZvArena* arena = nullptr;
    // Points into the arena, so it is valid only during the life of this object and is never freed
    // by itself. Null means that parsing or building failed.
    ZvAstMod* mod = nullptr;
    explicit Built(const std::string& src) {
        ZvParseErrorInfo err;
        tree = ZvParser_ParseString(src.c_str(), &_ZvParser_Grammar, 257, &err);
        if (!tree) {
            // On a parse error the text of the faulty line may be a separate allocation that the
            // caller has to free. Nothing else in this object refers to it.
            if (err.text) ZvObject_Free(err.text);
            return;
        }
        arena = ZvArena_New();
        // If building fails, mod is null and the exception stays pending, which lets the tests
        // print it through take_error.
        mod = ZvAST_FromNode(tree, nullptr, "<deep>", arena);
    }
    ~Built() {
        // Freeing the arena releases the whole AST at once, however deep it is, so no walk over
        // the nodes is needed.
        if (arena) ZvArena_Free(arena);
        ZvNode_Free(tree);
    }
};

// Long flat chains build without recursion: the AST is as deep as the chain.
TEST(AstDepth, LongChainsBuildIteratively) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // Deep enough that a builder using one stack frame or more per link would risk running out of
    // stack.
    const int n = 100000;
    std::string sum = "x = 1";
    // Starts from "x = 1" and adds one operator each time, so n rounds give exactly n BinOp nodes.
    for (int i = 0; i < n; ++i) sum += "+1";
    {
        // The enclosing block ends the life of this tree and arena before the next long chain is
        // built.
        Built b(sum + "\n");
        ASSERT_NE(b.mod, nullptr) << zvtest::take_error();
        auto* s = static_cast<ZvAstStmt*>(asdl_seq_GET(b.mod->v.Module.body, 0));
        int depth = 0;
        // The last operator is the outermost node, so following left goes back through the chain
        // to the first number, where the kind changes and the loop stops. Counting in a loop keeps
        // the test itself from recursing.
        for (ZvAstExpr* e = s->v.Assign.value; e->kind == BinOp_kind; e = e->v.BinOp.left) ++depth;
        EXPECT_EQ(depth, n);
    }
    std::string attrs = "a";
    for (int i = 0; i < n; ++i) attrs += ".b";
    {
        Built b(attrs + "\n");
        ASSERT_NE(b.mod, nullptr) << zvtest::take_error();
        auto* s = static_cast<ZvAstStmt*>(asdl_seq_GET(b.mod->v.Module.body, 0));
        int depth = 0;
        // The same walk for a.b.b: the outermost Attribute is the last .b, and value leads inward
        // to the name a.
        for (ZvAstExpr* e = s->v.Expr.value; e->kind == Attribute_kind; e = e->v.Attribute.value) ++depth;
        EXPECT_EQ(depth, n);
    }
    std::string elifs = "if a: pass\n";
    // Each clause is on its own line, and no else is added at the end, so the last If has a null
    // orelse.
    for (int i = 0; i < 20000; ++i) elifs += "elif a: pass\n";
    {
        Built b(elifs);
        ASSERT_NE(b.mod, nullptr) << zvtest::take_error();
        auto* s = static_cast<ZvAstStmt*>(asdl_seq_GET(b.mod->v.Module.body, 0));
        int depth = 0;
        // The orelse list of each If holds the next elif as its first statement. The first if is
        // not counted, so 20000 elif clauses give a depth of 20000.
        while (s->v.If.orelse) {
            s = static_cast<ZvAstStmt*>(asdl_seq_GET(s->v.If.orelse, 0));
            ++depth;
        }
        EXPECT_EQ(depth, 20000);
    }
    // a deeply nested target list is checked with an explicit stack
    std::string nested = "x = 1\n";
    std::string target = "a";
    // Each round wraps the target once more: a, then [a, b], then [[a, b], b], up to 40 levels.
    for (int i = 0; i < 40; ++i) target = "[" + target + ", b]";
    // Only the success of the build is checked here. The target has names and lists alone, so
    // nothing in it is a reason to refuse the assignment.
    Built t(nested + target + " = 1\n");
    EXPECT_NE(t.mod, nullptr) << zvtest::take_error();
}

}  // namespace

namespace {

TEST(AstLiterals, BytesEscapesAndUndecodableText) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // \N is no escape in bytes; \x is
    EXPECT_EQ(zvtest::ast_of("b'\\N{x}\\x41\\n'\n"), "Module([Expr(Bytes(b'\\x5cN{x}A\\x0a'))])");
    // string input is not checked as UTF-8 by the tokenizer: the literal reports it
    std::string bad = zvtest::ast_of("x = '\xFF'\n");
    EXPECT_EQ(bad.rfind("SyntaxError: (unicode error) ", 0), 0u) << bad;
    EXPECT_NE(bad.find("0xff"), std::string::npos) << bad;
    // The error begins in the decoder, which knows nothing of source lines; the line must still
    // have been added to it.
    EXPECT_NE(bad.find(" @1"), std::string::npos) << bad;
}

}  // namespace

namespace {

// A declared encoding converts string input to UTF-8 before tokenizing; the tree is
// wrapped in an encoding_decl node and the literals come out as the declared text.
TEST(AstSourceEncoding, DeclaredEncodingOfStringInput) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // \xE9 is a single byte in latin-1. Converted to UTF-8 it becomes the two bytes C3 A9, and
    // those are what the dump must show.
    const char* src = "# coding: latin-1\nx = '\xE9'\n";
    ZvParseErrorInfo err;
    ZvNode* tree = ZvParser_ParseString(src, &_ZvParser_Grammar, 257, &err);
    ASSERT_NE(tree, nullptr) << zvtest::take_error();
    EXPECT_EQ(tree->type, 335);
    // The wrapper's text carries the normalised name of the encoding, not the spelling in the
    // comment: latin-1 becomes iso-8859-1.
    EXPECT_STREQ(tree->text, "iso-8859-1");
    ZvArena* arena = ZvArena_New();
    ZvAstMod* mod = ZvAST_FromNode(tree, nullptr, "<enc>", arena);
    ASSERT_NE(mod, nullptr) << zvtest::take_error();
    EXPECT_EQ(zvtest::dump_ast(mod), "Module([Assign([Name('x', Store)], Str('\xC3\xA9'))])");
    ZvArena_Free(arena);
    ZvNode_Free(tree);

    // text the declared codec cannot decode: status 22 with the codec's error pending
    EXPECT_EQ(ZvParser_ParseString("# coding: ascii\nx = '\xE9'\n", &_ZvParser_Grammar, 257, &err), nullptr);
    // err is filled again by this second call. The null tree, the status and the pending exception
    // are three separate signs of the failure, and each is checked.
    EXPECT_EQ(err.error, PARSE_DECODE_ERROR);
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_UnicodeDecodeError));
    // The exception is expected and has just been examined, so it is dropped here to keep it from
    // reaching a later test.
    ZvErr_Clear();
    if (err.text) ZvObject_Free(err.text);
}

}  // namespace

namespace {

// Text that is already UTF-8 comes wrapped in encoding_decl; both ways of building step over it.
TEST(AstSourceEncoding, Utf8InputWrapperIsSteppedOver) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvParseErrorInfo err;
    // The flag states that the input is already UTF-8, so the source needs no coding comment and
    // the result is still wrapped in node type 335.
    ZvNode* tree = ZvParser_ParseStringFlags("x = 'caf\xC3\xA9'\n", &_ZvParser_Grammar, 257, &err,
                                             PARSE_FLAG_UTF8_INPUT);
    ASSERT_NE(tree, nullptr);
    ASSERT_EQ(tree->type, 335);
    // The tree is parsed once and built twice, without and with the source flag. Both dumps must
    // be equal, so the first build must not change the tree.
    for (int cf : {0, ZvCF_UTF8_SOURCE}) {
        ZvCompileFlags flags{cf};
        // A new arena for each round, so that the result of one build can be freed without
        // touching the parse tree that the next one needs.
        ZvArena* arena = ZvArena_New();
        ZvAstMod* mod = ZvAST_FromNode(tree, &flags, "<utf8>", arena);
        ASSERT_NE(mod, nullptr) << zvtest::take_error();
        EXPECT_EQ(zvtest::dump_ast(mod), "Module([Assign([Name('x', Store)], Str('caf\xC3\xA9'))])");
        ZvArena_Free(arena);
    }
    ZvNode_Free(tree);
    // a root the builder does not know
    ZvNode* odd = ZvNode_New(300);
    ZvArena* arena = ZvArena_New();
    EXPECT_EQ(ZvAST_FromNode(odd, nullptr, "<odd>", arena), nullptr);
    // The error is a SystemError because the fault lies with the caller, not with the source text,
    // and so it has no line number at the end.
    EXPECT_EQ(zvtest::take_error(), "SystemError: invalid node 300 for ZvAST_FromNode");
    ZvArena_Free(arena);
    ZvNode_Free(odd);
}

}  // namespace
