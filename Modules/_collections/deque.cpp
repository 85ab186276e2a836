// collections.deque: a double-ended queue over a doubly linked chain of fixed blocks, so
// that appends and pops at either end never move an item; and its two iterators.
#include "collections_types.hpp"
#include "ref.hpp"

namespace zv::collections {

namespace {

// Two links and the slots fill 64 words exactly.
constexpr Zv_ssize_t kBlockLen = 62;
// A fresh or emptied deque sits in the middle of its block: room to grow either way.
constexpr Zv_ssize_t kCentreLeft = 31;
// One less than kCentreLeft, which is how an empty deque looks: the item count within one block is
// right_slot - left_slot + 1, here 30 - 31 + 1 = 0. The first append goes to slot 31 and the first
// appendleft to slot 30, with 31 slots free on either side.
constexpr Zv_ssize_t kCentreRight = 30;
// Bounds the memory kept in reserve; blocks freed beyond this number go back to the allocator.
constexpr int kMaxFreeBlocks = 10;

// The slots outside the deque's current range hold stale or unset pointers, so code must go by the
// slot numbers and count and not test a slot for null.
struct ZvDequeBlock {
    ZvDequeBlock* left_link;
    ZvDequeBlock* right_link;
    ZvObject* data[kBlockLen];
};
static_assert(sizeof(ZvDequeBlock) == 64 * sizeof(void*));

// Items run without gaps from left_slot of left_block to right_slot of right_block, filling each
// block in between. Between operations (left_slot + count - 1) % 62 equals right_slot when there
// are items. There is at least one block from deque_new until destruction, and the outer links of
// the two end blocks are null. The deque owns one reference to each stored item.
struct ZvDequeInstance {
    ZV_OBJECT_HEAD
    ZvDequeBlock* left_block;
    ZvDequeBlock* right_block;
    Zv_ssize_t left_slot;   // first item, in left_block
    Zv_ssize_t right_slot;  // last item, in right_block
    Zv_ssize_t count;
    Zv_ssize_t maxlen;      // -1: unbounded
    Zv_ssize_t mutations;   // raised by every change of the ends; iterators compare it
    ZvObject* weak_refs;
};

// Holds a reference to the deque but only a bare pointer into its chain. That pointer may be
// followed only while mutations_seen equals the deque's counter, as blocks leave the chain only
// through operations that raise it.
struct ZvDequeIterInstance {
    ZV_OBJECT_HEAD
    Zv_ssize_t slot;
    ZvDequeBlock* block;
    ZvDequeInstance* deque;
    Zv_ssize_t mutations_seen;
    Zv_ssize_t remaining;
};

// Recently freed blocks, reused before the allocator is asked again; the interpreter lock
// guards them.
constinit ZvDequeBlock* freeblocks[kMaxFreeBlocks] = {};
// The spare blocks are entries 0 to numfreeblocks - 1, used as a stack: the last one freed is the
// first reused.
constinit int numfreeblocks = 0;

ZvDequeInstance* as_deque(ZvObject* o) { return reinterpret_cast<ZvDequeInstance*>(o); }
// Accepts subclasses of deque too.
bool deque_check(ZvObject* o) { return ZvObject_TypeCheck(o, &deque_type); }

// A block linked between left and right; count is the deque's length, which bounds how
// many more blocks its indexes can address.
ZvDequeBlock* newblock(ZvDequeBlock* left, ZvDequeBlock* right, Zv_ssize_t count) {
    // Keeps a margin of two blocks below the largest signed size, so that sums such as i +
    // left_slot in item_slot cannot overflow.
    if (count >= ZV_SSIZE_T_MAX - 2 * kBlockLen) {
        ZvErr_SetString(ZvExc_OverflowError, "cannot add more blocks to the deque");
        return nullptr;
    }
    ZvDequeBlock* b;
    if (numfreeblocks) {
        // A reused block still has its old links and slot contents; the links are set below, and
        // the slots count as empty until a push writes them.
        b = freeblocks[--numfreeblocks];
    } else {
        b = static_cast<ZvDequeBlock*>(ZvMem_Malloc(sizeof(ZvDequeBlock)));
        if (!b) {
            ZvErr_NoMemory();
            return nullptr;
        }
    }
    b->left_link = left;
    b->right_link = right;
    return b;
}

// The items must have been taken out before, since no reference held in the block is released
// here.
void freeblock(ZvDequeBlock* b) {
    if (numfreeblocks < kMaxFreeBlocks)
        freeblocks[numfreeblocks++] = b;
    else
        ZvMem_Free(b);
}

// ---- The ends ---------------------------------------------------------------------------
// The push functions take over the caller's reference to item when they succeed; on
// failure it stays the caller's.

bool push_right(ZvDequeInstance* d, ZvObject* item) {
    // Raised before the block is asked for, so even a push that fails makes running iterators
    // stop.
    d->mutations++;
    if (d->right_slot == kBlockLen - 1) {
        // The new block already points back at the old one; the chain is joined only after
        // success, so a failure leaves links, slots and count as they were.
        ZvDequeBlock* b = newblock(d->right_block, nullptr, d->count);
        if (!b) return false;
        d->right_block->right_link = b;
        d->right_block = b;
        // One before the first slot, so that the increment below lands on slot 0 of the new block.
        d->right_slot = -1;
    }
    d->right_block->data[++d->right_slot] = item;
    d->count++;
    return true;
}

// The mirror of push_right: slots are filled downwards, and a new block starts with left_slot at
// 62 so that the decrement lands on slot 61.
bool push_left(ZvDequeInstance* d, ZvObject* item) {
    d->mutations++;
    if (d->left_slot == 0) {
        ZvDequeBlock* b = newblock(nullptr, d->left_block, d->count);
        if (!b) return false;
        d->left_block->left_link = b;
        d->left_block = b;
        d->left_slot = kBlockLen;
    }
    d->left_block->data[--d->left_slot] = item;
    d->count++;
    return true;
}

// An emptied deque keeps its last block and starts again from the middle of it.
void recentre(ZvDequeInstance* d) {
    d->left_slot = kCentreLeft;
    d->right_slot = kCentreRight;
}

// The pops hand the item's reference to the caller; the deque must not be empty. A pop
// that empties an end block gives it back, unless it is the deque's last.
ZvObject* take_right(ZvDequeInstance* d) {
    // Moving right_slot is what takes the item out; the pointer remains in the slot but no longer
    // counts.
    ZvObject* item = d->right_block->data[d->right_slot--];
    d->count--;
    d->mutations++;
    // The block has no items left of this slot. With items remaining they must end in the last
    // slot of the block before. A deque that becomes empty in mid-block does not come here and is
    // not recentred: after append and popleft it stays at slots 32 and 31, still a valid empty
    // state.
    if (d->right_slot == -1) {
        if (d->count == 0) {
            recentre(d);
        } else {
            ZvDequeBlock* prev = d->right_block->left_link;
            freeblock(d->right_block);
            // The neighbour is now the end of the chain, and its link must not keep pointing at a
            // block that was given back.
            prev->right_link = nullptr;
            d->right_block = prev;
            d->right_slot = kBlockLen - 1;
        }
    }
    return item;
}

// The mirror of take_right; here the block is used up when left_slot has passed slot 61.
ZvObject* take_left(ZvDequeInstance* d) {
    ZvObject* item = d->left_block->data[d->left_slot++];
    d->count--;
    d->mutations++;
    if (d->left_slot == kBlockLen) {
        if (d->count == 0) {
            recentre(d);
        } else {
            ZvDequeBlock* next = d->left_block->right_link;
            freeblock(d->left_block);
            next->left_link = nullptr;
            d->left_block = next;
            d->left_slot = 0;
        }
    }
    return item;
}

// Adds the emptiness test that take_right leaves to its callers; the reference returned goes on to
// the caller.
ZvObject* pop_right(ZvDequeInstance* d) {
    if (d->count == 0) {
        ZvErr_SetString(ZvExc_IndexError, "pop from an empty deque");
        return nullptr;
    }
    return take_right(d);
}

ZvObject* pop_left(ZvDequeInstance* d) {
    if (d->count == 0) {
        ZvErr_SetString(ZvExc_IndexError, "pop from an empty deque");
        return nullptr;
    }
    return take_left(d);
}

// Drops items at the end opposite to a push while the deque is longer than its maxlen.
// Releasing an item may run code, so the length is read again each time.
void trim_left(ZvDequeInstance* d) {
    while (d->maxlen != -1 && d->count > d->maxlen) Zv_DECREF(take_left(d));
}

// The counterpart for pushes at the left: the item dropped is the one at the right end.
void trim_right(ZvDequeInstance* d) {
    while (d->maxlen != -1 && d->count > d->maxlen) Zv_DECREF(take_right(d));
}

// Stores the item and trims the other end: with maxlen 3, appending d to a, b, c makes four items
// for a moment, then a is dropped.
bool append_right(ZvDequeInstance* d, ZvObject* item) {
    if (!push_right(d, item)) return false;
    // The push took over the caller's reference, so this one replaces it. It must come before the
    // trim: with maxlen 0 the trim drops this very item, and the caller still expects to hold it.
    Zv_INCREF(item);
    trim_left(d);
    return true;
}

bool append_left(ZvDequeInstance* d, ZvObject* item) {
    if (!push_left(d, item)) return false;
    Zv_INCREF(item);
    trim_right(d);
    return true;
}

// Each item is already out of the deque when it is released, so code run by the release meets a
// consistent deque, and whatever it adds is removed by the next rounds.
void clear_items(ZvDequeInstance* d) {
    while (d->count) Zv_DECREF(take_right(d));
}

// Moves the rightmost item to the left end n times (n < 0: the leftmost to the right end).
// A step whose push fails puts the item back where it came from: the pop left that slot
// free (or gave a block back to the free list, from which the push would have been served),
// so the way back needs no new block and no item is lost.
int _deque_rotate(ZvDequeInstance* d, Zv_ssize_t n) {
    // Also keeps the remainder below from dividing by zero.
    if (d->count == 0) return 0;
    // Going the shorter way round saves steps. With 5 items half is 3; a rotation by 4 stays 4
    // after the remainder, exceeds 3 and becomes -1, so one step to the left does the work of four
    // to the right. A rotation by 12 becomes 2.
    Zv_ssize_t half = (d->count + 1) / 2;
    if (n > half || n < -half) {
        n %= d->count;
        if (n > half)
            n -= d->count;
        else if (n < -half)
            n += d->count;
    }
    for (; n > 0; --n) {
        // The reference moves from one end to the other without a change of count, and pushing
        // directly skips the maxlen trim, which is not needed as the length stays the same.
        ZvObject* item = take_right(d);
        if (!push_left(d, item)) {
            if (!push_right(d, item)) Zv_DECREF(item);
            return -1;
        }
    }
    for (; n < 0; ++n) {
        ZvObject* item = take_left(d);
        if (!push_right(d, item)) {
            if (!push_left(d, item)) Zv_DECREF(item);
            return -1;
        }
    }
    return 0;
}

// ---- Methods ----------------------------------------------------------------------------

ZvObject* deque_append(ZvObject* self, ZvObject* item) {
    // The append adds its own reference, so the borrowed argument is left as it was.
    if (!append_right(as_deque(self), item)) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* deque_appendleft(ZvObject* self, ZvObject* item) {
    if (!append_left(as_deque(self), item)) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* deque_pop(ZvObject* self, ZvObject*) { return pop_right(as_deque(self)); }

ZvObject* deque_popleft(ZvObject* self, ZvObject*) { return pop_left(as_deque(self)); }

// The end to extend is a template argument, so both directions share one loop.
template <bool (*Append)(ZvDequeInstance*, ZvObject*)>
ZvObject* extend_with(ZvObject* self, ZvObject* iterable) {
    ZvDequeInstance* d = as_deque(self);
    if (iterable == self) {
        // Iterating the deque while it grows would never end: take its items first.
        Ref items = Ref::steal(ZvSequence_List(iterable));
        // The copy is a list and not the deque, so the call below does not come back to this
        // branch.
        if (!items) return nullptr;
        return extend_with<Append>(self, items.get());
    }
    Ref it = Ref::steal(ZvObject_GetIter(iterable));
    if (!it) return nullptr;
    if (d->maxlen == 0) {
        // Nothing is kept, but the iterable is still consumed.
        while (ZvObject* item = ZvIter_Next(it.get())) Zv_DECREF(item);
    } else {
        while (ZvObject* item = ZvIter_Next(it.get())) {
            // Append keeps a reference of its own, so the one from the iterator is released
            // whether the append worked or not. Items added before a failure stay in the deque.
            bool ok = Append(d, item);
            Zv_DECREF(item);
            if (!ok) return nullptr;
        }
    }
    // The iterator returns null both at its end and on error; only the error state tells them
    // apart.
    if (ZvErr_Occurred()) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* deque_extend(ZvObject* self, ZvObject* iterable) { return extend_with<append_right>(self, iterable); }

ZvObject* deque_extendleft(ZvObject* self, ZvObject* iterable) {
    return extend_with<append_left>(self, iterable);
}

// An in-place operator has to return the object that the name is bound to afterwards, hence self
// with a new reference in place of the None from deque_extend.
ZvObject* deque_inplace_concat(ZvObject* self, ZvObject* other) {
    Ref r = Ref::steal(deque_extend(self, other));
    if (!r) return nullptr;
    Zv_INCREF(self);
    return self;
}

ZvObject* deque_clearmethod(ZvObject* self, ZvObject*) {
    clear_items(as_deque(self));
    Zv_RETURN_NONE;
}

// Called by the collector to break cycles. The last block stays, so the deque remains usable.
int deque_clear(ZvObject* self) {
    clear_items(as_deque(self));
    return 0;
}

// Builds the copy by calling the object's own type on the deque, so a subclass is kept and its
// constructor must accept these arguments. The maxlen is passed only if there is one, because
// deque_init rejects -1.
ZvObject* deque_copy(ZvObject* self, ZvObject*) {
    ZvDequeInstance* d = as_deque(self);
    ZvObject* type = reinterpret_cast<ZvObject*>(Zv_TYPE(self));
    if (d->maxlen == -1) return ZvObject_CallFunctionObjArgs(type, self, nullptr);
    return ZvObject_CallFunction(type, "On", self, d->maxlen);
}

ZvObject* deque_rotate(ZvObject* self, ZvObject* args) {
    Zv_ssize_t n = 1;
    if (!ZvArg_ParseTuple(args, "|n:rotate", &n)) return nullptr;
    if (_deque_rotate(as_deque(self), n) < 0) return nullptr;
    Zv_RETURN_NONE;
}

// Compares the leftmost item and rotates it to the back on a mismatch, so before round i the i
// items already passed over are at the right end. Removing c from a, b, c, d reaches c, d, a, b at
// i = 2; taking c and rotating by 2 gives a, b, d. A search without a match makes n rotations,
// which restores the order.
ZvObject* deque_remove(ZvObject* self, ZvObject* value) {
    ZvDequeInstance* d = as_deque(self);
    Zv_ssize_t n = d->count;
    for (Zv_ssize_t i = 0; i < n; i++) {
        // The comparison may run code that removes the item from the deque, so it is held for that
        // time.
        Ref item = Ref::borrow(d->left_block->data[d->left_slot]);
        int cmp = ZvObject_RichCompareBool(item.get(), value, ZV_CMP_EQUAL);
        // The comparison can change the deque, and then i and n no longer describe it, so the
        // search stops.
        if (d->count != n) {
            ZvErr_SetString(ZvExc_IndexError, "deque mutated during remove().");
            return nullptr;
        }
        if (cmp > 0) {
            // The item is released once the passed-over items are back in front: its
            // release may run code that looks at the deque.
            Ref removed = Ref::steal(take_left(d));
            if (_deque_rotate(d, i) < 0) return nullptr;
            Zv_RETURN_NONE;
        }
        if (cmp < 0) {
            // The comparison's error is the one to report; this only puts the passed-over items
            // back in front.
            _deque_rotate(d, i);
            return nullptr;
        }
        if (_deque_rotate(d, -1) < 0) return nullptr;
    }
    ZvErr_SetString(ZvExc_ValueError, "deque.remove(x): x not in deque");
    return nullptr;
}

ZvObject* deque_reduce(ZvObject* self, ZvObject*) {
    ZvDequeInstance* d = as_deque(self);
    ZvObject* type = reinterpret_cast<ZvObject*>(Zv_TYPE(self));
    Ref dict = Ref::steal(ZvObject_GetAttrString(self, "__dict__"));
    // A deque without an instance dictionary is normal, so the failed attribute lookup is not an
    // error here.
    if (!dict) ZvErr_Clear();
    Ref items = Ref::steal(ZvSequence_List(self));
    if (!items) return nullptr;
    if (dict) {
        // With a dictionary the result has a third part, the state. The arguments then include
        // maxlen in both cases, None standing for no limit, which deque_init reads the same way as
        // an omitted one.
        if (d->maxlen == -1) return Zv_BuildValue("O(OO)O", type, items.get(), Zv_None, dict.get());
        return Zv_BuildValue("O(On)O", type, items.get(), d->maxlen, dict.get());
    }
    if (d->maxlen == -1) return Zv_BuildValue("O(O)", type, items.get());
    return Zv_BuildValue("O(On)", type, items.get(), d->maxlen);
}

// Takes a snapshot of position, length and change counter. The reference to the deque keeps the
// blocks' owner alive for as long as the iterator exists.
ZvObject* new_iterator(ZvDequeInstance* d, ZvTypeInstance* type, ZvDequeBlock* block, Zv_ssize_t slot) {
    ZvDequeIterInstance* it = ZvObject_GC_New(ZvDequeIterInstance, type);
    if (!it) return nullptr;
    it->block = block;
    it->slot = slot;
    Zv_INCREF(d);
    it->deque = d;
    it->mutations_seen = d->mutations;
    it->remaining = d->count;
    // Tracked only once the fields are filled in, because the collector may visit the deque field
    // from then on.
    ZvObject_GC_Track(it);
    return reinterpret_cast<ZvObject*>(it);
}

ZvObject* deque_iter(ZvObject* self) {
    ZvDequeInstance* d = as_deque(self);
    return new_iterator(d, &dequeiter_type, d->left_block, d->left_slot);
}

ZvObject* deque_reviter(ZvObject* self, ZvObject*) {
    ZvDequeInstance* d = as_deque(self);
    return new_iterator(d, &dequereviter_type, d->right_block, d->right_slot);
}

// ---- The sequence protocol --------------------------------------------------------------

Zv_ssize_t deque_len(ZvObject* self) { return as_deque(self)->count; }

// Sets the IndexError itself, so callers only return their failure value. A negative index is
// refused, not counted from the end.
bool in_range(ZvDequeInstance* d, Zv_ssize_t i) {
    if (i >= 0 && i < d->count) return true;
    ZvErr_SetString(ZvExc_IndexError, "deque index out of range");
    return false;
}

// The slot of item i (in range), walking the chain from the left end when from_left,
// else from the right end.
ZvObject** item_slot(ZvDequeInstance* d, Zv_ssize_t i, bool from_left) {
    // Counts the position from slot 0 of the leftmost block. With left_slot 60 and 100 items, item
    // 70 is at 130, which is block 2 and slot 6.
    Zv_ssize_t p = i + d->left_slot;
    Zv_ssize_t n = p / kBlockLen;
    ZvDequeBlock* b;
    if (from_left) {
        b = d->left_block;
        while (n--) b = b->right_link;
    } else {
        // The first term is the index of the rightmost block, so the difference is the number of
        // steps back from it. In the same example it is 159 / 62 = 2, less 2, so the item is
        // already in the right block.
        n = (d->left_slot + d->count - 1) / kBlockLen - n;
        b = d->right_block;
        while (n--) b = b->left_link;
    }
    return &b->data[p % kBlockLen];
}

ZvObject* deque_item(ZvObject* self, Zv_ssize_t i) {
    ZvDequeInstance* d = as_deque(self);
    if (!in_range(d, i)) return nullptr;
    ZvObject* item;
    // The two ends are read directly; other items are reached from the nearer end, so a lookup
    // walks about half the chain at most.
    if (i == 0)
        item = d->left_block->data[d->left_slot];
    else if (i == d->count - 1)
        item = d->right_block->data[d->right_slot];
    else
        item = *item_slot(d, i, i < d->count / 2);
    Zv_INCREF(item);
    return item;
}

// Brings item i to the front, takes it and turns the rest back. For index 2 of a, b, c, d the
// steps give c, d, a, b, then d, a, b, then a, b, d. The item is released after the second
// rotation, so code run by its release finds the final order.
int deque_del_item(ZvDequeInstance* d, Zv_ssize_t i) {
    if (_deque_rotate(d, -i) < 0) return -1;
    Ref removed = Ref::steal(take_left(d));
    return _deque_rotate(d, i);
}

int deque_ass_item(ZvObject* self, Zv_ssize_t i, ZvObject* v) {
    ZvDequeInstance* d = as_deque(self);
    if (!in_range(d, i)) return -1;
    // A null value is a request to delete the item.
    if (!v) return deque_del_item(d, i);
    ZvObject** slot = item_slot(d, i, i <= (d->count + 1) / 2);
    // The old item is released only after the slot holds the new one, since its release may run
    // code that reads the deque. The change counter is not raised: the chain keeps its shape, and
    // running iterators go on.
    ZvObject* old = *slot;
    Zv_INCREF(v);
    *slot = v;
    Zv_DECREF(old);
    return 0;
}

// Compares like a sequence: the first unequal pair decides, and if there is none the shorter deque
// is the lesser one.
ZvObject* deque_richcompare(ZvObject* v, ZvObject* w, int op) {
    if (!deque_check(v) || !deque_check(w)) Zv_RETURN_NOTIMPLEMENTED;
    Zv_ssize_t vs = as_deque(v)->count, ws = as_deque(w)->count;
    if (op == ZV_CMP_EQUAL || op == ZV_CMP_NOT_EQUAL) {
        bool eq = op == ZV_CMP_EQUAL;
        // Equality is settled early where possible: a deque equals itself without its items being
        // asked, and different lengths are unequal. The ordering operators still have to look at
        // the items.
        if (v == w) return ZvBool_FromLong(eq);
        if (vs != ws) return ZvBool_FromLong(!eq);
    }
    Ref it1 = Ref::steal(ZvObject_GetIter(v));
    if (!it1) return nullptr;
    Ref it2 = Ref::steal(ZvObject_GetIter(w));
    if (!it2) return nullptr;
    Ref x, y;
    for (;;) {
        x = Ref::steal(ZvIter_Next(it1.get()));
        if (!x && ZvErr_Occurred()) return nullptr;
        y = Ref::steal(ZvIter_Next(it2.get()));
        if (!x || !y) break;
        int b = ZvObject_RichCompareBool(x.get(), y.get(), ZV_CMP_EQUAL);
        // The pair differs, so the operator asked for is applied to it and its result returned as
        // it is, without being turned into a bool.
        if (b == 0) return ZvObject_RichCompare(x.get(), y.get(), op);
        if (b < 0) return nullptr;
    }
    // Catches an error from the second iterator, which left y null just as its end would.
    if (ZvErr_Occurred()) return nullptr;
    bool r = false;
    // At most one of x and y is set here, namely that of the longer deque. For (1, 2) and (1, 2,
    // 3) x is null and y is 3, so "less" is true and "greater" is false.
    switch (op) {
        case ZV_CMP_LESS: r = static_cast<bool>(y); break;
        case ZV_CMP_LESS_EQUAL: r = !x; break;
        case ZV_CMP_EQUAL: r = !x && !y; break;
        case ZV_CMP_NOT_EQUAL: r = x || y; break;
        case ZV_CMP_GREATER: r = static_cast<bool>(x); break;
        case ZV_CMP_GREATER_EQUAL: r = !y; break;
    }
    return ZvBool_FromLong(r);
}

ZvObject* deque_repr(ZvObject* self) {
    int entered = Zv_ReprEnter(self);
    // A deque that contains itself comes back here while its repr is being made, and the inner one
    // is shown as "[...]".
    if (entered != 0) return entered > 0 ? ZvUnicode_FromString("[...]") : nullptr;
    ZvObject* result = nullptr;
    if (Ref items = Ref::steal(ZvSequence_List(self))) {
        Zv_ssize_t maxlen = as_deque(self)->maxlen;
        if (maxlen == -1)
            result = ZvUnicode_FromFormat("deque(%R)", items.get());
        else
            result = ZvUnicode_FromFormat("deque(%R, maxlen=%zd)", items.get(), maxlen);
    }
    // Has to run on failure as well, or a later repr of this deque would be taken for a nested
    // one.
    Zv_ReprLeave(self);
    return result;
}

ZvObject* deque_get_maxlen(ZvObject* self, void*) {
    Zv_ssize_t maxlen = as_deque(self)->maxlen;
    if (maxlen == -1) Zv_RETURN_NONE;
    return ZvLong_FromSsize_t(maxlen);
}

// ---- Life cycle -------------------------------------------------------------------------

ZvObject* deque_new(ZvTypeInstance* type, ZvObject*, ZvObject*) {
    // The constructor arguments are left to deque_init; what is made here is a valid, empty,
    // unbounded deque.
    Ref self = Ref::steal(type->tp_allocate(type, 0));
    if (!self) return nullptr;
    ZvDequeInstance* d = self.as<ZvDequeInstance>();
    ZvDequeBlock* b = newblock(nullptr, nullptr, 0);
    // The half-made object is released by self on this path; deque_destroy tests left_block for
    // such a case.
    if (!b) return nullptr;
    d->left_block = d->right_block = b;
    recentre(d);
    d->count = 0;
    d->maxlen = -1;
    d->mutations = 0;
    d->weak_refs = nullptr;
    return self.release();
}

int deque_init(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    static char* kwlist[] = {const_cast<char*>("iterable"), const_cast<char*>("maxlen"), nullptr};
    ZvObject* iterable = nullptr;
    ZvObject* maxlenobj = nullptr;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "|OO:deque", kwlist, &iterable, &maxlenobj)) return -1;
    Zv_ssize_t maxlen = -1;
    if (maxlenobj && maxlenobj != Zv_None) {
        // The int conversion takes ints only; anything else is the caller's type error.
        if (!ZvLong_Check(maxlenobj)) {
            ZvErr_SetString(ZvExc_TypeError, "an integer is required");
            return -1;
        }
        maxlen = ZvLong_AsSsize_t(maxlenobj);
        // The value -1 may be a real argument or the sign of a failed conversion. A real -1 falls
        // through to the range test, so it cannot slip in as the internal mark for "unbounded".
        if (maxlen == -1 && ZvErr_Occurred()) return -1;
        if (maxlen < 0) {
            ZvErr_SetString(ZvExc_ValueError, "maxlen must be non-negative");
            return -1;
        }
    }
    ZvDequeInstance* d = as_deque(self);
    // Calling init again replaces the contents instead of adding to them. The arguments were
    // checked first, so a bad maxlen leaves the deque as it was.
    clear_items(d);
    // Set before the items are added, so that extending trims as it goes: the items 1 to 5 with
    // maxlen 3 leave 3, 4, 5.
    d->maxlen = maxlen;
    if (iterable) {
        Ref r = Ref::steal(deque_extend(self, iterable));
        if (!r) return -1;
    }
    return 0;
}

void deque_destroy(ZvObject* self) {
    ZvDequeInstance* d = as_deque(self);
    // Taken from the collector's view before anything is torn down, since releasing items may run
    // code and start a collection.
    ZvObject_GC_UnTrack(self);
    ZV_TRASHCAN_BEGIN(self)
    if (d->weak_refs) ZvObject_ClearWeakRefs(self);
    if (d->left_block) {
        // Leaves a single block, which both ends share, so one freeblock call is enough.
        clear_items(d);
        freeblock(d->left_block);
    }
    d->left_block = d->right_block = nullptr;
    Zv_TYPE(self)->tp_free(self);
    ZV_TRASHCAN_END;
}

int deque_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    ZvDequeInstance* d = as_deque(self);
    ZvDequeBlock* b = d->left_block;
    Zv_ssize_t slot = d->left_slot;
    // Runs by the number of items rather than by comparing slots. After an item in slot 61 of the
    // last block b becomes null, but left is then used up and b is not read.
    for (Zv_ssize_t left = d->count; left > 0; --left) {
        Zv_VISIT(b->data[slot]);
        if (++slot == kBlockLen) {
            b = b->right_link;
            slot = 0;
        }
    }
    return 0;
}

// ---- Iterators --------------------------------------------------------------------------

ZvDequeIterInstance* as_iter(ZvObject* o) { return reinterpret_cast<ZvDequeIterInstance*>(o); }

ZvObject* dequeiter_next(ZvObject* self) {
    ZvDequeIterInstance* it = as_iter(self);
    // Tested before the block is touched, because the block may have been freed. As it also
    // precedes the end test, a finished forward iterator still raises after a change.
    if (it->deque->mutations != it->mutations_seen) {
        it->remaining = 0;
        ZvErr_SetString(ZvExc_RuntimeError, "deque mutated during iteration");
        return nullptr;
    }
    // Null without an error set means the end.
    if (it->remaining == 0) return nullptr;
    ZvObject* item = it->block->data[it->slot];
    it->slot++;
    it->remaining--;
    // Moves on only if more items follow, since the last block has no right neighbour to go to.
    if (it->slot == kBlockLen && it->remaining) {
        it->block = it->block->right_link;
        it->slot = 0;
    }
    Zv_INCREF(item);
    return item;
}

// Exhaustion is tested before the mutation counter: a used-up reverse iterator stays
// quiet after a change.
ZvObject* dequereviter_next(ZvObject* self) {
    ZvDequeIterInstance* it = as_iter(self);
    if (it->remaining == 0) return nullptr;
    if (it->deque->mutations != it->mutations_seen) {
        it->remaining = 0;
        ZvErr_SetString(ZvExc_RuntimeError, "deque mutated during iteration");
        return nullptr;
    }
    ZvObject* item = it->block->data[it->slot];
    it->slot--;
    it->remaining--;
    // As in dequeiter_next, the step to the neighbour is made only while items remain; the new
    // block is entered at slot 61.
    if (it->slot == -1 && it->remaining) {
        it->block = it->block->left_link;
        it->slot = kBlockLen - 1;
    }
    Zv_INCREF(item);
    return item;
}

// Shared by both iterators. After a detected change it gives 0, because the next functions reset
// remaining.
ZvObject* dequeiter_len(ZvObject* self, ZvObject*) { return ZvLong_FromSsize_t(as_iter(self)->remaining); }

void dequeiter_destroy(ZvObject* self) {
    ZvObject_GC_UnTrack(self);
    Zv_XDECREF(as_iter(self)->deque);
    ZvObject_GC_Del(self);
}

// The items are not visited here, as they belong to the deque, which reports them itself.
int dequeiter_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_iter(self)->deque);
    return 0;
}

// ---- Type records -----------------------------------------------------------------------

ZvMethodEntry deque_methods[] = {
    {"append", deque_append, METH_ONE_ARG, "append(x): puts x at the right end."},
    {"appendleft", deque_appendleft, METH_ONE_ARG, "appendleft(x): puts x at the left end."},
    {"clear", deque_clearmethod, METH_NO_ARGS, "clear(): takes every item out."},
    {"__copy__", deque_copy, METH_NO_ARGS, "__copy__(): a new deque of this type with the same items and maxlen."},
    {"extend", deque_extend, METH_ONE_ARG, "extend(iterable): appends each item at the right end."},
    {"extendleft", deque_extendleft, METH_ONE_ARG,
     "extendleft(iterable): puts each item at the left end in turn, so they end up reversed."},
    {"pop", deque_pop, METH_NO_ARGS, "pop(): takes out the rightmost item and returns it."},
    {"popleft", deque_popleft, METH_NO_ARGS, "popleft(): takes out the leftmost item and returns it."},
    {"__reduce__", deque_reduce, METH_NO_ARGS, "__reduce__(): how to pickle the deque."},
    {"remove", deque_remove, METH_ONE_ARG, "remove(x): takes out the first item equal to x."},
    {"__reversed__", deque_reviter, METH_NO_ARGS, "__reversed__(): an iterator from the right end to the left."},
    {"rotate", deque_rotate, METH_POSITIONAL,
     "rotate([n]): moves the last n items (default 1) to the front; a negative n moves the first -n to "
     "the back."},
    {nullptr, nullptr, 0, nullptr},
};

// There is no setter, so the limit can be changed only by running deque_init again.
ZvGetSetEntry deque_getsets[] = {
    {"maxlen", deque_get_maxlen, nullptr, "the most items the deque keeps, or None without a limit", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// One function serves both assignment and deletion of an item, told apart by a null value.
ZvSequenceSlots deque_as_sequence = {
    .sq_len = deque_len,
    .sq_getitem = deque_item,
    .sq_setitem = deque_ass_item,
    .sq_iadd = deque_inplace_concat,
};

ZvMethodEntry dequeiter_methods[] = {
    {"__length_hint__", dequeiter_len, METH_NO_ARGS, "__length_hint__(): how many items are still to come."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Instances define equality and can change, so hashing is turned off. The visit and clear slots go
// with the collected flag, and tp_free must match the collector's way of allocating.
ZvTypeInstance deque_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "collections.deque",
    .tp_basicsize = sizeof(ZvDequeInstance),
    .tp_destroy = deque_destroy,
    .tp_repr = deque_repr,
    .tp_sequence_slots = &deque_as_sequence,
    .tp_hash = ZvObject_HashNotImplemented,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "deque([iterable[, maxlen]])\n\n"
              "A sequence that grows and shrinks at both ends in constant time, keeping at most\n"
              "maxlen items when maxlen is given.",
    .tp_visit_refs = deque_traverse,
    .tp_clear_refs = deque_clear,
    .tp_richcompare = deque_richcompare,
    .tp_weakrefoffset = offsetof(ZvDequeInstance, weak_refs),
    .tp_iter = deque_iter,
    .tp_method_entries = deque_methods,
    .tp_getset_entries = deque_getsets,
    .tp_init = deque_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = deque_new,
    .tp_free = ZvObject_GC_Del,
};

// Has neither a tp_new nor the subclass flag; these objects come from new_iterator, which fills in
// the fields that the other slots rely on.
ZvTypeInstance dequeiter_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "deque_iterator",
    .tp_basicsize = sizeof(ZvDequeIterInstance),
    .tp_destroy = dequeiter_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_visit_refs = dequeiter_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = dequeiter_next,
    .tp_method_entries = dequeiter_methods,
};

// Differs from the forward type only in its name and its next function; the instance layout is the
// same, which is why the other functions can be shared.
ZvTypeInstance dequereviter_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "deque_reverse_iterator",
    .tp_basicsize = sizeof(ZvDequeIterInstance),
    .tp_destroy = dequeiter_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_COLLECTED,
    .tp_visit_refs = dequeiter_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = dequereviter_next,
    .tp_method_entries = dequeiter_methods,
};

}  // namespace zv::collections
