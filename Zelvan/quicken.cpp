// The loop's copy of a code object's instructions, with fused sequences marked.
#include "quicken.hpp"

#include <cmath>
#include <cstring>

#include "floatobject.hpp"
#include "longobject.hpp"

namespace zv {

namespace {

// Room after the copy, so that no handler can read past its end.
constexpr Zv_ssize_t kPadding = 16;

bool is_operator(int op) { return op >= 0 && kOperatorKinds.of[op] != OPERATOR_OTHER; }

bool is_number(ZvObject* o) { return ZvLong_CheckExact(o) || ZvFloat_CheckExact(o); }

class Scanner {
public:
    Scanner(ZvCodeInstance* co, const unsigned char* code, Zv_ssize_t len)
        : co_(co), code_(code), len_(len) {}

    // The fused opcode for the sequence that starts at offset p, or 0.
    int fused_at(Zv_ssize_t p) const {
        switch (code_[p]) {
            case PUSH_LOCAL: return after_local(p, true);
            case PUSH_CONST:
                if (!has(p + 3, 1) || !is_operator(code_[p + 3]) || !is_number(constant(p))) return 0;
                if (!is_one_digit_int(constant(p))) return FUSED_CONST_OPERATOR;
                return kind_at(p + 3) == OPERATOR_ADD ? FUSED_INT_ADD : FUSED_INT_OPERATOR;
            case CALL:
                return has(p, 4) && op_at(p + 3) == MAKE_ITERATOR && arg_at(p) >= 1 && arg_at(p) <= 3
                           ? FUSED_CALL_ITERATOR
                           : 0;
            case GET_ATTRIBUTE:
                return method_call_at(p) ? FUSED_METHOD_CALL : 0;
            case PUSH_GLOBAL:
                return global_call_at(p);
            case ITERATE_OR_JUMP:
                return op_at(p + 3) == SET_LOCAL && has(p + 3, 3) ? FUSED_ITERATE_STORE : 0;
            default:
                return 0;
        }
    }

    // A GET_ATTRIBUTE at p followed by up to three values and a CALL of that many
    // positional values; each value is a plain push of a local, a constant or a global, or
    // an attribute of a local (PUSH_LOCAL, GET_ATTRIBUTE). The offset past the CALL, or 0.
    Zv_ssize_t method_call_end(Zv_ssize_t p) const {
        if (!has(p, 3)) return 0;
        int values = 0;
        for (Zv_ssize_t q = p + 3;; values++) {
            int op = op_at(q);
            if (op == CALL) return has(q, 3) && arg_at(q) == values ? q + 3 : 0;
            if ((op != PUSH_LOCAL && op != PUSH_CONST && op != PUSH_GLOBAL) || values == 3 || !has(q, 3)) return 0;
            q += 3;
            if (op == PUSH_LOCAL && op_at(q) == GET_ATTRIBUTE) {
                if (!has(q, 3)) return 0;
                q += 3;
            }
        }
    }
    bool method_call_at(Zv_ssize_t p) const { return method_call_end(p) != 0; }

    // A PUSH_GLOBAL at p followed by one value, a local plus or minus an int of one digit
    // (FUSED_LOCAL_INT_ADD or _SUB), and a CALL of one positional value whose result is
    // not iterated (that call keeps FUSED_CALL_ITERATOR): FUSED_GLOBAL_CALL or _ADD. The
    // local's push then always gets FUSED_LOCAL_INT_SUB or _ADD (after_local), which the
    // handler relies on. Or followed by one to three plain pushes of locals and a CALL of
    // that many values, not iterated: FUSED_GLOBAL_CALL_LOCALS for one, and on. Else 0.
    int global_call_at(Zv_ssize_t p) const {
        Zv_ssize_t call = p + 10;
        if (op_at(p + 3) != PUSH_LOCAL || op_at(p + 6) != PUSH_CONST || op_at(call) != CALL || !has(call, 3) ||
            (op_at(p + 9) != BIN_ADD && op_at(p + 9) != BIN_SUB) || arg_at(call) != 1 ||
            op_at(call + 3) == MAKE_ITERATOR)
            return locals_call_at(p);
        ZvObject* c = constant(p + 6);
        if (c == nullptr || !is_one_digit_int(c)) return 0;
        return op_at(p + 9) == BIN_ADD ? FUSED_GLOBAL_CALL_ADD : FUSED_GLOBAL_CALL;
    }
    int locals_call_at(Zv_ssize_t p) const {
        Zv_ssize_t q = p + 3;
        int n = 0;
        for (; n < 3 && op_at(q) == PUSH_LOCAL && has(q, 3); n++) q += 3;
        if (n == 0 || op_at(q) != CALL || !has(q, 3) || arg_at(q) != n || op_at(q + 3) == MAKE_ITERATOR) return 0;
        return FUSED_GLOBAL_CALL_LOCALS + n - 1;
    }

    // A BIN_ADD at p right after a CALL (the instruction before it, prev), followed by a
    // RETURN_TOP. No other sequence takes in an instruction after a CALL, so none reads
    // this operator's byte.
    bool add_return_at(Zv_ssize_t p, int prev) const {
        return code_[p] == BIN_ADD && prev == CALL && op_at(p + 1) == RETURN_TOP;
    }

private:
    // Whether n bytes from offset p are in the code.
    bool has(Zv_ssize_t p, Zv_ssize_t n) const { return p + n <= len_; }
    int op_at(Zv_ssize_t p) const { return p < len_ ? code_[p] : -1; }
    int kind_at(Zv_ssize_t p) const { return p < len_ ? kOperatorKinds.of[code_[p]] : int{OPERATOR_OTHER}; }
    int arg_at(Zv_ssize_t p) const { return code_[p + 1] | (code_[p + 2] << 8); }
    ZvObject* constant(Zv_ssize_t p) const {
        int i = arg_at(p);
        return i < ZvTuple_GET_SIZE(co_->co_consts) ? ZvTuple_GET_ITEM(co_->co_consts, i) : nullptr;
    }

    // A comparison the fused branch can answer (ints and floats ordered, `is` and `is not`),
    // followed by a branch on its outcome; number is whether the right operand is a number.
    bool compare_branch(Zv_ssize_t p, bool number) const {
        if (!has(p, 6) || (op_at(p + 3) != BRANCH_IF_FALSE && op_at(p + 3) != BRANCH_IF_TRUE)) return false;
        int how = arg_at(p);
        return how == kCompareIs || how == kCompareIsNot || (number && how <= ZV_CMP_GREATER_EQUAL);
    }

    // The sequence a PUSH_LOCAL at p starts; pairs: whether two plain pushes count as one.
    int after_local(Zv_ssize_t p, bool pairs) const {
        if (!has(p, 3)) return 0;
        if (slice_copy_at(p)) return FUSED_SLICE_COPY;
        int local = arg_at(p);
        Zv_ssize_t second = p + 3;
        switch (op_at(second)) {
            case PUSH_CONST: {
                if (!has(second, 3)) return 0;
                ZvObject* c = constant(second);
                if (c == nullptr) return 0;
                bool small = is_one_digit_int(c);
                Zv_ssize_t third = second + 3;
                if (op_at(third) == GET_SUBSCRIPT) return FUSED_LOCAL_CONST_SUBSCRIPT;
                if (op_at(third) == COMPARE && compare_branch(third, is_number(c))) {
                    if (small && arg_at(third) == ZV_CMP_LESS) {
                        Zv_ssize_t next = third + 6;
                        bool returns = op_at(third + 3) == BRANCH_IF_FALSE && op_at(next) == PUSH_LOCAL &&
                                       has(next, 3) && op_at(next + 3) == RETURN_TOP;
                        return returns ? FUSED_LOCAL_INT_LESS_RETURN : FUSED_LOCAL_INT_LESS;
                    }
                    return small && arg_at(third) <= ZV_CMP_GREATER_EQUAL ? FUSED_LOCAL_INT_BRANCH
                                                                          : FUSED_LOCAL_CONST_BRANCH;
                }
                if (is_operator(op_at(third)) && is_number(c)) {
                    // The left operand of a second operator already on the stack.
                    if (is_operator(op_at(third + 1))) return FUSED_TOP_ACCUMULATE_CONST;
                    int kind = kind_at(third);
                    if (stores_into(third + 1, local)) {
                        if (!small) return FUSED_LOCAL_CONST_STORE;
                        if (int step = loop_step_at(third, local)) return step;
                        return kind == OPERATOR_ADD ? FUSED_LOCAL_INT_STORE_ADD : FUSED_LOCAL_INT_STORE;
                    }
                    if (!small) return FUSED_LOCAL_CONST_OPERATOR;
                    if (kind == OPERATOR_ADD) return FUSED_LOCAL_INT_ADD;
                    return kind == OPERATOR_SUB ? FUSED_LOCAL_INT_SUB : FUSED_LOCAL_INT_OPERATOR;
                }
                return 0;
            }
            case PUSH_LOCAL: {
                if (!has(second, 3)) return 0;
                if (int run = operand_run(second); run != 0 && is_operator(op_at(second + 7)) &&
                                                   stores_into(second + 8, local)) {
                    if (run == 1) return FUSED_LOCAL_ACCUMULATE;
                    int known = int_accumulate_at(second);
                    return known != 0 ? known : FUSED_LOCAL_ACCUMULATE_CONST;
                }
                Zv_ssize_t third = second + 3;
                int op = op_at(third);
                if (op == COMPARE && compare_branch(third, true)) return FUSED_LOCAL_LOCAL_BRANCH;
                if (is_operator(op) && is_operator(op_at(third + 1))) return FUSED_TOP_ACCUMULATE;
                if (is_operator(op)) {
                    if (stores_into(third + 1, local)) return FUSED_LOCAL_LOCAL_STORE;
                    return with_kind(kind_at(third), FUSED_LOCAL_LOCAL_OPERATOR, FUSED_LOCAL_LOCAL_ADD,
                                     FUSED_LOCAL_LOCAL_SUB, FUSED_LOCAL_LOCAL_MUL);
                }
                if (op == GET_SUBSCRIPT) {
                    return is_operator(op_at(third + 1)) && is_operator(op_at(third + 2)) &&
                                   op_at(third + 3) == SET_LOCAL && has(third + 3, 3)
                               ? FUSED_SUBSCRIPT_ACCUMULATE
                               : FUSED_LOCAL_LOCAL_SUBSCRIPT;
                }
                // Two pushes, unless the second starts a sequence of its own.
                return pairs && after_local(second, false) == 0 ? FUSED_LOCAL_LOCAL_PUSH : 0;
            }
            case COPY_TOP: {
                Zv_ssize_t load = second + 1;
                if (op_at(load) != GET_ATTRIBUTE || !has(load, 3)) return 0;
                // An augmented assignment to the attribute, of an operator run on locals.
                Zv_ssize_t store = load + 12;
                if (int run = operand_run(load + 3); run != 0 && is_operator(op_at(load + 10)) &&
                                                     op_at(load + 11) == SWAP_TOP_TWO && op_at(store) == SET_ATTRIBUTE &&
                                                     has(store, 3) && arg_at(store) == arg_at(load)) {
                    if (run == 2) return FUSED_AUG_ATTRIBUTE_CONST;
                    if (kind_at(load + 9) == OPERATOR_MUL && kind_at(load + 10) == OPERATOR_ADD)
                        return FUSED_AUG_ATTRIBUTE_ADD_MUL;
                    if (kind_at(load + 9) == OPERATOR_MUL && kind_at(load + 10) == OPERATOR_SUB)
                        return FUSED_AUG_ATTRIBUTE_SUB_MUL;
                    return FUSED_AUG_ATTRIBUTE;
                }
                // The same with an attribute of a local as the operator's right operand.
                Zv_ssize_t inner = load + 3;
                store = inner + 12;
                if (op_at(inner) == PUSH_LOCAL && op_at(inner + 3) == PUSH_LOCAL && op_at(inner + 6) == GET_ATTRIBUTE &&
                    is_operator(op_at(inner + 9)) && is_operator(op_at(inner + 10)) && op_at(inner + 11) == SWAP_TOP_TWO &&
                    op_at(store) == SET_ATTRIBUTE && has(store, 3) && arg_at(store) == arg_at(load))
                    return FUSED_AUG_ATTRIBUTE_ATTR;
                return FUSED_LOCAL_COPY_ATTRIBUTE;
            }
            case GET_ATTRIBUTE:
                if (!has(second, 3)) return 0;
                // The receiver of a method call, which starts at the attribute.
                if (method_call_at(second)) return FUSED_LOCAL_METHOD_CALL;
                if (Zv_ssize_t third = second + 3; op_at(third) == PUSH_LOCAL && has(third, 3)) {
                    // Its right operand an attribute of a local or a local.
                    if (op_at(third + 3) == GET_ATTRIBUTE && has(third + 3, 4) && is_operator(op_at(third + 6)))
                        return FUSED_LOCAL_ATTRIBUTE_PAIR;
                    if (is_operator(op_at(third + 3))) return FUSED_LOCAL_ATTRIBUTE_LOCAL;
                }
                // An identity test of it against a constant, branched on.
                if (Zv_ssize_t third = second + 3; op_at(third) == PUSH_CONST && has(third, 3) &&
                                                   op_at(third + 3) == COMPARE && compare_branch(third + 3, false))
                    return FUSED_LOCAL_ATTRIBUTE_TEST;
                // A branch on its truth.
                if (int op = op_at(second + 3); (op == BRANCH_IF_FALSE || op == BRANCH_IF_TRUE) && has(second + 3, 3))
                    return FUSED_LOCAL_ATTRIBUTE_TEST;
                return is_operator(op_at(second + 3)) ? FUSED_LOCAL_ATTRIBUTE_OPERATOR : FUSED_LOCAL_ATTRIBUTE;
            case SET_ATTRIBUTE:
                return has(second, 3) ? FUSED_LOCAL_SET_ATTRIBUTE : 0;
            case BRANCH_IF_FALSE:
            case BRANCH_IF_TRUE:
                return has(second, 3) ? FUSED_LOCAL_TRUTH_BRANCH : 0;
            case RETURN_TOP:
                return FUSED_LOCAL_RETURN;
            default:
                if (!is_operator(op_at(second))) return 0;
                return with_kind(kind_at(second), FUSED_LOCAL_OPERATOR, FUSED_LOCAL_ADD, FUSED_LOCAL_SUB,
                                 FUSED_LOCAL_MUL);
        }
    }

    // An operator run at q: PUSH_LOCAL b, then PUSH_LOCAL c (1) or PUSH_CONST c of a number
    // (2), then an operator; 0 for anything else.
    int operand_run(Zv_ssize_t q) const {
        if (op_at(q) != PUSH_LOCAL || !has(q, 7) || !is_operator(op_at(q + 6))) return 0;
        if (op_at(q + 3) == PUSH_LOCAL) return 1;
        if (op_at(q + 3) != PUSH_CONST) return 0;
        ZvObject* c = constant(q + 3);
        return c != nullptr && is_number(c) ? 2 : 0;
    }

    // The FUSED_ACCUMULATE_INT_ opcode for the operator run at q (PUSH_LOCAL b; PUSH_CONST c;
    // op1, then op2) when c is an int of one digit and op2 a sum; 0 otherwise.
    int int_accumulate_at(Zv_ssize_t q) const {
        ZvObject* c = constant(q + 3);
        if (c == nullptr || !is_one_digit_int(c) || kind_at(q + 7) != OPERATOR_ADD) return 0;
        switch (kind_at(q + 6)) {
            case OPERATOR_ADD: return FUSED_ACCUMULATE_INT_ADD;
            case OPERATOR_SUB: return FUSED_ACCUMULATE_INT_SUB;
            case OPERATOR_MUL: return FUSED_ACCUMULATE_INT_MUL;
            case OPERATOR_AND: return FUSED_ACCUMULATE_INT_AND;
            default: return 0;
        }
    }

    // A step of the local by an int of one digit (a sum or a difference at op, SET_LOCAL
    // local after it) followed by a JUMP_TO whose target tests the same local against an
    // int of one digit: PUSH_LOCAL local; PUSH_CONST n; COMPARE (an ordering); a branch.
    // FUSED_LOCAL_INT_STEP_LESS or _BRANCH, or 0.
    int loop_step_at(Zv_ssize_t op, int local) const {
        int kind = kind_at(op);
        Zv_ssize_t jump = op + 4;
        if ((kind != OPERATOR_ADD && kind != OPERATOR_SUB) || op_at(jump) != JUMP_TO || !has(jump, 3)) return 0;
        Zv_ssize_t t = arg_at(jump);
        if (!has(t, 12) || op_at(t) != PUSH_LOCAL || arg_at(t) != local || op_at(t + 3) != PUSH_CONST ||
            op_at(t + 6) != COMPARE || arg_at(t + 6) > ZV_CMP_GREATER_EQUAL ||
            (op_at(t + 9) != BRANCH_IF_FALSE && op_at(t + 9) != BRANCH_IF_TRUE))
            return 0;
        ZvObject* n = constant(t + 3);
        if (n == nullptr || !is_one_digit_int(n)) return 0;
        return kind == OPERATOR_ADD && arg_at(t + 6) == ZV_CMP_LESS && op_at(t + 9) == BRANCH_IF_FALSE
                   ? FUSED_LOCAL_INT_STEP_LESS
                   : FUSED_LOCAL_INT_STEP_BRANCH;
    }

    // A slice subscript of the local pushed at p: two or three bounds, each PUSH_CONST c,
    // PUSH_LOCAL x, or PUSH_LOCAL x; PUSH_CONST c; BIN_ADD or BIN_SUB with c an int of one
    // digit; then MAKE_SLICE of that many and GET_SUBSCRIPT or SET_SUBSCRIPT. The offset of
    // the MAKE_SLICE, or 0. The loop reads the bounds in this form (FUSED_SLICE_COPY).
    Zv_ssize_t slice_end(Zv_ssize_t p) const {
        Zv_ssize_t q = p + 3;
        int bounds = 0;
        for (; op_at(q) != MAKE_SLICE; bounds++) {
            int op = op_at(q);
            if (bounds == 3 || (op != PUSH_CONST && op != PUSH_LOCAL) || !has(q, 3)) return 0;
            q += 3;
            if (op == PUSH_LOCAL && op_at(q) == PUSH_CONST && (op_at(q + 3) == BIN_ADD || op_at(q + 3) == BIN_SUB)) {
                ZvObject* c = constant(q);
                if (c == nullptr || !is_one_digit_int(c)) return 0;
                q += 4;
            }
        }
        if (bounds < 2 || !has(q, 4) || arg_at(q) != bounds) return 0;
        return op_at(q + 3) == GET_SUBSCRIPT || op_at(q + 3) == SET_SUBSCRIPT ? q : 0;
    }

    // A slice load at p whose value a slice store right after it takes.
    bool slice_copy_at(Zv_ssize_t p) const {
        Zv_ssize_t load = slice_end(p);
        if (load == 0 || op_at(load + 3) != GET_SUBSCRIPT || op_at(load + 4) != PUSH_LOCAL) return false;
        Zv_ssize_t store = slice_end(load + 4);
        return store != 0 && op_at(store + 3) == SET_SUBSCRIPT;
    }


    // The variant of a fused operator for the operator's kind, or the general one.
    static int with_kind(int kind, int general, int add, int sub, int mul) {
        return kind == OPERATOR_ADD ? add : kind == OPERATOR_SUB ? sub : kind == OPERATOR_MUL ? mul : general;
    }

    bool stores_into(Zv_ssize_t p, int local) const {
        return op_at(p) == SET_LOCAL && has(p, 3) && arg_at(p) == local;
    }

    ZvCodeInstance* co_;
    const unsigned char* code_;
    Zv_ssize_t len_;
};

// The value of an exact int record of at most 63 bits.
inline bool word_of_int(ZvObject* o, long* out) {
    long long v;
    if (!fits_long_long(as_long(o), &v)) return false;
    *out = static_cast<long>(v);
    return true;
}

// Finds the expression runs of a code object.
class RunFinder {
public:
    RunFinder(ZvCodeInstance* co, const unsigned char* code, Zv_ssize_t len) : co_(co), code_(code), len_(len) {}

    // The run that starts at offset p into *run; false when none does. The run ends at the
    // last operator, within the limits, after which one value is left.
    bool run_at(Zv_ssize_t p, ExprRun* run) const {
        // The run is built in place: its lists only grow, so that going back to the last
        // point where one value is left needs only the counts before the lists.
        constexpr size_t kCounts = offsetof(ExprRun, local);
        ExprRun& r = *run;
        std::memset(&r, 0, kCounts);
        unsigned char end[kCounts] = {};
        unsigned char stack[kExprRunOps + 1];
        int const_arg[kExprRunConsts];
        int depth = 0;
        for (Zv_ssize_t q = p; q < len_;) {
            int op = code_[q];
            if (op == PUSH_LOCAL || op == PUSH_CONST) {
                if (q + 3 > len_ || depth > kExprRunOps) break;
                int arg = code_[q + 1] | (code_[q + 2] << 8);
                int value = -1;
                if (op == PUSH_LOCAL) {
                    for (int i = 0; i < r.locals; i++)
                        if (r.local[i] == arg) value = i;
                    if (value < 0) {
                        if (r.locals == kExprRunLocals) break;
                        r.local[r.locals] = static_cast<uint16_t>(arg);
                        value = r.locals++;
                    }
                } else {
                    for (int i = 0; i < r.consts; i++)
                        if (const_arg[i] == arg) value = kExprConstBase + i;
                    if (value >= 0) {
                        // The same constant again.
                    } else if (arg >= ZvTuple_GET_SIZE(co_->co_consts) || r.consts == kExprRunConsts) {
                        break;
                    } else {
                        ZvObject* c = ZvTuple_GET_ITEM(co_->co_consts, arg);
                        ExprWord& w = r.value[kExprConstBase + r.consts];
                        if (ZvFloat_CheckExact(c)) {
                            w.f = ZvFloat_AS_DOUBLE(c);
                            r.float_consts |= static_cast<unsigned char>(1u << r.consts);
                        } else if (!ZvLong_CheckExact(c) || !word_of_int(c, &w.i)) {
                            break;
                        }
                        const_arg[r.consts] = arg;
                        value = kExprConstBase + r.consts++;
                    }
                }
                stack[depth++] = static_cast<unsigned char>(value);
                q += 3;
            } else if (unsigned char kind = OPERATOR_OTHER; op < 256 && depth >= 2 && r.operators < kExprRunOps &&
                       (kind = run_kind(op, r, stack[depth - 1])) != OPERATOR_OTHER) {
                unsigned char a = stack[depth - 2], b = stack[depth - 1];
                if ((kind == OPERATOR_FLOORDIV || kind == OPERATOR_MOD) && is_constant(b) && !is_float_constant(r, b)) {
                    // On words, an int's floor quotient by a power of two 2**k is its
                    // arithmetic shift by k, and its remainder its bits below 2**k; both
                    // refuse a float operand as the division does.
                    long c = r.value[b].i;
                    if (c > 0 && (c & (c - 1)) == 0) {
                        bool quotient = kind == OPERATOR_FLOORDIV;
                        int slot = int_constant(&r, const_arg, quotient ? __builtin_ctzl(c) : c - 1);
                        if (slot >= 0) {
                            kind = quotient ? OPERATOR_RSHIFT : OPERATOR_AND;
                            b = static_cast<unsigned char>(slot);
                        }
                    }
                }
                // The operations read only the locals, which nothing stores into during the
                // run, and each gives the same value (or the same fallback) on the same
                // operands: a repeated one is not computed again.
                int same = -1;
                for (int k = 0; k < r.computed; k++)
                    if (r.op[k].operation == kind && r.op[k].a == a && r.op[k].b == b) same = k;
                if (same < 0) {
                    ExprOp& o = r.op[r.computed];
                    o.operation = kind;
                    o.a = a;
                    o.b = b;
                    // The result of the operation before stays in a register.
                    int before = kExprTempBase + r.computed - 1;
                    o.chain = r.computed == 0 ? EXPR_CHAIN_NONE
                              : a == before   ? EXPR_CHAIN_LEFT
                              : b == before   ? EXPR_CHAIN_RIGHT
                                              : EXPR_CHAIN_NONE;
                    same = r.computed++;
                }
                r.operators++;
                stack[--depth - 1] = static_cast<unsigned char>(kExprTempBase + same);
                q += 1;
                if (depth == 1) {
                    // The run so far leaves one value: it may end here.
                    r.length = static_cast<uint16_t>(q - p);
                    r.last = static_cast<uint16_t>(q - 1 - p);
                    r.result = stack[0];
                    std::memcpy(end, &r, kCounts);
                }
            } else {
                break;
            }
        }
        std::memcpy(&r, end, kCounts);
        return r.operators >= 2;
    }

private:
    // The kind of the operator op in a run whose right operand is the value b: a power only
    // with a float constant exponent.
    static unsigned char run_kind(int op, const ExprRun& r, unsigned char b) {
        if (op != BIN_POW) return kOperatorKinds.of[op];
        return is_float_constant(r, b) ? OPERATOR_POW : OPERATOR_OTHER;
    }

    // Whether the value b of a run is one of its constants, and one that is a float.
    static bool is_constant(unsigned char b) { return b >= kExprConstBase && b < kExprTempBase; }
    static bool is_float_constant(const ExprRun& r, unsigned char b) {
        return is_constant(b) && ((r.float_consts >> (b - kExprConstBase)) & 1);
    }

    // The number of an int constant of value w in r, added when r has none and has room
    // (with no index into co_consts); -1 when it has no room.
    static int int_constant(ExprRun* r, int* const_arg, long w) {
        for (int i = 0; i < r->consts; i++)
            if (!((r->float_consts >> i) & 1) && r->value[kExprConstBase + i].i == w) return kExprConstBase + i;
        if (r->consts == kExprRunConsts) return -1;
        r->value[kExprConstBase + r->consts].i = w;
        const_arg[r->consts] = -1;
        return kExprConstBase + r->consts++;
    }

    ZvCodeInstance* co_;
    const unsigned char* code_;
    Zv_ssize_t len_;
};
}  // namespace

const unsigned char* code_quicken(ZvCodeInstance* co) {
    const auto* code = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(co->co_code));
    Zv_ssize_t len = ZvBytes_GET_SIZE(co->co_code);
    auto* record = reinterpret_cast<CodeRecord*>(co);
    Scanner scan(co, code, len);
    // The expression runs first: they sit below the copy. A run inside another one is left
    // out (only a jump into the middle of the first could reach it).
    ExprRun runs[kExprRuns];
    Zv_ssize_t run_offsets[kExprRuns];
    int nruns = 0;
    RunFinder finder(co, code, len);
    for (Zv_ssize_t p = 0, run_end = 0; p < len && nruns < kExprRuns;) {
        int op = code[p];
        Zv_ssize_t size = has_argument(op) ? 3 : 1;
        if (op == ARG_PREFIX) {
            p += size;
            if (p < len) size = has_argument(code[p]) ? 3 : 1;
        } else if (p >= run_end && (op == PUSH_LOCAL || op == PUSH_CONST) && finder.run_at(p, &runs[nruns])) {
            int fused = scan.fused_at(p);
            // A run of two operators that ends in a store to its first local is that
            // sequence's own.
            if (runs[nruns].operators > 2 || !is_local_accumulate(fused)) {
                runs[nruns].before = static_cast<unsigned char>(fused != 0 ? fused : op);
                run_offsets[nruns] = p;
                run_end = p + runs[nruns].length;
                nruns++;
            }
        }
        p += size;
    }
    Zv_ssize_t below = nruns * static_cast<Zv_ssize_t>(sizeof(ExprRun)) + kQuickHeader;
    auto* block = static_cast<unsigned char*>(ZvMem_Malloc(static_cast<size_t>(below + len + kPadding)));
    if (block == nullptr) {
        // The loop runs co_code itself, from now on: a frame that waits for a call goes
        // on in the instructions it started with.
        record->quick = const_cast<unsigned char*>(code);
        record->quick_is_code = true;
        return code;
    }
    unsigned char* quick = block + below;
    std::memcpy(quick - kQuickHeader, &below, sizeof below);
    std::memcpy(quick, code, static_cast<size_t>(len));
    std::memset(quick + len, 0, kPadding);
    // prev: the opcode of the instruction before p (an extended one's own, not ARG_PREFIX).
    for (Zv_ssize_t p = 0, prev = -1; p < len;) {
        int op = code[p];
        Zv_ssize_t size = has_argument(op) ? 3 : 1;
        if (opcode_name(op) == nullptr) {
            quick[p] = FUSED_UNKNOWN;
        } else if (op == ARG_PREFIX) {
            // The instruction it extends keeps its opcode: the prefix sends it to its handler.
            p += size;
            if (p < len) {
                op = code[p];
                size = has_argument(op) ? 3 : 1;
            }
        } else if (int fused = scan.fused_at(p)) {
            quick[p] = static_cast<unsigned char>(fused);
            if (fused == FUSED_METHOD_CALL) {
                // The values and the call keep co_code's opcodes: the handler reads them
                // from the copy.
                p = scan.method_call_end(p);
                prev = CALL;
                continue;
            }
        } else if (scan.add_return_at(p, static_cast<int>(prev))) {
            quick[p] = FUSED_ADD_RETURN;
        }
        prev = op;
        p += size;
    }
    for (int k = 0; k < nruns; k++) {
        *expr_run_at(quick, k) = runs[k];
        quick[run_offsets[k]] = static_cast<unsigned char>(FUSED_EXPR_RUN + k);
    }
    // A body that is a run on the parameters alone, returned (see CodeRecord::return_run).
    if (nruns > 0 && run_offsets[0] == 0 && runs[0].length < len && code[runs[0].length] == RETURN_TOP) {
        bool parameters = true;
        for (int i = 0; i < runs[0].locals; i++) parameters &= runs[0].local[i] < co->co_argcount;
        if (parameters) record->return_run = expr_run_at(quick, 0);
    }
    record->quick = quick;
    return quick;
}

void code_quick_free(ZvCodeInstance* co) {
    auto* record = reinterpret_cast<CodeRecord*>(co);
    if (record->quick == nullptr || record->quick_is_code) return;
    Zv_ssize_t below;
    std::memcpy(&below, record->quick - kQuickHeader, sizeof below);
    ZvMem_Free(record->quick - below);
}

namespace {

constexpr unsigned long kExactDoubleInt = 1UL << 53;

// Whether i converts to a double exactly (|i| at most 2**53).
inline bool exact_double(long i) { return static_cast<unsigned long>(i) + kExactDoubleInt <= 2 * kExactDoubleInt; }

// The steps of the operations, numbered by the operator's kind, where the operation finds
// the result before it and the operands' kinds; the number after the last kind's ends the
// run.
enum : unsigned char { EXPR_II = 0, EXPR_FF = 1, EXPR_IF = 2, EXPR_FI = 3 };
constexpr int expr_code(int kind, int chain, int how) { return (kind * 3 + chain) * 4 + how; }
constexpr int kExprDone = expr_code(OPERATOR_POW + 1, EXPR_CHAIN_NONE, EXPR_II);

// The operators of the shortest run worth computing when none of them works on two ints.
constexpr int kExprFloatRunOps = 4;

// Sets the steps for the locals that are floats (a bit each), from the table of steps:
// false when an operation has no plain result on such operands (a float operand of an
// int-only operator), or when the run would not be quicker than the instructions.
bool set_steps(ExprRun* run, unsigned float_locals, const void* const* steps) {
    // Whether each value is a float.
    bool is_float[kExprValues] = {};
    for (int i = 0; i < run->locals; i++) is_float[i] = (float_locals >> i) & 1;
    for (int i = 0; i < run->consts; i++) is_float[kExprConstBase + i] = (run->float_consts >> i) & 1;
    int n = run->computed, int_operations = 0, powers = 0;
    for (int k = 0; k < n; k++) {
        ExprOp& o = run->op[k];
        bool fa = is_float[o.a], fb = is_float[o.b];
        int how;
        if (!fa && !fb) {
            how = EXPR_II;
            is_float[kExprTempBase + k] = o.operation == OPERATOR_TRUEDIV;
            int_operations++;
        } else {
            switch (o.operation) {
                case OPERATOR_POW: powers++; break;
                case OPERATOR_ADD:
                case OPERATOR_SUB:
                case OPERATOR_MUL:
                case OPERATOR_TRUEDIV: break;
                default: return false;
            }
            how = fa && fb ? EXPR_FF : fa ? EXPR_FI : EXPR_IF;
            is_float[kExprTempBase + k] = true;
        }
        o.step = steps[expr_code(o.operation, o.chain, how)];
    }
    // Without an int operation or a power, runs of under four operators are left to the
    // operators' own float paths; from four on (`dx * dx + dy * dy + dz * dz`) the run reads
    // and writes less: one dispatch, and no temporary float records taken from the free list
    // and given back.
    if (int_operations == 0 && powers == 0 && run->operators < kExprFloatRunOps) return false;
    run->op[n].step = steps[kExprDone];
    run->float_result = is_float[run->result];
    return true;
}

}  // namespace

// The operations, on the values in the run: an int operator as the int type computes it
// when the value fits a word, an int true division as it gives it on ints of at most 53
// bits (each converts exactly, and one rounding gives the quotient), the float operators as
// the float slots compute them (an int operand converted exactly), with a 0 return for
// anything else. Each operation goes straight on to the next one's step, with its result in
// a register (ai or af) as well as in its value. The steps' addresses are kept in the run,
// so the function has one body: never inlined or cloned.
__attribute__((noinline, noclone, optimize("no-crossjumping"))) int expr_run_value(ExprRun* run, ZvObject* const* locals, long* ir,
                                                      double* fr) {
#define EXPR_REFUSE_4 &&refuse, &&refuse, &&refuse, &&refuse
#define EXPR_INT_ONLY_CHAIN(name, chain) &&name##_ii_##chain, &&refuse, &&refuse, &&refuse
#define EXPR_INT_ONLY(name) \
    EXPR_INT_ONLY_CHAIN(name, NONE), EXPR_INT_ONLY_CHAIN(name, LEFT), EXPR_INT_ONLY_CHAIN(name, RIGHT)
#define EXPR_ALL_CHAIN(name, chain) &&name##_ii_##chain, &&name##_ff_##chain, &&name##_if_##chain, &&name##_fi_##chain
#define EXPR_ALL(name) EXPR_ALL_CHAIN(name, NONE), EXPR_ALL_CHAIN(name, LEFT), EXPR_ALL_CHAIN(name, RIGHT)
// A power: a float exponent (a constant), so no step for two ints or an int exponent.
#define EXPR_FLOAT_BASE_CHAIN(name, chain) &&refuse, &&name##_ff_##chain, &&name##_if_##chain, &&refuse
#define EXPR_FLOAT_BASE(name) \
    EXPR_FLOAT_BASE_CHAIN(name, NONE), EXPR_FLOAT_BASE_CHAIN(name, LEFT), EXPR_FLOAT_BASE_CHAIN(name, RIGHT)
    static const void* const steps[kExprDone + 1] = {
        EXPR_REFUSE_4,        EXPR_REFUSE_4,         EXPR_REFUSE_4,          EXPR_ALL(add),
        EXPR_ALL(sub),        EXPR_ALL(mul),         EXPR_INT_ONLY(bit_and),     EXPR_INT_ONLY(bit_or),
        EXPR_INT_ONLY(bit_xor),   EXPR_INT_ONLY(mod),    EXPR_INT_ONLY(floordiv), EXPR_INT_ONLY(lshift),
        EXPR_INT_ONLY(rshift), EXPR_ALL(truediv),    EXPR_FLOAT_BASE(pow),    &&done,
    };
    static_assert(OPERATOR_ADD == 1 && OPERATOR_SUB == 2 && OPERATOR_MUL == 3 && OPERATOR_AND == 4 &&
                      OPERATOR_OR == 5 && OPERATOR_XOR == 6 && OPERATOR_MOD == 7 && OPERATOR_FLOORDIV == 8 &&
                      OPERATOR_LSHIFT == 9 && OPERATOR_RSHIFT == 10 && OPERATOR_TRUEDIV == 11 && OPERATOR_POW == 12 &&
                      EXPR_CHAIN_NONE == 0 && EXPR_CHAIN_LEFT == 1 && EXPR_CHAIN_RIGHT == 2,
                  "the table follows the operator kinds and the chains");
#undef EXPR_REFUSE_4
#undef EXPR_INT_ONLY_CHAIN
#undef EXPR_INT_ONLY
#undef EXPR_ALL_CHAIN
#undef EXPR_ALL
#undef EXPR_FLOAT_BASE_CHAIN
#undef EXPR_FLOAT_BASE
    ExprWord* v = run->value;
    unsigned float_locals = 0;
    for (int i = 0, n = run->locals; i < n; i++) {
        ZvObject* o = locals[run->local[i]];
        if (o == nullptr) return 0;
        ZvTypeInstance* t = Zv_TYPE(o);
        if (t == &ZvLong_Type) {
            if (static_cast<size_t>(Zv_SIZE(o) + 1) <= 2) v[i].i = one_digit_value(as_long(o));
            else if (!word_of_int(o, &v[i].i)) return 0;
        } else if (t == &ZvFloat_Type) {
            v[i].f = ZvFloat_AS_DOUBLE(o);
            float_locals |= 1u << i;
        } else {
            return 0;
        }
    }
    if (float_locals != run->float_locals || run->typed == 0) [[unlikely]] {
        run->float_locals = static_cast<unsigned char>(float_locals);
        run->typed = set_steps(run, float_locals, steps) ? 1 : 2;
    }
    if (run->typed != 1) return 0;

    const ExprOp* op = run->op;
    ExprWord* r = v + kExprTempBase;
    // The result of the operation before.
    long ai = 0;
    double af = 0.0;
    // The operands of an operation by where it finds the result before.
#define EXPR_LEFT_I_NONE v[op->a].i
#define EXPR_LEFT_I_LEFT ai
#define EXPR_LEFT_I_RIGHT v[op->a].i
#define EXPR_RIGHT_I_NONE v[op->b].i
#define EXPR_RIGHT_I_LEFT v[op->b].i
#define EXPR_RIGHT_I_RIGHT ai
#define EXPR_LEFT_F_NONE v[op->a].f
#define EXPR_LEFT_F_LEFT af
#define EXPR_LEFT_F_RIGHT v[op->a].f
#define EXPR_RIGHT_F_NONE v[op->b].f
#define EXPR_RIGHT_F_LEFT v[op->b].f
#define EXPR_RIGHT_F_RIGHT af
#define EXPR_NEXT()       \
    do {                  \
        ++op;             \
        ++r;              \
        goto* op->step;   \
    } while (0)
    goto* op->step;

    // An int operation: body sets ai from x and y, or returns 0.
#define EXPR_INT_STEP(name, chain, body)                                     \
    name##_ii_##chain : {                                                    \
        long x = EXPR_LEFT_I_##chain, y = EXPR_RIGHT_I_##chain;              \
        body;                                                                \
        r->i = ai;                                                           \
        EXPR_NEXT();                                                         \
    }
#define EXPR_INT_STEPS(name, body) \
    EXPR_INT_STEP(name, NONE, body) EXPR_INT_STEP(name, LEFT, body) EXPR_INT_STEP(name, RIGHT, body)
    EXPR_INT_STEPS(add, if (__builtin_add_overflow(x, y, &ai)) return 0)
    EXPR_INT_STEPS(sub, if (__builtin_sub_overflow(x, y, &ai)) return 0)
    EXPR_INT_STEPS(mul, if (__builtin_mul_overflow(x, y, &ai)) return 0)
    EXPR_INT_STEPS(bit_and, ai = x & y)
    EXPR_INT_STEPS(bit_or, ai = x | y)
    EXPR_INT_STEPS(bit_xor, ai = x ^ y)
    // The remainder takes the sign of the divisor.
    EXPR_INT_STEPS(mod, if (y == 0) return 0; ai = y == -1 ? 0 : floor_remainder(x, y))
    // The quotient rounds toward minus infinity.
    EXPR_INT_STEPS(floordiv, if (y == 0 || (y == -1 && x == LONG_MIN)) return 0; ai = floor_quotient(x, y))
    EXPR_INT_STEPS(lshift, if (y < 0) return 0; if (x == 0) ai = 0; else {
        if (y > 62) return 0;
        ai = static_cast<long>(static_cast<unsigned long>(x) << y);
        if ((ai >> y) != x) return 0;
    })
    // 63 bits or more leave the sign.
    EXPR_INT_STEPS(rshift, if (y < 0) return 0; ai = x >> (y < 63 ? y : 63))
#undef EXPR_INT_STEPS
#undef EXPR_INT_STEP

    // A float operation on x and y, an int operand converted when it is exact; the int
    // true division is one on two such ints.
#define EXPR_FLOAT_STEP(label, exact, left, right, check, expr) \
    label : {                                                   \
        if (!(exact)) return 0;                                 \
        double x = (left), y = (right);                         \
        if (!(check)) return 0;                                 \
        af = (expr);                                            \
        r->f = af;                                              \
        EXPR_NEXT();                                            \
    }
#define EXPR_FLOAT_STEPS_CHAIN(name, chain, check, expr)                                                      \
    EXPR_FLOAT_STEP(name##_ff_##chain, true, EXPR_LEFT_F_##chain, EXPR_RIGHT_F_##chain, check, expr)           \
    EXPR_FLOAT_STEP(name##_if_##chain, exact_double(EXPR_LEFT_I_##chain),                                      \
                    static_cast<double>(EXPR_LEFT_I_##chain), EXPR_RIGHT_F_##chain, check, expr)               \
    EXPR_FLOAT_STEP(name##_fi_##chain, exact_double(EXPR_RIGHT_I_##chain), EXPR_LEFT_F_##chain,                \
                    static_cast<double>(EXPR_RIGHT_I_##chain), check, expr)
#define EXPR_FLOAT_STEPS(name, check, expr)                                                                 \
    EXPR_FLOAT_STEPS_CHAIN(name, NONE, check, expr)                                                         \
    EXPR_FLOAT_STEPS_CHAIN(name, LEFT, check, expr) EXPR_FLOAT_STEPS_CHAIN(name, RIGHT, check, expr)
    EXPR_FLOAT_STEPS(add, true, x + y)
    EXPR_FLOAT_STEPS(sub, true, x - y)
    EXPR_FLOAT_STEPS(mul, true, x * y)
    // A zero divisor raises in the slot.
    EXPR_FLOAT_STEPS(truediv, y != 0.0, x / y)
#define EXPR_INT_TRUEDIV_STEP(chain)                                                                          \
    EXPR_FLOAT_STEP(truediv_ii_##chain, EXPR_RIGHT_I_##chain != 0 && exact_double(EXPR_LEFT_I_##chain) &&     \
                                            exact_double(EXPR_RIGHT_I_##chain),                                \
                    static_cast<double>(EXPR_LEFT_I_##chain), static_cast<double>(EXPR_RIGHT_I_##chain), true, \
                    x / y)
    EXPR_INT_TRUEDIV_STEP(NONE)
    EXPR_INT_TRUEDIV_STEP(LEFT)
    EXPR_INT_TRUEDIV_STEP(RIGHT)
#undef EXPR_INT_TRUEDIV_STEP
    // A power as the loop's own float path takes it (plain_float_power); anything else runs
    // the instructions.
#define EXPR_POW_STEP(label, exact, left, right)                              \
    label : {                                                                 \
        if (!(exact) || !plain_float_power((left), (right), &af)) return 0;   \
        r->f = af;                                                            \
        EXPR_NEXT();                                                          \
    }
#define EXPR_POW_STEPS(chain)                                                                     \
    EXPR_POW_STEP(pow_ff_##chain, true, EXPR_LEFT_F_##chain, EXPR_RIGHT_F_##chain)               \
    EXPR_POW_STEP(pow_if_##chain, exact_double(EXPR_LEFT_I_##chain), static_cast<double>(EXPR_LEFT_I_##chain), \
                  EXPR_RIGHT_F_##chain)
    EXPR_POW_STEPS(NONE)
    EXPR_POW_STEPS(LEFT)
    EXPR_POW_STEPS(RIGHT)
#undef EXPR_POW_STEPS
#undef EXPR_POW_STEP
#undef EXPR_FLOAT_STEPS
#undef EXPR_FLOAT_STEPS_CHAIN
#undef EXPR_FLOAT_STEP
#undef EXPR_NEXT
#undef EXPR_LEFT_I_NONE
#undef EXPR_LEFT_I_LEFT
#undef EXPR_LEFT_I_RIGHT
#undef EXPR_RIGHT_I_NONE
#undef EXPR_RIGHT_I_LEFT
#undef EXPR_RIGHT_I_RIGHT
#undef EXPR_LEFT_F_NONE
#undef EXPR_LEFT_F_LEFT
#undef EXPR_LEFT_F_RIGHT
#undef EXPR_RIGHT_F_NONE
#undef EXPR_RIGHT_F_LEFT
#undef EXPR_RIGHT_F_RIGHT
refuse:
    return 0;
done:
    if (run->float_result) {
        *fr = v[run->result].f;
        return 2;
    }
    *ir = v[run->result].i;
    return 1;
}

}  // namespace zv
