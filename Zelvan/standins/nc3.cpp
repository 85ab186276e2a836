// Weak stand-ins for the set type, which the dict views use before it has landed. Each
// fails politely; the strong definitions override them at link time.
#include "zelvan.h"

#define ZV_WEAK extern "C" __attribute__((weak))

ZV_WEAK ZvObject* ZvSet_New(ZvObject*) {
    ZvErr_SetString(ZvExc_SystemError, "sets are not available");
    return nullptr;
}

namespace zv {
__attribute__((weak)) bool is_any_set(ZvObject*) { return false; }
}  // namespace zv
