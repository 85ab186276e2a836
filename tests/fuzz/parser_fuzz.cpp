// Fuzz target over the front end and the AST builder: the first byte picks the start symbol, string or stream
// input and the driver flags; the rest is the source. Every outcome is fine except a
// crash, a sanitizer report or an error left set after a successful parse.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bare_runtime.hpp"
#include "zelvan.h"
#include "zv_parser.h"
#include "zv_ast.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvfuzz::start_bare_runtime();
    if (size == 0) return 0;
    const unsigned mode = data[0];
    std::string src(reinterpret_cast<const char*>(data + 1), size - 1);
    const int starts[] = {256, 257, 258, 257};
    const int start = starts[mode & 3];
    int flags = 0;
    if (mode & 0x08) flags |= PARSE_FLAG_UTF8_INPUT;
    if (mode & 0x10) flags |= PARSE_FLAG_LEGACY_NOT_EQUAL;
    if (mode & 0x20) flags |= PARSE_FLAG_NO_IMPLIED_DEDENT;

    ZvParseErrorInfo err;
    ZvNode* tree;
    if (mode & 0x04) {
        FILE* fp = fmemopen(src.data(), src.size(), "r");
        if (!fp) return 0;
        tree = ZvParser_ParseFileFlagsEx(fp, (mode & 0x40) ? "fuzz.zv" : nullptr, nullptr,
                                         &_ZvParser_Grammar, start, nullptr, nullptr, &err,
                                         &flags);
        std::fclose(fp);
    } else {
        src = src.c_str();   // the string form ends at the first NUL
        tree = ZvParser_ParseStringFlagsFilenameEx(src.c_str(), "fuzz", &_ZvParser_Grammar,
                                                   start, &err, &flags);
    }
    if (tree) {
        // Every tree the parser accepts must build into an AST or fail with an exception.
        ZvArena* arena = ZvArena_New();
        ZvAstMod* mod = ZvAST_FromNode(tree, nullptr, "fuzz", arena);
        if (!mod && !ZvErr_Occurred()) std::abort();
        if (mod) {
            ZvFutureInfo* ff = ZvFuture_FromAST(mod, "fuzz");
            if (!ff && !ZvErr_Occurred()) std::abort();
            if (ff) ZvObject_Free(ff);
        }
        ZvErr_Clear();
        ZvArena_Free(arena);
        ZvNode_Free(tree);
    }
    if (err.text) ZvObject_Free(err.text);
    ZvErr_Clear();
    return 0;
}
