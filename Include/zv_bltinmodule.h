/* The builtins module and the file-system encoding name kept beside it. */
#ifndef ZV_BLTINMODULE_H
#define ZV_BLTINMODULE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* The name of the encoding used for file names; NULL means UTF-8. */
ZV_API extern char *Zv_FileSystemDefaultEncoding;
/* Nonzero when Zv_FileSystemDefaultEncoding is static storage that must not be freed. */
ZV_API extern int Zv_HasFileSystemDefaultEncoding;

/* A new reference to the builtins module, or NULL with an error set. */
ZV_API ZvObject *_ZvBuiltin_Init(void);
/* Stores a heap copy of the UTF-8 form of a str as the file-system encoding name;
 * 0, or -1 with an error set. */
ZV_API int _Zv_SetFileSystemEncoding(ZvObject *s);

/* The lazy iterators filter, map and zip (all collected). */
typedef struct ZvFilterInstance {
    ZV_OBJECT_HEAD
    ZvObject *func;      /* the predicate, None or bool */
    ZvObject *iterator;
} ZvFilterInstance;

typedef struct ZvMapInstance {
    ZV_OBJECT_HEAD
    ZvObject *iterators; /* tuple: one iterator per iterable */
    ZvObject *func;
} ZvMapInstance;

typedef struct ZvZipInstance {
    ZV_OBJECT_HEAD
    Zv_ssize_t count;    /* number of iterables */
    ZvObject *iterators; /* tuple of count iterators */
    ZvObject *result;    /* tuple of count items, refilled when nobody else holds it */
} ZvZipInstance;

ZV_API extern ZvTypeInstance ZvFilter_Type;
ZV_API extern ZvTypeInstance ZvMap_Type;
ZV_API extern ZvTypeInstance ZvZip_Type;

ZV_END_DECLS

#endif /* ZV_BLTINMODULE_H */
