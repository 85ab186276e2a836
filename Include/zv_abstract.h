/* The abstract object protocols: number, sequence, mapping and iteration dispatch over
 * the slot tables, calls of any callable, isinstance and issubclass with their hooks,
 * format(), and the buffer protocol. Every call given a NULL object where it expects
 * one raises SystemError "null argument to internal routine" (unless an error is
 * already set) and returns NULL or -1. */
#ifndef ZV_ABSTRACT_H
#define ZV_ABSTRACT_H

#include <stdarg.h>

#include "zv_object.h"
#include "zv_list.h"
#include "zv_tuple.h"

ZV_BEGIN_DECLS

/* ---- Number protocol -------------------------------------------------------------- */

/* 1 when o's type has nb_int or nb_float; never sets an error. */
ZV_API int ZvNumber_Check(ZvObject *o);

/* Binary operators: slot(v, w) in source order; the right operand's slot runs first only
 * when its type is a proper subtype of the left one's. New reference or NULL. */
ZV_API ZvObject *ZvNumber_Add(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Subtract(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Multiply(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_FloorDivide(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_TrueDivide(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Remainder(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Divmod(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Lshift(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Rshift(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_And(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Xor(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_Or(ZvObject *v, ZvObject *w);
/* pow(v, w, z); z is None for v ** w. */
ZV_API ZvObject *ZvNumber_Power(ZvObject *v, ZvObject *w, ZvObject *z);

/* In-place operators: v's in-place slot, else the full binary dispatch. The result may
 * be v itself (with a new reference). */
ZV_API ZvObject *ZvNumber_InPlaceAdd(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceSubtract(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceMultiply(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceFloorDivide(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceTrueDivide(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceRemainder(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceLshift(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceRshift(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceAnd(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceXor(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlaceOr(ZvObject *v, ZvObject *w);
ZV_API ZvObject *ZvNumber_InPlacePower(ZvObject *v, ZvObject *w, ZvObject *z);

/* Unary operators. */
ZV_API ZvObject *ZvNumber_Negative(ZvObject *o);
ZV_API ZvObject *ZvNumber_Positive(ZvObject *o);
ZV_API ZvObject *ZvNumber_Invert(ZvObject *o);
ZV_API ZvObject *ZvNumber_Absolute(ZvObject *o);

/* Conversions. */
#define ZvIndex_Check(o)                                                     \
    (Zv_TYPE(o)->tp_number_slots != NULL && Zv_TYPE(o)->tp_number_slots->nb_index != NULL)
/* o as an int through __index__ (an int itself with a new reference). */
ZV_API ZvObject *ZvNumber_Index(ZvObject *o);
/* o's index as a signed size. On overflow: exc NULL clips to the nearest bound without
 * an error; otherwise exc is raised and -1 returned. */
ZV_API Zv_ssize_t ZvNumber_AsSsize_t(ZvObject *o, ZvObject *exc);
/* Takes over integral; an int passes, else its __int__ must give one; else TypeError
 * with format applied to the failing object's type name. */
ZV_API ZvObject *_ZvNumber_ConvertIntegralToInt(ZvObject *integral, const char *format);
ZV_API ZvObject *ZvNumber_Long(ZvObject *o);  /* int(o) */
ZV_API ZvObject *ZvNumber_Float(ZvObject *o); /* float(o) */
/* The index of n as text in base 2, 8, 10 or 16, with the bin/oct/hex prefixes. */
ZV_API ZvObject *ZvNumber_ToBase(ZvObject *n, int base);

/* ---- Generic object calls over the sequence and mapping slots ---------------------- */

ZV_API ZvObject *ZvObject_Type(ZvObject *o);
ZV_API Zv_ssize_t ZvObject_Size(ZvObject *o);
ZV_API Zv_ssize_t ZvObject_Length(ZvObject *o);
/* An estimate of len(o): its size, else its __length_hint__, else defaultvalue; -1 with
 * an error. */
ZV_API Zv_ssize_t _ZvObject_LengthHint(ZvObject *o, Zv_ssize_t defaultvalue);
ZV_API ZvObject *ZvObject_GetItem(ZvObject *o, ZvObject *key);
ZV_API int ZvObject_SetItem(ZvObject *o, ZvObject *key, ZvObject *value);
ZV_API int ZvObject_DelItem(ZvObject *o, ZvObject *key);
ZV_API int ZvObject_DelItemString(ZvObject *o, const char *key);

/* ---- Iteration ---------------------------------------------------------------------- */

/* An object is an iterator when its type has a real tp_next. */
ZV_API ZvObject *_ZvObject_NextNotImplemented(ZvObject *o);
#define ZvIter_Check(o)                                                      \
    (Zv_TYPE(o)->tp_next != NULL && Zv_TYPE(o)->tp_next != &_ZvObject_NextNotImplemented)
ZV_API ZvObject *ZvObject_GetIter(ZvObject *o);
/* The next item, or NULL: without an error when the iterator is exhausted (a
 * StopIteration is cleared); test ZvErr_Occurred after a NULL. */
ZV_API ZvObject *ZvIter_Next(ZvObject *iter);

/* The sequence iterator: fetches o[0], o[1], ... until IndexError or StopIteration. */
typedef struct ZvSeqIterInstance {
    ZvObject ob_base;
    Zv_ssize_t index; /* the next position */
    ZvObject *seq;    /* NULL once exhausted */
} ZvSeqIterInstance;
ZV_API extern ZvTypeInstance ZvSeqIter_Type;
#define ZvSeqIter_Check(o) (Zv_TYPE(o) == &ZvSeqIter_Type)
ZV_API ZvObject *ZvSeqIter_New(ZvObject *seq);

/* ---- Sequence protocol -------------------------------------------------------------- */

/* 1 when o is not a dict and its type has sq_getitem. */
ZV_API int ZvSequence_Check(ZvObject *o);
ZV_API Zv_ssize_t ZvSequence_Size(ZvObject *o);
ZV_API Zv_ssize_t ZvSequence_Length(ZvObject *o);
ZV_API ZvObject *ZvSequence_Concat(ZvObject *o1, ZvObject *o2);
ZV_API ZvObject *ZvSequence_Repeat(ZvObject *o, Zv_ssize_t count);
ZV_API ZvObject *ZvSequence_InPlaceConcat(ZvObject *o1, ZvObject *o2);
ZV_API ZvObject *ZvSequence_InPlaceRepeat(ZvObject *o, Zv_ssize_t count);
/* A negative index has the length added first; bounds are the slot's business. */
ZV_API ZvObject *ZvSequence_GetItem(ZvObject *o, Zv_ssize_t i);
ZV_API int ZvSequence_SetItem(ZvObject *o, Zv_ssize_t i, ZvObject *v);
ZV_API int ZvSequence_DelItem(ZvObject *o, Zv_ssize_t i);
ZV_API ZvObject *ZvSequence_GetSlice(ZvObject *o, Zv_ssize_t i1, Zv_ssize_t i2);
ZV_API int ZvSequence_SetSlice(ZvObject *o, Zv_ssize_t i1, Zv_ssize_t i2, ZvObject *v);
ZV_API int ZvSequence_DelSlice(ZvObject *o, Zv_ssize_t i1, Zv_ssize_t i2);
/* A tuple (list) of the items of any iterable; an exact tuple (list or tuple for Fast)
 * is returned itself. */
ZV_API ZvObject *ZvSequence_Tuple(ZvObject *o);
ZV_API ZvObject *ZvSequence_List(ZvObject *o);
/* An exact list or tuple of o's items; message replaces the TypeError of a
 * non-iterable. Read it with the two macros below. */
ZV_API ZvObject *ZvSequence_Fast(ZvObject *o, const char *message);
#define ZvSequence_Fast_GET_SIZE(o) Zv_SIZE(o)
#define ZvSequence_Fast_ITEMS(o)                                             \
    (ZvType_FastSubclass(Zv_TYPE(o), ZV_TYPE_LIST_SUBCLASS) ? ((ZvListInstance *)(o))->items \
                                                            : ((ZvTupleInstance *)(o))->items)
#define ZvSequence_Fast_GET_ITEM(o, i) (ZvSequence_Fast_ITEMS(o)[i])
ZV_API Zv_ssize_t ZvSequence_Count(ZvObject *o, ZvObject *value);
ZV_API int ZvSequence_Contains(ZvObject *o, ZvObject *value);
ZV_API int ZvSequence_In(ZvObject *o, ZvObject *value);
ZV_API Zv_ssize_t ZvSequence_Index(ZvObject *o, ZvObject *value);
/* The search behind Count, Index and Contains. */
#define ZV_ITERSEARCH_COUNT    1
#define ZV_ITERSEARCH_INDEX    2
#define ZV_ITERSEARCH_CONTAINS 3
ZV_API Zv_ssize_t _ZvSequence_IterSearch(ZvObject *seq, ZvObject *obj, int operation);

/* ---- Mapping protocol --------------------------------------------------------------- */

/* 1 when o's type has mp_getitem (lists, tuples and str count too). */
ZV_API int ZvMapping_Check(ZvObject *o);
ZV_API Zv_ssize_t ZvMapping_Size(ZvObject *o);
ZV_API Zv_ssize_t ZvMapping_Length(ZvObject *o);
ZV_API ZvObject *ZvMapping_GetItemString(ZvObject *o, const char *key);
ZV_API int ZvMapping_SetItemString(ZvObject *o, const char *key, ZvObject *value);
/* 1 when o[key] succeeds, else 0; every lookup error is cleared. */
ZV_API int ZvMapping_HasKey(ZvObject *o, ZvObject *key);
ZV_API int ZvMapping_HasKeyString(ZvObject *o, const char *key);
/* Lists (or tuples) of keys, items and values. */
ZV_API ZvObject *ZvMapping_Keys(ZvObject *o);
ZV_API ZvObject *ZvMapping_Items(ZvObject *o);
ZV_API ZvObject *ZvMapping_Values(ZvObject *o);

/* ---- Calls -------------------------------------------------------------------------- */

/* callable(*args, **kwargs) under the recursion guard; kwargs may be NULL. */
ZV_API ZvObject *ZvObject_Call(ZvObject *callable, ZvObject *args, ZvObject *kwargs);
/* args NULL means (); args must otherwise be a tuple. */
ZV_API ZvObject *ZvObject_CallObject(ZvObject *callable, ZvObject *args);
/* Arguments built from a value-building format (NULL or "" for none): a built tuple
 * gives its items as the arguments, any other built value one argument. */
ZV_API ZvObject *ZvObject_CallFunction(ZvObject *callable, const char *format, ...);
ZV_API ZvObject *_ZvObject_CallFunction_SizeT(ZvObject *callable, const char *format, ...);
ZV_API ZvObject *ZvObject_CallMethod(ZvObject *o, const char *name, const char *format, ...);
ZV_API ZvObject *_ZvObject_CallMethod_SizeT(ZvObject *o, const char *name, const char *format,
                                            ...);
/* The objects up to the terminating NULL are the arguments. */
ZV_API ZvObject *ZvObject_CallFunctionObjArgs(ZvObject *callable, ...);
ZV_API ZvObject *ZvObject_CallMethodObjArgs(ZvObject *o, ZvObject *name, ...);

/* ---- isinstance, issubclass, format -------------------------------------------------- */

/* 1, 0, or -1 with an error; cls may be a (nested) tuple; the metaclass hooks
 * __instancecheck__ and __subclasscheck__ are honoured. */
ZV_API int ZvObject_IsInstance(ZvObject *inst, ZvObject *cls);
ZV_API int ZvObject_IsSubclass(ZvObject *derived, ZvObject *cls);
/* The tests without hooks and tuples. */
ZV_API int _ZvObject_RealIsInstance(ZvObject *inst, ZvObject *cls);
ZV_API int _ZvObject_RealIsSubclass(ZvObject *derived, ZvObject *cls);
/* format(obj, spec); spec a str or NULL (the empty str). */
ZV_API ZvObject *ZvObject_Format(ZvObject *obj, ZvObject *spec);

/* ---- Buffer protocol ---------------------------------------------------------------- */

/* o's bf_getbuffer(o, view, flags); 0, or -1 with an error. */
ZV_API int ZvObject_GetBuffer(ZvObject *o, ZvBufferView *view, int flags);
/* Gives the view back to its owner and drops the owner reference; a second call does
 * nothing. */
ZV_API void ZvBuffer_Release(ZvBufferView *view);
/* Fills a one-dimensional byte view over data (for exporters of flat memory); a NULL
 * view only answers whether the export would be allowed. */
ZV_API int ZvBuffer_FillInfo(ZvBufferView *view, ZvObject *owner, void *data,
                             Zv_ssize_t length, int readonly, int flags);
/* order 'C' (row-major), 'F' (column-major) or 'A' (either): 1 or 0. */
ZV_API int ZvBuffer_IsContiguous(ZvBufferView *view, char order);
/* The address of the item at indices (ndim of them; not checked against the shape). */
ZV_API void *ZvBuffer_GetPointer(ZvBufferView *view, Zv_ssize_t *indices);
ZV_API int ZvBuffer_ToContiguous(void *dest, ZvBufferView *view, Zv_ssize_t length, char order);
ZV_API int ZvBuffer_FromContiguous(ZvBufferView *view, void *src, Zv_ssize_t length, char order);
/* Copies src's items into dest's memory: 0, or -1 with an error. */
ZV_API int ZvObject_CopyData(ZvObject *dest, ZvObject *src);
ZV_API void ZvBuffer_FillContiguousStrides(int ndim, Zv_ssize_t *shape, Zv_ssize_t *strides,
                                           Zv_ssize_t itemsize, char order);
/* The older pointer-and-length calls: the view is released before they return, so the
 * pointer is only valid while o lives and does not move its memory. */
ZV_API int ZvObject_AsCharBuffer(ZvObject *o, const char **buffer, Zv_ssize_t *length);
ZV_API int ZvObject_AsReadBuffer(ZvObject *o, const void **buffer, Zv_ssize_t *length);
ZV_API int ZvObject_AsWriteBuffer(ZvObject *o, void **buffer, Zv_ssize_t *length);
/* 1 when o can export a simple view; never leaves an error set. */
ZV_API int ZvObject_CheckReadBuffer(ZvObject *o);

ZV_END_DECLS

#endif /* ZV_ABSTRACT_H */
