// range and its two iterators: the fast one computes in C longs, the general one with
// int objects whenever start, stop, step or the length leave the C long range.
#include <climits>

#include "longobject.hpp"
#include "methodobject.hpp"
#include "rangeobject.hpp"
#include "ref.hpp"

using zv::RangeIter;
using zv::Ref;

namespace {

// Serves range objects, stored as three int objects, and their forward and reverse iteration.
// range_from_array converts and checks the arguments, and length and indexing are computed on
// demand with int arithmetic. Iteration tries the C long path first: range_iter and range_reverse
// read the bounds with fits_long and hand them to int_range_iter, whose RangeIter multiplies an
// index by the step. When a bound or the length does not fit, they build a LongRangeIter instead,
// which runs the same index-against-length scheme on int objects. Dead RangeIter objects wait on a
// small free list shared by rangeiter_dealloc and int_range_iter.
struct LongRangeIter {
    ZvObject ob_base;
    ZvObject* index;
    ZvObject* start;
    ZvObject* step;
    ZvObject* len;
};

ZvRangeInstance* as_range(ZvObject* o) { return reinterpret_cast<ZvRangeInstance*>(o); }
RangeIter* as_iter(ZvObject* o) { return reinterpret_cast<RangeIter*>(o); }
LongRangeIter* as_longiter(ZvObject* o) { return reinterpret_cast<LongRangeIter*>(o); }

// The generic number operations, with the int slots called directly when both operands
// are exact ints (the usual case), which is what the dispatch would pick.
ZvObject* add(ZvObject* a, ZvObject* b) {
    // The exact check keeps int subclasses on the generic path, where an overridden operator can
    // take part.
    return ZvLong_CheckExact(a) && ZvLong_CheckExact(b) ? zv::long_add(a, b) : ZvNumber_Add(a, b);
}
ZvObject* sub(ZvObject* a, ZvObject* b) {
    return ZvLong_CheckExact(a) && ZvLong_CheckExact(b) ? zv::long_sub(a, b) : ZvNumber_Subtract(a, b);
}
ZvObject* mul(ZvObject* a, ZvObject* b) {
    return ZvLong_CheckExact(a) && ZvLong_CheckExact(b) ? zv::long_mul(a, b) : ZvNumber_Multiply(a, b);
}
ZvObject* floordiv(ZvObject* a, ZvObject* b) {
    return ZvLong_CheckExact(a) && ZvLong_CheckExact(b) ? zv::long_div(a, b) : ZvNumber_FloorDivide(a, b);
}
ZvObject* neg(ZvObject* a) { return ZvLong_CheckExact(a) ? zv::long_neg(a) : ZvNumber_Negative(a); }

// Returns an owning Ref, so the temporary ints of the computations below are dropped on early
// returns too.
Ref small(long v) { return Ref::steal(ZvLong_FromLong(v)); }

// start + i * step.
ZvObject* item_at(ZvObject* start, ZvObject* i, ZvObject* step) {
    // The product is a new reference held just for the addition; the result passes to the caller
    // as a new reference, or null with the error set.
    Ref prod = Ref::steal(mul(i, step));
    if (!prod) return nullptr;
    return add(start, prod.get());
}

// The number of items as an int: ((hi - lo - 1) // s) + 1, or 0.
ZvObject* range_length_obj(ZvRangeInstance* r) {
    // For range(10, 0, -3) the bounds swap to lo 0 and hi 10 with step 3, and (10 - 0 - 1) // 3 +
    // 1 gives 4, the items 10, 7, 4, 1.
    Ref zero = small(0), one = small(1);
    int positive = ZvObject_RichCompareBool(r->step, zero.get(), ZV_CMP_GREATER);
    if (positive < 0) return nullptr;
    ZvObject *lo, *hi;
    Ref step;
    if (positive) {
        // lo and hi are borrowed from the range, which keeps them alive for the whole call; step
        // is a Ref because the other branch creates a new object.
        lo = r->start;
        hi = r->stop;
        step = Ref::borrow(r->step);
    } else {
        lo = r->stop;
        hi = r->start;
        step = Ref::steal(neg(r->step));
        if (!step) return nullptr;
    }
    // This test must precede the division: with hi below lo the formula would give a wrong or
    // negative count instead of 0.
    int empty = ZvObject_RichCompareBool(lo, hi, ZV_CMP_GREATER_EQUAL);
    if (empty < 0) return nullptr;
    if (empty) return zero.release();
    Ref diff = Ref::steal(sub(hi, lo));
    if (!diff) return nullptr;
    Ref diff1 = Ref::steal(sub(diff.get(), one.get()));
    if (!diff1) return nullptr;
    Ref q = Ref::steal(floordiv(diff1.get(), step.get()));
    if (!q) return nullptr;
    return add(q.get(), one.get());
}

// A length beyond Zv_ssize_t ends as -1 with the conversion's error set, so a caller has to tell
// that from a count.
Zv_ssize_t range_length(ZvObject* self) {
    Ref len = Ref::steal(range_length_obj(as_range(self)));
    if (!len) return -1;
    return ZvLong_AsSsize_t(len.get());
}

ZvObject* range_item(ZvObject* self, Zv_ssize_t i) {
    Zv_ssize_t len = range_length(self);
    // A failed length of -1 also lands here, since an i that is not negative is at least -1.
    if (i < 0 || i >= len) {
        // An error from range_length is kept as it is, and IndexError is set just for an index
        // that is really outside the range.
        if (!(len == -1 && ZvErr_Occurred()))
            ZvErr_SetString(ZvExc_IndexError, "range object index out of range");
        return nullptr;
    }
    Ref index = Ref::steal(ZvLong_FromSsize_t(i));
    if (!index) return nullptr;
    ZvRangeInstance* r = as_range(self);
    return item_at(r->start, index.get(), r->step);
}

// The three fields are dropped without null checks, because range_from_array creates the object
// after all three values exist and fills them at once.
void range_dealloc(ZvObject* self) {
    ZvRangeInstance* r = as_range(self);
    Zv_DECREF(r->start);
    Zv_DECREF(r->stop);
    Zv_DECREF(r->step);
    ZvObject_Free(self);
}

}  // namespace

// range(...) from n positional values, as range_new after its keyword check.
ZvObject* zv::range_from_array(ZvObject* const* args, Zv_ssize_t nargs) {
    Ref start, stop, step;
    // Zero arguments also take this branch, so that unpack_args reports the wrong count.
    if (nargs <= 1) {
        ZvObject* o;
        if (!zv::unpack_args(args, nargs, "range", 1, 1, &o)) return nullptr;
        stop = Ref::steal(zv::index_of(o));
        if (!stop) return nullptr;
        start = small(0);
        step = small(1);
    } else {
        ZvObject *a, *b, *c = nullptr;
        if (!zv::unpack_args(args, nargs, "range", 2, 3, &a, &b, &c)) return nullptr;
        // Conversion runs in argument order, so when several arguments are bad the error comes
        // from the first one.
        start = Ref::steal(zv::index_of(a));
        if (!start) return nullptr;
        stop = Ref::steal(zv::index_of(b));
        if (!stop) return nullptr;
        if (!c) {
            step = small(1);
        } else {
            step = Ref::steal(zv::index_of(c));
            if (!step) return nullptr;
            // An int object has size 0 exactly when its value is zero, so no comparison is needed.
            // A zero step must stop here, because range_length_obj divides by the step.
            if (Zv_SIZE(step.get()) == 0) {
                ZvErr_SetString(ZvExc_ValueError, "range() arg 3 must not be zero");
                return nullptr;
            }
        }
    }
    // Covers the small() calls, which are not checked where they are made; stop was checked in
    // both branches.
    if (!start || !step) return nullptr;
    ZvObject* o = _ZvObject_New(&ZvRange_Type);
    if (!o) return nullptr;
    ZvRangeInstance* r = as_range(o);
    // release() hands the references to the range. Until this point the Refs own them, so a failed
    // allocation above leaks nothing.
    r->start = start.release();
    r->stop = stop.release();
    r->step = step.release();
    return o;
}

namespace {

// Keywords are refused first, then the tuple's item array is passed on directly, so both
// construction paths share one set of argument checks.
ZvObject* range_new(ZvTypeInstance*, ZvObject* args, ZvObject* kwargs) {
    if (!_ZvArg_NoKeywords("range()", kwargs)) return nullptr;
    return zv::range_from_array(reinterpret_cast<ZvTupleInstance*>(args)->items, ZvTuple_GET_SIZE(args));
}

ZvObject* range_repr(ZvObject* self) {
    ZvRangeInstance* r = as_range(self);
    // A step of 1 is left out of the text, as in range(0, 5); any other step is printed as a third
    // value.
    if (ZvNumber_AsSsize_t(r->step, nullptr) == 1) return ZvUnicodeUCS2_FromFormat("range(%R, %R)", r->start, r->stop);
    // Discards an error the step conversion may have left, so that formatting starts without one
    // pending.
    ZvErr_Clear();
    return ZvUnicodeUCS2_FromFormat("range(%R, %R, %R)", r->start, r->stop, r->step);
}

ZvObject* range_reduce(ZvObject* self, ZvObject*) {
    ZvRangeInstance* r = as_range(self);
    // The pair of the type and its three arguments rebuilds an equal range when called; step is
    // passed even when it is 1.
    return Zv_BuildValue("(O(OOO))", Zv_TYPE(self), r->start, r->stop, r->step);
}

// The item count of lo, lo + step, ... below hi (above hi for a negative step), in
// unsigned arithmetic so that no step of it can overflow.
unsigned long get_len_of_range(long lo, long hi, long step) {
    // For lo 0, hi 10, step 3 the count is 1 + (10 - 1 - 0) / 3 = 4, the items 0, 3, 6, 9. The
    // distance between two longs can exceed LONG_MAX but fits an unsigned long.
    auto ulo = static_cast<unsigned long>(lo), uhi = static_cast<unsigned long>(hi);
    if (step > 0 && lo < hi) return 1UL + (uhi - 1UL - ulo) / static_cast<unsigned long>(step);
    // Subtracting from 0UL gives the magnitude of the step even for LONG_MIN, which has no
    // positive long counterpart.
    if (step < 0 && lo > hi) return 1UL + (ulo - 1UL - uhi) / (0UL - static_cast<unsigned long>(step));
    return 0UL;
}

}  // namespace

namespace {

// Freed range iterators, chained through their type field, for the next loop over a range:
// a nested loop makes one at every pass of the loop around it. Test builds keep none, so
// that allocation-failure injection sees every allocation.
constexpr int kMaxFreeRangeIters = 8;
// While an object is on this list its type field holds the next list entry, not a type, so nothing
// may treat it as a live object.
ZvObject* free_range_iters = nullptr;
// Kept equal to the length of the chain: raised in rangeiter_dealloc, lowered in int_range_iter.
int free_range_iter_count = 0;

}  // namespace

ZvObject* zv::int_range_iter(long start, long stop, long step) {
    // The count can pass LONG_MAX even though all bounds are longs: from LONG_MIN to LONG_MAX with
    // step 1 it is ULONG_MAX. range_iter catches the resulting OverflowError and changes to the
    // int object iterator.
    unsigned long ulen = get_len_of_range(start, stop, step);
    if (ulen > static_cast<unsigned long>(LONG_MAX)) {
        ZvErr_SetString(ZvExc_OverflowError, "range too large to represent as a range_iterator");
        return nullptr;
    }
    ZvObject* o = free_range_iters;
    if (o != nullptr) {
        // The link has to be read out of the type field before the real type is written back over
        // it.
        free_range_iters = reinterpret_cast<ZvObject*>(Zv_TYPE(o));
        --free_range_iter_count;
        Zv_TYPE(o) = &ZvRangeIter_Type;
        // The recycled object's count had dropped to zero, so it has to be set up as a new
        // reference again.
        _Zv_NewReference(o);
    } else {
        o = _ZvObject_New(&ZvRangeIter_Type);
        if (!o) return nullptr;
    }
    RangeIter* it = as_iter(o);
    // All four fields are written on both paths, since a recycled object still holds the numbers
    // of its last loop.
    it->index = 0;
    it->start = start;
    it->step = step;
    it->len = static_cast<long>(ulen);
    return o;
}

namespace {

// Reads an int as a C long; false (with no error left) when it does not fit.
[[gnu::noinline]] bool fits_long_slow(ZvObject* v, long* out, bool* failed) {
    *out = ZvLong_AsLong(v);
    // -1 is a valid value as well as the error mark, so the pending error decides. Overflow is
    // cleared and means "use the other path"; other errors stay set and are reported through
    // failed.
    if (*out == -1 && ZvErr_Occurred()) {
        if (!ZvErr_ExceptionMatches(ZvExc_OverflowError)) *failed = true;
        else ZvErr_Clear();
        return false;
    }
    return true;
}

// fits_long_slow, with one-digit ints read in line.
[[gnu::always_inline]] inline bool fits_long(ZvObject* v, long* out, bool* failed) {
    // One-digit ints are handled without a call and leave failed untouched; larger ones go through
    // the checked conversion.
    if (zv::is_one_digit_int(v)) [[likely]] {
        *out = zv::medium_value(zv::as_long(v));
        return true;
    }
    return fits_long_slow(v, out, failed);
}

// The fields may be null here, because range_iter and range_reverse drop a half-built iterator
// when a later step fails.
void longrangeiter_dealloc(ZvObject* self) {
    LongRangeIter* it = as_longiter(self);
    Zv_XDECREF(it->index);
    Zv_XDECREF(it->start);
    Zv_XDECREF(it->step);
    Zv_XDECREF(it->len);
    ZvObject_Free(self);
}

LongRangeIter* new_longrangeiter() {
    ZvObject* o = _ZvObject_New(&ZvLongRangeIter_Type);
    if (!o) return nullptr;
    LongRangeIter* it = as_longiter(o);
    // Clearing the fields first is what lets longrangeiter_dealloc run on an iterator that was not
    // completed.
    it->index = it->start = it->step = it->len = nullptr;
    return it;
}

ZvObject* range_iter(ZvObject* self) {
    ZvRangeInstance* r = as_range(self);
    long start, stop, step;
    bool failed = false;
    // The conversions stop at the first value that does not fit. failed then separates a real
    // error from a value that merely needs the int object path.
    if (fits_long(r->start, &start, &failed) && fits_long(r->stop, &stop, &failed) &&
        fits_long(r->step, &step, &failed)) {
        ZvObject* it = zv::int_range_iter(start, stop, step);
        // Errors other than OverflowError, such as no memory, are returned as they are; overflow
        // means too many items to count in a long and falls through to the general iterator.
        if (it || !ZvErr_ExceptionMatches(ZvExc_OverflowError)) return it;
        ZvErr_Clear();
    }
    if (failed) return nullptr;
    LongRangeIter* it = new_longrangeiter();
    if (!it) return nullptr;
    // From here owner holds the iterator, so each early return frees it with whatever fields it
    // has so far.
    Ref owner = Ref::steal(reinterpret_cast<ZvObject*>(it));
    Zv_INCREF(r->start);
    it->start = r->start;
    Zv_INCREF(r->step);
    it->step = r->step;
    it->len = range_length_obj(r);
    if (!it->len) return nullptr;
    it->index = ZvLong_FromLong(0);
    if (!it->index) return nullptr;
    return owner.release();
}

ZvObject* range_reverse(ZvObject* self, ZvObject*) {
    ZvRangeInstance* r = as_range(self);
    long start, stop, step;
    bool failed = false;
    if (fits_long(r->start, &start, &failed) && fits_long(r->stop, &stop, &failed) &&
        fits_long(r->step, &step, &failed)) {
        // start - step and -step must be C longs, and so must the length.
        bool fast = step != LONG_MIN && !(step > 0 && start < LONG_MIN + step) &&
                    !(step < 0 && start > LONG_MAX + step);
        // For range(0, 10, 3) the count is 4, last is 0 + 3 * 3 = 9, and the reverse runs from 9
        // down to a stop of 0 - 3 = -3 by -3: 9, 6, 3, 0. An empty range has count 0, so last
        // wraps to start - step, which equals the new stop, and the iterator is empty too.
        unsigned long ulen = fast ? get_len_of_range(start, stop, step) : 0;
        if (fast && ulen <= static_cast<unsigned long>(LONG_MAX)) {
            // Unsigned arithmetic keeps the intermediate product free of signed overflow, and the
            // wrapped result is still the right long because the last item lies in the range.
            auto ustart = static_cast<unsigned long>(start), ustep = static_cast<unsigned long>(step);
            auto last = static_cast<long>(ustart + (ulen - 1UL) * ustep);
            return zv::int_range_iter(last, static_cast<long>(ustart - ustep), -step);
        }
    }
    if (failed) return nullptr;
    LongRangeIter* it = new_longrangeiter();
    if (!it) return nullptr;
    Ref owner = Ref::steal(reinterpret_cast<ZvObject*>(it));
    it->len = range_length_obj(r);
    if (!it->len) return nullptr;
    Ref one = small(1);
    // The item at index len - 1 becomes the new start. With length 0 that index is -1, but the
    // stored length of 0 keeps the item from being produced.
    Ref last = Ref::steal(sub(it->len, one.get()));
    if (!last) return nullptr;
    it->start = item_at(r->start, last.get(), r->step);
    if (!it->start) return nullptr;
    it->step = neg(r->step);
    if (!it->step) return nullptr;
    it->index = ZvLong_FromLong(0);
    if (!it->index) return nullptr;
    return owner.release();
}

ZvObject* rangeiter_next(ZvObject* self) {
    long item;
    // A null without an error set is the end of iteration; a null with one comes from a failed int
    // allocation.
    return zv::range_iter_step(as_iter(self), &item) ? ZvLong_FromLong(item) : nullptr;
}

ZvObject* rangeiter_len(ZvObject* self, ZvObject*) {
    RangeIter* it = as_iter(self);
    // index stops at len in range_iter_step, so the difference runs down to 0 and does not go
    // below it.
    return ZvLong_FromLong(it->len - it->index);
}

ZvObject* rangeiter_new(ZvTypeInstance*, ZvObject* args, ZvObject* kwargs) {
    if (!_ZvArg_NoKeywords("rangeiter()", kwargs)) return nullptr;
    long start, stop, step;
    if (!ZvArg_ParseTuple(args, "lll;rangeiter() requires 3 int arguments", &start, &stop, &step)) return nullptr;
    // The arguments must fit C longs. A step of 0 matches neither branch of get_len_of_range and
    // so gives an empty iterator.
    return zv::int_range_iter(start, stop, step);
}

ZvObject* longrangeiter_next(ZvObject* self) {
    LongRangeIter* it = as_longiter(self);
    // The comparison answers 1, 0 or -1. Both the end and an error return null, and the pending
    // error tells them apart.
    if (ZvObject_RichCompareBool(it->index, it->len, ZV_CMP_LESS) != 1) return nullptr;
    Ref one = small(1);
    // The next index is made before the item and stored after both succeed, so a failure leaves
    // the iterator at the same position.
    Ref next = Ref::steal(add(it->index, one.get()));
    if (!next) return nullptr;
    ZvObject* result = item_at(it->start, it->index, it->step);
    if (!result) return nullptr;
    Zv_DECREF(it->index);
    it->index = next.release();
    return result;
}

ZvObject* longrangeiter_len(ZvObject* self, ZvObject*) {
    LongRangeIter* it = as_longiter(self);
    // Returned as an int object, because the number of remaining items may be larger than a C
    // long.
    return sub(it->len, it->index);
}

// range_item does the bounds check for indexing, and reports a position outside the range as
// IndexError.
ZvSequenceSlots range_as_sequence = {
    .sq_len = range_length,
    .sq_getitem = range_item,
};

// __reversed__ builds its iterator from the bounds directly, so reversing does not step through
// the items.
ZvMethodEntry range_methods[] = {
    {"__reversed__", range_reverse, METH_NO_ARGS, "Returns a reverse iterator."},
    {"__reduce__", range_reduce, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvMethodEntry rangeiter_methods[] = {
    {"__length_hint__", rangeiter_len, METH_NO_ARGS, "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

ZvMethodEntry longrangeiter_methods[] = {
    {"__length_hint__", longrangeiter_len, METH_NO_ARGS, "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

// A RangeIter owns no references, so it can be put aside without releasing any field.
void rangeiter_dealloc(ZvObject* self) {
#ifndef ZV_TESTING
    // The object goes to the head of the chain and is the first to be reused. Once the list holds
    // kMaxFreeRangeIters objects, further ones are freed.
    if (free_range_iter_count < kMaxFreeRangeIters) {
        Zv_TYPE(self) = reinterpret_cast<ZvTypeInstance*>(free_range_iters);
        free_range_iters = self;
        ++free_range_iter_count;
        return;
    }
#endif
    ZvObject_Free(self);
}

}  // namespace

extern "C" {

// The range is iterable but is not its own iterator: tp_iter makes a new one per loop, so nested
// loops over one range do not disturb each other.
ZvTypeInstance ZvRange_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "range",
    .tp_basicsize = sizeof(ZvRangeInstance),
    .tp_destroy = range_dealloc,
    .tp_repr = range_repr,
    .tp_sequence_slots = &range_as_sequence,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_doc = "range([start,] stop[, step]) -> range object\n\nReturns an iterator that generates the numbers in the "
              "range on demand.",
    .tp_iter = range_iter,
    .tp_method_entries = range_methods,
    .tp_new = range_new,
};

// Objects of this type must all have the size of RangeIter, because the free list reuses any of
// them for the next one.
ZvTypeInstance ZvRangeIter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "range_iterator",
    .tp_basicsize = sizeof(RangeIter),
    .tp_destroy = rangeiter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = rangeiter_next,
    .tp_method_entries = rangeiter_methods,
    .tp_new = rangeiter_new,
};

// Has no tp_new entry; new_longrangeiter makes the instances, and its callers fill in the fields.
ZvTypeInstance ZvLongRangeIter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "longrange_iterator",
    .tp_basicsize = sizeof(LongRangeIter),
    .tp_destroy = longrangeiter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = longrangeiter_next,
    .tp_method_entries = longrangeiter_methods,
};

}  // extern "C"
