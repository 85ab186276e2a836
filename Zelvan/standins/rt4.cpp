// Weak stand-ins for what the import system calls in areas that have not landed yet; each
// real definition replaces its stand-in at link time.
#include <pthread.h>

#include <cstring>

#include "zelvan.h"
#include "zv_ast.h"

#define ZV_WEAK extern "C" __attribute__((weak))

namespace {

ZvObject* not_built(const char* name) {
    ZvErr_Format(ZvExc_ImportError, "No module named %.200s", name);
    return nullptr;
}

}  // namespace

// Built-in modules whose owners have not landed them: importing one fails as a missing
// module would.
