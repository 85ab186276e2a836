// Temporary weak stand-ins for what the evaluation loop calls in areas that have not
// landed yet; each real (strong) definition overrides its stand-in at link time.
#include <cstring>

#include "zelvan.h"
#include "standins/vm1.hpp"

#define ZV_WEAK extern "C" __attribute__((weak))

namespace {

void not_yet(const char* what) { ZvErr_Format(ZvExc_SystemError, "%s is not available yet", what); }

}  // namespace


// Stand-in: no sets yet.




// ---- Pending calls and the lock, until their owner lands ------------------------------
#include "ceval.hpp"

// Stand-in: no queue yet; the flag is simply cleared.
ZV_WEAK int Zv_MakePendingCalls(void) {
    zv::pending_to_do = 0;
    return 0;
}
ZV_WEAK int Zv_AddPendingCall(int (*)(void*), void*) { return -1; }
// Stand-in: one thread, no lock.
ZV_WEAK int ZvEval_ThreadsInitialized(void) { return 0; }
ZV_WEAK void ZvEval_AcquireLock(void) {}
ZV_WEAK void ZvEval_ReleaseLock(void) {}

namespace {
ZvFrameInstance* standin_thread_frame(ZvThreadState* ts) { return ts->frame; }
}  // namespace
// Stand-in: the thread layer's hook that finds a thread's innermost frame.
extern "C" __attribute__((weak)) ZvThreadFrameGetter _ZvThreadState_GetFrame = standin_thread_frame;
