// binary32 and binary64 wire forms of doubles, in either byte order: the one definition
// that marshal, pickle, struct and the foreign-function module share. On IEEE platforms
// the bytes are copied; with the layout set to "unknown" the fields are computed.
#include <bit>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>

#include "floatobject.hpp"
#include "zv_errors.h"
#include "zv_exceptions.h"

namespace zv {

constinit FloatFormats float_formats = {ZV_FLOAT_FORMAT_UNKNOWN, ZV_FLOAT_FORMAT_UNKNOWN,
                                        ZV_FLOAT_FORMAT_UNKNOWN, ZV_FLOAT_FORMAT_UNKNOWN};

void detect_float_formats() {
    static constexpr unsigned char kDoubleBig[8] = {0x43, 0x3F, 0xFF, 0x01, 0x02, 0x03, 0x04, 0x05};
    static constexpr unsigned char kFloatBig[4] = {0x4B, 0x7F, 0x01, 0x02};
    auto detect = [](const unsigned char* mem, const unsigned char* big, int n) {
        bool is_big = true, is_little = true;
        for (int i = 0; i < n; i++) {
            is_big &= mem[i] == big[i];
            is_little &= mem[i] == big[n - 1 - i];
        }
        return is_big ? ZV_FLOAT_FORMAT_IEEE_BIG_ENDIAN
                      : is_little ? ZV_FLOAT_FORMAT_IEEE_LITTLE_ENDIAN : ZV_FLOAT_FORMAT_UNKNOWN;
    };
    double d = 9006104071832581.0;
    float f = 16711938.0f;
    unsigned char dm[8], fm[4];
    std::memcpy(dm, &d, 8);
    std::memcpy(fm, &f, 4);
    float_formats.detected_double = detect(dm, kDoubleBig, 8);
    float_formats.detected_float = detect(fm, kFloatBig, 4);
    float_formats.double_format = float_formats.detected_double;
    float_formats.float_format = float_formats.detected_float;
}

namespace {

// Copies n bytes of the native representation, reversed when the requested order differs
// from the platform's.
void copy_ordered(unsigned char* dst, const unsigned char* src, int n, int format, int le) {
    bool reverse = (format == ZV_FLOAT_FORMAT_IEEE_LITTLE_ENDIAN && !le) ||
                   (format == ZV_FLOAT_FORMAT_IEEE_BIG_ENDIAN && le);
    for (int i = 0; i < n; i++) dst[i] = src[reverse ? n - 1 - i : i];
}

// Writes the big-endian bytes b[0..n) at p in the requested order.
void store_big_endian(unsigned char* p, const unsigned char* b, int n, int le) {
    for (int i = 0; i < n; i++) p[le ? n - 1 - i : i] = b[i];
}

void load_big_endian(unsigned char* b, const unsigned char* p, int n, int le) {
    for (int i = 0; i < n; i++) b[i] = p[le ? n - 1 - i : i];
}

[[gnu::cold]] int pack_overflow(const char* message) {
    ZvErr_SetString(ZvExc_OverflowError, message);
    return -1;
}

// Splits |x| into a biased exponent and a fraction in [0, 1) for the portable paths; the
// exponent field is 0 for zero and subnormals. -1 with an error for specials/overflow.
int split_portable(double x, int max_exp, int min_exp, int bias, const char* overflow_message,
                   double* fraction, int* exponent) {
    int e;
    double f = std::frexp(x, &e);
    if (f >= 0.5 && f < 1.0) {
        f *= 2.0;
        e--;
        if (e >= max_exp) return pack_overflow(overflow_message);
        if (e < min_exp) {
            f = std::ldexp(f, e - min_exp);  // x / 2**min_exp, below 1: a subnormal
            e = 0;
        } else {
            e += bias;
            f -= 1.0;
        }
    } else if (f == 0.0) {
        e = 0;
    } else {
        ZvErr_SetString(ZvExc_SystemError, "frexp() result out of range");
        return -1;
    }
    *fraction = f;
    *exponent = e;
    return 0;
}

}  // namespace
}  // namespace zv

using namespace zv;

extern "C" int _ZvFloat_Pack4(double x, unsigned char* p, int le) {
    if (float_formats.float_format != ZV_FLOAT_FORMAT_UNKNOWN) {
        // Converting a double beyond the float range is undefined; the values that would
        // round to a finite float are exactly those below FLT_MAX plus half its ulp.
        float y;
        double ax = std::fabs(x);
        if (std::isfinite(x) && ax > FLT_MAX) {
            if (ax >= 0x1.ffffffp127) return pack_overflow("float too large to pack with f format");
            y = std::signbit(x) ? -FLT_MAX : FLT_MAX;
        } else {
            y = float(x);
        }
        unsigned char b[4];
        std::memcpy(b, &y, 4);
        copy_ordered(p, b, 4, float_formats.float_format, le);
        return 0;
    }
    bool sign = x < 0;
    double f;
    int e;
    if (split_portable(sign ? -x : x, 128, -126, 127, "float too large to pack with f format", &f,
                       &e) < 0)
        return -1;
    auto fbits = uint32_t(f * 8388608.0 + 0.5);  // 23 fraction bits, rounded half up
    if (fbits >> 23) {
        fbits = 0;
        if (++e >= 255) return pack_overflow("float too large to pack with f format");
    }
    unsigned char b[4] = {uint8_t((sign << 7) | (e >> 1)), uint8_t(((e & 1) << 7) | (fbits >> 16)),
                          uint8_t(fbits >> 8), uint8_t(fbits)};
    store_big_endian(p, b, 4, le);
    return 0;
}

extern "C" int _ZvFloat_Pack8(double x, unsigned char* p, int le) {
    if (float_formats.double_format != ZV_FLOAT_FORMAT_UNKNOWN) {
        unsigned char b[8];
        std::memcpy(b, &x, 8);
        copy_ordered(p, b, 8, float_formats.double_format, le);
        return 0;
    }
    bool sign = x < 0;
    double f;
    int e;
    if (split_portable(sign ? -x : x, 1024, -1022, 1023, "float too large to pack with d format",
                       &f, &e) < 0)
        return -1;
    f *= 268435456.0;  // 2**28: the top 28 fraction bits, truncated
    auto fhi = uint32_t(f);
    f = (f - double(fhi)) * 16777216.0;  // 2**24: the low 24 bits, rounded half up
    auto flo = uint32_t(f + 0.5);
    if (flo >> 24) {
        flo = 0;
        if (++fhi >> 28) {
            fhi = 0;
            if (++e >= 2047) return pack_overflow("float too large to pack with d format");
        }
    }
    unsigned char b[8] = {uint8_t((sign << 7) | (e >> 4)), uint8_t(((e & 0xF) << 4) | (fhi >> 24)),
                          uint8_t(fhi >> 16), uint8_t(fhi >> 8), uint8_t(fhi),
                          uint8_t(flo >> 16), uint8_t(flo >> 8), uint8_t(flo)};
    store_big_endian(p, b, 8, le);
    return 0;
}

extern "C" double _ZvFloat_Unpack4(const unsigned char* p, int le) {
    if (float_formats.float_format != ZV_FLOAT_FORMAT_UNKNOWN) {
        unsigned char b[4];
        copy_ordered(b, p, 4, float_formats.float_format, le);
        float y;
        std::memcpy(&y, b, 4);
        return y;
    }
    unsigned char b[4];
    load_big_endian(b, p, 4, le);
    bool sign = b[0] >> 7;
    int e = ((b[0] & 0x7F) << 1) | (b[1] >> 7);
    uint32_t f = (uint32_t(b[1] & 0x7F) << 16) | (uint32_t(b[2]) << 8) | b[3];
    if (e == 255) {
        ZvErr_SetString(ZvExc_ValueError, "can't unpack IEEE 754 special value on non-IEEE platform");
        return -1.0;
    }
    double x = double(f) / 8388608.0;
    x = e == 0 ? std::ldexp(x, -126) : std::ldexp(x + 1.0, e - 127);
    return sign ? -x : x;
}

extern "C" double _ZvFloat_Unpack8(const unsigned char* p, int le) {
    if (float_formats.double_format != ZV_FLOAT_FORMAT_UNKNOWN) {
        unsigned char b[8];
        copy_ordered(b, p, 8, float_formats.double_format, le);
        double y;
        std::memcpy(&y, b, 8);
        return y;
    }
    unsigned char b[8];
    load_big_endian(b, p, 8, le);
    bool sign = b[0] >> 7;
    int e = ((b[0] & 0x7F) << 4) | (b[1] >> 4);
    uint32_t fhi = (uint32_t(b[1] & 0xF) << 24) | (uint32_t(b[2]) << 16) | (uint32_t(b[3]) << 8) | b[4];
    uint32_t flo = (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
    if (e == 2047) {
        ZvErr_SetString(ZvExc_ValueError, "can't unpack IEEE 754 special value on non-IEEE platform");
        return -1.0;
    }
    double x = (double(fhi) + double(flo) / 16777216.0) / 268435456.0;
    x = e == 0 ? std::ldexp(x, -1022) : std::ldexp(x + 1.0, e - 1023);
    return sign ? -x : x;
}
