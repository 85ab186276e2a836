// The select module: select() over three sequences of descriptors, and the poll object.
// The sets are the module's own bitmaps of 65536 descriptors, since the C library's fd_set
// holds only 1024.
#include <poll.h>
#include <sys/select.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "os_support.hpp"
#include "module_constants.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;
using zv::Unlocked;

namespace {

// Valid descriptors are 0 to 65535. The same number bounds the entries in one list, and lists are
// allocated one longer for the end mark.
constexpr int kSetSize = 65536;
constexpr int kWordBits = 8 * sizeof(unsigned long);

// A descriptor set laid out as the system's select expects one of nfds bits.
struct DescriptorSet {
    unsigned long bits[kSetSize / kWordBits];
    void clear() { std::memset(bits, 0, sizeof bits); }
    // With 64-bit words, descriptor 70 lands in word 1, bit 6. There is no range check here or in
    // has(), so fd must already lie in 0 to kSetSize - 1; seq2set checks that before it calls
    // set().
    void set(int fd) { bits[fd / kWordBits] |= 1UL << (fd % kWordBits); }
    bool has(int fd) const { return (bits[fd / kWordBits] >> (fd % kWordBits)) & 1; }
    fd_set* as_fd_set() { return reinterpret_cast<fd_set*>(bits); }
};

// Ties a descriptor to the object the caller passed, so that results can return the same objects
// and not bare numbers. A non-null obj is a reference owned by the entry.
struct SelectEntry {
    ZvObject* obj;
    int fd;
    int sentinel;  // 0 for a used entry; -1 ends the list
};

ZvObject* SelectError = nullptr;

// Releases what the list still owns. Entries whose object was moved to a result list hold null and
// are passed over by Zv_CLEAR. The first sentinel must have been written before this is called, or
// the walk would read uninitialised memory.
void reap_obj(SelectEntry* fd2obj) {
    for (int i = 0; i < kSetSize + 1 && fd2obj[i].sentinel >= 0; i++) Zv_CLEAR(fd2obj[i].obj);
    // Marks the list empty, so a second call does nothing.
    fd2obj[0].sentinel = -1;
}

// Fills the set and the list from a sequence; the largest descriptor + 1, or -1 with an
// exception set.
int seq2set(ZvObject* seq, DescriptorSet* set, SelectEntry* fd2obj) {
    int max = -1;
    int index = 0;
    // The list is made a valid empty one before anything can fail, because the caller's cleanup
    // walks it even after an error.
    fd2obj[0].obj = nullptr;
    fd2obj[0].sentinel = -1;
    set->clear();
    // Gives indexed access to the argument. The result is a new reference, held by fast for the
    // whole loop.
    Ref fast = Ref::steal(ZvSequence_Fast(seq, "arguments 1-3 must be sequences"));
    if (!fast) return -1;
    Zv_ssize_t len = ZvSequence_Fast_GET_SIZE(fast.get());
    for (Zv_ssize_t i = 0; i < len; i++) {
        // The item is held: its fileno() may change the sequence.
        Ref o = Ref::borrow(ZvSequence_Fast_GET_ITEM(fast.get(), i));
        int v = ZvObject_AsFileDescriptor(o.get());
        // -1 means the conversion failed and has set its own exception, so it must not be replaced
        // by the range error below.
        if (v == -1) return -1;
        if (v < 0 || v >= kSetSize) {
            ZvErr_SetString(ZvExc_ValueError, "filedescriptor out of range in select()");
            return -1;
        }
        if (v > max) max = v;
        set->set(v);
        // Distinct descriptors can't exceed the limit, but a sequence may repeat one, and every
        // repeat takes an entry. The highest usable index is 65535, which leaves slot 65536 for
        // the end mark.
        if (index >= kSetSize) {
            ZvErr_SetString(ZvExc_ValueError, "too many file descriptors in select()");
            return -1;
        }
        // The reference passes from o to the entry. From here reap_obj drops it, unless set2list
        // moves it into a result.
        fd2obj[index].obj = o.release();
        fd2obj[index].fd = v;
        fd2obj[index].sentinel = 0;
        // The end mark moves on after each entry, so an early return at any later item leaves a
        // list that can be walked and released.
        fd2obj[++index].sentinel = -1;
        fd2obj[index].obj = nullptr;
    }
    // select wants the highest descriptor plus one: descriptors 3 and 7 give 8. An empty sequence
    // gives -1 + 1 = 0, which is not an error.
    return max + 1;
}

// Runs after select has reduced the set to the ready descriptors. Input order is kept, and a
// descriptor listed twice is returned twice when ready.
ZvObject* set2list(const DescriptorSet* set, SelectEntry* fd2obj) {
    // The first pass counts the matches so that the list is created at its final size and the
    // second pass fills every slot.
    int count = 0;
    for (int j = 0; fd2obj[j].sentinel >= 0; j++)
        if (set->has(fd2obj[j].fd)) count++;
    Ref list = Ref::steal(ZvList_New(count));
    if (!list) return nullptr;
    int i = 0;
    for (int j = 0; fd2obj[j].sentinel >= 0; j++) {
        int fd = fd2obj[j].fd;
        if (fd > kSetSize) {
            ZvErr_SetString(ZvExc_SystemError, "filedescriptor out of range returned in select()");
            return nullptr;
        }
        if (set->has(fd)) {
            // The list takes over the entry's reference. Clearing obj afterwards keeps reap_obj
            // from releasing it a second time.
            ZvList_SET_ITEM(list.get(), i++, fd2obj[j].obj);
            fd2obj[j].obj = nullptr;
        }
    }
    return list.release();
}

// The three object lists and sets of one select call, on the heap: each set is 8 KiB.
struct SelectState {
    // The null defaults let the destructor run correctly after a failed allocation, when only some
    // of the lists exist.
    SelectEntry* lists[3] = {nullptr, nullptr, nullptr};
    DescriptorSet* sets = nullptr;
    ~SelectState() {
        for (SelectEntry* l : lists) {
            if (l) {
                reap_obj(l);
                std::free(l);
            }
        }
        std::free(sets);
    }
};

ZvObject* select_select(ZvObject*, ZvObject* args) {
    ZvObject* ifdlist;
    ZvObject* ofdlist;
    ZvObject* efdlist;
    // Stays None when the fourth argument is left out, so a missing timeout and an explicit None
    // both wait without limit through a null tvp.
    ZvObject* tout = Zv_None;
    if (!ZvArg_UnpackTuple(args, "select", 3, 4, &ifdlist, &ofdlist, &efdlist, &tout)) return nullptr;
    timeval tv;
    timeval* tvp = nullptr;
    if (tout != Zv_None) {
        if (!ZvNumber_Check(tout)) {
            ZvErr_SetString(ZvExc_TypeError, "timeout must be a float or None");
            return nullptr;
        }
        double timeout = ZvFloat_AsDouble(tout);
        // -1.0 is also a possible number, so a pending exception is needed to recognise a failed
        // conversion.
        if (timeout == -1.0 && ZvErr_Occurred()) return nullptr;
        if (timeout > 9223372036854775808.0) {
            ZvErr_SetString(ZvExc_OverflowError, "timeout period too long");
            return nullptr;
        }
        // Splits the seconds into whole and fractional parts: 2.5 gives tv_sec 2 and tv_usec
        // 500000. A timeout of 0 makes select return at once.
        tv.tv_sec = static_cast<long>(timeout);
        tv.tv_usec = static_cast<long>((timeout - static_cast<double>(tv.tv_sec)) * 1000000.0);
        tvp = &tv;
    }
    // Its destructor releases objects, lists and sets on every return below, so the error paths
    // need no cleanup of their own.
    SelectState st;
    for (auto& l : st.lists) {
        // The extra element holds the end mark of a full list.
        l = static_cast<SelectEntry*>(std::malloc(sizeof(SelectEntry) * (kSetSize + 1)));
        if (!l) return ZvErr_NoMemory();
        // Must follow the allocation directly: if a later allocation fails, the destructor already
        // walks this list.
        l[0].sentinel = -1;
        l[0].obj = nullptr;
    }
    // The memory is left uninitialised because seq2set clears each set before using it.
    st.sets = static_cast<DescriptorSet*>(std::malloc(3 * sizeof(DescriptorSet)));
    if (!st.sets) return ZvErr_NoMemory();
    ZvObject* seqs[3] = {ifdlist, ofdlist, efdlist};
    // Starting from 0 suits three empty sequences: select then watches nothing and simply waits
    // out the timeout.
    int max = 0;
    for (int i = 0; i < 3; i++) {
        int n = seq2set(seqs[i], &st.sets[i], st.lists[i]);
        if (n < 0) return nullptr;
        if (n > max) max = n;
    }
    int n;
    {
        // The inner block ends the unlocked scope straight after the blocking call, before any
        // object is touched again. Only plain memory owned by st and the local timeval are used
        // inside it.
        Unlocked unlocked;
        n = select(max, st.sets[0].as_fd_set(), st.sets[1].as_fd_set(), st.sets[2].as_fd_set(), tvp);
    }
    if (n < 0) return ZvErr_SetFromErrno(SelectError);
    // On a timeout nothing is ready, so the sets need no scan and one new empty list fills all
    // three places of the tuple.
    if (n == 0) {
        Ref empty = Ref::steal(ZvList_New(0));
        if (!empty) return nullptr;
        return ZvTuple_Pack(3, empty.get(), empty.get(), empty.get());
    }
    // Each result list takes its objects out of the matching entry list; what wasn't ready stays
    // behind for the destructor of st to release.
    Ref r = Ref::steal(set2list(&st.sets[0], st.lists[0]));
    Ref w = Ref::steal(set2list(&st.sets[1], st.lists[1]));
    Ref x = Ref::steal(set2list(&st.sets[2], st.lists[2]));
    if (!r || !w || !x) return nullptr;
    return ZvTuple_Pack(3, r.get(), w.get(), x.get());
}

// The dict maps descriptor to event mask and is the authority on what is watched. ufds is an array
// derived from it for poll(), with ufd_len entries, and is current only while ufd_uptodate is
// nonzero. ob_base comes first so that as_poll can cast between the object and this struct.
struct PollInstance {
    ZvObject ob_base;
    ZvObject* dict;
    int ufd_uptodate;
    int ufd_len;
    pollfd* ufds;
};

extern ZvTypeInstance PollType;

PollInstance* as_poll(ZvObject* o) { return reinterpret_cast<PollInstance*>(o); }

// Rebuilds the whole array from the dict. On failure the old array and its length are kept and the
// flag stays 0, so the next poll tries again.
bool update_ufd_array(PollInstance* self) {
    Zv_ssize_t size = ZvDict_Size(self->dict);
    // An empty dict still asks for one byte, since realloc with size 0 may return null and would
    // look like a lack of memory.
    void* mem = std::realloc(self->ufds, size ? size * sizeof(pollfd) : 1);
    if (!mem) {
        ZvErr_NoMemory();
        return false;
    }
    self->ufds = static_cast<pollfd*>(mem);
    Zv_ssize_t pos = 0;
    ZvObject* key;
    ZvObject* value;
    int i = 0;
    while (ZvDict_Next(self->dict, &pos, &key, &value) && i < size) {
        // The conversions go unchecked because poll_register and poll_modify store only integers
        // made from C ints.
        self->ufds[i].fd = static_cast<int>(ZvLong_AsLong(key));
        self->ufds[i].events = static_cast<short>(ZvLong_AsLong(value));
        self->ufds[i].revents = 0;
        i++;
    }
    self->ufd_len = i;
    self->ufd_uptodate = 1;
    return true;
}

ZvObject* poll_register(ZvObject* o, ZvObject* args) {
    PollInstance* self = as_poll(o);
    ZvObject* fdobj;
    // The default mask when the caller gives no events. ParseTuple leaves it alone if the optional
    // argument is missing.
    int events = POLLIN | POLLPRI | POLLOUT;
    if (!ZvArg_ParseTuple(args, "O|i:register", &fdobj, &events)) return nullptr;
    int fd = ZvObject_AsFileDescriptor(fdobj);
    if (fd == -1) return nullptr;
    Ref key = Ref::steal(ZvLong_FromLong(fd));
    Ref value = Ref::steal(ZvLong_FromLong(events));
    // Registering a descriptor again replaces its mask, because the dict has one entry per number.
    // If storing fails, the flag is untouched and the array still agrees with the dict.
    if (!key || !value || ZvDict_SetItem(self->dict, key.get(), value.get()) < 0) return nullptr;
    self->ufd_uptodate = 0;
    Zv_RETURN_NONE;
}

ZvObject* poll_modify(ZvObject* o, ZvObject* args) {
    PollInstance* self = as_poll(o);
    ZvObject* fdobj;
    int events;
    if (!ZvArg_ParseTuple(args, "Oi:modify", &fdobj, &events)) return nullptr;
    int fd = ZvObject_AsFileDescriptor(fdobj);
    if (fd == -1) return nullptr;
    Ref key = Ref::steal(ZvLong_FromLong(fd));
    if (!key) return nullptr;
    // This lookup is what sets modify apart from register: an unknown descriptor raises IOError
    // with ENOENT and is not added.
    if (ZvDict_GetItem(self->dict, key.get()) == nullptr) {
        errno = ENOENT;
        return ZvErr_SetFromErrno(ZvExc_IOError);
    }
    Ref value = Ref::steal(ZvLong_FromLong(events));
    if (!value || ZvDict_SetItem(self->dict, key.get(), value.get()) < 0) return nullptr;
    self->ufd_uptodate = 0;
    Zv_RETURN_NONE;
}

// METH_ONE_ARG passes the argument itself and not a tuple, so there is nothing to parse. For a
// descriptor that isn't registered, the deletion fails and its exception is passed on.
ZvObject* poll_unregister(ZvObject* o, ZvObject* fdobj) {
    PollInstance* self = as_poll(o);
    int fd = ZvObject_AsFileDescriptor(fdobj);
    if (fd == -1) return nullptr;
    Ref key = Ref::steal(ZvLong_FromLong(fd));
    if (!key || ZvDict_DelItem(self->dict, key.get()) < 0) return nullptr;
    self->ufd_uptodate = 0;
    Zv_RETURN_NONE;
}

ZvObject* poll_poll(ZvObject* o, ZvObject* args) {
    PollInstance* self = as_poll(o);
    ZvObject* tout = nullptr;
    if (!ZvArg_UnpackTuple(args, "poll", 0, 1, &tout)) return nullptr;
    // A negative timeout makes poll() wait without limit, which serves both a missing argument and
    // None.
    int timeout = -1;
    if (tout && tout != Zv_None) {
        if (!ZvNumber_Check(tout)) {
            ZvErr_SetString(ZvExc_TypeError, "timeout must be an integer or None");
            return nullptr;
        }
        Ref n = Ref::steal(ZvNumber_Long(tout));
        if (!n) return nullptr;
        long t = ZvLong_AsLong(n.get());
        if (t == -1 && ZvErr_Occurred()) return nullptr;
        timeout = static_cast<int>(t);
    }
    // The array is rebuilt only after a register, modify or unregister, so repeated polls of an
    // unchanged set reuse it.
    if (!self->ufd_uptodate && !update_ufd_array(self)) return nullptr;
    int n;
    {
        Unlocked unlocked;
        n = poll(self->ufds, static_cast<nfds_t>(self->ufd_len), timeout);
    }
    if (n < 0) return ZvErr_SetFromErrno(SelectError);
    // poll() returns the number of entries with nonzero revents, which is exactly how many pairs
    // the list needs. After a timeout that is 0 and the list is empty.
    Ref result = Ref::steal(ZvList_New(n));
    if (!result) return nullptr;
    // j walks the array while i counts results. With revents of 0, 1, 0, 4 and n = 2, the pairs
    // come from indexes 1 and 3.
    int j = 0;
    for (int i = 0; i < n; i++) {
        while (j < self->ufd_len && self->ufds[j].revents == 0) j++;
        if (j >= self->ufd_len) break;
        // revents is a signed short, so the mask keeps a set top bit from giving a negative
        // number: 0x8000 becomes 32768 and not -32768.
        ZvObject* pair = Zv_BuildValue("ii", self->ufds[j].fd, self->ufds[j].revents & 0xffff);
        if (!pair) return nullptr;
        ZvList_SET_ITEM(result.get(), i, pair);
        j++;
    }
    return result.release();
}

void poll_destroy(ZvObject* o) {
    PollInstance* self = as_poll(o);
    std::free(self->ufds);
    // dict may be null here, when select_poll failed to create it, hence the null-tolerant form.
    // free() accepts a null ufds as well.
    Zv_XDECREF(self->dict);
    ZvObject_Free(o);
}

ZvMethodEntry poll_methods[] = {
    {"register", poll_register, METH_POSITIONAL,
     "register(fd[, eventmask]) -> watch fd for the events (POLLIN | POLLPRI | POLLOUT)."},
    {"modify", poll_modify, METH_POSITIONAL, "modify(fd, eventmask) -> change the events of a registered fd."},
    {"unregister", poll_unregister, METH_ONE_ARG, "unregister(fd) -> stop watching fd."},
    {"poll", poll_poll, METH_POSITIONAL,
     "poll([timeout]) -> list of (fd, events) ready within timeout milliseconds (None: no limit)."},
    {nullptr, nullptr, 0, nullptr},
};

// Completed by ZvType_Ready in ZvInit_select before the module exists, so select_poll can allocate
// from it. tp_basicsize makes room for the fields behind ob_base.
ZvTypeInstance PollType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "select.poll",
    .tp_basicsize = sizeof(PollInstance),
    .tp_destroy = poll_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = poll_methods,
};

ZvObject* select_poll(ZvObject*, ZvObject*) {
    PollInstance* self = reinterpret_cast<PollInstance*>(_ZvObject_New(&PollType));
    if (!self) return nullptr;
    // The flag starts at 0 so that the first poll builds the array, even if nothing was
    // registered.
    self->ufd_uptodate = 0;
    self->ufd_len = 0;
    // Must be set before the dict is created, because the failure path below destroys the object
    // and poll_destroy frees this pointer.
    self->ufds = nullptr;
    self->dict = ZvDict_New();
    if (!self->dict) {
        Zv_DECREF(reinterpret_cast<ZvObject*>(self));
        return nullptr;
    }
    return reinterpret_cast<ZvObject*>(self);
}

ZvMethodEntry select_methods[] = {
    {"select", select_select, METH_POSITIONAL,
     "select(rlist, wlist, xlist[, timeout]) -> (rlist, wlist, xlist) of the objects ready for\n"
     "reading, writing or an exceptional condition, waiting at most timeout seconds."},
    {"poll", select_poll, METH_NO_ARGS, "poll() -> a new poll object."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef select_module = {
    ZvModuleDefHead_INIT,
    "select",
    "Waiting until descriptors are ready: select() and poll objects.",
    -1,
    select_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};


constexpr zv::IntConstant kConstants[] = {
    {"POLLIN", POLLIN},         {"POLLPRI", POLLPRI},       {"POLLOUT", POLLOUT},       {"POLLERR", POLLERR},
    {"POLLHUP", POLLHUP},       {"POLLNVAL", POLLNVAL},     {"POLLRDNORM", POLLRDNORM}, {"POLLRDBAND", POLLRDBAND},
    {"POLLWRNORM", POLLWRNORM}, {"POLLWRBAND", POLLWRBAND},
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_select(void) {
    if (ZvType_Ready(&PollType) < 0) return nullptr;
    Ref m = Ref::steal(ZvModule_Create2(&select_module, ZV_API_VERSION));
    if (!m) return nullptr;
    // Created once and kept for the life of the process, so a repeated initialisation publishes
    // the same exception class that select and poll raise.
    if (!SelectError) {
        SelectError = ZvErr_NewException("select.error", nullptr, nullptr);
        if (!SelectError) return nullptr;
    }
    // The added reference is for the module, while the static pointer keeps its own.
    Zv_INCREF(SelectError);
    if (ZvModule_AddObject(m.get(), "error", SelectError) < 0) return nullptr;
    zv::add_int_constants(m.get(), kConstants);
    if (ZvErr_Occurred()) return nullptr;
    return m.release();
}
