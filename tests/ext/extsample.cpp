// A small extension module that the import tests load from a shared library: one
// function, one constant, and a count of how often its init function ran.
#include "zelvan.h"

namespace {

int init_calls = 0;

ZvObject* extsample_twice(ZvObject*, ZvObject* arg) { return ZvNumber_Add(arg, arg); }

ZvObject* extsample_init_calls(ZvObject*, ZvObject*) { return ZvLong_FromLong(init_calls); }

ZvMethodEntry extsample_methods[] = {
    {"twice", extsample_twice, METH_ONE_ARG, "twice(x) -> x + x"},
    {"init_calls", extsample_init_calls, METH_NO_ARGS, "init_calls() -> how often the module was initialised"},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef extsample_module = {
    ZvModuleDefHead_INIT, "extsample", "A sample extension module for the import tests.", -1,
    extsample_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_extsample(void) {
    init_calls++;
    ZvObject* m = ZvModule_Create(&extsample_module);
    if (m && ZvModule_AddIntConstant(m, "answer", 42) < 0) {
        Zv_DECREF(m);
        return nullptr;
    }
    return m;
}

// An init function that reports success with an error still set.
extern "C" ZV_API ZvObject* ZvInit_extsample_bad(void) {
    ZvObject* m = ZvModule_Create(&extsample_module);
    ZvErr_SetString(ZvExc_RuntimeError, "left behind");
    return m;
}
