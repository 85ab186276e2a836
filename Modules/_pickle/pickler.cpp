// The Pickler type: writes graphs of objects as pickle streams of protocols 0 to 3 to any
// object with a write method, through a small output buffer.
#include <cstdio>
#include <cstring>

#include "pickle_module.hpp"

namespace zv::pickle {
namespace {

// A single piece longer than this skips the buffer and goes to write on its own; shorter pieces,
// such as opcodes with their counts, are gathered so that write is called less often.
constexpr Zv_ssize_t kWriteBufferSize = 256;
// Container depth at which fast mode starts to record addresses. The first 49 nested lists or
// dicts cost no bookkeeping, and a cycle is still caught, because it soon drives the depth past
// the limit.
constexpr int kFastNestingLimit = 50;
const char* const kWhere = " while pickling an object";

// The generic allocator hands the struct out zeroed, so its pointers are null until pickler_init
// fills them; dump, the memo functions and the writer use that to detect a missing initialiser
// call. The object pointers are owned, so a new one has to be added to both pickler_release and
// pickler_traverse.
struct Pickler {
    // Has to stay the first member, because as_pickler turns a ZvObject pointer into a Pickler
    // pointer by a plain cast.
    ZvObject ob_base;
    // The write attribute taken from the file, not the file itself. Null means that the
    // initialiser has not run or failed early.
    ZvObject* write_method;
    ZvObject* memo;  // id (int of the address) -> (memo index, object)
    // Null when there is no persistent_id; save_inner then skips the hook.
    ZvObject* persistent_id_func;
    // Slot for call_one, shared by the calls to write, persistent_id, the dispatch table's
    // reducers and __reduce_ex__, so that one argument tuple can serve them in turn.
    ZvObject* call_args;
    int protocol;
    // Set by the initialiser for protocols 1 and up, and picks binary opcodes over text lines.
    // Choices that came with a later protocol, such as TUPLE1 or NEWTRUE, test protocol instead.
    int bin;
    // Bytes waiting at the start of write_buffer: already part of the stream, but not yet passed
    // to write.
    Zv_ssize_t buffered_length;
    char* write_buffer;
    // Nonzero stops memo_put from recording objects, so an object reached twice is written twice
    // unless the memo already held it. Cycles then have to be caught through fast_nesting and
    // fast_memo.
    int fast;
    int fast_nesting;
    int fix_imports;
    // Used as a set: the keys are addresses of lists and dicts being saved at depth 50 or more,
    // the values are None. Created on first need.
    ZvObject* fast_memo;
};

inline Pickler* as_pickler(ZvObject* o) { return reinterpret_cast<Pickler*>(o); }

// ---- output ----

int not_initialised(Pickler* self) {
    // Names the type of the instance, so for a subclass that did not call the base initialiser the
    // message shows that subclass.
    ZvErr_Format(state.PicklingError, "Pickler.__init__() was not called by %s.__init__()",
                 Zv_TYPE(reinterpret_cast<ZvObject*>(self))->tp_name);
    return -1;
}

// Passes data (stolen) to write. The method is held for the call: the file's code may
// run the initialiser again.
int call_write(Pickler* self, ZvObject* data) {
    // A null here is a failed allocation in the caller with its exception already set, which lets
    // pickler_write pass a new bytes object without testing it.
    if (!data) return -1;
    if (!self->write_method) {
        Zv_DECREF(data);
        return not_initialised(self);
    }
    Ref write = Ref::borrow(self->write_method);
    // The value that write returns is not examined; only an exception counts as failure.
    Ref r = Ref::steal(call_one(&self->call_args, write.get(), data));
    return r ? 0 : -1;
}

// Hands the waiting bytes to write as a new bytes object. An empty buffer is a success and makes
// no call, so write does not see an empty flush.
int flush_buffer(Pickler* self) {
    if (self->buffered_length == 0) return 0;
    ZvObject* data = ZvBytes_FromStringAndSize(self->write_buffer, self->buffered_length);
    if (!data) return -1;
    // Reset before the call, since write may run code that uses this pickler again and would
    // otherwise send the same bytes twice. The data is already copied out; if write fails, these
    // bytes are not kept for another try.
    self->buffered_length = 0;
    return call_write(self, data);
}

int pickler_write(Pickler* self, const char* s, Zv_ssize_t n) {
    if (!self->write_buffer) {
        ZvErr_SetString(ZvExc_SystemError, "invalid write buffer");
        return -1;
    }
    // Flushes when the new piece would not fit behind the waiting bytes. With 250 bytes waiting, a
    // piece of 6 still fits and a piece of 7 causes a flush.
    if (self->buffered_length && self->buffered_length + n > kWriteBufferSize)
        if (flush_buffer(self) < 0) return -1;
    // A piece this long also met the flush condition above if anything was waiting, so the earlier
    // bytes go out before it and the stream keeps its order.
    if (n > kWriteBufferSize) {
        return call_write(self, ZvBytes_FromStringAndSize(s, n));
    }
    std::memcpy(self->write_buffer + self->buffered_length, s, static_cast<size_t>(n));
    self->buffered_length += n;
    return 0;
}

inline int write_op(Pickler* self, unsigned char op) {
    char c = static_cast<char>(op);
    return pickler_write(self, &c, 1);
}

// Little-endian: 300 is stored as 2C 01 00 00. Bits above the low 32 are dropped, so callers check
// the range first.
inline void put_u4(char* p, uint64_t v) {
    for (int i = 0; i < 4; i++) p[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// An opcode with a count or memo index n of at most 0xFFFFFFFF: the short opcode and one
// byte below 256, else the long opcode and four bytes. Returns the length written to buf.
inline int put_sized_op(char* buf, Opcode short_op, Opcode long_op, uint64_t n) {
    // 255 is the last value for the two-byte form; 256 gives the long opcode followed by 00 01 00
    // 00. The buffer needs room for five bytes.
    if (n < 256) {
        buf[0] = static_cast<char>(short_op);
        buf[1] = static_cast<char>(n);
        return 2;
    }
    buf[0] = static_cast<char>(long_op);
    put_u4(buf + 1, n);
    return 5;
}

// Declared early because the container functions call save for their items and save calls them
// back. A nonzero pers_save keeps persistent_id from being asked about obj itself.
int save(Pickler* self, ZvObject* obj, int pers_save);

// ---- memo ----

int memo_put(Pickler* self, ZvObject* obj) {
    // Success without a PUT: in fast mode the stream carries no index for obj, and later code must
    // not expect a memo entry.
    if (self->fast) return 0;
    if (!self->memo) return not_initialised(self);
    // The index is the number of entries before this one is added, so with an empty memo the first
    // object gets 0 and the next one 1.
    Zv_ssize_t index = ZvDict_Size(self->memo);
    Ref key = Ref::steal(ZvLong_FromVoidPtr(obj));
    if (!key) return -1;
    Ref idx = Ref::steal(ZvLong_FromSsize_t(index));
    if (!idx) return -1;
    Ref entry = Ref::steal(ZvTuple_New(2));
    if (!entry) return -1;
    ZvTuple_SET_ITEM(entry.get(), 0, idx.release());
    // The entry owns a reference to obj because the key is only its address. If obj were freed
    // while the memo lived, a new object could get the same address and be written as a GET of the
    // old one.
    Zv_INCREF(obj);
    ZvTuple_SET_ITEM(entry.get(), 1, obj);
    if (ZvDict_SetItem(self->memo, key.get(), entry.get()) < 0) return -1;
    char buf[32];
    int len;
    if (!self->bin) {
        len = std::snprintf(buf, sizeof buf, "%c%ld\n", PUT, static_cast<long>(index));
    } else if (static_cast<uint64_t>(index) <= 0xFFFFFFFFu) {
        len = put_sized_op(buf, BINPUT, LONG_BINPUT, static_cast<uint64_t>(index));
    } else {
        ZvErr_SetString(state.PicklingError, "memo id too large for LONG_BINPUT");
        return -1;
    }
    // PUT stores whatever is on top of the reader's stack, so memo_put has to be called right
    // after the opcodes that leave obj there.
    return pickler_write(self, buf, len);
}

// Writes the opcode that fetches an object already in the stream. key is the address as an int,
// the same key that memo_put builds.
int memo_get(Pickler* self, ZvObject* key) {
    if (!self->memo) return not_initialised(self);
    ZvObject* entry = ZvDict_GetItemWithError(self->memo, key);
    if (!entry) {
        if (!ZvErr_Occurred()) ZvErr_SetObject(ZvExc_KeyError, key);
        return -1;
    }
    // The shape of the entry is checked because script code can install its own dict through the
    // memo attribute.
    ZvObject* index_obj = ZvTuple_Check(entry) && ZvTuple_GET_SIZE(entry) > 0 ? ZvTuple_GET_ITEM(entry, 0) : nullptr;
    if (!index_obj || !ZvLong_Check(index_obj)) {
        ZvErr_SetString(state.PicklingError, "memo id must be an integer");
        return -1;
    }
    long index = ZvLong_AsLong(index_obj);
    if (index == -1 && ZvErr_Occurred()) return -1;
    char buf[32];
    int len;
    if (!self->bin) {
        len = std::snprintf(buf, sizeof buf, "%c%ld\n", GET, index);
    } else if (index >= 0 && static_cast<unsigned long>(index) <= 0xFFFFFFFFul) {
        len = put_sized_op(buf, BINGET, LONG_BINGET, static_cast<uint64_t>(index));
    } else {
        ZvErr_SetString(state.PicklingError, "memo id too large for LONG_BINGET");
        return -1;
    }
    return pickler_write(self, buf, len);
}

// 1 when the memo holds obj (the key is then in *key), 0 when not, -1 on failure.
int memo_lookup(Pickler* self, ZvObject* obj, Ref* key) {
    if (!self->memo) return not_initialised(self);
    *key = Ref::steal(ZvLong_FromVoidPtr(obj));
    if (!*key) return -1;
    ZvObject* entry = ZvDict_GetItemWithError(self->memo, key->get());
    if (entry) return 1;
    // The lookup returns null both for a missing key and for a failure; only the pending exception
    // tells them apart.
    return ZvErr_Occurred() ? -1 : 0;
}

// ---- fast mode ----

int fast_save_enter(Pickler* self, ZvObject* obj) {
    // Returns 1 on success and 0 on failure, unlike the 0 and -1 used elsewhere. For a list that
    // holds itself, level 50 records its address and level 51 finds it there and raises
    // ValueError.
    if (++self->fast_nesting >= kFastNestingLimit) {
        if (!self->fast_memo && !(self->fast_memo = ZvDict_New())) {
            self->fast_nesting = -1;
            return 0;
        }
        Ref key = Ref::steal(ZvLong_FromVoidPtr(obj));
        if (!key) {
            self->fast_nesting = -1;
            return 0;
        }
        ZvObject* hit = ZvDict_GetItemWithError(self->fast_memo, key.get());
        if (hit) {
            ZvErr_Format(ZvExc_ValueError,
                         "fast mode: can't pickle cyclic objects including object type %.200s at %p",
                         Zv_TYPE(obj)->tp_name, static_cast<void*>(obj));
            self->fast_nesting = -1;
            return 0;
        }
        if (ZvErr_Occurred() || ZvDict_SetItem(self->fast_memo, key.get(), Zv_None) < 0) {
            self->fast_nesting = -1;
            return 0;
        }
    }
    return 1;
}

int fast_save_leave(Pickler* self, ZvObject* obj) {
    // Tests the depth before lowering it, which is the value fast_save_enter saw after raising it,
    // so both use the same levels. Removing the address lets the same container appear again
    // beside this one, where it is no cycle.
    if (self->fast_nesting-- >= kFastNestingLimit) {
        Ref key = Ref::steal(ZvLong_FromVoidPtr(obj));
        if (!key) return 0;
        if (!self->fast_memo || ZvDict_DelItem(self->fast_memo, key.get()) < 0) return 0;
    }
    return 1;
}

// ---- scalars ----

int save_none(Pickler* self) { return write_op(self, NONE); }

int save_bool(Pickler* self, ZvObject* obj) {
    bool v = obj == Zv_True;
    // The two-digit INT lines stand for the booleans in the older protocols. The int 1 does not
    // clash with them, since save_long writes it as L1L or as BININT1.
    if (self->protocol < 2) return pickler_write(self, v ? "I01\n" : "I00\n", 4);
    return write_op(self, v ? NEWTRUE : NEWFALSE);
}

int save_long(Pickler* self, ZvObject* obj) {
    long x = ZvLong_AsLong(obj);
    // -1 is both a valid value and the failure mark, so only a pending exception sends the code to
    // the large-number part.
    if (!(x == -1 && ZvErr_Occurred())) {
        char buf[32];
        int len;
        // This range is what four signed bytes can hold. A value outside it that still fits a long
        // goes out as a decimal LONG line, even in the binary protocols.
        if (self->bin && x >= -2147483648L && x <= 2147483647L) {
            unsigned long u = static_cast<unsigned long>(x);
            buf[1] = static_cast<char>(u & 0xFF);
            buf[2] = static_cast<char>((u >> 8) & 0xFF);
            buf[3] = static_cast<char>((u >> 16) & 0xFF);
            buf[4] = static_cast<char>((u >> 24) & 0xFF);
            // Picks the shortest form by its zero high bytes: 255 becomes BININT1 FF, 300 becomes
            // BININT2 2C 01, and 65536 needs BININT. A negative number has its top byte set, so -1
            // is BININT with four FF bytes.
            if (buf[3] == 0 && buf[4] == 0) {
                if (buf[2] == 0) {
                    buf[0] = static_cast<char>(BININT1);
                    len = 2;
                } else {
                    buf[0] = static_cast<char>(BININT2);
                    len = 3;
                }
            } else {
                buf[0] = static_cast<char>(BININT);
                len = 5;
            }
        } else {
            len = std::snprintf(buf, sizeof buf, "%c%ldL\n", LONG, x);
        }
        return pickler_write(self, buf, len);
    }
    // Only a value too large for a long goes on from here; another failure is passed to the
    // caller. The exception has to be cleared before the calls below.
    if (!ZvErr_ExceptionMatches(ZvExc_OverflowError)) return -1;
    ZvErr_Clear();

    if (self->protocol < 2) {
        // Protocols 0 and 1 have no counted form for large ints, so the decimal digits go between
        // the LONG opcode and a closing L and newline.
        Ref repr = Ref::steal(ZvObject_Repr(obj));
        if (!repr) return -1;
        Ref text = Ref::steal(ZvUnicode_AsASCIIString(repr.get()));
        if (!text) return -1;
        if (write_op(self, LONG) < 0) return -1;
        if (pickler_write(self, ZvBytes_AS_STRING(text.get()), ZvBytes_GET_SIZE(text.get())) < 0) return -1;
        return pickler_write(self, "L\n", 2);
    }
    size_t nbits = _ZvLong_NumBits(obj);
    if (nbits == static_cast<size_t>(-1) && ZvErr_Occurred()) return -1;
    // One byte more than the whole bytes of the magnitude, so there is room for the sign bit.
    // 2**64 has 65 bits and gets 65 / 8 + 1 = 9 bytes; 2**71 has 72 bits and gets 10.
    size_t nbytes = nbits / 8 + 1;
    // LONG4 carries a signed four-byte count, so the length has to stay within the positive range
    // of that type.
    if (nbytes > 2147483647u) {
        ZvErr_SetString(ZvExc_OverflowError, "long too large to pickle");
        return -1;
    }
    // The opcode and the count go in front of the bytes, in one buffer.
    Ref repr = Ref::steal(ZvBytes_FromStringAndSize(nullptr, static_cast<Zv_ssize_t>(nbytes) + 5));
    if (!repr) return -1;
    // The number starts at offset 5, behind room for the longest header. It is stored as
    // little-endian two's complement, which the last two arguments of the next call select.
    unsigned char* p = reinterpret_cast<unsigned char*>(ZvBytes_AS_STRING(repr.get())) + 5;
    if (_ZvLong_AsByteArray(reinterpret_cast<ZvLongInstance*>(obj), p, nbytes, 1, 1) < 0) return -1;
    int sign = _ZvLong_Sign(obj);
    // A negative number may end in an FF byte that only repeats the sign. -(2**71) fills 10 bytes
    // ending in 80 FF; the 80 already has its sign bit set, so the FF is dropped and 9 remain.
    if (sign < 0 && nbytes > 1 && p[nbytes - 1] == 0xFF && (p[nbytes - 2] & 0x80) != 0) nbytes--;
    char* head;
    Zv_ssize_t headlen;
    char* base = ZvBytes_AS_STRING(repr.get());
    // The short header is two bytes and starts at offset 3, the long one is five and starts at 0.
    // Either way it ends right before the number, so one write sends both.
    if (nbytes < 256) {
        head = base + 3;
        head[0] = static_cast<char>(LONG1);
        head[1] = static_cast<char>(nbytes);
        headlen = 2;
    } else {
        head = base;
        head[0] = static_cast<char>(LONG4);
        put_u4(head + 1, nbytes);
        headlen = 5;
    }
    return pickler_write(self, head, headlen + static_cast<Zv_ssize_t>(nbytes));
}

int save_float(Pickler* self, ZvObject* obj) {
    double x = ZvFloat_AS_DOUBLE(obj);
    if (self->bin) {
        unsigned char buf[9];
        buf[0] = BINFLOAT;
        // The zero asks for big-endian order, which BINFLOAT uses, unlike the little-endian counts
        // and ints of the other opcodes.
        if (_ZvFloat_Pack8(x, buf + 1, 0) < 0) return -1;
        return pickler_write(self, reinterpret_cast<char*>(buf), 9);
    }
    // 17 significant digits are enough to read any finite double back unchanged.
    char* text = ZvOS_double_to_string(x, 'g', 17, 0, nullptr);
    if (!text) {
        ZvErr_NoMemory();
        return -1;
    }
    // The steps are chained through r instead of returning early, so that text is freed on failure
    // as well.
    int r = write_op(self, FLOAT);
    if (r == 0) r = pickler_write(self, text, static_cast<Zv_ssize_t>(std::strlen(text)));
    if (r == 0) r = pickler_write(self, "\n", 1);
    ZvMem_Free(text);
    return r;
}

// ---- reduction ----

int save_reduce(Pickler* self, ZvObject* args, ZvObject* obj);

int save_bytes(Pickler* self, ZvObject* obj) {
    Zv_ssize_t size = ZvBytes_GET_SIZE(obj);
    if (self->protocol < 3) {
        // Older protocols have no bytes opcode: bytes(list of the byte values).
        Ref list = Ref::steal(ZvList_New(size));
        if (!list) return -1;
        const unsigned char* d = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(obj));
        for (Zv_ssize_t i = 0; i < size; i++) {
            ZvObject* v = ZvLong_FromLong(d[i]);
            if (!v) return -1;
            ZvList_SET_ITEM(list.get(), i, v);
        }
        // The pair (bytes, (list,)) has the shape of a __reduce__ result. b"ab" is thus written as
        // a call of bytes with [97, 98], and save_reduce also makes the memo entry for obj.
        Ref reduce = Ref::steal(Zv_BuildValue("(O(O))", reinterpret_cast<ZvObject*>(&ZvBytes_Type), list.get()));
        if (!reduce) return -1;
        return save_reduce(self, reduce.get(), obj);
    }
    char head[5];
    int len;
    if (static_cast<uint64_t>(size) <= 0xFFFFFFFFu) {
        len = put_sized_op(head, SHORT_BINBYTES, BINBYTES, static_cast<uint64_t>(size));
    } else {
        ZvErr_SetString(ZvExc_OverflowError, "cannot serialize a bytes object larger than 4 GiB");
        return -1;
    }
    if (pickler_write(self, head, len) < 0) return -1;
    if (pickler_write(self, ZvBytes_AS_STRING(obj), size) < 0) return -1;
    return memo_put(self, obj);
}

// The protocol-0 text of a str: raw-unicode-escape with backslash and newline escaped too.
ZvObject* raw_unicode_escape(const ZvCodeUnit* s, Zv_ssize_t size) {
    static const char hex[] = "0123456789abcdef";
    // The largest size for which size * 6 still fits a signed 64-bit length.
    if (size > static_cast<Zv_ssize_t>(0x1555555555555555LL)) return ZvErr_NoMemory();
    Ref repr = Ref::steal(ZvBytes_FromStringAndSize(nullptr, size * 6));
    if (!repr) return nullptr;
    if (size == 0) return repr.release();
    char* p = ZvBytes_AS_STRING(repr.get());
    char* q = p;
    for (Zv_ssize_t i = 0; i < size; i++) {
        uint32_t ch = s[i];
        if (ch >= 0xD800 && ch <= 0xDBFF && i + 1 < size && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            uint32_t cp = ((ch - 0xD800) << 10) + (s[i + 1] - 0xDC00u) + 0x10000;
            i++;
            *q++ = '\\';
            *q++ = 'U';
            for (int shift = 28; shift >= 0; shift -= 4) *q++ = hex[(cp >> shift) & 0xF];
        } else if (ch >= 256 || ch == '\\' || ch == '\n') {
            *q++ = '\\';
            *q++ = 'u';
            for (int shift = 12; shift >= 0; shift -= 4) *q++ = hex[(ch >> shift) & 0xF];
        } else {
            *q++ = static_cast<char>(ch);
        }
    }
    ZvObject* r = repr.release();
    // Cuts the worst-case buffer down to the bytes actually written.
    if (_ZvBytes_Resize(&r, q - p) < 0) return nullptr;
    return r;
}

int save_unicode(Pickler* self, ZvObject* obj) {
    if (self->bin) {
        Ref encoded = Ref::steal(ZvUnicodeUCS2_AsUTF8String(obj));
        if (!encoded) return -1;
        // The count is in UTF-8 bytes, not in characters, so it has to be taken after encoding.
        Zv_ssize_t size = ZvBytes_GET_SIZE(encoded.get());
        if (static_cast<uint64_t>(size) > 0xFFFFFFFFu) {
            ZvErr_SetString(ZvExc_OverflowError, "cannot serialize a string larger than 4 GiB");
            return -1;
        }
        char head[5];
        head[0] = static_cast<char>(BINUNICODE);
        put_u4(head + 1, static_cast<uint64_t>(size));
        if (pickler_write(self, head, 5) < 0) return -1;
        if (pickler_write(self, ZvBytes_AS_STRING(encoded.get()), size) < 0) return -1;
    } else {
        Ref encoded = Ref::steal(raw_unicode_escape(ZvUnicode_AS_UNICODE(obj), ZvUnicode_GET_SIZE(obj)));
        if (!encoded) return -1;
        if (write_op(self, UNICODE) < 0) return -1;
        if (pickler_write(self, ZvBytes_AS_STRING(encoded.get()), ZvBytes_GET_SIZE(encoded.get())) < 0) return -1;
        if (pickler_write(self, "\n", 1) < 0) return -1;
    }
    return memo_put(self, obj);
}

int save_tuple(Pickler* self, ZvObject* obj) {
    Zv_ssize_t len = ZvTuple_GET_SIZE(obj);
    // The empty tuple returns before any memo work, so it has no memo entry and is written in full
    // each time. The text form is MARK followed by TUPLE.
    if (len == 0) {
        if (self->protocol == 0) return pickler_write(self, "(t", 2);
        return write_op(self, EMPTY_TUPLE);
    }
    // A tuple cannot get its memo entry before its items, as a list does, because the reader can
    // build it only once they are all on the stack. That is why the memo is asked again after the
    // items.
    Ref key = Ref::steal(ZvLong_FromVoidPtr(obj));
    if (!key) return -1;
    // Saving the items may memoise the tuple itself, when it is reached through them.
    auto memoised = [&]() -> int {
        if (!self->memo) return not_initialised(self);
        ZvObject* entry = ZvDict_GetItemWithError(self->memo, key.get());
        if (entry) return 1;
        return ZvErr_Occurred() ? -1 : 0;
    };
    // Up to three items need no MARK from protocol 2 on, since the opcode itself gives the length.
    if (len <= 3 && self->protocol >= 2) {
        for (Zv_ssize_t i = 0; i < len; i++)
            if (save(self, ZvTuple_GET_ITEM(obj, i), 0) < 0) return -1;
        int hit = memoised();
        if (hit < 0) return -1;
        // Happens for a cycle such as t = ([t],): saving the inner list reaches t again, writes it
        // whole and memoises it. The outer copy of the items is then popped and the finished tuple
        // fetched, so the reader ends up with one tuple.
        if (hit) {
            for (Zv_ssize_t i = 0; i < len; i++)
                if (write_op(self, POP) < 0) return -1;
            return memo_get(self, key.get());
        }
        // Indexed by length; entry 0 is a filler, as the empty tuple has already returned.
        static const unsigned char ops[] = {0, TUPLE1, TUPLE2, TUPLE3};
        if (write_op(self, ops[len]) < 0) return -1;
        return memo_put(self, obj);
    }
    if (write_op(self, MARK) < 0) return -1;
    for (Zv_ssize_t i = 0; i < len; i++)
        if (save(self, ZvTuple_GET_ITEM(obj, i), 0) < 0) return -1;
    int hit = memoised();
    if (hit < 0) return -1;
    if (hit) {
        // POP_MARK drops the items and the mark in one step. Protocol 0 does it with single POPs,
        // one for each item and one more for the mark.
        if (self->bin) {
            if (write_op(self, POP_MARK) < 0) return -1;
        } else {
            for (Zv_ssize_t i = 0; i <= len; i++)
                if (write_op(self, POP) < 0) return -1;
        }
        return memo_get(self, key.get());
    }
    if (write_op(self, TUPLE) < 0) return -1;
    return memo_put(self, obj);
}

// Items of an iterator as APPEND or MARK ... APPENDS batches.
int batch_list(Pickler* self, ZvObject* iter) {
    // Protocol 0 has no APPENDS, so each item gets its own APPEND.
    if (self->protocol == 0) {
        for (;;) {
            Ref item = Ref::steal(ZvIter_Next(iter));
            if (!item) return ZvErr_Occurred() ? -1 : 0;
            if (save(self, item.get(), 0) < 0) return -1;
            if (write_op(self, APPEND) < 0) return -1;
        }
    }
    int n;
    do {
        Ref first = Ref::steal(ZvIter_Next(iter));
        if (!first) return ZvErr_Occurred() ? -1 : 0;
        // Reads a second item before writing anything, so that a lone item can go out with a plain
        // APPEND and no MARK.
        Ref item = Ref::steal(ZvIter_Next(iter));
        if (!item) {
            if (ZvErr_Occurred()) return -1;
            if (save(self, first.get(), 0) < 0) return -1;
            return write_op(self, APPEND);
        }
        if (write_op(self, MARK) < 0) return -1;
        if (save(self, first.get(), 0) < 0) return -1;
        n = 1;
        while (item) {
            if (save(self, item.get(), 0) < 0) return -1;
            // Stops before fetching another item, so none is lost between batches. Exactly 1000
            // items make one batch, and the next round finds the iterator empty; with 1001, the
            // last goes out with a single APPEND.
            if (++n == kBatchSize) break;
            item = Ref::steal(ZvIter_Next(iter));
        }
        // The loop also ends when the iterator raises, and that must not be closed with APPENDS as
        // if the items were complete.
        if (ZvErr_Occurred()) return -1;
        if (write_op(self, APPENDS) < 0) return -1;
    } while (n == kBatchSize);
    return 0;
}

// The frame of save_list and save_dict: the fast-mode guard around the empty container
// (its binary opcode, or the two-byte text form), its memo entry, then the items.
template <class Items>
int save_container(Pickler* self, ZvObject* obj, Opcode empty, const char* text, Items save_items) {
    // A failed enter returns without fast_save_leave; the two are paired only after a successful
    // enter.
    if (self->fast && !fast_save_enter(self, obj)) return -1;
    int r = -1;
    do {
        if (self->bin) {
            if (write_op(self, empty) < 0) break;
        } else if (pickler_write(self, text, 2) < 0) {
            break;
        }
        // The memo entry comes before the items so that a container can hold itself. For a = [a]
        // the stream has EMPTY_LIST, BINPUT 0, BINGET 0, APPEND.
        if (memo_put(self, obj) < 0) break;
        if (save_items() < 0) break;
        r = 0;
    } while (false);
    // Runs after a failed save too, so that the depth and the recorded address are undone; a
    // failure here also turns a success into an error.
    if (self->fast && !fast_save_leave(self, obj)) r = -1;
    return r;
}

// The text form is MARK and LIST with nothing between them, which makes an empty list for the
// items to be appended to.
int save_list(Pickler* self, ZvObject* obj) {
    return save_container(self, obj, EMPTY_LIST, "(l", [&]() -> int {
        if (ZvList_GET_SIZE(obj) == 0) return 0;
        Ref iter = Ref::steal(ZvObject_GetIter(obj));
        if (!iter) return -1;
        return batch_list(self, iter.get());
    });
}

// Key, value pairs from an items iterator as SETITEM or MARK ... SETITEMS batches.
int batch_dict(Pickler* self, ZvObject* iter) {
    // Returns 1 with a pair, 0 at the end and -1 on failure. The shape is checked because
    // save_reduce passes in iterators that come from a class's own __reduce__.
    auto next_pair = [&](Ref* pair) -> int {
        *pair = Ref::steal(ZvIter_Next(iter));
        if (!*pair) return ZvErr_Occurred() ? -1 : 0;
        if (!ZvTuple_Check(pair->get()) || ZvTuple_GET_SIZE(pair->get()) != 2) {
            ZvErr_SetString(ZvExc_TypeError, "dict items iterator must return 2-tuples");
            return -1;
        }
        return 1;
    };
    // The key goes first and the value second, the order in which SETITEM and SETITEMS take them
    // from the stack.
    auto save_pair = [&](ZvObject* pair) -> int {
        if (save(self, ZvTuple_GET_ITEM(pair, 0), 0) < 0) return -1;
        return save(self, ZvTuple_GET_ITEM(pair, 1), 0);
    };
    if (self->protocol == 0) {
        for (;;) {
            Ref pair;
            int got = next_pair(&pair);
            if (got <= 0) return got;
            if (save_pair(pair.get()) < 0) return -1;
            if (write_op(self, SETITEM) < 0) return -1;
        }
    }
    int n;
    do {
        Ref first, pair;
        int got = next_pair(&first);
        if (got <= 0) return got;
        got = next_pair(&pair);
        if (got < 0) return -1;
        // One pair alone needs no MARK. As in batch_list, the second pair is read ahead to find
        // this out.
        if (got == 0) {
            if (save_pair(first.get()) < 0) return -1;
            return write_op(self, SETITEM);
        }
        if (write_op(self, MARK) < 0) return -1;
        if (save_pair(first.get()) < 0) return -1;
        n = 1;
        while (got > 0) {
            if (save_pair(pair.get()) < 0) return -1;
            if (++n == kBatchSize) break;
            got = next_pair(&pair);
            if (got < 0) return -1;
        }
        if (write_op(self, SETITEMS) < 0) return -1;
    } while (n == kBatchSize);
    return 0;
}

// An exact dict, walked in place.
int batch_dict_exact(Pickler* self, ZvObject* obj) {
    // Remembered at the start, since saving a key or a value can run code that changes the dict
    // while it is being walked.
    Zv_ssize_t dict_size = ZvDict_Size(obj);
    Zv_ssize_t pos = 0;
    ZvObject *k, *v;
    if (dict_size == 1) {
        if (!ZvDict_Next(obj, &pos, &k, &v)) return 0;
        Ref key = Ref::borrow(k), value = Ref::borrow(v);
        if (save(self, key.get(), 0) < 0) return -1;
        if (save(self, value.get(), 0) < 0) return -1;
        return write_op(self, SETITEM);
    }
    int n;
    // 2500 pairs go out as 1000, 1000 and 500. After exactly 1000 the loop runs once more and
    // writes MARK and SETITEMS with nothing between them, which sets no items.
    do {
        n = 0;
        if (write_op(self, MARK) < 0) return -1;
        while (ZvDict_Next(obj, &pos, &k, &v)) {
            // Saving runs code that may take the pair out of the dict.
            Ref key = Ref::borrow(k), value = Ref::borrow(v);
            if (save(self, key.get(), 0) < 0) return -1;
            if (save(self, value.get(), 0) < 0) return -1;
            if (++n == kBatchSize) break;
        }
        if (write_op(self, SETITEMS) < 0) return -1;
        // Compared once per batch, after its SETITEMS, so a size change raises with the pairs of
        // that batch already written.
        if (ZvDict_Size(obj) != dict_size) {
            ZvErr_SetString(ZvExc_RuntimeError, "dictionary changed size during iteration");
            return -1;
        }
    } while (n == kBatchSize);
    return 0;
}

int save_dict(Pickler* self, ZvObject* obj) {
    return save_container(self, obj, EMPTY_DICT, "(d", [&]() -> int {
        // An empty dict is complete with its opcode and memo entry; batch_dict_exact would add an
        // empty batch to it.
        if (ZvDict_Size(obj) == 0) return 0;
        if (self->bin) {
            if (enter_recursive_call(kWhere)) return -1;
            int r = batch_dict_exact(self, obj);
            leave_recursive_call();
            return r;
        }
        // The text protocol goes through the items iterator instead of walking the dict in place,
        // so both dict batchers must keep to the same key and value order.
        Ref items = Ref::steal(ZvObject_CallMethod(obj, "items", "()"));
        if (!items) return -1;
        Ref iter = Ref::steal(ZvObject_GetIter(items.get()));
        if (!iter) return -1;
        return batch_dict(self, iter.get());
    });
}

// ---- globals ----

// The name of the module that holds obj under name: its __module__, else a search of
// sys.modules, else "__main__".
ZvObject* whichmodule(ZvObject* obj, ZvObject* name) {
    ZvObject* module_name = ZvObject_GetAttr(obj, state.str_module);
    if (module_name) {
        // Any value other than None is returned as it is, even one that is not a str; save_global
        // checks the type before it writes the name.
        if (module_name != Zv_None) return module_name;
        Zv_DECREF(module_name);
    } else {
        if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return nullptr;
        ZvErr_Clear();
    }
    ZvObject* modules = ZvSys_GetObject("modules");
    if (modules && ZvDict_Check(modules)) {
        // A copy of the items, because asking a module for an attribute can run code that imports
        // modules and so changes sys.modules during the search.
        Ref snapshot = Ref::steal(ZvDict_Items(modules));
        if (!snapshot) return nullptr;
        for (Zv_ssize_t i = 0; i < ZvList_GET_SIZE(snapshot.get()); i++) {
            ZvObject* pair = ZvList_GET_ITEM(snapshot.get(), i);
            ZvObject* key = ZvTuple_GET_ITEM(pair, 0);
            ZvObject* module = ZvTuple_GET_ITEM(pair, 1);
            // Skipped because "__main__" is the answer of last resort: if another module also
            // holds the object, that name is preferred.
            if (ZvUnicode_Check(key) && ZvUnicode_CompareWithASCIIString(key, "__main__") == 0) continue;
            if (module == Zv_None) continue;
            Ref found = Ref::steal(ZvObject_GetAttr(module, name));
            if (!found) {
                if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return nullptr;
                ZvErr_Clear();
                continue;
            }
            if (found.get() == obj) {
                Zv_INCREF(key);
                return key;
            }
        }
    }
    // Also returned when the object was found nowhere; the import and identity checks in
    // save_global then decide whether it really is there.
    Zv_INCREF(state.str_main);
    return state.str_main;
}

// Looks (module, name) up in a name table; a hit replaces both. 0, or -1.
int map_name(ZvObject* table, const char* what, Ref* module, Ref* name) {
    Ref key = Ref::steal(ZvTuple_Pack(2, module->get(), name->get()));
    if (!key) return -1;
    ZvObject* item = ZvDict_GetItemWithError(table, key.get());
    // A name without an entry is no error: module and name stay as they were.
    if (!item) return ZvErr_Occurred() ? -1 : 0;
    if (!ZvTuple_Check(item) || ZvTuple_GET_SIZE(item) != 2) {
        ZvErr_Format(ZvExc_RuntimeError, "_compat_pickle.%s values should be 2-tuples, not %.200s", what,
                     Zv_TYPE(item)->tp_name);
        return -1;
    }
    ZvObject* m = ZvTuple_GET_ITEM(item, 0);
    ZvObject* n = ZvTuple_GET_ITEM(item, 1);
    if (!ZvUnicode_Check(m) || !ZvUnicode_Check(n)) {
        ZvErr_Format(ZvExc_RuntimeError, "_compat_pickle.%s values should be pairs of str, not (%.200s, %.200s)",
                     what, Zv_TYPE(m)->tp_name, Zv_TYPE(n)->tp_name);
        return -1;
    }
    *module = Ref::borrow(m);
    *name = Ref::borrow(n);
    return 0;
}

// Same contract as map_name, but keyed by the module name alone; it replaces only the module.
int map_module(ZvObject* table, const char* what, Ref* module) {
    ZvObject* item = ZvDict_GetItemWithError(table, module->get());
    if (!item) return ZvErr_Occurred() ? -1 : 0;
    if (!ZvUnicode_Check(item)) {
        ZvErr_Format(ZvExc_RuntimeError, "_compat_pickle.%s values should be strings, not %.200s", what,
                     Zv_TYPE(item)->tp_name);
        return -1;
    }
    *module = Ref::borrow(item);
    return 0;
}

// Writes one newline-terminated line of the GLOBAL opcode. Before protocol 3 the line is ASCII, so
// a name with other letters raises PicklingError there and works from protocol 3 on.
int write_identifier(Pickler* self, ZvObject* text, const char* kind) {
    Ref encoded = Ref::steal(self->protocol >= 3 ? ZvUnicode_AsUTF8String(text) : ZvUnicode_AsASCIIString(text));
    if (!encoded) {
        if (ZvErr_ExceptionMatches(ZvExc_UnicodeEncodeError)) {
            ZvErr_Clear();
            ZvErr_Format(state.PicklingError, "can't pickle %s identifier '%S' using pickle protocol %i", kind, text,
                         self->protocol);
        }
        return -1;
    }
    if (pickler_write(self, ZvBytes_AS_STRING(encoded.get()), ZvBytes_GET_SIZE(encoded.get())) < 0) return -1;
    return pickler_write(self, "\n", 1);
}

int save_global(Pickler* self, ZvObject* obj, ZvObject* given_name) {
    Ref name;
    if (given_name) {
        name = Ref::borrow(given_name);
    } else {
        name = Ref::steal(ZvObject_GetAttr(obj, state.str_name));
        if (!name) return -1;
    }
    Ref module_name = Ref::steal(whichmodule(obj, name.get()));
    if (!module_name) return -1;

    // Import, attribute lookup and identity check together repeat what a reader does with the
    // name. Any exception from the first two is replaced by a PicklingError that names the object.
    Ref module = Ref::steal(ZvImport_Import(module_name.get()));
    if (!module) {
        ZvErr_Clear();
        ZvErr_Format(state.PicklingError, "Can't pickle %R: import of module %R failed", obj, module_name.get());
        return -1;
    }
    Ref found = Ref::steal(ZvObject_GetAttr(module.get(), name.get()));
    if (!found) {
        ZvErr_Clear();
        ZvErr_Format(state.PicklingError, "Can't pickle %R: attribute lookup %S.%S failed", obj, module_name.get(),
                     name.get());
        return -1;
    }
    // The reader gets whatever the name holds, so a function replaced by a wrapper of the same
    // name must be refused, or another object would come back.
    if (found.get() != obj) {
        ZvErr_Format(state.PicklingError, "Can't pickle %R: it's not the same object as %S.%S", obj, module_name.get(),
                     name.get());
        return -1;
    }

    if (self->protocol >= 2) {
        // The shared key holds the pair for this lookup only, unless a key's __eq__ kept it:
        // then that tuple keeps its items and the next lookup gets a new one.
        ZvObject* key = state.two_tuple;
        Zv_INCREF(module_name.get());
        ZvTuple_SET_ITEM(key, 0, module_name.get());
        Zv_INCREF(name.get());
        ZvTuple_SET_ITEM(key, 1, name.get());
        Ref code_ref = Ref::borrow(ZvDict_GetItemWithError(state.extension_registry, key));
        // The key is emptied before the lookup's result is looked at, so it is also restored when
        // the lookup failed. The two decrements undo the increments above, as setting a slot to
        // null releases nothing.
        if (Zv_REFCNT(key) == 1) {
            ZvTuple_SET_ITEM(key, 0, nullptr);
            ZvTuple_SET_ITEM(key, 1, nullptr);
            Zv_DECREF(module_name.get());
            Zv_DECREF(name.get());
        } else {
            ZvObject* fresh = ZvTuple_New(2);
            if (!fresh) return -1;
            // Untracked like the tuple it replaces, as the shared key must not be known to the
            // collector.
            ZvObject_GC_UnTrack(fresh);
            state.two_tuple = fresh;
            Zv_DECREF(key);
        }
        ZvObject* code_obj = code_ref.get();
        if (code_obj) {
            if (!ZvLong_Check(code_obj)) {
                ZvErr_Format(state.PicklingError, "Can't pickle %R: extension code %R isn't an integer", obj,
                             code_obj);
                return -1;
            }
            long code = ZvLong_AsLong(code_obj);
            if (code == -1 && ZvErr_Occurred()) return -1;
            // Codes start at 1, and the upper limit keeps EXT4's four bytes positive when read as
            // a signed number.
            if (code <= 0 || code > 0x7FFFFFFFL) {
                ZvErr_Format(state.PicklingError, "Can't pickle %R: extension code %ld is out of range", obj, code);
                return -1;
            }
            char buf[5];
            int len;
            // The shortest opcode that holds the code: 200 gives EXT1 C8, 300 gives EXT2 2C 01,
            // and 65536 gives EXT4 00 00 01 00.
            if (code <= 0xFF) {
                buf[0] = static_cast<char>(EXT1);
                buf[1] = static_cast<char>(code);
                len = 2;
            } else if (code <= 0xFFFF) {
                buf[0] = static_cast<char>(EXT2);
                buf[1] = static_cast<char>(code & 0xFF);
                buf[2] = static_cast<char>((code >> 8) & 0xFF);
                len = 3;
            } else {
                buf[0] = static_cast<char>(EXT4);
                put_u4(buf + 1, static_cast<uint64_t>(code));
                len = 5;
            }
            // Returns without a memo entry, so a second use of the same object writes the
            // extension code again.
            return pickler_write(self, buf, len);
        }
        if (ZvErr_Occurred()) return -1;
    }

    if (write_op(self, GLOBAL) < 0) return -1;
    // The names are mapped only now, because the import and identity checks above need the current
    // ones. The module table is asked with the result of the name table: if that turned (m, f)
    // into (x, g), the key is x.
    if (self->fix_imports) {
        if (map_name(state.name_mapping_3to2, "REVERSE_NAME_MAPPING", &module_name, &name) < 0) return -1;
        if (map_module(state.import_mapping_3to2, "REVERSE_IMPORT_MAPPING", &module_name) < 0) return -1;
    }
    // Neither __module__ nor __name__ has to be a str, and the line writer below needs one.
    if (!ZvUnicode_Check(module_name.get()) || !ZvUnicode_Check(name.get())) {
        ZvErr_Format(state.PicklingError, "Can't pickle %R: its module and name must be str", obj);
        return -1;
    }
    if (write_identifier(self, module_name.get(), "module") < 0) return -1;
    if (write_identifier(self, name.get(), "global") < 0) return -1;
    return memo_put(self, obj);
}

// ---- persistent ids ----

// 1 when obj went out as a persistent id, 0 when it is to be written normally, -1.
int save_pers(Pickler* self, ZvObject* obj) {
    // call_one takes over a reference to its argument, while obj is only lent to this function.
    Zv_INCREF(obj);
    Ref pid = Ref::steal(call_one(&self->call_args, self->persistent_id_func, obj));
    if (!pid) return -1;
    if (pid.get() == Zv_None) return 0;
    if (self->bin) {
        // The 1 keeps persistent_id from being asked about the id it has just returned, which
        // could go on without end. Parts inside a tuple id are saved with 0 and do go through the
        // hook.
        if (save(self, pid.get(), 1) < 0) return -1;
        if (write_op(self, BINPERSID) < 0) return -1;
        return 1;
    }
    // The text opcode has no object on the stack to refer to, so the id is turned into a str and
    // written as a line.
    Ref text = Ref::steal(ZvObject_Str(pid.get()));
    if (!text) return -1;
    Ref encoded = Ref::steal(ZvUnicode_AsUTF8String(text.get()));
    if (!encoded) return -1;
    if (write_op(self, PERSID) < 0) return -1;
    if (pickler_write(self, ZvBytes_AS_STRING(encoded.get()), ZvBytes_GET_SIZE(encoded.get())) < 0) return -1;
    if (pickler_write(self, "\n", 1) < 0) return -1;
    return 1;
}

// ---- the reduce protocol ----

bool is_iterator(ZvObject* o) {
    ZvUnaryFn next = Zv_TYPE(o)->tp_next;
    return next && next != &_ZvObject_NextNotImplemented;
}

// args is (callable, arguments, state, list items, dict items), of which the last three may be
// missing or None. The elements are borrowed from it, so the caller has to hold args until this
// returns.
int save_reduce(Pickler* self, ZvObject* args, ZvObject* obj) {
    Zv_ssize_t size = ZvTuple_GET_SIZE(args);
    if (size < 2 || size > 5) {
        ZvErr_SetString(state.PicklingError, "tuple returned by __reduce__ must contain 2 through 5 elements");
        return -1;
    }
    ZvObject* callable = ZvTuple_GET_ITEM(args, 0);
    ZvObject* argtup = ZvTuple_GET_ITEM(args, 1);
    ZvObject* state_obj = size > 2 ? ZvTuple_GET_ITEM(args, 2) : nullptr;
    ZvObject* listitems = size > 3 ? ZvTuple_GET_ITEM(args, 3) : nullptr;
    ZvObject* dictitems = size > 4 ? ZvTuple_GET_ITEM(args, 4) : nullptr;
    if (!ZvCallable_Check(callable)) {
        ZvErr_SetString(state.PicklingError, "first item of the tuple returned by __reduce__ must be callable");
        return -1;
    }
    if (!ZvTuple_Check(argtup)) {
        ZvErr_SetString(state.PicklingError, "second item of the tuple returned by __reduce__ must be a tuple");
        return -1;
    }
    // None means the same as a missing element, which lets a class give dict items without giving
    // a state.
    if (state_obj == Zv_None) state_obj = nullptr;
    if (listitems == Zv_None) listitems = nullptr;
    else if (listitems && !is_iterator(listitems)) {
        ZvErr_Format(state.PicklingError, "Fourth element of tuplereturned by __reduce__ must be an iterator, not %s",
                     Zv_TYPE(listitems)->tp_name);
        return -1;
    }
    if (dictitems == Zv_None) dictitems = nullptr;
    else if (dictitems && !is_iterator(dictitems)) {
        ZvErr_Format(state.PicklingError, "Fifth element of tuplereturned by __reduce__ must be an iterator, not %s",
                     Zv_TYPE(dictitems)->tp_name);
        return -1;
    }

    // From protocol 2 on, a callable named __newobj__ is only a marker: it is not written, and
    // NEWOBJ makes the reader call cls.__new__(cls, *args) itself.
    bool use_newobj = false;
    if (self->protocol >= 2) {
        Ref name = Ref::steal(ZvObject_GetAttr(callable, state.str_name));
        if (!name) {
            if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return -1;
            ZvErr_Clear();
        } else if (ZvUnicode_Check(name.get())) {
            int cmp = ZvUnicode_Compare(name.get(), state.str_newobj);
            if (cmp == -1 && ZvErr_Occurred()) return -1;
            use_newobj = cmp == 0;
        }
    }

    if (use_newobj) {
        Zv_ssize_t n = ZvTuple_GET_SIZE(argtup);
        if (n < 1) {
            ZvErr_SetString(state.PicklingError, "__newobj__ arglist is empty");
            return -1;
        }
        ZvObject* cls = ZvTuple_GET_ITEM(argtup, 0);
        int has_new = ZvObject_HasAttrString(cls, "__new__");
        if (!has_new) {
            ZvErr_SetString(state.PicklingError, "args[0] from __newobj__ args has no __new__");
            return -1;
        }
        if (obj) {
            Ref obj_class = Ref::steal(ZvObject_GetAttrString(obj, "__class__"));
            if (!obj_class) {
                if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return -1;
                ZvErr_Clear();
            }
            // The class written must be that of the object, or the reader would build another
            // type. An object without __class__ leaves obj_class null and fails here as well.
            if (obj_class.get() != cls) {
                ZvErr_SetString(state.PicklingError, "args[0] from __newobj__ args has the wrong class");
                return -1;
            }
        }
        // Hold the class: saving it may run code that drops the tuple.
        Ref cls_ref = Ref::borrow(cls);
        if (save(self, cls_ref.get(), 0) < 0) return -1;
        // The class has its own place in front of NEWOBJ, so only the arguments after it go into
        // the tuple.
        Ref rest = Ref::steal(ZvTuple_GetSlice(argtup, 1, n));
        if (!rest) return -1;
        if (save(self, rest.get(), 0) < 0) return -1;
        if (write_op(self, NEWOBJ) < 0) return -1;
    } else {
        if (save(self, callable, 0) < 0) return -1;
        if (save(self, argtup, 0) < 0) return -1;
        if (write_op(self, REDUCE) < 0) return -1;
    }

    // The object exists for the reader after REDUCE or NEWOBJ and is memoised before its contents.
    // An item or a state that points back to it is therefore written as a GET instead of starting
    // the reduction again.
    if (obj && memo_put(self, obj) < 0) return -1;
    if (listitems && batch_list(self, listitems) < 0) return -1;
    if (dictitems && batch_dict(self, dictitems) < 0) return -1;
    // The state comes last, so the reader has added the list and dict items by the time BUILD
    // applies it.
    if (state_obj) {
        if (save(self, state_obj, 0) < 0) return -1;
        if (write_op(self, BUILD) < 0) return -1;
    }
    return 0;
}

// ---- save ----

int save_inner(Pickler* self, ZvObject* obj, int pers_save) {
    if (!pers_save && self->persistent_id_func) {
        // Asked before anything else, so persistent_id sees None, numbers and objects already in
        // the memo too.
        int r = save_pers(self, obj);
        if (r != 0) return r < 0 ? -1 : 0;
    }
    // The types are compared exactly. An instance of a list or str subclass matches none of these
    // branches and goes to the reduction below, which can keep its class and attributes.
    ZvTypeInstance* type = Zv_TYPE(obj);
    if (obj == Zv_None) return save_none(self);
    if (type == &ZvBool_Type) return save_bool(self, obj);
    if (type == &ZvLong_Type) return save_long(self, obj);
    if (type == &ZvFloat_Type) return save_float(self, obj);

    Ref key;
    // None, bools, ints and floats have returned by now: they are written in full each time and
    // get no memo entry.
    int hit = memo_lookup(self, obj, &key);
    if (hit < 0) return -1;
    if (hit) return memo_get(self, key.get());

    if (type == &ZvBytes_Type) return save_bytes(self, obj);
    if (type == &ZvUnicode_Type) return save_unicode(self, obj);
    if (type == &ZvDict_Type) return save_dict(self, obj);
    if (type == &ZvList_Type) return save_list(self, obj);
    if (type == &ZvTuple_Type) return save_tuple(self, obj);
    if (type == &ZvType_Type) return save_global(self, obj, nullptr);
    if (type == &ZvFunction_Type) {
        // A PickleError from the lookup by name is not final for a plain function: it is cleared
        // and the reduction below gets its turn.
        if (save_global(self, obj, nullptr) == 0) return 0;
        if (!ZvErr_ExceptionMatches(state.PickleError)) return -1;
        ZvErr_Clear();
    } else if (type == &ZvCFunction_Type || ZvType_IsSubtype(type, &ZvType_Type)) {
        return save_global(self, obj, nullptr);
    }

    Ref reduced;
    // The dispatch table is asked before the object's own methods, so a reducer registered there
    // wins over __reduce_ex__.
    ZvObject* reducer = ZvDict_Check(state.dispatch_table)
                            ? ZvDict_GetItemWithError(state.dispatch_table, reinterpret_cast<ZvObject*>(type))
                            : nullptr;
    if (reducer) {
        Ref hold = Ref::borrow(reducer);
        Zv_INCREF(obj);
        reduced = Ref::steal(call_one(&self->call_args, hold.get(), obj));
        if (!reduced) return -1;
    } else {
        if (ZvErr_Occurred()) return -1;
        Ref method = Ref::steal(ZvObject_GetAttr(obj, state.str_reduce_ex));
        if (method) {
            reduced = Ref::steal(call_one(&self->call_args, method.get(), ZvLong_FromLong(self->protocol)));
            if (!reduced) return -1;
        } else {
            // Only a missing __reduce_ex__ leads on to __reduce__; an error raised while it was
            // looked up is passed on.
            if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return -1;
            ZvErr_Clear();
            method = Ref::steal(ZvObject_GetAttr(obj, state.str_reduce));
            if (!method) {
                if (ZvErr_ExceptionMatches(ZvExc_AttributeError)) {
                    ZvErr_Clear();
                    ZvErr_Format(state.PicklingError, "can't pickle '%.200s' object: %R", type->tp_name, obj);
                }
                return -1;
            }
            reduced = Ref::steal(ZvObject_CallObject(method.get(), nullptr));
            if (!reduced) return -1;
        }
    }
    // A str result means that the object is a global to be found under that name, which replaces
    // its __name__.
    if (ZvUnicode_Check(reduced.get())) return save_global(self, obj, reduced.get());
    if (!ZvTuple_Check(reduced.get())) {
        ZvErr_SetString(state.PicklingError, "__reduce__ must return a string or tuple");
        return -1;
    }
    return save_reduce(self, reduced.get(), obj);
}

// save_inner has many return points; wrapping it here gives each successful enter exactly one
// leave. Very deep nesting thus ends in an exception and not in a native stack overflow.
int save(Pickler* self, ZvObject* obj, int pers_save) {
    if (enter_recursive_call(kWhere)) return -1;
    int r = save_inner(self, obj, pers_save);
    leave_recursive_call();
    return r;
}

// ---- the type ----

void pickler_release(Pickler* self) {
    Zv_CLEAR(self->write_method);
    Zv_CLEAR(self->memo);
    Zv_CLEAR(self->persistent_id_func);
    Zv_CLEAR(self->call_args);
    Zv_CLEAR(self->fast_memo);
    if (self->write_buffer) {
        ZvMem_Free(self->write_buffer);
        self->write_buffer = nullptr;
    }
    self->buffered_length = 0;
}

// Can run more than once on the same object; each run drops the old file, memo and waiting bytes.
int pickler_init(ZvObject* o, ZvObject* args, ZvObject* kwds) {
    Pickler* self = as_pickler(o);
    static char* kwlist[] = {const_cast<char*>("file"), const_cast<char*>("protocol"),
                             const_cast<char*>("fix_imports"), nullptr};
    ZvObject* file;
    ZvObject* proto_obj = nullptr;
    int fix_imports = 1;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "O|Oi:Pickler", kwlist, &file, &proto_obj, &fix_imports))
        return -1;
    // Comes after the argument parse, so a call with the wrong arguments leaves the old state in
    // place. A failure from here on leaves the pickler without its earlier file.
    pickler_release(self);
    long proto;
    if (!proto_obj || proto_obj == Zv_None) {
        proto = kDefaultProtocol;
    } else {
        proto = ZvLong_AsLong(proto_obj);
        if (proto == -1 && ZvErr_Occurred()) return -1;
    }
    // Any negative number, such as -1, selects protocol 3.
    if (proto < 0) proto = kHighestProtocol;
    if (proto > kHighestProtocol) {
        ZvErr_Format(ZvExc_ValueError, "pickle protocol must be <= %d", kHighestProtocol);
        return -1;
    }
    self->protocol = static_cast<int>(proto);
    self->bin = proto > 0;
    // Protocol 3 streams keep the current names, so the flag is dropped for them whatever the
    // caller passed.
    self->fix_imports = fix_imports && proto < 3;
    self->fast = 0;
    self->fast_nesting = 0;

    self->write_method = ZvObject_GetAttrString(file, "write");
    if (!self->write_method) {
        if (ZvErr_ExceptionMatches(ZvExc_AttributeError)) {
            ZvErr_Clear();
            ZvErr_SetString(ZvExc_TypeError, "file must have a 'write' attribute");
        }
        return -1;
    }
    self->write_buffer = static_cast<char*>(ZvMem_Malloc(kWriteBufferSize));
    if (!self->write_buffer) {
        ZvErr_NoMemory();
        return -1;
    }
    // Finds a method of a subclass, or else the getter of this type, which raises AttributeError
    // because the release above cleared the field. A subclass method is bound to the pickler and
    // so forms a cycle that only the collector can free.
    ZvObject* pid = ZvObject_GetAttrString(o, "persistent_id");
    if (pid) {
        self->persistent_id_func = pid;
    } else {
        if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return -1;
        ZvErr_Clear();
    }
    // Created last: if an earlier step failed, the memo stays null and the memo functions report
    // the pickler as not initialised.
    self->memo = ZvDict_New();
    return self->memo ? 0 : -1;
}

// Writes one complete pickle. The memo is kept between calls, so an object already written by an
// earlier dump goes out as a GET, and the reader needs the same memo to follow it.
ZvObject* pickler_dump(ZvObject* o, ZvObject* args) {
    Pickler* self = as_pickler(o);
    ZvObject* obj;
    if (!ZvArg_ParseTuple(args, "O:dump", &obj)) return nullptr;
    if (!self->write_method) {
        ZvErr_Format(state.PicklingError, "Pickler.__init__() was not called by %s.__init__()", Zv_TYPE(o)->tp_name);
        return nullptr;
    }
    // Keep the pickler alive even if a callee drops the last other reference.
    Ref hold = Ref::borrow(o);
    // The PROTO header came with protocol 2; older streams start directly with the first object.
    if (self->protocol >= 2) {
        char head[2] = {static_cast<char>(PROTO), static_cast<char>(self->protocol)};
        if (pickler_write(self, head, 2) < 0) return nullptr;
    }
    if (save(self, obj, 0) < 0) return nullptr;
    if (write_op(self, STOP) < 0) return nullptr;
    if (!self->write_buffer) {
        ZvErr_SetString(ZvExc_SystemError, "invalid write buffer");
        return nullptr;
    }
    // The end of the stream, STOP included, may still be in the buffer, so success can be reported
    // only after this flush.
    if (flush_buffer(self) < 0) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* pickler_clear_memo(ZvObject* o, ZvObject*) {
    Pickler* self = as_pickler(o);
    // Empties the dict in place, so code that got it through the memo attribute sees it empty too.
    // Indexes then start again at 0.
    if (self->memo) ZvDict_Clear(self->memo);
    Zv_RETURN_NONE;
}

ZvObject* pickler_get_memo(ZvObject* o, void*) { return get_field(as_pickler(o)->memo, "memo"); }

int pickler_set_memo(ZvObject* o, ZvObject* value, void*) { return set_memo_field(&as_pickler(o)->memo, value); }

ZvObject* pickler_get_persid(ZvObject* o, void*) {
    return get_field(as_pickler(o)->persistent_id_func, "persistent_id");
}

int pickler_set_persid(ZvObject* o, ZvObject* value, void*) {
    return set_callable_field(&as_pickler(o)->persistent_id_func, value,
                              "persistent_id must be a callable taking one argument");
}

int pickler_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    Pickler* self = as_pickler(o);
    // Has to name the same references that pickler_release drops; the collector cannot find a
    // cycle through a field that is left out here.
    for (ZvObject* p : {self->write_method, self->memo, self->persistent_id_func, self->call_args, self->fast_memo})
        if (p)
            if (int r = visit(p, arg)) return r;
    return 0;
}

int pickler_clear(ZvObject* o) {
    pickler_release(as_pickler(o));
    return 0;
}

void pickler_destroy(ZvObject* o) {
    // Taken off the collector's list first, since releasing the fields can start a collection that
    // must not visit a half-dismantled object.
    ZvObject_GC_UnTrack(o);
    pickler_release(as_pickler(o));
    Zv_TYPE(o)->tp_free(o);
}

ZvMethodEntry pickler_methods[] = {
    {"dump", pickler_dump, METH_POSITIONAL,
     "dump(obj) -> None. Write a pickled representation of obj to the open file."},
    {"clear_memo", pickler_clear_memo, METH_NO_ARGS,
     "clear_memo() -> None. Forget the objects written so far, so later dumps write them again."},
    {nullptr, nullptr, 0, nullptr},
};

// The initialiser has no argument for fast and resets it to 0, so script code turns fast mode on
// by setting this attribute afterwards.
ZvMemberEntry pickler_members[] = {
    {"bin", ZV_MEMBER_INT, offsetof(Pickler, bin), 0, nullptr},
    {"fast", ZV_MEMBER_INT, offsetof(Pickler, fast), 0, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

ZvGetSetEntry pickler_getset[] = {
    {"memo", pickler_get_memo, pickler_set_memo, nullptr, nullptr},
    {"persistent_id", pickler_get_persid, pickler_set_persid, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

// Instances are collected, which ties several slots together: the visit and clear functions are
// required, and memory has to be freed with the collector's own ZvObject_GC_Del.
ZvTypeInstance Pickler_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_pickle.Pickler",
    .tp_basicsize = sizeof(Pickler),
    .tp_destroy = pickler_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "Pickler(file, protocol=None)\n"
              "\n"
              "This takes a binary file for writing a pickle data stream.\n"
              "\n"
              "The optional protocol argument tells the pickler to use the\n"
              "given protocol; supported protocols are 0, 1, 2, 3.  The default\n"
              "protocol is 3, the only one with a bytes opcode.\n"
              "\n"
              "Specifying a negative protocol version selects the highest\n"
              "protocol version supported.  The higher the protocol used, the\n"
              "more recent the version of Zelvan needed to read the pickle\n"
              "produced.\n"
              "\n"
              "The file argument must have a write() method that accepts a single\n"
              "bytes argument. It can thus be a file object opened for binary\n"
              "writing, a io.BytesIO instance, or any other custom object that\n"
              "meets this interface.\n"
              "\n"
              "If fix_imports is True and protocol is less than 3, pickle will try to\n"
              "map the new module names to the old module names used in older\n"
              "versions, so that the pickle data stream is readable by them.\n",
    .tp_visit_refs = pickler_traverse,
    .tp_clear_refs = pickler_clear,
    .tp_method_entries = pickler_methods,
    .tp_member_entries = pickler_members,
    .tp_getset_entries = pickler_getset,
    .tp_init = pickler_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_GC_Del,
};

}  // namespace zv::pickle
