// The groupdb module: read access to the group database, each entry a struct_group.
#include <grp.h>
#include <sys/types.h>

#include "fs_text.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// Looks entries up through the C library's group functions and turns each into a struct sequence.
// Every lookup ends in mkgrent, which builds the record at once, because the C functions return
// storage that the next call may overwrite. The record type is static and is filled in by the
// first module initialization, which must come before any record is made.
ZvStructFieldEntry struct_group_type_fields[] = {
    {"gr_name", "group name"},
    {"gr_passwd", "password"},
    {"gr_gid", "group id"},
    {"gr_mem", "group members"},
    {nullptr, nullptr},
};

ZvStructSequenceSpec struct_group_type_desc = {
    "groupdb.struct_group",
    "One entry of the group database: (gr_name, gr_passwd, gr_gid, gr_mem), also readable\n"
    "by those attribute names; gr_mem is the list of member names.",
    struct_group_type_fields,
    4,
};

// Shared by every initialization of the module in the process; initialized records that the type
// is already filled in, so it is not set up again.
constinit ZvTypeInstance struct_group_type = {};
constinit bool initialized = false;

ZvObject* mkgrent(const struct group* p) {
    Ref members = Ref::steal(ZvList_New(0));
    if (!members) return nullptr;
    // gr_mem is an array of names ended by a null pointer, so a group without members gives an
    // empty list.
    for (char** mem = p->gr_mem; *mem; mem++) {
        Ref x = Ref::steal(zv::fs_text_field(*mem));
        if (!x || ZvList_Append(members.get(), x.get()) < 0) return nullptr;
    }
    Ref v = Ref::steal(ZvStructSequence_New(&struct_group_type));
    if (!v) return nullptr;
    ZvObject* o = v.get();
    ZvStructSequence_SET_ITEM(o, 0, zv::fs_text_field(p->gr_name));
    ZvStructSequence_SET_ITEM(o, 1, zv::fs_text_field(p->gr_passwd));
    // Read as signed 32-bit: with an unsigned 32-bit gid_t, 4294967294 appears as -2.
    // groupdb_getgrgid takes -2 and casts it back to the same id, so a gr_gid can be passed in
    // again.
    ZvStructSequence_SET_ITEM(o, 2, ZvLong_FromLong(static_cast<int32_t>(p->gr_gid)));
    ZvStructSequence_SET_ITEM(o, 3, members.release());
    // The items are stored unchecked; one test here covers a failure in any of them, and v then
    // releases the partly filled record.
    if (ZvErr_Occurred()) return nullptr;
    return v.release();
}

ZvObject* groupdb_getgrgid(ZvObject*, ZvObject* arg) {
    Ref n = Ref::steal(ZvNumber_Long(arg));
    if (!n) return nullptr;
    long id = ZvLong_AsLong(n.get());
    // -1 is an acceptable id, so only a raised error makes it a failure.
    if (id == -1 && ZvErr_Occurred()) return nullptr;
    if (id > INT32_MAX) {
        ZvErr_SetString(ZvExc_OverflowError, "signed integer is greater than maximum");
        return nullptr;
    }
    if (id < INT32_MIN) {
        ZvErr_SetString(ZvExc_OverflowError, "signed integer is less than minimum");
        return nullptr;
    }
    int gid = static_cast<int>(id);
    struct group* p = getgrgid(static_cast<gid_t>(gid));
    if (!p) {
        ZvErr_Format(ZvExc_KeyError, "getgrgid(): gid not found: %d", gid);
        return nullptr;
    }
    return mkgrent(p);
}

ZvObject* groupdb_getgrnam(ZvObject*, ZvObject* args) {
    ZvObject* arg;
    if (!ZvArg_ParseTuple(args, "U:getgrnam", &arg)) return nullptr;
    Ref bytes = Ref::steal(zv::fs_encode_name(arg));
    if (!bytes) return nullptr;
    // name points into bytes, which must stay alive for the error message as well as for the
    // lookup.
    const char* name = ZvBytes_AS_STRING(bytes.get());
    struct group* p = getgrnam(name);
    if (!p) {
        ZvErr_Format(ZvExc_KeyError, "getgrnam(): name not found: %s", name);
        return nullptr;
    }
    return mkgrent(p);
}

ZvObject* groupdb_getgrall(ZvObject*, ZvObject*) {
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    // Rewinds the scan, so the list starts at the first entry even if an earlier scan stopped
    // midway.
    setgrent();
    while (struct group* p = getgrent()) {
        Ref entry = Ref::steal(mkgrent(p));
        if (!entry || ZvList_Append(list.get(), entry.get()) < 0) {
            // Every exit after setgrent closes the database, this one included.
            endgrent();
            return nullptr;
        }
    }
    endgrent();
    return list.release();
}

ZvMethodEntry groupdb_methods[] = {
    {"getgrgid", groupdb_getgrgid, METH_ONE_ARG,
     "getgrgid(id) -> struct_group of the group with that numeric id; KeyError if none."},
    {"getgrnam", groupdb_getgrnam, METH_POSITIONAL,
     "getgrnam(name) -> struct_group of the group with that name; KeyError if none."},
    {"getgrall", groupdb_getgrall, METH_NO_ARGS,
     "getgrall() -> list of every group entry, in the order the system gives them."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef groupdb_module = {
    ZvModuleDefHead_INIT,
    "groupdb",
    "Read access to the group database. Entries are struct_group records:\n"
    "(gr_name, gr_passwd, gr_gid, gr_mem), the members a list of names.",
    -1,
    groupdb_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_groupdb(void) {
    Ref m = Ref::steal(ZvModule_Create2(&groupdb_module, ZV_API_VERSION));
    if (!m) return nullptr;
    if (!initialized) {
        ZvStructSequence_InitType(&struct_group_type, &struct_group_type_desc);
        if (ZvErr_Occurred()) return nullptr;
        initialized = true;
    }
    // The module takes over one reference when the type is added, while the static type keeps its
    // own.
    Zv_INCREF(&struct_group_type);
    if (ZvModule_AddObject(m.get(), "struct_group", reinterpret_cast<ZvObject*>(&struct_group_type)) < 0)
        return nullptr;
    return m.release();
}
