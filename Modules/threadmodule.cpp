// The _thread module: starting threads, lock objects and thread-local attribute holders.
#include <cstddef>
#include <cstdio>

#include "zelvan.h"

namespace {

// Null until ZvInit__thread creates it, and then kept for the life of the process. Lock release,
// lock allocation, thread start and get_ident raise it.
ZvObject* ThreadError = nullptr;

// ---- Lock objects ---------------------------------------------------------------------

struct ZvLockInstance {
    ZV_OBJECT_HEAD
    ZvThreadLock lock_lock;
};

extern ZvTypeInstance Locktype;

ZvLockInstance* as_lock(ZvObject* o) { return reinterpret_cast<ZvLockInstance*>(o); }

void lock_dealloc(ZvObject* self) {
    ZvLockInstance* l = as_lock(self);
    // The handle is null when new_lock failed to allocate it and dropped the half-made object, so
    // there is nothing to unlock or free then.
    if (l->lock_lock) {
        // Unlock it first, so the semaphore is destroyed in its free state.
        ZvThread_acquire_lock(l->lock_lock, 0);
        // Whether the try above took the lock or found it taken, the lock is held at this point,
        // so one release is right in both cases.
        ZvThread_release_lock(l->lock_lock);
        ZvThread_free_lock(l->lock_lock);
    }
    ZvObject_Free(self);
}

ZvObject* lock_acquire(ZvObject* self, ZvObject* args) {
    // Without an argument the call waits. acquire(0) tries once and reports the outcome as False
    // or True.
    int wait = 1;
    if (!ZvArg_ParseTuple(args, "|i:acquire", &wait)) return nullptr;
    // The global lock is given up while waiting. Otherwise the thread that holds this lock could
    // not run Python code to release it, and both would be stuck. No Python object may be created
    // or changed until ZvEval_RestoreThread returns.
    ZvThreadState* saved = ZvEval_SaveThread();
    int got = ZvThread_acquire_lock(as_lock(self)->lock_lock, wait);
    ZvEval_RestoreThread(saved);
    return ZvBool_FromLong(got);
}

ZvObject* lock_release(ZvObject* self, ZvObject*) {
    ZvThreadLock lock = as_lock(self)->lock_lock;
    // Taking it without waiting tells whether it was locked; either way it ends unlocked.
    if (ZvThread_acquire_lock(lock, 0)) {
        // The try succeeded, so the lock was free. It is put back as it was before the error is
        // raised.
        ZvThread_release_lock(lock);
        ZvErr_SetString(ThreadError, "release unlocked lock");
        return nullptr;
    }
    ZvThread_release_lock(lock);
    Zv_INCREF(Zv_None);
    return Zv_None;
}

ZvObject* lock_locked(ZvObject* self, ZvObject*) {
    ZvThreadLock lock = as_lock(self)->lock_lock;
    // The state is found by trying to take the lock: success means it was free, and it is released
    // again at once. The answer is a snapshot, as another thread may change the state right after
    // the call.
    if (ZvThread_acquire_lock(lock, 0)) {
        ZvThread_release_lock(lock);
        return ZvBool_FromLong(0);
    }
    return ZvBool_FromLong(1);
}

const char kAcquireDoc[] =
    "acquire([wait]) -> None or bool\n(acquire_lock() is an obsolete synonym)\n\n"
    "Lock the lock.  Without argument, this blocks if the lock is already\n"
    "locked (even by the same thread), waiting for another thread to release\n"
    "the lock, and return None once the lock is acquired.\n"
    "With an argument, this will only block if the argument is true,\n"
    "and the return value reflects whether the lock is acquired.\n"
    "The blocking operation is not interruptible.";
const char kReleaseDoc[] =
    "release()\n(release_lock() is an obsolete synonym)\n\n"
    "Release the lock, allowing another thread that is blocked waiting for\n"
    "the lock to acquire the lock.  The lock must be in the locked state,\n"
    "but it needn't be locked by the same thread that unlocks it.";
const char kLockedDoc[] =
    "locked() -> bool\n(locked_lock() is an obsolete synonym)\n\n"
    "Return whether the lock is in the locked state.";

// __enter__ shares lock_acquire, so a with statement, which passes no arguments, waits for the
// lock. __exit__ is called with three exception arguments, which is why release is METH_POSITIONAL
// and ignores what it gets. Its None result lets an exception from the with body carry on.
ZvMethodEntry lock_methods[] = {
    {"acquire_lock", lock_acquire, METH_POSITIONAL, kAcquireDoc},
    {"acquire", lock_acquire, METH_POSITIONAL, kAcquireDoc},
    {"release_lock", lock_release, METH_POSITIONAL, kReleaseDoc},
    {"release", lock_release, METH_POSITIONAL, kReleaseDoc},
    {"locked_lock", lock_locked, METH_NO_ARGS, kLockedDoc},
    {"locked", lock_locked, METH_NO_ARGS, kLockedDoc},
    {"__enter__", lock_acquire, METH_POSITIONAL, kAcquireDoc},
    {"__exit__", lock_release, METH_POSITIONAL, kReleaseDoc},
    {nullptr, nullptr, 0, nullptr},
};

// tp_new is left unset here; locks are made by new_lock, which also fills in the handle that the
// methods use without a null check.
ZvTypeInstance Locktype = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_thread.lock",
    .tp_basicsize = sizeof(ZvLockInstance),
    .tp_destroy = lock_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = lock_methods,
};

ZvObject* new_lock() {
    auto* self = reinterpret_cast<ZvLockInstance*>(_ZvObject_New(&Locktype));
    if (!self) return nullptr;
    self->lock_lock = ZvThread_allocate_lock();
    if (!self->lock_lock) {
        // lock_lock already holds null here, so lock_dealloc skips the unlock steps and just frees
        // the memory.
        Zv_DECREF(self);
        ZvErr_SetString(ThreadError, "can't allocate lock");
        return nullptr;
    }
    return reinterpret_cast<ZvObject*>(self);
}

// ---- Thread-local data ------------------------------------------------------------------

struct ZvLocalInstance {
    ZV_OBJECT_HEAD
    ZvObject* key;    // "thread.local.<address>": this object's entry in each per-thread dict
    // Owned references, kept as long as the object because any thread may be the next to touch it
    // for the first time. Either may be null.
    ZvObject* args;   // the constructor's arguments, for __init__ in each new thread
    ZvObject* kw;
    // An owned reference that is swapped whenever a different thread uses the object.
    // tp_dictoffset points at this field, so the generic attribute functions read and write
    // whichever dict is here at that moment.
    ZvObject* dict;   // the dict of the thread that touched the object last
};

// Declared ahead of its definition because local_getattro compares an object's type with it.
extern ZvTypeInstance localtype;

ZvLocalInstance* as_local(ZvObject* o) { return reinterpret_cast<ZvLocalInstance*>(o); }

// Tells whether a subclass supplies its own __init__, by comparing the slot with the one of the
// base object type. It decides both whether constructor arguments are accepted and whether
// __init__ runs again in each new thread.
bool has_own_init(ZvTypeInstance* type) { return type->tp_init != ZvBaseObject_Type.tp_init; }

ZvObject* local_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kw) {
    if (!has_own_init(type)) {
        // An empty tuple or dict counts as no arguments. With no __init__ to receive them,
        // _local() passes and _local(1) raises TypeError.
        bool any = (args && ZvObject_IsTrue(args)) || (kw && ZvObject_IsTrue(kw));
        if (any) {
            ZvErr_SetString(ZvExc_TypeError, "Initialization arguments are not supported");
            return nullptr;
        }
    }
    ZvObject* obj = type->tp_allocate(type, 0);
    if (!obj) return nullptr;
    ZvLocalInstance* self = as_local(obj);
    Zv_XINCREF(args);
    self->args = args;
    Zv_XINCREF(kw);
    self->kw = kw;
    // args, kw and dict are all set before the first jump to err, so local_dealloc finds either
    // null or an owned reference in each field.
    self->dict = nullptr;
    // The address makes the key unique among live objects. It can be reused once this object is
    // gone, which is why local_dealloc removes the key from the thread dicts.
    self->key = ZvUnicode_FromFormat("thread.local.%p", static_cast<void*>(self));
    if (!self->key) goto err;
    self->dict = ZvDict_New();
    if (!self->dict) goto err;
    {
        // The inner block keeps tdict out of the way of the earlier jumps to err, as C++ does not
        // let a goto skip an initialised variable that is still in scope at the label.
        ZvObject* tdict = ZvThreadState_GetDict();
        if (!tdict) {
            ZvErr_SetString(ZvExc_SystemError, "Couldn't get thread-state dictionary");
            goto err;
        }
        // Registers the creating thread's dict now. The normal constructor call runs __init__ for
        // this thread, and local_dict_for_thread, finding the entry, does not run it a second
        // time.
        if (ZvDict_SetItem(tdict, self->key, self->dict) < 0) goto err;
    }
    return obj;
err:
    Zv_DECREF(obj);
    return nullptr;
}

// key is not visited: it is a plain string and can't be part of a reference cycle.
int local_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    ZvLocalInstance* self = as_local(o);
    Zv_VISIT(self->args);
    Zv_VISIT(self->kw);
    Zv_VISIT(self->dict);
    return 0;
}

// Leaves key in place, since local_dealloc needs it to find the entries in the thread dicts.
// Zv_CLEAR sets each field to null, so a second call does no harm.
int local_clear(ZvObject* o) {
    ZvLocalInstance* self = as_local(o);
    Zv_CLEAR(self->args);
    Zv_CLEAR(self->kw);
    Zv_CLEAR(self->dict);
    return 0;
}

void local_dealloc(ZvObject* o) {
    ZvLocalInstance* self = as_local(o);
    ZvThreadState* current = _ZvThreadState_Current;
    // key is null if local_new failed while making it, and without a current thread state there is
    // no interpreter to reach the thread list through.
    if (self->key && current) {
        // Each thread that used the object holds a dict for it under the same key. Left behind,
        // such an entry would keep its values alive, and a later object at the same address would
        // take it for its own.
        for (ZvThreadState* t = current->interpreter->threads; t; t = t->next) {
            if (t->thread_dict && ZvDict_GetItem(t->thread_dict, self->key) &&
                ZvDict_DelItem(t->thread_dict, self->key) < 0)
                ZvErr_Clear();
        }
    }
    Zv_CLEAR(self->key);
    local_clear(o);
    Zv_TYPE(o)->tp_free(o);
}

// The calling thread's dict of self, made (and __init__ run) on its first use in a
// thread; borrowed, or NULL with an exception.
ZvObject* local_dict_for_thread(ZvLocalInstance* self) {
    ZvObject* tdict = ZvThreadState_GetDict();
    if (!tdict) {
        ZvErr_SetString(ZvExc_SystemError, "Couldn't get thread-state dictionary");
        return nullptr;
    }
    // Take an object made in thread A. When B first reads an attribute, B's thread dict has no
    // entry, so a new dict is stored, put in self->dict and filled by __init__. When A comes back,
    // its entry is found but differs from self->dict, so the branch at the end swaps A's dict in
    // again.
    ZvObject* ldict = ZvDict_GetItem(tdict, self->key);
    if (!ldict) {
        ldict = ZvDict_New();
        if (!ldict) return nullptr;
        // The entry is stored before __init__ runs. Attribute assignments inside __init__ come
        // back to this function, find the entry and go on, instead of starting another __init__.
        int rc = ZvDict_SetItem(tdict, self->key, ldict);
        Zv_DECREF(ldict);   // the per-thread dict keeps it
        if (rc < 0) return nullptr;
        // This second reference belongs to self->dict; the one in the thread dict is what keeps
        // the returned borrowed pointer valid.
        Zv_INCREF(ldict);
        {
            // The new dict is in place before the old one is released, because that release can
            // run destructors that may look at this object again.
            ZvObject* old = self->dict;
            self->dict = ldict;
            Zv_XDECREF(old);
        }
        ZvTypeInstance* type = Zv_TYPE(self);
        if (has_own_init(type)) {
            ZvObject* args = self->args;
            ZvObject* empty = nullptr;
            // tp_init expects a tuple, so an empty one stands in when no arguments were stored. If
            // even that can't be made, it counts as a failed __init__.
            if (!args) args = empty = ZvTuple_New(0);
            int failed = !args || type->tp_init(reinterpret_cast<ZvObject*>(self), args, self->kw) < 0;
            Zv_XDECREF(empty);
            if (failed) {
                // The next access in this thread tries again.
                ZvObject *t, *v, *tb;
                // The exception from __init__ is set aside while the entry is removed, so that the
                // removal, or clearing its error, can't replace the one the caller should see.
                ZvErr_Fetch(&t, &v, &tb);
                if (ZvDict_DelItem(tdict, self->key) < 0) ZvErr_Clear();
                ZvErr_Restore(t, v, tb);
                return nullptr;
            }
        }
    } else if (self->dict != ldict) {
        // The thread already has its dict, so no __init__ is due; self->dict just has to own a
        // reference to it before the old one is let go.
        Zv_INCREF(ldict);
        {
            ZvObject* old = self->dict;
            self->dict = ldict;
            Zv_XDECREF(old);
        }
    }
    return ldict;
}

ZvObject* local_getattro(ZvObject* o, ZvObject* name) {
    ZvObject* ldict = local_dict_for_thread(as_local(o));
    if (!ldict) return nullptr;
    // A subclass may define properties and other descriptors, so it gets the full generic lookup.
    // That lookup reads self->dict, which the call above has just switched to this thread's dict.
    if (Zv_TYPE(o) != &localtype) return ZvObject_GenericGetAttr(o, name);
    // The exact type: the thread's dict before the type's attributes.
    ZvObject* value = ZvDict_GetItem(ldict, name);
    if (value) {
        // ZvDict_GetItem lends its result, while this function must return a reference of its own.
        Zv_INCREF(value);
        return value;
    }
    return ZvObject_GenericGetAttr(o, name);
}

int local_setattro(ZvObject* o, ZvObject* name, ZvObject* value) {
    // Called for its side effect: it points self->dict at this thread's dict, which is where
    // ZvObject_GenericSetAttr then stores the value. Without it the value could land in another
    // thread's dict.
    if (!local_dict_for_thread(as_local(o))) return -1;
    return ZvObject_GenericSetAttr(o, name, value);
}

ZvObject* local_getdict(ZvObject* o, void*) {
    ZvLocalInstance* self = as_local(o);
    // Attribute access comes through local_getattro, which has already switched dict to the
    // calling thread's. The field is null after local_clear.
    if (!self->dict) {
        ZvErr_SetString(ZvExc_AttributeError, "__dict__");
        return nullptr;
    }
    Zv_INCREF(self->dict);
    return self->dict;
}

// The entry has no setter, so __dict__ can't be replaced from Python code, though the dict it
// returns can be changed.
ZvGetSetEntry local_getset[] = {
    {"__dict__", local_getdict, nullptr, "Local-data dictionary", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ZvTypeInstance localtype = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_thread._local",
    .tp_basicsize = sizeof(ZvLocalInstance),
    .tp_destroy = local_dealloc,
    .tp_getattr_obj = local_getattro,
    .tp_setattr_obj = local_setattro,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "Thread-local data",
    .tp_visit_refs = local_traverse,
    .tp_clear_refs = local_clear,
    .tp_getset_entries = local_getset,
    .tp_dictoffset = offsetof(ZvLocalInstance, dict),
    .tp_new = local_new,
};

// ---- Threads ----------------------------------------------------------------------------

struct ZvThreadBootState {
    // Filled by the starting thread and handed over whole. It owns references to func, args and,
    // if given, keyw. t_bootstrap frees it, or thread_start_new_thread does when no thread could
    // be started.
    ZvInterpreterState* interp;
    ZvObject* func;
    ZvObject* args;
    ZvObject* keyw;
    ZvThreadState* tstate;
};

void t_bootstrap(void* raw) {
    auto* boot = static_cast<ZvThreadBootState*>(raw);
    ZvThreadState* tstate = boot->tstate;
    // The state was allocated by the starting thread, but the ident is known only once the new
    // thread runs, so it is filled in here.
    tstate->thread_id = ZvThread_get_thread_ident();
    _ZvThreadState_Init(tstate);
    // From here the thread holds the global lock. No Python object may be touched before this
    // line, not even the references in boot.
    ZvEval_AcquireThread(tstate);
    ZvObject* res = ZvEval_CallObjectWithKeywords(boot->func, boot->args, boot->keyw);
    if (!res) {
        // SystemExit is the normal way to leave a thread early, as thread_exit_thread does, so it
        // ends this one without a message.
        if (ZvErr_ExceptionMatches(ZvExc_SystemExit)) {
            ZvErr_Clear();
        } else {
            ZvSys_WriteStderr("Unhandled exception in thread started by ");
            ZvObject* file = ZvSys_GetObject("stderr");
            // sys.stderr may be missing or None; the function is then printed to the C stream
            // instead.
            if (file && file != Zv_None)
                ZvFile_WriteObject(boot->func, file, 0);
            else
                ZvObject_Print(boot->func, stderr, 0);
            ZvSys_WriteStderr("\n");
            ZvErr_PrintEx(0);
        }
    } else {
        Zv_DECREF(res);
    }
    // The references are dropped while the global lock is held and the thread state is still
    // usable, since destructors may run Python code here.
    Zv_DECREF(boot->func);
    Zv_DECREF(boot->args);
    Zv_XDECREF(boot->keyw);
    ZvMem_Free(boot);
    // Clearing releases the objects the state holds, including its thread dict with the _local
    // dicts in it, so it too has to come before the lock is given up.
    ZvThreadState_Clear(tstate);
    ZvThreadState_DeleteCurrent();   // gives the global lock back
    ZvThread_exit_thread();
}

ZvObject* thread_start_new_thread(ZvObject*, ZvObject* fargs) {
    ZvObject *func, *args, *keyw = nullptr;
    if (!ZvArg_UnpackTuple(fargs, "start_new_thread", 2, 3, &func, &args, &keyw)) return nullptr;
    if (!ZvCallable_Check(func)) {
        ZvErr_SetString(ZvExc_TypeError, "first arg must be callable");
        return nullptr;
    }
    if (!ZvTuple_Check(args)) {
        ZvErr_SetString(ZvExc_TypeError, "2nd arg must be a tuple");
        return nullptr;
    }
    if (keyw && !ZvDict_Check(keyw)) {
        ZvErr_SetString(ZvExc_TypeError, "optional 3rd arg must be a dictionary");
        return nullptr;
    }
    // The struct and the thread state are both allocated before any reference is taken, so the
    // early exits have no counts to undo. Allocating here also lets a memory failure reach the
    // caller as an exception.
    auto* boot = static_cast<ZvThreadBootState*>(ZvMem_Malloc(sizeof(ZvThreadBootState)));
    if (!boot) return ZvErr_NoMemory();
    boot->interp = ZvThreadState_Get()->interpreter;
    boot->func = func;
    boot->args = args;
    boot->keyw = keyw;
    boot->tstate = _ZvThreadState_Prealloc(boot->interp);
    if (!boot->tstate) {
        ZvMem_Free(boot);
        return ZvErr_NoMemory();
    }
    // The caller's argument tuple may be gone by the time the new thread runs, so boot needs
    // references of its own.
    Zv_INCREF(func);
    Zv_INCREF(args);
    Zv_XINCREF(keyw);
    ZvEval_InitThreads();   // the new thread must find the global lock
    // On success boot belongs to the new thread, which may free it as soon as it gets to run. The
    // code below may use boot again only when -1 came back.
    long ident = ZvThread_start_new_thread(t_bootstrap, boot);
    if (ident == -1) {
        ZvErr_SetString(ThreadError, "can't start new thread");
        Zv_DECREF(func);
        Zv_DECREF(args);
        Zv_XDECREF(keyw);
        // The thread never ran, so its prepared state is cleared and deleted here, before boot,
        // which holds the pointer to it, is freed.
        ZvThreadState_Clear(boot->tstate);
        ZvThreadState_Delete(boot->tstate);
        ZvMem_Free(boot);
        return nullptr;
    }
    return ZvLong_FromLong(ident);
}

ZvObject* thread_exit_thread(ZvObject*, ZvObject*) {
    // Ends the thread by raising an exception rather than stopping it at once, so finally blocks
    // run and code that catches SystemExit can keep the thread going.
    ZvErr_SetNone(ZvExc_SystemExit);
    return nullptr;
}

ZvObject* thread_interrupt_main(ZvObject*, ZvObject*) {
    ZvErr_SetInterrupt();
    Zv_INCREF(Zv_None);
    return Zv_None;
}

ZvObject* thread_allocate_lock(ZvObject*, ZvObject*) { return new_lock(); }

ZvObject* thread_get_ident(ZvObject*, ZvObject*) {
    long ident = ZvThread_get_thread_ident();
    if (ident == -1) {
        ZvErr_SetString(ThreadError, "no current thread ident");
        return nullptr;
    }
    return ZvLong_FromLong(ident);
}

ZvObject* thread_stack_size(ZvObject*, ZvObject* args) {
    // A call without an argument is handled like stack_size(0): it also passes 0 to the setter and
    // so is not a plain query.
    Zv_ssize_t new_size = 0;
    if (!ZvArg_ParseTuple(args, "|n:stack_size", &new_size)) return nullptr;
    if (new_size < 0) {
        ZvErr_SetString(ZvExc_ValueError, "size must be 0 or a positive value");
        return nullptr;
    }
    // Read before the change, because the result is the previous size. Once stack_size(65536) has
    // taken effect, a following stack_size() returns 65536.
    size_t old_size = ZvThread_get_stacksize();
    if (ZvThread_set_stacksize(static_cast<size_t>(new_size)) == -1) {
        ZvErr_Format(ZvExc_ValueError, "size not valid: %zd bytes", new_size);
        return nullptr;
    }
    return ZvLong_FromSsize_t(static_cast<Zv_ssize_t>(old_size));
}

const char kStartDoc[] =
    "start_new_thread(function, args[, kwargs])\n(start_new() is an obsolete synonym)\n\n"
    "Start a new thread and return its identifier.  The thread will call the\n"
    "function with positional arguments from the tuple args and keyword arguments\n"
    "taken from the optional dictionary kwargs.  The thread exits when the\n"
    "function returns; the return value is ignored.  The thread will also exit\n"
    "when the function raises an unhandled exception; a stack trace will be\n"
    "printed unless the exception is SystemExit.\n";
const char kAllocateDoc[] =
    "allocate_lock() -> lock object\n(allocate() is an obsolete synonym)\n\n"
    "Create a new lock object.  See LockType.__doc__ for information about locks.";
const char kExitDoc[] =
    "exit()\n(exit_thread() is an obsolete synonym)\n\n"
    "This is synonymous to ``raise SystemExit''.  It will cause the current\n"
    "thread to exit silently unless the exception is caught.";

ZvMethodEntry thread_methods[] = {
    {"start_new_thread", thread_start_new_thread, METH_POSITIONAL, kStartDoc},
    {"start_new", thread_start_new_thread, METH_POSITIONAL, kStartDoc},
    {"allocate_lock", thread_allocate_lock, METH_NO_ARGS, kAllocateDoc},
    {"allocate", thread_allocate_lock, METH_NO_ARGS, kAllocateDoc},
    {"exit_thread", thread_exit_thread, METH_NO_ARGS, kExitDoc},
    {"exit", thread_exit_thread, METH_NO_ARGS, kExitDoc},
    {"interrupt_main", thread_interrupt_main, METH_NO_ARGS,
     "interrupt_main()\n\nRaise a KeyboardInterrupt in the main thread.\n"
     "A subthread can use this function to interrupt the main thread."},
    {"get_ident", thread_get_ident, METH_NO_ARGS,
     "get_ident() -> integer\n\nReturn a non-zero integer that uniquely identifies the current thread\n"
     "amongst other threads that exist simultaneously.\n"
     "This may be used to identify per-thread resources.\n"
     "Even though on some platforms threads identities may appear to be\n"
     "allocated consecutive numbers starting at 1, this behavior should not\n"
     "be relied upon, and the number should be seen purely as a magic cookie.\n"
     "A thread's identity may be reused for another thread after it exits."},
    {"stack_size", thread_stack_size, METH_POSITIONAL,
     "stack_size([size]) -> size\n\nReturn the thread stack size used when creating new threads.  The\n"
     "optional size argument specifies the stack size (in bytes) to be used\n"
     "for subsequently created threads, and must be 0 (use platform or\n"
     "configured default) or a positive integer value of at least 32,768 (32k).\n"
     "If changing the thread stack size is unsupported, a ThreadError\n"
     "exception is raised.  If the specified size is invalid, a ValueError\n"
     "exception is raised, and the stack size is unmodified.  32k bytes\n"
     " currently the minimum supported stack size value to guarantee\n"
     "sufficient stack space for the interpreter itself.\n\n"
     "Note that some platforms may have particular restrictions on values for\n"
     "the stack size, such as requiring a minimum stack size larger than 32kB or\n"
     "requiring allocation in multiples of the system memory page size\n"
     "- platform documentation should be referred to for more information\n"
     "(4kB pages are common; using multiples of 4096 for the stack size is\n"
     "the suggested approach in the absence of more specific information)."},
    {nullptr, nullptr, 0, nullptr},
};

const char kLockTypeDoc[] =
    "A lock object is a synchronization primitive.  To create a lock,\n"
    "call the allocate_lock() function.  Methods are:\n\n"
    "acquire() -- lock the lock, possibly blocking until it can be obtained\n"
    "release() -- unlock of the lock\n"
    "locked() -- test whether the lock is currently locked\n\n"
    "A lock is not owned by the thread that locked it; another thread may\n"
    "unlock it.  A thread attempting to lock a lock that it has already locked\n"
    "will block until another thread unlocks it.  Deadlocks may ensue.";

// The size of -1 means the module keeps its state in globals, here ThreadError and the two static
// types, and not in memory of its own.
ZvModuleDef thread_module = {
    ZvModuleDefHead_INIT,
    "_thread",
    "This module provides primitive operations to write multi-threaded programs.\n"
    "The 'threading' module provides a more convenient interface.",
    -1,
    thread_methods,
    nullptr, nullptr, nullptr, nullptr,
};

}  // namespace

extern "C" ZvObject* ZvInit__thread(void) {
    // Both types must be ready before an instance is made or the type is put in the module, as
    // this step fills in the inherited slots.
    if (ZvType_Ready(&localtype) < 0) return nullptr;
    if (ZvType_Ready(&Locktype) < 0) return nullptr;
    ZvObject* m = ZvModule_Create2(&thread_module, ZV_API_VERSION);
    if (!m) return nullptr;
    ZvObject* d = ZvModule_GetDict(m);
    // A repeated initialisation reuses the exception class, so an except clause that names the
    // earlier one still matches.
    if (!ThreadError) ThreadError = ZvErr_NewException("_thread.error", nullptr, nullptr);
    if (!ThreadError || ZvDict_SetItemString(d, "error", ThreadError) < 0) {
        Zv_DECREF(m);
        return nullptr;
    }
    Locktype.tp_doc = kLockTypeDoc;
    Zv_INCREF(&Locktype);
    ZvDict_SetItemString(d, "LockType", reinterpret_cast<ZvObject*>(&Locktype));
    // The dict takes its own reference, so the one added above is given back.
    Zv_DECREF(&Locktype);
    // ZvModule_AddObject takes over this reference when it succeeds. On failure it is still ours,
    // hence the extra release in that branch.
    Zv_INCREF(&localtype);
    if (ZvModule_AddObject(m, "_local", reinterpret_cast<ZvObject*>(&localtype)) < 0) {
        Zv_DECREF(&localtype);
        Zv_DECREF(m);
        return nullptr;
    }
    ZvThread_init_thread();
    return m;
}
