// Weak stand-ins for calls of other areas that the front end uses; each real definition
// replaces its stand-in at link time.
#include <cstdarg>
#include <cstdio>

#include "services.hpp"

extern "C" {


}  // extern "C"
