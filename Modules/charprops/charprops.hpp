// Internal interface of the charprops module: the view object and the pieces that the
// property lookups, the normalisation forms and the names share.
#pragma once

#include "charprops/tables.hpp"

namespace zv::charprops {

// A view of an earlier version of the database.
struct ZvUcdInstance {
    ZV_OBJECT_HEAD
    const char* name;
    const ZvCharChangeRecord* (*getrecord)(uint32_t code_point);
    uint32_t (*normalization)(uint32_t code_point);   // 0: no correction
};

extern ZvTypeInstance UCD_Type;
extern const ZvUcnHashCApi hashAPI;

inline bool is_view(ZvObject* self) { return self && Zv_TYPE(self) == &UCD_Type; }

// True when the view (self) says that c was unassigned in its version.
inline bool unassigned_in_view(ZvObject* self, uint32_t c) {
    return is_view(self) && reinterpret_cast<ZvUcdInstance*>(self)->getrecord(c)->category == 0;
}

// The default given to a lookup (a new reference), else ValueError with the message.
ZvObject* default_or_error(ZvObject* def, const char* message);

// The code point of a str of one character or of one surrogate pair; -1 with TypeError.
long getuchar(ZvObject* v);

ZvObject* charprops_name(ZvObject* self, ZvObject* args);
ZvObject* charprops_lookup(ZvObject* self, ZvObject* args);
ZvObject* charprops_normalize(ZvObject* self, ZvObject* args);

}  // namespace zv::charprops
