// Declarations the evaluation loop needs from areas that have not published them yet.
// Each has a weak stand-in in vm1.cpp; delete the line once the owner's header has it.
#pragma once

#include "zelvan.h"

extern "C" {



// str operations.
ZV_API ZvObject *ZvUnicodeUCS2_Concat(ZvObject *left, ZvObject *right);



}  // extern "C"
