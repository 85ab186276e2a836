// Fused sequences: the evaluation loop runs a private copy of each code object's
// instructions in which the first opcode byte of some common sequences is replaced by an
// internal opcode. Its handler runs the whole sequence in one step when the operands are
// plain (one-digit ints, floats, lists and tuples with an int index, instance attributes
// in the attribute cache) and otherwise runs the sequence's first instruction as it is.
// Every other byte of the copy equals co_code, so offsets, arguments and jumps are the
// same, and a jump into the middle of a sequence runs its instructions one by one.
#pragma once

#include "codeobject.hpp"
#include "opcode.hpp"
#include "zelvan.h"

namespace zv {

// COMPARE's arguments for `is` and `is not`.
inline constexpr int kCompareIs = 8;
inline constexpr int kCompareIsNot = 9;

enum FusedOpcode : int {
    // PUSH_LOCAL a; PUSH_CONST c; COMPARE op; BRANCH_IF_FALSE or BRANCH_IF_TRUE t
    FUSED_LOCAL_CONST_BRANCH = 200,
    // PUSH_LOCAL a; PUSH_LOCAL b; COMPARE op; BRANCH_IF_FALSE or BRANCH_IF_TRUE t
    FUSED_LOCAL_LOCAL_BRANCH = 201,
    // PUSH_LOCAL a; PUSH_CONST c; operator
    FUSED_LOCAL_CONST_OPERATOR = 202,
    // PUSH_LOCAL a; PUSH_LOCAL b; operator
    FUSED_LOCAL_LOCAL_OPERATOR = 203,
    // PUSH_LOCAL a; PUSH_CONST c; operator; SET_LOCAL a
    FUSED_LOCAL_CONST_STORE = 204,
    // PUSH_LOCAL a; PUSH_LOCAL b; operator; SET_LOCAL a
    FUSED_LOCAL_LOCAL_STORE = 205,
    // PUSH_CONST c; operator (the left operand on the stack)
    FUSED_CONST_OPERATOR = 206,
    // PUSH_LOCAL b; operator (the left operand on the stack)
    FUSED_LOCAL_OPERATOR = 207,
    // PUSH_LOCAL a; PUSH_LOCAL b; GET_SUBSCRIPT
    FUSED_LOCAL_LOCAL_SUBSCRIPT = 208,
    // PUSH_LOCAL a; GET_ATTRIBUTE name
    FUSED_LOCAL_ATTRIBUTE = 209,
    // ITERATE_OR_JUMP; SET_LOCAL a
    FUSED_ITERATE_STORE = 210,
    // The same as FUSED_LOCAL_CONST_BRANCH, _OPERATOR and _STORE and FUSED_CONST_OPERATOR
    // for a constant that is an int of one digit (and an ordering comparison).
    FUSED_LOCAL_INT_BRANCH = 211,
    FUSED_LOCAL_INT_OPERATOR = 212,
    FUSED_LOCAL_INT_STORE = 213,
    FUSED_INT_OPERATOR = 214,
    // PUSH_LOCAL a; COPY_TOP; GET_ATTRIBUTE name (an augmented assignment to an attribute)
    FUSED_LOCAL_COPY_ATTRIBUTE = 215,
    // PUSH_LOCAL a; PUSH_LOCAL b (where b starts no sequence)
    FUSED_LOCAL_LOCAL_PUSH = 216,
    // CALL n (1 to 3 positional values); MAKE_ITERATOR
    FUSED_CALL_ITERATOR = 217,
    // GET_ATTRIBUTE name; up to three PUSH_LOCAL, PUSH_CONST, PUSH_GLOBAL or PUSH_LOCAL with
    // GET_ATTRIBUTE; CALL with that many values (the values and the call left unfused)
    FUSED_METHOD_CALL = 218,
    // FUSED_LOCAL_INT_OPERATOR for a sum and a difference, FUSED_LOCAL_INT_STORE and
    // FUSED_INT_OPERATOR for a sum, and FUSED_LOCAL_INT_BRANCH for "less than": the same
    // steps with the operation known.
    FUSED_LOCAL_INT_ADD = 219,
    FUSED_LOCAL_INT_SUB = 220,
    FUSED_LOCAL_INT_STORE_ADD = 221,
    FUSED_INT_ADD = 222,
    FUSED_LOCAL_INT_LESS = 223,
    // FUSED_LOCAL_LOCAL_OPERATOR and FUSED_LOCAL_OPERATOR for a sum, a difference and a
    // product.
    FUSED_LOCAL_LOCAL_ADD = 224,
    FUSED_LOCAL_LOCAL_SUB = 225,
    FUSED_LOCAL_LOCAL_MUL = 226,
    FUSED_LOCAL_ADD = 227,
    FUSED_LOCAL_SUB = 228,
    FUSED_LOCAL_MUL = 229,
    // PUSH_LOCAL a; PUSH_LOCAL b; PUSH_LOCAL c or PUSH_CONST c (a number); operator;
    // operator; SET_LOCAL a (a = a op (b op c), augmented or not)
    FUSED_LOCAL_ACCUMULATE = 240,
    FUSED_LOCAL_ACCUMULATE_CONST = 241,
    // PUSH_LOCAL o; COPY_TOP; GET_ATTRIBUTE n; PUSH_LOCAL b; PUSH_LOCAL c or PUSH_CONST c (a
    // number); operator; augmented operator; SWAP_TOP_TWO; SET_ATTRIBUTE n (o.n op= b op c)
    FUSED_AUG_ATTRIBUTE = 242,
    FUSED_AUG_ATTRIBUTE_CONST = 243,
    // PUSH_LOCAL o; GET_ATTRIBUTE n; operator (the left operand on the stack)
    FUSED_LOCAL_ATTRIBUTE_OPERATOR = 244,
    // PUSH_LOCAL o; COPY_TOP; GET_ATTRIBUTE n; PUSH_LOCAL b; PUSH_LOCAL p; GET_ATTRIBUTE m;
    // operator; augmented operator; SWAP_TOP_TWO; SET_ATTRIBUTE n (o.n op= b op p.m)
    FUSED_AUG_ATTRIBUTE_ATTR = 245,
    // PUSH_LOCAL b; PUSH_LOCAL c or PUSH_CONST c (a number); operator; operator (the left
    // operand of the second on the stack)
    FUSED_TOP_ACCUMULATE = 246,
    FUSED_TOP_ACCUMULATE_CONST = 247,
    // A run of pushes of locals and number constants and two-operand operators that leaves
    // one value (an expression such as `(i + j) * (i + j + 1) // 2 + i + 1`), with at least
    // two operators. The opcode tells which of the code object's runs it is (expr_run_at).
    FUSED_EXPR_RUN = 230,
    FUSED_EXPR_RUN_LAST = 239,
    // PUSH_LOCAL a; PUSH_LOCAL b; GET_SUBSCRIPT; operator; operator; SET_LOCAL t, where the
    // stack holds t's value and another operand (t op= y op a[b], such as s += f(x) * a[b])
    FUSED_SUBSCRIPT_ACCUMULATE = 248,
    // FUSED_AUG_ATTRIBUTE for o.n += b * c and o.n -= b * c.
    FUSED_AUG_ATTRIBUTE_ADD_MUL = 190,
    FUSED_AUG_ATTRIBUTE_SUB_MUL = 191,
    // PUSH_LOCAL o; GET_ATTRIBUTE n; PUSH_LOCAL p; GET_ATTRIBUTE m; operator (o.n op p.m)
    FUSED_LOCAL_ATTRIBUTE_PAIR = 192,
    // PUSH_LOCAL o; GET_ATTRIBUTE n; PUSH_LOCAL b; operator (o.n op b)
    FUSED_LOCAL_ATTRIBUTE_LOCAL = 193,
    // PUSH_LOCAL o; GET_ATTRIBUTE n; then PUSH_CONST c; COMPARE is or is not, or nothing; then
    // BRANCH_IF_FALSE or BRANCH_IF_TRUE t
    FUSED_LOCAL_ATTRIBUTE_TEST = 170,
    // s[a:b] = t[c:d] (or t[c:d:e]) of locals s and t: PUSH_LOCAL t; two or three bounds of
    // constants and locals (a local plus or minus a one-digit int constant, too);
    // MAKE_SLICE; GET_SUBSCRIPT; PUSH_LOCAL s; bounds of the same kinds; MAKE_SLICE;
    // SET_SUBSCRIPT
    FUSED_SLICE_COPY = 194,
    // PUSH_LOCAL a; PUSH_CONST c; GET_SUBSCRIPT
    FUSED_LOCAL_CONST_SUBSCRIPT = 195,
    // PUSH_GLOBAL f; PUSH_LOCAL a; PUSH_CONST c (an int of one digit); BIN_SUB or BIN_ADD;
    // CALL 1 (the difference or sum keeps its FUSED_LOCAL_INT_SUB or _ADD, the call is left
    // unfused)
    FUSED_GLOBAL_CALL = 249,
    // PUSH_GLOBAL f; PUSH_LOCAL a (then b, then c); CALL of those one (two, three) values,
    // whose result is not iterated: the values' pushes keep their own opcodes.
    FUSED_GLOBAL_CALL_LOCALS = 148,
    FUSED_GLOBAL_CALL_LOCALS_LAST = FUSED_GLOBAL_CALL_LOCALS + 2,
    // PUSH_LOCAL o; FUSED_METHOD_CALL (the receiver of a method call: the call keeps its own
    // fused opcode)
    FUSED_LOCAL_METHOD_CALL = 253,
    // PUSH_LOCAL o; SET_ATTRIBUTE n (the value on the stack)
    FUSED_LOCAL_SET_ATTRIBUTE = 254,
    FUSED_GLOBAL_CALL_ADD = 198,
    // PUSH_LOCAL a; RETURN_TOP
    FUSED_LOCAL_RETURN = 196,
    // BIN_ADD; RETURN_TOP, where a CALL comes right before the BIN_ADD (so that no other
    // sequence reads the operator's byte)
    FUSED_ADD_RETURN = 197,
    // FUSED_LOCAL_INT_LESS on BRANCH_IF_FALSE followed by PUSH_LOCAL b; RETURN_TOP (b's push
    // keeps its FUSED_LOCAL_RETURN)
    FUSED_LOCAL_INT_LESS_RETURN = 199,
    // PUSH_LOCAL a; PUSH_CONST c; BIN_ADD, BIN_SUB, AUG_ADD or AUG_SUB; SET_LOCAL a; JUMP_TO t,
    // where t starts PUSH_LOCAL a; PUSH_CONST n; COMPARE (an ordering); BRANCH_IF_FALSE or
    // BRANCH_IF_TRUE, with c and n ints of one digit: a loop counter's step and the loop's
    // test. _LESS: a sum, "less than" and BRANCH_IF_FALSE.
    FUSED_LOCAL_INT_STEP_LESS = 158,
    FUSED_LOCAL_INT_STEP_BRANCH = 159,
    // FUSED_LOCAL_ACCUMULATE_CONST for a += b op c (or a = a + (b op c)) with c an int of one
    // digit and op a sum, a difference, a product or a bitwise and.
    FUSED_ACCUMULATE_INT_ADD = 160,
    FUSED_ACCUMULATE_INT_SUB = 161,
    FUSED_ACCUMULATE_INT_MUL = 162,
    FUSED_ACCUMULATE_INT_AND = 163,
    // PUSH_LOCAL a; BRANCH_IF_FALSE or BRANCH_IF_TRUE t
    FUSED_LOCAL_TRUTH_BRANCH = 164,
    // An instruction start in co_code whose byte is no instruction: the loop reports the
    // byte co_code has there.
    FUSED_UNKNOWN = 255,
};

inline constexpr bool fused_numbers_are_free() {
    for (int op = FUSED_LOCAL_CONST_BRANCH; op <= FUSED_LOCAL_MUL; op++)
        if (opcode_name(op) != nullptr) return false;
    for (int op = FUSED_LOCAL_ACCUMULATE; op <= FUSED_TOP_ACCUMULATE_CONST; op++)
        if (opcode_name(op) != nullptr) return false;
    if (opcode_name(FUSED_SUBSCRIPT_ACCUMULATE) != nullptr || opcode_name(FUSED_LOCAL_ATTRIBUTE_TEST) != nullptr) return false;
    for (int op = FUSED_AUG_ATTRIBUTE_ADD_MUL; op <= FUSED_LOCAL_CONST_SUBSCRIPT; op++)
        if (opcode_name(op) != nullptr) return false;
    for (int op = FUSED_LOCAL_RETURN; op <= FUSED_LOCAL_INT_LESS_RETURN; op++)
        if (opcode_name(op) != nullptr) return false;
    if (opcode_name(FUSED_GLOBAL_CALL) != nullptr) return false;
    for (int op = FUSED_GLOBAL_CALL_LOCALS; op <= FUSED_GLOBAL_CALL_LOCALS_LAST; op++)
        if (opcode_name(op) != nullptr) return false;
    for (int op = FUSED_LOCAL_INT_STEP_LESS; op <= FUSED_LOCAL_TRUTH_BRANCH; op++)
        if (opcode_name(op) != nullptr) return false;
    if (opcode_name(FUSED_LOCAL_METHOD_CALL) != nullptr || opcode_name(FUSED_LOCAL_SET_ATTRIBUTE) != nullptr) return false;
    for (int op = FUSED_EXPR_RUN; op <= FUSED_EXPR_RUN_LAST; op++)
        if (opcode_name(op) != nullptr) return false;
    return opcode_name(FUSED_UNKNOWN) == nullptr;
}
static_assert(fused_numbers_are_free(), "fused opcodes must not be instructions");

// The operators the fused sequences compute, numbered densely so that a switch on them is
// one table jump; the in-place forms of exact ints and floats are the plain ones. A power
// (BIN_POW) whose exponent is a float constant is computed only by the expression runs,
// which give it OPERATOR_POW themselves: it has no kind in kOperatorKinds.
enum OperatorKind : unsigned char {
    OPERATOR_OTHER, OPERATOR_ADD, OPERATOR_SUB, OPERATOR_MUL, OPERATOR_AND, OPERATOR_OR, OPERATOR_XOR,
    OPERATOR_MOD, OPERATOR_FLOORDIV, OPERATOR_LSHIFT, OPERATOR_RSHIFT, OPERATOR_TRUEDIV, OPERATOR_POW,
};

struct OperatorKinds {
    unsigned char of[256];
};

constexpr OperatorKinds make_operator_kinds() {
    OperatorKinds k{};
    const int pairs[][3] = {
        {BIN_ADD, AUG_ADD, OPERATOR_ADD}, {BIN_SUB, AUG_SUB, OPERATOR_SUB}, {BIN_MUL, AUG_MUL, OPERATOR_MUL},
        {BIN_AND, AUG_AND, OPERATOR_AND}, {BIN_OR, AUG_OR, OPERATOR_OR}, {BIN_XOR, AUG_XOR, OPERATOR_XOR},
        {BIN_MOD, AUG_MOD, OPERATOR_MOD}, {BIN_FLOORDIV, AUG_FLOORDIV, OPERATOR_FLOORDIV},
        {BIN_LSHIFT, AUG_LSHIFT, OPERATOR_LSHIFT}, {BIN_RSHIFT, AUG_RSHIFT, OPERATOR_RSHIFT},
        {BIN_TRUEDIV, AUG_TRUEDIV, OPERATOR_TRUEDIV},
    };
    for (const auto& p : pairs) {
        k.of[p[0]] = static_cast<unsigned char>(p[2]);
        k.of[p[1]] = static_cast<unsigned char>(p[2]);
    }
    return k;
}

inline constexpr OperatorKinds kOperatorKinds = make_operator_kinds();

// The inner operator's kind of each FUSED_ACCUMULATE_INT_ opcode, in their order.
inline constexpr unsigned char kAccumulateKinds[] = {OPERATOR_ADD, OPERATOR_SUB, OPERATOR_MUL, OPERATOR_AND};
static_assert(FUSED_ACCUMULATE_INT_AND - FUSED_ACCUMULATE_INT_ADD + 1 == sizeof kAccumulateKinds, "one kind per opcode");

// Whether a fused opcode is one of a = a op2 (b op1 c) on locals.
inline constexpr bool is_local_accumulate(int fused) {
    return fused == FUSED_LOCAL_ACCUMULATE || fused == FUSED_LOCAL_ACCUMULATE_CONST ||
           (fused >= FUSED_ACCUMULATE_INT_ADD && fused <= FUSED_ACCUMULATE_INT_AND);
}

// ---- Expression runs ----------------------------------------------------------------------
// A FUSED_EXPR_RUN sequence as operations on machine words and doubles. Its handler computes
// the value when every operand is an exact int of at most 63 bits or an exact float and
// every operation has its plain result (no overflow, no zero divisor, an int true division
// or a mixed operation on ints of at most 53 bits, float operators + - * /, and ** with a
// float constant exponent where the loop's own float path would give pow() unchanged); only
// the final value becomes an object. Anything else runs the instructions one by one.
//
// The values an operation reads are numbered: the run's locals from 0, its constants from
// kExprConstBase, the results of its operations from kExprTempBase.
inline constexpr int kExprRunLocals = 8;
inline constexpr int kExprRunConsts = 8;
inline constexpr int kExprRunOps = 16;
inline constexpr int kExprConstBase = kExprRunLocals;
inline constexpr int kExprTempBase = kExprConstBase + kExprRunConsts;
inline constexpr int kExprValues = kExprTempBase + kExprRunOps;
inline constexpr int kExprRuns = FUSED_EXPR_RUN_LAST - FUSED_EXPR_RUN + 1;

union ExprWord {
    long i;
    double f;
};

// Where an operation finds the result of the operation before it, which the evaluation
// keeps in a register: nowhere, as its left operand or as its right one.
enum ExprChain : unsigned char { EXPR_CHAIN_NONE, EXPR_CHAIN_LEFT, EXPR_CHAIN_RIGHT };

struct ExprOp {
    const void* step;         // the step for the operands' kinds (see expr_run_value)
    unsigned char operation;  // an OperatorKind
    unsigned char a, b;       // the operands' numbers
    unsigned char chain;      // an ExprChain
};

struct ExprRun {
    // The operators (and ticks) of the instructions, and the operations computed: an
    // operation on the same operands as an earlier one is that one's result.
    unsigned char locals, consts, operators, computed;
    unsigned char before;     // the opcode the run's first byte has without the run
    unsigned char misses;     // runs that fell back to the instructions, up to kExprRunMisses
    // The locals that are floats (a bit each) for which the steps are set, and whether
    // they are (1), or no operation can take such operands (2); 0 before the first run.
    unsigned char float_locals, typed;
    bool float_result;           // for those steps
    unsigned char float_consts;  // the constants that are floats, a bit each
    unsigned char result;        // the final value's number
    uint16_t length;             // the run's bytes
    uint16_t last;               // the last operator's offset from the run's start
    uint16_t local[kExprRunLocals];
    ExprOp op[kExprRunOps + 1];  // and one whose step ends the run
    // The values by number while the run is computed, the constants set once. The
    // computation calls nothing, so no other can start on the same run meanwhile.
    ExprWord value[kExprValues];
};

// After this many fallbacks a run's first byte gets back the opcode it has without the run.
inline constexpr int kExprRunMisses = 64;

// The runs sit just below the copy, run k at expr_run_at(copy, k), above a header.
inline constexpr Zv_ssize_t kQuickHeader = 16;
inline ExprRun* expr_run_at(const unsigned char* quick, int k) {
    return reinterpret_cast<ExprRun*>(const_cast<unsigned char*>(quick) - kQuickHeader) - (k + 1);
}

// The value of a run on these locals: 1 with an int in *ir, 2 with a float in *fr, 0 when
// the instructions must run.
int expr_run_value(ExprRun* run, ZvObject* const* locals, long* ir, double* fr);

// Makes the copy; on a memory shortage the loop runs co_code's bytes (no error is set).
const unsigned char* code_quicken(ZvCodeInstance* co);

// Frees the copy of a code object that is going.
void code_quick_free(ZvCodeInstance* co);

// The instructions the loop runs for co.
inline const unsigned char* code_instructions(ZvCodeInstance* co) {
    unsigned char* quick = reinterpret_cast<CodeRecord*>(co)->quick;
    return quick != nullptr ? quick : code_quicken(co);
}

}  // namespace zv
