/* Code objects: the immutable compiled form of a module, class body or function, with
 * the line table that maps instruction offsets back to source lines. */
#ifndef ZV_CODE_H
#define ZV_CODE_H

#include "zv_object.h"

ZV_BEGIN_DECLS

struct ZvFrameInstance;

typedef struct ZvCodeInstance {
    ZvObject ob_base;
    int co_argcount;        /* positional parameters, not counting *args */
    int co_kwonlyargcount;
    int co_nlocals;         /* fast local slots, parameters first */
    int co_stacksize;
    int co_flags;
    ZvObject *co_code;      /* bytes: the instruction stream */
    ZvObject *co_consts;    /* tuple */
    ZvObject *co_names;     /* tuple of str */
    ZvObject *co_varnames;  /* tuple of str: parameters, kw-only, *args, **kwargs, others */
    ZvObject *co_freevars;  /* tuple of str */
    ZvObject *co_cellvars;  /* tuple of str */
    ZvObject *co_filename;  /* str */
    ZvObject *co_name;      /* str */
    int co_firstlineno;
    ZvObject *co_lnotab;    /* bytes: (address increment, line increment) pairs */
    /* Finished frames kept for the next calls, linked through f_back; owned by the code,
       not counted. */
    struct ZvFrameInstance *co_cached_frame;
} ZvCodeInstance;

/* Code flags. */
#define CODE_FAST_LOCALS  0x1
#define CODE_NEW_LOCALS   0x2
#define CODE_STAR_ARGS    0x4
#define CODE_STAR_KWARGS  0x8
#define CODE_NESTED       0x10
#define CODE_GENERATOR    0x20
#define CODE_NO_CELLS     0x40
/* The future-feature bits copied from the compiler flags. */
#define CODE_FUTURE_LEGACY_NOT_EQUAL 0x40000
#define CODE_FUTURE_MASK  0x7e000

/* The half-open range of instruction offsets of one source line. */
typedef struct ZvLineBounds {
    int lower;
    int upper;
} ZvLineBounds;

ZV_API extern ZvTypeInstance ZvCode_Type;
#define ZvCode_Check(o) (Zv_TYPE(o) == &ZvCode_Type)

/* New code object; the name tuples and name-like str constants are interned. */
ZV_API ZvCodeInstance *ZvCode_New(int argcount, int kwonlyargcount, int nlocals,
                                  int stacksize, int flags, ZvObject *code,
                                  ZvObject *consts, ZvObject *names, ZvObject *varnames,
                                  ZvObject *freevars, ZvObject *cellvars,
                                  ZvObject *filename, ZvObject *name, int firstlineno,
                                  ZvObject *lnotab);
/* Source line of the instruction at byte offset offset. */
ZV_API int ZvCode_Addr2Line(ZvCodeInstance *code, int offset);
/* The line starting exactly at lasti, or -1; bounds gets the range of lasti's line. */
ZV_API int ZvCode_CheckLineNumber(ZvCodeInstance *code, int lasti, ZvLineBounds *bounds);

ZV_END_DECLS

#endif /* ZV_CODE_H */
