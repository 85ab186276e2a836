// The list's link to the sort code, which provides the sort method.
#pragma once

#include "zelvan.h"

namespace zv {

// list.sort(key=None, reverse=False): None, or NULL with the error set.
ZvObject* list_sort(ZvObject* self, ZvObject* args, ZvObject* kwds);

}  // namespace zv
