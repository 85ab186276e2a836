// The accessor table: for every one-letter C type code the setter that writes a value into
// C memory, the getter that reads it back and the libffi descriptor, with byte-swapped
// twins for multi-byte numbers. Integer accessors also serve bit fields.
#include <string.h>
#include <wchar.h>

#include <type_traits>

#include "nativecall.hpp"

namespace nativecall {

namespace {

// Picks the swap by the width of U at compile time, so one template serves each integer row. A
// one-byte value has no order to reverse and comes back unchanged.
template <class U>
U byte_swap(U v) {
    if constexpr (sizeof(U) == 1) return v;
    else if constexpr (sizeof(U) == 2) return static_cast<U>(__builtin_bswap16(v));
    else if constexpr (sizeof(U) == 4) return static_cast<U>(__builtin_bswap32(v));
    else return static_cast<U>(__builtin_bswap64(v));
}

// The size argument has two readings: up to kBitFieldLimit it is a plain size, and above it a
// packed bit field description. The accessors must ask this before they unpack it.
inline bool is_bitfield(Zv_ssize_t size) { return size > kBitFieldLimit; }
// The low 16 bits hold the offset and the next 16 the width. A field 3 bits wide at offset 5
// carries (3 << 16) | 5 = 196613, from which bit_count gets 3 and bit_offset 5.
inline unsigned bit_count(Zv_ssize_t size) { return static_cast<unsigned>((size >> 16) & 0xFFFF); }
inline unsigned bit_offset(Zv_ssize_t size) { return static_cast<unsigned>(size & 0xFFFF); }
// A result of 0 means that the field lies in one unit of its declared type; any other value is the
// number of bytes to go through one by one.
inline unsigned bit_window(Zv_ssize_t size) { return static_cast<unsigned>((size >> kBitFieldWindowShift) & 0xFF); }

// Reads a bit field's storage as one number: the unit of type U, or the window of bytes
// a packed field lies in, most significant byte last natively and first when swapped.
template <class U, bool Swapped>
unsigned __int128 load_storage(const void* ptr, unsigned window) {
    // The whole unit is read, so all sizeof(U) bytes at ptr must be readable even for a field of
    // one bit.
    if (!window) {
        U unit;
        memcpy(&unit, ptr, sizeof unit);
        if constexpr (Swapped) unit = byte_swap(unit);
        return unit;
    }
    auto* p = static_cast<const unsigned char*>(ptr);
    // 128 bits are needed because a 64-bit field that does not start on a byte boundary reaches
    // into a ninth byte.
    unsigned __int128 v = 0;
    // With a window of 3, the bytes 01 02 03 give 0x030201 natively and 0x010203 when swapped.
    for (unsigned i = 0; i < window; ++i) v = (v << 8) | p[Swapped ? i : window - 1 - i];
    return v;
}

// The exact inverse of load_storage. Both must agree on window and byte order, or a read followed
// by a write would move the neighbouring bits.
template <class U, bool Swapped>
void store_storage(void* ptr, unsigned window, unsigned __int128 v) {
    if (!window) {
        U unit = static_cast<U>(v);
        if constexpr (Swapped) unit = byte_swap(unit);
        memcpy(ptr, &unit, sizeof unit);
        return;
    }
    auto* p = static_cast<unsigned char*>(ptr);
    // The lowest byte of v goes out first, to the front of the window natively and to its end when
    // swapped, and v then shifts down by one byte.
    for (unsigned i = 0; i < window; ++i, v >>= 8) p[Swapped ? window - 1 - i : i] = static_cast<unsigned char>(v);
}

// A width of 64 is handled apart because shifting a 64-bit one by 64 is undefined in C++. A width
// of 3 gives 7.
inline unsigned long long bit_mask(unsigned bits) { return bits >= 64 ? ~0ULL : (1ULL << bits) - 1; }

// Replaces a bit field's bits with the low bits of v; the other bits of its storage stay.
template <class U, bool Swapped>
void store_bitfield(void* ptr, Zv_ssize_t size, unsigned long long v) {
    unsigned window = bit_window(size), ofs = bit_offset(size);
    // The mask is widened before the shift, since a 64-bit value would lose the bits that the
    // offset pushes past bit 63.
    unsigned __int128 mask = static_cast<unsigned __int128>(bit_mask(bit_count(size))) << ofs;
    unsigned __int128 unit = load_storage<U, Swapped>(ptr, window);
    // For 3 bits at offset 2 the mask is 0x1C. Storing 5 over 0xFF keeps 0xE3, adds 0x14 and gives
    // 0xF7; storing 13 gives the same, as its fourth bit falls outside the mask.
    unit = (unit & ~mask) | ((static_cast<unsigned __int128>(v) << ofs) & mask);
    store_storage<U, Swapped>(ptr, window, unit);
}

// A bit field's bits, zero-extended.
template <class U, bool Swapped>
unsigned long long load_bitfield(const void* ptr, Zv_ssize_t size) {
    unsigned __int128 unit = load_storage<U, Swapped>(ptr, bit_window(size));
    // Shifting before narrowing to 64 bits brings down the bits that lay above bit 63. From 0xF7
    // at offset 2, the shift gives 0x3D and a mask of 3 bits leaves 5.
    return static_cast<unsigned long long>(unit >> bit_offset(size)) & bit_mask(bit_count(size));
}

// ---- Integers --------------------------------------------------------------------------

template <class T, bool Swapped>
ZvObject* int_set(void* ptr, ZvObject* value, Zv_ssize_t size) {
    using U = std::make_unsigned_t<T>;
    // Floats are turned away before any conversion, so a fraction is not cut off silently.
    if (ZvFloat_Check(value)) {
        ZvErr_SetString(ZvExc_TypeError, "int expected instead of float");
        return nullptr;
    }
    unsigned long long v;
    if constexpr (sizeof(T) == 8) {
        v = ZvLong_AsUnsignedLongLongMask(value);
    } else {
        v = ZvLong_AsUnsignedLongMask(value);
    }
    // All ones is both the error mark and what a stored -1 converts to, so only a pending
    // exception tells them apart.
    if (v == static_cast<unsigned long long>(-1) && ZvErr_Occurred()) return nullptr;
    if (is_bitfield(size)) {
        store_bitfield<U, Swapped>(ptr, size, v);
        Zv_RETURN_NONE;
    }
    // Only the low bits that fit U are kept, with no range error: 300 stored in an unsigned char
    // becomes 44.
    U unit = static_cast<U>(v);
    if constexpr (Swapped) unit = byte_swap(unit);
    // memcpy puts no alignment demand on ptr, which a write through a U pointer would.
    memcpy(ptr, &unit, sizeof unit);
    Zv_RETURN_NONE;
}

// Reads what int_set wrote. The signedness of T decides both how a bit field is extended and which
// number constructor is used.
template <class T, bool Swapped>
ZvObject* int_get(void* ptr, Zv_ssize_t size) {
    using U = std::make_unsigned_t<T>;
    if (is_bitfield(size)) {
        unsigned long long u = load_bitfield<U, Swapped>(ptr, size);
        unsigned bits = bit_count(size);
        if constexpr (std::is_signed_v<T>) {
            // Sign extension by hand: the 3-bit pattern 101 has its top bit set, so all bits above
            // it are set too and 5 becomes -3. A 64-bit field already fills the result. The width
            // must be at least 1 for the shift by bits - 1.
            if (bits < 64 && (u >> (bits - 1)) & 1) u |= ~bit_mask(bits);
            return ZvLong_FromLongLong(static_cast<long long>(u));
        } else {
            return ZvLong_FromUnsignedLongLong(u);
        }
    }
    U unit;
    memcpy(&unit, ptr, sizeof unit);
    if constexpr (Swapped) unit = byte_swap(unit);
    // The cast back to T comes before the widening, so the byte 0xFF of a signed char reads as -1
    // and not as 255.
    if constexpr (std::is_signed_v<T>)
        return ZvLong_FromLongLong(static_cast<T>(unit));
    else
        return ZvLong_FromUnsignedLongLong(unit);
}

// ---- Floating types --------------------------------------------------------------------

bool float_value(ZvObject* value, double* out) {
    double x = ZvFloat_AsDouble(value);
    // -1.0 is also a legal value, hence the second test. A failed conversion is reported as a
    // TypeError naming the value's type, and out is left unset.
    if (x == -1.0 && ZvErr_Occurred()) {
        ZvErr_Format(ZvExc_TypeError, " float expected instead of %s instance", Zv_TYPE(value)->tp_name);
        return false;
    }
    *out = x;
    return true;
}

// The width comes from T alone and the size argument is ignored, so floating types have no bit
// field form. Each value passes through double, also for long double.
template <class T>
ZvObject* float_set(void* ptr, ZvObject* value, Zv_ssize_t) {
    double x;
    if (!float_value(value, &x)) return nullptr;
    T v = static_cast<T>(x);
    memcpy(ptr, &v, sizeof v);
    Zv_RETURN_NONE;
}

// The result is built from a double, so a long double is narrowed to that precision on the way
// out.
template <class T>
ZvObject* float_get(void* ptr, Zv_ssize_t) {
    T v;
    memcpy(&v, ptr, sizeof v);
    return ZvFloat_FromDouble(static_cast<double>(v));
}

// Width is 4 for float; any other value takes the 8-byte path. Unlike the plain cast in float_set,
// the packing step can report a failure, which is passed on.
template <int Width>
ZvObject* float_set_swapped(void* ptr, ZvObject* value, Zv_ssize_t) {
    double x;
    if (!float_value(value, &x)) return nullptr;
    auto* p = static_cast<unsigned char*>(ptr);
    // The twin of a little-endian host's type is big-endian.
    if ((Width == 4 ? _ZvFloat_Pack4(x, p, 0) : _ZvFloat_Pack8(x, p, 0)) < 0) return nullptr;
    Zv_RETURN_NONE;
}

// Must use the same byte order flag as float_set_swapped, or a value would not read back as it was
// written.
template <int Width>
ZvObject* float_get_swapped(void* ptr, Zv_ssize_t) {
    auto* p = static_cast<const unsigned char*>(ptr);
    return ZvFloat_FromDouble(Width == 4 ? _ZvFloat_Unpack4(p, 0) : _ZvFloat_Unpack8(p, 0));
}

// ---- Characters and strings ------------------------------------------------------------

ZvObject* c_set(void* ptr, ZvObject* value, Zv_ssize_t) {
    // Each accepted form stores one byte and returns at once. A value of the wrong length or range
    // drops out of the chain to the shared TypeError at the end. For text it is the encoded length
    // that counts, so one character that encodes to two bytes is refused.
    if (ZvUnicode_Check(value)) {
        Ref b = Ref::steal(encode_text(value));
        if (!b) return nullptr;
        if (ZvBytes_GET_SIZE(b.get()) == 1) {
            *static_cast<char*>(ptr) = ZvBytes_AS_STRING(b.get())[0];
            Zv_RETURN_NONE;
        }
    } else if (ZvBytes_Check(value) && ZvBytes_GET_SIZE(value) == 1) {
        *static_cast<char*>(ptr) = ZvBytes_AS_STRING(value)[0];
        Zv_RETURN_NONE;
    } else if (ZvByteArray_Check(value) && ZvByteArray_Size(value) == 1) {
        *static_cast<char*>(ptr) = ZvByteArray_AsString(value)[0];
        Zv_RETURN_NONE;
    } else if (ZvLong_Check(value)) {
        unsigned long long v = ZvLong_AsUnsignedLongLong(value);
        // A number that does not convert, such as a negative one, has its own error cleared so
        // that the caller sees the same TypeError as for 256. The values 0 to 255 are accepted.
        if (ZvErr_Occurred()) {
            ZvErr_Clear();
        } else if (v < 256) {
            *static_cast<unsigned char*>(ptr) = static_cast<unsigned char>(v);
            Zv_RETURN_NONE;
        }
    }
    ZvErr_SetString(ZvExc_TypeError, "one character string expected");
    return nullptr;
}

// The length is given as 1, so a zero byte comes back as a one-byte object and not as an empty
// one.
ZvObject* c_get(void* ptr, Zv_ssize_t) { return ZvBytes_FromStringAndSize(static_cast<char*>(ptr), 1); }

// A str, or bytes decoded by the conversion mode; NULL with the TypeError otherwise.
ZvObject* text_of(ZvObject* value) {
    if (ZvBytes_Check(value)) return decode_bytes(value);
    if (ZvUnicode_Check(value)) {
        // The extra reference lets callers release the result in the same way whether it was
        // decoded or passed through.
        Zv_INCREF(value);
        return value;
    }
    ZvErr_Format(ZvExc_TypeError, "unicode string expected instead of %s instance", Zv_TYPE(value)->tp_name);
    return nullptr;
}

ZvObject* u_set(void* ptr, ZvObject* value, Zv_ssize_t) {
    Ref text = Ref::steal(text_of(value));
    if (!text) return nullptr;
    // Empty text is refused here as well, which makes reading element 0 below valid.
    if (ZvUnicode_GET_SIZE(text.get()) != 1) {
        ZvErr_SetString(ZvExc_TypeError, "one character unicode string expected");
        return nullptr;
    }
    wchar_t w = static_cast<wchar_t>(ZvUnicode_AS_UNICODE(text.get())[0]);
    memcpy(ptr, &w, sizeof w);
    Zv_RETURN_NONE;
}

ZvObject* u_get(void* ptr, Zv_ssize_t) { return ZvUnicodeUCS2_FromWideChar(static_cast<wchar_t*>(ptr), 1); }

// Copies text into a character array of size bytes. Unlike z_set it leaves no pointer to the value
// behind, so it returns None.
ZvObject* s_set(void* ptr, ZvObject* value, Zv_ssize_t size) {
    Ref b;
    if (ZvUnicode_Check(value)) {
        b = Ref::steal(encode_text(value));
        if (!b) return nullptr;
    } else if (ZvBytes_Check(value)) {
        b = Ref::borrow(value);
    } else {
        ZvErr_Format(ZvExc_TypeError, "expected string, %s found", Zv_TYPE(value)->tp_name);
        return nullptr;
    }
    const char* data = ZvBytes_AS_STRING(b.get());
    // Only the part before the first NUL counts: b"ab\0cd" has n = 2 and fits an array of 2.
    Zv_ssize_t n = static_cast<Zv_ssize_t>(strnlen(data, ZvBytes_GET_SIZE(b.get())));
    if (n > size) {
        ZvErr_Format(ZvExc_ValueError, "string too long (%zd, maximum length %zd)", n, size);
        return nullptr;
    }
    memcpy(ptr, data, n);
    // The terminator is written only when there is room. "abc" fills an array of 3 with no
    // terminator, while an array of 4 gets one at index 3; bytes beyond it keep their old
    // contents.
    if (n < size) static_cast<char*>(ptr)[n] = '\0';
    Zv_RETURN_NONE;
}

ZvObject* s_get(void* ptr, Zv_ssize_t size) {
    const char* p = static_cast<const char*>(ptr);
    // The search for the end is bounded by size, because s_set may have filled the array without a
    // terminator.
    return ZvUnicodeUCS2_FromStringAndSize(p, static_cast<Zv_ssize_t>(strnlen(p, size)));
}

ZvObject* U_set(void* ptr, ZvObject* value, Zv_ssize_t size) {
    Ref text = Ref::steal(text_of(value));
    if (!text) return nullptr;
    // size is in bytes while the text length is in characters: 12 bytes hold 3 wchar_t of 4 bytes
    // each.
    Zv_ssize_t capacity = size / static_cast<Zv_ssize_t>(sizeof(wchar_t));
    Zv_ssize_t len = ZvUnicode_GET_SIZE(text.get());
    if (len > capacity) {
        ZvErr_Format(ZvExc_ValueError, "string too long (%zd, maximum length %zd)", len, capacity);
        return nullptr;
    }
    auto* w = static_cast<wchar_t*>(ptr);
    if (ZvUnicodeUCS2_AsWideChar(text.get(), w, capacity) < 0) return nullptr;
    // As in s_set, text that fills the array exactly gets no terminator, so U_get also stops at
    // the capacity.
    if (len < capacity) w[len] = 0;
    // Passes the reference to the text on to the caller, where s_set returns None.
    return text.release();
}

ZvObject* U_get(void* ptr, Zv_ssize_t size) {
    auto* w = static_cast<wchar_t*>(ptr);
    Zv_ssize_t capacity = size / static_cast<Zv_ssize_t>(sizeof(wchar_t)), n = 0;
    while (n < capacity && w[n]) ++n;
    return ZvUnicodeUCS2_FromWideChar(w, n);
}

// Stores a pointer and copies no characters. The object returned owns the buffer pointed to, so
// the pointer is valid only while that object is kept alive. None and integers have no such object
// and return None.
ZvObject* z_set(void* ptr, ZvObject* value, Zv_ssize_t) {
    if (value == Zv_None) {
        *static_cast<char**>(ptr) = nullptr;
        Zv_RETURN_NONE;
    }
    if (ZvBytes_Check(value)) {
        *static_cast<char**>(ptr) = ZvBytes_AS_STRING(value);
        Zv_INCREF(value);
        return value;
    }
    if (ZvUnicode_Check(value)) {
        ZvObject* b = encode_text(value);
        if (!b) return nullptr;
        *static_cast<char**>(ptr) = ZvBytes_AS_STRING(b);
        // The encoded copy has no other owner, so its only reference here goes to the caller;
        // releasing it would leave the stored pointer dangling.
        return b;
    }
    if (ZvLong_Check(value)) {
        // An integer is taken as a raw address, and nothing here checks what it points to.
        unsigned long long v = ZvLong_AsUnsignedLongLongMask(value);
        if (v == static_cast<unsigned long long>(-1) && ZvErr_Occurred()) return nullptr;
        *static_cast<char**>(ptr) = reinterpret_cast<char*>(static_cast<uintptr_t>(v));
        Zv_RETURN_NONE;
    }
    ZvErr_Format(ZvExc_TypeError, "string or integer address expected instead of %s instance", Zv_TYPE(value)->tp_name);
    return nullptr;
}

ZvObject* z_get(void* ptr, Zv_ssize_t) {
    const char* p = *static_cast<char**>(ptr);
    if (!p) Zv_RETURN_NONE;
    // strlen needs a NUL-terminated string at the stored address.
    return ZvBytes_FromStringAndSize(p, static_cast<Zv_ssize_t>(strlen(p)));
}

// Runs when the capsule made by Z_set is destroyed. The name must be the same in both places for
// the pointer to be found.
void free_wide_copy(ZvObject* capsule) { ZvMem_Free(ZvCapsule_GetPointer(capsule, "zvmem")); }

// The wide counterpart of z_set. Text has to be converted, so the pointer goes to a new block
// owned by a capsule, and the caller must hold the returned capsule for as long as the pointer is
// used.
ZvObject* Z_set(void* ptr, ZvObject* value, Zv_ssize_t) {
    if (value == Zv_None) {
        *static_cast<wchar_t**>(ptr) = nullptr;
        Zv_RETURN_NONE;
    }
    if (ZvLong_Check(value)) {
        unsigned long long v = ZvLong_AsUnsignedLongLongMask(value);
        if (v == static_cast<unsigned long long>(-1) && ZvErr_Occurred()) return nullptr;
        *static_cast<wchar_t**>(ptr) = reinterpret_cast<wchar_t*>(static_cast<uintptr_t>(v));
        Zv_RETURN_NONE;
    }
    // Checked ahead of text_of so that the message also mentions integer addresses.
    if (!ZvBytes_Check(value) && !ZvUnicode_Check(value)) {
        ZvErr_Format(ZvExc_TypeError, "unicode string or integer address expected instead of %s instance",
                     Zv_TYPE(value)->tp_name);
        return nullptr;
    }
    Ref text = Ref::steal(text_of(value));
    if (!text) return nullptr;
    Zv_ssize_t len = ZvUnicode_GET_SIZE(text.get());
    // One extra element is for the terminator: 2 characters take 3 * 4 = 12 bytes.
    size_t bytes = (static_cast<size_t>(len) + 1) * sizeof(wchar_t);
    auto* block = static_cast<wchar_t*>(ZvMem_Malloc(bytes));
    if (!block) {
        ZvErr_NoMemory();
        return nullptr;
    }
    // The copy below is limited to len characters, so this zeroing is what supplies the
    // terminator.
    memset(block, 0, bytes);
    ZvObject* keep = ZvCapsule_New(block, "zvmem", free_wide_copy);
    if (!keep) {
        // Without a capsule nobody owns the block yet, so it is freed directly. After this point
        // releasing keep frees it, and a second free here would be wrong.
        ZvMem_Free(block);
        return nullptr;
    }
    if (ZvUnicodeUCS2_AsWideChar(text.get(), block, len) < 0) {
        Zv_DECREF(keep);
        return nullptr;
    }
    *static_cast<wchar_t**>(ptr) = block;
    return keep;
}

ZvObject* Z_get(void* ptr, Zv_ssize_t) {
    const wchar_t* p = *static_cast<wchar_t**>(ptr);
    if (!p) Zv_RETURN_NONE;
    return ZvUnicodeUCS2_FromWideChar(p, static_cast<Zv_ssize_t>(wcslen(p)));
}

// Takes only None and integers. Text and bytes are refused, as there is no way here to tell what
// they should point to.
ZvObject* P_set(void* ptr, ZvObject* value, Zv_ssize_t) {
    if (value == Zv_None) {
        *static_cast<void**>(ptr) = nullptr;
        Zv_RETURN_NONE;
    }
    if (!ZvLong_Check(value)) {
        ZvErr_SetString(ZvExc_TypeError, "cannot be converted to pointer");
        return nullptr;
    }
    unsigned long v = ZvLong_AsUnsignedLongMask(value);
    if (v == static_cast<unsigned long>(-1) && ZvErr_Occurred()) return nullptr;
    *static_cast<void**>(ptr) = reinterpret_cast<void*>(v);
    Zv_RETURN_NONE;
}

ZvObject* P_get(void* ptr, Zv_ssize_t) {
    void* p = *static_cast<void**>(ptr);
    // A null pointer reads as None, so storing the integer 0 does not give 0 back.
    if (!p) Zv_RETURN_NONE;
    return ZvLong_FromVoidPtr(p);
}

// A bool bit field keeps its neighbours: bool fields of one structure share a byte.
ZvObject* bool_set(void* ptr, ZvObject* value, Zv_ssize_t size) {
    int t = ZvObject_IsTrue(value);
    // The truth test can fail with an exception; memory has not been touched by then.
    if (t < 0) return nullptr;
    if (is_bitfield(size))
        store_bitfield<unsigned char, false>(ptr, size, t ? 1 : 0);
    else
        *static_cast<unsigned char*>(ptr) = t ? 1 : 0;
    Zv_RETURN_NONE;
}

// Any non-zero byte counts as true, since C code may have stored a value other than 1.
ZvObject* bool_get(void* ptr, Zv_ssize_t size) {
    if (is_bitfield(size)) return ZvBool_FromLong(load_bitfield<unsigned char, false>(ptr, size) != 0);
    return ZvBool_FromLong(*static_cast<unsigned char*>(ptr) != 0);
}

ZvObject* O_set(void* ptr, ZvObject* value, Zv_ssize_t) {
    *static_cast<ZvObject**>(ptr) = value;
    // The new reference belongs to the returned value, not to the C memory, which holds a bare
    // pointer. The caller must keep the returned object for as long as that pointer may be read.
    Zv_INCREF(value);
    return value;
}

ZvObject* O_get(void* ptr, Zv_ssize_t) {
    ZvObject* o = *static_cast<ZvObject**>(ptr);
    if (!o) {
        // An exception that is already pending is kept, as it tells more than the general message.
        if (!ZvErr_Occurred()) ZvErr_SetString(ZvExc_ValueError, "ZvObject is NULL");
        return nullptr;
    }
    Zv_INCREF(o);
    return o;
}

// The 'u' row's descriptor is filled on first lookup: wchar_t is a 32-bit signed int here.
FieldDesc formattable[] = {
    {'s', s_set, s_get, &ffi_type_pointer, nullptr, nullptr},
    {'b', int_set<signed char, false>, int_get<signed char, false>, &ffi_type_sint8, nullptr, nullptr},
    {'B', int_set<unsigned char, false>, int_get<unsigned char, false>, &ffi_type_uint8, nullptr, nullptr},
    {'c', c_set, c_get, &ffi_type_sint8, nullptr, nullptr},
    {'d', float_set<double>, float_get<double>, &ffi_type_double, float_set_swapped<8>, float_get_swapped<8>},
    {'g', float_set<long double>, float_get<long double>, &ffi_type_longdouble, nullptr, nullptr},
    {'f', float_set<float>, float_get<float>, &ffi_type_float, float_set_swapped<4>, float_get_swapped<4>},
    {'h', int_set<short, false>, int_get<short, false>, &ffi_type_sint16, int_set<short, true>, int_get<short, true>},
    {'H', int_set<unsigned short, false>, int_get<unsigned short, false>, &ffi_type_uint16,
     int_set<unsigned short, true>, int_get<unsigned short, true>},
    {'i', int_set<int, false>, int_get<int, false>, &ffi_type_sint32, int_set<int, true>, int_get<int, true>},
    {'I', int_set<unsigned, false>, int_get<unsigned, false>, &ffi_type_uint32, int_set<unsigned, true>,
     int_get<unsigned, true>},
    {'l', int_set<long, false>, int_get<long, false>, &ffi_type_sint64, int_set<long, true>, int_get<long, true>},
    {'L', int_set<unsigned long, false>, int_get<unsigned long, false>, &ffi_type_uint64,
     int_set<unsigned long, true>, int_get<unsigned long, true>},
    {'q', int_set<long long, false>, int_get<long long, false>, &ffi_type_sint64, int_set<long long, true>,
     int_get<long long, true>},
    {'Q', int_set<unsigned long long, false>, int_get<unsigned long long, false>, &ffi_type_uint64,
     int_set<unsigned long long, true>, int_get<unsigned long long, true>},
    {'P', P_set, P_get, &ffi_type_pointer, nullptr, nullptr},
    {'z', z_set, z_get, &ffi_type_pointer, nullptr, nullptr},
    {'u', u_set, u_get, nullptr, nullptr, nullptr},
    {'U', U_set, U_get, &ffi_type_pointer, nullptr, nullptr},
    {'Z', Z_set, Z_get, &ffi_type_pointer, nullptr, nullptr},
    {'?', bool_set, bool_get, &ffi_type_uint8, nullptr, nullptr},
    {'O', O_set, O_get, &ffi_type_pointer, nullptr, nullptr},
    {0, nullptr, nullptr, nullptr, nullptr, nullptr},
};

// It also keeps the descriptor set in get_fielddesc, a 32-bit signed int, equal in width to what
// u_set writes.
static_assert(sizeof(wchar_t) == 4, "the 'u' row assumes a 32-bit wchar_t");

// Walks the table until the closing row, whose code is 0, so that row must stay last. A letter
// without a row gives nullptr.
const FieldDesc* row_of(char code) {
    for (const FieldDesc* fd = formattable; fd->code; ++fd)
        if (fd->code == code) return fd;
    return nullptr;
}

}  // namespace

// Looks up the row for the first letter of code; later letters are ignored. Callers get a pointer
// into the shared table, not a copy, and nullptr for an unknown letter.
const FieldDesc* get_fielddesc(const char* code) {
    static bool initialized = false;
    if (!initialized) {
        initialized = true;
        for (FieldDesc* fd = formattable; fd->code; ++fd)
            if (fd->code == 'u') fd->pffi_type = &ffi_type_sint32;
    }
    return row_of(code[0]);
}

// Tells whether fn is the getter in getfunc for this letter. A null fn or an unknown letter gives
// false. It goes to row_of directly, as the descriptor filled in by get_fielddesc plays no part in
// the comparison.
bool is_getter(GetterFn fn, char code) {
    const FieldDesc* fd = row_of(code);
    return fn && fd && fd->getfunc == fn;
}

bool is_setter(SetterFn fn, char code) {
    const FieldDesc* fd = row_of(code);
    return fn && fd && fd->setfunc == fn;
}

}  // namespace nativecall
