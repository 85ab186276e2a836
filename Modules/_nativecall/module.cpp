// The _nativecall module: its types readied and tied to their metatypes, its constants,
// and the module functions over C data (sizes, addresses, pointer types, the loader).
#include <dlfcn.h>
#include <string.h>
#include <wchar.h>

#include "nativecall.hpp"

namespace nativecall {

namespace {

// Maps a type to its pointer type, so repeated requests for the same type give the same class. The
// init function creates it once and also publishes it as _pointer_type_cache, so code outside this
// file can read and change the same dict.
ZvObject* ptrtype_cache = nullptr;

// A type answers with the size in its storage dict, an instance with its own b_size. The two can
// differ: after resize() grows an 8-byte object to 100 bytes, its type still reports 8 and the
// object reports 100.
ZvObject* sizeof_func(ZvObject*, ZvObject* obj) {
    StgDictInstance* dict = type_stgdict(obj);
    if (dict) return ZvLong_FromSsize_t(dict->size);
    if (CData_Check(obj)) return ZvLong_FromSsize_t(reinterpret_cast<CDataInstance*>(obj)->b_size);
    ZvErr_SetString(ZvExc_TypeError, "this type has no size");
    return nullptr;
}

// Tries the argument as a type first, then as an instance. Both routes end at a storage dict, so
// an instance reports its type's alignment, which resize() leaves alone.
ZvObject* alignment_func(ZvObject*, ZvObject* obj) {
    StgDictInstance* dict = type_stgdict(obj);
    if (!dict) dict = object_stgdict(obj);
    if (dict) return ZvLong_FromSsize_t(dict->align);
    ZvErr_SetString(ZvExc_TypeError, "no alignment info");
    return nullptr;
}

// Gives the address as a plain integer, which holds no reference to obj; the caller must keep obj
// alive for as long as the number is used. For a resized object the address may change, because
// resize() can move the buffer.
ZvObject* addressof_func(ZvObject*, ZvObject* obj) {
    if (CData_Check(obj)) return ZvLong_FromVoidPtr(reinterpret_cast<CDataInstance*>(obj)->b_ptr);
    ZvErr_SetString(ZvExc_TypeError, "invalid type");
    return nullptr;
}

ZvObject* byref_func(ZvObject*, ZvObject* args) {
    ZvObject *obj, *offset_obj = nullptr;
    if (!ZvArg_UnpackTuple(args, "byref", 1, 2, &obj, &offset_obj)) return nullptr;
    Zv_ssize_t offset = 0;
    if (offset_obj) {
        offset = ZvNumber_AsSsize_t(offset_obj, nullptr);
        // -1 is both a legal offset and the error return, so the pending exception decides which
        // one it is.
        if (offset == -1 && ZvErr_Occurred()) return nullptr;
    }
    if (!CData_Check(obj)) {
        ZvErr_Format(ZvExc_TypeError, "byref() argument must be a nativecall instance, not '%s'", Zv_TYPE(obj)->tp_name);
        return nullptr;
    }
    // The offset counts bytes, as b_ptr is a char pointer: a buffer at 0x1000 with offset 8 gives
    // 0x1008. The object goes along with the address, so the result is tied to its source and not
    // just to a number.
    return reinterpret_cast<ZvObject*>(pointer_carg(reinterpret_cast<CDataInstance*>(obj)->b_ptr + offset, obj));
}

ZvObject* buffer_info_func(ZvObject*, ZvObject* arg) {
    StgDictInstance* dict = type_stgdict(arg);
    if (!dict) dict = object_stgdict(arg);
    if (!dict) {
        ZvErr_SetString(ZvExc_TypeError, "not a nativecall type or object");
        return nullptr;
    }
    // With ndim 0 the loop below does not run and the shape is an empty tuple. For a 2 by 3 array
    // the result carries ndim 2 and shape (2, 3).
    Ref shape = Ref::steal(ZvTuple_New(dict->ndim));
    if (!shape) return nullptr;
    for (int i = 0; i < dict->ndim; ++i) {
        ZvObject* n = ZvLong_FromSsize_t(dict->shape[i]);
        if (!n) return nullptr;
        ZvTuple_SetItem(shape.get(), i, n);
    }
    // The N code takes over the reference that release() gives up, so the tuple is not released a
    // second time here.
    return Zv_BuildValue("siN", dict->format, dict->ndim, shape.release());
}

// Returns a new reference to the pointer type for cls, made on first use by calling the pointer
// metatype with a name, bases and a namespace. cls may be a type or a string naming a type that is
// not defined yet. Anything else raises TypeError, unless the cache already holds an entry for it.
ZvObject* pointer_type_for(ZvObject* cls) {
    ZvObject* hit = ZvDict_GetItem(ptrtype_cache, cls);
    if (hit) {
        // The cache lookup lends its reference, while callers of this function own what they get.
        Zv_INCREF(hit);
        return hit;
    }
    Ref result, key;
    ZvObject* meta = reinterpret_cast<ZvObject*>(&PointerType_Type);
    if (ZvUnicode_CheckExact(cls)) {
        Ref name = Ref::steal(ZvUnicodeUCS2_FromFormat("LP_%U", cls));
        if (!name) return nullptr;
        // A string gives a pointer type without _type_, since the target is not known yet: "Node"
        // yields LP_Node with an empty namespace.
        result = Ref::steal(ZvObject_CallFunction(meta, "O(O){}", name.get(), &Pointer_Type));
        if (!result) return nullptr;
        // The entry is keyed by the new type's own address, not by the string, so asking for the
        // same name again builds a separate type. The cache holds the type as the value, so the
        // address cannot be reused while the entry exists.
        key = Ref::steal(ZvLong_FromVoidPtr(result.get()));
    } else if (ZvType_Check(cls)) {
        Ref name = Ref::steal(ZvUnicodeUCS2_FromFormat("LP_%s", reinterpret_cast<ZvTypeInstance*>(cls)->tp_name));
        if (!name) return nullptr;
        // Here the target is known and goes in as _type_, so a type named c_int yields LP_c_int
        // pointing at it.
        result = Ref::steal(ZvObject_CallFunction(meta, "O(O){sO}", name.get(), &Pointer_Type, "_type_", cls));
        if (!result) return nullptr;
        key = Ref::borrow(cls);
    } else {
        ZvErr_SetString(ZvExc_TypeError, "must be a nativecall type");
        return nullptr;
    }
    if (!key || ZvDict_SetItem(ptrtype_cache, key.get(), result.get()) < 0) return nullptr;
    return result.release();
}

ZvObject* POINTER_func(ZvObject*, ZvObject* cls) { return pointer_type_for(cls); }

// Finds or makes the pointer type for obj's exact type, then calls it with obj to get an instance
// pointing at it.
ZvObject* pointer_func(ZvObject*, ZvObject* obj) {
    Ref type = Ref::steal(pointer_type_for(reinterpret_cast<ZvObject*>(Zv_TYPE(obj))));
    if (!type) return nullptr;
    return ZvObject_CallFunctionObjArgs(type.get(), obj, nullptr);
}

// Rebuilds a pickled object in two steps: __new__ is called directly, so __init__ does not run,
// and __setstate__ then fills the object in. cls is passed explicitly because __new__ looked up on
// a class is not bound to it.
ZvObject* unpickle_func(ZvObject*, ZvObject* args) {
    ZvObject *cls, *state;
    if (!ZvArg_ParseTuple(args, "OO", &cls, &state)) return nullptr;
    Ref obj = Ref::steal(ZvObject_CallMethod(cls, "__new__", "O", cls));
    if (!obj) return nullptr;
    Ref r = Ref::steal(ZvObject_CallMethod(obj.get(), "__setstate__", "O", state));
    if (!r) return nullptr;
    return obj.release();
}

ZvObject* resize_func(ZvObject*, ZvObject* args) {
    ZvObject* obj;
    Zv_ssize_t size;
    if (!ZvArg_ParseTuple(args, "On:resize", &obj, &size)) return nullptr;
    StgDictInstance* dict = object_stgdict(obj);
    if (!dict || !CData_Check(obj)) {
        ZvErr_SetString(ZvExc_TypeError, "excepted nativecall instance");
        return nullptr;
    }
    // The floor is the type's size, not the current one, so an enlarged object can shrink again.
    // With a type of 8 bytes, going from 100 down to 8 passes and 7 raises ValueError.
    if (size < dict->size) {
        ZvErr_Format(ZvExc_ValueError, "minimum size is %zd", dict->size);
        return nullptr;
    }
    auto* cd = reinterpret_cast<CDataInstance*>(obj);
    // A buffer that belongs to someone else must not be reallocated or moved, as its owner would
    // be left with a stale pointer.
    if (!cd->b_needsfree) {
        ZvErr_SetString(ZvExc_ValueError, "Memory cannot be resized because this object doesn't own it");
        return nullptr;
    }
    // Up to kInlineSize the current buffer is kept and just b_size changes, because the object's
    // built-in b_value storage has that much room.
    if (size > kInlineSize) {
        // The inline buffer is part of the object and cannot go to realloc, so its content moves
        // to a new zeroed block. The copy fits, since an inline b_size is at most kInlineSize and
        // size is larger than that.
        if (cd->b_ptr == reinterpret_cast<char*>(cd->b_value)) {
            char* p = static_cast<char*>(ZvMem_Malloc(size));
            if (!p) return ZvErr_NoMemory();
            memset(p, 0, size);
            memcpy(p, cd->b_ptr, cd->b_size);
            cd->b_ptr = p;
        } else {
            char* p = static_cast<char*>(ZvMem_Realloc(cd->b_ptr, size));
            // On failure realloc leaves the old block valid, and b_ptr and b_size have not been
            // touched, so the object stays usable.
            if (!p) return ZvErr_NoMemory();
            cd->b_ptr = p;
        }
    }
    cd->b_size = size;
    Zv_RETURN_NONE;
}

// Raises OSError with the loader's own message, or with the fallback when dlerror() has none. It
// returns null so that callers can return its result directly. dlerror() also clears the message,
// so it is read just once.
ZvObject* loader_error(const char* fallback) {
    const char* msg = dlerror();
    ZvErr_SetString(ZvExc_OSError, msg ? msg : fallback);
    return nullptr;
}

// A handle or address argument: a non-zero int.
int parse_handle(ZvObject* obj, void* out) {
    // Works as an O& converter: 1 means the value was stored through out, 0 means an exception is
    // set. The out argument must point to a void pointer.
    if (!ZvLong_Check(obj)) {
        ZvErr_SetString(ZvExc_TypeError, "integer expected");
        return 0;
    }
    void* h = ZvLong_AsVoidPtr(obj);
    // A null result can mean either the integer 0 or a failed conversion, so the error is checked
    // before the value.
    if (ZvErr_Occurred()) return 0;
    if (!h) {
        ZvErr_SetString(ZvExc_ValueError, "integer expected");
        return 0;
    }
    *static_cast<void**>(out) = h;
    return 1;
}

ZvObject* dlopen_func(ZvObject*, ZvObject* args) {
    char* name;
    int mode = RTLD_LOCAL;
    if (!ZvArg_ParseTuple(args, "z|i:dlopen", &name, &mode)) return nullptr;
    // RTLD_NOW is added whatever mode the caller gives, so unresolved symbols fail here and not at
    // a later call. A None name arrives as null, which makes dlopen return a handle for the main
    // program.
    void* handle = dlopen(name, mode | RTLD_NOW);
    if (!handle) return loader_error("dlopen() error");
    return ZvLong_FromVoidPtr(handle);
}

ZvObject* dlclose_func(ZvObject*, ZvObject* args) {
    void* handle;
    if (!ZvArg_ParseTuple(args, "O&:dlclose", parse_handle, &handle)) return nullptr;
    if (dlclose(handle)) return loader_error("dlclose() error");
    Zv_RETURN_NONE;
}

ZvObject* dlsym_func(ZvObject*, ZvObject* args) {
    void* handle;
    char* name;
    if (!ZvArg_ParseTuple(args, "O&s:dlsym", parse_handle, &handle, &name)) return nullptr;
    // Drops any message left from an earlier loader call, so that loader_error() reports on this
    // lookup. A symbol whose address really is null leaves no message and ends up as "symbol not
    // found".
    dlerror();
    void* p = dlsym(handle, name);
    if (!p) return loader_error("symbol not found");
    return ZvLong_FromVoidPtr(p);
}


// Calls a raw address with the given tuple, with no flags and null for the other call details. The
// address must be that of a real function that suits the arguments; parse_handle just rules out
// zero and non-integers.
ZvObject* call_function_func(ZvObject*, ZvObject* args) {
    void* address;
    ZvObject* arguments;
    if (!ZvArg_ParseTuple(args, "O&O!", parse_handle, &address, &ZvTuple_Type, &arguments)) return nullptr;
    return call_proc(address, arguments, 0, nullptr, nullptr, nullptr);
}

ZvObject* call_cdeclfunction_func(ZvObject*, ZvObject* args) {
    void* address;
    ZvObject* arguments;
    if (!ZvArg_ParseTuple(args, "O&O!", parse_handle, &address, &ZvTuple_Type, &arguments)) return nullptr;
    // Differs from call_function_func in the flag alone, which selects the cdecl convention.
    return call_proc(address, arguments, FUNCFLAG_CDECL, nullptr, nullptr, nullptr);
}

// Turns an address back into the object living there. The object must still be alive, as nothing
// here can check that. The added reference is the one the caller receives.
ZvObject* obj_from_ptr_func(ZvObject*, ZvObject* args) {
    void* address;
    if (!ZvArg_ParseTuple(args, "O&:ZvObj_FromPtr", parse_handle, &address)) return nullptr;
    auto* ob = static_cast<ZvObject*>(address);
    Zv_INCREF(ob);
    return ob;
}

// One of the two references pays for the return value, which the caller drops later; the other
// stays. A count of 3 goes to 5 and settles at 4.
ZvObject* incref_func(ZvObject*, ZvObject* arg) {
    Zv_INCREF(arg);
    Zv_INCREF(arg);
    return arg;
}

// The pair below cancels out, so arg is returned without a reference of its own. When the caller
// drops the result, the count ends one lower: 3 goes to 4, back to 3, then to 2.
ZvObject* decref_func(ZvObject*, ZvObject* arg) {
    Zv_INCREF(arg);
    Zv_DECREF(arg);
    return arg;
}

// Copies into ZvMem memory, because set_conversion_mode_func later releases these strings with
// ZvMem_Free. On failure it returns null and sets no exception; that is left to the caller.
char* raw_copy(const char* s) {
    size_t n = strlen(s) + 1;
    char* p = static_cast<char*>(ZvMem_Malloc(n));
    if (p) memcpy(p, s, n);
    return p;
}

ZvObject* set_conversion_mode_func(ZvObject*, ZvObject* args) {
    const char *coding, *mode;
    if (!ZvArg_ParseTuple(args, "zs:set_conversion_mode", &coding, &mode)) return nullptr;
    // The old values must be captured before the strings behind them are freed further down.
    Ref previous = Ref::steal(Zv_BuildValue("(zz)", conversion_encoding, conversion_errors));
    if (!previous) return nullptr;
    char* new_coding = nullptr;
    // Both copies are made before either global changes, so running out of memory leaves the old
    // settings in force. An encoding of None is stored as null, whereas the error mode must be a
    // string.
    if (coding && !(new_coding = raw_copy(coding))) return ZvErr_NoMemory();
    char* new_mode = raw_copy(mode);
    if (!new_mode) {
        ZvMem_Free(new_coding);
        return ZvErr_NoMemory();
    }
    ZvMem_Free(const_cast<char*>(conversion_encoding));
    ZvMem_Free(const_cast<char*>(conversion_errors));
    conversion_encoding = new_coding;
    conversion_errors = new_mode;
    return previous.release();
}

// ---- Entry points published by address, called with the global lock held ---------------

extern "C" ZvObject* string_at(const char* ptr, int size) {
    if (size == -1) return ZvBytes_FromStringAndSize(ptr, static_cast<Zv_ssize_t>(strlen(ptr)));
    return ZvBytes_FromStringAndSize(ptr, size);
}

// The size counts wide characters, not bytes, and -1 again means up to the terminator.
extern "C" ZvObject* wstring_at(const wchar_t* ptr, int size) {
    Zv_ssize_t ssize = size;
    if (ssize == -1) ssize = static_cast<Zv_ssize_t>(wcslen(ptr));
    return ZvUnicodeUCS2_FromWideChar(ptr, ssize);
}

bool cast_check_pointertype(ZvObject* arg) {
    if (pointer_like(arg, &CFuncPtrType_Type, "sPzUZXO")) return true;
    // A type is quoted by its own name, while any other object is quoted by the name of its type.
    ZvErr_Format(ZvExc_TypeError, "cast() argument 2 must be a pointer type, not %s",
                 ZvType_Check(arg) ? reinterpret_cast<ZvTypeInstance*>(arg)->tp_name : Zv_TYPE(arg)->tp_name);
    return false;
}

// Makes a new ctype instance holding ptr. When src is a C data object, the two share one b_objects
// container with src recorded in it, so the result keeps alive the memory it points into.
extern "C" ZvObject* cast_entry(void* ptr, ZvObject* src, ZvObject* ctype) {
    if (!cast_check_pointertype(ctype)) return nullptr;
    Ref result = Ref::steal(ZvObject_CallFunctionObjArgs(ctype, nullptr));
    if (!result) return nullptr;
    if (CData_Check(src)) {
        auto* s = reinterpret_cast<CDataInstance*>(src);
        if (!get_container(s)) return nullptr;
        // Without a container there is nothing to share, so src gets a fresh dict first. The
        // result then refers to that same dict, and what is added through one object is seen by
        // the other.
        if (s->b_objects == Zv_None || !s->b_objects) {
            ZvObject* d = ZvDict_New();
            if (!d) return nullptr;
            Zv_XDECREF(s->b_objects);
            s->b_objects = d;
        }
        auto* r = result.as<CDataInstance>();
        // The new reference is taken before the old one is dropped, so the container survives even
        // if both objects already held the same one.
        Zv_INCREF(s->b_objects);
        Zv_XDECREF(r->b_objects);
        r->b_objects = s->b_objects;
        if (ZvDict_CheckExact(r->b_objects)) {
            // Keyed by src's address, so casting the same source again overwrites its entry
            // instead of adding another.
            Ref index = Ref::steal(ZvLong_FromVoidPtr(src));
            if (!index || ZvDict_SetItem(r->b_objects, index.get(), src) < 0) return nullptr;
        }
    }
    // Copies the pointer value itself, not the data it points to: for ptr 0x2000 the result's
    // buffer holds 0x2000. The check at the top is what limits ctype to types whose buffer holds a
    // pointer.
    memcpy(result.as<CDataInstance>()->b_ptr, &ptr, sizeof(void*));
    return result.release();
}

// The flag must match how the function reads its second parameter: METH_ONE_ARG passes the object
// itself, METH_POSITIONAL a tuple to be parsed. POINTER and pointer differ by more than case, as
// the first takes a type and the second an instance. The null entry ends the table.
ZvMethodEntry module_methods[] = {
    {"get_errno", get_errno_func, METH_NO_ARGS, nullptr},
    {"set_errno", set_errno_func, METH_POSITIONAL, nullptr},
    {"POINTER", POINTER_func, METH_ONE_ARG, nullptr},
    {"pointer", pointer_func, METH_ONE_ARG, nullptr},
    {"_unpickle", unpickle_func, METH_POSITIONAL, nullptr},
    {"buffer_info", buffer_info_func, METH_ONE_ARG, "Return buffer interface information (for testing only)"},
    {"resize", resize_func, METH_POSITIONAL, "Resize the memory buffer of a nativecall instance"},
    {"set_conversion_mode", set_conversion_mode_func, METH_POSITIONAL, "set_conversion_mode(encoding, errors) -> (previous-encoding, previous-errors)\n\nSet the encoding and error handling nativecall uses when converting\nbetween str and bytes objects. Returns the previous values."},
    {"dlopen", dlopen_func, METH_POSITIONAL, "dlopen(name, flag={RTLD_GLOBAL|RTLD_LOCAL}) open a shared library"},
    {"dlclose", dlclose_func, METH_POSITIONAL, "dlclose a library"},
    {"dlsym", dlsym_func, METH_POSITIONAL, "find symbol in shared library"},
    {"alignment", alignment_func, METH_ONE_ARG, "alignment(C type) -> integer\nalignment(C instance) -> integer\nReturn the alignment requirements of a C instance"},
    {"sizeof", sizeof_func, METH_ONE_ARG, "sizeof(C type) -> integer\nsizeof(C instance) -> integer\nReturn the size in bytes of a C instance"},
    {"byref", byref_func, METH_POSITIONAL, "byref(C instance[, offset=0]) -> byref-object\nReturn a pointer lookalike to a C instance, only usable\nas function argument"},
    {"addressof", addressof_func, METH_ONE_ARG, "addressof(C instance) -> integer\nReturn the address of the C instance internal buffer"},
    {"call_function", call_function_func, METH_POSITIONAL, nullptr},
    {"call_cdeclfunction", call_cdeclfunction_func, METH_POSITIONAL, nullptr},
    {"ZvObj_FromPtr", obj_from_ptr_func, METH_POSITIONAL, nullptr},
    {"Zv_INCREF", incref_func, METH_ONE_ARG, nullptr},
    {"Zv_DECREF", decref_func, METH_ONE_ARG, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef nativecall_module = {
    ZvModuleDefHead_INIT,
    "_nativecall",
    "Create and manipulate C compatible data types in Zelvan.",
    -1,
    module_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

}  // namespace nativecall

using namespace nativecall;

extern "C" ZV_API ZvObject* ZvInit__nativecall(void) {
    ZvEval_InitThreads();
    Ref m = Ref::steal(ZvModule_Create2(&nativecall_module, 1013));
    if (!m) return nullptr;
    // The globals are filled once and kept if this function runs again, so pointer types made
    // earlier stay in use.
    if (!ptrtype_cache) {
        ptrtype_cache = ZvDict_New();
        if (!ptrtype_cache) return nullptr;
    }
    // Adding an object to the module hands over a reference, so an extra one is taken to let the
    // global keep its own.
    Zv_INCREF(ptrtype_cache);
    if (ZvModule_AddObject(m.get(), "_pointer_type_cache", ptrtype_cache) < 0) return nullptr;
    if (!unpickle_function) {
        unpickle_function = ZvObject_GetAttrString(m.get(), "_unpickle");
        if (!unpickle_function) return nullptr;
    }
    Zv_TYPE(&CArg_Type) = &ZvType_Type;
    if (ZvType_Ready(&CArg_Type) < 0) return nullptr;
    if (ready_thunk_type() < 0) return nullptr;
    Zv_TYPE(&StgDict_Type) = &ZvType_Type;
    StgDict_Type.tp_base = &ZvDict_Type;
    if (ZvType_Ready(&StgDict_Type) < 0) return nullptr;
    // These must be ready before the base classes below, which use them as their types. Each one
    // derives from the ordinary type object, so its instances are themselves classes.
    ZvTypeInstance* metatypes[] = {&StructType_Type, &UnionType_Type, &PointerType_Type, &ArrayType_Type,
                                   &SimpleType_Type, &CFuncPtrType_Type};
    for (ZvTypeInstance* t : metatypes) {
        Zv_TYPE(t) = &ZvType_Type;
        t->tp_base = &ZvType_Type;
        if (ZvType_Ready(t) < 0) return nullptr;
    }
    // Readied ahead of the loop below, where it becomes the base of all six public classes.
    Zv_TYPE(&CData_Type) = &ZvType_Type;
    if (ZvType_Ready(&CData_Type) < 0) return nullptr;
    struct {
        const char* name;
        ZvTypeInstance* type;
        ZvTypeInstance* meta;
    } bases[] = {
        {"Structure", &Struct_Type, &StructType_Type}, {"Union", &Union_Type, &UnionType_Type},
        {"_Pointer", &Pointer_Type, &PointerType_Type}, {"Array", &Array_Type, &ArrayType_Type},
        {"_SimpleCData", &Simple_Type, &SimpleType_Type}, {"CFuncPtr", &CFuncPtr_Type, &CFuncPtrType_Type},
    };
    for (auto& b : bases) {
        // Type and base are set before ZvType_Ready, which works from them. This is what makes a
        // class derived from Structure get built by StructType_Type, and likewise for the other
        // pairs.
        Zv_TYPE(b.type) = b.meta;
        b.type->tp_base = &CData_Type;
        if (ZvType_Ready(b.type) < 0) return nullptr;
        Zv_INCREF(b.type);
        if (ZvModule_AddObject(m.get(), b.name, reinterpret_cast<ZvObject*>(b.type)) < 0) return nullptr;
    }
    Zv_TYPE(&CField_Type) = &ZvType_Type;
    if (ZvType_Ready(&CField_Type) < 0) return nullptr;
    Zv_TYPE(&DictRemover_Type) = &ZvType_Type;
    DictRemover_Type.tp_new = ZvType_GenericNew;
    if (ZvType_Ready(&DictRemover_Type) < 0) return nullptr;

    // Scripts pass these numbers back as call flags, so they have to agree with the native
    // FUNCFLAG_ values, such as the one call_cdeclfunction_func uses.
    ZvModule_AddIntConstant(m.get(), "FUNCFLAG_CDECL", 1);
    ZvModule_AddIntConstant(m.get(), "FUNCFLAG_USE_ERRNO", 8);
    ZvModule_AddIntConstant(m.get(), "FUNCFLAG_USE_LASTERROR", 16);
    ZvModule_AddIntConstant(m.get(), "FUNCFLAG_ZELVANAPI", 4);
    ZvModule_AddStringConstant(m.get(), "__version__", "1.1.0");
    // Function addresses are published as integers, so that script code can wrap them as C
    // functions and call them. The signatures of the three entry points above are therefore a
    // contract with those callers.
    ZvModule_AddObject(m.get(), "_memmove_addr", ZvLong_FromVoidPtr(reinterpret_cast<void*>(memmove)));
    ZvModule_AddObject(m.get(), "_memset_addr", ZvLong_FromVoidPtr(reinterpret_cast<void*>(memset)));
    ZvModule_AddObject(m.get(), "_string_at_addr", ZvLong_FromVoidPtr(reinterpret_cast<void*>(string_at)));
    ZvModule_AddObject(m.get(), "_cast_addr", ZvLong_FromVoidPtr(reinterpret_cast<void*>(cast_entry)));
    ZvModule_AddObject(m.get(), "_wstring_at_addr", ZvLong_FromVoidPtr(reinterpret_cast<void*>(wstring_at)));
    ZvModule_AddIntConstant(m.get(), "RTLD_LOCAL", RTLD_LOCAL);
    ZvModule_AddIntConstant(m.get(), "RTLD_GLOBAL", RTLD_GLOBAL);
    // Created once and kept in the global, so handlers that catch ArgumentError still match if the
    // module is set up again.
    if (!ArgError) ArgError = ZvErr_NewException("nativecall.ArgumentError", nullptr, nullptr);
    if (ArgError) {
        Zv_INCREF(ArgError);
        ZvModule_AddObject(m.get(), "ArgumentError", ArgError);
    }
    return m.release();
}
