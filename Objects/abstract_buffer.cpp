// The buffer protocol: taking and giving back views, filling a flat byte view, the
// contiguity tests, item addressing, copies between views and contiguous memory, and
// the older pointer-and-length calls.
#include <cstring>

#include "abstract_common.hpp"
#include "zelvan.h"

using zv::null_error;

namespace {

// Sets the error through null_error and turns it into the -1 that the int-returning calls report.
int null_error_int() {
    null_error();
    return -1;
}

inline ZvBufferSlots* buffer_slots(ZvObject* o) { return Zv_TYPE(o)->tp_buffer_slots; }

// The slot table itself may be NULL, so it is tested before its bf_getbuffer entry. Callers use
// this check before they call through the slot directly.
inline bool has_getbuffer(ZvObject* o) {
    ZvBufferSlots* bf = buffer_slots(o);
    return bf && bf->bf_getbuffer;
}

// Walks from the last dimension to the first, keeping the stride that packed row-major memory
// would have. With shape (2, 3) and itemsize 4 it expects 4 for the last stride, then 4 * 3 = 12
// for the first.
bool is_c_contiguous(const ZvBufferView* view) {
    if (view->ndim == 0) return true;
    if (!view->strides) return true;
    // A single item is contiguous whatever its stride says, since the stride is never stepped
    // over.
    if (view->ndim == 1) return view->shape[0] == 1 || view->strides[0] == view->itemsize;
    Zv_ssize_t expected = view->itemsize;
    for (int i = view->ndim - 1; i >= 0; --i) {
        // An extent of zero means there are no items, so the remaining strides cannot matter.
        if (view->shape[i] == 0) return true;
        if (view->strides[i] != expected) return false;
        expected *= view->shape[i];
    }
    return true;
}

// The mirror of is_c_contiguous: the first dimension varies fastest, so shape (2, 3) with itemsize
// 4 needs strides 4 and 8.
bool is_fortran_contiguous(const ZvBufferView* view) {
    if (view->ndim == 0) return true;
    // Missing strides mean row-major memory, which this test accepts as column-major just for one
    // dimension.
    if (!view->strides) return view->ndim == 1;
    if (view->ndim == 1) return view->shape[0] == 1 || view->strides[0] == view->itemsize;
    Zv_ssize_t expected = view->itemsize;
    for (int i = 0; i < view->ndim; ++i) {
        if (view->shape[i] == 0) return true;
        if (view->strides[i] != expected) return false;
        expected *= view->shape[i];
    }
    return true;
}

// Counts like an odometer with the last index fastest: for shape (2, 3), (0, 2) rolls over to (1,
// 0). Stepping past the final item wraps to all zeros, so the caller has to count the items
// itself.
void add_one_to_index_c(int ndim, Zv_ssize_t* index, const Zv_ssize_t* shape) {
    for (int k = ndim - 1; k >= 0; --k) {
        if (index[k] < shape[k] - 1) {
            ++index[k];
            return;
        }
        index[k] = 0;
    }
}

// Same odometer with the first index fastest: for shape (2, 3), (1, 0) rolls over to (0, 1).
void add_one_to_index_f(int ndim, Zv_ssize_t* index, const Zv_ssize_t* shape) {
    for (int k = 0; k < ndim; ++k) {
        if (index[k] < shape[k] - 1) {
            ++index[k];
            return;
        }
        index[k] = 0;
    }
}

// The geometry of a view for an item walk. A view without strides (or without a shape)
// describes contiguous row-major memory; walking it needs the strides that memory has,
// so they are computed here rather than read through a NULL pointer.
class Walk {
public:
    // false: out of memory (MemoryError set).
    bool init(const ZvBufferView* view) {
        view_ = view;
        ndim_ = view->ndim;
        if (ndim_ > 0 && !view->shape) {
            // Only a flat byte view comes without a shape: one dimension of length bytes.
            ndim_ = 1;
        }
        // A zero-dimensional view is one item at data. It needs no arrays, and the loops in the
        // other methods then run zero times.
        if (ndim_ == 0) return true;
        // One block holds three arrays of ndim_ entries: the index, then room for a shape, then
        // room for strides. A single free in the destructor covers them all.
        size_t bytes = 3 * sizeof(Zv_ssize_t) * static_cast<size_t>(ndim_);
        mem_ = static_cast<Zv_ssize_t*>(ZvMem_Malloc(bytes));
        if (!mem_) {
            ZvErr_NoMemory();
            return false;
        }
        index_ = mem_;
        Zv_ssize_t* own_shape = mem_ + ndim_;
        Zv_ssize_t* own_strides = mem_ + 2 * ndim_;
        std::memset(index_, 0, sizeof(Zv_ssize_t) * ndim_);
        if (view->shape && view->ndim == ndim_) {
            shape_ = view->shape;
        } else {
            // The item count stands in for the missing shape; an itemsize of zero or less gives an
            // empty extent instead of a division by zero.
            own_shape[0] = view->itemsize > 0 ? view->length / view->itemsize : 0;
            shape_ = own_shape;
        }
        if (view->strides && view->ndim == ndim_) {
            strides_ = view->strides;
        } else {
            // The cast is needed for the parameter type alone; the function reads the shape and
            // writes just the strides.
            ZvBuffer_FillContiguousStrides(ndim_, const_cast<Zv_ssize_t*>(shape_), own_strides,
                                           view->itemsize, 'C');
            strides_ = own_strides;
        }
        return true;
    }
    ~Walk() { ZvMem_Free(mem_); }

    // Moves by stride in each dimension, and where a suboffset is zero or more, follows the
    // pointer found there and adds the suboffset before going on. With strides {8, 1}, no
    // suboffsets and index (1, 2), the result is data + 10.
    char* pointer() const {
        char* p = static_cast<char*>(view_->data);
        for (int i = 0; i < ndim_; ++i) {
            p += strides_[i] * index_[i];
            if (view_->suboffsets && view_->ndim == ndim_ && view_->suboffsets[i] >= 0)
                p = *reinterpret_cast<char**>(p) + view_->suboffsets[i];
        }
        return p;
    }
    // An order other than 'F' walks row-major, so 'A' does too.
    void advance(char order) {
        if (order == 'F') add_one_to_index_f(ndim_, index_, shape_);
        else add_one_to_index_c(ndim_, index_, shape_);
    }
    // Gives 1 for zero dimensions and 0 when an extent is zero, so a loop counted by it never
    // touches an empty view's data.
    Zv_ssize_t items() const {
        Zv_ssize_t n = 1;
        for (int i = 0; i < ndim_; ++i) n *= shape_[i];
        return n;
    }
    // Strides and suboffsets are left out on purpose of the comparison: two views may lay items
    // out differently and still share every index.
    bool same_geometry(const Walk& other) const {
        if (ndim_ != other.ndim_ || view_->itemsize != other.view_->itemsize) return false;
        for (int i = 0; i < ndim_; ++i)
            if (shape_[i] != other.shape_[i]) return false;
        return true;
    }

private:
    const ZvBufferView* view_ = nullptr;
    int ndim_ = 0;
    Zv_ssize_t* mem_ = nullptr;
    Zv_ssize_t* index_ = nullptr;
    const Zv_ssize_t* shape_ = nullptr;
    const Zv_ssize_t* strides_ = nullptr;
};

// Gives a view back the way the older calls do: the exporter's release slot, then the
// owner reference.
void give_back(ZvObject* o, ZvBufferView* view) {
    // Unlike ZvBuffer_Release, this runs the release slot even when the view has no owner.
    ZvBufferSlots* bf = buffer_slots(o);
    if (bf && bf->bf_release) bf->bf_release(o, view);
    Zv_CLEAR(view->owner);
}

// Backs the two read calls, with missing as the TypeError text for an object without the slot. The
// outputs are written only after the view is obtained, so a failure leaves them as they were.
int simple_buffer(ZvObject* o, const void** buffer, Zv_ssize_t* length, const char* missing) {
    if (!o || !buffer || !length) return null_error_int();
    if (!has_getbuffer(o)) {
        ZvErr_SetString(ZvExc_TypeError, missing);
        return -1;
    }
    ZvBufferView view;
    if (buffer_slots(o)->bf_getbuffer(o, &view, ZV_BUF_SIMPLE) < 0) return -1;
    *buffer = view.data;
    *length = view.length;
    // The view ends here; the caller keeps just the address and length, with no reference to the
    // object.
    give_back(o, &view);
    return 0;
}

}  // namespace

extern "C" {

// The flags reach the exporter unchanged, and its result is returned as it is. A successful view
// is to be given back with ZvBuffer_Release.
int ZvObject_GetBuffer(ZvObject* o, ZvBufferView* view, int flags) {
    if (!has_getbuffer(o)) {
        ZvErr_Format(ZvExc_TypeError, "'%100s' does not support the buffer interface", Zv_TYPE(o)->tp_name);
        return -1;
    }
    return buffer_slots(o)->bf_getbuffer(o, view, flags);
}

// The owner is read first because the release slot may clear the field. The reference is dropped
// after the slot has run, and the cleared field makes a second release of the same view do
// nothing.
void ZvBuffer_Release(ZvBufferView* view) {
    ZvObject* owner = view->owner;
    if (!owner) return;
    ZvBufferSlots* bf = buffer_slots(owner);
    if (bf && bf->bf_release) bf->bf_release(owner, view);
    // The release slot may have cleared it already.
    if (view->owner) {
        view->owner = nullptr;
        Zv_DECREF(owner);
    }
}

// Fills a one-dimensional view of bytes for an exporter. Shape and strides point at the view's own
// length and itemsize fields, so a copied struct would still point into the original. On success
// the view holds a new reference to owner, if there is one.
int ZvBuffer_FillInfo(ZvBufferView* view, ZvObject* owner, void* data, Zv_ssize_t length, int readonly,
                      int flags) {
    if (!view) return 0;
    // Refused before anything is stored or counted, so a failed request leaves nothing to release.
    if ((flags & ZV_BUF_WRITABLE) && readonly == 1) {
        ZvErr_SetString(ZvExc_BufferError, "Object is not writable.");
        return -1;
    }
    Zv_XINCREF(owner);
    view->owner = owner;
    view->data = data;
    view->length = length;
    view->itemsize = 1;
    view->readonly = readonly;
    view->format = (flags & ZV_BUF_FORMAT) ? const_cast<char*>("B") : nullptr;
    view->ndim = 1;
    view->shape = (flags & ZV_BUF_SHAPE) ? &view->length : nullptr;
    // The whole mask is compared because a request with only some of its bits has not asked for
    // strides.
    view->strides = (flags & ZV_BUF_STRIDES) == ZV_BUF_STRIDES ? &view->itemsize : nullptr;
    view->suboffsets = nullptr;
    view->internal = nullptr;
    return 0;
}

int ZvBuffer_IsContiguous(ZvBufferView* view, char order) {
    // Having a suboffsets array is enough to answer no, even if its entries are all negative.
    if (view->suboffsets) return 0;
    switch (order) {
    case 'C':
        return is_c_contiguous(view);
    case 'F':
        return is_fortran_contiguous(view);
    case 'A':
        return is_c_contiguous(view) || is_fortran_contiguous(view);
    default:
        return 0;
    }
}

// Needs strides filled in for each dimension and one index per dimension; the indices are not
// checked against the shape.
void* ZvBuffer_GetPointer(ZvBufferView* view, Zv_ssize_t* indices) {
    char* p = static_cast<char*>(view->data);
    for (int i = 0; i < view->ndim; ++i) {
        p += view->strides[i] * indices[i];
        if (view->suboffsets && view->suboffsets[i] >= 0)
            p = *reinterpret_cast<char**>(p) + view->suboffsets[i];
    }
    return p;
}

// Copies at most view->length bytes into dest, with the items laid out in the given order. If the
// view already has that order one memcpy does it; otherwise a Walk gathers the items one by one.
int ZvBuffer_ToContiguous(void* dest, ZvBufferView* view, Zv_ssize_t length, char order) {
    if (length > view->length) length = view->length;
    if (ZvBuffer_IsContiguous(view, order)) {
        if (length > 0) std::memcpy(dest, view->data, length);
        return 0;
    }
    Walk walk;
    if (!walk.init(view)) return -1;
    // Also keeps the division below from dividing by zero.
    if (view->itemsize <= 0) return 0;
    char* out = static_cast<char*>(dest);
    // Counts whole items: a length of 10 with itemsize 4 copies two items, 8 bytes.
    for (Zv_ssize_t k = length / view->itemsize; k > 0; --k) {
        std::memcpy(out, walk.pointer(), view->itemsize);
        out += view->itemsize;
        walk.advance(order);
    }
    return 0;
}

// The reverse of ZvBuffer_ToContiguous: src is read straight through while the Walk picks where
// each item lands, so order must match the one src was packed in.
int ZvBuffer_FromContiguous(ZvBufferView* view, void* src, Zv_ssize_t length, char order) {
    if (length > view->length) length = view->length;
    if (ZvBuffer_IsContiguous(view, order)) {
        if (length > 0) std::memcpy(view->data, src, length);
        return 0;
    }
    Walk walk;
    if (!walk.init(view)) return -1;
    if (view->itemsize <= 0) return 0;
    const char* in = static_cast<const char*>(src);
    for (Zv_ssize_t k = length / view->itemsize; k > 0; --k) {
        std::memcpy(walk.pointer(), in, view->itemsize);
        in += view->itemsize;
        walk.advance(order);
    }
    return 0;
}

// Takes a writable view of dest and a read-only one of src, then picks the cheapest copy that
// keeps item positions. A destination longer than the source keeps its remaining bytes.
int ZvObject_CopyData(ZvObject* dest, ZvObject* src) {
    if (!has_getbuffer(dest) || !has_getbuffer(src)) {
        ZvErr_SetString(ZvExc_TypeError, "both destination and source must have the buffer interface");
        return -1;
    }
    ZvBufferView view_dest, view_src;
    if (ZvObject_GetBuffer(dest, &view_dest, ZV_BUF_FULL) != 0) return -1;
    if (ZvObject_GetBuffer(src, &view_src, ZV_BUF_FULL_RO) != 0) {
        // The first view is already held, so it has to be given back on this path.
        ZvBuffer_Release(&view_dest);
        return -1;
    }
    int result = 0;
    if (view_dest.length < view_src.length) {
        ZvErr_SetString(ZvExc_BufferError, "destination is too small to receive data from source");
        result = -1;
    } else if ((ZvBuffer_IsContiguous(&view_dest, 'C') && ZvBuffer_IsContiguous(&view_src, 'C')) ||
               (ZvBuffer_IsContiguous(&view_dest, 'F') && ZvBuffer_IsContiguous(&view_src, 'F'))) {
        // Both sides must share one order here; copying row-major bytes into column-major memory
        // would move items to other indices.
        if (view_src.length > 0) std::memcpy(view_dest.data, view_src.data, view_src.length);
    } else {
        Walk from, to;
        if (!from.init(&view_src) || !to.init(&view_dest)) {
            result = -1;
        } else if (from.same_geometry(to)) {
            // Same shape and item size: each item lands at its own index.
            Zv_ssize_t itemsize = view_src.itemsize;
            // One order serves both walks, since equal shapes keep their indices in step.
            for (Zv_ssize_t k = from.items(); k > 0; --k) {
                std::memcpy(to.pointer(), from.pointer(), itemsize);
                from.advance('C');
                to.advance('C');
            }
        } else {
            // Different geometry: the source index does not address the destination, so
            // the items go through a row-major temporary and fill the destination in
            // row-major order, each walk staying inside its own view.
            void* tmp = ZvMem_Malloc(view_src.length > 0 ? view_src.length : 1);
            if (!tmp) {
                ZvErr_NoMemory();
                result = -1;
            } else {
                // Both steps use the source length, and the second runs only if the first
                // succeeded.
                result = ZvBuffer_ToContiguous(tmp, &view_src, view_src.length, 'C');
                if (result == 0) result = ZvBuffer_FromContiguous(&view_dest, tmp, view_src.length, 'C');
                ZvMem_Free(tmp);
            }
        }
    }
    // Each outcome after both views were taken passes here, including a failed allocation.
    ZvBuffer_Release(&view_dest);
    ZvBuffer_Release(&view_src);
    return result;
}

// Each stride is the itemsize times the extents that vary faster: shape (2, 3) with itemsize 4
// gives 12 and 4 in row-major order, 4 and 8 for 'F'. An order other than 'F' counts as row-major.
void ZvBuffer_FillContiguousStrides(int ndim, Zv_ssize_t* shape, Zv_ssize_t* strides, Zv_ssize_t itemsize,
                                    char order) {
    if (ndim <= 0) return;
    Zv_ssize_t sd = itemsize;
    if (order == 'F') {
        for (int k = 0; k < ndim; ++k) {
            strides[k] = sd;
            sd *= shape[k];
        }
    } else {
        for (int k = ndim - 1; k >= 0; --k) {
            strides[k] = sd;
            sd *= shape[k];
        }
    }
}

int ZvObject_AsCharBuffer(ZvObject* o, const char** buffer, Zv_ssize_t* length) {
    return simple_buffer(o, reinterpret_cast<const void**>(buffer), length,
                         "expected an object with the buffer interface");
}

int ZvObject_AsReadBuffer(ZvObject* o, const void** buffer, Zv_ssize_t* length) {
    return simple_buffer(o, buffer, length, "expected an object with a buffer interface");
}

int ZvObject_AsWriteBuffer(ZvObject* o, void** buffer, Zv_ssize_t* length) {
    if (!o || !buffer || !length) return null_error_int();
    ZvBufferView view;
    // A missing slot and a refused request end in the same TypeError, which replaces the
    // exporter's own error.
    if (!has_getbuffer(o) || buffer_slots(o)->bf_getbuffer(o, &view, ZV_BUF_WRITABLE) != 0) {
        ZvErr_SetString(ZvExc_TypeError, "expected an object with a writable buffer interface");
        return -1;
    }
    *buffer = view.data;
    *length = view.length;
    give_back(o, &view);
    return 0;
}

// Tests by really taking a simple view and giving it back. A refusal is an answer here, so its
// error is cleared and 0 returned.
int ZvObject_CheckReadBuffer(ZvObject* o) {
    if (!has_getbuffer(o)) return 0;
    ZvBufferView view;
    if (buffer_slots(o)->bf_getbuffer(o, &view, ZV_BUF_SIMPLE) != 0) {
        ZvErr_Clear();
        return 0;
    }
    ZvBuffer_Release(&view);
    return 1;
}

}  // extern "C"
