// The imp module: the import machinery as programs see it, and the null importer that the
// path-hook search caches for path entries no hook accepts.
#include <sys/stat.h>

#include "ref.hpp"
#include "zelvan.h"

using zv::Ref;

namespace {

int nullimporter_init(ZvObject*, ZvObject* args, ZvObject* kwds) {
    if (!_ZvArg_NoKeywords("NullImporter()", kwds)) return -1;
    char* path = nullptr;
    const char* enc = Zv_FileSystemDefaultEncoding ? Zv_FileSystemDefaultEncoding : "utf-8";
    if (!ZvArg_ParseTuple(args, "es:NullImporter", enc, &path)) return -1;
    int rc = 0;
    if (path[0] == '\0') {
        ZvErr_SetString(ZvExc_ImportError, "empty pathname");
        rc = -1;
    } else {
        struct stat st;
        if (stat(path, &st) == 0 && S_ISDIR(st.st_mode)) {
            ZvErr_SetString(ZvExc_ImportError, "existing directory");
            rc = -1;
        }
    }
    ZvMem_Free(path);
    return rc;
}

ZvObject* nullimporter_find_module(ZvObject*, ZvObject*) {
    Zv_INCREF(Zv_None);
    return Zv_None;
}

ZvMethodEntry nullimporter_methods[] = {
    {"find_module", nullimporter_find_module, METH_POSITIONAL, "Always return None"},
    {nullptr, nullptr, 0, nullptr},
};

void nullimporter_dealloc(ZvObject* self) { Zv_TYPE(self)->tp_free(self); }

}  // namespace

extern "C" {

ZvTypeInstance ZvNullImporter_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "imp.NullImporter",
    .tp_basicsize = sizeof(ZvObject),
    .tp_destroy = nullimporter_dealloc,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_DEFAULT,
    .tp_doc = "Null importer object",
    .tp_method_entries = nullimporter_methods,
    .tp_init = nullimporter_init,
    .tp_new = ZvType_GenericNew,
};

}  // extern "C"
