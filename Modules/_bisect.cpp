// The _bisect module: insertion points in a sorted sequence by binary search, comparing
// with < alone, and insertion there.
#include "method_table.hpp"
#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

using zv::kw_fn;

// The first index in a[lo:hi] whose item is greater than x (Right), or not less than x.
// hi -1 stands for the sequence's length; any other hi is taken as given.
template <bool Right>
Zv_ssize_t internal_bisect(ZvObject* a, ZvObject* x, Zv_ssize_t lo, Zv_ssize_t hi) {
    // A negative lo is refused before any item is read, so mid below is never negative and -1 is
    // free to mean failure alone.
    if (lo < 0) {
        ZvErr_SetString(ZvExc_ValueError, "lo must be non-negative");
        return -1;
    }
    // Only -1 is replaced by the length. Any other hi not above lo, negative ones included, skips
    // the loop and returns lo unchanged.
    if (hi == -1) {
        hi = ZvSequence_Size(a);
        if (hi < 0) return -1;
    }
    // Each pass keeps the answer within lo..hi and shrinks that range, as mid is always below hi.
    // An empty range, as for an empty sequence, asks for no item and makes no comparison.
    while (lo < hi) {
        // lo and hi are non-negative: this is (lo + hi) / 2 without the overflow.
        Zv_ssize_t mid = lo + (hi - lo) / 2;
        // The reference is owned for this pass, so the item stays alive while the comparison runs,
        // which may call code of the item's own type.
        Ref item = Ref::steal(ZvSequence_GetItem(a, mid));
        if (!item) return -1;
        // The operands swap so that < is enough for both searches: Right asks whether x < item,
        // left whether item < x.
        int c = Right ? ZvObject_RichCompareBool(x, item.get(), ZV_CMP_LESS)
                      : ZvObject_RichCompareBool(item.get(), x, ZV_CMP_LESS);
        if (c < 0) return -1;
        // c is 1 or 0 here and Right converts to the same values. Right moves hi down when x <
        // item holds, left when item < x does not. For x = 3 in [1, 3, 3, 5], right goes (0,4),
        // (3,4), (3,3) and returns 3; left goes (0,4), (0,2), (0,1), (1,1) and returns 1.
        if (c == Right)
            hi = mid;
        else
            lo = mid + 1;
    }
    return lo;
}

Zv_ssize_t internal_bisect_right(ZvObject* a, ZvObject* x, Zv_ssize_t lo, Zv_ssize_t hi) {
    return internal_bisect<true>(a, x, lo, hi);
}

Zv_ssize_t internal_bisect_left(ZvObject* a, ZvObject* x, Zv_ssize_t lo, Zv_ssize_t hi) {
    return internal_bisect<false>(a, x, lo, hi);
}

using SearchFn = Zv_ssize_t (*)(ZvObject*, ZvObject*, Zv_ssize_t, Zv_ssize_t);

// Parses (a, x[, lo[, hi]]) under format and searches a for x: the index, or -1 with the
// error set.
Zv_ssize_t parse_and_search(ZvObject* args, ZvObject* kw, const char* format, SearchFn search, ZvObject** a,
                            ZvObject** x) {
    static char* kwlist[] = {const_cast<char*>("a"), const_cast<char*>("x"), const_cast<char*>("lo"),
                             const_cast<char*>("hi"), nullptr};
    // These values stay when the caller leaves the arguments out, so passing hi as -1 is the same
    // as omitting it.
    Zv_ssize_t lo = 0, hi = -1;
    // a and x receive borrowed references, kept alive by args and kw for the length of the call;
    // callers must not release them.
    if (!ZvArg_ParseTupleAndKeywords(args, kw, format, kwlist, a, x, &lo, &hi)) return -1;
    return search(*a, *x, lo, hi);
}

ZvObject* index_result(Zv_ssize_t index) { return index < 0 ? nullptr : ZvLong_FromSsize_t(index); }

// An exact list takes x directly; any other sequence through its insert method.
ZvObject* insert_at(ZvObject* a, Zv_ssize_t index, ZvObject* x) {
    // This test comes first because after a failed parse a and x may never have been set. The
    // error is already pending, so null just passes it on.
    if (index < 0) return nullptr;
    // The check is exact because a subclass of list may override insert, and its version must then
    // be called.
    if (ZvList_CheckExact(a)) {
        if (ZvList_Insert(a, index, x) < 0) return nullptr;
    } else {
        // The method's return value is not used; holding it in a Ref releases it and lets a null
        // be seen as failure.
        Ref r = Ref::steal(ZvObject_CallMethod(a, "insert", "nO", index, x));
        if (!r) return nullptr;
    }
    Zv_RETURN_NONE;
}

// The name after the colon in the format appears in argument errors, so a bad call through the
// alias bisect is reported as bisect_right.
ZvObject* bisect_right(ZvObject*, ZvObject* args, ZvObject* kw) {
    ZvObject *a, *x;
    return index_result(parse_and_search(args, kw, "OO|nn:bisect_right", internal_bisect_right, &a, &x));
}

ZvObject* bisect_left(ZvObject*, ZvObject* args, ZvObject* kw) {
    ZvObject *a, *x;
    return index_result(parse_and_search(args, kw, "OO|nn:bisect_left", internal_bisect_left, &a, &x));
}

// Searches to the right of equal items, so items inserted one after another with equal keys keep
// their order of arrival.
ZvObject* insort_right(ZvObject*, ZvObject* args, ZvObject* kw) {
    ZvObject *a, *x;
    Zv_ssize_t index = parse_and_search(args, kw, "OO|nn:insort_right", internal_bisect_right, &a, &x);
    return insert_at(a, index, x);
}

ZvObject* insort_left(ZvObject*, ZvObject* args, ZvObject* kw) {
    ZvObject *a, *x;
    Zv_ssize_t index = parse_and_search(args, kw, "OO|nn:insort_left", internal_bisect_left, &a, &x);
    return insert_at(a, index, x);
}


constexpr int kFlags = METH_POSITIONAL | METH_WITH_KEYWORDS;

// The all-null entry ends the table and must stay last. The aliases share their function pointers
// with the full names.
ZvMethodEntry bisect_functions[] = {
    {"bisect_right", kw_fn(bisect_right), kFlags,
     "bisect_right(a, x[, lo[, hi]]): where x goes in the sorted sequence a, after every item\n"
     "equal to it: the index i with no item of a[lo:i] greater than x and every item of a[i:hi]\n"
     "greater. lo defaults to 0, hi to len(a)."},
    {"bisect", kw_fn(bisect_right), kFlags, "Alias for bisect_right()."},
    {"insort_right", kw_fn(insort_right), kFlags,
     "insort_right(a, x[, lo[, hi]]): inserts x into the sorted sequence a at bisect_right(a, x,\n"
     "lo, hi), after every item equal to it."},
    {"insort", kw_fn(insort_right), kFlags, "Alias for insort_right()."},
    {"bisect_left", kw_fn(bisect_left), kFlags,
     "bisect_left(a, x[, lo[, hi]]): where x goes in the sorted sequence a, before every item\n"
     "equal to it: the index i with every item of a[lo:i] less than x and no item of a[i:hi]\n"
     "less. lo defaults to 0, hi to len(a)."},
    {"insort_left", kw_fn(insort_left), kFlags,
     "insort_left(a, x[, lo[, hi]]): inserts x into the sorted sequence a at bisect_left(a, x,\n"
     "lo, hi), before every item equal to it."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef bisect_module = {
    ZvModuleDefHead_INIT,
    "_bisect",
    "Binary search in sorted sequences: the bisect functions find where an item goes, the\n"
    "insort functions insert it there, so that a list stays sorted without sorting it\n"
    "again. Items are compared with < alone.",
    -1,
    bisect_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

// The importer looks this function up by its name, which must be the module's name after the
// prefix and needs C linkage to stay unmangled.
extern "C" ZV_API ZvObject* ZvInit__bisect(void) { return ZvModule_Create2(&bisect_module, 1013); }
