/* Placeholder for the abstract family of the extension interface; filled in by its own work. */
#ifndef ZV_ABSTRACT_H
#define ZV_ABSTRACT_H

#include "zv_object.h"

ZV_BEGIN_DECLS

/* A tuple of the items of any iterable (a tuple itself with a new reference). */
ZV_API ZvObject *ZvSequence_Tuple(ZvObject *o);

ZV_END_DECLS

#endif /* ZV_ABSTRACT_H */
