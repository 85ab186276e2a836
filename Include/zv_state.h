/* Interpreter and thread states. The running thread's state is the one that
 * _ZvThreadState_Current points to while that thread holds the global interpreter lock;
 * the error indicator and the recursion guard live in it. */
#ifndef ZV_STATE_H
#define ZV_STATE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef struct ZvInterpreterState ZvInterpreterState;
typedef struct ZvThreadState ZvThreadState;
struct ZvFrameInstance;

/* Native trace and profile hooks: (hook argument, frame, event, payload) -> 0 or -1. */
typedef int (*ZvTraceFn)(ZvObject *, struct ZvFrameInstance *, int, ZvObject *);

struct ZvInterpreterState {
    ZvInterpreterState *next;       /* process-wide list, newest first */
    ZvThreadState *threads;         /* this interpreter's threads, newest first */
    ZvObject *modules;              /* dict: sys.modules */
    ZvObject *module_slots;         /* list or NULL: modules by ZvModuleDef index */
    ZvObject *sys_dict;
    ZvObject *builtins;
    ZvObject *reloading;
    ZvObject *codec_searchers;
    ZvObject *codec_cache;
    ZvObject *codec_error_handlers;
    int codecs_ready;
    int dlopen_flags;               /* initially RTLD_NOW */
};

struct ZvThreadState {
    ZvThreadState *next;
    ZvInterpreterState *interpreter;
    struct ZvFrameInstance *frame;  /* innermost running frame or NULL */
    int recursion_level;
    char recursion_overflow;
    char recursion_exempt;
    int trace_active;
    int hooks_enabled;
    ZvTraceFn profile_hook;
    ZvTraceFn trace_hook;
    ZvObject *profile_arg;
    ZvObject *trace_arg;
    /* The current exception (the error indicator); owned or NULL. */
    ZvObject *error_type;
    ZvObject *error_value;
    ZvObject *error_traceback;
    /* The exception being handled by an except or finally block; owned or NULL. */
    ZvObject *handled_type;
    ZvObject *handled_value;
    ZvObject *handled_traceback;
    ZvObject *thread_dict;
    int ticks;
    int lock_nesting;
    ZvObject *async_error;
    long thread_id;
    /* The recursion guard refuses a call whose C frame lies below this address: the
     * thread's stack limit plus a safety margin; 0 until the state first runs on its
     * thread. */
    uintptr_t c_stack_limit;
};

/* The state of the thread holding the global interpreter lock, or NULL. */
ZV_API extern ZvThreadState *_ZvThreadState_Current;
/* Hot paths read the pointer directly; it is never NULL while the lock is held. */
#define _ZvThreadState_GET() (_ZvThreadState_Current)

ZV_API ZvInterpreterState *ZvInterpreterState_New(void);
ZV_API void ZvInterpreterState_Clear(ZvInterpreterState *interp);
ZV_API void ZvInterpreterState_Delete(ZvInterpreterState *interp);
ZV_API ZvInterpreterState *ZvInterpreterState_Head(void);
ZV_API ZvInterpreterState *ZvInterpreterState_Next(ZvInterpreterState *interp);
ZV_API ZvThreadState *ZvInterpreterState_ThreadHead(ZvInterpreterState *interp);

ZV_API ZvThreadState *ZvThreadState_New(ZvInterpreterState *interp);
ZV_API ZvThreadState *_ZvThreadState_Prealloc(ZvInterpreterState *interp);
ZV_API void ZvThreadState_Clear(ZvThreadState *tstate);
ZV_API void ZvThreadState_Delete(ZvThreadState *tstate);
ZV_API void ZvThreadState_DeleteCurrent(void);
/* Borrowed current state; a fatal error when there is none. */
ZV_API ZvThreadState *ZvThreadState_Get(void);
/* Makes tstate (or none) current and returns the previous current state. */
ZV_API ZvThreadState *ZvThreadState_Swap(ZvThreadState *tstate);
ZV_API int ZvThreadState_IsCurrent(ZvThreadState *tstate);
ZV_API ZvThreadState *ZvThreadState_Next(ZvThreadState *tstate);
ZV_API ZvObject *ZvThreadState_GetDict(void);
ZV_API int ZvThreadState_SetAsyncExc(long id, ZvObject *exc);

/* Registers tstate with the GIL-state calls for the calling thread. */
ZV_API void _ZvThreadState_Init(ZvThreadState *tstate);
/* New dict: thread identifier -> the frame that thread executes (threads with a frame). */
ZV_API ZvObject *_ZvThread_CurrentFrames(void);

/* Module slots: the module the current interpreter made from a definition (borrowed),
 * or NULL without an exception. */
struct ZvModuleDef;
ZV_API ZvObject *ZvState_FindModule(struct ZvModuleDef *def);
ZV_API int _ZvState_AddModule(ZvObject *module, struct ZvModuleDef *def);

/* The GIL-state calls, callable without the global lock: they give a thread that the
 * interpreter did not create a thread state and the lock; pairs nest. */
ZV_API void _ZvGILState_Init(ZvInterpreterState *interp, ZvThreadState *tstate);
ZV_API void _ZvGILState_Fini(void);
ZV_API void _ZvGILState_NoteThreadState(ZvThreadState *tstate);
typedef enum { ZV_GILSTATE_LOCKED = 0, ZV_GILSTATE_UNLOCKED = 1 } ZvGILState_STATE;
ZV_API ZvGILState_STATE ZvGILState_Ensure(void);
ZV_API void ZvGILState_Release(ZvGILState_STATE previous);
ZV_API ZvThreadState *ZvGILState_GetThisThreadState(void);

ZV_END_DECLS

#endif /* ZV_STATE_H */
