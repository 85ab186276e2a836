// Helpers shared by the text layers of _io: interned method names and the test for a str
// that may be changed in place.
#pragma once

#include <utility>

#include "ref.hpp"
#include "zelvan.h"
#include "zv_io.h"

namespace zv::io {

// An interned name, made on first use and kept for the life of the process. NULL with an
// error when it cannot be made (a call with it then fails with that error replaced by the
// null-argument error, which is enough for an out-of-memory path).
inline ZvObject* interned(ZvObject*& slot, const char* text) {
    if (!slot) slot = ZvUnicode_InternFromString(text);
    return slot;
}

#define ZV_IO_NAME(ident)                                                   \
    inline ZvObject* name_##ident() {                                      \
        static constinit ZvObject* slot = nullptr;                         \
        return ::zv::io::interned(slot, #ident);                           \
    }

ZV_IO_NAME(decode)
ZV_IO_NAME(encode)
ZV_IO_NAME(getstate)
ZV_IO_NAME(setstate)
ZV_IO_NAME(reset)
ZV_IO_NAME(newlines)
ZV_IO_NAME(read)
ZV_IO_NAME(read1)
ZV_IO_NAME(readline)
ZV_IO_NAME(write)
ZV_IO_NAME(flush)
ZV_IO_NAME(close)
ZV_IO_NAME(closed)
ZV_IO_NAME(tell)
ZV_IO_NAME(seek)
ZV_IO_NAME(truncate)
ZV_IO_NAME(fileno)
ZV_IO_NAME(isatty)
ZV_IO_NAME(readable)
ZV_IO_NAME(writable)
ZV_IO_NAME(seekable)
ZV_IO_NAME(name)
ZV_IO_NAME(raw)
ZV_IO_NAME(replace)

#undef ZV_IO_NAME

// Whether the units of s may be rewritten or its length changed without anyone noticing:
// an exact str held only by the caller, not interned and not one of the shared
// single-unit or empty strs.
inline bool str_is_private(ZvObject* s) {
    auto* u = reinterpret_cast<ZvUnicodeInstance*>(s);
    return ZvUnicode_CheckExact(s) && Zv_REFCNT(s) == 1 && u->interned == ZV_STR_NOT_INTERNED &&
           u->length > 1;
}

// Forgets the caches of a str whose units were rewritten in place.
inline void str_units_changed(ZvObject* s) {
    auto* u = reinterpret_cast<ZvUnicodeInstance*>(s);
    u->hash = -1;
    Zv_CLEAR(u->utf8_bytes);
}

inline ZvObject* unsupported(const char* message) { return _ZvIO_RaiseUnsupported(message); }

}  // namespace zv::io

namespace zv::io {

// A new str of its own holding units[0, n): never one of the shared cached strs, so the
// caller may rewrite it.
inline ZvObject* fresh_str(const ZvCodeUnit* units, Zv_ssize_t n) {
    ZvObject* s = ZvUnicode_FromUnicode(nullptr, n);
    if (s && n) __builtin_memcpy(ZvUnicode_AS_UNICODE(s), units, static_cast<size_t>(n) * sizeof(ZvCodeUnit));
    return s;
}

}  // namespace zv::io

namespace zv::io {

// Replaces an owned field, releasing the old value only after the field is updated.
inline void set_field(ZvObject*& field, ZvObject* value) {
    ZvObject* old = field;
    field = value;
    Zv_XDECREF(old);
}

}  // namespace zv::io

namespace zv::io {

// The kinds of line ending a newline decoder has recorded (its newlines attribute), read
// and put back around work that resets the decoder on the side.
unsigned newline_decoder_seen(ZvObject* decoder);
void newline_decoder_set_seen(ZvObject* decoder, unsigned seen);

}  // namespace zv::io
