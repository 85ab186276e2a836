// Temporary weak stand-ins for the calls that the allocator, the object header and the
// error indicator make into areas that have not landed yet; each real (strong)
// definition overrides its stand-in at link time.
#include <cstdio>
#include <cstring>

#include "zelvan.h"

#define ZV_WEAK __attribute__((weak))

namespace {

ZvObject* standin_no_attributes(ZvObject* obj) {
    ZvErr_Format(ZvExc_AttributeError, "'%.50s' object has no attribute access yet", Zv_TYPE(obj)->tp_name);
    return nullptr;
}

}  // namespace

extern "C" {

// Stand-in: -v not given.
ZV_WEAK int Zv_VerboseFlag = 0;
// Stand-in: "<class name>: <str(value)>" on C stderr.
ZV_WEAK void ZvErr_PrintEx(int) {
    ZvObject *t, *v, *tb;
    ZvErr_Fetch(&t, &v, &tb);
    if (!t) return;
    ZvErr_NormalizeException(&t, &v, &tb);
    const char* name = ZvType_Check(t) ? reinterpret_cast<ZvTypeInstance*>(t)->tp_name : "<unknown>";
    ZvObject* s = v ? ZvObject_Str(v) : nullptr;
    const char* text = s ? _ZvUnicode_AsString(s) : nullptr;
    std::fprintf(stderr, "%s: %s\n", name, text ? text : "");
    Zv_XDECREF(s);
    ZvErr_Clear();
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
}
// Stand-in: as ZvErr_PrintEx.
ZV_WEAK void ZvErr_Print(void) { ZvErr_PrintEx(1); }


}  // extern "C"
