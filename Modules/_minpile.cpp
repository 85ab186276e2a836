// The _minpile module: a list kept as a binary min-heap, and the n largest or smallest
// items of an iterable. Items are compared with < alone.
//
// The sifts work on the list's item array directly. A comparison runs code of the items,
// which may change the list: after each one the length is checked against the one the sift
// started with, and a change raises RuntimeError instead of indexing past the items.
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

ZvObject** items_of(ZvObject* heap) { return reinterpret_cast<ZvListInstance*>(heap)->items; }

// a < b, holding both for the call: the comparison may drop them from the list.
int less(ZvObject* a, ZvObject* b) {
    Ref ha = Ref::borrow(a), hb = Ref::borrow(b);
    return ZvObject_RichCompareBool(a, b, ZV_CMP_LESS);
}

bool same_size(ZvObject* heap, Zv_ssize_t size) {
    if (Zv_SIZE(heap) == size) return true;
    ZvErr_SetString(ZvExc_RuntimeError, "list changed size during iteration");
    return false;
}

// Stores item (a new reference) in slot pos and releases what was there; that release
// cannot run code unless a comparison replaced the list's items.
void put(ZvObject* heap, Zv_ssize_t pos, ZvObject* item) {
    ZvObject* old = items_of(heap)[pos];
    items_of(heap)[pos] = item;
    Zv_DECREF(old);
}

// "Precedes" in the heap's order: a < b for a min-heap, b < a for a max-heap.
template <bool Max>
int precedes(ZvObject* a, ZvObject* b) {
    return Max ? less(b, a) : less(a, b);
}

// Moves the item at pos up toward startpos while it precedes its parent.
template <bool Max>
int sift_toward_root(ZvObject* heap, Zv_ssize_t startpos, Zv_ssize_t pos) {
    Zv_ssize_t size = Zv_SIZE(heap);
    if (pos >= size) {
        ZvErr_SetString(ZvExc_IndexError, "index out of range");
        return -1;
    }
    Ref newitem = Ref::borrow(items_of(heap)[pos]);
    while (pos > startpos) {
        if (!same_size(heap, size)) return -1;
        Zv_ssize_t parentpos = (pos - 1) >> 1;
        int cmp = precedes<Max>(newitem.get(), items_of(heap)[parentpos]);
        if (cmp < 0 || !same_size(heap, size)) return -1;
        if (cmp == 0) break;
        ZvObject* parent = items_of(heap)[parentpos];
        Zv_INCREF(parent);
        put(heap, pos, parent);
        pos = parentpos;
    }
    if (!same_size(heap, size)) return -1;
    put(heap, pos, newitem.release());
    return 0;
}

int _siftdown(ZvObject* heap, Zv_ssize_t startpos, Zv_ssize_t pos) {
    return sift_toward_root<false>(heap, startpos, pos);
}

int _siftdownmax(ZvObject* heap, Zv_ssize_t startpos, Zv_ssize_t pos) {
    return sift_toward_root<true>(heap, startpos, pos);
}

// Sifts the hole at pos down to a leaf, always following the child that comes first (the
// right one on a tie), then moves the item back up: fewer comparisons than stopping early.
template <bool Max>
int sift_to_leaf(ZvObject* heap, Zv_ssize_t pos) {
    Zv_ssize_t endpos = Zv_SIZE(heap);
    Zv_ssize_t startpos = pos;
    if (pos >= endpos) {
        ZvErr_SetString(ZvExc_IndexError, "index out of range");
        return -1;
    }
    Ref newitem = Ref::borrow(items_of(heap)[pos]);
    Zv_ssize_t childpos = 2 * pos + 1;
    while (childpos < endpos) {
        if (!same_size(heap, endpos)) return -1;
        Zv_ssize_t rightpos = childpos + 1;
        if (rightpos < endpos) {
            int cmp = precedes<Max>(items_of(heap)[childpos], items_of(heap)[rightpos]);
            if (cmp < 0 || !same_size(heap, endpos)) return -1;
            if (cmp == 0) childpos = rightpos;
        }
        ZvObject* child = items_of(heap)[childpos];
        Zv_INCREF(child);
        put(heap, pos, child);
        pos = childpos;
        childpos = 2 * pos + 1;
    }
    if (!same_size(heap, endpos)) return -1;
    put(heap, pos, newitem.release());
    return Max ? _siftdownmax(heap, startpos, pos) : _siftdown(heap, startpos, pos);
}

int _siftup(ZvObject* heap, Zv_ssize_t pos) { return sift_to_leaf<false>(heap, pos); }

int _siftupmax(ZvObject* heap, Zv_ssize_t pos) { return sift_to_leaf<true>(heap, pos); }

using SiftFn = int (*)(ZvObject*, Zv_ssize_t);

template <SiftFn Siftup>
int heapify_list(ZvObject* heap) {
    for (Zv_ssize_t i = Zv_SIZE(heap) / 2 - 1; i >= 0; i--)
        if (Siftup(heap, i) < 0) return -1;
    return 0;
}

bool check_heap(ZvObject* heap) {
    if (ZvList_Check(heap)) return true;
    ZvErr_SetString(ZvExc_TypeError, "heap argument must be a list");
    return false;
}

ZvObject* heappush(ZvObject*, ZvObject* args) {
    ZvObject *heap, *item;
    if (!ZvArg_UnpackTuple(args, "heappush", 2, 2, &heap, &item)) return nullptr;
    if (!check_heap(heap)) return nullptr;
    if (ZvList_Append(heap, item) < 0) return nullptr;
    if (_siftdown(heap, 0, Zv_SIZE(heap) - 1) < 0) return nullptr;
    Zv_RETURN_NONE;
}

ZvObject* heappop(ZvObject*, ZvObject* heap) {
    if (!check_heap(heap)) return nullptr;
    Zv_ssize_t n = Zv_SIZE(heap);
    if (n == 0) {
        ZvErr_SetString(ZvExc_IndexError, "index out of range");
        return nullptr;
    }
    Ref last = Ref::borrow(items_of(heap)[n - 1]);
    if (ZvList_SetSlice(heap, n - 1, n, nullptr) < 0) return nullptr;
    if (Zv_SIZE(heap) == 0) return last.release();
    Ref result = Ref::steal(items_of(heap)[0]);
    items_of(heap)[0] = last.release();
    if (_siftup(heap, 0) < 0) return nullptr;
    return result.release();
}

// Puts item at the root in place of the root, which is returned.
ZvObject* replace_root(ZvObject* heap, ZvObject* item) {
    Ref result = Ref::steal(items_of(heap)[0]);
    Zv_INCREF(item);
    items_of(heap)[0] = item;
    if (_siftup(heap, 0) < 0) return nullptr;
    return result.release();
}

ZvObject* heapreplace(ZvObject*, ZvObject* args) {
    ZvObject *heap, *item;
    if (!ZvArg_UnpackTuple(args, "heapreplace", 2, 2, &heap, &item)) return nullptr;
    if (!check_heap(heap)) return nullptr;
    if (Zv_SIZE(heap) == 0) {
        ZvErr_SetString(ZvExc_IndexError, "index out of range");
        return nullptr;
    }
    return replace_root(heap, item);
}

ZvObject* heappushpop(ZvObject*, ZvObject* args) {
    ZvObject *heap, *item;
    if (!ZvArg_UnpackTuple(args, "heappushpop", 2, 2, &heap, &item)) return nullptr;
    if (!check_heap(heap)) return nullptr;
    Zv_ssize_t size = Zv_SIZE(heap);
    int cmp = 0;
    if (size > 0) {
        cmp = less(items_of(heap)[0], item);
        if (cmp < 0 || !same_size(heap, size)) return nullptr;
    }
    if (cmp == 0) {
        Zv_INCREF(item);
        return item;
    }
    return replace_root(heap, item);
}

ZvObject* heapify(ZvObject*, ZvObject* heap) {
    if (!check_heap(heap)) return nullptr;
    if (heapify_list<_siftup>(heap) < 0) return nullptr;
    Zv_RETURN_NONE;
}

// The n largest (or smallest) items, sorted largest (or smallest) first. A min-heap of the
// largest n so far keeps the least of them at its root, where a larger newcomer displaces
// it; a max-heap does the same for the smallest n.
template <bool Largest, SiftFn Siftup>
ZvObject* select_n(ZvObject* args, const char* format) {
    Zv_ssize_t n;
    ZvObject* iterable;
    if (!ZvArg_ParseTuple(args, format, &n, &iterable)) return nullptr;
    Ref it = Ref::steal(ZvObject_GetIter(iterable));
    if (!it) return nullptr;
    Ref heap = Ref::steal(ZvList_New(0));
    if (!heap) return nullptr;
    bool exhausted = false;
    for (Zv_ssize_t i = 0; i < n; i++) {
        Ref elem = Ref::steal(ZvIter_Next(it.get()));
        if (!elem) {
            if (ZvErr_Occurred()) return nullptr;
            exhausted = true;
            break;
        }
        if (ZvList_Append(heap.get(), elem.get()) < 0) return nullptr;
    }
    if (!exhausted && Zv_SIZE(heap.get()) > 0) {
        if (heapify_list<Siftup>(heap.get()) < 0) return nullptr;
        while (ZvObject* next = ZvIter_Next(it.get())) {
            Ref elem = Ref::steal(next);
            ZvObject* root = items_of(heap.get())[0];
            int cmp = Largest ? less(root, elem.get()) : less(elem.get(), root);
            if (cmp < 0) return nullptr;
            if (cmp == 0) continue;
            if (Zv_SIZE(heap.get()) == 0) {
                ZvErr_SetString(ZvExc_RuntimeError, "list changed size during iteration");
                return nullptr;
            }
            put(heap.get(), 0, elem.release());
            if (Siftup(heap.get(), 0) < 0) return nullptr;
        }
        if (ZvErr_Occurred()) return nullptr;
    }
    if (ZvList_Sort(heap.get()) < 0) return nullptr;
    if (Largest && ZvList_Reverse(heap.get()) < 0) return nullptr;
    return heap.release();
}

ZvObject* nlargest(ZvObject*, ZvObject* args) { return select_n<true, _siftup>(args, "nO:nlargest"); }

ZvObject* nsmallest(ZvObject*, ZvObject* args) { return select_n<false, _siftupmax>(args, "nO:nsmallest"); }

ZvMethodEntry minpile_functions[] = {
    {"heappush", heappush, METH_POSITIONAL, "heappush(heap, item): adds item to the heap."},
    {"heappushpop", heappushpop, METH_POSITIONAL,
     "heappushpop(heap, item): adds item, then takes out the smallest item and returns it, in one\n"
     "sift; item itself comes back at once when it is not larger than the root."},
    {"heappop", heappop, METH_ONE_ARG, "heappop(heap): takes out the smallest item and returns it."},
    {"heapreplace", heapreplace, METH_POSITIONAL,
     "heapreplace(heap, item): takes out the smallest item and returns it, then adds item, in one\n"
     "sift; the item returned may be larger than the one added."},
    {"heapify", heapify, METH_ONE_ARG, "heapify(list): orders the list as a heap in place, in linear time."},
    {"nlargest", nlargest, METH_POSITIONAL,
     "nlargest(n, iterable): the n largest items, largest first."},
    {"nsmallest", nsmallest, METH_POSITIONAL,
     "nsmallest(n, iterable): the n smallest items, smallest first."},
    {nullptr, nullptr, 0, nullptr},
};

constexpr char kAbout[] =
    "A heap is a list read as a binary tree: the children of the item at index k are\n"
    "the items at 2*k+1 and 2*k+2, and no child is less than its parent. The least\n"
    "item of the whole list is therefore always at index 0.\n"
    "\n"
    "Picture a knock-out tournament in which the smaller player wins every match. The\n"
    "bracket of that tournament is a heap: the root holds the overall winner, and each\n"
    "inner node the winner of the match between the two nodes under it.\n"
    "\n"
    "To find the next winner once the overall winner has left the tournament, it is\n"
    "enough to replay the matches on the single path from the root to a leaf: about\n"
    "log2(n) of them, however many players there are. Taking the root off again\n"
    "and again therefore hands out the elements in increasing order, which is the\n"
    "sort known as heapsort, and it needs no memory beyond the array itself.\n"
    "\n"
    "A heap also makes a good priority queue: new entries go in at the bottom and\n"
    "climb no further than their rank requires, so the most urgent entry is always\n"
    "at hand at a[0], at a logarithmic cost per push and per pop.\n"
    "\n"
    "Heaps are useful on their own for scheduling, where new events arrive while\n"
    "old ones are handled, and for merging runs that are already sorted: each run\n"
    "offers its next element to a small heap, which says whose turn it is. The\n"
    "runs of an external sort on disk or tape are usually merged this way, and a\n"
    "tournament whose losers wait in a heap can even produce runs about twice as\n"
    "long as the memory that holds them, when the input arrives in random order.\n";

ZvModuleDef minpile_module = {
    ZvModuleDefHead_INIT,
    "_minpile",
    "A list kept as a binary min-heap, a priority queue whose least item is always at\n"
    "index 0: heappush and heappop add and take out items, heapify orders a whole list,\n"
    "heapreplace and heappushpop do a pop and a push in one sift, and nlargest and\n"
    "nsmallest select items of any iterable. Items are compared with < alone.",
    -1,
    minpile_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__minpile(void) {
    Ref m = Ref::steal(ZvModule_Create2(&minpile_module, 1013));
    if (!m) return nullptr;
    Ref about = Ref::steal(ZvUnicode_DecodeUTF8(kAbout, sizeof kAbout - 1, nullptr));
    if (!about || ZvModule_AddObject(m.get(), "__about__", about.get()) < 0) return nullptr;
    (void)about.release();
    return m.release();
}
