// The _pickle module itself: its exception classes, the state taken from copyreg and
// _compat_pickle at load time, and the helpers the pickler and unpickler share.
#include <cstring>

#include "pickle_module.hpp"

namespace zv::pickle {

// One instance serves the whole process. Its object pointers own their references, so a field must
// be released before it is overwritten.
State state;

// Calls func with one argument through a one-element tuple cached in *slot, so repeated calls need
// not allocate. It takes over the reference to arg on every path, including failure. A null arg
// returns null at once, which lets callers pass a failed constructor's result straight in.
ZvObject* call_one(ZvObject** slot, ZvObject* func, ZvObject* arg) {
    if (!arg) return nullptr;
    // A count above 1 means someone else still sees this tuple, so it must not be changed. In a
    // nested call on the same slot the count is 2 (slot plus the outer call's hold): the slot is
    // cleared and the inner call builds its own tuple.
    if (*slot && Zv_REFCNT(*slot) > 1) Zv_CLEAR(*slot);
    if (!*slot) {
        *slot = ZvTuple_New(1);
        if (!*slot) {
            Zv_DECREF(arg);
            return nullptr;
        }
    }
    ZvObject* args = *slot;
    // SET_ITEM does not release what was there before. That is right only because a tuple left in
    // the slot has had its element set back to null.
    ZvTuple_SET_ITEM(args, 0, arg);
    // Our own hold on the tuple: code run by the call may replace the slot.
    Zv_INCREF(args);
    ZvObject* result = ZvObject_Call(func, args, nullptr);
    bool held_by_slot = *slot == args;
    // The expected count is our hold plus the slot's, if the slot still points here. Equality
    // means the callee kept no reference, so the tuple can be emptied. After a nested call
    // replaced the slot, the expected count is 1, and the last DECREF below frees the tuple.
    if (Zv_REFCNT(args) == (held_by_slot ? 2 : 1)) {
        ZvObject* item = ZvTuple_GET_ITEM(args, 0);
        // The element is nulled before its release, because destroying the item can run code that
        // reaches this tuple again through the slot.
        ZvTuple_SET_ITEM(args, 0, nullptr);
        Zv_XDECREF(item);
    } else if (held_by_slot) {
        *slot = nullptr;
        // The callee kept the tuple, so the slot gives up its reference and the next call
        // allocates a new one. The argument stays inside for whoever holds it.
        Zv_DECREF(args);
    }
    Zv_DECREF(args);
    return result;
}

int enter_recursive_call(const char* where) {
    ZvThreadState* ts = _ZvThreadState_Current;
    if (!ts) return 0;
    ++ts->recursion_level;
    if (_Zv_RecursionCheckDue(ts)) return _Zv_CheckRecursiveCall(where);
    return 0;
}

void leave_recursive_call() {
    ZvThreadState* ts = _ZvThreadState_Current;
    if (!ts) return;
    int limit = _Zv_CheckRecursionLimit;
    // The overflow flag is cleared only once the depth is well below the limit, so it does not
    // flip at the boundary. A limit of 1000 gives 950, so the flag drops at depth 949; a limit of
    // 100 gives 3 * 25 = 75.
    int low_water = limit > 100 ? limit - 50 : 3 * (limit >> 2);
    if (--ts->recursion_level < low_water) ts->recursion_overflow = 0;
}

// Returns a new reference. An unset field becomes an AttributeError whose message is the name.
ZvObject* get_field(ZvObject* field, const char* name) {
    if (!field) {
        ZvErr_SetString(ZvExc_AttributeError, name);
        return nullptr;
    }
    Zv_INCREF(field);
    return field;
}

namespace {

int replace_field(ZvObject** field, ZvObject* value, bool accepted, const char* message) {
    // Deletion arrives as a null value. It is tested first because accepted is also false then,
    // and the type message would mislead.
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "attribute deletion is not supported");
        return -1;
    }
    if (!accepted) {
        ZvErr_SetString(ZvExc_TypeError, message);
        return -1;
    }
    // The new value is retained before the old one is released, so assigning the same object is
    // harmless. The old one goes last, since its destructor may run code that reads the field.
    Zv_INCREF(value);
    ZvObject* old = *field;
    *field = value;
    Zv_XDECREF(old);
    return 0;
}

}  // namespace

int set_memo_field(ZvObject** field, ZvObject* value) {
    // Dict subclasses pass this check. The null test keeps the type check from reading through a
    // null pointer.
    return replace_field(field, value, value && ZvDict_Check(value), "memo must be a dictionary");
}

int set_callable_field(ZvObject** field, ZvObject* value, const char* message) {
    return replace_field(field, value, value && ZvCallable_Check(value), message);
}

namespace {

ZvModuleDef pickle_module = {
    ZvModuleDefHead_INIT,
    "_pickle",
    "Optimized C implementation for the Zelvan pickle module.\n\n"
    "Unpickling runs the callables that the stream names (classes, functions and the\n"
    "reducers that made the objects): never load data from a source you do not trust.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Two references are needed: ZvModule_AddObject takes one on success, and the other is returned
// for the state to own. On failure it takes none, so both are dropped.
ZvObject* add_exception(ZvObject* m, const char* qualified, const char* name, ZvObject* base) {
    ZvObject* exc = ZvErr_NewException(qualified, base, nullptr);
    if (!exc) return nullptr;
    Zv_INCREF(exc);
    if (ZvModule_AddObject(m, name, exc) < 0) {
        Zv_DECREF(exc);
        Zv_DECREF(exc);
        return nullptr;
    }
    return exc;
}

// An attribute of a library module, checked to be an exact dict where the format needs one.
ZvObject* mapping_from(ZvObject* module, const char* attr, const char* message) {
    ZvObject* v = ZvObject_GetAttrString(module, attr);
    if (!v) return nullptr;
    if (message && !ZvDict_CheckExact(v)) {
        // The message is formatted while v is still held, since the type name is read through it.
        ZvErr_Format(ZvExc_RuntimeError, message, Zv_TYPE(v)->tp_name);
        Zv_DECREF(v);
        return nullptr;
    }
    return v;
}

// Safe to repeat and to run on a half-filled state, since Zv_CLEAR skips nulls and leaves null
// behind. Exceptions and interned names are not touched here.
void release_state() {
    ZvObject** fields[] = {&state.dispatch_table,     &state.extension_registry, &state.inverted_registry,
                           &state.extension_cache,    &state.name_mapping_2to3,  &state.import_mapping_2to3,
                           &state.name_mapping_3to2,  &state.import_mapping_3to2, &state.empty_tuple,
                           &state.two_tuple};
    for (ZvObject** f : fields) Zv_CLEAR(*f);
}

// Fields are assigned without releasing old values, so they must be empty on entry. On failure
// those already filled stay set, and the caller runs release_state.
int init_state() {
    Ref copyreg = Ref::steal(ZvImport_ImportModule("copyreg"));
    if (!copyreg) return -1;
    // These are the objects copyreg itself holds, not copies, so later in-place changes to them
    // are visible here.
    if (!(state.dispatch_table = mapping_from(copyreg.get(), "dispatch_table", nullptr))) return -1;
    if (!(state.extension_registry = mapping_from(copyreg.get(), "_extension_registry", nullptr))) return -1;
    if (!(state.inverted_registry = mapping_from(copyreg.get(), "_inverted_registry", nullptr))) return -1;
    if (!(state.extension_cache = mapping_from(copyreg.get(), "_extension_cache", nullptr))) return -1;

    Ref compat = Ref::steal(ZvImport_ImportModule("_compat_pickle"));
    if (!compat) return -1;
    if (!(state.name_mapping_2to3 = mapping_from(compat.get(), "NAME_MAPPING",
                                                 "_compat_pickle.NAME_MAPPING should be a dict, not %.200s")))
        return -1;
    if (!(state.import_mapping_2to3 = mapping_from(compat.get(), "IMPORT_MAPPING",
                                                   "_compat_pickle.IMPORT_MAPPING should be a dict, not %.200s")))
        return -1;
    if (!(state.name_mapping_3to2 =
              mapping_from(compat.get(), "REVERSE_NAME_MAPPING",
                           "_compat_pickle.REVERSE_NAME_MAPPING shouldbe a dict, not %.200s")))
        return -1;
    if (!(state.import_mapping_3to2 =
              mapping_from(compat.get(), "REVERSE_IMPORT_MAPPING",
                           "_compat_pickle.REVERSE_IMPORT_MAPPING should be a dict, not %.200s")))
        return -1;

    if (!(state.empty_tuple = ZvTuple_New(0))) return -1;
    if (!(state.two_tuple = ZvTuple_New(2))) return -1;
    // The key tuple only ever holds two str for the length of one lookup.
    ZvObject_GC_UnTrack(state.two_tuple);
    return 0;
}

int init_names() {
    struct {
        ZvObject** slot;
        const char* text;
    } names[] = {
        {&state.str_name, "__name__"},       {&state.str_module, "__module__"},
        {&state.str_main, "__main__"},       {&state.str_reduce, "__reduce__"},
        {&state.str_reduce_ex, "__reduce_ex__"}, {&state.str_newobj, "__newobj__"},
    };
    // Slots already filled are kept, so a second load reuses the strings and a load after a
    // failure fills only the gaps.
    for (auto& n : names)
        if (!*n.slot && !(*n.slot = ZvUnicode_InternFromString(n.text))) return -1;
    return 0;
}

}  // namespace
}  // namespace zv::pickle

extern "C" ZV_API ZvObject* ZvInit__pickle(void) {
    using namespace zv::pickle;
    using zv::Ref;
    for (ZvTypeInstance* t : {&Unpickler_Type, &Pickler_Type, &Pdata_Type})
        if (ZvType_Ready(t) < 0) return nullptr;
    Ref m = Ref::steal(ZvModule_Create2(&pickle_module, ZV_API_VERSION));
    if (!m) return nullptr;
    Zv_INCREF(&Pickler_Type);
    if (ZvModule_AddObject(m.get(), "Pickler", reinterpret_cast<ZvObject*>(&Pickler_Type)) < 0) return nullptr;
    Zv_INCREF(&Unpickler_Type);
    if (ZvModule_AddObject(m.get(), "Unpickler", reinterpret_cast<ZvObject*>(&Unpickler_Type)) < 0)
        return nullptr;
    if (init_names() < 0) return nullptr;
    // A second load (a fresh interpreter) makes the classes and the state anew.
    Zv_CLEAR(state.PickleError);
    Zv_CLEAR(state.PicklingError);
    Zv_CLEAR(state.UnpicklingError);
    // The base class must come first, because the two classes below derive from it.
    if (!(state.PickleError = add_exception(m.get(), "_pickle.PickleError", "PickleError", nullptr)))
        return nullptr;
    if (!(state.PicklingError = add_exception(m.get(), "_pickle.PicklingError", "PicklingError", state.PickleError)))
        return nullptr;
    if (!(state.UnpicklingError =
              add_exception(m.get(), "_pickle.UnpicklingError", "UnpicklingError", state.PickleError)))
        return nullptr;
    release_state();
    if (init_state() < 0) {
        release_state();
        return nullptr;
    }
    // Until here the Ref owns the module and frees it on each early return; release hands that
    // reference to the importer.
    return m.release();
}
