// The dayclock module: its start-up, and the helpers that reach the time module.
#include "dayclock.hpp"

namespace dayclock {

ZvObject* import_time() { return ZvImport_ImportModuleNoBlock("time"); }

ZvObject* build_struct_time(int y, int m, int d, int hh, int mm, int ss, int dstflag) {
    Ref time = Ref::steal(import_time());
    if (!time) return nullptr;
    int yday = days_before_month(y, m) + d;
    return ZvObject_CallMethod(time.get(), "struct_time", "((iiiiiiiii))", y, m, d, hh, mm, ss,
                               weekday(y, m, d), yday, dstflag);
}

ZvObject* tzinfo_of(ZvObject*) { return Zv_None; }

int microsecond_of(ZvObject*) { return 0; }

int format_utcoffset(char* buf, size_t, const char*, ZvObject* value, ZvObject*) {
    (void)tzinfo_of(value);
    buf[0] = '\0';
    return 0;
}

ZvObject* tzname_of(ZvObject*, ZvObject*) { Zv_RETURN_NONE; }

namespace {

ZvModuleDef dayclock_module = {
    ZvModuleDefHead_INIT,
    "dayclock",
    "Fast implementation of the dayclock type.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace dayclock

extern "C" ZV_API ZvObject* ZvInit_dayclock(void) {
    using namespace dayclock;
    Ref m = Ref::steal(ZvModule_Create2(&dayclock_module, 1013));
    if (!m) return nullptr;
    if (ZvType_Ready(&DateType) < 0 || ZvType_Ready(&DeltaType) < 0) return nullptr;
    if (ZvModule_AddIntConstant(m.get(), "MINYEAR", kMinYear) < 0) return nullptr;
    if (ZvModule_AddIntConstant(m.get(), "MAXYEAR", kMaxYear) < 0) return nullptr;
    const struct {
        const char* name;
        ZvTypeInstance* type;
    } types[] = {{"date", &DateType}, {"timedelta", &DeltaType}};
    for (const auto& t : types) {
        Zv_INCREF(t.type);
        if (ZvModule_AddObject(m.get(), t.name, reinterpret_cast<ZvObject*>(t.type)) < 0) {
            Zv_DECREF(t.type);
            return nullptr;
        }
    }
    if (init_factors() < 0) return nullptr;
    return m.release();
}
