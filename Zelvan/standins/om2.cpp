// Temporary weak stand-ins for neighbouring areas' calls that the integer engine makes;
// each real (strong) definition overrides its stand-in at link time.
#include "longobject.hpp"

#define ZV_WEAK __attribute__((weak))

namespace {
void standin_static_destroy(ZvObject*) {}
ZvTypeInstance standin_om2_class_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "standin-class",
    .tp_destroy = standin_static_destroy,
};
ZvObject standin_ZeroDivisionError = {1 << 30, &standin_om2_class_type};
ZvObject standin_UnicodeEncodeError = {1 << 30, &standin_om2_class_type};
}  // namespace

extern "C" {
// Stand-in: the exception class until the class tree lands.
ZV_WEAK ZvObject* ZvExc_ZeroDivisionError = &standin_ZeroDivisionError;
ZV_WEAK ZvObject* ZvExc_UnicodeEncodeError = &standin_UnicodeEncodeError;
// Stand-in: no signal handlers run until the signal module lands.
ZV_WEAK int ZvErr_CheckSignals(void) { return 0; }
// Stand-in: the evaluation loop's countdown and its reload value.
ZV_WEAK int _Zv_Ticker = 100;
ZV_WEAK int _Zv_CheckInterval = 100;
// Stand-in: ASCII digits and blanks only, until the text core's decimal encoder lands.
ZV_WEAK int ZvUnicodeUCS2_EncodeDecimal(const ZvCodeUnit* units, Zv_ssize_t length, char* output, const char*) {
    for (Zv_ssize_t i = 0; i < length; i++) {
        ZvCodeUnit u = units[i];
        if (u == 0 || u > 255) {
            ZvErr_SetString(ZvExc_UnicodeEncodeError, "invalid decimal Unicode string");
            return -1;
        }
        output[i] = static_cast<char>(u);
    }
    output[length] = '\0';
    return 0;
}
}

extern "C" {
// Stand-in: the destroy step of the test build's reference counting until the object
// core lands.
ZV_WEAK void _Zv_Dealloc(ZvObject* o) { o->type->tp_destroy(o); }
}
