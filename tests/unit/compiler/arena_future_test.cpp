// The arena's blocks and sequences, the checked AST constructors, and the future scan.
#include <gtest/gtest.h>

#include <string>

#include "compiler/ast_support.hpp"
#include "support/runtime.hpp"
#include "zv_parser.h"

namespace {

TEST(Arena, BlocksAndAlignment) {
    ZvArena* a = ZvArena_New();
    ASSERT_NE(a, nullptr);
    ZvArenaBlock* first = a->current;
    EXPECT_EQ(first->size, 8192u);
    size_t start = first->offset;
    void* p = ZvArena_Malloc(a, 1);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 8, 0u);
    EXPECT_EQ(first->offset, start + 8);   // one byte takes eight
    asdl_seq* empty = asdl_seq_new(0, a);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->size, 0);
    EXPECT_EQ(first->offset, start + 8 + 16);   // a sequence of nothing takes 16
    size_t before = first->offset;
    // A request that does not fit gets a block of exactly its size, which becomes current;
    // the rest of the earlier block is never used again.
    void* big = ZvArena_Malloc(a, 10000);
    ASSERT_NE(big, nullptr);
    ZvArenaBlock* second = a->current;
    ASSERT_NE(second, first);
    EXPECT_EQ(first->next, second);
    EXPECT_EQ(second->size, 10000u);
    EXPECT_EQ(second->offset, 10000u);
    ASSERT_NE(ZvArena_Malloc(a, 8), nullptr);
    EXPECT_NE(a->current, second);
    EXPECT_EQ(a->current->size, 8192u);
    EXPECT_EQ(first->offset, before);
    ZvArena_Free(a);
}

TEST(Arena, SequencesAreZeroFilled) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvArena* a = ZvArena_New();
    asdl_seq* s = asdl_seq_new(5, a);
    asdl_int_seq* ints = asdl_int_seq_new(5, a);
    ASSERT_TRUE(s && ints);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(asdl_seq_GET(s, i), nullptr);
        EXPECT_EQ(ints->elements[i], 0);
    }
    EXPECT_EQ(asdl_seq_new(-1, a), nullptr);
    EXPECT_EQ(zvtest::take_error(), "MemoryError: ");
    ZvArena_Free(a);
}

TEST(Arena, OwnsTheObjectsHandedToIt) {
    ZvArena* a = ZvArena_New();
    ZvObject* s = ZvUnicodeUCS2_FromString("kept by the arena");
    ASSERT_NE(s, nullptr);
    Zv_INCREF(s);   // our own reference, to watch the arena's
    ASSERT_EQ(ZvArena_AddZvObject(a, s), 0);
    EXPECT_EQ(Zv_REFCNT(s), 2);
    ZvArena_Free(a);
    EXPECT_EQ(Zv_REFCNT(s), 1);
    Zv_DECREF(s);
}

TEST(AstConstructors, RequiredFields) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvArena* a = ZvArena_New();
    ZvObject* id = ZvUnicode_InternFromString("x");
    ASSERT_EQ(ZvArena_AddZvObject(a, id), 0);
    ZvAstExpr* x = _Zv_Name(id, Load, 1, 0, a);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->kind, Name_kind);
    EXPECT_EQ(x->lineno, 1);

    struct Refusal {
        bool made;
        const char* message;
    };
    const Refusal refusals[] = {
        {_Zv_Name(nullptr, static_cast<ZvAstExprContext>(0), 1, 0, a) != nullptr, "field id is required for Name"},
        {_Zv_Name(id, static_cast<ZvAstExprContext>(0), 1, 0, a) != nullptr, "field ctx is required for Name"},
        {_Zv_BinOp(x, static_cast<ZvAstOperator>(0), x, 1, 0, a) != nullptr, "field op is required for BinOp"},
        {_Zv_Expression(nullptr, a) != nullptr, "field body is required for Expression"},
        {_Zv_ImportFrom(nullptr, nullptr, 0, 1, 0, a) != nullptr, "field module is required for ImportFrom"},
        {_Zv_comprehension(nullptr, x, nullptr, a) != nullptr, "field target is required for comprehension"},
        {_Zv_FunctionDef(nullptr, nullptr, nullptr, nullptr, nullptr, 1, 0, a) != nullptr,
         "field name is required for FunctionDef"},
        {_Zv_AugAssign(x, static_cast<ZvAstOperator>(0), x, 1, 0, a) != nullptr, "field op is required for AugAssign"},
        {_Zv_keyword(id, nullptr, a) != nullptr, "field value is required for keyword"},
    };
    for (const Refusal& r : refusals) EXPECT_FALSE(r.made) << r.message;
    ZvErr_Clear();
    // One at a time: each reports its first missing field.
    EXPECT_EQ(_Zv_Name(nullptr, static_cast<ZvAstExprContext>(0), 1, 0, a), nullptr);
    EXPECT_EQ(zvtest::take_error(), "ValueError: field id is required for Name");
    EXPECT_EQ(_Zv_BinOp(x, static_cast<ZvAstOperator>(0), x, 1, 0, a), nullptr);
    EXPECT_EQ(zvtest::take_error(), "ValueError: field op is required for BinOp");
    EXPECT_EQ(_Zv_Expression(nullptr, a), nullptr);
    EXPECT_EQ(zvtest::take_error(), "ValueError: field body is required for Expression");
    EXPECT_EQ(_Zv_ImportFrom(nullptr, nullptr, 0, 1, 0, a), nullptr);
    EXPECT_EQ(zvtest::take_error(), "ValueError: field module is required for ImportFrom");
    EXPECT_EQ(_Zv_comprehension(nullptr, x, nullptr, a), nullptr);
    EXPECT_EQ(zvtest::take_error(), "ValueError: field target is required for comprehension");

    // Sequences, optional fields and plain ints are never required.
    EXPECT_NE(_Zv_Module(nullptr, a), nullptr);
    EXPECT_NE(_Zv_ImportFrom(id, nullptr, 0, 1, 0, a), nullptr);
    EXPECT_NE(_Zv_Return(nullptr, 1, 0, a), nullptr);
    EXPECT_NE(_Zv_Yield(nullptr, 1, 0, a), nullptr);
    EXPECT_NE(_Zv_Raise(nullptr, nullptr, 1, 0, a), nullptr);
    EXPECT_NE(_Zv_ExceptHandler(nullptr, nullptr, nullptr, 1, 0, a), nullptr);
    ZvAstStmt* p = _Zv_Pass(3, 4, a);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->kind, Pass_kind);
    EXPECT_EQ(p->col_offset, 4);
    EXPECT_EQ(zvtest::take_error(), "<none>");
    ZvArena_Free(a);
}

// The features of src's module, "features/last_line", or the error.
std::string future_of(const std::string& src, int start = 257) {
    ZvParseErrorInfo err;
    ZvNode* tree = ZvParser_ParseString(src.c_str(), &_ZvParser_Grammar, start, &err);
    if (!tree) return "PARSE " + std::to_string(err.error);
    ZvArena* arena = ZvArena_New();
    ZvAstMod* mod = ZvAST_FromNode(tree, nullptr, "<future>", arena);
    std::string out;
    if (!mod) {
        out = zvtest::take_error();
    } else {
        ZvFutureInfo* ff = ZvFuture_FromAST(mod, "<future>");
        if (ff) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%#x/%d", ff->features, ff->last_line);
            out = buf;
            ZvObject_Free(ff);
        } else {
            out = zvtest::take_error();
        }
    }
    ZvArena_Free(arena);
    ZvNode_Free(tree);
    return out;
}

TEST(Future, LeadingImports) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    EXPECT_EQ(future_of("'''doc'''\nfrom __future__ import division\nfrom __future__ import with_statement\n"),
              "0/3");
    EXPECT_EQ(future_of("from __future__ import legacy_not_equal, generators\nx = 1\n"), "0x40000/1");
    // a second string ends the leading run: the import after it is left to the compiler
    EXPECT_EQ(future_of("'a'\n'b'\nfrom __future__ import division\n"), "0/-1");
    EXPECT_EQ(future_of("x = 1\nfrom __future__ import braces\n"), "0/-1");
    EXPECT_EQ(future_of("a\n", 258), "0/-1");
    // (The location goes onto the exception through ZvErr_SyntaxLocation.)
    EXPECT_EQ(future_of("import os; from __future__ import division\n"),
              "SyntaxError: from __future__ imports must occur at the beginning of the file @1");
    EXPECT_EQ(future_of("from __future__ import braces\n"), "SyntaxError: not a chance @1");
    EXPECT_EQ(future_of("\nfrom __future__ import division, nosuch\n"),
              "SyntaxError: future feature nosuch is not defined @2");
}

}  // namespace

#include "ast_meta.hpp"

namespace {

// The generated node set against its description: kinds per type, numbering, layout.
TEST(AstRecords, NodeSetAndLayout) {
    using zv::astmeta::T;
    using zv::astmeta::type_of;
    EXPECT_EQ(type_of(T::mod).kind_count, 4);
    EXPECT_EQ(type_of(T::stmt).kind_count, 22);
    EXPECT_EQ(type_of(T::expr).kind_count, 24);
    EXPECT_EQ(type_of(T::slice).kind_count, 3);
    EXPECT_EQ(type_of(T::excepthandler).kind_count, 1);
    int products = 0, enums = 0;
    for (const auto& t : zv::astmeta::types) {
        if (t.is_enum) ++enums;
        else if (!t.is_sum && t.kinds) ++products;   // the built-in field types have no kinds
    }
    EXPECT_EQ(products, 5);
    EXPECT_EQ(enums, 5);
    EXPECT_EQ(Suite_kind, 4);
    EXPECT_EQ(Continue_kind, 22);
    EXPECT_EQ(Tuple_kind, 24);
    EXPECT_EQ(Index_kind, 3);
    EXPECT_EQ(Param, 6);
    EXPECT_EQ(FloorDiv, 12);
    EXPECT_EQ(USub, 4);
    EXPECT_EQ(NotIn, 10);
    EXPECT_EQ(Or, 2);
    // the kind first, the position after the union of every kind's fields
    EXPECT_EQ(offsetof(ZvAstStmt, kind), 0u);
    EXPECT_GE(offsetof(ZvAstStmt, lineno), offsetof(ZvAstStmt, v) + sizeof(ZvAstStmt::v));
    EXPECT_EQ(offsetof(ZvAstExpr, col_offset), offsetof(ZvAstExpr, lineno) + sizeof(int));
    EXPECT_EQ(offsetof(asdl_seq, elements), 8u);
    EXPECT_EQ(offsetof(asdl_int_seq, elements), 4u);
    // field order as described, e.g. arguments and ClassDef
    const auto& args = type_of(T::arguments).kinds[0];
    ASSERT_EQ(args.field_count, 8);
    EXPECT_STREQ(args.fields[7].name, "kw_defaults");
    EXPECT_TRUE(args.fields[7].optional);   // its elements may be NULL
    const auto& cls = type_of(T::stmt).kinds[ClassDef_kind - 1];
    ASSERT_EQ(cls.field_count, 7);
    EXPECT_STREQ(cls.fields[3].name, "starargs");
}

}  // namespace

#include <vector>

#include "ast_walk.hpp"

namespace {

// Counts records iteratively through the generic visitor; returns -1 when building failed.
long count_records(const std::string& src, long* deepest = nullptr) {
    ZvParseErrorInfo err;
    ZvNode* tree = ZvParser_ParseString(src.c_str(), &_ZvParser_Grammar, 257, &err);
    if (!tree) return -1;
    ZvArena* arena = ZvArena_New();
    ZvAstMod* mod = ZvAST_FromNode(tree, nullptr, "<walk>", arena);
    long count = -1;
    if (mod) {
        count = 0;
        std::vector<std::pair<zv::ast::NodeRef, long>> stack{{{zv::astmeta::T::mod, mod}, 1}};
        long max_depth = 0;
        while (!stack.empty()) {
            auto [n, depth] = stack.back();
            stack.pop_back();
            ++count;
            if (depth > max_depth) max_depth = depth;
            zv::ast::for_each_child(n, [&](zv::ast::NodeRef c) { stack.push_back({c, depth + 1}); });
        }
        if (deepest) *deepest = max_depth;
    }
    ZvArena_Free(arena);
    ZvNode_Free(tree);
    return count;
}

TEST(AstWalk, VisitsEveryRecordOnce) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // Module, Assign, Name x, BinOp, Num 1, Num 2
    EXPECT_EQ(count_records("x = 1 + 2\n"), 6);
    // Module, FunctionDef, arguments, arg a, arg b, Name int (its annotation), arg c, Num 1
    // (c's default), Return, Name a; the NULL default of b is skipped
    EXPECT_EQ(count_records("def f(a, *, b: int, c=1): return a\n"), 10);
    // Module, Expr, Compare, Name a, Name b, Name c (the ops are ints, not records)
    EXPECT_EQ(count_records("a < b < c\n"), 6);
    // a 50,000-term chain: as deep as it is long, walked without native recursion
    std::string sum = "x = 1";
    for (int i = 0; i < 50000; ++i) sum += "+1";
    long deepest = 0;
    EXPECT_EQ(count_records(sum + "\n", &deepest), 3 + 50000 * 2 + 1);
    EXPECT_EQ(deepest, 3 + 50000);
}

}  // namespace
