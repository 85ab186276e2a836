// The _hashstore module: ndbm key/value files (here gdbm's ndbm layer, path.dir and
// path.pag) as mapping objects whose keys and values are byte strings.
#include <fcntl.h>
// The ndbm header declares its functions without C linkage of its own.
extern "C" {
#include <ndbm.h>
}

#include <cerrno>

#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// Gives scripts a mapping over an ndbm database. The open function turns a flag string into open
// flags and wraps the library handle in an object; its methods parse their arguments, check that
// the handle is still there and pass keys and values to the library as pointer and length. Results
// are copied into new byte strings at once, because the library owns the memory it returns. The
// object caches the number of keys, which writing makes invalid and the next length request counts
// again. Library failures appear as the module's own exception, a missing key as KeyError.
struct DbmInstance {
    ZvObject ob_base;
    int size;  // cached number of keys; -1 while it has to be counted
    DBM* db;   // NULL after close
};

// Declared early because dbm_new needs the type, while its definition needs the methods below.
extern ZvTypeInstance DbmType;

// Made once per process and reused when the module is initialised again.
ZvObject* DbmError = nullptr;

DbmInstance* as_dbm(ZvObject* o) { return reinterpret_cast<DbmInstance*>(o); }

// Every operation refuses a closed object, after its arguments are parsed.
bool check_open(DbmInstance* self) {
    // The library must not be called with the null handle that close leaves behind.
    if (self->db) return true;
    ZvErr_SetString(DbmError, "DBM object has already been closed");
    return false;
}

// After a fetch that found a value and after every store or delete: a set error flag is
// cleared and raised as an error with an empty message.
bool io_error(DbmInstance* self) {
    if (!dbm_error(self->db)) return false;
    // The flag stays set until it is cleared; left alone, it would make a later good operation
    // look failed.
    dbm_clearerr(self->db);
    ZvErr_SetString(DbmError, "");
    return true;
}

// Borrows p without copying, so the bytes must outlive the library call. The length is carried
// apart, so zero bytes may occur inside keys and values.
datum make_datum(const char* p, int n) {
    datum d;
    d.dptr = const_cast<char*>(p);
    d.dsize = n;
    return d;
}

ZvObject* dbm_new(const char* path, int flags, int mode) {
    DbmInstance* self = reinterpret_cast<DbmInstance*>(_ZvObject_New(&DbmType));
    if (!self) return nullptr;
    // Not 0, since an opened file may hold keys already.
    self->size = -1;
    self->db = dbm_open(const_cast<char*>(path), flags, mode);
    if (!self->db) {
        // The exception is made from errno before the object is dropped, because the clean-up
        // could change errno.
        ZvErr_SetFromErrno(DbmError);
        Zv_DECREF(reinterpret_cast<ZvObject*>(self));
        return nullptr;
    }
    return reinterpret_cast<ZvObject*>(self);
}

void dbm_destroy(ZvObject* o) {
    DbmInstance* self = as_dbm(o);
    if (self->db) dbm_close(self->db);
    ZvObject_Free(o);
}

// The first call walks through the keys of the file, and later ones answer from size until a write
// sets it to -1. An empty file gives 0, which counts as known.
Zv_ssize_t dbm_length(ZvObject* o) {
    DbmInstance* self = as_dbm(o);
    if (!check_open(self)) return -1;
    if (self->size < 0) {
        int size = 0;
        for (datum key = dbm_firstkey(self->db); key.dptr; key = dbm_nextkey(self->db)) size++;
        self->size = size;
    }
    return self->size;
}

ZvObject* dbm_subscript(ZvObject* o, ZvObject* key) {
    DbmInstance* self = as_dbm(o);
    const char* k;
    int n;
    if (!ZvArg_Parse(key, "s#", &k, &n)) return nullptr;
    if (!check_open(self)) return nullptr;
    datum value = dbm_fetch(self->db, make_datum(k, n));
    // A null dptr, and not a length of 0, tells that the key is missing.
    if (!value.dptr) {
        ZvErr_SetObject(ZvExc_KeyError, key);
        return nullptr;
    }
    if (io_error(self)) return nullptr;
    return ZvBytes_FromStringAndSize(value.dptr, value.dsize);
}

// One slot for two operations: a null value means delete. Returns 0, or -1 with an exception set.
int dbm_ass_sub(ZvObject* o, ZvObject* key, ZvObject* value) {
    DbmInstance* self = as_dbm(o);
    const char* k;
    int kn;
    if (!ZvArg_Parse(key, "s#", &k, &kn)) {
        ZvErr_SetString(ZvExc_TypeError, "dbm mappings have bytes or string keys only");
        return -1;
    }
    if (!check_open(self)) return -1;
    // Dropped before the file is touched, so a failure below costs a needless recount and not a
    // wrong length.
    self->size = -1;
    datum krec = make_datum(k, kn);
    if (!value) {
        if (dbm_delete(self->db, krec) < 0) {
            // The flag is cleared on this path too, so that the next operation does not report
            // this failure.
            dbm_clearerr(self->db);
            ZvErr_SetObject(ZvExc_KeyError, key);
            return -1;
        }
    } else {
        const char* v;
        int vn;
        if (!ZvArg_Parse(value, "s#", &v, &vn)) {
            ZvErr_SetString(ZvExc_TypeError, "dbm mappings have byte or string elements only");
            return -1;
        }
        // DBM_REPLACE overwrites the value of an existing key, as an assignment has to.
        if (dbm_store(self->db, krec, make_datum(v, vn), DBM_REPLACE) < 0) {
            dbm_clearerr(self->db);
            ZvErr_SetString(DbmError, "cannot add item to database");
            return -1;
        }
    }
    return io_error(self) ? -1 : 0;
}

// Returns 1 or 0, or -1 for an error. Text is looked up by its UTF-8 bytes, other types than text
// and bytes are refused.
int dbm_contains(ZvObject* o, ZvObject* key) {
    DbmInstance* self = as_dbm(o);
    Ref keybytes;
    if (ZvUnicode_Check(key)) {
        keybytes = Ref::steal(ZvUnicode_AsUTF8String(key));
        if (!keybytes) return -1;
        // keybytes owns the encoded string until the function ends, so key may point to it without
        // a reference of its own.
        key = keybytes.get();
    }
    if (!ZvBytes_Check(key)) {
        ZvErr_Format(ZvExc_TypeError, "dbm key must be string, not %.100s", Zv_TYPE(key)->tp_name);
        return -1;
    }
    if (!check_open(self)) return -1;
    datum value = dbm_fetch(self->db, make_datum(ZvBytes_AS_STRING(key), static_cast<int>(ZvBytes_GET_SIZE(key))));
    return value.dptr != nullptr;
}

// A second close does nothing. The null stored here is what check_open and dbm_destroy look at.
ZvObject* dbm_close_method(ZvObject* o, ZvObject*) {
    DbmInstance* self = as_dbm(o);
    if (self->db) dbm_close(self->db);
    self->db = nullptr;
    Zv_RETURN_NONE;
}

ZvObject* dbm_keys(ZvObject* o, ZvObject*) {
    DbmInstance* self = as_dbm(o);
    if (!check_open(self)) return nullptr;
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    for (datum key = dbm_firstkey(self->db); key.dptr; key = dbm_nextkey(self->db)) {
        // The key is copied before dbm_nextkey runs, which may reuse the library's memory.
        Ref item = Ref::steal(ZvBytes_FromStringAndSize(key.dptr, key.dsize));
        if (!item || ZvList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

ZvObject* dbm_get(ZvObject* o, ZvObject* args) {
    DbmInstance* self = as_dbm(o);
    const char* k;
    int n;
    ZvObject* def = Zv_None;
    if (!ZvArg_ParseTuple(args, "s#|O:get", &k, &n, &def)) return nullptr;
    if (!check_open(self)) return nullptr;
    datum value = dbm_fetch(self->db, make_datum(k, n));
    if (value.dptr) return ZvBytes_FromStringAndSize(value.dptr, value.dsize);
    // def is borrowed from the arguments or is None, so the result needs a reference of its own.
    Zv_INCREF(def);
    return def;
}

// Gives the stored value as bytes; for a missing key it stores the default and returns the default
// object itself, whatever its type.
ZvObject* dbm_setdefault(ZvObject* o, ZvObject* args) {
    DbmInstance* self = as_dbm(o);
    const char* k;
    int n;
    ZvObject* def = nullptr;
    if (!ZvArg_ParseTuple(args, "s#|O:setdefault", &k, &n, &def)) return nullptr;
    if (!check_open(self)) return nullptr;
    datum krec = make_datum(k, n);
    datum value = dbm_fetch(self->db, krec);
    if (value.dptr) return ZvBytes_FromStringAndSize(value.dptr, value.dsize);
    Ref defref;
    if (def) {
        defref = Ref::borrow(def);
    } else {
        // A null pointer with length 0 makes an empty byte string, the default when none was
        // given.
        defref = Ref::steal(ZvBytes_FromStringAndSize(nullptr, 0));
        if (!defref) return nullptr;
    }
    const char* v;
    int vn;
    if (!ZvArg_Parse(defref.get(), "s#", &v, &vn)) {
        ZvErr_SetString(ZvExc_TypeError, "dbm mappings have byte string elements only");
        return nullptr;
    }
    // A key is about to be added, so the cached count no longer holds.
    self->size = -1;
    if (dbm_store(self->db, krec, make_datum(v, vn), DBM_INSERT) < 0) {
        dbm_clearerr(self->db);
        ZvErr_SetString(DbmError, "cannot add item to database");
        return nullptr;
    }
    return defref.release();
}

ZvMethodEntry dbm_methods[] = {
    {"close", dbm_close_method, METH_NO_ARGS, "close() -> closes the database."},
    {"keys", dbm_keys, METH_NO_ARGS, "keys() -> list of the keys, in the file's order."},
    {"get", dbm_get, METH_POSITIONAL, "get(key[, default]) -> the value of key, or default (None)."},
    {"setdefault", dbm_setdefault, METH_POSITIONAL,
     "setdefault(key[, default]) -> the value of key; when absent, default (b\"\") is stored\n"
     "and returned."},
    {nullptr, nullptr, 0, nullptr},
};

ZvMappingSlots dbm_as_mapping = {
    .mp_len = dbm_length,
    .mp_getitem = dbm_subscript,
    .mp_setitem = dbm_ass_sub,
};

// Holds just the membership test, for which the mapping slots have no place.
ZvSequenceSlots dbm_as_sequence = {
    .sq_contains = dbm_contains,
};

// No tp_new and no subclass flag: objects are made by hashstore_open through dbm_new.
ZvTypeInstance DbmType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_hashstore.dbm",
    .tp_basicsize = sizeof(DbmInstance),
    .tp_destroy = dbm_destroy,
    .tp_sequence_slots = &dbm_as_sequence,
    .tp_mapping_slots = &dbm_as_mapping,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = dbm_methods,
};

// The flag has to match in full, so "rb" and an empty string are refused. mode is for new files
// and is reduced by the process umask.
ZvObject* hashstore_open(ZvObject*, ZvObject* args) {
    const char* path;
    const char* flags = "r";
    int mode = 0666;
    if (!ZvArg_ParseTuple(args, "s|si:open", &path, &flags, &mode)) return nullptr;
    int iflags;
    // The characters are tested from left to right and a test stops at the first mismatch, so
    // nothing after the end of the string is read.
    if (flags[0] == 'r' && flags[1] == '\0') {
        iflags = O_RDONLY;
    } else if (flags[0] == 'w' && flags[1] == '\0') {
        // Without O_CREAT a missing database is an error, unlike with 'c'.
        iflags = O_RDWR;
    } else if ((flags[0] == 'c' && flags[1] == '\0') || (flags[0] == 'r' && flags[1] == 'w' && flags[2] == '\0')) {
        iflags = O_RDWR | O_CREAT;
    } else if (flags[0] == 'n' && flags[1] == '\0') {
        iflags = O_RDWR | O_CREAT | O_TRUNC;
    } else {
        ZvErr_SetString(DbmError, "arg 2 to open should be 'r', 'w', 'c', or 'n'");
        return nullptr;
    }
    return dbm_new(path, iflags, mode);
}

ZvMethodEntry hashstore_methods[] = {
    {"open", hashstore_open, METH_POSITIONAL,
     "open(path[, flag[, mode]]) -> a dbm object over the files path.dir and path.pag.\n"
     "flag: 'r' read-only (the default), 'w' read-write, 'c' (or 'rw') read-write and created\n"
     "if missing, 'n' read-write, created and emptied; mode (0666) is for new files."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef hashstore_module = {
    ZvModuleDefHead_INIT,
    "_hashstore",
    "ndbm key/value files: open() gives a mapping whose keys and values are byte strings.",
    -1,
    hashstore_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__hashstore(void) {
    // The type must be ready before open can make an object of it.
    if (ZvType_Ready(&DbmType) < 0) return nullptr;
    Ref m = Ref::steal(ZvModule_Create2(&hashstore_module, ZV_API_VERSION));
    if (!m) return nullptr;
    if (!DbmError) {
        DbmError = ZvErr_NewException("_hashstore.error", ZvExc_IOError, nullptr);
        if (!DbmError) return nullptr;
    }
    // The module takes over this reference, while the static pointer keeps its own for the next
    // initialisation.
    Zv_INCREF(DbmError);
    if (ZvModule_AddObject(m.get(), "error", DbmError) < 0) return nullptr;
    if (ZvModule_AddStringConstant(m.get(), "library", "GNU gdbm") < 0) return nullptr;
    return m.release();
}
