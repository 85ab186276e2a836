/* Integers of any size: the record, its digit layout and the conversions to and from
 * native values and text. The digit layout is binary interface: the marshal reader and
 * extension modules read and fill it directly. */
#ifndef ZV_LONG_H
#define ZV_LONG_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* One digit holds 30 bits in an unsigned 32-bit word; two digits fit 64 bits, so a
 * product of two digits plus two carries never overflows the wide types. */
typedef uint32_t ZvDigit;
typedef int32_t ZvSDigit;
typedef uint64_t ZvTwoDigits;
typedef int64_t ZvSTwoDigits;

#define ZV_LONG_SHIFT 30
#define ZV_LONG_BASE ((ZvDigit)1 << ZV_LONG_SHIFT)
#define ZV_LONG_MASK ((ZvDigit)(ZV_LONG_BASE - 1))
/* Largest digit count whose record size (24 + 4 per digit) fits a signed 64-bit size. */
#define ZV_LONG_MAX_DIGITS ((((Zv_ssize_t)1) << 61) - 7)

/* item_count is the sign of the value times the digit count (0 for zero); digits[0] is
 * the least significant and the top digit of a handed-out record is never 0. */
typedef struct ZvLongInstance {
    ZvVarSizeObject ob_base;
    ZvDigit digits[1];
} ZvLongInstance;

ZV_API extern ZvTypeInstance ZvLong_Type;

#define ZvLong_Check(o) ZvType_FastSubclass(Zv_TYPE(o), ZV_TYPE_INT_SUBCLASS)
#define ZvLong_CheckExact(o) (Zv_TYPE(o) == &ZvLong_Type)

/* Allocation and copying. */
ZV_API ZvLongInstance *_ZvLong_New(Zv_ssize_t ndigits);
ZV_API ZvObject *_ZvLong_Copy(ZvLongInstance *src);

/* From native values: new references, small values -5..256 shared. */
ZV_API ZvObject *ZvLong_FromLong(long v);
ZV_API ZvObject *ZvLong_FromUnsignedLong(unsigned long v);
ZV_API ZvObject *ZvLong_FromLongLong(long long v);
ZV_API ZvObject *ZvLong_FromUnsignedLongLong(unsigned long long v);
ZV_API ZvObject *ZvLong_FromSsize_t(Zv_ssize_t v);
ZV_API ZvObject *ZvLong_FromSize_t(size_t v);
ZV_API ZvObject *ZvLong_FromVoidPtr(void *p);
ZV_API ZvObject *ZvLong_FromDouble(double v);
ZV_API ZvObject *_ZvLong_FromByteArray(const unsigned char *bytes, size_t n, int little_endian,
                                       int is_signed);

/* To native values. Each returns its error value (-1 cast to the result type) with an
 * exception set on failure; ZvLong_AsLongAndOverflow reports range trouble through
 * *overflow only. */
ZV_API long ZvLong_AsLongAndOverflow(ZvObject *v, int *overflow);
ZV_API long ZvLong_AsLong(ZvObject *v);
ZV_API Zv_ssize_t ZvLong_AsSsize_t(ZvObject *v);
ZV_API unsigned long ZvLong_AsUnsignedLong(ZvObject *v);
ZV_API size_t ZvLong_AsSize_t(ZvObject *v);
ZV_API unsigned long ZvLong_AsUnsignedLongMask(ZvObject *v);
ZV_API long long ZvLong_AsLongLong(ZvObject *v);
ZV_API unsigned long long ZvLong_AsUnsignedLongLong(ZvObject *v);
ZV_API unsigned long long ZvLong_AsUnsignedLongLongMask(ZvObject *v);
ZV_API void *ZvLong_AsVoidPtr(ZvObject *v);
ZV_API double ZvLong_AsDouble(ZvObject *v);
/* value ~= result * 2**(30 * *e); never overflows. */
ZV_API double _ZvLong_AsScaledDouble(ZvObject *v, int *e);
ZV_API int _ZvLong_Sign(ZvObject *v);
ZV_API size_t _ZvLong_NumBits(ZvObject *v);
/* Writes exactly n bytes of two's complement (or of the magnitude when unsigned). */
ZV_API int _ZvLong_AsByteArray(ZvLongInstance *v, unsigned char *bytes, size_t n,
                               int little_endian, int is_signed);

/* Text. */
ZV_API extern const unsigned char _ZvLong_DigitValue[256];
ZV_API ZvObject *_ZvLong_Format(ZvObject *v, int base);
ZV_API ZvObject *ZvLong_FromString(const char *str, char **end, int base);
ZV_API ZvObject *ZvLong_FromUnicode(const ZvCodeUnit *units, Zv_ssize_t length, int base);

/* Native parsers of number literals; overflow is reported through errno ERANGE only. */
ZV_API unsigned long ZvOS_strtoul(const char *str, char **end, int base);
ZV_API long ZvOS_strtol(const char *str, char **end, int base);

/* A new sys.int_info record (bits_per_digit, sizeof_digit). */
ZV_API ZvObject *ZvLong_GetInfo(void);

/* Start-up (sets up the shared small ints; returns 1) and finalisation. */
ZV_API int _ZvLong_Init(void);
ZV_API void ZvLong_Fini(void);

ZV_END_DECLS

#endif /* ZV_LONG_H */
