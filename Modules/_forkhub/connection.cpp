// The Connection type of _forkhub: messages over one descriptor, each a 4-byte big-endian
// length and that many bytes of payload; objects travel pickled.
#include <arpa/inet.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "forkhub.hpp"
#include "os_support.hpp"
#include "ref.hpp"

namespace zv::forkhub {

namespace {

using zv::Ref;
using zv::Unlocked;

// Carries length-prefixed messages over a descriptor that the object owns once constructed.
// Sending methods check their arguments and hand a flat byte range to send_message, which frames
// it for write_all; receiving methods go through receive_message, which reads the header and then
// the payload with read_all. These helpers report failures as negative codes, and the methods turn
// them into exceptions through fh_SetError, with receive_failed first shutting off reading when
// the stream position is lost. The methods share handle, which is -1 once closed, and flags, which
// says which directions are allowed. Calls that may block run with the global lock released.
constexpr int kReadable = 1;
// Separate bits, so that both together give 3 and conn_repr can use the value as an index.
constexpr int kWritable = 2;
// A payload of exactly 1024 bytes still fits inline; one of 1025 gets a bytes object of its own.
constexpr Zv_ssize_t kInlineBuffer = 1024;
// From this length on the header and the payload go out in two writes instead of one
// copy into a single frame.
constexpr Zv_ssize_t kSplitLength = 16384;
// 2147483647, the limit for sending; it fits the four header bytes with room to spare.
constexpr Zv_ssize_t kMaxMessage = 0x7fffffff;
// poll() takes any descriptor, but the range of the select() that waits elsewhere stays.
constexpr int kMaxHandle = 65536;
// Longer waits are cut to about 31 years, which keeps the conversion to whole seconds defined.
constexpr double kMaxWait = 1e9;

struct ConnectionInstance {
    ZV_OBJECT_HEAD
    int handle;
    // Never 0: conn_new refuses a connection with neither direction, and receive_failed clears
    // kReadable only where kWritable is set.
    int flags;
    ZvObject* weak_refs;
    // Landing place of short messages for recv and recv_bytes; recv_bytes_into passes the caller's
    // memory instead.
    char buffer[kInlineBuffer];
};

ConnectionInstance* as_conn(ZvObject* o) { return reinterpret_cast<ConnectionInstance*>(o); }

// ---- Framing -------------------------------------------------------------------------

// Runs without the global lock. An interrupted write is not retried.
int write_all(int fd, const char* p, size_t n) {
    while (n > 0) {
        // A pipe or socket may take only part of the data. If 4096 of 10000 bytes are accepted, p
        // moves on by 4096 and the loop goes round again with 5904.
        ssize_t r = write(fd, p, n);
        if (r < 0) return FORKHUB_ERR_SOCKET;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return FORKHUB_OK;
}

// Runs without the global lock. End of file before the first byte of the piece is a
// clean end, after it an early one.
int read_all(int fd, char* p, size_t n) {
    size_t left = n;
    // With n of 0 the loop does not run and the result is FORKHUB_OK, so an empty payload needs no
    // read.
    while (left > 0) {
        ssize_t r = read(fd, p, left);
        if (r < 0) return FORKHUB_ERR_STANDARD;
        // For the 4-byte header, an end with left still 4 is a clean one; after two bytes left is
        // 2 and the message was cut off.
        if (r == 0) return left == n ? FORKHUB_ERR_END_OF_FILE : FORKHUB_ERR_EARLY_END_OF_FILE;
        p += r;
        left -= static_cast<size_t>(r);
    }
    return FORKHUB_OK;
}

// Called with the global lock held, and releases it only around the writes. The caller must keep
// data alive until the return, and must turn a negative result into an exception, as none is set
// here.
int send_message(int fd, const char* data, Zv_ssize_t length) {
    if (length >= kSplitLength) {
        // Tested only on this path, since a shorter message is far below the limit.
        if (length > kMaxMessage) return FORKHUB_ERR_BAD_MESSAGE_LENGTH;
        uint32_t header = htonl(static_cast<uint32_t>(length));
        Unlocked unlocked;
        int r = write_all(fd, reinterpret_cast<const char*>(&header), 4);
        if (r == FORKHUB_OK) r = write_all(fd, data, static_cast<size_t>(length));
        return r;
    }
    // The longest message that gets here has 16383 bytes and takes 16387 with its header, so a
    // short message normally leaves in a single write.
    char frame[kSplitLength + 4];
    uint32_t header = htonl(static_cast<uint32_t>(length));
    std::memcpy(frame, &header, 4);
    // An empty message may come with a null data pointer, which memcpy must not be given even for
    // zero bytes.
    if (length > 0) std::memcpy(frame + 4, data, static_cast<size_t>(length));
    Unlocked unlocked;
    return write_all(fd, frame, static_cast<size_t>(length) + 4);
}

// Receives one message. A payload of at most capacity bytes lands in buf; a longer one in
// a new bytes object left in *whole. Gives the payload length, or a negative code.
Zv_ssize_t receive_message(int fd, char* buf, Zv_ssize_t capacity, Zv_ssize_t maxlength, Ref* whole) {
    uint32_t header;
    int r;
    {
        // The lock is released in two separate scopes, because the bytes object created between
        // the two reads needs it held.
        Unlocked unlocked;
        r = read_all(fd, reinterpret_cast<char*>(&header), 4);
    }
    if (r < 0) return r;
    // Header bytes 00 00 04 00 give 1024 on any host.
    Zv_ssize_t length = static_cast<Zv_ssize_t>(ntohl(header));
    // Refused before any payload is read. The payload stays in the stream, where the next read
    // would take it for a header, hence the special treatment in receive_failed.
    if (length > maxlength) return FORKHUB_ERR_BAD_MESSAGE_LENGTH;
    char* dest = buf;
    if (length > capacity) {
        *whole = Ref::steal(ZvBytes_FromStringAndSize(nullptr, length));
        // The failed allocation has already set its exception; this code tells fh_SetError to
        // leave it alone.
        if (!*whole) return FORKHUB_ERR_EXCEPTION_SET;
        dest = ZvBytes_AS_STRING(whole->get());
    }
    {
        Unlocked unlocked;
        r = read_all(fd, dest, static_cast<size_t>(length));
    }
    // The header promised a payload: its absence is no clean end of the stream.
    if (r == FORKHUB_ERR_END_OF_FILE) r = FORKHUB_ERR_EARLY_END_OF_FILE;
    // The lock is held again here, as dropping the partly filled bytes object requires.
    if (r < 0) {
        whole->reset();
        return r;
    }
    return length;
}

void close_handle(ConnectionInstance* self) {
    int fd = self->handle;
    if (fd == -1) return;
    // Cleared while the lock is still held. A second close that runs during the system call then
    // sees -1 and returns, instead of closing a descriptor number that may already belong to
    // something else.
    self->handle = -1;
    Unlocked unlocked;
    close(fd);
}

// A length over the limit loses the place in the stream: reading is switched off for good.
ZvObject* receive_failed(ConnectionInstance* self, int code) {
    // If recv_bytes(10) meets a 50-byte message on a read-write connection, flags becomes 2:
    // sending goes on working and later receives raise "connection is write-only". A read-only
    // connection has nothing left to offer and is closed. Other codes leave the connection as it
    // is.
    if (code == FORKHUB_ERR_BAD_MESSAGE_LENGTH) {
        if (self->flags & kWritable)
            self->flags = kWritable;
        else
            close_handle(self);
    }
    return fh_SetError(ZvExc_IOError, code);
}

// Looks at the direction only. A closed connection passes, and its handle of -1 then makes read
// fail with EBADF.
bool check_readable(ConnectionInstance* self) {
    if (self->flags & kReadable) return true;
    ZvErr_SetString(ZvExc_IOError, "connection is write-only");
    return false;
}

bool check_writable(ConnectionInstance* self) {
    if (self->flags & kWritable) return true;
    ZvErr_SetString(ZvExc_IOError, "connection is read-only");
    return false;
}

// The payload of a received message as bytes: the new object, or a copy of the inline one.
ZvObject* payload_bytes(ConnectionInstance* self, Zv_ssize_t length, Ref& whole) {
    // Passes the reference on to the caller and leaves whole empty, so it is not dropped twice.
    if (whole) return whole.release();
    return ZvBytes_FromStringAndSize(self->buffer, length);
}

// ---- Methods ---------------------------------------------------------------------------

ZvObject* conn_send_bytes(ZvObject* op, ZvObject* args) {
    ConnectionInstance* self = as_conn(op);
    ZvBufferView view;
    Zv_ssize_t offset = 0, size = 0;
    if (!ZvArg_ParseTuple(args, "y*|nn", &view, &offset, &size)) return nullptr;
    // Declared only after parsing has succeeded, so the view is released on each later return and
    // not when there is none.
    struct Release {
        ZvBufferView* v;
        ~Release() { ZvBuffer_Release(v); }
    } release{&view};
    if (!check_writable(self)) return nullptr;
    Zv_ssize_t length = view.length;
    if (offset < 0) {
        ZvErr_SetString(ZvExc_ValueError, "offset is negative");
        return nullptr;
    }
    if (length < offset) {
        ZvErr_SetString(ZvExc_ValueError, "buffer length < offset");
        return nullptr;
    }
    // The argument count tells a missing size from an explicit 0: for b"hello", offset 2 alone
    // sends 3 bytes, while offset 2 with size 0 sends an empty message. Comparing size with length
    // - offset below, rather than adding offset and size, cannot overflow.
    if (ZvTuple_GET_SIZE(args) < 3) {
        size = length - offset;
    } else if (size < 0) {
        ZvErr_SetString(ZvExc_ValueError, "size is negative");
        return nullptr;
    } else if (size > length - offset) {
        ZvErr_SetString(ZvExc_ValueError, "buffer length < offset + size");
        return nullptr;
    }
    int r = send_message(self->handle, static_cast<const char*>(view.data) + offset, size);
    if (r < 0) return fh_SetError(ZvExc_IOError, r);
    Zv_RETURN_NONE;
}

ZvObject* conn_recv_bytes(ZvObject* op, ZvObject* args) {
    ConnectionInstance* self = as_conn(op);
    // Without an argument the limit is the largest Zv_ssize_t; where that has 64 bits, no
    // four-byte header can exceed it.
    Zv_ssize_t maxlength = ZV_SSIZE_T_MAX;
    if (!ZvArg_ParseTuple(args, "|n", &maxlength)) return nullptr;
    if (!check_readable(self)) return nullptr;
    if (maxlength < 0) {
        ZvErr_SetString(ZvExc_ValueError, "maxlength < 0");
        return nullptr;
    }
    Ref whole;
    Zv_ssize_t n = receive_message(self->handle, self->buffer, kInlineBuffer, maxlength, &whole);
    if (n < 0) return receive_failed(self, static_cast<int>(n));
    return payload_bytes(self, n, whole);
}

ZvObject* conn_recv_bytes_into(ZvObject* op, ZvObject* args) {
    ConnectionInstance* self = as_conn(op);
    if (!check_readable(self)) return nullptr;
    ZvBufferView view;
    Zv_ssize_t offset = 0;
    if (!ZvArg_ParseTuple(args, "w*|n", &view, &offset)) return nullptr;
    struct Release {
        ZvBufferView* v;
        ~Release() { ZvBuffer_Release(v); }
    } release{&view};
    if (offset < 0) {
        ZvErr_SetString(ZvExc_ValueError, "negative offset");
        return nullptr;
    }
    // An offset equal to the length is allowed; it leaves no room, so only an empty message fits.
    if (offset > view.length) {
        ZvErr_SetString(ZvExc_ValueError, "offset too large");
        return nullptr;
    }
    Ref whole;
    // The view stays held while the lock is released, so its memory cannot move.
    Zv_ssize_t n = receive_message(self->handle, static_cast<char*>(view.data) + offset, view.length - offset,
                                   ZV_SSIZE_T_MAX, &whole);
    if (n < 0) return receive_failed(self, static_cast<int>(n));
    // whole is set only when the payload exceeded the room. With a 100-byte buffer and offset 40
    // the room is 60, so a 61-byte message goes to whole and the buffer is left untouched.
    if (!whole) return ZvLong_FromSsize_t(n);
    // The message has already been taken off the stream, so the exception carries it in full and
    // the caller can still get at it. If creating the exception fails, that error stands instead.
    Ref exc = Ref::steal(ZvObject_CallFunctionObjArgs(library.buffer_too_short, whole.get(), nullptr));
    if (exc) ZvErr_SetObject(reinterpret_cast<ZvObject*>(Zv_TYPE(exc.get())), exc.get());
    return nullptr;
}

ZvObject* conn_send(ZvObject* op, ZvObject* obj) {
    ConnectionInstance* self = as_conn(op);
    // Checked before pickling, so a read-only connection does not run the pickling code of obj for
    // nothing.
    if (!check_writable(self)) return nullptr;
    Ref pickled = Ref::steal(ZvObject_CallFunctionObjArgs(library.dumps, obj, library.protocol, nullptr));
    if (!pickled) return nullptr;
    char* data;
    Zv_ssize_t length;
    // data points into pickled, which must therefore outlive send_message.
    if (ZvBytes_AsStringAndSize(pickled.get(), &data, &length) < 0) return nullptr;
    int r = send_message(self->handle, data, length);
    if (r < 0) return fh_SetError(ZvExc_IOError, r);
    Zv_RETURN_NONE;
}

ZvObject* conn_recv(ZvObject* op, ZvObject*) {
    ConnectionInstance* self = as_conn(op);
    if (!check_readable(self)) return nullptr;
    Ref whole;
    Zv_ssize_t n = receive_message(self->handle, self->buffer, kInlineBuffer, ZV_SSIZE_T_MAX, &whole);
    if (n < 0) return receive_failed(self, static_cast<int>(n));
    // Unpickling may run code that receives on this same connection and overwrites the inline
    // buffer, so loads gets a bytes object of its own.
    Ref bytes = Ref::steal(payload_bytes(self, n, whole));
    if (!bytes) return nullptr;
    return ZvObject_CallFunctionObjArgs(library.loads, bytes.get(), nullptr);
}

ZvObject* conn_poll(ZvObject* op, ZvObject* args) {
    ConnectionInstance* self = as_conn(op);
    ZvObject* timeout_obj = nullptr;
    if (!ZvArg_ParseTuple(args, "|O", &timeout_obj)) return nullptr;
    if (!check_readable(self)) return nullptr;
    // Three cases: None waits without limit, no argument leaves timeout at 0 and only looks, and a
    // number sets the limit.
    bool forever = timeout_obj == Zv_None;
    double timeout = 0.0;
    if (timeout_obj && !forever) {
        timeout = ZvFloat_AsDouble(timeout_obj);
        // -1.0 is also a legal argument, so only a pending exception marks a failed conversion.
        if (timeout == -1.0 && ZvErr_Occurred()) return nullptr;
        if (!(timeout > 0.0)) timeout = 0.0;  // negative values and NaN
        if (timeout > kMaxWait) timeout = kMaxWait;
    }
    int fd = self->handle;
    // This also catches a closed connection, whose handle is -1.
    if (fd < 0 || fd >= kMaxHandle) {
        ZvErr_SetString(ZvExc_IOError, "handle out of range in select()");
        return nullptr;
    }
    timespec ts;
    ts.tv_sec = static_cast<time_t>(timeout);
    // Rounds to the nearest microsecond: 1.25 gives 1 second and 250000 microseconds.
    long usec = static_cast<long>((timeout - static_cast<double>(ts.tv_sec)) * 1000000.0 + 0.5);
    // Rounding can reach a full second: 0.9999997 gives 1000000, which becomes 1 second and 0.
    // Without the carry tv_nsec would be 1000000000, which ppoll rejects as invalid.
    if (usec >= 1000000) {
        ts.tv_sec += 1;
        usec -= 1000000;
    }
    ts.tv_nsec = usec * 1000;
    pollfd pfd{fd, POLLIN, 0};
    int r;
    {
        Unlocked unlocked;
        // A hang-up also counts as ready, so poll can give True at the end of the stream, where
        // the next receive raises EOFError.
        r = ppoll(&pfd, 1, forever ? nullptr : &ts, nullptr);
        // A descriptor that is not open is the error select() gives, not readiness.
        if (r > 0 && (pfd.revents & POLLNVAL)) {
            // errno is read only after the lock has been taken back, so Unlocked must preserve it.
            errno = EBADF;
            r = -1;
        }
    }
    if (r < 0) return fh_SetError(ZvExc_IOError, FORKHUB_ERR_SOCKET);
    return ZvBool_FromLong(r > 0);
}

ZvObject* conn_fileno(ZvObject* op, ZvObject*) {
    ConnectionInstance* self = as_conn(op);
    if (self->handle == -1) {
        ZvErr_SetString(ZvExc_IOError, "handle is invalid");
        return nullptr;
    }
    return ZvLong_FromLong(self->handle);
}

ZvObject* conn_close(ZvObject* op, ZvObject*) {
    close_handle(as_conn(op));
    Zv_RETURN_NONE;
}

ZvObject* conn_closed(ZvObject* op, void*) { return ZvBool_FromLong(as_conn(op)->handle == -1); }
ZvObject* conn_readable(ZvObject* op, void*) { return ZvBool_FromLong(as_conn(op)->flags & kReadable); }
// The masked value is 2 rather than 1; ZvBool_FromLong makes True of any nonzero number. The
// answer concerns the direction and does not change when the connection is closed.
ZvObject* conn_writable(ZvObject* op, void*) { return ZvBool_FromLong(as_conn(op)->flags & kWritable); }

ZvObject* conn_repr(ZvObject* op) {
    ConnectionInstance* self = as_conn(op);
    static const char* const kinds[] = {"", "read-only", "write-only", "read-write"};
    return ZvUnicode_FromFormat("<%s %s, handle %zd>", kinds[self->flags & 3], "Connection",
                                static_cast<Zv_ssize_t>(self->handle));
}

char* conn_kwlist[] = {const_cast<char*>("handle"), const_cast<char*>("readable"),
                       const_cast<char*>("writable"), nullptr};

ZvObject* conn_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    int handle, readable = 1, writable = 1;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "i|ii", conn_kwlist, &handle, &readable, &writable))
        return nullptr;
    if (handle < 0) {
        ZvErr_Format(ZvExc_IOError, "invalid handle %zd", static_cast<Zv_ssize_t>(handle));
        return nullptr;
    }
    if (!readable && !writable) {
        ZvErr_SetString(ZvExc_ValueError, "either readable or writable must be true");
        return nullptr;
    }
    // All argument checks come first, so a failed construction leaves the descriptor open and
    // still the caller's.
    ZvObject* o = type->tp_allocate(type, 0);
    if (!o) return nullptr;
    ConnectionInstance* self = as_conn(o);
    // Must be set before the object can be destroyed, because conn_destroy closes whatever handle
    // holds.
    self->handle = handle;
    self->flags = (readable ? kReadable : 0) | (writable ? kWritable : 0);
    self->weak_refs = nullptr;
    return o;
}

void conn_destroy(ZvObject* op) {
    ConnectionInstance* self = as_conn(op);
    // Done first, while the object is still whole, since clearing weak references may run
    // callbacks.
    if (self->weak_refs) ZvObject_ClearWeakRefs(op);
    close_handle(self);
    // Goes through the actual type, which may be a subclass with its own tp_free.
    Zv_TYPE(op)->tp_free(op);
}

ZvMethodEntry conn_methods[] = {
    {"send_bytes", conn_send_bytes, METH_POSITIONAL,
     "send_bytes(buffer[, offset[, size]]): send the bytes of buffer (from offset, size of them) as one message"},
    {"recv_bytes", conn_recv_bytes, METH_POSITIONAL,
     "recv_bytes([maxlength]): receive one message as bytes; a longer one than maxlength raises IOError"},
    {"recv_bytes_into", conn_recv_bytes_into, METH_POSITIONAL,
     "recv_bytes_into(buffer[, offset]): receive one message into buffer at offset; its length"},
    {"send", conn_send, METH_ONE_ARG, "send(obj): send obj pickled, as one message"},
    {"recv", conn_recv, METH_NO_ARGS, "recv(): receive one message and unpickle it"},
    {"poll", conn_poll, METH_POSITIONAL,
     "poll([timeout]): whether a message can be read without blocking, waiting at most timeout seconds "
     "(none: do not wait; None: without limit)"},
    {"fileno", conn_fileno, METH_NO_ARGS, "fileno(): the descriptor of the connection"},
    {"close", conn_close, METH_NO_ARGS, "close(): close the connection"},
    {nullptr, nullptr, 0, nullptr},
};

// The null setters make all three attributes read-only.
ZvGetSetEntry conn_getsets[] = {
    {"closed", conn_closed, nullptr, "True if the connection is closed", nullptr},
    {"readable", conn_readable, nullptr, "True if the connection is readable", nullptr},
    {"writable", conn_writable, nullptr, "True if the connection is writable", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

ZvTypeInstance ConnectionType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_forkhub.Connection",
    .tp_basicsize = sizeof(ConnectionInstance),
    .tp_destroy = conn_destroy,
    .tp_repr = conn_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "Connection(handle, readable=True, writable=True): a message channel over a descriptor "
              "(a pipe end or a connected stream socket), which it does not duplicate. Objects travel "
              "pickled and are unpickled as they arrive: connect only to trusted peers.",
    .tp_weakrefoffset = offsetof(ConnectionInstance, weak_refs),
    .tp_method_entries = conn_methods,
    .tp_getset_entries = conn_getsets,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = conn_new,
    .tp_free = ZvObject_Free,
};

}  // namespace zv::forkhub
