// The hash of a str over its code units, which bytes use over their bytes too. A
// pure-ASCII C text hashes the same way when its bytes are read as units, which lets a
// lookup by C text find an equal str key without making one.
#pragma once

#include <cstddef>
#include <cstdint>

#include "zelvan.h"

namespace zv {

// p[n] must be readable (the terminator): the hash of the empty text reads it.
template <class Unit>
inline Zv_hash_t units_hash(const Unit* p, size_t n) {
    uint64_t x = (uint64_t)p[0] << 7;
    for (size_t i = 0; i < n; ++i) x = (1000003ULL * x) ^ (uint64_t)p[i];
    x ^= (uint64_t)n;
    Zv_hash_t h = (Zv_hash_t)x;
    return h == -1 ? -2 : h;
}

// The length and str hash of a C text; false when it has a byte outside ASCII. One pass
// over the text: the hash's steps need the length only at the end.
inline bool ascii_text_hash(const char* text, size_t* length, Zv_hash_t* hash) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    uint64_t x = (uint64_t)p[0] << 7;
    size_t n = 0;
    unsigned char any = 0;
    for (unsigned char c; (c = p[n]) != 0; ++n) {
        any |= c;
        x = (1000003ULL * x) ^ (uint64_t)c;
    }
    if (any & 0x80) return false;
    *length = n;
    x ^= (uint64_t)n;
    Zv_hash_t h = (Zv_hash_t)x;
    *hash = h == -1 ? -2 : h;
    return true;
}

// The str hash of the n bytes at text (an exact count, no terminator needed); false when
// one of them is NUL or outside ASCII.
inline bool ascii_bytes_hash(const char* text, size_t n, Zv_hash_t* hash) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    uint64_t x = n ? (uint64_t)p[0] << 7 : 0;
    unsigned char any = 0;
    bool nul = false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        any |= c;
        nul |= c == 0;
        x = (1000003ULL * x) ^ (uint64_t)c;
    }
    if ((any & 0x80) || nul) return false;
    x ^= (uint64_t)n;
    Zv_hash_t h = (Zv_hash_t)x;
    *hash = h == -1 ? -2 : h;
    return true;
}

}  // namespace zv
