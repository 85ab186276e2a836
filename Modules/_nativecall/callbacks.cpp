// Callbacks: a thunk owns a libffi closure and its call interface; C code calling the
// closure runs the language-level callable under the GIL-state calls, from any thread.
#include <errno.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "nativecall.hpp"
#include "zv_state.h"

namespace nativecall {

namespace {

// A thunk ties one entry point handed to C to one callable. alloc_callback fills it in,
// closure_fcn gets it back as libffi's user data, and thunk_destroy frees the closure. libffi
// keeps pointers to cif and atypes instead of copying them, so both live inside the object, and
// the object has to outlive the calls C makes through closure.
struct CThunkInstance {
    ZvVarSizeObject ob_base;
    void* closure;       // the executable entry handed to C
    ffi_closure* pcl;    // the writable view of the same closure
    ffi_cif cif;
    int flags;
    ZvObject* converters;
    ZvObject* callable;
    ZvObject* restype;
    SetterFn setfunc;
    // Points to ffi_type_void or into the type storage of restype, which the restype reference
    // keeps alive.
    ffi_type* ffi_restype;
    // tp_itemsize adds n slots to this one, so a thunk with n arguments has n + 1 entries and the
    // last one stays null.
    ffi_type* atypes[1];
};

// Writes the formatted text to stderr, then prints and clears the pending exception. Text longer
// than 511 characters is cut.
void print_error(const char* fmt, ...) {
    char buf[512];
    va_list vargs;
    va_start(vargs, fmt);
    vsnprintf(buf, sizeof buf, fmt, vargs);
    va_end(vargs);
    ZvObject* f = ZvSys_GetObject("stderr");
    if (f && f != Zv_None) ZvFile_WriteString(buf, f);
    if (ZvErr_Occurred()) ZvErr_Print();
}

// Builds the argument tuple from pargs, runs callable and stores the converted result in slot.
// Exceptions cannot travel through the C caller, so failures of the conversions and of the
// callable are printed here. An early failure jumps to done, which leaves slot untouched but still
// releases the GIL state.
void call_zelvan_object(void* slot, ffi_type* restype, SetterFn setfunc, ZvObject* callable, ZvObject* converters,
                        int flags, void** pargs) {
    ZvGILState_STATE state = ZvGILState_Ensure();
    {
        // This inner block closes before done, so its Refs are dropped while the GIL state is
        // still held, also when a goto leaves it.
        Zv_ssize_t n = converters ? ZvTuple_GET_SIZE(converters) : 0;
        Ref arglist = Ref::steal(ZvTuple_New(n));
        if (!arglist) {
            print_error("ZvTuple_New()");
            goto done;
        }
        for (Zv_ssize_t i = 0; i < n; ++i) {
            ZvObject* cnv = ZvTuple_GET_ITEM(converters, i);
            StgDictInstance* dict = type_stgdict(cnv);
            ZvObject* item;
            if (!dict) {
                ZvErr_SetString(ZvExc_TypeError, "cannot build parameter");
                print_error("Parsing argument %zd\n", i);
                goto done;
            }
            // Plain simple types are read straight into a native object. Subclasses of them, and
            // types without a getter, get a fresh instance that receives a copy of the argument's
            // bytes, so the callable is not left with a pointer into C's argument area.
            if (dict->getfunc && !simple_instance(cnv)) {
                item = dict->getfunc(pargs[i], dict->size);
                if (!item) {
                    print_error("create argument %zd:\n", i);
                    goto done;
                }
            } else {
                item = ZvObject_CallObject(cnv, nullptr);
                if (!item) {
                    print_error("create argument %zd:\n", i);
                    goto done;
                }
                // Calling the type can hand back an object that is not C data and has no b_ptr to
                // copy into.
                if (!CData_Check(item)) {
                    Zv_DECREF(item);
                    print_error("unexpected result of create argument %zd:\n", i);
                    goto done;
                }
                memcpy(reinterpret_cast<CDataInstance*>(item)->b_ptr, pargs[i], dict->size);
            }
            // The tuple takes over the reference to item, so item must not be released after this.
            ZvTuple_SET_ITEM(arglist.get(), i, item);
        }
        Ref errobj;
        int* space = nullptr;
        if (flags & (FUNCFLAG_USE_ERRNO | FUNCFLAG_USE_LASTERROR)) {
            // errobj keeps the memory behind space allocated until the second swap below has used
            // it.
            errobj = Ref::steal(get_errobj(&space));
            if (!errobj) goto done;
            if (flags & FUNCFLAG_USE_ERRNO) {
                swap_errno(space);
            }
        }
        Ref result = Ref::steal(ZvObject_CallObject(callable, arglist.get()));
        // The exception ends here. The conversion below is skipped, so slot keeps what it held on
        // entry.
        if (!result) {
            add_traceback("'calling callback function'", "_nativecall/callbacks", 1);
            ZvErr_Print();
        }
        if (flags & FUNCFLAG_USE_ERRNO) {
            swap_errno(space);
        }
        errobj = Ref();
        if (restype != &ffi_type_void && result) {
            // Narrow integer results are widened to a full register in the slot.
            if (restype->type != FFI_TYPE_FLOAT && restype->type != FFI_TYPE_DOUBLE &&
                restype->type != FFI_TYPE_LONGDOUBLE && restype->type != FFI_TYPE_STRUCT && restype->size < 8)
                memset(slot, 0, sizeof(ffi_arg));
            // The setter returns None when the stored value stands alone, or else an object that
            // must stay alive as long as the value is used.
            ZvObject* keep = setfunc(slot, result.get(), 0);
            if (!keep) {
                add_traceback("'converting callback result'", "_nativecall/callbacks", 2);
                ZvErr_Print();
                ZvErr_WriteUnraisable(callable);
            } else if (keep == Zv_None) {
                Zv_DECREF(keep);
            } else if (!is_setter(setfunc, 'O')) {
                // Nothing can hold keep once control is back in C, so its reference is left in
                // place and a warning tells of it. The 'O' setter is exempt, as there the object
                // itself is what C receives.
                if (ZvErr_WarnEx(ZvExc_RuntimeWarning, "memory leak in callback function.", 1) == -1)
                    ZvErr_WriteUnraisable(callable);
            }
            // Sign-extend narrow signed results, as the C caller reads the whole register.
            if (restype->size < 8 && (restype->type == FFI_TYPE_SINT8 || restype->type == FFI_TYPE_SINT16 ||
                                      restype->type == FFI_TYPE_SINT32)) {
                // For a one-byte result of -2 the slot holds 0xFE followed by the zeros of the
                // memset above. It is read as a signed char and written back as a full-width -2,
                // 0xFFFFFFFFFFFFFFFE with a 64-bit ffi_sarg.
                long long v = restype->size == 1   ? *static_cast<signed char*>(slot)
                              : restype->size == 2 ? *static_cast<short*>(slot)
                                                   : *static_cast<int*>(slot);
                *static_cast<ffi_sarg*>(slot) = v;
            }
        }
    }
done:
    ZvGILState_Release(state);
}

// Has the signature libffi expects of a closure handler. userdata is the thunk that alloc_callback
// passed to ffi_prep_closure_loc.
extern "C" void closure_fcn(ffi_cif*, void* resp, void** args, void* userdata) {
    auto* p = static_cast<CThunkInstance*>(userdata);
    call_zelvan_object(resp, p->ffi_restype, p->setfunc, p->callable, p->converters, p->flags, args);
}

int thunk_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    auto* t = reinterpret_cast<CThunkInstance*>(self);
    ZvObject* fields[] = {t->converters, t->callable, t->restype};
    for (ZvObject* o : fields)
        if (o) {
            int r = visit(o, arg);
            if (r) return r;
        }
    return 0;
}

// Each field is set to null before its reference is dropped, because the drop can run code that
// reaches this thunk again. The closure is left alone and goes in thunk_destroy.
int thunk_clear(ZvObject* self) {
    auto* t = reinterpret_cast<CThunkInstance*>(self);
    ZvObject** fields[] = {&t->converters, &t->callable, &t->restype};
    for (ZvObject** slot : fields) {
        ZvObject* o = *slot;
        *slot = nullptr;
        Zv_XDECREF(o);
    }
    return 0;
}

// Untracking comes first so that the collector cannot visit a half-dismantled thunk. pcl is null
// when alloc_callback failed before it had a closure.
void thunk_destroy(ZvObject* self) {
    auto* t = reinterpret_cast<CThunkInstance*>(self);
    ZvObject_GC_UnTrack(self);
    thunk_clear(self);
    if (t->pcl) ffi_closure_free(t->pcl);
    t->pcl = nullptr;
    t->closure = nullptr;
    ZvObject_GC_Del(self);
}

ZvTypeInstance CThunk_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "_nativecall.CThunkObject",
    .tp_basicsize = sizeof(CThunkInstance),
    .tp_itemsize = sizeof(ffi_type*),
    .tp_destroy = thunk_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_doc = "CThunkObject",
    .tp_visit_refs = thunk_traverse,
    .tp_clear_refs = thunk_clear,
};

// The allocation does not clear the fields, so they are set before the object is tracked;
// otherwise a collection could follow garbage pointers. The loop runs to n inclusive to cover the
// terminator.
CThunkInstance* thunk_new(Zv_ssize_t n) {
    auto* t = reinterpret_cast<CThunkInstance*>(_ZvObject_GC_NewVar(&CThunk_Type, n));
    if (!t) return nullptr;
    t->closure = nullptr;
    t->pcl = nullptr;
    memset(&t->cif, 0, sizeof t->cif);
    t->flags = 0;
    t->converters = nullptr;
    t->callable = nullptr;
    t->restype = nullptr;
    t->setfunc = nullptr;
    t->ffi_restype = nullptr;
    for (Zv_ssize_t i = 0; i <= n; ++i) t->atypes[i] = nullptr;
    ZvObject_GC_Track(t);
    return t;
}

// An object without type storage is described as a C int. For an argument this only lets the thunk
// be built: call_zelvan_object reports an error when such an argument arrives.
ffi_type* type_descriptor(ZvObject* obj) {
    StgDictInstance* dict = type_stgdict(obj);
    return dict ? &dict->ffi_type_pointer : &ffi_type_sint32;
}

}  // namespace

// The static initializer leaves the metatype null, so it is filled in before ZvType_Ready.
int ready_thunk_type() {
    Zv_TYPE(&CThunk_Type) = &ZvType_Type;
    return ZvType_Ready(&CThunk_Type);
}

// The address is valid only while the thunk lives; no reference is taken for the caller.
void* thunk_address(ZvObject* thunk) { return reinterpret_cast<CThunkInstance*>(thunk)->closure; }

// Returns a new thunk, or null with an exception set. thunk_ref owns the object while it is being
// built, so an early return frees what exists so far through thunk_destroy.
ZvObject* alloc_callback(ZvObject* callable, ZvObject* converters, ZvObject* restype, int flags) {
    Ref types = Ref::steal(ZvSequence_Tuple(converters));
    if (!types) return nullptr;
    Zv_ssize_t n = ZvTuple_GET_SIZE(types.get());
    Ref thunk_ref = Ref::steal(reinterpret_cast<ZvObject*>(thunk_new(n)));
    if (!thunk_ref) return nullptr;
    auto* t = thunk_ref.as<CThunkInstance>();
    // One allocation gives two addresses: pcl, through which the closure is written, and
    // t->closure, which C calls.
    t->pcl = static_cast<ffi_closure*>(ffi_closure_alloc(sizeof(ffi_closure), &t->closure));
    if (!t->pcl) {
        ZvErr_NoMemory();
        return nullptr;
    }
    t->flags = flags;
    for (Zv_ssize_t i = 0; i < n; ++i) t->atypes[i] = type_descriptor(ZvTuple_GET_ITEM(types.get(), i));
    t->atypes[n] = nullptr;
    if (!restype) restype = Zv_None;
    Zv_INCREF(restype);
    t->restype = restype;
    if (restype == Zv_None) {
        t->setfunc = nullptr;
        t->ffi_restype = &ffi_type_void;
    } else {
        StgDictInstance* dict = type_stgdict(restype);
        // Without a setter the callable's result could not be written into C's result slot, so
        // such a type is refused when the callback is made and not when it is called.
        if (!dict || !dict->setfunc) {
            ZvErr_SetString(ZvExc_TypeError, "invalid result type for callback function");
            return nullptr;
        }
        t->setfunc = dict->setfunc;
        t->ffi_restype = &dict->ffi_type_pointer;
    }
    ffi_status result = ffi_prep_cif(&t->cif, FFI_DEFAULT_ABI, static_cast<unsigned>(n),
                                     restype == Zv_None ? &ffi_type_void : type_descriptor(restype), t->atypes);
    if (result != FFI_OK) {
        ZvErr_Format(ZvExc_RuntimeError, "ffi_prep_cif failed with %d", static_cast<int>(result));
        return nullptr;
    }
    // libffi stores t as a bare pointer without a reference. Whoever passes the address to C must
    // keep the thunk alive as long as C may call it.
    result = ffi_prep_closure_loc(t->pcl, &t->cif, closure_fcn, t, t->closure);
    if (result != FFI_OK) {
        ZvErr_Format(ZvExc_RuntimeError, "ffi_prep_closure failed with %d", static_cast<int>(result));
        return nullptr;
    }
    // The thunk takes over the tuple because atypes points into the storage of the types in it.
    t->converters = types.release();
    Zv_INCREF(callable);
    t->callable = callable;
    return thunk_ref.release();
}

}  // namespace nativecall
