/* The front end of the compiler: the LL(1) parser, the tokenizer, the parse driver with
 * its error record and status codes, and interactive line input. */
#ifndef ZV_PARSER_H
#define ZV_PARSER_H

#include <stdio.h>
#include "zv_object.h"
#include "zv_grammar.h"
#include "zv_node.h"

ZV_BEGIN_DECLS

/* Parse status codes: results of the parser and the driver, and the tokenizer's done. */
#define PARSE_OK                10
#define PARSE_END_OF_FILE       11
#define PARSE_INTERRUPTED       12
#define PARSE_BAD_TOKEN         13
#define PARSE_SYNTAX_ERROR      14
#define PARSE_NO_MEMORY         15
#define PARSE_DONE              16
#define PARSE_ERROR             17
#define PARSE_TABS_SPACES       18
#define PARSE_TOO_MANY_CHILDREN 19
#define PARSE_TOO_DEEP          20
#define PARSE_BAD_DEDENT        21
#define PARSE_DECODE_ERROR      22
#define PARSE_EOF_IN_TRIPLE     23
#define PARSE_EOL_IN_STRING     24
#define PARSE_BAD_CONTINUATION  25
#define PARSE_BAD_IDENTIFIER    26

/* Driver flags, passed by address to the Ex functions. */
#define PARSE_FLAG_NO_IMPLIED_DEDENT  0x2
#define PARSE_FLAG_UTF8_INPUT         0x10
#define PARSE_FLAG_LEGACY_NOT_EQUAL   0x20

/* Parser flag the driver sets in legacy not-equal mode; callers merge it into their
 * compiler flags. */
#define CODE_FUTURE_LEGACY_NOT_EQUAL  0x40000

typedef struct ZvParseErrorInfo {
    int error;             /* parse status: PARSE_OK on success, the reason otherwise */
    const char *filename;  /* as passed in, not copied; may be NULL */
    int line;
    int offset;            /* byte offset of the failure in text */
    char *text;            /* copy of the source around the failure (object allocator), or NULL */
    int token;             /* the token that failed, or -1 */
    int expected;          /* the only token that would have fitted, or -1 */
} ZvParseErrorInfo;

/* ---- LL(1) parser ------------------------------------------------------------------ */

#define ZV_PARSER_MAXSTACK 1500

typedef struct ZvParserStackEntry {
    int state;
    ZvGrammarDfa *dfa;
    ZvNode *parent;
} ZvParserStackEntry;

typedef struct ZvParserState {
    ZvParserStackEntry stack[ZV_PARSER_MAXSTACK];   /* filled from the end */
    ZvParserStackEntry *top;
    ZvGrammar *grammar;
    ZvNode *tree;
    unsigned long flags;
} ZvParserState;

ZV_API ZvParserState *ZvParser_New(ZvGrammar *g, int start);
ZV_API void ZvParser_Delete(ZvParserState *ps);
/* PARSE_OK, PARSE_DONE, PARSE_SYNTAX_ERROR, PARSE_NO_MEMORY or PARSE_TOO_MANY_CHILDREN.
 * The tree takes the text over when the token is shifted. */
ZV_API int ZvParser_AddToken(ZvParserState *ps, int type, char *text, int line, int column,
                             int *expected);

/* ---- Tokenizer --------------------------------------------------------------------- */

typedef struct ZvTokenizerState ZvTokenizerState;

ZV_API ZvTokenizerState *ZvTokenizer_FromString(const char *str);
ZV_API ZvTokenizerState *ZvTokenizer_FromUTF8(const char *str);
ZV_API ZvTokenizerState *ZvTokenizer_FromFile(FILE *fp, const char *enc, const char *ps1,
                                              const char *ps2);
ZV_API void ZvTokenizer_Free(ZvTokenizerState *tok);
/* The next token number; *start and *end delimit its text in the tokenizer's buffer. */
ZV_API int ZvTokenizer_Get(ZvTokenizerState *tok, char **start, char **end);
/* The encoding declared by an open file (a malloc'ed copy), or NULL. Moves the offset. */
ZV_API char *ZvTokenizer_FindEncoding(int fd);

/* ---- Parse driver ------------------------------------------------------------------ */

ZV_API ZvNode *ZvParser_ParseString(const char *str, ZvGrammar *g, int start,
                                    ZvParseErrorInfo *err);
ZV_API ZvNode *ZvParser_ParseStringFlags(const char *str, ZvGrammar *g, int start,
                                         ZvParseErrorInfo *err, int flags);
ZV_API ZvNode *ZvParser_ParseStringFlagsFilename(const char *str, const char *filename,
                                                 ZvGrammar *g, int start,
                                                 ZvParseErrorInfo *err, int flags);
ZV_API ZvNode *ZvParser_ParseStringFlagsFilenameEx(const char *str, const char *filename,
                                                   ZvGrammar *g, int start,
                                                   ZvParseErrorInfo *err, int *flags);
ZV_API ZvNode *ZvParser_ParseFile(FILE *fp, const char *filename, ZvGrammar *g, int start,
                                  const char *ps1, const char *ps2, ZvParseErrorInfo *err);
ZV_API ZvNode *ZvParser_ParseFileFlags(FILE *fp, const char *filename, const char *enc,
                                       ZvGrammar *g, int start, const char *ps1,
                                       const char *ps2, ZvParseErrorInfo *err, int flags);
ZV_API ZvNode *ZvParser_ParseFileFlagsEx(FILE *fp, const char *filename, const char *enc,
                                         ZvGrammar *g, int start, const char *ps1,
                                         const char *ps2, ZvParseErrorInfo *err, int *flags);

/* ---- Interactive line input -------------------------------------------------------- */

/* A line reader returns a malloc'ed, NUL-terminated line (with its '\n' when there was
 * one), "" at end of input, or NULL when interrupted or on failure. */
typedef char *(*ZvReadlineFn)(FILE *in, FILE *out, const char *prompt);

ZV_API extern ZvReadlineFn ZvOS_ReadlineFunctionPointer;
ZV_API extern int (*ZvOS_InputHook)(void);
/* The thread state of the thread inside ZvOS_Readline, or NULL. */
ZV_API extern struct ZvThreadState *_ZvOS_ReadlineTState;

ZV_API char *ZvOS_Readline(FILE *in, FILE *out, const char *prompt);
ZV_API char *ZvOS_StdioReadline(FILE *in, FILE *out, const char *prompt);

/* Reads at most size-1 bytes up to and including a newline, turning "\r" and "\r\n" into
 * "\n"; NULL when nothing was read. The last argument must be NULL. */
ZV_API char *Zv_UniversalNewlineFgets(char *buf, int size, FILE *stream, ZvObject *fobj);

ZV_END_DECLS

#endif /* ZV_PARSER_H */
