// Temporary weak stand-ins for the integer interface until the engine lands; the strong
// definitions in Objects/longobject.cpp replace them at link time.
#include <cerrno>

#include "zv_long.h"

#define ZV_WEAK __attribute__((weak))

extern "C" {
// Stand-in: no int records yet.
ZV_WEAK ZvTypeInstance ZvLong_Type = {ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0), "int", 24, 4};
// Stand-in: every call below fails (or returns its error value) until the engine lands.
ZV_WEAK extern const unsigned char _ZvLong_DigitValue[256] = {};
ZV_WEAK ZvLongInstance* _ZvLong_New(Zv_ssize_t) { return nullptr; }
ZV_WEAK ZvObject* _ZvLong_Copy(ZvLongInstance*) { return nullptr; }
ZV_WEAK ZvObject* ZvLong_FromLong(long) { return nullptr; }
ZV_WEAK ZvObject* ZvLong_FromUnsignedLong(unsigned long) { return nullptr; }
ZV_WEAK ZvObject* ZvLong_FromLongLong(long long) { return nullptr; }
ZV_WEAK ZvObject* ZvLong_FromUnsignedLongLong(unsigned long long) { return nullptr; }
ZV_WEAK ZvObject* ZvLong_FromSsize_t(Zv_ssize_t) { return nullptr; }
ZV_WEAK ZvObject* ZvLong_FromSize_t(size_t) { return nullptr; }
ZV_WEAK ZvObject* ZvLong_FromVoidPtr(void*) { return nullptr; }
ZV_WEAK ZvObject* ZvLong_FromDouble(double) { return nullptr; }
ZV_WEAK ZvObject* _ZvLong_FromByteArray(const unsigned char*, size_t, int, int) { return nullptr; }
ZV_WEAK long ZvLong_AsLongAndOverflow(ZvObject*, int* overflow) { *overflow = 0; return -1; }
ZV_WEAK long ZvLong_AsLong(ZvObject*) { return -1; }
ZV_WEAK Zv_ssize_t ZvLong_AsSsize_t(ZvObject*) { return -1; }
ZV_WEAK unsigned long ZvLong_AsUnsignedLong(ZvObject*) { return (unsigned long)-1; }
ZV_WEAK size_t ZvLong_AsSize_t(ZvObject*) { return (size_t)-1; }
ZV_WEAK unsigned long ZvLong_AsUnsignedLongMask(ZvObject*) { return (unsigned long)-1; }
ZV_WEAK long long ZvLong_AsLongLong(ZvObject*) { return -1; }
ZV_WEAK unsigned long long ZvLong_AsUnsignedLongLong(ZvObject*) { return (unsigned long long)-1; }
ZV_WEAK unsigned long long ZvLong_AsUnsignedLongLongMask(ZvObject*) { return (unsigned long long)-1; }
ZV_WEAK void* ZvLong_AsVoidPtr(ZvObject*) { return nullptr; }
ZV_WEAK double ZvLong_AsDouble(ZvObject*) { return -1.0; }
ZV_WEAK double _ZvLong_AsScaledDouble(ZvObject*, int* e) { *e = 0; return -1.0; }
ZV_WEAK int _ZvLong_Sign(ZvObject* v) {
    Zv_ssize_t n = Zv_SIZE(v);
    return n < 0 ? -1 : n > 0;
}
ZV_WEAK size_t _ZvLong_NumBits(ZvObject*) { return (size_t)-1; }
ZV_WEAK int _ZvLong_AsByteArray(ZvLongInstance*, unsigned char*, size_t, int, int) { return -1; }
ZV_WEAK ZvObject* _ZvLong_Format(ZvObject*, int) { return nullptr; }
ZV_WEAK ZvObject* ZvLong_FromString(const char*, char**, int) { return nullptr; }
ZV_WEAK ZvObject* ZvLong_FromUnicode(const ZvCodeUnit*, Zv_ssize_t, int) { return nullptr; }
ZV_WEAK unsigned long ZvOS_strtoul(const char* s, char** end, int) {
    if (end) *end = const_cast<char*>(s);
    return 0;
}
ZV_WEAK long ZvOS_strtol(const char* s, char** end, int) {
    if (end) *end = const_cast<char*>(s);
    return 0;
}
ZV_WEAK int _ZvLong_Init(void) { return 1; }
ZV_WEAK void ZvLong_Fini(void) {}
}
