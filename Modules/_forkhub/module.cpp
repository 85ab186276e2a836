// The _forkhub module under the forkhub package: its start-up, the mapping of its result
// codes to exceptions, and the functions address_of_buffer, sendfd and recvfd.
#include <semaphore.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "forkhub.hpp"
#include "os_support.hpp"
#include "ref.hpp"

namespace zv::forkhub {

// Starts the module, turns the internal result codes into exceptions and passes descriptors
// between processes. Start-up fills library before it adds the types to the module, because the
// Connection methods use those objects without checking them. fh_sendfd and fh_recvfd share the
// FdMessage layout, one sending a descriptor as control data and the other unpacking it. Failures
// of system calls are reported from errno, so nothing that may change errno can come between such
// a call and fh_SetError.
LibraryObjects library = {};

// The null result lets callers raise and return in one statement. FORKHUB_OK also gives null but
// sets no exception, so it must not be passed from an error path.
ZvObject* fh_SetError(ZvObject* type, int code) {
    switch (code) {
        case FORKHUB_OK:
        case FORKHUB_ERR_EXCEPTION_SET:
            break;
        case FORKHUB_ERR_STANDARD:
        case FORKHUB_ERR_SOCKET:
            ZvErr_SetFromErrno(type ? type : ZvExc_OSError);
            break;
        case FORKHUB_ERR_MEMORY:
            ZvErr_NoMemory();
            break;
        case FORKHUB_ERR_END_OF_FILE:
            // The requested type is ignored here: Connection asks for IOError and still gets
            // EOFError at a clean end.
            ZvErr_SetNone(ZvExc_EOFError);
            break;
        case FORKHUB_ERR_EARLY_END_OF_FILE:
            ZvErr_SetString(ZvExc_IOError, "got end of file during message");
            break;
        case FORKHUB_ERR_BAD_MESSAGE_LENGTH:
            ZvErr_SetString(ZvExc_IOError, "bad message length");
            break;
        default:
            ZvErr_Format(ZvExc_RuntimeError, "unkown error number %d", code);
            break;
    }
    return nullptr;
}

namespace {

using zv::Ref;
using zv::Unlocked;

ZvObject* fh_address_of_buffer(ZvObject*, ZvObject* obj) {
    void* buffer;
    Zv_ssize_t length;
    if (ZvObject_AsWriteBuffer(obj, &buffer, &length) < 0) return nullptr;
    // "N" hands the new integer over to the tuple without another reference. The result holds only
    // numbers, so the caller has to keep obj alive while using the address.
    return Zv_BuildValue("Nn", ZvLong_FromVoidPtr(buffer), length);
}

// One byte of data (its value means nothing) with one SCM_RIGHTS control message of one int.
struct FdMessage {
    // On a stream socket, control data has to travel with at least one byte of ordinary data.
    char byte = 0;
    iovec iov;
    // CMSG_SPACE includes the padding after the int: on 64-bit Linux it is 24, while CMSG_LEN is
    // 20. The alignment lets the array be accessed as a cmsghdr.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))];
    msghdr msg;

    // msg points into the object itself, so an FdMessage must be used where it was built and not
    // copied.
    FdMessage() {
        iov.iov_base = &byte;
        iov.iov_len = 1;
        std::memset(&control, 0, sizeof control);
        std::memset(&msg, 0, sizeof msg);
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = control;
        msg.msg_controllen = sizeof control;
    }
};

ZvObject* fh_sendfd(ZvObject*, ZvObject* args) {
    int sockfd, fd;
    if (!ZvArg_ParseTuple(args, "ii", &sockfd, &fd)) return nullptr;
    FdMessage m;
    // Not null, because the constructor has already set msg_controllen to the size of the whole
    // array.
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    c->cmsg_level = SOL_SOCKET;
    c->cmsg_type = SCM_RIGHTS;
    c->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
    // Cuts the length from the padded space to the bytes in use, 24 to 20 on 64-bit Linux.
    m.msg.msg_controllen = c->cmsg_len;
    ssize_t r;
    {
        Unlocked unlocked;
        r = sendmsg(sockfd, &m.msg, 0);
    }
    // The null type selects OSError. On success the sender's own fd stays open, as the receiver
    // gets a duplicate.
    if (r < 0) return fh_SetError(nullptr, FORKHUB_ERR_STANDARD);
    Zv_RETURN_NONE;
}

ZvObject* fh_recvfd(ZvObject*, ZvObject* args) {
    int sockfd;
    if (!ZvArg_ParseTuple(args, "i", &sockfd)) return nullptr;
    FdMessage m;
    ssize_t r;
    {
        Unlocked unlocked;
        r = recvmsg(sockfd, &m.msg, 0);
    }
    // A result of 0, the end of the stream, is not caught here: it brings no control data, so c is
    // null below and the error is EBADMSG.
    if (r < 0) return fh_SetError(nullptr, FORKHUB_ERR_STANDARD);
    // Without exactly one descriptor in the control data there is none to take: plain data,
    // end of file, another kind of control message or a truncated one.
    cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
    bool rights = c && c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS;
    if (!rights || c->cmsg_len != CMSG_LEN(sizeof(int)) || (m.msg.msg_flags & MSG_CTRUNC)) {
        if (rights && c->cmsg_len >= CMSG_LEN(sizeof(int))) {
            // Descriptors that did arrive would be lost to the program: close them.
            size_t n = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            // On 64-bit Linux the padding leaves room for a second descriptor: a cmsg_len of 24
            // less the 16 of the header makes 8 bytes, so two are closed.
            for (size_t i = 0; i < n; i++) {
                int got;
                std::memcpy(&got, CMSG_DATA(c) + i * sizeof(int), sizeof got);
                close(got);
            }
        }
        // Set after the loop, since close may change errno.
        errno = EBADMSG;
        return fh_SetError(nullptr, FORKHUB_ERR_STANDARD);
    }
    int fd;
    std::memcpy(&fd, CMSG_DATA(c), sizeof fd);
    return Zv_BuildValue("i", fd);
}

ZvMethodEntry module_methods[] = {
    {"address_of_buffer", fh_address_of_buffer, METH_ONE_ARG,
     "address_of_buffer(obj): the address and length of the writable buffer of obj"},
    {"sendfd", fh_sendfd, METH_POSITIONAL, "sendfd(sockfd, fd): send the descriptor fd over the UNIX socket sockfd"},
    {"recvfd", fh_recvfd, METH_POSITIONAL, "recvfd(sockfd): receive a descriptor over the UNIX socket sockfd"},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef forkhub_module = {
    ZvModuleDefHead_INIT,
    "_forkhub",
    "Support for the forkhub package: Connection, SemLock and descriptor passing.\n\n"
    "A Connection unpickles every object its peer sends, and unpickling runs the callables\n"
    "the data names: use Connections only between trusted processes.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Replaces *slot with attribute name of module; false with the error set.
bool take_attr(ZvObject* module, const char* name, ZvObject** slot) {
    // The new reference passes to the slot. If the lookup fails, the slot keeps its earlier value.
    ZvObject* v = ZvObject_GetAttrString(module, name);
    if (!v) return false;
    Zv_XDECREF(*slot);
    *slot = v;
    return true;
}

bool add_type(ZvObject* m, const char* name, ZvTypeInstance* type) {
    // ZvModule_AddObject takes over a reference only on success, so one is added beforehand and
    // taken back on failure.
    Zv_INCREF(type);
    if (ZvModule_AddObject(m, name, reinterpret_cast<ZvObject*>(type)) == 0) return true;
    Zv_DECREF(type);
    return false;
}

}  // namespace
}  // namespace zv::forkhub

extern "C" ZV_API ZvObject* ZvInit__forkhub(void) {
    using namespace zv::forkhub;
    using zv::Ref;
    Ref m = Ref::steal(ZvModule_Create2(&forkhub_module, ZV_API_VERSION));
    if (!m) return nullptr;

    Ref pickle = Ref::steal(ZvImport_ImportModule("pickle"));
    if (!pickle || !take_attr(pickle.get(), "dumps", &library.dumps) ||
        !take_attr(pickle.get(), "loads", &library.loads) ||
        !take_attr(pickle.get(), "HIGHEST_PROTOCOL", &library.protocol))
        return nullptr;
    // If the forkhub package is itself importing this module, it is only partly initialised now,
    // so it must define BufferTooShort before that import.
    Ref package = Ref::steal(ZvImport_ImportModule("forkhub"));
    if (!package || !take_attr(package.get(), "BufferTooShort", &library.buffer_too_short)) return nullptr;

    if (ZvType_Ready(&ConnectionType) < 0 || !add_type(m.get(), "Connection", &ConnectionType)) return nullptr;
    // Made ready first, because the constant below goes into tp_dict, and added to the module only
    // once complete.
    if (ZvType_Ready(&SemLockType) < 0) return nullptr;
    long sem_value_max = sysconf(_SC_SEM_VALUE_MAX);
    // sysconf gives -1 when it has no definite limit; the compile-time constant then stands in.
    if (sem_value_max < 0) sem_value_max = SEM_VALUE_MAX;
    Ref max = Ref::steal(ZvLong_FromLong(sem_value_max));
    if (!max || ZvDict_SetItemString(SemLockType.tp_dict, "SEM_VALUE_MAX", max.get()) < 0) return nullptr;
    // Writing to tp_dict directly bypasses the type's attribute setting, so cached lookups have to
    // be invalidated by hand.
    ZvType_Modified(&SemLockType);
    if (!add_type(m.get(), "SemLock", &SemLockType)) return nullptr;

    Ref flags = Ref::steal(ZvDict_New());
    if (!flags) return nullptr;
    static const char* const kFlags[] = {"HAVE_SEM_OPEN", "HAVE_SEM_TIMEDWAIT", "HAVE_FD_TRANSFER"};
    for (const char* name : kFlags) {
        Ref one = Ref::steal(ZvLong_FromLong(1));
        if (!one || ZvDict_SetItemString(flags.get(), name, one.get()) < 0) return nullptr;
    }
    // On success the module owns the reference and release() gives up the claim of flags.
    // Releasing before the call would leak the dictionary on failure.
    if (ZvModule_AddObject(m.get(), "flags", flags.get()) < 0) return nullptr;
    (void)flags.release();
    return m.release();
}
