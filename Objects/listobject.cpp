// The list type: an over-allocated item array, slice assignment, the free list and the
// forward and reverse iterators. Sorting lives with the sort code.
#include <string.h>

#include "zelvan.h"
#include "container_common.hpp"
#include "listobject.hpp"
#include "sliceobject.hpp"
#include "ref.hpp"

using zv::Ref;

namespace {

// Implements lists as an object plus a separate item array, with the length in Zv_SIZE and the
// capacity in allocated. Index, slice, method and C-level entry points check their arguments and
// then meet in a few helpers: list_alloc creates, list_resize changes the capacity, app1 and ins1
// add, and list_ass_slice replaces or deletes. Dead lists and small arrays are kept in two caches
// that list_alloc draws on and ZvList_Fini empties. Releasing or comparing an item can run code
// that changes the same list, so releases wait until the list is consistent, and loops that
// compare read the length afresh.
constexpr int kMaxFreeList = 80;
// Exact lists that died wait here as bare objects for list_alloc; numfree is both their count and
// the next position to fill.
constinit ZvListInstance* free_list[kMaxFreeList] = {};
constinit int32_t numfree = 0;
// The message of the IndexError, built at its first use and kept for later ones.
constinit ZvObject* indexerr = nullptr;

ZvListInstance* as_list(ZvObject* o) { return reinterpret_cast<ZvListInstance*>(o); }

// Item arrays of 1 to kStashSlots slots that lists let go, kept by their slot count (a few
// of each, chained through their first slot) for the next list of that size: the
// temporary lists of slices come and go in pairs. An array holds at least `allocated`
// slots; one whose list has none (or is being sorted, -1) is never kept. Test builds keep
// none, so that every array comes from the allocator and can be made to fail.
constexpr Zv_ssize_t kStashSlots = 16;
// With 8 arrays for each size from 1 to 16, the stash holds at most 8 * (1 + 2 + ... + 16) = 1088
// slots.
constexpr int kStashDepth = 8;
// One chain: head is the array put back last, and its slot 0 holds the address of the next array
// instead of an item.
struct ItemStash {
    ZvObject** head;
    int count;
};
// Indexed directly by slot count, so entry 0 stays unused.
constinit ItemStash item_stash[kStashSlots + 1] = {};

[[gnu::always_inline]] inline ZvObject** items_alloc(Zv_ssize_t slots, size_t nbytes) {
#ifndef ZV_TESTING
    // A stashed array is chosen by slots alone, so slots must be at least 1 and nbytes must agree
    // with it. Its content is stale: the caller has to write each slot before anything reads it as
    // an item.
    if (slots <= kStashSlots) {
        ItemStash& s = item_stash[slots];
        if (ZvObject** items = s.head) {
            s.head = reinterpret_cast<ZvObject**>(items[0]);
            s.count--;
            return items;
        }
    }
#else
    (void)slots;
#endif
    return static_cast<ZvObject**>(ZvObject_Malloc(nbytes));
}

[[gnu::always_inline]] inline void items_free(ZvObject** items, Zv_ssize_t slots) {
#ifndef ZV_TESTING
    // One unsigned comparison checks both ends: 0 and -1 wrap to huge values and go to the
    // allocator along with sizes above 16. An array of 0 slots can be the one-byte block made by
    // list_resize, which has no room for a chain pointer.
    if (static_cast<size_t>(slots - 1) < static_cast<size_t>(kStashSlots)) {
        ItemStash& s = item_stash[slots];
        if (s.count < kStashDepth) {
            items[0] = reinterpret_cast<ZvObject*>(s.head);
            s.head = items;
            s.count++;
            return;
        }
    }
#else
    (void)slots;
#endif
    ZvObject_Free(items);
}

ZvObject* bad_call() {
    ZV_BAD_INTERNAL_CALL();
    return nullptr;
}

// A list of size items whose array is not yet filled and which the collector does not
// track yet: the caller stores every item, then tracks it (in place: it is untracked).
// NULL with the error set.
[[gnu::always_inline]] inline ZvListInstance* list_alloc(Zv_ssize_t size) {
    if ((size_t)size > SIZE_MAX / sizeof(ZvObject*)) {
        ZvErr_NoMemory();
        return nullptr;
    }
    size_t nbytes = (size_t)size * sizeof(ZvObject*);
    ZvListInstance* op;
    // Neither branch sets the list's own fields, so items, size and allocated are all written
    // below before anything reads them.
    if (numfree) {
        numfree--;
        op = free_list[numfree];
        _Zv_NewReference(reinterpret_cast<ZvObject*>(op));
    } else {
        op = ZvObject_GC_New(ZvListInstance, &ZvList_Type);
        if (op == nullptr) return nullptr;
    }
    if (size <= 0) {
        op->items = nullptr;
    } else {
        op->items = nbytes > (size_t)ZV_SSIZE_T_MAX ? nullptr : items_alloc(size, nbytes);
        if (op->items == nullptr) {
            // The half-built list has to look empty before its release, because list_dealloc walks
            // Zv_SIZE items. The error is set after that release has run.
            Zv_SIZE(op) = 0;
            op->allocated = 0;
            Zv_DECREF(op);
            ZvErr_NoMemory();
            return nullptr;
        }
    }
    Zv_SIZE(op) = size;
    // The fit is exact, so the first append reallocates: a list made with 3 items goes to 4 + 0 +
    // 3 = 7 slots.
    op->allocated = size;
    return op;
}

// A new list of n items read from src at the given stride, as new references.
ZvObject* list_from_items(ZvObject* const* src, Zv_ssize_t n, Zv_ssize_t step) {
    // src points at the first item wanted, and a negative step walks down from there: step -1 from
    // the last item copies the list in reverse.
    ZvListInstance* np = list_alloc(n);
    if (np == nullptr) return nullptr;
    ZvObject** dest = np->items;
    for (Zv_ssize_t i = 0; i < n; i++, src += step) {
        ZvObject* it = *src;
        Zv_INCREF(it);
        dest[i] = it;
    }
    // Tracking comes last, when each slot holds an item; the collector would otherwise visit stale
    // pointers.
    _ZvObject_GC_TRACK(np);
    return reinterpret_cast<ZvObject*>(np);
}

// Every change of length goes through here. Growth over-allocates by an eighth plus a
// little, so appends are amortised constant; the array shrinks only below half use.
int list_resize(ZvListInstance* self, Zv_ssize_t newsize) {
    Zv_ssize_t allocated = self->allocated;
    // Lengths from half the capacity up to all of it change nothing but the size. With 16 slots
    // these are 8 to 16, while a length of 7 reallocates to 7 + 0 + 3 = 10 slots.
    if (allocated >= newsize && newsize >= (allocated >> 1)) {
        Zv_SIZE(self) = newsize;
        return 0;
    }
    // Appending one item at a time to an empty list gives capacities of 4, 8, 16 and 25; the last
    // comes from 17 + 2 + 6.
    size_t extra = ((size_t)newsize >> 3) + (newsize < 9 ? 3 : 6);
    if ((size_t)newsize > SIZE_MAX - extra) {
        ZvErr_NoMemory();
        return -1;
    }
    size_t new_allocated = newsize == 0 ? 0 : (size_t)newsize + extra;
    if (new_allocated > (size_t)ZV_SSIZE_T_MAX / sizeof(ZvObject*)) {
        ZvErr_NoMemory();
        return -1;
    }
    // An empty list gets no spare slots, but one byte is requested instead of none, so a null
    // result means failure and not an empty block.
    size_t nbytes = new_allocated ? new_allocated * sizeof(ZvObject*) : 1;
    ZvObject** items = static_cast<ZvObject**>(ZvObject_Realloc(self->items, nbytes));
    if (items == nullptr) {
        if (newsize <= Zv_SIZE(self) && self->items) {
            // A shrink that the allocator refuses keeps the larger block: the items past
            // the new length are already gone from the caller's view, and failing here
            // would make callers that cannot undo their moves release them twice.
            Zv_SIZE(self) = newsize;
            return 0;
        }
        ZvErr_NoMemory();
        return -1;
    }
    self->items = items;
    // After growth the slots past the old length count as items but are not yet written. Callers
    // must fill them, or put the old length back, before other code can see the list.
    Zv_SIZE(self) = newsize;
    self->allocated = (Zv_ssize_t)new_allocated;
    return 0;
}

ZvObject* list_error_indexerr() {
    if (indexerr == nullptr) {
        indexerr = ZvUnicodeUCS2_FromString("list index out of range");
        if (indexerr == nullptr) return nullptr;
    }
    ZvErr_SetObject(ZvExc_IndexError, indexerr);
    return nullptr;
}

[[gnu::noinline, gnu::cold]] int too_many_items() {
    ZvErr_SetString(ZvExc_OverflowError, "cannot add more objects to list");
    return -1;
}

int ins1(ZvListInstance* self, Zv_ssize_t where, ZvObject* v) {
    Zv_ssize_t n = Zv_SIZE(self);
    if (v == nullptr) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    if (n == ZV_SSIZE_T_MAX) return too_many_items();
    if (list_resize(self, n + 1) == -1) return -1;
    // Negative positions count from the end, and both ends are clamped: with n = 3, -1 becomes 2,
    // -7 becomes 0 and 10 becomes 3.
    if (where < 0) {
        where += n;
        if (where < 0) where = 0;
    }
    if (where > n) where = n;
    ZvObject** items = self->items;
    // Moving from the last item down copies each one before its slot is overwritten.
    for (Zv_ssize_t i = n; --i >= where;) items[i + 1] = items[i];
    Zv_INCREF(v);
    items[where] = v;
    return 0;
}

// Appends v with a reference of the list's own; the caller keeps its reference and releases it if
// it has no more use for it.
int app1(ZvListInstance* self, ZvObject* v) {
    Zv_ssize_t n = Zv_SIZE(self);
    // Room in the array (and no shrink due under list_resize's rule): stored in place.
    if (n < self->allocated && n + 1 >= (self->allocated >> 1)) [[likely]] {
        Zv_INCREF(v);
        self->items[n] = v;
        Zv_SIZE(self) = n + 1;
        return 0;
    }
    if (n == ZV_SSIZE_T_MAX) return too_many_items();
    // This already sets the new length, so slot n is written right after it.
    if (list_resize(self, n + 1) == -1) return -1;
    Zv_INCREF(v);
    self->items[n] = v;
    return 0;
}

// Bounds out of range are clamped, not refused, and crossed ones give an empty list. For 5 items,
// (3, 9) copies items 3 and 4, and (4, 2) copies nothing.
ZvObject* list_slice(ZvListInstance* a, Zv_ssize_t ilow, Zv_ssize_t ihigh) {
    if (ilow < 0) ilow = 0;
    else if (ilow > Zv_SIZE(a)) ilow = Zv_SIZE(a);
    if (ihigh < ilow) ihigh = ilow;
    else if (ihigh > Zv_SIZE(a)) ihigh = Zv_SIZE(a);
    Zv_ssize_t len = ihigh - ilow;
    return list_from_items(a->items + ilow, len, 1);
}

// Empties the list before releasing anything, so code run by a release sees an empty,
// valid list.
int list_clear(ZvObject* obj) {
    ZvListInstance* a = as_list(obj);
    ZvObject** item = a->items;
    if (item != nullptr) {
        Zv_ssize_t i = Zv_SIZE(a);
        // Read before the reset, since items_free needs the slot count to find the right stash.
        Zv_ssize_t slots = a->allocated;
        Zv_SIZE(a) = 0;
        a->items = nullptr;
        a->allocated = 0;
        while (--i >= 0) Zv_XDECREF(item[i]);
        items_free(item, slots);
    }
    return 0;
}

// Replaced items up to this many are kept on the stack until they are released.
constexpr Zv_ssize_t kRecycleOnStack = 32;

// Replaces items ilow up to ihigh with those of v, or deletes them when v is null. Small
// replacements of equal length are done in place, a result of no items goes to list_clear, and the
// rest move the tail down or up by the change in length. Replaced items are released last in each
// case.
int list_ass_slice(ZvListInstance* a, Zv_ssize_t ilow, Zv_ssize_t ihigh, ZvObject* v) {
    // The moves below would change the source while it is being read, so a list assigned into
    // itself is copied first.
    if (v == reinterpret_cast<ZvObject*>(a)) {
        Ref copy = Ref::steal(list_slice(a, 0, Zv_SIZE(a)));
        if (!copy) return -1;
        return list_ass_slice(a, ilow, ihigh, copy.get());
    }
    Ref seq;
    Zv_ssize_t n = 0;
    ZvObject** vitem = nullptr;
    if (v != nullptr) {
        if (ZvList_CheckExact(v) || ZvTuple_CheckExact(v))
            seq = Ref::borrow(v);
        else
            seq = Ref::steal(ZvSequence_Fast(v, "can only assign an iterable"));
        if (!seq) return -1;
        n = Zv_SIZE(seq.get());
        vitem = ZvList_Check(seq.get()) ? as_list(seq.get())->items
                                        : reinterpret_cast<ZvTupleInstance*>(seq.get())->items;
    }
    // The bounds are clamped only now, because turning v into a sequence can run code that changes
    // the length of a.
    if (ilow < 0) ilow = 0;
    else if (ilow > Zv_SIZE(a)) ilow = Zv_SIZE(a);
    if (ihigh < ilow) ihigh = ilow;
    else if (ihigh > Zv_SIZE(a)) ihigh = Zv_SIZE(a);

    Zv_ssize_t norig = ihigh - ilow;
    // d is the change in length: 5 items in place of 2 give 3, and deleting 4 items gives -4.
    Zv_ssize_t d = n - norig;
    if (d == 0 && n > 0 && n <= kRecycleOnStack) {
        // The same number of items: each is replaced in its place, then the old ones are
        // released (last first, as below) with the list already consistent.
        ZvObject* old[kRecycleOnStack];
        ZvObject** item = a->items + ilow;
        for (Zv_ssize_t k = 0; k < n; k++) {
            old[k] = item[k];
            ZvObject* w = vitem[k];
            Zv_XINCREF(w);
            item[k] = w;
        }
        for (Zv_ssize_t k = n - 1; k >= 0; --k) Zv_XDECREF(old[k]);
        return 0;
    }
    // This needs n to be 0 and the range to cover the whole list, so there is nothing to store and
    // the array can go as well.
    if (Zv_SIZE(a) + d == 0) {
        seq.reset();
        return list_clear(reinterpret_cast<ZvObject*>(a));
    }
    ZvObject* recycle_on_stack[kRecycleOnStack];
    ZvObject** recycle = recycle_on_stack;
    size_t s = (size_t)norig * sizeof(ZvObject*);
    // Up to 32 old pointers fit on the stack. More of them need a heap block, and if that fails
    // the list has not been touched yet.
    if (s > sizeof(recycle_on_stack)) {
        if (s > (size_t)ZV_SSIZE_T_MAX ||
            (recycle = static_cast<ZvObject**>(ZvMem_Malloc(s))) == nullptr) {
            ZvErr_NoMemory();
            return -1;
        }
    }
    ZvObject** item = a->items;
    if (norig) memcpy(recycle, &item[ilow], s);

    if (d < 0) {
        // When shrinking, the tail moves first, because the resize may cut off the slots it came
        // from. Deleting items 1 and 2 of 6 gives d = -2 and moves items 3 to 5 down to slot 1.
        memmove(&item[ihigh + d], &item[ihigh], (Zv_SIZE(a) - ihigh) * sizeof(ZvObject*));
        (void)list_resize(a, Zv_SIZE(a) + d);
        item = a->items;
    } else if (d > 0) {
        // When growing, the array is enlarged before the tail moves up into the new slots. k keeps
        // the old length, which list_resize overwrites; if the resize fails, the list is unchanged
        // and just the heap block has to be freed.
        Zv_ssize_t k = Zv_SIZE(a);
        if (list_resize(a, k + d) < 0) {
            if (recycle != recycle_on_stack) ZvMem_Free(recycle);
            return -1;
        }
        item = a->items;
        memmove(&item[ihigh + d], &item[ihigh], (k - ihigh) * sizeof(ZvObject*));
    }
    for (Zv_ssize_t k = 0; k < n; k++, ilow++) {
        ZvObject* w = vitem[k];
        Zv_XINCREF(w);
        item[ilow] = w;
    }
    // The list is consistent now; whatever these releases run sees the new layout.
    for (Zv_ssize_t k = norig - 1; k >= 0; --k) Zv_XDECREF(recycle[k]);
    if (recycle != recycle_on_stack) ZvMem_Free(recycle);
    return 0;
}

int list_inplace_repeat_impl(ZvListInstance* self, Zv_ssize_t n) {
    Zv_ssize_t size = Zv_SIZE(self);
    if (size == 0 || n == 1) return 0;
    if (n < 1) return list_clear(reinterpret_cast<ZvObject*>(self));
    // Dividing avoids computing a product that could overflow.
    if (size > ZV_SSIZE_T_MAX / n) {
        ZvErr_NoMemory();
        return -1;
    }
    if (list_resize(self, size * n) == -1) return -1;
    // Read after the resize, which can move the array. The original items stay where they are and
    // each round adds one more copy: 2 items times 3 fill slots 2 to 5.
    ZvObject** items = self->items;
    Zv_ssize_t p = size;
    for (Zv_ssize_t i = 1; i < n; i++) {
        for (Zv_ssize_t j = 0; j < size; j++) {
            ZvObject* o = items[j];
            Zv_INCREF(o);
            items[p++] = o;
        }
    }
    return 0;
}

// Lists and tuples have a known length and are copied in one go; anything else is iterated.
// Success returns None as a new reference. If the iteration fails, the items added up to then stay
// in the list.
ZvObject* listextend_impl(ZvListInstance* self, ZvObject* b) {
    if (ZvList_CheckExact(b) || ZvTuple_CheckExact(b) || b == reinterpret_cast<ZvObject*>(self)) {
        Ref seq = Ref::steal(ZvSequence_Fast(b, "argument must be iterable"));
        if (!seq) return nullptr;
        // n is fixed before the resize changes the length, so a list extended by itself gains just
        // its original items.
        Zv_ssize_t n = Zv_SIZE(seq.get());
        if (n == 0) Zv_RETURN_NONE;
        Zv_ssize_t m = Zv_SIZE(self);
        if (list_resize(self, m + n) == -1) return nullptr;
        // Read the source after the resize: it may be the list itself.
        ZvObject** src = ZvList_Check(seq.get()) ? as_list(seq.get())->items
                                                 : reinterpret_cast<ZvTupleInstance*>(seq.get())->items;
        ZvObject** dest = self->items + m;
        for (Zv_ssize_t i = 0; i < n; i++) {
            ZvObject* o = src[i];
            Zv_INCREF(o);
            dest[i] = o;
        }
        Zv_RETURN_NONE;
    }
    Ref it = Ref::steal(ZvObject_GetIter(b));
    if (!it) return nullptr;
    ZvUnaryFn iternext = Zv_TYPE(it.get())->tp_next;

    // The hint only sets how much room is reserved; the loop below takes as many items as the
    // iterator gives. The 8 is the default passed along, and -1 reports an error.
    Zv_ssize_t n = _ZvObject_LengthHint(b, 8);
    if (n == -1) return nullptr;
    Zv_ssize_t m = Zv_SIZE(self);
    Zv_ssize_t mn;
    // If the sum overflows, nothing is reserved and app1 grows the array as items arrive.
    if (!__builtin_add_overflow(m, n, &mn)) {
        // Reserve the capacity, keep the length.
        if (list_resize(self, mn) == -1) return nullptr;
        Zv_SIZE(self) = m;
    }
    for (;;) {
        ZvObject* item = iternext(it.get());
        if (item == nullptr) {
            if (ZvErr_Occurred()) {
                if (!ZvErr_ExceptionMatches(ZvExc_StopIteration)) return nullptr;
                ZvErr_Clear();
            }
            break;
        }
        // Size, capacity and array are read afresh for each item, since iternext can run code that
        // changes this list. The item arrives as a new reference: storing it directly hands that
        // over, while app1 takes another, so the first is released.
        if (Zv_SIZE(self) < self->allocated) {
            self->items[Zv_SIZE(self)] = item;
            ++Zv_SIZE(self);
        } else {
            int status = app1(self, item);
            Zv_DECREF(item);
            if (status < 0) return nullptr;
        }
    }
    // Give back what the hint over-reserved, under the usual shrink rule.
    if (Zv_SIZE(self) < self->allocated) (void)list_resize(self, Zv_SIZE(self));
    Zv_RETURN_NONE;
}

// ---- Slots ------------------------------------------------------------------------------

void list_dealloc(ZvObject* obj) {
    ZvListInstance* op = as_list(obj);
    // A list that list_alloc had to give up on was not tracked yet, hence the test.
    if (_ZvObject_GC_IS_TRACKED(obj)) _ZvObject_GC_UNTRACK(obj);
    ZV_TRASHCAN_BEGIN(obj)
    if (op->items != nullptr) {
        Zv_ssize_t i = Zv_SIZE(op);
        while (--i >= 0) Zv_XDECREF(op->items[i]);
        items_free(op->items, op->allocated);
    }
    // Only exact lists are kept, because list_alloc hands these objects out again as plain lists.
    // A subclass instance, or a list that finds the cache full, goes to tp_free.
    if (numfree < kMaxFreeList && ZvList_CheckExact(op))
        free_list[numfree++] = op;
    else
        Zv_TYPE(op)->tp_free(obj);
    ZV_TRASHCAN_END;
}

Zv_ssize_t list_length(ZvObject* a) { return Zv_SIZE(a); }

int list_contains(ZvObject* a, ZvObject* el) {
    int cmp = 0;
    // cmp has three outcomes: 0 goes on to the next item, while a match (1) and a failed
    // comparison (-1) end the loop and are returned as they are.
    for (Zv_ssize_t i = 0; cmp == 0 && i < Zv_SIZE(a); ++i)
        cmp = ZvObject_RichCompareBool(el, as_list(a)->items[i], ZV_CMP_EQUAL);
    return cmp;
}

ZvObject* list_item(ZvObject* a, Zv_ssize_t i) {
    // A negative position is an error here; list_subscript has already added the length for those
    // that count from the end.
    if (i < 0 || i >= Zv_SIZE(a)) return list_error_indexerr();
    ZvObject* item = as_list(a)->items[i];
    Zv_INCREF(item);
    return item;
}

ZvObject* list_concat(ZvObject* a, ZvObject* bb) {
    if (!ZvList_Check(bb)) {
        return ZvErr_Format(ZvExc_TypeError, "can only concatenate list (not \"%.200s\") to list",
                            Zv_TYPE(bb)->tp_name);
    }
    Zv_ssize_t size;
    if (__builtin_add_overflow(Zv_SIZE(a), Zv_SIZE(bb), &size)) return ZvErr_NoMemory();
    ZvObject* np = ZvList_New(size);
    if (np == nullptr) return nullptr;
    // ZvList_New returns null slots, so items are stored without an old value to release.
    ZvObject** dest = as_list(np)->items;
    for (Zv_ssize_t i = 0; i < Zv_SIZE(a); i++) {
        Zv_INCREF(as_list(a)->items[i]);
        *dest++ = as_list(a)->items[i];
    }
    for (Zv_ssize_t i = 0; i < Zv_SIZE(bb); i++) {
        Zv_INCREF(as_list(bb)->items[i]);
        *dest++ = as_list(bb)->items[i];
    }
    return np;
}

ZvObject* list_repeat(ZvObject* a, Zv_ssize_t n) {
    // A negative count acts as 0 and gives a new empty list.
    if (n < 0) n = 0;
    Zv_ssize_t len = Zv_SIZE(a);
    Zv_ssize_t size;
    if (__builtin_mul_overflow(len, n, &size)) return ZvErr_NoMemory();
    if (size == 0) return ZvList_New(0);
    ZvObject* np = ZvList_New(size);
    if (np == nullptr) return nullptr;
    ZvObject** p = as_list(np)->items;
    for (Zv_ssize_t i = 0; i < n; i++) {
        for (Zv_ssize_t j = 0; j < len; j++) {
            *p = as_list(a)->items[j];
            Zv_INCREF(*p);
            p++;
        }
    }
    return np;
}

int list_ass_item(ZvObject* a, Zv_ssize_t i, ZvObject* v) {
    if (i < 0 || i >= Zv_SIZE(a)) {
        ZvErr_SetString(ZvExc_IndexError, "list assignment index out of range");
        return -1;
    }
    // A null v asks for deletion, which has to close the gap and so goes through list_ass_slice.
    if (v == nullptr) return list_ass_slice(as_list(a), i, i + 1, v);
    Zv_INCREF(v);
    // The new item is in place before the old one is released, as that release can run code that
    // looks at this slot.
    ZvObject* old = as_list(a)->items[i];
    as_list(a)->items[i] = v;
    Zv_DECREF(old);
    return 0;
}

ZvObject* list_inplace_concat(ZvObject* self, ZvObject* other) {
    ZvObject* result = listextend_impl(as_list(self), other);
    if (result == nullptr) return nullptr;
    Zv_DECREF(result);
    // An in-place operator returns its target, and the caller receives that as a new reference.
    Zv_INCREF(self);
    return self;
}

ZvObject* list_inplace_repeat(ZvObject* self, Zv_ssize_t n) {
    if (list_inplace_repeat_impl(as_list(self), n) < 0) return nullptr;
    Zv_INCREF(self);
    return self;
}

int list_traverse(ZvObject* o, ZvVisitFn visit, void* arg) {
    for (Zv_ssize_t i = Zv_SIZE(o); --i >= 0;) Zv_VISIT(as_list(o)->items[i]);
    return 0;
}

ZvObject* list_richcompare(ZvObject* v, ZvObject* w, int op) {
    if (!ZvList_Check(v) || !ZvList_Check(w)) Zv_RETURN_NOTIMPLEMENTED;
    ZvListInstance* vl = as_list(v);
    ZvListInstance* wl = as_list(w);
    // Lists of different length cannot be equal, so == and != are answered without comparing an
    // item.
    if (Zv_SIZE(vl) != Zv_SIZE(wl) && (op == ZV_CMP_EQUAL || op == ZV_CMP_NOT_EQUAL)) {
        if (op == ZV_CMP_EQUAL) Zv_RETURN_FALSE;
        Zv_RETURN_TRUE;
    }
    // Comparisons can run code that changes either list: lengths and arrays are read
    // afresh at every step.
    Zv_ssize_t i;
    // Looks for the first position where the items differ; i keeps it for the code below.
    for (i = 0; i < Zv_SIZE(vl) && i < Zv_SIZE(wl); i++) {
        int k = ZvObject_RichCompareBool(vl->items[i], wl->items[i], ZV_CMP_EQUAL);
        if (k < 0) return nullptr;
        if (!k) break;
    }
    // One list ran out with no difference found, so the lengths decide: [1, 2] is less than [1, 2,
    // 0] because 2 < 3.
    if (i >= Zv_SIZE(vl) || i >= Zv_SIZE(wl)) {
        Zv_ssize_t vs = Zv_SIZE(vl), ws = Zv_SIZE(wl);
        bool r = false;
        switch (op) {
            case ZV_CMP_LESS: r = vs < ws; break;
            case ZV_CMP_LESS_EQUAL: r = vs <= ws; break;
            case ZV_CMP_EQUAL: r = vs == ws; break;
            case ZV_CMP_NOT_EQUAL: r = vs != ws; break;
            case ZV_CMP_GREATER: r = vs > ws; break;
            case ZV_CMP_GREATER_EQUAL: r = vs >= ws; break;
            default: return nullptr;
        }
        return ZvBool_FromLong(r);
    }
    if (op == ZV_CMP_EQUAL) Zv_RETURN_FALSE;
    if (op == ZV_CMP_NOT_EQUAL) Zv_RETURN_TRUE;
    // For the ordering operators the first unequal pair decides, and the result of its own
    // comparison is returned unchanged.
    return ZvObject_RichCompare(vl->items[i], wl->items[i], op);
}

ZvObject* list_repr(ZvObject* v) {
    // Meeting the same list again inside its own repr gives [...] and ends the recursion. Each
    // successful entry has to be matched by Zv_ReprLeave, so a failure below clears ok instead of
    // returning early.
    int entered = Zv_ReprEnter(v);
    if (entered != 0) return entered > 0 ? ZvUnicodeUCS2_FromString("[...]") : nullptr;
    ZvObject* result = nullptr;
    if (Zv_SIZE(v) == 0) {
        result = ZvUnicodeUCS2_FromString("[]");
    } else {
        Ref pieces = Ref::steal(ZvList_New(0));
        bool ok = bool(pieces);
        // An item's repr may change the list: the length is read afresh every step.
        for (Zv_ssize_t i = 0; ok && i < Zv_SIZE(v); ++i) {
            Ref s = Ref::steal(zv::guarded_repr(as_list(v)->items[i], " while getting the repr of a list"));
            ok = s && app1(as_list(pieces.get()), s.get()) == 0;
        }
        // An item's repr may also have emptied the list: nothing to bracket then.
        if (ok && Zv_SIZE(pieces.get()) > 0)
            result = zv::join_repr_pieces(pieces.release(), "[", "]");
        else if (ok)
            result = ZvUnicodeUCS2_FromString("[]");
    }
    Zv_ReprLeave(v);
    return result;
}

int list_init(ZvObject* self, ZvObject* args, ZvObject* kw) {
    ZvObject* arg = nullptr;
    static char kw_sequence[] = "sequence";
    static char* kwlist[] = {kw_sequence, nullptr};
    if (!ZvArg_ParseTupleAndKeywords(args, kw, "|O:list", kwlist, &arg)) return -1;
    // A second call of init replaces the contents. Since the clearing comes before the source is
    // read, passing the list to its own init leaves it empty.
    if (as_list(self)->items != nullptr) list_clear(self);
    if (arg != nullptr) {
        ZvObject* rv = listextend_impl(as_list(self), arg);
        if (rv == nullptr) return -1;
        Zv_DECREF(rv);
    }
    return 0;
}

ZvObject* list_subscript(ZvObject* self, ZvObject* item) {
    ZvNumberSlots* nb = Zv_TYPE(item)->tp_number_slots;
    if (nb && nb->nb_index) {
        Zv_ssize_t i = ZvNumber_AsSsize_t(item, ZvExc_IndexError);
        // -1 is a valid index as well as the error mark, so the pending exception tells them
        // apart.
        if (i == -1 && ZvErr_Occurred()) return nullptr;
        // With 3 items, -1 becomes 2; -5 becomes -2, which list_item then refuses.
        if (i < 0) i += Zv_SIZE(self);
        return list_item(self, i);
    }
    if (ZvSlice_Check(item)) {
        Zv_ssize_t start, stop, step, slicelength;
        if (zv::slice_indices_after(item, self, &start, &stop, &step, &slicelength) < 0) return nullptr;
        return zv::list_slice_at(self, start, stop, step, slicelength);
    }
    return ZvErr_Format(ZvExc_TypeError, "list indices must be integers, not %.200s",
                        Zv_TYPE(item)->tp_name);
}

int list_del_extended(ZvListInstance* self, Zv_ssize_t start, Zv_ssize_t stop, Zv_ssize_t step,
                      Zv_ssize_t slicelength) {
    (void)stop;
    if (slicelength <= 0) return 0;
    // A falling slice is rewritten as the rising one with the same items: start 8, step -3 and
    // length 3 name items 8, 5 and 2, which become start 2 and step 3.
    if (step < 0) {
        start = start + step * (slicelength - 1);
        step = -step;
    }
    size_t bytes = (size_t)slicelength * sizeof(ZvObject*);
    ZvObject** garbage = bytes > (size_t)ZV_SSIZE_T_MAX ? nullptr
                                                        : static_cast<ZvObject**>(ZvMem_Malloc(bytes));
    // The allocation comes before the first change, so a failure leaves the list as it was.
    if (garbage == nullptr) {
        ZvErr_NoMemory();
        return -1;
    }
    // The removed items are released last, with the list already closed up.
    for (Zv_ssize_t i = 0; i < slicelength; i++) garbage[i] = self->items[start + i * step];
    zv::close_extended_slice(reinterpret_cast<char*>(self->items), sizeof(ZvObject*), Zv_SIZE(self), start, step,
                             slicelength);
    // The length is corrected first, so the resize after it has just to decide whether the array
    // should shrink.
    Zv_SIZE(self) -= slicelength;
    (void)list_resize(self, Zv_SIZE(self));
    for (Zv_ssize_t i = 0; i < slicelength; i++) Zv_DECREF(garbage[i]);
    ZvMem_Free(garbage);
    return 0;
}

int list_assign_extended(ZvListInstance* self, ZvObject* value, Zv_ssize_t start, Zv_ssize_t step,
                         Zv_ssize_t slicelength) {
    Ref seq;
    // As in list_ass_slice, a list assigned into itself is read from a copy.
    if (value == reinterpret_cast<ZvObject*>(self))
        seq = Ref::steal(list_slice(self, 0, Zv_SIZE(self)));
    else
        seq = Ref::steal(ZvSequence_Fast(value, "must assign iterable to extended slice"));
    if (!seq) return -1;
    // With a step other than 1 the items are replaced one for one and the length of the list stays
    // the same, so the counts must agree.
    if (Zv_SIZE(seq.get()) != slicelength) {
        ZvErr_Format(ZvExc_ValueError,
                     "attempt to assign sequence of size %zd to extended slice of size %zd",
                     Zv_SIZE(seq.get()), slicelength);
        return -1;
    }
    if (!slicelength) return 0;
    size_t bytes = (size_t)slicelength * sizeof(ZvObject*);
    ZvObject** garbage = bytes > (size_t)ZV_SSIZE_T_MAX ? nullptr
                                                        : static_cast<ZvObject**>(ZvMem_Malloc(bytes));
    if (garbage == nullptr) {
        ZvErr_NoMemory();
        return -1;
    }
    ZvObject** seqitems = ZvList_Check(seq.get()) ? as_list(seq.get())->items
                                                  : reinterpret_cast<ZvTupleInstance*>(seq.get())->items;
    // The old items are put aside while the new ones go in. With start 6, step -2 and length 3,
    // slots 6, 4 and 2 take items 0, 1 and 2 of the value.
    for (Zv_ssize_t cur = start, i = 0; i < slicelength; cur += step, i++) {
        garbage[i] = self->items[cur];
        ZvObject* ins = seqitems[i];
        Zv_INCREF(ins);
        self->items[cur] = ins;
    }
    // Released only after the last store, so that code run by a release sees the finished
    // assignment.
    for (Zv_ssize_t i = 0; i < slicelength; i++) Zv_DECREF(garbage[i]);
    ZvMem_Free(garbage);
    return 0;
}

int list_ass_subscript(ZvObject* self, ZvObject* item, ZvObject* value) {
    ZvNumberSlots* nb = Zv_TYPE(item)->tp_number_slots;
    if (nb && nb->nb_index) {
        Zv_ssize_t i = ZvNumber_AsSsize_t(item, ZvExc_IndexError);
        if (i == -1 && ZvErr_Occurred()) return -1;
        if (i < 0) i += Zv_SIZE(self);
        // A null value passes through here too and makes list_ass_item delete the item.
        return list_ass_item(self, i, value);
    }
    if (ZvSlice_Check(item)) {
        Zv_ssize_t start, stop, step, slicelength;
        if (_ZvSlice_Unpack(item, &start, &stop, &step) < 0) return -1;
        // The value becomes a list or tuple before the indices are clipped: iterating it
        // can run code that resizes this list.
        Ref seq;
        if (value && value != self && !ZvList_CheckExact(value) && !ZvTuple_CheckExact(value)) {
            seq = Ref::steal(ZvSequence_Fast(value, step == 1 ? "can only assign an iterable"
                                                              : "must assign iterable to extended slice"));
            if (!seq) return -1;
            value = seq.get();
        }
        slicelength = _ZvSlice_AdjustIndices(Zv_SIZE(self), &start, &stop, step);
        return zv::list_ass_slice_at(self, start, stop, step, slicelength, value);
    }
    ZvErr_Format(ZvExc_TypeError, "list indices must be integers, not %.200s", Zv_TYPE(item)->tp_name);
    return -1;
}

// ---- Methods ----------------------------------------------------------------------------

ZvObject* listappend(ZvObject* self, ZvObject* v) {
    if (app1(as_list(self), v) == 0) Zv_RETURN_NONE;
    return nullptr;
}

ZvObject* listinsert(ZvObject* self, ZvObject* args) {
    Zv_ssize_t i;
    ZvObject* v;
    if (!ZvArg_ParseTuple(args, "nO:insert", &i, &v)) return nullptr;
    if (ins1(as_list(self), i, v) == 0) Zv_RETURN_NONE;
    return nullptr;
}

ZvObject* listextend(ZvObject* self, ZvObject* b) { return listextend_impl(as_list(self), b); }

ZvObject* listpop(ZvObject* self, ZvObject* args) {
    Zv_ssize_t i = -1;
    if (!ZvArg_ParseTuple(args, "|n:pop", &i)) return nullptr;
    ZvListInstance* l = as_list(self);
    if (Zv_SIZE(l) == 0) {
        ZvErr_SetString(ZvExc_IndexError, "pop from empty list");
        return nullptr;
    }
    if (i < 0) i += Zv_SIZE(l);
    if (i < 0 || i >= Zv_SIZE(l)) {
        ZvErr_SetString(ZvExc_IndexError, "pop index out of range");
        return nullptr;
    }
    ZvObject* v = l->items[i];
    // The last item needs no moves: shortening the list hands its reference to the caller, so the
    // count stays as it is.
    if (i == Zv_SIZE(l) - 1) {
        (void)list_resize(l, Zv_SIZE(l) - 1);
        return v;
    }
    // The deletion releases the list's reference, so the result needs one of its own first.
    Zv_INCREF(v);
    if (list_ass_slice(l, i, i + 1, nullptr) < 0) {
        Zv_DECREF(v);
        return nullptr;
    }
    return v;
}

ZvObject* listremove(ZvObject* self, ZvObject* v) {
    for (Zv_ssize_t i = 0; i < Zv_SIZE(self); i++) {
        int cmp = ZvObject_RichCompareBool(as_list(self)->items[i], v, ZV_CMP_EQUAL);
        if (cmp > 0) {
            if (list_ass_slice(as_list(self), i, i + 1, nullptr) == 0) Zv_RETURN_NONE;
            return nullptr;
        }
        // A negative result is an exception from the comparison and is passed on, not taken as a
        // mismatch.
        if (cmp < 0) return nullptr;
    }
    ZvErr_SetString(ZvExc_ValueError, "list.remove(x): x not in list");
    return nullptr;
}

// Fits _ZvEval_SliceIndex to the void pointer that the O& format passes, so that index reads its
// bounds as a slice does.
int slice_index_converter(ZvObject* o, void* p) {
    return _ZvEval_SliceIndex(o, static_cast<Zv_ssize_t*>(p));
}

ZvObject* listindex(ZvObject* self, ZvObject* args) {
    Zv_ssize_t start = 0, stop = Zv_SIZE(self);
    ZvObject* v;
    if (!ZvArg_ParseTuple(args, "O|O&O&:index", &v, slice_index_converter, &start,
                          slice_index_converter, &stop))
        return nullptr;
    // For 5 items a start of -2 becomes 3, and -9 becomes 0.
    if (start < 0) {
        start += Zv_SIZE(self);
        if (start < 0) start = 0;
    }
    if (stop < 0) {
        stop += Zv_SIZE(self);
        if (stop < 0) stop = 0;
    }
    // The current length is tested along with stop, since a comparison can shorten the list; it
    // also makes a clamp of large bounds unnecessary.
    for (Zv_ssize_t i = start; i < stop && i < Zv_SIZE(self); i++) {
        int cmp = ZvObject_RichCompareBool(as_list(self)->items[i], v, ZV_CMP_EQUAL);
        if (cmp > 0) return ZvLong_FromSsize_t(i);
        if (cmp < 0) return nullptr;
    }
    ZvErr_SetString(ZvExc_ValueError, "list.index(x): x not in list");
    return nullptr;
}

ZvObject* listcount(ZvObject* self, ZvObject* v) {
    Zv_ssize_t count = 0;
    for (Zv_ssize_t i = 0; i < Zv_SIZE(self); i++) {
        int cmp = ZvObject_RichCompareBool(as_list(self)->items[i], v, ZV_CMP_EQUAL);
        if (cmp > 0) count++;
        else if (cmp < 0) return nullptr;
    }
    return ZvLong_FromSsize_t(count);
}

// hi points one past the last item and is stepped back first, so the range must not be empty. Both
// callers pass at least two items.
void reverse_items(ZvObject** lo, ZvObject** hi) {
    --hi;
    while (lo < hi) {
        ZvObject* t = *lo;
        *lo = *hi;
        *hi = t;
        ++lo;
        --hi;
    }
}

ZvObject* listreverse(ZvObject* self, ZvObject*) {
    if (Zv_SIZE(self) > 1) reverse_items(as_list(self)->items, as_list(self)->items + Zv_SIZE(self));
    Zv_RETURN_NONE;
}

ZvObject* list_reversed(ZvObject* self, ZvObject*);

// Counts reserved slots, not items: a list grown by one append has 4 slots, which adds 32 bytes to
// the object where pointers take 8.
ZvObject* list_sizeof(ZvObject* self, ZvObject*) {
    return ZvLong_FromSsize_t(ZvList_Type.tp_basicsize + as_list(self)->allocated * (Zv_ssize_t)sizeof(ZvObject*));
}


ZvObject* list_iter(ZvObject* seq);

constinit ZvSequenceSlots list_as_sequence = {
    .sq_len = list_length,
    .sq_add = list_concat,
    .sq_mul = list_repeat,
    .sq_getitem = list_item,
    .sq_setitem = list_ass_item,
    .sq_contains = list_contains,
    .sq_iadd = list_inplace_concat,
    .sq_imul = list_inplace_repeat,
};

constinit ZvMappingSlots list_as_mapping = {
    .mp_len = list_length,
    .mp_getitem = list_subscript,
    .mp_setitem = list_ass_subscript,
};

ZvObject* list_getitem_method(ZvObject* self, ZvObject* item) { return list_subscript(self, item); }

// The sort entry is cast by way of void (*)() to fit the function type of the table; its flags say
// that it also takes keywords.
ZvMethodEntry list_methods[] = {
    {"__getitem__", list_getitem_method, METH_ONE_ARG | METH_OVERRIDE, "x.__getitem__(y) <==> x[y]"},
    {"__reversed__", list_reversed, METH_NO_ARGS,
     "L.__reversed__() -- return a reverse iterator over the list"},
    {"__sizeof__", list_sizeof, METH_NO_ARGS, "L.__sizeof__() -- size of L in memory, in bytes"},
    {"append", listappend, METH_ONE_ARG, "L.append(object) -- append object to end"},
    {"insert", listinsert, METH_POSITIONAL, "L.insert(index, object) -- insert object before index"},
    {"extend", listextend, METH_ONE_ARG,
     "L.extend(iterable) -- extend list by appending elements from the iterable"},
    {"pop", listpop, METH_POSITIONAL,
     "L.pop([index]) -> item -- remove and return item at index (default last).\n"
     "Raises IndexError if list is empty or index is out of range."},
    {"remove", listremove, METH_ONE_ARG,
     "L.remove(value) -- remove first occurrence of value.\n"
     "Raises ValueError if the value is not present."},
    {"index", listindex, METH_POSITIONAL,
     "L.index(value, [start, [stop]]) -> integer -- return first index of value.\n"
     "Raises ValueError if the value is not present."},
    {"count", listcount, METH_ONE_ARG, "L.count(value) -> integer -- return number of occurrences of value"},
    {"reverse", listreverse, METH_NO_ARGS, "L.reverse() -- reverse *IN PLACE*"},
    {"sort", reinterpret_cast<ZvCFunctionFn>(reinterpret_cast<void (*)()>(zv::list_sort)),
     METH_POSITIONAL | METH_WITH_KEYWORDS, "L.sort(key=None, reverse=False) -- stable sort *IN PLACE*"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- Iterators --------------------------------------------------------------------------

ZvListIterInstance* as_iter(ZvObject* o) { return reinterpret_cast<ZvListIterInstance*>(o); }
ZvListRevIterInstance* as_reviter(ZvObject* o) { return reinterpret_cast<ZvListRevIterInstance*>(o); }

void listiter_dealloc(ZvObject* it) {
    _ZvObject_GC_UnTrack(it);
    Zv_XDECREF(as_iter(it)->seq);
    ZvObject_GC_Del(it);
}

int listiter_traverse(ZvObject* it, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_iter(it)->seq);
    return 0;
}

ZvObject* listiter_next(ZvObject* o) {
    ZvListIterInstance* it = as_iter(o);
    ZvListInstance* seq = it->seq;
    if (seq == nullptr) return nullptr;
    // The length is read at each step, so items appended during the iteration are visited as well.
    if (it->index < Zv_SIZE(seq)) {
        ZvObject* item = seq->items[it->index];
        ++it->index;
        Zv_INCREF(item);
        return item;
    }
    // The iterator lets go of the list at the end, so later appends do not revive it. The field is
    // nulled before the release, which may destroy the list.
    it->seq = nullptr;
    Zv_DECREF(seq);
    return nullptr;
}

ZvObject* listiter_len(ZvObject* o, ZvObject*) {
    ZvListIterInstance* it = as_iter(o);
    if (it->seq) {
        Zv_ssize_t len = Zv_SIZE(it->seq) - it->index;
        // The list may have become shorter than the position; the hint is then 0.
        if (len >= 0) return ZvLong_FromSsize_t(len);
    }
    return ZvLong_FromSsize_t(0);
}

ZvMethodEntry listiter_methods[] = {
    {"__length_hint__", listiter_len, METH_NO_ARGS, "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

void listreviter_dealloc(ZvObject* it) {
    _ZvObject_GC_UnTrack(it);
    Zv_XDECREF(as_reviter(it)->seq);
    ZvObject_GC_Del(it);
}

int listreviter_traverse(ZvObject* it, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_reviter(it)->seq);
    return 0;
}

ZvObject* listreviter_next(ZvObject* o) {
    ZvListRevIterInstance* it = as_reviter(o);
    Zv_ssize_t index = it->index;
    ZvListInstance* seq = it->seq;
    // The walk ends below item 0, or early when the list has shrunk past the position: index 4 in
    // a list cut to 3 items ends it.
    if (index >= 0 && seq && index < Zv_SIZE(seq)) {
        ZvObject* item = seq->items[index];
        it->index--;
        Zv_INCREF(item);
        return item;
    }
    it->index = -1;
    if (seq != nullptr) {
        it->seq = nullptr;
        Zv_DECREF(seq);
    }
    return nullptr;
}

ZvObject* listreviter_len(ZvObject* o, ZvObject*) {
    ZvListRevIterInstance* it = as_reviter(o);
    // Items index down to 0 are still to come, so index 4 means 5. A list with fewer items than
    // that gives 0, in line with listreviter_next, which would stop there.
    Zv_ssize_t len = it->index + 1;
    if (it->seq == nullptr || Zv_SIZE(it->seq) < len) len = 0;
    return ZvLong_FromSsize_t(len);
}

ZvMethodEntry listreviter_methods[] = {
    {"__length_hint__", listreviter_len, METH_NO_ARGS, "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

ZvObject* list_iter(ZvObject* seq) {
    if (!ZvList_Check(seq)) return bad_call();
    ZvListIterInstance* it = ZvObject_GC_New(ZvListIterInstance, &ZvListIter_Type);
    if (it == nullptr) return nullptr;
    it->index = 0;
    Zv_INCREF(seq);
    it->seq = as_list(seq);
    _ZvObject_GC_Track(reinterpret_cast<ZvObject*>(it));
    return reinterpret_cast<ZvObject*>(it);
}

ZvObject* list_reversed(ZvObject* seq, ZvObject*) {
    ZvListRevIterInstance* it = ZvObject_GC_New(ZvListRevIterInstance, &ZvListRevIter_Type);
    if (it == nullptr) return nullptr;
    // An empty list starts at -1, so the first step ends the iteration.
    it->index = Zv_SIZE(seq) - 1;
    Zv_INCREF(seq);
    it->seq = as_list(seq);
    _ZvObject_GC_Track(reinterpret_cast<ZvObject*>(it));
    return reinterpret_cast<ZvObject*>(it);
}

}  // namespace

ZvObject* zv::list_slice_at(ZvObject* self, Zv_ssize_t start, Zv_ssize_t stop, Zv_ssize_t step,
                            Zv_ssize_t slicelength) {
    (void)stop;
    // The indices are in range: a positive length starts at a valid item.
    if (slicelength <= 0) return ZvList_New(0);
    return list_from_items(as_list(self)->items + start, slicelength, step);
}

int zv::list_ass_slice_at(ZvObject* self, Zv_ssize_t start, Zv_ssize_t stop, Zv_ssize_t step,
                          Zv_ssize_t slicelength, ZvObject* value) {
    // A step of 1 can change the length of the list and needs no slicelength, as list_ass_slice
    // works from the two bounds. With another step a null value deletes, and other values must
    // supply exactly slicelength items.
    if (step == 1) return list_ass_slice(as_list(self), start, stop, value);
    if (value == nullptr) return list_del_extended(as_list(self), start, stop, step, slicelength);
    return list_assign_extended(as_list(self), value, start, step, slicelength);
}

int zv::list_ass_slice_from_temporary(ZvObject* self, Zv_ssize_t start, Zv_ssize_t stop, Zv_ssize_t step,
                                      Zv_ssize_t slicelength, ZvObject* value) {
    // An exact list that only the caller holds, as long as the part it replaces: its
    // references move into the array instead of being copied and released with it. The
    // slots take their new items last to first, each replaced item released at once;
    // while none of them is destroyed, nothing runs and nothing can tell the difference.
    // Before the first one that would be destroyed, the rest move too and the moved
    // references are copied back, so that anything its release runs finds both lists as
    // the copying assignment leaves them; the rest are released as it releases them.
    if (step == 1 && value != self && ZvList_CheckExact(value) && Zv_REFCNT(value) == 1) {
        ZvListInstance* a = as_list(self);
        Zv_ssize_t size = Zv_SIZE(a);
        // The bounds are clamped in the same way as in list_ass_slice.
        Zv_ssize_t lo = start < 0 ? 0 : start > size ? size : start;
        Zv_ssize_t hi = stop < lo ? lo : stop > size ? size : stop;
        Zv_ssize_t n = Zv_SIZE(value);
        if (n == hi - lo && n > 0 && n <= kRecycleOnStack) {
            ZvObject** src = as_list(value)->items;
            ZvObject** dst = a->items + lo;
            Zv_ssize_t k = n - 1;
            for (; k >= 0; --k) {
                ZvObject* o = dst[k];
                // At a count of 1 the list holds the last reference, and dropping it would destroy
                // the item. The loop stops before slot k is changed.
                if (o != nullptr && o->refcount == 1) break;
                dst[k] = src[k];
                // The count is above 1 and cannot reach 0 here. An item that fills two slots and
                // has a count of 2 is lowered to 1 at its first slot and stops the loop at the
                // second.
                if (o != nullptr) --o->refcount;
            }
            if (k < 0) {
                // The list now owns all n references. A length of 0 keeps the value from releasing
                // them again when it dies.
                Zv_SIZE(value) = 0;
                return 0;
            }
            ZvObject* old[kRecycleOnStack];
            // Slots above k have moved already. With n = 3 and the loop stopped at k = 1, slot 2
            // is done, slots 0 and 1 move here, and their old items wait for release.
            for (Zv_ssize_t i = 0; i <= k; i++) {
                old[i] = dst[i];
                dst[i] = src[i];
            }
            // The value still lists all n items too, so each of them needs a second reference.
            for (Zv_ssize_t i = 0; i < n; i++) Zv_XINCREF(src[i]);
            for (; k >= 0; --k) Zv_XDECREF(old[k]);
            return 0;
        }
    }
    return list_ass_slice_at(self, start, stop, step, slicelength, value);
}

bool zv::list_copy_slice_quietly(ZvObject* dst, Zv_ssize_t dstart, ZvObject* src, Zv_ssize_t sstart,
                                 Zv_ssize_t sstep, Zv_ssize_t n) {
    // A result of false means that nothing has changed and the caller has to do the assignment
    // another way. Longer slices do not fit the stack buffer.
    if (n <= 0 || n > kRecycleOnStack || numfree == 0) return false;
    ZvObject** to = as_list(dst)->items + dstart;
    // With dstart 0 and n = 4 this is the case of sstart 3 and step -1.
    if (dst == src && sstep == -1 && sstart == dstart + n - 1) {
        // The same items in reverse order (`s[:k + 1] = s[k::-1]`): each count would rise
        // by one and fall by one again, so the items only change places.
        for (ZvObject **lo = to, **hi = to + n - 1; lo < hi; lo++, hi--) {
            ZvObject* o = *lo;
            *lo = *hi;
            *hi = o;
        }
        return true;
    }
    ZvObject* const* from = as_list(src)->items + sstart;
    // The new items are all read first: the two parts may overlap. The references taken
    // on the way only raise the counts that the stores then lower, so an item that still
    // has more than n when its turn comes outlives the stores.
    ZvObject* items[kRecycleOnStack];
    Zv_ssize_t i = 0;
    for (; i < n; i++, from += sstep) {
        ZvObject* o = to[i];
        // One item can fill up to n of the slots and so lose up to n references. Exact ints and
        // floats pass whatever their count, as they refer to no other objects.
        if (o == nullptr || (o->refcount <= n && !ZvLong_CheckExact(o) && !ZvFloat_CheckExact(o))) break;
        ZvObject* x = *from;
        Zv_INCREF(x);
        items[i] = x;
    }
    if (i < n) {
        // src still holds each of them.
        while (--i >= 0) --items[i]->refcount;
        return false;
    }
    for (i = 0; i < n; i++) {
        ZvObject* o = to[i];
        // The reference taken in the first loop moves into the slot, so only the old item's count
        // has to go down.
        to[i] = items[i];
        Zv_DECREF(o);
    }
    return true;
}


extern "C" {

// Lists are unhashable because their contents can change. The collector breaks cycles through
// list_clear, which leaves a valid empty list behind.
ZvTypeInstance ZvList_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "list",
    .tp_basicsize = sizeof(ZvListInstance),
    .tp_itemsize = 0,
    .tp_destroy = list_dealloc,
    .tp_repr = list_repr,
    .tp_sequence_slots = &list_as_sequence,
    .tp_mapping_slots = &list_as_mapping,
    .tp_hash = ZvObject_HashNotImplemented,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_LIST_SUBCLASS | ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "list() -> new empty list\nlist(iterable) -> new list initialized from iterable's items",
    .tp_visit_refs = list_traverse,
    .tp_clear_refs = list_clear,
    .tp_richcompare = list_richcompare,
    .tp_iter = list_iter,
    .tp_method_entries = list_methods,
    .tp_init = list_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_GC_Del,
};

ZvTypeInstance ZvListIter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "list_iterator",
    .tp_basicsize = sizeof(ZvListIterInstance),
    .tp_destroy = listiter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = listiter_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = listiter_next,
    .tp_method_entries = listiter_methods,
};

ZvTypeInstance ZvListRevIter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "list_reverseiterator",
    .tp_basicsize = sizeof(ZvListRevIterInstance),
    .tp_destroy = listreviter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = listreviter_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = listreviter_next,
    .tp_method_entries = listreviter_methods,
};

ZvObject* ZvList_New(Zv_ssize_t size) {
    if (size < 0) return bad_call();
    ZvListInstance* op = list_alloc(size);
    if (op == nullptr) return nullptr;
    // The array may be a reused one with stale pointers, so the slots are nulled before the list
    // is tracked. The caller is expected to fill them.
    if (size > 0) memset(op->items, 0, (size_t)size * sizeof(ZvObject*));
    _ZvObject_GC_TRACK(op);
    return reinterpret_cast<ZvObject*>(op);
}

Zv_ssize_t ZvList_Size(ZvObject* op) {
    if (op == nullptr || !ZvList_Check(op)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    return Zv_SIZE(op);
}

// The result is borrowed from the list: the caller must not release it, and needs a reference of
// its own to keep it past a change of the list.
ZvObject* ZvList_GetItem(ZvObject* op, Zv_ssize_t i) {
    if (op == nullptr || !ZvList_Check(op)) return bad_call();
    if (i < 0 || i >= Zv_SIZE(op)) return list_error_indexerr();
    return as_list(op)->items[i];
}

// Takes over the caller's reference to newitem on each path, failures included, so the caller must
// not release it afterwards.
int ZvList_SetItem(ZvObject* op, Zv_ssize_t i, ZvObject* newitem) {
    if (op == nullptr || !ZvList_Check(op)) {
        Zv_XDECREF(newitem);
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    if (i < 0 || i >= Zv_SIZE(op)) {
        Zv_XDECREF(newitem);
        ZvErr_SetString(ZvExc_IndexError, "list assignment index out of range");
        return -1;
    }
    ZvObject** p = as_list(op)->items + i;
    ZvObject* olditem = *p;
    *p = newitem;
    // The old slot may still be null in a list fresh from ZvList_New.
    Zv_XDECREF(olditem);
    return 0;
}

int ZvList_Insert(ZvObject* op, Zv_ssize_t where, ZvObject* newitem) {
    if (op == nullptr || !ZvList_Check(op)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    // Unlike ZvList_SetItem, this leaves the caller's reference alone, as ins1 takes its own.
    return ins1(as_list(op), where, newitem);
}

int ZvList_Append(ZvObject* op, ZvObject* newitem) {
    if (op == nullptr || !ZvList_Check(op) || newitem == nullptr) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    return app1(as_list(op), newitem);
}

ZvObject* ZvList_GetSlice(ZvObject* a, Zv_ssize_t ilow, Zv_ssize_t ihigh) {
    if (a == nullptr || !ZvList_Check(a)) return bad_call();
    return list_slice(as_list(a), ilow, ihigh);
}

int ZvList_SetSlice(ZvObject* a, Zv_ssize_t ilow, Zv_ssize_t ihigh, ZvObject* v) {
    if (a == nullptr || !ZvList_Check(a)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    // A null v deletes the range, and the bounds are clamped, not refused.
    return list_ass_slice(as_list(a), ilow, ihigh, v);
}

int ZvList_Reverse(ZvObject* v) {
    if (v == nullptr || !ZvList_Check(v)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    if (Zv_SIZE(v) > 1) reverse_items(as_list(v)->items, as_list(v)->items + Zv_SIZE(v));
    return 0;
}

ZvObject* ZvList_AsTuple(ZvObject* v) {
    if (v == nullptr || !ZvList_Check(v)) return bad_call();
    Zv_ssize_t n = Zv_SIZE(v);
    ZvObject* w = ZvTuple_New(n);
    if (w == nullptr) return nullptr;
    for (Zv_ssize_t i = 0; i < n; i++) {
        ZvObject* o = as_list(v)->items[i];
        // The tuple slot takes over a reference without adding one, so it is taken here.
        Zv_INCREF(o);
        ZvTuple_SET_ITEM(w, i, o);
    }
    return w;
}

// self must be a list. Success returns None as a new reference, which the caller has to release.
ZvObject* _ZvList_Extend(ZvObject* self, ZvObject* b) { return listextend_impl(as_list(self), b); }

void ZvList_Fini(void) {
    while (numfree) {
        ZvListInstance* op = free_list[--numfree];
        // Only the bare object is left to free, as list_dealloc gave up the item array before
        // caching it.
        ZvObject_GC_Del(op);
    }
    for (ItemStash& s : item_stash) {
        while (ZvObject** items = s.head) {
            // The link to the next array lies inside this one, so it has to be read before the
            // array is freed.
            s.head = reinterpret_cast<ZvObject**>(items[0]);
            ZvObject_Free(items);
        }
        // Head is null by now, and with the count back at 0 the stash could be filled again.
        s.count = 0;
    }
}

}  // extern "C"
