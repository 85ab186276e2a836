// Small pieces shared by the operating-system service modules: the descriptor converter of
// their "O&" formats and a guard that runs a system call with the global lock released.
#pragma once

#include <cerrno>

#include "zelvan.h"

namespace zv {

// "O&" converter: an int, or an object with fileno(), as a non-negative descriptor.
inline int conv_descriptor(ZvObject* o, void* addr) {
    int fd = ZvObject_AsFileDescriptor(o);
    if (fd < 0) return 0;
    *static_cast<int*>(addr) = fd;
    return 1;
}

// Runs with the global interpreter lock released for the life of the guard. errno is kept
// across taking the lock back, so a failed call can be reported after the guard ends.
class Unlocked {
public:
    Unlocked() : ts_(ZvEval_SaveThread()) {}
    ~Unlocked() {
        int saved = errno;
        ZvEval_RestoreThread(ts_);
        errno = saved;
    }
    Unlocked(const Unlocked&) = delete;
    Unlocked& operator=(const Unlocked&) = delete;

private:
    ZvThreadState* ts_;
};

}  // namespace zv
