/* The bool type and its two instances, True and False (ints with one or no digit). */
#ifndef ZV_BOOL_H
#define ZV_BOOL_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_API extern ZvTypeInstance ZvBool_Type;
#define ZvBool_Check(o) (Zv_TYPE(o) == &ZvBool_Type)

/* Static int records; only their addresses are used outside the bool type. */
struct ZvLongInstance;
ZV_API extern struct ZvLongInstance _Zv_FalseStruct;
ZV_API extern struct ZvLongInstance _Zv_TrueStruct;
#define Zv_False ((ZvObject *)&_Zv_FalseStruct)
#define Zv_True ((ZvObject *)&_Zv_TrueStruct)
#define Zv_RETURN_TRUE return Zv_INCREF(Zv_True), Zv_True
#define Zv_RETURN_FALSE return Zv_INCREF(Zv_False), Zv_False

/* A new reference to True when v is non-zero, else to False. */
ZV_API ZvObject *ZvBool_FromLong(long v);

ZV_END_DECLS

#endif /* ZV_BOOL_H */
