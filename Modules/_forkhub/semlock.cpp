// The SemLock type of _forkhub: a POSIX named semaphore, unlinked as soon as it is made,
// that forked children reach through the inherited pointer, with per-process and
// per-thread bookkeeping of who holds it.
#include <fcntl.h>
#include <semaphore.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "method_table.hpp"
#include "forkhub.hpp"
#include "os_support.hpp"
#include "ref.hpp"
#include "zv_structmember.h"

namespace zv::forkhub {

namespace {

using zv::kw_fn;

using zv::Unlocked;

// Wraps a POSIX semaphore in a script object that acts as a recursive lock or a counting semaphore
// across forked processes. Creation opens a named semaphore, unlinks the name, enters it in a
// table and builds the object; a further object over it comes from its address, which must be in
// that table. The semaphore's value is what the processes share, while count and thread id are
// plain memory of one process and serve the ownership test. Destroying an object takes a user off
// the table entry, and the last one closes the semaphore.
constexpr int SEMLOCK_RECURSIVE_MUTEX = 0;
// This kind has no owner: a release is checked against maxvalue and not against the calling
// thread.
constexpr int SEMLOCK_SEMAPHORE = 1;
// Longer time-outs are cut to about 31 years, which keeps the conversion to whole seconds
// defined.
constexpr double kMaxWait = 1e9;

// Objects over the same handle keep separate counts, so a recursive lock is recursive per object
// and not per semaphore.
struct SemLockInstance {
    ZV_OBJECT_HEAD
    sem_t* handle;
    // Thread of the latest acquisition. A release leaves it as it was, so it has a meaning just
    // while count is above zero.
    long last_tid;
    // Acquisitions minus releases through this object. For a semaphore it can go below zero, when
    // one process releases what another acquired.
    int count;
    int maxvalue;
    int kind;
};

SemLockInstance* as_semlock(ZvObject* o) { return reinterpret_cast<SemLockInstance*>(o); }

// Bumped for every SemLock made in this process; with the process id it names the next one.
int name_counter = 0;

// ---- The semaphores this process holds open ---------------------------------------------
// _rebuild takes a pointer from the program; only one that sem_open gave this process (or a
// parent before it forked, whose table a child inherits) is a semaphore. The table also
// counts the objects over each semaphore, so the last of them closes it and no object is
// left over unmapped memory.

struct OpenSemaphore {
    sem_t* sem;
    // A forked child starts with a copy of this number and counts on its own from there.
    Zv_ssize_t users;
};

// Entries 0 to open_count - 1 are in use, in no fixed order, because a removal moves the last one
// into the gap.
OpenSemaphore* open_table = nullptr;
Zv_ssize_t open_count = 0;
Zv_ssize_t open_capacity = 0;

// Compares addresses without following them, so a number that came from a program can be looked
// up.
OpenSemaphore* find_open(sem_t* sem) {
    for (Zv_ssize_t i = 0; i < open_count; i++)
        if (open_table[i].sem == sem) return &open_table[i];
    return nullptr;
}

// Enters sem with one user, the object about to be made. On failure the exception is set and the
// caller still has to close sem.
bool add_open(sem_t* sem) {
    if (open_count == open_capacity) {
        // The capacity goes 16, 32, 64 and so on; table and capacity are replaced after the
        // reallocation worked, so a failure leaves the old table usable.
        Zv_ssize_t cap = open_capacity ? open_capacity * 2 : 16;
        void* grown = ZvMem_Realloc(open_table, static_cast<size_t>(cap) * sizeof(OpenSemaphore));
        if (!grown) {
            ZvErr_NoMemory();
            return false;
        }
        open_table = static_cast<OpenSemaphore*>(grown);
        open_capacity = cap;
    }
    open_table[open_count++] = {sem, 1};
    return true;
}

// Takes one user off sem and closes it with the last one. With entries A, B, C and A dropped, C
// moves to slot 0 and open_count becomes 2.
void drop_open(sem_t* sem) {
    OpenSemaphore* e = find_open(sem);
    if (!e || --e->users > 0) return;
    *e = open_table[--open_count];
    sem_close(sem);
}

// Both tests are needed: count does not tell which thread holds the lock, and last_tid outlives
// the release.
bool is_mine(const SemLockInstance* self) {
    return self->count > 0 && self->last_tid == ZvThread_get_thread_ident();
}

ZvObject* os_error() { return fh_SetError(nullptr, FORKHUB_ERR_STANDARD); }

ZvObject* new_semlock(ZvTypeInstance* type, sem_t* handle, int kind, int maxvalue) {
    ZvObject* o = type->tp_allocate(type, 0);
    if (!o) return nullptr;
    SemLockInstance* self = as_semlock(o);
    self->handle = handle;
    self->kind = kind;
    self->maxvalue = maxvalue;
    self->count = 0;
    self->last_tid = 0;
    return o;
}

// The absolute deadline timeout seconds from now, on the clock sem_timedwait reads.
bool deadline_after(double timeout, timespec* deadline) {
    // A negated test, because comparing NaN gives false and timeout < 0.0 would let it through to
    // the conversion.
    if (!(timeout > 0.0)) timeout = 0.0;  // negative values and NaN
    if (timeout > kMaxWait) timeout = kMaxWait;
    timeval now;
    if (gettimeofday(&now, nullptr) < 0) {
        os_error();
        return false;
    }
    long sec = static_cast<long>(timeout);
    long nsec = static_cast<long>((timeout - static_cast<double>(sec)) * 1000000000.0 + 0.5);
    // At 0.9 s past a full second, a timeout of 1.25 gives sec 1 and nsec 250000000; the total of
    // 1150000000 carries one second and leaves 150000000. sem_timedwait refuses a nanosecond field
    // of 1000000000 or more.
    long total_nsec = now.tv_usec * 1000 + nsec;
    deadline->tv_sec = now.tv_sec + sec + total_nsec / 1000000000;
    deadline->tv_nsec = total_nsec % 1000000000;
    return true;
}

// ---- Methods ---------------------------------------------------------------------------

char* acquire_kwlist[] = {const_cast<char*>("block"), const_cast<char*>("timeout"), nullptr};

// A thread that holds the recursive lock just counts up and leaves the semaphore alone. Otherwise
// one try is made and, when blocking, a wait until success, deadline or error.
ZvObject* semlock_acquire(ZvObject* op, ZvObject* args, ZvObject* kwargs) {
    SemLockInstance* self = as_semlock(op);
    int blocking = 1;
    ZvObject* timeout_obj = Zv_None;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "|iO", acquire_kwlist, &blocking, &timeout_obj)) return nullptr;
    if (self->kind == SEMLOCK_RECURSIVE_MUTEX && is_mine(self)) {
        ++self->count;
        Zv_RETURN_TRUE;
    }
    // The deadline is set once, so a wait resumed after a signal does not start the time-out
    // again.
    bool timed = timeout_obj != Zv_None;
    timespec deadline{};
    if (timed) {
        double timeout = ZvFloat_AsDouble(timeout_obj);
        if (timeout == -1.0 && ZvErr_Occurred()) return nullptr;
        if (!deadline_after(timeout, &deadline)) return nullptr;
    }
    // A free semaphore is taken at once, without giving up the global lock.
    int res = sem_trywait(self->handle);
    if (res < 0 && errno == EAGAIN && blocking) {
        for (;;) {
            {
                // Waiting with the global lock held would stop the other threads of this process,
                // perhaps the very one that is to release the semaphore.
                Unlocked unlocked;
                res = timed ? sem_timedwait(self->handle, &deadline) : sem_wait(self->handle);
            }
            if (res == 0 || errno != EINTR) break;
            // Signal handlers run here, with the global lock held again; an exception from one
            // ends the wait with nothing acquired.
            if (ZvErr_CheckSignals() < 0) return nullptr;
        }
    }
    if (res < 0) {
        // EAGAIN is left by a try without blocking, ETIMEDOUT by a timed wait; both are an
        // ordinary False.
        if (errno == EAGAIN || errno == ETIMEDOUT) Zv_RETURN_FALSE;
        return os_error();
    }
    ++self->count;
    self->last_tid = ZvThread_get_thread_ident();
    Zv_RETURN_TRUE;
}

// A recursive lock posts at the outermost release: acquired three times, two releases bring count
// from 3 to 1 and the third posts.
ZvObject* semlock_release(ZvObject* op, ZvObject*) {
    SemLockInstance* self = as_semlock(op);
    if (self->kind == SEMLOCK_RECURSIVE_MUTEX) {
        if (!is_mine(self)) {
            ZvErr_SetString(ZvExc_AssertionError, "attempt to release recursive lock not owned by thread");
            return nullptr;
        }
        if (self->count > 1) {
            --self->count;
            Zv_RETURN_NONE;
        }
    } else {
        int sval;
        if (sem_getvalue(self->handle, &sval) < 0) return os_error();
        if (sval >= self->maxvalue) {
            ZvErr_SetString(ZvExc_ValueError, "semaphore or lock released too many times");
            return nullptr;
        }
    }
    if (sem_post(self->handle) < 0) return os_error();
    // Lowered after the post succeeded, so a failed release leaves the object as it was.
    --self->count;
    Zv_RETURN_NONE;
}

ZvObject* semlock_count(ZvObject* op, ZvObject*) { return ZvLong_FromLong(as_semlock(op)->count); }

ZvObject* semlock_is_mine(ZvObject* op, ZvObject*) { return ZvBool_FromLong(is_mine(as_semlock(op))); }

ZvObject* semlock_get_value(ZvObject* op, ZvObject*) {
    int sval;
    if (sem_getvalue(as_semlock(op)->handle, &sval) < 0) return os_error();
    // Some systems give the negated number of waiters.
    return ZvLong_FromLong(sval < 0 ? 0 : sval);
}

ZvObject* semlock_is_zero(ZvObject* op, ZvObject*) {
    int sval;
    if (sem_getvalue(as_semlock(op)->handle, &sval) < 0) return os_error();
    return ZvBool_FromLong(sval == 0);
}

ZvObject* semlock_rebuild(ZvObject* cls, ZvObject* args) {
    unsigned long handle;
    int kind, maxvalue;
    if (!ZvArg_ParseTuple(args, "kii", &handle, &kind, &maxvalue)) return nullptr;
    sem_t* sem = reinterpret_cast<sem_t*>(handle);
    OpenSemaphore* e = find_open(sem);
    if (!e) {
        ZvErr_SetString(ZvExc_ValueError, "handle is not a semaphore of this process");
        return nullptr;
    }
    ZvObject* o = new_semlock(reinterpret_cast<ZvTypeInstance*>(cls), sem, kind, maxvalue);
    if (o) ++e->users;
    return o;
}

// The child copied the parent's count although the parent made the acquisitions. Zero makes
// is_mine false, so the child has to acquire for itself; the semaphore's value is not touched.
ZvObject* semlock_after_fork(ZvObject* op, ZvObject*) {
    as_semlock(op)->count = 0;
    Zv_RETURN_NONE;
}

char* semlock_kwlist[] = {const_cast<char*>("kind"), const_cast<char*>("value"), const_cast<char*>("maxvalue"),
                          nullptr};

ZvObject* semlock_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwargs) {
    int kind, value, maxvalue;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "iii", semlock_kwlist, &kind, &value, &maxvalue))
        return nullptr;
    if (kind != SEMLOCK_RECURSIVE_MUTEX && kind != SEMLOCK_SEMAPHORE) {
        ZvErr_SetString(ZvExc_ValueError, "unrecognized kind");
        return nullptr;
    }
    char name[256];
    // Process 1234 with the counter at 5 uses /fh1234-5; O_EXCL turns an existing name into an
    // error instead of a shared semaphore.
    ZvOS_snprintf(name, sizeof name, "/fh%d-%d", static_cast<int>(getpid()), name_counter++);
    sem_t* sem = sem_open(name, O_CREAT | O_EXCL, 0600, static_cast<unsigned>(value));
    if (sem == SEM_FAILED) return os_error();
    if (sem_unlink(name) < 0) {
        // sem_close may change errno, which os_error reads.
        int saved = errno;
        sem_close(sem);
        errno = saved;
        return os_error();
    }
    if (!add_open(sem)) {
        sem_close(sem);
        return nullptr;
    }
    ZvObject* o = new_semlock(type, sem, kind, maxvalue);
    // The table already counts one user, so this removes the entry and closes the semaphore.
    if (!o) drop_open(sem);
    return o;
}

void semlock_destroy(ZvObject* op) {
    SemLockInstance* self = as_semlock(op);
    if (self->handle != SEM_FAILED) drop_open(self->handle);
    Zv_TYPE(op)->tp_free(op);
}

// The exception arguments are ignored, and the None result lets an exception of the with block go
// on.
ZvObject* semlock_exit(ZvObject* op, ZvObject* args) { return semlock_release(op, args); }


ZvMethodEntry semlock_methods[] = {
    {"acquire", kw_fn(semlock_acquire), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "acquire(block=True, timeout=None): acquire the semaphore/lock; whether it was acquired"},
    {"release", semlock_release, METH_NO_ARGS, "release(): release the semaphore/lock"},
    {"__enter__", kw_fn(semlock_acquire), METH_POSITIONAL | METH_WITH_KEYWORDS, "enter the semaphore/lock"},
    {"__exit__", semlock_exit, METH_POSITIONAL, "exit the semaphore/lock"},
    {"_count", semlock_count, METH_NO_ARGS, "number of acquisitions by this process and not yet released"},
    {"_is_mine", semlock_is_mine, METH_NO_ARGS, "whether the lock is owned by this thread"},
    {"_get_value", semlock_get_value, METH_NO_ARGS, "the value of the semaphore"},
    {"_is_zero", semlock_is_zero, METH_NO_ARGS, "whether the value of the semaphore is zero"},
    {"_rebuild", semlock_rebuild, METH_POSITIONAL | METH_CLASS,
     "_rebuild(handle, kind, maxvalue): a SemLock over a semaphore this process inherited"},
    {"_after_fork", semlock_after_fork, METH_NO_ARGS, "rezero the count after a fork"},
    {nullptr, nullptr, 0, nullptr},
};

ZvMemberEntry semlock_members[] = {
    {"handle", ZV_MEMBER_ULONG, offsetof(SemLockInstance, handle), ZV_MEMBER_READONLY, ""},
    {"kind", ZV_MEMBER_INT, offsetof(SemLockInstance, kind), ZV_MEMBER_READONLY, ""},
    {"maxvalue", ZV_MEMBER_INT, offsetof(SemLockInstance, maxvalue), ZV_MEMBER_READONLY, ""},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

ZvTypeInstance SemLockType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_forkhub.SemLock",
    .tp_basicsize = sizeof(SemLockInstance),
    .tp_destroy = semlock_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "SemLock(kind, value, maxvalue): a semaphore or recursive lock shared with forked children",
    .tp_method_entries = semlock_methods,
    .tp_member_entries = semlock_members,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = semlock_new,
    .tp_free = ZvObject_Free,
};

}  // namespace zv::forkhub
