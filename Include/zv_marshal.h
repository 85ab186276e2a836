/* The marshal format: the serialisation of code objects and of the constants they hold,
 * used by compiled module files, the frozen modules and the marshal module. */
#ifndef ZV_MARSHAL_H
#define ZV_MARSHAL_H

#include <stdio.h>
#include "zv_object.h"

ZV_BEGIN_DECLS

/* The format version the writer uses by default. */
#define ZV_MARSHAL_VERSION 2

ZV_API void ZvMarshal_WriteLongToFile(long value, FILE *fp, int version);
/* Writer errors are not reported: an unencodable object leaves a '?'. */
ZV_API void ZvMarshal_WriteObjectToFile(ZvObject *value, FILE *fp, int version);
ZV_API ZvObject *ZvMarshal_WriteObjectToString(ZvObject *value, int version);

ZV_API int ZvMarshal_ReadShortFromFile(FILE *fp);
ZV_API long ZvMarshal_ReadLongFromFile(FILE *fp);
/* New references, or NULL; NULL without an error when the value read is the '0' marker. */
ZV_API ZvObject *ZvMarshal_ReadObjectFromFile(FILE *fp);
ZV_API ZvObject *ZvMarshal_ReadObjectFromString(const char *data, Zv_ssize_t length);
ZV_API ZvObject *ZvMarshal_ReadLastObjectFromFile(FILE *fp);

/* Creates the marshal module. */
ZV_API ZvObject *ZvMarshal_Init(void);

ZV_END_DECLS

#endif /* ZV_MARSHAL_H */
