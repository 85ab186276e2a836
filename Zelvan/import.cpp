// The lower layer of the import system: the suffix, built-in and frozen tables, the search
// over sys.meta_path, the frozen and built-in modules and each path entry, the loaders of
// source files and package directories, running a module body, the import lock and the
// clearing of every module at shutdown.
#include "import.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "marshal_verify.hpp"
#include "ref.hpp"
#include "zv_ast.h"

using zv::Ref;

extern "C" {

// Ended by the null suffix. Source stands before compiled, so find_module tries "m.zv" before
// "m.zvc" in the same directory.
const ZvImportFileDesc _ZvImport_StandardFiletab[] = {
    {".zv", "U", ZV_SOURCE},
    {".zvc", "rb", ZV_COMPILED},
    {nullptr, nullptr, 0},
};

ZvImportFileDesc* _ZvImport_Filetab = nullptr;
ZvInittabEntry* ZvImport_Inittab = _ZvImport_Inittab;

}  // extern "C"

namespace zv::import {

namespace {

constexpr long kMagic = 0x0A0D0C4FL;
long zvc_magic = 0;

// Descriptors that only carry a kind.
const ZvImportFileDesc importhookdescr = {"", "", IMP_HOOK};
const ZvImportFileDesc frozen_descr = {"", "", ZV_FROZEN};
const ZvImportFileDesc builtin_descr = {"", "", C_BUILTIN};
const ZvImportFileDesc package_descr = {"", "", PKG_DIRECTORY};

// The copy of the built-in table that ZvImport_ExtendInittab grows; null until then.
ZvInittabEntry* our_inittab = nullptr;

void* import_lock = nullptr;
// The owner's thread identifier, -1 while nobody holds the lock. The level below counts how often
// the owner has taken it, and the lock is given up when it falls to zero.
long import_lock_thread = -1;
int import_lock_level = 0;

bool verbose(int level = 1) { return Zv_VerboseFlag >= level; }

bool is_directory(const char* path) {
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// File names match as the file system matches them.
bool case_ok(const char*, size_t, size_t, const char*) { return true; }

const char* fs_encoding() {
    return Zv_FileSystemDefaultEncoding ? Zv_FileSystemDefaultEncoding : "utf-8";
}

// buf holds a package directory and is restored before the return. The source file is tried first,
// then the compiled one. The 13 is the length of "/__init__.zvc", the longest text appended here.
int find_init_module(char* buf) {
    size_t save_len = std::strlen(buf);
    if (save_len + 13 >= kMaxPath) return 0;
    char* end = buf + save_len;
    struct stat st;
    int found = 0;
    std::strcpy(end, "/__init__.zv");
    if (stat(buf, &st) == 0 && case_ok(buf, save_len + 9, 8, "__init__")) {
        found = 1;
    } else {
        std::strcpy(end, Zv_OptimizeFlag ? "/__init__.zvo" : "/__init__.zvc");
        if (stat(buf, &st) == 0 && case_ok(buf, save_len + 9, 8, "__init__")) found = 1;
    }
    *end = '\0';
    return found;
}

// The importer of one path entry (borrowed from the cache), None, or NULL.
ZvObject* get_path_importer(ZvObject* cache, ZvObject* hooks, ZvObject* p) {
    Zv_ssize_t nhooks = ZvList_Size(hooks);
    if (nhooks < 0) return nullptr;
    ZvObject* importer = ZvDict_GetItem(cache, p);
    if (importer) return importer;
    // A lookup of the entry while the hooks run finds None.
    if (ZvDict_SetItem(cache, p, Zv_None) != 0) return nullptr;
    Ref found;
    for (Zv_ssize_t j = 0; j < nhooks; j++) {
        ZvObject* hook = ZvList_GetItem(hooks, j);
        if (!hook) return nullptr;
        found = Ref::steal(ZvObject_CallFunctionObjArgs(hook, p, nullptr));
        if (found) break;
        // ImportError is how a hook declines an entry. Another error ends the search, and the None
        // stored above stays in the cache.
        if (!ZvErr_ExceptionMatches(ZvExc_ImportError)) return nullptr;
        ZvErr_Clear();
    }
    if (!found) {
        // When no hook takes the entry, the null importer is asked. If it too raises ImportError,
        // None stays cached and find_module searches the entry as a plain directory.
        found = Ref::steal(ZvObject_CallFunctionObjArgs(reinterpret_cast<ZvObject*>(&ZvNullImporter_Type),
                                                        p, nullptr));
        if (!found) {
            if (ZvErr_ExceptionMatches(ZvExc_ImportError)) {
                ZvErr_Clear();
                return Zv_None;
            }
            return nullptr;
        }
    }
    if (ZvDict_SetItem(cache, p, found.get()) != 0) return nullptr;
    return found.get();   // the cache holds it
}

}  // namespace

long lock_owner() { return import_lock_thread; }

const ZvFrozenEntry* find_frozen(const char* name) {
    if (!name) return nullptr;
    for (const ZvFrozenEntry* p = ZvImport_FrozenModules; p && p->name; p++)
        if (std::strcmp(p->name, name) == 0) return p;
    return nullptr;
}

// 1 for a module that can be initialised, -1 for one listed without an init function, 0 for an
// unknown name. find_module takes both nonzero answers as built-in; init_builtin then refuses to
// initialise the second kind.
int is_builtin(const char* name) {
    for (ZvInittabEntry* p = ZvImport_Inittab; p->name; p++) {
        if (std::strcmp(name, p->name) == 0) return p->init ? 1 : -1;
    }
    return 0;
}

// Returns 1 when the module is in place, 0 when the table has no such name and -1 with an error
// set. A module that _ZvImport_FindExtension knows gets no further init call.
int init_builtin(const char* name) {
    if (_ZvImport_FindExtension(name, name)) return 1;
    if (ZvErr_Occurred()) return -1;
    for (ZvInittabEntry* p = ZvImport_Inittab; p->name; p++) {
        if (std::strcmp(name, p->name) != 0) continue;
        if (!p->init) {
            ZvErr_Format(ZvExc_ImportError, "Cannot re-init internal module %.200s", name);
            return -1;
        }
        if (verbose()) ZvSys_WriteStderr("import %s # builtin\n", name);
        ZvObject* mod = p->init();
        if (!mod) return -1;
        if (_ZvImport_FixupExtension(mod, name, name) < 0) {
            Zv_DECREF(mod);
            return -1;
        }
        Zv_DECREF(mod);   // sys.modules keeps it
        return 1;
    }
    return 0;
}

// Looks for a module and returns the descriptor of its kind, or null with an error set. The order
// is sys.meta_path, frozen modules, built-in modules when no path is given, then the entries of
// path or sys.path. Hooks and the frozen table get fullname; files are sought by subname. buf
// receives the file, directory or module name, and an open stream or a loader passes to the
// caller. A null p_loader leaves out both kinds of hooks.
const ZvImportFileDesc* find_module(const char* fullname, const char* subname, ZvObject* path,
                                    char* buf, size_t buflen, FILE** p_fp, ZvObject** p_loader) {
    char name[kMaxPath + 1];
    *p_fp = nullptr;
    if (p_loader) *p_loader = nullptr;
    size_t namelen = std::strlen(subname);
    if (namelen > kMaxPath) {
        ZvErr_SetString(ZvExc_OverflowError, "module name is too long");
        return nullptr;
    }
    std::memcpy(name, subname, namelen + 1);

    if (p_loader) {
        ZvObject* meta_path = ZvSys_GetObject("meta_path");
        if (!meta_path || !ZvList_Check(meta_path)) {
            ZvErr_SetString(ZvExc_ImportError, "sys.meta_path must be a list of import hooks");
            return nullptr;
        }
        Ref meta = Ref::borrow(meta_path);   // a finder may replace sys.meta_path
        Zv_ssize_t n = ZvList_Size(meta_path);
        for (Zv_ssize_t i = 0; i < n; i++) {
            ZvObject* hook = ZvList_GetItem(meta_path, i);
            if (!hook) return nullptr;
            Ref loader = Ref::steal(ZvObject_CallMethod(hook, "find_module", "sO", fullname,
                                                        path ? path : Zv_None));
            if (!loader) return nullptr;
            if (loader.get() != Zv_None) {
                *p_loader = loader.release();
                return &importhookdescr;
            }
        }
    }

    // Frozen modules are matched by full name and before the path is looked at, so a frozen
    // submodule is found even when path is given. load_module later reads the name from buf.
    if (find_frozen(fullname)) {
        std::snprintf(buf, buflen, "%s", fullname);
        return &frozen_descr;
    }

    Ref path_ref;
    // A null path marks a top-level module. A submodule comes with a path and skips the built-in
    // table, so that "pkg.sys" does not turn into "sys".
    if (!path) {
        if (is_builtin(name)) {
            std::snprintf(buf, buflen, "%s", name);
            return &builtin_descr;
        }
        path = ZvSys_GetObject("path");
    }
    if (!path || !ZvList_Check(path)) {
        ZvErr_SetString(ZvExc_ImportError, "sys.path must be a list of directory names");
        return nullptr;
    }
    path_ref = Ref::borrow(path);
    ZvObject* path_hooks = ZvSys_GetObject("path_hooks");
    if (!path_hooks || !ZvList_Check(path_hooks)) {
        ZvErr_SetString(ZvExc_ImportError, "sys.path_hooks must be a list of import hooks");
        return nullptr;
    }
    ZvObject* path_importer_cache = ZvSys_GetObject("path_importer_cache");
    if (!path_importer_cache || !ZvDict_Check(path_importer_cache)) {
        ZvErr_SetString(ZvExc_ImportError, "sys.path_importer_cache must be a dict");
        return nullptr;
    }
    Ref hooks_ref = Ref::borrow(path_hooks);
    Ref cache_ref = Ref::borrow(path_importer_cache);

    Zv_ssize_t npath = ZvList_Size(path);
    for (Zv_ssize_t i = 0; i < npath; i++) {
        ZvObject* v = ZvList_GetItem(path, i);
        if (!v) return nullptr;
        Ref entry = Ref::borrow(v);   // the list may change under a hook
        Ref encoded;
        const char* base;
        Zv_ssize_t len;
        if (ZvUnicode_Check(v)) {
            encoded = Ref::steal(ZvUnicode_AsEncodedString(v, fs_encoding(), nullptr));
            if (!encoded) return nullptr;
            base = ZvBytes_AS_STRING(encoded.get());
            len = ZvBytes_GET_SIZE(encoded.get());
        } else if (ZvBytes_Check(v)) {
            base = ZvBytes_AS_STRING(v);
            len = ZvBytes_GET_SIZE(v);
        } else {
            continue;
        }
        // Leaves room for the separator, the name and the longest package file. An entry of 10
        // bytes and a name of 5 need buflen above 29; the entry, "/", the name, "/__init__.zvc"
        // and the terminator take exactly 30. Longer entries are skipped without an error.
        if (static_cast<size_t>(len) + 2 + namelen + 12 >= buflen) continue;
        std::memcpy(buf, base, static_cast<size_t>(len));
        buf[len] = '\0';
        if (std::strlen(buf) != static_cast<size_t>(len)) continue;   // a zero byte inside

        if (p_loader) {
            ZvObject* importer = get_path_importer(path_importer_cache, path_hooks, v);
            if (!importer) return nullptr;
            // An importer other than None decides for the entry alone: when it has no loader, the
            // continue below skips the directory and suffix tests for this entry.
            if (importer != Zv_None) {
                // The importer is borrowed from the cache, which its own find_module could change,
                // so it is held during the call.
                Ref keep = Ref::borrow(importer);
                Ref loader = Ref::steal(ZvObject_CallMethod(importer, "find_module", "s", fullname));
                if (!loader) return nullptr;
                if (loader.get() != Zv_None) {
                    *p_loader = loader.release();
                    return &importhookdescr;
                }
                continue;
            }
        }

        if (len > 0 && buf[len - 1] != '/') buf[len++] = '/';
        std::strcpy(buf + len, name);
        len += static_cast<Zv_ssize_t>(namelen);

        // A package directory wins over a module file of the same name in this entry. A directory
        // without an __init__ file gives a warning, which may itself be turned into an error, and
        // otherwise the suffixes are still tried.
        if (is_directory(buf) && case_ok(buf, static_cast<size_t>(len), namelen, name)) {
            if (find_init_module(buf)) return &package_descr;
            char warnstr[kMaxPath + 80];
            std::snprintf(warnstr, sizeof warnstr, "Not importing directory '%.*s': missing __init__.zv",
                          static_cast<int>(kMaxPath), buf);
            if (ZvErr_WarnEx(ZvExc_ImportWarning, warnstr, 1) != 0) return nullptr;
        }
        // len stays at the end of the name, so each suffix overwrites the last one. The table
        // order decides which file wins: the dynamic loader's suffixes, then source, then
        // compiled.
        for (const ZvImportFileDesc* fdp = _ZvImport_Filetab; fdp && fdp->suffix; fdp++) {
            std::strcpy(buf + len, fdp->suffix);
            if (verbose(2)) ZvSys_WriteStderr("# trying %s\n", buf);
            const char* mode = fdp->mode[0] == 'U' ? "rb" : fdp->mode;
            FILE* fp = std::fopen(buf, mode);
            if (!fp) continue;
            if (case_ok(buf, static_cast<size_t>(len), namelen, name)) {
                *p_fp = fp;
                return fdp;
            }
            std::fclose(fp);
        }
    }
    ZvErr_Format(ZvExc_ImportError, "No module named %.200s", name);
    return nullptr;
}

// Appends one letter: "m.zv" becomes "m.zvc", or "m.zvo" when optimising. Two bytes beyond the
// path are needed for the letter and the terminator. A null result makes load_source_module_impl
// neither read nor write a compiled file.
char* make_compiled_pathname(const char* pathname, char* buf, size_t buflen) {
    size_t len = std::strlen(pathname);
    if (len + 2 > buflen) return nullptr;
    std::memcpy(buf, pathname, len);
    buf[len] = Zv_OptimizeFlag ? 'o' : 'c';
    buf[len + 1] = '\0';
    return buf;
}

// Gives the name for __file__ as a new reference: a compiled path turns into its source when that
// is a regular file, and another path is kept. source_status, when given, is the status of the
// source and saves the stat.
ZvObject* get_sourcefile(const char* path, const struct stat* source_status) {
    if (!path || !path[0]) {
        Zv_INCREF(Zv_None);
        return Zv_None;
    }
    size_t len = std::strlen(path);
    // The last four characters must be ".zv" in either case and one more. "m.zvc" passes, and
    // dropping its last letter gives "m.zv"; "am.zv" ends in "m.zv", fails the test and is
    // returned as it is.
    if (len > kMaxPath || len < 4 || strncasecmp(path + len - 4, ".zv", 3) != 0)
        return ZvUnicode_DecodeFSDefault(path);
    char source[kPathBuf];
    std::memcpy(source, path, len - 1);
    source[len - 1] = '\0';
    struct stat st;
    if (!source_status) source_status = stat(source, &st) == 0 ? &st : nullptr;
    if (source_status && S_ISREG(source_status->st_mode)) return ZvUnicode_DecodeFSDefault(source);
    return ZvUnicode_DecodeFSDefault(path);
}

namespace {

// Takes a module whose start failed out of sys.modules, so that a later import does not find it
// half initialised. A name that is not there is no error.
void remove_module(const char* name) {
    ZvObject* modules = ZvImport_GetModuleDict();
    if (!ZvDict_GetItemString(modules, name)) return;
    if (ZvDict_DelItemString(modules, name) < 0)
        Zv_FatalError("import:  deleting existing key insys.modules failed");
}

ZvCodeInstance* parse_source_module(const char* pathname, FILE* fp) {
    ZvArena* arena = ZvArena_New();
    if (!arena) return nullptr;
    ZvCompileFlags flags;
    flags.cf_flags = 0;
    ZvCodeInstance* co = nullptr;
    ZvAstMod* mod = ZvParser_ASTFromFile(fp, pathname, nullptr, 257, nullptr, nullptr, &flags, nullptr, arena);
    if (mod) co = ZvAST_Compile(mod, pathname, nullptr, arena);
    ZvArena_Free(arena);
    return co;
}

// ---- Compiled module files --------------------------------------------------------------

// The header's two numbers as the marshal reader takes them from a stream: four bytes,
// low first, a missing byte read as EOF, the whole sign-extended.
long header_long(const unsigned char* b, ssize_t have) {
    long x = 0;
    for (int i = 0; i < 4; i++) x |= static_cast<long>(i < have ? b[i] : EOF) * (1L << (8 * i));
    x |= -(x & 0x80000000L);
    return x;
}

// The descriptor of cpathname, standing after the header, when the header matches the
// source's time stamp; -1 (no error) otherwise. The header alone is read here: a start-up
// module whose code comes from the executable reads no more of the file.
int check_compiled_module(const char* pathname, long mtime, const char* cpathname) {
    int fd = open(cpathname, O_RDONLY);
    if (fd < 0) return -1;
    unsigned char header[8];
    ssize_t have = 0;
    // A read may return fewer bytes than asked or be interrupted, hence the loop. A file shorter
    // than the header ends it, and the missing bytes count as EOF in the comparisons.
    while (have < 8) {
        ssize_t n = read(fd, header + have, sizeof header - static_cast<size_t>(have));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        have += n;
    }
    long magic = header_long(header, have);
    if (magic != zvc_magic) {
        if (verbose()) ZvSys_WriteStderr("# %s has bad magic\n", cpathname);
        close(fd);
        return -1;
    }
    // The stamp is the source's time as an unsigned 32-bit number.
    unsigned long stamp = static_cast<unsigned long>(header_long(header + 4, have - 4)) & 0xFFFFFFFFUL;
    if (stamp != static_cast<unsigned long>(mtime)) {
        if (verbose()) ZvSys_WriteStderr("# %s has bad mtime\n", cpathname);
        close(fd);
        return -1;
    }
    if (verbose()) ZvSys_WriteStderr("# %s matches %s\n", cpathname, pathname);
    return fd;
}

// The stream must stand after the eight header bytes. A result is a new reference and has been
// checked to be a code object, which the callers' casts rely on; closing the stream stays with the
// caller.
ZvObject* read_compiled_module(const char* cpathname, FILE* fp) {
    ZvObject* co = ZvMarshal_ReadLastObjectFromFile(fp);
    if (!co) return nullptr;
    if (!ZvCode_Check(co)) {
        ZvErr_Format(ZvExc_ImportError, "Non-code object in %.200s", cpathname);
        Zv_DECREF(co);
        return nullptr;
    }
    return co;
}

FILE* open_exclusive(const char* filename, mode_t mode) {
    // A stale file of the same name is replaced; a racing writer fails its exclusive
    // create instead of interleaving with us.
    (void)unlink(filename);
    int fd = open(filename, O_EXCL | O_CREAT | O_WRONLY | O_TRUNC, mode);
    if (fd < 0) return nullptr;
    FILE* fp = fdopen(fd, "wb");
    if (!fp) close(fd);
    return fp;
}

// Writes the magic number, a zero stamp and the code, then puts the real stamp in. Failure to
// create or write the file is at most traced; the import goes on with the code it already has.
void write_compiled_module(ZvObject* co, const char* cpathname, const struct stat* srcstat) {
    mode_t mode = srcstat->st_mode & ~static_cast<mode_t>(0111) & 07777;
    FILE* fp = open_exclusive(cpathname, mode);
    if (!fp) {
        if (verbose()) ZvSys_WriteStderr("# can't create %s\n", cpathname);
        return;
    }
    ZvMarshal_WriteLongToFile(zvc_magic, fp, ZV_MARSHAL_VERSION);
    // Zero until the code is complete, so a half-written file never matches a source.
    ZvMarshal_WriteLongToFile(0L, fp, ZV_MARSHAL_VERSION);
    ZvMarshal_WriteObjectToFile(co, fp, ZV_MARSHAL_VERSION);
    // The flush comes before the stamp, so an error in writing the code is seen while the stamp is
    // still zero, and the file is removed.
    if (std::fflush(fp) != 0 || std::ferror(fp)) {
        if (verbose()) ZvSys_WriteStderr("# can't write %s\n", cpathname);
        std::fclose(fp);
        (void)unlink(cpathname);
        return;
    }
    std::fseek(fp, 4L, SEEK_SET);
    ZvMarshal_WriteLongToFile(static_cast<long>(srcstat->st_mtime), fp, ZV_MARSHAL_VERSION);
    std::fflush(fp);
    std::fclose(fp);
    if (verbose()) ZvSys_WriteStderr("# wrote %s\n", cpathname);
}

// Goes down through the code objects among the constants, since each carries its own file name. A
// code object whose name differs from oldname is left alone with all below it, as is one whose
// comparison fails.
void update_code_filenames(ZvCodeInstance* co, ZvObject* oldname, ZvObject* newname) {
    if (ZvObject_RichCompareBool(co->co_filename, oldname, ZV_CMP_EQUAL) != 1) {
        ZvErr_Clear();
        return;
    }
    ZvObject* old = co->co_filename;
    Zv_INCREF(newname);
    co->co_filename = newname;
    Zv_DECREF(old);
    ZvObject* consts = co->co_consts;
    for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(consts); i++) {
        ZvObject* c = ZvTuple_GET_ITEM(consts, i);
        if (ZvCode_Check(c)) update_code_filenames(reinterpret_cast<ZvCodeInstance*>(c), oldname, newname);
    }
}

// -1 error, 0 the names already match, 1 rewritten for a moved tree.
int update_compiled_module(ZvCodeInstance* co, const char* pathname) {
    Ref newname = Ref::steal(ZvUnicode_DecodeFSDefault(pathname));
    if (!newname) return -1;
    int same = ZvObject_RichCompareBool(co->co_filename, newname.get(), ZV_CMP_EQUAL);
    if (same < 0) return -1;
    if (same) return 0;
    // Held for the whole walk: the first replacement drops the reference of co, while the nested
    // code objects are still compared with this string.
    Ref oldname = Ref::borrow(co->co_filename);
    update_code_filenames(co, oldname.get(), newname.get());
    return 1;
}

bool dont_write_bytecode() {
    ZvObject* v = ZvSys_GetObject("dont_write_bytecode");
    if (!v) return false;
    int truth = ZvObject_IsTrue(v);
    if (truth < 0) {
        ZvErr_Clear();
        return false;
    }
    return truth != 0;
}

// True when the file holds exactly the given text. A fresh stream is compared by position
// through its descriptor: the stream stays unread, with no buffer and no seek. Any other
// stream is read from where it stands and put back at its start.
bool holds_text(FILE* fp, bool fresh_stream, const unsigned char* text, size_t size) {
    char buf[4096];
    size_t done = 0;
    if (fresh_stream) {
        int fd = fileno(fp);
        // For a text of 5000 bytes the first read asks for 4096 and the second for 905, the
        // remaining 904 and one more. If 904 arrive, the file ends there and its length matches;
        // 905 would show a longer file.
        for (;;) {
            // One byte more than the text is left asks whether the file goes on.
            size_t want = size - done + 1 < sizeof buf ? size - done + 1 : sizeof buf;
            ssize_t n = pread(fd, buf, want, static_cast<off_t>(done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return done == size;
            if (static_cast<size_t>(n) > size - done || std::memcmp(buf, text + done, static_cast<size_t>(n)) != 0)
                return false;
            done += static_cast<size_t>(n);
            // A regular file reads short only at its end.
            if (static_cast<size_t>(n) < want) return done == size;
        }
    }
    while (done < size) {
        size_t n = std::fread(buf, 1, sizeof buf, fp);
        if (n == 0 || n > size - done || std::memcmp(buf, text + done, n) != 0) break;
        done += n;
    }
    bool same = done == size && std::fgetc(fp) == EOF;
    // The parser may read this stream next when the texts differ, so it must stand at the
    // beginning again.
    std::rewind(fp);
    return same;
}

// The code built into the executable for a start-up module whose file holds the very text
// it was compiled from: neither the compiled file's body nor compiling the text is needed,
// and the code skips the bytecode check that data from outside goes through. Its code
// objects come with the file name that the import gives them (pathname), as one str.
// NULL when there is none, the text differs or reading failed (with an error set).
ZvObject* startup_module_code(const char* name, const char* pathname, FILE* fp, bool fresh_stream,
                              const struct stat& st) {
    // The table holds the code of the unoptimised compile.
    if (Zv_OptimizeFlag) return nullptr;
    const StartupModule* m = startup_modules;
    while (m->name && std::strcmp(m->name, name) != 0) m++;
    if (!m->name || static_cast<size_t>(st.st_size) != m->source_size) return nullptr;
    if (!holds_text(fp, fresh_stream, m->source, m->source_size)) return nullptr;
    // A name that cannot be decoded is left to the rewrite after the read, which reports it;
    // a path that is the compiled name itself is not rewritten, so each code object keeps
    // the name it reads.
    Ref file;
    if (std::strcmp(pathname, m->filename) != 0) {
        file = Ref::steal(ZvUnicode_DecodeFSDefault(pathname));
        if (!file) ZvErr_Clear();
    }
    return zv::marshal::read_trusted_object(reinterpret_cast<const char*>(m->code),
                                            static_cast<Zv_ssize_t>(m->code_size), m->filename, file.get());
}

// Gets the code of a source file from one of three places, in this order: the start-up table, a
// compiled file with a matching header, or a compile of the text. It then runs the code as the
// named module and returns a new reference. fp is read but left open for the caller.
ZvObject* load_source_module_impl(const char* name, const char* pathname, FILE* fp, bool fresh_stream) {
    struct stat st;
    if (fstat(fileno(fp), &st) != 0) {
        ZvErr_Format(ZvExc_RuntimeError, "unable to get file status from '%s'", pathname);
        return nullptr;
    }
    // The stamp holds the time modulo 2**32 and compares unsigned, so sources dated before
    // 1970 or after 2106 still import and are matched by their own compiled file.
    long mtime = static_cast<long>(static_cast<uint32_t>(st.st_mtime));
    char buf[kPathBuf];
    const char* cpathname = make_compiled_pathname(pathname, buf, sizeof buf);
    // A start-up module's code comes from the executable, in place of the compiled file's
    // body or of compiling the text; the traces, the compiled file and the names in the
    // code are those of the way it stands in for.
    Ref code = Ref::steal(startup_module_code(name, pathname, fp, fresh_stream, st));
    if (!code && ZvErr_Occurred()) return nullptr;
    const char* bodypath = pathname;
    // Asked even when the code is already at hand: the answer decides the trace line and whether a
    // compiled file may have to be written.
    int fdc = cpathname ? check_compiled_module(pathname, mtime, cpathname) : -1;
    if (fdc >= 0) {
        if (!code) {
            FILE* fpc = fdopen(fdc, "rb");
            if (!fpc) {
                close(fdc);
                ZvErr_NoMemory();
                return nullptr;
            }
            code = Ref::steal(read_compiled_module(cpathname, fpc));
            std::fclose(fpc);
        } else {
            close(fdc);
        }
        // A compiled file whose header matches but whose body cannot be read fails the import; the
        // source is not compiled instead.
        if (!code) return nullptr;
        if (update_compiled_module(reinterpret_cast<ZvCodeInstance*>(code.get()), pathname) < 0) return nullptr;
        if (verbose()) ZvSys_WriteStderr("import %s # precompiled from %s\n", name, cpathname);
        bodypath = cpathname;
    } else {
        if (code) {
            if (update_compiled_module(reinterpret_cast<ZvCodeInstance*>(code.get()), pathname) < 0) return nullptr;
        } else {
            code = Ref::steal(reinterpret_cast<ZvObject*>(parse_source_module(pathname, fp)));
            if (!code) return nullptr;
        }
        if (verbose()) ZvSys_WriteStderr("import %s # from %s\n", name, pathname);
        if (cpathname && !dont_write_bytecode()) {
            // check_compiled_module compares 32 bits, so the same reduced value must be stored.
            // The later use of st looks at its mode alone.
            st.st_mtime = static_cast<time_t>(mtime);
            write_compiled_module(code.get(), cpathname, &st);
        }
    }
    // __file__ of a body from the compiled file names the source when that is a regular
    // file: the status taken above answers that without looking again.
    return exec_code_module(name, code.get(), bodypath, &st);
}

}  // namespace

// Runs co as the body of the named module and returns a new reference. The module is entered in
// sys.modules before its body runs, so an import of it from within finds the same module. If the
// body raises, the entry is taken out again.
ZvObject* exec_code_module(const char* name, ZvObject* co, const char* pathname,
                           const struct stat* source_status) {
    ZvObject* modules = ZvImport_GetModuleDict();
    ZvObject* m = ZvImport_AddModule(name);
    if (!m) return nullptr;
    ZvObject* d = ZvModule_GetDict(m);
    if (!ZvDict_GetItemString(d, "__builtins__")) {
        if (ZvDict_SetItemString(d, "__builtins__", ZvEval_GetBuiltins()) != 0) {
            remove_module(name);
            return nullptr;
        }
    }
    Ref file;
    if (pathname) {
        file = Ref::steal(get_sourcefile(pathname, source_status));
        if (!file) ZvErr_Clear();
    }
    if (!file) file = Ref::borrow(reinterpret_cast<ZvCodeInstance*>(co)->co_filename);
    if (ZvDict_SetItemString(d, "__file__", file.get()) != 0) ZvErr_Clear();
    Ref v = Ref::steal(ZvEval_EvalCode(reinterpret_cast<ZvCodeInstance*>(co), d, d));
    if (!v) {
        remove_module(name);
        return nullptr;
    }
    // Looked up again because the body may have replaced its own entry in sys.modules; the
    // replacement is what the caller receives.
    m = ZvDict_GetItemString(modules, name);
    if (!m) {
        ZvErr_Format(ZvExc_ImportError, "Loaded module %.200s not found in sys.modules", name);
        return nullptr;
    }
    Zv_INCREF(m);
    return m;
}

ZvObject* load_source_module(const char* name, const char* pathname, FILE* fp) {
    return load_source_module_impl(name, pathname, fp, false);
}

// Loads a compiled file by itself. The magic number must match, but the stamp is read merely to
// step over it, as no source is compared here.
ZvObject* load_compiled_module(const char* name, const char* cpathname, FILE* fp) {
    long magic = ZvMarshal_ReadLongFromFile(fp);
    if (magic != ZvImport_GetMagicNumber()) {
        ZvErr_Format(ZvExc_ImportError, "Bad magic number in %.200s", cpathname);
        return nullptr;
    }
    (void)ZvMarshal_ReadLongFromFile(fp);
    Ref co = Ref::steal(read_compiled_module(cpathname, fp));
    if (!co) return nullptr;
    if (verbose()) ZvSys_WriteStderr("import %s # precompiled from %s\n", name, cpathname);
    return ZvImport_ExecCodeModuleEx(name, co.get(), cpathname);
}

// Enters the package with __file__ and __path__, then runs its __init__ under the package name,
// which fills that same module. The names are set first because the body may import submodules,
// whose search needs __path__.
ZvObject* load_package(const char* name, const char* pathname) {
    ZvObject* m = ZvImport_AddModule(name);
    if (!m) return nullptr;
    if (verbose()) ZvSys_WriteStderr("import %s # directory %s\n", name, pathname);
    ZvObject* d = ZvModule_GetDict(m);
    Ref file = Ref::steal(get_sourcefile(pathname));
    if (!file) return nullptr;
    Ref path = Ref::steal(ZvList_New(1));
    if (!path) return nullptr;
    Zv_INCREF(file.get());
    ZvList_SET_ITEM(path.get(), 0, file.get());
    if (ZvDict_SetItemString(d, "__file__", file.get()) < 0) return nullptr;
    if (ZvDict_SetItemString(d, "__path__", path.get()) < 0) return nullptr;
    char buf[kPathBuf];
    buf[0] = '\0';
    FILE* fp = nullptr;
    // The null loader argument keeps import hooks out of this search, and the one-entry path
    // limits the file search to the package directory.
    const ZvImportFileDesc* fdp = find_module(name, "__init__", path.get(), buf, sizeof buf, &fp, nullptr);
    if (!fdp) {
        // A directory in which no __init__ is found still counts as a package and is returned with
        // just the names set above.
        if (ZvErr_ExceptionMatches(ZvExc_ImportError)) {
            ZvErr_Clear();
            Zv_INCREF(m);
            return m;
        }
        return nullptr;
    }
    ZvObject* result = load_module(name, fp, buf, fdp->kind, nullptr, true);
    if (fp) std::fclose(fp);
    return result;
}


// Passes what find_module found to the loader for its kind. A stream is required for source and
// compiled files, a loader object for hooks. Source and compiled streams stay open for the caller
// to close.
ZvObject* load_module(const char* name, FILE* fp, const char* pathname, int kind, ZvObject* loader,
                      bool fresh_stream) {
    switch (kind) {
    case ZV_SOURCE:
    case ZV_COMPILED:
        if (!fp) {
            ZvErr_Format(ZvExc_ValueError, "file object required for import (type code %d)", kind);
            return nullptr;
        }
        break;
    default:
        break;
    }
    switch (kind) {
    case ZV_SOURCE:
        return load_source_module_impl(name, pathname, fp, fresh_stream);
    case ZV_COMPILED:
        return load_compiled_module(name, pathname, fp);
    case C_EXTENSION:
        return _ZvImport_LoadDynamicModule(name, pathname, fp);
    case PKG_DIRECTORY:
        return load_package(name, pathname);
    case C_BUILTIN:
    case ZV_FROZEN: {
        // For these kinds find_module put the module's name into buf, which arrives here as
        // pathname.
        if (pathname && pathname[0]) name = pathname;
        int err = kind == C_BUILTIN ? init_builtin(name) : ZvImport_ImportFrozenModule(name);
        if (err < 0) return nullptr;
        const char* what = kind == C_BUILTIN ? "builtin" : "frozen";
        if (err == 0) {
            ZvErr_Format(ZvExc_ImportError, "Purported %s module %.200s not found", what, name);
            return nullptr;
        }
        ZvObject* m = ZvDict_GetItemString(ZvImport_GetModuleDict(), name);
        if (!m) {
            ZvErr_Format(ZvExc_ImportError, "%s module %.200s not properly initialized", what, name);
            return nullptr;
        }
        Zv_INCREF(m);
        return m;
    }
    case IMP_HOOK:
        if (!loader) {
            ZvErr_SetString(ZvExc_ImportError, "import hook without loader");
            return nullptr;
        }
        return ZvObject_CallMethod(loader, "load_module", "s", name);
    default:
        ZvErr_Format(ZvExc_ImportError, "Don't know how to import %.200s (type code %d)", name, kind);
        return nullptr;
    }
}

}  // namespace zv::import

using namespace zv::import;

extern "C" {

// Joins the two suffix tables, the dynamic loader's first, into one heap table. calloc leaves one
// zeroed entry at the end, which stops the loops over the suffixes.
void _ZvImport_Init(void) {
    size_t c = 0, s = 0;
    while (_ZvImport_DynLoadFiletab[c].suffix) c++;
    while (_ZvImport_StandardFiletab[s].suffix) s++;
    auto* table = static_cast<ZvImportFileDesc*>(std::calloc(c + s + 1, sizeof(ZvImportFileDesc)));
    if (!table) Zv_FatalError("Can't initialize import file table.");
    std::memcpy(table, _ZvImport_DynLoadFiletab, c * sizeof(ZvImportFileDesc));
    std::memcpy(table + c, _ZvImport_StandardFiletab, s * sizeof(ZvImportFileDesc));
    if (Zv_OptimizeFlag) {
        for (ZvImportFileDesc* p = table; p->suffix; p++)
            if (std::strcmp(p->suffix, ".zvc") == 0) p->suffix = ".zvo";
    }
    _ZvImport_Filetab = table;
    zvc_magic = kMagic;
}

// Sets up the three sys objects that find_module requires and then adds zipimporter as a path
// hook. A zipimport that cannot be imported is cleared and traced when verbose; failing to set up
// the objects is fatal.
void _ZvImportHooks_Init(void) {
    const char* failure = nullptr;
    if (ZvType_Ready(&ZvNullImporter_Type) < 0) failure = "ready";
    if (!failure) {
        if (verbose()) ZvSys_WriteStderr("# installing zipimport hook\n");
        Ref meta = Ref::steal(ZvList_New(0));
        Ref cache = Ref::steal(ZvDict_New());
        Ref hooks = Ref::steal(ZvList_New(0));
        if (!meta || !cache || !hooks || ZvSys_SetObject("meta_path", meta.get()) != 0 ||
            ZvSys_SetObject("path_importer_cache", cache.get()) != 0 ||
            ZvSys_SetObject("path_hooks", hooks.get()) != 0) {
            failure = "set";
        } else {
            // The objects must be in sys before this import, since find_module refuses to search
            // without them.
            Ref zipimport = Ref::steal(ZvImport_ImportModule("zipimport"));
            if (!zipimport) {
                ZvErr_Clear();
                if (verbose()) ZvSys_WriteStderr("# can't import zipimport\n");
            } else {
                Ref zipimporter = Ref::steal(ZvObject_GetAttrString(zipimport.get(), "zipimporter"));
                if (!zipimporter) {
                    ZvErr_Clear();
                    if (verbose()) ZvSys_WriteStderr("# can't import zipimport.zipimporter\n");
                } else if (ZvList_Append(hooks.get(), zipimporter.get()) < 0) {
                    failure = "append";
                } else if (verbose()) {
                    ZvSys_WriteStderr("# installed zipimport hook\n");
                }
            }
        }
    }
    if (failure) {
        ZvErr_Print();
        Zv_FatalError("initializing sys.meta_path, sys.path_hooks, path_importer_cache, or NullImporter failed");
    }
}

void _ZvImport_Fini(void) {
    release_extensions();
    std::free(_ZvImport_Filetab);
    _ZvImport_Filetab = nullptr;
}

long ZvImport_GetMagicNumber(void) { return zvc_magic ? zvc_magic : kMagic; }

ZvObject* ZvImport_GetModuleDict(void) {
    ZvInterpreterState* interp = ZvThreadState_Get()->interpreter;
    if (!interp->modules) Zv_FatalError("ZvImport_GetModuleDict: no module dictionary!");
    return interp->modules;
}

// Returns the module of this name as a borrowed reference, creating an empty one when there is
// none. An entry that is not a module object is replaced. Callers that keep the result must take
// their own reference.
ZvObject* ZvImport_AddModule(const char* name) {
    ZvObject* modules = ZvImport_GetModuleDict();
    ZvObject* m = ZvDict_GetItemString(modules, name);
    if (m && ZvModule_Check(m)) return m;
    m = ZvModule_New(name);
    if (!m) return nullptr;
    if (ZvDict_SetItemString(modules, name, m) != 0) {
        Zv_DECREF(m);
        return nullptr;
    }
    Zv_DECREF(m);   // the dict holds the only reference
    return m;
}

ZvObject* ZvImport_ExecCodeModule(const char* name, ZvObject* co) {
    return ZvImport_ExecCodeModuleEx(name, co, nullptr);
}

ZvObject* ZvImport_ExecCodeModuleEx(const char* name, ZvObject* co, const char* pathname) {
    return exec_code_module(name, co, pathname, nullptr);
}

const ZvImportFileDesc* _ZvImport_FindModule(const char* name, ZvObject* path, char* buf, size_t buflen,
                                             FILE** p_fp, ZvObject** p_loader) {
    return find_module(name, name, path, buf, buflen, p_fp, p_loader);
}

int _ZvImport_IsScript(const ZvImportFileDesc* fd) {
    return fd->kind == ZV_SOURCE || fd->kind == ZV_COMPILED;
}

// Unlike get_path_importer, which lends the cache's reference, this returns a new one. The result
// is None when the entry has no importer, and NULL when sys lacks the cache or the hooks or on an
// error.
ZvObject* ZvImport_GetImporter(ZvObject* path) {
    ZvObject* cache = ZvSys_GetObject("path_importer_cache");
    ZvObject* hooks = ZvSys_GetObject("path_hooks");
    if (!cache || !hooks) return nullptr;
    ZvObject* importer = get_path_importer(cache, hooks, path);
    Zv_XINCREF(importer);
    return importer;
}

// Returns 1 when the module was run, 0 when the name is not frozen and -1 with an error set.
int ZvImport_ImportFrozenModule(const char* name) {
    const ZvFrozenEntry* p = find_frozen(name);
    if (!p) return 0;
    if (!p->code) {
        ZvErr_Format(ZvExc_ImportError, "Excluded frozen object named %.200s", name);
        return -1;
    }
    // A negative size marks a package: -120 means a package whose code takes 120 bytes.
    int size = p->size;
    bool ispackage = size < 0;
    if (ispackage) size = -size;
    if (verbose()) ZvSys_WriteStderr("import %s # frozen%s\n", name, ispackage ? " package" : "");
    Ref co = Ref::steal(ZvMarshal_ReadObjectFromString(reinterpret_cast<const char*>(p->code), size));
    if (!co) return -1;
    if (!ZvCode_Check(co.get())) {
        ZvErr_Format(ZvExc_TypeError, "frozen object %.200s is not a code object", name);
        return -1;
    }
    if (ispackage) {
        // The package needs __path__ before its body runs. The list holds the package's own name;
        // frozen submodules are then found by full name in the frozen table.
        ZvObject* m = ZvImport_AddModule(name);
        if (!m) return -1;
        Ref s = Ref::steal(ZvUnicode_InternFromString(name));
        if (!s) return -1;
        Ref l = Ref::steal(ZvList_New(1));
        if (!l) return -1;
        ZvList_SET_ITEM(l.get(), 0, s.release());
        if (ZvDict_SetItemString(ZvModule_GetDict(m), "__path__", l.get()) != 0) return -1;
    }
    Ref m = Ref::steal(ZvImport_ExecCodeModuleEx(name, co.get(), "<frozen>"));
    return m ? 1 : -1;
}

// Adds entries to the built-in table. The first call copies the standing table to the heap, and
// later calls grow that copy. With 40 entries present and 2 new ones, 43 slots are asked for, the
// last for the end marker. Returns -1 when memory runs out, leaving the old table in use.
int ZvImport_ExtendInittab(const ZvInittabEntry* newtab) {
    size_t n = 0, i = 0;
    while (newtab[n].name) n++;
    if (n == 0) return 0;
    while (ZvImport_Inittab[i].name) i++;
    auto* p = static_cast<ZvInittabEntry*>(std::realloc(our_inittab, (i + n + 1) * sizeof(ZvInittabEntry)));
    if (!p) return -1;
    if (ZvImport_Inittab != our_inittab) std::memcpy(p, ZvImport_Inittab, (i + 1) * sizeof(ZvInittabEntry));
    our_inittab = p;
    ZvImport_Inittab = p;
    std::memcpy(p + i, newtab, (n + 1) * sizeof(ZvInittabEntry));
    return 0;
}

// The local array is copied, but the name pointer is kept, so the string must stay valid as long
// as the table.
int ZvImport_AppendInittab(const char* name, ZvModuleInitFn initfunc) {
    ZvInittabEntry newtab[2] = {{name, initfunc}, {nullptr, nullptr}};
    return ZvImport_ExtendInittab(newtab);
}

// Takes the import lock, which its owner may take again; each level taken needs one
// _ZvImport_ReleaseLock. Without a thread identifier, or when no lock can be made, it returns
// without locking.
void _ZvImport_AcquireLock(void) {
    long me = ZvThread_get_thread_ident();
    if (me == -1) return;
    if (!import_lock) {
        import_lock = ZvThread_allocate_lock();
        if (!import_lock) return;
    }
    if (import_lock_thread == me) {
        import_lock_level++;
        return;
    }
    // The lock is first tried without waiting. If another thread has it, the interpreter is
    // released during the wait, since the owner needs it to finish its import and could otherwise
    // not release the lock.
    if (import_lock_thread != -1 || !ZvThread_acquire_lock(import_lock, 0)) {
        ZvThreadState* tstate = ZvEval_SaveThread();
        ZvThread_acquire_lock(import_lock, 1);
        ZvEval_RestoreThread(tstate);
    }
    import_lock_thread = me;
    import_lock_level = 1;
}

// Returns 1 when one level was given up, 0 when there is no lock to release and -1 when another
// thread, or nobody, owns it.
int _ZvImport_ReleaseLock(void) {
    long me = ZvThread_get_thread_ident();
    if (me == -1 || !import_lock) return 0;
    if (import_lock_thread != me) return -1;
    import_lock_level--;
    if (import_lock_level == 0) {
        // The owner is cleared before the lock is released; afterwards the next thread may already
        // have written its own identifier here.
        import_lock_thread = -1;
        ZvThread_release_lock(import_lock);
    }
    return 1;
}

void _ZvImport_ReInitLock(void) {}

// Empties the modules at shutdown in an order that keeps the shared ones to the last: names in
// builtins and sys that hold on to objects, then __main__, then modules nobody else refers to,
// then the rest, and sys and builtins at the end. Afterwards the interpreter has no module
// dictionary.
void ZvImport_Cleanup(void) {
    ZvInterpreterState* interp = ZvThreadState_Get()->interpreter;
    ZvObject* modules = interp->modules;
    if (!modules) return;
    static const char* const sys_deletes[] = {"path", "argv", "ps1", "ps2", "last_type", "last_value",
                                              "last_traceback", "path_hooks", "path_importer_cache",
                                              "meta_path", "flags", "float_info", nullptr};
    static const char* const sys_files[] = {"stdin", "__stdin__", "stdout", "__stdout__",
                                            "stderr", "__stderr__", nullptr};

    ZvObject* value = ZvDict_GetItemString(modules, "builtins");
    if (value && ZvModule_Check(value)) {
        ZvObject* dict = ZvModule_GetDict(value);
        if (verbose()) ZvSys_WriteStderr("# clear builtins._\n");
        ZvDict_SetItemString(dict, "_", Zv_None);
    }
    value = ZvDict_GetItemString(modules, "sys");
    if (value && ZvModule_Check(value)) {
        ZvObject* dict = ZvModule_GetDict(value);
        for (const char* const* p = sys_deletes; *p; p++) {
            if (verbose()) ZvSys_WriteStderr("# clear sys.%s\n", *p);
            ZvDict_SetItemString(dict, *p, Zv_None);
        }
        // The names come in pairs, the stream and its saved original, so p moves by two: sys.stdin
        // gets back sys.__stdin__, or None when that is missing.
        for (const char* const* p = sys_files; *p; p += 2) {
            if (verbose()) ZvSys_WriteStderr("# restore sys.%s\n", *p);
            ZvObject* v = ZvDict_GetItemString(dict, p[1]);
            ZvDict_SetItemString(dict, p[0], v ? v : Zv_None);
        }
    }
    value = ZvDict_GetItemString(modules, "__main__");
    if (value && ZvModule_Check(value)) {
        if (verbose()) ZvSys_WriteStderr("# cleanup __main__\n");
        _ZvModule_Clear(value);
        ZvDict_SetItemString(modules, "__main__", Zv_None);
    }
    auto clearable = [](ZvObject* key, ZvObject* v) {
        return ZvUnicode_Check(key) && ZvModule_Check(v) && ZvUnicode_CompareWithASCIIString(key, "builtins") != 0 &&
               ZvUnicode_CompareWithASCIIString(key, "sys") != 0;
    };
    int ndone;
    // A reference count of 1 means that the dictionary alone holds the module. Clearing one can
    // release the modules it imported, so the sweep repeats until it clears nothing. A cleared
    // entry becomes None and is not clearable again, so the loop ends.
    do {
        ndone = 0;
        Zv_ssize_t pos = 0;
        ZvObject *key, *v;
        while (ZvDict_Next(modules, &pos, &key, &v)) {
            if (Zv_REFCNT(v) != 1 || !clearable(key, v)) continue;
            if (verbose()) ZvSys_WriteStderr("# cleanup[1] %s\n", _ZvUnicode_AsString(key));
            _ZvModule_Clear(v);
            ZvDict_SetItem(modules, key, Zv_None);
            ndone++;
        }
    } while (ndone > 0);
    {
        Zv_ssize_t pos = 0;
        ZvObject *key, *v;
        // What is left is still referenced from elsewhere, as with two modules importing each
        // other, and is cleared regardless of its count.
        while (ZvDict_Next(modules, &pos, &key, &v)) {
            if (!clearable(key, v)) continue;
            if (verbose()) ZvSys_WriteStderr("# cleanup[2] %s\n", _ZvUnicode_AsString(key));
            _ZvModule_Clear(v);
            ZvDict_SetItem(modules, key, Zv_None);
        }
    }
    value = ZvDict_GetItemString(modules, "sys");
    if (value && ZvModule_Check(value)) {
        if (verbose()) ZvSys_WriteStderr("# cleanup sys\n");
        _ZvModule_Clear(value);
        ZvDict_SetItemString(modules, "sys", Zv_None);
    }
    value = ZvDict_GetItemString(modules, "builtins");
    if (value && ZvModule_Check(value)) {
        if (verbose()) ZvSys_WriteStderr("# cleanup builtins\n");
        _ZvModule_Clear(value);
        ZvDict_SetItemString(modules, "builtins", Zv_None);
    }
    ZvDict_Clear(modules);
    // Set to null before the reference is dropped, so nobody reaches the dictionary through the
    // interpreter while it is freed.
    interp->modules = nullptr;
    Zv_DECREF(modules);
    Zv_CLEAR(interp->reloading);
}

}  // extern "C"
