/* Argument parsing and value building with one-letter format codes, the calls that call
 * a function or method with built arguments, and the bounded formatter. */
#ifndef ZV_MODSUPPORT_H
#define ZV_MODSUPPORT_H

#include <stdarg.h>

#include "zv_object.h"

ZV_BEGIN_DECLS

/* What an O& converter returns to succeed and be called again with a NULL object (and
 * the same address) if a later unit fails. */
#define ZV_CONVERTER_CLEANUP 0x20000

/* Argument parsing: 1 on success, 0 with an exception set. The _SizeT forms store
 * lengths after '#' as Zv_ssize_t instead of int. */
ZV_API int ZvArg_ParseTuple(ZvObject *args, const char *format, ...);
ZV_API int ZvArg_VaParse(ZvObject *args, const char *format, va_list va);
ZV_API int _ZvArg_ParseTuple_SizeT(ZvObject *args, const char *format, ...);
ZV_API int _ZvArg_VaParse_SizeT(ZvObject *args, const char *format, va_list va);
/* The old form: one argument object (or NULL) instead of a tuple. */
ZV_API int ZvArg_Parse(ZvObject *arg, const char *format, ...);
ZV_API int _ZvArg_Parse_SizeT(ZvObject *arg, const char *format, ...);
ZV_API int ZvArg_ParseTupleAndKeywords(ZvObject *args, ZvObject *kwargs, const char *format,
                                       char **kwlist, ...);
ZV_API int ZvArg_VaParseTupleAndKeywords(ZvObject *args, ZvObject *kwargs, const char *format,
                                         char **kwlist, va_list va);
ZV_API int _ZvArg_ParseTupleAndKeywords_SizeT(ZvObject *args, ZvObject *kwargs,
                                              const char *format, char **kwlist, ...);
ZV_API int _ZvArg_VaParseTupleAndKeywords_SizeT(ZvObject *args, ZvObject *kwargs,
                                                const char *format, char **kwlist, va_list va);
/* Stores borrowed items into ZvObject** locations without conversion. */
ZV_API int ZvArg_UnpackTuple(ZvObject *args, const char *name, Zv_ssize_t min, Zv_ssize_t max, ...);
/* 1 when kwargs is NULL or empty, else TypeError naming funcname and 0. */
ZV_API int _ZvArg_NoKeywords(const char *funcname, ZvObject *kwargs);

/* Value building: a new reference, or NULL with an exception set. No unit gives None,
 * one unit its own value, several a tuple. */
ZV_API ZvObject *Zv_BuildValue(const char *format, ...);
ZV_API ZvObject *Zv_VaBuildValue(const char *format, va_list va);
ZV_API ZvObject *_Zv_BuildValue_SizeT(const char *format, ...);
ZV_API ZvObject *_Zv_VaBuildValue_SizeT(const char *format, va_list va);

/* Calls with arguments built from a format (which must give a tuple, e.g. "(i)"). */
ZV_API ZvObject *ZvEval_CallFunction(ZvObject *callable, const char *format, ...);
ZV_API ZvObject *ZvEval_CallMethod(ZvObject *obj, const char *name, const char *format, ...);

/* vsnprintf that always terminates the buffer; the full length of the output, or -666
 * for a size above 2147483646. */
ZV_API int ZvOS_snprintf(char *buffer, size_t size, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
ZV_API int ZvOS_vsnprintf(char *buffer, size_t size, const char *format, va_list va)
    __attribute__((format(printf, 3, 0)));

ZV_END_DECLS

#endif /* ZV_MODSUPPORT_H */
