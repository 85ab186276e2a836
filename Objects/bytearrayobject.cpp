// The bytearray object: creation, the resize policy, the extension functions, the slots
// (length, concatenation, repetition, item and slice access and assignment, __init__, repr,
// str, comparison, destruction, the writable buffer export) and the iterator.
#include <cstring>

#include "bytearray_internal.hpp"
#include "sliceobject.hpp"
#include "zv_sys.h"

extern "C" {
ZV_API char _ZvByteArray_empty_string[] = "";
}

namespace zv::bytearray {

namespace {

// Holds the owning reference to a shared empty bytearray. nullbytes() creates it on first use, and
// ZvByteArray_Fini drops it and resets the pointer.
ZvObject* g_nullbytes = nullptr;

ZvObject* as_object(ZvByteArrayInstance* b) { return reinterpret_cast<ZvObject*>(b); }

}  // namespace

// Reads an int directly and any other object through ZvNumber_Index, whose failure is reported as
// TypeError whatever it raised. *value is set only on success. The conversion can run an object's
// own __index__, so a caller that indexes an array must check its size after this call.
bool getbytevalue(ZvObject* arg, int* value) {
    long face;
    if (ZvLong_Check(arg)) {
        face = ZvLong_AsLong(arg);
    } else {
        ZvObject* index = ZvNumber_Index(arg);
        if (!index) {
            ZvErr_SetString(ZvExc_TypeError, "an integer is required");
            return false;
        }
        face = ZvLong_AsLong(index);
        Zv_DECREF(index);
    }
    // An int too large for a long is out of range as well.
    if (face == -1 && ZvErr_Occurred()) ZvErr_Clear();
    // The unsigned cast lets one test cover both ends: -1 turns into a huge value and fails just
    // as 256 does, while 0 and 255 pass. An int that overflowed a long also arrives here as -1.
    if (static_cast<unsigned long>(face) >= 256) {
        ZvErr_SetString(ZvExc_ValueError, "byte must be in range(0, 256)");
        return false;
    }
    *value = static_cast<int>(face);
    return true;
}

// Storage must not move while a buffer view is out. Code that shifts bytes before shrinking calls
// this first, so that a refusal leaves the contents as they were.
bool canresize(ZvByteArrayInstance* self) {
    if (self->exports > 0) {
        ZvErr_SetString(ZvExc_BufferError, "Existing exports of data: object cannot be re-sized");
        return false;
    }
    return true;
}

// The reference is borrowed, so a caller that keeps it must take its own. The result is nullptr
// when the object could not be created.
ZvObject* nullbytes() {
    if (!g_nullbytes) ZvByteArray_Init();
    return g_nullbytes;
}

// Replaces the bytes from lo up to hi with those of values, or deletes them when values is null.
// With size 10, lo 2, hi 5 and one new byte, avail is 3 and needed is 1: the tail at 5 moves to 3
// and the size becomes 8.
int setslice(ZvByteArrayInstance* self, Zv_ssize_t lo, Zv_ssize_t hi, ZvObject* values) {
    ZvObject* me = as_object(self);
    // A view on ourselves would count as an export and block the resize, and moving the tail would
    // change the bytes still to be read. The copy avoids both.
    if (values == me) {
        ZvObject* copy = ZvByteArray_FromObject(values);
        if (!copy) return -1;
        int rc = setslice(self, lo, hi, copy);
        Zv_DECREF(copy);
        return rc;
    }
    ZvBufferView view;
    Zv_ssize_t needed = 0;
    const char* src = nullptr;
    if (values) {
        if (getbuffer(values, &view) < 0) {
            ZvErr_Format(ZvExc_TypeError, "can't set bytearray slice from %.100s", Zv_TYPE(values)->tp_name);
            return -1;
        }
        needed = view.length;
        src = static_cast<const char*>(view.data);
    }
    int rc = 0;
    Zv_ssize_t size = Zv_SIZE(self);
    // Raising hi to lo turns a reversed range into an empty one: lo 5 and hi 2 in an array of 10
    // becomes an insertion at 5.
    if (lo < 0) lo = 0;
    if (hi < lo) hi = lo;
    if (hi > size) hi = size;
    if (hi - lo < 0) lo = hi = 0;
    Zv_ssize_t avail = hi - lo;
    // When shrinking, the tail moves down first, because the resize may cut off the storage it
    // lies in. The export check has to come before that move.
    if (avail > needed) {
        if (!canresize(self)) {
            rc = -1;
        } else {
            std::memmove(self->data + lo + needed, self->data + hi, (size_t)(size - hi));
            if (ZvByteArray_Resize(me, size + needed - avail) < 0) rc = -1;
        }
    } else if (avail < needed) {
        // When growing, the room must exist before the tail can move up. The resize may relocate
        // the block, so self->data is read again afterwards, while size and hi still give the
        // tail's old position.
        if (ZvByteArray_Resize(me, size + needed - avail) < 0) {
            rc = -1;
        } else {
            std::memmove(self->data + lo + needed, self->data + hi, (size_t)(size - hi));
        }
    }
    if (rc == 0 && needed > 0) std::memcpy(self->data + lo, src, (size_t)needed);
    if (values) ZvBuffer_Release(&view);
    return rc;
}

namespace {

// The contents are uninitialised and the caller must fill them. For size 0 the data pointer is
// null.
ZvByteArrayInstance* fresh(Zv_ssize_t size) {
    return reinterpret_cast<ZvByteArrayInstance*>(ZvByteArray_FromStringAndSize(nullptr, size));
}

Zv_ssize_t length(ZvObject* self) { return Zv_SIZE(self); }

// Replaces the error left by getbuffer with one naming both types in argument order, and returns
// nullptr so that callers can return the call itself.
ZvObject* concat_error(ZvObject* first, ZvObject* second) {
    ZvErr_Format(ZvExc_TypeError, "can't concat %.100s to %.100s", Zv_TYPE(first)->tp_name,
                 Zv_TYPE(second)->tp_name);
    return nullptr;
}

// The size that count copies of size bytes take; -1 with MemoryError on overflow.
Zv_ssize_t repeated_size(Zv_ssize_t size, Zv_ssize_t count) {
    if (count < 0) count = 0;
    // Dividing avoids the overflow that the product could cause. If the limit were 100, size 30
    // with count 4 would fail because 30 > 25, while count 3 would pass and give 90.
    if (count != 0 && size > ZV_SSIZE_T_MAX / count) {
        ZvErr_NoMemory();
        return -1;
    }
    return size * count;
}

// Lays count copies of the first size bytes of data end to end (the first is in place).
void fill_copies(char* data, Zv_ssize_t size, Zv_ssize_t count) {
    if (size == 1) {
        std::memset(data, data[0], (size_t)count);
        return;
    }
    // Starts at 1 because copy 0 is already there: size 3 and count 3 write at offsets 3 and 6.
    // Source and target never overlap.
    for (Zv_ssize_t i = 1; i < count; ++i) std::memcpy(data + i * size, data, (size_t)size);
}

ZvObject* repeat(ZvObject* self, Zv_ssize_t count) {
    if (count < 0) count = 0;
    Zv_ssize_t size = Zv_SIZE(self);
    Zv_ssize_t total = repeated_size(size, count);
    if (total < 0) return nullptr;
    ZvByteArrayInstance* result = fresh(total);
    // An empty result has no storage to copy into, so it is returned here, as is the nullptr of a
    // failed allocation.
    if (!result || total == 0) return as_object(result);
    std::memcpy(result->data, as_ba(self)->data, (size_t)size);
    fill_copies(result->data, size, count);
    return as_object(result);
}

// Sets the size within the allocation, or through the resize policy when it does not fit.
int grow_in_place(ZvByteArrayInstance* self, Zv_ssize_t size) {
    // The strict comparison keeps a byte for the terminator. With allocated 8, size 7 fits and the
    // zero goes to data[7], while size 8 needs the resize policy. The block does not move on this
    // path.
    if (size < self->allocated) {
        Zv_SIZE(self) = size;
        self->data[size] = '\0';
        return 0;
    }
    return ZvByteArray_Resize(as_object(self), size);
}

// Appends the bytes of other and returns self with a new reference. The view on other stays open
// during the growth, except when other is self.
ZvObject* inplace_concat(ZvObject* self, ZvObject* other) {
    ZvBufferView view;
    if (getbuffer(other, &view) < 0) return concat_error(other, self);
    ZvByteArrayInstance* me = as_ba(self);
    Zv_ssize_t old = Zv_SIZE(me), add = view.length;
    const char* src = static_cast<const char*>(view.data);
    char* copy = nullptr;
    bool viewing = true;
    // With nothing to add, the view on self may stay open: the size does not change, and
    // ZvByteArray_Resize accepts an unchanged size before it looks at exports.
    if (other == self && add > 0) {
        // Our own bytes are taken before the growth, and our own export let go, so that the
        // buffer may move.
        copy = static_cast<char*>(ZvMem_Malloc((size_t)add));
        if (!copy) {
            ZvBuffer_Release(&view);
            return ZvErr_NoMemory();
        }
        std::memcpy(copy, src, (size_t)add);
        src = copy;
        ZvBuffer_Release(&view);
        // Keeps the common exit from releasing the view a second time, which would upset the
        // export count.
        viewing = false;
    }
    ZvObject* result = nullptr;
    if (old > ZV_SSIZE_T_MAX - add) {
        ZvErr_NoMemory();
    } else if (grow_in_place(me, old + add) == 0) {
        // me->data is read after the growth because the block may have moved. The offset old is
        // where the added bytes begin.
        if (add > 0) std::memcpy(me->data + old, src, (size_t)add);
        Zv_INCREF(self);
        result = self;
    }
    ZvMem_Free(copy);
    if (viewing) ZvBuffer_Release(&view);
    return result;
}

// The present bytes serve as the first copy. Two bytes repeated 3 times set the size to 6 and
// write copies at offsets 2 and 4. A count of zero or less empties the array.
ZvObject* inplace_repeat(ZvObject* self, Zv_ssize_t count) {
    if (count < 0) count = 0;
    ZvByteArrayInstance* me = as_ba(self);
    // Taken before the growth, which overwrites the stored size; fill_copies needs the length of a
    // single copy.
    Zv_ssize_t size = Zv_SIZE(me);
    Zv_ssize_t total = repeated_size(size, count);
    if (total < 0) return nullptr;
    if (grow_in_place(me, total) < 0) return nullptr;
    if (size > 0 && count > 0) fill_copies(me->data, size, count);
    Zv_INCREF(self);
    return self;
}

// Does no range check, so callers must have done it. The cast makes a stored 0xff come out as 255
// where char is signed.
ZvObject* byte_at(ZvObject* self, Zv_ssize_t i) {
    return ZvLong_FromLong(static_cast<unsigned char>(as_ba(self)->data[i]));
}

ZvObject* index_error() {
    ZvErr_SetString(ZvExc_IndexError, "bytearray index out of range");
    return nullptr;
}

ZvObject* getitem(ZvObject* self, Zv_ssize_t i) {
    if (i < 0) i += Zv_SIZE(self);
    if (i < 0 || i >= Zv_SIZE(self)) return index_error();
    return byte_at(self, i);
}

ZvObject* subscript(ZvObject* self, ZvObject* key) {
    // The size is read after the key converts: its __index__ may resize this array.
    if (ZvIndex_Check(key)) {
        Zv_ssize_t i = ZvNumber_AsSsize_t(key, ZvExc_IndexError);
        // -1 is also a valid index, so only a pending error marks a failed conversion.
        if (i == -1 && ZvErr_Occurred()) return nullptr;
        Zv_ssize_t size = Zv_SIZE(self);
        if (i < 0) i += size;
        if (i < 0 || i >= size) return index_error();
        return byte_at(self, i);
    }
    if (ZvSlice_Check(key)) {
        Zv_ssize_t start, stop, step, n;
        if (zv::slice_indices_after(key, self, &start, &stop, &step, &n) < 0) return nullptr;
        if (n <= 0) return ZvByteArray_FromStringAndSize("", 0);
        const char* src = as_ba(self)->data;
        // Adjacent bytes are copied as one block. Other steps are walked one by one: start 8, step
        // -3 and n 3 read offsets 8, 5 and 2.
        if (step == 1) return ZvByteArray_FromStringAndSize(src + start, n);
        ZvByteArrayInstance* result = fresh(n);
        if (!result) return nullptr;
        for (Zv_ssize_t k = 0, cur = start; k < n; ++k, cur += step) result->data[k] = src[cur];
        return as_object(result);
    }
    ZvErr_SetString(ZvExc_TypeError, "bytearray indices must be integers");
    return nullptr;
}

int setitem(ZvObject* self, Zv_ssize_t i, ZvObject* value) {
    if (i < 0) i += Zv_SIZE(self);
    if (i < 0 || i >= Zv_SIZE(self)) {
        index_error();
        return -1;
    }
    // A null value means deletion, done as a one-byte slice so that the export check and the tail
    // move are shared.
    if (!value) return setslice(as_ba(self), i, i + 1, nullptr);
    int byte;
    if (!getbytevalue(value, &byte)) return -1;
    if (i >= Zv_SIZE(self)) return index_error(), -1;   // the value's __index__ shrank it
    as_ba(self)->data[i] = static_cast<char>(byte);
    return 0;
}

int assign_slice(ZvByteArrayInstance* me, Zv_ssize_t start, Zv_ssize_t stop, Zv_ssize_t step,
                 Zv_ssize_t slicelen, ZvObject* values);

// Handles integer and slice keys, for both storing and deleting. A single byte is stored right
// here; deleting by integer is turned into a slice of length 1 and ends in assign_slice with null
// values.
int ass_subscript(ZvObject* self, ZvObject* key, ZvObject* values) {
    ZvByteArrayInstance* me = as_ba(self);
    Zv_ssize_t start, stop, step, slicelen;
    // The key converts first, then the value: both can run code that resizes this array,
    // so the size is read after them.
    if (ZvIndex_Check(key)) {
        Zv_ssize_t i = ZvNumber_AsSsize_t(key, ZvExc_IndexError);
        if (i == -1 && ZvErr_Occurred()) return -1;
        if (values) {
            int byte;
            // Comes ahead of the range check, so a bad value is reported before a bad index.
            if (!getbytevalue(values, &byte)) return -1;
            Zv_ssize_t size = Zv_SIZE(me);
            if (i < 0) i += size;
            if (i < 0 || i >= size) {
                index_error();
                return -1;
            }
            me->data[i] = static_cast<char>(byte);
            return 0;
        }
        Zv_ssize_t size = Zv_SIZE(me);
        if (i < 0) i += size;
        if (i < 0 || i >= size) {
            index_error();
            return -1;
        }
        start = i;
        stop = i + 1;
        step = 1;
        slicelen = 1;
    } else if (ZvSlice_Check(key)) {
        // Only converts the three slice members. Clipping them to the array is left to
        // _ZvSlice_AdjustIndices, which needs the size as it stands after the value has been
        // converted too.
        if (_ZvSlice_Unpack(key, &start, &stop, &step) < 0) return -1;
        // assign_slice reads its source as a bytearray distinct from the target. Self and any
        // other type are therefore turned into a temporary bytearray, released after the
        // assignment.
        if (values && (values == self || !ZvByteArray_Check(values))) {
            ZvObject* copy = ZvByteArray_FromObject(values);
            if (!copy) return -1;
            slicelen = _ZvSlice_AdjustIndices(Zv_SIZE(me), &start, &stop, step);
            int rc = assign_slice(me, start, stop, step, slicelen, copy);
            Zv_DECREF(copy);
            return rc;
        }
        slicelen = _ZvSlice_AdjustIndices(Zv_SIZE(me), &start, &stop, step);
    } else {
        ZvErr_SetString(ZvExc_TypeError, "bytearray indices must be integer");
        return -1;
    }
    return assign_slice(me, start, stop, step, slicelen, values);
}

// Stores the bytes of the bytearray values (or deletes, for NULL) at indices clipped to
// the current size.
int assign_slice(ZvByteArrayInstance* me, Zv_ssize_t start, Zv_ssize_t stop, Zv_ssize_t step,
                 Zv_ssize_t slicelen, ZvObject* values) {
    ZvObject* self = as_object(me);
    Zv_ssize_t size = Zv_SIZE(me);
    Zv_ssize_t needed = 0;
    const char* bytes = nullptr;
    if (values) {
        needed = Zv_SIZE(values);
        bytes = ZvByteArray_AS_STRING(values);
    }
    // A stop on the wrong side of start means an empty slice. Moving it to start makes a plain
    // slice insert there: start 5 and stop 2 with step 1 insert at 5.
    if (step < 0) {
        if (stop > start) stop = start;
    } else if (stop < start) {
        stop = start;
    }
    if (step == 1) {
        // A replacement of equal length needs no resize, so it also works while buffer views are
        // out.
        if (slicelen != needed) {
            if (!canresize(me)) return -1;
            // The order is the same as in setslice: the tail moves before a shrink but after a
            // growth. size and stop are values from before the resize.
            if (slicelen > needed) {
                std::memmove(me->data + start + needed, me->data + stop, (size_t)(size - stop));
            }
            if (ZvByteArray_Resize(self, size + needed - slicelen) < 0) return -1;
            if (slicelen < needed) {
                std::memmove(me->data + start + needed, me->data + stop, (size_t)(size - stop));
            }
        }
        if (needed > 0) std::memcpy(me->data + start, bytes, (size_t)needed);
        return 0;
    }
    // Reached for deletion and also for an empty value; both remove the selected bytes.
    if (needed == 0) {
        if (!canresize(me)) return -1;
        if (slicelen <= 0) return 0;
        if (step < 0) {
            // Rewrites a backward slice as the same positions going forward. Start 8, step -2 and
            // length 3 select 8, 6 and 4, which becomes start 4 and step 2.
            start = start + step * (slicelen - 1);
            step = -step;
        }
        zv::close_extended_slice(me->data, 1, size, start, step, slicelen);
        // The surviving bytes have been closed up at the front, so the resize cuts off what is
        // left over: 10 bytes less 3 leaves 7.
        return ZvByteArray_Resize(self, size - slicelen);
    }
    // With a step other than 1 the targets are scattered and cannot grow or shrink, so the lengths
    // must match exactly.
    if (needed != slicelen) {
        ZvErr_Format(ZvExc_ValueError, "attempt to assign bytes of size %zd to extended slice of size %zd", needed,
                     slicelen);
        return -1;
    }
    // Follows the slice's own order, so a negative step puts the first source byte at the highest
    // position.
    for (Zv_ssize_t i = 0, cur = start; i < slicelen; ++i, cur += step) me->data[cur] = bytes[i];
    return 0;
}

// Appends one byte; grows in place when it fits, else by the resize policy.
int append_byte(ZvByteArrayInstance* self, int byte) {
    Zv_ssize_t size = Zv_SIZE(self);
    // Changes the stored size, which is why the old one was saved: it is the index of the new
    // byte.
    if (grow_in_place(self, size + 1) < 0) return -1;
    self->data[size] = static_cast<char>(byte);
    return 0;
}

// Tries the kinds of source in turn: none, text, a count, a buffer, then an iterable of ints. The
// order matters, since an object that fits several kinds is taken as the first.
int init(ZvObject* obj, ZvObject* args, ZvObject* kwds) {
    static char kw_source[] = "source", kw_encoding[] = "encoding", kw_errors[] = "errors";
    static char* kwlist[] = {kw_source, kw_encoding, kw_errors, nullptr};
    ZvByteArrayInstance* self = as_ba(obj);
    // __init__ can be called again on a filled array, so old contents go first. This fails while
    // views are out.
    if (Zv_SIZE(self) != 0 && ZvByteArray_Resize(obj, 0) < 0) return -1;
    ZvObject* source = nullptr;
    const char* encoding = nullptr;
    const char* errors = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "|Oss:bytearray", kwlist, &source, &encoding, &errors)) return -1;
    if (!source) {
        if (encoding || errors) {
            ZvErr_SetString(ZvExc_TypeError, "encoding or errors without sequence argument");
            return -1;
        }
        return 0;
    }
    if (ZvUnicode_Check(source)) {
        if (!encoding) {
            ZvErr_SetString(ZvExc_TypeError, "string argument without an encoding");
            return -1;
        }
        ZvObject* encoded = ZvUnicodeUCS2_AsEncodedString(source, encoding, errors);
        if (!encoded) return -1;
        // The array is empty by now, so appending the encoded text is the same as assigning it.
        // The result is another reference to obj and is dropped below.
        ZvObject* r = inplace_concat(obj, encoded);
        Zv_DECREF(encoded);
        if (!r) return -1;
        Zv_DECREF(r);
        return 0;
    }
    if (encoding || errors) {
        ZvErr_SetString(ZvExc_TypeError, "encoding or errors without a string argument");
        return -1;
    }
    Zv_ssize_t count = ZvNumber_AsSsize_t(source, ZvExc_ValueError);
    if (count == -1 && ZvErr_Occurred()) {
        // A failed conversion only means that the source is not a count, so the error is dropped
        // and the buffer and iterator routes are tried.
        ZvErr_Clear();
    } else {
        if (count < 0) {
            ZvErr_SetString(ZvExc_ValueError, "negative count");
            return -1;
        }
        if (count > 0) {
            if (ZvByteArray_Resize(obj, count) < 0) return -1;
            // ZvByteArray_Resize does not clear new storage.
            std::memset(self->data, 0, (size_t)count);
        }
        return 0;
    }
    ZvBufferSlots* slots = Zv_TYPE(source)->tp_buffer_slots;
    if (slots && slots->bf_getbuffer) {
        ZvBufferView view;
        // The request admits buffers that are not contiguous; ZvBuffer_ToContiguous then lays the
        // elements out in row order.
        if (slots->bf_getbuffer(source, &view, ZV_BUF_FULL_RO) < 0) return -1;
        int rc = -1;
        if (ZvByteArray_Resize(obj, view.length) == 0 &&
            ZvBuffer_ToContiguous(ZvByteArray_AS_STRING(obj), &view, view.length, 'C') == 0)
            rc = 0;
        ZvBuffer_Release(&view);
        return rc;
    }
    ZvObject* it = ZvObject_GetIter(source);
    if (!it) return -1;
    ZvUnaryFn next = Zv_TYPE(it)->tp_next;
    int rc = 0;
    for (;;) {
        ZvObject* item = next(it);
        if (!item) {
            // An iterator may end with no error set or with StopIteration; both count as success.
            // Any other error is passed on.
            if (ZvErr_Occurred()) {
                if (ZvErr_ExceptionMatches(ZvExc_StopIteration))
                    ZvErr_Clear();
                else
                    rc = -1;
            }
            break;
        }
        int byte;
        bool ok = getbytevalue(item, &byte);
        Zv_DECREF(item);
        // The item was released before this test, so neither failure leaks it. Bytes appended
        // before the failure stay in the array.
        if (!ok || append_byte(self, byte) < 0) {
            rc = -1;
            break;
        }
    }
    Zv_DECREF(it);
    return rc;
}

ZvObject* repr(ZvObject* obj) {
    Zv_ssize_t size = Zv_SIZE(obj);
    // The fixed text takes 14 characters: 11 for the opening, two quotes and the closing
    // parenthesis. A byte takes at most 4, as in \x1b. The test keeps 14 + 4 * size from
    // overflowing.
    if (size > (ZV_SSIZE_T_MAX - 14) / 4) {
        ZvErr_SetString(ZvExc_OverflowError, "bytearray object is too large to make repr");
        return nullptr;
    }
    ZvObject* v = ZvUnicodeUCS2_FromUnicode(nullptr, 14 + 4 * size);
    if (!v) return nullptr;
    static const char hexdigits[] = "0123456789abcdef";
    const unsigned char* s = reinterpret_cast<const unsigned char*>(ZvByteArray_AS_STRING(obj));
    char quote = '\'';
    // Double quotes are used only when the data holds a single quote and no double quote.
    if (std::memchr(s, '\'', (size_t)size) && !std::memchr(s, '"', (size_t)size)) quote = '"';
    ZvCodeUnit* p = ZvUnicode_AS_UNICODE(v);
    for (const char* head = "bytearray(b"; *head; ++head) *p++ = static_cast<ZvCodeUnit>(*head);
    *p++ = static_cast<ZvCodeUnit>(quote);
    for (Zv_ssize_t i = 0; i < size; ++i) {
        // Unsigned, so that the shift and the mask both give a digit index from 0 to 15: 0x1b
        // picks entries 1 and 11.
        unsigned char c = s[i];
        if (c == '\'' || c == '\\') {
            *p++ = '\\';
            *p++ = c;
        } else if (c == '\t') {
            *p++ = '\\';
            *p++ = 't';
        } else if (c == '\n') {
            *p++ = '\\';
            *p++ = 'n';
        } else if (c == '\r') {
            *p++ = '\\';
            *p++ = 'r';
        } else if (c >= 0x20 && c < 0x7f) {
            *p++ = c;
        } else {
            *p++ = '\\';
            *p++ = 'x';
            *p++ = static_cast<ZvCodeUnit>(hexdigits[c >> 4]);
            *p++ = static_cast<ZvCodeUnit>(hexdigits[c & 15]);
        }
    }
    *p++ = static_cast<ZvCodeUnit>(quote);
    *p++ = ')';
    // The string was made for the worst case and is cut here to the length written.
    if (ZvUnicodeUCS2_Resize(&v, p - ZvUnicode_AS_UNICODE(v)) < 0) return nullptr;
    return v;
}

ZvObject* str(ZvObject* self) {
    // The warning stops the call only when it has been turned into an exception.
    if (Zv_BytesWarningFlag && ZvErr_WarnEx(ZvExc_BytesWarning, "str() on a bytearray instance", 1) < 0)
        return nullptr;
    return repr(self);
}

ZvObject* richcompare(ZvObject* a, ZvObject* b, int op) {
    ZvObject* str_type = reinterpret_cast<ZvObject*>(&ZvUnicode_Type);
    int is_str = ZvObject_IsInstance(a, str_type);
    // Asked only if the first test said no. An error from the first leaves is_str at -1 and goes
    // straight to the error return.
    if (is_str == 0) is_str = ZvObject_IsInstance(b, str_type);
    if (is_str < 0) return nullptr;
    if (is_str) {
        if (Zv_BytesWarningFlag && (op == ZV_CMP_EQUAL || op == ZV_CMP_NOT_EQUAL) &&
            ZvErr_WarnEx(ZvExc_BytesWarning, "Comparison between bytearray and string", 1) < 0)
            return nullptr;
        Zv_RETURN_NOTIMPLEMENTED;
    }
    ZvBufferView va, vb;
    if (getbuffer(a, &va) < 0) {
        // An operand without a buffer is no error here: NotImplemented lets the other operand's
        // type try.
        ZvErr_Clear();
        Zv_RETURN_NOTIMPLEMENTED;
    }
    if (getbuffer(b, &vb) < 0) {
        ZvErr_Clear();
        ZvBuffer_Release(&va);
        Zv_RETURN_NOTIMPLEMENTED;
    }
    bool result;
    // Different lengths settle equality without looking at the bytes. Ordering still needs them.
    if (va.length != vb.length && (op == ZV_CMP_EQUAL || op == ZV_CMP_NOT_EQUAL)) {
        result = op == ZV_CMP_NOT_EQUAL;
    } else {
        Zv_ssize_t n = va.length < vb.length ? va.length : vb.length;
        int c = n > 0 ? std::memcmp(va.data, vb.data, (size_t)n) : 0;
        // When the common part is equal the shorter one sorts first: "ab" against "abc" compares 2
        // bytes as equal, then gives -1.
        if (c == 0) c = va.length < vb.length ? -1 : va.length > vb.length ? 1 : 0;
        switch (op) {
        case ZV_CMP_LESS: result = c < 0; break;
        case ZV_CMP_LESS_EQUAL: result = c <= 0; break;
        case ZV_CMP_EQUAL: result = c == 0; break;
        case ZV_CMP_NOT_EQUAL: result = c != 0; break;
        case ZV_CMP_GREATER: result = c > 0; break;
        default: result = c >= 0; break;
        }
    }
    ZvBuffer_Release(&va);
    ZvBuffer_Release(&vb);
    return ZvBool_FromLong(result);
}

void dealloc(ZvObject* obj) {
    ZvByteArrayInstance* self = as_ba(obj);
    if (self->exports > 0) {
        // A destructor has no caller to hand an exception to, so the error is printed and
        // destruction goes on.
        ZvErr_SetString(ZvExc_SystemError, "deallocated bytearray object has exported buffers");
        ZvErr_Print();
    }
    ZvMem_Free(self->data);
    Zv_TYPE(obj)->tp_free(obj);
}

// Each success adds one to exports, and releasebuffer_slot takes one off; canresize depends on the
// two staying paired. A null view asks only for the count.
int getbuffer_slot(ZvObject* obj, ZvBufferView* view, int flags) {
    ZvByteArrayInstance* self = as_ba(obj);
    if (!view) {
        ++self->exports;
        return 0;
    }
    if (ZvBuffer_FillInfo(view, obj, ZvByteArray_AS_STRING(obj), Zv_SIZE(obj), 0, flags) < 0) return -1;
    // Counted after the fill has succeeded, since a failed request will not be released.
    ++self->exports;
    return 0;
}

void releasebuffer_slot(ZvObject* obj, ZvBufferView*) { --as_ba(obj)->exports; }

ZvObject* iter(ZvObject* seq) {
    if (!ZvByteArray_Check(seq)) {
        ZV_BAD_INTERNAL_CALL();
        return nullptr;
    }
    auto* it = ZvObject_GC_New(ZvByteArrayIterInstance, &ZvByteArrayIter_Type);
    if (!it) return nullptr;
    // Both fields must be set before tracking, because from then on the collector may call
    // iter_traverse on the object.
    it->index = 0;
    Zv_INCREF(seq);
    it->seq = as_ba(seq);
    ZvObject_GC_Track(it);
    return reinterpret_cast<ZvObject*>(it);
}

ZvByteArrayIterInstance* as_iter(ZvObject* o) { return reinterpret_cast<ZvByteArrayIterInstance*>(o); }

void iter_dealloc(ZvObject* obj) {
    // Untracked first, so the collector cannot visit the iterator while its reference is being
    // dropped.
    ZvObject_GC_UnTrack(obj);
    Zv_XDECREF(as_iter(obj)->seq);
    ZvObject_GC_Del(obj);
}

int iter_traverse(ZvObject* obj, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_iter(obj)->seq);
    return 0;
}

// Compares the index with the current size on each call, so bytes appended during iteration are
// still reached. The end is signalled by nullptr with no error set.
ZvObject* iter_next(ZvObject* obj) {
    ZvByteArrayIterInstance* it = as_iter(obj);
    ZvByteArrayInstance* seq = it->seq;
    if (!seq) return nullptr;
    if (it->index < Zv_SIZE(seq)) {
        ZvObject* item = ZvLong_FromLong(static_cast<unsigned char>(seq->data[it->index]));
        // If creating the int failed, the position stays on the same byte.
        if (item) ++it->index;
        return item;
    }
    // Dropping the array makes the end final: later growth does not revive the iterator. The field
    // is cleared before the reference goes, as that may destroy the array.
    it->seq = nullptr;
    Zv_DECREF(seq);
    return nullptr;
}

ZvObject* iter_length_hint(ZvObject* obj, ZvObject*) {
    ZvByteArrayIterInstance* it = as_iter(obj);
    return ZvLong_FromSsize_t(it->seq ? Zv_SIZE(it->seq) - it->index : 0);
}

ZvMethodEntry iter_methods[] = {
    {"__length_hint__", iter_length_hint, METH_NO_ARGS, "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

// The plain operators build new objects, while the in-place ones change the array and return it.
ZvSequenceSlots as_sequence = {
    .sq_len = length,
    .sq_add = ZvByteArray_Concat,
    .sq_mul = repeat,
    .sq_getitem = getitem,
    .sq_setitem = setitem,
    .sq_contains = contains,
    .sq_iadd = inplace_concat,
    .sq_imul = inplace_repeat,
};

ZvMappingSlots as_mapping = {
    .mp_len = length,
    .mp_getitem = subscript,
    .mp_setitem = ass_subscript,
};

ZvBufferSlots as_buffer = {
    .bf_getbuffer = getbuffer_slot,
    .bf_release = releasebuffer_slot,
};

}  // namespace

}  // namespace zv::bytearray

using namespace zv::bytearray;

extern "C" {

// Returns 1 for success and 0 for failure, unlike the 0 and -1 used elsewhere here. Repeated calls
// do nothing once the object exists.
int ZvByteArray_Init(void) {
    if (g_nullbytes) return 1;
    auto* b = reinterpret_cast<ZvByteArrayInstance*>(_ZvObject_NewVar(&ZvByteArray_Type, 0));
    if (!b) return 0;
    b->exports = 0;
    b->allocated = 0;
    b->data = nullptr;
    g_nullbytes = as_object(b);
    return 1;
}

void ZvByteArray_Fini(void) { Zv_CLEAR(g_nullbytes); }

// Calls the type with o as its argument, so init decides how o is read.
ZvObject* ZvByteArray_FromObject(ZvObject* o) {
    return ZvObject_CallFunctionObjArgs(reinterpret_cast<ZvObject*>(&ZvByteArray_Type), o, nullptr);
}

// A null data pointer leaves the bytes uninitialised for the caller to fill; only the terminator
// is written. Size 0 allocates no storage at all.
ZvObject* ZvByteArray_FromStringAndSize(const char* data, Zv_ssize_t size) {
    if (size < 0) {
        ZvErr_SetString(ZvExc_SystemError, "Negative size passed to ZvByteArray_FromStringAndSize");
        return nullptr;
    }
    // One more byte is needed for the terminator, and size + 1 would overflow.
    if (size == ZV_SSIZE_T_MAX) return ZvErr_NoMemory();
    auto* b = reinterpret_cast<ZvByteArrayInstance*>(_ZvObject_NewVar(&ZvByteArray_Type, 0));
    if (!b) return nullptr;
    b->exports = 0;
    b->allocated = 0;
    b->data = nullptr;
    if (size > 0) {
        b->data = static_cast<char*>(ZvMem_Malloc((size_t)size + 1));
        if (!b->data) {
            // Destroys the half-built object through dealloc, which reads exports and data; that
            // is why they were set before the allocation.
            Zv_DECREF(as_object(b));
            return ZvErr_NoMemory();
        }
        if (data) std::memcpy(b->data, data, (size_t)size);
        b->data[size] = '\0';
        b->allocated = size + 1;
    }
    Zv_SIZE(b) = size;
    return as_object(b);
}

Zv_ssize_t ZvByteArray_Size(ZvObject* self) { return Zv_SIZE(self); }

char* ZvByteArray_AsString(ZvObject* self) { return ZvByteArray_AS_STRING(self); }

// Sets the size to n, keeping the bytes that fit and a terminator after them. Pointers into the
// old storage may be stale afterwards. An unchanged size succeeds even with exports; any other is
// refused.
int ZvByteArray_Resize(ZvObject* obj, Zv_ssize_t n) {
    ZvByteArrayInstance* self = as_ba(obj);
    if (n == Zv_SIZE(self)) return 0;
    if (!canresize(self)) return -1;
    Zv_ssize_t a = self->allocated;
    Zv_ssize_t alloc;
    // Below half of the allocation the block is cut to fit: with 100 allocated, 40 reallocates to
    // 41, while 60 just changes the size.
    if (n < a / 2) {
        alloc = n + 1;
    } else if (n < a) {
        Zv_SIZE(self) = n;
        self->data[n] = '\0';
        return 0;
    } else if ((double)n <= (double)a * 1.125) {
        // Small growth gets spare room so that repeated appends seldom reallocate: from 100
        // allocated, 110 is within 112.5 and takes 110 + 13 + 6 = 129. A jump to 200 takes exactly
        // 201.
        alloc = n + (n >> 3) + (n < 9 ? 3 : 6);
    } else {
        alloc = n + 1;
    }
    void* moved = ZvMem_Realloc(self->data, (size_t)alloc);
    // The old block is still owned and unchanged on failure, so nothing is stored until this test
    // has passed.
    if (!moved) {
        ZvErr_NoMemory();
        return -1;
    }
    self->data = static_cast<char*>(moved);
    Zv_SIZE(self) = n;
    self->allocated = alloc;
    self->data[n] = '\0';
    return 0;
}

// Works on any two buffer objects and returns a new bytearray. Both views stay open until the copy
// is done and are released on failure too.
ZvObject* ZvByteArray_Concat(ZvObject* a, ZvObject* b) {
    ZvBufferView va, vb;
    if (getbuffer(a, &va) < 0) return concat_error(a, b);
    if (getbuffer(b, &vb) < 0) {
        ZvBuffer_Release(&va);
        return concat_error(a, b);
    }
    ZvObject* result = nullptr;
    if (va.length > ZV_SSIZE_T_MAX - vb.length) {
        ZvErr_NoMemory();
    } else {
        result = ZvByteArray_FromStringAndSize(nullptr, va.length + vb.length);
        // An empty result has a null data pointer, so the copies are skipped.
        if (result && Zv_SIZE(result) > 0) {
            char* dest = as_ba(result)->data;
            std::memcpy(dest, va.data, (size_t)va.length);
            std::memcpy(dest + va.length, vb.data, (size_t)vb.length);
        }
    }
    ZvBuffer_Release(&va);
    ZvBuffer_Release(&vb);
    return result;
}

// tp_itemsize is 0 because the bytes live in their own block, which can be reallocated without
// moving the object.
ZvTypeInstance ZvByteArray_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "bytearray",
    .tp_basicsize = sizeof(ZvByteArrayInstance),
    .tp_itemsize = 0,
    .tp_destroy = dealloc,
    .tp_repr = repr,
    .tp_sequence_slots = &as_sequence,
    .tp_mapping_slots = &as_mapping,
    .tp_str = str,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_buffer_slots = &as_buffer,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "bytearray(iterable_of_ints) -> bytearray\n"
              "bytearray(string, encoding[, errors]) -> bytearray\n"
              "bytearray(bytes_or_bytearray) -> mutable copy of bytes_or_bytearray\n"
              "bytearray(memory_view) -> bytearray\n\n"
              "Construct a mutable bytearray object from:\n"
              "  - an iterable yielding integers in range(256)\n"
              "  - a text string encoded using the specified encoding\n"
              "  - a bytes or a bytearray object\n"
              "  - any object implementing the buffer API.\n\n"
              "bytearray(int) -> bytearray\n\n"
              "Construct a zero-initialized bytearray of the given length.",
    .tp_richcompare = richcompare,
    .tp_iter = iter,
    .tp_method_entries = methods,
    .tp_init = init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_Free,
};

// The collector flag goes with the GC allocation in iter and the traversal slot, as the iterator
// owns a reference to the array.
ZvTypeInstance ZvByteArrayIter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "bytearray_iterator",
    .tp_basicsize = sizeof(ZvByteArrayIterInstance),
    .tp_destroy = iter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = iter_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = iter_next,
    .tp_method_entries = iter_methods,
};

}  // extern "C"
