// Host tool: turns tools/grammar/grammar.txt into the parser's static tables (one minimal
// automaton per nonterminal, the label list, first sets) and the nonterminal numbers.
// Usage: gramgen grammar.txt out/graminit.cpp out/graminit.hpp
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Token names by number; 25 has none.
const char* const kTokenNames[] = {
    "ENDMARKER", "NAME", "NUMBER", "STRING", "NEWLINE", "INDENT", "DEDENT", "LPAR", "RPAR",
    "LSQB", "RSQB", "COLON", "COMMA", "SEMI", "PLUS", "MINUS", "STAR", "SLASH", "VBAR",
    "AMPER", "LESS", "GREATER", "EQUAL", "DOT", "PERCENT", nullptr, "LBRACE", "RBRACE",
    "EQEQUAL", "NOTEQUAL", "LESSEQUAL", "GREATEREQUAL", "TILDE", "CIRCUMFLEX", "LEFTSHIFT",
    "RIGHTSHIFT", "DOUBLESTAR", "PLUSEQUAL", "MINEQUAL", "STAREQUAL", "SLASHEQUAL",
    "PERCENTEQUAL", "AMPEREQUAL", "VBAREQUAL", "CIRCUMFLEXEQUAL", "LEFTSHIFTEQUAL",
    "RIGHTSHIFTEQUAL", "DOUBLESTAREQUAL", "DOUBLESLASH", "DOUBLESLASHEQUAL", "AT", "RARROW",
    "ELLIPSIS", "OP",
};
constexpr int kTokenCount = sizeof(kTokenNames) / sizeof(kTokenNames[0]);

[[noreturn]] void fail(const std::string& msg) {
    std::fprintf(stderr, "gramgen: %s\n", msg.c_str());
    std::exit(1);
}

struct Label {
    int type;
    std::string text;     // keyword text; empty otherwise
    bool has_text;
    std::string key;      // identity: the symbol as written
};

struct Rule {
    std::string name;
    int expected_states;
    std::vector<std::string> rhs;   // the right side as a list of lexemes
};

std::vector<Rule> rules;
std::map<std::string, int> nonterminals;   // name -> number
std::vector<Label> labels;
std::map<std::string, int> label_index;    // key -> label

int token_number(const std::string& name) {
    for (int i = 0; i < kTokenCount; ++i)
        if (kTokenNames[i] && name == kTokenNames[i]) return i;
    return -1;
}

int label_of(const std::string& sym) {
    auto it = label_index.find(sym);
    if (it != label_index.end()) return it->second;
    Label l{0, "", false, sym};
    if (sym.front() == '"') {
        l.type = token_number("NAME");
        l.text = sym.substr(1, sym.size() - 2);
        l.has_text = true;
    } else if (std::islower(static_cast<unsigned char>(sym.front()))) {
        auto nt = nonterminals.find(sym);
        if (nt == nonterminals.end()) fail("unknown nonterminal " + sym);
        l.type = nt->second;
    } else {
        std::string base = sym.substr(0, sym.find('/'));
        l.type = token_number(base);
        if (l.type < 0) fail("unknown token " + base);
    }
    labels.push_back(l);
    int idx = static_cast<int>(labels.size()) - 1;
    label_index[sym] = idx;
    return idx;
}

std::vector<std::string> lex(const std::string& s) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < s.size()) {
        char c = s[i];
        if (std::isspace(static_cast<unsigned char>(c))) { ++i; continue; }
        if (std::string("|()[]{}").find(c) != std::string::npos) {
            out.emplace_back(1, c);
            ++i;
        } else if (c == '"') {
            size_t j = s.find('"', i + 1);
            if (j == std::string::npos) fail("unterminated keyword in " + s);
            out.push_back(s.substr(i, j - i + 1));
            i = j + 1;
        } else {
            size_t j = i;
            while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j])) &&
                   std::string("|()[]{}").find(s[j]) == std::string::npos)
                ++j;
            out.push_back(s.substr(i, j - i));
            i = j;
        }
    }
    return out;
}

// ---- NFA: states numbered in creation order; label -1 is an epsilon move ----------------
struct NfaArc { int label, target; };
struct Nfa {
    std::vector<std::vector<NfaArc>> arcs;
    int add() { arcs.emplace_back(); return static_cast<int>(arcs.size()) - 1; }
    void arc(int from, int label, int to) { arcs[from].push_back({label, to}); }
};

struct RhsParser {
    const std::vector<std::string>& toks;
    size_t pos = 0;
    Nfa& nfa;
    const std::string& rule;

    bool at(const char* t) const { return pos < toks.size() && toks[pos] == t; }
    void expect(const char* t) {
        if (!at(t)) fail("rule " + rule + ": expected " + t);
        ++pos;
    }
    // alternatives: item-sequence ('|' item-sequence)*
    std::pair<int, int> alt() {
        auto first = seq();
        if (!at("|")) return first;
        int a = nfa.add();
        int z = nfa.add();
        nfa.arc(a, -1, first.first);
        nfa.arc(first.second, -1, z);
        while (at("|")) {
            ++pos;
            auto next = seq();
            nfa.arc(a, -1, next.first);
            nfa.arc(next.second, -1, z);
        }
        return {a, z};
    }
    std::pair<int, int> seq() {
        auto frag = item();
        while (pos < toks.size() && !at("|") && !at(")") && !at("]") && !at("}")) {
            auto next = item();
            nfa.arc(frag.second, -1, next.first);
            frag.second = next.second;
        }
        return frag;
    }
    std::pair<int, int> item() {
        if (pos >= toks.size()) fail("rule " + rule + ": unexpected end");
        if (at("[")) {
            ++pos;
            auto inner = alt();
            expect("]");
            int a = nfa.add();
            int z = nfa.add();
            nfa.arc(a, -1, inner.first);
            nfa.arc(inner.second, -1, z);
            nfa.arc(a, -1, z);
            return {a, z};
        }
        if (at("{")) {
            ++pos;
            auto inner = alt();
            expect("}");
            // Zero or more: a fresh state is both the entry and the exit of the loop.
            int a = nfa.add();
            nfa.arc(a, -1, inner.first);
            nfa.arc(inner.second, -1, a);
            return {a, a};
        }
        if (at("(")) {
            ++pos;
            auto inner = alt();
            expect(")");
            return inner;
        }
        const std::string& sym = toks[pos++];
        if (sym == "|" || sym == ")" || sym == "]" || sym == "}")
            fail("rule " + rule + ": misplaced " + sym);
        int a = nfa.add();
        int z = nfa.add();
        nfa.arc(a, label_index.at(sym), z);
        return {a, z};
    }
};

struct Dfa {
    std::vector<std::vector<std::pair<int, int>>> arcs;   // (label, target), arc order
    std::vector<bool> final_;
};

void closure(const Nfa& nfa, std::set<int>& set) {
    std::vector<int> work(set.begin(), set.end());
    while (!work.empty()) {
        int s = work.back();
        work.pop_back();
        for (const auto& a : nfa.arcs[s])
            if (a.label < 0 && set.insert(a.target).second) work.push_back(a.target);
    }
}

Dfa subset_construction(const Nfa& nfa, int start, int end) {
    Dfa d;
    std::vector<std::set<int>> sets;
    std::map<std::set<int>, int> index;
    std::set<int> s0{start};
    closure(nfa, s0);
    sets.push_back(s0);
    index[s0] = 0;
    for (size_t i = 0; i < sets.size(); ++i) {
        std::vector<int> order;
        std::map<int, std::set<int>> moves;
        for (int ns : sets[i])
            for (const auto& a : nfa.arcs[ns]) {
                if (a.label < 0) continue;
                if (!moves.count(a.label)) order.push_back(a.label);
                moves[a.label].insert(a.target);
            }
        std::vector<std::pair<int, int>> arcs;
        for (int lab : order) {
            std::set<int> t = moves[lab];
            closure(nfa, t);
            auto it = index.find(t);
            int ti;
            if (it == index.end()) {
                ti = static_cast<int>(sets.size());
                sets.push_back(t);
                index[t] = ti;
            } else {
                ti = it->second;
            }
            arcs.emplace_back(lab, ti);
        }
        d.arcs.push_back(arcs);
        d.final_.push_back(sets[i].count(end) != 0);
    }
    return d;
}

// Moore refinement, then renumbering by discovery (breadth first) from the start state.
Dfa minimise(const Dfa& d) {
    size_t n = d.arcs.size();
    std::vector<int> block(n);
    for (size_t i = 0; i < n; ++i) block[i] = d.final_[i] ? 1 : 0;
    for (;;) {
        std::map<std::pair<int, std::vector<std::pair<int, int>>>, int> sig_index;
        std::vector<int> next(n);
        for (size_t i = 0; i < n; ++i) {
            std::vector<std::pair<int, int>> sig;
            for (const auto& a : d.arcs[i]) sig.emplace_back(a.first, block[a.second]);
            std::sort(sig.begin(), sig.end());
            auto key = std::make_pair(block[i], sig);
            auto it = sig_index.find(key);
            if (it == sig_index.end()) {
                int b = static_cast<int>(sig_index.size());
                sig_index[key] = b;
                next[i] = b;
            } else {
                next[i] = it->second;
            }
        }
        std::set<int> before(block.begin(), block.end()), after(next.begin(), next.end());
        block = next;
        if (after.size() == before.size()) break;
    }
    // Representative of each block: its first state in subset-construction order.
    std::map<int, int> rep;
    for (size_t i = 0; i < n; ++i)
        if (!rep.count(block[i])) rep[block[i]] = static_cast<int>(i);
    std::map<int, int> number;   // block -> new state
    std::vector<int> order{block[0]};
    number[block[0]] = 0;
    for (size_t k = 0; k < order.size(); ++k)
        for (const auto& a : d.arcs[rep[order[k]]]) {
            int b = block[a.second];
            if (!number.count(b)) {
                number[b] = static_cast<int>(order.size());
                order.push_back(b);
            }
        }
    Dfa m;
    for (int b : order) {
        std::vector<std::pair<int, int>> arcs;
        for (const auto& a : d.arcs[rep[b]]) arcs.emplace_back(a.first, number[block[a.second]]);
        m.arcs.push_back(arcs);
        m.final_.push_back(d.final_[rep[b]]);
    }
    return m;
}

std::string c_string(const std::string& s) { return "\"" + s + "\""; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) fail("usage: gramgen grammar.txt graminit.cpp graminit.hpp");
    std::ifstream in(argv[1]);
    if (!in) fail(std::string("cannot read ") + argv[1]);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        size_t colon = line.find(" : ");
        if (colon == std::string::npos) fail("bad line: " + line);
        std::istringstream head(line.substr(0, colon));
        Rule r;
        if (!(head >> r.name >> r.expected_states)) fail("bad rule head: " + line);
        r.rhs = lex(line.substr(colon + 3));
        if (nonterminals.count(r.name)) fail("rule defined twice: " + r.name);
        nonterminals[r.name] = 256 + static_cast<int>(rules.size());
        rules.push_back(r);
    }
    if (rules.size() > 128) fail("too many nonterminals for the accelerator encoding");

    // Labels: the EMPTY label, then each rule's own nonterminal and its right side in order.
    labels.push_back({0, "EMPTY", true, ""});
    for (const Rule& r : rules) {
        label_of(r.name);
        for (const std::string& t : r.rhs)
            if (t.size() > 1 || std::string("|()[]{}").find(t) == std::string::npos) label_of(t);
    }

    std::vector<Dfa> dfas;
    for (const Rule& r : rules) {
        Nfa nfa;
        RhsParser p{r.rhs, 0, nfa, r.name};
        auto frag = p.alt();
        if (p.pos != r.rhs.size()) fail("rule " + r.name + ": trailing symbols");
        Dfa m = minimise(subset_construction(nfa, frag.first, frag.second));
        if (static_cast<int>(m.arcs.size()) != r.expected_states)
            fail("rule " + r.name + ": " + std::to_string(m.arcs.size()) + " states, expected " +
                 std::to_string(r.expected_states));
        if (m.arcs.size() > 128) fail("rule " + r.name + ": too many states");
        for (size_t s = 0; s < m.arcs.size(); ++s)
            if (m.final_[s]) m.arcs[s].emplace_back(0, static_cast<int>(s));   // EMPTY last
        dfas.push_back(m);
    }

    // First sets, as terminal label indexes.
    size_t nlabels = labels.size();
    std::vector<std::vector<bool>> first(dfas.size());
    std::vector<int> state(dfas.size(), 0);   // 0 todo, 1 in progress, 2 done
    auto compute = [&](auto& self, size_t d) -> void {
        if (state[d] == 2) return;
        if (state[d] == 1) fail("left recursion in " + rules[d].name);
        state[d] = 1;
        first[d].assign(nlabels, false);
        for (const auto& a : dfas[d].arcs[0]) {
            const Label& l = labels[a.first];
            if (a.first == 0) fail("rule " + rules[d].name + " derives the empty sequence");
            if (l.type >= 256) {
                self(self, l.type - 256);
                for (size_t i = 0; i < nlabels; ++i)
                    if (first[l.type - 256][i]) first[d][i] = true;
            } else {
                first[d][a.first] = true;
            }
        }
        state[d] = 2;
    };
    for (size_t d = 0; d < dfas.size(); ++d) compute(compute, d);

    // Two arcs of one state may begin with the same label only in arglist, where the STAR
    // arc overrides the push of argument; anywhere else the parser would silently choose.
    for (size_t d = 0; d < dfas.size(); ++d)
        for (size_t s = 0; s < dfas[d].arcs.size(); ++s) {
            std::map<int, std::string> seen;
            for (const auto& a : dfas[d].arcs[s]) {
                if (a.first == 0) continue;
                const Label& l = labels[a.first];
                std::vector<int> begins;
                if (l.type >= 256) {
                    for (size_t i = 0; i < nlabels; ++i)
                        if (first[l.type - 256][i]) begins.push_back(static_cast<int>(i));
                } else {
                    begins.push_back(a.first);
                }
                for (int b : begins) {
                    auto it = seen.find(b);
                    if (it != seen.end()) {
                        bool allowed = rules[d].name == "arglist" && it->second == "argument" &&
                                       l.key == "STAR";
                        if (!allowed)
                            fail("first-set overlap in " + rules[d].name + " state " +
                                 std::to_string(s) + " between " + it->second + " and " + l.key);
                    } else {
                        seen[b] = l.key;
                    }
                }
            }
        }

    // Accelerators, as the parser's own builder makes them: per state, the entry of each
    // label it can accept (a shift to a state, or 0x80 with the nonterminal to push in the
    // bits above), cut to the span of labels that have one. Made here, the tables cost
    // nothing at start-up; all of them sit in one pool so the builder knows what not to free.
    struct Accel {
        int lower = 0, upper = 0, offset = -1, accepting = 0;
    };
    std::vector<int> pool;
    std::vector<std::vector<Accel>> accels(dfas.size());
    for (size_t d = 0; d < dfas.size(); ++d)
        for (size_t s = 0; s < dfas[d].arcs.size(); ++s) {
            Accel ac;
            std::vector<int> row(nlabels, -1);
            int lo = static_cast<int>(nlabels), hi = -1;
            for (const auto& a : dfas[d].arcs[s]) {
                const Label& l = labels[a.first];
                if (l.type >= 256) {
                    for (size_t i = 0; i < nlabels; ++i) {
                        if (!first[l.type - 256][i]) continue;
                        row[i] = ((l.type - 256) << 8) | 0x80 | a.second;
                        lo = std::min(lo, static_cast<int>(i));
                        hi = std::max(hi, static_cast<int>(i));
                    }
                } else if (a.first == 0) {
                    ac.accepting = 1;
                } else {
                    row[a.first] = a.second;
                    lo = std::min(lo, a.first);
                    hi = std::max(hi, a.first);
                }
            }
            if (hi >= 0) {
                ac.lower = lo;
                ac.upper = hi + 1;
                ac.offset = static_cast<int>(pool.size());
                pool.insert(pool.end(), row.begin() + lo, row.begin() + hi + 1);
            }
            accels[d].push_back(ac);
        }

    // ---- Output ----------------------------------------------------------------------------
    std::ofstream out(argv[2]);
    out << "// Generated by tools/grammar/gramgen from tools/grammar/grammar.txt; do not edit\n"
           "#include \"graminit.hpp\"\n"
           "#include \"zv_grammar.h\"\n\n"
           "namespace {\n\n";
    out << "int accel_pool[" << std::max<size_t>(pool.size(), 1) << "] = {";
    for (size_t i = 0; i < pool.size(); ++i) out << (i % 16 ? " " : "\n    ") << pool[i] << ",";
    out << "\n};\n\n";
    for (size_t d = 0; d < dfas.size(); ++d) {
        for (size_t s = 0; s < dfas[d].arcs.size(); ++s) {
            out << "ZvGrammarArc arcs_" << d << "_" << s << "[" << dfas[d].arcs[s].size()
                << "] = {";
            for (const auto& a : dfas[d].arcs[s])
                out << "{" << a.first << ", " << a.second << "}, ";
            out << "};\n";
        }
        out << "ZvGrammarState states_" << d << "[" << dfas[d].arcs.size() << "] = {\n";
        for (size_t s = 0; s < dfas[d].arcs.size(); ++s)
            out << "    {" << dfas[d].arcs[s].size() << ", arcs_" << d << "_" << s
                << ", " << accels[d][s].lower << ", " << accels[d][s].upper << ", "
                << (accels[d][s].offset < 0 ? std::string("nullptr")
                                            : "accel_pool + " + std::to_string(accels[d][s].offset))
                << ", " << accels[d][s].accepting << "},\n";
        out << "};\n";
        out << "unsigned char first_" << d << "[" << (nlabels + 7) / 8 << "] = {";
        for (size_t byte = 0; byte < (nlabels + 7) / 8; ++byte) {
            unsigned v = 0;
            for (int bit = 0; bit < 8; ++bit) {
                size_t i = byte * 8 + static_cast<size_t>(bit);
                if (i < nlabels && first[d][i]) v |= 1u << bit;
            }
            out << v << ", ";
        }
        out << "};\n\n";
    }
    out << "ZvGrammarDfa dfas[" << dfas.size() << "] = {\n";
    for (size_t d = 0; d < dfas.size(); ++d)
        out << "    {" << 256 + d << ", " << c_string(rules[d].name) << ", 0, "
            << dfas[d].arcs.size() << ", states_" << d << ", first_" << d << "},\n";
    out << "};\n\nZvGrammarLabel labels[" << nlabels << "] = {\n";
    for (const Label& l : labels)
        out << "    {" << l.type << ", " << (l.has_text ? c_string(l.text) : "nullptr") << "},\n";
    out << "};\n\n}  // namespace\n\n"
           "extern \"C\" {\n"
           "ZV_API ZvGrammar _ZvParser_Grammar = {"
        << dfas.size() << ", dfas, " << nlabels << ", labels, 256, 1};\n\n"
           "ZV_API extern const char *const _ZvParser_TokenNames[] = {\n";
    for (int i = 0; i < kTokenCount; ++i)
        out << "    " << (kTokenNames[i] ? c_string(kTokenNames[i]) : "nullptr") << ",\n";
    out << "    \"<ERRORTOKEN>\",\n    \"<N_TOKENS>\",\n};\n}\n\n"
           "bool zv::grammar_accel_is_static(const int* table) {\n"
           "    auto p = reinterpret_cast<unsigned long>(table);\n"
           "    auto begin = reinterpret_cast<unsigned long>(accel_pool);\n"
           "    return p >= begin && p < begin + sizeof accel_pool;\n}\n";

    std::ofstream hdr(argv[3]);
    hdr << "// Generated by tools/grammar/gramgen from tools/grammar/grammar.txt; do not edit\n"
           "// Nonterminal numbers of the grammar.\n"
           "#pragma once\n\nnamespace zv::sym {\n\nenum : int {\n";
    for (size_t d = 0; d < rules.size(); ++d)
        hdr << "    " << rules[d].name << " = " << 256 + d << ",\n";
    hdr << "};\n\ninline constexpr int kCount = " << rules.size() << ";\n\n}  // namespace zv::sym\n\n"
           "namespace zv {\n\n"
           "// Whether an accelerator table is one of those made with the grammar (never freed).\n"
           "bool grammar_accel_is_static(const int* table);\n\n"
           "}  // namespace zv\n";
    return 0;
}
