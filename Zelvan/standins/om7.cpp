// Temporary weak stand-ins of the slot-update machinery until the class slot dispatchers land.
#include "zelvan.h"

#define ZV_WEAK extern "C" __attribute__((weak))

// Class slots stay as readying left them.
ZV_WEAK void _ZvType_FixupSlotDispatchers(ZvTypeInstance *) {}
