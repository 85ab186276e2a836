// The loop's copy of a code object's instructions, with fused sequences marked.
#include "quicken.hpp"

#include <cstring>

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
        int local = arg_at(p);
        Zv_ssize_t second = p + 3;
        switch (op_at(second)) {
            case PUSH_CONST: {
                if (!has(second, 3)) return 0;
                ZvObject* c = constant(second);
                if (c == nullptr) return 0;
                bool small = is_one_digit_int(c);
                Zv_ssize_t third = second + 3;
                if (op_at(third) == COMPARE && compare_branch(third, is_number(c))) {
                    if (small && arg_at(third) == ZV_CMP_LESS) return FUSED_LOCAL_INT_LESS;
                    return small && arg_at(third) <= ZV_CMP_GREATER_EQUAL ? FUSED_LOCAL_INT_BRANCH
                                                                          : FUSED_LOCAL_CONST_BRANCH;
                }
                if (is_operator(op_at(third)) && is_number(c)) {
                    // The left operand of a second operator already on the stack.
                    if (is_operator(op_at(third + 1))) return FUSED_TOP_ACCUMULATE_CONST;
                    int kind = kind_at(third);
                    if (stores_into(third + 1, local)) {
                        if (!small) return FUSED_LOCAL_CONST_STORE;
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
                                                   stores_into(second + 8, local))
                    return run == 1 ? FUSED_LOCAL_ACCUMULATE : FUSED_LOCAL_ACCUMULATE_CONST;
                Zv_ssize_t third = second + 3;
                int op = op_at(third);
                if (op == COMPARE && compare_branch(third, true)) return FUSED_LOCAL_LOCAL_BRANCH;
                if (is_operator(op) && is_operator(op_at(third + 1))) return FUSED_TOP_ACCUMULATE;
                if (is_operator(op)) {
                    if (stores_into(third + 1, local)) return FUSED_LOCAL_LOCAL_STORE;
                    return with_kind(kind_at(third), FUSED_LOCAL_LOCAL_OPERATOR, FUSED_LOCAL_LOCAL_ADD,
                                     FUSED_LOCAL_LOCAL_SUB, FUSED_LOCAL_LOCAL_MUL);
                }
                if (op == GET_SUBSCRIPT) return FUSED_LOCAL_LOCAL_SUBSCRIPT;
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
                                                     has(store, 3) && arg_at(store) == arg_at(load))
                    return run == 1 ? FUSED_AUG_ATTRIBUTE : FUSED_AUG_ATTRIBUTE_CONST;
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
                // A method call starts at the attribute instead.
                if (!has(second, 3) || method_call_at(second)) return 0;
                return is_operator(op_at(second + 3)) ? FUSED_LOCAL_ATTRIBUTE_OPERATOR : FUSED_LOCAL_ATTRIBUTE;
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

}  // namespace

const unsigned char* code_quicken(ZvCodeInstance* co) {
    const auto* code = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(co->co_code));
    Zv_ssize_t len = ZvBytes_GET_SIZE(co->co_code);
    auto* record = reinterpret_cast<CodeRecord*>(co);
    auto* quick = static_cast<unsigned char*>(ZvMem_Malloc(static_cast<size_t>(len + kPadding)));
    if (quick == nullptr) {
        // The loop runs co_code itself, from now on: a frame that waits for a call goes
        // on in the instructions it started with.
        record->quick = const_cast<unsigned char*>(code);
        record->quick_is_code = true;
        return code;
    }
    std::memcpy(quick, code, static_cast<size_t>(len));
    std::memset(quick + len, 0, kPadding);
    Scanner scan(co, code, len);
    for (Zv_ssize_t p = 0; p < len;) {
        int op = code[p];
        Zv_ssize_t size = has_argument(op) ? 3 : 1;
        if (opcode_name(op) == nullptr) {
            quick[p] = FUSED_UNKNOWN;
        } else if (op == ARG_PREFIX) {
            // The instruction it extends keeps its opcode: the prefix sends it to its handler.
            p += size;
            if (p < len) size = has_argument(code[p]) ? 3 : 1;
        } else if (int fused = scan.fused_at(p)) {
            quick[p] = static_cast<unsigned char>(fused);
            if (fused == FUSED_METHOD_CALL) {
                // The values and the call keep co_code's opcodes: the handler reads them
                // from the copy.
                p = scan.method_call_end(p);
                continue;
            }
        }
        p += size;
    }
    record->quick = quick;
    return quick;
}

}  // namespace zv
