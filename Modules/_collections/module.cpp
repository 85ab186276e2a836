// The _collections module: the deque and defaultdict types behind the collections package.
#include "collections_types.hpp"
#include "ref.hpp"

using zv::Ref;
using namespace zv::collections;

namespace {

// The fourth field, the method table, is null, so the module has no functions, only the types that
// its init function adds.
ZvModuleDef collections_module = {
    ZvModuleDefHead_INIT,
    "_collections",
    "Containers beside the built-in ones:\n"
    "deque: a sequence that grows and shrinks at both ends in constant time;\n"
    "defaultdict: a dict that makes the value of an absent key with a factory.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

bool add_type(ZvObject* m, const char* name, ZvTypeInstance* type) {
    // ZvModule_AddObject takes over one reference when it succeeds, so the static type gets an
    // extra one first, dropped again on failure.
    Zv_INCREF(type);
    if (ZvModule_AddObject(m, name, reinterpret_cast<ZvObject*>(type)) == 0) return true;
    Zv_DECREF(type);
    return false;
}

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__collections(void) {
    Ref m = Ref::steal(ZvModule_Create2(&collections_module, 1013));
    if (!m) return nullptr;
    if (ZvType_Ready(&deque_type) < 0 || !add_type(m.get(), "deque", &deque_type)) return nullptr;
    // The base must be set before ZvType_Ready, which completes the type from it.
    defdict_type.tp_base = &ZvDict_Type;
    if (ZvType_Ready(&defdict_type) < 0 || !add_type(m.get(), "defaultdict", &defdict_type)) return nullptr;
    // The iterator types are readied but not added as module attributes.
    if (ZvType_Ready(&dequeiter_type) < 0 || ZvType_Ready(&dequereviter_type) < 0) return nullptr;
    return m.release();
}
