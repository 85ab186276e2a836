/* The codec registry: search functions, the cache of codec entries, the named error
 * handlers and the calls that fetch a codec's parts or encode and decode one object. */
#ifndef ZV_CODECS_H
#define ZV_CODECS_H

#include "zv_object.h"

ZV_BEGIN_DECLS

ZV_API int _ZvCodecRegistry_Init(void);
ZV_API int ZvCodec_Register(ZvObject *search_function);
ZV_API ZvObject *_ZvCodec_Lookup(const char *encoding);
ZV_API int ZvCodec_KnownEncoding(const char *encoding);

ZV_API ZvObject *ZvCodec_Encoder(const char *encoding);
ZV_API ZvObject *ZvCodec_Decoder(const char *encoding);
ZV_API ZvObject *ZvCodec_IncrementalEncoder(const char *encoding, const char *errors);
ZV_API ZvObject *ZvCodec_IncrementalDecoder(const char *encoding, const char *errors);
ZV_API ZvObject *ZvCodec_StreamReader(const char *encoding, ZvObject *stream, const char *errors);
ZV_API ZvObject *ZvCodec_StreamWriter(const char *encoding, ZvObject *stream, const char *errors);
ZV_API ZvObject *ZvCodec_Encode(ZvObject *object, const char *encoding, const char *errors);
ZV_API ZvObject *ZvCodec_Decode(ZvObject *object, const char *encoding, const char *errors);

ZV_API int ZvCodec_RegisterError(const char *name, ZvObject *handler);
ZV_API ZvObject *ZvCodec_LookupError(const char *name);

/* The built-in handlers: each takes a Unicode error exception and returns the tuple
 * (replacement, position to resume at), or NULL with an exception. */
ZV_API ZvObject *ZvCodec_StrictErrors(ZvObject *exc);
ZV_API ZvObject *ZvCodec_IgnoreErrors(ZvObject *exc);
ZV_API ZvObject *ZvCodec_ReplaceErrors(ZvObject *exc);
ZV_API ZvObject *ZvCodec_XMLCharRefReplaceErrors(ZvObject *exc);
ZV_API ZvObject *ZvCodec_BackslashReplaceErrors(ZvObject *exc);

ZV_END_DECLS

#endif /* ZV_CODECS_H */
