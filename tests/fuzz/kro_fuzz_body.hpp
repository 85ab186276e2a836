// Shared by the libFuzzer target over the pattern engine and the unit test that runs it
// over generated code: code words are validated, and code that passes is matched and
// searched over a few short subjects in both widths. Only a crash or a sanitizer report
// counts as a failure; the results themselves are not checked here.
#pragma once

#include <cstdint>
#include <cstring>

#include "_kro/kro.hpp"

namespace kro_fuzz {

inline void run_subject(const kro::Code* code, int charsize, const void* data, Zv_ssize_t length, int flags) {
    for (int how = 0; how < 2; how++) {
        kro::ZvKroState st;
        std::memset(&st, 0, sizeof st);
        const char* base = static_cast<const char*>(data);
        st.beginning = base;
        st.start = base;
        st.ptr = base;
        st.end = base + length * charsize;
        st.subject_end = st.end;
        st.endpos = length;
        st.charsize = charsize;
        st.lastmark = st.lastindex = -1;
        st.lower = kro::lower_for_flags(flags);
        if (charsize == 1)
            how ? kro::kro_search(&st, code) : kro::kro_match(&st, code);
        else
            how ? kro::kro_usearch(&st, code) : kro::kro_umatch(&st, code);
        kro::state_release_stacks(&st);
        ZvErr_Clear();
    }
}

// Returns whether the code passed validation.
inline bool run_code(const kro::Code* code, Zv_ssize_t size, Zv_ssize_t groups) {
    if (kro::validate(code, size, groups) < 0) return false;
    static const unsigned char narrow[][9] = {"", "a", "ab\nab", "aaaaaaa", "xa_b 9\n"};
    static const uint16_t wide[][6] = {{0}, {'a', 0x141, 'b', '\n', 0}, {0xC4, 0xE4, 'A', 'a', '_', 0}};
    for (const auto& s : narrow)
        run_subject(code, 1, s, static_cast<Zv_ssize_t>(std::strlen(reinterpret_cast<const char*>(s))), 0);
    for (const auto& s : wide) {
        Zv_ssize_t n = 0;
        while (s[n]) n++;
        run_subject(code, 2, s, n, 32);
    }
    return true;
}

}  // namespace kro_fuzz
