// The peephole optimiser: rewrites finished bytecode in place (constant folding, jump
// threading, a few instruction pairs), then squeezes out the NO_OPERATION bytes it left
// and shifts the jump arguments and the line table to match.
#include <cstring>

#include "zelvan.h"
#include "zv_compile.h"
#include "compile.hpp"
#include "opcode.hpp"
#include "ref.hpp"

using zv::Ref;
using namespace zv;

namespace {

// Every offset within this length fits the two argument bytes, so a jump made absolute or sent
// further on can't overflow its argument.
constexpr int kMaxCode = 32700;

// The argument is stored low byte first: the bytes 44 and 1 give 44 + 256 = 300.
inline int getarg(const unsigned char* c, int i) { return c[i + 1] | (c[i + 2] << 8); }
inline void setarg(unsigned char* c, int i, int v) {
    c[i + 1] = static_cast<unsigned char>(v & 0xff);
    c[i + 2] = static_cast<unsigned char>((v >> 8) & 0xff);
}
inline int codesize(int op) { return op >= FIRST_ARG_OPCODE ? 3 : 1; }

inline bool is_abs_jump(int op) {
    return op == BRANCH_IF_FALSE_KEEP || op == BRANCH_IF_TRUE_KEEP || op == JUMP_TO ||
           op == BRANCH_IF_FALSE || op == BRANCH_IF_TRUE || op == LOOP_CONTINUE;
}
inline bool is_rel_jump(int op) {
    return op == ITERATE_OR_JUMP || op == JUMP_AHEAD || op == BEGIN_LOOP_BLOCK ||
           op == BEGIN_EXCEPT_BLOCK || op == BEGIN_FINALLY_BLOCK;
}
inline bool is_uncond_jump(int op) { return op == JUMP_AHEAD || op == JUMP_TO; }
inline bool is_cond_jump(int op) {
    return op == BRANCH_IF_FALSE_KEEP || op == BRANCH_IF_TRUE_KEEP || op == BRANCH_IF_FALSE ||
           op == BRANCH_IF_TRUE;
}
inline bool jumps_on_true(int op) { return op == BRANCH_IF_TRUE_KEEP || op == BRANCH_IF_TRUE; }

// An absolute argument is the target itself; a relative one counts from the next instruction, so a
// relative jump at 10 with argument 7 lands on 20.
inline int jump_target(const unsigned char* c, int i) {
    int op = c[i];
    return is_abs_jump(op) ? getarg(c, i) : i + 3 + getarg(c, i);
}

// Each byte becomes a NO_OPERATION of its own, so the later passes step through a gap byte by
// byte.
void fill_nops(unsigned char* c, int from, int n) { std::memset(c + from, NO_OPERATION, n); }

// Index of the constant tuple of the n PUSH_CONSTs ending before the build at i; writes
// NO_OPERATION over them and PUSH_CONST of the tuple over the build. false: left as it was.
bool tuple_of_constants(unsigned char* c, int i, int n, ZvObject* consts) {
    Ref t = Ref::steal(ZvTuple_New(n));
    if (!t) return false;
    // The length before the append is the index that the new tuple gets.
    Zv_ssize_t len = ZvList_Size(consts);
    for (int k = 0; k < n; ++k) {
        // Each push takes 3 bytes, so with n = 2 the items come from the pushes at i - 6 and i -
        // 3, in source order.
        ZvObject* item = ZvList_GetItem(consts, getarg(c, i - 3 * (n - k)));
        Zv_INCREF(item);
        ZvTuple_SET_ITEM(t.get(), k, item);
    }
    // The bytecode is touched only once the tuple is in the list. A failure here leaves the error
    // set, which tells the caller to give up instead of going on.
    if (ZvList_Append(consts, t.get()) < 0) return false;
    fill_nops(c, i - 3 * n, 3 * n);
    c[i] = PUSH_CONST;
    setarg(c, i, static_cast<int>(len));
    return true;
}

// Folds the two constants before the binary operation at i (starting at i - 6). Clears
// and skips on any failure of the operation itself.
bool fold_binops(unsigned char* c, int i, ZvObject* consts) {
    ZvObject* v = ZvList_GetItem(consts, getarg(c, i - 6));
    ZvObject* w = ZvList_GetItem(consts, getarg(c, i - 3));
    int op = c[i];
    Ref r;
    switch (op) {
        case BIN_POW: r = Ref::steal(ZvNumber_Power(v, w, Zv_None)); break;
        case BIN_MUL: r = Ref::steal(ZvNumber_Multiply(v, w)); break;
        case BIN_MOD: r = Ref::steal(ZvNumber_Remainder(v, w)); break;
        case BIN_ADD: r = Ref::steal(ZvNumber_Add(v, w)); break;
        case BIN_SUB: r = Ref::steal(ZvNumber_Subtract(v, w)); break;
        case GET_SUBSCRIPT: r = Ref::steal(ZvObject_GetItem(v, w)); break;
        case BIN_FLOORDIV: r = Ref::steal(ZvNumber_FloorDivide(v, w)); break;
        case BIN_TRUEDIV: r = Ref::steal(ZvNumber_TrueDivide(v, w)); break;
        case BIN_LSHIFT: r = Ref::steal(ZvNumber_Lshift(v, w)); break;
        case BIN_RSHIFT: r = Ref::steal(ZvNumber_Rshift(v, w)); break;
        case BIN_AND: r = Ref::steal(ZvNumber_And(v, w)); break;
        case BIN_XOR: r = Ref::steal(ZvNumber_Xor(v, w)); break;
        case BIN_OR: r = Ref::steal(ZvNumber_Or(v, w)); break;
        default:
            ZvErr_Format(ZvExc_SystemError, "unexpected binary operation %d on a constant", op);
            return false;
    }
    // An operation that raises, such as a division by zero, stays in the bytecode so that the
    // error appears at run time.
    if (!r) {
        ZvErr_Clear();
        return false;
    }
    // A result longer than 20 items is not stored: a two-character string times 11 would give 22
    // and stays an operation. A result without a length, such as an int, gives -1 and is folded
    // once that error is cleared.
    Zv_ssize_t size = ZvObject_Size(r.get());
    if (size == -1)
        ZvErr_Clear();
    else if (size > 20)
        return false;
    Zv_ssize_t len = ZvList_Size(consts);
    if (ZvList_Append(consts, r.get()) < 0) {
        ZvErr_Clear();
        return false;
    }
    // The two pushes and the operator take 7 bytes: 4 become NO_OPERATION and the new push fills
    // the last 3, so it ends exactly where the operator did.
    fill_nops(c, i - 6, 4);
    c[i - 2] = PUSH_CONST;
    setarg(c, i - 2, static_cast<int>(len));
    return true;
}

// Folds the constant pushed at i - 3 into the operator at i. As in fold_binops, false without an
// error set means "leave the instructions alone", and false with one set means that the caller
// must abort.
bool fold_unaryops(unsigned char* c, int i, ZvObject* consts) {
    ZvObject* v = ZvList_GetItem(consts, getarg(c, i - 3));
    int op = c[i];
    Ref r;
    switch (op) {
        case UNARY_MINUS: {
            // Zeros keep their sign only when negated at run time.
            int t = ZvObject_IsTrue(v);
            if (t < 0) {
                ZvErr_Clear();
                return false;
            }
            if (t == 0) return false;
            r = Ref::steal(ZvNumber_Negative(v));
            break;
        }
        case BITWISE_INVERT:
            r = Ref::steal(ZvNumber_Invert(v));
            break;
        default:
            ZvErr_Format(ZvExc_SystemError, "unexpected unary operation %d on a constant", op);
            return false;
    }
    if (!r) {
        ZvErr_Clear();
        return false;
    }
    Zv_ssize_t len = ZvList_Size(consts);
    if (ZvList_Append(consts, r.get()) < 0) {
        ZvErr_Clear();
        return false;
    }
    // The push and the operator take 4 bytes: one NO_OPERATION, then the new push, ending at i.
    c[i - 3] = NO_OPERATION;
    c[i - 2] = PUSH_CONST;
    setarg(c, i - 2, static_cast<int>(len));
    return true;
}

}  // namespace

// Works on a copy of code, so each early exit can still hand back the original with a new
// reference. consts may grow, but its existing items keep their indices, so the original code
// stays valid with it. lnotab_obj is rewritten in place, and only after the last exit that returns
// the original code.
extern "C" ZvObject* ZvCode_Optimize(ZvObject* code, ZvObject* consts, ZvObject* names, ZvObject* lnotab_obj) {
    // The folding steps below tell a skipped fold from a real failure by asking whether an error
    // is set, so none may be pending at the start.
    if (ZvErr_Occurred()) return nullptr;
    auto* lnotab = reinterpret_cast<unsigned char*>(ZvBytes_AS_STRING(lnotab_obj));
    Zv_ssize_t tabsiz = ZvBytes_GET_SIZE(lnotab_obj);
    // The search covers both bytes of each pair, so one 255 anywhere in the table leaves the code
    // unoptimised.
    if (std::memchr(lnotab, 255, static_cast<size_t>(tabsiz)) != nullptr) {
        Zv_INCREF(code);
        return code;
    }
    Zv_ssize_t codelen = ZvBytes_GET_SIZE(code);
    if (codelen > kMaxCode) {
        Zv_INCREF(code);
        return code;
    }
    Ref copy = Ref::steal(ZvBytes_FromStringAndSize(ZvBytes_AS_STRING(code), codelen));
    if (!copy) return nullptr;
    auto* c = reinterpret_cast<unsigned char*>(ZvBytes_AS_STRING(copy.get()));
    int n = static_cast<int>(codelen);
    // With a return as the last instruction, execution can't run off the end of the code.
    if (n == 0 || c[n - 1] != RETURN_TOP) {
        Zv_INCREF(code);
        return code;
    }
    // One entry more than the code has bytes, because the address map also needs the end offset n.
    int* addrmap = static_cast<int*>(ZvMem_Malloc(sizeof(int) * (n + 1)));
    int* blocks = static_cast<int*>(ZvMem_Malloc(sizeof(int) * (n + 1)));
    auto release = [&] {
        ZvMem_Free(addrmap);
        ZvMem_Free(blocks);
    };
    if (!addrmap || !blocks) {
        release();
        ZvErr_NoMemory();
        return nullptr;
    }
    // Block numbers: equal exactly when no jump lands between two offsets.
    std::memset(blocks, 0, sizeof(int) * n);
    // First mark each offset that a jump lands on.
    for (int i = 0; i < n; i += codesize(c[i])) {
        int op = c[i];
        if (is_abs_jump(op) || is_rel_jump(op)) {
            int t = jump_target(c, i);
            if (t >= 0 && t < n) blocks[t] = 1;
        }
    }
    // The running sum turns the marks into block numbers: with a mark only at offset 6, offsets 0
    // to 5 get 0 and the rest get 1.
    for (int i = 0, b = 0; i < n; ++i) {
        b += blocks[i];
        blocks[i] = b;
    }
    // A sequence may be rewritten only if no jump enters it after its first byte. The test on b
    // also rejects a sequence that would pass the end of the code; a must not be negative.
    auto same_block = [&](int a, int b) { return b < n && blocks[a] == blocks[b]; };

    // cumlc counts the PUSH_CONSTs in an unbroken row up to the current instruction, and lastlc is
    // that count before it. Any case that doesn't set cumlc again ends the row.
    int cumlc = 0, lastlc = 0;
    for (int i = 0; i < n;) {
        int op = c[i];
        lastlc = cumlc;
        cumlc = 0;
        switch (op) {
            case LOGICAL_NOT:
                // Negating and then branching on false is the same as branching on true. The 4
                // bytes become a 3-byte branch and one NO_OPERATION.
                if (i + 3 < n && c[i + 1] == BRANCH_IF_FALSE && same_block(i, i + 3)) {
                    int t = getarg(c, i + 1);
                    c[i] = BRANCH_IF_TRUE;
                    setarg(c, i, t);
                    c[i + 3] = NO_OPERATION;
                    cumlc = 0;
                    continue;  // look at the new branch again
                }
                break;
            case COMPARE: {
                int j = getarg(c, i);
                // The codes from ZV_CMP_IN to ZV_CMP_IS_NOT pair each test with its negation in
                // the lowest bit, so flipping that bit absorbs the LOGICAL_NOT. Ordering
                // comparisons are left out, since their negation need not equal the opposite
                // comparison.
                if (j >= ZV_CMP_IN && j <= ZV_CMP_IS_NOT && i + 3 < n && c[i + 3] == LOGICAL_NOT &&
                    same_block(i, i + 3)) {
                    setarg(c, i, j ^ 1);
                    c[i + 3] = NO_OPERATION;
                }
                break;
            }
            case PUSH_NAME:
            case PUSH_GLOBAL: {
                ZvObject* name = ZvTuple_GET_ITEM(names, getarg(c, i));
                const char* text = _ZvUnicode_AsString(name);
                ZvObject* v = nullptr;
                if (text == nullptr) {
                    ZvErr_Clear();
                } else if (std::strcmp(text, "None") == 0) {
                    v = Zv_None;
                } else if (std::strcmp(text, "True") == 0) {
                    v = Zv_True;
                } else if (std::strcmp(text, "False") == 0) {
                    v = Zv_False;
                }
                if (v == nullptr) break;
                // The search is by identity, so an equal but different object, such as 1 for True,
                // is not taken for the constant.
                Zv_ssize_t k = 0, len = ZvList_Size(consts);
                while (k < len && ZvList_GetItem(consts, k) != v) ++k;
                if (k == len && ZvList_Append(consts, v) < 0) {
                    release();
                    return nullptr;
                }
                c[i] = PUSH_CONST;
                setarg(c, i, static_cast<int>(k));
                // The instruction is now a constant push and extends the row, so a tuple built
                // right after it can be folded too.
                cumlc = lastlc + 1;
                break;
            }
            case PUSH_CONST: {
                cumlc = lastlc + 1;
                if (i + 3 < n && c[i + 3] == BRANCH_IF_FALSE && same_block(i, i + 5)) {
                    int t = ZvObject_IsTrue(ZvList_GetItem(consts, getarg(c, i)));
                    if (t < 0) ZvErr_Clear();
                    if (t != 0) {
                        // A branch on false after a true constant is never taken, so the push and
                        // the branch both go.
                        fill_nops(c, i, 6);
                        cumlc = 0;
                    }
                }
                break;
            }
            case MAKE_TUPLE:
            case MAKE_LIST: {
                int j = getarg(c, i);
                int h = i - 3 * j;
                // The j items must be the last j constant pushes, all in one block with the build.
                // An empty tuple has j = 0 and passes with no pushes at all. A list is folded only
                // when a membership test consumes it at once, because nothing else can then see or
                // change it.
                if (h >= 0 && j <= lastlc && same_block(h, i + 2) &&
                    (op == MAKE_TUPLE ||
                     (i + 3 < n && c[i + 3] == COMPARE && same_block(h, i + 5) &&
                      (getarg(c, i + 3) == ZV_CMP_IN || getarg(c, i + 3) == ZV_CMP_NOT_IN)))) {
                    if (tuple_of_constants(c, i, j, consts)) {
                        cumlc = 1;
                        break;
                    }
                    if (ZvErr_Occurred()) {
                        release();
                        return nullptr;
                    }
                }
                // Building a sequence of j values and unpacking it into j again only reverses the
                // top j stack entries, so for up to three values stack moves do the job.
                if (i + 3 >= n || c[i + 3] != UNPACK_FIXED || !same_block(i, i + 5) || j != getarg(c, i + 3))
                    break;
                if (j == 1) {
                    fill_nops(c, i, 6);
                } else if (j == 2) {
                    c[i] = SWAP_TOP_TWO;
                    fill_nops(c, i + 1, 5);
                } else if (j == 3) {
                    // With x, y, z on the stack and z on top, the rotation gives z, x, y and the
                    // swap gives z, y, x: the reversed order.
                    c[i] = ROTATE_THREE;
                    c[i + 1] = SWAP_TOP_TWO;
                    fill_nops(c, i + 2, 4);
                }
                break;
            }
            case BIN_POW:
            case BIN_MUL:
            case BIN_TRUEDIV:
            case BIN_FLOORDIV:
            case BIN_MOD:
            case BIN_ADD:
            case BIN_SUB:
            case GET_SUBSCRIPT:
            case BIN_LSHIFT:
            case BIN_RSHIFT:
            case BIN_AND:
            case BIN_XOR:
            case BIN_OR:
                // Two constant pushes in a row before the operator guarantee that i - 6 and i - 3
                // hold PUSH_CONSTs.
                if (lastlc >= 2 && same_block(i - 6, i)) {
                    if (fold_binops(c, i, consts)) {
                        // Moves to the new push, so the step after the switch lands just past the
                        // old operator. For 2 * 3 + 4, the product at 6 leaves its push at 4, the
                        // 4 is pushed at 7, and the sum at 10 finds its operands at 4 and 7.
                        i -= 2;
                        cumlc = 1;
                    } else if (ZvErr_Occurred()) {
                        release();
                        return nullptr;
                    }
                }
                break;
            case UNARY_MINUS:
            case BITWISE_INVERT:
                if (lastlc >= 1 && same_block(i - 3, i)) {
                    if (fold_unaryops(c, i, consts)) {
                        i -= 2;
                        cumlc = 1;
                    } else if (ZvErr_Occurred()) {
                        release();
                        return nullptr;
                    }
                }
                break;
            case BRANCH_IF_FALSE_KEEP:
            case BRANCH_IF_TRUE_KEEP: {
                int tgt = getarg(c, i);
                int j = c[tgt];
                if (is_cond_jump(j)) {
                    // A branch in the same direction on the same value is sure to be taken as
                    // well, so this one takes over its opcode and its target.
                    if (jumps_on_true(j) == (op == BRANCH_IF_TRUE_KEEP)) {
                        tgt = jump_target(c, tgt);
                        c[i] = static_cast<unsigned char>(j);
                    } else {
                        // A branch in the opposite direction is sure not to be taken, so the jump
                        // goes past its 3 bytes. The form without KEEP drops the value, as falling
                        // through the second branch would have done.
                        tgt += 3;
                        c[i] = op == BRANCH_IF_TRUE_KEEP ? BRANCH_IF_TRUE : BRANCH_IF_FALSE;
                    }
                    setarg(c, i, tgt);
                    // Looks at the rewritten instruction again, since its new target may be a
                    // branch or a jump too.
                    continue;
                }
            }
                [[fallthrough]];
            case ITERATE_OR_JUMP:
            case JUMP_AHEAD:
            case JUMP_TO:
            case BRANCH_IF_FALSE:
            case BRANCH_IF_TRUE:
            case LOOP_CONTINUE:
            case BEGIN_LOOP_BLOCK:
            case BEGIN_EXCEPT_BLOCK:
            case BEGIN_FINALLY_BLOCK: {
                int tgt = jump_target(c, i);
                // A jump to a return does nothing but return, so it becomes the return itself.
                if (is_uncond_jump(op) && c[tgt] == RETURN_TOP) {
                    c[i] = RETURN_TOP;
                    fill_nops(c, i + 1, 2);
                    break;
                }
                if (!is_uncond_jump(c[tgt])) break;
                int final_tgt = jump_target(c, tgt);
                // JUMP_AHEAD can't go backwards, so it turns into JUMP_TO, which reaches any
                // offset. The other relative opcodes have no absolute form and keep their old
                // target when the final one lies behind them.
                int newop = op == JUMP_AHEAD ? JUMP_TO : op;
                if (is_rel_jump(newop)) {
                    final_tgt -= i + 3;
                    if (final_tgt < 0) break;
                }
                c[i] = static_cast<unsigned char>(newop);
                setarg(c, i, final_tgt);
                break;
            }
            case ARG_PREFIX:
                // The function opcode is stepped over along with its prefix, since its own two
                // argument bytes are only part of its argument. A prefix before any other opcode
                // ends the optimisation with the original code.
                if (i + 3 < n && c[i + 3] == NEW_FUNCTION) {
                    i += 3;
                    break;
                }
                release();
                Zv_INCREF(code);
                return code;
            case RETURN_TOP:
                // Instructions after a return in the same block can't be reached, so a following
                // push and return, or a jump, is dropped.
                if (i + 4 < n && c[i + 4] == RETURN_TOP && same_block(i, i + 4)) {
                    fill_nops(c, i + 1, 4);
                } else if (i + 4 < n && is_uncond_jump(c[i + 1]) && same_block(i, i + 3)) {
                    fill_nops(c, i + 1, 3);
                }
                break;
            default:
                break;
        }
        // Reads the opcode again, because the cases above may have changed it or moved i.
        i += codesize(c[i]);
    }

    // Address map: offsets in the squeezed code.
    int nops = 0;
    for (int i = 0; i < n;) {
        // A NO_OPERATION maps to the place of the next instruction that survives, so a jump to a
        // removed instruction lands there. With offsets 0 to 3 removed, 0 and 4 both map to 0.
        addrmap[i] = i - nops;
        if (c[i] == NO_OPERATION) {
            ++nops;
            ++i;
            continue;
        }
        int sz = codesize(c[i]);
        for (int k = 1; k < sz && i + k < n; ++k) addrmap[i + k] = i + k - nops;
        i += sz;
    }
    // Lets a line table entry at the very end of the code be mapped as well.
    addrmap[n] = n - nops;

    // Line table: each pair's offset step becomes the step between the mapped offsets.
    int cum_orig = 0, last_mapped = 0;
    for (Zv_ssize_t k = 0; k + 1 < tabsiz; k += 2) {
        cum_orig += lnotab[k];
        int mapped = addrmap[cum_orig <= n ? cum_orig : n];
        // Squeezing only brings offsets closer together, so the new step is no larger than the old
        // one and still fits its byte.
        lnotab[k] = static_cast<unsigned char>(mapped - last_mapped);
        last_mapped = mapped;
    }

    // Squeeze out the NO_OPERATIONs and fix the jump arguments.
    int h = 0;
    for (int i = 0; i < n;) {
        int op = c[i];
        if (op == NO_OPERATION) {
            ++i;
            continue;
        }
        int sz = codesize(op);
        if (is_abs_jump(op)) {
            setarg(c, i, addrmap[getarg(c, i)]);
        } else if (is_rel_jump(op)) {
            // Both ends of a relative jump may have moved, so the distance is taken again between
            // the mapped offsets, less the 3 bytes of the jump.
            setarg(c, i, addrmap[i + 3 + getarg(c, i)] - addrmap[i] - 3);
        }
        // h never passes i, so copying down within the same buffer overwrites only bytes already
        // read.
        for (int k = 0; k < sz; ++k) c[h++] = c[i + k];
        i += sz;
    }
    release();
    Ref out = Ref::steal(ZvBytes_FromStringAndSize(reinterpret_cast<char*>(c), h));
    return out.release();
}
