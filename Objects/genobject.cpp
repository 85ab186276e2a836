// Generators: resuming a suspended frame with next, send and throw; close and the
// finaliser that closes a generator dropped while suspended.
#include <cstddef>

#include "zelvan.h"
#include "opcode.hpp"

namespace {


// Resumes a suspended generator frame and hands back what it yields. Next, send, close and throw
// all end in gen_send_ex, which checks the state, pushes a value or lets a pending exception in,
// runs the frame and drops it once it has finished. Close and throw set their exception before
// that call. The shared state is gi_frame, nulled when the frame ends, and gi_running, which bars
// re-entry. When a generator dies with an unfinished frame, gen_dealloc calls the finaliser, which
// runs gen_close and can bring the object back to life.
inline ZvGenInstance* as_gen(ZvObject* o) { return reinterpret_cast<ZvGenInstance*>(o); }

// A frame has finished once the loop left it without suspending it.
inline bool finished(ZvFrameInstance* f) { return f == nullptr || f->f_saved_top == nullptr; }

// A null arg means a plain next: a normal end is then reported as null with no exception set,
// while a send reports it as StopIteration. With exc nonzero the caller has already set the
// exception that the frame is to raise.
ZvObject* gen_send_ex(ZvGenInstance* gen, ZvObject* arg, int exc) {
    ZvThreadState* ts = _ZvThreadState_GET();
    ZvFrameInstance* f = gen->gi_frame;
    if (gen->gi_running) {
        ZvErr_SetString(ZvExc_ValueError, "generator already executing");
        return nullptr;
    }
    if (finished(f)) {
        // The exception of close or throw stays; a send learns that the end came.
        if (arg && !exc) ZvErr_SetNone(ZvExc_StopIteration);
        return nullptr;
    }
    // An f_lasti of -1 marks a frame that has not run yet: no yield is waiting to receive a value,
    // so None is accepted but not pushed.
    if (f->f_lasti == -1) {
        if (arg && arg != Zv_None) {
            ZvErr_SetString(ZvExc_TypeError, "can't send non-None value to a just-started generator");
            return nullptr;
        }
    } else {
        // The pushed value becomes the result of the yield at which the frame stopped; the stack
        // needs a reference of its own.
        ZvObject* v = arg ? arg : Zv_None;
        Zv_INCREF(v);
        *f->f_saved_top++ = v;
    }
    // A generator returns to whoever resumed it last.
    Zv_XINCREF(ts->frame);
    f->f_back = ts->frame;
    gen->gi_running = 1;
    ZvObject* result = ZvEval_EvalFrameEx(f, exc);
    gen->gi_running = 0;
    // Without this a suspended generator would keep the frame of its last caller alive.
    Zv_CLEAR(f->f_back);
    // None alone is ambiguous: a yield of None leaves f_saved_top set, a return leaves it null,
    // and just the second ends the iteration.
    if (result == Zv_None && f->f_saved_top == nullptr) {
        // The frame returned.
        Zv_DECREF(result);
        result = nullptr;
        if (arg) ZvErr_SetNone(ZvExc_StopIteration);
    }
    if (result == nullptr || f->f_saved_top == nullptr) {
        // The field is nulled before the release, so code run by the release finds a finished
        // generator.
        gen->gi_frame = nullptr;
        Zv_DECREF(f);
    }
    return result;
}

ZvObject* gen_iternext(ZvObject* gen) { return gen_send_ex(as_gen(gen), nullptr, 0); }

ZvObject* gen_send(ZvObject* gen, ZvObject* arg) { return gen_send_ex(as_gen(gen), arg, 0); }

// Raises GeneratorExit in the frame and reads the outcome: a yielded value is an error,
// GeneratorExit or StopIteration coming back counts as a normal end, and another exception passes
// to the caller. For a finished generator gen_send_ex leaves the GeneratorExit set, so the same
// test clears it and close returns None.
ZvObject* gen_close(ZvObject* self, ZvObject*) {
    ZvErr_SetNone(ZvExc_GeneratorExit);
    ZvObject* v = gen_send_ex(as_gen(self), Zv_None, 1);
    if (v != nullptr) {
        Zv_DECREF(v);
        ZvErr_SetString(ZvExc_RuntimeError, "generator ignored GeneratorExit");
        return nullptr;
    }
    if (ZvErr_ExceptionMatches(ZvExc_StopIteration) || ZvErr_ExceptionMatches(ZvExc_GeneratorExit)) {
        ZvErr_Clear();
        Zv_RETURN_NONE;
    }
    return nullptr;
}

ZvObject* gen_throw(ZvObject* self, ZvObject* args) {
    ZvObject* typ;
    ZvObject* val = nullptr;
    ZvObject* tb = nullptr;
    if (!ZvArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return nullptr;
    if (tb == Zv_None) tb = nullptr;
    if (tb != nullptr && Zv_TYPE(tb) != &ZvTraceBack_Type) {
        ZvErr_SetString(ZvExc_TypeError, "throw() third argument must be a traceback object");
        return nullptr;
    }
    // The argument tuple merely lends these three. They need references of their own, because
    // normalising may replace them and ZvErr_Restore takes them over; failed_throw gives them
    // back.
    Zv_INCREF(typ);
    Zv_XINCREF(val);
    Zv_XINCREF(tb);
    if (ZvType_Check(typ) &&
        ZvType_FastSubclass(reinterpret_cast<ZvTypeInstance*>(typ), ZV_TYPE_BASE_EXCEPTION_SUBCLASS)) {
        ZvErr_NormalizeException(&typ, &val, &tb);
    } else if (ZvType_FastSubclass(Zv_TYPE(typ), ZV_TYPE_BASE_EXCEPTION_SUBCLASS)) {
        if (val != nullptr && val != Zv_None) {
            ZvErr_SetString(ZvExc_TypeError, "instance exception may not have a separate value");
            goto failed_throw;
        }
        Zv_XDECREF(val);
        // The reference in typ moves to val, and the class that takes its place needs a new one.
        val = typ;
        typ = reinterpret_cast<ZvObject*>(Zv_TYPE(typ));
        Zv_INCREF(typ);
    } else {
        ZvErr_Format(ZvExc_TypeError,
                     "exceptions must be classes or instances deriving from BaseException, not %s",
                     Zv_TYPE(typ)->tp_name);
        goto failed_throw;
    }
    ZvErr_Restore(typ, val, tb);
    return gen_send_ex(as_gen(self), Zv_None, 1);
failed_throw:
    Zv_DECREF(typ);
    Zv_XDECREF(val);
    Zv_XDECREF(tb);
    return nullptr;
}

// Closes a generator that dies while suspended; the count is borrowed back for the
// duration, and a new reference stored meanwhile keeps the object alive.
void gen_del(ZvObject* self) {
    ZvGenInstance* gen = as_gen(self);
    if (finished(gen->gi_frame)) return;
    // The count is 0 on entry. At 1, references taken and dropped during the close cannot bring it
    // back to 0 and start a second deallocation.
    Zv_REFCNT(self) = 1;
    ZvObject *t, *v, *tb;
    // The close sets and clears exceptions of its own, so one already pending is put aside and
    // restored afterwards.
    ZvErr_Fetch(&t, &v, &tb);
    ZvObject* res = gen_close(self, nullptr);
    if (res == nullptr)
        ZvErr_WriteUnraisable(self);
    else
        Zv_DECREF(res);
    ZvErr_Restore(t, v, tb);
    // The close above dropped the temporary count to 0 only if nothing took a reference.
    --Zv_REFCNT(self);
}

void gen_dealloc(ZvObject* self) {
    ZvGenInstance* gen = as_gen(self);
    ZvObject_GC_UnTrack(self);
    if (gen->gi_weak_refs != nullptr) ZvObject_ClearWeakRefs(self);
    // The finaliser can run code and may keep the object, so it has to be tracked again by then;
    // it is untracked for good once its death is certain.
    _ZvObject_GC_TRACK(self);
    if (!finished(gen->gi_frame)) {
        Zv_TYPE(self)->tp_del(self);
        if (Zv_REFCNT(self) > 0) return;  // resurrected
    }
    _ZvObject_GC_UNTRACK(self);
    Zv_CLEAR(gen->gi_frame);
    Zv_CLEAR(gen->gi_code);
    ZvObject_GC_Del(self);
}

int gen_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_gen(self)->gi_frame);
    Zv_VISIT(as_gen(self)->gi_code);
    return 0;
}

ZvObject* gen_repr(ZvObject* self) {
    ZvObject* name = reinterpret_cast<ZvCodeInstance*>(as_gen(self)->gi_code)->co_name;
    return ZvUnicode_FromFormat("<generator object %S at %p>", name, static_cast<void*>(self));
}

ZvObject* gen_get_name(ZvObject* self, void*) {
    ZvObject* name = reinterpret_cast<ZvCodeInstance*>(as_gen(self)->gi_code)->co_name;
    Zv_INCREF(name);
    return name;
}

ZvMemberEntry gen_members[] = {
    {"gi_frame", ZV_MEMBER_OBJECT, offsetof(ZvGenInstance, gi_frame), ZV_MEMBER_READONLY, nullptr},
    {"gi_running", ZV_MEMBER_INT, offsetof(ZvGenInstance, gi_running), ZV_MEMBER_READONLY, nullptr},
    {"gi_code", ZV_MEMBER_OBJECT, offsetof(ZvGenInstance, gi_code), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

ZvGetSetEntry gen_getsets[] = {
    {"__name__", gen_get_name, nullptr, "Return the name of the generator's associated code object.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ZvMethodEntry gen_methods[] = {
    {"send", gen_send, METH_ONE_ARG,
     "send(arg) -> send 'arg' into generator,\nreturn next yielded value or raise StopIteration."},
    {"throw", gen_throw, METH_POSITIONAL,
     "throw(typ[,val[,tb]]) -> raise exception in generator,\nreturn next yielded value or raise StopIteration."},
    {"close", gen_close, METH_NO_ARGS, "close(arg) -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

extern "C" {

ZvTypeInstance ZvGen_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "generator",
    .tp_basicsize = sizeof(ZvGenInstance),
    .tp_destroy = gen_dealloc,
    .tp_repr = gen_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_visit_refs = gen_traverse,
    .tp_weakrefoffset = offsetof(ZvGenInstance, gi_weak_refs),
    .tp_iter = ZvObject_SelfIter,
    .tp_next = gen_iternext,
    .tp_method_entries = gen_methods,
    .tp_member_entries = gen_members,
    .tp_getset_entries = gen_getsets,
    .tp_del = gen_del,
};

// Takes over the caller's reference to f, on failure too. The code object gets a separate
// reference, so repr and __name__ still work after the frame is gone.
ZvObject* ZvGen_New(ZvFrameInstance* f) {
    auto* gen = ZvObject_GC_New(ZvGenInstance, &ZvGen_Type);
    if (gen == nullptr) {
        Zv_DECREF(f);
        return nullptr;
    }
    gen->gi_frame = f;
    Zv_INCREF(f->f_code);
    gen->gi_code = reinterpret_cast<ZvObject*>(f->f_code);
    gen->gi_running = 0;
    gen->gi_weak_refs = nullptr;
    _ZvObject_GC_TRACK(gen);
    return reinterpret_cast<ZvObject*>(gen);
}

int ZvGen_NeedsFinalizing(ZvObject* op) {
    ZvFrameInstance* f = as_gen(op)->gi_frame;
    if (finished(f)) return 0;
    // One open block that is not a loop is enough for 1. A frame suspended with just loops open
    // gives 0, as does a finished one.
    for (int i = f->f_block_count; --i >= 0;) {
        if (f->f_blocks[i].kind != zv::BEGIN_LOOP_BLOCK) return 1;
    }
    return 0;
}

}  // extern "C"
