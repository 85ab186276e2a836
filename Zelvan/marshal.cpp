// The marshal format: the writer to a C stream or a growing bytes object, the reader from
// a C stream or memory, and the marshal module. Input is untrusted: every length is
// checked against what remains before anything is allocated, and a code object is
// verified before the evaluation loop can see it.
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codeobject.hpp"
#include "marshal_verify.hpp"
#include "ref.hpp"
#include "str_hash.hpp"
#include "unicodeobject.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

// Both w_object and r_object count their own recursion against this limit, so a value nested
// deeply enough is refused with an error before the C stack runs out. The count covers leaves too:
// the 2000th level passes and the 2001st is refused.
constexpr int kMaxDepth = 2000;
// The longest name (in bytes, less one) that the reader interns as it reads it.
constexpr long kShortName = 64;
// The largest positive value of a signed 32-bit field. Counts above it are refused by the writer,
// and the reader refuses negative counts as well, because r_long sign-extends what it reads.
constexpr long kMaxCount = 0x7FFFFFFFL;

// The writer records failure as a code and clears the interpreter's error. write_to_string turns
// the code into an exception once the traversal has ended.
enum WriteError { W_OK = 0, W_UNMARSHALLABLE = 1, W_NESTED = 2, W_NOMEM = 3 };

// ---- Writer ---------------------------------------------------------------------------

struct Writer {
    // Selects the target: when set, bytes go to the stream and str, ptr and end stay null.
    // Otherwise ptr is the next free byte inside str and end is one past its last.
    FILE* fp = nullptr;
    ZvObject* str = nullptr;   // bytes being filled (owned), when fp is null
    char* ptr = nullptr;
    char* end = nullptr;
    // Set by the helpers and never reset during a write. A set error does not stop the traversal,
    // so siblings of a refused object are still visited, and a later failure replaces an earlier
    // code.
    int error = W_OK;
    int depth = 0;
    // Only floats and complex numbers depend on this: above 1 they are written as eight binary
    // bytes per number, otherwise as decimal text.
    int version = 2;
    // Writing the executable's own start-up code: a name that the code objects' name tuples
    // repeat is written as the number of its first writing (the dict maps the names seen
    // to their numbers; owned). Only the trusted reader takes such data.
    ZvObject* name_numbers = nullptr;
    // True only while w_object_body writes the four name tuples of a code object. The reader keeps
    // a flag of the same name over the same four fields, and the two must switch together or the
    // name numbers drift apart.
    bool names = false;
};

// Grows the bytes target; on failure drops it so that later bytes are discarded.
void w_more(int c, Writer* p) {
    // After a failed resize str is null and ptr equals end, so each later w_byte comes here again
    // and returns without storing anything.
    if (!p->str) return;
    Zv_ssize_t size = ZvBytes_GET_SIZE(p->str);
    // The resize may move the block, so the position is kept as an offset and ptr and end are
    // rebuilt from the new address.
    Zv_ssize_t offset = p->ptr - ZvBytes_AS_STRING(p->str);
    Zv_ssize_t newsize = size * 2 + 1024;
    // Doubling gives way to growth by an eighth once the doubled size would pass 32 MiB. A 50-byte
    // buffer grows to 1124 bytes, while one of 20 MiB would double past the limit and so grows to
    // 22.5 MiB.
    if (newsize > 32 * 1024 * 1024) newsize = size + (size >> 3);
    if (_ZvBytes_Resize(&p->str, newsize) != 0) {
        p->str = nullptr;
        p->ptr = p->end = nullptr;
        ZvErr_Clear();
        p->error = W_NOMEM;
        return;
    }
    p->ptr = ZvBytes_AS_STRING(p->str) + offset;
    p->end = ZvBytes_AS_STRING(p->str) + newsize;
    *p->ptr++ = static_cast<char>(c);
}

inline void w_byte(int c, Writer* p) {
    if (p->fp) std::putc(c, p->fp);
    else if (p->ptr != p->end) *p->ptr++ = static_cast<char>(c);
    else w_more(c, p);
}

// A stream takes the run in one call. For memory each byte goes through w_byte, so the buffer can
// grow in the middle of the run.
void w_bytes(const char* s, Zv_ssize_t n, Writer* p) {
    if (p->fp) {
        std::fwrite(s, 1, static_cast<size_t>(n), p->fp);
        return;
    }
    for (Zv_ssize_t i = 0; i < n; i++) w_byte(s[i], p);
}

// Low byte first, whatever the machine's own order: 0x1234 is written as 0x34, 0x12.
void w_short(int x, Writer* p) {
    w_byte(x & 0xff, p);
    w_byte((x >> 8) & 0xff, p);
}

// Writes the low 32 bits only, low byte first. Where long is wider the upper half is dropped, so
// callers check the range or split the value beforehand.
void w_long(long x, Writer* p) {
    w_byte(static_cast<int>(x & 0xff), p);
    w_byte(static_cast<int>((x >> 8) & 0xff), p);
    w_byte(static_cast<int>((x >> 16) & 0xff), p);
    w_byte(static_cast<int>((x >> 24) & 0xff), p);
}

// A length that does not fit the format's signed 32 bits is unmarshallable.
bool w_size(Zv_ssize_t n, Writer* p) {
    // On refusal the type byte is already out and the caller must skip the contents. The error
    // code makes write_to_string discard the whole buffer.
    if (n > kMaxCount) {
        p->error = W_UNMARSHALLABLE;
        return false;
    }
    w_long(static_cast<long>(n), p);
    return true;
}

void w_object(ZvObject* v, Writer* p);

// Reached only for integers outside the long long range, so there is at least one digit and
// digits[d - 1] is valid. Each 30-bit digit is split into two 15-bit pieces, low piece first, and
// the sign travels in the sign of the piece count.
void w_pylong(ZvObject* v, Writer* p) {
    auto* ob = reinterpret_cast<ZvLongInstance*>(v);
    Zv_ssize_t n = Zv_SIZE(ob);
    Zv_ssize_t d = n < 0 ? -n : n;
    ZvDigit top = ob->digits[d - 1];
    // The top digit takes one piece if it fits in 15 bits, otherwise two. For 2**64 there are
    // three digits with a top of 16, so the count is 2 * 2 + 1 = 5.
    Zv_ssize_t l = 2 * (d - 1) + (top < 0x8000 ? 1 : 2);
    if (l > kMaxCount) {
        p->error = W_UNMARSHALLABLE;
        return;
    }
    w_byte('l', p);
    w_long(static_cast<long>(n < 0 ? -l : l), p);
    for (Zv_ssize_t i = 0; i < d - 1; i++) {
        ZvDigit digit = ob->digits[i];
        w_short(static_cast<int>(digit & 0x7FFF), p);
        w_short(static_cast<int>((digit >> 15) & 0x7FFF), p);
    }
    // Runs once or twice, matching the count computed above. Stopping when nothing is left avoids
    // a zero top piece, which r_pylong rejects as unnormalized.
    do {
        w_short(static_cast<int>(top & 0x7FFF), p);
        top >>= 15;
    } while (top != 0);
}

bool w_float_text(double x, Writer* p) {
    // Seventeen significant digits are enough for any double to read back as the same value.
    char* buf = ZvOS_double_to_string(x, 'g', 17, 0, nullptr);
    if (!buf) {
        ZvErr_Clear();
        p->error = W_NOMEM;
        return false;
    }
    size_t n = std::strlen(buf);
    // The length takes a single byte, which is ample for 17 digits with sign, point and exponent,
    // and r_float_text reads it back as one byte.
    w_byte(static_cast<int>(n), p);
    w_bytes(buf, static_cast<Zv_ssize_t>(n), p);
    ZvMem_Free(buf);
    return true;
}

bool w_float_bin(double x, Writer* p) {
    unsigned char buf[8];
    if (_ZvFloat_Pack8(x, buf, 1) < 0) {
        ZvErr_Clear();
        p->error = W_UNMARSHALLABLE;
        return false;
    }
    w_bytes(reinterpret_cast<const char*>(buf), 8, p);
    return true;
}

// Writes the count and then each item. The caller has already written the type byte, which is what
// tells a tuple from a list when reading.
void w_items(ZvObject* seq, Writer* p) {
    Zv_ssize_t n = ZvTuple_Check(seq) ? ZvTuple_GET_SIZE(seq) : ZvList_GET_SIZE(seq);
    if (!w_size(n, p)) return;
    for (Zv_ssize_t i = 0; i < n; i++)
        w_object(ZvTuple_Check(seq) ? ZvTuple_GET_ITEM(seq, i) : ZvList_GET_ITEM(seq, i), p);
}

// A short ASCII text without NUL: what the readers intern when a name tuple holds it.
bool short_ascii_name(ZvObject* v) {
    // The size is in code units, but for a text that passes the loop each unit is one UTF-8 byte,
    // so this limit agrees with the reader's test on the byte length.
    Zv_ssize_t n = ZvUnicode_GET_SIZE(v);
    if (n >= kShortName) return false;
    const ZvCodeUnit* u = ZvUnicode_AS_UNICODE(v);
    for (Zv_ssize_t i = 0; i < n; i++)
        if (u[i] == 0 || u[i] >= 0x80) return false;
    return true;
}

// In a name tuple of the start-up code: a name written before goes as its number ('R');
// true when written so.
bool w_numbered_name(ZvObject* v, Writer* p) {
    // All three conditions mirror the reader, which numbers a name only inside a name tuple and
    // only if it is short ASCII. A name that one side counts and the other does not would shift
    // every later number.
    if (!p->name_numbers || !p->names || !short_ascii_name(v)) return false;
    // A first tuple ("os", "sys") gives os the number 0 and sys the number 1. If a later name
    // tuple holds "os", it is written as 'R' followed by 0 and takes no new number.
    if (ZvObject* number = ZvDict_GetItem(p->name_numbers, v)) {
        w_byte('R', p);
        w_long(ZvLong_AsLong(number), p);
        return true;
    }
    // The dict's size before the insertion is the next free number, so numbers run from 0 without
    // gaps, in the order in which keep_name stores the names.
    Ref number = Ref::steal(ZvLong_FromSsize_t(ZvDict_Size(p->name_numbers)));
    if (!number || ZvDict_SetItem(p->name_numbers, v, number.get()) < 0) {
        ZvErr_Clear();
        p->error = W_NOMEM;
    }
    // A first occurrence is recorded but still has to be written as text, so the caller goes on to
    // the 'u' form.
    return false;
}

// Writes one type byte and then the payload that r_object_body expects for it. The singletons are
// matched by identity first. The built-in types are compared exactly, so an instance of a subclass
// passes them by and ends in the buffer branch or as unmarshallable.
void w_object_body(ZvObject* v, Writer* p) {
    if (!v) {
        w_byte('0', p);
        return;
    }
    if (v == Zv_None) return w_byte('N', p);
    if (v == ZvExc_StopIteration) return w_byte('S', p);
    if (v == Zv_Ellipsis) return w_byte('.', p);
    if (v == Zv_False) return w_byte('F', p);
    if (v == Zv_True) return w_byte('T', p);
    ZvTypeInstance* t = Zv_TYPE(v);
    if (t == &ZvLong_Type) {
        int overflow = 0;
        long long x = ZvLong_AsLongAndOverflow(v, &overflow);
        // -1 is also the conversion's failure value, so it counts as an error only when one is
        // pending. The error is cleared and the digits are written instead.
        if (overflow || (x == -1 && ZvErr_Occurred())) {
            ZvErr_Clear();
            return w_pylong(v, p);
        }
        // The short form covers what fits in signed 32 bits; anything else up to 64 bits takes two
        // halves, low half first. For -2147483649 the low half is 0x7FFFFFFF and the high half is
        // -1.
        if (x >= -2147483648LL && x <= 2147483647LL) {
            w_byte('i', p);
            w_long(static_cast<long>(x), p);
        } else {
            w_byte('I', p);
            w_long(static_cast<long>(x & 0xFFFFFFFFLL), p);
            w_long(static_cast<long>(x >> 32), p);
        }
        return;
    }
    if (t == &ZvFloat_Type) {
        double x = ZvFloat_AS_DOUBLE(v);
        if (p->version > 1) {
            w_byte('g', p);
            w_float_bin(x, p);
        } else {
            w_byte('f', p);
            w_float_text(x, p);
        }
        return;
    }
    if (t == &ZvComplex_Type) {
        double re = ZvComplex_RealAsDouble(v), im = ZvComplex_ImagAsDouble(v);
        if (p->version > 1) {
            w_byte('y', p);
            if (w_float_bin(re, p)) w_float_bin(im, p);
        } else {
            w_byte('x', p);
            if (w_float_text(re, p)) w_float_text(im, p);
        }
        return;
    }
    if (t == &ZvBytes_Type) {
        w_byte('s', p);
        if (w_size(ZvBytes_GET_SIZE(v), p)) w_bytes(ZvBytes_AS_STRING(v), ZvBytes_GET_SIZE(v), p);
        return;
    }
    if (t == &ZvUnicode_Type) {
        if (w_numbered_name(v, p)) return;
        // "surrogatepass" lets lone surrogates through the encoder, and the reader decodes with
        // the same handler, so such strings survive the round trip.
        Ref utf8 = Ref::steal(ZvUnicode_EncodeUTF8(ZvUnicode_AS_UNICODE(v), ZvUnicode_GET_SIZE(v), "surrogatepass"));
        if (!utf8) {
            ZvErr_Clear();
            p->error = W_UNMARSHALLABLE;
            return;
        }
        w_byte('u', p);
        if (w_size(ZvBytes_GET_SIZE(utf8.get()), p))
            w_bytes(ZvBytes_AS_STRING(utf8.get()), ZvBytes_GET_SIZE(utf8.get()), p);
        return;
    }
    if (t == &ZvTuple_Type) {
        w_byte('(', p);
        return w_items(v, p);
    }
    if (t == &ZvList_Type) {
        w_byte('[', p);
        return w_items(v, p);
    }
    if (t == &ZvDict_Type) {
        w_byte('{', p);
        Zv_ssize_t pos = 0;
        ZvObject *key, *value;
        while (ZvDict_Next(v, &pos, &key, &value)) {
            w_object(key, p);
            w_object(value, p);
        }
        // A dict carries no count. The null object, written as '0', ends the pairs, and the reader
        // stops when it finds it in the place of a key.
        w_object(nullptr, p);
        return;
    }
    if (t == &ZvSet_Type || t == &ZvFrozenSet_Type) {
        w_byte(t == &ZvSet_Type ? '<' : '>', p);
        // The count goes out before the items because the reader loops exactly that many times.
        // Items follow in iteration order, so equal sets may give different bytes.
        Zv_ssize_t n = ZvObject_Size(v);
        if (n < 0) {
            ZvErr_Clear();
            p->error = W_UNMARSHALLABLE;
            return;
        }
        if (!w_size(n, p)) return;
        Ref it = Ref::steal(ZvObject_GetIter(v));
        if (!it) {
            ZvErr_Clear();
            p->error = W_UNMARSHALLABLE;
            return;
        }
        while (Ref item = Ref::steal(ZvIter_Next(it.get()))) w_object(item.get(), p);
        // The iterator returns null both at its end and on failure, so only a pending error tells
        // the two apart.
        if (ZvErr_Occurred()) {
            ZvErr_Clear();
            p->error = W_UNMARSHALLABLE;
        }
        return;
    }
    if (t == &ZvCode_Type) {
        auto* co = reinterpret_cast<ZvCodeInstance*>(v);
        w_byte('c', p);
        w_long(co->co_argcount, p);
        w_long(co->co_kwonlyargcount, p);
        w_long(co->co_nlocals, p);
        w_long(co->co_stacksize, p);
        w_long(co->co_flags, p);
        w_object(co->co_code, p);
        w_object(co->co_consts, p);
        // Covers exactly the four name tuples. The constants are written before it, so a nested
        // code object among them has switched the flag on and off again by the time this code's
        // own names begin.
        p->names = true;
        w_object(co->co_names, p);
        w_object(co->co_varnames, p);
        w_object(co->co_freevars, p);
        w_object(co->co_cellvars, p);
        // The file name and the code's own name are read outside the reader's names mode, where an
        // 'R' record is refused, so the flag must be off before they are written.
        p->names = false;
        w_object(co->co_filename, p);
        w_object(co->co_name, p);
        w_long(co->co_firstlineno, p);
        w_object(co->co_lnotab, p);
        return;
    }
    // Other objects that expose a simple buffer are stored under the bytes code, so they come back
    // as bytes objects and their original type is lost.
    if (t->tp_buffer_slots && t->tp_buffer_slots->bf_getbuffer) {
        ZvBufferView view;
        if (t->tp_buffer_slots->bf_getbuffer(v, &view, ZV_BUF_SIMPLE) != 0) {
            ZvErr_Clear();
            w_byte('?', p);
            p->error = W_UNMARSHALLABLE;
            return;
        }
        w_byte('s', p);
        if (w_size(view.length, p)) w_bytes(static_cast<const char*>(view.data), view.length, p);
        // Released after the copy, whether or not w_size accepted the length, so the exporter's
        // buffer does not stay held.
        if (t->tp_buffer_slots->bf_release) t->tp_buffer_slots->bf_release(v, &view);
        return;
    }
    w_byte('?', p);
    p->error = W_UNMARSHALLABLE;
}

void w_object(ZvObject* v, Writer* p) {
    if (++p->depth > kMaxDepth) {
        p->error = W_NESTED;
    } else {
        w_object_body(v, p);
    }
    // Lowered on both paths, so the depth is right for the next sibling even after an object was
    // refused.
    p->depth--;
}

// ---- Reader ---------------------------------------------------------------------------

struct Reader {
    // Selects the source: with fp set, ptr and end are unused. The name numbers and the file name
    // substitution work only on a memory source.
    FILE* fp = nullptr;
    const char* ptr = nullptr;
    const char* end = nullptr;
    int depth = 0;
    // Built into the executable: its code objects skip the bytecode check.
    bool trusted = false;
    // Reading the name tuples of a code object: short ASCII strs come interned.
    bool names = false;
    // A trusted read: the names read so far in name tuples, by number, each held, in a
    // block that grows as they come.
    ZvObject** names_read = nullptr;
    // Names stored and slots allocated. names_count is also the number the next name will get, and
    // the bound that an 'R' record is checked against.
    Zv_ssize_t names_count = 0;
    Zv_ssize_t names_room = 0;
    // A trusted read: the file name the code was compiled under, and the str (borrowed)
    // that stands for it in the code objects read; none when file_as is null.
    const char* file_from = nullptr;
    long file_from_len = 0;
    // Not owned by the reader, so the caller must keep it alive for the whole read.
    ZvObject* file_as = nullptr;
};

inline int r_byte(Reader* p) {
    // Both sources give 0 to 255 for a byte and EOF at the end. The cast to unsigned char keeps a
    // 0xFF byte in memory from looking like EOF.
    if (p->fp) return std::getc(p->fp);
    return p->ptr < p->end ? static_cast<unsigned char>(*p->ptr++) : EOF;
}

// The bytes left in a memory source; a stream's length is not known in advance.
inline bool fits(Reader* p, long n) { return p->fp || n <= p->end - p->ptr; }

// Reads n bytes into buf; the count actually read.
Zv_ssize_t r_string(char* buf, Zv_ssize_t n, Reader* p) {
    if (p->fp) return static_cast<Zv_ssize_t>(std::fread(buf, 1, static_cast<size_t>(n), p->fp));
    // A short source is no error here: the count is cut to what remains, and callers compare the
    // result with what they asked for.
    Zv_ssize_t left = p->end - p->ptr;
    if (n > left) n = left;
    std::memcpy(buf, p->ptr, static_cast<size_t>(n));
    p->ptr += n;
    return n;
}

// A missing byte reads as -1 and is merged in at its place, so a truncated field reads
// as a negative number that the range checks refuse.
int r_short(Reader* p) {
    int x = r_byte(p);
    x |= r_byte(p) * 256;
    // When bit 15 is set, this fills all the bits above it: 0x8000 becomes -32768. A 15-bit piece
    // of a long never has that bit, so r_pylong can refuse negative values.
    x |= -(x & 0x8000);   // sign-extend
    return x;
}

long r_long(Reader* p) {
    // The common case of four bytes present in memory, taken with one bounds check. Streams and
    // truncated ends use the byte-by-byte path below, which tolerates missing bytes.
    if (!p->fp && p->end - p->ptr >= 4) [[likely]] {
        const auto* b = reinterpret_cast<const unsigned char*>(p->ptr);
        p->ptr += 4;
        // The top byte is widened to unsigned before the shift, because shifting a value of 0x80
        // or more by 24 does not fit an int. The cast on return brings the sign back.
        uint32_t u = b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24);
        return static_cast<int32_t>(u);
    }
    long x = r_byte(p);
    x |= static_cast<long>(r_byte(p)) * 256;
    x |= static_cast<long>(r_byte(p)) * 65536;
    x |= static_cast<long>(r_byte(p)) * 16777216;
    x |= -(x & 0x80000000L);   // sign-extend to the native long
    return x;
}

ZvObject* eof_error() {
    ZvErr_SetString(ZvExc_EOFError, "EOF read where object expected");
    return nullptr;
}

ZvObject* bad(const char* what) {
    ZvErr_SetString(ZvExc_ValueError, what);
    return nullptr;
}

ZvObject* r_object(Reader* p);

// Numbers a name of a trusted read for the back-references to it; false (an error set)
// when there is no memory for it.
bool keep_name(Reader* p, ZvObject* name) {
    if (p->names_count == p->names_room) {
        // Starts at 256 slots and then doubles: 256, 512, 1024. The result of the reallocation
        // goes to a local first, so on failure the old block stays in names_read and
        // read_trusted_object can still free it.
        Zv_ssize_t room = p->names_room ? 2 * p->names_room : 256;
        auto* block = static_cast<ZvObject**>(ZvMem_Realloc(p->names_read, static_cast<size_t>(room) * sizeof(ZvObject*)));
        if (!block) {
            ZvErr_NoMemory();
            return false;
        }
        p->names_read = block;
        p->names_room = room;
    }
    // The table takes a reference of its own, separate from the one returned to the caller, so a
    // number stays usable even if the object first holding the name is dropped.
    Zv_INCREF(name);
    p->names_read[p->names_count++] = name;
    return true;
}


// The counterpart of w_pylong: a signed count of 15-bit pieces, then the pieces from the lowest
// up, packed two to a digit.
ZvObject* r_pylong(Reader* p) {
    long n = r_long(p);
    if (n == 0) return reinterpret_cast<ZvObject*>(_ZvLong_New(0));
    // The lower bound also refuses the most negative 32-bit number, whose negation would not fit a
    // 32-bit long.
    if (n < -kMaxCount || n > kMaxCount) return bad("bad marshal data (long size out of range)");
    long size = n < 0 ? -n : n;
    // Each piece takes two bytes, so a memory source is checked for all of them before the integer
    // is allocated.
    if (!fits(p, size * 2)) return eof_error();
    // A count of 5 gives 1 + 4 / 2 = 3 digits with 1 + 4 % 2 = 1 piece in the top one; a count of
    // 4 gives 2 digits with 2 pieces in the top one.
    Zv_ssize_t ndigits = 1 + (size - 1) / 2;
    long shorts_in_top_digit = 1 + (size - 1) % 2;
    ZvLongInstance* ob = _ZvLong_New(ndigits);
    if (!ob) return nullptr;
    Zv_SIZE(ob) = n > 0 ? ndigits : -ndigits;
    int md = 0;
    for (Zv_ssize_t i = 0; i < ndigits; i++) {
        ZvDigit d = 0;
        long pieces = i < ndigits - 1 ? 2 : shorts_in_top_digit;
        for (long j = 0; j < pieces; j++) {
            md = r_short(p);
            if (md < 0 || md > 0x7FFF) {
                Zv_DECREF(ob);
                return bad("bad marshal data (digit out of range in long)");
            }
            d |= static_cast<ZvDigit>(md) << (j * 15);
        }
        ob->digits[i] = d;
    }
    // md still holds the last piece read, which is the most significant. Zero there means the
    // count was larger than the value needs, and such a non-canonical integer is refused.
    if (md == 0) {
        Zv_DECREF(ob);
        return bad("bad marshal data (unnormalized long data)");
    }
    return reinterpret_cast<ZvObject*>(ob);
}

bool r_float_text(Reader* p, double* out) {
    int n = r_byte(p);
    if (n == EOF) {
        eof_error();
        return false;
    }
    // The length comes from one byte, so at most 255 characters and the closing NUL fit exactly.
    char buf[256];
    if (r_string(buf, n, p) != n) {
        eof_error();
        return false;
    }
    buf[n] = '\0';
    *out = ZvOS_string_to_double(buf, nullptr, nullptr);
    // -1.0 is both a valid number and the failure value, so the pending error decides. r_float_bin
    // uses the same test.
    return !(*out == -1.0 && ZvErr_Occurred());
}

bool r_float_bin(Reader* p, double* out) {
    unsigned char buf[8];
    if (r_string(reinterpret_cast<char*>(buf), 8, p) != 8) {
        eof_error();
        return false;
    }
    *out = _ZvFloat_Unpack8(buf, 1);
    return !(*out == -1.0 && ZvErr_Occurred());
}

// Reads n raw bytes into a new bytes object, growing it in steps for a stream so that a
// forged length cannot make it allocate more than the stream holds.
ZvObject* r_bytes(Reader* p, long n) {
    if (!fits(p, n)) return eof_error();
    if (!p->fp) {
        ZvObject* v = ZvBytes_FromStringAndSize(p->ptr, n);
        if (v) p->ptr += n;
        return v;
    }
    constexpr long kStep = 1 << 20;
    // A claimed length of 2.5 MiB allocates 1 MiB, then 2 MiB, then 2.5 MiB, and each enlargement
    // happens only after the previous step was filled from the stream.
    ZvObject* v = ZvBytes_FromStringAndSize(nullptr, n < kStep ? n : kStep);
    if (!v) return nullptr;
    long done = 0;
    while (done < n) {
        long want = n - done;
        if (want > kStep) want = kStep;
        if (ZvBytes_GET_SIZE(v) < done + want && _ZvBytes_Resize(&v, done + want) != 0) return nullptr;
        if (r_string(ZvBytes_AS_STRING(v) + done, want, p) != want) {
            Zv_DECREF(v);
            return eof_error();
        }
        done += want;
    }
    return v;
}

// Reads one name tuple in names mode. A wrong kind clears ok but the object is still returned, so
// r_code goes on reading and rejects the shape in one place; null means the read itself failed.
ZvObject* r_tuple_of_str_or_bad(Reader* p, bool* ok) {
    p->names = true;
    ZvObject* v = r_object(p);
    p->names = false;
    if (!v) return nullptr;
    bool good = ZvTuple_CheckExact(v);
    for (Zv_ssize_t i = 0; good && i < ZvTuple_GET_SIZE(v); i++) good = ZvUnicode_CheckExact(ZvTuple_GET_ITEM(v, i));
    *ok = *ok && good;
    return v;
}

// A trusted read given the file name its code was compiled under and the str that the
// import puts in its place: a code object's file name of exactly those bytes is taken as
// that str at once, as the import would rewrite it, with no text decoded for it.
Ref r_filename(Reader* p) {
    // Five bytes are the type code and the 32-bit length. The test only peeks: on any mismatch ptr
    // has not moved, and the ordinary read below starts at the type byte.
    if (p->file_as && p->end - p->ptr >= 5 && p->ptr[0] == 'u') {
        const auto* b = reinterpret_cast<const unsigned char*>(p->ptr + 1);
        long n = static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24));
        // The length is compared before the bytes, so memcmp never reads past file_from or the end
        // of the data.
        if (n == p->file_from_len && n <= p->end - p->ptr - 5 &&
            std::memcmp(p->ptr + 5, p->file_from, static_cast<size_t>(n)) == 0) {
            p->ptr += 5 + n;
            return Ref::borrow(p->file_as);
        }
    }
    return Ref::steal(r_object(p));
}

// Fields are read in exactly the order the writer emits them. Each object is held in a Ref, so an
// early return releases those already read. Kinds and ranges are checked only after the last
// field.
ZvObject* r_code(Reader* p) {
    int argcount = static_cast<int>(r_long(p));
    int kwonlyargcount = static_cast<int>(r_long(p));
    int nlocals = static_cast<int>(r_long(p));
    int stacksize = static_cast<int>(r_long(p));
    int flags = static_cast<int>(r_long(p));
    bool shape = true;
    Ref code = Ref::steal(r_object(p));
    if (!code) return nullptr;
    Ref consts = Ref::steal(r_object(p));
    if (!consts) return nullptr;
    Ref names = Ref::steal(r_tuple_of_str_or_bad(p, &shape));
    if (!names) return nullptr;
    Ref varnames = Ref::steal(r_tuple_of_str_or_bad(p, &shape));
    if (!varnames) return nullptr;
    Ref freevars = Ref::steal(r_tuple_of_str_or_bad(p, &shape));
    if (!freevars) return nullptr;
    Ref cellvars = Ref::steal(r_tuple_of_str_or_bad(p, &shape));
    if (!cellvars) return nullptr;
    Ref filename = r_filename(p);
    if (!filename) return nullptr;
    Ref name = Ref::steal(r_object(p));
    if (!name) return nullptr;
    int firstlineno = static_cast<int>(r_long(p));
    Ref lnotab = Ref::steal(r_object(p));
    if (!lnotab) return nullptr;
    // The code constructor treats a field of the wrong kind as a fatal internal error;
    // data from outside must not reach it in that state.
    if (!shape || !ZvBytes_CheckExact(code.get()) || !ZvTuple_CheckExact(consts.get()) ||
        !ZvUnicode_CheckExact(filename.get()) || !ZvUnicode_CheckExact(name.get()) ||
        !ZvBytes_CheckExact(lnotab.get()) || argcount < 0 || kwonlyargcount < 0 || nlocals < 0 ||
        stacksize < 0 || ZvTuple_GET_SIZE(varnames.get()) < nlocals ||
        argcount + kwonlyargcount > nlocals)
        return bad("bad marshal data");
    // The limits that verify_code checks the bytecode against: stack depth, the sizes of the
    // constant and name tuples, the local slots, and cell and free variables counted together as
    // one range.
    zv::marshal::CodeShape shape_of_code = {stacksize, ZvTuple_GET_SIZE(consts.get()), ZvTuple_GET_SIZE(names.get()),
                                             nlocals,
                                             ZvTuple_GET_SIZE(cellvars.get()) + ZvTuple_GET_SIZE(freevars.get())};
    if (!p->trusted &&
        !zv::marshal::verify_code(ZvBytes_AS_STRING(code.get()), ZvBytes_GET_SIZE(code.get()), shape_of_code))
        return bad("bad marshal data (invalid code)");
    auto* co = ZvCode_New(argcount, kwonlyargcount, nlocals, stacksize, flags, code.get(), consts.get(), names.get(),
                          varnames.get(), freevars.get(), cellvars.get(), filename.get(), name.get(), firstlineno,
                          lnotab.get());
    // The executable's own start-up code: a module's body, or a class body, runs once.
    if (co && p->trusted && !(flags & CODE_FAST_LOCALS)) zv::code_run_plain(co);
    return reinterpret_cast<ZvObject*>(co);
}

// A null result has two meanings: with an error set the read failed, without one a '0' record was
// read. Containers and read_object tell them apart with ZvErr_Occurred.
ZvObject* r_object_body(Reader* p, int type) {
    switch (type) {
    case EOF:
        return eof_error();
    case '0':
        return nullptr;
    case 'N':
        Zv_INCREF(Zv_None);
        return Zv_None;
    case 'S':
        Zv_INCREF(ZvExc_StopIteration);
        return ZvExc_StopIteration;
    case '.':
        Zv_INCREF(Zv_Ellipsis);
        return Zv_Ellipsis;
    case 'F':
        Zv_INCREF(Zv_False);
        return Zv_False;
    case 'T':
        Zv_INCREF(Zv_True);
        return Zv_True;
    case 'i':
        return ZvLong_FromLong(r_long(p));
    case 'I': {
        long lo4 = r_long(p);
        long hi4 = r_long(p);
        // r_long sign-extends the low half, so it is masked to 32 bits first; otherwise a low half
        // of 0x80000000 would set every bit of the high half.
        long long x = (static_cast<long long>(hi4) << 32) | (lo4 & 0xFFFFFFFFLL);
        return ZvLong_FromLongLong(x);
    }
    case 'l':
        return r_pylong(p);
    case 'f': {
        double x;
        return r_float_text(p, &x) ? ZvFloat_FromDouble(x) : nullptr;
    }
    case 'g': {
        double x;
        return r_float_bin(p, &x) ? ZvFloat_FromDouble(x) : nullptr;
    }
    case 'x': {
        double re, im;
        if (!r_float_text(p, &re) || !r_float_text(p, &im)) return nullptr;
        return ZvComplex_FromDoubles(re, im);
    }
    case 'y': {
        double re, im;
        if (!r_float_bin(p, &re) || !r_float_bin(p, &im)) return nullptr;
        return ZvComplex_FromDoubles(re, im);
    }
    case 's': {
        long n = r_long(p);
        if (n < 0 || n > kMaxCount) return bad("bad marshal data (string size out of range)");
        return r_bytes(p, n);
    }
    case 'u': {
        long n = r_long(p);
        if (n < 0 || n > kMaxCount) return bad("bad marshal data (unicode size out of range)");
        if (!p->fp) {
            if (!fits(p, n)) return eof_error();
            const char* text = p->ptr;
            // The pointer moves past the text before any object is made from it, so both the
            // interned and the decoded path leave the reader at the next record.
            p->ptr += n;
            // A short ASCII name of a code object is interned by the code constructor
            // anyway: taking the interned str at once spares making a copy to drop.
            Zv_hash_t hash;
            if (p->names && n < kShortName && zv::ascii_bytes_hash(text, static_cast<size_t>(n), &hash)) {
                ZvObject* name = zv::intern_ascii_hashed(text, static_cast<size_t>(n), hash);
                // Only a trusted read numbers its names. If the name cannot be stored it is
                // dropped and null returned with the error set, as later numbers would otherwise
                // point to the wrong names.
                if (name && p->trusted && !keep_name(p, name)) Zv_CLEAR(name);
                return name;
            }
            return ZvUnicode_DecodeUTF8(text, n, "surrogatepass");
        }
        Ref raw = Ref::steal(r_bytes(p, n));
        if (!raw) return nullptr;
        return ZvUnicode_DecodeUTF8(ZvBytes_AS_STRING(raw.get()), ZvBytes_GET_SIZE(raw.get()), "surrogatepass");
    }
    case '(':
    case '[': {
        long n = r_long(p);
        if (n < 0 || n > kMaxCount)
            return bad(type == '(' ? "bad marshal data (tuple size out of range)"
                                   : "bad marshal data (list size out of range)");
        if (!fits(p, n)) return eof_error();   // every item takes at least one byte
        Ref v = Ref::steal(type == '(' ? ZvTuple_New(n) : ZvList_New(n));
        if (!v) return nullptr;
        for (long i = 0; i < n; i++) {
            ZvObject* item = r_object(p);
            // A '0' record is valid only as a dict's end mark, or as a lone object, so inside a
            // sequence it becomes a TypeError. The partly filled container is released by its Ref.
            if (!item) {
                if (!ZvErr_Occurred())
                    ZvErr_SetString(ZvExc_TypeError, type == '(' ? "NULL object in marshal data for tuple"
                                                                 : "NULL object in marshal data for list");
                return nullptr;
            }
            if (type == '(') ZvTuple_SET_ITEM(v.get(), i, item);
            else ZvList_SET_ITEM(v.get(), i, item);
        }
        return v.release();
    }
    case '{': {
        Ref v = Ref::steal(ZvDict_New());
        if (!v) return nullptr;
        for (;;) {
            Ref key = Ref::steal(r_object(p));
            // Null here is either the end mark or a failed read; the check after the loop
            // separates the two.
            if (!key) break;
            Ref val = Ref::steal(r_object(p));
            if (val) ZvDict_SetItem(v.get(), key.get(), val.get());
        }
        if (ZvErr_Occurred()) return nullptr;
        return v.release();
    }
    case '<':
    case '>': {
        long n = r_long(p);
        if (n < 0 || n > kMaxCount) return bad("bad marshal data (set size out of range)");
        // As for tuples, each item needs at least one byte, so a memory source with fewer bytes
        // than items is refused before the set is built.
        if (!fits(p, n)) return eof_error();
        Ref v = Ref::steal(type == '<' ? ZvSet_New(nullptr) : ZvFrozenSet_New(nullptr));
        if (!v) return nullptr;
        for (long i = 0; i < n; i++) {
            Ref item = Ref::steal(r_object(p));
            if (!item) {
                if (!ZvErr_Occurred()) ZvErr_SetString(ZvExc_TypeError, "NULL object in marshal data for set");
                return nullptr;
            }
            // Equal items merge, so the set may end up smaller than the stored count. An
            // unhashable item fails here and ends the read.
            if (ZvSet_Add(v.get(), item.get()) < 0) return nullptr;
        }
        return v.release();
    }
    case 'R': {
        // A name the start-up code repeats: only the executable's own data holds these.
        if (!p->trusted || !p->names) return bad("bad marshal data (unknown type code)");
        long i = r_long(p);
        // Only names already read can be referred to, so a number equal to names_count or above is
        // refused, as is a negative one from truncated data.
        if (i < 0 || i >= p->names_count) return bad("bad marshal data (name number out of range)");
        ZvObject* name = p->names_read[i];
        Zv_INCREF(name);
        return name;
    }
    case 'c':
        return r_code(p);
    default:
        return bad("bad marshal data (unknown type code)");
    }
}

ZvObject* r_object(Reader* p) {
    int type = r_byte(p);
    if (++p->depth > kMaxDepth) {
        // The count is restored before the error return too, so it always matches the number of
        // active calls.
        p->depth--;
        return bad("recursion limit exceeded");
    }
    ZvObject* v = r_object_body(p, type);
    p->depth--;
    return v;
}

// The reader entry of load and loads: no pending error, and a lone '0' is refused.
ZvObject* read_object(Reader* p) {
    // Null without an error has its own meaning in r_object, so a leftover error would be mistaken
    // for a failed read. The pending error is left in place for the caller.
    if (ZvErr_Occurred()) {
        std::fprintf(stderr, "XXX readobject called with exception set\n");
        return nullptr;
    }
    ZvObject* v = r_object(p);
    if (!v && !ZvErr_Occurred())
        ZvErr_SetString(ZvExc_TypeError, "NULL object in marshal data for object");
    return v;
}

// A new bytes object with the marshal data of x; with name_numbers, the start-up form.
ZvObject* write_to_string(ZvObject* x, int version, ZvObject* name_numbers) {
    Writer w;
    w.version = version;
    w.name_numbers = name_numbers;
    // A small first buffer for short values; w_more enlarges it when ptr reaches end. It is
    // uninitialized, and the final resize cuts it to the bytes really written.
    w.str = ZvBytes_FromStringAndSize(nullptr, 50);
    if (!w.str) return nullptr;
    w.ptr = ZvBytes_AS_STRING(w.str);
    w.end = w.ptr + ZvBytes_GET_SIZE(w.str);
    w_object(x, &w);
    if (w.str) {
        Zv_ssize_t used = w.ptr - ZvBytes_AS_STRING(w.str);
        if (_ZvBytes_Resize(&w.str, used) != 0) {
            w.str = nullptr;
            // With no earlier failure the resize's own error is passed on. Otherwise it is
            // cleared, so that the recorded failure is the one reported below.
            if (w.error == W_OK) return nullptr;
            ZvErr_Clear();
        }
    }
    if (w.error != W_OK) {
        Zv_XDECREF(w.str);
        if (w.error == W_NOMEM) return ZvErr_NoMemory();
        ZvErr_SetString(ZvExc_ValueError, w.error == W_UNMARSHALLABLE ? "unmarshallable object"
                                                                       : "object too deeply nested to marshal");
        return nullptr;
    }
    if (!w.str) return ZvErr_NoMemory();
    return w.str;
}

// ---- The marshal module ---------------------------------------------------------------

ZvObject* marshal_dump(ZvObject*, ZvObject* args) {
    ZvObject* x;
    ZvObject* f;
    int version = ZV_MARSHAL_VERSION;
    if (!ZvArg_ParseTuple(args, "OO|i:dump", &x, &f, &version)) return nullptr;
    // The whole value is encoded before write is called, so a value that cannot be marshalled
    // leaves the file untouched.
    Ref s = Ref::steal(ZvMarshal_WriteObjectToString(x, version));
    if (!s) return nullptr;
    return ZvObject_CallMethod(f, "write", "O", s.get());
}

ZvObject* marshal_load(ZvObject*, ZvObject* f) {
    // read is called without a size and its whole answer is taken. Bytes after the first value are
    // dropped with data and not given back to the file.
    Ref data = Ref::steal(ZvObject_CallMethod(f, "read", nullptr));
    if (!data) return nullptr;
    if (!ZvBytes_Check(data.get())) {
        ZvErr_Format(ZvExc_TypeError, "f.read() returned neither string nor bytes but %.100s",
                     Zv_TYPE(data.get())->tp_name);
        return nullptr;
    }
    Reader r;
    r.ptr = ZvBytes_AS_STRING(data.get());
    r.end = r.ptr + ZvBytes_GET_SIZE(data.get());
    return read_object(&r);
}

ZvObject* marshal_dumps(ZvObject*, ZvObject* args) {
    ZvObject* x;
    int version = ZV_MARSHAL_VERSION;
    if (!ZvArg_ParseTuple(args, "O|i:dumps", &x, &version)) return nullptr;
    return ZvMarshal_WriteObjectToString(x, version);
}

ZvObject* marshal_loads(ZvObject*, ZvObject* args) {
    ZvBufferView view;
    if (!ZvArg_ParseTuple(args, "s*:loads", &view)) return nullptr;
    Reader r;
    r.ptr = static_cast<const char*>(view.data);
    r.end = r.ptr + view.length;
    ZvObject* result = read_object(&r);
    // The reader points straight into the caller's buffer, so the view is released only after
    // decoding, on success and failure alike.
    ZvBuffer_Release(&view);
    return result;
}

ZvMethodEntry marshal_methods[] = {
    {"dump", marshal_dump, METH_POSITIONAL,
     "dump(value, file[, version])\n\nWrite the value to the open file; file.write() receives the encoded bytes."},
    {"load", marshal_load, METH_ONE_ARG,
     "load(file)\n\nRead one value from the open file: file.read() must answer bytes."},
    {"dumps", marshal_dumps, METH_POSITIONAL,
     "dumps(value[, version])\n\nAnswer the bytes that dump() would write."},
    {"loads", marshal_loads, METH_POSITIONAL,
     "loads(bytes)\n\nDecode the first value of the bytes; what follows it is ignored."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef marshal_module = {
    ZvModuleDefHead_INIT, "marshal",
    "The encoding of code objects and the constants they hold, as compiled module files store them.",
    0, marshal_methods, nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" {

void ZvMarshal_WriteLongToFile(long x, FILE* fp, int version) {
    Writer w;
    w.fp = fp;
    w.version = version;
    w_long(x, &w);
}

void ZvMarshal_WriteObjectToFile(ZvObject* x, FILE* fp, int version) {
    Writer w;
    w.fp = fp;
    w.version = version;
    w_object(x, &w);
}

ZvObject* ZvMarshal_WriteObjectToString(ZvObject* x, int version) { return write_to_string(x, version, nullptr); }

int ZvMarshal_ReadShortFromFile(FILE* fp) {
    Reader r;
    r.fp = fp;
    return r_short(&r);
}

long ZvMarshal_ReadLongFromFile(FILE* fp) {
    Reader r;
    r.fp = fp;
    return r_long(&r);
}

ZvObject* ZvMarshal_ReadObjectFromFile(FILE* fp) {
    Reader r;
    r.fp = fp;
    // Goes to r_object without read_object's wrapping, so a lone '0' record gives null with no
    // error set.
    return r_object(&r);
}

ZvObject* ZvMarshal_ReadObjectFromString(const char* data, Zv_ssize_t len) {
    Reader r;
    r.ptr = data;
    r.end = data + len;
    return r_object(&r);
}

// Meant for when nothing after the object is needed: it reads ahead to the end of a small file and
// parses from memory, which leaves the stream position beyond the object.
ZvObject* ZvMarshal_ReadLastObjectFromFile(FILE* fp) {
    constexpr long kSmall = 16384;
    constexpr long kReasonable = 256 * 1024;
    struct stat st;
    // The size of the whole file, not of what follows the current position, so it is an upper
    // bound. From position 16 in a 1000-byte file, fread returns 984, and that count is used as
    // the data length.
    long filesize = fstat(fileno(fp), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    if (filesize > 0 && filesize <= kReasonable) {
        char small[kSmall];
        // Files up to 16 KiB use the stack and larger ones up to 256 KiB the heap. If malloc
        // fails, nothing has been read yet, so the stream path below still works.
        char* buf = filesize <= kSmall ? small : static_cast<char*>(std::malloc(static_cast<size_t>(filesize)));
        if (buf) {
            size_t n = std::fread(buf, 1, static_cast<size_t>(filesize), fp);
            ZvObject* v = ZvMarshal_ReadObjectFromString(buf, static_cast<Zv_ssize_t>(n));
            if (buf != small) std::free(buf);
            return v;
        }
    }
    // Also taken when the size is unknown, zero or above 256 KiB; the object is then read from the
    // stream piece by piece.
    return ZvMarshal_ReadObjectFromFile(fp);
}

ZvObject* ZvMarshal_Init(void) {
    Ref m = Ref::steal(ZvModule_Create2(&marshal_module, ZV_API_VERSION));
    if (!m) return nullptr;
    if (ZvModule_AddIntConstant(m.get(), "version", ZV_MARSHAL_VERSION) < 0) return nullptr;
    return m.release();
}

}  // extern "C"

ZvObject* zv::marshal::read_trusted_object(const char* data, Zv_ssize_t len, const char* file_from, ZvObject* file_as) {
    Reader r;
    r.ptr = data;
    r.end = data + len;
    r.trusted = true;
    // The substitution needs both halves. With either one missing the fields keep their null
    // defaults and r_filename reads the stored name as usual.
    if (file_from && file_as) {
        r.file_from = file_from;
        r.file_from_len = static_cast<long>(std::strlen(file_from));
        r.file_as = file_as;
    }
    ZvObject* v = r_object(&r);
    // Runs after a failed read as well. Names used in the result hold their own references, so
    // dropping the table's does not affect them.
    for (Zv_ssize_t i = 0; i < r.names_count; i++) Zv_DECREF(r.names_read[i]);
    ZvMem_Free(r.names_read);
    return v;
}

// Writes the form that only read_trusted_object accepts, since it may hold 'R' records. The dict
// of numbers lives for this one call, so numbering starts at 0 for each object written, as it does
// for each trusted read.
ZvObject* zv::marshal::write_startup_object(ZvObject* x) {
    Ref numbers = Ref::steal(ZvDict_New());
    if (!numbers) return nullptr;
    return write_to_string(x, 2, numbers.get());
}
