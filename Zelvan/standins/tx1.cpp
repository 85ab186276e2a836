// Temporary weak stand-ins for neighbouring areas' functions that the text core calls;
// each real (strong) definition overrides its stand-in at link time.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "standins/tx1_deps.hpp"

namespace {

void standin_noop_destroy(ZvObject*) {}

// Placeholder classes: distinct objects, so that identity tests between them work.
ZvTypeInstance standin_class_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "standin-class",
    .tp_destroy = standin_noop_destroy,
};

ZvObject standin_true = {1 << 30, &standin_class_type};
ZvObject standin_false = {1 << 30, &standin_class_type};

}  // namespace

extern "C" {

// generic object operations
__attribute__((weak)) ZvObject* ZvObject_Str(ZvObject* obj) {
    if (ZvUnicode_Check(obj)) {
        Zv_INCREF(obj);
        return obj;
    }
    return ZvUnicodeUCS2_FromFormat("<%s object at %p>", Zv_TYPE(obj)->tp_name, (void*)obj);
}
__attribute__((weak)) ZvObject* ZvObject_Repr(ZvObject* obj) {
    if (Zv_TYPE(obj)->tp_repr) return Zv_TYPE(obj)->tp_repr(obj);
    return ZvUnicodeUCS2_FromFormat("<%s object at %p>", Zv_TYPE(obj)->tp_name, (void*)obj);
}
__attribute__((weak)) ZvObject* ZvObject_ASCII(ZvObject* obj) { return ZvObject_Repr(obj); }
__attribute__((weak)) ZvObject* ZvBool_FromLong(long value) {
    ZvObject* result = value ? &standin_true : &standin_false;
    Zv_INCREF(result);
    return result;
}
__attribute__((weak)) int ZvType_Ready(ZvTypeInstance* type) {
    type->tp_flags |= ZV_TYPE_READY;
    return 0;
}

// dict: not there yet, so interning quietly leaves strs uninterned
__attribute__((weak)) ZvObject* ZvDict_New(void) { return ZvErr_NoMemory(); }
__attribute__((weak)) ZvObject* ZvDict_GetItem(ZvObject*, ZvObject*) { return nullptr; }
__attribute__((weak)) int ZvDict_SetItem(ZvObject*, ZvObject*, ZvObject*) {
    ZvErr_NoMemory();
    return -1;
}
__attribute__((weak)) int ZvDict_DelItem(ZvObject*, ZvObject*) { return 0; }

__attribute__((weak)) ZvObject _Zv_NotImplementedStruct = {1 << 30, &standin_class_type};
__attribute__((weak)) ZvObject _Zv_NoneStruct = {1 << 30, &standin_class_type};
__attribute__((weak)) ZvTypeInstance ZvType_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "type",
    .tp_destroy = standin_noop_destroy,
};

// codec registry: every handler acts as "strict" until the registry exists
__attribute__((weak)) ZvObject* ZvCodec_LookupError(const char*) {
    Zv_INCREF(&standin_true);
    return &standin_true;
}
__attribute__((weak)) ZvObject* ZvCodec_StrictErrors(ZvObject*) { return nullptr; }

// Unicode error exceptions: raised at once with the reason as their message
__attribute__((weak)) ZvObject* ZvUnicodeEncodeError_Create(const char*, const ZvCodeUnit*, Zv_ssize_t,
                                                            Zv_ssize_t, Zv_ssize_t, const char* reason) {
    ZvErr_SetString(ZvExc_UnicodeEncodeError, reason);
    return nullptr;
}
__attribute__((weak)) ZvObject* ZvUnicodeDecodeError_Create(const char*, const char*, Zv_ssize_t,
                                                            Zv_ssize_t, Zv_ssize_t, const char* reason) {
    ZvErr_SetString(ZvExc_UnicodeDecodeError, reason);
    return nullptr;
}
__attribute__((weak)) ZvObject* ZvUnicodeTranslateError_Create(const ZvCodeUnit*, Zv_ssize_t, Zv_ssize_t,
                                                               Zv_ssize_t, const char* reason) {
    ZvErr_SetString(ZvExc_UnicodeTranslateError, reason);
    return nullptr;
}
__attribute__((weak)) ZvObject* ZvUnicodeDecodeError_GetObject(ZvObject*) { return nullptr; }
__attribute__((weak)) int ZvUnicodeEncodeError_SetStart(ZvObject*, Zv_ssize_t) { return 0; }
__attribute__((weak)) int ZvUnicodeDecodeError_SetStart(ZvObject*, Zv_ssize_t) { return 0; }
__attribute__((weak)) int ZvUnicodeTranslateError_SetStart(ZvObject*, Zv_ssize_t) { return 0; }
__attribute__((weak)) int ZvUnicodeEncodeError_SetEnd(ZvObject*, Zv_ssize_t) { return 0; }
__attribute__((weak)) int ZvUnicodeDecodeError_SetEnd(ZvObject*, Zv_ssize_t) { return 0; }
__attribute__((weak)) int ZvUnicodeTranslateError_SetEnd(ZvObject*, Zv_ssize_t) { return 0; }
__attribute__((weak)) int ZvUnicodeEncodeError_SetReason(ZvObject*, const char*) { return 0; }
__attribute__((weak)) int ZvUnicodeDecodeError_SetReason(ZvObject*, const char*) { return 0; }
__attribute__((weak)) int ZvUnicodeTranslateError_SetReason(ZvObject*, const char*) { return 0; }

// calls, tuples, numbers
__attribute__((weak)) ZvObject* ZvObject_CallFunctionObjArgs(ZvObject*, ...) {
    ZvErr_SetString(ZvExc_SystemError, "calls are not available yet");
    return nullptr;
}
__attribute__((weak)) ZvObject* ZvTuple_GetItem(ZvObject*, Zv_ssize_t) {
    ZvErr_SetString(ZvExc_SystemError, "tuples are not available yet");
    return nullptr;
}
__attribute__((weak)) Zv_ssize_t ZvNumber_AsSsize_t(ZvObject*, ZvObject*) {
    ZvErr_SetString(ZvExc_SystemError, "numbers are not available yet");
    return -1;
}

}  // extern "C"
