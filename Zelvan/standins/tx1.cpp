// Temporary weak stand-ins for neighbouring areas' functions that the text core calls;
// each real (strong) definition overrides its stand-in at link time.
#include <cstdio>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "standins/tx1_deps.hpp"

extern "C" {


}  // extern "C"

