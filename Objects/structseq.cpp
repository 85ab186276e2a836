// Struct sequences: named records that read as the tuple of their visible fields.
#include <cstring>

#include "zelvan.h"
#include "ref.hpp"

using zv::Ref;

// Callers mark a field as nameless by putting this very pointer in its name slot.
// ZvStructSequence_InitType compares addresses, so another string with the same text would count
// as a real name.
extern "C" const char* const ZvStructSequence_UnnamedField = "unnamed field";

namespace {

constexpr const char* kVisibleKey = "n_sequence_fields";
constexpr const char* kFieldsKey = "n_fields";
constexpr const char* kUnnamedKey = "n_unnamed_fields";

inline ZvStructSequenceInstance* as_seq(ZvObject* o) {
    return reinterpret_cast<ZvStructSequenceInstance*>(o);
}

// The counts live in the type's dict, where the type's description put them.
Zv_ssize_t count_of(ZvTypeInstance* type, const char* key) {
    ZvObject* v = type->tp_dict ? ZvDict_GetItemString(type->tp_dict, key) : nullptr;
    if (!v) return 0;
    Zv_ssize_t n = ZvLong_AsSsize_t(v);
    // Catches both a failed conversion, which gives -1 with an exception set, and a stored
    // negative number. Clearing the exception lets callers use the result as a plain count, with
    // no error check of their own.
    if (n < 0) {
        ZvErr_Clear();
        return 0;
    }
    return n;
}
Zv_ssize_t visible_of(ZvObject* o) { return count_of(Zv_TYPE(o), kVisibleKey); }

// Copies the visible slots into a real tuple, on which concat, repeat, contains, hash, compare and
// reduce then work. These slots must be filled by then, as Zv_INCREF takes no null. The Ref is
// empty if the tuple can't be made.
Ref visible_tuple(ZvObject* self) {
    Zv_ssize_t n = visible_of(self);
    Ref t = Ref::steal(ZvTuple_New(n));
    if (!t) return {};
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* v = as_seq(self)->items[i];
        Zv_INCREF(v);
        ZvTuple_SET_ITEM(t.get(), i, v);
    }
    return t;
}

void structseq_destroy(ZvObject* self) {
    // Hidden fields own references too, so the loop runs to the full field count and not to the
    // visible one.
    Zv_ssize_t n = count_of(Zv_TYPE(self), kFieldsKey);
    for (Zv_ssize_t i = 0; i < n; i++) Zv_XDECREF(as_seq(self)->items[i]);
    ZvObject_Free(self);
}

Zv_ssize_t structseq_length(ZvObject* self) { return visible_of(self); }

ZvObject* structseq_item(ZvObject* self, Zv_ssize_t i) {
    if (i < 0 || i >= visible_of(self)) {
        ZvErr_SetString(ZvExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    ZvObject* v = as_seq(self)->items[i];
    Zv_INCREF(v);
    return v;
}

ZvObject* structseq_subscript(ZvObject* self, ZvObject* item) {
    Zv_ssize_t n = visible_of(self);
    if (ZvIndex_Check(item)) {
        Zv_ssize_t i = ZvNumber_AsSsize_t(item, ZvExc_IndexError);
        if (i == -1 && ZvErr_Occurred()) return nullptr;
        // With n = 3, -1 becomes 2, while -4 becomes -1 and is turned down by the range check in
        // structseq_item.
        if (i < 0) i += n;
        return structseq_item(self, i);
    }
    if (ZvSlice_Check(item)) {
        Zv_ssize_t start, stop, step, length;
        // Passing the visible count keeps the slice off the hidden fields. For n = 5 and [::2]
        // this gives start 0, step 2 and length 3, so slots 0, 2 and 4 are copied.
        if (ZvSlice_GetIndicesEx(item, n, &start, &stop, &step, &length) < 0) return nullptr;
        ZvObject* result = ZvTuple_New(length);
        if (!result) return nullptr;
        for (Zv_ssize_t k = 0, i = start; k < length; k++, i += step) {
            ZvObject* v = as_seq(self)->items[i];
            Zv_INCREF(v);
            ZvTuple_SET_ITEM(result, k, v);
        }
        return result;
    }
    ZvErr_SetString(ZvExc_TypeError, "structseq index must be integer");
    return nullptr;
}

ZvObject* structseq_concat(ZvObject* self, ZvObject* other) {
    Ref t = visible_tuple(self);
    return t ? ZvSequence_Concat(t.get(), other) : nullptr;
}

ZvObject* structseq_repeat(ZvObject* self, Zv_ssize_t n) {
    Ref t = visible_tuple(self);
    return t ? ZvSequence_Repeat(t.get(), n) : nullptr;
}

int structseq_contains(ZvObject* self, ZvObject* o) {
    Ref t = visible_tuple(self);
    return t ? ZvSequence_Contains(t.get(), o) : -1;
}

// Hashes the same visible tuple that structseq_richcompare compares, so a record and a plain tuple
// equal to it hash alike. -1 reports an error.
Zv_hash_t structseq_hash(ZvObject* self) {
    Ref t = visible_tuple(self);
    return t ? ZvObject_Hash(t.get()) : -1;
}

ZvObject* structseq_richcompare(ZvObject* self, ZvObject* other, int op);

// Knows a struct sequence by its compare function, which ZvStructSequence_InitType copies into the
// type from structseq_template.
bool is_structseq(ZvObject* o) { return Zv_TYPE(o)->tp_richcompare == structseq_richcompare; }

ZvObject* structseq_richcompare(ZvObject* self, ZvObject* other, int op) {
    Ref t = visible_tuple(self);
    if (!t) return nullptr;
    Ref o = is_structseq(other) ? visible_tuple(other) : Ref::borrow(other);
    if (!o) return nullptr;
    return ZvObject_RichCompare(t.get(), o.get(), op);
}

ZvObject* structseq_repr(ZvObject* self) {
    constexpr size_t kBuffer = 512;
    char buf[kBuffer];
    char* const end = buf + kBuffer - 5;  // room for "...)" and the NUL
    ZvTypeInstance* type = Zv_TYPE(self);
    size_t name_len = std::strlen(type->tp_name);
    // The cap leaves at least 406 bytes before end for the fields: 507, less 100 for the name and
    // 1 for the parenthesis.
    if (name_len > 100) name_len = 100;
    std::memcpy(buf, type->tp_name, name_len);
    char* p = buf + name_len;
    *p++ = '(';
    bool remove_last = false;
    Zv_ssize_t n = visible_of(self);
    ZvMemberEntry* members = type->tp_member_entries;
    for (Zv_ssize_t i = 0; i < n; i++) {
        const char* label = members ? members[i].name : nullptr;
        if (!label) {
            ZvErr_SetString(ZvExc_SystemError, "struct sequence item without a field name");
            return nullptr;
        }
        Ref r = Ref::steal(ZvObject_Repr(as_seq(self)->items[i]));
        if (!r) return nullptr;
        const char* text = _ZvUnicode_AsString(r.get());
        if (!text) return nullptr;
        size_t label_len = std::strlen(label), text_len = std::strlen(text);
        // The 3 covers '=', ',' and the space. A field is written whole or not at all, so p does
        // not pass end here, and the 5 bytes kept back still hold the dots, the parenthesis and
        // the NUL.
        if (p + label_len + text_len + 3 > end) {
            std::memcpy(p, "...", 3);
            p += 3;
            remove_last = false;
            break;
        }
        std::memcpy(p, label, label_len);
        p += label_len;
        *p++ = '=';
        std::memcpy(p, text, text_len);
        p += text_len;
        *p++ = ',';
        *p++ = ' ';
        remove_last = true;
    }
    // Drops the ", " after the last field. With no visible fields the flag is still false, which
    // keeps the opening parenthesis: P().
    if (remove_last) p -= 2;
    *p++ = ')';
    *p = '\0';
    return ZvUnicode_FromString(buf);
}

// Returns (type, (visible tuple, dict of hidden fields)). Calling the type with the inner pair
// runs structseq_new, which takes the hidden values back out of the dict under the same names.
ZvObject* structseq_reduce(ZvObject* self, ZvObject*) {
    ZvTypeInstance* type = Zv_TYPE(self);
    Zv_ssize_t visible = count_of(type, kVisibleKey);
    Zv_ssize_t fields = count_of(type, kFieldsKey);
    Zv_ssize_t unnamed = count_of(type, kUnnamedKey);
    Ref items = visible_tuple(self);
    Ref extras = Ref::steal(ZvDict_New());
    if (!items || !extras) return nullptr;
    for (Zv_ssize_t i = visible; i < fields; i++) {
        // The member table has no entries for unnamed fields, so the entry of a hidden field sits
        // lower by their number. With 4 fields, 3 visible and 1 unnamed, field 3 has entry 2. This
        // relies on the unnamed fields coming before the hidden ones.
        const char* name = type->tp_member_entries[i - unnamed].name;
        if (ZvDict_SetItemString(extras.get(), name, as_seq(self)->items[i]) < 0) return nullptr;
    }
    return Zv_BuildValue("(O(OO))", reinterpret_cast<ZvObject*>(type), items.get(), extras.get());
}

ZvObject* structseq_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"sequence", "dict", nullptr};
    ZvObject* arg;
    ZvObject* dict = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "O|O:structseq", const_cast<char**>(kwlist), &arg,
                                     &dict))
        return nullptr;
    Ref seq = Ref::steal(ZvSequence_Fast(arg, "constructor requires a sequence"));
    if (!seq) return nullptr;
    if (dict && !ZvDict_Check(dict)) {
        ZvErr_Format(ZvExc_TypeError, "%.500s() takes a dict as second arg, if any", type->tp_name);
        return nullptr;
    }
    Zv_ssize_t len = ZvSequence_Fast_GET_SIZE(seq.get());
    Zv_ssize_t visible = count_of(type, kVisibleKey);
    Zv_ssize_t fields = count_of(type, kFieldsKey);
    Zv_ssize_t unnamed = count_of(type, kUnnamedKey);
    // A type with hidden fields takes any length from visible to fields; one without takes exactly
    // its own length. With 10 visible of 13 fields, 10 to 13 items pass.
    if (visible != fields) {
        if (len < visible) {
            ZvErr_Format(ZvExc_TypeError, "%.500s() takes an at least %zd-sequence (%zd-sequence given)",
                         type->tp_name, visible, len);
            return nullptr;
        }
        if (len > fields) {
            ZvErr_Format(ZvExc_TypeError, "%.500s() takes an at most %zd-sequence (%zd-sequence given)",
                         type->tp_name, fields, len);
            return nullptr;
        }
    } else if (len != visible) {
        ZvErr_Format(ZvExc_TypeError, "%.500s() takes a %zd-sequence (%zd-sequence given)",
                     type->tp_name, visible, len);
        return nullptr;
    }
    ZvObject* res = ZvStructSequence_New(type);
    if (!res) return nullptr;
    for (Zv_ssize_t i = 0; i < len; i++) {
        ZvObject* v = ZvSequence_Fast_GET_ITEM(seq.get(), i);
        Zv_INCREF(v);
        as_seq(res)->items[i] = v;
    }
    // As len is at least visible, this loop covers hidden fields only, and i - unnamed finds the
    // member entry as in structseq_reduce. A name absent from the dict becomes None, so no slot
    // stays null.
    for (Zv_ssize_t i = len; i < fields; i++) {
        ZvObject* v = dict ? ZvDict_GetItemString(dict, type->tp_member_entries[i - unnamed].name) : nullptr;
        if (!v) v = Zv_None;
        Zv_INCREF(v);
        as_seq(res)->items[i] = v;
    }
    return res;
}

ZvSequenceSlots structseq_sequence = {
    .sq_len = structseq_length,
    .sq_add = structseq_concat,
    .sq_mul = structseq_repeat,
    .sq_getitem = structseq_item,
    .sq_contains = structseq_contains,
};

ZvMappingSlots structseq_mapping = {
    .mp_len = structseq_length,
    .mp_getitem = structseq_subscript,
};

ZvMethodEntry structseq_methods[] = {
    {"__reduce__", structseq_reduce, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

const ZvTypeInstance structseq_template = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = nullptr,
    .tp_destroy = structseq_destroy,
    .tp_repr = structseq_repr,
    .tp_sequence_slots = &structseq_sequence,
    .tp_mapping_slots = &structseq_mapping,
    .tp_hash = structseq_hash,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_richcompare = structseq_richcompare,
    .tp_method_entries = structseq_methods,
    .tp_new = structseq_new,
};

}  // namespace

extern "C" {

ZvObject* ZvStructSequence_New(ZvTypeInstance* type) {
    ZvObject* o = _ZvObject_New(type);
    if (!o) return nullptr;
    // The size is the visible count, though the block has room for all fields, which
    // ZvStructSequence_InitType put into tp_basicsize. Loops that must reach the hidden slots
    // therefore take their limit from count_of and not from Zv_SIZE.
    Zv_SIZE(o) = count_of(type, kVisibleKey);
    // The slots are the caller's to fill; zeroed, a release before that is harmless.
    Zv_ssize_t fields = count_of(type, kFieldsKey);
    for (Zv_ssize_t i = 0; i < fields; i++) as_seq(o)->items[i] = nullptr;
    return o;
}

// Fills in a type from spec, whose field list must end in a null name. There is no return value: a
// failed allocation or ZvType_Ready shows only as a pending exception.
void ZvStructSequence_InitType(ZvTypeInstance* type, ZvStructSequenceSpec* spec) {
    Zv_ssize_t fields = 0, unnamed = 0;
    for (; spec->fields[fields].name; fields++) {
        if (spec->fields[fields].name == ZvStructSequence_UnnamedField) unnamed++;
    }
    std::memcpy(type, &structseq_template, sizeof *type);
    type->tp_name = spec->name;
    type->tp_doc = spec->doc;
    type->tp_basicsize = static_cast<Zv_ssize_t>(offsetof(ZvStructSequenceInstance, items) +
                                                 sizeof(ZvObject*) * fields);
    type->tp_itemsize = 0;
    Zv_ssize_t named = fields - unnamed;
    if (static_cast<size_t>(named + 1) > ZV_SSIZE_T_MAX / sizeof(ZvMemberEntry)) {
        ZvErr_NoMemory();
        return;
    }
    auto* members = static_cast<ZvMemberEntry*>(ZvMem_Malloc(sizeof(ZvMemberEntry) * (named + 1)));
    if (!members) {
        ZvErr_NoMemory();
        return;
    }
    Zv_ssize_t k = 0;
    for (Zv_ssize_t i = 0; i < fields; i++) {
        if (spec->fields[i].name == ZvStructSequence_UnnamedField) continue;
        // The offset uses i and not k, because a skipped unnamed field still takes up a slot. With
        // fields a, unnamed, c, the two entries point at slots 0 and 2.
        members[k] = ZvMemberEntry{spec->fields[i].name, ZV_MEMBER_OBJECT,
                                   static_cast<Zv_ssize_t>(offsetof(ZvStructSequenceInstance, items) +
                                                           sizeof(ZvObject*) * i),
                                   ZV_MEMBER_READONLY, spec->fields[i].doc};
        k++;
    }
    members[k] = ZvMemberEntry{nullptr, 0, 0, 0, nullptr};
    type->tp_member_entries = members;
    if (ZvType_Ready(type) < 0) return;
    Zv_INCREF(type);
    struct Count {
        const char* key;
        Zv_ssize_t value;
    };
    // These are the numbers count_of reads back. They are stored after ZvType_Ready because the
    // template leaves tp_dict null.
    const Count counts[] = {{kVisibleKey, spec->visible_count}, {kFieldsKey, fields}, {kUnnamedKey, unnamed}};
    for (const Count& c : counts) {
        ZvObject* v = ZvLong_FromSsize_t(c.value);
        if (!v || ZvDict_SetItemString(type->tp_dict, c.key, v) < 0) ZvErr_Clear();
        Zv_XDECREF(v);
    }
}

}  // extern "C"
