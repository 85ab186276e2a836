// Structural check of pattern code before a pattern object is made from it: after this
// pass the matcher trusts every operand, skip and group number without checking again.
#include <cstring>

#include "kro.hpp"

namespace kro {

namespace {

// Nesting deeper than this is refused: the check recurses once per nested sequence, and
// so does the counting of a single-character repeat whose body holds another repeat.
constexpr int kMaxDepth = 1500;

// Walks the code front to back, one instruction sequence per call of inner, and gives up at the
// first check that fails. inner holds operands to the end of their sequence, hands set bodies to
// charset and info blocks to info, and calls itself for nested bodies. Where an alternatives list
// jumps to can only be judged once the rest of its sequence has been walked, so targets keeps such
// positions on a stack shared by the nested calls, and owner then tells what lies there. The walk
// relies on owner starting out zeroed.
struct Validator {
    const Code* code;
    // Exclusive upper bound for the group numbers of back-references and conditions.
    Zv_ssize_t groups;
    // owner[p] names the instruction sequence in which an instruction starts at p, so a
    // jump of an alternatives list can be held to an instruction of its own sequence.
    int32_t* owner;
    // Last id handed out. inner increments it before use, so ids start at 1 and the 0 of an
    // unmarked owner word matches no sequence.
    int32_t next_id;
    Zv_ssize_t* targets;
    Zv_ssize_t ntargets;
    Zv_ssize_t cap;

    // The capacity goes 0, 16, 32, 64 and so on. When the reallocation fails, targets still holds
    // the old array, which validate frees.
    bool add_target(Zv_ssize_t t) {
        if (ntargets == cap) {
            Zv_ssize_t ncap = cap ? cap * 2 : 16;
            void* p = ZvMem_Realloc(targets, static_cast<size_t>(ncap) * sizeof(Zv_ssize_t));
            if (!p) return false;
            targets = static_cast<Zv_ssize_t*>(p);
            cap = ncap;
        }
        targets[ntargets++] = t;
        return true;
    }

    // Walks the set items in [p, end), where end is the place of the closing FAIL that callers
    // check themselves. A walk that starts past end fails on the final comparison: an info block
    // with S = 4 and the charset flag gives p = q + 5 and end = q + 4.
    bool charset(Zv_ssize_t p, Zv_ssize_t end) const {
        while (p < end) {
            switch (code[p++]) {
            case KRO_OP_SET_NEGATE:
                break;
            case KRO_OP_CHAR:
                if (end - p < 1) return false;
                p += 1;
                break;
            case KRO_OP_SET_RANGE:
                if (end - p < 2) return false;
                p += 2;
                break;
            case KRO_OP_SET_CATEGORY:
                if (end - p < 1 || code[p] > KRO_CAT_UNI_NOT_LINEBREAK) return false;
                p += 1;
                break;
            case KRO_OP_SET_BITMAP:
                if (end - p < 16) return false;
                p += 16;
                break;
            case KRO_OP_SET_BLOCK_BITMAPS: {
                // The item is a count n, 256 one-byte block numbers packed into 128 words, then n
                // bitmaps of 16 words. With n = 3 that makes 1 + 128 + 48 = 177 words after the
                // opcode, and a block number of 3 would index past the last bitmap.
                if (end - p < 1 + 128) return false;
                Zv_ssize_t n = code[p++];
                unsigned char blocks[256];
                std::memcpy(blocks, code + p, sizeof blocks);
                for (unsigned char b : blocks)
                    if (b >= n) return false;
                p += 128;
                if (end - p < n * 16) return false;
                p += n * 16;
                break;
            }
            default:
                return false;
            }
        }
        return p == end;
    }

    // S sits at q + 1, the flags at q + 2, and a prefix table or charset starts at q + 5. The
    // caller has already made sure that last lies before end.
    bool info(Zv_ssize_t q, Zv_ssize_t S, Zv_ssize_t end) const {
        // q is the opcode; the block's last word is q + S.
        Zv_ssize_t last = q + S;
        if (S < 4) return false;
        Code flags = code[q + 2];
        if (flags & ~(KRO_INFO_PREFIX | KRO_INFO_LITERAL | KRO_INFO_CHARSET)) return false;
        if ((flags & KRO_INFO_PREFIX) && (flags & KRO_INFO_CHARSET)) return false;
        if ((flags & KRO_INFO_LITERAL) && !(flags & KRO_INFO_PREFIX)) return false;
        if (flags & KRO_INFO_PREFIX) {
            if (last < q + 6) return false;
            // With len = 3 the characters are at q + 7 to q + 9 and the overlap table at q + 10 to
            // q + 12, so last must be q + 12. Overlap entries are positions in the prefix and have
            // to stay below len.
            Zv_ssize_t len = code[q + 5];
            Zv_ssize_t skip = code[q + 6];
            if (q + 6 + len > last || q + 6 + 2 * len > last) return false;
            for (Zv_ssize_t j = 0; j < len; j++)
                if (code[q + 7 + len + j] >= len) return false;
            if (q + 6 + 2 * len != last) return false;
            // A search that finds the prefix goes on matching 2 * skip words after the
            // block and skip characters after the prefix's start: the words it passes
            // over must be character instructions of this sequence.
            if (skip > len) return false;
            Zv_ssize_t next = last + 1;
            for (Zv_ssize_t k = 0; k < skip; k++, next += 2)
                if (end - next < 2 || code[next] != KRO_OP_CHAR) return false;
            return true;
        }
        if (flags & KRO_INFO_CHARSET) return charset(q + 5, last) && code[last] == KRO_OP_FAIL;
        return S == 4;
    }

    // Accepts [start, end) only if its last instruction stops exactly at end; an empty range
    // passes. The word at end is the caller's, which checks the GOTO, SUCCEED or repeat end there
    // where the construct needs one. On success the target stack is back at its height on entry.
    bool inner(Zv_ssize_t start, Zv_ssize_t end, int depth) {
        if (start > end || depth > kMaxDepth) return false;
        int32_t id = ++next_id;
        Zv_ssize_t first_target = ntargets;
        Zv_ssize_t p = start;
        while (p < end) {
            // Only opcode positions are marked; operand words keep 0, which is how a jump into an
            // operand is recognised.
            owner[p] = id;
            Zv_ssize_t q = p;
            Code op = code[p++];
            switch (op) {
            case KRO_OP_FAIL:
            case KRO_OP_SUCCEED:
            case KRO_OP_ANY_EXCEPT_NEWLINE:
            case KRO_OP_ANY_CHAR:
                break;
            case KRO_OP_POSITION:
                if (end - p < 1 || code[p] > KRO_AT_UNICODE_NON_BOUNDARY) return false;
                p += 1;
                break;
            case KRO_OP_CHAR:
            case KRO_OP_NOT_CHAR:
            case KRO_OP_CHAR_NOCASE:
            case KRO_OP_NOT_CHAR_NOCASE:
                if (end - p < 1) return false;
                p += 1;
                break;
            case KRO_OP_SAVE_POSITION:
                if (end - p < 1 || code[p] > 2 * groups + 1 || code[p] >= KRO_MARKS) return false;
                p += 1;
                break;
            case KRO_OP_BACKREF:
            case KRO_OP_BACKREF_NOCASE:
                if (end - p < 1 || code[p] >= groups) return false;
                p += 1;
                break;
            case KRO_OP_IN_SET:
            case KRO_OP_IN_SET_NOCASE: {
                if (end - p < 1) return false;
                // Skips count from their own word. With S = 4 the set items fill p + 1 and p + 2,
                // FAIL is at p + 3 and the next instruction at p + 4.
                Zv_ssize_t S = code[p];
                if (S < 2 || S > end - p) return false;
                if (!charset(p + 1, p + S - 1) || code[p + S - 1] != KRO_OP_FAIL) return false;
                p += S;
                break;
            }
            case KRO_OP_PATTERN_INFO: {
                if (end - p < 4) return false;
                Zv_ssize_t S = code[p];
                if (S > end - p || !info(q, S, end)) return false;
                p += S;
                break;
            }
            case KRO_OP_ALTERNATIVES: {
                // All arms must jump to one place. Take arms at 10 and 15, both with T = 5, and
                // the closing 0 at 20: the distance words at 14 and 19 must hold 7 and 2, since 14
                // + 7 = 19 + 2 = 21.
                Zv_ssize_t target = -1;
                for (;;) {
                    if (p >= end) return false;
                    Zv_ssize_t T = code[p];
                    if (T == 0) {
                        p++;
                        break;
                    }
                    Zv_ssize_t a = p;
                    // T = 3 is an arm with an empty body, just GOTO and its distance. The strict
                    // upper bound leaves a word after the arm for the next arm's skip or the
                    // closing 0.
                    if (T < 3 || T >= end - a) return false;
                    if (!inner(a + 1, a + T - 2, depth + 1)) return false;
                    if (code[a + T - 2] != KRO_OP_GOTO) return false;
                    Zv_ssize_t t = a + T - 1 + code[a + T - 1];
                    if (t > end) return false;
                    if (target < 0)
                        target = t;
                    else if (t != target)
                        return false;
                    p = a + T;
                }
                // A list without arms leaves target at -1 and has no jump to check.
                if (target >= 0 && !add_target(target)) return false;
                break;
            }
            case KRO_OP_REPEAT_SINGLE_GREEDY:
            case KRO_OP_REPEAT_SINGLE_LAZY: {
                if (end - p < 3) return false;
                // The minimum and maximum follow S, the body starts at p + 3, and its SUCCEED is
                // the last word that S covers; hence the lower limit of 4.
                Zv_ssize_t S = code[p];
                if (code[p + 1] > code[p + 2]) return false;
                if (S < 4 || S > end - p) return false;
                if (!inner(p + 3, p + S - 1, depth + 1) || code[p + S - 1] != KRO_OP_SUCCEED) return false;
                p += S;
                break;
            }
            case KRO_OP_REPEAT_GENERAL: {
                if (end - p < 3) return false;
                // Here S stops at the repeat end instead of covering it, so p + S itself must lie
                // before end, and the step past the repeat is S + 1.
                Zv_ssize_t S = code[p];
                if (code[p + 1] > code[p + 2]) return false;
                if (S < 3 || S >= end - p) return false;
                if (!inner(p + 3, p + S, depth + 1)) return false;
                if (code[p + S] != KRO_OP_REPEAT_END_GREEDY && code[p + S] != KRO_OP_REPEAT_END_LAZY) return false;
                p += S + 1;
                break;
            }
            case KRO_OP_IF_GROUP: {
                if (end - p < 2 || code[p] >= groups) return false;
                // S counts from the group number at p. With S = 6, a GOTO at p + 4 and J = 3 at p
                // + 5, the first body is p + 2 to p + 3, the second p + 6 to p + 7, and the walk
                // resumes at p + 8. Without the GOTO there is a single body that runs up to p + S.
                Zv_ssize_t S = code[p + 1];
                if (S < 2 || S > end - p) return false;
                if (S >= 3 && code[p + S - 2] == KRO_OP_GOTO) {
                    Zv_ssize_t J = code[p + S - 1];
                    if (J < 1 || J > end - (p + S - 1)) return false;
                    if (!inner(p + 2, p + S - 2, depth + 1)) return false;
                    if (!inner(p + S, p + S - 1 + J, depth + 1)) return false;
                    p = p + S - 1 + J;
                } else {
                    if (!inner(p + 2, p + S, depth + 1)) return false;
                    p += S;
                }
                break;
            }
            case KRO_OP_LOOK:
            case KRO_OP_LOOK_NOT: {
                if (end - p < 2) return false;
                Zv_ssize_t S = code[p];
                if (S < 3 || S > end - p) return false;
                if (!inner(p + 2, p + S - 1, depth + 1) || code[p + S - 1] != KRO_OP_SUCCEED) return false;
                p += S;
                break;
            }
            default:
                return false;
            }
        }
        if (p != end) return false;
        // Each alternatives list must lead on to an instruction of this same sequence (or
        // to its end), never into an operand or a nested body.
        for (Zv_ssize_t i = first_target; i < ntargets; i++) {
            Zv_ssize_t t = targets[i];
            if (t != end && owner[t] != id) return false;
        }
        // Drops this sequence's targets, so that the enclosing call finds only its own above its
        // first_target.
        ntargets = first_target;
        return true;
    }
};

}  // namespace

// Returns 0 for accepted code and -1 otherwise, a failed allocation included. A group count of 0
// is taken as 100, so group numbers up to 99 then pass.
int validate(const Code* code, Zv_ssize_t size, Zv_ssize_t groups) {
    if (groups < 0 || groups > 100) return -1;
    if (groups == 0) groups = 100;
    if (size < 1 || code[size - 1] != KRO_OP_SUCCEED) return -1;
    Validator v{};
    v.code = code;
    v.groups = groups;
    v.owner = static_cast<int32_t*>(ZvMem_Malloc(static_cast<size_t>(size) * sizeof(int32_t)));
    if (!v.owner) return -1;
    std::memset(v.owner, 0, static_cast<size_t>(size) * sizeof(int32_t));
    // The final SUCCEED is left out of the walk and serves as the word at end: an outermost
    // alternatives list may jump straight to it.
    bool ok = v.inner(0, size - 1, 0);
    ZvMem_Free(v.owner);
    ZvMem_Free(v.targets);
    return ok ? 0 : -1;
}

}  // namespace kro
