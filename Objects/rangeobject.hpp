// range objects made from an array of positional values, for the call paths that have
// the values in place, and the record of the iterator that the evaluation loop steps.
#pragma once

#include "zelvan.h"

namespace zv {

// range(args[0], ...) with nargs positional values: the result, or NULL with the error
// range_new would give.
ZvObject* range_from_array(ZvObject* const* args, Zv_ssize_t nargs);

// A new iterator over start, start + step, ... up to stop (step is not 0), or NULL with
// OverflowError when the items are too many to count in a C long.
ZvObject* int_range_iter(long start, long stop, long step);

// The iterator of a range whose bounds are C longs (ZvRangeIter_Type).
struct RangeIter {
    ZvObject ob_base;
    long index;  // items already produced
    long start;
    long step;
    long len;
};

// The next item of it, as its next function produces it: false when it is exhausted.
inline bool range_iter_step(RangeIter* it, long* item) {
    if (it->index >= it->len) return false;
    // The item lies in the range, so the unsigned sum is its exact two's complement form.
    *item = static_cast<long>(static_cast<unsigned long>(it->start) +
                              static_cast<unsigned long>(it->index) * static_cast<unsigned long>(it->step));
    it->index++;
    return true;
}

}  // namespace zv
