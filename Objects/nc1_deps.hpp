// Calls of the int, range, slice and iterator types into areas whose headers do not
// declare them yet; each line goes once the owning header carries it.
#pragma once

#include "zelvan.h"

extern "C" {
// bytearray.
ZV_API extern ZvTypeInstance ZvByteArray_Type;
}
