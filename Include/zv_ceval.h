/* The evaluation loop and its surroundings: running frames and code, the recursion
 * guard, the running frame's namespaces, the check interval, pending calls, the global
 * interpreter lock and the trace and profile hooks. */
#ifndef ZV_CEVAL_H
#define ZV_CEVAL_H

#include "zv_object.h"
#include "zv_state.h"

ZV_BEGIN_DECLS

struct ZvFrameInstance;
struct ZvCodeInstance;

/* Runs a frame until it returns, raises or yields; throw_flag starts it by handling the
 * exception already set. New reference, or NULL with an exception. */
ZV_API ZvObject *ZvEval_EvalFrameEx(struct ZvFrameInstance *f, int throw_flag);
ZV_API ZvObject *ZvEval_EvalFrame(struct ZvFrameInstance *f);
ZV_API ZvObject *ZvEval_EvalCode(struct ZvCodeInstance *code, ZvObject *globals,
                                 ZvObject *locals);
/* Binds the arguments into a new frame of code and runs it (or makes a generator).
 * kws holds kwcount (name, value) pairs; defs defcount defaults; kwdefs and closure
 * may be NULL. */
ZV_API ZvObject *ZvEval_EvalCodeEx(struct ZvCodeInstance *code, ZvObject *globals,
                                   ZvObject *locals, ZvObject **args, int argcount,
                                   ZvObject **kws, int kwcount, ZvObject **defs,
                                   int defcount, ZvObject *kwdefs, ZvObject *closure);

/* Calls callable with an argument tuple (NULL: none) and a keyword dict or NULL. */
ZV_API ZvObject *ZvEval_CallObjectWithKeywords(ZvObject *callable, ZvObject *args, ZvObject *kwargs);
#define ZvEval_CallObject(callable, args) ZvEval_CallObjectWithKeywords(callable, args, NULL)
/* Name and description of a callable for error messages ("f" and "()"). */
ZV_API const char *ZvEval_GetFuncName(ZvObject *func);
ZV_API const char *ZvEval_GetFuncDesc(ZvObject *func);

/* The recursion guard. Entering raises the thread's recursion_level; past
 * _Zv_CheckRecursionLimit _Zv_CheckRecursiveCall decides (0, or -1 with RuntimeError
 * "maximum recursion depth exceeded" followed by where). */
ZV_API extern int _Zv_CheckRecursionLimit;
ZV_API int _Zv_CheckRecursiveCall(const char *where);
/* The C stack pointer where it is read. Not __builtin_frame_address: that makes the
 * caller keep a frame pointer, a register the evaluation loop cannot spare. */
static inline uintptr_t _Zv_StackPointer(void) {
#if defined(__x86_64__)
    uintptr_t sp;
    __asm__("mov %%rsp, %0" : "=r"(sp));
    return sp;
#else
    return (uintptr_t)__builtin_frame_address(0);
#endif
}
/* True when the calling C frame is already inside the safety margin of the thread's
 * stack: every guard point calls _Zv_CheckRecursiveCall then too, whatever the level. */
#define _Zv_CStackLow(ts) (_Zv_StackPointer() < (ts)->c_stack_limit && _Zv_CStackLowExact(ts))
/* Past a bound only provisional (the main thread's first), takes the exact one: 1 when the
 * calling frame is inside the margin all the same. */
ZV_API int _Zv_CStackLowExact(ZvThreadState *ts);
/* The level check and the stack check of a guard point, after the level was raised. */
#define _Zv_RecursionCheckDue(ts) ((ts)->recursion_level > _Zv_CheckRecursionLimit || _Zv_CStackLow(ts))
ZV_API int Zv_GetRecursionLimit(void);
ZV_API void Zv_SetRecursionLimit(int limit);

/* The running frame and its namespaces (all borrowed). */
ZV_API struct ZvFrameInstance *ZvEval_GetFrame(void);
ZV_API ZvObject *ZvEval_GetBuiltins(void);
ZV_API ZvObject *ZvEval_GetGlobals(void);
ZV_API ZvObject *ZvEval_GetLocals(void);
/* The replaceable hook that finds a thread's innermost frame. */
typedef struct ZvFrameInstance *(*ZvThreadFrameGetter)(ZvThreadState *);
ZV_API extern ZvThreadFrameGetter _ZvThreadState_GetFrame;

/* A slice bound: NULL leaves *pi alone; an index is clipped into the size range. 1, or
 * 0 with an exception. */
ZV_API int _ZvEval_SliceIndex(ZvObject *obj, Zv_ssize_t *pi);

/* The check interval: the loop services pending calls, the lock hand-off and
 * asynchronous exceptions every _Zv_CheckInterval ordinary dispatches. Setting
 * _Zv_Ticker to 0 forces a service at the next one. */
ZV_API extern int _Zv_Ticker;
ZV_API extern int _Zv_CheckInterval;
/* Number of threads with a trace function set. */
ZV_API extern int _Zv_TracingPossible;

/* Pending calls: queued from anywhere (a signal handler too), run by the main thread at
 * the loop's periodic point. */
ZV_API int Zv_AddPendingCall(int (*func)(void *), void *arg);
ZV_API int Zv_MakePendingCalls(void);

/* The global interpreter lock. */
ZV_API void ZvEval_InitThreads(void);
ZV_API int ZvEval_ThreadsInitialized(void);
ZV_API void ZvEval_AcquireLock(void);
ZV_API void ZvEval_ReleaseLock(void);
ZV_API void ZvEval_AcquireThread(ZvThreadState *tstate);
ZV_API void ZvEval_ReleaseThread(ZvThreadState *tstate);
ZV_API ZvThreadState *ZvEval_SaveThread(void);
ZV_API void ZvEval_RestoreThread(ZvThreadState *tstate);
ZV_API void ZvEval_ReInitThreads(void);

/* Trace and profile hooks. */
#define TRACE_EVENT_CALL        0
#define TRACE_EVENT_EXCEPTION   1
#define TRACE_EVENT_LINE        2
#define TRACE_EVENT_RETURN      3
#define TRACE_EVENT_C_CALL      4
#define TRACE_EVENT_C_EXCEPTION 5
#define TRACE_EVENT_C_RETURN    6
typedef ZvTraceFn ZvTraceHookFn;
ZV_API void ZvEval_SetProfile(ZvTraceHookFn func, ZvObject *arg);
ZV_API void ZvEval_SetTrace(ZvTraceHookFn func, ZvObject *arg);
ZV_API ZvObject *_ZvEval_CallTracing(ZvObject *func, ZvObject *args);
ZV_API ZvObject *ZvEval_GetCallStats(ZvObject *self);

ZV_END_DECLS

#endif /* ZV_CEVAL_H */
