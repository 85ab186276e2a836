// Fuzz target over the pattern engine: the input is read as a group count and code words.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "bare_runtime.hpp"
#include "kro_fuzz_body.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    zvfuzz::start_bare_runtime();
    if (size < 1 || size > 8193) return 0;
    Zv_ssize_t groups = data[0] % 102;
    size_t n = (size - 1) / 2;
    kro::Code* code = static_cast<kro::Code*>(std::malloc((n ? n : 1) * sizeof(kro::Code)));
    std::memcpy(code, data + 1, n * sizeof(kro::Code));
    kro_fuzz::run_code(code, static_cast<Zv_ssize_t>(n), groups);
    std::free(code);
    return 0;
}
