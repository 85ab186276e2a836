/* Placeholder for the run family of the extension interface; filled in by its own work. */
#ifndef ZV_RUN_H
#define ZV_RUN_H

#include <stdio.h>
#include "zv_object.h"
#include "zv_compile.h"

ZV_BEGIN_DECLS

/* The syntax tree of a stream in the arena, or NULL with the exception set (and *errcode,
 * when given, the parse status). */
ZV_API struct ZvAstMod *ZvParser_ASTFromFile(FILE *fp, const char *filename, const char *enc,
                                             int start, const char *ps1, const char *ps2,
                                             ZvCompileFlags *flags, int *errcode,
                                             struct ZvArena *arena);

ZV_END_DECLS

#endif /* ZV_RUN_H */
