/* Placeholder for the structseq family of the extension interface; filled in by its own work. */
#ifndef ZV_STRUCTSEQ_H
#define ZV_STRUCTSEQ_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_STRUCTSEQ_H */
