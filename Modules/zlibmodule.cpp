// The zlib module: one-shot and streaming deflate/inflate and the Adler-32 and CRC-32
// checksums over the system zlib. zlib counts room in 32 bits; every call here hands it
// at most kChunk bytes of input or output at a time, so data of 2 GiB and more streams
// through in pieces instead of being cut to a truncated length.
#include "zelvan.h"
#include "zv_structmember.h"
#include "module_guards.hpp"
#include "ref.hpp"

#include <zlib.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

using zv::Ref;
using zv::Unlocked;

constexpr int DEFLATED = Z_DEFLATED;
constexpr int DEF_MEM_LEVEL = 8;
// Starting size of the output buffer in the streaming methods and the default for one-shot
// decompression. A result that outgrows it makes the buffer double, from 16384 to 32768 to 65536
// and so on.
constexpr Zv_ssize_t kDefaultBufSize = 16384;
// Inputs of up to this many bytes are summed with the global lock held, since for so short a pass
// giving up the lock and taking it back costs more than it gains.
constexpr Zv_ssize_t kChecksumKeepLock = 5120;
// The most zlib is handed in one call, in either direction: below 2**31.
constexpr Zv_ssize_t kChunk = INT_MAX;

// Null until the module's start-up creates it. A repeated start-up keeps the first object, so
// handlers that caught the earlier class still match.
ZvObject* ZlibError = nullptr;

// One layout serves both the compressor and the decompressor; the type object decides which zlib
// family zst belongs to, and calls of the two families must not be mixed on one instance.
struct ZvCompInstance {
    ZV_OBJECT_HEAD
    z_stream zst;
    // Input found after the end of the compressed stream. newcompobject fills it and
    // unconsumed_tail with empty bytes objects, so neither is null in an object that a caller gets
    // to see.
    ZvObject* unused_data;
    // Input that a decompress call with max_length did not get to. Decomp_flush carries on from
    // these bytes, while a further decompress call expects the caller to pass them in again.
    ZvObject* unconsumed_tail;
    // Non-zero while zst holds a live zlib state. It is set once init or copy has succeeded and
    // cleared when flush ends the stream, so that the destructor ends a stream exactly when one is
    // still open.
    int is_initialised;
    // Serialises use of zst and of the two bytes fields. The global lock cannot do this, because
    // run_step gives it up while zlib works on the stream.
    ZvThreadLock lock;
};

// Declared ahead of their definitions because compressobj, decompressobj and the copy methods take
// their addresses, while the type records need the method tables that come later.
extern ZvTypeInstance Comptype;
extern ZvTypeInstance Decomptype;

// Holds an object's lock; it is awaited with the global lock released, so a thread
// never blocks on an object lock while it keeps every other thread from running.
class ObjectLock {
public:
    // The Unlocked scope ends with the constructor, so the body of a method runs with both locks
    // held. A thread inside run_step owns the object lock and will want the global lock back; a
    // waiter that kept the global lock here would deadlock with it.
    explicit ObjectLock(ZvCompInstance* self) : lock_(self->lock) {
        Unlocked unlocked;
        ZvThread_acquire_lock(lock_, WAIT_LOCK);
    }
    ~ObjectLock() { ZvThread_release_lock(lock_); }
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    ZvThreadLock lock_;
};

// Releases a buffer view on every path out of a function.
class ViewGuard {
public:
    // Build it only after argument parsing has succeeded, because the destructor releases the view
    // without checking it. Declared before an ObjectLock, it is destroyed after it, so the input
    // outlives the locked section.
    explicit ViewGuard(ZvBufferView* view) : view_(view) {}
    ~ViewGuard() { ZvBuffer_Release(view_); }
    ViewGuard(const ViewGuard&) = delete;
    ViewGuard& operator=(const ViewGuard&) = delete;

private:
    ZvBufferView* view_;
};

// Raises ZlibError with the numeric code and, where zlib left one, its own message cut to 200
// characters. It reads zst.msg, so the z_stream itself must still exist.
void zlib_error(const z_stream& zst, int err, const char* msg) {
    if (zst.msg)
        ZvErr_Format(ZlibError, "Error %d %s: %.200s", err, msg, zst.msg);
    else
        ZvErr_Format(ZlibError, "Error %d %s", err, msg);
}

// The input still to be handed to zlib runs from zst.next_in to end: give it the next
// piece when it has used up the last one.
void feed_input(z_stream& zst, const Bytef* end) {
    // A null next_in, as detach_input leaves it, means there is nothing to feed. For 5368709120
    // bytes of input the pieces are 2147483647, 2147483647 and 1073741826 bytes; a piece that zlib
    // has partly read is left alone until it is used up.
    if (zst.avail_in == 0 && zst.next_in && zst.next_in < end) {
        Zv_ssize_t left = end - zst.next_in;
        zst.avail_in = static_cast<uInt>(left < kChunk ? left : kChunk);
    }
}

// An output buffer: a bytes object of cap bytes whose first bytes zlib has filled; the
// stream writes at zst.next_out.
struct Output {
    // Owned here until finish hands it to the caller; on an early return the destructor drops it.
    ZvObject* bytes = nullptr;
    Zv_ssize_t cap = 0;

    ~Output() { Zv_XDECREF(bytes); }

    // The new bytes are uninitialised, and finish cuts off those that zlib did not write.
    // avail_out starts at zero because give_room sets the real figure before each zlib call.
    bool init(z_stream& zst, Zv_ssize_t size) {
        bytes = ZvBytes_FromStringAndSize(nullptr, size);
        if (!bytes) return false;
        cap = size;
        zst.next_out = base();
        zst.avail_out = 0;
        return true;
    }
    Bytef* base() { return reinterpret_cast<Bytef*>(ZvBytes_AS_STRING(bytes)); }
    // The fill level comes from the pointer and not from zlib's own counters, which may be 32 bits
    // wide. It holds only while next_out points into this buffer, so whatever moves the buffer
    // must move next_out too.
    Zv_ssize_t used(const z_stream& zst) { return reinterpret_cast<Bytef*>(zst.next_out) - base(); }
    // Not the same as avail_out being zero: in a buffer larger than kChunk, one call can use up
    // its room while much of the buffer is still free.
    bool full(const z_stream& zst) { return used(zst) == cap; }
    // Room for the next zlib call: what is left of the buffer, at most kChunk.
    void give_room(z_stream& zst) {
        // With cap 16384 and 16000 bytes written, zlib is given 384. With cap 3000000000 and
        // nothing written, it is given 2147483647 and the rest on later calls.
        Zv_ssize_t room = cap - used(zst);
        zst.avail_out = static_cast<uInt>(room < kChunk ? room : kChunk);
    }
    // Grows the buffer to new_cap (> cap) and points zlib at the first new byte.
    bool grow(z_stream& zst, Zv_ssize_t new_cap) {
        // The offset is taken before the resize, since the resize may move the bytes and leave the
        // old next_out pointing nowhere.
        Zv_ssize_t pos = used(zst);
        if (_ZvBytes_Resize(&bytes, new_cap) < 0) return false;
        cap = new_cap;
        zst.next_out = base() + pos;
        zst.avail_out = 0;
        return true;
    }
    bool grow_double(z_stream& zst) {
        // Doubling beyond this point would overflow the signed size, so the request is refused as
        // out of memory. Doubling also needs a cap of at least 1, because a cap of 0 would stay 0.
        if (cap > ZV_SSIZE_T_MAX / 2) {
            ZvErr_NoMemory();
            return false;
        }
        return grow(zst, cap * 2);
    }
    // The result: the buffer cut to what zlib wrote.
    ZvObject* finish(const z_stream& zst) {
        Zv_ssize_t n = used(zst);
        // An exactly full buffer is handed over as it is. Otherwise the resize drops the
        // uninitialised end, so that 16384 bytes with 100 written become a 100-byte result.
        if (n != cap && _ZvBytes_Resize(&bytes, n) < 0) return nullptr;
        ZvObject* r = bytes;
        // Clearing the field passes ownership to the caller; without it the destructor would drop
        // the reference just returned.
        bytes = nullptr;
        return r;
    }
};

// Points the stream at n bytes of input from data; gives back their end, for feed_input.
const Bytef* attach_input(z_stream& zst, const void* data, Zv_ssize_t n) {
    // The cast is there because zlib declares next_in without const; it does not write to the
    // input. avail_in stays zero so that feed_input measures out the first piece as it does the
    // later ones.
    zst.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    zst.avail_in = 0;
    return zst.next_in + n;
}

// Detaches the stream from input its caller is about to release; gives back where zlib
// stopped reading.
const Bytef* detach_input(z_stream& zst) {
    // The position is read before it is cleared: the callers work out from it how much input was
    // left over.
    const Bytef* rest = zst.next_in;
    zst.next_in = nullptr;
    zst.avail_in = 0;
    return rest;
}

// One call of Fn (deflate or inflate) with the global lock released, after handing it the
// next piece of the input that ends at in_end (none for a flush: in_end null) and the room
// left in out.
template <int (*Fn)(z_streamp, int)>
int run_step(z_stream& zst, Output& out, const Bytef* in_end, int flush) {
    // Both sizes are set while the global lock is still held, and it is held again once the
    // function has returned. For a stream that belongs to an object the caller must hold an
    // ObjectLock, as that is all that protects zst during the call.
    if (in_end) feed_input(zst, in_end);
    out.give_room(zst);
    Unlocked unlocked;
    return Fn(&zst, flush);
}

// ---- Module functions -----------------------------------------------------------------

ZvObject* zlib_compress(ZvObject*, ZvObject* args) {
    ZvBufferView view;
    int level = Z_DEFAULT_COMPRESSION;
    if (!ZvArg_ParseTuple(args, "y*|i:compress", &view, &level)) return nullptr;
    ViewGuard vg(&view);
    Zv_ssize_t n = view.length;
    // Leaves room for data that grows when compressed: 100000 bytes of input get 100000 + 100 + 13
    // = 100113, and empty input still gets 13. The block has a fixed size and is not enlarged
    // later.
    Zv_ssize_t size = n + n / 1000 + 13;
    Bytef* block = static_cast<Bytef*>(std::malloc(static_cast<size_t>(size)));
    if (!block) {
        ZvErr_SetString(ZvExc_MemoryError, "Can't allocate memory to compress data");
        return nullptr;
    }
    // Frees the block on each return below, the successful one included, because the result is a
    // copy of the bytes in it.
    struct BlockGuard {
        Bytef* p;
        ~BlockGuard() { std::free(p); }
    } bg{block};

    z_stream zst;
    // The zeroed fields choose zlib's default allocator and give it no input or room yet; the loop
    // below sets both before each call.
    std::memset(&zst, 0, sizeof zst);
    const Bytef* in = static_cast<const Bytef*>(view.data);
    const Bytef* in_end = in + n;
    zst.next_in = const_cast<Bytef*>(in);
    zst.next_out = block;
    int err = deflateInit(&zst, level);
    if (err == Z_MEM_ERROR) {
        ZvErr_SetString(ZvExc_MemoryError, "Out of memory while compressing data");
        return nullptr;
    }
    // The level is the one setting here that comes from the caller, so this code is reported as a
    // bad level. No stream was set up in this case, and there is nothing to end.
    if (err == Z_STREAM_ERROR) {
        ZvErr_SetString(ZlibError, "Bad compression level");
        return nullptr;
    }
    if (err != Z_OK) {
        deflateEnd(&zst);
        zlib_error(zst, err, "while compressing data");
        return nullptr;
    }
    // Data below kChunk goes to zlib in one call with Z_FINISH; larger data in pieces.
    for (;;) {
        feed_input(zst, in_end);
        Zv_ssize_t room = size - (zst.next_out - block);
        zst.avail_out = static_cast<uInt>(room < kChunk ? room : kChunk);
        // True once the current piece reaches the end of the input, and at once for empty input.
        // For 3000000000 bytes the first piece of 2147483647 goes in with Z_NO_FLUSH and the
        // remaining 852516353 with Z_FINISH. After that the sum stays equal to in_end, so Z_FINISH
        // is repeated until the stream ends, as zlib requires.
        bool last = zst.next_in + zst.avail_in == in_end;
        {
            Unlocked unlocked;
            err = deflate(&zst, last ? Z_FINISH : Z_NO_FLUSH);
        }
        // Z_OK means there is more to do, so the loop goes on. It also stops at a full block,
        // where another call would have no room to write; with err still Z_OK that counts as a
        // failure below.
        if (err != Z_OK || zst.next_out == block + size) break;
    }
    if (err == Z_STREAM_END) {
        // deflateEnd frees zlib's internal state but leaves next_out alone, so the length can
        // still be worked out from it afterwards.
        err = deflateEnd(&zst);
        if (err == Z_OK)
            return ZvBytes_FromStringAndSize(reinterpret_cast<char*>(block), zst.next_out - block);
        zlib_error(zst, err, "while finishing compression");
        return nullptr;
    }
    // The error is raised before the stream is ended, while the message zlib left in it still
    // belongs to a live stream.
    zlib_error(zst, err, "while compressing data");
    deflateEnd(&zst);
    return nullptr;
}

ZvObject* zlib_decompress(ZvObject*, ZvObject* args) {
    ZvBufferView view;
    int wbits = MAX_WBITS;
    Zv_ssize_t bufsize = kDefaultBufSize;
    if (!ZvArg_ParseTuple(args, "y*|in:decompress", &view, &wbits, &bufsize)) return nullptr;
    ViewGuard vg(&view);
    // A buffer of 0 bytes would count as full at once and doubling would leave it at 0, so the
    // loop could not move on. From 1 it grows to 2, 4, 8 and so on.
    if (bufsize <= 0) bufsize = 1;

    z_stream zst;
    std::memset(&zst, 0, sizeof zst);
    Output out;
    if (!out.init(zst, bufsize)) return nullptr;
    const Bytef* in_end = attach_input(zst, view.data, view.length);
    int err = inflateInit2(&zst, wbits);
    if (err == Z_MEM_ERROR) {
        ZvErr_SetString(ZvExc_MemoryError, "Out of memory while decompressing data");
        return nullptr;
    }
    if (err != Z_OK) {
        inflateEnd(&zst);
        zlib_error(zst, err, "while preparing to decompress data");
        return nullptr;
    }
    for (;;) {
        // With Z_FINISH inflate answers Z_BUF_ERROR when it stops short of the end, be it for want
        // of room or of the next input piece. That code is therefore no failure in itself, and the
        // tests below tell the cases apart.
        err = run_step<inflate>(zst, out, in_end, Z_FINISH);
        // Input that follows the end of the stream is ignored here; a decompression object keeps
        // it in unused_data instead.
        if (err == Z_STREAM_END) break;
        if (err == Z_BUF_ERROR && !out.full(zst) && zst.avail_out > 0 && zst.next_in == in_end) {
            // Room was left and zlib still could not go on: the data ends too soon.
            inflateEnd(&zst);
            ZvErr_Format(ZlibError, "Error %i while decompressing data", err);
            return nullptr;
        }
        if (err != Z_OK && err != Z_BUF_ERROR) {
            inflateEnd(&zst);
            zlib_error(zst, err, "while decompressing data");
            return nullptr;
        }
        // If the buffer is not full, the loop simply goes round again, and run_step supplies the
        // next piece of input or of room.
        if (out.full(zst) && !out.grow_double(zst)) {
            inflateEnd(&zst);
            return nullptr;
        }
    }
    err = inflateEnd(&zst);
    if (err != Z_OK) {
        zlib_error(zst, err, "while finishing data decompression");
        return nullptr;
    }
    return out.finish(zst);
}

ZvCompInstance* newcompobject(ZvTypeInstance* type) {
    ZvCompInstance* self = reinterpret_cast<ZvCompInstance*>(_ZvObject_New(type));
    if (!self) return nullptr;
    // The fields are set before the first allocation that can fail, because dropping a half-built
    // object runs stream_dealloc, which looks at each of them.
    self->is_initialised = 0;
    self->unused_data = nullptr;
    self->unconsumed_tail = nullptr;
    self->lock = nullptr;
    std::memset(&self->zst, 0, sizeof self->zst);
    self->unused_data = ZvBytes_FromStringAndSize("", 0);
    // Each step runs only if the one before it worked, so a null lock at the end stands for the
    // failure of any of the three.
    self->unconsumed_tail = self->unused_data ? ZvBytes_FromStringAndSize("", 0) : nullptr;
    if (self->unconsumed_tail) self->lock = ZvThread_allocate_lock();
    if (!self->lock) {
        // If unconsumed_tail exists, it was the lock that failed, and an error is set unless there
        // already is one. Otherwise the failed bytes allocation has reported its own.
        if (self->unconsumed_tail && !ZvErr_Occurred())
            ZvErr_SetString(ZvExc_MemoryError, "unable to allocate lock");
        Zv_DECREF(reinterpret_cast<ZvObject*>(self));
        return nullptr;
    }
    return self;
}

// Shared by compressobj and decompressobj: a new object of type whose stream init sets
// up (deflateInit2 or inflateInit2 with the caller's options). nomem and context name
// the object in the errors.
template <typename Init>
ZvObject* open_stream(ZvTypeInstance* type, Init init, const char* nomem, const char* context) {
    ZvCompInstance* self = newcompobject(type);
    if (!self) return nullptr;
    // Drops the object on each failing return. is_initialised is still 0 at that point, so the
    // destructor does not try to end a stream that was not opened.
    Ref owner = Ref::steal(reinterpret_cast<ZvObject*>(self));
    self->zst.zalloc = Z_NULL;
    self->zst.zfree = Z_NULL;
    self->zst.next_in = nullptr;
    self->zst.avail_in = 0;
    int err = init(&self->zst);
    switch (err) {
    case Z_OK:
        self->is_initialised = 1;
        return owner.release();
    case Z_MEM_ERROR:
        ZvErr_SetString(ZvExc_MemoryError, nomem);
        return nullptr;
    case Z_STREAM_ERROR:
        ZvErr_SetString(ZvExc_ValueError, "Invalid initialization option");
        return nullptr;
    default:
        zlib_error(self->zst, err, context);
        return nullptr;
    }
}

ZvObject* zlib_compressobj(ZvObject*, ZvObject* args) {
    int level = Z_DEFAULT_COMPRESSION, method = DEFLATED, wbits = MAX_WBITS;
    int memlevel = DEF_MEM_LEVEL, strategy = 0;
    if (!ZvArg_ParseTuple(args, "|iiiii:compressobj", &level, &method, &wbits, &memlevel, &strategy))
        return nullptr;
    // deflateInit2 is a macro that adds the zlib version and the struct size to its arguments, so
    // it cannot be passed as a function; the lambda wraps it and brings in the options.
    return open_stream(
        &Comptype, [&](z_streamp zst) { return deflateInit2(zst, level, method, wbits, memlevel, strategy); },
        "Can't allocate memory for compression object", "while creating compression object");
}

ZvObject* zlib_decompressobj(ZvObject*, ZvObject* args) {
    int wbits = MAX_WBITS;
    if (!ZvArg_ParseTuple(args, "|i:decompressobj", &wbits)) return nullptr;
    return open_stream(
        &Decomptype, [&](z_streamp zst) { return inflateInit2(zst, wbits); },
        "Can't allocate memory for decompression object", "while creating decompression object");
}

template <uLong (*Fn)(uLong, const Bytef*, uInt)>
ZvObject* checksum(ZvObject* args, const char* format, unsigned int start) {
    ZvBufferView view;
    if (!ZvArg_ParseTuple(args, format, &view, &start)) return nullptr;
    ViewGuard vg(&view);
    uLong value = start;
    const Bytef* p = static_cast<const Bytef*>(view.data);
    Zv_ssize_t left = view.length;
    auto run = [&] {
        // Each result seeds the next call, so the pieces give the same checksum as a single pass.
        // Empty input runs the body once with n equal to 0.
        do {
            uInt n = static_cast<uInt>(left < kChunk ? left : kChunk);
            value = Fn(value, p, n);
            p += n;
            left -= n;
        } while (left > 0);
    };
    if (left <= kChecksumKeepLock) {
        run();
    } else {
        // The view keeps the input bytes available while other threads run, and run touches no
        // interpreter objects, which is what allows the lock to be released here.
        Unlocked unlocked;
        run();
    }
    // uLong is 64 bits wide on some platforms; the mask keeps the result an unsigned 32-bit number
    // on all of them.
    return ZvLong_FromUnsignedLong(value & 0xffffffffUL);
}

// The start value is the checksum of empty data, 1 for Adler-32 and 0 for CRC-32. Passing an
// earlier result as start continues that checksum over further data.
ZvObject* zlib_adler32(ZvObject*, ZvObject* args) { return checksum<adler32>(args, "y*|I:adler32", 1); }

ZvObject* zlib_crc32(ZvObject*, ZvObject* args) { return checksum<crc32>(args, "y*|I:crc32", 0); }

// ---- zlib.Compress ----------------------------------------------------------------------

// The destructor of both types: EndFn (deflateEnd or inflateEnd) ends a stream still open.
template <int (*EndFn)(z_streamp)>
void stream_dealloc(ZvObject* op) {
    auto* self = reinterpret_cast<ZvCompInstance*>(op);
    // This may be an object that newcompobject gave up on, so the stream may not be open and the
    // lock and the bytes fields may be null.
    if (self->is_initialised) EndFn(&self->zst);
    if (self->lock) ZvThread_free_lock(self->lock);
    Zv_XDECREF(self->unused_data);
    Zv_XDECREF(self->unconsumed_tail);
    ZvObject_Free(self);
}

ZvObject* Comp_compress(ZvObject* op, ZvObject* args) {
    auto* self = reinterpret_cast<ZvCompInstance*>(op);
    ZvBufferView view;
    if (!ZvArg_ParseTuple(args, "y*:compress", &view)) return nullptr;
    ViewGuard vg(&view);
    ObjectLock lock(self);
    z_stream& zst = self->zst;
    Output out;
    if (!out.init(zst, kDefaultBufSize)) return nullptr;
    const Bytef* in_end = attach_input(zst, view.data, view.length);
    int err;
    for (;;) {
        // Z_NO_FLUSH lets deflate hold data back for better compression, so a call often returns
        // few bytes or none; the rest comes out with later calls or with flush.
        err = run_step<deflate>(zst, out, in_end, Z_NO_FLUSH);
        if (err != Z_OK) break;
        // A full buffer may mean that zlib has more output waiting even when the input is used up,
        // so the buffer grows and deflate is asked again. If nothing was waiting, that call
        // returns Z_BUF_ERROR, which is accepted below.
        if (out.full(zst)) {
            if (!out.grow_double(zst)) return nullptr;
        } else if (zst.avail_in == 0 && zst.next_in == in_end) {
            break;
        }
    }
    // The view is released on return: zlib must not keep pointing into it.
    detach_input(zst);
    if (err != Z_OK && err != Z_BUF_ERROR) {
        zlib_error(zst, err, "while compressing");
        return nullptr;
    }
    return out.finish(zst);
}

ZvObject* Comp_flush(ZvObject* op, ZvObject* args) {
    auto* self = reinterpret_cast<ZvCompInstance*>(op);
    int mode = Z_FINISH;
    if (!ZvArg_ParseTuple(args, "|i:flush", &mode)) return nullptr;
    // There is nothing to force out in this mode, so the empty result is returned without taking
    // the object lock or touching the stream.
    if (mode == Z_NO_FLUSH) return ZvBytes_FromStringAndSize(nullptr, 0);
    ObjectLock lock(self);
    z_stream& zst = self->zst;
    Output out;
    if (!out.init(zst, kDefaultBufSize)) return nullptr;
    // A flush brings no input of its own, and run_step is given a null end so that it feeds none.
    zst.avail_in = 0;
    int err;
    for (;;) {
        err = run_step<deflate>(zst, out, nullptr, mode);
        if (err != Z_OK) break;
        // The flush is complete once zlib leaves room unused. If avail_out is 0 but the buffer is
        // not full, only the kChunk portion ran out, and the loop calls again with the next
        // portion.
        if (out.full(zst)) {
            if (!out.grow_double(zst)) return nullptr;
        } else if (zst.avail_out > 0) {
            break;
        }
    }
    if (err == Z_STREAM_END && mode == Z_FINISH) {
        // Only Z_FINISH ends the stream. The other modes leave it open, and more data may be
        // compressed with it.
        err = deflateEnd(&zst);
        if (err != Z_OK) {
            zlib_error(zst, err, "from deflateEnd()");
            return nullptr;
        }
        // Keeps the destructor from ending the stream a second time. From here on zlib rejects the
        // stream, so a later compress call raises an error.
        self->is_initialised = 0;
    } else if (err != Z_OK && err != Z_BUF_ERROR) {
        zlib_error(zst, err, "while flushing");
        return nullptr;
    }
    return out.finish(zst);
}

// Shared by both copy methods: a new object of type holding a copy of self's stream.
template <int (*CopyFn)(z_streamp, z_streamp)>
ZvObject* copy_stream(ZvCompInstance* self, ZvTypeInstance* type, const char* nomem, const char* context) {
    ZvCompInstance* copy = newcompobject(type);
    if (!copy) return nullptr;
    Ref owner = Ref::steal(reinterpret_cast<ZvObject*>(copy));
    // Only the source is locked, as no other thread can reach the new object yet. The lock is
    // taken after newcompobject, so other threads are not held up while the copy is being
    // allocated.
    ObjectLock lock(self);
    int err = CopyFn(&copy->zst, &self->zst);
    switch (err) {
    case Z_OK:
        break;
    // A stream that flush has already ended also lands here, because zlib no longer finds a state
    // in it to copy.
    case Z_STREAM_ERROR:
        ZvErr_SetString(ZvExc_ValueError, "Inconsistent stream state");
        return nullptr;
    case Z_MEM_ERROR:
        ZvErr_SetString(ZvExc_MemoryError, nomem);
        return nullptr;
    default:
        zlib_error(self->zst, err, context);
        return nullptr;
    }
    // Both objects share the same bytes, which works because later calls put new objects in the
    // fields instead of changing the old ones. The empty placeholders from newcompobject are
    // dropped.
    Zv_INCREF(self->unused_data);
    Zv_INCREF(self->unconsumed_tail);
    Zv_XDECREF(copy->unused_data);
    Zv_XDECREF(copy->unconsumed_tail);
    copy->unused_data = self->unused_data;
    copy->unconsumed_tail = self->unconsumed_tail;
    // Set only now, so that a failed copy is destroyed without ending a stream it does not have.
    copy->is_initialised = 1;
    return owner.release();
}

ZvObject* Comp_copy(ZvObject* op, ZvObject*) {
    return copy_stream<deflateCopy>(reinterpret_cast<ZvCompInstance*>(op), &Comptype,
                                    "Can't allocate memory for compression object",
                                    "while copying compression object");
}

// ---- zlib.Decompress --------------------------------------------------------------------

// Replaces *slot with a new bytes object holding [p, p + n).
bool set_bytes(ZvObject** slot, const Bytef* p, Zv_ssize_t n) {
    // The new object is made first; if that fails, the slot keeps its old value and does not
    // become null.
    ZvObject* b = ZvBytes_FromStringAndSize(reinterpret_cast<const char*>(p), n);
    if (!b) return false;
    Zv_XDECREF(*slot);
    *slot = b;
    return true;
}

ZvObject* Decomp_decompress(ZvObject* op, ZvObject* args) {
    auto* self = reinterpret_cast<ZvCompInstance*>(op);
    ZvBufferView view;
    int max_length = 0;
    if (!ZvArg_ParseTuple(args, "y*|i:decompress", &view, &max_length)) return nullptr;
    ViewGuard vg(&view);
    // Zero passes this test and means that there is no limit.
    if (max_length < 0) {
        ZvErr_SetString(ZvExc_ValueError, "max_length must be greater than zero");
        return nullptr;
    }
    // A small limit sets the first size directly: 100 gives a 100-byte buffer, while 0 or 50000
    // starts at 16384.
    Zv_ssize_t length = max_length > 0 && max_length < kDefaultBufSize ? max_length : kDefaultBufSize;
    ObjectLock lock(self);
    z_stream& zst = self->zst;
    Output out;
    if (!out.init(zst, length)) return nullptr;
    const Bytef* in_end = attach_input(zst, view.data, view.length);
    int err;
    for (;;) {
        err = run_step<inflate>(zst, out, in_end, Z_SYNC_FLUSH);
        if (err != Z_OK) break;
        if (out.full(zst)) {
            // At the limit the loop stops even if zlib could produce more; what it holds back
            // comes out with the next call.
            if (max_length && out.cap >= max_length) break;
            Zv_ssize_t new_cap = out.cap > ZV_SSIZE_T_MAX / 2 ? ZV_SSIZE_T_MAX : out.cap * 2;
            // Holds the doubling to the limit, so cap does not exceed max_length: with 50000 the
            // sizes run 16384, 32768, 50000.
            if (max_length && new_cap > max_length) new_cap = max_length;
            if (!out.grow(zst, new_cap)) return nullptr;
        } else if (zst.avail_in == 0 && zst.next_in == in_end) {
            break;
        }
    }
    const Bytef* rest = detach_input(zst);
    // With a limit the tail is replaced on each call, by empty bytes if the input was used up. If
    // zlib stopped after 400 of 1000 bytes, the tail holds the last 600.
    if (max_length && !set_bytes(&self->unconsumed_tail, rest, in_end - rest)) return nullptr;
    if (err == Z_STREAM_END) {
        if (!set_bytes(&self->unused_data, rest, in_end - rest)) return nullptr;
    } else if (err != Z_OK && err != Z_BUF_ERROR) {
        zlib_error(zst, err, "while decompressing");
        return nullptr;
    }
    return out.finish(zst);
}

ZvObject* Decomp_flush(ZvObject* op, ZvObject* args) {
    auto* self = reinterpret_cast<ZvCompInstance*>(op);
    int length = static_cast<int>(kDefaultBufSize);
    if (!ZvArg_ParseTuple(args, "|i:flush", &length)) return nullptr;
    // The buffer grows by doubling, so its first size has to be at least 1.
    if (length <= 0) {
        ZvErr_SetString(ZvExc_ValueError, "length must be greater than zero");
        return nullptr;
    }
    ObjectLock lock(self);
    z_stream& zst = self->zst;
    Output out;
    if (!out.init(zst, length)) return nullptr;
    // The buffer of the last decompress call is gone; the input it left unconsumed
    // survives in unconsumed_tail, which is what zlib goes on with.
    Ref tail = Ref::borrow(self->unconsumed_tail);
    const Bytef* in_begin = reinterpret_cast<const Bytef*>(ZvBytes_AS_STRING(tail.get()));
    const Bytef* in_end = attach_input(zst, in_begin, ZvBytes_GET_SIZE(tail.get()));
    int err;
    for (;;) {
        err = run_step<inflate>(zst, out, in_end, Z_FINISH);
        if (err != Z_OK && err != Z_BUF_ERROR) break;
        // There are two reasons to go on: the buffer is full, or the current piece is used up and
        // more of the tail is still to be fed. With room left over and no piece waiting, zlib has
        // given all it can.
        if (out.full(zst)) {
            if (!out.grow_double(zst)) return nullptr;
        } else if (zst.avail_out > 0 && !(zst.avail_in == 0 && zst.next_in < in_end)) {
            break;
        }
    }
    const Bytef* rest = detach_input(zst);
    // If nothing was read, both fields stay as they are, so unused_data set by an earlier
    // decompress call is kept. rest and in_end point into the old tail, so that object has to live
    // until the second set_bytes has copied from it.
    if (rest != in_begin && !set_bytes(&self->unconsumed_tail, rest, in_end - rest)) return nullptr;
    if (err == Z_STREAM_END) {
        if (rest != in_begin && !set_bytes(&self->unused_data, rest, in_end - rest)) return nullptr;
        err = inflateEnd(&zst);
        // Cleared before the result of inflateEnd is checked, so the destructor does not repeat
        // the call even when it reported an error.
        self->is_initialised = 0;
        if (err != Z_OK) {
            zlib_error(zst, err, "from inflateEnd()");
            return nullptr;
        }
    }
    return out.finish(zst);
}

ZvObject* Decomp_copy(ZvObject* op, ZvObject*) {
    return copy_stream<inflateCopy>(reinterpret_cast<ZvCompInstance*>(op), &Decomptype,
                                    "Can't allocate memory for decompression object",
                                    "while copying decompression object");
}

ZvMethodEntry comp_methods[] = {
    {"compress", Comp_compress, METH_POSITIONAL,
     "compress(data) -- Return a string containing data compressed.\n\n"
     "After calling this function, some of the input data may still\n"
     "be stored in internal buffers for later processing.\n"
     "Call the flush() method to clear these buffers."},
    {"flush", Comp_flush, METH_POSITIONAL,
     "flush( [mode] ) -- Return a string containing any remaining compressed data.\n\n"
     "mode can be one of the constants Z_SYNC_FLUSH, Z_FULL_FLUSH, Z_FINISH; the\n"
     "default value used when mode is not specified is Z_FINISH.\n"
     "If mode == Z_FINISH, the compressor object can no longer be used after\n"
     "calling the flush() method.  Otherwise, more data can still be compressed."},
    {"copy", Comp_copy, METH_NO_ARGS, "copy() -- Return a copy of the compression object."},
    {nullptr, nullptr, 0, nullptr},
};

ZvMethodEntry decomp_methods[] = {
    {"decompress", Decomp_decompress, METH_POSITIONAL,
     "decompress(data, max_length) -- Return a string containing the decompressed\n"
     "version of the data.\n\n"
     "After calling this function, some of the input data may still be stored in\n"
     "internal buffers for later processing.\n"
     "Call the flush() method to clear these buffers.\n"
     "If the max_length parameter is specified then the return value will be\n"
     "no longer than max_length.  Unconsumed input data will be stored in\n"
     "the unconsumed_tail attribute."},
    {"flush", Decomp_flush, METH_POSITIONAL,
     "flush( [length] ) -- Return a string containing any remaining\n"
     "decompressed data. length, if given, is the initial size of the\n"
     "output buffer.\n\n"
     "The decompressor object can no longer be used after this call."},
    {"copy", Decomp_copy, METH_NO_ARGS, "copy() -- Return a copy of the decompression object."},
    {nullptr, nullptr, 0, nullptr},
};

// Only the decompressor shows these two fields. A compressor carries them as well, since the
// struct is shared, but has no attribute for them.
ZvMemberEntry decomp_members[] = {
    {"unused_data", ZV_MEMBER_OBJECT, offsetof(ZvCompInstance, unused_data), ZV_MEMBER_READONLY, nullptr},
    {"unconsumed_tail", ZV_MEMBER_OBJECT, offsetof(ZvCompInstance, unconsumed_tail), ZV_MEMBER_READONLY,
     nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The destructor has to match the call that opened the stream: deflateEnd for deflateInit2 here,
// inflateEnd for inflateInit2 in the type below.
ZvTypeInstance Comptype = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "zlib.Compress",
    .tp_basicsize = sizeof(ZvCompInstance),
    .tp_destroy = stream_dealloc<deflateEnd>,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = comp_methods,
};

ZvTypeInstance Decomptype = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "zlib.Decompress",
    .tp_basicsize = sizeof(ZvCompInstance),
    .tp_destroy = stream_dealloc<inflateEnd>,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = decomp_methods,
    .tp_member_entries = decomp_members,
};

ZvMethodEntry zlib_methods[] = {
    {"adler32", zlib_adler32, METH_POSITIONAL,
     "adler32(string[, start]) -- Compute an Adler-32 checksum of string.\n\n"
     "An optional starting value can be specified.  The returned checksum is\n"
     "an integer."},
    {"compress", zlib_compress, METH_POSITIONAL,
     "compress(string[, level]) -- Returned compressed string.\n\n"
     "Optional arg level is the compression level, in 0-9."},
    {"compressobj", zlib_compressobj, METH_POSITIONAL,
     "compressobj([level]) -- Return a compressor object.\n\n"
     "Optional arg level is the compression level, in 0-9."},
    {"crc32", zlib_crc32, METH_POSITIONAL,
     "crc32(string[, start]) -- Compute a CRC-32 checksum of string.\n\n"
     "An optional starting value can be specified.  The returned checksum is\n"
     "an integer."},
    {"decompress", zlib_decompress, METH_POSITIONAL,
     "decompress(string[, wbits[, bufsize]]) -- Return decompressed string.\n\n"
     "Optional arg wbits is the window buffer size.  Optional arg bufsize is\n"
     "the initial output buffer size."},
    {"decompressobj", zlib_decompressobj, METH_POSITIONAL,
     "decompressobj([wbits]) -- Return a decompressor object.\n\n"
     "Optional arg wbits is the window buffer size."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef zlib_module = {
    ZvModuleDefHead_INIT,
    "zlib",
    "The functions in this module allow compression and decompression using the\n"
    "zlib library, which is based on GNU zip.\n\n"
    "adler32(string[, start]) -- Compute an Adler-32 checksum.\n"
    "compress(string[, level]) -- Compress string, with compression level in 0-9.\n"
    "compressobj([level]) -- Return a compressor object.\n"
    "crc32(string[, start]) -- Compute a CRC-32 checksum.\n"
    "decompress(string,[wbits],[bufsize]) -- Decompresses a compressed string.\n"
    "decompressobj([wbits]) -- Return a decompressor object.\n\n"
    "'wbits' is window buffer size.\n"
    "Compressor objects support compress() and flush() methods; decompressor\n"
    "objects support decompress() and flush().",
    -1,
    zlib_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_zlib(void) {
    // Both types must be ready before the module is handed out, because its functions create
    // instances of them straight away.
    if (ZvType_Ready(&Comptype) < 0 || ZvType_Ready(&Decomptype) < 0) return nullptr;
    ZvObject* m = ZvModule_Create2(&zlib_module, 1013);
    if (!m) return nullptr;
    if (!ZlibError) ZlibError = ZvErr_NewException("zlib.error", nullptr, nullptr);
    if (ZlibError) {
        // The extra reference is for the module's attribute; the static pointer keeps its own, so
        // ZlibError stays valid even if the attribute is deleted.
        Zv_INCREF(ZlibError);
        ZvModule_AddObject(m, "error", ZlibError);
    }
    static constexpr struct {
        const char* name;
        long value;
    } kConstants[] = {
        {"MAX_WBITS", MAX_WBITS},
        {"DEFLATED", DEFLATED},
        {"DEF_MEM_LEVEL", DEF_MEM_LEVEL},
        {"Z_BEST_SPEED", Z_BEST_SPEED},
        {"Z_BEST_COMPRESSION", Z_BEST_COMPRESSION},
        {"Z_DEFAULT_COMPRESSION", Z_DEFAULT_COMPRESSION},
        {"Z_FILTERED", Z_FILTERED},
        {"Z_HUFFMAN_ONLY", Z_HUFFMAN_ONLY},
        {"Z_DEFAULT_STRATEGY", Z_DEFAULT_STRATEGY},
        {"Z_FINISH", Z_FINISH},
        {"Z_NO_FLUSH", Z_NO_FLUSH},
        {"Z_SYNC_FLUSH", Z_SYNC_FLUSH},
        {"Z_FULL_FLUSH", Z_FULL_FLUSH},
    };
    for (const auto& c : kConstants) ZvModule_AddIntConstant(m, c.name, c.value);
    // This is the version of the zlib header the module was built with, which can differ from that
    // of the library loaded at run time.
    ZvObject* ver = ZvUnicode_FromString(ZLIB_VERSION);
    if (ver) ZvModule_AddObject(m, "ZLIB_VERSION", ver);
    ZvModule_AddStringConstant(m, "__version__", "1.0");
    // Failures while adding attributes leave the module without them; it is still usable.
    ZvErr_Clear();
    return m;
}
