/* Generators: a suspended frame resumed by next, send and throw. */
#ifndef ZV_GEN_H
#define ZV_GEN_H

#include "zv_object.h"

ZV_BEGIN_DECLS

struct ZvFrameInstance;

typedef struct ZvGenInstance {
    ZvObject ob_base;
    struct ZvFrameInstance *gi_frame;  /* NULL once finished */
    int gi_running;                    /* 1 while the frame executes */
    ZvObject *gi_code;                 /* kept after the frame is gone */
    ZvObject *gi_weak_refs;
} ZvGenInstance;

ZV_API extern ZvTypeInstance ZvGen_Type;
#define ZvGen_Check(o) (Zv_TYPE(o) == &ZvGen_Type)

/* Takes over the frame reference (released when allocation fails). */
ZV_API ZvObject *ZvGen_New(struct ZvFrameInstance *frame);
/* 1 when a suspended generator holds a block other than a loop block. */
ZV_API int ZvGen_NeedsFinalizing(ZvObject *gen);

ZV_END_DECLS

#endif /* ZV_GEN_H */
