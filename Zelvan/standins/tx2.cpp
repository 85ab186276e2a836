// Weak stand-ins for calls the str methods make into areas that have not landed yet; each
// real (strong) definition overrides its stand-in at link time.
#include "zelvan.h"

#define ZV_WEAK extern "C" __attribute__((weak))

// Stand-in for the charmap translation: a table of ints, strs and None, looked up by
// ordinal; a missing key keeps the unit. No error handler is needed for that.
ZV_WEAK ZvObject* ZvUnicodeUCS2_TranslateCharmap(const ZvCodeUnit* units, Zv_ssize_t length, ZvObject* table,
                                                 const char*) {
    ZvObject* out = ZvUnicodeUCS2_FromUnicode(nullptr, 0);
    for (Zv_ssize_t i = 0; out && i < length; ++i) {
        ZvObject* key = ZvLong_FromLong(units[i]);
        if (!key) {
            Zv_CLEAR(out);
            break;
        }
        ZvObject* value = ZvObject_GetItem(table, key);
        Zv_DECREF(key);
        ZvObject* piece = nullptr;
        if (!value) {
            if (!ZvErr_ExceptionMatches(ZvExc_LookupError)) {
                Zv_CLEAR(out);
                break;
            }
            ZvErr_Clear();
            piece = ZvUnicodeUCS2_FromUnicode(units + i, 1);
        } else if (value == Zv_None) {
            Zv_DECREF(value);
            continue;
        } else if (ZvLong_Check(value)) {
            long ord = ZvLong_AsLong(value);
            Zv_DECREF(value);
            if (ord < 0 || ord > 0xFFFF) {
                ZvErr_SetString(ZvExc_TypeError, "character mapping must be in range(65536)");
                Zv_CLEAR(out);
                break;
            }
            ZvCodeUnit u = (ZvCodeUnit)ord;
            piece = ZvUnicodeUCS2_FromUnicode(&u, 1);
        } else if (ZvUnicode_Check(value)) {
            piece = value;
        } else {
            Zv_DECREF(value);
            ZvErr_SetString(ZvExc_TypeError, "character mapping must return integer, None or str");
            Zv_CLEAR(out);
            break;
        }
        ZvUnicodeUCS2_AppendAndDel(&out, piece);
    }
    return out;
}
