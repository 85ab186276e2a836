// The _struct module: format strings compiled into Struct objects, packing values into
// binary records and unpacking them, with a small cache for the module-level calls.
#include <bit>
#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "method_table.hpp"
#include "../Zelvan/ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

using zv::kw_fn;

// Converters take the address of the item inside the record, with no promise that it is aligned.
// An UnpackFn returns a new object, or nullptr with an exception set. A PackFn returns 0, or a
// negative value with an exception set.
struct FormatEntry;
using UnpackFn = ZvObject* (*)(const char*, const FormatEntry*);
using PackFn = int (*)(char*, ZvObject*, const FormatEntry*);

// One format character in one byte order. Rows sit in static tables closed by a row whose format
// is 0, and compiled Structs point straight at them, so a row must stay at its address for the
// life of the process.
struct FormatEntry {
    char format;
    // Bytes taken by one item. For 's', 'p' and 'x' this is 1, so the count before the character
    // is a byte count.
    Zv_ssize_t size;
    // 0 means the item is placed without padding, as in the standard tables and for the one-byte
    // character codes.
    Zv_ssize_t alignment;
    // Null, like pack, for 'x', 's' and 'p'. 'x' yields no CodeEntry and the other two are handled
    // inline by the pack and unpack loops, so neither pointer is called for them.
    UnpackFn unpack;
    PackFn pack;
};

// One value of the record, with its place already worked out. "2h" gives two of these, "2s" gives
// one, and "2x" gives none, only a larger offset for what follows.
struct CodeEntry {
    const FormatEntry* entry;  // nullptr in the end marker
    // Counted from the start of the record, padding included.
    Zv_ssize_t offset;
    // The whole field width for 's' and 'p', the entry's own size for other codes, and 0 in the
    // end marker.
    Zv_ssize_t size;
};

// A compiled format. The codes array, record_size and value_count are set together by prepare_s
// and must keep describing the same layout, since the pack and unpack loops take their bounds from
// them.
struct StructInstance {
    ZV_OBJECT_HEAD
    Zv_ssize_t record_size;
    // The number of code entries before the end marker, which is also the number of arguments to
    // pack and the length of the unpacked tuple.
    Zv_ssize_t value_count;
    // Owned, from malloc and released with free. It stays null until the first successful
    // prepare_s, and compiled() relies on that.
    CodeEntry* codes;
    // An owned reference: None after s_new, a bytes object once s_init has accepted its argument.
    ZvObject* format;
    ZvObject* weak_refs;
};

// Maps the format object as passed by the caller to its Struct. It is null until the first
// module-level call and again after _clearcache, so cache_struct has to test it.
ZvObject* cache = nullptr;
// Created once by the module init function, before a Struct can be built, and kept from then on
// because the converters raise it through this global.
ZvObject* StructError = nullptr;

// ---- integer fetching -------------------------------------------------------------------

// Non-int arguments and out-of-range values both become struct.error; other failures of
// the conversion pass through.
int overflow_to_range_error() {
    // Only an OverflowError is replaced. Another pending exception is left as it is, and -1 is
    // returned in both cases so the caller can pass the result on.
    if (ZvErr_ExceptionMatches(ZvExc_OverflowError)) ZvErr_SetString(StructError, "argument out of range");
    return -1;
}

// The int itself, for the converters that take arbitrary-size ints.
ZvObject* get_zvlong(ZvObject* v) {
    if (!ZvLong_Check(v)) {
        ZvErr_SetString(StructError, "required argument is not an integer");
        return nullptr;
    }
    // Still the caller's reference: no count is taken, so the result must not be released.
    return v;
}

// The C integer of an int, by the int's own conversion to T.
template <class T, T (*Convert)(ZvObject*)>
int get_integer(ZvObject* v, T* p) {
    // The type test comes first so that a non-int is reported as struct.error and never reaches
    // the conversion.
    if (!get_zvlong(v)) return -1;
    T x = Convert(v);
    // -1 is both the error value and a legal result (for unsigned T it is the largest value), so
    // only a pending exception tells the two apart.
    if (x == static_cast<T>(-1) && ZvErr_Occurred()) return overflow_to_range_error();
    *p = x;
    return 0;
}

int get_long(ZvObject* v, long* p) { return get_integer<long, ZvLong_AsLong>(v, p); }
int get_ulong(ZvObject* v, unsigned long* p) { return get_integer<unsigned long, ZvLong_AsUnsignedLong>(v, p); }
int get_longlong(ZvObject* v, long long* p) { return get_integer<long long, ZvLong_AsLongLong>(v, p); }
int get_ulonglong(ZvObject* v, unsigned long long* p) {
    return get_integer<unsigned long long, ZvLong_AsUnsignedLongLong>(v, p);
}

int get_double(ZvObject* v, double* p) {
    double x = ZvFloat_AsDouble(v);
    // -1.0 is a legal value too, hence the check for a pending exception. Whatever the conversion
    // raised is then replaced by struct.error.
    if (x == -1 && ZvErr_Occurred()) {
        ZvErr_SetString(StructError, "required argument is not a float");
        return -1;
    }
    *p = x;
    return 0;
}

// Derives the limits from the field width for the message. With size 2, ulargest is 65535, so the
// unsigned text says 0 to 65535 and the signed one -32768 to 32767. It returns -1 so that a packer
// can return it directly.
int range_error(const FormatEntry* f, bool is_unsigned) {
    // Eight-byte fields are set apart because shifting a 64-bit size_t by 64 bits is undefined.
    size_t ulargest = f->size >= 8 ? ~size_t{0} : (size_t{1} << (f->size * 8)) - 1;
    if (is_unsigned) {
        ZvErr_Format(StructError, "'%c' format requires 0 <= number <= %zu", f->format, ulargest);
    } else {
        Zv_ssize_t largest = static_cast<Zv_ssize_t>(ulargest >> 1);
        ZvErr_Format(StructError, "'%c' format requires %zd <= number <= %zd", f->format, -largest - 1,
                     largest);
    }
    return -1;
}

// ---- native converters: C values copied through a local, so no alignment is needed -----

template <class T>
T load(const char* p) {
    T x;
    std::memcpy(&x, p, sizeof x);
    return x;
}

template <class T>
void store(char* p, T x) {
    std::memcpy(p, &x, sizeof x);
}

ZvObject* nu_char(const char* p, const FormatEntry*) { return ZvBytes_FromStringAndSize(p, 1); }
ZvObject* nu_byte(const char* p, const FormatEntry*) { return ZvLong_FromLong(load<signed char>(p)); }
ZvObject* nu_ubyte(const char* p, const FormatEntry*) { return ZvLong_FromLong(load<unsigned char>(p)); }
ZvObject* nu_short(const char* p, const FormatEntry*) { return ZvLong_FromLong(load<short>(p)); }
ZvObject* nu_ushort(const char* p, const FormatEntry*) { return ZvLong_FromLong(load<unsigned short>(p)); }
ZvObject* nu_int(const char* p, const FormatEntry*) { return ZvLong_FromLong(load<int>(p)); }
ZvObject* nu_uint(const char* p, const FormatEntry*) { return ZvLong_FromUnsignedLong(load<unsigned int>(p)); }
ZvObject* nu_long(const char* p, const FormatEntry*) { return ZvLong_FromLong(load<long>(p)); }
ZvObject* nu_ulong(const char* p, const FormatEntry*) {
    unsigned long x = load<unsigned long>(p);
    // Values that fit a signed long go through the signed constructor and only the upper half
    // through the unsigned one. The resulting number is the same on either path.
    if (x <= static_cast<unsigned long>(LONG_MAX)) return ZvLong_FromLong(static_cast<long>(x));
    return ZvLong_FromUnsignedLong(x);
}
ZvObject* nu_longlong(const char* p, const FormatEntry*) { return ZvLong_FromLongLong(load<long long>(p)); }
ZvObject* nu_ulonglong(const char* p, const FormatEntry*) {
    unsigned long long x = load<unsigned long long>(p);
    if (x <= static_cast<unsigned long long>(LLONG_MAX)) return ZvLong_FromLongLong(static_cast<long long>(x));
    return ZvLong_FromUnsignedLongLong(x);
}
// A bool object with a byte other than 0 or 1 would be undefined; the byte is read as an
// unsigned char and compared with zero.
ZvObject* nu_bool(const char* p, const FormatEntry*) { return ZvBool_FromLong(load<unsigned char>(p) != 0); }
ZvObject* nu_float(const char* p, const FormatEntry*) { return ZvFloat_FromDouble(load<float>(p)); }
ZvObject* nu_double(const char* p, const FormatEntry*) { return ZvFloat_FromDouble(load<double>(p)); }
ZvObject* nu_void_p(const char* p, const FormatEntry*) { return ZvLong_FromVoidPtr(load<void*>(p)); }

// The small codes, whose range error names the C limits in its own words.
template <class T, long Low, long High>
int np_ranged(char* p, ZvObject* v, const char* message) {
    // Fetched as a long and compared before the cast to T, since narrowing first would wrap: 300
    // as an unsigned char would become 44 and pass the test. A value too large even for a long has
    // already failed in get_long with its own message.
    long x;
    if (get_long(v, &x) < 0) return -1;
    if (x < Low || x > High) {
        ZvErr_SetString(StructError, message);
        return -1;
    }
    store(p, static_cast<T>(x));
    return 0;
}

int np_byte(char* p, ZvObject* v, const FormatEntry*) {
    return np_ranged<signed char, -128, 127>(p, v, "byte format requires -128 <= number <= 127");
}

int np_ubyte(char* p, ZvObject* v, const FormatEntry*) {
    return np_ranged<unsigned char, 0, 255>(p, v, "ubyte format requires 0 <= number <= 255");
}

// Takes one byte, either from a bytes object or from a str whose encoded form is one byte long.
// The length is tested after encoding, so a single character that encodes to two bytes is refused.
int np_char(char* p, ZvObject* v, const FormatEntry*) {
    if (ZvUnicode_Check(v)) {
        v = _ZvUnicode_AsDefaultEncodedString(v, nullptr);  // borrowed, cached on the str
        if (!v) return -1;
    }
    if (!ZvBytes_Check(v) || Zv_SIZE(v) != 1) {
        ZvErr_SetString(StructError, "char format requires bytes or string of length 1");
        return -1;
    }
    *p = ZvBytes_AS_STRING(v)[0];
    return 0;
}

int np_short(char* p, ZvObject* v, const FormatEntry*) {
    return np_ranged<short, SHRT_MIN, SHRT_MAX>(p, v, "short format requires SHRT_MIN <= number <= SHRT_MAX");
}

int np_ushort(char* p, ZvObject* v, const FormatEntry*) {
    return np_ranged<unsigned short, 0, USHRT_MAX>(p, v, "ushort format requires 0 <= number <= USHRT_MAX");
}

int np_int(char* p, ZvObject* v, const FormatEntry* f) {
    long x;
    if (get_long(v, &x) < 0) return -1;
    // Where long is wider than int, values between the two ranges are caught here. Beyond long,
    // get_long has already raised "argument out of range".
    if (x < INT_MIN || x > INT_MAX) return range_error(f, false);
    store(p, static_cast<int>(x));
    return 0;
}

int np_uint(char* p, ZvObject* v, const FormatEntry* f) {
    unsigned long x;
    if (get_ulong(v, &x) < 0) return -1;
    // A negative number does not get this far: the conversion to unsigned long refuses it, and the
    // message is then the general one from overflow_to_range_error.
    if (x > UINT_MAX) return range_error(f, true);
    store(p, static_cast<unsigned int>(x));
    return 0;
}

// The codes that store the fetched value as it comes.
template <class T, class Fetched, int (*Get)(ZvObject*, Fetched*)>
int np_plain(char* p, ZvObject* v, const FormatEntry*) {
    // Get has already refused what does not fit Fetched, and in the instances below T and Fetched
    // are the same type, so the cast loses nothing.
    Fetched x;
    if (Get(v, &x) < 0) return -1;
    store(p, static_cast<T>(x));
    return 0;
}

constexpr PackFn np_long = np_plain<long, long, get_long>;
constexpr PackFn np_ulong = np_plain<unsigned long, unsigned long, get_ulong>;
constexpr PackFn np_longlong = np_plain<long long, long long, get_longlong>;
constexpr PackFn np_ulonglong = np_plain<unsigned long long, unsigned long long, get_ulonglong>;
constexpr PackFn np_double = np_plain<double, double, get_double>;

// A finite value beyond the float range is refused as the standard sizes refuse it, not
// stored as an infinity; the bytes written are the host's own float.
int np_float(char* p, ZvObject* v, const FormatEntry*) {
    double x;
    if (get_double(v, &x) < 0) return -1;
    return _ZvFloat_Pack4(x, reinterpret_cast<unsigned char*>(p), std::endian::native == std::endian::little);
}

// Shared by the native and the standard tables: a bool is one byte either way.
int np_bool(char* p, ZvObject* v, const FormatEntry*) {
    // Accepts an object of whatever type and stores its truth value. Finding that value can run
    // the object's own code and can fail, which shows as a negative result.
    int t = ZvObject_IsTrue(v);
    if (t < 0) return -1;
    *p = static_cast<char>(t ? 1 : 0);
    return 0;
}

int np_void_p(char* p, ZvObject* v, const FormatEntry*) {
    if (!get_zvlong(v)) return -1;
    void* x = ZvLong_AsVoidPtr(v);
    // A null pointer is the valid result for 0, so it counts as a failure only with an exception
    // pending. An OverflowError left here is turned into struct.error by s_pack_internal.
    if (!x && ZvErr_Occurred()) return -1;
    store(p, x);
    return 0;
}

// ---- standard converters, one family per byte order --------------------------------------

template <bool Little>
unsigned long long read_bytes(const char* p, Zv_ssize_t size) {
    // Going through unsigned char matters: a plain char of 0x80 or more could be negative, and its
    // sign bits would spill over the bytes already gathered.
    const unsigned char* b = reinterpret_cast<const unsigned char*>(p);
    unsigned long long x = 0;
    // Starts at the most significant byte, which is the last one in little-endian order. The bytes
    // 01 02 give 0x0102 = 258 read as big-endian and 0x0201 = 513 read as little-endian.
    for (Zv_ssize_t i = 0; i < size; i++) x = (x << 8) | b[Little ? size - 1 - i : i];
    return x;
}

template <bool Little>
void write_bytes(char* p, unsigned long long x, Zv_ssize_t size) {
    // Emits the least significant byte first, at the front for little-endian and at the back for
    // big-endian. 258 in two bytes becomes 02 01 or 01 02. Bits above the field width are dropped
    // silently, so callers check the range beforehand.
    for (Zv_ssize_t i = 0; i < size; i++) {
        p[Little ? i : size - 1 - i] = static_cast<char>(x & 0xff);
        x >>= 8;
    }
}

template <bool Little>
ZvObject* std_unpack_int(const char* p, const FormatEntry* f) {
    unsigned long long u = read_bytes<Little>(p, f->size);
    if (f->size < 8) {
        // m is the sign bit of the field. For two bytes holding 0xFFFE, m is 0x8000; the xor gives
        // 0x7FFE, and subtracting m wraps to the 64-bit pattern of -2. For 0x0005 the two steps
        // cancel and 5 comes back. An eight-byte field needs no extension and would be skipped.
        unsigned long long m = 1ULL << (f->size * 8 - 1);
        u = (u ^ m) - m;  // sign-extend from the top bit of the field
    }
    return ZvLong_FromLong(static_cast<long>(u));
}

template <bool Little>
ZvObject* std_unpack_uint(const char* p, const FormatEntry* f) {
    unsigned long x = static_cast<unsigned long>(read_bytes<Little>(p, f->size));
    // The unsigned constructor is needed only where the value exceeds LONG_MAX; smaller values
    // convert to long unchanged.
    if (x > static_cast<unsigned long>(LONG_MAX)) return ZvLong_FromUnsignedLong(x);
    return ZvLong_FromLong(static_cast<long>(x));
}

template <bool Little>
ZvObject* std_unpack_longlong(const char* p, const FormatEntry*) {
    // The width is fixed at 8 because only the 'q' rows use this converter. The cast reads the 64
    // bits as two's complement, so eight FF bytes give -1.
    return ZvLong_FromLongLong(static_cast<long long>(read_bytes<Little>(p, 8)));
}

template <bool Little>
ZvObject* std_unpack_ulonglong(const char* p, const FormatEntry*) {
    unsigned long long x = read_bytes<Little>(p, 8);
    if (x > static_cast<unsigned long long>(LLONG_MAX)) return ZvLong_FromUnsignedLongLong(x);
    return ZvLong_FromLongLong(static_cast<long long>(x));
}

// Floats in their IEEE form, by the float core's converter of the width (four or eight bytes).
template <bool Little, double (*Unpack)(const unsigned char*, int)>
ZvObject* std_unpack_real(const char* p, const FormatEntry*) {
    double x = Unpack(reinterpret_cast<const unsigned char*>(p), Little);
    // -1.0 may be genuine data, so the result counts as an error only when an exception is
    // pending.
    if (x == -1.0 && ZvErr_Occurred()) return nullptr;
    return ZvFloat_FromDouble(x);
}

template <bool Little>
int std_pack_int(char* p, ZvObject* v, const FormatEntry* f) {
    long x;
    if (get_long(v, &x) < 0) return -1;
    if (f->size == 2 || f->size == 4) {
        // The largest positive value of the field: 32767 for two bytes. The lower bound is written
        // as -largest - 1, here -32768, which gives the asymmetric two's complement range.
        long largest = (1L << (f->size * 8 - 1)) - 1;
        if (x > largest || x < -largest - 1) return range_error(f, false);
    }
    // Converting a negative long to unsigned keeps its two's complement bits, and write_bytes
    // takes the low ones: -2 in two big-endian bytes is FF FE.
    write_bytes<Little>(p, static_cast<unsigned long long>(x), f->size);
    return 0;
}

template <bool Little>
int std_pack_uint(char* p, ZvObject* v, const FormatEntry* f) {
    unsigned long x;
    if (get_ulong(v, &x) < 0) return -1;
    // The limit is the field with every bit set, 65535 for two bytes. Without this test
    // write_bytes would cut off the high bits and store a different number.
    if (f->size != 8 && x > (1UL << (f->size * 8)) - 1) return range_error(f, true);
    write_bytes<Little>(p, x, f->size);
    return 0;
}

template <bool Little, bool Signed>
int std_pack_long8(char* p, ZvObject* v, const FormatEntry*) {
    // The cast to ZvLongInstance below is valid only for an int, so the type must be settled
    // first.
    if (!get_zvlong(v)) return -1;
    // The int writes its own bytes, with no detour through a C integer. A value that does not fit
    // leaves the int's exception pending, and s_pack_internal rewords an OverflowError.
    return _ZvLong_AsByteArray(reinterpret_cast<ZvLongInstance*>(v), reinterpret_cast<unsigned char*>(p), 8,
                               Little, Signed);
}

template <bool Little, int (*Pack)(double, unsigned char*, int)>
int std_pack_real(char* p, ZvObject* v, const FormatEntry*) {
    double x;
    if (get_double(v, &x) < 0) return -1;
    // Pack's result is passed on unchanged, so its exception is the one the caller sees.
    return Pack(x, reinterpret_cast<unsigned char*>(p), Little);
}

// ---- the tables ----------------------------------------------------------------------------

FormatEntry native_table[] = {
    {'x', sizeof(char), 0, nullptr, nullptr},
    {'b', sizeof(char), 0, nu_byte, np_byte},
    {'B', sizeof(char), 0, nu_ubyte, np_ubyte},
    {'c', sizeof(char), 0, nu_char, np_char},
    {'s', sizeof(char), 0, nullptr, nullptr},
    {'p', sizeof(char), 0, nullptr, nullptr},
    {'h', sizeof(short), alignof(short), nu_short, np_short},
    {'H', sizeof(short), alignof(short), nu_ushort, np_ushort},
    {'i', sizeof(int), alignof(int), nu_int, np_int},
    {'I', sizeof(int), alignof(int), nu_uint, np_uint},
    {'l', sizeof(long), alignof(long), nu_long, np_long},
    {'L', sizeof(long), alignof(long), nu_ulong, np_ulong},
    {'q', sizeof(long long), alignof(long long), nu_longlong, np_longlong},
    {'Q', sizeof(long long), alignof(long long), nu_ulonglong, np_ulonglong},
    {'?', sizeof(bool), alignof(bool), nu_bool, np_bool},
    {'f', sizeof(float), alignof(float), nu_float, np_float},
    {'d', sizeof(double), alignof(double), nu_double, np_double},
    {'P', sizeof(void*), alignof(void*), nu_void_p, np_void_p},
    {0, 0, 0, nullptr, nullptr},
};

// The constant pattern for both standard tables. Sizes are fixed whatever the host's C types are,
// alignment is 0 throughout, and there is no 'P' row, so that code is refused after a standard
// prefix. One-byte codes borrow the native converters because byte order cannot matter to them.
template <bool Little>
constexpr FormatEntry standard_rows[] = {
    {'x', 1, 0, nullptr, nullptr},
    {'b', 1, 0, nu_byte, np_byte},
    {'B', 1, 0, nu_ubyte, np_ubyte},
    {'c', 1, 0, nu_char, np_char},
    {'s', 1, 0, nullptr, nullptr},
    {'p', 1, 0, nullptr, nullptr},
    {'h', 2, 0, std_unpack_int<Little>, std_pack_int<Little>},
    {'H', 2, 0, std_unpack_uint<Little>, std_pack_uint<Little>},
    {'i', 4, 0, std_unpack_int<Little>, std_pack_int<Little>},
    {'I', 4, 0, std_unpack_uint<Little>, std_pack_uint<Little>},
    {'l', 4, 0, std_unpack_int<Little>, std_pack_int<Little>},
    {'L', 4, 0, std_unpack_uint<Little>, std_pack_uint<Little>},
    {'q', 8, 0, std_unpack_longlong<Little>, std_pack_long8<Little, true>},
    {'Q', 8, 0, std_unpack_ulonglong<Little>, std_pack_long8<Little, false>},
    {'?', 1, 0, nu_bool, np_bool},
    {'f', 4, 0, std_unpack_real<Little, _ZvFloat_Unpack4>, std_pack_real<Little, _ZvFloat_Pack4>},
    {'d', 8, 0, std_unpack_real<Little, _ZvFloat_Unpack8>, std_pack_real<Little, _ZvFloat_Pack8>},
    {0, 0, 0, nullptr, nullptr},
};

constexpr size_t kStandardRows = sizeof standard_rows<false> / sizeof(FormatEntry);
// Writable copies of the rows, since use_native_converters replaces converters in the host-order
// one. They are empty until the module init function fills them.
FormatEntry bigendian_table[kStandardRows];
FormatEntry lilendian_table[kStandardRows];

void fill_standard_tables() {
    for (size_t i = 0; i < kStandardRows; i++) {
        bigendian_table[i] = standard_rows<false>[i];
        lilendian_table[i] = standard_rows<true>[i];
    }
}

bool host_is_little() {
    const unsigned one = 1;
    unsigned char first;
    // Looks at the byte stored at the lowest address of the integer 1: it is 1 on a little-endian
    // host and 0 on a big-endian one.
    std::memcpy(&first, &one, 1);
    return first == 1;
}

// The host-order standard table takes the native converters wherever the sizes agree, so
// packing in the host's own order is a memory copy. Floats keep the standard converters.
void use_native_converters() {
    // Only the table in the host's own order may be changed; native converters in the other one
    // would read and write swapped bytes.
    FormatEntry* other = host_is_little() ? lilendian_table : bigendian_table;
    for (const FormatEntry* native = native_table; native->format; native++) {
        for (FormatEntry* ptr = other; ptr->format; ptr++) {
            if (ptr->format != native->format) continue;
            // The size test keeps 'l' and 'L' on the standard converters where long has 8 bytes,
            // since the standard field has 4. Only the two function pointers are copied, so size
            // and alignment stay standard. Running this again copies the same pointers and changes
            // nothing.
            if (ptr->size == native->size && native->format != 'f' && native->format != 'd') {
                ptr->pack = native->pack;
                ptr->unpack = native->unpack;
            }
            break;
        }
    }
}

// Chooses the table from the optional prefix and moves *pfmt past it. "<h" leaves the pointer at
// 'h', and so does "h", because the default case steps back. That also covers an empty format,
// where the pointer returns to the terminating zero.
const FormatEntry* whichtable(const char** pfmt) {
    const char* fmt = (*pfmt)++;
    switch (*fmt) {
    case '<':
        return lilendian_table;
    case '>':
    case '!':
        return bigendian_table;
    case '=':
        return host_is_little() ? lilendian_table : bigendian_table;
    case '@':
        return native_table;
    default:
        --*pfmt;  // no prefix: the first character is a format character
        return native_table;
    }
}

// A linear search up to the row whose format is 0. Since the tables differ, the same character can
// be valid under one prefix and unknown under another.
const FormatEntry* getentry(int c, const FormatEntry* f) {
    for (; f->format; f++) {
        if (f->format == c) return f;
    }
    ZvErr_SetString(StructError, "bad char in struct format");
    return nullptr;
}

// Rounds size up to a multiple of the entry's alignment. For size 5 and alignment 4, extra is 3 -
// 4 % 4 = 3, giving 8; for size 8 it is 3 - 7 % 4 = 0. Offset 0 is aligned for every type and is
// skipped, which also keeps size - 1 from going negative.
Zv_ssize_t align(Zv_ssize_t size, const FormatEntry* e) {
    if (e->alignment && size > 0) {
        Zv_ssize_t extra = (e->alignment - 1) - (size - 1) % e->alignment;
        size += extra;
    }
    return size;
}

// Reads an optional decimal count at *s; false with struct.error set on overflow.
bool read_count(const char** s, Zv_ssize_t* count) {
    const char* p = *s;
    // No digits means one item, which differs from an explicit 0: "0i" adds no value and no bytes
    // of its own but still aligns the offset. *s is not moved here.
    if (!std::isdigit(static_cast<unsigned char>(*p))) {
        *count = 1;
        return true;
    }
    Zv_ssize_t num = 0;
    while (std::isdigit(static_cast<unsigned char>(*p))) {
        Zv_ssize_t x;
        // Both steps are checked, so the count is refused before it can wrap. For "12" num goes 0,
        // 1, 12.
        if (__builtin_mul_overflow(num, Zv_ssize_t{10}, &x) || __builtin_add_overflow(x, *p - '0', &x)) {
            ZvErr_SetString(StructError, "overflow in item count");
            return false;
        }
        num = x;
        p++;
    }
    *s = p;
    *count = num;
    return true;
}

// Compiles self->format in two passes. The first checks the format and adds up its size and number
// of values, the second fills an array of exactly that length. Both must treat spaces, counts and
// alignment alike, or the second would overrun the array. Native "bhi", with a two-byte short and
// a four-byte int, puts its items at 0, 2 and 4 in a record of 8 bytes.
int prepare_s(StructInstance* self) {
    const char* fmt = ZvBytes_AS_STRING(self->format);
    const char* s = fmt;
    const FormatEntry* table = whichtable(&s);
    const char* items = s;

    Zv_ssize_t size = 0, len = 0;
    while (*s) {
        if (std::isspace(static_cast<unsigned char>(*s))) {
            s++;
            continue;
        }
        Zv_ssize_t num;
        if (!read_count(&s, &num)) return -1;
        // A count with no character after it ends the loop and adds nothing; the second pass has
        // the same test.
        if (!*s) break;
        const FormatEntry* e = getentry(*s++, table);
        if (!e) return -1;
        switch (e->format) {
        // The count is the width of one field here, so "10s" takes a single argument while "10h"
        // takes ten.
        case 's':
        case 'p':
            len++;
            break;
        case 'x':
            break;
        default:
            len += num;
            break;
        }
        // Padding goes before an item, never after the last one: with four-byte ints, native "ib"
        // is 5 bytes long. Ending the format with "0i" rounds that up to 8, as the alignment is
        // applied even when the count is 0.
        size = align(size, e);
        Zv_ssize_t bytes;
        if (__builtin_mul_overflow(num, e->size, &bytes) || __builtin_add_overflow(size, bytes, &size) ||
            size < 0) {
            ZvErr_SetString(StructError, "total struct size too long");
            return -1;
        }
    }

    // The extra element is for the end marker. The test keeps the byte count passed to malloc from
    // wrapping to a small block that the second pass would write past.
    if (static_cast<size_t>(len) + 1 > static_cast<size_t>(ZV_SSIZE_T_MAX) / sizeof(CodeEntry)) {
        ZvErr_NoMemory();
        return -1;
    }
    CodeEntry* codes = static_cast<CodeEntry*>(std::malloc((len + 1) * sizeof(CodeEntry)));
    if (!codes) {
        ZvErr_NoMemory();
        return -1;
    }
    // Nothing below this point fails, so the old array is given up only now. Until here an error
    // return leaves the earlier codes, record_size and value_count as a matching set. Freeing null
    // on the first call does nothing.
    std::free(self->codes);
    self->codes = codes;
    self->record_size = size;
    self->value_count = len;

    // Restarts after the prefix, with the same table, so getentry finds the entries it found
    // before and its result needs no null test.
    s = items;
    size = 0;
    CodeEntry* code = codes;
    while (*s) {
        if (std::isspace(static_cast<unsigned char>(*s))) {
            s++;
            continue;
        }
        Zv_ssize_t num;
        read_count(&s, &num);  // cannot fail: the first pass read the same counts
        if (!*s) break;
        const FormatEntry* e = getentry(*s++, table);
        size = align(size, e);
        if (e->format == 's' || e->format == 'p') {
            *code++ = {e, size, num};
            // size was aligned with an entry of size 1 here, so adding num equals the num *
            // e->size of the first pass.
            size += num;
        } else if (e->format == 'x') {
            size += num;
        } else {
            for (Zv_ssize_t i = 0; i < num; i++) {
                *code++ = {e, size, e->size};
                size += e->size;
            }
        }
    }
    *code = {nullptr, size, 0};
    return 0;
}

// ---- packing and unpacking ---------------------------------------------------------------

// A str for 's' or 'p' is packed as its UTF-8 bytes; the result is borrowed.
ZvObject* string_field(ZvObject* v, const char* message) {
    // The encoded bytes belong to the str, so they last as long as the caller's argument tuple
    // keeps that str alive.
    if (ZvUnicode_Check(v)) {
        v = _ZvUnicode_AsDefaultEncodedString(v, nullptr);
        if (!v) return nullptr;
    }
    if (!ZvBytes_Check(v) && !ZvByteArray_Check(v)) {
        ZvErr_SetString(StructError, message);
        return nullptr;
    }
    return v;
}

// Expects an object that string_field has accepted: whatever is not bytes is taken to be a
// bytearray. The pointer refers to the object's own storage, so it must be used before other code
// can change or release the object.
void field_data(ZvObject* v, const char** data, Zv_ssize_t* n) {
    if (ZvBytes_Check(v)) {
        *data = ZvBytes_AS_STRING(v);
        *n = Zv_SIZE(v);
    } else {
        *data = ZvByteArray_AS_STRING(v);
        *n = ZvByteArray_GET_SIZE(v);
    }
}

// Writes one record at buf. The caller must have checked that args holds value_count items from
// offset onwards and that buf has record_size bytes; neither is tested here. On failure the buffer
// keeps the zeros and the fields written so far.
int s_pack_internal(StructInstance* soself, ZvObject* args, Zv_ssize_t offset, char* buf) {
    // Gives pad bytes, alignment gaps and the unused tail of short strings their zero value, since
    // the loop writes only the data itself.
    std::memset(buf, 0, soself->record_size);
    Zv_ssize_t i = offset;
    for (const CodeEntry* code = soself->codes; code->entry; code++) {
        // The tuple owns the item, so v is used without taking a reference.
        ZvObject* v = ZvTuple_GET_ITEM(args, i++);
        const FormatEntry* e = code->entry;
        char* res = buf + code->offset;
        if (e->format == 's') {
            ZvObject* field = string_field(v, "argument for 's' must be a bytes or string");
            if (!field) return -1;
            const char* data;
            Zv_ssize_t n;
            field_data(field, &data, &n);
            // Longer data is cut and shorter data leaves the zeros of the memset: "5s" with b"abc"
            // stores the three letters and two zero bytes, and unpacking returns all five.
            if (n > code->size) n = code->size;
            if (n > 0) std::memcpy(res, data, n);
        } else if (e->format == 'p') {
            ZvObject* field = string_field(v, "argument for 'p' must be a bytes or string");
            if (!field) return -1;
            if (code->size == 0) continue;  // a zero-width field has no room, not even for its count
            const char* data;
            Zv_ssize_t n;
            field_data(field, &data, &n);
            // One byte of the width is the count. "3p" with b"abcd" reduces n from 4 to 2 and
            // stores 02, 'a', 'b'. The stored count stops at 255, the most a single byte can hold,
            // even if the field is wider.
            if (n > code->size - 1) n = code->size - 1;
            if (n > 0) std::memcpy(res + 1, data, n);
            *res = static_cast<char>(n > 255 ? 255 : n);
        } else if (e->pack(res, v, e) < 0) {
            // The integer fetchers have already turned their overflows into struct.error. What is
            // left is an OverflowError from a packer that calls the int or float core directly,
            // and it is reworded only if the argument was an int.
            if (ZvLong_Check(v) && ZvErr_ExceptionMatches(ZvExc_OverflowError))
                ZvErr_SetString(StructError, "long too large to convert to int");
            return -1;
        }
    }
    return 0;
}

// Builds the tuple by walking the codes once. The caller must ensure that record_size bytes can be
// read from startfrom. If one item fails, result is dropped together with the items already stored
// in it.
ZvObject* s_unpack_internal(StructInstance* soself, const char* startfrom) {
    Ref result = Ref::steal(ZvTuple_New(soself->value_count));
    if (!result) return nullptr;
    Zv_ssize_t i = 0;
    for (const CodeEntry* code = soself->codes; code->entry; code++) {
        const FormatEntry* e = code->entry;
        const char* res = startfrom + code->offset;
        ZvObject* v;
        if (e->format == 's') {
            v = ZvBytes_FromStringAndSize(res, code->size);
        } else if (e->format == 'p') {
            Zv_ssize_t n = 0;
            if (code->size > 0) {
                // The count comes from the data and may claim more than the field holds, so it is
                // limited to the bytes after it: a "4p" field with a count of 9 yields 3 bytes. A
                // zero-width field has no count to read and gives empty bytes.
                n = static_cast<unsigned char>(*res);
                if (n >= code->size) n = code->size - 1;
            }
            v = ZvBytes_FromStringAndSize(code->size > 0 ? res + 1 : res, n);
        } else {
            v = e->unpack(res, e);
        }
        if (!v) return nullptr;
        // Hands the new reference over to the tuple, so v must not be released here.
        ZvTuple_SET_ITEM(result.get(), i++, v);
    }
    return result.release();
}

StructInstance* as_struct(ZvObject* o) { return reinterpret_cast<StructInstance*>(o); }

// An object made by __new__ alone has no code array yet.
bool compiled(StructInstance* s) {
    if (s->codes) return true;
    ZvErr_SetString(StructError, "Struct object is not initialized");
    return false;
}

ZvObject* s_pack(ZvObject* self, ZvObject* args) {
    StructInstance* soself = as_struct(self);
    if (!compiled(soself)) return nullptr;
    // s_pack_internal reads the tuple without bounds checks and counts on this test.
    if (ZvTuple_GET_SIZE(args) != soself->value_count) {
        ZvErr_Format(StructError, "pack requires exactly %zd arguments", soself->value_count);
        return nullptr;
    }
    // Created without contents and then filled in place. That is allowed only because no other
    // code has seen the object yet; it is released to the caller after a complete pack.
    Ref result = Ref::steal(ZvBytes_FromStringAndSize(nullptr, soself->record_size));
    if (!result) return nullptr;
    if (s_pack_internal(soself, args, 0, ZvBytes_AS_STRING(result.get())) != 0) return nullptr;
    return result.release();
}

ZvObject* s_pack_into(ZvObject* self, ZvObject* args) {
    StructInstance* soself = as_struct(self);
    if (!compiled(soself)) return nullptr;
    // The two extra arguments are the buffer and the offset, which is why the values start at
    // index 2 below.
    if (ZvTuple_GET_SIZE(args) != soself->value_count + 2) {
        ZvErr_Format(StructError, "pack_into requires exactly %zd arguments", soself->value_count + 2);
        return nullptr;
    }
    // The view stays held while the values convert: their conversions can run code that
    // would otherwise resize the target under the pointer.
    ZvBufferView view;
    if (ZvObject_GetBuffer(ZvTuple_GET_ITEM(args, 0), &view, ZV_BUF_WRITABLE) < 0) {
        ZvErr_SetString(ZvExc_TypeError, "expected an object with a writable buffer interface");
        return nullptr;
    }
    // From here on errors fall through with result still null rather than returning, so that the
    // view is released on every path.
    ZvObject* result = nullptr;
    Zv_ssize_t buffer_len = view.length;
    Zv_ssize_t offset = ZvNumber_AsSsize_t(ZvTuple_GET_ITEM(args, 1), ZvExc_IndexError);
    if (!(offset == -1 && ZvErr_Occurred())) {
        // A negative offset counts from the end: -4 in a buffer of 10 bytes becomes 6. One that is
        // still negative lies before the start and is refused.
        if (offset < 0) offset += buffer_len;
        // Written as a subtraction because offset + record_size could overflow for a huge offset.
        // With 10 bytes and offset 6, 4 remain, so a record of up to 4 bytes fits.
        if (offset < 0 || buffer_len - offset < soself->record_size) {
            ZvErr_Format(StructError, "pack_into requires a buffer of at least %zd bytes", soself->record_size);
        } else if (s_pack_internal(soself, args, 2, static_cast<char*>(view.data) + offset) == 0) {
            result = Zv_None;
            Zv_INCREF(result);
        }
    }
    ZvBuffer_Release(&view);
    return result;
}

ZvObject* s_unpack(ZvObject* self, ZvObject* input) {
    StructInstance* soself = as_struct(self);
    if (!compiled(soself)) return nullptr;
    ZvBufferView view;
    if (ZvObject_GetBuffer(input, &view, ZV_BUF_SIMPLE) < 0) return nullptr;
    ZvObject* result = nullptr;
    // The length must match exactly; unpack_from is the call that accepts a longer buffer. The
    // error still passes through the release below.
    if (view.length != soself->record_size) {
        ZvErr_Format(StructError, "unpack requires a bytes argument of length %zd", soself->record_size);
    } else {
        result = s_unpack_internal(soself, static_cast<const char*>(view.data));
    }
    ZvBuffer_Release(&view);
    return result;
}

ZvObject* s_unpack_from(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    // The keyword list is an array of char*, to which C++ does not convert string literals, hence
    // the named arrays.
    static char buffer_kw[] = "buffer", offset_kw[] = "offset";
    static char* kwlist[] = {buffer_kw, offset_kw, nullptr};
    StructInstance* soself = as_struct(self);
    ZvObject* input;
    Zv_ssize_t offset = 0;
    if (!compiled(soself)) return nullptr;
    if (!_ZvArg_ParseTupleAndKeywords_SizeT(args, kwds, "O|n:unpack_from", kwlist, &input, &offset)) return nullptr;
    ZvBufferView view;
    if (ZvObject_GetBuffer(input, &view, ZV_BUF_SIMPLE) < 0) return nullptr;
    ZvObject* result = nullptr;
    if (offset < 0) offset += view.length;
    // The same bounds rule as in s_pack_into: after a negative offset is resolved, at least
    // record_size bytes must remain from it.
    if (offset < 0 || view.length - offset < soself->record_size) {
        ZvErr_Format(StructError, "unpack_from requires a buffer of at least %zd bytes", soself->record_size);
    } else {
        result = s_unpack_internal(soself, static_cast<const char*>(view.data) + offset);
    }
    ZvBuffer_Release(&view);
    return result;
}

ZvObject* s_get_format(ZvObject* self, void*) {
    ZvObject* f = as_struct(self)->format;
    Zv_INCREF(f);
    return f;
}

ZvObject* s_get_size(ZvObject* self, void*) { return ZvLong_FromSsize_t(as_struct(self)->record_size); }

// Leaves the object in a state that s_destroy can handle but that compiled() refuses, so the
// methods that pack or unpack raise struct.error until s_init has succeeded. The arguments are
// ignored here and read by s_init.
ZvObject* s_new(ZvTypeInstance* type, ZvObject*, ZvObject*) {
    ZvObject* self = type->tp_allocate(type, 0);
    if (self) {
        StructInstance* s = as_struct(self);
        Zv_INCREF(Zv_None);
        s->format = Zv_None;
        s->codes = nullptr;
        s->record_size = -1;
        s->value_count = -1;
    }
    return self;
}

int s_init(ZvObject* self, ZvObject* args, ZvObject* kwds) {
    static char format_kw[] = "format";
    static char* kwlist[] = {format_kw, nullptr};
    StructInstance* soself = as_struct(self);
    ZvObject* o_format;
    if (!ZvArg_ParseTupleAndKeywords(args, kwds, "O:Struct", kwlist, &o_format)) return -1;
    // Holds an owned bytes object on both paths: a str is encoded into a new one, while bytes get
    // an extra reference. A str with characters outside ASCII fails in the encoding, before self
    // is touched.
    Ref format;
    if (ZvUnicode_Check(o_format)) {
        format = Ref::steal(ZvUnicode_AsASCIIString(o_format));
        if (!format) return -1;
    } else if (ZvBytes_Check(o_format)) {
        format = Ref::borrow(o_format);
    } else {
        ZvErr_Format(ZvExc_TypeError, "Struct() argument 1 must be bytes, not %.200s", Zv_TYPE(o_format)->tp_name);
        return -1;
    }
    // The new format is in place before the old one is released, so the member never refers to a
    // released object. It can run more than once on the same object, as __init__ may be called
    // again.
    ZvObject* old = soself->format;
    soself->format = format.release();
    Zv_XDECREF(old);
    return prepare_s(soself);
}

void s_destroy(ZvObject* self) {
    StructInstance* s = as_struct(self);
    // Weak references are cleared first, while the object is still whole, because clearing them
    // can run callbacks.
    if (s->weak_refs) ZvObject_ClearWeakRefs(self);
    // Null for an object that was never compiled, which free accepts. The entries that the codes
    // point to belong to the static tables and are not freed.
    std::free(s->codes);
    Zv_XDECREF(s->format);
    Zv_TYPE(self)->tp_free(self);
}


ZvMethodEntry s_methods[] = {
    {"pack", s_pack, METH_POSITIONAL, "S.pack(v1, v2, ...) -> bytes\n\nReturn bytes containing values v1, v2, ... packed according to S.format."},
    {"pack_into", s_pack_into, METH_POSITIONAL, "S.pack_into(buffer, offset, v1, v2, ...)\n\nPack the values into the writable buffer, starting at offset."},
    {"unpack", s_unpack, METH_ONE_ARG, "S.unpack(buffer) -> (v1, v2, ...)\n\nUnpack a buffer of exactly S.size bytes."},
    {"unpack_from", kw_fn(s_unpack_from), METH_POSITIONAL | METH_WITH_KEYWORDS, "S.unpack_from(buffer[, offset]) -> (v1, v2, ...)\n\nUnpack S.size bytes of the buffer, starting at offset."},
    {nullptr, nullptr, 0, nullptr},
};

// Neither attribute has a setter, so both are read-only and cannot drift from the compiled codes.
ZvGetSetEntry s_getsets[] = {
    {"format", s_get_format, nullptr, "struct format string", nullptr},
    {"size", s_get_size, nullptr, "struct size in bytes", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

ZvTypeInstance StructType = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(nullptr, 0),
    .tp_name = "Struct",
    .tp_basicsize = sizeof(StructInstance),
    .tp_destroy = s_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_DEFAULT | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "Compiled struct object",
    .tp_weakrefoffset = offsetof(StructInstance, weak_refs),
    .tp_method_entries = s_methods,
    .tp_getset_entries = s_getsets,
    .tp_init = s_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = s_new,
    .tp_free = ZvObject_Free,
};

// ---- the module functions ----------------------------------------------------------------

constexpr Zv_ssize_t kMaxCache = 100;

// Returns a new reference to the Struct for fmt, compiling it on a miss, or nullptr with an
// exception set. The module functions go through it, so a repeated format is compiled once as long
// as it stays cached.
ZvObject* cache_struct(ZvObject* fmt) {
    if (!cache) {
        cache = ZvDict_New();
        if (!cache) return nullptr;
    }
    ZvObject* s_object = ZvDict_GetItem(cache, fmt);
    if (s_object) {
        // The dictionary lends its reference. The caller needs its own, because the cache can be
        // emptied while the Struct is in use.
        Zv_INCREF(s_object);
        return s_object;
    }
    s_object = ZvObject_CallFunctionObjArgs(reinterpret_cast<ZvObject*>(&StructType), fmt, nullptr);
    if (s_object) {
        // The whole cache is dropped when it already holds kMaxCache entries, instead of choosing
        // one to evict. The clear comes before the insert, so the new Struct is kept and the size
        // does not pass 100.
        if (ZvDict_Size(cache) >= kMaxCache) ZvDict_Clear(cache);
        // Failing to store the entry costs only a later recompilation, so the error is cleared and
        // the Struct is returned as usual.
        if (ZvDict_SetItem(cache, fmt, s_object) == -1) ZvErr_Clear();
    }
    return s_object;
}

ZvObject* clearcache(ZvObject*, ZvObject*) {
    // Leaves the pointer null, and cache_struct makes a new dictionary at the next call. Structs
    // held elsewhere live on through their own references.
    Zv_CLEAR(cache);
    Zv_RETURN_NONE;
}

ZvObject* calcsize(ZvObject*, ZvObject* fmt) {
    Ref s = Ref::steal(cache_struct(fmt));
    if (!s) return nullptr;
    return ZvLong_FromSsize_t(as_struct(s.get())->record_size);
}

// Splits (fmt, rest...) into the compiled Struct and the rest of the arguments.
bool split_format(ZvObject* args, Ref* s, Ref* rest) {
    Zv_ssize_t n = ZvTuple_GET_SIZE(args);
    // Item 0 is read below without a bounds check, so an empty argument tuple must be refused
    // here.
    if (n == 0) {
        ZvErr_SetString(ZvExc_TypeError, "missing format argument");
        return false;
    }
    *s = Ref::steal(cache_struct(ZvTuple_GET_ITEM(args, 0)));
    if (!*s) return false;
    *rest = Ref::steal(ZvTuple_GetSlice(args, 1, n));
    return static_cast<bool>(*rest);
}

// The local reference in s keeps the Struct alive during the call. Converting the values can run
// code that makes module-level calls of its own, and these may empty the cache.
ZvObject* pack(ZvObject*, ZvObject* args) {
    Ref s, rest;
    if (!split_format(args, &s, &rest)) return nullptr;
    return s_pack(s.get(), rest.get());
}

ZvObject* pack_into(ZvObject*, ZvObject* args) {
    Ref s, rest;
    if (!split_format(args, &s, &rest)) return nullptr;
    // rest is (buffer, offset, v1, ...), the same tuple the method receives, so the argument
    // counts in its error messages leave out the format.
    return s_pack_into(s.get(), rest.get());
}

ZvObject* unpack(ZvObject*, ZvObject* args) {
    ZvObject *fmt, *input;
    if (!ZvArg_UnpackTuple(args, "unpack", 2, 2, &fmt, &input)) return nullptr;
    Ref s = Ref::steal(cache_struct(fmt));
    if (!s) return nullptr;
    return s_unpack(s.get(), input);
}

ZvObject* unpack_from(ZvObject*, ZvObject* args, ZvObject* kwds) {
    Ref s, rest;
    if (!split_format(args, &s, &rest)) return nullptr;
    // Keywords are passed through, so buffer and offset may be given by name, while the format has
    // to be positional because split_format reads it from args.
    return s_unpack_from(s.get(), rest.get(), kwds);
}

ZvMethodEntry module_functions[] = {
    {"_clearcache", clearcache, METH_NO_ARGS, "Clear the internal cache."},
    {"calcsize", calcsize, METH_ONE_ARG, "Return size of C struct described by format string fmt."},
    {"pack", pack, METH_POSITIONAL, "Return bytes containing values v1, v2, ... packed according to fmt."},
    {"pack_into", pack_into, METH_POSITIONAL, "Pack the values v1, v2, ... according to fmt.\nWrite the packed bytes into the writable buffer buf starting at offset."},
    {"unpack", unpack, METH_POSITIONAL, "Unpack the bytes containing packed C structure data, according to fmt.\nRequires len(bytes) == calcsize(fmt)."},
    {"unpack_from", kw_fn(unpack_from), METH_POSITIONAL | METH_WITH_KEYWORDS, "Unpack the buffer, containing packed C structure data, according to\nfmt, starting at offset. Requires len(buffer[offset:]) >= calcsize(fmt)."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef struct_module = {
    ZvModuleDefHead_INIT,
    "_struct",
    "Functions to convert between Zelvan values and C structs.\n"
    "The optional first format character gives the byte order, size and alignment:\n"
    "  @: native order, size and alignment (default)\n"
    "  =: native order, standard size and no alignment\n"
    "  <: little-endian, std. size and alignment\n"
    "  >: big-endian, std. size and alignment\n"
    "  !: same as >\n"
    "\n"
    "The remaining characters give the types of the items:\n"
    "  x: pad byte (no data); c: char; b: signed byte; B: unsigned byte;\n"
    "  ?: bool; h: short; H: unsigned short; i: int; I: unsigned int;\n"
    "  l: long; L: unsigned long; f: float; d: double.\n"
    "  s: string (array of char); p: length-prefixed string;\n"
    "  P: an integer type that is wide enough to hold a pointer (native only);\n"
    "  q: long long; Q: unsigned long long.\n"
    "Whitespace between formats is ignored.\n"
    "\n"
    "The variable struct.error is an exception raised on errors.\n",
    -1,
    module_functions,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

// Keeps a second run of the init function from rewriting table rows that existing Structs point
// to.
bool tables_filled = false;

}  // namespace

extern "C" ZV_API ZvObject* ZvInit__struct(void) {
    Ref ver = Ref::steal(ZvBytes_FromString("0.3"));
    if (!ver) return nullptr;
    Ref m = Ref::steal(ZvModule_Create(&struct_module));
    if (!m) return nullptr;
    // The static initialiser leaves the type's own type null, so it is set here, before
    // ZvType_Ready.
    Zv_TYPE(&StructType) = &ZvType_Type;
    if (ZvType_Ready(&StructType) < 0) return nullptr;
    if (!tables_filled) {
        fill_standard_tables();
        tables_filled = true;
    }
    // Must follow the filling, as it searches the standard tables by format character and would
    // find nothing in empty ones.
    use_native_converters();
    // Created only once, so the exception class stays the same if init runs again, and handlers
    // that hold the earlier class still match.
    if (!StructError) {
        StructError = ZvErr_NewException("struct.error", nullptr, nullptr);
        if (!StructError) return nullptr;
    }
    // This reference is for the module, as is the one taken on StructType below. The global keeps
    // its own, so the converters can still raise the exception if the module attribute is deleted.
    Zv_INCREF(StructError);
    ZvModule_AddObject(m.get(), "error", StructError);
    Zv_INCREF(reinterpret_cast<ZvObject*>(&StructType));
    ZvModule_AddObject(m.get(), "Struct", reinterpret_cast<ZvObject*>(&StructType));
    ZvModule_AddObject(m.get(), "__version__", ver.release());
    return m.release();
}
