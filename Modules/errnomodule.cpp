// The errno module: the C library's error numbers under their symbolic names, and
// errorcode, which maps each number back to a name.
#include <cerrno>

#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// Builds a module dict that holds the listed error names the platform's cerrno defines, each with
// its number, and an errorcode dict for the way back. The preprocessor picks the rows of kNames
// when the module is built, so nothing at run time decides which names exist. ZvInit_errno creates
// the module and an empty errorcode dict, then passes both, with one row at a time, to inscode,
// which writes the two directions. A failure while setting up ends the import; a failure on a
// single row does not.
struct ErrnoName {
    const char* name;
    int value;
};

// Inserted in this order; where two names share a number the later one is what errorcode
// gives (EAGAIN over EWOULDBLOCK).
#define ZV_E(n) {#n, n},
// On Linux ZV_E(ENOENT) gives the pair "ENOENT" and 2: #n takes the spelling of the argument
// before macro expansion, while the plain n expands to the number. Each row needs its own #ifdef,
// because a name the platform lacks would stop the build. Moving rows can change errorcode: on
// Linux x86 EDEADLK and EDEADLOCK are both 35, so errorcode[35] starts as EDEADLK and ends as
// EDEADLOCK, while both names stay in the module dict.
constexpr ErrnoName kNames[] = {
#ifdef ENODEV
    ZV_E(ENODEV)
#endif
#ifdef ENOCSI
    ZV_E(ENOCSI)
#endif
#ifdef EHOSTUNREACH
    ZV_E(EHOSTUNREACH)
#endif
#ifdef ENOMSG
    ZV_E(ENOMSG)
#endif
#ifdef EL2NSYNC
    ZV_E(EL2NSYNC)
#endif
#ifdef EL2HLT
    ZV_E(EL2HLT)
#endif
#ifdef ENODATA
    ZV_E(ENODATA)
#endif
#ifdef ENOTBLK
    ZV_E(ENOTBLK)
#endif
#ifdef ENOSYS
    ZV_E(ENOSYS)
#endif
#ifdef EPIPE
    ZV_E(EPIPE)
#endif
#ifdef EINVAL
    ZV_E(EINVAL)
#endif
#ifdef EOVERFLOW
    ZV_E(EOVERFLOW)
#endif
#ifdef EADV
    ZV_E(EADV)
#endif
#ifdef EINTR
    ZV_E(EINTR)
#endif
#ifdef EUSERS
    ZV_E(EUSERS)
#endif
#ifdef ENOTEMPTY
    ZV_E(ENOTEMPTY)
#endif
#ifdef ENOBUFS
    ZV_E(ENOBUFS)
#endif
#ifdef EPROTO
    ZV_E(EPROTO)
#endif
#ifdef EREMOTE
    ZV_E(EREMOTE)
#endif
#ifdef ECHILD
    ZV_E(ECHILD)
#endif
#ifdef ELOOP
    ZV_E(ELOOP)
#endif
#ifdef EXDEV
    ZV_E(EXDEV)
#endif
#ifdef E2BIG
    ZV_E(E2BIG)
#endif
#ifdef ESRCH
    ZV_E(ESRCH)
#endif
#ifdef EMSGSIZE
    ZV_E(EMSGSIZE)
#endif
#ifdef EAFNOSUPPORT
    ZV_E(EAFNOSUPPORT)
#endif
#ifdef EBADR
    ZV_E(EBADR)
#endif
#ifdef EHOSTDOWN
    ZV_E(EHOSTDOWN)
#endif
#ifdef EPFNOSUPPORT
    ZV_E(EPFNOSUPPORT)
#endif
#ifdef ENOPROTOOPT
    ZV_E(ENOPROTOOPT)
#endif
#ifdef EBUSY
    ZV_E(EBUSY)
#endif
#ifdef EWOULDBLOCK
    ZV_E(EWOULDBLOCK)
#endif
#ifdef EBADFD
    ZV_E(EBADFD)
#endif
#ifdef EISCONN
    ZV_E(EISCONN)
#endif
#ifdef ENOANO
    ZV_E(ENOANO)
#endif
#ifdef ESHUTDOWN
    ZV_E(ESHUTDOWN)
#endif
#ifdef ECHRNG
    ZV_E(ECHRNG)
#endif
#ifdef ELIBBAD
    ZV_E(ELIBBAD)
#endif
#ifdef ENONET
    ZV_E(ENONET)
#endif
#ifdef EBADE
    ZV_E(EBADE)
#endif
#ifdef EBADF
    ZV_E(EBADF)
#endif
#ifdef EMULTIHOP
    ZV_E(EMULTIHOP)
#endif
#ifdef EIO
    ZV_E(EIO)
#endif
#ifdef EUNATCH
    ZV_E(EUNATCH)
#endif
#ifdef EPROTOTYPE
    ZV_E(EPROTOTYPE)
#endif
#ifdef ENOSPC
    ZV_E(ENOSPC)
#endif
#ifdef ENOEXEC
    ZV_E(ENOEXEC)
#endif
#ifdef EALREADY
    ZV_E(EALREADY)
#endif
#ifdef ENETDOWN
    ZV_E(ENETDOWN)
#endif
#ifdef EACCES
    ZV_E(EACCES)
#endif
#ifdef ELNRNG
    ZV_E(ELNRNG)
#endif
#ifdef EILSEQ
    ZV_E(EILSEQ)
#endif
#ifdef ENOTDIR
    ZV_E(ENOTDIR)
#endif
#ifdef ENOTUNIQ
    ZV_E(ENOTUNIQ)
#endif
#ifdef EPERM
    ZV_E(EPERM)
#endif
#ifdef EDOM
    ZV_E(EDOM)
#endif
#ifdef EXFULL
    ZV_E(EXFULL)
#endif
#ifdef ECONNREFUSED
    ZV_E(ECONNREFUSED)
#endif
#ifdef EISDIR
    ZV_E(EISDIR)
#endif
#ifdef EPROTONOSUPPORT
    ZV_E(EPROTONOSUPPORT)
#endif
#ifdef EROFS
    ZV_E(EROFS)
#endif
#ifdef EADDRNOTAVAIL
    ZV_E(EADDRNOTAVAIL)
#endif
#ifdef EIDRM
    ZV_E(EIDRM)
#endif
#ifdef ECOMM
    ZV_E(ECOMM)
#endif
#ifdef ESRMNT
    ZV_E(ESRMNT)
#endif
#ifdef EL3RST
    ZV_E(EL3RST)
#endif
#ifdef EBADMSG
    ZV_E(EBADMSG)
#endif
#ifdef ENFILE
    ZV_E(ENFILE)
#endif
#ifdef ELIBMAX
    ZV_E(ELIBMAX)
#endif
#ifdef ESPIPE
    ZV_E(ESPIPE)
#endif
#ifdef ENOLINK
    ZV_E(ENOLINK)
#endif
#ifdef ENETRESET
    ZV_E(ENETRESET)
#endif
#ifdef ETIMEDOUT
    ZV_E(ETIMEDOUT)
#endif
#ifdef ENOENT
    ZV_E(ENOENT)
#endif
#ifdef EEXIST
    ZV_E(EEXIST)
#endif
#ifdef EDQUOT
    ZV_E(EDQUOT)
#endif
#ifdef ENOSTR
    ZV_E(ENOSTR)
#endif
#ifdef EBADSLT
    ZV_E(EBADSLT)
#endif
#ifdef EBADRQC
    ZV_E(EBADRQC)
#endif
#ifdef ELIBACC
    ZV_E(ELIBACC)
#endif
#ifdef EFAULT
    ZV_E(EFAULT)
#endif
#ifdef EFBIG
    ZV_E(EFBIG)
#endif
#ifdef EDEADLK
    ZV_E(EDEADLK)
#endif
#ifdef ENOTCONN
    ZV_E(ENOTCONN)
#endif
#ifdef EDESTADDRREQ
    ZV_E(EDESTADDRREQ)
#endif
#ifdef ELIBSCN
    ZV_E(ELIBSCN)
#endif
#ifdef ENOLCK
    ZV_E(ENOLCK)
#endif
#ifdef ECONNABORTED
    ZV_E(ECONNABORTED)
#endif
#ifdef ENETUNREACH
    ZV_E(ENETUNREACH)
#endif
#ifdef ESTALE
    ZV_E(ESTALE)
#endif
#ifdef ENOSR
    ZV_E(ENOSR)
#endif
#ifdef ENOMEM
    ZV_E(ENOMEM)
#endif
#ifdef ENOTSOCK
    ZV_E(ENOTSOCK)
#endif
#ifdef ESTRPIPE
    ZV_E(ESTRPIPE)
#endif
#ifdef EMLINK
    ZV_E(EMLINK)
#endif
#ifdef ERANGE
    ZV_E(ERANGE)
#endif
#ifdef ELIBEXEC
    ZV_E(ELIBEXEC)
#endif
#ifdef EL3HLT
    ZV_E(EL3HLT)
#endif
#ifdef ECONNRESET
    ZV_E(ECONNRESET)
#endif
#ifdef EADDRINUSE
    ZV_E(EADDRINUSE)
#endif
#ifdef EOPNOTSUPP
    ZV_E(EOPNOTSUPP)
#endif
#ifdef EREMCHG
    ZV_E(EREMCHG)
#endif
#ifdef EAGAIN
    ZV_E(EAGAIN)
#endif
#ifdef ENAMETOOLONG
    ZV_E(ENAMETOOLONG)
#endif
#ifdef ENOTTY
    ZV_E(ENOTTY)
#endif
#ifdef ERESTART
    ZV_E(ERESTART)
#endif
#ifdef ESOCKTNOSUPPORT
    ZV_E(ESOCKTNOSUPPORT)
#endif
#ifdef ETIME
    ZV_E(ETIME)
#endif
#ifdef EBFONT
    ZV_E(EBFONT)
#endif
#ifdef EDEADLOCK
    ZV_E(EDEADLOCK)
#endif
#ifdef ETOOMANYREFS
    ZV_E(ETOOMANYREFS)
#endif
#ifdef EMFILE
    ZV_E(EMFILE)
#endif
#ifdef ETXTBSY
    ZV_E(ETXTBSY)
#endif
#ifdef EINPROGRESS
    ZV_E(EINPROGRESS)
#endif
#ifdef ENXIO
    ZV_E(ENXIO)
#endif
#ifdef ENOPKG
    ZV_E(ENOPKG)
#endif
};
#undef ZV_E

// dict[name] = value and errorcode[value] = name; the insertions' own failures are not
// reported, as only a missing name or value stops the pair.
void inscode(ZvObject* dict, ZvObject* errorcode, const char* name, int value) {
    // The same two objects serve both dicts with key and value swapped. The Ref holders drop this
    // function's own references on every way out.
    Ref n = Ref::steal(ZvUnicode_FromString(name));
    Ref v = Ref::steal(ZvLong_FromLong(value));
    // When either object could not be made, the row is left out of both dicts.
    if (n && v) {
        (void)ZvDict_SetItem(dict, n.get(), v.get());
        (void)ZvDict_SetItem(errorcode, v.get(), n.get());
    }
    // Runs after success and failure alike: a failed step may leave an exception set, and neither
    // the next row nor the finished import may start with one pending.
    ZvErr_Clear();
}

ZvModuleDef errno_module = {
    ZvModuleDefHead_INIT,
    "errno",
    "The C library's error numbers under their symbolic names (errno.ENOENT and so on),\n"
    "and errorcode, a dict from each number to its name. Names the system does not\n"
    "define are absent.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_errno(void) {
    Ref m = Ref::steal(ZvModule_Create2(&errno_module, ZV_API_VERSION));
    if (!m) return nullptr;
    // Used as a borrowed pointer and not released here; it stays good because m keeps the module
    // alive until the return.
    ZvObject* dict = ZvModule_GetDict(m.get());
    Ref errorcode = Ref::steal(ZvDict_New());
    // Stored while still empty. The loop below fills the same dict object through the local
    // reference, so the module sees the rows added later. On failure the Ref holders drop the
    // half-built module.
    if (!errorcode || ZvDict_SetItemString(dict, "errorcode", errorcode.get()) < 0) return nullptr;
    for (const ErrnoName& e : kNames) inscode(dict, errorcode.get(), e.name, e.value);
    // Hands the module's reference to the caller; without release the destructor of m would drop
    // it on return.
    return m.release();
}
