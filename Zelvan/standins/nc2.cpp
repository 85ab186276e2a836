// Temporary weak stand-ins for the float and complex interface until the types land; the
// strong definitions in Objects/floatobject.cpp and Objects/complexobject.cpp replace them.
#include "zv_complex.h"
#include "zv_float.h"
#include "zv_floattext.h"

#define ZV_WEAK __attribute__((weak))

extern "C" {
// Stand-in: no float records yet.
ZV_WEAK ZvTypeInstance ZvFloat_Type = {ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0), "float", 24, 0};
// Stand-in: no complex records yet.
ZV_WEAK ZvTypeInstance ZvComplex_Type = {ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0), "complex", 32, 0};
// Stand-in: the calls below fail (or return their error value) until the types land.
ZV_WEAK ZvObject* ZvFloat_FromDouble(double) { return nullptr; }
ZV_WEAK ZvObject* ZvFloat_FromString(ZvObject*) { return nullptr; }
ZV_WEAK double ZvFloat_AsDouble(ZvObject* o) {
    return o && Zv_TYPE(o) == &ZvFloat_Type ? ZvFloat_AS_DOUBLE(o) : -1.0;
}
ZV_WEAK double ZvFloat_GetMax(void) { return 1.7976931348623157e308; }
ZV_WEAK double ZvFloat_GetMin(void) { return 2.2250738585072014e-308; }
ZV_WEAK ZvObject* ZvFloat_GetInfo(void) { return nullptr; }
ZV_WEAK int ZvFloat_ClearFreeList(void) { return 0; }
ZV_WEAK void _ZvFloat_Init(void) {}
ZV_WEAK void ZvFloat_Fini(void) {}
ZV_WEAK int _ZvFloat_Pack4(double, unsigned char*, int) { return -1; }
ZV_WEAK int _ZvFloat_Pack8(double, unsigned char*, int) { return -1; }
ZV_WEAK double _ZvFloat_Unpack4(const unsigned char*, int) { return -1.0; }
ZV_WEAK double _ZvFloat_Unpack8(const unsigned char*, int) { return -1.0; }
ZV_WEAK ZvObject* ZvComplex_FromCComplex(ZvComplexValue) { return nullptr; }
ZV_WEAK ZvObject* ZvComplex_FromDoubles(double, double) { return nullptr; }
ZV_WEAK double ZvComplex_RealAsDouble(ZvObject*) { return -1.0; }
ZV_WEAK double ZvComplex_ImagAsDouble(ZvObject*) { return 0.0; }
ZV_WEAK ZvComplexValue ZvComplex_AsCComplex(ZvObject*) { return {-1.0, 0.0}; }
// Stand-in: the text conversions fail until they land.
ZV_WEAK double _Zv_dg_strtod(const char* s, char** end) {
    if (end) *end = const_cast<char*>(s);
    return 0.0;
}
ZV_WEAK char* _Zv_dg_dtoa(double, int, int, int*, int*, char**) { return nullptr; }
ZV_WEAK void _Zv_dg_freedtoa(char*) {}
ZV_WEAK double ZvOS_string_to_double(const char*, char**, ZvObject*) { return -1.0; }
ZV_WEAK double _Zv_parse_inf_or_nan(const char* p, char** end) {
    if (end) *end = const_cast<char*>(p);
    return -1.0;
}
ZV_WEAK char* ZvOS_double_to_string(double, char, int, int, int*) { return nullptr; }
}

namespace {
ZvTypeInstance nc2_standin_class_type = {ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0), "standin-class"};
ZvObject nc2_standin_DeprecationWarning = {1 << 30, &nc2_standin_class_type};
ZvObject nc2_standin_ZeroDivisionError = {1 << 30, &nc2_standin_class_type};
}  // namespace

extern "C" {
// Stand-in: a placeholder class until the exception classes land.
ZV_WEAK ZvObject* ZvExc_DeprecationWarning = &nc2_standin_DeprecationWarning;
// Stand-in: a placeholder class until the exception classes land.
ZV_WEAK ZvObject* ZvExc_ZeroDivisionError = &nc2_standin_ZeroDivisionError;
// Stand-in: warnings are dropped until the warnings machinery lands.
ZV_WEAK int ZvErr_WarnEx(ZvObject*, const char*, Zv_ssize_t) { return 0; }
}
