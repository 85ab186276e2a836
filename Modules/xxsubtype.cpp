// The xxsubtype sample module: native subclasses of list and dict that add an int field,
// native class and static methods, and a small attribute-lookup timer.
#include <ctime>

#include "method_table.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

using zv::kw_fn;

// The list part must stay the first member: the object pointer is used both as a list by the
// inherited code and as a SampleList by the casts below, and the two views agree only if both
// start at the same address.
struct SampleList {
    ZvListInstance list;
    int state;
};

// Laid out on the same rule as SampleList, with the dict part first and the added field behind it.
struct SampleDict {
    ZvDictInstance dict;
    int state;
};

// The format names no arguments, so passing one is an error. The cast relies on the method being
// reached only through samplelist or a subclass, whose instances have room for state.
ZvObject* samplelist_getstate(ZvObject* self, ZvObject* args) {
    if (!ZvArg_ParseTuple(args, ":getstate")) return nullptr;
    return ZvLong_FromLong(reinterpret_cast<SampleList*>(self)->state);
}

// Parsed into a local first, so a bad argument leaves the stored state as it was.
ZvObject* samplelist_setstate(ZvObject* self, ZvObject* args) {
    int state;
    if (!ZvArg_ParseTuple(args, "i:setstate", &state)) return nullptr;
    reinterpret_cast<SampleList*>(self)->state = state;
    Zv_RETURN_NONE;
}

// (first, args, kw) with kw None when no keywords came.
ZvObject* three(ZvObject* first, ZvObject* args, ZvObject* kw) {
    return ZvTuple_Pack(3, first, args, kw ? kw : Zv_None);
}

// METH_CLASS in the table makes self the class, not an instance: samplelist.classmeth(1, a=2)
// gives (samplelist, (1,), {'a': 2}). The static variant has no such object and puts None in first
// place.
ZvObject* samplelist_specialmeth(ZvObject* self, ZvObject* args, ZvObject* kw) { return three(self, args, kw); }
ZvObject* samplelist_staticmeth(ZvObject*, ZvObject* args, ZvObject* kw) { return three(Zv_None, args, kw); }


// kw_fn adapts the three-parameter functions to the table's two-parameter slot. METH_WITH_KEYWORDS
// must go with it, since that flag tells the caller to pass the third argument.
ZvMethodEntry samplelist_methods[] = {
    {"getstate", samplelist_getstate, METH_POSITIONAL, "getstate() -> state"},
    {"setstate", samplelist_setstate, METH_POSITIONAL, "setstate(state)"},
    {"classmeth", kw_fn(samplelist_specialmeth), METH_POSITIONAL | METH_WITH_KEYWORDS | METH_CLASS,
     "classmeth(*args, **kw)"},
    {"staticmeth", kw_fn(samplelist_staticmeth), METH_POSITIONAL | METH_WITH_KEYWORDS | METH_STATIC,
     "staticmeth(*args, **kw)"},
    {nullptr, nullptr, 0, nullptr},
};

// The list's own init runs first and handles the arguments, so samplelist takes what list takes.
// Calling init again on a live object sets state back to 0; if the list part fails, state is left
// alone.
int samplelist_init(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    if (ZvList_Type.tp_init(self, args, kwds) < 0) return -1;
    reinterpret_cast<SampleList*>(self)->state = 0;
    return 0;
}

ZvObject* samplelist_state_get(ZvObject* self, void*) {
    return ZvLong_FromLong(reinterpret_cast<SampleList*>(self)->state);
}

// The null in the setter position makes the attribute read-only; setstate is the way to change the
// value.
ZvGetSetEntry samplelist_getsets[] = {
    {"state", samplelist_state_get, nullptr, "an int variable for demonstration purposes", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The size covers the whole SampleList, which is what gives each instance space for state. tp_base
// is left out here and set in ZvInit_xxsubtype before the type is readied.
ZvTypeInstance samplelist_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "xxsubtype.samplelist",
    .tp_basicsize = sizeof(SampleList),
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_method_entries = samplelist_methods,
    .tp_getset_entries = samplelist_getsets,
    .tp_init = samplelist_init,
};

ZvObject* sampledict_getstate(ZvObject* self, ZvObject* args) {
    if (!ZvArg_ParseTuple(args, ":getstate")) return nullptr;
    return ZvLong_FromLong(reinterpret_cast<SampleDict*>(self)->state);
}

ZvObject* sampledict_setstate(ZvObject* self, ZvObject* args) {
    int state;
    if (!ZvArg_ParseTuple(args, "i:setstate", &state)) return nullptr;
    reinterpret_cast<SampleDict*>(self)->state = state;
    Zv_RETURN_NONE;
}

ZvMethodEntry sampledict_methods[] = {
    {"getstate", sampledict_getstate, METH_POSITIONAL, "getstate() -> state"},
    {"setstate", sampledict_setstate, METH_POSITIONAL, "setstate(state)"},
    {nullptr, nullptr, 0, nullptr},
};

// Follows samplelist_init: dict handles the arguments, then state starts at 0.
int sampledict_init(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    if (ZvDict_Type.tp_init(self, args, kwds) < 0) return -1;
    reinterpret_cast<SampleDict*>(self)->state = 0;
    return 0;
}

// Shows the other way to expose the field: an offset and a type code in place of a getter
// function. The entry must agree with the struct, so a change of state's type needs a new type
// code too.
ZvMemberEntry sampledict_members[] = {
    {"state", ZV_MEMBER_INT, offsetof(SampleDict, state), ZV_MEMBER_READONLY,
     "an int variable for demonstration purposes"},
    {nullptr, 0, 0, 0, nullptr},
};

ZvTypeInstance sampledict_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "xxsubtype.sampledict",
    .tp_basicsize = sizeof(SampleDict),
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_method_entries = sampledict_methods,
    .tp_member_entries = sampledict_members,
    .tp_init = sampledict_init,
};

// Returns the total processor time in seconds for all n lookups, not the time of one: 250 clock
// ticks give 0.00025. With n at 0 or below the loop does not run, and the first failed lookup ends
// the call with its error.
ZvObject* sample_bench(ZvObject*, ZvObject* args) {
    ZvObject *obj, *name;
    int n = 1000;
    if (!ZvArg_ParseTuple(args, "OU|i", &obj, &name, &n)) return nullptr;
    std::clock_t t0 = std::clock();
    for (int i = 0; i < n; ++i) {
        ZvObject* res = ZvObject_GetAttr(obj, name);
        if (!res) return nullptr;
        // Each result is released at once, so the loop does not pile up references however large n
        // is.
        Zv_DECREF(res);
    }
    std::clock_t t1 = std::clock();
    return ZvFloat_FromDouble(static_cast<double>(t1 - t0) / 1000000.0);
}

ZvMethodEntry xxsubtype_functions[] = {
    {"bench", sample_bench, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef xxsubtype_module = {
    ZvModuleDefHead_INIT,
    "xxsubtype",
    "A sample of native subclasses of built-in types: samplelist derives from list and\n"
    "sampledict from dict, each adding an int field state; samplelist also shows native\n"
    "class and static methods. bench(obj, name[, n]) times n attribute lookups.",
    -1,
    xxsubtype_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_xxsubtype(void) {
    // The base has to be set before ZvType_Ready, which uses it to inherit what the type table
    // leaves unset, such as the list and dict behaviour.
    sampledict_type.tp_base = &ZvDict_Type;
    if (ZvType_Ready(&sampledict_type) < 0) return nullptr;
    samplelist_type.tp_base = &ZvList_Type;
    if (ZvType_Ready(&samplelist_type) < 0) return nullptr;
    Ref m = Ref::steal(ZvModule_Create2(&xxsubtype_module, ZV_API_VERSION));
    if (!m) return nullptr;
    if (ZvType_Ready(&samplelist_type) < 0 || ZvType_Ready(&sampledict_type) < 0) return nullptr;
    // The add takes over a reference, so one is made for the module beforehand; the static type
    // keeps its own count.
    Zv_INCREF(&samplelist_type);
    if (ZvModule_AddObject(m.get(), "samplelist", reinterpret_cast<ZvObject*>(&samplelist_type)) < 0) return nullptr;
    Zv_INCREF(&sampledict_type);
    if (ZvModule_AddObject(m.get(), "sampledict", reinterpret_cast<ZvObject*>(&sampledict_type)) < 0) return nullptr;
    return m.release();
}
