// Interpreter and thread states: their records, the process-wide interpreter list with
// each interpreter's thread list, and the current thread state.
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "zelvan.h"
#include "zv_thread.h"

extern "C" {

ZvThreadState* _ZvThreadState_Current = nullptr;
ZvThreadFrameGetter _ZvThreadState_GetFrame = nullptr;

}  // extern "C"

namespace {

ZvInterpreterState* interp_head = nullptr;
// Guards the interpreter list and every thread list; thread creation and deletion can
// run without the global interpreter lock.
pthread_mutex_t head_mutex = PTHREAD_MUTEX_INITIALIZER;

struct HeadLock {
    HeadLock() { pthread_mutex_lock(&head_mutex); }
    ~HeadLock() { pthread_mutex_unlock(&head_mutex); }
    HeadLock(const HeadLock&) = delete;
    HeadLock& operator=(const HeadLock&) = delete;
};

// The GIL-state calls: which thread state belongs to the calling thread, and the
// interpreter in which they create states for foreign threads.
int autoTLSkey = 0;
ZvInterpreterState* autoInterpreterState = nullptr;

ZvFrameInstance* threadstate_getframe(ZvThreadState* t) { return t->frame; }

ZvThreadState* new_thread_state(ZvInterpreterState* interp, bool register_thread) {
    if (!_ZvThreadState_GetFrame) _ZvThreadState_GetFrame = threadstate_getframe;
    auto* t = static_cast<ZvThreadState*>(std::calloc(1, sizeof(ZvThreadState)));
    if (!t) return nullptr;
    t->interpreter = interp;
    t->thread_id = ZvThread_get_thread_ident();
    if (register_thread) _ZvThreadState_Init(t);
    HeadLock lock;
    t->next = interp->threads;
    interp->threads = t;
    return t;
}

void unlink_thread_state(ZvThreadState* t) {
    if (!t) Zv_FatalError("ZvThreadState_Delete: NULL tstate");
    ZvInterpreterState* interp = t->interpreter;
    if (!interp) Zv_FatalError("ZvThreadState_Delete: NULL interp");
    {
        HeadLock lock;
        ZvThreadState** link = &interp->threads;
        ZvThreadState* prev = nullptr;
        for (;;) {
            ZvThreadState* cur = *link;
            if (!cur) Zv_FatalError("ZvThreadState_Delete: invalid tstate");
            if (cur == t) break;
            if (cur == prev) Zv_FatalError("ZvThreadState_Delete: small circular list(!) and tstate not found.");
            if (cur->next == interp->threads)
                Zv_FatalError("ZvThreadState_Delete: circular list(!) and tstate not found.");
            prev = cur;
            link = &cur->next;
        }
        *link = t->next;
    }
    std::free(t);
}

// The guard's stack bound for the calling thread: the lowest address of its stack plus a
// margin wide enough for the frames between two guard points and for raising the error.
// Sanitizer builds have much larger frames.
uintptr_t c_stack_limit_of_this_thread() {
#if defined(__SANITIZE_ADDRESS__)
    constexpr size_t kMargin = 2u << 20;
#else
    constexpr size_t kMargin = 256u << 10;
#endif
    pthread_attr_t attrs;
    if (pthread_getattr_np(pthread_self(), &attrs) != 0) return 0;
    void* low = nullptr;
    size_t size = 0;
    int rc = pthread_attr_getstack(&attrs, &low, &size);
    pthread_attr_destroy(&attrs);
    if (rc != 0 || size == 0) return 0;
    size_t margin = size / 4 < kMargin ? size / 4 : kMargin;
    return reinterpret_cast<uintptr_t>(low) + margin;
}

// The exact bound of the main thread's stack costs a read of the process's memory map,
// about a tenth of a millisecond: its state starts with a bound surely above the exact
// one, and takes the exact one the first time a frame lies below (_Zv_CStackLowExact).
ZvThreadState* provisional_bound_of = nullptr;

uintptr_t provisional_c_stack_limit() {
    // The kernel lets the arguments and environment above take a quarter of the limit (or
    // 128 KiB if that is more): an eighth of it lies surely inside the stack and its margin.
    size_t reach = 1u << 20;
    struct rlimit rl;
    if (getrlimit(RLIMIT_STACK, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY && rl.rlim_cur / 8 < reach)
        reach = static_cast<size_t>(rl.rlim_cur / 8);
    return _Zv_StackPointer() - reach;
}

// Forgets the calling thread's GIL-state registration when it is t.
void forget_registration(ZvThreadState* t) {
    if (autoTLSkey && ZvThread_get_key_value(autoTLSkey) == t) ZvThread_delete_key_value(autoTLSkey);
}

}  // namespace

extern "C" {

ZvInterpreterState* ZvInterpreterState_New(void) {
    auto* interp = static_cast<ZvInterpreterState*>(std::calloc(1, sizeof(ZvInterpreterState)));
    if (!interp) return nullptr;
    interp->dlopen_flags = 2;   // RTLD_NOW
    HeadLock lock;
    interp->next = interp_head;
    interp_head = interp;
    return interp;
}

void ZvInterpreterState_Clear(ZvInterpreterState* interp) {
    {
        HeadLock lock;
        for (ZvThreadState* t = interp->threads; t; t = t->next) ZvThreadState_Clear(t);
    }
    Zv_CLEAR(interp->codec_searchers);
    Zv_CLEAR(interp->codec_cache);
    Zv_CLEAR(interp->codec_error_handlers);
    Zv_CLEAR(interp->modules);
    Zv_CLEAR(interp->module_slots);
    Zv_CLEAR(interp->reloading);
    Zv_CLEAR(interp->sys_dict);
    Zv_CLEAR(interp->builtins);
}

void ZvInterpreterState_Delete(ZvInterpreterState* interp) {
    while (interp->threads) ZvThreadState_Delete(interp->threads);
    {
        HeadLock lock;
        ZvInterpreterState** link = &interp_head;
        while (*link && *link != interp) link = &(*link)->next;
        if (!*link) Zv_FatalError("ZvInterpreterState_Delete: invalid interp");
        if (interp->threads) Zv_FatalError("ZvInterpreterState_Delete: remaining threads");
        *link = interp->next;
    }
    std::free(interp);
}

ZvInterpreterState* ZvInterpreterState_Head(void) { return interp_head; }
ZvInterpreterState* ZvInterpreterState_Next(ZvInterpreterState* interp) { return interp->next; }
ZvThreadState* ZvInterpreterState_ThreadHead(ZvInterpreterState* interp) { return interp->threads; }
ZvThreadState* ZvThreadState_Next(ZvThreadState* t) { return t->next; }

ZvThreadState* ZvThreadState_New(ZvInterpreterState* interp) { return new_thread_state(interp, true); }
ZvThreadState* _ZvThreadState_Prealloc(ZvInterpreterState* interp) { return new_thread_state(interp, false); }

void _ZvThreadState_Init(ZvThreadState* t) { _ZvGILState_NoteThreadState(t); }

void ZvThreadState_Clear(ZvThreadState* t) {
    if (Zv_VerboseFlag && t->frame)
        std::fputs("ZvThreadState_Clear: warning: thread still has a frame\n", stderr);
    Zv_CLEAR(t->frame);
    Zv_CLEAR(t->thread_dict);
    Zv_CLEAR(t->async_error);
    Zv_CLEAR(t->error_type);
    Zv_CLEAR(t->error_value);
    Zv_CLEAR(t->error_traceback);
    Zv_CLEAR(t->handled_type);
    Zv_CLEAR(t->handled_value);
    Zv_CLEAR(t->handled_traceback);
    t->profile_hook = nullptr;
    t->trace_hook = nullptr;
    Zv_CLEAR(t->profile_arg);
    Zv_CLEAR(t->trace_arg);
}

void ZvThreadState_Delete(ZvThreadState* t) {
    if (t && t == _ZvThreadState_Current) Zv_FatalError("ZvThreadState_Delete: tstate is still current");
    if (t == provisional_bound_of) provisional_bound_of = nullptr;
    unlink_thread_state(t);
    forget_registration(t);
}

void ZvThreadState_DeleteCurrent(void) {
    ZvThreadState* t = _ZvThreadState_Current;
    if (!t) Zv_FatalError("ZvThreadState_DeleteCurrent: no current tstate");
    _ZvThreadState_Current = nullptr;
    if (t == provisional_bound_of) provisional_bound_of = nullptr;
    unlink_thread_state(t);
    forget_registration(t);
    ZvEval_ReleaseLock();
}

ZvThreadState* ZvThreadState_Get(void) {
    ZvThreadState* t = _ZvThreadState_Current;
    if (!t) Zv_FatalError("ZvThreadState_Get: no current thread");
    return t;
}

ZvThreadState* ZvThreadState_Swap(ZvThreadState* t) {
    ZvThreadState* old = _ZvThreadState_Current;
    // A state is only made current by the thread it belongs to: the first time, its
    // stack bound is taken from that thread.
    if (t && t->c_stack_limit == 0) {
        if (!provisional_bound_of && syscall(SYS_gettid) == getpid()) {
            provisional_bound_of = t;
            t->c_stack_limit = provisional_c_stack_limit();
        } else {
            t->c_stack_limit = c_stack_limit_of_this_thread();
        }
    }
    _ZvThreadState_Current = t;
    return old;
}


int _Zv_CStackLowExact(ZvThreadState* ts) {
    if (ts != provisional_bound_of) return 1;
    provisional_bound_of = nullptr;
    ts->c_stack_limit = c_stack_limit_of_this_thread();
    return _Zv_StackPointer() < ts->c_stack_limit;
}
int ZvThreadState_IsCurrent(ZvThreadState* t) { return t == _ZvThreadState_Current; }

ZvObject* ZvThreadState_GetDict(void) {
    ZvThreadState* t = _ZvThreadState_Current;
    if (!t) return nullptr;
    if (!t->thread_dict) {
        t->thread_dict = ZvDict_New();
        if (!t->thread_dict) ZvErr_Clear();
    }
    return t->thread_dict;
}

int ZvThreadState_SetAsyncExc(long id, ZvObject* exc) {
    ZvThreadState* t = ZvThreadState_Get();
    ZvObject* old = nullptr;
    int changed = 0;
    {
        HeadLock lock;
        for (ZvThreadState* p = t->interpreter->threads; p; p = p->next) {
            if (p->thread_id != id) continue;
            Zv_XINCREF(exc);
            old = p->async_error;
            p->async_error = exc;
            changed = 1;
            break;
        }
    }
    // Dropping runs arbitrary code, which may come back here: never under the lock.
    Zv_XDECREF(old);
    return changed;
}

ZvObject* _ZvThread_CurrentFrames(void) {
    ZvObject* result = ZvDict_New();
    if (!result) return nullptr;
    HeadLock lock;
    for (ZvInterpreterState* i = interp_head; i; i = i->next) {
        for (ZvThreadState* t = i->threads; t; t = t->next) {
            ZvFrameInstance* frame = t->frame;
            if (!frame) continue;
            ZvObject* id = ZvLong_FromLong(t->thread_id);
            if (!id) {
                Zv_DECREF(result);
                return nullptr;
            }
            int rc = ZvDict_SetItem(result, id, reinterpret_cast<ZvObject*>(frame));
            Zv_DECREF(id);
            if (rc < 0) {
                Zv_DECREF(result);
                return nullptr;
            }
        }
    }
    return result;
}

// ---- Module slots ---------------------------------------------------------------------

ZvObject* ZvState_FindModule(ZvModuleDef* def) {
    Zv_ssize_t index = def->head.index;
    if (index == 0) return nullptr;
    ZvObject* slots = ZvThreadState_Get()->interpreter->module_slots;
    if (!slots || index >= ZvList_GET_SIZE(slots)) return nullptr;
    ZvObject* m = ZvList_GET_ITEM(slots, index);
    return m == Zv_None ? nullptr : m;
}

int _ZvState_AddModule(ZvObject* module, ZvModuleDef* def) {
    if (!def) return -1;
    ZvInterpreterState* interp = ZvThreadState_Get()->interpreter;
    if (!interp->module_slots) {
        interp->module_slots = ZvList_New(0);
        if (!interp->module_slots) return -1;
    }
    while (ZvList_GET_SIZE(interp->module_slots) <= def->head.index)
        if (ZvList_Append(interp->module_slots, Zv_None) < 0) return -1;
    Zv_INCREF(module);
    return ZvList_SetItem(interp->module_slots, def->head.index, module);
}

// ---- GIL-state calls ------------------------------------------------------------------

void _ZvGILState_Init(ZvInterpreterState* interp, ZvThreadState* t) {
    autoTLSkey = ZvThread_create_key();
    autoInterpreterState = interp;
    _ZvGILState_NoteThreadState(t);
}

void _ZvGILState_Fini(void) {
    ZvThread_delete_key(autoTLSkey);
    autoTLSkey = 0;
    autoInterpreterState = nullptr;
}

void _ZvGILState_NoteThreadState(ZvThreadState* t) {
    // Before the key exists (early initialisation) the main thread is noted later.
    if (!autoTLSkey) return;
    // An existing registration of this thread is kept.
    if (ZvThread_set_key_value(autoTLSkey, t) < 0) Zv_FatalError("Couldn't create autoTLSkey mapping");
    t->lock_nesting = 1;
}

ZvThreadState* ZvGILState_GetThisThreadState(void) {
    if (!autoTLSkey) return nullptr;
    return static_cast<ZvThreadState*>(ZvThread_get_key_value(autoTLSkey));
}

ZvGILState_STATE ZvGILState_Ensure(void) {
    if (!autoTLSkey) {
        // No key yet: only the thread that runs the interpreter can be asking.
        if (!_ZvThreadState_Current) Zv_FatalError("Couldn't create thread-state for new thread");
        return ZV_GILSTATE_LOCKED;
    }
    auto* t = static_cast<ZvThreadState*>(ZvThread_get_key_value(autoTLSkey));
    ZvGILState_STATE result;
    if (!t) {
        t = ZvThreadState_New(autoInterpreterState);
        if (!t) Zv_FatalError("Couldn't create thread-state for new thread");
        t->lock_nesting = 0;
        ZvEval_RestoreThread(t);
        result = ZV_GILSTATE_UNLOCKED;
    } else if (t == _ZvThreadState_Current) {
        result = ZV_GILSTATE_LOCKED;
    } else {
        ZvEval_RestoreThread(t);
        result = ZV_GILSTATE_UNLOCKED;
    }
    t->lock_nesting++;
    return result;
}

void ZvGILState_Release(ZvGILState_STATE previous) {
    if (!autoTLSkey) return;   // the keyless case of ZvGILState_Ensure
    auto* t = static_cast<ZvThreadState*>(ZvThread_get_key_value(autoTLSkey));
    if (!t) Zv_FatalError("auto-releasing thread-state, but no thread-state for this thread");
    if (t != _ZvThreadState_Current) Zv_FatalError("This thread state must be current when releasing");
    if (--t->lock_nesting == 0) {
        ZvThreadState_Clear(t);
        ZvThreadState_DeleteCurrent();   // also gives up the global lock
    } else if (previous == ZV_GILSTATE_UNLOCKED) {
        (void)ZvEval_SaveThread();
    }
}

}  // extern "C"
