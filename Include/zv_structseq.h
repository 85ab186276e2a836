/* Struct sequences: records that behave as the tuple of their first fields and name
 * every field as a read-only attribute (stat results, time tuples, sys.float_info). */
#ifndef ZV_STRUCTSEQ_H
#define ZV_STRUCTSEQ_H

#include "zv_object.h"

ZV_BEGIN_DECLS

typedef struct ZvStructFieldEntry {
    const char *name; /* or ZvStructSequence_UnnamedField: no attribute */
    const char *doc;
} ZvStructFieldEntry;

typedef struct ZvStructSequenceSpec {
    const char *name;
    const char *doc;
    ZvStructFieldEntry *fields; /* ended by a NULL name */
    int visible_count;          /* leading fields that are tuple items */
} ZvStructSequenceSpec;

/* The marker of a field without a name (compared by address, not by text). */
ZV_API extern const char *const ZvStructSequence_UnnamedField;

typedef struct ZvStructSequenceInstance {
    ZV_VAR_OBJECT_HEAD
    ZvObject *items[1]; /* one slot per field */
} ZvStructSequenceInstance;

/* Fills and readies type from spec; a failure leaves an exception set. */
ZV_API void ZvStructSequence_InitType(ZvTypeInstance *type, ZvStructSequenceSpec *spec);
/* An instance whose slots the caller must all fill with new references. */
ZV_API ZvObject *ZvStructSequence_New(ZvTypeInstance *type);

#define ZvStructSequence_SET_ITEM(op, i, v) (((ZvStructSequenceInstance *)(op))->items[i] = (v))
#define ZvStructSequence_GET_ITEM(op, i) (((ZvStructSequenceInstance *)(op))->items[i])

ZV_END_DECLS

#endif /* ZV_STRUCTSEQ_H */
