// The thread layer over POSIX threads: detached threads, identifiers, locks made of
// unnamed semaphores of count 1, the stack size of new threads and the thread-local
// key list.
#include <pthread.h>
#include <semaphore.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "zelvan.h"
#include "zv_thread.h"

namespace {

// Set on first use and not cleared here. The two exit functions read it to choose between
// returning to the caller and ending the process.
int initialized = 0;
// Zero means the size is left alone, so pthread_create uses the platform's default.
size_t zvthread_stacksize = 0;

// Thread-local storage: newest entry first, walked and changed only under keymutex.
struct ZvThreadKeyEntry {
    ZvThreadKeyEntry* next;
    long thread_id;
    int key;
    // Held as given: removing an entry frees the entry itself and leaves what this points to with
    // whoever set it.
    void* value;
};

ZvThreadKeyEntry* key_list = nullptr;
// Null until the first key is created. The lookup and delete functions take null to mean that
// there are no entries.
ZvThreadLock keymutex = nullptr;
// Incremented before it is returned, so the first key is 1. Deleting a key does not lower it, so
// numbers are not handed out again.
int key_count = 0;

// pthread_create wants a function returning void*; this record carries the real one.
struct StartRecord {
    void (*func)(void*);
    void* arg;
};

void* start_trampoline(void* p) {
    // Copied to the stack so that the heap record can go before func runs; it is then freed even
    // if func ends the thread without returning.
    StartRecord start = *static_cast<StartRecord*>(p);
    std::free(p);
    start.func(start.arg);
    return nullptr;
}

// Serves both get and set. A null value only looks; a non-null value adds an entry when this
// thread has none for the key. An entry that exists is returned with its old value: after setting
// A, setting B still leaves A until the value is deleted.
ZvThreadKeyEntry* find_key(int key, void* value) {
    if (!keymutex) return nullptr;
    long id = ZvThread_get_thread_ident();
    ZvThread_acquire_lock(keymutex, 1);
    ZvThreadKeyEntry* prev = nullptr;
    ZvThreadKeyEntry* p;
    for (p = key_list; p; p = p->next) {
        if (p->thread_id == id && p->key == key) break;
        // A corrupted list would loop forever.
        if (p == prev) Zv_FatalError("tls find_key: small circular list(!)");
        prev = p;
        if (p->next == key_list) Zv_FatalError("tls find_key: circular list(!)");
    }
    if (!p && value) {
        p = static_cast<ZvThreadKeyEntry*>(std::malloc(sizeof(ZvThreadKeyEntry)));
        // When malloc fails p stays null, and the caller sees the same result as for a missing
        // entry.
        if (p) {
            p->thread_id = id;
            p->key = key;
            p->value = value;
            p->next = key_list;
            key_list = p;
        }
    }
    ZvThread_release_lock(keymutex);
    return p;
}

}  // namespace

extern "C" {

void ZvThread_init_thread(void) {
    if (initialized) return;
    initialized = 1;
}

long ZvThread_start_new_thread(void (*func)(void*), void* arg) {
    if (!initialized) ZvThread_init_thread();
    pthread_attr_t attrs;
    if (pthread_attr_init(&attrs) != 0) return -1;
    if (zvthread_stacksize != 0 && pthread_attr_setstacksize(&attrs, zvthread_stacksize) != 0) {
        pthread_attr_destroy(&attrs);
        return -1;
    }
    // The result is ignored, so a platform that refuses this scope still gets its thread.
    pthread_attr_setscope(&attrs, PTHREAD_SCOPE_SYSTEM);
    auto* start = static_cast<StartRecord*>(std::malloc(sizeof(StartRecord)));
    if (!start) {
        pthread_attr_destroy(&attrs);
        return -1;
    }
    start->func = func;
    start->arg = arg;
    pthread_t th;
    // On success the new thread owns start and frees it in start_trampoline; only on failure may
    // it be freed here.
    int status = pthread_create(&th, &attrs, start_trampoline, start);
    pthread_attr_destroy(&attrs);
    if (status != 0) {
        std::free(start);
        return -1;
    }
    // Nobody joins these threads, so detaching lets the system reclaim each one when it ends.
    pthread_detach(th);
    return static_cast<long>(th);
}

long ZvThread_get_thread_ident(void) {
    if (!initialized) ZvThread_init_thread();
    return static_cast<long>(pthread_self());
}

void ZvThread_exit_thread(void) {
    if (!initialized) std::exit(0);
}

// Unlike exit, _exit runs no atexit handlers and flushes no stdio buffers.
void ZvThread__exit_thread(void) {
    if (!initialized) _exit(0);
}

ZvThreadLock ZvThread_allocate_lock(void) {
    if (!initialized) ZvThread_init_thread();
    auto* sem = static_cast<sem_t*>(std::malloc(sizeof(sem_t)));
    if (!sem) return nullptr;
    // The 0 limits the semaphore to the threads of this process; the 1 makes the lock start out
    // free.
    if (sem_init(sem, 0, 1) != 0) {
        std::perror("sem_init");
        std::free(sem);
        return nullptr;
    }
    return sem;
}

void ZvThread_free_lock(ZvThreadLock lock) {
    if (!lock) return;
    auto* sem = static_cast<sem_t*>(lock);
    if (sem_destroy(sem) != 0) std::perror("sem_destroy");
    std::free(sem);
}

// Returns 1 when the lock was taken and 0 when not. With waitflag 0 a held lock gives EAGAIN, an
// expected answer that prints nothing.
int ZvThread_acquire_lock(ZvThreadLock lock, int waitflag) {
    auto* sem = static_cast<sem_t*>(lock);
    int status;
    // A signal can interrupt the wait with EINTR, which does not mean the lock was taken, so the
    // call is repeated.
    do {
        status = waitflag ? sem_wait(sem) : sem_trywait(sem);
    } while (status != 0 && errno == EINTR);
    if (status != 0 && !(waitflag == 0 && errno == EAGAIN))
        std::perror(waitflag ? "sem_wait" : "sem_trywait");
    return status == 0;
}

// A semaphore has no owner, so another thread may release it. Each release must pair with one
// acquire: an extra post raises the count to 2 and lets two threads in.
void ZvThread_release_lock(ZvThreadLock lock) {
    if (sem_post(static_cast<sem_t*>(lock)) != 0) std::perror("sem_post");
}

size_t ZvThread_get_stacksize(void) { return zvthread_stacksize; }

int ZvThread_set_stacksize(size_t size) {
    if (size == 0) {
        zvthread_stacksize = 0;
        return 0;
    }
    size_t minimum = 32768;
#ifdef _SC_THREAD_STACK_MIN
    long sys_min = sysconf(_SC_THREAD_STACK_MIN);
    // sysconf can give -1, which would turn into a huge size_t, hence the sign test first. A
    // system minimum of 16384 leaves 32768 in force; 65536 replaces it.
    if (sys_min > 0 && static_cast<size_t>(sys_min) > minimum) minimum = static_cast<size_t>(sys_min);
#endif
    if (size < minimum) return -1;
    pthread_attr_t attrs;
    if (pthread_attr_init(&attrs) != 0) return -1;
    // Tried on a scratch attribute object first, so a refused size leaves the earlier setting
    // unchanged.
    int rc = pthread_attr_setstacksize(&attrs, size);
    pthread_attr_destroy(&attrs);
    if (rc != 0) return -1;
    zvthread_stacksize = size;
    return 0;
}

int ZvThread_create_key(void) {
    if (!keymutex) keymutex = ZvThread_allocate_lock();
    return ++key_count;
}

void ZvThread_delete_key(int key) {
    if (!keymutex) return;
    ZvThread_acquire_lock(keymutex, 1);
    // q is the address of the link leading to the current entry, so the head and inner entries are
    // unlinked alike. After a removal q stays put, since it already leads to the next entry.
    ZvThreadKeyEntry** q = &key_list;
    while (ZvThreadKeyEntry* p = *q) {
        if (p->key == key) {
            *q = p->next;
            std::free(p);
        } else {
            q = &p->next;
        }
    }
    ZvThread_release_lock(keymutex);
}

int ZvThread_set_key_value(int key, void* value) {
    return find_key(key, value) ? 0 : -1;
}

void* ZvThread_get_key_value(int key) {
    ZvThreadKeyEntry* p = find_key(key, nullptr);
    return p ? p->value : nullptr;
}

void ZvThread_delete_key_value(int key) {
    if (!keymutex) return;
    long id = ZvThread_get_thread_ident();
    ZvThread_acquire_lock(keymutex, 1);
    ZvThreadKeyEntry** q = &key_list;
    while (ZvThreadKeyEntry* p = *q) {
        if (p->key == key && p->thread_id == id) {
            *q = p->next;
            std::free(p);
            // find_key adds an entry only when none matches, so there is at most one per thread
            // and key.
            break;
        }
        q = &p->next;
    }
    ZvThread_release_lock(keymutex);
}

void ZvThread_ReInitTLS(void) {
    if (!keymutex) return;
    // The old lock may have been held by a thread that does not exist in the child:
    // abandon it rather than destroy it. It stays referenced, so it is not a leak.
    static ZvThreadLock volatile abandoned = nullptr;
    abandoned = keymutex;
    (void)abandoned;
    keymutex = ZvThread_allocate_lock();
    long id = ZvThread_get_thread_ident();
    ZvThreadKeyEntry** q = &key_list;
    // After a fork only the calling thread exists in the child, so entries of other identifiers
    // are dropped and its own are kept.
    while (ZvThreadKeyEntry* p = *q) {
        if (p->thread_id != id) {
            *q = p->next;
            std::free(p);
        } else {
            q = &p->next;
        }
    }
}

}  // extern "C"
