// Weak stand-ins for what the signal and _thread modules call in areas that have not
// landed yet; each real definition replaces its stand-in at link time.
#include "standins/vm3.hpp"

#define ZV_WEAK extern "C" __attribute__((weak))

// Stand-in: sys.modules keeps the module under its key.
ZV_WEAK int _ZvImport_FixupExtension(ZvObject* module, const char*, const char* key) {
    ZvThreadState* ts = _ZvThreadState_Current;
    if (!ts || !ts->interpreter->modules) return 0;
    return ZvDict_SetItemString(ts->interpreter->modules, key, module);
}

// Stand-in: the import lock needs nothing after fork.
ZV_WEAK void _ZvImport_ReInitLock(void) {}
