// Times the front end on a generated 10,000-line module: tokenizing alone, tokenizing with
// parsing into a parse tree, building the AST from that tree, and compiling the AST to code.
// Prints the best of several runs in lines per second.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>

#include "zelvan.h"
#include "zv_parser.h"
#include "zv_ast.h"
#include "zv_compile.h"

namespace zv {
// Declared by hand here, so the signature must be kept in step with the definition.
const char* exceptions_bootstrap();
}

namespace {

double now_s() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec + ts.tv_nsec / 1e9;
}

// Ten lines per block, a thousand blocks: definitions, classes, loops, calls, literals.
std::string make_module(int blocks) {
    std::string s;
    char buf[512];
    for (int i = 0; i < blocks; ++i) {
        // All eleven conversions take i, so a new one needs another argument. Block 10 gets names
        // such as func_10, the literal 10.5 and the hex literal 0xa; %% comes out as a single
        // percent sign. snprintf cuts the text at 511 characters, so a longer template needs a
        // larger buf.
        std::snprintf(buf, sizeof buf,
                      "def func_%d(a, b=%d, *args, key=None, **kw):\n"
                      "    total = a + b * %d - (args[0] if args else 0)\n"
                      "    for item in range(%d):\n"
                      "        if item %% 3 == 0 and not key:\n"
                      "            total += item ** 2 // 7\n"
                      "    return [x for x in (total, b, 'text %d') if x]\n"
                      "class Klass_%d(object):\n"
                      "    value = {'k': %d.5, 'j': 0x%x, 'l': [1, 2, 3]}\n"
                      "    def method(self): return self.value['k'] < %d <= 99\n"
                      "result_%d = func_%d(1, 2, 3, key=\"str\")  # comment\n",
                      i, i, i, i, i, i, i, i, i, i, i);
        s += buf;
    }
    return s;
}

}  // namespace

int main() {
    ZvInterpreterState* interp = ZvInterpreterState_New();
    ZvThreadState_Swap(ZvThreadState_New(interp));
    _ZvUnicodeUCS2_Init();
    (void)zv::exceptions_bootstrap();
    const int lines = 10000;
    // 10,000 / 10 gives 1000 blocks. The rates printed at the end divide by lines, so the template
    // must keep exactly ten lines per block.
    std::string src = make_module(lines / 10);
    const int runs = 7;
    double best_tok = 1e9, best_parse = 1e9, best_ast = 1e9, best_compile = 1e9;
    for (int r = 0; r < runs; ++r) {
        double t0 = now_s();
        // The tokens of this pass are only counted, without the end marker. Creating and freeing
        // the tokenizer fall inside the measured time.
        ZvTokenizerState* tok = ZvTokenizer_FromUTF8(src.c_str());
        char *a, *b;
        long count = 0;
        while (ZvTokenizer_Get(tok, &a, &b) != ENDMARKER) ++count;
        ZvTokenizer_Free(tok);
        double t1 = now_s();
        ZvParseErrorInfo err;
        // Parsing starts from the source text again and so repeats the tokenizing. Subtract the
        // first figure from this one to estimate the parser's own share.
        ZvNode* tree = ZvParser_ParseString(src.c_str(), &_ZvParser_Grammar, 257, &err);
        double t2 = now_s();
        if (!tree) {
            std::fprintf(stderr, "parse failed: status %d at line %d\n", err.error, err.line);
            return 1;
        }
        // Creating the arena counts towards the AST time. The compiler gets both mod and this
        // arena, so the arena must outlive the ZvAST_Compile() call.
        ZvArena* arena = ZvArena_New();
        ZvAstMod* mod = ZvAST_FromNode(tree, nullptr, "<bench>", arena);
        double t3 = now_s();
        if (!mod) {
            std::fprintf(stderr, "AST build failed\n");
            return 1;
        }
        // A fresh reading keeps the check above out of the compile time.
        double t4 = now_s();
        ZvCodeInstance* code = ZvAST_Compile(mod, "<bench>", nullptr, arena);
        double t5 = now_s();
        if (!code) {
            std::fprintf(stderr, "compile failed\n");
            return 1;
        }
        // The code object is reference counted and is released separately from the arena. None of
        // the releases from here on is timed.
        Zv_DECREF(reinterpret_cast<ZvObject*>(code));
        if (t5 - t4 < best_compile) best_compile = t5 - t4;
        ZvArena_Free(arena);
        ZvNode_Free(tree);
        if (t3 - t2 < best_ast) best_ast = t3 - t2;
        if (t1 - t0 < best_tok) best_tok = t1 - t0;
        if (t2 - t1 < best_parse) best_parse = t2 - t1;
        // The source is the same in every run, so the token count is printed once.
        if (r == 0) std::printf("%d lines, %ld tokens\n", lines, count);
    }
    std::printf("tokenize:          %8.2f ms  %10.0f lines/s\n", best_tok * 1e3, lines / best_tok);
    std::printf("tokenize + parse:  %8.2f ms  %10.0f lines/s\n", best_parse * 1e3, lines / best_parse);
    std::printf("AST from the tree: %8.2f ms  %10.0f lines/s\n", best_ast * 1e3, lines / best_ast);
    std::printf("code from the AST: %8.2f ms  %10.0f lines/s\n", best_compile * 1e3, lines / best_compile);
    return 0;
}
