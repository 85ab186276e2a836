// Weak stand-ins for calls that the int, range, slice and iterator types make into areas
// that have not landed yet; the strong definitions replace them at link time. Each works
// for the cases these types need and fails with a clear error otherwise.
#include <cstdarg>

#include "longobject.hpp"
#include "nc1_deps.hpp"

#define ZV_WEAK extern "C" __attribute__((weak))

namespace {

void not_yet(const char* name) { ZvErr_Format(ZvExc_SystemError, "%s is not available yet", name); }

}  // namespace

ZV_WEAK int ZvArg_UnpackTuple(ZvObject* args, const char* name, Zv_ssize_t min, Zv_ssize_t max, ...) {
    if (!ZvTuple_Check(args)) {
        ZvErr_SetString(ZvExc_SystemError, "ZvArg_UnpackTuple() argument list is not a tuple");
        return 0;
    }
    Zv_ssize_t l = ZvTuple_GET_SIZE(args);
    if (l < min || l > max) {
        const char* bound = min == max ? "" : l < min ? "at least " : "at most ";
        Zv_ssize_t n = l < min ? min : max;
        if (name)
            ZvErr_Format(ZvExc_TypeError, "%s expected %s%zd arguments, got %zd", name, bound, n, l);
        else
            ZvErr_Format(ZvExc_TypeError, "unpacked tuple should have %s%zd elements, but has %zd", bound, n, l);
        return 0;
    }
    va_list va;
    va_start(va, max);
    for (Zv_ssize_t i = 0; i < l; i++) *va_arg(va, ZvObject**) = ZvTuple_GET_ITEM(args, i);
    va_end(va);
    return 1;
}

ZV_WEAK int _ZvArg_NoKeywords(const char* funcname, ZvObject* kwargs) {
    if (!kwargs) return 1;
    if (!ZvDict_CheckExact(kwargs)) {
        ZV_BAD_INTERNAL_CALL();
        return 0;
    }
    if (ZvDict_Size(kwargs) == 0) return 1;
    ZvErr_Format(ZvExc_TypeError, "%s does not take keyword arguments", funcname);
    return 0;
}

