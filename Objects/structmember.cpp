// Member access: fields of native instance records read and written by their entries.
#include <climits>
#include <cstring>

#include "zelvan.h"

namespace {

// Types the bytes at m->offset inside the record. The offset counts from the record's start in
// bytes, so obj has to be a char pointer. Nothing checks T against the real field, so each case
// below must name exactly the type its kind stands for.
template <class T>
T& field(char* obj, const ZvMemberEntry* m) {
    return *reinterpret_cast<T*>(obj + m->offset);
}
template <class T>
const T& field(const char* obj, const ZvMemberEntry* m) {
    return *reinterpret_cast<const T*>(obj + m->offset);
}

// A range warning after the store: 0, or -1 when the warning became an error.
int warn(const char* message) { return ZvErr_WarnEx(ZvExc_RuntimeWarning, message, 1) < 0 ? -1 : 0; }

// The int conversion: false (with the error set) when it failed.
bool as_long(ZvObject* v, long* out) {
    *out = ZvLong_AsLong(v);
    return !(*out == -1 && ZvErr_Occurred());
}

// The unsigned conversion, falling back on the signed one for negative values; *negative
// tells which was used. False with the error set when neither converts.
bool as_unsigned_long(ZvObject* v, unsigned long* out, bool* negative) {
    *negative = false;
    *out = ZvLong_AsUnsignedLong(v);
    // ULONG_MAX is both a legal value and the failure marker, so only the pending error tells them
    // apart.
    if (*out != static_cast<unsigned long>(-1) || !ZvErr_Occurred()) return true;
    // The first error must go before the retry: for -1, as_long gets -1 and would take a leftover
    // error for its own failure.
    ZvErr_Clear();
    long signed_value;
    if (!as_long(v, &signed_value)) return false;
    *out = static_cast<unsigned long>(signed_value);
    *negative = true;
    return true;
}

}  // namespace

extern "C" {

// Picks the C type by m->kind, loads the field and boxes it. The result is a new reference, or
// null with an error set.
ZvObject* ZvMember_GetOne(const char* obj, ZvMemberEntry* m) {
    switch (m->kind) {
    case ZV_MEMBER_BOOL:
        return ZvBool_FromLong(field<char>(obj, m));
    case ZV_MEMBER_BYTE:
        // Spelled signed char because the sign of plain char depends on the platform; a stored
        // 0xFF reads as -1 here and as 255 in the next case.
        return ZvLong_FromLong(field<signed char>(obj, m));
    case ZV_MEMBER_UBYTE:
        return ZvLong_FromUnsignedLong(field<unsigned char>(obj, m));
    case ZV_MEMBER_SHORT:
        return ZvLong_FromLong(field<short>(obj, m));
    case ZV_MEMBER_USHORT:
        return ZvLong_FromUnsignedLong(field<unsigned short>(obj, m));
    case ZV_MEMBER_INT:
        return ZvLong_FromLong(field<int>(obj, m));
    case ZV_MEMBER_UINT:
        return ZvLong_FromUnsignedLong(field<unsigned int>(obj, m));
    case ZV_MEMBER_LONG:
        return ZvLong_FromLong(field<long>(obj, m));
    case ZV_MEMBER_ULONG:
        return ZvLong_FromUnsignedLong(field<unsigned long>(obj, m));
    case ZV_MEMBER_LONGLONG:
        return ZvLong_FromLongLong(field<long long>(obj, m));
    case ZV_MEMBER_ULONGLONG:
        return ZvLong_FromUnsignedLongLong(field<unsigned long long>(obj, m));
    case ZV_MEMBER_SSIZE:
        return ZvLong_FromSsize_t(field<Zv_ssize_t>(obj, m));
    case ZV_MEMBER_FLOAT:
        return ZvFloat_FromDouble(field<float>(obj, m));
    case ZV_MEMBER_DOUBLE:
        return ZvFloat_FromDouble(field<double>(obj, m));
    case ZV_MEMBER_CSTRING: {
        const char* text = field<const char*>(obj, m);
        // A null pointer is a valid state of this kind and reads as None.
        if (!text) Zv_RETURN_NONE;
        return ZvUnicode_FromString(text);
    }
    case ZV_MEMBER_INLINE_CSTRING:
        // The characters sit in the record itself, so the field's address is passed rather than a
        // pointer loaded from it. They must end in a zero byte.
        return ZvUnicode_FromString(obj + m->offset);
    case ZV_MEMBER_CHAR:
        // A lone char has no terminator, hence the explicit length of 1.
        return ZvUnicode_FromStringAndSize(obj + m->offset, 1);
    case ZV_MEMBER_OBJECT: {
        ZvObject* v = field<ZvObject*>(obj, m);
        // An empty slot reads as None here, while the strict kind below raises AttributeError with
        // the member's name.
        if (!v) v = Zv_None;
        Zv_INCREF(v);
        return v;
    }
    case ZV_MEMBER_OBJECT_STRICT: {
        ZvObject* v = field<ZvObject*>(obj, m);
        if (!v) {
            ZvErr_SetString(ZvExc_AttributeError, m->name);
            return nullptr;
        }
        Zv_INCREF(v);
        return v;
    }
    case ZV_MEMBER_NONE:
        Zv_RETURN_NONE;
    default:
        ZvErr_SetString(ZvExc_SystemError, "bad memberdescr type");
        return nullptr;
    }
}

// Every conversion is checked before anything is stored, so a value that cannot be
// converted leaves the field as it was.
int ZvMember_SetOne(char* obj, ZvMemberEntry* m, ZvObject* v) {
    // C string pointers are refused even without the read-only flag, which is why the switch below
    // has no case for them.
    if ((m->flags & ZV_MEMBER_READONLY) || m->kind == ZV_MEMBER_CSTRING) {
        ZvErr_SetString(ZvExc_AttributeError, "readonly attribute");
        return -1;
    }
    // A null v asks for deletion. Only the two object kinds get past this block with it, so the
    // other cases may use v without a null check.
    if (!v) {
        // Deleting a strict member that is already empty fails just as reading it does.
        if (m->kind == ZV_MEMBER_OBJECT_STRICT && !field<ZvObject*>(obj, m)) {
            ZvErr_SetString(ZvExc_AttributeError, m->name);
            return -1;
        }
        if (m->kind != ZV_MEMBER_OBJECT && m->kind != ZV_MEMBER_OBJECT_STRICT) {
            ZvErr_SetString(ZvExc_TypeError, "can't delete numeric/char attribute");
            return -1;
        }
    }
    switch (m->kind) {
    case ZV_MEMBER_BOOL:
        // Only real bool objects pass; the integers 0 and 1 are refused.
        if (!ZvBool_Check(v)) {
            ZvErr_SetString(ZvExc_TypeError, "attribute value type must be bool");
            return -1;
        }
        field<char>(obj, m) = v == Zv_True ? 1 : 0;
        return 0;
    case ZV_MEMBER_BYTE: {
        long x;
        if (!as_long(v, &x)) return -1;
        // The narrowed value is stored before the range test, so if the warning is turned into an
        // error the call returns -1 with the field already changed. The other narrowing integer
        // cases work the same way.
        field<signed char>(obj, m) = static_cast<signed char>(x);
        if (x > SCHAR_MAX || x < SCHAR_MIN) return warn("Truncation of value to char");
        return 0;
    }
    case ZV_MEMBER_UBYTE: {
        long x;
        if (!as_long(v, &x)) return -1;
        field<unsigned char>(obj, m) = static_cast<unsigned char>(x);
        // The cast folds both range ends into one test: 256 is stored as 0 and exceeds UCHAR_MAX,
        // while -1 is stored as 255 and turns into ULONG_MAX, which exceeds it too.
        if (static_cast<unsigned long>(x) > UCHAR_MAX) return warn("Truncation of value to unsigned char");
        return 0;
    }
    case ZV_MEMBER_SHORT: {
        long x;
        if (!as_long(v, &x)) return -1;
        field<short>(obj, m) = static_cast<short>(x);
        if (x > SHRT_MAX || x < SHRT_MIN) return warn("Truncation of value to short");
        return 0;
    }
    case ZV_MEMBER_USHORT: {
        long x;
        if (!as_long(v, &x)) return -1;
        field<unsigned short>(obj, m) = static_cast<unsigned short>(x);
        if (static_cast<unsigned long>(x) > USHRT_MAX) return warn("Truncation of value to unsigned short");
        return 0;
    }
    case ZV_MEMBER_INT: {
        long x;
        if (!as_long(v, &x)) return -1;
        field<int>(obj, m) = static_cast<int>(x);
        // Can only be true where long is wider than int.
        if (x > INT_MAX || x < INT_MIN) return warn("Truncation of value to int");
        return 0;
    }
    case ZV_MEMBER_UINT: {
        unsigned long x;
        bool negative;
        if (!as_unsigned_long(v, &x, &negative)) return -1;
        field<unsigned int>(obj, m) = static_cast<unsigned int>(x);
        // The two warnings are independent. With a 64-bit long, -1 arrives as ULONG_MAX, is stored
        // as UINT_MAX and raises this warning, then the truncation one as well, unless the first
        // became an error.
        if (negative && warn("Writing negative value into unsigned field") < 0) return -1;
        if (x > UINT_MAX) return warn("Truncation of value to unsigned int");
        return 0;
    }
    case ZV_MEMBER_LONG: {
        long x;
        if (!as_long(v, &x)) return -1;
        field<long>(obj, m) = x;
        return 0;
    }
    case ZV_MEMBER_ULONG: {
        unsigned long x;
        bool negative;
        if (!as_unsigned_long(v, &x, &negative)) return -1;
        field<unsigned long>(obj, m) = x;
        if (negative) return warn("Writing negative value into unsigned field");
        return 0;
    }
    case ZV_MEMBER_SSIZE: {
        Zv_ssize_t x = ZvLong_AsSsize_t(v);
        if (x == -1 && ZvErr_Occurred()) return -1;
        field<Zv_ssize_t>(obj, m) = x;
        return 0;
    }
    case ZV_MEMBER_FLOAT: {
        double x = ZvFloat_AsDouble(v);
        // -1.0 is an ordinary value too, so it counts as failure only with an error pending.
        if (x == -1.0 && ZvErr_Occurred()) return -1;
        // Precision is lost without a warning, unlike in the integer cases: 0.1 reads back as
        // about 0.1000000015.
        field<float>(obj, m) = static_cast<float>(x);
        return 0;
    }
    case ZV_MEMBER_DOUBLE: {
        double x = ZvFloat_AsDouble(v);
        if (x == -1.0 && ZvErr_Occurred()) return -1;
        field<double>(obj, m) = x;
        return 0;
    }
    case ZV_MEMBER_LONGLONG: {
        long long x = ZvLong_AsLongLong(v);
        if (x == -1 && ZvErr_Occurred()) return -1;
        field<long long>(obj, m) = x;
        return 0;
    }
    case ZV_MEMBER_ULONGLONG: {
        unsigned long long x;
        // Int objects use the full unsigned 64-bit conversion. Anything else goes through long, so
        // a result of -1 there is stored as the largest unsigned value, with no warning.
        if (ZvType_FastSubclass(Zv_TYPE(v), ZV_TYPE_INT_SUBCLASS)) {
            x = ZvLong_AsUnsignedLongLong(v);
            if (x == static_cast<unsigned long long>(-1) && ZvErr_Occurred()) return -1;
        } else {
            long signed_value;
            if (!as_long(v, &signed_value)) return -1;
            x = static_cast<unsigned long long>(signed_value);
        }
        field<unsigned long long>(obj, m) = x;
        return 0;
    }
    case ZV_MEMBER_OBJECT:
    case ZV_MEMBER_OBJECT_STRICT: {
        // The order matters. Taking the new reference first keeps the object alive when v is
        // already in the slot, and releasing the old one last means that any code its destruction
        // runs finds the new value in the field. For a deletion v is null, and the slot simply
        // becomes empty.
        ZvObject* old = field<ZvObject*>(obj, m);
        Zv_XINCREF(v);
        field<ZvObject*>(obj, m) = v;
        Zv_XDECREF(old);
        return 0;
    }
    case ZV_MEMBER_CHAR: {
        Zv_ssize_t len = 0;
        // The type check comes first so that the conversion only sees str objects. Other types, a
        // failed conversion, an empty string and "ab" all end in the same bad argument error.
        const char* text = ZvUnicode_Check(v) ? _ZvUnicode_AsStringAndSize(v, &len) : nullptr;
        if (!text || len != 1) {
            ZvErr_BadArgument();
            return -1;
        }
        field<char>(obj, m) = text[0];
        return 0;
    }
    default: {
        char buf[160];
        // The size limit cuts a long member name short instead of overrunning buf.
        ZvOS_snprintf(buf, sizeof buf, "bad memberdescr type for %s", m->name);
        ZvErr_SetString(ZvExc_SystemError, buf);
        return -1;
    }
    }
}

}  // extern "C"
