// The memoryview type: creation from a filled view, from an object and as a contiguous view
// or copy; the attributes, item and slice access and assignment, comparison, re-export,
// tobytes/tolist, and the collector hooks.
#include <cstring>

#include "ref.hpp"
#include "zelvan.h"

namespace {

// A memoryview wraps a buffer view that either holds an owner's export, describes a contiguous
// bytes copy through view.internal, or points at memory without an owner. The constructors fill a
// zeroed record through dup_buffer and only then hand it to the collector. Sub-views and
// re-exports ask the owner for a fresh hold, so that each can be released apart from the others.
// Deallocation, cycle clearing and early release all go through release_view, which needs base
// still in place because the write-back of a shadow copy reads it.
ZvMemoryViewInstance* as_mv(ZvObject* o) { return reinterpret_cast<ZvMemoryViewInstance*>(o); }
ZvObject* as_object(ZvMemoryViewInstance* m) { return reinterpret_cast<ZvObject*>(m); }

// What a contiguous copy owns besides its bytes: the arrays and format that describe the
// copy and, for a shadow copy, the record of the export it writes back into. It hangs off
// view.internal of a memoryview whose owner is null and whose base is set.
struct CopyInfo {
    ZvBufferView original;   // the held export (shadow copies), else zeroed
    // Set for shadow copies only; it tells release_view to write the bytes back and to release the
    // original.
    bool holds_original;
    // Points into this same allocation, behind the arrays, so freeing the record frees it too;
    // null if the source had no format.
    char* format;
    // Declared with one element but allocated longer; the strides start after max(ndim, 1) shape
    // entries.
    Zv_ssize_t arrays[1];    // shape then strides, ndim of each
};

// All three conditions count. A view made over a copy also has a base and no owner, and its null
// internal is what keeps it from freeing the copy's record.
bool is_copy(ZvMemoryViewInstance* m) { return !m->view.owner && m->base && m->view.internal; }

void dup_buffer(ZvBufferView* dest, const ZvBufferView* src) {
    *dest = *src;
    // In one dimension the arrays often lie in the source's own small table, and the source is
    // often a local variable. The plain struct copy would leave pointers into it, so the values
    // move into dest's table. With more dimensions the arrays stay shared and must outlive dest.
    if (src->ndim == 1) {
        if (src->shape) {
            dest->small_table[0] = src->shape[0];
            dest->shape = &dest->small_table[0];
        }
        if (src->strides) {
            dest->small_table[1] = src->strides[0];
            dest->strides = &dest->small_table[1];
        }
    }
}

// Ends every hold of the memoryview: the shadow write-back, the export, the copy's arrays.
void release_view(ZvMemoryViewInstance* m) {
    if (is_copy(m)) {
        auto* info = static_cast<CopyInfo*>(m->view.internal);
        if (info->holds_original) {
            // base is the pair (object, bytes) built for shadow copies. The write-back comes
            // before the release, while the object's export is still held. A failure is cleared,
            // as this function has no way to report it.
            if (ZvTuple_Check(m->base) && ZvTuple_GET_SIZE(m->base) == 2 &&
                ZvObject_CopyData(ZvTuple_GET_ITEM(m->base, 0), ZvTuple_GET_ITEM(m->base, 1)) < 0)
                ZvErr_Clear();
            ZvBuffer_Release(&info->original);
        }
        ZvMem_Free(info);
        // With internal null here, and owner null below, a second call finds nothing to do; clear
        // followed by dealloc relies on that.
        m->view.internal = nullptr;
    } else if (m->view.owner) {
        ZvBuffer_Release(&m->view);
    }
    m->view.owner = nullptr;
}

// The memoryview as an empty one-dimensional view that reaches no memory.
void make_empty(ZvMemoryViewInstance* m) {
    // With a length of 0 and a shape of {0}, item_pointer rejects any index and comparison skips
    // its memcmp, so the null pointer is not read.
    m->view.data = nullptr;
    m->view.length = 0;
    m->view.ndim = 1;
    m->view.small_table[0] = 0;
    m->view.small_table[1] = m->view.itemsize;
    m->view.shape = &m->view.small_table[0];
    m->view.strides = &m->view.small_table[1];
    m->view.suboffsets = nullptr;
    m->view.internal = nullptr;
}

// Entries in the first dimension, or -1 with an error set. A 0-dim view counts as one item; a view
// with dimensions but no shape cannot be measured.
Zv_ssize_t get_shape0(ZvBufferView* v) {
    if (v->shape) return v->shape[0];
    if (v->ndim == 0) return 1;
    ZvErr_SetString(ZvExc_TypeError, "exported buffer does not have any shape information associated to it");
    return -1;
}

ZvObject* int_tuple(int ndim, const Zv_ssize_t* values) {
    // A missing array is reported as None, whereas zero dimensions with an array give an empty
    // tuple.
    if (!values) Zv_RETURN_NONE;
    ZvObject* t = ZvTuple_New(ndim);
    if (!t) return nullptr;
    for (int i = 0; i < ndim; ++i) {
        ZvObject* v = ZvLong_FromSsize_t(values[i]);
        if (!v) {
            Zv_DECREF(t);
            return nullptr;
        }
        // The tuple takes over the reference, so v is not released here, and dropping the tuple on
        // a later failure drops the items already stored.
        ZvTuple_SET_ITEM(t, i, v);
    }
    return t;
}

// A view without a format counts as unsigned bytes, "B", as tolist also assumes.
ZvObject* get_format(ZvObject* self, void*) { return ZvUnicode_FromString(as_mv(self)->view.format ? as_mv(self)->view.format : "B"); }
ZvObject* get_itemsize(ZvObject* self, void*) { return ZvLong_FromSsize_t(as_mv(self)->view.itemsize); }
ZvObject* get_shape(ZvObject* self, void*) { return int_tuple(as_mv(self)->view.ndim, as_mv(self)->view.shape); }
ZvObject* get_strides(ZvObject* self, void*) { return int_tuple(as_mv(self)->view.ndim, as_mv(self)->view.strides); }
ZvObject* get_suboffsets(ZvObject* self, void*) {
    return int_tuple(as_mv(self)->view.ndim, as_mv(self)->view.suboffsets);
}
ZvObject* get_readonly(ZvObject* self, void*) { return ZvBool_FromLong(as_mv(self)->view.readonly); }
ZvObject* get_ndim(ZvObject* self, void*) { return ZvLong_FromLong(as_mv(self)->view.ndim); }

ZvGetSetEntry getsets[] = {
    {"format", get_format, nullptr, nullptr, nullptr},
    {"itemsize", get_itemsize, nullptr, nullptr, nullptr},
    {"shape", get_shape, nullptr, nullptr, nullptr},
    {"strides", get_strides, nullptr, nullptr, nullptr},
    {"suboffsets", get_suboffsets, nullptr, nullptr, nullptr},
    {"readonly", get_readonly, nullptr, nullptr, nullptr},
    {"ndim", get_ndim, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The copying is left to the bytes type, called with this view as its one argument; the null ends
// the argument list.
ZvObject* tobytes(ZvObject* self, ZvObject*) {
    return ZvObject_CallFunctionObjArgs(reinterpret_cast<ZvObject*>(&ZvBytes_Type), self, nullptr);
}

ZvObject* tolist(ZvObject* self, ZvObject*) {
    ZvBufferView* v = &as_mv(self)->view;
    // A null format passes as "B". The item size is tested as well, because the loop below reads
    // single bytes.
    if ((v->format && std::strcmp(v->format, "B") != 0) || v->itemsize != 1) {
        ZvErr_SetString(ZvExc_NotImplementedError, "tolist() only supports byte views");
        return nullptr;
    }
    if (v->ndim != 1) {
        ZvErr_SetString(ZvExc_NotImplementedError, "tolist() only supports one-dimensional objects");
        return nullptr;
    }
    Zv_ssize_t n = v->length;
    ZvObject* list = ZvList_New(n);
    if (!list) return nullptr;
    const auto* p = static_cast<const unsigned char*>(v->data);
    for (Zv_ssize_t i = 0; i < n; ++i) {
        // Reading through unsigned char gives 0..255; a plain char could make bytes from 128 up
        // negative.
        ZvObject* item = ZvLong_FromUnsignedLong(p[i]);
        if (!item) {
            Zv_DECREF(list);
            return nullptr;
        }
        ZvList_SET_ITEM(list, i, item);
    }
    return list;
}

ZvMethodEntry methods[] = {
    {"tobytes", tobytes, METH_NO_ARGS, nullptr},
    {"tolist", tolist, METH_NO_ARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// Returns null so that callers with an object result can raise and return in one statement.
ZvObject* index_error(const char* message) {
    ZvErr_SetString(ZvExc_IndexError, message);
    return nullptr;
}

// The place of item i of the first dimension; null with IndexError outside it.
char* item_pointer(ZvBufferView* v, Zv_ssize_t i) {
    Zv_ssize_t n = get_shape0(v);
    if (n < 0) return nullptr;
    // Negative indexes count from the end: with 4 items, -1 becomes 3, while -5 becomes -1 and
    // fails the next test.
    if (i < 0) i += n;
    if (i < 0 || i >= n) {
        index_error("index out of bounds");
        return nullptr;
    }
    char* p = static_cast<char*>(v->data) + i * (v->strides ? v->strides[0] : v->itemsize);
    // A suboffset of 0 or more means that the slot holds a pointer: it is followed first and the
    // offset added to the target. A negative one means that the data lies in place.
    if (v->suboffsets && v->suboffsets[0] >= 0) p = *reinterpret_cast<char**>(p) + v->suboffsets[0];
    return p;
}

ZvObject* item(ZvObject* self, Zv_ssize_t i) {
    ZvMemoryViewInstance* m = as_mv(self);
    ZvBufferView* v = &m->view;
    if (v->ndim == 0) return index_error("invalid indexing of 0-dim memory");
    char* p = item_pointer(v, i);
    if (!p) return nullptr;
    // One dimension ends the descent: the item comes back as a bytes object of itemsize bytes, a
    // copy and not a view.
    if (v->ndim == 1) return ZvBytes_FromStringAndSize(p, v->itemsize);
    // A sub-view of the first dimension: the remaining dimensions over the same export.
    ZvBufferView sub = *v;
    // The sub-view needs a hold of its own, because it may outlive this one and will release what
    // it holds. The fresh export supplies owner and internal; the fields set below replace its
    // description.
    if (v->owner && ZvObject_GetBuffer(v->owner, &sub, ZV_BUF_FULL_RO | (v->readonly ? 0 : ZV_BUF_WRITABLE)) < 0)
        return nullptr;
    sub.data = p;
    sub.ndim = v->ndim - 1;
    sub.format = v->format;
    // Dropping the first dimension just moves the array pointers on by one entry; the arrays
    // themselves are not copied here.
    sub.shape = v->shape + 1;
    sub.strides = v->strides ? v->strides + 1 : nullptr;
    sub.suboffsets = v->suboffsets ? v->suboffsets + 1 : nullptr;
    sub.length = v->itemsize;
    // With shape (2, 3, 4) and one-byte items the sub-view has 1 * 3 * 4 = 12 bytes.
    for (int d = 0; d < sub.ndim; ++d) sub.length *= sub.shape[d];
    // Without an owner, internal may be the copy's own record, which a sub-view must not carry
    // along.
    sub.internal = v->owner ? sub.internal : nullptr;
    ZvObject* r = ZvMemoryView_FromBuffer(&sub);
    // ZvMemoryView_FromBuffer does not release the hold when it fails, so that falls to this
    // function.
    if (!r && sub.owner) ZvBuffer_Release(&sub);
    return r;
}

ZvObject* subscript(ZvObject* self, ZvObject* key) {
    ZvMemoryViewInstance* m = as_mv(self);
    ZvBufferView* v = &m->view;
    if (v->ndim == 0) {
        // A 0-dim view has no index to give; only the ellipsis and the empty tuple select it, and
        // both yield the view itself.
        if (key == Zv_Ellipsis || (ZvTuple_Check(key) && ZvTuple_GET_SIZE(key) == 0)) {
            Zv_INCREF(self);
            return self;
        }
        return index_error("invalid indexing of 0-dim memory");
    }
    if (ZvIndex_Check(key)) {
        Zv_ssize_t i = ZvNumber_AsSsize_t(key, nullptr);
        // -1 is also a valid index, so the error state decides.
        if (i == -1 && ZvErr_Occurred()) return nullptr;
        return item(self, i);
    }
    if (ZvSlice_Check(key)) {
        Zv_ssize_t n = get_shape0(v);
        if (n < 0) return nullptr;
        Zv_ssize_t start, stop, step, len;
        if (ZvSlice_GetIndicesEx(key, n, &start, &stop, &step, &len) < 0) return nullptr;
        // Only contiguous slices of one dimension are supported; anything else raises
        // NotImplementedError without a message.
        if (step != 1 || v->ndim != 1) {
            ZvErr_SetNone(ZvExc_NotImplementedError);
            return nullptr;
        }
        ZvBufferView sub;
        // As in item, a slice of an export takes its own hold. Without an owner there is none to
        // take, so the description is duplicated and internal dropped.
        if (v->owner) {
            if (ZvObject_GetBuffer(v->owner, &sub, ZV_BUF_SHAPE | (v->readonly ? 0 : ZV_BUF_WRITABLE)) < 0)
                return nullptr;
        } else {
            dup_buffer(&sub, v);
            sub.internal = nullptr;
        }
        // For [2:5] of 4-byte items, data moves on by 8 bytes, the length is 12 and the shape is
        // {3}.
        sub.data = static_cast<char*>(v->data) + start * v->itemsize;
        sub.length = len * v->itemsize;
        sub.itemsize = v->itemsize;
        sub.readonly = v->readonly;
        // Item size, format and access come from this view, not from the fresh export, since the
        // two may describe the same memory differently.
        sub.format = v->format;
        sub.ndim = 1;
        sub.small_table[0] = len;
        sub.small_table[1] = v->itemsize;
        // These pointers lead into a local variable; dup_buffer moves them into the new record's
        // own table.
        sub.shape = &sub.small_table[0];
        sub.strides = &sub.small_table[1];
        sub.suboffsets = nullptr;
        ZvObject* r = ZvMemoryView_FromBuffer(&sub);
        if (!r && sub.owner) ZvBuffer_Release(&sub);
        return r;
    }
    ZvErr_Format(ZvExc_TypeError, "cannot index memory using \"%.200s\"", Zv_TYPE(key)->tp_name);
    return nullptr;
}

const char* owner_name(ZvBufferView* v) { return v->owner ? Zv_TYPE(v->owner)->tp_name : "memoryview"; }

// Nothing is written until access, key, item size and total size have all been accepted, so a
// failed assignment leaves the memory unchanged. A null value is a request to delete, which fixed
// memory cannot honour.
int ass_subscript(ZvObject* self, ZvObject* key, ZvObject* value) {
    ZvBufferView* v = &as_mv(self)->view;
    if (v->readonly) {
        ZvErr_SetString(ZvExc_TypeError, "cannot modify read-only memory");
        return -1;
    }
    if (!value) {
        ZvErr_SetString(ZvExc_TypeError, "cannot delete memory");
        return -1;
    }
    if (v->ndim != 1) {
        ZvErr_SetNone(ZvExc_NotImplementedError);
        return -1;
    }
    Zv_ssize_t n = get_shape0(v);
    if (n < 0) return -1;
    // A single index is treated as a range of one item, so both kinds of key share the checks and
    // the copy below.
    Zv_ssize_t start, count;
    if (ZvIndex_Check(key)) {
        start = ZvNumber_AsSsize_t(key, nullptr);
        if (start == -1 && ZvErr_Occurred()) return -1;
        if (start < 0) start += n;
        if (start < 0 || start >= n) {
            index_error("index out of bounds");
            return -1;
        }
        count = 1;
    } else if (ZvSlice_Check(key)) {
        Zv_ssize_t stop, step;
        if (ZvSlice_GetIndicesEx(key, n, &start, &stop, &step, &count) < 0) return -1;
        if (step != 1) {
            ZvErr_SetNone(ZvExc_NotImplementedError);
            return -1;
        }
    } else {
        ZvErr_Format(ZvExc_TypeError, "cannot index memory using \"%.200s\"", Zv_TYPE(key)->tp_name);
        return -1;
    }
    ZvBufferView src;
    if (ZvObject_GetBuffer(value, &src, ZV_BUF_SHAPE) < 0) return -1;
    int rc = -1;
    // Item sizes are compared, formats are not. The total must match exactly as well: a slice
    // [2:5] of single bytes accepts 3 bytes and no other number, because a view cannot grow or
    // shrink.
    if (src.itemsize != v->itemsize) {
        ZvErr_Format(ZvExc_TypeError, "mismatching item sizes for \"%.200s\" and \"%.200s\"", owner_name(v),
                     owner_name(&src));
    } else if (src.length != count * v->itemsize) {
        ZvErr_SetString(ZvExc_ValueError, "cannot modify size of memoryview object");
    } else {
        // memmove copies correctly whichever way the two ranges overlap.
        if (src.length > 0)
            std::memmove(static_cast<char*>(v->data) + start * v->itemsize, src.data, (size_t)src.length);
        rc = 0;
    }
    // Reached by the two mismatch cases too, so the hold on value is given back whatever the
    // outcome.
    ZvBuffer_Release(&src);
    return rc;
}

// Counts entries of the first dimension, not bytes.
Zv_ssize_t length(ZvObject* self) { return get_shape0(&as_mv(self)->view); }

ZvObject* richcompare(ZvObject* a, ZvObject* b, int op) {
    // Views have no order, so only equality and inequality are answered; the other operators are
    // left to the other operand.
    if (op != ZV_CMP_EQUAL && op != ZV_CMP_NOT_EQUAL) Zv_RETURN_NOTIMPLEMENTED;
    ZvBufferView va, vb;
    if (ZvObject_GetBuffer(a, &va, ZV_BUF_SHAPE) < 0) {
        // An operand that exports no buffer is simply not comparable, so its error is dropped and
        // not raised.
        ZvErr_Clear();
        Zv_RETURN_NOTIMPLEMENTED;
    }
    if (ZvObject_GetBuffer(b, &vb, ZV_BUF_SHAPE) < 0) {
        ZvErr_Clear();
        ZvBuffer_Release(&va);
        Zv_RETURN_NOTIMPLEMENTED;
    }
    // Compares item size, total length and raw bytes; shape and format play no part. Two empty
    // views are equal without a memcmp, as their pointers may be null.
    bool equal = va.itemsize == vb.itemsize && va.length == vb.length &&
                 (va.length == 0 || std::memcmp(va.data, vb.data, (size_t)va.length) == 0);
    ZvBuffer_Release(&va);
    ZvBuffer_Release(&vb);
    return ZvBool_FromLong(op == ZV_CMP_EQUAL ? equal : !equal);
}

ZvObject* repr(ZvObject* self) { return ZvUnicode_FromFormat("<memory at %p>", self); }

int getbuf(ZvObject* self, ZvBufferView* view, int flags) {
    ZvMemoryViewInstance* m = as_mv(self);
    if (m->view.readonly && (flags & ZV_BUF_WRITABLE)) {
        ZvErr_SetString(ZvExc_BufferError, "Object is not writable.");
        return -1;
    }
    if (m->view.owner) {
        ZvBufferView fresh;
        // The owner is asked with the caller's flags, so it can refuse and can count this export
        // itself. The description then comes from this memoryview, which may be only a slice,
        // while owner and internal come from the fresh export so that its release reaches the
        // right place.
        if (ZvObject_GetBuffer(m->view.owner, &fresh, flags) < 0) return -1;
        dup_buffer(view, &m->view);
        view->owner = fresh.owner;
        view->internal = fresh.internal;
        return 0;
    }
    dup_buffer(view, &m->view);
    // The new view must not carry the copy's record: a memoryview built on it would pass is_copy
    // and free that record a second time.
    view->internal = nullptr;
    return 0;
}

// getbuf put the underlying owner into the view, so releasing the view ends the hold there; this
// memoryview keeps no count.
void releasebuf(ZvObject*, ZvBufferView* view) { ZvBuffer_Release(view); }

void dealloc(ZvObject* self) {
    ZvMemoryViewInstance* m = as_mv(self);
    // Untracked first, so that the collector does not visit a record that is being taken apart.
    ZvObject_GC_UnTrack(self);
    release_view(m);
    // After release_view, because is_copy and the shadow write-back both need base.
    Zv_CLEAR(m->base);
    ZvObject_GC_Del(self);
}

// Both fields hold references through which a cycle can run; the collector can only find it if
// both are reported.
int traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    ZvMemoryViewInstance* m = as_mv(self);
    Zv_VISIT(m->base);
    Zv_VISIT(m->view.owner);
    return 0;
}

int clear(ZvObject* self) {
    ZvMemoryViewInstance* m = as_mv(self);
    release_view(m);
    // The object may still be reached while the cycle is being broken, so it is left as an empty
    // view and not with pointers to released memory.
    make_empty(m);
    Zv_CLEAR(m->base);
    return 0;
}

ZvObject* new_(ZvTypeInstance*, ZvObject* args, ZvObject* kwds) {
    // The keyword list wants char*, which a string literal does not convert to, hence the named
    // array.
    static char kw_object[] = "object";
    static char* kwlist[] = {kw_object, nullptr};
    ZvObject* obj;
    // obj is borrowed from the arguments; ZvMemoryView_FromObject takes the reference it needs.
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "O:memoryview", kwlist, &obj)) return nullptr;
    return ZvMemoryView_FromObject(obj);
}

ZvMemoryViewInstance* alloc_view() {
    // Readies the type on demand, so that a view can be created before the type has been set up
    // elsewhere.
    if (!ZvType_HasFeature(&ZvMemoryView_Type, ZV_TYPE_READY) && ZvType_Ready(&ZvMemoryView_Type) < 0) return nullptr;
    auto* m = ZvObject_GC_New(ZvMemoryViewInstance, &ZvMemoryView_Type);
    if (!m) return nullptr;
    m->base = nullptr;
    // A zeroed view has no owner, base or internal, so nothing counts as held. The record is still
    // untracked; callers track it once it is filled.
    std::memset(&m->view, 0, sizeof m->view);
    return m;
}

// Copies the view's items in the given order to dest (no sub-offsets).
void strided_copy_nd(char* dest, const char* src, int nd, const Zv_ssize_t* shape, const Zv_ssize_t* strides,
                     Zv_ssize_t itemsize, char order) {
    // No dimensions left means exactly one item.
    if (nd == 0) {
        std::memcpy(dest, src, (size_t)itemsize);
    } else if (nd == 1) {
        for (Zv_ssize_t k = 0; k < shape[0]; ++k) {
            std::memcpy(dest, src, (size_t)itemsize);
            dest += itemsize;
            src += strides[0];
        }
    } else if (order == 'F') {
        // In 'F' order the first index runs fastest, so the recursion peels off the last
        // dimension. With shape (2, 3) and one-byte items outstride is 2, and three steps write 2
        // bytes each.
        Zv_ssize_t outstride = itemsize;
        for (int d = 0; d < nd - 1; ++d) outstride *= shape[d];
        for (Zv_ssize_t k = 0; k < shape[nd - 1]; ++k) {
            strided_copy_nd(dest, src, nd - 1, shape, strides, itemsize, order);
            dest += outstride;
            src += strides[nd - 1];
        }
    } else {
        // In the other order the last index runs fastest and the first dimension is peeled off:
        // shape (2, 3) gives an outstride of 3 and two steps.
        Zv_ssize_t outstride = itemsize;
        for (int d = 1; d < nd; ++d) outstride *= shape[d];
        for (Zv_ssize_t k = 0; k < shape[0]; ++k) {
            strided_copy_nd(dest, src, nd - 1, shape + 1, strides + 1, itemsize, order);
            dest += outstride;
            src += strides[0];
        }
    }
}

// For views with suboffsets, where an item's address may depend on a pointer read on the way. Each
// address is therefore worked out from the full index, and the index vector advances like an
// odometer.
int indirect_copy_nd(char* dest, ZvBufferView* view, char order) {
    int nd = view->ndim;
    if (nd > ZV_SSIZE_T_MAX / 8) {
        ZvErr_NoMemory();
        return -1;
    }
    // At least one entry, so that a 0-dim view does not ask for zero bytes, which may return null
    // without a failure.
    auto* index = static_cast<Zv_ssize_t*>(ZvMem_Malloc(sizeof(Zv_ssize_t) * (size_t)(nd > 0 ? nd : 1)));
    if (!index) {
        ZvErr_NoMemory();
        return -1;
    }
    // Stays 1 for a 0-dim view, which has one item, and becomes 0 if a dimension is empty, so
    // nothing is copied.
    Zv_ssize_t elements = 1;
    for (int d = 0; d < nd; ++d) {
        index[d] = 0;
        elements *= view->shape[d];
    }
    for (Zv_ssize_t e = 0; e < elements; ++e) {
        std::memcpy(dest, ZvBuffer_GetPointer(view, index), (size_t)view->itemsize);
        dest += view->itemsize;
        if (order == 'F') {
            for (int d = 0; d < nd; ++d) {
                if (++index[d] < view->shape[d]) break;
                index[d] = 0;
            }
        } else {
            // For shape (2, 3) the index goes (0,0), (0,1), (0,2), (1,0): a position that reaches
            // its limit returns to 0 and the next one to the left advances.
            for (int d = nd - 1; d >= 0; --d) {
                if (++index[d] < view->shape[d]) break;
                index[d] = 0;
            }
        }
    }
    ZvMem_Free(index);
    return 0;
}

}  // namespace

extern "C" {

// On success the new view takes over the hold in *info, and the caller must not release it; on
// failure the hold stays with the caller. base remains null.
ZvObject* ZvMemoryView_FromBuffer(ZvBufferView* info) {
    ZvMemoryViewInstance* m = alloc_view();
    if (!m) return nullptr;
    dup_buffer(&m->view, info);
    ZvObject_GC_Track(m);
    return as_object(m);
}

ZvObject* ZvMemoryView_FromObject(ZvObject* base) {
    ZvBufferSlots* slots = Zv_TYPE(base)->tp_buffer_slots;
    if (!slots || !slots->bf_getbuffer) {
        ZvErr_SetString(ZvExc_TypeError, "cannot make memory view because object does not have the buffer interface");
        return nullptr;
    }
    ZvBufferView view;
    if (ZvObject_GetBuffer(base, &view, ZV_BUF_FULL_RO) < 0) return nullptr;
    ZvObject* m = ZvMemoryView_FromBuffer(&view);
    if (!m) {
        ZvBuffer_Release(&view);
        return nullptr;
    }
    // A reference of its own, besides the hold in view.owner, which can name a different object
    // when base passes on another's export.
    Zv_INCREF(base);
    as_mv(m)->base = base;
    return m;
}

// If the memory is already contiguous in the given order, the result views it directly. Otherwise
// a read request gets a read-only copy and a shadow request a copy that is written back on
// release. A write request fails, since writes to a copy would not reach the object.
ZvObject* ZvMemoryView_GetContiguous(ZvObject* obj, int buffertype, char order) {
    ZvBufferSlots* slots = Zv_TYPE(obj)->tp_buffer_slots;
    if (!slots || !slots->bf_getbuffer) {
        ZvErr_SetString(ZvExc_TypeError, "object does not support the buffer interface");
        return nullptr;
    }
    ZvMemoryViewInstance* m = alloc_view();
    if (!m) return nullptr;
    ZvBufferView source;
    if (ZvObject_GetBuffer(obj, &source, buffertype == ZV_BUF_WRITE ? ZV_BUF_FULL : ZV_BUF_FULL_RO) < 0) {
        // The record is untracked and holds nothing yet, so it is freed directly without going
        // through dealloc.
        ZvObject_GC_Del(m);
        return nullptr;
    }
    if (ZvBuffer_IsContiguous(&source, order)) {
        dup_buffer(&m->view, &source);
        Zv_INCREF(obj);
        m->base = obj;
        ZvObject_GC_Track(m);
        return as_object(m);
    }
    auto fail = [&]() -> ZvObject* {
        ZvBuffer_Release(&source);
        ZvObject_GC_Del(m);
        return nullptr;
    };
    if (buffertype == ZV_BUF_WRITE) {
        ZvErr_SetString(ZvExc_BufferError, "writable contiguous buffer requested for a non-contiguousobject.");
        return fail();
    }
    int nd = source.ndim;
    size_t fmtlen = source.format ? std::strlen(source.format) + 1 : 0;
    size_t arrays = sizeof(Zv_ssize_t) * 2 * (size_t)(nd > 0 ? nd : 1);
    // One block holds the record, two arrays of nd entries and the format text, so release_view
    // needs a single free.
    auto* info = static_cast<CopyInfo*>(ZvMem_Malloc(sizeof(CopyInfo) + arrays + fmtlen));
    if (!info) {
        ZvErr_NoMemory();
        return fail();
    }
    zv::Ref copy = zv::Ref::steal(ZvBytes_FromStringAndSize(nullptr, source.length));
    int rc = copy ? 0 : -1;
    if (rc == 0) {
        char* dest = ZvBytes_AS_STRING(copy.get());
        if (!source.suboffsets)
            strided_copy_nd(dest, static_cast<const char*>(source.data), nd, source.shape, source.strides,
                            source.itemsize, order);
        else
            rc = indirect_copy_nd(dest, &source, order);
    }
    ZvObject* base = nullptr;
    // ZvTuple_Pack returns a new reference, whereas copy.get() only lends one. Hence the extra
    // reference below for the plain copy, whose Ref drops its own at the end of the function.
    if (rc == 0) base = buffertype == ZV_BUF_SHADOW ? ZvTuple_Pack(2, obj, copy.get()) : copy.get();
    if (!base) {
        ZvMem_Free(info);
        return fail();
    }
    if (buffertype != ZV_BUF_SHADOW) Zv_INCREF(base);
    Zv_ssize_t* shape = info->arrays;
    Zv_ssize_t* strides = info->arrays + (nd > 0 ? nd : 1);
    for (int d = 0; d < nd; ++d) shape[d] = source.shape[d];
    // The copy is packed, so the source's strides no longer apply. Shape (2, 3) with 4-byte items
    // gives strides (12, 4) in 'C' order and (4, 8) in 'F'.
    ZvBuffer_FillContiguousStrides(nd, shape, strides, source.itemsize, order == 'F' ? 'F' : 'C');
    info->format = nullptr;
    if (fmtlen) {
        info->format = reinterpret_cast<char*>(info->arrays) + arrays;
        std::memcpy(info->format, source.format, fmtlen);
    }
    m->view.data = ZvBytes_AS_STRING(copy.get());
    m->view.owner = nullptr;
    m->view.length = source.length;
    m->view.itemsize = source.itemsize;
    // Writing to a plain copy would be lost, so it is read-only; a shadow copy keeps the access of
    // its source.
    m->view.readonly = buffertype == ZV_BUF_SHADOW ? source.readonly : 1;
    m->view.ndim = nd;
    m->view.format = info->format;
    m->view.shape = nd > 0 ? shape : nullptr;
    m->view.strides = nd > 0 ? strides : nullptr;
    m->view.suboffsets = nullptr;
    m->view.internal = info;
    if (buffertype == ZV_BUF_SHADOW) {
        // The hold moves into the record and is not released here; release_view ends it after the
        // write-back. A plain copy needs the source no longer and releases it at once.
        info->original = source;
        info->holds_original = true;
    } else {
        ZvBuffer_Release(&source);
        std::memset(&info->original, 0, sizeof info->original);
        info->holds_original = false;
    }
    m->base = base;
    // Tracked last, when traverse can find base and owner in their final state.
    ZvObject_GC_Track(m);
    return as_object(m);
}

// Ends the hold while the object lives on as an empty view. The reference in base stays until
// deallocation or cycle clearing.
void _ZvMemoryView_Release(ZvObject* mview) {
    ZvMemoryViewInstance* m = as_mv(mview);
    release_view(m);
    make_empty(m);
}

ZvSequenceSlots memory_as_sequence = {.sq_getitem = item};
ZvMappingSlots memory_as_mapping = {length, subscript, ass_subscript};
ZvBufferSlots memory_as_buffer = {getbuf, releasebuf};

// The collected flag belongs with traverse, clear and the collector's allocation and free calls in
// alloc_view and dealloc; they have to change together.
ZvTypeInstance ZvMemoryView_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "memoryview",
    .tp_basicsize = sizeof(ZvMemoryViewInstance),
    .tp_destroy = dealloc,
    .tp_repr = repr,
    .tp_sequence_slots = &memory_as_sequence,
    .tp_mapping_slots = &memory_as_mapping,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_buffer_slots = &memory_as_buffer,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_doc = "memoryview(object)\n\nCreate a new memoryview object which references the given object.",
    .tp_visit_refs = traverse,
    .tp_clear_refs = clear,
    .tp_richcompare = richcompare,
    .tp_method_entries = methods,
    .tp_getset_entries = getsets,
    .tp_new = new_,
};

}  // extern "C"
