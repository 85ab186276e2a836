/* The memoryview type: another object's buffer, seen without copying; while a memoryview
 * lives it holds one export of the exporter, which keeps the buffer in place. */
#ifndef ZV_MEMORYVIEW_H
#define ZV_MEMORYVIEW_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef struct ZvMemoryViewInstance {
    ZvObject ob_base;
    ZvObject *base;       /* kept alive: the exporter, a contiguous copy, (object, copy), or NULL */
    ZvBufferView view;
} ZvMemoryViewInstance;

ZV_API extern ZvTypeInstance ZvMemoryView_Type;

#define ZvMemoryView_Check(o) (Zv_TYPE(o) == &ZvMemoryView_Type)
#define ZvMemoryView_GET_VIEW(o) (&((ZvMemoryViewInstance *)(o))->view)

/* Buffer types of ZvMemoryView_GetContiguous. */
#define ZV_BUF_READ   0x100
#define ZV_BUF_WRITE  0x200
#define ZV_BUF_SHADOW 0x400

ZV_API ZvObject *ZvMemoryView_FromBuffer(ZvBufferView *view);
ZV_API ZvObject *ZvMemoryView_FromObject(ZvObject *base);
ZV_API ZvObject *ZvMemoryView_GetContiguous(ZvObject *base, int buffertype, char order);
/* Ends the memoryview's hold on its memory: the export is released and the view becomes
 * empty, so a view over a region that is about to go away can no longer reach it. */
ZV_API void _ZvMemoryView_Release(ZvObject *mview);

ZV_END_DECLS

#endif /* ZV_MEMORYVIEW_H */
