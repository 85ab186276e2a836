// Extension modules: opening a shared library with the dynamic loader, calling its
// ZvInit_<name> function, and the records of initialised modules by which a later import,
// or an import in another interpreter, re-creates a module without initialising it twice.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cstring>

#include "import.hpp"
#include "ref.hpp"

using zv::Ref;

extern "C" {

// Loads a module from a shared library and remembers how to make it again.
// _ZvImport_LoadDynamicModule first asks the records for the path; failing that, it opens the
// library, runs the init function and registers the result. The registration stores the module's
// definition with either a copy of its dict or its init function, and _ZvImport_FindExtension
// rebuilds the module from whichever applies. Libraries opened through a stream are also kept by
// file identity, so a second path to the same file reuses the handle.
const ZvImportFileDesc _ZvImport_DynLoadFiletab[] = {
    {".so", "rb", C_EXTENSION},
    {"module.so", "rb", C_EXTENSION},
    {nullptr, nullptr, 0},
};

// Set only while the init function of a dotted module runs.
char* _Zv_PackageContext = nullptr;

}  // extern "C"

namespace {

// Once the table is full, further libraries are still opened but no longer recorded.
constexpr int kMaxHandles = 128;

struct Handle {
    dev_t dev;
    ino_t ino;
    void* handle;
};

// Libraries opened through a stream, by device and inode; never closed.
Handle handles[kMaxHandles];
int nhandles = 0;

// Library path or built-in name -> the definition of the module initialised from it.
ZvObject* extensions = nullptr;

// Set before dlopen is tried and never reset. Shutdown reads it and then always does the full
// teardown.
bool opened_library = false;

}  // namespace

namespace zv::import {

void release_extensions() { Zv_CLEAR(extensions); }

bool opened_shared_library() { return opened_library; }

}  // namespace zv::import

extern "C" {

ZvModuleInitFn _ZvImport_GetDynLoadFunc(const char*, const char* shortname, const char* pathname, FILE* fp) {
    char pathbuf[260];
    // dlopen searches the system's library directories for a name without a slash; "foo.so"
    // becomes "./foo.so" to mean the current directory.
    if (!std::strchr(pathname, '/')) {
        std::snprintf(pathbuf, sizeof pathbuf, "./%-.255s", pathname);
        pathname = pathbuf;
    }
    char funcname[258];
    std::snprintf(funcname, sizeof funcname, "ZvInit_%.200s", shortname);

    if (fp) {
        struct stat st;
        if (fstat(fileno(fp), &st) == 0) {
            for (int i = 0; i < nhandles; i++) {
                if (st.st_dev == handles[i].dev && st.st_ino == handles[i].ino)
                    return reinterpret_cast<ZvModuleInitFn>(dlsym(handles[i].handle, funcname));
            }
            // Fills the next slot without counting it yet; nhandles grows only after dlopen
            // succeeds, so a failed open leaves no entry.
            if (nhandles < kMaxHandles) {
                handles[nhandles].dev = st.st_dev;
                handles[nhandles].ino = st.st_ino;
            }
        }
    }
    int flags = ZvThreadState_Get()->interpreter->dlopen_flags;
    if (Zv_VerboseFlag) ZvSys_WriteStderr("dlopen(\"%s\", %x);\n", pathname, flags);
    opened_library = true;
    void* handle = dlopen(pathname, flags);
    if (!handle) {
        const char* error = dlerror();
        ZvErr_SetString(ZvExc_ImportError, error ? error : "unknown dlopen() error");
        return nullptr;
    }
    if (fp && nhandles < kMaxHandles) handles[nhandles++].handle = handle;
    // An absent symbol gives NULL with no exception set, which the caller reports as a library
    // without an init function.
    return reinterpret_cast<ZvModuleInitFn>(dlsym(handle, funcname));
}

ZvObject* _ZvImport_LoadDynamicModule(const char* name, const char* pathname, FILE* fp) {
    ZvObject* found = _ZvImport_FindExtension(name, pathname);
    if (found) {
        Zv_INCREF(found);
        return found;
    }
    // NULL without an exception just means the path has no usable record, and loading goes on.
    if (ZvErr_Occurred()) return nullptr;
    const char* lastdot = std::strrchr(name, '.');
    const char* shortname = lastdot ? lastdot + 1 : name;
    ZvModuleInitFn init = _ZvImport_GetDynLoadFunc(name, shortname, pathname, fp);
    if (ZvErr_Occurred()) return nullptr;
    if (!init) {
        ZvErr_Format(ZvExc_ImportError, "dynamic module does not define init function (ZvInit_%.200s)", shortname);
        return nullptr;
    }
    // Saved and restored because an init function may import another extension module, which sets
    // the context for itself. For "pkg.mod" it holds the full name while ZvInit_mod runs.
    char* oldcontext = _Zv_PackageContext;
    _Zv_PackageContext = lastdot ? const_cast<char*>(name) : nullptr;
    Ref m = Ref::steal(init());
    _Zv_PackageContext = oldcontext;
    if (!m) return nullptr;
    if (ZvErr_Occurred()) {
        m.reset();
        ZvErr_Format(ZvExc_SystemError, "initialization of %s raised unreported exception", shortname);
        return nullptr;
    }
    // Keeps the init function for modules that are made again by calling it.
    ZvModuleDef* def = ZvModule_GetDef(m.get());
    if (def) def->head.init = init;
    else ZvErr_Clear();
    ZvObject* path = ZvUnicode_DecodeFSDefault(pathname);
    // __file__ is optional, so a failure is cleared. On success the module has taken over the
    // reference to path, hence the release only on failure.
    if (!path || ZvModule_AddObject(m.get(), "__file__", path) < 0) {
        Zv_XDECREF(path);
        ZvErr_Clear();
    }
    if (_ZvImport_FixupExtension(m.get(), name, pathname) < 0) return nullptr;
    if (Zv_VerboseFlag) ZvSys_WriteStderr("import %s # dynamically loaded from %s\n", name, pathname);
    return m.release();
}

int _ZvImport_FixupExtension(ZvObject* mod, const char* name, const char* key) {
    if (!extensions && !(extensions = ZvDict_New())) return -1;
    ZvModuleDef* def = nullptr;
    if (mod && ZvModule_Check(mod)) def = reinterpret_cast<ZvModuleInstance*>(mod)->def;
    if (!def) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    ZvObject* modules = ZvImport_GetModuleDict();
    if (ZvDict_SetItemString(modules, name, mod) < 0) return -1;
    if (_ZvState_AddModule(mod, def) < 0) {
        ZvDict_DelItemString(modules, name);
        return -1;
    }
    // A state size of -1 marks a module whose init function is not run again; a copy of its dict
    // as it stands now serves to rebuild it.
    if (def->state_size == -1) {
        Zv_CLEAR(def->head.copy);
        ZvObject* dict = ZvModule_GetDict(mod);
        if (!dict) return -1;
        def->head.copy = ZvDict_Copy(dict);
        if (!def->head.copy) return -1;
    }
    // A failure here is ignored: the module is already usable, only its record is missing.
    ZvDict_SetItemString(extensions, key, reinterpret_cast<ZvObject*>(def));
    ZvErr_Clear();
    return 0;
}

// Returns a borrowed reference that the module dictionary keeps alive. key selects the record,
// while name is what the rebuilt module is registered under.
ZvObject* _ZvImport_FindExtension(const char* name, const char* key) {
    if (!extensions) return nullptr;
    auto* def = reinterpret_cast<ZvModuleDef*>(ZvDict_GetItemString(extensions, key));
    if (!def) return nullptr;
    ZvObject* mod;
    if (def->state_size == -1) {
        if (!def->head.copy) return nullptr;
        // Takes or creates the module under name and fills it from the saved copy, without running
        // the init function.
        mod = ZvImport_AddModule(name);
        if (!mod) return nullptr;
        ZvObject* mdict = ZvModule_GetDict(mod);
        if (!mdict || ZvDict_Update(mdict, def->head.copy) != 0) return nullptr;
    } else {
        if (!def->head.init) return nullptr;
        Ref made = Ref::steal(def->head.init());
        if (!made) return nullptr;
        if (ZvDict_SetItemString(ZvImport_GetModuleDict(), name, made.get()) != 0) return nullptr;
        mod = made.get();   // the dict keeps it
    }
    // If the module cannot be added to the interpreter's state, its dictionary entry is withdrawn,
    // so that no half-registered module is left behind.
    if (_ZvState_AddModule(mod, def) < 0) {
        ZvDict_DelItemString(ZvImport_GetModuleDict(), name);
        return nullptr;
    }
    if (Zv_VerboseFlag) ZvSys_WriteStderr("import %s # previously loaded (%s)\n", name, key);
    return mod;
}

}  // extern "C"
