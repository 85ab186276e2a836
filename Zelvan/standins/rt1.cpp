// Weak stand-ins for what the run calls use before their owners land them; each real
// definition replaces its stand-in at link time.
#include "standins/rt1.hpp"

extern "C" {

__attribute__((weak)) ZvObject* ZvAST_mod2obj(ZvAstMod*) {
    ZvErr_SetString(ZvExc_SystemError, "the _ast module is not available");
    return nullptr;
}

}  // extern "C"
