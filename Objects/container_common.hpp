// Helpers shared by the tuple, list and dict code, and the calls they make into parts of
// the interpreter whose headers have not been published yet.
#pragma once

#include "zelvan.h"

extern "C" {
// Abstract protocols.
ZV_API Zv_ssize_t ZvNumber_AsSsize_t(ZvObject *o, ZvObject *exc);
ZV_API ZvObject *ZvSequence_Fast(ZvObject *o, const char *message);
ZV_API ZvObject *ZvSequence_Tuple(ZvObject *o);
ZV_API ZvObject *ZvObject_GetIter(ZvObject *o);
ZV_API Zv_ssize_t _ZvObject_LengthHint(ZvObject *o, Zv_ssize_t defaultvalue);
// Argument parsing.
ZV_API int ZvArg_ParseTuple(ZvObject *args, const char *format, ...);
ZV_API int ZvArg_ParseTupleAndKeywords(ZvObject *args, ZvObject *kwargs, const char *format,
                                       char **keywords, ...);
ZV_API int ZvArg_UnpackTuple(ZvObject *args, const char *name, Zv_ssize_t min, Zv_ssize_t max, ...);
// The evaluation loop.
ZV_API int _ZvEval_SliceIndex(ZvObject *o, Zv_ssize_t *pi);
ZV_API extern int _Zv_CheckRecursionLimit;
ZV_API int _Zv_CheckRecursiveCall(const char *where);
ZV_API extern ZvTypeInstance ZvGen_Type;
ZV_API int ZvGen_NeedsFinalizing(ZvObject *gen);
ZV_API int ZvMethod_ClearFreeList(void);
ZV_API int ZvFrame_ClearFreeList(void);
ZV_API int ZvCFunction_ClearFreeList(void);
// The sys module.
ZV_API void ZvSys_WriteStderr(const char *format, ...);
}

namespace zv {

// The test that the collector applies to each referenced object, with one addition:
// an exact tuple that has already left the collector's lists cannot start a cycle.
inline bool may_be_tracked(ZvObject* o) {
    if (!ZvObject_IS_COLLECTED(o)) return false;
    if (ZvTuple_CheckExact(o)) return _ZvObject_GC_IS_TRACKED(o);
    return true;
}

// The recursion guard around one item's repr: NULL when the depth limit is hit or the
// repr itself fails.
ZvObject* guarded_repr(ZvObject* item, const char* where);

// Shared by the tuple and list reprs: brackets the pieces and joins them with ", ".
// Takes over pieces; a NULL result has the error set.
ZvObject* join_repr_pieces(ZvObject* pieces, const char* open, const char* close);

}  // namespace zv

// Text calls used by the reprs and the dict's string keys.
extern "C" {
ZV_API extern ZvTypeInstance ZvUnicode_Type;
ZV_API ZvObject *ZvUnicodeUCS2_FromString(const char *cstr);
ZV_API void ZvUnicodeUCS2_AppendAndDel(ZvObject **pleft, ZvObject *right);
ZV_API ZvObject *ZvUnicodeUCS2_Join(ZvObject *separator, ZvObject *seq);
ZV_API int ZvUnicodeUCS2_ClearFreelist(void);
ZV_API void ZvUnicode_InternInPlace(ZvObject **p);
}
