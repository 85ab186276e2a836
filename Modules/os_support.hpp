// The descriptor converter of the operating-system service modules' "O&" formats; their
// system calls run under the lock-releasing guard of module_guards.hpp.
#pragma once

#include "module_guards.hpp"
#include "zelvan.h"

namespace zv {

// "O&" converter: an int, or an object with fileno(), as a non-negative descriptor.
inline int conv_descriptor(ZvObject* o, void* addr) {
    int fd = ZvObject_AsFileDescriptor(o);
    if (fd < 0) return 0;
    *static_cast<int*>(addr) = fd;
    return 1;
}

}  // namespace zv
