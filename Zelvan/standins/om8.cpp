// Temporary weak stand-ins used by class creation until their owners land them.
#include "om8.hpp"

#define ZV_WEAK extern "C" __attribute__((weak))

// Class slots stay as readying left them: only native slots inherited from the bases.
ZV_WEAK void _ZvType_FixupSlotDispatchers(ZvTypeInstance *) {}

ZV_WEAK ZvObject *ZvImport_Import(ZvObject *name) {
    const char *text = _ZvUnicode_AsString(name);
    if (!text) return nullptr;
    return ZvImport_ImportModule(text);
}
