// Fuzz target over the marshal reader: the data is read as marshal.loads reads it, and a
// code object that comes back is marshalled again. Every outcome is fine except a crash,
// a sanitizer report, or a value returned with an error still set.
#include <cstdint>
#include <cstdlib>

#include "bare_runtime.hpp"
#include "zelvan.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvfuzz::start_bare_runtime();
    ZvObject* v = ZvMarshal_ReadObjectFromString(reinterpret_cast<const char*>(data), static_cast<Zv_ssize_t>(size));
    if (v) {
        if (ZvErr_Occurred()) std::abort();
        ZvObject* again = ZvMarshal_WriteObjectToString(v, 2);
        Zv_XDECREF(again);
        Zv_DECREF(v);
    }
    ZvErr_Clear();
    return 0;
}
