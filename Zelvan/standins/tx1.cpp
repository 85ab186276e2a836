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

