/* Placeholder for the ceval family of the extension interface; filled in by its own work. */
#ifndef ZV_CEVAL_H
#define ZV_CEVAL_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* Calls callable with an argument tuple (NULL: none) and a keyword dict or NULL. */
ZV_API ZvObject *ZvEval_CallObjectWithKeywords(ZvObject *callable, ZvObject *args, ZvObject *kwargs);
/* The recursion limit (1000 unless changed through sys). */
ZV_API int Zv_GetRecursionLimit(void);

ZV_END_DECLS

#endif /* ZV_CEVAL_H */
