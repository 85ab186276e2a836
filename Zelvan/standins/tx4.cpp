// Temporary weak stand-ins for neighbouring areas' functions that the formatting and
// search code calls; each real (strong) definition overrides its stand-in at link time.
#include "standins/tx4_deps.hpp"

extern "C" {

__attribute__((weak)) int _ZvArg_ParseTuple_SizeT(ZvObject*, const char* format, ...) {
    ZvErr_Format(ZvExc_SystemError, "argument parsing (%s) is not available yet", format);
    return 0;
}

}  // extern "C"
