// Fuzz target over the unpickler: the data is read as one pickle stream by
// _pickle.Unpickler over an in-memory file. Every outcome is fine except a crash, a
// sanitizer report, or a value returned with an error still set. The harness's
// find_class hands out a few harmless classes only: a stream may name any global and
// call it, and the fuzzer must not be able to reach os.system or open().
#include <cstdint>
#include <cstdlib>

#include "script_runtime.hpp"
#include "zelvan.h"

extern "C" ZvObject* ZvInit__pickle(void);

namespace {

const char kHarness[] =
    "import _pickle, _io, builtins, copyreg\n"
    "SAFE = {}\n"
    "for n in ('int', 'float', 'str', 'bytes', 'bytearray', 'list', 'tuple', 'dict', 'set', 'frozenset',\n"
    "          'complex', 'bool', 'object', 'len', 'range', 'slice'):\n"
    "    SAFE[('builtins', n)] = getattr(builtins, n)\n"
    "SAFE[('copyreg', '_reconstructor')] = copyreg._reconstructor\n"
    "class Unpickler(_pickle.Unpickler):\n"
    "    def find_class(self, module, name):\n"
    "        try:\n"
    "            return SAFE[(module, name)]\n"
    "        except KeyError:\n"
    "            raise _pickle.UnpicklingError('not allowed here')\n"
    "    def persistent_load(self, pid):\n"
    "        return pid\n"
    "def load(data):\n"
    "    return Unpickler(_io.BytesIO(data)).load()\n";

ZvObject* g_load = nullptr;

void start_runtime() {
    static bool started = false;
    if (started) return;
    started = true;
    // The library's copyreg and _compat_pickle come from the source tree.
    g_load = zvfuzz::start_script_runtime(ZV_FUZZ_LIB_DIR, "_pickle", ZvInit__pickle, kHarness, "load");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    start_runtime();
    zvfuzz::call_harness(
        g_load, ZvBytes_FromStringAndSize(reinterpret_cast<const char*>(data), static_cast<Zv_ssize_t>(size)));
    return 0;
}
