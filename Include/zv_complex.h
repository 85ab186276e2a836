/* Complex numbers: the plain value with its arithmetic (reporting only through errno:
 * EDOM for division by zero or an undefined power, ERANGE for overflow), and the complex
 * object type with its conversion calls. */
#ifndef ZV_COMPLEX_H
#define ZV_COMPLEX_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef struct ZvComplexValue {
    double real;
    double imag;
} ZvComplexValue;

ZV_API ZvComplexValue _Zv_c_sum(ZvComplexValue a, ZvComplexValue b);
ZV_API ZvComplexValue _Zv_c_diff(ZvComplexValue a, ZvComplexValue b);
ZV_API ZvComplexValue _Zv_c_neg(ZvComplexValue a);
ZV_API ZvComplexValue _Zv_c_prod(ZvComplexValue a, ZvComplexValue b);
ZV_API ZvComplexValue _Zv_c_quot(ZvComplexValue a, ZvComplexValue b);
ZV_API ZvComplexValue _Zv_c_pow(ZvComplexValue a, ZvComplexValue b);
ZV_API double _Zv_c_abs(ZvComplexValue z);

typedef struct ZvComplexInstance {
    ZvObject ob_base;
    ZvComplexValue value;
} ZvComplexInstance;

ZV_API extern ZvTypeInstance ZvComplex_Type;

/* The subtype test goes through ZvType_IsSubtype (zv_typeobject.h). */
#define ZvComplex_CheckExact(o) (Zv_TYPE(o) == &ZvComplex_Type)
#define ZvComplex_Check(o) \
    (ZvComplex_CheckExact(o) || ZvType_IsSubtype(Zv_TYPE(o), &ZvComplex_Type))

/* New exact complex, or NULL with MemoryError. */
ZV_API ZvObject *ZvComplex_FromCComplex(ZvComplexValue c);
ZV_API ZvObject *ZvComplex_FromDoubles(double real, double imag);
/* A complex gives its part; RealAsDouble converts other objects with ZvFloat_AsDouble
 * (-1.0 with an exception on failure), ImagAsDouble gives 0.0 for them. */
ZV_API double ZvComplex_RealAsDouble(ZvObject *o);
ZV_API double ZvComplex_ImagAsDouble(ZvObject *o);
/* The value of a complex, of o's __complex__ result, or (float(o), 0); (-1.0, 0.0) with
 * an exception on failure. */
ZV_API ZvComplexValue ZvComplex_AsCComplex(ZvObject *o);

ZV_END_DECLS

#endif /* ZV_COMPLEX_H */
