// Declarations the float and complex types need from neighbouring areas whose headers
// do not declare them yet. Each goes away once the owning header declares it; the weak
// stand-ins behind them are in nc2.cpp.
#pragma once

#include "zelvan.h"

extern "C" {
// Text core: the decimal encoder behind float() and complex() of a str.
ZV_API int ZvUnicodeUCS2_EncodeDecimal(const ZvCodeUnit* units, Zv_ssize_t length, char* output,
                                       const char* errors);
// Format-spec language.
ZV_API ZvObject* _ZvFloat_FormatAdvanced(ZvObject* obj, const ZvCodeUnit* spec, Zv_ssize_t length);
ZV_API ZvObject* _ZvComplex_FormatAdvanced(ZvObject* obj, const ZvCodeUnit* spec, Zv_ssize_t length);

}

// Member kinds and flags of definition records.
#ifndef ZV_MEMBER_DOUBLE
#define ZV_MEMBER_DOUBLE 4
#endif
#ifndef ZV_MEMBER_READONLY
#define ZV_MEMBER_READONLY 1
#endif
