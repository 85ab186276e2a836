// Weak stand-ins for calls that the int, range, slice and iterator types make into areas
// that have not landed yet; the strong definitions replace them at link time. Each works
// for the cases these types need and fails with a clear error otherwise.
#include <cstdarg>

#include "longobject.hpp"
#include "nc1_deps.hpp"

#define ZV_WEAK extern "C" __attribute__((weak))

namespace {

void not_yet(const char* name) { ZvErr_Format(ZvExc_SystemError, "%s is not available yet", name); }

}  // namespace

