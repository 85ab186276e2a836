// Generates the AST records from tools/ast/nodes.txt:
//   zv_ast_nodes.h  the C records, kind tags, enumerations and constructor declarations
//   ast_nodes.cpp   the checked constructors
//   ast_meta.hpp    constexpr field tables (name, type, optional/sequence, offset) that the
//                   generic walkers (dumps, conversions) read
// Usage: astgen nodes.txt zv_ast_nodes.h ast_nodes.cpp ast_meta.hpp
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

[[noreturn]] void fail(const std::string& msg) {
    std::fprintf(stderr, "astgen: %s\n", msg.c_str());
    std::exit(1);
}

struct Field {
    std::string type;
    std::string name;
    bool opt = false;
    bool seq = false;
};

struct Kind {
    std::string name;
    std::vector<Field> fields;
};

struct Def {
    std::string name;    // nodes.txt name: stmt
    std::string cname;   // ZvAstStmt
    enum { Sum, Product, Enum } form = Sum;
    std::vector<Kind> kinds;         // sum kinds, enum values, or the product's one group
    std::vector<Field> attributes;   // sum types with a position
};

// ---- Reading ---------------------------------------------------------------------------

std::vector<std::string> lex(const std::string& text) {
    std::vector<std::string> toks;
    size_t i = 0;
    while (i < text.size()) {
        char c = text[i];
        if (c == '#') {
            while (i < text.size() && text[i] != '\n') ++i;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') {
            size_t j = i;
            while (j < text.size() && (std::isalnum(static_cast<unsigned char>(text[j])) || text[j] == '_')) ++j;
            toks.push_back(text.substr(i, j - i));
            i = j;
        } else if (std::string("=|(),?*").find(c) != std::string::npos) {
            toks.push_back(std::string(1, c));
            ++i;
        } else {
            fail(std::string("unexpected character '") + c + "'");
        }
    }
    return toks;
}

struct Reader {
    std::vector<std::string> t;
    size_t pos = 0;
    bool at(const std::string& s) const { return pos < t.size() && t[pos] == s; }
    std::string next() {
        if (pos >= t.size()) fail("unexpected end of input");
        return t[pos++];
    }
    void expect(const std::string& s) {
        if (next() != s) fail("expected " + s + " near token " + std::to_string(pos));
    }
    std::vector<Field> fields() {
        std::vector<Field> out;
        expect("(");
        for (;;) {
            Field f;
            f.type = next();
            if (at("?")) { f.opt = true; ++pos; }
            else if (at("*")) { f.seq = true; ++pos; }
            f.name = next();
            out.push_back(f);
            if (at(")")) { ++pos; break; }
            expect(",");
        }
        return out;
    }
    // True when the next tokens start a new definition ("name as").
    bool at_definition() const { return pos + 1 < t.size() && t[pos + 1] == "as"; }
};

std::vector<Def> read_defs(const std::string& text) {
    Reader r{lex(text)};
    std::vector<Def> defs;
    while (r.pos < r.t.size()) {
        Def d;
        d.name = r.next();
        r.expect("as");
        d.cname = r.next();
        r.expect("=");
        if (r.at("(")) {
            d.form = Def::Product;
            d.kinds.push_back(Kind{d.name, r.fields()});
        } else {
            bool any_fields = false;
            for (;;) {
                Kind k;
                k.name = r.next();
                if (r.at("(")) {
                    k.fields = r.fields();
                    any_fields = true;
                }
                d.kinds.push_back(k);
                if (r.at("|")) { ++r.pos; continue; }
                break;
            }
            if (r.at("attributes")) {
                ++r.pos;
                d.attributes = r.fields();
            }
            d.form = (!any_fields && d.attributes.empty()) ? Def::Enum : Def::Sum;
        }
        defs.push_back(d);
        if (r.pos < r.t.size() && !r.at_definition()) fail("junk after " + d.name);
    }
    return defs;
}

// ---- Types -----------------------------------------------------------------------------

std::map<std::string, const Def*> by_name;
const std::set<std::string> kObjectTypes = {"identifier", "string", "object"};

bool is_enum(const std::string& type) {
    auto it = by_name.find(type);
    return it != by_name.end() && it->second->form == Def::Enum;
}

std::string c_type(const Field& f) {
    if (f.seq) return f.type == "cmpop" ? "asdl_int_seq *" : "asdl_seq *";
    if (kObjectTypes.count(f.type)) return "ZvObject *";
    if (f.type == "int") return "int ";
    auto it = by_name.find(f.type);
    if (it == by_name.end()) fail("unknown field type " + f.type);
    if (it->second->form == Def::Enum) return it->second->cname + " ";
    return it->second->cname + " *";
}

bool required(const Field& f) { return !f.opt && !f.seq && f.type != "int"; }

std::string meta_type(const std::string& type) {
    if (type == "int") return "T::Int";
    if (type == "operator") return "T::Operator";
    return "T::" + type;
}

// ---- Writing ---------------------------------------------------------------------------

const char* kBanner = "Generated by tools/ast/astgen.cpp from tools/ast/nodes.txt; do not edit";

std::string params(const Def& d, const Kind& k) {
    std::string s;
    for (const Field& f : k.fields) s += c_type(f) + f.name + ", ";
    for (const Field& f : d.attributes) s += c_type(f) + f.name + ", ";
    return s + "ZvArena *arena";
}

std::string ctor_name(const Kind& k) { return "_Zv_" + k.name; }

void write_header(std::ostream& o, const std::vector<Def>& defs) {
    o << "/* " << kBanner << ". */\n";
    o << "#ifndef ZV_AST_NODES_H\n#define ZV_AST_NODES_H\n\n";
    for (const Def& d : defs)
        if (d.form != Def::Enum) o << "typedef struct " << d.cname << " " << d.cname << ";\n";
    o << "\n";
    for (const Def& d : defs) {
        if (d.form != Def::Enum) continue;
        o << "typedef enum " << d.cname << " {\n";
        for (size_t i = 0; i < d.kinds.size(); ++i)
            o << "    " << d.kinds[i].name << " = " << i + 1 << (i + 1 < d.kinds.size() ? "," : "") << "\n";
        o << "} " << d.cname << ";\n\n";
    }
    for (const Def& d : defs) {
        if (d.form == Def::Sum) {
            o << "typedef enum " << d.cname << "Kind {\n";
            for (size_t i = 0; i < d.kinds.size(); ++i)
                o << "    " << d.kinds[i].name << "_kind = " << i + 1 << (i + 1 < d.kinds.size() ? "," : "") << "\n";
            o << "} " << d.cname << "Kind;\n\n";
            o << "struct " << d.cname << " {\n    " << d.cname << "Kind kind;\n    union {\n";
            for (const Kind& k : d.kinds) {
                if (k.fields.empty()) continue;
                o << "        struct {\n";
                for (const Field& f : k.fields) o << "            " << c_type(f) << f.name << ";\n";
                o << "        } " << k.name << ";\n";
            }
            o << "    } v;\n";
            for (const Field& f : d.attributes) o << "    " << c_type(f) << f.name << ";\n";
            o << "};\n\n";
        } else if (d.form == Def::Product) {
            o << "struct " << d.cname << " {\n";
            for (const Field& f : d.kinds[0].fields) o << "    " << c_type(f) << f.name << ";\n";
            o << "};\n\n";
        }
    }
    o << "/* Constructors: the fields in order, the position where the record has one, then the\n"
         " * arena. NULL with ValueError \"field X is required for Y\" or with MemoryError. */\n";
    for (const Def& d : defs) {
        if (d.form == Def::Enum) continue;
        for (const Kind& k : d.kinds)
            o << "ZV_API " << d.cname << " *" << ctor_name(k) << "(" << params(d, k) << ");\n";
    }
    o << "\n#endif /* ZV_AST_NODES_H */\n";
}

void write_source(std::ostream& o, const std::vector<Def>& defs) {
    o << "// " << kBanner << ".\n";
    o << "#include \"zelvan.h\"\n#include \"zv_ast.h\"\n\nnamespace {\n\n";
    o << "[[gnu::cold]] void *missing(const char *message) {\n"
         "    ZvErr_SetString(ZvExc_ValueError, message);\n    return nullptr;\n}\n\n";
    o << "}  // namespace\n\nextern \"C\" {\n\n";
    for (const Def& d : defs) {
        if (d.form == Def::Enum) continue;
        for (const Kind& k : d.kinds) {
            o << "ZV_API " << d.cname << " *" << ctor_name(k) << "(" << params(d, k) << ") {\n";
            for (const Field& f : k.fields) {
                if (!required(f)) continue;
                o << "    if (!" << f.name << ")\n        return static_cast<" << d.cname
                  << " *>(missing(\"field " << f.name << " is required for " << k.name << "\"));\n";
            }
            o << "    auto *p = static_cast<" << d.cname << " *>(ZvArena_Malloc(arena, sizeof(" << d.cname
              << ")));\n    if (!p) return nullptr;\n";
            if (d.form == Def::Sum) {
                o << "    p->kind = " << k.name << "_kind;\n";
                for (const Field& f : k.fields) o << "    p->v." << k.name << "." << f.name << " = " << f.name << ";\n";
                for (const Field& f : d.attributes) o << "    p->" << f.name << " = " << f.name << ";\n";
            } else {
                for (const Field& f : k.fields) o << "    p->" << f.name << " = " << f.name << ";\n";
            }
            o << "    return p;\n}\n\n";
        }
    }
    o << "}  // extern \"C\"\n";
}

void write_meta(std::ostream& o, const std::vector<Def>& defs) {
    o << "// " << kBanner << ".\n";
    o << "// Field tables of the AST records: for each type its kinds, for each kind its fields with\n"
         "// their type, whether they are optional or sequences, and their offset in the record.\n";
    o << "#pragma once\n\n#include <cstddef>\n\n#include \"zv_ast.h\"\n\nnamespace zv::astmeta {\n\n";
    o << "enum class T : unsigned char {\n";
    for (const Def& d : defs) o << "    " << (d.name == "operator" ? "Operator" : d.name) << ",\n";
    o << "    identifier,\n    string,\n    object,\n    Int,\n};\n\n";
    o << "struct Field {\n    const char *name;\n    T type;\n    bool optional;\n    bool sequence;\n"
         "    std::size_t offset;\n};\n\n";
    o << "struct Kind {\n    const char *name;\n    const Field *fields;\n    int field_count;\n};\n\n";
    o << "struct Type {\n    const char *name;\n    bool is_sum;\n    bool is_enum;\n"
         "    bool has_position;\n    const Kind *kinds;   // indexed by kind - 1 (sum), or the one group\n"
         "    int kind_count;\n    const char *const *values;   // enumerations: names by value - 1\n"
         "    std::size_t lineno_offset;\n    std::size_t col_offset_offset;\n};\n\n";
    for (const Def& d : defs) {
        if (d.form == Def::Enum) {
            o << "inline constexpr const char *" << d.name << "_values[] = {";
            for (size_t i = 0; i < d.kinds.size(); ++i) o << (i ? ", " : "") << "\"" << d.kinds[i].name << "\"";
            o << "};\n";
            continue;
        }
        for (const Kind& k : d.kinds) {
            if (k.fields.empty()) continue;
            o << "inline constexpr Field " << d.name << "_" << k.name << "_fields[] = {\n";
            for (const Field& f : k.fields) {
                std::string member = d.form == Def::Sum ? "v." + k.name + "." + f.name : f.name;
                bool opt = f.opt || (d.name == "arguments" && f.name == "kw_defaults");
                o << "    {\"" << f.name << "\", " << meta_type(f.type) << ", " << (opt ? "true" : "false")
                  << ", " << (f.seq ? "true" : "false") << ", offsetof(" << d.cname << ", " << member << ")},\n";
            }
            o << "};\n";
        }
        o << "inline constexpr Kind " << d.name << "_kinds[] = {\n";
        for (const Kind& k : d.kinds) {
            if (k.fields.empty())
                o << "    {\"" << k.name << "\", nullptr, 0},\n";
            else
                o << "    {\"" << k.name << "\", " << d.name << "_" << k.name << "_fields, " << k.fields.size() << "},\n";
        }
        o << "};\n";
    }
    o << "\ninline constexpr Type types[] = {\n";
    for (const Def& d : defs) {
        bool pos = !d.attributes.empty();
        o << "    {\"" << d.name << "\", " << (d.form == Def::Sum ? "true" : "false") << ", "
          << (d.form == Def::Enum ? "true" : "false") << ", " << (pos ? "true" : "false") << ", ";
        if (d.form == Def::Enum)
            o << "nullptr, " << d.kinds.size() << ", " << d.name << "_values, 0, 0},\n";
        else
            o << d.name << "_kinds, " << d.kinds.size() << ", nullptr, "
              << (pos ? "offsetof(" + d.cname + ", lineno)" : "0") << ", "
              << (pos ? "offsetof(" + d.cname + ", col_offset)" : "0") << "},\n";
    }
    // The built-in field types close the table, so that type_of is defined for every T.
    for (const char* b : {"identifier", "string", "object", "int"})
        o << "    {\"" << b << "\", false, false, false, nullptr, 0, nullptr, 0, 0},\n";
    o << "};\nstatic_assert(sizeof(types) / sizeof(types[0]) == static_cast<int>(T::Int) + 1);\n";
    o << "\ninline constexpr const Type &type_of(T t) { return types[static_cast<int>(t)]; }\n\n";
    o << "}  // namespace zv::astmeta\n";
}

void write_if_changed(const std::string& path, const std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (in) {
        std::stringstream old;
        old << in.rdbuf();
        if (old.str() == text) return;
    }
    std::ofstream out(path, std::ios::binary);
    if (!out) fail("cannot write " + path);
    out << text;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) fail("usage: astgen nodes.txt zv_ast_nodes.h ast_nodes.cpp ast_meta.hpp");
    std::ifstream in(argv[1]);
    if (!in) fail(std::string("cannot read ") + argv[1]);
    std::stringstream ss;
    ss << in.rdbuf();
    std::vector<Def> defs = read_defs(ss.str());
    for (const Def& d : defs) {
        if (by_name.count(d.name)) fail("defined twice: " + d.name);
        by_name[d.name] = &d;
    }
    std::set<std::string> kinds;
    for (const Def& d : defs)
        for (const Kind& k : d.kinds) {
            if (d.form != Def::Enum && !kinds.insert(k.name).second) fail("kind named twice: " + k.name);
            for (const Field& f : k.fields) (void)c_type(f);
        }
    std::ostringstream h, c, m;
    write_header(h, defs);
    write_source(c, defs);
    write_meta(m, defs);
    write_if_changed(argv[2], h.str());
    write_if_changed(argv[3], c.str());
    write_if_changed(argv[4], m.str());
    return 0;
}
