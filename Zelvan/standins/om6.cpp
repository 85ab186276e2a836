// Temporary weak stand-ins used by the argument parser, modules and capsules until their
// owners land them.
#include "om6.hpp"

#define ZV_WEAK extern "C" __attribute__((weak))

// The unit tests build modules without a full start-up.
ZV_WEAK int Zv_IsInitialized(void) { return 1; }
