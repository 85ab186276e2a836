// The frozen module table: modules whose marshalled code is built into the executable.
#include "zelvan.h"

extern "C" {

const ZvFrozenEntry _ZvImport_FrozenModules[] = {
    {nullptr, nullptr, 0},
};

const ZvFrozenEntry* ZvImport_FrozenModules = _ZvImport_FrozenModules;

}  // extern "C"
