// Build-time generator of the codec modules' mapping tables: reads a mapping extract
// (tools/glyphmaps/*-maps.txt) and writes the decode and encode maps as 256 rows over
// flat arrays that hold only the covered range of each row, four-byte range tables and
// pair tables. It fails the build when an entry does not round-trip through the encode
// map the extract names for it, apart from the one-way codes the extract lists.
//
//   gen_glyphmaps EXTRACT OUTPUT
//
// An extract is sections, each opened by a keyword line ("#" lines are comments):
//   decode MAP            then "CODE UNIT" lines (hex): MAP_decmap, rows by CODE's high byte;
//                         a UNIT of plane 2 (2xxxx) is stored as its low 16 bits
//   encode MAP FROM...    MAP_encmap from the decode maps FROM, the first one winning; a FROM
//                         written NAME|MASK has the bits MASK (hex) set in its codes, one
//                         written NAME/2 gives its plane-2 entries by their low 16 bits (a
//                         plain NAME gives the BMP ones); "UNIT CODE" lines may follow, which
//                         replace what the maps gave
//   encode MAP            then "UNIT CODE" lines (hex): MAP_encmap as listed
//   check DECODE ENCODE [CODE...]   every entry of DECODE comes back through ENCODE,
//                         except the listed codes, which must not; DECODE may carry |MASK or /2
//   hints MAP BASE WIDTH FIRST LAST...   MAP_phint_FIRST bitmaps, one per index range
//                         FIRST..LAST (decimal): the index of a code is (lead - BASE's lead) *
//                         WIDTH + (trail - BASE's trail), and bit (index - FIRST) is set for a
//                         plane-2 entry; every code of MAP must fall in a range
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

// A decode map name with an optional "|MASK" or "/2" suffix.
struct Source {
    std::string map;
    unsigned mask = 0;
    bool plane2 = false;
};
Source source(const std::string& word);

constexpr unsigned kPlane2 = 0x20000;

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

// A unit of a decode entry: a BMP unit, or a code point of plane 2.
unsigned hex_unit(const std::string& s) {
    size_t used = 0;
    unsigned long v = std::stoul(s, &used, 16);
    if (used != s.size() || (v > 0xFFFF && (v < kPlane2 || v > 0x2FFFF))) die("bad unit " + s);
    if ((v & 0xFFFF) >= 0xFFFE) die("unit " + s + " is a missing-code marker");
    return static_cast<unsigned>(v);
}

Source source(const std::string& word) {
    size_t bar = word.find('|');
    if (bar != std::string::npos) return {word.substr(0, bar), hex(word.substr(bar + 1)), false};
    if (word.size() > 2 && word.compare(word.size() - 2, 2, "/2") == 0) return {word.substr(0, word.size() - 2), 0, true};
    return {word, 0, false};
}

// Whether a decode entry belongs to the part of the map a source names.
bool in_part(const Source& s, unsigned unit) { return s.plane2 == (unit >= kPlane2); }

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
            flat.push_back(it == m.end() ? missing : kind == Rows::pairs ? it->second : it->second & 0xFFFF);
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
    bool replacing = false;  // "UNIT CODE" lines after an encode map built from decode maps
    bool decoding = false;   // "CODE UNIT" lines of a decode map
    struct Hints {
        std::string map;
        unsigned base, width;
        std::vector<std::pair<unsigned, unsigned>> ranges;
    };
    std::vector<Hints> hints;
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
        bool keyword = w == "decode" || w == "encode" || w == "check" || w == "ranges" || w == "pairs" || w == "hints";
        if (keyword) {  // a section ends at the next keyword
            current = nullptr;
            replacing = false;
            decoding = false;
            current_ranges = nullptr;
            current_pairs = nullptr;
        }
        if (w == "decode") {
            std::string name;
            words >> name;
            if (decode.count(name)) die(where() + "decode map " + name + " twice");
            decode_order.push_back(name);
            current = &decode[name];
            decoding = true;
        } else if (w == "encode") {
            std::string name, from;
            words >> name;
            Map& e = encode[name];
            encode_order.push_back(name);
            bool any = false;
            while (words >> from) {
                Source s = source(from);
                if (!decode.count(s.map)) die(where() + "no decode map " + s.map);
                for (auto [code, unit] : decode[s.map])  // the first map wins
                    if (in_part(s, unit)) e.emplace(unit & 0xFFFF, code | s.mask);
                any = true;
            }
            current = &e;  // entries may follow as "UNIT CODE" lines
            replacing = any;
        } else if (w == "check") {
            std::string d, e, c;
            words >> d >> e;
            Source s = source(d);
            d = s.map;
            if (!decode.count(d) || !encode.count(e)) die(where() + "check of unknown maps");
            std::set<unsigned> oneway;
            while (words >> c) oneway.insert(hex(c));
            for (auto [code, unit] : decode[d]) {
                if (!in_part(s, unit)) continue;
                auto it = encode[e].find(unit & 0xFFFF);
                bool back = it != encode[e].end() && it->second == (code | s.mask);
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
        } else if (w == "hints") {
            Hints h;
            std::string base;
            unsigned first, last;
            words >> h.map >> base >> h.width;
            h.base = hex(base);
            while (words >> first >> last) h.ranges.push_back({first, last});
            if (!decode.count(h.map) || h.ranges.empty()) die(where() + "hints of an unknown map");
            hints.push_back(h);
        } else if (current && replacing) {
            std::string c;
            words >> c;
            (*current)[hex(w)] = hex(c);
        } else if (current) {
            std::string u;
            words >> u;
            if (!current->emplace(hex(w), decoding ? hex_unit(u) : hex(u)).second) die(where() + "code " + w + " twice");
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
    for (const auto& h : hints) {
        // Every code of the map needs a range, or the codec could not tell its plane.
        std::vector<std::vector<unsigned char>> bits;
        for (auto [first, last] : h.ranges) bits.emplace_back((last - first) / 8 + 1, 0);
        for (auto [code, unit] : decode[h.map]) {
            int lead = int(code >> 8) - int(h.base >> 8), trail = int(code & 0xFF) - int(h.base & 0xFF);
            long index = long(lead) * h.width + trail;
            size_t r = 0;
            while (r < h.ranges.size() && !(lead >= 0 && trail >= 0 && index >= long(h.ranges[r].first) &&
                                            index <= long(h.ranges[r].second)))
                ++r;
            char buf[96];
            std::snprintf(buf, sizeof buf, "%s %04x (index %ld) lies outside the plane hints", h.map.c_str(), code, index);
            if (r == h.ranges.size()) die(buf);
            unsigned k = unsigned(index) - h.ranges[r].first;
            if (unit >= kPlane2) bits[r][k >> 3] |= static_cast<unsigned char>(1u << (k & 7));
        }
        for (size_t r = 0; r < h.ranges.size(); ++r) {
            out << "// Bit (index - " << h.ranges[r].first << ") set: the entry is the low half of a plane-2 code point.\n";
            out << "constexpr unsigned char " << h.map << "_phint_" << h.ranges[r].first << "[" << bits[r].size() << "] = {";
            for (size_t i = 0; i < bits[r].size(); ++i) {
                if (i % 12 == 0) out << "\n   ";
                char buf[8];
                std::snprintf(buf, sizeof buf, " 0x%02x,", bits[r][i]);
                out << buf;
            }
            out << "\n};\n\n";
        }
    }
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
