// The seqforge module: iterator building blocks. Its record, the function tee and the
// start-up that readies and adds the iterator types.
#include "seqforge.hpp"

namespace seqforge {
namespace {

ZvMethodEntry module_functions[] = {
    {"tee", tee, METH_POSITIONAL, "tee(iterable, n=2) --> tuple of n independent iterators."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef module_def = {
    ZvModuleDefHead_INIT,
    "seqforge",
    "Iterators that build on other iterators.\n\n"
    "Endless: count, cycle, repeat.\n"
    "Over the shortest input: chain, compress, dropwhile, groupby, filterfalse, islice,\n"
    "starmap, tee, takewhile, zip_longest.\n"
    "Combinatoric: product, permutations, combinations, combinations_with_replacement.\n",
    -1,
    module_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Added under the part of their type names after the dot, in this order.
ZvTypeInstance* const kAdded[] = {
    &CombinationsType, &CombinationsWithReplacementType, &CycleType, &DropwhileType, &TakewhileType,
    &IsliceType, &StarmapType, &ChainType, &CompressType, &FilterfalseType, &CountType, &ZipLongestType,
    &PermutationsType, &ProductType, &RepeatType, &GroupbyType,
};

}  // namespace
}  // namespace seqforge

extern "C" ZV_API ZvObject* ZvInit_seqforge(void) {
    using namespace seqforge;
    Ref m = Ref::steal(ZvModule_Create2(&module_def, 1013));
    if (!m) return nullptr;
    for (ZvTypeInstance* type : kAdded) {
        if (ZvType_Ready(type) < 0) return nullptr;
        const char* name = __builtin_strchr(type->tp_name, '.') + 1;
        Zv_INCREF(type);
        ZvModule_AddObject(m.get(), name, reinterpret_cast<ZvObject*>(type));
    }
    Zv_TYPE(&TeeDataType) = &ZvType_Type;
    if (ZvType_Ready(&TeeDataType) < 0 || ZvType_Ready(&TeeType) < 0 || ZvType_Ready(&GrouperType) < 0)
        return nullptr;
    return m.release();
}
