// The future-feature scan: the leading imports from __future__ of a module, checked
// against the known features, with the code flags they switch on.
#include <cstdio>
#include <cstring>

#include "zelvan.h"
#include "zv_ast.h"
#include "zv_parser.h"
#include "tokenizer.hpp"

namespace {

// Scans the start of a parsed module for imports from __future__, turns the features they name
// into flag bits and records the line of the last such import. ZvFuture_FromAST allocates the
// result and passes it to future_parse, which walks the statements and has future_check_features
// test the names. On an error both return 0 with an exception set, and the entry point frees the
// result. The interned name is created on the first scan and must exist before module names are
// compared with it.
ZvObject* future_name = nullptr;   // interned once, kept for the process

void syntax_error_at(const char* message, const char* filename, int lineno) {
    ZvErr_SetString(ZvExc_SyntaxError, message);
    ZvErr_SyntaxLocation(filename, lineno);
}

int future_check_features(ZvFutureInfo* ff, ZvAstStmt* s, const char* filename) {
    // Features that are always on are still accepted by name.
    static constexpr const char* kSilent[] = {"nested_scopes", "generators",    "division",        "absolute_import",
                                              "with_statement", "print_function", "unicode_literals"};
    asdl_seq* names = s->v.ImportFrom.names;
    for (int i = 0; i < asdl_seq_LEN(names); ++i) {
        auto* name = static_cast<ZvAstAlias*>(asdl_seq_GET(names, i));
        const char* feature = _ZvUnicode_AsString(name->name);
        if (!feature) return 0;
        bool known = false;
        for (const char* f : kSilent)
            if (std::strcmp(feature, f) == 0) known = true;
        // A feature that is always on needs no flag, so it leaves ff->features unchanged.
        if (known) continue;
        if (std::strcmp(feature, "legacy_not_equal") == 0) {
            ff->features |= CODE_FUTURE_LEGACY_NOT_EQUAL;
        } else if (std::strcmp(feature, "braces") == 0) {
            syntax_error_at("not a chance", filename, s->lineno);
            return 0;
        } else {
            char buf[160];
            // The name is cut to 100 bytes to fit the buffer: 15 + 100 + 15 and the terminator
            // make 131 of 160.
            std::snprintf(buf, sizeof buf, "future feature %.*s is not defined",
                          static_cast<int>(zv::utf8_prefix(feature, 100)), feature);
            syntax_error_at(buf, filename, s->lineno);
            return 0;
        }
    }
    return 1;
}

int future_parse(ZvFutureInfo* ff, ZvAstMod* mod, const char* filename) {
    if (!future_name) {
        future_name = ZvUnicode_InternFromString("__future__");
        if (!future_name) return 0;
    }
    // Other kinds of tree succeed with no features set.
    if (mod->kind != Module_kind && mod->kind != Interactive_kind) return 1;
    asdl_seq* body = mod->kind == Module_kind ? mod->v.Module.body : mod->v.Interactive.body;
    bool done = false, docstring = false;
    int prev_line = 0;
    for (int i = 0; i < asdl_seq_LEN(body); ++i) {
        auto* s = static_cast<ZvAstStmt*>(asdl_seq_GET(body, i));
        // Statements sharing the line of the one that ended the run are still looked at.
        if (done && s->lineno > prev_line) return 1;
        prev_line = s->lineno;
        if (s->kind == ImportFrom_kind) {
            // Names are interned, so the module name compares by identity.
            if (s->v.ImportFrom.module == future_name) {
                // In "x = 1; from __future__ import division" the assignment ends the run, but the
                // import shares its line and is reported here.
                if (done) {
                    syntax_error_at("from __future__ imports must occur at the beginning of the file", filename,
                                    s->lineno);
                    return 0;
                }
                if (!future_check_features(ff, s, filename)) return 0;
                ff->last_line = s->lineno;
            } else {
                done = true;
            }
        } else if (s->kind == Expr_kind && !docstring) {
            // Only the first string expression counts as the docstring; a second one ends the run.
            if (s->v.Expr.value->kind == Str_kind) docstring = true;
            else done = true;
        } else {
            done = true;
        }
    }
    return 1;
}

}  // namespace

extern "C" ZV_API ZvFutureInfo* ZvFuture_FromAST(ZvAstMod* mod, const char* filename) {
    auto* ff = static_cast<ZvFutureInfo*>(ZvObject_Malloc(sizeof(ZvFutureInfo)));
    if (!ff) return reinterpret_cast<ZvFutureInfo*>(ZvErr_NoMemory());
    ff->features = 0;
    // Stays -1 when no future import is found.
    ff->last_line = -1;
    if (!future_parse(ff, mod, filename)) {
        ZvObject_Free(ff);
        return nullptr;
    }
    return ff;
}
