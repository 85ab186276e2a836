// The buffered binary streams: _io._BufferedIOBase, the record shared by BufferedReader,
// BufferedWriter and BufferedRandom with its positions, lock and raw-stream traffic, and
// the read-write pair BufferedRWPair.
#include <cstring>

#include "io_internal.hpp"

using zv::Ref;
using namespace zv::io;

namespace {

using Buffered = ZvBufferedInstance;
// Implements buffered binary streams over a raw stream object. One buffer serves both directions:
// pos is the logical position in it, raw_pos the place where the raw stream stands, read_end the
// end of the loaded data, and write_pos to write_end the data still to go out; an end of -1 marks
// that side as invalid. Small transfers stay in the buffer, while large ones go between the raw
// stream and the caller's memory. Pending writes go out before the buffer is refilled. A lock in
// the object guards the steps that move data, and a pair class joins a reader and a writer.
constexpr Zv_ssize_t kNoMaxBufferSize = -234;

Buffered* as_buf(ZvObject* o) { return reinterpret_cast<Buffered*>(o); }

// ---- _BufferedIOBase ------------------------------------------------------------------------

ZvObject* bufferediobase_detach(ZvObject*, ZvObject*) { return _ZvIO_RaiseUnsupported("detach"); }
// The base refuses the transfers themselves; a concrete class replaces those it supports.
ZvObject* bufferediobase_read(ZvObject*, ZvObject*) { return _ZvIO_RaiseUnsupported("read"); }
ZvObject* bufferediobase_read1(ZvObject*, ZvObject*) { return _ZvIO_RaiseUnsupported("read1"); }
ZvObject* bufferediobase_write(ZvObject*, ZvObject*) { return _ZvIO_RaiseUnsupported("write"); }

// Fills the caller's buffer through self.read(), so a class that defines read gets readinto with
// it. The view is released on each way out, since the exporting object is pinned until then.
ZvObject* bufferediobase_readinto(ZvObject* self, ZvObject* args) {
    ZvBufferView view;
    if (!ZvArg_ParseTuple(args, "w*:readinto", &view)) return nullptr;
    Ref data = Ref::steal(ZvObject_CallMethod(self, "read", "n", view.length));
    if (!data) {
        ZvBuffer_Release(&view);
        return nullptr;
    }
    if (!ZvBytes_Check(data.get())) {
        ZvBuffer_Release(&view);
        ZvErr_SetString(ZvExc_TypeError, "read() should return bytes");
        return nullptr;
    }
    Zv_ssize_t len = ZvBytes_GET_SIZE(data.get());
    // More than was asked for would be written past the caller's buffer.
    if (len > view.length) {
        ZvErr_Format(ZvExc_ValueError, "read() returned too much data: %zd bytes requested, %zd returned",
                     view.length, len);
        ZvBuffer_Release(&view);
        return nullptr;
    }
    std::memcpy(view.data, ZvBytes_AS_STRING(data.get()), static_cast<size_t>(len));
    ZvBuffer_Release(&view);
    // Fewer bytes than the buffer holds is a normal result; the count tells how much was filled.
    return ZvLong_FromSsize_t(len);
}

ZvMethodEntry bufferediobase_methods[] = {
    {"detach", bufferediobase_detach, METH_NO_ARGS, nullptr},
    {"read", bufferediobase_read, METH_POSITIONAL, nullptr},
    {"read1", bufferediobase_read1, METH_POSITIONAL, nullptr},
    {"readinto", bufferediobase_readinto, METH_POSITIONAL, nullptr},
    {"write", bufferediobase_write, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- The record: checks, lock and derived positions -------------------------------------

bool valid_read_buffer(Buffered* s) { return s->readable && s->read_end != -1; }
// In a BufferedRandom both sides can be valid at once: loaded data with new bytes written over
// part of it.
bool valid_write_buffer(Buffered* s) { return s->writable && s->write_end != -1; }
// Bytes loaded and not yet consumed: read_end 8 and pos 3 give 5.
Zv_off_t readahead(Buffered* s) { return valid_read_buffer(s) ? s->read_end - s->pos : 0; }
// How far the raw stream stands beyond the logical position. raw_pos 8 and pos 3 give 5, so a raw
// position of 100 means a logical one of 95. Pending writes make it negative. Without a valid
// buffer, or with a negative raw_pos, the two positions are taken as equal.
Zv_off_t raw_offset(Buffered* s) {
    return (valid_read_buffer(s) || valid_write_buffer(s)) && s->raw_pos >= 0 ? s->raw_pos - s->pos : 0;
}
// Moves pos and takes read_end along when pos passes it, since bytes just written there count as
// loaded.
void adjust_position(Buffered* s, Zv_off_t p) {
    s->pos = p;
    if (valid_read_buffer(s) && s->read_end < p) s->read_end = p;
}
// The largest multiple of the buffer size that is not above n. Size 8 has mask 7, and 21 gives 21
// & ~7 = 16; size 6 has mask 0 and takes the division, 6 * (21 / 6) = 18.
Zv_ssize_t block_part(Buffered* s, Zv_ssize_t n) {
    return s->buffer_mask ? (n & ~s->buffer_mask) : s->buffer_size * (n / s->buffer_size);
}
// Forgets the loaded data but does not move the raw stream. Code that needs it at the logical
// position must read raw_offset and seek first.
void reader_reset(Buffered* s) { s->read_end = -1; }
// write_pos goes to 0 as well, because one path of buffered_write sets write_end alone.
void writer_reset(Buffered* s) {
    s->write_pos = 0;
    s->write_end = -1;
}

// Refuses every operation before init, after a failed init, after detach, and once the
// raw member was deleted.
bool check_initialized(Buffered* s) {
    if (s->ok > 0 && s->raw) return true;
    if (s->detached) ZvErr_SetString(ZvExc_ValueError, "raw stream has been detached");
    else ZvErr_SetString(ZvExc_ValueError, "I/O operation on uninitialized object");
    return false;
}

// Leaves the calling function with null, so it fits functions that return an object.
#define CHECK_INITIALIZED(s)                       \
    do {                                           \
        if (!check_initialized(s)) return nullptr; \
    } while (0)

// 1 when the raw stream is closed; a failing test counts as closed.
int raw_closed(Buffered* s) {
    if (s->fast_closed_checks) return _ZvFileIO_closed(s->raw);
    ZvObject* res = ZvObject_GetAttr(s->raw, _ZvIO_str_closed);
    if (!res) {
        ZvErr_Clear();
        return 1;
    }
    int r = ZvObject_IsTrue(res);
    Zv_DECREF(res);
    if (r < 0) {
        ZvErr_Clear();
        return 1;
    }
    return r;
}

// True means the exception is set and the caller has to return.
bool refuse_closed(Buffered* s, const char* message) {
    if (!raw_closed(s)) return false;
    ZvErr_SetString(ZvExc_ValueError, message);
    return true;
}

// Takes the object's lock with the global lock released. Code that a locked operation
// calls (a raw stream written in the language, a subclass method) may come back to this
// object from the same thread; waiting would never end, so that call is refused.
[[nodiscard]] bool enter(Buffered* s) {
    // No other thread stores this identifier in owner, so the comparison gives the right answer
    // before the lock is held.
    long me = ZvThread_get_thread_ident();
    if (s->owner == me) {
        ZvErr_Format(ZvExc_RuntimeError, "reentrant call inside %.200s object", Zv_TYPE(s)->tp_name);
        return false;
    }
    // The holder of the object's lock may need the global lock to finish; keeping it while waiting
    // here would block both threads for good.
    ZvThreadState* saved = ZvEval_SaveThread();
    ZvThread_acquire_lock(s->lock, 1);
    ZvEval_RestoreThread(saved);
    s->owner = me;
    return true;
}

// owner is cleared while the lock is still held; done afterwards, it could wipe out the entry of
// the next holder.
void leave(Buffered* s) {
    s->owner = 0;
    ZvThread_release_lock(s->lock);
}

// Holds the lock for a scope.
class Locked {
public:
    // A refused entry leaves held_ false and the exception set, so users test the object right
    // after making it.
    explicit Locked(Buffered* s) : s_(s), held_(enter(s)) {}
    ~Locked() {
        if (held_) leave(s_);
    }
    // A copy would release the lock a second time.
    Locked(const Locked&) = delete;
    explicit operator bool() const { return held_; }

private:
    Buffered* s_;
    bool held_;
};

// ---- Raw access -----------------------------------------------------------------------------

Zv_off_t checked_position(Buffered* s, ZvObject* res) {
    Zv_off_t n = ZvNumber_AsOff_t(res, ZvExc_ValueError);
    // A raw stream may answer with a negative number and no exception; one is set here, so that -1
    // from this function comes with an exception.
    if (n < 0) {
        if (!ZvErr_Occurred())
            ZvErr_Format(ZvExc_IOError, "Raw stream returned invalid position %zd", static_cast<Zv_ssize_t>(n));
        return -1;
    }
    // Remembered so that raw_position can do without a tell call; raw reads and writes move it
    // along.
    s->abs_pos = n;
    return n;
}

Zv_off_t raw_tell(Buffered* s) {
    Ref res = Ref::steal(ZvObject_CallMethodObjArgs(s->raw, _ZvIO_str_tell, nullptr));
    if (!res) return -1;
    return checked_position(s, res.get());
}

// The result is the absolute position that the raw stream reports, whatever whence was.
Zv_off_t raw_seek(Buffered* s, Zv_off_t target, int whence) {
    Ref pos = Ref::steal(ZvLong_FromLongLong(target));
    if (!pos) return -1;
    Ref how = Ref::steal(ZvLong_FromLong(whence));
    if (!how) return -1;
    Ref res = Ref::steal(ZvObject_CallMethodObjArgs(s->raw, _ZvIO_str_seek, pos.get(), how.get(), nullptr));
    if (!res) return -1;
    return checked_position(s, res.get());
}

// -1 in abs_pos means that the position is not known and has to be asked for.
Zv_off_t raw_position(Buffered* s) { return s->abs_pos != -1 ? s->abs_pos : raw_tell(s); }

// raw.readinto over [start, start+len): the count, 0 at end, -2 would block, -1 error.
Zv_ssize_t raw_read(Buffered* s, char* start, Zv_ssize_t len) {
    // The raw stream gets a view of this memory and fills it in place, without a bytes object in
    // between.
    Ref view = region_view(start, len, false);
    if (!view) return -1;
    Ref res;
    do {
        res = Ref::steal(ZvObject_CallMethodObjArgs(s->raw, _ZvIO_str_readinto, view.get(), nullptr));
    } while (!res && zv::io::interrupted_then_handled());
    // Released after success and failure alike, because the memory may be reused or freed once
    // this function returns.
    release_view(view.get());
    if (!res) return -1;
    // None is how a non-blocking raw stream says that nothing has arrived yet; 0 is kept for the
    // end of the stream.
    if (res.get() == Zv_None) return -2;
    Zv_ssize_t n = ZvNumber_AsSsize_t(res.get(), ZvExc_ValueError);
    // A count above len would put read_end past the buffer. A failed conversion also arrives as
    // -1, and its exception is replaced by this message.
    if (n < 0 || n > len) {
        ZvErr_Clear();
        ZvErr_Format(ZvExc_IOError, "raw readinto() returned invalid length %zd (should have been between 0 and %zd)",
                     n, len);
        return -1;
    }
    if (n > 0 && s->abs_pos != -1) s->abs_pos += n;
    return n;
}

// raw.write over [start, start+len): the count, or -1 (BlockingIOError included).
Zv_ssize_t raw_write(Buffered* s, const char* start, Zv_ssize_t len) {
    Ref view = region_view(const_cast<char*>(start), len, true);
    if (!view) return -1;
    // An interrupted write wrote nothing (a partial one returns its count), so it is
    // simply made again.
    Ref res;
    do {
        res = Ref::steal(ZvObject_CallMethodObjArgs(s->raw, _ZvIO_str_write, view.get(), nullptr));
    } while (!res && zv::io::interrupted_then_handled());
    release_view(view.get());
    if (!res) return -1;
    Zv_ssize_t n = ZvNumber_AsSsize_t(res.get(), ZvExc_ValueError);
    if (n < 0 || n > len) {
        ZvErr_Clear();
        ZvErr_Format(ZvExc_IOError, "raw write() returned invalid length %zd (should have been between 0 and %zd)", n,
                     len);
        return -1;
    }
    // The count may be smaller than len, so callers loop or keep the rest.
    if (n > 0 && s->abs_pos != -1) s->abs_pos += n;
    return n;
}

// Loads data behind what is there, or at the start of the buffer without a valid read-ahead. With
// size 8 and read_end 5, up to 3 bytes go to places 5 to 7. pos is left to the caller, and without
// new data the record stays as it was.
Zv_ssize_t fill_buffer(Buffered* s) {
    Zv_off_t start = valid_read_buffer(s) ? s->read_end : 0;
    Zv_ssize_t n = raw_read(s, s->buffer + start, s->buffer_size - static_cast<Zv_ssize_t>(start));
    if (n > 0) {
        s->read_end = start + n;
        s->raw_pos = start + n;
    }
    return n;
}

// The count field of a pending BlockingIOError, or nullptr; the error stays set.
Zv_ssize_t* blocking_written() {
    ZvObject *type, *value, *tb;
    // The count lives in an exception instance, which may not exist before the error is
    // normalised. The pointer is good while the error stays pending; callers write through it to
    // correct the count the program will see.
    ZvErr_Fetch(&type, &value, &tb);
    ZvErr_NormalizeException(&type, &value, &tb);
    Zv_ssize_t* w = nullptr;
    if (value && ZvObject_IsInstance(value, ZvExc_BlockingIOError) == 1)
        w = &reinterpret_cast<ZvBlockingIOErrorInstance*>(value)->written;
    ZvErr_Restore(type, value, tb);
    return w;
}

// Moves the pending write data to the raw stream. With restore, the raw stream is put
// back where a following read expects it: after the read-ahead when there is one, else
// at the logical position.
bool write_back(Buffered* s, bool restore) {
    if (!valid_write_buffer(s)) return true;
    // An empty write buffer is dropped too: left valid, its stale raw_pos would enter the
    // raw offset once a read at end of file sets pos to 0, and tell() would be wrong.
    if (s->write_pos == s->write_end) {
        writer_reset(s);
        return true;
    }
    // The step back that brings the raw stream to write_pos: first from raw_pos to pos, then from
    // pos to write_pos. Say 8 bytes were loaded, so raw_pos is 8, and 3 were written at 2, so
    // write_pos is 2 and pos 5. rewind is 3 + 3 = 6, and the raw stream returns to 2.
    Zv_off_t rewind = raw_offset(s) + (s->pos - s->write_pos);
    bool had_readahead = valid_read_buffer(s);
    if (rewind != 0) {
        if (raw_seek(s, -rewind, 1) < 0) return false;
        s->raw_pos -= rewind;
    }
    Zv_off_t written = 0;
    // The raw stream may take less than it is offered. write_pos and raw_pos advance with each
    // count, so after an error the rest is still described and can be tried again.
    while (s->write_pos < s->write_end) {
        Zv_ssize_t n = raw_write(s, s->buffer + s->write_pos, static_cast<Zv_ssize_t>(s->write_end - s->write_pos));
        if (n == -1) {
            // When the raw stream would block, the part it took counts as written. The error goes
            // up with the sum for this call: 10 bytes in an earlier round and 4 now are reported
            // as 14.
            Zv_ssize_t* w = blocking_written();
            if (!w) return false;
            s->write_pos += *w;
            s->raw_pos = s->write_pos;
            written += *w;
            *w = static_cast<Zv_ssize_t>(written);
            return false;
        }
        s->write_pos += n;
        s->raw_pos = s->write_pos;
        written += n;
    }
    if (restore) {
        // Reads continue after the read-ahead, or at the logical position without one. The
        // read-ahead may have been extended by the writes themselves, so the target is its
        // end, not the place the raw stream stood before.
        Zv_off_t target = had_readahead ? s->read_end : s->pos;
        Zv_off_t forward = target - s->raw_pos;
        // In the example above the raw stream stands at 5 after the write and read_end is 8, so it
        // moves forward by 3.
        if (forward != 0) {
            if (raw_seek(s, forward, 1) < 0) return false;
            s->raw_pos += forward;
        }
    }
    writer_reset(s);
    return true;
}

// ---- Shared initialisation and destruction --------------------------------------------------

int init_common(Buffered* s) {
    // raw and buffer_size must be set before this is called. It also serves a repeated init, which
    // is why an earlier buffer and lock are freed.
    if (s->buffer_size <= 0) {
        ZvErr_SetString(ZvExc_ValueError, "buffer size must be strictly positive");
        return -1;
    }
    ZvMem_Free(s->buffer);
    s->buffer = static_cast<char*>(ZvMem_Malloc(static_cast<size_t>(s->buffer_size)));
    if (!s->buffer) {
        ZvErr_NoMemory();
        return -1;
    }
    if (s->lock) ZvThread_free_lock(s->lock);
    s->lock = ZvThread_allocate_lock();
    s->owner = 0;
    if (!s->lock) {
        ZvErr_SetString(ZvExc_RuntimeError, "can't allocate read lock");
        return -1;
    }
    Zv_ssize_t n = s->buffer_size - 1;
    while (n & 1) n >>= 1;
    // The loop shifted out the trailing one bits: for size 8, 7 ends at 0, which shows a power of
    // two and gives mask 7; for size 6, 5 stops at 2 and the mask is 0.
    s->buffer_mask = n == 0 ? s->buffer_size - 1 : 0;
    // A pipe or socket cannot tell its position, which is no reason to refuse it.
    if (raw_tell(s) == -1) ZvErr_Clear();
    return 0;
}

// Takes over the reference in value. The field holds the new value before the old one is dropped,
// because the drop may run code that looks at the record.
template <class T>
void replace_ref(T*& field, T* value) {
    T* old = field;
    field = value;
    Zv_XDECREF(old);
}

void hold_raw(Buffered* s, ZvObject* raw) {
    Zv_INCREF(raw);
    replace_ref(s->raw, raw);
}

int warn_max_buffer_size(Zv_ssize_t max_buffer_size) {
    // The default value marks an argument that was not given. When warnings are turned into
    // errors, the call below gives a negative result and init stops.
    if (max_buffer_size == kNoMaxBufferSize) return 0;
    return ZvErr_WarnEx(ZvExc_DeprecationWarning, "max_buffer_size is deprecated", 1);
}

void buffered_destroy(ZvObject* obj) {
    Buffered* s = as_buf(obj);
    // Finalising can run code of the program that keeps the object alive. A negative result leaves
    // it as it is, with nothing freed.
    if (s->ok && _ZvIOBase_finalize(obj) < 0) {
        // The destructor of a class made at run time drops a reference to the type afterwards; for
        // an object that lives on, it is added back here.
        if (ZvType_HasFeature(Zv_TYPE(obj), ZV_TYPE_HEAP)) Zv_INCREF(Zv_TYPE(obj));
        return;
    }
    ZvObject_GC_UnTrack(obj);
    // From here on check_initialized refuses the object, also for code that the releases below may
    // run.
    s->ok = 0;
    if (s->weak_refs) ZvObject_ClearWeakRefs(obj);
    Zv_CLEAR(s->raw);
    if (s->buffer) {
        ZvMem_Free(s->buffer);
        s->buffer = nullptr;
    }
    if (s->lock) {
        ZvThread_free_lock(s->lock);
        s->lock = nullptr;
    }
    Zv_CLEAR(s->dict);
    Zv_TYPE(obj)->tp_free(obj);
}

// The buffer and the lock are not objects, so raw and dict are what the collector has to know.
int buffered_traverse(ZvObject* obj, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_buf(obj)->raw);
    Zv_VISIT(as_buf(obj)->dict);
    return 0;
}

int buffered_clear(ZvObject* obj) {
    Buffered* s = as_buf(obj);
    // Comes first, while raw is still there to take what is pending.
    if (s->ok && _ZvIOBase_finalize(obj) < 0) return -1;
    s->ok = 0;
    Zv_CLEAR(s->raw);
    Zv_CLEAR(s->dict);
    return 0;
}

// ---- Shared methods ---------------------------------------------------------------------------

ZvObject* buffered_simple_flush(ZvObject* obj, ZvObject*) {
    // A reader has nothing pending, so the call is just passed on; the writing classes use
    // buffered_flush.
    CHECK_INITIALIZED(as_buf(obj));
    return ZvObject_CallMethodObjArgs(as_buf(obj)->raw, _ZvIO_str_flush, nullptr);
}

// Looks whether the raw stream is closed, flushes, then closes it. On a stream already closed it
// returns None without a flush.
ZvObject* buffered_close(ZvObject* obj, ZvObject*) {
    Buffered* s = as_buf(obj);
    CHECK_INITIALIZED(s);
    if (!enter(s)) return nullptr;
    ZvObject* closed = ZvObject_GetAttr(s->raw, _ZvIO_str_closed);
    int r = closed ? ZvObject_IsTrue(closed) : -1;
    Zv_XDECREF(closed);
    if (r != 0) {
        leave(s);
        if (r < 0) return nullptr;
        Zv_RETURN_NONE;
    }
    // flush is called through the object so that a subclass's flush runs.
    leave(s);
    // The lock has to be free here: the flush method takes it, and enter refuses a second entry by
    // the same thread.
    Ref res = Ref::steal(ZvObject_CallMethodObjArgs(obj, _ZvIO_str_flush, nullptr));
    // Only an IOError of the flush lets the raw stream close; any other error (an
    // interrupt) leaves the file open for another try.
    if (!res && !ZvErr_ExceptionMatches(ZvExc_IOError)) return nullptr;
    zv::io::SavedError flush_error;
    if (!res) flush_error.fetch();
    // An IOError of the flush is set aside while the raw stream closes and is joined with the
    // outcome of the close at the end.
    if (!enter(s)) return zv::io::flush_error_wins(nullptr, flush_error);
    ZvObject* result = ZvObject_CallMethodObjArgs(s->raw, _ZvIO_str_close, nullptr);
    leave(s);
    return zv::io::flush_error_wins(result, flush_error);
}

// Hands raw to the caller with the reference this object had, so none is added. A failed flush
// leaves the raw stream attached, as nothing has been changed by then.
ZvObject* buffered_detach(ZvObject* obj, ZvObject*) {
    Buffered* s = as_buf(obj);
    CHECK_INITIALIZED(s);
    Ref res = Ref::steal(ZvObject_CallMethodObjArgs(obj, _ZvIO_str_flush, nullptr));
    if (!res) return nullptr;
    ZvObject* raw = s->raw;
    s->raw = nullptr;
    // Selects the message check_initialized gives from now on.
    s->detached = 1;
    s->ok = 0;
    return raw;
}

// Asks the raw stream at each call; the answer is not remembered here.
ZvObject* forward_no_args(ZvObject* obj, ZvObject* name) {
    CHECK_INITIALIZED(as_buf(obj));
    return ZvObject_CallMethodObjArgs(as_buf(obj)->raw, name, nullptr);
}

ZvObject* buffered_seekable(ZvObject* obj, ZvObject*) { return forward_no_args(obj, _ZvIO_str_seekable); }
ZvObject* buffered_readable(ZvObject* obj, ZvObject*) { return forward_no_args(obj, _ZvIO_str_readable); }
ZvObject* buffered_writable(ZvObject* obj, ZvObject*) { return forward_no_args(obj, _ZvIO_str_writable); }
ZvObject* buffered_fileno(ZvObject* obj, ZvObject*) { return forward_no_args(obj, _ZvIO_str_fileno); }
ZvObject* buffered_isatty(ZvObject* obj, ZvObject*) { return forward_no_args(obj, _ZvIO_str_isatty); }

ZvObject* buffered_closed_get(ZvObject* obj, void*) {
    CHECK_INITIALIZED(as_buf(obj));
    return ZvObject_GetAttr(as_buf(obj)->raw, _ZvIO_str_closed);
}

ZvObject* buffered_name_get(ZvObject* obj, void*) {
    CHECK_INITIALIZED(as_buf(obj));
    return ZvObject_GetAttrString(as_buf(obj)->raw, "name");
}

ZvObject* buffered_mode_get(ZvObject* obj, void*) {
    CHECK_INITIALIZED(as_buf(obj));
    return ZvObject_GetAttrString(as_buf(obj)->raw, "mode");
}

ZvObject* buffered_flush(ZvObject* obj, ZvObject*) {
    Buffered* s = as_buf(obj);
    CHECK_INITIALIZED(s);
    if (refuse_closed(s, "flush of closed file")) return nullptr;
    Locked lock(s);
    if (!lock) return nullptr;
    if (!write_back(s, false)) return nullptr;
    if (s->readable) {
        // The raw stream is brought to the logical position; the read-ahead goes.
        Zv_off_t back = -raw_offset(s);
        // With raw_pos 8 and pos 3 this is a step of -5. The offset is taken before reader_reset,
        // after which it would be 0.
        if (raw_seek(s, back, 1) < 0) return nullptr;
        reader_reset(s);
    }
    Zv_RETURN_NONE;
}

// Asks the raw stream and corrects by the buffered distance. At a raw position of 100, a reader
// with 5 unread bytes gets 95; a writer with 3 pending bytes has the offset -3 and gets 103.
ZvObject* buffered_tell(ZvObject* obj, ZvObject*) {
    Buffered* s = as_buf(obj);
    CHECK_INITIALIZED(s);
    Zv_off_t pos = raw_tell(s);
    if (pos == -1) return nullptr;
    pos -= raw_offset(s);
    return ZvLong_FromLongLong(pos);
}

ZvObject* buffered_seek(ZvObject* obj, ZvObject* args) {
    Buffered* s = as_buf(obj);
    CHECK_INITIALIZED(s);
    ZvObject* targetobj;
    int whence = 0;
    if (!ZvArg_ParseTuple(args, "O|i:seek", &targetobj, &whence)) return nullptr;
    if (whence < 0 || whence > 2) {
        ZvErr_Format(ZvExc_ValueError, "whence must be between 0 and 2, not %d", whence);
        return nullptr;
    }
    if (refuse_closed(s, "seek of closed file")) return nullptr;
    Zv_off_t target = ZvNumber_AsOff_t(targetobj, ZvExc_ValueError);
    // -1 is also a step the program may ask for, so the exception decides whether the conversion
    // failed.
    if (target == -1 && ZvErr_Occurred()) return nullptr;

    // Inside the read-ahead only pos moves: no lock and no raw call.
    if (whence != 2 && s->readable) {
        Zv_off_t current = raw_position(s);
        if (current == -1) return nullptr;
        Zv_off_t avail = readahead(s);
        if (avail > 0) {
            // Turns the target into a step from the logical position. Say the raw stream is at 100
            // and the buffer holds bytes 92 to 99 with pos 3, so the logical position is 95.
            // seek(97) gives 97 - (100 - 5) = 2, pos becomes 5, and the result is 100 - 5 + 2 =
            // 97.
            Zv_off_t offset = whence == 0 ? target - (current - raw_offset(s)) : target;
            // Bytes before pos are still in the buffer, so a step back by up to pos is served as
            // well. A step of avail uses up the read-ahead.
            if (offset >= -s->pos && offset <= avail) {
                s->pos += offset;
                return ZvLong_FromLongLong(current - avail + offset);
            }
        }
    }

    Locked lock(s);
    if (!lock) return nullptr;
    // Pending data belongs to the old position, so it goes out before the raw stream moves.
    if (s->writable) {
        if (!write_back(s, false)) return nullptr;
        writer_reset(s);
    }
    // The raw stream counts from its own place, which differs by raw_offset: a step of 2 with 5
    // unread bytes becomes -3.
    if (whence == 1) target -= raw_offset(s);
    Zv_off_t n = raw_seek(s, target, whence);
    if (n == -1) return nullptr;
    // A negative raw_pos makes raw_offset 0, so tell gives the raw position until a read or write
    // sets raw_pos again.
    s->raw_pos = -1;
    ZvObject* res = ZvLong_FromLongLong(n);
    if (res && s->readable) reader_reset(s);
    return res;
}

ZvObject* buffered_truncate(ZvObject* obj, ZvObject* args) {
    Buffered* s = as_buf(obj);
    CHECK_INITIALIZED(s);
    ZvObject* pos = Zv_None;
    if (!ZvArg_ParseTuple(args, "|O:truncate", &pos)) return nullptr;
    Locked lock(s);
    if (!lock) return nullptr;
    if (s->writable && !write_back(s, false)) return nullptr;
    if (s->readable) {
        if (pos == Zv_None) {
            // Truncate at the logical position, not where the raw stream stands.
            if (raw_seek(s, -raw_offset(s), 1) == -1) return nullptr;
        }
        reader_reset(s);
    }
    // None is passed on too: the raw stream then cuts at its own position, which the steps above
    // have brought to the logical one.
    ZvObject* res = ZvObject_CallMethodObjArgs(s->raw, _ZvIO_str_truncate, pos, nullptr);
    // Called to refresh abs_pos after the raw call. That the position cannot be told does not
    // spoil the truncation.
    if (res && raw_tell(s) == -1) ZvErr_Clear();
    return res;
}

ZvObject* buffered_iternext(ZvObject* obj) {
    Buffered* s = as_buf(obj);
    CHECK_INITIALIZED(s);
    Ref line;
    ZvTypeInstance* t = Zv_TYPE(obj);
    // The exact classes take the direct call. A subclass may have its own readline, so it is
    // called by name and its result checked.
    if (t == &ZvBufferedReader_Type || t == &ZvBufferedRandom_Type) {
        line = Ref::steal(_ZvBufferedIO_readline(s, -1));
    } else {
        line = Ref::steal(ZvObject_CallMethodObjArgs(obj, _ZvIO_str_readline, nullptr));
        if (line && !ZvBytes_Check(line.get())) {
            ZvErr_Format(ZvExc_IOError, "readline() should have returned a bytes object, not '%.200s'",
                         Zv_TYPE(line.get())->tp_name);
            return nullptr;
        }
    }
    if (!line) return nullptr;
    // Null without an exception is how an iterator ends, and an empty line stands for that.
    if (ZvBytes_GET_SIZE(line.get()) == 0) return nullptr;
    return line.release();
}

// The name comes from the raw stream through the name attribute; a stream without one gets the
// short form.
ZvObject* buffered_repr(ZvObject* obj) {
    Ref name = Ref::steal(ZvObject_GetAttrString(obj, "name"));
    if (!name) {
        if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return nullptr;
        ZvErr_Clear();
        return ZvUnicode_FromFormat("<%s>", Zv_TYPE(obj)->tp_name);
    }
    return ZvUnicode_FromFormat("<%s name=%R>", Zv_TYPE(obj)->tp_name, name.get());
}

// ---- Reading -----------------------------------------------------------------------------------

// The next n bytes from the read-ahead, or nullptr without an error when it holds fewer.
ZvObject* fast_read(Buffered* s, Zv_ssize_t n) {
    if (readahead(s) < n) return nullptr;
    ZvObject* res = ZvBytes_FromStringAndSize(s->buffer + s->pos, n);
    // Moved after the result exists, so a failed allocation loses no data.
    if (res) s->pos += n;
    return res;
}

// Runs with the lock held: read-ahead first, then whole blocks straight into the result, then the
// rest through the buffer. With a buffer of 8, 3 bytes ahead and n 20, 3 are copied, 16 of the
// remaining 17 are read directly, and the last one comes from a refill that can leave 7 bytes
// ahead.
ZvObject* read_generic(Buffered* s, Zv_ssize_t n) {
    Zv_ssize_t current = static_cast<Zv_ssize_t>(readahead(s));
    // Another thread may have filled the buffer while this one waited for the lock.
    if (n <= current) return fast_read(s, n);
    if (s->writable && !write_back(s, true)) return nullptr;

    // Made at full length and filled in place; partial shortens it when the stream gives less.
    ZvObject* res = ZvBytes_FromStringAndSize(nullptr, n);
    if (!res) return nullptr;
    char* out = ZvBytes_AS_STRING(res);
    Zv_ssize_t written = 0, remaining = n;
    if (current > 0) {
        std::memcpy(out, s->buffer + s->pos, static_cast<size_t>(current));
        written = current;
        remaining = n - current;
    }
    reader_reset(s);

    // Ends the read with what it has: shrunk, or None when it would block with nothing.
    auto partial = [&](Zv_ssize_t r) -> ZvObject* {
        // r is 0 at the end of the stream, where an empty result is right. When it would block
        // with nothing read the result is None, so the program can tell the two apart.
        if (r == 0 || written > 0) {
            if (_ZvBytes_Resize(&res, written) < 0) return nullptr;
            return res;
        }
        Zv_DECREF(res);
        Zv_RETURN_NONE;
    };

    while (remaining > 0) {
        // Worked out again in each round, because the raw stream may give less than asked. 0 means
        // that less than a block is left, which goes through the buffer.
        Zv_ssize_t r = block_part(s, remaining);
        if (r == 0) break;
        r = raw_read(s, out + written, r);
        if (r == -1) {
            Zv_DECREF(res);
            return nullptr;
        }
        if (r == 0 || r == -2) return partial(r);
        remaining -= r;
        written += r;
    }

    s->pos = 0;
    s->raw_pos = 0;
    // 0 and not -1: the buffer is valid but empty, so fill_buffer appends behind read_end in each
    // round.
    s->read_end = 0;
    while (remaining > 0 && s->read_end < s->buffer_size) {
        Zv_ssize_t r = fill_buffer(s);
        if (r == -1) {
            Zv_DECREF(res);
            return nullptr;
        }
        if (r == 0 || r == -2) return partial(r);
        // pos is where the new bytes begin, as the loop goes on just when those loaded before were
        // used up. Bytes beyond take stay as read-ahead.
        Zv_ssize_t take = remaining > r ? r : remaining;
        std::memcpy(out + written, s->buffer + s->pos, static_cast<size_t>(take));
        written += take;
        s->pos += take;
        remaining -= take;
    }
    return res;
}

// Runs with the lock held and joins the read-ahead with what raw.read() gives until that is empty
// or None. If nothing was gathered, the last answer is returned as it is, so None for no data yet
// reaches the caller.
ZvObject* read_all(Buffered* s) {
    Ref chunks = Ref::steal(ZvList_New(0));
    if (!chunks) return nullptr;
    Zv_ssize_t current = static_cast<Zv_ssize_t>(readahead(s));
    Ref data;
    if (current > 0) {
        data = Ref::steal(ZvBytes_FromStringAndSize(s->buffer + s->pos, current));
        if (!data) return nullptr;
    }
    // The pending writes go out while the read-ahead is still described, so that the raw
    // stream comes back to its end and not to the logical position it was read from.
    s->pos += current;
    bool written_back = !s->writable || write_back(s, true);
    // The loaded bytes are already copied into data; the raw stream is about to move past them.
    reader_reset(s);
    if (!written_back) return nullptr;
    for (;;) {
        if (data && ZvList_Append(chunks.get(), data.get()) < 0) return nullptr;
        do {
            data = Ref::steal(ZvObject_CallMethodObjArgs(s->raw, _ZvIO_str_read, nullptr));
        } while (!data && zv::io::interrupted_then_handled());
        if (!data) return nullptr;
        if (data.get() != Zv_None && !ZvBytes_Check(data.get())) {
            ZvErr_SetString(ZvExc_TypeError, "read() should return bytes");
            return nullptr;
        }
        if (data.get() == Zv_None || ZvBytes_GET_SIZE(data.get()) == 0) {
            if (current == 0) return data.release();
            return _ZvBytes_Join(_ZvIO_empty_bytes, chunks.get());
        }
        Zv_ssize_t len = ZvBytes_GET_SIZE(data.get());
        current += len;
        // raw_read is not involved here, so the remembered position is moved by hand.
        if (s->abs_pos != -1) s->abs_pos += len;
    }
}

ZvObject* buffered_read(ZvObject* obj, ZvObject* args) {
    Buffered* s = as_buf(obj);
    CHECK_INITIALIZED(s);
    Zv_ssize_t n = -1;
    if (!ZvArg_ParseTuple(args, "|O&:read", &_ZvIO_ConvertSsize_t, &n)) return nullptr;
    if (n < -1) {
        ZvErr_SetString(ZvExc_ValueError, "read length must be positive or -1");
        return nullptr;
    }
    if (refuse_closed(s, "read of closed file")) return nullptr;
    if (n == -1) {
        Locked lock(s);
        if (!lock) return nullptr;
        return read_all(s);
    }
    // Served without the object's lock: the bytes are there, and no raw call can come between. A
    // null without an exception means that too few are loaded.
    if (ZvObject* res = fast_read(s, n)) return res;
    if (ZvErr_Occurred()) return nullptr;
    Locked lock(s);
    if (!lock) return nullptr;
    return read_generic(s, n);
}

// Returns loaded bytes without consuming them; n is parsed and has no further effect. The buffer
// is refilled at most once, when nothing is ahead, so the end of the stream and no data yet both
// give an empty result.
ZvObject* buffered_peek(ZvObject* obj, ZvObject* args) {
    Buffered* s = as_buf(obj);
    CHECK_INITIALIZED(s);
    Zv_ssize_t n = 0;
    if (!ZvArg_ParseTuple(args, "|n:peek", &n)) return nullptr;
    Locked lock(s);
    if (!lock) return nullptr;
    if (s->writable && !write_back(s, true)) return nullptr;
    Zv_ssize_t have = static_cast<Zv_ssize_t>(readahead(s));
    if (have > 0) return ZvBytes_FromStringAndSize(s->buffer + s->pos, have);
    reader_reset(s);
    Zv_ssize_t r = fill_buffer(s);
    if (r == -1) return nullptr;
    if (r == -2) r = 0;
    // fill_buffer loaded at the start because the read-ahead had been reset, so the unread data
    // begins at 0.
    s->pos = 0;
    return ZvBytes_FromStringAndSize(s->buffer, r);
}

// Refills the buffer at most once. With data ahead it returns the smaller of n and that amount and
// does not ask for more: 3 bytes ahead and n 10 give 3.
ZvObject* buffered_read1(ZvObject* obj, ZvObject* args) {
    Buffered* s = as_buf(obj);
    CHECK_INITIALIZED(s);
    Zv_ssize_t n;
    if (!ZvArg_ParseTuple(args, "n:read1", &n)) return nullptr;
    if (n < 0) {
        ZvErr_SetString(ZvExc_ValueError, "read length must be positive");
        return nullptr;
    }
    if (n == 0) return ZvBytes_FromStringAndSize(nullptr, 0);
    Locked lock(s);
    if (!lock) return nullptr;
    if (s->writable && !write_back(s, true)) return nullptr;
    Zv_ssize_t have = static_cast<Zv_ssize_t>(readahead(s));
    if (have > 0) {
        if (n > have) n = have;
        ZvObject* res = ZvBytes_FromStringAndSize(s->buffer + s->pos, n);
        if (res) s->pos += n;
        return res;
    }
    reader_reset(s);
    Zv_ssize_t r = fill_buffer(s);
    if (r == -1) return nullptr;
    // No data yet becomes an empty result here, not None as in read_generic.
    if (r == -2) r = 0;
    if (n > r) n = r;
    ZvObject* res = ZvBytes_FromStringAndSize(s->buffer, n);
    if (res) s->pos = n;
    return res;
}

ZvObject* buffered_readinto(ZvObject* obj, ZvObject* args) {
    Buffered* s = as_buf(obj);
    CHECK_INITIALIZED(s);
    if (s->writable) {
        // The lock's scope ends before the base method runs, because that calls read, which takes
        // the lock itself and would be refused as a reentrant call.
        Locked lock(s);
        if (!lock) return nullptr;
        if (!write_back(s, false)) return nullptr;
    }
    return bufferediobase_readinto(obj, args);
}

ZvObject* buffered_readline(ZvObject* obj, ZvObject* args) {
    Buffered* s = as_buf(obj);
    CHECK_INITIALIZED(s);
    Zv_ssize_t limit = -1;
    if (!ZvArg_ParseTuple(args, "|O&:readline", &_ZvIO_ConvertSsize_t, &limit)) return nullptr;
    return _ZvBufferedIO_readline(s, limit);
}

// ---- Writing -----------------------------------------------------------------------------------

ZvObject* buffered_write(ZvObject* obj, ZvObject* args) {
    Buffered* s = as_buf(obj);
    CHECK_INITIALIZED(s);
    ZvBufferView view;
    if (!ZvArg_ParseTuple(args, "y*:write", &view)) return nullptr;
    // Releases the caller's buffer on each of the returns below, also when the lock was refused.
    struct ViewGuard {
        ZvBufferView* v;
        ~ViewGuard() { ZvBuffer_Release(v); }
    } view_guard{&view};
    if (refuse_closed(s, "write to closed file")) return nullptr;
    Locked lock(s);
    if (!lock) return nullptr;

    const char* data = static_cast<const char*>(view.data);
    Zv_ssize_t len = view.length;
    // With neither side valid, pos and raw_pos are left over from earlier. Both start at 0, the
    // place of the raw stream.
    if (!valid_read_buffer(s) && !valid_write_buffer(s)) {
        s->pos = 0;
        s->raw_pos = 0;
    }
    Zv_off_t avail = s->buffer_size - s->pos;
    // Data that fits is copied in at pos without a raw call. A write of exactly avail bytes still
    // fits and leaves a full buffer for a later operation to send.
    if (len <= avail) {
        std::memcpy(s->buffer + s->pos, data, static_cast<size_t>(len));
        if (!valid_write_buffer(s)) s->write_pos = s->pos;
        adjust_position(s, s->pos + len);
        // Writing inside the pending range must not shorten it, so write_end moves just when pos
        // has passed it.
        if (s->pos > s->write_end) s->write_end = s->pos;
        return ZvLong_FromSsize_t(len);
    }

    // Pending bytes go out before the new ones, which keeps the order of the writes.
    if (!write_back(s, false)) {
        Zv_ssize_t* w = blocking_written();
        if (!w) return nullptr;
        // The move below shifts the pending bytes alone, so the positions of the loaded data would
        // no longer be right.
        if (s->readable) reader_reset(s);
        // The pending data moves to the start of the buffer to make room.
        std::memmove(s->buffer, s->buffer + s->write_pos, static_cast<size_t>(s->write_end - s->write_pos));
        // The positions drop by the same amount, so their distances stay: write_pos 3, write_end 8
        // and pos 8 become 0, 5 and 5.
        s->write_end -= s->write_pos;
        s->raw_pos -= s->write_pos;
        s->pos -= s->write_pos;
        s->write_pos = 0;
        Zv_ssize_t room = static_cast<Zv_ssize_t>(s->buffer_size - s->write_end);
        if (len <= room) {
            // The new data found room as a whole, so the program need not hear that the raw stream
            // would block.
            ZvErr_Clear();
            std::memcpy(s->buffer + s->write_end, data, static_cast<size_t>(len));
            s->write_end += len;
            s->pos += len;
            return ZvLong_FromSsize_t(len);
        }
        // Takes as much as fits and leaves the error set; its count tells the program how much of
        // this write was accepted, and the rest has to be offered again.
        std::memcpy(s->buffer + s->write_end, data, static_cast<size_t>(room));
        s->write_end += room;
        s->pos += room;
        *w = room;
        return nullptr;
    }

    Zv_off_t offset = raw_offset(s);
    // Not zero when there was read-ahead: the raw stream stands elsewhere than the logical
    // position and must go there before it is written to directly.
    if (offset != 0) {
        if (raw_seek(s, -offset, 1) < 0) return nullptr;
        s->raw_pos -= offset;
    }

    Zv_ssize_t written = 0, remaining = len;
    // Data larger than the buffer goes out from the caller's memory. With a buffer of 8 and 20
    // bytes, a raw write of 9 leaves 11, a second one of 6 leaves 5, and those 5 are buffered.
    while (remaining > s->buffer_size) {
        Zv_ssize_t n = raw_write(s, data + written, len - written);
        if (n == -1) {
            Zv_ssize_t* w = blocking_written();
            if (!w) return nullptr;
            // The part taken before the raw stream would block counts as written, and the rest is
            // measured against the buffer again.
            written += *w;
            remaining -= *w;
            if (remaining > s->buffer_size) {
                // Takes one buffer's worth more and reports what it took.
                std::memcpy(s->buffer, data + written, static_cast<size_t>(s->buffer_size));
                s->raw_pos = 0;
                adjust_position(s, s->buffer_size);
                s->write_end = s->buffer_size;
                *w = written + s->buffer_size;
                return nullptr;
            }
            // What is left fits in the buffer, so the error is dropped and the whole write
            // succeeds.
            ZvErr_Clear();
            break;
        }
        written += n;
        remaining -= n;
    }
    // The raw stream has moved and the buffer is about to be overwritten, so the loaded data no
    // longer holds.
    if (s->readable) reader_reset(s);
    if (remaining > 0) {
        std::memcpy(s->buffer, data + written, static_cast<size_t>(remaining));
        written += remaining;
    }
    s->write_pos = 0;
    // With nothing remaining this is a valid but empty write buffer, which write_back drops when
    // it next runs.
    s->write_end = remaining;
    adjust_position(s, remaining);
    // The start of the buffer is again the raw stream's place. raw_offset is then -remaining, so
    // tell adds the pending bytes.
    s->raw_pos = 0;
    return ZvLong_FromSsize_t(written);
}

// ---- Init of the three classes ------------------------------------------------------------------

int reader_init(ZvObject* obj, ZvObject* args, ZvObject* kwds) {
    Buffered* s = as_buf(obj);
    static const char* kwlist[] = {"raw", "buffer_size", nullptr};
    ZvObject* raw;
    Zv_ssize_t buffer_size = ZV_IO_DEFAULT_BUFFER_SIZE;
    // A failure below leaves ok at 0, also for an object that worked before, and check_initialized
    // then refuses it.
    s->ok = 0;
    s->detached = 0;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "O|n:BufferedReader", const_cast<char**>(kwlist), &raw,
                                     &buffer_size))
        return -1;
    if (!_ZvIOBase_check_readable(raw, Zv_True)) return -1;
    hold_raw(s, raw);
    s->buffer_size = buffer_size;
    s->readable = 1;
    s->writable = 0;
    if (init_common(s) < 0) return -1;
    reader_reset(s);
    // Turns on the direct test in raw_closed. A subclass on either side could define closed in its
    // own way, so both types must match exactly.
    s->fast_closed_checks = Zv_TYPE(obj) == &ZvBufferedReader_Type && Zv_TYPE(raw) == &ZvFileIO_Type;
    // Set last, when the buffer, the lock and the positions are in place.
    s->ok = 1;
    return 0;
}

// One body for both writing classes; random adds the checks for seeking and reading and turns on
// the reading side.
int writer_init_common(ZvObject* obj, ZvObject* args, ZvObject* kwds, bool random) {
    Buffered* s = as_buf(obj);
    static const char* kwlist[] = {"raw", "buffer_size", "max_buffer_size", nullptr};
    ZvObject* raw;
    Zv_ssize_t buffer_size = ZV_IO_DEFAULT_BUFFER_SIZE, max_buffer_size = kNoMaxBufferSize;
    s->ok = 0;
    s->detached = 0;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, random ? "O|nn:BufferedRandom" : "O|nn:BufferedWriter",
                                     const_cast<char**>(kwlist), &raw, &buffer_size, &max_buffer_size))
        return -1;
    if (warn_max_buffer_size(max_buffer_size) < 0) return -1;
    if (random) {
        // Changing between reading and writing moves the raw stream back and forth, so it must be
        // able to seek.
        if (!_ZvIOBase_check_seekable(raw, Zv_True)) return -1;
        if (!_ZvIOBase_check_readable(raw, Zv_True)) return -1;
    }
    if (!_ZvIOBase_check_writable(raw, Zv_True)) return -1;
    hold_raw(s, raw);
    s->readable = random ? 1 : 0;
    s->writable = 1;
    s->buffer_size = buffer_size;
    if (init_common(s) < 0) return -1;
    if (random) reader_reset(s);
    writer_reset(s);
    s->pos = 0;
    ZvTypeInstance* exact = random ? &ZvBufferedRandom_Type : &ZvBufferedWriter_Type;
    s->fast_closed_checks = Zv_TYPE(obj) == exact && Zv_TYPE(raw) == &ZvFileIO_Type;
    s->ok = 1;
    return 0;
}

int writer_init(ZvObject* obj, ZvObject* args, ZvObject* kwds) { return writer_init_common(obj, args, kwds, false); }
int random_init(ZvObject* obj, ZvObject* args, ZvObject* kwds) { return writer_init_common(obj, args, kwds, true); }

ZvMemberEntry buffered_members[] = {
    {"raw", ZV_MEMBER_OBJECT, offsetof(Buffered, raw), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// There are no setters, so these are read-only and show the raw stream's state at the time of the
// call.
ZvGetSetEntry buffered_getsets[] = {
    {"closed", buffered_closed_get, nullptr, nullptr, nullptr},
    {"name", buffered_name_get, nullptr, nullptr, nullptr},
    {"mode", buffered_mode_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// flush is the simple one here, since a reader keeps no pending data.
ZvMethodEntry reader_methods[] = {
    {"detach", buffered_detach, METH_NO_ARGS, nullptr},
    {"flush", buffered_simple_flush, METH_NO_ARGS, nullptr},
    {"close", buffered_close, METH_NO_ARGS, nullptr},
    {"seekable", buffered_seekable, METH_NO_ARGS, nullptr},
    {"readable", buffered_readable, METH_NO_ARGS, nullptr},
    {"writable", buffered_writable, METH_NO_ARGS, nullptr},
    {"fileno", buffered_fileno, METH_NO_ARGS, nullptr},
    {"isatty", buffered_isatty, METH_NO_ARGS, nullptr},
    {"read", buffered_read, METH_POSITIONAL, nullptr},
    {"peek", buffered_peek, METH_POSITIONAL, nullptr},
    {"read1", buffered_read1, METH_POSITIONAL, nullptr},
    {"readline", buffered_readline, METH_POSITIONAL, nullptr},
    {"seek", buffered_seek, METH_POSITIONAL, nullptr},
    {"tell", buffered_tell, METH_NO_ARGS, nullptr},
    {"truncate", buffered_truncate, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvMethodEntry writer_methods[] = {
    {"close", buffered_close, METH_NO_ARGS, nullptr},
    {"detach", buffered_detach, METH_NO_ARGS, nullptr},
    {"seekable", buffered_seekable, METH_NO_ARGS, nullptr},
    {"readable", buffered_readable, METH_NO_ARGS, nullptr},
    {"writable", buffered_writable, METH_NO_ARGS, nullptr},
    {"fileno", buffered_fileno, METH_NO_ARGS, nullptr},
    {"isatty", buffered_isatty, METH_NO_ARGS, nullptr},
    {"write", buffered_write, METH_POSITIONAL, nullptr},
    {"truncate", buffered_truncate, METH_POSITIONAL, nullptr},
    {"flush", buffered_flush, METH_NO_ARGS, nullptr},
    {"seek", buffered_seek, METH_POSITIONAL, nullptr},
    {"tell", buffered_tell, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// flush is the full one here: it writes what is pending, brings the raw stream to the logical
// position and drops the read-ahead.
ZvMethodEntry random_methods[] = {
    {"close", buffered_close, METH_NO_ARGS, nullptr},
    {"detach", buffered_detach, METH_NO_ARGS, nullptr},
    {"seekable", buffered_seekable, METH_NO_ARGS, nullptr},
    {"readable", buffered_readable, METH_NO_ARGS, nullptr},
    {"writable", buffered_writable, METH_NO_ARGS, nullptr},
    {"fileno", buffered_fileno, METH_NO_ARGS, nullptr},
    {"isatty", buffered_isatty, METH_NO_ARGS, nullptr},
    {"flush", buffered_flush, METH_NO_ARGS, nullptr},
    {"seek", buffered_seek, METH_POSITIONAL, nullptr},
    {"tell", buffered_tell, METH_NO_ARGS, nullptr},
    {"truncate", buffered_truncate, METH_POSITIONAL, nullptr},
    {"read", buffered_read, METH_POSITIONAL, nullptr},
    {"read1", buffered_read1, METH_POSITIONAL, nullptr},
    {"readinto", buffered_readinto, METH_POSITIONAL, nullptr},
    {"readline", buffered_readline, METH_POSITIONAL, nullptr},
    {"peek", buffered_peek, METH_POSITIONAL, nullptr},
    {"write", buffered_write, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- BufferedRWPair ------------------------------------------------------------------------------

using Pair = ZvBufferedRWPairInstance;
Pair* as_pair(ZvObject* o) { return reinterpret_cast<Pair*>(o); }

// Wraps each raw end in a buffered object of its own, so the two halves share no buffer, position
// or lock.
int rwpair_init(ZvObject* obj, ZvObject* args, ZvObject*) {
    Pair* self = as_pair(obj);
    ZvObject *reader, *writer;
    Zv_ssize_t buffer_size = ZV_IO_DEFAULT_BUFFER_SIZE, max_buffer_size = kNoMaxBufferSize;
    if (!ZvArg_ParseTuple(args, "OO|nn:BufferedRWPair", &reader, &writer, &buffer_size, &max_buffer_size)) return -1;
    if (warn_max_buffer_size(max_buffer_size) < 0) return -1;
    if (!_ZvIOBase_check_readable(reader, Zv_True)) return -1;
    if (!_ZvIOBase_check_writable(writer, Zv_True)) return -1;
    ZvObject* r = ZvObject_CallFunction(as_obj(&ZvBufferedReader_Type), "On", reader, buffer_size);
    if (!r) return -1;
    replace_ref(self->reader, as_buf(r));
    ZvObject* w = ZvObject_CallFunction(as_obj(&ZvBufferedWriter_Type), "On", writer, buffer_size);
    if (!w) {
        // pair_ready looks at both ends, so dropping the reader makes the pair refuse calls
        // instead of working by half.
        Zv_CLEAR(self->reader);
        return -1;
    }
    replace_ref(self->writer, as_buf(w));
    return 0;
}

// A pair whose init did not complete has neither end.
bool pair_ready(Pair* self) {
    if (self->reader && self->writer) return true;
    ZvErr_SetString(ZvExc_ValueError, "I/O operation on uninitialized object");
    return false;
}

// Looks the method up by name, so what the half offers at that moment is called. A failed lookup
// is reported as an AttributeError carrying the name.
ZvObject* forward_call(Buffered* target, const char* name, ZvObject* args) {
    Ref func = Ref::steal(ZvObject_GetAttrString(as_obj(target), name));
    if (!func) {
        ZvErr_SetString(ZvExc_AttributeError, name);
        return nullptr;
    }
    return ZvObject_CallObject(func.get(), args);
}

// Makes a function such as rwpair_read: method gives both its name and the attribute to call, end
// the half that gets the call.
#define ZV_PAIR_FORWARD(method, end)                                   \
    ZvObject* rwpair_##method(ZvObject* obj, ZvObject* args) {         \
        if (!pair_ready(as_pair(obj))) return nullptr;                 \
        return forward_call(as_pair(obj)->end, #method, args);         \
    }
// Reading goes to the reader; write, flush and writable go to the writer.
ZV_PAIR_FORWARD(read, reader)
ZV_PAIR_FORWARD(peek, reader)
ZV_PAIR_FORWARD(read1, reader)
ZV_PAIR_FORWARD(readinto, reader)
ZV_PAIR_FORWARD(write, writer)
ZV_PAIR_FORWARD(flush, writer)
ZV_PAIR_FORWARD(readable, reader)
ZV_PAIR_FORWARD(writable, writer)
#undef ZV_PAIR_FORWARD

ZvObject* rwpair_close(ZvObject* obj, ZvObject* args) {
    Pair* self = as_pair(obj);
    if (!pair_ready(self)) return nullptr;
    // The writer goes first, because its close also flushes pending data.
    Ref res = Ref::steal(forward_call(self->writer, "close", args));
    if (!res) return nullptr;
    return forward_call(self->reader, "close", args);
}

ZvObject* rwpair_isatty(ZvObject* obj, ZvObject* args) {
    Pair* self = as_pair(obj);
    if (!pair_ready(self)) return nullptr;
    ZvObject* res = forward_call(self->writer, "isatty", args);
    // True and a null from an error are returned at once; the reader is asked after a plain False,
    // so the pair is a terminal if either end is.
    if (res != Zv_False) return res;
    Zv_DECREF(res);
    return forward_call(self->reader, "isatty", args);
}

// The writer's state stands for the pair.
ZvObject* rwpair_closed_get(ZvObject* obj, void*) {
    if (!pair_ready(as_pair(obj))) return nullptr;
    return ZvObject_GetAttr(as_obj(as_pair(obj)->writer), _ZvIO_str_closed);
}

void rwpair_destroy(ZvObject* obj) {
    Pair* self = as_pair(obj);
    // Untracked first, so that the collector does not visit a pair with its halves partly gone.
    // Each half finalises itself in buffered_destroy once its last reference goes.
    ZvObject_GC_UnTrack(obj);
    if (self->weak_refs) ZvObject_ClearWeakRefs(obj);
    Zv_CLEAR(self->reader);
    Zv_CLEAR(self->writer);
    Zv_CLEAR(self->dict);
    Zv_TYPE(obj)->tp_free(obj);
}

int rwpair_traverse(ZvObject* obj, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_pair(obj)->dict);
    return 0;
}

int rwpair_clear(ZvObject* obj) {
    Pair* self = as_pair(obj);
    Zv_CLEAR(self->reader);
    Zv_CLEAR(self->writer);
    Zv_CLEAR(self->dict);
    return 0;
}

// Even methods without parameters are declared with positional ones, because the tuple is passed
// on and the half itself judges it.
ZvMethodEntry rwpair_methods[] = {
    {"read", rwpair_read, METH_POSITIONAL, nullptr},
    {"peek", rwpair_peek, METH_POSITIONAL, nullptr},
    {"read1", rwpair_read1, METH_POSITIONAL, nullptr},
    {"readinto", rwpair_readinto, METH_POSITIONAL, nullptr},
    {"write", rwpair_write, METH_POSITIONAL, nullptr},
    {"flush", rwpair_flush, METH_POSITIONAL, nullptr},
    {"readable", rwpair_readable, METH_POSITIONAL, nullptr},
    {"writable", rwpair_writable, METH_POSITIONAL, nullptr},
    {"close", rwpair_close, METH_POSITIONAL, nullptr},
    {"isatty", rwpair_isatty, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvGetSetEntry rwpair_getsets[] = {
    {"closed", rwpair_closed_get, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Returns bytes up to and including the first newline, or up to limit or the end of the data; a
// negative limit means none. It tries the buffer without the lock, again with it, and then gathers
// refills in a list. The caller must have checked that the object is initialised.
extern "C" ZvObject* _ZvBufferedIO_readline(ZvBufferedInstance* s, Zv_ssize_t limit) {
    if (refuse_closed(s, "readline of closed file")) return nullptr;

    // A line inside the read-ahead costs no lock.
    auto from_buffer = [s, limit](Zv_ssize_t* n_out, char** start_out) -> ZvObject* {
        // Gives the finished line, or null without an exception when neither a newline nor the
        // limit lies in the loaded data; the two out values then describe what is there.
        Zv_ssize_t n = static_cast<Zv_ssize_t>(readahead(s));
        if (limit >= 0 && n > limit) n = limit;
        char* start = s->buffer + s->pos;
        *n_out = n;
        *start_out = start;
        if (const void* nl = n > 0 ? std::memchr(start, '\n', static_cast<size_t>(n)) : nullptr) {
            Zv_ssize_t k = static_cast<const char*>(nl) - start + 1;
            ZvObject* res = ZvBytes_FromStringAndSize(start, k);
            if (res) s->pos += k;
            return res;
        }
        // n was cut to limit above, so equality means that the limit is reached. Without a limit
        // it is -1, which n cannot be. A limit of 0 ends here with an empty result.
        if (n == limit) {
            ZvObject* res = ZvBytes_FromStringAndSize(start, n);
            if (res) s->pos += n;
            return res;
        }
        return nullptr;
    };

    Zv_ssize_t n;
    char* start;
    if (ZvObject* res = from_buffer(&n, &start)) return res;
    if (ZvErr_Occurred()) return nullptr;

    Locked lock(s);
    if (!lock) return nullptr;
    // Another thread may have used the buffer while this one waited.
    if (ZvObject* res = from_buffer(&n, &start)) return res;
    if (ZvErr_Occurred()) return nullptr;
    // start stays usable after this, as write_back sends bytes of the buffer but does not move
    // them.
    if (s->writable && !write_back(s, true)) return nullptr;

    Ref chunks = Ref::steal(ZvList_New(0));
    if (!chunks) return nullptr;
    // These bytes belong to the line without ending it. They are copied because the refill below
    // overwrites the buffer from its start.
    if (n > 0) {
        Ref chunk = Ref::steal(ZvBytes_FromStringAndSize(start, n));
        if (!chunk || ZvList_Append(chunks.get(), chunk.get()) < 0) return nullptr;
        // What is left of the limit is still above 0, since a limit used up by these bytes would
        // have returned from from_buffer.
        if (limit >= 0) limit -= n;
    }
    for (;;) {
        // Makes fill_buffer load from the start of the buffer; the earlier bytes are already in
        // chunks.
        reader_reset(s);
        Zv_ssize_t r = fill_buffer(s);
        if (r == -1) return nullptr;
        // At the end of the data, or when it would block, the line is what was gathered, perhaps
        // empty or without a newline.
        if (r <= 0) break;
        // Cuts the search, so a newline beyond the limit is not found. The bytes behind it stay
        // loaded for the next read.
        if (limit >= 0 && r > limit) r = limit;
        const void* nl = std::memchr(s->buffer, '\n', static_cast<size_t>(r));
        if (nl) {
            Zv_ssize_t k = static_cast<const char*>(nl) - s->buffer + 1;
            Ref chunk = Ref::steal(ZvBytes_FromStringAndSize(s->buffer, k));
            if (!chunk || ZvList_Append(chunks.get(), chunk.get()) < 0) return nullptr;
            // The rest stays as read-ahead: a newline at index 4 of 8 loaded bytes gives k 5 and
            // leaves 3.
            s->pos = k;
            break;
        }
        Ref chunk = Ref::steal(ZvBytes_FromStringAndSize(s->buffer, r));
        if (!chunk) return nullptr;
        // r is above 0 here, so it cannot equal the -1 that stands for no limit.
        if (r == limit) {
            s->pos = r;
            if (ZvList_Append(chunks.get(), chunk.get()) < 0) return nullptr;
            break;
        }
        if (ZvList_Append(chunks.get(), chunk.get()) < 0) return nullptr;
        if (limit >= 0) limit -= r;
    }
    return _ZvBytes_Join(_ZvIO_empty_bytes, chunks.get());
}

extern "C" {

// The size is that of the plain IO base, because this class adds no fields; the concrete types
// have the larger record.
ZvTypeInstance ZvBufferedIOBase_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_io._BufferedIOBase",
    .tp_basicsize = sizeof(ZvIOBaseInstance),
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "Base class for buffered IO objects.",
    .tp_visit_refs = iobase_traverse,
    .tp_clear_refs = iobase_clear,
    .tp_method_entries = bufferediobase_methods,
    .tp_base = &ZvIOBase_Type,
    .tp_free = ZvObject_GC_Del,
};

// The concrete types share one record, so destruction, collection and attributes are the same for
// them. The method table, the iterator and the init function make the difference.
#define ZV_BUFFERED_TYPE(VAR, NAME, DOC, METHODS, NEXT, INIT)                       \
    ZvTypeInstance VAR = {                                                         \
        .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),                       \
        .tp_name = NAME,                                                           \
        .tp_basicsize = sizeof(ZvBufferedInstance),                                \
        .tp_destroy = buffered_destroy,                                            \
        .tp_repr = buffered_repr,                                                  \
        .tp_getattr_obj = ZvObject_GenericGetAttr,                                 \
        .tp_setattr_obj = ZvObject_GenericSetAttr,                                 \
        .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,     \
        .tp_doc = DOC,                                                             \
        .tp_visit_refs = buffered_traverse,                                        \
        .tp_clear_refs = buffered_clear,                                           \
        .tp_weakrefoffset = offsetof(ZvBufferedInstance, weak_refs),               \
        .tp_next = NEXT,                                                           \
        .tp_method_entries = METHODS,                                              \
        .tp_member_entries = buffered_members,                                     \
        .tp_getset_entries = buffered_getsets,                                     \
        .tp_dictoffset = offsetof(ZvBufferedInstance, dict),                       \
        .tp_init = INIT,                                                           \
        .tp_allocate = ZvType_GenericAlloc,                                        \
        .tp_new = ZvType_GenericNew,                                               \
        .tp_free = ZvObject_GC_Del,                                                \
    };

// Iteration by lines goes to the two classes that read; BufferedWriter passes null for it.
ZV_BUFFERED_TYPE(ZvBufferedReader_Type, "_io.BufferedReader", "Create a new buffered reader using the given readable raw IO object.",
                 reader_methods, buffered_iternext, reader_init)
ZV_BUFFERED_TYPE(ZvBufferedWriter_Type, "_io.BufferedWriter",
                 "A buffer for a writeable sequential RawIO object.\n\n"
                 "The constructor creates a BufferedWriter for the given writeable raw\n"
                 "stream. If the buffer_size is not given, it defaults to\nDEFAULT_BUFFER_SIZE.\n",
                 writer_methods, nullptr, writer_init)
ZV_BUFFERED_TYPE(ZvBufferedRandom_Type, "_io.BufferedRandom",
                 "A buffered interface to random access streams.\n\n"
                 "The constructor creates a reader and writer for a seekable stream,\n"
                 "raw, given in the first argument. If the buffer_size is omitted it\n"
                 "defaults to DEFAULT_BUFFER_SIZE.\n",
                 random_methods, buffered_iternext, random_init)
#undef ZV_BUFFERED_TYPE

ZvTypeInstance ZvBufferedRWPair_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_io.BufferedRWPair",
    .tp_basicsize = sizeof(ZvBufferedRWPairInstance),
    .tp_destroy = rwpair_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "A buffered reader and writer object together.\n\n"
              "A buffered reader object and buffered writer object put together to\n"
              "form a sequential IO object that can read and write. This is typically\n"
              "used with a socket or two-way pipe.\n",
    .tp_visit_refs = rwpair_traverse,
    .tp_clear_refs = rwpair_clear,
    .tp_weakrefoffset = offsetof(ZvBufferedRWPairInstance, weak_refs),
    .tp_method_entries = rwpair_methods,
    .tp_getset_entries = rwpair_getsets,
    .tp_dictoffset = offsetof(ZvBufferedRWPairInstance, dict),
    .tp_init = rwpair_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_GC_Del,
};

}  // extern "C"
