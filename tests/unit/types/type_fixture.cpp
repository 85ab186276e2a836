// Fixtures of the type-kernel tests (see type_fixture.hpp).
#include "types/type_fixture.hpp"

#include <vector>

namespace zvtest {

// Builds the throwaway classes, tuples and instances that the type tests work on, and turns
// pending errors into text. make_class_raw fills a heap class by hand and readies it, while
// static_type only fills the fields and leaves readying to its caller. Instances of the heap
// classes share one destroy function, which releases their dict and their reference to the class.
// The core types are readied once per process, before the first heap class is built.
void ready_core_types() {
    static bool done = false;
    if (done) return;
    _Zv_ReadyTypes();
    done = true;
}

namespace {

// Instances of fixture classes own their dict and a reference to their class.
void fixture_instance_destroy(ZvObject* self) {
    if (ZvObject** d = _ZvObject_GetDictPtr(self)) Zv_CLEAR(*d);
    // The type is saved because self can't be read after the free. Its reference is dropped last,
    // since that may destroy the class whose layout located the dict.
    ZvTypeInstance* t = Zv_TYPE(self);
    ZvObject_Free(self);
    Zv_DECREF(t);
}

// The __dict__ attribute that real classes give instances with a dict.
ZvObject* fixture_get_dict(ZvObject* self, void*) {
    ZvObject** d = _ZvObject_GetDictPtr(self);
    // The dict is created on first access and stored in the instance, which owns that reference.
    // The caller gets a second one through the INCREF below.
    if (!*d && !(*d = ZvDict_New())) return nullptr;
    Zv_INCREF(*d);
    return *d;
}

ZvGetSetEntry fixture_dict_getsets[] = {
    {"__dict__", fixture_get_dict, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace

ZvTypeInstance* make_class_raw(const char* name, std::initializer_list<ZvTypeInstance*> bases,
                               ClassOptions options) {
    ready_core_types();
    std::vector<ZvTypeInstance*> list(bases);
    // A class without bases derives from object, so the base tuple is never empty.
    if (list.empty()) list.push_back(&ZvBaseObject_Type);
    zv::Ref tuple = zv::Ref::steal(ZvTuple_New(static_cast<Zv_ssize_t>(list.size())));
    if (!tuple) return nullptr;
    for (size_t i = 0; i < list.size(); i++) {
        // ZvTuple_SET_ITEM takes over a reference, so the borrowed base needs one of its own
        // first.
        Zv_INCREF(list[i]);
        ZvTuple_SET_ITEM(tuple.get(), i, as_obj(list[i]));
    }
    ZvTypeInstance* best = _ZvType_BestBase(tuple.get());
    if (!best) return nullptr;

    zv::Ref obj = zv::Ref::steal(ZvType_GenericAlloc(options.metatype, 0));
    if (!obj) return nullptr;
    auto* ht = reinterpret_cast<ZvHeapTypeInstance*>(obj.get());
    ZvTypeInstance* t = &ht->ht_type;
    ht->heap_name = ZvUnicode_FromString(name);
    if (!ht->heap_name) return nullptr;
    // tp_name points into the string held by heap_name, which must therefore live as long as the
    // type.
    t->tp_name = _ZvUnicode_AsString(ht->heap_name);
    t->tp_flags = ZV_TYPE_HEAP | ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE;
    t->tp_number_slots = &ht->as_number;
    t->tp_sequence_slots = &ht->as_sequence;
    t->tp_mapping_slots = &ht->as_mapping;
    t->tp_buffer_slots = &ht->as_buffer;
    // The type takes over the tuple here and the local Ref is empty from now on.
    t->tp_bases = tuple.release();
    Zv_INCREF(best);
    t->tp_base = best;
    t->tp_dict = ZvDict_New();
    if (!t->tp_dict) return nullptr;
    zv::Ref module = str("tests");
    if (ZvDict_SetItemString(t->tp_dict, "__module__", module.get()) < 0) return nullptr;
    t->tp_basicsize = best->tp_basicsize;
    // Appends one pointer for the dict unless the base already has one. With a base size of 32 and
    // 8-byte pointers, the offset is 32 and the new size 40.
    if (options.instance_dict && !best->tp_dictoffset) {
        t->tp_dictoffset = t->tp_basicsize;
        t->tp_basicsize += sizeof(ZvObject*);
        t->tp_getset_entries = fixture_dict_getsets;
    }
    t->tp_destroy = fixture_instance_destroy;
    t->tp_allocate = ZvType_GenericAlloc;
    t->tp_free = ZvObject_Free;
    // Readying comes last because it works from the bases, sizes and tables set above.
    if (ZvType_Ready(t) < 0) return nullptr;
    return as_type(obj.release());
}

ZvTypeInstance* static_type(const char* name, ZvTypeInstance* base, int64_t flags) {
    // Static types live for the whole process, as they do in the interpreter; the registry keeps
    // them reachable so the leak checker does not report them.
    static auto* registry = new std::vector<ZvTypeInstance*>;
    auto* t = new ZvTypeInstance{};
    registry->push_back(t);
    // A starting count of 1048576 keeps ordinary reference drops from reaching zero and destroying
    // the type.
    t->ob_base.base.refcount = 1 << 20;
    t->ob_base.base.type = &ZvType_Type;
    // Neither the name nor the base is copied or counted, so both must outlive the type.
    t->tp_name = name;
    t->tp_base = base;
    t->tp_flags = flags;
    return t;
}

zv::Ref tuple_of(std::initializer_list<ZvTypeInstance*> types) {
    zv::Ref t = zv::Ref::steal(ZvTuple_New(static_cast<Zv_ssize_t>(types.size())));
    Zv_ssize_t i = 0;
    for (ZvTypeInstance* x : types) {
        Zv_INCREF(x);
        ZvTuple_SET_ITEM(t.get(), i++, as_obj(x));
    }
    return t;
}

// Allocates directly, so neither __new__ nor __init__ runs.
zv::Ref new_instance(ZvTypeInstance* cls) { return zv::Ref::steal(ZvType_GenericAlloc(cls, 0)); }

zv::Ref str(const char* text) { return zv::Ref::steal(ZvUnicode_FromString(text)); }

std::string type_names(ZvObject* tuple) {
    if (!tuple || !ZvTuple_Check(tuple)) return "<no tuple>";
    std::string out;
    for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(tuple); i++) {
        if (i) out += ' ';
        ZvObject* item = ZvTuple_GET_ITEM(tuple, i);
        out += ZvType_Check(item) ? as_type(item)->tp_name : "<not a type>";
    }
    return out;
}

// Goes through attribute setting on the class, not straight into tp_dict, so the metatype's
// handling applies.
int set_class_attr(ZvTypeInstance* cls, const char* name, ZvObject* value) {
    zv::Ref n = str(name);
    return ZvObject_SetAttr(as_obj(cls), n.get(), value);
}

std::string take_error(ZvObject** type) {
    if (!ZvErr_Occurred()) {
        if (type) *type = nullptr;
        return "";
    }
    ZvObject *t, *v, *tb;
    ZvErr_Fetch(&t, &v, &tb);
    std::string text;
    // A value that is still a plain string is the message itself, so no exception instance has to
    // be built.
    if (v && ZvUnicode_Check(v)) {
        text = text_of(v);
    } else {
        ZvErr_NormalizeException(&t, &v, &tb);
        ZvObject* s = v ? ZvObject_Str(v) : nullptr;
        text = s ? text_of(s) : "<no message>";
        Zv_XDECREF(s);
        // Drops an error that ZvObject_Str itself may have raised, so the caller gets back a clear
        // state.
        ZvErr_Clear();
    }
    if (type) *type = t;  // exception classes live for the whole process
    Zv_XDECREF(t);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
    return text;
}

}  // namespace zvtest
