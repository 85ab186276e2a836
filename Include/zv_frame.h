/* Placeholder for the frame family of the extension interface; filled in by its own work. */
#ifndef ZV_FRAME_H
#define ZV_FRAME_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_FRAME_H */
