// Build-time generator of the Unicode tables: by default the character type database of
// the core from the committed property extract (tools/unicode/ctype-5.1.0.txt): the
// distinct records, the two-level index and the numeric-value switch, as one C++ source;
// with --charprops the tables of the character database module (gen_charprops.cpp).
//
//   gen_unicodectype <extract> <output.cpp>
//   gen_unicodectype --charprops <charprops extract> <names extract> <output.cpp>
#include "gen_common.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

constexpr uint32_t kCodePoints = 0x110000;
constexpr uint32_t kBlockSize = 256;

enum : uint16_t {
    kAlpha = 0x0001, kDecimal = 0x0002, kDigit = 0x0004, kLower = 0x0008,
    kLinebreak = 0x0010, kSpace = 0x0020, kTitle = 0x0040, kUpper = 0x0080,
    kXidStart = 0x0100, kXidContinue = 0x0200, kPrintable = 0x0400, kAbsoluteCase = 0x0800,
};

struct Record {
    uint16_t upper = 0, lower = 0, title = 0;
    uint8_t decimal = 0, digit = 0;
    uint16_t flags = 0;
    auto key() const {
        return std::make_tuple(upper, lower, title, decimal, digit, flags);
    }
    bool operator<(const Record& o) const { return key() < o.key(); }
};

// The units whose numeric value comes from the value table; every other unit's numeric
// value is its digit value. Each of them must have a numeric value in the extract.
constexpr uint32_t kNumericRanges[][2] = {
    {0x00BC, 0x00BE}, {0x09F4, 0x09F7}, {0x09F9, 0x09F9}, {0x0BF0, 0x0BF2},
    {0x0F2A, 0x0F33}, {0x1372, 0x137C}, {0x16EE, 0x16F0}, {0x17F0, 0x17F9},
    {0x2153, 0x2182}, {0x2469, 0x2473}, {0x247D, 0x2487}, {0x2491, 0x249B},
    {0x24EB, 0x24F4}, {0x24FE, 0x24FE}, {0x277F, 0x277F}, {0x2789, 0x2789},
    {0x2793, 0x2793}, {0x2CFD, 0x2CFD}, {0x3007, 0x3007}, {0x3021, 0x3029},
    {0x3038, 0x303A}, {0x3192, 0x3195}, {0x3220, 0x3229}, {0x3251, 0x325F},
    {0x3280, 0x3289}, {0x32B1, 0x32BF},
};

using gen::die;

bool in(const std::string& s, std::initializer_list<const char*> set) {
    for (const char* e : set)
        if (s == e) return true;
    return false;
}

struct Props {
    std::string category = "Cn", bidi, xid = "-";
    long upper = 0, lower = 0, title = 0;   // differences added to the code point
    int decimal = -1, digit = -1;
    std::string numeric;                    // "" when none, else "n" or "n/d"
};

Record make_record(uint32_t cp, const Props& p) {
    Record r;
    const std::string& c = p.category;
    if (in(c, {"Lu", "Ll", "Lt", "Lm", "Lo"})) r.flags |= kAlpha;
    if (c == "Ll") r.flags |= kLower;
    if (c == "Lt") r.flags |= kTitle;
    if (c == "Lu") r.flags |= kUpper;
    if (p.bidi == "B" || c == "Zl" || c == "Zp") r.flags |= kLinebreak;
    if (in(p.bidi, {"WS", "B", "S"}) || c == "Zs") r.flags |= kSpace;
    if (p.xid == "S") r.flags |= kXidStart | kXidContinue;
    if (p.xid == "C") r.flags |= kXidContinue;
    if (!in(c, {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"}) || cp == 0x20)
        r.flags |= kPrintable;
    if (p.decimal >= 0) { r.flags |= kDecimal; r.decimal = uint8_t(p.decimal); }
    if (p.digit >= 0) { r.flags |= kDigit; r.digit = uint8_t(p.digit); }
    auto fits = [](long d) { return d >= -32768 && d <= 32767; };
    if (fits(p.upper) && fits(p.lower) && fits(p.title)) {
        r.upper = uint16_t(p.upper);
        r.lower = uint16_t(p.lower);
        r.title = uint16_t(p.title);
    } else {
        long u = long(cp) + p.upper, l = long(cp) + p.lower, t = long(cp) + p.title;
        if (u > 0xFFFF || l > 0xFFFF || t > 0xFFFF || cp > 0xFFFF)
            die("absolute case mapping outside U+0000..U+FFFF");
        r.upper = uint16_t(u);
        r.lower = uint16_t(l);
        r.title = uint16_t(t);
        r.flags |= kAbsoluteCase;
    }
    return r;
}

std::string numeric_expr(const std::string& v) {
    auto slash = v.find('/');
    if (slash == std::string::npos) return v + ".0";
    return v.substr(0, slash) + ".0 / " + v.substr(slash + 1) + ".0";
}

}  // namespace

int generate_charprops(const char* props_path, const char* names_path, const char* out_path);

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--charprops") return generate_charprops(argv[2], argv[3], argv[4]);
    if (argc != 3) die("usage: gen_unicodectype <extract> <output.cpp> | --charprops <props> <names> <output.cpp>");
    std::ifstream in_file(argv[1]);
    if (!in_file) die(std::string("cannot read ") + argv[1]);

    std::vector<Props> props(kCodePoints);
    std::string line;
    int line_no = 0;
    while (std::getline(in_file, line)) {
        ++line_no;
        if (line.empty() || line[0] == '#') continue;
        std::istringstream fields(line);
        std::string range, up, lo, ti, dec, dig;
        Props p;
        if (!(fields >> range >> p.category >> p.bidi >> p.xid >> up >> lo >> ti >> dec >> dig
                     >> p.numeric))
            die("malformed line " + std::to_string(line_no));
        p.upper = std::stol(up);
        p.lower = std::stol(lo);
        p.title = std::stol(ti);
        p.decimal = dec == "-" ? -1 : std::stoi(dec);
        p.digit = dig == "-" ? -1 : std::stoi(dig);
        if (p.numeric == "-") p.numeric.clear();
        auto dots = range.find("..");
        uint32_t first = uint32_t(std::stoul(range.substr(0, dots), nullptr, 16));
        uint32_t last = dots == std::string::npos
                            ? first : uint32_t(std::stoul(range.substr(dots + 2), nullptr, 16));
        if (first > last || last >= kCodePoints) die("bad range on line " + std::to_string(line_no));
        for (uint32_t cp = first; cp <= last; ++cp) props[cp] = p;
    }

    // Record 0 is the all-zero record; the rest in order of first use.
    std::vector<Record> records{Record{}};
    std::map<Record, unsigned> record_no{{Record{}, 0}};
    std::vector<unsigned> index(kCodePoints);
    for (uint32_t cp = 0; cp < kCodePoints; ++cp) {
        Record r = make_record(cp, props[cp]);
        auto [it, added] = record_no.emplace(r, unsigned(records.size()));
        if (added) records.push_back(r);
        index[cp] = it->second;
    }
    if (records.size() > 256) die("more than 256 records: the index needs wider entries");

    std::vector<unsigned> index1;
    std::vector<std::vector<unsigned>> blocks;
    std::map<std::vector<unsigned>, unsigned> block_no;
    for (uint32_t start = 0; start < kCodePoints; start += kBlockSize) {
        std::vector<unsigned> block(index.begin() + start, index.begin() + start + kBlockSize);
        auto [it, added] = block_no.emplace(block, unsigned(blocks.size()));
        if (added) blocks.push_back(block);
        index1.push_back(it->second);
    }
    if (blocks.size() > 256) die("more than 256 blocks: the first index needs wider entries");

    std::ostringstream out;
    out << "// Generated by tools/unicode/gen_unicodectype from tools/unicode/ctype-5.1.0.txt; "
           "do not edit\n"
        << "#include \"unicodectype.hpp\"\n\n"
        << "extern \"C\" ZV_API const ZvCharTypeRecord _ZvUnicode_TypeRecords["
        << records.size() << "] = {\n";
    for (const Record& r : records)
        out << "    {" << r.upper << ", " << r.lower << ", " << r.title << ", "
            << unsigned(r.decimal) << ", " << unsigned(r.digit) << ", " << r.flags << "},\n";
    out << "};\n\nnamespace zv {\n\n"
        << "const int kCtypeRecordCount = " << records.size() << ";\n"
        << "const int kCtypeBlockCount = " << blocks.size() << ";\n\n"
        << "// The first index (one block number per 256 code points), then the blocks.\n"
        << "const uint8_t kCtypeIndex[" << index1.size() + blocks.size() * kBlockSize
        << "] = {\n";
    auto emit_bytes = [&out](const std::vector<unsigned>& v) {
        for (size_t i = 0; i < v.size(); ++i)
            out << (i % 16 == 0 ? "    " : " ") << v[i] << ","
                << (i % 16 == 15 || i + 1 == v.size() ? "\n" : "");
    };
    emit_bytes(index1);
    for (const auto& b : blocks) emit_bytes(b);
    out << "};\n\n"
        << "bool ctype_numeric_value(uint32_t code_point, double* value) {\n"
        << "    switch (code_point) {\n";
    for (const auto& range : kNumericRanges)
        for (uint32_t cp = range[0]; cp <= range[1]; ++cp) {
            if (props[cp].numeric.empty()) die("no numeric value for a unit of the value table");
            out << "    case 0x" << std::hex << cp << std::dec << ": *value = "
                << numeric_expr(props[cp].numeric) << "; return true;\n";
        }
    // Above U+FFFF every value that is not the digit value is in the switch.
    for (uint32_t cp = 0x10000; cp < kCodePoints; ++cp) {
        const Props& p = props[cp];
        if (p.numeric.empty() || (p.digit >= 0 && p.numeric == std::to_string(p.digit))) continue;
        out << "    case 0x" << std::hex << cp << std::dec << ": *value = " << numeric_expr(p.numeric)
            << "; return true;\n";
    }
    out << "    default: return false;\n    }\n}\n\n}  // namespace zv\n";

    std::ofstream out_file(argv[2]);
    out_file << out.str();
    if (!out_file.flush()) die(std::string("cannot write ") + argv[2]);
    return 0;
}
