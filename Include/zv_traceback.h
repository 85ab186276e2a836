/* Placeholder for the traceback family of the extension interface; filled in by its own work. */
#ifndef ZV_TRACEBACK_H
#define ZV_TRACEBACK_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_API extern ZvTypeInstance ZvTraceBack_Type;

ZV_END_DECLS

#endif /* ZV_TRACEBACK_H */
