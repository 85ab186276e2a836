// The bz2 module over libbz2: the BZ2File object (reading and writing a compressed file
// through libbz2's stdio interface), the stream compressor and decompressor, and the
// one-shot compress and decompress. libbz2 counts in 32 bits: every buffer goes to it in
// pieces below 2**31 bytes, so data of 2 GiB and more is never handed over with a count
// cut short.
#include "method_table.hpp"
#include "zelvan.h"
#include "zv_structmember.h"
#include "feed_pieces.hpp"
#include "module_guards.hpp"
#include "ref.hpp"

#include <bzlib.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

using zv::kw_fn;

using zv::Ref;
using zv::Unlocked;
using zv::ViewGuard;

// First growth step of the output buffers, and also the size of the stack buffers in readlines and
// skip_forward. Those two place it on the stack, so raising it costs stack space in both.
constexpr Zv_ssize_t SMALLCHUNK = 8192;
constexpr Zv_ssize_t BIGCHUNK = 512 * 1024;
constexpr int READAHEAD_BUFSIZE = 8192;
// Starting size of a line read without a limit. Util_GetLine then adds a quarter of the size at a
// time: 100, 125, 156, 195 and so on.
constexpr Zv_ssize_t kLineBufSize = 100;
// libbz2's read call takes an int count, so a line buffer is kept within what an int can hold.
constexpr Zv_ssize_t kLineLimit = INT_MAX;
// Number of items that writelines gathers before it takes the file's lock and writes them.
constexpr Zv_ssize_t kWritelinesChunk = 1000;
// The read-ahead of a long line grows by a quarter a level; its reads stay below this.
constexpr Zv_ssize_t kReadAheadMax = 1 << 30;

// MODE_CLOSED is zero so that an object whose memory is zero-filled and whose init never ran
// counts as closed. MODE_READ_EOF is still an open file: it has to be closed, and seek can bring
// it back to MODE_READ.
enum { MODE_CLOSED = 0, MODE_READ = 1, MODE_READ_EOF = 2, MODE_WRITE = 3 };

// State of one open file. Apart from the first mode checks in tell, close, enter and the like, the
// methods work on it while holding lock, because the global lock is released during libbz2 calls
// and would not keep other threads out.
struct ZvBZ2FileInstance {
    ZV_OBJECT_HEAD
    FILE* raw_file;
    // Owned memory with uncompressed data for iteration. The three read-ahead pointers are null
    // together, or buffer <= pos <= end holds, with the bytes from pos to end not yet returned.
    char* readahead_buffer;
    char* readahead_end;
    char* readahead_pos;
    // Set while the mode is not MODE_CLOSED, and closed through close_handle or by a backward seek
    // before the FILE beneath it is closed or rewound.
    BZFILE* bz_handle;
    // One of the MODE_ values. It decides which libbz2 close call applies to bz_handle, so the two
    // have to change together.
    int mode;
    int64_t pos;   // in the uncompressed data
    int64_t size;  // uncompressed size, -1 until the end has been read
    // Created by the first successful open and kept until destruction, also across close and a
    // second init, so that a thread waiting on it never waits on a freed lock.
    ZvThreadLock lock;
};

// State of a sequential compressor. The stream record lives across compress calls, while its input
// and output pointers are valid just during one call.
struct ZvBZ2CompInstance {
    ZV_OBJECT_HEAD
    bz_stream bzs;
    // 1 between a successful init and flush. At 0 compress and flush raise ValueError instead of
    // calling libbz2.
    int running;
    ZvThreadLock lock;
};

// State of a sequential decompressor. Besides the stream it owns the bytes found behind the end of
// the compressed data.
struct ZvBZ2DecompInstance {
    ZV_OBJECT_HEAD
    bz_stream bzs;
    // 1 from a successful init until the end of the stream is found; afterwards decompress raises
    // EOFError.
    int running;
    // Owned reference, an empty bytes object after init. It is replaced when the stream ends with
    // input left over, and scripts can read it but not assign it.
    ZvObject* unused_data;
    ZvThreadLock lock;
};

// ---- Shared routines -------------------------------------------------------------------

// Raises the exception of a libbz2 error code and gives 1; 0 for the codes that are no
// error.
int Util_CatchBZ2Error(int bzerror) {
    // The codes that report progress, such as BZ_OK, BZ_RUN_OK and BZ_STREAM_END, fall to the
    // default and leave the error state alone. Callers can therefore pass a result straight in and
    // test the answer.
    switch (bzerror) {
    case BZ_CONFIG_ERROR:
        ZvErr_SetString(ZvExc_SystemError, "the bz2 library was not compiled correctly");
        return 1;
    case BZ_PARAM_ERROR:
        ZvErr_SetString(ZvExc_ValueError, "the bz2 library has received wrong parameters");
        return 1;
    case BZ_MEM_ERROR:
        ZvErr_NoMemory();
        return 1;
    case BZ_DATA_ERROR:
    case BZ_DATA_ERROR_MAGIC:
        ZvErr_SetString(ZvExc_IOError, "invalid data stream");
        return 1;
    case BZ_IO_ERROR:
        ZvErr_SetString(ZvExc_IOError, "unknown IO error");
        return 1;
    case BZ_UNEXPECTED_EOF:
        ZvErr_SetString(ZvExc_EOFError, "compressed file ended before the logical end-of-stream was detected");
        return 1;
    case BZ_SEQUENCE_ERROR:
        ZvErr_SetString(ZvExc_RuntimeError, "wrong sequence of bz2 library commands used");
        return 1;
    // Reached by the success codes too, so a caller that treats some of them as a failure has to
    // raise its own error.
    default:
        return 0;
    }
}

// The next size of an output buffer of current bytes.
size_t Util_NewBufferSize(size_t current) {
    // From an empty buffer the sizes run 8192, 16384, 32768 and on by doubling to 524288, then
    // 1048576 and 1572864 in steps of 512 KiB. Doubling keeps the number of copies small; the
    // fixed step limits the unused memory of large outputs.
    if (current <= static_cast<size_t>(SMALLCHUNK)) return current + SMALLCHUNK;
    if (current >= static_cast<size_t>(BIGCHUNK)) return current + BIGCHUNK;
    return current * 2;
}

// Holds an object's lock: a try without blocking first, and only when another thread has
// it a blocking wait with the global lock released. An object whose init never ran has
// no lock; its methods find it closed or stopped.
class ObjectLock {
public:
    // Expects the global lock to be held. The lock handle is copied, so a guard built from a null
    // handle stays empty even if the object gets its lock later, as in the first BZ2File_init.
    explicit ObjectLock(ZvThreadLock lock) : lock_(lock) {
        if (lock_ && !ZvThread_acquire_lock(lock_, NOWAIT_LOCK)) {
            // The thread that holds the object's lock needs the global lock to get out of its own
            // Unlocked block. Waiting here with the global lock held would leave both threads
            // stuck.
            Unlocked unlocked;
            ZvThread_acquire_lock(lock_, WAIT_LOCK);
        }
    }
    // Runs on every way out of the method, which is why the methods can return early on errors
    // without unlocking by hand.
    ~ObjectLock() {
        if (lock_) ZvThread_release_lock(lock_);
    }
    // A copy would release the same lock twice.
    ObjectLock(const ObjectLock&) = delete;
    ObjectLock& operator=(const ObjectLock&) = delete;

private:
    ZvThreadLock lock_;
};

// Sets the exception itself, so the init functions just return -1 when it gives null.
ZvThreadLock new_lock() {
    ZvThreadLock lock = ZvThread_allocate_lock();
    if (!lock) ZvErr_SetString(ZvExc_MemoryError, "unable to allocate lock");
    return lock;
}

// Returns null so that a method can raise and return in one statement.
ZvObject* closed_error() {
    ZvErr_SetString(ZvExc_ValueError, "I/O operation on closed file");
    return nullptr;
}

// Hands out a new reference to None, since the caller of a method owns the result.
ZvObject* none() {
    Zv_INCREF(Zv_None);
    return Zv_None;
}

// ---- Stream output --------------------------------------------------------------------

// The output of one stream operation: a bytes object that libbz2 fills from next_out,
// grown by Util_NewBufferSize whenever it is full and cut to what was produced. The room
// given to libbz2 in one call stays below 2**31, as does the input (see feed).
class StreamOutput {
public:
    // Frees the buffer on error paths. After finish the pointer is null and nothing is released.
    ~StreamOutput() { Zv_XDECREF(bytes_); }
    // Must run before used, full or prepare, which measure from the buffer. Each operation calls
    // it anew because next_out still points into the bytes object that the previous call gave
    // away. The stream record must be zeroed before start, not after, or next_out would be lost.
    bool start(bz_stream& bzs, Zv_ssize_t cap) {
        bytes_ = ZvBytes_FromStringAndSize(nullptr, cap);
        if (!bytes_) return false;
        bzs.next_out = base();
        // No room is announced yet; prepare sets the real count before the first libbz2 call.
        bzs.avail_out = 0;
        return true;
    }
    // libbz2 moves next_out forward as it writes, so the distance from the buffer's start is the
    // number of bytes produced. No separate counter is kept, and next_out must therefore always
    // point into the current buffer.
    Zv_ssize_t used(const bz_stream& bzs) { return bzs.next_out - base(); }
    // Differs from avail_out being 0: with more room than one piece, avail_out runs out while the
    // buffer still has space, and then prepare just announces the next part.
    bool full(const bz_stream& bzs) { return used(bzs) == ZvBytes_GET_SIZE(bytes_); }
    // Hands libbz2 the next room of the buffer and input piece before a call.
    void prepare(bz_stream& bzs, const char*& in, Zv_ssize_t& in_left) {
        // A new piece is taken once libbz2 has consumed the previous one. The pieces follow each
        // other in memory, so after a call next_in marks the first unconsumed byte of the whole
        // input.
        if (bzs.avail_in == 0 && in_left > 0) {
            Zv_ssize_t n = in_left < zv::kFeedPiece ? in_left : zv::kFeedPiece;
            bzs.next_in = const_cast<char*>(in);
            bzs.avail_in = static_cast<unsigned int>(n);
            in += n;
            in_left -= n;
        }
        // Recomputed before each call, which also covers a buffer that has just grown.
        Zv_ssize_t room = ZvBytes_GET_SIZE(bytes_) - used(bzs);
        bzs.avail_out = static_cast<unsigned int>(room < zv::kFeedPiece ? room : zv::kFeedPiece);
    }
    // Enlarges the buffer and points next_out back to the same offset. The offset is taken first
    // because the resize may move the bytes, after which the old next_out means nothing.
    bool grow(bz_stream& bzs) {
        Zv_ssize_t n = used(bzs);
        if (_ZvBytes_Resize(&bytes_, static_cast<Zv_ssize_t>(Util_NewBufferSize(ZvBytes_GET_SIZE(bytes_)))) < 0)
            return false;
        bzs.next_out = base() + n;
        bzs.avail_out = 0;
        return true;
    }
    // Cuts the buffer to the produced length and passes ownership to the caller. With 300 bytes
    // produced in a buffer of 8192 the result is a bytes object of 300.
    ZvObject* finish(const bz_stream& bzs) {
        Zv_ssize_t n = used(bzs);
        if (n != ZvBytes_GET_SIZE(bytes_) && _ZvBytes_Resize(&bytes_, n) < 0) return nullptr;
        ZvObject* r = bytes_;
        bytes_ = nullptr;
        return r;
    }

private:
    char* base() { return ZvBytes_AS_STRING(bytes_); }
    ZvObject* bytes_ = nullptr;
};

// All input handed over: none left in the stream record or still to come.
bool input_done(const bz_stream& bzs, Zv_ssize_t in_left) { return bzs.avail_in == 0 && in_left == 0; }

// ---- BZ2File: reading helpers ---------------------------------------------------------------

// Records the end of the compressed stream.
void reached_end(ZvBZ2FileInstance* f) {
    // At this point pos has already been advanced past the last bytes, so it equals the full
    // uncompressed size. seek uses the stored size for offsets from the end without reading the
    // stream again.
    f->size = f->pos;
    f->mode = MODE_READ_EOF;
}

// One BZ2_bzRead of len bytes with the global lock released; pos follows.
int read_some(ZvBZ2FileInstance* f, char* buf, int len, int* bzerror) {
    // The caller holds the object's lock, because other threads run while the global lock is
    // released. bzerror has to be looked at before n: BZ_OK means the full len was read,
    // BZ_STREAM_END may come with fewer bytes, and on an error n is 0.
    int n;
    {
        Unlocked unlocked;
        n = BZ2_bzRead(bzerror, f->bz_handle, buf, len);
    }
    f->pos += n;
    return n;
}

// A line of at most n bytes (n 0: no limit), read one byte per libbz2 call.
ZvObject* Util_GetLine(ZvBZ2FileInstance* f, Zv_ssize_t n) {
    // With a limit the buffer gets its final size at once, so the loop below ends when it is full.
    // Without one it starts at 100 bytes and grows.
    Zv_ssize_t total = n > 0 ? n : kLineBufSize;
    ZvObject* v = ZvBytes_FromStringAndSize(nullptr, total);
    if (!v) return nullptr;
    Ref line = Ref::steal(v);
    Zv_ssize_t used = 0;
    int bzerror = BZ_OK;
    char c = 0;
    for (;;) {
        // Fetched again on each round, since the resize at the end of the loop may have moved the
        // bytes.
        char* buf = ZvBytes_AS_STRING(line.get());
        {
            // The global lock is released once for a whole run of single-byte reads, not for each
            // byte. Nothing inside may touch Zelvan objects except the raw memory of the line,
            // which no other thread can see yet.
            Unlocked unlocked;
            do {
                int got = BZ2_bzRead(&bzerror, f->bz_handle, &c, 1);
                f->pos += got;
                // An error or the end of the stream can deliver no byte; c then still holds the
                // previous one and must not be stored again.
                if (got == 0) break;
                buf[used++] = c;
            } while (bzerror == BZ_OK && c != '\n' && used != total);
        }
        // Checked before the newline test. The bytes collected so far, possibly none, are the last
        // line, and an empty result tells the caller that the end was reached.
        if (bzerror == BZ_STREAM_END) {
            reached_end(f);
            break;
        }
        if (bzerror != BZ_OK) {
            Util_CatchBZ2Error(bzerror);
            return nullptr;
        }
        // A limited line is complete here even without a newline, because the inner loop stopped
        // at used == total. What follows is just for unlimited lines with a full buffer.
        if (c == '\n' || n > 0) break;
        // A quarter more, so 100 becomes 125. The limit is tested by subtraction, before the sum
        // is formed.
        Zv_ssize_t increment = total >> 2;
        if (total > kLineLimit - increment) {
            ZvErr_SetString(ZvExc_OverflowError, "line is longer than a Zelvan string can hold");
            return nullptr;
        }
        total += increment;
        // The resize works on a plain pointer and may replace the object, so the guard gives up
        // its reference first and takes the new one afterwards.
        ZvObject* grown = line.release();
        if (_ZvBytes_Resize(&grown, total) < 0) return nullptr;
        line = Ref::steal(grown);
    }
    // The buffer is usually larger than the line; a line of 40 bytes in the first buffer of 100 is
    // cut to 40.
    if (used != total) {
        ZvObject* cut = line.release();
        if (_ZvBytes_Resize(&cut, used) < 0) return nullptr;
        line = Ref::steal(cut);
    }
    return line.release();
}

// Accepts an object without a buffer. All three pointers are cleared, since a null buffer is what
// makes the next iteration read again.
void drop_readahead(ZvBZ2FileInstance* f) {
    ZvMem_Free(f->readahead_buffer);
    f->readahead_buffer = f->readahead_pos = f->readahead_end = nullptr;
}

// Fills the read-ahead buffer when it is missing or used up; 0, or -1 with the error set.
int Util_ReadAhead(ZvBZ2FileInstance* f, Zv_ssize_t bufsize) {
    if (f->readahead_buffer) {
        // Unread bytes remain, and a refill would lose them.
        if (f->readahead_pos != f->readahead_end) return 0;
        drop_readahead(f);
    }
    // libbz2 accepts no further read after the end of its stream. The buffer is null here, so all
    // three pointers become null and the caller sees a length of 0.
    if (f->mode == MODE_READ_EOF) {
        f->readahead_pos = f->readahead_end = f->readahead_buffer;
        return 0;
    }
    char* buffer = static_cast<char*>(ZvMem_Malloc(static_cast<size_t>(bufsize)));
    if (!buffer) {
        ZvErr_NoMemory();
        return -1;
    }
    int bzerror;
    // The cast holds because bufsize starts at READAHEAD_BUFSIZE and is capped at kReadAheadMax.
    // The call moves pos by the whole buffer, so pos runs ahead of the lines handed out by
    // iteration.
    int n = read_some(f, buffer, static_cast<int>(bufsize), &bzerror);
    if (bzerror == BZ_STREAM_END) {
        reached_end(f);
    } else if (bzerror != BZ_OK) {
        Util_CatchBZ2Error(bzerror);
        ZvMem_Free(buffer);
        return -1;
    }
    // The buffer is attached after the read has succeeded. A read that ends the stream with 0
    // bytes still attaches an empty buffer, which the caller treats as the end.
    f->readahead_buffer = buffer;
    f->readahead_pos = buffer;
    f->readahead_end = buffer + n;
    return 0;
}

// The next line from the read-ahead buffer, as a bytes object whose first skip bytes are
// left for the caller to fill. A line longer than the buffer is put together level by
// level, each with a buffer a quarter larger.
ZvObject* Util_ReadAheadGetLineSkip(ZvBZ2FileInstance* f, Zv_ssize_t skip, Zv_ssize_t bufsize) {
    // An existing buffer is used as it is; the branch that uses up its last byte drops it, so a
    // null buffer means that new data is needed.
    if (!f->readahead_buffer && Util_ReadAhead(f, bufsize) < 0) return nullptr;
    Zv_ssize_t len = f->readahead_end - f->readahead_pos;
    // End of the stream. The levels above have found skip bytes without a newline, and they fill
    // the object returned here; at the top level skip is 0 and the empty result means no more
    // lines.
    if (len == 0) return ZvBytes_FromStringAndSize(nullptr, skip);
    char* nl = static_cast<char*>(std::memchr(f->readahead_pos, '\n', static_cast<size_t>(len)));
    if (nl) {
        len = nl + 1 - f->readahead_pos;
        // The level that finds the newline knows the total length, so the whole line is allocated
        // once, here, and no level has to resize it.
        ZvObject* s = ZvBytes_FromStringAndSize(nullptr, skip + len);
        if (!s) return nullptr;
        std::memcpy(ZvBytes_AS_STRING(s) + skip, f->readahead_pos, static_cast<size_t>(len));
        f->readahead_pos += len;
        // Dropping a used-up buffer right away keeps the rule that an attached buffer with data
        // has unread bytes.
        if (f->readahead_pos == f->readahead_end) drop_readahead(f);
        return s;
    }
    // The object gets a new buffer for the rest of the line; this one is copied after
    // the deeper levels have read it.
    char* old = f->readahead_buffer;
    char* start = f->readahead_pos;
    // Ownership moves to the local variable old. Otherwise the deeper level would find these same
    // bytes again, or free the buffer before they are copied.
    f->readahead_buffer = f->readahead_pos = f->readahead_end = nullptr;
    Zv_ssize_t next = bufsize + (bufsize >> 2);
    // For a line of 20000 bytes and no buffer yet, the levels read 8192 and 10240 bytes, and the
    // third, with a buffer of 12800, finds the newline after 1568. It allocates 20000 bytes and
    // fills from 18432; on return the second fills from 8192 and the first from 0.
    ZvObject* s = Util_ReadAheadGetLineSkip(f, skip + len, next < kReadAheadMax ? next : kReadAheadMax);
    if (s) std::memcpy(ZvBytes_AS_STRING(s) + skip, start, static_cast<size_t>(len));
    // Freed on success and failure alike, since the object no longer refers to it.
    ZvMem_Free(old);
    return s;
}

// The mode checks of the reading methods: 1 to go on reading, 0 at the end of the
// stream, -1 with the error set.
int check_readable(ZvBZ2FileInstance* f) {
    // Called with the object's lock held, so the answer stays true until the method releases it.
    switch (f->mode) {
    case MODE_READ:
        return 1;
    case MODE_READ_EOF:
        return 0;
    case MODE_CLOSED:
        closed_error();
        return -1;
    default:
        ZvErr_SetString(ZvExc_IOError, "file is not ready for reading");
        return -1;
    }
}

// The mode checks of the writing methods: 0 to go on, -1 with the error set.
int check_writable(ZvBZ2FileInstance* f) {
    // Returns 0 for success, unlike check_readable, where 0 stands for the end of the stream.
    if (f->mode == MODE_WRITE) return 0;
    if (f->mode == MODE_CLOSED)
        closed_error();
    else
        ZvErr_SetString(ZvExc_IOError, "file is not ready for writing");
    return -1;
}

// Writes n bytes in pieces below 2**31 with the global lock released; the libbz2 code.
int write_all(ZvBZ2FileInstance* f, const char* data, Zv_ssize_t n) {
    int bzerror = BZ_OK;
    // The pieces all go to the same compressed stream, so where the data is split does not matter
    // to a reader. After a failed piece the rest are skipped, which also keeps a later call from
    // overwriting the first error code.
    zv::feed_in_pieces(reinterpret_cast<const unsigned char*>(data), n, [&](const unsigned char* p, int count) {
        if (bzerror == BZ_OK) BZ2_bzWrite(&bzerror, f->bz_handle, const_cast<unsigned char*>(p), count);
    });
    return bzerror;
}

// Ends the libbz2 side of an open file; write streams are finished, not abandoned.
int close_handle(ZvBZ2FileInstance* f) {
    int bzerror = BZ_OK;
    // MODE_READ_EOF needs the same close as MODE_READ. For a closed file neither branch runs and
    // the result is BZ_OK.
    if (f->mode == MODE_READ || f->mode == MODE_READ_EOF) {
        BZ2_bzReadClose(&bzerror, f->bz_handle);
    } else if (f->mode == MODE_WRITE) {
        // Closing a write stream compresses and writes everything still buffered, which can take
        // long, so other threads may run meanwhile. The object's lock or the sole reference to the
        // object keeps the handle from being used.
        Unlocked unlocked;
        BZ2_bzWriteClose(&bzerror, f->bz_handle, 0, nullptr, nullptr);
    }
    // The raw file is left open; the callers close it after this, because libbz2 writes its last
    // data to it during the close.
    f->bz_handle = nullptr;
    return bzerror;
}

// ---- BZ2File methods --------------------------------------------------------------------------

auto* as_file(ZvObject* self) { return reinterpret_cast<ZvBZ2FileInstance*>(self); }

// Reads straight into the result object. With a size there is one libbz2 read; without one the
// object grows by Util_NewBufferSize until the stream ends.
ZvObject* BZ2File_read(ZvObject* self, ZvObject* args) {
    ZvBZ2FileInstance* f = as_file(self);
    long bytesrequested = -1;
    if (!ZvArg_ParseTuple(args, "|l:read", &bytesrequested)) return nullptr;
    ObjectLock lock(f->lock);
    int ready = check_readable(f);
    if (ready < 0) return nullptr;
    // At the end of the stream the answer is empty bytes, not an error, however often it is asked.
    if (ready == 0) return ZvBytes_FromStringAndSize("", 0);
    // A negative size starts with 8192 bytes. A given size is used exactly, so read(100) allocates
    // 100 bytes and cuts them if the stream ends sooner.
    size_t buffersize = bytesrequested < 0 ? Util_NewBufferSize(0) : static_cast<size_t>(bytesrequested);
    if (buffersize > static_cast<size_t>(INT_MAX)) {
        ZvErr_SetString(ZvExc_OverflowError, "requested number of bytes is more than a Zelvan string can hold");
        return nullptr;
    }
    ZvObject* ret = ZvBytes_FromStringAndSize(nullptr, static_cast<Zv_ssize_t>(buffersize));
    // A size of 0 returns the empty object without a libbz2 call.
    if (!ret || buffersize == 0) return ret;
    Zv_ssize_t bytesread = 0;
    for (;;) {
        int bzerror;
        // libbz2 fills the space given unless the stream ends, so after the first round the
        // remaining space is just the latest growth, at most 512 KiB. The int cast therefore holds
        // even when the total is large.
        bytesread += read_some(f, ZvBytes_AS_STRING(ret) + bytesread, static_cast<int>(buffersize - bytesread), &bzerror);
        if (bzerror == BZ_STREAM_END) {
            reached_end(f);
            break;
        }
        if (bzerror != BZ_OK) {
            Util_CatchBZ2Error(bzerror);
            Zv_DECREF(ret);
            return nullptr;
        }
        // BZ_OK means that the requested count was delivered in full, so a sized read is finished.
        if (bytesrequested >= 0) break;
        buffersize = Util_NewBufferSize(buffersize);
        if (_ZvBytes_Resize(&ret, static_cast<Zv_ssize_t>(buffersize)) < 0) return nullptr;
    }
    if (bytesread != static_cast<Zv_ssize_t>(buffersize)) _ZvBytes_Resize(&ret, bytesread);
    return ret;
}

// A negative size means no limit and is passed on as 0, the value with which Util_GetLine reads a
// whole line. A size of 0 from the caller must return empty bytes and is caught before, or it
// would turn into no limit.
ZvObject* BZ2File_readline(ZvObject* self, ZvObject* args) {
    ZvBZ2FileInstance* f = as_file(self);
    int sizehint = -1;
    if (!ZvArg_ParseTuple(args, "|i:readline", &sizehint)) return nullptr;
    ObjectLock lock(f->lock);
    int ready = check_readable(f);
    if (ready < 0) return nullptr;
    if (ready == 0 || sizehint == 0) return ZvBytes_FromStringAndSize("", 0);
    return Util_GetLine(f, sizehint < 0 ? 0 : sizehint);
}

// Reads blocks, cuts them into lines and moves the incomplete rest to the front of the buffer for
// the next round. A positive sizehint stops the reading once that many bytes have come in, but the
// last line is still completed.
ZvObject* BZ2File_readlines(ZvObject* self, ZvObject* args) {
    ZvBZ2FileInstance* f = as_file(self);
    long sizehint = 0;
    if (!ZvArg_ParseTuple(args, "|l:readlines", &sizehint)) return nullptr;
    ObjectLock lock(f->lock);
    int ready = check_readable(f);
    if (ready < 0) return nullptr;
    Ref list = Ref::steal(ZvList_New(0));
    if (!list || ready == 0) return list.release();

    char small_buffer[SMALLCHUNK];
    char* buffer = small_buffer;
    Zv_ssize_t buffersize = SMALLCHUNK;
    Ref big_buffer;  // holds the buffer once a line outgrows the one on the stack
    // nfilled counts the bytes at the start of the buffer that belong to a line without its
    // newline yet; totalread counts all bytes read and is compared with sizehint.
    Zv_ssize_t nfilled = 0, totalread = 0;
    bool shortread = false;
    for (;;) {
        int bzerror;
        Zv_ssize_t nread = read_some(f, buffer + nfilled, static_cast<int>(buffersize - nfilled), &bzerror);
        if (bzerror == BZ_STREAM_END) {
            reached_end(f);
            // No new bytes came with the end. Clearing sizehint marks the rest in the buffer as
            // final, so it is appended as it stands.
            if (nread == 0) {
                sizehint = 0;
                break;
            }
            shortread = true;
        } else if (bzerror != BZ_OK) {
            Util_CatchBZ2Error(bzerror);
            return nullptr;
        }
        totalread += nread;
        // Just the new bytes are searched, as the nfilled bytes before them are known to contain
        // no newline.
        char* p = static_cast<char*>(std::memchr(buffer + nfilled, '\n', static_cast<size_t>(nread)));
        if (!shortread && !p) {
            // No line ends in the buffer yet: double it.
            nfilled += nread;
            // Tested before doubling. The sizes go from 8192 up to 1073741824, and a line that
            // fills this last buffer raises OverflowError.
            if (buffersize > kLineLimit / 2) {
                ZvErr_SetString(ZvExc_OverflowError, "line is longer than a Zelvan string can hold");
                return nullptr;
            }
            buffersize *= 2;
            if (!big_buffer) {
                big_buffer = Ref::steal(ZvBytes_FromStringAndSize(nullptr, buffersize));
                if (!big_buffer) return nullptr;
                // The stack buffer is copied once, when the heap buffer first takes over; from
                // then on the resize keeps the contents.
                std::memcpy(ZvBytes_AS_STRING(big_buffer.get()), small_buffer, static_cast<size_t>(nfilled));
            } else {
                ZvObject* b = big_buffer.release();
                if (_ZvBytes_Resize(&b, buffersize) < 0) return nullptr;
                big_buffer = Ref::steal(b);
            }
            // Needed after both branches, because the data now lives in a new or possibly moved
            // object.
            buffer = ZvBytes_AS_STRING(big_buffer.get());
            continue;
        }
        char* end = buffer + nfilled + nread;
        char* q = buffer;
        // Each round copies the bytes from q up to and including the newline. The first line
        // starts at the front of the buffer and so includes the bytes kept from earlier reads.
        while (p) {
            p++;
            Ref line = Ref::steal(ZvBytes_FromStringAndSize(q, p - q));
            if (!line || ZvList_Append(list.get(), line.get()) < 0) return nullptr;
            q = p;
            p = static_cast<char*>(std::memchr(q, '\n', static_cast<size_t>(end - q)));
        }
        nfilled = end - q;
        // Source and target can overlap, which memcpy does not allow. When the stream ended
        // without a newline, q is still the start and all bytes stay as the last line.
        if (nfilled) std::memmove(buffer, q, static_cast<size_t>(nfilled));
        // With a sizehint of 10000, a first read of 8192 bytes goes on to a second one, and the
        // reading stops after that. Lines are returned whole, so the result can hold more than the
        // hint.
        if (sizehint > 0 && totalread >= sizehint) break;
        if (shortread) {
            sizehint = 0;
            break;
        }
    }
    if (nfilled) {
        // The last, incomplete line; after a sizehint it is read to its end, unless the
        // stream has ended already (libbz2 takes no read after its end).
        ZvObject* line = ZvBytes_FromStringAndSize(buffer, nfilled);
        if (!line) return nullptr;
        if (sizehint > 0 && f->mode == MODE_READ) {
            // Continues at the byte after the buffered ones, so the two parts join to one line.
            // The object's lock is still held, and no other reader can take bytes in between.
            ZvObject* rest = Util_GetLine(f, 0);
            if (!rest) {
                Zv_DECREF(line);
                return nullptr;
            }
            // Replaces line with the joined object and leaves it null on failure, while rest
            // remains ours to release.
            ZvBytes_Concat(&line, rest);
            Zv_DECREF(rest);
            if (!line) return nullptr;
        }
        int r = ZvList_Append(list.get(), line);
        Zv_DECREF(line);
        if (r < 0) return nullptr;
    }
    return list.release();
}

// The guards are declared in this order so that the file's lock is released before the view is
// given back. The view keeps the data in place while other threads run during the write.
ZvObject* BZ2File_write(ZvObject* self, ZvObject* args) {
    ZvBZ2FileInstance* f = as_file(self);
    ZvBufferView view;
    if (!ZvArg_ParseTuple(args, "y*:write", &view)) return nullptr;
    ViewGuard guard(&view);
    ObjectLock lock(f->lock);
    if (check_writable(f) < 0) return nullptr;
    int bzerror;
    {
        Unlocked unlocked;
        bzerror = write_all(f, static_cast<const char*>(view.data), view.length);
    }
    f->pos += view.length;
    if (bzerror != BZ_OK) {
        Util_CatchBZ2Error(bzerror);
        return nullptr;
    }
    return none();
}

// Fills chunk with the next items of seq (a list, read in slices from index) or of its
// iterator iter; every item that is not bytes is replaced by a bytes copy of its buffer.
// The number of items, or -1 with the error set.
Zv_ssize_t next_chunk(ZvObject* seq, ZvObject* iter, Zv_ssize_t index, Ref& chunk) {
    // The slice holds its own references, so another thread changing the list cannot free the
    // items during the write. An index past the end gives an empty chunk, which ends the loop in
    // writelines.
    if (!iter) {
        chunk = Ref::steal(ZvList_GetSlice(seq, index, index + kWritelinesChunk));
        if (!chunk) return -1;
    } else {
        chunk = Ref::steal(ZvList_New(0));
        if (!chunk) return -1;
        while (ZvList_GET_SIZE(chunk.get()) < kWritelinesChunk) {
            Ref item = Ref::steal(ZvIter_Next(iter));
            if (!item) {
                // A null item means either the end of the iterator or an exception; just the
                // latter is an error.
                if (ZvErr_Occurred()) return -1;
                break;
            }
            if (ZvList_Append(chunk.get(), item.get()) < 0) return -1;
        }
    }
    Zv_ssize_t n = ZvList_GET_SIZE(chunk.get());
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* item = ZvList_GET_ITEM(chunk.get(), i);
        if (ZvBytes_Check(item)) continue;
        const char* data;
        Zv_ssize_t len;
        if (ZvObject_AsCharBuffer(item, &data, &len) < 0) {
            ZvErr_SetString(ZvExc_TypeError, "writelines() argument must be a sequence of bytes objects");
            return -1;
        }
        ZvObject* copy = ZvBytes_FromStringAndSize(data, len);
        if (!copy) return -1;
        // The copy is in its place before the old item is released. Releasing it can run other
        // code, and the chunk must not hold a dead pointer then.
        ZvList_SET_ITEM(chunk.get(), i, copy);
        Zv_DECREF(item);
    }
    return n;
}

// The items are gathered and converted without the object's lock, which is held only
// for the mode check and the writes of each chunk: an iterator or buffer that runs code
// using this file finds it free instead of waiting for itself.
ZvObject* BZ2File_writelines(ZvObject* self, ZvObject* seq) {
    ZvBZ2FileInstance* f = as_file(self);
    {
        // An early check, so that a closed or read-only file is reported before the iterable gives
        // up any item.
        ObjectLock lock(f->lock);
        if (check_writable(f) < 0) return nullptr;
    }
    Ref iter;
    if (!ZvList_Check(seq)) {
        iter = Ref::steal(ZvObject_GetIter(seq));
        if (!iter) {
            ZvErr_SetString(ZvExc_TypeError, "writelines() requires an iterable argument");
            return nullptr;
        }
    }
    for (Zv_ssize_t index = 0;; index += kWritelinesChunk) {
        Ref chunk;
        // A list of 1500 items takes two rounds, and the second, with 500, is the last. A list of
        // 2000 takes a third round that finds nothing and stops at n == 0.
        Zv_ssize_t n = next_chunk(seq, iter.get(), index, chunk);
        if (n < 0) return nullptr;
        if (n == 0) break;
        // Declared after chunk, so at the end of a round the lock is released first and the items
        // afterwards, when their release may run other code.
        ObjectLock lock(f->lock);
        // Repeated because the file was unlocked while the chunk was gathered and may have been
        // closed or opened anew in that time.
        if (check_writable(f) < 0) return nullptr;
        int bzerror = BZ_OK;
        int64_t written = 0;
        {
            Unlocked unlocked;
            // Runs without the global lock. That works because next_chunk has turned all items
            // into bytes and the chunk belongs to this call alone.
            for (Zv_ssize_t i = 0; i < n && bzerror == BZ_OK; i++) {
                ZvObject* item = ZvList_GET_ITEM(chunk.get(), i);
                bzerror = write_all(f, ZvBytes_AS_STRING(item), ZvBytes_GET_SIZE(item));
                if (bzerror == BZ_OK) written += ZvBytes_GET_SIZE(item);
            }
        }
        f->pos += written;
        if (bzerror != BZ_OK) {
            Util_CatchBZ2Error(bzerror);
            return nullptr;
        }
        if (n < kWritelinesChunk) break;
    }
    return none();
}

// Reads and drops up to count bytes (all of the stream when count is negative); stops at
// the end of the stream. 0, or -1 with the error set.
int skip_forward(ZvBZ2FileInstance* f, int64_t count) {
    char buffer[SMALLCHUNK];
    while (count != 0 && f->mode == MODE_READ) {
        // Skipping 10000 bytes takes one read of 8192 and one of 1808. A negative count always
        // reads full blocks and is never reduced, so just the end of the stream or an error stops
        // it.
        int len = count < 0 || count > SMALLCHUNK ? static_cast<int>(SMALLCHUNK) : static_cast<int>(count);
        int bzerror;
        int n = read_some(f, buffer, len, &bzerror);
        if (count > 0) count -= n;
        if (bzerror == BZ_STREAM_END) {
            reached_end(f);
        } else if (bzerror != BZ_OK) {
            Util_CatchBZ2Error(bzerror);
            return -1;
        }
    }
    return 0;
}

// libbz2 streams can only be read forwards, so a seek turns the target into an absolute offset,
// starts over if it lies behind the current position, and then reads and drops bytes up to it.
ZvObject* BZ2File_seek(ZvObject* self, ZvObject* args) {
    ZvBZ2FileInstance* f = as_file(self);
    ZvObject* offobj;
    int where = 0;
    if (!ZvArg_ParseTuple(args, "O|i:seek", &offobj, &where)) return nullptr;
    int64_t offset = ZvLong_AsLong(offobj);
    if (offset == -1 && ZvErr_Occurred()) return nullptr;
    ObjectLock lock(f->lock);
    // The buffered lines belong to the old position, and the next iteration has to read from the
    // new one.
    drop_readahead(f);
    if (f->mode == MODE_CLOSED) return closed_error();
    if (f->mode == MODE_WRITE) {
        ZvErr_SetString(ZvExc_IOError, "seek works only while reading");
        return nullptr;
    }
    if (where == 2) {
        // The size is known once the end has been reached, so a first seek from the end reads the
        // rest of the stream and later ones do not.
        if (f->size == -1 && skip_forward(f, -1) < 0) return nullptr;
        offset += f->size;
    } else if (where == 1) {
        // Any whence other than 1 or 2 leaves the offset as counted from the start.
        offset += f->pos;
    }
    // With a size of 1000 and pos 300, seek(-100, 2) first reads to 1000, gets the target 900,
    // restarts, and skips 900 bytes. seek(50, 1) at pos 300 gets 350 and skips the difference of
    // 50.
    if (offset < f->pos) {
        // Backwards: the stream starts over from the beginning of the file.
        int bzerror;
        BZ2_bzReadClose(&bzerror, f->bz_handle);
        f->bz_handle = nullptr;
        if (bzerror != BZ_OK) {
            Util_CatchBZ2Error(bzerror);
            return nullptr;
        }
        // Closing the libbz2 handle leaves the FILE where libbz2's own buffered reads had moved
        // it, so it must go back to the start before a new stream is opened on it.
        std::rewind(f->raw_file);
        f->pos = 0;
        f->bz_handle = BZ2_bzReadOpen(&bzerror, f->raw_file, 0, 0, nullptr, 0);
        if (bzerror != BZ_OK) {
            Util_CatchBZ2Error(bzerror);
            return nullptr;
        }
        // Brings a file that had reached its end back to reading. The stored size stays valid, as
        // the file is the same.
        f->mode = MODE_READ;
    } else {
        offset -= f->pos;
    }
    // After a restart the offset counts from 0, otherwise from the old pos. A target before the
    // start leaves the file at 0, and one past the end stops at the end, neither with an error.
    if (offset > 0 && skip_forward(f, offset) < 0) return nullptr;
    return none();
}

ZvObject* BZ2File_tell(ZvObject* self, ZvObject*) {
    ZvBZ2FileInstance* f = as_file(self);
    if (f->mode == MODE_CLOSED) return closed_error();
    return ZvLong_FromLongLong(f->pos);
}

// Closing twice is allowed and does nothing. The file counts as closed even when libbz2 reports an
// error, which is raised after everything has been given back.
ZvObject* BZ2File_close(ZvObject* self, ZvObject*) {
    ZvBZ2FileInstance* f = as_file(self);
    // Also covers an object whose init never ran, which has no lock and no file.
    if (f->mode == MODE_CLOSED) return none();
    ObjectLock lock(f->lock);
    // Another thread may have closed it while this one waited.
    if (f->mode == MODE_CLOSED) return none();
    // The order matters: libbz2 finishes its stream through the raw file, so that file can be
    // closed just afterwards.
    int bzerror = close_handle(f);
    f->mode = MODE_CLOSED;
    std::fclose(f->raw_file);
    f->raw_file = nullptr;
    if (bzerror != BZ_OK) {
        Util_CatchBZ2Error(bzerror);
        return nullptr;
    }
    return none();
}

ZvObject* BZ2File_enter(ZvObject* self, ZvObject*) {
    if (as_file(self)->mode == MODE_CLOSED) return closed_error();
    Zv_INCREF(self);
    return self;
}

// Closes through the attribute, so a subclass that overrides close gets its own version called.
// The None result lets an exception from the with block go on.
ZvObject* BZ2File_exit(ZvObject* self, ZvObject*) {
    ZvObject* r = ZvObject_CallMethod(self, "close", nullptr);
    if (!r) return nullptr;
    Zv_DECREF(r);
    return none();
}

ZvObject* BZ2File_get_closed(ZvObject* self, void*) { return ZvLong_FromLong(as_file(self)->mode == MODE_CLOSED); }

// Gives back the file and stream that an open object holds (the lock stays until
// destruction).
void release_file(ZvBZ2FileInstance* f) {
    // The libbz2 code is dropped: the callers are destruction and init, which have no use for an
    // error from the old stream. On a closed object the steps do nothing.
    close_handle(f);
    f->mode = MODE_CLOSED;
    if (f->raw_file) std::fclose(f->raw_file);
    f->raw_file = nullptr;
}

// Checks all arguments before it touches the old file, so a second init with a bad mode or level
// leaves the file open. Then the old stream is finished and the new one opened.
int BZ2File_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"filename", "mode", "buffering", "compresslevel", nullptr};
    ZvBZ2FileInstance* f = as_file(self);
    const char* name;
    const char* mode = "r";
    int buffering = -1;
    int compresslevel = 9;
    f->size = -1;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "s|sii:BZ2File", const_cast<char**>(kwlist), &name, &mode,
                                     &buffering, &compresslevel))
        return -1;
    if (compresslevel < 1 || compresslevel > 9) {
        ZvErr_SetString(ZvExc_ValueError, "compresslevel must be between 1 and 9");
        return -1;
    }
    char mode_char = 0;
    // The end is tested on the next character, after the current one was checked, so an empty mode
    // string is refused too. Either r or w may appear once and b is ignored: "rb" and "b" read,
    // "rw" fails at the w.
    for (const char* m = mode;; m++) {
        bool bad = false;
        switch (*m) {
        case 'r':
        case 'w':
            bad = mode_char != 0;
            mode_char = *m;
            break;
        case 'b':
            break;
        default:
            bad = true;
        }
        if (bad) {
            ZvErr_Format(ZvExc_ValueError, "invalid mode char %c", *m);
            return -1;
        }
        if (m[1] == '\0') break;
    }
    // A second init waits for any operation in progress, then starts over.
    ObjectLock hold(f->lock);
    // Finishes and closes a file that is still open from an earlier init, so its data is complete
    // before the new file is opened, which may have the same name.
    release_file(f);
    drop_readahead(f);
    f->size = -1;
    f->pos = 0;
    f->raw_file = std::fopen(name, mode_char == 'w' ? "wb" : "rb");
    if (!f->raw_file) {
        ZvErr_SetFromErrno(ZvExc_IOError);
        return -1;
    }
    // Allocated on the first init alone; replacing it later would leave waiting threads on another
    // lock than new callers. The file is already open, so a failure has to close it.
    if (!f->lock && !(f->lock = new_lock())) {
        release_file(f);
        return -1;
    }
    int bzerror;
    if (mode_char == 'w') {
        f->bz_handle = BZ2_bzWriteOpen(&bzerror, f->raw_file, compresslevel, 0, 0);
        // The mode is set after libbz2 has accepted the stream. Until then it is MODE_CLOSED, and
        // release_file closes just the raw file on failure.
        if (bzerror == BZ_OK) f->mode = MODE_WRITE;
    } else {
        f->bz_handle = BZ2_bzReadOpen(&bzerror, f->raw_file, 0, 0, nullptr, 0);
        if (bzerror == BZ_OK) f->mode = MODE_READ;
    }
    if (Util_CatchBZ2Error(bzerror)) {
        f->bz_handle = nullptr;
        release_file(f);
        return -1;
    }
    return 0;
}

// Takes no lock, as no other reference to the object exists. A file still open for writing is
// finished here, so its data gets out even without close.
void BZ2File_dealloc(ZvObject* self) {
    ZvBZ2FileInstance* f = as_file(self);
    release_file(f);
    if (f->lock) ZvThread_free_lock(f->lock);
    drop_readahead(f);
    Zv_TYPE(self)->tp_free(self);
}

// The file is its own iterator, so two loops over it share one position, and a loop left early
// goes on where it stopped.
ZvObject* BZ2File_getiter(ZvObject* self) {
    if (as_file(self)->mode == MODE_CLOSED) return closed_error();
    Zv_INCREF(self);
    return self;
}

// A returned line has at least one byte, its newline or some last data, so an empty one means the
// end. Null without an exception set is how an iterator reports that.
ZvObject* BZ2File_iternext(ZvObject* self) {
    ZvBZ2FileInstance* f = as_file(self);
    ObjectLock lock(f->lock);
    if (f->mode == MODE_CLOSED) return closed_error();
    ZvObject* line = Util_ReadAheadGetLineSkip(f, 0, READAHEAD_BUFSIZE);
    if (!line || ZvBytes_GET_SIZE(line) == 0) {
        Zv_XDECREF(line);
        return nullptr;
    }
    return line;
}

// The entry with null names ends the table. __exit__ takes positional arguments because the with
// statement passes it the exception details, which it ignores.
ZvMethodEntry BZ2File_methods[] = {
    {"read", BZ2File_read, METH_POSITIONAL,
     "read([size]) -> bytes\n\nRead at most size uncompressed bytes, returned as bytes. If the size\n"
     "argument is negative or omitted, read until EOF is reached."},
    {"readline", BZ2File_readline, METH_POSITIONAL,
     "readline([size]) -> bytes\n\nReturn the next line from the file, as bytes, retaining newline.\n"
     "A non-negative size argument will limit the maximum number of bytes to\n"
     "return (an incomplete line may be returned then). Return an empty\n"
     "bytes object at EOF."},
    {"readlines", BZ2File_readlines, METH_POSITIONAL,
     "readlines([size]) -> list\n\nCall readline() repeatedly and return a list of lines read.\n"
     "The optional size argument, if given, is an approximate bound on the\n"
     "total number of bytes in the lines returned."},
    {"write", BZ2File_write, METH_POSITIONAL,
     "write(data) -> None\n\nWrite the byte string data to file. Note that due to buffering,\n"
     "close() may be needed before the file on disk reflects the data written."},
    {"writelines", BZ2File_writelines, METH_ONE_ARG,
     "writelines(sequence_of_byte_strings) -> None\n\nWrite the sequence of byte strings to the file. "
     "Note that newlines are not\nadded. The sequence can be any iterable object producing byte strings.\n"
     "This is equivalent to calling write() for each byte string."},
    {"seek", BZ2File_seek, METH_POSITIONAL,
     "seek(offset [, whence]) -> None\n\nMove to new file position. Argument offset is a byte count. Optional\n"
     "argument whence defaults to 0 (offset from start of file, offset\n"
     "should be >= 0); other values are 1 (move relative to current position,\n"
     "positive or negative), and 2 (move relative to end of file, usually\n"
     "negative, although many platforms allow seeking beyond the end of a file).\n\n"
     "Note that seeking of bz2 files is emulated, and depending on the parameters\n"
     "the operation may be extremely slow."},
    {"tell", BZ2File_tell, METH_NO_ARGS, "tell() -> int\n\nReturn the current file position, an integer."},
    {"close", BZ2File_close, METH_NO_ARGS,
     "close() -> None or (perhaps) an integer\n\nClose the file. Sets data attribute .closed to true. A closed file\n"
     "cannot be used for further I/O operations."},
    {"__enter__", BZ2File_enter, METH_NO_ARGS, nullptr},
    {"__exit__", BZ2File_exit, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// The null setter makes closed read-only.
ZvGetSetEntry BZ2File_getset[] = {
    {"closed", BZ2File_get_closed, nullptr, "True if the file is closed", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type pointer in the header is left null here and filled in by ZvInit_bz2. The generic new
// gives an object without a file; the file is opened by init.
ZvTypeInstance BZ2File_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "bz2.BZ2File",
    .tp_basicsize = sizeof(ZvBZ2FileInstance),
    .tp_destroy = BZ2File_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "BZ2File(name [, mode='r', buffering=-1, compresslevel=9]) -> file object\n\n"
              "Open a bz2 file. The mode can be 'r' or 'w', for reading (default) or\n"
              "writing. When opened for writing, the file will be created if it doesn't\n"
              "exist, and truncated otherwise. If compresslevel is given, must be a\n"
              "number between 1 and 9.",
    .tp_iter = BZ2File_getiter,
    .tp_next = BZ2File_iternext,
    .tp_method_entries = BZ2File_methods,
    .tp_getset_entries = BZ2File_getset,
    .tp_init = BZ2File_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_Free,
};

// ---- BZ2Compressor --------------------------------------------------------------------------

int BZ2Comp_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"compresslevel", nullptr};
    auto* c = reinterpret_cast<ZvBZ2CompInstance*>(self);
    int compresslevel = 9;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "|i:BZ2Compressor", const_cast<char**>(kwlist), &compresslevel))
        return -1;
    if (compresslevel < 1 || compresslevel > 9) {
        ZvErr_SetString(ZvExc_ValueError, "compresslevel must be between 1 and 9");
        return -1;
    }
    // The lock lives until destruction: a second init waits for any call in progress
    // and starts a fresh stream.
    if (!c->lock && !(c->lock = new_lock())) return -1;
    ObjectLock hold(c->lock);
    // Frees the state of an earlier stream. On a fresh object the state is null and the call does
    // nothing but return an error code, which is ignored.
    BZ2_bzCompressEnd(&c->bzs);
    // Cleared before the new stream is set up, so a failing init leaves an object that refuses
    // compress and flush.
    c->running = 0;
    // libbz2 uses its default allocation functions when the callbacks in the record are null.
    std::memset(&c->bzs, 0, sizeof c->bzs);
    if (Util_CatchBZ2Error(BZ2_bzCompressInit(&c->bzs, compresslevel, 0, 0))) return -1;
    c->running = 1;
    return 0;
}

// The stream is ended here and not in flush, so the memory of libbz2 is held until destruction or
// a second init.
void BZ2Comp_dealloc(ZvObject* self) {
    auto* c = reinterpret_cast<ZvBZ2CompInstance*>(self);
    if (c->lock) ZvThread_free_lock(c->lock);
    BZ2_bzCompressEnd(&c->bzs);
    Zv_TYPE(self)->tp_free(self);
}

// Runs call(stream, more) (BZ2_bzCompress or BZ2_bzDecompress; more: input is still to
// come after the piece in the stream record) over the input into
// out until stop(code, drained) says so, growing out whenever libbz2 fills it. drained:
// all input was handed over and consumed, and libbz2 left room in the output, so it holds
// nothing more back. The last libbz2 code, or kGrowFailed after a failed growth (with
// MemoryError set).
constexpr int kGrowFailed = -100;

// The shared loop of the compressor, the decompressor and the one-shot functions. It needs
// out.start to have run and the object's lock to be held if the stream belongs to an object.
template <class Call, class Stop>
int run_stream(bz_stream& bzs, StreamOutput& out, const char* in, Zv_ssize_t in_left, Call call, Stop stop) {
    // Set even for empty input, since the decompressor computes its unconsumed rest from next_in.
    // The pointers of an earlier call are invalid by now.
    bzs.next_in = const_cast<char*>(in);
    bzs.avail_in = 0;
    for (;;) {
        // Takes the next input piece if the last was consumed, and lowers in_left. The second
        // argument of call is therefore computed after it and tells whether input remains beyond
        // this piece.
        out.prepare(bzs, in, in_left);
        int code;
        {
            Unlocked unlocked;
            code = call(&bzs, in_left > 0);
        }
        // avail_out is looked at because a full output can mean that libbz2 still holds data that
        // did not fit. In that case the loop goes on although no input is left.
        if (stop(code, input_done(bzs, in_left) && bzs.avail_out > 0)) return code;
        // Grows just when the buffer itself is full. If only the announced piece ran out, the next
        // prepare offers more of the same buffer.
        if (bzs.avail_out == 0 && out.full(bzs) && !out.grow(bzs)) return kGrowFailed;
    }
}

// Returns whatever libbz2 has put out so far, which is often empty: it collects input in blocks
// and writes a block once it is complete or flush is called.
ZvObject* BZ2Comp_compress(ZvObject* self, ZvObject* args) {
    auto* c = reinterpret_cast<ZvBZ2CompInstance*>(self);
    ZvBufferView view;
    if (!ZvArg_ParseTuple(args, "y*:compress", &view)) return nullptr;
    ViewGuard guard(&view);
    // libbz2 answers a BZ_RUN call that makes no progress with BZ_PARAM_ERROR, so empty data does
    // not get that far.
    if (view.length == 0) return ZvBytes_FromStringAndSize("", 0);
    ObjectLock lock(c->lock);
    if (!c->running) {
        ZvErr_SetString(ZvExc_ValueError, "this object was already flushed");
        return nullptr;
    }
    StreamOutput out;
    if (!out.start(c->bzs, SMALLCHUNK)) return nullptr;
    int code = run_stream(c->bzs, out, static_cast<const char*>(view.data), view.length,
                          [](bz_stream* s, bool) { return BZ2_bzCompress(s, BZ_RUN); },
                          [](int code, bool drained) { return code != BZ_RUN_OK || drained; });
    // The view is released on return: libbz2 must not keep pointing into it.
    c->bzs.next_in = nullptr;
    if (code == kGrowFailed) {
        // The output buffer is gone and with it part of the stream, which cannot be continued, so
        // its state is freed at once.
        BZ2_bzCompressEnd(&c->bzs);
        return nullptr;
    }
    if (code != BZ_RUN_OK) {
        Util_CatchBZ2Error(code);
        return nullptr;
    }
    return out.finish(c->bzs);
}

// Finishes the stream and returns the remaining output. A stream that never got any data still
// gives a valid, empty compressed stream.
ZvObject* BZ2Comp_flush(ZvObject* self, ZvObject*) {
    auto* c = reinterpret_cast<ZvBZ2CompInstance*>(self);
    ObjectLock lock(c->lock);
    if (!c->running) {
        ZvErr_SetString(ZvExc_ValueError, "object was already flushed");
        return nullptr;
    }
    // Cleared before the work, so the object stays stopped even when the flush fails; libbz2
    // accepts no new data once finishing has begun.
    c->running = 0;
    StreamOutput out;
    if (!out.start(c->bzs, SMALLCHUNK)) return nullptr;
    // There is no input, so the loop repeats BZ_FINISH, with a larger buffer whenever it is full,
    // until libbz2 answers BZ_STREAM_END or an error.
    int code = run_stream(c->bzs, out, nullptr, 0, [](bz_stream* s, bool) { return BZ2_bzCompress(s, BZ_FINISH); },
                          [](int code, bool) { return code != BZ_FINISH_OK; });
    if (code == kGrowFailed) return nullptr;
    if (code != BZ_STREAM_END) {
        Util_CatchBZ2Error(code);
        return nullptr;
    }
    return out.finish(c->bzs);
}

ZvMethodEntry BZ2Comp_methods[] = {
    {"compress", BZ2Comp_compress, METH_POSITIONAL,
     "compress(data) -> bytes\n\nProvide more data to the compressor object. It will return chunks of\n"
     "compressed data whenever possible. When you've finished providing data\n"
     "to compress, call the flush() method to finish the compression process,\n"
     "and return what is left in the internal buffers."},
    {"flush", BZ2Comp_flush, METH_NO_ARGS,
     "flush() -> bytes\n\nFinish the compression process and return what is left in internal buffers.\n"
     "You must not use the compressor object after calling this method."},
    {nullptr, nullptr, 0, nullptr},
};

// Like the file type, it gets its type pointer in ZvInit_bz2, and its stream is set up in init,
// not in new.
ZvTypeInstance BZ2Comp_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "bz2.BZ2Compressor",
    .tp_basicsize = sizeof(ZvBZ2CompInstance),
    .tp_destroy = BZ2Comp_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "BZ2Compressor([compresslevel=9]) -> compressor object\n\n"
              "Create a new compressor object. This object may be used to compress\n"
              "data sequentially. If you want to compress data in one shot, use the\n"
              "compress() function instead. The compresslevel parameter, if given,\n"
              "must be a number between 1 and 9.",
    .tp_method_entries = BZ2Comp_methods,
    .tp_init = BZ2Comp_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_Free,
};

// ---- BZ2Decompressor ------------------------------------------------------------------------

int BZ2Decomp_init(ZvObject* self, ZvObject* args, ZvObject*) {
    auto* d = reinterpret_cast<ZvBZ2DecompInstance*>(self);
    if (!ZvArg_ParseTuple(args, ":BZ2Decompressor")) return -1;
    // As for the compressor: the lock stays, a second init starts a fresh stream.
    if (!d->lock && !(d->lock = new_lock())) return -1;
    ObjectLock hold(d->lock);
    // Ends an earlier stream, as in BZ2Comp_init. The state is null afterwards, so the early
    // return below leaves nothing that destruction would free twice.
    BZ2_bzDecompressEnd(&d->bzs);
    d->running = 0;
    ZvObject* empty = ZvBytes_FromStringAndSize("", 0);
    if (!empty) return -1;
    // The new empty object exists before the old one is released, so unused_data is not left
    // dangling if the allocation fails.
    Zv_XDECREF(d->unused_data);
    d->unused_data = empty;
    std::memset(&d->bzs, 0, sizeof d->bzs);
    if (Util_CatchBZ2Error(BZ2_bzDecompressInit(&d->bzs, 0, 0))) return -1;
    d->running = 1;
    return 0;
}

void BZ2Decomp_dealloc(ZvObject* self) {
    auto* d = reinterpret_cast<ZvBZ2DecompInstance*>(self);
    if (d->lock) ZvThread_free_lock(d->lock);
    Zv_XDECREF(d->unused_data);
    BZ2_bzDecompressEnd(&d->bzs);
    Zv_TYPE(self)->tp_free(self);
}

// Feeds the data to the stream and returns what comes out, which is empty bytes while a compressed
// block is still incomplete. Bytes behind the end of the stream go to unused_data.
ZvObject* BZ2Decomp_decompress(ZvObject* self, ZvObject* args) {
    auto* d = reinterpret_cast<ZvBZ2DecompInstance*>(self);
    ZvBufferView view;
    if (!ZvArg_ParseTuple(args, "y*:decompress", &view)) return nullptr;
    ViewGuard guard(&view);
    ObjectLock lock(d->lock);
    if (!d->running) {
        ZvErr_SetString(ZvExc_EOFError, "end of stream was already found");
        return nullptr;
    }
    StreamOutput out;
    if (!out.start(d->bzs, SMALLCHUNK)) return nullptr;
    const char* in = static_cast<const char*>(view.data);
    int code = run_stream(d->bzs, out, in, view.length, [](bz_stream* s, bool) { return BZ2_bzDecompress(s); },
                          [](int code, bool drained) { return code != BZ_OK || drained; });
    // The pieces lie one after another in the view: all from next_in on is unconsumed.
    const char* rest = d->bzs.next_in;
    // run_stream gets its own copy of in, so here it is still the start of the view. With 1000
    // bytes given and the stream ending after 900, rest is in + 900 and left is 100.
    Zv_ssize_t left = in + view.length - rest;
    // The view is released on return, and the record must not keep a pointer into it. rest was
    // saved before for the copy below.
    d->bzs.next_in = nullptr;
    d->bzs.avail_in = 0;
    if (code == kGrowFailed) {
        BZ2_bzDecompressEnd(&d->bzs);
        return nullptr;
    }
    if (code == BZ_STREAM_END) {
        // Without leftover bytes unused_data stays the empty object from init.
        if (left > 0) {
            ZvObject* unused = ZvBytes_FromStringAndSize(rest, left);
            if (!unused) return nullptr;
            Zv_XDECREF(d->unused_data);
            d->unused_data = unused;
        }
        // The next call raises EOFError instead of going to libbz2, which takes no input after the
        // end.
        d->running = 0;
    } else if (code != BZ_OK) {
        Util_CatchBZ2Error(code);
        return nullptr;
    }
    return out.finish(d->bzs);
}

ZvMethodEntry BZ2Decomp_methods[] = {
    {"decompress", BZ2Decomp_decompress, METH_POSITIONAL,
     "decompress(data) -> bytes\n\nProvide more data to the decompressor object. It will return chunks\n"
     "of decompressed data whenever possible. If you try to decompress data\n"
     "after the end of stream is found, EOFError will be raised. If any data\n"
     "was found after the end of stream, it'll be ignored and saved in\n"
     "unused_data attribute."},
    {nullptr, nullptr, 0, nullptr},
};

// Lets scripts read unused_data directly from the structure.
ZvMemberEntry BZ2Decomp_members[] = {
    {"unused_data", ZV_MEMBER_OBJECT, offsetof(ZvBZ2DecompInstance, unused_data), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

ZvTypeInstance BZ2Decomp_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "bz2.BZ2Decompressor",
    .tp_basicsize = sizeof(ZvBZ2DecompInstance),
    .tp_destroy = BZ2Decomp_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "BZ2Decompressor() -> decompressor object\n\n"
              "Create a new decompressor object. This object may be used to decompress\n"
              "data sequentially. If you want to decompress data in one shot, use the\n"
              "decompress() function instead.",
    .tp_method_entries = BZ2Decomp_methods,
    .tp_member_entries = BZ2Decomp_members,
    .tp_init = BZ2Decomp_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_Free,
};

// ---- One-shot functions ---------------------------------------------------------------------

ZvObject* bz2_compress(ZvObject*, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"data", "compresslevel", nullptr};
    ZvBufferView view;
    int compresslevel = 9;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "y*|i", const_cast<char**>(kwlist), &view, &compresslevel))
        return nullptr;
    ViewGuard guard(&view);
    if (compresslevel < 1 || compresslevel > 9) {
        ZvErr_SetString(ZvExc_ValueError, "compresslevel must be between 1 and 9");
        return nullptr;
    }
    // Room for the whole output of one pass: libbz2's bound for incompressible data.
    Zv_ssize_t n = view.length;
    bz_stream bzs;
    std::memset(&bzs, 0, sizeof bzs);
    StreamOutput out;
    // For 1000 bytes this is 1000 + 10 + 601 = 1611. The added 1 makes up for the division
    // rounding down. The buffer is cut to the real length in finish.
    if (!out.start(bzs, n + n / 100 + 601)) return nullptr;
    // The stream is set up after the buffer, so a failed allocation has no stream to end, and a
    // failed setup leaves none either.
    if (Util_CatchBZ2Error(BZ2_bzCompressInit(&bzs, compresslevel, 0, 0))) return nullptr;
    // libbz2 finishes with the input it holds at the first BZ_FINISH: every piece but
    // the last goes in with BZ_RUN.
    int code = run_stream(
        bzs, out, static_cast<const char*>(view.data), n,
        [](bz_stream* s, bool more) { return BZ2_bzCompress(s, more ? BZ_RUN : BZ_FINISH); },
        [](int code, bool) { return code != BZ_RUN_OK && code != BZ_FINISH_OK; });
    // Stays null when an error was set, either by run_stream for a failed growth or from the
    // libbz2 code.
    ZvObject* result = nullptr;
    if (code == BZ_STREAM_END)
        result = out.finish(bzs);
    else if (code != kGrowFailed)
        Util_CatchBZ2Error(code);
    // Comes after finish, which still reads next_out from the record, and runs on success and
    // failure alike.
    BZ2_bzCompressEnd(&bzs);
    return result;
}

// Decompresses one complete stream held in memory. Data that ends too soon raises ValueError,
// while the sequential decompressor would simply wait for more.
ZvObject* bz2_decompress(ZvObject*, ZvObject* args) {
    ZvBufferView view;
    if (!ZvArg_ParseTuple(args, "y*:decompress", &view)) return nullptr;
    ViewGuard guard(&view);
    // Empty input gives empty output here instead of the error for a missing end of stream.
    if (view.length == 0) return ZvBytes_FromStringAndSize("", 0);
    bz_stream bzs;
    std::memset(&bzs, 0, sizeof bzs);
    StreamOutput out;
    if (!out.start(bzs, SMALLCHUNK)) return nullptr;
    if (Util_CatchBZ2Error(BZ2_bzDecompressInit(&bzs, 0, 0))) return nullptr;
    int code = run_stream(bzs, out, static_cast<const char*>(view.data), view.length,
                          [](bz_stream* s, bool) { return BZ2_bzDecompress(s); },
                          [](int code, bool drained) { return code != BZ_OK || drained; });
    ZvObject* result = nullptr;
    // BZ_OK at this point means that all input was used up and the output drained without the end
    // marker, so the data is cut short.
    if (code == BZ_STREAM_END)
        result = out.finish(bzs);
    else if (code == BZ_OK)
        ZvErr_SetString(ZvExc_ValueError, "couldn't find end of stream");
    else if (code != kGrowFailed)
        Util_CatchBZ2Error(code);
    BZ2_bzDecompressEnd(&bzs);
    return result;
}


// kw_fn adapts the function with keyword arguments to the table's plain entry type; the
// METH_WITH_KEYWORDS flag has to go with it.
ZvMethodEntry bz2_functions[] = {
    {"compress", kw_fn(bz2_compress), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "compress(data [, compresslevel=9]) -> bytes\n\nCompress data in one shot. If you want to compress data sequentially,\n"
     "use an instance of BZ2Compressor instead. The compresslevel parameter, if\n"
     "given, must be a number between 1 and 9."},
    {"decompress", bz2_decompress, METH_POSITIONAL,
     "decompress(data) -> decompressed data\n\nDecompress data in one shot. If you want to decompress data sequentially,\n"
     "use an instance of BZ2Decompressor instead."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef bz2_module = {
    ZvModuleDefHead_INIT,
    "bz2",
    "The bz2 module provides a comprehensive interface for\n"
    "the bz2 compression library. It implements a complete file\n"
    "interface, one shot (de)compression functions, and types for\n"
    "sequential (de)compression.",
    -1,
    bz2_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Entry point that builds the module. The static types cannot name their own type in the
// initializers, so that pointer is set first, before anything uses them.
extern "C" ZV_API ZvObject* ZvInit_bz2(void) {
    ZvTypeInstance* types[] = {&BZ2File_Type, &BZ2Comp_Type, &BZ2Decomp_Type};
    for (ZvTypeInstance* t : types) Zv_TYPE(t) = &ZvType_Type;
    ZvObject* m = ZvModule_Create2(&bz2_module, 1013);
    if (!m) return nullptr;
    ZvModule_AddObject(m, "__author__", ZvUnicode_FromString("The Zelvan developers"));
    static constexpr const char* names[] = {"BZ2File", "BZ2Compressor", "BZ2Decompressor"};
    for (int i = 0; i < 3; i++) {
        // Adding to the module takes over a reference when it succeeds. The extra one is for that,
        // and it is given back when the call fails.
        Zv_INCREF(types[i]);
        if (ZvModule_AddObject(m, names[i], reinterpret_cast<ZvObject*>(types[i])) < 0) Zv_DECREF(types[i]);
    }
    // A failure to add an attribute leaves the module without it; it is still usable.
    ZvErr_Clear();
    return m;
}
