// The foreign call: arguments turned into C values, the libffi call with the global lock
// released, the result turned back into an object, the private errno of each thread and
// the synthetic traceback entries of errors raised inside the call layer.
#include <alloca.h>
#include <errno.h>
#include <string.h>
#include <wchar.h>

#include "nativecall.hpp"
#include "zv_ceval.h"
#include "zv_code.h"
#include "zv_frame.h"
#include "zv_state.h"

namespace nativecall {

// The class of call errors. call_proc raises it for too many arguments, and extend_error puts it
// in place of the exception that an argument conversion raised. It starts out null and has to be
// assigned before call_proc can report through it.
ZvObject* ArgError = nullptr;

namespace {

// Bounds the stack space that call_proc takes with alloca, which grows with the number of
// arguments.
constexpr int kMaxArgs = 1024;

// One converted argument. pffi_type tells libffi how to read value, and keep owns an object that
// value may depend on; call_proc drops it after the call.
struct CallArgument {
    ffi_type* pffi_type;
    ZvObject* keep;
    CArgValue value;
};

// The name must match the one given to ZvCapsule_New, or the pointer is not handed out and the
// block is not freed.
void zvmem_destructor(ZvObject* capsule) { ZvMem_Free(ZvCapsule_GetPointer(capsule, "_nativecall zvmem")); }

// Created by the first get_errobj and then kept, so that the threads look up their blocks under
// one interned key.
ZvObject* errobj_key = nullptr;

int conv_param(ZvObject* obj, Zv_ssize_t index, CallArgument* pa);

// _as_parameter_ is followed under the recursion guard: a chain that never ends raises.
int conv_as_parameter(ZvObject* obj, Zv_ssize_t index, CallArgument* pa) {
    Ref arg = Ref::steal(ZvObject_GetAttrString(obj, "_as_parameter_"));
    if (!arg) {
        // An exception other than a missing attribute, such as one raised by a property, reaches
        // the caller unchanged.
        if (!ZvErr_ExceptionMatches(ZvExc_AttributeError)) return -1;
        ZvErr_Format(ZvExc_TypeError, "Don't know how to convert parameter %d", static_cast<int>(index));
        return -1;
    }
    ZvThreadState* ts = ZvThreadState_Get();
    ++ts->recursion_level;
    int r = -1;
    if (!_Zv_RecursionCheckDue(ts) || _Zv_CheckRecursiveCall(" while converting _as_parameter_") == 0)
        r = conv_param(arg.get(), index, pa);
    --ts->recursion_level;
    return r;
}

// Tries C data first, then ready argument records, None, ints, bytes and text, and falls back to
// _as_parameter_. Returns 0, or -1 with an exception set. keep may be filled in even on failure,
// so the caller has to release it in both cases.
int conv_param(ZvObject* obj, Zv_ssize_t index, CallArgument* pa) {
    pa->keep = nullptr;
    if (StgDictInstance* dict = object_stgdict(obj)) {
        CArgInstance* carg = dict->paramfunc ? dict->paramfunc(reinterpret_cast<CDataInstance*>(obj)) : nullptr;
        if (!carg) {
            // An exception set by paramfunc says more than this general one and is left in place.
            if (!ZvErr_Occurred()) ZvErr_SetString(ZvExc_TypeError, "this type cannot be passed as an argument");
            return -1;
        }
        pa->pffi_type = carg->pffi_type;
        memcpy(&pa->value, &carg->value, sizeof pa->value);
        // The new reference moves into keep, since the copied value may point to memory that the
        // record holds alive.
        pa->keep = reinterpret_cast<ZvObject*>(carg);
        return 0;
    }
    if (Zv_TYPE(obj) == &CArg_Type) {
        auto* carg = reinterpret_cast<CArgInstance*>(obj);
        pa->pffi_type = carg->pffi_type;
        memcpy(&pa->value, &carg->value, sizeof pa->value);
        Zv_INCREF(obj);
        pa->keep = obj;
        return 0;
    }
    if (obj == Zv_None) {
        pa->pffi_type = &ffi_type_pointer;
        pa->value.p = nullptr;
        return 0;
    }
    if (ZvLong_Check(obj)) {
        // Ints that fit 32 bits travel as C ints; wider ones (addresses) as 64-bit ints.
        int overflow = 0;
        long long v = ZvLong_AsLongAndOverflow(obj, &overflow);
        // A value from 2^63 up does not fit a 64-bit long, so it is read again as unsigned and
        // keeps its bit pattern: 2^63 becomes -2^63 and takes the 64-bit branch below. From 2^64
        // on this read fails too and OverflowError is raised.
        if (overflow > 0) {
            unsigned long long u = ZvLong_AsUnsignedLongLong(obj);
            if (u == static_cast<unsigned long long>(-1) && ZvErr_Occurred()) {
                ZvErr_Clear();
                ZvErr_SetString(ZvExc_OverflowError, "long int too long to convert");
                return -1;
            }
            v = static_cast<long long>(u);
        } else if (overflow < 0 || (v == -1 && ZvErr_Occurred())) {
            ZvErr_Clear();
            ZvErr_SetString(ZvExc_OverflowError, "long int too long to convert");
            return -1;
        }
        // The range joins the signed and the unsigned 32-bit values. 4294967295 becomes the int
        // -1, which has the same 32 bits, while 4294967296 goes on as a 64-bit int.
        if (v >= -2147483648LL && v <= 4294967295LL) {
            pa->pffi_type = &ffi_type_sint32;
            pa->value.i = static_cast<int>(static_cast<unsigned int>(v));
        } else {
            pa->pffi_type = &ffi_type_sint64;
            pa->value.q = v;
        }
        return 0;
    }
    if (ZvBytes_Check(obj)) {
        pa->pffi_type = &ffi_type_pointer;
        // The pointer leads into the bytes object itself, not to a copy, so keep must hold the
        // object during the call.
        pa->value.p = ZvBytes_AsString(obj);
        Zv_INCREF(obj);
        pa->keep = obj;
        return 0;
    }
    if (ZvUnicode_Check(obj)) {
        pa->pffi_type = &ffi_type_pointer;
        Zv_ssize_t n = ZvUnicode_GET_SIZE(obj);
        // One extra wide character, cleared by the memset below, terminates the text. With a
        // 4-byte wchar_t, "abc" takes (3 + 1) * 4 = 16 bytes.
        size_t bytes = (static_cast<size_t>(n) + 1) * sizeof(wchar_t);
        void* block = ZvMem_Malloc(bytes);
        if (!block) {
            ZvErr_NoMemory();
            return -1;
        }
        memset(block, 0, bytes);
        ZvObject* capsule = ZvCapsule_New(block, "_nativecall zvmem", zvmem_destructor);
        if (!capsule) {
            // Without a capsule the block has no owner yet, so it is freed by hand.
            ZvMem_Free(block);
            return -1;
        }
        // Stored before the text is converted, so that the caller's release of keep also frees the
        // block if the conversion fails.
        pa->keep = capsule;
        pa->value.p = block;
        if (ZvUnicodeUCS2_AsWideChar(obj, static_cast<wchar_t*>(block), n) < 0) return -1;
        return 0;
    }
    return conv_as_parameter(obj, index, pa);
}

// Gives the libffi type of the result. A missing restype means a C int. None has no type storage
// and gets the int description as well, which does no harm because get_result ignores the slot for
// None.
ffi_type* get_ffi_type(ZvObject* obj) {
    if (!obj) return &ffi_type_sint32;
    StgDictInstance* dict = type_stgdict(obj);
    if (!dict) return &ffi_type_sint32;
    return &dict->ffi_type_pointer;
}

// Turns the raw slot into an object. Without a restype it is read as an int, and a restype that is
// not a C type is called with that int. If there is a checker, its return value replaces the
// converted one.
ZvObject* get_result(ZvObject* restype, void* result, ZvObject* checker) {
    if (!restype) return ZvLong_FromLong(*static_cast<int*>(result));
    if (restype == Zv_None) Zv_RETURN_NONE;
    StgDictInstance* dict = type_stgdict(restype);
    if (!dict) return ZvObject_CallFunction(restype, "i", *static_cast<int*>(result));
    ZvObject* value;
    if (dict->getfunc && !simple_instance(restype)) {
        value = dict->getfunc(result, dict->size);
        // The foreign function hands over a reference of its own and the 'O' getter adds another,
        // so one of the two is dropped.
        if (value && is_getter(dict->getfunc, 'O')) Zv_DECREF(value);
    } else {
        // With no base the bytes are copied into the new instance. That is needed because the slot
        // lies on call_proc's stack.
        value = cdata_from_base(restype, nullptr, 0, static_cast<char*>(result));
    }
    if (!checker || !value) return value;
    ZvObject* r = ZvObject_CallFunctionObjArgs(checker, value, nullptr);
    if (!r) add_traceback("GetResult", "_nativecall/callproc", 1);
    Zv_DECREF(value);
    return r;
}

// Prepares the call description, makes the call and returns 0, or -1 with an exception set. slot
// must be large enough for rtype and for a full register, which call_proc sees to.
int call_function_pointer(int flags, void* address, void** values, ffi_type** types, ffi_type* rtype,
                          void* slot, int count) {
    if (!rtype) {
        ZvErr_SetString(ZvExc_RuntimeError, "No ffi_type for result");
        return -1;
    }
    ffi_cif cif;
    if (ffi_prep_cif(&cif, FFI_DEFAULT_ABI, count, rtype, types) != FFI_OK) {
        ZvErr_SetString(ZvExc_RuntimeError, "ffi_prep_cif failed");
        return -1;
    }
    Ref errobj;
    int* space = nullptr;
    if (flags & (FUNCFLAG_USE_ERRNO | FUNCFLAG_USE_LASTERROR)) {
        // Fetched before the lock is released, since it works on the thread's dictionary and may
        // allocate objects.
        errobj = Ref::steal(get_errobj(&space));
        if (!errobj) return -1;
    }
    ZvThreadState* saved = nullptr;
    // Functions flagged FUNCFLAG_ZELVANAPI use the interpreter themselves and therefore run with
    // the lock held.
    if (!(flags & FUNCFLAG_ZELVANAPI)) saved = ZvEval_SaveThread();
    if (flags & FUNCFLAG_USE_ERRNO) {
        swap_errno(space);
    }
    ffi_call(&cif, reinterpret_cast<void (*)()>(address), slot, values);
    // This has to come before the lock is taken back, because waiting for the lock can change
    // errno.
    if (flags & FUNCFLAG_USE_ERRNO) {
        swap_errno(space);
    }
    if (!(flags & FUNCFLAG_ZELVANAPI)) ZvEval_RestoreThread(saved);
    // A function that ran under the lock may have raised. Its result is then discarded and the
    // exception goes to the caller.
    if ((flags & FUNCFLAG_ZELVANAPI) && ZvErr_Occurred()) return -1;
    return 0;
}

}  // namespace

// Returns a new reference to the calling thread's capsule and sets *space to the ints inside. The
// block is made and zeroed on the thread's first use. The caller must hold the reference as long
// as it uses space.
ZvObject* get_errobj(int** space) {
    ZvObject* dict = ZvThreadState_GetDict();
    if (!dict) {
        ZvErr_SetString(ZvExc_RuntimeError, "cannot get thread state");
        return nullptr;
    }
    if (!errobj_key) {
        errobj_key = ZvUnicodeUCS2_FromString("nativecall.error_object");
        if (errobj_key) ZvUnicode_InternInPlace(&errobj_key);
        if (!errobj_key) return nullptr;
    }
    ZvObject* errobj = ZvDict_GetItem(dict, errobj_key);
    if (errobj) {
        // The thread dictionary is open to other code, so the entry is checked before its pointer
        // is used as our block.
        if (!ZvCapsule_IsValid(errobj, "_nativecall zvmem")) {
            ZvErr_SetString(ZvExc_RuntimeError, "nativecall.error_object is an invalid capsule");
            return nullptr;
        }
        // The dictionary lends its reference. Taking one here makes both branches end with a
        // reference that the caller owns.
        Zv_INCREF(errobj);
    } else {
        void* block = ZvMem_Malloc(sizeof(int) * 2);
        if (!block) return ZvErr_NoMemory();
        memset(block, 0, sizeof(int) * 2);
        errobj = ZvCapsule_New(block, "_nativecall zvmem", zvmem_destructor);
        if (!errobj) {
            ZvMem_Free(block);
            return nullptr;
        }
        if (ZvDict_SetItem(dict, errobj_key, errobj) < 0) {
            Zv_DECREF(errobj);
            return nullptr;
        }
    }
    *space = static_cast<int*>(ZvCapsule_GetPointer(errobj, "_nativecall zvmem"));
    return errobj;
}

// Adds an entry with the given function, file and line to the traceback of the pending exception.
// It builds an empty code object and a frame for it, as the traceback code takes its data from a
// frame.
void add_traceback(const char* funcname, const char* filename, int lineno) {
    ZvObject *tp, *v, *tb;
    // The exception is set aside, so that the calls below start without a pending error and cannot
    // overwrite it.
    ZvErr_Fetch(&tp, &v, &tb);
    {
        Ref file = Ref::steal(ZvUnicodeUCS2_DecodeFSDefault(filename));
        Ref func = Ref::steal(ZvUnicodeUCS2_FromString(funcname));
        Ref globals = Ref::steal(ZvDict_New());
        Ref empty_tuple = Ref::steal(ZvTuple_New(0));
        Ref empty_bytes = Ref::steal(ZvBytes_FromStringAndSize("", 0));
        if (file && func && globals && empty_tuple && empty_bytes) {
            Ref code = Ref::steal(reinterpret_cast<ZvObject*>(
                ZvCode_New(0, 0, 0, 0, 0, empty_bytes.get(), empty_tuple.get(), empty_tuple.get(), empty_tuple.get(),
                           empty_tuple.get(), empty_tuple.get(), file.get(), func.get(), lineno, empty_bytes.get())));
            if (code) {
                // ZvTraceBack_Here extends the pending exception, so it is put back first.
                // Restoring gives the three references away, which is why the variables are reset
                // before they are fetched again.
                ZvErr_Restore(tp, v, tb);
                tp = v = tb = nullptr;
                ZvFrameInstance* frame = ZvFrame_New(ZvThreadState_Get(), code.as<ZvCodeInstance>(), globals.get(), nullptr);
                if (frame) {
                    frame->f_lineno = lineno;
                    ZvTraceBack_Here(frame);
                    Zv_DECREF(frame);
                }
                ZvErr_Fetch(&tp, &v, &tb);
            }
        }
        // Drops an error from building the helper objects. The entry is then missing, but the
        // exception that is being reported survives.
        if (ZvErr_Occurred()) ZvErr_Clear();
    }
    ZvErr_Restore(tp, v, tb);
}

// Converts the arguments, makes the call and converts the result. Returns a new reference, or null
// with an exception set. The first nconv arguments go through their converter before conv_param;
// further ones go to conv_param directly.
ZvObject* call_proc(void* address, ZvObject* args, int flags, ZvObject* converters, ZvObject* restype,
                    ZvObject* checker) {
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    if (n > kMaxArgs) {
        ZvErr_Format(ArgError, "too many arguments (%zd), maximum is %d", n, kMaxArgs);
        return nullptr;
    }
    CallArgument* records = static_cast<CallArgument*>(alloca(sizeof(CallArgument) * (n ? n : 1)));
    // The cleanup loop runs over all n records, also those that a failed conversion did not reach,
    // so their keep has to start as null.
    memset(records, 0, sizeof(CallArgument) * (n ? n : 1));
    Zv_ssize_t nconv = converters ? ZvTuple_GET_SIZE(converters) : 0;
    ZvObject* result = nullptr;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        ZvObject* arg = ZvTuple_GET_ITEM(args, i);
        int err;
        if (i < nconv) {
            Ref v = Ref::steal(ZvObject_CallFunctionObjArgs(ZvTuple_GET_ITEM(converters, i), arg, nullptr));
            err = v ? conv_param(v.get(), i + 1, &records[i]) : -1;
        } else {
            err = conv_param(arg, i + 1, &records[i]);
        }
        if (err < 0) {
            // Puts the position, counted from 1, in front of the message: a failure at i = 1 reads
            // "argument 2: ...".
            extend_error(ArgError, "argument %d: ", static_cast<int>(i + 1));
            goto cleanup;
        }
    }
    {
        ffi_type* rtype = get_ffi_type(restype);
        // libffi writes small integer results as a full register, so the slot has at least 8
        // bytes: a 1-byte result gets 8, a 24-byte struct gets 24.
        size_t slot_size = rtype->size > 8 ? rtype->size : 8;
        void* slot = alloca(slot_size + 16);
        memset(slot, 0, slot_size);
        void** values = static_cast<void**>(alloca(sizeof(void*) * (n ? n : 1)));
        ffi_type** types = static_cast<ffi_type**>(alloca(sizeof(ffi_type*) * (n ? n : 1)));
        for (Zv_ssize_t i = 0; i < n; ++i) {
            types[i] = records[i].pffi_type;
            // libffi wants the address of each value. For a struct, value.p already points to its
            // bytes; for other types the value lies in the record itself.
            values[i] = types[i]->type == FFI_TYPE_STRUCT ? records[i].value.p : &records[i].value;
        }
        if (call_function_pointer(flags, address, values, types, rtype, slot, static_cast<int>(n)) < 0) goto cleanup;
        // Integer results narrower than a full register are widened into the slot's start.
        result = get_result(restype, slot, checker);
    }
cleanup:
    // Runs after the result has been converted, so memory owned by the arguments is still there
    // while get_result reads from it.
    for (Zv_ssize_t i = 0; i < n; ++i) Zv_XDECREF(records[i].keep);
    return result;
}

// Reads the stored copy of the calling thread and not the live errno, which the interpreter's own
// calls may have changed since.
ZvObject* get_errno_func(ZvObject*, ZvObject*) {
    int* space;
    Ref errobj = Ref::steal(get_errobj(&space));
    if (!errobj) return nullptr;
    return ZvLong_FromLong(space[0]);
}

// Stores a new value in the calling thread's copy and returns the one it replaces. The live errno
// is not touched.
ZvObject* set_errno_func(ZvObject*, ZvObject* args) {
    int value;
    if (!ZvArg_ParseTuple(args, "i", &value)) return nullptr;
    int* space;
    Ref errobj = Ref::steal(get_errobj(&space));
    if (!errobj) return nullptr;
    int old = space[0];
    space[0] = value;
    return ZvLong_FromLong(old);
}

}  // namespace nativecall
