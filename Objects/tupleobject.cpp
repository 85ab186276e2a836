// The tuple type, its iterator, the per-length free lists and the shared empty tuple.
#include "zelvan.h"
#include "container_common.hpp"
#include "recursion_guard.hpp"
#include "ref.hpp"
#include "sliceobject.hpp"

using zv::Ref;

namespace {

constexpr Zv_ssize_t kMaxSaveSize = 20;     // lengths 0..19 are recycled
constexpr int kMaxFreeListLength = 2000;    // dead tuples kept per length

// free_list[0] holds the shared empty tuple; free_list[n] chains dead tuples of length
// n through their first item slot.
constinit ZvTupleInstance* free_list[kMaxSaveSize] = {};
constinit int32_t numfree[kMaxSaveSize] = {};

ZvTupleInstance* as_tuple(ZvObject* o) { return reinterpret_cast<ZvTupleInstance*>(o); }

ZvObject* bad_call() {
    ZV_BAD_INTERNAL_CALL();
    return nullptr;
}

}  // namespace

// Returns a tracked tuple whose slots are null, and the caller must fill them before passing it to
// code that reads items. Size 0 gives the shared empty tuple, with a new reference for the caller.
extern "C" ZvObject* ZvTuple_New(Zv_ssize_t size) {
    if (size < 0) return bad_call();
    ZvTupleInstance* op;
    if (size == 0 && free_list[0]) {
        op = free_list[0];
        Zv_INCREF(op);
        return reinterpret_cast<ZvObject*>(op);
    }
    // A recycled block already has the right length and type, because tupledealloc files blocks by
    // length and keeps exact tuples only. Its reference count had dropped to zero, so
    // _Zv_NewReference starts it afresh.
    if (size < kMaxSaveSize && (op = free_list[size]) != nullptr) {
        free_list[size] = reinterpret_cast<ZvTupleInstance*>(op->items[0]);
        numfree[size]--;
        _Zv_NewReference(reinterpret_cast<ZvObject*>(op));
    } else {
        if ((size_t)size > ((size_t)ZV_SSIZE_T_MAX - sizeof(ZvTupleInstance) - sizeof(ZvObject*)) /
                               sizeof(ZvObject*))
            return ZvErr_NoMemory();
        op = ZvObject_GC_NewVar(ZvTupleInstance, &ZvTuple_Type, size);
        if (op == nullptr) return nullptr;
    }
    // Needed for recycled tuples too: items[0] still holds the free-list link, and the other slots
    // hold pointers that tupledealloc has released.
    for (Zv_ssize_t i = 0; i < size; i++) op->items[i] = nullptr;
    if (size == 0) {
        // The free list owns one reference to the empty tuple for the life of the process.
        free_list[0] = op;
        numfree[0]++;
        // A new empty tuple thus starts with two references, the list's and the caller's, and
        // outlives its users until ZvTuple_Fini drops the list's.
        Zv_INCREF(op);
    }
    _ZvObject_GC_Track(reinterpret_cast<ZvObject*>(op));
    return reinterpret_cast<ZvObject*>(op);
}

extern "C" Zv_ssize_t ZvTuple_Size(ZvObject* op) {
    if (op == nullptr || !ZvTuple_Check(op)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    return Zv_SIZE(op);
}

extern "C" ZvObject* ZvTuple_GetItem(ZvObject* op, Zv_ssize_t i) {
    if (op == nullptr || !ZvTuple_Check(op)) return bad_call();
    if (i < 0 || i >= Zv_SIZE(op)) {
        ZvErr_SetString(ZvExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    return as_tuple(op)->items[i];
}

// Takes over the caller's reference to item whether it succeeds or fails, which is why the error
// paths release it. The tuple must have a single reference: other holders could rely on its
// contents and hash staying the same.
extern "C" int ZvTuple_SetItem(ZvObject* op, Zv_ssize_t i, ZvObject* item) {
    if (op == nullptr || !ZvTuple_Check(op) || Zv_REFCNT(op) != 1) {
        Zv_XDECREF(item);
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    if (i < 0 || i >= Zv_SIZE(op)) {
        Zv_XDECREF(item);
        ZvErr_SetString(ZvExc_IndexError, "tuple assignment index out of range");
        return -1;
    }
    // The new item is in place before the old one is released, since that release can run code
    // that reads this tuple.
    ZvObject* old = as_tuple(op)->items[i];
    as_tuple(op)->items[i] = item;
    Zv_XDECREF(old);
    return 0;
}

// Expects n arguments of type ZvObject*, none of them null. It adds a reference to each, so
// callers keep their own, unlike with ZvTuple_SetItem.
extern "C" ZvObject* ZvTuple_Pack(Zv_ssize_t n, ...) {
    ZvObject* result = ZvTuple_New(n);
    if (result == nullptr) return nullptr;
    va_list vargs;
    va_start(vargs, n);
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* o = va_arg(vargs, ZvObject*);
        Zv_INCREF(o);
        as_tuple(result)->items[i] = o;
    }
    va_end(vargs);
    return result;
}

// Takes a filled tuple away from the cycle collector when none of its items may be tracked, since
// it then can't be part of a reference cycle. Subclass instances stay tracked, as they can hold
// references outside the item slots.
void _ZvTuple_MaybeUntrack(ZvObject* op) {
    if (!ZvTuple_CheckExact(op) || !_ZvObject_GC_IS_TRACKED(op)) return;
    Zv_ssize_t n = Zv_SIZE(op);
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* elt = as_tuple(op)->items[i];
        // A NULL slot means the tuple is still being filled: its creator may store
        // anything there yet.
        if (elt == nullptr || zv::may_be_tracked(elt)) return;
    }
    _ZvObject_GC_UNTRACK(op);
}

namespace {

void tupledealloc(ZvObject* obj) {
    ZvTupleInstance* op = as_tuple(obj);
    Zv_ssize_t len = Zv_SIZE(op);
    _ZvObject_GC_UnTrack(obj);
    // The trashcan puts off the deallocation of deeply nested tuples, whose releases would
    // otherwise recurse until the native stack ran out.
    ZV_TRASHCAN_BEGIN(obj)
    for (Zv_ssize_t i = len; --i >= 0;) Zv_XDECREF(op->items[i]);
    // Length 0 is left out because it has no item slot for the link and free_list[0] is not a
    // chain. Subclass instances go to tp_free, since a recycled block is handed out again as a
    // plain tuple.
    if (len > 0 && len < kMaxSaveSize && numfree[len] < kMaxFreeListLength &&
        Zv_TYPE(op) == &ZvTuple_Type) {
        op->items[0] = reinterpret_cast<ZvObject*>(free_list[len]);
        numfree[len]++;
        free_list[len] = op;
    } else {
        Zv_TYPE(op)->tp_free(obj);
    }
    ZV_TRASHCAN_END;
}

Zv_ssize_t tuplelength(ZvObject* a) { return Zv_SIZE(a); }

// The loop ends at the first 1 (found) or negative value (comparison failed), which is then the
// result; 0 after the last item means absent.
int tuplecontains(ZvObject* a, ZvObject* el) {
    int cmp = 0;
    for (Zv_ssize_t i = 0; cmp == 0 && i < Zv_SIZE(a); ++i)
        cmp = ZvObject_RichCompareBool(el, as_tuple(a)->items[i], ZV_CMP_EQUAL);
    return cmp;
}

ZvObject* tupleitem(ZvObject* a, Zv_ssize_t i) {
    if (i < 0 || i >= Zv_SIZE(a)) {
        ZvErr_SetString(ZvExc_IndexError, "tuple index out of range");
        return nullptr;
    }
    ZvObject* item = as_tuple(a)->items[i];
    Zv_INCREF(item);
    return item;
}

// Bounds are clamped here and not counted from the end: for size 5, (-2, 9) becomes 0 to 5. For
// size 3 and (5, 9), ihigh drops to 3 and is raised to 5, which gives length 0.
ZvObject* tupleslice(ZvObject* a, Zv_ssize_t ilow, Zv_ssize_t ihigh) {
    Zv_ssize_t size = Zv_SIZE(a);
    if (ilow < 0) ilow = 0;
    if (ihigh > size) ihigh = size;
    if (ihigh < ilow) ihigh = ilow;
    // An exact tuple can be shared because it is immutable. A full slice of a subclass instance is
    // copied instead, so that the result is a plain tuple.
    if (ilow == 0 && ihigh == size && ZvTuple_CheckExact(a)) {
        Zv_INCREF(a);
        return a;
    }
    Zv_ssize_t len = ihigh - ilow;
    ZvObject* np = ZvTuple_New(len);
    if (np == nullptr) return nullptr;
    ZvObject** src = as_tuple(a)->items + ilow;
    for (Zv_ssize_t i = 0; i < len; i++) {
        Zv_INCREF(src[i]);
        as_tuple(np)->items[i] = src[i];
    }
    return np;
}

ZvObject* tupleconcat(ZvObject* a, ZvObject* bb) {
    if (!ZvTuple_Check(bb)) {
        return ZvErr_Format(ZvExc_TypeError, "can only concatenate tuple (not \"%.200s\") to tuple",
                            Zv_TYPE(bb)->tp_name);
    }
    Zv_ssize_t size;
    if (__builtin_add_overflow(Zv_SIZE(a), Zv_SIZE(bb), &size)) return ZvErr_NoMemory();
    ZvObject* np = ZvTuple_New(size);
    if (np == nullptr) return nullptr;
    ZvObject** dest = as_tuple(np)->items;
    for (Zv_ssize_t i = 0; i < Zv_SIZE(a); i++) {
        Zv_INCREF(as_tuple(a)->items[i]);
        *dest++ = as_tuple(a)->items[i];
    }
    for (Zv_ssize_t i = 0; i < Zv_SIZE(bb); i++) {
        Zv_INCREF(as_tuple(bb)->items[i]);
        *dest++ = as_tuple(bb)->items[i];
    }
    return np;
}

ZvObject* tuplerepeat(ZvObject* a, Zv_ssize_t n) {
    Zv_ssize_t len = Zv_SIZE(a);
    // An exact tuple that is empty or repeated once is its own result. An empty subclass instance
    // gives the shared empty tuple, and a non-empty one repeated once goes through the copy loop,
    // so the result is a plain tuple.
    if (len == 0 || n == 1) {
        if (ZvTuple_CheckExact(a)) {
            Zv_INCREF(a);
            return a;
        }
        if (len == 0) return ZvTuple_New(0);
    }
    if (n < 0) n = 0;
    Zv_ssize_t size;
    if (__builtin_mul_overflow(len, n, &size)) return ZvErr_NoMemory();
    ZvObject* np = ZvTuple_New(size);
    if (np == nullptr) return nullptr;
    ZvObject** p = as_tuple(np)->items;
    for (Zv_ssize_t i = 0; i < n; i++) {
        for (Zv_ssize_t j = 0; j < len; j++) {
            *p = as_tuple(a)->items[j];
            Zv_INCREF(*p);
            p++;
        }
    }
    return np;
}

Zv_hash_t tuplehash(ZvObject* v) {
    uint64_t x = 0x345678UL;
    uint64_t mult = 1000003UL;
    Zv_ssize_t len = Zv_SIZE(v);
    ZvObject** p = as_tuple(v)->items;
    // Unsigned arithmetic: the mixing wraps modulo 2^64 by design.
    while (--len >= 0) {
        ZvObject* item = *p++;
        Zv_hash_t y;
        // Tuples nested in tuples hash through native recursion only: bound its depth.
        if (ZvTuple_Check(item)) {
            if (zv::enter_recursive_call(" while hashing a tuple")) return -1;
            y = ZvObject_Hash(item);
            zv::leave_recursive_call();
        } else {
            y = ZvObject_Hash(item);
        }
        if (y == -1) return -1;
        x = (x ^ (uint64_t)y) * mult;
        // len has already been lowered, so the step depends on how many items remain: for a pair,
        // mult grows by 82522 after the first item and by 82520 after the second. The multiplier
        // thus varies with position and length.
        mult += (uint64_t)(82520L + len + len);
    }
    x += 97531UL;
    Zv_hash_t result = (Zv_hash_t)x;
    // -1 is the error result of a hash function, so a real hash of -1 becomes -2. The empty tuple
    // skips the loop and gives 0x345678 + 97531 = 3527539.
    if (result == -1) result = -2;
    return result;
}

ZvObject* tuplerichcompare(ZvObject* v, ZvObject* w, int op) {
    if (!ZvTuple_Check(v) || !ZvTuple_Check(w)) Zv_RETURN_NOTIMPLEMENTED;
    Zv_ssize_t vlen = Zv_SIZE(v), wlen = Zv_SIZE(w);
    Zv_ssize_t i;
    // Looks for the first pair that is not equal, as that pair alone decides the order. For (1, 2,
    // 3) < (1, 5) the loop stops at i = 1 and the answer is that of 2 < 5.
    for (i = 0; i < vlen && i < wlen; i++) {
        int k = ZvObject_RichCompareBool(as_tuple(v)->items[i], as_tuple(w)->items[i], ZV_CMP_EQUAL);
        if (k < 0) return nullptr;
        if (!k) break;
    }
    // No difference was found up to the shorter length, so the lengths decide: (1, 2) < (1, 2, 0)
    // is true.
    if (i >= vlen || i >= wlen) {
        bool r = false;
        switch (op) {
            case ZV_CMP_LESS: r = vlen < wlen; break;
            case ZV_CMP_LESS_EQUAL: r = vlen <= wlen; break;
            case ZV_CMP_EQUAL: r = vlen == wlen; break;
            case ZV_CMP_NOT_EQUAL: r = vlen != wlen; break;
            case ZV_CMP_GREATER: r = vlen > wlen; break;
            case ZV_CMP_GREATER_EQUAL: r = vlen >= wlen; break;
            default: return nullptr;
        }
        return ZvBool_FromLong(r);
    }
    if (op == ZV_CMP_EQUAL) Zv_RETURN_FALSE;
    if (op == ZV_CMP_NOT_EQUAL) Zv_RETURN_TRUE;
    return ZvObject_RichCompare(as_tuple(v)->items[i], as_tuple(w)->items[i], op);
}

ZvObject* tuplerepr(ZvObject* v) {
    Zv_ssize_t n = Zv_SIZE(v);
    if (n == 0) return ZvUnicodeUCS2_FromString("()");
    // A positive result means the repr of this tuple is already running further up, as when it
    // holds a list that holds the tuple; "(...)" then ends the cycle. After a 0, Zv_ReprLeave must
    // run on each path out.
    int entered = Zv_ReprEnter(v);
    if (entered != 0) return entered > 0 ? ZvUnicodeUCS2_FromString("(...)") : nullptr;
    ZvObject* result = nullptr;
    Ref pieces = Ref::steal(ZvTuple_New(n));
    if (pieces) {
        Zv_ssize_t i;
        for (i = 0; i < n; i++) {
            ZvObject* s = zv::guarded_repr(as_tuple(v)->items[i], " while getting the repr of a tuple");
            if (s == nullptr) break;
            as_tuple(pieces.get())->items[i] = s;
        }
        // release() hands the pieces over to join_repr_pieces. The comma for a single item gives
        // "(1,)", since "(1)" would read as a value in parentheses. If a repr failed, i is below n
        // and the result stays null.
        if (i == n) result = zv::join_repr_pieces(pieces.release(), "(", n == 1 ? ",)" : ")");
    }
    Zv_ReprLeave(v);
    return result;
}

ZvObject* tuplesubscript(ZvObject* self, ZvObject* item) {
    ZvNumberSlots* nb = Zv_TYPE(item)->tp_number_slots;
    if (nb && nb->nb_index) {
        Zv_ssize_t i = ZvNumber_AsSsize_t(item, ZvExc_IndexError);
        if (i == -1 && ZvErr_Occurred()) return nullptr;
        if (i < 0) i += Zv_SIZE(self);
        return tupleitem(self, i);
    }
    if (ZvSlice_Check(item)) {
        Zv_ssize_t start, stop, step, slicelength;
        if (ZvSlice_GetIndicesEx(item, Zv_SIZE(self), &start, &stop, &step, &slicelength) < 0)
            return nullptr;
        return zv::tuple_slice_at(self, start, stop, step, slicelength);
    }
    return ZvErr_Format(ZvExc_TypeError, "tuple indices must be integers, not %.200s",
                        Zv_TYPE(item)->tp_name);
}

int tupletraverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    for (Zv_ssize_t i = Zv_SIZE(o); --i >= 0;) Zv_VISIT(as_tuple(o)->items[i]);
    return 0;
}

// Wraps the contents as the one argument for __new__, for use in copying and pickling: (1, 2)
// gives ((1, 2),). Through tupleslice, a subclass instance is first turned into a plain tuple.
ZvObject* tuple_getnewargs(ZvObject* v, ZvObject*) {
    ZvObject* inner = tupleslice(v, 0, Zv_SIZE(v));
    if (inner == nullptr) return nullptr;
    ZvObject* result = ZvTuple_New(1);
    if (result == nullptr) {
        Zv_DECREF(inner);
        return nullptr;
    }
    as_tuple(result)->items[0] = inner;
    return result;
}

ZvObject* tuple_sizeof(ZvObject* self, ZvObject*) {
    return ZvLong_FromSsize_t(ZvTuple_Type.tp_basicsize + Zv_SIZE(self) * (Zv_ssize_t)sizeof(ZvObject*));
}

// Start and stop of index(): negative values count from the end and then clip at 0.
void clip_search_bounds(Zv_ssize_t len, Zv_ssize_t* start, Zv_ssize_t* stop) {
    // For length 5, -2 becomes 3 and -9 clips to 0. Values above the length are left alone, as the
    // loop in tupleindex also stops at the size.
    if (*start < 0) {
        *start += len;
        if (*start < 0) *start = 0;
    }
    if (*stop < 0) {
        *stop += len;
        if (*stop < 0) *stop = 0;
    }
}

int slice_index_converter(ZvObject* o, void* p) {
    return _ZvEval_SliceIndex(o, static_cast<Zv_ssize_t*>(p));
}

ZvObject* tupleindex(ZvObject* self, ZvObject* args) {
    Zv_ssize_t start = 0, stop = ZV_SSIZE_T_MAX;
    ZvObject* v;
    if (!ZvArg_ParseTuple(args, "O|O&O&:index", &v, slice_index_converter, &start,
                          slice_index_converter, &stop))
        return nullptr;
    clip_search_bounds(Zv_SIZE(self), &start, &stop);
    for (Zv_ssize_t i = start; i < stop && i < Zv_SIZE(self); i++) {
        int cmp = ZvObject_RichCompareBool(as_tuple(self)->items[i], v, ZV_CMP_EQUAL);
        if (cmp > 0) return ZvLong_FromSsize_t(i);
        if (cmp < 0) return nullptr;
    }
    ZvErr_SetString(ZvExc_ValueError, "tuple.index(x): x not in tuple");
    return nullptr;
}

ZvObject* tuplecount(ZvObject* self, ZvObject* v) {
    Zv_ssize_t count = 0;
    for (Zv_ssize_t i = 0; i < Zv_SIZE(self); i++) {
        int cmp = ZvObject_RichCompareBool(as_tuple(self)->items[i], v, ZV_CMP_EQUAL);
        if (cmp > 0) count++;
        else if (cmp < 0) return nullptr;
    }
    return ZvLong_FromSsize_t(count);
}

ZvObject* tuple_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds);

// The items lie inside the tuple's own block, so the length must be known before allocating. They
// are therefore gathered in a plain tuple and then copied with new references, while tmp releases
// its own on return. Passing &ZvTuple_Type keeps tuple_new from coming back here.
ZvObject* tuple_subtype_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    Ref tmp = Ref::steal(tuple_new(&ZvTuple_Type, args, kwds));
    if (!tmp) return nullptr;
    Zv_ssize_t n = Zv_SIZE(tmp.get());
    ZvObject* newobj = type->tp_allocate(type, n);
    if (newobj == nullptr) return nullptr;
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* item = as_tuple(tmp.get())->items[i];
        Zv_INCREF(item);
        as_tuple(newobj)->items[i] = item;
    }
    return newobj;
}

ZvObject* tuple_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    if (type != &ZvTuple_Type) return tuple_subtype_new(type, args, kwds);
    ZvObject* arg = nullptr;
    static char kw_sequence[] = "sequence";
    static char* kwlist[] = {kw_sequence, nullptr};
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "|O:tuple", kwlist, &arg)) return nullptr;
    if (arg == nullptr) return ZvTuple_New(0);
    return ZvSequence_Tuple(arg);
}

ZvObject* tuple_iter(ZvObject* seq);

constinit ZvSequenceSlots tuple_as_sequence = {
    .sq_len = tuplelength,
    .sq_add = tupleconcat,
    .sq_mul = tuplerepeat,
    .sq_getitem = tupleitem,
    .sq_contains = tuplecontains,
};

constinit ZvMappingSlots tuple_as_mapping = {
    .mp_len = tuplelength,
    .mp_getitem = tuplesubscript,
};

ZvMethodEntry tuple_methods[] = {
    {"__getnewargs__", tuple_getnewargs, METH_NO_ARGS, nullptr},
    {"__sizeof__", tuple_sizeof, METH_NO_ARGS, "T.__sizeof__() -- size of T in memory, in bytes"},
    {"index", tupleindex, METH_POSITIONAL,
     "T.index(value, [start, [stop]]) -> integer -- return first index of value.\n"
     "Raises ValueError if the value is not present."},
    {"count", tuplecount, METH_ONE_ARG,
     "T.count(value) -> integer -- return number of occurrences of value"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Iterator --------------------------------------------------------------------------

ZvTupleIterInstance* as_iter(ZvObject* o) { return reinterpret_cast<ZvTupleIterInstance*>(o); }

void tupleiter_dealloc(ZvObject* it) {
    _ZvObject_GC_UnTrack(it);
    Zv_XDECREF(as_iter(it)->seq);
    ZvObject_GC_Del(it);
}

int tupleiter_traverse(ZvObject* it, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_iter(it)->seq);
    return 0;
}

ZvObject* tupleiter_next(ZvObject* o) {
    ZvTupleIterInstance* it = as_iter(o);
    ZvTupleInstance* seq = it->seq;
    // Null here means that the iterator ran out earlier, and it stays exhausted. A null result
    // with no exception set tells the caller that the iteration is over.
    if (seq == nullptr) return nullptr;
    if (it->index < Zv_SIZE(seq)) {
        ZvObject* item = seq->items[it->index];
        ++it->index;
        Zv_INCREF(item);
        return item;
    }
    // Detached before the release, because dropping the last reference may run code that calls
    // this iterator again.
    it->seq = nullptr;
    Zv_DECREF(seq);
    return nullptr;
}

ZvObject* tupleiter_len(ZvObject* o, ZvObject*) {
    ZvTupleIterInstance* it = as_iter(o);
    Zv_ssize_t len = 0;
    if (it->seq) len = Zv_SIZE(it->seq) - it->index;
    return ZvLong_FromSsize_t(len);
}

ZvMethodEntry tupleiter_methods[] = {
    {"__length_hint__", tupleiter_len, METH_NO_ARGS,
     "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

ZvObject* tuple_iter(ZvObject* seq) {
    if (!ZvTuple_Check(seq)) return bad_call();
    ZvTupleIterInstance* it = ZvObject_GC_New(ZvTupleIterInstance, &ZvTupleIter_Type);
    if (it == nullptr) return nullptr;
    it->index = 0;
    Zv_INCREF(seq);
    it->seq = as_tuple(seq);
    // Tracking comes last, as the collector may call tupleiter_traverse from then on and seq must
    // be valid by that time.
    _ZvObject_GC_Track(reinterpret_cast<ZvObject*>(it));
    return reinterpret_cast<ZvObject*>(it);
}

}  // namespace

// start, step and slicelength must already fit the tuple, as ZvSlice_GetIndicesEx leaves them,
// because cur is not checked here. slicelength already accounts for stop. For five items and
// [::-2], start 4, step -2 and length 3 pick items 4, 2 and 0.
ZvObject* zv::tuple_slice_at(ZvObject* self, Zv_ssize_t start, Zv_ssize_t stop, Zv_ssize_t step,
                             Zv_ssize_t slicelength) {
    (void)stop;
    if (slicelength <= 0) return ZvTuple_New(0);
    if (start == 0 && step == 1 && slicelength == Zv_SIZE(self) && ZvTuple_CheckExact(self)) {
        Zv_INCREF(self);
        return self;
    }
    ZvObject* result = ZvTuple_New(slicelength);
    if (result == nullptr) return nullptr;
    for (Zv_ssize_t cur = start, i = 0; i < slicelength; cur += step, i++) {
        ZvObject* it = as_tuple(self)->items[cur];
        Zv_INCREF(it);
        as_tuple(result)->items[i] = it;
    }
    return result;
}

extern "C" {

// tp_basicsize takes off one pointer, the item slot declared in the struct itself, so that a block
// measures the basic size plus tp_itemsize for each item.
ZvTypeInstance ZvTuple_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "tuple",
    .tp_basicsize = sizeof(ZvTupleInstance) - sizeof(ZvObject*),
    .tp_itemsize = sizeof(ZvObject*),
    .tp_destroy = tupledealloc,
    .tp_repr = tuplerepr,
    .tp_sequence_slots = &tuple_as_sequence,
    .tp_mapping_slots = &tuple_as_mapping,
    .tp_hash = tuplehash,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_TUPLE_SUBCLASS | ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "tuple() -> empty tuple\n"
              "tuple(iterable) -> tuple initialized from iterable's items\n"
              "\n"
              "If the argument is a tuple, the return value is the same object.",
    .tp_visit_refs = tupletraverse,
    .tp_richcompare = tuplerichcompare,
    .tp_iter = tuple_iter,
    .tp_method_entries = tuple_methods,
    .tp_new = tuple_new,
    .tp_free = ZvObject_GC_Del,
};

ZvTypeInstance ZvTupleIter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "tuple_iterator",
    .tp_basicsize = sizeof(ZvTupleIterInstance),
    .tp_destroy = tupleiter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = tupleiter_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = tupleiter_next,
    .tp_method_entries = tupleiter_methods,
};

ZvObject* ZvTuple_GetSlice(ZvObject* op, Zv_ssize_t i, Zv_ssize_t j) {
    if (op == nullptr || !ZvTuple_Check(op)) return bad_call();
    return tupleslice(op, i, j);
}

// Meant for a plain tuple still being built by its one owner. On failure the old reference is used
// up and *pv is null. On success *pv may point to another block, so other copies of the old
// pointer must not be used.
int _ZvTuple_Resize(ZvObject** pv, Zv_ssize_t newsize) {
    ZvObject* v = *pv;
    if (v == nullptr || Zv_TYPE(v) != &ZvTuple_Type) {
        *pv = nullptr;
        Zv_XDECREF(v);
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    Zv_ssize_t oldsize = Zv_SIZE(v);
    if (oldsize == 0) {
        // The shared empty tuple is never resized in place.
        if (newsize == 0) return 0;
        Zv_DECREF(v);
        *pv = ZvTuple_New(newsize);
        return *pv == nullptr ? -1 : 0;
    }
    if (Zv_REFCNT(v) != 1) {
        *pv = nullptr;
        Zv_DECREF(v);
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    if (oldsize == newsize) return 0;
    // The resize may move the block, and the collector must not be left with the old address.
    _ZvObject_GC_UnTrack(v);
    // Going from 5 items to 3 releases slots 3 and 4 here, while they still belong to the block;
    // after the resize they could not be reached.
    for (Zv_ssize_t i = newsize; i < oldsize; i++) Zv_CLEAR(as_tuple(v)->items[i]);
    ZvTupleInstance* sv = ZvObject_GC_Resize(ZvTupleInstance, v, newsize);
    if (sv == nullptr) {
        *pv = nullptr;
        ZvObject_GC_Del(v);
        return -1;
    }
    Zv_REFCNT(sv) = 1;
    for (Zv_ssize_t i = oldsize; i < newsize; i++) sv->items[i] = nullptr;
    *pv = reinterpret_cast<ZvObject*>(sv);
    _ZvObject_GC_Track(*pv);
    return 0;
}

int ZvTuple_ClearFreeList(void) {
    int freelist_size = 0;
    // Starts at 1 because entry 0 is the live shared empty tuple and not a chain of dead ones.
    for (Zv_ssize_t i = 1; i < kMaxSaveSize; i++) {
        ZvTupleInstance* p = free_list[i];
        freelist_size += numfree[i];
        free_list[i] = nullptr;
        numfree[i] = 0;
        while (p) {
            ZvTupleInstance* q = p;
            // The link is stored inside the block, so it is read before the block is freed.
            p = reinterpret_cast<ZvTupleInstance*>(p->items[0]);
            ZvObject_GC_Del(q);
        }
    }
    return freelist_size;
}

void ZvTuple_Fini(void) {
    // Drops the list's reference to the empty tuple. If that was the last one, tupledealloc passes
    // the block to tp_free, as length 0 is not recycled. A later ZvTuple_New(0) would make a new
    // shared tuple.
    Zv_CLEAR(free_list[0]);
    numfree[0] = 0;
    (void)ZvTuple_ClearFreeList();
}

}  // extern "C"
