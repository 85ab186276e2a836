// Token streams of small sources: kinds and texts, indentation, numbers, strings, errors,
// coding declarations and stream input.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <string>

#include "tokenizer.hpp"
#include "support/runtime.hpp"
#include "zv_parser.h"

namespace {

const char* token_name(int t) { return _ZvParser_TokenNames[t]; }

// "NAME:x EQUAL:= ..." for every token up to ENDMARKER or the first ERRORTOKEN, which
// shows as "ERR<done>". INDENT, DEDENT and ENDMARKER carry no text.
std::string render(ZvTokenizerState* tok) {
    std::string out;
    for (int guard = 0; guard < 1000; ++guard) {
        char *a = nullptr, *b = nullptr;
        int t = ZvTokenizer_Get(tok, &a, &b);
        if (!out.empty()) out += ' ';
        if (t == ERRORTOKEN) {
            out += "ERR" + std::to_string(tok->done);
            break;
        }
        out += token_name(t);
        if (a && b) out += ":" + std::string(a, static_cast<size_t>(b - a));
        if (t == ENDMARKER) break;
    }
    return out;
}

std::string tokens(const char* src) {
    ZvTokenizerState* tok = ZvTokenizer_FromUTF8(src);
    EXPECT_NE(tok, nullptr);
    if (!tok) return "<no tokenizer>";
    std::string s = render(tok);
    ZvTokenizer_Free(tok);
    return s;
}

// Runs a source through a C stream, as a file would be read.
std::string stream_tokens(const std::string& src, std::string* encoding = nullptr) {
    FILE* fp = fmemopen(const_cast<char*>(src.data()), src.size(), "r");
    EXPECT_NE(fp, nullptr);
    ZvTokenizerState* tok = ZvTokenizer_FromFile(fp, nullptr, nullptr, nullptr);
    std::string s = render(tok);
    if (encoding) *encoding = tok->encoding ? tok->encoding : "<none>";
    ZvTokenizer_Free(tok);
    std::fclose(fp);
    if (ZvErr_Occurred()) ZvErr_Clear();   // the decoding failures leave a SyntaxError
    return s;
}

struct TokenCase {
    const char* src;
    const char* expected;
};

class TokenStream : public ::testing::TestWithParam<TokenCase> {};

TEST_P(TokenStream, Renders) {
    EXPECT_EQ(tokens(GetParam().src), GetParam().expected) << "source: " << GetParam().src;
}

INSTANTIATE_TEST_SUITE_P(
    Tokenizer, TokenStream,
    ::testing::Values(
        TokenCase{"", "ENDMARKER"},
        TokenCase{"x = 1\n", "NAME:x EQUAL:= NUMBER:1 NEWLINE: ENDMARKER"},
        // No final newline: the tokenizer leaves the NEWLINE to the driver.
        TokenCase{"x", "NAME:x ENDMARKER"},
        TokenCase{"x  # note\n", "NAME:x NEWLINE:# note ENDMARKER"},
        // Blank and comment-only lines yield nothing.
        TokenCase{"\n   \n  # c\nx\n", "NAME:x NEWLINE: ENDMARKER"},
        TokenCase{"if a:\n    b\n    c\nd\n",
                  "NAME:if NAME:a COLON:: NEWLINE: INDENT NAME:b NEWLINE: NAME:c NEWLINE: "
                  "DEDENT NAME:d NEWLINE: ENDMARKER"},
        TokenCase{"if a:\n  if b:\n    c\n",
                  "NAME:if NAME:a COLON:: NEWLINE: INDENT NAME:if NAME:b COLON:: NEWLINE: "
                  "INDENT NAME:c NEWLINE: DEDENT DEDENT ENDMARKER"},
        // Inside brackets newlines and indentation do not count.
        TokenCase{"f(a,\n      b)\n",
                  "NAME:f LPAR:( NAME:a COMMA:, NAME:b RPAR:) NEWLINE: ENDMARKER"},
        TokenCase{"x = 1 + \\\n    2\n",
                  "NAME:x EQUAL:= NUMBER:1 PLUS:+ NUMBER:2 NEWLINE: ENDMARKER"},
        TokenCase{"a <> b != c\n",
                  "NAME:a NOTEQUAL:<> NAME:b NOTEQUAL:!= NAME:c NEWLINE: ENDMARKER"},
        TokenCase{"a **= b //= c <<= d >>= e ... f -> g\n",
                  "NAME:a DOUBLESTAREQUAL:**= NAME:b DOUBLESLASHEQUAL://= NAME:c "
                  "LEFTSHIFTEQUAL:<<= NAME:d RIGHTSHIFTEQUAL:>>= NAME:e ELLIPSIS:... NAME:f "
                  "RARROW:-> NAME:g NEWLINE: ENDMARKER"},
        TokenCase{"a.b..c\n", "NAME:a DOT:. NAME:b DOT:. DOT:. NAME:c NEWLINE: ENDMARKER"},
        TokenCase{"@d\n", "AT:@ NAME:d NEWLINE: ENDMARKER"},
        TokenCase{"$\n", "OP:$ NEWLINE: ENDMARKER"},
        TokenCase{"? !\n", "OP:? OP:! NEWLINE: ENDMARKER"},
        // String prefixes: b, r, br in either case; rb is a name then a string.
        TokenCase{"b'x' R\"y\" BR'z' rb'w'\n",
                  "STRING:b'x' STRING:R\"y\" STRING:BR'z' NAME:rb STRING:'w' NEWLINE: "
                  "ENDMARKER"},
        TokenCase{"'' \"\" '\\'' 'a\\\nb'\n",
                  "STRING:'' STRING:\"\" STRING:'\\'' STRING:'a\\\nb' NEWLINE: ENDMARKER"},
        TokenCase{"'''a\n'b''\"''' x\n",
                  "STRING:'''a\n'b''\"''' NAME:x NEWLINE: ENDMARKER"},
        // Hex, octal and binary digits end where their digits do.
        TokenCase{"0x1fg 0o17 0B101\n",
                  "NUMBER:0x1f NAME:g NUMBER:0o17 NUMBER:0B101 NEWLINE: ENDMARKER"},
        // A closing bracket at the start drives the level below zero; NEWLINE still comes.
        TokenCase{")\nx\n", "RPAR:) NEWLINE: NAME:x NEWLINE: ENDMARKER"}));

struct NumberCase {
    const char* src;
    int done;   // 0: a single NUMBER token with the whole text
};

class Numbers : public ::testing::TestWithParam<NumberCase> {};

TEST_P(Numbers, RecognisedOrRefused) {
    const NumberCase& c = GetParam();
    std::string expect = c.done ? "ERR" + std::to_string(c.done)
                                : "NUMBER:" + std::string(c.src) + " NEWLINE: ENDMARKER";
    std::string src = std::string(c.src) + "\n";
    EXPECT_EQ(tokens(src.c_str()), expect) << c.src;
}

INSTANTIATE_TEST_SUITE_P(
    Tokenizer, Numbers,
    ::testing::Values(NumberCase{"0777", PARSE_BAD_TOKEN}, NumberCase{"0x", PARSE_BAD_TOKEN},
                      NumberCase{"0o8", PARSE_BAD_TOKEN}, NumberCase{"0b2", PARSE_BAD_TOKEN},
                      NumberCase{"1e+", PARSE_BAD_TOKEN}, NumberCase{"1e", PARSE_BAD_TOKEN},
                      NumberCase{"00", 0}, NumberCase{"0", 0}, NumberCase{"0.5", 0},
                      NumberCase{"0e5", 0}, NumberCase{"09.5", 0}, NumberCase{"0j", 0},
                      NumberCase{"1E-3J", 0}, NumberCase{".5", 0}, NumberCase{"1.", 0},
                      NumberCase{"123", 0}, NumberCase{"0XfF", 0},
                      NumberCase{"3.14e+10j", 0}, NumberCase{"007e1", 0}, NumberCase{"08j", 0}));

TEST(Tokenizer, UnderscoreEndsANumber) {
    EXPECT_EQ(tokens("1_000\n"), "NUMBER:1 NAME:_000 NEWLINE: ENDMARKER");
}

struct ErrorCase {
    const char* src;
    int done;
};

class Errors : public ::testing::TestWithParam<ErrorCase> {};

TEST_P(Errors, StopWithStatus) {
    std::string out = tokens(GetParam().src);
    std::string tail = "ERR" + std::to_string(GetParam().done);
    ASSERT_GE(out.size(), tail.size()) << out;
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << GetParam().src << " -> " << out;
}

INSTANTIATE_TEST_SUITE_P(
    Tokenizer, Errors,
    ::testing::Values(
        ErrorCase{"'abc\n", PARSE_EOL_IN_STRING}, ErrorCase{"'abc", PARSE_EOL_IN_STRING},
        ErrorCase{"'''abc\n\n", PARSE_EOF_IN_TRIPLE}, ErrorCase{"x = \\ \n", PARSE_BAD_CONTINUATION},
        // One tab gives column 8 but alternate column 1; eight spaces give 8 and 8.
        ErrorCase{"if a:\n\tb\n        c\n", PARSE_TABS_SPACES},
        ErrorCase{"if a:\n        b\n\tc\n", PARSE_TABS_SPACES},
        ErrorCase{"if a:\n    b\n  c\n", PARSE_BAD_DEDENT}));

TEST(Tokenizer, AfterAFailureEveryCallIsAnError) {
    ZvTokenizerState* tok = ZvTokenizer_FromUTF8("'abc\nx\n");
    char *a, *b;
    EXPECT_EQ(ZvTokenizer_Get(tok, &a, &b), ERRORTOKEN);
    EXPECT_EQ(tok->done, PARSE_EOL_IN_STRING);
    EXPECT_EQ(ZvTokenizer_Get(tok, &a, &b), ERRORTOKEN);
    EXPECT_EQ(tok->done, PARSE_EOL_IN_STRING);
    ZvTokenizer_Free(tok);
}

TEST(Tokenizer, TabsThatAgreeBothWaysAreAccepted) {
    EXPECT_EQ(tokens("if a:\n\tb\n\tc\n"),
              "NAME:if NAME:a COLON:: NEWLINE: INDENT NAME:b NEWLINE: NAME:c NEWLINE: DEDENT "
              "ENDMARKER");
}

std::string nested_blocks(int levels) {
    std::string src;
    for (int i = 0; i < levels; ++i) src += std::string(static_cast<size_t>(i), ' ') + "if x:\n";
    src += std::string(static_cast<size_t>(levels), ' ') + "pass\n";
    return src;
}

TEST(Tokenizer, IndentationDepthLimit) {
    std::string ok = tokens(nested_blocks(99).c_str());
    EXPECT_EQ(ok.substr(ok.size() - 9), "ENDMARKER");
    std::string deep = tokens(nested_blocks(100).c_str());
    EXPECT_EQ(deep.substr(deep.size() - 5), "ERR" + std::to_string(PARSE_TOO_DEEP));
}

TEST(Tokenizer, PositionsAndLines) {
    ZvTokenizerState* tok = ZvTokenizer_FromUTF8("a\n  bb = 'x'\n");
    char *a, *b;
    ASSERT_EQ(ZvTokenizer_Get(tok, &a, &b), NAME);
    ASSERT_EQ(ZvTokenizer_Get(tok, &a, &b), NEWLINE);
    ASSERT_EQ(ZvTokenizer_Get(tok, &a, &b), INDENT);
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    ASSERT_EQ(ZvTokenizer_Get(tok, &a, &b), NAME);
    EXPECT_EQ(tok->lineno, 2);
    EXPECT_EQ(a - tok->line_start, 2);
    EXPECT_EQ(b - a, 2);
    ASSERT_EQ(ZvTokenizer_Get(tok, &a, &b), EQUAL);
    EXPECT_EQ(a - tok->line_start, 5);
    ZvTokenizer_Free(tok);
}

TEST(Tokenizer, OperatorTables) {
    EXPECT_EQ(ZvToken_OneChar('@'), AT);
    EXPECT_EQ(ZvToken_OneChar('|'), VBAR);
    EXPECT_EQ(ZvToken_OneChar('$'), OP);
    EXPECT_EQ(ZvToken_TwoChars('<', '>'), NOTEQUAL);
    EXPECT_EQ(ZvToken_TwoChars('!', '='), NOTEQUAL);
    EXPECT_EQ(ZvToken_TwoChars('|', '='), VBAREQUAL);
    EXPECT_EQ(ZvToken_TwoChars('-', '>'), RARROW);
    EXPECT_EQ(ZvToken_TwoChars('!', '!'), OP);
    EXPECT_EQ(ZvToken_ThreeChars('.', '.', '.'), ELLIPSIS);
    EXPECT_EQ(ZvToken_ThreeChars('*', '*', '='), DOUBLESTAREQUAL);
    EXPECT_EQ(ZvToken_ThreeChars('<', '<', '<'), OP);
}

// ---- Source decoding ------------------------------------------------------------------

struct DeclCase {
    const char* src;
    const char* encoding;   // "<none>" when nothing is declared
};

class CodingDeclaration : public ::testing::TestWithParam<DeclCase> {};

TEST_P(CodingDeclaration, Found) {
    std::string enc;
    stream_tokens(GetParam().src, &enc);
    EXPECT_EQ(enc, GetParam().encoding) << GetParam().src;
}

INSTANTIATE_TEST_SUITE_P(
    Tokenizer, CodingDeclaration,
    ::testing::Values(
        DeclCase{"# coding=utf-8\nx\n", "utf-8"},
        DeclCase{"# vim: set fileencoding=UTF-8-unix :\n", "utf-8"},
        DeclCase{"#!/bin/sh\n# -*- coding: utf_8 -*-\nx\n", "utf-8"},
        DeclCase{"# coding: \nx\n", "<none>"},
        DeclCase{"x = 1 # coding: utf-8\n", "<none>"},
        DeclCase{"\n\n# coding: utf-8\n", "<none>"},
        DeclCase{"\xEF\xBB\xBFx\n", "utf-8"}));

TEST(Tokenizer, NormalisedNamesInStrings) {
    // Declarations of other encodings switch the string to a conversion; these stay.
    ZvTokenizerState* tok = ZvTokenizer_FromString("# -*- coding: UTF_8 -*-\nx\n");
    ASSERT_NE(tok, nullptr);
    EXPECT_STREQ(tok->encoding, "utf-8");
    ZvTokenizer_Free(tok);
    // Without a newline the string is not examined.
    tok = ZvTokenizer_FromString("# coding: latin-1");
    ASSERT_NE(tok, nullptr);
    EXPECT_EQ(tok->encoding, nullptr);
    EXPECT_EQ(render(tok), "ENDMARKER");
    ZvTokenizer_Free(tok);
}

TEST(Tokenizer, ByteOrderMarkIsConsumedOnlyWhole) {
    EXPECT_EQ(stream_tokens("\xEF\xBB\xBFx\n"), "NAME:x NEWLINE: ENDMARKER");
    ZvTokenizerState* tok = ZvTokenizer_FromString("\xEF\xBB\xBFy\n");
    ASSERT_NE(tok, nullptr);
    EXPECT_STREQ(tok->encoding, "utf-8");
    EXPECT_EQ(render(tok), "NAME:y NEWLINE: ENDMARKER");
    ZvTokenizer_Free(tok);
    // EF BB 41 is no mark: the bytes are read again as part of line 1 (and are not UTF-8).
    std::string enc;
    EXPECT_EQ(stream_tokens("\xEF\xBB" "A\n", &enc), "ERR22");
    EXPECT_EQ(enc, "<none>");
}

TEST(Tokenizer, StreamLineEndings) {
    EXPECT_EQ(stream_tokens("x = 1\r\ny\r\n"),
              "NAME:x EQUAL:= NUMBER:1 NEWLINE: NAME:y NEWLINE: ENDMARKER");
    EXPECT_EQ(stream_tokens("x\ry"), "NAME:x NEWLINE: NAME:y NEWLINE: ENDMARKER");
    // A last line without newline reads as if it had one.
    EXPECT_EQ(stream_tokens("a\nb"), "NAME:a NEWLINE: NAME:b NEWLINE: ENDMARKER");
}

TEST(Tokenizer, LongStreamLinesAndTokensSpanningLines) {
    std::string name(3000, 'n');
    EXPECT_EQ(stream_tokens(name + " = 1\n"), "NAME:" + name + " EQUAL:= NUMBER:1 NEWLINE: ENDMARKER");
    std::string body(2500, 'q');
    EXPECT_EQ(stream_tokens("s = '''" + body + "\n" + body + "'''\n"),
              "NAME:s EQUAL:= STRING:'''" + body + "\n" + body + "''' NEWLINE: ENDMARKER");
}

TEST(Tokenizer, NonUtf8StreamWithoutDeclarationFails) {
    std::string enc;
    EXPECT_EQ(stream_tokens("x = 1\ns = '\xE9 '\n", &enc),
              "NAME:x EQUAL:= NUMBER:1 NEWLINE: ERR" + std::to_string(PARSE_DECODE_ERROR));
}

TEST(Tokenizer, MismatchWithTheByteOrderMarkFails) {
    EXPECT_EQ(stream_tokens("\xEF\xBB\xBF# coding: latin-1\nx\n"),
              "ERR" + std::to_string(PARSE_DECODE_ERROR));
    EXPECT_EQ(stream_tokens("\xEF\xBB\xBF# coding: utf-8\nx\n"), "NAME:x NEWLINE: ENDMARKER");
}

TEST(Tokenizer, Utf8PrefixCutsAtCharacterBoundaries) {
    EXPECT_EQ(zv::utf8_prefix("abc", 10), 3u);
    EXPECT_EQ(zv::utf8_prefix("abcdef", 4), 4u);
    // "a" then U+00E9 (two bytes): a cut at 2 would split the character.
    EXPECT_EQ(zv::utf8_prefix("a\xC3\xA9z", 2), 1u);
    EXPECT_EQ(zv::utf8_prefix("a\xC3\xA9z", 3), 3u);
    EXPECT_EQ(zv::utf8_prefix("\xE2\x82\xAC\xE2\x82\xAC", 5), 3u);
}

TEST(Tokenizer, FindEncodingOfAnOpenFile) {
    FILE* fp = std::tmpfile();
    ASSERT_NE(fp, nullptr);
    std::fputs("#!/usr/bin/env zelvan\n# coding: utf-8\nx = 1\n", fp);
    std::fflush(fp);
    std::rewind(fp);
    char* enc = ZvTokenizer_FindEncoding(fileno(fp));
    ASSERT_NE(enc, nullptr);
    EXPECT_STREQ(enc, "utf-8");
    std::free(enc);
    std::fclose(fp);
}

}  // namespace

namespace {

// The message of the pending SyntaxError, which is cleared; "<none>" without one.
std::string syntax_error_message() {
    if (!ZvErr_Occurred()) return "<none>";
    EXPECT_TRUE(ZvErr_ExceptionMatches(ZvExc_SyntaxError));
    ZvObject *t, *v, *tb;
    ZvErr_Fetch(&t, &v, &tb);
    std::string msg = zvtest::text_of(v);
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
    return msg;
}

std::string named_stream_error(const std::string& src, const char* filename) {
    FILE* fp = fmemopen(const_cast<char*>(src.data()), src.size(), "r");
    ZvTokenizerState* tok = ZvTokenizer_FromFile(fp, nullptr, nullptr, nullptr);
    tok->filename = filename;
    render(tok);
    ZvTokenizer_Free(tok);
    std::fclose(fp);
    return syntax_error_message();
}

TEST(TokenizerMessages, DecodingErrors) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    const std::string tail = ", but no encoding declared; see the section on source code "
                             "encoding in the language reference for details";
    EXPECT_EQ(named_stream_error("x = 1\ns = '\xE9 '\n", "m.zv"),
              "Non-UTF-8 code starting with '\\xe9' in file m.zv on line 2" + tail);
    // No file name: the message names none rather than formatting a null pointer.
    EXPECT_EQ(named_stream_error("\xFF\n", nullptr),
              "Non-UTF-8 code starting with '\\xff' in file <unknown> on line 1" + tail);
    // A long name is cut at 200 bytes, never inside a character.
    std::string name = std::string(199, 'd') + "\xC3\xA9.zv";
    EXPECT_EQ(named_stream_error("\xFF\n", name.c_str()),
              "Non-UTF-8 code starting with '\\xff' in file " + std::string(199, 'd') +
                  " on line 1" + tail);
    EXPECT_EQ(named_stream_error("\xEF\xBB\xBF# coding: latin-1\n", "m.zv"),
              "encoding problem: utf-8");
    EXPECT_EQ(named_stream_error("# fine\nx = 'caf\xC3\xA9'\n", "m.zv"), "<none>");
}

}  // namespace

namespace {

// Malformed input that once made the tokenizer read outside its buffer: NUL bytes in a
// stream line, a decoding failure while a line is being completed, and a string that
// ends inside a byte-order mark.
TEST(Tokenizer, HostileBytesStayInsideTheBuffer) {
    // A stream line holding a NUL byte fails the tokenizer, wherever the NUL stands.
    EXPECT_EQ(stream_tokens(std::string("\0\0\0", 3)), "ERR" + std::to_string(PARSE_DECODE_ERROR));
    EXPECT_EQ(stream_tokens(std::string("x\0y\nz\n", 6)), "ERR" + std::to_string(PARSE_DECODE_ERROR));
    EXPECT_EQ(stream_tokens(std::string("x = 1\ny\0\n", 9)),
              "NAME:x EQUAL:= NUMBER:1 NEWLINE: ERR" + std::to_string(PARSE_DECODE_ERROR));
    EXPECT_EQ(stream_tokens(std::string("\0\n\xb8", 3)), "ERR" + std::to_string(PARSE_DECODE_ERROR));
    ZvTokenizerState* tok = ZvTokenizer_FromString("\xEF");
    ASSERT_NE(tok, nullptr);
    EXPECT_EQ(render(tok), "ERR" + std::to_string(PARSE_BAD_IDENTIFIER));
    ZvTokenizer_Free(tok);
}

}  // namespace

extern "C" ZvObject* ZvImport_ImportModuleNoBlock(const char* name);

namespace {

// A declaration on line 2 switches the stream to a decoding reader that starts at the top
// of the file again; line 1 must still reach the tokens once. Needs the io module.
TEST(Tokenizer, DeclarationOnLineTwoDoesNotRepeatLineOne) {
    ZVTEST_REQUIRE_EXCEPTIONS();
    ZvObject* io = ZvImport_ImportModuleNoBlock("io");
    if (!io) {
        ZvErr_Clear();
        GTEST_SKIP() << "the io module is not available";
    }
    Zv_DECREF(io);
    char path[] = "/tmp/zv_tok_decl_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    const std::string src = "x = 1\n# coding: latin-1\ny = '\xE9'\n";
    ASSERT_EQ(write(fd, src.data(), src.size()), static_cast<ssize_t>(src.size()));
    close(fd);
    for (const char* name : {static_cast<const char*>(path), static_cast<const char*>(nullptr)}) {
        FILE* fp = std::fopen(path, "r");
        ASSERT_NE(fp, nullptr);
        ZvTokenizerState* tok = ZvTokenizer_FromFile(fp, nullptr, nullptr, nullptr);
        tok->filename = name;
        EXPECT_EQ(render(tok), "NAME:x EQUAL:= NUMBER:1 NEWLINE: NAME:y EQUAL:= STRING:'\xC3\xA9' NEWLINE: ENDMARKER")
            << (name ? "by name" : "by descriptor");
        ZvTokenizer_Free(tok);
        std::fclose(fp);
        ZvErr_Clear();
    }
    unlink(path);
}

}  // namespace
