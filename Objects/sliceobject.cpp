// Slices and the normalisation of an extended slice against a sequence length.
#include "zelvan.h"
#include "container_common.hpp"

namespace {

ZvSliceInstance* as_slice(ZvObject* o) { return reinterpret_cast<ZvSliceInstance*>(o); }

void slice_dealloc(ZvObject* o) {
    Zv_DECREF(as_slice(o)->step);
    Zv_DECREF(as_slice(o)->start);
    Zv_DECREF(as_slice(o)->stop);
    ZvObject_Free(o);
}

}  // namespace

extern "C" {

ZvTypeInstance ZvSlice_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "slice",
    .tp_basicsize = sizeof(ZvSliceInstance),
    .tp_destroy = slice_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION,
};

ZvObject* ZvSlice_New(ZvObject* start, ZvObject* stop, ZvObject* step) {
    ZvSliceInstance* obj = reinterpret_cast<ZvSliceInstance*>(_ZvObject_New(&ZvSlice_Type));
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
    if (*start >= length) return -1;
    if (*step == 0) return -1;
    return 0;
}

}  // extern "C"

namespace {

// A bound: None takes the default; otherwise negative counts from the end, and the
// result is clipped into the range the step can walk.
int normalise_bound(ZvObject* v, Zv_ssize_t length, Zv_ssize_t step, Zv_ssize_t dflt,
                    Zv_ssize_t* out) {
    if (v == Zv_None) {
        *out = dflt;
        return 0;
    }
    Zv_ssize_t x;
    if (!_ZvEval_SliceIndex(v, &x)) return -1;
    if (x < 0) {
        x += length;
        if (x < 0) x = step < 0 ? -1 : 0;
    }
    if (x >= length) x = step < 0 ? length - 1 : length;
    *out = x;
    return 0;
}

}  // namespace

extern "C" int ZvSlice_GetIndicesEx(ZvObject* o, Zv_ssize_t length, Zv_ssize_t* start,
                                    Zv_ssize_t* stop, Zv_ssize_t* step, Zv_ssize_t* slicelength) {
    ZvSliceInstance* r = as_slice(o);
    if (r->step == Zv_None) {
        *step = 1;
    } else {
        if (!_ZvEval_SliceIndex(r->step, step)) return -1;
        if (*step == 0) {
            ZvErr_SetString(ZvExc_ValueError, "slice step cannot be zero");
            return -1;
        }
    }
    if (normalise_bound(r->start, length, *step, *step < 0 ? length - 1 : 0, start) < 0) return -1;
    if (normalise_bound(r->stop, length, *step, *step < 0 ? -1 : length, stop) < 0) return -1;
    if ((*step < 0 && *stop >= *start) || (*step > 0 && *start >= *stop))
        *slicelength = 0;
    else if (*step < 0)
        *slicelength = (*stop - *start + 1) / (*step) + 1;
    else
        *slicelength = (*stop - *start - 1) / (*step) + 1;
    return 0;
}
