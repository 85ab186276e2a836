// Symbol tables and scope analysis on small sources: the flags and scopes recorded for
// names, the block tree, and the SyntaxErrors of the two passes.
#include <gtest/gtest.h>

#include <string>

#include "compiler/ast_support.hpp"
#include "compiler/compile_support.hpp"
#include "support/runtime.hpp"

namespace {

using zvtest::symbol_flags;
using zvtest::symbol_scope;

// Builds symbol tables from source text and compares what was stored with fixed values. One set of
// cases checks the flags and scope of a single name in a single block, another checks the exact
// error text of rejected sources, and separate tests look at the shape of the block tree and at
// very long expressions. The helper returns either a table, which the test must free, or null with
// the error text filled in, so the pointer is checked before the table is read.
struct Fact {
    const char* src;
    const char* block;
    const char* name;
    long flags;  // the whole stored value: DEF_ bits | scope << 11; -1 for absent
};

class SymbolFacts : public ::testing::TestWithParam<Fact> {};

TEST_P(SymbolFacts, FlagsAndScope) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const Fact& f = GetParam();
    std::string error;
    // A null result comes with the reason in error, and the ASSERT below leaves before the pointer
    // is used. The flag check after it is an EXPECT, so a mismatch still reaches the call that
    // frees the table.
    ZvSymtable* st = zvtest::symtable_of(f.src, &error);
    ASSERT_NE(st, nullptr) << error << "\nsource: " << f.src;
    EXPECT_EQ(symbol_flags(st, f.block, f.name), f.flags)
        << "source: " << f.src << " block " << f.block << " name " << f.name;
    ZvSymtable_Free(st);
}

// The scope number sits above the DEF_ and USE bits of the same long, so both parts can be joined
// with | and compared in one go. With an offset of 11, S(1) is 2048.
constexpr long S(long scope) { return scope << SCOPE_OFF; }

// The bare 8192 is 4 << 11, a scope with no DEF_ or USE bit: g neither binds nor reads x, but h
// inside it does, so g has to pass the variable through. A class body does not serve its methods:
// with x = 1 in f and x = 2 in C, the x read in m is FREE and comes from f, while C records its
// own local x plus DEF_FREE_CLASS.
INSTANTIATE_TEST_SUITE_P(
    Cases, SymbolFacts,
    ::testing::Values(
        Fact{"x = 1\n", "top", "x", DEF_LOCAL | S(LOCAL)},
        Fact{"def f(a): return a\n", "f", "a", DEF_PARAM | USE | S(LOCAL)},
        Fact{"def f(a): return a\n", "top", "f", DEF_LOCAL | S(LOCAL)},
        Fact{"class C:\n def m(self, __x): pass\n", "m", "_C__x", DEF_PARAM | S(LOCAL)},
        Fact{"import a.b.c\n", "top", "a", DEF_IMPORT | S(LOCAL)},
        Fact{"import a.b.c\n", "top", "a.b.c", -1},
        Fact{"import a.b as c\n", "top", "c", DEF_IMPORT | S(LOCAL)},
        Fact{"global x\n", "top", "x", DEF_GLOBAL | S(GLOBAL_EXPLICIT)},
        Fact{"[x for x in y]\n", "top", "y", USE | S(GLOBAL_IMPLICIT)},
        Fact{"[x for x in y]\n", "listcomp", ".0", DEF_PARAM | S(LOCAL)},
        Fact{"[x for x in y]\n", "listcomp", "_[1]", DEF_LOCAL | S(LOCAL)},
        Fact{"[x for x in y]\n", "listcomp", "x", DEF_LOCAL | USE | S(LOCAL)},
        Fact{"(x for x in y)\n", "genexpr", "_[1]", -1},
        Fact{"class C:\n def m(self): super\n", "m", "__class__", USE | S(FREE)},
        Fact{"class C:\n def m(self): super\n", "C", "__class__", DEF_LOCAL | S(CELL)},
        Fact{"def f():\n x = 1\n def g(): return x\n", "f", "x", DEF_LOCAL | S(CELL)},
        Fact{"def f():\n x = 1\n def g(): return x\n", "g", "x", USE | S(FREE)},
        Fact{"def f():\n x = 1\n def g():\n  def h(): return x\n", "g", "x", 8192},
        Fact{"def f():\n x = 1\n def g():\n  def h(): return x\n", "h", "x", USE | S(FREE)},
        Fact{"class C:\n x = 1\n def m(self): return x\n", "m", "x", USE | S(GLOBAL_IMPLICIT)},
        Fact{"def f():\n x = 1\n class C:\n  x = 2\n  def m(self): return x\n", "m", "x", USE | S(FREE)},
        Fact{"def f():\n x = 1\n class C:\n  x = 2\n  def m(self): return x\n", "C", "x",
             DEF_LOCAL | DEF_FREE_CLASS | S(LOCAL)},
        Fact{"def f():\n global x\n def g(): return x\n", "g", "x", USE | S(GLOBAL_IMPLICIT)},
        Fact{"def f():\n global x\n def g(): x = 1\n", "g", "x", DEF_LOCAL | S(LOCAL)},
        Fact{"def f():\n x = 1\n def g():\n  nonlocal x\n  x = 2\n", "g", "x", DEF_NONLOCAL | DEF_LOCAL | S(FREE)},
        Fact{"y\ndef f(): y\n", "top", "y", USE | S(GLOBAL_IMPLICIT)},
        Fact{"with a as b: pass\n", "top", "_[2]", DEF_LOCAL | S(LOCAL)},
        Fact{"lambda: 0\n", "top", "lambda", DEF_LOCAL | S(LOCAL)}));

TEST(Symtable, BlockTree) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    std::string error;
    ZvSymtable* st = zvtest::symtable_of("def f(a, *b, c, **d):\n yield a\nclass K: pass\nfrom m import *\n", &error);
    ASSERT_NE(st, nullptr) << error;
    EXPECT_EQ(zvtest::text_of(st->st_top->ste_name), "top");
    EXPECT_EQ(st->st_top->ste_opt_flags, OPT_TOPLEVEL | OPT_IMPORT_STAR);
    // Only f and K open blocks; the import sets a flag on the top block but adds no child.
    EXPECT_EQ(ZvList_Size(st->st_top->ste_children), 2);
    ZvSTEntryInstance* f = zvtest::find_block(st, "f");
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->ste_type, TYPE_FUNCTION);
    EXPECT_TRUE(f->ste_generator && f->ste_varargs && f->ste_varkeywords);
    EXPECT_EQ(f->ste_lineno, 1);
    std::string names;
    for (Zv_ssize_t i = 0; i < ZvList_Size(f->ste_varnames); ++i)
        names += zvtest::text_of(ZvList_GetItem(f->ste_varnames, i)) + " ";
    // Keyword-only arguments come before the starred ones, so a, *b, c, **d in the source is
    // stored as a, c, b, d.
    EXPECT_EQ(names, "a c b d ");
    EXPECT_EQ(ZvList_Size(st->st_top->ste_varnames), 0);
    ZvSTEntryInstance* k = zvtest::find_block(st, "K");
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(k->ste_type, TYPE_CLASS);
    // A class block gets an implicit parameter that its source never mentions.
    EXPECT_EQ(symbol_flags(st, "K", "__locals__"), DEF_PARAM | S(LOCAL));
    // The entry of a block is found under its AST node; an unknown key is a KeyError.
    ZvSTEntryInstance* none = ZvSymtable_Lookup(st, &error);
    // The key passed is the address of the local string, which cannot also be the address of a
    // live AST node.
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(zvtest::take_error(), "KeyError: unknown symbol table entry");
    ZvObject* r = ZvObject_Repr(reinterpret_cast<ZvObject*>(f));
    // Searching backwards from position 0 can match only at the start, so this tests a prefix and
    // leaves the rest of the text unchecked.
    EXPECT_EQ(zvtest::text_of(r).rfind("<symtable entry f(", 0), 0u) << zvtest::text_of(r);
    Zv_XDECREF(r);
    ZvSymtable_Free(st);
}

struct Bad {
    const char* src;
    const char* error;
};

class SymtableErrors : public ::testing::TestWithParam<Bad> {};

TEST_P(SymtableErrors, Message) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    std::string error;
    ZvSymtable* st = zvtest::symtable_of(GetParam().src, &error);
    // An EXPECT rather than an ASSERT, so that a source accepted by mistake still has its table
    // freed and its error text compared.
    EXPECT_EQ(st, nullptr);
    if (st) ZvSymtable_Free(st);
    EXPECT_EQ(error, GetParam().error) << "source: " << GetParam().src;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SymtableErrors,
    ::testing::Values(
        Bad{"def f(a, a): pass\n", "SyntaxError: duplicate argument 'a' in function definition @1"},
        Bad{"\ndef f(a, *a): pass\n", "SyntaxError: duplicate argument 'a' in function definition @2"},
        Bad{"def f():\n return 1\n yield\n", "SyntaxError: 'return' with argument inside generator @3"},
        Bad{"def f():\n yield\n return 1\n", "SyntaxError: 'return' with argument inside generator @3"},
        Bad{"def f():\n from m import *\n", "SyntaxError: import * only allowed at module level @1"},
        Bad{"def f(x):\n global x\n", "SyntaxError: name 'x' is parameter and global @1"},
        Bad{"def f():\n global x\n nonlocal x\n", "SyntaxError: name 'x' is nonlocal and global"},
        Bad{"def f(x):\n nonlocal x\n", "SyntaxError: name 'x' is parameter and nonlocal"},
        Bad{"nonlocal x\n", "SyntaxError: nonlocal declaration not allowed at module level"},
        Bad{"x = 1\ndef f():\n nonlocal x\n", "SyntaxError: no binding for nonlocal 'x' found"}));

// Counterpart of the generator errors above: yield followed by return passes once the return
// carries no value.
TEST(Symtable, ReturnWithoutValueInGeneratorIsAccepted) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    std::string error;
    ZvSymtable* st = zvtest::symtable_of("def f():\n yield 1\n return\n", &error);
    ASSERT_NE(st, nullptr) << error;
    ZvSymtable_Free(st);
}

TEST(Symtable, LongOperatorChainDoesNotRecurse) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    std::string src = "x = a";
    // The chain nests to the left, so the tree is 100000 operators deep and one native call per
    // level could exhaust the stack. The attribute chain below is as deep through another kind of
    // node.
    for (int i = 0; i < 100000; ++i) src += "+a";
    src += "\ny = b";
    for (int i = 0; i < 100000; ++i) src += ".c";
    src += "\n";
    std::string error;
    ZvSymtable* st = zvtest::symtable_of(src, &error);
    ASSERT_NE(st, nullptr) << error;
    // Reading a name again sets the same bit, so 100001 reads of a leave the flags of a single
    // one.
    EXPECT_EQ(symbol_flags(st, "top", "a"), USE | S(GLOBAL_IMPLICIT));
    EXPECT_EQ(symbol_flags(st, "top", "b"), USE | S(GLOBAL_IMPLICIT));
    ZvSymtable_Free(st);
}

}  // namespace
