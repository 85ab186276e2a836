// Weak stand-ins for calls of other areas that the symbol table and the code generator
// use; each real definition replaces its stand-in at link time.
#include "zelvan.h"

extern "C" {

// warnings: without the machinery every warning counts as filtered away
__attribute__((weak)) int ZvErr_WarnExplicit(ZvObject*, const char*, const char*, int, const char*,
                                             ZvObject*) {
    return 0;
}

// run time: the -O level
__attribute__((weak)) int Zv_OptimizeFlag = 0;

}  // extern "C"
