// The constructors of enumerate and reversed once their arguments are parsed.
#pragma once

#include "zelvan.h"

namespace zv {

// enumerate(iterable, start) of the given type; start NULL when not given.
ZvObject* enum_make(ZvTypeInstance* type, ZvObject* iterable, ZvObject* start);
// reversed(seq) of the given type: seq's own __reversed__ when it has one.
ZvObject* reversed_make(ZvTypeInstance* type, ZvObject* seq);

}  // namespace zv
