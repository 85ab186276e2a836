/* The compiler's flags record and the compiler flags that the run time passes through the
 * parser and the compiler. */
#ifndef ZV_COMPILE_H
#define ZV_COMPILE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef struct ZvCompileFlags {
    int cf_flags;   /* ZvCF_ bits in; the future bits of the compiled text come back */
} ZvCompileFlags;

#define ZvCF_OBSOLETE_NESTED        0x0010
#define ZvCF_UTF8_SOURCE            0x0100
#define ZvCF_NO_IMPLIED_DEDENT      0x0200
#define ZvCF_ONLY_AST               0x0400
#define ZvCF_IGNORE_ENCODING_DECL   0x0800
#define ZvCF_FUTURE_MASK            0x7e000

ZV_END_DECLS

#endif /* ZV_COMPILE_H */
