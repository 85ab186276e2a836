// Weak stand-ins for calls that the collector and the containers make into code that has
// not landed yet. Each fails politely; the strong definitions override them at link time.
#include "zelvan.h"
#include "listobject.hpp"

#define ZV_WEAK extern "C" __attribute__((weak))

// ---- Calls of other areas, minimal but working, until those areas land. ----
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include "container_common.hpp"

