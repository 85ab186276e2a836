// Substring search over an abstract code unit, built for str (16-bit units), bytes and
// bytearray (bytes): count, find, rfind, their slice forms, partition and rpartition.
//
// The search is a reduced Boyer-Moore-Horspool: a 32-bit bloom mask of the needle's units
// and a single skip distance, both built in one pass over the needle, no memory. The last
// unit of each window is compared first; 16-bit text is first scanned eight windows at a
// time (SSE2) for windows whose first and last units match. Nothing here reads past the
// end of the haystack.
#pragma once

#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "zelvan.h"

namespace zv::stringlib {

constexpr int SEARCH_MODE_COUNT = 0;
constexpr int SEARCH_MODE_FIND = 1;

template <class U>
inline unsigned long bloom_bit(U u) {
    return 1UL << ((unsigned)u & 31);
}

// The first index of u in s[0:n], or -1.
template <class U>
inline Zv_ssize_t find_unit(const U* s, Zv_ssize_t n, U u) {
    if constexpr (sizeof(U) == 1) {
        const void* hit = std::memchr(s, (unsigned char)u, (size_t)n);
        return hit ? static_cast<const U*>(hit) - s : -1;
    } else {
        Zv_ssize_t i = 0;
#if defined(__SSE2__)
        if constexpr (sizeof(U) == 2) {
            // Eight units a block, only blocks wholly inside the text.
            const __m128i wanted = _mm_set1_epi16((short)u);
            for (; n - i >= 8; i += 8) {
                __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
                int hits = _mm_movemask_epi8(_mm_cmpeq_epi16(block, wanted));
                if (hits) return i + (__builtin_ctz((unsigned)hits) >> 1);
            }
        }
#endif
        for (; i < n; ++i)
            if (s[i] == u) return i;
        return -1;
    }
}

// Find: index of the first match or -1. Count: the number of non-overlapping matches.
// -1 in both modes when the needle is empty or longer than the haystack.
template <class U>
Zv_ssize_t fastsearch(const U* s, Zv_ssize_t n, const U* p, Zv_ssize_t m, int mode) {
    const Zv_ssize_t w = n - m;
    if (w < 0) return -1;
    if (m <= 1) {
        if (m <= 0) return -1;
        if (mode != SEARCH_MODE_COUNT) return find_unit(s, n, p[0]);
        Zv_ssize_t count = 0;
        for (Zv_ssize_t i = 0; i < n; ++i) count += s[i] == p[0];
        return count;
    }
    const Zv_ssize_t mlast = m - 1;
    Zv_ssize_t count = 0;
    Zv_ssize_t start = 0;
#if defined(__SSE2__)
    if constexpr (sizeof(U) == 2) {
        // Eight windows a step: those whose first and last units match are compared in
        // full, in order; a counted match hides the windows that overlap it. Only steps
        // whose eight windows all lie inside the text; the rest goes to the loop below.
        const __m128i first = _mm_set1_epi16((short)p[0]);
        const __m128i last = _mm_set1_epi16((short)p[mlast]);
        Zv_ssize_t i = 0;
        for (; i + 7 <= w; i += 8) {
            __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
            __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + mlast));
            unsigned bits = (unsigned)_mm_movemask_epi8(
                _mm_and_si128(_mm_cmpeq_epi16(a, first), _mm_cmpeq_epi16(b, last)));
            while (bits) {
                Zv_ssize_t at = i + (__builtin_ctz(bits) >> 1);
                bits &= bits - 1;
                bits &= bits - 1;
                if (at < start) continue;
                if (m > 2 && std::memcmp(s + at + 1, p + 1, (size_t)(m - 2) * sizeof(U)) != 0) continue;
                if (mode != SEARCH_MODE_COUNT) return at;
                ++count;
                start = at + m;
            }
        }
        if (i > start) start = i;
    }
#endif
    Zv_ssize_t skip = mlast - 1;
    unsigned long mask = 0;
    for (Zv_ssize_t i = 0; i < mlast; ++i) {
        mask |= bloom_bit(p[i]);
        if (p[i] == p[mlast]) skip = mlast - 1 - i;
    }
    mask |= bloom_bit(p[mlast]);

    for (Zv_ssize_t i = start; i <= w; ++i) {
        // At the last window (i == w) the unit after it is past the text; every jump then
        // ends the loop, so that unit is never read.
        if (s[i + mlast] == p[mlast]) {
            Zv_ssize_t j = 0;
            while (j < mlast && s[i + j] == p[j]) ++j;
            if (j == mlast) {
                if (mode != SEARCH_MODE_COUNT) return i;
                ++count;
                i += mlast;
                continue;
            }
            if (i < w && !(mask & bloom_bit(s[i + m])))
                i += m;
            else
                i += skip;
        } else if (i < w && !(mask & bloom_bit(s[i + m]))) {
            i += m;
        }
    }
    return mode != SEARCH_MODE_COUNT ? -1 : count;
}

template <class U>
Zv_ssize_t count(const U* s, Zv_ssize_t n, const U* p, Zv_ssize_t m) {
    if (n < 0) return 0;
    if (m == 0) return n + 1;
    Zv_ssize_t c = fastsearch(s, n, p, m, SEARCH_MODE_COUNT);
    return c < 0 ? 0 : c;
}

template <class U>
Zv_ssize_t find(const U* s, Zv_ssize_t n, const U* p, Zv_ssize_t m, Zv_ssize_t offset) {
    if (n < 0) return -1;
    if (m == 0) return offset;
    Zv_ssize_t pos = fastsearch(s, n, p, m, SEARCH_MODE_FIND);
    return pos >= 0 ? pos + offset : pos;
}

// The backward scan. FirstUnitFirst: test the first unit before comparing the whole block
// (the str instance); the 8-bit instances compare the block directly.
template <class U, bool FirstUnitFirst = (sizeof(U) > 1)>
Zv_ssize_t rfind(const U* s, Zv_ssize_t n, const U* p, Zv_ssize_t m, Zv_ssize_t offset) {
    if (m == 0) return n < 0 ? -1 : n + offset;
    for (Zv_ssize_t j = n - m; j >= 0; --j) {
        if (FirstUnitFirst && s[j] != p[0]) continue;
        if (std::memcmp(s + j, p, (size_t)m * sizeof(U)) == 0) return j + offset;
    }
    return -1;
}

// Clamps start and end to a slice of a text of the given length; the slice may be empty
// with end below start.
inline void adjust_slice(Zv_ssize_t length, Zv_ssize_t& start, Zv_ssize_t& end) {
    if (start < 0) start += length;
    if (end > length)
        end = length;
    else if (end < 0)
        end += length;
    if (end < 0) end = 0;
    if (start < 0) start = 0;
}

template <class U>
Zv_ssize_t find_slice(const U* s, Zv_ssize_t length, const U* p, Zv_ssize_t m, Zv_ssize_t start, Zv_ssize_t end) {
    adjust_slice(length, start, end);
    return find(s + start, end - start, p, m, start);
}

template <class U>
Zv_ssize_t rfind_slice(const U* s, Zv_ssize_t length, const U* p, Zv_ssize_t m, Zv_ssize_t start, Zv_ssize_t end) {
    adjust_slice(length, start, end);
    return rfind(s + start, end - start, p, m, start);
}

template <class U>
Zv_ssize_t count_slice(const U* s, Zv_ssize_t length, const U* p, Zv_ssize_t m, Zv_ssize_t start, Zv_ssize_t end) {
    adjust_slice(length, start, end);
    return count(s + start, end - start, p, m);
}

// Partition and rpartition for one object family. Traits supplies:
//   using Unit = ...;
//   static ZvObject* piece(const Unit*, Zv_ssize_t);   // new object of those units
//   static ZvObject* empty();                          // new reference to the shared empty object
template <class Traits>
ZvObject* partition_at(ZvObject* whole, const typename Traits::Unit* s, Zv_ssize_t n, ZvObject* sep,
                       Zv_ssize_t m, Zv_ssize_t pos, bool reverse) {
    ZvObject* out = ZvTuple_New(3);
    if (!out) return nullptr;
    if (pos < 0) {
        Zv_INCREF(whole);
        ZvTuple_SET_ITEM(out, reverse ? 2 : 0, whole);
        ZvTuple_SET_ITEM(out, 1, Traits::empty());
        ZvTuple_SET_ITEM(out, reverse ? 0 : 2, Traits::empty());
    } else {
        ZvTuple_SET_ITEM(out, 0, Traits::piece(s, pos));
        Zv_INCREF(sep);
        ZvTuple_SET_ITEM(out, 1, sep);
        ZvTuple_SET_ITEM(out, 2, Traits::piece(s + pos + m, n - (pos + m)));
    }
    if (ZvErr_Occurred()) {
        Zv_DECREF(out);
        return nullptr;
    }
    return out;
}

template <class Traits>
ZvObject* partition(ZvObject* whole, const typename Traits::Unit* s, Zv_ssize_t n, ZvObject* sep,
                    const typename Traits::Unit* p, Zv_ssize_t m) {
    if (m == 0) {
        ZvErr_SetString(ZvExc_ValueError, "empty separator");
        return nullptr;
    }
    return partition_at<Traits>(whole, s, n, sep, m, fastsearch(s, n, p, m, SEARCH_MODE_FIND), false);
}

template <class Traits>
ZvObject* rpartition(ZvObject* whole, const typename Traits::Unit* s, Zv_ssize_t n, ZvObject* sep,
                     const typename Traits::Unit* p, Zv_ssize_t m) {
    if (m == 0) {
        ZvErr_SetString(ZvExc_ValueError, "empty separator");
        return nullptr;
    }
    return partition_at<Traits>(whole, s, n, sep, m, rfind(s, n, p, m, 0), true);
}

// The str and bytes instances.
struct StrTraits {
    using Unit = ZvCodeUnit;
    static ZvObject* piece(const Unit* s, Zv_ssize_t n) { return ZvUnicodeUCS2_FromUnicode(s, n); }
    static ZvObject* empty() { return ZvUnicodeUCS2_FromUnicode(nullptr, 0); }
};

struct BytesTraits {
    using Unit = char;
    static ZvObject* piece(const Unit* s, Zv_ssize_t n) { return ZvBytes_FromStringAndSize(s, n); }
    static ZvObject* empty() { return ZvBytes_FromStringAndSize(nullptr, 0); }
};

}  // namespace zv::stringlib
