// Attribute lookups for callers that only ask whether an attribute is there.
#pragma once

#include "zelvan.h"

namespace zv {

// The attribute name of obj (a str) as ZvObject_GetAttr gives it, except that an attribute
// the generic lookup does not find gives NULL with no error set: a caller that would drop
// the AttributeError has no message made. NULL with an error set: any other failure.
ZvObject* getattr_if_present(ZvObject* obj, ZvObject* name);

}  // namespace zv
