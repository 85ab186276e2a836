// Process entry of the zelvan executable: the byte-string arguments become wide strings
// in the user's locale (an undecodable byte b becomes U+DC00+b) and go to Zv_Main.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "obmalloc.hpp"
#include "zelvan.h"

// The bounds of the executable's zero-initialised data, from the linker.
extern "C" char __bss_start[], _end[];

namespace {

bool is_surrogate(wchar_t c) { return c >= 0xD800 && c <= 0xDFFF; }

wchar_t* char2wchar(const char* arg) {
    size_t count = std::mbstowcs(nullptr, arg, 0);
    if (count != static_cast<size_t>(-1)) {
        auto* res = static_cast<wchar_t*>(ZvMem_Malloc((count + 1) * sizeof(wchar_t)));
        if (!res) {
            std::fputs("out of memory\n", stderr);
            return nullptr;
        }
        count = std::mbstowcs(res, arg, count + 1);
        bool clean = count != static_cast<size_t>(-1);
        for (size_t i = 0; clean && i < count; ++i)
            if (is_surrogate(res[i])) clean = false;
        if (clean) return res;
        ZvMem_Free(res);
    }
    size_t argsize = std::strlen(arg) + 1;
    auto* res = static_cast<wchar_t*>(ZvMem_Malloc(argsize * sizeof(wchar_t)));
    if (!res) {
        std::fputs("out of memory\n", stderr);
        return nullptr;
    }
    const unsigned char* in = reinterpret_cast<const unsigned char*>(arg);
    wchar_t* out = res;
    std::mbstate_t state{};
    while (argsize) {
        size_t converted = std::mbrtowc(out, reinterpret_cast<const char*>(in), argsize, &state);
        if (converted == 0) break;   // the terminator was stored
        if (converted == static_cast<size_t>(-2)) {
            std::fputs("unexpected mbrtowc result -2\n", stderr);
            ZvMem_Free(res);
            return nullptr;
        }
        if (converted == static_cast<size_t>(-1)) {
            *out++ = 0xDC00 + *in++;
            argsize--;
            std::memset(&state, 0, sizeof state);
            continue;
        }
        if (is_surrogate(*out)) {
            argsize -= converted;
            while (converted--) *out++ = 0xDC00 + *in++;
            continue;
        }
        in += converted;
        argsize -= converted;
        out++;
    }
    *out = L'\0';
    return res;
}

}  // namespace

int main(int argc, char** argv) {
    // Start-up touches most pages of the zero-initialised data, many first by a read (which
    // maps the shared zero page) and then by a write: two faults for such a page. One call
    // populates them all; a larger area than this executable's own is left to fault.
    if (_end - __bss_start <= 256 * 1024) zv::obmalloc::populate_pages(__bss_start, _end);
    auto** argv_copy = static_cast<wchar_t**>(ZvMem_Malloc(sizeof(wchar_t*) * (argc + 1)));
    auto** argv_copy2 = static_cast<wchar_t**>(ZvMem_Malloc(sizeof(wchar_t*) * (argc + 1)));
    if (!argv_copy || !argv_copy2) {
        std::fputs("out of memory\n", stderr);
        return 1;
    }
    // The conversion reads only the character-type category, so only that category
    // moves to the user's locale: loading every category would open a file for each.
    const char* current = std::setlocale(LC_CTYPE, nullptr);
    size_t n = std::strlen(current);
    char* oldloc = static_cast<char*>(std::malloc(n + 1));
    if (oldloc) std::memcpy(oldloc, current, n + 1);
    std::setlocale(LC_CTYPE, "");
    for (int i = 0; i < argc; i++) {
        argv_copy2[i] = argv_copy[i] = char2wchar(argv[i]);
        if (!argv_copy[i]) return 1;
    }
    argv_copy[argc] = argv_copy2[argc] = nullptr;
    std::setlocale(LC_CTYPE, oldloc ? oldloc : "C");
    std::free(oldloc);
    int res = Zv_Main(argc, argv_copy);
    for (int i = 0; i < argc; i++) ZvMem_Free(argv_copy2[i]);
    ZvMem_Free(argv_copy);
    ZvMem_Free(argv_copy2);
    return res;
}
