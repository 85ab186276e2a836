// Repr helpers shared by tuple and list.
#include "container_common.hpp"

namespace zv {

ZvObject* guarded_repr(ZvObject* item, const char* where) {
    ZvThreadState* ts = _ZvThreadState_Current;
    if ((++ts->recursion_level, _Zv_RecursionCheckDue(ts)) && _Zv_CheckRecursiveCall(where))
        return nullptr;
    ZvObject* s = ZvObject_Repr(item);
    --ts->recursion_level;
    // Low-water mark: the overflow flag stays set until the stack has clearly unwound.
    int limit = _Zv_CheckRecursionLimit;
    // The flag is cleared some way below the limit, not right at it, so depth hovering near the
    // limit doesn't toggle it. A limit of 1000 gives 950; a small limit of 80 gives 3 * 20 = 60,
    // since subtracting 50 there would leave too little.
    int low = limit > 100 ? limit - 50 : 3 * (limit >> 2);
    if (ts->recursion_level < low) ts->recursion_overflow = 0;
    return s;
}

// Pieces must hold at least one item, because items[0] and items[n - 1] are overwritten in place.
// With n == 1 both are the same slot: "1" becomes "(1" and then "(1)".
ZvObject* join_repr_pieces(ZvObject* pieces, const char* open, const char* close) {
    ZvObject* result = nullptr;
    Zv_ssize_t n = Zv_SIZE(pieces);
    ZvObject** items = ZvTuple_Check(pieces) ? reinterpret_cast<ZvTupleInstance*>(pieces)->items
                                             : reinterpret_cast<ZvListInstance*>(pieces)->items;
    ZvObject* s = ZvUnicodeUCS2_FromString(open);
    if (s) {
        ZvObject* tmp = items[0];
        ZvUnicodeUCS2_AppendAndDel(&s, tmp);
        items[0] = s;
        s = ZvUnicodeUCS2_FromString(close);
        // A failed append leaves NULL in s and so in items[0], which is why both are tested.
        if (s && items[0]) {
            ZvUnicodeUCS2_AppendAndDel(&items[n - 1], s);
            if (items[n - 1]) {
                ZvObject* sep = ZvUnicodeUCS2_FromString(", ");
                if (sep) {
                    result = ZvUnicodeUCS2_Join(sep, pieces);
                    Zv_DECREF(sep);
                }
            }
        } else {
            Zv_XDECREF(s);
        }
    }
    Zv_DECREF(pieces);
    return result;
}

}  // namespace zv
