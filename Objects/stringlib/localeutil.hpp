// Thousands grouping over an abstract unit: separators inserted into a run of decimal
// digits by a grouping description in the form localeconv() gives, with zero padding up
// to a minimum width that counts the separators.
#pragma once

#include "zelvan.h"

namespace zv::stringlib {

// Walks a grouping string: each byte a group size, nearest the decimal point first; 0 ends
// the list and repeats the last size; CHAR_MAX (127) or a negative size stops grouping.
struct GroupGenerator {
    const char* grouping;
    signed char previous = 0;
    Zv_ssize_t index = 0;
    explicit GroupGenerator(const char* g) : grouping(g) {}
    Zv_ssize_t next() {
        signed char c = (signed char)grouping[index];
        if (c == 0) return previous;
        if (c == 127) return 0;
        previous = c;
        ++index;
        return c;
    }
};

// Writes backwards: the separator (when given), n_chars digits ending at *digits_end, then
// n_zeros zeros; both ends move down.
template <class U>
inline void fill_group(const U** digits_end, U** buffer_end, Zv_ssize_t n_chars, Zv_ssize_t n_zeros,
                       const U* sep, Zv_ssize_t sep_len) {
    if (sep) {
        *buffer_end -= sep_len;
        for (Zv_ssize_t i = 0; i < sep_len; ++i) (*buffer_end)[i] = sep[i];
    }
    *buffer_end -= n_chars;
    *digits_end -= n_chars;
    for (Zv_ssize_t i = 0; i < n_chars; ++i) (*buffer_end)[i] = (*digits_end)[i];
    *buffer_end -= n_zeros;
    for (Zv_ssize_t i = 0; i < n_zeros; ++i) (*buffer_end)[i] = (U)'0';
}

inline Zv_ssize_t max3(Zv_ssize_t a, Zv_ssize_t b, Zv_ssize_t c) {
    Zv_ssize_t m = a > b ? a : b;
    return m > c ? m : c;
}

// The number of units of the grouped digits; with a buffer also writes them so that they
// end at buffer + n_buffer. The separator is given in units already.
template <class U>
Zv_ssize_t insert_thousands_grouping(U* buffer, Zv_ssize_t n_buffer, const U* digits, Zv_ssize_t n_digits,
                                     Zv_ssize_t min_width, const char* grouping, const U* sep,
                                     Zv_ssize_t sep_len) {
    Zv_ssize_t remaining = n_digits;
    Zv_ssize_t count = 0;
    bool use_separator = false;
    bool finished = false;
    U* buffer_end = buffer ? buffer + n_buffer : nullptr;
    const U* digits_end = digits ? digits + n_digits : nullptr;
    GroupGenerator groups(grouping);
    auto emit = [&](Zv_ssize_t l) {
        Zv_ssize_t n_zeros = l - remaining > 0 ? l - remaining : 0;
        Zv_ssize_t n_chars = remaining < l ? remaining : l;
        if (n_chars < 0) n_chars = 0;
        count += (use_separator ? sep_len : 0) + n_zeros + n_chars;
        if (buffer) fill_group(&digits_end, &buffer_end, n_chars, n_zeros, use_separator ? sep : nullptr, sep_len);
        return n_chars;
    };
    Zv_ssize_t l;
    while ((l = groups.next()) > 0) {
        Zv_ssize_t cap = max3(remaining, min_width, 1);
        if (l > cap) l = cap;
        Zv_ssize_t n_chars = emit(l);
        use_separator = true;
        remaining -= n_chars;
        min_width -= l;
        if (remaining <= 0 && min_width <= 0) {
            finished = true;
            break;
        }
        min_width -= sep_len;
    }
    if (!finished) emit(max3(remaining, min_width, 1));
    return count;
}

}  // namespace zv::stringlib
