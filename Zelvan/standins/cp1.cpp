// Weak stand-ins for calls of other areas that the front end uses; each real definition
// replaces its stand-in at link time.
#include <cstdarg>
#include <cstdio>

#include "services.hpp"

extern "C" {

// import (run time): declared encodings other than UTF-8 fail on streams
__attribute__((weak)) ZvObject* ZvImport_ImportModuleNoBlock(const char*) {
    ZvErr_SetString(ZvExc_ImportError, "import is not available yet");
    return nullptr;
}


}  // extern "C"
