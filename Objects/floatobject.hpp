// State shared by the files of the float type: the platform byte layouts of binary64 and
// binary32, as detected at start-up and as in force (float.__setformat__ may switch a
// layout to "unknown", which makes packing take its portable path).
#pragma once

#include "zv_float.h"

namespace zv {

struct FloatFormats {
    int detected_double;
    int detected_float;
    int double_format;
    int float_format;
};

extern FloatFormats float_formats;

// The layout codes of this machine, found by looking at the bytes of known values.
void detect_float_formats();

}  // namespace zv
