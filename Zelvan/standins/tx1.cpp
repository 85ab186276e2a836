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

#define ZV_STANDIN_CLASS(name)                                                           \
    ZvObject standin_##name = {1 << 30, &standin_class_type};

ZV_STANDIN_CLASS(TypeError)
ZV_STANDIN_CLASS(ValueError)
ZV_STANDIN_CLASS(OverflowError)
ZV_STANDIN_CLASS(MemoryError)
ZV_STANDIN_CLASS(SystemError)
ZV_STANDIN_CLASS(IndexError)
ZV_STANDIN_CLASS(LookupError)
ZV_STANDIN_CLASS(ImportError)
ZV_STANDIN_CLASS(UnicodeError)
ZV_STANDIN_CLASS(UnicodeEncodeError)
ZV_STANDIN_CLASS(UnicodeDecodeError)
ZV_STANDIN_CLASS(UnicodeTranslateError)
ZvObject standin_true = {1 << 30, &standin_class_type};
ZvObject standin_false = {1 << 30, &standin_class_type};

ZvObject* standin_exc_type = nullptr;
ZvObject* standin_exc_value = nullptr;

}  // namespace

extern "C" {

// allocator: the C library's
__attribute__((weak)) void* ZvObject_Malloc(size_t size) { return std::malloc(size ? size : 1); }
__attribute__((weak)) void* ZvObject_Realloc(void* b, size_t size) { return std::realloc(b, size ? size : 1); }
__attribute__((weak)) void ZvObject_Free(void* b) { std::free(b); }
__attribute__((weak)) void* ZvMem_Malloc(size_t size) { return std::malloc(size ? size : 1); }
__attribute__((weak)) void* ZvMem_Realloc(void* b, size_t size) { return std::realloc(b, size ? size : 1); }
__attribute__((weak)) void ZvMem_Free(void* b) { std::free(b); }

__attribute__((weak)) ZvObject* ZvObject_Init(ZvObject* mem, ZvTypeInstance* type) {
    if (!mem) return nullptr;
    mem->refcount = 1;
    mem->type = type;
    return mem;
}
__attribute__((weak)) ZvObject* _ZvObject_New(ZvTypeInstance* type) {
    return ZvObject_Init(static_cast<ZvObject*>(ZvObject_Malloc(type->tp_basicsize)), type);
}

// exception classes
__attribute__((weak)) ZvObject* ZvExc_TypeError = &standin_TypeError;
__attribute__((weak)) ZvObject* ZvExc_ValueError = &standin_ValueError;
__attribute__((weak)) ZvObject* ZvExc_OverflowError = &standin_OverflowError;
__attribute__((weak)) ZvObject* ZvExc_MemoryError = &standin_MemoryError;
__attribute__((weak)) ZvObject* ZvExc_SystemError = &standin_SystemError;
__attribute__((weak)) ZvObject* ZvExc_IndexError = &standin_IndexError;
__attribute__((weak)) ZvObject* ZvExc_LookupError = &standin_LookupError;
__attribute__((weak)) ZvObject* ZvExc_ImportError = &standin_ImportError;
__attribute__((weak)) ZvObject* ZvExc_UnicodeError = &standin_UnicodeError;
__attribute__((weak)) ZvObject* ZvExc_UnicodeEncodeError = &standin_UnicodeEncodeError;
__attribute__((weak)) ZvObject* ZvExc_UnicodeDecodeError = &standin_UnicodeDecodeError;
__attribute__((weak)) ZvObject* ZvExc_UnicodeTranslateError = &standin_UnicodeTranslateError;

// error indicator: one (class, value) pair
__attribute__((weak)) void ZvErr_Restore(ZvObject* type, ZvObject* value, ZvObject* tb) {
    ZvObject* old_type = standin_exc_type;
    ZvObject* old_value = standin_exc_value;
    standin_exc_type = type;
    standin_exc_value = value;
    Zv_XDECREF(old_type);
    Zv_XDECREF(old_value);
    Zv_XDECREF(tb);
}
__attribute__((weak)) void ZvErr_SetObject(ZvObject* exc, ZvObject* value) {
    Zv_XINCREF(exc);
    Zv_XINCREF(value);
    ZvErr_Restore(exc, value, nullptr);
}
__attribute__((weak)) void ZvErr_SetNone(ZvObject* exc) { ZvErr_SetObject(exc, nullptr); }
__attribute__((weak)) void ZvErr_SetString(ZvObject* exc, const char* message) {
    ZvObject* value = ZvUnicodeUCS2_FromString(message);
    ZvErr_SetObject(exc, value);
    Zv_XDECREF(value);
}
__attribute__((weak)) ZvObject* ZvErr_Format(ZvObject* exc, const char* format, ...) {
    va_list args;
    va_start(args, format);
    ZvObject* value = ZvUnicodeUCS2_FromFormatV(format, args);
    va_end(args);
    ZvErr_SetObject(exc, value);
    Zv_XDECREF(value);
    return nullptr;
}
__attribute__((weak)) ZvObject* ZvErr_NoMemory(void) {
    ZvErr_SetNone(ZvExc_MemoryError);
    return nullptr;
}
__attribute__((weak)) ZvObject* ZvErr_Occurred(void) { return standin_exc_type; }
__attribute__((weak)) void ZvErr_Clear(void) { ZvErr_Restore(nullptr, nullptr, nullptr); }
__attribute__((weak)) void ZvErr_Fetch(ZvObject** type, ZvObject** value, ZvObject** tb) {
    *type = standin_exc_type;
    *value = standin_exc_value;
    *tb = nullptr;
    standin_exc_type = nullptr;
    standin_exc_value = nullptr;
}
__attribute__((weak)) int ZvErr_ExceptionMatches(ZvObject* exc) { return standin_exc_type == exc; }
__attribute__((weak)) int ZvErr_BadArgument(void) {
    ZvErr_SetString(ZvExc_TypeError, "bad argument type for built-in operation");
    return 0;
}
__attribute__((weak)) void _ZvErr_BadInternalCall(const char* filename, int lineno) {
    ZvErr_Format(ZvExc_SystemError, "%s:%d: bad argument to internal function", filename, lineno);
}
__attribute__((weak)) void Zv_FatalError(const char* message) {
    std::fprintf(stderr, "Fatal Zelvan error: %s\n", message);
    std::abort();
}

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

__attribute__((weak)) ZvVarSizeObject* ZvObject_InitVar(ZvVarSizeObject* mem, ZvTypeInstance* type, Zv_ssize_t n) {
    if (!mem) return nullptr;
    ZvObject_Init(&mem->base, type);
    mem->item_count = n;
    return mem;
}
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
