/* Placeholder for the fileobject family of the extension interface; filled in by its own work. */
#ifndef ZV_FILEOBJECT_H
#define ZV_FILEOBJECT_H

#include <stdio.h>

#include "zv_object.h"

ZV_BEGIN_DECLS

/* Writes str(text) through f.write(); -1 at once when an error is already set.
 * ZvFile_WriteObject writes str(obj) with flags ZV_PRINT_RAW, else repr(obj). */
ZV_API int ZvFile_WriteString(const char *text, ZvObject *f);
ZV_API int ZvFile_WriteObject(ZvObject *obj, ZvObject *f, int flags);
/* fgets that turns "\r" and "\r\n" into "\n"; the last argument must be NULL. */
ZV_API char *Zv_UniversalNewlineFgets(char *buf, int n, FILE *stream, ZvObject *fobj);
/* The minimal printer on the C stdout or stderr descriptor (the early sys.stderr);
 * NULL without an error for any other descriptor. */
ZV_API ZvObject *ZvFile_NewStdPrinter(int fd);

ZV_END_DECLS

#endif /* ZV_FILEOBJECT_H */
