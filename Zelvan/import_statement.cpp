// The upper layer of the import system: a dotted, possibly relative name walked component
// by component from the importing module's package, from-lists and star imports, the
// native entry points that import by name, reloading, and the builtins' __import__.
#include <cstring>
#include <utility>

#include "import.hpp"
#include "ref.hpp"

using zv::Ref;
using namespace zv::import;

namespace {

// Turns an import request into a module object. The importing module's globals give the parent
// package, whose full name seeds a buffer; load_next then extends that buffer by one component per
// call, and import_submodule looks the result up in the module dictionary before it searches and
// loads. The walk yields its first module, or its last when there is a from-list. In these helpers
// None stands for "no such module" and NULL for an error, so the two must stay apart.
// ZvImport_ImportModuleLevel holds the import lock around the whole walk, while reloading calls
// the finder and loader directly.
ZvObject* name_str = nullptr;
ZvObject* path_str = nullptr;
ZvObject* package_str = nullptr;

// Creates only the names still missing, so a call that failed halfway can simply be repeated. Code
// that uses the three strings calls this first.
bool intern_names() {
    if (!name_str && !(name_str = ZvUnicode_InternFromString("__name__"))) return false;
    if (!path_str && !(path_str = ZvUnicode_InternFromString("__path__"))) return false;
    if (!package_str && !(package_str = ZvUnicode_InternFromString("__package__"))) return false;
    return true;
}

ZvObject* modules_dict() { return ZvImport_GetModuleDict(); }

// The package module the import is relative to (borrowed), None for the top level, or NULL.
// buf receives the package's name.
ZvObject* get_parent(ZvObject* globals, char* buf, Zv_ssize_t* p_buflen, int level) {
    // Level 0 is a purely absolute import. buf is left untouched here, so the caller must have set
    // it to an empty string with length 0.
    if (!globals || !ZvDict_Check(globals) || level == 0) return Zv_None;
    if (!intern_names()) return nullptr;
    *buf = '\0';
    *p_buflen = 0;
    ZvObject* pkgname = ZvDict_GetItem(globals, package_str);
    // A stored None counts as not set: the package is then worked out again from __name__ and
    // __path__.
    if (pkgname && pkgname != Zv_None) {
        if (!ZvUnicode_Check(pkgname)) {
            ZvErr_SetString(ZvExc_ValueError, "__package__ set to non-string");
            return nullptr;
        }
        Zv_ssize_t len;
        const char* text = _ZvUnicode_AsStringAndSize(pkgname, &len);
        if (!text) return nullptr;
        // An empty __package__ marks a top-level module. That is an error for an explicit relative
        // import, but with level -1 the search just starts at the top level.
        if (len == 0) {
            if (level > 0) {
                ZvErr_SetString(ZvExc_ValueError, "Attempted relative import in non-package");
                return nullptr;
            }
            return Zv_None;
        }
        if (static_cast<size_t>(len) > kMaxPath) {
            ZvErr_SetString(ZvExc_ValueError, "Package name too long");
            return nullptr;
        }
        // The extra byte copies the terminating NUL, which the strrchr and strlen calls further
        // down need.
        std::memcpy(buf, text, static_cast<size_t>(len) + 1);
    } else {
        ZvObject* modname = ZvDict_GetItem(globals, name_str);
        if (!modname || !ZvUnicode_Check(modname)) return Zv_None;
        Zv_ssize_t len;
        const char* text = _ZvUnicode_AsStringAndSize(modname, &len);
        if (!text) return nullptr;
        // The mere presence of __path__ decides. With __name__ "a.b", a module that has it is the
        // package "a.b" itself; one without it lies in package "a".
        if (ZvDict_GetItem(globals, path_str)) {
            // The importing module is a package itself.
            if (static_cast<size_t>(len) > kMaxPath) {
                ZvErr_SetString(ZvExc_ValueError, "Module name too long");
                return nullptr;
            }
            std::memcpy(buf, text, static_cast<size_t>(len) + 1);
            // Storing the result lets the next import from this module take the shorter
            // __package__ branch.
            if (ZvDict_SetItem(globals, package_str, modname) != 0) {
                ZvErr_SetString(ZvExc_ValueError, "Could not set __package__");
                return nullptr;
            }
        } else {
            const char* lastdot = std::strrchr(text, '.');
            if (!lastdot) {
                if (level > 0) {
                    ZvErr_SetString(ZvExc_ValueError, "Attempted relative import in non-package");
                    return nullptr;
                }
                if (ZvDict_SetItem(globals, package_str, Zv_None) != 0) {
                    ZvErr_SetString(ZvExc_ValueError, "Could not set __package__");
                    return nullptr;
                }
                return Zv_None;
            }
            // Length of the name before its last dot: for "a.b.c" that is 3, and buf becomes
            // "a.b".
            size_t plen = static_cast<size_t>(lastdot - text);
            if (plen >= kMaxPath) {
                ZvErr_SetString(ZvExc_ValueError, "Module name too long");
                return nullptr;
            }
            std::memcpy(buf, text, plen);
            buf[plen] = '\0';
            Ref pkg = Ref::steal(ZvUnicode_FromString(buf));
            if (!pkg || ZvDict_SetItem(globals, package_str, pkg.get()) != 0) {
                ZvErr_SetString(ZvExc_ValueError, "Could not set __package__");
                return nullptr;
            }
        }
    }
    // Level 1 means the package itself, so one component fewer than the level is cut off. With buf
    // "a.b.c" and level 3 the loop runs twice and leaves "a"; running out of dots means the import
    // climbs past the top package.
    while (--level > 0) {
        char* dot = std::strrchr(buf, '.');
        if (!dot) {
            ZvErr_SetString(ZvExc_ValueError, "Attempted relative import beyond toplevel package");
            return nullptr;
        }
        *dot = '\0';
    }
    *p_buflen = static_cast<Zv_ssize_t>(std::strlen(buf));
    // NULL without an error: the parent is not loaded; parent_or_report says so.
    return ZvDict_GetItemString(modules_dict(), buf);
}

// The missing-parent half of get_parent, kept apart so that the level is the caller's.
ZvObject* parent_or_report(ZvObject* globals, char* buf, Zv_ssize_t* p_buflen, int level) {
    // NULL from get_parent has two meanings, and only the error indicator tells them apart: an
    // exception that is passed on, or a parent that is not in the module dictionary.
    ZvObject* parent = get_parent(globals, buf, p_buflen, level);
    if (parent || ZvErr_Occurred()) return parent;
    if (level > 0) {
        ZvErr_Format(ZvExc_SystemError, "Parent module '%.200s' not loaded, cannot perform relative import", buf);
        return nullptr;
    }
    char msg[kMaxPath + 100];
    std::snprintf(msg, sizeof msg, "Parent module '%.200s' not found while handling absolute import", buf);
    // Warning filters can turn the warning into an exception, in which case the import fails.
    // Otherwise buf is emptied, so that the walk builds top-level names instead of names below the
    // absent parent.
    if (ZvErr_WarnEx(ZvExc_RuntimeWarning, msg, 1) != 0) return nullptr;
    *buf = '\0';
    *p_buflen = 0;
    return Zv_None;
}

// Binds a loaded submodule as an attribute of its parent, which is what makes a.b reachable from a
// after importing a.b. Returns 1 on success, also when there is nothing to bind, and 0 on error.
int add_submodule(ZvObject* mod, ZvObject* submod, const char* fullname, const char* subname,
                  ZvObject* modules) {
    if (mod == Zv_None) return 1;
    // A load that gave no module may still have left an entry under the full name; if so, that
    // entry is bound.
    if (!submod) {
        submod = ZvDict_GetItemString(modules, fullname);
        if (!submod) return 1;
    }
    // For a real module the name goes straight into its dict. Any other object serving as a
    // package gets an ordinary attribute assignment.
    if (ZvModule_Check(mod)) {
        ZvObject* dict = ZvModule_GetDict(mod);
        if (!dict) return 0;
        if (ZvDict_SetItemString(dict, subname, submod) < 0) return 0;
    } else if (ZvObject_SetAttrString(mod, subname, submod) < 0) {
        return 0;
    }
    return 1;
}

// The submodule subname of mod (None: top level) as a new reference; None when there is
// no such module, NULL on error.
ZvObject* import_submodule(ZvObject* mod, const char* subname, const char* fullname) {
    ZvObject* modules = modules_dict();
    // The entry may be the None that mark_miss stored. It is returned like a module, and the
    // caller reads it as "no such module" without a new search.
    ZvObject* m = ZvDict_GetItemString(modules, fullname);
    if (m) {
        Zv_INCREF(m);
        return m;
    }
    Ref path;
    if (mod != Zv_None) {
        if (!intern_names()) return nullptr;
        path = Ref::steal(ZvObject_GetAttr(mod, path_str));
        // A parent without __path__ is not a package and can have no submodules, so the answer is
        // None and not an error.
        if (!path) {
            ZvErr_Clear();
            Zv_INCREF(Zv_None);
            return Zv_None;
        }
    }
    char buf[kPathBuf];
    buf[0] = '\0';
    FILE* fp = nullptr;
    ZvObject* loader = nullptr;
    // For a top-level module path is empty and NULL is passed. On success buf holds the location,
    // and fp and loader are set where the kind of module has them.
    const ZvImportFileDesc* fdp = find_module(fullname, subname, path.get(), buf, sizeof buf, &fp, &loader);
    if (!fdp) {
        // Only ImportError means "not found". Other exceptions, such as running out of memory,
        // must reach the caller and not be mistaken for an absent module.
        if (!ZvErr_ExceptionMatches(ZvExc_ImportError)) return nullptr;
        ZvErr_Clear();
        Zv_INCREF(Zv_None);
        return Zv_None;
    }
    m = load_module(fullname, fp, buf, fdp->kind, loader, true);
    // The loader reference and the open file belong to this function, so both are given up whether
    // or not the load succeeded.
    Zv_XDECREF(loader);
    if (fp) std::fclose(fp);
    if (!add_submodule(mod, m, fullname, subname, modules)) {
        Zv_XDECREF(m);
        return nullptr;
    }
    return m;
}

// Records under the package-qualified name that no such submodule exists, so later imports from
// that package go on to the top level without searching the package again.
int mark_miss(const char* name) { return ZvDict_SetItemString(modules_dict(), name, Zv_None); }

// Imports the next component of *p_name into buf; a new reference or NULL.
ZvObject* load_next(ZvObject* mod, ZvObject* altmod, const char** p_name, char* buf, Zv_ssize_t* p_buflen) {
    const char* name = *p_name;
    // An empty name comes from a form such as "from . import x": the parent itself is the result.
    // For an absolute import this hands back None, which import_module_level rejects.
    if (name[0] == '\0') {
        *p_name = nullptr;
        Zv_INCREF(mod);
        return mod;
    }
    // *p_name moves on to the text after the dot, or becomes NULL after the last component; that
    // NULL ends the caller's loop.
    const char* dot = std::strchr(name, '.');
    size_t len;
    if (dot) {
        *p_name = dot + 1;
        len = static_cast<size_t>(dot - name);
    } else {
        *p_name = nullptr;
        len = std::strlen(name);
    }
    // Catches a leading dot or two in a row: for "a..b" the second call sees ".b" and finds a
    // component of length 0.
    if (len == 0) {
        ZvErr_SetString(ZvExc_ValueError, "Empty module name");
        return nullptr;
    }
    // Appends to the name built so far, with a dot only if there is one. With buf "pkg" and length
    // 3, the component "os" starts at offset 4 and gives "pkg.os", length 6.
    char* p = buf + *p_buflen;
    if (p != buf) *p++ = '.';
    if (static_cast<size_t>(p - buf) + len >= kMaxPath) {
        ZvErr_SetString(ZvExc_ValueError, "Module name too long");
        return nullptr;
    }
    std::memcpy(p, name, len);
    p[len] = '\0';
    *p_buflen = static_cast<Zv_ssize_t>(p + len - buf);

    // p points at the last component inside buf, so one buffer supplies both the short and the
    // full name.
    ZvObject* result = import_submodule(mod, p, buf);
    // The second try happens only for the first component, where altmod is None and mod may be a
    // package. Later calls pass the same module twice, so "a.b" never falls back to a top-level
    // "b".
    if (result == Zv_None && altmod != mod) {
        Zv_DECREF(result);
        result = import_submodule(altmod, p, p);
        if (result && result != Zv_None) {
            if (mark_miss(buf) != 0) {
                Zv_DECREF(result);
                return nullptr;
            }
            // The module was found at the top level, so the package prefix must go. Importing
            // os.path from inside pkg turns "pkg.os" into "os", and the next component then gives
            // "os.path" instead of "pkg.os.path".
            std::memmove(buf, name, len);
            buf[len] = '\0';
            *p_buflen = static_cast<Zv_ssize_t>(len);
        }
    }
    if (!result) return nullptr;
    if (result == Zv_None) {
        Zv_DECREF(result);
        // name still points at the failing component with the rest behind it: if b is absent from
        // a.b.c, the message names "b.c".
        ZvErr_Format(ZvExc_ImportError, "No module named %.200s", name);
        return nullptr;
    }
    return result;
}

// 1 when every name of fromlist that mod lacks has been tried as a submodule, 0 on error.
int ensure_fromlist(ZvObject* mod, ZvObject* fromlist, char* buf, Zv_ssize_t buflen, int recursive) {
    if (!intern_names()) return 0;
    // Without __path__ the module has no submodules to try, so there is nothing to load and the
    // call succeeds.
    if (!ZvObject_HasAttr(mod, path_str)) return 1;
    // Indexes until IndexError, so any sequence will do and its length is never asked for. Other
    // exceptions end the import.
    for (Zv_ssize_t i = 0;; i++) {
        Ref item = Ref::steal(ZvSequence_GetItem(fromlist, i));
        if (!item) {
            if (ZvErr_ExceptionMatches(ZvExc_IndexError)) {
                ZvErr_Clear();
                return 1;
            }
            return 0;
        }
        if (!ZvUnicode_Check(item.get())) {
            ZvErr_SetString(ZvExc_TypeError, "Item in ``from list'' not a string");
            return 0;
        }
        // A star stands for the names in the module's __all__, handled by one nested call. The
        // recursive flag makes a star inside __all__ itself be skipped, which keeps the nesting at
        // one level; a module without __all__ adds nothing.
        if (ZvUnicode_GET_SIZE(item.get()) > 0 && ZvUnicode_AS_UNICODE(item.get())[0] == '*') {
            if (recursive) continue;
            Ref all = Ref::steal(ZvObject_GetAttrString(mod, "__all__"));
            if (!all) {
                ZvErr_Clear();
                continue;
            }
            if (!ensure_fromlist(mod, all.get(), buf, buflen, 1)) return 0;
            continue;
        }
        // An attribute that already exists wins over a submodule of the same name, which is then
        // not loaded.
        if (ZvObject_HasAttr(mod, item.get())) continue;
        Ref encoded = Ref::steal(ZvUnicode_AsEncodedString(
            item.get(), Zv_FileSystemDefaultEncoding ? Zv_FileSystemDefaultEncoding : "ascii", nullptr));
        if (!encoded) {
            ZvErr_Clear();
            ZvErr_SetString(ZvExc_ValueError, "Cannot encode path item");
            return 0;
        }
        const char* subname = ZvBytes_AS_STRING(encoded.get());
        Zv_ssize_t sublen = ZvBytes_GET_SIZE(encoded.get());
        if (static_cast<size_t>(buflen + sublen) >= kMaxPath) {
            ZvErr_SetString(ZvExc_ValueError, "Module name too long");
            return 0;
        }
        // buflen stays fixed, so each item overwrites the one before it: with buf "pkg" the names
        // x and y give "pkg.x" and then "pkg.y".
        char* p = buf + buflen;
        *p++ = '.';
        std::memcpy(p, subname, static_cast<size_t>(sublen) + 1);
        Ref submod = Ref::steal(import_submodule(mod, subname, buf));
        // None passes as well: a name that is neither an attribute nor a submodule does not fail
        // here.
        if (!submod) return 0;
    }
}

ZvObject* import_module_level(const char* name, ZvObject* globals, ZvObject*, ZvObject* fromlist, int level) {
    char buf[kPathBuf];
    Zv_ssize_t buflen = 0;
    buf[0] = '\0';
    if (std::strchr(name, '/')) {
        ZvErr_SetString(ZvExc_ImportError, "Import by filename is not supported.");
        return nullptr;
    }
    ZvObject* parent = parent_or_report(globals, buf, &buflen, level);
    if (!parent) return nullptr;
    // Passing None as the alternative allows the fallback from the parent package to the top level
    // for this first component. The call also moves name forward, or sets it to NULL.
    Ref head = Ref::steal(load_next(parent, Zv_None, &name, buf, &buflen));
    if (!head) return nullptr;
    // head is kept apart from tail because importing a.b.c without a from-list returns a, although
    // the walk ends at c.
    Ref tail = Ref::borrow(head.get());
    while (name) {
        Ref next = Ref::steal(load_next(tail.get(), tail.get(), &name, buf, &buflen));
        if (!next) return nullptr;
        tail = std::move(next);
    }
    // Reached when an empty name was asked for at the top level, since load_next then returned its
    // None parent.
    if (tail.get() == Zv_None) {
        ZvErr_SetString(ZvExc_ValueError, "Empty module name");
        return nullptr;
    }
    if (fromlist) {
        if (fromlist == Zv_None) {
            fromlist = nullptr;
        } else {
            // An empty from-list is treated like an absent one. The test can run program code and
            // fail, hence the negative case.
            int truth = ZvObject_IsTrue(fromlist);
            if (truth < 0) return nullptr;
            if (!truth) fromlist = nullptr;
        }
    }
    if (!fromlist) return head.release();
    if (!ensure_fromlist(tail.get(), fromlist, buf, buflen, 0)) return nullptr;
    return tail.release();
}

// Empties the whole table and not just one name. ZvImport_ReloadModule calls it at its end, after
// success and failure alike.
void imp_modules_reloading_clear() {
    ZvInterpreterState* interp = ZvThreadState_Get()->interpreter;
    if (interp->reloading) ZvDict_Clear(interp->reloading);
}

}  // namespace

extern "C" {

ZvObject* ZvImport_ImportModuleLevel(const char* name, ZvObject* globals, ZvObject* locals, ZvObject* fromlist,
                                     int level) {
    // Held over the whole walk, nested loads included, and released on the failure path too. If
    // the release reports that this thread does not hold the lock, the result is dropped and
    // RuntimeError replaces it.
    _ZvImport_AcquireLock();
    ZvObject* result = import_module_level(name, globals, locals, fromlist, level);
    if (_ZvImport_ReleaseLock() < 0) {
        Zv_XDECREF(result);
        ZvErr_SetString(ZvExc_RuntimeError, "not holding the import lock");
        return nullptr;
    }
    return result;
}

// Goes through the __import__ found in the current builtins and not straight to the import code,
// so a program that has replaced __import__ sees these imports as well.
ZvObject* ZvImport_Import(ZvObject* module_name) {
    // A non-empty from-list makes __import__ return the last module of a dotted name: "a.b" gives
    // b, not a.
    static ZvObject* silly_list = nullptr;
    static ZvObject* builtins_str = nullptr;
    static ZvObject* import_str = nullptr;
    // silly_list is made last and so doubles as the sign that all three objects exist; after a
    // failure the next call tries again.
    if (!silly_list) {
        if (!(import_str = ZvUnicode_InternFromString("__import__"))) return nullptr;
        if (!(builtins_str = ZvUnicode_InternFromString("__builtins__"))) return nullptr;
        if (!(silly_list = Zv_BuildValue("[s]", "__doc__"))) return nullptr;
    }
    Ref globals = Ref::borrow(ZvEval_GetGlobals());
    Ref builtins;
    if (globals) {
        builtins = Ref::steal(ZvObject_GetItem(globals.get(), builtins_str));
        if (!builtins) return nullptr;
    } else {
        // No code is running, so there are no globals to take builtins from. A minimal dictionary
        // holding just __builtins__ takes their place.
        ZvErr_Clear();
        builtins = Ref::steal(ZvImport_ImportModuleLevel("builtins", nullptr, nullptr, nullptr, 0));
        if (!builtins) return nullptr;
        globals = Ref::steal(Zv_BuildValue("{OO}", builtins_str, builtins.get()));
        if (!globals) return nullptr;
    }
    Ref import;
    // __builtins__ may be the module or its dictionary, and each needs its own kind of lookup.
    if (ZvDict_Check(builtins.get())) {
        import = Ref::steal(ZvObject_GetItem(builtins.get(), import_str));
    } else {
        import = Ref::steal(ZvObject_GetAttr(builtins.get(), import_str));
    }
    if (!import) return nullptr;
    return ZvObject_CallFunction(import.get(), "OOOOi", module_name, globals.get(), globals.get(), silly_list, 0);
}

ZvObject* ZvImport_ImportModule(const char* name) {
    Ref s = Ref::steal(ZvUnicode_FromString(name));
    if (!s) return nullptr;
    return ZvImport_Import(s.get());
}

// Never waits for another thread's import: a loaded module is returned without taking the lock,
// and otherwise the call fails with ImportError if a different thread owns the lock.
ZvObject* ZvImport_ImportModuleNoBlock(const char* name) {
    ZvObject* modules = modules_dict();
    ZvObject* result = ZvDict_GetItemString(modules, name);
    if (result) {
        Zv_INCREF(result);
        return result;
    }
    ZvErr_Clear();
    long me = ZvThread_get_thread_ident();
    // An owner of -1 means the lock is free. If this thread already owns it, the import can go on
    // without waiting.
    if (lock_owner() == -1 || lock_owner() == me) return ZvImport_ImportModule(name);
    ZvErr_Format(ZvExc_ImportError,
                 "Failed to import %.200s because the import lockis held by another thread.", name);
    return nullptr;
}

ZvObject* ZvImport_ReloadModule(ZvObject* m) {
    ZvInterpreterState* interp = ZvThreadState_Get()->interpreter;
    ZvObject* reloading = interp->reloading;
    if (!reloading) Zv_FatalError("ZvImport_ReloadModule: no modules_reloading dictionary!");
    if (!m || !ZvModule_Check(m)) {
        ZvErr_SetString(ZvExc_TypeError, "reload() argument must be module");
        return nullptr;
    }
    const char* name = ZvModule_GetName(m);
    if (!name) return nullptr;
    ZvObject* modules = modules_dict();
    // The object itself must be the registered one; a stale module that merely has the same name
    // is refused.
    if (m != ZvDict_GetItemString(modules, name)) {
        ZvErr_Format(ZvExc_ImportError, "reload(): module %.200s not in sys.modules", name);
        return nullptr;
    }
    // The module is already being reloaded further up the call chain. Returning the recorded
    // object ends the recursion when modules reload each other.
    ZvObject* existing = ZvDict_GetItemString(reloading, name);
    if (existing) {
        Zv_INCREF(existing);
        return existing;
    }
    // From here on the entry has to be cleared again, so later failures run on to the end of the
    // function instead of returning at once.
    if (ZvDict_SetItemString(reloading, name, m) < 0) return nullptr;

    ZvObject* result = nullptr;
    const char* subname = name;
    Ref path;
    const char* dot = std::strrchr(name, '.');
    char parentname[kPathBuf];
    bool failed = false;
    if (dot) {
        size_t plen = static_cast<size_t>(dot - name);
        if (plen > kMaxPath) plen = kMaxPath;
        std::memcpy(parentname, name, plen);
        parentname[plen] = '\0';
        ZvObject* parent = ZvDict_GetItemString(modules, parentname);
        if (!parent) {
            ZvErr_Format(ZvExc_ImportError, "reload(): parent %.200s not in sys.modules", parentname);
            failed = true;
        } else {
            // For "a.b" the search looks for "b" along the __path__ of a, while the load still
            // uses the full name. A parent without __path__ leaves path empty.
            subname = dot + 1;
            path = Ref::steal(ZvObject_GetAttrString(parent, "__path__"));
            if (!path) ZvErr_Clear();
        }
    }
    if (!failed) {
        char buf[kPathBuf];
        buf[0] = '\0';
        FILE* fp = nullptr;
        ZvObject* loader = nullptr;
        const ZvImportFileDesc* fdp = find_module(name, subname, path.get(), buf, sizeof buf, &fp, &loader);
        if (fdp) {
            // The dictionary may hold the only other reference to m, and a failing load removes
            // that entry; this one keeps m alive so that it can be put back.
            Ref keep = Ref::borrow(m);
            result = load_module(name, fp, buf, fdp->kind, loader, true);
            Zv_XDECREF(loader);
            if (fp) std::fclose(fp);
            if (!result) {
                // The failed load dropped the module; the old object stays importable.
                ZvObject *t, *v, *tb;
                // The load's exception is set aside while the dictionary is changed and then put
                // back, so the caller sees why the reload failed.
                ZvErr_Fetch(&t, &v, &tb);
                ZvDict_SetItemString(modules, name, m);
                ZvErr_Restore(t, v, tb);
            }
        }
    }
    imp_modules_reloading_clear();
    return result;
}

}  // extern "C"

namespace zv::import {

ZvObject* builtin_import(ZvObject*, ZvObject* args, ZvObject* kwds) {
    static const char* kwlist[] = {"name", "globals", "locals", "fromlist", "level", nullptr};
    char* name;
    ZvObject* globals = nullptr;
    ZvObject* locals = nullptr;
    ZvObject* fromlist = nullptr;
    // By default a name is tried in the importing module's package first and then at the top
    // level. 0 asks for absolute only, and positive values count package levels.
    int level = -1;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "s|OOOi:__import__", const_cast<char**>(kwlist), &name,
                                     &globals, &locals, &fromlist, &level))
        return nullptr;
    return ZvImport_ImportModuleLevel(name, globals, locals, fromlist, level);
}

// Tells whether public names of v can be read straight from its module dict. That holds for an
// exact module with the generic attribute lookup, if no class in its MRO defines a name without a
// leading underscore, since such a name could be a descriptor that takes precedence.
bool star_import_reads_dict(ZvObject* v) {
    ZvTypeInstance* type = Zv_TYPE(v);
    if (type != &ZvModule_Type || type->tp_getattr_obj != ZvObject_GenericGetAttr) return false;
    ZvObject* mro = type->tp_mro;
    if (!mro || !ZvTuple_CheckExact(mro)) return false;
    for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(mro); i++) {
        ZvObject* dict = reinterpret_cast<ZvTypeInstance*>(ZvTuple_GET_ITEM(mro, i))->tp_dict;
        if (!dict) continue;
        Zv_ssize_t pos = 0;
        ZvObject *key, *value;
        while (ZvDict_Next(dict, &pos, &key, &value)) {
            // A key that is not an exact str, or is empty, cannot be judged by its first character
            // and counts against the shortcut.
            if (!ZvUnicode_CheckExact(key) || ZvUnicode_GET_SIZE(key) == 0 || ZvUnicode_AS_UNICODE(key)[0] != '_')
                return false;
        }
    }
    return true;
}

// v must be a module, as its dict is read through a cast without a check; star_import_reads_dict
// establishes that. The result is a new reference on both paths.
ZvObject* star_import_value(ZvObject* v, ZvObject* name) {
    // The generic attribute lookup finds no descriptor of the type for such a name, and
    // reads the module's dict (a dict lookup of an exact str runs no program code).
    ZvObject* dict = reinterpret_cast<ZvModuleInstance*>(v)->dict;
    if (dict && ZvDict_CheckExact(dict) && ZvUnicode_CheckExact(name) && ZvUnicode_GET_SIZE(name) > 0 &&
        ZvUnicode_AS_UNICODE(name)[0] != '_') {
        if (ZvObject* value = ZvDict_GetItem(dict, name)) {
            Zv_INCREF(value);
            return value;
        }
    }
    // Names with an underscore, and names the dict lacks, take the ordinary lookup, which also
    // raises the error for an absent attribute.
    return ZvObject_GetAttr(v, name);
}

}  // namespace zv::import
