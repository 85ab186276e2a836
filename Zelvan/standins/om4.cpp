// Temporary weak stand-ins used by the type kernel until their owners land them.
#include <cstdarg>

#include "om4.hpp"

#define ZV_WEAK extern "C" __attribute__((weak))


// Warnings: printed nowhere, never an error.

// Placeholder records of the core types readied at start-up, until their owners land.
#define ZV_PLACEHOLDER_TYPE(var, name)                                  \
    extern "C" __attribute__((weak)) ZvTypeInstance var;                \
    __attribute__((weak)) ZvTypeInstance var = {                        \
        .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),            \
        .tp_name = name,                                                \
        .tp_flags = ZV_TYPE_HAS_VERSION,                                \
    }
ZV_PLACEHOLDER_TYPE(ZvFilter_Type, "filter");
ZV_PLACEHOLDER_TYPE(ZvMap_Type, "map");
ZV_PLACEHOLDER_TYPE(ZvZip_Type, "zip");
