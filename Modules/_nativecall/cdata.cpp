// C data shared by every C type: the type storage (StgDict), the base class _CData with
// its buffer ownership and keep-alive tree, the typed reads and writes at an address, the
// class methods of every C type, the argument record and the error extension.
#include <dlfcn.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "nativecall.hpp"
#include "zv_structmember.h"

namespace nativecall {

// cdata_reduce puts this callable first in its result. It is null until assigned, which has to
// happen before an instance is pickled.
ZvObject* unpickle_function = nullptr;
// While these two are null, encode_text and decode_bytes use "utf-8" and "strict".
const char* conversion_encoding = nullptr;
const char* conversion_errors = nullptr;

// ---- StgDict ---------------------------------------------------------------------------

namespace {

// Each field is emptied before its reference is dropped, since the drop can run code that looks at
// this storage again. A second call finds nulls and does nothing.
void stgdict_clear_objects(StgDictInstance* d) {
    ZvObject** owned[] = {&d->proto, &d->argtypes, &d->converters, &d->restype, &d->checker};
    for (ZvObject** p : owned) {
        ZvObject* o = *p;
        *p = nullptr;
        if (o) Zv_DECREF(o);
    }
}

// Frees the plain memory blocks, which the collector knows nothing about. The pointers are reset,
// so the storage can be filled again, as stgdict_clone does.
void stgdict_free_raw(StgDictInstance* d) {
    ZvMem_Free(d->format);
    d->format = nullptr;
    ZvMem_Free(d->shape);
    d->shape = nullptr;
    ZvMem_Free(d->ffi_type_pointer.elements);
    d->ffi_type_pointer.elements = nullptr;
}

// Runs the dictionary's own initializer first, then drops an earlier format and shape, so that a
// repeated call does not leak them.
int stgdict_init(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    if (ZvDict_Type.tp_init(self, args, kwds) < 0) return -1;
    auto* d = reinterpret_cast<StgDictInstance*>(self);
    ZvMem_Free(d->format);
    d->format = nullptr;
    d->ndim = 0;
    ZvMem_Free(d->shape);
    d->shape = nullptr;
    return 0;
}

// Gives up the owned objects and then lets the dictionary clear its entries. The raw blocks stay
// until destruction.
int stgdict_clear(ZvObject* self) {
    stgdict_clear_objects(reinterpret_cast<StgDictInstance*>(self));
    return ZvDict_Type.tp_clear_refs ? ZvDict_Type.tp_clear_refs(self) : 0;
}

// Reports the five owned objects and then the dictionary's entries. The list has to match the one
// in stgdict_clear_objects, or the collector would misjudge cycles through a type.
int stgdict_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    auto* d = reinterpret_cast<StgDictInstance*>(self);
    ZvObject* owned[] = {d->proto, d->argtypes, d->converters, d->restype, d->checker};
    for (ZvObject* o : owned) {
        if (o) {
            int r = visit(o, arg);
            if (r) return r;
        }
    }
    return ZvDict_Type.tp_visit_refs ? ZvDict_Type.tp_visit_refs(self, visit, arg) : 0;
}

// Our own fields go first, because the dictionary's destructor releases the object itself.
void stgdict_destroy(ZvObject* self) {
    auto* d = reinterpret_cast<StgDictInstance*>(self);
    stgdict_clear_objects(d);
    stgdict_free_raw(d);
    ZvDict_Type.tp_destroy(self);
}

}  // namespace

ZvTypeInstance StgDict_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "StgDict",
    .tp_basicsize = sizeof(StgDictInstance),
    .tp_destroy = stgdict_destroy,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_visit_refs = stgdict_traverse,
    .tp_clear_refs = stgdict_clear,
    .tp_init = stgdict_init,
};

// Gives the C description of a type, or null for null, for objects that are not types and for
// types with an ordinary dictionary. No exception is set, so callers can use it as a test. The
// pointer is borrowed from the type.
StgDictInstance* type_stgdict(ZvObject* type) {
    if (!type || !ZvType_Check(type)) return nullptr;
    ZvObject* d = reinterpret_cast<ZvTypeInstance*>(type)->tp_dict;
    if (!d || Zv_TYPE(d) != &StgDict_Type) return nullptr;
    return reinterpret_cast<StgDictInstance*>(d);
}

StgDictInstance* object_stgdict(ZvObject* obj) { return type_stgdict(reinterpret_cast<ZvObject*>(Zv_TYPE(obj))); }

StgDictInstance* new_stgdict() {
    return reinterpret_cast<StgDictInstance*>(ZvObject_CallObject(reinterpret_cast<ZvObject*>(&StgDict_Type), nullptr));
}

// Joins prefix and suffix in a new block that the caller frees with ZvMem_Free. A null prefix
// counts as empty; a null suffix raises ValueError.
char* alloc_format_string(const char* prefix, const char* suffix) {
    if (!suffix) {
        ZvErr_SetString(ZvExc_ValueError, "bad format string");
        return nullptr;
    }
    size_t a = prefix ? strlen(prefix) : 0, b = strlen(suffix);
    char* s = static_cast<char*>(ZvMem_Malloc(a + b + 1));
    if (!s) {
        ZvErr_NoMemory();
        return nullptr;
    }
    if (a) memcpy(s, prefix, a);
    // Copies b + 1 bytes to bring the terminator along. For "&" and "<i" the block has 1 + 2 + 1 =
    // 4 bytes and holds "&<i".
    memcpy(s + a, suffix, b + 1);
    return s;
}

// Makes dst an independent copy of src's C description; the dictionary entries are not copied.
// After a failure dst holds only what it owns itself, so it can be destroyed as usual.
int stgdict_clone(StgDictInstance* dst, StgDictInstance* src) {
    stgdict_clear_objects(dst);
    stgdict_free_raw(dst);
    // Copies the fields from size through shape in one go, so it depends on their order in the
    // struct. A field placed outside that range is not cloned.
    memcpy(&dst->size, &src->size, offsetof(StgDictInstance, shape) + sizeof(dst->shape) - offsetof(StgDictInstance, size));
    // The raw copy left src's pointers here. They are reset before the first step that can fail,
    // or destroying dst would free blocks that belong to src.
    dst->format = nullptr;
    dst->shape = nullptr;
    dst->ffi_type_pointer.elements = nullptr;
    ZvObject** owned[] = {&dst->proto, &dst->argtypes, &dst->converters, &dst->restype, &dst->checker};
    // The object pointers came over with the raw copy too, so dst now takes its own references to
    // them.
    for (ZvObject** p : owned)
        if (*p) Zv_INCREF(*p);
    if (src->format) {
        dst->format = alloc_format_string(nullptr, src->format);
        if (!dst->format) return -1;
    }
    if (src->shape) {
        dst->shape = static_cast<Zv_ssize_t*>(ZvMem_Malloc(sizeof(Zv_ssize_t) * (src->ndim ? src->ndim : 1)));
        if (!dst->shape) {
            ZvErr_NoMemory();
            return -1;
        }
        memcpy(dst->shape, src->shape, sizeof(Zv_ssize_t) * src->ndim);
    }
    if (src->ffi_type_pointer.elements) {
        // The element list ends with a null. For three elements n becomes 3 and four pointers are
        // copied, the terminator included.
        size_t n = 0;
        while (src->ffi_type_pointer.elements[n]) ++n;
        dst->ffi_type_pointer.elements = static_cast<ffi_type**>(ZvMem_Malloc(sizeof(ffi_type*) * (n + 1)));
        if (!dst->ffi_type_pointer.elements) {
            ZvErr_NoMemory();
            return -1;
        }
        memcpy(dst->ffi_type_pointer.elements, src->ffi_type_pointer.elements, sizeof(ffi_type*) * (n + 1));
    }
    return 0;
}

// Makes dict the type's dictionary, which is how type_stgdict finds it later. The type takes a
// reference of its own and the caller keeps the one it has.
int install_stgdict(ZvTypeInstance* type, StgDictInstance* dict) {
    // The existing attributes are merged in first, since the old dictionary is replaced as a
    // whole.
    if (ZvDict_Update(reinterpret_cast<ZvObject*>(dict), type->tp_dict) < 0) return -1;
    ZvObject* old = type->tp_dict;
    type->tp_dict = reinterpret_cast<ZvObject*>(dict);
    Zv_INCREF(type->tp_dict);
    Zv_XDECREF(old);
    // Attribute lookups cached for the type may refer to the old dictionary and have to be
    // invalidated.
    ZvType_Modified(type);
    return 0;
}

// True for a class derived from a concrete simple type, false for a class whose direct base is
// Simple_Type. Getters use this to return a native object for the plain types but an instance for
// subclasses.
bool simple_instance(ZvObject* type) {
    if (!ZvType_Check(type)) return false;
    auto* t = reinterpret_cast<ZvTypeInstance*>(type);
    return ZvType_IsSubtype(Zv_TYPE(type), &SimpleType_Type) && t->tp_base != &Simple_Type;
}

bool is_pointer_instance(ZvObject* o) { return ZvType_IsSubtype(Zv_TYPE(o), &Pointer_Type); }
bool is_array_instance(ZvObject* o) { return ZvType_IsSubtype(Zv_TYPE(o), &Array_Type); }

// ---- Text conversions ------------------------------------------------------------------

ZvObject* encode_text(ZvObject* str) {
    return ZvUnicodeUCS2_AsEncodedString(str, conversion_encoding ? conversion_encoding : "utf-8",
                                         conversion_errors ? conversion_errors : "strict");
}

ZvObject* decode_bytes(ZvObject* bytes) {
    return ZvUnicodeUCS2_FromEncodedObject(bytes, conversion_encoding ? conversion_encoding : "utf-8",
                                           conversion_errors ? conversion_errors : "strict");
}

// ---- Keep-alive tree -------------------------------------------------------------------

ZvObject* get_container(CDataInstance* self) {
    while (self->b_base) self = self->b_base;
    // The holder is created on first use. A root with a length can have several things to keep and
    // gets a dictionary; one without a length gets None, which keep_ref replaces by the single
    // object it keeps. The result is borrowed.
    if (!self->b_objects) {
        if (self->b_length) {
            self->b_objects = ZvDict_New();
            if (!self->b_objects) return nullptr;
        } else {
            Zv_INCREF(Zv_None);
            self->b_objects = Zv_None;
        }
    }
    return self->b_objects;
}

namespace {

// Builds a key from the index and the b_index of each object on the way up to the root, in hex.
// Item 2 of an object that is item 10 of its root gives "2:a", so equal indexes in different
// subobjects do not collide in the root's dictionary.
ZvObject* unique_key(CDataInstance* target, Zv_ssize_t index) {
    char text[256];
    int len = snprintf(text, sizeof text, "%x", static_cast<unsigned>(index));
    while (target->b_base) {
        // A further step adds at most a colon and eight hex digits, so 16 free characters are
        // enough for it.
        if (static_cast<int>(sizeof text) - 1 - len < 16) {
            ZvErr_SetString(ZvExc_ValueError, "nativecall object structure too deep");
            return nullptr;
        }
        len += snprintf(text + len, sizeof text - len, ":%x", static_cast<unsigned>(target->b_index));
        target = target->b_base;
    }
    return ZvUnicodeUCS2_FromStringAndSize(text, len);
}

}  // namespace

// Ties keep to the root above target, so that it lives as long as the memory that points to it.
// The reference is taken over in every case, on failure too, so the caller must not release it.
int keep_ref(CDataInstance* target, Zv_ssize_t index, ZvObject* keep) {
    Ref kept = Ref::steal(keep);
    if (keep == Zv_None) return 0;
    ZvObject* holder = get_container(target);
    if (!holder) return -1;
    // The root has no dictionary, so it keeps one object at a time. The new one is stored before
    // the old is released, as the release can run other code.
    if (!ZvDict_CheckExact(holder)) {
        CDataInstance* root = target;
        while (root->b_base) root = root->b_base;
        ZvObject* old = root->b_objects;
        root->b_objects = kept.release();
        Zv_XDECREF(old);
        return 0;
    }
    // Writing the same place again gives the same key, so the new entry replaces and releases the
    // old one.
    Ref key = Ref::steal(unique_key(target, index));
    if (!key) return -1;
    return ZvDict_SetItem(holder, key.get(), kept.get());
}

// ---- Instance creation -----------------------------------------------------------------

namespace {

// Values of up to kInlineSize bytes live in the object itself, and larger ones get a zeroed heap
// block. b_ptr is null after a failure, so destroying the instance is still possible.
int malloc_buffer(CDataInstance* obj, StgDictInstance* dict) {
    if (dict->size <= kInlineSize) {
        obj->b_ptr = reinterpret_cast<char*>(obj->b_value);
    } else {
        obj->b_ptr = static_cast<char*>(ZvMem_Malloc(dict->size));
        if (!obj->b_ptr) {
            ZvErr_NoMemory();
            return -1;
        }
        memset(obj->b_ptr, 0, dict->size);
    }
    // Set for the inline buffer as well. cdata_destroy tells the two apart by comparing the
    // address.
    obj->b_needsfree = 1;
    obj->b_size = dict->size;
    return 0;
}

// Gives the storage of a type that is about to be instantiated, or raises TypeError if it has
// none.
StgDictInstance* final_stgdict(ZvObject* type) {
    StgDictInstance* dict = type_stgdict(type);
    if (!dict) {
        ZvErr_SetString(ZvExc_TypeError, "abstract class");
        return nullptr;
    }
    // Set before the instance is allocated, because instances take their size and length from this
    // storage. The mark stays even if the allocation then fails.
    dict->flags |= DICTFLAG_FINAL;
    return dict;
}

// Creates an instance without memory behind it. The caller has to set b_ptr, b_size and
// b_needsfree.
CDataInstance* alloc_instance(ZvObject* type, StgDictInstance* dict) {
    auto* t = reinterpret_cast<ZvTypeInstance*>(type);
    auto* obj = reinterpret_cast<CDataInstance*>(t->tp_allocate(t, 0));
    if (!obj) return nullptr;
    obj->b_base = nullptr;
    obj->b_index = 0;
    obj->b_objects = nullptr;
    obj->b_length = dict->length;
    return obj;
}

}  // namespace

// The constructor arguments are ignored here. The instance gets its own buffer of the type's size.
ZvObject* generic_cdata_new(ZvTypeInstance* type, ZvObject*, ZvObject*) {
    StgDictInstance* dict = final_stgdict(reinterpret_cast<ZvObject*>(type));
    if (!dict) return nullptr;
    CDataInstance* obj = alloc_instance(reinterpret_cast<ZvObject*>(type), dict);
    if (!obj) return nullptr;
    if (malloc_buffer(obj, dict) < 0) {
        Zv_DECREF(obj);
        return nullptr;
    }
    return reinterpret_cast<ZvObject*>(obj);
}

// With a base the new object is a view: it uses adr directly and holds the base, whose memory adr
// lies in. Without one it copies the type's size in bytes from adr and is independent of it.
ZvObject* cdata_from_base(ZvObject* type, CDataInstance* base, Zv_ssize_t index, char* adr) {
    StgDictInstance* dict = final_stgdict(type);
    if (!dict) return nullptr;
    CDataInstance* obj = alloc_instance(type, dict);
    if (!obj) return nullptr;
    // The position within the base, which unique_key later uses to build keys for this object.
    obj->b_index = index;
    if (base) {
        obj->b_ptr = adr;
        obj->b_needsfree = 0;
        Zv_INCREF(base);
        obj->b_base = base;
        obj->b_size = dict->size;
    } else {
        if (malloc_buffer(obj, dict) < 0) {
            Zv_DECREF(obj);
            return nullptr;
        }
        memcpy(obj->b_ptr, adr, dict->size);
    }
    return reinterpret_cast<ZvObject*>(obj);
}

// Wraps foreign memory without copying or owning it. Nothing here keeps adr valid, so the caller
// has to, as from_buffer does by means of keep_ref.
ZvObject* cdata_at_address(ZvObject* type, void* adr) {
    StgDictInstance* dict = final_stgdict(type);
    if (!dict) return nullptr;
    CDataInstance* obj = alloc_instance(type, dict);
    if (!obj) return nullptr;
    obj->b_ptr = static_cast<char*>(adr);
    obj->b_needsfree = 0;
    obj->b_size = dict->size;
    return reinterpret_cast<ZvObject*>(obj);
}

// ---- Typed access ----------------------------------------------------------------------

ZvObject* cdata_get(ZvObject* type, GetterFn getfunc, CDataInstance* src, Zv_ssize_t index, Zv_ssize_t size,
                    char* adr) {
    // A getter given by the caller goes first, then that of a plain simple type. Other types yield
    // a view into src, so changes made through the result reach the original memory.
    if (getfunc) return getfunc(adr, size);
    StgDictInstance* dict = type_stgdict(type);
    if (dict && dict->getfunc && !simple_instance(type)) return dict->getfunc(adr, size);
    return cdata_from_base(type, src, index, adr);
}

namespace {

// Writes value to ptr and returns a new reference to what must be kept alive for it, None if there
// is nothing, or null with an exception set. An explicit setter goes first; without one, values
// that are not C data follow the type's own rules and C data is checked for compatibility.
ZvObject* set_value(CDataInstance* dst, ZvObject* type, SetterFn setfunc, ZvObject* value, Zv_ssize_t size,
                    char* ptr) {
    if (setfunc) return setfunc(ptr, value, size);
    if (!CData_Check(value)) {
        StgDictInstance* dict = type_stgdict(type);
        if (dict && dict->setfunc) return dict->setfunc(ptr, value, size);
        if (ZvTuple_Check(value)) {
            // A tuple serves as constructor arguments: (1, 2) assigned to a struct type calls
            // type(1, 2), and the new instance is then copied in by the recursive call.
            Ref ob = Ref::steal(ZvObject_CallObject(type, value));
            if (!ob) {
                extend_error(ZvExc_RuntimeError, "(%s) ", reinterpret_cast<ZvTypeInstance*>(type)->tp_name);
                return nullptr;
            }
            return set_value(dst, type, setfunc, ob.get(), size, ptr);
        }
        if (value == Zv_None && ZvType_IsSubtype(Zv_TYPE(type), &PointerType_Type)) {
            *reinterpret_cast<void**>(ptr) = nullptr;
            Zv_RETURN_NONE;
        }
        ZvErr_Format(ZvExc_TypeError, "expected %s instance, got %s", reinterpret_cast<ZvTypeInstance*>(type)->tp_name,
                     tp_name_of(value));
        return nullptr;
    }
    auto* src = reinterpret_cast<CDataInstance*>(value);
    int r = ZvObject_IsInstance(value, type);
    if (r < 0) return nullptr;
    if (r) {
        // Source and target may overlap, for example when an object is assigned to a part of the
        // same memory, so memcpy would not do.
        memmove(ptr, src->b_ptr, size);
        // The copied bytes may contain pointers to objects that src's root keeps alive. The holder
        // is handed on so that the target keeps them too.
        ZvObject* holder = get_container(src);
        if (!holder) return nullptr;
        Zv_INCREF(holder);
        return holder;
    }
    if (ZvType_IsSubtype(Zv_TYPE(type), &PointerType_Type) && is_array_instance(value)) {
        StgDictInstance* p1 = object_stgdict(value);
        StgDictInstance* p2 = type_stgdict(type);
        // A pointer accepts an array with the same item type and then points to its first item, as
        // in C.
        if (p1 && p2 && p1->proto == p2->proto) {
            *reinterpret_cast<void**>(ptr) = src->b_ptr;
            ZvObject* holder = get_container(src);
            if (!holder) return nullptr;
            // The pointer leads into the array's memory, so the array itself has to be kept,
            // together with the objects its items refer to.
            return Zv_BuildValue("(OO)", holder, value);
        }
    }
    ZvErr_Format(ZvExc_TypeError, "incompatible types, %s instance instead of %s instance", tp_name_of(value),
                 reinterpret_cast<ZvTypeInstance*>(type)->tp_name);
    return nullptr;
}

}  // namespace

// Stores value at adr and records under index what it depends on. dst has to be C data, because
// the record goes to its root.
int cdata_set(CDataInstance* dst, ZvObject* type, SetterFn setfunc, ZvObject* value, Zv_ssize_t index,
              Zv_ssize_t size, char* adr) {
    if (!CData_Check(reinterpret_cast<ZvObject*>(dst))) {
        ZvErr_SetString(ZvExc_TypeError, "not a ctype instance");
        return -1;
    }
    ZvObject* result = set_value(dst, type, setfunc, value, size, adr);
    if (!result) return -1;
    // keep_ref takes over the reference returned by set_value.
    return keep_ref(dst, index, result);
}

// ---- The class methods of every C type -------------------------------------------------

ZvObject* cdata_type_from_param(ZvObject* type, ZvObject* value) {
    // An instance of the type is passed on as it is. The result is a new reference in each
    // successful case.
    int r = ZvObject_IsInstance(value, type);
    if (r < 0) return nullptr;
    if (r) {
        Zv_INCREF(value);
        return value;
    }
    const char* tname = reinterpret_cast<ZvTypeInstance*>(type)->tp_name;
    if (Zv_TYPE(value) == &CArg_Type) {
        auto* carg = reinterpret_cast<CArgInstance*>(value);
        StgDictInstance* dict = type_stgdict(type);
        // An argument record is accepted if the object it wraps is an instance of the type's
        // proto. A pointer type thus takes a reference to an object of the type it points to.
        if (dict && dict->proto && carg->obj) {
            r = ZvObject_IsInstance(carg->obj, dict->proto);
            if (r < 0) return nullptr;
            if (r) {
                Zv_INCREF(value);
                return value;
            }
        }
        ZvErr_Format(ZvExc_TypeError, "expected %s instance instead of pointer to %s", tname,
                     carg->obj ? tp_name_of(carg->obj) : "???");
        return nullptr;
    }
    Ref as_param = Ref::steal(ZvObject_GetAttrString(value, "_as_parameter_"));
    // The substitute object goes through the same checks, so it may be an instance, a record or an
    // object with _as_parameter_ again.
    if (as_param) return cdata_type_from_param(type, as_param.get());
    ZvErr_Clear();
    ZvErr_Format(ZvExc_TypeError, "expected %s instance instead of %s", tname, tp_name_of(value));
    return nullptr;
}

namespace {

}  // namespace

// Accepts an integer and wraps the memory at that address. The caller answers for the address
// being valid and staying so.
ZvObject* from_address(ZvObject* type, ZvObject* value) {
    if (!ZvLong_Check(value)) {
        ZvErr_SetString(ZvExc_TypeError, "integer expected");
        return nullptr;
    }
    void* adr = ZvLong_AsVoidPtr(value);
    // A null pointer is also the proper result for 0, so the error state decides and not the
    // pointer.
    if (ZvErr_Occurred()) return nullptr;
    return cdata_at_address(type, adr);
}

namespace {

// Buffer checks shared by from_buffer and from_buffer_copy; the view stays held.
int get_buffer_at(ZvObject* type, ZvObject* obj, Zv_ssize_t offset, int flags, ZvBufferView* view) {
    StgDictInstance* dict = type_stgdict(type);
    if (!dict) {
        ZvErr_SetString(ZvExc_TypeError, "abstract class");
        return -1;
    }
    if (ZvObject_GetBuffer(obj, view, flags) < 0) return -1;
    if (offset < 0) {
        ZvBuffer_Release(view);
        ZvErr_SetString(ZvExc_ValueError, "offset cannot be negative");
        return -1;
    }
    // offset is not negative here, so the subtraction cannot overflow. With 10 bytes, an offset of
    // 4 and a size of 8, 6 is less than 8 and the message asks for at least 12.
    if (view->length - offset < dict->size) {
        ZvErr_Format(ZvExc_ValueError, "Buffer size too small (%zd instead of at least %zd bytes)", view->length,
                     dict->size + offset);
        // Released after the message is built, since the message uses the view's length.
        ZvBuffer_Release(view);
        return -1;
    }
    return 0;
}

}  // namespace

// Makes an instance that shares the memory of another object. The buffer has to be writable,
// because assignments to the instance write straight into it.
ZvObject* from_buffer(ZvObject* type, ZvObject* args) {
    ZvObject* obj;
    Zv_ssize_t offset = 0;
    if (!ZvArg_ParseTuple(args, "O|n:from_buffer", &obj, &offset)) return nullptr;
    ZvBufferView view;
    if (get_buffer_at(type, obj, offset, ZV_BUF_WRITABLE, &view) < 0) return nullptr;
    char* adr = static_cast<char*>(view.data) + offset;
    // The instance keeps the export itself, not only the object: an exporter that moves
    // its memory (a bytearray growing) then refuses to while the instance lives.
    ZvObject* keep = ZvMemoryView_FromBuffer(&view);
    if (!keep) {
        if (view.owner) ZvBuffer_Release(&view);
        return nullptr;
    }
    Ref result = Ref::steal(cdata_at_address(type, adr));
    if (!result) {
        // At this point no instance has taken over the memoryview, so it is dropped here.
        Zv_DECREF(keep);
        return nullptr;
    }
    // keep_ref owns keep from here on, even if it fails, so the error path does not release it.
    // The index -1 gives the key "ffffffff" when the instance has a dictionary.
    if (keep_ref(result.as<CDataInstance>(), -1, keep) < 0) return nullptr;
    return result.release();
}

// Copies the bytes into an instance with its own buffer, so a read-only source will do and the
// source is free again afterwards.
ZvObject* from_buffer_copy(ZvObject* type, ZvObject* args) {
    ZvObject* obj;
    Zv_ssize_t offset = 0;
    if (!ZvArg_ParseTuple(args, "O|n:from_buffer", &obj, &offset)) return nullptr;
    ZvBufferView view;
    if (get_buffer_at(type, obj, offset, ZV_BUF_SIMPLE, &view) < 0) return nullptr;
    Ref result = Ref::steal(generic_cdata_new(reinterpret_cast<ZvTypeInstance*>(type), nullptr, nullptr));
    if (result) {
        auto* cd = result.as<CDataInstance>();
        // get_buffer_at has made sure that b_size bytes follow the offset.
        memcpy(cd->b_ptr, static_cast<char*>(view.data) + offset, cd->b_size);
    }
    ZvBuffer_Release(&view);
    return result.release();
}

// Looks up a symbol in the library whose handle is in dll._handle. missing_exc is the class raised
// if the symbol is not there, so callers can choose their own.
void* library_symbol(ZvObject* dll, const char* name, ZvObject* missing_exc) {
    Ref handle = Ref::steal(ZvObject_GetAttrString(dll, "_handle"));
    if (!handle) return nullptr;
    if (!ZvLong_Check(handle.get())) {
        ZvErr_SetString(ZvExc_TypeError, "the _handle attribute of the second argument must be an integer");
        return nullptr;
    }
    void* h = ZvLong_AsVoidPtr(handle.get());
    if (ZvErr_Occurred()) {
        ZvErr_SetString(ZvExc_ValueError, "could not convert the _handle attribute to a pointer");
        return nullptr;
    }
    // Clears an older message, so that the one read after dlsym belongs to this lookup.
    dlerror();
    void* adr = dlsym(h, name);
    if (!adr) {
        const char* msg = dlerror();
        ZvErr_SetString(missing_exc, msg ? msg : "symbol not found");
    }
    return adr;
}

// Wraps a variable exported by a library. The instance holds no reference to dll, so the library
// must stay loaded while the instance is in use.
ZvObject* in_dll(ZvObject* type, ZvObject* args) {
    ZvObject* dll;
    char* name;
    if (!ZvArg_ParseTuple(args, "Os:in_dll", &dll, &name)) return nullptr;
    void* adr = library_symbol(dll, name, ZvExc_ValueError);
    if (!adr) return nullptr;
    return cdata_at_address(type, adr);
}

ZvMethodEntry kCDataTypeMethods[] = {
    ZV_CDATA_TYPE_METHODS(cdata_type_from_param),
    {nullptr, nullptr, 0, nullptr},
};

namespace {

// Runs for a type multiplied by a number and gives the array type of that length. Zero is allowed.
ZvObject* cdata_type_repeat(ZvObject* self, Zv_ssize_t length) {
    if (length < 0) {
        ZvErr_Format(ZvExc_ValueError, "Array length must be >= 0, not %zd", length);
        return nullptr;
    }
    return array_type_from_ctype(self, length);
}

}  // namespace

ZvSequenceSlots kCDataTypeSequence = {
    .sq_mul = cdata_type_repeat,
};

// ---- _CData ----------------------------------------------------------------------------

int cdata_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    if (cd->b_objects) {
        int r = visit(cd->b_objects, arg);
        if (r) return r;
    }
    // A view holds its base by a counted reference, so the collector has to be told of it even
    // though cdata_clear does not drop it.
    if (cd->b_base) return visit(reinterpret_cast<ZvObject*>(cd->b_base), arg);
    return 0;
}

// The collector only needs the keep-alive holder dropped: every cycle through C data
// passes through a root's holder, since views keep nothing of their own. The buffer and
// the base stay until destruction, so anything that still reads a cleared instance (or
// a view into it) reads memory that is still there.
int cdata_clear(ZvObject* self) {
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    ZvObject* objects = cd->b_objects;
    // Emptied before the release, as the objects being dropped can lead back to this instance.
    cd->b_objects = nullptr;
    Zv_XDECREF(objects);
    return 0;
}

namespace {

// Untracks first, then drops the kept objects, the buffer and the base, and at last frees the
// object.
void cdata_destroy(ZvObject* self) {
    ZvObject_GC_UnTrack(self);
    cdata_clear(self);
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    // Freed by whether the buffer is the inline one, so a small instance moved to a
    // heap block is freed too.
    if (cd->b_needsfree && cd->b_ptr && cd->b_ptr != reinterpret_cast<char*>(cd->b_value)) ZvMem_Free(cd->b_ptr);
    cd->b_ptr = nullptr;
    cd->b_needsfree = 0;
    // A view's b_ptr lies in the base's memory, so the base is released after the view has given
    // up its pointer.
    CDataInstance* base = cd->b_base;
    cd->b_base = nullptr;
    Zv_XDECREF(base);
    Zv_TYPE(self)->tp_free(self);
}

// C data can change its contents at any time, so hashing raises an error; -1 is the return value
// that signals one.
Zv_hash_t cdata_hash(ZvObject*) {
    ZvErr_SetString(ZvExc_TypeError, "unhashable type");
    return -1;
}

// Exports the instance's memory without a copy and as writable. The request flags are not looked
// at, so a consumer gets format and shape even if it did not ask for them.
int cdata_getbuffer(ZvObject* self, ZvBufferView* view, int) {
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    StgDictInstance* dict = object_stgdict(self);
    view->data = cd->b_ptr;
    // The view owns this reference, which keeps the memory alive until the consumer releases the
    // view.
    Zv_INCREF(self);
    view->owner = self;
    view->length = cd->b_size;
    view->readonly = 0;
    // A type without a format is exported as plain bytes. Format and shape belong to the type
    // storage and are not copied.
    view->format = const_cast<char*>(dict && dict->format ? dict->format : "B");
    view->ndim = dict ? dict->ndim : 0;
    view->shape = dict ? dict->shape : nullptr;
    Zv_ssize_t itemsize = cd->b_size;
    // Divides the total size by the dimensions. 24 bytes with shape (2, 3) give 24 / 2 / 3 = 4 per
    // item. A dimension of 0 is skipped to avoid a division by zero.
    for (int i = 0; i < view->ndim; ++i)
        if (view->shape[i]) itemsize /= view->shape[i];
    view->itemsize = itemsize;
    // Without strides the consumer takes the items to lie next to each other in C order.
    view->strides = nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

// There is no release function, because cdata_getbuffer allocates nothing for a view.
ZvBufferSlots cdata_buffer = {cdata_getbuffer, nullptr};

bool has_pointers(StgDictInstance* dict) {
    return dict->flags & (TYPEFLAG_ISPOINTER | TYPEFLAG_HASPOINTER);
}

// Returns a new reference to the instance's __dict__, or an empty dictionary if it cannot be read,
// so that the pickled state has the same form in both cases.
ZvObject* instance_dict(ZvObject* self) {
    ZvObject* d = ZvObject_GetAttrString(self, "__dict__");
    if (d) return d;
    ZvErr_Clear();
    return ZvDict_New();
}

// Describes the instance as a callable and its arguments: the type and a pair of attributes and
// raw bytes. __setstate__ takes the same pair. Pointers are refused because an address means
// nothing in another process.
ZvObject* cdata_reduce(ZvObject* self, ZvObject*) {
    StgDictInstance* dict = object_stgdict(self);
    if (!dict || has_pointers(dict)) {
        ZvErr_SetString(ZvExc_ValueError, "nativecall objects containing pointers cannot be pickled");
        return nullptr;
    }
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    ZvObject* d = instance_dict(self);
    if (!d) return nullptr;
    // N hands over the references to d and the new bytes object, so neither is released here. If
    // the bytes could not be made, the null makes the whole call fail.
    return Zv_BuildValue("O(O(NN))", unpickle_function, Zv_TYPE(self), d,
                         ZvBytes_FromStringAndSize(cd->b_ptr, cd->b_size));
}

ZvObject* cdata_setstate(ZvObject* self, ZvObject* args) {
    ZvObject* d;
    char* data;
    Zv_ssize_t len;
    if (!ZvArg_ParseTuple(args, "Os#", &d, &data, &len)) return nullptr;
    StgDictInstance* dict = object_stgdict(self);
    // Raw bytes of a pointer would become an address: such states are refused as their
    // pickles are.
    if (!dict || has_pointers(dict)) {
        ZvErr_SetString(ZvExc_ValueError, "nativecall objects containing pointers cannot be pickled");
        return nullptr;
    }
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    // Copies the smaller of the two sizes. With 4 bytes of state for an 8-byte object, the last 4
    // bytes keep their value; surplus state is ignored.
    memmove(cd->b_ptr, data, len < cd->b_size ? len : cd->b_size);
    Ref mydict = Ref::steal(ZvObject_GetAttrString(self, "__dict__"));
    if (!mydict) return nullptr;
    // Merges the saved attributes into the present ones instead of replacing the dictionary.
    Ref r = Ref::steal(ZvObject_CallMethod(mydict.get(), "update", "(O)", d));
    if (!r) return nullptr;
    Zv_RETURN_NONE;
}

// The default is to return the object itself, as a new reference.
ZvObject* cdata_from_outparam(ZvObject* self, ZvObject*) {
    Zv_INCREF(self);
    return self;
}

ZvMethodEntry cdata_methods[] = {
    {"__nativecall_from_outparam__", cdata_from_outparam, METH_NO_ARGS, nullptr},
    {"__reduce__", cdata_reduce, METH_NO_ARGS, nullptr},
    {"__setstate__", cdata_setstate, METH_POSITIONAL, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// These expose the memory bookkeeping for inspection. They are read-only, since a changed base or
// holder could free memory that is still in use.
ZvMemberEntry cdata_members[] = {
    {"_b_base_", ZV_MEMBER_OBJECT, offsetof(CDataInstance, b_base), ZV_MEMBER_READONLY, "the base object"},
    {"_b_needsfree_", ZV_MEMBER_INT, offsetof(CDataInstance, b_needsfree), ZV_MEMBER_READONLY,
     "whether the object owns the memory or not"},
    {"_objects", ZV_MEMBER_OBJECT, offsetof(CDataInstance, b_objects), ZV_MEMBER_READONLY,
     "internal objects tree (NEVER CHANGE THIS OBJECT!)"},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

ZvTypeInstance CData_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall._CData",
    .tp_basicsize = sizeof(CDataInstance),
    .tp_destroy = cdata_destroy,
    .tp_hash = cdata_hash,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_buffer_slots = &cdata_buffer,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_visit_refs = cdata_traverse,
    .tp_clear_refs = cdata_clear,
    .tp_method_entries = cdata_methods,
    .tp_member_entries = cdata_members,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_free = ZvObject_GC_Del,
};

// ---- CArgObject ------------------------------------------------------------------------

namespace {

// obj can be null when the record did not have to keep an object alive.
void carg_destroy(ZvObject* self) {
    auto* a = reinterpret_cast<CArgInstance*>(self);
    Zv_XDECREF(a->obj);
    ZvObject_Free(self);
}

// The tag selects the union member to print. A record with an unknown tag shows its own address
// instead of a value.
ZvObject* carg_repr(ZvObject* self) {
    auto* a = reinterpret_cast<CArgInstance*>(self);
    char buf[256];
    switch (a->tag) {
    case 'b': case 'B': snprintf(buf, sizeof buf, "<cparam '%c' (%d)>", a->tag, a->value.b); break;
    case 'h': case 'H': snprintf(buf, sizeof buf, "<cparam '%c' (%d)>", a->tag, a->value.h); break;
    case 'i': case 'I': snprintf(buf, sizeof buf, "<cparam '%c' (%d)>", a->tag, a->value.i); break;
    case 'l': case 'L': snprintf(buf, sizeof buf, "<cparam '%c' (%ld)>", a->tag, a->value.l); break;
    case 'q': case 'Q': snprintf(buf, sizeof buf, "<cparam '%c' (%lld)>", a->tag, a->value.q); break;
    case 'd': snprintf(buf, sizeof buf, "<cparam '%c' (%f)>", a->tag, a->value.d); break;
    case 'f': snprintf(buf, sizeof buf, "<cparam '%c' (%f)>", a->tag, static_cast<double>(a->value.f)); break;
    case 'c': snprintf(buf, sizeof buf, "<cparam '%c' (%c)>", a->tag, a->value.c); break;
    case 'z': case 'Z': case 'P': snprintf(buf, sizeof buf, "<cparam '%c' (%p)>", a->tag, a->value.p); break;
    default: snprintf(buf, sizeof buf, "<cparam '%c' at %p>", a->tag, static_cast<void*>(self)); break;
    }
    return ZvUnicodeUCS2_FromStringAndSize(buf, strlen(buf));
}

ZvMemberEntry carg_members[] = {
    {"_obj", ZV_MEMBER_OBJECT, offsetof(CArgInstance, obj), ZV_MEMBER_READONLY, "the wrapped object"},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

ZvTypeInstance CArg_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "CArgObject",
    .tp_basicsize = sizeof(CArgInstance),
    .tp_destroy = carg_destroy,
    .tp_repr = carg_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_member_entries = carg_members,
};

// The allocation leaves the fields unset, so they are filled in here. obj in particular must be
// null, because carg_destroy releases it.
CArgInstance* new_carg() {
    auto* a = reinterpret_cast<CArgInstance*>(_ZvObject_New(&CArg_Type));
    if (!a) return nullptr;
    a->pffi_type = nullptr;
    a->tag = 0;
    a->obj = nullptr;
    a->size = 0;
    memset(&a->value, 0, sizeof a->value);
    return a;
}

// Replaces the pending exception by one of class exc_class. Its text is the formatted prefix, the
// old class, a colon and the old message, so the cause stays readable.
void extend_error(ZvObject* exc_class, const char* fmt, ...) {
    va_list vargs;
    va_start(vargs, fmt);
    ZvObject* s = ZvUnicodeUCS2_FromFormatV(fmt, vargs);
    va_end(vargs);
    if (!s) return;
    ZvObject *tp, *v, *tb;
    ZvErr_Fetch(&tp, &v, &tb);
    // Errors may be pending as a class and a bare value. After this, v is an exception object
    // whose text is the message.
    ZvErr_NormalizeException(&tp, &v, &tb);
    ZvObject* cls_str = tp ? ZvObject_Str(tp) : nullptr;
    if (cls_str) {
        // Takes over the second string and sets s to null on failure, which is why s is tested
        // again before it is used further.
        ZvUnicode_AppendAndDel(&s, cls_str);
        ZvUnicode_AppendAndDel(&s, ZvUnicodeUCS2_FromString(": "));
    } else {
        ZvErr_Clear();
    }
    if (s) {
        ZvObject* msg = v ? ZvObject_Str(v) : nullptr;
        if (msg) {
            ZvUnicode_AppendAndDel(&s, msg);
        } else {
            ZvErr_Clear();
            // Stands in when there is no value or when its text cannot be made, so that the new
            // exception is raised anyway.
            ZvUnicode_AppendAndDel(&s, ZvUnicodeUCS2_FromString("???"));
        }
    }
    if (s) ZvErr_SetObject(exc_class, s);
    // Fetching handed over these references, and the new exception replaces the old one, so they
    // are released here.
    Zv_XDECREF(tp);
    Zv_XDECREF(v);
    Zv_XDECREF(tb);
    Zv_XDECREF(s);
}

// ---- Weak-proxy dict entries -----------------------------------------------------------

namespace {

// The callback of a weak proxy stored in a dictionary. It owns the key and the dictionary, so both
// are still there when the proxied object dies.
struct DictRemoverInstance {
    ZvObject ob_base;
    ZvObject* key;
    ZvObject* dict;
};

void remover_destroy(ZvObject* self) {
    auto* r = reinterpret_cast<DictRemoverInstance*>(self);
    Zv_XDECREF(r->key);
    Zv_XDECREF(r->dict);
    Zv_TYPE(self)->tp_free(self);
}

// Runs when the proxied object dies and deletes its entry. The fields are emptied afterwards, so a
// second call does nothing.
ZvObject* remover_call(ZvObject* self, ZvObject*, ZvObject*) {
    auto* r = reinterpret_cast<DictRemoverInstance*>(self);
    if (r->key && r->dict) {
        // A weak reference callback has no caller to raise to, so a failure, such as an entry that
        // is already gone, is only reported.
        if (ZvDict_DelItem(r->dict, r->key) < 0) ZvErr_WriteUnraisable(r->dict);
        ZvObject *k = r->key, *d = r->dict;
        // The dictionary holds the proxy, the proxy this callback and the callback the dictionary.
        // Dropping both references here breaks that ring.
        r->key = nullptr;
        r->dict = nullptr;
        Zv_DECREF(k);
        Zv_DECREF(d);
    }
    Zv_RETURN_NONE;
}

}  // namespace

ZvTypeInstance DictRemover_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall.DictRemover",
    .tp_basicsize = sizeof(DictRemoverInstance),
    .tp_destroy = remover_destroy,
    .tp_call = remover_call,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_doc = "deletes a key from a dictionary",
    .tp_allocate = ZvType_GenericAlloc,
    .tp_free = ZvObject_Free,
};

// Stores item under key without keeping it alive, and the entry goes away together with item.
// Returns 0, or -1 with an exception set.
int dict_set_item_proxy(ZvObject* dict, ZvObject* key, ZvObject* item) {
    Ref obj = Ref::steal(ZvObject_CallObject(reinterpret_cast<ZvObject*>(&DictRemover_Type), nullptr));
    if (!obj) return -1;
    auto* remover = obj.as<DictRemoverInstance>();
    Zv_INCREF(key);
    remover->key = key;
    Zv_INCREF(dict);
    remover->dict = dict;
    // The proxy takes its own reference to the remover, so the local one can go when the function
    // returns.
    Ref proxy = Ref::steal(ZvWeakref_NewProxy(item, obj.get()));
    if (!proxy) return -1;
    return ZvDict_SetItem(dict, key, proxy.get());
}

// Returns the object itself instead of its proxy, or null if the key is missing or the object is
// dead. The reference is borrowed, so the caller has to take its own before running code that
// could release the object.
ZvObject* dict_get_item_proxy(ZvObject* dict, ZvObject* key) {
    ZvObject* item = ZvDict_GetItem(dict, key);
    if (!item) return nullptr;
    if (Zv_TYPE(item) == &_ZvWeakref_ProxyType || Zv_TYPE(item) == &_ZvWeakref_CallableProxyType) {
        // A proxy whose object has died yields None, which is treated like a missing entry.
        item = ZvWeakref_GetObject(item);
        if (item == Zv_None) return nullptr;
    }
    return item;
}

}  // namespace nativecall

namespace nativecall {

// Makes an argument record that passes p as a pointer. obj is what p belongs to; the record holds
// it, so the memory stays valid as long as the record lives.
CArgInstance* pointer_carg(void* p, ZvObject* obj) {
    CArgInstance* a = new_carg();
    if (!a) return nullptr;
    a->tag = 'P';
    a->pffi_type = &ffi_type_pointer;
    a->value.p = p;
    Zv_INCREF(obj);
    a->obj = obj;
    return a;
}

}  // namespace nativecall
