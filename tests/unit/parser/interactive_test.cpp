// Interactive input: statements read from the terminal's standard input through the line
// reader, one statement per parse, with the primary and continuation prompts.
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "compiler/ast_support.hpp"
#include "support/runtime.hpp"
#include "zv_parser.h"

namespace {

// Standard input reads text for the lifetime of the guard.
class StdinFrom {
public:
    explicit StdinFrom(const std::string& text) {
        FILE* f = std::tmpfile();
        std::fwrite(text.data(), 1, text.size(), f);
        std::fflush(f);
        saved_ = dup(0);
        dup2(fileno(f), 0);
        lseek(0, 0, SEEK_SET);
        std::fclose(f);
        __fpurge(stdin);
        clearerr(stdin);
    }
    ~StdinFrom() {
        dup2(saved_, 0);
        close(saved_);
        __fpurge(stdin);
        clearerr(stdin);
    }

private:
    int saved_;
};

// Parses one interactive statement; its AST dump, or "ERR<status>".
std::string one_statement(std::string* prompts) {
    zvtest::StderrCapture cap;
    ZvParseErrorInfo err;
    ZvNode* tree = ZvParser_ParseFile(stdin, "<stdin>", &_ZvParser_Grammar, 256, ">>> ", "... ", &err);
    std::string out;
    if (!tree) {
        out = "ERR" + std::to_string(err.error);
        if (err.text) ZvObject_Free(err.text);
    } else {
        ZvArena* arena = ZvArena_New();
        ZvAstMod* mod = ZvAST_FromNode(tree, nullptr, "<stdin>", arena);
        out = mod ? zvtest::dump_ast(mod, true) : zvtest::take_error();
        ZvArena_Free(arena);
        ZvNode_Free(tree);
    }
    *prompts = cap.text();
    return out;
}

TEST(Interactive, StatementsWithPrompts) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    StdinFrom in("if a:\n  b\n\n\nx = 1\n");
    std::string prompts;
    // the empty line ends the compound statement at the prompt
    EXPECT_EQ(one_statement(&prompts), "Interactive([If(Name('a', Load)@1:3, [Expr(Name('b', Load)@2:2)@2:2], None)@1:0])");
    EXPECT_EQ(prompts, ">>> ... ... ");
    // an empty line alone is a statement that does nothing
    EXPECT_EQ(one_statement(&prompts), "Interactive([Pass@0:0])");
    EXPECT_EQ(prompts, ">>> ");
    EXPECT_EQ(one_statement(&prompts), "Interactive([Assign([Name('x', Store)@1:0], Num(1)@1:4)@1:0])");
    // end of input at the prompt
    EXPECT_EQ(one_statement(&prompts), "ERR" + std::to_string(PARSE_END_OF_FILE));
    EXPECT_EQ(prompts, ">>> \n");
}

}  // namespace
