// Weak stand-ins for what the builtins use before its owners land it.
#include "standins/rt3.hpp"
#include "zv_ast.h"

#define ZV_WEAK __attribute__((weak))

extern "C" {

// No syntax-tree objects exist until the _ast module does.
ZV_WEAK int ZvAST_Check(ZvObject*) { return 0; }
ZV_WEAK ZvAstMod* ZvAST_obj2mod(ZvObject*, ZvArena*, int) {
    ZvErr_SetString(ZvExc_TypeError, "syntax tree objects are not supported yet");
    return nullptr;
}

}  // extern "C"
