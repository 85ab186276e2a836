// Build-time generator of the character database module's tables: property records and
// their index, decompositions, the 3.2.0 change records and corrections, the composition
// tables and the name tables, from tools/unicode/charprops-5.1.0.txt and names-5.1.0.txt.
// Part of gen_unicodectype (gen_unicodectype --charprops <props> <names> <output.cpp>).
#include "gen_common.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using gen::die;

constexpr uint32_t kCodePoints = 0x110000;
constexpr uint32_t kCodeHashSize = 32768, kCodeHashMask = kCodeHashSize - 1;

const std::vector<std::string> kCategories = {
    "Cn", "Lu", "Ll", "Lt", "Mn", "Mc", "Me", "Nd", "Nl", "No", "Zs", "Zl", "Zp", "Cc", "Cf",
    "Cs", "Co", "Cn", "Lm", "Lo", "Pc", "Pd", "Ps", "Pe", "Pi", "Pf", "Po", "Sm", "Sc", "Sk", "So"};
const std::vector<std::string> kBidiClasses = {
    "", "L", "LRE", "LRO", "R", "AL", "RLE", "RLO", "PDF", "EN", "ES", "ET", "AN", "CS", "NSM",
    "BN", "B", "S", "WS", "ON"};
const std::vector<std::string> kWidths = {"F", "H", "W", "Na", "A", "N"};
const std::vector<std::string> kDecompPrefixes = {
    "", "<noBreak>", "<compat>", "<super>", "<fraction>", "<sub>", "<font>", "<circle>",
    "<wide>", "<vertical>", "<square>", "<isolated>", "<final>", "<initial>", "<medial>",
    "<small>", "<narrow>"};

unsigned index_of(const std::vector<std::string>& names, const std::string& name, const char* what) {
    for (size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return unsigned(i);
    die(std::string("unknown ") + what + " " + name);
}

struct Props {
    bool assigned = false;
    std::string category, bidi, width, quick, decomposition;
    int combining = 0, mirrored = 0;
    bool excluded = false;
    std::string category32, bidi32;   // category32 "Cn": unassigned in 3.2.0
    int mirrored32 = 0;
    int decimal32 = -1;
    uint32_t correction32 = 0;
};

struct Decomposition {
    unsigned prefix = 0;
    std::vector<uint32_t> cps;
};

Decomposition parse_decomposition(const std::string& text) {
    Decomposition d;
    size_t pos = 0;
    if (text[0] == '<') {
        pos = text.find('>') + 1;
        d.prefix = index_of(kDecompPrefixes, text.substr(0, pos), "decomposition tag");
    }
    std::istringstream parts(text.substr(pos));
    std::string cp;
    while (std::getline(parts, cp, '+')) d.cps.push_back(uint32_t(std::stoul(cp, nullptr, 16)));
    return d;
}

// Two-stage index: each distinct block of 2^shift entries once, and one block number per
// block. The block numbers must fit the first index's entry type.
template <class T>
struct TwoStage {
    std::vector<unsigned> first;
    std::vector<T> blocks;
};

template <class T>
TwoStage<T> split(const std::vector<T>& values, unsigned shift, unsigned max_blocks, const char* what) {
    TwoStage<T> r;
    size_t size = size_t(1) << shift;
    std::map<std::vector<T>, unsigned> seen;
    for (size_t start = 0; start < values.size(); start += size) {
        std::vector<T> block(values.begin() + start, values.begin() + start + size);
        auto [it, added] = seen.emplace(block, unsigned(seen.size()));
        if (added) r.blocks.insert(r.blocks.end(), block.begin(), block.end());
        r.first.push_back(it->second);
    }
    if (seen.size() > max_blocks) die(std::string("too many distinct blocks in ") + what);
    return r;
}

class Writer {
public:
    template <class V>
    void array(const char* type, const char* name, const V& values) {
        out_ << "const " << type << " " << name << "[" << values.size() << "] = {";
        for (size_t i = 0; i < values.size(); ++i)
            out_ << (i % 16 == 0 ? "\n    " : " ") << uint64_t(values[i]) << ",";
        out_ << "\n};\n\n";
    }
    void strings(const char* name, const std::vector<std::string>& names, bool null_end) {
        out_ << "const char* const " << name << "[] = {";
        for (const auto& n : names) out_ << "\"" << n << "\", ";
        out_ << (null_end ? "nullptr" : "") << "};\n\n";
    }
    std::ostringstream& raw() { return out_; }

private:
    std::ostringstream out_;
};

uint32_t name_hash(const std::string& name) {
    uint32_t h = 0;
    for (unsigned char ch : name) {
        h = h * 47 + uint32_t(std::toupper(ch));
        if (h >= (1u << 24)) h = (h ^ (h >> 24)) & 0xFFFFFF;
    }
    return h;
}

// A figure of the database that depends on data approximated from a later version (the
// widths) or curated by hand (the 3.2.0 decimal values) is reported; any other must hold.
void figure(const char* what, size_t got, size_t stated, bool approximated) {
    if (got == stated) return;
    if (!approximated)
        die(std::string(what) + ": " + std::to_string(got) + ", expected " + std::to_string(stated));
    std::fprintf(stderr, "gen_unicodectype: %s: %zu (the 5.1.0 database has %zu)\n", what, got, stated);
}

}  // namespace

int generate_charprops(const char* props_path, const char* names_path, const char* out_path) {
    std::vector<Props> props(kCodePoints);
    gen::read_extract(props_path, [&](const std::string& range, std::istringstream& fields) {
        if (range == "decimal-3.2.0" || range == "decomposition-3.2.0") {
            std::string cp, value;
            if (!(fields >> cp >> value)) die("malformed " + range + " line");
            Props& p = props.at(std::stoul(cp, nullptr, 16));
            if (range == "decimal-3.2.0") p.decimal32 = std::stoi(value);
            else p.correction32 = uint32_t(std::stoul(value, nullptr, 16));
            return;
        }
        Props p;
        std::string excl, m32;
        p.assigned = true;
        if (!(fields >> p.category >> p.bidi >> p.combining >> p.mirrored >> p.width >> excl >> p.quick
                     >> p.decomposition >> p.category32 >> p.bidi32 >> m32))
            die("malformed property line " + range);
        p.excluded = excl == "X";
        p.mirrored32 = m32 == "1";
        auto [first, last] = gen::parse_range(range, kCodePoints);
        for (uint32_t cp = first; cp <= last; ++cp) props[cp] = p;
    });

    // ---- property records -------------------------------------------------------------
    struct Rec {
        uint8_t f[6];
        bool operator<(const Rec& o) const { return std::lexicographical_compare(f, f + 6, o.f, o.f + 6); }
    };
    auto qc_value = [](char c) { return c == 'Y' ? 0 : c == 'M' ? 1 : 2; };
    std::vector<Rec> records{Rec{}};
    std::map<Rec, unsigned> record_no{{Rec{}, 0}};
    std::vector<uint16_t> record_of(kCodePoints);
    for (uint32_t cp = 0; cp < kCodePoints; ++cp) {
        const Props& p = props[cp];
        if (!p.assigned) continue;
        Rec r{};
        r.f[0] = uint8_t(index_of(kCategories, p.category, "category"));
        r.f[1] = uint8_t(p.combining);
        r.f[2] = uint8_t(index_of(kBidiClasses, p.bidi, "bidirectional class"));
        r.f[3] = uint8_t(p.mirrored);
        r.f[4] = uint8_t(index_of(kWidths, p.width, "east Asian width"));
        if (p.quick.size() != 4) die("bad quick-check field");
        for (int form = 0; form < 4; ++form) r.f[5] |= uint8_t(qc_value(p.quick[form]) << (2 * form));
        auto [it, added] = record_no.emplace(r, unsigned(records.size()));
        if (added) records.push_back(r);
        record_of[cp] = uint16_t(it->second);
    }
    figure("property records", records.size(), 317, true);
    auto prop_index = split(record_of, 7, 256, "the property index");

    // ---- decompositions ---------------------------------------------------------------
    std::vector<uint32_t> decomp_data{0};
    std::vector<uint16_t> decomp_of(kCodePoints);
    std::map<uint32_t, Decomposition> canonical;   // for the composition pairs
    size_t longest = 0;
    for (uint32_t cp = 0; cp < kCodePoints; ++cp) {
        const Props& p = props[cp];
        if (!p.assigned || p.decomposition == "-") continue;
        Decomposition d = parse_decomposition(p.decomposition);
        longest = std::max(longest, d.cps.size());
        if (decomp_data.size() > 0xFFFF) die("decomposition data beyond 16-bit indices");
        decomp_of[cp] = uint16_t(decomp_data.size());
        decomp_data.push_back(uint32_t(d.cps.size() << 8 | d.prefix));
        decomp_data.insert(decomp_data.end(), d.cps.begin(), d.cps.end());
        if (d.prefix == 0) canonical[cp] = d;
    }
    figure("longest decomposition", longest, 18, false);
    // The decomposer expands on a stack of 20 code points: no full decomposition may need
    // more (3.2.0 corrections are singletons and change nothing here).
    for (uint32_t cp = 0; cp < kCodePoints; ++cp) {
        if (!decomp_of[cp]) continue;
        std::vector<uint32_t> stack{cp};
        while (!stack.empty()) {
            uint32_t c = stack.back();
            stack.pop_back();
            unsigned index = decomp_of[c];
            if (!index) continue;
            unsigned count = decomp_data[index] >> 8;
            for (unsigned j = count; j > 0; --j) stack.push_back(decomp_data[index + j]);
            if (stack.size() > 20) die("a decomposition deeper than the decomposer's stack");
        }
    }
    auto decomp_index = split(decomp_of, 8, 256, "the decomposition index");

    // ---- 3.2.0 changes ----------------------------------------------------------------
    struct Change {
        uint8_t bidi = 255, category = 255, decimal = 255, mirrored = 255;
        int32_t numeric = 0;
        auto key() const { return std::make_tuple(bidi, category, decimal, mirrored, numeric); }
        bool operator<(const Change& o) const { return key() < o.key(); }
    };
    std::vector<Change> changes{Change{}};
    std::map<Change, unsigned> change_no{{Change{}, 0}};
    std::vector<uint8_t> change_of(kCodePoints);
    std::vector<std::pair<uint32_t, uint32_t>> corrections;
    for (uint32_t cp = 0; cp < kCodePoints; ++cp) {
        const Props& p = props[cp];
        if (p.correction32) corrections.emplace_back(cp, p.correction32);
        if (!p.assigned) continue;
        Change c;
        if (p.category32 == "Cn") {
            c.category = 0;
        } else {
            if (p.category32 != p.category) c.category = uint8_t(index_of(kCategories, p.category32, "category"));
            if (p.bidi32 != p.bidi) c.bidi = uint8_t(index_of(kBidiClasses, p.bidi32, "bidirectional class"));
            if (p.mirrored32 != p.mirrored) c.mirrored = uint8_t(p.mirrored32);
            if (p.decimal32 >= 0) c.decimal = uint8_t(p.decimal32);
        }
        auto [it, added] = change_no.emplace(c, unsigned(changes.size()));
        if (added) changes.push_back(c);
        change_of[cp] = uint8_t(it->second);
        if (changes.size() > 256) die("more than 256 change records");
    }
    figure("3.2.0 change records", changes.size(), 45, true);
    figure("3.2.0 decomposition corrections", corrections.size(), 5, false);
    auto change_index = split(change_of, 7, 256, "the change index");

    // ---- composition ------------------------------------------------------------------
    std::set<uint32_t> firsts, seconds;
    std::vector<std::pair<std::pair<uint32_t, uint32_t>, uint32_t>> pairs;
    for (const auto& [cp, d] : canonical) {
        if (d.cps.size() != 2 || props[cp].excluded) continue;
        // The composer rewrites a first character by its composite in place, one unit for
        // one: every character of a pair is in the BMP.
        if (cp > 0xFFFF || d.cps[0] > 0xFFFF || d.cps[1] > 0xFFFF) die("a composition pair above U+FFFF");
        firsts.insert(d.cps[0]);
        seconds.insert(d.cps[1]);
        pairs.push_back({{d.cps[0], d.cps[1]}, cp});
    }
    auto ranges = [](const std::set<uint32_t>& cps, std::map<uint32_t, int>& index_of_cp) {
        std::vector<std::array<int32_t, 3>> entries;
        int next = 0;
        for (uint32_t cp : cps) {
            if (!entries.empty() && uint32_t(entries.back()[0] + entries.back()[1] + 1) == cp)
                ++entries.back()[1];
            else
                entries.push_back({int32_t(cp), 0, next});
            index_of_cp[cp] = next++;
        }
        return entries;
    };
    std::map<uint32_t, int> first_index, second_index;
    auto first_ranges = ranges(firsts, first_index);
    auto second_ranges = ranges(seconds, second_index);
    figure("composition first ranges", first_ranges.size(), 203, false);
    figure("composition first indices", firsts.size(), 367, false);
    figure("composition second ranges", second_ranges.size(), 31, false);
    figure("composition second indices", seconds.size(), 54, false);
    std::vector<uint16_t> comp(((firsts.size() * seconds.size() + 7) / 8) * 8);
    for (const auto& [pair, composite] : pairs)
        comp[first_index[pair.first] * seconds.size() + second_index[pair.second]] = uint16_t(composite);
    auto comp_split = split(comp, 3, 0xFFFF, "the composition table");

    // ---- names ------------------------------------------------------------------------
    std::vector<std::pair<uint32_t, std::string>> names;
    gen::read_extract(names_path, [&](const std::string& cp, std::istringstream& fields) {
        std::string name;
        std::getline(fields >> std::ws, name);
        if (name.empty() || name.size() > 255) die("bad name line " + cp);
        names.emplace_back(uint32_t(std::stoul(cp, nullptr, 16)), name);
    });
    // A word is its text and whether it ends the name; the most frequent get one-byte
    // indices.
    auto words_of = [](const std::string& name) {
        std::vector<std::string> words;
        std::istringstream in(name);
        std::string w;
        while (in >> w) words.push_back(w);
        if (words.empty()) die("an empty name");
        words.back() += '$';
        return words;
    };
    std::map<std::string, size_t> frequency;
    for (const auto& [cp, name] : names)
        for (const auto& w : words_of(name)) ++frequency[w];
    std::vector<std::string> words;
    for (const auto& [w, n] : frequency) words.push_back(w);
    std::stable_sort(words.begin(), words.end(),
                     [&](const std::string& a, const std::string& b) { return frequency[a] > frequency[b]; });
    figure("words", words.size(), 8524, true);
    if (words.size() > 34 * 256 - 1) die("too many words for two-byte indices");
    std::map<std::string, unsigned> word_no;
    std::vector<uint8_t> lexicon;
    std::vector<uint16_t> lexicon_offset;
    for (const auto& w : words) {
        word_no[w] = unsigned(lexicon_offset.size());
        if (lexicon.size() > 0xFFFF) die("lexicon beyond 16-bit offsets");
        lexicon_offset.push_back(uint16_t(lexicon.size()));
        bool last = w.back() == '$';
        std::string text = last ? w.substr(0, w.size() - 1) : w;
        for (size_t i = 0; i < text.size(); ++i) {
            if (uint8_t(text[i]) >= 0x80) die("a name outside ASCII");
            lexicon.push_back(uint8_t(text[i] | (!last && i + 1 == text.size() ? 0x80 : 0)));
        }
        if (last) lexicon.push_back(0x80);
    }
    std::vector<uint8_t> phrasebook{0};
    std::vector<uint32_t> phrase_of(kCodePoints);
    std::vector<uint32_t> code_hash(kCodeHashSize);
    for (const auto& [cp, name] : names) {
        phrase_of[cp] = uint32_t(phrasebook.size());
        for (const auto& w : words_of(name)) {
            unsigned n = word_no[w];
            if (n < 222) {
                phrasebook.push_back(uint8_t(n));
            } else {
                phrasebook.push_back(uint8_t(222 + (n >> 8)));
                phrasebook.push_back(uint8_t(n & 0xFF));
            }
        }
        uint32_t h = name_hash(name);
        uint32_t i = ~h & kCodeHashMask;
        if (code_hash[i]) {
            uint32_t incr = (h ^ (h >> 3)) & kCodeHashMask;
            if (!incr) incr = kCodeHashMask;
            for (;;) {
                i = (i + incr) & kCodeHashMask;
                if (!code_hash[i]) break;
                incr <<= 1;
                if (incr > kCodeHashMask) incr ^= 0x8003;
            }
        }
        code_hash[i] = cp;
    }
    std::fprintf(stderr, "gen_unicodectype: %zu stored names, %zu words, %zu lexicon bytes, %zu phrasebook bytes\n",
                 names.size(), words.size(), lexicon.size(), phrasebook.size());
    if (names.size() < 19000 || names.size() > 20000) die("unexpected number of stored names");
    auto phrase_index = split(phrase_of, 7, 256, "the name index");

    // ---- output -----------------------------------------------------------------------
    Writer w;
    w.raw() << "// Generated by tools/unicode/gen_unicodectype from tools/unicode/charprops-5.1.0.txt\n"
               "// and tools/unicode/names-5.1.0.txt; do not edit\n"
               "#include \"charprops/tables.hpp\"\n\n"
               "static_assert(zv::charprops::kNfcSecondCount == " << seconds.size() << ");\n"
               "static_assert(zv::charprops::kLongestDecomposition == " << longest << ");\n\n"
               "extern \"C\" {\n\n"
               "const ZvCharRecord _ZvUnicode_Database_Records[" << records.size() << "] = {\n";
    for (const Rec& r : records) {
        w.raw() << "    {";
        for (int i = 0; i < 6; ++i) w.raw() << unsigned(r.f[i]) << (i < 5 ? ", " : "},\n");
    }
    w.raw() << "};\n\n";
    w.strings("_ZvUnicode_CategoryNames", kCategories, true);
    w.strings("_ZvUnicode_BidirectionalNames", kBidiClasses, true);
    w.strings("_ZvUnicode_EastAsianWidthNames", kWidths, true);
    w.raw() << "}  // extern \"C\"\n\nnamespace zv::charprops {\n\n";
    w.array("uint8_t", "index1", prop_index.first);
    w.array("uint16_t", "index2", prop_index.blocks);
    w.strings("decomp_prefix", kDecompPrefixes, false);
    w.array("uint8_t", "decomp_index1", decomp_index.first);
    w.array("uint16_t", "decomp_index2", decomp_index.blocks);
    w.array("uint32_t", "decomp_data", decomp_data);
    w.raw() << "const ZvCharChangeRecord change_records_3_2_0[" << changes.size() << "] = {\n";
    for (const Change& c : changes)
        w.raw() << "    {" << unsigned(c.bidi) << ", " << unsigned(c.category) << ", " << unsigned(c.decimal)
                << ", " << unsigned(c.mirrored) << ", " << c.numeric << "},\n";
    w.raw() << "};\n\n";
    w.array("uint8_t", "changes_3_2_0_index", change_index.first);
    w.array("uint8_t", "changes_3_2_0_data", change_index.blocks);
    w.raw() << "uint32_t normalization_3_2_0(uint32_t code_point) {\n    switch (code_point) {\n";
    for (const auto& [cp, to] : corrections) w.raw() << "    case 0x" << std::hex << cp << ": return 0x" << to << std::dec << ";\n";
    w.raw() << "    default: return 0;\n    }\n}\n\n";
    for (auto [name, table] : {std::pair{"nfc_first", &first_ranges}, std::pair{"nfc_second", &second_ranges}}) {
        w.raw() << "const ZvNfcIndexEntry " << name << "[] = {\n";
        for (const auto& e : *table) w.raw() << "    {" << e[0] << ", " << e[1] << ", " << e[2] << "},\n";
        w.raw() << "    {0, 0, 0},\n};\n\n";
    }
    w.array("uint16_t", "comp_index", comp_split.first);
    w.array("uint16_t", "comp_data", comp_split.blocks);
    w.array("uint8_t", "phrasebook_offset1", phrase_index.first);
    w.array("uint32_t", "phrasebook_offset2", phrase_index.blocks);
    w.array("uint8_t", "phrasebook", phrasebook);
    w.array("uint16_t", "lexicon_offset", lexicon_offset);
    w.array("uint8_t", "lexicon", lexicon);
    w.array("uint32_t", "code_hash", code_hash);
    w.raw() << "}  // namespace zv::charprops\n";
    gen::write_file(out_path, w.raw().str());
    return 0;
}
