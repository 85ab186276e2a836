/* Warnings: messages that are filtered, remembered per place and shown on stderr, or
 * turned into exceptions. */
#ifndef ZV_WARNINGS_H
#define ZV_WARNINGS_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* The bytes-warning level set from the command line: 0 ignore, 1 show, 2 or more error. */
ZV_API extern int Zv_BytesWarningFlag;

/* Creates the _warnings module and the native filter state. */
ZV_API ZvObject *_ZvWarnings_Init(void);

/* Issues a warning stack_level frames up (1 = the running code); NULL category means
 * RuntimeWarning. 0, or -1 with an exception set. */
ZV_API int ZvErr_WarnEx(ZvObject *category, const char *text, Zv_ssize_t stack_level);
ZV_API int ZvErr_Warn(ZvObject *category, const char *text);
/* Issues a warning at an explicit place; a NULL module is derived from the filename. */
ZV_API int ZvErr_WarnExplicit(ZvObject *category, const char *text, const char *filename,
                              int lineno, const char *module, ZvObject *registry);

ZV_END_DECLS

#endif /* ZV_WARNINGS_H */
