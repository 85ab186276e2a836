// Fuzz target over the pattern engine: the input is read as a group count and code words.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kro_fuzz_body.hpp"

namespace zv {
const char* exceptions_bootstrap();
}

namespace {

void start_runtime() {
    static bool started = false;
    if (started) return;
    started = true;
    ZvInterpreterState* interp = ZvInterpreterState_New();
    ZvThreadState_Swap(ZvThreadState_New(interp));
    _ZvUnicodeUCS2_Init();
    (void)zv::exceptions_bootstrap();
    interp->modules = ZvDict_New();
    interp->sys_dict = ZvDict_New();
    ZvErr_Clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    start_runtime();
    if (size < 1 || size > 8193) return 0;
    Zv_ssize_t groups = data[0] % 102;
    size_t n = (size - 1) / 2;
    kro::Code* code = static_cast<kro::Code*>(std::malloc((n ? n : 1) * sizeof(kro::Code)));
    std::memcpy(code, data + 1, n * sizeof(kro::Code));
    kro_fuzz::run_code(code, static_cast<Zv_ssize_t>(n), groups);
    std::free(code);
    return 0;
}
