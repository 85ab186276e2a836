// The runtime of the fuzz targets that drive the core directly: one interpreter and thread
// state, the str core and the exception classes, and empty module and sys tables, so an
// import that the code under test asks for (the codec search of an error handler) fails
// instead of finding no tables at all. Started once, by the first input.
#pragma once

#include "zelvan.h"

namespace zv {
const char* exceptions_bootstrap();
}

namespace zvfuzz {

inline void start_bare_runtime() {
    static bool started = false;
    if (started) return;
    started = true;
    ZvInterpreterState* interp = ZvInterpreterState_New();
    ZvThreadState_Swap(ZvThreadState_New(interp));
    _ZvUnicodeUCS2_Init();
    (void)zv::exceptions_bootstrap();
    interp->modules = ZvDict_New();
    interp->sys_dict = ZvDict_New();
    ZvErr_Clear();
}

}  // namespace zvfuzz
