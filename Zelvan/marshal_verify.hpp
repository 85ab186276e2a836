// The safety check of code objects that come from outside (compiled files, marshal data).
#pragma once

#include "zelvan.h"

namespace zv::marshal {

struct CodeShape {
    long stacksize;
    long nconsts;
    long nnames;
    long nlocals;
    long ncells;   // cell and free variables together
};

// True when the bytecode is safe to run under the given shape.
bool verify_code(const char* code, Zv_ssize_t len, const CodeShape& shape);

// Reads marshal data that the executable was built with (its own start-up modules): the
// code objects are taken without the bytecode check that data from outside goes through.
// A new reference, or NULL with an error set.
ZvObject* read_trusted_object(const char* data, Zv_ssize_t len);

// The marshal data of the executable's own start-up code, for read_trusted_object: a name
// that the name tuples of the code objects repeat is written as the number of its first
// appearance. A new bytes object, or NULL with an error set.
ZvObject* write_startup_object(ZvObject* x);

}  // namespace zv::marshal
