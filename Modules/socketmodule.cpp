// The _socket module: the socket type with its time-out model, address conversion for the
// UNIX, IPv4 and IPv6 families, the resolver and byte-order functions, the error classes
// and the "_socket.CAPI" capsule.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <utility>

#include "method_table.hpp"
#include "os_support.hpp"
#include "module_constants.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;
using zv::Unlocked;

extern "C" {
// The record of the "_socket.CAPI" capsule: the socket type, then socket.error.
typedef struct ZvSocketModuleAPI {
    // Points at the file's one static type record, so code that reads the capsule can test or
    // create sockets with the same type the module exports.
    ZvTypeInstance* Sock_Type;
    // The same object as the module's "error" attribute; both fields stay null until
    // ZvInit__socket fills them.
    ZvObject* error;
} ZvSocketModuleAPI;
}

namespace {

using zv::kw_fn;

// The native part of a socket object. Its life runs through sock_new, which makes it
// descriptor-less, sock_init or new_sockobject, which attach a descriptor, and sock_close or
// sock_destroy, which give the descriptor back.
struct ZvSocketInstance {
    // Must stay the first member: as_sock turns a ZvObject pointer into this struct by a plain
    // cast.
    ZvObject ob_base;
    // The descriptor this object owns, or -1 before initialisation and after close. Zero is a
    // valid descriptor, so tests for "no socket" compare with -1 or look for a negative value.
    int fd;
    // Picks the address format in getsockaddrarg and the record size in getsockaddrlen. It is
    // recorded as the caller gave it and is not read back from the descriptor, so an adopted
    // descriptor needs a matching family.
    int family;
    int type;
    int proto;
    // Called when a system call on this socket fails; it turns errno into an exception and returns
    // null, so a method can return its result directly. Both sock_new and init_sockobject set it
    // to set_error.
    ZvObject* (*error_handler)();
    // In seconds, with three ranges: negative means block without limit, 0.0 means non-blocking,
    // and positive means wait in poll for at most that long. For 0.0 and above the descriptor
    // itself is put in non-blocking mode, so this field and O_NONBLOCK must be changed together.
    double timeout;
};

// Any address record of the three families, and the generic one.
union SockAddr {
    // The generic view passed to the system calls; its sa_family tells which of the other views is
    // valid.
    sockaddr sa;
    sockaddr_un un;
    sockaddr_in in4;
    sockaddr_in6 in6;
    // Makes the union large enough and suitably aligned for whatever address family the resolver
    // may return.
    sockaddr_storage storage;
};

extern ZvTypeInstance SockType;

// The base of the other three classes and itself derived from IOError, so a handler for
// socket.error also catches herror, gaierror and timeout.
ZvObject* socket_error = nullptr;
ZvObject* socket_herror = nullptr;
ZvObject* socket_gaierror = nullptr;
ZvObject* socket_timeout = nullptr;

// The default time-out of new sockets; negative means none.
double defaulttimeout = -1.0;

// Static because the capsule holds only its address; the record has to outlive each user of the
// capsule.
ZvSocketModuleAPI socket_capi = {nullptr, nullptr};

// Reads errno, so nothing that may change errno should come between the failed call and this one.
// It returns null like the other raisers here.
ZvObject* set_error() { return ZvErr_SetFromErrno(socket_error); }

// Raises socket.herror with a (number, text) pair. The text is the same for each failure, so the
// number is what tells the causes apart. If the pair can't be built, the error from building it
// stays set instead.
ZvObject* set_herror(int h_error) {
    Ref v = Ref::steal(Zv_BuildValue("(is)", h_error, "host not found"));
    if (v) ZvErr_SetObject(socket_herror, v.get());
    return nullptr;
}

// The resolver-error rule: a system error is socket.error from errno, anything else
// socket.gaierror with the resolver's own text.
ZvObject* set_gaierror(int error) {
    // EAI_SYSTEM says the real cause is in errno, and the resolver's own text would not name it.
    if (error == EAI_SYSTEM) return set_error();
    Ref v = Ref::steal(Zv_BuildValue("(is)", error, gai_strerror(error)));
    if (v) ZvErr_SetObject(socket_gaierror, v.get());
    return nullptr;
}

// Raises the module's own time-out class instead of an errno error, because poll running out of
// time is a normal return that sets no errno.
ZvObject* raise_timeout() {
    ZvErr_SetString(socket_timeout, "timed out");
    return nullptr;
}

// Does no type check; it relies on being reached through the socket type's own slots and methods,
// where self is a socket.
ZvSocketInstance* as_sock(ZvObject* o) { return reinterpret_cast<ZvSocketInstance*>(o); }

// Switches the descriptor between blocking and non-blocking mode; failures are ignored.
void internal_setblocking(ZvSocketInstance* s, bool block) {
    Unlocked unlocked;
    // Reads the present flags first so that only O_NONBLOCK changes and other status flags, such
    // as O_APPEND, survive the write back.
    int flags = fcntl(s->fd, F_GETFL, 0);
    if (flags < 0) return;
    flags = block ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    fcntl(s->fd, F_SETFL, flags);
}

// Waits for the descriptor to be ready, without the global lock: 0 ready (or no time-out),
// 1 timed out, -1 failed with errno set.
int internal_select(ZvSocketInstance* s, bool writing) {
    // With no positive time-out there is nothing to wait for, and the system call that follows
    // blocks or returns at once by the descriptor's own mode. A negative descriptor also returns
    // 0, so that call fails at once; poll skips negative descriptors and would sit out the whole
    // time-out.
    if (s->timeout <= 0.0 || s->fd < 0) return 0;
    pollfd p = {s->fd, static_cast<short>(writing ? POLLOUT : POLLIN), 0};
    // Seconds become milliseconds, rounded to the nearest: 2.5 gives 2500.5, cut to 2500, and
    // 0.0016 gives 2.1, cut to 2.
    int n = poll(&p, 1, static_cast<int>(s->timeout * 1000 + 0.5));
    if (n < 0) return -1;
    // A positive count means ready even if poll reported only an error or hang-up; the system call
    // that follows then returns the actual error. Callers run this with the lock released, so it
    // raises nothing and leaves the exception to them.
    return n == 0 ? 1 : 0;
}

// A host name or address text as an IPv4 or IPv6 record; the address length (4 or 16),
// or -1 with an exception.
int setipaddr(const char* name, sockaddr* addr, size_t addr_size, int af) {
    // Clears at most the size of a generic sockaddr, so the family reads as zero until one of the
    // branches below fills the record. The branches are tried in order: empty name, "<broadcast>",
    // dotted IPv4 text, then the resolver.
    std::memset(addr, 0, addr_size < 16 ? addr_size : 16);
    // An empty host stands for the wildcard address. AI_PASSIVE with a null node asks the resolver
    // for it, and the "0" service is there because node and service can't both be null.
    if (name[0] == '\0') {
        addrinfo hints = {};
        hints.ai_family = af;
        // Naming one socket type keeps the resolver from listing the same address once per type,
        // which the single-result test below would reject.
        hints.ai_socktype = SOCK_DGRAM;
        hints.ai_flags = AI_PASSIVE;
        addrinfo* res = nullptr;
        int error;
        {
            // A lookup may take long, so other threads run meanwhile; the block ends before
            // set_gaierror, which needs the lock to build the exception.
            Unlocked unlocked;
            error = getaddrinfo(nullptr, "0", &hints, &res);
        }
        if (error) {
            set_gaierror(error);
            return -1;
        }
        int len;
        switch (res->ai_family) {
        case AF_INET: len = 4; break;
        case AF_INET6: len = 16; break;
        default:
            freeaddrinfo(res);
            ZvErr_SetString(socket_error, "unsupported address family");
            return -1;
        }
        // More than one wildcard, for instance an IPv4 and an IPv6 one when af is AF_UNSPEC, is an
        // error because nothing here could choose between them.
        if (res->ai_next) {
            freeaddrinfo(res);
            ZvErr_SetString(socket_error, "wildcard resolved to multiple address");
            return -1;
        }
        // Copies no more than the caller's record holds, since callers pass anything from a
        // sockaddr_in to the whole union. The copy must come before freeaddrinfo, which frees the
        // address along with the list.
        size_t n = res->ai_addrlen < addr_size ? res->ai_addrlen : addr_size;
        std::memcpy(addr, res->ai_addr, n);
        freeaddrinfo(res);
        return len;
    }
    if (name[0] == '<' && std::strcmp(name, "<broadcast>") == 0) {
        // Broadcast exists only in IPv4, so the name is refused when the caller asked for another
        // specific family.
        if (af != AF_INET && af != AF_UNSPEC) {
            ZvErr_SetString(socket_error, "address family mismatched");
            return -1;
        }
        sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(addr);
        std::memset(sin, 0, sizeof *sin);
        sin->sin_family = AF_INET;
        // Needs no byte swap: all four bytes are 255, which reads the same in either order.
        sin->sin_addr.s_addr = INADDR_BROADCAST;
        return 4;
    }
    int d1, d2, d3, d4;
    char ch;
    if (std::sscanf(name, "%d.%d.%d.%d%c", &d1, &d2, &d3, &d4, &ch) == 4 && 0 <= d1 && d1 <= 255 && 0 <= d2 &&
        d2 <= 255 && 0 <= d3 && d3 <= 255 && 0 <= d4 && d4 <= 255) {
        sockaddr_in* sin = reinterpret_cast<sockaddr_in*>(addr);
        std::memset(sin, 0, sizeof *sin);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl((static_cast<uint32_t>(d1) << 24) | (static_cast<uint32_t>(d2) << 16) |
                                     (static_cast<uint32_t>(d3) << 8) | static_cast<uint32_t>(d4));
        return 4;
    }
    // Names that no shortcut took go to the resolver. No socket type is given, so the list may
    // repeat an address; that does no harm because only the first entry is used.
    addrinfo hints = {};
    hints.ai_family = af;
    addrinfo* res = nullptr;
    int error;
    {
        Unlocked unlocked;
        error = getaddrinfo(name, nullptr, &hints, &res);
    }
    if (error) {
        set_gaierror(error);
        return -1;
    }
    // Takes the resolver's first choice. A successful call returns at least one entry, so res is
    // not null here.
    size_t n = res->ai_addrlen < addr_size ? res->ai_addrlen : addr_size;
    std::memcpy(addr, res->ai_addr, n);
    freeaddrinfo(res);
    // Tests the family of the copied record, not af, because with AF_UNSPEC the caller learns the
    // family only from this result.
    switch (addr->sa_family) {
    case AF_INET: return 4;
    case AF_INET6: return 16;
    default:
        ZvErr_SetString(socket_error, "unknown address family");
        return -1;
    }
}

// The numeric host text of an IPv4 or IPv6 record.
ZvObject* makeipaddr(const sockaddr* addr, socklen_t addrlen) {
    char buf[NI_MAXHOST];
    // NI_NUMERICHOST formats the address without a reverse lookup, so there is no network wait and
    // the global lock can stay held.
    int error = getnameinfo(addr, addrlen, buf, sizeof buf, nullptr, 0, NI_NUMERICHOST);
    if (error) return set_gaierror(error);
    return ZvUnicode_FromString(buf);
}

// A record as the language-level address of its family; a length of 0 gives None.
ZvObject* makesockaddr(const sockaddr* addr, socklen_t addrlen) {
    // The system reports a zero length when it has no address to give, as for recvfrom on a
    // connected TCP socket; the record's family would then mean nothing.
    if (addrlen == 0) Zv_RETURN_NONE;
    switch (addr->sa_family) {
    case AF_INET: {
        const sockaddr_in* a = reinterpret_cast<const sockaddr_in*>(addr);
        // Passes the fixed size of the family's record, so getnameinfo gets a length that fits the
        // family just tested. The tuple built below takes its own reference and host drops this
        // one on return.
        Ref host = Ref::steal(makeipaddr(addr, sizeof(sockaddr_in)));
        if (!host) return nullptr;
        return Zv_BuildValue("Oi", host.get(), ntohs(a->sin_port));
    }
    case AF_UNIX: {
        // Only the bytes the system returned are read: a path that fills the field has no
        // NUL, and an abstract name (leading NUL) is taken whole.
        const sockaddr_un* a = reinterpret_cast<const sockaddr_un*>(addr);
        // Turns the record length into a path length. On Linux the path starts at offset 2, so
        // "/tmp/s" with its NUL comes back as length 9, which gives n = 7; the NUL search below
        // then cuts it to 6.
        Zv_ssize_t n = static_cast<Zv_ssize_t>(addrlen) - static_cast<Zv_ssize_t>(offsetof(sockaddr_un, sun_path));
        if (n < 0) n = 0;
        // The system may report a longer length than the field holds, so n is capped before any
        // byte is read.
        if (n > static_cast<Zv_ssize_t>(sizeof a->sun_path)) n = sizeof a->sun_path;
        // An unnamed socket leaves n at 0 and becomes empty text. An abstract name such as NUL,
        // "a", "b" fails the second test and keeps all 3 bytes, because NUL bytes are part of such
        // names.
        if (n > 0 && a->sun_path[0] != '\0') {
            const void* nul = std::memchr(a->sun_path, '\0', static_cast<size_t>(n));
            if (nul) n = static_cast<const char*>(nul) - a->sun_path;
        }
        return ZvUnicode_DecodeUTF8(a->sun_path, n, nullptr);
    }
    case AF_INET6: {
        const sockaddr_in6* a = reinterpret_cast<const sockaddr_in6*>(addr);
        Ref host = Ref::steal(makeipaddr(addr, sizeof(sockaddr_in6)));
        if (!host) return nullptr;
        // Port and flow information are stored in network order and are swapped; the scope id is
        // kept in host order and is not.
        return Zv_BuildValue("Oiii", host.get(), ntohs(a->sin6_port), static_cast<int>(ntohl(a->sin6_flowinfo)),
                             static_cast<int>(a->sin6_scope_id));
    }
    default:
        return Zv_BuildValue("iy#", addr->sa_family, addr->sa_data, static_cast<Zv_ssize_t>(sizeof addr->sa_data));
    }
}

// A language-level address for the socket's family as a record; 1, or 0 with an exception.
int getsockaddrarg(ZvSocketInstance* s, ZvObject* args, SockAddr* addr, socklen_t* len_ret) {
    // The family fixes the accepted form: a plain path for AF_UNIX, (host, port) for AF_INET, and
    // (host, port[, flowinfo[, scope_id]]) for AF_INET6. Callers need the lock held, since parsing
    // and errors use the object API.
    switch (s->family) {
    case AF_UNIX: {
        const char* path;
        Zv_ssize_t len;
        if (!_ZvArg_Parse_SizeT(args, "s#", &path, &len)) return 0;
        // Equality is refused too, which leaves room for the closing NUL. With the 108-byte field
        // of Linux the longest path is 107 bytes.
        if (len >= static_cast<Zv_ssize_t>(sizeof addr->un.sun_path)) {
            ZvErr_SetString(socket_error, "AF_UNIX path too long");
            return 0;
        }
        std::memset(&addr->un, 0, sizeof addr->un);
        addr->un.sun_family = AF_UNIX;
        std::memcpy(addr->un.sun_path, path, static_cast<size_t>(len));
        // The NUL ends the path for readers of the field but is left out of the length returned
        // below. For an abstract name the length is part of the name, so counting the NUL would
        // name a different socket.
        addr->un.sun_path[len] = '\0';
        *len_ret = static_cast<socklen_t>(len + offsetof(sockaddr_un, sun_path));
        return 1;
    }
    case AF_INET: {
        // ZvArg_ParseTuple wants a tuple, and a bare string is an easy mistake, so the type is
        // tested first and the message names what was passed.
        if (!ZvTuple_Check(args)) {
            ZvErr_Format(ZvExc_TypeError, "getsockaddrarg: AF_INET address must be tuple, not %.500s",
                         Zv_TYPE(args)->tp_name);
            return 0;
        }
        char* host = nullptr;
        int port;
        // The "et" format encodes the host as IDNA into a buffer this function must free, so
        // international names reach the resolver in ASCII form.
        if (!ZvArg_ParseTuple(args, "eti:getsockaddrarg", "idna", &host, &port)) return 0;
        std::memset(&addr->in4, 0, sizeof addr->in4);
        int result = setipaddr(host, &addr->sa, sizeof(sockaddr_in), AF_INET);
        // Freed before the result is looked at, so none of the returns below has to think about
        // it.
        ZvMem_Free(host);
        if (result < 0) return 0;
        // The port is tested after the lookup, so a bad host is reported before a bad port.
        // Without the test the cast to 16 bits would wrap, turning 65616 into 80.
        if (port < 0 || port > 0xffff) {
            ZvErr_SetString(ZvExc_OverflowError, "getsockaddrarg: port must be 0-65535.");
            return 0;
        }
        // Family and port go in after setipaddr, because that call overwrites the record with the
        // resolver's result, whose port is not the one wanted.
        addr->in4.sin_family = AF_INET;
        addr->in4.sin_port = htons(static_cast<uint16_t>(port));
        *len_ret = sizeof(sockaddr_in);
        return 1;
    }
    case AF_INET6: {
        // The same steps as for AF_INET, with two optional numbers that default to 0.
        if (!ZvTuple_Check(args)) {
            ZvErr_Format(ZvExc_TypeError, "getsockaddrarg: AF_INET6 address must be tuple, not %.500s",
                         Zv_TYPE(args)->tp_name);
            return 0;
        }
        char* host = nullptr;
        int port, flowinfo = 0, scope_id = 0;
        if (!ZvArg_ParseTuple(args, "eti|ii", "idna", &host, &port, &flowinfo, &scope_id)) return 0;
        std::memset(&addr->in6, 0, sizeof addr->in6);
        int result = setipaddr(host, &addr->sa, sizeof(sockaddr_in6), AF_INET6);
        ZvMem_Free(host);
        if (result < 0) return 0;
        if (port < 0 || port > 0xffff) {
            ZvErr_SetString(ZvExc_OverflowError, "getsockaddrarg: port must be 0-65535.");
            return 0;
        }
        // As above, these fields must follow setipaddr, which would otherwise overwrite them; only
        // the address bytes it stored are kept.
        addr->in6.sin6_family = static_cast<sa_family_t>(s->family);
        addr->in6.sin6_port = htons(static_cast<uint16_t>(port));
        addr->in6.sin6_flowinfo = htonl(static_cast<uint32_t>(flowinfo));
        addr->in6.sin6_scope_id = static_cast<uint32_t>(scope_id);
        *len_ret = sizeof(sockaddr_in6);
        return 1;
    }
    default:
        ZvErr_SetString(socket_error, "getsockaddrarg: bad family");
        return 0;
    }
}

// Gives the room to offer a system call that fills in an address. The value is then passed by
// pointer and the call replaces it with the real length, so it has to be fetched afresh for each
// call.
int getsockaddrlen(ZvSocketInstance* s, socklen_t* len_ret) {
    switch (s->family) {
    case AF_UNIX: *len_ret = sizeof(sockaddr_un); return 1;
    case AF_INET: *len_ret = sizeof(sockaddr_in); return 1;
    case AF_INET6: *len_ret = sizeof(sockaddr_in6); return 1;
    default:
        ZvErr_SetString(socket_error, "getsockaddrlen: bad family");
        return 0;
    }
}

// Attaches a descriptor to an object and gives it the module's default time-out. The object owns
// the descriptor from here on; a former one must be closed by the caller first, as sock_init does.
void init_sockobject(ZvSocketInstance* s, int fd, int family, int type, int proto) {
    s->fd = fd;
    s->family = family;
    s->type = type;
    s->proto = proto;
    s->error_handler = set_error;
    s->timeout = defaulttimeout;
    // Only a default time-out changes the descriptor's mode. With none, an adopted descriptor
    // keeps the mode it came with, even if that is non-blocking.
    if (defaulttimeout >= 0.0) internal_setblocking(s, false);
}

// Allocates through the type's own slot so that subclasses get their full size, and ignores its
// arguments, which lets new_sockobject pass null for them.
ZvObject* sock_new(ZvTypeInstance* type, ZvObject*, ZvObject*) {
    ZvObject* o = type->tp_allocate(type, 0);
    if (o) {
        ZvSocketInstance* s = as_sock(o);
        // Set before __init__ has a chance to fail: sock_destroy closes whatever is not -1, and a
        // 0 here would make it close the process's standard input.
        s->fd = -1;
        s->timeout = -1.0;
        s->error_handler = set_error;
    }
    return o;
}

char* sock_init_kwlist[] = {const_cast<char*>("family"), const_cast<char*>("type"), const_cast<char*>("proto"),
                            const_cast<char*>("fileno"), nullptr};

// Either adopts the descriptor in fileno or opens a new one. The object is changed only after a
// descriptor has been obtained, so a failed call leaves an earlier socket in place.
int sock_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    ZvSocketInstance* s = as_sock(self);
    int family = AF_INET, type = SOCK_STREAM, proto = 0;
    ZvObject* fdobj = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "|iiiO:socket", sock_init_kwlist, &family, &type, &proto,
                                     &fdobj))
        return -1;
    int fd;
    // None counts as absent, so a wrapper can pass fileno on without checking it.
    if (fdobj && fdobj != Zv_None) {
        long n = ZvLong_AsLong(fdobj);
        // -1 is both the conversion's error mark and a possible argument; only a pending exception
        // tells them apart. A real -1 gets its own ValueError just below.
        if (n == -1 && ZvErr_Occurred()) return -1;
        if (n == -1) {
            ZvErr_SetString(ZvExc_ValueError, "can't use invalid socket value");
            return -1;
        }
        // The range is tested on the long before the cast to int, which could otherwise turn a
        // huge number into some other open descriptor.
        if (n < 0 || n > INT32_MAX) {
            ZvErr_SetString(ZvExc_ValueError, "can't use invalid socket value");
            return -1;
        }
        fd = static_cast<int>(n);
    } else {
        {
            Unlocked unlocked;
            fd = socket(family, type, proto);
        }
        if (fd < 0) {
            set_error();
            return -1;
        }
    }
    // A socket that already had a descriptor keeps none of it twice.
    if (s->fd >= 0 && s->fd != fd) close(s->fd);
    init_sockobject(s, fd, family, type, proto);
    return 0;
}

// Closes a descriptor that was not closed explicitly, then frees the memory through the object's
// own type, as a subclass may have another tp_free. After sock_close the field is -1, so nothing
// is closed twice.
void sock_destroy(ZvObject* o) {
    ZvSocketInstance* s = as_sock(o);
    if (s->fd != -1) close(s->fd);
    Zv_TYPE(o)->tp_free(o);
}

ZvObject* sock_repr(ZvObject* o) {
    ZvSocketInstance* s = as_sock(o);
    return ZvUnicode_FromFormat("<socket object, fd=%ld, family=%d, type=%d, proto=%d>", static_cast<long>(s->fd),
                                s->family, s->type, s->proto);
}

// Returns the bare descriptor number and the peer address instead of a socket object; the number
// can be given to the constructor as fileno.
ZvObject* sock_accept(ZvObject* self, ZvObject*) {
    ZvSocketInstance* s = as_sock(self);
    SockAddr addr;
    socklen_t addrlen;
    if (!getsockaddrlen(s, &addrlen)) return nullptr;
    // Clears the part the system may fill, so bytes it leaves untouched read as zero in
    // makesockaddr.
    std::memset(&addr, 0, addrlen);
    int newfd = -1;
    int timeout;
    {
        Unlocked unlocked;
        // A listening socket counts as readable when a connection is pending, hence the wait for
        // reading. If the wait times out or fails, accept is skipped and newfd stays -1.
        timeout = internal_select(s, false);
        if (timeout == 0) newfd = accept(s->fd, &addr.sa, &addrlen);
    }
    // The time-out is tested first because newfd is -1 in that case too and errno would not
    // describe it.
    if (timeout == 1) return raise_timeout();
    if (timeout < 0 || newfd < 0) return s->error_handler();
    Ref fdobj = Ref::steal(ZvLong_FromLong(newfd));
    Ref address = fdobj ? Ref::steal(makesockaddr(&addr.sa, addrlen)) : Ref();
    ZvObject* res = address ? Zv_BuildValue("OO", fdobj.get(), address.get()) : nullptr;
    // Until the tuple is returned nobody else knows the new descriptor, so any failure to build
    // the result has to close it here.
    if (!res) close(newfd);
    return res;
}

ZvObject* sock_bind(ZvObject* self, ZvObject* addro) {
    ZvSocketInstance* s = as_sock(self);
    SockAddr addr;
    socklen_t addrlen;
    // The address is converted with the lock held, since that may raise; only the system call
    // itself runs unlocked.
    if (!getsockaddrarg(s, addro, &addr, &addrlen)) return nullptr;
    int res;
    {
        Unlocked unlocked;
        res = bind(s->fd, &addr.sa, addrlen);
    }
    if (res < 0) return s->error_handler();
    Zv_RETURN_NONE;
}

// Closing twice is allowed: the second call finds -1 and does nothing. The result of close is not
// looked at.
ZvObject* sock_close(ZvObject* self, ZvObject*) {
    ZvSocketInstance* s = as_sock(self);
    int fd = s->fd;
    // Cleared before the lock is released, so a thread that runs during close sees a closed socket
    // and cannot use or close a number the system may already have given to another file.
    s->fd = -1;
    if (fd != -1) {
        Unlocked unlocked;
        close(fd);
    }
    Zv_RETURN_NONE;
}

// The connect core: the error number (0 on success), *timed_out 1 when the wait ran out.
int internal_connect(ZvSocketInstance* s, const sockaddr* addr, socklen_t addrlen, int* timed_out) {
    *timed_out = 0;
    // With a positive time-out the descriptor is non-blocking, so a connection that takes time
    // fails at once with EINPROGRESS and the wait is done below. In blocking mode the wait happens
    // in this call. The caller holds no lock, so errors go back as numbers.
    int res = connect(s->fd, addr, addrlen);
    if (s->timeout > 0.0 && res < 0 && errno == EINPROGRESS) {
        // The socket becomes writable when the attempt ends, whether it succeeded or failed.
        int w = internal_select(s, true);
        if (w == 0) {
            int err = 0;
            socklen_t size = sizeof err;
            // Writability does not tell the outcome; SO_ERROR does, with 0 for a connection or a
            // number such as ECONNREFUSED.
            getsockopt(s->fd, SOL_SOCKET, SO_ERROR, &err, &size);
            // "Already connected" means the attempt succeeded, so it is reported as 0.
            if (err == EISCONN) err = 0;
            errno = err;
            res = err;
        } else if (w == -1) {
            res = errno;
            *timed_out = -1;
        } else {
            // A number is still set for connect_ex, which returns it as it is; sock_connect looks
            // at timed_out first and raises socket.timeout.
            res = EWOULDBLOCK;
            *timed_out = 1;
        }
    }
    // Covers connect failing with no wait: -1 becomes errno. A plain non-blocking socket therefore
    // gives EINPROGRESS here, which connect raises and connect_ex returns.
    if (res < 0) res = errno;
    return res;
}

ZvObject* sock_connect(ZvObject* self, ZvObject* addro) {
    ZvSocketInstance* s = as_sock(self);
    SockAddr addr;
    socklen_t addrlen;
    if (!getsockaddrarg(s, addro, &addr, &addrlen)) return nullptr;
    int res, timed_out;
    {
        Unlocked unlocked;
        res = internal_connect(s, &addr.sa, addrlen, &timed_out);
    }
    if (timed_out == 1) return raise_timeout();
    if (res != 0) {
        // The handler reads errno, which may have changed since internal_connect returned the
        // number, for instance while the lock was taken back.
        errno = res;
        return s->error_handler();
    }
    Zv_RETURN_NONE;
}

// Reports a failed connection as a number, but an address that can't be converted still raises.
ZvObject* sock_connect_ex(ZvObject* self, ZvObject* addro) {
    ZvSocketInstance* s = as_sock(self);
    SockAddr addr;
    socklen_t addrlen;
    if (!getsockaddrarg(s, addro, &addr, &addrlen)) return nullptr;
    int res, timed_out;
    {
        Unlocked unlocked;
        res = internal_connect(s, &addr.sa, addrlen, &timed_out);
    }
    // An interrupted call may have a signal handler waiting to run; if that handler raised, its
    // exception goes out instead of the number.
    if (res == EINTR && ZvErr_CheckSignals()) return nullptr;
    return ZvLong_FromLong(res);
}

// Gives -1 for a closed socket instead of raising.
ZvObject* sock_fileno(ZvObject* self, ZvObject*) { return ZvLong_FromLong(as_sock(self)->fd); }

// One body for getsockname and getpeername, which have the same signature. The system function is
// a template argument, so each wrapper below is a plain function that fits the method table.
template <int (*Call)(int, sockaddr*, socklen_t*)>
ZvObject* sock_name(ZvObject* self) {
    ZvSocketInstance* s = as_sock(self);
    SockAddr addr;
    socklen_t addrlen;
    // addrlen goes in as the room available and comes back as the length used, which makesockaddr
    // needs for UNIX paths.
    if (!getsockaddrlen(s, &addrlen)) return nullptr;
    std::memset(&addr, 0, addrlen);
    int res;
    {
        Unlocked unlocked;
        res = Call(s->fd, &addr.sa, &addrlen);
    }
    if (res < 0) return s->error_handler();
    return makesockaddr(&addr.sa, addrlen);
}

ZvObject* sock_getsockname(ZvObject* self, ZvObject*) { return sock_name<getsockname>(self); }
ZvObject* sock_getpeername(ZvObject* self, ZvObject*) { return sock_name<getpeername>(self); }

ZvObject* sock_getsockopt(ZvObject* self, ZvObject* args) {
    ZvSocketInstance* s = as_sock(self);
    int level, optname, buflen = 0;
    if (!ZvArg_ParseTuple(args, "ii|i:getsockopt", &level, &optname, &buflen)) return nullptr;
    // A missing or zero buflen means the option is an int; the int starts at 0 in case the system
    // writes fewer bytes than it holds.
    if (buflen == 0) {
        int flag = 0;
        socklen_t flagsize = sizeof flag;
        if (getsockopt(s->fd, level, optname, &flag, &flagsize) < 0) return s->error_handler();
        return ZvLong_FromLong(flag);
    }
    // Zero was handled above, so this leaves 1 to 1024, the size of the stack buffer below.
    if (buflen <= 0 || buflen > 1024) {
        ZvErr_SetString(socket_error, "getsockopt buflen out of range");
        return nullptr;
    }
    char buf[1024];
    socklen_t len = static_cast<socklen_t>(buflen);
    if (getsockopt(s->fd, level, optname, buf, &len) < 0) return s->error_handler();
    // Uses the length the system wrote back, which may be shorter than buflen.
    return ZvBytes_FromStringAndSize(buf, len);
}

ZvObject* sock_listen(ZvObject* self, ZvObject* arg) {
    ZvSocketInstance* s = as_sock(self);
    long backlog = ZvLong_AsLong(arg);
    if (backlog == -1 && ZvErr_Occurred()) return nullptr;
    // Clamps instead of raising: 0 or -5 becomes 1. The upper clamp keeps the cast to int exact,
    // and the system applies its own limit after that.
    if (backlog < 1) backlog = 1;
    if (backlog > INT32_MAX) backlog = INT32_MAX;
    int res;
    {
        Unlocked unlocked;
        res = listen(s->fd, static_cast<int>(backlog));
    }
    if (res < 0) return s->error_handler();
    Zv_RETURN_NONE;
}

// The receive core: the count received, -1 with an exception set.
Zv_ssize_t sock_recv_guts(ZvSocketInstance* s, char* buf, Zv_ssize_t len, int flags) {
    // A request for no bytes succeeds without waiting or touching the descriptor.
    if (len == 0) return 0;
    Zv_ssize_t n = -1;
    int timeout;
    {
        Unlocked unlocked;
        timeout = internal_select(s, false);
        // The lock is released while the system writes into buf, so the caller must keep that
        // memory alive and in place: sock_recv by its Ref, sock_recv_into by its buffer view.
        if (timeout == 0) n = recv(s->fd, buf, static_cast<size_t>(len), flags);
    }
    if (timeout == 1) {
        raise_timeout();
        return -1;
    }
    if (timeout < 0 || n < 0) {
        s->error_handler();
        return -1;
    }
    return n;
}

// The bytes object that recv and recvfrom receive into, from their (buffersize[, flags])
// arguments; null with an error set.
Ref new_recv_buffer(ZvObject* args, const char* format, const char* negative, int* recvlen, int* flags) {
    if (!ZvArg_ParseTuple(args, format, recvlen, flags)) return {};
    if (*recvlen < 0) {
        // The text comes from the caller, so recv and recvfrom each name themselves in the
        // message.
        ZvErr_SetString(ZvExc_ValueError, negative);
        return {};
    }
    // Allocates the full size with its contents unset; the system writes straight into the object,
    // which saves a copy. It must not reach the caller before shrink_received has cut it to the
    // received part.
    return Ref::steal(ZvBytes_FromStringAndSize(nullptr, *recvlen));
}

// Cuts the received bytes to the count the call returned.
ZvObject* shrink_received(Ref buf, Zv_ssize_t n, int recvlen) {
    ZvObject* b = buf.release();
    // Resizing may replace the object through the pointer, so the Ref gives up ownership first.
    // For recv(4096) that got 10 bytes the object is cut to 10; a full read skips this step. Zero
    // bytes, the end of a stream, give an empty object.
    if (n != recvlen && _ZvBytes_Resize(&b, n) < 0) return nullptr;
    return b;
}

ZvObject* sock_recv(ZvObject* self, ZvObject* args) {
    int recvlen, flags = 0;
    Ref buf = new_recv_buffer(args, "i|i:recv", "negative buffersize in recv", &recvlen, &flags);
    if (!buf) return nullptr;
    Zv_ssize_t n = sock_recv_guts(as_sock(self), ZvBytes_AS_STRING(buf.get()), recvlen, flags);
    if (n < 0) return nullptr;
    return shrink_received(std::move(buf), n, recvlen);
}

// Shared by recv_into and recvfrom_into, whose parameters have the same names and order.
char* recv_into_kwlist[] = {const_cast<char*>("buffer"), const_cast<char*>("nbytes"), const_cast<char*>("flags"),
                            nullptr};

// The buffer and count of recv_into and recvfrom_into; false with an exception set.
bool recv_into_length(ZvBufferView* view, int* recvlen, const char* negative) {
    if (*recvlen < 0) {
        ZvErr_SetString(ZvExc_ValueError, negative);
        return false;
    }
    // Zero means the whole buffer. For a 100-byte buffer, nbytes 0 becomes 100, 50 stays 50 and
    // 200 is refused. The cap exists because the count is an int while the view's length may be
    // larger.
    if (*recvlen == 0) {
        *recvlen = view->length > INT32_MAX ? INT32_MAX : static_cast<int>(view->length);
    } else if (view->length < *recvlen) {
        ZvErr_SetString(ZvExc_ValueError, "buffer too small for requested bytes");
        return false;
    }
    return true;
}

ZvObject* sock_recv_into(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    ZvSocketInstance* s = as_sock(self);
    ZvBufferView view;
    int recvlen = 0, flags = 0;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "w*|ii:recv_into", recv_into_kwlist, &view, &recvlen, &flags))
        return nullptr;
    if (!recv_into_length(&view, &recvlen, "negative buffersize in recv_into")) {
        // From the successful parse on, the view holds the target object, so each way out has to
        // release it exactly once.
        ZvBuffer_Release(&view);
        return nullptr;
    }
    Zv_ssize_t n = sock_recv_guts(s, static_cast<char*>(view.data), recvlen, flags);
    // Released only after the receive, since the system writes into view.data while other threads
    // may run.
    ZvBuffer_Release(&view);
    if (n < 0) return nullptr;
    return ZvLong_FromSsize_t(n);
}

// The receive-from core: the count, and the sender's address in *addr.
Zv_ssize_t sock_recvfrom_guts(ZvSocketInstance* s, char* buf, Zv_ssize_t len, int flags, ZvObject** addr) {
    *addr = nullptr;
    SockAddr sa;
    socklen_t addrlen;
    // Fails before anything is received, so a family without a known record size costs no data.
    if (!getsockaddrlen(s, &addrlen)) return -1;
    Zv_ssize_t n = -1;
    int timeout;
    {
        Unlocked unlocked;
        std::memset(&sa, 0, addrlen);
        timeout = internal_select(s, false);
        // Unlike sock_recv_guts, a length of 0 still makes the call: it takes a datagram off the
        // queue and tells who sent it.
        if (timeout == 0) n = recvfrom(s->fd, buf, static_cast<size_t>(len), flags, &sa.sa, &addrlen);
    }
    if (timeout == 1) {
        raise_timeout();
        return -1;
    }
    if (timeout < 0 || n < 0) {
        s->error_handler();
        return -1;
    }
    *addr = makesockaddr(&sa.sa, addrlen);
    // The data has already been taken from the socket here, so if the address can't be built that
    // message is lost to the caller.
    if (!*addr) return -1;
    return n;
}

ZvObject* sock_recvfrom(ZvObject* self, ZvObject* args) {
    int recvlen, flags = 0;
    Ref buf = new_recv_buffer(args, "i|i:recvfrom", "negative buffersize in recvfrom", &recvlen, &flags);
    if (!buf) return nullptr;
    ZvObject* addr;
    Zv_ssize_t n = sock_recvfrom_guts(as_sock(self), ZvBytes_AS_STRING(buf.get()), recvlen, flags, &addr);
    // Takes ownership before the count is tested, so the address is dropped on each later return.
    // The core sets addr to null before anything can fail, so it is defined even after an error.
    Ref address = Ref::steal(addr);
    if (n < 0) return nullptr;
    Ref bytes = Ref::steal(shrink_received(std::move(buf), n, recvlen));
    if (!bytes) return nullptr;
    return Zv_BuildValue("OO", bytes.get(), address.get());
}

ZvObject* sock_recvfrom_into(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    ZvSocketInstance* s = as_sock(self);
    ZvBufferView view;
    int recvlen = 0, flags = 0;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "w*|ii:recvfrom_into", recv_into_kwlist, &view, &recvlen,
                                     &flags))
        return nullptr;
    if (!recv_into_length(&view, &recvlen, "negative buffersize in recvfrom_into")) {
        ZvBuffer_Release(&view);
        return nullptr;
    }
    ZvObject* addr;
    Zv_ssize_t n = sock_recvfrom_guts(s, static_cast<char*>(view.data), recvlen, flags, &addr);
    ZvBuffer_Release(&view);
    if (n < 0) {
        Zv_XDECREF(addr);
        return nullptr;
    }
    // The "N" format hands the address reference over to the tuple, while "O" would add one and
    // leave this function to drop its own.
    return Zv_BuildValue("lN", static_cast<long>(n), addr);
}

// Makes one send call, which may accept only part of the data; the caller has to look at the count
// and send the rest, or use sendall.
ZvObject* sock_send(ZvObject* self, ZvObject* args) {
    ZvSocketInstance* s = as_sock(self);
    ZvBufferView view;
    int flags = 0;
    if (!ZvArg_ParseTuple(args, "y*|i:send", &view, &flags)) return nullptr;
    Zv_ssize_t n = -1;
    int timeout;
    {
        Unlocked unlocked;
        timeout = internal_select(s, true);
        if (timeout == 0) n = send(s->fd, view.data, static_cast<size_t>(view.length), flags);
    }
    // The view keeps the data in place while the lock is released, so it is given back only once
    // the call is over and the lock is held again.
    ZvBuffer_Release(&view);
    if (timeout == 1) return raise_timeout();
    if (timeout < 0 || n < 0) return s->error_handler();
    return ZvLong_FromSsize_t(n);
}

// Sends in a loop until nothing is left. After an error or a time-out part of the data may already
// be gone, and the exception does not say how much.
ZvObject* sock_sendall(ZvObject* self, ZvObject* args) {
    ZvSocketInstance* s = as_sock(self);
    ZvBufferView view;
    int flags = 0;
    if (!ZvArg_ParseTuple(args, "y*|i:sendall", &view, &flags)) return nullptr;
    const char* buf = static_cast<const char*>(view.data);
    Zv_ssize_t len = view.length;
    Zv_ssize_t n = -1;
    int timeout = 0;
    {
        Unlocked unlocked;
        // The test comes last, so empty data still makes one send call and meets the same errors
        // as other data. For 10 bytes where send takes 4, buf moves by 4 and len drops to 6; when
        // the next call takes 6, the loop ends.
        do {
            // Waits anew before each piece, so the time-out limits each wait and not the whole
            // transfer.
            timeout = internal_select(s, true);
            n = -1;
            if (timeout) break;
            n = send(s->fd, buf, static_cast<size_t>(len), flags);
            if (n < 0) break;
            buf += n;
            len -= n;
        } while (len > 0);
    }
    ZvBuffer_Release(&view);
    if (timeout == 1) return raise_timeout();
    if (timeout < 0 || n < 0) return s->error_handler();
    Zv_RETURN_NONE;
}

ZvObject* sock_sendto(ZvObject* self, ZvObject* args) {
    ZvSocketInstance* s = as_sock(self);
    ZvBufferView view;
    int flags = 0;
    ZvObject* addro;
    // The optional flags stand in the middle, which one format can't express. The two-argument
    // form is tried first, and its error is cleared before the three-argument form, whose error is
    // the one the caller sees.
    if (!ZvArg_ParseTuple(args, "y*O:sendto", &view, &addro)) {
        ZvErr_Clear();
        if (!ZvArg_ParseTuple(args, "y*iO:sendto", &view, &flags, &addro)) return nullptr;
    }
    SockAddr addr;
    socklen_t addrlen;
    if (!getsockaddrarg(s, addro, &addr, &addrlen)) {
        // The data view is already held when the address is converted, so a bad address has to
        // release it.
        ZvBuffer_Release(&view);
        return nullptr;
    }
    Zv_ssize_t n = -1;
    int timeout;
    {
        Unlocked unlocked;
        timeout = internal_select(s, true);
        if (timeout == 0) n = sendto(s->fd, view.data, static_cast<size_t>(view.length), flags, &addr.sa, addrlen);
    }
    ZvBuffer_Release(&view);
    if (timeout == 1) return raise_timeout();
    if (timeout < 0 || n < 0) return s->error_handler();
    return ZvLong_FromSsize_t(n);
}

ZvObject* sock_setblocking(ZvObject* self, ZvObject* arg) {
    ZvSocketInstance* s = as_sock(self);
    long block = ZvLong_AsLong(arg);
    if (block == -1 && ZvErr_Occurred()) return nullptr;
    // Equal to settimeout(None) for a true flag and settimeout(0.0) for a false one; it replaces
    // any time-out set before.
    s->timeout = block ? -1.0 : 0.0;
    internal_setblocking(s, block != 0);
    Zv_RETURN_NONE;
}

// A time-out argument: None is -1.0, else a non-negative float; false with an exception.
bool timeout_value(ZvObject* arg, double* timeout) {
    if (arg == Zv_None) {
        *timeout = -1.0;
        return true;
    }
    // -1.0 also marks a failed conversion, so a pending exception is looked for first. A caller's
    // own -1.0 has none and falls to the range test, which keeps negative values as the internal
    // mark for "none".
    double t = ZvFloat_AsDouble(arg);
    if (t == -1.0 && ZvErr_Occurred()) return false;
    if (t < 0.0) {
        ZvErr_SetString(ZvExc_ValueError, "Timeout value out of range");
        return false;
    }
    *timeout = t;
    return true;
}

ZvObject* sock_settimeout(ZvObject* self, ZvObject* arg) {
    ZvSocketInstance* s = as_sock(self);
    double timeout;
    if (!timeout_value(arg, &timeout)) return nullptr;
    s->timeout = timeout;
    // Only "none" leaves the descriptor blocking. With 5.0 it is non-blocking and poll does the
    // waiting, so a call made after poll reports ready can't hang if the data is gone by then;
    // with 0.0 there is no poll and calls return at once.
    internal_setblocking(s, timeout < 0.0);
    Zv_RETURN_NONE;
}

// Turns the internal negative value back into None, the same form settimeout accepts.
ZvObject* sock_gettimeout(ZvObject* self, ZvObject*) {
    ZvSocketInstance* s = as_sock(self);
    if (s->timeout < 0.0) Zv_RETURN_NONE;
    return ZvFloat_FromDouble(s->timeout);
}

ZvObject* sock_setsockopt(ZvObject* self, ZvObject* args) {
    ZvSocketInstance* s = as_sock(self);
    int level, optname, flag;
    const char* buf;
    int buflen;
    int res;
    // Tries an int value first and, if that doesn't parse, a bytes value for options that take a
    // structure. The first error is cleared, so a wrong type is reported in terms of the bytes
    // form.
    if (ZvArg_ParseTuple(args, "iii:setsockopt", &level, &optname, &flag)) {
        res = setsockopt(s->fd, level, optname, &flag, sizeof flag);
    } else {
        ZvErr_Clear();
        if (!ZvArg_ParseTuple(args, "iiy#:setsockopt", &level, &optname, &buf, &buflen)) return nullptr;
        res = setsockopt(s->fd, level, optname, buf, static_cast<socklen_t>(buflen));
    }
    if (res < 0) return s->error_handler();
    Zv_RETURN_NONE;
}

// Passes the number on unchecked; the system refuses values it doesn't know, and that becomes a
// socket.error. The descriptor stays open and still needs close.
ZvObject* sock_shutdown(ZvObject* self, ZvObject* arg) {
    ZvSocketInstance* s = as_sock(self);
    long how = ZvLong_AsLong(arg);
    if (how == -1 && ZvErr_Occurred()) return nullptr;
    int res;
    {
        Unlocked unlocked;
        res = shutdown(s->fd, static_cast<int>(how));
    }
    if (res < 0) return s->error_handler();
    Zv_RETURN_NONE;
}


// Each row's flag must match how its function reads its second parameter: unused for METH_NO_ARGS,
// the argument itself for METH_ONE_ARG, a tuple for METH_POSITIONAL. Functions with a third,
// keyword parameter go through kw_fn. The null row ends the table.
ZvMethodEntry sock_methods[] = {
    {"_accept", sock_accept, METH_NO_ARGS, "_accept() -> (descriptor, address) of a new connection."},
    {"bind", sock_bind, METH_ONE_ARG, "bind(address) -> binds the socket to a local address."},
    {"close", sock_close, METH_NO_ARGS, "close() -> closes the socket."},
    {"connect", sock_connect, METH_ONE_ARG, "connect(address) -> connects to a remote address."},
    {"connect_ex", sock_connect_ex, METH_ONE_ARG,
     "connect_ex(address) -> as connect, but returns an error number (0 on success)."},
    {"fileno", sock_fileno, METH_NO_ARGS, "fileno() -> the socket's descriptor."},
    {"getpeername", sock_getpeername, METH_NO_ARGS, "getpeername() -> the remote address."},
    {"getsockname", sock_getsockname, METH_NO_ARGS, "getsockname() -> the local address."},
    {"getsockopt", sock_getsockopt, METH_POSITIONAL,
     "getsockopt(level, option[, buflen]) -> an int option, or bytes of at most buflen."},
    {"listen", sock_listen, METH_ONE_ARG, "listen(backlog) -> starts listening for connections."},
    {"recv", sock_recv, METH_POSITIONAL, "recv(buffersize[, flags]) -> bytes received."},
    {"recv_into", kw_fn(sock_recv_into), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "recv_into(buffer[, nbytes[, flags]]) -> the number of bytes received into buffer."},
    {"recvfrom", sock_recvfrom, METH_POSITIONAL, "recvfrom(buffersize[, flags]) -> (bytes, address)."},
    {"recvfrom_into", kw_fn(sock_recvfrom_into), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "recvfrom_into(buffer[, nbytes[, flags]]) -> (count, address)."},
    {"send", sock_send, METH_POSITIONAL, "send(data[, flags]) -> the number of bytes sent."},
    {"sendall", sock_sendall, METH_POSITIONAL, "sendall(data[, flags]) -> sends all of data."},
    {"sendto", sock_sendto, METH_POSITIONAL, "sendto(data[, flags], address) -> the number of bytes sent."},
    {"setblocking", sock_setblocking, METH_ONE_ARG, "setblocking(flag) -> blocking (true) or non-blocking mode."},
    {"settimeout", sock_settimeout, METH_ONE_ARG,
     "settimeout(timeout) -> a time-out in seconds for blocking operations, or None."},
    {"gettimeout", sock_gettimeout, METH_NO_ARGS, "gettimeout() -> the time-out in seconds, or None."},
    {"setsockopt", sock_setsockopt, METH_POSITIONAL,
     "setsockopt(level, option, value) -> sets an option to an int or to bytes."},
    {"shutdown", sock_shutdown, METH_ONE_ARG, "shutdown(how) -> shuts down reading (0), writing (1) or both (2)."},
    {nullptr, nullptr, 0, nullptr},
};

// Read-only views straight into the struct. Writing timeout here would skip internal_setblocking
// and leave the descriptor in the wrong mode. Its "none" value shows as the raw -1.0, where
// gettimeout() gives None.
ZvMemberEntry sock_members[] = {
    {"family", ZV_MEMBER_INT, offsetof(ZvSocketInstance, family), ZV_MEMBER_READONLY, "the socket family"},
    {"type", ZV_MEMBER_INT, offsetof(ZvSocketInstance, type), ZV_MEMBER_READONLY, "the socket type"},
    {"proto", ZV_MEMBER_INT, offsetof(ZvSocketInstance, proto), ZV_MEMBER_READONLY, "the socket protocol"},
    {"timeout", ZV_MEMBER_DOUBLE, offsetof(ZvSocketInstance, timeout), ZV_MEMBER_READONLY, "the time-out"},
    {nullptr, 0, 0, 0, nullptr},
};

// Ties the functions above into the type: tp_new sets the empty state, tp_init attaches the
// descriptor and tp_destroy closes it. Subclassing is allowed, which is why sock_new and
// sock_destroy go through the object's type instead of naming this one.
ZvTypeInstance SockType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_socket.socket",
    .tp_basicsize = sizeof(ZvSocketInstance),
    .tp_destroy = sock_destroy,
    .tp_repr = sock_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "socket([family[, type[, proto[, fileno]]]]) -> socket object\n\n"
              "A socket of the family (AF_INET), type (SOCK_STREAM) and protocol (0) given, or\n"
              "the existing descriptor fileno.",
    .tp_method_entries = sock_methods,
    .tp_member_entries = sock_members,
    .tp_init = sock_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = sock_new,
    .tp_free = ZvObject_Free,
};

// A new socket object over a descriptor, as __init__ makes it.
ZvObject* new_sockobject(int fd, int family, int type, int proto) {
    // Fails only when the object can't be allocated, before fd is stored, so on null the caller
    // still owns fd and has to close it.
    ZvObject* o = sock_new(&SockType, nullptr, nullptr);
    if (o) init_sockobject(as_sock(o), fd, family, type, proto);
    return o;
}

ZvObject* socket_gethostname(ZvObject*, ZvObject*) {
    char buf[1024];
    int res;
    {
        Unlocked unlocked;
        // One byte is held back because a name that was cut short may come without a NUL; the line
        // that sets the last byte then ends the text in each case.
        res = gethostname(buf, sizeof buf - 1);
    }
    if (res < 0) return set_error();
    buf[sizeof buf - 1] = '\0';
    return ZvUnicode_FromString(buf);
}

ZvObject* socket_gethostbyname(ZvObject*, ZvObject* args) {
    const char* name;
    if (!ZvArg_ParseTuple(args, "s:gethostbyname", &name)) return nullptr;
    SockAddr addr;
    if (setipaddr(name, &addr.sa, sizeof addr, AF_INET) < 0) return nullptr;
    return makeipaddr(&addr.sa, sizeof(sockaddr_in));
}

// The host-entry conversion of gethostbyname_ex and gethostbyaddr.
ZvObject* gethost_common(const hostent* h, int af, int h_error) {
    // A null entry is how the lookup reports failure, with the reason in h_error and not in errno.
    if (!h) return set_herror(h_error);
    // The address bytes are copied by the size that goes with af, so an entry of another family
    // has to be refused before the loops.
    if (h->h_addrtype != af) {
        ZvErr_SetString(socket_error, std::strerror(EAFNOSUPPORT));
        return nullptr;
    }
    Ref aliases = Ref::steal(ZvList_New(0));
    Ref addrs = Ref::steal(ZvList_New(0));
    if (!aliases || !addrs) return nullptr;
    // The alias and address arrays both end with a null pointer; the test of p itself covers an
    // array that is absent.
    for (char** p = h->h_aliases; p && *p; p++) {
        Ref a = Ref::steal(ZvUnicode_DecodeUTF8(*p, static_cast<Zv_ssize_t>(std::strlen(*p)), nullptr));
        if (!a || ZvList_Append(aliases.get(), a.get()) < 0) return nullptr;
    }
    for (char** p = h->h_addr_list; p && *p; p++) {
        SockAddr addr;
        // Addresses in the entry are raw bytes in network order, 4 or 16 long. Each is placed in a
        // cleared record so that makeipaddr can format it in the same way as other addresses.
        std::memset(&addr, 0, sizeof addr);
        Ref tmp;
        switch (af) {
        case AF_INET:
            addr.in4.sin_family = AF_INET;
            std::memcpy(&addr.in4.sin_addr, *p, 4);
            tmp = Ref::steal(makeipaddr(&addr.sa, sizeof(sockaddr_in)));
            break;
        case AF_INET6:
            addr.in6.sin6_family = AF_INET6;
            std::memcpy(&addr.in6.sin6_addr, *p, 16);
            tmp = Ref::steal(makeipaddr(&addr.sa, sizeof(sockaddr_in6)));
            break;
        default:
            ZvErr_SetString(socket_error, "unsupported address family");
            return nullptr;
        }
        if (!tmp || ZvList_Append(addrs.get(), tmp.get()) < 0) return nullptr;
    }
    return Zv_BuildValue("sOO", h->h_name, aliases.get(), addrs.get());
}

ZvObject* socket_gethostbyname_ex(ZvObject*, ZvObject* args) {
    const char* name;
    if (!ZvArg_ParseTuple(args, "s:gethostbyname_ex", &name)) return nullptr;
    SockAddr addr;
    // Run first for its errors: an unknown name raises gaierror here. Of the record only the
    // family is used further on; the names and addresses come from the second lookup.
    if (setipaddr(name, &addr.sa, sizeof addr, AF_INET) < 0) return nullptr;
    hostent hp_allocated;
    hostent* h = nullptr;
    int h_error = 0;
    // The reentrant lookup keeps its strings in memory the caller provides; 16 KB is put on the
    // heap to spare the thread's stack.
    char* buf = static_cast<char*>(ZvMem_Malloc(16384));
    if (!buf) return ZvErr_NoMemory();
    {
        Unlocked unlocked;
        gethostbyname_r(name, &hp_allocated, buf, 16383, &h, &h_error);
    }
    // Converts before the buffer is freed, because the entry's names and addresses point into it.
    // An exception raised inside passes through as null and the buffer is still freed.
    ZvObject* ret = gethost_common(h, addr.sa.sa_family, h_error);
    ZvMem_Free(buf);
    return ret;
}

ZvObject* socket_gethostbyaddr(ZvObject*, ZvObject* args) {
    const char* ip;
    if (!ZvArg_ParseTuple(args, "s:gethostbyaddr", &ip)) return nullptr;
    SockAddr addr;
    // AF_UNSPEC accepts either address family, and host names too, which are first resolved to an
    // address.
    if (setipaddr(ip, &addr.sa, sizeof addr, AF_UNSPEC) < 0) return nullptr;
    int af = addr.sa.sa_family;
    const void* ap;
    socklen_t al;
    // The reverse lookup takes the bare address bytes, not a socket record, so their position and
    // size are picked by family.
    switch (af) {
    case AF_INET: ap = &addr.in4.sin_addr; al = 4; break;
    case AF_INET6: ap = &addr.in6.sin6_addr; al = 16; break;
    default:
        ZvErr_SetString(socket_error, "unsupported address family");
        return nullptr;
    }
    hostent hp_allocated;
    hostent* h = nullptr;
    int h_error = 0;
    char* buf = static_cast<char*>(ZvMem_Malloc(16384));
    if (!buf) return ZvErr_NoMemory();
    {
        Unlocked unlocked;
        gethostbyaddr_r(ap, al, af, &hp_allocated, buf, 16383, &h, &h_error);
    }
    ZvObject* ret = gethost_common(h, af, h_error);
    ZvMem_Free(buf);
    return ret;
}

ZvObject* socket_getservbyname(ZvObject*, ZvObject* args) {
    const char* name;
    const char* proto = nullptr;
    // Without a protocol name proto stays null, which matches an entry of any protocol.
    if (!ZvArg_ParseTuple(args, "s|s:getservbyname", &name, &proto)) return nullptr;
    servent* sp;
    {
        Unlocked unlocked;
        sp = getservbyname(name, proto);
    }
    if (!sp) {
        ZvErr_SetString(socket_error, "service/proto not found");
        return nullptr;
    }
    // s_port is an int holding a 16-bit value in network order, so it is cut to 16 bits before the
    // swap; port 80 is stored as 0x5000 on a little-endian machine.
    return ZvLong_FromLong(ntohs(static_cast<uint16_t>(sp->s_port)));
}

ZvObject* socket_getservbyport(ZvObject*, ZvObject* args) {
    int port;
    const char* proto = nullptr;
    if (!ZvArg_ParseTuple(args, "i|s:getservbyport", &port, &proto)) return nullptr;
    // Tested before the cast to 16 bits, which would otherwise look up a different port, such as
    // 80 for 65616.
    if (port < 0 || port > 0xffff) {
        ZvErr_SetString(ZvExc_OverflowError, "getservbyport: port must be 0-65535.");
        return nullptr;
    }
    servent* sp;
    {
        Unlocked unlocked;
        // The services database is searched by port in network order, the reverse of the
        // conversion in getservbyname.
        sp = getservbyport(htons(static_cast<uint16_t>(port)), proto);
    }
    if (!sp) {
        ZvErr_SetString(socket_error, "port/proto not found");
        return nullptr;
    }
    return ZvUnicode_FromString(sp->s_name);
}

ZvObject* socket_getprotobyname(ZvObject*, ZvObject* args) {
    const char* name;
    if (!ZvArg_ParseTuple(args, "s:getprotobyname", &name)) return nullptr;
    protoent* sp;
    {
        Unlocked unlocked;
        sp = getprotobyname(name);
    }
    if (!sp) {
        ZvErr_SetString(socket_error, "protocol not found");
        return nullptr;
    }
    return ZvLong_FromLong(sp->p_proto);
}

ZvObject* socket_dup(ZvObject*, ZvObject* arg) {
    long fd = ZvLong_AsLong(arg);
    if (fd == -1 && ZvErr_Occurred()) return nullptr;
    // Both descriptors refer to the same open socket and share its status flags, so switching one
    // to non-blocking mode switches the other. The number returned is the caller's to close.
    int newfd = dup(static_cast<int>(fd));
    if (newfd < 0) return set_error();
    ZvObject* res = ZvLong_FromLong(newfd);
    if (!res) close(newfd);
    return res;
}

ZvObject* socket_socketpair(ZvObject*, ZvObject* args) {
    // The default family is AF_UNIX, not the AF_INET of the constructor, since connected pairs are
    // commonly available only there.
    int family = AF_UNIX, type = SOCK_STREAM, proto = 0;
    if (!ZvArg_ParseTuple(args, "|iii:socketpair", &family, &type, &proto)) return nullptr;
    int sv[2];
    if (socketpair(family, type, proto, sv) < 0) return set_error();
    Ref s0 = Ref::steal(new_sockobject(sv[0], family, type, proto));
    // No object owns either descriptor yet, so both are closed by hand.
    if (!s0) {
        close(sv[0]);
        close(sv[1]);
        return nullptr;
    }
    Ref s1 = Ref::steal(new_sockobject(sv[1], family, type, proto));
    // The first descriptor now belongs to s0, whose release closes it; closing it here as well
    // would close it twice.
    if (!s1) {
        close(sv[1]);
        return nullptr;
    }
    return ZvTuple_Pack(2, s0.get(), s1.get());
}

// ntohs and htons: the low 16 bits of a non-negative int, byte order swapped.
ZvObject* short_order(ZvObject* args, const char* format) {
    int x;
    if (!ZvArg_ParseTuple(args, format, &x)) return nullptr;
    if (x < 0) {
        ZvErr_SetString(ZvExc_OverflowError, "can't convert negative number to unsigned long");
        return nullptr;
    }
    // The swap is its own inverse, so ntohs serves both directions. On a little-endian machine 80
    // (0x0050) becomes 20480 (0x5000); on a big-endian one the value is unchanged.
    return ZvLong_FromLong(ntohs(static_cast<uint16_t>(x)));
}

ZvObject* socket_ntohs(ZvObject*, ZvObject* args) { return short_order(args, "i:ntohs"); }
ZvObject* socket_htons(ZvObject*, ZvObject* args) { return short_order(args, "i:htons"); }

// ntohl and htonl: a 32-bit unsigned value, byte order swapped.
ZvObject* long_order(ZvObject* arg) {
    if (!ZvLong_Check(arg)) {
        ZvErr_Format(ZvExc_TypeError, "expected int/long, %s found", Zv_TYPE(arg)->tp_name);
        return nullptr;
    }
    unsigned long x = ZvLong_AsUnsignedLong(arg);
    if (x == static_cast<unsigned long>(-1) && ZvErr_Occurred()) return nullptr;
    // Where unsigned long has 64 bits the conversion accepts more than fits; such a value is
    // refused here instead of losing its upper half in the cast.
    if (x > 0xffffffffUL) {
        ZvErr_SetString(ZvExc_OverflowError, "long int larger than 32 bits");
        return nullptr;
    }
    // As with the 16-bit functions one swap serves both directions: on a little-endian machine 1
    // becomes 16777216 (0x01000000).
    return ZvLong_FromUnsignedLong(ntohl(static_cast<uint32_t>(x)));
}

ZvObject* socket_ntohl(ZvObject*, ZvObject* arg) { return long_order(arg); }
ZvObject* socket_htonl(ZvObject*, ZvObject* arg) { return long_order(arg); }

ZvObject* socket_inet_aton(ZvObject*, ZvObject* args) {
    const char* ip;
    if (!ZvArg_ParseTuple(args, "s:inet_aton", &ip)) return nullptr;
    in_addr buf;
    // inet_aton returns 0 for bad text and sets no errno, so the message is given here. It also
    // takes short forms: "127.1" means 127.0.0.1.
    if (!inet_aton(ip, &buf)) {
        ZvErr_SetString(socket_error, "illegal IP address string passed to inet_aton");
        return nullptr;
    }
    return ZvBytes_FromStringAndSize(reinterpret_cast<const char*>(&buf), sizeof buf);
}

ZvObject* socket_inet_ntoa(ZvObject*, ZvObject* args) {
    const char* packed;
    int len;
    if (!ZvArg_ParseTuple(args, "y#:inet_ntoa", &packed, &len)) return nullptr;
    // The text is built from exactly four bytes, so other lengths are refused before the copy.
    if (len != 4) {
        ZvErr_SetString(socket_error, "packed IP wrong length for inet_ntoa");
        return nullptr;
    }
    in_addr a;
    std::memcpy(&a, packed, 4);
    return ZvUnicode_FromString(inet_ntoa(a));
}

ZvObject* socket_inet_pton(ZvObject*, ZvObject* args) {
    int af;
    const char* ip;
    if (!ZvArg_ParseTuple(args, "is:inet_pton", &af, &ip)) return nullptr;
    // Large enough for the longer of the two families, 16 bytes; an IPv4 address fills just the
    // first 4.
    unsigned char packed[sizeof(in6_addr)];
    int ret = inet_pton(af, ip, packed);
    // The two failures differ: a negative result is an unsupported family with errno set, while 0
    // is text that is not an address of that family and leaves errno alone.
    if (ret < 0) return set_error();
    if (ret == 0) {
        ZvErr_SetString(socket_error, "illegal IP address string passed to inet_pton");
        return nullptr;
    }
    if (af == AF_INET) return ZvBytes_FromStringAndSize(reinterpret_cast<char*>(packed), 4);
    if (af == AF_INET6) return ZvBytes_FromStringAndSize(reinterpret_cast<char*>(packed), 16);
    ZvErr_SetString(socket_error, "unknown address family");
    return nullptr;
}

ZvObject* socket_inet_ntop(ZvObject*, ZvObject* args) {
    int af;
    const char* packed;
    int len;
    if (!ZvArg_ParseTuple(args, "iy#:inet_ntop", &af, &packed, &len)) return nullptr;
    if (af == AF_INET || af == AF_INET6) {
        // The length must fit the family exactly, 4 or 16, because inet_ntop takes no length and
        // reads as many bytes as the family needs. The test also bounds the copy into the 16-byte
        // array.
        if (len != (af == AF_INET ? 4 : 16)) {
            ZvErr_SetString(ZvExc_ValueError, "invalid length of packed IP address string");
            return nullptr;
        }
    } else {
        ZvErr_Format(ZvExc_ValueError, "unknown address family %d", af);
        return nullptr;
    }
    char ip[INET6_ADDRSTRLEN + 1];
    // The bytes object's data may start at any address, so they are copied to a local array first.
    unsigned char aligned[16];
    std::memcpy(aligned, packed, static_cast<size_t>(len));
    if (!inet_ntop(af, aligned, ip, sizeof ip)) return set_error();
    return ZvUnicode_FromString(ip);
}

ZvObject* socket_getaddrinfo(ZvObject*, ZvObject* args) {
    ZvObject* hobj;
    ZvObject* pobj;
    int family = 0, socktype = 0, protocol = 0, flags = 0;
    if (!ZvArg_ParseTuple(args, "OO|iiii:getaddrinfo", &hobj, &pobj, &family, &socktype, &protocol, &flags))
        return nullptr;
    // Holds the encoded host: hptr points into it, so it has to live until getaddrinfo has
    // returned. putf8 does the same for the port text.
    Ref idna;
    const char* hptr;
    // None becomes a null pointer, which lets the resolver choose the wildcard or loopback address
    // depending on the flags.
    if (hobj == Zv_None) {
        hptr = nullptr;
    } else if (ZvUnicode_Check(hobj)) {
        idna = Ref::steal(ZvObject_CallMethod(hobj, "encode", "s", "idna"));
        if (!idna) return nullptr;
        if (!ZvBytes_Check(idna.get())) {
            ZvErr_SetString(ZvExc_TypeError, "getaddrinfo() argument 1 must be string or None");
            return nullptr;
        }
        hptr = ZvBytes_AS_STRING(idna.get());
    } else if (ZvBytes_Check(hobj)) {
        hptr = ZvBytes_AS_STRING(hobj);
    } else {
        ZvErr_SetString(ZvExc_TypeError, "getaddrinfo() argument 1 must be string or None");
        return nullptr;
    }
    char pbuf[30];
    const char* pptr;
    Ref putf8;
    // Tests for the exact int type, so an instance of an int subclass is not taken as a number and
    // ends in the error at the bottom unless it fits another branch.
    if (Zv_TYPE(pobj) == &ZvLong_Type) {
        long value = ZvLong_AsLong(pobj);
        if (value == -1 && ZvErr_Occurred()) return nullptr;
        // The resolver takes the service as text only, so 80 is passed as "80"; 30 bytes hold the
        // longest 64-bit long with its sign.
        std::snprintf(pbuf, sizeof pbuf, "%ld", value);
        pptr = pbuf;
    } else if (ZvUnicode_Check(pobj)) {
        putf8 = Ref::steal(ZvUnicode_AsUTF8String(pobj));
        if (!putf8) return nullptr;
        pptr = ZvBytes_AS_STRING(putf8.get());
    } else if (ZvBytes_Check(pobj)) {
        pptr = ZvBytes_AS_STRING(pobj);
    } else if (pobj == Zv_None) {
        pptr = nullptr;
    } else {
        ZvErr_SetString(socket_error, "Int or String expected");
        return nullptr;
    }
    addrinfo hints = {};
    hints.ai_family = family;
    hints.ai_socktype = socktype;
    hints.ai_protocol = protocol;
    hints.ai_flags = flags;
    addrinfo* res0 = nullptr;
    int error;
    {
        Unlocked unlocked;
        error = getaddrinfo(hptr, pptr, &hints, &res0);
    }
    if (error) return set_gaierror(error);
    Ref all = Ref::steal(ZvList_New(0));
    // One tuple per entry, in the resolver's order. An empty all ends the loop, both when the list
    // could not be made and when an entry failed.
    for (addrinfo* res = res0; all && res; res = res->ai_next) {
        Ref addr = Ref::steal(makesockaddr(res->ai_addr, res->ai_addrlen));
        Ref single = addr ? Ref::steal(Zv_BuildValue("iiisO", res->ai_family, res->ai_socktype, res->ai_protocol,
                                                     res->ai_canonname ? res->ai_canonname : "", addr.get()))
                          : Ref();
        // Dropping the list marks the failure without leaving the function, so that freeaddrinfo
        // below still runs and null is returned with the exception set.
        if (!single || ZvList_Append(all.get(), single.get()) < 0) all = Ref();
    }
    freeaddrinfo(res0);
    return all.release();
}

ZvObject* socket_getnameinfo(ZvObject*, ZvObject* args) {
    ZvObject* sa;
    int flags;
    if (!ZvArg_ParseTuple(args, "Oi:getnameinfo", &sa, &flags)) return nullptr;
    if (!ZvTuple_Check(sa)) {
        ZvErr_SetString(ZvExc_TypeError, "getnameinfo() argument 1 must be a tuple");
        return nullptr;
    }
    const char* hostp;
    int port;
    unsigned int flowinfo = 0, scope_id = 0;
    // The address is parsed here instead of by getsockaddrarg because there is no socket whose
    // family could tell its form; the resolver finds the family from the host text.
    if (!ZvArg_ParseTuple(sa, "si|II", &hostp, &port, &flowinfo, &scope_id)) return nullptr;
    char pbuf[32];
    std::snprintf(pbuf, sizeof pbuf, "%d", port);
    addrinfo hints = {};
    hints.ai_family = AF_UNSPEC;
    // One socket type gives one entry per address, so a second entry below means the host really
    // has several addresses.
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    int error;
    {
        Unlocked unlocked;
        error = getaddrinfo(hostp, pbuf, &hints, &res);
    }
    if (error) return set_gaierror(error);
    ZvObject* ret = nullptr;
    char hbuf[NI_MAXHOST];
    if (res->ai_next) {
        ZvErr_SetString(socket_error, "sockaddr resolved to multiple addresses");
    } else if (res->ai_family == AF_INET && ZvTuple_GET_SIZE(sa) != 2) {
        ZvErr_SetString(socket_error, "IPv4 sockaddr must be 2 tuple");
    } else {
        if (res->ai_family == AF_INET6) {
            sockaddr_in6* sin6 = reinterpret_cast<sockaddr_in6*>(res->ai_addr);
            sin6->sin6_flowinfo = htonl(flowinfo);
            sin6->sin6_scope_id = scope_id;
        }
        // pbuf is reused for the service name; its first content, the port text, was already
        // consumed by the lookup above.
        error = getnameinfo(res->ai_addr, res->ai_addrlen, hbuf, sizeof hbuf, pbuf, sizeof pbuf, flags);
        if (error) {
            set_gaierror(error);
        } else {
            ret = Zv_BuildValue("ss", hbuf, pbuf);
        }
    }
    // The branches set ret or an exception and fall through to here, so the list is freed on each
    // path.
    freeaddrinfo(res);
    return ret;
}

ZvObject* socket_getdefaulttimeout(ZvObject*, ZvObject*) {
    if (defaulttimeout < 0.0) Zv_RETURN_NONE;
    return ZvFloat_FromDouble(defaulttimeout);
}

ZvObject* socket_setdefaulttimeout(ZvObject*, ZvObject* arg) {
    double timeout;
    if (!timeout_value(arg, &timeout)) return nullptr;
    // Affects only sockets initialised from now on, adopted descriptors and socketpair results
    // included; existing sockets keep their own value.
    defaulttimeout = timeout;
    Zv_RETURN_NONE;
}

ZvMethodEntry socket_functions[] = {
    {"gethostbyname", socket_gethostbyname, METH_POSITIONAL, "gethostbyname(host) -> the address as text."},
    {"gethostbyname_ex", socket_gethostbyname_ex, METH_POSITIONAL,
     "gethostbyname_ex(host) -> (name, aliases, addresses)."},
    {"gethostbyaddr", socket_gethostbyaddr, METH_POSITIONAL,
     "gethostbyaddr(host) -> (name, aliases, addresses) of an address."},
    {"gethostname", socket_gethostname, METH_NO_ARGS, "gethostname() -> this host's name."},
    {"getservbyname", socket_getservbyname, METH_POSITIONAL,
     "getservbyname(servicename[, protocolname]) -> the port of a service."},
    {"getservbyport", socket_getservbyport, METH_POSITIONAL,
     "getservbyport(port[, protocolname]) -> the name of the service on a port."},
    {"getprotobyname", socket_getprotobyname, METH_POSITIONAL, "getprotobyname(name) -> the protocol's number."},
    {"dup", socket_dup, METH_ONE_ARG, "dup(fd) -> a duplicate of the descriptor."},
    {"socketpair", socket_socketpair, METH_POSITIONAL,
     "socketpair([family[, type[, proto]]]) -> two connected sockets."},
    {"ntohs", socket_ntohs, METH_POSITIONAL, "ntohs(x) -> a 16-bit int from network to host order."},
    {"ntohl", socket_ntohl, METH_ONE_ARG, "ntohl(x) -> a 32-bit int from network to host order."},
    {"htons", socket_htons, METH_POSITIONAL, "htons(x) -> a 16-bit int from host to network order."},
    {"htonl", socket_htonl, METH_ONE_ARG, "htonl(x) -> a 32-bit int from host to network order."},
    {"inet_aton", socket_inet_aton, METH_POSITIONAL, "inet_aton(string) -> the packed 4-byte address."},
    {"inet_ntoa", socket_inet_ntoa, METH_POSITIONAL, "inet_ntoa(packed) -> the dotted address text."},
    {"inet_pton", socket_inet_pton, METH_POSITIONAL, "inet_pton(af, ip) -> the packed address."},
    {"inet_ntop", socket_inet_ntop, METH_POSITIONAL, "inet_ntop(af, packed) -> the address text."},
    {"getaddrinfo", socket_getaddrinfo, METH_POSITIONAL,
     "getaddrinfo(host, port[, family, socktype, proto, flags]) -> list of\n"
     "(family, socktype, proto, canonname, sockaddr)."},
    {"getnameinfo", socket_getnameinfo, METH_POSITIONAL, "getnameinfo(sockaddr, flags) -> (host, port)."},
    {"getdefaulttimeout", socket_getdefaulttimeout, METH_NO_ARGS,
     "getdefaulttimeout() -> the time-out of new sockets, or None."},
    {"setdefaulttimeout", socket_setdefaulttimeout, METH_ONE_ARG,
     "setdefaulttimeout(timeout) -> sets the time-out of new sockets (None: none)."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef socket_module = {
    ZvModuleDefHead_INIT,
    "_socket",
    "The socket type and the name-resolution functions under the library's socket module.",
    -1,
    socket_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};


// The # operator takes the argument's spelling and the cast its value, so AF_INET becomes
// {"AF_INET", 2} on Linux. The cast to long puts unsigned and enum values into one field type.
#define ZV_SOCKET_CONSTANT(n) {#n, static_cast<long>(n)}

// Built at compile time, so each name listed has to be defined by the platform's headers; one that
// is missing stops the build.
constexpr zv::IntConstant kConstants[] = {
    ZV_SOCKET_CONSTANT(AF_UNSPEC), ZV_SOCKET_CONSTANT(AF_INET), ZV_SOCKET_CONSTANT(AF_INET6),
    ZV_SOCKET_CONSTANT(AF_UNIX), ZV_SOCKET_CONSTANT(AF_IPX), ZV_SOCKET_CONSTANT(AF_APPLETALK),
    ZV_SOCKET_CONSTANT(AF_X25), ZV_SOCKET_CONSTANT(AF_DECnet), ZV_SOCKET_CONSTANT(AF_KEY),
    ZV_SOCKET_CONSTANT(AF_ROUTE), ZV_SOCKET_CONSTANT(AF_SNA),
    ZV_SOCKET_CONSTANT(SOCK_STREAM), ZV_SOCKET_CONSTANT(SOCK_DGRAM), ZV_SOCKET_CONSTANT(SOCK_RAW),
    ZV_SOCKET_CONSTANT(SOCK_SEQPACKET), ZV_SOCKET_CONSTANT(SOCK_RDM),
    ZV_SOCKET_CONSTANT(SO_DEBUG), ZV_SOCKET_CONSTANT(SO_ACCEPTCONN), ZV_SOCKET_CONSTANT(SO_REUSEADDR),
    ZV_SOCKET_CONSTANT(SO_KEEPALIVE), ZV_SOCKET_CONSTANT(SO_DONTROUTE), ZV_SOCKET_CONSTANT(SO_BROADCAST),
    ZV_SOCKET_CONSTANT(SO_LINGER), ZV_SOCKET_CONSTANT(SO_OOBINLINE), ZV_SOCKET_CONSTANT(SO_SNDBUF),
    ZV_SOCKET_CONSTANT(SO_RCVBUF), ZV_SOCKET_CONSTANT(SO_SNDLOWAT), ZV_SOCKET_CONSTANT(SO_RCVLOWAT),
    ZV_SOCKET_CONSTANT(SO_SNDTIMEO), ZV_SOCKET_CONSTANT(SO_RCVTIMEO), ZV_SOCKET_CONSTANT(SO_ERROR),
    ZV_SOCKET_CONSTANT(SO_TYPE), ZV_SOCKET_CONSTANT(SOMAXCONN),
    ZV_SOCKET_CONSTANT(MSG_OOB), ZV_SOCKET_CONSTANT(MSG_PEEK), ZV_SOCKET_CONSTANT(MSG_DONTROUTE),
    ZV_SOCKET_CONSTANT(MSG_DONTWAIT), ZV_SOCKET_CONSTANT(MSG_EOR), ZV_SOCKET_CONSTANT(MSG_TRUNC),
    ZV_SOCKET_CONSTANT(MSG_CTRUNC), ZV_SOCKET_CONSTANT(MSG_WAITALL),
    ZV_SOCKET_CONSTANT(SOL_SOCKET), ZV_SOCKET_CONSTANT(SOL_IP), ZV_SOCKET_CONSTANT(SOL_TCP),
    ZV_SOCKET_CONSTANT(IPPROTO_IP), ZV_SOCKET_CONSTANT(IPPROTO_HOPOPTS), ZV_SOCKET_CONSTANT(IPPROTO_ICMP),
    ZV_SOCKET_CONSTANT(IPPROTO_IGMP), ZV_SOCKET_CONSTANT(IPPROTO_IPV6), ZV_SOCKET_CONSTANT(IPPROTO_TCP),
    ZV_SOCKET_CONSTANT(IPPROTO_EGP), ZV_SOCKET_CONSTANT(IPPROTO_PUP), ZV_SOCKET_CONSTANT(IPPROTO_UDP),
    ZV_SOCKET_CONSTANT(IPPROTO_IDP), ZV_SOCKET_CONSTANT(IPPROTO_ROUTING), ZV_SOCKET_CONSTANT(IPPROTO_FRAGMENT),
    ZV_SOCKET_CONSTANT(IPPROTO_RSVP), ZV_SOCKET_CONSTANT(IPPROTO_ESP), ZV_SOCKET_CONSTANT(IPPROTO_AH),
    ZV_SOCKET_CONSTANT(IPPROTO_ICMPV6), ZV_SOCKET_CONSTANT(IPPROTO_NONE), ZV_SOCKET_CONSTANT(IPPROTO_DSTOPTS),
    ZV_SOCKET_CONSTANT(IPPROTO_PIM), ZV_SOCKET_CONSTANT(IPPROTO_RAW), ZV_SOCKET_CONSTANT(IPPROTO_MAX),
    ZV_SOCKET_CONSTANT(IPPORT_RESERVED), ZV_SOCKET_CONSTANT(IPPORT_USERRESERVED),
    ZV_SOCKET_CONSTANT(INADDR_ANY), ZV_SOCKET_CONSTANT(INADDR_BROADCAST), ZV_SOCKET_CONSTANT(INADDR_LOOPBACK),
    ZV_SOCKET_CONSTANT(INADDR_UNSPEC_GROUP), ZV_SOCKET_CONSTANT(INADDR_ALLHOSTS_GROUP),
    ZV_SOCKET_CONSTANT(INADDR_MAX_LOCAL_GROUP), ZV_SOCKET_CONSTANT(INADDR_NONE),
    ZV_SOCKET_CONSTANT(IP_OPTIONS), ZV_SOCKET_CONSTANT(IP_HDRINCL), ZV_SOCKET_CONSTANT(IP_TOS),
    ZV_SOCKET_CONSTANT(IP_TTL), ZV_SOCKET_CONSTANT(IP_RECVOPTS), ZV_SOCKET_CONSTANT(IP_RECVRETOPTS),
    ZV_SOCKET_CONSTANT(IP_RETOPTS), ZV_SOCKET_CONSTANT(IP_MULTICAST_IF), ZV_SOCKET_CONSTANT(IP_MULTICAST_TTL),
    ZV_SOCKET_CONSTANT(IP_MULTICAST_LOOP), ZV_SOCKET_CONSTANT(IP_ADD_MEMBERSHIP),
    ZV_SOCKET_CONSTANT(IP_DROP_MEMBERSHIP), ZV_SOCKET_CONSTANT(IP_DEFAULT_MULTICAST_TTL),
    ZV_SOCKET_CONSTANT(IP_DEFAULT_MULTICAST_LOOP),
    ZV_SOCKET_CONSTANT(IPV6_JOIN_GROUP), ZV_SOCKET_CONSTANT(IPV6_LEAVE_GROUP),
    ZV_SOCKET_CONSTANT(IPV6_MULTICAST_HOPS), ZV_SOCKET_CONSTANT(IPV6_MULTICAST_IF),
    ZV_SOCKET_CONSTANT(IPV6_MULTICAST_LOOP), ZV_SOCKET_CONSTANT(IPV6_UNICAST_HOPS),
    ZV_SOCKET_CONSTANT(IPV6_V6ONLY), ZV_SOCKET_CONSTANT(IPV6_CHECKSUM), ZV_SOCKET_CONSTANT(IPV6_DONTFRAG),
    ZV_SOCKET_CONSTANT(IPV6_DSTOPTS), ZV_SOCKET_CONSTANT(IPV6_HOPLIMIT), ZV_SOCKET_CONSTANT(IPV6_HOPOPTS),
    ZV_SOCKET_CONSTANT(IPV6_NEXTHOP), ZV_SOCKET_CONSTANT(IPV6_PATHMTU), ZV_SOCKET_CONSTANT(IPV6_PKTINFO),
    ZV_SOCKET_CONSTANT(IPV6_RECVDSTOPTS), ZV_SOCKET_CONSTANT(IPV6_RECVHOPLIMIT),
    ZV_SOCKET_CONSTANT(IPV6_RECVHOPOPTS), ZV_SOCKET_CONSTANT(IPV6_RECVPKTINFO),
    ZV_SOCKET_CONSTANT(IPV6_RECVRTHDR), ZV_SOCKET_CONSTANT(IPV6_RECVTCLASS), ZV_SOCKET_CONSTANT(IPV6_RTHDR),
    ZV_SOCKET_CONSTANT(IPV6_RTHDRDSTOPTS), ZV_SOCKET_CONSTANT(IPV6_RTHDR_TYPE_0),
    ZV_SOCKET_CONSTANT(IPV6_RECVPATHMTU), ZV_SOCKET_CONSTANT(IPV6_TCLASS),
    ZV_SOCKET_CONSTANT(TCP_NODELAY), ZV_SOCKET_CONSTANT(TCP_MAXSEG),
    ZV_SOCKET_CONSTANT(EAI_ADDRFAMILY), ZV_SOCKET_CONSTANT(EAI_AGAIN), ZV_SOCKET_CONSTANT(EAI_BADFLAGS),
    ZV_SOCKET_CONSTANT(EAI_FAIL), ZV_SOCKET_CONSTANT(EAI_FAMILY), ZV_SOCKET_CONSTANT(EAI_MEMORY),
    ZV_SOCKET_CONSTANT(EAI_NODATA), ZV_SOCKET_CONSTANT(EAI_NONAME), ZV_SOCKET_CONSTANT(EAI_OVERFLOW),
    ZV_SOCKET_CONSTANT(EAI_SERVICE), ZV_SOCKET_CONSTANT(EAI_SOCKTYPE), ZV_SOCKET_CONSTANT(EAI_SYSTEM),
    ZV_SOCKET_CONSTANT(AI_PASSIVE), ZV_SOCKET_CONSTANT(AI_CANONNAME), ZV_SOCKET_CONSTANT(AI_NUMERICHOST),
    ZV_SOCKET_CONSTANT(AI_NUMERICSERV), ZV_SOCKET_CONSTANT(AI_ALL), ZV_SOCKET_CONSTANT(AI_ADDRCONFIG),
    ZV_SOCKET_CONSTANT(AI_V4MAPPED),
    ZV_SOCKET_CONSTANT(NI_MAXHOST), ZV_SOCKET_CONSTANT(NI_MAXSERV), ZV_SOCKET_CONSTANT(NI_NOFQDN),
    ZV_SOCKET_CONSTANT(NI_NUMERICHOST), ZV_SOCKET_CONSTANT(NI_NAMEREQD), ZV_SOCKET_CONSTANT(NI_NUMERICSERV),
    ZV_SOCKET_CONSTANT(NI_DGRAM),
    ZV_SOCKET_CONSTANT(SHUT_RD), ZV_SOCKET_CONSTANT(SHUT_WR), ZV_SOCKET_CONSTANT(SHUT_RDWR),
};

#undef ZV_SOCKET_CONSTANT

}  // namespace

// Readies the type, creates the module, then the exception classes, the capsule record and the
// attributes. The type must be ready before it is exported, and the classes must exist before the
// record and the table below copy their pointers.
extern "C" ZV_API ZvObject* ZvInit__socket(void) {
    if (ZvType_Ready(&SockType) < 0) return nullptr;
    Ref m = Ref::steal(ZvModule_Create2(&socket_module, ZV_API_VERSION));
    if (!m) return nullptr;
    // The classes live as long as the process: a second initialisation reuses them.
    if (!socket_error) {
        // Created before the others, which name it as their base class.
        socket_error = ZvErr_NewException("socket.error", ZvExc_IOError, nullptr);
        if (!socket_error) return nullptr;
        socket_herror = ZvErr_NewException("socket.herror", socket_error, nullptr);
        if (!socket_herror) return nullptr;
        socket_gaierror = ZvErr_NewException("socket.gaierror", socket_error, nullptr);
        if (!socket_gaierror) return nullptr;
        socket_timeout = ZvErr_NewException("socket.timeout", socket_error, nullptr);
        if (!socket_timeout) return nullptr;
    }
    // Filled before the capsule is made, so whoever opens the capsule finds both pointers set.
    socket_capi.Sock_Type = &SockType;
    socket_capi.error = socket_error;
    const struct {
        const char* name;
        ZvObject* value;
    } objects[] = {
        {"error", socket_error},
        {"herror", socket_herror},
        {"gaierror", socket_gaierror},
        {"timeout", socket_timeout},
        {"SocketType", reinterpret_cast<ZvObject*>(&SockType)},
        {"socket", reinterpret_cast<ZvObject*>(&SockType)},
        {"has_ipv6", Zv_True},
    };
    // "SocketType" and "socket" are two names for the same type object.
    for (const auto& o : objects) {
        // The file's globals keep using these objects, so the module is given a reference of its
        // own. The capsule below is new and its only reference is passed on, so it needs no
        // increment.
        Zv_INCREF(o.value);
        if (ZvModule_AddObject(m.get(), o.name, o.value) < 0) return nullptr;
    }
    ZvObject* capi = ZvCapsule_New(&socket_capi, "_socket.CAPI", nullptr);
    if (!capi || ZvModule_AddObject(m.get(), "CAPI", capi) < 0) return nullptr;
    zv::add_int_constants(m.get(), kConstants);
    // The constants are added without a result to test, so a failure among them shows only as a
    // pending exception.
    if (ZvErr_Occurred()) return nullptr;
    return m.release();
}
