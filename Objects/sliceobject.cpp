// Slices and the normalisation of an extended slice against a sequence length.
#include <cstddef>
#include <vector>

#include "zelvan.h"
#include "container_common.hpp"
#include "longobject.hpp"
#include "ref.hpp"
#include "sliceobject.hpp"

namespace {

// Builds slice objects, releases them, and turns their bounds into indices that fit a sequence of
// a given length. ZvSlice_New stores three owned references, with None for a bound that was left
// out, and slice_dealloc gives them back, keeping one freed block for the next slice outside test
// builds. Indices are worked out in two steps: _ZvSlice_Unpack converts the bounds without knowing
// the length, then _ZvSlice_AdjustIndices clips them and counts the items. ZvSlice_GetIndicesEx
// joins the two behind a shortcut for small ints and None. The spare block, the release depth and
// the parked list are shared state without a lock here.
ZvSliceInstance* as_slice(ZvObject* o) { return reinterpret_cast<ZvSliceInstance*>(o); }

// One freed slice kept for the next ZvSlice_New: a subscript with a slice makes one and
// drops it at once. Test builds keep none, so that allocation counting sees each one.
#ifndef ZV_TESTING
constinit ZvObject* spare_slice = nullptr;
#endif

// Slices are not collected, so the trashcan cannot park them: a slice released too deep
// inside other slice releases waits here, and the outermost release destroys the parked
// ones, last parked first, one after another: a parked slice released by that loop parks
// what lies too deep below it for the same loop, so the stack stays bounded however long
// the chain is.
int slice_release_depth = 0;
// Set while the loop below runs. Each parked slice is released at depth 0, so without this flag
// slice_dealloc would start a second loop inside the first, and the stack would grow again.
bool releasing_parked = false;
std::vector<ZvObject*> slices_released_later;

void slice_dealloc(ZvObject* o);

[[gnu::noinline]] void park_slice(ZvObject* o) { slices_released_later.push_back(o); }

[[gnu::noinline]] void release_parked_slices() {
    releasing_parked = true;
    while (!slices_released_later.empty()) {
        // The entry is taken off the list before its release, because slice_dealloc may push
        // further slices onto the same vector.
        ZvObject* next = slices_released_later.back();
        slices_released_later.pop_back();
        slice_dealloc(next);
    }
    releasing_parked = false;
}

// A slice below the limit drops its three fields, which may re-enter this function when a field is
// itself a slice, and then gives up its own memory. At the limit it is parked untouched, still
// holding its fields.
void slice_dealloc(ZvObject* o) {
    if (slice_release_depth >= ZV_TRASHCAN_LIMIT) [[unlikely]] {
        park_slice(o);
        return;
    }
    ++slice_release_depth;
    Zv_DECREF(as_slice(o)->step);
    Zv_DECREF(as_slice(o)->start);
    Zv_DECREF(as_slice(o)->stop);
    // The depth covers only the field releases, the part that can recurse. Back at 0, the
    // outermost call knows that no slice release is active above it.
    --slice_release_depth;
#ifndef ZV_TESTING
    // Tested after the fields are gone, since a nested slice may have filled the spare in the
    // meantime. The kept block still has its old field pointers, which ZvSlice_New overwrites
    // before anyone reads them.
    if (spare_slice == nullptr) {
        spare_slice = o;
    } else {
        ZvObject_Free(o);
    }
#else
    ZvObject_Free(o);
#endif
    if (slice_release_depth == 0 && !slices_released_later.empty() && !releasing_parked) [[unlikely]]
        release_parked_slices();
}

}  // namespace

extern "C" {

// The arguments stay the caller's: the slice takes a reference of its own to each. A null argument
// is stored as None, so the fields are never null and the readers below compare with Zv_None only.
ZvObject* ZvSlice_New(ZvObject* start, ZvObject* stop, ZvObject* step) {
#ifndef ZV_TESTING
    ZvObject* mem = spare_slice;
    // Emptied at once, so that one block cannot be handed out twice.
    spare_slice = nullptr;
    ZvSliceInstance* obj;
    if (mem != nullptr) {
        mem->type = &ZvSlice_Type;
        // The block's count had dropped to 0 when it was released, so it has to be started again
        // as a live object.
        _Zv_NewReference(mem);
        obj = reinterpret_cast<ZvSliceInstance*>(mem);
    } else {
        obj = reinterpret_cast<ZvSliceInstance*>(_ZvObject_New(&ZvSlice_Type));
    }
#else
    ZvSliceInstance* obj = reinterpret_cast<ZvSliceInstance*>(_ZvObject_New(&ZvSlice_Type));
#endif
    if (obj == nullptr) return nullptr;
    if (step == nullptr) step = Zv_None;
    if (start == nullptr) start = Zv_None;
    if (stop == nullptr) stop = Zv_None;
    Zv_INCREF(step);
    Zv_INCREF(start);
    Zv_INCREF(stop);
    obj->step = step;
    obj->start = start;
    obj->stop = stop;
    return reinterpret_cast<ZvObject*>(obj);
}

// The new slice holds its own references to both ints, so the local ones are dropped whether or
// not ZvSlice_New succeeded.
ZvObject* _ZvSlice_FromIndices(Zv_ssize_t istart, Zv_ssize_t istop) {
    ZvObject* start = ZvLong_FromSsize_t(istart);
    if (start == nullptr) return nullptr;
    ZvObject* end = ZvLong_FromSsize_t(istop);
    if (end == nullptr) {
        Zv_DECREF(start);
        return nullptr;
    }
    ZvObject* slice = ZvSlice_New(start, end, nullptr);
    Zv_DECREF(start);
    Zv_DECREF(end);
    return slice;
}

// The strict variant: bounds must be ints or None, and indices past the end are refused instead of
// clipped. For length 5, a start of -2 becomes 3, while a stop of 7 gives -1. The outputs may
// already be written when -1 comes back, and the range and type checks set no exception.
int ZvSlice_GetIndices(ZvObject* o, Zv_ssize_t length, Zv_ssize_t* start, Zv_ssize_t* stop,
                       Zv_ssize_t* step) {
    ZvSliceInstance* r = as_slice(o);
    if (r->step == Zv_None) {
        *step = 1;
    } else {
        if (!ZvType_FastSubclass(Zv_TYPE(r->step), ZV_TYPE_INT_SUBCLASS)) return -1;
        *step = ZvLong_AsSsize_t(r->step);
    }
    if (r->start == Zv_None) {
        *start = *step < 0 ? length - 1 : 0;
    } else {
        if (!ZvType_FastSubclass(Zv_TYPE(r->start), ZV_TYPE_INT_SUBCLASS)) return -1;
        *start = ZvLong_AsSsize_t(r->start);
        if (*start < 0) *start += length;
    }
    if (r->stop == Zv_None) {
        *stop = *step < 0 ? -1 : length;
    } else {
        if (!ZvType_FastSubclass(Zv_TYPE(r->stop), ZV_TYPE_INT_SUBCLASS)) return -1;
        *stop = ZvLong_AsSsize_t(r->stop);
        if (*stop < 0) *stop += length;
    }
    if (*stop > length) return -1;
    // A start equal to the length is refused although such a stop is allowed, so a default slice
    // of an empty sequence gives -1 here: 0 >= 0.
    if (*start >= length) return -1;
    if (*step == 0) return -1;
    return 0;
}

}  // extern "C"

namespace {

// _ZvEval_SliceIndex with a one-digit exact int read in place.
inline int slice_index(ZvObject* v, Zv_ssize_t* out) {
    if (zv::is_one_digit_int(v)) {
        *out = zv::medium_value(zv::as_long(v));
        // 1 means success and 0 failure, the reverse of the status codes of the functions below.
        return 1;
    }
    return _ZvEval_SliceIndex(v, out);
}

}  // namespace

// The step is converted first because its sign picks the defaults for the other two. No length is
// needed, so a caller can read the size after the conversions, which may run code that resizes the
// sequence.
extern "C" int _ZvSlice_Unpack(ZvObject* o, Zv_ssize_t* start, Zv_ssize_t* stop, Zv_ssize_t* step) {
    ZvSliceInstance* r = as_slice(o);
    if (r->step == Zv_None) {
        *step = 1;
    } else {
        if (!slice_index(r->step, step)) return -1;
        if (*step == 0) {
            ZvErr_SetString(ZvExc_ValueError, "slice step cannot be zero");
            return -1;
        }
        // The conversion clamps to the range; the callers negate a negative step.
        if (*step < -ZV_SSIZE_T_MAX) *step = -ZV_SSIZE_T_MAX;
    }
    // The extremes stand for "from the end" until the length is known. slice(None, None, -1) gives
    // the largest start and the smallest stop; with length 5 these become 4 and -1, which makes 5
    // items.
    if (r->start == Zv_None) *start = *step < 0 ? ZV_SSIZE_T_MAX : 0;
    else if (!slice_index(r->start, start)) return -1;
    if (r->stop == Zv_None) *stop = *step < 0 ? ZV_SSIZE_T_MIN : ZV_SSIZE_T_MAX;
    else if (!slice_index(r->stop, stop)) return -1;
    return 0;
}

extern "C" Zv_ssize_t _ZvSlice_AdjustIndices(Zv_ssize_t length, Zv_ssize_t* start, Zv_ssize_t* stop,
                                             Zv_ssize_t step) {
    // Negative counts from the end; the result is clipped into the range the step can
    // walk. The extremes that stand for None land on the ends.
    for (Zv_ssize_t* x : {start, stop}) {
        if (*x < 0) {
            *x += length;
            if (*x < 0) *x = step < 0 ? -1 : 0;
        } else if (*x >= length) {
            *x = step < 0 ? length - 1 : length;
        }
    }
    // Nothing lies between the bounds in the direction of the step. Returning here lets the
    // divisions below assume at least one item.
    if ((step < 0 && *stop >= *start) || (step > 0 && *start >= *stop)) return 0;
    if (step == 1) return *stop - *start;
    if (step == -1) return *start - *stop;
    // From 8 down to 2 by -3: (2 - 8 + 1) / -3 + 1 = 2, the items 8 and 5. Upwards, 1 to 8 by 3
    // gives (8 - 1 - 1) / 3 + 1 = 3, the items 1, 4 and 7.
    if (step < 0) return (*stop - *start + 1) / step + 1;
    return (*stop - *start - 1) / step + 1;
}

extern "C" int ZvSlice_GetIndicesEx(ZvObject* o, Zv_ssize_t length, Zv_ssize_t* start,
                                    Zv_ssize_t* stop, Zv_ssize_t* step, Zv_ssize_t* slicelength) {
    ZvSliceInstance* r = as_slice(o);
    // A refusal leaves the outputs unset and no error behind, so the general path can start afresh
    // and also reports a zero step.
    if (zv::simple_slice_indices(r->start, r->stop, r->step, length, start, stop, step, slicelength))
        return 0;
    if (_ZvSlice_Unpack(o, start, stop, step) < 0) return -1;
    *slicelength = _ZvSlice_AdjustIndices(length, start, stop, *step);
    return 0;
}

namespace {

using zv::Ref;

ZvObject* slice_new(ZvTypeInstance*, ZvObject* args, ZvObject* kwargs) {
    if (!_ZvArg_NoKeywords("slice()", kwargs)) return nullptr;
    ZvObject *start = nullptr, *stop = nullptr, *step = nullptr;
    if (!ZvArg_UnpackTuple(args, "slice", 1, 3, &start, &stop, &step)) return nullptr;
    // slice(stop) alone.
    if (!stop) {
        // Only an omitted stop is null. slice(5) thus runs from None to 5, while slice(5, None)
        // keeps 5 as its start.
        stop = start;
        start = nullptr;
    }
    return ZvSlice_New(start, stop, step);
}

ZvObject* slice_repr(ZvObject* o) {
    ZvSliceInstance* r = as_slice(o);
    return ZvUnicodeUCS2_FromFormat("slice(%R, %R, %R)", r->start, r->stop, r->step);
}

Zv_hash_t slice_hash(ZvObject*) {
    ZvErr_SetString(ZvExc_TypeError, "unhashable type");
    return -1;
}

// Orders slices as the tuples (start, stop, step), so the first differing field decides. An
// operand that is not a slice yields NotImplemented.
ZvObject* slice_richcompare(ZvObject* v, ZvObject* w, int op) {
    if (!ZvSlice_Check(v) || !ZvSlice_Check(w)) Zv_RETURN_NOTIMPLEMENTED;
    // The same object is equal to itself without its fields being compared.
    if (v == w) {
        bool r = op == ZV_CMP_LESS_EQUAL || op == ZV_CMP_EQUAL || op == ZV_CMP_GREATER_EQUAL;
        return ZvBool_FromLong(r);
    }
    ZvObject* t1 = ZvTuple_New(3);
    if (!t1) return nullptr;
    ZvObject* t2 = ZvTuple_New(3);
    if (!t2) {
        Zv_DECREF(t1);
        return nullptr;
    }
    // The tuples borrow the values and are emptied again before they go.
    ZvSliceInstance *a = as_slice(v), *b = as_slice(w);
    ZvTuple_SET_ITEM(t1, 0, a->start);
    ZvTuple_SET_ITEM(t1, 1, a->stop);
    ZvTuple_SET_ITEM(t1, 2, a->step);
    ZvTuple_SET_ITEM(t2, 0, b->start);
    ZvTuple_SET_ITEM(t2, 1, b->stop);
    ZvTuple_SET_ITEM(t2, 2, b->step);
    ZvObject* res = ZvObject_RichCompare(t1, t2, op);
    // Done even when the comparison failed: a tuple released with its items in place would drop
    // references that belong to the slices.
    for (Zv_ssize_t i = 0; i < 3; i++) {
        ZvTuple_SET_ITEM(t1, i, nullptr);
        ZvTuple_SET_ITEM(t2, i, nullptr);
    }
    Zv_DECREF(t1);
    Zv_DECREF(t2);
    return res;
}

ZvObject* slice_indices(ZvObject* self, ZvObject* len) {
    Zv_ssize_t ilen = ZvNumber_AsSsize_t(len, ZvExc_OverflowError);
    // -1 is also a possible converted value, so only a pending exception marks a failure.
    if (ilen == -1 && ZvErr_Occurred()) return nullptr;
    Zv_ssize_t start, stop, step, slicelength;
    if (ZvSlice_GetIndicesEx(self, ilen, &start, &stop, &step, &slicelength) < 0) return nullptr;
    // Each Ref owns its int, so if one creation fails the others are still released on return.
    Ref a = Ref::steal(ZvLong_FromSsize_t(start)), b = Ref::steal(ZvLong_FromSsize_t(stop)),
        c = Ref::steal(ZvLong_FromSsize_t(step));
    if (!a || !b || !c) return nullptr;
    return ZvTuple_Pack(3, a.get(), b.get(), c.get());
}

// Gives the type and its three arguments; calling the type with them builds an equal slice.
ZvObject* slice_reduce(ZvObject* self, ZvObject*) {
    ZvSliceInstance* r = as_slice(self);
    return Zv_BuildValue("O(OOO)", Zv_TYPE(self), r->start, r->stop, r->step);
}

ZvMethodEntry slice_methods[] = {
    {"indices", slice_indices, METH_ONE_ARG,
     "S.indices(len) -> (start, stop, stride)\n\nAssuming a sequence of length len, calculate the start and "
     "stop\nindices, and the stride length of the extended slice described by\nS. Out of bounds indices are "
     "clipped in a manner consistent with the\nhandling of normal slices."},
    {"__reduce__", slice_reduce, METH_NO_ARGS, "Return state information for pickling."},
    {nullptr, nullptr, 0, nullptr},
};

ZvMemberEntry slice_members[] = {
    {"start", ZV_MEMBER_OBJECT, offsetof(ZvSliceInstance, start), ZV_MEMBER_READONLY, nullptr},
    {"stop", ZV_MEMBER_OBJECT, offsetof(ZvSliceInstance, stop), ZV_MEMBER_READONLY, nullptr},
    {"step", ZV_MEMBER_OBJECT, offsetof(ZvSliceInstance, step), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

ZvObject* ellipsis_repr(ZvObject*) { return ZvUnicodeUCS2_FromString("Ellipsis"); }

}  // namespace

extern "C" {

// Slices made by calling the type go through slice_new to ZvSlice_New, so they share the spare
// block with those made from C++.
ZvTypeInstance ZvSlice_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "slice",
    .tp_basicsize = sizeof(ZvSliceInstance),
    .tp_destroy = slice_dealloc,
    .tp_repr = slice_repr,
    .tp_hash = slice_hash,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_doc = "slice([start,] stop[, step])\n\nCreate a slice object.  This is used for extended slicing "
              "(e.g. a[0:10:2]).",
    .tp_richcompare = slice_richcompare,
    .tp_method_entries = slice_methods,
    .tp_member_entries = slice_members,
    .tp_new = slice_new,
};

ZvTypeInstance ZvEllipsis_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "ellipsis",
    .tp_basicsize = 0,
    .tp_repr = ellipsis_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION,
};

// The Ellipsis object itself, in static storage rather than allocated.
ZvObject _Zv_EllipsisObject = ZV_OBJECT_HEAD_INIT(&ZvEllipsis_Type);

}  // extern "C"
