// Functions shared by the files of the type type: class creation lives apart from the
// type record that installs it.
#pragma once

#include "zelvan.h"

namespace zv {

// type(x) and type(name, bases, dict): the tp_new of type.
ZvObject* type_new(ZvTypeInstance* metatype, ZvObject* args, ZvObject* kwargs);

// The instance deallocator every class installs.
void subtype_dealloc(ZvObject* self);

}  // namespace zv
