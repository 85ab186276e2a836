// The _symtable module: the symbol tables the compiler builds for source text, as the dict
// of their entries, and the constants that decode the entries' flags.
#include <cstring>

#include "zelvan.h"
#include "zv_ast.h"
#include "zv_symtable.h"

namespace {

// These values are passed to Zv_SymtableString as its start argument, so they must match the start
// symbols that call accepts. The mode word picks one: "eval" gives 258, for instance.
constexpr int kSingleInput = 256;
constexpr int kFileInput = 257;
constexpr int kEvalInput = 258;

ZvObject* symtable_symtable(ZvObject*, ZvObject* args) {
    char* str;
    char* filename;
    char* startstr;
    if (!ZvArg_ParseTuple(args, "sss:symtable", &str, &filename, &startstr)) return nullptr;
    int start;
    if (std::strcmp(startstr, "exec") == 0) {
        start = kFileInput;
    } else if (std::strcmp(startstr, "eval") == 0) {
        start = kEvalInput;
    } else if (std::strcmp(startstr, "single") == 0) {
        start = kSingleInput;
    } else {
        ZvErr_SetString(ZvExc_ValueError, "symtable() arg 3 must be 'exec' or 'eval' or 'single'");
        return nullptr;
    }
    ZvSymtable* st = Zv_SymtableString(str, filename, start);
    if (!st) return nullptr;
    ZvObject* t = st->st_blocks;
    // The result needs its own reference before ZvSymtable_Free runs, so that the dict outlives
    // the table it came from.
    Zv_INCREF(t);
    // st_future is freed separately and first, because its pointer can't be read once st itself is
    // gone.
    ZvMem_Free(st->st_future);
    ZvSymtable_Free(st);
    return t;
}

ZvMethodEntry symtable_methods[] = {
    {"symtable", symtable_symtable, METH_POSITIONAL,
     "Return symbol and scope dictionaries used internally by compiler."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef symtable_module = {
    ZvModuleDefHead_INIT, "_symtable", nullptr, -1, symtable_methods, nullptr, nullptr, nullptr, nullptr,
};

struct Constant {
    const char* name;
    long value;
};

// Each value comes straight from the header constant of the same name, so Python code decodes
// flags with the numbers this build was compiled with.
constexpr Constant kConstants[] = {
    {"USE", USE},
    {"DEF_GLOBAL", DEF_GLOBAL},
    {"DEF_LOCAL", DEF_LOCAL},
    {"DEF_PARAM", DEF_PARAM},
    {"DEF_STAR", DEF_STAR},
    {"DEF_DOUBLESTAR", DEF_DOUBLESTAR},
    {"DEF_INTUPLE", DEF_INTUPLE},
    {"DEF_FREE", DEF_FREE},
    {"DEF_FREE_GLOBAL", DEF_FREE_GLOBAL},
    {"DEF_FREE_CLASS", DEF_FREE_CLASS},
    {"DEF_IMPORT", DEF_IMPORT},
    {"DEF_BOUND", DEF_BOUND},
    {"TYPE_FUNCTION", TYPE_FUNCTION},
    {"TYPE_CLASS", TYPE_CLASS},
    {"TYPE_MODULE", TYPE_MODULE},
    {"OPT_IMPORT_STAR", OPT_IMPORT_STAR},
    {"OPT_TOPLEVEL", OPT_TOPLEVEL},
    {"LOCAL", LOCAL},
    {"GLOBAL_EXPLICIT", GLOBAL_EXPLICIT},
    {"GLOBAL_IMPLICIT", GLOBAL_IMPLICIT},
    {"FREE", FREE},
    {"CELL", CELL},
    {"SCOPE_OFF", SCOPE_OFF},
    {"SCOPE_MASK", SCOPE_MASK},
};
// The build stops if the header's value moves away from 2054, so a change to the published number
// can't slip in unnoticed.
static_assert(DEF_BOUND == 2054);

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__symtable(void) {
    ZvObject* m = ZvModule_Create2(&symtable_module, ZV_API_VERSION);
    if (!m) return nullptr;
    // Single results are not checked here. A failed call leaves its exception set, and the one
    // test after the loop turns that into a failed import.
    for (const Constant& c : kConstants) ZvModule_AddIntConstant(m, c.name, c.value);
    if (ZvErr_Occurred()) {
        Zv_DECREF(m);
        return nullptr;
    }
    return m;
}
