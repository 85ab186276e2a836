// Temporary weak stand-ins for functions the bytes family needs from areas not landed yet.
#include "zelvan.h"

extern "C" {
// The -b option, until the command line sets it.
__attribute__((weak)) int Zv_BytesWarningFlag = 0;
}
