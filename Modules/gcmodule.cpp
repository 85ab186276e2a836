// The cycle collector: allocation of collected objects, the three generations and the
// collection that finds groups of containers referenced only from inside the group.
#include "zelvan.h"
#include "gcmodule.hpp"
#include "container_common.hpp"
#include "dictobject.hpp"
#include "visit_walks.hpp"
#include "zv_io.h"

#include <stdio.h>

namespace {

constexpr int kNumGen = ZV_GC_NUM_GENERATIONS;

constinit ZvGCGeneration generations[kNumGen] = {
    {{&generations[0].head, &generations[0].head, 0, 0}, 700, 0},
    {{&generations[1].head, &generations[1].head, 0, 0}, 10, 0},
    {{&generations[2].head, &generations[2].head, 0, 0}, 10, 0},
};

constinit int enabled = 1;
constinit int collecting = 0;
constinit int debug = 0;
constinit ZvObject* garbage = nullptr;
constinit ZvObject* gc_context_str = nullptr;
// Objects promoted into the oldest generation since the last full collection, and the
// size of that generation right after it: a full collection waits until the first is
// at least a quarter of the second, so its cost follows the growth of the old objects.
constinit Zv_ssize_t long_lived_pending = 0;
constinit Zv_ssize_t long_lived_size = 0;
// While the interpreter starts, the objects it makes live as long as it does: collecting
// them finds nothing. Automatic collections wait until start-up ends, unless start-up
// code (a site customisation) allocates so much that its garbage could matter.
constinit bool startup_hold = false;
constexpr int kStartupAllocations = 100000;

ZvGCHeader* gen_head(int g) { return &generations[g].head; }

void list_init(ZvGCHeader* list) { list->next = list->prev = list; }
bool list_is_empty(ZvGCHeader* list) { return list->next == list; }

void list_append(ZvGCHeader* node, ZvGCHeader* list) {
    node->next = list;
    node->prev = list->prev;
    node->prev->next = node;
    list->prev = node;
}

void list_remove(ZvGCHeader* node) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    node->next = nullptr;
}

// Unlinks node from its list and appends it to the tail of list.
void list_move(ZvGCHeader* node, ZvGCHeader* list) {
    node->prev->next = node->next;
    node->next->prev = node->prev;
    list_append(node, list);
}

// Appends every node of from to the tail of to; from ends empty.
void list_merge(ZvGCHeader* from, ZvGCHeader* to) {
    if (!list_is_empty(from)) {
        ZvGCHeader* tail = to->prev;
        tail->next = from->next;
        tail->next->prev = tail;
        to->prev = from->prev;
        to->prev->next = to;
    }
    list_init(from);
}

Zv_ssize_t list_size(ZvGCHeader* list) {
    Zv_ssize_t n = 0;
    for (ZvGCHeader* g = list->next; g != list; g = g->next) n++;
    return n;
}

// Every container count starts as the true reference count ...
void update_refs(ZvGCHeader* young) {
    for (ZvGCHeader* g = young->next; g != young; g = g->next) {
        g->refs = Zv_REFCNT(ZV_FROM_GC(g));
        // A count of 0 here would mean an object on a list that should have been freed:
        // the next steps would take it for garbage while something still uses it.
    }
}

// Whether op takes part in collection: ZvObject_IS_COLLECTED, with the commonest case of
// its per-instance hook, a plain type object (only classes are collected), answered inline.
[[gnu::always_inline]] inline bool is_collected(ZvObject* op) {
    ZvTypeInstance* t = Zv_TYPE(op);
    if (!ZvType_IS_COLLECTED(t)) return false;
    if (t->tp_is_collected == nullptr) return true;
    if (t == &ZvType_Type) return ZvType_HasFeature(reinterpret_cast<ZvTypeInstance*>(op), ZV_TYPE_HEAP);
    return t->tp_is_collected(op);
}

// is_collected of an object known to be a type: nearly always a direct instance of type.
[[gnu::always_inline]] inline bool is_collected_type(ZvObject* op) {
    if (Zv_TYPE(op) == &ZvType_Type) return ZvType_HasFeature(reinterpret_cast<ZvTypeInstance*>(op), ZV_TYPE_HEAP);
    return is_collected(op);
}

// Of a referent that takes part in collection: whether it keeps the tuple or dict that
// holds it tracked (zv::may_be_tracked): anything but an exact tuple that left the lists.
[[gnu::always_inline]] inline bool keeps_holder_tracked(ZvObject* op) {
    return Zv_TYPE(op) != &ZvTuple_Type || _ZvObject_GC_IS_TRACKED(op);
}

// Walks what op refers to for one of the collector's own visitors: visit gets each
// referent that takes part in collection, in the order of op's own visit function; the
// other types are walked by that function with fn, which makes the same test itself. The
// common containers are walked here, with the visitor inline, most of them by the walks
// their visit functions share (visit_walks.hpp); the keys of a dict with str lookup are
// all strs outside the collector, so only its values are visited. A dict's table and its
// end are read once: the visitor's stores could otherwise alias them. The five descriptor
// types share one visit function, which visits the owner type alone; a built-in function
// visits its self, then its module.
//
// The answer is false for an exact tuple or dict that nothing it refers to can keep in a
// cycle (an empty slot keeps a tuple still being filled): move_unreachable untracks it,
// as _ZvTuple_MaybeUntrack and _ZvDict_MaybeUntrack would at the same point.
template <class Visit>
[[gnu::always_inline]] inline bool walk_collected(ZvObject* op, Visit&& visit, ZvVisitFn fn, void* arg) {
    auto each = [&visit](ZvObject* o) {
        if (is_collected(o)) visit(o);
        return 0;
    };
    ZvTypeInstance* t = Zv_TYPE(op);
    if (t == &ZvTuple_Type) {
        auto* tp = reinterpret_cast<ZvTupleInstance*>(op);
        bool keep = false;
        for (Zv_ssize_t i = Zv_SIZE(op); --i >= 0;) {
            ZvObject* v = tp->items[i];
            if (v == nullptr) {
                keep = true;
            } else if (is_collected(v)) {
                visit(v);
                keep |= keeps_holder_tracked(v);
            }
        }
        return keep;
    }
    if (t == &ZvDict_Type) {
        auto* mp = reinterpret_cast<ZvDictInstance*>(op);
        ZvDictEntry* ep = mp->table;
        ZvDictEntry* end = ep + mp->mask + 1;
        bool keep = false;
        if (zv::dict_has_str_lookup(mp)) {
            // Eight slots per step: a table holds a power of two of them, at least eight.
            static_assert(ZV_DICT_MINSIZE % 8 == 0, "a table's size is a multiple of eight");
            for (; ep != end; ep += 8) {
#pragma GCC unroll 8
                for (int k = 0; k < 8; k++) {
                    ZvObject* value = ep[k].value;
                    if (value && is_collected(value)) {
                        visit(value);
                        keep |= keeps_holder_tracked(value);
                    }
                }
            }
        } else {
            for (; ep != end; ++ep) {
                ZvObject* value = ep->value;
                if (!value) continue;
                ZvObject* key = ep->key;
                if (key && is_collected(key)) {
                    visit(key);
                    keep |= keeps_holder_tracked(key);
                }
                if (is_collected(value)) {
                    visit(value);
                    keep |= keeps_holder_tracked(value);
                }
            }
        }
        return keep;
    }
    if (t == &ZvList_Type) {
        auto* lp = reinterpret_cast<ZvListInstance*>(op);
        for (Zv_ssize_t i = Zv_SIZE(op); --i >= 0;)
            if (ZvObject* v = lp->items[i]) each(v);
        return true;
    }
    ZvTraverseFn traverse = t->tp_visit_refs;
    if (traverse == zv::descr_traverse) {
        auto* owner = reinterpret_cast<ZvObject*>(reinterpret_cast<ZvDescrInstance*>(op)->owner_type);
        if (owner && is_collected_type(owner)) visit(owner);
    } else if (traverse == zv::subtype_traverse) {
        zv::walk_instance(op, each, [=](ZvTraverseFn native) { return native(op, fn, arg); });
    } else if (t == &ZvCFunction_Type) {
        auto* cf = reinterpret_cast<ZvCFunctionInstance*>(op);
        if (ZvObject* s = cf->self) each(s);
        if (ZvObject* m = cf->module) each(m);
    } else if (t == &ZvMethod_Type) {
        zv::walk_method(op, each);
    } else if (t == &ZvCell_Type) {
        zv::walk_cell(op, each);
    } else if (t == &ZvType_Type) {
        zv::walk_type(op, each);
    } else if (traverse) {
        traverse(op, fn, arg);
    }
    return true;
}

[[gnu::always_inline]] inline void decref(ZvObject* op) {
    ZvGCHeader* g = ZV_AS_GC(op);
    if (g->refs > 0) g->refs--;
}

int visit_decref(ZvObject* op, void*) {
    if (op && is_collected(op)) decref(op);
    return 0;
}

// ... minus the references from inside young: what remains comes from outside.
void subtract_refs(ZvGCHeader* young) {
    for (ZvGCHeader* g = young->next; g != young; g = g->next)
        (void)walk_collected(ZV_FROM_GC(g), decref, visit_decref, nullptr);
}

[[gnu::always_inline]] inline void mark_reachable(ZvObject* op, ZvGCHeader* reachable) {
    ZvGCHeader* g = ZV_AS_GC(op);
    if (g->refs == 0) {
        // Not yet walked: the walk reaches it later and sees it as reachable.
        g->refs = 1;
    } else if (g->refs == ZV_GC_TENTATIVELY_UNREACHABLE) {
        // Already moved aside; bring it back so the walk visits what it refers to.
        list_move(g, reachable);
        g->refs = 1;
    }
}

int visit_reachable(ZvObject* op, void* arg) {
    if (op && is_collected(op)) mark_reachable(op, static_cast<ZvGCHeader*>(arg));
    return 0;
}

// Moves the containers not reachable from outside young to unreachable; the count of those
// left in young. The next container is read after the walk, which can append to young.
Zv_ssize_t move_unreachable(ZvGCHeader* young, ZvGCHeader* unreachable) {
    Zv_ssize_t kept = 0;
    ZvGCHeader* g = young->next;
    while (g != young) {
        if (g->refs) {
            ZvObject* op = ZV_FROM_GC(g);
            g->refs = ZV_GC_REACHABLE;
            bool keep = walk_collected(
                op, [young](ZvObject* o) { mark_reachable(o, young); }, visit_reachable, young);
            ZvGCHeader* next = g->next;
            if (!keep)
                _ZvObject_GC_UNTRACK(op);
            else if (_ZvObject_GC_IS_TRACKED(op))
                kept++;
            g = next;
        } else {
            ZvGCHeader* next = g->next;
            list_move(g, unreachable);
            g->refs = ZV_GC_TENTATIVELY_UNREACHABLE;
            g = next;
        }
    }
    return kept;
}

bool has_finalizer(ZvObject* op) {
    if (Zv_TYPE(op) == &ZvGen_Type) return ZvGen_NeedsFinalizing(op) != 0;
    return Zv_TYPE(op)->tp_del != nullptr;
}

void move_finalizers(ZvGCHeader* unreachable, ZvGCHeader* finalizers) {
    ZvGCHeader* g = unreachable->next;
    while (g != unreachable) {
        ZvGCHeader* next = g->next;
        if (has_finalizer(ZV_FROM_GC(g))) {
            list_move(g, finalizers);
            g->refs = ZV_GC_REACHABLE;
        }
        g = next;
    }
}

[[gnu::always_inline]] inline void move_to(ZvObject* op, ZvGCHeader* list) {
    ZvGCHeader* g = ZV_AS_GC(op);
    if (g->refs == ZV_GC_TENTATIVELY_UNREACHABLE) {
        list_move(g, list);
        g->refs = ZV_GC_REACHABLE;
    }
}

int visit_move(ZvObject* op, void* arg) {
    if (op && is_collected(op)) move_to(op, static_cast<ZvGCHeader*>(arg));
    return 0;
}

// Nothing reachable from an object with a finaliser may be freed: the finaliser could
// still use it. The walk also covers what it appends.
void move_finalizer_reachable(ZvGCHeader* finalizers) {
    for (ZvGCHeader* g = finalizers->next; g != finalizers; g = g->next) {
        (void)walk_collected(
            ZV_FROM_GC(g), [finalizers](ZvObject* o) { move_to(o, finalizers); }, visit_move, finalizers);
    }
}

// Clears the weak references to unreachable objects before anything is freed, so no
// callback can see a half-cleared cycle.
Zv_ssize_t handle_weakrefs(ZvGCHeader* unreachable, ZvGCHeader* old) {
    return zv::gc_weakref_step(unreachable, old);
}

void debug_report(const char* word, ZvObject* op) {
    ZvSys_WriteStderr("gc: %.100s <%.100s %p>\n", word, Zv_TYPE(op)->tp_name, (void*)op);
}

void delete_garbage(ZvGCHeader* unreachable, ZvGCHeader* old) {
    while (!list_is_empty(unreachable)) {
        ZvGCHeader* g = unreachable->next;
        ZvObject* op = ZV_FROM_GC(g);
        if (debug & ZV_GC_DEBUG_SAVEALL) {
            (void)ZvList_Append(garbage, op);
        } else if (ZvInquiryFn clear = Zv_TYPE(op)->tp_clear_refs) {
            Zv_INCREF(op);
            clear(op);
            Zv_DECREF(op);
        }
        if (unreachable->next == g) {
            // Still alive: it goes on living in the older generation.
            list_move(g, old);
            g->refs = ZV_GC_REACHABLE;
        }
    }
}

void make_garbage_list() {
    if (garbage == nullptr) {
        garbage = ZvList_New(0);
        if (garbage == nullptr) Zv_FatalError("gc couldn't create gc.garbage list");
    }
}

// Uncollectable objects go to gc.garbage; the first failing append stops the loop and
// leaves its error for the final check.
void handle_finalizers(ZvGCHeader* finalizers, ZvGCHeader* old) {
    make_garbage_list();
    for (ZvGCHeader* g = finalizers->next; g != finalizers; g = g->next) {
        ZvObject* op = ZV_FROM_GC(g);
        if ((debug & ZV_GC_DEBUG_SAVEALL) || has_finalizer(op)) {
            if (ZvList_Append(garbage, op) < 0) break;
        }
    }
    list_merge(finalizers, old);
}

void clear_freelists() {
    (void)ZvMethod_ClearFreeList();
    (void)ZvFrame_ClearFreeList();
    (void)ZvCFunction_ClearFreeList();
    (void)ZvTuple_ClearFreeList();
    (void)ZvUnicodeUCS2_ClearFreelist();
    (void)ZvFloat_ClearFreeList();
}

Zv_ssize_t collect(int generation) {
    double t1 = 0.0;
    if (debug & ZV_GC_DEBUG_STATS) {
        t1 = zv::gc_time();
        ZvSys_WriteStderr("gc: collecting generation %d...\n", generation);
        ZvSys_WriteStderr("gc: objects in each generation:");
        for (int i = 0; i < kNumGen; i++) ZvSys_WriteStderr(" %zd", list_size(gen_head(i)));
        ZvSys_WriteStderr("\n");
    }

    if (generation + 1 < kNumGen) generations[generation + 1].count += 1;
    for (int i = 0; i <= generation; i++) generations[i].count = 0;

    for (int i = 0; i < generation; i++) list_merge(gen_head(i), gen_head(generation));
    ZvGCHeader* young = gen_head(generation);
    ZvGCHeader* old = generation < kNumGen - 1 ? gen_head(generation + 1) : young;

    update_refs(young);
    subtract_refs(young);

    ZvGCHeader unreachable;
    list_init(&unreachable);
    Zv_ssize_t kept = move_unreachable(young, &unreachable);

    if (young != old) {
        if (generation == kNumGen - 2) long_lived_pending += kept;
        list_merge(young, old);
    } else {
        long_lived_pending = 0;
        long_lived_size = kept;
    }

    ZvGCHeader finalizers;
    list_init(&finalizers);
    move_finalizers(&unreachable, &finalizers);
    move_finalizer_reachable(&finalizers);

    Zv_ssize_t m = 0;
    for (ZvGCHeader* g = unreachable.next; g != &unreachable; g = g->next) {
        m++;
        if (debug & ZV_GC_DEBUG_COLLECTABLE) debug_report("collectable", ZV_FROM_GC(g));
    }
    m += handle_weakrefs(&unreachable, old);

    if (debug & ZV_GC_DEBUG_SAVEALL) make_garbage_list();
    delete_garbage(&unreachable, old);

    Zv_ssize_t n = 0;
    for (ZvGCHeader* g = finalizers.next; g != &finalizers; g = g->next) {
        n++;
        if (debug & ZV_GC_DEBUG_UNCOLLECTABLE) debug_report("uncollectable", ZV_FROM_GC(g));
    }
    if (debug & ZV_GC_DEBUG_STATS) {
        double t2 = zv::gc_time();
        if (m == 0 && n == 0)
            ZvSys_WriteStderr("gc: done");
        else
            ZvSys_WriteStderr("gc: done, %zd unreachable, %zd uncollectable", m + n, n);
        if (t1 && t2) ZvSys_WriteStderr(", %.4fs elapsed", t2 - t1);
        ZvSys_WriteStderr(".\n");
    }

    handle_finalizers(&finalizers, old);

    if (generation == kNumGen - 1) clear_freelists();

    if (ZvErr_Occurred()) {
        if (gc_context_str == nullptr) gc_context_str = ZvUnicodeUCS2_FromString("garbage collection");
        ZvErr_WriteUnraisable(gc_context_str);
        Zv_FatalError("unexpected exception during garbage collection");
    }
    return m + n;
}

// Collects the oldest generation whose count is above its threshold. The oldest one
// also waits for the long-lived rule.
Zv_ssize_t collect_generations() {
    for (int i = kNumGen - 1; i >= 0; i--) {
        if (generations[i].count > generations[i].threshold) {
            if (i == kNumGen - 1 && long_lived_pending < long_lived_size / 4) continue;
            return collect(i);
        }
    }
    return 0;
}

}  // namespace

extern "C" {

ZvGCHeader* _ZvGC_generation0 = &generations[0].head;

void* _ZvObject_GC_Malloc(size_t size) {
    if (size > (size_t)ZV_SSIZE_T_MAX - sizeof(ZvGCHeader)) return ZvErr_NoMemory();
    ZvGCHeader* g = static_cast<ZvGCHeader*>(ZvObject_Malloc(sizeof(ZvGCHeader) + size));
    if (g == nullptr) return ZvErr_NoMemory();
    g->next = nullptr;
    g->refs = ZV_GC_UNTRACKED;
    generations[0].count++;
    if (generations[0].count > generations[0].threshold && enabled &&
        (!startup_hold || generations[0].count > kStartupAllocations) &&
        generations[0].threshold && !collecting && !ZvErr_Occurred()) {
        collecting = 1;
        (void)collect_generations();
        collecting = 0;
    }
    return g + 1;
}

ZvObject* _ZvObject_GC_New(ZvTypeInstance* type) {
    ZvObject* op = static_cast<ZvObject*>(_ZvObject_GC_Malloc((size_t)type->tp_basicsize));
    if (op == nullptr) return nullptr;
    op->type = type;
    _Zv_NewReference(op);  // test builds count the object as live
    return op;
}

static size_t var_size(ZvTypeInstance* type, Zv_ssize_t n) {
    return ((size_t)type->tp_basicsize + (size_t)n * (size_t)type->tp_itemsize + 7) & ~(size_t)7;
}

ZvVarSizeObject* _ZvObject_GC_NewVar(ZvTypeInstance* type, Zv_ssize_t n) {
    ZvVarSizeObject* op = static_cast<ZvVarSizeObject*>(_ZvObject_GC_Malloc(var_size(type, n)));
    if (op == nullptr) return nullptr;
    op->base.type = type;
    op->item_count = n;
    _Zv_NewReference(&op->base);
    return op;
}

ZvVarSizeObject* _ZvObject_GC_Resize(ZvVarSizeObject* op, Zv_ssize_t n) {
    size_t size = var_size(Zv_TYPE(op), n);
    if (n < 0 || size > (size_t)ZV_SSIZE_T_MAX - sizeof(ZvGCHeader))
        return reinterpret_cast<ZvVarSizeObject*>(ZvErr_NoMemory());
    ZvGCHeader* g = ZV_AS_GC(op);
    g = static_cast<ZvGCHeader*>(ZvObject_Realloc(g, sizeof(ZvGCHeader) + size));
    if (g == nullptr) return reinterpret_cast<ZvVarSizeObject*>(ZvErr_NoMemory());
    op = reinterpret_cast<ZvVarSizeObject*>(ZV_FROM_GC(g));
    op->item_count = n;
    return op;
}

void _ZvObject_GC_Track(ZvObject* op) {
    ZvGCHeader* g = ZV_AS_GC(op);
    if (g->refs != ZV_GC_UNTRACKED) Zv_FatalError("GC object already tracked");
    _ZvObject_GC_TRACK(op);
}

void ZvObject_GC_Track(void* op) { _ZvObject_GC_Track(static_cast<ZvObject*>(op)); }

void _ZvObject_GC_UnTrack(ZvObject* op) {
    if (_ZvObject_GC_IS_TRACKED(op)) _ZvObject_GC_UNTRACK(op);
}

void ZvObject_GC_UnTrack(void* op) { _ZvObject_GC_UnTrack(static_cast<ZvObject*>(op)); }

void _ZvObject_GC_Del(ZvObject* op) {
    ZvGCHeader* g = ZV_AS_GC(op);
    if (g->refs != ZV_GC_UNTRACKED) list_remove(g);
    if (generations[0].count > 0) generations[0].count--;
    ZvObject_Free(g);
}

void ZvObject_GC_Del(void* op) { _ZvObject_GC_Del(static_cast<ZvObject*>(op)); }

Zv_ssize_t ZvGC_Collect(void) {
    if (collecting) return 0;
    collecting = 1;
    Zv_ssize_t n = collect(kNumGen - 1);
    collecting = 0;
    return n;
}

void _ZvGC_Dump(ZvGCHeader* g) { _ZvObject_Dump(ZV_FROM_GC(g)); }

}  // extern "C"

namespace zv {

Zv_ssize_t gc_collect_generation(int generation) {
    if (collecting) return 0;
    collecting = 1;
    Zv_ssize_t n = collect(generation);
    collecting = 0;
    return n;
}

GCState gc_state() {
    GCState s;
    for (int i = 0; i < kNumGen; i++) {
        s.threshold[i] = generations[i].threshold;
        s.count[i] = generations[i].count;
    }
    s.enabled = enabled;
    s.debug = debug;
    s.long_lived_pending = long_lived_pending;
    s.long_lived_size = long_lived_size;
    return s;
}

void gc_set_threshold(int g, int value) { generations[g].threshold = value; }
void gc_set_enabled(int on) { enabled = on; }
void gc_set_debug(int flags) { debug = flags; }
ZvObject* gc_garbage() { return garbage; }
ZvObject* gc_garbage_list() {
    make_garbage_list();
    return garbage;
}
ZvGCHeader* gc_generation_head(int g) { return gen_head(g); }
Zv_ssize_t gc_generation_size(int g) { return list_size(gen_head(g)); }

double gc_time() { return 0.0; }

// Clears every weak reference to an unreachable object before any callback runs, so no
// callback sees a half-cleared group. References that are garbage themselves get no
// call. Survivors of their callbacks move to old; the result counts the freed ones.
Zv_ssize_t gc_weakref_step(ZvGCHeader* unreachable, ZvGCHeader* old) {
    ZvGCHeader calls;
    list_init(&calls);
    for (ZvGCHeader* g = unreachable->next; g != unreachable; g = g->next) {
        ZvObject* op = ZV_FROM_GC(g);
        if (!ZvType_SUPPORTS_WEAKREFS(Zv_TYPE(op))) continue;
        ZvWeakrefInstance** head = ZV_WEAKREF_LIST(op);
        while (ZvWeakrefInstance* wr = *head) {
            _ZvWeakref_ClearRef(wr);
            ZvGCHeader* wg = ZV_AS_GC(wr);
            if (!wr->callback || wg->refs == ZV_GC_TENTATIVELY_UNREACHABLE) continue;
            Zv_INCREF(wr);
            list_move(wg, &calls);
        }
    }
    Zv_ssize_t freed = 0;
    while (!list_is_empty(&calls)) {
        ZvGCHeader* wg = calls.next;
        ZvWeakrefInstance* wr = reinterpret_cast<ZvWeakrefInstance*>(ZV_FROM_GC(wg));
        ZvObject* cb = wr->callback;
        Zv_INCREF(cb);
        ZvObject* res = ZvObject_CallFunctionObjArgs(cb, reinterpret_cast<ZvObject*>(wr), nullptr);
        if (res) Zv_DECREF(res);
        else ZvErr_WriteUnraisable(cb);
        Zv_DECREF(cb);
        Zv_DECREF(wr);
        if (calls.next == wg) list_move(wg, old);
        else freed++;
    }
    return freed;
}

}  // namespace zv

namespace zv {

namespace {

// A tuple is tracked from the moment it is made, before its creator fills the slots:
// until then it must not reach a program.
bool half_built(ZvObject* op) {
    if (!ZvTuple_Check(op)) return false;
    for (Zv_ssize_t i = 0; i < Zv_SIZE(op); i++)
        if (ZvTuple_GET_ITEM(op, i) == nullptr) return true;
    return false;
}

struct ReferrerSearch {
    ZvObject* objs;
};

int refers_to_any(ZvObject* target, void* arg) {
    ZvObject* objs = static_cast<ReferrerSearch*>(arg)->objs;
    for (Zv_ssize_t i = 0; i < ZvTuple_GET_SIZE(objs); i++)
        if (ZvTuple_GET_ITEM(objs, i) == target) return 1;
    return 0;
}

}  // namespace

ZvObject* gc_get_objects() {
    ZvObject* result = ZvList_New(0);
    if (result == nullptr) return nullptr;
    for (int g = 0; g < kNumGen; g++) {
        for (ZvGCHeader* h = gen_head(g)->next; h != gen_head(g); h = h->next) {
            ZvObject* op = ZV_FROM_GC(h);
            if (op == result || half_built(op)) continue;
            if (ZvList_Append(result, op) < 0) {
                Zv_DECREF(result);
                return nullptr;
            }
        }
    }
    return result;
}

ZvObject* gc_get_referrers(ZvObject* objs) {
    ZvObject* result = ZvList_New(0);
    if (result == nullptr) return nullptr;
    ReferrerSearch search{objs};
    for (int g = 0; g < kNumGen; g++) {
        for (ZvGCHeader* h = gen_head(g)->next; h != gen_head(g); h = h->next) {
            ZvObject* op = ZV_FROM_GC(h);
            if (op == objs || op == result || half_built(op)) continue;
            ZvTraverseFn visit = Zv_TYPE(op)->tp_visit_refs;
            if (visit == nullptr || !visit(op, refers_to_any, &search)) continue;
            if (ZvList_Append(result, op) < 0) {
                Zv_DECREF(result);
                return nullptr;
            }
        }
    }
    return result;
}

}  // namespace zv

namespace zv {

void gc_begin_startup() { startup_hold = true; }

// What start-up made stays for the life of the interpreter: it goes to the oldest
// generation, as the collections held back would have moved it there, and counts as
// that generation's size after a full collection.
void gc_end_startup() {
    startup_hold = false;
    for (int i = 0; i < kNumGen - 1; i++) list_merge(gen_head(i), gen_head(kNumGen - 1));
    for (int i = 0; i < kNumGen; i++) generations[i].count = 0;
    long_lived_pending = 0;
    long_lived_size = list_size(gen_head(kNumGen - 1));
}

}  // namespace zv

namespace {

// How freeing an object of a type can show: not at all, not unless it holds a callback
// or is a generator that must be closed, only when it is one of the given streams, or
// perhaps (anything not known, which may run code or write out data).
enum class FreeingShows : unsigned char { never, weakref_callback, generator, stream, perhaps };

FreeingShows freeing_shows(ZvTypeInstance* t) {
    // A heap type frees its instance's own slots and dict, then as its first static base.
    for (; t->tp_flags & ZV_TYPE_HEAP; t = t->tp_base)
        if (t->tp_del) return FreeingShows::perhaps;
    static ZvTypeInstance* const quiet[] = {
        &ZvBaseObject_Type, &ZvType_Type, &ZvDict_Type, &ZvTuple_Type, &ZvList_Type, &ZvSet_Type,
        &ZvFrozenSet_Type, &ZvFunction_Type, &ZvCode_Type, &ZvCell_Type, &ZvModule_Type, &ZvFrame_Type,
        &ZvTraceBack_Type, &ZvMethod_Type, &ZvInstanceMethod_Type, &ZvCFunction_Type, &ZvMethodDescr_Type,
        &ZvClassMethodDescr_Type, &ZvMemberDescr_Type, &ZvGetSetDescr_Type, &ZvWrapperDescr_Type,
        &ZvMethodWrapper_Type, &ZvDictProxy_Type, &ZvProperty_Type, &ZvStaticMethod_Type, &ZvClassMethod_Type,
        &ZvSuper_Type, &ZvSlice_Type, &ZvByteArray_Type, &ZvDictKeys_Type, &ZvDictItems_Type,
        &ZvDictValues_Type, &ZvDictIterKey_Type, &ZvDictIterValue_Type, &ZvDictIterItem_Type, &ZvListIter_Type,
        &ZvListRevIter_Type, &ZvTupleIter_Type, &ZvSetIter_Type, &ZvSeqIter_Type, &ZvCallIter_Type,
        &ZvEnum_Type, &ZvReversed_Type, &ZvMap_Type, &ZvFilter_Type, &ZvZip_Type};
    for (ZvTypeInstance* q : quiet)
        if (t == q) return FreeingShows::never;
    if (t->tp_del) return t == &ZvGen_Type ? FreeingShows::generator : FreeingShows::perhaps;
    if (t->tp_flags & ZV_TYPE_BASE_EXCEPTION_SUBCLASS) return FreeingShows::never;
    if (t == &_ZvWeakref_RefType || t == &_ZvWeakref_ProxyType || t == &_ZvWeakref_CallableProxyType)
        return FreeingShows::weakref_callback;
    if (t == &ZvTextIOWrapper_Type || t == &ZvBufferedWriter_Type || t == &ZvBufferedReader_Type ||
        t == &ZvFileIO_Type)
        return FreeingShows::stream;
    return FreeingShows::perhaps;
}

}  // namespace

namespace zv {

bool gc_freeing_all_is_silent(ZvObject* const* streams, int nstreams) {
    if (debug) return false;
    // The types met so far and how their freeing shows, by the type's address.
    constexpr int kSeen = 64;
    // Objects lie in the lists mostly in runs of one type: the last type met whose objects
    // need no look of their own.
    ZvTypeInstance* run_type = nullptr;
    ZvTypeInstance* seen_type[kSeen] = {};
    FreeingShows seen_shows[kSeen];
    for (int i = 0; i < kNumGen; i++) {
        ZvGCHeader* head = gen_head(i);
        for (ZvGCHeader* g = head->next; g != head; g = g->next) {
            ZvObject* op = ZV_FROM_GC(g);
            ZvTypeInstance* t = Zv_TYPE(op);
            if (t == run_type) continue;
            size_t slot = (reinterpret_cast<uintptr_t>(t) >> 5) % kSeen;
            if (seen_type[slot] != t) {
                seen_type[slot] = t;
                seen_shows[slot] = freeing_shows(t);
            }
            switch (seen_shows[slot]) {
                case FreeingShows::never:
                    // A class with a finaliser may have instances the collector does not
                    // track; an object of any other such type needs no look.
                    if (t->tp_flags & ZV_TYPE_TYPE_SUBCLASS) {
                        if (reinterpret_cast<ZvTypeInstance*>(op)->tp_del) return false;
                    } else {
                        run_type = t;
                    }
                    break;
                case FreeingShows::weakref_callback:
                    if (reinterpret_cast<ZvWeakrefInstance*>(op)->callback) return false;
                    break;
                case FreeingShows::generator:
                    if (ZvGen_NeedsFinalizing(op)) return false;
                    break;
                case FreeingShows::stream: {
                    bool listed = false;
                    for (int k = 0; k < nstreams && !listed; k++) listed = streams[k] == op;
                    if (!listed) return false;
                    break;
                }
                case FreeingShows::perhaps:
                    return false;
            }
        }
    }
    return true;
}

}  // namespace zv
