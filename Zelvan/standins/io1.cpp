// Temporary stand-ins for what the stream classes need from areas that have not landed:
// the text wrapper type, a writable
// memoryview over a caller's region, and class creation for UnsupportedOperation. Each
// real (strong) definition replaces its weak stand-in at link time.
#include <cstring>

#include "standins/io1.hpp"
#include "zv_io.h"

#define ZV_WEAK __attribute__((weak))

using zv::Ref;

namespace {

// ---- A view over a region, standing in for memoryview ----------------------------------

struct RegionView {
    ZvObject ob_base;
    char* data;          // NULL once released
    Zv_ssize_t length;
    int readonly;
    Zv_ssize_t exports;
};

RegionView* as_view(ZvObject* o) { return reinterpret_cast<RegionView*>(o); }

bool view_released(RegionView* v) {
    if (v->data) return false;
    ZvErr_SetString(ZvExc_ValueError, "operation forbidden on released memoryview object");
    return true;
}

int view_getbuffer(ZvObject* self, ZvBufferView* view, int flags) {
    RegionView* v = as_view(self);
    if (view_released(v)) return -1;
    if (ZvBuffer_FillInfo(view, self, v->data, v->length, v->readonly, flags) < 0) return -1;
    v->exports++;
    return 0;
}

void view_releasebuffer(ZvObject* self, ZvBufferView*) { as_view(self)->exports--; }

Zv_ssize_t view_length(ZvObject* self) {
    RegionView* v = as_view(self);
    if (view_released(v)) return -1;
    return v->length;
}

ZvObject* view_subscript(ZvObject* self, ZvObject* key) {
    RegionView* v = as_view(self);
    if (view_released(v)) return nullptr;
    if (ZvIndex_Check(key)) {
        Zv_ssize_t i = ZvNumber_AsSsize_t(key, ZvExc_IndexError);
        if (i == -1 && ZvErr_Occurred()) return nullptr;
        if (i < 0) i += v->length;
        if (i < 0 || i >= v->length) {
            ZvErr_SetString(ZvExc_IndexError, "index out of bounds");
            return nullptr;
        }
        return ZvLong_FromLong(static_cast<unsigned char>(v->data[i]));
    }
    if (ZvSlice_Check(key)) {
        Zv_ssize_t start, stop, step, count;
        if (ZvSlice_GetIndicesEx(key, v->length, &start, &stop, &step, &count) < 0) return nullptr;
        if (step != 1) {
            ZvErr_SetString(ZvExc_NotImplementedError, "noncontiguous slices");
            return nullptr;
        }
        return ZvBytes_FromStringAndSize(v->data + start, count);
    }
    ZvErr_SetString(ZvExc_TypeError, "memoryview: invalid slice key");
    return nullptr;
}

int view_ass_subscript(ZvObject* self, ZvObject* key, ZvObject* value) {
    RegionView* v = as_view(self);
    if (view_released(v)) return -1;
    if (v->readonly) {
        ZvErr_SetString(ZvExc_TypeError, "cannot modify read-only memory");
        return -1;
    }
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "cannot delete memory");
        return -1;
    }
    Zv_ssize_t start, stop, step, count;
    if (ZvIndex_Check(key)) {
        Zv_ssize_t i = ZvNumber_AsSsize_t(key, ZvExc_IndexError);
        if (i == -1 && ZvErr_Occurred()) return -1;
        if (i < 0) i += v->length;
        if (i < 0 || i >= v->length) {
            ZvErr_SetString(ZvExc_IndexError, "index out of bounds");
            return -1;
        }
        start = i;
        count = 1;
    } else if (ZvSlice_Check(key)) {
        if (ZvSlice_GetIndicesEx(key, v->length, &start, &stop, &step, &count) < 0) return -1;
        if (step != 1) {
            ZvErr_SetString(ZvExc_NotImplementedError, "noncontiguous slices");
            return -1;
        }
    } else {
        ZvErr_SetString(ZvExc_TypeError, "memoryview: invalid slice key");
        return -1;
    }
    if (count == 1 && ZvIndex_Check(value)) {
        long b = ZvLong_AsLong(value);
        if (b == -1 && ZvErr_Occurred()) return -1;
        v->data[start] = static_cast<char>(b);
        return 0;
    }
    ZvBufferView src;
    if (ZvObject_GetBuffer(value, &src, ZV_BUF_SIMPLE) < 0) return -1;
    if (src.length != count) {
        ZvBuffer_Release(&src);
        ZvErr_SetString(ZvExc_ValueError, "cannot modify size of memoryview object");
        return -1;
    }
    std::memmove(v->data + start, src.data, static_cast<size_t>(count));
    ZvBuffer_Release(&src);
    return 0;
}

ZvObject* view_release(ZvObject* self, ZvObject*) {
    as_view(self)->data = nullptr;
    Zv_RETURN_NONE;
}

ZvObject* view_tobytes(ZvObject* self, ZvObject*) {
    RegionView* v = as_view(self);
    if (view_released(v)) return nullptr;
    return ZvBytes_FromStringAndSize(v->data, v->length);
}

void view_destroy(ZvObject* self) { ZvObject_Free(self); }

ZvMethodEntry view_methods[] = {
    {"release", view_release, METH_NO_ARGS, nullptr},
    {"tobytes", view_tobytes, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

ZvBufferSlots view_buffer = {view_getbuffer, view_releasebuffer};
ZvMappingSlots view_mapping = {view_length, view_subscript, view_ass_subscript};
ZvSequenceSlots view_sequence = {.sq_len = view_length};

ZvTypeInstance region_view_type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "memoryview",
    .tp_basicsize = sizeof(RegionView),
    .tp_destroy = view_destroy,
    .tp_sequence_slots = &view_sequence,
    .tp_mapping_slots = &view_mapping,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_buffer_slots = &view_buffer,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_method_entries = view_methods,
};

// UnsupportedOperation until classes can be made: a static class over both bases.
ZvTypeInstance unsupported_operation_standin = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "UnsupportedOperation",
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
};

}  // namespace

bool _ZvIO_ClassCreationReady() { return ZvType_Type.tp_new != nullptr; }

Ref _ZvIO_StandinUnsupportedOperation() {
    ZvTypeInstance* t = &unsupported_operation_standin;
    if (!ZvType_HasFeature(t, ZV_TYPE_READY)) {
        t->tp_base = reinterpret_cast<ZvTypeInstance*>(ZvExc_IOError);
        t->tp_bases = ZvTuple_Pack(2, ZvExc_ValueError, ZvExc_IOError);
        if (!t->tp_bases || ZvType_Ready(t) < 0) return {};
    }
    return Ref::borrow(reinterpret_cast<ZvObject*>(t));
}

extern "C" {

// A region view; the caller keeps view->data valid until it calls release().
ZV_WEAK ZvObject* ZvMemoryView_FromBuffer(ZvBufferView* view) {
    if (!ZvType_HasFeature(&region_view_type, ZV_TYPE_READY) && ZvType_Ready(&region_view_type) < 0)
        return nullptr;
    auto* v = reinterpret_cast<RegionView*>(ZvObject_Malloc(sizeof(RegionView)));
    if (!v) return ZvErr_NoMemory();
    ZvObject_Init(reinterpret_cast<ZvObject*>(v), &region_view_type);
    v->data = static_cast<char*>(view->data);
    v->length = view->length;
    v->readonly = view->readonly;
    v->exports = 0;
    return reinterpret_cast<ZvObject*>(v);
}


}  // extern "C"
