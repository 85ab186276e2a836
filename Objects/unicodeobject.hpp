// Internal interface of the str core shared by the text code: the raw allocation call,
// the shared objects and bloom masks.
#pragma once

#include "zelvan.h"

extern "C" {
// A new str of length units for the caller to fill; units[0] and units[length] are 0.
// Length 0 gives the shared empty str (which must not be written) once it exists.
ZV_API ZvObject* _ZvUnicode_New(Zv_ssize_t length);
}

namespace zv {

inline ZvUnicodeInstance* as_str(ZvObject* o) { return reinterpret_cast<ZvUnicodeInstance*>(o); }
inline ZvCodeUnit* str_units(ZvObject* o) { return as_str(o)->units; }
inline Zv_ssize_t str_length(ZvObject* o) { return as_str(o)->length; }

// Copies n units; short runs with a few overlapping word moves instead of a call.
inline void copy_units(ZvCodeUnit* dst, const ZvCodeUnit* src, Zv_ssize_t n) {
    char* d = reinterpret_cast<char*>(dst);
    const char* s = reinterpret_cast<const char*>(src);
    size_t bytes = (size_t)n * sizeof(ZvCodeUnit);
    if (bytes > 16) {
        __builtin_memcpy(d, s, bytes);
    } else if (bytes >= 8) {
        uint64_t a, b;
        __builtin_memcpy(&a, s, 8);
        __builtin_memcpy(&b, s + bytes - 8, 8);
        __builtin_memcpy(d, &a, 8);
        __builtin_memcpy(d + bytes - 8, &b, 8);
    } else if (bytes >= 4) {
        uint32_t a, b;
        __builtin_memcpy(&a, s, 4);
        __builtin_memcpy(&b, s + bytes - 4, 4);
        __builtin_memcpy(d, &a, 4);
        __builtin_memcpy(d + bytes - 4, &b, 4);
    } else if (bytes) {
        uint16_t a;
        __builtin_memcpy(&a, s, 2);
        __builtin_memcpy(d, &a, 2);
    }
}

// The shared empty str (borrowed; NULL before start-up or after shutdown).
ZvObject* str_empty_borrowed();
// The shared one-unit str of a unit below 256 (new reference), made on first use.
ZvObject* str_latin1_char(ZvCodeUnit u);

// Bloom masks over sets of units: bit (unit & 31) per member.
using BloomMask = unsigned long;
inline BloomMask bloom_bit(ZvCodeUnit u) { return 1UL << (u & 31); }
BloomMask make_bloom_mask(const ZvCodeUnit* units, Zv_ssize_t count);
int unicode_member(ZvCodeUnit unit, const ZvCodeUnit* units, Zv_ssize_t count);
extern BloomMask bloom_linebreak;
inline bool bloom_linebreak_may_hold(ZvCodeUnit u) { return (bloom_linebreak & bloom_bit(u)) != 0; }

inline bool is_high_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool is_low_surrogate(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline bool is_surrogate(uint32_t u) { return u >= 0xD800 && u <= 0xDFFF; }

}  // namespace zv

namespace zv {
// The str() constructor (the type's new slot) and the encode method.
ZvObject* unicode_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs);
ZvObject* unicode_encode(ZvObject* self, ZvObject* args);
}  // namespace zv

namespace zv {
// 1 when sub (a str) occurs in str, else 0.
int stringlib_contains_obj(ZvObject* str, ZvObject* sub);
// Parses (sub[, start[, end]]) for find, rfind, index and rindex: None counts as absent;
// the sub is converted to an exact str (new reference). 1, or 0 with an exception.
int _ParseTupleFinds(ZvObject* args, ZvObject** substring, Zv_ssize_t* start, Zv_ssize_t* end);
}  // namespace zv

namespace zv {
// The interned dict (borrowed, NULL before the first interning) and its release.
ZvObject* interned_dict_borrowed();
void drop_interned_dict();
// The interned str of n ASCII bytes (no NUL among them) whose str hash is hash, a new
// reference or NULL.
ZvObject* intern_ascii_hashed(const char* text, size_t n, Zv_hash_t hash);

// Slots and tables of the str type (unicode_slots.cpp, unicode_methods.cpp).
ZvObject* unicode_repr(ZvObject* self);
ZvObject* unicode_iter(ZvObject* seq);
ZvObject* unicode__sizeof__(ZvObject* self, ZvObject*);
ZvObject* unicode_getnewargs(ZvObject* self, ZvObject*);
extern ZvNumberSlots unicode_as_number;
extern ZvSequenceSlots unicode_as_sequence;
extern ZvMappingSlots unicode_as_mapping;
extern ZvMethodEntry unicode_methods[];
// The first of count units equal to unit, or NULL (also for count <= 0).
const ZvCodeUnit* findchar(const ZvCodeUnit* units, Zv_ssize_t count, ZvCodeUnit unit);
// The shared single-byte encoder: limit 256 (Latin-1) or 128 (ASCII).
ZvObject* unicode_encode_ucs1(const ZvCodeUnit* units, Zv_ssize_t length, const char* errors, unsigned limit);
// Grows a bytes to at least needed bytes (to twice its size when that is more).
int grow_bytes(ZvObject** b, Zv_ssize_t needed);
}  // namespace zv
