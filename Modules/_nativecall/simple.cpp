// Simple C types: the metatype that fills a class's type storage from its accessor row
// and makes its byte-swapped twin, the base class _SimpleCData, and the conversions of
// values to call arguments.
#include <string.h>

#include "nativecall.hpp"

namespace nativecall {

namespace {

// Accepted `_type_` letters, also printed in the error message of simple_type_new. That function
// tests membership with strchr, which would match the terminating zero as well, so a zero code has
// to be ruled out separately.
constexpr const char* SIMPLE_TYPE_CHARS = "cbBhHiIlLdfuzZqQPXOv?g";

// Finds the accessor row through the class's stored proto. The str check matters because proto can
// also be a type, as it is for the arrays and pointers seen by item_has_setter. A null result sets
// no exception here, so the callers raise their own.
const FieldDesc* row_of_type(ZvObject* type) {
    StgDictInstance* dict = type_stgdict(type);
    if (!dict || !dict->proto || !ZvUnicode_Check(dict->proto)) return nullptr;
    // The code is one ASCII letter; read it in place rather than encoding the str per call.
    Zv_ssize_t n = ZvUnicode_GET_SIZE(dict->proto);
    const auto* units = ZvUnicode_AS_UNICODE(dict->proto);
    // Without the range test, the narrowing cast below could turn a foreign character into a valid
    // code: 0x163 would be cut to 0x63, which is 'c'.
    if (n < 1 || units[0] == 0 || units[0] > 0x7F) return nullptr;
    char code[2] = {static_cast<char>(units[0]), 0};
    return get_fielddesc(code);
}

// Builds the call argument from the instance's raw bytes, without going through the getter or
// setter. simple_type_new installs it as paramfunc on the native class.
CArgInstance* simple_paramfunc(CDataInstance* self) {
    const FieldDesc* fd = row_of_type(reinterpret_cast<ZvObject*>(Zv_TYPE(self)));
    if (!fd) {
        ZvErr_SetString(ZvExc_TypeError, "wrong type");
        return nullptr;
    }
    CArgInstance* a = new_carg();
    if (!a) return nullptr;
    a->tag = fd->code;
    a->pffi_type = fd->pffi_type;
    // self is borrowed, so the argument needs its own reference; for pointer codes the copied
    // bytes may point at memory that the instance keeps alive.
    Zv_INCREF(self);
    a->obj = reinterpret_cast<ZvObject*>(self);
    // Copies no more than the smaller of the instance and the value field. A 4-byte instance fills
    // 4 bytes, and the rest stays as new_carg left it.
    Zv_ssize_t n = self->b_size < static_cast<Zv_ssize_t>(sizeof a->value) ? self->b_size : sizeof a->value;
    memcpy(&a->value, self->b_ptr, n);
    return a;
}

// A CArgObject made by the row's setter, or NULL with the setter's error.
ZvObject* carg_by_setter(const FieldDesc* fd, char tag, ZvObject* value) {
    Ref a = Ref::steal(new_carg());
    if (!a) return nullptr;
    auto* carg = a.as<CArgInstance>();
    carg->tag = tag;
    carg->pffi_type = fd->pffi_type;
    // The setter writes the converted value into the argument and returns the object that must
    // outlive it, which becomes obj. On failure the Ref drops the half-built argument and the
    // setter's exception stays set.
    ZvObject* keep = fd->setfunc(&carg->value, value, 0);
    if (!keep) return nullptr;
    carg->obj = keep;
    return a.release();
}

// Last resort of the converters. Each passes itself as again, so the object found in
// `_as_parameter_` goes through the same rules as the original value, including another
// `_as_parameter_` step. A failed lookup is reported as "wrong type".
ZvObject* via_as_parameter(ZvObject* type, ZvObject* value, ZvObject* (*again)(ZvObject*, ZvObject*)) {
    Ref as_param = Ref::steal(ZvObject_GetAttrString(value, "_as_parameter_"));
    if (as_param) return again(type, as_param.get());
    ZvErr_Clear();
    ZvErr_SetString(ZvExc_TypeError, "wrong type");
    return nullptr;
}

// Tries three routes in order: an instance of the class is passed through unchanged, then the
// row's setter converts a plain value, then `_as_parameter_` is consulted. For a class with code
// 'i', the integer 5 takes the second route and yields an argument tagged 'i'.
ZvObject* simple_from_param(ZvObject* type, ZvObject* value) {
    int r = ZvObject_IsInstance(value, type);
    if (r < 0) return nullptr;
    if (r) {
        Zv_INCREF(value);
        return value;
    }
    const FieldDesc* fd = row_of_type(type);
    if (!fd) {
        ZvErr_SetString(ZvExc_TypeError, "abstract class");
        return nullptr;
    }
    ZvObject* a = carg_by_setter(fd, fd->code, value);
    if (a) return a;
    // The setter's refusal is not final, because the object may still offer `_as_parameter_`; its
    // exception must be gone before the attribute lookup starts.
    ZvErr_Clear();
    return via_as_parameter(type, value, simple_from_param);
}

// Is value an array or pointer instance whose items use the accessor row of code?
bool item_has_setter(ZvObject* value, char code) {
    // For arrays and pointers proto is the item type, so the setter compared is that of the item's
    // storage, not that of the container.
    if (!is_array_instance(value) && !is_pointer_instance(value)) return false;
    StgDictInstance* dict = object_stgdict(value);
    if (!dict || !dict->proto) return false;
    StgDictInstance* item = type_stgdict(dict->proto);
    return item && is_setter(item->setfunc, code);
}

// Code is the class's own letter and Item the letter of the characters it may point to: 'z' goes
// with 'c', 'Z' with 'u'. None is returned as it is. Arrays, pointers and ready-made arguments are
// accepted only when their element matches Item.
template <char Code, char Item>
ZvObject* string_pointer_from_param(ZvObject* type, ZvObject* value) {
    if (value == Zv_None) Zv_RETURN_NONE;
    // Both bytes and str go to the row's setter, which decides between them. Its error is returned
    // directly, so unlike simple_from_param there is no fallback to `_as_parameter_` here.
    if (ZvBytes_Check(value) || ZvUnicode_Check(value)) return carg_by_setter(get_fielddesc(Code == 'z' ? "z" : "Z"), Code, value);
    int r = ZvObject_IsInstance(value, type);
    if (r < 0) return nullptr;
    if (r || item_has_setter(value, Item)) {
        Zv_INCREF(value);
        return value;
    }
    // Here the argument's obj is itself the character instance, so its own setter is compared
    // rather than an item's. obj may be null, which counts as no match.
    if (Zv_TYPE(value) == &CArg_Type) {
        ZvObject* obj = reinterpret_cast<CArgInstance*>(value)->obj;
        StgDictInstance* dict = obj ? object_stgdict(obj) : nullptr;
        if (dict && is_setter(dict->setfunc, Item)) {
            Zv_INCREF(value);
            return value;
        }
    }
    return via_as_parameter(type, value, string_pointer_from_param<Code, Item>);
}

// The most permissive converter: integers, bytes, str, and arrays or pointers whatever their item
// type. A ready-made argument passes only if it is tagged 'P'.
ZvObject* void_pointer_from_param(ZvObject* type, ZvObject* value) {
    if (value == Zv_None) Zv_RETURN_NONE;
    if (ZvLong_Check(value)) return carg_by_setter(get_fielddesc("P"), 'P', value);
    // A bytearray goes to the 'z' setter too, which names it in its refusal.
    if (ZvBytes_Check(value) || ZvByteArray_Check(value)) return carg_by_setter(get_fielddesc("z"), 'z', value);
    if (ZvUnicode_Check(value)) return carg_by_setter(get_fielddesc("Z"), 'Z', value);
    int r = ZvObject_IsInstance(value, type);
    if (r < 0) return nullptr;
    if (r || is_array_instance(value) || is_pointer_instance(value) ||
        (Zv_TYPE(value) == &CArg_Type && reinterpret_cast<CArgInstance*>(value)->tag == 'P')) {
        Zv_INCREF(value);
        return value;
    }
    if (CData_Check(value)) {
        StgDictInstance* dict = object_stgdict(value);
        // proto may be null or something other than a str for other kinds of data object, so type
        // and length are tested before its first unit is read.
        if (dict && dict->proto && ZvUnicode_Check(dict->proto) && ZvUnicode_GET_SIZE(dict->proto) > 0) {
            ZvCodeUnit c = ZvUnicode_AS_UNICODE(dict->proto)[0];
            if (c == 'z' || c == 'Z') {
                CArgInstance* a = new_carg();
                if (!a) return nullptr;
                a->tag = 'Z';
                a->pffi_type = &ffi_type_pointer;
                // Passes on the pointer stored in the instance's buffer, not the address of the
                // buffer. The reference taken below keeps the instance, and so whatever it holds,
                // alive with the argument.
                a->value.p = *reinterpret_cast<void**>(reinterpret_cast<CDataInstance*>(value)->b_ptr);
                Zv_INCREF(value);
                a->obj = value;
                return reinterpret_cast<ZvObject*>(a);
            }
        }
    }
    return via_as_parameter(type, value, void_pointer_from_param);
}

ZvMethodEntry c_char_p_method = {"from_param", string_pointer_from_param<'z', 'c'>, METH_ONE_ARG, nullptr};
ZvMethodEntry c_wchar_p_method = {"from_param", string_pointer_from_param<'Z', 'u'>, METH_ONE_ARG, nullptr};
ZvMethodEntry c_void_p_method = {"from_param", void_pointer_from_param, METH_ONE_ARG, nullptr};

// Puts the converter into the class's own dict, where lookup on the class finds it ahead of one
// supplied by the metatype. Writing to tp_dict directly bypasses normal attribute assignment, so
// ZvType_Modified has to follow to invalidate cached lookups.
int install_from_param(ZvTypeInstance* type, ZvMethodEntry* entry) {
    Ref meth = Ref::steal(ZvDescr_NewClassMethod(type, entry));
    if (!meth) return -1;
    if (ZvDict_SetItemString(type->tp_dict, "from_param", meth.get()) < 0) return -1;
    ZvType_Modified(type);
    return 0;
}

// New storage for a simple class of the row fd: native or byte-swapped accessors, the
// format with its byte-order mark, and proto (a new reference is taken).
StgDictInstance* simple_stgdict(const FieldDesc* fd, bool swapped, ZvObject* proto) {
    Ref dict = Ref::steal(new_stgdict());
    if (!dict) return nullptr;
    auto* d = dict.as<StgDictInstance>();
    // The ffi description is copied by value, so the storage has its own and the row's shared one
    // is left untouched.
    d->ffi_type_pointer = *fd->pffi_type;
    d->align = fd->pffi_type->alignment;
    d->length = 0;
    d->size = fd->pffi_type->size;
    d->setfunc = swapped ? fd->setfunc_swapped : fd->setfunc;
    d->getfunc = swapped ? fd->getfunc_swapped : fd->getfunc;
    // For code 'i' this gives "<i" for the native class and ">i" for the swapped one.
    char format[3] = {swapped ? '>' : '<', fd->code, 0};
    d->format = alloc_format_string(nullptr, format);
    if (!d->format) return nullptr;
    Zv_INCREF(proto);
    d->proto = proto;
    return reinterpret_cast<StgDictInstance*>(dict.release());
}

// The twin class with the opposite byte order: the same name with a suffix, bases and
// dict, the swapped accessors and no parameter function.
ZvObject* create_swapped_type(ZvTypeInstance* meta, ZvObject* args, ZvObject* kwds, ZvObject* proto,
                              const FieldDesc* fd) {
    // The items are read below with unchecked macros, so the tuple and its length of three must be
    // confirmed first.
    if (!ZvTuple_Check(args) || ZvTuple_GET_SIZE(args) != 3) {
        ZvErr_SetString(ZvExc_TypeError, "type() takes 3 arguments");
        return nullptr;
    }
    Ref name = Ref::steal(ZvUnicodeUCS2_FromFormat("%U_be", ZvTuple_GET_ITEM(args, 0)));
    if (!name) return nullptr;
    Ref swapped_args = Ref::steal(Zv_BuildValue("(OOO)", name.get(), ZvTuple_GET_ITEM(args, 1), ZvTuple_GET_ITEM(args, 2)));
    if (!swapped_args) return nullptr;
    // Calls the base metatype's tp_new rather than simple_type_new; going through the latter would
    // try to make a twin of the twin without end.
    Ref result = Ref::steal(ZvType_Type.tp_new(meta, swapped_args.get(), kwds));
    if (!result) return nullptr;
    Ref dict = Ref::steal(simple_stgdict(fd, true, proto));
    if (!dict) return nullptr;
    auto* d = dict.as<StgDictInstance>();
    if (install_stgdict(result.as<ZvTypeInstance>(), d) < 0) return nullptr;
    return result.release();
}

// Creates the class first, then reads `_type_` from it, validates the letter, attaches the
// storage, and lastly adds a special from_param and the swapped twin. Until the final release the
// Ref owns the class, so any failure drops it.
ZvObject* simple_type_new(ZvTypeInstance* meta, ZvObject* args, ZvObject* kwds) {
    Ref result = Ref::steal(ZvType_Type.tp_new(meta, args, kwds));
    if (!result) return nullptr;
    auto* type = result.as<ZvTypeInstance>();
    // An attribute lookup on the finished class, rather than a search of the class body, lets a
    // subclass inherit `_type_` from its base.
    Ref proto = Ref::steal(ZvObject_GetAttrString(result.get(), "_type_"));
    if (!proto) {
        ZvErr_SetString(ZvExc_AttributeError, "class must define a '_type_' attribute");
        return nullptr;
    }
    if (!ZvUnicode_Check(proto.get())) {
        ZvErr_SetString(ZvExc_TypeError, "class must define a '_type_' string attribute");
        return nullptr;
    }
    // Length is measured on the encoded bytes, so a single character that encodes to several bytes
    // is refused along with longer strings.
    Ref code_bytes = Ref::steal(ZvUnicodeUCS2_AsEncodedString(proto.get(), nullptr, nullptr));
    if (!code_bytes) return nullptr;
    if (ZvBytes_GET_SIZE(code_bytes.get()) != 1) {
        ZvErr_SetString(ZvExc_ValueError, "class must define a '_type_' attribute which must be a string of length 1");
        return nullptr;
    }
    char code = ZvBytes_AS_STRING(code_bytes.get())[0];
    if (!code || !strchr(SIMPLE_TYPE_CHARS, code)) {
        ZvErr_Format(ZvExc_AttributeError,
                     "class must define a '_type_' attribute which must be\na single character string containing "
                     "one of '%s'.",
                     SIMPLE_TYPE_CHARS);
        return nullptr;
    }
    char code_text[2] = {code, 0};
    // A letter can be on the accepted list and still have no row; that case ends in the "not
    // supported" error.
    const FieldDesc* fd = get_fielddesc(code_text);
    if (!fd || code == 's' || code == 'U') {
        ZvErr_Format(ZvExc_ValueError, "_type_ '%s' not supported", code_text);
        return nullptr;
    }
    Ref dict = Ref::steal(simple_stgdict(fd, false, proto.get()));
    if (!dict) return nullptr;
    auto* d = dict.as<StgDictInstance>();
    d->paramfunc = simple_paramfunc;
    if (install_stgdict(type, d) < 0) return nullptr;

    // Only direct subclasses of Simple_Type get these extras; deeper ones find from_param through
    // their base. Code 'z' gets both a converter and the pointer flag, 'O' the flag alone, and 'i'
    // neither.
    if (type->tp_base == &Simple_Type) {
        ZvMethodEntry* entry = code == 'z' ? &c_char_p_method
                               : code == 'Z' ? &c_wchar_p_method
                               : code == 'P' ? &c_void_p_method
                                             : nullptr;
        if (entry && install_from_param(type, entry) < 0) return nullptr;
        if (entry || code == 'O') d->flags |= TYPEFLAG_ISPOINTER;
    }

    // The exact metatype is required, so classes made by a derived metatype get no twin. Neither
    // do rows lacking one of the swapped accessors.
    if (meta == &SimpleType_Type && fd->setfunc_swapped && fd->getfunc_swapped) {
        // Once made, the twin is linked in both directions: each class reaches itself and its
        // counterpart through `__ctype_le__` and `__ctype_be__`. The first letter of each name
        // stays tied to the byte order, so on the twin `__ctype_be__` is the twin itself.
        Ref swapped = Ref::steal(create_swapped_type(meta, args, kwds, d->proto, fd));
        if (!swapped) return nullptr;
        // This host is little-endian: the class itself is the little-endian type.
        if (ZvObject_SetAttrString(result.get(), "__ctype_be__", swapped.get()) < 0 ||
            ZvObject_SetAttrString(result.get(), "__ctype_le__", result.get()) < 0 ||
            ZvObject_SetAttrString(swapped.get(), "__ctype_le__", result.get()) < 0 ||
            ZvObject_SetAttrString(swapped.get(), "__ctype_be__", swapped.get()) < 0)
            return nullptr;
    }
    return result.release();
}

ZvMethodEntry simple_type_methods[] = {
    ZV_CDATA_TYPE_METHODS(simple_from_param),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ZvTypeInstance SimpleType_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall.ZvCSimpleType",
    .tp_sequence_slots = &kCDataTypeSequence,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "metatype for the ZvCSimpleType Objects",
    .tp_method_entries = simple_type_methods,
    .tp_new = simple_type_new,
};

// ---- _SimpleCData ----------------------------------------------------------------------

namespace {

// Setter behind the value attribute, also used by simple_init. A null value is how the attribute
// protocol signals deletion, which is refused.
int simple_set_value(ZvObject* self, ZvObject* value, void*) {
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "can't delete attribute");
        return -1;
    }
    StgDictInstance* dict = object_stgdict(self);
    if (!dict || !dict->setfunc) {
        ZvErr_SetString(ZvExc_TypeError, "abstract class");
        return -1;
    }
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    // The setter writes into the instance's buffer and returns the object the new contents depend
    // on. That object is handed to keep_ref under index 0 and is not released here.
    ZvObject* keep = dict->setfunc(cd->b_ptr, value, dict->size);
    if (!keep) return -1;
    return keep_ref(cd, 0, keep);
}

ZvObject* simple_get_value(ZvObject* self, void*) {
    StgDictInstance* dict = object_stgdict(self);
    if (!dict || !dict->getfunc) {
        ZvErr_SetString(ZvExc_TypeError, "abstract class");
        return nullptr;
    }
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    return dict->getfunc(cd->b_ptr, cd->b_size);
}

// An optional single argument is stored exactly as an assignment to value would be, with the same
// errors. Without one the buffer stays as tp_new left it; keyword arguments are not looked at.
int simple_init(ZvObject* self, ZvObject* args, ZvObject*) {
    ZvObject* value = nullptr;
    if (!ZvArg_UnpackTuple(args, "__init__", 0, 1, &value)) return -1;
    if (value) return simple_set_value(self, value, nullptr);
    return 0;
}

// Yields either the instance itself, with a new reference, when simple_instance holds for its
// class, or else the plain converted value.
ZvObject* simple_from_outparam(ZvObject* self, ZvObject*) {
    if (simple_instance(reinterpret_cast<ZvObject*>(Zv_TYPE(self)))) {
        Zv_INCREF(self);
        return self;
    }
    return simple_get_value(self, nullptr);
}

// Truth is decided on the raw bytes, not on the converted value, so every byte counts: 256 in a
// little-endian 4-byte integer is 00 01 00 00 and is true because of its second byte. A
// floating-point -0.0 is also true, since its sign bit is set.
int simple_bool(ZvObject* self) {
    auto* cd = reinterpret_cast<CDataInstance*>(self);
    for (Zv_ssize_t i = 0; i < cd->b_size; ++i)
        if (cd->b_ptr[i]) return 1;
    return 0;
}

ZvObject* simple_repr(ZvObject* self) {
    // Only direct subclasses of Simple_Type show their value, such as `Name(5)`; others show their
    // address, and their getter is not run.
    if (Zv_TYPE(self)->tp_base != &Simple_Type)
        return ZvUnicodeUCS2_FromFormat("<%s object at %p>", Zv_TYPE(self)->tp_name, static_cast<void*>(self));
    Ref value = Ref::steal(simple_get_value(self, nullptr));
    if (!value) return nullptr;
    Ref text = Ref::steal(ZvObject_Repr(value.get()));
    if (!text) return nullptr;
    return ZvUnicodeUCS2_FromFormat("%s(%U)", Zv_TYPE(self)->tp_name, text.get());
}

ZvGetSetEntry simple_getsets[] = {
    {"value", simple_get_value, simple_set_value, "current value", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ZvMethodEntry simple_methods[] = {
    {"__nativecall_from_outparam__", simple_from_outparam, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvNumberSlots simple_number = {
    .nb_bool = simple_bool,
};

}  // namespace

// Instances share the CDataInstance layout with generic_cdata_new and the traverse and clear
// functions. The collected flag needs those two so that cycles through kept objects can be found.
// simple_type_new and simple_repr compare tp_base with this object's address to recognise direct
// subclasses.
ZvTypeInstance Simple_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall._SimpleCData",
    .tp_basicsize = sizeof(CDataInstance),
    .tp_repr = simple_repr,
    .tp_number_slots = &simple_number,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_visit_refs = cdata_traverse,
    .tp_clear_refs = cdata_clear,
    .tp_method_entries = simple_methods,
    .tp_getset_entries = simple_getsets,
    .tp_init = simple_init,
    .tp_new = generic_cdata_new,
};

}  // namespace nativecall
