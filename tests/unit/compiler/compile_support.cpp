// Source text to symbol tables, code objects, disassembly and runs, for the compiler tests.
#include "compiler/compile_support.hpp"

#include "compiler/ast_support.hpp"
#include "opcode.hpp"
#include "support/runtime.hpp"
#include "zv_ast.h"
#include "zv_compile.h"
#include "zv_parser.h"

namespace zvtest {

namespace {

// Never returns with an exception pending: a failing repr is cleared and shown as a fixed text.
std::string repr_of(ZvObject* o) {
    ZvObject* r = ZvObject_Repr(o);
    if (!r) {
        ZvErr_Clear();
        return "<repr failed>";
    }
    std::string s = text_of(r);
    Zv_DECREF(r);
    return s;
}

// Parses and builds; calls f(mod, arena) and returns its result.
template <class F>
auto with_ast(const std::string& src, int start, std::string* error, F f) -> decltype(f(nullptr, nullptr)) {
    // The result type of f must be pointer-like, as a null value stands for failure both in the
    // early return and in the test of out below.
    ZvParseErrorInfo err;
    int flags = 0;
    ZvNode* tree = ZvParser_ParseStringFlagsFilenameEx(src.c_str(), "<test>", &_ZvParser_Grammar, start, &err,
                                                       &flags);
    if (!tree) {
        if (err.text) ZvObject_Free(err.text);
        ZvErr_Clear();
        *error = "PARSE " + std::to_string(err.error);
        return {};
    }
    ZvArena* arena = ZvArena_New();
    ZvAstMod* mod = ZvAST_FromNode(tree, nullptr, "<test>", arena);
    ZvNode_Free(tree);
    // When the build fails, f is not called and out stays null, so errors of the builder and
    // errors of f are both picked up by the single take_error below.
    decltype(f(nullptr, nullptr)) out{};
    if (mod)
        out = f(mod, arena);
    if (!out) *error = take_error();
    // The arena is freed after f has run, so what f returns must not point into the AST.
    ZvArena_Free(arena);
    return out;
}

// An entry is tested before its children, and children in list order, so of two blocks with the
// same name the outer or earlier one is found. The pointer is borrowed from the table.
ZvSTEntryInstance* find_in(ZvSTEntryInstance* ste, const char* block) {
    if (text_of(ste->ste_name) == block) return ste;
    for (Zv_ssize_t i = 0; i < ZvList_Size(ste->ste_children); ++i) {
        auto* found = find_in(reinterpret_cast<ZvSTEntryInstance*>(ZvList_GetItem(ste->ste_children, i)), block);
        if (found) return found;
    }
    return nullptr;
}

}  // namespace

ZvSymtable* symtable_of(const std::string& src, std::string* error) {
    return with_ast(src, 257, error,
                    [](ZvAstMod* mod, ZvArena*) { return ZvSymtable_Build(mod, "<test>", nullptr); });
}

ZvSTEntryInstance* find_block(ZvSymtable* st, const char* block) { return find_in(st->st_top, block); }

long symbol_flags(ZvSymtable* st, const char* block, const char* name) {
    ZvSTEntryInstance* ste = find_block(st, block);
    if (!ste) return -1;
    // The dict lookup gives a borrowed reference, so v is not released.
    ZvObject* v = ZvDict_GetItemString(ste->ste_symbols, name);
    return v ? ZvLong_AsLong(v) : -1;
}

long symbol_scope(ZvSymtable* st, const char* block, const char* name) {
    long f = symbol_flags(st, block, name);
    // The test for -1 must come before the shift: shifting and masking -1 would leave all the mask
    // bits set and look like a scope.
    return f < 0 ? -1 : (f >> SCOPE_OFF) & SCOPE_MASK;
}

zv::Ref compile_src(const std::string& src, std::string* error, int start) {
    ZvCodeInstance* co = with_ast(src, start, error, [](ZvAstMod* mod, ZvArena* arena) {
        return ZvAST_Compile(mod, "<test>", nullptr, arena);
    });
    // steal takes over the new reference from ZvAST_Compile. After a failure co is null and the
    // Ref is empty, which callers test.
    return zv::Ref::steal(reinterpret_cast<ZvObject*>(co));
}

std::string compile_error(const std::string& src, int start) {
    std::string error = "<none>";
    zv::Ref code = compile_src(src, &error, start);
    return code ? "<none>" : error;
}

// Decodes the byte string from the start. Opcodes below FIRST_ARG_OPCODE take one byte; the others
// take three, with a 16-bit argument stored low byte first.
std::string disasm(ZvCodeInstance* co) {
    std::string out;
    const auto* c = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(co->co_code));
    Zv_ssize_t n = ZvBytes_GET_SIZE(co->co_code);
    Zv_ssize_t ncells = ZvTuple_GET_SIZE(co->co_cellvars);
    long ext = 0;
    for (Zv_ssize_t i = 0; i < n;) {
        int op = c[i];
        const char* name = zv::opcode_name(op);
        if (!out.empty()) out += "; ";
        out += name ? name : ("?" + std::to_string(op));
        if (op < zv::FIRST_ARG_OPCODE) {
            ++i;
            continue;
        }
        // A preceding ARG_PREFIX supplies the high 16 bits. With a prefix of 2 and argument bytes
        // 01 01 the value is (2 << 16) + 257 = 131329.
        long arg = (c[i + 1] | (c[i + 2] << 8)) | (ext << 16);
        // The prefix applies to one instruction, so it is reset as soon as it has been used.
        ext = 0;
        // i moves to the next instruction before the operand is printed, and the relative jumps
        // below rely on that.
        i += 3;
        if (op == zv::ARG_PREFIX) {
            // The prefix prints as a bare name; its value appears merged into the argument of the
            // instruction that follows.
            ext = arg;
            continue;
        }
        out += " ";
        switch (op) {
            case zv::PUSH_CONST: {
                ZvObject* k = ZvTuple_GET_ITEM(co->co_consts, arg);
                // A nested code object is shown by its name, which is also the name to give
                // nested_code to look inside it.
                out += ZvCode_Check(k) ? "<code " + text_of(reinterpret_cast<ZvCodeInstance*>(k)->co_name) + ">"
                                       : repr_of(k);
                break;
            }
            case zv::SET_NAME: case zv::DEL_NAME: case zv::SET_ATTRIBUTE: case zv::DEL_ATTRIBUTE:
            case zv::SET_GLOBAL: case zv::DEL_GLOBAL: case zv::PUSH_NAME: case zv::GET_ATTRIBUTE:
            case zv::IMPORT_MODULE: case zv::IMPORT_ATTRIBUTE: case zv::PUSH_GLOBAL:
                out += text_of(ZvTuple_GET_ITEM(co->co_names, arg));
                break;
            case zv::PUSH_LOCAL: case zv::SET_LOCAL: case zv::DEL_LOCAL:
                out += text_of(ZvTuple_GET_ITEM(co->co_varnames, arg));
                break;
            case zv::PUSH_CELL: case zv::PUSH_CELL_VALUE: case zv::SET_CELL_VALUE:
                // Cell arguments count through co_cellvars first and then co_freevars. With one
                // cell variable, argument 0 is that cell and argument 1 is the first free
                // variable.
                out += text_of(arg < ncells ? ZvTuple_GET_ITEM(co->co_cellvars, arg)
                                            : ZvTuple_GET_ITEM(co->co_freevars, arg - ncells));
                break;
            default:
                // An absolute jump holds its target, a relative one the distance from the next
                // instruction. A JUMP_AHEAD at offset 7 with argument 0 therefore prints "->10".
                if (zv::opcode_info(op).jump == zv::Jump::Abs)
                    out += "->" + std::to_string(arg);
                else if (zv::opcode_info(op).jump == zv::Jump::Rel)
                    out += "->" + std::to_string(i + arg);
                else
                    out += std::to_string(arg);
        }
    }
    return out;
}

// Each code constant is compared and then searched inside before the next one is tried, so a
// deeper match in an earlier constant wins over a later sibling. The result lives as long as the
// outer code object.
ZvCodeInstance* nested_code(ZvCodeInstance* code, const char* name) {
    for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(code->co_consts); ++i) {
        ZvObject* k = ZvTuple_GET_ITEM(code->co_consts, i);
        if (!ZvCode_Check(k)) continue;
        auto* co = reinterpret_cast<ZvCodeInstance*>(k);
        if (text_of(co->co_name) == name) return co;
        if (ZvCodeInstance* inner = nested_code(co, name)) return inner;
    }
    return nullptr;
}

zv::Ref run_src(const std::string& src, std::string* error) {
    zv::Ref code = compile_src(src, error);
    if (!code) return {};
    zv::Ref globals = zv::Ref::steal(ZvDict_New());
    // Programs see the builtins module, made once for the process.
    static ZvObject* builtins = _ZvBuiltin_Init();
    // One condition covers a failed dict, a failed builtins module and a failed insert, and all
    // three report through take_error.
    if (!globals || !builtins || ZvDict_SetItemString(globals.get(), "__builtins__", builtins) < 0) {
        *error = take_error();
        return {};
    }
    // The same dict serves as globals and locals, as at module level, so names the program stores
    // can be read from it. The value of the run is dropped; only null, meaning an exception,
    // matters.
    zv::Ref result = zv::Ref::steal(
        ZvEval_EvalCode(reinterpret_cast<ZvCodeInstance*>(code.get()), globals.get(), globals.get()));
    if (!result) {
        *error = take_error();
        return {};
    }
    return globals;
}

std::string global_repr(ZvObject* globals, const char* name) {
    ZvObject* v = ZvDict_GetItemString(globals, name);
    return v ? repr_of(v) : "<absent>";
}

}  // namespace zvtest
