// _io.FileIO: the raw, unbuffered binary stream over one descriptor. Every read, write,
// seek and truncate is one system call, made with the global lock released.
#include <cerrno>
#include <climits>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "io_internal.hpp"

using zv::Ref;
using namespace zv::io;

namespace {

// Wraps one file descriptor in a stream object whose calls go straight to the system, with no
// buffer in between. fileio_init takes a descriptor given as an int or opens one from a name, and
// stores it with the access rights parsed from the mode. A negative fd means closed, and
// internal_close sets it before the descriptor goes away. Reads and writes run without the global
// lock on a local copy of fd, while seek, tell, seekable, truncate and append mode share
// portable_lseek.
constexpr Zv_ssize_t kSmallChunk = 8192;
// Above this size, the buffer of readall grows by a fixed step instead of doubling.
constexpr Zv_ssize_t kBigChunk = 512 * 1024;

ZvFileIOInstance* as_file(ZvObject* o) { return reinterpret_cast<ZvFileIOInstance*>(o); }

ZvObject* err_closed() {
    ZvErr_SetString(ZvExc_ValueError, "I/O operation on closed file");
    return nullptr;
}

ZvObject* err_mode(const char* action) {
    ZvErr_Format(ZvExc_ValueError, "File not open for %s", action);
    return nullptr;
}

// Closes the descriptor whatever closefd says; -1 with IOError set on failure.
int internal_close(ZvFileIOInstance* self) {
    if (self->fd < 0) return 0;
    int fd = self->fd;
    // Forget the descriptor before the lock goes: no other thread may start a call on it.
    self->fd = -1;
    int err = without_gil([fd] { return close(fd); });
    // fd stays -1 even when close fails, so the descriptor is not closed a second time; its number
    // may by then belong to another file.
    if (err < 0) {
        ZvErr_SetFromErrno(ZvExc_IOError);
        return -1;
    }
    return 0;
}

// lseek(fd, pos, whence) with the position as an int object (NULL: 0).
ZvObject* portable_lseek(int fd, ZvObject* posobj, int whence) {
    off_t pos = 0;
    if (posobj) {
        if (ZvFloat_Check(posobj)) {
            ZvErr_SetString(ZvExc_TypeError, "an integer is required");
            return nullptr;
        }
        long v = ZvLong_AsLong(posobj);
        // -1 can be a real offset, as in a seek back by one byte, so the error state has to decide
        // as well.
        if (v == -1 && ZvErr_Occurred()) return nullptr;
        pos = v;
    }
    off_t res = without_gil([=] { return lseek(fd, pos, whence); });
    if (res < 0) return ZvErr_SetFromErrno(ZvExc_IOError);
    return ZvLong_FromLongLong(res);
}

ZvObject* fileio_new(ZvTypeInstance* type, ZvObject*, ZvObject*) {
    ZvObject* self = type->tp_allocate(type, 0);
    if (!self) return nullptr;
    ZvFileIOInstance* f = as_file(self);
    // An object whose init has not run yet counts as closed. For seekable, -1 means not yet known,
    // and fileio_seekable fills it in on first use.
    f->fd = -1;
    f->readable = 0;
    f->writable = 0;
    f->seekable = -1;
    f->closefd = 1;
    f->weak_refs = nullptr;
    return self;
}

// Raises IOError(EISDIR) and closes fd when it is a directory; 0 when it is not.
int refuse_directory(ZvFileIOInstance* self, const char* name) {
    struct stat st;
    // A failing fstat is treated as not a directory. The check is needed because POSIX lets a
    // directory be opened read-only, and the error would otherwise come only at the first read.
    if (fstat(self->fd, &st) < 0 || !S_ISDIR(st.st_mode)) return 0;
    if (internal_close(self) < 0) return -1;
    Ref value = Ref::steal(Zv_BuildValue("(iss)", EISDIR, std::strerror(EISDIR), name));
    if (value) ZvErr_SetObject(ZvExc_IOError, value.get());
    return -1;
}

int fileio_init(ZvObject* obj, ZvObject* args, ZvObject* kwds) {
    ZvFileIOInstance* self = as_file(obj);
    if (self->fd >= 0 && internal_close(self) < 0) return -1;

    static const char* kwlist[] = {"file", "mode", "closefd", nullptr};
    ZvObject* nameobj;
    const char* mode = "r";
    int closefd = 1;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "O|si:fileio", const_cast<char**>(kwlist), &nameobj, &mode,
                                     &closefd))
        return -1;

    if (ZvFloat_Check(nameobj)) {
        ZvErr_SetString(ZvExc_TypeError, "integer argument expected, got float");
        return -1;
    }
    int fd = -1;
    const char* name = nullptr;
    Ref encoded;
    {
        long v = ZvLong_AsLong(nameobj);
        fd = static_cast<int>(v);
        if (fd < 0) {
            // A negative value with no exception pending is refused as a descriptor. With an
            // exception, the object did not convert: the error is dropped, and the negative fd
            // sends the object to the name branch below.
            if (!ZvErr_Occurred()) {
                ZvErr_SetString(ZvExc_ValueError, "Negative filedescriptor");
                return -1;
            }
            ZvErr_Clear();
        }
    }
    if (fd < 0) {
        if (ZvBytes_Check(nameobj) || ZvObject_TypeCheck(nameobj, &ZvByteArray_Type)) {
            Zv_ssize_t len;
            if (ZvObject_AsCharBuffer(nameobj, &name, &len) < 0) return -1;
        } else {
            Ref text = Ref::steal(ZvObject_Str(nameobj));
            if (!text) return -1;
            // No file-system encoding set means UTF-8, encoded here without the registry.
            if (Zv_FileSystemDefaultEncoding)
                encoded = Ref::steal(
                    ZvUnicode_AsEncodedString(text.get(), Zv_FileSystemDefaultEncoding, "surrogateescape"));
            else
                encoded = Ref::steal(ZvUnicode_EncodeUTF8(ZvUnicode_AS_UNICODE(text.get()),
                                                          ZvUnicode_GET_SIZE(text.get()), "surrogateescape"));
            if (!encoded) return -1;
            if (!ZvBytes_Check(encoded.get())) {
                ZvErr_SetString(ZvExc_TypeError, "encoder failed to return bytes");
                return -1;
            }
            // name points into encoded, which is declared outside this block so that the bytes
            // live on for open and the error reports below.
            name = ZvBytes_AS_STRING(encoded.get());
        }
    }

    bool rwa = false, plus = false, append = false, readable = false, writable = false;
    int flags = 0;
    // Exactly one of r, w and a is required, + may come once, and b is accepted without effect. So
    // w gives O_CREAT and O_TRUNC, and a gives O_CREAT with append set.
    for (const char* s = mode; *s; s++) {
        switch (*s) {
        case 'r':
        case 'w':
        case 'a':
            if (rwa) goto bad_mode;
            rwa = true;
            if (*s == 'r') {
                readable = true;
            } else {
                writable = true;
                flags |= O_CREAT;
                if (*s == 'w') flags |= O_TRUNC;
                else append = true;
            }
            break;
        case '+':
            if (plus) goto bad_mode;
            // The creation flags are left alone: r+ still fails on a file that does not exist, and
            // w+ still truncates.
            readable = writable = plus = true;
            break;
        case 'b':
            break;
        default:
            ZvErr_Format(ZvExc_ValueError, "invalid mode: %.200s", mode);
            return -1;
        }
    }
    if (!rwa) goto bad_mode;

    // The access modes are three separate values, not bits to be combined, so one is chosen. The
    // loop has set at least one of readable and writable, which makes O_WRONLY right for the last
    // case.
    flags |= readable && writable ? O_RDWR : readable ? O_RDONLY : O_WRONLY;
    if (append) flags |= O_APPEND;
    self->readable = readable;
    self->writable = writable;

    if (fd >= 0) {
        struct stat st;
        // EBADF means that the number names no open descriptor. The test comes before self->fd is
        // set, so such a number is not stored; other fstat failures are let through.
        if (fstat(fd, &st) < 0 && errno == EBADF) {
            Ref value = Ref::steal(Zv_BuildValue("(is)", EBADF, std::strerror(EBADF)));
            if (value) ZvErr_SetObject(ZvExc_OSError, value.get());
            return -1;
        }
        self->fd = fd;
        self->closefd = closefd ? 1 : 0;
    } else {
        self->closefd = 1;
        // A descriptor opened here has no other owner and must be closed with the object, so
        // closefd=False is refused before anything is opened.
        if (!closefd) {
            ZvErr_SetString(ZvExc_ValueError, "Cannot use closefd=False with file name");
            return -1;
        }
        // The permission bits count only when O_CREAT makes a new file, and the umask takes some
        // away: with a umask of 022 the file gets 0644.
        self->fd = without_gil([&] {
            errno = 0;
            return open(name, flags, 0666);
        });
        if (self->fd < 0) {
            ZvErr_SetFromErrnoWithFilename(ZvExc_IOError, name);
            return -1;
        }
        if (refuse_directory(self, name) < 0) return -1;
    }

    // The argument is stored as it was passed, so for a descriptor name is the int. fileio_repr
    // reads it back.
    if (ZvObject_SetAttrString(obj, "name", nameobj) < 0) return -1;
    // O_APPEND moves to the end only at each write, so without this seek tell would report 0 just
    // after opening. It also makes append mode fail on something that cannot seek, such as a pipe.
    if (append) {
        Ref pos = Ref::steal(portable_lseek(self->fd, nullptr, SEEK_END));
        if (!pos) return -1;
    }
    return 0;

bad_mode:
    ZvErr_SetString(ZvExc_ValueError, "Must have exactly one of read/write/append mode");
    return -1;
}

void fileio_destroy(ZvObject* obj) {
    // Finalizing comes first, while the object is still whole. A negative result stops the
    // teardown: the object stays, and a heap type gets another reference to go with it.
    if (_ZvIOBase_finalize(obj) < 0) {
        if (ZvType_HasFeature(Zv_TYPE(obj), ZV_TYPE_HEAP)) Zv_INCREF(Zv_TYPE(obj));
        return;
    }
    ZvObject_GC_UnTrack(obj);
    if (as_file(obj)->weak_refs) ZvObject_ClearWeakRefs(obj);
    Zv_CLEAR(as_file(obj)->dict);
    Zv_TYPE(obj)->tp_free(obj);
}

int fileio_traverse(ZvObject* obj, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_file(obj)->dict);
    return 0;
}

int fileio_clear(ZvObject* obj) {
    Zv_CLEAR(as_file(obj)->dict);
    return 0;
}

ZvObject* fileio_close(ZvObject* obj, ZvObject*) {
    ZvFileIOInstance* self = as_file(obj);
    // With closefd false the descriptor belongs to someone else, so the object just forgets it and
    // later calls report a closed file.
    if (!self->closefd) {
        self->fd = -1;
        Zv_RETURN_NONE;
    }
    if (internal_close(self) < 0) return nullptr;
    // fd is already -1 when the base class's close runs, so whatever that calls on this object
    // finds it closed.
    return ZvObject_CallMethod(as_obj(&ZvRawIOBase_Type), "close", "O", obj);
}

ZvObject* fileio_seekable(ZvObject* obj, ZvObject*) {
    ZvFileIOInstance* self = as_file(obj);
    if (self->fd < 0) return err_closed();
    // The answer comes from trying a move of 0 bytes and is kept, so later calls make no system
    // call. A failure means not seekable, and its exception is dropped.
    if (self->seekable < 0) {
        Ref pos = Ref::steal(portable_lseek(self->fd, nullptr, SEEK_CUR));
        if (pos) {
            self->seekable = 1;
        } else {
            ZvErr_Clear();
            self->seekable = 0;
        }
    }
    return ZvBool_FromLong(self->seekable);
}

ZvObject* fileio_readable(ZvObject* obj, ZvObject*) {
    if (as_file(obj)->fd < 0) return err_closed();
    return ZvBool_FromLong(as_file(obj)->readable);
}

ZvObject* fileio_writable(ZvObject* obj, ZvObject*) {
    if (as_file(obj)->fd < 0) return err_closed();
    return ZvBool_FromLong(as_file(obj)->writable);
}

ZvObject* fileio_fileno(ZvObject* obj, ZvObject*) {
    if (as_file(obj)->fd < 0) return err_closed();
    return ZvLong_FromLong(as_file(obj)->fd);
}

ZvObject* fileio_isatty(ZvObject* obj, ZvObject*) {
    int fd = as_file(obj)->fd;
    if (fd < 0) return err_closed();
    int res = without_gil([fd] { return isatty(fd); });
    return ZvBool_FromLong(res);
}

// The size to grow readall's result to from size s.
size_t new_buffer_size(ZvFileIOInstance* self, size_t s) {
    struct stat st;
    if (fstat(self->fd, &st) == 0) {
        off_t end = st.st_size;
        off_t pos = lseek(self->fd, 0L, SEEK_CUR);
        // Small sizes are not relied on, since pseudo files such as those in /proc can report 0
        // and still have data. pos is negative when the descriptor cannot seek. For a file of
        // 10000 bytes read from the start, the result is 10001.
        if (end >= kSmallChunk && end >= pos && pos >= 0) {
            // One byte more than what remains, so that a growing file is noticed.
            return s + static_cast<size_t>(end - pos) + 1;
        }
    }
    // If each read fills its room, the sizes run 8192, 16384, 32768 and so on up to 524288, and
    // then rise by 524288. The result is greater than s in each branch, so readall has room for at
    // least one byte.
    if (s <= static_cast<size_t>(kSmallChunk)) return s + kSmallChunk;
    if (s < static_cast<size_t>(kBigChunk)) return s * 2;
    return s + kBigChunk;
}

ZvObject* fileio_readall(ZvObject* obj, ZvObject*) {
    ZvFileIOInstance* self = as_file(obj);
    ZvObject* result = ZvBytes_FromStringAndSize(nullptr, kSmallChunk);
    if (!result) return nullptr;
    // Counts the bytes really read. The rest of result is unfilled room, which the last resize
    // cuts off.
    size_t total = 0;
    for (;;) {
        size_t newsize = new_buffer_size(self, total);
        if (newsize == 0 || newsize > static_cast<size_t>(ZV_SSIZE_T_MAX)) {
            ZvErr_SetString(ZvExc_OverflowError,
                            "unbounded read returned more bytes than a Zelvan string can hold ");
            Zv_DECREF(result);
            return nullptr;
        }
        if (static_cast<size_t>(ZvBytes_GET_SIZE(result)) < newsize) {
            if (_ZvBytes_Resize(&result, static_cast<Zv_ssize_t>(newsize)) < 0) {
                if (total == 0) return nullptr;
                ZvErr_Clear();
                break;
            }
        }
        int fd = self->fd;
        char* at = ZvBytes_AS_STRING(result) + total;
        size_t room = newsize - total;
        ssize_t n = without_gil([=] {
            errno = 0;
            return read(fd, at, room);
        });
        // room is at least 1, so 0 means the end of the file. For a plain file of 10000 bytes, the
        // first read asks for 10001 and gets 10000, and the second asks for 1 and gets 0.
        if (n == 0) break;
        if (n < 0) {
            // Bytes read before the error have already left the descriptor and would be lost if it
            // were raised, so they are returned instead.
            if (total > 0) break;
            Zv_DECREF(result);
            if (errno == EAGAIN) Zv_RETURN_NONE;
            return ZvErr_SetFromErrno(ZvExc_IOError);
        }
        total += static_cast<size_t>(n);
    }
    if (static_cast<size_t>(ZvBytes_GET_SIZE(result)) > total &&
        _ZvBytes_Resize(&result, static_cast<Zv_ssize_t>(total)) < 0)
        return nullptr;
    return result;
}

ZvObject* fileio_read(ZvObject* obj, ZvObject* args) {
    ZvFileIOInstance* self = as_file(obj);
    if (self->fd < 0) return err_closed();
    if (!self->readable) return err_mode("reading");
    Zv_ssize_t size = -1;
    if (!ZvArg_ParseTuple(args, "|O&", &_ZvIO_ConvertSsize_t, &size)) return nullptr;
    // A missing or negative size reads to the end. Otherwise a single system call is made, which
    // may return fewer bytes than asked for even before the end.
    if (size < 0) return fileio_readall(obj, nullptr);
    ZvObject* bytes = ZvBytes_FromStringAndSize(nullptr, size);
    if (!bytes) return nullptr;
    int fd = self->fd;
    char* at = ZvBytes_AS_STRING(bytes);
    ssize_t n = without_gil([=] {
        errno = 0;
        return read(fd, at, static_cast<size_t>(size));
    });
    if (n < 0) {
        Zv_DECREF(bytes);
        // A non-blocking descriptor with nothing ready gives None, which keeps it apart from the
        // empty bytes object returned at the end of the file.
        if (errno == EAGAIN) Zv_RETURN_NONE;
        return ZvErr_SetFromErrno(ZvExc_IOError);
    }
    if (n != size && _ZvBytes_Resize(&bytes, n) < 0) return nullptr;
    return bytes;
}

ZvObject* fileio_readinto(ZvObject* obj, ZvObject* args) {
    ZvFileIOInstance* self = as_file(obj);
    if (self->fd < 0) return err_closed();
    if (!self->readable) return err_mode("reading");
    ZvBufferView view;
    if (!ZvArg_ParseTuple(args, "w*", &view)) return nullptr;
    int fd = self->fd;
    // The view is held across the unlocked read so that its memory stays valid while other threads
    // run, and it is released before the outcome is examined, on failure too.
    ssize_t n = without_gil([&] {
        errno = 0;
        return read(fd, view.data, static_cast<size_t>(view.length));
    });
    ZvBuffer_Release(&view);
    if (n < 0) {
        if (errno == EAGAIN) Zv_RETURN_NONE;
        return ZvErr_SetFromErrno(ZvExc_IOError);
    }
    return ZvLong_FromSsize_t(n);
}

ZvObject* fileio_write(ZvObject* obj, ZvObject* args) {
    ZvFileIOInstance* self = as_file(obj);
    if (self->fd < 0) return err_closed();
    if (!self->writable) return err_mode("writing");
    ZvBufferView view;
    if (!ZvArg_ParseTuple(args, "y*", &view)) return nullptr;
    int fd = self->fd;
    ssize_t n = without_gil([&] {
        errno = 0;
        return write(fd, view.data, static_cast<size_t>(view.length));
    });
    ZvBuffer_Release(&view);
    if (n < 0) {
        if (errno == EAGAIN) Zv_RETURN_NONE;
        return ZvErr_SetFromErrno(ZvExc_IOError);
    }
    // The count can be smaller than the length given. Nothing is retried here, so the caller has
    // to write the rest.
    return ZvLong_FromSsize_t(n);
}

ZvObject* fileio_seek(ZvObject* obj, ZvObject* args) {
    ZvFileIOInstance* self = as_file(obj);
    ZvObject* posobj;
    int whence = 0;
    if (self->fd < 0) return err_closed();
    if (!ZvArg_ParseTuple(args, "O|i", &posobj, &whence)) return nullptr;
    return portable_lseek(self->fd, posobj, whence);
}

ZvObject* fileio_tell(ZvObject* obj, ZvObject*) {
    if (as_file(obj)->fd < 0) return err_closed();
    return portable_lseek(as_file(obj)->fd, nullptr, SEEK_CUR);
}

ZvObject* fileio_truncate(ZvObject* obj, ZvObject* args) {
    ZvFileIOInstance* self = as_file(obj);
    ZvObject* posobj = nullptr;
    if (self->fd < 0) return err_closed();
    if (!self->writable) return err_mode("writing");
    if (!ZvArg_ParseTuple(args, "|O", &posobj)) return nullptr;
    Ref size;
    // Without a size the file is cut at the current position. That comes as an int object too, so
    // both cases share the conversion below and return the size as an object.
    if (!posobj || posobj == Zv_None) {
        size = Ref::steal(portable_lseek(self->fd, nullptr, SEEK_CUR));
        if (!size) return nullptr;
    } else {
        size = Ref::borrow(posobj);
    }
    long pos = ZvLong_AsLong(size.get());
    if (pos == -1 && ZvErr_Occurred()) return nullptr;
    int fd = self->fd;
    int ret = without_gil([=] {
        errno = 0;
        // A size past the end extends the file with zero bytes. The position does not move in
        // either case.
        return ftruncate(fd, pos);
    });
    if (ret != 0) return ZvErr_SetFromErrno(ZvExc_IOError);
    return size.release();
}

const char* mode_string(ZvFileIOInstance* self) {
    // Built from the two access flags alone, so the way the file was opened is not shown: w+ and
    // a+ both give rb+, and a gives wb.
    if (self->readable) return self->writable ? "rb+" : "rb";
    return "wb";
}

ZvObject* fileio_repr(ZvObject* obj) {
    ZvFileIOInstance* self = as_file(obj);
    if (self->fd < 0) return ZvUnicode_FromFormat("<_io.FileIO [closed]>");
    Ref name = Ref::steal(ZvObject_GetAttrString(obj, "name"));
    if (!name) {
        // name can be missing, for instance after being deleted, and then the descriptor number is
        // shown instead. Exceptions other than AttributeError go to the caller.
        if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return nullptr;
        ZvErr_Clear();
        return ZvUnicode_FromFormat("<_io.FileIO fd=%d mode='%s'>", self->fd, mode_string(self));
    }
    return ZvUnicode_FromFormat("<_io.FileIO name=%R mode='%s'>", name.get(), mode_string(self));
}

ZvObject* fileio_closed_get(ZvObject* obj, void*) { return ZvBool_FromLong(as_file(obj)->fd < 0); }
ZvObject* fileio_closefd_get(ZvObject* obj, void*) { return ZvBool_FromLong(as_file(obj)->closefd); }
ZvObject* fileio_mode_get(ZvObject* obj, void*) { return ZvUnicode_FromString(mode_string(as_file(obj))); }

ZvMethodEntry fileio_methods[] = {
    {"read", fileio_read, METH_POSITIONAL,
     "read(size: int) -> bytes.  read at most size bytes, returned as bytes."},
    {"readall", fileio_readall, METH_NO_ARGS, "readall() -> bytes.  read all data from the file, returned as bytes."},
    {"readinto", fileio_readinto, METH_POSITIONAL, "readinto() -> Same as RawIOBase.readinto()."},
    {"write", fileio_write, METH_POSITIONAL,
     "write(b: bytes) -> int.  Write bytes b to file, return number written."},
    {"seek", fileio_seek, METH_POSITIONAL, "seek(offset: int[, whence: int]) -> None.  Move to new file position."},
    {"tell", fileio_tell, METH_POSITIONAL, "tell() -> int.  Current file position"},
    {"truncate", fileio_truncate, METH_POSITIONAL, "truncate([size: int]) -> None.  Truncate the file to at most size bytes."},
    {"close", fileio_close, METH_NO_ARGS, "close() -> None.  Close the file."},
    {"seekable", fileio_seekable, METH_NO_ARGS, "seekable() -> bool.  True if file supports random-access."},
    {"readable", fileio_readable, METH_NO_ARGS, "readable() -> bool.  True if file was opened in a read mode."},
    {"writable", fileio_writable, METH_NO_ARGS, "writable() -> bool.  True if file was opened in a write mode."},
    {"fileno", fileio_fileno, METH_NO_ARGS, "fileno() -> int. \"file descriptor\"."},
    {"isatty", fileio_isatty, METH_NO_ARGS, "isatty() -> bool.  True if the file is connected to a tty device."},
    {nullptr, nullptr, 0, nullptr},
};

ZvGetSetEntry fileio_getsets[] = {
    {"closed", fileio_closed_get, nullptr, "True if the file is closed", nullptr},
    {"closefd", fileio_closefd_get, nullptr, "True if the file descriptor will be closed", nullptr},
    {"mode", fileio_mode_get, nullptr, "String giving the file mode", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

extern "C" {

int _ZvFileIO_closed(ZvObject* self) { return as_file(self)->fd < 0; }

// tp_new runs before tp_init, which is why fileio_init can test fd on entry. The dict offset gives
// instances the place where name is stored.
ZvTypeInstance ZvFileIO_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_io.FileIO",
    .tp_basicsize = sizeof(ZvFileIOInstance),
    .tp_destroy = fileio_destroy,
    .tp_repr = fileio_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "file(name: str[, mode: str]) -> file IO object\n\n"
              "Open a file.  The mode can be 'r', 'w' or 'a' for reading (default),\n"
              "writing or appending.  The file will be created if it doesn't exist\n"
              "when opened for writing or appending; it will be truncated when\n"
              "opened for writing.  Add a '+' to the mode to allow simultaneous\n"
              "reading and writing.",
    .tp_visit_refs = fileio_traverse,
    .tp_clear_refs = fileio_clear,
    .tp_weakrefoffset = offsetof(ZvFileIOInstance, weak_refs),
    .tp_method_entries = fileio_methods,
    .tp_getset_entries = fileio_getsets,
    .tp_dictoffset = offsetof(ZvFileIOInstance, dict),
    .tp_init = fileio_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = fileio_new,
    .tp_free = ZvObject_GC_Del,
};

}  // extern "C"
