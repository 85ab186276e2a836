/* Signals: the native dispositions, the checks that run language-level handlers in the
 * main thread, the interrupt flag of the line reader, the wake-up descriptor and the
 * set-up after fork; the initialisation functions of the signal and _thread modules. */
#ifndef ZV_SIGNAL_H
#define ZV_SIGNAL_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef void (*ZvOS_sighandler_t)(int);

/* Installs a native handler (empty mask, no flags: interrupted calls are not restarted);
 * the previous one, or SIG_ERR. */
ZV_API ZvOS_sighandler_t ZvOS_setsig(int sig, ZvOS_sighandler_t handler);
ZV_API ZvOS_sighandler_t ZvOS_getsig(int sig);

/* Creates the signal module (initialisation) and restores the native dispositions
 * (finalisation). */
ZV_API void ZvOS_InitInterrupts(void);
ZV_API void ZvOS_FiniInterrupts(void);
/* 1 (and the mark cleared) when SIGINT arrived and the caller is the main thread. */
ZV_API int ZvOS_InterruptOccurred(void);
/* In a child process after fork. */
ZV_API void ZvOS_AfterFork(void);
/* As if SIGINT had arrived; callable from any thread. */
ZV_API void ZvErr_SetInterrupt(void);
/* For a blocking system call that failed with err: when err is EINTR, runs the handlers
 * of the signals that arrived and returns 1 when none raised (the caller retries the
 * call); 0 otherwise (for EINTR the handler's exception is then set). */
ZV_API int _ZvErr_RetryAfterSignal(int err);
/* The descriptor that gets a NUL byte per signal; negative is none. The previous one. */
ZV_API int ZvSignal_SetWakeupFd(int fd);

ZV_API ZvObject *ZvInit_signal(void);
ZV_API ZvObject *ZvInit__thread(void);

ZV_END_DECLS

#endif /* ZV_SIGNAL_H */
