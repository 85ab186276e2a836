/* Symbol tables: one entry per scope of a module (module, class bodies, functions, lambdas,
 * comprehensions) with the flags of every name it mentions, and the scope that the
 * analysis gives each name. Built from an AST by ZvSymtable_Build. */
#ifndef ZV_SYMTABLE_H
#define ZV_SYMTABLE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

struct ZvAstMod;
struct ZvFutureInfo;

typedef enum ZvBlockType { TYPE_FUNCTION = 0, TYPE_CLASS = 1, TYPE_MODULE = 2 } ZvBlockType;

struct ZvSymtable;

typedef struct ZvSTEntryInstance {
    ZvObject ob_base;
    ZvObject *ste_id;        /* int: address of the AST node that opened the block */
    ZvObject *ste_symbols;   /* dict: mangled name -> int flags */
    ZvObject *ste_name;      /* str */
    ZvObject *ste_varnames;  /* list of parameter names, in definition order */
    ZvObject *ste_children;  /* list of nested entries */
    int ste_type;            /* ZvBlockType */
    int ste_opt_flags;       /* OPT_ bits, module block only */
    int ste_nested;          /* inside a function block */
    unsigned ste_generator : 1;
    unsigned ste_varargs : 1;
    unsigned ste_varkeywords : 1;
    unsigned ste_returns_value : 1;
    int ste_lineno;
    int ste_tmpname;         /* temporaries "_[%d]" defined so far */
    struct ZvSymtable *ste_table;  /* not counted */
} ZvSTEntryInstance;

typedef struct ZvSymtable {
    const char *st_filename;          /* borrowed */
    ZvSTEntryInstance *st_cur;        /* one counted reference */
    ZvSTEntryInstance *st_top;        /* borrowed from st_blocks */
    ZvObject *st_blocks;              /* dict: id -> entry */
    ZvObject *st_stack;               /* list of enclosing entries, innermost last */
    ZvObject *st_global;              /* borrowed: the module block's symbols */
    ZvObject *st_private;             /* borrowed: name of the class being walked, or NULL */
    struct ZvFutureInfo *st_future;   /* not owned */
} ZvSymtable;

ZV_API extern ZvTypeInstance ZvSTEntry_Type;
#define ZvSTEntry_Check(o) (Zv_TYPE(o) == &ZvSTEntry_Type)

/* The table of a Module, Interactive or Expression AST, analysed; NULL with the error set. */
ZV_API ZvSymtable *ZvSymtable_Build(struct ZvAstMod *mod, const char *filename,
                                    struct ZvFutureInfo *future);
ZV_API void ZvSymtable_Free(ZvSymtable *st);
/* New reference to the entry of the block opened by the AST node at key; KeyError else. */
ZV_API ZvSTEntryInstance *ZvSymtable_Lookup(ZvSymtable *st, void *key);
/* The scope of an already mangled name in the entry, 0 when the entry lacks it. */
ZV_API int ZvST_GetScope(ZvSTEntryInstance *ste, ZvObject *name);

/* Flags of a name in its block. */
#define DEF_GLOBAL 1
#define DEF_LOCAL 2
#define DEF_PARAM 4
#define DEF_NONLOCAL 8
#define USE 16
#define DEF_STAR 32
#define DEF_DOUBLESTAR 64
#define DEF_INTUPLE 128
#define DEF_FREE 256
#define DEF_FREE_GLOBAL 512
#define DEF_FREE_CLASS 1024
#define DEF_IMPORT 2048
#define DEF_BOUND (DEF_LOCAL | DEF_PARAM | DEF_IMPORT)

/* The scope sits in bits SCOPE_OFF.. of the flags. */
#define SCOPE_OFF 11
#define SCOPE_MASK 15
#define LOCAL 1
#define GLOBAL_EXPLICIT 2
#define GLOBAL_IMPLICIT 3
#define FREE 4
#define CELL 5

#define OPT_IMPORT_STAR 1
#define OPT_TOPLEVEL 2

ZV_END_DECLS

#endif /* ZV_SYMTABLE_H */
