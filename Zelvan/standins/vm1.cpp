// Temporary weak stand-ins for what the evaluation loop calls in areas that have not
// landed yet; each real (strong) definition overrides its stand-in at link time.
#include <cstring>

#include "zelvan.h"
#include "standins/vm1.hpp"

#define ZV_WEAK extern "C" __attribute__((weak))



// Stand-in: no sets yet.




