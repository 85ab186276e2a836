// Entries of the method tables that extension modules declare.
#pragma once

#include "zelvan.h"

namespace zv {

// A keyword-taking function in a method entry's plain-function field (with
// METH_WITH_KEYWORDS the caller calls it with its keywords).
inline ZvCFunctionFn kw_fn(ZvCFunctionKwFn f) {
    return reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(f));
}

}  // namespace zv
