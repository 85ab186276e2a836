// The evaluation loop: entry and exit of a frame, the recursion guard, instruction
// decoding with its three dispatch disciplines, the periodic point, line events, every
// instruction's handler and the unwinding of the block stack.
#include <cstdio>
#include <cmath>
#include <cstring>

#include "zelvan.h"
#include "ceval.hpp"
#include "ceval_call.hpp"
#include "codeobject.hpp"
#include "dictobject.hpp"
#include "floatobject.hpp"
#include "longobject.hpp"
#include "sliceobject.hpp"
#include "typeobject.hpp"
#include "classobject.hpp"
#include "methodobject.hpp"
#include "opcode.hpp"
#include "quicken.hpp"
#include "rangeobject.hpp"
#include "import.hpp"

extern "C" {
int _Zv_Ticker = 0;
int _Zv_CheckInterval = 100;
int _Zv_TracingPossible = 0;
int _Zv_CheckRecursionLimit = 1000;
}

namespace zv {
int recursion_limit = 1000;
}  // namespace zv

using namespace zv;

namespace zv {

// ---- Hooks ----------------------------------------------------------------------------

int call_trace(ZvTraceFn func, ZvObject* obj, ZvFrameInstance* frame, int what, ZvObject* arg) {
    ZvThreadState* ts = frame->f_thread;
    if (ts->trace_active) return 0;
    ts->trace_active++;
    ts->hooks_enabled = 0;
    int result = func(obj, frame, what, arg);
    ts->hooks_enabled = ts->trace_hook != nullptr || ts->profile_hook != nullptr;
    ts->trace_active--;
    return result;
}

int call_trace_protected(ZvTraceFn func, ZvObject* obj, ZvFrameInstance* frame, int what,
                         ZvObject* arg) {
    ZvObject *type, *value, *traceback;
    ZvErr_Fetch(&type, &value, &traceback);
    int err = call_trace(func, obj, frame, what, arg);
    if (err == 0) {
        ZvErr_Restore(type, value, traceback);
        return 0;
    }
    Zv_XDECREF(type);
    Zv_XDECREF(value);
    Zv_XDECREF(traceback);
    return -1;
}

// The opcode co_code has at offset off (the loop runs a copy in which some are fused).
inline int original_opcode(ZvCodeInstance* co, Zv_ssize_t off) {
    return reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(co->co_code))[off];
}

}  // namespace zv

namespace {

[[gnu::noinline, gnu::cold]] void call_exc_trace(ZvTraceFn func, ZvObject* self, ZvFrameInstance* f) {
    ZvObject *type, *value, *traceback;
    ZvErr_Fetch(&type, &value, &traceback);
    if (value == nullptr) {
        value = Zv_None;
        Zv_INCREF(value);
    }
    ZvObject* arg = ZvTuple_Pack(3, type, value, traceback ? traceback : Zv_None);
    if (arg == nullptr) {
        ZvErr_Restore(type, value, traceback);
        return;
    }
    int err = call_trace(func, self, f, TRACE_EVENT_EXCEPTION, arg);
    Zv_DECREF(arg);
    if (err == 0) {
        ZvErr_Restore(type, value, traceback);
    } else {
        Zv_XDECREF(type);
        Zv_XDECREF(value);
        Zv_XDECREF(traceback);
    }
}

[[gnu::noinline]] int maybe_call_line_trace(ZvTraceFn func, ZvObject* obj, ZvFrameInstance* frame,
                                            int* lower, int* upper, int* previous) {
    int result = 0;
    if (frame->f_lasti < *lower || frame->f_lasti >= *upper) {
        ZvLineBounds bounds;
        int line = ZvCode_CheckLineNumber(frame->f_code, frame->f_lasti, &bounds);
        if (line >= 0) {
            frame->f_lineno = line;
            result = call_trace(func, obj, frame, TRACE_EVENT_LINE, Zv_None);
        }
        *lower = bounds.lower;
        *upper = bounds.upper;
    } else if (frame->f_lasti <= *previous) {
        result = call_trace(func, obj, frame, TRACE_EVENT_LINE, Zv_None);
    }
    *previous = frame->f_lasti;
    return result;
}

// ---- Slow paths of the handlers ------------------------------------------------------

// a + b for two exact strs; a's stack reference is consumed. When the only other
// reference to a is the variable the next instruction stores into, that variable is
// emptied first so that a can grow in place.
[[gnu::noinline]] ZvObject* unicode_concatenate(ZvObject* a, ZvObject* b, ZvFrameInstance* f,
                                                const unsigned char* next_instr) {
    Zv_ssize_t la = ZvUnicode_GET_SIZE(a), lb = ZvUnicode_GET_SIZE(b);
    if (la > ZV_SSIZE_T_MAX - lb) {
        ZvErr_SetString(ZvExc_OverflowError, "strings are too large to concat");
        Zv_DECREF(a);
        return nullptr;
    }
    if (Zv_REFCNT(a) == 2) {
        int opcode = next_instr[0];
        int oparg = next_instr[1] | (next_instr[2] << 8);
        ZvCodeInstance* co = f->f_code;
        switch (opcode) {
            case SET_LOCAL: {
                ZvObject** slot = &f->f_slots[oparg];
                if (*slot == a) {
                    *slot = nullptr;
                    Zv_DECREF(a);
                }
                break;
            }
            case SET_CELL_VALUE: {
                ZvObject* cell = f->f_slots[co->co_nlocals + oparg];
                if (reinterpret_cast<ZvCellInstance*>(cell)->contents == a) ZvCell_Set(cell, nullptr);
                break;
            }
            case SET_NAME: {
                ZvObject* locals = f->f_locals;
                if (locals && ZvDict_CheckExact(locals)) {
                    ZvObject* name = ZvTuple_GET_ITEM(co->co_names, oparg);
                    if (ZvDict_GetItem(locals, name) == a && ZvDict_DelItem(locals, name) != 0)
                        ZvErr_Clear();
                }
                break;
            }
            default:
                break;
        }
    }
    if (Zv_REFCNT(a) == 1 && reinterpret_cast<ZvUnicodeInstance*>(a)->interned == ZV_STR_NOT_INTERNED) {
        if (ZvUnicodeUCS2_Resize(&a, la + lb) != 0) return nullptr;
        std::memcpy(ZvUnicode_AS_UNICODE(a) + la, ZvUnicode_AS_UNICODE(b), lb * sizeof(ZvCodeUnit));
        return a;
    }
    ZvObject* r = ZvUnicodeUCS2_Concat(a, b);
    Zv_DECREF(a);
    return r;
}

// The 16-bit argument after an opcode, stored low byte first.
inline int load_arg(const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    v = __builtin_bswap16(v);
#endif
    return v;
}

// A new record for the result of a one-digit int operation: a one-digit value comes from the
// one-digit free list, a value in the shared range is the shared object.
[[gnu::always_inline]] inline ZvObject* int_new_result(long r) {
#ifndef ZV_TESTING
    if (!is_small_value(r) && r > -static_cast<long>(ZV_LONG_BASE) && r < static_cast<long>(ZV_LONG_BASE)) {
        // A record from the one-digit free list, set up as _ZvLong_New(1) sets it.
        if (ZvObject* o = one_digit_free_list) {
            one_digit_free_list = reinterpret_cast<ZvObject*>(Zv_TYPE(o));
            --one_digit_free_count;
            auto* l = as_long(o);
            Zv_SIZE(l) = r < 0 ? -1 : 1;
            o->type = &ZvLong_Type;
            _Zv_NewReference(o);
            l->digits[0] = static_cast<ZvDigit>(r < 0 ? -r : r);
            return o;
        }
    }
#endif
    return is_small_value(r) ? get_small_int(r) : ZvLong_FromLong(r);
}

// Releases an exact int: a one-digit record that goes joins the one-digit free list as the
// int type's destructor would put it there.
[[gnu::always_inline]] inline void int_release(ZvObject* o) {
    if (--o->refcount == 0) {
#ifndef ZV_TESTING
        if (static_cast<size_t>(Zv_SIZE(o) + 1) <= 2 && Zv_SIZE(o) != 0 && one_digit_free_count < kMaxOneDigitFree) {
            o->type = reinterpret_cast<ZvTypeInstance*>(one_digit_free_list);
            one_digit_free_list = o;
            ++one_digit_free_count;
            return;
        }
#endif
        Zv_DESTROY_(o);
    }
}

// Releases an operand of the float paths: an exact float, or an exact int beside one.
[[gnu::always_inline]] inline void number_release(ZvObject* o) {
    if (Zv_TYPE(o) == &ZvFloat_Type) float_release(o);
    else int_release(o);
}

// The truth of an exact int, None, or an exact list or tuple, which needs no call; -1 for
// anything else (ZvObject_IsTrue then runs).
inline int plain_truth(ZvObject* w) {
    ZvTypeInstance* t = Zv_TYPE(w);
    if (t == &ZvLong_Type || t == &ZvList_Type || t == &ZvTuple_Type) return Zv_SIZE(w) != 0;
    if (w == Zv_None) return 0;
    return -1;
}

// Operands of the int fast paths: two exact ints of at most one digit, so that any sum,
// difference, product or bitwise result of their values fits a C long.
[[gnu::always_inline]] inline bool small_int_operands(ZvObject* v, ZvObject* w, long* a, long* b) {
    if (!ZvLong_CheckExact(v) || !ZvLong_CheckExact(w)) return false;
    // Sizes -1, 0 and 1 map to 0..2: one test of the larger of the two.
    size_t sv = static_cast<size_t>(Zv_SIZE(v) + 1), sw = static_cast<size_t>(Zv_SIZE(w) + 1);
    if ((sv > sw ? sv : sw) > 2) return false;
    *a = one_digit_value(as_long(v));
    *b = one_digit_value(as_long(w));
    return true;
}

// The values of two of the shared small ints (all ints of -5 .. 256 that the loop and the
// int type make), found from their addresses alone, without a read of either record; false
// when either is another object (or NULL).
[[gnu::always_inline]] inline bool shared_small_operands(const ZvObject* v, const ZvObject* w, long* a, long* b) {
    auto base = reinterpret_cast<uintptr_t>(&small_ints.v[0]);
    uintptr_t dv = reinterpret_cast<uintptr_t>(v) - base, dw = reinterpret_cast<uintptr_t>(w) - base;
    if (dv >= sizeof(small_ints.v) || dw >= sizeof(small_ints.v)) return false;
    *a = static_cast<long>(dv / sizeof(ZvLongInstance)) - kSmallNeg;
    *b = static_cast<long>(dw / sizeof(ZvLongInstance)) - kSmallNeg;
    return true;
}

// The values of a local v (NULL when unbound) and of c, an int constant of one digit, when
// v is an exact int of at most one digit.
[[gnu::always_inline]] inline bool local_digit_operands(ZvObject* v, ZvObject* c, long* a, long* b) {
    if (shared_small_operands(v, c, a, b)) [[likely]]
        return true;
    if (v == nullptr || !is_one_digit_int(v)) return false;
    *a = one_digit_value(as_long(v));
    *b = one_digit_value(as_long(c));
    return true;
}

// Operands of the float fast paths: two exact floats, or an exact float and an exact int
// of at most one digit (converted exactly, as the float slots convert it).
[[gnu::always_inline]] inline bool float_operands(ZvObject* v, ZvObject* w, double* a, double* b) {
    ZvTypeInstance* tv = Zv_TYPE(v);
    ZvTypeInstance* tw = Zv_TYPE(w);
    if (tv == &ZvFloat_Type) {
        *a = ZvFloat_AS_DOUBLE(v);
        if (tw == &ZvFloat_Type) {
            *b = ZvFloat_AS_DOUBLE(w);
            return true;
        }
        if (tw == &ZvLong_Type && static_cast<size_t>(Zv_SIZE(w) + 1) <= 2) {
            *b = static_cast<double>(one_digit_value(as_long(w)));
            return true;
        }
        return false;
    }
    if (tw == &ZvFloat_Type && tv == &ZvLong_Type && static_cast<size_t>(Zv_SIZE(v) + 1) <= 2) {
        *a = static_cast<double>(one_digit_value(as_long(v)));
        *b = ZvFloat_AS_DOUBLE(w);
        return true;
    }
    return false;
}

// v ** w for two exact floats (or an exact float and a one-digit exact int) where the float
// slot would return pow() unchanged (plain_float_power). True with *r set; false: the slot
// runs. Out of line, so that the loop's registers are not spent on it.
[[gnu::noinline]] bool float_power(ZvObject* v, ZvObject* w, double* r) {
    double a, b;
    return float_operands(v, w, &a, &b) && plain_float_power(a, b, r);
}

// Whether a one-digit exact int that nothing else can see may take the value r in place:
// r needs one digit and is not in the range of the shared small ints (such a result is
// the shared object). Every exact int record has room for a digit, a zero too. A shared
// small int is never seen as held alone (kSharedSmallRefs), so the callers' test of the
// count keeps them out.
[[gnu::always_inline]] inline bool int_takes_value(long r) {
    constexpr auto base = static_cast<unsigned long>(ZV_LONG_BASE);
    // Most values are positive and past the shared ones: one test for those.
    if (static_cast<unsigned long>(r - kSmallPos) < base - kSmallPos) [[likely]] return true;
    return !is_small_value(r) && static_cast<unsigned long>(r) + (base - 1) < 2 * base - 1;
}

// Writes such a value into o.
[[gnu::always_inline]] inline void int_set_value(ZvObject* o, long r) {
    auto* l = as_long(o);
    // Most values are positive: one test instead of a sign and a magnitude computed apart.
    if (r > 0) [[likely]] {
        Zv_SIZE(l) = 1;
        l->digits[0] = static_cast<ZvDigit>(r);
    } else {
        Zv_SIZE(l) = -1;
        l->digits[0] = static_cast<ZvDigit>(-r);
    }
}

// The bounds that range() gives for n (1 to 3) values that are all exact one-digit ints:
// start, stop and step in b. False when a value is anything else or the step is 0 (range
// then raises).
[[gnu::always_inline]] inline bool range_bounds(ZvObject* const* args, int n, long* b) {
    for (int i = 0; i < n; i++)
        if (!is_one_digit_int(args[i])) return false;
    b[0] = n == 1 ? 0 : one_digit_value(as_long(args[0]));
    b[1] = one_digit_value(as_long(args[n == 1 ? 0 : 1]));
    b[2] = n == 3 ? one_digit_value(as_long(args[2])) : 1;
    return b[2] != 0;
}

// The outcome of an ordering comparison.
template <typename T>
[[gnu::always_inline]] inline bool ordered(int how, T a, T b) {
    switch (how) {
        case ZV_CMP_LESS: return a < b;
        case ZV_CMP_LESS_EQUAL: return a <= b;
        case ZV_CMP_EQUAL: return a == b;
        case ZV_CMP_NOT_EQUAL: return a != b;
        case ZV_CMP_GREATER: return a > b;
        default: return a >= b;
    }
}

// The kind of result a fused operator has.
enum class Plain { None, Int, Float };

// The value of an operator of kind `kind` (an OperatorKind) on two one-digit int values, as
// the operator's own int path gives it: true with *r set, or false when the slot would run
// (a zero divisor, a negative or long shift, a true division).
[[gnu::always_inline]] inline bool int_kind_value(unsigned kind, long a, long b, long* r) {
    // Sums and differences first, without the table jump.
    if (kind == OPERATOR_ADD) {
        *r = a + b;
        return true;
    }
    if (kind == OPERATOR_SUB) {
        *r = a - b;
        return true;
    }
    switch (kind) {
        case OPERATOR_MUL: *r = a * b; return true;
        // Two's complement on one-digit values gives the int type's result.
        case OPERATOR_AND: *r = a & b; return true;
        case OPERATOR_OR: *r = a | b; return true;
        case OPERATOR_XOR: *r = a ^ b; return true;
        case OPERATOR_MOD:
            // The remainder takes the sign of the divisor.
            if (b == 0) return false;
            *r = floor_remainder(a, b);
            return true;
        case OPERATOR_FLOORDIV:
            // The quotient rounds toward minus infinity.
            if (b == 0) return false;
            *r = floor_quotient(a, b);
            return true;
        case OPERATOR_LSHIFT:
            // Up to 32 bits, a one-digit value fits a C long.
            if (static_cast<unsigned long>(b) > 32) return false;
            *r = a * (1L << b);
            return true;
        case OPERATOR_RSHIFT:
            // 63 bits or more leave the sign.
            if (b < 0) return false;
            *r = a >> (b < 63 ? b : 63);
            return true;
        default:
            return false;
    }
}

[[gnu::always_inline]] inline bool int_operator_value(int op, long a, long b, long* r) {
    return int_kind_value(kOperatorKinds.of[op], a, b, r);
}

// The same for two float values (the float path of an operator of that kind).
[[gnu::always_inline]] inline bool float_kind_value(unsigned kind, double a, double b, double* r) {
    if (kind == OPERATOR_ADD) *r = a + b;
    else if (kind == OPERATOR_SUB) *r = a - b;
    else if (kind == OPERATOR_MUL) *r = a * b;
    else if (kind == OPERATOR_TRUEDIV && b != 0.0) *r = a / b;
    else return false;
    return true;
}
[[gnu::always_inline]] inline bool float_operator_value(int op, double a, double b, double* r) {
    return float_kind_value(kOperatorKinds.of[op], a, b, r);
}

// What an operator of kind `kind` gives for the operands v and w when its own int or float
// path answers: the kind of result, with its value in *ir or *fr. None when the operator's
// slot would run (other operands, a zero divisor, a negative or long shift).
[[gnu::always_inline]] inline Plain plain_kind_operator(unsigned kind, ZvObject* v, ZvObject* w, long* ir,
                                                        double* fr) {
    if (long a, b; small_int_operands(v, w, &a, &b)) return int_kind_value(kind, a, b, ir) ? Plain::Int : Plain::None;
    if (double a, b; float_operands(v, w, &a, &b)) return float_kind_value(kind, a, b, fr) ? Plain::Float : Plain::None;
    return Plain::None;
}
// The same for the operator instruction op.
[[gnu::always_inline]] inline Plain plain_operator(int op, ZvObject* v, ZvObject* w, long* ir, double* fr) {
    return plain_kind_operator(kOperatorKinds.of[op], v, w, ir, fr);
}

// What `a op2 (b op1 c)` gives when both operators' own int or float paths answer, as
// plain_operator gives it, for an inner operator of kind kind1: the inner result takes part
// as the int of one digit or the float it would be, with nothing made for it.
[[gnu::always_inline]] inline Plain plain_kind_accumulate(unsigned kind1, int op2, ZvObject* a, ZvObject* b,
                                                          ZvObject* c, long* ir, double* fr) {
    long i;
    double d, x;
    Plain inner = plain_kind_operator(kind1, b, c, &i, &d);
    if (inner == Plain::None) return Plain::None;
    if (inner == Plain::Int) {
        constexpr auto base = static_cast<unsigned long>(ZV_LONG_BASE);
        if (static_cast<unsigned long>(i) + (base - 1) >= 2 * base - 1) return Plain::None;
        if (is_one_digit_int(a)) return int_operator_value(op2, one_digit_value(as_long(a)), i, ir) ? Plain::Int : Plain::None;
        if (Zv_TYPE(a) != &ZvFloat_Type) return Plain::None;
        d = static_cast<double>(i);
        x = ZvFloat_AS_DOUBLE(a);
    } else if (Zv_TYPE(a) == &ZvFloat_Type) {
        x = ZvFloat_AS_DOUBLE(a);
    } else if (is_one_digit_int(a)) {
        x = static_cast<double>(one_digit_value(as_long(a)));
    } else {
        return Plain::None;
    }
    return float_operator_value(op2, x, d, fr) ? Plain::Float : Plain::None;
}
// The same steps for the inner operators without a copy of their own: out of line, so that
// the copies in the loop keep nothing of the operator's kind.
[[gnu::noinline]] Plain plain_accumulate_other(int op1, int op2, ZvObject* a, ZvObject* b, ZvObject* c, long* ir,
                                               double* fr) {
    return plain_kind_accumulate(kOperatorKinds.of[op1], op2, a, b, c, ir, fr);
}
// The same for the operator instructions op1 and op2. The inner operator's kind is told
// once, by one table jump to a copy of the steps made for it, instead of by the tests of
// the shared operator helpers.
[[gnu::always_inline]] inline Plain plain_accumulate(int op1, int op2, ZvObject* a, ZvObject* b, ZvObject* c, long* ir,
                                                     double* fr) {
    switch (kOperatorKinds.of[op1]) {
        case OPERATOR_ADD: return plain_kind_accumulate(OPERATOR_ADD, op2, a, b, c, ir, fr);
        case OPERATOR_SUB: return plain_kind_accumulate(OPERATOR_SUB, op2, a, b, c, ir, fr);
        case OPERATOR_MUL: return plain_kind_accumulate(OPERATOR_MUL, op2, a, b, c, ir, fr);
        case OPERATOR_AND: return plain_kind_accumulate(OPERATOR_AND, op2, a, b, c, ir, fr);
        case OPERATOR_TRUEDIV: return plain_kind_accumulate(OPERATOR_TRUEDIV, op2, a, b, c, ir, fr);
        default: return plain_accumulate_other(op1, op2, a, b, c, ir, fr);
    }
}


// The outcome of COMPARE how on v and w when its own int, float or identity path answers:
// 1 or 0; -1 when the comparison would call out.
[[gnu::always_inline]] inline int plain_compare(int how, ZvObject* v, ZvObject* w) {
    if (how <= ZV_CMP_GREATER_EQUAL) {
        if (long a, b; small_int_operands(v, w, &a, &b)) return ordered(how, a, b);
        if (ZvFloat_CheckExact(v) && ZvFloat_CheckExact(w))
            return ordered(how, ZvFloat_AS_DOUBLE(v), ZvFloat_AS_DOUBLE(w));
        return -1;
    }
    if (how == zv::kCompareIs) return v == w;
    if (how == zv::kCompareIsNot) return v != w;
    return -1;
}

// The next item of a list iterator, borrowed, as its next function hands it over while
// items are left; NULL at the end (the next function then runs and releases the list).
[[gnu::always_inline]] inline ZvObject* list_iter_step(ZvObject* o) {
    auto* it = reinterpret_cast<ZvListIterInstance*>(o);
    if (it->seq == nullptr || it->index >= Zv_SIZE(it->seq)) return nullptr;
    zv::dict_prefetch_searches(it->seq->items, it->index, Zv_SIZE(it->seq));
    return it->seq->items[it->index++];
}

// Stores the items of o downward from *sp (the first item ends on top); 1, or 0 with
// every stored value released.
[[gnu::noinline]] int unpack_iterable(ZvObject* o, int before, int after, ZvObject** sp) {
    ZvObject** start = sp;
    ZvObject* it = ZvObject_GetIter(o);
    if (it == nullptr) return 0;
    int i = 0;
    for (; i < before; i++) {
        ZvObject* w = ZvIter_Next(it);
        if (w == nullptr) {
            if (!ZvErr_Occurred())
                ZvErr_Format(ZvExc_ValueError, "need more than %d value%s to unpack", i, i == 1 ? "" : "s");
            goto failed;
        }
        *--sp = w;
    }
    if (after == -1) {
        ZvObject* w = ZvIter_Next(it);
        if (w == nullptr) {
            if (ZvErr_Occurred()) goto failed;
            Zv_DECREF(it);
            return 1;
        }
        Zv_DECREF(w);
        ZvErr_SetString(ZvExc_ValueError, "too many values to unpack");
        goto failed;
    }
    {
        ZvObject* l = ZvSequence_List(it);
        if (l == nullptr) goto failed;
        *--sp = l;
        i++;
        Zv_ssize_t ll = ZvList_GET_SIZE(l);
        if (ll < after) {
            ZvErr_Format(ZvExc_ValueError, "need more than %zd values to unpack",
                         static_cast<Zv_ssize_t>(before) + ll);
            goto failed;
        }
        for (Zv_ssize_t j = after; j > 0; j--, i++) {
            ZvObject* v = ZvList_GET_ITEM(l, ll - j);
            Zv_INCREF(v);
            *--sp = v;
        }
        // The list keeps only the middle items; its tail references moved to the stack.
        for (Zv_ssize_t j = ll - after; j < ll; j++) Zv_DECREF(ZvList_GET_ITEM(l, j));
        Zv_SIZE(l) = ll - after;
    }
    Zv_DECREF(it);
    return 1;
failed:
    for (; sp < start; sp++) Zv_DECREF(*sp);
    Zv_XDECREF(it);
    return 0;
}

bool is_exception_class(ZvObject* x) {
    return ZvType_Check(x) &&
           ZvType_FastSubclass(reinterpret_cast<ZvTypeInstance*>(x), ZV_TYPE_BASE_EXCEPTION_SUBCLASS);
}
bool is_exception_instance(ZvObject* x) {
    return ZvType_FastSubclass(Zv_TYPE(x), ZV_TYPE_BASE_EXCEPTION_SUBCLASS);
}

// The comparison of COMPARE for the codes that are not rich comparisons.
[[gnu::noinline]] ZvObject* cmp_outcome(int op, ZvObject* v, ZvObject* w) {
    int res = 0;
    switch (op) {
        case 6:
            res = ZvSequence_Contains(w, v);
            if (res < 0) return nullptr;
            break;
        case 7:
            res = ZvSequence_Contains(w, v);
            if (res < 0) return nullptr;
            res = !res;
            break;
        case 8:
            res = v == w;
            break;
        case 9:
            res = v != w;
            break;
        case 10:
            if (ZvTuple_Check(w)) {
                for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(w); i++) {
                    if (!is_exception_class(ZvTuple_GET_ITEM(w, i))) {
                        ZvErr_SetString(ZvExc_TypeError,
                                        "catching classes that do not inherit from BaseException is not allowed");
                        return nullptr;
                    }
                }
            } else if (!is_exception_class(w)) {
                ZvErr_SetString(ZvExc_TypeError,
                                "catching classes that do not inherit from BaseException is not allowed");
                return nullptr;
            }
            res = ZvErr_GivenExceptionMatches(v, w);
            break;
        default:
            return ZvObject_RichCompare(v, w, op);
    }
    return ZvBool_FromLong(res);
}

// RAISE_VARARGS with an exception (and a cause); always ends in UNWIND_EXCEPTION.
[[gnu::noinline]] int do_raise(ZvObject* exc, ZvObject* cause) {
    ZvObject *type = nullptr, *value = nullptr;
    if (exc == nullptr) {
        ZvThreadState* ts = _ZvThreadState_GET();
        ZvObject* t = ts->handled_type;
        if (t == nullptr || t == Zv_None) {
            ZvErr_SetString(ZvExc_RuntimeError, "No active exception to reraise");
            return UNWIND_EXCEPTION;
        }
        Zv_XINCREF(t);
        Zv_XINCREF(ts->handled_value);
        Zv_XINCREF(ts->handled_traceback);
        ZvErr_Restore(t, ts->handled_value, ts->handled_traceback);
        return UNWIND_RERAISE;
    }
    if (is_exception_class(exc)) {
        type = exc;
        value = ZvObject_CallObject(exc, nullptr);
        if (value == nullptr) goto raise_error;
    } else if (is_exception_instance(exc)) {
        value = exc;
        type = reinterpret_cast<ZvObject*>(Zv_TYPE(exc));
        Zv_INCREF(type);
    } else {
        Zv_DECREF(exc);
        ZvErr_SetString(ZvExc_TypeError, "exceptions must derive from BaseException");
        goto raise_error;
    }
    if (cause) {
        ZvObject* fixed_cause;
        if (is_exception_class(cause)) {
            fixed_cause = ZvObject_CallObject(cause, nullptr);
            if (fixed_cause == nullptr) goto raise_error;
            Zv_DECREF(cause);
        } else if (is_exception_instance(cause)) {
            fixed_cause = cause;
        } else {
            ZvErr_SetString(ZvExc_TypeError, "exception causes must derive from BaseException");
            goto raise_error;
        }
        cause = nullptr;
        ZvException_SetCause(value, fixed_cause);
    }
    ZvErr_SetObject(type, value);
    Zv_XDECREF(value);
    Zv_XDECREF(type);
    return UNWIND_EXCEPTION;
raise_error:
    Zv_XDECREF(value);
    Zv_XDECREF(type);
    Zv_XDECREF(cause);
    return UNWIND_EXCEPTION;
}

// Copies the public names of module v into locals; 0 or -1.
[[gnu::noinline]] int import_all_from(ZvObject* locals, ZvObject* v) {
    static ZvObject* all_str = nullptr;
    static ZvObject* dict_str = nullptr;
    if (all_str == nullptr && (all_str = ZvUnicode_InternFromString("__all__")) == nullptr) return -1;
    if (dict_str == nullptr && (dict_str = ZvUnicode_InternFromString("__dict__")) == nullptr) return -1;
    bool skip_leading_underscores = false;
    ZvObject* all = ZvObject_GetAttr(v, all_str);
    if (all == nullptr) {
        if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return -1;
        ZvErr_Clear();
        ZvObject* dict = ZvObject_GetAttr(v, dict_str);
        if (dict == nullptr) {
            if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return -1;
            ZvErr_SetString(ZvExc_ImportError, "from-import-* object has no __dict__ and no __all__");
            return -1;
        }
        all = ZvMapping_Keys(dict);
        Zv_DECREF(dict);
        if (all == nullptr) return -1;
        skip_leading_underscores = true;
    }
    // The public names of a plain module are read from its dict.
    bool reads_dict = skip_leading_underscores && zv::import::star_import_reads_dict(v);
    int err = 0;
    for (Zv_ssize_t pos = 0;; pos++) {
        ZvObject* name = ZvSequence_GetItem(all, pos);
        if (name == nullptr) {
            if (!ZvErr_ExceptionMatches(ZvExc_IndexError)) err = -1;
            else ZvErr_Clear();
            break;
        }
        if (skip_leading_underscores && ZvUnicode_Check(name) && ZvUnicode_GET_SIZE(name) > 0 &&
            ZvUnicode_AS_UNICODE(name)[0] == '_') {
            Zv_DECREF(name);
            continue;
        }
        ZvObject* value = reads_dict ? zv::import::star_import_value(v, name) : ZvObject_GetAttr(v, name);
        if (value == nullptr) {
            err = -1;
        } else if (ZvDict_CheckExact(locals)) {
            err = ZvDict_SetItem(locals, name, value);
        } else {
            err = ZvObject_SetItem(locals, name, value);
        }
        Zv_DECREF(name);
        Zv_XDECREF(value);
        if (err != 0) break;
    }
    Zv_DECREF(all);
    return err;
}

// NameError or UnboundLocalError with the UTF-8 text of a name.
[[gnu::noinline, gnu::cold]] void format_exc_check_arg(ZvObject* exc, const char* format, ZvObject* name) {
    if (name == nullptr) return;
    const char* text = _ZvUnicode_AsString(name);
    if (text == nullptr) return;
    ZvErr_Format(exc, format, text);
}

[[gnu::noinline, gnu::cold]] void format_exc_unbound(ZvCodeInstance* co, int oparg) {
    if (ZvErr_Occurred()) return;
    Zv_ssize_t ncells = ZvTuple_GET_SIZE(co->co_cellvars);
    if (oparg < ncells) {
        format_exc_check_arg(ZvExc_UnboundLocalError,
                             "local variable '%.200s' referenced before assignment",
                             ZvTuple_GET_ITEM(co->co_cellvars, oparg));
    } else {
        format_exc_check_arg(ZvExc_NameError,
                             "free variable '%.200s' referenced before assignment in enclosing scope",
                             ZvTuple_GET_ITEM(co->co_freevars, oparg - ncells));
    }
}

[[gnu::noinline, gnu::cold]] void unknown_opcode(ZvFrameInstance* f, int opcode) {
    std::fprintf(stderr, "XXX lineno: %d, opcode: %d\n", ZvCode_Addr2Line(f->f_code, f->f_lasti), opcode);
    ZvErr_SetString(ZvExc_SystemError, "unknown opcode");
}

// Restores the thread's handled triple from the three values above a handler block.
[[gnu::always_inline]] inline void restore_handled(ZvThreadState* ts, ZvObject**& sp, ZvObject** base, int level) {
    while (sp - base > level + 3) {
        ZvObject* v = *--sp;
        Zv_XDECREF(v);
    }
    ZvObject* type = *--sp;
    ZvObject* value = *--sp;
    ZvObject* tb = *--sp;
    ZvObject* old_type = ts->handled_type;
    ZvObject* old_value = ts->handled_value;
    ZvObject* old_tb = ts->handled_traceback;
    ts->handled_type = type;
    ts->handled_value = value;
    ts->handled_traceback = tb;
    Zv_XDECREF(old_type);
    Zv_XDECREF(old_value);
    Zv_XDECREF(old_tb);
}

inline void swap_exc_state(ZvThreadState* ts, ZvFrameInstance* f) {
    ZvObject* t = ts->handled_type;
    ZvObject* v = ts->handled_value;
    ZvObject* tb = ts->handled_traceback;
    ts->handled_type = f->f_saved_exc_type;
    ts->handled_value = f->f_saved_exc_value;
    ts->handled_traceback = f->f_saved_exc_traceback;
    f->f_saved_exc_type = t;
    f->f_saved_exc_value = v;
    f->f_saved_exc_traceback = tb;
}

void set_exc_info_from_thread(ZvThreadState* ts, ZvFrameInstance* f) {
    ZvObject* t = f->f_saved_exc_type;
    ZvObject* v = f->f_saved_exc_value;
    ZvObject* tb = f->f_saved_exc_traceback;
    Zv_XINCREF(ts->handled_type);
    Zv_XINCREF(ts->handled_value);
    Zv_XINCREF(ts->handled_traceback);
    f->f_saved_exc_type = ts->handled_type;
    f->f_saved_exc_value = ts->handled_value;
    f->f_saved_exc_traceback = ts->handled_traceback;
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
}

// The periodic point's service: pending calls, the lock hand-off, asynchronous
// exceptions. 0, or -1 with an exception set.
[[gnu::noinline]] int periodic_service(ZvThreadState* tstate) {
    ticker_set(_Zv_CheckInterval);
    tstate->ticks++;
    if (pending_to_do.load(std::memory_order_relaxed)) {
        if (Zv_MakePendingCalls() < 0) return -1;
        if (pending_to_do.load(std::memory_order_relaxed)) ticker_set(0);
    }
    if (ZvEval_ThreadsInitialized()) {
        gil_yield(tstate);
        if (tstate->async_error) {
            ZvObject* x = tstate->async_error;
            tstate->async_error = nullptr;
            ZvErr_SetNone(x);
            Zv_DECREF(x);
            return -1;
        }
    }
    return 0;
}

// The cached-hash lookup of PUSH_GLOBAL; NULL with or without an error.
inline ZvObject* global_lookup(ZvObject* globals, ZvObject* builtins, ZvObject* name, bool* failed) {
    if (ZvUnicode_CheckExact(name)) {
        Zv_hash_t hash = reinterpret_cast<ZvUnicodeInstance*>(name)->hash;
        if (hash != -1) {
            auto* d = reinterpret_cast<ZvDictInstance*>(globals);
            ZvDictEntry* e = d->lookup(d, name, hash);
            if (e == nullptr) {
                *failed = true;
                return nullptr;
            }
            if (e->value) return e->value;
            d = reinterpret_cast<ZvDictInstance*>(builtins);
            e = d->lookup(d, name, hash);
            if (e == nullptr) {
                *failed = true;
                return nullptr;
            }
            return e->value;
        }
    }
    ZvObject* x = ZvDict_GetItem(globals, name);
    if (x == nullptr) x = ZvDict_GetItem(builtins, name);
    return x;
}

// Whether the global cache can serve name with these dicts: an exact str with its hash,
// and both dicts hold only str keys (so that their lookups run no code).
inline bool global_cacheable(ZvObject* name, ZvObject* globals, ZvObject* builtins) {
    return ZvUnicode_CheckExact(name) && reinterpret_cast<ZvUnicodeInstance*>(name)->hash != -1 &&
           zv::dict_has_str_lookup(reinterpret_cast<ZvDictInstance*>(globals)) &&
           zv::dict_has_str_lookup(reinterpret_cast<ZvDictInstance*>(builtins));
}

// The lookup of name in globals, then builtins, for global_cacheable dicts: both become
// watched and the entry that held the name is remembered for the code's name index.
ZvObject* global_cache_fill(ZvCodeInstance* co, int index, ZvObject* globals, ZvObject* builtins,
                            ZvObject* name) {
    auto* g = reinterpret_cast<ZvDictInstance*>(globals);
    auto* b = reinterpret_cast<ZvDictInstance*>(builtins);
    Zv_hash_t hash = reinterpret_cast<ZvUnicodeInstance*>(name)->hash;
    zv::dict_watch(g);
    zv::dict_watch(b);
    ZvDictEntry* e = g->lookup(g, name, hash);
    if (e->value == nullptr) {
        e = b->lookup(b, name, hash);
        if (e->value == nullptr) return nullptr;
    }
    if (static_cast<size_t>(index) < static_cast<size_t>(ZvTuple_GET_SIZE(co->co_names))) {
        if (zv::GlobalCacheEntry* cache = zv::code_make_global_cache(co)) {
            zv::GlobalCacheEntry* c = &cache[index];
            c->version = zv::dict_watched_version;
            c->globals = globals;
            c->builtins = builtins;
            c->entry = e;
        }
    }
    return e->value;
}

// PUSH_GLOBAL without a valid cached answer: global_cache_fill, or else global_lookup.
[[gnu::noinline]] ZvObject* global_lookup_fill(ZvCodeInstance* co, int index, ZvObject* globals,
                                               ZvObject* builtins, bool* failed) {
    ZvObject* name = ZvTuple_GET_ITEM(co->co_names, index);
    if (!global_cacheable(name, globals, builtins)) return global_lookup(globals, builtins, name, failed);
    return global_cache_fill(co, index, globals, builtins, name);
}

// PUSH_NAME of code whose locals are its globals, an exact dict (module-level code), without
// a valid cached answer: global_cache_fill when it applies; NULL leaves the lookup and its
// NameError to load_name (with such dicts it finds what the fill finds).
[[gnu::noinline]] ZvObject* module_name_fill(ZvCodeInstance* co, int index, ZvObject* globals,
                                             ZvObject* builtins) {
    ZvObject* name = ZvTuple_GET_ITEM(co->co_names, index);
    if (!global_cacheable(name, globals, builtins)) return nullptr;
    return global_cache_fill(co, index, globals, builtins, name);
}

// The index of a one-digit exact int key into a sequence of size items, counted from the
// end when negative; -1 when the key is of another kind or out of range (the general path
// then runs and reports it).
inline Zv_ssize_t small_index(ZvObject* key, Zv_ssize_t size) {
    if (!is_one_digit_int(key)) return -1;
    long i = one_digit_value(as_long(key));
    if (i < 0) i += size;
    return static_cast<size_t>(i) < static_cast<size_t>(size) ? i : -1;
}

// One bound of a slice subscript at p in co_code, in the form quicken's slice_end accepts,
// moving p past it: 1 with its value in *out, 0 for None, -1 for anything but None or an int
// of one digit, or an int local plus or minus the constant (which adds the operator's tick
// to *ticks).
[[gnu::always_inline]] inline int plain_slice_bound(const unsigned char*& p, ZvObject* consts,
                                                    ZvObject* const* locals, Zv_ssize_t* out, int* ticks) {
    int op = p[0];
    ZvObject* o = op == PUSH_CONST ? ZvTuple_GET_ITEM(consts, load_arg(p + 1)) : locals[load_arg(p + 1)];
    p += 3;
    bool sum = op == PUSH_LOCAL && p[0] == PUSH_CONST && (p[3] == BIN_ADD || p[3] == BIN_SUB);
    if (o == Zv_None && !sum) return 0;
    if (o == nullptr || !is_one_digit_int(o)) return -1;
    long v = one_digit_value(as_long(o));
    if (sum) {
        long c = one_digit_value(as_long(ZvTuple_GET_ITEM(consts, load_arg(p + 1))));
        v = p[3] == BIN_ADD ? v + c : v - c;
        p += 4;
        ++*ticks;
    }
    *out = v;
    return 1;
}

// The bounds of a slice subscript of a sequence of size items at p in co_code, just past
// the sequence's push (see plain_slice_bound): the indices in *start, *step and *length as
// ZvSlice_GetIndicesEx gives them, and the ticks of the operators, the slice and the
// subscript added to *ticks. The end of the subscript, or NULL when a bound is of another
// kind or the step is 0.
[[gnu::always_inline]] inline const unsigned char* plain_slice(const unsigned char* p, ZvObject* consts,
                                                               ZvObject* const* locals, Zv_ssize_t size,
                                                               Zv_ssize_t* start, Zv_ssize_t* step,
                                                               Zv_ssize_t* length, int* ticks) {
    Zv_ssize_t a = 0, b = 0, s = 1, stop;
    int ka = plain_slice_bound(p, consts, locals, &a, ticks);
    int kb = plain_slice_bound(p, consts, locals, &b, ticks);
    if ((ka | kb) < 0) return nullptr;
    if (*p != MAKE_SLICE && (plain_slice_bound(p, consts, locals, &s, ticks) < 0 || s == 0)) return nullptr;
    *ticks += 2;
    zv::word_slice_indices(ka != 0, a, kb != 0, b, s, size, start, &stop, step, length);
    return p + 4;
}

// The entry of the exact str w in the exact dict v, when all of v's keys are exact strs (so
// that the search runs no code) and w is one of them; NULL otherwise.
inline ZvDictEntry* plain_dict_entry(ZvObject* v, ZvObject* w) {
    if (!ZvDict_CheckExact(v) || !ZvUnicode_CheckExact(w)) return nullptr;
    auto* d = reinterpret_cast<ZvDictInstance*>(v);
    Zv_hash_t hash = reinterpret_cast<ZvUnicodeInstance*>(w)->hash;
    if (hash == -1 || !zv::dict_has_str_lookup(d)) return nullptr;
    ZvDictEntry* ep = d->lookup(d, w, hash);
    return ep->value != nullptr ? ep : nullptr;
}

// The item of an exact list or tuple v at a one-digit exact int index w, or the value of an
// exact dict v at a str key w as plain_dict_entry finds it, borrowed; NULL when v or w is of
// another kind, the index is out of range or the key is missing.
inline ZvObject* plain_item(ZvObject* v, ZvObject* w) {
    if (ZvList_CheckExact(v)) {
        Zv_ssize_t i = small_index(w, ZvList_GET_SIZE(v));
        return i >= 0 ? ZvList_GET_ITEM(v, i) : nullptr;
    }
    if (ZvTuple_CheckExact(v)) {
        Zv_ssize_t i = small_index(w, ZvTuple_GET_SIZE(v));
        return i >= 0 ? ZvTuple_GET_ITEM(v, i) : nullptr;
    }
    ZvDictEntry* ep = plain_dict_entry(v, w);
    return ep != nullptr ? ep->value : nullptr;
}

// The instance dict of obj when its type is readied, keeps the dict at a fixed offset and
// the dict holds only str keys (so that a lookup runs no code). *has_slot is true when the
// in-place lookup applies: such a dict, no dict yet, or a type without instance dicts.
inline ZvObject* plain_instance_dict(ZvObject* obj, ZvTypeInstance* type, bool* has_slot) {
    *has_slot = false;
    if (type->tp_dict == nullptr || type->tp_dictoffset < 0) return nullptr;
    if (type->tp_dictoffset == 0) {
        *has_slot = true;
        return nullptr;
    }
    ZvObject* dict = *reinterpret_cast<ZvObject**>(reinterpret_cast<char*>(obj) + type->tp_dictoffset);
    if (dict == nullptr) {
        *has_slot = true;
        return nullptr;
    }
    if (!ZvDict_CheckExact(dict) || !zv::dict_has_str_lookup(reinterpret_cast<ZvDictInstance*>(dict)))
        return nullptr;
    *has_slot = true;
    return dict;
}

// The attribute cache entry c describes instances of type (see zv::AttrCacheEntry).
[[gnu::always_inline]] inline bool attr_cache_holds(const zv::AttrCacheEntry* c, ZvTypeInstance* type) {
    static_assert(zv::kAttrWays == 4, "one key per lane");
    // A site that sees one type finds it in the first way with one compare.
    uint32_t key = zv::type_tag_key(type);
    return c->key[0] == key || zv::type_key_ways(c->key, key) != 0;
}

// Which of the generic attribute hooks a caller of attr_plain_offset relies on.
enum AttrUse : unsigned { kAttrLoad = 1, kAttrStore = 2 };

// Remembers type in one of c's ways, when it has nothing of c's name along its MRO (which the
// caller knows for the type's current tag), loads and stores attributes by the generic hooks
// (a type keeps its hooks while it keeps its tag) and keeps an instance dict at a small
// positive offset.
inline void attr_cache_stamp(zv::AttrCacheEntry* c, ZvTypeInstance* type) {
    if (!ZvType_HasFeature(type, ZV_TYPE_VERSION_VALID) || type->tp_dictoffset <= 0 ||
        type->tp_dictoffset > INT16_MAX || type->tp_getattr_obj != ZvObject_GenericGetAttr ||
        type->tp_setattr_obj != ZvObject_GenericSetAttr || attr_cache_holds(c, type))
        return;
    if (c->offset != type->tp_dictoffset) {
        // The ways share one offset: a type with its dict elsewhere starts them again.
        for (uint32_t& key : c->key) key = 0;
        c->offset = static_cast<int16_t>(type->tp_dictoffset);
        c->next = 0;
    }
    c->key[c->next] = zv::type_tag_key(type);
    c->next = static_cast<uint16_t>((c->next + 1) % zv::kAttrWays);
}

// attr_plain_offset for a type that c does not remember: the type's hooks and the method
// cache answer, and a type they answer for is remembered.
[[gnu::noinline]] Zv_ssize_t attr_other_type_offset(zv::AttrCacheEntry* c, ZvTypeInstance* type,
                                                    unsigned use) {
    ZvObject* name = c->name;
    if ((use & kAttrLoad) && type->tp_getattr_obj != ZvObject_GenericGetAttr) return 0;
    if ((use & kAttrStore) && type->tp_setattr_obj != ZvObject_GenericSetAttr) return 0;
    if (type->tp_dictoffset <= 0 || !ZvType_HasFeature(type, ZV_TYPE_VERSION_VALID)) return 0;
    const zv::CacheEntry& e = zv::method_cache[zv::cache_index(type->tp_version, name)];
    if (e.version != type->tp_version || e.name != name || e.value != nullptr) return 0;
    attr_cache_stamp(c, type);
    return type->tp_dictoffset;
}

// Instances of type keep nothing of the name along their MRO and their attributes in an
// instance dict at tp_dictoffset, and the type uses the generic hooks that use names
// (kAttrLoad, kAttrStore): as c remembers, or else as the type's hooks and the method cache
// answer. The dict's offset in the instance when they do, else 0.
[[gnu::always_inline]] inline Zv_ssize_t attr_plain_offset(zv::AttrCacheEntry* c, ZvTypeInstance* type,
                                                           unsigned use) {
    if (attr_cache_holds(c, type)) [[likely]] {
        // An entry is stamped together with the positive offset of its type (attr_cache_stamp).
        Zv_ssize_t offset = c->offset;
        if (offset <= 0) __builtin_unreachable();
        return offset;
    }
    return attr_other_type_offset(c, type, use);
}

// The entry of name in the instance dict of obj (at offset, from attr_plain_offset) at the
// slot c remembers, when the dict's keys are all exact strs; NULL otherwise. Only a dict (or
// a dict subclass, which has the same table) is ever stored at a type's dict offset, so the
// table's own lookup tells the kind of keys; a watched dict (globals given to an instance)
// takes the general path.
[[gnu::always_inline]] inline ZvDictEntry* attr_cached_entry(const zv::AttrCacheEntry* c, ZvObject* obj,
                                                             Zv_ssize_t offset) {
    ZvObject* dict = *reinterpret_cast<ZvObject**>(reinterpret_cast<char*>(obj) + offset);
    if (dict == nullptr) return nullptr;
    auto* d = reinterpret_cast<ZvDictInstance*>(dict);
    size_t i = c->slot;
    if (d->lookup != zv::dict_exact_str_lookup || i > static_cast<size_t>(d->mask)) return nullptr;
    ZvDictEntry* ep = &d->table[i];
    return ep->key == c->name ? ep : nullptr;
}

// The value of the attribute co_names[i] of obj, borrowed, when the attribute cache of co
// answers for it without running other code; NULL otherwise.
[[gnu::always_inline]] inline ZvObject* cached_attribute(ZvCodeInstance* co, ZvObject* obj, int i) {
    zv::AttrCacheEntry* cache = zv::code_attr_cache(co);
    if (cache == nullptr) return nullptr;
    zv::AttrCacheEntry* c = &cache[i];
    Zv_ssize_t offset = attr_plain_offset(c, Zv_TYPE(obj), kAttrLoad);
    if (offset == 0) return nullptr;
    ZvDictEntry* ep = attr_cached_entry(c, obj, offset);
    return ep != nullptr ? ep->value : nullptr;
}

// The values of the attributes co_names[i] of o and co_names[j] of p, borrowed, when the attribute
// cache of co answers for both (see cached_attribute); else right is NULL. The same name of
// two objects of one type (`b.x - b2.x`) takes the cache's answer for the type once: the
// entry, the name and the dict offset hold for both, and nothing runs between the two reads.
struct AttrPair {
    ZvObject* left;
    ZvObject* right;
};
[[gnu::always_inline]] inline AttrPair cached_attribute_pair(ZvCodeInstance* co, ZvObject* o, int i,
                                                             ZvObject* p, int j) {
    if (j != i || Zv_TYPE(p) != Zv_TYPE(o)) {
        ZvObject* left = cached_attribute(co, o, i);
        return {left, left != nullptr ? cached_attribute(co, p, j) : nullptr};
    }
    zv::AttrCacheEntry* cache = zv::code_attr_cache(co);
    if (cache == nullptr) return {nullptr, nullptr};
    zv::AttrCacheEntry* c = &cache[i];
    Zv_ssize_t offset = attr_plain_offset(c, Zv_TYPE(o), kAttrLoad);
    if (offset == 0) return {nullptr, nullptr};
    ZvDictEntry* ep = attr_cached_entry(c, o, offset);
    if (ep == nullptr || ep->value == nullptr) return {nullptr, nullptr};
    ZvDictEntry* eq = attr_cached_entry(c, p, offset);
    return {ep->value, eq != nullptr ? eq->value : nullptr};
}

// SET_ATTRIBUTE's store through attr_cached_entry: the new value replaces the old one in
// its slot when the dict's tracking by the collector already covers it, and *old gets the
// reference to the old value for the caller to release. False: nothing done.
[[gnu::always_inline]] inline bool attr_cached_store(const zv::AttrCacheEntry* c, ZvObject* obj, Zv_ssize_t offset,
                                                    ZvObject* value, ZvObject** old) {
    ZvDictEntry* ep = attr_cached_entry(c, obj, offset);
    if (ep == nullptr) return false;
    ZvObject* dict = *reinterpret_cast<ZvObject**>(reinterpret_cast<char*>(obj) + offset);
    if (!_ZvObject_GC_IS_TRACKED(dict) && ZvObject_IS_COLLECTED(value)) return false;
    *old = ep->value;
    Zv_INCREF(value);
    ep->value = value;
    return true;
}

// An augmented assignment to an attribute ends with SWAP_TOP_TWO, SET_ATTRIBUTE. True when
// that store will put its value in place of v in obj's instance dict (the in-place path of
// SET_ATTRIBUTE applies) and v, an exact float, is held only by that dict entry and the
// stack: the operation may then leave its result in v itself, and the store has nothing
// left to do.
[[gnu::always_inline]] inline bool aug_attr_float_in_place(ZvCodeInstance* co, ZvObject* v,
                                                          ZvObject* obj, const unsigned char* next_instr) {
    if (next_instr[0] != SWAP_TOP_TWO || next_instr[1] != SET_ATTRIBUTE) return false;
    if (Zv_TYPE(v) != &ZvFloat_Type || Zv_REFCNT(v) != 2) return false;
    zv::AttrCacheEntry* cache = zv::code_attr_cache(co);
    if (cache == nullptr) return false;
    int index = load_arg(next_instr + 2);
    zv::AttrCacheEntry* c = &cache[index];
    Zv_ssize_t offset = attr_plain_offset(c, Zv_TYPE(obj), kAttrStore);
    if (offset == 0) return false;
    ZvDictEntry* ep = attr_cached_entry(c, obj, offset);
    return ep != nullptr && ep->value == v;
}

// The value slot of the attribute co_names[i] of obj, when the attribute cache answers for
// both its load and its store (the in-place paths of GET_ATTRIBUTE and SET_ATTRIBUTE) and
// the value is an exact float that only the instance dict holds; NULL otherwise.
[[gnu::always_inline]] inline ZvObject** lone_float_attribute(ZvCodeInstance* co, ZvObject* obj, int i) {
    zv::AttrCacheEntry* cache = zv::code_attr_cache(co);
    if (cache == nullptr) return nullptr;
    zv::AttrCacheEntry* c = &cache[i];
    Zv_ssize_t offset = attr_plain_offset(c, Zv_TYPE(obj), kAttrLoad | kAttrStore);
    if (offset == 0) return nullptr;
    ZvDictEntry* ep = attr_cached_entry(c, obj, offset);
    if (ep == nullptr || ep->value == nullptr || Zv_TYPE(ep->value) != &ZvFloat_Type || Zv_REFCNT(ep->value) != 1)
        return nullptr;
    return &ep->value;
}

// The entry of name in the str-keyed dict d: the slot guess first (any slot holding that
// very key object is the name's entry), then the dict's lookup.
inline ZvDictEntry* dict_entry_guessed(ZvDictInstance* d, ZvObject* name, Zv_hash_t hash, size_t guess) {
    if (guess <= static_cast<size_t>(d->mask) && d->table[guess].key == name) [[likely]]
        return &d->table[guess];
    return d->lookup(d, name, hash);
}

// The slot guess of the code's name index (0 before the cache is made).
inline size_t attr_slot_guess(ZvCodeInstance* co, int index) {
    zv::AttrCacheEntry* cache = zv::code_attr_cache(co);
    return cache != nullptr ? cache[index].slot : 0;
}

// What the in-place paths below learnt: the name was found at index slot of an instance
// dict of type; when described (whose tag was tag before the type lookup, and still is) has
// nothing of the name along its MRO and the type loads and stores attributes by the generic
// hooks (a type keeps its hooks while it keeps its tag), the type is remembered too.
inline void attr_cache_fill(ZvCodeInstance* co, int index, ZvTypeInstance* type, uint32_t tag, bool described,
                            size_t slot) {
    zv::AttrCacheEntry* cache = zv::code_attr_cache(co);
    if (cache == nullptr) [[unlikely]] {
        cache = zv::code_make_attr_cache(co);
        if (cache == nullptr) return;
    }
    zv::AttrCacheEntry* c = &cache[index];
    c->slot = static_cast<uint32_t>(slot);
    if (described && ZvType_HasFeature(type, ZV_TYPE_VERSION_VALID) && type->tp_version == tag) attr_cache_stamp(c, type);
}

// Whether descr is a method descriptor of exactly type: one bound to an instance of it
// runs no code, and own_method_bind makes the binding it would make.
inline bool is_own_method(ZvObject* descr, ZvTypeInstance* type) {
    return Zv_TYPE(descr) == &ZvMethodDescr_Type && reinterpret_cast<ZvDescrInstance*>(descr)->owner_type == type;
}

inline ZvObject* own_method_bind(ZvObject* descr, ZvObject* obj) {
    return zv::cfunction_bind(
        static_cast<ZvMethodEntry*>(const_cast<void*>(reinterpret_cast<ZvDescrInstance*>(descr)->entry)), obj);
}

// Remembers for the code's name index that a load from an instance of type was answered
// by descr, found on the type (see zv::MethodWay).
[[gnu::noinline]] void method_way_record(ZvCodeInstance* co, int index, ZvTypeInstance* type, ZvObject* descr) {
    if (!ZvType_HasFeature(type, ZV_TYPE_VERSION_VALID) || type->tp_getattr_obj != ZvObject_GenericGetAttr ||
        type->tp_dictoffset < 0)
        return;
    if (static_cast<size_t>(index) >= static_cast<size_t>(ZvTuple_GET_SIZE(co->co_names))) return;
    zv::MethodCacheEntry* cache = zv::code_make_method_ways(co);
    if (cache == nullptr) return;
    zv::MethodCacheEntry* e = &cache[index];
    int k = 0;
    while (k < zv::kMethodWays && e->type[k] != type && e->type[k] != nullptr) k++;
    if (k == zv::kMethodWays) {
        k = static_cast<int>(e->next);
        e->next = (e->next + 1) % zv::kMethodWays;
    }
    zv::MethodWay* way = &e->ways[k];
    e->type[k] = type;
    e->key[k] = zv::type_tag_key(type);
    way->descr = descr;
    way->function = Zv_TYPE(descr) == &ZvFunction_Type;
    way->entry = nullptr;
    way->counts = 0;
    way->absent[0] = way->absent[1] = 0;
    if (is_own_method(descr, type)) {
        const auto* entry = static_cast<const ZvMethodEntry*>(reinterpret_cast<ZvDescrInstance*>(descr)->entry);
        int flags = entry->flags;
        way->counts = (flags & (METH_NO_ARGS | METH_ONE_ARG)) ? ((flags & METH_NO_ARGS ? 1 : 0) | (flags & METH_ONE_ARG ? 2 : 0))
                      : (flags & zv::METH_VECTOR)               ? 0xf
                                                               : 0;
        if (way->counts != 0) way->entry = entry;
    }
}

// GET_ATTRIBUTE: the steps of the generic lookup done in place for an instance with a
// plain dict and an interned name (the type's part comes from the method cache); anything
// else goes through ZvObject_GetAttr. An attribute found in the instance dict of a type
// with a valid tag that has nothing of the name is remembered for the code's name index.
[[gnu::noinline]] ZvObject* get_attribute(ZvObject* obj, ZvObject* name, ZvCodeInstance* co, int index) {
    ZvTypeInstance* type = Zv_TYPE(obj);
    bool has_slot;
    if (type->tp_getattr_obj != ZvObject_GenericGetAttr || !ZvUnicode_CheckExact(name)) [[unlikely]]
        return ZvObject_GetAttr(obj, name);
    Zv_hash_t hash = reinterpret_cast<ZvUnicodeInstance*>(name)->hash;
    ZvObject* dict = plain_instance_dict(obj, type, &has_slot);
    if (!has_slot || hash == -1) return ZvObject_GetAttr(obj, name);
    bool tagged = ZvType_HasFeature(type, ZV_TYPE_VERSION_VALID);
    uint32_t tag = type->tp_version;
    ZvObject* descr = zv::type_lookup(type, name);
    if (descr != nullptr && !ZvType_HasFeature(Zv_TYPE(descr), ZV_TYPE_HEAP) && Zv_TYPE(descr)->tp_set == nullptr)
        method_way_record(co, index, type, descr);
    ZvTernaryFn get = nullptr;
    if (descr != nullptr) {
        get = Zv_TYPE(descr)->tp_get;
        if (get != nullptr && Zv_TYPE(descr)->tp_set != nullptr) {
            Zv_INCREF(descr);
            ZvObject* r = get(descr, obj, reinterpret_cast<ZvObject*>(type));
            Zv_DECREF(descr);
            return r;
        }
    }
    if (dict != nullptr) {
        auto* d = reinterpret_cast<ZvDictInstance*>(dict);
        ZvDictEntry* ep = dict_entry_guessed(d, name, hash, attr_slot_guess(co, index));
        if (ZvObject* found = ep->value) {
            attr_cache_fill(co, index, type, tag, descr == nullptr && tagged, ep - d->table);
            Zv_INCREF(found);
            return found;
        }
    }
    if (get != nullptr) {
        if (is_own_method(descr, type)) return own_method_bind(descr, obj);
        Zv_INCREF(descr);
        ZvObject* r = get(descr, obj, reinterpret_cast<ZvObject*>(type));
        Zv_DECREF(descr);
        return r;
    }
    if (descr != nullptr) {
        Zv_INCREF(descr);
        return descr;
    }
    return ZvObject_GetAttr(obj, name);
}

// True when the str-keyed dict d holds the interned name.
[[gnu::always_inline]] inline bool dict_holds_name(ZvDictInstance* d, ZvObject* name) {
    Zv_hash_t hash = reinterpret_cast<ZvUnicodeInstance*>(name)->hash;
    const ZvDictEntry* ep = &d->table[static_cast<size_t>(hash) & static_cast<size_t>(d->mask)];
    if (ep->key == nullptr) return false;
    if (ep->key != name) return zv::dict_find_interned_past(d, name, hash) != nullptr;
    return ep->value != nullptr;
}

// What a load of the code's name index from obj finds on obj's type, when a load from an
// instance of that type found it there before (see zv::MethodWay) and obj's instance dict
// still lacks the name: the way that holds it (its descr borrowed); NULL when the generic
// lookup has to answer. An instance dict whose keys' stamp the way remembers is not
// searched again.
[[gnu::always_inline]] inline const zv::MethodWay* cached_type_way(ZvObject* obj, ZvCodeInstance* co,
                                                                  int index) {
    ZvTypeInstance* type = Zv_TYPE(obj);
    zv::MethodCacheEntry* cache = zv::code_method_ways(co);
    if (cache == nullptr) return nullptr;
    zv::MethodCacheEntry* e = &cache[index];
    static_assert(zv::kMethodWays == 4, "one key per lane");
    // A site that sees one type finds it in the first way, at an address the loads after
    // need not wait for; the others are told by which key matches.
    uint32_t key = zv::type_tag_key(type);
    unsigned k = 0;
    if (e->key[0] != key) {
        unsigned ways = zv::type_key_ways(e->key, key);
        if (ways == 0) return nullptr;
        k = static_cast<unsigned>(__builtin_ctz(ways));
    }
    zv::MethodWay& way = e->ways[k];
    ZvObject* dict = type->tp_dictoffset > 0
                         ? *reinterpret_cast<ZvObject**>(reinterpret_cast<char*>(obj) + type->tp_dictoffset)
                         : nullptr;
    if (dict != nullptr) {
        auto* d = reinterpret_cast<ZvDictInstance*>(dict);
        uint64_t keys = zv::dict_keys_stamp(d);
        if (!zv::stamp_among_two(way.absent, keys)) [[unlikely]] {
            if (!zv::dict_has_str_lookup(d) || dict_holds_name(d, ZvTuple_GET_ITEM(co->co_names, index)))
                return nullptr;
            way.absent[way.next_absent] = keys;
            way.next_absent ^= 1;
        }
    }
    return &way;
}

// The descr of cached_type_way's answer, or NULL.
[[gnu::always_inline]] inline ZvObject* cached_type_answer(ZvObject* obj, ZvCodeInstance* co,
                                                           int index) {
    const zv::MethodWay* way = cached_type_way(obj, co, index);
    return way != nullptr ? way->descr : nullptr;
}

// The value PUSH_GLOBAL's cache holds for the code's name index under these globals and
// builtins, borrowed; NULL when the lookup has to answer.
[[gnu::always_inline]] inline ZvObject* cached_global(ZvCodeInstance* co, int index, ZvObject* globals,
                                                      ZvObject* builtins) {
    zv::GlobalCacheEntry* cache = zv::code_global_cache(co);
    if (cache == nullptr) return nullptr;
    zv::GlobalCacheEntry* c = &cache[index];
    if (c->version != zv::dict_watched_version || c->globals != globals || c->builtins != builtins) return nullptr;
    return c->entry->value;
}

// GET_ATTRIBUTE past its in-place step for plain instance attributes: what the type
// answered before (cached_type_answer) is bound to the receiver as the generic lookup
// would bind it; anything else is get_attribute.
[[gnu::noinline]] ZvObject* method_or_attribute(ZvObject* obj, ZvObject* name, ZvCodeInstance* co, int index) {
    if (ZvObject* descr = cached_type_answer(obj, co, index)) {
        Zv_INCREF(descr);
        ZvObject* r;
        if (Zv_TYPE(descr) == &ZvFunction_Type && obj != Zv_None) [[likely]] {
            r = zv::method_bind(descr, obj);
        } else if (is_own_method(descr, Zv_TYPE(obj))) {
            r = own_method_bind(descr, obj);
        } else {
            ZvTernaryFn get = Zv_TYPE(descr)->tp_get;
            if (get == nullptr) return descr;
            r = get(descr, obj, reinterpret_cast<ZvObject*>(Zv_TYPE(obj)));
        }
        Zv_DECREF(descr);
        return r;
    }
    return get_attribute(obj, name, co, index);
}

// SET_ATTRIBUTE: a store into an existing plain instance dict when the type has no data
// descriptor for the interned name; anything else goes through ZvObject_SetAttr. A value
// replaced in place is remembered as in get_attribute.
inline int set_attribute(ZvObject* obj, ZvObject* name, ZvObject* value, ZvCodeInstance* co, int index) {
    ZvTypeInstance* type = Zv_TYPE(obj);
    bool has_slot;
    if (type->tp_setattr_obj == ZvObject_GenericSetAttr && ZvUnicode_CheckExact(name) &&
        reinterpret_cast<ZvUnicodeInstance*>(name)->interned != ZV_STR_NOT_INTERNED &&
        reinterpret_cast<ZvUnicodeInstance*>(name)->hash != -1) {
        if (ZvObject* dict = plain_instance_dict(obj, type, &has_slot)) {
            bool tagged = ZvType_HasFeature(type, ZV_TYPE_VERSION_VALID);
            uint32_t tag = type->tp_version;
            ZvObject* descr = zv::type_lookup(type, name);
            if (descr == nullptr || Zv_TYPE(descr)->tp_set == nullptr) {
                // A new value for an existing attribute replaces the old one in its slot
                // (the dict's tracking by the collector already covers the new value).
                auto* d = reinterpret_cast<ZvDictInstance*>(dict);
                ZvDictEntry* ep = dict_entry_guessed(d, name, reinterpret_cast<ZvUnicodeInstance*>(name)->hash,
                                                     attr_slot_guess(co, index));
                if (ep->value != nullptr && (_ZvObject_GC_IS_TRACKED(dict) || !ZvObject_IS_COLLECTED(value))) {
                    attr_cache_fill(co, index, type, tag, descr == nullptr && tagged, ep - d->table);
                    ZvObject* old = ep->value;
                    Zv_INCREF(value);
                    ep->value = value;
                    Zv_DECREF(old);
                    return 0;
                }
                Zv_INCREF(dict);
                int err = ZvDict_SetItem(dict, name, value);
                Zv_DECREF(dict);
                return err;
            }
        }
    }
    return ZvObject_SetAttr(obj, name, value);
}

// NEW_FUNCTION and NEW_CLOSURE; *why gets UNWIND_EXCEPTION when a setter fails (the
// function is still pushed).
[[gnu::noinline]] ZvObject* make_function(ZvObject**& sp, int opcode, int oparg, ZvObject* globals, int* why) {
    int posdefaults = oparg & 0xff;
    int kwdefaults = (oparg >> 8) & 0xff;
    int num_annotations = (oparg >> 16) & 0x7fff;
    ZvObject* code = *--sp;
    ZvObject* func = ZvFunction_New(code, globals);
    Zv_DECREF(code);
    if (func == nullptr) return nullptr;
    if (opcode == NEW_CLOSURE) {
        ZvObject* closure = *--sp;
        if (ZvFunction_SetClosure(func, closure) != 0) *why = UNWIND_EXCEPTION;
        Zv_DECREF(closure);
    }
    if (num_annotations > 0 && *why == UNWIND_NONE) {
        ZvObject* names = *--sp;
        ZvObject* anns = ZvDict_New();
        if (anns == nullptr) {
            Zv_DECREF(names);
            Zv_DECREF(func);
            return nullptr;
        }
        Zv_ssize_t n = ZvTuple_Size(names);
        while (--n >= 0) {
            ZvObject* value = *--sp;
            int err = ZvDict_SetItem(anns, ZvTuple_GET_ITEM(names, n), value);
            Zv_DECREF(value);
            if (err != 0) {
                Zv_DECREF(anns);
                Zv_DECREF(names);
                Zv_DECREF(func);
                return nullptr;
            }
        }
        if (ZvFunction_SetAnnotations(func, anns) != 0) *why = UNWIND_EXCEPTION;
        Zv_DECREF(anns);
        Zv_DECREF(names);
    }
    if (posdefaults > 0 && *why == UNWIND_NONE) {
        ZvObject* defs = ZvTuple_New(posdefaults);
        if (defs == nullptr) {
            Zv_DECREF(func);
            return nullptr;
        }
        while (--posdefaults >= 0) ZvTuple_SET_ITEM(defs, posdefaults, *--sp);
        if (ZvFunction_SetDefaults(func, defs) != 0) *why = UNWIND_EXCEPTION;
        Zv_DECREF(defs);
    }
    if (kwdefaults > 0 && *why == UNWIND_NONE) {
        ZvObject* defs = ZvDict_New();
        if (defs == nullptr) {
            Zv_DECREF(func);
            return nullptr;
        }
        while (--kwdefaults >= 0) {
            ZvObject* v = *--sp;
            ZvObject* key = *--sp;
            int err = ZvDict_SetItem(defs, key, v);
            Zv_DECREF(v);
            Zv_DECREF(key);
            if (err != 0) {
                Zv_DECREF(defs);
                Zv_DECREF(func);
                return nullptr;
            }
        }
        if (ZvFunction_SetKwDefaults(func, defs) != 0) *why = UNWIND_EXCEPTION;
        Zv_DECREF(defs);
    }
    return func;
}

[[gnu::noinline]] ZvObject* import_module(ZvFrameInstance* f, ZvObject* name, ZvObject* fromlist,
                                          ZvObject* level) {
    ZvObject* import = ZvDict_GetItemString(f->f_builtins, "__import__");
    if (import == nullptr) {
        ZvErr_SetString(ZvExc_ImportError, "__import__ not found");
        return nullptr;
    }
    Zv_INCREF(import);
    ZvObject* locals = f->f_locals == nullptr ? Zv_None : f->f_locals;
    ZvObject* args;
    if (ZvLong_AsLong(level) != -1 || ZvErr_Occurred())
        args = ZvTuple_Pack(5, name, f->f_globals, locals, fromlist, level);
    else
        args = ZvTuple_Pack(4, name, f->f_globals, locals, fromlist);
    ZvObject* x = nullptr;
    if (args) {
        x = ZvEval_CallObjectWithKeywords(import, args, nullptr);
        Zv_DECREF(args);
    }
    Zv_DECREF(import);
    return x;
}

[[gnu::noinline]] ZvObject* import_from(ZvObject* v, ZvObject* name) {
    ZvObject* x = ZvObject_GetAttr(v, name);
    if (x == nullptr && ZvErr_ExceptionMatches(ZvExc_AttributeError))
        ZvErr_Format(ZvExc_ImportError, "cannot import name %S", name);
    return x;
}

[[gnu::noinline]] int display_value(ZvObject* v) {
    ZvObject* hook = ZvSys_GetObject("displayhook");
    if (hook == nullptr) {
        ZvErr_SetString(ZvExc_RuntimeError, "lost sys.displayhook");
        return -1;
    }
    ZvObject* args = ZvTuple_Pack(1, v);
    if (args == nullptr) return -1;
    ZvObject* r = ZvEval_CallObjectWithKeywords(hook, args, nullptr);
    Zv_DECREF(args);
    if (r == nullptr) return -1;
    Zv_DECREF(r);
    return 0;
}

// A list, set or dict display element from a comprehension: 0 or -1.
[[gnu::noinline]] int make_set(ZvObject**& sp, int n, ZvObject** out) {
    ZvObject* set = ZvSet_New(nullptr);
    int err = set ? 0 : -1;
    // The item nearest the top is added first, so of equal items it is the one kept.
    while (--n >= 0) {
        ZvObject* item = *--sp;
        if (err == 0) err = ZvSet_Add(set, item);
        Zv_DECREF(item);
    }
    if (err != 0) {
        Zv_XDECREF(set);
        return -1;
    }
    *out = set;
    return 0;
}

int store_name(ZvFrameInstance* f, ZvObject* name, ZvObject* v) {
    ZvObject* locals = f->f_locals;
    if (locals == nullptr) {
        ZvErr_Format(ZvExc_SystemError, "no locals found when storing %R", name);
        return -1;
    }
    return ZvDict_CheckExact(locals) ? ZvDict_SetItem(locals, name, v) : ZvObject_SetItem(locals, name, v);
}

[[gnu::noinline]] ZvObject* load_name(ZvFrameInstance* f, ZvObject* name) {
    ZvObject* locals = f->f_locals;
    if (locals == nullptr) {
        ZvErr_Format(ZvExc_SystemError, "no locals when loading %R", name);
        return nullptr;
    }
    ZvObject* x;
    if (ZvDict_CheckExact(locals)) {
        x = ZvDict_GetItem(locals, name);
        Zv_XINCREF(x);
    } else {
        x = ZvObject_GetItem(locals, name);
        if (x == nullptr) {
            if (!ZvErr_ExceptionMatches(ZvExc_KeyError)) return nullptr;
            ZvErr_Clear();
        }
    }
    if (x == nullptr) {
        x = ZvDict_GetItem(f->f_globals, name);
        if (x == nullptr) x = ZvDict_GetItem(f->f_builtins, name);
        if (x == nullptr) {
            format_exc_check_arg(ZvExc_NameError, "name '%.200s' is not defined", name);
            return nullptr;
        }
        Zv_INCREF(x);
    }
    return x;
}

}  // namespace

// ---- The loop ---------------------------------------------------------------------------

#if defined(ZV_SWITCH_DISPATCH) || !defined(__GNUC__)
#define ZV_COMPUTED_GOTO 0
#else
#define ZV_COMPUTED_GOTO 1
#endif

namespace {
// The handler tables of the loop. Fast and ordinary dispatch jump through dispatch_table:
// normal_targets while no thread traces, trace_targets (every entry goes to the fast
// point, which sends the line events) while one may. ARG_PREFIX runs the instruction
// after it through prefixed_targets, whose entries read the argument with its high half.
void* normal_targets[256];
void* trace_targets[256];
#if ZV_COMPUTED_GOTO
void* prefixed_targets[256];
#endif
void* const* dispatch_table = normal_targets;
}  // namespace

unsigned zv::trace_epoch = 0;

void zv::tracing_changed() {
    dispatch_table = _Zv_TracingPossible ? trace_targets : normal_targets;
    ++trace_epoch;
}

extern "C" [[gnu::noinline]]
#if defined(__GNUC__) && !defined(__clang__)
[[gnu::noclone]]
#endif
ZvObject* ZvEval_EvalFrameEx(ZvFrameInstance* f, int throwflag) {
#if ZV_COMPUTED_GOTO
    // Label addresses exist only inside this function, so the tables are filled on the
    // first call.
    if (normal_targets[0] == nullptr) {
        for (int i = 0; i < 256; i++) {
            normal_targets[i] = &&op_unknown;
            prefixed_targets[i] = &&op_unknown;
            trace_targets[i] = &&trace_point;
        }
#define ZV_OP(name, number, effect, dispatch, jump) \
    normal_targets[number] = &&TARGET_##name;       \
    prefixed_targets[number] = &&PREFIXED_##name;
#include "opcodes.def"
#undef ZV_OP
#define ZV_FUSED(name) normal_targets[name] = &&TARGET_##name;
        ZV_FUSED(FUSED_LOCAL_CONST_BRANCH) ZV_FUSED(FUSED_LOCAL_LOCAL_BRANCH)
        ZV_FUSED(FUSED_LOCAL_CONST_OPERATOR) ZV_FUSED(FUSED_LOCAL_LOCAL_OPERATOR)
        ZV_FUSED(FUSED_LOCAL_CONST_STORE) ZV_FUSED(FUSED_LOCAL_LOCAL_STORE)
        ZV_FUSED(FUSED_CONST_OPERATOR) ZV_FUSED(FUSED_LOCAL_OPERATOR)
        ZV_FUSED(FUSED_LOCAL_LOCAL_SUBSCRIPT) ZV_FUSED(FUSED_LOCAL_ATTRIBUTE)
        ZV_FUSED(FUSED_ITERATE_STORE) ZV_FUSED(FUSED_LOCAL_INT_BRANCH) ZV_FUSED(FUSED_LOCAL_INT_OPERATOR)
        ZV_FUSED(FUSED_LOCAL_INT_STORE) ZV_FUSED(FUSED_INT_OPERATOR) ZV_FUSED(FUSED_LOCAL_COPY_ATTRIBUTE)
        ZV_FUSED(FUSED_LOCAL_LOCAL_PUSH) ZV_FUSED(FUSED_CALL_ITERATOR) ZV_FUSED(FUSED_METHOD_CALL)
        ZV_FUSED(FUSED_LOCAL_INT_ADD) ZV_FUSED(FUSED_LOCAL_INT_SUB) ZV_FUSED(FUSED_LOCAL_INT_STORE_ADD)
        ZV_FUSED(FUSED_INT_ADD) ZV_FUSED(FUSED_LOCAL_INT_LESS) ZV_FUSED(FUSED_LOCAL_LOCAL_ADD)
        ZV_FUSED(FUSED_LOCAL_LOCAL_SUB) ZV_FUSED(FUSED_LOCAL_LOCAL_MUL) ZV_FUSED(FUSED_LOCAL_ADD)
        ZV_FUSED(FUSED_LOCAL_SUB) ZV_FUSED(FUSED_LOCAL_MUL) ZV_FUSED(FUSED_LOCAL_ACCUMULATE)
        ZV_FUSED(FUSED_LOCAL_ACCUMULATE_CONST) ZV_FUSED(FUSED_AUG_ATTRIBUTE) ZV_FUSED(FUSED_AUG_ATTRIBUTE_CONST)
        ZV_FUSED(FUSED_LOCAL_ATTRIBUTE_OPERATOR) ZV_FUSED(FUSED_AUG_ATTRIBUTE_ATTR) ZV_FUSED(FUSED_TOP_ACCUMULATE)
        ZV_FUSED(FUSED_TOP_ACCUMULATE_CONST) ZV_FUSED(FUSED_SUBSCRIPT_ACCUMULATE)
        ZV_FUSED(FUSED_AUG_ATTRIBUTE_ADD_MUL) ZV_FUSED(FUSED_AUG_ATTRIBUTE_SUB_MUL) ZV_FUSED(FUSED_LOCAL_ATTRIBUTE_PAIR)
        ZV_FUSED(FUSED_LOCAL_ATTRIBUTE_LOCAL) ZV_FUSED(FUSED_LOCAL_ATTRIBUTE_TEST)
        ZV_FUSED(FUSED_SLICE_COPY) ZV_FUSED(FUSED_LOCAL_CONST_SUBSCRIPT) ZV_FUSED(FUSED_GLOBAL_CALL)
        ZV_FUSED(FUSED_LOCAL_METHOD_CALL) ZV_FUSED(FUSED_LOCAL_SET_ATTRIBUTE)
        ZV_FUSED(FUSED_GLOBAL_CALL_ADD) ZV_FUSED(FUSED_LOCAL_RETURN) ZV_FUSED(FUSED_ADD_RETURN)
        ZV_FUSED(FUSED_LOCAL_INT_LESS_RETURN) ZV_FUSED(FUSED_LOCAL_INT_STEP_LESS) ZV_FUSED(FUSED_LOCAL_INT_STEP_BRANCH)
        ZV_FUSED(FUSED_LOCAL_TRUTH_BRANCH)
        for (int op = FUSED_ACCUMULATE_INT_ADD; op <= FUSED_ACCUMULATE_INT_AND; op++)
            normal_targets[op] = &&TARGET_FUSED_ACCUMULATE_INT_ADD;
        for (int k = 0; k < kExprRuns; k++) normal_targets[FUSED_EXPR_RUN + k] = &&TARGET_FUSED_EXPR_RUN;
        normal_targets[FUSED_GLOBAL_CALL_LOCALS] = &&TARGET_FUSED_GLOBAL_CALL_LOCALS;
        normal_targets[FUSED_GLOBAL_CALL_LOCALS + 1] = &&TARGET_FUSED_GLOBAL_CALL_LOCALS_2;
        normal_targets[FUSED_GLOBAL_CALL_LOCALS + 2] = &&TARGET_FUSED_GLOBAL_CALL_LOCALS_3;
#undef ZV_FUSED
        tracing_changed();
    }
#endif
    if (f == nullptr) return nullptr;
    // The thread state is read where it is needed rather than held in a register: it
    // stays the same while this frame runs, and the registers are better spent elsewhere.
#define tstate (_ZvThreadState_GET())
    if ((++tstate->recursion_level, _Zv_RecursionCheckDue(tstate)) && _Zv_CheckRecursiveCall("")) {
        return nullptr;
    }
    tstate->frame = f;

    ZvObject** stack_pointer;
    const unsigned char* next_instr;
    int opcode = 0, oparg = 0;
    // The high half of the argument for the instruction after an ARG_PREFIX; in memory,
    // so that no register is held for it.
    volatile int prefix_high = 0;
    const unsigned char* volatile lasti_ptr;
    int why = UNWIND_NONE;
    ZvObject* retval = nullptr;
    ZvObject* x;
    int err;
    ZvObject *v, *w, *u;
    ZvFrameInstance* callee;  // the frame of a call the loop runs itself, until it starts
    // The kind and value of a fused operator's result.
    Plain fused_kind = Plain::None;
    long fused_ir = 0;
    double fused_fr = 0.0;
    // The values of a call of a global with locals (FUSED_GLOBAL_CALL_LOCALS).
    ZvObject* call_values[3];
    LineEventState line_state = {0, -1, -1, 0, nullptr};

    // The frame this invocation was called for; frames of calls that the loop runs itself
    // (see CALL) replace f while they run, and their caller's state comes back when they end.
    ZvFrameInstance* const entry_frame = f;
    ZvCodeInstance* co = f->f_code;
    ZvObject* names = co->co_names;
    ZvObject* consts = co->co_consts;
    // The fast locals are at a fixed place in the frame: no variable of their own.
#define fastlocals (f->f_slots)
    // Cells and free variables follow the fast locals; worked out where used, as few
    // functions have them.
#define freevars (fastlocals + co->co_nlocals)
    const unsigned char* first_instr = zv::code_instructions(co);

#define INSTR_OFFSET() (static_cast<int>(next_instr - first_instr))
#define NEXTOP() (*next_instr++)
#define NEXTARG() (next_instr += 2, load_arg(next_instr - 2))
#define JUMPTO(o) (next_instr = first_instr + (o))
#define JUMPBY(o) (next_instr += (o))
#define STACK_LEVEL() (static_cast<int>(stack_pointer - f->f_stack_base))
#define TOP() (stack_pointer[-1])
#define SECOND() (stack_pointer[-2])
#define THIRD() (stack_pointer[-3])
#define FOURTH() (stack_pointer[-4])
#define PEEK(n) (stack_pointer[-(n)])
#define SET_TOP(v) (stack_pointer[-1] = (v))
#define SET_SECOND(v) (stack_pointer[-2] = (v))
#define SET_THIRD(v) (stack_pointer[-3] = (v))
#define SET_FOURTH(v) (stack_pointer[-4] = (v))
#define STACKADJ(n) (stack_pointer += (n))
#define PUSH(v) (*stack_pointer++ = (v))
#define POP() (*--stack_pointer)
#define GETLOCAL(i) (fastlocals[static_cast<unsigned>(i)])
#define SETLOCAL(i, value)                 \
    do {                                   \
        ZvObject* tmp_ = GETLOCAL(i);      \
        GETLOCAL(i) = value;               \
        XDECREF_SYNCED(tmp_);              \
    } while (0)
#define GETITEM(tuple, i) ZvTuple_GET_ITEM(tuple, static_cast<unsigned>(i))

    // f_lasti is written only where it can be seen. lasti_ptr holds the start of the
    // instruction that f_lasti names (set by dispatch; ARG_PREFIX and predicted dispatch
    // leave it alone), and SYNC_LASTI() stores it into the frame. Handlers entered through
    // TARGET store it first; those entered through FAST_TARGET run no other code on
    // their common paths and store it before anything that can run code, raise, or
    // release an object whose finaliser might look at the frame. The periodic point and
    // the error step store it too.
#define SYNC_LASTI() (f->f_lasti = static_cast<int>(lasti_ptr - first_instr))
#define DECREF_SYNCED(o)                                                  \
    do {                                                                  \
        ZvObject* synced_ = (o);                                          \
        if (--synced_->refcount == 0) {                                   \
            SYNC_LASTI();                                                 \
            Zv_DESTROY_(synced_);                                         \
        }                                                                 \
    } while (0)
#define XDECREF_SYNCED(o)                                                 \
    do {                                                                  \
        ZvObject* xsynced_ = (o);                                         \
        if (xsynced_ != nullptr) DECREF_SYNCED(xsynced_);                 \
    } while (0)

    // Ordinary dispatch counts toward the check interval; fast dispatch goes straight to
    // the next handler through dispatch_table, which sends every instruction to the fast
    // point while tracing is possible. Each handler reads its own argument (TARGET).
#if ZV_COMPUTED_GOTO
#define FAST_DISPATCH()                                                   \
    do {                                                                  \
        lasti_ptr = next_instr;                                           \
        opcode = NEXTOP();                                                \
        goto* dispatch_table[opcode];                                     \
    } while (0)
#else
#define FAST_DISPATCH() goto fast_point
#endif
#define DISPATCH()                                                        \
    do {                                                                  \
        if (!ticker_expired()) FAST_DISPATCH();                           \
        goto periodic_point;                                              \
    } while (0)
#define PREDICT(op)                                                       \
    do {                                                                  \
        if (*next_instr == (op)) {                                        \
            opcode = (op);                                                \
            if ((op) >= FIRST_ARG_OPCODE) {                               \
                oparg = (next_instr[2] << 8) | next_instr[1];             \
                next_instr += 3;                                          \
            } else {                                                      \
                next_instr += 1;                                          \
            }                                                             \
            goto PRED_##op;                                               \
        }                                                                 \
    } while (0)
    // The entry of a handler, after its opcode byte: the argument is read here, as the
    // handler knows whether it has one. ARG_PREFIX enters at PREFIXED_<op> instead, which
    // adds the high half it left in prefix_high.
#if ZV_COMPUTED_GOTO
#define TARGET_LABEL(op) TARGET_##op:
#else
#define TARGET_LABEL(op)
#endif
#define FAST_TARGET(op)                                                   \
    TARGET_LABEL(op)                                                      \
    case op:                                                              \
        if constexpr ((op) >= FIRST_ARG_OPCODE) oparg = NEXTARG();        \
        if (0) {                                                          \
        PREFIXED_##op: __attribute__((cold));                             \
            if constexpr ((op) >= FIRST_ARG_OPCODE)                       \
                oparg = prefix_high | NEXTARG();                          \
        }
#define TARGET(op) FAST_TARGET(op) SYNC_LASTI();
    // What the frame's f_lasti holds, for a hook's failure that leaves at once (see exit_frame).
    lasti_ptr = first_instr + f->f_lasti;
    if (tstate->hooks_enabled) {
        if (tstate->trace_hook) {
            if (call_trace_protected(tstate->trace_hook, tstate->trace_arg, f, TRACE_EVENT_CALL, Zv_None)) {
                why = UNWIND_EXCEPTION;
                goto exit_frame;
            }
        }
        if (tstate->profile_hook) {
            if (call_trace_protected(tstate->profile_hook, tstate->profile_arg, f, TRACE_EVENT_CALL,
                                     Zv_None)) {
                why = UNWIND_EXCEPTION;
                goto exit_frame;
            }
        }
    }

    next_instr = first_instr + f->f_lasti + 1;
    lasti_ptr = next_instr - 1;
    stack_pointer = f->f_saved_top;
    f->f_saved_top = nullptr;

    if ((co->co_flags & CODE_GENERATOR) && !throwflag) {
        if (f->f_saved_exc_type != nullptr && f->f_saved_exc_type != Zv_None)
            swap_exc_state(tstate, f);
        else
            set_exc_info_from_thread(tstate, f);
    }

    why = UNWIND_NONE;
    if (throwflag) {
        why = UNWIND_EXCEPTION;
        goto on_error;
    }

    for (;;) {
        // The periodic point: reached by ordinary dispatch once the ticker runs out.
        if (ticker_expired()) {
        periodic_point:
            SYNC_LASTI();
            if (*next_instr == BEGIN_FINALLY_BLOCK) {
                // No service right before a finally block is set up: the block must be
                // in place before anything can raise.
            } else if (periodic_service(tstate) != 0) {
                why = UNWIND_EXCEPTION;
                goto on_error;
            }
        }

    fast_point:
        f->f_lasti = INSTR_OFFSET();
        lasti_ptr = next_instr;
        if (_Zv_TracingPossible && tstate->trace_hook && !tstate->trace_active) {
            f->f_saved_top = stack_pointer;
            if (line_state.frame != f || line_state.epoch != zv::trace_epoch)
                line_state = {0, -1, -1, zv::trace_epoch, f};
            err = maybe_call_line_trace(tstate->trace_hook, tstate->trace_arg, f, &line_state.lower,
                                        &line_state.upper, &line_state.previous);
            JUMPTO(f->f_lasti);
            lasti_ptr = next_instr;
            if (f->f_saved_top != nullptr) {
                stack_pointer = f->f_saved_top;
                f->f_saved_top = nullptr;
            }
            if (err) {
                why = UNWIND_EXCEPTION;
                goto on_error;
            }
            // While line events go out, every instruction runs on its own: the opcode is
            // the one co_code has, not a fused one.
            opcode = original_opcode(co, next_instr - first_instr);
            next_instr++;
        } else {
            opcode = NEXTOP();
        }
#if ZV_COMPUTED_GOTO
        goto* normal_targets[opcode];
    trace_point:
        // Reached through trace_targets with the opcode byte already read.
        next_instr--;
        goto fast_point;
#endif
        switch (opcode) {
            // ---- Stack and constants ----------------------------------------------------
            FAST_TARGET(NO_OPERATION) FAST_DISPATCH();

            FAST_TARGET(PUSH_LOCAL) {
            plain_push_local:
                x = GETLOCAL(oparg);
                if (x != nullptr) {
                    Zv_INCREF(x);
                    PUSH(x);
                    FAST_DISPATCH();
                }
                SYNC_LASTI();
                format_exc_check_arg(ZvExc_UnboundLocalError,
                                     "local variable '%.200s' referenced before assignment",
                                     GETITEM(co->co_varnames, oparg));
                goto on_error;
            }

            FAST_TARGET(PUSH_CONST) {
            plain_push_const:
                x = GETITEM(consts, oparg);
                Zv_INCREF(x);
                PUSH(x);
                FAST_DISPATCH();
            }

            FAST_TARGET(SET_LOCAL) {
            PRED_SET_LOCAL:
                v = POP();
                SETLOCAL(oparg, v);
                FAST_DISPATCH();
            }

            FAST_TARGET(DISCARD_TOP) {
                v = POP();
                DECREF_SYNCED(v);
                FAST_DISPATCH();
            }

            FAST_TARGET(SWAP_TOP_TWO) {
                v = TOP();
                SET_TOP(SECOND());
                SET_SECOND(v);
                FAST_DISPATCH();
            }

            FAST_TARGET(ROTATE_THREE) {
                v = TOP();
                w = SECOND();
                x = THIRD();
                SET_TOP(w);
                SET_SECOND(x);
                SET_THIRD(v);
                FAST_DISPATCH();
            }

            FAST_TARGET(ROTATE_FOUR) {
                u = TOP();
                v = SECOND();
                w = THIRD();
                x = FOURTH();
                SET_TOP(v);
                SET_SECOND(w);
                SET_THIRD(x);
                SET_FOURTH(u);
                FAST_DISPATCH();
            }

            FAST_TARGET(COPY_TOP) {
                v = TOP();
                Zv_INCREF(v);
                PUSH(v);
                FAST_DISPATCH();
            }

            FAST_TARGET(DUP_TOPX) {
                if (oparg == 2) {
                    x = TOP();
                    w = SECOND();
                    Zv_INCREF(x);
                    Zv_INCREF(w);
                    STACKADJ(2);
                    SET_TOP(x);
                    SET_SECOND(w);
                    FAST_DISPATCH();
                }
                if (oparg == 3) {
                    x = TOP();
                    w = SECOND();
                    v = THIRD();
                    Zv_INCREF(x);
                    Zv_INCREF(w);
                    Zv_INCREF(v);
                    STACKADJ(3);
                    SET_TOP(x);
                    SET_SECOND(w);
                    SET_THIRD(v);
                    FAST_DISPATCH();
                }
                Zv_FatalError("invalid argument to DUP_TOPX (bytecode corruption?)");
            }

            FAST_TARGET(ARG_PREFIX) {
                // The next instruction runs at once with this argument as its high half
                // (no periodic or fast point, so f_lasti stays here).
                prefix_high = oparg << 16;
                opcode = NEXTOP();
                // A prefixed call goes the general way, where f_lasti stays at its prefix
                // (the loop's own calls find the call kLoopCallSize bytes back): a high half
                // of 0, which only made code carries, is made one, which a call ignores.
                if (opcode == CALL && oparg == 0) [[unlikely]]
                    prefix_high = 1 << 16;
#if ZV_COMPUTED_GOTO
                goto* prefixed_targets[opcode];
#else
                switch (opcode) {
#define ZV_OP(name, number, effect, dispatch, jump) \
    case number:                                    \
        goto PREFIXED_##name;
#include "opcodes.def"
#undef ZV_OP
                    default:
                        goto op_unknown;
                }
#endif
            }

            // ---- Unary operators ---------------------------------------------------------
            TARGET(UNARY_PLUS) {
                v = TOP();
                x = ZvNumber_Positive(v);
                Zv_DECREF(v);
                SET_TOP(x);
                if (x != nullptr) DISPATCH();
                STACKADJ(-1);
                goto on_error;
            }

            TARGET(UNARY_MINUS) {
                v = TOP();
                x = ZvNumber_Negative(v);
                Zv_DECREF(v);
                SET_TOP(x);
                if (x != nullptr) DISPATCH();
                STACKADJ(-1);
                goto on_error;
            }

            TARGET(BITWISE_INVERT) {
                v = TOP();
                x = ZvNumber_Invert(v);
                Zv_DECREF(v);
                SET_TOP(x);
                if (x != nullptr) DISPATCH();
                STACKADJ(-1);
                goto on_error;
            }

            TARGET(LOGICAL_NOT) {
                v = TOP();
                err = ZvObject_IsTrue(v);
                Zv_DECREF(v);
                if (err == 0) {
                    Zv_INCREF(Zv_True);
                    SET_TOP(Zv_True);
                    DISPATCH();
                }
                if (err > 0) {
                    Zv_INCREF(Zv_False);
                    SET_TOP(Zv_False);
                    DISPATCH();
                }
                STACKADJ(-1);
                goto on_error;
            }

            // ---- Two-operand operators ---------------------------------------------------
// The end of a two-operand instruction: the operands go, the result x takes their place.
#define FINISH_BINARY()                 \
    do {                                \
        Zv_DECREF(v);                   \
        Zv_DECREF(w);                   \
        SET_TOP(x);                     \
        if (x != nullptr) DISPATCH();   \
        STACKADJ(-1);                   \
        goto on_error;                  \
    } while (0)
// Whether the next instruction is a SET_LOCAL into the local that holds o.
#define NEXT_STORES_LOCAL_HOLDING(o) \
    (next_instr[0] == SET_LOCAL && GETLOCAL(load_arg(next_instr + 1)) == (o))
// The end of an operation whose result was written into its left operand v. With
// into_local (v's only other reference is the local the next SET_LOCAL overwrites), that
// store is taken along and v's count drops straight to one, unless tracing is possible or
// the periodic point is due, when the SET_LOCAL runs on its own; a temporary stays on the
// stack as it is.
#define RESULT_WRITTEN_INTO_LEFT(into_local)                  \
    do {                                                      \
        if ((into_local) && dispatch_table == normal_targets) { \
            if (ticker_expired()) goto periodic_point;        \
            v->refcount = 1;                                  \
            STACKADJ(-1);                                     \
            next_instr += 3;                                  \
            FAST_DISPATCH();                                  \
        }                                                     \
        DISPATCH();                                           \
    } while (0)
// When the result is the very object the local that the next instruction (SET_LOCAL)
// stores it into already holds (a reused left operand, or the same shared small int), that
// store changes nothing but a count: it is done here and the SET_LOCAL skipped, unless the
// periodic point is due (this instruction's ordinary dispatch) or tracing is possible; the
// SET_LOCAL then runs on its own.
#define RESULT_IN_NEXT_LOCAL()                                                               \
    do {                                                                                     \
        if (x == v && NEXT_STORES_LOCAL_HOLDING(x) &&                                         \
            dispatch_table == normal_targets) {                                              \
            if (ticker_expired()) {                                                          \
                SET_TOP(x);                                                                  \
                goto periodic_point;                                                         \
            }                                                                                \
            STACKADJ(-1);                                                                    \
            --x->refcount;                                                                   \
            next_instr += 3;                                                                 \
            FAST_DISPATCH();                                                                 \
        }                                                                                    \
    } while (0)
// The same after the float path (exact floats, or an exact float and an exact int), whose
// result x is a new float, so never the object a local already holds.
#define FINISH_NUMBER_BINARY()                                        \
    do {                                                              \
        number_release(v);                                            \
        number_release(w);                                            \
        SET_TOP(x);                                                   \
        if (x != nullptr) DISPATCH();                                 \
        STACKADJ(-1);                                                 \
        goto on_error;                                                \
    } while (0)
// Whether the float result of an operation can go into the float held by the local that
// the SET_LOCAL at `at` (the next instruction) overwrites, which it then leaves in u:
// nothing else holds that float, so the store would only release it; no trace can see the
// store and no periodic service is due. The caller takes the store along with this
// instruction's tick. An operand the stack holds cannot be that float; a local operand
// can, once the result is computed, as the store would drop it anyway.
#define FLOAT_INTO_STORED_LOCAL(at)                                                              \
    ((at)[0] == SET_LOCAL && dispatch_table == normal_targets &&                                 \
     __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) > 0 && (u = GETLOCAL(load_arg((at) + 1))) != nullptr && \
     Zv_TYPE(u) == &ZvFloat_Type && Zv_REFCNT(u) == 1)
// The end of a float operation with the result `expr` (operands as float_operands takes
// them). When the next SET_LOCAL overwrites a local whose float nobody else holds
// (FLOAT_INTO_STORED_LOCAL), that float takes the value with the store, and a temporary
// operand goes straight to the free list instead of the local's old float going through
// the store's release; else a left operand that nobody can see any more (see INT_RESULT)
// takes the value with no count changed, or with the next SET_LOCAL's store taken along;
// else a right operand that only the stack holds takes it; else the result is a new float.
#define FLOAT_RESULT(expr)                                                                      \
    do {                                                                                        \
        double r_ = (expr);                                                                     \
        if (FLOAT_INTO_STORED_LOCAL(next_instr)) {                                              \
            ticker_take(1);                                                                     \
            reinterpret_cast<ZvFloatInstance*>(u)->value = r_;                                  \
            number_release(v);                                                                  \
            number_release(w);                                                                  \
            STACKADJ(-1);                                                                       \
            next_instr += 3;                                                                    \
            FAST_DISPATCH();                                                                    \
        }                                                                                       \
        if (Zv_TYPE(v) == &ZvFloat_Type) {                                                      \
            Zv_ssize_t refs_ = Zv_REFCNT(v);                                                    \
            bool into_local_ =                                                                  \
                refs_ == 2 && NEXT_STORES_LOCAL_HOLDING(v);                                   \
            if (refs_ == 1 || into_local_) {                                                    \
                reinterpret_cast<ZvFloatInstance*>(v)->value = r_;                              \
                number_release(w);                                                              \
                RESULT_WRITTEN_INTO_LEFT(into_local_);                                          \
            }                                                                                   \
        }                                                                                       \
        if (Zv_TYPE(w) == &ZvFloat_Type && Zv_REFCNT(w) == 1) {                                 \
            reinterpret_cast<ZvFloatInstance*>(w)->value = r_;                                  \
            number_release(v);                                                                  \
            SET_TOP(w);                                                                         \
            DISPATCH();                                                                         \
        }                                                                                       \
        x = new_float(r_);                                                                      \
        FINISH_NUMBER_BINARY();                                                                 \
    } while (0)
// The float path of an augmented operator when the assignment's store to an attribute can
// leave the result in the operand (see aug_attr_float_in_place): this instruction's
// dispatch (no service due), SWAP_TOP_TWO and SET_ATTRIBUTE are done here; no line event
// or periodic service could come between them.
#define AUG_ATTR_FLOAT(aug_op, result)                                                       \
    if (next_instr[0] == SWAP_TOP_TWO && opcode == (aug_op) && dispatch_table == normal_targets && \
        __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) > 0 &&                               \
        aug_attr_float_in_place(co, v, SECOND(), next_instr)) {                             \
        ticker_take(1);                                                                     \
        reinterpret_cast<ZvFloatInstance*>(v)->value = (result);                            \
        number_release(w);                                                                  \
        STACKADJ(-1);                                                                       \
        u = POP();                                                                          \
        lasti_ptr = next_instr + 1;                                                         \
        next_instr += 4;                                                                    \
        Zv_DECREF(v);                                                                       \
        SYNC_LASTI();                                                                       \
        Zv_DECREF(u);                                                                       \
        DISPATCH();                                                                         \
    }
// The same after the one-digit int path (both operands exact ints).
#define FINISH_INT_BINARY()             \
    do {                                \
        int_release(v);                 \
        int_release(w);                 \
        RESULT_IN_NEXT_LOCAL();         \
        SET_TOP(x);                     \
        if (x != nullptr) DISPATCH();   \
        STACKADJ(-1);                   \
        goto on_error;                  \
    } while (0)
// The end of a one-digit int operation with the result `expr`. When nobody can see the left
// operand's value any more, the result is written into it: a temporary (the stack holds its
// only reference) stays on the stack as it is, with no count changed; a value whose only
// other reference is the local the next SET_LOCAL overwrites takes that store in place of
// the instruction, as RESULT_IN_NEXT_LOCAL takes it (its count drops from two to one).
// Shared small ints are never written, and a result in their range is the shared object.
#define INT_RESULT(expr)                                                                        \
    do {                                                                                        \
        long r_ = (expr);                                                                       \
        if (int_takes_value(r_)) {                                                              \
            Zv_ssize_t refs_ = Zv_REFCNT(v);                                                    \
            bool into_local_ =                                                                  \
                refs_ == 2 && NEXT_STORES_LOCAL_HOLDING(v);                                   \
            if (refs_ == 1 || into_local_) {                                                    \
                int_set_value(v, r_);                                                           \
                int_release(w);                                                                 \
                RESULT_WRITTEN_INTO_LEFT(into_local_);                                          \
            }                                                                                   \
        }                                                                                       \
        x = int_new_result(r_);                                                                 \
        FINISH_INT_BINARY();                                                                    \
    } while (0)
#define ZV_BINARY_OP(op, call)               \
    TARGET(op) {                             \
        w = POP();                           \
        v = TOP();                           \
        x = call;                            \
        FINISH_BINARY();                     \
    }
// An operator with a path for two one-digit ints (int_operator_value; a zero divisor or a
// negative or long shift takes the slot).
#define ZV_INT_BINARY_OP(op, call)                                               \
    FAST_TARGET(op) {                                                            \
        w = POP();                                                               \
        v = TOP();                                                               \
        if (long a, b, r; small_int_operands(v, w, &a, &b) && int_operator_value(op, a, b, &r)) { \
            INT_RESULT(r);                                                       \
        } else {                                                                 \
            SYNC_LASTI();                                                        \
            x = call;                                                            \
        }                                                                        \
        FINISH_BINARY();                                                         \
    }
            FAST_TARGET(BIN_POW) {
                w = POP();
                v = TOP();
                if (double r; float_power(v, w, &r)) {
                    FLOAT_RESULT(r);
                }
                SYNC_LASTI();
                x = ZvNumber_Power(v, w, Zv_None);
                FINISH_BINARY();
            }
            ZV_INT_BINARY_OP(BIN_MOD,
                             ZvUnicode_CheckExact(v) ? ZvUnicodeUCS2_Format(v, w) : ZvNumber_Remainder(v, w))
            ZV_INT_BINARY_OP(BIN_LSHIFT, ZvNumber_Lshift(v, w))
            ZV_INT_BINARY_OP(BIN_RSHIFT, ZvNumber_Rshift(v, w))
            ZV_INT_BINARY_OP(AUG_MOD, ZvNumber_InPlaceRemainder(v, w))
            ZV_BINARY_OP(AUG_POW, ZvNumber_InPlacePower(v, w, Zv_None))
            ZV_INT_BINARY_OP(AUG_LSHIFT, ZvNumber_InPlaceLshift(v, w))
            ZV_INT_BINARY_OP(AUG_RSHIFT, ZvNumber_InPlaceRshift(v, w))
            ZV_INT_BINARY_OP(AUG_AND, ZvNumber_InPlaceAnd(v, w))
            ZV_INT_BINARY_OP(AUG_XOR, ZvNumber_InPlaceXor(v, w))
            ZV_INT_BINARY_OP(AUG_OR, ZvNumber_InPlaceOr(v, w))
#undef ZV_BINARY_OP
#undef ZV_INT_BINARY_OP

            FAST_TARGET(BIN_ADD) {
            plain_bin_add:
                w = POP();
                v = TOP();
                if (long a, b; small_int_operands(v, w, &a, &b)) {
                    // A sum in the range of the shared small ints (as the sum of two small
                    // results of a recursion) is the shared object: no record to write in
                    // place or to store into the next local is looked for.
                    if (long r = a + b; is_small_value(r)) [[likely]] {
                        x = get_small_int(r);
                        int_release(v);
                        int_release(w);
                        SET_TOP(x);
                        DISPATCH();
                    }
                    INT_RESULT(a + b);
                }
                goto add_other;
            }
            FAST_TARGET(AUG_ADD) {
                w = POP();
                v = TOP();
                if (long a, b; small_int_operands(v, w, &a, &b)) {
                    INT_RESULT(a + b);
                }
            add_other:
                if (double a, b; float_operands(v, w, &a, &b)) {
                    AUG_ATTR_FLOAT(AUG_ADD, a + b)
                    FLOAT_RESULT(a + b);
                } else if (ZvUnicode_CheckExact(v) && ZvUnicode_CheckExact(w)) {
                    SYNC_LASTI();
                    x = unicode_concatenate(v, w, f, next_instr);
                } else {
                    SYNC_LASTI();
                    x = opcode == BIN_ADD ? ZvNumber_Add(v, w) : ZvNumber_InPlaceAdd(v, w);
                    Zv_DECREF(v);
                }
                Zv_DECREF(w);
                SET_TOP(x);
                if (x != nullptr) DISPATCH();
                STACKADJ(-1);
                goto on_error;
            }

            FAST_TARGET(BIN_AND) goto bitwise;
            FAST_TARGET(BIN_XOR) goto bitwise;
            FAST_TARGET(BIN_OR) bitwise: {
                w = POP();
                v = TOP();
                if (long a, b; small_int_operands(v, w, &a, &b)) {
                    // Two's complement on one-digit values gives the int type's result.
                    long r = opcode == BIN_AND ? (a & b) : opcode == BIN_XOR ? (a ^ b) : (a | b);
                    INT_RESULT(r);
                } else {
                    SYNC_LASTI();
                    x = opcode == BIN_AND ? ZvNumber_And(v, w)
                        : opcode == BIN_XOR ? ZvNumber_Xor(v, w) : ZvNumber_Or(v, w);
                }
                FINISH_BINARY();
            }

            FAST_TARGET(BIN_SUB) goto subtract;
            FAST_TARGET(AUG_SUB) subtract: {
                w = POP();
                v = TOP();
                if (long a, b; small_int_operands(v, w, &a, &b)) {
                    INT_RESULT(a - b);
                } else if (double a, b; float_operands(v, w, &a, &b)) {
                    AUG_ATTR_FLOAT(AUG_SUB, a - b)
                    FLOAT_RESULT(a - b);
                } else {
                    SYNC_LASTI();
                    x = opcode == BIN_SUB ? ZvNumber_Subtract(v, w) : ZvNumber_InPlaceSubtract(v, w);
                }
                FINISH_BINARY();
            }

            FAST_TARGET(BIN_MUL) goto multiply;
            FAST_TARGET(AUG_MUL) multiply: {
                w = POP();
                v = TOP();
                if (long a, b; small_int_operands(v, w, &a, &b)) {
                    INT_RESULT(a * b);
                } else if (double a, b; float_operands(v, w, &a, &b)) {
                    AUG_ATTR_FLOAT(AUG_MUL, a * b)
                    FLOAT_RESULT(a * b);
                } else {
                    SYNC_LASTI();
                    x = opcode == BIN_MUL ? ZvNumber_Multiply(v, w) : ZvNumber_InPlaceMultiply(v, w);
                }
                FINISH_BINARY();
            }

            FAST_TARGET(BIN_TRUEDIV) goto true_divide;
            FAST_TARGET(AUG_TRUEDIV) true_divide: {
                w = POP();
                v = TOP();
                // A zero divisor takes the slot, which raises.
                if (double a, b; float_operands(v, w, &a, &b) && b != 0.0) {
                    AUG_ATTR_FLOAT(AUG_TRUEDIV, a / b)
                    FLOAT_RESULT(a / b);
                } else {
                    SYNC_LASTI();
                    x = opcode == BIN_TRUEDIV ? ZvNumber_TrueDivide(v, w) : ZvNumber_InPlaceTrueDivide(v, w);
                }
                FINISH_BINARY();
            }

            FAST_TARGET(BIN_FLOORDIV) goto floor_divide;
            FAST_TARGET(AUG_FLOORDIV) floor_divide: {
                w = POP();
                v = TOP();
                if (long a, b, q; small_int_operands(v, w, &a, &b) && int_operator_value(BIN_FLOORDIV, a, b, &q)) {
                    INT_RESULT(q);
                } else {
                    SYNC_LASTI();
                    x = opcode == BIN_FLOORDIV ? ZvNumber_FloorDivide(v, w) : ZvNumber_InPlaceFloorDivide(v, w);
                }
                FINISH_BINARY();
            }

            // ---- Subscripts and attributes -----------------------------------------------
            FAST_TARGET(GET_SUBSCRIPT) {
                w = POP();
                v = TOP();
                x = plain_item(v, w);
                if (x != nullptr) {
                    // The key is a one-digit int or a str; the container may go with its last
                    // reference.
                    Zv_INCREF(x);
                    DECREF_SYNCED(v);
                    Zv_DECREF(w);
                    SET_TOP(x);
                    DISPATCH();
                }
                SYNC_LASTI();
                x = ZvObject_GetItem(v, w);
                FINISH_BINARY();
            }
#undef FINISH_BINARY

            FAST_TARGET(SET_SUBSCRIPT) {
                w = TOP();
                v = SECOND();
                u = THIRD();
                STACKADJ(-3);
                if (Zv_ssize_t i; ZvList_CheckExact(v) && (i = small_index(w, ZvList_GET_SIZE(v))) >= 0) {
                    // The list takes over the stack's reference to the value.
                    ZvObject** slot = &reinterpret_cast<ZvListInstance*>(v)->items[i];
                    x = *slot;
                    *slot = u;
                    DECREF_SYNCED(x);
                    DECREF_SYNCED(v);
                    Zv_DECREF(w);
                    DISPATCH();
                }
                SYNC_LASTI();
                if (ZvDict_CheckExact(v)) {
                    // An exact dict stores through its own function, as its subscript slot
                    // does, with one search, and takes the stack's reference to the value;
                    // the key object dict.get has just searched for needs no search again.
                    Zv_hash_t hash;
                    if (ZvDictEntry* ep = zv::dict_entry_searched_before(v, w)) {
                        err = zv::dict_store_taking_at(v, ep, w, ep->hash, u);
                    } else if ((hash = zv::dict_key_hash(w)) == -1) {
                        Zv_DECREF(u);
                        err = -1;
                    } else {
                        err = zv::dict_set_item_taking(v, w, hash, u);
                    }
                } else {
                    err = ZvObject_SetItem(v, w, u);
                    Zv_DECREF(u);
                }
                Zv_DECREF(v);
                Zv_DECREF(w);
                if (err == 0) DISPATCH();
                goto on_error;
            }

            TARGET(DEL_SUBSCRIPT) {
                w = TOP();
                v = SECOND();
                STACKADJ(-2);
                err = ZvObject_DelItem(v, w);
                Zv_DECREF(v);
                Zv_DECREF(w);
                if (err == 0) DISPATCH();
                goto on_error;
            }

            FAST_TARGET(GET_ATTRIBUTE) {
            plain_get_attribute:
                v = TOP();
                if ((x = cached_attribute(co, v, oparg)) != nullptr) {
                    Zv_INCREF(x);
                    DECREF_SYNCED(v);
                    SET_TOP(x);
                    DISPATCH();
                }
                w = GETITEM(names, oparg);
                SYNC_LASTI();
                x = method_or_attribute(v, w, co, oparg);
                Zv_DECREF(v);
                SET_TOP(x);
                if (x != nullptr) DISPATCH();
                STACKADJ(-1);
                goto on_error;
            }

            FAST_TARGET(SET_ATTRIBUTE) {
                v = TOP();
                u = SECOND();
                STACKADJ(-2);
                ZvObject* old;
                if (zv::AttrCacheEntry* cache = zv::code_attr_cache(co)) {
                    zv::AttrCacheEntry* c = &cache[oparg];
                    if (Zv_ssize_t offset = attr_plain_offset(c, Zv_TYPE(v), kAttrStore);
                        offset != 0 && attr_cached_store(c, v, offset, u, &old)) {
                        DECREF_SYNCED(old);
                        DECREF_SYNCED(v);
                        Zv_DECREF(u);
                        DISPATCH();
                    }
                }
                w = GETITEM(names, oparg);
                SYNC_LASTI();
                err = set_attribute(v, w, u, co, oparg);
                Zv_DECREF(v);
                Zv_DECREF(u);
                if (err == 0) DISPATCH();
                goto on_error;
            }

            TARGET(DEL_ATTRIBUTE) {
                w = GETITEM(names, oparg);
                v = POP();
                err = ZvObject_SetAttr(v, w, nullptr);
                Zv_DECREF(v);
                if (err == 0) DISPATCH();
                goto on_error;
            }

            // ---- Locals, cells and names -------------------------------------------------
            TARGET(DEL_LOCAL) {
                x = GETLOCAL(oparg);
                if (x != nullptr) {
                    SETLOCAL(oparg, nullptr);
                    DISPATCH();
                }
                format_exc_check_arg(ZvExc_UnboundLocalError,
                                     "local variable '%.200s' referenced before assignment",
                                     GETITEM(co->co_varnames, oparg));
                goto on_error;
            }

            TARGET(PUSH_CELL) {
                x = freevars[oparg];
                Zv_INCREF(x);
                PUSH(x);
                DISPATCH();
            }

            TARGET(PUSH_CELL_VALUE) {
                x = ZvCell_Get(freevars[oparg]);
                if (x != nullptr) {
                    PUSH(x);
                    DISPATCH();
                }
                format_exc_unbound(co, oparg);
                goto on_error;
            }

            TARGET(SET_CELL_VALUE) {
                w = POP();
                ZvCell_Set(freevars[oparg], w);
                Zv_DECREF(w);
                DISPATCH();
            }

            TARGET(PUSH_NAME) {
                if (f->f_locals == f->f_globals && ZvDict_CheckExact(f->f_globals)) {
                    if (zv::GlobalCacheEntry* cache = zv::code_global_cache(co)) {
                        zv::GlobalCacheEntry* c = &cache[oparg];
                        if (c->version == zv::dict_watched_version && c->globals == f->f_globals &&
                            c->builtins == f->f_builtins) {
                            x = c->entry->value;
                            Zv_INCREF(x);
                            PUSH(x);
                            DISPATCH();
                        }
                    }
                    x = module_name_fill(co, oparg, f->f_globals, f->f_builtins);
                    if (x != nullptr) {
                        Zv_INCREF(x);
                        PUSH(x);
                        DISPATCH();
                    }
                }
                x = load_name(f, GETITEM(names, oparg));
                if (x == nullptr) goto on_error;
                PUSH(x);
                DISPATCH();
            }

            TARGET(SET_NAME) {
                v = POP();
                err = store_name(f, GETITEM(names, oparg), v);
                Zv_DECREF(v);
                if (err == 0) DISPATCH();
                goto on_error;
            }

            TARGET(DEL_NAME) {
                w = GETITEM(names, oparg);
                if (f->f_locals == nullptr) {
                    ZvErr_Format(ZvExc_SystemError, "no locals when deleting %R", w);
                    goto on_error;
                }
                if (ZvObject_DelItem(f->f_locals, w) == 0) DISPATCH();
                format_exc_check_arg(ZvExc_NameError, "name '%.200s' is not defined", w);
                goto on_error;
            }

            FAST_TARGET(PUSH_GLOBAL) {
            plain_push_global:
                if (zv::GlobalCacheEntry* cache = zv::code_global_cache(co)) {
                    zv::GlobalCacheEntry* c = &cache[oparg];
                    if (c->version == zv::dict_watched_version && c->globals == f->f_globals &&
                        c->builtins == f->f_builtins) [[likely]] {
                        x = c->entry->value;
                        Zv_INCREF(x);
                        PUSH(x);
                        DISPATCH();
                    }
                }
                SYNC_LASTI();
                bool failed = false;
                w = GETITEM(names, oparg);
                x = global_lookup_fill(co, oparg, f->f_globals, f->f_builtins, &failed);
                if (x != nullptr) {
                    Zv_INCREF(x);
                    PUSH(x);
                    DISPATCH();
                }
                if (!failed)
                    format_exc_check_arg(ZvExc_NameError, "global name '%.200s' is not defined", w);
                goto on_error;
            }

            TARGET(SET_GLOBAL) {
                v = POP();
                err = ZvDict_SetItem(f->f_globals, GETITEM(names, oparg), v);
                Zv_DECREF(v);
                if (err == 0) DISPATCH();
                goto on_error;
            }

            TARGET(DEL_GLOBAL) {
                w = GETITEM(names, oparg);
                if (ZvDict_DelItem(f->f_globals, w) == 0) DISPATCH();
                format_exc_check_arg(ZvExc_NameError, "global name '%.200s' is not defined", w);
                goto on_error;
            }

            TARGET(SET_FRAME_LOCALS) {
                v = POP();
                Zv_XDECREF(f->f_locals);
                f->f_locals = v;
                DISPATCH();
            }

            // ---- Building values ---------------------------------------------------------
            TARGET(MAKE_TUPLE) {
                x = ZvTuple_New(oparg);
                if (x == nullptr) goto on_error;
                for (int i = oparg; --i >= 0;) ZvTuple_SET_ITEM(x, i, POP());
                PUSH(x);
                DISPATCH();
            }

            TARGET(MAKE_LIST) {
                x = ZvList_New(oparg);
                if (x == nullptr) goto on_error;
                for (int i = oparg; --i >= 0;) ZvList_SET_ITEM(x, i, POP());
                PUSH(x);
                DISPATCH();
            }

            TARGET(MAKE_SET) {
                // Locals whose address is taken live in memory, so the helpers get copies.
                ZvObject* made = nullptr;
                ZvObject** sp = stack_pointer;
                err = make_set(sp, oparg, &made);
                stack_pointer = sp;
                if (err != 0) goto on_error;
                PUSH(made);
                DISPATCH();
            }

            TARGET(MAKE_DICT) {
                x = _ZvDict_NewPresized(oparg);
                if (x == nullptr) goto on_error;
                PUSH(x);
                DISPATCH();
            }

            TARGET(DICT_INSERT) {
                w = TOP();     // key
                u = SECOND();  // value
                v = THIRD();   // dict
                STACKADJ(-2);
                err = ZvDict_SetItem(v, w, u);
                Zv_DECREF(u);
                Zv_DECREF(w);
                if (err == 0) DISPATCH();
                goto on_error;
            }

            TARGET(MAKE_SLICE) {
                // A slice made only to subscript an exact list or tuple at once, with bounds
                // that are None or small ints, is never seen by anything: the next
                // instruction's work runs on the indices directly, when no line event and no
                // periodic service could come between the two instructions.
                if (unsigned char next = *next_instr; next == GET_SUBSCRIPT || next == SET_SUBSCRIPT) {
                    int n = oparg == 3 ? 3 : 2;
                    v = PEEK(n + 1);
                    Zv_ssize_t start, stop, step, length;
                    // A stored value other than a list or tuple is iterated, which can run
                    // code that resizes the list: the slot converts it before the indices.
                    if ((ZvList_CheckExact(v) || (next == GET_SUBSCRIPT && ZvTuple_CheckExact(v))) &&
                        (next == GET_SUBSCRIPT || ZvList_CheckExact(PEEK(n + 2)) ||
                         ZvTuple_CheckExact(PEEK(n + 2))) &&
                        dispatch_table == normal_targets &&
                        (n == 3 ? zv::simple_slice_indices(PEEK(3), PEEK(2), TOP(), Zv_SIZE(v), &start, &stop, &step, &length)
                                : zv::simple_slice_indices(PEEK(2), TOP(), Zv_None, Zv_SIZE(v), &start, &stop, &step, &length)) &&
                        __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) > 0) {
                        // This instruction's dispatch: the countdown, no service due.
                        ticker_take(1);
                        lasti_ptr = next_instr;
                        SYNC_LASTI();
                        next_instr++;
                        // The bounds stay on the stack while the subscript runs, as a slice
                        // would hold them, and go after the sequence, in a slice's order.
                        ZvObject** bounds = stack_pointer - n;
                        if (next == GET_SUBSCRIPT) {
                            x = ZvList_CheckExact(v) ? zv::list_slice_at(v, start, stop, step, length)
                                                     : zv::tuple_slice_at(v, start, stop, step, length);
                            Zv_DECREF(v);
                            err = x == nullptr;
                            stack_pointer = bounds;
                            SET_TOP(x);
                        } else {
                            u = PEEK(n + 2);
                            err = zv::list_ass_slice_from_temporary(v, start, stop, step, length, u);
                            Zv_DECREF(u);
                            Zv_DECREF(v);
                            stack_pointer = bounds - 2;
                        }
                        // Ints and None: releasing them runs no code.
                        if (n == 3) Zv_DECREF(bounds[2]);
                        Zv_DECREF(bounds[0]);
                        Zv_DECREF(bounds[1]);
                        if (err == 0) DISPATCH();
                        if (next == GET_SUBSCRIPT) STACKADJ(-1);
                        goto on_error;
                    }
                }
                w = oparg == 3 ? POP() : nullptr;
                v = POP();
                u = TOP();
                x = ZvSlice_New(u, v, w);
                Zv_DECREF(u);
                Zv_DECREF(v);
                Zv_XDECREF(w);
                SET_TOP(x);
                if (x != nullptr) DISPATCH();
                STACKADJ(-1);
                goto on_error;
            }

            TARGET(COMP_LIST_APPEND) {
                w = POP();
                v = PEEK(oparg);
                err = ZvList_Append(v, w);
                Zv_DECREF(w);
                if (err != 0) goto on_error;
                PREDICT(JUMP_TO);
                DISPATCH();
            }

            TARGET(COMP_SET_ADD) {
                w = POP();
                v = PEEK(oparg);
                err = ZvSet_Add(v, w);
                Zv_DECREF(w);
                if (err != 0) goto on_error;
                PREDICT(JUMP_TO);
                DISPATCH();
            }

            TARGET(COMP_DICT_STORE) {
                w = TOP();     // key
                u = SECOND();  // value
                STACKADJ(-2);
                v = PEEK(oparg);
                err = ZvDict_SetItem(v, w, u);
                Zv_DECREF(u);
                Zv_DECREF(w);
                if (err != 0) goto on_error;
                PREDICT(JUMP_TO);
                DISPATCH();
            }

            // ---- Comparison, jumps and iteration -----------------------------------------
            FAST_TARGET(COMPARE) {
                w = POP();
                v = TOP();
                bool r;
                if (long a, b; oparg <= ZV_CMP_GREATER_EQUAL && small_int_operands(v, w, &a, &b)) {
                    r = ordered(oparg, a, b);
                    goto compared;
                } else if (oparg == kCompareIs || oparg == kCompareIsNot) {
                    r = (v == w) == (oparg == kCompareIs);
                    DECREF_SYNCED(v);
                    DECREF_SYNCED(w);
                    goto released;
                } else if (oparg <= ZV_CMP_GREATER_EQUAL && ZvFloat_CheckExact(v) && ZvFloat_CheckExact(w)) {
                    r = ordered(oparg, ZvFloat_AS_DOUBLE(v), ZvFloat_AS_DOUBLE(w));
                    goto compared;
                } else if (oparg <= ZV_CMP_GREATER_EQUAL || oparg > 10) {
                    SYNC_LASTI();
                    x = ZvObject_RichCompare(v, w, oparg);
                } else {
                    SYNC_LASTI();
                    x = cmp_outcome(oparg, v, w);
                }
                Zv_DECREF(v);
                Zv_DECREF(w);
                SET_TOP(x);
                if (x == nullptr) {
                    STACKADJ(-1);
                    goto on_error;
                }
                PREDICT(BRANCH_IF_FALSE);
                PREDICT(BRANCH_IF_TRUE);
                DISPATCH();
            compared:
                // Two ints or two floats: nothing runs when they go (`is` and `is not` join
                // below, their operands released). A branch on the outcome is taken at once,
                // as the predicted branch takes it on the exact bool (without the bool on the
                // stack).
                Zv_DECREF(v);
                Zv_DECREF(w);
            released:
                if (int next = *next_instr; next == BRANCH_IF_FALSE || next == BRANCH_IF_TRUE) {
                    STACKADJ(-1);
                    if (r == (next == BRANCH_IF_TRUE)) JUMPTO(load_arg(next_instr + 1));
                    else next_instr += 3;
                    FAST_DISPATCH();
                }
                x = r ? Zv_True : Zv_False;
                Zv_INCREF(x);
                SET_TOP(x);
                DISPATCH();
            }

            FAST_TARGET(JUMP_AHEAD) {
                JUMPBY(oparg);
                FAST_DISPATCH();
            }

            FAST_TARGET(JUMP_TO) {
            PRED_JUMP_TO:
                JUMPTO(oparg);
                DISPATCH();
            }

            FAST_TARGET(BRANCH_IF_FALSE) {
            PRED_BRANCH_IF_FALSE:
                w = POP();
                if (w == Zv_True) {
                    DECREF_SYNCED(w);
                    FAST_DISPATCH();
                }
                if (w == Zv_False) {
                    DECREF_SYNCED(w);
                    JUMPTO(oparg);
                    FAST_DISPATCH();
                }
                if ((err = plain_truth(w)) < 0) {
                    SYNC_LASTI();
                    err = ZvObject_IsTrue(w);
                }
                DECREF_SYNCED(w);
                if (err > 0) DISPATCH();
                if (err == 0) {
                    JUMPTO(oparg);
                    DISPATCH();
                }
                goto on_error;
            }

            FAST_TARGET(BRANCH_IF_TRUE) {
            PRED_BRANCH_IF_TRUE:
                w = POP();
                if (w == Zv_False) {
                    DECREF_SYNCED(w);
                    FAST_DISPATCH();
                }
                if (w == Zv_True) {
                    DECREF_SYNCED(w);
                    JUMPTO(oparg);
                    FAST_DISPATCH();
                }
                if ((err = plain_truth(w)) < 0) {
                    SYNC_LASTI();
                    err = ZvObject_IsTrue(w);
                }
                DECREF_SYNCED(w);
                if (err > 0) {
                    JUMPTO(oparg);
                    DISPATCH();
                }
                if (err == 0) DISPATCH();
                goto on_error;
            }

            FAST_TARGET(BRANCH_IF_FALSE_KEEP) {
                w = TOP();
                if (w == Zv_True) {
                    STACKADJ(-1);
                    DECREF_SYNCED(w);
                    FAST_DISPATCH();
                }
                if (w == Zv_False) {
                    JUMPTO(oparg);
                    FAST_DISPATCH();
                }
                if ((err = plain_truth(w)) < 0) {
                    SYNC_LASTI();
                    err = ZvObject_IsTrue(w);
                }
                if (err > 0) {
                    STACKADJ(-1);
                    DECREF_SYNCED(w);
                    DISPATCH();
                }
                if (err == 0) {
                    JUMPTO(oparg);
                    DISPATCH();
                }
                goto on_error;
            }

            FAST_TARGET(BRANCH_IF_TRUE_KEEP) {
                w = TOP();
                if (w == Zv_False) {
                    STACKADJ(-1);
                    DECREF_SYNCED(w);
                    FAST_DISPATCH();
                }
                if (w == Zv_True) {
                    JUMPTO(oparg);
                    FAST_DISPATCH();
                }
                if ((err = plain_truth(w)) < 0) {
                    SYNC_LASTI();
                    err = ZvObject_IsTrue(w);
                }
                if (err > 0) {
                    JUMPTO(oparg);
                    DISPATCH();
                }
                if (err == 0) {
                    STACKADJ(-1);
                    DECREF_SYNCED(w);
                    DISPATCH();
                }
                goto on_error;
            }

            TARGET(MAKE_ITERATOR) {
                v = TOP();
                x = ZvObject_GetIter(v);
                Zv_DECREF(v);
                if (x != nullptr) {
                    SET_TOP(x);
                made_iterator:
                    PREDICT(ITERATE_OR_JUMP);
                    if (*next_instr == FUSED_ITERATE_STORE) {
                        // The first step runs on its own, as the predicted instruction would.
                        oparg = load_arg(next_instr + 1);
                        next_instr += 3;
                        goto PRED_ITERATE_OR_JUMP;
                    }
                    DISPATCH();
                }
                STACKADJ(-1);
                goto on_error;
            }

            FAST_TARGET(ITERATE_OR_JUMP) {
            PRED_ITERATE_OR_JUMP:
                v = TOP();
                // A list iterator with items left hands the next one over in place; a range
                // iterator runs no other code for its next value or when it goes.
                if (Zv_TYPE(v) == &ZvListIter_Type && (x = list_iter_step(v)) != nullptr) {
                    Zv_INCREF(x);
                    goto iterated;
                }
                if (Zv_TYPE(v) != &ZvRangeIter_Type) SYNC_LASTI();
                x = Zv_TYPE(v)->tp_next(v);
                if (x != nullptr) {
                iterated:
                    PUSH(x);
                    PREDICT(SET_LOCAL);
                    PREDICT(UNPACK_FIXED);
                    DISPATCH();
                }
                if (ZvErr_Occurred()) {
                    if (!ZvErr_ExceptionMatches(ZvExc_StopIteration)) goto on_error;
                    ZvErr_Clear();
                }
                x = POP();
                DECREF_SYNCED(x);
                JUMPBY(oparg);
                DISPATCH();
            }

            FAST_TARGET(UNPACK_FIXED) {
            PRED_UNPACK_FIXED:
                v = POP();
                if (ZvTuple_CheckExact(v) && ZvTuple_GET_SIZE(v) == oparg) {
                    ZvObject** items = reinterpret_cast<ZvTupleInstance*>(v)->items;
                    for (int i = oparg; --i >= 0;) {
                        w = items[i];
                        Zv_INCREF(w);
                        PUSH(w);
                    }
                    DECREF_SYNCED(v);
                    DISPATCH();
                }
                if (ZvList_CheckExact(v) && ZvList_GET_SIZE(v) == oparg) {
                    ZvObject** items = reinterpret_cast<ZvListInstance*>(v)->items;
                    for (int i = oparg; --i >= 0;) {
                        w = items[i];
                        Zv_INCREF(w);
                        PUSH(w);
                    }
                    DECREF_SYNCED(v);
                    DISPATCH();
                }
                SYNC_LASTI();
                if (unpack_iterable(v, oparg, -1, stack_pointer + oparg)) {
                    STACKADJ(oparg);
                    Zv_DECREF(v);
                    DISPATCH();
                }
                Zv_DECREF(v);
                goto on_error;
            }

            TARGET(UNPACK_STARRED) {
                int total = (oparg & 0xFF) + (oparg >> 8) + 1;
                v = POP();
                if (unpack_iterable(v, oparg & 0xFF, oparg >> 8, stack_pointer + total)) {
                    STACKADJ(total);
                    Zv_DECREF(v);
                    DISPATCH();
                }
                Zv_DECREF(v);
                goto on_error;
            }

            // ---- Blocks, unwinding and exceptions ----------------------------------------
            TARGET(BEGIN_LOOP_BLOCK) goto begin_block;
            TARGET(BEGIN_EXCEPT_BLOCK) goto begin_block;
            TARGET(BEGIN_FINALLY_BLOCK) begin_block: {
                ZvFrame_BlockSetup(f, opcode, INSTR_OFFSET() + oparg, STACK_LEVEL());
                DISPATCH();
            }

            TARGET(END_BLOCK) {
                ZvFrameBlock* b = ZvFrame_BlockPop(f);
                while (STACK_LEVEL() > b->level) {
                    v = POP();
                    Zv_XDECREF(v);
                }
                DISPATCH();
            }

            TARGET(END_HANDLER) {
                ZvFrameBlock* b = ZvFrame_BlockPop(f);
                if (b->kind != HANDLER_BLOCK) {
                    ZvErr_SetString(ZvExc_SystemError, "popped block is not an except handler");
                    why = UNWIND_EXCEPTION;
                    goto on_error;
                }
                restore_handled(tstate, stack_pointer, f->f_stack_base, b->level);
                DISPATCH();
            }

            TARGET(LOOP_BREAK) {
                why = UNWIND_BREAK;
                goto unwind;
            }

            TARGET(LOOP_CONTINUE) {
                retval = ZvLong_FromLong(oparg);
                if (retval == nullptr) goto on_error;
                why = UNWIND_CONTINUE;
                goto unwind;
            }

            // Whether a return with `values` values on the stack (the one returned among them)
            // is the end of a call that the loop ran itself, with no block to unwind, no other
            // value left and nothing to report or to clear at its exit.
#define RETURNS_TO_CALLER(values)                                                             \
    (f->f_block_count == 0 && stack_pointer == f->f_stack_base + (values) && f != entry_frame && \
     !tstate->hooks_enabled && !tstate->recursion_overflow)
            // The release of the frame f of a call that the loop ran itself once it has
            // returned (ts->frame is the caller already), and f the caller again. The caller
            // is taken from the frame before the release (which links a kept frame into its
            // code's cache through f_back), not read back from the thread state: that puts
            // the thread state's load and a store's reload off the way to the caller's next
            // instruction. Code that a finaliser of the release runs leaves ts->frame as it
            // found it. A frame that something still holds gets the offset of its return
            // (lasti_ptr).
#define RELEASE_RETURNED_FRAME()                                                              \
    do {                                                                                      \
        ZvFrameInstance* ended_ = f;                                                          \
        f = ended_->f_back;                                                                   \
        zv::release_frame_raised<true>(ended_, [&] { ended_->f_lasti = static_cast<int>(lasti_ptr - first_instr); }); \
        --tstate->recursion_level;                                                            \
    } while (0)
            FAST_TARGET(RETURN_TOP) {
                // f_lasti is stored before anything can see the frame: blocks to unwind,
                // values to release, and in exit_frame hooks, the end of the invocation and
                // a frame that something still holds.
                if (RETURNS_TO_CALLER(1)) [[likely]] {
                    // The end of a call that the loop ran itself, with no block to unwind,
                    // no value left and nothing to report or to clear at its exit: the
                    // value goes straight to the caller's stack.
                    x = POP();
                    tstate->frame = f->f_back;
                    goto return_to_caller;
                }
                retval = POP();
                why = UNWIND_RETURN;
                if (f->f_block_count > 0) {
                    SYNC_LASTI();
                    goto unwind;
                }
                // No block to unwind: the frame is left at once.
                if (stack_pointer != f->f_stack_base) [[unlikely]] {
                    SYNC_LASTI();
                    while (STACK_LEVEL() > 0) {
                        v = POP();
                        Zv_XDECREF(v);
                    }
                }
                goto exit_frame;
            }

            TARGET(YIELD_TOP) {
                retval = POP();
                f->f_saved_top = stack_pointer;
                why = UNWIND_YIELD;
                swap_exc_state(tstate, f);
                goto exit_frame;
            }

            TARGET(WITH_EXIT) {
                ZvObject* exit_func = POP();
                u = TOP();
                if (u == Zv_None) {
                    x = ZvObject_CallFunctionObjArgs(exit_func, Zv_None, Zv_None, Zv_None, nullptr);
                } else if (ZvLong_Check(u)) {
                    x = ZvObject_CallFunctionObjArgs(exit_func, Zv_None, Zv_None, Zv_None, nullptr);
                } else {
                    v = SECOND();
                    w = THIRD();
                    x = ZvObject_CallFunctionObjArgs(exit_func, u, v ? v : Zv_None, w ? w : Zv_None, nullptr);
                }
                Zv_DECREF(exit_func);
                if (x == nullptr) goto on_error;
                if (u != Zv_None && !ZvLong_Check(u)) {
                    err = ZvObject_IsTrue(x);
                    Zv_DECREF(x);
                    if (err < 0) goto on_error;
                    if (err > 0) {
                        // The exit function silenced the exception: the int tells
                        // FINALLY_DONE to drop it and restore the handled one.
                        x = ZvLong_FromLong(UNWIND_SILENCED);
                        if (x == nullptr) goto on_error;
                        for (int i = 0; i < 3; i++) {
                            v = POP();
                            Zv_XDECREF(v);
                        }
                        PUSH(x);
                    }
                } else {
                    Zv_DECREF(x);
                }
                PREDICT(FINALLY_DONE);
                DISPATCH();
            }

            TARGET(FINALLY_DONE) {
            PRED_FINALLY_DONE:
                v = POP();
                if (ZvLong_Check(v)) {
                    why = static_cast<int>(ZvLong_AsLong(v));
                    if (why == UNWIND_RETURN || why == UNWIND_CONTINUE) retval = POP();
                    if (why == UNWIND_SILENCED) {
                        ZvFrameBlock* b = ZvFrame_BlockPop(f);
                        if (b->kind != HANDLER_BLOCK) {
                            ZvErr_SetString(ZvExc_SystemError, "popped block is not an except handler");
                            why = UNWIND_EXCEPTION;
                        } else {
                            restore_handled(tstate, stack_pointer, f->f_stack_base, b->level);
                            why = UNWIND_NONE;
                        }
                    }
                    Zv_DECREF(v);
                    if (why == UNWIND_NONE) DISPATCH();
                    if (why == UNWIND_EXCEPTION) goto on_error;
                    goto unwind;
                }
                if (is_exception_class(v)) {
                    w = POP();
                    u = POP();
                    ZvErr_Restore(v, w, u);
                    why = UNWIND_RERAISE;
                    goto on_error;
                }
                if (v == Zv_None) {
                    Zv_DECREF(v);
                    DISPATCH();
                }
                ZvErr_SetString(ZvExc_SystemError, "'finally' pops bad exception");
                Zv_DECREF(v);
                why = UNWIND_EXCEPTION;
                goto on_error;
            }

            TARGET(RAISE_VARARGS) {
                v = w = nullptr;
                switch (oparg) {
                    case 2:
                        v = POP();  // cause
                        [[fallthrough]];
                    case 1:
                        w = POP();  // exc
                        [[fallthrough]];
                    case 0:
                        why = do_raise(w, v);
                        break;
                    default:
                        ZvErr_SetString(ZvExc_SystemError, "bad RAISE_VARARGS oparg");
                        why = UNWIND_EXCEPTION;
                        break;
                }
                goto on_error;
            }

            // ---- Calls, functions, classes, imports and display --------------------------
            TARGET(CALL) {
            plain_call:
                // Positional values only, to a plain function or a bound method of one that
                // the fast path can bind: the loop runs the callee's frame itself.
                if (oparg <= 0xff) {
                    // pfunc is stack_pointer - oparg - 1.
                    ZvObject** pfunc = stack_pointer + ~static_cast<Zv_ssize_t>(oparg);
                    ZvObject* func = *pfunc;
                    if (ZvFunction_Check(func)) [[likely]] {
                        auto* fn = reinterpret_cast<ZvFunctionInstance*>(func);
                        if (f->f_block_count > kLoopCallFirstBlock) goto general_call;
                        // Most calls give every parameter: that frame is filled without the
                        // defaults' test.
                        if (code_loop_argcount(reinterpret_cast<ZvCodeInstance*>(fn->code)) == oparg) [[likely]]
                            callee = loop_call_frame<true>(tstate, f, fn, pfunc + 1, oparg);
                        else if (loop_callable(fn, oparg))
                            callee = loop_call_frame_with_defaults(tstate, f, fn, pfunc + 1, oparg);
                        else
                            goto general_call;
                        if (callee == nullptr) goto general_call_failed;
                        // The function stays on the stack until the call is over.
                        stack_pointer = pfunc + 1;
                    } else if (ZvCFunction_Check(func)) {
                        // A builtin function: its own path, without the tests for others.
                        x = call_cfunction(pfunc, oparg);
                        stack_pointer = pfunc;
                        PUSH(x);
                        if (x != nullptr) DISPATCH();
                        STACKADJ(-1);
                        goto on_error;
                    } else if (f->f_block_count <= kLoopCallFirstBlock && ZvMethod_Check(func) &&
                               ZvMethod_GET_SELF(func) != nullptr &&
                               ZvFunction_Check(ZvMethod_GET_FUNCTION(func)) &&
                               loop_callable(reinterpret_cast<ZvFunctionInstance*>(ZvMethod_GET_FUNCTION(func)),
                                             oparg + 1)) {
                        // The method's self takes the callable's place as the first value;
                        // the function is held in the entry that self leaves.
                        ZvObject *self, *mfunc;
                        zv::method_unbind(func, &mfunc, &self);
                        *pfunc = self;
                        callee = loop_call_frame(tstate, f, reinterpret_cast<ZvFunctionInstance*>(mfunc), pfunc,
                                                 oparg + 1);
                        if (callee == nullptr) {
                            stack_pointer = pfunc + oparg + 1;
                            Zv_DECREF(mfunc);
                            goto general_call_failed;
                        }
                        *pfunc = mfunc;
                        stack_pointer = pfunc + 1;
                    } else {
                        goto general_call;
                    }
                    goto enter_callee;
                }
                goto general_call;
            enter_callee: {
                    // The frame of a call the loop runs itself is in callee, the callable's
                    // entry at stack_pointer - 1.
                    new (loop_call_state(f)) LoopCallState{stack_pointer, next_instr};
                    // The entry steps of a new invocation, in the same order.
                    ZvThreadState* const ts = tstate;
                    // The loop runs the callee in this same C frame: only the level counts.
                    if (++ts->recursion_level > _Zv_CheckRecursionLimit && _Zv_CheckRecursiveCall("")) {
                        release_frame<true>(ts, callee);
                        v = POP();
                        Zv_DECREF(v);
                        goto on_error;
                    }
                    f = callee;
                    co = f->f_code;
                    names = co->co_names;
                    consts = co->co_consts;
                    first_instr = zv::code_instructions(co);
                    ts->frame = f;
                    if (ts->hooks_enabled) [[unlikely]] {
                        // The frame's line and offset are set for what the hooks see (the
                        // frame set-up leaves them to this; see loop_call_frame).
                        f->f_lasti = -1;
                        f->f_lineno = co->co_firstlineno;
                        // The new frame has not started (see exit_frame).
                        lasti_ptr = first_instr - 1;
                        if (ts->trace_hook &&
                            call_trace_protected(ts->trace_hook, ts->trace_arg, f, TRACE_EVENT_CALL, Zv_None)) {
                            why = UNWIND_EXCEPTION;
                            goto exit_frame;
                        }
                        if (ts->profile_hook &&
                            call_trace_protected(ts->profile_hook, ts->profile_arg, f, TRACE_EVENT_CALL, Zv_None)) {
                            why = UNWIND_EXCEPTION;
                            goto exit_frame;
                        }
                        next_instr = first_instr + f->f_lasti + 1;
                    } else {
                        // A new frame starts at f_lasti -1.
                        next_instr = first_instr;
                    }
                    // The value stack starts empty (loop_call_frame leaves f_saved_top NULL).
                    stack_pointer = f->f_stack_base;
                    // Ordinary dispatch of the first instruction, as on entry to a new
                    // invocation (f_lasti is stored where it can be seen, see SYNC_LASTI).
                    // Only the periodic point reads lasti_ptr before dispatch sets it.
                    if (!ticker_expired()) FAST_DISPATCH();
                    lasti_ptr = next_instr - 1;
                    goto periodic_point;
                }
            general_call: {
                ZvObject** sp = stack_pointer;
                x = call_function(&sp, oparg);
                stack_pointer = sp;
                PUSH(x);
                if (x != nullptr) DISPATCH();
                STACKADJ(-1);
                goto on_error;
            }
            general_call_failed: {
                // No frame for the callee: everything from the callable upward goes.
                ZvObject** base = stack_pointer - oparg - 1;
                while (stack_pointer > base) {
                    v = POP();
                    Zv_XDECREF(v);
                }
                goto on_error;
            }
            }

            TARGET(CALL_STAR) goto call_star;
            TARGET(CALL_STARSTAR) goto call_star;
            TARGET(CALL_STAR_STARSTAR) call_star: {
                ZvObject** sp = stack_pointer;
                x = ext_do_call(&sp, (opcode - CALL) & 3, oparg & 0xff, (oparg >> 8) & 0xff);
                stack_pointer = sp;
                PUSH(x);
                if (x != nullptr) DISPATCH();
                STACKADJ(-1);
                goto on_error;
            }

            TARGET(NEW_FUNCTION) goto new_function;
            TARGET(NEW_CLOSURE) new_function: {
                int made_why = why;
                ZvObject** sp = stack_pointer;
                x = make_function(sp, opcode, oparg, f->f_globals, &made_why);
                stack_pointer = sp;
                why = made_why;
                if (x == nullptr) goto on_error;
                PUSH(x);
                if (why == UNWIND_NONE) DISPATCH();
                goto on_error;
            }

            TARGET(PUSH_BUILD_CLASS) {
                x = ZvDict_GetItemString(f->f_builtins, "__build_class__");
                if (x == nullptr) {
                    ZvErr_SetString(ZvExc_ImportError, "__build_class__ not found");
                    goto on_error;
                }
                Zv_INCREF(x);
                PUSH(x);
                DISPATCH();
            }

            TARGET(IMPORT_MODULE) {
                w = POP();  // fromlist
                v = TOP();  // level
                x = import_module(f, GETITEM(names, oparg), w, v);
                Zv_DECREF(w);
                Zv_DECREF(v);
                SET_TOP(x);
                if (x != nullptr) DISPATCH();
                STACKADJ(-1);
                goto on_error;
            }

            TARGET(IMPORT_ATTRIBUTE) {
                x = import_from(TOP(), GETITEM(names, oparg));
                if (x == nullptr) goto on_error;
                PUSH(x);
                DISPATCH();
            }

            TARGET(IMPORT_ALL_NAMES) {
                v = POP();
                ZvFrame_FastToLocals(f);
                if (f->f_locals == nullptr) {
                    ZvErr_SetString(ZvExc_SystemError, "no locals found during 'import *'");
                    Zv_DECREF(v);
                    goto on_error;
                }
                err = import_all_from(f->f_locals, v);
                ZvFrame_LocalsToFast(f, 0);
                Zv_DECREF(v);
                if (err == 0) DISPATCH();
                goto on_error;
            }

            TARGET(DISPLAY_VALUE) {
                v = POP();
                err = display_value(v);
                Zv_DECREF(v);
                if (err == 0) DISPATCH();
                goto on_error;
            }

            // ---- Fused sequences -----------------------------------------------------------
            // Each stands at the start of the instructions Zelvan/quicken.hpp names for it,
            // which follow unchanged. On plain operands it does what they do, with their
            // ticks and f_lasti; otherwise it runs its first instruction as that instruction
            // runs (oparg is its argument, next_instr is just after it).
#define FUSED_TARGET(op) \
    TARGET_LABEL(op)     \
    case op:             \
        oparg = NEXTARG();
// The fused operator's result as a new reference in x; on a memory shortage the error step
// takes over at the operator `at`, its operands gone from the stack.
#define FUSED_NEW_RESULT(at)                                                                 \
    do {                                                                                     \
        x = fused_kind == Plain::Int ? int_new_result(fused_ir) : new_float(fused_fr);       \
        if (x == nullptr) {                                                                  \
            lasti_ptr = (at);                                                                \
            goto on_error;                                                                   \
        }                                                                                    \
    } while (0)
// Whether o, which only one holder sees, can take the fused result in place (o is an
// operand of the fused operator, so an exact int or float).
#define FUSED_RESULT_FITS(o)                                                                 \
    (Zv_REFCNT(o) == 1 &&                                                                    \
     (fused_kind == Plain::Int ? int_takes_value(fused_ir) : Zv_TYPE(o) == &ZvFloat_Type))
#define FUSED_RESULT_INTO(o)                                                                 \
    do {                                                                                     \
        if (fused_kind == Plain::Int) int_set_value(o, fused_ir);                            \
        else reinterpret_cast<ZvFloatInstance*>(o)->value = fused_fr;                        \
    } while (0)
// The end of a fused run that stores its result into the local of oparg, whose old value
// v is an operand: in place when the local holds the only reference to it, else a new
// result (a memory shortage is the operator's at `at`, its operands gone); the run is
// `size` bytes after the argument.
#define FUSED_RESULT_TO_LOCAL(at, size)                                                      \
    do {                                                                                     \
        if (FUSED_RESULT_FITS(v)) {                                                          \
            FUSED_RESULT_INTO(v);                                                            \
        } else {                                                                             \
            FUSED_NEW_RESULT(at);                                                            \
            GETLOCAL(oparg) = x;                                                             \
            number_release(v);                                                               \
        }                                                                                    \
        next_instr += (size);                                                                \
        FAST_DISPATCH();                                                                     \
    } while (0)
// The end of a fused run whose operator (at next_instr) has the stack's top as its left
// operand v, with the result in fused_kind: when nothing else holds v, it takes the result;
// else a float result can go into the float of the local the next SET_LOCAL overwrites
// (FLOAT_INTO_STORED_LOCAL), with that store; else the result is new. Each handler has its
// own copy, so that these tests are told apart per handler (and fold where the kind is
// known) instead of meeting in one shared tail.
#define TOP_OPERATOR_RESULT()                                                                \
    do {                                                                                     \
        v = TOP();                                                                           \
        if (FUSED_RESULT_FITS(v)) {                                                          \
            FUSED_RESULT_INTO(v);                                                            \
        } else if (fused_kind == Plain::Float && FLOAT_INTO_STORED_LOCAL(next_instr + 1)) {  \
            ticker_take(1);                                                                  \
            reinterpret_cast<ZvFloatInstance*>(u)->value = fused_fr;                         \
            STACKADJ(-1);                                                                    \
            number_release(v);                                                               \
            next_instr += 4;                                                                 \
            FAST_DISPATCH();                                                                 \
        } else {                                                                             \
            x = fused_kind == Plain::Int ? int_new_result(fused_ir) : new_float(fused_fr);   \
            if (x == nullptr) {                                                              \
                STACKADJ(-1);                                                                \
                number_release(v);                                                           \
                lasti_ptr = next_instr;                                                      \
                goto on_error;                                                               \
            }                                                                                \
            number_release(v);                                                               \
            SET_TOP(x);                                                                      \
        }                                                                                    \
        lasti_ptr = next_instr;                                                              \
        next_instr += 1;                                                                     \
        DISPATCH();                                                                          \
    } while (0)
// Whether the local and w, the operands of the operator of a FUSED_LOCAL_ sequence, give a
// plain result (v is the local).
#define FUSED_PLAIN_OPERATOR()                                                               \
    (v = GETLOCAL(oparg), v != nullptr && w != nullptr &&                                    \
     (fused_kind = plain_operator(next_instr[3], v, w, &fused_ir, &fused_fr)) != Plain::None)
// Whether the local and the int constant of a FUSED_LOCAL_INT_ sequence give a plain int
// result, in fused_ir (v and w are the two operands); op is the operator's opcode, or one
// of its kind when the sequence's opcode tells the kind.
#define FUSED_LOCAL_INT_VALUE_OF(op)                                                         \
    (w = GETITEM(consts, load_arg(next_instr + 1)), v = GETLOCAL(oparg),                     \
     v != nullptr && is_one_digit_int(v) &&                                                  \
     int_operator_value((op), one_digit_value(as_long(v)), one_digit_value(as_long(w)), &fused_ir))

            // The constant is an int of one digit: only the local needs a look. Each handler
            // goes on at the general step with its result, or at the plain one without.
#define FUSED_LOCAL_INT_HANDLER(name, op, result, other)                                     \
    FUSED_TARGET(name) {                                                                     \
        if (FUSED_LOCAL_INT_VALUE_OF(op)) {                                                  \
            fused_kind = Plain::Int;                                                         \
            goto result;                                                                     \
        }                                                                                    \
        goto other;                                                                          \
    }
            // A sum or difference in the range of the shared small ints is pushed here: it
            // cannot fail, and the operator's f_lasti is wanted only at the periodic point.
            // The value stays in a register on that path.
#define FUSED_LOCAL_INT_PUSH_HANDLER(name, op)                                               \
    FUSED_TARGET(name) {                                                                     \
        w = GETITEM(consts, load_arg(next_instr + 1));                                       \
        v = GETLOCAL(oparg);                                                                 \
        if (long r_; v != nullptr && is_one_digit_int(v) &&                                  \
                     int_operator_value((op), one_digit_value(as_long(v)), one_digit_value(as_long(w)), &r_)) { \
            if (is_small_value(r_)) {                                                        \
                PUSH(get_small_int(r_));                                                     \
                next_instr += 4;                                                             \
                if (!ticker_expired()) FAST_DISPATCH();                                      \
                lasti_ptr = next_instr - 1;                                                  \
                goto periodic_point;                                                         \
            }                                                                                \
            fused_ir = r_;                                                                   \
            fused_kind = Plain::Int;                                                         \
            goto local_operator_result;                                                      \
        }                                                                                    \
        goto local_operator;                                                                 \
    }
            FUSED_LOCAL_INT_PUSH_HANDLER(FUSED_LOCAL_INT_ADD, BIN_ADD)
            FUSED_LOCAL_INT_PUSH_HANDLER(FUSED_LOCAL_INT_SUB, BIN_SUB)
#undef FUSED_LOCAL_INT_PUSH_HANDLER
            FUSED_LOCAL_INT_HANDLER(FUSED_LOCAL_INT_OPERATOR, next_instr[3], local_operator_result, local_operator)
            FUSED_LOCAL_INT_HANDLER(FUSED_LOCAL_INT_STORE_ADD, BIN_ADD, local_store_result, local_store)
            FUSED_LOCAL_INT_HANDLER(FUSED_LOCAL_INT_STORE, next_instr[3], local_store_result, local_store)
#undef FUSED_LOCAL_INT_HANDLER
            // A loop counter's step (i += c or i -= c) and the JUMP_TO back to the loop's test
            // of it (i < n on a branch, c and n ints of one digit): when the local is an int
            // of one digit and neither the operator's tick nor the jump's leaves the periodic
            // point due, the new value goes into the local and the test is made on it in the
            // register, without the jump's and the test's dispatches; the branch goes on past
            // the test or to its target. how is the comparison, taken is whether its outcome
            // takes the branch, step the constant's sign.
#define FUSED_LOCAL_INT_STEP_HANDLER(name, step, how, taken)                                 \
    FUSED_TARGET(name) {                                                                     \
        v = GETLOCAL(oparg);                                                                 \
        if (v != nullptr && is_one_digit_int(v) && __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) > 1) [[likely]] { \
            long r_ = one_digit_value(as_long(v)) +                                          \
                      (step) * one_digit_value(as_long(GETITEM(consts, load_arg(next_instr + 1)))); \
            if (Zv_REFCNT(v) == 1 && int_takes_value(r_)) [[likely]] {                       \
                int_set_value(v, r_);                                                        \
            } else {                                                                         \
                x = int_new_result(r_);                                                      \
                if (x == nullptr) {                                                          \
                    lasti_ptr = next_instr + 3;                                              \
                    goto on_error;                                                           \
                }                                                                            \
                GETLOCAL(oparg) = x;                                                         \
                int_release(v);                                                              \
            }                                                                                \
            ticker_take(2);                                                                  \
            const unsigned char* test_ = first_instr + load_arg(next_instr + 8);             \
            if (ordered((how), r_, one_digit_value(as_long(GETITEM(consts, load_arg(test_ + 4))))) == (taken)) \
                JUMPTO(load_arg(test_ + 10));                                                \
            else                                                                             \
                next_instr = test_ + 12;                                                     \
            FAST_DISPATCH();                                                                 \
        }                                                                                    \
        w = GETITEM(consts, load_arg(next_instr + 1));                                       \
        goto local_store;                                                                    \
    }
            FUSED_LOCAL_INT_STEP_HANDLER(FUSED_LOCAL_INT_STEP_LESS, 1, ZV_CMP_LESS, false)
            FUSED_LOCAL_INT_STEP_HANDLER(FUSED_LOCAL_INT_STEP_BRANCH, (kOperatorKinds.of[next_instr[3]] == OPERATOR_ADD ? 1 : -1),
                                         load_arg(test_ + 7), test_[9] == BRANCH_IF_TRUE)
#undef FUSED_LOCAL_INT_STEP_HANDLER
            // A branch on a local's truth (`while k:`), read without a push: True and False
            // branch as the branch's fast path does, an int, list, tuple or None with the
            // branch's tick.
            FUSED_TARGET(FUSED_LOCAL_TRUTH_BRANCH) {
                v = GETLOCAL(oparg);
                if (v != nullptr) {
                    bool jumps_on_true = next_instr[0] == BRANCH_IF_TRUE;
                    if (v == Zv_True || v == Zv_False) {
                        if ((v == Zv_True) == jumps_on_true) JUMPTO(load_arg(next_instr + 1));
                        else next_instr += 3;
                        FAST_DISPATCH();
                    }
                    if ((err = plain_truth(v)) >= 0) {
                        lasti_ptr = next_instr;
                        if ((err > 0) == jumps_on_true) JUMPTO(load_arg(next_instr + 1));
                        else next_instr += 3;
                        DISPATCH();
                    }
                }
                goto plain_push_local;
            }
            FUSED_TARGET(FUSED_LOCAL_CONST_OPERATOR) {
                w = GETITEM(consts, load_arg(next_instr + 1));
                goto local_operator;
            }
            // The operator variants: the same steps with the operator known.
#define FUSED_LOCAL_LOCAL_VARIANT(name, op)                                                  \
    FUSED_TARGET(name) {                                                                     \
        w = GETLOCAL(load_arg(next_instr + 1));                                              \
        v = GETLOCAL(oparg);                                                                 \
        if (v != nullptr && w != nullptr &&                                                  \
            (fused_kind = plain_operator((op), v, w, &fused_ir, &fused_fr)) != Plain::None)  \
            goto local_operator_result;                                                      \
        goto plain_push_local;                                                               \
    }
            FUSED_LOCAL_LOCAL_VARIANT(FUSED_LOCAL_LOCAL_ADD, BIN_ADD)
            FUSED_LOCAL_LOCAL_VARIANT(FUSED_LOCAL_LOCAL_SUB, BIN_SUB)
            FUSED_LOCAL_LOCAL_VARIANT(FUSED_LOCAL_LOCAL_MUL, BIN_MUL)
#undef FUSED_LOCAL_LOCAL_VARIANT
            FUSED_TARGET(FUSED_LOCAL_LOCAL_OPERATOR) {
                w = GETLOCAL(load_arg(next_instr + 1));
            local_operator:
                if (FUSED_PLAIN_OPERATOR()) {
                local_operator_result:
                    FUSED_NEW_RESULT(next_instr + 3);
                    PUSH(x);
                    lasti_ptr = next_instr + 3;
                    next_instr += 4;
                    DISPATCH();
                }
                goto plain_push_local;
            }

            FUSED_TARGET(FUSED_LOCAL_CONST_STORE) {
                w = GETITEM(consts, load_arg(next_instr + 1));
                goto local_store;
            }
            FUSED_TARGET(FUSED_LOCAL_LOCAL_STORE) {
                w = GETLOCAL(load_arg(next_instr + 1));
            local_store:
                if (FUSED_PLAIN_OPERATOR()) {
                local_store_result:
                    if (ticker_expired()) {
                        // The periodic point comes between the operator and the store.
                        FUSED_NEW_RESULT(next_instr + 3);
                        PUSH(x);
                        lasti_ptr = next_instr + 3;
                        next_instr += 4;
                        goto periodic_point;
                    }
                    FUSED_RESULT_TO_LOCAL(next_instr + 3, 7);
                }
                goto plain_push_local;
            }

            FUSED_TARGET(FUSED_TOP_ACCUMULATE_CONST) {
                u = GETITEM(consts, load_arg(next_instr + 1));
                goto top_accumulate;
            }
            FUSED_TARGET(FUSED_TOP_ACCUMULATE) {
                u = GETLOCAL(load_arg(next_instr + 1));
            top_accumulate:
                // The stack's top op2 (b op1 c), without the inner result: the first
                // operator's tick is taken here when it leaves the periodic point undue.
                w = GETLOCAL(oparg);
                if (w != nullptr && u != nullptr && __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) > 0 &&
                    (fused_kind = plain_accumulate(next_instr[3], next_instr[4], TOP(), w, u, &fused_ir, &fused_fr)) !=
                        Plain::None) {
                    ticker_take(1);
                    next_instr += 4;
                    TOP_OPERATOR_RESULT();
                }
                w = u;
                goto local_operator;
            }

            FUSED_TARGET(FUSED_LOCAL_ACCUMULATE_CONST) {
                u = GETITEM(consts, load_arg(next_instr + 4));
                goto local_accumulate;
            }
            FUSED_TARGET(FUSED_LOCAL_ACCUMULATE) {
                u = GETLOCAL(load_arg(next_instr + 4));
            local_accumulate:
                // a = a op2 (b op1 c) on plain operands, without the inner result: the two
                // operators' ticks are taken here when neither leaves the periodic point due
                // (it would come between the second and the store).
                v = GETLOCAL(oparg);
                w = GETLOCAL(load_arg(next_instr + 1));
                if (v != nullptr && w != nullptr && u != nullptr && __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) > 1 &&
                    (fused_kind = plain_accumulate(next_instr[6], next_instr[7], v, w, u, &fused_ir, &fused_fr)) !=
                        Plain::None) {
                    ticker_take(2);
                    // A memory shortage is the second operator's.
                    FUSED_RESULT_TO_LOCAL(next_instr + 7, 11);
                }
                goto plain_push_local;
            }

            // a += b op c with c an int of one digit and op known from the opcode (one handler
            // for the four, the operator's kind read from kAccumulateKinds): when a and b are
            // ints of one digit, only their one test is made, and c's value is read without
            // one. Anything else takes the steps above.
            TARGET_LABEL(FUSED_ACCUMULATE_INT_ADD)
            case FUSED_ACCUMULATE_INT_ADD: case FUSED_ACCUMULATE_INT_SUB: case FUSED_ACCUMULATE_INT_MUL:
            case FUSED_ACCUMULATE_INT_AND: {
                oparg = NEXTARG();
                v = GETLOCAL(oparg);
                w = GETLOCAL(load_arg(next_instr + 1));
                if (long a, b; v != nullptr && w != nullptr && small_int_operands(v, w, &a, &b) &&
                               __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) > 1) {
                    constexpr auto base = static_cast<unsigned long>(ZV_LONG_BASE);
                    // int_kind_value sets i for each of the four kinds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
                    long i;
                    int_kind_value(kAccumulateKinds[next_instr[-3] - FUSED_ACCUMULATE_INT_ADD], b,
                                   one_digit_value(as_long(GETITEM(consts, load_arg(next_instr + 4)))), &i);
                    // The inner result takes part as the int of one digit it would be.
                    if (static_cast<unsigned long>(i) + (base - 1) < 2 * base - 1) [[likely]] {
                        fused_kind = Plain::Int;
                        fused_ir = a + i;
                        ticker_take(2);
                        FUSED_RESULT_TO_LOCAL(next_instr + 7, 11);
                    }
                }
#pragma GCC diagnostic pop
                u = GETITEM(consts, load_arg(next_instr + 4));
                goto local_accumulate;
            }

            // An ordering comparison with an int of one digit; how is the comparison's
            // argument, or the one the sequence's opcode tells. The branch's sense is
            // tested before the comparison, so that each sense branches on the comparison
            // itself instead of on a truth value set from it.
#define FUSED_LOCAL_INT_BRANCH_HANDLER(name, how)                                            \
    FUSED_TARGET(name) {                                                                     \
        w = GETITEM(consts, load_arg(next_instr + 1));                                       \
        v = GETLOCAL(oparg);                                                                 \
        if (v != nullptr && is_one_digit_int(v)) {                                           \
            long a_ = one_digit_value(as_long(v)), b_ = one_digit_value(as_long(w));         \
            if (next_instr[6] == BRANCH_IF_FALSE) {                                          \
                if (ordered((how), a_, b_)) next_instr += 9;                                 \
                else JUMPTO(load_arg(next_instr + 7));                                       \
            } else if (ordered((how), a_, b_)) {                                             \
                JUMPTO(load_arg(next_instr + 7));                                            \
            } else {                                                                         \
                next_instr += 9;                                                             \
            }                                                                                \
            FAST_DISPATCH();                                                                 \
        }                                                                                    \
        goto local_branch;                                                                   \
    }
            FUSED_LOCAL_INT_BRANCH_HANDLER(FUSED_LOCAL_INT_LESS, ZV_CMP_LESS)
            FUSED_LOCAL_INT_BRANCH_HANDLER(FUSED_LOCAL_INT_BRANCH, load_arg(next_instr + 4))
#undef FUSED_LOCAL_INT_BRANCH_HANDLER
            FUSED_TARGET(FUSED_LOCAL_INT_LESS_RETURN) {
                // FUSED_LOCAL_INT_LESS on BRANCH_IF_FALSE, whose way on is a return of a
                // local (FUSED_LOCAL_RETURN, entered here without its dispatch: neither
                // takes a tick).
                w = GETITEM(consts, load_arg(next_instr + 1));
                v = GETLOCAL(oparg);
                if (long a, b; local_digit_operands(v, w, &a, &b)) {
                    if (a < b) {
                        oparg = load_arg(next_instr + 10);
                        next_instr += 12;
                        goto local_return;
                    }
                    JUMPTO(load_arg(next_instr + 7));
                    FAST_DISPATCH();
                }
                goto local_branch;
            }
            FUSED_TARGET(FUSED_LOCAL_CONST_BRANCH) {
                w = GETITEM(consts, load_arg(next_instr + 1));
                goto local_branch;
            }
            FUSED_TARGET(FUSED_LOCAL_LOCAL_BRANCH) {
                w = GETLOCAL(load_arg(next_instr + 1));
            local_branch:
                v = GETLOCAL(oparg);
                if (v != nullptr && w != nullptr && (err = plain_compare(load_arg(next_instr + 4), v, w)) >= 0) {
                    // COMPARE takes the branch on such an outcome at once.
                    if (err == (next_instr[6] == BRANCH_IF_TRUE)) JUMPTO(load_arg(next_instr + 7));
                    else next_instr += 9;
                    FAST_DISPATCH();
                }
                goto plain_push_local;
            }

            // The stack's top and an int constant of one digit; op is the operator's opcode,
            // or one of its kind when the sequence's opcode tells the kind.
#define FUSED_INT_HANDLER(name, op)                                                          \
    FUSED_TARGET(name) {                                                                     \
        w = GETITEM(consts, oparg);                                                          \
        v = TOP();                                                                           \
        if (is_one_digit_int(v) &&                                                           \
            int_operator_value((op), one_digit_value(as_long(v)), one_digit_value(as_long(w)), &fused_ir)) { \
            fused_kind = Plain::Int;                                                         \
            TOP_OPERATOR_RESULT();                                                               \
        }                                                                                    \
        goto const_operator;                                                                 \
    }
            FUSED_INT_HANDLER(FUSED_INT_ADD, BIN_ADD)
            FUSED_INT_HANDLER(FUSED_INT_OPERATOR, next_instr[0])
#undef FUSED_INT_HANDLER
            FUSED_TARGET(FUSED_CONST_OPERATOR) {
                w = GETITEM(consts, oparg);
            const_operator:
                fused_kind = plain_operator(next_instr[0], TOP(), w, &fused_ir, &fused_fr);
                if (fused_kind == Plain::None) goto plain_push_const;
                TOP_OPERATOR_RESULT();
            }
#define FUSED_LOCAL_VARIANT(name, op)                                                        \
    FUSED_TARGET(name) {                                                                     \
        w = GETLOCAL(oparg);                                                                 \
        if (w != nullptr &&                                                                  \
            (fused_kind = plain_operator((op), TOP(), w, &fused_ir, &fused_fr)) != Plain::None) \
            TOP_OPERATOR_RESULT();                                                               \
        goto plain_push_local;                                                               \
    }
            FUSED_LOCAL_VARIANT(FUSED_LOCAL_ADD, BIN_ADD)
            FUSED_LOCAL_VARIANT(FUSED_LOCAL_SUB, BIN_SUB)
            FUSED_LOCAL_VARIANT(FUSED_LOCAL_MUL, BIN_MUL)
#undef FUSED_LOCAL_VARIANT
            FUSED_TARGET(FUSED_LOCAL_OPERATOR) {
                w = GETLOCAL(oparg);
                if (w == nullptr ||
                    (fused_kind = plain_operator(next_instr[0], TOP(), w, &fused_ir, &fused_fr)) == Plain::None)
                    goto plain_push_local;
                TOP_OPERATOR_RESULT();
            }

            // t op2= y op1 a[b] with t's value and y on the stack: when the item and y are
            // plain numbers, t's value is a float only the local and the stack hold, and none
            // of the three operations leaves the periodic point due (it would come before
            // the store at the latest), the value goes into t's float, with the three ticks
            // and the store taken here.
            FUSED_TARGET(FUSED_SUBSCRIPT_ACCUMULATE) {
                v = GETLOCAL(oparg);
                w = GETLOCAL(load_arg(next_instr + 1));
                if (v != nullptr && w != nullptr && __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) > 2 &&
                    !_Zv_TracingPossible) {
                    // A list's item at a one-digit index of 0 or more is read here, anything
                    // else by the shared steps.
                    if (ZvList_CheckExact(v) && ZvLong_CheckExact(w) && static_cast<size_t>(Zv_SIZE(w)) <= 1) {
                        long i = one_digit_value(as_long(w));
                        x = static_cast<size_t>(i) < static_cast<size_t>(ZvList_GET_SIZE(v)) ? ZvList_GET_ITEM(v, i)
                                                                                             : nullptr;
                    } else {
                        x = plain_item(v, w);
                    }
                    u = SECOND();
                    if (x != nullptr && u == GETLOCAL(load_arg(next_instr + 7)) && Zv_TYPE(u) == &ZvFloat_Type &&
                        Zv_REFCNT(u) == 2) {
                        ZvObject* y = TOP();
                        // t += y * a[b] on three floats (a dot product) without the tests of
                        // the shared steps: the product first, then the sum, as those give it.
                        if (next_instr[4] == BIN_MUL && next_instr[5] == AUG_ADD && Zv_TYPE(y) == &ZvFloat_Type &&
                            Zv_TYPE(x) == &ZvFloat_Type) {
                            double product = ZvFloat_AS_DOUBLE(y) * ZvFloat_AS_DOUBLE(x);
                            ticker_take(3);
                            reinterpret_cast<ZvFloatInstance*>(u)->value = ZvFloat_AS_DOUBLE(u) + product;
                            u->refcount = 1;
                            STACKADJ(-2);
                            float_release(y);
                            next_instr += 9;
                            FAST_DISPATCH();
                        }
                        if (plain_accumulate(next_instr[4], next_instr[5], u, y, x, &fused_ir, &fused_fr) ==
                            Plain::Float) {
                            ticker_take(3);
                            reinterpret_cast<ZvFloatInstance*>(u)->value = fused_fr;
                            u->refcount = 1;
                            STACKADJ(-2);
                            number_release(y);
                            next_instr += 9;
                            FAST_DISPATCH();
                        }
                    }
                }
                goto local_local_subscript;
            }
            FUSED_TARGET(FUSED_LOCAL_LOCAL_SUBSCRIPT) {
                v = GETLOCAL(oparg);
                w = GETLOCAL(load_arg(next_instr + 1));
            local_local_subscript:
                if (v != nullptr && w != nullptr) {
                    if ((x = plain_item(v, w)) != nullptr) {
                        Zv_INCREF(x);
                        PUSH(x);
                        lasti_ptr = next_instr + 3;
                        next_instr += 4;
                        DISPATCH();
                    }
                }
                goto plain_push_local;
            }
            FUSED_TARGET(FUSED_LOCAL_CONST_SUBSCRIPT) {
                // a[c] with a constant key, as a[b] of two locals.
                v = GETLOCAL(oparg);
                w = GETITEM(consts, load_arg(next_instr + 1));
                goto local_local_subscript;
            }

            // s[a:b] = t[c:d] (or t[c:d:e]) with s and t exact lists in locals, bounds that
            // are None or one-digit ints (see plain_slice), a step of 1 for s and as many
            // items on each side: the items go straight from t into s when nothing could
            // see the temporary list go between them (list_copy_slice_quietly), and none of
            // the instructions leaves the periodic point due; their ticks are taken here,
            // the store's as it dispatches. The bounds keep co_code's opcodes there.
            FUSED_TARGET(FUSED_SLICE_COPY) {
                v = GETLOCAL(oparg);
                if (v != nullptr && ZvList_CheckExact(v)) {
                    const auto* code = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(co->co_code));
                    Zv_ssize_t from, from_step, n, to, to_step, to_n;
                    int ticks = 0;
                    const unsigned char* p =
                        plain_slice(code + INSTR_OFFSET(), consts, fastlocals, Zv_SIZE(v), &from, &from_step, &n, &ticks);
                    if (p != nullptr && (w = GETLOCAL(load_arg(p + 1))) != nullptr && ZvList_CheckExact(w) &&
                        (p = plain_slice(p + 3, consts, fastlocals, Zv_SIZE(w), &to, &to_step, &to_n, &ticks)) != nullptr &&
                        to_step == 1 && to_n == n && __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) >= ticks - 1 &&
                        zv::list_copy_slice_quietly(w, to, v, from, from_step, n)) {
                        ticker_take(ticks - 1);
                        next_instr = first_instr + (p - code);
                        lasti_ptr = next_instr - 1;
                        DISPATCH();
                    }
                }
                goto plain_push_local;
            }

            // o.n op p.m or o.n op b, where both operands are plain: nothing is pushed for the
            // operands. The loads' ticks are taken here when they leave the periodic point
            // undue, the operator's by its dispatch; when the SET_LOCAL that follows stores
            // into a local whose float nobody else holds, the result goes into it and that
            // tick is taken here too. right is the right operand, left the attribute of o (the
            // local in v), offset the operator's offset from next_instr.
#define FUSED_ATTRIBUTE_OPERANDS_RUN(right, left, offset, loads)                             \
    do {                                                                                     \
        v = GETLOCAL(oparg);                                                                 \
        if (v != nullptr && (right) != nullptr &&                                            \
            __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) > (loads) - 1 &&                  \
            (v = (left)) != nullptr &&                                                       \
            (fused_kind = plain_operator(next_instr[offset], v, right, &fused_ir, &fused_fr)) != \
                Plain::None) {                                                               \
            const unsigned char* op_ = next_instr + (offset);                                \
            if (fused_kind == Plain::Float && FLOAT_INTO_STORED_LOCAL(op_ + 1) &&            \
                __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) > (loads)) {                  \
                ticker_take((loads) + 1);                                                    \
                reinterpret_cast<ZvFloatInstance*>(u)->value = fused_fr;                     \
                next_instr = op_ + 4;                                                        \
                FAST_DISPATCH();                                                             \
            }                                                                                \
            ticker_take(loads);                                                              \
            FUSED_NEW_RESULT(op_);                                                           \
            PUSH(x);                                                                         \
            lasti_ptr = op_;                                                                 \
            next_instr = op_ + 1;                                                            \
            DISPATCH();                                                                      \
        }                                                                                    \
        goto local_attribute;                                                                \
    } while (0)
            FUSED_TARGET(FUSED_LOCAL_ATTRIBUTE_PAIR) {
                // PUSH_LOCAL o; GET_ATTRIBUTE n; PUSH_LOCAL p; GET_ATTRIBUTE m; operator; both
                // attributes are read at once (x holds o.n until the operator runs).
                v = GETLOCAL(oparg);
                w = GETLOCAL(load_arg(next_instr + 4));
                if (v != nullptr && w != nullptr) {
                    AttrPair pair = cached_attribute_pair(co, v, load_arg(next_instr + 1), w,
                                                          load_arg(next_instr + 7));
                    x = pair.left;
                    w = pair.right;
                }
                FUSED_ATTRIBUTE_OPERANDS_RUN(w, x, 9, 2);
            }
            FUSED_TARGET(FUSED_LOCAL_ATTRIBUTE_LOCAL) {
                // PUSH_LOCAL o; GET_ATTRIBUTE n; PUSH_LOCAL b; operator
                w = GETLOCAL(load_arg(next_instr + 4));
                FUSED_ATTRIBUTE_OPERANDS_RUN(w, cached_attribute(co, v, load_arg(next_instr + 1)), 6, 1);
            }
#undef FUSED_ATTRIBUTE_OPERANDS_RUN

            FUSED_TARGET(FUSED_LOCAL_ATTRIBUTE_OPERATOR) {
                // The attribute is the right operand of the operator that follows, with the
                // left one on the stack: the load's tick is taken here when it leaves the
                // periodic point undue, and the attribute is never pushed.
                v = GETLOCAL(oparg);
                if (v != nullptr && __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) > 0 &&
                    (w = cached_attribute(co, v, load_arg(next_instr + 1))) != nullptr &&
                    (fused_kind = plain_operator(next_instr[3], TOP(), w, &fused_ir, &fused_fr)) != Plain::None) {
                    ticker_take(1);
                    next_instr += 3;
                    TOP_OPERATOR_RESULT();
                }
                goto local_attribute;
            }

            FUSED_TARGET(FUSED_LOCAL_ATTRIBUTE) {
            local_attribute:
                v = GETLOCAL(oparg);
                if (v != nullptr && (x = cached_attribute(co, v, load_arg(next_instr + 1))) != nullptr) {
                    Zv_INCREF(x);
                    PUSH(x);
                    lasti_ptr = next_instr;
                    next_instr += 3;
                    DISPATCH();
                }
                goto plain_push_local;
            }

            FUSED_TARGET(FUSED_LOCAL_ATTRIBUTE_TEST) {
                // o.n is c (or is not), or o.n itself when it is True or False, and a branch
                // on the outcome: the attribute is tested where the cache finds it, without
                // the references the stack would take and give back while nothing else runs.
                // The attribute's tick is the only one the plain instructions take (COMPARE
                // branches at once on an identity, the branch at once on a bool), and their
                // periodic point comes right after it: a countdown that would reach it runs
                // them.
                v = GETLOCAL(oparg);
                if (v != nullptr && __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) > 0 &&
                    (x = cached_attribute(co, v, load_arg(next_instr + 1))) != nullptr) {
                    const unsigned char* branch = next_instr + 3;
                    bool yes;
                    if (*branch == PUSH_CONST) {
                        yes = (x == GETITEM(consts, load_arg(branch + 1))) == (load_arg(branch + 4) == kCompareIs);
                        branch += 6;
                    } else if (x == Zv_True || x == Zv_False) {
                        yes = x == Zv_True;
                    } else {
                        goto plain_push_local;
                    }
                    ticker_take(1);
                    if (yes == (*branch == BRANCH_IF_TRUE)) JUMPTO(load_arg(branch + 1));
                    else next_instr = branch + 3;
                    FAST_DISPATCH();
                }
                goto plain_push_local;
            }

            // o.n op2= b op1 c, where o.n is a float that only o's instance dict holds: it
            // takes the result in place, which leaves the store nothing to do. The ticks of the
            // loads and the two operators are taken here, when none of them leaves the periodic
            // point due, and the store's as it dispatches; nothing else can see the steps
            // between. extra is what an attribute load in the operator run adds (0 or 3 bytes).
#define FUSED_AUG_ATTRIBUTE_RUN(extra)                                                       \
    do {                                                                                     \
        v = GETLOCAL(oparg);                                                                 \
        w = GETLOCAL(load_arg(next_instr + 5));                                              \
        if (ZvObject** slot_; v != nullptr && w != nullptr && u != nullptr &&                \
                              __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) > 2 + (extra) / 3 && \
                              (slot_ = lone_float_attribute(co, v, load_arg(next_instr + 2))) != nullptr && \
                              plain_accumulate(next_instr[10 + (extra)], next_instr[11 + (extra)], *slot_, w, u, \
                                               &fused_ir, &fused_fr) == Plain::Float) {      \
            ticker_take(3 + (extra) / 3);                                                    \
            reinterpret_cast<ZvFloatInstance*>(*slot_)->value = fused_fr;                    \
            lasti_ptr = next_instr + 13 + (extra);                                           \
            next_instr += 16 + (extra);                                                      \
            DISPATCH();                                                                      \
        }                                                                                    \
        goto local_copy_attribute;                                                           \
    } while (0)
            FUSED_TARGET(FUSED_AUG_ATTRIBUTE_CONST) {
                u = GETITEM(consts, load_arg(next_instr + 8));
                goto aug_attribute;
            }
            FUSED_TARGET(FUSED_AUG_ATTRIBUTE) {
                u = GETLOCAL(load_arg(next_instr + 8));
            aug_attribute:
                FUSED_AUG_ATTRIBUTE_RUN(0);
            }
            // o.n += b * c and o.n -= b * c on floats: the operators are known from the
            // opcode, so the float case is told by the operands' types alone; anything else
            // takes the general steps above.
#define FUSED_AUG_ATTRIBUTE_FLOAT(name, op2)                                                 \
    FUSED_TARGET(name) {                                                                     \
        u = GETLOCAL(load_arg(next_instr + 8));                                              \
        v = GETLOCAL(oparg);                                                                 \
        w = GETLOCAL(load_arg(next_instr + 5));                                              \
        if (ZvObject** slot_; v != nullptr && w != nullptr && u != nullptr &&                \
                              Zv_TYPE(w) == &ZvFloat_Type && Zv_TYPE(u) == &ZvFloat_Type &&  \
                              __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) > 2 &&          \
                              (slot_ = lone_float_attribute(co, v, load_arg(next_instr + 2))) != nullptr) { \
            ticker_take(3);                                                                  \
            auto* target_ = reinterpret_cast<ZvFloatInstance*>(*slot_);                      \
            target_->value = target_->value op2 (ZvFloat_AS_DOUBLE(w) * ZvFloat_AS_DOUBLE(u)); \
            lasti_ptr = next_instr + 13;                                                     \
            next_instr += 16;                                                                \
            DISPATCH();                                                                      \
        }                                                                                    \
        goto aug_attribute;                                                                  \
    }
            FUSED_AUG_ATTRIBUTE_FLOAT(FUSED_AUG_ATTRIBUTE_ADD_MUL, +)
            FUSED_AUG_ATTRIBUTE_FLOAT(FUSED_AUG_ATTRIBUTE_SUB_MUL, -)
#undef FUSED_AUG_ATTRIBUTE_FLOAT
            FUSED_TARGET(FUSED_AUG_ATTRIBUTE_ATTR) {
                // The inner operator's right operand is an attribute of a local: o.n op2= b
                // op1 p.m.
                u = GETLOCAL(load_arg(next_instr + 8));
                if (u != nullptr) u = cached_attribute(co, u, load_arg(next_instr + 11));
                FUSED_AUG_ATTRIBUTE_RUN(3);
            }
#undef FUSED_AUG_ATTRIBUTE_RUN

            FUSED_TARGET(FUSED_LOCAL_COPY_ATTRIBUTE) {
            local_copy_attribute:
                // The object stays on the stack under its attribute (an augmented
                // assignment to the attribute follows).
                v = GETLOCAL(oparg);
                if (v != nullptr && (x = cached_attribute(co, v, load_arg(next_instr + 2))) != nullptr) {
                    Zv_INCREF(v);
                    Zv_INCREF(x);
                    PUSH(v);
                    PUSH(x);
                    lasti_ptr = next_instr + 1;
                    next_instr += 4;
                    DISPATCH();
                }
                goto plain_push_local;
            }

            FUSED_TARGET(FUSED_LOCAL_LOCAL_PUSH) {
                v = GETLOCAL(oparg);
                w = GETLOCAL(load_arg(next_instr + 1));
                if (v != nullptr && w != nullptr) {
                    Zv_INCREF(v);
                    Zv_INCREF(w);
                    stack_pointer[0] = v;
                    stack_pointer[1] = w;
                    STACKADJ(2);
                    next_instr += 3;
                    FAST_DISPATCH();
                }
                goto plain_push_local;
            }

            FUSED_TARGET(FUSED_ITERATE_STORE) {
                v = TOP();
                if (Zv_TYPE(v) == &ZvRangeIter_Type) {
                    if (long value; zv::range_iter_step(reinterpret_cast<zv::RangeIter*>(v), &value)) {
                        u = GETLOCAL(load_arg(next_instr + 1));
                        if (u != nullptr && Zv_REFCNT(u) == 1 && is_one_digit_int(u) &&
                            int_takes_value(value)) {
                            // The local held the only reference to the previous item.
                            int_set_value(u, value);
                            next_instr += 3;
                            FAST_DISPATCH();
                        }
                        x = int_new_result(value);
                        if (x == nullptr) goto on_error;
                        goto iterate_store;
                    }
                } else if (Zv_TYPE(v) == &ZvListIter_Type && (x = list_iter_step(v)) != nullptr) {
                    Zv_INCREF(x);
                    goto iterate_store;
                }
                goto PRED_ITERATE_OR_JUMP;
            iterate_store:
                oparg = load_arg(next_instr + 1);
                next_instr += 3;
                SETLOCAL(oparg, x);
                FAST_DISPATCH();
            }

            FUSED_TARGET(FUSED_CALL_ITERATOR) {
                // range() of one to three one-digit ints, iterated at once: the iterator is
                // made from the values without the range object nobody else sees. The
                // call's tick is taken here and the iterator's at its dispatch, so only when
                // the first leaves the periodic point undue; the call's recursion level could
                // not fail either. Anything else is the plain CALL.
                {
                    ZvObject** pfunc = stack_pointer - oparg - 1;
                    long bounds[3];
                    if (*pfunc == reinterpret_cast<ZvObject*>(&ZvRange_Type) &&
                        range_bounds(pfunc + 1, oparg, bounds) &&
                        !tstate->recursion_overflow && tstate->recursion_level < _Zv_CheckRecursionLimit &&
                        __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) > 0) {
                        x = zv::int_range_iter(bounds[0], bounds[1], bounds[2]);
                        if (x == nullptr) goto general_call_failed;
                        ticker_take(1);
                        while (stack_pointer > pfunc) {
                            v = POP();
                            Zv_DECREF(v);
                        }
                        PUSH(x);
                        // On at MAKE_ITERATOR, after its iterator is made.
                        lasti_ptr = next_instr;
                        next_instr += 1;
                        SYNC_LASTI();
                        goto made_iterator;
                    }
                }
                SYNC_LASTI();
                goto plain_call;
            }

            FUSED_TARGET(FUSED_LOCAL_METHOD_CALL) {
                // The receiver's push, and the method call's step that its dispatch would
                // reach at once: the push runs no code and takes no tick.
                v = GETLOCAL(oparg);
                if (v == nullptr) goto plain_push_local;
                Zv_INCREF(v);
                PUSH(v);
                lasti_ptr = next_instr;
                oparg = load_arg(next_instr + 1);
                next_instr += 3;
                goto method_call;
            }

            FUSED_TARGET(FUSED_METHOD_CALL) {
            method_call:
                // A method call with plain values (see quicken): what the receiver's type
                // answered before, a plain function or a method descriptor of exactly that
                // type, is called with the receiver and the values as the bound method
                // would call it, without making the bound method that nothing else sees.
                // The values come from locals, constants, the global cache and the
                // attribute cache, none of which runs code, so the attribute is still
                // loaded first; any other case runs the plain instructions. The attribute
                // and each global or attribute value take their ticks here, the call its
                // own as it dispatches; hooks see the plain instructions.
                v = TOP();
                if (const zv::MethodWay* way; !tstate->hooks_enabled &&
                                              (way = cached_type_way(v, co, oparg)) != nullptr) {
                    // The values' instructions keep co_code's opcodes in the copy.
                    const unsigned char* p = next_instr;
                    ZvObject* values[3];
                    int n = 0;
                    int ticks = 1;
                    // At most three values (see quicken).
                    for (; n < 3 && *p != CALL; n++) {
                        int arg = p[1] | (p[2] << 8);
                        ZvObject* value;
                        if (*p == PUSH_CONST) {
                            value = GETITEM(consts, arg);
                        } else if (*p == PUSH_LOCAL) {
                            value = GETLOCAL(arg);
                            if (value != nullptr && p[3] == GET_ATTRIBUTE) {
                                p += 3;
                                value = cached_attribute(co, value, p[1] | (p[2] << 8));
                                ticks++;
                            }
                        } else {
                            value = cached_global(co, arg, f->f_globals, f->f_builtins);
                            ticks++;
                        }
                        if (value == nullptr) goto method_call_plain;
                        values[n] = value;
                        p += 3;
                    }
                    if (__atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) < ticks) goto method_call_plain;
                    ZvObject* descr = way->descr;
                    const ZvMethodEntry* entry = way->entry;
                    if (entry != nullptr) {
                        if (!((way->counts >> n) & 1)) goto method_call_plain;
                    } else if (!way->function || v == Zv_None || f->f_block_count > kLoopCallFirstBlock ||
                               !loop_callable(reinterpret_cast<ZvFunctionInstance*>(descr), n + 1)) {
                        goto method_call_plain;
                    }
                    ticker_take(ticks);
                    lasti_ptr = p;
                    next_instr = p + 3;
                    SYNC_LASTI();
                    if (entry == nullptr) {
                        for (int i = 0; i < n; i++) {
                            Zv_INCREF(values[i]);
                            PUSH(values[i]);
                        }
                        ZvObject** pfunc = stack_pointer - n - 1;
                        auto* fn = reinterpret_cast<ZvFunctionInstance*>(descr);
                        // Most calls give every parameter (see CALL).
                        if (code_loop_argcount(reinterpret_cast<ZvCodeInstance*>(fn->code)) == n + 1) [[likely]]
                            callee = loop_call_frame<true>(tstate, f, fn, pfunc, n + 1);
                        else
                            callee = loop_call_frame_with_defaults(tstate, f, fn, pfunc, n + 1);
                        if (callee == nullptr) {
                            oparg = n;
                            goto general_call_failed;
                        }
                        // The function holds the receiver's entry until the call is over.
                        Zv_INCREF(descr);
                        *pfunc = descr;
                        stack_pointer = pfunc + 1;
                        goto enter_callee;
                    }
                    // The method gets locals and constants where they were read, without
                    // references of their own: while it runs, nothing can rebind a local of
                    // this frame (only this frame's own instructions and the trace of its
                    // own events do), and the code holds its constants. A global or an
                    // attribute can be rebound by what the method runs: when there is one,
                    // every value is held for the call.
                    bool held = ticks > 1;
                    if (held) {
                        for (int i = 0; i < n; i++) Zv_INCREF(values[i]);
                    }
                    if (way->counts != 0xf)
                        x = entry->function(v, n == 0 ? nullptr : values[0]);
                    else
                        x = zv::vector_function(entry)(v, values, n);
                    if (held) [[unlikely]] {
                        for (int i = 0; i < n; i++) Zv_DECREF(values[i]);
                    }
                    // The result takes the receiver's entry.
                    Zv_DECREF(v);
                    SET_TOP(x);
                    if (x != nullptr) DISPATCH();
                    STACKADJ(-1);
                    goto on_error;
                }
            method_call_plain:
                goto plain_get_attribute;
            }

            FUSED_TARGET(FUSED_LOCAL_SET_ATTRIBUTE) {
                // The receiver's push and SET_ATTRIBUTE's in-place store at once (the push runs
                // no code and takes no tick), without the stack's reference to the receiver,
                // which is taken only while the old value's release runs code that could
                // count it.
                v = GETLOCAL(oparg);
                if (zv::AttrCacheEntry* cache; v != nullptr && (cache = zv::code_attr_cache(co)) != nullptr) {
                    int index = load_arg(next_instr + 1);
                    zv::AttrCacheEntry* c = &cache[index];
                    u = TOP();
                    ZvObject* old;
                    if (Zv_ssize_t offset = attr_plain_offset(c, Zv_TYPE(v), kAttrStore);
                        offset != 0 && attr_cached_store(c, v, offset, u, &old)) {
                        STACKADJ(-1);
                        lasti_ptr = next_instr;
                        next_instr += 3;
                        if (--old->refcount == 0) {
                            Zv_INCREF(v);
                            SYNC_LASTI();
                            Zv_DESTROY_(old);
                            DECREF_SYNCED(v);
                        }
                        Zv_DECREF(u);
                        DISPATCH();
                    }
                }
                goto plain_push_local;
            }

            // A call of a global with a local minus or plus a small int (see quicken; the
            // opcode tells which, the local's push keeps its FUSED_LOCAL_INT_SUB or _ADD):
            // when the global cache answers a plain function taking one value, the result is
            // a shared small int and the countdown leaves the global's, the sum's and the
            // call's ticks undue, the callee's frame is made here and it starts at once,
            // without the sum's and the call's dispatches. The function is held on the stack
            // for the call as CALL holds it. Any other callee or value, an unbound local, a
            // hook, too many blocks or a low countdown runs the plain instructions.
#define FUSED_GLOBAL_CALL_HANDLER(name, op)                                                  \
    FUSED_TARGET(name) {                                                                     \
        x = cached_global(co, oparg, f->f_globals, f->f_builtins);                           \
        if (x == nullptr) goto plain_push_global;                                            \
        v = GETLOCAL(load_arg(next_instr + 1));                                              \
        if (long a_, b_, r_; ZvFunction_Check(x) &&                                           \
                             local_digit_operands(v, GETITEM(consts, load_arg(next_instr + 4)), &a_, &b_) && \
                             int_operator_value((op), a_, b_, &r_) && is_small_value(r_)) {  \
            /* The shared int, not yet counted. */                                           \
            u = reinterpret_cast<ZvObject*>(&small_ints.v[r_ + kSmallNeg]);                  \
            goto global_call;                                                                \
        }                                                                                    \
        goto global_call_push;                                                               \
    }
            FUSED_GLOBAL_CALL_HANDLER(FUSED_GLOBAL_CALL, BIN_SUB)
            FUSED_GLOBAL_CALL_HANDLER(FUSED_GLOBAL_CALL_ADD, BIN_ADD)
#undef FUSED_GLOBAL_CALL_HANDLER
            global_call: {
                // x is the function, u the value for its parameter (a shared int); the call
                // is at next_instr + 7.
                auto* fn = reinterpret_cast<ZvFunctionInstance*>(x);
                auto* fco = reinterpret_cast<ZvCodeInstance*>(fn->code);
                ZvThreadState* const ts = tstate;
                if (ts->hooks_enabled || f->f_block_count > kLoopCallFirstBlock || code_loop_argcount(fco) != 1 ||
                    __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) < 3)
                    goto global_call_push;
                const unsigned char* const call = next_instr + 7;
                // A recursive call takes its frame from the running code's cache through co,
                // which the compiler is not told equals fco: the callee's frame then waits on
                // no load of the global's value or of its code (the tests above need them, the
                // frame does not), so that the callee's first instructions start sooner.
                ZvFrameInstance* nf;
                if (fco == co) [[likely]] {
                    ZvCodeInstance* running = co;
                    asm("" : "+r"(running));
                    nf = frame_from_code_cache(ts, f, running, fn->globals);
                } else {
                    nf = frame_from_code_cache(ts, f, fco, fn->globals);
                }
                if (nf != nullptr) [[likely]] {
                    // A frame the code kept: nothing has run other code since the tests above,
                    // so the callee starts here with all three ticks taken (enter_callee's
                    // steps, with the hooks known to be off).
                    Zv_INCREF(u);
                    nf->f_slots[0] = u;
                    Zv_INCREF(x);
                    PUSH(x);
                    f->f_lasti = static_cast<int>(call - first_instr);
                    if (++ts->recursion_level > _Zv_CheckRecursionLimit && _Zv_CheckRecursiveCall("")) {
                        ticker_take(2);
                        lasti_ptr = call;
                        next_instr = call + kLoopCallSize;
                        release_frame<true>(ts, nf);
                        v = POP();
                        Zv_DECREF(v);
                        goto on_error;
                    }
                    ticker_take(3);
                    new (loop_call_state(f)) LoopCallState{stack_pointer, call + kLoopCallSize};
                    ts->frame = nf;
                    f = nf;
                    // A recursive call keeps the code's names, constants and instructions.
                    if (fco != co) {
                        co = fco;
                        names = co->co_names;
                        consts = co->co_consts;
                        first_instr = zv::code_instructions(co);
                    }
                    next_instr = first_instr;
                    stack_pointer = f->f_stack_base;
                    FAST_DISPATCH();
                }
                // Otherwise the frame is made as CALL makes it (a new frame's allocation can
                // run a collection, and so other code).
                ticker_take(2);
                lasti_ptr = call;
                next_instr = call + kLoopCallSize;
                SYNC_LASTI();
                Zv_INCREF(x);
                stack_pointer[0] = x;
                Zv_INCREF(u);
                stack_pointer[1] = u;
                callee = loop_call_frame<true>(ts, f, fn, stack_pointer + 1, 1);
                if (callee == nullptr) {
                    stack_pointer += 2;
                    oparg = 1;
                    goto general_call_failed;
                }
                // The function stays on the stack until the call is over.
                stack_pointer += 1;
                goto enter_callee;
            }
            global_call_push:
                // PUSH_GLOBAL with the value the cache gave.
                Zv_INCREF(x);
                PUSH(x);
                DISPATCH();

            // A call of a global with one to three locals (see quicken): when the global cache
            // answers a plain function given every parameter whose body is an expression run
            // on its parameters, returned (CodeRecord::return_run), the run's value is the
            // call's, taken without a frame where nothing could see one: no hook, the level
            // below the recursion limit (and no overflow mark that the return would clear),
            // and a countdown that leaves the global's, the call's, the run's operators' and
            // the return's ticks undue, so that no periodic point falls inside the callee. The
            // run calls nothing, so the values are read where they are and the function is
            // not held. Anything else, or values the run does not compute, runs the plain
            // instructions (a memory shortage too, which they meet again where it belongs).
            case FUSED_GLOBAL_CALL_LOCALS + 2:
            TARGET_LABEL(FUSED_GLOBAL_CALL_LOCALS_3)
                // The values are read first (the instructions start at next_instr + 2).
                call_values[2] = GETLOCAL(load_arg(next_instr + 9));
                [[fallthrough]];
            case FUSED_GLOBAL_CALL_LOCALS + 1:
            TARGET_LABEL(FUSED_GLOBAL_CALL_LOCALS_2)
                call_values[1] = GETLOCAL(load_arg(next_instr + 6));
                [[fallthrough]];
            case FUSED_GLOBAL_CALL_LOCALS: {
            TARGET_LABEL(FUSED_GLOBAL_CALL_LOCALS)
                static_assert(FUSED_GLOBAL_CALL_LOCALS_LAST == FUSED_GLOBAL_CALL_LOCALS + 2, "one case per count");
                call_values[0] = GETLOCAL(load_arg(next_instr + 3));
                oparg = NEXTARG();
                x = cached_global(co, oparg, f->f_globals, f->f_builtins);
                if (x == nullptr) goto plain_push_global;
                if (ZvFunction_Check(x)) {
                    auto* record = reinterpret_cast<zv::CodeRecord*>(reinterpret_cast<ZvFunctionInstance*>(x)->code);
                    int n = opcode - FUSED_GLOBAL_CALL_LOCALS + 1;
                    zv::ExprRun* run = record->return_run;
                    ZvThreadState* const ts = tstate;
                    if (run != nullptr && record->loop_argcount == n && !ts->hooks_enabled && !ts->recursion_overflow &&
                        ts->recursion_level < _Zv_CheckRecursionLimit) {
                        int ticks = run->operators + 3;
                        if (__atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) >= ticks) {
                            if (int got = expr_run_value(run, call_values, &fused_ir, &fused_fr)) {
                                u = got == 1 ? int_new_result(fused_ir) : new_float(fused_fr);
                                if (u != nullptr) [[likely]] {
                                    ticker_take(ticks);
                                    PUSH(u);
                                    next_instr += 3 * n + kLoopCallSize;
                                    FAST_DISPATCH();
                                }
                                ZvErr_Clear();
                            }
                        }
                    }
                }
                goto global_call_push;
            }

            // A return of a local, and of the sum of two values after a call (see quicken),
            // straight to the caller (RETURNS_TO_CALLER) in one step: the local bound, or the
            // sum's operands two ints whose sum is a shared small int (BIN_ADD's first path,
            // whose tick is taken here: if it falls due the periodic point comes before the
            // RETURN_TOP as after BIN_ADD). Otherwise the first instruction runs as it is.
            FUSED_TARGET(FUSED_LOCAL_RETURN) {
            local_return:
                // Entered with oparg and next_instr at the RETURN_TOP, as after dispatch.
                x = GETLOCAL(oparg);
                if (x != nullptr && RETURNS_TO_CALLER(0)) [[likely]] {
                    tstate->frame = f->f_back;
                    Zv_INCREF(x);
                    // The RETURN_TOP's place, for a frame kept after its call.
                    lasti_ptr = next_instr;
                    goto fused_return;
                }
                lasti_ptr = next_instr - 3;
                goto plain_push_local;
            }
            TARGET_LABEL(FUSED_ADD_RETURN)
            case FUSED_ADD_RETURN: {
                w = TOP();
                v = SECOND();
                if (long a, b; (shared_small_operands(v, w, &a, &b) || small_int_operands(v, w, &a, &b)) &&
                                 is_small_value(a + b) && RETURNS_TO_CALLER(2)) [[likely]] {
                    x = get_small_int(a + b);
                    int_release(v);
                    int_release(w);
                    if (ticker_expired()) [[unlikely]] {
                        STACKADJ(-1);
                        SET_TOP(x);
                        goto periodic_point;
                    }
                    lasti_ptr = next_instr;
                    tstate->frame = f->f_back;
                    goto fused_return;
                }
                opcode = BIN_ADD;
                goto plain_bin_add;
            }
            fused_return:
                // The return of x to a caller that runs the same code (a recursive call)
                // keeps the code's names, constants and instructions.
                if (f->f_back->f_code != co) goto return_to_caller;
                RELEASE_RETURNED_FRAME();
                goto resume_caller;
#undef RETURNS_TO_CALLER

            // An expression run (quicken.hpp), computed on words and doubles: the operators'
            // ticks are taken here when none before the last leaves the periodic point due,
            // the last one's by this dispatch, and only the final value is made. When a
            // SET_LOCAL follows into a local whose exact float (or int, for an int of one
            // digit) nobody else holds, and that tick leaves the periodic point undue too,
            // the value goes into it and the store is taken along. Otherwise, and while
            // tracing is possible, the first instruction runs as it does without the run.
            TARGET_LABEL(FUSED_EXPR_RUN)
            case FUSED_EXPR_RUN + 0: case FUSED_EXPR_RUN + 1: case FUSED_EXPR_RUN + 2: case FUSED_EXPR_RUN + 3:
            case FUSED_EXPR_RUN + 4: case FUSED_EXPR_RUN + 5: case FUSED_EXPR_RUN + 6: case FUSED_EXPR_RUN + 7:
            case FUSED_EXPR_RUN + 8: case FUSED_EXPR_RUN + 9: {
                static_assert(kExprRuns == 10, "one case per run");
                oparg = NEXTARG();
                ExprRun* run = expr_run_at(first_instr, opcode - FUSED_EXPR_RUN);
                int ticks = __atomic_load_n(&_Zv_Ticker, __ATOMIC_RELAXED) - (run->operators - 1);
                if (ticks >= 0 && !_Zv_TracingPossible) {
                    int got = expr_run_value(run, fastlocals, &fused_ir, &fused_fr);
                    if (got != 0) {
                        fused_kind = got == 1 ? Plain::Int : Plain::Float;
                        const unsigned char* start = next_instr - 3;
                        const unsigned char* end = start + run->length;
                        if (end[0] == SET_LOCAL && ticks > 0 && (u = GETLOCAL(load_arg(end + 1))) != nullptr &&
                            Zv_TYPE(u) == (got == 1 ? &ZvLong_Type : &ZvFloat_Type) && FUSED_RESULT_FITS(u)) {
                            ticker_set(ticks - 1);
                            FUSED_RESULT_INTO(u);
                            next_instr = end + 3;
                            FAST_DISPATCH();
                        }
                        ticker_set(ticks);
                        lasti_ptr = start + run->last;
                        // A memory shortage is the last operator's.
                        FUSED_NEW_RESULT(lasti_ptr);
                        PUSH(x);
                        next_instr = end;
                        DISPATCH();
                    }
                    // Operands the run does not compute: after a few such runs the first byte
                    // gets back its own opcode.
                    if (++run->misses == kExprRunMisses) {
                        const_cast<unsigned char*>(next_instr)[-3] = run->before;
                        auto* record = reinterpret_cast<zv::CodeRecord*>(co);
                        if (record->return_run == run) record->return_run = nullptr;
                    }
                }
#if ZV_COMPUTED_GOTO
                next_instr -= 2;
                goto* normal_targets[run->before];
#else
                if (original_opcode(co, next_instr - 3 - first_instr) == PUSH_LOCAL) goto plain_push_local;
                goto plain_push_const;
#endif
            }
#undef FUSED_TARGET
#undef FUSED_NEW_RESULT
#undef FUSED_RESULT_FITS
#undef FUSED_RESULT_INTO
#undef FUSED_LOCAL_INT_VALUE_OF
#undef FUSED_PLAIN_OPERATOR

            default:
            op_unknown:
                SYNC_LASTI();
                unknown_opcode(f, original_opcode(co, next_instr - 1 - first_instr));
                why = UNWIND_EXCEPTION;
                goto on_error;
        }

    on_error:
        // The error step: every failing handler and every raise ends here.
        SYNC_LASTI();
        if (why == UNWIND_NONE) why = UNWIND_EXCEPTION;
        if ((why == UNWIND_EXCEPTION || why == UNWIND_RERAISE) && !ZvErr_Occurred()) {
            ZvErr_SetString(ZvExc_SystemError, "error return without exception set");
            why = UNWIND_EXCEPTION;
        }
        if (why == UNWIND_EXCEPTION) {
            ZvTraceBack_Here(f);
            if (tstate->trace_hook) call_exc_trace(tstate->trace_hook, tstate->trace_arg, f);
        }
        if (why == UNWIND_RERAISE) why = UNWIND_EXCEPTION;

    unwind:
        while (why != UNWIND_NONE && f->f_block_count > 0) {
            ZvFrameBlock* b = ZvFrame_BlockPop(f);
            if (b->kind == BEGIN_LOOP_BLOCK && why == UNWIND_CONTINUE) {
                ZvFrame_BlockSetup(f, b->kind, b->handler, b->level);
                why = UNWIND_NONE;
                JUMPTO(ZvLong_AsLong(retval));
                Zv_DECREF(retval);
                retval = nullptr;
                break;
            }
            if (b->kind == HANDLER_BLOCK) {
                restore_handled(tstate, stack_pointer, f->f_stack_base, b->level);
                continue;
            }
            while (STACK_LEVEL() > b->level) {
                v = POP();
                Zv_XDECREF(v);
            }
            if (b->kind == BEGIN_LOOP_BLOCK && why == UNWIND_BREAK) {
                why = UNWIND_NONE;
                JUMPTO(b->handler);
                break;
            }
            if (why == UNWIND_EXCEPTION && (b->kind == BEGIN_EXCEPT_BLOCK || b->kind == BEGIN_FINALLY_BLOCK)) {
                ZvObject *exc, *val, *tb;
                int handler = b->handler;
                ZvFrame_BlockSetup(f, HANDLER_BLOCK, -1, STACK_LEVEL());
                PUSH(tstate->handled_traceback);
                PUSH(tstate->handled_value);
                if (tstate->handled_type != nullptr) {
                    PUSH(tstate->handled_type);
                } else {
                    Zv_INCREF(Zv_None);
                    PUSH(Zv_None);
                }
                tstate->handled_type = tstate->handled_value = tstate->handled_traceback = nullptr;
                ZvErr_Fetch(&exc, &val, &tb);
                ZvErr_NormalizeException(&exc, &val, &tb);
                if (tb != nullptr && val != nullptr) ZvException_SetTraceback(val, tb);
                Zv_XINCREF(exc);
                Zv_XINCREF(val);
                tstate->handled_type = exc;
                tstate->handled_value = val;
                tstate->handled_traceback = tb;
                if (tb == nullptr) tb = Zv_None;
                Zv_INCREF(tb);
                PUSH(tb);
                PUSH(val);
                PUSH(exc);
                why = UNWIND_NONE;
                JUMPTO(handler);
                break;
            }
            if (b->kind == BEGIN_FINALLY_BLOCK) {
                if (why & (UNWIND_RETURN | UNWIND_CONTINUE)) PUSH(retval);
                v = ZvLong_FromLong(why);
                if (v == nullptr) {
                    // Out of memory while handing the reason on: the clause cannot run.
                    if (why & (UNWIND_RETURN | UNWIND_CONTINUE)) {
                        v = POP();
                        Zv_DECREF(v);
                    }
                    retval = nullptr;
                    why = UNWIND_EXCEPTION;
                    continue;
                }
                PUSH(v);
                why = UNWIND_NONE;
                JUMPTO(b->handler);
                break;
            }
        }
        if (why != UNWIND_NONE) break;
        DISPATCH();
    }

    // No block took over: the frame is left.
    while (STACK_LEVEL() > 0) {
        v = POP();
        Zv_XDECREF(v);
    }
    if (why != UNWIND_RETURN) {
        Zv_XDECREF(retval);
        retval = nullptr;
    }

exit_frame:
    if (tstate->hooks_enabled) {
        SYNC_LASTI();
        if (tstate->trace_hook) {
            if (why == UNWIND_RETURN || why == UNWIND_YIELD) {
                if (call_trace(tstate->trace_hook, tstate->trace_arg, f, TRACE_EVENT_RETURN, retval)) {
                    Zv_XDECREF(retval);
                    retval = nullptr;
                    why = UNWIND_EXCEPTION;
                }
            } else if (why == UNWIND_EXCEPTION) {
                call_trace_protected(tstate->trace_hook, tstate->trace_arg, f, TRACE_EVENT_RETURN, nullptr);
            }
        }
        if (tstate->profile_hook) {
            if (why == UNWIND_EXCEPTION) {
                call_trace_protected(tstate->profile_hook, tstate->profile_arg, f, TRACE_EVENT_RETURN, nullptr);
            } else if (call_trace(tstate->profile_hook, tstate->profile_arg, f, TRACE_EVENT_RETURN, retval)) {
                Zv_XDECREF(retval);
                retval = nullptr;
                why = UNWIND_EXCEPTION;
            }
        }
    }
    // The frame leaves its recursion level. The overflow mark goes once the level is back
    // below the low-water mark; it is tested first, so that it is gone before a release
    // below runs any finaliser. A frame the loop called itself leaves its level only after
    // that release, which so runs one level deeper without a step of its own.
    if (tstate->recursion_overflow) [[unlikely]] {
        int limit = _Zv_CheckRecursionLimit;
        if (tstate->recursion_level - 1 < (limit > 100 ? limit - 50 : 3 * (limit >> 2))) tstate->recursion_overflow = 0;
    }
    tstate->frame = f->f_back;
    if (f == entry_frame) {
        SYNC_LASTI();
        --tstate->recursion_level;
        return retval;
    }
    {
        // The end of a call that the loop ran itself (see CALL): back to the caller's
        // state, where the result (x, NULL for an exception) replaces the callable, as
        // after a call that returns. ts->frame is the caller already.
        x = retval;
        retval = nullptr;
        why = UNWIND_NONE;
    return_to_caller:
        RELEASE_RETURNED_FRAME();
        co = f->f_code;
        names = co->co_names;
        consts = co->co_consts;
        first_instr = reinterpret_cast<zv::CodeRecord*>(co)->quick;
    resume_caller:
        {
            const LoopCallState* saved = std::launder(static_cast<LoopCallState*>(loop_call_state(f)));
            stack_pointer = saved->stack_pointer;
            next_instr = saved->next_instr;
        }
        v = TOP();
        Zv_DECREF(v);
        SET_TOP(x);
        // The call's place is wanted (as lasti_ptr) only at the periodic point and the
        // error step; dispatch sets it otherwise.
        if (x != nullptr) [[likely]] {
            if (!ticker_expired()) FAST_DISPATCH();
            lasti_ptr = next_instr - kLoopCallSize;
            goto periodic_point;
        }
        lasti_ptr = next_instr - kLoopCallSize;
        STACKADJ(-1);
        goto on_error;
    }
#undef RELEASE_RETURNED_FRAME
#undef tstate
#undef freevars
#undef fastlocals
}

// ---- Entry points around the loop ---------------------------------------------------------

extern "C" {

ZvObject* ZvEval_EvalFrame(ZvFrameInstance* f) { return ZvEval_EvalFrameEx(f, 0); }

ZvObject* ZvEval_EvalCode(ZvCodeInstance* co, ZvObject* globals, ZvObject* locals) {
    return ZvEval_EvalCodeEx(co, globals, locals, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, nullptr);
}

int _Zv_CheckRecursiveCall(const char* where) {
    ZvThreadState* ts = _ZvThreadState_GET();
    _Zv_CheckRecursionLimit = recursion_limit;
    // A call whose frame lies inside the stack margin is refused, exempt or not and
    // whatever the level: the frames below it would overflow the C stack. Every such call
    // is refused, so the overflow flag plays no part here.
    if (_Zv_CStackLow(ts)) {
        --ts->recursion_level;
        ZvErr_Format(ZvExc_RuntimeError, "maximum recursion depth exceeded%s", where);
        return -1;
    }
    if (ts->recursion_exempt) return 0;
    if (ts->recursion_overflow) {
        if (ts->recursion_level > recursion_limit + 50) Zv_FatalError("Cannot recover from stack overflow.");
        return 0;
    }
    if (ts->recursion_level > recursion_limit) {
        --ts->recursion_level;
        ts->recursion_overflow = 1;
        ZvErr_Format(ZvExc_RuntimeError, "maximum recursion depth exceeded%s", where);
        return -1;
    }
    return 0;
}

int Zv_GetRecursionLimit(void) { return recursion_limit; }

void Zv_SetRecursionLimit(int limit) {
    recursion_limit = limit;
    _Zv_CheckRecursionLimit = limit;
}

ZvFrameInstance* ZvEval_GetFrame(void) {
    ZvThreadState* ts = _ZvThreadState_GET();
    return ts ? _ZvThreadState_GetFrame(ts) : nullptr;
}

ZvObject* ZvEval_GetBuiltins(void) {
    ZvFrameInstance* f = ZvEval_GetFrame();
    if (f == nullptr) return _ZvThreadState_GET()->interpreter->builtins;
    return f->f_builtins;
}

ZvObject* ZvEval_GetGlobals(void) {
    ZvFrameInstance* f = ZvEval_GetFrame();
    return f ? f->f_globals : nullptr;
}

ZvObject* ZvEval_GetLocals(void) {
    ZvFrameInstance* f = ZvEval_GetFrame();
    if (f == nullptr) return nullptr;
    ZvFrame_FastToLocals(f);
    return f->f_locals;
}

int _ZvEval_SliceIndex(ZvObject* v, Zv_ssize_t* pi) {
    if (v == nullptr) return 1;
    if (is_one_digit_int(v)) {
        *pi = medium_value(as_long(v));
        return 1;
    }
    ZvNumberSlots* nb = Zv_TYPE(v)->tp_number_slots;
    if (nb != nullptr && nb->nb_index != nullptr) {
        Zv_ssize_t x = ZvNumber_AsSsize_t(v, nullptr);
        if (x == -1 && ZvErr_Occurred()) return 0;
        *pi = x;
        return 1;
    }
    ZvErr_SetString(ZvExc_TypeError, "slice indices must be integers or None or have an __index__ method");
    return 0;
}

int ZvEval_MergeCompilerFlags(ZvCompileFlags* flags) {
    ZvFrameInstance* f = ZvEval_GetFrame();
    if (f) {
        int future = f->f_code->co_flags & ZvCF_FUTURE_MASK;
        if (future) {
            flags->cf_flags |= future;
            return 1;
        }
    }
    return flags->cf_flags != 0;
}

}  // extern "C"
