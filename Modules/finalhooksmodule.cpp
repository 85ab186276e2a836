// The finalhooks module: language-level functions run when the interpreter shuts down,
// last registered first. Importing it fills the executable's exit-hook slot.
#include "zelvan.h"
#include "ref.hpp"

namespace {

using zv::Ref;

struct FinalHookEntry {
    ZvObject* func;
    ZvObject* args;
    ZvObject* kwargs;  // NULL when none were given
};

// Removed entries leave NULL slots behind: count only ever grows until a clear.
struct FinalHooksState {
    FinalHookEntry** callbacks;
    int count;
    int capacity;
};

constexpr int kInitialCapacity = 32;
constexpr int kGrowth = 16;

extern ZvModuleDef finalhooks_module;

FinalHooksState* get_state(ZvObject* module) { return static_cast<FinalHooksState*>(ZvModule_GetState(module)); }

void free_entry(FinalHookEntry* e) {
    Zv_DECREF(e->func);
    Zv_DECREF(e->args);
    Zv_XDECREF(e->kwargs);
    ZvMem_Free(e);
}

// Empties slot i first, so releasing the entry's objects (which may run code that
// looks at the registry) never sees it half freed.
void remove_entry(FinalHooksState* st, int i) {
    FinalHookEntry* e = st->callbacks[i];
    st->callbacks[i] = nullptr;
    if (e) free_entry(e);
}

void clear_entries(FinalHooksState* st) {
    for (int i = 0; i < st->count; i++) remove_entry(st, i);
    st->count = 0;
}

void finalhooks_callfuncs() {
    ZvObject* module = ZvState_FindModule(&finalhooks_module);
    if (!module) return;
    FinalHooksState* st = get_state(module);
    if (st->count == 0) return;
    ZvObject *exc_type = nullptr, *exc_value = nullptr, *exc_tb = nullptr;
    for (int i = st->count - 1; i >= 0; i--) {
        // The array may have moved: an entry can register further functions.
        FinalHookEntry* e = st->callbacks[i];
        if (!e) continue;
        // The call holds its own references: an entry that unregisters itself or clears
        // the registry frees the record, not what is running.
        Ref func = Ref::borrow(e->func);
        Ref args = Ref::borrow(e->args);
        Ref kwargs = e->kwargs ? Ref::borrow(e->kwargs) : Ref();
        Ref result = Ref::steal(ZvObject_Call(func.get(), args.get(), kwargs.get()));
        if (result) continue;
        Zv_XDECREF(exc_type);
        Zv_XDECREF(exc_value);
        Zv_XDECREF(exc_tb);
        ZvErr_Fetch(&exc_type, &exc_value, &exc_tb);
        if (!ZvErr_GivenExceptionMatches(exc_type, ZvExc_SystemExit)) {
            ZvErr_NormalizeException(&exc_type, &exc_value, &exc_tb);
            // The display shows the traceback the value carries.
            if (exc_tb && exc_value && ZvExceptionInstance_Check(exc_value))
                ZvException_SetTraceback(exc_value, exc_tb);
            ZvSys_WriteStderr("Error in finalhooks._run_exitfuncs:\n");
            ZvErr_Display(exc_type, exc_value, exc_tb);
        }
    }
    // Entries registered while the run went on are dropped with the rest.
    clear_entries(st);
    if (exc_type) ZvErr_Restore(exc_type, exc_value, exc_tb);
}

// The module goes at interpreter shutdown: what it still holds goes with it.
void finalhooks_free(void* module) {
    FinalHooksState* st = get_state(static_cast<ZvObject*>(module));
    if (!st || !st->callbacks) return;
    clear_entries(st);
    ZvMem_Free(st->callbacks);
    st->callbacks = nullptr;
    st->capacity = 0;
}

ZvObject* finalhooks_register(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    FinalHooksState* st = get_state(self);
    if (st->count >= st->capacity) {
        int new_capacity = st->capacity + kGrowth;
        auto** grown = static_cast<FinalHookEntry**>(
            ZvMem_Realloc(st->callbacks, sizeof(FinalHookEntry*) * static_cast<size_t>(new_capacity)));
        if (!grown) return ZvErr_NoMemory();
        st->callbacks = grown;
        st->capacity = new_capacity;
    }
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    if (n == 0) {
        ZvErr_SetString(ZvExc_TypeError, "register() takes at least 1 argument (0 given)");
        return nullptr;
    }
    ZvObject* func = ZvTuple_GET_ITEM(args, 0);
    if (!ZvCallable_Check(func)) {
        ZvErr_SetString(ZvExc_TypeError, "the first argument must be callable");
        return nullptr;
    }
    auto* e = static_cast<FinalHookEntry*>(ZvMem_Malloc(sizeof(FinalHookEntry)));
    if (!e) return ZvErr_NoMemory();
    e->args = ZvTuple_GetSlice(args, 1, n);
    if (!e->args) {
        ZvMem_Free(e);
        return nullptr;
    }
    Zv_INCREF(func);
    e->func = func;
    Zv_XINCREF(kwargs);
    e->kwargs = kwargs;
    st->callbacks[st->count++] = e;
    Zv_INCREF(func);
    return func;
}

ZvObject* finalhooks_unregister(ZvObject* self, ZvObject* func) {
    FinalHooksState* st = get_state(self);
    for (int i = 0; i < st->count; i++) {
        FinalHookEntry* e = st->callbacks[i];
        if (!e) continue;
        // The comparison may run code that clears the registry or moves the array.
        Ref candidate = Ref::borrow(e->func);
        int eq = ZvObject_RichCompareBool(candidate.get(), func, ZV_CMP_EQUAL);
        if (eq < 0) return nullptr;
        if (eq && i < st->count && st->callbacks[i] == e) remove_entry(st, i);
    }
    Zv_RETURN_NONE;
}

ZvObject* finalhooks_clear(ZvObject* self, ZvObject*) {
    clear_entries(get_state(self));
    Zv_RETURN_NONE;
}

ZvObject* finalhooks_run_exitfuncs(ZvObject*, ZvObject*) {
    finalhooks_callfuncs();
    if (ZvErr_Occurred()) return nullptr;
    Zv_RETURN_NONE;
}

ZvMethodEntry finalhooks_methods[] = {
    {"register", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(finalhooks_register)),
     METH_POSITIONAL | METH_WITH_KEYWORDS,
     "register(func, *args, **kwargs) -> func\n\n"
     "Register a function to be executed upon normal program termination\n\n"
     "    func - function to be called at exit\n"
     "    args - optional arguments to pass to func\n"
     "    kwargs - optional keyword arguments to pass to func\n\n"
     "    func is returned to facilitate usage as a decorator."},
    {"_clear", finalhooks_clear, METH_NO_ARGS, "_clear() -> None\n\nClear the list of previously registered exit functions."},
    {"unregister", finalhooks_unregister, METH_ONE_ARG,
     "unregister(func) -> None\n\n"
     "Unregister a exit function which was previously registered using\n"
     "finalhooks.register\n\n"
     "    func - function to be unregistered"},
    {"_run_exitfuncs", finalhooks_run_exitfuncs, METH_NO_ARGS,
     "_run_exitfuncs() -> None\n\nRun all registered exit functions."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef finalhooks_module = {
    ZvModuleDefHead_INIT,
    "finalhooks",
    "allow programmer to define multiple exit functions to be executed"
    "upon normal program termination.\n\n"
    "Two public functions, register and unregister, are defined.\n",
    sizeof(FinalHooksState),
    finalhooks_methods,
    nullptr,
    nullptr,
    nullptr,
    finalhooks_free,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_finalhooks(void) {
    ZvObject* m = ZvModule_Create2(&finalhooks_module, 1013);
    if (!m) return nullptr;
    FinalHooksState* st = get_state(m);
    st->count = 0;
    st->capacity = kInitialCapacity;
    st->callbacks = static_cast<FinalHookEntry**>(ZvMem_Malloc(sizeof(FinalHookEntry*) * kInitialCapacity));
    if (!st->callbacks) {
        Zv_DECREF(m);
        return ZvErr_NoMemory();
    }
    _Zv_ZvFinalHooks(finalhooks_callfuncs);
    return m;
}
