// The gc module: the program's controls over the cycle collector.
#include "zelvan.h"
#include "gcmodule.hpp"
#include "ref.hpp"

using zv::Ref;

namespace {

constexpr const char* kModuleDoc =
    "This module provides access to the garbage collector for reference cycles.\n"
    "\n"
    "enable() -- Enable automatic garbage collection.\n"
    "disable() -- Disable automatic garbage collection.\n"
    "isenabled() -- Returns true if automatic collection is enabled.\n"
    "collect() -- Do a full collection right now.\n"
    "get_count() -- Return the current collection counts.\n"
    "set_debug() -- Set debugging flags.\n"
    "get_debug() -- Get debugging flags.\n"
    "set_threshold() -- Set the collection thresholds.\n"
    "get_threshold() -- Return the current the collection thresholds.\n"
    "get_objects() -- Return a list of all objects tracked by the collector.\n"
    "is_tracked() -- Returns true if a given object is tracked.\n"
    "get_referrers() -- Return the list of objects that refer to an object.\n"
    "get_referents() -- Return the list of objects that an object refers to.\n";

// Sets only the flag that the allocator tests before it starts an automatic collection. Nothing is
// collected here; the next allocation that finds generation 0 over its threshold does that.
ZvObject* gc_enable(ZvObject*, ZvObject*) {
    zv::gc_set_enabled(1);
    Zv_RETURN_NONE;
}

// Stops automatic collections only: gc_collect reaches the collector without testing this flag, so
// an explicit collect() still works. Allocation counts keep growing meanwhile.
ZvObject* gc_disable(ZvObject*, ZvObject*) {
    zv::gc_set_enabled(0);
    Zv_RETURN_NONE;
}

ZvObject* gc_isenabled(ZvObject*, ZvObject*) { return ZvBool_FromLong(zv::gc_state().enabled); }

// The result adds up unreachable and uncollectable objects. A call made while a collection is
// already running, for instance from a weak reference callback, gets 0 and collects nothing.
ZvObject* gc_collect(ZvObject*, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"generation", nullptr};
    // Without an argument the oldest generation is collected, and the younger ones are merged into
    // it first. With three generations the default is 2.
    int generation = ZV_GC_NUM_GENERATIONS - 1;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "|i", const_cast<char**>(kwlist), &generation))
        return nullptr;
    // The collector indexes its generation array with this number unchecked, so the range must be
    // enforced here: 0 to 2 pass, while -1 and 3 raise ValueError.
    if (generation < 0 || generation >= ZV_GC_NUM_GENERATIONS) {
        ZvErr_SetString(ZvExc_ValueError, "invalid generation");
        return nullptr;
    }
    return ZvLong_FromSsize_t(zv::gc_collect_generation(generation));
}

// The flags replace the previous set rather than being added to it, and are stored without a check
// for unknown bits.
ZvObject* gc_set_debug(ZvObject*, ZvObject* args) {
    int flags;
    if (!ZvArg_ParseTuple(args, "i:set_debug", &flags)) return nullptr;
    zv::gc_set_debug(flags);
    Zv_RETURN_NONE;
}

ZvObject* gc_get_debug(ZvObject*, ZvObject*) { return Zv_BuildValue("i", zv::gc_state().debug); }

// Thresholds left out keep their present values, because the locals start from the current state.
// From (700, 10, 10), set_threshold(500) gives (500, 10, 10). Nothing is stored until parsing has
// succeeded, so a bad argument changes none of the three.
ZvObject* gc_set_thresh(ZvObject*, ZvObject* args) {
    zv::GCState s = zv::gc_state();
    int t0 = s.threshold[0], t1 = s.threshold[1], t2 = s.threshold[2];
    if (!ZvArg_ParseTuple(args, "i|ii:set_threshold", &t0, &t1, &t2)) return nullptr;
    // A zero here turns automatic collection off, since the allocator requires a nonzero threshold
    // for generation 0.
    zv::gc_set_threshold(0, t0);
    zv::gc_set_threshold(1, t1);
    zv::gc_set_threshold(2, t2);
    Zv_RETURN_NONE;
}

ZvObject* gc_get_thresh(ZvObject*, ZvObject*) {
    zv::GCState s = zv::gc_state();
    return Zv_BuildValue("(iii)", s.threshold[0], s.threshold[1], s.threshold[2]);
}

// The three numbers count different things. The first rises with each collected allocation and
// falls, not below 0, with each free; the other two count collections of the next younger
// generation since their own last one.
ZvObject* gc_get_count(ZvObject*, ZvObject*) {
    zv::GCState s = zv::gc_state();
    return Zv_BuildValue("(iii)", s.count[0], s.count[1], s.count[2]);
}

ZvObject* gc_get_objects(ZvObject*, ZvObject*) { return zv::gc_get_objects(); }

// The order of the tests matters: the tracked test reads the collector's header, which only
// objects that take part in collection have. A tuple or dict that a collection has untracked also
// gives False.
ZvObject* gc_is_tracked(ZvObject*, ZvObject* obj) {
    return ZvBool_FromLong(ZvObject_IS_COLLECTED(obj) && _ZvObject_GC_IS_TRACKED(obj));
}

// The argument tuple itself serves as the set of targets; the search skips it and its own result
// list, which would otherwise show up as referrers.
ZvObject* gc_get_referrers(ZvObject*, ZvObject* args) { return zv::gc_get_referrers(args); }

// Visitor for gc_get_referents. A nonzero return tells the visit function to stop, so a failed
// append ends the walk with its error still set.
int append_referent(ZvObject* obj, void* list) {
    return ZvList_Append(static_cast<ZvObject*>(list), obj) < 0 ? 1 : 0;
}

// Goes one level deep and keeps what the visit functions report: referents outside the collector
// are included, and one reported twice is listed twice.
ZvObject* gc_get_referents(ZvObject*, ZvObject* args) {
    Ref result = Ref::steal(ZvList_New(0));
    if (!result) return nullptr;
    for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(args); i++) {
        ZvObject* obj = ZvTuple_GET_ITEM(args, i);
        // Arguments outside the collector are skipped without an error, so a call with nothing
        // else returns an empty list.
        if (!ZvObject_IS_COLLECTED(obj)) continue;
        ZvTraverseFn traverse = Zv_TYPE(obj)->tp_visit_refs;
        if (!traverse) continue;
        if (traverse(obj, append_referent, result.get())) return nullptr;
    }
    return result.release();
}

// The flags must match each function's parameters: METH_ONE_ARG passes the object itself,
// METH_POSITIONAL a tuple. gc_collect takes a third parameter for keywords, hence its cast and
// METH_WITH_KEYWORDS. The null entry ends the table.
ZvMethodEntry gc_methods[] = {
    {"enable", gc_enable, METH_NO_ARGS, "enable() -> None\n\nEnable automatic garbage collection.\n"},
    {"disable", gc_disable, METH_NO_ARGS, "disable() -> None\n\nDisable automatic garbage collection.\n"},
    {"isenabled", gc_isenabled, METH_NO_ARGS,
     "isenabled() -> status\n\nReturns true if automatic garbage collection is enabled.\n"},
    {"set_debug", gc_set_debug, METH_POSITIONAL,
     "set_debug(flags) -> None\n"
     "\n"
     "Set the garbage collection debugging flags. Debugging information is\n"
     "written to sys.stderr.\n"
     "\n"
     "flags is an integer and can have the following bits turned on:\n"
     "\n"
     "  DEBUG_STATS - Print statistics during collection.\n"
     "  DEBUG_COLLECTABLE - Print collectable objects found.\n"
     "  DEBUG_UNCOLLECTABLE - Print unreachable but uncollectable objects found.\n"
     "  DEBUG_SAVEALL - Save objects to gc.garbage rather than freeing them.\n"
     "  DEBUG_LEAK - Debug leaking programs (everything but STATS).\n"},
    {"get_debug", gc_get_debug, METH_NO_ARGS,
     "get_debug() -> flags\n\nGet the garbage collection debugging flags.\n"},
    {"get_count", gc_get_count, METH_NO_ARGS,
     "get_count() -> (count0, count1, count2)\n\nReturn the current collection counts\n"},
    {"set_threshold", gc_set_thresh, METH_POSITIONAL,
     "set_threshold(threshold0, [threshold1, threshold2]) -> None\n"
     "\n"
     "Sets the collection thresholds.  Setting threshold0 to zero disables\n"
     "collection.\n"},
    {"get_threshold", gc_get_thresh, METH_NO_ARGS,
     "get_threshold() -> (threshold0, threshold1, threshold2)\n\nReturn the current collection "
     "thresholds\n"},
    {"collect", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(gc_collect)),
     METH_POSITIONAL | METH_WITH_KEYWORDS,
     "collect([generation]) -> n\n"
     "\n"
     "With no arguments, run a full collection.  The optional argument\n"
     "may be an integer specifying which generation to collect.  A ValueError\n"
     "is raised if the generation number is invalid.\n"
     "\n"
     "The number of unreachable objects is returned.\n"},
    {"get_objects", gc_get_objects, METH_NO_ARGS,
     "get_objects() -> [...]\n"
     "\n"
     "Return a list of objects tracked by the collector (excluding the list\n"
     "returned).\n"},
    {"is_tracked", gc_is_tracked, METH_ONE_ARG,
     "is_tracked(obj) -> bool\n"
     "\n"
     "Returns true if the object is tracked by the garbage collector.\n"
     "Simple atomic objects will return false.\n"},
    {"get_referrers", gc_get_referrers, METH_POSITIONAL,
     "get_referrers(*objs) -> list\nReturn the list of objects that directly refer to any of objs."},
    {"get_referents", gc_get_referents, METH_POSITIONAL,
     "get_referents(*objs) -> list\nReturn the list of objects that are directly referred to by "
     "objs."},
    {nullptr, nullptr, 0, nullptr},
};

// The size of -1 means no per-module state: what these functions read and change lives in the
// collector's own static variables.
ZvModuleDef gc_module = {
    ZvModuleDefHead_INIT, "gc", kModuleDoc, -1, gc_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_gc(void) {
    Ref m = Ref::steal(ZvModule_Create2(&gc_module, ZV_API_VERSION));
    if (!m) return nullptr;
    // This is the very list the collector appends to, created now if no collection has needed it
    // yet. Rebinding gc.garbage in a program therefore does not redirect the collector.
    ZvObject* garbage = zv::gc_garbage_list();
    if (!garbage) return nullptr;
    // ZvModule_AddObject takes over a reference only when it succeeds. The extra one is for the
    // module, as the collector keeps its own pointer; on failure it is given back below.
    Zv_INCREF(garbage);
    if (ZvModule_AddObject(m.get(), "garbage", garbage) < 0) {
        Zv_DECREF(garbage);
        return nullptr;
    }
    struct Constant {
        const char* name;
        long value;
    };
    const Constant constants[] = {
        {"DEBUG_STATS", ZV_GC_DEBUG_STATS},
        {"DEBUG_COLLECTABLE", ZV_GC_DEBUG_COLLECTABLE},
        {"DEBUG_UNCOLLECTABLE", ZV_GC_DEBUG_UNCOLLECTABLE},
        {"DEBUG_SAVEALL", ZV_GC_DEBUG_SAVEALL},
        {"DEBUG_LEAK", ZV_GC_DEBUG_LEAK},
    };
    for (const Constant& c : constants) {
        // On failure m drops the module as it goes out of scope; only the release at the end hands
        // it to the caller.
        if (ZvModule_AddIntConstant(m.get(), c.name, c.value) < 0) return nullptr;
    }
    return m.release();
}
