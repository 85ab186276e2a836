/* The native file API: streams over descriptors, line reading and text writing on file
 * objects, descriptors from objects, and the early stderr printer. */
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
ZV_API extern ZvTypeInstance ZvStdPrinter_Type;

/* A stream from the library io module's open(fd, mode, buffering, encoding, errors,
 * newline, closefd); NULL strings pass None; a non-NULL name becomes its name. */
ZV_API ZvObject *ZvFile_FromFd(int fd, const char *name, const char *mode, int buffering,
                               const char *encoding, const char *errors, const char *newline,
                               int closefd);
/* f.readline(n) (no argument for n <= 0); for n < 0 the line feed is dropped and an empty
 * line raises EOFError. */
ZV_API ZvObject *ZvFile_GetLine(ZvObject *f, int n);
/* An int's value or o.fileno(): a descriptor >= 0, or -1 with an error. */
ZV_API int ZvObject_AsFileDescriptor(ZvObject *o);

ZV_END_DECLS

#endif /* ZV_FILEOBJECT_H */
