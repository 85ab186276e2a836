// Guards that extension modules hold over one operation: the global interpreter lock
// released, and a buffer view released, on every path out of a scope.
#pragma once

#include <cerrno>

#include "zelvan.h"

namespace zv {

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

// Releases a buffer view that the argument parser or ZvObject_GetBuffer filled.
class ViewGuard {
public:
    explicit ViewGuard(ZvBufferView* view) : view_(view) {}
    ~ViewGuard() { ZvBuffer_Release(view_); }
    ViewGuard(const ViewGuard&) = delete;
    ViewGuard& operator=(const ViewGuard&) = delete;

private:
    ZvBufferView* view_;
};

}  // namespace zv
