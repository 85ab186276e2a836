// Slice bounds that need no conversion, worked out without a call: shared by the slice
// type, the sequence types and the evaluation loop's slice instructions.
#pragma once

#include <cstring>

#include "zelvan.h"
#include "longobject.hpp"

namespace zv {

// The value of a bound that is an exact int of at most one digit, or dflt for None; false
// for anything else (which may need __index__ or an error).
[[gnu::always_inline]] inline bool simple_slice_bound(ZvObject* v, Zv_ssize_t dflt, Zv_ssize_t* out) {
    if (v == Zv_None) {
        *out = dflt;
        return true;
    }
    if (!is_one_digit_int(v)) return false;
    *out = medium_value(as_long(v));
    return true;
}

// ZvSlice_GetIndicesEx for bounds already read as words: lower and upper are used only when
// has_lower and has_upper say they were given (not None); step is not zero. Any bound
// below 2**62 in size gives the same results as the int it stands for.
[[gnu::always_inline]] inline void word_slice_indices(bool has_lower, Zv_ssize_t a, bool has_upper,
                                                      Zv_ssize_t b, Zv_ssize_t s, Zv_ssize_t length,
                                                      Zv_ssize_t* start, Zv_ssize_t* stop,
                                                      Zv_ssize_t* step, Zv_ssize_t* slicelength) {
    // Negative counts from the end; the result is clipped into the range the step can
    // walk. The defaults of None are already in range.
    if (!has_lower) {
        a = s < 0 ? length - 1 : 0;
    } else {
        if (a < 0) {
            a += length;
            if (a < 0) a = s < 0 ? -1 : 0;
        }
        if (a >= length) a = s < 0 ? length - 1 : length;
    }
    if (!has_upper) {
        b = s < 0 ? -1 : length;
    } else {
        if (b < 0) {
            b += length;
            if (b < 0) b = s < 0 ? -1 : 0;
        }
        if (b >= length) b = s < 0 ? length - 1 : length;
    }
    *start = a;
    *stop = b;
    *step = s;
    if (s == 1)
        *slicelength = a < b ? b - a : 0;
    else if (s == -1)
        *slicelength = b < a ? a - b : 0;
    else if (s > 0)
        *slicelength = a < b ? (b - a - 1) / s + 1 : 0;
    else
        *slicelength = b < a ? (b - a + 1) / s + 1 : 0;
}

// ZvSlice_GetIndicesEx for bounds that are None or exact one-digit ints and a step other
// than zero: the same four results. False, with nothing set and no error, for any other
// bounds; the general path then converts them in its own order and reports the errors.
[[gnu::always_inline]] inline bool simple_slice_indices(ZvObject* lower, ZvObject* upper,
                                                        ZvObject* stepv, Zv_ssize_t length,
                                                        Zv_ssize_t* start, Zv_ssize_t* stop,
                                                        Zv_ssize_t* step, Zv_ssize_t* slicelength) {
    Zv_ssize_t s, a, b;
    if (!simple_slice_bound(stepv, 1, &s) || s == 0) return false;
    if (!simple_slice_bound(lower, 0, &a)) return false;
    if (!simple_slice_bound(upper, 0, &b)) return false;
    word_slice_indices(lower != Zv_None, a, upper != Zv_None, b, s, length, start, stop, step, slicelength);
    return true;
}

}  // namespace zv

namespace zv {

// The slice subscripts of lists and tuples at indices already normalised (as by
// ZvSlice_GetIndicesEx): the slots run these after converting the slice, and the
// evaluation loop runs them directly when no slice object is needed.
ZvObject* list_slice_at(ZvObject* self, Zv_ssize_t start, Zv_ssize_t stop, Zv_ssize_t step,
                        Zv_ssize_t slicelength);
// Assigns value to the slice, or deletes it when value is NULL: 0, or -1 with the error set.
int list_ass_slice_at(ZvObject* self, Zv_ssize_t start, Zv_ssize_t stop, Zv_ssize_t step,
                      Zv_ssize_t slicelength, ZvObject* value);
// The same for a value that the caller releases right after (its only reference), which
// may be emptied on the way.
int list_ass_slice_from_temporary(ZvObject* self, Zv_ssize_t start, Zv_ssize_t stop, Zv_ssize_t step,
                                  Zv_ssize_t slicelength, ZvObject* value);
// dst[dstart:dstart + n] = src[sstart:...:sstep] of exact lists, n items on each side, as
// the load and the store leave it through the temporary list, when nothing could tell the
// difference: each item it replaces is an exact int or float or has more than n references
// (so that releasing it runs no code), and the temporary list would have come
// from the free list (so that making it could not have started a collection). False, with
// nothing done, otherwise, and for more than 32 items or none.
bool list_copy_slice_quietly(ZvObject* dst, Zv_ssize_t dstart, ZvObject* src, Zv_ssize_t sstart,
                             Zv_ssize_t sstep, Zv_ssize_t n);
ZvObject* tuple_slice_at(ZvObject* self, Zv_ssize_t start, Zv_ssize_t stop, Zv_ssize_t step,
                         Zv_ssize_t slicelength);

}  // namespace zv

namespace zv {

// ZvSlice_GetIndicesEx on a sequence that the bounds' conversion can resize: its size is
// read once they are converted.
inline int slice_indices_after(ZvObject* slice, ZvObject* seq, Zv_ssize_t* start, Zv_ssize_t* stop,
                               Zv_ssize_t* step, Zv_ssize_t* slicelength) {
    auto* r = reinterpret_cast<ZvSliceInstance*>(slice);
    if (simple_slice_indices(r->start, r->stop, r->step, Zv_SIZE(seq), start, stop, step, slicelength))
        return 0;
    if (_ZvSlice_Unpack(slice, start, stop, step) < 0) return -1;
    *slicelength = _ZvSlice_AdjustIndices(Zv_SIZE(seq), start, stop, *step);
    return 0;
}

}  // namespace zv

namespace zv {

// Closes up the n items of size itemsize that an extended slice (start, step > 0) removes
// from the size items at items: every item after a removed one moves down by the count
// removed before it. The indices are computed from start, never by adding step to the
// last one, which could overflow for a step near the end of the index range.
inline void close_extended_slice(char* items, size_t itemsize, Zv_ssize_t size, Zv_ssize_t start,
                                 Zv_ssize_t step, Zv_ssize_t n) {
    for (Zv_ssize_t i = 0; i < n; i++) {
        Zv_ssize_t cur = start + i * step;
        Zv_ssize_t run = i + 1 < n ? step - 1 : size - cur - 1;
        std::memmove(items + (cur - i) * itemsize, items + (cur + 1) * itemsize, (size_t)run * itemsize);
    }
}

}  // namespace zv
