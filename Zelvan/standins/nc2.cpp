// Temporary weak stand-ins for the calls the float and complex types make into areas
// that have not landed yet; each strong definition overrides its stand-in at link time.
#include "standins/nc2_deps.hpp"

#define ZV_WEAK __attribute__((weak))

extern "C" {
// Stand-in: no format-spec language yet.
ZV_WEAK ZvObject* _ZvFloat_FormatAdvanced(ZvObject*, const ZvCodeUnit*, Zv_ssize_t) {
    ZvErr_SetString(ZvExc_SystemError, "float formatting is not available yet");
    return nullptr;
}
// Stand-in: no format-spec language yet.
ZV_WEAK ZvObject* _ZvComplex_FormatAdvanced(ZvObject*, const ZvCodeUnit*, Zv_ssize_t) {
    ZvErr_SetString(ZvExc_SystemError, "complex formatting is not available yet");
    return nullptr;
}
}
