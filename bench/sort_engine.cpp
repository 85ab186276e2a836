// Times the list sort directly, until the interpreter can run sort.zv: 1,000,000
// pseudo-random ints, then the same list already sorted, then sorted in reverse order.
// Prints the best time of several runs for each, in milliseconds.
//   build/bench/zv_bench_sort
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "zelvan.h"
#include "listsort.hpp"

namespace {

constexpr Zv_ssize_t kCount = 1000000;

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "sort bench: %s failed\n", what);
        std::exit(1);
    }
}

ZvObject* random_ints() {
    ZvObject* l = ZvList_New(kCount);
    check(l != nullptr, "list");
    unsigned long long seed = 7;
    for (Zv_ssize_t i = 0; i < kCount; i++) {
        seed = (seed * 1103515245 + 12345) % 2147483648ULL;
        ZvObject* v = ZvLong_FromLong(static_cast<long>(seed));
        check(v != nullptr, "int");
        ZvList_SET_ITEM(l, i, v);
    }
    return l;
}

ZvObject* copy_of(ZvObject* l) {
    ZvObject* c = ZvList_GetSlice(l, 0, ZvList_GET_SIZE(l));
    check(c != nullptr, "copy");
    return c;
}

// Best of several sorts, each on a fresh copy of input.
void run(const char* name, ZvObject* input, int reverse) {
    double best = 1e300;
    for (int round = 0; round < 5; round++) {
        ZvObject* l = copy_of(input);
        double t0 = now_ms();
        ZvObject* r = zv::list_sort_items(l, nullptr, reverse);
        double t = now_ms() - t0;
        check(r != nullptr, name);
        Zv_DECREF(r);
        Zv_DECREF(l);
        if (t < best) best = t;
    }
    std::printf("%-36s %10.3f ms\n", name, best);
}

}  // namespace

int main() {
    ZvThreadState_Swap(ZvThreadState_New(ZvInterpreterState_New()));
    _ZvLong_Init();
    ZvObject* random = random_ints();
    run("1,000,000 random ints", random, 0);
    ZvObject* sorted = copy_of(random);
    check(ZvList_Sort(sorted) == 0, "presort");
    run("the same, already sorted", sorted, 0);
    run("the same, sorted in reverse order", sorted, 1);
    Zv_DECREF(sorted);
    Zv_DECREF(random);
    return 0;
}
