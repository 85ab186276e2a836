/* The grammar as data: one deterministic automaton per nonterminal over a list of labels
 * (token types and keywords), the token numbers, and the accelerator tables that come
 * with the grammar (or that the parser builds at first use when they were removed). */
#ifndef ZV_GRAMMAR_H
#define ZV_GRAMMAR_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* Token numbers; a number of 256 or more is a nonterminal. 25 is unused. */
enum ZvTokenType {
    ENDMARKER = 0, NAME = 1, NUMBER = 2, STRING = 3, NEWLINE = 4, INDENT = 5, DEDENT = 6,
    LPAR = 7, RPAR = 8, LSQB = 9, RSQB = 10, COLON = 11, COMMA = 12, SEMI = 13, PLUS = 14,
    MINUS = 15, STAR = 16, SLASH = 17, VBAR = 18, AMPER = 19, LESS = 20, GREATER = 21,
    EQUAL = 22, DOT = 23, PERCENT = 24,
    LBRACE = 26, RBRACE = 27, EQEQUAL = 28, NOTEQUAL = 29, LESSEQUAL = 30, GREATEREQUAL = 31,
    TILDE = 32, CIRCUMFLEX = 33, LEFTSHIFT = 34, RIGHTSHIFT = 35, DOUBLESTAR = 36,
    PLUSEQUAL = 37, MINEQUAL = 38, STAREQUAL = 39, SLASHEQUAL = 40, PERCENTEQUAL = 41,
    AMPEREQUAL = 42, VBAREQUAL = 43, CIRCUMFLEXEQUAL = 44, LEFTSHIFTEQUAL = 45,
    RIGHTSHIFTEQUAL = 46, DOUBLESTAREQUAL = 47, DOUBLESLASH = 48, DOUBLESLASHEQUAL = 49,
    AT = 50, RARROW = 51, ELLIPSIS = 52, OP = 53, ERRORTOKEN = 54, N_TOKENS = 55
};

#define ZV_NT_OFFSET 256
#define ZV_ISTERMINAL(x)    ((x) < ZV_NT_OFFSET)
#define ZV_ISNONTERMINAL(x) ((x) >= ZV_NT_OFFSET)
#define ZV_ISEOF(x)         ((x) == ENDMARKER)

typedef struct ZvGrammarArc {
    short label;    /* index into the label list */
    short target;   /* state in the same automaton */
} ZvGrammarArc;

typedef struct ZvGrammarState {
    int arc_count;
    ZvGrammarArc *arcs;
    int accel_lower;   /* first label covered by accel */
    int accel_upper;   /* one past the last label covered by accel */
    int *accel;        /* entries for accel_lower .. accel_upper-1, or NULL */
    int accepting;     /* set with the accelerators */
} ZvGrammarState;

typedef struct ZvGrammarDfa {
    int type;
    const char *name;
    int initial;
    int state_count;
    ZvGrammarState *states;
    unsigned char *first_set;   /* label i is bit i%8 of byte i/8 */
} ZvGrammarDfa;

typedef struct ZvGrammarLabel {
    int type;           /* token number or nonterminal number */
    const char *text;   /* keyword text, "EMPTY" for label 0, else NULL */
} ZvGrammarLabel;

typedef struct ZvGrammar {
    int dfa_count;
    ZvGrammarDfa *dfas;
    int label_count;
    ZvGrammarLabel *labels;
    int start;
    int accelerated;
} ZvGrammar;

/* The language's grammar, and the token names indexed by token number (0..55). */
ZV_API extern ZvGrammar _ZvParser_Grammar;
ZV_API extern const char *const _ZvParser_TokenNames[];

ZV_API void ZvGrammar_AddAccelerators(ZvGrammar *g);
ZV_API void ZvGrammar_RemoveAccelerators(ZvGrammar *g);
/* The automaton of a nonterminal number, unchecked. */
ZV_API ZvGrammarDfa *ZvGrammar_FindDFA(ZvGrammar *g, int type);
/* A printable label name; may point into a static buffer reused by the next call. */
ZV_API const char *ZvGrammar_LabelRepr(const ZvGrammarLabel *label);

/* Operator recognition: a token number, or OP when the characters form no operator. */
ZV_API int ZvToken_OneChar(int c);
ZV_API int ZvToken_TwoChars(int c1, int c2);
ZV_API int ZvToken_ThreeChars(int c1, int c2, int c3);

ZV_END_DECLS

#endif /* ZV_GRAMMAR_H */
