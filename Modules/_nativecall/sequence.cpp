// Pointer and array types: their metatypes, the pointer's contents and indexing at any
// offset, bounds-checked array indexing and slicing, the string attributes of char and
// wide-char arrays, and the cache of array types.
#include <string.h>
#include <wchar.h>

#include "nativecall.hpp"

namespace nativecall {

// ---- Pointer types ---------------------------------------------------------------------

int pointer_type_set_proto(StgDictInstance* dict, ZvObject* type) {
    // Both checks come before dict is touched, so a rejected type leaves the earlier item type in
    // place.
    if (!ZvType_Check(type)) {
        ZvErr_SetString(ZvExc_TypeError, "_type_ must be a type");
        return -1;
    }
    if (!type_stgdict(type)) {
        ZvErr_SetString(ZvExc_TypeError, "_type_ must have storage info");
        return -1;
    }
    // The new type is retained and stored before the old one is released. Setting the same type
    // again therefore cannot destroy it, and code run by that release finds a valid proto.
    Zv_INCREF(type);
    ZvObject* old = dict->proto;
    dict->proto = type;
    Zv_XDECREF(old);
    return 0;
}

// Takes over the caller's reference to obj on success and failure alike: keep drops it at return,
// and the argument record holds a reference of its own. A caller that still needs obj has to add a
// reference first, as pointer_type_from_param does.
CArgInstance* byref_instance(ZvObject* obj) {
    Ref keep = Ref::steal(obj);
    if (!CData_Check(obj)) {
        ZvErr_SetString(ZvExc_TypeError, "expected CData instance");
        return nullptr;
    }
    return pointer_carg(reinterpret_cast<CDataInstance*>(obj)->b_ptr, obj);
}

namespace {

// A pointer passes the address stored in its memory, hence the extra dereference of b_ptr. The
// record keeps the instance alive during the call.
CArgInstance* pointer_paramfunc(CDataInstance* self) {
    return pointer_carg(*reinterpret_cast<void**>(self->b_ptr), reinterpret_cast<ZvObject*>(self));
}

// An array passes the address of its own memory, as a C array does when it is given to a function.
CArgInstance* array_paramfunc(CDataInstance* self) {
    return pointer_carg(self->b_ptr, reinterpret_cast<ZvObject*>(self));
}

// Fills in the storage first, then creates the class and swaps the storage in for its dict. Until
// then dict_ref and result own the two halves, so an early return releases both. A class without
// _type_ is accepted here and stays incomplete until set_type supplies one.
ZvObject* pointer_type_new(ZvTypeInstance* meta, ZvObject* args, ZvObject* kwds) {
    Ref dict_ref = Ref::steal(new_stgdict());
    if (!dict_ref) return nullptr;
    auto* dict = dict_ref.as<StgDictInstance>();
    dict->size = sizeof(void*);
    dict->align = ffi_type_pointer.alignment;
    dict->length = 1;
    dict->ffi_type_pointer = ffi_type_pointer;
    dict->paramfunc = pointer_paramfunc;
    dict->flags |= TYPEFLAG_ISPOINTER;
    // The class body's dict is the third of three arguments. In other call shapes it is left null,
    // and the base metatype's tp_new gets to judge the arguments.
    ZvObject* typedict = ZvTuple_Check(args) && ZvTuple_GET_SIZE(args) == 3 ? ZvTuple_GET_ITEM(args, 2) : nullptr;
    ZvObject* proto = typedict && ZvDict_Check(typedict) ? ZvDict_GetItemString(typedict, "_type_") : nullptr;
    if (proto) {
        if (pointer_type_set_proto(dict, proto) < 0) return nullptr;
        // Cannot be null, since pointer_type_set_proto has just refused types without storage.
        StgDictInstance* itemdict = type_stgdict(proto);
        // Prefixes the item's format with an ampersand, so an item format of "<i" gives "&<i". An
        // item without a format counts as "B".
        dict->format = alloc_format_string("&", itemdict->format ? itemdict->format : "B");
    } else {
        dict->format = alloc_format_string("&", "B");
    }
    if (!dict->format) return nullptr;
    Ref result = Ref::steal(ZvType_Type.tp_new(meta, args, kwds));
    if (!result) return nullptr;
    if (install_stgdict(result.as<ZvTypeInstance>(), dict) < 0) return nullptr;
    return result.release();
}

// Completes a pointer class that was created without an item type, or gives it another one.
ZvObject* pointer_type_set_type(ZvObject* self, ZvObject* type) {
    StgDictInstance* dict = type_stgdict(self);
    if (!dict) {
        ZvErr_SetString(ZvExc_TypeError, "abstract class");
        return nullptr;
    }
    if (pointer_type_set_proto(dict, type) < 0) return nullptr;
    // proto serves the C++ code and the _type_ entry serves attribute lookup, so both have to
    // change together. The entry is written straight into the class's dict, past normal attribute
    // assignment, which is why the type is then told that it was modified.
    if (ZvDict_SetItemString(reinterpret_cast<ZvObject*>(dict), "_type_", type) < 0) return nullptr;
    ZvType_Modified(reinterpret_cast<ZvTypeInstance*>(self));
    Zv_RETURN_NONE;
}

// Tries the cheap matches in order: None passes through, an instance of the item type is passed by
// address, and a pointer or array whose item type is the same or a subclass is passed as it is.
// The rest goes to the general conversion. For a pointer to T, both a T and an array of T are
// therefore accepted.
ZvObject* pointer_type_from_param(ZvObject* type, ZvObject* value) {
    if (value == Zv_None) Zv_RETURN_NONE;
    StgDictInstance* typedict = type_stgdict(type);
    if (!typedict) {
        ZvErr_SetString(ZvExc_TypeError, "abstract class");
        return nullptr;
    }
    if (typedict->proto) {
        int r = ZvObject_IsInstance(value, typedict->proto);
        if (r > 0) {
            Zv_INCREF(value);
            return reinterpret_cast<ZvObject*>(byref_instance(value));
        }
        // A failed instance check counts as no match. Its exception is cleared so that it does not
        // stay pending during the later attempts.
        if (r < 0) ZvErr_Clear();
        if (is_pointer_instance(value) || is_array_instance(value)) {
            StgDictInstance* v = object_stgdict(value);
            if (v && v->proto && ZvType_Check(v->proto) &&
                ZvType_IsSubtype(reinterpret_cast<ZvTypeInstance*>(v->proto),
                                 reinterpret_cast<ZvTypeInstance*>(typedict->proto))) {
                Zv_INCREF(value);
                return value;
            }
        }
    }
    return cdata_type_from_param(type, value);
}

ZvMethodEntry pointer_type_methods[] = {
    ZV_CDATA_TYPE_METHODS(pointer_type_from_param),
    {"set_type", pointer_type_set_type, METH_ONE_ARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Classes made by this metatype own a reference to their item type inside their storage. The
// collector slots are the proto_ pair for that reason, so that cycles through proto can be found
// and broken.
ZvTypeInstance PointerType_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall.ZvCPointerType",
    .tp_sequence_slots = &kCDataTypeSequence,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "metatype for the Pointer Objects",
    .tp_visit_refs = proto_traverse,
    .tp_clear_refs = proto_clear,
    .tp_method_entries = pointer_type_methods,
    .tp_new = pointer_type_new,
};

// ---- Slices shared by arrays and pointers ----------------------------------------------

namespace {

// The items start, start + step, ... (slicelen of them) at base: bytes for 'c' items,
// str for 'u' items, else a list of the items read one by one.
template <class ItemRead>
ZvObject* gather_slice(GetterFn itemget, char* base, Zv_ssize_t start, Zv_ssize_t step, Zv_ssize_t slicelen,
                       ItemRead read_item) {
    // start, step and slicelen count items, not bytes. Char items are one byte wide, so they can
    // be added to base directly.
    if (is_getter(itemget, 'c')) {
        // An empty slice returns before base is used, because a NULL pointer may arrive here with
        // a length of 0.
        if (slicelen <= 0) return ZvBytes_FromStringAndSize("", 0);
        if (step == 1) return ZvBytes_FromStringAndSize(base + start, slicelen);
        char* dest = static_cast<char*>(ZvMem_Malloc(slicelen));
        if (!dest) return ZvErr_NoMemory();
        // step may be negative: over "abcdef", start 4, step -2 and length 3 collect "eca".
        for (Zv_ssize_t cur = start, i = 0; i < slicelen; cur += step, ++i) dest[i] = base[cur];
        ZvObject* r = ZvBytes_FromStringAndSize(dest, slicelen);
        ZvMem_Free(dest);
        return r;
    }
    if (is_getter(itemget, 'u')) {
        // With a wide-character pointer, adding start or indexing with cur advances by whole
        // characters.
        auto* w = reinterpret_cast<wchar_t*>(base);
        if (slicelen <= 0) return ZvUnicodeUCS2_FromStringAndSize("", 0);
        if (step == 1) return ZvUnicodeUCS2_FromWideChar(w + start, slicelen);
        auto* dest = static_cast<wchar_t*>(ZvMem_Malloc(sizeof(wchar_t) * slicelen));
        if (!dest) return ZvErr_NoMemory();
        for (Zv_ssize_t cur = start, i = 0; i < slicelen; cur += step, ++i) dest[i] = w[cur];
        ZvObject* r = ZvUnicodeUCS2_FromWideChar(dest, slicelen);
        ZvMem_Free(dest);
        return r;
    }
    Ref list = Ref::steal(ZvList_New(slicelen > 0 ? slicelen : 0));
    if (!list) return nullptr;
    for (Zv_ssize_t cur = start, i = 0; i < slicelen; cur += step, ++i) {
        // Reads through the caller's item function, so an array applies its index check and a
        // pointer its NULL check to each item. If a read fails, the Ref releases the partly filled
        // list.
        ZvObject* v = read_item(cur);
        if (!v) return nullptr;
        ZvList_SetItem(list.get(), i, v);
    }
    return list.release();
}

// Returns the storage of the item type, or null with a TypeError set, so callers can just return.
// A non-null result also shows that the object's own storage and its proto exist, which is why
// callers use dict->proto after this check.
StgDictInstance* item_stgdict(ZvObject* self) {
    StgDictInstance* dict = object_stgdict(self);
    StgDictInstance* item = dict && dict->proto ? type_stgdict(dict->proto) : nullptr;
    // An incomplete pointer class reaches here through from_address and the like.
    if (!item) ZvErr_SetString(ZvExc_TypeError, "Cannot create instance: has no _type_");
    return item;
}

// ---- Pointer instances -----------------------------------------------------------------

ZvObject* pointer_item(ZvObject* self, Zv_ssize_t index) {
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    // b_ptr is the address of the memory that holds the pointer, so one dereference gives the
    // address pointed to.
    char* adr = *reinterpret_cast<char**>(cd->b_ptr);
    if (!adr) {
        ZvErr_SetString(ZvExc_ValueError, "NULL pointer access");
        return nullptr;
    }
    StgDictInstance* dict = object_stgdict(self);
    StgDictInstance* item = item_stgdict(self);
    if (!item) return nullptr;
    Zv_ssize_t size = item->size;
    // A pointer knows no length, so index is not checked and may be negative: with 4-byte items,
    // -1 reads at adr - 4. The caller has to know that the memory there is valid.
    return cdata_get(dict->proto, nullptr, cd, index, size, adr + index * size);
}

// Assignment and deletion share this slot, and a null value means deletion. The address is worked
// out as in pointer_item, again without a bounds check.
int pointer_ass_item(ZvObject* self, Zv_ssize_t index, ZvObject* value) {
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "Pointer does not support item deletion");
        return -1;
    }
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    char* adr = *reinterpret_cast<char**>(cd->b_ptr);
    if (!adr) {
        ZvErr_SetString(ZvExc_ValueError, "NULL pointer access");
        return -1;
    }
    StgDictInstance* dict = object_stgdict(self);
    StgDictInstance* item = item_stgdict(self);
    if (!item) return -1;
    Zv_ssize_t size = item->size;
    return cdata_set(cd, dict->proto, nullptr, value, index, size, adr + index * size);
}

bool slice_bound(ZvObject* v, Zv_ssize_t* out) {
    *out = ZvNumber_AsSsize_t(v, ZvExc_ValueError);
    // -1 is a valid bound as well as the error result, so the pending exception tells the two
    // apart.
    return !(*out == -1 && ZvErr_Occurred());
}

// Slices are worked out by hand because a pointer has no length to fill in or clip bounds with.
// stop is therefore required, start is required for a negative step, and negative bounds are plain
// offsets from the pointer and do not count from an end.
ZvObject* pointer_subscript(ZvObject* self, ZvObject* item) {
    if (ZvIndex_Check(item)) {
        Zv_ssize_t i = ZvNumber_AsSsize_t(item, ZvExc_IndexError);
        if (i == -1 && ZvErr_Occurred()) return nullptr;
        return pointer_item(self, i);
    }
    if (!ZvSlice_Check(item)) {
        ZvErr_SetString(ZvExc_TypeError, "Pointer indices must be integer");
        return nullptr;
    }
    auto* slice = reinterpret_cast<ZvSliceInstance*>(item);
    Zv_ssize_t start, stop, step;
    // step is settled first, because its sign decides whether start may be left out.
    if (slice->step == Zv_None) {
        step = 1;
    } else {
        if (!slice_bound(slice->step, &step)) return nullptr;
        if (step == 0) {
            ZvErr_SetString(ZvExc_ValueError, "slice step cannot be zero");
            return nullptr;
        }
    }
    if (slice->start == Zv_None) {
        if (step < 0) {
            ZvErr_SetString(ZvExc_ValueError, "slice start is required for step < 0");
            return nullptr;
        }
        start = 0;
    } else if (!slice_bound(slice->start, &start)) {
        return nullptr;
    }
    if (slice->stop == Zv_None) {
        ZvErr_SetString(ZvExc_ValueError, "slice stop is required");
        return nullptr;
    }
    if (!slice_bound(slice->stop, &stop)) return nullptr;
    Zv_ssize_t len;
    if ((step > 0 && start > stop) || (step < 0 && start < stop))
        len = 0;
    else if (step > 0)
        len = (stop - start - 1) / step + 1;
    else
        len = (stop - start + 1) / step + 1;
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    char* adr = *reinterpret_cast<char**>(cd->b_ptr);
    StgDictInstance* itemdict = item_stgdict(self);
    if (!itemdict) return nullptr;
    // NULL is refused only when there are items to read. p[3:1] on a NULL pointer has length 0 and
    // gives an empty result.
    if (!adr && len > 0) {
        ZvErr_SetString(ZvExc_ValueError, "NULL pointer access");
        return nullptr;
    }
    return gather_slice(itemdict->getfunc, adr, start, step, len, [&](Zv_ssize_t i) { return pointer_item(self, i); });
}

// Refuses classes without an item type. Instances made by other routes skip this check, so the
// item accessors make it again through item_stgdict.
ZvObject* pointer_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    StgDictInstance* dict = type_stgdict(reinterpret_cast<ZvObject*>(type));
    if (!dict || !dict->proto) {
        ZvErr_SetString(ZvExc_TypeError, "Cannot create instance: has no _type_");
        return nullptr;
    }
    return generic_cdata_new(type, args, kwds);
}

int pointer_set_contents(ZvObject* self, ZvObject* value, void*) {
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "Pointer does not support item deletion");
        return -1;
    }
    StgDictInstance* dict = object_stgdict(self);
    // Called just for its check: it reports a missing item type before proto is used below.
    if (!item_stgdict(self)) return -1;
    // Values that are not C data skip the instance check and end in the TypeError below.
    int r = CData_Check(value) ? ZvObject_IsInstance(value, dict->proto) : 0;
    if (r < 0) return -1;
    if (!r) {
        ZvErr_Format(ZvExc_TypeError, "expected %s instead of %s", reinterpret_cast<ZvTypeInstance*>(dict->proto)->tp_name,
                     Zv_TYPE(value)->tp_name);
        return -1;
    }
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    // Storing an address does not keep its memory alive, so the pointer also has to hold
    // references: value itself in slot 1, and in slot 0 the container of what value keeps.
    auto* dst = reinterpret_cast<CDataInstance*>(value);
    *reinterpret_cast<void**>(cd->b_ptr) = dst->b_ptr;
    // keep_ref is handed a reference of its own, here and for the container below, hence the
    // increment before each call.
    Zv_INCREF(value);
    if (keep_ref(cd, 1, value) < 0) return -1;
    ZvObject* keep = get_container(dst);
    if (!keep) return -1;
    Zv_INCREF(keep);
    return keep_ref(cd, 0, keep);
}

// Builds the result over the stored address with this pointer as its base, so no item data is read
// here. A NULL pointer raises ValueError.
ZvObject* pointer_get_contents(ZvObject* self, void*) {
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    char* adr = *reinterpret_cast<char**>(cd->b_ptr);
    if (!adr) {
        ZvErr_SetString(ZvExc_ValueError, "NULL pointer access");
        return nullptr;
    }
    StgDictInstance* dict = object_stgdict(self);
    if (!item_stgdict(self)) return nullptr;
    return cdata_from_base(dict->proto, cd, 0, adr);
}

// Without an argument the memory stays as generic_cdata_new left it. One argument goes through the
// contents setter and so meets the same type check and reference keeping.
int pointer_init(ZvObject* self, ZvObject* args, ZvObject*) {
    ZvObject* value = nullptr;
    if (!ZvArg_UnpackTuple(args, "POINTER", 0, 1, &value)) return -1;
    if (value) return pointer_set_contents(self, value, nullptr);
    return 0;
}

int pointer_bool(ZvObject* self) {
    // Truth depends on the stored address, not on the value it points to: a pointer to a zero int
    // is true.
    return *reinterpret_cast<void**>(reinterpret_cast<CDataInstance*>(self)->b_ptr) != nullptr;
}

ZvGetSetEntry pointer_getsets[] = {
    {"contents", pointer_get_contents, pointer_set_contents, "the object this pointer points to (read-write)", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// There is no length slot, as the number of items behind a pointer is unknown.
ZvSequenceSlots pointer_sequence = {
    .sq_getitem = pointer_item,
    .sq_setitem = pointer_ass_item,
};

// Reading accepts slices, but there is no mapping setter, so assignment goes item by item through
// the sequence slot.
ZvMappingSlots pointer_mapping = {
    .mp_getitem = pointer_subscript,
};

ZvNumberSlots pointer_number = {
    .nb_bool = pointer_bool,
};

}  // namespace

// Instances need no fields beyond the common record, because the pointer value itself lives in the
// memory at b_ptr.
ZvTypeInstance Pointer_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall._Pointer",
    .tp_basicsize = sizeof(CDataInstance),
    .tp_number_slots = &pointer_number,
    .tp_sequence_slots = &pointer_sequence,
    .tp_mapping_slots = &pointer_mapping,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_visit_refs = cdata_traverse,
    .tp_clear_refs = cdata_clear,
    .tp_getset_entries = pointer_getsets,
    .tp_init = pointer_init,
    .tp_new = pointer_new,
};

// ---- Array types -----------------------------------------------------------------------

namespace {

// Maps (item type, length) to the array class. It is null until array_type_from_ctype creates it
// at the first request.
ZvObject* array_type_cache = nullptr;

ZvObject* char_array_get_raw(ZvObject* self, void*) {
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    // Returns the full b_size bytes, zeros included, where value stops at the first zero. An array
    // holding 'a', 'b', 0, 'c' gives four bytes here and two there.
    return ZvBytes_FromStringAndSize(cd->b_ptr, cd->b_size);
}

int char_array_set_raw(ZvObject* self, ZvObject* value, void*) {
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "can't delete attribute");
        return -1;
    }
    ZvBufferView view;
    if (ZvObject_GetBuffer(value, &view, ZV_BUF_SIMPLE) < 0) return -1;
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    // Checked before the copy, so data that is too long changes nothing. The view has to be
    // released on this path as well.
    if (view.length > cd->b_size) {
        ZvBuffer_Release(&view);
        ZvErr_SetString(ZvExc_ValueError, "string too long");
        return -1;
    }
    // Shorter data overwrites the front of the array and leaves the rest alone. Unlike the value
    // setter, no terminator is added.
    memcpy(cd->b_ptr, view.data, view.length);
    ZvBuffer_Release(&view);
    return 0;
}

ZvObject* char_array_get_value(ZvObject* self, void*) {
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    // The search is bounded by b_size, so an array filled to the end without a terminator returns
    // its whole content.
    return ZvBytes_FromStringAndSize(cd->b_ptr, static_cast<Zv_ssize_t>(strnlen(cd->b_ptr, cd->b_size)));
}

// Accepts text, encoded under the module's conversion mode, or bytes taken as they are. steal and
// borrow let b release its reference the same way in both cases.
int char_array_set_value(ZvObject* self, ZvObject* value, void*) {
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "can't delete attribute");
        return -1;
    }
    Ref b;
    if (ZvUnicode_Check(value)) {
        b = Ref::steal(encode_text(value));
        if (!b) return -1;
    } else if (ZvBytes_Check(value)) {
        b = Ref::borrow(value);
    } else {
        ZvErr_Format(ZvExc_TypeError, "str/bytes expected instead of %s instance", Zv_TYPE(value)->tp_name);
        return -1;
    }
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    Zv_ssize_t n = ZvBytes_GET_SIZE(b.get());
    if (n > cd->b_size) {
        ZvErr_SetString(ZvExc_ValueError, "string too long");
        return -1;
    }
    memcpy(cd->b_ptr, ZvBytes_AS_STRING(b.get()), n);
    // The terminator is written only where there is room. A 4-byte array accepts "abcd" without
    // one, while "ab" sets three bytes and leaves the fourth as it was.
    if (n < cd->b_size) cd->b_ptr[n] = '\0';
    return 0;
}

ZvObject* wchar_array_get_value(ZvObject* self, void*) {
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    auto* w = reinterpret_cast<wchar_t*>(cd->b_ptr);
    // b_size is in bytes, so it is divided to get characters: 16 bytes hold 4 where wchar_t has 4
    // bytes. n stops at the first zero or at that capacity.
    Zv_ssize_t cap = cd->b_size / static_cast<Zv_ssize_t>(sizeof(wchar_t)), n = 0;
    while (n < cap && w[n]) ++n;
    return ZvUnicodeUCS2_FromWideChar(w, n);
}

int wchar_array_set_value(ZvObject* self, ZvObject* value, void*) {
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "can't delete attribute");
        return -1;
    }
    Ref text;
    if (ZvBytes_Check(value)) {
        text = Ref::steal(decode_bytes(value));
        if (!text) return -1;
    } else if (ZvUnicode_Check(value)) {
        text = Ref::borrow(value);
    } else {
        ZvErr_Format(ZvExc_TypeError, "unicode string expected instead of %s instance", Zv_TYPE(value)->tp_name);
        return -1;
    }
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    // Capacity and text length are compared in characters, not bytes, before the array is written.
    Zv_ssize_t cap = cd->b_size / static_cast<Zv_ssize_t>(sizeof(wchar_t));
    Zv_ssize_t len = ZvUnicode_GET_SIZE(text.get());
    if (len > cap) {
        ZvErr_SetString(ZvExc_ValueError, "string too long");
        return -1;
    }
    auto* w = reinterpret_cast<wchar_t*>(cd->b_ptr);
    if (ZvUnicodeUCS2_AsWideChar(text.get(), w, len) < 0) return -1;
    // As with char arrays, text that fills the array exactly gets no terminator.
    if (len < cap) w[len] = 0;
    return 0;
}

ZvGetSetEntry char_array_getsets[] = {
    {"raw", char_array_get_raw, char_array_set_raw, "value", nullptr},
    {"value", char_array_get_value, char_array_set_value, "string value", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ZvGetSetEntry wchar_array_getsets[] = {
    {"value", wchar_array_get_value, wchar_array_set_value, "string value", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Adds attributes to a single class instead of Array_Type, since raw and value exist only for
// character items. It has to run after install_stgdict, so that the entries go into the dict the
// class ends up with. The class is marked as modified because tp_dict is written directly.
int add_getsets(ZvTypeInstance* type, ZvGetSetEntry* entries) {
    for (ZvGetSetEntry* e = entries; e->name; ++e) {
        Ref descr = Ref::steal(ZvDescr_NewGetSet(type, e));
        if (!descr || ZvDict_SetItemString(type->tp_dict, e->name, descr.get()) < 0) return -1;
    }
    ZvType_Modified(type);
    return 0;
}

// Derives the storage of an array class from _length_ and _type_ in the class body, then creates
// the class and installs the storage. All computed fields are set before installation. Until then
// the Ref objects own storage and class, so a failing step releases both.
ZvObject* array_type_new(ZvTypeInstance* meta, ZvObject* args, ZvObject* kwds) {
    ZvObject* typedict = ZvTuple_Check(args) && ZvTuple_GET_SIZE(args) == 3 ? ZvTuple_GET_ITEM(args, 2) : nullptr;
    // Calls that do not have the shape of a class definition go straight to the base metatype's
    // tp_new.
    if (!typedict || !ZvDict_Check(typedict)) return ZvType_Type.tp_new(meta, args, kwds);
    ZvObject* length_attr = ZvDict_GetItemString(typedict, "_length_");
    if (!length_attr || !ZvLong_Check(length_attr)) {
        ZvErr_SetString(ZvExc_AttributeError,
                        "class must define a '_length_' attribute, which must be a positive integer");
        return nullptr;
    }
    // overflow reports values too large for a long separately, so a -1 result needs the
    // pending-exception test only for other errors.
    int overflow = 0;
    long length = ZvLong_AsLongAndOverflow(length_attr, &overflow);
    if (overflow) {
        ZvErr_SetString(ZvExc_OverflowError, "The '_length_' attribute is too large");
        return nullptr;
    }
    if (length == -1 && ZvErr_Occurred()) return nullptr;
    ZvObject* proto = ZvDict_GetItemString(typedict, "_type_");
    if (!proto) {
        ZvErr_SetString(ZvExc_AttributeError, "class must define a '_type_' attribute");
        return nullptr;
    }
    StgDictInstance* itemdict = type_stgdict(proto);
    if (!itemdict) {
        ZvErr_SetString(ZvExc_TypeError, "_type_ must have storage info");
        return nullptr;
    }
    Ref dict_ref = Ref::steal(new_stgdict());
    if (!dict_ref) return nullptr;
    auto* dict = dict_ref.as<StgDictInstance>();
    const char* itemfmt = itemdict->format ? itemdict->format : "B";
    char prefix[40];
    // An item that is an array already has a shape prefix, and the new length is merged in front
    // of it: length 2 over "(3)<i" gives "(2,3)<i". A plain "<i" becomes "(2)<i".
    if (itemfmt[0] == '(') {
        snprintf(prefix, sizeof prefix, "(%ld,", length);
        dict->format = alloc_format_string(prefix, itemfmt + 1);
    } else {
        snprintf(prefix, sizeof prefix, "(%ld)", length);
        dict->format = alloc_format_string(prefix, itemfmt);
    }
    if (!dict->format) return nullptr;
    dict->ndim = itemdict->ndim + 1;
    // The shape has one dimension more than the item's, with this array's length in front: 2 items
    // of shape {3} give {2, 3}.
    dict->shape = static_cast<Zv_ssize_t*>(ZvMem_Malloc(sizeof(Zv_ssize_t) * dict->ndim));
    if (!dict->shape) return ZvErr_NoMemory();
    dict->shape[0] = length;
    if (itemdict->ndim) memcpy(&dict->shape[1], itemdict->shape, sizeof(Zv_ssize_t) * itemdict->ndim);
    Zv_ssize_t itemsize = itemdict->size;
    Zv_ssize_t total;
    // Catches products that do not fit and also negative lengths: -2 items of 4 bytes give -8 and
    // end in the same error. A length of 0 passes and gives size 0.
    if (__builtin_mul_overflow(static_cast<Zv_ssize_t>(length), itemsize, &total) || total < 0) {
        ZvErr_SetString(ZvExc_OverflowError, "array too large");
        return nullptr;
    }
    dict->size = total;
    dict->align = itemdict->align;
    dict->length = length;
    // This storage is new, so there is no earlier proto to release, and a plain store with one
    // added reference is enough.
    Zv_INCREF(proto);
    dict->proto = proto;
    dict->paramfunc = array_paramfunc;
    // As arguments, arrays are described to libffi as pointers, in line with array_paramfunc,
    // which passes their address.
    dict->ffi_type_pointer = ffi_type_pointer;
    // Records that the memory contains addresses, whether the items are pointers themselves or
    // merely contain some.
    if (itemdict->flags & (TYPEFLAG_ISPOINTER | TYPEFLAG_HASPOINTER)) dict->flags |= TYPEFLAG_HASPOINTER;
    Ref result = Ref::steal(ZvType_Type.tp_new(meta, args, kwds));
    if (!result) return nullptr;
    auto* type = result.as<ZvTypeInstance>();
    if (install_stgdict(type, dict) < 0) return nullptr;
    // The item's getter tells which kind of character it holds, if it is one. Other item types get
    // no string attributes.
    if (is_getter(itemdict->getfunc, 'c')) {
        if (add_getsets(type, char_array_getsets) < 0) return nullptr;
    } else if (is_getter(itemdict->getfunc, 'u')) {
        if (add_getsets(type, wchar_array_getsets) < 0) return nullptr;
    }
    return result.release();
}

}  // namespace

ZvTypeInstance ArrayType_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall.ZvCArrayType",
    .tp_sequence_slots = &kCDataTypeSequence,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "metatype for the Array Objects",
    .tp_method_entries = kCDataTypeMethods,
    .tp_new = array_type_new,
};

// Returns a new reference to the class for this item type and length. While an entry is in the
// cache, equal requests get the same class, so arrays of the same kind made in different places
// share one type.
ZvObject* array_type_from_ctype(ZvObject* itemtype, Zv_ssize_t length) {
    if (!array_type_cache) {
        array_type_cache = ZvDict_New();
        if (!array_type_cache) return nullptr;
    }
    Ref len = Ref::steal(ZvLong_FromSsize_t(length));
    if (!len) return nullptr;
    Ref key = Ref::steal(ZvTuple_Pack(2, itemtype, len.get()));
    if (!key) return nullptr;
    ZvObject* hit = dict_get_item_proxy(array_type_cache, key.get());
    if (hit) {
        // The cache lookup does not hand over a reference, so one is added for the caller.
        Zv_INCREF(hit);
        return hit;
    }
    // Done after the lookup, which is enough because nothing that fails this test reaches the
    // store below.
    if (!ZvType_Check(itemtype)) {
        ZvErr_SetString(ZvExc_TypeError, "Expected a type object");
        return nullptr;
    }
    char name[256];
    // The item name is cut at 200 characters, so the suffix and the length still fit in the
    // buffer. An item type named Foo and length 3 give Foo_Array_3.
    snprintf(name, sizeof name, "%.200s_Array_%ld", reinterpret_cast<ZvTypeInstance*>(itemtype)->tp_name,
             static_cast<long>(length));
    // Calls the metatype with a name, Array_Type as the base and a two-entry class body, so the
    // class goes through array_type_new like one written by hand.
    Ref result = Ref::steal(ZvObject_CallFunction(reinterpret_cast<ZvObject*>(&ArrayType_Type), "s(O){s:n,s:O}", name,
                                                  &Array_Type, "_length_", length, "_type_", itemtype));
    if (!result) return nullptr;
    if (dict_set_item_proxy(array_type_cache, key.get(), result.get()) < 0) return nullptr;
    return result.release();
}

// ---- Array instances -------------------------------------------------------------------

namespace {

// Arguments fill the array from the front. Fewer than the length leave the remaining items alone;
// more fail at the first index past the end, with the earlier ones already stored.
int array_init(ZvObject* self, ZvObject* args, ZvObject*) {
    if (!ZvTuple_Check(args)) {
        ZvErr_SetString(ZvExc_TypeError, "args not a tuple?");
        return -1;
    }
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    for (Zv_ssize_t i = 0; i < n; ++i)
        if (ZvSequence_SetItem(self, i, ZvTuple_GET_ITEM(args, i)) < 0) return -1;
    return 0;
}

Zv_ssize_t array_length(ZvObject* self) { return reinterpret_cast<CDataInstance*>(self)->b_length; }

ZvObject* array_item(ZvObject* self, Zv_ssize_t index) {
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    // Takes the index as it is: negative ones are rejected here, and array_index has adjusted them
    // beforehand for subscripts. With lengths of 0 no index passes, so the division below does not
    // meet a zero divisor.
    if (index < 0 || index >= cd->b_length) {
        ZvErr_SetString(ZvExc_IndexError, "invalid index");
        return nullptr;
    }
    StgDictInstance* dict = object_stgdict(self);
    // Gets the item size back from the totals: 12 bytes over 3 items is 4, so index 2 lies at
    // b_ptr + 8.
    Zv_ssize_t size = dict->size / dict->length;
    return cdata_get(dict->proto, nullptr, cd, index, size, cd->b_ptr + index * size);
}

int array_ass_item(ZvObject* self, Zv_ssize_t index, ZvObject* value) {
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "Array does not support item deletion");
        return -1;
    }
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    if (index < 0 || index >= cd->b_length) {
        ZvErr_SetString(ZvExc_IndexError, "invalid index");
        return -1;
    }
    StgDictInstance* dict = object_stgdict(self);
    Zv_ssize_t size = dict->size / dict->length;
    return cdata_set(cd, dict->proto, nullptr, value, index, size, cd->b_ptr + index * size);
}

bool array_index(ZvObject* self, ZvObject* item, Zv_ssize_t* out) {
    Zv_ssize_t i = ZvNumber_AsSsize_t(item, ZvExc_IndexError);
    if (i == -1 && ZvErr_Occurred()) return false;
    // Adds the length once and leaves range checks to the item functions. With 3 items, -1 becomes
    // 2, while -5 becomes -2 and is then refused.
    if (i < 0) i += reinterpret_cast<CDataInstance*>(self)->b_length;
    *out = i;
    return true;
}

// Single indices may count from the end. Slices are resolved against b_length first and then
// gathered, so the result is a copy of the items and not a view of the array.
ZvObject* array_subscript(ZvObject* self, ZvObject* item) {
    if (ZvIndex_Check(item)) {
        Zv_ssize_t i;
        if (!array_index(self, item, &i)) return nullptr;
        return array_item(self, i);
    }
    if (!ZvSlice_Check(item)) {
        ZvErr_SetString(ZvExc_TypeError, "indices must be integers");
        return nullptr;
    }
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    Zv_ssize_t start, stop, step, slicelen;
    if (ZvSlice_GetIndicesEx(item, cd->b_length, &start, &stop, &step, &slicelen) < 0) return nullptr;
    StgDictInstance* itemdict = item_stgdict(self);
    if (!itemdict) return nullptr;
    return gather_slice(itemdict->getfunc, cd->b_ptr, start, step, slicelen,
                        [&](Zv_ssize_t i) { return array_item(self, i); });
}

int array_ass_subscript(ZvObject* self, ZvObject* item, ZvObject* value) {
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "Array does not support item deletion");
        return -1;
    }
    if (ZvIndex_Check(item)) {
        Zv_ssize_t i;
        if (!array_index(self, item, &i)) return -1;
        return array_ass_item(self, i, value);
    }
    if (!ZvSlice_Check(item)) {
        ZvErr_SetString(ZvExc_TypeError, "indices must be integer");
        return -1;
    }
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    Zv_ssize_t start, stop, step, slicelen;
    if (ZvSlice_GetIndicesEx(item, cd->b_length, &start, &stop, &step, &slicelen) < 0) return -1;
    Zv_ssize_t otherlen = ZvSequence_Length(value);
    if (otherlen == -1) return -1;
    // An array cannot grow or shrink, so the value needs exactly as many items as the slice
    // selects. This is settled before the first write.
    if (otherlen != slicelen) {
        ZvErr_SetString(ZvExc_ValueError, "Can only assign sequence of same size");
        return -1;
    }
    // Items are fetched and stored one at a time. If one cannot be read or converted, those before
    // it stay changed.
    for (Zv_ssize_t cur = start, i = 0; i < otherlen; cur += step, ++i) {
        Ref v = Ref::steal(ZvSequence_GetItem(value, i));
        if (!v) return -1;
        if (array_ass_item(self, cur, v.get()) < 0) return -1;
    }
    return 0;
}

ZvSequenceSlots array_sequence = {
    .sq_len = array_length,
    .sq_getitem = array_item,
    .sq_setitem = array_ass_item,
};

// The mapping slots add what the sequence slots lack: indices from the end, and slices for both
// reading and writing.
ZvMappingSlots array_mapping = {
    .mp_len = array_length,
    .mp_getitem = array_subscript,
    .mp_setitem = array_ass_subscript,
};

}  // namespace

// Construction uses generic_cdata_new directly, without an extra check like pointer_new's, because
// array_type_new already refuses a class body that has no _type_ or _length_.
ZvTypeInstance Array_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall.Array",
    .tp_basicsize = sizeof(CDataInstance),
    .tp_sequence_slots = &array_sequence,
    .tp_mapping_slots = &array_mapping,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_visit_refs = cdata_traverse,
    .tp_clear_refs = cdata_clear,
    .tp_init = array_init,
    .tp_new = generic_cdata_new,
};

}  // namespace nativecall
