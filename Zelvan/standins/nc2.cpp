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
// Stand-in: the record type keeps its name and a size for all fields; instances are
// plain tuples with the same slot layout (a variable-size header, then one slot per
// field), so the fields can be filled and read before struct sequences exist.
ZV_WEAK void ZvStructSequence_InitType(ZvTypeInstance* type, ZvStructSequenceSpec* spec) {
    Zv_ssize_t n = 0;
    while (spec->fields[n].name) n++;
    type->tp_name = spec->name;
    type->tp_doc = spec->doc;
    type->tp_basicsize = Zv_ssize_t(sizeof(ZvVarSizeObject)) + n * Zv_ssize_t(sizeof(ZvObject*));
}
// Stand-in: see ZvStructSequence_InitType.
ZV_WEAK ZvObject* ZvStructSequence_New(ZvTypeInstance* type) {
    if (!type->tp_name) {
        ZvErr_SetString(ZvExc_SystemError, "struct sequence type not initialised");
        return nullptr;
    }
    Zv_ssize_t n = (type->tp_basicsize - Zv_ssize_t(sizeof(ZvVarSizeObject))) / Zv_ssize_t(sizeof(ZvObject*));
    return ZvTuple_New(n);
}
}
