// The resource module: resource usage of this process and its children, and resource limits.
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "module_constants.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// Made once per process and reused when the module is initialised again.
ZvObject* ResourceError = nullptr;

// The order is part of the contract: resource_getrusage fills the record by position, with the two
// times in slots 0 and 1 and the counts from slot 2. A moved or inserted name here needs the same
// change there. The null pair ends the table.
ZvStructFieldEntry struct_rusage_fields[] = {
    {"ru_utime", "user time used"},
    {"ru_stime", "system time used"},
    {"ru_maxrss", "max. resident set size"},
    {"ru_ixrss", "shared memory size"},
    {"ru_idrss", "unshared data size"},
    {"ru_isrss", "unshared stack size"},
    {"ru_minflt", "page faults not requiring I/O"},
    {"ru_majflt", "page faults requiring I/O"},
    {"ru_nswap", "number of swap outs"},
    {"ru_inblock", "block input operations"},
    {"ru_oublock", "block output operations"},
    {"ru_msgsnd", "IPC messages sent"},
    {"ru_msgrcv", "IPC messages received"},
    {"ru_nsignals", "signals received"},
    {"ru_nvcsw", "voluntary context switches"},
    {"ru_nivcsw", "involuntary context switches"},
    {nullptr, nullptr},
};

// The 16 must equal the number of named entries in struct_rusage_fields, without the null
// terminator.
ZvStructSequenceSpec struct_rusage_desc = {
    "resource.struct_rusage",
    "Resource usage as getrusage gives it: the two times as float seconds, then the counts.",
    struct_rusage_fields,
    16,
};

// Zeroed at start and filled by ZvInit_resource. resource_getrusage builds its records from this
// one static type, so it must be initialised before that function runs.
constinit ZvTypeInstance struct_rusage_type = {};
// Keeps a second module initialisation from setting up struct_rusage_type again while records made
// from it may still exist.
constinit bool initialized = false;

// Joins whole seconds and microseconds into one number: tv_sec 3 with tv_usec 250000 gives 3.25.
double seconds(const struct timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec * 0.000001; }

ZvObject* resource_getrusage(ZvObject*, ZvObject* args) {
    int who;
    if (!ZvArg_ParseTuple(args, "i:getrusage", &who)) return nullptr;
    struct rusage ru;
    // The kernel decides which values of who are valid. EINVAL becomes a ValueError because the
    // argument was wrong, while other failures become resource.error with the errno details.
    if (getrusage(who, &ru) == -1) {
        if (errno == EINVAL) {
            ZvErr_SetString(ZvExc_ValueError, "invalid who parameter");
            return nullptr;
        }
        return ZvErr_SetFromErrno(ResourceError);
    }
    // Ref owns the record until release() at the end, so the error return below drops it together
    // with what it already holds.
    Ref v = Ref::steal(ZvStructSequence_New(&struct_rusage_type));
    if (!v) return nullptr;
    ZvObject* o = v.get();
    ZvStructSequence_SET_ITEM(o, 0, ZvFloat_FromDouble(seconds(ru.ru_utime)));
    ZvStructSequence_SET_ITEM(o, 1, ZvFloat_FromDouble(seconds(ru.ru_stime)));
    // Listed in the order of struct_rusage_fields after the two times: counts[0] goes to slot 2
    // (ru_maxrss) and counts[13] to slot 15 (ru_nivcsw).
    const long counts[] = {ru.ru_maxrss, ru.ru_ixrss,  ru.ru_idrss,  ru.ru_isrss,    ru.ru_minflt, ru.ru_majflt,
                           ru.ru_nswap,  ru.ru_inblock, ru.ru_oublock, ru.ru_msgsnd, ru.ru_msgrcv, ru.ru_nsignals,
                           ru.ru_nvcsw,  ru.ru_nivcsw};
    for (int i = 0; i < 14; i++) ZvStructSequence_SET_ITEM(o, 2 + i, ZvLong_FromLong(counts[i]));
    // The float and integer results above are stored without a test. A failed one leaves an
    // exception set, so this single check covers all 16.
    if (ZvErr_Occurred()) return nullptr;
    return v.release();
}

// Sets the exception itself, so callers just return nullptr on false. RLIMIT_NLIMITS is one past
// the last valid number.
bool valid_resource(int resource) {
    if (resource < 0 || resource >= RLIMIT_NLIMITS) {
        ZvErr_SetString(ZvExc_ValueError, "invalid resource specified");
        return false;
    }
    return true;
}

ZvObject* resource_getrlimit(ZvObject*, ZvObject* args) {
    int resource;
    if (!ZvArg_ParseTuple(args, "i:getrlimit", &resource)) return nullptr;
    if (!valid_resource(resource)) return nullptr;
    struct rlimit rl;
    if (getrlimit(resource, &rl) == -1) return ZvErr_SetFromErrno(ResourceError);
    // The unsigned limits are cast to signed long, so an unlimited value comes out as -1. A pair
    // read here can be handed back to resource_setrlimit unchanged.
    return Zv_BuildValue("ll", static_cast<long>(rl.rlim_cur), static_cast<long>(rl.rlim_max));
}

ZvObject* resource_setrlimit(ZvObject*, ZvObject* args) {
    int resource;
    ZvObject* curobj;
    ZvObject* maxobj;
    // The nested format requires the two limits as one pair. Both stay borrowed objects and are
    // converted by hand below.
    if (!ZvArg_ParseTuple(args, "i(OO):setrlimit", &resource, &curobj, &maxobj)) return nullptr;
    if (!valid_resource(resource)) return nullptr;
    long cur = ZvLong_AsLong(curobj);
    // -1 is a legal argument as well as the error result of the conversion, so only a pending
    // exception tells the two apart.
    if (cur == -1 && ZvErr_Occurred()) return nullptr;
    long max = ZvLong_AsLong(maxobj);
    if (max == -1 && ZvErr_Occurred()) return nullptr;
    // RLIM_INFINITY has every bit set here, so -1 means no limit and other values pass unchanged.
    struct rlimit rl;
    rl.rlim_cur = static_cast<rlim_t>(cur) & RLIM_INFINITY;
    rl.rlim_max = static_cast<rlim_t>(max) & RLIM_INFINITY;
    // The resource number has been checked already, which leaves EINVAL to mean a soft limit above
    // the hard one, such as (20, 10). EINVAL and EPERM are reported as ValueError, other errors as
    // resource.error.
    if (setrlimit(resource, &rl) == -1) {
        if (errno == EINVAL) {
            ZvErr_SetString(ZvExc_ValueError, "current limit exceeds maximum limit");
        } else if (errno == EPERM) {
            ZvErr_SetString(ZvExc_ValueError, "not allowed to raise maximum limit");
        } else {
            ZvErr_SetFromErrno(ResourceError);
        }
        return nullptr;
    }
    // The caller receives a reference of its own, so None is counted up before it is returned.
    Zv_INCREF(Zv_None);
    return Zv_None;
}

ZvObject* resource_getpagesize(ZvObject*, ZvObject*) { return ZvLong_FromLong(sysconf(_SC_PAGESIZE)); }

ZvMethodEntry resource_methods[] = {
    {"getrusage", resource_getrusage, METH_POSITIONAL,
     "getrusage(who) -> struct_rusage of RUSAGE_SELF or RUSAGE_CHILDREN."},
    {"getrlimit", resource_getrlimit, METH_POSITIONAL,
     "getrlimit(resource) -> (soft, hard), -1 standing for RLIM_INFINITY."},
    {"setrlimit", resource_setrlimit, METH_POSITIONAL,
     "setrlimit(resource, (soft, hard)) -> sets the limits; -1 means no limit."},
    {"getpagesize", resource_getpagesize, METH_NO_ARGS, "getpagesize() -> the size of a memory page in bytes."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef resource_module = {
    ZvModuleDefHead_INIT,
    "resource",
    "Resource usage and limits of the process.",
    -1,
    resource_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};


// RLIM_INFINITY is cast to long in the same way as in resource_getrlimit, so both give -1 and
// scripts can compare a returned limit with the constant.
constexpr zv::IntConstant kConstants[] = {
    {"RLIMIT_CPU", RLIMIT_CPU},
    {"RLIMIT_FSIZE", RLIMIT_FSIZE},
    {"RLIMIT_DATA", RLIMIT_DATA},
    {"RLIMIT_STACK", RLIMIT_STACK},
    {"RLIMIT_CORE", RLIMIT_CORE},
    {"RLIMIT_NOFILE", RLIMIT_NOFILE},
    // The system has one limit on the address space under two names.
    {"RLIMIT_VMEM", RLIMIT_AS},
    {"RLIMIT_AS", RLIMIT_AS},
    {"RUSAGE_SELF", RUSAGE_SELF},
    {"RUSAGE_CHILDREN", RUSAGE_CHILDREN},
    {"RLIM_INFINITY", static_cast<long>(RLIM_INFINITY)},
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_resource(void) {
    Ref m = Ref::steal(ZvModule_Create2(&resource_module, ZV_API_VERSION));
    if (!m) return nullptr;
    // Reusing the first exception object lets handlers that hold it from an earlier initialisation
    // still match errors raised later.
    if (!ResourceError) {
        ResourceError = ZvErr_NewException("resource.error", nullptr, nullptr);
        if (!ResourceError) return nullptr;
    }
    // One reference stays with the static pointer and this extra one is for the module, so
    // discarding the module doesn't leave ResourceError dangling.
    Zv_INCREF(ResourceError);
    if (ZvModule_AddObject(m.get(), "error", ResourceError) < 0) return nullptr;
    if (!initialized) {
        ZvStructSequence_InitType(&struct_rusage_type, &struct_rusage_desc);
        if (ZvErr_Occurred()) return nullptr;
        // Set only after success, so an initialisation that failed here is tried again on the next
        // call.
        initialized = true;
    }
    Zv_INCREF(&struct_rusage_type);
    if (ZvModule_AddObject(m.get(), "struct_rusage", reinterpret_cast<ZvObject*>(&struct_rusage_type)) < 0)
        return nullptr;
    zv::add_int_constants(m.get(), kConstants);
    // No result is taken from add_int_constants, so a failure in it is noticed through the pending
    // exception.
    if (ZvErr_Occurred()) return nullptr;
    return m.release();
}
