// Out-of-line parts of the platform layer; the constants live in platform.hpp.
#include "platform.hpp"

static_assert(zv::platform::kMaxPath >= 1024, "the module search path needs 1024-character buffers");
