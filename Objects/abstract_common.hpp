// Helpers shared by the abstract protocols: the NULL-argument error and type errors that
// name an object's type.
#pragma once

#include <cstddef>

#include "zelvan.h"

namespace zv {

// A NULL argument to an abstract call: SystemError, unless the NULL came from a failed
// call whose error is still set (then that error is what the caller should see).
[[gnu::cold]] inline ZvObject* null_error() {
    if (!ZvErr_Occurred())
        ZvErr_SetString(ZvExc_SystemError, "null argument to internal routine");
    return nullptr;
}

// TypeError with the format applied to the name of obj's type.
[[gnu::cold]] inline ZvObject* type_error(const char* format, ZvObject* obj) {
    ZvErr_Format(ZvExc_TypeError, format, Zv_TYPE(obj)->tp_name);
    return nullptr;
}

// The binary dispatch shared by the number and sequence calls: the result, or a new
// reference to NotImplemented when no slot answered.
ZvObject* binary_op1(ZvObject* v, ZvObject* w, size_t slot);
ZvObject* binary_iop1(ZvObject* v, ZvObject* w, size_t iop_slot, size_t op_slot);

}  // namespace zv

// The offset of a binary slot in the number table, for the dispatch helpers above.
#define ZV_NB_SLOT(name) offsetof(ZvNumberSlots, name)
