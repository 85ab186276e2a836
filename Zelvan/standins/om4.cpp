// Temporary weak stand-ins used by the type kernel until their owners land them.
#include "zelvan.h"
