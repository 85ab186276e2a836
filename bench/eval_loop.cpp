// Times the evaluation loop on hand-assembled bytecode until the compiler can produce it:
// the body of loop.zv (a while loop of 30,000,000 rounds of `total += i & 7; i += 1`) as
// the code generator lays it out, in a function-style frame with fast locals. Prints the
// result and the best time of several runs in milliseconds; run it under
// `valgrind --tool=callgrind` for instruction counts.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "opcode.hpp"
#include "zelvan.h"

namespace {

// The monotonic clock is not set back when the system time is changed, so differences between two
// readings stay meaningful. A reading of 1 s and 500000000 ns gives 1500.0.
double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Bytecode buffer. An instruction takes one byte, or three when its opcode is at least
// FIRST_ARG_OPCODE: the opcode, then a 16-bit argument with the low byte first.
struct Bytes {
    std::vector<unsigned char> b;
    // Returns the offset of the opcode just written, which serves as a jump target or as the
    // position for a later patch. An argument given to an opcode below FIRST_ARG_OPCODE is
    // dropped. Argument 300 is stored as the bytes 44 and 1.
    int op(int opcode, int arg = 0) {
        int at = static_cast<int>(b.size());
        b.push_back(static_cast<unsigned char>(opcode));
        if (opcode >= zv::FIRST_ARG_OPCODE) {
            b.push_back(static_cast<unsigned char>(arg & 0xff));
            b.push_back(static_cast<unsigned char>(arg >> 8));
        }
        return at;
    }
    // Fills in the argument of a forward jump once its target is known. The offset must be that of
    // a three-byte instruction, because the two bytes after the opcode are overwritten.
    void patch(int at, int arg) {
        b[at + 1] = static_cast<unsigned char>(arg & 0xff);
        b[at + 2] = static_cast<unsigned char>(arg >> 8);
    }
};

ZvObject* names(std::initializer_list<const char*> list) {
    ZvObject* t = ZvTuple_New(static_cast<Zv_ssize_t>(list.size()));
    Zv_ssize_t i = 0;
    for (const char* n : list) ZvTuple_SET_ITEM(t, i++, ZvUnicodeUCS2_FromString(n));
    return t;
}

ZvCodeInstance* loop_code(long rounds) {
    using namespace zv;
    // Local slot numbers; their order must match the names given to varnames below.
    enum { I, TOTAL };
    // Indexes into the constants tuple, which is filled through the same names further down.
    enum { K0, KROUNDS, K7, K1 };
    Bytes c;
    c.op(PUSH_CONST, K0);
    c.op(SET_LOCAL, I);
    c.op(PUSH_CONST, K0);
    c.op(SET_LOCAL, TOTAL);
    // Emitted with argument 0 for now, as the end of the loop is not yet known.
    int setup = c.op(BEGIN_LOOP_BLOCK);
    int top = c.op(PUSH_LOCAL, I);
    c.op(PUSH_CONST, KROUNDS);
    c.op(COMPARE, ZV_CMP_LESS);
    int branch = c.op(BRANCH_IF_FALSE);
    c.op(PUSH_LOCAL, TOTAL);
    c.op(PUSH_LOCAL, I);
    c.op(PUSH_CONST, K7);
    c.op(BIN_AND);
    c.op(AUG_ADD);
    c.op(SET_LOCAL, TOTAL);
    c.op(PUSH_LOCAL, I);
    c.op(PUSH_CONST, K1);
    c.op(AUG_ADD);
    c.op(SET_LOCAL, I);
    c.op(JUMP_TO, top);
    int out = c.op(END_BLOCK);
    int end = c.op(PUSH_LOCAL, TOTAL);
    c.op(RETURN_TOP);
    // The two patches use different bases. The branch takes an absolute offset, as the backward
    // jump to top does, while the loop block takes a distance counted from the instruction after
    // it, hence the 3. With one-byte operators, out is 54 and end is 55, so the block, set up at
    // 12, gets 55 - 15 = 40.
    c.patch(branch, out);
    c.patch(setup, end - (setup + 3));

    ZvObject* code = ZvBytes_FromStringAndSize(reinterpret_cast<const char*>(c.b.data()), c.b.size());
    ZvObject* consts = ZvTuple_New(4);
    ZvTuple_SET_ITEM(consts, K0, ZvLong_FromLong(0));
    ZvTuple_SET_ITEM(consts, KROUNDS, ZvLong_FromLong(rounds));
    ZvTuple_SET_ITEM(consts, K7, ZvLong_FromLong(7));
    ZvTuple_SET_ITEM(consts, K1, ZvLong_FromLong(1));
    ZvObject* empty = ZvTuple_New(0);
    ZvObject* varnames = names({"i", "total"});
    ZvObject* file = ZvUnicodeUCS2_FromString("loop.zv");
    ZvObject* name = ZvUnicodeUCS2_FromString("main");
    ZvObject* lnotab = ZvBytes_FromStringAndSize("", 0);
    // Two locals and a stack of three: the deepest point holds total, i and the constant 7. The
    // one empty tuple serves as names and as both tuples after varnames.
    ZvCodeInstance* co = ZvCode_New(0, 0, 2, 3, CODE_FAST_LOCALS | CODE_NEW_LOCALS | CODE_NO_CELLS, code,
                                    consts, empty, varnames, empty, empty, file, name, 1, lnotab);
    Zv_DECREF(code);
    Zv_DECREF(consts);
    Zv_DECREF(empty);
    Zv_DECREF(varnames);
    Zv_DECREF(file);
    Zv_DECREF(name);
    Zv_DECREF(lnotab);
    return co;
}

}  // namespace

int main(int argc, char** argv) {
    ZvInterpreterState* interp = ZvInterpreterState_New();
    ZvThreadState_Swap(ZvThreadState_New(interp));
    _ZvLong_Init();
    _ZvUnicodeUCS2_Init();
    long rounds = argc > 1 ? std::atol(argv[1]) : 30000000;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    ZvCodeInstance* co = loop_code(rounds);
    ZvObject* globals = ZvDict_New();
    if (co == nullptr || globals == nullptr) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    double best = 1e300;
    long total = -1;
    for (int r = 0; r < runs; r++) {
        double t0 = now_ms();
        // The bytecode resets i and total itself, so the same code object can be run again. With
        // the default rounds the result is 105000000: 3750000 groups of eight, each adding 0 + 1 +
        // ... + 7 = 28.
        ZvObject* result = ZvEval_EvalCode(co, globals, nullptr);
        double t = now_ms() - t0;
        if (result == nullptr) {
            std::fprintf(stderr, "the loop raised\n");
            return 1;
        }
        total = ZvLong_AsLong(result);
        Zv_DECREF(result);
        // The minimum is kept because interference from other processes can only lengthen a run.
        if (t < best) best = t;
    }
    std::printf("total %ld\nloop: %.1f ms (%ld rounds, best of %d)\n", total, best, rounds, runs);
    return 0;
}
