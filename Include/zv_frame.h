/* Frames: the activation record in which one code object runs, with its namespaces,
 * fast locals, cells, value stack and block stack. */
#ifndef ZV_FRAME_H
#define ZV_FRAME_H

#include "zv_object.h"
#include "zv_code.h"
#include "zv_state.h"

ZV_BEGIN_DECLS

/* One entry of the block stack. kind is the opcode that pushed it (BEGIN_LOOP_BLOCK 120,
 * BEGIN_EXCEPT_BLOCK 121, BEGIN_FINALLY_BLOCK 122) or ZV_HANDLER_BLOCK. */
typedef struct ZvFrameBlock {
    int kind;
    int handler;  /* byte offset of the handler or loop end; -1 for a handler block */
    int level;    /* value-stack depth to restore */
} ZvFrameBlock;

#define ZV_HANDLER_BLOCK 257
#define ZV_MAX_BLOCKS 20

typedef struct ZvFrameInstance {
    ZvVarSizeObject ob_base;          /* item_count: slots allocated after the fixed part */
    struct ZvFrameInstance *f_back;   /* caller, or NULL */
    ZvCodeInstance *f_code;
    ZvObject *f_builtins;             /* dict */
    ZvObject *f_globals;              /* dict */
    ZvObject *f_locals;               /* mapping, or NULL for optimised frames */
    ZvObject **f_stack_base;          /* first value-stack slot */
    ZvObject **f_saved_top;           /* stack top while suspended, else NULL */
    ZvObject *f_trace;
    ZvObject *f_saved_exc_type;       /* a generator's own handled exception */
    ZvObject *f_saved_exc_value;
    ZvObject *f_saved_exc_traceback;
    ZvThreadState *f_thread;          /* not owned */
    int f_lasti;                      /* offset of the last instruction started */
    int f_lineno;                     /* valid while f_trace is set */
    int f_block_count;
    ZvFrameBlock f_blocks[ZV_MAX_BLOCKS];
    /* nlocals fast locals, then cells, then free variables, then the value stack */
    ZvObject *f_slots[1];
} ZvFrameInstance;

ZV_API extern ZvTypeInstance ZvFrame_Type;
#define ZvFrame_Check(o) (Zv_TYPE(o) == &ZvFrame_Type)

ZV_API ZvFrameInstance *ZvFrame_New(ZvThreadState *tstate, ZvCodeInstance *code,
                                    ZvObject *globals, ZvObject *locals);
ZV_API void ZvFrame_BlockSetup(ZvFrameInstance *f, int kind, int handler, int level);
/* The popped block, valid until the next push. */
ZV_API ZvFrameBlock *ZvFrame_BlockPop(ZvFrameInstance *f);
/* Copies the fast slots into f_locals, and back; neither raises. */
ZV_API void ZvFrame_FastToLocals(ZvFrameInstance *f);
ZV_API void ZvFrame_LocalsToFast(ZvFrameInstance *f, int clear);
ZV_API int ZvFrame_ClearFreeList(void);
ZV_API void ZvFrame_Fini(void);
ZV_API int _ZvFrame_Init(void);

ZV_END_DECLS

#endif /* ZV_FRAME_H */
