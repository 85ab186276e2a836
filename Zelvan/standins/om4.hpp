// Declarations the type kernel needs from areas that have not published them yet.
// Each has a weak stand-in in om4.cpp; delete the line once the owner's header has it.
#pragma once

#include "zelvan.h"

extern "C" {


// Bytes built from any object.

// Records of core types readied at start-up whose owners have not landed them.
ZV_API extern ZvTypeInstance ZvEllipsis_Type;
ZV_API extern ZvTypeInstance ZvRange_Type;
ZV_API extern ZvTypeInstance ZvComplex_Type;
ZV_API extern ZvTypeInstance ZvFloat_Type;
ZV_API extern ZvTypeInstance ZvEnum_Type;
ZV_API extern ZvTypeInstance ZvReversed_Type;
ZV_API extern ZvTypeInstance ZvBytes_Type;
ZV_API extern ZvTypeInstance ZvUnicode_Type;

}  // extern "C"

extern "C" {


}  // extern "C"
