/* The abstract syntax tree: records in the arena of one compilation (made only through the
 * checked constructors), the builder from parse trees, and the future-feature scan. The
 * records themselves are generated from one description of the node set. Not part of the
 * umbrella header: its enumerators (Load, Add, ...) are plain names. */
#ifndef ZV_AST_H
#define ZV_AST_H

#include "zv_object.h"
#include "zv_arena.h"
#include "zv_compile.h"
#include "zv_node.h"

ZV_BEGIN_DECLS

#include "zv_ast_nodes.h"

/* The module record of a parse tree (file_input, eval_input or single_input), or NULL
 * with the exception set; SyntaxErrors carry (message, (filename, line, None, text)). */
ZV_API ZvAstMod *ZvAST_FromNode(ZvNode *tree, ZvCompileFlags *flags,
                                const char *filename, ZvArena *arena);

/* What the leading imports from __future__ of a module switch on. */
typedef struct ZvFutureInfo {
    int features;    /* CODE_ bits */
    int last_line;   /* line of the last future import at the start, or -1 */
} ZvFutureInfo;

/* A new record (object allocator; the caller frees it with ZvObject_Free), or NULL with
 * MemoryError or the scan's SyntaxError. */
ZV_API ZvFutureInfo *ZvFuture_FromAST(ZvAstMod *mod, const char *filename);

/* The object form of the tree (the _ast classes). mod2obj gives a new reference (None for
 * NULL); obj2mod converts and checks a tree of node objects into records of the arena for
 * mode 0 (Module), 1 (Expression) or 2 (Interactive), NULL with the error set; Check is 1
 * for a node object, 0 for anything else, -1 on error. */
ZV_API ZvObject *ZvAST_mod2obj(ZvAstMod *mod);
ZV_API ZvAstMod *ZvAST_obj2mod(ZvObject *obj, ZvArena *arena, int mode);
ZV_API int ZvAST_Check(ZvObject *obj);
ZV_API ZvObject *ZvInit__ast(void);

ZV_END_DECLS

#endif /* ZV_AST_H */
