// Temporary weak stand-ins for neighbouring areas' calls that the integer engine makes;
// each real (strong) definition overrides its stand-in at link time.
#include "longobject.hpp"
#include "zv_unicodectype.h"

#define ZV_WEAK __attribute__((weak))

extern "C" {
// Stand-in: the strict form of the text core's decimal encoder, which is all the number
// parsers use: white space becomes ' ', a decimal digit of any script its ASCII digit,
// units 1..255 are copied, and any other unit raises UnicodeEncodeError.
ZV_WEAK int ZvUnicodeUCS2_EncodeDecimal(const ZvCodeUnit* units, Zv_ssize_t length, char* output, const char*) {
    for (Zv_ssize_t i = 0; i < length; i++) {
        ZvCodeUnit u = units[i];
        int d;
        if (u < 0x80 ? _Zv_ascii_whitespace[u] != 0 : _ZvUnicodeUCS2_IsWhitespace(u) != 0) {
            output[i] = ' ';
        } else if ((d = _ZvUnicodeUCS2_ToDecimalDigit(u)) >= 0) {
            output[i] = static_cast<char>('0' + d);
        } else if (u >= 1 && u <= 0xFF) {
            output[i] = static_cast<char>(u);
        } else {
            ZvObject* exc = ZvUnicodeEncodeError_Create("decimal", units, length, i, i + 1,
                                                        "invalid decimal Unicode string");
            if (exc) {
                ZvErr_SetObject(reinterpret_cast<ZvObject*>(Zv_TYPE(exc)), exc);
                Zv_DECREF(exc);
            }
            return -1;
        }
    }
    output[length] = '\0';
    return 0;
}
}
