// Structures and unions: the two metatypes, the layout of _fields_ by the platform's C
// rules (padding, _pack_, bit fields, _swappedbytes_), the libffi structure descriptor,
// the buffer format, the field descriptor CField, _anonymous_ promotion and initialisation.
#include <string.h>

#include "nativecall.hpp"

namespace nativecall {

// ---- CField ----------------------------------------------------------------------------

namespace {

// Turns a class's _fields_ list into offsets, a size, an alignment, a buffer format and a libffi
// descriptor, then serves attribute access through the descriptors left on the class. Assigning
// _fields_, directly or during class creation, reaches struct_update_stgdict, which has
// field_from_desc place the fields in list order over one shared LayoutState and stores each
// resulting CFieldInstance as a class attribute. Reads and writes on instances then go through
// cfield_get and cfield_set, which add the stored offset to the instance's memory. DICTFLAG_FINAL
// closes a layout, after which a new _fields_ is refused.
struct CFieldInstance {
    ZvObject ob_base;
    Zv_ssize_t offset;
    // An ordinary field stores its type's size here. A bit field packs two numbers instead: its
    // width from bit 16 up and its shift within the storage in the low 16 bits, so 5 bits at shift
    // 3 give 0x50003.
    Zv_ssize_t size;
    // Position in the _fields_ list of the class itself, not counting base fields. A member
    // promoted out of an anonymous field gets the sum of both positions.
    Zv_ssize_t index;
    // Strong reference to the field's type, dropped by cfield_clear. It can be null after clearing
    // or when construction stops early, so cfield_repr and the collector hooks test for it.
    ZvObject* proto;
    GetterFn getfunc;
    SetterFn setfunc;
    // Set by make_anon_fields, so that when an enclosing type promotes this type's members,
    // make_fields descends into this one instead of copying it.
    int anonymous;
    // Bytes of a packed bit field's storage when they differ from its type's size, else 0.
    Zv_ssize_t window;
};

// Goes through the type's call path to cfield_new; the caller owns the result, or gets null.
// field_from_desc leaves the accessors, anonymous and window unassigned in many cases and counts
// on the allocator having zeroed them.
CFieldInstance* new_cfield() {
    return reinterpret_cast<CFieldInstance*>(ZvObject_CallObject(reinterpret_cast<ZvObject*>(&CField_Type), nullptr));
}

bool is_bit_field(CFieldInstance* f) { return f->size > kBitFieldLimit; }

// The size word the accessors get: a bit field's descriptor carries its storage's width.
Zv_ssize_t accessor_size(CFieldInstance* f) { return f->size | (f->window << kBitFieldWindowShift); }

// A field descriptor can be handed any C data instance (Point.x.__get__(other)); it
// reads and writes only inside that instance's memory.
bool field_inside(CFieldInstance* f, CDataInstance* cd) {
    StgDictInstance* dict = type_stgdict(f->proto);
    // A 4-byte field at offset 8 needs an instance of at least 12 bytes. A bit field with a window
    // is measured by that instead of its type's size, because in a packed structure it can touch
    // fewer or more bytes than the type holds.
    if (dict && f->offset >= 0 && f->offset + (f->window ? f->window : dict->size) <= cd->b_size) return true;
    ZvErr_SetString(ZvExc_TypeError, "field does not lie within the instance");
    return false;
}

int cfield_set(ZvObject* self, ZvObject* inst, ZvObject* value) {
    auto* f = reinterpret_cast<CFieldInstance*>(self);
    if (!inst || !CData_Check(inst)) {
        ZvErr_SetString(ZvExc_TypeError, "not a ctype instance");
        return -1;
    }
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "can't delete attribute");
        return -1;
    }
    auto* dst = reinterpret_cast<CDataInstance*>(inst);
    if (!field_inside(f, dst)) return -1;
    // Declared outside the block below because value may be redirected to the object it owns,
    // which must stay alive until cdata_set has returned.
    Ref plain;
    if (is_bit_field(f) && CData_Check(value)) {
        // An instance of the field's type gives its value: its bytes are a whole unit,
        // which must not be copied over the neighbouring bits.
        int r = ZvObject_IsInstance(value, f->proto);
        if (r < 0) return -1;
        if (r) {
            StgDictInstance* dict = type_stgdict(f->proto);
            auto* src = reinterpret_cast<CDataInstance*>(value);
            plain = Ref::steal(dict->getfunc(src->b_ptr, dict->size));
            if (!plain) return -1;
            value = plain.get();
        }
    }
    return cdata_set(dst, f->proto, f->setfunc, value, f->index, accessor_size(f), dst->b_ptr + f->offset);
}

ZvObject* cfield_get(ZvObject* self, ZvObject* inst, ZvObject*) {
    auto* f = reinterpret_cast<CFieldInstance*>(self);
    // Access through the class rather than an instance gives the descriptor itself. make_fields
    // and make_anon_fields depend on this when they fetch a field from a type with
    // ZvObject_GetAttr.
    if (!inst || inst == Zv_None) {
        Zv_INCREF(self);
        return self;
    }
    if (!CData_Check(inst)) {
        ZvErr_SetString(ZvExc_TypeError, "not a ctype instance");
        return nullptr;
    }
    auto* src = reinterpret_cast<CDataInstance*>(inst);
    if (!field_inside(f, src)) return nullptr;
    // A bit field reads as its value even when its type is a subclass of a simple type,
    // whose instances would otherwise view the whole storage unit.
    if (is_bit_field(f)) return type_stgdict(f->proto)->getfunc(src->b_ptr + f->offset, accessor_size(f));
    return cdata_get(f->proto, f->getfunc, src, f->index, f->size, src->b_ptr + f->offset);
}

ZvObject* cfield_get_offset(ZvObject* self, void*) {
    return ZvLong_FromSsize_t(reinterpret_cast<CFieldInstance*>(self)->offset);
}

// Returns the raw size word, so a bit field reports its packed form: 5 bits at shift 3 read as
// 327683, which is 5 * 65536 + 3.
ZvObject* cfield_get_size(ZvObject* self, void*) {
    return ZvLong_FromSsize_t(reinterpret_cast<CFieldInstance*>(self)->size);
}

ZvObject* cfield_repr(ZvObject* self) {
    auto* f = reinterpret_cast<CFieldInstance*>(self);
    const char* name = f->proto ? reinterpret_cast<ZvTypeInstance*>(f->proto)->tp_name : "???";
    if (f->size <= kBitFieldLimit)
        return ZvUnicodeUCS2_FromFormat("<Field type=%s, ofs=%zd, size=%zd>", name, f->offset, f->size);
    // Splits the size word back into its halves: 0x50003 at offset 4 prints as ofs=4:3, bits=5.
    return ZvUnicodeUCS2_FromFormat("<Field type=%s, ofs=%zd:%zd, bits=%zd>", name, f->offset, f->size & 0xFFFF,
                                    f->size >> 16);
}

int cfield_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    auto* f = reinterpret_cast<CFieldInstance*>(self);
    return f->proto ? visit(f->proto, arg) : 0;
}

// The member is set to null before the reference is dropped, because dropping it can run other
// code that reaches this descriptor again. A second call finds null and does nothing, so
// cfield_destroy can call this after the collector already has.
int cfield_clear(ZvObject* self) {
    auto* f = reinterpret_cast<CFieldInstance*>(self);
    ZvObject* p = f->proto;
    f->proto = nullptr;
    Zv_XDECREF(p);
    return 0;
}

void cfield_destroy(ZvObject* self) {
    // Untracking comes first so that the collector cannot visit the descriptor while it is being
    // taken apart.
    ZvObject_GC_UnTrack(self);
    cfield_clear(self);
    Zv_TYPE(self)->tp_free(self);
}

ZvObject* cfield_new(ZvTypeInstance* type, ZvObject*, ZvObject*) { return type->tp_allocate(type, 0); }

ZvGetSetEntry cfield_getsets[] = {
    {"offset", cfield_get_offset, nullptr, "offset in bytes of this field", nullptr},
    {"size", cfield_get_size, nullptr, "size in bytes of this field", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The running state of a layout: the next free bit, counted from the start of the
// structure (a union starts every member at 0), the pack value and the byte order.
struct LayoutState {
    // Kept in bits so that neighbouring bit fields can share a byte. An ordinary field first
    // rounds it up to a whole byte.
    Zv_ssize_t bitpos;
    // Zero means natural alignment, which is also what an explicit _pack_ of 0 gives.
    int pack;
    bool big_endian;
};

// With n = 5 and align = 4 the result is 8; 8 stays 8. An alignment of 0 or 1 returns n unchanged,
// which also keeps the modulo from dividing by zero.
Zv_ssize_t round_up(Zv_ssize_t n, Zv_ssize_t align) { return align > 1 && n % align ? n + align - (n % align) : n; }

// Places one field after the running state the way the platform's C compiler does and
// returns its descriptor; *palign gets the alignment the field asks of the structure.
// An ordinary field starts at the next multiple of its alignment (capped by the pack
// value) after the last bit used. A bit field goes into the next free bits when they lie
// in one unit of its type aligned at its type's alignment, else it starts the next such
// unit; in a packed structure it goes into the next free bits whatever they straddle.
CFieldInstance* field_from_desc(ZvObject* desc, Zv_ssize_t index, int bitsize, LayoutState* st, Zv_ssize_t* palign) {
    // Held in a Ref so that the error returns below release the half-built descriptor. The success
    // paths hand the reference over with release().
    Ref self_ref = Ref::steal(new_cfield());
    if (!self_ref) return nullptr;
    auto* self = self_ref.as<CFieldInstance>();
    StgDictInstance* dict = type_stgdict(desc);
    if (!dict) {
        ZvErr_SetString(ZvExc_TypeError, "has no _stginfo_");
        return nullptr;
    }
    Zv_INCREF(desc);
    self->proto = desc;

    if (ZvType_IsSubtype(Zv_TYPE(desc), &ArrayType_Type)) {
        StgDictInstance* idict = dict->proto ? type_stgdict(dict->proto) : nullptr;
        if (!idict) {
            ZvErr_SetString(ZvExc_TypeError, "has no _stginfo_");
            return nullptr;
        }
        // Arrays whose items use the 'c' or 'u' getter take the accessors of the "s" and "U"
        // codes. For other types both pointers stay null, and cdata_get and cdata_set receive null
        // in their place.
        if (is_getter(idict->getfunc, 'c')) {
            const FieldDesc* fd = get_fielddesc("s");
            self->getfunc = fd->getfunc;
            self->setfunc = fd->setfunc;
        } else if (is_getter(idict->getfunc, 'u')) {
            const FieldDesc* fd = get_fielddesc("U");
            self->getfunc = fd->getfunc;
            self->setfunc = fd->setfunc;
        }
    }
    self->index = index;

    Zv_ssize_t type_align = dict->align > 0 ? dict->align : 1;
    // The pack value can only lower an alignment: with _pack_ = 2 an 8-byte aligned type drops to
    // 2, while a type aligned at 1 stays at 1.
    Zv_ssize_t align = st->pack && st->pack < type_align ? st->pack : type_align;
    *palign = align;
    if (!bitsize) {
        // A char followed by a 4-byte int: bitpos is 8, which is byte 1, rounded up to offset 4,
        // and bitpos becomes 64. The + 7 moves past a byte that a preceding bit field has only
        // partly used.
        self->offset = round_up((st->bitpos + 7) / 8, align);
        self->size = dict->size;
        st->bitpos = (self->offset + dict->size) * 8;
        return reinterpret_cast<CFieldInstance*>(self_ref.release());
    }
    Zv_ssize_t pos = st->bitpos, unit, window;
    if (!st->pack) {
        // A field may span no more units of its type's alignment than its type does.
        Zv_ssize_t align_bits = type_align * 8;
        // Counts the alignment units the field would touch from pos. For an int with 4-byte size
        // and alignment, 30 bits at pos 3 give (3 + 30 + 31) / 32 = 2 units, more than the 1
        // allowed, so the field moves to bit 32. With 29 bits the count is 1 and it stays at bit
        // 3.
        if ((pos % align_bits + bitsize + align_bits - 1) / align_bits > dict->size / type_align)
            pos = round_up(pos, align_bits);
        unit = pos / align_bits * type_align;
        window = dict->size;
    } else {
        // Packed storage starts at the byte holding the first bit and is just long enough for the
        // last. For 30 bits at pos 3, unit is 0 and window is (3 + 30 + 7) / 8 = 5 bytes, one more
        // than the int itself has.
        unit = pos / 8;
        window = (pos % 8 + bitsize + 7) / 8;
    }
    Zv_ssize_t bit = pos - unit * 8;
    // Swapped structures fill the storage from its most significant end. The first 3 bits of a
    // 4-byte unit get shift 0 normally and 32 - 0 - 3 = 29 when big_endian is set.
    Zv_ssize_t ofs = st->big_endian ? window * 8 - bit - bitsize : bit;
    self->offset = unit;
    self->size = (static_cast<Zv_ssize_t>(bitsize) << 16) + ofs;
    // Zero stands for "same as the type", which lets accessor_size and field_inside treat such a
    // bit field without a special width.
    self->window = window == dict->size ? 0 : window;
    // Only the used bits are consumed, not the whole unit, so a following field, even one of
    // another type, may still land in the rest of it.
    st->bitpos = pos + bitsize;
    return reinterpret_cast<CFieldInstance*>(self_ref.release());
}

}  // namespace

ZvTypeInstance CField_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall.CField",
    .tp_basicsize = sizeof(CFieldInstance),
    .tp_destroy = cfield_destroy,
    .tp_repr = cfield_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_doc = "Structure/Union member",
    .tp_visit_refs = cfield_traverse,
    .tp_clear_refs = cfield_clear,
    .tp_getset_entries = cfield_getsets,
    .tp_get = cfield_get,
    .tp_set = cfield_set,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = cfield_new,
    .tp_free = ZvObject_GC_Del,
};

// ---- Layout ----------------------------------------------------------------------------

namespace {

// Only presence counts, not the value, so a marker attribute set to a false value still switches
// its feature on. Lookup goes through the type, so a marker on a base class counts too, and a
// failed lookup is cleared and read as absent.
bool has_attr(ZvObject* o, const char* name) {
    Ref v = Ref::steal(ZvObject_GetAttrString(o, name));
    if (v) return true;
    ZvErr_Clear();
    return false;
}

// Copies the fields of descr's type onto type, shifted to where descr sits. With descr at offset 8
// and index 2, an inner field at offset 4 and index 1 is promoted to offset 12 and index 3.
int make_fields(ZvObject* type, CFieldInstance* descr, Zv_ssize_t index, Zv_ssize_t offset) {
    Ref fields = Ref::steal(ZvObject_GetAttrString(descr->proto, "_fields_"));
    if (!fields) return -1;
    Ref seq = Ref::steal(ZvSequence_Fast(fields.get(), "_fields_ must be a sequence"));
    if (!seq) return -1;
    Zv_ssize_t n = ZvSequence_Fast_GET_SIZE(seq.get());
    for (Zv_ssize_t i = 0; i < n; ++i) {
        ZvObject* pair = ZvSequence_Fast_GET_ITEM(seq.get(), i);
        ZvObject *fname, *ftype, *bits = nullptr;
        if (!ZvArg_ParseTuple(pair, "OO|O", &fname, &ftype, &bits)) return -1;
        Ref fdescr = Ref::steal(ZvObject_GetAttr(descr->proto, fname));
        if (!fdescr) return -1;
        if (Zv_TYPE(fdescr.get()) != &CField_Type) {
            ZvErr_SetString(ZvExc_TypeError, "unexpected type");
            return -1;
        }
        auto* inner = fdescr.as<CFieldInstance>();
        if (inner->anonymous) {
            // The recursion keeps the outermost type as its target while the offsets and indexes
            // add up, so members at any anonymous depth end up directly on that type.
            if (make_fields(type, inner, index + inner->index, offset + inner->offset) < 0) return -1;
            continue;
        }
        // A fresh descriptor is needed because the inner type keeps using its own with the
        // unshifted offset. The window is copied as well, since without it a packed bit field
        // would be accessed at its type's width.
        Ref copy_ref = Ref::steal(new_cfield());
        if (!copy_ref) return -1;
        auto* copy = copy_ref.as<CFieldInstance>();
        copy->offset = inner->offset + offset;
        copy->size = inner->size;
        copy->index = inner->index + index;
        Zv_XINCREF(inner->proto);
        copy->proto = inner->proto;
        copy->getfunc = inner->getfunc;
        copy->setfunc = inner->setfunc;
        copy->window = inner->window;
        if (ZvObject_SetAttr(type, fname, copy_ref.get()) < 0) return -1;
    }
    return 0;
}

// Runs after the fields have been stored on the type, because it looks each name up there. A type
// without _anonymous_ is the ordinary case and succeeds.
int make_anon_fields(ZvObject* type) {
    Ref anon = Ref::steal(ZvObject_GetAttrString(type, "_anonymous_"));
    if (!anon) {
        ZvErr_Clear();
        return 0;
    }
    Ref names = Ref::steal(ZvSequence_Fast(anon.get(), "_anonymous_ must be a sequence"));
    if (!names) return -1;
    Zv_ssize_t n = ZvSequence_Fast_GET_SIZE(names.get());
    for (Zv_ssize_t i = 0; i < n; ++i) {
        ZvObject* fname = ZvSequence_Fast_GET_ITEM(names.get(), i);
        Ref descr = Ref::steal(ZvObject_GetAttr(type, fname));
        if (!descr) return -1;
        // A name that is not one of this class's fields is refused before anything is
        // marked or written through it.
        if (Zv_TYPE(descr.get()) != &CField_Type) {
            ZvErr_Format(ZvExc_AttributeError, "'%U' is specified in _anonymous_ but not in _fields_", fname);
            return -1;
        }
        auto* f = descr.as<CFieldInstance>();
        f->anonymous = 1;
        if (make_fields(type, f, f->index, f->offset) < 0) return -1;
    }
    return 0;
}

// Judges by the libffi type code, so floating types, pointers and aggregates are refused. The
// signed codes up to 32 bits need the extra getter test because the 'c' and 'u' character types
// can share them with real integers.
bool bitfield_type_allowed(StgDictInstance* dict) {
    switch (dict->ffi_type_pointer.type) {
    case FFI_TYPE_UINT8:
    case FFI_TYPE_UINT16:
    case FFI_TYPE_UINT32:
    case FFI_TYPE_SINT64:
    case FFI_TYPE_UINT64:
        return true;
    case FFI_TYPE_SINT8:
    case FFI_TYPE_SINT16:
    case FFI_TYPE_SINT32:
        return !is_getter(dict->getfunc, 'c') && !is_getter(dict->getfunc, 'u');
    default:
        return false;
    }
}

// ---- The libffi descriptor of a small aggregate ----------------------------------------
//
// libffi places a structure's elements one after another at their own alignments and
// classifies each 8-byte word of the result for the x86-64 calling convention (integer or
// SSE registers, or memory). That view is wrong for unions, bit fields, arrays (described
// as pointers) and packed fields, so an aggregate that fits two registers gets elements
// that reproduce its real classes word by word instead.

constexpr Zv_ssize_t kRegisterAggregate = 16;

// One mark per byte of the first 16. Both arrays can be set for the same byte when union members
// overlap, and integer then wins in classify_small_aggregate.
struct ByteClasses {
    bool sse[kRegisterAggregate];
    bool integer[kRegisterAggregate];
    bool memory;  // an ordinary field off its natural alignment: the aggregate goes in memory
    bool x87;     // a long double: left to libffi's own element walk
};

// An element no register can take: libffi passes anything larger than 32 bytes in memory.
ffi_type* memory_class_elements[] = {&ffi_type_uint8, nullptr};
ffi_type memory_class = {.size = 64, .alignment = 1, .type = FFI_TYPE_STRUCT, .elements = memory_class_elements};

// Marks are clipped to the 16 bytes that are tracked, so a field that runs past the end cannot
// write outside the array.
void mark_bytes(bool* marks, Zv_ssize_t offset, Zv_ssize_t size) {
    for (Zv_ssize_t i = offset < 0 ? 0 : offset; i < offset + size && i < kRegisterAggregate; ++i) marks[i] = true;
}

// The bytes of a descriptor as libffi lays out its elements.
void mark_descriptor(ByteClasses* c, const ffi_type* t, Zv_ssize_t offset) {
    switch (t->type) {
    case FFI_TYPE_FLOAT:
    case FFI_TYPE_DOUBLE:
        mark_bytes(c->sse, offset, static_cast<Zv_ssize_t>(t->size));
        return;
    case FFI_TYPE_LONGDOUBLE:
        c->x87 = true;
        return;
    case FFI_TYPE_VOID:
        return;
    case FFI_TYPE_STRUCT: {
        // This also carries a memory verdict outwards: an inner aggregate already given
        // memory_class as its element has a 64-byte structure in its list, so reaching it marks
        // the outer one too.
        if (static_cast<Zv_ssize_t>(t->size) > kRegisterAggregate) {
            c->memory = true;
            return;
        }
        size_t at = 0;
        for (ffi_type** e = t->elements; e && *e; ++e) {
            // Rounds up to the element's own alignment: after a 4-byte float, a double aligned at
            // 8 starts at 8, not 4.
            if ((*e)->alignment > 1 && at % (*e)->alignment) at += (*e)->alignment - at % (*e)->alignment;
            mark_descriptor(c, *e, offset + static_cast<Zv_ssize_t>(at));
            at += (*e)->size;
        }
        return;
    }
    default:
        mark_bytes(c->integer, offset, static_cast<Zv_ssize_t>(t->size));
    }
}

// The bytes of one field of type `type` at `offset`; an array's items one by one.
void mark_field(ByteClasses* c, ZvObject* type, Zv_ssize_t offset) {
    StgDictInstance* dict = type_stgdict(type);
    // Bytes from 16 on are ignored, because an aggregate that reaches them is too large for
    // classify_small_aggregate to change.
    if (!dict || offset >= kRegisterAggregate) return;
    // An int at offset 1, possible with _pack_ = 1, gives 1 % 4 = 1 and sends the whole aggregate
    // to memory.
    if (dict->align > 1 && offset % dict->align) c->memory = true;
    if (ZvType_IsSubtype(Zv_TYPE(type), &ArrayType_Type)) {
        StgDictInstance* item = dict->proto ? type_stgdict(dict->proto) : nullptr;
        // Items of size zero are skipped; stepping by them would never advance the offset.
        if (!item || item->size <= 0) return;
        for (Zv_ssize_t i = 0; i < dict->length && offset + i * item->size < kRegisterAggregate; ++i)
            mark_field(c, dict->proto, offset + i * item->size);
        return;
    }
    mark_descriptor(c, &dict->ffi_type_pointer, offset);
}

// Replaces the element list of a small aggregate by one element per register word: an
// integer for a word holding any integer data, a float or double for one holding only
// floating data. Returns false only when memory is short.
bool classify_small_aggregate(StgDictInstance* stgdict, const ByteClasses& c) {
    Zv_ssize_t size = stgdict->size;
    // Returning true here means the plain element list stays in use; it is not a failure.
    if (size <= 0 || size > kRegisterAggregate || c.x87) return true;
    ffi_type* list[kRegisterAggregate + 1];
    int n = 0;
    if (c.memory) {
        list[n++] = &memory_class;
    } else {
        for (Zv_ssize_t word = 0; word < size; word += 8) {
            // The last word may be short: a size of 12 gives widths 8 and 4, a size of 11 gives 8
            // and 3.
            Zv_ssize_t width = size - word < 8 ? size - word : 8;
            bool integer = false, sse = false;
            for (Zv_ssize_t i = word; i < word + width; ++i) {
                integer |= c.integer[i];
                sse |= c.sse[i];
            }
            // Two floats followed by an int make 12 bytes: the first word holds only floating data
            // and becomes a double, the second becomes a uint32. A float followed by an int shares
            // one word and becomes a single uint64. A word with no marks, such as pure padding,
            // also takes the integer path.
            if (sse && !integer && (width == 8 || width == 4)) {
                list[n++] = width == 8 ? &ffi_type_double : &ffi_type_float;
            } else if (width == 8 || width == 4) {
                list[n++] = width == 8 ? &ffi_type_uint64 : &ffi_type_uint32;
            } else {
                // No single element covers a width such as 3 or 5, so the word is described byte
                // by byte, which still classes it as integer.
                for (Zv_ssize_t i = 0; i < width; ++i) list[n++] = &ffi_type_uint8;
            }
        }
    }
    list[n] = nullptr;
    // The list is copied to the heap because the descriptor owns its elements and releases them
    // with ZvMem_Free. The old list is freed only after the allocation has succeeded, so a failure
    // leaves the descriptor as it was.
    auto** elements = static_cast<ffi_type**>(ZvMem_Malloc(sizeof(ffi_type*) * (n + 1)));
    if (!elements) {
        ZvErr_NoMemory();
        return false;
    }
    memcpy(elements, list, sizeof(ffi_type*) * (n + 1));
    ZvMem_Free(stgdict->ffi_type_pointer.elements);
    stgdict->ffi_type_pointer.elements = elements;
    return true;
}

// Appends text to the raw format string, replacing it.
bool append_format(char** format, const char* text) {
    // On failure the old string stays in place and is still owned by the caller's descriptor.
    char* s = alloc_format_string(*format, text);
    if (!s) return false;
    ZvMem_Free(*format);
    *format = s;
    return true;
}

}  // namespace

int struct_update_stgdict(ZvObject* type, ZvObject* fields, bool is_struct) {
    if (!fields) return 0;
    bool big_endian = has_attr(type, "_swappedbytes_");
    bool use_broken_old = has_attr(type, "_use_broken_old_nativecall_structure_semantics_");
    int pack = 0;
    bool packed = false;
    Ref pack_obj = Ref::steal(ZvObject_GetAttrString(type, "_pack_"));
    if (pack_obj) {
        // Recorded apart from the value: a _pack_ of 0 lays fields out naturally but still selects
        // the plain "B" format below.
        packed = true;
        long p = ZvLong_AsLong(pack_obj.get());
        // A result of -1 with an error pending covers values that are not integers or do not fit;
        // these and negative numbers all end in the same ValueError.
        if (p < 0 || (p == -1 && ZvErr_Occurred())) {
            ZvErr_Clear();
            ZvErr_SetString(ZvExc_ValueError, "_pack_ must be a non-negative integer");
            return -1;
        }
        pack = static_cast<int>(p);
    } else {
        ZvErr_Clear();
    }
    Zv_ssize_t len = ZvSequence_Length(fields);
    if (len == -1) {
        ZvErr_Clear();
        ZvErr_SetString(ZvExc_TypeError, "'_fields_' must be a sequence of pairs");
        return -1;
    }
    StgDictInstance* stgdict = type_stgdict(type);
    if (!stgdict) return -1;
    // Tested before anything is freed, so a refused assignment leaves the existing format and
    // element list intact.
    if (stgdict->flags & DICTFLAG_FINAL) {
        ZvErr_SetString(ZvExc_AttributeError, "_fields_ is final");
        return -1;
    }
    ZvMem_Free(stgdict->format);
    stgdict->format = nullptr;
    ZvMem_Free(stgdict->ffi_type_pointer.elements);
    stgdict->ffi_type_pointer.elements = nullptr;

    auto* tp = reinterpret_cast<ZvTypeInstance*>(type);
    StgDictInstance* basedict = tp->tp_base ? type_stgdict(reinterpret_cast<ZvObject*>(tp->tp_base)) : nullptr;
    Zv_ssize_t base_size = 0, total_align = 1, base_fields = 0;
    // With the old semantics marker the base is ignored and the fields start at offset 0;
    // otherwise its size, alignment and libffi elements are the starting point.
    if (basedict && !use_broken_old) {
        base_size = basedict->size;
        total_align = basedict->align ? basedict->align : 1;
        if (basedict->ffi_type_pointer.elements)
            while (basedict->ffi_type_pointer.elements[base_fields]) ++base_fields;
    } else {
        basedict = nullptr;
    }
    auto** elements = static_cast<ffi_type**>(ZvMem_Malloc(sizeof(ffi_type*) * (base_fields + len + 1)));
    if (!elements) {
        ZvErr_NoMemory();
        return -1;
    }
    // Zero filling supplies the null terminator and keeps the list terminated while it is still
    // partly filled. That matters because the descriptor takes ownership right away, so an early
    // error return leaves a list that the next attempt can free.
    memset(elements, 0, sizeof(ffi_type*) * (base_fields + len + 1));
    if (base_fields) memcpy(elements, basedict->ffi_type_pointer.elements, sizeof(ffi_type*) * base_fields);
    stgdict->ffi_type_pointer.elements = elements;
    stgdict->ffi_type_pointer.type = FFI_TYPE_STRUCT;

    // An unpacked structure with fields x and y ends up as "T{", then each field's code followed
    // by ":x:" or ":y:", then "}". Unions and packed structures are described as plain bytes.
    stgdict->format = alloc_format_string(nullptr, is_struct && !packed ? "T{" : "B");
    if (!stgdict->format) return -1;

    // A structure continues after its base's storage; every member of a union starts at
    // 0, and a union is as large as its base or its largest member.
    LayoutState state = {base_size * 8, pack, big_endian};
    Zv_ssize_t size = base_size;
    ByteClasses classes = {};
    if (basedict) mark_descriptor(&classes, &basedict->ffi_type_pointer, 0);
    for (Zv_ssize_t i = 0; i < len; ++i) {
        Ref pair = Ref::steal(ZvSequence_GetItem(fields, i));
        ZvObject *name = nullptr, *desc = nullptr;
        int bitsize = 0;
        if (!pair || !ZvTuple_Check(pair.get()) || !ZvArg_ParseTuple(pair.get(), "OO|i", &name, &desc, &bitsize)) {
            ZvErr_Clear();
            ZvErr_SetString(ZvExc_AttributeError, "'_fields_' must be a sequence of pairs");
            return -1;
        }
        StgDictInstance* dict = type_stgdict(desc);
        if (!dict) {
            ZvErr_Format(ZvExc_TypeError, "second item in _fields_ tuple (index %zd) must be a C type", i);
            return -1;
        }
        elements[base_fields + i] = &dict->ffi_type_pointer;
        // The flag spreads outwards, so an aggregate that holds a pointer at any nesting depth
        // carries it.
        if (dict->flags & (TYPEFLAG_ISPOINTER | TYPEFLAG_HASPOINTER)) stgdict->flags |= TYPEFLAG_HASPOINTER;
        // The field type's layout is now built into this one and must not change any more. If the
        // class lists itself, this sets the flag on stgdict, which the test after the loop
        // detects.
        dict->flags |= DICTFLAG_FINAL;
        // The tuple's length, not the value, decides whether this is a bit field. An explicit
        // width of 0 is therefore rejected, and 0 can mean "ordinary field" from here on.
        if (ZvTuple_GET_SIZE(pair.get()) == 3) {
            if (!bitfield_type_allowed(dict)) {
                ZvErr_Format(ZvExc_TypeError, "bit fields not allowed for type %s", reinterpret_cast<ZvTypeInstance*>(desc)->tp_name);
                return -1;
            }
            if (bitsize <= 0 || bitsize > dict->size * 8) {
                ZvErr_SetString(ZvExc_ValueError, "number of bits invalid for bit field");
                return -1;
            }
        } else {
            bitsize = 0;
        }
        if (is_struct && !packed) {
            Ref utf8 = Ref::steal(ZvUnicode_Check(name) ? ZvUnicodeUCS2_AsUTF8String(name) : ZvObject_Str(name));
            if (!utf8) return -1;
            if (!ZvBytes_Check(utf8.get())) {
                Ref b = Ref::steal(ZvUnicodeUCS2_AsUTF8String(utf8.get()));
                if (!b) return -1;
                utf8 = static_cast<Ref&&>(b);
            }
            if (!append_format(&stgdict->format, dict->format ? dict->format : "B") ||
                !append_format(&stgdict->format, ":") ||
                !append_format(&stgdict->format, ZvBytes_AS_STRING(utf8.get())) ||
                !append_format(&stgdict->format, ":"))
                return -1;
        }
        Zv_ssize_t field_align = 0;
        if (!is_struct) state.bitpos = 0;
        Ref prop = Ref::steal(field_from_desc(desc, i, bitsize, &state, &field_align));
        if (!prop) return -1;
        if (bitsize) {
            // bitpos already lies past the field. For 30 bits that began at bit 3 it is 33, so the
            // first byte is 3 / 8 = 0, the last 32 / 8 = 4, and 5 bytes are marked.
            Zv_ssize_t first = (state.bitpos - bitsize) / 8;
            mark_bytes(classes.integer, first, (state.bitpos - 1) / 8 - first + 1);
        } else {
            // A class listed as its own field fails below; its descriptor would lead back here.
            if (dict != stgdict) mark_field(&classes, desc, prop.as<CFieldInstance>()->offset);
        }
        Zv_ssize_t end = (state.bitpos + 7) / 8;
        // Taking the maximum serves both kinds: a structure's end grows with each field, while a
        // union keeps its largest member.
        if (end > size) size = end;
        if (field_align > total_align) total_align = field_align;
        if (ZvObject_SetAttr(type, name, prop.get()) < 0) return -1;
    }
    if (is_struct && !packed && !append_format(&stgdict->format, "}")) return -1;
    // Tail padding, so that consecutive array items stay aligned: 5 bytes with alignment 4 become
    // 8.
    if (size % total_align) size += total_align - (size % total_align);
    stgdict->ffi_type_pointer.alignment = static_cast<unsigned short>(total_align);
    stgdict->ffi_type_pointer.size = size;
    stgdict->size = size;
    stgdict->align = total_align;
    // Counts only this class's own fields; init_pos_args adds the bases' counts itself.
    stgdict->length = len;
    if (stgdict->flags & DICTFLAG_FINAL) {
        ZvErr_SetString(ZvExc_AttributeError, "Structure or union cannot contain itself");
        return -1;
    }
    // Needs the final size stored above, and replaces the per-field element list gathered in the
    // loop when the aggregate fits in 16 bytes.
    if (!classify_small_aggregate(stgdict, classes)) return -1;
    stgdict->flags |= DICTFLAG_FINAL;
    return make_anon_fields(type);
}

// ---- Metatypes -------------------------------------------------------------------------

namespace {

CArgInstance* struct_paramfunc(CDataInstance* self) {
    StgDictInstance* dict = object_stgdict(reinterpret_cast<ZvObject*>(self));
    CArgInstance* a = new_carg();
    if (!a) return nullptr;
    a->tag = 'V';
    a->pffi_type = &dict->ffi_type_pointer;
    a->value.p = self->b_ptr;
    a->size = self->b_size;
    // The argument points straight into the instance's memory rather than at a copy, so it holds a
    // reference to keep that memory alive for as long as the argument exists.
    Zv_INCREF(self);
    a->obj = reinterpret_cast<ZvObject*>(self);
    return a;
}

ZvObject* struct_union_new(ZvTypeInstance* meta, ZvObject* args, ZvObject* kwds) {
    Ref result = Ref::steal(ZvType_Type.tp_new(meta, args, kwds));
    if (!result) return nullptr;
    auto* type = result.as<ZvTypeInstance>();
    // An abstract class gets no layout descriptor. Only the class's own dictionary is searched, so
    // its subclasses do not inherit this.
    if (ZvDict_GetItemString(type->tp_dict, "_abstract_")) return result.release();
    Ref dict_ref = Ref::steal(new_stgdict());
    if (!dict_ref) return nullptr;
    auto* dict = dict_ref.as<StgDictInstance>();
    dict->format = alloc_format_string(nullptr, "B");
    if (!dict->format) return nullptr;
    if (install_stgdict(type, dict) < 0) return nullptr;
    dict->paramfunc = struct_paramfunc;
    ZvObject* fields = ZvDict_GetItemString(type->tp_dict, "_fields_");
    if (fields) {
        // The borrowed entry is held because the assignment below replaces it in the same
        // dictionary. That assignment looks redundant but is what runs the metatype's setattr
        // hook, and with it struct_update_stgdict.
        Ref keep = Ref::borrow(fields);
        if (ZvObject_SetAttrString(result.get(), "_fields_", keep.get()) < 0) return nullptr;
        return result.release();
    }
    StgDictInstance* basedict = type->tp_base ? type_stgdict(reinterpret_cast<ZvObject*>(type->tp_base)) : nullptr;
    if (!basedict) return result.release();
    if (stgdict_clone(dict, basedict) < 0) return nullptr;
    // A subclass without _fields_ starts with its base's layout, yet may still be given its own
    // later, so the copied final flag is cleared. The base is closed instead, since its layout has
    // now been taken over.
    dict->flags &= ~DICTFLAG_FINAL;
    basedict->flags |= DICTFLAG_FINAL;
    return result.release();
}

ZvObject* struct_type_new(ZvTypeInstance* meta, ZvObject* args, ZvObject* kwds) {
    return struct_union_new(meta, args, kwds);
}

ZvObject* union_type_new(ZvTypeInstance* meta, ZvObject* args, ZvObject* kwds) {
    return struct_union_new(meta, args, kwds);
}

bool is_fields_name(ZvObject* key) {
    if (!ZvUnicode_Check(key)) return false;
    Ref b = Ref::steal(ZvUnicodeUCS2_AsUTF8String(key));
    if (!b) {
        ZvErr_Clear();
        return false;
    }
    return strcmp(ZvBytes_AS_STRING(b.get()), "_fields_") == 0;
}

// The attribute is stored first and the layout computed second. Deleting _fields_ passes a null
// value and leaves the layout alone. The union version differs only in the last argument, which
// makes every member start at 0.
int struct_type_setattro(ZvObject* self, ZvObject* key, ZvObject* value) {
    if (_ZvType_SetAttr(self, key, value) < 0) return -1;
    if (value && is_fields_name(key)) return struct_update_stgdict(self, value, true);
    return 0;
}

int union_type_setattro(ZvObject* self, ZvObject* key, ZvObject* value) {
    if (_ZvType_SetAttr(self, key, value) < 0) return -1;
    if (value && is_fields_name(key)) return struct_update_stgdict(self, value, false);
    return 0;
}

}  // namespace

// The descriptor holds a reference to proto that the base type's traversal is not asked about
// here, so it is reported separately; a nonzero result from visit stops the walk at once.
int proto_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    StgDictInstance* dict = type_stgdict(self);
    if (dict && dict->proto) {
        int r = visit(dict->proto, arg);
        if (r) return r;
    }
    return ZvType_Type.tp_visit_refs(self, visit, arg);
}

int proto_clear(ZvObject* self) {
    StgDictInstance* dict = type_stgdict(self);
    if (dict && dict->proto) {
        ZvObject* p = dict->proto;
        // Nulled before the release, because dropping the reference can run code that looks at
        // this type again.
        dict->proto = nullptr;
        Zv_DECREF(p);
    }
    return ZvType_Type.tp_clear_refs(self);
}

ZvTypeInstance StructType_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall.ZvCStructType",
    .tp_sequence_slots = &kCDataTypeSequence,
    .tp_setattr_obj = struct_type_setattro,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "metatype for the CData Objects",
    .tp_visit_refs = proto_traverse,
    .tp_clear_refs = proto_clear,
    .tp_method_entries = kCDataTypeMethods,
    .tp_new = struct_type_new,
};

ZvTypeInstance UnionType_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall.UnionType",
    .tp_sequence_slots = &kCDataTypeSequence,
    .tp_setattr_obj = union_type_setattro,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "metatype for the CData Objects",
    .tp_visit_refs = proto_traverse,
    .tp_clear_refs = proto_clear,
    .tp_method_entries = kCDataTypeMethods,
    .tp_new = union_type_new,
};

// ---- Structure and Union instances -----------------------------------------------------

namespace {

// Stores positional values into the fields of type and its bases, base fields first;
// returns the index after the last field of type.
Zv_ssize_t init_pos_args(ZvObject* self, ZvTypeInstance* type, ZvObject* args, ZvObject* kwds, Zv_ssize_t index) {
    if (type->tp_base && type_stgdict(reinterpret_cast<ZvObject*>(type->tp_base))) {
        // With two fields in the base, the call returns 2 and this class's first field takes
        // args[2].
        index = init_pos_args(self, type->tp_base, args, kwds, index);
        if (index == -1) return -1;
    }
    StgDictInstance* dict = type_stgdict(reinterpret_cast<ZvObject*>(type));
    ZvObject* fields = dict ? ZvDict_GetItemString(reinterpret_cast<ZvObject*>(dict), "_fields_") : nullptr;
    // A class without a _fields_ entry of its own consumes no values, so the index passes through
    // unchanged.
    if (!fields) return index;
    Zv_ssize_t nargs = ZvTuple_GET_SIZE(args);
    for (Zv_ssize_t i = 0; i < dict->length && index + i < nargs; ++i) {
        Ref pair = Ref::steal(ZvSequence_GetItem(fields, i));
        if (!pair) return -1;
        Ref name = Ref::steal(ZvSequence_GetItem(pair.get(), 0));
        if (!name) return -1;
        if (kwds) {
            // A value given both by position and by keyword is an error; without this test the
            // keyword would silently overwrite the positional value in struct_init.
            int has = ZvDict_Contains(kwds, name.get());
            if (has < 0) return -1;
            if (has) {
                Ref text = Ref::steal(ZvObject_Str(name.get()));
                if (!text) return -1;
                ZvErr_Format(ZvExc_TypeError, "duplicate values for field '%U'", text.get());
                return -1;
            }
        }
        if (ZvObject_SetAttr(self, name.get(), ZvTuple_GET_ITEM(args, index + i)) < 0) return -1;
    }
    // Advances by the full field count even when the values ran out earlier, so struct_init sees a
    // result below the argument count only if there were too many: 4 values for 3 fields return 3.
    return index + dict->length;
}

int struct_init(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    if (!ZvTuple_Check(args)) {
        ZvErr_SetString(ZvExc_TypeError, "args not a tuple?");
        return -1;
    }
    if (ZvTuple_GET_SIZE(args)) {
        Zv_ssize_t n = init_pos_args(self, Zv_TYPE(self), args, kwds, 0);
        if (n == -1) return -1;
        if (n < ZvTuple_GET_SIZE(args)) {
            ZvErr_SetString(ZvExc_TypeError, "too many initializers");
            return -1;
        }
    }
    // Keywords are applied after the positional values and as plain attribute assignments, so they
    // reach cfield_set through the descriptors and can also name promoted anonymous members.
    if (kwds) {
        ZvObject *key, *value;
        Zv_ssize_t pos = 0;
        while (ZvDict_Next(kwds, &pos, &key, &value))
            if (ZvObject_SetAttr(self, key, value) < 0) return -1;
    }
    return 0;
}

}  // namespace

ZvTypeInstance Struct_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall.Structure",
    .tp_basicsize = sizeof(CDataInstance),
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "Structure base class",
    .tp_visit_refs = cdata_traverse,
    .tp_clear_refs = cdata_clear,
    .tp_init = struct_init,
    .tp_new = generic_cdata_new,
};

ZvTypeInstance Union_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall.Union",
    .tp_basicsize = sizeof(CDataInstance),
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "Union base class",
    .tp_visit_refs = cdata_traverse,
    .tp_clear_refs = cdata_clear,
    .tp_init = struct_init,
    .tp_new = generic_cdata_new,
};

}  // namespace nativecall
