// The frozen module table. The core holds an empty one; the executable and the unit tests
// link the table that tools/freeze generates, which replaces it.
#include "zelvan.h"

extern "C" {

__attribute__((weak)) extern const ZvFrozenEntry _ZvImport_FrozenModules[] = {
    {nullptr, nullptr, 0},
};

const ZvFrozenEntry* ZvImport_FrozenModules = _ZvImport_FrozenModules;

}  // extern "C"
