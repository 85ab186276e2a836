/* Placeholder for the sys family of the extension interface; filled in by its own work. */
#ifndef ZV_SYS_H
#define ZV_SYS_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* Borrowed attribute of the sys module, or NULL without an error. */
ZV_API ZvObject *ZvSys_GetObject(const char *name);
/* The -v level. */
ZV_API extern int Zv_VerboseFlag;
/* The -b level: warnings on str() of bytes and on bytes-str comparisons. */
ZV_API extern int Zv_BytesWarningFlag;

ZV_END_DECLS

#endif /* ZV_SYS_H */
