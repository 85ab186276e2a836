// The value slots of bytes: repr, comparison, concatenation, repetition, containment,
// indexing, the read-only buffer export, iteration and construction.
#include <cstring>

#include "bytes_internal.hpp"
#include "stringlib/fastsearch.hpp"
#include "unicodeobject.hpp"

namespace zv::bytes {

// Asks obj for a simple view, one plain run of bytes, and returns its length, or -1 on failure. A
// successful call leaves the view held, so the caller must hand it to ZvBuffer_Release, as concat
// and contains do.
Zv_ssize_t getbuffer(ZvObject* obj, ZvBufferView* view) {
    ZvBufferSlots* slots = Zv_TYPE(obj)->tp_buffer_slots;
    if (!slots || !slots->bf_getbuffer) {
        ZvErr_Format(ZvExc_TypeError, "Type %.100s doesn't support the buffer API", Zv_TYPE(obj)->tp_name);
        return -1;
    }
    if (slots->bf_getbuffer(obj, view, ZV_BUF_SIMPLE) < 0) return -1;
    return view->length;
}

namespace {

// Bytes are read as unsigned so that 0x80 to 0xFF sort above ASCII and index as 128 to 255; plain
// char may be signed.
inline const unsigned char* udata(ZvObject* o) {
    return reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(o));
}

}  // namespace

ZvObject* repr(ZvObject* self) { return ZvBytes_Repr(self, 1); }

ZvObject* str(ZvObject* self) {
    if (Zv_BytesWarningFlag && ZvErr_WarnEx(ZvExc_BytesWarning, "str() on a bytes instance", 1) < 0)
        return nullptr;
    return repr(self);
}

// Orders two bytes objects by unsigned byte value and then by length. An operand that is not bytes
// gives NotImplemented; with the warning flag set, an equality test against a str warns first, and
// a warning raised as an error fails the comparison.
ZvObject* richcompare(ZvObject* a, ZvObject* b, int op) {
    if (!ZvBytes_Check(a) || !ZvBytes_Check(b)) {
        if (Zv_BytesWarningFlag && (op == ZV_CMP_EQUAL || op == ZV_CMP_NOT_EQUAL)) {
            int is_str = ZvObject_IsInstance(a, reinterpret_cast<ZvObject*>(&ZvUnicode_Type));
            if (is_str == 0) is_str = ZvObject_IsInstance(b, reinterpret_cast<ZvObject*>(&ZvUnicode_Type));
            if (is_str < 0) return nullptr;
            if (is_str && ZvErr_WarnEx(ZvExc_BytesWarning, "Comparison between bytes and string", 1) < 0)
                return nullptr;
        }
        Zv_RETURN_NOTIMPLEMENTED;
    }
    if (a == b) {
        switch (op) {
        case ZV_CMP_LESS_EQUAL:
        case ZV_CMP_EQUAL:
        case ZV_CMP_GREATER_EQUAL: Zv_RETURN_TRUE;
        case ZV_CMP_LESS:
        case ZV_CMP_NOT_EQUAL:
        case ZV_CMP_GREATER: Zv_RETURN_FALSE;
        default: Zv_RETURN_NOTIMPLEMENTED;
        }
    }
    Zv_ssize_t la = ZvBytes_GET_SIZE(a), lb = ZvBytes_GET_SIZE(b);
    const unsigned char* pa = udata(a);
    const unsigned char* pb = udata(b);
    if (op == ZV_CMP_EQUAL) {
        // Reading index 0 is valid even for empty operands, where it is the terminator. The length
        // test comes first, which also keeps memcmp inside both buffers.
        bool eq = la == lb && pa[0] == pb[0] && std::memcmp(pa, pb, (size_t)la) == 0;
        return ZvBool_FromLong(eq);
    }
    Zv_ssize_t n = la < lb ? la : lb;
    int c = 0;
    if (n > 0) {
        c = (int)pa[0] - (int)pb[0];
        if (c == 0) c = std::memcmp(pa, pb, (size_t)n);
    }
    // When the common prefix matches, the shorter operand sorts first: ab against abc compares 2
    // bytes, finds c == 0 and gets -1 because 2 < 3. Two empty operands end with 0.
    if (c == 0) c = la < lb ? -1 : la > lb ? 1 : 0;
    switch (op) {
    case ZV_CMP_LESS: return ZvBool_FromLong(c < 0);
    case ZV_CMP_LESS_EQUAL: return ZvBool_FromLong(c <= 0);
    case ZV_CMP_NOT_EQUAL: return ZvBool_FromLong(c != 0);
    case ZV_CMP_GREATER: return ZvBool_FromLong(c > 0);
    case ZV_CMP_GREATER_EQUAL: return ZvBool_FromLong(c >= 0);
    default: Zv_RETURN_NOTIMPLEMENTED;
    }
}

// Any two buffer exporters join here when the left one is bytes; the result is exact bytes.
ZvObject* concat(ZvObject* a, ZvObject* b) {
    ZvBufferView va, vb;
    // A length of -1 marks a view that was not acquired. The exit path tests it, so if the second
    // getbuffer fails, the first view is still released and the second is left alone.
    va.length = vb.length = -1;
    ZvObject* result = nullptr;
    if (getbuffer(a, &va) < 0 || getbuffer(b, &vb) < 0) {
        ZvErr_Format(ZvExc_TypeError, "can't concat %.100s to %.100s", Zv_TYPE(a)->tp_name, Zv_TYPE(b)->tp_name);
        goto done;
    }
    // With one side empty, the other can be returned under a new reference instead of being
    // copied, since bytes do not change. A subclass instance or another exporter does not qualify,
    // because the result must be exact bytes.
    if (va.length == 0 && ZvBytes_CheckExact(b)) {
        Zv_INCREF(b);
        result = b;
        goto done;
    }
    if (vb.length == 0 && ZvBytes_CheckExact(a)) {
        Zv_INCREF(a);
        result = a;
        goto done;
    }
    // The limit is tested by subtraction because the sum itself could overflow. A total that
    // passes here but exceeds ZV_BYTES_MAX_LENGTH is refused by the allocation below.
    if (va.length > ZV_SSIZE_T_MAX - vb.length) {
        ZvErr_NoMemory();
        goto done;
    }
    result = ZvBytes_FromStringAndSize(nullptr, va.length + vb.length);
    if (result) {
        std::memcpy(ZvBytes_AS_STRING(result), va.data, (size_t)va.length);
        std::memcpy(ZvBytes_AS_STRING(result) + va.length, vb.data, (size_t)vb.length);
    }
done:
    if (va.length != -1) ZvBuffer_Release(&va);
    if (vb.length != -1) ZvBuffer_Release(&vb);
    return result;
}

namespace {

Zv_ssize_t length(ZvObject* self) { return ZvBytes_GET_SIZE(self); }

// Builds the copies in one new block, by memset for a single byte and by doubling copies
// otherwise. A negative count is treated as 0.
ZvObject* repeat(ZvObject* a, Zv_ssize_t count) {
    if (count < 0) count = 0;
    Zv_ssize_t n = ZvBytes_GET_SIZE(a);
    // Dividing tests the product before it is formed; the test for 0 comes first because count is
    // the divisor.
    if (count != 0 && n > ZV_SSIZE_T_MAX / count) {
        ZvErr_SetString(ZvExc_OverflowError, "repeated bytes are too long");
        return nullptr;
    }
    Zv_ssize_t size = n * count;
    if (size == n && ZvBytes_CheckExact(a)) {
        Zv_INCREF(a);
        return a;
    }
    if (size > ZV_BYTES_MAX_LENGTH) {
        ZvErr_SetString(ZvExc_OverflowError, "repeated bytes are too long");
        return nullptr;
    }
    // Allocated directly: a repetition is never one of the shared objects.
    auto* r = static_cast<ZvBytesInstance*>(ZvObject_Malloc(ZV_BYTES_BASIC_SIZE + (size_t)size));
    if (!r) return ZvErr_NoMemory();
    ZvObject_InitVar(reinterpret_cast<ZvVarSizeObject*>(r), &ZvBytes_Type, size);
    r->hash = -1;
    r->data[size] = 0;
    if (n == 1 && count > 0) {
        std::memset(r->data, ZvBytes_AS_STRING(a)[0], (size_t)count);
    } else if (size > 0) {
        std::memcpy(r->data, ZvBytes_AS_STRING(a), (size_t)n);
        Zv_ssize_t i = n;
        while (i < size) {
            // Each pass copies what is already filled, cut to what is left, so source and target
            // never overlap. For n = 3 and count = 5 the filled length goes 3, 6, 12, 15, the last
            // pass copying only 3 bytes.
            Zv_ssize_t j = i <= size - i ? i : size - i;
            std::memcpy(r->data + i, r->data, (size_t)j);
            i += j;
        }
    }
    return reinterpret_cast<ZvObject*>(r);
}

// Accepts an integer or a buffer exporter and returns 1, 0 or -1 for an error. The integer reading
// is tried first; if it fails, its exception is cleared and the contents of arg are searched for
// as a run of bytes.
int contains(ZvObject* self, ZvObject* arg) {
    Zv_ssize_t value = ZvNumber_AsSsize_t(arg, ZvExc_ValueError);
    // A converted value may itself be -1, so ZvErr_Occurred tells a failed conversion from a real
    // -1, which goes on to the range error.
    if (value == -1 && ZvErr_Occurred()) {
        ZvErr_Clear();
        ZvBufferView v;
        if (getbuffer(arg, &v) < 0) return -1;
        Zv_ssize_t pos = zv::stringlib::find(ZvBytes_AS_STRING(self), ZvBytes_GET_SIZE(self),
                                             static_cast<const char*>(v.data), v.length, 0);
        ZvBuffer_Release(&v);
        return pos != -1;
    }
    if (value < 0 || value >= 256) {
        ZvErr_SetString(ZvExc_ValueError, "byte must be in range(0, 256)");
        return -1;
    }
    return std::memchr(ZvBytes_AS_STRING(self), (int)value, (size_t)ZvBytes_GET_SIZE(self)) != nullptr;
}

// Negative indices are refused here, not counted from the end; subscript adds the length before it
// calls, and other direct callers must do the same.
ZvObject* item(ZvObject* self, Zv_ssize_t i) {
    if (i < 0 || i >= ZvBytes_GET_SIZE(self)) {
        ZvErr_SetString(ZvExc_IndexError, "index out of range");
        return nullptr;
    }
    return ZvLong_FromLong(udata(self)[i]);
}

ZvObject* subscript(ZvObject* self, ZvObject* key) {
    Zv_ssize_t n = ZvBytes_GET_SIZE(self);
    if (ZvIndex_Check(key)) {
        Zv_ssize_t i = ZvNumber_AsSsize_t(key, ZvExc_IndexError);
        if (i == -1 && ZvErr_Occurred()) return nullptr;
        // With n = 5, -1 becomes 4, while -6 becomes -1 and is refused by item.
        if (i < 0) i += n;
        return item(self, i);
    }
    if (Zv_TYPE(key) == &ZvSlice_Type) {
        Zv_ssize_t start, stop, step, slicelength;
        if (ZvSlice_GetIndicesEx(key, n, &start, &stop, &step, &slicelength) < 0) return nullptr;
        if (slicelength <= 0) return ZvBytes_FromStringAndSize(nullptr, 0);
        if (start == 0 && step == 1 && slicelength == n && ZvBytes_CheckExact(self)) {
            Zv_INCREF(self);
            return self;
        }
        if (step == 1) return ZvBytes_FromStringAndSize(ZvBytes_AS_STRING(self) + start, slicelength);
        // Passing no data yields a fresh object even for length 1, so filling it in place cannot
        // alter a cached one-byte object.
        ZvObject* r = ZvBytes_FromStringAndSize(nullptr, slicelength);
        if (!r) return nullptr;
        const char* src = ZvBytes_AS_STRING(self);
        char* dst = ZvBytes_AS_STRING(r);
        for (Zv_ssize_t k = 0, cur = start; k < slicelength; ++k, cur += step) dst[k] = src[cur];
        return r;
    }
    ZvErr_Format(ZvExc_TypeError, "byte indices must be integers, not %.200s", Zv_TYPE(key)->tp_name);
    return nullptr;
}

// The data never moves or changes while a view exists, so nothing is counted or locked.
int buffer_getbuffer(ZvObject* self, ZvBufferView* view, int flags) {
    return ZvBuffer_FillInfo(view, self, ZvBytes_AS_STRING(self), ZvBytes_GET_SIZE(self), 1, flags);
}

}  // namespace

ZvSequenceSlots as_sequence = {
    .sq_len = length,
    .sq_add = concat,
    .sq_mul = repeat,
    .sq_getitem = item,
    .sq_contains = contains,
};

ZvMappingSlots as_mapping = {
    .mp_len = length,
    .mp_getitem = subscript,
};

ZvBufferSlots as_buffer = {.bf_getbuffer = buffer_getbuffer};

// ---- Iterator ---------------------------------------------------------------------------

namespace {

inline ZvBytesIterInstance* as_iter(ZvObject* o) { return reinterpret_cast<ZvBytesIterInstance*>(o); }

void striter_dealloc(ZvObject* self) {
    // Untracking comes first, so the collector cannot visit the iterator while it is being taken
    // apart. seq is null after exhaustion, hence XDECREF.
    ZvObject_GC_UnTrack(self);
    Zv_XDECREF(as_iter(self)->seq);
    ZvObject_GC_Del(self);
}

int striter_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    Zv_VISIT(as_iter(self)->seq);
    return 0;
}

// At the end this returns null with no exception set, which is how iteration stops. index moves
// only once the integer exists, so a failed allocation does not skip a byte.
ZvObject* striter_next(ZvObject* self) {
    ZvBytesIterInstance* it = as_iter(self);
    ZvObject* seq = it->seq;
    if (!seq) return nullptr;
    if (it->index < ZvBytes_GET_SIZE(seq)) {
        ZvObject* v = ZvLong_FromLong(udata(seq)[it->index]);
        if (v) ++it->index;
        return v;
    }
    // The field is cleared before the reference is dropped, so the iterator never holds a pointer
    // to a freed object.
    it->seq = nullptr;
    Zv_DECREF(seq);
    return nullptr;
}

ZvObject* striter_len(ZvObject* self, ZvObject*) {
    ZvBytesIterInstance* it = as_iter(self);
    Zv_ssize_t len = it->seq ? ZvBytes_GET_SIZE(it->seq) - it->index : 0;
    return ZvLong_FromSsize_t(len);
}

ZvMethodEntry striter_methods[] = {
    {"__length_hint__", striter_len, METH_NO_ARGS, "Private method returning an estimate of len(list(it))."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

ZvObject* iter(ZvObject* self) {
    if (!ZvBytes_Check(self)) {
        ZV_BAD_INTERNAL_CALL();
        return nullptr;
    }
    auto* it = reinterpret_cast<ZvBytesIterInstance*>(_ZvObject_GC_New(&ZvBytesIter_Type));
    if (!it) return nullptr;
    it->index = 0;
    Zv_INCREF(self);
    it->seq = self;
    // Tracking waits until both fields are set, because the collector may visit the iterator as
    // soon as it is tracked.
    ZvObject_GC_Track(it);
    return reinterpret_cast<ZvObject*>(it);
}

// ---- Construction -----------------------------------------------------------------------

namespace {

// Lets new_ parse the arguments into a temporary bytes object, then copies data, terminator and
// cached hash into an instance from the subclass's own allocator. Passing ZvBytes_Type to new_ is
// what stops the two functions from calling each other endlessly.
ZvObject* subtype_new(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    ZvObject* tmp = new_(&ZvBytes_Type, args, kwds);
    if (!tmp) return nullptr;
    Zv_ssize_t n = ZvBytes_GET_SIZE(tmp);
    ZvObject* obj = type->tp_allocate(type, n);
    if (obj) {
        std::memcpy(ZvBytes_AS_STRING(obj), ZvBytes_AS_STRING(tmp), (size_t)n + 1);
        reinterpret_cast<ZvBytesInstance*>(obj)->hash = reinterpret_cast<ZvBytesInstance*>(tmp)->hash;
    }
    Zv_DECREF(tmp);
    return obj;
}

}  // namespace

// A str source needs an encoding, while encoding or errors with another kind of source, or with
// none, is a TypeError. Remaining sources go to ZvObject_Bytes.
ZvObject* new_(ZvTypeInstance* type, ZvObject* args, ZvObject* kwds) {
    if (type != &ZvBytes_Type) return subtype_new(type, args, kwds);
    ZvObject* source = nullptr;
    const char* encoding = nullptr;
    const char* errors = nullptr;
    static char* kwlist[] = {const_cast<char*>("source"), const_cast<char*>("encoding"),
                             const_cast<char*>("errors"), nullptr};
    if (!_ZvArg_ParseTupleAndKeywords_SizeT(args, kwds, "|Oss:bytes", kwlist, &source, &encoding, &errors))
        return nullptr;
    if (!source) {
        if (encoding || errors) {
            ZvErr_SetString(ZvExc_TypeError, "encoding or errors without sequence argument");
            return nullptr;
        }
        return ZvBytes_FromString("");
    }
    if (ZvUnicode_Check(source)) {
        if (!encoding) {
            ZvErr_SetString(ZvExc_TypeError, "string argument without an encoding");
            return nullptr;
        }
        return ZvUnicodeUCS2_AsEncodedString(source, encoding, errors);
    }
    if (encoding || errors) {
        ZvErr_SetString(ZvExc_TypeError, "encoding or errors without a string argument");
        return nullptr;
    }
    return ZvObject_Bytes(source);
}

}  // namespace zv::bytes

extern "C" {

// Tries three readings of x in turn: a count that gives that many zero bytes, a buffer whose
// contents are copied, and an iterable of integers from 0 to 255. The order matters, because an
// object that fits several is taken by the first.
ZvObject* ZvBytes_FromObject(ZvObject* x) {
    if (!x) {
        ZV_BAD_INTERNAL_CALL();
        return nullptr;
    }
    Zv_ssize_t count = ZvNumber_AsSsize_t(x, ZvExc_ValueError);
    if (count != -1 || !ZvErr_Occurred()) {
        if (count < 0) {
            ZvErr_SetString(ZvExc_ValueError, "negative count");
            return nullptr;
        }
        ZvObject* r = ZvBytes_FromStringAndSize(nullptr, count);
        if (r && count > 0) std::memset(ZvBytes_AS_STRING(r), 0, (size_t)count);
        return r;
    }
    ZvErr_Clear();
    ZvBufferSlots* slots = Zv_TYPE(x)->tp_buffer_slots;
    if (slots && slots->bf_getbuffer) {
        ZvBufferView view;
        if (ZvObject_GetBuffer(x, &view, ZV_BUF_FULL_RO) < 0) return nullptr;
        ZvObject* r = ZvBytes_FromStringAndSize(nullptr, view.length);
        // The view may be strided or have several dimensions, so it is flattened in C order
        // instead of being copied with memcpy. On failure r becomes null and is returned after the
        // release.
        if (r && ZvBuffer_ToContiguous(ZvBytes_AS_STRING(r), &view, view.length, 'C') < 0) Zv_CLEAR(r);
        ZvBuffer_Release(&view);
        return r;
    }
    Zv_ssize_t cap = 64, size = 0;
    ZvObject* buffer = ZvBytes_FromStringAndSize(nullptr, cap);
    if (!buffer) return nullptr;
    ZvObject* it = ZvObject_GetIter(x);
    if (!it) {
        Zv_DECREF(buffer);
        return nullptr;
    }
    for (;;) {
        ZvObject* item = ZvIter_Next(it);
        if (!item) {
            if (ZvErr_Occurred()) goto fail;
            break;
        }
        Zv_ssize_t value = ZvNumber_AsSsize_t(item, ZvExc_ValueError);
        Zv_DECREF(item);
        if (value == -1 && ZvErr_Occurred()) goto fail;
        if (value < 0 || value >= 256) {
            ZvErr_SetString(ZvExc_ValueError, "bytes must be in range(0, 256)");
            goto fail;
        }
        if (size >= cap) {
            cap = cap > ZV_BYTES_MAX_LENGTH / 2 ? ZV_BYTES_MAX_LENGTH : cap * 2;
            if (_ZvBytes_Resize(&buffer, cap) < 0) goto fail;
        }
        ZvBytes_AS_STRING(buffer)[size++] = (char)value;
    }
    Zv_DECREF(it);
    // Trims the spare capacity. On failure _ZvBytes_Resize has already released the object, so
    // nothing is left to drop.
    if (_ZvBytes_Resize(&buffer, size) < 0) return nullptr;
    return buffer;
fail:
    Zv_DECREF(it);
    // buffer is null here after a failed resize, hence XDECREF.
    Zv_XDECREF(buffer);
    return nullptr;
}

ZvTypeInstance ZvBytesIter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "bytes_iterator",
    .tp_basicsize = sizeof(ZvBytesIterInstance),
    .tp_destroy = zv::bytes::striter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED,
    .tp_visit_refs = zv::bytes::striter_traverse,
    .tp_iter = ZvObject_SelfIter,
    .tp_next = zv::bytes::striter_next,
    .tp_method_entries = zv::bytes::striter_methods,
};

}  // extern "C"

static_assert(sizeof(ZvBytesIterInstance) == 32);
