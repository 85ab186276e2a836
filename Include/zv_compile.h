/* The compiler's flags record and the compiler flags that the run time passes through the
 * parser and the compiler. */
#ifndef ZV_COMPILE_H
#define ZV_COMPILE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef struct ZvCompileFlags {
    int cf_flags;   /* ZvCF_ bits in; the future bits of the compiled text come back */
} ZvCompileFlags;

/* ORs the future features of the running code into flags; 1 when flags then hold any bit.
 * compile, exec and eval inherit the caller's features through it. */
ZV_API int ZvEval_MergeCompilerFlags(ZvCompileFlags *flags);

#define ZvCF_OBSOLETE_NESTED        0x0010
#define ZvCF_UTF8_SOURCE            0x0100
#define ZvCF_NO_IMPLIED_DEDENT      0x0200
#define ZvCF_ONLY_AST               0x0400
#define ZvCF_IGNORE_ENCODING_DECL   0x0800
#define ZvCF_FUTURE_MASK            0x7e000

struct ZvAstMod;
struct ZvArena;
struct ZvNode;
struct ZvCodeInstance;

/* The code object of a module AST, or NULL with the error set. flags may be NULL; when given
 * it gets the future features of the module ORed in. The arena stays the caller's. */
ZV_API struct ZvCodeInstance *ZvAST_Compile(struct ZvAstMod *mod, const char *filename,
                                            ZvCompileFlags *flags, struct ZvArena *arena);
/* Builds the AST of a parse tree in an arena of its own and compiles it. */
ZV_API struct ZvCodeInstance *ZvNode_Compile(struct ZvNode *node, const char *filename);
/* The private-name form of name inside the class private_name (a new reference). */
ZV_API ZvObject *_Zv_Mangle(ZvObject *private_name, ZvObject *name);
/* The bytecode with constants folded, jumps threaded and dead bytes removed; the same
 * object when it declines; NULL on failure. consts (a list) may grow; lnotab is rewritten
 * in place. */
ZV_API ZvObject *ZvCode_Optimize(ZvObject *code, ZvObject *consts, ZvObject *names,
                                 ZvObject *lnotab);

ZV_END_DECLS

#endif /* ZV_COMPILE_H */
