// The single-byte encodings that expat does not know itself, learnt from the codec of
// that name; shared by zvexpat and _nodegrove.
#pragma once

#include "zelvan.h"
#include "ref.hpp"

#include <expat.h>

#include <cstring>

namespace zv {

// Decodes the byte values 0..255 (bytes holds them) with the named codec; 1 with info
// filled (U+FFFD marks an invalid byte), or 0 when the codec fails or does not give one
// unit per byte. The codec's failure becomes expat's unknown-encoding error, so no
// exception is left pending.
inline int fill_encoding_map(const char* bytes, const XML_Char* name, XML_Encoding* info) {
    memset(info, 0, sizeof(XML_Encoding));
    if (ZvErr_Occurred()) return 0;
    Ref u = Ref::steal(ZvUnicode_Decode(bytes, 256, name, "replace"));
    if (!u || ZvUnicode_GET_SIZE(u.get()) != 256) {
        ZvErr_Clear();
        return 0;
    }
    const ZvCodeUnit* units = ZvUnicode_AS_UNICODE(u.get());
    for (int i = 0; i < 256; i++) info->map[i] = units[i] == 0xFFFD ? -1 : units[i];
    return 1;
}

}  // namespace zv
