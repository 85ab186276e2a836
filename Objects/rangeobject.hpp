// range objects made from an array of positional values, for the call paths that have
// the values in place.
#pragma once

#include "zelvan.h"

namespace zv {

// range(args[0], ...) with nargs positional values: the result, or NULL with the error
// range_new would give.
ZvObject* range_from_array(ZvObject* const* args, Zv_ssize_t nargs);

}  // namespace zv
