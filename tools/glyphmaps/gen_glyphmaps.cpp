// Build-time generator of the codec modules' mapping tables: reads a mapping extract
// (tools/glyphmaps/*-maps.txt) and writes the decode and encode maps as 256 rows over
// flat arrays that hold only the covered range of each row, four-byte range tables and
// pair tables. It fails the build when an entry does not round-trip through the encode
// map the extract names for it, apart from the one-way codes the extract lists.
//
//   gen_glyphmaps EXTRACT OUTPUT
//
// An extract is sections, each opened by a keyword line ("#" lines are comments):
//   decode MAP            then "CODE UNIT" lines (hex): MAP_decmap, rows by CODE's high byte
//   encode MAP FROM...    MAP_encmap from the decode maps FROM, the first one winning; a FROM
//                         written NAME|MASK has the bits MASK (hex) set in its codes
//   encode MAP            then "UNIT CODE" lines (hex): MAP_encmap as listed
//   check DECODE ENCODE [CODE...]   every entry of DECODE comes back through ENCODE,
//                         except the listed codes, which must not; DECODE may carry |MASK
//   ranges NAME COUNT     then COUNT "FIRST LAST BASE" lines: NAME_ranges and a terminator
//   pairs NAME            then "FIRST SECOND CODE" lines: NAME_pairs, sorted by unit pair, and
//                         NAME_pairdecmap, the unit pairs by code (second units of 0 left out)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <utility>
#include <string>
#include <vector>

namespace {

using Map = std::map<unsigned, unsigned>;  // code -> unit (decode) or unit -> code (encode)

struct Range {
    unsigned first, last, base;
};

// A decode map name with an optional "|MASK" suffix: the name and the mask.
std::pair<std::string, unsigned> masked(const std::string& word);

[[noreturn]] void die(const std::string& msg) {
    std::fprintf(stderr, "gen_glyphmaps: %s\n", msg.c_str());
    std::exit(1);
}

unsigned hex(const std::string& s) {
    size_t used = 0;
    unsigned long v = std::stoul(s, &used, 16);
    if (used != s.size() || v > 0xFFFF) die("bad hex value " + s);
    return static_cast<unsigned>(v);
}

std::pair<std::string, unsigned> masked(const std::string& word) {
    size_t bar = word.find('|');
    if (bar == std::string::npos) return {word, 0};
    return {word.substr(0, bar), hex(word.substr(bar + 1))};
}

// One map as 256 rows by high byte, each a covered range of low bytes over a flat array.
// Decode maps hold units, encode maps codes and pair decode maps 32-bit unit pairs.
enum class Rows { decode, encode, pairs };

void write_rows(std::ostream& out, const std::string& name, const Map& m, Rows kind) {
    const char* unit_type = kind == Rows::decode ? "ZvCodeUnit" : kind == Rows::encode ? "uint16_t" : "uint32_t";
    const char* row_type =
        kind == Rows::decode ? "ZvDecodeMapRow " : kind == Rows::encode ? "ZvEncodeMapRow " : "ZvPairDecodeMapRow ";
    const unsigned missing = kind == Rows::decode ? 0xFFFE : kind == Rows::encode ? 0xFFFF : 0;
    std::vector<unsigned> flat;
    unsigned lo[256], hi[256];
    size_t start[256];
    for (unsigned r = 0; r < 256; ++r) {
        lo[r] = 256;
        hi[r] = 0;
    }
    for (auto [k, v] : m) {
        unsigned r = k >> 8, c = k & 0xFF;
        if (c < lo[r]) lo[r] = c;
        if (c > hi[r]) hi[r] = c;
    }
    for (unsigned r = 0; r < 256; ++r) {
        start[r] = flat.size();
        if (lo[r] > hi[r]) continue;
        for (unsigned c = lo[r]; c <= hi[r]; ++c) {
            auto it = m.find(r << 8 | c);
            flat.push_back(it == m.end() ? missing : it->second);
        }
    }
    out << "const " << unit_type << " " << name << "_data[" << flat.size() << "] = {";
    for (size_t i = 0; i < flat.size(); ++i) {
        if (i % 12 == 0) out << "\n   ";
        char buf[16];
        std::snprintf(buf, sizeof buf, kind == Rows::pairs ? " 0x%08x," : " 0x%04x,", flat[i]);
        out << buf;
    }
    out << "\n};\n";
    out << "const " << row_type << name << "[256] = {\n";
    for (unsigned r = 0; r < 256; ++r) {
        if (lo[r] > hi[r]) {
            out << "    {nullptr, 0, 0},\n";
        } else {
            char buf[96];
            std::snprintf(buf, sizeof buf, "    {%s_data + %zu, 0x%02x, 0x%02x},\n", name.c_str(), start[r], lo[r], hi[r]);
            out << buf;
        }
    }
    out << "};\n\n";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) die("usage: gen_glyphmaps EXTRACT OUTPUT");
    std::ifstream in(argv[1]);
    if (!in) die(std::string("cannot read ") + argv[1]);
    std::string extract = argv[1];
    extract = extract.substr(extract.find_last_of('/') + 1);

    std::map<std::string, Map> decode, encode;
    std::vector<std::string> decode_order, encode_order;
    std::map<std::string, std::vector<Range>> ranges;
    std::vector<std::string> range_order;
    std::map<std::string, size_t> range_count;  // as the header of each range table says
    Map* current = nullptr;
    std::vector<Range>* current_ranges = nullptr;
    std::map<std::string, std::map<uint32_t, unsigned>> pairs;  // first << 16 | second -> code
    std::vector<std::string> pair_order;
    std::map<uint32_t, unsigned>* current_pairs = nullptr;
    std::string line;
    int lineno = 0;
    while (std::getline(in, line)) {
        ++lineno;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream words(line);
        std::string w;
        words >> w;
        auto where = [&] { return extract + ":" + std::to_string(lineno) + ": "; };
        bool keyword = w == "decode" || w == "encode" || w == "check" || w == "ranges" || w == "pairs";
        if (keyword) {  // a section ends at the next keyword
            current = nullptr;
            current_ranges = nullptr;
            current_pairs = nullptr;
        }
        if (w == "decode") {
            std::string name;
            words >> name;
            if (decode.count(name)) die(where() + "decode map " + name + " twice");
            decode_order.push_back(name);
            current = &decode[name];
        } else if (w == "encode") {
            std::string name, from;
            words >> name;
            Map& e = encode[name];
            encode_order.push_back(name);
            bool any = false;
            while (words >> from) {
                auto [map, mask] = masked(from);
                if (!decode.count(map)) die(where() + "no decode map " + map);
                for (auto [code, unit] : decode[map]) e.emplace(unit, code | mask);  // the first map wins
                any = true;
            }
            if (!any) current = &e;  // its entries follow as "UNIT CODE" lines
        } else if (w == "check") {
            std::string d, e, c;
            words >> d >> e;
            auto [dmap, mask] = masked(d);
            d = dmap;
            if (!decode.count(d) || !encode.count(e)) die(where() + "check of unknown maps");
            std::set<unsigned> oneway;
            while (words >> c) oneway.insert(hex(c));
            for (auto [code, unit] : decode[d]) {
                auto it = encode[e].find(unit);
                bool back = it != encode[e].end() && it->second == (code | mask);
                if (back == !oneway.count(code)) continue;
                char buf[160];
                std::snprintf(buf, sizeof buf, "%s %04x -> U+%04X %s through %s", d.c_str(), code, unit,
                              back ? "comes back, but is listed as one-way" : "does not come back", e.c_str());
                die(where() + buf);
            }
        } else if (w == "ranges") {
            std::string name;
            size_t count = 0;
            words >> name >> count;
            range_order.push_back(name);
            current_ranges = &ranges[name];
            current_ranges->reserve(count);
            range_count[name] = count;
        } else if (w == "pairs") {
            std::string name;
            words >> name;
            pair_order.push_back(name);
            current_pairs = &pairs[name];
        } else if (current) {
            std::string u;
            words >> u;
            if (!current->emplace(hex(w), hex(u)).second) die(where() + "code " + w + " twice");
        } else if (current_pairs) {
            std::string second, code;
            words >> second >> code;
            uint32_t seq = hex(w) << 16 | hex(second);
            if (!current_pairs->emplace(seq, hex(code)).second) die(where() + "pair " + w + " " + second + " twice");
        } else if (current_ranges) {
            std::string last, base;
            words >> last >> base;
            current_ranges->push_back({hex(w), hex(last), static_cast<unsigned>(std::stoul(base))});
        } else {
            die(where() + "unexpected line");
        }
    }

    std::ofstream out(argv[2]);
    if (!out) die(std::string("cannot write ") + argv[2]);
    out << "// Generated by tools/glyphmaps/gen_glyphmaps from " << extract << "; do not edit\n\n";
    for (const auto& name : decode_order) write_rows(out, name + "_decmap", decode[name], Rows::decode);
    for (const auto& name : encode_order) write_rows(out, name + "_encmap", encode[name], Rows::encode);
    for (const auto& name : range_order) {
        const auto& rs = ranges[name];
        if (rs.size() != range_count[name]) die(name + ": range count differs from its header");
        unsigned next = 0;
        for (const auto& r : rs) {
            if (r.base != next || r.last < r.first) die(name + ": ranges are not contiguous");
            next += r.last - r.first + 1;
        }
        out << "// " << rs.size() << " runs and a terminator whose base is the count of code points.\n";
        out << "constexpr GlyphRange " << name << "_ranges[" << rs.size() + 1 << "] = {\n";
        for (const auto& r : rs) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "    {0x%04x, 0x%04x, %u},\n", r.first, r.last, r.base);
            out << buf;
        }
        out << "    {0, 0, " << next << "},\n};\n\n";
    }
    for (const auto& name : pair_order) {
        // Sorted by the unit pair, as the bisection search needs.
        out << "constexpr ZvPairEncodeEntry " << name << "_pairs[" << pairs[name].size() << "] = {\n";
        for (auto [seq, code] : pairs[name]) {
            char buf[48];
            std::snprintf(buf, sizeof buf, "    {0x%08x, 0x%04x},\n", seq, code);
            out << buf;
        }
        out << "};\n\n";
        Map bycode;
        for (auto [seq, code] : pairs[name])
            if ((seq & 0xFFFF) && !bycode.emplace(code, seq).second) die(name + ": two pairs share a code");
        write_rows(out, name + "_pairdecmap", bycode, Rows::pairs);
    }
    return out ? 0 : 1;
}
