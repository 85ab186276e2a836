// The frozen module tables. The core holds empty ones; the executable and the unit tests
// link the tables that tools/freeze generates, which replace them.
#include "import.hpp"
#include "zelvan.h"

extern "C" {

__attribute__((weak)) extern const ZvFrozenEntry _ZvImport_FrozenModules[] = {
    {nullptr, nullptr, 0},
};

const ZvFrozenEntry* ZvImport_FrozenModules = _ZvImport_FrozenModules;

}  // extern "C"

namespace zv::import {

__attribute__((weak)) extern const StartupModule startup_modules[] = {
    {nullptr, nullptr, 0, nullptr, 0, nullptr},
};

}  // namespace zv::import
