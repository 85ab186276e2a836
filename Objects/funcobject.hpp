// Calls of function objects with the positional values in an array: the tp_call of
// functions and the callers that would otherwise build a tuple only to have it read.
#pragma once

#include "zelvan.h"

namespace zv {

// func (a function object) called with argc positional values (borrowed) and kwargs
// (a dict or NULL), as its tp_call does with a tuple.
ZvObject* function_call_array(ZvObject* func, ZvObject** argv, int argc, ZvObject* kwargs);

}  // namespace zv
