// The filepages module: a file, or anonymous memory, mapped with mmap and offered as a
// mutable byte sequence with a file-like position, searching, moves and the buffer protocol.
// The mapping never changes its length: resize is refused once its checks pass.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "ref.hpp"
#include "zelvan.h"

namespace {

using zv::Ref;

// Puts a sequence object around one mmap region. fp_new checks the arguments against the file,
// duplicates the descriptor and maps; the methods and slots then copy bytes to or from data within
// size. The file-like methods share pos, while indexing, slices and move take explicit offsets. A
// null data marks a closed mapping, so it is tested before memory is touched. Buffer views handed
// out raise exports, which holds off close until they are released. Stores pass check_writable
// first, as the pages may be mapped read-only.
constexpr int ACCESS_DEFAULT = 0;
constexpr int ACCESS_READ = 1;
constexpr int ACCESS_WRITE = 2;
// Stores go to private pages of this process and do not reach the file, as fp_new maps this mode
// with MAP_PRIVATE.
constexpr int ACCESS_COPY = 3;

// Made by the first ZvInit_filepages and kept in this global; error_from_errno raises it for
// failed system calls.
ZvObject* FilepagesError = nullptr;

// The methods rely on these rules: data is null when nothing is mapped; size is set in fp_new and
// does not change afterwards, not even on close; pos stays within 0 to size, both ends allowed.
struct FilepagesInstance {
    ZV_OBJECT_HEAD
    char* data;
    Zv_ssize_t size;
    Zv_ssize_t pos;
    int64_t offset;
    // Count of live buffer views. Each holds a raw pointer into data, so close and resize refuse
    // while this is above zero.
    int exports;
    // The object's own duplicate of the caller's descriptor, so the caller may close theirs; -1
    // for anonymous memory and after close.
    int fd;
    // ACCESS_READ also stands for a mapping whose explicit prot left out PROT_WRITE.
    int access;
};

FilepagesInstance* as_map(ZvObject* o) { return reinterpret_cast<FilepagesInstance*>(o); }

// Must follow the failed call directly, before another call can overwrite errno.
ZvObject* error_from_errno() { return ZvErr_SetFromErrno(FilepagesError); }

// Every operation but close checks this first, and again after anything that can run
// program code (an __index__ may close the mapping under it).
bool check_valid(FilepagesInstance* self) {
    if (self->data) return true;
    ZvErr_SetString(ZvExc_ValueError, "filepages closed or invalid");
    return false;
}

// Copy-on-write mappings pass, because their private pages are writable.
bool check_writable(FilepagesInstance* self) {
    if (self->access != ACCESS_READ) return true;
    ZvErr_SetString(ZvExc_TypeError, "filepages can't modify a readonly memory map.");
    return false;
}

// start and end of a search: negative values count from the end, both clamped to the size.
Zv_ssize_t clamp_index(Zv_ssize_t i, Zv_ssize_t size) {
    // With size 10, -3 becomes 7, -20 becomes 0 and 15 becomes 10. Start and end are clamped
    // separately, so start may still lie past end, which fp_search has to test.
    if (i < 0) {
        i += size;
        if (i < 0) i = 0;
    } else if (i > size) {
        i = size;
    }
    return i;
}

// ---- Methods ---------------------------------------------------------------------------

ZvObject* fp_close(ZvObject* op, ZvObject*) {
    FilepagesInstance* self = as_map(op);
    // Unmapping under a live view would leave its holder with a pointer to memory that is gone.
    if (self->exports > 0) {
        ZvErr_SetString(ZvExc_BufferError, "cannot close exported pointers exist");
        return nullptr;
    }
    // The mapping does not depend on the descriptor once it is made, so this may come first.
    // Resetting fd and data makes a second close do nothing and keeps fp_destroy from releasing
    // either again.
    if (self->fd >= 0) close(self->fd);
    self->fd = -1;
    if (self->data) {
        munmap(self->data, static_cast<size_t>(self->size));
        self->data = nullptr;
    }
    Zv_RETURN_NONE;
}

// One body for find and rfind. The result is an index from the start of the mapping, not from the
// start argument, or -1. pos serves as the default start but is not moved. In a mapping of
// "banana" with pos 0, find of "na" gives 2 and rfind gives 4.
template <bool Reverse>
ZvObject* fp_search(ZvObject* op, ZvObject* args) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return nullptr;
    const char* sub;
    Zv_ssize_t len;
    Zv_ssize_t start = self->pos, end = self->size;
    if (!_ZvArg_ParseTuple_SizeT(args, Reverse ? "y#|nn:rfind" : "y#|nn:find", &sub, &len, &start, &end))
        return nullptr;
    if (!check_valid(self)) return nullptr;
    start = clamp_index(start, self->size);
    end = clamp_index(end, self->size);
    // Also catches a start past end, where the difference is negative: an empty pattern with start
    // 5 and end 3 gives -1. Below this line end - len is at least start.
    if (end - start < len) return ZvLong_FromLong(-1);
    const char* base = self->data;
    if (Reverse) {
        // Begins at the last place where the whole pattern fits, so an empty pattern matches at
        // once at end.
        for (Zv_ssize_t at = end - len; at >= start; at--)
            if (std::memcmp(base + at, sub, static_cast<size_t>(len)) == 0) return ZvLong_FromSsize_t(at);
    } else if (len == 0) {
        // An empty pattern matches at start; it must not reach the loop, which searches for
        // sub[0].
        return ZvLong_FromSsize_t(start);
    } else {
        // memchr finds the candidates for the first byte.
        const char* p = base + start;
        // The last position where the whole pattern still fits, which keeps memcmp within end. For
        // "banana" and a 2-byte pattern it is index 4, so memchr from index 0 scans 5 bytes.
        const char* last = base + end - len;
        while (p <= last) {
            p = static_cast<const char*>(std::memchr(p, sub[0], static_cast<size_t>(last - p + 1)));
            if (!p) break;
            if (std::memcmp(p, sub, static_cast<size_t>(len)) == 0) return ZvLong_FromSsize_t(p - base);
            p++;
        }
    }
    return ZvLong_FromLong(-1);
}

ZvObject* fp_flush(ZvObject* op, ZvObject* args) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return nullptr;
    Zv_ssize_t offset = 0, size = self->size;
    if (!ZvArg_ParseTuple(args, "|nn:flush", &offset, &size)) return nullptr;
    if (!check_valid(self)) return nullptr;
    // Compares by subtraction, since offset + size could overflow. With 8192 bytes mapped, offset
    // 4096 with size 4096 passes and offset 4097 with the same size does not.
    if (offset < 0 || size < 0 || size > self->size || offset > self->size - size) {
        ZvErr_SetString(ZvExc_ValueError, "flush values out of range");
        return nullptr;
    }
    // msync wants a page-aligned address, so an offset inside a page passes the range test and
    // then fails here as filepages.error.
    if (msync(self->data + offset, static_cast<size_t>(size), MS_SYNC) < 0) return error_from_errno();
    return ZvLong_FromLong(0);
}

ZvObject* fp_move(ZvObject* op, ZvObject* args) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return nullptr;
    unsigned long dest, src, count;
    if (!ZvArg_ParseTuple(args, "kkk:move", &dest, &src, &count)) return nullptr;
    if (!check_valid(self) || !check_writable(self)) return nullptr;
    unsigned long size = static_cast<unsigned long>(self->size);
    unsigned long dest_end, src_end;
    // The ends are added with overflow checks, as a huge count could otherwise wrap to a small end
    // and pass. With size 100, dest 90 and count 20 end at 110 and are refused.
    if (__builtin_add_overflow(dest, count, &dest_end) || __builtin_add_overflow(src, count, &src_end) ||
        src > size || src_end > size || dest > size || dest_end > size) {
        ZvErr_SetString(ZvExc_ValueError, "source, destination, or count out of range");
        return nullptr;
    }
    // memmove, because the two ranges may overlap.
    std::memmove(self->data + dest, self->data + src, count);
    Zv_RETURN_NONE;
}

ZvObject* fp_read(ZvObject* op, ZvObject* args) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return nullptr;
    Zv_ssize_t num;
    if (!ZvArg_ParseTuple(args, "n:read", &num)) return nullptr;
    if (!check_valid(self)) return nullptr;
    Zv_ssize_t remaining = self->size - self->pos;
    // A negative or too large num means the rest. With size 10 and pos 7, read(5) takes 3 bytes
    // and moves pos to 10, where a further read gives empty bytes.
    if (num < 0 || num > remaining) num = remaining;
    ZvObject* r = ZvBytes_FromStringAndSize(self->data + self->pos, num);
    // pos moves only once the bytes object exists, so a failed allocation skips no data.
    if (r) self->pos += num;
    return r;
}

ZvObject* fp_read_byte(ZvObject* op, ZvObject*) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return nullptr;
    // At the end this raises, where read and readline give empty bytes; pos stays as it was.
    if (self->pos >= self->size) {
        ZvErr_SetString(ZvExc_ValueError, "read byte out of range");
        return nullptr;
    }
    signed char byte = static_cast<signed char>(self->data[self->pos++]);
    return Zv_BuildValue("b", byte);
}

ZvObject* fp_readline(ZvObject* op, ZvObject*) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return nullptr;
    const char* start = self->data + self->pos;
    Zv_ssize_t remaining = self->size - self->pos;
    const char* nl = static_cast<const char*>(std::memchr(start, '\n', static_cast<size_t>(remaining)));
    // The newline counts as part of the line, and without one the rest is taken. For ab, newline,
    // cd, the first call from pos 0 gives 3 bytes and the second gives 2.
    Zv_ssize_t n = nl ? nl - start + 1 : remaining;
    ZvObject* r = ZvBytes_FromStringAndSize(start, n);
    if (r) self->pos += n;
    return r;
}

// Each path ends in an exception and leaves the mapping as it is; the tests decide which one. A
// live view is reported before an unsuitable access mode.
ZvObject* fp_resize(ZvObject* op, ZvObject* args) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return nullptr;
    Zv_ssize_t newsize;
    if (!ZvArg_ParseTuple(args, "n:resize", &newsize)) return nullptr;
    if (!check_valid(self)) return nullptr;
    if (self->exports > 0) {
        ZvErr_SetString(ZvExc_BufferError, "filepages can't resize with extant buffers exported.");
        return nullptr;
    }
    if (self->access != ACCESS_DEFAULT && self->access != ACCESS_WRITE) {
        ZvErr_SetString(ZvExc_TypeError, "filepages can't resize a readonly or copy-on-write memory map.");
        return nullptr;
    }
    ZvErr_SetString(ZvExc_SystemError, "filepages: resizing not available--no mremap()");
    return nullptr;
}

ZvObject* fp_seek(ZvObject* op, ZvObject* args) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return nullptr;
    Zv_ssize_t dist;
    int how = 0;
    if (!ZvArg_ParseTuple(args, "n|i:seek", &dist, &how)) return nullptr;
    if (!check_valid(self)) return nullptr;
    Zv_ssize_t base;
    switch (how) {
        case 0: base = 0; break;
        case 1: base = self->pos; break;
        case 2: base = self->size; break;
        default:
            ZvErr_SetString(ZvExc_ValueError, "unknown seek type");
            return nullptr;
    }
    Zv_ssize_t where;
    // The position just past the last byte is allowed. With size 100, a dist of -10 and how 2
    // gives 90, while 1 and how 2 gives 101 and is refused. On failure pos is unchanged.
    if (__builtin_add_overflow(base, dist, &where) || where < 0 || where > self->size) {
        ZvErr_SetString(ZvExc_ValueError, "seek out of range");
        return nullptr;
    }
    self->pos = where;
    Zv_RETURN_NONE;
}

ZvObject* fp_size(ZvObject* op, ZvObject*) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return nullptr;
    struct stat st;
    // Asks the file, not the mapping, so it can differ from the length slot: with 4096 bytes
    // mapped from a 10000-byte file it gives 10000. Anonymous memory has fd -1, so the call fails
    // and filepages.error is raised.
    if (fstat(self->fd, &st) < 0) return error_from_errno();
    return ZvLong_FromLongLong(static_cast<long long>(st.st_size));
}

ZvObject* fp_tell(ZvObject* op, ZvObject*) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return nullptr;
    return ZvLong_FromSsize_t(self->pos);
}

ZvObject* fp_write(ZvObject* op, ZvObject* args) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return nullptr;
    const char* data;
    Zv_ssize_t length;
    if (!_ZvArg_ParseTuple_SizeT(args, "y#:write", &data, &length)) return nullptr;
    if (!check_writable(self)) return nullptr;
    // There is no short write: data that does not fit before the end is refused whole. The
    // subtraction cannot overflow, as pos is at most size.
    if (length > self->size - self->pos) {
        ZvErr_SetString(ZvExc_ValueError, "data out of range");
        return nullptr;
    }
    std::memcpy(self->data + self->pos, data, static_cast<size_t>(length));
    self->pos += length;
    Zv_RETURN_NONE;
}

ZvObject* fp_write_byte(ZvObject* op, ZvObject* args) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return nullptr;
    char value;
    if (!ZvArg_ParseTuple(args, "b:write_byte", &value)) return nullptr;
    if (!check_valid(self) || !check_writable(self)) return nullptr;
    if (self->pos >= self->size) {
        ZvErr_SetString(ZvExc_ValueError, "write byte out of range");
        return nullptr;
    }
    self->data[self->pos++] = value;
    Zv_RETURN_NONE;
}

// ---- Sequence, mapping and buffer slots ------------------------------------------------

Zv_ssize_t fp_length(ZvObject* op) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return -1;
    return self->size;
}

// Gives a bytes object of length 1, where fp_subscript gives an int for the same index. A negative
// index is refused here rather than counted from the end.
ZvObject* fp_item(ZvObject* op, Zv_ssize_t i) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return nullptr;
    if (i < 0 || i >= self->size) {
        ZvErr_SetString(ZvExc_IndexError, "filepages index out of range");
        return nullptr;
    }
    return ZvBytes_FromStringAndSize(self->data + i, 1);
}

// The operands are not looked at, so this refusal, like the one in fp_repeat, also comes for a
// closed mapping.
ZvObject* fp_concat(ZvObject*, ZvObject*) {
    ZvErr_SetString(ZvExc_SystemError, "filepagess don't support concatenation");
    return nullptr;
}

ZvObject* fp_repeat(ZvObject*, Zv_ssize_t) {
    ZvErr_SetString(ZvExc_SystemError, "filepagess don't support repeat operation");
    return nullptr;
}

// Takes a length-1 bytes object, while fp_ass_subscript takes an int. Writability is tested last,
// so on a read-only mapping a bad index or value is reported first.
int fp_ass_item(ZvObject* op, Zv_ssize_t i, ZvObject* v) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return -1;
    if (i < 0 || i >= self->size) {
        ZvErr_SetString(ZvExc_IndexError, "filepages index out of range");
        return -1;
    }
    if (!v) {
        ZvErr_SetString(ZvExc_TypeError, "filepages object doesn't support item deletion");
        return -1;
    }
    if (!ZvBytes_Check(v) || ZvBytes_GET_SIZE(v) != 1) {
        ZvErr_SetString(ZvExc_IndexError, "filepages assignment must be length-1 bytes()");
        return -1;
    }
    if (!check_writable(self)) return -1;
    self->data[i] = ZvBytes_AS_STRING(v)[0];
    return 0;
}

// An integer key as an index into the mapping, negative ones from the end; -1 with the
// error set when it is out of range or the mapping was closed by the key's __index__.
bool subscript_index(FilepagesInstance* self, ZvObject* key, Zv_ssize_t* out) {
    Zv_ssize_t i = ZvNumber_AsSsize_t(key, ZvExc_IndexError);
    // -1 is also a valid key, so only a pending exception marks a failure. In a 10-byte mapping -1
    // becomes 9, while -11 becomes -1 below and is refused.
    if (i == -1 && ZvErr_Occurred()) return false;
    if (!check_valid(self)) return false;
    if (i < 0) i += self->size;
    if (i < 0 || i >= self->size) {
        ZvErr_SetString(ZvExc_IndexError, "filepages index out of range");
        return false;
    }
    *out = i;
    return true;
}

// A slice resolved against the size. step may be negative, so the copy loops count up to length
// instead of comparing with stop.
struct SliceRange {
    Zv_ssize_t start, stop, step, length;
};

bool subscript_slice(FilepagesInstance* self, ZvObject* key, SliceRange* r) {
    // Working out the indices may call __index__ on the slice's parts, hence the validity test
    // that follows.
    if (ZvSlice_GetIndicesEx(key, self->size, &r->start, &r->stop, &r->step, &r->length) < 0) return false;
    return check_valid(self);
}

ZvObject* fp_subscript(ZvObject* op, ZvObject* key) {
    FilepagesInstance* self = as_map(op);
    if (!check_valid(self)) return nullptr;
    if (ZvIndex_Check(key)) {
        Zv_ssize_t i;
        if (!subscript_index(self, key, &i)) return nullptr;
        // The cast gives 0 to 255; a plain char may be signed, and 0xFF would come out as -1.
        return ZvLong_FromLong(static_cast<unsigned char>(self->data[i]));
    }
    if (!ZvSlice_Check(key)) {
        ZvErr_SetString(ZvExc_TypeError, "filepages indices must be integers");
        return nullptr;
    }
    SliceRange r;
    if (!subscript_slice(self, key, &r)) return nullptr;
    if (r.length <= 0) return ZvBytes_FromStringAndSize("", 0);
    if (r.step == 1) return ZvBytes_FromStringAndSize(self->data + r.start, r.length);
    // Allocated without contents and filled below, before it is returned.
    ZvObject* result = ZvBytes_FromStringAndSize(nullptr, r.length);
    if (!result) return nullptr;
    char* out = ZvBytes_AS_STRING(result);
    // cur steps through the mapping while i fills the result without gaps: a slice 8:2:-3 of 10
    // bytes has length 2 and copies indexes 8 and 5.
    for (Zv_ssize_t cur = r.start, i = 0; i < r.length; cur += r.step, i++) out[i] = self->data[cur];
    return result;
}

int fp_ass_subscript(ZvObject* op, ZvObject* key, ZvObject* value) {
    FilepagesInstance* self = as_map(op);
    // Tested before the key, so a bad index or a deletion on a read-only mapping reports the
    // read-only error.
    if (!check_valid(self) || !check_writable(self)) return -1;
    if (ZvIndex_Check(key)) {
        Zv_ssize_t i;
        if (!subscript_index(self, key, &i)) return -1;
        if (!value) {
            ZvErr_SetString(ZvExc_TypeError, "filepages doesn't support item deletion");
            return -1;
        }
        if (!ZvIndex_Check(value)) {
            ZvErr_SetString(ZvExc_TypeError, "filepages item value must be an int");
            return -1;
        }
        Zv_ssize_t v = ZvNumber_AsSsize_t(value, ZvExc_TypeError);
        // A genuine -1 passes this line and is refused by the range test below.
        if (v == -1 && ZvErr_Occurred()) return -1;
        if (v < 0 || v > 255) {
            ZvErr_SetString(ZvExc_ValueError, "filepages item value must be in range(0, 256)");
            return -1;
        }
        // The value's __index__ ran program code.
        if (!check_valid(self)) return -1;
        self->data[i] = static_cast<char>(v);
        return 0;
    }
    if (!ZvSlice_Check(key)) {
        ZvErr_SetString(ZvExc_TypeError, "filepages indices must be integer");
        return -1;
    }
    SliceRange r;
    if (!subscript_slice(self, key, &r)) return -1;
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "filepages object doesn't support slice deletion");
        return -1;
    }
    ZvBufferView view;
    if (ZvObject_GetBuffer(value, &view, ZV_BUF_SIMPLE) < 0) return -1;
    // Releases the view on each return below. It is declared after the buffer call has succeeded,
    // so an unfilled view is not released. When the value is this mapping itself, a missed release
    // would leave exports raised and block close.
    struct Release {
        ZvBufferView* v;
        ~Release() { ZvBuffer_Release(v); }
    } release{&view};
    // The mapping cannot grow or shrink, so the value must supply exactly as many bytes as the
    // slice selects: 0:10:3 on 10 bytes selects 0, 3, 6 and 9 and needs 4.
    if (view.length != r.length) {
        ZvErr_SetString(ZvExc_IndexError, "filepages slice assignment is wrong size");
        return -1;
    }
    if (r.length == 0) return 0;
    const char* src = static_cast<const char*>(view.data);
    if (r.step == 1) {
        // The value may be a view of this very mapping.
        std::memmove(self->data + r.start, src, static_cast<size_t>(r.length));
    } else {
        for (Zv_ssize_t cur = r.start, i = 0; i < r.length; cur += r.step, i++) self->data[cur] = src[i];
    }
    return 0;
}

int fp_getbuffer(ZvObject* op, ZvBufferView* view, int flags) {
    FilepagesInstance* self = as_map(op);
    // A closed mapping has no memory to show.
    if (!check_valid(self)) return -1;
    // The view points straight into the mapping. It is marked read-only for ACCESS_READ, because
    // writes through a view do not pass check_writable.
    if (ZvBuffer_FillInfo(view, op, self->data, self->size, self->access == ACCESS_READ, flags) < 0) return -1;
    // Raised only after success, so that each count is matched by one fp_releasebuffer.
    self->exports++;
    return 0;
}

void fp_releasebuffer(ZvObject* op, ZvBufferView*) { as_map(op)->exports--; }

// ---- Construction ------------------------------------------------------------------------

// A length or offset argument: an integral value that fits a signed size and is not negative.
bool map_size(ZvObject* o, const char* what, Zv_ssize_t* out) {
    // An omitted offset arrives as null and counts as 0.
    if (!o) {
        *out = 0;
        return true;
    }
    if (!ZvIndex_Check(o)) {
        ZvErr_SetString(ZvExc_TypeError, "map size must be an integral value");
        return false;
    }
    Zv_ssize_t i = ZvNumber_AsSsize_t(o, ZvExc_OverflowError);
    if (i == -1 && ZvErr_Occurred()) return false;
    // Zero is accepted: as a length it asks for the rest of the file.
    if (i < 0) {
        ZvErr_Format(ZvExc_OverflowError, "memory mapped %s must be positive", what);
        return false;
    }
    *out = i;
    return true;
}

// The order must match the format string and the pointers passed in fp_new; the null ends the
// list.
char* fp_kwlist[] = {const_cast<char*>("fileno"), const_cast<char*>("length"), const_cast<char*>("flags"),
                     const_cast<char*>("prot"),   const_cast<char*>("access"), const_cast<char*>("offset"),
                     nullptr};

ZvObject* fp_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    int fd, flags = MAP_SHARED, prot = PROT_WRITE | PROT_READ, access = ACCESS_DEFAULT;
    ZvObject* length_obj;
    ZvObject* offset_obj = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "iO|iiiO", fp_kwlist, &fd, &length_obj, &flags, &prot, &access,
                                     &offset_obj))
        return nullptr;
    Zv_ssize_t size, offset;
    if (!map_size(length_obj, "size", &size) || !map_size(offset_obj, "offset", &offset)) return nullptr;
    // Default values written out by the caller look the same as omitted ones, so only differing
    // flags or prot count as a conflict.
    if (access != ACCESS_DEFAULT && (flags != MAP_SHARED || prot != (PROT_WRITE | PROT_READ))) {
        ZvErr_SetString(ZvExc_ValueError, "filepages can't specify both access and flags, prot.");
        return nullptr;
    }
    switch (access) {
        case ACCESS_READ:
            flags = MAP_SHARED;
            prot = PROT_READ;
            break;
        case ACCESS_WRITE:
            flags = MAP_SHARED;
            prot = PROT_READ | PROT_WRITE;
            break;
        case ACCESS_COPY:
            flags = MAP_PRIVATE;
            prot = PROT_READ | PROT_WRITE;
            break;
        case ACCESS_DEFAULT:
            break;
        default:
            ZvErr_SetString(ZvExc_ValueError, "filepages invalid access parameter.");
            return nullptr;
    }
    // Every operation reads the memory, and a store into pages without write permission
    // would kill the process: such mappings are refused or kept read-only.
    if (!(prot & PROT_READ)) {
        ZvErr_SetString(ZvExc_ValueError, "filepages prot must include PROT_READ");
        return nullptr;
    }
    // Keeps access in step with the real page permissions, on which check_writable and
    // fp_getbuffer rely.
    if (!(prot & PROT_WRITE)) access = ACCESS_READ;

    struct stat st;
    // Only regular files are measured. For other descriptors and anonymous memory the given length
    // stands, and a length of 0 is left for mmap to refuse. A bad descriptor passes by here and is
    // reported by dup below.
    if (fd != -1 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        Zv_ssize_t file_size = static_cast<Zv_ssize_t>(st.st_size);
        if (size == 0) {
            // The rest of the file from offset; never a range past its end.
            if (offset >= file_size) {
                ZvErr_SetString(ZvExc_ValueError, "filepages offset is greater than file size");
                return nullptr;
            }
            // For a 10000-byte file and offset 4096 this gives 5904.
            size = file_size - offset;
        } else {
            Zv_ssize_t end;
            // With the same file and offset, a length of 6000 ends at 10096 and is refused; a sum
            // that overflows is refused too.
            if (__builtin_add_overflow(offset, size, &end) || file_size < end) {
                ZvErr_SetString(ZvExc_ValueError, "filepages length is greater than file size");
                return nullptr;
            }
        }
    }

    ZvObject* o = type->tp_allocate(type, 0);
    if (!o) return nullptr;
    Ref owner = Ref::steal(o);
    FilepagesInstance* self = as_map(o);
    // Set before the first call that can fail: an early return drops the object through
    // fp_destroy, which must find data null and fd -1 to leave both alone.
    self->data = nullptr;
    self->size = size;
    self->pos = 0;
    self->offset = offset;
    self->exports = 0;
    self->fd = -1;
    self->access = access;
    if (fd == -1) {
        flags |= MAP_ANONYMOUS;
    } else {
        self->fd = dup(fd);
        if (self->fd == -1) return error_from_errno();
    }
    // The offset has to be a multiple of the page size, or mmap fails with EINVAL. Failure is
    // MAP_FAILED, not null, so p is stored only after the test; otherwise fp_destroy would try to
    // unmap it.
    void* p = mmap(nullptr, static_cast<size_t>(size), prot, flags, fd, static_cast<off_t>(offset));
    if (p == MAP_FAILED) return error_from_errno();
    self->data = static_cast<char*>(p);
    return owner.release();
}

void fp_destroy(ZvObject* op) {
    FilepagesInstance* self = as_map(op);
    if (self->fd >= 0) close(self->fd);
    if (self->data) {
        // Waits until changes to a shared mapping have been written to the file; the result is
        // ignored, as a destructor has no caller to report to. A mapping already closed skips
        // this.
        msync(self->data, static_cast<size_t>(self->size), MS_SYNC);
        munmap(self->data, static_cast<size_t>(self->size));
    }
    Zv_TYPE(op)->tp_free(op);
}

ZvMethodEntry fp_methods[] = {
    {"close", fp_close, METH_NO_ARGS, nullptr},
    {"find", fp_search<false>, METH_POSITIONAL, nullptr},
    {"rfind", fp_search<true>, METH_POSITIONAL, nullptr},
    {"flush", fp_flush, METH_POSITIONAL, nullptr},
    {"move", fp_move, METH_POSITIONAL, nullptr},
    {"read", fp_read, METH_POSITIONAL, nullptr},
    {"read_byte", fp_read_byte, METH_NO_ARGS, nullptr},
    {"readline", fp_readline, METH_NO_ARGS, nullptr},
    {"resize", fp_resize, METH_POSITIONAL, nullptr},
    {"seek", fp_seek, METH_POSITIONAL, nullptr},
    {"size", fp_size, METH_NO_ARGS, nullptr},
    {"tell", fp_tell, METH_NO_ARGS, nullptr},
    {"write", fp_write, METH_POSITIONAL, nullptr},
    {"write_byte", fp_write_byte, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvSequenceSlots fp_as_sequence = {
    .sq_len = fp_length,
    .sq_add = fp_concat,
    .sq_mul = fp_repeat,
    .sq_getitem = fp_item,
    .sq_setitem = fp_ass_item,
};

ZvMappingSlots fp_as_mapping = {
    .mp_len = fp_length,
    .mp_getitem = fp_subscript,
    .mp_setitem = fp_ass_subscript,
};

ZvBufferSlots fp_as_buffer = {
    .bf_getbuffer = fp_getbuffer,
    .bf_release = fp_releasebuffer,
};

ZvTypeInstance FilepagesType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "filepages.filepages",
    .tp_basicsize = sizeof(FilepagesInstance),
    .tp_destroy = fp_destroy,
    .tp_sequence_slots = &fp_as_sequence,
    .tp_mapping_slots = &fp_as_mapping,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_buffer_slots = &fp_as_buffer,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "filepages(fileno, length[, flags[, prot[, access[, offset]]]])\n\n"
              "Maps length bytes of the file fileno from offset (the whole file for length 0), or\n"
              "anonymous memory for fileno -1. flags is MAP_SHARED or MAP_PRIVATE, prot a mix of\n"
              "PROT_READ and PROT_WRITE; access may be given instead of both: ACCESS_READ,\n"
              "ACCESS_WRITE or ACCESS_COPY.",
    .tp_method_entries = fp_methods,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = fp_new,
    .tp_free = ZvObject_Free,
};

ZvModuleDef filepages_module = {
    ZvModuleDefHead_INIT, "filepages", nullptr, -1, nullptr, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_filepages(void) {
    if (ZvType_Ready(&FilepagesType) < 0) return nullptr;
    Ref m = Ref::steal(ZvModule_Create2(&filepages_module, ZV_API_VERSION));
    if (!m) return nullptr;
    // A repeated initialisation reuses the first exception type, so handlers that hold it still
    // match.
    if (!FilepagesError) FilepagesError = ZvErr_NewException("filepages.error", ZvExc_EnvironmentError, nullptr);
    if (!FilepagesError) return nullptr;
    // The global keeps its own reference and this extra one is for the module. A successful add
    // takes it over, so it is given back only on failure; the type below is handled the same way.
    Zv_INCREF(FilepagesError);
    if (ZvModule_AddObject(m.get(), "error", FilepagesError) < 0) {
        Zv_DECREF(FilepagesError);
        return nullptr;
    }
    Zv_INCREF(&FilepagesType);
    if (ZvModule_AddObject(m.get(), "filepages", reinterpret_cast<ZvObject*>(&FilepagesType)) < 0) {
        Zv_DECREF(&FilepagesType);
        return nullptr;
    }
    // Published under two names; callers need it to choose an offset that mmap accepts.
    long page = sysconf(_SC_PAGESIZE);
    const struct {
        const char* name;
        long value;
    } constants[] = {
        {"PROT_EXEC", PROT_EXEC},
        {"PROT_READ", PROT_READ},
        {"PROT_WRITE", PROT_WRITE},
        {"MAP_SHARED", MAP_SHARED},
        {"MAP_PRIVATE", MAP_PRIVATE},
        {"MAP_ANON", MAP_ANONYMOUS},
        {"MAP_ANONYMOUS", MAP_ANONYMOUS},
        {"PAGESIZE", page},
        {"ALLOCATIONGRANULARITY", page},
        {"ACCESS_READ", ACCESS_READ},
        {"ACCESS_WRITE", ACCESS_WRITE},
        {"ACCESS_COPY", ACCESS_COPY},
    };
    // ACCESS_DEFAULT is not in the table: a program selects it by leaving access out.
    for (const auto& c : constants)
        if (ZvModule_AddIntConstant(m.get(), c.name, c.value) < 0) return nullptr;
    return m.release();
}
