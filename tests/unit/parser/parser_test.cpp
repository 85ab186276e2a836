// The parser and the parse driver: trees for each start symbol, stuck states and their
// expected token, the stack limit, end-of-input adjustments, legacy not-equal mode and the
// parse-error record; and the node capacity rule.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "graminit.hpp"
#include "zv_errors.h"
#include "zv_mem.h"
#include "zv_parser.h"

namespace {

ZvGrammar* g = &_ZvParser_Grammar;

// Chains of single-child nonterminals collapse to their innermost node; a token shows its
// text, or its name when the text is empty.
std::string render(const ZvNode* n) {
    // Types from 256 up are nonterminals, those below are tokens. A NEWLINE with empty text shows
    // as its token name, which is why the expected trees spell out NEWLINE and DEDENT.
    if (n->type < 256) {
        if (n->text && n->text[0]) return n->text;
        return _ZvParser_TokenNames[n->type];
    }
    // encoding_decl is kept out of the collapse even with one child, because its text holds the
    // encoding name and would be lost. For pass at single_input the outer node has one child, so
    // the result is just simple_stmt(pass NEWLINE).
    if (n->child_count == 1 && n->type != zv::sym::encoding_decl) return render(&n->children[0]);
    std::string out = ZvGrammar_FindDFA(g, n->type)->name;
    if (n->type == zv::sym::encoding_decl) out += std::string("[") + n->text + "]";
    out += "(";
    for (int i = 0; i < n->child_count; ++i) {
        if (i) out += ' ';
        out += render(&n->children[i]);
    }
    return out + ")";
}

struct Parsed {
    std::string tree;   // empty on failure
    // Its text is left for the caller to release with ZvObject_Free; parse does not free it.
    ZvParseErrorInfo err;
    int flags_out;
};

Parsed parse(const char* src, int start, int flags = 0) {
    Parsed p{};
    // The driver takes the flags by pointer and may change them, so a local copy goes in and its
    // final value comes out in flags_out.
    int f = flags;
    ZvNode* n = ZvParser_ParseStringFlagsFilenameEx(src, "<test>", g, start, &p.err, &f);
    p.flags_out = f;
    if (n) {
        p.tree = render(n);
        ZvNode_Free(n);
    }
    // A failed parse may leave an exception pending; it is cleared here so that it does not carry
    // over to the next parse.
    if (ZvErr_Occurred()) ZvErr_Clear();
    return p;
}

std::string parse_tree(const char* src, int start = zv::sym::file_input, int flags = 0) {
    Parsed p = parse(src, start, flags);
    ZvObject_Free(p.err.text);
    if (p.tree.empty()) return "error " + std::to_string(p.err.error);
    return p.tree;
}

struct TreeCase {
    const char* src;
    int start;
    const char* tree;
};

class Trees : public ::testing::TestWithParam<TreeCase> {};

TEST_P(Trees, Shape) {
    EXPECT_EQ(parse_tree(GetParam().src, GetParam().start), GetParam().tree) << GetParam().src;
}

// At single_input a simple statement ends the parse at its own NEWLINE and a compound one at the
// extra NEWLINE of the blank line, so neither tree has an ENDMARKER.
INSTANTIATE_TEST_SUITE_P(
    Parser, Trees,
    ::testing::Values(
        TreeCase{"", zv::sym::file_input, "ENDMARKER"},
        // The end of input after any token becomes a NEWLINE first: with a final newline
        // that is an empty line, without one it ends the last statement.
        TreeCase{"x = 1\n", zv::sym::file_input,
                 "file_input(simple_stmt(expr_stmt(x = 1) NEWLINE) NEWLINE ENDMARKER)"},
        TreeCase{"x = 1", zv::sym::file_input, "file_input(simple_stmt(expr_stmt(x = 1) NEWLINE) ENDMARKER)"},
        TreeCase{"a + b * c", zv::sym::eval_input,
                 "eval_input(arith_expr(a + term(b * c)) NEWLINE ENDMARKER)"},
        TreeCase{"a\n\n", zv::sym::eval_input, "eval_input(a NEWLINE NEWLINE ENDMARKER)"},
        TreeCase{"pass\n", zv::sym::single_input, "simple_stmt(pass NEWLINE)"},
        TreeCase{"if a:\n  b\n\n", zv::sym::single_input,
                 "single_input(if_stmt(if a : suite(NEWLINE INDENT simple_stmt(b NEWLINE) DEDENT)) NEWLINE)"},
        // Two open blocks at the end of text without newline: a NEWLINE and two DEDENTs
        // (after which the end of input is once more a NEWLINE).
        TreeCase{"if a:\n  if b:\n    c", zv::sym::file_input,
                 "file_input(if_stmt(if a : suite(NEWLINE INDENT if_stmt(if b : suite(NEWLINE INDENT "
                 "simple_stmt(c NEWLINE) DEDENT)) DEDENT)) NEWLINE ENDMARKER)"},
        TreeCase{"f(*a, b=1, **k)\n", zv::sym::file_input,
                 "file_input(simple_stmt(power(f trailer(( arglist(* a , argument(b = 1) , ** k) ))) "
                 "NEWLINE) NEWLINE ENDMARKER)"},
        TreeCase{"None\n", zv::sym::eval_input, "eval_input(None NEWLINE NEWLINE ENDMARKER)"},
        TreeCase{"# coding: utf-8\nx\n", zv::sym::file_input,
                 "encoding_decl[utf-8](file_input(simple_stmt(x NEWLINE) NEWLINE ENDMARKER))"}));

struct FailCase {
    const char* src;
    int start;
    int error;
};

class Refused : public ::testing::TestWithParam<FailCase> {};

TEST_P(Refused, WithStatus) {
    EXPECT_EQ(parse_tree(GetParam().src, GetParam().start), "error " + std::to_string(GetParam().error))
        << GetParam().src;
}

// The statuses come from two stages: bad numbers and unclosed strings are refused by the tokenizer
// and keep its status, while tokens that do not fit the grammar give PARSE_SYNTAX_ERROR. The $
// becomes an OP token, for which the grammar has no label.
INSTANTIATE_TEST_SUITE_P(
    Parser, Refused,
    ::testing::Values(
        FailCase{"", zv::sym::eval_input, PARSE_END_OF_FILE},
        FailCase{"x = = 1", zv::sym::file_input, PARSE_SYNTAX_ERROR},
        FailCase{"if = 1\n", zv::sym::file_input, PARSE_SYNTAX_ERROR},
        FailCase{"x $ y\n", zv::sym::file_input, PARSE_SYNTAX_ERROR},
        FailCase{"a <> b\n", zv::sym::file_input, PARSE_SYNTAX_ERROR},
        FailCase{"x = 0777\n", zv::sym::file_input, PARSE_BAD_TOKEN},
        FailCase{"s = 'abc\n", zv::sym::file_input, PARSE_EOL_IN_STRING},
        FailCase{"def f(:\n", zv::sym::file_input, PARSE_SYNTAX_ERROR},
        FailCase{"x = 1\n  y = 2\n", zv::sym::file_input, PARSE_SYNTAX_ERROR},
        FailCase{"a b\n", zv::sym::eval_input, PARSE_SYNTAX_ERROR},
        // A blank line of a string is no statement at single_input (only at the prompt),
        // and a failure on a first line that reached the end of input reads as its end.
        FailCase{"\n", zv::sym::single_input, PARSE_END_OF_FILE},
        FailCase{"a b", zv::sym::eval_input, PARSE_END_OF_FILE}));

TEST(ParseDriver, ErrorRecordOfAStringInput) {
    Parsed p = parse("x = = 1", zv::sym::file_input);
    EXPECT_EQ(p.err.error, PARSE_SYNTAX_ERROR);
    EXPECT_STREQ(p.err.filename, "<test>");
    EXPECT_EQ(p.err.line, 1);
    EXPECT_EQ(p.err.offset, 5);
    ASSERT_NE(p.err.text, nullptr);
    EXPECT_STREQ(p.err.text, "x = = 1");
    EXPECT_EQ(p.err.token, EQUAL);
    // Released before p is assigned again, since the next result overwrites the pointer.
    ZvObject_Free(p.err.text);

    p = parse("a = 1\nb = (1,\n  2 3)\n", zv::sym::file_input);
    EXPECT_EQ(p.err.error, PARSE_SYNTAX_ERROR);
    EXPECT_EQ(p.err.line, 3);
    // The text runs from the first line of the token's statement line to the current one.
    ASSERT_NE(p.err.text, nullptr);
    EXPECT_STREQ(p.err.text, "  2 3)\n");
    EXPECT_EQ(p.err.token, NUMBER);
    ZvObject_Free(p.err.text);

    p = parse("", zv::sym::eval_input);
    EXPECT_EQ(p.err.error, PARSE_END_OF_FILE);
    EXPECT_EQ(p.err.line, 0);
    ZvObject_Free(p.err.text);
}

TEST(ParseDriver, LegacyNotEqualMode) {
    EXPECT_EQ(parse_tree("a != b"), "file_input(simple_stmt(comparison(a != b) NEWLINE) ENDMARKER)");
    // 14 is PARSE_SYNTAX_ERROR, the status this same source gives in the Refused cases.
    EXPECT_EQ(parse_tree("a <> b\n"), "error 14");
    // The flag swaps the two spellings rather than adding one: <> is taken and != is refused.
    EXPECT_EQ(parse_tree("a <> b", zv::sym::file_input, PARSE_FLAG_LEGACY_NOT_EQUAL),
              "file_input(simple_stmt(comparison(a <> b) NEWLINE) ENDMARKER)");
    EXPECT_EQ(parse_tree("a != b\n", zv::sym::file_input, PARSE_FLAG_LEGACY_NOT_EQUAL), "error 14");
    Parsed p = parse("a <> b\n", zv::sym::file_input, PARSE_FLAG_LEGACY_NOT_EQUAL);
    EXPECT_EQ(p.flags_out, CODE_FUTURE_LEGACY_NOT_EQUAL);
    p = parse("a != b\n", zv::sym::file_input, 0);
    EXPECT_EQ(p.flags_out, 0);
    ZvObject_Free(p.err.text);
}

TEST(ParseDriver, NoImpliedDedent) {
    // The source stops inside two blocks, without a newline. By default the driver supplies the
    // DEDENT tokens; with the flag the blocks stay open and the end of input is an error.
    const char* src = "if a:\n  if b:\n    c";
    EXPECT_NE(parse_tree(src), "error 14");
    EXPECT_EQ(parse_tree(src, zv::sym::file_input, PARSE_FLAG_NO_IMPLIED_DEDENT), "error 14");
}

TEST(ParseDriver, PositionsInTheTree) {
    ZvParseErrorInfo err;
    ZvNode* n = ZvParser_ParseString("a\nif b:\n    c\n", g, zv::sym::file_input, &err);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->line, 0);   // a root made by ZvNode_New
    const ZvNode* if_stmt = &n->children[1].children[0].children[0];
    ASSERT_EQ(if_stmt->type, zv::sym::if_stmt);
    EXPECT_EQ(if_stmt->line, 2);
    EXPECT_EQ(if_stmt->column, 0);
    const ZvNode* suite = &if_stmt->children[3];
    ASSERT_EQ(suite->type, zv::sym::suite);
    EXPECT_EQ(suite->children[1].type, INDENT);
    // INDENT has no text in the source to point at, so its column is -1.
    EXPECT_EQ(suite->children[1].column, -1);
    const ZvNode* c = &suite->children[2];
    EXPECT_EQ(c->line, 3);
    EXPECT_EQ(c->column, 4);
    ZvNode_Free(n);
}

// Feeds tokens straight to a parser; returns the last status.
int feed(ZvParserState* ps, std::initializer_list<std::pair<int, const char*>> toks, int* expected) {
    int r = PARSE_OK;
    for (auto [type, text] : toks) {
        size_t len = std::strlen(text);
        // The tree frees its texts with its nodes, so the literal is copied to the heap together
        // with its ending NUL.
        char* s = static_cast<char*>(ZvObject_Malloc(len + 1));
        std::memcpy(s, text, len + 1);
        r = ZvParser_AddToken(ps, type, s, 1, 0, expected);
        if (r != PARSE_OK) {
            // On PARSE_OK and PARSE_DONE the text belongs to the tree; on other statuses it stays
            // with the caller. Freeing it after PARSE_DONE would free it twice.
            if (r != PARSE_DONE) ZvObject_Free(s);
            break;
        }
    }
    return r;
}

TEST(Parser, StuckStatesReportTheOnlyExpectedToken) {
    struct Case {
        std::initializer_list<std::pair<int, const char*>> toks;
        int expected;
    };
    // When NEWLINE arrives after if x, the stuck statement can go on only with a colon; after the
    // colon and NEWLINE, only with INDENT. Past an open parenthesis many tokens would fit, so
    // there is no single answer and expected is -1.
    Case cases[] = {
        {{{NAME, "if"}, {NAME, "x"}, {NEWLINE, ""}}, COLON},
        {{{NAME, "if"}, {NAME, "x"}, {COLON, ":"}, {NEWLINE, ""}, {NAME, "y"}}, INDENT},
        {{{NAME, "x"}, {EQUAL, "="}, {LPAR, "("}, {NEWLINE, ""}}, -1},
    };
    for (const Case& c : cases) {
        ZvParserState* ps = ZvParser_New(g, zv::sym::file_input);
        // An arbitrary start value, so that a result the parser did not write would show.
        int expected = 12345;
        EXPECT_EQ(feed(ps, c.toks, &expected), PARSE_SYNTAX_ERROR);
        EXPECT_EQ(expected, c.expected);
        ZvParser_Delete(ps);
    }
}

TEST(Parser, TokensWithoutALabel) {
    ZvParserState* ps = ZvParser_New(g, zv::sym::file_input);
    int expected = 12345;
    EXPECT_EQ(feed(ps, {{OP, "$"}}, &expected), PARSE_SYNTAX_ERROR);
    EXPECT_EQ(expected, 12345);   // untouched: the token has no label at all
    ZvParser_Delete(ps);
    ps = ZvParser_New(g, zv::sym::file_input);
    // The word if has its own keyword label, and after a dot a plain name is needed, so x.if is
    // refused.
    EXPECT_EQ(feed(ps, {{NAME, "x"}, {DOT, "."}, {NAME, "if"}}, nullptr), PARSE_SYNTAX_ERROR);
    ZvParser_Delete(ps);
    ps = ZvParser_New(g, zv::sym::file_input);
    EXPECT_EQ(feed(ps, {{ENDMARKER, ""}}, nullptr), PARSE_DONE);
    ZvParser_Delete(ps);
}

std::string nested_parens(int n) {
    return "x = " + std::string(static_cast<size_t>(n), '(') + "a" +
           std::string(static_cast<size_t>(n), ')') + "\n";
}

TEST(Parser, StackLimit) {
    // 92 levels fit and 93 overflow. The border depends on the parser's stack size and on how many
    // nonterminals one parenthesis level opens, so it can move when either changes.
    EXPECT_EQ(parse_tree(nested_parens(92).c_str()).rfind("file_input(", 0), 0u);
    testing::internal::CaptureStderr();
    std::string deep = parse_tree(nested_parens(93).c_str());
    std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(deep, "error " + std::to_string(PARSE_NO_MEMORY));
    EXPECT_EQ(said, "s_push: parser stack overflow\n");
}

TEST(Node, ChildrenGrowAndKeepTheirContents) {
    ZvNode* root = ZvNode_New(zv::sym::file_input);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(root->children, nullptr);
    for (int i = 0; i < 600; ++i) {
        // The node takes over the text, so it comes from ZvObject_Malloc. Twelve bytes hold the
        // longest 32-bit int, eleven characters with its sign, and the NUL.
        char* text = static_cast<char*>(ZvObject_Malloc(12));
        std::snprintf(text, 12, "%d", i);
        ASSERT_EQ(ZvNode_AddChild(root, NAME, text, i, i % 7), 0);
    }
    ASSERT_EQ(root->child_count, 600);
    for (int i = 0; i < 600; ++i) {
        EXPECT_EQ(std::atoi(root->children[i].text), i);
        EXPECT_EQ(root->children[i].line, i);
        EXPECT_EQ(root->children[i].column, i % 7);
    }
    // Gives one child a child of its own, so that ZvNode_Free has a second level to release. root
    // must not grow while this pointer into its array is in use.
    ASSERT_EQ(ZvNode_AddChild(&root->children[3], zv::sym::atom, nullptr, 1, 1), 0);
    ZvNode_Free(root);
    ZvNode_Free(nullptr);
}

TEST(Node, TooManyChildren) {
    ZvNode* root = ZvNode_New(zv::sym::file_input);
    // Pretends the node is full. No array stands behind the count, so the refusal has to come
    // before the children are touched.
    root->child_count = INT_MAX;
    EXPECT_EQ(ZvNode_AddChild(root, NAME, nullptr, 1, 0), PARSE_TOO_MANY_CHILDREN);
    // Restored before the free, which would otherwise walk over children that do not exist.
    root->child_count = 0;
    ZvNode_Free(root);
}

}  // namespace
