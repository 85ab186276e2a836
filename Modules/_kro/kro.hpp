// The regular-expression engine: the code words it runs, the matching state, and the
// entry points shared by the validator, the matcher and the _kro objects.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvan.h"

namespace kro {

using Code = uint16_t;

constexpr long KRO_MAGIC = 20031017;
constexpr int KRO_CODESIZE = 2;

constexpr Code KRO_OP_FAIL = 0;
constexpr Code KRO_OP_SUCCEED = 1;
constexpr Code KRO_OP_ANY_EXCEPT_NEWLINE = 2;
constexpr Code KRO_OP_ANY_CHAR = 3;
constexpr Code KRO_OP_LOOK = 4;
constexpr Code KRO_OP_LOOK_NOT = 5;
constexpr Code KRO_OP_POSITION = 6;
constexpr Code KRO_OP_ALTERNATIVES = 7;
constexpr Code KRO_OP_SUBCALL = 8;
constexpr Code KRO_OP_SET_CATEGORY = 9;
constexpr Code KRO_OP_SET_BITMAP = 10;
constexpr Code KRO_OP_SET_BLOCK_BITMAPS = 11;
constexpr Code KRO_OP_BACKREF = 12;
constexpr Code KRO_OP_IF_GROUP = 13;
constexpr Code KRO_OP_BACKREF_NOCASE = 14;
constexpr Code KRO_OP_IN_SET = 15;
constexpr Code KRO_OP_IN_SET_NOCASE = 16;
constexpr Code KRO_OP_PATTERN_INFO = 17;
constexpr Code KRO_OP_GOTO = 18;
constexpr Code KRO_OP_CHAR = 19;
constexpr Code KRO_OP_CHAR_NOCASE = 20;
constexpr Code KRO_OP_SAVE_POSITION = 21;
constexpr Code KRO_OP_REPEAT_END_GREEDY = 22;
constexpr Code KRO_OP_REPEAT_END_LAZY = 23;
constexpr Code KRO_OP_NOT_CHAR = 24;
constexpr Code KRO_OP_NOT_CHAR_NOCASE = 25;
constexpr Code KRO_OP_SET_NEGATE = 26;
constexpr Code KRO_OP_SET_RANGE = 27;
constexpr Code KRO_OP_REPEAT_GENERAL = 28;
constexpr Code KRO_OP_REPEAT_SINGLE_GREEDY = 29;
constexpr Code KRO_OP_GROUP = 30;
constexpr Code KRO_OP_REPEAT_SINGLE_LAZY = 31;

constexpr Code KRO_AT_BEGINNING = 0;
constexpr Code KRO_AT_BEGINNING_LINE = 1;
constexpr Code KRO_AT_BEGINNING_STRING = 2;
constexpr Code KRO_AT_BOUNDARY = 3;
constexpr Code KRO_AT_NON_BOUNDARY = 4;
constexpr Code KRO_AT_END = 5;
constexpr Code KRO_AT_END_LINE = 6;
constexpr Code KRO_AT_END_STRING = 7;
constexpr Code KRO_AT_LOCALE_BOUNDARY = 8;
constexpr Code KRO_AT_LOCALE_NON_BOUNDARY = 9;
constexpr Code KRO_AT_UNICODE_BOUNDARY = 10;
constexpr Code KRO_AT_UNICODE_NON_BOUNDARY = 11;

constexpr Code KRO_CAT_DIGIT = 0;
constexpr Code KRO_CAT_NOT_DIGIT = 1;
constexpr Code KRO_CAT_SPACE = 2;
constexpr Code KRO_CAT_NOT_SPACE = 3;
constexpr Code KRO_CAT_WORD = 4;
constexpr Code KRO_CAT_NOT_WORD = 5;
constexpr Code KRO_CAT_LINEBREAK = 6;
constexpr Code KRO_CAT_NOT_LINEBREAK = 7;
constexpr Code KRO_CAT_LOCALE_WORD = 8;
constexpr Code KRO_CAT_LOCALE_NOT_WORD = 9;
constexpr Code KRO_CAT_UNI_DIGIT = 10;
constexpr Code KRO_CAT_UNI_NOT_DIGIT = 11;
constexpr Code KRO_CAT_UNI_SPACE = 12;
constexpr Code KRO_CAT_UNI_NOT_SPACE = 13;
constexpr Code KRO_CAT_UNI_WORD = 14;
constexpr Code KRO_CAT_UNI_NOT_WORD = 15;
constexpr Code KRO_CAT_UNI_LINEBREAK = 16;
constexpr Code KRO_CAT_UNI_NOT_LINEBREAK = 17;

constexpr Code KRO_INFO_PREFIX = 1;
constexpr Code KRO_INFO_LITERAL = 2;
constexpr Code KRO_INFO_CHARSET = 4;

constexpr int KRO_FLAG_LOCALE = 4;
constexpr int KRO_FLAG_UNICODE = 32;

constexpr Code KRO_UNBOUNDED = 65535;
constexpr int KRO_MARKS = 200;

// Engine results beside 1 (matched) and 0 (no match).
constexpr Zv_ssize_t KRO_ERROR_ILLEGAL = -1;
constexpr Zv_ssize_t KRO_ERROR_STATE = -2;
constexpr Zv_ssize_t KRO_ERROR_MEMORY = -9;
constexpr Zv_ssize_t KRO_ERROR_INTERRUPTED = -10;

struct ZvKroRepeat {
    Zv_ssize_t count;          // iterations completed, -1 before the first
    const Code* pattern;       // the repeat's skip word; min, max and the body follow it
    const void* last_ptr;      // where the last iteration began
    ZvKroRepeat* prev;         // the enclosing active repeat
    ZvKroRepeat* alloc_prev;   // the record allocated before this one, for clean-up
};

using LowerFn = unsigned (*)(unsigned);

struct ZvKroState {
    const void* ptr;
    const void* beginning;
    const void* start;
    const void* end;
    ZvObject* string;
    Zv_ssize_t pos, endpos;
    int charsize;
    Zv_ssize_t lastindex;
    Zv_ssize_t lastmark;
    const void* mark[KRO_MARKS];
    char* data_stack;
    size_t data_stack_size;
    size_t data_stack_base;
    ZvKroRepeat* repeat;
    LowerFn lower;
    // Not part of the matching proper: the subject's full length (a line-end test looks
    // past endpos), the live repeat records, the instruction counter of the signal check,
    // and the buffer view that pins a non-str subject for the state's whole life.
    const void* subject_end;
    ZvKroRepeat* repeat_alloc;
    unsigned steps;
    bool view_held;
    ZvBufferView view;
};

LowerFn lower_for_flags(int flags);
unsigned lower_ascii(unsigned ch);
bool category(Code code, unsigned ch);

Zv_ssize_t kro_match(ZvKroState* state, const Code* pattern);
Zv_ssize_t kro_umatch(ZvKroState* state, const Code* pattern);
Zv_ssize_t kro_search(ZvKroState* state, const Code* pattern);
Zv_ssize_t kro_usearch(ZvKroState* state, const Code* pattern);

// Frees the repeat records left by an attempt that ended early.
void state_free_repeats(ZvKroState* state);

// Frees the data stack and the repeat records left by an attempt that ended early.
void state_release_stacks(ZvKroState* state);

// 0 when code[0..size) with the given group count is sound to run, -1 otherwise.
int validate(const Code* code, Zv_ssize_t size, Zv_ssize_t groups);

}  // namespace kro
