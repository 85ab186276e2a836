// Calling into an extension module of the tree from a unit test: the module's shared
// library loaded with dlopen and started as the executable starts it, and calls of its
// attributes with arguments built from a value format.
#pragma once

#include <cstdarg>

#include "zelvan.h"

namespace zvtest {

// The module made by init_name in the library at path (new reference), or null (dlerror()
// tells why).
ZvObject* load_extension(const char* path, const char* init_name);

// o.name(*args), the arguments built by Zv_BuildValue from format (a single value that is
// not a tuple becomes the only argument; a null format gives no arguments). A new
// reference, or null with the error set; a null o gives null.
ZvObject* call_attr(ZvObject* o, const char* name, const char* format, ...);
ZvObject* call_attr_va(ZvObject* o, const char* name, const char* format, va_list va);

}  // namespace zvtest
