// Temporary weak stand-ins for neighbouring areas' functions that the text core calls;
// each real (strong) definition overrides its stand-in at link time.
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "standins/tx1_deps.hpp"

namespace {

void standin_noop_destroy(ZvObject*) {}

}  // namespace

extern "C" {
// Unicode error exceptions: records filled directly, with the clamping accessors the
// codecs and the error handlers rely on.
namespace {
ZvUnicodeErrorInstance* standin_uerr(ZvObject* e) { return reinterpret_cast<ZvUnicodeErrorInstance*>(e); }
ZvObject* standin_make_uerr(ZvObject* cls, const char* encoding, ZvObject* object, Zv_ssize_t start,
                            Zv_ssize_t end, const char* reason) {
    if (!object) return nullptr;
    auto* type = reinterpret_cast<ZvTypeInstance*>(cls);
    ZvObject* args = ZvTuple_New(0);
    ZvObject* e = args && type->tp_new ? type->tp_new(type, args, nullptr) : nullptr;
    Zv_XDECREF(args);
    if (!e) {
        Zv_DECREF(object);
        return nullptr;
    }
    ZvUnicodeErrorInstance* u = standin_uerr(e);
    u->encoding = encoding ? ZvUnicode_FromString(encoding) : nullptr;
    u->object = object;
    u->start = start;
    u->end = end;
    u->reason = ZvUnicode_FromString(reason);
    if ((encoding && !u->encoding) || !u->reason) {
        Zv_DECREF(e);
        return nullptr;
    }
    return e;
}
ZvObject* standin_get_object(ZvObject* e, bool want_bytes) {
    ZvObject* o = standin_uerr(e)->object;
    if (!o) {
        ZvErr_SetString(ZvExc_TypeError, "object attribute not set");
        return nullptr;
    }
    if (want_bytes ? !ZvBytes_Check(o) : !ZvUnicode_Check(o)) {
        ZvErr_SetString(ZvExc_TypeError, want_bytes ? "object attribute must be bytes"
                                                    : "object attribute must be unicode");
        return nullptr;
    }
    Zv_INCREF(o);
    return o;
}
int standin_get_range(ZvObject* e, bool want_bytes, bool end, Zv_ssize_t* out) {
    ZvObject* o = standin_get_object(e, want_bytes);
    if (!o) return -1;
    Zv_ssize_t n = want_bytes ? ZvBytes_GET_SIZE(o) : ZvUnicode_GET_SIZE(o);
    Zv_DECREF(o);
    Zv_ssize_t v = end ? standin_uerr(e)->end : standin_uerr(e)->start;
    if (end) {
        if (v < 1) v = 1;
        if (v > n) v = n;
    } else {
        if (v < 0) v = 0;
        if (v >= n) v = n - 1;
    }
    *out = v;
    return 0;
}
int standin_set_reason(ZvObject* e, const char* reason) {
    ZvObject* r = ZvUnicode_FromString(reason);
    if (!r) return -1;
    Zv_XDECREF(standin_uerr(e)->reason);
    standin_uerr(e)->reason = r;
    return 0;
}
}  // namespace

__attribute__((weak)) ZvObject* ZvUnicodeEncodeError_Create(const char* encoding, const ZvCodeUnit* units,
                                                            Zv_ssize_t length, Zv_ssize_t start,
                                                            Zv_ssize_t end, const char* reason) {
    return standin_make_uerr(ZvExc_UnicodeEncodeError, encoding, ZvUnicode_FromUnicode(units, length), start,
                             end, reason);
}
__attribute__((weak)) ZvObject* ZvUnicodeDecodeError_Create(const char* encoding, const char* bytes,
                                                            Zv_ssize_t length, Zv_ssize_t start,
                                                            Zv_ssize_t end, const char* reason) {
    return standin_make_uerr(ZvExc_UnicodeDecodeError, encoding, ZvBytes_FromStringAndSize(bytes, length),
                             start, end, reason);
}
__attribute__((weak)) ZvObject* ZvUnicodeTranslateError_Create(const ZvCodeUnit* units, Zv_ssize_t length,
                                                               Zv_ssize_t start, Zv_ssize_t end,
                                                               const char* reason) {
    return standin_make_uerr(ZvExc_UnicodeTranslateError, nullptr, ZvUnicode_FromUnicode(units, length), start,
                             end, reason);
}
__attribute__((weak)) ZvObject* ZvUnicodeEncodeError_GetObject(ZvObject* e) { return standin_get_object(e, false); }
__attribute__((weak)) ZvObject* ZvUnicodeDecodeError_GetObject(ZvObject* e) { return standin_get_object(e, true); }
__attribute__((weak)) ZvObject* ZvUnicodeTranslateError_GetObject(ZvObject* e) {
    return standin_get_object(e, false);
}
__attribute__((weak)) int ZvUnicodeEncodeError_GetStart(ZvObject* e, Zv_ssize_t* v) {
    return standin_get_range(e, false, false, v);
}
__attribute__((weak)) int ZvUnicodeDecodeError_GetStart(ZvObject* e, Zv_ssize_t* v) {
    return standin_get_range(e, true, false, v);
}
__attribute__((weak)) int ZvUnicodeTranslateError_GetStart(ZvObject* e, Zv_ssize_t* v) {
    return standin_get_range(e, false, false, v);
}
__attribute__((weak)) int ZvUnicodeEncodeError_GetEnd(ZvObject* e, Zv_ssize_t* v) {
    return standin_get_range(e, false, true, v);
}
__attribute__((weak)) int ZvUnicodeDecodeError_GetEnd(ZvObject* e, Zv_ssize_t* v) {
    return standin_get_range(e, true, true, v);
}
__attribute__((weak)) int ZvUnicodeTranslateError_GetEnd(ZvObject* e, Zv_ssize_t* v) {
    return standin_get_range(e, false, true, v);
}
__attribute__((weak)) int ZvUnicodeEncodeError_SetStart(ZvObject* e, Zv_ssize_t v) {
    standin_uerr(e)->start = v;
    return 0;
}
__attribute__((weak)) int ZvUnicodeDecodeError_SetStart(ZvObject* e, Zv_ssize_t v) {
    standin_uerr(e)->start = v;
    return 0;
}
__attribute__((weak)) int ZvUnicodeTranslateError_SetStart(ZvObject* e, Zv_ssize_t v) {
    standin_uerr(e)->start = v;
    return 0;
}
__attribute__((weak)) int ZvUnicodeEncodeError_SetEnd(ZvObject* e, Zv_ssize_t v) {
    standin_uerr(e)->end = v;
    return 0;
}
__attribute__((weak)) int ZvUnicodeDecodeError_SetEnd(ZvObject* e, Zv_ssize_t v) {
    standin_uerr(e)->end = v;
    return 0;
}
__attribute__((weak)) int ZvUnicodeTranslateError_SetEnd(ZvObject* e, Zv_ssize_t v) {
    standin_uerr(e)->end = v;
    return 0;
}
__attribute__((weak)) int ZvUnicodeEncodeError_SetReason(ZvObject* e, const char* r) { return standin_set_reason(e, r); }
__attribute__((weak)) int ZvUnicodeDecodeError_SetReason(ZvObject* e, const char* r) { return standin_set_reason(e, r); }
__attribute__((weak)) int ZvUnicodeTranslateError_SetReason(ZvObject* e, const char* r) {
    return standin_set_reason(e, r);
}

}  // extern "C"

extern "C" {

// calls go straight to the call slot until the evaluation loop's helpers exist
__attribute__((weak)) ZvObject* ZvEval_CallObjectWithKeywords(ZvObject* callable, ZvObject* args, ZvObject* kwargs) {
    ZvTernaryFn call = Zv_TYPE(callable)->tp_call;
    if (!call) {
        ZvErr_Format(ZvExc_TypeError, "'%.200s' object is not callable", Zv_TYPE(callable)->tp_name);
        return nullptr;
    }
    return call(callable, args, kwargs);
}
__attribute__((weak)) ZvObject* ZvImport_ImportModuleNoBlock(const char* name) {
    ZvErr_Format(ZvExc_ImportError, "No module named %.200s", name);
    return nullptr;
}
__attribute__((weak)) char* Zv_FileSystemDefaultEncoding = nullptr;
// A bytes copy serves as the view until memoryviews exist.
__attribute__((weak)) ZvObject* ZvMemoryView_FromBuffer(ZvBufferView* view) {
    return ZvBytes_FromStringAndSize(static_cast<const char*>(view->data), view->length);
}
__attribute__((weak)) int ZvErr_WarnEx(ZvObject*, const char*, Zv_ssize_t) { return 0; }
__attribute__((weak)) ZvTypeInstance ZvByteArray_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "bytearray",
    .tp_destroy = standin_noop_destroy,
};

// Latin-1 and ASCII with strict errors until their codecs land.
__attribute__((weak)) ZvObject* ZvUnicodeUCS2_DecodeLatin1(const char* bytes, Zv_ssize_t size, const char*) {
    ZvObject* s = ZvUnicodeUCS2_FromUnicode(nullptr, size);
    if (!s) return nullptr;
    for (Zv_ssize_t i = 0; i < size; ++i) ZvUnicode_AS_UNICODE(s)[i] = (unsigned char)bytes[i];
    return s;
}
__attribute__((weak)) ZvObject* ZvUnicodeUCS2_DecodeASCII(const char* bytes, Zv_ssize_t size, const char* errors) {
    for (Zv_ssize_t i = 0; i < size; ++i) {
        if ((unsigned char)bytes[i] >= 0x80) {
            ZvErr_SetString(ZvExc_UnicodeDecodeError, "ordinal not in range(128)");
            return nullptr;
        }
    }
    return ZvUnicodeUCS2_DecodeLatin1(bytes, size, errors);
}
__attribute__((weak)) ZvObject* ZvUnicodeUCS2_DecodeUTF16(const char*, Zv_ssize_t, const char*, int*) {
    ZvErr_SetString(ZvExc_LookupError, "unknown encoding: utf-16");
    return nullptr;
}
__attribute__((weak)) ZvObject* ZvUnicodeUCS2_DecodeUTF32(const char*, Zv_ssize_t, const char*, int*) {
    ZvErr_SetString(ZvExc_LookupError, "unknown encoding: utf-32");
    return nullptr;
}
static ZvObject* standin_encode_below(ZvObject* str, unsigned limit, const char* reason) {
    Zv_ssize_t n = ZvUnicode_GET_SIZE(str);
    ZvObject* b = ZvBytes_FromStringAndSize(nullptr, n);
    if (!b) return nullptr;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        ZvCodeUnit u = ZvUnicode_AS_UNICODE(str)[i];
        if (u >= limit) {
            Zv_DECREF(b);
            ZvErr_SetString(ZvExc_UnicodeEncodeError, reason);
            return nullptr;
        }
        ZvBytes_AS_STRING(b)[i] = (char)u;
    }
    return b;
}
__attribute__((weak)) ZvObject* ZvUnicodeUCS2_AsLatin1String(ZvObject* str) {
    return standin_encode_below(str, 256, "ordinal not in range(256)");
}
__attribute__((weak)) ZvObject* ZvUnicodeUCS2_AsASCIIString(ZvObject* str) {
    return standin_encode_below(str, 128, "ordinal not in range(128)");
}

}  // extern "C"

