// Grammar lookups that the parser and diagnostics need at run time.
#include <cstdio>

#include "zv_grammar.h"

extern "C" {

// Plain indexing without a search: dfas must be ordered by nonterminal number without gaps, so
// ZV_NT_OFFSET + 3 gives dfas[3]. The caller must pass a nonterminal of this grammar, as the range
// is not checked.
ZV_API ZvGrammarDfa* ZvGrammar_FindDFA(ZvGrammar* g, int type) {
    return &g->dfas[type - ZV_NT_OFFSET];
}

// The result may point into one static buffer that the next call overwrites, so use or copy it
// before calling again. The caller must not free it.
ZV_API const char* ZvGrammar_LabelRepr(const ZvGrammarLabel* lb) {
    static char buf[100];
    if (lb->type == ENDMARKER) return "EMPTY";
    if (ZV_ISNONTERMINAL(lb->type)) {
        if (lb->text) return lb->text;
        std::snprintf(buf, sizeof buf, "NT%d", lb->type);
        return buf;
    }
    // The bound keeps token types beyond the name table from being looked up; they show as "?".
    const char* name = lb->type < N_TOKENS + 1 ? _ZvParser_TokenNames[lb->type] : nullptr;
    if (!name) name = "?";
    if (!lb->text) return name;
    // Both parts are cut at 32 characters, so the text needs at most 67 bytes with brackets and
    // terminator and fits the buffer.
    std::snprintf(buf, sizeof buf, "%.32s(%.32s)", name, lb->text);
    return buf;
}

// One-, two- and three-character operators.
ZV_API int ZvToken_OneChar(int c) {
    // OP is the answer for any character that is no operator by itself, '!' among them.
    switch (c) {
    case '(': return LPAR;
    case ')': return RPAR;
    case '[': return LSQB;
    case ']': return RSQB;
    case ':': return COLON;
    case ',': return COMMA;
    case ';': return SEMI;
    case '+': return PLUS;
    case '-': return MINUS;
    case '*': return STAR;
    case '/': return SLASH;
    case '|': return VBAR;
    case '&': return AMPER;
    case '<': return LESS;
    case '>': return GREATER;
    case '=': return EQUAL;
    case '.': return DOT;
    case '%': return PERCENT;
    case '{': return LBRACE;
    case '}': return RBRACE;
    case '^': return CIRCUMFLEX;
    case '~': return TILDE;
    case '@': return AT;
    default: return OP;
    }
}

ZV_API int ZvToken_TwoChars(int c1, int c2) {
    // OP means that the pair forms no operator, so "+-" gives OP while "->" gives RARROW.
    switch (c1) {
    case '=': return c2 == '=' ? EQEQUAL : OP;
    case '!': return c2 == '=' ? NOTEQUAL : OP;
    case '<':
        // Both "<>" and "!=" give NOTEQUAL, so the token type alone does not tell the spellings
        // apart.
        if (c2 == '>') return NOTEQUAL;
        if (c2 == '=') return LESSEQUAL;
        if (c2 == '<') return LEFTSHIFT;
        return OP;
    case '>':
        if (c2 == '=') return GREATEREQUAL;
        if (c2 == '>') return RIGHTSHIFT;
        return OP;
    case '+': return c2 == '=' ? PLUSEQUAL : OP;
    case '-':
        if (c2 == '=') return MINEQUAL;
        if (c2 == '>') return RARROW;
        return OP;
    case '*':
        if (c2 == '*') return DOUBLESTAR;
        if (c2 == '=') return STAREQUAL;
        return OP;
    case '/':
        if (c2 == '/') return DOUBLESLASH;
        if (c2 == '=') return SLASHEQUAL;
        return OP;
    case '|': return c2 == '=' ? VBAREQUAL : OP;
    case '%': return c2 == '=' ? PERCENTEQUAL : OP;
    case '&': return c2 == '=' ? AMPEREQUAL : OP;
    case '^': return c2 == '=' ? CIRCUMFLEXEQUAL : OP;
    default: return OP;
    }
}

ZV_API int ZvToken_ThreeChars(int c1, int c2, int c3) {
    if (c3 != '=' && !(c1 == '.' && c2 == '.' && c3 == '.')) return OP;
    if (c1 == '.' && c2 == '.') return ELLIPSIS;
    // From here on c3 is known to be '=', so the first two characters decide: '<', '<', '=' gives
    // LEFTSHIFTEQUAL.
    if (c1 == '<' && c2 == '<') return LEFTSHIFTEQUAL;
    if (c1 == '>' && c2 == '>') return RIGHTSHIFTEQUAL;
    if (c1 == '*' && c2 == '*') return DOUBLESTAREQUAL;
    if (c1 == '/' && c2 == '/') return DOUBLESLASHEQUAL;
    return OP;
}

}  // extern "C"
