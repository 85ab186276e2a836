// Weak stand-ins for what the posix module uses before its owners land it.
#include "standins/io4.hpp"

#define ZV_WEAK __attribute__((weak))

extern "C" {

// Stand-in: no import lock exists yet, so fork holds nothing.
ZV_WEAK void _ZvImport_AcquireLock(void) {}
ZV_WEAK int _ZvImport_ReleaseLock(void) { return 1; }

}  // extern "C"
