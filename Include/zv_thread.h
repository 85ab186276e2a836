/* The thread layer: detached POSIX threads, thread identifiers, non-recursive locks (any
 * thread may release a lock another thread took), the stack size of new threads and a
 * small thread-local storage of integer keys. None of these needs the global lock. */
#ifndef ZV_THREAD_H
#define ZV_THREAD_H

#include <stddef.h>

#include "zv_port.h"

ZV_BEGIN_DECLS

/* An opaque lock; unlocked when made. */
typedef void *ZvThreadLock;

#define WAIT_LOCK   1
#define NOWAIT_LOCK 0

ZV_API void ZvThread_init_thread(void);
/* Identifier of the new (detached) thread running func(arg), or -1. */
ZV_API long ZvThread_start_new_thread(void (*func)(void *), void *arg);
ZV_API long ZvThread_get_thread_ident(void);
/* Before the layer is initialised these end the process (status 0); afterwards they
 * return and the thread ends by returning from its start function. */
ZV_API void ZvThread_exit_thread(void);
ZV_API void ZvThread__exit_thread(void);

ZV_API ZvThreadLock ZvThread_allocate_lock(void);
ZV_API void ZvThread_free_lock(ZvThreadLock lock);
/* 1 when acquired, 0 when not (waitflag 0 and the lock is busy, or a failure). */
ZV_API int ZvThread_acquire_lock(ZvThreadLock lock, int waitflag);
ZV_API void ZvThread_release_lock(ZvThreadLock lock);

/* Stack size of threads started from now on; 0 is the platform default. */
ZV_API size_t ZvThread_get_stacksize(void);
ZV_API int ZvThread_set_stacksize(size_t size);

/* Thread-local storage. A thread's value for a key, once set, stays until deleted. */
ZV_API int ZvThread_create_key(void);
ZV_API void ZvThread_delete_key(int key);
ZV_API int ZvThread_set_key_value(int key, void *value);
ZV_API void *ZvThread_get_key_value(int key);
ZV_API void ZvThread_delete_key_value(int key);
/* In a child after fork: keeps only the calling thread's entries. */
ZV_API void ZvThread_ReInitTLS(void);

ZV_END_DECLS

#endif /* ZV_THREAD_H */
