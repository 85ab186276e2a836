// Function-pointer types: the signature a class carries (_flags_, _argtypes_, _restype_),
// instances made from an address, a library symbol or a callable, and the call with
// parameter flags, output parameters and the errcheck hook.
#include <dlfcn.h>
#include <string.h>

#include "nativecall.hpp"

namespace nativecall {

// Accepts a type whose metatype derives from PointerType_Type or from other_meta. Otherwise it
// looks at the first character of a string proto and asks whether that character is in codes. An
// encoding failure is cleared and counts as "no", so a false result never leaves an exception set
// here.
bool pointer_like(ZvObject* type, ZvTypeInstance* other_meta, const char* codes) {
    if (ZvType_Check(type) &&
        (ZvType_IsSubtype(Zv_TYPE(type), &PointerType_Type) || ZvType_IsSubtype(Zv_TYPE(type), other_meta)))
        return true;
    StgDictInstance* dict = type_stgdict(type);
    if (!dict || !dict->proto || !ZvUnicode_Check(dict->proto)) return false;
    Ref text = Ref::steal(ZvUnicode_AsUTF8String(dict->proto));
    if (!text) {
        ZvErr_Clear();
        return false;
    }
    const char* s = ZvBytes_AsString(text.get());
    // strchr also matches the terminating NUL, so without the s[0] test an empty proto string
    // would count as a match.
    return s[0] && strchr(codes, s[0]);
}

// Builds a tuple parallel to the argument types, holding the from_param attribute of item i at
// index i. The caller owns the returned tuple; on failure the result is null with a TypeError set.
// Both the class dictionary and the argtypes setter fill their converters through this function.
ZvObject* converters_from_argtypes(ZvObject* ob) {
    // Working on a tuple copy fixes the length and items for the loop, even if looking up
    // from_param runs code that changes the original sequence. Later changes to a list passed in
    // do not reach the converters either.
    Ref argtypes = Ref::steal(ZvSequence_Tuple(ob));
    if (!argtypes) {
        ZvErr_SetString(ZvExc_TypeError, "_argtypes_ must be a sequence of types");
        return nullptr;
    }
    Zv_ssize_t n = ZvTuple_GET_SIZE(argtypes.get());
    Ref converters = Ref::steal(ZvTuple_New(n));
    if (!converters) return nullptr;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        ZvObject* cnv = ZvObject_GetAttrString(ZvTuple_GET_ITEM(argtypes.get(), i), "from_param");
        if (!cnv) {
            // The lookup error is replaced by one that names the position, counted from 1: a
            // failure at i = 0 is reported as item 1.
            ZvErr_Clear();
            ZvErr_Format(ZvExc_TypeError, "item %zd in _argtypes_ has no from_param method", i + 1);
            return nullptr;
        }
        // The tuple takes over the reference from the attribute lookup, so there is no matching
        // decref. If a later item fails, releasing the partly filled tuple also releases the
        // converters stored so far.
        ZvTuple_SET_ITEM(converters.get(), i, cnv);
    }
    return converters.release();
}

namespace {

// Width of the masks in OutMasks, where bit i stands for argument position i. Raising it means
// widening those fields and the 1u shifts as well.
constexpr int kMaskBits = 32;

inline CFuncPtrInstance* as_func(ZvObject* o) { return reinterpret_cast<CFuncPtrInstance*>(o); }
// b_ptr points at the memory that holds the function address, not at the function, hence the extra
// dereference.
inline void* func_address(CFuncPtrInstance* f) { return *reinterpret_cast<void**>(f->base.b_ptr); }

// Stores a new reference in an owned slot; value may be null to empty it. The incref comes first
// so that storing the object already in the slot cannot destroy it. The old object is released
// last because its destruction can run code that reads the slot, which by then holds the new
// value.
void replace(ZvObject** slot, ZvObject* value) {
    Zv_XINCREF(value);
    ZvObject* old = *slot;
    *slot = value;
    Zv_XDECREF(old);
}

// None is tested first because it is neither a type with a storage dictionary nor callable, yet is
// allowed as a result type.
bool valid_restype(ZvObject* ob) { return ob == Zv_None || type_stgdict(ob) || ZvCallable_Check(ob); }

// The restype's _check_retval_, or NULL; a missing attribute is no error.
ZvObject* retval_checker(ZvObject* restype) {
    if (restype == Zv_None) return nullptr;
    ZvObject* checker = ZvObject_GetAttrString(restype, "_check_retval_");
    if (!checker) ZvErr_Clear();
    return checker;
}

// Used when a function pointer is itself passed as an argument: the value handed on is the stored
// address, with the instance given alongside as the object it belongs to.
CArgInstance* funcptr_paramfunc(CDataInstance* self) {
    return pointer_carg(*reinterpret_cast<void**>(self->b_ptr), reinterpret_cast<ZvObject*>(self));
}

// ---- The metatype ----------------------------------------------------------------------

int make_funcptrtype_dict(StgDictInstance* dict) {
    dict->align = ffi_type_pointer.alignment;
    dict->length = 1;
    dict->size = sizeof(void*);
    dict->setfunc = nullptr;
    dict->getfunc = nullptr;
    dict->ffi_type_pointer = ffi_type_pointer;
    ZvObject* own = reinterpret_cast<ZvObject*>(dict);
    // This is a plain dictionary lookup, with no search through base classes. It returns a
    // borrowed reference, which is why the objects stored below are increfed first.
    ZvObject* ob = ZvDict_GetItemString(own, "_flags_");
    if (!ob || !ZvLong_Check(ob)) {
        ZvErr_SetString(ZvExc_TypeError, "class must define _flags_ which must be an integer");
        return -1;
    }
    // The assignment overwrites the flags set earlier, so the pointer flag has to be added again
    // here.
    dict->flags = static_cast<int>(ZvLong_AsLong(ob)) | TYPEFLAG_ISPOINTER;
    if ((ob = ZvDict_GetItemString(own, "_argtypes_"))) {
        // The converters are built before anything is stored, so a bad _argtypes_ leaves both
        // fields unset instead of only one.
        ZvObject* converters = converters_from_argtypes(ob);
        if (!converters) return -1;
        Zv_INCREF(ob);
        dict->argtypes = ob;
        dict->converters = converters;
    }
    if ((ob = ZvDict_GetItemString(own, "_restype_"))) {
        if (!valid_restype(ob)) {
            ZvErr_SetString(ZvExc_TypeError, "_restype_ must be a type, a callable, or None");
            return -1;
        }
        Zv_INCREF(ob);
        dict->restype = ob;
        // The checker is looked up once, when the class is created, and kept for the calls. A
        // _check_retval_ added to the restype afterwards is not picked up by this class.
        dict->checker = retval_checker(ob);
    }
    return 0;
}

// Creates the class in a fixed order: prepare the storage dictionary, let the base metatype build
// the class, install the dictionary, then read the signature from it. The last step must follow
// the install because it looks for the class attributes in that same dictionary. dict_ref keeps
// dict valid until the function returns.
ZvObject* funcptr_type_new(ZvTypeInstance* meta, ZvObject* args, ZvObject* kwds) {
    Ref dict_ref = Ref::steal(new_stgdict());
    if (!dict_ref) return nullptr;
    auto* dict = dict_ref.as<StgDictInstance>();
    dict->paramfunc = funcptr_paramfunc;
    dict->format = alloc_format_string(nullptr, "X{}");
    if (!dict->format) return nullptr;
    dict->flags |= TYPEFLAG_ISPOINTER;
    Ref result = Ref::steal(ZvType_Type.tp_new(meta, args, kwds));
    if (!result) return nullptr;
    if (install_stgdict(result.as<ZvTypeInstance>(), dict) < 0) return nullptr;
    if (make_funcptrtype_dict(dict) < 0) return nullptr;
    return result.release();
}

ZvMethodEntry funcptr_type_methods[] = {
    ZV_CDATA_TYPE_METHODS(cdata_type_from_param),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ZvTypeInstance CFuncPtrType_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall.ZvCFuncPtrType",
    .tp_sequence_slots = &kCDataTypeSequence,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "metatype for C function pointers",
    .tp_visit_refs = proto_traverse,
    .tp_clear_refs = proto_clear,
    .tp_method_entries = funcptr_type_methods,
    .tp_new = funcptr_type_new,
};

namespace {

// ---- Attributes ------------------------------------------------------------------------

ZvObject* get_errcheck(ZvObject* self, void*) {
    ZvObject* v = as_func(self)->errcheck;
    if (!v) v = Zv_None;
    Zv_INCREF(v);
    return v;
}

// A null value means the attribute is being deleted, which empties the slot. None is not callable
// and is therefore rejected, although the getter reports an empty slot as None.
int set_errcheck(ZvObject* self, ZvObject* value, void*) {
    if (value && !ZvCallable_Check(value)) {
        ZvErr_SetString(ZvExc_TypeError, "the errcheck attribute must be callable");
        return -1;
    }
    replace(&as_func(self)->errcheck, value);
    return 0;
}

// Reports the instance's own restype if one was set, then the class's, then None.
ZvObject* get_restype(ZvObject* self, void*) {
    ZvObject* v = as_func(self)->restype;
    if (!v) {
        StgDictInstance* dict = object_stgdict(self);
        v = dict && dict->restype ? dict->restype : Zv_None;
    }
    Zv_INCREF(v);
    return v;
}

// Deleting the attribute drops the instance's override, so the class's restype applies again.
// Assigning None is different: None is stored as a real value and hides the class's restype.
int set_restype(ZvObject* self, ZvObject* value, void*) {
    CFuncPtrInstance* f = as_func(self);
    if (!value) {
        replace(&f->restype, nullptr);
        replace(&f->checker, nullptr);
        return 0;
    }
    if (!valid_restype(value)) {
        ZvErr_SetString(ZvExc_TypeError, "restype must be a type, a callable, or None");
        return -1;
    }
    // The checker is fetched before either slot changes. The local Ref owns the looked-up
    // reference, and replace takes a second one for the slot.
    Ref checker = Ref::steal(retval_checker(value));
    replace(&f->restype, value);
    replace(&f->checker, checker.get());
    return 0;
}

ZvObject* get_argtypes(ZvObject* self, void*) {
    ZvObject* v = as_func(self)->argtypes;
    if (!v) {
        StgDictInstance* dict = object_stgdict(self);
        v = dict && dict->argtypes ? dict->argtypes : Zv_None;
    }
    Zv_INCREF(v);
    return v;
}

// Unlike restype, assigning None here does the same as deleting: both slots are emptied and the
// class's argtypes apply again. To override them with an empty signature, assign an empty
// sequence.
int set_argtypes(ZvObject* self, ZvObject* value, void*) {
    CFuncPtrInstance* f = as_func(self);
    if (!value || value == Zv_None) {
        replace(&f->converters, nullptr);
        replace(&f->argtypes, nullptr);
        return 0;
    }
    // Conversion comes first, so when an item has no from_param the old argtypes and converters
    // both stay in place.
    Ref converters = Ref::steal(converters_from_argtypes(value));
    if (!converters) return -1;
    replace(&f->converters, converters.get());
    replace(&f->argtypes, value);
    return 0;
}

ZvGetSetEntry funcptr_getsets[] = {
    {"errcheck", get_errcheck, set_errcheck, "a function to check for errors", nullptr},
    {"restype", get_restype, set_restype, "specify the result type", nullptr},
    {"argtypes", get_argtypes, set_argtypes, "specify the argument types", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// ---- Instances -------------------------------------------------------------------------

int funcptr_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    CFuncPtrInstance* f = as_func(self);
    ZvObject* fields[] = {f->callable, f->restype,  f->checker,    f->errcheck,
                          f->argtypes, f->converters, f->paramflags, f->thunk};
    for (ZvObject* o : fields)
        if (o) {
            int r = visit(o, arg);
            if (r) return r;
        }
    return cdata_traverse(self, visit, arg);
}

// Empties the same fields that funcptr_traverse visits, which breaks reference cycles. Going
// through replace makes it harmless on slots that are already null.
int funcptr_clear(ZvObject* self) {
    CFuncPtrInstance* f = as_func(self);
    ZvObject** fields[] = {&f->callable, &f->restype,  &f->checker,    &f->errcheck,
                           &f->argtypes, &f->converters, &f->paramflags, &f->thunk};
    for (ZvObject** slot : fields) replace(slot, nullptr);
    return cdata_clear(self);
}

void funcptr_destroy(ZvObject* self) {
    funcptr_clear(self);
    CData_Type.tp_destroy(self);
}

ZvObject* funcptr_repr(ZvObject* self) {
    return ZvUnicodeUCS2_FromFormat("<%s object at %p>", Zv_TYPE(self)->tp_name, self);
}

// Truth value of an instance: false exactly when the stored address is null.
int funcptr_bool(ZvObject* self) { return func_address(as_func(self)) != nullptr; }

// Makes an instance and writes the address into its buffer. It does not keep the target alive;
// callers that need that attach the library or thunk themselves.
ZvObject* new_funcptr(ZvTypeInstance* type, void* address) {
    ZvObject* self = generic_cdata_new(type, nullptr, nullptr);
    if (!self) return nullptr;
    *reinterpret_cast<void**>(as_func(self)->base.b_ptr) = address;
    return self;
}

// An 'out' parameter must be something the function can write through: a pointer type, an array
// type, or a simple type whose code is P, z or Z. The index is counted from 1 for the message.
bool check_outarg_type(ZvObject* arg, Zv_ssize_t index) {
    if (pointer_like(arg, &ArrayType_Type, "PzZ")) return true;
    ZvErr_Format(ZvExc_TypeError, "'out' parameter %d must be a pointer type, not %s", static_cast<int>(index),
                 ZvType_Check(arg) ? reinterpret_cast<ZvTypeInstance*>(arg)->tp_name : Zv_TYPE(arg)->tp_name);
    return false;
}

// Checks the flags against the class's argtypes when the instance is made, so that mistakes show
// up before the first call. Without flags or class argtypes there is nothing to compare, and it
// succeeds.
bool validate_paramflags(ZvTypeInstance* type, ZvObject* paramflags) {
    StgDictInstance* dict = type_stgdict(reinterpret_cast<ZvObject*>(type));
    if (!paramflags || !dict || !dict->argtypes) return true;
    if (!ZvTuple_Check(paramflags)) {
        ZvErr_SetString(ZvExc_TypeError, "paramflags must be a tuple or None");
        return false;
    }
    Ref argtypes = Ref::steal(ZvSequence_Tuple(dict->argtypes));
    if (!argtypes) return false;
    Zv_ssize_t len = ZvTuple_GET_SIZE(argtypes.get());
    if (len != ZvTuple_GET_SIZE(paramflags)) {
        ZvErr_SetString(ZvExc_ValueError, "paramflags must have the same length as argtypes");
        return false;
    }
    for (Zv_ssize_t i = 0; i < len; ++i) {
        ZvObject* item = ZvTuple_GET_ITEM(paramflags, i);
        int flag;
        char* name = nullptr;
        ZvObject* defval = nullptr;
        // Each item holds an int, then optionally a name or None, then optionally a default, so
        // (1,), (1, "x") and (1, "x", 5) all parse.
        if (!ZvTuple_Check(item) || !ZvArg_ParseTuple(item, "i|zO", &flag, &name, &defval)) {
            ZvErr_Clear();
            ZvErr_SetString(ZvExc_TypeError, "paramflags must be a sequence of (int [,string [,value]]) tuples");
            return false;
        }
        // Only the low three bits choose the kind: 9 & 7 is 1, so 9 is treated like 1, while 4, 6
        // and 7 end in the default branch.
        switch (flag & 7) {
        case 0: case 1: case 3: case 5:
            break;
        case 2:
            if (!check_outarg_type(ZvTuple_GET_ITEM(argtypes.get(), i), i + 1)) return false;
            break;
        default:
            ZvErr_Format(ZvExc_TypeError, "paramflag value %d not supported", flag);
            return false;
        }
        // The output masks hold one bit per argument position.
        if (((flag & 7) == 2 || (flag & 7) == 3) && i >= kMaskBits) {
            ZvErr_Format(ZvExc_ValueError, "'out' parameter %d is beyond the supported %d arguments",
                         static_cast<int>(i + 1), kMaskBits);
            return false;
        }
    }
    return true;
}

// Handles the form ((name, library)[, paramflags]). The symbol is resolved before the flags are
// checked, so when both are wrong the symbol error is the one raised.
ZvObject* funcptr_from_dll(ZvTypeInstance* type, ZvObject* args) {
    ZvObject *named, *paramflags = nullptr;
    if (!ZvArg_ParseTuple(args, "O|O", &named, &paramflags)) return nullptr;
    ZvObject *name_obj, *dll;
    if (!ZvTuple_Check(named) || !ZvArg_ParseTuple(named, "OO", &name_obj, &dll)) return nullptr;
    Ref name_bytes;
    if (ZvBytes_Check(name_obj)) {
        name_bytes = Ref::borrow(name_obj);
    } else if (ZvUnicode_Check(name_obj)) {
        name_bytes = Ref::steal(ZvUnicode_AsUTF8String(name_obj));
        if (!name_bytes) return nullptr;
    } else {
        ZvErr_SetString(ZvExc_TypeError, "function name must be string or integer");
        return nullptr;
    }
    if (paramflags == Zv_None) paramflags = nullptr;
    void* address = library_symbol(dll, ZvBytes_AsString(name_bytes.get()), ZvExc_AttributeError);
    if (!address) return nullptr;
    if (!validate_paramflags(type, paramflags)) return nullptr;
    Ref self = Ref::steal(new_funcptr(type, address));
    if (!self) return nullptr;
    CFuncPtrInstance* f = self.as<CFuncPtrInstance>();
    replace(&f->paramflags, paramflags);
    // The instance holds on to the library object for as long as it lives, since its address
    // points into that library. The incref provides the reference that is handed to keep_ref.
    Zv_INCREF(dll);
    if (keep_ref(&f->base, 0, dll) < 0) return nullptr;
    // A symbol has no separate callable object, so the instance refers to itself. This cycle means
    // that reference counting alone cannot free it; the collector has to.
    replace(&f->callable, self.get());
    return self.release();
}

// Chooses the form by the first argument: none, a tuple for a library symbol, a lone integer for a
// raw address, otherwise a callable to wrap in a thunk. An integer followed by more arguments is
// not taken as an address and fails in the parse below.
ZvObject* funcptr_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    if (n == 0) return generic_cdata_new(type, args, kwds);
    ZvObject* first = ZvTuple_GET_ITEM(args, 0);
    if (ZvTuple_Check(first)) return funcptr_from_dll(type, args);
    if (n == 1 && ZvLong_Check(first)) {
        void* address = ZvLong_AsVoidPtr(first);
        // A null address is a legal value, so only the error indicator can tell it from a failed
        // conversion.
        if (ZvErr_Occurred()) return nullptr;
        return new_funcptr(type, address);
    }
    ZvObject* callable;
    if (!ZvArg_ParseTuple(args, "O", &callable)) return nullptr;
    if (!ZvCallable_Check(callable)) {
        ZvErr_SetString(ZvExc_TypeError, "argument must be callable or integer function address");
        return nullptr;
    }
    StgDictInstance* dict = type_stgdict(reinterpret_cast<ZvObject*>(type));
    // The thunk needs to know which arguments native code will pass, so a callable can be wrapped
    // only when the class has argtypes.
    if (!dict || !dict->argtypes) {
        ZvErr_SetString(ZvExc_TypeError, "cannot construct instance of this class: no argtypes");
        return nullptr;
    }
    Ref thunk = Ref::steal(alloc_callback(callable, dict->argtypes, dict->restype, dict->flags));
    if (!thunk) return nullptr;
    Ref self = Ref::steal(new_funcptr(type, thunk_address(thunk.get())));
    if (!self) return nullptr;
    CFuncPtrInstance* f = self.as<CFuncPtrInstance>();
    // The address stored in the instance belongs to the thunk, so the thunk must live as long as
    // the instance. The slot takes its own reference, and release() below passes the original one
    // to keep_ref.
    replace(&f->thunk, thunk.get());
    replace(&f->callable, callable);
    if (keep_ref(&f->base, 0, thunk.release()) < 0) return nullptr;
    return self.release();
}

// ---- Calling ---------------------------------------------------------------------------

ZvObject* get_arg(Zv_ssize_t* consumed, ZvObject* name, ZvObject* defval, ZvObject* args, ZvObject* kwds) {
    if (*consumed < ZvTuple_GET_SIZE(args)) {
        ZvObject* v = ZvTuple_GET_ITEM(args, *consumed);
        ++*consumed;
        Zv_INCREF(v);
        return v;
    }
    if (kwds && name) {
        ZvObject* v = ZvDict_GetItem(kwds, name);
        if (v) {
            ++*consumed;
            Zv_INCREF(v);
            return v;
        }
    }
    if (defval) {
        Zv_INCREF(defval);
        return defval;
    }
    if (name)
        ZvErr_Format(ZvExc_TypeError, "required argument '%S' missing", name);
    else
        ZvErr_SetString(ZvExc_TypeError, "not enough arguments");
    return nullptr;
}

// Records which argument positions come back as results. Bit i belongs to position i, and
// numretvals counts the positions marked in either mask.
struct OutMasks {
    unsigned outmask = 0;
    unsigned inoutmask = 0;
    unsigned numretvals = 0;
};

// Merges the caller's arguments with paramflags into the full argument tuple and notes the outputs
// in masks. With kinds 1, 2, 3 and the arguments (10, x), position 0 takes 10, position 1 gets a
// new object, and position 2 takes x. Then outmask is 2, inoutmask is 4, numretvals is 2, and
// consumed matches the two supplied.
ZvObject* build_callargs(CFuncPtrInstance* self, ZvObject* argtypes, ZvObject* args, ZvObject* kwds,
                         OutMasks* masks) {
    ZvObject* paramflags = self->paramflags;
    if (!argtypes || !paramflags || ZvTuple_GET_SIZE(paramflags) == 0 || ZvObject_Size(argtypes) <= 0) {
        // A failed size query on argtypes also lands here; its error is dropped and the arguments
        // go through unchanged.
        if (ZvErr_Occurred()) ZvErr_Clear();
        Zv_INCREF(args);
        return args;
    }
    Ref types = Ref::steal(ZvSequence_Tuple(argtypes));
    if (!types) return nullptr;
    Zv_ssize_t len = ZvTuple_GET_SIZE(types.get());
    if (len != ZvTuple_GET_SIZE(paramflags)) {
        ZvErr_SetString(ZvExc_ValueError, "paramflags must have the same length as argtypes");
        return nullptr;
    }
    Ref callargs = Ref::steal(ZvTuple_New(len));
    if (!callargs) return nullptr;
    Zv_ssize_t consumed = 0;
    for (Zv_ssize_t i = 0; i < len; ++i) {
        ZvObject* item = ZvTuple_GET_ITEM(paramflags, i);
        Zv_ssize_t tsize = ZvTuple_GET_SIZE(item);
        int flag = static_cast<int>(ZvLong_AsLong(ZvTuple_GET_ITEM(item, 0)));
        ZvObject* name = tsize > 1 && ZvTuple_GET_ITEM(item, 1) != Zv_None ? ZvTuple_GET_ITEM(item, 1) : nullptr;
        ZvObject* defval = tsize > 2 ? ZvTuple_GET_ITEM(item, 2) : nullptr;
        ZvObject* ob = nullptr;
        switch (flag & 7) {
        // Never taken from the caller: the default is used, or 0 without one, and consumed does
        // not move.
        case 5:
            ob = defval ? (Zv_INCREF(defval), defval) : ZvLong_FromLong(0);
            if (!ob) return nullptr;
            break;
        case 3:
            masks->inoutmask |= 1u << i;
            ++masks->numretvals;
            [[fallthrough]];
        case 0:
        case 1:
            ob = get_arg(&consumed, name, defval, args, kwds);
            if (!ob) return nullptr;
            break;
        case 2: {
            if (defval) {
                Zv_INCREF(defval);
                ob = defval;
            } else {
                ZvObject* argtype = ZvTuple_GET_ITEM(types.get(), i);
                StgDictInstance* dict = type_stgdict(argtype);
                if (!dict) {
                    ZvErr_SetString(ZvExc_RuntimeError, "NULL stgdict unexpected");
                    return nullptr;
                }
                // A string proto is a type code and cannot be called to make a target object, so
                // such a parameter needs a default.
                if (dict->proto && ZvUnicode_Check(dict->proto)) {
                    ZvErr_Format(ZvExc_TypeError, "%s 'out' parameter must be passed as default value",
                                 reinterpret_cast<ZvTypeInstance*>(argtype)->tp_name);
                    return nullptr;
                }
                // An array type is instantiated itself. For a pointer type the object made is the
                // pointed-to one, since that is what the function writes into.
                ZvObject* maker = ZvType_IsSubtype(Zv_TYPE(argtype), &ArrayType_Type) || !dict->proto
                                      ? argtype
                                      : dict->proto;
                ob = ZvObject_CallObject(maker, nullptr);
                if (!ob) return nullptr;
            }
            masks->outmask |= 1u << i;
            ++masks->numretvals;
            break;
        }
        default:
            ZvErr_Format(ZvExc_ValueError, "paramflag %d not yet implemented", flag);
            return nullptr;
        }
        ZvTuple_SET_ITEM(callargs.get(), i, ob);
    }
    // Catches extra positional arguments as well as unknown or duplicate keywords. With one
    // parameter "a", the call f(1, a=2) consumes 1 but supplies 2 and is rejected.
    Zv_ssize_t supplied = ZvTuple_GET_SIZE(args) + (kwds ? ZvDict_Size(kwds) : 0);
    if (consumed != supplied) {
        ZvErr_Format(ZvExc_TypeError, "call takes exactly %d arguments (%zd given)", static_cast<int>(consumed),
                     supplied);
        return nullptr;
    }
    return callargs.release();
}

// Takes over the references to result and callargs. Without output parameters the function's own
// result is returned; otherwise it is discarded and the outputs take its place.
ZvObject* build_result(ZvObject* result, ZvObject* callargs, const OutMasks& masks) {
    if (!callargs) return result;
    if (!result || masks.numretvals == 0) {
        Zv_DECREF(callargs);
        return result;
    }
    Zv_DECREF(result);
    Ref args = Ref::steal(callargs);
    Ref tup;
    if (masks.numretvals > 1) {
        tup = Ref::steal(ZvTuple_New(masks.numretvals));
        if (!tup) return nullptr;
    }
    Zv_ssize_t len = ZvTuple_GET_SIZE(args.get());
    unsigned index = 0;
    for (Zv_ssize_t bit = 0; bit < kMaskBits && bit < len; ++bit) {
        unsigned mask = 1u << bit;
        ZvObject* v;
        // An in/out argument is returned as the very object the caller passed, while a pure output
        // is first converted by its own method.
        if (mask & masks.inoutmask) {
            v = ZvTuple_GET_ITEM(args.get(), bit);
            Zv_INCREF(v);
        } else if (mask & masks.outmask) {
            v = ZvObject_CallMethod(ZvTuple_GET_ITEM(args.get(), bit), "__nativecall_from_outparam__", nullptr);
            if (!v) return nullptr;
        } else {
            continue;
        }
        // A single output is returned bare, not as a 1-tuple, which is why tup is allocated only
        // for two or more.
        if (masks.numretvals == 1) return v;
        ZvTuple_SET_ITEM(tup.get(), index, v);
        if (++index == masks.numretvals) break;
    }
    return tup.release();
}

// Runs the call in stages: pick the signature, build the arguments, check their number, call the
// function, then let errcheck or build_result decide what is returned. Instance attributes take
// precedence over those of the class.
ZvObject* funcptr_call(ZvObject* me, ZvObject* args, ZvObject* kwds) {
    CFuncPtrInstance* self = as_func(me);
    StgDictInstance* dict = object_stgdict(me);
    if (!dict) {
        ZvErr_SetString(ZvExc_TypeError, "abstract class");
        return nullptr;
    }
    ZvObject* restype = self->restype ? self->restype : dict->restype;
    ZvObject* converters = self->converters ? self->converters : dict->converters;
    ZvObject* checker = self->checker ? self->checker : dict->checker;
    ZvObject* argtypes = self->argtypes ? self->argtypes : dict->argtypes;
    ZvObject* errcheck = self->errcheck;
    // Keep what a converter or errcheck could replace alive across the call.
    Ref keep_restype = Ref::borrow(restype), keep_converters = Ref::borrow(converters),
        keep_checker = Ref::borrow(checker), keep_errcheck = Ref::borrow(errcheck);
    OutMasks masks;
    ZvObject* callargs = build_callargs(self, argtypes, args, kwds, &masks);
    if (!callargs) return nullptr;
    if (converters) {
        int required = static_cast<int>(ZvTuple_GET_SIZE(converters));
        int actual = static_cast<int>(ZvTuple_GET_SIZE(callargs));
        // With the cdecl flag, extra arguments are allowed, as variadic functions need: with two
        // converters, three arguments pass. Otherwise the count must match exactly.
        if ((dict->flags & FUNCFLAG_CDECL) ? actual < required : actual != required) {
            ZvErr_Format(ZvExc_TypeError,
                         (dict->flags & FUNCFLAG_CDECL) ? "this function takes at least %d argument%s (%d given)"
                                                        : "this function takes %d argument%s (%d given)",
                         required, required == 1 ? "" : "s", actual);
            Zv_DECREF(callargs);
            return nullptr;
        }
    }
    ZvObject* result = call_proc(func_address(self), callargs, dict->flags, converters, restype, checker);
    if (result && errcheck) {
        ZvObject* v = ZvObject_CallFunctionObjArgs(errcheck, result, me, callargs, nullptr);
        // If errcheck returns the argument tuple itself, processing continues as if there were no
        // hook. Any other value becomes the result of the call and output parameters are not
        // unpacked; null passes on its exception.
        if (!v || v != callargs) {
            Zv_DECREF(result);
            Zv_DECREF(callargs);
            return v;
        }
        // Drops only the reference errcheck returned; the one from build_callargs is still needed
        // by build_result.
        Zv_DECREF(v);
    }
    return build_result(result, callargs, masks);
}

ZvNumberSlots funcptr_number = {
    .nb_bool = funcptr_bool,
};

}  // namespace

ZvTypeInstance CFuncPtr_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall.ZvCFuncPtr",
    .tp_basicsize = sizeof(CFuncPtrInstance),
    .tp_destroy = funcptr_destroy,
    .tp_repr = funcptr_repr,
    .tp_number_slots = &funcptr_number,
    .tp_call = funcptr_call,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "Function Pointer",
    .tp_visit_refs = funcptr_traverse,
    .tp_clear_refs = funcptr_clear,
    .tp_getset_entries = funcptr_getsets,
    .tp_new = funcptr_new,
};

}  // namespace nativecall
