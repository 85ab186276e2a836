// The dayclock module: its start-up, its native interface record, and the helpers that
// reach the time module.
#include "dayclock.hpp"
#include "zv_dayclock.h"

#include <cstdarg>
#include <cstdio>

namespace dayclock {

// Starts the extension module and holds small helpers for building text and reaching the
// interpreter's time module. Start-up readies the types, stores their limits, adds constants and
// type names, publishes the capsule, and finally creates the shared factors. A failing step
// returns null, and the Ref holding the module drops it. The capsule exposes the static capi
// table, whose entries are positional, so their order must match the struct that its users read.
ZvObject* import_time() { return ZvImport_ImportModuleNoBlock("time"); }

ZvObject* short_text(const char* format, ...) {
    char buf[128];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    // vsnprintf returns the length the full text needs, so a result of 128 or more means that the
    // buffer holds a truncated copy.
    if (n < 0 || n >= static_cast<int>(sizeof buf)) {
        ZvErr_SetString(ZvExc_SystemError, "text too long");
        return nullptr;
    }
    return ZvUnicode_FromStringAndSize(buf, n);
}

ZvObject* build_struct_time(int y, int m, int d, int hh, int mm, int ss, int dstflag) {
    Ref time = Ref::steal(import_time());
    if (!time) return nullptr;
    int yday = days_before_month(y, m) + d;
    // The doubled parentheses make the nine ints one tuple argument, which is what struct_time
    // expects.
    return ZvObject_CallMethod(time.get(), "struct_time", "((iiiiiiiii))", y, m, d, hh, mm, ss,
                               weekday(y, m, d), yday, dstflag);
}

namespace {

ZvDayClockCApi capi = {
    &DateType,
    &DayClockType,
    &TimeType,
    &DeltaType,
    &TZInfoType,
    new_date_ex,
    new_dayclock_ex,
    new_time_ex,
    new_delta_ex,
    dayclock_fromtimestamp,
    date_fromtimestamp,
};

// The size of -1 declares that the module keeps its state in globals, here the static types and
// factors.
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

// Stores min, max and resolution in a type's dict (each a new reference, or null after
// a failed constructor).
int set_limits(ZvTypeInstance* type, ZvObject* min, ZvObject* max, ZvObject* resolution) {
    // Takes ownership of all three before any test, so an early return still releases each one.
    // The dict adds its own reference and does not consume these.
    Ref refs[] = {Ref::steal(min), Ref::steal(max), Ref::steal(resolution)};
    const char* names[] = {"min", "max", "resolution"};
    for (int i = 0; i < 3; i++) {
        if (!refs[i] || ZvDict_SetItemString(type->tp_dict, names[i], refs[i].get()) < 0) return -1;
    }
    return 0;
}

ZvObject* microsecond_delta() { return new_delta_ex(0, 0, 1, 0, &DeltaType); }

}  // namespace

}  // namespace dayclock

extern "C" ZV_API ZvObject* ZvInit_dayclock(void) {
    using namespace dayclock;
    Ref m = Ref::steal(ZvModule_Create2(&dayclock_module, 1013));
    if (!m) return nullptr;
    ZvTypeInstance* types[] = {&DateType, &DayClockType, &DeltaType, &TimeType, &TZInfoType};
    for (ZvTypeInstance* t : types) {
        // Must precede set_limits, which writes into the tp_dict that this call sets up.
        if (ZvType_Ready(t) < 0) return nullptr;
    }
    if (set_limits(&DeltaType, new_delta_ex(-kMaxDeltaDays, 0, 0, 0, &DeltaType),
                   new_delta_ex(kMaxDeltaDays, 86399, 999999, 0, &DeltaType), microsecond_delta()) < 0 ||
        set_limits(&DateType, new_date_ex(1, 1, 1, &DateType), new_date_ex(kMaxYear, 12, 31, &DateType),
                   new_delta_ex(1, 0, 0, 0, &DeltaType)) < 0 ||
        set_limits(&TimeType, new_time_ex(0, 0, 0, 0, Zv_None, &TimeType),
                   new_time_ex(23, 59, 59, 999999, Zv_None, &TimeType), microsecond_delta()) < 0 ||
        set_limits(&DayClockType, new_dayclock_ex(1, 1, 1, 0, 0, 0, 0, Zv_None, &DayClockType),
                   new_dayclock_ex(kMaxYear, 12, 31, 23, 59, 59, 999999, Zv_None, &DayClockType),
                   microsecond_delta()) < 0)
        return nullptr;
    if (ZvModule_AddIntConstant(m.get(), "MINYEAR", kMinYear) < 0) return nullptr;
    if (ZvModule_AddIntConstant(m.get(), "MAXYEAR", kMaxYear) < 0) return nullptr;
    const char* names[] = {"date", "dayclock", "time", "timedelta", "tzinfo"};
    ZvTypeInstance* named[] = {&DateType, &DayClockType, &TimeType, &DeltaType, &TZInfoType};
    for (int i = 0; i < 5; i++) {
        // ZvModule_AddObject consumes a reference only on success. The static type needs one to
        // give away, and the failure path takes it back.
        Zv_INCREF(named[i]);
        if (ZvModule_AddObject(m.get(), names[i], reinterpret_cast<ZvObject*>(named[i])) < 0) {
            Zv_DECREF(named[i]);
            return nullptr;
        }
    }
    // The capsule keeps the pointers to the table and its name without copying them, so both need
    // static lifetime.
    ZvObject* capsule = ZvCapsule_New(&capi, ZV_DAYCLOCK_CAPSULE_NAME, nullptr);
    if (!capsule) return nullptr;
    if (ZvModule_AddObject(m.get(), "dayclock_CAPI", capsule) < 0) {
        Zv_DECREF(capsule);
        return nullptr;
    }
    // The limits above did not need the factors, because new_delta_ex takes ready-made fields; the
    // timedelta constructor does need them.
    if (init_factors() < 0) return nullptr;
    return m.release();
}
