// timedelta: a signed duration in days, seconds and microseconds, always normalised.
// Arithmetic is exact: every duration is at most 2**67 microseconds, so products and
// quotients are computed in 128 bits when the int operand fits 64, and the rare rest
// follows from the signs alone.
#include "dayclock.hpp"
#include "zv_structmember.h"

#include <climits>
#include <cmath>
#include <cstddef>
#include <utility>

namespace dayclock {

// Implements signed durations as an interpreter type, with the sign carried by the days field
// alone. The constructor sums its arguments as interpreter ints scaled by the shared factors, then
// converts the total to 128 bits and splits it into fields. Multiplication and floor division
// collapse a duration to one microsecond count and split the result the same way, while addition
// and negation work field by field and let normalisation carry. New instances come from
// new_delta_ex, which checks the day range before allocating. init_factors must succeed before
// delta_new runs, since delta_new reads the factors without testing them.
Factors factors;

namespace {

using i128 = __int128;

// The LL suffixes matter: 86400000000 does not fit a 32-bit int.
constexpr i128 kUsPerDay = 86400LL * 1000000LL;

// Widens before multiplying, because 999999999 days is about 8.64e19 microseconds, past a signed
// 64-bit value. Days of -1 with 86399 seconds and 999999 microseconds gives -1.
i128 delta_us(const DeltaInstance* d) {
    return (static_cast<i128>(d->days) * 86400 + d->seconds) * 1000000 + d->microseconds;
}

// A count of microseconds as a timedelta of type.
ZvObject* us_to_delta(i128 us, ZvTypeInstance* type) {
    i128 days = us / kUsPerDay;
    i128 rest = us % kUsPerDay;
    // Division truncates toward zero, so a negative count can leave a negative remainder. For -1
    // microsecond, days is 0 and rest is -1; this step makes them -1 and 86399999999, keeping
    // seconds and microseconds non-negative.
    if (rest < 0) {
        rest += kUsPerDay;
        days--;
    }
    // Tested before the cast to int, which would otherwise silently drop high bits. The tighter
    // limit on days is applied later, in new_delta_ex.
    if (days < INT_MIN || days > INT_MAX) {
        ZvErr_SetString(ZvExc_OverflowError, "normalized days too large to fit in a C int");
        return nullptr;
    }
    // rest is now below one day, so the quotient is at most 86399 and the remainder at most
    // 999999. That is why new_delta_ex is called with normalize 0.
    long long r = static_cast<long long>(rest);
    return new_delta_ex(static_cast<int>(days), static_cast<int>(r / 1000000), static_cast<int>(r % 1000000),
                        0, type);
}

// An int's value in 128 bits; false with OverflowError when it does not fit.
bool long_to_i128(ZvObject* v, i128* out) {
    unsigned char bytes[16];
    // The two trailing flags ask for little-endian, signed bytes, which the loop below relies on.
    if (_ZvLong_AsByteArray(reinterpret_cast<ZvLongInstance*>(v), bytes, sizeof bytes, 1, 1) < 0) return false;
    unsigned __int128 u = 0;
    // Starts from the most significant byte. The accumulator is unsigned so that shifting a set
    // top bit is well defined; the final cast restores the sign.
    for (int i = 15; i >= 0; i--) u = (u << 8) | bytes[i];
    *out = static_cast<i128>(u);
    return true;
}

// Inverse of long_to_i128: low byte first, two's complement, with the same byte order and sign
// flags.
ZvObject* i128_to_long(i128 v) {
    unsigned char bytes[16];
    unsigned __int128 u = static_cast<unsigned __int128>(v);
    for (int i = 0; i < 16; i++, u >>= 8) bytes[i] = static_cast<unsigned char>(u);
    return _ZvLong_FromByteArray(bytes, sizeof bytes, 1, 1);
}

// An int count of microseconds (of any size) as a timedelta of type.
ZvObject* microseconds_to_delta_ex(ZvObject* us, ZvTypeInstance* type) {
    i128 v;
    if (!long_to_i128(us, &v)) {
        // An int too wide for 128 bits is reported with the same message as too many days; other
        // errors pass through unchanged.
        if (!ZvErr_ExceptionMatches(ZvExc_OverflowError)) return nullptr;
        ZvErr_Clear();
        ZvErr_SetString(ZvExc_OverflowError, "normalized days too large to fit in a C int");
        return nullptr;
    }
    return us_to_delta(v, type);
}

// sum + value * factor; a float's fraction that is not whole microseconds goes to
// *leftover, to be rounded once at the end.
Ref accum(const char* name, Ref sum, ZvObject* value, ZvObject* factor, double* leftover) {
    // Ints take the exact path and never touch leftover. Bools also land here, being a subclass of
    // int.
    if (ZvLong_Check(value)) {
        Ref prod = Ref::steal(ZvNumber_Multiply(value, factor));
        if (!prod) return nullptr;
        return Ref::steal(ZvNumber_Add(sum.get(), prod.get()));
    }
    if (ZvFloat_Check(value)) {
        double dnum = ZvFloat_AsDouble(value);
        // -1.0 is a legal value as well as the error marker, so the pending error decides.
        if (dnum == -1.0 && ZvErr_Occurred()) return nullptr;
        double intpart;
        // Splitting first keeps the whole part exact in int arithmetic. For days=1.5, the 1
        // contributes 86400000000 through the int product, and only the 0.5 is scaled as a double,
        // giving 43200000000.
        double fracpart = std::modf(dnum, &intpart);
        Ref whole = Ref::steal(ZvLong_FromDouble(intpart));
        if (!whole) return nullptr;
        Ref prod = Ref::steal(ZvNumber_Multiply(whole.get(), factor));
        if (!prod) return nullptr;
        Ref total = Ref::steal(ZvNumber_Add(sum.get(), prod.get()));
        // Also returns a null total from a failed addition, leaving its error set.
        if (!total || fracpart == 0.0) return total;
        double scaled = ZvLong_AsDouble(factor) * fracpart;
        // Second split, now in microseconds: the whole part joins the sum and the rest waits in
        // leftover. For microseconds=1.5 the sum gains 1 and leftover gains 0.5.
        fracpart = std::modf(scaled, &intpart);
        whole = Ref::steal(ZvLong_FromDouble(intpart));
        if (!whole) return nullptr;
        *leftover += fracpart;
        return Ref::steal(ZvNumber_Add(total.get(), whole.get()));
    }
    ZvErr_Format(ZvExc_TypeError, "unsupported type for timedelta %s component: %s", name,
                 Zv_TYPE(value)->tp_name);
    return nullptr;
}

ZvObject* delta_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kw) {
    // This order is the positional order of the constructor and must match the pointers passed to
    // the parser. delta_reduce depends on the first three being days, seconds and microseconds.
    static const char* kwlist[] = {"days", "seconds", "microseconds", "milliseconds",
                                   "minutes", "hours", "weeks", nullptr};
    ZvObject* day = nullptr;
    ZvObject* second = nullptr;
    ZvObject* us = nullptr;
    ZvObject* ms = nullptr;
    ZvObject* minute = nullptr;
    ZvObject* hour = nullptr;
    ZvObject* week = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "|OOOOOOO:__new__", const_cast<char**>(kwlist), &day, &second,
                                     &us, &ms, &minute, &hour, &week))
        return nullptr;
    const struct {
        const char* name;
        ZvObject* value;
        ZvObject* factor;
    } parts[] = {
        {"microseconds", us, factors.us_per_us},  {"milliseconds", ms, factors.us_per_ms},
        {"seconds", second, factors.us_per_second}, {"minutes", minute, factors.us_per_minute},
        {"hours", hour, factors.us_per_hour},     {"days", day, factors.us_per_day},
        {"weeks", week, factors.us_per_week},
    };
    Ref sum = Ref::steal(ZvLong_FromLong(0));
    if (!sum) return nullptr;
    double leftover = 0.0;
    for (const auto& p : parts) {
        // An omitted argument is still null here and adds nothing; with no arguments at all the
        // sum stays 0.
        if (!p.value) continue;
        sum = accum(p.name, std::move(sum), p.value, p.factor, &leftover);
        if (!sum) return nullptr;
    }
    // Fractions from several float arguments are added together before this one rounding.
    // microseconds=0.5 with milliseconds=0.0005 leaves about 1 in total, instead of two halves
    // rounded separately.
    if (leftover != 0.0) {
        Ref rounded = Ref::steal(ZvLong_FromLong(round_to_long(leftover)));
        if (!rounded) return nullptr;
        sum = Ref::steal(ZvNumber_Add(sum.get(), rounded.get()));
        if (!sum) return nullptr;
    }
    return microseconds_to_delta_ex(sum.get(), type);
}

ZvObject* delta_add(ZvObject* left, ZvObject* right) {
    // Returning NotImplemented instead of raising lets the interpreter try the other operand's
    // method.
    if (!delta_check(left) || !delta_check(right)) Zv_RETURN_NOTIMPLEMENTED;
    const DeltaInstance* a = as_delta(left);
    const DeltaInstance* b = as_delta(right);
    return new_delta_normalized(static_cast<long long>(a->days) + b->days,
                                static_cast<long long>(a->seconds) + b->seconds,
                                static_cast<long long>(a->microseconds) + b->microseconds);
}

// Negates each field and relies on normalisation to make the lower ones non-negative again: one
// second becomes (0, -1, 0), then (-1, 86399, 0).
ZvObject* delta_negative(ZvObject* self) {
    const DeltaInstance* d = as_delta(self);
    return new_delta_normalized(-static_cast<long long>(d->days), -static_cast<long long>(d->seconds),
                                -static_cast<long long>(d->microseconds));
}

ZvObject* delta_subtract(ZvObject* left, ZvObject* right) {
    if (!delta_check(left) || !delta_check(right)) Zv_RETURN_NOTIMPLEMENTED;
    // Goes through the number protocol, so a subclass's own negation is used; delta_add then
    // checks the type of what came back.
    Ref minus = Ref::steal(ZvNumber_Negative(right));
    if (!minus) return nullptr;
    return delta_add(left, minus.get());
}

// Builds a fresh instance of the base type, so a subclass operand yields a plain timedelta.
ZvObject* delta_positive(ZvObject* self) {
    const DeltaInstance* d = as_delta(self);
    return new_delta_ex(d->days, d->seconds, d->microseconds, 0, &DeltaType);
}

// Testing days is enough, because seconds and microseconds are never negative in a normalised
// value.
ZvObject* delta_abs(ZvObject* self) {
    return as_delta(self)->days < 0 ? delta_negative(self) : delta_positive(self);
}

int delta_bool(ZvObject* self) {
    const DeltaInstance* d = as_delta(self);
    return d->days != 0 || d->seconds != 0 || d->microseconds != 0;
}

ZvObject* multiply_delta(ZvObject* delta, ZvObject* n) {
    i128 us = delta_us(as_delta(delta));
    int overflow = 0;
    long long k = ZvLong_AsLongLong(n);
    if (k == -1 && ZvErr_Occurred()) {
        if (!ZvErr_ExceptionMatches(ZvExc_OverflowError)) return nullptr;
        // The error is cleared because a zero duration can still be multiplied by a huge int; the
        // flag carries the fact forward.
        ZvErr_Clear();
        overflow = 1;
    }
    // Stays 0 when us is 0, since the condition below then skips the multiplication.
    i128 prod = 0;
    // A factor beyond 64 bits leaves only a zero duration in range.
    if (us != 0 && (overflow || __builtin_mul_overflow(us, static_cast<i128>(k), &prod))) {
        ZvErr_SetString(ZvExc_OverflowError, "normalized days too large to fit in a C int");
        return nullptr;
    }
    return us_to_delta(prod, &DeltaType);
}

ZvObject* delta_multiply(ZvObject* left, ZvObject* right) {
    if (delta_check(left) && ZvLong_Check(right)) return multiply_delta(left, right);
    if (ZvLong_Check(left) && delta_check(right)) return multiply_delta(right, left);
    Zv_RETURN_NOTIMPLEMENTED;
}

ZvObject* delta_floor_divide(ZvObject* left, ZvObject* right) {
    if (!delta_check(left) || !ZvLong_Check(right)) Zv_RETURN_NOTIMPLEMENTED;
    i128 us = delta_us(as_delta(left));
    long long k = ZvLong_AsLongLong(right);
    // -1 is an ordinary divisor too, so only a pending error means that the conversion failed.
    if (k == -1 && ZvErr_Occurred()) {
        if (!ZvErr_ExceptionMatches(ZvExc_OverflowError)) return nullptr;
        ZvErr_Clear();
        // |n| is beyond every duration: the floor is 0 or -1 by the signs.
        bool negative = (us < 0) != (_ZvLong_Sign(right) < 0);
        return us_to_delta(us != 0 && negative ? -1 : 0, &DeltaType);
    }
    if (k == 0) {
        // The int operation raises its own division error.
        Ref total = Ref::steal(i128_to_long(us));
        if (!total) return nullptr;
        return ZvNumber_FloorDivide(total.get(), right);
    }
    i128 q = us / k;
    // C++ division truncates, so an inexact quotient with differing signs is moved down to the
    // floor. For -3 microseconds by 2, q is -1 with remainder -1, and becomes -2.
    if ((us % k != 0) && ((us < 0) != (k < 0))) q--;
    return us_to_delta(q, &DeltaType);
}

ZvObject* delta_richcompare(ZvObject* self, ZvObject* other, int op) {
    if (!delta_check(other)) Zv_RETURN_NOTIMPLEMENTED;
    const DeltaInstance* a = as_delta(self);
    const DeltaInstance* b = as_delta(other);
    // Comparing field by field from days down gives the true order only because both operands are
    // normalised; each duration then has exactly one field triple.
    int diff = a->days - b->days;
    if (diff == 0) {
        diff = a->seconds - b->seconds;
        if (diff == 0) diff = a->microseconds - b->microseconds;
    }
    // Days differ by up to 2 * 999999999, which an int holds.
    return diff_to_bool(diff, op);
}

Zv_hash_t delta_hash(ZvObject* self) {
    DeltaInstance* d = as_delta(self);
    // -1 marks a hash not yet computed. The interpreter reserves -1 for failure, so a failed hash
    // stays uncached and is tried again. Equal durations have equal fields and therefore equal
    // hashes.
    if (d->hash == -1) {
        Ref t = Ref::steal(Zv_BuildValue("(iii)", d->days, d->seconds, d->microseconds));
        if (!t) return -1;
        d->hash = ZvObject_Hash(t.get());
    }
    return d->hash;
}

ZvObject* delta_repr(ZvObject* self) {
    const DeltaInstance* d = as_delta(self);
    const char* name = Zv_TYPE(self)->tp_name;
    // Trailing zero fields are left out, but seconds is printed even when 0 if microseconds
    // follows, so that the arguments keep their positions.
    if (d->microseconds != 0)
        return ZvUnicode_FromFormat("%s(%d, %d, %d)", name, d->days, d->seconds, d->microseconds);
    if (d->seconds != 0) return ZvUnicode_FromFormat("%s(%d, %d)", name, d->days, d->seconds);
    return ZvUnicode_FromFormat("%s(%d)", name, d->days);
}

ZvObject* delta_str(ZvObject* self) {
    const DeltaInstance* d = as_delta(self);
    // The clock part is never negative; the sign shows on the days alone. Minus one second prints
    // as "-1 day, 23:59:59".
    int h = d->seconds / 3600;
    int m = d->seconds / 60 % 60;
    int s = d->seconds % 60;
    if (d->days != 0) {
        const char* plural = (d->days == 1 || d->days == -1) ? "" : "s";
        if (d->microseconds != 0)
            return short_text("%d day%s, %d:%02d:%02d.%06d", d->days, plural, h, m, s, d->microseconds);
        return short_text("%d day%s, %d:%02d:%02d", d->days, plural, h, m, s);
    }
    if (d->microseconds != 0) return short_text("%d:%02d:%02d.%06d", h, m, s, d->microseconds);
    return short_text("%d:%02d:%02d", h, m, s);
}

ZvObject* delta_reduce(ZvObject* self, ZvObject*) {
    const DeltaInstance* d = as_delta(self);
    ZvObject* state = Zv_BuildValue("iii", d->days, d->seconds, d->microseconds);
    if (!state) return nullptr;
    // N hands over the reference to state, while O takes a new one on the type. Calling the type
    // with this state rebuilds the value through delta_new.
    return Zv_BuildValue("ON", reinterpret_cast<ZvObject*>(Zv_TYPE(self)), state);
}

// The fields are read-only because the cached hash would go stale if one changed.
ZvMemberEntry delta_members[] = {
    {"days", ZV_MEMBER_INT, offsetof(DeltaInstance, days), ZV_MEMBER_READONLY, "Number of days."},
    {"seconds", ZV_MEMBER_INT, offsetof(DeltaInstance, seconds), ZV_MEMBER_READONLY,
     "Number of seconds (>= 0 and less than 1 day)."},
    {"microseconds", ZV_MEMBER_INT, offsetof(DeltaInstance, microseconds), ZV_MEMBER_READONLY,
     "Number of microseconds (>= 0 and less than 1 second)."},
    {nullptr, 0, 0, 0, nullptr},
};

ZvMethodEntry delta_methods[] = {
    {"__reduce__", delta_reduce, METH_NO_ARGS, "__reduce__() -> (cls, state)"},
    {nullptr, nullptr, 0, nullptr},
};

ZvNumberSlots delta_as_number = {
    .nb_add = delta_add,
    .nb_sub = delta_subtract,
    .nb_mul = delta_multiply,
    .nb_neg = delta_negative,
    .nb_pos = delta_positive,
    .nb_abs = delta_abs,
    .nb_bool = delta_bool,
    .nb_floordiv = delta_floor_divide,
};

void delta_destroy(ZvObject* self) { Zv_TYPE(self)->tp_free(self); }

}  // namespace

// With normalize 0 the caller must pass seconds and microseconds already in range, as only days is
// checked here. The range check comes before allocation, so a refusal has nothing to free.
ZvObject* new_delta_ex(int days, int seconds, int microseconds, int normalize, ZvTypeInstance* type) {
    long long d = days, s = seconds, us = microseconds;
    if (normalize) normalize_d_s_us(&d, &s, &us);
    if (check_delta_day_range(d) < 0) return nullptr;
    ZvObject* self = type->tp_allocate(type, 0);
    if (!self) return nullptr;
    DeltaInstance* delta = as_delta(self);
    delta->hash = -1;
    delta->days = static_cast<int>(d);
    delta->seconds = static_cast<int>(s);
    delta->microseconds = static_cast<int>(us);
    return self;
}

ZvObject* new_delta_normalized(long long days, long long seconds, long long us) {
    normalize_d_s_us(&days, &seconds, &us);
    // Checked while days is still 64 bits wide; narrowing first could wrap an excessive count into
    // the valid range.
    if (check_delta_day_range(days) < 0) return nullptr;
    return new_delta_ex(static_cast<int>(days), static_cast<int>(seconds), static_cast<int>(us), 0, &DeltaType);
}

int init_factors() {
    const long small[] = {1, 1000, 1000000, 60000000, 86400};
    ZvObject** slots[] = {&factors.us_per_us, &factors.us_per_ms, &factors.us_per_second,
                          &factors.us_per_minute, &factors.seconds_per_day};
    for (int i = 0; i < 5; i++) {
        // A factor that already exists is kept, so a repeated call neither leaks nor replaces it,
        // and a call after a failure resumes where the last one stopped.
        if (*slots[i]) continue;
        *slots[i] = ZvLong_FromLong(small[i]);
        if (!*slots[i]) return -1;
    }
    // These exceed a 32-bit long, so they go through double, which holds them exactly because they
    // are below 2**53.
    const double big[] = {3600000000.0, 86400000000.0, 604800000000.0};
    ZvObject** bigslots[] = {&factors.us_per_hour, &factors.us_per_day, &factors.us_per_week};
    for (int i = 0; i < 3; i++) {
        if (*bigslots[i]) continue;
        *bigslots[i] = ZvLong_FromDouble(big[i]);
        if (!*bigslots[i]) return -1;
    }
    return 0;
}

ZvTypeInstance DeltaType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "dayclock.timedelta",
    .tp_basicsize = sizeof(DeltaInstance),
    .tp_destroy = delta_destroy,
    .tp_repr = delta_repr,
    .tp_number_slots = &delta_as_number,
    .tp_hash = delta_hash,
    .tp_str = delta_str,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "Difference between two dayclock values.",
    .tp_richcompare = delta_richcompare,
    .tp_method_entries = delta_methods,
    .tp_member_entries = delta_members,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = delta_new,
    .tp_free = ZvObject_Free,
};

}  // namespace dayclock
