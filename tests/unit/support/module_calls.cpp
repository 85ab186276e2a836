// Calling into an extension module of the tree from a unit test.
#include "support/module_calls.hpp"

#include <dlfcn.h>

namespace zvtest {

// The handle is not closed, so the library stays mapped after the return and the code behind the
// returned module remains callable.
ZvObject* load_extension(const char* path, const char* init_name) {
    void* handle = dlopen(path, RTLD_NOW);
    if (!handle) return nullptr;
    auto init = reinterpret_cast<ZvObject* (*)()>(dlsym(handle, init_name));
    return init ? init() : nullptr;
}

ZvObject* call_attr_va(ZvObject* o, const char* name, const char* format, va_list va) {
    if (!o) return nullptr;
    ZvObject* fn = ZvObject_GetAttrString(o, name);
    if (!fn) return nullptr;
    ZvObject* args = format ? _Zv_VaBuildValue_SizeT(format, va) : ZvTuple_New(0);
    ZvObject* r = nullptr;
    if (args) {
        // Format "i" with 5 builds a bare int, packed here into (5,), while "(ii)" already builds
        // a tuple and goes through as it is.
        if (!ZvTuple_Check(args)) {
            ZvObject* t = ZvTuple_Pack(1, args);
            Zv_DECREF(args);
            args = t;
        }
        if (args) r = ZvObject_Call(fn, args, nullptr);
    }
    // Null here when building or packing the arguments failed; fn is known to be set.
    Zv_XDECREF(args);
    Zv_DECREF(fn);
    return r;
}

ZvObject* call_attr(ZvObject* o, const char* name, const char* format, ...) {
    va_list va;
    va_start(va, format);
    ZvObject* r = call_attr_va(o, name, format, va);
    va_end(va);
    return r;
}

}  // namespace zvtest
