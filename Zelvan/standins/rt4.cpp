// Weak stand-ins for what the import system calls in areas that have not landed yet; each
// real definition replaces its stand-in at link time.
#include <pthread.h>

#include <cstring>

#include "zelvan.h"
#include "zv_ast.h"

#define ZV_WEAK extern "C" __attribute__((weak))

namespace {

ZvObject* not_built(const char* name) {
    ZvErr_Format(ZvExc_ImportError, "No module named %.200s", name);
    return nullptr;
}

}  // namespace

// Built-in modules whose owners have not landed them: importing one fails as a missing
// module would.
ZV_WEAK ZvObject* ZvInit__kro(void) { return not_built("_kro"); }
ZV_WEAK ZvObject* ZvInit_zipimport(void) { return not_built("zipimport"); }
ZV_WEAK ZvObject* ZvInit__symtable(void) { return not_built("_symtable"); }
ZV_WEAK ZvObject* ZvInit__ast(void) { return not_built("_ast"); }

// Running programs: parse a stream into an AST; a parse failure is a plain SyntaxError.
ZV_WEAK ZvAstMod* ZvParser_ASTFromFile(FILE* fp, const char* filename, const char* enc, int start,
                                       const char* ps1, const char* ps2, ZvCompileFlags* flags, int* errcode,
                                       ZvArena* arena) {
    ZvParseErrorInfo err;
    int pflags = 0;
    ZvNode* n = ZvParser_ParseFileFlagsEx(fp, filename, enc, &_ZvParser_Grammar, start, ps1, ps2, &err, &pflags);
    if (!n) {
        if (errcode) *errcode = err.error;
        if (!ZvErr_Occurred())
            ZvErr_Format(ZvExc_SyntaxError, "invalid syntax (%s, line %d)", filename, err.line);
        if (err.text) ZvObject_Free(err.text);
        return nullptr;
    }
    ZvAstMod* mod = ZvAST_FromNode(n, flags, filename, arena);
    ZvNode_Free(n);
    return mod;
}
