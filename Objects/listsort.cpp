// The list sort: a stable, adaptive merge sort. The array is cut into natural runs,
// short runs are extended by binary insertion, and runs are merged from a stack whose
// lengths stay in a Fibonacci-like shape; merges gallop over long stretches taken from
// one side. Items are compared only with "less than".
#include <string.h>

#include "zelvan.h"
#include "container_common.hpp"
#include "listobject.hpp"
#include "listsort.hpp"
#include "longobject.hpp"

namespace {

constexpr int kMaxMergePending = 85;
constexpr Zv_ssize_t kMinGallop = 7;
constexpr Zv_ssize_t kMergeTempArraySize = 256;

struct SortRun {
    ZvObject** base;
    Zv_ssize_t len;
};

// The working state of one sort; it lives on the sorting call's stack.
struct MergeState {
    Zv_ssize_t min_gallop;
    ZvObject** a;  // temporary items of a merge
    Zv_ssize_t alloced;
    int n;  // pending runs
    SortRun pending[kMaxMergePending];
    ZvObject* temparray[kMergeTempArraySize];
};

// x < y: 1 or 0, -1 with an error. Exact ints compare without side effects, so they skip
// the generic dispatch; every other pair goes through the rich comparison.
inline int islt(ZvObject* x, ZvObject* y) {
    if (Zv_TYPE(x) == &ZvLong_Type && Zv_TYPE(y) == &ZvLong_Type)
        return zv::long_compare(zv::as_long(x), zv::as_long(y)) < 0;
    return ZvObject_RichCompareBool(x, y, ZV_CMP_LESS);
}

void reverse_slice(ZvObject** lo, ZvObject** hi) {
    --hi;
    while (lo < hi) {
        ZvObject* t = *lo;
        *lo = *hi;
        *hi = t;
        ++lo;
        --hi;
    }
}

// ---- Sort wrappers: an item carried with its key, compared by the key ------------------

void sortwrapper_dealloc(ZvObject* o) {
    auto* w = reinterpret_cast<ZvSortWrapperInstance*>(o);
    Zv_XDECREF(w->key);
    Zv_XDECREF(w->value);
    ZvObject_Free(o);
}

bool is_sortwrapper(ZvObject* o) {
    return Zv_TYPE(o) == &ZvSortWrapper_Type || ZvType_IsSubtype(Zv_TYPE(o), &ZvSortWrapper_Type);
}

ZvObject* sortwrapper_richcompare(ZvObject* a, ZvObject* b, int op) {
    if (!is_sortwrapper(b)) {
        ZvErr_SetString(ZvExc_TypeError, "expected a sortwrapperobject");
        return nullptr;
    }
    return ZvObject_RichCompare(reinterpret_cast<ZvSortWrapperInstance*>(a)->key,
                                reinterpret_cast<ZvSortWrapperInstance*>(b)->key, op);
}

// Puts the item back in place of its wrapper.
inline void unwrap(ZvObject** slot) {
    ZvObject* w = *slot;
    ZvObject* value = reinterpret_cast<ZvSortWrapperInstance*>(w)->value;
    Zv_INCREF(value);
    *slot = value;
    Zv_DECREF(w);
}

// ---- Runs and binary insertion ----------------------------------------------------------

// Sorts lo..hi-1 by binary insertion, lo..start-1 being sorted already. Each pivot goes
// after the items equal to it. On an error the array is still a permutation.
int binarysort(ZvObject** lo, ZvObject** hi, ZvObject** start) {
    if (lo == start) ++start;
    for (; start < hi; ++start) {
        ZvObject** l = lo;
        ZvObject** r = start;
        ZvObject* pivot = *r;
        do {
            ZvObject** p = l + ((r - l) >> 1);
            int k = islt(pivot, *p);
            if (k < 0) return -1;
            if (k)
                r = p;
            else
                l = p + 1;
        } while (l < r);
        for (ZvObject** p = start; p > l; --p) *p = *(p - 1);
        *l = pivot;
    }
    return 0;
}

// Length of the run at lo: ascending (each item not less than the one before) or
// strictly descending, which keeps equal items in order once it is reversed.
Zv_ssize_t count_run(ZvObject** lo, ZvObject** hi, int* descending) {
    *descending = 0;
    ++lo;
    if (lo == hi) return 1;
    Zv_ssize_t n = 2;
    int k = islt(*lo, *(lo - 1));
    if (k < 0) return -1;
    if (k) {
        *descending = 1;
        for (++lo; lo < hi; ++lo, ++n) {
            k = islt(*lo, *(lo - 1));
            if (k < 0) return -1;
            if (!k) break;
        }
    } else {
        for (++lo; lo < hi; ++lo, ++n) {
            k = islt(*lo, *(lo - 1));
            if (k < 0) return -1;
            if (k) break;
        }
    }
    return n;
}

// ---- Galloping searches -----------------------------------------------------------------

// The next offset of a gallop: 1, 3, 7, 15, ..., never past the limit.
inline Zv_ssize_t next_offset(Zv_ssize_t ofs, Zv_ssize_t maxofs) {
    ofs = (ofs << 1) + 1;
    return ofs <= 0 || ofs > maxofs ? maxofs : ofs;
}

// The leftmost place for key in the sorted a[0..n): a[k-1] < key <= a[k]. The search
// starts at hint and goes outward before a binary search finishes it.
Zv_ssize_t gallop_left(ZvObject* key, ZvObject** a, Zv_ssize_t n, Zv_ssize_t hint) {
    Zv_ssize_t lastofs = 0, ofs = 1;
    a += hint;
    int k = islt(*a, key);
    if (k < 0) return -1;
    if (k) {
        // a[hint] < key: a[hint + lastofs] < key <= a[hint + ofs].
        Zv_ssize_t maxofs = n - hint;
        while (ofs < maxofs) {
            k = islt(a[ofs], key);
            if (k < 0) return -1;
            if (!k) break;
            lastofs = ofs;
            ofs = next_offset(ofs, maxofs);
        }
        if (ofs > maxofs) ofs = maxofs;
        lastofs += hint;
        ofs += hint;
    } else {
        // key <= a[hint]: a[hint - ofs] < key <= a[hint - lastofs].
        Zv_ssize_t maxofs = hint + 1;
        while (ofs < maxofs) {
            k = islt(*(a - ofs), key);
            if (k < 0) return -1;
            if (k) break;
            lastofs = ofs;
            ofs = next_offset(ofs, maxofs);
        }
        if (ofs > maxofs) ofs = maxofs;
        Zv_ssize_t t = lastofs;
        lastofs = hint - ofs;
        ofs = hint - t;
    }
    a -= hint;
    ++lastofs;
    while (lastofs < ofs) {
        Zv_ssize_t m = lastofs + ((ofs - lastofs) >> 1);
        k = islt(a[m], key);
        if (k < 0) return -1;
        if (k)
            lastofs = m + 1;
        else
            ofs = m;
    }
    return ofs;
}

// The rightmost place for key in the sorted a[0..n): a[k-1] <= key < a[k].
Zv_ssize_t gallop_right(ZvObject* key, ZvObject** a, Zv_ssize_t n, Zv_ssize_t hint) {
    Zv_ssize_t lastofs = 0, ofs = 1;
    a += hint;
    int k = islt(key, *a);
    if (k < 0) return -1;
    if (k) {
        // key < a[hint]: a[hint - ofs] <= key < a[hint - lastofs].
        Zv_ssize_t maxofs = hint + 1;
        while (ofs < maxofs) {
            k = islt(key, *(a - ofs));
            if (k < 0) return -1;
            if (!k) break;
            lastofs = ofs;
            ofs = next_offset(ofs, maxofs);
        }
        if (ofs > maxofs) ofs = maxofs;
        Zv_ssize_t t = lastofs;
        lastofs = hint - ofs;
        ofs = hint - t;
    } else {
        // a[hint] <= key: a[hint + lastofs] <= key < a[hint + ofs].
        Zv_ssize_t maxofs = n - hint;
        while (ofs < maxofs) {
            k = islt(key, a[ofs]);
            if (k < 0) return -1;
            if (k) break;
            lastofs = ofs;
            ofs = next_offset(ofs, maxofs);
        }
        if (ofs > maxofs) ofs = maxofs;
        lastofs += hint;
        ofs += hint;
    }
    a -= hint;
    ++lastofs;
    while (lastofs < ofs) {
        Zv_ssize_t m = lastofs + ((ofs - lastofs) >> 1);
        k = islt(key, a[m]);
        if (k < 0) return -1;
        if (k)
            ofs = m;
        else
            lastofs = m + 1;
    }
    return ofs;
}

// ---- Merging ----------------------------------------------------------------------------

void merge_init(MergeState* ms) {
    ms->a = ms->temparray;
    ms->alloced = kMergeTempArraySize;
    ms->n = 0;
    ms->min_gallop = kMinGallop;
}

void merge_freemem(MergeState* ms) {
    if (ms->a != ms->temparray) ZvMem_Free(ms->a);
    ms->a = ms->temparray;
    ms->alloced = kMergeTempArraySize;
}

// Room for need items in the temporary array; the old contents are not kept.
int merge_getmem(MergeState* ms, Zv_ssize_t need) {
    if (need <= ms->alloced) return 0;
    merge_freemem(ms);
    if ((size_t)need > (size_t)ZV_SSIZE_T_MAX / sizeof(ZvObject*)) {
        ZvErr_NoMemory();
        return -1;
    }
    auto* a = static_cast<ZvObject**>(ZvMem_Malloc((size_t)need * sizeof(ZvObject*)));
    if (a == nullptr) {
        ZvErr_NoMemory();
        return -1;
    }
    ms->a = a;
    ms->alloced = need;
    return 0;
}

// Merges the adjacent runs pa[0..na) and pb[0..nb), na <= nb, in place and stably: A goes
// to the temporary array and the output is written upwards from A's old place.
int merge_lo(MergeState* ms, ZvObject** pa, Zv_ssize_t na, ZvObject** pb, Zv_ssize_t nb) {
    Zv_ssize_t k, min_gallop;
    ZvObject** dest;
    int result = -1;

    if (merge_getmem(ms, na) < 0) return -1;
    memcpy(ms->a, pa, (size_t)na * sizeof(ZvObject*));
    dest = pa;
    pa = ms->a;

    *dest++ = *pb++;
    --nb;
    if (nb == 0) goto succeed;
    if (na == 1) goto copy_b;

    min_gallop = ms->min_gallop;
    for (;;) {
        Zv_ssize_t acount = 0, bcount = 0;
        // One item at a time until one side wins min_gallop times in a row.
        for (;;) {
            k = islt(*pb, *pa);
            if (k < 0) goto fail;
            if (k) {
                *dest++ = *pb++;
                ++bcount;
                acount = 0;
                --nb;
                if (nb == 0) goto succeed;
                if (bcount >= min_gallop) break;
            } else {
                *dest++ = *pa++;
                ++acount;
                bcount = 0;
                --na;
                if (na == 1) goto copy_b;
                if (acount >= min_gallop) break;
            }
        }
        // Galloping while it pays; each round makes entering it again easier.
        ++min_gallop;
        do {
            min_gallop -= min_gallop > 1;
            ms->min_gallop = min_gallop;
            k = gallop_right(*pb, pa, na, 0);
            acount = k;
            if (k) {
                if (k < 0) goto fail;
                memcpy(dest, pa, (size_t)k * sizeof(ZvObject*));
                dest += k;
                pa += k;
                na -= k;
                if (na == 1) goto copy_b;
                // na == 0 only when the comparisons are inconsistent.
                if (na == 0) goto succeed;
            }
            *dest++ = *pb++;
            --nb;
            if (nb == 0) goto succeed;

            k = gallop_left(*pa, pb, nb, 0);
            bcount = k;
            if (k) {
                if (k < 0) goto fail;
                memmove(dest, pb, (size_t)k * sizeof(ZvObject*));
                dest += k;
                pb += k;
                nb -= k;
                if (nb == 0) goto succeed;
            }
            *dest++ = *pa++;
            --na;
            if (na == 1) goto copy_b;
        } while (acount >= kMinGallop || bcount >= kMinGallop);
        ++min_gallop;
        ms->min_gallop = min_gallop;
    }
succeed:
    result = 0;
fail:
    // What A still holds in the temporary array goes back, so the array stays whole.
    if (na) memcpy(dest, pa, (size_t)na * sizeof(ZvObject*));
    return result;
copy_b:
    // The last A item is greater than every remaining B item.
    memmove(dest, pb, (size_t)nb * sizeof(ZvObject*));
    dest[nb] = *pa;
    return 0;
}

// The mirror of merge_lo for na > nb: B goes to the temporary array and the output is
// written downwards from B's old end.
int merge_hi(MergeState* ms, ZvObject** pa, Zv_ssize_t na, ZvObject** pb, Zv_ssize_t nb) {
    Zv_ssize_t k, min_gallop;
    ZvObject **dest, **basea, **baseb;
    int result = -1;

    if (merge_getmem(ms, nb) < 0) return -1;
    dest = pb + nb - 1;
    memcpy(ms->a, pb, (size_t)nb * sizeof(ZvObject*));
    basea = pa;
    baseb = ms->a;
    pb = ms->a + nb - 1;
    pa += na - 1;

    *dest-- = *pa--;
    --na;
    if (na == 0) goto succeed;
    if (nb == 1) goto copy_a;

    min_gallop = ms->min_gallop;
    for (;;) {
        Zv_ssize_t acount = 0, bcount = 0;
        for (;;) {
            k = islt(*pb, *pa);
            if (k < 0) goto fail;
            if (k) {
                *dest-- = *pa--;
                ++acount;
                bcount = 0;
                --na;
                if (na == 0) goto succeed;
                if (acount >= min_gallop) break;
            } else {
                *dest-- = *pb--;
                ++bcount;
                acount = 0;
                --nb;
                if (nb == 1) goto copy_a;
                if (bcount >= min_gallop) break;
            }
        }
        ++min_gallop;
        do {
            min_gallop -= min_gallop > 1;
            ms->min_gallop = min_gallop;
            k = gallop_right(*pb, basea, na, na - 1);
            if (k < 0) goto fail;
            k = na - k;
            acount = k;
            if (k) {
                dest -= k;
                pa -= k;
                memmove(dest + 1, pa + 1, (size_t)k * sizeof(ZvObject*));
                na -= k;
                if (na == 0) goto succeed;
            }
            *dest-- = *pb--;
            --nb;
            if (nb == 1) goto copy_a;

            k = gallop_left(*pa, baseb, nb, nb - 1);
            if (k < 0) goto fail;
            k = nb - k;
            bcount = k;
            if (k) {
                dest -= k;
                pb -= k;
                memcpy(dest + 1, pb + 1, (size_t)k * sizeof(ZvObject*));
                nb -= k;
                if (nb == 1) goto copy_a;
                // nb == 0 only when the comparisons are inconsistent.
                if (nb == 0) goto succeed;
            }
            *dest-- = *pa--;
            --na;
            if (na == 0) goto succeed;
        } while (acount >= kMinGallop || bcount >= kMinGallop);
        ++min_gallop;
        ms->min_gallop = min_gallop;
    }
succeed:
    result = 0;
fail:
    if (nb) memcpy(dest - (nb - 1), baseb, (size_t)nb * sizeof(ZvObject*));
    return result;
copy_a:
    // One B item is left, smaller than every remaining A item: A moves up as a block.
    dest -= na;
    pa -= na;
    memmove(dest + 1, pa + 1, (size_t)na * sizeof(ZvObject*));
    *dest = *pb;
    return 0;
}

// Merges pending runs i and i + 1.
int merge_at(MergeState* ms, int i) {
    ZvObject** pa = ms->pending[i].base;
    Zv_ssize_t na = ms->pending[i].len;
    ZvObject** pb = ms->pending[i + 1].base;
    Zv_ssize_t nb = ms->pending[i + 1].len;

    ms->pending[i].len = na + nb;
    if (i == ms->n - 3) ms->pending[i + 1] = ms->pending[i + 2];
    --ms->n;

    // The items of A before B's first item, and those of B after A's last, are in place.
    Zv_ssize_t k = gallop_right(*pb, pa, na, 0);
    if (k < 0) return -1;
    pa += k;
    na -= k;
    if (na == 0) return 0;
    nb = gallop_left(pa[na - 1], pb, nb, nb - 1);
    if (nb <= 0) return (int)nb;
    return na <= nb ? merge_lo(ms, pa, na, pb, nb) : merge_hi(ms, pa, na, pb, nb);
}

// Restores, for the top three runs A, B, C: A.len > B.len + C.len and B.len > C.len.
int merge_collapse(MergeState* ms) {
    SortRun* p = ms->pending;
    while (ms->n > 1) {
        int n = ms->n - 2;
        if (n > 0 && p[n - 1].len <= p[n].len + p[n + 1].len) {
            if (p[n - 1].len < p[n + 1].len) --n;
            if (merge_at(ms, n) < 0) return -1;
        } else if (p[n].len <= p[n + 1].len) {
            if (merge_at(ms, n) < 0) return -1;
        } else {
            break;
        }
    }
    return 0;
}

int merge_force_collapse(MergeState* ms) {
    SortRun* p = ms->pending;
    while (ms->n > 1) {
        int n = ms->n - 2;
        if (n > 0 && p[n - 1].len < p[n + 1].len) --n;
        if (merge_at(ms, n) < 0) return -1;
    }
    return 0;
}

}  // namespace

extern "C" {

ZvTypeInstance ZvSortWrapper_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "sortwrapper",
    .tp_basicsize = sizeof(ZvSortWrapperInstance),
    .tp_destroy = sortwrapper_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_doc = "Object wrapper with a custom sort key.",
    .tp_richcompare = sortwrapper_richcompare,
};

int ZvList_Sort(ZvObject* o) {
    if (o == nullptr || !ZvList_Check(o)) {
        ZV_BAD_INTERNAL_CALL();
        return -1;
    }
    ZvObject* r = zv::list_sort(o, nullptr, nullptr);
    if (r == nullptr) return -1;
    Zv_DECREF(r);
    return 0;
}

}  // extern "C"

namespace zv {

Zv_ssize_t merge_compute_minrun(Zv_ssize_t n) {
    Zv_ssize_t r = 0;  // becomes 1 if any bit shifted off is set
    while (n >= 64) {
        r |= n & 1;
        n >>= 1;
    }
    return n + r;
}

ZvObject* build_sortwrapper(ZvObject* key, ZvObject* value) {
    ZvObject* o = _ZvObject_New(&ZvSortWrapper_Type);
    if (o == nullptr) return nullptr;
    auto* w = reinterpret_cast<ZvSortWrapperInstance*>(o);
    w->key = key;
    w->value = value;
    return o;
}

ZvObject* sortwrapper_getvalue(ZvObject* w) {
    if (!is_sortwrapper(w)) {
        ZvErr_SetString(ZvExc_TypeError, "expected a sortwrapperobject");
        return nullptr;
    }
    ZvObject* value = reinterpret_cast<ZvSortWrapperInstance*>(w)->value;
    Zv_INCREF(value);
    return value;
}

ZvObject* list_sort_items(ZvObject* self, ZvObject* keyfunc, int reverse) {
    auto* list = reinterpret_cast<ZvListInstance*>(self);
    MergeState ms;
    merge_init(&ms);
    ZvObject* result = nullptr;
    ZvObject** final_items;
    Zv_ssize_t i, nremaining, minrun;
    ZvObject** lo;

    // Detach the array: code run by comparisons sees an empty list, and any store into
    // the list gives it an allocation again, which is how a change is detected.
    Zv_ssize_t saved_size = Zv_SIZE(list);
    ZvObject** saved_items = list->items;
    Zv_ssize_t saved_allocated = list->allocated;
    Zv_SIZE(list) = 0;
    list->items = nullptr;
    list->allocated = -1;
    const Zv_ssize_t n = saved_size;

    if (keyfunc != nullptr) {
        for (i = 0; i < n; i++) {
            ZvObject* key = ZvObject_CallFunctionObjArgs(keyfunc, saved_items[i], nullptr);
            ZvObject* wrapper = key ? build_sortwrapper(key, saved_items[i]) : nullptr;
            if (wrapper == nullptr) {
                Zv_XDECREF(key);
                while (--i >= 0) unwrap(&saved_items[i]);
                goto restore;
            }
            saved_items[i] = wrapper;
        }
    }

    // Descending order: reversing before and after an ascending sort keeps equal items
    // in their input order.
    if (reverse && n > 1) reverse_slice(saved_items, saved_items + n);

    nremaining = n;
    if (nremaining < 2) goto succeed;
    minrun = merge_compute_minrun(nremaining);
    lo = saved_items;
    do {
        int descending;
        Zv_ssize_t run = count_run(lo, lo + nremaining, &descending);
        if (run < 0) goto fail;
        if (descending) reverse_slice(lo, lo + run);
        if (run < minrun) {
            Zv_ssize_t force = nremaining <= minrun ? nremaining : minrun;
            if (binarysort(lo, lo + force, lo + run) < 0) goto fail;
            run = force;
        }
        ms.pending[ms.n].base = lo;
        ms.pending[ms.n].len = run;
        ++ms.n;
        if (merge_collapse(&ms) < 0) goto fail;
        lo += run;
        nremaining -= run;
    } while (nremaining);
    if (merge_force_collapse(&ms) < 0) goto fail;

succeed:
    result = Zv_None;
    Zv_INCREF(result);
fail:
    if (keyfunc != nullptr)
        for (i = 0; i < n; i++) unwrap(&saved_items[i]);
    if (list->allocated != -1 && result != nullptr) {
        Zv_DECREF(result);
        result = nullptr;
        ZvErr_SetString(ZvExc_ValueError, "list modified during sort");
    }
    if (reverse && n > 1) reverse_slice(saved_items, saved_items + n);
    merge_freemem(&ms);

restore:
    // Whatever was stored into the list meanwhile is dropped.
    final_items = list->items;
    i = Zv_SIZE(list);
    Zv_SIZE(list) = saved_size;
    list->items = saved_items;
    list->allocated = saved_allocated;
    if (final_items != nullptr) {
        while (--i >= 0) Zv_XDECREF(final_items[i]);
        ZvObject_Free(final_items);
    }
    return result;
}

ZvObject* list_sort(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    ZvObject* keyfunc = nullptr;
    int reverse = 0;
    if (args != nullptr) {
        static const char* kwlist[] = {"key", "reverse", nullptr};
        if (!ZvArg_ParseTupleAndKeywords(args, kwds, "|Oi:sort", const_cast<char**>(kwlist), &keyfunc,
                                         &reverse))
            return nullptr;
        if (ZvTuple_GET_SIZE(args) > 0) {
            ZvErr_SetString(ZvExc_TypeError, "must use keyword argument for key function");
            return nullptr;
        }
    }
    if (keyfunc == Zv_None) keyfunc = nullptr;
    return list_sort_items(self, keyfunc, reverse);
}

}  // namespace zv
