// Pieces shared by the generators of gen_unicodectype: reading the extracts and writing
// the generated source.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace gen {

[[noreturn]] inline void die(const std::string& msg) {
    std::fprintf(stderr, "gen_unicodectype: %s\n", msg.c_str());
    std::exit(1);
}

// "first" or "first..last" in hexadecimal, within U+0000..limit-1.
inline std::pair<uint32_t, uint32_t> parse_range(const std::string& range, uint32_t limit) {
    auto dots = range.find("..");
    uint32_t first = uint32_t(std::stoul(range.substr(0, dots), nullptr, 16));
    uint32_t last = dots == std::string::npos ? first : uint32_t(std::stoul(range.substr(dots + 2), nullptr, 16));
    if (first > last || last >= limit) die("bad range " + range);
    return {first, last};
}

// Calls line(first field, the rest) for each data line of an extract; blank lines and
// text from '#' on are skipped.
template <class F>
void read_extract(const char* path, F line) {
    std::ifstream in(path);
    if (!in) die(std::string("cannot read ") + path);
    std::string text;
    while (std::getline(in, text)) {
        auto hash = text.find('#');
        if (hash != std::string::npos) text.erase(hash);
        std::istringstream fields(text);
        std::string first;
        if (!(fields >> first)) continue;
        line(first, fields);
    }
}

inline void write_file(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    if (!out.flush()) die(std::string("cannot write ") + path);
}

}  // namespace gen
