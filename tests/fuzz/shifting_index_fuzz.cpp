// Fuzz target over subscripts whose indices run code: the input is read as a small
// program of subscript, slice and method statements on one sequence, some of whose
// indices, bounds, steps and values are objects whose __index__ empties, grows or
// shrinks that sequence first. The program is built as text, compiled with compile()
// and run; every exception it raises is fine, a crash or a sanitizer report is not.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "script_runtime.hpp"
#include "zelvan.h"

extern "C" ZvObject* ZvInit_array(void);

namespace {

const char kHarness[] =
    "import array\n"
    "class Shifting:\n"
    "    def __init__(self, c, value, how):\n"
    "        self.c, self.value, self.how = c, value, how\n"
    "    def __index__(self):\n"
    "        c = self.c\n"
    "        try:\n"
    "            if self.how == 0:\n"
    "                del c[:]\n"
    "            elif self.how == 1 and len(c) < 5000:\n"
    "                c.extend(c[:1] * 64)\n"
    "            elif self.how == 2:\n"
    "                del c[len(c) // 2:]\n"
    "        except Exception:\n"
    "            pass\n"
    "        return self.value\n"
    "    __int__ = __index__\n"
    "    def __float__(self):\n"
    "        return float(self.__index__())\n"
    "def run(source):\n"
    "    code = compile(source, '<fuzz>', 'exec')\n"
    "    exec(code, {'array': array, 'S': Shifting})\n";

const char* const kContainers[] = {
    "list(range(%d))",         "bytearray(b'x' * %d)",          "array.array('i', range(%d))",
    "array.array('d', range(%d))", "array.array('B', b'y' * %d)", "memoryview(bytearray(%d))",
    "'z' * %d",                "tuple(range(%d))",
};

// The statements; A, B and C stand for index expressions, V for a stored value.
const char* const kStatements[] = {
    "c[A]",           "c[A] = V",         "del c[A]",          "c[A:B]",
    "c[A:B:C]",       "c[A:B] = c[:B]",   "c[A:B:C] = c[:B]",  "del c[A:B]",
    "del c[A:B:C]",   "c.insert(A, V)",   "c.pop(A)",          "c[A::C]",
    "c[::C] = c[::C]", "c.index(c[0], A, B)", "c.count(c[0])",  "c[A] = c[B]",
};

// Appends to out (of room cap, NUL-terminated) the expression that byte b stands for:
// a plain int, or a Shifting whose value and way of changing the sequence b chooses.
void append_index(char* out, size_t cap, uint8_t b, bool value) {
    char piece[48];
    int v = value ? b % 200 : static_cast<int>(b % 48) - 16;
    if (b < 128)
        std::snprintf(piece, sizeof piece, "%d", v);
    else
        std::snprintf(piece, sizeof piece, "S(c, %d, %d)", v, (b >> 2) % 3);
    std::strncat(out, piece, cap - std::strlen(out) - 1);
}

ZvObject* g_run = nullptr;

void start_runtime() {
    static bool started = false;
    if (started) return;
    started = true;
    g_run = zvfuzz::start_script_runtime(ZV_FUZZ_LIB_DIR, "array", ZvInit_array, kHarness, "run");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    start_runtime();
    if (size < 2) return 0;
    constexpr size_t kCap = 8192;
    static char source[kCap];
    constexpr int kContainerKinds = sizeof kContainers / sizeof kContainers[0];
    std::snprintf(source, kCap, "c = ");
    char head[64];
    std::snprintf(head, sizeof head, kContainers[data[0] % kContainerKinds], data[1] % 64);
    std::strncat(source, head, kCap - std::strlen(source) - 1);
    std::strncat(source, "\n", kCap - std::strlen(source) - 1);
    // Each statement is four bytes: which statement, then A (with V), B and C; each runs
    // in its own try, so that one failing does not end the rest.
    constexpr int kStatementKinds = sizeof kStatements / sizeof kStatements[0];
    for (size_t at = 2; at + 4 <= size && at < 2 + 4 * 48; at += 4) {
        std::strncat(source, "try:\n    ", kCap - std::strlen(source) - 1);
        for (const char* p = kStatements[data[at] % kStatementKinds]; *p; ++p) {
            if (*p == 'A' || *p == 'B' || *p == 'C' || *p == 'V') {
                size_t which = *p == 'A' ? 1 : *p == 'B' ? 2 : *p == 'C' ? 3 : 1;
                append_index(source, kCap, data[at + which], *p == 'V');
            } else {
                char one[2] = {*p, 0};
                std::strncat(source, one, kCap - std::strlen(source) - 1);
            }
        }
        std::strncat(source, "\nexcept Exception:\n    pass\n", kCap - std::strlen(source) - 1);
    }
    zvfuzz::call_harness(g_run, ZvUnicode_FromString(source));
    return 0;
}
