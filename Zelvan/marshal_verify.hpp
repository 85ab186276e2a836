// The safety check of code objects that come from outside (compiled files, marshal data).
#pragma once

#include "zelvan.h"

namespace zv::marshal {

struct CodeShape {
    long stacksize;
    long nconsts;
    long nnames;
    long nlocals;
    long ncells;   // cell and free variables together
};

// True when the bytecode is safe to run under the given shape.
bool verify_code(const char* code, Zv_ssize_t len, const CodeShape& shape);

}  // namespace zv::marshal
