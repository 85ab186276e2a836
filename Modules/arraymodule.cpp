// The array module: array.array, a mutable sequence of C numbers or 16-bit text units of
// one kind held in one malloc'd block, with buffer export, raw-value conversion and files.
#include <bit>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "../Objects/sliceobject.hpp"
#include "../Zelvan/ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// Implements a growable array that stores raw C values of a single kind in one heap block and
// converts them to and from objects at its edges. A table of descriptors, one per type code,
// supplies the item size and the get and set functions, and the array keeps a pointer to its
// entry, so the sequence code works on bytes without knowing the C type. Changes of length after
// construction go through one resize function, which refuses while a buffer view is held. Value
// conversions and comparisons can run script code that alters the array, so sizes and block
// pointers are read again after them.
struct ArrayInstance;

// One kind of item. get_item makes a new object from slot i; set_item returns 0, or -1 with an
// error set, and with a negative index it only checks that the value converts. The C type used by
// both functions must have exactly itemsize bytes, because resizing, slicing and copying rely on
// that number alone.
struct ArrayDescr {
    int typecode;
    int itemsize;
    ZvObject* (*get_item)(ArrayInstance*, Zv_ssize_t);
    int (*set_item)(ArrayInstance*, Zv_ssize_t, ZvObject*);
    const char* buffer_format;
};

// Between operations the item count in the object head is at most allocated, and the first count *
// itemsize bytes of items belong to the array's values. items is null when no block was ever
// needed or after a resize to zero released it, so an empty array may or may not own a block.
struct ArrayInstance {
    ZV_VAR_OBJECT_HEAD
    char* items;
    // Capacity in items, not bytes; the slots beyond the current size hold no meaningful values.
    Zv_ssize_t allocated;
    // Set once at creation and never changed. Two arrays are of the same kind only when these
    // pointers are equal, so 'i' and 'l' arrays do not mix even where int and long have the same
    // width.
    const ArrayDescr* descr;
    // Head of the weak references to this array, found by the runtime through tp_weakrefoffset in
    // ArrayType.
    ZvObject* weak_refs;
    // Number of buffer views now held. While it is above zero the block must not move or change
    // length, since each view holds a raw pointer into it.
    int exports;
};

// Holds a strong reference to the array, not to its block, so the array may be resized between
// steps.
struct ArrayIterInstance {
    ZV_OBJECT_HEAD
    Zv_ssize_t index;
    // Owned: taken in array_iter and dropped in arrayiter_destroy.
    ArrayInstance* array;
    // Copied from the descriptor to save a lookup per step; it stays right because an array's
    // descriptor does not change.
    ZvObject* (*get_item)(ArrayInstance*, Zv_ssize_t);
};

// Declared ahead because the functions below need the addresses of both types, while the type
// tables need the addresses of those functions.
extern ZvTypeInstance ArrayType;
extern ZvTypeInstance ArrayIterType;

// Accepts subclasses of the array type too, as the check is on type or subtype.
bool array_check(ZvObject* o) { return ZvObject_TypeCheck(o, &ArrayType); }
ArrayInstance* as_array(ZvObject* o) { return reinterpret_cast<ArrayInstance*>(o); }

template <class T>
T* slots(ArrayInstance* a) {
    return reinterpret_cast<T*>(a->items);
}

// ---- per-type item conversions: a negative index only checks the value ------------------

// A conversion can run code of the value's class, and that code can shrink the array; the
// store checks the index again afterwards.
bool still_in_range(ArrayInstance* a, Zv_ssize_t i) {
    // Tests only the upper bound; store_item calls it with i already known to be 0 or more.
    if (i < Zv_SIZE(a)) return true;
    ZvErr_SetString(ZvExc_IndexError, "array assignment index out of range");
    return false;
}

// The last step of the set functions, reached once the value is a valid T. With i = -1 it writes
// nothing and reports success, which is how ins1 tests a value before making room for it.
template <class T>
int store_item(ArrayInstance* a, Zv_ssize_t i, T x) {
    if (i >= 0) {
        if (!still_in_range(a, i)) return -1;
        slots<T>(a)[i] = x;
    }
    return 0;
}

// The argument parser keeps its own TypeError for a value of the wrong type; an array item
// reports the one message of its type code instead.
template <class T>
bool parse_item(ZvObject* v, const char* format, T* out, const char* message) {
    if (ZvArg_Parse(v, format, out)) return true;
    if (ZvErr_ExceptionMatches(ZvExc_TypeError)) ZvErr_SetString(ZvExc_TypeError, message);
    return false;
}

// The codes whose C type the argument parser fills directly, with its own range checks.
template <class T>
int parsed_setitem(ArrayInstance* a, Zv_ssize_t i, ZvObject* v, const char* format, const char* message) {
    // Filled by the parser only on success, so it is not read when parse_item fails.
    T x;
    if (!parse_item(v, format, &x, message)) return -1;
    return store_item<T>(a, i, x);
}

ZvObject* b_getitem(ArrayInstance* a, Zv_ssize_t i) { return ZvLong_FromLong(slots<signed char>(a)[i]); }

int b_setitem(ArrayInstance* a, Zv_ssize_t i, ZvObject* v) {
    short x;
    // The short conversion lets the range messages name a signed char.
    if (!parse_item(v, "h;array item must be integer", &x, "array item must be integer")) return -1;
    // The short holds values just outside the target range, so 200 arrives here intact and is
    // refused by the next test instead of wrapping to -56.
    if (x < SCHAR_MIN) {
        ZvErr_SetString(ZvExc_OverflowError, "signed char is less than minimum");
        return -1;
    }
    if (x > SCHAR_MAX) {
        ZvErr_SetString(ZvExc_OverflowError, "signed char is greater than maximum");
        return -1;
    }
    return store_item<signed char>(a, i, static_cast<signed char>(x));
}

ZvObject* BB_getitem(ArrayInstance* a, Zv_ssize_t i) { return ZvLong_FromLong(slots<unsigned char>(a)[i]); }

int BB_setitem(ArrayInstance* a, Zv_ssize_t i, ZvObject* v) {
    return parsed_setitem<unsigned char>(a, i, v, "b;array item must be integer", "array item must be integer");
}

ZvObject* u_getitem(ArrayInstance* a, Zv_ssize_t i) { return ZvUnicode_FromUnicode(&slots<ZvCodeUnit>(a)[i], 1); }

int u_setitem(ArrayInstance* a, Zv_ssize_t i, ZvObject* v) {
    // Points into the string's own storage; the single unit is copied out before the function
    // returns.
    const ZvCodeUnit* p;
    Zv_ssize_t len;
    if (!_ZvArg_Parse_SizeT(v, "u#;array item must be unicode character", &p, &len)) return -1;
    // The count is in code units, so the empty string and anything longer than one unit are
    // refused with the same message.
    if (len != 1) {
        ZvErr_SetString(ZvExc_TypeError, "array item must be unicode character");
        return -1;
    }
    return store_item<ZvCodeUnit>(a, i, p[0]);
}

ZvObject* h_getitem(ArrayInstance* a, Zv_ssize_t i) { return ZvLong_FromLong(slots<short>(a)[i]); }

int h_setitem(ArrayInstance* a, Zv_ssize_t i, ZvObject* v) {
    return parsed_setitem<short>(a, i, v, "h;array item must be integer", "array item must be integer");
}

ZvObject* HH_getitem(ArrayInstance* a, Zv_ssize_t i) { return ZvLong_FromLong(slots<unsigned short>(a)[i]); }

int HH_setitem(ArrayInstance* a, Zv_ssize_t i, ZvObject* v) {
    // Parsed as an int so that values on both sides of the unsigned short range can be told apart:
    // -1 gives the minimum message and 65536 the maximum one, where USHRT_MAX is 65535.
    int x;
    if (!parse_item(v, "i;array item must be integer", &x, "array item must be integer")) return -1;
    if (x < 0) {
        ZvErr_SetString(ZvExc_OverflowError, "unsigned short is less than minimum");
        return -1;
    }
    if (x > USHRT_MAX) {
        ZvErr_SetString(ZvExc_OverflowError, "unsigned short is greater than maximum");
        return -1;
    }
    return store_item<unsigned short>(a, i, static_cast<unsigned short>(x));
}

ZvObject* i_getitem(ArrayInstance* a, Zv_ssize_t i) { return ZvLong_FromLong(slots<int>(a)[i]); }

int i_setitem(ArrayInstance* a, Zv_ssize_t i, ZvObject* v) {
    return parsed_setitem<int>(a, i, v, "i;array item must be integer", "array item must be integer");
}

// I and L: an int converts as an unsigned long; any other value goes through a long, which
// must not be negative.
bool unsigned_item(ZvObject* v, unsigned long* out, const char* less_message) {
    if (ZvLong_Check(v)) {
        *out = ZvLong_AsUnsignedLong(v);
        // The largest unsigned long has the same bits as the error mark, so that result alone
        // needs a look at the error state to tell a real value from a failure.
        return *out != static_cast<unsigned long>(-1) || !ZvErr_Occurred();
    }
    // Values that are not ints take the signed route so that a negative result can be seen and
    // refused before the cast would turn it into a large positive number.
    long y;
    if (!parse_item(v, "l;array item must be integer", &y, "array item must be integer")) return false;
    if (y < 0) {
        ZvErr_SetString(ZvExc_OverflowError, less_message);
        return false;
    }
    *out = static_cast<unsigned long>(y);
    return true;
}

ZvObject* II_getitem(ArrayInstance* a, Zv_ssize_t i) { return ZvLong_FromUnsignedLong(slots<unsigned int>(a)[i]); }

int II_setitem(ArrayInstance* a, Zv_ssize_t i, ZvObject* v) {
    unsigned long x;
    if (!unsigned_item(v, &x, "unsigned int is less than minimum")) return -1;
    // Matters where long is wider than int: with a 32-bit int, 4294967296 fits the unsigned long
    // but is refused here. Where both have the same width the test is never true.
    if (x > UINT_MAX) {
        ZvErr_SetString(ZvExc_OverflowError, "unsigned int is greater than maximum");
        return -1;
    }
    return store_item<unsigned int>(a, i, static_cast<unsigned int>(x));
}

ZvObject* l_getitem(ArrayInstance* a, Zv_ssize_t i) { return ZvLong_FromLong(slots<long>(a)[i]); }

int l_setitem(ArrayInstance* a, Zv_ssize_t i, ZvObject* v) {
    return parsed_setitem<long>(a, i, v, "l;array item must be integer", "array item must be integer");
}

ZvObject* LL_getitem(ArrayInstance* a, Zv_ssize_t i) { return ZvLong_FromUnsignedLong(slots<unsigned long>(a)[i]); }

int LL_setitem(ArrayInstance* a, Zv_ssize_t i, ZvObject* v) {
    unsigned long x;
    if (!unsigned_item(v, &x, "unsigned long is less than minimum")) return -1;
    return store_item<unsigned long>(a, i, x);
}

ZvObject* f_getitem(ArrayInstance* a, Zv_ssize_t i) { return ZvFloat_FromDouble(slots<float>(a)[i]); }

// A finite value beyond the float range is refused with the OverflowError that struct's
// 'f' gives, not stored as an infinity.
int f_setitem(ArrayInstance* a, Zv_ssize_t i, ZvObject* v) {
    double x;
    if (!parse_item(v, "d;array item must be float", &x, "array item must be float")) return -1;
    float y;
    // The last argument selects the machine's own byte order, so the four bytes written into y
    // form a native float that can be stored directly.
    if (_ZvFloat_Pack4(x, reinterpret_cast<unsigned char*>(&y), std::endian::native == std::endian::little) < 0)
        return -1;
    return store_item<float>(a, i, y);
}

ZvObject* d_getitem(ArrayInstance* a, Zv_ssize_t i) { return ZvFloat_FromDouble(slots<double>(a)[i]); }

int d_setitem(ArrayInstance* a, Zv_ssize_t i, ZvObject* v) {
    return parsed_setitem<double>(a, i, v, "d;array item must be float", "array item must be float");
}

// Searched in order by typecode in array_new and listed in the same order by the module's
// typecodes string. The entry with typecode 0 ends both walks, so it must stay last.
const ArrayDescr descriptors[] = {
    {'b', 1, b_getitem, b_setitem, "b"},
    {'B', 1, BB_getitem, BB_setitem, "B"},
    {'u', sizeof(ZvCodeUnit), u_getitem, u_setitem, "u"},
    {'h', sizeof(short), h_getitem, h_setitem, "h"},
    {'H', sizeof(unsigned short), HH_getitem, HH_setitem, "H"},
    {'i', sizeof(int), i_getitem, i_setitem, "i"},
    {'I', sizeof(unsigned int), II_getitem, II_setitem, "I"},
    {'l', sizeof(long), l_getitem, l_setitem, "l"},
    {'L', sizeof(unsigned long), LL_getitem, LL_setitem, "L"},
    {'f', sizeof(float), f_getitem, f_setitem, "f"},
    {'d', sizeof(double), d_getitem, d_setitem, "d"},
    {0, 0, nullptr, nullptr, nullptr},
};

// ---- storage ---------------------------------------------------------------------------------

int array_resize(ArrayInstance* self, Zv_ssize_t newsize) {
    // Asking for the size the array already has is allowed while views are held, because nothing
    // would move.
    if (self->exports > 0 && newsize != Zv_SIZE(self)) {
        ZvErr_SetString(ZvExc_BufferError, "cannot resize an array that is exporting buffers");
        return -1;
    }
    // Shrinking by fewer than 16 items, or growing within the capacity, keeps the block.
    if (self->allocated >= newsize && Zv_SIZE(self) < newsize + 16 && self->items) {
        Zv_SIZE(self) = newsize;
        return 0;
    }
    // Reached when the block cannot simply be kept, for example on clearing 16 or more items.
    // Freeing here avoids a realloc to a small leftover block and puts the array back in its
    // blockless state.
    if (newsize == 0) {
        std::free(self->items);
        self->items = nullptr;
        Zv_SIZE(self) = 0;
        self->allocated = 0;
        return 0;
    }
    size_t itemsize = static_cast<size_t>(self->descr->itemsize);
    // Adds about a sixteenth plus a small constant, so repeated appends do not reallocate each
    // time. Growing from 0 to 1 item gives 1 + 0 + 3 = 4 slots; growing from 99 to 100 gives 100 +
    // 6 + 7 = 113. The sum is done unsigned, where even the largest newsize cannot wrap.
    size_t capacity = static_cast<size_t>(newsize) + (static_cast<size_t>(newsize) >> 4) +
                      (Zv_SIZE(self) < 8 ? 3 : 7);
    size_t bytes;
    // The byte count must also fit the signed size type, because callers compute byte offsets in
    // it.
    if (__builtin_mul_overflow(capacity, itemsize, &bytes) || bytes > static_cast<size_t>(ZV_SSIZE_T_MAX)) {
        ZvErr_NoMemory();
        return -1;
    }
    // The result goes to a local first: on failure the old block is still valid and the array
    // keeps its items, size and capacity.
    char* items = static_cast<char*>(std::realloc(self->items, bytes));
    if (!items) {
        ZvErr_NoMemory();
        return -1;
    }
    self->items = items;
    Zv_SIZE(self) = newsize;
    self->allocated = static_cast<Zv_ssize_t>(capacity);
    return 0;
}

// Makes an array of exactly size items with no spare room and leaves their values uninitialised,
// so the caller must fill them before the array is used. The result has the type passed in;
// callers that pass ArrayType give a plain array even when working from a subclass instance.
ZvObject* newarrayobject(ZvTypeInstance* type, Zv_ssize_t size, const ArrayDescr* descr) {
    if (size < 0) {
        ZvErr_BadInternalCall();
        return nullptr;
    }
    Zv_ssize_t nbytes;
    // Checked before anything is allocated, so a size whose byte count overflows leaves nothing to
    // undo.
    if (__builtin_mul_overflow(size, static_cast<Zv_ssize_t>(descr->itemsize), &nbytes)) return ZvErr_NoMemory();
    ZvObject* o = type->tp_allocate(type, 0);
    if (!o) return nullptr;
    ArrayInstance* a = as_array(o);
    a->descr = descr;
    Zv_SIZE(a) = size;
    a->allocated = size;
    a->weak_refs = nullptr;
    a->exports = 0;
    // Set before the malloc so that, if it fails, array_destroy can run on this object: free
    // accepts the null pointer.
    a->items = nullptr;
    if (size > 0) {
        a->items = static_cast<char*>(std::malloc(nbytes));
        if (!a->items) {
            Zv_DECREF(o);
            return ZvErr_NoMemory();
        }
    }
    return o;
}

ZvObject* getarrayitem(ArrayInstance* a, Zv_ssize_t i) { return a->descr->get_item(a, i); }

// Inserts one item before position where, with the clamping of a list insert. The value is
// converted twice: first with index -1 to check it, then for the real store once the gap is open,
// so a value of the wrong type is refused before anything has moved.
int ins1(ArrayInstance* self, Zv_ssize_t where, ZvObject* v) {
    if (self->descr->set_item(self, -1, v) < 0) return -1;
    Zv_ssize_t n = Zv_SIZE(self);  // after the check: the conversion may have changed it
    if (array_resize(self, n + 1) < 0) return -1;
    // Negative positions count from the end and are clamped: with 5 items, -2 becomes 3, -9
    // becomes 0, and 12 is cut to 5 by the test below.
    if (where < 0) {
        where += n;
        if (where < 0) where = 0;
    }
    if (where > n) where = n;
    Zv_ssize_t size = self->descr->itemsize;
    // Opens a gap of one slot by shifting the tail up; memmove is needed because source and target
    // overlap. An append has no tail to shift.
    if (where != n)
        std::memmove(self->items + (where + 1) * size, self->items + where * size, (n - where) * size);
    return self->descr->set_item(self, where, v);
}

// Appends raw machine values; the byte count must be a whole number of items.
int append_bytes(ArrayInstance* self, const char* data, Zv_ssize_t n) {
    Zv_ssize_t itemsize = self->descr->itemsize;
    // For 4-byte items, 12 bytes append 3 items, while 10 bytes leave a remainder of 2 and are
    // refused with the array untouched.
    if (n % itemsize != 0) {
        ZvErr_SetString(ZvExc_ValueError, "string length not a multiple of item size");
        return -1;
    }
    n /= itemsize;
    // Returns before any resize or copy, as an empty array may have no block to copy into.
    if (n == 0) return 0;
    Zv_ssize_t old = Zv_SIZE(self), total;
    // Guards the item count and then the byte count, so old * itemsize and n * itemsize below
    // cannot overflow.
    if (__builtin_add_overflow(old, n, &total) || total > ZV_SSIZE_T_MAX / itemsize) {
        ZvErr_NoMemory();
        return -1;
    }
    if (array_resize(self, total) < 0) return -1;
    std::memcpy(self->items + old * itemsize, data, n * itemsize);
    return 0;
}

// ---- sequence operations ---------------------------------------------------------------------

Zv_ssize_t array_length(ZvObject* op) { return Zv_SIZE(op); }

// Takes a plain index and refuses a negative one; array_subscr adds the length before it calls
// here.
ZvObject* array_item(ZvObject* op, Zv_ssize_t i) {
    ArrayInstance* a = as_array(op);
    if (i < 0 || i >= Zv_SIZE(a)) {
        ZvErr_SetString(ZvExc_IndexError, "array index out of range");
        return nullptr;
    }
    return getarrayitem(a, i);
}

// Copies the items from ilow up to, but not including, ihigh into a new plain array. Bounds are
// clamped rather than refused: with 5 items, (3, 9) copies items 3 and 4, and (4, 2) gives an
// empty array.
ZvObject* array_slice(ArrayInstance* a, Zv_ssize_t ilow, Zv_ssize_t ihigh) {
    if (ilow < 0) ilow = 0;
    else if (ilow > Zv_SIZE(a)) ilow = Zv_SIZE(a);
    if (ihigh < ilow) ihigh = ilow;
    else if (ihigh > Zv_SIZE(a)) ihigh = Zv_SIZE(a);
    ZvObject* np = newarrayobject(&ArrayType, ihigh - ilow, a->descr);
    if (!np) return nullptr;
    // Skipped for an empty range, where either block pointer may be null.
    if (ihigh > ilow)
        std::memcpy(as_array(np)->items, a->items + ilow * a->descr->itemsize, (ihigh - ilow) * a->descr->itemsize);
    return np;
}

ZvObject* array_concat(ZvObject* op, ZvObject* bb) {
    ArrayInstance* a = as_array(op);
    if (!array_check(bb)) {
        ZvErr_Format(ZvExc_TypeError, "can only append array (not \"%.200s\") to array", Zv_TYPE(bb)->tp_name);
        return nullptr;
    }
    ArrayInstance* b = as_array(bb);
    // The raw bytes are joined without conversion, so both sides must share one descriptor.
    if (a->descr != b->descr) {
        ZvErr_BadArgument();
        return nullptr;
    }
    Zv_ssize_t size;
    if (__builtin_add_overflow(Zv_SIZE(a), Zv_SIZE(b), &size)) return ZvErr_NoMemory();
    ZvObject* np = newarrayobject(&ArrayType, size, a->descr);
    if (!np) return nullptr;
    Zv_ssize_t isz = a->descr->itemsize;
    // Each side is copied only if it has items, since an empty array may have a null block.
    if (Zv_SIZE(a)) std::memcpy(as_array(np)->items, a->items, Zv_SIZE(a) * isz);
    if (Zv_SIZE(b)) std::memcpy(as_array(np)->items + Zv_SIZE(a) * isz, b->items, Zv_SIZE(b) * isz);
    return np;
}

ZvObject* array_repeat(ZvObject* op, Zv_ssize_t n) {
    ArrayInstance* a = as_array(op);
    // A negative count acts as zero and gives an empty array.
    if (n < 0) n = 0;
    Zv_ssize_t size;
    if (__builtin_mul_overflow(Zv_SIZE(a), n, &size)) return ZvErr_NoMemory();
    ZvObject* np = newarrayobject(&ArrayType, size, a->descr);
    if (!np) return nullptr;
    Zv_ssize_t nbytes = Zv_SIZE(a) * a->descr->itemsize;
    char* p = as_array(np)->items;
    // The nbytes test ends the loop at once for an empty source, so a huge repeat count costs
    // nothing and no null pointer reaches memcpy.
    for (Zv_ssize_t i = 0; i < n && nbytes; i++, p += nbytes) std::memcpy(p, a->items, nbytes);
    return np;
}

// The array whose items a slice assignment stores: v itself, or a copy of it held in *copy
// when v is the target (the moves would overwrite the source). Null with the error set.
ArrayInstance* slice_source(ArrayInstance* target, ZvObject* v, Ref* copy) {
    if (!array_check(v)) {
        ZvErr_Format(ZvExc_TypeError, "can only assign array (not \"%.200s\") to array slice", Zv_TYPE(v)->tp_name);
        return nullptr;
    }
    ArrayInstance* source = as_array(v);
    // Needed for assignments such as a[1:1] = a. The copy lives in the caller's Ref, which must
    // therefore stay in scope until the items have been stored.
    if (source == target) {
        *copy = Ref::steal(array_slice(target, 0, Zv_SIZE(source)));
        if (!*copy) return nullptr;
        source = as_array(copy->get());
    }
    if (source->descr != target->descr) {
        ZvErr_BadArgument();
        return nullptr;
    }
    return source;
}

// Replaces the items from ilow to ihigh with those of v, or deletes them when v is null. d is the
// change in length: replacing 4 items by 1 gives d = -3, so the tail moves down three slots and
// the array shrinks by three.
int array_ass_slice(ArrayInstance* a, Zv_ssize_t ilow, Zv_ssize_t ihigh, ZvObject* v) {
    Ref copy;
    ArrayInstance* b = nullptr;
    Zv_ssize_t n = 0;
    if (v) {
        b = slice_source(a, v, &copy);
        if (!b) return -1;
        n = Zv_SIZE(b);
    }
    if (ilow < 0) ilow = 0;
    else if (ilow > Zv_SIZE(a)) ilow = Zv_SIZE(a);
    if (ihigh < ilow) ihigh = ilow;
    else if (ihigh > Zv_SIZE(a)) ihigh = Zv_SIZE(a);
    Zv_ssize_t d = n - (ihigh - ilow);
    // Tested before the first move, because array_resize would refuse only after the tail had
    // already been shifted under the views.
    if (d != 0 && a->exports > 0) {
        ZvErr_SetString(ZvExc_BufferError, "cannot resize an array that is exporting buffers");
        return -1;
    }
    Zv_ssize_t isz = a->descr->itemsize;
    Zv_ssize_t old = Zv_SIZE(a);
    // When shrinking, the tail moves down first, while its old slots are still part of the block;
    // resizing first could cut them off.
    if (d < 0) {
        std::memmove(a->items + (ihigh + d) * isz, a->items + ihigh * isz, (old - ihigh) * isz);
        if (array_resize(a, old + d) < 0) return -1;
    } else if (d > 0) {
        // When growing, the room must exist before the tail can move up. The resize may replace
        // the block, so a->items is read again afterwards.
        if (array_resize(a, old + d) < 0) return -1;
        std::memmove(a->items + (ihigh + d) * isz, a->items + ihigh * isz, (old - ihigh) * isz);
    }
    if (n > 0) std::memcpy(a->items + ilow * isz, b->items, n * isz);
    return 0;
}

int array_ass_item(ZvObject* op, Zv_ssize_t i, ZvObject* v) {
    ArrayInstance* a = as_array(op);
    if (i < 0 || i >= Zv_SIZE(a)) {
        ZvErr_SetString(ZvExc_IndexError, "array assignment index out of range");
        return -1;
    }
    // A null value is the request to delete, handled as a one-item slice.
    if (!v) return array_ass_slice(a, i, i + 1, nullptr);
    return a->descr->set_item(a, i, v);
}

int array_contains(ZvObject* op, ZvObject* v) {
    ArrayInstance* a = as_array(op);
    int cmp = 0;
    // The size is read on each pass because comparing can run code that changes the array. cmp
    // leaves the loop as 1 on a match or -1 on an error, and is returned unchanged.
    for (Zv_ssize_t i = 0; cmp == 0 && i < Zv_SIZE(a); i++) {
        Ref item = Ref::steal(getarrayitem(a, i));
        if (!item) return -1;
        cmp = ZvObject_RichCompareBool(item.get(), v, ZV_CMP_EQUAL);
    }
    return cmp;
}

// Appends all items of bb. Another array must be of the same kind and is copied as bytes; anything
// else is iterated and its items converted one by one. If an item fails midway, the ones already
// appended stay.
int array_do_extend(ArrayInstance* self, ZvObject* bb) {
    if (!array_check(bb)) {
        Ref it = Ref::steal(ZvObject_GetIter(bb));
        if (!it) return -1;
        while (ZvObject* v = ZvIter_Next(it.get())) {
            Ref item = Ref::steal(v);
            if (ins1(self, Zv_SIZE(self), item.get()) < 0) return -1;
        }
        // A null from ZvIter_Next means either the end or a failure, and only the error state
        // tells which.
        return ZvErr_Occurred() ? -1 : 0;
    }
    ArrayInstance* b = as_array(bb);
    if (self->descr != b->descr) {
        ZvErr_SetString(ZvExc_TypeError, "can only extend with array of same kind");
        return -1;
    }
    // bsize is taken before the resize, because self and b may be the same array, whose size then
    // changes.
    Zv_ssize_t isz = self->descr->itemsize, old = Zv_SIZE(self), bsize = Zv_SIZE(b), total;
    if (__builtin_add_overflow(old, bsize, &total) || total > ZV_SSIZE_T_MAX / isz) {
        ZvErr_NoMemory();
        return -1;
    }
    if (array_resize(self, total) < 0) return -1;
    // b->items is read after the resize, so extending an array by itself works: the pointer is the
    // new block, and the first old items are copied into the second half without overlap.
    if (bsize) std::memcpy(self->items + old * isz, b->items, bsize * isz);
    return 0;
}

ZvObject* array_inplace_concat(ZvObject* op, ZvObject* bb) {
    // Stricter than extend(), which also takes other iterables; += accepts only arrays.
    if (!array_check(bb)) {
        ZvErr_Format(ZvExc_TypeError, "can only extend array with array (not \"%.200s\")", Zv_TYPE(bb)->tp_name);
        return nullptr;
    }
    if (array_do_extend(as_array(op), bb) < 0) return nullptr;
    // An in-place operator returns its result as a new reference, even though it is the same
    // object.
    Zv_INCREF(op);
    return op;
}

ZvObject* array_inplace_repeat(ZvObject* op, Zv_ssize_t n) {
    ArrayInstance* a = as_array(op);
    Zv_ssize_t old = Zv_SIZE(a);
    // An empty array stays empty whatever the count, so there is nothing to resize or check.
    if (old > 0) {
        if (n <= 0) {
            if (array_resize(a, 0) < 0) return nullptr;
        } else {
            Zv_ssize_t isz = a->descr->itemsize, total;
            if (__builtin_mul_overflow(old, n, &total) || total > ZV_SSIZE_T_MAX / isz) return ZvErr_NoMemory();
            if (array_resize(a, total) < 0) return nullptr;
            Zv_ssize_t block = old * isz;
            // The first block is already in place, so copying starts at 1: three items repeated
            // twice need a single copy, to slot 3.
            for (Zv_ssize_t i = 1; i < n; i++) std::memcpy(a->items + i * block, a->items, block);
        }
    }
    Zv_INCREF(op);
    return op;
}

// ---- methods ----------------------------------------------------------------------------------

ZvObject* array_count(ZvObject* op, ZvObject* v) {
    ArrayInstance* a = as_array(op);
    Zv_ssize_t count = 0;
    for (Zv_ssize_t i = 0; i < Zv_SIZE(a); i++) {
        Ref item = Ref::steal(getarrayitem(a, i));
        if (!item) return nullptr;
        int cmp = ZvObject_RichCompareBool(item.get(), v, ZV_CMP_EQUAL);
        if (cmp < 0) return nullptr;
        // The comparison gives 0 or 1 here, so adding it counts the matches.
        count += cmp;
    }
    return ZvLong_FromSsize_t(count);
}

// The first position holding an item equal to v, -1 when there is none, -2 on an error.
Zv_ssize_t find_item(ArrayInstance* a, ZvObject* v) {
    for (Zv_ssize_t i = 0; i < Zv_SIZE(a); i++) {
        Ref item = Ref::steal(getarrayitem(a, i));
        if (!item) return -2;
        int cmp = ZvObject_RichCompareBool(item.get(), v, ZV_CMP_EQUAL);
        if (cmp < 0) return -2;
        if (cmp) return i;
    }
    return -1;
}

ZvObject* array_index(ZvObject* op, ZvObject* v) {
    Zv_ssize_t i = find_item(as_array(op), v);
    if (i == -2) return nullptr;
    // No position is ever negative, which leaves -1 free for a missing item and -2 for an error
    // that is already set.
    if (i == -1) {
        ZvErr_SetString(ZvExc_ValueError, "array.index(x): x not in list");
        return nullptr;
    }
    return ZvLong_FromSsize_t(i);
}

ZvObject* array_remove(ZvObject* op, ZvObject* v) {
    ArrayInstance* a = as_array(op);
    Zv_ssize_t i = find_item(a, v);
    if (i == -2) return nullptr;
    if (i == -1) {
        ZvErr_SetString(ZvExc_ValueError, "array.remove(x): x not in list");
        return nullptr;
    }
    // The range is clamped to the current size there, so the deletion stays in bounds even if a
    // comparison in find_item shortened the array.
    if (array_ass_slice(a, i, i + 1, nullptr) != 0) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* array_pop(ZvObject* op, ZvObject* args) {
    ArrayInstance* a = as_array(op);
    Zv_ssize_t i = -1;
    if (!_ZvArg_ParseTuple_SizeT(args, "|n:pop", &i)) return nullptr;
    if (Zv_SIZE(a) == 0) {
        ZvErr_SetString(ZvExc_IndexError, "pop from empty array");
        return nullptr;
    }
    // The default of -1 thus means the last item: with 4 items it becomes 3, while -5 becomes -1
    // and is refused.
    if (i < 0) i += Zv_SIZE(a);
    if (i < 0 || i >= Zv_SIZE(a)) {
        ZvErr_SetString(ZvExc_IndexError, "pop index out of range");
        return nullptr;
    }
    // The value is read out before the slot is closed. If the deletion is refused because views
    // are held, the new object is released and the array keeps its item.
    Ref v = Ref::steal(getarrayitem(a, i));
    if (!v) return nullptr;
    if (array_ass_slice(a, i, i + 1, nullptr) != 0) return nullptr;
    return v.release();
}

ZvObject* array_extend(ZvObject* op, ZvObject* bb) {
    if (array_do_extend(as_array(op), bb) < 0) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* array_insert(ZvObject* op, ZvObject* args) {
    Zv_ssize_t i;
    ZvObject* v;
    if (!_ZvArg_ParseTuple_SizeT(args, "nO:insert", &i, &v)) return nullptr;
    if (ins1(as_array(op), i, v) != 0) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* array_append(ZvObject* op, ZvObject* v) {
    // The current size as the position makes this an append, with no tail to move.
    if (ins1(as_array(op), Zv_SIZE(op), v) != 0) return nullptr;
    Zv_RETURN_NONE;
}

// The address is that of the live block, so it goes stale once a resize moves or frees the block.
// An array without a block reports address 0.
ZvObject* array_buffer_info(ZvObject* op, ZvObject*) {
    ArrayInstance* a = as_array(op);
    Ref address = Ref::steal(ZvLong_FromVoidPtr(a->items));
    if (!address) return nullptr;
    Ref length = Ref::steal(ZvLong_FromSsize_t(Zv_SIZE(a)));
    if (!length) return nullptr;
    return ZvTuple_Pack(2, address.get(), length.get());
}

// Reverses the bytes inside each item in place and keeps the item order. The length does not
// change, so it works while views are held, and their holders see the swapped bytes.
ZvObject* array_byteswap(ZvObject* op, ZvObject*) {
    ArrayInstance* a = as_array(op);
    unsigned char* p = reinterpret_cast<unsigned char*>(a->items);
    Zv_ssize_t n = Zv_SIZE(a);
    switch (a->descr->itemsize) {
    case 1:
        break;
    case 2:
        for (Zv_ssize_t i = 0; i < n; i++, p += 2) std::swap(p[0], p[1]);
        break;
    case 4:
        for (Zv_ssize_t i = 0; i < n; i++, p += 4) {
            std::swap(p[0], p[3]);
            std::swap(p[1], p[2]);
        }
        break;
    case 8:
        for (Zv_ssize_t i = 0; i < n; i++, p += 8) {
            // Four swaps turn the eight bytes around: 0 with 7, 1 with 6, 2 with 5 and 3 with 4.
            for (int k = 0; k < 4; k++) std::swap(p[k], p[7 - k]);
        }
        break;
    default:
        ZvErr_SetString(ZvExc_RuntimeError, "don't know how to byteswap this array type");
        return nullptr;
    }
    Zv_RETURN_NONE;
}

// The result is a plain array with no spare capacity, also when the source is an instance of a
// subclass.
ZvObject* array_copy(ZvObject* op, ZvObject*) { return array_slice(as_array(op), 0, Zv_SIZE(op)); }

// Items are raw values with no objects inside, so a deep copy is the same as a shallow one and the
// memo argument is ignored.
ZvObject* array_deepcopy(ZvObject* op, ZvObject*) { return array_copy(op, nullptr); }

ZvObject* array_reverse(ZvObject* op, ZvObject*) {
    ArrayInstance* a = as_array(op);
    Zv_ssize_t isz = a->descr->itemsize;
    // Holds one item during a swap, so no descriptor may have an itemsize above 16.
    char tmp[16];
    if (Zv_SIZE(a) > 1) {
        // The two pointers meet in the middle, where an odd count leaves the centre item alone.
        // The size test above keeps q from being formed on an empty array.
        for (char *p = a->items, *q = a->items + (Zv_SIZE(a) - 1) * isz; p < q; p += isz, q -= isz) {
            std::memcpy(tmp, p, isz);
            std::memcpy(p, q, isz);
            std::memcpy(q, tmp, isz);
        }
    }
    Zv_RETURN_NONE;
}

ZvObject* array_fromfile(ZvObject* op, ZvObject* args) {
    ArrayInstance* a = as_array(op);
    ZvObject* f;
    Zv_ssize_t n;
    if (!_ZvArg_ParseTuple_SizeT(args, "On:fromfile", &f, &n)) return nullptr;
    Zv_ssize_t itemsize = a->descr->itemsize, nbytes;
    // A negative count is reported in the same way as one whose byte count overflows.
    if (n < 0 || __builtin_mul_overflow(n, itemsize, &nbytes)) return ZvErr_NoMemory();
    Ref b = Ref::steal(_ZvObject_CallMethod_SizeT(f, "read", "n", nbytes));
    if (!b) return nullptr;
    if (!ZvBytes_Check(b.get())) {
        ZvErr_SetString(ZvExc_TypeError, "read() didn't return bytes");
        return nullptr;
    }
    // For 2-byte items and n = 4 the request is 8 bytes. Getting 6 appends 3 items and then raises
    // EOFError; getting 5 raises ValueError in append_bytes and appends nothing.
    Zv_ssize_t got = Zv_SIZE(b.get());
    bool not_enough = got != nbytes;
    // A short read still keeps the whole items that did arrive.
    if (append_bytes(a, ZvBytes_AS_STRING(b.get()), got) < 0) return nullptr;
    if (not_enough) {
        ZvErr_SetString(ZvExc_EOFError, "read() didn't return enough bytes");
        return nullptr;
    }
    Zv_RETURN_NONE;
}

ZvObject* array_tofile(ZvObject* op, ZvObject* f) {
    ArrayInstance* a = as_array(op);
    // Writing in pieces keeps each temporary bytes object at 64 KiB or less: 150000 bytes go out
    // as 65536, 65536 and 18928.
    constexpr Zv_ssize_t kBlock = 64 * 1024;
    Zv_ssize_t nbytes = Zv_SIZE(a) * a->descr->itemsize;
    for (Zv_ssize_t done = 0; done < nbytes; done += kBlock) {
        Zv_ssize_t size = nbytes - done < kBlock ? nbytes - done : kBlock;
        Ref bytes = Ref::steal(ZvBytes_FromStringAndSize(a->items + done, size));
        if (!bytes) return nullptr;
        Ref res = Ref::steal(ZvObject_CallMethod(f, "write", "O", bytes.get()));
        if (!res) return nullptr;
    }
    Zv_RETURN_NONE;
}

ZvObject* array_fromlist(ZvObject* op, ZvObject* list) {
    ArrayInstance* a = as_array(op);
    if (!ZvList_Check(list)) {
        ZvErr_SetString(ZvExc_TypeError, "arg must be list");
        return nullptr;
    }
    Zv_ssize_t n = ZvList_GET_SIZE(list);
    if (n > 0) {
        Zv_ssize_t old = Zv_SIZE(a);
        // All the room is made up front, and each item is then stored at old + i with its
        // conversion done only once.
        if (array_resize(a, old + n) < 0) return nullptr;
        for (Zv_ssize_t i = 0; i < n; i++) {
            // A list that shrinks while its items convert ends the walk early.
            if (i >= ZvList_GET_SIZE(list) || a->descr->set_item(a, old + i, ZvList_GET_ITEM(list, i)) != 0) {
                // A failed conversion has already set its own error; only the shortened list
                // arrives here without one.
                if (!ZvErr_Occurred()) ZvErr_SetString(ZvExc_RuntimeError, "list changed size during iteration");
                // Cuts the array back to its earlier length, which drops the items stored so far,
                // unless a conversion has already shortened it that far.
                if (Zv_SIZE(a) > old) array_resize(a, old);
                return nullptr;
            }
        }
    }
    Zv_RETURN_NONE;
}

ZvObject* array_tolist(ZvObject* op, ZvObject*) {
    ArrayInstance* a = as_array(op);
    Ref list = Ref::steal(ZvList_New(Zv_SIZE(a)));
    if (!list) return nullptr;
    for (Zv_ssize_t i = 0; i < Zv_SIZE(a); i++) {
        ZvObject* v = getarrayitem(a, i);
        if (!v) return nullptr;
        // The list takes over the reference to v, so it is not released here.
        ZvList_SET_ITEM(list.get(), i, v);
    }
    return list.release();
}

ZvObject* array_fromstring(ZvObject* op, ZvObject* args) {
    const char* str;
    Zv_ssize_t n;
    // The string is taken as raw machine values, not parsed as text; append_bytes checks that its
    // length is a whole number of items.
    if (!_ZvArg_ParseTuple_SizeT(args, "s#:fromstring", &str, &n)) return nullptr;
    if (append_bytes(as_array(op), str, n) < 0) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* array_tostring(ZvObject* op, ZvObject*) {
    ArrayInstance* a = as_array(op);
    Zv_ssize_t nbytes;
    if (__builtin_mul_overflow(Zv_SIZE(a), static_cast<Zv_ssize_t>(a->descr->itemsize), &nbytes))
        return ZvErr_NoMemory();
    return ZvBytes_FromStringAndSize(a->items, nbytes);
}

ZvObject* array_fromunicode(ZvObject* op, ZvObject* args) {
    ArrayInstance* a = as_array(op);
    const ZvCodeUnit* units;
    Zv_ssize_t n;
    if (!_ZvArg_ParseTuple_SizeT(args, "u#:fromunicode", &units, &n)) return nullptr;
    // Only the 'u' kind stores code units, so for other kinds the copy below would write units
    // into slots of another type.
    if (a->descr->typecode != 'u') {
        ZvErr_SetString(ZvExc_ValueError, "fromunicode() may only be called on unicode type arrays");
        return nullptr;
    }
    if (n > 0) {
        Zv_ssize_t old = Zv_SIZE(a), total;
        if (__builtin_add_overflow(old, n, &total)) return ZvErr_NoMemory();
        // Also refuses a total whose byte count would overflow, which covers the multiplications
        // in the next line.
        if (array_resize(a, total) < 0) return nullptr;
        std::memcpy(a->items + old * sizeof(ZvCodeUnit), units, n * sizeof(ZvCodeUnit));
    }
    Zv_RETURN_NONE;
}

ZvObject* array_tounicode(ZvObject* op, ZvObject*) {
    ArrayInstance* a = as_array(op);
    if (a->descr->typecode != 'u') {
        ZvErr_SetString(ZvExc_ValueError, "tounicode() may only be called on unicode type arrays");
        return nullptr;
    }
    return ZvUnicode_FromUnicode(slots<ZvCodeUnit>(a), Zv_SIZE(a));
}

// Builds the usual pickling triple: the type, the arguments to call it with, and the instance
// dictionary or None. The items travel as machine bytes, which array_new appends unchanged, so the
// pickled data depends on the item size and byte order of the machine that wrote it.
ZvObject* array_reduce(ZvObject* op, ZvObject*) {
    ArrayInstance* a = as_array(op);
    ZvObject* dict = ZvObject_GetAttrString(op, "__dict__");
    // A plain array has no instance dictionary, so a failed lookup is expected and becomes None.
    if (!dict) {
        ZvErr_Clear();
        dict = Zv_None;
        Zv_INCREF(dict);
    }
    Ref owned = Ref::steal(dict);
    ZvObject* type = reinterpret_cast<ZvObject*>(Zv_TYPE(op));
    if (Zv_SIZE(a) > 0) {
        Zv_ssize_t nbytes;
        if (__builtin_mul_overflow(Zv_SIZE(a), static_cast<Zv_ssize_t>(a->descr->itemsize), &nbytes))
            return ZvErr_NoMemory();
        return _Zv_BuildValue_SizeT("O(Cy#)O", type, a->descr->typecode, a->items, nbytes, dict);
    }
    // An empty array may have a null block, so it is rebuilt from its type code alone.
    return _Zv_BuildValue_SizeT("O(C)O", type, a->descr->typecode, dict);
}

ZvObject* array_get_typecode(ZvObject* op, void*) {
    ZvCodeUnit c = static_cast<ZvCodeUnit>(as_array(op)->descr->typecode);
    return ZvUnicode_FromUnicode(&c, 1);
}

ZvObject* array_get_itemsize(ZvObject* op, void*) { return ZvLong_FromLong(as_array(op)->descr->itemsize); }

// ---- subscripts ----------------------------------------------------------------------------

ZvObject* array_subscr(ZvObject* op, ZvObject* item) {
    ArrayInstance* a = as_array(op);
    if (ZvIndex_Check(item)) {
        Zv_ssize_t i = ZvNumber_AsSsize_t(item, ZvExc_IndexError);
        if (i == -1 && ZvErr_Occurred()) return nullptr;
        // With 3 items, -1 becomes 2, while -5 becomes -2 and is refused by array_item.
        if (i < 0) i += Zv_SIZE(a);
        return array_item(op, i);
    }
    if (ZvSlice_Check(item)) {
        Zv_ssize_t start, stop, step, slicelength;
        // The length is read after the bounds convert: their __index__ may resize the array.
        if (_ZvSlice_Unpack(item, &start, &stop, &step) < 0) return nullptr;
        slicelength = _ZvSlice_AdjustIndices(Zv_SIZE(a), &start, &stop, step);
        if (slicelength <= 0) return newarrayobject(&ArrayType, 0, a->descr);
        // Consecutive items can be copied as one block instead of one at a time.
        if (step == 1) return array_slice(a, start, stop);
        ZvObject* result = newarrayobject(&ArrayType, slicelength, a->descr);
        if (!result) return nullptr;
        Zv_ssize_t isz = a->descr->itemsize;
        // cur walks the source by step while i fills the result densely: start 1, step 3 and
        // length 3 take items 1, 4 and 7. A negative step walks downwards in the same way.
        for (Zv_ssize_t cur = start, i = 0; i < slicelength; cur += step, i++)
            std::memcpy(as_array(result)->items + i * isz, a->items + cur * isz, isz);
        return result;
    }
    ZvErr_SetString(ZvExc_TypeError, "array indices must be integers");
    return nullptr;
}

// Handles assignment and, with a null value, deletion. A single index is stored directly or turned
// into a one-item slice to delete; slices then share the code below, which may change the length
// only when the step is 1 or items are being deleted.
int array_ass_subscr(ZvObject* op, ZvObject* item, ZvObject* value) {
    ArrayInstance* self = as_array(op);
    Zv_ssize_t start, stop, step, slicelength;
    if (ZvIndex_Check(item)) {
        Zv_ssize_t i = ZvNumber_AsSsize_t(item, ZvExc_IndexError);
        if (i == -1 && ZvErr_Occurred()) return -1;
        // The size is read after the index converts, because that conversion can run code that
        // resizes the array.
        if (i < 0) i += Zv_SIZE(self);
        if (i < 0 || i >= Zv_SIZE(self)) {
            ZvErr_SetString(ZvExc_IndexError, "array assignment index out of range");
            return -1;
        }
        if (value) return self->descr->set_item(self, i, value);
        start = i;
        stop = i + 1;
        step = 1;
        slicelength = 1;
    } else if (ZvSlice_Check(item)) {
        if (_ZvSlice_Unpack(item, &start, &stop, &step) < 0) return -1;
        slicelength = _ZvSlice_AdjustIndices(Zv_SIZE(self), &start, &stop, step);
    } else {
        ZvErr_SetString(ZvExc_TypeError, "array indices must be integer");
        return -1;
    }

    ArrayInstance* other = nullptr;
    Ref copy;
    Zv_ssize_t needed = 0;
    if (value) {
        other = slice_source(self, value, &copy);
        if (!other) return -1;
        needed = Zv_SIZE(other);
    }

    // An empty slice marks the insertion point.
    if ((step > 0 && stop < start) || (step < 0 && stop > start)) stop = start;
    // An assignment of equal, nonzero length overwrites values in place and is allowed while views
    // are held; the other cases are refused here, before any item has moved.
    if ((needed == 0 || slicelength != needed) && self->exports > 0) {
        ZvErr_SetString(ZvExc_BufferError, "cannot resize an array that is exporting buffers");
        return -1;
    }
    Zv_ssize_t isz = self->descr->itemsize;

    if (step == 1) {
        Zv_ssize_t n = Zv_SIZE(self);
        if (slicelength > needed) {
            // Closes the surplus before shrinking. With 10 items, putting 1 item in place of 2 to
            // 6 moves the four items from slot 6 down to slot 3 and leaves 7.
            std::memmove(self->items + (start + needed) * isz, self->items + stop * isz, (n - stop) * isz);
            if (array_resize(self, n + needed - slicelength) < 0) return -1;
        } else if (slicelength < needed) {
            // Grows first so that the tail has slots to move into, and then uses the block pointer
            // that the resize may have replaced.
            if (array_resize(self, n + needed - slicelength) < 0) return -1;
            std::memmove(self->items + (start + needed) * isz, self->items + stop * isz, (n - stop) * isz);
        }
        if (needed > 0) std::memcpy(self->items + start * isz, other->items, needed * isz);
        return 0;
    }

    if (!value) {
        // Deleting an extended slice: walk it upwards and close the gaps as we go.
        if (step < 0) {
            // Rewrites a downward walk as the same slots going up: start 7, step -3 and length 3
            // give stop 8, start 8 - 6 - 1 = 1 and step 3, that is slots 1, 4 and 7 again.
            stop = start + 1;
            start = stop + step * (slicelength - 1) - 1;
            step = -step;
        }
        // This works on the block alone and cannot change the array's size, so the resize that
        // follows must drop the slicelength slots left over at the end.
        zv::close_extended_slice(self->items, isz, Zv_SIZE(self), start, step, slicelength);
        return array_resize(self, Zv_SIZE(self) - slicelength);
    }

    // The slots of an extended slice are not adjacent, so there is no single place to insert or
    // remove items, and the lengths must match exactly.
    if (needed != slicelength) {
        ZvErr_Format(ZvExc_ValueError, "attempt to assign array of size %zd to extended slice of size %zd", needed,
                     slicelength);
        return -1;
    }
    for (Zv_ssize_t cur = start, i = 0; i < slicelength; cur += step, i++)
        std::memcpy(self->items + cur * isz, other->items + i * isz, isz);
    return 0;
}

// ---- buffer export ---------------------------------------------------------------------------

char empty_buffer[16];

// Shape and strides live in the view's own small table, so they stay valid for as long as
// the view is held, whatever the consumer does with the array object's fields.
int array_buffer_getbuf(ZvObject* op, ZvBufferView* view, int flags) {
    ArrayInstance* self = as_array(op);
    if (view) {
        // An empty array may have no block, and a consumer still gets a non-null pointer with
        // length 0.
        view->data = self->items ? self->items : empty_buffer;
        view->owner = op;
        // The view keeps the array alive until it is released.
        Zv_INCREF(op);
        view->length = Zv_SIZE(self) * self->descr->itemsize;
        view->readonly = 0;
        view->ndim = 1;
        view->itemsize = self->descr->itemsize;
        // Format, shape and strides are filled in only when all bits of the matching request flag
        // are set; otherwise the consumer sees null.
        view->format = (flags & ZV_BUF_FORMAT) == ZV_BUF_FORMAT ? const_cast<char*>(self->descr->buffer_format) : nullptr;
        view->small_table[0] = Zv_SIZE(self);
        view->small_table[1] = self->descr->itemsize;
        view->shape = (flags & ZV_BUF_SHAPE) == ZV_BUF_SHAPE ? &view->small_table[0] : nullptr;
        view->strides = (flags & ZV_BUF_STRIDES) == ZV_BUF_STRIDES ? &view->small_table[1] : nullptr;
        view->suboffsets = nullptr;
        view->internal = nullptr;
    }
    // Counted even when no view was passed in. Each increment must be matched by one call of
    // array_buffer_relbuf, or the array can never be resized again.
    self->exports++;
    return 0;
}

void array_buffer_relbuf(ZvObject* op, ZvBufferView*) { as_array(op)->exports--; }

// ---- comparison, repr, iteration, construction ---------------------------------------------------

ZvObject* array_richcompare(ZvObject* v, ZvObject* w, int op) {
    if (!array_check(v) || !array_check(w)) Zv_RETURN_NOTIMPLEMENTED;
    ArrayInstance* va = as_array(v);
    ArrayInstance* wa = as_array(w);
    // Arrays of different length can never be equal, so these two operators are settled without
    // converting an item.
    if (Zv_SIZE(va) != Zv_SIZE(wa) && (op == ZV_CMP_EQUAL || op == ZV_CMP_NOT_EQUAL)) {
        ZvObject* res = op == ZV_CMP_EQUAL ? Zv_False : Zv_True;
        Zv_INCREF(res);
        return res;
    }
    // Declared outside the loop so that the pair that ended it is still held for the ordering
    // comparison at the end.
    Ref vi, wi;
    Zv_ssize_t i = 0;
    // Starts as equal, so that when either array is empty and the loop never runs, the lengths
    // decide.
    int k = 1;
    // Items are compared as objects, so arrays of different kinds can be equal: an 'i' array and a
    // 'd' array that both hold 1 and 2 compare equal.
    for (; i < Zv_SIZE(va) && i < Zv_SIZE(wa); i++) {
        vi = Ref::steal(getarrayitem(va, i));
        if (!vi) return nullptr;
        wi = Ref::steal(getarrayitem(wa, i));
        if (!wi) return nullptr;
        k = ZvObject_RichCompareBool(vi.get(), wi.get(), ZV_CMP_EQUAL);
        if (k == 0) break;  // the first unequal pair decides
        if (k < 0) return nullptr;
    }
    // One array is a prefix of the other, so the shorter one is the smaller: [1, 2] is less than
    // [1, 2, 0].
    if (k) {
        Zv_ssize_t vs = Zv_SIZE(va), ws = Zv_SIZE(wa);
        bool cmp;
        switch (op) {
        case ZV_CMP_LESS: cmp = vs < ws; break;
        case ZV_CMP_LESS_EQUAL: cmp = vs <= ws; break;
        case ZV_CMP_EQUAL: cmp = vs == ws; break;
        case ZV_CMP_NOT_EQUAL: cmp = vs != ws; break;
        case ZV_CMP_GREATER: cmp = vs > ws; break;
        default: cmp = vs >= ws; break;
        }
        return ZvBool_FromLong(cmp);
    }
    if (op == ZV_CMP_EQUAL) return ZvBool_FromLong(0);
    if (op == ZV_CMP_NOT_EQUAL) return ZvBool_FromLong(1);
    // For [1, 5] and [1, 3] the loop stops at 5 and 3, and the requested operator applied to that
    // pair is the answer.
    return ZvObject_RichCompare(vi.get(), wi.get(), op);
}

ZvObject* array_repr(ZvObject* op) {
    ArrayInstance* a = as_array(op);
    int typecode = a->descr->typecode;
    // The initializer is left out when there are no items, so the text still reads as a valid
    // call.
    if (Zv_SIZE(a) == 0) return ZvUnicode_FromFormat("array('%c')", typecode);
    Ref v = Ref::steal(typecode == 'u' ? array_tounicode(op, nullptr) : array_tolist(op, nullptr));
    if (!v) return nullptr;
    return ZvUnicode_FromFormat("array('%c', %R)", typecode, v.get());
}

ZvObject* array_iter(ZvObject* op) {
    ArrayIterInstance* it = ZvObject_GC_New(ArrayIterInstance, &ArrayIterType);
    if (!it) return nullptr;
    Zv_INCREF(op);
    it->array = as_array(op);
    it->index = 0;
    it->get_item = as_array(op)->descr->get_item;
    // Tracked only after all fields are set, because the collector may visit the object from then
    // on.
    ZvObject_GC_Track(it);
    return reinterpret_cast<ZvObject*>(it);
}

ZvObject* arrayiter_next(ZvObject* op) {
    ArrayIterInstance* it = reinterpret_cast<ArrayIterInstance*>(op);
    // Compares with the current size, so items appended during iteration are also delivered, and
    // an array that shrank ends the walk early.
    if (it->index < Zv_SIZE(it->array)) return it->get_item(it->array, it->index++);
    // Null without an error set signals the end. The array reference is kept, so if the array
    // grows later, the next call continues from the saved index.
    return nullptr;
}

void arrayiter_destroy(ZvObject* op) {
    ArrayIterInstance* it = reinterpret_cast<ArrayIterInstance*>(op);
    // Must come before the reference is dropped, so that the collector does not visit a
    // half-dismantled iterator.
    ZvObject_GC_UnTrack(it);
    Zv_XDECREF(reinterpret_cast<ZvObject*>(it->array));
    ZvObject_GC_Del(it);
}

int arrayiter_traverse(ZvObject* op, ZvVisitFn visit, void* arg) {
    ArrayIterInstance* it = reinterpret_cast<ArrayIterInstance*>(op);
    // Reports the one owned reference, so that a cycle running through the iterator and a subclass
    // instance can be found.
    Zv_VISIT(reinterpret_cast<ZvObject*>(it->array));
    return 0;
}

// Builds an array from a type code and an optional initializer. Lists and tuples are converted
// into an array of the right size, bytes and bytearrays are taken as raw machine values, a string
// for 'u' is copied as code units, and everything else is iterated.
ZvObject* array_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    // Only the exact type refuses keywords, so a subclass may accept its own.
    if (type == &ArrayType && !_ZvArg_NoKeywords("array.array()", kwds)) return nullptr;
    int c;
    ZvObject* initial = nullptr;
    if (!ZvArg_ParseTuple(args, "C|O:array", &c, &initial)) return nullptr;

    Ref it;
    // A string given for a code other than 'u' also goes to the iterator, where its characters
    // must pass that code's own conversion. Another array goes this way too, so its items are
    // converted and its kind may differ.
    if (initial && !ZvList_Check(initial) && !ZvByteArray_Check(initial) && !ZvBytes_Check(initial) &&
        !ZvTuple_Check(initial) && !(c == 'u' && ZvUnicode_Check(initial))) {
        it = Ref::steal(ZvObject_GetIter(initial));
        if (!it) return nullptr;
        initial = nullptr;  // the iterator stands in for it
    }
    const ArrayDescr* descr = descriptors;
    while (descr->typecode && descr->typecode != c) descr++;
    // The walk stopped on the closing entry, so no descriptor matches the code.
    if (!descr->typecode) {
        ZvErr_SetString(ZvExc_ValueError, "bad typecode (must be b, B, u, h, H, i, I, l, L, f or d)");
        return nullptr;
    }

    Ref a;
    if (initial && (ZvList_Check(initial) || ZvTuple_Check(initial))) {
        Zv_ssize_t len = ZvObject_Size(initial);
        if (len < 0) return nullptr;
        a = Ref::steal(newarrayobject(type, len, descr));
        if (!a) return nullptr;
        for (Zv_ssize_t i = 0; i < len; i++) {
            // Fetched through the checked call, because converting an earlier item can shorten a
            // list; a missing position then gives an error instead of a stale pointer.
            Ref v = Ref::steal(ZvSequence_GetItem(initial, i));
            if (!v) return nullptr;
            // Returning drops the Ref, which frees the partly filled array before anyone else has
            // seen it.
            if (descr->set_item(as_array(a.get()), i, v.get()) != 0) return nullptr;
        }
    } else {
        a = Ref::steal(newarrayobject(type, 0, descr));
        if (!a) return nullptr;
        if (initial && (ZvBytes_Check(initial) || ZvByteArray_Check(initial))) {
            const char* data = ZvBytes_Check(initial) ? ZvBytes_AS_STRING(initial) : ZvByteArray_AS_STRING(initial);
            if (append_bytes(as_array(a.get()), data, Zv_SIZE(initial)) < 0) return nullptr;
        } else if (initial && ZvUnicode_Check(initial)) {
            // Only a 'u' array gets here, because a string for any other code was replaced by its
            // iterator above.
            Zv_ssize_t n = ZvUnicode_GET_SIZE(initial);
            if (n > 0) {
                ArrayInstance* self = as_array(a.get());
                // The new array has size 0 and thus no block yet, so this allocation replaces
                // nothing. It is exact, with no spare room.
                self->items = static_cast<char*>(std::malloc(n * sizeof(ZvCodeUnit)));
                if (!self->items) return ZvErr_NoMemory();
                std::memcpy(self->items, ZvUnicode_AS_UNICODE(initial), n * sizeof(ZvCodeUnit));
                Zv_SIZE(self) = n;
                self->allocated = n;
            }
        }
    }
    // Passes the iterator, not the original object, so array_do_extend takes its item-by-item
    // path.
    if (it && array_do_extend(as_array(a.get()), it.get()) < 0) return nullptr;
    return a.release();
}

void array_destroy(ZvObject* op) {
    ArrayInstance* a = as_array(op);
    // Done first, while the object is still whole, because clearing weak references can run their
    // callbacks.
    if (a->weak_refs) ZvObject_ClearWeakRefs(op);
    std::free(a->items);
    Zv_TYPE(op)->tp_free(op);
}

ZvSequenceSlots array_as_sequence = {
    .sq_len = array_length,
    .sq_add = array_concat,
    .sq_mul = array_repeat,
    .sq_getitem = array_item,
    .sq_setitem = array_ass_item,
    .sq_contains = array_contains,
    .sq_iadd = array_inplace_concat,
    .sq_imul = array_inplace_repeat,
};

// Indexing with objects, slices and negative numbers is handled through this table, while the
// sequence table above serves plain integer positions.
ZvMappingSlots array_as_mapping = {
    .mp_len = array_length,
    .mp_getitem = array_subscr,
    .mp_setitem = array_ass_subscr,
};

// The two functions are a pair around the exports count: the first raises it and the second lowers
// it.
ZvBufferSlots array_as_buffer = {
    .bf_getbuffer = array_buffer_getbuf,
    .bf_release = array_buffer_relbuf,
};

ZvMethodEntry array_methods[] = {
    {"append", array_append, METH_ONE_ARG, "append(x)\n\nAppend new value x to the end of the array."},
    {"buffer_info", array_buffer_info, METH_NO_ARGS, "buffer_info() -> (address, length)\n\nReturn the address and length in items of the storage."},
    {"byteswap", array_byteswap, METH_NO_ARGS, "byteswap()\n\nByteswap all items of the array."},
    {"__copy__", array_copy, METH_NO_ARGS, "copy(array)\n\n Return a copy of the array."},
    {"count", array_count, METH_ONE_ARG, "count(x)\n\nReturn number of occurrences of x in the array."},
    {"__deepcopy__", array_deepcopy, METH_ONE_ARG, "copy(array)\n\n Return a copy of the array."},
    {"extend", array_extend, METH_ONE_ARG, "extend(array or iterable)\n\nAppend items to the end of the array."},
    {"fromfile", array_fromfile, METH_POSITIONAL, "fromfile(f, n)\n\nRead n objects from the file object f and append them."},
    {"fromlist", array_fromlist, METH_ONE_ARG, "fromlist(list)\n\nAppend items to array from list."},
    {"fromstring", array_fromstring, METH_POSITIONAL, "fromstring(string)\n\nAppend the machine values of the string."},
    {"fromunicode", array_fromunicode, METH_POSITIONAL, "fromunicode(ustr)\n\nExtend this array with data from the unicode string ustr."},
    {"index", array_index, METH_ONE_ARG, "index(x)\n\nReturn index of first occurrence of x in the array."},
    {"insert", array_insert, METH_POSITIONAL, "insert(i,x)\n\nInsert a new item x into the array before position i."},
    {"pop", array_pop, METH_POSITIONAL, "pop([i])\n\nReturn the i-th element and delete it from the array."},
    {"__reduce__", array_reduce, METH_NO_ARGS, "Return state information for pickling."},
    {"remove", array_remove, METH_ONE_ARG, "remove(x)\n\nRemove the first occurrence of x in the array."},
    {"reverse", array_reverse, METH_NO_ARGS, "reverse()\n\nReverse the order of the items in the array."},
    {"tofile", array_tofile, METH_ONE_ARG, "tofile(f)\n\nWrite all items (as machine values) to the file object f."},
    {"tolist", array_tolist, METH_NO_ARGS, "tolist() -> list\n\nConvert array to an ordinary list with the same items."},
    {"tostring", array_tostring, METH_NO_ARGS, "tostring() -> string\n\nConvert the array to an array of machine values."},
    {"tounicode", array_tounicode, METH_NO_ARGS, "tounicode() -> unicode\n\nConvert the array to a unicode string."},
    {nullptr, nullptr, 0, nullptr},
};

// Both entries have a null setter, which makes them read-only, in keeping with a descriptor that
// is fixed at creation.
ZvGetSetEntry array_getsets[] = {
    {"typecode", array_get_typecode, nullptr, "the typecode character used to create the array", nullptr},
    {"itemsize", array_get_itemsize, nullptr, "the size, in bytes, of one array item", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

const char array_doc[] =
    "array(typecode [, initializer]) -> array\n"
    "\n"
    "Return a new array whose items are restricted by typecode, and\n"
    "initialized from the optional initializer value, which must be a list,\n"
    "bytes, a string or an iterable over elements of the appropriate type.\n";

// Not marked as collected and without a traverse function, because the items are raw C values that
// hold no object references. The null type in the head is filled in by ZvInit_array.
ZvTypeInstance ArrayType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "array.array",
    .tp_basicsize = sizeof(ArrayInstance),
    .tp_destroy = array_destroy,
    .tp_repr = array_repr,
    .tp_sequence_slots = &array_as_sequence,
    .tp_mapping_slots = &array_as_mapping,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_buffer_slots = &array_as_buffer,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = array_doc,
    .tp_richcompare = array_richcompare,
    .tp_weakrefoffset = offsetof(ArrayInstance, weak_refs),
    .tp_iter = array_iter,
    .tp_method_entries = array_methods,
    .tp_getset_entries = array_getsets,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = array_new,
    .tp_free = ZvObject_Free,
};

// Marked as collected because each iterator owns a reference to its array; it therefore needs the
// traverse function and the GC forms of allocation and release used above.
ZvTypeInstance ArrayIterType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "arrayiterator",
    .tp_basicsize = sizeof(ArrayIterInstance),
    .tp_destroy = arrayiter_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_visit_refs = arrayiter_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = arrayiter_next,
};

ZvModuleDef array_module = {
    ZvModuleDefHead_INIT,
    "array",
    "This module defines an object type which can efficiently represent\n"
    "an array of basic values: characters, integers, floating point\n"
    "numbers. Arrays are sequence types and behave very much like lists,\n"
    "except that the type of objects stored in them is constrained.\n",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_array(void) {
    // Done at run time because the static initializers leave the type pointer null.
    Zv_TYPE(&ArrayType) = &ZvType_Type;
    if (ZvType_Ready(&ArrayType) < 0) return nullptr;
    Zv_TYPE(&ArrayIterType) = &ZvType_Type;
    Ref m = Ref::steal(ZvModule_Create(&array_module));
    if (!m) return nullptr;
    ZvObject* type = reinterpret_cast<ZvObject*>(&ArrayType);
    // Each module entry gets its own reference, so the type is counted once for ArrayType and once
    // more for array.
    Zv_INCREF(type);
    ZvModule_AddObject(m.get(), "ArrayType", type);
    Zv_INCREF(type);
    ZvModule_AddObject(m.get(), "array", type);
    // Must have room for one unit per type code. The table now has 11, so adding more than five
    // would need a larger buffer.
    ZvCodeUnit buffer[16];
    Zv_ssize_t n = 0;
    for (const ArrayDescr* d = descriptors; d->typecode; d++) buffer[n++] = static_cast<ZvCodeUnit>(d->typecode);
    ZvObject* typecodes = ZvUnicode_FromUnicode(buffer, n);
    // The new string's own reference goes to the module, so no extra one is taken here.
    if (typecodes) ZvModule_AddObject(m.get(), "typecodes", typecodes);
    // One check covers the string creation and the entries added above; on an error the Ref drops
    // the module.
    if (ZvErr_Occurred()) return nullptr;
    return m.release();
}
