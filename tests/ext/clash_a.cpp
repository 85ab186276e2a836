// Fixture for the symbol-clash test: clash_a and clash_b both carry a helper named
// shared_helper, marked for export; each module must still call its own copy.
#include "zelvan.h"

extern "C" ZV_API long shared_helper(void) { return 'a'; }

inline long counter() {
    static long n = 0;
    return ++n;
}

namespace {

ZvObject* clash_which(ZvObject*, ZvObject*) { return ZvLong_FromLong(shared_helper()); }
ZvObject* clash_count(ZvObject*, ZvObject*) { return ZvLong_FromLong(counter()); }

ZvMethodEntry clash_methods[] = {
    {"which", clash_which, METH_NO_ARGS, nullptr},
    {"count", clash_count, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef clash_module = {
    ZvModuleDefHead_INIT, "clash_a", nullptr, -1, clash_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_clash_a(void) { return ZvModule_Create(&clash_module); }
