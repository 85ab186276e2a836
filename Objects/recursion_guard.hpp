// The per-thread native recursion guard around calls that can recurse into themselves.
#pragma once

#include "zelvan.h"

namespace zv {

// Enter before the guarded call (non-zero: the limit is exceeded and an error is set);
// leave after it, even when it failed. Without a thread state (native code running
// before the run time is set up) nothing is counted.
inline int enter_recursive_call(const char* where) {
    ZvThreadState* ts = _ZvThreadState_Current;
    if (!ts) return 0;
    ++ts->recursion_level;
    if (_Zv_RecursionCheckDue(ts)) return _Zv_CheckRecursiveCall(where);
    return 0;
}

inline void leave_recursive_call() {
    ZvThreadState* ts = _ZvThreadState_Current;
    if (!ts) return;
    int limit = _Zv_CheckRecursionLimit;
    int low_water = limit > 100 ? limit - 50 : 3 * (limit >> 2);
    if (--ts->recursion_level < low_water) ts->recursion_overflow = 0;
}

}  // namespace zv

namespace zv {

// For native recursion that the level does not count (reprs, chains of iterators): true,
// with the recursion RuntimeError set, when the C stack is inside its margin.
inline bool c_stack_exhausted(const char* where) {
    ZvThreadState* ts = _ZvThreadState_Current;
    if (!ts || !_Zv_CStackLow(ts)) [[likely]] return false;
    ZvErr_Format(ZvExc_RuntimeError, "maximum recursion depth exceeded%s", where);
    return true;
}

}  // namespace zv
