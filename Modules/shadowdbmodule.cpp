// The shadowdb module: read access to the shadow password database, each entry a
// struct_shadowdb. Reading it needs the privileges the system asks for.
#include <shadow.h>

#include "fs_text.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// The order here is the tuple order. mkspent fills the slots by position, not by name, so a row
// moved or added here needs the same change there.
ZvStructFieldEntry struct_shadow_type_fields[] = {
    {"sp_nam", "login name"},
    {"sp_pwd", "encrypted password"},
    {"sp_lstchg", "date of last change"},
    {"sp_min", "min #days between changes"},
    {"sp_max", "max #days between changes"},
    {"sp_warn", "#days before pw expires to warn user about it"},
    {"sp_inact", "#days after pw expires until account is blocked"},
    {"sp_expire", "#days since 1970-01-01 until account is disabled"},
    {"sp_flag", "reserved"},
    {nullptr, nullptr},
};

// The 9 counts the field rows before the null row and must agree with the nine slots mkspent
// fills: two texts and seven numbers.
ZvStructSequenceSpec struct_shadow_type_desc = {
    "shadowdb.struct_shadowdb",
    "One entry of the shadow password database: (sp_nam, sp_pwd, sp_lstchg, sp_min,\n"
    "sp_max, sp_warn, sp_inact, sp_expire, sp_flag), also readable by those names.",
    struct_shadow_type_fields,
    9,
};

constinit ZvTypeInstance struct_shadow_type = {};
constinit bool initialized = false;

// The record p belongs to the C library and is not freed here. The conversions are not checked one
// by one: a single error check after all nine covers them, and v then drops the half-filled entry.
ZvObject* mkspent(const struct spwd* p) {
    Ref v = Ref::steal(ZvStructSequence_New(&struct_shadow_type));
    if (!v) return nullptr;
    ZvObject* o = v.get();
    ZvStructSequence_SET_ITEM(o, 0, zv::fs_text_field(p->sp_namp));
    ZvStructSequence_SET_ITEM(o, 1, zv::fs_text_field(p->sp_pwdp));
    // Kept in slot order, so element i lands in slot 2 + i: sp_warn is element 3 and goes to slot
    // 5. The cast makes an unsigned flag with all bits set come out as -1.
    const long days[] = {p->sp_lstchg, p->sp_min, p->sp_max, p->sp_warn, p->sp_inact, p->sp_expire,
                         static_cast<long>(p->sp_flag)};
    for (int i = 0; i < 7; i++) ZvStructSequence_SET_ITEM(o, 2 + i, ZvLong_FromLong(days[i]));
    if (ZvErr_Occurred()) return nullptr;
    return v.release();
}

ZvObject* shadowdb_getspnam(ZvObject*, ZvObject* args) {
    ZvObject* arg;
    if (!ZvArg_ParseTuple(args, "U:getspnam", &arg)) return nullptr;
    // Must live until getspnam returns, as the call reads the name straight from this object's
    // buffer.
    Ref bytes = Ref::steal(zv::fs_encode_name(arg));
    if (!bytes) return nullptr;
    struct spwd* p = getspnam(ZvBytes_AS_STRING(bytes.get()));
    if (!p) {
        ZvErr_SetString(ZvExc_KeyError, "getspnam(): name not found");
        return nullptr;
    }
    return mkspent(p);
}

ZvObject* shadowdb_getspall(ZvObject*, ZvObject*) {
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    setspent();
    // The C library may reuse one static record, so p is turned into an entry before the next
    // call. A null ends the loop; with no entries the list is empty.
    while (struct spwd* p = getspent()) {
        Ref entry = Ref::steal(mkspent(p));
        if (!entry || ZvList_Append(list.get(), entry.get()) < 0) {
            endspent();
            return nullptr;
        }
    }
    endspent();
    return list.release();
}

ZvMethodEntry shadowdb_methods[] = {
    {"getspnam", shadowdb_getspnam, METH_POSITIONAL,
     "getspnam(name) -> struct_shadowdb of the account with that name; KeyError if none."},
    {"getspall", shadowdb_getspall, METH_NO_ARGS,
     "getspall() -> list of every shadow password entry, in the order the system gives them."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef shadowdb_module = {
    ZvModuleDefHead_INIT,
    "shadowdb",
    "Read access to the shadow password database (struct_shadowdb records). Without the\n"
    "privilege to read it every name reads as not found.",
    -1,
    shadowdb_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_shadowdb(void) {
    Ref m = Ref::steal(ZvModule_Create2(&shadowdb_module, ZV_API_VERSION));
    if (!m) return nullptr;
    // The type record is static and shared by all entries, so it is filled once per process. The
    // flag is set only after success, which lets a failed import be tried again.
    if (!initialized) {
        ZvStructSequence_InitType(&struct_shadow_type, &struct_shadow_type_desc);
        if (ZvErr_Occurred()) return nullptr;
        initialized = true;
    }
    Zv_INCREF(&struct_shadow_type);
    if (ZvModule_AddObject(m.get(), "struct_shadowdb", reinterpret_cast<ZvObject*>(&struct_shadow_type)) < 0)
        return nullptr;
    return m.release();
}
