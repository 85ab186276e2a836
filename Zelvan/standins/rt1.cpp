// Weak stand-ins for what start-up, the run calls and the driver use before their owners
// land them; each real definition replaces its stand-in at link time.
#include <unistd.h>

#include <cstring>

#include "standins/rt1.hpp"

#define ZV_WEAK __attribute__((weak))

namespace {

ZvObject* no_module(const char* name) {
    ZvErr_Format(ZvExc_ImportError, "No module named %.200s", name);
    return nullptr;
}

}  // namespace

extern "C" {

// ---- Import system -------------------------------------------------------------------

ZV_WEAK ZvObject* ZvImport_AddModule(const char* name) {
    ZvObject* modules = ZvThreadState_Get()->interpreter->modules;
    ZvObject* m = ZvDict_GetItemString(modules, name);
    if (m && ZvModule_Check(m)) return m;
    m = ZvModule_New(name);
    if (!m) return nullptr;
    if (ZvDict_SetItemString(modules, name, m) < 0) {
        Zv_DECREF(m);
        return nullptr;
    }
    Zv_DECREF(m);
    return m;
}

// Stand-in: what sys.modules holds, else a top-level source module <name>.zv found on
// sys.path.
ZV_WEAK ZvObject* ZvImport_ImportModule(const char* name) {
    ZvThreadState* ts = _ZvThreadState_Current;
    ZvObject* modules = ts && ts->interpreter ? ts->interpreter->modules : nullptr;
    ZvObject* m = modules ? ZvDict_GetItemString(modules, name) : nullptr;
    if (m) {
        Zv_INCREF(m);
        return m;
    }
    ZvObject* path = ZvSys_GetObject("path");
    if (!modules || !path || !ZvList_Check(path) || std::strchr(name, '.')) return no_module(name);
    for (Zv_ssize_t i = 0; i < ZvList_GET_SIZE(path); ++i) {
        ZvObject* entry = ZvList_GET_ITEM(path, i);
        const char* dir = ZvUnicode_Check(entry) ? _ZvUnicode_AsString(entry) : nullptr;
        if (!dir) {
            ZvErr_Clear();
            continue;
        }
        char file[4096];
        std::snprintf(file, sizeof file, "%s%s%s.zv", dir, *dir ? "/" : "", name);
        FILE* fp = std::fopen(file, "r");
        if (!fp) continue;
        m = ZvImport_AddModule(name);
        if (!m) {
            std::fclose(fp);
            return nullptr;
        }
        ZvObject* d = ZvModule_GetDict(m);
        ZvObject* f = ZvUnicode_FromString(file);
        if (!f || ZvDict_SetItemString(d, "__file__", f) < 0 ||
            (!ZvDict_GetItemString(d, "__builtins__") && ZvDict_SetItemString(d, "__builtins__", ts->interpreter->builtins) < 0)) {
            Zv_XDECREF(f);
            std::fclose(fp);
            return nullptr;
        }
        Zv_DECREF(f);
        ZvObject* r = ZvRun_FileExFlags(fp, file, ZV_file_input, d, d, 1, nullptr);
        if (!r) {
            ZvObject *t, *v, *tb;
            ZvErr_Fetch(&t, &v, &tb);
            if (ZvDict_DelItemString(modules, name) < 0) ZvErr_Clear();
            ZvErr_Restore(t, v, tb);
            return nullptr;
        }
        Zv_DECREF(r);
        m = ZvDict_GetItemString(modules, name);
        if (!m) return no_module(name);
        Zv_INCREF(m);
        return m;
    }
    return no_module(name);
}

ZV_WEAK long ZvImport_GetMagicNumber(void) { return 3151 | (static_cast<long>('\r') << 16) | (static_cast<long>('\n') << 24); }
ZV_WEAK ZvObject* ZvImport_GetImporter(ZvObject*) { return nullptr; }
ZV_WEAK ZvTypeInstance ZvNullImporter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "imp.NullImporter",
};
ZV_WEAK void _ZvImport_Init(void) {}
ZV_WEAK void _ZvImportHooks_Init(void) {}
ZV_WEAK void ZvImport_Cleanup(void) {}
ZV_WEAK void _ZvImport_Fini(void) {}
// Stand-in: enters the module into sys.modules.
ZV_WEAK int _ZvImport_FixupExtension(ZvObject* module, const char* name, const char*) {
    return ZvDict_SetItemString(ZvThreadState_Get()->interpreter->modules, name, module);
}
ZV_WEAK ZvObject* _ZvImport_FindExtension(const char*, const char*) { return nullptr; }

ZV_WEAK long ZvMarshal_ReadLongFromFile(FILE* fp) {
    unsigned char b[4];
    if (std::fread(b, 1, 4, fp) != 4) return -1;
    return static_cast<long>(static_cast<int32_t>(b[0] | (b[1] << 8) | (b[2] << 16) | (static_cast<uint32_t>(b[3]) << 24)));
}
ZV_WEAK ZvObject* ZvMarshal_ReadLastObjectFromFile(FILE*) {
    ZvErr_SetString(ZvExc_ValueError, "bad marshal data (unknown type code)");
    return nullptr;
}

ZV_WEAK ZvObject* ZvAST_mod2obj(ZvAstMod*) {
    ZvErr_SetString(ZvExc_SystemError, "the _ast module is not available");
    return nullptr;
}
}  // extern "C"
