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

ZV_END_DECLS

#endif /* ZV_BLTINMODULE_H */
