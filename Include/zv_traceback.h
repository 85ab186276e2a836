/* Traceback entries: one per frame an exception passed through, outermost first. */
#ifndef ZV_TRACEBACK_H
#define ZV_TRACEBACK_H

#include "zv_object.h"

ZV_BEGIN_DECLS

struct ZvFrameInstance;

typedef struct ZvTraceBackInstance {
    ZvObject ob_base;
    struct ZvTraceBackInstance *tb_next; /* the entry of the frame called from this one, or NULL */
    struct ZvFrameInstance *tb_frame;    /* never NULL */
    int tb_lasti;                        /* the frame's f_lasti when the entry was made */
    int tb_lineno;                       /* source line of tb_lasti, computed once */
} ZvTraceBackInstance;

ZV_API extern ZvTypeInstance ZvTraceBack_Type;
#define ZvTraceBack_Check(o) (Zv_TYPE(o) == &ZvTraceBack_Type)

/* Puts an entry for frame in front of the running thread's current traceback. */
ZV_API int ZvTraceBack_Here(struct ZvFrameInstance *frame);
/* Writes "Traceback (most recent call last):" and the entries to the file object f. */
ZV_API int ZvTraceBack_Print(ZvObject *tb, ZvObject *f);
/* Writes line lineno of the named source file, stripped of leading blanks, after indent spaces. */
ZV_API int _Zv_DisplaySourceLine(ZvObject *f, const char *filename, int lineno, int indent);

ZV_END_DECLS

#endif /* ZV_TRACEBACK_H */
