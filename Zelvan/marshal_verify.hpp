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
// With file_from and file_as, a code object whose file name is file_from gets file_as
// (borrowed) as its file name. A new reference, or NULL with an error set.
ZvObject* read_trusted_object(const char* data, Zv_ssize_t len, const char* file_from = nullptr,
                              ZvObject* file_as = nullptr);

// The marshal data of the executable's own start-up code, for read_trusted_object: a name
// that the name tuples of the code objects repeat is written as the number of its first
// appearance. A new bytes object, or NULL with an error set.
ZvObject* write_startup_object(ZvObject* x);

}  // namespace zv::marshal
