// Small pieces shared by the operating-system service modules: the descriptor converter of
// their "O&" formats and a guard that runs a system call with the global lock released.
#pragma once

#include "zelvan.h"

namespace zv {

// "O&" converter: an int, or an object with fileno(), as a non-negative descriptor.
inline int conv_descriptor(ZvObject* o, void* addr) {
    int fd = ZvObject_AsFileDescriptor(o);
    if (fd < 0) return 0;
    *static_cast<int*>(addr) = fd;
    return 1;
}

// Runs with the global interpreter lock released for the life of the guard.
class Unlocked {
public:
    Unlocked() : ts_(ZvEval_SaveThread()) {}
    ~Unlocked() { ZvEval_RestoreThread(ts_); }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    ZvThreadState* ts_;
};

}  // namespace zv
