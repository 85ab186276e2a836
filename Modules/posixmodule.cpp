// The posix module: thin wrappers over the C library's file, directory, descriptor,
// process, terminal and configuration calls. Each converts its arguments, makes one call
// (with the global lock released where the call may block) and converts the result or
// raises OSError from errno.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <langinfo.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/times.h>
#include <sys/types.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <sysexits.h>
#include <unistd.h>
#include <utime.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>

#include "ref.hpp"
#include "zelvan.h"
#include "zv_signal.h"
#include "zv_structseq.h"

// Implements the functions of the posix module and builds the module object. A typical path call
// parses its argument into a Path, takes the C pointer, makes the system call inside a NoGil block
// and builds the result or exception once the lock is held again. Stat calls meet in
// zvstat_fromstructstat, which fills a record type that ZvInit_posix must have set up first, and
// configuration names are looked up by conv_confname in sorted tables. Some state outlives a call:
// the time-format flag, the strings handed to putenv, the cached rusage type and the clock rate.
extern char** environ;

using zv::Ref;

namespace {

// ---- Process-wide state ----------------------------------------------------------------

constinit int stat_float_times_flag = 1;
// The divisor in posix_times. It holds -1 until ZvInit_posix reads the real rate from sysconf, so
// posix_times relies on that step having run.
constinit long ticks_per_second = -1;
// Maps the key object given to putenv to the bytes object whose buffer the C environment points
// into. An entry has to stay here for as long as the environment refers to that buffer.
constinit ZvObject* posix_putenv_garbage = nullptr;
constinit ZvTypeInstance StatResultType = {};
constinit ZvTypeInstance StatVFSResultType = {};
// The record type's own constructor, saved before statresult_new takes its place in the type's
// tp_new slot. statresult_new does the real construction through this pointer.
constinit ZvNewFn structseq_new = nullptr;
// Looked up by wait_helper on first need and then kept for the life of the process. It stays null
// after a failed lookup, so the next wait3 or wait4 tries again.
constinit ZvObject* struct_rusage = nullptr;
// Set at the end of the first successful ZvInit_posix. The static record types are prepared under
// this flag, so a later run adds them to the new module without building them again.
constinit int initialized = 0;

// ---- Shared helpers --------------------------------------------------------------------

// Releases the global lock for the lifetime of the guard.
class NoGil {
public:
    // While a guard lives, the thread must not touch interpreter objects or raise exceptions.
    // Callers therefore end its scope before they look at the result, build objects or report an
    // error.
    NoGil() : state_(ZvEval_SaveThread()) {}
    ~NoGil() { ZvEval_RestoreThread(state_); }
    // Two copies would hand the same saved thread state back twice, so a guard cannot be copied.
    NoGil(const NoGil&) = delete;
    NoGil& operator=(const NoGil&) = delete;

private:
    ZvThreadState* state_;
};

// The data of a converted path (bytes or bytearray). With lock set, a bytearray is given a
// buffer export so that it cannot be resized while the lock is released.
const char* bytes2str(ZvObject* o, int lock) {
    if (ZvBytes_Check(o)) return ZvBytes_AS_STRING(o);
    if (ZvByteArray_Check(o)) {
        // No view structure is needed, because the data pointer is read directly on the next line.
        // release_bytes passes the same null when it ends the export.
        if (lock && ZvObject_GetBuffer(o, nullptr, 0) < 0) ZV_BAD_INTERNAL_CALL();
        return ZvByteArray_AS_STRING(o);
    }
    // Reached for an object that is neither type. Callers pass what the path converter produced,
    // so this marks a broken internal assumption and not a user error. It does not return, which
    // is why no value follows.
    Zv_FatalError("bad object passed to bytes2str");
}

// The counterpart of bytes2str with lock set. The export is ended before the reference is given
// up, because dropping the last reference may free the object together with its buffer. The global
// lock must be held.
void release_bytes(ZvObject* o) {
    if (ZvByteArray_Check(o)) {
        ZvBufferSlots* slots = Zv_TYPE(o)->tp_buffer_slots;
        if (slots && slots->bf_release) slots->bf_release(o, nullptr);
    }
    Zv_DECREF(o);
}

// A path argument filled by the "O&" converter; the destructor ends the export and drops it.
struct Path {
    // An owned reference written by the converter during argument parsing. While it is null the
    // destructor does nothing, so a Path whose parsing failed early can simply go out of scope.
    ZvObject* obj = nullptr;
    // Points into obj and is valid no longer than this Path. Error paths that quote the file name
    // rely on the Path still being in scope at that moment.
    const char* c = nullptr;
    Path() = default;
    Path(const Path&) = delete;
    Path& operator=(const Path&) = delete;
    ~Path() {
        if (obj) release_bytes(obj);
    }
    // Takes the C pointer once parsing has filled obj.
    void take() { c = bytes2str(obj, 1); }
};

// Returns null with the exception set, so callers can return its result directly. It reads errno
// at the moment it is called, which is why posix_fork and posix_openpty save errno before cleanup
// and put it back afterwards.
ZvObject* posix_error() { return ZvErr_SetFromErrno(ZvExc_OSError); }

ZvObject* posix_error_with_filename(const char* name) {
    return ZvErr_SetFromErrnoWithFilename(ZvExc_OSError, name);
}

// Returns a new reference, as a method's result is owned by whoever called it.
ZvObject* none() {
    Zv_INCREF(Zv_None);
    return Zv_None;
}

// Text made by the system in the file-system encoding.
ZvObject* fs_decode(const char* s, Zv_ssize_t n) {
    // Bytes that are invalid in the encoding become lone surrogates instead of an error. A file
    // name outside the encoding can thus still be returned, and be passed back later to reach the
    // same file.
    return ZvUnicodeUCS2_Decode(s, n, Zv_FileSystemDefaultEncoding, "surrogateescape");
}

// Shared body of fchdir, fsync and fdatasync. A negative descriptor from the conversion means that
// an exception is already set, so null is returned without looking at errno.
ZvObject* posix_fildes(ZvObject* arg, int (*func)(int)) {
    int fd = ZvObject_AsFileDescriptor(arg);
    if (fd < 0) return nullptr;
    int res;
    {
        NoGil g;
        res = func(fd);
    }
    if (res < 0) return posix_error();
    return none();
}

// Runs a call that takes one path; format carries the function name used in argument errors. The
// Path is declared outside the lock block and so outlives the guard: p.c stays valid during the
// call, and the reference is dropped with the lock held again.
ZvObject* posix_1str(ZvObject* args, const char* format, int (*func)(const char*)) {
    Path p;
    if (!ZvArg_ParseTuple(args, format, ZvUnicodeUCS2_FSConverter, &p.obj)) return nullptr;
    p.take();
    int res;
    {
        NoGil g;
        res = func(p.c);
    }
    if (res < 0) return posix_error_with_filename(p.c);
    return none();
}

// The two-path form, used by link, rename and symlink. Both pointers are taken before the lock is
// released, since bytes2str works on interpreter objects.
ZvObject* posix_2str(ZvObject* args, const char* format, int (*func)(const char*, const char*)) {
    Path a, b;
    if (!ZvArg_ParseTuple(args, format, ZvUnicodeUCS2_FSConverter, &a.obj, ZvUnicodeUCS2_FSConverter, &b.obj))
        return nullptr;
    a.take();
    b.take();
    int res;
    {
        NoGil g;
        res = func(a.c, b.c);
    }
    // No file name is attached, because errno does not tell which of the two paths was at fault.
    if (res != 0) return posix_error();
    return none();
}

// ---- Stat records ----------------------------------------------------------------------

ZvStructFieldEntry stat_result_fields[] = {
    {"st_mode", "protection bits"},
    {"st_ino", "inode"},
    {"st_dev", "device"},
    {"st_nlink", "number of hard links"},
    {"st_uid", "user ID of owner"},
    {"st_gid", "group ID of owner"},
    {"st_size", "total size, in bytes"},
    {nullptr, "integer time of last access"},  // names set at initialisation
    {nullptr, "integer time of last modification"},
    {nullptr, "integer time of last change"},
    {"st_atime", "time of last access"},
    {"st_mtime", "time of last modification"},
    {"st_ctime", "time of last change"},
    {"st_blksize", "blocksize for filesystem I/O"},
    {"st_blocks", "number of blocks allocated"},
    {"st_rdev", "device type (if inode device)"},
    {nullptr, nullptr},
};

// The count of 10 sets how much shows up as a tuple: indices 0 to 9, which end with the three
// integer times. The remaining six fields, the named times at 10 to 12 and then st_blksize,
// st_blocks and st_rdev, are reached by attribute.
ZvStructSequenceSpec stat_result_desc = {
    "stat_result",
    "stat_result: Result from stat or lstat.\n\n"
    "This object may be accessed either as a tuple of\n"
    "  (mode, ino, dev, nlink, uid, gid, size, atime, mtime, ctime)\n"
    "or via the attributes st_mode, st_ino, st_dev, st_nlink, st_uid, and so on.\n\n"
    "The named attributes st_atime, st_mtime and st_ctime are floats while\n"
    "stat_float_times() is true.",
    stat_result_fields,
    10,
};

// The order must match the array in zvstatvfs_fromstructstatvfs, which fills the slots by position
// and not by name.
ZvStructFieldEntry statvfs_result_fields[] = {
    {"f_bsize", nullptr},  {"f_frsize", nullptr}, {"f_blocks", nullptr}, {"f_bfree", nullptr},
    {"f_bavail", nullptr}, {"f_files", nullptr},  {"f_ffree", nullptr},  {"f_favail", nullptr},
    {"f_flag", nullptr},   {"f_namemax", nullptr}, {nullptr, nullptr},
};

ZvStructSequenceSpec statvfs_result_desc = {
    "statvfs_result",
    "statvfs_result: Result from statvfs or fstatvfs.\n\n"
    "This object may be accessed either as a tuple of\n"
    "  (bsize, frsize, blocks, bfree, bavail, files, ffree, favail, flag, namemax),\n"
    "or via the attributes f_bsize, f_frsize, f_blocks, f_bfree, and so on.",
    statvfs_result_fields,
    10,
};

// Stores one timestamp twice: whole seconds at index and the named value three slots further, so
// the access time uses slots 7 and 10. With the flag on, sec 12 and nsec 500000000 give 12 and
// 12.5; with it off, both slots hold the integer 12.
void fill_time(ZvObject* v, int index, time_t sec, unsigned long nsec) {
    ZvObject* ival = ZvLong_FromLong(static_cast<long>(sec));
    // Leaves both slots unset with the exception pending. zvstat_fromstructstat finds it in its
    // final check and drops the whole record.
    if (!ival) return;
    ZvStructSequence_SET_ITEM(v, index, ival);
    if (stat_float_times_flag) {
        ZvStructSequence_SET_ITEM(v, index + 3, ZvFloat_FromDouble(static_cast<double>(sec) + nsec * 1e-9));
    } else {
        // Storing an item hands over a reference, and here one object goes into two slots, so the
        // second slot needs a reference of its own.
        Zv_INCREF(ival);
        ZvStructSequence_SET_ITEM(v, index + 3, ival);
    }
}

// The conversions are not checked one by one: a failed one leaves an exception pending, and the
// single check at the end then discards the record. This works only if no exception is pending on
// entry, or a good record would be thrown away.
ZvObject* zvstat_fromstructstat(const struct stat* st) {
    ZvObject* v = ZvStructSequence_New(&StatResultType);
    if (!v) return nullptr;
    ZvStructSequence_SET_ITEM(v, 0, ZvLong_FromLong(static_cast<long>(st->st_mode)));
    // Unsigned conversion keeps a large inode or device number from coming out negative.
    ZvStructSequence_SET_ITEM(v, 1, ZvLong_FromUnsignedLongLong(static_cast<unsigned long long>(st->st_ino)));
    ZvStructSequence_SET_ITEM(v, 2, ZvLong_FromUnsignedLongLong(static_cast<unsigned long long>(st->st_dev)));
    ZvStructSequence_SET_ITEM(v, 3, ZvLong_FromLong(static_cast<long>(st->st_nlink)));
    ZvStructSequence_SET_ITEM(v, 4, ZvLong_FromLong(static_cast<long>(st->st_uid)));
    ZvStructSequence_SET_ITEM(v, 5, ZvLong_FromLong(static_cast<long>(st->st_gid)));
    ZvStructSequence_SET_ITEM(v, 6, ZvLong_FromLongLong(static_cast<long long>(st->st_size)));
    fill_time(v, 7, st->st_atim.tv_sec, static_cast<unsigned long>(st->st_atim.tv_nsec));
    fill_time(v, 8, st->st_mtim.tv_sec, static_cast<unsigned long>(st->st_mtim.tv_nsec));
    fill_time(v, 9, st->st_ctim.tv_sec, static_cast<unsigned long>(st->st_ctim.tv_nsec));
    // Continues at 13 because the three fill_time calls above have already filled 7 to 9 and,
    // through their offset of three, 10 to 12.
    ZvStructSequence_SET_ITEM(v, 13, ZvLong_FromLong(static_cast<long>(st->st_blksize)));
    ZvStructSequence_SET_ITEM(v, 14, ZvLong_FromLongLong(static_cast<long long>(st->st_blocks)));
    ZvStructSequence_SET_ITEM(v, 15, ZvLong_FromUnsignedLongLong(static_cast<unsigned long long>(st->st_rdev)));
    if (ZvErr_Occurred()) {
        Zv_DECREF(v);
        return nullptr;
    }
    return v;
}

ZvObject* zvstatvfs_fromstructstatvfs(const struct statvfs* st) {
    ZvObject* v = ZvStructSequence_New(&StatVFSResultType);
    if (!v) return nullptr;
    // Widening the fields to one unsigned type lets a single loop fill slots 0 to 9. As with stat
    // records, failed conversions are caught by one check after the loop.
    const unsigned long long fields[10] = {st->f_bsize, st->f_frsize, st->f_blocks, st->f_bfree, st->f_bavail,
                                           st->f_files, st->f_ffree,  st->f_favail, st->f_flag,  st->f_namemax};
    for (int i = 0; i < 10; ++i) ZvStructSequence_SET_ITEM(v, i, ZvLong_FromUnsignedLongLong(fields[i]));
    if (ZvErr_Occurred()) {
        Zv_DECREF(v);
        return nullptr;
    }
    return v;
}

// stat_result(seq[, dict]): the integer times stand in for absent named times.
ZvObject* statresult_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    // This has to go through the saved pointer. The type's tp_new slot holds this very function
    // after initialisation, so a call through the type would come straight back here.
    ZvObject* result = structseq_new(type, args, kwds);
    if (!result) return nullptr;
    // Indices 7 to 9 are the integer times and k + 3 the named ones. A plain ten-item sequence
    // leaves slot 10 as None, and it then receives the object from slot 7; a value supplied by the
    // caller is left alone.
    for (int k = 7; k <= 9; ++k) {
        if (ZvStructSequence_GET_ITEM(result, k + 3) == Zv_None) {
            // The slot owned a reference to None, and storing the new item overwrites it without
            // releasing it, so it is released by hand. The integer gains a reference below because
            // two slots now share it.
            Zv_DECREF(Zv_None);
            ZvObject* ival = ZvStructSequence_GET_ITEM(result, k);
            Zv_INCREF(ival);
            ZvStructSequence_SET_ITEM(result, k + 3, ival);
        }
    }
    return result;
}

// Common body of stat and lstat. The buffer st is a local, so filling it without the lock cannot
// clash with another thread, and the record is built after the guard has ended.
ZvObject* posix_do_stat(ZvObject* args, const char* format, int (*statfunc)(const char*, struct stat*)) {
    Path p;
    if (!ZvArg_ParseTuple(args, format, ZvUnicodeUCS2_FSConverter, &p.obj)) return nullptr;
    p.take();
    struct stat st;
    int res;
    {
        NoGil g;
        res = statfunc(p.c, &st);
    }
    if (res != 0) return posix_error_with_filename(p.c);
    return zvstat_fromstructstat(&st);
}

ZvObject* posix_stat_float_times(ZvObject*, ZvObject* args) {
    int newval = -1;
    if (!ZvArg_ParseTuple(args, "|i:stat_float_times", &newval)) return nullptr;
    // The value -1 doubles as the mark for a missing argument, so stat_float_times(-1) also
    // reports the flag and changes nothing.
    if (newval == -1) return ZvBool_FromLong(stat_float_times_flag);
    // The setting is shared by the whole process. It affects records made from now on, as
    // fill_time reads it while filling; existing records keep the values they have.
    stat_float_times_flag = newval;
    return none();
}

// ---- Environment -----------------------------------------------------------------------

ZvObject* convertenviron() {
    // The result is a snapshot taken during module initialisation. putenv and unsetenv in this
    // module change the C environment and leave this dictionary as it was.
    Ref d = Ref::steal(ZvDict_New());
    if (!d) return nullptr;
    if (!environ) return d.release();
    for (char** e = environ; *e; ++e) {
        // The split is at the first '=', so "A=b=c" gives the key "A" and the value "b=c". An
        // entry without '=' is passed over.
        const char* p = std::strchr(*e, '=');
        if (!p) continue;
        Ref k = Ref::steal(fs_decode(*e, p - *e));
        if (!k) {
            // An entry that cannot be decoded costs just that variable. The exception is cleared
            // so that the loop can go on and the module can still load.
            ZvErr_Clear();
            continue;
        }
        Ref v = Ref::steal(fs_decode(p + 1, static_cast<Zv_ssize_t>(std::strlen(p + 1))));
        if (!v) {
            ZvErr_Clear();
            continue;
        }
        // If the environment lists a key more than once, the first entry is kept and later ones
        // are ignored.
        if (!ZvDict_GetItem(d.get(), k.get())) {
            if (ZvDict_SetItem(d.get(), k.get(), v.get()) != 0) ZvErr_Clear();
        }
    }
    return d.release();
}

ZvObject* posix_putenv(ZvObject*, ZvObject* args) {
    Path key, value;
    if (!ZvArg_ParseTuple(args, "O&O&:putenv", ZvUnicodeUCS2_FSConverter, &key.obj, ZvUnicodeUCS2_FSConverter,
                          &value.obj))
        return nullptr;
    key.take();
    value.take();
    size_t klen = std::strlen(key.c), vlen = std::strlen(value.c);
    // The length counts key, '=' and value, and the terminator goes in the extra byte a bytes
    // object keeps past its length. For key "A" and value "bc" that is 1 + 2 + 1 = 4, and snprintf
    // gets the limit 5 to cover the terminator.
    Ref entry = Ref::steal(ZvBytes_FromStringAndSize(nullptr, static_cast<Zv_ssize_t>(klen + vlen + 1)));
    if (!entry) return ZvErr_NoMemory();
    char* buf = ZvBytes_AS_STRING(entry.get());
    snprintf(buf, klen + vlen + 2, "%s=%s", key.c, value.c);
    // putenv keeps the pointer and makes no copy. It must run before the dictionary is updated,
    // because storing the new entry may free the older string, to which the environment pointed
    // until this call.
    if (putenv(buf) != 0) return posix_error();
    // The C environment now points into entry: keep it alive, dropping the previous
    // string of the same key.
    ZvObject* arg0 = ZvTuple_GetItem(args, 0);
    if (!posix_putenv_garbage || ZvDict_SetItem(posix_putenv_garbage, arg0, entry.get()) != 0) ZvErr_Clear();
    return none();
}

ZvObject* posix_unsetenv(ZvObject*, ZvObject* args) {
    const char* s;
    if (!ZvArg_ParseTuple(args, "s:unsetenv", &s)) return nullptr;
    // The environment has to stop pointing at the stored string before the dictionary drops it, so
    // this comes ahead of the deletion below.
    unsetenv(s);
    ZvObject* arg0 = ZvTuple_GetItem(args, 0);
    // A variable that was not set through putenv has no entry here. The failed deletion is
    // expected in that case, and its exception is cleared.
    if (posix_putenv_garbage && ZvDict_DelItem(posix_putenv_garbage, arg0) != 0) ZvErr_Clear();
    return none();
}

// ---- Files and directories -------------------------------------------------------------

ZvObject* posix_access(ZvObject*, ZvObject* args) {
    Path p;
    int mode;
    if (!ZvArg_ParseTuple(args, "O&i:access", ZvUnicodeUCS2_FSConverter, &p.obj, &mode)) return nullptr;
    p.take();
    int res;
    {
        NoGil g;
        res = access(p.c, mode);
    }
    // Refusal is an answer here and not an error: whatever the cause, a missing file included, the
    // result is False and errno is not consulted.
    return ZvBool_FromLong(res == 0);
}

ZvObject* posix_chdir(ZvObject*, ZvObject* args) { return posix_1str(args, "O&:chdir", chdir); }
ZvObject* posix_chroot(ZvObject*, ZvObject* args) { return posix_1str(args, "O&:chroot", chroot); }
ZvObject* posix_rmdir(ZvObject*, ZvObject* args) { return posix_1str(args, "O&:rmdir", rmdir); }
// Serves both unlink and remove in the method table, so argument errors say "remove" under either
// name.
ZvObject* posix_unlink(ZvObject*, ZvObject* args) { return posix_1str(args, "O&:remove", unlink); }
ZvObject* posix_link(ZvObject*, ZvObject* args) { return posix_2str(args, "O&O&:link", link); }
ZvObject* posix_rename(ZvObject*, ZvObject* args) { return posix_2str(args, "O&O&:rename", rename); }
ZvObject* posix_symlink(ZvObject*, ZvObject* args) { return posix_2str(args, "O&O&:symlink", symlink); }

// These two give posix_do_stat ordinary functions of one exact signature, however the C library
// chooses to provide stat and lstat.
int stat_path(const char* p, struct stat* st) { return stat(p, st); }
int lstat_path(const char* p, struct stat* st) { return lstat(p, st); }
ZvObject* posix_stat(ZvObject*, ZvObject* args) { return posix_do_stat(args, "O&:stat", stat_path); }
ZvObject* posix_lstat(ZvObject*, ZvObject* args) { return posix_do_stat(args, "O&:lstat", lstat_path); }

ZvObject* posix_chmod(ZvObject*, ZvObject* args) {
    Path p;
    int mode;
    if (!ZvArg_ParseTuple(args, "O&i:chmod", ZvUnicodeUCS2_FSConverter, &p.obj, &mode)) return nullptr;
    p.take();
    int res;
    {
        NoGil g;
        res = chmod(p.c, static_cast<mode_t>(mode));
    }
    if (res < 0) return posix_error_with_filename(p.c);
    return none();
}

// The ids are parsed as long so that -1 can be given. Cast to the unsigned id types it becomes the
// value that tells chown and lchown to leave that id unchanged.
ZvObject* chown_common(ZvObject* args, const char* format, int (*func)(const char*, uid_t, gid_t)) {
    Path p;
    long uid, gid;
    if (!ZvArg_ParseTuple(args, format, ZvUnicodeUCS2_FSConverter, &p.obj, &uid, &gid)) return nullptr;
    p.take();
    int res;
    {
        NoGil g;
        res = func(p.c, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    }
    if (res < 0) return posix_error_with_filename(p.c);
    return none();
}

ZvObject* posix_chown(ZvObject*, ZvObject* args) { return chown_common(args, "O&ll:chown", chown); }
ZvObject* posix_lchown(ZvObject*, ZvObject* args) { return chown_common(args, "O&ll:lchown", lchown); }

// The working directory into a buffer that grows until the path fits.
ZvObject* getcwd_common(bool as_bytes) {
    size_t size = 1026;
    // Each round uses a new block, as getcwd writes the path from the start again and nothing from
    // the shorter attempt is worth keeping.
    for (;;) {
        char* buf = static_cast<char*>(ZvMem_Malloc(size));
        if (!buf) return ZvErr_NoMemory();
        char* res;
        {
            NoGil g;
            res = getcwd(buf, size);
        }
        if (res) {
            Zv_ssize_t n = static_cast<Zv_ssize_t>(std::strlen(buf));
            // out may be null with an exception set. The buffer is freed first in either case, and
            // the null is then simply returned.
            ZvObject* out = as_bytes ? ZvBytes_FromStringAndSize(buf, n) : fs_decode(buf, n);
            ZvMem_Free(buf);
            return out;
        }
        ZvMem_Free(buf);
        // ERANGE means that the buffer was too short, and other errors are final. The size test
        // keeps the doubling from wrapping around: a size of at most a quarter of SIZE_MAX can be
        // doubled and still fit.
        if (errno != ERANGE || size > (SIZE_MAX >> 2)) return posix_error();
        size *= 2;
    }
}

ZvObject* posix_getcwd(ZvObject*, ZvObject*) { return getcwd_common(false); }
ZvObject* posix_getcwdb(ZvObject*, ZvObject*) { return getcwd_common(true); }

ZvObject* posix_listdir(ZvObject*, ZvObject* args) {
    errno = 0;
    ZvObject* ignored;
    // This trial parse finds out whether the argument is text, which decides if the names come
    // back as strings or as bytes. Its failure is cleared, since the real parse below reports bad
    // arguments.
    bool arg_is_str = ZvArg_ParseTuple(args, "U:listdir", &ignored) != 0;
    if (!arg_is_str) ZvErr_Clear();
    Path p;
    if (!ZvArg_ParseTuple(args, "O&:listdir", ZvUnicodeUCS2_FSConverter, &p.obj)) return nullptr;
    p.take();
    // The stream has no owning wrapper, so each return below has to close it first.
    DIR* dir = opendir(p.c);
    if (!dir) return posix_error_with_filename(p.c);
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) {
        closedir(dir);
        return nullptr;
    }
    for (;;) {
        struct dirent* ep;
        // readdir returns null both at the end of the directory and on failure, and it sets errno
        // just for the failure. Clearing errno before each call is what tells the two apart.
        errno = 0;
        {
            NoGil g;
            ep = readdir(dir);
        }
        if (!ep) {
            if (errno == 0) break;
            // closedir may change errno, from which the exception is built, so the value from
            // readdir is kept across it.
            int saved = errno;
            closedir(dir);
            errno = saved;
            return posix_error_with_filename(p.c);
        }
        size_t len = std::strlen(ep->d_name);
        // Skips exactly "." and "..". The length tests let names such as ".a" and "..." through.
        if (ep->d_name[0] == '.' && (len == 1 || (ep->d_name[1] == '.' && len == 2))) continue;
        Ref name = Ref::steal(ZvBytes_FromStringAndSize(ep->d_name, static_cast<Zv_ssize_t>(len)));
        if (name && arg_is_str) {
            // The decoded string replaces the bytes object, whose reference is dropped by the
            // assignment. If decoding fails, name becomes null and the check below ends the
            // listing with that exception.
            name = Ref::steal(
                ZvUnicodeUCS2_FromEncodedObject(name.get(), Zv_FileSystemDefaultEncoding, "surrogateescape"));
        }
        if (!name || ZvList_Append(list.get(), name.get()) != 0) {
            closedir(dir);
            return nullptr;
        }
    }
    closedir(dir);
    return list.release();
}

ZvObject* posix_mkdir(ZvObject*, ZvObject* args) {
    Path p;
    // The system still removes the bits of the process umask from this mode: with a umask of 022,
    // 0777 becomes 0755.
    int mode = 0777;
    if (!ZvArg_ParseTuple(args, "O&|i:mkdir", ZvUnicodeUCS2_FSConverter, &p.obj, &mode)) return nullptr;
    p.take();
    int res;
    {
        NoGil g;
        res = mkdir(p.c, static_cast<mode_t>(mode));
    }
    if (res < 0) return posix_error_with_filename(p.c);
    return none();
}

// The link target into a buffer that grows until the whole target fits.
ZvObject* posix_readlink(ZvObject*, ZvObject* args) {
    Path p;
    if (!ZvArg_ParseTuple(args, "O&:readlink", ZvUnicodeUCS2_FSConverter, &p.obj)) return nullptr;
    p.take();
    ZvObject* arg0 = ZvTuple_GetItem(args, 0);
    if (!arg0) return nullptr;
    // A text argument gets a text target back, and another kind gets bytes, matching what
    // posix_listdir does with names.
    bool arg_is_str = ZvUnicode_Check(arg0);
    size_t size = 1024;
    for (;;) {
        char* buf = static_cast<char*>(ZvMem_Malloc(size));
        if (!buf) return ZvErr_NoMemory();
        ssize_t n;
        {
            NoGil g;
            n = readlink(p.c, buf, size);
        }
        if (n < 0) {
            ZvMem_Free(buf);
            return posix_error_with_filename(p.c);
        }
        // readlink does not report truncation, so a result that fills the buffer exactly may have
        // been cut. A target of exactly 1024 bytes therefore costs a second round with 2048. Once
        // the size can no longer be doubled without risk of overflow, the result is taken as it
        // stands.
        if (static_cast<size_t>(n) == size && size <= (SIZE_MAX >> 2)) {
            // Possibly cut: try again with room to spare.
            ZvMem_Free(buf);
            size *= 2;
            continue;
        }
        // readlink writes no terminator, so the length has to come from its return value and not
        // from strlen.
        Ref v = Ref::steal(ZvBytes_FromStringAndSize(buf, static_cast<Zv_ssize_t>(n)));
        ZvMem_Free(buf);
        if (!v) return nullptr;
        if (arg_is_str)
            return ZvUnicodeUCS2_FromEncodedObject(v.get(), Zv_FileSystemDefaultEncoding, "surrogateescape");
        return v.release();
    }
}

// A time value as whole seconds and microseconds, the seconds rounded down so that the
// microseconds stay within [0, 10^6).
int extract_time(ZvObject* t, long* sec, long* usec) {
    if (ZvFloat_Check(t)) {
        double d = ZvFloat_AsDouble(t);
        // -1.0 is also a valid time, so the pending exception decides whether the conversion
        // failed.
        if (d == -1.0 && ZvErr_Occurred()) return -1;
        double fl = std::floor(d);
        // Written as a negated range test so that NaN, for which comparisons are false, is
        // rejected as well. The upper bound is strict because LONG_MAX of a 64-bit long rounds up
        // to 2^63 as a double, and that value no longer fits.
        if (!(fl >= static_cast<double>(LONG_MIN) && fl < static_cast<double>(LONG_MAX))) {
            ZvErr_SetString(ZvExc_OverflowError, "timestamp out of range for platform time_t");
            return -1;
        }
        *sec = static_cast<long>(fl);
        // For 1.5 the floor is 1 and the rest gives 500000. For -1.25 the floor is -2 and the rest
        // is 0.75, so the result is -2 seconds and 750000 microseconds.
        long us = static_cast<long>((d - fl) * 1e6);
        // Rounding can push the rest to a full second: for -1e-20 the floor is -1 and the
        // difference comes out as exactly 1.0, hence 1000000. The clamp keeps the value in the
        // range that utimes accepts.
        if (us >= 1000000) us = 999999;
        if (us < 0) us = 0;
        *usec = us;
        return 0;
    }
    long s = ZvLong_AsLong(t);
    if (s == -1 && ZvErr_Occurred()) return -1;
    *sec = s;
    *usec = 0;
    return 0;
}

ZvObject* posix_utime(ZvObject*, ZvObject* args) {
    Path p;
    ZvObject* arg;
    if (!ZvArg_ParseTuple(args, "O&O:utime", ZvUnicodeUCS2_FSConverter, &p.obj, &arg)) return nullptr;
    p.take();
    int res;
    if (arg == Zv_None) {
        NoGil g;
        // A null pointer asks the system to use the current time for both values.
        res = utime(p.c, nullptr);
    } else {
        if (!ZvTuple_Check(arg) || ZvTuple_Size(arg) != 2) {
            ZvErr_SetString(ZvExc_TypeError, "utime() arg 2 must be a tuple (atime, mtime)");
            return nullptr;
        }
        struct timeval tv[2];
        long s, us;
        if (extract_time(ZvTuple_GET_ITEM(arg, 0), &s, &us) < 0) return nullptr;
        tv[0].tv_sec = s;
        tv[0].tv_usec = us;
        if (extract_time(ZvTuple_GET_ITEM(arg, 1), &s, &us) < 0) return nullptr;
        tv[1].tv_sec = s;
        tv[1].tv_usec = us;
        // From here to the end of the block the lock is released, so both conversions, which read
        // interpreter objects and may raise, have to be finished above. The error check below runs
        // after the guard has ended.
        NoGil g;
        res = utimes(p.c, tv);
    }
    if (res < 0) return posix_error_with_filename(p.c);
    return none();
}

ZvObject* posix_mkfifo(ZvObject*, ZvObject* args) {
    // The pointer belongs to the argument string, which the args tuple keeps alive while the lock
    // is released. That is why no Path is needed here or in posix_statvfs.
    const char* path;
    int mode = 0666;
    if (!ZvArg_ParseTuple(args, "s|i:mkfifo", &path, &mode)) return nullptr;
    int res;
    {
        NoGil g;
        res = mkfifo(path, static_cast<mode_t>(mode));
    }
    if (res < 0) return posix_error();
    return none();
}

ZvObject* posix_statvfs(ZvObject*, ZvObject* args) {
    const char* path;
    if (!ZvArg_ParseTuple(args, "s:statvfs", &path)) return nullptr;
    struct statvfs st;
    int res;
    {
        NoGil g;
        res = statvfs(path, &st);
    }
    if (res != 0) return posix_error_with_filename(path);
    return zvstatvfs_fromstructstatvfs(&st);
}

// ---- Processes -------------------------------------------------------------------------

ZvObject* posix_nice(ZvObject*, ZvObject* args) {
    int inc;
    if (!ZvArg_ParseTuple(args, "i:nice", &inc)) return nullptr;
    // -1 is a legal new priority. Clearing errno first lets the check below return it as a value
    // unless the call really failed.
    errno = 0;
    int value = nice(inc);
    if (value == -1 && errno != 0) return posix_error();
    return ZvLong_FromLong(value);
}

ZvObject* posix_system(ZvObject*, ZvObject* args) {
    const char* command;
    if (!ZvArg_ParseTuple(args, "s:system", &command)) return nullptr;
    int sts;
    {
        NoGil g;
        sts = system(command);
    }
    // The raw result is passed on, and -1 is returned and not raised. Otherwise it is a wait
    // status that the W* functions below can take apart: on Linux a command that exits with 3
    // gives 768.
    return ZvLong_FromLong(sts);
}

ZvObject* posix_umask(ZvObject*, ZvObject* args) {
    int mask;
    if (!ZvArg_ParseTuple(args, "i:umask", &mask)) return nullptr;
    int old = static_cast<int>(umask(static_cast<mode_t>(mask)));
    if (old < 0) return posix_error();
    return ZvLong_FromLong(old);
}

ZvObject* posix_times(ZvObject*, ZvObject*) {
    struct tms t;
    errno = 0;
    clock_t c = times(&t);
    if (c == static_cast<clock_t>(-1)) return posix_error();
    // The system counts in clock ticks: at 100 ticks per second, 250 ticks of user time become 2.5
    // seconds. The fifth value runs from an arbitrary starting point, so it is useful for the
    // difference between two calls.
    double tps = static_cast<double>(ticks_per_second);
    return Zv_BuildValue("ddddd", t.tms_utime / tps, t.tms_stime / tps, t.tms_cutime / tps, t.tms_cstime / tps,
                         c / tps);
}

ZvObject* posix__exit(ZvObject*, ZvObject* args) {
    int sts;
    if (!ZvArg_ParseTuple(args, "i:_exit", &sts)) return nullptr;
    // Ends the process at once: exit handlers do not run and buffered C output is not flushed.
    // Control does not come back, so no return statement follows.
    _exit(sts);
}

// A NULL-terminated array of C strings owned by ZvMem blocks.
class CStrings {
public:
    CStrings() = default;
    CStrings(const CStrings&) = delete;
    CStrings& operator=(const CStrings&) = delete;
    // Matters on the failure paths, since after a successful exec the whole process image, this
    // object included, has been replaced. A failed or missing reserve leaves items_ null and there
    // is nothing to free.
    ~CStrings() {
        if (!items_) return;
        for (Zv_ssize_t i = 0; i < count_; ++i) ZvMem_Free(items_[i]);
        ZvMem_Free(items_);
    }
    // Makes room for n strings and the final null, and has to succeed once before the first push.
    // A negative n is refused, as is a count whose size in bytes would overflow. No exception is
    // set here; that is left to the caller.
    bool reserve(Zv_ssize_t n) {
        if (n < 0 || static_cast<size_t>(n) + 1 > SIZE_MAX / sizeof(char*)) return false;
        items_ = static_cast<char**>(ZvMem_Malloc((static_cast<size_t>(n) + 1) * sizeof(char*)));
        if (!items_) return false;
        items_[0] = nullptr;
        return true;
    }
    // Takes ownership of s, which must come from ZvMem_Malloc. There is no bounds check, so
    // callers may push no more than the n given to reserve. The null is moved along with each
    // push, so the array is properly ended even if filling stops halfway.
    void push(char* s) {
        items_[count_++] = s;
        items_[count_] = nullptr;
    }
    char** get() { return items_; }

private:
    char** items_ = nullptr;
    Zv_ssize_t count_ = 0;
};

// The item converted by the path converter, copied into a new block; NULL with the
// converter's error.
char* fsconvert_strdup(ZvObject* item) {
    ZvObject* bytes = nullptr;
    if (!ZvUnicodeUCS2_FSConverter(item, &bytes)) return nullptr;
    // No export is needed, as the text is copied right away with the global lock held. The plain
    // release of bytes below fits that, because there is no export to end.
    const char* s = bytes2str(bytes, 0);
    size_t n = std::strlen(s);
    char* out = static_cast<char*>(ZvMem_Malloc(n + 1));
    if (out) std::memcpy(out, s, n + 1);
    Zv_DECREF(bytes);
    if (!out) ZvErr_NoMemory();
    return out;
}

// Fills argv from a list or tuple; a failing item keeps its error unless replace names one.
bool build_argv(ZvObject* seq, CStrings* argv, const char* replace) {
    Zv_ssize_t n = ZvSequence_Size(seq);
    if (!argv->reserve(n)) {
        ZvErr_NoMemory();
        return false;
    }
    for (Zv_ssize_t i = 0; i < n; ++i) {
        // These macros check neither type nor index and lend the item without adding a reference.
        // The callers have already made sure that seq is a list or a tuple.
        ZvObject* item = ZvList_Check(seq) ? ZvList_GET_ITEM(seq, i) : ZvTuple_GET_ITEM(seq, i);
        char* s = fsconvert_strdup(item);
        if (!s) {
            // posix_execv passes a text, so a failing item is reported as one TypeError about the
            // argument. posix_execve passes null, and the converter's own exception gets through.
            if (replace) {
                ZvErr_Clear();
                ZvErr_SetString(ZvExc_TypeError, replace);
            }
            return false;
        }
        argv->push(s);
    }
    return true;
}

ZvObject* posix_execv(ZvObject*, ZvObject* args) {
    Path p;
    ZvObject* argobj;
    if (!ZvArg_ParseTuple(args, "O&O:execv", ZvUnicodeUCS2_FSConverter, &p.obj, &argobj)) return nullptr;
    p.take();
    if (!ZvList_Check(argobj) && !ZvTuple_Check(argobj)) {
        ZvErr_SetString(ZvExc_TypeError, "execv() arg 2 must be a tuple or list");
        return nullptr;
    }
    // At least one item is required, so that the new program finds an argv[0].
    if (ZvSequence_Size(argobj) < 1) {
        ZvErr_SetString(ZvExc_ValueError, "execv() arg 2 must not be empty");
        return nullptr;
    }
    CStrings argv;
    if (!build_argv(argobj, &argv, "execv() arg 2 must contain only strings")) return nullptr;
    // execv returns just when it fails, so the next line is reached with errno holding the reason.
    // On failure argv and p free their memory on the way out.
    execv(p.c, argv.get());
    return posix_error();
}

ZvObject* posix_execve(ZvObject*, ZvObject* args) {
    Path p;
    ZvObject *argobj, *env;
    if (!ZvArg_ParseTuple(args, "O&OO:execve", ZvUnicodeUCS2_FSConverter, &p.obj, &argobj, &env)) return nullptr;
    p.take();
    if (!ZvList_Check(argobj) && !ZvTuple_Check(argobj)) {
        ZvErr_SetString(ZvExc_TypeError, "execve() arg 2 must be a tuple or list");
        return nullptr;
    }
    if (!ZvMapping_Check(env)) {
        ZvErr_SetString(ZvExc_TypeError, "execve() arg 3 must be a mapping object");
        return nullptr;
    }
    CStrings argv;
    if (!build_argv(argobj, &argv, nullptr)) return nullptr;
    // This size fixes the capacity of envlist. The number of pairs pushed in the loop is cut to it
    // further down.
    Zv_ssize_t envc = ZvMapping_Size(env);
    if (envc < 0) return nullptr;
    CStrings envlist;
    if (!envlist.reserve(envc)) return ZvErr_NoMemory();
    Ref keys = Ref::steal(ZvMapping_Keys(env));
    if (!keys) return nullptr;
    Ref vals = Ref::steal(ZvMapping_Values(env));
    if (!vals) return nullptr;
    // The loop uses unchecked list macros, and a user-defined mapping is free to return something
    // else from keys() or values().
    if (!ZvList_Check(keys.get()) || !ZvList_Check(vals.get())) {
        ZvErr_SetString(ZvExc_TypeError, "execve(): env.keys() or env.values() is not a list");
        return nullptr;
    }
    // The size, the keys and the values come from separate calls on an object that may run its own
    // code, so they can disagree. The smallest count wins: with a size of 3, four keys and two
    // values, two pairs are used. This keeps push inside the reserved room.
    Zv_ssize_t nk = ZvList_GET_SIZE(keys.get());
    if (ZvList_GET_SIZE(vals.get()) < nk) nk = ZvList_GET_SIZE(vals.get());
    if (nk > envc) nk = envc;
    for (Zv_ssize_t i = 0; i < nk; ++i) {
        ZvObject* key = ZvList_GET_ITEM(keys.get(), i);
        ZvObject* val = ZvList_GET_ITEM(vals.get(), i);
        const char *k, *v;
        // Wrapping each object in a one-item tuple lets the argument parser do the type check and
        // conversion. k and v point into key and val, which stay alive through the two lists until
        // the pair has been copied.
        Ref kt = Ref::steal(ZvTuple_Pack(1, key));
        Ref vt = Ref::steal(ZvTuple_Pack(1, val));
        if (!kt || !vt) return nullptr;
        if (!ZvArg_ParseTuple(kt.get(), "s;execve() arg 3 contains a non-string key", &k)) return nullptr;
        if (!ZvArg_ParseTuple(vt.get(), "s;execve() arg 3 contains a non-string value", &v)) return nullptr;
        // The extra 2 covers '=' and the terminator: "A" and "bc" need 5 bytes.
        size_t len = std::strlen(k) + std::strlen(v) + 2;
        char* entry = static_cast<char*>(ZvMem_Malloc(len));
        if (!entry) return ZvErr_NoMemory();
        snprintf(entry, len, "%s=%s", k, v);
        envlist.push(entry);
    }
    execve(p.c, argv.get(), envlist.get());
    return posix_error();
}

ZvObject* posix_fork(ZvObject*, ZvObject*) {
    // Holding the import lock across fork ensures that no other thread is halfway through an
    // import when the memory is copied. Otherwise the child could inherit a lock whose owner does
    // not exist there.
    _ZvImport_AcquireLock();
    pid_t pid = fork();
    // Releasing the import lock may change errno, so the value from fork is kept and put back
    // before the exception is raised.
    int saved = errno;
    // This runs in the parent and in the child, as each has its own copy of the held lock.
    int released = _ZvImport_ReleaseLock();
    if (pid == -1) {
        errno = saved;
        return posix_error();
    }
    // Just the thread that called fork exists in the child, so the interpreter gets a chance to
    // adjust its own state before any more code runs there.
    if (pid == 0) ZvOS_AfterFork();
    if (released < 0) {
        ZvErr_SetString(ZvExc_RuntimeError, "not holding the import lock");
        return nullptr;
    }
    return ZvLong_FromLong(static_cast<long>(pid));
}

// One body for the id queries that take no argument and cannot fail, hence no error check. Passing
// the C function as a template argument yields a separate function for each id with the signature
// that the method table needs.
template <class Id, Id (*Get)()>
ZvObject* get_id(ZvObject*, ZvObject*) {
    return ZvLong_FromLong(static_cast<long>(Get()));
}

// A group-id array of NGROUPS_MAX entries, too large for the stack on some systems.
class GroupBuffer {
public:
    // The allocation can fail without an exception being set, so callers test get() for null and
    // raise the memory error themselves.
    GroupBuffer() : p_(static_cast<gid_t*>(ZvMem_Malloc(sizeof(gid_t) * NGROUPS_MAX))) {}
    ~GroupBuffer() { ZvMem_Free(p_); }
    GroupBuffer(const GroupBuffer&) = delete;
    GroupBuffer& operator=(const GroupBuffer&) = delete;
    gid_t* get() { return p_; }

private:
    gid_t* p_;
};

ZvObject* posix_getgroups(ZvObject*, ZvObject*) {
    GroupBuffer grouplist;
    if (!grouplist.get()) return ZvErr_NoMemory();
    // The buffer holds the largest number of groups the system allows, so one call is enough
    // without asking for the count first. n is the number actually written.
    int n = getgroups(NGROUPS_MAX, grouplist.get());
    if (n < 0) return posix_error();
    Ref list = Ref::steal(ZvList_New(n));
    if (!list) return nullptr;
    for (int i = 0; i < n; ++i) {
        ZvObject* o = ZvLong_FromLong(static_cast<long>(grouplist.get()[i]));
        if (!o) return nullptr;
        // The list takes over the reference to o. If a later conversion fails, dropping the partly
        // filled list releases the items stored so far.
        ZvList_SET_ITEM(list.get(), i, o);
    }
    return list.release();
}

ZvObject* posix_getlogin(ZvObject*, ZvObject*) {
    int old = errno;
    // getlogin can return null without setting errno. Clearing it first separates that case, which
    // gets a fixed message, from a real system error. The earlier errno is put back at the end.
    errno = 0;
    char* name = getlogin();
    ZvObject* result;
    if (name)
        result = ZvUnicodeUCS2_FromString(name);
    else if (errno)
        result = posix_error();
    else {
        ZvErr_SetString(ZvExc_OSError, "unable to determine login name");
        result = nullptr;
    }
    errno = old;
    return result;
}

ZvObject* posix_kill(ZvObject*, ZvObject* args) {
    int pid, sig;
    if (!ZvArg_ParseTuple(args, "ii:kill", &pid, &sig)) return nullptr;
    // pid goes to the system unchanged, so its special values apply: 0 addresses the caller's own
    // process group, and a negative number other than -1 a group by its id. Signal 0 delivers
    // nothing and just checks that the target exists.
    if (kill(pid, sig) == -1) return posix_error();
    return none();
}

ZvObject* posix_killpg(ZvObject*, ZvObject* args) {
    int pgid, sig;
    if (!ZvArg_ParseTuple(args, "ii:killpg", &pgid, &sig)) return nullptr;
    if (killpg(pgid, sig) == -1) return posix_error();
    return none();
}

// An id that reads back unchanged from the platform's 32-bit id type.
bool id_fits(long v) { return v == static_cast<long>(static_cast<int32_t>(v)); }

// Shared by setuid and setgid. Set does the work, while User picks the wording of the argument
// format and the overflow message.
template <int (*Set)(unsigned int), bool User>
ZvObject* set_one_id(ZvObject*, ZvObject* args) {
    long v;
    if (!ZvArg_ParseTuple(args, User ? "l:setuid" : "l:setgid", &v)) return nullptr;
    // The check has to come before the narrowing cast, which would quietly turn an oversized
    // number into a different id: 4294967296 would become 0, the superuser.
    if (!id_fits(v)) {
        ZvErr_SetString(ZvExc_OverflowError, User ? "user id too big" : "group id too big");
        return nullptr;
    }
    if (Set(static_cast<unsigned int>(v)) < 0) return posix_error();
    return none();
}

template <int (*Set)(unsigned int, unsigned int), bool User>
ZvObject* set_two_ids(ZvObject*, ZvObject* args) {
    long r, e;
    if (!ZvArg_ParseTuple(args, "ll", &r, &e)) return nullptr;
    // -1 means "leave this id unchanged" to setreuid and setregid. Cast to unsigned it gives the
    // all-ones value that those calls recognise, so it is let through by name here.
    if ((e != -1 && !id_fits(e)) || (r != -1 && !id_fits(r))) {
        ZvErr_SetString(ZvExc_OverflowError, User ? "user id too big" : "group id too big");
        return nullptr;
    }
    if (Set(static_cast<unsigned int>(r), static_cast<unsigned int>(e)) < 0) return posix_error();
    return none();
}

// These wrappers give the id setters plain functions on unsigned int, the exact type that
// set_one_id and set_two_ids expect as a template argument.
int do_setuid(unsigned int v) { return setuid(v); }
int do_setgid(unsigned int v) { return setgid(v); }
int do_setreuid(unsigned int r, unsigned int e) { return setreuid(r, e); }
int do_setregid(unsigned int r, unsigned int e) { return setregid(r, e); }

// seteuid and setegid name no function in their argument errors.
ZvObject* posix_seteuid(ZvObject*, ZvObject* args) {
    long v;
    if (!ZvArg_ParseTuple(args, "l", &v)) return nullptr;
    if (!id_fits(v)) {
        ZvErr_SetString(ZvExc_OverflowError, "user id too big");
        return nullptr;
    }
    if (seteuid(static_cast<uid_t>(v)) < 0) return posix_error();
    return none();
}

ZvObject* posix_setegid(ZvObject*, ZvObject* args) {
    long v;
    if (!ZvArg_ParseTuple(args, "l", &v)) return nullptr;
    if (!id_fits(v)) {
        ZvErr_SetString(ZvExc_OverflowError, "group id too big");
        return nullptr;
    }
    if (setegid(static_cast<gid_t>(v)) < 0) return posix_error();
    return none();
}

// Registered with METH_ONE_ARG, so groups is the sequence itself and not a tuple of arguments.
ZvObject* posix_setgroups(ZvObject*, ZvObject* groups) {
    if (!ZvSequence_Check(groups)) {
        ZvErr_SetString(ZvExc_TypeError, "setgroups argument must be a sequence");
        return nullptr;
    }
    Zv_ssize_t len = ZvSequence_Size(groups);
    if (len < 0) return nullptr;
    // Bounds the loop below, as GroupBuffer has exactly NGROUPS_MAX entries.
    if (len > NGROUPS_MAX) {
        ZvErr_SetString(ZvExc_ValueError, "too many groups");
        return nullptr;
    }
    GroupBuffer grouplist;
    if (!grouplist.get()) return ZvErr_NoMemory();
    for (Zv_ssize_t i = 0; i < len; ++i) {
        Ref elem = Ref::steal(ZvSequence_GetItem(groups, i));
        if (!elem) return nullptr;
        if (!ZvLong_Check(elem.get())) {
            ZvErr_SetString(ZvExc_TypeError, "groups must be integers");
            return nullptr;
        }
        unsigned long x = ZvLong_AsUnsignedLong(elem.get());
        // A negative number or one beyond unsigned long fails in the conversion. Its exception is
        // replaced so that it reads the same as the range check that follows, which catches values
        // above 2147483647.
        if (ZvErr_Occurred()) {
            ZvErr_Clear();
            ZvErr_SetString(ZvExc_TypeError, "group id too big");
            return nullptr;
        }
        if (x > static_cast<unsigned long>(INT32_MAX)) {
            ZvErr_SetString(ZvExc_TypeError, "group id too big");
            return nullptr;
        }
        grouplist.get()[i] = static_cast<gid_t>(x);
    }
    if (setgroups(static_cast<size_t>(len), grouplist.get()) < 0) return posix_error();
    return none();
}

ZvObject* posix_getpgid(ZvObject*, ZvObject* args) {
    int pid;
    if (!ZvArg_ParseTuple(args, "i:getpgid", &pid)) return nullptr;
    pid_t r = getpgid(pid);
    if (r < 0) return posix_error();
    return ZvLong_FromLong(r);
}

ZvObject* posix_setpgrp(ZvObject*, ZvObject*) {
    // The two zeros stand for the calling process and for a group numbered by its own pid, so the
    // process ends up leading its own group.
    if (setpgid(0, 0) < 0) return posix_error();
    return none();
}

ZvObject* posix_wait(ZvObject*, ZvObject*) {
    int status = 0;
    pid_t pid;
    {
        NoGil g;
        pid = wait(&status);
    }
    if (pid == -1) return posix_error();
    // "N" hands the new integer's reference over to the tuple, so it is not released here. status
    // is the raw value, meant for the W* functions.
    return Zv_BuildValue("Ni", ZvLong_FromLong(pid), status);
}

ZvObject* posix_waitpid(ZvObject*, ZvObject* args) {
    int pid, options;
    if (!ZvArg_ParseTuple(args, "ii:waitpid", &pid, &options)) return nullptr;
    int status = 0;
    pid_t r;
    {
        NoGil g;
        r = waitpid(pid, &status, options);
    }
    // With WNOHANG among the options, 0 means that no child has changed state yet. It is not an
    // error and is returned as pid 0.
    if (r == -1) return posix_error();
    return Zv_BuildValue("Ni", ZvLong_FromLong(r), status);
}

// Builds the result for wait3 and wait4, where pid is the return value of the system call. The
// test for -1 comes first, while errno is still the one which that call left.
ZvObject* wait_helper(pid_t pid, int status, const struct rusage* ru) {
    if (pid == -1) return posix_error();
    if (!struct_rusage) {
        Ref m = Ref::steal(ZvImport_ImportModuleNoBlock("resource"));
        if (!m) return nullptr;
        // Using the resource module's own type means that the results here match those of that
        // module. The reference obtained here is kept in the static for later calls.
        struct_rusage = ZvObject_GetAttrString(m.get(), "struct_rusage");
        if (!struct_rusage) return nullptr;
    }
    Ref result = Ref::steal(ZvStructSequence_New(reinterpret_cast<ZvTypeInstance*>(struct_rusage)));
    if (!result) return nullptr;
    ZvObject* r = result.get();
    // Seconds and microseconds are joined into one float: 2 and 250000 give 2.25.
    ZvStructSequence_SET_ITEM(r, 0, ZvFloat_FromDouble(ru->ru_utime.tv_sec + ru->ru_utime.tv_usec * 1e-6));
    ZvStructSequence_SET_ITEM(r, 1, ZvFloat_FromDouble(ru->ru_stime.tv_sec + ru->ru_stime.tv_usec * 1e-6));
    const long ints[14] = {ru->ru_maxrss, ru->ru_ixrss,  ru->ru_idrss,  ru->ru_isrss,   ru->ru_minflt,
                           ru->ru_majflt, ru->ru_nswap,  ru->ru_inblock, ru->ru_oublock, ru->ru_msgsnd,
                           ru->ru_msgrcv, ru->ru_nsignals, ru->ru_nvcsw, ru->ru_nivcsw};
    // Slots 0 and 1 hold the two times, so the 14 counters go to 2 to 15. The array above must
    // follow the field order of struct_rusage.
    for (int i = 0; i < 14; ++i) ZvStructSequence_SET_ITEM(r, i + 2, ZvLong_FromLong(ints[i]));
    if (ZvErr_Occurred()) return nullptr;
    // Both "N" values give their reference to the tuple. release() keeps the Ref from dropping the
    // record a second time.
    return Zv_BuildValue("NiN", ZvLong_FromLong(pid), status, result.release());
}

ZvObject* posix_wait3(ZvObject*, ZvObject* args) {
    int options;
    if (!ZvArg_ParseTuple(args, "i:wait3", &options)) return nullptr;
    struct rusage ru;
    int status = 0;
    pid_t pid;
    {
        NoGil g;
        pid = wait3(&status, options, &ru);
    }
    return wait_helper(pid, status, &ru);
}

ZvObject* posix_wait4(ZvObject*, ZvObject* args) {
    int pid, options;
    if (!ZvArg_ParseTuple(args, "ii:wait4", &pid, &options)) return nullptr;
    struct rusage ru;
    int status = 0;
    pid_t r;
    {
        NoGil g;
        r = wait4(pid, &status, options, &ru);
    }
    return wait_helper(r, status, &ru);
}

ZvObject* posix_getsid(ZvObject*, ZvObject* args) {
    int pid;
    if (!ZvArg_ParseTuple(args, "i:getsid", &pid)) return nullptr;
    pid_t r = getsid(pid);
    if (r < 0) return posix_error();
    return ZvLong_FromLong(r);
}

ZvObject* posix_setsid(ZvObject*, ZvObject*) {
    if (setsid() < 0) return posix_error();
    return none();
}

ZvObject* posix_setpgid(ZvObject*, ZvObject* args) {
    int pid, pgrp;
    if (!ZvArg_ParseTuple(args, "ii:setpgid", &pid, &pgrp)) return nullptr;
    if (setpgid(pid, pgrp) < 0) return posix_error();
    return none();
}

ZvObject* posix_abort(ZvObject*, ZvObject*) {
    abort();
    // abort does not return, so this line is a last resort that stops the process with a message.
    // It also ends a function that has no value to return.
    Zv_FatalError("abort() called from Zelvan code didn't abort!");
}

// The wait-status tests.
template <bool (*Test)(int)>
ZvObject* status_test(ZvObject* args, const char* format) {
    int status;
    if (!ZvArg_ParseTuple(args, format, &status)) return nullptr;
    return ZvBool_FromLong(Test(status));
}
// The wait-status tests are macros and cannot be template arguments, so small functions wrap them.
// The return type also reduces a result such as 0x80 to a plain true: on Linux, status 139 is
// signal 11 with the core flag 128 added.
bool t_coredump(int s) { return WCOREDUMP(s); }
bool t_continued(int s) { return WIFCONTINUED(s); }
bool t_stopped(int s) { return WIFSTOPPED(s); }
bool t_signaled(int s) { return WIFSIGNALED(s); }
bool t_exited(int s) { return WIFEXITED(s); }
ZvObject* posix_WCOREDUMP(ZvObject*, ZvObject* a) { return status_test<t_coredump>(a, "i:WCOREDUMP"); }
ZvObject* posix_WIFCONTINUED(ZvObject*, ZvObject* a) { return status_test<t_continued>(a, "i:WCONTINUED"); }
ZvObject* posix_WIFSTOPPED(ZvObject*, ZvObject* a) { return status_test<t_stopped>(a, "i:WIFSTOPPED"); }
ZvObject* posix_WIFSIGNALED(ZvObject*, ZvObject* a) { return status_test<t_signaled>(a, "i:WIFSIGNALED"); }
ZvObject* posix_WIFEXITED(ZvObject*, ZvObject* a) { return status_test<t_exited>(a, "i:WIFEXITED"); }

// The number means something just when the matching test holds, for example WEXITSTATUS after
// WIFEXITED. No check is made here. On Linux a status of 768 yields the exit code 3.
template <int (*Get)(int)>
ZvObject* status_value(ZvObject* args, const char* format) {
    int status;
    if (!ZvArg_ParseTuple(args, format, &status)) return nullptr;
    return ZvLong_FromLong(Get(status));
}
int v_exitstatus(int s) { return WEXITSTATUS(s); }
int v_termsig(int s) { return WTERMSIG(s); }
int v_stopsig(int s) { return WSTOPSIG(s); }
ZvObject* posix_WEXITSTATUS(ZvObject*, ZvObject* a) { return status_value<v_exitstatus>(a, "i:WEXITSTATUS"); }
ZvObject* posix_WTERMSIG(ZvObject*, ZvObject* a) { return status_value<v_termsig>(a, "i:WTERMSIG"); }
ZvObject* posix_WSTOPSIG(ZvObject*, ZvObject* a) { return status_value<v_stopsig>(a, "i:WSTOPSIG"); }

// ---- Descriptors -----------------------------------------------------------------------

ZvObject* posix_open(ZvObject*, ZvObject* args) {
    Path p;
    // The system uses mode when the call creates a file, and the process umask is then applied to
    // it.
    int flag, mode = 0777;
    if (!ZvArg_ParseTuple(args, "O&i|i", ZvUnicodeUCS2_FSConverter, &p.obj, &flag, &mode)) return nullptr;
    p.take();
    int fd;
    {
        NoGil g;
        fd = open(p.c, flag, mode);
    }
    if (fd < 0) return posix_error_with_filename(p.c);
    return ZvLong_FromLong(fd);
}

ZvObject* posix_close(ZvObject*, ZvObject* args) {
    int fd;
    if (!ZvArg_ParseTuple(args, "i:close", &fd)) return nullptr;
    int res;
    {
        NoGil g;
        res = close(fd);
    }
    if (res < 0) return posix_error();
    return none();
}

ZvObject* posix_closerange(ZvObject*, ZvObject* args) {
    int lo, hi;
    if (!ZvArg_ParseTuple(args, "ii:closerange", &lo, &hi)) return nullptr;
    {
        NoGil g;
        // The whole range is closed under a single release of the lock. With lo 3 and hi 6 this
        // closes 3, 4 and 5; an empty or reversed range closes nothing. Numbers that are not open
        // just make close fail, and that is ignored.
        for (int i = lo; i < hi; ++i) close(i);
    }
    return none();
}

ZvObject* posix_dup(ZvObject*, ZvObject* args) {
    int fd;
    if (!ZvArg_ParseTuple(args, "i:dup", &fd)) return nullptr;
    int r;
    {
        NoGil g;
        r = dup(fd);
    }
    if (r < 0) return posix_error();
    return ZvLong_FromLong(r);
}

ZvObject* posix_dup2(ZvObject*, ZvObject* args) {
    int fd, fd2;
    if (!ZvArg_ParseTuple(args, "ii:dup2", &fd, &fd2)) return nullptr;
    int r;
    {
        NoGil g;
        r = dup2(fd, fd2);
    }
    if (r < 0) return posix_error();
    // On success the new descriptor is the number that the caller passed in, so there is nothing
    // to report.
    return none();
}

ZvObject* posix_lseek(ZvObject*, ZvObject* args) {
    int fd, how;
    ZvObject* posobj;
    if (!ZvArg_ParseTuple(args, "iOi:lseek", &fd, &posobj, &how)) return nullptr;
    // The values 0, 1 and 2 are accepted whatever numbers the platform gives its SEEK constants.
    // Another value is passed on for the system to accept or refuse.
    switch (how) {
    case 0: how = SEEK_SET; break;
    case 1: how = SEEK_CUR; break;
    case 2: how = SEEK_END; break;
    default: break;
    }
    long pos = ZvLong_AsLong(posobj);
    // -1 is a valid offset, so the pending exception is tested and not the value.
    if (ZvErr_Occurred()) return nullptr;
    off_t res;
    {
        NoGil g;
        res = lseek(fd, static_cast<off_t>(pos), how);
    }
    if (res < 0) return posix_error();
    return ZvLong_FromLongLong(static_cast<long long>(res));
}

ZvObject* posix_read(ZvObject*, ZvObject* args) {
    int fd, size;
    if (!ZvArg_ParseTuple(args, "ii:read", &fd, &size)) return nullptr;
    // The cast to size_t further down would turn a negative size into a huge one. It is refused
    // here with the OSError that the system gives for an invalid argument.
    if (size < 0) {
        errno = EINVAL;
        return posix_error();
    }
    // The data is read straight into a new bytes object. Nothing else refers to it yet, so its
    // buffer can be filled while the lock is released.
    ZvObject* buffer = ZvBytes_FromStringAndSize(nullptr, size);
    if (!buffer) return nullptr;
    ssize_t n;
    {
        NoGil g;
        n = read(fd, ZvBytes_AS_STRING(buffer), static_cast<size_t>(size));
    }
    if (n < 0) {
        Zv_DECREF(buffer);
        return posix_error();
    }
    // A short read, including 0 bytes at the end of the file, cuts the object to what was
    // received. The variable is passed by address because resizing may put another object in its
    // place.
    if (n != size) _ZvBytes_Resize(&buffer, n);
    return buffer;
}

ZvObject* posix_write(ZvObject*, ZvObject* args) {
    int fd;
    ZvBufferView view;
    // "y*" places a hold on the caller's buffer, so that the data stays where it is while the lock
    // is released during the write.
    if (!ZvArg_ParseTuple(args, "iy*:write", &fd, &view)) return nullptr;
    ssize_t n;
    {
        NoGil g;
        n = write(fd, view.data, static_cast<size_t>(view.length));
    }
    // The hold has to end whether or not the write succeeded, so this stands before the error
    // check.
    ZvBuffer_Release(&view);
    if (n < 0) return posix_error();
    // The count may be smaller than the length that was given. There is no retry, and the caller
    // has to write the rest.
    return ZvLong_FromLongLong(static_cast<long long>(n));
}

ZvObject* posix_fstat(ZvObject*, ZvObject* args) {
    int fd;
    if (!ZvArg_ParseTuple(args, "i:fstat", &fd)) return nullptr;
    struct stat st;
    int res;
    {
        NoGil g;
        res = fstat(fd, &st);
    }
    if (res != 0) return posix_error();
    return zvstat_fromstructstat(&st);
}

ZvObject* posix_fstatvfs(ZvObject*, ZvObject* args) {
    int fd;
    if (!ZvArg_ParseTuple(args, "i:fstatvfs", &fd)) return nullptr;
    struct statvfs st;
    int res;
    {
        NoGil g;
        res = fstatvfs(fd, &st);
    }
    if (res != 0) return posix_error();
    return zvstatvfs_fromstructstatvfs(&st);
}

ZvObject* posix_ftruncate(ZvObject*, ZvObject* args) {
    int fd;
    ZvObject* lenobj;
    if (!ZvArg_ParseTuple(args, "iO:ftruncate", &fd, &lenobj)) return nullptr;
    long length = ZvLong_AsLong(lenobj);
    // As in posix_lseek, a conversion that yields -1 need not be a failure, so the pending
    // exception decides. A negative length is left for ftruncate to refuse.
    if (ZvErr_Occurred()) return nullptr;
    int res;
    {
        NoGil g;
        res = ftruncate(fd, static_cast<off_t>(length));
    }
    if (res < 0) return posix_error();
    return none();
}

ZvObject* posix_fchmod(ZvObject*, ZvObject* args) {
    int fd, mode;
    if (!ZvArg_ParseTuple(args, "ii:fchmod", &fd, &mode)) return nullptr;
    int res;
    {
        NoGil g;
        res = fchmod(fd, static_cast<mode_t>(mode));
    }
    if (res < 0) return posix_error();
    return none();
}

ZvObject* posix_fchown(ZvObject*, ZvObject* args) {
    int fd;
    long uid, gid;
    if (!ZvArg_ParseTuple(args, "ill:chown", &fd, &uid, &gid)) return nullptr;
    int res;
    {
        NoGil g;
        res = fchown(fd, static_cast<uid_t>(uid), static_cast<gid_t>(gid));
    }
    if (res < 0) return posix_error();
    return none();
}

// These three are registered with METH_ONE_ARG, so posix_fildes receives the object itself and
// there is no tuple to parse.
ZvObject* posix_fchdir(ZvObject*, ZvObject* arg) { return posix_fildes(arg, fchdir); }
ZvObject* posix_fsync(ZvObject*, ZvObject* arg) { return posix_fildes(arg, fsync); }
ZvObject* posix_fdatasync(ZvObject*, ZvObject* arg) { return posix_fildes(arg, fdatasync); }

ZvObject* posix_isatty(ZvObject*, ZvObject* args) {
    int fd;
    if (!ZvArg_ParseTuple(args, "i:isatty", &fd)) return nullptr;
    // An invalid descriptor also gives False, since isatty returns 0 for it and errno is not
    // examined.
    return ZvBool_FromLong(isatty(fd));
}

ZvObject* posix_pipe(ZvObject*, ZvObject*) {
    int fds[2];
    int res;
    {
        NoGil g;
        res = pipe(fds);
    }
    if (res != 0) return posix_error();
    return Zv_BuildValue("(ii)", fds[0], fds[1]);
}

ZvObject* posix_ttyname(ZvObject*, ZvObject* args) {
    int fd;
    if (!ZvArg_ParseTuple(args, "i:ttyname", &fd)) return nullptr;
    // The name may lie in storage that the library reuses on the next call. The lock stays held
    // until the text has been turned into a string object.
    char* name = ttyname(fd);
    if (!name) return posix_error();
    return ZvUnicodeUCS2_FromString(name);
}

ZvObject* posix_ctermid(ZvObject*, ZvObject*) {
    // L_ctermid is the size that the C library guarantees to be enough for the name with its
    // terminator.
    char buffer[L_ctermid];
    char* ret = ctermid(buffer);
    if (!ret) return posix_error();
    return ZvUnicodeUCS2_FromString(buffer);
}

ZvObject* posix_tcgetpgrp(ZvObject*, ZvObject* args) {
    int fd;
    if (!ZvArg_ParseTuple(args, "i:tcgetpgrp", &fd)) return nullptr;
    pid_t pgid = tcgetpgrp(fd);
    if (pgid < 0) return posix_error();
    return ZvLong_FromLong(pgid);
}

ZvObject* posix_tcsetpgrp(ZvObject*, ZvObject* args) {
    int fd, pgid;
    if (!ZvArg_ParseTuple(args, "ii:tcsetpgrp", &fd, &pgid)) return nullptr;
    if (tcsetpgrp(fd, pgid) < 0) return posix_error();
    return none();
}

// A master and slave pseudo-terminal pair through the POSIX calls.
ZvObject* posix_openpty(ZvObject*, ZvObject*) {
    // O_NOCTTY, used for both ends, keeps the new terminal from becoming the controlling terminal
    // of this process.
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) return posix_error();
    // grantpt may start a helper process and wait for it, and its behaviour is unspecified while a
    // SIGCHLD handler is installed. The default action is therefore set for this step, and the
    // saved handler is put back on both ways out.
    ZvOS_sighandler_t sig_saved = ZvOS_setsig(SIGCHLD, SIG_DFL);
    // The slave side cannot be opened until its access rights are set and the pair is unlocked, in
    // this order.
    if (grantpt(master) < 0 || unlockpt(master) < 0) {
        // Putting the handler back and closing the descriptor may both change errno, so the cause
        // of the failure is saved first.
        int saved = errno;
        ZvOS_setsig(SIGCHLD, sig_saved);
        close(master);
        errno = saved;
        return posix_error();
    }
    ZvOS_setsig(SIGCHLD, sig_saved);
    char* slave_name = ptsname(master);
    if (!slave_name) {
        int saved = errno;
        close(master);
        errno = saved;
        return posix_error();
    }
    // slave_name may be shared library storage, so it is used at once with the lock held. If this
    // open fails, the master has to be closed, or its descriptor would be lost to the caller.
    int slave = open(slave_name, O_RDWR | O_NOCTTY);
    if (slave < 0) {
        int saved = errno;
        close(master);
        errno = saved;
        return posix_error();
    }
    return Zv_BuildValue("(ii)", master, slave);
}

ZvObject* posix_device_encoding(ZvObject*, ZvObject* args) {
    int fd;
    if (!ZvArg_ParseTuple(args, "i:device_encoding", &fd)) return nullptr;
    if (isatty(fd)) {
        // The encoding is that of the current locale; the terminal itself is not asked. The
        // descriptor just decides whether the answer applies, and a descriptor that is no terminal
        // or an empty name leads to None.
        const char* codeset = nl_langinfo(CODESET);
        if (codeset && codeset[0] != 0) return ZvUnicodeUCS2_FromString(codeset);
    }
    return none();
}

ZvObject* posix_uname(ZvObject*, ZvObject*) {
    struct utsname u;
    int res;
    {
        NoGil g;
        res = uname(&u);
    }
    if (res < 0) return posix_error();
    return Zv_BuildValue("(sssss)", u.sysname, u.nodename, u.release, u.version, u.machine);
}

ZvObject* posix_strerror(ZvObject*, ZvObject* args) {
    int code;
    if (!ZvArg_ParseTuple(args, "i:strerror", &code)) return nullptr;
    char* message = strerror(code);
    if (!message) {
        ZvErr_SetString(ZvExc_ValueError, "strerror() argument out of range");
        return nullptr;
    }
    return ZvUnicodeUCS2_FromString(message);
}

ZvObject* posix_getloadavg(ZvObject*, ZvObject*) {
    double loadavg[3];
    // Fewer than three samples counts as a failure, so the caller gets the full triple or an
    // exception. The message is fixed because errno need not say anything about this call.
    if (getloadavg(loadavg, 3) != 3) {
        ZvErr_SetString(ZvExc_OSError, "Load averages are unobtainable");
        return nullptr;
    }
    return Zv_BuildValue("ddd", loadavg[0], loadavg[1], loadavg[2]);
}

ZvObject* posix_major(ZvObject*, ZvObject* args) {
    int device;
    if (!ZvArg_ParseTuple(args, "i:major", &device)) return nullptr;
    // Going through unsigned int first prevents sign extension when the number is widened to
    // dev_t: -1 becomes 4294967295 and not a value with all high bits set. posix_minor does the
    // same.
    return ZvLong_FromLong(static_cast<long>(major(static_cast<dev_t>(static_cast<unsigned int>(device)))));
}

ZvObject* posix_minor(ZvObject*, ZvObject* args) {
    int device;
    if (!ZvArg_ParseTuple(args, "i:minor", &device)) return nullptr;
    return ZvLong_FromLong(static_cast<long>(minor(static_cast<dev_t>(static_cast<unsigned int>(device)))));
}

ZvObject* posix_makedev(ZvObject*, ZvObject* args) {
    int ma, mi;
    if (!ZvArg_ParseTuple(args, "ii:makedev", &ma, &mi)) return nullptr;
    return ZvLong_FromUnsignedLongLong(static_cast<unsigned long long>(makedev(ma, mi)));
}

// ---- System configuration --------------------------------------------------------------

struct ConstDef {
    // One row of the searched name tables and also of posix_ins. That list is just walked from
    // start to end during initialisation, so its order does not matter.
    const char* name;
    long value;
};

// The name tables of pathconf, confstr and sysconf, each written in strcmp order of its
// names: conv_confname searches them by halves, and the compiler checks the order.
constexpr ConstDef posix_constants_pathconf[] = {
#include "posix_pathconf.inc"
};
constexpr ConstDef posix_constants_confstr[] = {
#include "posix_confstr.inc"
};
constexpr ConstDef posix_constants_sysconf[] = {
#include "posix_sysconf.inc"
};

// Takes the length from the array's type. conv_confname sees the tables as bare pointers, and this
// way the count that goes with them cannot drift from their contents.
template <size_t N>
constexpr size_t rows(const ConstDef (&)[N]) {
    return N;
}

// Compares neighbours up to their first difference, as strcmp would, but at compile time. "AB"
// before "ABC" stops with the terminator against 'C' and passes. Two equal names stop with 0
// against 0 and fail, so duplicates are refused too.
template <size_t N>
constexpr bool names_ascend(const ConstDef (&table)[N]) {
    for (size_t i = 1; i < N; ++i) {
        const char* a = table[i - 1].name;
        const char* b = table[i].name;
        while (*a && *a == *b) ++a, ++b;
        // strcmp compares characters as unsigned, and this check has to use the same order as the
        // search that relies on it.
        if (static_cast<unsigned char>(*a) >= static_cast<unsigned char>(*b)) return false;
    }
    return true;
}
// In a table out of order the search would miss names that are present, so the build stops here
// instead.
static_assert(names_ascend(posix_constants_pathconf) && names_ascend(posix_constants_confstr) &&
              names_ascend(posix_constants_sysconf));

// Follows the rule for "O&" converters: 1 for success, 0 with an exception set. An integer skips
// the table, so a constant that has no name here can still be queried, and the system call decides
// whether it is valid.
int conv_confname(ZvObject* arg, int* valuep, const ConstDef* table, size_t tablesize) {
    if (ZvLong_Check(arg)) {
        long v = ZvLong_AsLong(arg);
        if (v == -1 && ZvErr_Occurred()) return 0;
        *valuep = static_cast<int>(v);
        return 1;
    }
    if (!ZvUnicode_Check(arg)) {
        ZvErr_SetString(ZvExc_TypeError, "configuration names must be strings or integers");
        return 0;
    }
    const char* confname = _ZvUnicode_AsString(arg);
    if (!confname) return 0;
    size_t lo = 0, hi = tablesize;
    while (lo < hi) {
        // The name can lie just in [lo, hi). With five rows the first probe is row 2, and the
        // search goes on in [0, 2) or [3, 5). When the range is empty, the name is unknown.
        size_t mid = (lo + hi) / 2;
        int cmp = std::strcmp(confname, table[mid].name);
        if (cmp < 0)
            hi = mid;
        else if (cmp > 0)
            lo = mid + 1;
        else {
            *valuep = static_cast<int>(table[mid].value);
            return 1;
        }
    }
    ZvErr_SetString(ZvExc_ValueError, "unrecognized configuration name");
    return 0;
}

// The three adapters bind one table each to the signature that the argument parser calls. p is the
// address of the caller's int, given after the converter in the parse call.
int conv_pathconf_confname(ZvObject* arg, void* p) {
    return conv_confname(arg, static_cast<int*>(p), posix_constants_pathconf, rows(posix_constants_pathconf));
}
int conv_confstr_confname(ZvObject* arg, void* p) {
    return conv_confname(arg, static_cast<int*>(p), posix_constants_confstr, rows(posix_constants_confstr));
}
int conv_sysconf_confname(ZvObject* arg, void* p) {
    return conv_confname(arg, static_cast<int*>(p), posix_constants_sysconf, rows(posix_constants_sysconf));
}

ZvObject* posix_fpathconf(ZvObject*, ZvObject* args) {
    int fd, name;
    if (!ZvArg_ParseTuple(args, "iO&:fpathconf", &fd, conv_pathconf_confname, &name)) return nullptr;
    // A result of -1 with errno untouched means that there is no fixed limit, and it is returned
    // as a value. Clearing errno first is what separates this from a failure; posix_pathconf and
    // posix_sysconf work the same way.
    errno = 0;
    long limit = fpathconf(fd, name);
    if (limit == -1 && errno != 0) return posix_error();
    return ZvLong_FromLong(limit);
}

ZvObject* posix_pathconf(ZvObject*, ZvObject* args) {
    const char* path;
    int name;
    if (!ZvArg_ParseTuple(args, "sO&:pathconf", &path, conv_pathconf_confname, &name)) return nullptr;
    errno = 0;
    long limit = pathconf(path, name);
    if (limit == -1 && errno != 0) {
        // EINVAL can refer to the requested name and not to the path, so the path is left out of
        // that exception.
        if (errno == EINVAL) return posix_error();
        return posix_error_with_filename(path);
    }
    return ZvLong_FromLong(limit);
}

ZvObject* posix_confstr(ZvObject*, ZvObject* args) {
    int name;
    if (!ZvArg_ParseTuple(args, "O&:confstr", conv_confstr_confname, &name)) return nullptr;
    char buffer[256];
    errno = 0;
    // len is the size that the value needs, terminator included, even if the buffer is smaller.
    // For "abc" it is 4, and len - 1 = 3 characters are taken.
    size_t len = confstr(name, buffer, sizeof(buffer));
    if (len == 0) {
        // Zero with errno still clear means that the variable is known but has no value, which is
        // reported as None.
        if (errno) return posix_error();
        return none();
    }
    if (len < sizeof(buffer)) return ZvUnicodeUCS2_FromStringAndSize(buffer, static_cast<Zv_ssize_t>(len - 1));
    // When the value and its terminator need 256 bytes or more, it is fetched again into a block
    // of the size just reported.
    char* big = static_cast<char*>(ZvMem_Malloc(len));
    if (!big) return ZvErr_NoMemory();
    confstr(name, big, len);
    ZvObject* result = ZvUnicodeUCS2_FromStringAndSize(big, static_cast<Zv_ssize_t>(len - 1));
    ZvMem_Free(big);
    return result;
}

ZvObject* posix_sysconf(ZvObject*, ZvObject* args) {
    int name;
    if (!ZvArg_ParseTuple(args, "O&:sysconf", conv_sysconf_confname, &name)) return nullptr;
    errno = 0;
    int value = static_cast<int>(sysconf(name));
    if (value == -1 && errno != 0) return posix_error();
    return ZvLong_FromLong(value);
}

// Publishes one name table as a dictionary on the module, so that scripts can see which names are
// known. On an error the partly filled dictionary is dropped by its Ref.
int setup_confname_table(const ConstDef* table, size_t tablesize, const char* tablename, ZvObject* module) {
    Ref d = Ref::steal(ZvDict_New());
    if (!d) return -1;
    for (size_t i = 0; i < tablesize; ++i) {
        Ref o = Ref::steal(ZvLong_FromLong(table[i].value));
        if (!o || ZvDict_SetItemString(d.get(), table[i].name, o.get()) != 0) return -1;
    }
    // release() gives up the dictionary because the module takes over the reference.
    return ZvModule_AddObject(module, tablename, d.release());
}

int setup_confname_tables(ZvObject* module) {
    if (setup_confname_table(posix_constants_pathconf, rows(posix_constants_pathconf), "pathconf_names", module))
        return -1;
    if (setup_confname_table(posix_constants_confstr, rows(posix_constants_confstr), "confstr_names", module))
        return -1;
    if (setup_confname_table(posix_constants_sysconf, rows(posix_constants_sysconf), "sysconf_names", module))
        return -1;
    return 0;
}

ConstDef posix_ins[] = {
#include "posix_ins.inc"
};

// ---- Module ----------------------------------------------------------------------------

#define POS(name, fn, doc) {name, fn, METH_POSITIONAL, doc}
// Functions registered this way have no arguments to parse, which is why they leave their second
// parameter unnamed.
#define NOA(name, fn, doc) {name, fn, METH_NO_ARGS, doc}
#define ONE(name, fn, doc) {name, fn, METH_ONE_ARG, doc}

// Template functions stand in parentheses, because the comma between their template arguments
// would otherwise split the macro argument. The row of nulls marks the end of the table.
ZvMethodEntry posix_methods[] = {
    POS("access", posix_access, "access(path, mode) -> True if granted, False otherwise\n\n"
                                "Use the real uid/gid to test for access to a path."),
    POS("ttyname", posix_ttyname, "ttyname(fd) -> string\n\nReturn the name of the terminal device connected to fd."),
    POS("chdir", posix_chdir, "chdir(path)\n\nChange the current working directory to the specified path."),
    POS("chmod", posix_chmod, "chmod(path, mode)\n\nChange the access permissions of a file."),
    POS("fchmod", posix_fchmod, "fchmod(fd, mode)\n\nChange the access permissions of the file given by fd."),
    POS("chown", posix_chown, "chown(path, uid, gid)\n\nChange the owner and group id of path."),
    POS("fchown", posix_fchown, "fchown(fd, uid, gid)\n\nChange the owner and group id of the file given by fd."),
    POS("lchown", posix_lchown, "lchown(path, uid, gid)\n\nChange the owner and group id of path, not following links."),
    POS("chroot", posix_chroot, "chroot(path)\n\nChange the root directory of the process to path."),
    NOA("ctermid", posix_ctermid, "ctermid() -> string\n\nReturn the name of the controlling terminal."),
    NOA("getcwd", posix_getcwd, "getcwd() -> path\n\nReturn a string of the current working directory."),
    NOA("getcwdb", posix_getcwdb, "getcwdb() -> path\n\nReturn a bytes string of the current working directory."),
    POS("link", posix_link, "link(src, dst)\n\nCreate a hard link to a file."),
    POS("listdir", posix_listdir, "listdir(path) -> list_of_strings\n\n"
                                  "The names of the entries of the directory, without '.' and '..'."),
    POS("lstat", posix_lstat, "lstat(path) -> stat result\n\nLike stat(path), but do not follow symbolic links."),
    POS("mkdir", posix_mkdir, "mkdir(path [, mode=0777])\n\nCreate a directory."),
    POS("nice", posix_nice, "nice(inc) -> new_priority\n\nDecrease the priority of process by inc and return it."),
    POS("readlink", posix_readlink, "readlink(path) -> path\n\nReturn the path a symbolic link points to."),
    POS("rename", posix_rename, "rename(old, new)\n\nRename a file or directory."),
    POS("rmdir", posix_rmdir, "rmdir(path)\n\nRemove a directory."),
    POS("stat", posix_stat, "stat(path) -> stat result\n\nPerform a stat system call on the given path."),
    POS("stat_float_times", posix_stat_float_times,
        "stat_float_times([newval]) -> oldval\n\n"
        "Whether the named time fields of stat results are floats; with an argument, set it."),
    POS("symlink", posix_symlink, "symlink(src, dst)\n\nCreate a symbolic link pointing to src named dst."),
    POS("system", posix_system, "system(command) -> exit_status\n\nExecute the command (a string) in a subshell."),
    POS("umask", posix_umask, "umask(new_mask) -> old_mask\n\nSet the current numeric umask and return the previous."),
    NOA("uname", posix_uname, "uname() -> (sysname, nodename, release, version, machine)\n\n"
                              "Return a tuple identifying the current operating system."),
    POS("unlink", posix_unlink, "unlink(path)\n\nRemove a file (same as remove(path))."),
    POS("remove", posix_unlink, "remove(path)\n\nRemove a file (same as unlink(path))."),
    POS("utime", posix_utime, "utime(path, (atime, mtime))\nutime(path, None)\n\n"
                              "Set the access and modified time of the file to the given values."),
    NOA("times", posix_times, "times() -> (utime, stime, cutime, cstime, elapsed_time)\n\n"
                              "Return a tuple of floating point numbers indicating process times."),
    POS("_exit", posix__exit, "_exit(status)\n\nExit to the system with specified status, without normal exit processing."),
    POS("execv", posix_execv, "execv(path, args)\n\nExecute an executable path with arguments, replacing the current process."),
    POS("execve", posix_execve, "execve(path, args, env)\n\n"
                                "Execute a path with arguments and environment, replacing the current process."),
    NOA("fork", posix_fork, "fork() -> pid\n\nFork a child process. Return 0 to child process and PID of child to parent."),
    NOA("openpty", posix_openpty, "openpty() -> (master_fd, slave_fd)\n\nOpen a pseudo-terminal."),
    NOA("getegid", (get_id<gid_t, getegid>), "getegid() -> egid\n\nReturn the current process's effective group id."),
    NOA("geteuid", (get_id<uid_t, geteuid>), "geteuid() -> euid\n\nReturn the current process's effective user id."),
    NOA("getgid", (get_id<gid_t, getgid>), "getgid() -> gid\n\nReturn the current process's group id."),
    NOA("getgroups", posix_getgroups, "getgroups() -> list of group IDs\n\n"
                                      "Return list of supplemental group IDs for the process."),
    NOA("getpid", (get_id<pid_t, getpid>), "getpid() -> pid\n\nReturn the current process id"),
    NOA("getpgrp", (get_id<pid_t, getpgrp>), "getpgrp() -> pgrp\n\nReturn the current process group id."),
    NOA("getppid", (get_id<pid_t, getppid>), "getppid() -> ppid\n\nReturn the parent's process id."),
    NOA("getuid", (get_id<uid_t, getuid>), "getuid() -> uid\n\nReturn the current process's user id."),
    NOA("getlogin", posix_getlogin, "getlogin() -> string\n\nReturn the actual login name."),
    POS("kill", posix_kill, "kill(pid, sig)\n\nKill a process with a signal."),
    POS("killpg", posix_killpg, "killpg(pgid, sig)\n\nKill a process group with a signal."),
    POS("setuid", (set_one_id<do_setuid, true>), "setuid(uid)\n\nSet the current process's user id."),
    POS("seteuid", posix_seteuid, "seteuid(uid)\n\nSet the current process's effective user id."),
    POS("setegid", posix_setegid, "setegid(gid)\n\nSet the current process's effective group id."),
    POS("setreuid", (set_two_ids<do_setreuid, true>),
        "setreuid(ruid, euid)\n\nSet the current process's real and effective user ids."),
    POS("setregid", (set_two_ids<do_setregid, false>),
        "setregid(rgid, egid)\n\nSet the current process's real and effective group ids."),
    POS("setgid", (set_one_id<do_setgid, false>), "setgid(gid)\n\nSet the current process's group id."),
    ONE("setgroups", posix_setgroups, "setgroups(list)\n\nSet the groups of the current process to list."),
    POS("getpgid", posix_getpgid, "getpgid(pid) -> pgid\n\nCall the system call getpgid()."),
    NOA("setpgrp", posix_setpgrp, "setpgrp()\n\nMake this process a session leader."),
    NOA("wait", posix_wait, "wait() -> (pid, status)\n\nWait for completion of a child process."),
    POS("wait3", posix_wait3, "wait3(options) -> (pid, status, rusage)\n\nWait for completion of a child process."),
    POS("wait4", posix_wait4, "wait4(pid, options) -> (pid, status, rusage)\n\n"
                              "Wait for completion of a given child process."),
    POS("waitpid", posix_waitpid, "waitpid(pid, options) -> (pid, status)\n\n"
                                  "Wait for completion of a given child process."),
    POS("getsid", posix_getsid, "getsid(pid) -> sid\n\nCall the system call getsid()."),
    NOA("setsid", posix_setsid, "setsid()\n\nCall the system call setsid()."),
    POS("setpgid", posix_setpgid, "setpgid(pid, pgrp)\n\nCall the system call setpgid()."),
    POS("tcgetpgrp", posix_tcgetpgrp, "tcgetpgrp(fd) -> pgid\n\n"
                                      "Return the process group associated with the terminal given by a fd."),
    POS("tcsetpgrp", posix_tcsetpgrp, "tcsetpgrp(fd, pgid)\n\n"
                                      "Set the process group associated with the terminal given by a fd."),
    POS("open", posix_open, "open(filename, flag [, mode=0777]) -> fd\n\nOpen a file (for low level IO)."),
    POS("close", posix_close, "close(fd)\n\nClose a file descriptor (for low level IO)."),
    POS("closerange", posix_closerange, "closerange(fd_low, fd_high)\n\n"
                                        "Closes all file descriptors in [fd_low, fd_high), ignoring errors."),
    POS("device_encoding", posix_device_encoding,
        "device_encoding(fd) -> str\n\nThe encoding of the terminal fd is connected to, or None."),
    POS("dup", posix_dup, "dup(fd) -> fd2\n\nReturn a duplicate of a file descriptor."),
    POS("dup2", posix_dup2, "dup2(old_fd, new_fd)\n\nDuplicate file descriptor."),
    POS("lseek", posix_lseek, "lseek(fd, pos, how) -> newpos\n\nSet the current position of a file descriptor."),
    POS("read", posix_read, "read(fd, buffersize) -> string\n\nRead a file descriptor."),
    POS("write", posix_write, "write(fd, string) -> byteswritten\n\nWrite a string to a file descriptor."),
    POS("fstat", posix_fstat, "fstat(fd) -> stat result\n\nLike stat(), but for an open file descriptor."),
    POS("isatty", posix_isatty, "isatty(fd) -> bool\n\nReturn True if the file descriptor is a terminal."),
    NOA("pipe", posix_pipe, "pipe() -> (read_end, write_end)\n\nCreate a pipe."),
    POS("mkfifo", posix_mkfifo, "mkfifo(filename [, mode=0666])\n\nCreate a FIFO (a POSIX named pipe)."),
    POS("major", posix_major, "major(device) -> major number\nExtracts a device major number from a raw device number."),
    POS("minor", posix_minor, "minor(device) -> minor number\nExtracts a device minor number from a raw device number."),
    POS("makedev", posix_makedev, "makedev(major, minor) -> device number\n"
                                  "Composes a raw device number from the major and minor device numbers."),
    POS("ftruncate", posix_ftruncate, "ftruncate(fd, length)\n\nTruncate a file to a specified length."),
    POS("putenv", posix_putenv, "putenv(key, value)\n\nChange or add an environment variable."),
    POS("unsetenv", posix_unsetenv, "unsetenv(key)\n\nDelete an environment variable."),
    POS("strerror", posix_strerror, "strerror(code) -> string\n\nTranslate an error code to a message string."),
    ONE("fchdir", posix_fchdir, "fchdir(fildes)\n\nChange to the directory of the given file descriptor."),
    ONE("fsync", posix_fsync, "fsync(fildes)\n\nforce write of file with filedescriptor to disk."),
    ONE("fdatasync", posix_fdatasync, "fdatasync(fildes)\n\nforce write of file with filedescriptor to disk,\n"
                                      "without forcing update of metadata."),
    POS("WCOREDUMP", posix_WCOREDUMP, "WCOREDUMP(status) -> bool\n\nReturn True if the process produced a core dump."),
    POS("WIFCONTINUED", posix_WIFCONTINUED, "WIFCONTINUED(status) -> bool\n\n"
                                            "Return True if the process was continued from a job control stop."),
    POS("WIFSTOPPED", posix_WIFSTOPPED, "WIFSTOPPED(status) -> bool\n\nReturn True if the process has been stopped."),
    POS("WIFSIGNALED", posix_WIFSIGNALED, "WIFSIGNALED(status) -> bool\n\n"
                                          "Return True if the process exited due to a signal."),
    POS("WIFEXITED", posix_WIFEXITED, "WIFEXITED(status) -> bool\n\n"
                                      "Return true if the process exited using the exit() system call."),
    POS("WEXITSTATUS", posix_WEXITSTATUS, "WEXITSTATUS(status) -> integer\n\n"
                                          "Return the process return code from 'status'."),
    POS("WTERMSIG", posix_WTERMSIG, "WTERMSIG(status) -> integer\n\n"
                                    "Return the signal that terminated the process that provided the 'status' value."),
    POS("WSTOPSIG", posix_WSTOPSIG, "WSTOPSIG(status) -> integer\n\n"
                                    "Return the signal that stopped the process that provided the 'status' value."),
    POS("fstatvfs", posix_fstatvfs, "fstatvfs(fd) -> statvfs result\n\n"
                                    "Perform an fstatvfs system call on the given fd."),
    POS("statvfs", posix_statvfs, "statvfs(path) -> statvfs result\n\n"
                                  "Perform a statvfs system call on the given path."),
    POS("confstr", posix_confstr, "confstr(name) -> string\n\n"
                                  "Return a string-valued system configuration variable."),
    POS("sysconf", posix_sysconf, "sysconf(name) -> integer\n\n"
                                  "Return an integer-valued system configuration variable."),
    POS("fpathconf", posix_fpathconf, "fpathconf(fd, name) -> integer\n\n"
                                      "Return the configuration limit name for the file descriptor fd."),
    POS("pathconf", posix_pathconf, "pathconf(path, name) -> integer\n\n"
                                    "Return the configuration limit name for the file or directory path."),
    NOA("abort", posix_abort, "abort() -> does not return!\n\n"
                              "Abort the interpreter immediately, dumping core where the system allows it."),
    NOA("getloadavg", posix_getloadavg, "getloadavg() -> (float, float, float)\n\n"
                                        "Return the number of processes in the system run queue averaged over\n"
                                        "the last 1, 5, and 15 minutes or raises OSError if unavailable."),
    {nullptr, nullptr, 0, nullptr},
};

#undef POS
#undef NOA
#undef ONE

// The size -1 marks a module whose state lives in global variables, here the statics at the top,
// and not in a block belonging to each module object.
ZvModuleDef posixmodule = {
    ZvModuleDefHead_INIT,
    "posix",
    "This module provides access to operating system functionality that is\n"
    "standardized by the C Standard and the POSIX standard (a thinly\n"
    "disguised Unix interface). Refer to the library manual and\n"
    "corresponding Unix manual entries for more information on calls.",
    -1,
    posix_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

int add_type(ZvObject* m, const char* name, ZvTypeInstance* type) {
    // Adding an object to the module consumes a reference. The type is a static object whose count
    // must not fall to zero, so the module is given a reference of its own.
    Zv_INCREF(type);
    return ZvModule_AddObject(m, name, reinterpret_cast<ZvObject*>(type));
}

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_posix(void) {
    // The Ref owns the module until release() at the end, so each early return drops the
    // unfinished module.
    Ref m = Ref::steal(ZvModule_Create2(&posixmodule, ZV_API_VERSION));
    if (!m) return nullptr;
    ZvObject* v = convertenviron();
    if (!v || ZvModule_AddObject(m.get(), "environ", v) != 0) return nullptr;
    for (const ConstDef& c : posix_ins)
        if (ZvModule_AddIntConstant(m.get(), c.name, c.value) != 0) return nullptr;
    if (setup_confname_tables(m.get()) != 0) return nullptr;
    // Adding to the module consumes a reference, and this one is not ours to give away, so another
    // is taken. "error" is the same class as OSError, so either name catches what this module
    // raises.
    Zv_INCREF(ZvExc_OSError);
    ZvModule_AddObject(m.get(), "error", ZvExc_OSError);
    // The dictionary survives a second initialisation, because the C environment may still point
    // into strings that it keeps alive.
    if (!posix_putenv_garbage) posix_putenv_garbage = ZvDict_New();
    // Running this block again would rebuild static types that existing records may already be
    // using.
    if (!initialized) {
        stat_result_desc.name = "posix.stat_result";
        // A null name is also what ends the field table, so these three must be filled in before
        // ZvStructSequence_InitType reads it. Otherwise the table would appear to stop after
        // st_size.
        stat_result_fields[7].name = ZvStructSequence_UnnamedField;
        stat_result_fields[8].name = ZvStructSequence_UnnamedField;
        stat_result_fields[9].name = ZvStructSequence_UnnamedField;
        ZvStructSequence_InitType(&StatResultType, &stat_result_desc);
        if (ZvErr_Occurred()) return nullptr;
        // Saving comes before replacing. In the opposite order structseq_new would point at
        // statresult_new, which would then call itself without end.
        structseq_new = StatResultType.tp_new;
        StatResultType.tp_new = statresult_new;
        statvfs_result_desc.name = "posix.statvfs_result";
        ZvStructSequence_InitType(&StatVFSResultType, &statvfs_result_desc);
        if (ZvErr_Occurred()) return nullptr;
        ticks_per_second = sysconf(_SC_CLK_TCK);
    }
    add_type(m.get(), "stat_result", &StatResultType);
    add_type(m.get(), "statvfs_result", &StatVFSResultType);
    // A module must not be returned with an exception pending, so whatever the two calls above
    // left behind is cleared.
    ZvErr_Clear();
    initialized = 1;
    return m.release();
}
