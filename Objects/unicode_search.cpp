// The str instance of the search templates: containment and the argument parser shared
// by find, rfind, index and rindex.
#include "stringlib/fastsearch.hpp"
#include "unicodeobject.hpp"

namespace zv {

int stringlib_contains_obj(ZvObject* str, ZvObject* sub) {
    return stringlib::find(str_units(str), str_length(str), str_units(sub), str_length(sub), 0) != -1;
}

int _ParseTupleFinds(ZvObject* args, ZvObject** substring, Zv_ssize_t* start, Zv_ssize_t* end) {
    ZvObject* sub = nullptr;
    ZvObject* start_obj = Zv_None;
    ZvObject* end_obj = Zv_None;
    Zv_ssize_t s = 0, e = ZV_SSIZE_T_MAX;
    if (!_ZvArg_ParseTuple_SizeT(args, "O|OO:find", &sub, &start_obj, &end_obj)) return 0;
    if (start_obj != Zv_None && !_ZvEval_SliceIndex(start_obj, &s)) return 0;
    if (end_obj != Zv_None && !_ZvEval_SliceIndex(end_obj, &e)) return 0;
    ZvObject* needle = ZvUnicodeUCS2_FromObject(sub);
    if (!needle) return 0;
    *substring = needle;
    *start = s;
    *end = e;
    return 1;
}

}  // namespace zv
