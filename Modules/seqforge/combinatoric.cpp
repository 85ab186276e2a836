// The combinatoric iterators: product, combinations, combinations_with_replacement and
// permutations. Each keeps one result tuple, rewrites only the positions that change and
// hands the same tuple out again while the caller has let go of it.
#include "seqforge.hpp"

namespace seqforge {

namespace {

// Index arrays: n signed sizes from the raw allocator; NULL with MemoryError.
Zv_ssize_t* index_array(Zv_ssize_t n) {
    // Beyond this bound the size in bytes would overflow; n must not be negative. A count of 0
    // still goes to the allocator, because the callers take null for a failure.
    if (n > ZV_SSIZE_T_MAX / static_cast<Zv_ssize_t>(sizeof(Zv_ssize_t))) {
        ZvErr_NoMemory();
        return nullptr;
    }
    auto* p = static_cast<Zv_ssize_t*>(ZvMem_Malloc(static_cast<size_t>(n) * sizeof(Zv_ssize_t)));
    if (!p) ZvErr_NoMemory();
    return p;
}

// The tuple that the next result is written into: the iterator's own while it alone
// holds it, else a copy (the caller keeps the old one unchanged). NULL on failure.
ZvObject* writable_result(ZvObject** result) {
    ZvObject* old = *result;
    if (Zv_REFCNT(old) == 1) {
        retrack(old);
        return old;
    }
    // All items are carried over, since the steps rewrite just the positions that changed and
    // expect the rest to hold the previous result.
    Zv_ssize_t n = ZvTuple_GET_SIZE(old);
    ZvObject* fresh = ZvTuple_New(n);
    if (!fresh) return nullptr;
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* item = ZvTuple_GET_ITEM(old, i);
        Zv_INCREF(item);
        ZvTuple_SET_ITEM(fresh, i, item);
    }
    *result = fresh;
    Zv_DECREF(old);
    return fresh;
}

// Stores a new reference to item in slot i; the old item goes after, as its release may
// run program code.
void put(ZvObject* tuple, Zv_ssize_t i, ZvObject* item) {
    // The slot must already hold an item, as the release does not accept null. Taking the new
    // reference first also covers an item that replaces itself.
    ZvObject* old = ZvTuple_GET_ITEM(tuple, i);
    Zv_INCREF(item);
    ZvTuple_SET_ITEM(tuple, i, item);
    Zv_DECREF(old);
}

// The first result: slot i holds pool item indices[i] of pool_of(i).
template <class PoolOf>
ZvObject* first_result(Zv_ssize_t r, const Zv_ssize_t* indices, PoolOf pool_of) {
    // pool_of lets product read slot i from a pool of its own, while the other iterators read one
    // shared pool. The indices are not checked here, so callers have to rule out pools that are
    // too small beforehand.
    ZvObject* t = ZvTuple_New(r);
    if (!t) return nullptr;
    for (Zv_ssize_t i = 0; i < r; i++) {
        ZvObject* item = ZvTuple_GET_ITEM(pool_of(i), indices[i]);
        Zv_INCREF(item);
        ZvTuple_SET_ITEM(t, i, item);
    }
    return t;
}

// The iterator keeps its reference beside the caller's. As long as the caller holds on, the count
// stays above 1, which is what makes writable_result copy instead of rewriting.
ZvObject* hand_out(ZvObject* result) {
    Zv_INCREF(result);
    return result;
}

// ---- product ----------------------------------------------------------------------------

struct Product {
    ZV_OBJECT_HEAD
    ZvObject* pools;  // tuple of tuples
    // One index per pool, each below the size of its pool between calls; the last one moves
    // fastest.
    Zv_ssize_t* indices;
    ZvObject* result;
    int stopped;
};

ZvObject* product_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    Zv_ssize_t repeat = 1;
    if (kwds) {
        static const char* kwlist[] = {"repeat", nullptr};
        // The positional arguments are the pools, so the parser gets an empty tuple in their place
        // and sees the keywords alone.
        Ref empty = Ref::steal(ZvTuple_New(0));
        if (!empty) return nullptr;
        if (!_ZvArg_ParseTupleAndKeywords_SizeT(empty.get(), kwds, "|n:product", const_cast<char**>(kwlist),
                                                &repeat))
            return nullptr;
        if (repeat < 0) {
            ZvErr_SetString(ZvExc_ValueError, "repeat argument cannot be negative");
            return nullptr;
        }
    }
    // With repeat 0 the arguments are not read and there are no pools; product_next then gives one
    // empty tuple and ends.
    Zv_ssize_t nargs = repeat == 0 ? 0 : ZvTuple_GET_SIZE(args);
    // The test divides, so that neither nargs * repeat nor the size of the index array in bytes
    // can overflow.
    if (nargs && repeat > ZV_SSIZE_T_MAX / static_cast<Zv_ssize_t>(sizeof(Zv_ssize_t)) / nargs)
        return ZvErr_NoMemory();
    Zv_ssize_t npools = nargs * repeat;

    // From here on an early return destroys a half-built object, so the fields not yet filled have
    // to be null; combinatoric_destroy accepts that.
    Ref self = Ref::steal(alloc<Product>(type));
    if (!self) return nullptr;
    Product* p = self.as<Product>();
    p->indices = index_array(npools);
    if (!p->indices) return nullptr;
    p->pools = ZvTuple_New(npools);
    if (!p->pools) return nullptr;
    for (Zv_ssize_t i = 0; i < nargs; i++) {
        ZvObject* pool = ZvSequence_Tuple(ZvTuple_GET_ITEM(args, i));
        if (!pool) return nullptr;
        ZvTuple_SET_ITEM(p->pools, i, pool);
        p->indices[i] = 0;
    }
    // The repeats share the tuples already built, so an input that is an iterator is read once.
    // With 2 arguments and repeat 3, slots 2 to 5 take the pools of slots 0 to 3.
    for (Zv_ssize_t i = nargs; i < npools; i++) {
        ZvObject* pool = ZvTuple_GET_ITEM(p->pools, i - nargs);
        Zv_INCREF(pool);
        ZvTuple_SET_ITEM(p->pools, i, pool);
        p->indices[i] = 0;
    }
    return self.release();
}

ZvObject* product_next(ZvObject* op) {
    Product* p = reinterpret_cast<Product*>(op);
    if (p->stopped) return nullptr;
    ZvObject* pools = p->pools;
    Zv_ssize_t npools = ZvTuple_GET_SIZE(pools);
    // A null result marks the first call, which hands out the starting indices without advancing
    // them.
    if (!p->result) {
        for (Zv_ssize_t i = 0; i < npools; i++) {
            // One empty pool makes the whole product empty, and it has no item 0 for the first
            // result to read.
            if (ZvTuple_GET_SIZE(ZvTuple_GET_ITEM(pools, i)) == 0) {
                p->stopped = 1;
                return nullptr;
            }
        }
        p->result = first_result(npools, p->indices, [pools](Zv_ssize_t i) { return ZvTuple_GET_ITEM(pools, i); });
        if (!p->result) {
            p->stopped = 1;
            return nullptr;
        }
        return hand_out(p->result);
    }
    ZvObject* result = writable_result(&p->result);
    if (!result) {
        p->stopped = 1;
        return nullptr;
    }
    Zv_ssize_t* indices = p->indices;
    // The indices advance like an odometer. For pools of 2 and 3 items, 0,1 becomes 0,2; then the
    // last index reaches 3, wraps to 0 and carries to the left, giving 1,0. Positions left of the
    // one that stops the carry keep their items.
    for (Zv_ssize_t i = npools - 1; i >= 0; i--) {
        ZvObject* pool = ZvTuple_GET_ITEM(pools, i);
        if (++indices[i] == ZvTuple_GET_SIZE(pool)) {
            indices[i] = 0;
            put(result, i, ZvTuple_GET_ITEM(pool, 0));
        } else {
            put(result, i, ZvTuple_GET_ITEM(pool, indices[i]));
            return hand_out(result);
        }
    }
    // Each position has wrapped, so the last tuple was already handed out. A product without pools
    // also ends here, on its second call.
    p->stopped = 1;
    return nullptr;
}

// ---- combinations and combinations_with_replacement --------------------------------------

struct Combinations {
    ZV_OBJECT_HEAD
    ZvObject* pool;
    // r of them, or none when the iterator starts out stopped.
    Zv_ssize_t* indices;
    ZvObject* result;
    Zv_ssize_t r;
    int stopped;
};

// The common construction: the indices start as StartIndex gives them. An iterator that
// ends at once (r past what the pool allows) needs no indices, however large r is.
template <Zv_ssize_t (*StartIndex)(Zv_ssize_t), bool (*Empty)(Zv_ssize_t r, Zv_ssize_t n)>
ZvObject* combinations_make(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds, const char* format) {
    static const char* kwlist[] = {"iterable", "r", nullptr};
    ZvObject* iterable;
    Zv_ssize_t r;
    if (!_ZvArg_ParseTupleAndKeywords_SizeT(args, kwds, format, const_cast<char**>(kwlist), &iterable, &r))
        return nullptr;
    if (r < 0) {
        ZvErr_SetString(ZvExc_ValueError, "r must be non-negative");
        return nullptr;
    }
    Ref pool = Ref::steal(ZvSequence_Tuple(iterable));
    if (!pool) return nullptr;
    Ref self = Ref::steal(alloc<Combinations>(type));
    if (!self) return nullptr;
    Combinations* c = self.as<Combinations>();
    c->stopped = Empty(r, ZvTuple_GET_SIZE(pool.get()));
    Zv_ssize_t cells = c->stopped ? 0 : r;
    c->indices = index_array(cells);
    if (!c->indices) return nullptr;
    for (Zv_ssize_t i = 0; i < cells; i++) c->indices[i] = StartIndex(i);
    c->pool = pool.release();
    c->r = r;
    return self.release();
}

// Combinations start at 0, 1, 2, ... because a position may not be used twice; with replacement
// the start is all zeros.
Zv_ssize_t ascending(Zv_ssize_t i) { return i; }
Zv_ssize_t zero(Zv_ssize_t) { return 0; }
// r equal to n is allowed and gives the single combination of all items.
bool more_than_pool(Zv_ssize_t r, Zv_ssize_t n) { return r > n; }
// With r 0 even an empty pool yields one result, the empty tuple.
bool empty_pool(Zv_ssize_t r, Zv_ssize_t n) { return r > 0 && n == 0; }

ZvObject* combinations_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    return combinations_make<ascending, more_than_pool>(type, args, kwds, "On:combinations");
}

ZvObject* cwr_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    return combinations_make<zero, empty_pool>(type, args, kwds, "On:combinations_with_replacement");
}

// One step of either kind: Advance moves the indices on and gives the leftmost changed
// position, or -1 when the last result has been produced.
template <Zv_ssize_t (*Advance)(Zv_ssize_t* indices, Zv_ssize_t r, Zv_ssize_t n)>
ZvObject* combinations_step(ZvObject* op) {
    Combinations* c = reinterpret_cast<Combinations*>(op);
    if (c->stopped) return nullptr;
    ZvObject* pool = c->pool;
    if (!c->result) {
        c->result = first_result(c->r, c->indices, [pool](Zv_ssize_t) { return pool; });
        if (!c->result) {
            c->stopped = 1;
            return nullptr;
        }
        return hand_out(c->result);
    }
    ZvObject* result = writable_result(&c->result);
    if (!result) {
        c->stopped = 1;
        return nullptr;
    }
    Zv_ssize_t i = Advance(c->indices, c->r, ZvTuple_GET_SIZE(pool));
    if (i < 0) {
        c->stopped = 1;
        return nullptr;
    }
    // The positions left of i still hold the right items from the previous result, either in the
    // same tuple or copied by writable_result.
    for (Zv_ssize_t j = i; j < c->r; j++) put(result, j, ZvTuple_GET_ITEM(pool, c->indices[j]));
    return hand_out(result);
}

// Position i can go no higher than i + n - r, or too few items would be left to its right. For n 4
// and r 2, the indices 0,3 have their last position at its limit, so the first rises to 1 and the
// second restarts just after it: 1,2. At 2,3 both are at their limits and -1 is returned.
Zv_ssize_t combinations_advance(Zv_ssize_t* indices, Zv_ssize_t r, Zv_ssize_t n) {
    Zv_ssize_t i = r - 1;
    while (i >= 0 && indices[i] == i + n - r) i--;
    if (i < 0) return -1;
    indices[i]++;
    for (Zv_ssize_t j = i + 1; j < r; j++) indices[j] = indices[j - 1] + 1;
    return i;
}

// Each position may reach n - 1, and those from the raised one on take its new value, which keeps
// the indices from descending. For n 3 and r 2, 0,2 becomes 1,1, and 2,2 is the last.
Zv_ssize_t cwr_advance(Zv_ssize_t* indices, Zv_ssize_t r, Zv_ssize_t n) {
    Zv_ssize_t i = r - 1;
    while (i >= 0 && indices[i] == n - 1) i--;
    if (i < 0) return -1;
    Zv_ssize_t v = indices[i] + 1;
    for (Zv_ssize_t j = i; j < r; j++) indices[j] = v;
    return i;
}

// ---- permutations -----------------------------------------------------------------------

struct Permutations {
    ZV_OBJECT_HEAD
    ZvObject* pool;
    // A rearrangement of 0 to n - 1: the first r entries pick the current result, the others are
    // the items not in use.
    Zv_ssize_t* indices;  // n of them
    // cycles[i] starts at n - i and counts down the items that position i has yet to go through
    // while the positions to its left stay fixed.
    Zv_ssize_t* cycles;   // r of them
    ZvObject* result;
    Zv_ssize_t r;
    int stopped;
};

ZvObject* permutations_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    static const char* kwlist[] = {"iterable", "r", nullptr};
    ZvObject* iterable;
    ZvObject* robj = Zv_None;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "O|O:permutations", const_cast<char**>(kwlist), &iterable, &robj))
        return nullptr;
    Ref pool = Ref::steal(ZvSequence_Tuple(iterable));
    if (!pool) return nullptr;
    Zv_ssize_t n = ZvTuple_GET_SIZE(pool.get());
    Zv_ssize_t r = n;
    if (robj != Zv_None) {
        if (!ZvLong_Check(robj)) {
            ZvErr_SetString(ZvExc_TypeError, "Expected int as r");
            return nullptr;
        }
        r = ZvLong_AsSsize_t(robj);
        // A -1 without an error is a number the program passed; the range test below refuses it.
        if (r == -1 && ZvErr_Occurred()) return nullptr;
    }
    if (r < 0) {
        ZvErr_SetString(ZvExc_ValueError, "r must be non-negative");
        return nullptr;
    }
    Ref self = Ref::steal(alloc<Permutations>(type));
    if (!self) return nullptr;
    Permutations* p = self.as<Permutations>();
    p->indices = index_array(n);
    if (!p->indices) return nullptr;
    p->stopped = r > n;
    // Ending at once, it needs no cycles, however large r is.
    p->cycles = index_array(p->stopped ? 0 : r);
    if (!p->cycles) return nullptr;
    for (Zv_ssize_t i = 0; i < n; i++) p->indices[i] = i;
    if (!p->stopped)
        for (Zv_ssize_t i = 0; i < r; i++) p->cycles[i] = n - i;
    p->pool = pool.release();
    p->r = r;
    return self.release();
}

// For n 3 and r 2 the indices start as 0,1,2 and the cycles as 3,2. The second call lowers
// cycles[1] to 1 and swaps the last two indices: 0,2,1. The third brings it to 0, restores 0,1,2
// and resets it to 2, then lowers cycles[0] to 2 and swaps the first two: 1,0,2, giving items 1
// and 0.
ZvObject* permutations_next(ZvObject* op) {
    Permutations* p = reinterpret_cast<Permutations*>(op);
    if (p->stopped) return nullptr;
    ZvObject* pool = p->pool;
    Zv_ssize_t n = ZvTuple_GET_SIZE(pool);
    Zv_ssize_t r = p->r;
    Zv_ssize_t* indices = p->indices;
    Zv_ssize_t* cycles = p->cycles;
    if (!p->result) {
        p->result = first_result(r, indices, [pool](Zv_ssize_t) { return pool; });
        if (!p->result) {
            p->stopped = 1;
            return nullptr;
        }
        return hand_out(p->result);
    }
    // r is 0 here as well, since a larger one would have set stopped; the one empty ordering has
    // been handed out.
    if (n == 0) {
        p->stopped = 1;
        return nullptr;
    }
    ZvObject* result = writable_result(&p->result);
    if (!result) {
        p->stopped = 1;
        return nullptr;
    }
    for (Zv_ssize_t i = r - 1; i >= 0; i--) {
        if (--cycles[i] == 0) {
            // Position i has used up its choices. Moving its index to the end and the others one
            // place left brings the tail back to its order before this position's swaps, and the
            // countdown starts again.
            Zv_ssize_t first = indices[i];
            for (Zv_ssize_t j = i; j < n - 1; j++) indices[j] = indices[j + 1];
            indices[n - 1] = first;
            cycles[i] = n - i;
        } else {
            Zv_ssize_t j = cycles[i];
            Zv_ssize_t swap = indices[i];
            indices[i] = indices[n - j];
            indices[n - j] = swap;
            // The rotations above may have changed any position right of i, so all from i on are
            // written again.
            for (Zv_ssize_t k = i; k < r; k++) put(result, k, ZvTuple_GET_ITEM(pool, indices[k]));
            return hand_out(result);
        }
    }
    p->stopped = 1;
    return nullptr;
}

// The pool (or the tuple of pools) and the result are the object fields of all four
// types; the index arrays are raw memory.
template <class T>
ZvObject* pool_field(T* self) {
    // The choice is made at compile time by the name of the member, so a type with neither name
    // does not compile. The reference is borrowed from the object.
    if constexpr (requires { self->pools; })
        return self->pools;
    else
        return self->pool;
}

template <class T>
int combinatoric_traverse(ZvObject* op, ZvVisitFn visit, void* arg) {
    T* self = reinterpret_cast<T*>(op);
    Zv_VISIT(pool_field(self));
    Zv_VISIT(self->result);
    return 0;
}

template <class T>
void combinatoric_destroy(ZvObject* op) {
    // Untracking comes first, so that a collection started by the releases below does not visit an
    // object that is half taken apart.
    ZvObject_GC_UnTrack(op);
    T* self = reinterpret_cast<T*>(op);
    Zv_XDECREF(pool_field(self));
    Zv_XDECREF(self->result);
    ZvMem_Free(self->indices);
    // The test is on the type, so the array is freed just where the struct has one.
    if constexpr (requires { self->cycles; }) ZvMem_Free(self->cycles);
    Zv_TYPE(op)->tp_free(op);
}

}  // namespace

ZvTypeInstance ProductType = iter_type({
    .name = "seqforge.product",
    .size = sizeof(Product),
    .destroy = combinatoric_destroy<Product>,
    .traverse = combinatoric_traverse<Product>,
    .next = product_next,
    .make = product_new,
    .doc = "product(*iterables, repeat=1): the tuples of the Cartesian product of the iterables, in lexicographic order.",
});

ZvTypeInstance CombinationsType = iter_type({
    .name = "seqforge.combinations",
    .size = sizeof(Combinations),
    .destroy = combinatoric_destroy<Combinations>,
    .traverse = combinatoric_traverse<Combinations>,
    .next = combinations_step<combinations_advance>,
    .make = combinations_new,
    .doc = "combinations(iterable, r): the subsequences of length r of the items, in order.",
});

// It shares its struct with combinations; the starting indices, the test for an empty run and the
// advance function make the difference.
ZvTypeInstance CombinationsWithReplacementType = iter_type({
    .name = "seqforge.combinations_with_replacement",
    .size = sizeof(Combinations),
    .destroy = combinatoric_destroy<Combinations>,
    .traverse = combinatoric_traverse<Combinations>,
    .next = combinations_step<cwr_advance>,
    .make = cwr_new,
    .doc = "combinations_with_replacement(iterable, r): the sequences of length r of the items in order, each item repeatable.",
});

ZvTypeInstance PermutationsType = iter_type({
    .name = "seqforge.permutations",
    .size = sizeof(Permutations),
    .destroy = combinatoric_destroy<Permutations>,
    .traverse = combinatoric_traverse<Permutations>,
    .next = permutations_next,
    .make = permutations_new,
    .doc = "permutations(iterable, r=None): the orderings of r items (all when None) of iterable.",
});

}  // namespace seqforge
