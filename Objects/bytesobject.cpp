// The bytes record: creation with the shared empty and one-byte objects, access, resizing,
// the printf-like builder, escape decoding, concatenation and the basic value slots.
#include <cstdio>
#include <cstring>

#include "standins/tx1_deps.hpp"
#include "unicodeobject.hpp"

namespace {

constexpr char kSourceName[] = "Objects/bytesobject";

ZvBytesInstance* nullstring = nullptr;
ZvBytesInstance* characters[256];

inline ZvBytesInstance* as_bytes(ZvObject* o) { return reinterpret_cast<ZvBytesInstance*>(o); }
inline ZvObject* as_object(ZvBytesInstance* b) { return reinterpret_cast<ZvObject*>(b); }

// A fresh object of size bytes, data[size] = 0 and the rest for the caller to fill.
ZvObject* bytes_alloc(Zv_ssize_t size) {
    if (size > ZV_BYTES_MAX_LENGTH) {
        ZvErr_SetString(ZvExc_OverflowError, "byte string is too large");
        return nullptr;
    }
    auto* b = static_cast<ZvBytesInstance*>(ZvObject_Malloc(ZV_BYTES_BASIC_SIZE + (size_t)size));
    if (!b) return ZvErr_NoMemory();
    ZvObject_InitVar(reinterpret_cast<ZvVarSizeObject*>(b), &ZvBytes_Type, size);
    b->hash = -1;
    b->data[size] = 0;
    return as_object(b);
}

ZvObject* shared_empty() {
    if (!nullstring) {
        ZvObject* b = bytes_alloc(0);
        if (!b) return nullptr;
        nullstring = as_bytes(b);
    }
    Zv_INCREF(nullstring);
    return as_object(nullstring);
}

ZvObject* shared_char(unsigned char c) {
    if (!characters[c]) {
        ZvObject* b = bytes_alloc(1);
        if (!b) return nullptr;
        ZvBytes_AS_STRING(b)[0] = (char)c;
        characters[c] = as_bytes(b);
    }
    Zv_INCREF(characters[c]);
    return as_object(characters[c]);
}

void type_error_expected_bytes(ZvObject* obj) {
    ZvErr_Format(ZvExc_TypeError, "expected bytes, %.200s found", Zv_TYPE(obj)->tp_name);
}

void bytes_dealloc(ZvObject* self) { Zv_TYPE(self)->tp_free(self); }

ZvObject* bytes_repr(ZvObject* self) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(ZvBytes_AS_STRING(self));
    Zv_ssize_t n = ZvBytes_GET_SIZE(self);
    if (n > (ZV_SSIZE_T_MAX - 3) / 4) {
        ZvErr_SetString(ZvExc_OverflowError, "bytes object is too large to make repr");
        return nullptr;
    }
    ZvObject* out = ZvUnicodeUCS2_FromUnicode(nullptr, 4 * n + 3);
    if (!out) return nullptr;
    ZvCodeUnit quote = '\'';
    if (std::memchr(p, '\'', (size_t)n) && !std::memchr(p, '"', (size_t)n)) quote = '"';
    static const char hex[] = "0123456789abcdef";
    ZvCodeUnit* w = zv::str_units(out);
    *w++ = 'b';
    *w++ = quote;
    for (Zv_ssize_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (c == quote || c == '\\') {
            *w++ = '\\';
            *w++ = c;
        } else if (c == '\t' || c == '\n' || c == '\r') {
            *w++ = '\\';
            *w++ = c == '\t' ? 't' : c == '\n' ? 'n' : 'r';
        } else if (c >= 0x20 && c < 0x7F) {
            *w++ = c;
        } else {
            *w++ = '\\';
            *w++ = 'x';
            *w++ = hex[c >> 4];
            *w++ = hex[c & 15];
        }
    }
    *w++ = quote;
    if (ZvUnicodeUCS2_Resize(&out, w - zv::str_units(out)) < 0) {
        Zv_XDECREF(out);
        return nullptr;
    }
    return out;
}

Zv_hash_t bytes_hash(ZvObject* self) {
    ZvBytesInstance* b = as_bytes(self);
    if (b->hash != -1) return b->hash;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(b->data);
    Zv_ssize_t n = Zv_SIZE(self);
    uint64_t x = (uint64_t)p[0] << 7;
    for (Zv_ssize_t i = 0; i < n; ++i) x = (1000003ULL * x) ^ p[i];
    x ^= (uint64_t)n;
    Zv_hash_t h = (Zv_hash_t)x;
    if (h == -1) h = -2;
    b->hash = h;
    return h;
}

ZvObject* bytes_richcompare(ZvObject* a, ZvObject* b, int op) {
    if (!ZvBytes_Check(a) || !ZvBytes_Check(b)) Zv_RETURN_NOTIMPLEMENTED;
    if (op < ZV_CMP_LESS || op > ZV_CMP_GREATER_EQUAL) Zv_RETURN_NOTIMPLEMENTED;
    Zv_ssize_t la = ZvBytes_GET_SIZE(a), lb = ZvBytes_GET_SIZE(b);
    if (a == b) return ZvBool_FromLong(op == ZV_CMP_LESS_EQUAL || op == ZV_CMP_EQUAL || op == ZV_CMP_GREATER_EQUAL);
    if (op == ZV_CMP_EQUAL || op == ZV_CMP_NOT_EQUAL) {
        bool eq = la == lb && std::memcmp(ZvBytes_AS_STRING(a), ZvBytes_AS_STRING(b), (size_t)la) == 0;
        return ZvBool_FromLong(op == ZV_CMP_EQUAL ? eq : !eq);
    }
    Zv_ssize_t n = la < lb ? la : lb;
    int c = std::memcmp(ZvBytes_AS_STRING(a), ZvBytes_AS_STRING(b), (size_t)n);
    if (c == 0) c = la < lb ? -1 : la > lb ? 1 : 0;
    long r;
    switch (op) {
    case ZV_CMP_LESS: r = c < 0; break;
    case ZV_CMP_LESS_EQUAL: r = c <= 0; break;
    case ZV_CMP_GREATER: r = c > 0; break;
    default: r = c >= 0; break;
    }
    return ZvBool_FromLong(r);
}

}  // namespace

extern "C" {

ZvObject* ZvBytes_FromStringAndSize(const char* data, Zv_ssize_t size) {
    if (size < 0) {
        ZvErr_SetString(ZvExc_SystemError, "Negative size passed to ZvBytes_FromStringAndSize");
        return nullptr;
    }
    if (size == 0) return shared_empty();
    if (size == 1 && data) return shared_char((unsigned char)data[0]);
    ZvObject* b = bytes_alloc(size);
    if (b && data) std::memcpy(ZvBytes_AS_STRING(b), data, (size_t)size);
    return b;
}

ZvObject* ZvBytes_FromString(const char* cstr) {
    size_t n = std::strlen(cstr);
    if (n > (size_t)ZV_BYTES_MAX_LENGTH) {
        ZvErr_SetString(ZvExc_OverflowError, "byte string is too long");
        return nullptr;
    }
    return ZvBytes_FromStringAndSize(cstr, (Zv_ssize_t)n);
}

Zv_ssize_t ZvBytes_Size(ZvObject* obj) {
    if (!ZvBytes_Check(obj)) {
        type_error_expected_bytes(obj);
        return -1;
    }
    return ZvBytes_GET_SIZE(obj);
}

char* ZvBytes_AsString(ZvObject* obj) {
    if (!ZvBytes_Check(obj)) {
        type_error_expected_bytes(obj);
        return nullptr;
    }
    return ZvBytes_AS_STRING(obj);
}

int ZvBytes_AsStringAndSize(ZvObject* obj, char** data, Zv_ssize_t* len) {
    if (!data) {
        _ZvErr_BadInternalCall(kSourceName, __LINE__);
        return -1;
    }
    if (!ZvBytes_Check(obj)) {
        type_error_expected_bytes(obj);
        return -1;
    }
    *data = ZvBytes_AS_STRING(obj);
    if (len) {
        *len = ZvBytes_GET_SIZE(obj);
    } else if ((Zv_ssize_t)std::strlen(*data) != ZvBytes_GET_SIZE(obj)) {
        ZvErr_SetString(ZvExc_TypeError, "expected bytes with no null");
        return -1;
    }
    return 0;
}

int _ZvBytes_Resize(ZvObject** pv, Zv_ssize_t newsize) {
    ZvObject* v = *pv;
    // Only an exact bytes object is one block of header and data that may be reallocated;
    // a subclass instance may carry more than that.
    if (!v || !ZvBytes_CheckExact(v) || Zv_REFCNT(v) != 1 || newsize < 0) {
        Zv_XDECREF(v);
        *pv = nullptr;
        _ZvErr_BadInternalCall(kSourceName, __LINE__);
        return -1;
    }
    if (newsize > ZV_BYTES_MAX_LENGTH) {
        Zv_DECREF(v);
        *pv = nullptr;
        ZvErr_NoMemory();
        return -1;
    }
    void* moved = ZvObject_Realloc(v, ZV_BYTES_BASIC_SIZE + (size_t)newsize);
    if (!moved) {
        ZvObject_Free(v);
        *pv = nullptr;
        ZvErr_NoMemory();
        return -1;
    }
    auto* b = static_cast<ZvBytesInstance*>(moved);
    *pv = as_object(b);
    Zv_REFCNT(b) = 1;
    Zv_SIZE(b) = newsize;
    b->data[newsize] = 0;
    b->hash = -1;
    return 0;
}

void ZvBytes_Fini(void) {
    for (auto& slot : characters) Zv_CLEAR(slot);
    Zv_CLEAR(nullstring);
}

ZvTypeInstance ZvBytes_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "bytes",
    .tp_basicsize = ZV_BYTES_BASIC_SIZE,
    .tp_itemsize = 1,
    .tp_destroy = bytes_dealloc,
    .tp_repr = bytes_repr,
    .tp_hash = bytes_hash,
    .tp_str = bytes_repr,
    .tp_flags = ZV_TYPE_BYTES_SUBCLASS | ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "bytes(iterable_of_ints) -> bytes\n"
              "bytes(string, encoding[, errors]) -> bytes\n"
              "bytes(bytes_or_buffer) -> immutable copy of bytes_or_buffer\n"
              "bytes(memory_view) -> bytes\n\n"
              "Construct an immutable array of bytes from:\n"
              "  - an iterable yielding integers in range(256)\n"
              "  - a text string encoded using the specified encoding\n"
              "  - a bytes or a buffer object\n"
              "  - any object implementing the buffer API.",
    .tp_richcompare = bytes_richcompare,
    .tp_free = ZvObject_Free,
};

}  // extern "C"

static_assert(ZV_BYTES_BASIC_SIZE == 33);
