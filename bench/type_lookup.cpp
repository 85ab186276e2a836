// Micro benchmark of attribute lookup on types: _ZvType_Lookup through the method cache
// (hit), the same name on a type whose tag was just invalidated (MRO walk), and a generic
// attribute read on an instance whose type holds the name.
//   build/bench/zv_bench_type_lookup [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include "zelvan.h"

namespace {

ZvTypeInstance* as_type(ZvObject* o) { return reinterpret_cast<ZvTypeInstance*>(o); }

void start_runtime() {
    static bool started = false;
    if (started) return;
    ZvThreadState_Swap(ZvThreadState_New(ZvInterpreterState_New()));
    _ZvUnicodeUCS2_Init();
    _Zv_ReadyTypes();
    started = true;
}

// A chain of static types, depth deep below object, with the name defined at the top:
// a lookup from the bottom walks every dict of the MRO when it misses the cache.
ZvTypeInstance* chain(int depth, ZvObject* name) {
    ZvTypeInstance* base = nullptr;
    for (int i = 0; i < depth; i++) {
        auto* t = static_cast<ZvTypeInstance*>(calloc(1, sizeof(ZvTypeInstance)));
        t->ob_base.base.refcount = 1;
        t->ob_base.base.type = &ZvType_Type;
        t->tp_name = "Level";
        t->tp_base = base;
        t->tp_flags = ZV_TYPE_HAS_VERSION;
        if (ZvType_Ready(t) < 0) abort();
        if (!base) ZvDict_SetItem(t->tp_dict, name, Zv_None);
        base = t;
    }
    return base;
}

void BM_LookupCacheHit(benchmark::State& state) {
    start_runtime();
    ZvObject* name = ZvUnicode_InternFromString("method_name");
    ZvTypeInstance* t = chain(static_cast<int>(state.range(0)), name);
    _ZvType_Lookup(t, name);
    _ZvType_Lookup(t, name);
    for (auto _ : state) benchmark::DoNotOptimize(_ZvType_Lookup(t, name));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupCacheHit)->Arg(1)->Arg(8);

void BM_LookupAfterInvalidation(benchmark::State& state) {
    start_runtime();
    ZvObject* name = ZvUnicode_InternFromString("method_name");
    ZvTypeInstance* t = chain(static_cast<int>(state.range(0)), name);
    for (auto _ : state) {
        ZvType_Modified(t);
        benchmark::DoNotOptimize(_ZvType_Lookup(t, name));
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LookupAfterInvalidation)->Arg(1)->Arg(8);

void BM_GenericGetAttrFromType(benchmark::State& state) {
    start_runtime();
    ZvObject* name = ZvUnicode_InternFromString("method_name");
    ZvTypeInstance* t = chain(4, name);
    t->tp_basicsize = sizeof(ZvObject);
    ZvObject obj = {1 << 20, t};
    for (auto _ : state) {
        ZvObject* v = ZvObject_GetAttr(&obj, name);
        benchmark::DoNotOptimize(v);
        Zv_DECREF(v);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GenericGetAttrFromType);

}  // namespace

BENCHMARK_MAIN();
