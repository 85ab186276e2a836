// The two container types of the _collections module, shared between its sources.
#pragma once

#include "zelvan.h"

namespace zv::collections {

extern ZvTypeInstance deque_type;
extern ZvTypeInstance dequeiter_type;
extern ZvTypeInstance dequereviter_type;
extern ZvTypeInstance defdict_type;

}  // namespace zv::collections
