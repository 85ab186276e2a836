// Micro benchmark of the abstract protocols on core types: int + int through the number
// dispatch, list * int declining to the sequence fallback, list subscription by an int
// key, isinstance against a tuple of classes, and a call of a builtin method through
// ZvObject_CallFunctionObjArgs.
//   build/bench/zv_bench_abstract [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include "zelvan.h"

namespace {

// Each benchmark calls this first, since a filter can leave any of them out and the library may
// enter a benchmark function several times. The static flag makes the set-up run once per process.
// A current thread state is installed before the string and type set-up runs.
void start_runtime() {
    static bool started = false;
    if (started) return;
    ZvThreadState_Swap(ZvThreadState_New(ZvInterpreterState_New()));
    _ZvUnicodeUCS2_Init();
    _Zv_ReadyTypes();
    started = true;
}

void BM_AddSmallInts(benchmark::State& state) {
    start_runtime();
    ZvObject* a = ZvLong_FromLong(12345);
    ZvObject* b = ZvLong_FromLong(678);
    for (auto _ : state) {
        ZvObject* r = ZvNumber_Add(a, b);
        benchmark::DoNotOptimize(r);
        // Releasing the result in every round keeps memory flat, so the timed work includes
        // freeing the sum as well as making it.
        Zv_DECREF(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AddSmallInts);

void BM_RepeatListByInt(benchmark::State& state) {
    start_runtime();
    ZvObject* list = ZvList_New(0);
    ZvList_Append(list, Zv_None);
    // A one-element list times 4 gives a four-element list, so each round times building and
    // freeing a short list.
    ZvObject* n = ZvLong_FromLong(4);
    for (auto _ : state) {
        ZvObject* r = ZvNumber_Multiply(list, n);
        benchmark::DoNotOptimize(r);
        Zv_DECREF(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RepeatListByInt);

void BM_ListGetItem(benchmark::State& state) {
    start_runtime();
    ZvObject* list = ZvList_New(0);
    for (int i = 0; i < 100; ++i) ZvList_Append(list, Zv_None);
    // On 100 elements the key -3 means index 97, which puts the adjustment of negative indexes on
    // the timed path.
    ZvObject* key = ZvLong_FromLong(-3);
    for (auto _ : state) {
        ZvObject* r = ZvObject_GetItem(list, key);
        benchmark::DoNotOptimize(r);
        Zv_DECREF(r);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ListGetItem);

void BM_IsInstanceTuple(benchmark::State& state) {
    start_runtime();
    // The class of x stands last, so a scan from the front fails on two entries before it matches.
    ZvObject* classes = ZvTuple_Pack(3, reinterpret_cast<ZvObject*>(&ZvUnicode_Type),
                                     reinterpret_cast<ZvObject*>(&ZvList_Type),
                                     reinterpret_cast<ZvObject*>(&ZvLong_Type));
    ZvObject* x = ZvLong_FromLong(7);
    for (auto _ : state) benchmark::DoNotOptimize(ZvObject_IsInstance(x, classes));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_IsInstanceTuple);

void BM_CallBuiltinMethod(benchmark::State& state) {
    start_runtime();
    ZvObject* list = ZvList_New(0);
    // The method is fetched once, outside the loop, which leaves the attribute lookup out of the
    // timing.
    ZvObject* append = ZvObject_GetAttrString(list, "append");
    if (!append) {
        state.SkipWithError("list.append unavailable");
        // SkipWithError only marks the run as failed and does not leave the function, so the
        // return is needed to keep the null method from being called.
        return;
    }
    for (auto _ : state) {
        ZvObject* r = ZvObject_CallFunctionObjArgs(append, Zv_None, nullptr);
        benchmark::DoNotOptimize(r);
        Zv_XDECREF(r);
        // Assigning null to the whole slice deletes it. Each call appends one None, so the list is
        // emptied on reaching 1001 elements, which bounds memory and spreads the cost of clearing
        // over about a thousand calls.
        if (ZvList_GET_SIZE(list) > 1000) ZvList_SetSlice(list, 0, ZvList_GET_SIZE(list), nullptr);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CallBuiltinMethod);

}  // namespace

BENCHMARK_MAIN();
