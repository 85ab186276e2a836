/* Parse-tree nodes: one node per token shifted and one per nonterminal entered. Children
 * are stored by value in their parent's array; only a root is a separate allocation. Texts
 * and child arrays come from the object allocator. */
#ifndef ZV_NODE_H
#define ZV_NODE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef struct ZvNode {
    short type;               /* token number (< 256) or nonterminal number (>= 256) */
    char *text;               /* token text (owned); NULL for nonterminals, except the
                                 encoding wrapper (encoding_decl), which holds the name */
    int line;                 /* line of the token, or of a nonterminal's first token */
    int column;               /* byte offset in its line; -1 for INDENT and DEDENT */
    int child_count;
    struct ZvNode *children;  /* child records by value, or NULL */
} ZvNode;

/* A lone root of that type, or NULL (no exception) when memory is exhausted. */
ZV_API ZvNode *ZvNode_New(int type);
/* 0, PARSE_TOO_MANY_CHILDREN (19) or PARSE_NO_MEMORY (15). The text passes to the tree on
 * success only. */
ZV_API int ZvNode_AddChild(ZvNode *parent, int type, char *text, int line, int column);
/* Frees a root with its whole subtree and every text in it; NULL is ignored. */
ZV_API void ZvNode_Free(ZvNode *node);

#define ZV_NCH(n)        ((n)->child_count)
#define ZV_CHILD(n, i)   (&(n)->children[i])
#define ZV_RCHILD(n, i)  (&(n)->children[(n)->child_count + (i)])
#define ZV_TYPE(n)       ((n)->type)
#define ZV_STR(n)        ((n)->text)
#define ZV_LINENO(n)     ((n)->line)

ZV_END_DECLS

#endif /* ZV_NODE_H */
