// Interpreter and thread states: their records, the process-wide interpreter list with
// each interpreter's thread list, and the current thread state.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>

#include "zelvan.h"

extern "C" {

ZvThreadState* _ZvThreadState_Current = nullptr;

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

ZvThreadState* new_thread_state(ZvInterpreterState* interp) {
    auto* t = static_cast<ZvThreadState*>(std::calloc(1, sizeof(ZvThreadState)));
    if (!t) return nullptr;
    t->interpreter = interp;
    t->thread_id = static_cast<long>(pthread_self());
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

ZvThreadState* ZvThreadState_New(ZvInterpreterState* interp) { return new_thread_state(interp); }
ZvThreadState* _ZvThreadState_Prealloc(ZvInterpreterState* interp) { return new_thread_state(interp); }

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
    unlink_thread_state(t);
}

void ZvThreadState_DeleteCurrent(void) {
    ZvThreadState* t = _ZvThreadState_Current;
    if (!t) Zv_FatalError("ZvThreadState_DeleteCurrent: no current tstate");
    _ZvThreadState_Current = nullptr;
    unlink_thread_state(t);
}

ZvThreadState* ZvThreadState_Get(void) {
    ZvThreadState* t = _ZvThreadState_Current;
    if (!t) Zv_FatalError("ZvThreadState_Get: no current thread");
    return t;
}

ZvThreadState* ZvThreadState_Swap(ZvThreadState* t) {
    ZvThreadState* old = _ZvThreadState_Current;
    _ZvThreadState_Current = t;
    return old;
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
    ZvThreadState* t = _ZvThreadState_Current;
    if (!t) return 0;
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

}  // extern "C"
