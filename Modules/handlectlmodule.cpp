// The handlectl module: the descriptor-control call, ioctl, and whole-file and record locks
// built on the descriptor-control call's record locks.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os_support.hpp"
#include "module_constants.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::conv_descriptor;
using zv::Unlocked;

namespace {

// The largest argument that is copied into a local buffer (one more byte holds a NUL).
constexpr Zv_ssize_t kArgMax = 1024;

// The module's own lock operation bits.
constexpr int kLockSh = 1;
constexpr int kLockEx = 2;
constexpr int kLockNb = 4;
constexpr int kLockUn = 8;

// Tries the string form of the argument first and, if that parse fails, the integer form, whose
// message is the one the caller sees. The descriptor is converted anew in each parse, so an
// object's fileno() may run twice.
ZvObject* handlectl_handlectl(ZvObject*, ZvObject* args) {
    int fd, code;
    const char* str;
    int len;
    if (ZvArg_ParseTuple(args, "O&is#:handlectl", conv_descriptor, &fd, &code, &str, &len)) {
        // The call works on a copy: the argument's own bytes must not change, and the copy stays
        // valid while other threads run. At the limit of 1024 bytes the NUL goes to buf[1024], the
        // last element.
        char buf[kArgMax + 1];
        if (len > kArgMax) {
            ZvErr_SetString(ZvExc_ValueError, "handlectl string arg too long");
            return nullptr;
        }
        std::memcpy(buf, str, static_cast<size_t>(len));
        buf[len] = '\0';
        int ret;
        {
            Unlocked unlocked;
            ret = fcntl(fd, code, buf);
        }
        if (ret < 0) return ZvErr_SetFromErrno(ZvExc_IOError);
        // Returns as many bytes as came in, without the added NUL; whatever the call wrote past
        // len is not returned.
        return ZvBytes_FromStringAndSize(buf, len);
    }
    ZvErr_Clear();
    // Stays 0 when the third argument is absent, so commands that take no argument can be called
    // with two.
    long arg = 0;
    if (!ZvArg_ParseTuple(args,
                          "O&i|l;handlectl requires a file or file descriptor,"
                          " an integer and optionally a third integer or a string",
                          conv_descriptor, &fd, &code, &arg))
        return nullptr;
    int ret;
    {
        Unlocked unlocked;
        ret = fcntl(fd, code, arg);
    }
    if (ret < 0) return ZvErr_SetFromErrno(ZvExc_IOError);
    return ZvLong_FromLong(ret);
}

// The argument decides the form, tried in this order: writable buffer, read-only buffer, integer.
// The order matters, since a writable buffer would also match the second form and then would not
// be changed in place. Each failed parse has its error cleared before the next one, and the last
// parse's message is the one reported.
ZvObject* handlectl_ioctl(ZvObject*, ZvObject* args) {
    int fd;
    unsigned int code;
    ZvBufferView view;
    // Applies only to the writable form, the only one that parses a flag; left out, it means the
    // caller's buffer is changed.
    int mutate = 1;
    char buf[kArgMax + 1];
    if (ZvArg_ParseTuple(args, "O&Iw*|i:ioctl", conv_descriptor, &fd, &code, &view, &mutate)) {
        char* data = static_cast<char*>(view.data);
        Zv_ssize_t len = view.length;
        int ret;
        if (mutate) {
            // Up to 1024 bytes go through buf, which allows other threads to run during the call;
            // 1025 or more no longer fit and are passed in place, without an added NUL.
            if (len <= kArgMax) {
                std::memcpy(buf, data, static_cast<size_t>(len));
                buf[len] = '\0';
                {
                    Unlocked unlocked;
                    ret = ioctl(fd, code, buf);
                }
                // The call may have written into the copy: hand its bytes back.
                std::memcpy(data, buf, static_cast<size_t>(len));
            } else {
                // A larger buffer is the object's own memory: the lock stays held.
                ret = ioctl(fd, code, data);
            }
            // Released only after the bytes are copied back, because data points into the view.
            ZvBuffer_Release(&view);
            if (ret < 0) return ZvErr_SetFromErrno(ZvExc_IOError);
            return ZvLong_FromLong(ret);
        }
        if (len > kArgMax) {
            ZvBuffer_Release(&view);
            ZvErr_SetString(ZvExc_ValueError, "ioctl string arg too long");
            return nullptr;
        }
        std::memcpy(buf, data, static_cast<size_t>(len));
        buf[len] = '\0';
        // The copy is complete, so the view is given up before the call, and the result is built
        // from buf alone.
        ZvBuffer_Release(&view);
        {
            Unlocked unlocked;
            ret = ioctl(fd, code, buf);
        }
        if (ret < 0) return ZvErr_SetFromErrno(ZvExc_IOError);
        return ZvBytes_FromStringAndSize(buf, len);
    }
    ZvErr_Clear();
    if (ZvArg_ParseTuple(args, "O&Is*:ioctl", conv_descriptor, &fd, &code, &view)) {
        Zv_ssize_t len = view.length;
        if (len > kArgMax) {
            ZvBuffer_Release(&view);
            ZvErr_SetString(ZvExc_ValueError, "ioctl string arg too long");
            return nullptr;
        }
        std::memcpy(buf, view.data, static_cast<size_t>(len));
        buf[len] = '\0';
        ZvBuffer_Release(&view);
        int ret;
        {
            Unlocked unlocked;
            ret = ioctl(fd, code, buf);
        }
        if (ret < 0) return ZvErr_SetFromErrno(ZvExc_IOError);
        return ZvBytes_FromStringAndSize(buf, len);
    }
    // Neither buffer form matched, so the argument is an integer or absent; absent means 0.
    ZvErr_Clear();
    int arg = 0;
    if (!ZvArg_ParseTuple(args,
                          "O&I|i;ioctl requires a file or file descriptor,"
                          " an integer and optionally an integer or buffer argument",
                          conv_descriptor, &fd, &code, &arg))
        return nullptr;
    int ret;
    {
        Unlocked unlocked;
        ret = ioctl(fd, code, arg);
    }
    if (ret < 0) return ZvErr_SetFromErrno(ZvExc_IOError);
    return ZvLong_FromLong(ret);
}

// The record-lock type for a lock operation, or -1 when it has none of the known forms.
int lock_type(int operation) {
    // Unlocking is matched by the exact value 8, while the other two are single bits that may be
    // combined with LOCK_NB: LOCK_EX | LOCK_NB is 6 and gives F_WRLCK. With both lock bits set, 3,
    // the shared lock wins because it is tested first.
    if (operation == kLockUn) return F_UNLCK;
    if (operation & kLockSh) return F_RDLCK;
    if (operation & kLockEx) return F_WRLCK;
    return -1;
}

ZvObject* apply_lock(int fd, int operation, struct flock* l) {
    int ret;
    {
        Unlocked unlocked;
        // F_SETLK fails at once when another process holds a conflicting lock, F_SETLKW waits for
        // it. The wait can be long, which is why other threads are let run meanwhile.
        ret = fcntl(fd, (operation & kLockNb) ? F_SETLK : F_SETLKW, l);
    }
    if (ret < 0) return ZvErr_SetFromErrno(ZvExc_IOError);
    Zv_INCREF(Zv_None);
    return Zv_None;
}

// Despite its name this takes an fcntl record lock, not a flock() one: the lock belongs to the
// process, and closing any of its descriptors for the file drops it. An exclusive lock needs a
// descriptor open for writing.
ZvObject* handlectl_flock(ZvObject*, ZvObject* args) {
    int fd, operation;
    if (!ZvArg_ParseTuple(args, "O&i:flock", conv_descriptor, &fd, &operation)) return nullptr;
    struct flock l = {};
    int type = lock_type(operation);
    if (type < 0) {
        ZvErr_SetString(ZvExc_ValueError, "unrecognized flock argument");
        return nullptr;
    }
    l.l_type = static_cast<short>(type);
    l.l_whence = SEEK_SET;
    l.l_start = 0;
    // A length of 0 reaches to the end of the file however far it grows, so start 0 and length 0
    // cover the whole file.
    l.l_len = 0;
    return apply_lock(fd, operation, &l);
}

ZvObject* handlectl_lockf(ZvObject*, ZvObject* args) {
    int fd, operation, whence = 0;
    ZvObject* lenobj = nullptr;
    ZvObject* startobj = nullptr;
    if (!ZvArg_ParseTuple(args, "O&i|OOi:lockf", conv_descriptor, &fd, &operation, &lenobj, &startobj,
                          &whence))
        return nullptr;
    int type = lock_type(operation);
    if (type < 0) {
        ZvErr_SetString(ZvExc_ValueError, "unrecognized lockf argument");
        return nullptr;
    }
    // Zeroed first, so that omitted arguments mean start 0 and length 0, which lasts to the end of
    // the file. The length comes before the start: lockf(fd, LOCK_EX, 10, 100) locks bytes 100 to
    // 109.
    struct flock l = {};
    l.l_type = static_cast<short>(type);
    if (startobj) {
        long start = ZvLong_AsLong(startobj);
        // -1 can be a real offset, for example relative to the end of the file, so the error state
        // decides.
        if (start == -1 && ZvErr_Occurred()) return nullptr;
        l.l_start = start;
    }
    if (lenobj) {
        long len = ZvLong_AsLong(lenobj);
        if (len == -1 && ZvErr_Occurred()) return nullptr;
        l.l_len = len;
    }
    // Defaults to 0, which is SEEK_SET, so start counts from the beginning of the file unless the
    // caller says otherwise.
    l.l_whence = static_cast<short>(whence);
    return apply_lock(fd, operation, &l);
}

ZvMethodEntry handlectl_methods[] = {
    {"handlectl", handlectl_handlectl, METH_POSITIONAL,
     "handlectl(fd, op[, arg]) -> the descriptor-control call with an integer or a string\n"
     "argument; with a string the (possibly changed) bytes of the argument come back."},
    {"ioctl", handlectl_ioctl, METH_POSITIONAL,
     "ioctl(fd, op[, arg[, mutate_flag]]) -> the ioctl call. A writable buffer is changed in\n"
     "place unless mutate_flag is false; a read-only buffer gives the changed copy as bytes."},
    {"flock", handlectl_flock, METH_POSITIONAL,
     "flock(fd, operation) -> locks or unlocks the whole file with LOCK_SH, LOCK_EX or LOCK_UN\n"
     "(LOCK_NB: fail at once instead of waiting)."},
    {"lockf", handlectl_lockf, METH_POSITIONAL,
     "lockf(fd, operation[, length[, start[, whence]]]) -> a record lock on part of the file."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef handlectl_module = {
    ZvModuleDefHead_INIT,
    "handlectl",
    "Descriptor control: the descriptor-control call, ioctl and file locks. Every function\n"
    "takes a descriptor as an int or as an object with a fileno() method.",
    -1,
    handlectl_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};


// The LOCK_ values are the module's own bits, which lock_type and apply_lock translate; the F_
// values are the system's and go to fcntl unchanged. Changing a LOCK_ constant therefore concerns
// only this module and its callers.
constexpr zv::IntConstant kConstants[] = {
    {"LOCK_SH", kLockSh},
    {"LOCK_EX", kLockEx},
    {"LOCK_NB", kLockNb},
    {"LOCK_UN", kLockUn},
    {"F_DUPFD", F_DUPFD},
    {"F_GETFD", F_GETFD},
    {"F_SETFD", F_SETFD},
    {"F_GETFL", F_GETFL},
    {"F_SETFL", F_SETFL},
    {"F_GETLK", F_GETLK},
    {"F_SETLK", F_SETLK},
    {"F_SETLKW", F_SETLKW},
    {"F_GETOWN", F_GETOWN},
    {"F_SETOWN", F_SETOWN},
    {"F_RDLCK", F_RDLCK},
    {"F_WRLCK", F_WRLCK},
    {"F_UNLCK", F_UNLCK},
    // 64-bit offsets are the only ones here: the large-file commands are the plain ones.
    {"F_GETLK64", F_GETLK},
    {"F_SETLK64", F_SETLK},
    {"F_SETLKW64", F_SETLKW},
    {"FASYNC", FASYNC},
    {"FD_CLOEXEC", FD_CLOEXEC},
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_handlectl(void) {
    ZvObject* m = ZvModule_Create2(&handlectl_module, ZV_API_VERSION);
    if (!m) return nullptr;
    zv::add_int_constants(m, kConstants);
    // A constant that could not be added is left out; the module still works.
    ZvErr_Clear();
    return m;
}
