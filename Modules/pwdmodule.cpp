// The pwd module: read access to the user account database, each entry a struct_passwd.
#include <pwd.h>
#include <sys/types.h>

#include <cstring>

#include "fs_text.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// Row order is tuple order: mkpwent fills the slots by number, so moving a row here means moving
// its index there. The null pair ends the table.
ZvStructFieldEntry struct_pwd_type_fields[] = {
    {"pw_name", "user name"},
    {"pw_passwd", "password"},
    {"pw_uid", "user id"},
    {"pw_gid", "group id"},
    {"pw_gecos", "real name"},
    {"pw_dir", "home directory"},
    {"pw_shell", "shell program"},
    {nullptr, nullptr},
};

// The 7 counts the named rows above, without the closing null pair, and matches slots 0 to 6 in
// mkpwent.
ZvStructSequenceSpec struct_pwd_type_desc = {
    "pwd.struct_passwd",
    "One entry of the user account database: (pw_name, pw_passwd, pw_uid, pw_gid,\n"
    "pw_gecos, pw_dir, pw_shell), also readable by those attribute names.",
    struct_pwd_type_fields,
    7,
};

constinit ZvTypeInstance struct_pwd_type = {};
// Set only after the type was set up without error, so a later import skips the setup and a failed
// one can be tried again.
constinit bool initialized = false;

// Converts a record that the C library owns and may overwrite on the next lookup, so callers pass
// it here at once and do not free it. No exception may be pending on entry, because the closing
// test would take it for a failed field.
ZvObject* mkpwent(const struct passwd* p) {

    Ref v = Ref::steal(ZvStructSequence_New(&struct_pwd_type));
    if (!v) return nullptr;
    ZvObject* o = v.get();
    ZvStructSequence_SET_ITEM(o, 0, zv::fs_text_field(p->pw_name));
    ZvStructSequence_SET_ITEM(o, 1, zv::fs_text_field(p->pw_passwd));
    ZvStructSequence_SET_ITEM(o, 2, ZvLong_FromLong(static_cast<int32_t>(p->pw_uid)));
    ZvStructSequence_SET_ITEM(o, 3, ZvLong_FromLong(static_cast<int32_t>(p->pw_gid)));
    ZvStructSequence_SET_ITEM(o, 4, zv::fs_text_field(p->pw_gecos));
    ZvStructSequence_SET_ITEM(o, 5, zv::fs_text_field(p->pw_dir));
    ZvStructSequence_SET_ITEM(o, 6, zv::fs_text_field(p->pw_shell));
    // One test after all fields: any failed conversion fails the entry.
    if (ZvErr_Occurred()) return nullptr;
    return v.release();
}

ZvObject* pwd_getpwuid(ZvObject*, ZvObject* args) {
    unsigned int uid;
    if (!ZvArg_ParseTuple(args, "I:getpwuid", &uid)) return nullptr;
    struct passwd* p = getpwuid(static_cast<uid_t>(uid));
    if (!p) {
        ZvErr_Format(ZvExc_KeyError, "getpwuid(): uid not found: %d", static_cast<int>(uid));
        return nullptr;
    }
    return mkpwent(p);
}

ZvObject* pwd_getpwnam(ZvObject*, ZvObject* args) {
    ZvObject* arg;
    if (!ZvArg_ParseTuple(args, "U:getpwnam", &arg)) return nullptr;
    // The name pointer refers into this object, which therefore has to live through both the
    // lookup and the error message.
    Ref bytes = Ref::steal(zv::fs_encode_name(arg));
    if (!bytes) return nullptr;
    const char* name = ZvBytes_AS_STRING(bytes.get());
    struct passwd* p = getpwnam(name);
    if (!p) {
        ZvErr_Format(ZvExc_KeyError, "getpwnam(): name not found: %s", name);
        return nullptr;
    }
    return mkpwent(p);
}

// Walks the database with the C library's shared cursor: setpwent rewinds it, so a second call
// starts at the first account again, and both ways out of the loop close it with endpwent. One
// failed entry drops the whole list; an empty database gives an empty list.
ZvObject* pwd_getpwall(ZvObject*, ZvObject*) {
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    setpwent();
    while (struct passwd* p = getpwent()) {
        Ref entry = Ref::steal(mkpwent(p));
        if (!entry || ZvList_Append(list.get(), entry.get()) < 0) {
            endpwent();
            return nullptr;
        }
    }
    endpwent();
    return list.release();
}

ZvMethodEntry pwd_methods[] = {
    {"getpwuid", pwd_getpwuid, METH_POSITIONAL,
     "getpwuid(uid) -> struct_passwd of the account with that numeric user id; KeyError if none."},
    {"getpwnam", pwd_getpwnam, METH_POSITIONAL,
     "getpwnam(name) -> struct_passwd of the account with that name; KeyError if none."},
    {"getpwall", pwd_getpwall, METH_NO_ARGS,
     "getpwall() -> list of every account entry, in the order the system gives them."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef pwd_module = {
    ZvModuleDefHead_INIT,
    "pwd",
    "Read access to the user account database. Entries are struct_passwd records:\n"
    "7-tuples (pw_name, pw_passwd, pw_uid, pw_gid, pw_gecos, pw_dir, pw_shell) whose ids\n"
    "are ints and whose other fields are str (None where the system gives none).",
    -1,
    pwd_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_pwd(void) {
    Ref m = Ref::steal(ZvModule_Create2(&pwd_module, ZV_API_VERSION));
    if (!m) return nullptr;
    if (!initialized) {
        ZvStructSequence_InitType(&struct_pwd_type, &struct_pwd_type_desc);
        if (ZvErr_Occurred()) return nullptr;
        initialized = true;
    }
    // The module takes over one reference when the add succeeds. On failure it does not, so the
    // reference is given back below.
    Zv_INCREF(&struct_pwd_type);
    if (ZvModule_AddObject(m.get(), "struct_passwd", reinterpret_cast<ZvObject*>(&struct_pwd_type)) < 0) {
        Zv_DECREF(&struct_pwd_type);
        return nullptr;
    }
    return m.release();
}
