// The _tracetally module: a deterministic profiler. Its Profiler installs a native profile
// hook and keeps, per function and per caller, call counts, recursive call counts, total
// and inline time; the functions live in a rotating tree keyed by address.
#include <sys/time.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "method_table.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

using zv::kw_fn;

// ---- The rotating tree: a search tree by pointer value that moves the keys looked up
// often towards its root, at random, with no balance bookkeeping.

struct RotatingNode {
    void* key;
    RotatingNode* left;
    RotatingNode* right;
};

// The generator behind the random rotations, shared by every profiler of the process.
uint32_t random_value = 1;
// Bits of random_value not yet handed out. Zero at the start, so the first request refills it.
uint32_t random_stream = 0;

// Takes the lowest bits of random_stream and shifts them out, multiplying random_value again once
// the stream holds too small a number. The first randombits(3) makes the stream 1082527, returns 7
// and leaves 135315. The multiplier is odd and the seed is 1, so random_value never becomes zero.
// The argument must stay below 32 for the shifts to be defined.
unsigned randombits(int bits) {
    if (random_stream < (1U << bits)) {
        random_value *= 1082527U;
        random_stream = random_value;
    }
    unsigned result = random_stream & ((1U << bits) - 1);
    random_stream >>= bits;
    return result;
}

// Compares addresses as integers because C++ gives no specified order for unrelated pointers under
// the plain operator.
bool key_lower(const void* a, const void* b) {
    return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b);
}

// Walks down to an empty slot and hangs the node there as a leaf, overwriting its child links.
// Duplicates are not detected: an equal key goes to the right. Callers therefore add only after
// RotatingTree_Get has found nothing.
void RotatingTree_Add(RotatingNode** root, RotatingNode* node) {
    while (*root) {
        root = key_lower(node->key, (*root)->key) ? &(*root)->left : &(*root)->right;
    }
    node->left = nullptr;
    node->right = nullptr;
    *root = node;
}

// Returns the node with this key or null. Seven of the eight values of randombits(3) give a plain
// search that changes nothing; the value 4 gives a search that may also rotate nodes on its path.
// Even a lookup can thus rewrite links and the root, which is why it takes the root's address.
RotatingNode* RotatingTree_Get(RotatingNode** root, void* key) {
    if (randombits(3) != 4) {
        RotatingNode* node = *root;
        while (node) {
            if (node->key == key) return node;
            node = key_lower(key, node->key) ? node->left : node->right;
        }
        return nullptr;
    }
    // pnode is the address of the link that leads to node, so a rotation can replace the whole
    // subtree in its parent, or at the root.
    RotatingNode** pnode = root;
    RotatingNode* node = *pnode;
    if (!node) return nullptr;
    while (true) {
        if (node->key == key) return node;
        bool rotate = randombits(1) == 0;
        RotatingNode* next;
        if (key_lower(key, node->key)) {
            next = node->left;
            if (!next) return nullptr;
            // Lifts the left child above its parent while keeping the key order. With 8 at the
            // top, 5 to its left and 6 to the right of 5, the result is 5 on top, 8 to its right
            // and 6 to the left of 8. pnode stays put, since the link it addresses now leads to 5,
            // the next node examined.
            if (rotate) {
                node->left = next->right;
                next->right = node;
                *pnode = next;
            } else {
                pnode = &node->left;
            }
        } else {
            next = node->right;
            if (!next) return nullptr;
            // The mirror image: the right child rises, and its left subtree, whose keys lie
            // between the two, becomes the old parent's right subtree.
            if (rotate) {
                node->right = next->left;
                next->left = node;
                *pnode = next;
            } else {
                pnode = &node->right;
            }
        }
        node = next;
    }
}

using EnumFn = int (*)(RotatingNode*, void*);

// Visits the nodes in rising key order, recursing to the left and looping to the right. The first
// non-zero result from fn ends the walk and is returned; an empty tree gives 0.
int RotatingTree_Enum(RotatingNode* root, EnumFn fn, void* arg) {
    while (root) {
        int result = RotatingTree_Enum(root->left, fn, arg);
        if (result) return result;
        RotatingNode* next = root->right;  // read first: fn may free the node
        result = fn(root, arg);
        if (result) return result;
        root = next;
    }
    return 0;
}

// ---- The profiler's records.

struct ProfilerSubEntry {
    // Must stay the first member, here and in ProfilerEntry: the code casts between the node's
    // address and the record's address, and frees the record through it.
    RotatingNode header;  // key: the callee's entry
    long long total_time;
    long long inline_time;
    long call_count;
    long recursive_call_count;
    // Calls from this caller to this callee that have been entered but not yet left. Time is added
    // to total_time only when this falls back to zero.
    long recursion_level;
};

struct ProfilerEntry {
    RotatingNode header;  // key: the code object, or a built-in's method definition
    // Owned reference, released by freeEntry. When it is the code object itself, it keeps that
    // object alive, so the address used as key cannot pass to another code object while the entry
    // exists.
    ZvObject* user_obj;
    long long total_time;
    long long inline_time;
    long call_count;
    long recursive_call_count;
    // How many calls of this function are active now, across all callers.
    long recursion_level;
    // Root of the tree of ProfilerSubEntry records, one per callee seen while kSubcalls was set;
    // null until the first.
    RotatingNode* calls;
};

// One active call. The records form a stack through previous, with the innermost call at
// ProfilerInstance::current; finished ones wait in free_contexts, linked through the same field.
struct ProfilerContext {
    long long start;
    // Total time of the direct callees that have already finished, subtracted at the end to get
    // the inline time.
    long long sub_time;
    ProfilerContext* previous;
    ProfilerEntry* entry;
};

constexpr int kEnabled = 0x001;
constexpr int kSubcalls = 0x002;
constexpr int kBuiltins = 0x004;
// Records a failure inside the hook, where no exception is raised. pending_exception turns it into
// a MemoryError later.
constexpr int kNoMemory = 0x100;

struct ProfilerInstance {
    ZvObject ob_base;
    RotatingNode* entries;
    ProfilerContext* current;
    ProfilerContext* free_contexts;
    int flags;
    // Owned callable, or null for the system clock.
    ZvObject* timer;
    // Seconds per tick of an integer timer. Zero or less means that the timer's result is read as
    // a float.
    double timer_unit;
};

ProfilerInstance* as_profiler(ZvObject* o) { return reinterpret_cast<ProfilerInstance*>(o); }

ZvObject* empty_tuple = nullptr;

// Microseconds: 5 seconds and 250000 microseconds give 5250000. profiler_getstats scales them back
// by 0.000001.
long long builtin_clock() {
    timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<long long>(tv.tv_sec) * 1000000 + tv.tv_usec;
}

// Calls the user's timer and converts the result to an integer tick count. An exception from the
// timer or the conversion is reported as unraisable and the reading becomes 0, so the hook can
// carry on.
long long call_timer(ProfilerInstance* pObj) {
    ZvObject* o = ZvObject_Call(pObj->timer, empty_tuple, nullptr);
    if (!o) {
        ZvErr_WriteUnraisable(pObj->timer);
        return 0;
    }
    long long result;
    if (pObj->timer_unit > 0.0) {
        result = ZvLong_AsLongLong(o);
    } else {
        // A float time as fixed point with 32 fractional bits.
        double value = ZvFloat_AsDouble(o);
        // A reading of 1.5 becomes 6442450944. profiler_getstats undoes this with the factor 1.0 /
        // 4294967296.0.
        result = static_cast<long long>(value * 4294967296.0);
    }
    Zv_DECREF(o);
    // Both conversions report failure through the error indicator, so one test after them covers
    // either branch.
    if (ZvErr_Occurred()) {
        ZvErr_WriteUnraisable(pObj->timer);
        return 0;
    }
    return result;
}

long long now(ProfilerInstance* pObj) { return pObj->timer ? call_timer(pObj) : builtin_clock(); }

// The object under which a function's statistics are reported.
ZvObject* normalize_user_obj(ZvObject* obj) {
    // Anything but a built-in is reported as itself. Every successful path returns a new
    // reference, which the caller must release or store.
    if (!ZvCFunction_Check(obj)) {
        Zv_INCREF(obj);
        return obj;
    }
    ZvCFunctionInstance* fn = reinterpret_cast<ZvCFunctionInstance*>(obj);
    const char* name = fn->entry->name;
    if (fn->self) {
        Ref attr_name = Ref::steal(ZvUnicode_FromString(name));
        if (attr_name) {
            // Looks the name up on the type of self, so the label is the repr of what the type
            // defines and does not depend on the particular object. If the lookup or the repr
            // fails, the error is dropped and a label is built from the name alone.
            ZvObject* found = _ZvType_Lookup(Zv_TYPE(fn->self), attr_name.get());
            if (found) {
                ZvObject* res = ZvObject_Repr(found);
                if (res) return res;
            }
        }
        ZvErr_Clear();
        return ZvUnicode_FromFormat("<built-in method %s>", name);
    }
    const char* modname = nullptr;
    // Declared outside the branch because modname may point into its bytes until the label has
    // been formatted.
    Ref utf8;
    ZvObject* mod = fn->module;
    if (mod && ZvUnicode_Check(mod)) {
        utf8 = Ref::steal(ZvUnicode_AsUTF8String(mod));
        if (utf8) modname = ZvBytes_AS_STRING(utf8.get());
    } else if (mod && ZvModule_Check(mod)) {
        modname = ZvModule_GetName(mod);
    }
    if (!modname) {
        ZvErr_Clear();
        modname = "builtins";
    }
    // Names from builtins go without a prefix: module math and name sin give <math.sin>, while
    // builtins and len give <len>.
    if (std::strcmp(modname, "builtins") != 0) return ZvUnicode_FromFormat("<%s.%s>", modname, name);
    return ZvUnicode_FromFormat("<%s>", name);
}

// Creates a zeroed entry and adds it to the tree; the caller must have checked that the key is
// absent. On failure it returns null with kNoMemory set and no exception pending.
ProfilerEntry* newProfilerEntry(ProfilerInstance* pObj, void* key, ZvObject* userObj) {
    ZvObject* obj = normalize_user_obj(userObj);
    if (!obj) {
        ZvErr_Clear();
        pObj->flags |= kNoMemory;
        return nullptr;
    }
    ProfilerEntry* self = static_cast<ProfilerEntry*>(std::malloc(sizeof(ProfilerEntry)));
    if (!self) {
        Zv_DECREF(obj);
        pObj->flags |= kNoMemory;
        return nullptr;
    }
    self->header.key = key;
    self->user_obj = obj;
    self->total_time = 0;
    self->inline_time = 0;
    self->call_count = 0;
    self->recursive_call_count = 0;
    self->recursion_level = 0;
    self->calls = nullptr;
    RotatingTree_Add(&pObj->entries, &self->header);
    return self;
}

ProfilerEntry* getEntry(ProfilerInstance* pObj, void* key) {
    return reinterpret_cast<ProfilerEntry*>(RotatingTree_Get(&pObj->entries, key));
}

// Finds the record for one caller and callee pair. The key is the callee's entry address, which
// stays valid because entries are freed only all together, in clearEntries.
ProfilerSubEntry* getSubEntry(ProfilerEntry* caller, ProfilerEntry* entry) {
    return reinterpret_cast<ProfilerSubEntry*>(RotatingTree_Get(&caller->calls, entry));
}

ProfilerSubEntry* newSubEntry(ProfilerInstance* pObj, ProfilerEntry* caller, ProfilerEntry* entry) {
    ProfilerSubEntry* self = static_cast<ProfilerSubEntry*>(std::malloc(sizeof(ProfilerSubEntry)));
    if (!self) {
        pObj->flags |= kNoMemory;
        return nullptr;
    }
    self->header.key = entry;
    self->total_time = 0;
    self->inline_time = 0;
    self->call_count = 0;
    self->recursive_call_count = 0;
    self->recursion_level = 0;
    RotatingTree_Add(&caller->calls, &self->header);
    return self;
}

int freeSubEntry(RotatingNode* header, void*) {
    std::free(header);
    return 0;
}

// Frees the callee records first, since their root is stored in the entry. freeSubEntry never
// reads its key, which may point to an entry freed earlier in the walk.
int freeEntry(RotatingNode* header, void*) {
    ProfilerEntry* entry = reinterpret_cast<ProfilerEntry*>(header);
    RotatingTree_Enum(entry->calls, freeSubEntry, nullptr);
    Zv_DECREF(entry->user_obj);
    std::free(entry);
    return 0;
}

// Drops the statistics and both context lists. Active contexts cannot outlive this, as they point
// to the freed entries.
void clearEntries(ProfilerInstance* pObj) {
    RotatingTree_Enum(pObj->entries, freeEntry, nullptr);
    pObj->entries = nullptr;
    // The active calls' records go too; their returns are then ignored.
    while (pObj->current) {
        ProfilerContext* c = pObj->current;
        pObj->current = c->previous;
        std::free(c);
    }
    while (pObj->free_contexts) {
        ProfilerContext* c = pObj->free_contexts;
        pObj->free_contexts = c->previous;
        std::free(c);
    }
}

// Pushes the call on the stack and raises the recursion levels that stopContext will lower.
void initContext(ProfilerInstance* pObj, ProfilerContext* self, ProfilerEntry* entry) {
    self->entry = entry;
    self->sub_time = 0;
    self->previous = pObj->current;
    pObj->current = self;
    ++entry->recursion_level;
    if ((pObj->flags & kSubcalls) && self->previous) {
        ProfilerEntry* caller = self->previous->entry;
        ProfilerSubEntry* sub = getSubEntry(caller, entry);
        if (!sub) sub = newSubEntry(pObj, caller, entry);
        if (sub) ++sub->recursion_level;
    }
    // Read last, so the bookkeeping above is not charged to the callee. If there is a caller, it
    // counts towards the caller's inline time.
    self->start = now(pObj);
}

// Pops the call and charges its time. If A runs for 10 ticks and calls B for 4, B gets 4 total and
// 4 inline and adds 4 to A's sub_time; A then gets 10 total and 6 inline. The clock is read first,
// to keep this work out of the measured call.
void stopContext(ProfilerInstance* pObj, ProfilerContext* self, ProfilerEntry* entry) {
    long long tt = now(pObj) - self->start;
    long long it = tt - self->sub_time;
    if (self->previous) self->previous->sub_time += tt;
    pObj->current = self->previous;
    // Only the outermost call adds to total_time, or recursion would count the same time twice. If
    // f takes 10 ticks with a nested f of 3, the total is 10, the inline time 3 + 7 = 10,
    // call_count 2 and recursive_call_count 1.
    if (--entry->recursion_level == 0) {
        entry->total_time += tt;
    } else {
        ++entry->recursive_call_count;
    }
    entry->inline_time += it;
    entry->call_count++;
    // The same accounting for the caller's record of this callee, with its own recursion level.
    // The record is absent if it could not be allocated.
    if ((pObj->flags & kSubcalls) && self->previous) {
        ProfilerEntry* caller = self->previous->entry;
        ProfilerSubEntry* sub = getSubEntry(caller, entry);
        if (sub) {
            if (--sub->recursion_level == 0) {
                sub->total_time += tt;
            } else {
                ++sub->recursive_call_count;
            }
            sub->inline_time += it;
            ++sub->call_count;
        }
    }
}

void ptrace_enter_call(ZvObject* self, void* key, ZvObject* userObj) {
    ProfilerInstance* pObj = as_profiler(self);
    ZvObject *type, *value, *traceback;
    // Sets a pending exception aside, because the code below clears and tests the error indicator.
    // It is put back at the end.
    ZvErr_Fetch(&type, &value, &traceback);
    ProfilerEntry* entry = getEntry(pObj, key);
    if (!entry) entry = newProfilerEntry(pObj, key, userObj);
    if (entry) {
        // Reuses a finished record where there is one, so malloc is needed only when the free list
        // is empty.
        ProfilerContext* context = pObj->free_contexts;
        if (context) {
            pObj->free_contexts = context->previous;
        } else {
            context = static_cast<ProfilerContext*>(std::malloc(sizeof(ProfilerContext)));
            if (!context) pObj->flags |= kNoMemory;
        }
        if (context) initContext(pObj, context, entry);
    }
    ZvErr_Restore(type, value, traceback);
}

void ptrace_leave_call(ZvObject* self, void* key) {
    ProfilerInstance* pObj = as_profiler(self);
    ProfilerContext* context = pObj->current;
    // Happens when a call began before profiling was enabled, or before the statistics were
    // cleared: its return has no record to close.
    if (!context) return;
    ProfilerEntry* entry = getEntry(pObj, key);
    if (entry) {
        stopContext(pObj, context, entry);
    } else {
        pObj->current = context->previous;
    }
    // Must come after stopContext, which still needs previous to find the caller; here the field
    // becomes the free list link.
    context->previous = pObj->free_contexts;
    pObj->free_contexts = context;
}

}  // namespace

// The hook given to ZvEval_SetProfile, with the profiler as self. Functions are keyed by code
// object, so function objects sharing one code object share an entry. It returns 0 in every case.
extern "C" int zv_tracetally_profiler_callback(ZvObject* self, ZvFrameInstance* frame, int what, ZvObject* arg) {
    switch (what) {
    case TRACE_EVENT_CALL:
        ptrace_enter_call(self, frame->f_code, reinterpret_cast<ZvObject*>(frame->f_code));
        break;
    case TRACE_EVENT_RETURN:
        ptrace_leave_call(self, frame->f_code);
        break;
    case TRACE_EVENT_C_CALL:
        // Built-ins are keyed by their method definition, so the same method bound to different
        // objects has one entry. With kBuiltins clear, their time stays in the caller's inline
        // time.
        if ((as_profiler(self)->flags & kBuiltins) && Zv_TYPE(arg) == &ZvCFunction_Type)
            ptrace_enter_call(self, reinterpret_cast<ZvCFunctionInstance*>(arg)->entry, arg);
        break;
    case TRACE_EVENT_C_EXCEPTION:
    // A built-in that raises is closed like one that returns, so its context does not stay on the
    // stack.
    case TRACE_EVENT_C_RETURN:
        if ((as_profiler(self)->flags & kBuiltins) && Zv_TYPE(arg) == &ZvCFunction_Type)
            ptrace_leave_call(self, reinterpret_cast<ZvCFunctionInstance*>(arg)->entry);
        break;
    default:
        break;
    }
    return 0;
}

namespace {

ZvStructFieldEntry profiler_entry_fields[] = {
    {"code", "code object or built-in function name"},
    {"callcount", "how many times this was called"},
    {"reccallcount", "how many times called recursively"},
    {"totaltime", "total time in this entry"},
    {"inlinetime", "inline time in this entry (not in subcalls)"},
    {"calls", "details of the calls"},
    {nullptr, nullptr},
};

ZvStructFieldEntry profiler_subentry_fields[] = {
    {"code", "called code object or built-in function name"},
    {"callcount", "how many times this is called"},
    {"reccallcount", "how many times this is called recursively"},
    {"totaltime", "total time spent in this call"},
    {"inlinetime", "inline time (not in further subcalls)"},
    {nullptr, nullptr},
};

// The count at the end must match the named fields above and the values that statsForEntry packs,
// in the same order.
ZvStructSequenceSpec profiler_entry_desc = {"_tracetally.profiler_entry", nullptr, profiler_entry_fields, 6};
ZvStructSequenceSpec profiler_subentry_desc = {"_tracetally.profiler_subentry", nullptr, profiler_subentry_fields,
                                               5};

constinit ZvTypeInstance StatsEntryType = {};
constinit ZvTypeInstance StatsSubEntryType = {};
// Becomes true once both record types are set up, so a repeated module initialisation does not set
// them up again.
constinit bool initialized = false;

struct StatsCollector {
    ZvObject* list;
    // Borrowed: the list belongs to the statsForEntry call in progress and is replaced for each
    // entry that has callees.
    ZvObject* sublist;
    double factor;
};

// Appends one callee record to the current sublist. The key leads to the callee's entry, which
// supplies the object to report. Returning -1 stops the enumeration with the exception set.
int statsForSubEntry(RotatingNode* node, void* arg) {
    ProfilerSubEntry* sentry = reinterpret_cast<ProfilerSubEntry*>(node);
    StatsCollector* collect = static_cast<StatsCollector*>(arg);
    ProfilerEntry* entry = reinterpret_cast<ProfilerEntry*>(sentry->header.key);
    Ref sinfo = Ref::steal(ZvObject_CallFunction(
        reinterpret_cast<ZvObject*>(&StatsSubEntryType), "((Olldd))", entry->user_obj, sentry->call_count,
        sentry->recursive_call_count, collect->factor * static_cast<double>(sentry->total_time),
        collect->factor * static_cast<double>(sentry->inline_time)));
    if (!sinfo) return -1;
    return ZvList_Append(collect->sublist, sinfo.get());
}

int statsForEntry(RotatingNode* node, void* arg) {
    ProfilerEntry* entry = reinterpret_cast<ProfilerEntry*>(node);
    StatsCollector* collect = static_cast<StatsCollector*>(arg);
    // An entry is made when a call starts, so it may have no finished call yet; such functions are
    // left out.
    if (entry->call_count == 0) return 0;
    Ref sublist;
    if (!entry->calls) {
        sublist = Ref::borrow(Zv_None);
    } else {
        sublist = Ref::steal(ZvList_New(0));
        if (!sublist) return -1;
        collect->sublist = sublist.get();
        if (RotatingTree_Enum(entry->calls, statsForSubEntry, collect) != 0) return -1;
    }
    // The doubled parentheses pass the six values as one tuple, the single sequence that the
    // record type takes.
    Ref info = Ref::steal(ZvObject_CallFunction(
        reinterpret_cast<ZvObject*>(&StatsEntryType), "((OllddO))", entry->user_obj, entry->call_count,
        entry->recursive_call_count, collect->factor * static_cast<double>(entry->total_time),
        collect->factor * static_cast<double>(entry->inline_time), sublist.get()));
    if (!info) return -1;
    return ZvList_Append(collect->list, info.get());
}

// Raises the failure noted by the hook and clears the flag, so it is reported once and the next
// request can succeed.
bool pending_exception(ProfilerInstance* pObj) {
    if (pObj->flags & kNoMemory) {
        pObj->flags &= ~kNoMemory;
        ZvErr_SetString(ZvExc_MemoryError, "memory was exhausted while profiling");
        return true;
    }
    return false;
}

// Builds the list by walking the entry tree. Calls still active are not charged here;
// profiler_disable does that.
ZvObject* profiler_getstats(ZvObject* self, ZvObject*) {
    ProfilerInstance* pObj = as_profiler(self);
    if (pending_exception(pObj)) return nullptr;
    StatsCollector collect;
    if (pObj->timer) {
        // The factor turns ticks into reported time. An integer timer with unit 0.001 and 2500
        // ticks gives 2.5.
        collect.factor = pObj->timer_unit > 0.0 ? pObj->timer_unit : 1.0 / 4294967296.0;
    } else {
        collect.factor = 0.000001;
    }
    Ref list = Ref::steal(ZvList_New(0));
    if (!list) return nullptr;
    collect.list = list.get();
    collect.sublist = nullptr;
    if (RotatingTree_Enum(pObj->entries, statsForEntry, &collect) != 0) return nullptr;
    return list.release();
}

// 0 clears the flag, a positive value sets it, a negative one leaves it.
void setSubcalls(ProfilerInstance* pObj, int nvalue) {
    if (nvalue == 0) pObj->flags &= ~kSubcalls;
    else if (nvalue > 0) pObj->flags |= kSubcalls;
}

void setBuiltins(ProfilerInstance* pObj, int nvalue) {
    if (nvalue == 0) pObj->flags &= ~kBuiltins;
    else if (nvalue > 0) pObj->flags |= kBuiltins;
}

char* enable_kwlist[] = {const_cast<char*>("subcalls"), const_cast<char*>("builtins"), nullptr};

ZvObject* profiler_enable(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    ProfilerInstance* pObj = as_profiler(self);
    // -1 marks an argument that was not given, so the setting from the constructor or an earlier
    // enable stays.
    int subcalls = -1, builtins = -1;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "|ii:enable", enable_kwlist, &subcalls, &builtins)) return nullptr;
    setSubcalls(pObj, subcalls);
    setBuiltins(pObj, builtins);
    ZvEval_SetProfile(zv_tracetally_profiler_callback, self);
    pObj->flags |= kEnabled;
    Zv_RETURN_NONE;
}

// The calls still active are charged up to now; their records are freed.
void flush_unmatched(ProfilerInstance* pObj) {
    while (pObj->current) {
        ProfilerContext* context = pObj->current;
        if (context->entry) {
            stopContext(pObj, context, context->entry);
        } else {
            pObj->current = context->previous;
        }
        std::free(context);
    }
}

ZvObject* profiler_disable(ZvObject* self, ZvObject*) {
    ProfilerInstance* pObj = as_profiler(self);
    pObj->flags &= ~kEnabled;
    // Removed before the flush, so that a timer called by flush_unmatched no longer triggers the
    // hook. The statistics remain for getstats, and a later enable adds to them.
    ZvEval_SetProfile(nullptr, nullptr);
    flush_unmatched(pObj);
    if (pending_exception(pObj)) return nullptr;
    Zv_RETURN_NONE;
}

// Leaves the hook and flags as they are, so an enabled profiler goes on collecting from empty.
ZvObject* profiler_clear(ZvObject* self, ZvObject*) {
    clearEntries(as_profiler(self));
    Zv_RETURN_NONE;
}

void profiler_destroy(ZvObject* self) {
    ProfilerInstance* op = as_profiler(self);
    if (op->flags & kEnabled) ZvEval_SetProfile(nullptr, nullptr);
    // Must come before the timer is released, because closing the active calls reads the clock.
    flush_unmatched(op);
    clearEntries(op);
    Zv_XDECREF(op->timer);
    Zv_TYPE(self)->tp_free(self);
}

char* init_kwlist[] = {const_cast<char*>("timer"), const_cast<char*>("timeunit"), const_cast<char*>("subcalls"),
                       const_cast<char*>("builtins"), nullptr};

int profiler_init(ZvObject* self, ZvObject* args, ZvObject* kw) {
    ProfilerInstance* pObj = as_profiler(self);
    ZvObject* timer = nullptr;
    double timeunit = 0.0;
    int subcalls = 1, builtins = 1;
    // Parsing comes before any change, so bad arguments leave the profiler as it was.
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "|Odii:Profiler", init_kwlist, &timer, &timeunit, &subcalls,
                                     &builtins))
        return -1;
    setSubcalls(pObj, subcalls);
    setBuiltins(pObj, builtins);
    // Initialisation can run again on the same object. The new timer is stored before the old one
    // is released, as that release may run other code that must not find the old pointer here.
    ZvObject* old = pObj->timer;
    Zv_XINCREF(timer);
    pObj->timer = timer;
    pObj->timer_unit = timeunit;
    Zv_XDECREF(old);
    return 0;
}


ZvMethodEntry profiler_methods[] = {
    {"getstats", profiler_getstats, METH_NO_ARGS,
     "getstats() -> list of profiler_entry records, one per function called:\n"
     "(code, callcount, reccallcount, totaltime, inlinetime, calls), calls being a list of\n"
     "profiler_subentry records (code, callcount, reccallcount, totaltime, inlinetime) of\n"
     "the functions it called, or None."},
    {"enable", kw_fn(profiler_enable), METH_POSITIONAL | METH_WITH_KEYWORDS,
     "enable(subcalls=True, builtins=True) -> starts collecting statistics in this thread."},
    {"disable", profiler_disable, METH_NO_ARGS, "disable() -> stops collecting statistics."},
    {"clear", profiler_clear, METH_NO_ARGS, "clear() -> drops all statistics collected so far."},
    {nullptr, nullptr, 0, nullptr},
};

// profiler_init sets neither the tree nor the context lists, so the code relies on the allocator
// handing out zeroed memory.
ZvTypeInstance ProfilerType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "_tracetally.Profiler",
    .tp_basicsize = sizeof(ProfilerInstance),
    .tp_destroy = profiler_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "Profiler(timer=None, timeunit=None, subcalls=True, builtins=True)\n\n"
              "Builds a profiler object using the given timer (the system clock unless one is\n"
              "given) and timeunit (seconds per unit of an int timer; a float timer is in its\n"
              "own units).",
    .tp_method_entries = profiler_methods,
    .tp_init = profiler_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_Free,
};

ZvModuleDef tracetally_module = {
    ZvModuleDefHead_INIT,
    "_tracetally",
    "Fast profiler",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// Readies the types, then publishes them in the module's dictionary. On failure it returns null,
// and the Ref drops the new module.
extern "C" ZV_API ZvObject* ZvInit__tracetally(void) {
    if (ZvType_Ready(&ProfilerType) < 0) return nullptr;
    Ref m = Ref::steal(ZvModule_Create2(&tracetally_module, ZV_API_VERSION));
    if (!m) return nullptr;
    ZvObject* d = ZvModule_GetDict(m.get());
    if (!initialized) {
        ZvStructSequence_InitType(&StatsEntryType, &profiler_entry_desc);
        // The setup call's result is not available here, so failure is read from the error
        // indicator.
        if (ZvErr_Occurred()) return nullptr;
        ZvStructSequence_InitType(&StatsSubEntryType, &profiler_subentry_desc);
        if (ZvErr_Occurred()) return nullptr;
        initialized = true;
    }
    // Made once and kept in a global for call_timer, which then needs no new argument tuple for
    // each reading.
    if (!empty_tuple) {
        empty_tuple = ZvTuple_New(0);
        if (!empty_tuple) return nullptr;
    }
    if (ZvDict_SetItemString(d, "Profiler", reinterpret_cast<ZvObject*>(&ProfilerType)) < 0 ||
        ZvDict_SetItemString(d, "profiler_entry", reinterpret_cast<ZvObject*>(&StatsEntryType)) < 0 ||
        ZvDict_SetItemString(d, "profiler_subentry", reinterpret_cast<ZvObject*>(&StatsSubEntryType)) < 0)
        return nullptr;
    return m.release();
}
