/* Placeholder for the modsupport family of the extension interface; filled in by its own work. */
#ifndef ZV_MODSUPPORT_H
#define ZV_MODSUPPORT_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_END_DECLS

#endif /* ZV_MODSUPPORT_H */
