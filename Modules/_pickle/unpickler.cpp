// The Unpickler type: runs the opcodes of a pickle stream read from a file-like object
// on a value stack, a mark stack and a memo. The stream comes from outside, so every
// length, index, mark and stack access is checked before it is used, and no pointer into
// the stack is held across a call out (such calls may run load() again).
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "pickle_module.hpp"

namespace zv::pickle {
namespace {

// ---- the value stack ----

struct Pdata {
    // The base must stay the first member: the code casts between Pdata* and ZvObject* in both
    // directions.
    ZvObject ob_base;
    // Items 0 to length - 1 are live, and the stack owns one reference to each. Slots from length
    // up hold leftovers and must not be read. Both counts are int, which is why pdata_grow() stops
    // at INT_MAX.
    int length;
    int capacity;
    ZvObject** items;
};

// Runs when the last reference to the stack goes. Items are released from the top down, then the
// array, then the record. It also has to cope with a half-built stack from pdata_new(), where
// length is 0 and items is null.
void pdata_destroy(ZvObject* o) {
    Pdata* self = reinterpret_cast<Pdata*>(o);
    for (int i = self->length; --i >= 0;) Zv_DECREF(self->items[i]);
    ZvMem_Free(self->items);
    ZvObject_Free(o);
}

}  // namespace

ZvTypeInstance Pdata_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_pickle.Pdata",
    .tp_basicsize = sizeof(Pdata),
    .tp_destroy = pdata_destroy,
    .tp_flags = ZV_TYPE_DEFAULT,
};

namespace {

// Returns a new reference to an empty stack with room for 8 items, or null with an exception set.
Pdata* pdata_new() {
    Pdata* self = reinterpret_cast<Pdata*>(_ZvObject_New(&Pdata_Type));
    if (!self) return nullptr;
    // The length is set before the array is allocated, because the failure path below drops the
    // record through pdata_destroy(), which loops over length.
    self->length = 0;
    self->capacity = 8;
    self->items = static_cast<ZvObject**>(ZvMem_Malloc(8 * sizeof(ZvObject*)));
    if (!self->items) {
        Zv_DECREF(reinterpret_cast<ZvObject*>(self));
        ZvErr_NoMemory();
        return nullptr;
    }
    return self;
}

void stack_underflow() { ZvErr_SetString(state.UnpicklingError, "unpickling stack underflow"); }
void bad_pickle_data() { ZvErr_SetString(state.UnpicklingError, "bad pickle data"); }

// Releases the items from n up. -1 for a negative n.
int pdata_clear(Pdata* self, Zv_ssize_t n) {
    // A length below n needs no error here: the loop then has nothing to do and the call succeeds.
    if (n < 0) {
        stack_underflow();
        return -1;
    }
    // Items are taken off one at a time: a destructor may look at the stack.
    while (self->length > n) {
        ZvObject* item = self->items[--self->length];
        Zv_DECREF(item);
    }
    return 0;
}

// Enlarges the array to twice its size plus one, so 8 becomes 17 and then 35. On failure the old
// array and capacity stay as they were, and the stack can still be used and released.
int pdata_grow(Pdata* self) {
    // The sum is done in 64 bits, because doubling a large int capacity would overflow before the
    // check could see it. The SIZE_MAX test guards the byte count where size_t is narrow.
    int64_t cap = static_cast<int64_t>(self->capacity) * 2 + 1;
    if (cap <= 0 || cap > INT_MAX || static_cast<uint64_t>(cap) > SIZE_MAX / sizeof(ZvObject*)) {
        ZvErr_NoMemory();
        return -1;
    }
    // The result goes into a separate pointer first: a failed realloc leaves the old block
    // allocated, and overwriting items would lose it.
    void* p = ZvMem_Realloc(self->items, static_cast<size_t>(cap) * sizeof(ZvObject*));
    if (!p) {
        ZvErr_NoMemory();
        return -1;
    }
    self->items = static_cast<ZvObject**>(p);
    self->capacity = static_cast<int>(cap);
    return 0;
}

// Takes over obj (which may be null after a failed call: then -1).
int pdata_push(Pdata* self, ZvObject* obj) {
    // Accepting null lets handlers pass the result of a constructor or call straight in. The
    // exception set by that call is then the one that load() reports.
    if (!obj) return -1;
    if (self->length == self->capacity && pdata_grow(self) < 0) {
        // The reference is consumed on failure too, so a caller must not release obj after a push,
        // whatever the result.
        Zv_DECREF(obj);
        return -1;
    }
    self->items[self->length++] = obj;
    return 0;
}

// Hands the stack's own reference to the caller, so most callers wrap the result in Ref::steal().
// On an empty stack it returns null with an exception set.
ZvObject* pdata_pop(Pdata* self) {
    if (self->length == 0) {
        bad_pickle_data();
        return nullptr;
    }
    return self->items[--self->length];
}

// The items from start up, moved into a new tuple or list.
template <bool List>
ZvObject* pdata_pop_sequence(Pdata* self, Zv_ssize_t start) {
    // A start above the length is possible when later opcodes have popped items from below a
    // recorded mark. Without this test n would be negative.
    if (start < 0 || start > self->length) {
        stack_underflow();
        return nullptr;
    }
    Zv_ssize_t n = self->length - start;
    // The sequence is created before the stack is touched, so a failed allocation leaves the items
    // where they are.
    ZvObject* seq = List ? ZvList_New(n) : ZvTuple_New(n);
    if (!seq) return nullptr;
    // The references move without a count change. With length 5 and start 3, items 3 and 4 land in
    // slots 0 and 1, and the length then drops to 3. Leaving the length alone would give these
    // items two owners.
    for (Zv_ssize_t i = 0; i < n; i++) {
        if constexpr (List)
            ZvList_SET_ITEM(seq, i, self->items[start + i]);
        else
            ZvTuple_SET_ITEM(seq, i, self->items[start + i]);
    }
    self->length = static_cast<int>(start);
    return seq;
}

ZvObject* pdata_pop_tuple(Pdata* self, Zv_ssize_t start) { return pdata_pop_sequence<false>(self, start); }
ZvObject* pdata_pop_list(Pdata* self, Zv_ssize_t start) { return pdata_pop_sequence<true>(self, start); }

// ---- the Unpickler record ----

struct Unpickler {
    // First member for the same reason as in Pdata: as_unpickler() and as_object() are plain
    // casts.
    ZvObject ob_base;
    // Created by the first successful initialiser run and then kept until the object is destroyed;
    // later runs only empty it.
    Pdata* stack;
    ZvObject* readline_method;
    // Bound read() of the file. Null means that the initialiser has not run or that the fields
    // were cleared, and both read_exact() and unpickler_load() test for it.
    ZvObject* read_method;
    ZvObject* memo;  // int index -> object
    // Handed by address to call_one() for calls with one argument.
    ZvObject* call_args;
    // Null when there is no persistent_load; the two persistent id opcodes then fail.
    ZvObject* persistent_load_func;
    // Owns the bytes of the latest read. The char pointers given out by read_exact() and
    // read_line() point into it, so they go stale at the next read.
    ZvObject* last_string;
    // This and errors are private copies of the codec arguments, used for the 8-bit string
    // opcodes.
    char* encoding;
    char* errors;
    // Each entry is the stack length at the time of a MARK, which is the index of the first item
    // pushed after it. Later pops can leave an entry above the current length, so users check it
    // against the stack.
    Zv_ssize_t* marks;
    Zv_ssize_t mark_count;
    Zv_ssize_t mark_capacity;
    // Set by the PROTO opcode. Together with fix_imports it decides in unpickler_find_class()
    // whether old names are translated.
    int protocol;
    int fix_imports;
};

inline Unpickler* as_unpickler(ZvObject* o) { return reinterpret_cast<Unpickler*>(o); }
inline ZvObject* as_object(Unpickler* u) { return reinterpret_cast<ZvObject*>(u); }

// ---- reading ----

// Exactly n bytes through read(n); *s points into last_string until the next read.
int not_initialised(Unpickler* self) {
    // Returns -1 so that callers can set the error and fail in one statement.
    ZvErr_Format(state.UnpicklingError, "Unpickler.__init__() was not called by %s.__init__()",
                 Zv_TYPE(as_object(self))->tp_name);
    return -1;
}

// Calls read(n) and requires a bytes object of exactly that size. A count of 0 still makes the
// call. Callers must reject negative counts first, since n goes to the file unchanged.
int read_exact(Unpickler* self, char** s, Zv_ssize_t n) {
    // Held for the call: the file's code may run the initialiser again.
    if (!self->read_method) return not_initialised(self);
    Ref read = Ref::borrow(self->read_method);
    ZvObject* data = call_one(&self->call_args, read.get(), ZvLong_FromSsize_t(n));
    if (!data) return -1;
    if (!ZvBytes_Check(data)) {
        Zv_DECREF(data);
        ZvErr_SetString(ZvExc_ValueError, "read() from the underlying stream did notreturn bytes");
        return -1;
    }
    // A longer answer is refused like a shorter one: the extra bytes would already be gone from
    // the file and the next opcode would be read from the wrong place.
    if (ZvBytes_GET_SIZE(data) != n) {
        Zv_DECREF(data);
        ZvErr_SetNone(ZvExc_EOFError);
        return -1;
    }
    // The new data is stored before the old is released, so the field does not point at a dying
    // object while that release runs.
    ZvObject* old = self->last_string;
    self->last_string = data;
    Zv_XDECREF(old);
    *s = ZvBytes_AS_STRING(data);
    return 0;
}

// One line through readline(), at least min_len bytes long (the newline included).
// Returns its length with *s pointing into last_string, or -1.
Zv_ssize_t read_line(Unpickler* self, char** s, Zv_ssize_t min_len) {
    if (!self->readline_method) return not_initialised(self);
    Ref readline = Ref::borrow(self->readline_method);
    ZvObject* data = ZvObject_CallObject(readline.get(), state.empty_tuple);
    if (!data) return -1;
    if (!ZvBytes_Check(data)) {
        Zv_DECREF(data);
        ZvErr_SetString(ZvExc_ValueError, "readline() from the underlying stream did notreturn bytes");
        return -1;
    }
    ZvObject* old = self->last_string;
    self->last_string = data;
    Zv_XDECREF(old);
    Zv_ssize_t len = ZvBytes_GET_SIZE(data);
    // The minimum of 2 used by most handlers means one byte of content plus the newline, which
    // makes their len - 1 and len - 2 indexes valid. load_unicode() passes 1 because an empty
    // string is a legal value there. An empty line, as at the end of the file, fails here in
    // either case.
    if (len < min_len) {
        ZvErr_SetString(state.UnpicklingError, "pickle data was truncated");
        return -1;
    }
    *s = ZvBytes_AS_STRING(data);
    return len;
}

// Two bytes, low byte first, as an unsigned value: 34 12 in hex gives 0x1234, or 4660. The cast to
// unsigned char matters because a plain char of 0xFF could otherwise extend its sign over the
// upper bits.
inline long u2(const char* s) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    return static_cast<long>(p[0]) | (static_cast<long>(p[1]) << 8);
}

// Four bytes, low byte first. Each byte is widened to uint32_t before the shift, since shifting a
// promoted int by 24 could overflow into its sign bit.
inline uint32_t u4(const char* s) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// The same four bytes read as signed: FE FF FF FF gives -2. The counted handlers rely on this to
// recognise negative counts.
inline int32_t s4(const char* s) { return static_cast<int32_t>(u4(s)); }

// A NUL-terminated copy of n bytes, for the C number parsers.
struct CText {
    // Owned by the struct and freed with it. It stays null if copy() fails, which the destructor
    // accepts. Call copy() once per object, because a second call would drop the first block
    // without freeing it.
    char* p = nullptr;
    ~CText() { ZvMem_Free(p); }
    bool copy(const char* s, Zv_ssize_t n) {
        p = static_cast<char*>(ZvMem_Malloc(static_cast<size_t>(n) + 1));
        if (!p) {
            ZvErr_NoMemory();
            return false;
        }
        std::memcpy(p, s, static_cast<size_t>(n));
        p[n] = '\0';
        return true;
    }
};

// ---- marks ----

int load_mark(Unpickler* self) {
    // Grows one entry early. The first MARK finds capacity 0 and gets 0 * 2 + 20 = 20 entries; the
    // next growth comes at 19 marks and gives 19 * 2 + 20 = 58. After unpickler_release() marks is
    // null again, and realloc of null simply allocates.
    if (self->mark_count + 1 >= self->mark_capacity) {
        Zv_ssize_t cap = self->mark_count * 2 + 20;
        // Catches a doubled count that is not larger than what is needed, and a byte size beyond
        // ZV_SSIZE_T_MAX.
        if (cap <= self->mark_count + 1 ||
            static_cast<size_t>(cap) > static_cast<size_t>(ZV_SSIZE_T_MAX) / sizeof(Zv_ssize_t)) {
            ZvErr_NoMemory();
            return -1;
        }
        void* p = ZvMem_Realloc(self->marks, static_cast<size_t>(cap) * sizeof(Zv_ssize_t));
        if (!p) {
            ZvErr_NoMemory();
            return -1;
        }
        self->marks = static_cast<Zv_ssize_t*>(p);
        self->mark_capacity = cap;
    }
    // Only the position is recorded; the stack itself gets no item for a mark.
    self->marks[self->mark_count++] = self->stack->length;
    return 0;
}

// The last mark, taken off the mark stack; -1 with "could not find MARK" when none.
Zv_ssize_t marker(Unpickler* self) {
    if (self->mark_count < 1) {
        ZvErr_SetString(state.UnpicklingError, "could not find MARK");
        return -1;
    }
    // The mark is gone even if the calling handler fails afterwards. The value is only known to be
    // an old stack length, so the caller or the pop helper still has to compare it with the
    // present one.
    return self->marks[--self->mark_count];
}

// ---- handlers ----

int push_borrowed(Unpickler* self, ZvObject* o) {
    // pdata_push() consumes a reference even when it fails, so one is taken first and the lender's
    // count stays balanced.
    Zv_INCREF(o);
    return pdata_push(self->stack, o);
}

// INT carries decimal text and also the old form of booleans. The quick path is strtol(); text
// that it cannot take whole goes to the arbitrary-size parser.
int load_int(Unpickler* self) {
    char* s;
    Zv_ssize_t len = read_line(self, &s, 2);
    if (len < 0) return -1;
    CText text;
    if (!text.copy(s, len)) return -1;
    errno = 0;
    char* end;
    long x = std::strtol(text.p, &end, 0);
    ZvObject* value;
    // The quick result counts only if strtol() saw no range error and stopped exactly at the final
    // newline. A number too large for long sets errno and therefore takes the slower parser.
    if (errno || end != text.p + len - 1 || *end != '\n') {
        value = ZvLong_FromString(text.p, nullptr, 0);
        if (!value) {
            ZvErr_SetString(ZvExc_ValueError, "could not convert string to int");
            return -1;
        }
    } else if (len == 3 && (x == 0 || x == 1)) {
        value = x ? Zv_True : Zv_False;
        Zv_INCREF(value);
    } else {
        value = ZvLong_FromLong(x);
    }
    return pdata_push(self->stack, value);
}

int load_long(Unpickler* self) {
    char* s;
    Zv_ssize_t len = read_line(self, &s, 2);
    if (len < 0) return -1;
    CText text;
    if (!text.copy(s, len)) return -1;
    // Cuts off the L suffix of old long literals. For "123L\n" len is 5, so index 3 holds the L
    // and the text ends after 123. The edit is made in the copy, so the bytes object in
    // last_string is not changed.
    if (text.p[len - 2] == 'L') text.p[len - 2] = '\0';
    return pdata_push(self->stack, ZvLong_FromString(text.p, nullptr, 0));
}

// The size argument is the width of the count field: one unsigned byte (0 to 255) or four signed
// bytes. The number follows as that many bytes, low byte first in two's complement, so FF is -1
// and FF 00 is 255.
int load_counted_long(Unpickler* self, int size) {
    char* s;
    if (read_exact(self, &s, size) < 0) return -1;
    int32_t count = size == 1 ? static_cast<unsigned char>(s[0]) : s4(s);
    if (count < 0) {
        ZvErr_SetString(state.UnpicklingError, "LONG pickle has negative byte count");
        return -1;
    }
    // A zero count stands for the number 0 and has no data bytes, so there is no second read.
    if (count == 0) return pdata_push(self->stack, ZvLong_FromLong(0));
    if (read_exact(self, &s, count) < 0) return -1;
    return pdata_push(self->stack,
                      _ZvLong_FromByteArray(reinterpret_cast<unsigned char*>(s), static_cast<size_t>(count), 1, 1));
}

int load_float(Unpickler* self) {
    char* s;
    Zv_ssize_t len = read_line(self, &s, 2);
    if (len < 0) return -1;
    CText text;
    if (!text.copy(s, len)) return -1;
    char* end;
    double d = ZvOS_string_to_double(text.p, &end, ZvExc_OverflowError);
    // The parser returns a double, so -1.0 may be a real value or a failure; only the pending
    // exception tells them apart. load_binfloat() has the same test.
    if (d == -1.0 && ZvErr_Occurred()) return -1;
    // The whole line must have been used: parsing has to stop at the final newline, so trailing
    // text such as "1.5x\n" is refused.
    if (end != text.p + len - 1 || *end != '\n') {
        ZvErr_SetString(ZvExc_ValueError, "could not convert string to float");
        return -1;
    }
    return pdata_push(self->stack, ZvFloat_FromDouble(d));
}

int load_binfloat(Unpickler* self) {
    char* s;
    if (read_exact(self, &s, 8) < 0) return -1;
    // The eight bytes are in big-endian order, unlike the integers in the stream; the 0 argument
    // selects that.
    double d = _ZvFloat_Unpack8(reinterpret_cast<unsigned char*>(s), 0);
    if (d == -1.0 && ZvErr_Occurred()) return -1;
    return pdata_push(self->stack, ZvFloat_FromDouble(d));
}

int load_string(Unpickler* self) {
    char* s;
    Zv_ssize_t len = read_line(self, &s, 3);
    if (len < 0) return -1;
    CText text;
    if (!text.copy(s, len)) return -1;
    // Trailing white space and control bytes go, the newline with them.
    while (len > 0 && static_cast<signed char>(text.p[len - 1]) <= 0x20) len--;
    char* p = text.p;
    // What is left must start and end with the same quote. The length test comes first, since a
    // single quote character would otherwise match itself as both ends. For 'ab' len is 4, and the
    // 2 bytes from p + 1 are decoded.
    if (len < 2 || (p[0] != '"' && p[0] != '\'') || p[len - 1] != p[0]) {
        ZvErr_SetString(ZvExc_ValueError, "insecure string pickle");
        return -1;
    }
    // Two steps: the backslash escapes are resolved to raw bytes, and these are then decoded to
    // text with the configured encoding and errors.
    Ref raw = Ref::steal(ZvBytes_DecodeEscape(p + 1, len - 2, nullptr, 0, nullptr));
    if (!raw) return -1;
    return pdata_push(self->stack, ZvUnicodeUCS2_FromEncodedObject(raw.get(), self->encoding, self->errors));
}

int load_counted_binstring(Unpickler* self, int size) {
    char* s;
    // The count must be taken out of s before the next read, which replaces the buffer that s
    // points into.
    if (read_exact(self, &s, size) < 0) return -1;
    int32_t n = size == 1 ? static_cast<unsigned char>(s[0]) : s4(s);
    if (n < 0) {
        ZvErr_SetString(state.UnpicklingError, "BINSTRING pickle has negative byte count");
        return -1;
    }
    if (read_exact(self, &s, n) < 0) return -1;
    // The data stays alive even if a codec written in the language reads the file again.
    Ref data = Ref::borrow(self->last_string);
    return pdata_push(self->stack, ZvUnicodeUCS2_Decode(s, n, self->encoding, self->errors));
}

int load_counted_binbytes(Unpickler* self, int size) {
    char* s;
    if (read_exact(self, &s, size) < 0) return -1;
    int32_t n = size == 1 ? static_cast<unsigned char>(s[0]) : s4(s);
    if (n < 0) {
        ZvErr_SetString(state.UnpicklingError, "BINBYTES pickle has negative byte count");
        return -1;
    }
    if (read_exact(self, &s, n) < 0) return -1;
    // A read of the whole count is already a bytes object of exactly that data.
    if (ZvBytes_CheckExact(self->last_string)) return push_borrowed(self, self->last_string);
    return pdata_push(self->stack, ZvBytes_FromStringAndSize(s, n));
}

int load_unicode(Unpickler* self) {
    char* s;
    Zv_ssize_t len = read_line(self, &s, 1);
    if (len < 0) return -1;
    // Drops the newline. A line holding nothing else gives a length of 0 and so an empty string.
    return pdata_push(self->stack, ZvUnicodeUCS2_DecodeRawUnicodeEscape(s, len - 1, nullptr));
}

int load_binunicode(Unpickler* self) {
    char* s;
    if (read_exact(self, &s, 4) < 0) return -1;
    int32_t n = s4(s);
    if (n < 0) {
        ZvErr_SetString(state.UnpicklingError, "BINUNICODE pickle has negative byte count");
        return -1;
    }
    if (read_exact(self, &s, n) < 0) return -1;
    return pdata_push(self->stack, ZvUnicodeUCS2_DecodeUTF8(s, n, "strict"));
}

int load_small_tuple(Unpickler* self, int n) {
    // Tested here so that too few items reports bad pickle data; pdata_pop_sequence() would get a
    // negative start and report an underflow. With n = 0 the start equals the length and the
    // result is an empty tuple.
    if (self->stack->length < n) {
        bad_pickle_data();
        return -1;
    }
    return pdata_push(self->stack, pdata_pop_tuple(self->stack, self->stack->length - n));
}

int load_tuple(Unpickler* self) {
    Zv_ssize_t i = marker(self);
    if (i < 0) return -1;
    // The items are popped before the push, so the tuple takes the place of the first item above
    // the mark.
    return pdata_push(self->stack, pdata_pop_tuple(self->stack, i));
}

int load_list(Unpickler* self) {
    Zv_ssize_t i = marker(self);
    if (i < 0) return -1;
    return pdata_push(self->stack, pdata_pop_list(self->stack, i));
}

int load_dict(Unpickler* self) {
    Zv_ssize_t mark = marker(self);
    if (mark < 0) return -1;
    Pdata* st = self->stack;
    // The pairs leave the stack first, so that hashing a key cannot reach a stale slot.
    Zv_ssize_t start = mark < st->length ? mark : st->length;
    Ref items = Ref::steal(pdata_pop_tuple(st, start));
    if (!items) return -1;
    Ref dict = Ref::steal(ZvDict_New());
    if (!dict) return -1;
    Zv_ssize_t n = ZvTuple_GET_SIZE(items.get());
    // k is the index of a value and k - 1 that of its key. With 3 items only the pair (0, 1) is
    // stored; the unpaired last item is released with the tuple and nothing is read beyond its
    // end.
    for (Zv_ssize_t k = 1; k < n; k += 2)
        if (ZvDict_SetItem(dict.get(), ZvTuple_GET_ITEM(items.get(), k - 1), ZvTuple_GET_ITEM(items.get(), k)) < 0)
            return -1;
    return pdata_push(st, dict.release());
}

ZvObject* find_class(Unpickler* self, ZvObject* module_name, ZvObject* global_name) {
    // Called by name on the object, not as a direct C++ call, so that an override of find_class in
    // a subclass is used for the names in the stream.
    return ZvObject_CallMethod(as_object(self), "find_class", "OO", module_name, global_name);
}

// cls(*args); a failure keeps its type and gets the value (old value, cls, args).
ZvObject* instantiate(ZvObject* cls, ZvObject* args) {
    ZvObject* r = ZvObject_CallObject(cls, args);
    if (r) return r;
    ZvObject *type, *value, *tb;
    ZvErr_Fetch(&type, &value, &tb);
    // A missing value is shown as None. The three objects get references of their own, so cls and
    // args live on in the exception after the handler lets go of them.
    ZvObject* info = Zv_BuildValue("(OOO)", value ? value : Zv_None, cls, args);
    if (info) {
        Zv_XDECREF(value);
        value = info;
    } else {
        // Building the tuple failed: its own error is discarded so that the original exception can
        // be restored unchanged.
        ZvErr_Clear();
    }
    ZvErr_Restore(type, value, tb);
    return nullptr;
}

int load_obj(Unpickler* self) {
    Zv_ssize_t i = marker(self);
    if (i < 0) return -1;
    // The class is the first item above the mark and the arguments follow it. With a mark of 2 and
    // length 5, items 3 and 4 become the arguments, and the pop below then takes item 2 as the
    // class. If nothing lies above the mark, i + 1 exceeds the length and the pop fails.
    Ref args = Ref::steal(pdata_pop_tuple(self->stack, i + 1));
    if (!args) return -1;
    Ref cls = Ref::steal(pdata_pop(self->stack));
    if (!cls) return -1;
    return pdata_push(self->stack, instantiate(cls.get(), args.get()));
}

int load_inst(Unpickler* self) {
    Zv_ssize_t i = marker(self);
    if (i < 0) return -1;
    char* s;
    Zv_ssize_t len = read_line(self, &s, 2);
    if (len < 0) return -1;
    // The module name becomes an object of its own before the second line is read, because that
    // read replaces the buffer behind s.
    Ref module_name = Ref::steal(ZvUnicodeUCS2_DecodeASCII(s, len - 1, "strict"));
    if (!module_name) return -1;
    len = read_line(self, &s, 2);
    if (len < 0) return -1;
    Ref class_name = Ref::steal(ZvUnicodeUCS2_DecodeASCII(s, len - 1, "strict"));
    if (!class_name) return -1;
    Ref cls = Ref::steal(find_class(self, module_name.get(), class_name.get()));
    if (!cls) return -1;
    // The arguments are collected only after find_class() has returned. It may run code that
    // changes the stack, and i is checked against the length as it is now.
    Ref args = Ref::steal(pdata_pop_tuple(self->stack, i));
    if (!args) return -1;
    return pdata_push(self->stack, instantiate(cls.get(), args.get()));
}

int load_newobj(Unpickler* self) {
    // The argument tuple lies on top with the class below it, so it is popped first.
    Ref args = Ref::steal(pdata_pop(self->stack));
    if (!args) return -1;
    if (!ZvTuple_Check(args.get())) {
        ZvErr_SetString(state.UnpicklingError, "NEWOBJ expected an arg tuple.");
        return -1;
    }
    Ref cls = Ref::steal(pdata_pop(self->stack));
    if (!cls) return -1;
    if (!ZvType_Check(cls.get())) {
        ZvErr_SetString(state.UnpicklingError, "NEWOBJ class argument isn't a type object");
        return -1;
    }
    ZvTypeInstance* type = reinterpret_cast<ZvTypeInstance*>(cls.get());
    if (!type->tp_new) {
        ZvErr_SetString(state.UnpicklingError, "NEWOBJ class argument has NULL tp_new");
        return -1;
    }
    // Calls the type's tp_new directly with the positional arguments and no keywords; this handler
    // makes no call to the initialiser. The state normally follows through BUILD.
    return pdata_push(self->stack, type->tp_new(type, args.get(), nullptr));
}

int load_global(Unpickler* self) {
    char* s;
    Zv_ssize_t len = read_line(self, &s, 2);
    if (len < 0) return -1;
    // GLOBAL decodes its two names as UTF-8, whereas INST accepts ASCII only. Unlike INST it
    // pushes the object that it finds and does not call it.
    Ref module_name = Ref::steal(ZvUnicodeUCS2_DecodeUTF8(s, len - 1, "strict"));
    if (!module_name) return -1;
    len = read_line(self, &s, 2);
    if (len < 0) return -1;
    Ref global_name = Ref::steal(ZvUnicodeUCS2_DecodeUTF8(s, len - 1, "strict"));
    if (!global_name) return -1;
    return pdata_push(self->stack, find_class(self, module_name.get(), global_name.get()));
}

int no_persistent_load() {
    ZvErr_SetString(state.UnpicklingError,
                    "A load persistent id instruction was encountered,\n"
                    "but no persistent_load function was specified.");
    return -1;
}

int load_persid(Unpickler* self) {
    if (!self->persistent_load_func) return no_persistent_load();
    char* s;
    Zv_ssize_t len = read_line(self, &s, 2);
    if (len < 0) return -1;
    ZvObject* pid = ZvBytes_FromStringAndSize(s, len - 1);
    // A reference is held during the call, since the called code may assign a new persistent_load
    // to this object.
    Ref func = Ref::borrow(self->persistent_load_func);
    return pdata_push(self->stack, call_one(&self->call_args, func.get(), pid));
}

int load_binpersid(Unpickler* self) {
    if (!self->persistent_load_func) return no_persistent_load();
    ZvObject* pid = pdata_pop(self->stack);
    if (!pid) return -1;
    Ref func = Ref::borrow(self->persistent_load_func);
    return pdata_push(self->stack, call_one(&self->call_args, func.get(), pid));
}

int load_pop(Unpickler* self) {
    Zv_ssize_t len = self->stack->length;
    // A mark level with the top of the stack is the most recent thing pushed, so POP removes it
    // and no item. With a mark of 3 and length 3 the mark goes; with length 4 the item at index 3
    // goes.
    if (self->mark_count > 0 && self->marks[self->mark_count - 1] == len) {
        self->mark_count--;
        return 0;
    }
    if (len == 0) {
        stack_underflow();
        return -1;
    }
    // The length is lowered before the release, so a destructor that runs from it no longer finds
    // the item on the stack.
    ZvObject* item = self->stack->items[--self->stack->length];
    Zv_DECREF(item);
    return 0;
}

int load_pop_mark(Unpickler* self) {
    Zv_ssize_t i = marker(self);
    if (i < 0) return -1;
    return pdata_clear(self->stack, i);
}

int load_dup(Unpickler* self) {
    if (self->stack->length == 0) {
        stack_underflow();
        return -1;
    }
    return push_borrowed(self, self->stack->items[self->stack->length - 1]);
}

// Takes over the key. A null key means that reading it failed and the exception is already set,
// which allows the key readers to be nested in the call. The value is borrowed from the memo, so
// push_borrowed() adds the reference for the stack.
int memo_fetch(Unpickler* self, ZvObject* key) {
    if (!key) return -1;
    Ref k = Ref::steal(key);
    if (!self->memo) return not_initialised(self);
    ZvObject* value = ZvDict_GetItemWithError(self->memo, k.get());
    if (!value) {
        // A missing entry comes back as null without an exception, so the KeyError is raised here;
        // an error from the lookup itself is left in place.
        if (!ZvErr_Occurred()) ZvErr_SetObject(ZvExc_KeyError, k.get());
        return -1;
    }
    return push_borrowed(self, value);
}

// Takes over the key as memo_fetch() does. The top item is recorded under it and also stays on the
// stack.
int memo_store(Unpickler* self, ZvObject* key) {
    if (!key) return -1;
    Ref k = Ref::steal(key);
    if (self->stack->length == 0) {
        stack_underflow();
        return -1;
    }
    if (!self->memo) return not_initialised(self);
    // Held: a key of the memo with a colliding hash may run code that pops the stack.
    Ref value = Ref::borrow(self->stack->items[self->stack->length - 1]);
    Ref memo = Ref::borrow(self->memo);
    return ZvDict_SetItem(memo.get(), k.get(), value.get());
}

ZvObject* line_key(Unpickler* self) {
    char* s;
    Zv_ssize_t len = read_line(self, &s, 2);
    if (len < 0) return nullptr;
    CText text;
    if (!text.copy(s, len)) return nullptr;
    return ZvLong_FromString(text.p, nullptr, 10);
}

ZvObject* u1_key(Unpickler* self) {
    char* s;
    if (read_exact(self, &s, 1) < 0) return nullptr;
    return ZvLong_FromLong(static_cast<unsigned char>(s[0]));
}

ZvObject* u4_key(Unpickler* self) {
    char* s;
    if (read_exact(self, &s, 4) < 0) return nullptr;
    return ZvLong_FromUnsignedLong(u4(s));
}

int load_get(Unpickler* self) { return memo_fetch(self, line_key(self)); }

int load_put(Unpickler* self) {
    ZvObject* key = line_key(self);
    return memo_store(self, key);
}

int load_extension(Unpickler* self, int nbytes) {
    char* s;
    if (read_exact(self, &s, nbytes) < 0) return -1;
    // One and two byte codes are unsigned (up to 255 and 65535). The four byte form is signed, so
    // it can be negative and is then refused below together with 0.
    long code = nbytes == 1 ? static_cast<unsigned char>(s[0]) : nbytes == 2 ? u2(s) : s4(s);
    if (code <= 0) {
        ZvErr_SetString(state.UnpicklingError, "EXT specifies code <= 0");
        return -1;
    }
    Ref key = Ref::steal(ZvLong_FromLong(code));
    if (!key) return -1;
    // The cache belongs to the module state and not to this object. A code found there is pushed
    // without another look at the registry or another call to find_class().
    ZvObject* cached = ZvDict_GetItemWithError(state.extension_cache, key.get());
    if (cached) return push_borrowed(self, cached);
    if (ZvErr_Occurred()) return -1;
    ZvObject* pair = ZvDict_GetItemWithError(state.inverted_registry, key.get());
    if (!pair) {
        if (!ZvErr_Occurred()) ZvErr_Format(ZvExc_ValueError, "unregistered extension code %ld", code);
        return -1;
    }
    // The registry is an ordinary dict that other code can fill, so the shape of the entry is
    // verified before its slots are read as strings.
    if (!ZvTuple_Check(pair) || ZvTuple_GET_SIZE(pair) != 2 || !ZvUnicode_Check(ZvTuple_GET_ITEM(pair, 0)) ||
        !ZvUnicode_Check(ZvTuple_GET_ITEM(pair, 1))) {
        ZvErr_Format(ZvExc_ValueError, "_inverted_registry[%ld] isn't a 2-tuple of strings", code);
        return -1;
    }
    // The two names are borrowed from the pair, and find_class() may run code that removes it from
    // the registry.
    Ref hold = Ref::borrow(pair);
    Ref obj = Ref::steal(find_class(self, ZvTuple_GET_ITEM(pair, 0), ZvTuple_GET_ITEM(pair, 1)));
    if (!obj) return -1;
    if (ZvDict_SetItem(state.extension_cache, key.get(), obj.get()) < 0) return -1;
    // The cache has taken its own reference; this one passes to the stack.
    return pdata_push(self->stack, obj.release());
}

// Appends the items above x to the object at x - 1.
int do_append(Unpickler* self, Zv_ssize_t x) {
    Pdata* st = self->stack;
    Zv_ssize_t len = st->length;
    // APPEND passes length - 1. With a list and one item on the stack x is 1 and the target is
    // item 0; with a single item x is 0 and there is no target. An x above the length comes from a
    // mark whose items were popped.
    if (x > len || x < 1) {
        stack_underflow();
        return -1;
    }
    if (x == len) return 0;
    // The target stays on the stack as the result of the opcode. The extra reference keeps it
    // alive if code run below empties the stack.
    Ref target = Ref::borrow(st->items[x - 1]);
    if (ZvList_Check(target.get())) {
        Ref slice = Ref::steal(pdata_pop_list(st, x));
        if (!slice) return -1;
        Zv_ssize_t end = ZvList_GET_SIZE(target.get());
        // Replacing the empty slice at the end extends the list by all items in one step.
        return ZvList_SetSlice(target.get(), end, end, slice.get());
    }
    // The method is looked up before the items are popped. The lookup may run code that shortens
    // the stack, and pdata_pop_tuple() tests x once more against the current length.
    Ref append = Ref::steal(ZvObject_GetAttrString(target.get(), "append"));
    if (!append) return -1;
    Ref items = Ref::steal(pdata_pop_tuple(st, x));
    if (!items) return -1;
    for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(items.get()); i++) {
        ZvObject* item = ZvTuple_GET_ITEM(items.get(), i);
        // The call takes over one reference to the item, while the tuple still releases its own at
        // the end.
        Zv_INCREF(item);
        Ref r = Ref::steal(call_one(&self->call_args, append.get(), item));
        if (!r) return -1;
    }
    return 0;
}

// Stores the key, value pairs above x into the mapping at x - 1.
int do_setitems(Unpickler* self, Zv_ssize_t x) {
    Pdata* st = self->stack;
    Zv_ssize_t len = st->length;
    // SETITEM passes length - 2: with a dict, a key and a value on the stack x is 1 and the target
    // is item 0.
    if (x > len || x < 1) {
        stack_underflow();
        return -1;
    }
    if (x == len) return 0;
    // Checked before anything is popped or stored, so an unpaired key leaves the target unchanged.
    if ((len - x) % 2 != 0) {
        ZvErr_SetString(state.UnpicklingError, "odd number of items for SETITEMS");
        return -1;
    }
    Ref target = Ref::borrow(st->items[x - 1]);
    // The pairs move off the stack into a tuple held here, because storing them may run hash,
    // comparison or __setitem__ code that uses the stack.
    Ref items = Ref::steal(pdata_pop_tuple(st, x));
    if (!items) return -1;
    Zv_ssize_t n = ZvTuple_GET_SIZE(items.get());
    for (Zv_ssize_t k = 1; k < n; k += 2)
        if (ZvObject_SetItem(target.get(), ZvTuple_GET_ITEM(items.get(), k - 1), ZvTuple_GET_ITEM(items.get(), k)) < 0)
            return -1;
    return 0;
}

// Applies a state to the object below it. The state is popped and the object stays. A __setstate__
// method gets the state whole; otherwise a dict goes into the object's __dict__, and the second
// half of a 2-tuple is set as attributes.
int load_build(Unpickler* self) {
    Pdata* st = self->stack;
    if (st->length < 2) {
        stack_underflow();
        return -1;
    }
    Ref state_obj = Ref::steal(pdata_pop(st));
    Ref inst = Ref::borrow(st->items[st->length - 1]);

    Ref setstate = Ref::steal(ZvObject_GetAttrString(inst.get(), "__setstate__"));
    if (setstate) {
        // The return value of __setstate__ is dropped and only failure matters. The state's
        // reference is handed over with the call.
        Ref r = Ref::steal(call_one(&self->call_args, setstate.get(), state_obj.release()));
        return r ? 0 : -1;
    }
    // Only a missing method leads to the default handling. Other errors from the lookup end the
    // load.
    if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return -1;
    ZvErr_Clear();

    Ref slot_state;
    if (ZvTuple_Check(state_obj.get()) && ZvTuple_GET_SIZE(state_obj.get()) == 2) {
        // The tuple is moved into pair first, so that it is still held while state_obj is
        // reassigned to its first element. Both halves then have references of their own.
        Ref pair = std::move(state_obj);
        state_obj = Ref::borrow(ZvTuple_GET_ITEM(pair.get(), 0));
        slot_state = Ref::borrow(ZvTuple_GET_ITEM(pair.get(), 1));
    }
    // None stands for no state in this half, so (None, {...}) sets attributes only.
    if (state_obj.get() != Zv_None) {
        if (!ZvDict_Check(state_obj.get())) {
            ZvErr_SetString(state.UnpicklingError, "state is not a dictionary");
            return -1;
        }
        Ref dict = Ref::steal(ZvObject_GetAttrString(inst.get(), "__dict__"));
        if (!dict) return -1;
        // A snapshot of the pairs: storing may run code that changes the state dict.
        Ref pairs = Ref::steal(ZvDict_Items(state_obj.get()));
        if (!pairs) return -1;
        for (Zv_ssize_t i = 0; i < ZvList_GET_SIZE(pairs.get()); i++) {
            ZvObject* pair = ZvList_GET_ITEM(pairs.get(), i);
            Ref key = Ref::borrow(ZvTuple_GET_ITEM(pair, 0));
            // Attribute names recur over many instances, so exact strings are interned to share
            // one copy. Interning may replace the object behind k, which is why the reference is
            // released to a raw pointer and then taken back.
            if (ZvUnicode_CheckExact(key.get())) {
                ZvObject* k = key.release();
                ZvUnicode_InternInPlace(&k);
                key = Ref::steal(k);
            }
            if (ZvObject_SetItem(dict.get(), key.get(), ZvTuple_GET_ITEM(pair, 1)) < 0) return -1;
        }
    }
    if (slot_state && slot_state.get() != Zv_None) {
        if (!ZvDict_Check(slot_state.get())) {
            ZvErr_SetString(state.UnpicklingError, "slot state is not a dictionary");
            return -1;
        }
        Ref pairs = Ref::steal(ZvDict_Items(slot_state.get()));
        if (!pairs) return -1;
        for (Zv_ssize_t i = 0; i < ZvList_GET_SIZE(pairs.get()); i++) {
            ZvObject* pair = ZvList_GET_ITEM(pairs.get(), i);
            // Goes through normal attribute assignment, since slots are not kept in __dict__.
            if (ZvObject_SetAttr(inst.get(), ZvTuple_GET_ITEM(pair, 0), ZvTuple_GET_ITEM(pair, 1)) < 0) return -1;
        }
    }
    return 0;
}

int load_reduce(Unpickler* self) {
    // The arguments are on top and the callable lies under them. The result takes the place of
    // both.
    Ref args = Ref::steal(pdata_pop(self->stack));
    if (!args) return -1;
    Ref callable = Ref::steal(pdata_pop(self->stack));
    if (!callable) return -1;
    return pdata_push(self->stack, instantiate(callable.get(), args.get()));
}

int load_proto(Unpickler* self) {
    char* s;
    if (read_exact(self, &s, 1) < 0) return -1;
    int i = static_cast<unsigned char>(s[0]);
    // kHighestProtocol itself is accepted. A higher number is refused before it is stored, so
    // self->protocol keeps its old value.
    if (i <= kHighestProtocol) {
        self->protocol = i;
        return 0;
    }
    ZvErr_Format(ZvExc_ValueError, "unsupported pickle protocol: %d", i);
    return -1;
}

int load_binint(Unpickler* self, int size) {
    char* s;
    if (read_exact(self, &s, size) < 0) return -1;
    // One and two byte forms are unsigned and the four byte form is signed: FF FF gives 65535, and
    // FF FF FF FF gives -1.
    long x = size == 1 ? static_cast<unsigned char>(s[0]) : size == 2 ? u2(s) : s4(s);
    return pdata_push(self->stack, ZvLong_FromLong(x));
}

// Reads one opcode byte at a time and runs its handler until STOP or a failure. Marks and items
// left by an earlier failed load are dropped first. The memo is not cleared, so entries from an
// earlier load() on the same object can still be fetched.
ZvObject* load(Unpickler* self) {
    self->mark_count = 0;
    if (pdata_clear(self->stack, 0) < 0) return nullptr;
    // The stack outlives anything that a handler's call out does to the record.
    Ref stack_hold = Ref::borrow(reinterpret_cast<ZvObject*>(self->stack));
    for (;;) {
        char* s;
        // A failed read leaves the loop with its exception set, commonly EOFError when the stream
        // ends before STOP.
        if (read_exact(self, &s, 1) < 0) break;
        unsigned char op = static_cast<unsigned char>(s[0]);
        // Handlers return 0 to go on and a negative value to stop. The break inside a case only
        // leaves the switch; the test after it leaves the loop.
        int r;
        switch (op) {
        case NONE: r = push_borrowed(self, Zv_None); break;
        case NEWTRUE: r = push_borrowed(self, Zv_True); break;
        case NEWFALSE: r = push_borrowed(self, Zv_False); break;
        case BININT: r = load_binint(self, 4); break;
        case BININT1: r = load_binint(self, 1); break;
        case BININT2: r = load_binint(self, 2); break;
        case INT: r = load_int(self); break;
        case LONG: r = load_long(self); break;
        case LONG1: r = load_counted_long(self, 1); break;
        case LONG4: r = load_counted_long(self, 4); break;
        case FLOAT: r = load_float(self); break;
        case BINFLOAT: r = load_binfloat(self); break;
        case SHORT_BINBYTES: r = load_counted_binbytes(self, 1); break;
        case BINBYTES: r = load_counted_binbytes(self, 4); break;
        case SHORT_BINSTRING: r = load_counted_binstring(self, 1); break;
        case BINSTRING: r = load_counted_binstring(self, 4); break;
        case STRING: r = load_string(self); break;
        case UNICODE: r = load_unicode(self); break;
        case BINUNICODE: r = load_binunicode(self); break;
        case EMPTY_TUPLE: r = load_small_tuple(self, 0); break;
        case TUPLE1: r = load_small_tuple(self, 1); break;
        case TUPLE2: r = load_small_tuple(self, 2); break;
        case TUPLE3: r = load_small_tuple(self, 3); break;
        case TUPLE: r = load_tuple(self); break;
        case EMPTY_LIST: r = pdata_push(self->stack, ZvList_New(0)); break;
        case LIST: r = load_list(self); break;
        case EMPTY_DICT: r = pdata_push(self->stack, ZvDict_New()); break;
        case DICT: r = load_dict(self); break;
        case OBJ: r = load_obj(self); break;
        case INST: r = load_inst(self); break;
        case NEWOBJ: r = load_newobj(self); break;
        case GLOBAL: r = load_global(self); break;
        // An empty stack gives -1 here, which do_append() rejects as an underflow.
        case APPEND: r = do_append(self, self->stack->length - 1); break;
        case APPENDS: {
            Zv_ssize_t x = marker(self);
            r = x < 0 ? -1 : do_append(self, x);
            break;
        }
        case BUILD: r = load_build(self); break;
        case DUP: r = load_dup(self); break;
        case BINGET: r = memo_fetch(self, u1_key(self)); break;
        case LONG_BINGET: r = memo_fetch(self, u4_key(self)); break;
        case GET: r = load_get(self); break;
        case EXT1: r = load_extension(self, 1); break;
        case EXT2: r = load_extension(self, 2); break;
        case EXT4: r = load_extension(self, 4); break;
        case MARK: r = load_mark(self); break;
        case BINPUT: r = memo_store(self, u1_key(self)); break;
        case LONG_BINPUT: r = memo_store(self, u4_key(self)); break;
        case PUT: r = load_put(self); break;
        case POP: r = load_pop(self); break;
        case POP_MARK: r = load_pop_mark(self); break;
        case SETITEM: r = do_setitems(self, self->stack->length - 2); break;
        case SETITEMS: {
            Zv_ssize_t x = marker(self);
            r = x < 0 ? -1 : do_setitems(self, x);
            break;
        }
        case PERSID: r = load_persid(self); break;
        case BINPERSID: r = load_binpersid(self); break;
        case REDUCE: r = load_reduce(self); break;
        case PROTO: r = load_proto(self); break;
        case STOP: {
            // The stack's reference passes to the caller. Items still below the result stay until
            // the next load() or release. With an empty stack the result is null and the exception
            // is already set.
            ZvObject* result = pdata_pop(self->stack);
            return result;
        }
        // A zero byte is treated as the end of the data, not as an unknown opcode.
        case '\0': ZvErr_SetNone(ZvExc_EOFError); r = -1; break;
        default:
            ZvErr_Format(state.UnpicklingError, "invalid load key, '%c'.", static_cast<int>(static_cast<signed char>(op)));
            r = -1;
            break;
        }
        if (r < 0) break;
    }
    ZvObject* exc = ZvErr_Occurred();
    if (exc == ZvExc_EOFError) {
        // Raised afresh without a value, so that end of data looks the same whether it came from
        // read_exact() or from the file's own code.
        ZvErr_Clear();
        ZvErr_SetNone(ZvExc_EOFError);
    } else if (!exc) {
        // A handler that failed without saying why.
        ZvErr_SetString(state.UnpicklingError, "bad pickle data");
    }
    return nullptr;
}

// ---- the type ----

// The stack itself stays while the object lives (only its items go), so a load that
// runs the initialiser again from a call out keeps a stack to work on.
void unpickler_release(Unpickler* self, bool destroying) {
    // Zv_CLEAR sets the field to null before it drops the reference, so code run by a destructor
    // sees an empty field and not a dead object.
    Zv_CLEAR(self->readline_method);
    Zv_CLEAR(self->read_method);
    Zv_CLEAR(self->memo);
    if (destroying) {
        ZvObject* stack = reinterpret_cast<ZvObject*>(self->stack);
        self->stack = nullptr;
        Zv_XDECREF(stack);
    } else if (self->stack) {
        // A running load() may be using this stack, so only its contents go.
        pdata_clear(self->stack, 0);
    }
    Zv_CLEAR(self->persistent_load_func);
    Zv_CLEAR(self->call_args);
    Zv_CLEAR(self->last_string);
    ZvMem_Free(self->marks);
    self->marks = nullptr;
    // Reset together with the pointer: with both counts at 0, marker() finds no mark and
    // load_mark() allocates before it writes.
    self->mark_count = 0;
    self->mark_capacity = 0;
    ZvMem_Free(self->encoding);
    self->encoding = nullptr;
    ZvMem_Free(self->errors);
    self->errors = nullptr;
}

char* copy_cstring(const char* s) {
    size_t n = std::strlen(s);
    char* p = static_cast<char*>(ZvMem_Malloc(n + 1));
    if (p) std::memcpy(p, s, n + 1);
    return p;
}

int unpickler_init(ZvObject* o, ZvObject* args, ZvObject* kwds) {
    Unpickler* self = as_unpickler(o);
    // Only the file may be positional. The parser below would also accept the other arguments by
    // position, so the count is checked first.
    if (ZvTuple_GET_SIZE(args) != 1) {
        ZvErr_Format(ZvExc_TypeError, "%s takes exactly one positional argument (%zd given)", Zv_TYPE(o)->tp_name,
                     ZvTuple_GET_SIZE(args));
        return -1;
    }
    static char* kwlist[] = {const_cast<char*>("file"), const_cast<char*>("fix_imports"),
                             const_cast<char*>("encoding"), const_cast<char*>("errors"), nullptr};
    ZvObject* file;
    int fix_imports = 1;
    const char* encoding = nullptr;
    const char* errors = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "O|iss:Unpickler", kwlist, &file, &fix_imports, &encoding, &errors))
        return -1;
    // Comes after the arguments have been parsed, so a call with bad arguments leaves an
    // initialised object as it was. From here on a failure leaves the fields partly filled.
    unpickler_release(self, false);
    if (!(self->read_method = ZvObject_GetAttrString(file, "read"))) return -1;
    if (!(self->readline_method = ZvObject_GetAttrString(file, "readline"))) return -1;
    // Copied because the parsed pointers belong to the argument objects, which may go away after
    // this call.
    self->encoding = copy_cstring(encoding ? encoding : "ASCII");
    self->errors = copy_cstring(errors ? errors : "strict");
    if (!self->encoding || !self->errors) {
        ZvErr_NoMemory();
        return -1;
    }
    self->fix_imports = fix_imports;
    // Finds a persistent_load method that a subclass defines. An AttributeError means that there
    // is none and the field stays null; other errors are passed on.
    ZvObject* loader = ZvObject_GetAttrString(o, "persistent_load");
    if (loader) {
        self->persistent_load_func = loader;
    } else {
        if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return -1;
        ZvErr_Clear();
    }
    // Only the first run creates the stack. A later run keeps the one that unpickler_release() has
    // emptied.
    if (!self->stack && !(self->stack = pdata_new())) return -1;
    if (!(self->memo = ZvDict_New())) return -1;
    self->protocol = 0;
    return 0;
}

ZvObject* unpickler_load(ZvObject* o, ZvObject*) {
    Unpickler* self = as_unpickler(o);
    // The stack is tested as well as read(), because the initialiser can fail after read_method
    // has been set but before a stack exists.
    if (!self->read_method || !self->stack) {
        ZvErr_Format(state.UnpicklingError, "Unpickler.__init__() was not called by %s.__init__()",
                     Zv_TYPE(o)->tp_name);
        return nullptr;
    }
    // Code called during the load could drop the last outside reference to this object; this one
    // keeps the record alive until load() returns.
    Ref hold = Ref::borrow(o);
    return load(self);
}

ZvObject* unpickler_find_class(ZvObject* o, ZvObject* args) {
    Unpickler* self = as_unpickler(o);
    ZvObject *module_arg, *name_arg;
    if (!ZvArg_UnpackTuple(args, "find_class", 2, 2, &module_arg, &name_arg)) return nullptr;
    // References are held because these names may be replaced below by strings from the mapping
    // tables, and later imports may run code that changes those tables.
    Ref module_name = Ref::borrow(module_arg);
    Ref global_name = Ref::borrow(name_arg);
    // Streams below protocol 3 may use old module and global names. Two tables apply in order:
    // first the pair (module, name), then the module name alone.
    if (self->protocol < 3 && self->fix_imports) {
        Ref key = Ref::steal(ZvTuple_Pack(2, module_name.get(), global_name.get()));
        if (!key) return nullptr;
        ZvObject* item = ZvDict_GetItemWithError(state.name_mapping_2to3, key.get());
        if (item) {
            if (!ZvTuple_Check(item) || ZvTuple_GET_SIZE(item) != 2) {
                ZvErr_Format(ZvExc_RuntimeError, "_compat_pickle.NAME_MAPPING values should be 2-tuples, not %.200s",
                             Zv_TYPE(item)->tp_name);
                return nullptr;
            }
            ZvObject* m = ZvTuple_GET_ITEM(item, 0);
            ZvObject* n = ZvTuple_GET_ITEM(item, 1);
            if (!ZvUnicode_Check(m) || !ZvUnicode_Check(n)) {
                ZvErr_Format(ZvExc_RuntimeError,
                             "_compat_pickle.NAME_MAPPING values should be pairs of str, not (%.200s, %.200s)",
                             Zv_TYPE(m)->tp_name, Zv_TYPE(n)->tp_name);
                return nullptr;
            }
            module_name = Ref::borrow(m);
            global_name = Ref::borrow(n);
        } else if (ZvErr_Occurred()) {
            return nullptr;
        }
        // Looks up the module name as the first table left it. If (a, b) maps to (c, d) and c maps
        // to e, the object sought is d in module e.
        item = ZvDict_GetItemWithError(state.import_mapping_2to3, module_name.get());
        if (item) {
            if (!ZvUnicode_Check(item)) {
                ZvErr_Format(ZvExc_RuntimeError, "_compat_pickle.IMPORT_MAPPING values should be strings, not %.200s",
                             Zv_TYPE(item)->tp_name);
                return nullptr;
            }
            module_name = Ref::borrow(item);
        } else if (ZvErr_Occurred()) {
            return nullptr;
        }
    }
    Ref module;
    // A module that is already loaded is taken from sys.modules, and the import machinery runs
    // only when it is missing there.
    ZvObject* modules = ZvSys_GetObject("modules");
    if (modules && ZvDict_Check(modules)) {
        ZvObject* m = ZvDict_GetItemWithError(modules, module_name.get());
        if (m) module = Ref::borrow(m);
        else if (ZvErr_Occurred()) return nullptr;
    }
    if (!module) {
        module = Ref::steal(ZvImport_Import(module_name.get()));
        if (!module) return nullptr;
    }
    // The name is looked up as a single attribute and is not split at dots.
    return ZvObject_GetAttr(module.get(), global_name.get());
}

ZvObject* unpickler_get_memo(ZvObject* o, void*) { return get_field(as_unpickler(o)->memo, "memo"); }

int unpickler_set_memo(ZvObject* o, ZvObject* value, void*) { return set_memo_field(&as_unpickler(o)->memo, value); }

ZvObject* unpickler_get_persload(ZvObject* o, void*) {
    return get_field(as_unpickler(o)->persistent_load_func, "persistent_load");
}

int unpickler_set_persload(ZvObject* o, ZvObject* value, void*) {
    return set_callable_field(&as_unpickler(o)->persistent_load_func, value,
                              "persistent_load must be a callable taking one argument");
}

// Reports the objects held directly so that the collector can find cycles. One arises when
// persistent_load is a method of a subclass: the bound method stored here refers back to this
// object. Marks, encoding and errors are plain memory and do not take part.
int unpickler_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    Unpickler* self = as_unpickler(o);
    ZvObject* fields[] = {self->readline_method, self->read_method,  self->memo,
                          reinterpret_cast<ZvObject*>(self->stack), self->persistent_load_func,
                          self->call_args,       self->last_string};
    for (ZvObject* p : fields)
        if (p)
            if (int r = visit(p, arg)) return r;
    return 0;
}

int unpickler_clear(ZvObject* o) {
    // Breaks cycles by dropping the references but keeps the empty stack object. The destructor
    // releases that later.
    unpickler_release(as_unpickler(o), false);
    return 0;
}

void unpickler_destroy(ZvObject* o) {
    // Taken off the collector's list first, so that a collection started by the releases below
    // does not visit a half-cleared record.
    ZvObject_GC_UnTrack(o);
    unpickler_release(as_unpickler(o), true);
    Zv_TYPE(o)->tp_free(o);
}

// The find_class entry is the default that the handlers reach through their call by name when a
// subclass does not override it.
ZvMethodEntry unpickler_methods[] = {
    {"load", unpickler_load, METH_NO_ARGS,
     "load() -> object. Load a pickle.\n"
     "\n"
     "Read a pickled object representation from the open file object given in\n"
     "the constructor, and return the reconstituted object hierarchy specified\n"
     "therein.\n"},
    {"find_class", unpickler_find_class, METH_POSITIONAL,
     "find_class(module_name, global_name) -> object.\n"
     "\n"
     "Return an object from a specified module, importing the module if\n"
     "necessary. Subclasses may override this method (e.g. to restrict\n"
     "unpickling of arbitrary classes and functions).\n"},
    {nullptr, nullptr, 0, nullptr},
};

ZvGetSetEntry unpickler_getset[] = {
    {"memo", unpickler_get_memo, unpickler_set_memo, nullptr, nullptr},
    {"persistent_load", unpickler_get_persload, unpickler_set_persload, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

ZvTypeInstance Unpickler_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_pickle.Unpickler",
    .tp_basicsize = sizeof(Unpickler),
    .tp_destroy = unpickler_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "Unpickler(file, *, encoding='ASCII', errors='strict')\n"
              "\n"
              "This takes a binary file for reading a pickle data stream.\n"
              "\n"
              "The protocol version of the pickle is detected automatically, so no\n"
              "proto argument is needed.\n"
              "\n"
              "The file-like object must have two methods, a read() method\n"
              "that takes an integer argument, and a readline() method that\n"
              "requires no arguments.  Both methods should return bytes.\n"
              "Thus file-like object can be a binary file object opened for\n"
              "reading, a BytesIO object, or any other custom object that\n"
              "meets this interface.\n"
              "\n"
              "Optional keyword arguments are encoding and errors, which are\n"
              "used to decode 8-bit string instances pickled by older versions.\n"
              "The encoding defaults to 'ASCII' and errors to 'strict'.\n"
              "\n"
              "The stream names the callables that rebuild its objects, and load()\n"
              "runs them: never unpickle data that comes from an untrusted source.\n",
    .tp_visit_refs = unpickler_traverse,
    .tp_clear_refs = unpickler_clear,
    .tp_method_entries = unpickler_methods,
    .tp_getset_entries = unpickler_getset,
    .tp_init = unpickler_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_GC_Del,
};

}  // namespace zv::pickle
