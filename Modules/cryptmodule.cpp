// The crypt module: one-way password hashing by the system's crypt(3).
#include <crypt.h>

#include "zelvan.h"

namespace {

ZvObject* crypt_crypt(ZvObject*, ZvObject* args) {
    const char* word;
    const char* salt;
    if (!ZvArg_ParseTuple(args, "ss:crypt", &word, &salt)) return nullptr;
    // The result lives in the library's buffer; it is copied while the global lock is held.
    const char* hashed = crypt(word, salt);
    if (!hashed) {
        Zv_INCREF(Zv_None);
        return Zv_None;
    }
    return ZvUnicode_FromString(hashed);
}

ZvMethodEntry crypt_methods[] = {
    {"crypt", crypt_crypt, METH_POSITIONAL,
     "crypt(word, salt) -> the hash of word under salt as the system's crypt(3) makes it; the\n"
     "salt picks the method (\"$6$...\" for SHA-512). A refused salt gives the library's\n"
     "failure token (\"*0\" or \"*1\")."},
    {nullptr, nullptr, 0, nullptr},
};

ZvModuleDef crypt_module = {
    ZvModuleDefHead_INIT,
    "crypt",
    "One-way password hashing by the system's crypt(3).",
    -1,
    crypt_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" ZV_API ZvObject* ZvInit_crypt(void) { return ZvModule_Create2(&crypt_module, ZV_API_VERSION); }
