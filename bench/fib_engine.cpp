// Times function calls on fib.zv's function, assembled by hand until the compiler can
// produce it:
//
//   def fib(n):
//       if n < 2:
//           return n
//       return fib(n - 1) + fib(n - 2)
//
// laid out as the code generator lays it out. Prints fib(n), the best time of several runs
// and the time per call; in a ZV_TESTING build also the heap allocations per call (every
// ZvMem_* and ZvObject_* allocation counts, the frames' included).
//
//   build/bench/zv_bench_fib [n=30] [runs=3]
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

#include "opcode.hpp"
#include "zelvan.h"

namespace {

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// Instructions are one byte, or three with a 16-bit argument stored low byte first, so an argument
// must fit in 0 to 65535.
struct Bytes {
    std::vector<unsigned char> b;
    int op(int opcode, int arg = 0) {
        int at = static_cast<int>(b.size());
        b.push_back(static_cast<unsigned char>(opcode));
        if (opcode >= zv::FIRST_ARG_OPCODE) {
            b.push_back(static_cast<unsigned char>(arg & 0xff));
            b.push_back(static_cast<unsigned char>(arg >> 8));
        }
        return at;
    }
    // Overwrites only the argument bytes, so the offset must come from an op call that wrote an
    // instruction with an argument.
    void patch(int at, int arg) {
        b[at + 1] = static_cast<unsigned char>(arg & 0xff);
        b[at + 2] = static_cast<unsigned char>(arg >> 8);
    }
};

// Interning makes equal names share one string object, so the "fib" of both code objects is the
// same object. The tuple takes over each new reference.
ZvObject* str_tuple(std::initializer_list<const char*> list) {
    ZvObject* t = ZvTuple_New(static_cast<Zv_ssize_t>(list.size()));
    Zv_ssize_t i = 0;
    for (const char* n : list) ZvTuple_SET_ITEM(t, i++, ZvUnicode_InternFromString(n));
    return t;
}

// Takes over the caller's references to consts, names and varnames and releases them whether or
// not the code object was made. Callers can therefore pass freshly built tuples directly, but must
// not use them afterwards. The number of locals is the length of varnames, which includes the
// parameters.
ZvCodeInstance* make_code(Bytes& c, ZvObject* consts, ZvObject* names, ZvObject* varnames, int argcount,
                          int stacksize, const char* name) {
    ZvObject* code = ZvBytes_FromStringAndSize(reinterpret_cast<const char*>(c.b.data()), c.b.size());
    ZvObject* empty = ZvTuple_New(0);
    ZvObject* file = ZvUnicodeUCS2_FromString("fib.zv");
    ZvObject* nm = ZvUnicode_InternFromString(name);
    ZvObject* lnotab = ZvBytes_FromStringAndSize("", 0);
    ZvCodeInstance* co = ZvCode_New(argcount, 0, static_cast<int>(ZvTuple_GET_SIZE(varnames)), stacksize,
                                    CODE_FAST_LOCALS | CODE_NEW_LOCALS | CODE_NO_CELLS, code, consts, names,
                                    varnames, empty, empty, file, nm, 1, lnotab);
    Zv_DECREF(code);
    Zv_DECREF(consts);
    Zv_DECREF(names);
    Zv_DECREF(varnames);
    Zv_DECREF(empty);
    Zv_DECREF(file);
    Zv_DECREF(nm);
    Zv_DECREF(lnotab);
    return co;
}

ZvCodeInstance* fib_code() {
    using namespace zv;
    // Slot 0 holds None in the place of a docstring; the bytecode pushes only the other two.
    enum { K_DOC, K2, K1 };
    Bytes c;
    c.op(PUSH_LOCAL, 0);
    c.op(PUSH_CONST, K2);
    c.op(COMPARE, ZV_CMP_LESS);
    int branch = c.op(BRANCH_IF_FALSE);
    c.op(PUSH_LOCAL, 0);
    c.op(RETURN_TOP);
    // Start of the recursive part and target of the branch, at offset 16 when RETURN_TOP takes one
    // byte. The function is looked up by name in the globals for each call, so main_code must
    // store it there before calling it.
    int recurse = c.op(PUSH_GLOBAL, 0);
    c.op(PUSH_LOCAL, 0);
    c.op(PUSH_CONST, K1);
    c.op(BIN_SUB);
    c.op(CALL, 1);
    c.op(PUSH_GLOBAL, 0);
    c.op(PUSH_LOCAL, 0);
    c.op(PUSH_CONST, K2);
    c.op(BIN_SUB);
    c.op(CALL, 1);
    c.op(BIN_ADD);
    c.op(RETURN_TOP);
    c.patch(branch, recurse);
    ZvObject* consts = ZvTuple_New(3);
    // The tuple takes over a reference, so the shared None needs one of its own.
    Zv_INCREF(Zv_None);
    ZvTuple_SET_ITEM(consts, K_DOC, Zv_None);
    ZvTuple_SET_ITEM(consts, K2, ZvLong_FromLong(2));
    ZvTuple_SET_ITEM(consts, K1, ZvLong_FromLong(1));
    // The stack depth of 4 is reached while the second argument is computed: the first call's
    // result, the function, n and the constant 2.
    return make_code(c, consts, str_tuple({"fib"}), str_tuple({"n"}), 1, 4, "fib");
}

// fib = <function>; return fib(n)
ZvCodeInstance* main_code(ZvCodeInstance* fib, long n) {
    using namespace zv;
    // The function is created from the code constant and stored in the globals on each run, so
    // every timing includes that small step besides the recursion.
    Bytes c;
    c.op(PUSH_CONST, 0);
    c.op(NEW_FUNCTION, 0);
    c.op(SET_GLOBAL, 0);
    c.op(PUSH_GLOBAL, 0);
    c.op(PUSH_CONST, 1);
    c.op(CALL, 1);
    c.op(RETURN_TOP);
    ZvObject* consts = ZvTuple_New(2);
    // The constants tuple takes over one reference, and this extra one leaves the caller's
    // reference to fib intact.
    Zv_INCREF(fib);
    ZvTuple_SET_ITEM(consts, 0, reinterpret_cast<ZvObject*>(fib));
    ZvTuple_SET_ITEM(consts, 1, ZvLong_FromLong(n));
    return make_code(c, consts, str_tuple({"fib"}), ZvTuple_New(0), 0, 2, "<module>");
}

long calls_of(long n) {
    // fib(n) makes 2 * fib(n + 1) - 1 calls.
    long a = 0, b = 1;
    // After n + 1 steps a holds fib(n + 1). For n = 2 that is 2, giving 3 calls: fib(2), fib(1)
    // and fib(0). For n = 30 it is 1346269, giving 2692537 calls.
    for (long i = 0; i < n + 1; i++) {
        long t = a + b;
        a = b;
        b = t;
    }
    return 2 * a - 1;
}

}  // namespace

int main(int argc, char** argv) {
    ZvInterpreterState* interp = ZvInterpreterState_New();
    ZvThreadState_Swap(ZvThreadState_New(interp));
    _ZvLong_Init();
    _ZvUnicodeUCS2_Init();
    long n = argc > 1 ? std::atol(argv[1]) : 30;
    int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    ZvCodeInstance* fib = fib_code();
    ZvCodeInstance* co = fib ? main_code(fib, n) : nullptr;
    ZvObject* globals = ZvDict_New();
    if (co == nullptr || globals == nullptr) {
        std::fprintf(stderr, "set-up failed\n");
        return 1;
    }
    long calls = calls_of(n);
    double best = 1e300;
    long result_value = -1;
    // Stays at -1 when counting is not available, and the allocation line is then left out of the
    // output.
    long allocations = -1;
    for (int r = 0; r < runs; r++) {
        // Counts allocations by arming a failure far away and reading what is left.
        const Zv_ssize_t far = 1L << 40;
        // A nonzero return tells that the build supports counting. Arming happens before the clock
        // starts, so it is not part of the time.
        bool counting = _ZvMem_FailNthAllocation(far) != 0;
        double t0 = now_ms();
        ZvObject* result = ZvEval_EvalCode(co, globals, nullptr);
        double t = now_ms() - t0;
        if (counting) {
            // The pending count falls by one per allocation, so the difference from the start
            // value is the number made during the run. Passing 0 then disarms the failure before
            // the result is converted.
            allocations = static_cast<long>(far - _ZvMem_PendingFailure());
            _ZvMem_FailNthAllocation(0);
        }
        if (result == nullptr) {
            std::fprintf(stderr, "fib raised\n");
            return 1;
        }
        result_value = ZvLong_AsLong(result);
        Zv_DECREF(result);
        if (t < best) best = t;
    }
    // Milliseconds times 1e6 are nanoseconds: 269.2537 ms over 2692537 calls is 100 ns per call.
    std::printf("fib(%ld) = %ld\ncalls: %ld, %.1f ms (best of %d), %.1f ns per call\n", n, result_value, calls,
                best, runs, best * 1e6 / calls);
    if (allocations >= 0)
        std::printf("allocations: %ld in the last run, %.4f per call\n", allocations,
                    static_cast<double>(allocations) / calls);
    return 0;
}
