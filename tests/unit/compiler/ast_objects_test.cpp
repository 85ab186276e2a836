// Records -> node objects -> records again: the second tree must equal the first in kinds,
// fields and positions, for sources that reach every kind of node.
#include <gtest/gtest.h>

#include <string>

#include "ast_walk.hpp"
#include "compiler/ast_support.hpp"
#include "support/runtime.hpp"
#include "zv_parser.h"

namespace {

using zv::astmeta::T;

// The builder leaves empty sequences NULL where the conversion makes empty ones; both read
// as length 0, so the first tree gets empty sequences before the two are compared.
void fill_empty_sequences(T type, void* rec, ZvArena* arena) {
    // kind_of picks the field list of the kind this record has now, so the loop looks at just the
    // slots that are valid for that kind.
    const auto& k = zv::ast::kind_of(zv::ast::NodeRef{type, rec});
    for (int i = 0; i < k.field_count; ++i) {
        const auto& f = k.fields[i];
        // The field table gives byte offsets from the start of the record. The slot is read as a
        // plain pointer, which holds for sequence fields, the ones used below.
        void** slot = reinterpret_cast<void**>(static_cast<char*>(rec) + f.offset);
        // Sequences that exist are left alone. Comparison operators are held as ints in an
        // asdl_int_seq and other elements as pointers in an asdl_seq, so the empty sequence must
        // be made with the matching constructor.
        if (f.sequence && !*slot)
            *slot = f.type == T::cmpop ? static_cast<void*>(asdl_int_seq_new(0, arena))
                                       : static_cast<void*>(asdl_seq_new(0, arena));
    }
    // The recursion carries the fill down to nested records. The walker hands out const records,
    // and the cast is needed because their slots are written here.
    zv::ast::for_each_child(zv::ast::NodeRef{type, rec}, [&](zv::ast::NodeRef child) {
        fill_empty_sequences(child.type, const_cast<void*>(child.record), arena);
    });
}

// start is the grammar symbol given to the parser and mode goes to ZvAST_obj2mod. The two must
// agree: the table pairs 257 with 0, 258 with 1 and 256 with 2.
struct Case {
    const char* src;
    int start;
    int mode;
};

// The dump of the source's tree with positions, then of the tree after both conversions.
std::pair<std::string, std::string> both_ways(const Case& c) {
    ZvParseErrorInfo err;
    int flags = 0;
    ZvNode* tree =
        ZvParser_ParseStringFlagsFilenameEx(c.src, "<test>", &_ZvParser_Grammar, c.start, &err, &flags);
    // A source that does not parse gives a non-empty first string and an empty second one, so the
    // comparison in the test fails and shows the parser's status.
    if (!tree) return {"PARSE " + std::to_string(err.error), ""};
    ZvArena* arena = ZvArena_New();
    ZvAstMod* mod = ZvAST_FromNode(tree, nullptr, "<test>", arena);
    // The parse tree can go as soon as the records are built, since everything below reads the
    // records in the arena.
    ZvNode_Free(tree);
    if (mod) fill_empty_sequences(T::mod, mod, arena);
    std::string first = mod ? zvtest::dump_ast(mod, true) : zvtest::take_error();
    ZvObject* obj = mod ? ZvAST_mod2obj(mod) : nullptr;
    ZvArena_Free(arena);   // the objects own everything they hold
    if (!obj) return {first, zvtest::take_error()};
    ZvArena* second_arena = ZvArena_New();
    ZvAstMod* again = ZvAST_obj2mod(obj, second_arena, c.mode);
    // The objects are released before the second dump, so names and constants in the new records
    // must be kept alive by something other than obj.
    Zv_DECREF(obj);
    std::string second = again ? zvtest::dump_ast(again, true) : zvtest::take_error();
    ZvArena_Free(second_arena);
    return {first, second};
}

class RoundTrip : public ::testing::TestWithParam<Case> {};

TEST_P(RoundTrip, RecordsComeBackEqual) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    auto [first, second] = both_ways(GetParam());
    EXPECT_EQ(first, second) << "source: " << GetParam().src;
}

// The last two entries use the other start symbols, so the round trip also covers the roots they
// produce and not just the one for 257.
INSTANTIATE_TEST_SUITE_P(
    Sources, RoundTrip,
    ::testing::Values(
        Case{"@d\ndef f(a, b: int = 1, *args, c, d=2, **kw) -> r:\n    '''doc'''\n    return a\n", 257, 0},
        Case{"class C(B, *bs, metaclass=M, **kw):\n    x = 1\n", 257, 0},
        Case{"del a, b[0], c.d\nx = y = 1\nx += 2\na.b //= 3\nq[1:2, ...] **= 4\n", 257, 0},
        Case{"for i, *j in k:\n    continue\nelse:\n    break\nwhile t:\n    pass\nelse:\n    pass\n", 257, 0},
        Case{"if a:\n    pass\nelif b:\n    pass\nelse:\n    pass\nwith e as (v, w):\n    pass\n", 257, 0},
        Case{"try:\n    raise E from C\nexcept (A, B) as n:\n    raise\nexcept:\n    pass\nelse:\n    pass\n"
             "finally:\n    pass\n",
             257, 0},
        Case{"assert x, 'm'\nimport a.b as c, d\nfrom ..m import (e as f, g)\nfrom n import *\n", 257, 0},
        Case{"def g():\n    global a\n    nonlocal b\n    yield\n    yield a\n", 257, 0},
        Case{"x = a and b or not c\ny = -a + ~b * +c / d % e ** f << g >> h | i ^ j & k - l // m\n", 257, 0},
        Case{"z = lambda p, *q, r=1, **s: p if q else r\n", 257, 0},
        Case{"w = {1: 2, 3: 4}, {5, 6}, [x for x in y if x for z in x], {x for x in y}\n", 257, 0},
        Case{"v = {k: v for k, v in w}, (x for x in y), f(a, *b, c=d, **e)\n", 257, 0},
        Case{"u = a < b <= c == d != e > f >= g is h is not i in j not in k\n", 257, 0},
        Case{"t = 1, 2.5, 3j, 'str', b'bytes', ..., a.b.c, a[1], a[1:2:3], a[:, 1], a[...]\n", 257, 0},
        Case{"1 + 2 * x\n", 258, 1},
        Case{"x = 1\n", 256, 2}));

TEST(AstObjects, ConvertedTreesOwnTheirValues) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    // A null tree converts to None. The result is a new reference, which the next line gives back.
    EXPECT_EQ(ZvAST_mod2obj(nullptr), Zv_None);
    Zv_DECREF(Zv_None);
    EXPECT_EQ(ZvAST_Check(Zv_None), 0);
}

}  // namespace

namespace {

// Records that no builder makes, poked by hand: the converter refuses their values.
TEST(AstObjects, UnknownValuesOfRecordsAreSystemErrors) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    struct Poke {
        void (*set)(ZvAstExpr*);
        const char* message;
    };
    // Each poke spoils one int in an otherwise well-formed BinOp: first the operator, then the
    // kind of the node itself. Kinds and operators are numbered from 1, so 0 and 99 match none.
    const Poke pokes[] = {
        {[](ZvAstExpr* e) { e->v.BinOp.op = static_cast<ZvAstOperator>(99); }, "SystemError: unknown operator found"},
        {[](ZvAstExpr* e) { e->kind = static_cast<ZvAstExprKind>(0); }, "SystemError: unknown expr kind 0"},
    };
    for (const Poke& p : pokes) {
        ZvArena* arena = ZvArena_New();
        ZvObject* one = ZvLong_FromLong(1);
        // The arena takes over the reference to one, which is why it is not released in this
        // function.
        ASSERT_EQ(ZvArena_AddZvObject(arena, one), 0);
        ZvAstExpr* num = _Zv_Num(one, 1, 0, arena);
        // The same record serves as both operands, which is enough because only the outer node is
        // spoiled.
        ZvAstExpr* e = _Zv_BinOp(num, Add, num, 1, 0, arena);
        p.set(e);
        ZvAstMod* mod = _Zv_Expression(e, arena);
        ZvObject* obj = ZvAST_mod2obj(mod);
        EXPECT_EQ(obj, nullptr);
        // take_error also clears the exception, so the next poke starts with none pending.
        EXPECT_EQ(zvtest::take_error(), p.message);
        // EXPECT_EQ does not stop the test, so obj may be non-null here if the conversion wrongly
        // succeeded.
        Zv_XDECREF(obj);
        ZvArena_Free(arena);
    }
}

}  // namespace
