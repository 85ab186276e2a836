// Fixture for the dayclock capsule test: calls the functions of the record that
// "dayclock.dayclock_CAPI" publishes, as native code of another module would.
#include "zelvan.h"
#include "zv_dayclock.h"

namespace {

// Imports the capsule on first use and keeps the pointer for later calls. A null result is not
// kept, so after a failed import the next call tries again.
const ZvDayClockCApi* api() {
    static const ZvDayClockCApi* record = nullptr;
    if (!record) record = static_cast<const ZvDayClockCApi*>(ZvCapsule_Import(ZV_DAYCLOCK_CAPSULE_NAME, 0));
    return record;
}

ZvObject* probe_types(ZvObject*, ZvObject*) {
    const ZvDayClockCApi* c = api();
    if (!c) return nullptr;
    // The order of the five types is what the caller unpacks, so it must not change on its own.
    return Zv_BuildValue("(OOOOO)", c->date_type, c->dayclock_type, c->time_type, c->delta_type, c->tzinfo_type);
}

ZvObject* probe_date(ZvObject*, ZvObject* args) {
    const ZvDayClockCApi* c = api();
    int y, m, d;
    // Testing c first means the arguments are not parsed when the record could not be had. Either
    // failure returns null.
    if (!c || !ZvArg_ParseTuple(args, "iii", &y, &m, &d)) return nullptr;
    // The numbers go on as they came, so the handling of out-of-range values is that of the
    // record's function.
    return c->new_date_ex(y, m, d, c->date_type);
}

ZvObject* probe_dayclock(ZvObject*, ZvObject* args) {
    const ZvDayClockCApi* c = api();
    int y, m, d, hh, mm, ss, us;
    ZvObject* tz;
    // Seven integers and one object: tz has to be passed every time, and it is a borrowed
    // reference that needs no release here.
    if (!c || !ZvArg_ParseTuple(args, "iiiiiiiO", &y, &m, &d, &hh, &mm, &ss, &us, &tz)) return nullptr;
    return c->new_dayclock_ex(y, m, d, hh, mm, ss, us, tz, c->dayclock_type);
}

ZvObject* probe_time(ZvObject*, ZvObject* args) {
    const ZvDayClockCApi* c = api();
    int hh, mm, ss, us;
    ZvObject* tz;
    if (!c || !ZvArg_ParseTuple(args, "iiiiO", &hh, &mm, &ss, &us, &tz)) return nullptr;
    return c->new_time_ex(hh, mm, ss, us, tz, c->time_type);
}

ZvObject* probe_delta(ZvObject*, ZvObject* args) {
    const ZvDayClockCApi* c = api();
    int d, s, us, normalize;
    if (!c || !ZvArg_ParseTuple(args, "iiii", &d, &s, &us, &normalize)) return nullptr;
    // normalize is handed through, so the test can call the function with either setting.
    return c->new_delta_ex(d, s, us, normalize, c->delta_type);
}

ZvObject* probe_fromtimestamp(ZvObject*, ZvObject* args) {
    const ZvDayClockCApi* c = api();
    ZvObject* cls;
    ZvObject* call_args;
    // Must start as null, because the parser leaves an optional argument untouched when the caller
    // omits it.
    ZvObject* kwargs = nullptr;
    if (!c || !ZvArg_ParseTuple(args, "OO|O", &cls, &call_args, &kwargs)) return nullptr;
    // The class picks the entry: dayclock_type and its subclasses go to the function that accepts
    // keywords, any other class to the date one, where kwargs plays no part.
    if (ZvType_IsSubtype(reinterpret_cast<ZvTypeInstance*>(cls), c->dayclock_type))
        return c->dayclock_fromtimestamp(cls, call_args, kwargs);
    return c->date_fromtimestamp(cls, call_args);
}

ZvMethodEntry probe_methods[] = {
    {"types", probe_types, METH_NO_ARGS, nullptr},
    {"date", probe_date, METH_POSITIONAL, nullptr},
    {"dayclock", probe_dayclock, METH_POSITIONAL, nullptr},
    {"time", probe_time, METH_POSITIONAL, nullptr},
    {"delta", probe_delta, METH_POSITIONAL, nullptr},
    {"fromtimestamp", probe_fromtimestamp, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef probe_module = {
    ZvModuleDefHead_INIT, "dayclock_probe", nullptr, -1, probe_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_dayclock_probe(void) { return ZvModule_Create(&probe_module); }
