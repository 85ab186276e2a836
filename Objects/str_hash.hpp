// The hash of a str over its code units, which bytes use over their bytes too. A
// pure-ASCII C text hashes the same way when its bytes are read as units, which lets a
// lookup by C text find an equal str key without making one.
#pragma once

#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zelvan.h"

namespace zv {

// The steps of the str hash: it starts from the first unit (the terminator for an empty
// text), takes each unit in turn and ends with the length, so one pass can hash a text
// whose length it is still finding.
inline uint64_t hash_start(uint64_t first) { return first << 7; }
inline uint64_t hash_step(uint64_t x, uint64_t unit) { return (1000003ULL * x) ^ unit; }
inline Zv_hash_t hash_end(uint64_t x, size_t n) {
    Zv_hash_t h = (Zv_hash_t)(x ^ (uint64_t)n);
    return h == -1 ? -2 : h;
}

// p[n] must be readable (the terminator): the hash of the empty text reads it.
template <class Unit>
inline Zv_hash_t units_hash(const Unit* p, size_t n) {
    uint64_t x = hash_start((uint64_t)p[0]);
    for (size_t i = 0; i < n; ++i) x = hash_step(x, (uint64_t)p[i]);
    return hash_end(x, n);
}

// The length and str hash of a C text; false when it has a byte outside ASCII. One pass
// over the text.
inline bool ascii_text_hash(const char* text, size_t* length, Zv_hash_t* hash) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    uint64_t x = hash_start(p[0]);
    size_t n = 0;
    unsigned char any = 0;
    for (unsigned char c; (c = p[n]) != 0; ++n) {
        any |= c;
        x = hash_step(x, c);
    }
    if (any & 0x80) return false;
    *length = n;
    *hash = hash_end(x, n);
    return true;
}

// The str hash of the n bytes at text (an exact count, no terminator needed); false when
// one of them is NUL or outside ASCII.
inline bool ascii_bytes_hash(const char* text, size_t n, Zv_hash_t* hash) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    uint64_t x = hash_start(n ? p[0] : 0);
    unsigned char any = 0;
    bool nul = false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        any |= c;
        nul |= c == 0;
        x = hash_step(x, c);
    }
    if ((any & 0x80) || nul) return false;
    *hash = hash_end(x, n);
    return true;
}

// The bytes of a C text against the units of a str, and widened into them: eight at a
// time, the last eight overlapping the ones before when n is no multiple of eight.
#if defined(__SSE2__)
inline __m128i widened_eight(const char* text) {
    return _mm_unpacklo_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(text)), _mm_setzero_si128());
}
#endif

inline bool units_equal_bytes(const ZvCodeUnit* units, const char* text, size_t n) {
#if defined(__SSE2__)
    static_assert(sizeof(ZvCodeUnit) == 2, "a unit is two bytes wide");
    if (n >= 8) {
        for (size_t i = 0;; i += 8) {
            if (i > n - 8) i = n - 8;
            __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(units + i));
            if (_mm_movemask_epi8(_mm_cmpeq_epi16(u, widened_eight(text + i))) != 0xFFFF) return false;
            if (i == n - 8) return true;
        }
    }
#endif
    for (size_t i = 0; i < n; ++i)
        if (units[i] != (unsigned char)text[i]) return false;
    return true;
}

inline void widen_bytes(ZvCodeUnit* units, const char* text, size_t n) {
#if defined(__SSE2__)
    if (n >= 8) {
        for (size_t i = 0;; i += 8) {
            if (i > n - 8) i = n - 8;
            _mm_storeu_si128(reinterpret_cast<__m128i*>(units + i), widened_eight(text + i));
            if (i == n - 8) return;
        }
    }
#endif
    for (size_t i = 0; i < n; ++i) units[i] = (unsigned char)text[i];
}

}  // namespace zv
