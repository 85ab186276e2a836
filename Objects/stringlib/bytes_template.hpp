// Methods that bytes and bytearray share in shape: the class predicates and case
// transforms, justification, tab expansion, line splitting, replacement and translation.
// Traits gives the family:
//   static const char* data(ZvObject*);  static Zv_ssize_t size(ZvObject*);
//   static ZvObject* make(const char* s, Zv_ssize_t n);    // new object (s may be null)
//   static char* buffer(ZvObject*);                        // writable bytes of a made object
//   static bool shrink(ZvObject** obj, Zv_ssize_t n);      // cut a made object to n bytes
//   static bool self_ok(ZvObject*);                        // an unchanged object may be returned itself
//   static const char* const interleave_overflow, *grow_overflow, *grow_char_overflow;
#pragma once

#include <cstring>

#include "../bytes_internal.hpp"
#include "ref.hpp"
#include "zelvan.h"

namespace zv::stringlib {

// Both paths hand the caller a reference it owns: the same object with one more count where the
// family allows sharing, otherwise a fresh copy of the bytes. Callers use this wherever the answer
// equals the input, so an object that fails self_ok is never aliased by its own result.
template <class T>
ZvObject* return_self(ZvObject* self) {
    if (T::self_ok(self)) {
        Zv_INCREF(self);
        return self;
    }
    return T::make(T::data(self), T::size(self));
}

// Pred is a template argument, so each instantiation is an ordinary two-argument method function;
// the second object is ignored.
template <class T, ZvObject* (*Pred)(const char*, Zv_ssize_t)>
ZvObject* predicate(ZvObject* self, ZvObject*) {
    return Pred(T::data(self), T::size(self));
}

// The result is a new object even if Fn changes nothing. Fn must write all n bytes of the buffer,
// since make gets no source bytes to copy here.
template <class T, void (*Fn)(char*, const char*, Zv_ssize_t)>
ZvObject* transform(ZvObject* self, ZvObject*) {
    Zv_ssize_t n = T::size(self);
    ZvObject* result = T::make(nullptr, n);
    // An empty result is returned as made, so Fn can count on n being at least 1.
    if (result && n > 0) Fn(T::buffer(result), T::data(self), n);
    return result;
}

// Works in two passes: the first only measures, with overflow checks, and the second writes into a
// buffer of exactly that size. The second pass has no bounds checks of its own, so a change to the
// tab or newline rule in one loop must be made in the other too. A tabsize of zero or less drops
// the tabs.
template <class T>
ZvObject* expandtabs(ZvObject* self, ZvObject* args) {
    int tabsize = 8;
    if (!ZvArg_ParseTuple(args, "|i:expandtabs", &tabsize)) return nullptr;
    const char* s = T::data(self);
    Zv_ssize_t n = T::size(self);
    // i holds the bytes of the finished lines and j the column in the current one, which is also
    // its byte count so far. For "a\tb" with tabsize 8, j goes 1, 8, 9 and the result has 9 bytes.
    Zv_ssize_t i = 0, j = 0;
    auto too_long = []() -> ZvObject* {
        ZvErr_SetString(ZvExc_OverflowError, "result is too long");
        return nullptr;
    };
    for (Zv_ssize_t k = 0; k < n; ++k) {
        char c = s[k];
        if (c == '\t') {
            if (tabsize > 0) {
                // A tab adds between 1 and tabsize blanks: at column 3 with tabsize 8 it adds 5,
                // and at column 8 it adds a full 8.
                Zv_ssize_t incr = tabsize - (j % tabsize);
                if (j > ZV_SSIZE_T_MAX - incr) return too_long();
                j += incr;
            }
        } else {
            if (j > ZV_SSIZE_T_MAX - 1) return too_long();
            ++j;
            if (c == '\n' || c == '\r') {
                if (i > ZV_SSIZE_T_MAX - j) return too_long();
                // The line's length, its newline included, moves into i so that the next tab stop
                // counts from column 0 again.
                i += j;
                j = 0;
            }
        }
    }
    // The last line may have no newline, so its j has not been added to i and the sum still needs
    // its own check.
    if (i > ZV_SSIZE_T_MAX - j) return too_long();
    ZvObject* result = T::make(nullptr, i + j);
    if (!result || i + j == 0) return result;
    char* q = T::buffer(result);
    Zv_ssize_t column = 0;
    for (Zv_ssize_t k = 0; k < n; ++k) {
        char c = s[k];
        if (c == '\t') {
            if (tabsize > 0) {
                Zv_ssize_t incr = tabsize - (column % tabsize);
                std::memset(q, ' ', (size_t)incr);
                q += incr;
                column += incr;
            }
        } else {
            *q++ = c;
            ++column;
            if (c == '\n' || c == '\r') column = 0;
        }
    }
    return result;
}

// Negative paddings count as zero. With nothing to add the result goes through return_self, so it
// may be the object itself; a caller that writes into the result must be sure that one side is
// positive.
template <class T>
ZvObject* pad(ZvObject* self, Zv_ssize_t left, Zv_ssize_t right, char fill) {
    if (left < 0) left = 0;
    if (right < 0) right = 0;
    if (left == 0 && right == 0) return return_self<T>(self);
    Zv_ssize_t n = T::size(self);
    // Written as subtractions because left + n + right could itself overflow. When n and right are
    // already too large together, the right-hand side is negative and the test still holds.
    if (left > ZV_SSIZE_T_MAX - n - right) return ZvErr_NoMemory();
    ZvObject* result = T::make(nullptr, left + n + right);
    if (!result) return nullptr;
    char* q = T::buffer(result);
    std::memset(q, fill, (size_t)left);
    std::memcpy(q + left, T::data(self), (size_t)n);
    std::memset(q + left + n, fill, (size_t)right);
    return result;
}

template <class T>
ZvObject* ljust(ZvObject* self, ZvObject* args) {
    Zv_ssize_t width;
    char fill = ' ';
    if (!ZvArg_ParseTuple(args, "n|c:ljust", &width, &fill)) return nullptr;
    // This comes before the subtraction, so the padding is known to be positive below and a
    // negative width simply gives the text back.
    if (T::size(self) >= width) return return_self<T>(self);
    return pad<T>(self, 0, width - T::size(self), fill);
}

template <class T>
ZvObject* rjust(ZvObject* self, ZvObject* args) {
    Zv_ssize_t width;
    char fill = ' ';
    if (!ZvArg_ParseTuple(args, "n|c:rjust", &width, &fill)) return nullptr;
    if (T::size(self) >= width) return return_self<T>(self);
    return pad<T>(self, width - T::size(self), 0, fill);
}

// Splits the margin over the two sides by the rule at the computation of left, then leaves the
// work to pad.
template <class T>
ZvObject* center(ZvObject* self, ZvObject* args) {
    Zv_ssize_t width;
    char fill = ' ';
    if (!ZvArg_ParseTuple(args, "n|c:center", &width, &fill)) return nullptr;
    Zv_ssize_t n = T::size(self);
    if (n >= width) return return_self<T>(self);
    Zv_ssize_t marg = width - n;
    // The odd byte of an odd margin goes to the left only if width is odd as well. Two bytes in
    // width 5 have a margin of 3 and get 2 left, 1 right; one byte in width 4 also has a margin of
    // 3 but gets 1 left, 2 right.
    Zv_ssize_t left = marg / 2 + (marg & width & 1);
    return pad<T>(self, left, marg - left, fill);
}

// Pads with '0' on the left and then moves a leading sign in front of the zeros. "-42" in width 5
// becomes "00-42" and then "-0042".
template <class T>
ZvObject* zfill(ZvObject* self, ZvObject* args) {
    Zv_ssize_t width;
    if (!ZvArg_ParseTuple(args, "n:zfill", &width)) return nullptr;
    Zv_ssize_t n = T::size(self);
    if (n >= width) return return_self<T>(self);
    Zv_ssize_t fill = width - n;
    // fill is at least 1 here, so pad makes a new object and the writes below cannot touch self.
    ZvObject* s = pad<T>(self, fill, 0, '0');
    if (!s) return nullptr;
    char* p = T::buffer(s);
    if (p[fill] == '+' || p[fill] == '-') {
        p[0] = p[fill];
        p[fill] = '0';
    }
    return s;
}

// Cuts at \n, \r and \r\n. A text that ends in a line break gives no empty last line, and an empty
// text gives an empty list. Each line is a new object, even when the text is a single line.
template <class T>
ZvObject* splitlines(ZvObject* self, ZvObject* args) {
    int keepends = 0;
    if (!ZvArg_ParseTuple(args, "|i:splitlines", &keepends)) return nullptr;
    const char* s = T::data(self);
    Zv_ssize_t n = T::size(self);
    ZvObject* list = ZvList_New(0);
    if (!list) return nullptr;
    // j is the start of the current line and i runs ahead to the start of the next one; eol ends
    // the part that is kept.
    Zv_ssize_t i = 0, j = 0;
    while (i < n) {
        while (i < n && s[i] != '\n' && s[i] != '\r') ++i;
        Zv_ssize_t eol = i;
        if (i < n) {
            // \r\n counts as one break. In "a\r\nb" i goes from 1 to 3, and the line is s[0:1], or
            // s[0:3] with keepends.
            i += s[i] == '\r' && i + 1 < n && s[i + 1] == '\n' ? 2 : 1;
            if (keepends) eol = i;
        }
        ZvObject* line = T::make(s + j, eol - j);
        if (!line || ZvList_Append(list, line) < 0) {
            // line is null when make failed and a live reference when the append failed, so the
            // null-tolerant release covers both.
            Zv_XDECREF(line);
            Zv_DECREF(list);
            return nullptr;
        }
        // The list holds its own reference by now, so ours is dropped.
        Zv_DECREF(line);
        j = i;
    }
    return list;
}

// ---- replace ----------------------------------------------------------------------

// Direct match of p (m >= 2) at k: first byte, last byte, then the middle.
inline bool match_at(const char* s, Zv_ssize_t k, const char* p, Zv_ssize_t m) {
    return s[k] == p[0] && s[k + m - 1] == p[m - 1] && std::memcmp(s + k + 1, p + 1, (size_t)(m - 2)) == 0;
}

// Plain left-to-right scan from index from; the k + m <= n bound keeps match_at from reading past
// the text. Like match_at, it needs m of 2 or more.
inline Zv_ssize_t findstring(const char* s, Zv_ssize_t n, const char* p, Zv_ssize_t m, Zv_ssize_t from) {
    for (Zv_ssize_t k = from; k + m <= n; ++k)
        if (match_at(s, k, p, m)) return k;
    return -1;
}

// Counts matches that do not overlap, as a whole match is skipped at a time: "aa" occurs once in
// "aaa" and twice in "aaaa". replace_counted relies on next_match finding the same places in the
// same order.
inline Zv_ssize_t countstring(const char* s, Zv_ssize_t n, const char* p, Zv_ssize_t m, Zv_ssize_t maxcount) {
    Zv_ssize_t count = 0;
    for (Zv_ssize_t k = 0; k + m <= n && count < maxcount;) {
        if (match_at(s, k, p, m)) {
            ++count;
            k += m;
        } else {
            ++k;
        }
    }
    return count;
}

// The one-byte counterpart of countstring; it stops searching as soon as maxcount is reached.
inline Zv_ssize_t countchar(const char* s, Zv_ssize_t n, char c, Zv_ssize_t maxcount) {
    Zv_ssize_t count = 0;
    const char* end = s + n;
    while (count < maxcount) {
        const void* hit = std::memchr(s, c, (size_t)(end - s));
        if (!hit) break;
        ++count;
        s = static_cast<const char*>(hit) + 1;
    }
    return count;
}

// The next occurrence of from (one byte or longer) at or after pos, or -1.
inline Zv_ssize_t next_match(const char* s, Zv_ssize_t n, const char* from, Zv_ssize_t from_len, Zv_ssize_t pos) {
    // match_at compares m - 2 middle bytes, so a single byte has to go to memchr instead. pos must
    // not exceed n, or the length n - pos would wrap to a huge size.
    if (from_len == 1) {
        const void* hit = std::memchr(s + pos, from[0], (size_t)(n - pos));
        return hit ? static_cast<const char*>(hit) - s : -1;
    }
    return findstring(s, n, from, from_len, pos);
}

// Returns null so that a caller can set the error and leave in one expression.
template <class T>
ZvObject* overflow(const char* message) {
    ZvErr_SetString(ZvExc_OverflowError, message);
    return nullptr;
}

// Handles an empty search text: to goes in front of each of the first k - 1 bytes and once more
// after them, then the rest follows. It needs to_len and maxcount of at least 1, because it
// divides by to_len and writes the first copy without a test. "abc" with "-" and maxcount 2 gives
// "-a-bc".
template <class T>
ZvObject* replace_interleave(ZvObject* self, const char* to, Zv_ssize_t to_len, Zv_ssize_t maxcount) {
    const char* s = T::data(self);
    Zv_ssize_t n = T::size(self);
    // A text of n bytes has n + 1 gaps, counting both ends, so more insertions than that are
    // impossible.
    Zv_ssize_t k = maxcount < n + 1 ? maxcount : n + 1;
    // The division comes first: it proves that k * to_len fits before the second test multiplies.
    if (k > ZV_SSIZE_T_MAX / to_len || n > ZV_SSIZE_T_MAX - k * to_len) return overflow<T>(T::interleave_overflow);
    ZvObject* result = T::make(nullptr, n + k * to_len);
    if (!result) return nullptr;
    char* q = T::buffer(result);
    std::memcpy(q, to, (size_t)to_len);
    q += to_len;
    for (Zv_ssize_t i = 1; i < k; ++i) {
        *q++ = s[i - 1];
        std::memcpy(q, to, (size_t)to_len);
        q += to_len;
    }
    // k - 1 bytes were copied in the loop, so the tail starts there; it is empty when every gap
    // was filled.
    std::memcpy(q, s + k - 1, (size_t)(n - (k - 1)));
    return result;
}

// Every one of k occurrences of from replaced by to (to_len may be 0); the result has
// n + k * (to_len - from_len) bytes.
template <class T>
ZvObject* replace_counted(ZvObject* self, const char* from, Zv_ssize_t from_len, const char* to, Zv_ssize_t to_len,
                          Zv_ssize_t k, Zv_ssize_t total) {
    const char* s = T::data(self);
    Zv_ssize_t n = T::size(self);
    ZvObject* result = T::make(nullptr, total);
    if (!result) return nullptr;
    char* q = T::buffer(result);
    Zv_ssize_t pos = 0;
    for (Zv_ssize_t i = 0; i < k; ++i) {
        // The result is not tested for -1, so k must not exceed the number of matches that a
        // left-to-right scan without overlaps finds.
        Zv_ssize_t at = next_match(s, n, from, from_len, pos);
        std::memcpy(q, s + pos, (size_t)(at - pos));
        q += at - pos;
        if (to_len > 0) std::memcpy(q, to, (size_t)to_len);
        q += to_len;
        // The search resumes after the match, in the source text, so bytes that came from to are
        // never matched again.
        pos = at + from_len;
    }
    std::memcpy(q, s + pos, (size_t)(n - pos));
    return result;
}

// For from and to of the same length m: copies the whole text once and overwrites the matches at
// their own offsets. The first search runs before anything is allocated, so a text without a match
// costs no copy where self may be returned.
template <class T>
ZvObject* replace_in_place(ZvObject* self, const char* from, const char* to, Zv_ssize_t m, Zv_ssize_t maxcount) {
    const char* s = T::data(self);
    Zv_ssize_t n = T::size(self);
    Zv_ssize_t at = next_match(s, n, from, m, 0);
    if (at < 0) return return_self<T>(self);
    ZvObject* result = T::make(s, n);
    if (!result) return nullptr;
    char* q = T::buffer(result);
    for (Zv_ssize_t done = 0; at >= 0 && done < maxcount; ++done) {
        std::memcpy(q + at, to, (size_t)m);
        // Searches s, the untouched original, and not the copy; otherwise a replacement could form
        // a new match with its neighbours.
        at = at + m <= n ? next_match(s, n, from, m, at + m) : -1;
    }
    return result;
}

// Chooses the strategy: interleaving for an empty from, overwriting for equal lengths, and
// otherwise counting first so that the result is allocated once at its exact size. A negative
// maxcount means no limit.
template <class T>
ZvObject* replace(ZvObject* self, const char* from, Zv_ssize_t from_len, const char* to, Zv_ssize_t to_len,
                  Zv_ssize_t maxcount) {
    Zv_ssize_t n = T::size(self);
    if (maxcount < 0) {
        maxcount = ZV_SSIZE_T_MAX;
        // The order of the tests matters for an empty text. Without a limit the empty from is
        // handled first, so replacing "" by "x" in "" gives "x"; with an explicit count the n == 0
        // test below comes first and gives the text back unchanged.
        if (from_len == 0)
            return to_len == 0 ? return_self<T>(self) : replace_interleave<T>(self, to, to_len, maxcount);
        if (n == 0) return return_self<T>(self);
    } else {
        if (maxcount == 0 || n == 0) return return_self<T>(self);
        if (from_len == 0)
            return to_len == 0 ? return_self<T>(self) : replace_interleave<T>(self, to, to_len, maxcount);
    }
    const char* s = T::data(self);
    if (from_len == to_len) return replace_in_place<T>(self, from, to, from_len, maxcount);
    Zv_ssize_t k = from_len == 1 ? countchar(s, n, from[0], maxcount) : countstring(s, n, from, from_len, maxcount);
    if (k == 0) return return_self<T>(self);
    Zv_ssize_t delta = to_len - from_len;
    // Only growth can overflow. When delta is negative the matches lie within the text without
    // overlapping, so k * from_len is at most n and the total cannot fall below zero.
    if (delta > 0) {
        if (k > ZV_SSIZE_T_MAX / delta) return overflow<T>(T::grow_overflow);
        if (n > ZV_SSIZE_T_MAX - k * delta)
            return overflow<T>(from_len == 1 ? T::grow_char_overflow : T::grow_overflow);
    }
    // Example: "a,b,c" with "," replaced by "--" has k = 2 and delta = 1, so 5 + 2 * 1 = 7 bytes.
    return replace_counted<T>(self, from, from_len, to, to_len, k, n + k * delta);
}

// ---- translate --------------------------------------------------------------------

// table: 256 bytes or null (identity); del: the bytes to drop, or null.
template <class T>
ZvObject* translate(ZvObject* self, const char* table, const char* del, Zv_ssize_t del_len) {
    const unsigned char* s = reinterpret_cast<const unsigned char*>(T::data(self));
    Zv_ssize_t n = T::size(self);
    ZvObject* result = T::make(nullptr, n);
    if (!result) return nullptr;
    char* q = T::buffer(result);
    bool changed = false;
    // With nothing to delete the length stays the same, so bytes are looked up directly and no
    // shrink is needed.
    if (table && del_len == 0) {
        for (Zv_ssize_t i = 0; i < n; ++i) {
            char c = table[s[i]];
            changed |= static_cast<unsigned char>(c) != s[i];
            q[i] = c;
        }
        // The copy is thrown away when it equals the source and the family allows sharing.
        if (!changed && T::self_ok(self)) {
            Zv_DECREF(result);
            Zv_INCREF(self);
            return self;
        }
        return result;
    }
    // Entries are int so that -1 can mark a deleted byte without clashing with the values 0 to
    // 255.
    int map[256];
    for (int b = 0; b < 256; ++b) map[b] = table ? static_cast<unsigned char>(table[b]) : b;
    // Runs after the table is loaded, so deletion wins, and it is decided by the source byte
    // rather than by what the table would turn it into.
    for (Zv_ssize_t i = 0; i < del_len; ++i) map[static_cast<unsigned char>(del[i])] = -1;
    Zv_ssize_t w = 0;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        int v = map[s[i]];
        if (v == -1) {
            changed = true;
            continue;
        }
        changed |= v != s[i];
        q[w++] = static_cast<char>(v);
    }
    if (!changed && T::self_ok(self)) {
        Zv_DECREF(result);
        Zv_INCREF(self);
        return self;
    }
    // w counts the bytes kept: dropping "l" from "hello" leaves w = 3. An empty result already has
    // its final size.
    if (n > 0 && !T::shrink(&result, w)) return nullptr;
    return result;
}

// ---- split and rsplit --------------------------------------------------------------

// Adds a new object of s[0:n] to the list; false with the error set.
template <class T>
bool add_piece(ZvObject* list, const char* s, Zv_ssize_t n) {
    ZvObject* piece = T::make(s, n);
    if (!piece) return false;
    int rc = ZvList_Append(list, piece);
    // Dropped whether or not the append worked: on success the list has its own reference, on
    // failure the piece is freed.
    Zv_DECREF(piece);
    return rc == 0;
}

// self is borrowed from the caller, so unlike in add_piece there is no reference to drop
// afterwards.
inline bool add_self(ZvObject* list, ZvObject* self) { return ZvList_Append(list, self) == 0; }

// Blank and the bytes 0x09 to 0x0D, whatever the locale; bytes of 0x80 and above are not spaces.
inline bool is_space(unsigned char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); }

// split (reverse false) and rsplit on whitespace or on a separator; an object that is not
// split at all is put in the list itself where the family allows it.
template <class T>
ZvObject* split(ZvObject* self, ZvObject* args, bool reverse) {
    ZvObject* sepobj = Zv_None;
    Zv_ssize_t maxsplit = -1;
    if (!ZvArg_ParseTuple(args, reverse ? "|On:rsplit" : "|On:split", &sepobj, &maxsplit)) return nullptr;
    // No limit becomes a count too large to run out, so the loops need only one test.
    if (maxsplit < 0) maxsplit = ZV_SSIZE_T_MAX;
    const char* s = T::data(self);
    Zv_ssize_t n = T::size(self);
    bool exact = T::self_ok(self);
    // The list is owned by list, so an early return frees it together with the pieces added so
    // far; only release hands it to the caller.
    zv::Ref list = zv::Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    ZvObject* L = list.get();
    if (sepobj == Zv_None) {
        if (!reverse) {
            Zv_ssize_t i = 0, j;
            while (maxsplit-- > 0) {
                while (i < n && is_space((unsigned char)s[i])) ++i;
                if (i == n) break;
                j = i;
                while (i < n && !is_space((unsigned char)s[i])) ++i;
                // One word that spans the whole text: self goes in without a copy.
                if (j == 0 && i == n && exact) {
                    if (!add_self(L, self)) return nullptr;
                    return list.release();
                }
                if (!add_piece<T>(L, s + j, i - j)) return nullptr;
            }
            // Reached with text left only when maxsplit ran out. Leading blanks of the rest are
            // skipped but trailing ones stay: " a b c " with maxsplit 1 gives "a" and "b c ".
            if (i < n) {
                while (i < n && is_space((unsigned char)s[i])) ++i;
                if (i != n && !add_piece<T>(L, s + i, n - i)) return nullptr;
            }
        } else {
            // Scans from the end: j is the last byte of a word and i stops just before its first,
            // so the word is s[i+1] to s[j]. Here the rest keeps its leading blanks and loses the
            // trailing ones: " a b c " with maxsplit 1 gives " a b" and "c".
            Zv_ssize_t i = n - 1, j;
            while (maxsplit-- > 0) {
                while (i >= 0 && is_space((unsigned char)s[i])) --i;
                if (i < 0) break;
                j = i;
                while (i >= 0 && !is_space((unsigned char)s[i])) --i;
                if (j == n - 1 && i < 0 && exact) {
                    if (!add_self(L, self)) return nullptr;
                    return list.release();
                }
                if (!add_piece<T>(L, s + i + 1, j - i)) return nullptr;
            }
            if (i >= 0) {
                while (i >= 0 && is_space((unsigned char)s[i])) --i;
                if (i >= 0 && !add_piece<T>(L, s, i + 1)) return nullptr;
            }
            // The pieces were added from right to left, so the list is turned round to match the
            // text.
            if (ZvList_Reverse(L) < 0) return nullptr;
        }
        return list.release();
    }
    ZvBufferView view;
    if (zv::bytes::getbuffer(sepobj, &view) < 0) return nullptr;
    const char* sep = static_cast<const char*>(view.data);
    Zv_ssize_t m = view.length;
    // From here on failures are kept in ok instead of returning at once, because the view must be
    // released on each path.
    bool ok = true;
    if (m == 0) {
        ZvErr_SetString(ZvExc_ValueError, "empty separator");
        ok = false;
    } else if (m == 1 && !reverse) {
        Zv_ssize_t i = 0, j = 0;
        bool added = false;
        while (ok && j < n && maxsplit-- > 0) {
            const void* hit = std::memchr(s + j, sep[0], (size_t)(n - j));
            if (!hit) break;
            j = static_cast<const char*>(hit) - s;
            ok = add_piece<T>(L, s + i, j - i);
            added = true;
            // Both move past the separator: i starts the next piece and j is where the search goes
            // on.
            i = j = j + 1;
        }
        // The rest is added even when it is empty, so "a," split at "," gives "a" and "". Unlike
        // the whitespace split, an empty text therefore gives one piece.
        if (ok) ok = !added && exact ? add_self(L, self) : add_piece<T>(L, s + i, n - i);
    } else if (m == 1) {
        // j is the last byte of the piece still open and i looks for the separator before it; j is
        // -1 when that piece is empty, which makes its length j + 1 zero.
        Zv_ssize_t i = n - 1, j = n - 1;
        bool added = false;
        while (ok && i >= 0 && maxsplit-- > 0) {
            while (i >= 0 && s[i] != sep[0]) --i;
            if (i < 0) break;
            ok = add_piece<T>(L, s + i + 1, j - i);
            added = true;
            i = j = i - 1;
        }
        if (ok) ok = i < 0 && !added && exact ? add_self(L, self) : add_piece<T>(L, s, j + 1);
        if (ok) ok = ZvList_Reverse(L) == 0;
    } else if (!reverse) {
        auto match = [&](Zv_ssize_t j) {
            // m is at least 2 in this branch, so the middle length m - 2 cannot go negative.
            return s[j] == sep[0] && s[j + m - 1] == sep[m - 1] && std::memcmp(s + j + 1, sep + 1, (size_t)(m - 2)) == 0;
        };
        Zv_ssize_t i = 0, j = 0;
        while (ok && j + m <= n && maxsplit-- > 0) {
            while (j + m <= n && !match(j)) ++j;
            if (j + m > n) break;
            ok = add_piece<T>(L, s + i, j - i);
            i = j = j + m;
        }
        // Adds a new piece even if no separator was found; only one-byte separators put self in
        // the list.
        if (ok) ok = add_piece<T>(L, s + i, n - i);
    } else {
        auto match = [&](Zv_ssize_t j) {
            return s[j] == sep[0] && s[j + m - 1] == sep[m - 1] && std::memcmp(s + j + 1, sep + 1, (size_t)(m - 2)) == 0;
        };
        // j is the end, exclusive, of the open piece and i the candidate start of a separator.
        // When the separator is longer than the text, i starts negative and the loop is skipped.
        // Taking the rightmost match first matters where matches overlap: "a---b" at "--" gives
        // "a-" and "b" here, but "a" and "-b" from the forward scan.
        Zv_ssize_t j = n, i = n - m;
        while (ok && i >= 0 && maxsplit-- > 0) {
            while (i >= 0 && !match(i)) --i;
            if (i < 0) break;
            ok = add_piece<T>(L, s + i + m, j - (i + m));
            j = i;
            i -= m;
        }
        if (ok) ok = add_piece<T>(L, s, j);
        if (ok) ok = ZvList_Reverse(L) == 0;
    }
    ZvBuffer_Release(&view);
    return ok ? list.release() : nullptr;
}

// ---- index bounds and fromhex ------------------------------------------------------

// Bounds of a search over n bytes: end clamped to n, negative values counted from the
// end and then at least 0; a start beyond n stays as it is.
inline void adjust_indices(Zv_ssize_t& start, Zv_ssize_t& end, Zv_ssize_t n) {
    // With n = 10, an end of -3 becomes 7 and an end of -20 becomes 0. As start is not clamped to
    // n, it can finish above end, so callers must not take end - start for a length unchecked.
    if (end > n)
        end = n;
    else if (end < 0)
        end += n;
    if (end < 0) end = 0;
    if (start < 0) {
        start += n;
        if (start < 0) start = 0;
    }
}

// Takes the whole code unit, so a unit outside ASCII gives -1 instead of being cut down to a byte
// that looks like a digit.
inline int hex_digit_to_int(ZvCodeUnit c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// fromhex(string) for the family: spaces between the pairs are skipped.
template <class T>
ZvObject* fromhex(ZvObject*, ZvObject* args) {
    ZvObject* hexobj;
    if (!ZvArg_ParseTuple(args, "U:fromhex", &hexobj)) return nullptr;
    const ZvCodeUnit* hex = ZvUnicode_AS_UNICODE(hexobj);
    Zv_ssize_t len = ZvUnicode_GET_SIZE(hexobj);
    // Each byte uses two units, so len / 2 is the most that can be made; spaces only lower it.
    ZvObject* out = T::make(nullptr, len / 2);
    if (!out) return nullptr;
    char* buf = T::buffer(out);
    Zv_ssize_t made = 0;
    for (Zv_ssize_t p = 0; p < len;) {
        if (hex[p] == ' ') {
            ++p;
            continue;
        }
        int top = hex_digit_to_int(hex[p]);
        // A lone last digit gets -1 and is reported as an error. So is a space inside a pair: "0
        // a" fails at position 0.
        int bot = p + 1 < len ? hex_digit_to_int(hex[p + 1]) : -1;
        if (top < 0 || bot < 0) {
            ZvErr_Format(ZvExc_ValueError, "non-hexadecimal number found in fromhex() arg at position %zd", p);
            Zv_DECREF(out);
            return nullptr;
        }
        buf[made++] = static_cast<char>(top * 16 + bot);
        p += 2;
    }
    // Skipped when the estimate was exact. "0a ff" has 5 units and makes 2 bytes, which equals 5 /
    // 2; a second space makes the estimate 3 and the object is cut to 2.
    if (made != len / 2 && !T::shrink(&out, made)) return nullptr;
    return out;
}

}  // namespace zv::stringlib
