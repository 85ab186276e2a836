// Fuzz target over the marshal reader: the data is read as marshal.loads reads it, and a
// code object that comes back is marshalled again. Every outcome is fine except a crash,
// a sanitizer report, or a value returned with an error still set.
#include <cstdint>
#include <cstdlib>

#include "zelvan.h"

namespace zv {
const char* exceptions_bootstrap();
}

namespace {

void start_runtime() {
    static bool started = false;
    if (started) return;
    started = true;
    ZvInterpreterState* interp = ZvInterpreterState_New();
    ZvThreadState_Swap(ZvThreadState_New(interp));
    _ZvUnicodeUCS2_Init();
    (void)zv::exceptions_bootstrap();
    // Empty module and sys tables: an import that decoding asks for (the codec search of
    // an error handler) fails instead of finding no tables at all.
    interp->modules = ZvDict_New();
    interp->sys_dict = ZvDict_New();
    ZvErr_Clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    start_runtime();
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
