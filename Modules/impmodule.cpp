// The imp module: the import machinery as programs see it, and the null importer that the
// path-hook search caches for path entries no hook accepts.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "import.hpp"
#include "ref.hpp"

using zv::Ref;
using namespace zv::import;

namespace {

// Wrappers that unpack a program's arguments, pass them to the shared import routines and turn the
// outcome into an object or an exception. A two-step import calls imp_find_module first; its
// result supplies what imp_load_module needs after the name. Python-level files and C streams get
// separate descriptors through dup, so closing one leaves the other open; get_file does this for
// the loaders. Encoded path names are buffers the call owns and must free. NullImporter is a
// separate type that refuses directories and finds nothing; ZvInit_imp readies it and publishes it
// beside the module-kind constants.
const char* fs_encoding() { return Zv_FileSystemDefaultEncoding ? Zv_FileSystemDefaultEncoding : "utf-8"; }

// ---- NullImporter ---------------------------------------------------------------------

int nullimporter_init(ZvObject*, ZvObject* args, ZvObject* kwds) {
    // Keywords are refused before the path is encoded, so this early return has no buffer to free.
    if (!_ZvArg_NoKeywords("NullImporter()", kwds)) return -1;
    char* path = nullptr;
    if (!ZvArg_ParseTuple(args, "es:NullImporter", fs_encoding(), &path)) return -1;
    // Errors past this point are recorded in rc instead of returned at once, so that every outcome
    // reaches the one ZvMem_Free below.
    int rc = 0;
    if (path[0] == '\0') {
        ZvErr_SetString(ZvExc_ImportError, "empty pathname");
        rc = -1;
    } else {
        struct stat st;
        // A failing stat counts as acceptance: a path that does not exist, or cannot be examined,
        // gets a null importer, as does a plain file. Only a path known to be a directory is
        // refused.
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            ZvErr_SetString(ZvExc_ImportError, "existing directory");
            rc = -1;
        }
    }
    ZvMem_Free(path);
    return rc;
}

// None is the finder's answer for "not here", so a search that meets this importer gets no loader
// from it and no exception.
ZvObject* nullimporter_find_module(ZvObject*, ZvObject*) { Zv_RETURN_NONE; }

ZvMethodEntry nullimporter_methods[] = {
    {"find_module", nullimporter_find_module, METH_POSITIONAL, "Always return None"},
    {nullptr, nullptr, 0, nullptr},
};

void nullimporter_dealloc(ZvObject* self) { Zv_TYPE(self)->tp_free(self); }

// ---- Streams from file objects --------------------------------------------------------

FILE* get_file(const char* pathname, ZvObject* fob, const char* mode) {
    // 'U' is not a mode the C library knows, so such a request becomes a plain binary read; "U"
    // and "rU" differ here, since only the first character is tested.
    if (mode[0] == 'U') mode = "rb";
    FILE* fp;
    if (!fob) {
        fp = std::fopen(pathname, mode);
    } else {
        int fd = ZvObject_AsFileDescriptor(fob);
        if (fd == -1) return nullptr;
        // The stream gets its own descriptor because callers fclose it when done; without the dup
        // that would close the descriptor under the program's file object. Both descriptors still
        // share one file position, so reading starts wherever the file object's descriptor stands.
        fd = dup(fd);
        if (fd == -1) {
            ZvErr_SetFromErrno(ZvExc_IOError);
            return nullptr;
        }
        fp = fdopen(fd, mode);
        // fdopen takes over the descriptor only when it succeeds; after a failure the duplicate is
        // still ours to close.
        if (!fp) close(fd);
    }
    if (!fp) ZvErr_SetFromErrno(ZvExc_IOError);
    return fp;
}

// Owns a path buffer that the "es" argument format allocates, and frees it on each way out of the
// calling function. p starts null so that the destructor has a defined value when parsing fails
// before the buffer is made.
struct Path {
    char* p = nullptr;
    ~Path() { ZvMem_Free(p); }
};

// ---- Functions ------------------------------------------------------------------------

ZvObject* imp_find_module(ZvObject*, ZvObject* args) {
    Path name;
    ZvObject* path = nullptr;
    if (!ZvArg_ParseTuple(args, "es|O:find_module", fs_encoding(), &name.p, &path)) return nullptr;
    // An explicit None means the same as leaving path out: find_module receives null in both
    // cases.
    if (path == Zv_None) path = nullptr;
    char pathname[kPathBuf];
    // Made an empty string up front, so the decoding at the end has valid text even if the search
    // stores no path.
    pathname[0] = '\0';
    FILE* fp = nullptr;
    const ZvImportFileDesc* fdp = find_module(nullptr, name.p, path, pathname, sizeof pathname, &fp, nullptr);
    if (!fdp) return nullptr;
    int fd = -1;
    if (fp) {
        // The search hands back a C stream, but the program needs a file object. The descriptor is
        // duplicated before fclose, which would otherwise take it away along with the stream.
        fd = fileno(fp);
        if (fd != -1) fd = dup(fd);
        std::fclose(fp);
    }
    Ref fob;
    if (fd != -1) {
        const char* encoding = nullptr;
        char* found = nullptr;
        // A mode without 'b' marks a text file, whose encoding must be known before the file
        // object is built. For a binary mode, such as "rb", encoding stays null.
        if (!std::strchr(fdp->mode, 'b')) {
            found = ZvTokenizer_FindEncoding(fd);
            // Detecting the encoding reads from the descriptor, so it is rewound to let the file
            // object start at the first byte.
            lseek(fd, 0, SEEK_SET);
            // A null result has two meanings: with an exception set it is a failure, without one
            // the file names no encoding and "utf-8" is used.
            if (!found && ZvErr_Occurred()) {
                close(fd);
                return nullptr;
            }
            encoding = found ? found : "utf-8";
        }
        fob = Ref::steal(ZvFile_FromFd(fd, pathname, fdp->mode, -1, encoding, nullptr, nullptr, 1));
        // found is released only after the file object is made, since encoding may point into it.
        // When nothing was found it is null, which free accepts.
        std::free(found);
        if (!fob) {
            close(fd);
            return nullptr;
        }
    } else {
        fob = Ref::borrow(Zv_None);
    }
    Ref pathobj = Ref::steal(ZvUnicode_DecodeFSDefault(pathname));
    if (!pathobj) return nullptr;
    // Each "N" takes over a reference, hence the release() calls: the Refs must not drop what the
    // tuple now owns. The inner tuple has the shape imp_load_module parses.
    return Zv_BuildValue("NN(ssi)", fob.release(), pathobj.release(), fdp->suffix, fdp->mode, fdp->kind);
}

// Writes the number low byte first whatever the host's byte order: 0x01020304 becomes the bytes 04
// 03 02 01.
ZvObject* imp_get_magic(ZvObject*, ZvObject*) {
    long magic = ZvImport_GetMagicNumber();
    char buf[4] = {static_cast<char>(magic & 0xff), static_cast<char>((magic >> 8) & 0xff),
                   static_cast<char>((magic >> 16) & 0xff), static_cast<char>((magic >> 24) & 0xff)};
    return ZvBytes_FromStringAndSize(buf, 4);
}

ZvObject* imp_get_suffixes(ZvObject*, ZvObject*) {
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    // The table ends at an entry with a null suffix; a null table gives an empty list.
    for (const ZvImportFileDesc* fdp = _ZvImport_Filetab; fdp && fdp->suffix; fdp++) {
        Ref item = Ref::steal(Zv_BuildValue("ssi", fdp->suffix, fdp->mode, fdp->kind));
        // The list holds its own reference to the tuple, so item may drop its own at the end of
        // each pass. On failure list frees the partial result.
        if (!item || ZvList_Append(list.get(), item.get()) < 0) return nullptr;
    }
    return list.release();
}

ZvObject* imp_load_module(ZvObject*, ZvObject* args) {
    char* name;
    ZvObject* fob;
    Path pathname;
    char* suffix;
    char* mode;
    int type;
    if (!ZvArg_ParseTuple(args, "sOes(ssi):load_module", &name, &fob, fs_encoding(), &pathname.p, &suffix, &mode,
                          &type))
        return nullptr;
    // Only reading modes pass: "r", "rb" and "U" do, "w" and "r+" raise ValueError. An empty mode
    // is let through, for kinds of module that have no file to open.
    if (*mode && ((mode[0] != 'r' && mode[0] != 'U') || std::strchr(mode, '+'))) {
        ZvErr_Format(ZvExc_ValueError, "invalid file open mode %.200s", mode);
        return nullptr;
    }
    FILE* fp = nullptr;
    // None means there is no stream, and load_module then gets a null fp.
    if (fob != Zv_None) {
        fp = get_file(nullptr, fob, mode);
        if (!fp) return nullptr;
    }
    ZvObject* m = load_module(name, fp, pathname.p, type, nullptr);
    // The stream belongs to this function and is closed whether or not the load succeeded; m may
    // be null here with the exception already set.
    if (fp) std::fclose(fp);
    return m;
}

ZvObject* imp_new_module(ZvObject*, ZvObject* args) {
    char* name;
    if (!ZvArg_ParseTuple(args, "s:new_module", &name)) return nullptr;
    return ZvModule_New(name);
}

// An owner of -1 means nobody holds the lock. The answer covers all threads, so True does not mean
// that the caller is the holder.
ZvObject* imp_lock_held(ZvObject*, ZvObject*) { return ZvBool_FromLong(lock_owner() != -1); }

ZvObject* imp_acquire_lock(ZvObject*, ZvObject*) {
    _ZvImport_AcquireLock();
    Zv_RETURN_NONE;
}

ZvObject* imp_release_lock(ZvObject*, ZvObject*) {
    // A negative result becomes RuntimeError, so each release must be paired with an earlier
    // acquire_lock.
    if (_ZvImport_ReleaseLock() < 0) {
        ZvErr_SetString(ZvExc_RuntimeError, "not holding the import lock");
        return nullptr;
    }
    Zv_RETURN_NONE;
}

ZvObject* imp_reload(ZvObject*, ZvObject* v) { return ZvImport_ReloadModule(v); }

// Lookup for callers that treat an unknown name as an error: null is returned with ImportError
// set. imp_is_frozen calls find_frozen directly because for it a missing name is an ordinary
// answer.
const ZvFrozenEntry* frozen_or_error(const char* name) {
    const ZvFrozenEntry* p = find_frozen(name);
    if (!p) ZvErr_Format(ZvExc_ImportError, "No such frozen object named %.200s", name);
    return p;
}

ZvObject* imp_get_frozen_object(ZvObject*, ZvObject* args) {
    char* name;
    if (!ZvArg_ParseTuple(args, "s:get_frozen_object", &name)) return nullptr;
    const ZvFrozenEntry* p = frozen_or_error(name);
    if (!p) return nullptr;
    // An entry may exist without code; it is reported as excluded, distinct from a name that is
    // not in the table.
    if (!p->code) {
        ZvErr_Format(ZvExc_ImportError, "Excluded frozen object named %.200s", name);
        return nullptr;
    }
    // The sign of size marks a package and its magnitude is the byte count: -120 is a package with
    // 120 bytes of marshalled code.
    int size = p->size < 0 ? -p->size : p->size;
    return ZvMarshal_ReadObjectFromString(reinterpret_cast<const char*>(p->code), size);
}

ZvObject* imp_is_frozen_package(ZvObject*, ZvObject* args) {
    char* name;
    if (!ZvArg_ParseTuple(args, "s:is_frozen_package", &name)) return nullptr;
    const ZvFrozenEntry* p = frozen_or_error(name);
    if (!p) return nullptr;
    return ZvBool_FromLong(p->size < 0);
}

// Turns the three-way result of an init call into an object: negative is failure with the
// exception passed on, zero means no such module and gives None, positive means the module should
// now be in the module dictionary.
ZvObject* module_or_none(const char* name, int ret) {
    if (ret < 0) return nullptr;
    if (ret == 0) Zv_RETURN_NONE;
    ZvObject* m = ZvDict_GetItemString(ZvImport_GetModuleDict(), name);
    // The dictionary lookup lends its reference, so one is added for the caller. A name missing
    // from the dictionary yields None, not an error.
    Zv_XINCREF(m);
    if (!m) Zv_RETURN_NONE;
    return m;
}

ZvObject* imp_init_builtin(ZvObject*, ZvObject* args) {
    char* name;
    if (!ZvArg_ParseTuple(args, "s:init_builtin", &name)) return nullptr;
    return module_or_none(name, init_builtin(name));
}

ZvObject* imp_init_frozen(ZvObject*, ZvObject* args) {
    char* name;
    if (!ZvArg_ParseTuple(args, "s:init_frozen", &name)) return nullptr;
    return module_or_none(name, ZvImport_ImportFrozenModule(name));
}

ZvObject* imp_is_builtin(ZvObject*, ZvObject* args) {
    char* name;
    if (!ZvArg_ParseTuple(args, "s:is_builtin", &name)) return nullptr;
    return ZvLong_FromLong(is_builtin(name));
}

ZvObject* imp_is_frozen(ZvObject*, ZvObject* args) {
    char* name;
    if (!ZvArg_ParseTuple(args, "s:is_frozen", &name)) return nullptr;
    const ZvFrozenEntry* p = find_frozen(name);
    // Any non-zero size is true, so packages, with their negative sizes, count as frozen too. An
    // unknown name gives False.
    return ZvBool_FromLong(p ? p->size : 0);
}

// load_compiled, load_dynamic and load_source share their argument shape.
template <ZvObject* (*Load)(const char*, const char*, FILE*)>
ZvObject* load_with_stream(ZvObject* args, const char* format, const char* mode, bool stream_optional) {
    char* name;
    Path pathname;
    ZvObject* fob = nullptr;
    if (!ZvArg_ParseTuple(args, format, &name, fs_encoding(), &pathname.p, &fob)) return nullptr;
    FILE* fp = nullptr;
    // With no file argument, get_file opens pathname itself, unless the loader can do without a
    // stream; then fp stays null and Load works from the path alone.
    if (fob || !stream_optional) {
        fp = get_file(pathname.p, fob, mode);
        if (!fp) return nullptr;
    }
    ZvObject* m = Load(name, pathname.p, fp);
    // Load only borrows the stream, so it is closed here after success and failure alike.
    if (fp) std::fclose(fp);
    return m;
}

ZvObject* imp_load_compiled(ZvObject*, ZvObject* args) {
    return load_with_stream<load_compiled_module>(args, "ses|O:load_compiled", "rb", false);
}

ZvObject* imp_load_dynamic(ZvObject*, ZvObject* args) {
    // The one loader of the three for which the stream is optional: without a file argument
    // nothing is opened beforehand.
    return load_with_stream<_ZvImport_LoadDynamicModule>(args, "ses|O:load_dynamic", "r", true);
}

ZvObject* imp_load_source(ZvObject*, ZvObject* args) {
    return load_with_stream<load_source_module>(args, "ses|O:load_source", "r", false);
}

ZvObject* imp_load_package(ZvObject*, ZvObject* args) {
    char* name;
    Path pathname;
    if (!ZvArg_ParseTuple(args, "ses:load_package", &name, fs_encoding(), &pathname.p)) return nullptr;
    return load_package(name, pathname.p);
}

ZvMethodEntry imp_methods[] = {
    {"find_module", imp_find_module, METH_POSITIONAL,
     "find_module(name, [path]) -> (file, filename, (suffix, mode, type))\nSearch for a module in the built-in "
     "table and the directories of path (sys.path when omitted)."},
    {"get_magic", imp_get_magic, METH_NO_ARGS, "get_magic() -> bytes\nThe magic number of compiled files."},
    {"get_suffixes", imp_get_suffixes, METH_NO_ARGS,
     "get_suffixes() -> [(suffix, mode, type), ...]\nThe file suffixes the search tries, in order."},
    {"load_module", imp_load_module, METH_POSITIONAL,
     "load_module(name, file, filename, (suffix, mode, type)) -> module\nLoad what find_module found."},
    {"new_module", imp_new_module, METH_POSITIONAL,
     "new_module(name) -> module\nA new empty module, not entered in sys.modules."},
    {"lock_held", imp_lock_held, METH_NO_ARGS, "lock_held() -> bool\nWhether some thread holds the import lock."},
    {"acquire_lock", imp_acquire_lock, METH_NO_ARGS, "acquire_lock()\nTake the import lock; it nests."},
    {"release_lock", imp_release_lock, METH_NO_ARGS, "release_lock()\nGive up one level of the import lock."},
    {"reload", imp_reload, METH_ONE_ARG, "reload(module) -> module\nRun the module's source again in it."},
    {"get_frozen_object", imp_get_frozen_object, METH_POSITIONAL, nullptr},
    {"is_frozen_package", imp_is_frozen_package, METH_POSITIONAL, nullptr},
    {"init_builtin", imp_init_builtin, METH_POSITIONAL, nullptr},
    {"init_frozen", imp_init_frozen, METH_POSITIONAL, nullptr},
    {"is_builtin", imp_is_builtin, METH_POSITIONAL, nullptr},
    {"is_frozen", imp_is_frozen, METH_POSITIONAL, nullptr},
    {"load_compiled", imp_load_compiled, METH_POSITIONAL, nullptr},
    {"load_dynamic", imp_load_dynamic, METH_POSITIONAL, nullptr},
    {"load_package", imp_load_package, METH_POSITIONAL, nullptr},
    {"load_source", imp_load_source, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef imp_module = {
    ZvModuleDefHead_INIT, "imp", "The import machinery: searching, loading, the frozen and built-in modules.",
    0, imp_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" {

// Instances are bare object headers: the path checked by nullimporter_init is not stored, and
// find_module needs no state. ZvInit_imp must ready the type before it is published.
ZvTypeInstance ZvNullImporter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "imp.NullImporter",
    .tp_basicsize = sizeof(ZvObject),
    .tp_destroy = nullimporter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_doc = "Null importer object",
    .tp_method_entries = nullimporter_methods,
    .tp_init = nullimporter_init,
    .tp_new = ZvType_GenericNew,
};

ZvObject* ZvInit_imp(void) {
    if (ZvType_Ready(&ZvNullImporter_Type) < 0) return nullptr;
    Ref m = Ref::steal(ZvModule_Create2(&imp_module, ZV_API_VERSION));
    if (!m) return nullptr;
    // A name's position is its value: SEARCH_ERROR is 0, ZV_SOURCE 1, IMP_HOOK 9. These are the
    // numbers programs compare with the type in find_module's result, so inserting or reordering
    // names changes their meaning, and the loop bound must match the list's length.
    static const char* const kinds[] = {"SEARCH_ERROR", "ZV_SOURCE", "ZV_COMPILED", "C_EXTENSION", "ZV_RESOURCE",
                                        "PKG_DIRECTORY", "C_BUILTIN", "ZV_FROZEN", "ZV_CODERESOURCE", "IMP_HOOK"};
    for (int i = 0; i < 10; i++)
        if (ZvModule_AddIntConstant(m.get(), kinds[i], i) < 0) return nullptr;
    // ZvModule_AddObject takes over a reference when it succeeds, so one is made for it first; on
    // failure it is still ours and is dropped again.
    Zv_INCREF(&ZvNullImporter_Type);
    if (ZvModule_AddObject(m.get(), "NullImporter", reinterpret_cast<ZvObject*>(&ZvNullImporter_Type)) < 0) {
        Zv_DECREF(&ZvNullImporter_Type);
        return nullptr;
    }
    return m.release();
}

}  // extern "C"
