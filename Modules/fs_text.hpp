// Text of the system databases: decoded from, and names encoded to, the file-system
// encoding with "surrogateescape", so that any byte string survives the round trip.
#pragma once

#include <cstring>

#include "zelvan.h"

namespace zv {

// A text field as str; None for a NULL field.
inline ZvObject* fs_text_field(const char* s) {
    if (!s) {
        Zv_INCREF(Zv_None);
        return Zv_None;
    }
    return ZvUnicode_Decode(s, static_cast<Zv_ssize_t>(std::strlen(s)), Zv_FileSystemDefaultEncoding,
                            "surrogateescape");
}

// A name given by the caller (a str) as bytes to look up.
inline ZvObject* fs_encode_name(ZvObject* name) {
    // No file-system encoding means UTF-8, whose native encoder takes the handler directly.
    const char* fs = Zv_FileSystemDefaultEncoding;
    if (!fs || std::strcmp(fs, "utf-8") == 0)
        return ZvUnicodeUCS2_EncodeUTF8(ZvUnicode_AS_UNICODE(name), ZvUnicode_GET_SIZE(name), "surrogateescape");
    return ZvUnicode_AsEncodedString(name, fs, "surrogateescape");
}

}  // namespace zv
