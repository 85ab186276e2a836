// The _weakref module: the reference types and the functions weak containers build on.
#include "zelvan.h"
#include "ref.hpp"

using zv::Ref;

namespace {

// Lets scripts count and list the weak references to an object and create proxies, and publishes
// the runtime's own reference and proxy types as module names. The two query functions read the
// chain of reference objects that hangs off the target; a type without weak-reference support
// counts as having an empty chain, so it gives 0 or an empty list, not an error. Proxy creation is
// handed to the runtime once the arguments are unpacked.
ZvObject* weakref_getweakrefcount(ZvObject*, ZvObject* obj) {
    Zv_ssize_t n = 0;
    if (ZvType_SUPPORTS_WEAKREFS(Zv_TYPE(obj))) n = _ZvWeakref_GetWeakrefCount(*ZV_WEAKREF_LIST(obj));
    return ZvLong_FromSsize_t(n);
}

ZvObject* weakref_getweakrefs(ZvObject*, ZvObject* obj) {
    if (!ZvType_SUPPORTS_WEAKREFS(Zv_TYPE(obj))) return ZvList_New(0);
    ZvWeakrefInstance* head = *ZV_WEAKREF_LIST(obj);
    // The list is sized from the same chain the loop walks, so i fills each slot exactly once.
    ZvObject* list = ZvList_New(_ZvWeakref_GetWeakrefCount(head));
    if (!list) return nullptr;
    for (Zv_ssize_t i = 0; head; head = head->next, i++) {
        // The list needs a reference of its own to each entry, because the chain keeps its links
        // without giving one up.
        Zv_INCREF(head);
        ZvList_SET_ITEM(list, i, reinterpret_cast<ZvObject*>(head));
    }
    return list;
}

ZvObject* weakref_proxy(ZvObject*, ZvObject* args) {
    ZvObject* obj;
    ZvObject* callback = nullptr;
    if (!ZvArg_UnpackTuple(args, "proxy", 1, 2, &obj, &callback)) return nullptr;
    return ZvWeakref_NewProxy(obj, callback);
}

ZvMethodEntry weakref_functions[] = {
    {"getweakrefcount", weakref_getweakrefcount, METH_ONE_ARG,
     "getweakrefcount(object) -- return the number of weak references\nto 'object'."},
    {"getweakrefs", weakref_getweakrefs, METH_ONE_ARG,
     "getweakrefs(object) -- return a list of all weak reference objects\nthat point to 'object'."},
    {"proxy", weakref_proxy, METH_POSITIONAL,
     "proxy(object[, callback]) -- create a proxy object that weakly\nreferences 'object'.  "
     "'callback', if given, is called with a\nreference to the proxy when 'object' is about "
     "to be finalized."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef weakref_module = {
    ZvModuleDefHead_INIT, "_weakref", "Weak-reference support module.", -1, weakref_functions,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__weakref(void) {
    ZvObject* m = ZvModule_Create2(&weakref_module, ZV_API_VERSION);
    if (!m) return nullptr;
    // Takes an extra reference for each name, since these types are static objects that must
    // outlive the module's entries.
    auto add = [m](const char* name, ZvTypeInstance* type) {
        Zv_INCREF(type);
        ZvModule_AddObject(m, name, reinterpret_cast<ZvObject*>(type));
    };
    add("ref", &_ZvWeakref_RefType);
    add("ReferenceType", &_ZvWeakref_RefType);
    add("ProxyType", &_ZvWeakref_ProxyType);
    add("CallableProxyType", &_ZvWeakref_CallableProxyType);
    return m;
}
