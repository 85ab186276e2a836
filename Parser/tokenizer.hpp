// The tokenizer record: the buffered source, the indentation stacks and the decoding state.
#pragma once

#include <cstdio>

#include "zv_parser.h"

inline constexpr int kMaxIndent = 100;   // indentation levels per stack

struct ZvTokenizerState {
    char* buf;          // start of the buffered text (owned for stream input)
    char* cur;          // next character
    char* inp;          // end of the valid text
    char* end;          // end of the buffer's capacity
    char* start;        // start of the token being recognised, or NULL
    int done;           // PARSE_OK while reading goes on, else the reason it stopped
    FILE* fp;           // NULL for string input
    int tabsize;
    int indent;
    int indstack[kMaxIndent];
    int atbol;
    int pendin;         // pending INDENTs (> 0) or DEDENTs (< 0)
    const char* prompt;
    const char* nextprompt;
    int lineno;
    int level;          // bracket depth
    const char* filename;
    int alterror;
    int altwarning;
    int alttabsize;
    int altindstack[kMaxIndent];
    int decoding_state;     // 0 undecided, 1 raw UTF-8, 2 through a decoding reader
    int decoding_erred;
    int read_coding_spec;
    char* encoding;         // owned
    int cont_line;
    char* line_start;
    ZvObject* decoding_readline;   // readline of the decoding reader
    ZvObject* decoding_buffer;     // string input: the text converted to UTF-8 (bytes)
    // Stream input through a reader: text read but not yet handed out (C allocator).
    char* held;
    size_t held_len;
    bool held_valid;        // a held result exists (possibly empty: end of file)
    bool translate_lines;   // held lines come from fp, converted from `encoding` (standard input)
    const char* enc;        // string input: encoding named by a declaration
    const char* str;        // string input: read position while the start is examined
};

namespace zv {

// Length of the longest prefix of s of at most max bytes that ends on a UTF-8 character
// boundary, so that a message never shows half a character.
size_t utf8_prefix(const char* s, size_t max);

// Zv_UniversalNewlineFgets that also stores the number of bytes read in *len, so that a
// NUL byte inside the line can be told from its end.
char* universal_fgets(char* buf, int n, FILE* stream, size_t* len);

// Whether the last line read by the plain interactive reader (in this thread) held a NUL
// byte; the line it returned ends at the first one.
bool readline_had_nul();

}  // namespace zv
