// The matcher: backtracking over validated pattern code with every choice point kept as
// a context record on the state's data stack, so nesting never deepens the native stack.
// One template serves 8-bit and 16-bit subjects.
#include <cctype>
#include <cstring>

#include "kro.hpp"

namespace kro {

namespace {

// 1 digit, 2 space, 4 line break, 8 alphanumeric, 16 word.
constexpr unsigned char kAsciiFlags[128] = {
    0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 6, 2, 2, 2, 0, 0,
    0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
    25, 25, 25, 25, 25, 25, 25, 25, 25, 25, 0, 0, 0, 0, 0, 0,
    0, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24,
    24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 0, 0, 0, 0, 16,
    0, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24,
    24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 24, 0, 0, 0, 0, 0,
};

// Characters from 128 up carry no flag, which also keeps the index inside the 128-entry table. The
// negated categories built on this therefore accept all of them.
inline bool ascii_has(unsigned ch, unsigned flag) { return ch < 128 && (kAsciiFlags[ch] & flag); }
inline bool is_word(unsigned ch) { return ascii_has(ch, 16); }
// std::isalnum is defined only for unsigned char values and EOF, so a 16-bit character must be
// below 256 before it is passed on. The answer follows the current C locale.
inline bool is_locale_word(unsigned ch) { return ch == '_' || (ch < 256 && std::isalnum(static_cast<int>(ch))); }
inline bool is_uni_word(unsigned ch) {
    ZvCodeUnit c = static_cast<ZvCodeUnit>(ch);
    return ch == '_' || _ZvUnicodeUCS2_IsAlpha(c) || _ZvUnicodeUCS2_IsDecimalDigit(c) || _ZvUnicodeUCS2_IsDigit(c) ||
           _ZvUnicodeUCS2_IsNumeric(c);
}

// Characters from 256 up come back unchanged, because std::tolower may not be given a value
// outside the unsigned char range.
unsigned lower_locale(unsigned ch) { return ch < 256 ? static_cast<unsigned>(std::tolower(static_cast<int>(ch))) : ch; }
unsigned lower_unicode(unsigned ch) { return _ZvUnicodeUCS2_ToLowercase(static_cast<ZvCodeUnit>(ch)); }

// Walks the set's items until one accepts ch or the closing FAIL is reached; ok is the answer for
// an accepting item and its opposite the answer at the end. For NEGATE, RANGE 48 57, FAIL, the
// character 53 hits the range while ok is false and gives false, while 97 reaches FAIL and gives
// true. Each item must step over exactly its own operands, or the next word is misread as an item.
bool in_set(const Code* set, unsigned ch) {
    bool ok = true;
    for (;;) {
        switch (*set++) {
        case KRO_OP_FAIL:
            return !ok;
        case KRO_OP_CHAR:
            if (ch == set[0]) return ok;
            set += 1;
            break;
        case KRO_OP_SET_CATEGORY:
            if (category(set[0], ch)) return ok;
            set += 1;
            break;
        case KRO_OP_SET_BITMAP:
            // The bitmap is 16 words of 16 bits. Character 65 tests bit 1 of word 4; characters
            // from 256 up fall through to the next item.
            if (ch < 256 && (set[ch >> 4] & (1u << (ch & 15)))) return ok;
            set += 16;
            break;
        case KRO_OP_SET_RANGE:
            if (set[0] <= ch && ch <= set[1]) return ok;
            set += 2;
            break;
        case KRO_OP_SET_NEGATE:
            ok = !ok;
            break;
        case KRO_OP_SET_BLOCK_BITMAPS: {
            // A count word, 128 words holding 256 one-byte block numbers, then count blocks of 16
            // words each. For 0x0141 the high byte 1 selects the block number, and the low byte
            // 0x41 tests bit 1 of word 4 in that block.
            Code count = *set++;
            // The block numbers are bytes in the words' memory order.
            unsigned block = reinterpret_cast<const unsigned char*>(set)[(ch >> 8) & 255];
            set += 128;
            if (set[block * 16 + ((ch & 255) >> 4)] & (1u << (ch & 15))) return ok;
            set += count * 16;
            break;
        }
        default:
            return false;
        }
    }
}

// Context record of one choice point; parents are found by offset because the data
// stack moves when it grows.
struct Ctx {
    // Byte offset of the parent record on the data stack, or -1 for the outermost context of one
    // match_t call.
    Zv_ssize_t parent;
    // The Resume value telling the parent where to go on once this context has ended.
    Zv_ssize_t resume;
    // ptr and pattern are written just before a child starts and read back when it ends, so they
    // are stale while the context itself is running.
    const void* ptr;
    const Code* pattern;
    // Repetitions matched so far; used by the single-character repeats and the two repeat-end
    // instructions.
    Zv_ssize_t count;
    // lastmark and lastindex as they were before a choice was tried. lastmark also gives the size
    // of the marks saved on the data stack, so it must stay unchanged until they are popped or
    // discarded.
    Zv_ssize_t lastmark;
    Zv_ssize_t lastindex;
    // Alternatives and general repeats use rep, while a single-character repeat uses chr. One
    // context runs only one of these instructions, because each of them ends in success or failure
    // of the whole context.
    union {
        ZvKroRepeat* rep;
        unsigned chr;
    } u;
};

// Each value names one resume label in match_t, and the switch at the end of that function must
// have a case for it. KRO_RESUME_NONE belongs to the outermost context, which returns before the
// switch is reached.
enum Resume : Zv_ssize_t {
    KRO_RESUME_NONE,
    KRO_RESUME_GREEDY_MIN,
    KRO_RESUME_GREEDY_MORE,
    KRO_RESUME_GREEDY_TAIL,
    KRO_RESUME_LAZY_MIN,
    KRO_RESUME_LAZY_TAIL,
    KRO_RESUME_LAZY_MORE,
    KRO_RESUME_REPEAT,
    KRO_RESUME_SINGLE_CHAR_TAIL,
    KRO_RESUME_SINGLE_TAIL,
    KRO_RESUME_SINGLE_LAZY_TAIL,
    KRO_RESUME_ALTERNATIVE,
    KRO_RESUME_LOOK,
    KRO_RESUME_LOOK_NOT,
};

// Grows by a quarter plus 1024 bytes over the need, so 4000 required bytes give a capacity of 6024
// and repeated pushes seldom reallocate. The block may move, which makes every Ctx pointer into it
// stale.
[[gnu::noinline]] int data_stack_grow(ZvKroState* st, size_t size) {
    size_t required = st->data_stack_base + size;
    if (required > st->data_stack_size) {
        size_t cap = required + required / 4 + 1024;
        void* p = ZvMem_Realloc(st->data_stack, cap);
        if (!p) {
            // A failed realloc leaves the old block allocated, so it is freed here. All contexts
            // are lost with it, and a caller has to return without touching ctx again.
            ZvMem_Free(st->data_stack);
            st->data_stack = nullptr;
            st->data_stack_size = st->data_stack_base = 0;
            return -1;
        }
        st->data_stack = static_cast<char*>(p);
        st->data_stack_size = cap;
    }
    return 0;
}

// Room for size more bytes on the data stack: false when it cannot grow.
inline bool data_reserve(ZvKroState* st, size_t size) {
    // Comparing the free room keeps the common case inline. It relies on data_stack_base never
    // being above data_stack_size.
    return st->data_stack_size - st->data_stack_base >= size || data_stack_grow(st, size) == 0;
}

// src must not point into the data stack, because growing may move that block before the copy. The
// callers pass the state's mark array or a field of a repeat record, which live elsewhere.
inline int data_push(ZvKroState* st, const void* src, size_t size) {
    if (!data_reserve(st, size)) return -1;
    std::memcpy(st->data_stack + st->data_stack_base, src, size);
    st->data_stack_base += size;
    return 0;
}

// Takes the last size bytes pushed off the data stack into dst.
inline void data_pop(ZvKroState* st, void* dst, size_t size) {
    st->data_stack_base -= size;
    std::memcpy(dst, st->data_stack + st->data_stack_base, size);
}

// Tests a position without consuming anything. The simple anchors return from the switch; the
// boundary kinds only choose their word test there and share the comparison after it.
template <class Ch>
bool at(const ZvKroState* st, const Ch* ptr, Code where) {
    const Ch* beginning = static_cast<const Ch*>(st->beginning);
    const Ch* end = static_cast<const Ch*>(st->end);
    bool (*word)(unsigned) = is_word;
    switch (where) {
    case KRO_AT_BEGINNING:
    case KRO_AT_BEGINNING_STRING:
        return ptr == beginning;
    case KRO_AT_BEGINNING_LINE:
        return ptr == beginning || ptr[-1] == '\n';
    // Also true just before a newline that is the last character: in "a\n" both offset 1 and
    // offset 2 qualify.
    case KRO_AT_END:
        return ptr == end || (end - ptr == 1 && ptr[0] == '\n');
    case KRO_AT_END_LINE:
        return ptr == end || (ptr < static_cast<const Ch*>(st->subject_end) && ptr[0] == '\n');
    case KRO_AT_END_STRING:
        return ptr == end;
    case KRO_AT_BOUNDARY:
    case KRO_AT_NON_BOUNDARY:
        break;
    case KRO_AT_LOCALE_BOUNDARY:
    case KRO_AT_LOCALE_NON_BOUNDARY:
        word = is_locale_word;
        break;
    case KRO_AT_UNICODE_BOUNDARY:
    case KRO_AT_UNICODE_NON_BOUNDARY:
        word = is_uni_word;
        break;
    default:
        return false;
    }
    // An empty subject has neither a boundary nor a non-boundary, so both kinds fail on it.
    if (beginning == end) return false;
    // The outside of the subject counts as non-word on either side. In "ab c", offset 2 has a word
    // character before it and a space after it, which makes it a boundary; offset 1 has word
    // characters on both sides and does not.
    bool before = ptr > beginning && word(ptr[-1]);
    bool here = ptr < end && word(ptr[0]);
    bool boundary = where == KRO_AT_BOUNDARY || where == KRO_AT_LOCALE_BOUNDARY || where == KRO_AT_UNICODE_BOUNDARY;
    return boundary ? before != here : before == here;
}

template <class Ch>
Zv_ssize_t match_t(ZvKroState* st, const Code* pattern);

// How many characters from state.ptr the single-character instruction at pat matches in a
// row, at most maxcount (KRO_UNBOUNDED: no limit).
template <class Ch>
Zv_ssize_t count_t(ZvKroState* st, const Code* pat, Zv_ssize_t maxcount) {
    const Ch* ptr = static_cast<const Ch*>(st->ptr);
    const Ch* const from = ptr;
    const Ch* end = static_cast<const Ch*>(st->end);
    // A start beyond the end (pos above endpos) has nothing to count.
    if (ptr >= end) return 0;
    // Pulling end in lets the loops below test a single bound: with 10 characters left and a
    // maxcount of 3, end becomes ptr + 3. The limit is compared with the distance first, so no
    // pointer past the real end is formed.
    if (maxcount != KRO_UNBOUNDED && maxcount < end - ptr) end = ptr + maxcount;
    LowerFn lower = st->lower;
    unsigned c;
    switch (pat[0]) {
    case KRO_OP_IN_SET:
        while (ptr < end && in_set(pat + 2, *ptr)) ptr++;
        break;
    case KRO_OP_ANY_EXCEPT_NEWLINE:
        while (ptr < end && *ptr != '\n') ptr++;
        break;
    case KRO_OP_ANY_CHAR:
        ptr = end;
        break;
    case KRO_OP_CHAR:
        c = pat[1];
        while (ptr < end && *ptr == c) ptr++;
        break;
    case KRO_OP_CHAR_NOCASE:
        c = pat[1];
        while (ptr < end && lower(*ptr) == c) ptr++;
        break;
    case KRO_OP_NOT_CHAR:
        c = pat[1];
        while (ptr < end && *ptr != c) ptr++;
        break;
    case KRO_OP_NOT_CHAR_NOCASE:
        c = pat[1];
        while (ptr < end && lower(*ptr) != c) ptr++;
        break;
    default: {
        // Any other body runs through the matcher; one that matches without moving stops
        // the count, or it would repeat forever.
        const void* good = st->ptr;
        // Each successful call leaves st->ptr behind the character it matched, and the next call
        // starts there. The nested match_t pushes its contexts above the caller's and may move the
        // data stack, so callers must reload ctx afterwards.
        while (static_cast<const Ch*>(st->ptr) < end) {
            Zv_ssize_t r = match_t<Ch>(st, pat);
            if (r < 0) return r;
            if (r == 0 || st->ptr == good) break;
            good = st->ptr;
        }
        Zv_ssize_t n = static_cast<const Ch*>(good) - from;
        // The position is put back because callers advance their own ptr by the count returned.
        st->ptr = from;
        return n;
    }
    }
    return ptr - from;
}

// Runs pattern code from st->ptr and returns 1 with st->ptr at the match's end, 0 for no match, or
// a negative error. An instruction with a choice starts a child context for the rest of the
// pattern, jumping to entrance instead of recursing. When the child ends, leave restores the
// parent's ptr and pat and jumps to its resume label with the outcome in ret. Errors return at
// once without unwinding, leaving contexts and repeat records to be cleared through the state.
template <class Ch>
Zv_ssize_t match_t(ZvKroState* st, const Code* pat) {
    const Ch* const end = static_cast<const Ch*>(st->end);
    const Ch* const beginning = static_cast<const Ch*>(st->beginning);
    const LowerFn lower = st->lower;
    Zv_ssize_t ctx_pos = -1;
    Zv_ssize_t ret = 0;
    // resume, min, max, rep and marks_size are scratch shared by all contexts. A child overwrites
    // them, so code after a resume label must fetch them again, for example rep from ctx->u.rep.
    Zv_ssize_t resume;
    Zv_ssize_t min, max;
    Ctx* ctx;
    const Ch* ptr;
    ZvKroRepeat* rep;
    size_t marks_size;

// Needed after anything that may have grown the data stack: a push, a child context, or a count_t
// call that went through the matcher.
#define KRO_RELOAD() (ctx = reinterpret_cast<Ctx*>(st->data_stack + ctx_pos))
// The parent's fields must be stored before this, since ctx names the new record afterwards. Only
// parent and resume are set; the other fields hold leftover bytes until an instruction writes
// them.
#define KRO_PUSH_CTX(res)                                                                        \
    do {                                                                                         \
        if (!data_reserve(st, sizeof(Ctx))) return KRO_ERROR_MEMORY;                             \
        Zv_ssize_t np = static_cast<Zv_ssize_t>(st->data_stack_base);                            \
        st->data_stack_base += sizeof(Ctx);                                                      \
        ctx = reinterpret_cast<Ctx*>(st->data_stack + np);                                       \
        ctx->parent = ctx_pos;                                                                   \
        ctx->resume = (res);                                                                     \
        ctx_pos = np;                                                                            \
    } while (0)
    // Starts a child context at code, which resumes its parent at the named point.
#define KRO_CALL(res, code)                                                                      \
    do {                                                                                         \
        ctx->ptr = ptr;                                                                          \
        ctx->pattern = pat;                                                                      \
        const Code* child_code_ = (code);                                                        \
        KRO_PUSH_CTX(res);                                                                       \
        pat = child_code_;                                                                       \
        goto entrance;                                                                           \
    } while (0)
// Fails the current context only; its parent may still have other choices to try.
#define KRO_FAIL()  \
    do {            \
        ret = 0;    \
        goto leave; \
    } while (0)
#define KRO_SUCCEED() \
    do {              \
        ret = 1;      \
        goto leave;   \
    } while (0)
// Restoring lastmark is enough to void marks set above it, because readers check lastmark first.
// Marks at or below it that were overwritten need the mark push and pop as well.
#define KRO_LASTMARK_SAVE()                 \
    do {                                    \
        ctx->lastmark = st->lastmark;       \
        ctx->lastindex = st->lastindex;     \
    } while (0)
#define KRO_LASTMARK_RESTORE()              \
    do {                                    \
        st->lastmark = ctx->lastmark;       \
        st->lastindex = ctx->lastindex;     \
    } while (0)
// Saves marks 0 to lm, so an lm of 3 pushes four pointers. Callers pass ctx->lastmark and not the
// state's value, because the matching pop must compute the same size after st->lastmark has moved.
// The push may move the stack, hence the reload.
#define KRO_MARK_PUSH(lm)                                                                        \
    do {                                                                                         \
        if ((lm) > 0) {                                                                          \
            marks_size = static_cast<size_t>((lm) + 1) * sizeof(void*);                          \
            if (data_push(st, st->mark, marks_size) < 0) return KRO_ERROR_MEMORY;                \
            KRO_RELOAD();                                                                        \
        }                                                                                        \
    } while (0)
#define KRO_MARK_POP(lm)                                                                         \
    do {                                                                                         \
        if ((lm) > 0) {                                                                          \
            marks_size = static_cast<size_t>((lm) + 1) * sizeof(void*);                          \
            data_pop(st, st->mark, marks_size);                                                  \
        }                                                                                        \
    } while (0)
// Copies the marks back but leaves them on the stack, so that the next alternative can be wound
// back to the same values.
#define KRO_MARK_POP_KEEP(lm)                                                                    \
    do {                                                                                         \
        if ((lm) > 0) {                                                                          \
            marks_size = static_cast<size_t>((lm) + 1) * sizeof(void*);                          \
            std::memcpy(st->mark, st->data_stack + st->data_stack_base - marks_size, marks_size); \
        }                                                                                        \
    } while (0)
#define KRO_MARK_DISCARD(lm)                                                                     \
    do {                                                                                         \
        if ((lm) > 0) st->data_stack_base -= static_cast<size_t>((lm) + 1) * sizeof(void*);      \
    } while (0)

    // The outermost context sits at the current data_stack_base, which need not be zero: count_t
    // calls this function while an outer match is still using the stack.
    KRO_PUSH_CTX(KRO_RESUME_NONE);

// Both a fresh call and a child context begin here, with the position handed over in st->ptr and
// the code in pat.
entrance:
    ptr = static_cast<const Ch*>(st->ptr);
    if (pat[0] == KRO_OP_PATTERN_INFO) {
        // pat[3] is the least number of characters a match needs, so a shorter remainder fails
        // before any instruction runs. Zero switches the test off.
        if (pat[3] && end - ptr < static_cast<Zv_ssize_t>(pat[3])) KRO_FAIL();
        pat += pat[1] + 1;
    }

    for (;;) {
        // Signals are checked once in 4096 instructions. The counter lives in the state, so it
        // also advances across nested match_t calls and across the many short attempts of a
        // search.
        if ((++st->steps & 0xfff) == 0 && ZvErr_CheckSignals() < 0) return KRO_ERROR_INTERRUPTED;
        switch (*pat++) {
        case KRO_OP_FAIL:
            KRO_FAIL();

        case KRO_OP_SUCCEED:
            // st->ptr is how the end position leaves a context, and after the outermost one it is
            // the end of the match.
            st->ptr = ptr;
            KRO_SUCCEED();

        case KRO_OP_CHAR:
            if (ptr >= end || *ptr != pat[0]) KRO_FAIL();
            pat++;
            ptr++;
            break;

        case KRO_OP_NOT_CHAR:
            if (ptr >= end || *ptr == pat[0]) KRO_FAIL();
            pat++;
            ptr++;
            break;

        case KRO_OP_CHAR_NOCASE:
            if (ptr >= end || lower(*ptr) != lower(pat[0])) KRO_FAIL();
            pat++;
            ptr++;
            break;

        case KRO_OP_NOT_CHAR_NOCASE:
            if (ptr >= end || lower(*ptr) == lower(pat[0])) KRO_FAIL();
            pat++;
            ptr++;
            break;

        case KRO_OP_ANY_EXCEPT_NEWLINE:
            if (ptr >= end || *ptr == '\n') KRO_FAIL();
            ptr++;
            break;

        case KRO_OP_ANY_CHAR:
            if (ptr >= end) KRO_FAIL();
            ptr++;
            break;

        case KRO_OP_POSITION:
            if (!at<Ch>(st, ptr, pat[0])) KRO_FAIL();
            pat++;
            break;

        case KRO_OP_SET_CATEGORY:
            if (ptr >= end || !category(pat[0], *ptr)) KRO_FAIL();
            pat++;
            ptr++;
            break;

        case KRO_OP_IN_SET:
            if (ptr >= end || !in_set(pat + 1, *ptr)) KRO_FAIL();
            // pat[0] is the distance from the skip word itself to the instruction after the set,
            // whose items start at pat + 1.
            pat += pat[0];
            ptr++;
            break;

        case KRO_OP_IN_SET_NOCASE:
            // Only the subject's character is folded here; the set's items are compared as they
            // stand.
            if (ptr >= end || !in_set(pat + 1, lower(*ptr))) KRO_FAIL();
            pat += pat[0];
            ptr++;
            break;

        case KRO_OP_PATTERN_INFO:
        case KRO_OP_GOTO:
            pat += pat[0];
            break;

        case KRO_OP_SAVE_POSITION: {
            Zv_ssize_t i = pat[0];
            // Odd marks close a group. Mark 3 closes the second group and sets lastindex to 2, so
            // lastindex names the group closed most recently.
            if (i & 1) st->lastindex = i / 2 + 1;
            if (i > st->lastmark) {
                // Marks skipped over may hold pointers from an abandoned attempt. With lastmark 1
                // and i 4, marks 2 and 3 are cleared so that their group reads as unset once
                // lastmark covers them.
                for (Zv_ssize_t j = st->lastmark + 1; j < i; j++) st->mark[j] = nullptr;
                st->lastmark = i;
            }
            st->mark[i] = ptr;
            pat++;
            break;
        }

        case KRO_OP_BACKREF:
        case KRO_OP_BACKREF_NOCASE: {
            bool nocase = pat[-1] == KRO_OP_BACKREF_NOCASE;
            Zv_ssize_t g = pat[0];
            // Group g, counted from zero, uses marks 2g and 2g + 1. A lastmark not above 2g means
            // its closing mark has not been set, and the array slots may be stale.
            if (2 * g >= st->lastmark) KRO_FAIL();
            const Ch* p = static_cast<const Ch*>(st->mark[2 * g]);
            const Ch* e = static_cast<const Ch*>(st->mark[2 * g + 1]);
            if (!p || !e || e < p) KRO_FAIL();
            // With the length checked here, the comparison loops can advance ptr without testing
            // end for each character.
            if (e - p > end - ptr) KRO_FAIL();
            if (nocase) {
                for (; p < e; p++, ptr++)
                    if (lower(*ptr) != lower(*p)) KRO_FAIL();
            } else {
                for (; p < e; p++, ptr++)
                    if (*ptr != *p) KRO_FAIL();
            }
            pat++;
            break;
        }

        case KRO_OP_IF_GROUP: {
            Zv_ssize_t g = pat[0];
            // Marks are read only when lastmark covers both of them. An unset group jumps by
            // pat[1], while a set group goes on behind the two operand words.
            const void* p = 2 * g < st->lastmark ? st->mark[2 * g] : nullptr;
            const void* e = 2 * g < st->lastmark ? st->mark[2 * g + 1] : nullptr;
            if (!p || !e || static_cast<const Ch*>(e) < static_cast<const Ch*>(p))
                pat += pat[1];
            else
                pat += 2;
            break;
        }

        case KRO_OP_LOOK:
            // pat[1] is how far back the inner pattern starts, zero for a look ahead. A look back
            // of 3 at offset 2 fails here, before a pointer in front of the subject is formed.
            if (ptr - beginning < static_cast<Zv_ssize_t>(pat[1])) KRO_FAIL();
            st->ptr = ptr - pat[1];
            KRO_CALL(KRO_RESUME_LOOK, pat + 2);
        resume_look:
            if (!ret) KRO_FAIL();
            // ptr was restored from the context, so the characters matched by the inner pattern
            // are not consumed.
            pat += pat[0];
            break;

        case KRO_OP_LOOK_NOT:
            // With too few characters before ptr the inner pattern cannot fit, so the negative
            // test holds and matching continues without a child.
            if (ptr - beginning >= static_cast<Zv_ssize_t>(pat[1])) {
                st->ptr = ptr - pat[1];
                KRO_CALL(KRO_RESUME_LOOK_NOT, pat + 2);
            resume_look_not:
                if (ret) KRO_FAIL();
            }
            pat += pat[0];
            break;

        case KRO_OP_ALTERNATIVES:
            KRO_LASTMARK_SAVE();
            ctx->u.rep = st->repeat;
            // Inside a repeat, a branch can overwrite marks set by an earlier iteration, which
            // restoring lastmark alone would not bring back. Outside one, the copy is skipped.
            if (ctx->u.rep) KRO_MARK_PUSH(ctx->lastmark);
            // pat[0] is the distance to the next branch and a zero word ends the list. The two
            // tests on a branch's first instruction avoid a child context that would fail at once.
            for (; pat[0]; pat += pat[0]) {
                if (pat[1] == KRO_OP_CHAR && (ptr >= end || *ptr != pat[2])) continue;
                if (pat[1] == KRO_OP_IN_SET && (ptr >= end || !in_set(pat + 3, *ptr))) continue;
                st->ptr = ptr;
                KRO_CALL(KRO_RESUME_ALTERNATIVE, pat + 1);
            resume_alternative:
                if (ret) {
                    if (ctx->u.rep) KRO_MARK_DISCARD(ctx->lastmark);
                    // The child ran the branch and everything after it, so its success ends this
                    // context too; nothing is left to match here.
                    KRO_SUCCEED();
                }
                if (ctx->u.rep) KRO_MARK_POP_KEEP(ctx->lastmark);
                KRO_LASTMARK_RESTORE();
            }
            if (ctx->u.rep) KRO_MARK_DISCARD(ctx->lastmark);
            KRO_FAIL();

        // pat[0] leads to the tail, pat[1] and pat[2] are the minimum and maximum, and the body
        // starts at pat + 3. The longest run is taken first and then given back one character at a
        // time. For a*ab on "aaab" the run is 3; the tail cannot start at offset 3, so the count
        // drops to 2 and the tail matches from there.
        case KRO_OP_REPEAT_SINGLE_GREEDY:
            min = pat[1];
            if (min > end - ptr) KRO_FAIL();
            st->ptr = ptr;
            ret = count_t<Ch>(st, pat + 3, pat[2]);
            if (ret < 0) return ret;
            // count_t may have run the body through a nested match_t and moved the data stack, so
            // ctx is refreshed before it is written.
            KRO_RELOAD();
            ctx->count = ret;
            ptr += ret;
            if (ret < min) KRO_FAIL();
            // With nothing after the repeat, the longest run is already the answer and no child is
            // needed.
            if (pat[pat[0]] == KRO_OP_SUCCEED) {
                st->ptr = ptr;
                KRO_SUCCEED();
            }
            KRO_LASTMARK_SAVE();
            if (pat[pat[0]] == KRO_OP_CHAR) {
                // Only positions followed by the tail's first character are worth a try.
                ctx->u.chr = pat[pat[0] + 1];
                for (;;) {
                    // The count is tested first, which stops the walk before ptr goes below the
                    // minimum. ptr may equal end at the start, so the end test has to come before
                    // the read.
                    while (ctx->count >= static_cast<Zv_ssize_t>(pat[1]) && (ptr >= end || *ptr != ctx->u.chr)) {
                        ptr--;
                        ctx->count--;
                    }
                    if (ctx->count < static_cast<Zv_ssize_t>(pat[1])) break;
                    st->ptr = ptr;
                    KRO_CALL(KRO_RESUME_SINGLE_CHAR_TAIL, pat + pat[0]);
                resume_single_char_tail:
                    if (ret) KRO_SUCCEED();
                    KRO_LASTMARK_RESTORE();
                    ptr--;
                    ctx->count--;
                }
                KRO_FAIL();
            }
            while (ctx->count >= static_cast<Zv_ssize_t>(pat[1])) {
                st->ptr = ptr;
                KRO_CALL(KRO_RESUME_SINGLE_TAIL, pat + pat[0]);
            resume_single_tail:
                if (ret) KRO_SUCCEED();
                ptr--;
                ctx->count--;
                KRO_LASTMARK_RESTORE();
            }
            KRO_FAIL();

        // Takes the minimum first, then tries the tail before each further character. For a{1,3}?b
        // on "aab" the count starts at 1, the tail fails on the second a, one more character makes
        // the count 2, and the tail matches.
        case KRO_OP_REPEAT_SINGLE_LAZY:
            min = pat[1];
            if (min > end - ptr) KRO_FAIL();
            st->ptr = ptr;
            if (min == 0) {
                ctx->count = 0;
            } else {
                ret = count_t<Ch>(st, pat + 3, min);
                if (ret < 0) return ret;
                KRO_RELOAD();
                if (ret < min) KRO_FAIL();
                ctx->count = ret;
                ptr += ret;
            }
            if (pat[pat[0]] == KRO_OP_SUCCEED) {
                st->ptr = ptr;
                KRO_SUCCEED();
            }
            KRO_LASTMARK_SAVE();
            // The bound is inclusive because the tail must still be tried with the maximum
            // reached: for a maximum of 3 it runs at count 3, and the loop ends when the count
            // becomes 4.
            while (pat[2] == KRO_UNBOUNDED || ctx->count <= static_cast<Zv_ssize_t>(pat[2])) {
                st->ptr = ptr;
                KRO_CALL(KRO_RESUME_SINGLE_LAZY_TAIL, pat + pat[0]);
            resume_single_lazy_tail:
                if (ret) KRO_SUCCEED();
                st->ptr = ptr;
                ret = count_t<Ch>(st, pat + 3, 1);
                if (ret < 0) return ret;
                KRO_RELOAD();
                if (ret == 0) KRO_FAIL();
                // One repetition is one character for these instructions, so ptr and count move
                // together.
                ptr++;
                ctx->count++;
                KRO_LASTMARK_RESTORE();
            }
            KRO_FAIL();

        case KRO_OP_REPEAT_GENERAL:
            rep = static_cast<ZvKroRepeat*>(ZvObject_Malloc(sizeof(ZvKroRepeat)));
            if (!rep) return KRO_ERROR_MEMORY;
            // The child starts at the repeat-end instruction and not at the body, so the first
            // arrival there raises -1 to 0 completed iterations. For a minimum of 2, arrivals with
            // counts 0 and 1 run the body, and the arrival with 2 may go on.
            rep->count = -1;
            rep->pattern = pat;
            rep->last_ptr = nullptr;
            rep->prev = st->repeat;
            // prev follows nesting and changes as tails switch st->repeat, whereas alloc_prev
            // follows allocation and still reaches the record when an error skips the code at
            // resume_repeat.
            rep->alloc_prev = st->repeat_alloc;
            st->repeat_alloc = rep;
            st->repeat = rep;
            ctx->u.rep = rep;
            st->ptr = ptr;
            KRO_CALL(KRO_RESUME_REPEAT, pat + pat[0]);
        resume_repeat:
            rep = ctx->u.rep;
            st->repeat = rep->prev;
            st->repeat_alloc = rep->alloc_prev;
            ZvObject_Free(rep);
            if (ret) KRO_SUCCEED();
            KRO_FAIL();

        // Reached before the first iteration and after each one. While more iterations are allowed
        // it runs the body again, which leads back here in a deeper context; only when that fails
        // does it try what follows the repeat.
        case KRO_OP_REPEAT_END_GREEDY:
            rep = st->repeat;
            if (!rep) return KRO_ERROR_STATE;
            ctx->u.rep = rep;
            st->ptr = ptr;
            ctx->count = rep->count + 1;
            min = rep->pattern[1];
            max = rep->pattern[2];
            if (ctx->count < min) {
                rep->count = ctx->count;
                KRO_CALL(KRO_RESUME_GREEDY_MIN, rep->pattern + 3);
            resume_greedy_min:
                if (ret) KRO_SUCCEED();
                // The record is shared by all iterations, so a failed one must take its count back
                // before an earlier iteration tries another choice.
                ctx->u.rep->count = ctx->count - 1;
                st->ptr = ptr;
                KRO_FAIL();
            }
            // An iteration that would begin where the last one began consumed nothing, and
            // repeating it would never end. Such a loop goes straight to the tail.
            if ((ctx->count < max || max == KRO_UNBOUNDED) && st->ptr != rep->last_ptr) {
                rep->count = ctx->count;
                KRO_LASTMARK_SAVE();
                KRO_MARK_PUSH(ctx->lastmark);
                // The old last_ptr goes on top of the marks, so it must be popped first on the way
                // back, on success as well as on failure.
                if (data_push(st, &rep->last_ptr, sizeof(void*)) < 0) return KRO_ERROR_MEMORY;
                KRO_RELOAD();
                rep->last_ptr = st->ptr;
                KRO_CALL(KRO_RESUME_GREEDY_MORE, rep->pattern + 3);
            resume_greedy_more:
                rep = ctx->u.rep;
                data_pop(st, &rep->last_ptr, sizeof(void*));
                if (ret) {
                    KRO_MARK_DISCARD(ctx->lastmark);
                    KRO_SUCCEED();
                }
                KRO_MARK_POP(ctx->lastmark);
                KRO_LASTMARK_RESTORE();
                rep->count = ctx->count - 1;
                st->ptr = ptr;
            }
            // The tail belongs to the enclosing repeat, whose own end instruction looks at
            // st->repeat. If the tail fails, this record is made active again, because
            // backtracking may return into its body.
            st->repeat = rep->prev;
            KRO_CALL(KRO_RESUME_GREEDY_TAIL, pat);
        resume_greedy_tail:
            if (ret) KRO_SUCCEED();
            st->repeat = ctx->u.rep;
            st->ptr = ptr;
            KRO_FAIL();

        // The lazy counterpart: after the minimum is met, the tail is tried first, and one more
        // iteration runs only if that fails.
        case KRO_OP_REPEAT_END_LAZY:
            rep = st->repeat;
            if (!rep) return KRO_ERROR_STATE;
            ctx->u.rep = rep;
            st->ptr = ptr;
            ctx->count = rep->count + 1;
            if (ctx->count < static_cast<Zv_ssize_t>(rep->pattern[1])) {
                rep->count = ctx->count;
                KRO_CALL(KRO_RESUME_LAZY_MIN, rep->pattern + 3);
            resume_lazy_min:
                if (ret) KRO_SUCCEED();
                ctx->u.rep->count = ctx->count - 1;
                st->ptr = ptr;
                KRO_FAIL();
            }
            KRO_LASTMARK_SAVE();
            st->repeat = rep->prev;
            KRO_CALL(KRO_RESUME_LAZY_TAIL, pat);
        resume_lazy_tail:
            if (ret) KRO_SUCCEED();
            rep = ctx->u.rep;
            // The tail ran with the enclosing repeat active; the body about to run must find its
            // own record again.
            st->repeat = rep;
            st->ptr = ptr;
            KRO_LASTMARK_RESTORE();
            max = rep->pattern[2];
            if (ctx->count >= max && max != KRO_UNBOUNDED) KRO_FAIL();
            // An iteration that would begin where the previous one began can only match
            // empty again: refusing it keeps a lazy loop over an empty body finite.
            if (ptr == rep->last_ptr) KRO_FAIL();
            rep->count = ctx->count;
            if (data_push(st, &rep->last_ptr, sizeof(void*)) < 0) return KRO_ERROR_MEMORY;
            KRO_RELOAD();
            rep->last_ptr = ptr;
            KRO_CALL(KRO_RESUME_LAZY_MORE, rep->pattern + 3);
        resume_lazy_more:
            rep = ctx->u.rep;
            data_pop(st, &rep->last_ptr, sizeof(void*));
            if (ret) KRO_SUCCEED();
            // Undoes the count and last_ptr of the refused iteration, leaving the record as the
            // previous iteration left it.
            rep->count = ctx->count - 1;
            st->ptr = ptr;
            KRO_FAIL();

        default:
            return KRO_ERROR_ILLEGAL;
        }
    }

leave:
    // The context ends: drop it with whatever it left above itself and resume the parent.
    resume = ctx->resume;
    // Marks or a last_ptr still lying above the context disappear with this assignment, so an
    // ending context need not pop them unless it wants their values.
    st->data_stack_base = static_cast<size_t>(ctx_pos);
    ctx_pos = ctx->parent;
    // Without a parent this was the outermost context, and the data stack is back at the height
    // the call found.
    if (ctx_pos < 0) return ret;
    KRO_RELOAD();
    ptr = static_cast<const Ch*>(ctx->ptr);
    pat = ctx->pattern;
    switch (resume) {
    case KRO_RESUME_GREEDY_MIN: goto resume_greedy_min;
    case KRO_RESUME_GREEDY_MORE: goto resume_greedy_more;
    case KRO_RESUME_GREEDY_TAIL: goto resume_greedy_tail;
    case KRO_RESUME_LAZY_MIN: goto resume_lazy_min;
    case KRO_RESUME_LAZY_TAIL: goto resume_lazy_tail;
    case KRO_RESUME_LAZY_MORE: goto resume_lazy_more;
    case KRO_RESUME_REPEAT: goto resume_repeat;
    case KRO_RESUME_SINGLE_CHAR_TAIL: goto resume_single_char_tail;
    case KRO_RESUME_SINGLE_TAIL: goto resume_single_tail;
    case KRO_RESUME_SINGLE_LAZY_TAIL: goto resume_single_lazy_tail;
    case KRO_RESUME_ALTERNATIVE: goto resume_alternative;
    case KRO_RESUME_LOOK: goto resume_look;
    case KRO_RESUME_LOOK_NOT: goto resume_look_not;
    default: return KRO_ERROR_STATE;
    }

#undef KRO_RELOAD
#undef KRO_PUSH_CTX
#undef KRO_CALL
#undef KRO_FAIL
#undef KRO_SUCCEED
#undef KRO_LASTMARK_SAVE
#undef KRO_LASTMARK_RESTORE
#undef KRO_MARK_PUSH
#undef KRO_MARK_POP
#undef KRO_MARK_POP_KEEP
#undef KRO_MARK_DISCARD
}

// Tries starting points from st->start onward and returns the first result that is not zero, with
// st->start and st->ptr bounding the match. The information block picks the scan: a literal
// prefix, a first character, a set of first characters, or otherwise each position in turn.
template <class Ch>
Zv_ssize_t search_t(ZvKroState* st, const Code* pat) {
    const Ch* ptr = static_cast<const Ch*>(st->start);
    const Ch* const end = static_cast<const Ch*>(st->end);
    if (ptr > end) return 0;
    Code flags = 0;
    Zv_ssize_t prefix_len = 0, prefix_skip = 0;
    const Code* prefix = nullptr;
    const Code* overlap = nullptr;
    const Code* charset = nullptr;
    Zv_ssize_t last = end - ptr;  // the last start of the general scan, as an offset from ptr
    Zv_ssize_t status;

    if (pat[0] == KRO_OP_PATTERN_INFO) {
        flags = pat[2];
        Zv_ssize_t min = pat[3];
        // Starts too close to the end are left out. With 10 characters and a minimum of 3, last
        // becomes 8; a subject shorter than the minimum still gets a small positive bound, capped
        // at its length.
        if (min > 1) {
            last = (end - ptr) - (min - 1);
            if (last <= 0) last = 1;
            if (last > end - ptr) last = end - ptr;
        }
        if (flags & KRO_INFO_PREFIX) {
            prefix_len = pat[5];
            prefix_skip = pat[6];
            prefix = pat + 7;
            overlap = prefix + prefix_len;
        } else if (flags & KRO_INFO_CHARSET) {
            charset = pat + 5;
        }
        pat += pat[1] + 1;
    }

    // Finds the prefix without moving backwards in the subject; i is the number of prefix
    // characters matched so far. With prefix "abab" and overlaps 0 0 1 2, reading "abaa" reaches i
    // = 3, then the mismatch falls back to 1, then to 0, where the last a matches and makes i 1.
    if (prefix_len > 1) {
        Zv_ssize_t i = 0;
        for (; ptr < end; ptr++) {
            unsigned c = *ptr;
            while (i > 0 && c != prefix[i]) i = overlap[i - 1];
            if (c != prefix[i]) continue;
            if (++i < prefix_len) continue;
            st->start = ptr - (prefix_len - 1);
            st->ptr = static_cast<const Ch*>(st->start) + prefix_skip;
            if (flags & KRO_INFO_LITERAL) return 1;
            st->lastmark = st->lastindex = -1;
            // The first prefix_skip characters are already compared, so the matcher starts behind
            // them. Each has a two-word CHAR instruction, hence twice the skip in code.
            status = match_t<Ch>(st, pat + 2 * prefix_skip);
            if (status != 0) return status;
            // After a failed attempt the end of this prefix may be the start of the next one, so
            // the scan continues from its overlap instead of from zero.
            i = overlap[prefix_len - 1];
        }
        return 0;
    }

    if (pat[0] == KRO_OP_CHAR) {
        unsigned c = pat[1];
        for (;;) {
            while (ptr < end && *ptr != c) ptr++;
            if (ptr >= end) return 0;
            st->start = ptr;
            // The first character is consumed by the scan, so matching begins one character and
            // one two-word instruction later. ptr is then also the next place to look if the
            // attempt fails.
            st->ptr = ++ptr;
            if (flags & KRO_INFO_LITERAL) return 1;
            st->lastmark = st->lastindex = -1;
            status = match_t<Ch>(st, pat + 2);
            if (status != 0) return status;
        }
    }

    if (charset) {
        for (;;) {
            while (ptr < end && !in_set(charset, *ptr)) ptr++;
            if (ptr >= end) return 0;
            // Unlike the first-character scan, the set test consumes nothing: the matcher runs the
            // whole pattern from this position.
            st->start = st->ptr = ptr;
            st->lastmark = st->lastindex = -1;
            status = match_t<Ch>(st, pat);
            if (status != 0) return status;
            ptr++;
        }
    }

    const Ch* const stop = ptr + last;
    for (;; ptr++) {
        st->start = st->ptr = ptr;
        // Marks from the failed attempt before this one become unset. The array need not be
        // cleared, since lastmark decides which entries count.
        st->lastmark = st->lastindex = -1;
        status = match_t<Ch>(st, pat);
        // The bound is tested after the attempt, so the start at stop itself is tried. This is how
        // an empty subject gets its one attempt.
        if (status != 0 || ptr >= stop) return status;
    }
}

}  // namespace

// Folds A to Z only, so 75 becomes 107; all other values, including those from 128 up, come back
// unchanged.
unsigned lower_ascii(unsigned ch) { return ch < 128 && ch >= 'A' && ch <= 'Z' ? ch + ('a' - 'A') : ch; }

// Locale wins when both flags are set: flags of 36 give lower_locale.
LowerFn lower_for_flags(int flags) {
    if (flags & KRO_FLAG_LOCALE) return lower_locale;
    if (flags & KRO_FLAG_UNICODE) return lower_unicode;
    return lower_ascii;
}

// The plain categories know ASCII only, so a character from 128 up is neither digit, space nor
// word and matches their negated forms. An unknown code matches nothing, whichever sense was
// meant.
bool category(Code code, unsigned ch) {
    switch (code) {
    case KRO_CAT_DIGIT: return ascii_has(ch, 1);
    case KRO_CAT_NOT_DIGIT: return !ascii_has(ch, 1);
    case KRO_CAT_SPACE: return ascii_has(ch, 2);
    case KRO_CAT_NOT_SPACE: return !ascii_has(ch, 2);
    case KRO_CAT_WORD: return ascii_has(ch, 16);
    case KRO_CAT_NOT_WORD: return !ascii_has(ch, 16);
    case KRO_CAT_LINEBREAK: return ascii_has(ch, 4);
    case KRO_CAT_NOT_LINEBREAK: return !ascii_has(ch, 4);
    case KRO_CAT_LOCALE_WORD: return is_locale_word(ch);
    case KRO_CAT_LOCALE_NOT_WORD: return !is_locale_word(ch);
    case KRO_CAT_UNI_DIGIT: return _ZvUnicodeUCS2_IsDigit(static_cast<ZvCodeUnit>(ch));
    case KRO_CAT_UNI_NOT_DIGIT: return !_ZvUnicodeUCS2_IsDigit(static_cast<ZvCodeUnit>(ch));
    case KRO_CAT_UNI_SPACE:
        return ch < 128 ? _Zv_ascii_whitespace[ch] != 0 : _ZvUnicodeUCS2_IsWhitespace(static_cast<ZvCodeUnit>(ch));
    case KRO_CAT_UNI_NOT_SPACE:
        return ch < 128 ? _Zv_ascii_whitespace[ch] == 0 : !_ZvUnicodeUCS2_IsWhitespace(static_cast<ZvCodeUnit>(ch));
    case KRO_CAT_UNI_WORD: return is_uni_word(ch);
    case KRO_CAT_UNI_NOT_WORD: return !is_uni_word(ch);
    case KRO_CAT_UNI_LINEBREAK: return _ZvUnicodeUCS2_IsLinebreak(static_cast<ZvCodeUnit>(ch));
    case KRO_CAT_UNI_NOT_LINEBREAK: return !_ZvUnicodeUCS2_IsLinebreak(static_cast<ZvCodeUnit>(ch));
    default: return false;
    }
}

// These two match at st->ptr only, and leave lastmark and lastindex as the caller set them; the
// search forms start from st->start and reset both before running the matcher. The 8-bit form uses
// unsigned char so that bytes above 127 do not turn negative in comparisons and table lookups.
Zv_ssize_t kro_match(ZvKroState* st, const Code* pattern) { return match_t<unsigned char>(st, pattern); }
Zv_ssize_t kro_umatch(ZvKroState* st, const Code* pattern) { return match_t<uint16_t>(st, pattern); }
Zv_ssize_t kro_search(ZvKroState* st, const Code* pattern) { return search_t<unsigned char>(st, pattern); }
Zv_ssize_t kro_usearch(ZvKroState* st, const Code* pattern) { return search_t<uint16_t>(st, pattern); }

// Follows the allocation chain, since records of an interrupted attempt may no longer be reachable
// through st->repeat. A match that ran to its end has freed its own records, and the loop then
// finds nothing.
void state_free_repeats(ZvKroState* st) {
    while (st->repeat_alloc) {
        ZvKroRepeat* r = st->repeat_alloc;
        st->repeat_alloc = r->alloc_prev;
        ZvObject_Free(r);
    }
    // The pointer would otherwise name a freed record, which a later repeat-end instruction would
    // read.
    st->repeat = nullptr;
}

void state_release_stacks(ZvKroState* st) {
    state_free_repeats(st);
    ZvMem_Free(st->data_stack);
    // With the pointer and both sizes cleared, a second call does no harm and the state can grow a
    // new stack from nothing.
    st->data_stack = nullptr;
    st->data_stack_size = st->data_stack_base = 0;
}

}  // namespace kro
