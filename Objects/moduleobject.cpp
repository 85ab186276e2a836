// Module objects: made by the language, by the import system, or from a static module
// definition; their dict, per-module state and shutdown clearing.
#include <cstdlib>
#include <cstring>

#include "zelvan.h"
#include "dictobject.hpp"
#include "ref.hpp"

using zv::Ref;

namespace {

inline ZvModuleInstance* as_module(ZvObject* o) { return reinterpret_cast<ZvModuleInstance*>(o); }

constinit Zv_ssize_t max_module_number = 0;

int module_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    static const char* kwlist[] = {"name", "doc", nullptr};
    ZvObject* name;
    ZvObject* doc = Zv_None;
    if (!ZvArg_ParseTupleAndKeywords(args, kwargs, "U|O:module.__init__", const_cast<char**>(kwlist),
                                     &name, &doc))
        return -1;
    ZvModuleInstance* m = as_module(self);
    if (!m->dict && !(m->dict = ZvDict_New())) return -1;
    if (ZvDict_SetItemString(m->dict, "__name__", name) < 0) return -1;
    if (ZvDict_SetItemString(m->dict, "__doc__", doc) < 0) return -1;
    return 0;
}

void module_destroy(ZvObject* self) {
    ZvModuleInstance* m = as_module(self);
    ZvObject_GC_UnTrack(self);
    if (m->def && m->def->free) m->def->free(self);
    if (m->dict) {
        // Only when nothing else holds the dict: a function's globals must survive.
        if (Zv_REFCNT(m->dict) == 1) _ZvModule_Clear(self);
        Zv_CLEAR(m->dict);
    }
    if (m->state) std::free(m->state);
    Zv_TYPE(self)->tp_free(self);
}

ZvObject* module_repr(ZvObject* self) {
    const char* name = ZvModule_GetName(self);
    if (!name) {
        ZvErr_Clear();
        name = "?";
    }
    const char* filename = ZvModule_GetFilename(self);
    if (!filename) {
        ZvErr_Clear();
        return ZvUnicode_FromFormat("<module '%s' (built-in)>", name);
    }
    return ZvUnicode_FromFormat("<module '%s' from '%s'>", name, filename);
}

int module_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    ZvModuleInstance* m = as_module(self);
    if (m->def && m->def->traverse) {
        if (int r = m->def->traverse(self, visit, arg)) return r;
    }
    if (m->dict) return visit(m->dict, arg);
    return 0;
}

int module_clear(ZvObject* self) {
    ZvModuleInstance* m = as_module(self);
    if (m->def && m->def->clear) {
        if (int r = m->def->clear(self)) return r;
    }
    Zv_CLEAR(m->dict);
    return 0;
}

ZvMemberEntry module_members[] = {
    {"__dict__", ZV_MEMBER_OBJECT, offsetof(ZvModuleInstance, dict), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

// The str value of a module's dict entry as UTF-8, or NULL with SystemError.
const char* dict_text(ZvObject* m, const char* key, const char* missing) {
    if (!ZvModule_Check(m)) {
        ZvErr_BadArgument();
        return nullptr;
    }
    ZvObject* d = as_module(m)->dict;
    ZvObject* v = d ? ZvDict_GetItemString(d, key) : nullptr;
    if (!v || !ZvUnicode_Check(v)) {
        ZvErr_SetString(ZvExc_SystemError, missing);
        return nullptr;
    }
    return _ZvUnicode_AsString(v);
}

// Whether a module dict key is chosen by a clearing pass, from the key's C text as
// _ZvUnicode_AsString gives it. An ASCII key is read from its units, up to the first NUL
// as the C text would be, without making that text; *text is then left NULL. The first
// two units decide pass 1 alone unless they are '_' and another: UTF-8 writes an ASCII
// unit as itself and any other as bytes of 0x80 and above, so the C text starts with the
// same '_' or not, and a key whose text cannot be made is not chosen either.
bool chosen_for_pass(ZvObject* key, int pass, const char** text) {
    const ZvUnicodeInstance* s = reinterpret_cast<const ZvUnicodeInstance*>(key);
    const ZvCodeUnit* u = s->units;
    *text = nullptr;
    if (pass == 1 && (u[0] != '_' || u[1] == '_')) return false;
    ZvCodeUnit all = 0;
    for (Zv_ssize_t i = 0; i < s->length; ++i) all |= u[i];
    if (all < 0x80) {
        if (pass == 1) return true;
        const char* b = "__builtins__";
        size_t i = 0;
        while (u[i] == (unsigned char)b[i] && b[i]) ++i;
        return !(u[i] == 0 && b[i] == 0);
    }
    const char* c = _ZvUnicode_AsString(key);
    if (!c) {
        ZvErr_Clear();
        return false;
    }
    *text = c;
    return pass == 1 ? (c[0] == '_' && c[1] != '_') : std::strcmp(c, "__builtins__") != 0;
}

// The clearing passes: pass 1 takes the names with one leading underscore, pass 2 every
// name but __builtins__. Values are replaced in place, so the walk stays valid. A chosen
// value is replaced as ZvDict_SetItem replaces the value of a key the dict holds, in the
// entry the walk stands on, without searching for the key again; the old value goes after
// the store, so whatever its release runs sees None there. Under -vv the trace is written
// first, which can run code that changes the dict: the store then searches.
void clear_pass(ZvObject* d, int pass) {
    if (!ZvDict_Check(d)) return;
    ZvDictInstance* mp = reinterpret_cast<ZvDictInstance*>(d);
    // The walk of ZvDict_Next, with the table and its bound read again at every step.
    for (Zv_ssize_t i = 0; i <= mp->mask; ++i) {
        ZvObject* key = mp->table[i].key;
        ZvObject* value = mp->table[i].value;
        if (!value || value == Zv_None || !ZvUnicode_Check(key)) continue;
        const char* s;
        if (!chosen_for_pass(key, pass, &s)) continue;
        if (Zv_VerboseFlag > 1) {
            if (!s) s = _ZvUnicode_AsString(key);
            if (s) ZvSys_WriteStderr("#   clear[%d] %s\n", pass, s);
            else ZvErr_Clear();
        }
        // The trace's code may also have made the table smaller.
        ZvDictEntry* ep = i <= mp->mask ? &mp->table[i] : nullptr;
        if (ep && ep->key == key && ep->value == value) {
            Zv_INCREF(Zv_None);
            if (zv::dict_store_found(d, ep, key, ep->hash, Zv_None) < 0) ZvErr_Clear();
        } else if (ZvDict_SetItem(d, key, Zv_None) < 0) {
            ZvErr_Clear();
        }
    }
}

}  // namespace

extern "C" {

ZvTypeInstance ZvModuleDef_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "moduledef",
    .tp_basicsize = sizeof(ZvModuleDef),
};

ZvTypeInstance ZvModule_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "module",
    .tp_basicsize = sizeof(ZvModuleInstance),
    .tp_destroy = module_destroy,
    .tp_repr = module_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_setattr_obj = ZvObject_GenericSetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "module(name[, doc])\n\nCreate a module object.\n"
              "The name must be a string; the optional doc argument can have any type.",
    .tp_visit_refs = module_traverse,
    .tp_clear_refs = module_clear,
    .tp_member_entries = module_members,
    .tp_dictoffset = offsetof(ZvModuleInstance, dict),
    .tp_init = module_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_GC_Del,
};

ZvObject* ZvModule_New(const char* name) {
    Ref m = Ref::steal(reinterpret_cast<ZvObject*>(ZvObject_GC_New(ZvModuleInstance, &ZvModule_Type)));
    if (!m) return nullptr;
    ZvModuleInstance* mod = as_module(m.get());
    mod->def = nullptr;
    mod->state = nullptr;
    mod->dict = ZvDict_New();
    if (!mod->dict) return nullptr;
    Ref text = Ref::steal(ZvUnicode_FromString(name));
    if (!text || ZvDict_SetItemString(mod->dict, "__name__", text.get()) < 0 ||
        ZvDict_SetItemString(mod->dict, "__doc__", Zv_None) < 0 ||
        ZvDict_SetItemString(mod->dict, "__package__", Zv_None) < 0)
        return nullptr;
    ZvObject_GC_Track(m.get());
    return m.release();
}

ZvObject* ZvModule_Create2(ZvModuleDef* def, int api_version) {
    if (!Zv_IsInitialized()) Zv_FatalError("Interpreter not initialized (version mismatch?)");
    if (ZvType_Ready(&ZvModuleDef_Type) < 0) return nullptr;
    if (def->head.index == 0) {
        max_module_number++;
        Zv_REFCNT(def) = 1;
        Zv_TYPE(def) = &ZvModuleDef_Type;
        def->head.index = max_module_number;
    }
    if (api_version != ZV_API_VERSION) {
        char message[512];
        ZvOS_snprintf(message, sizeof message,
                      "Zelvan C API version mismatch for module %.100s: This Zelvan has API version "
                      "%d, module %.100s has version %d.",
                      def->name, ZV_API_VERSION, def->name, api_version);
        if (ZvErr_WarnEx(ZvExc_RuntimeWarning, message, 1) < 0) return nullptr;
    }
    const char* name = def->name;
    if (_Zv_PackageContext) {
        const char* dot = std::strrchr(_Zv_PackageContext, '.');
        if (dot && std::strcmp(dot + 1, name) == 0) {
            name = _Zv_PackageContext;
            _Zv_PackageContext = nullptr;
        }
    }
    Ref m = Ref::steal(ZvModule_New(name));
    if (!m) return nullptr;
    ZvModuleInstance* mod = as_module(m.get());
    if (def->state_size > 0) {
        mod->state = std::calloc(1, static_cast<size_t>(def->state_size));
        if (!mod->state) return ZvErr_NoMemory();
    }
    if (def->methods) {
        Ref module_name = Ref::steal(ZvUnicode_FromString(name));
        if (!module_name) return nullptr;
        for (ZvMethodEntry* e = def->methods; e->name; ++e) {
            if (e->flags & (METH_CLASS | METH_STATIC)) {
                ZvErr_SetString(ZvExc_ValueError, "module functions cannot set METH_CLASS or METH_STATIC");
                return nullptr;
            }
            Ref f = Ref::steal(ZvCFunction_NewEx(e, m.get(), module_name.get()));
            if (!f || ZvDict_SetItemString(mod->dict, e->name, f.get()) < 0) return nullptr;
        }
    }
    if (def->doc) {
        Ref doc = Ref::steal(ZvUnicode_FromString(def->doc));
        if (!doc || ZvDict_SetItemString(mod->dict, "__doc__", doc.get()) < 0) return nullptr;
    }
    // Only a finished module carries its definition, so the hooks never see a half-made one.
    mod->def = def;
    return m.release();
}

ZvObject* ZvModule_GetDict(ZvObject* m) {
    if (!m || !ZvModule_Check(m)) {
        ZV_BAD_INTERNAL_CALL();
        return nullptr;
    }
    ZvModuleInstance* mod = as_module(m);
    if (!mod->dict) mod->dict = ZvDict_New();
    return mod->dict;
}

const char* ZvModule_GetName(ZvObject* m) { return dict_text(m, "__name__", "nameless module"); }

const char* ZvModule_GetFilename(ZvObject* m) {
    return dict_text(m, "__file__", "module filename missing");
}

ZvModuleDef* ZvModule_GetDef(ZvObject* m) {
    if (!m || !ZvModule_Check(m)) {
        ZvErr_BadArgument();
        return nullptr;
    }
    return as_module(m)->def;
}

void* ZvModule_GetState(ZvObject* m) {
    if (!m || !ZvModule_Check(m)) {
        ZvErr_BadArgument();
        return nullptr;
    }
    return as_module(m)->state;
}

int ZvModule_AddObject(ZvObject* m, const char* name, ZvObject* value) {
    if (!m || !ZvModule_Check(m)) {
        ZvErr_SetString(ZvExc_TypeError, "ZvModule_AddObject() needs module as first arg");
        return -1;
    }
    if (!value) {
        if (!ZvErr_Occurred())
            ZvErr_SetString(ZvExc_TypeError, "ZvModule_AddObject() needs non-NULL value");
        return -1;
    }
    ZvObject* d = ZvModule_GetDict(m);
    if (!d) {
        const char* mname = ZvModule_GetName(m);
        ZvErr_Clear();
        char buf[256];
        ZvOS_snprintf(buf, sizeof buf, "module '%s' has no __dict__", mname ? mname : "?");
        ZvErr_SetString(ZvExc_SystemError, buf);
        return -1;
    }
    if (ZvDict_SetItemString(d, name, value) < 0) return -1;
    Zv_DECREF(value);
    return 0;
}

int ZvModule_AddIntConstant(ZvObject* m, const char* name, long value) {
    ZvObject* o = ZvLong_FromLong(value);
    if (!o) return -1;
    if (ZvModule_AddObject(m, name, o) == 0) return 0;
    Zv_DECREF(o);
    return -1;
}

int ZvModule_AddStringConstant(ZvObject* m, const char* name, const char* value) {
    ZvObject* o = ZvUnicode_FromString(value);
    if (!o) return -1;
    if (ZvModule_AddObject(m, name, o) == 0) return 0;
    Zv_DECREF(o);
    return -1;
}

void _ZvModule_Clear(ZvObject* m) {
    ZvObject* d = as_module(m)->dict;
    if (!d) return;
    clear_pass(d, 1);
    clear_pass(d, 2);
}

}  // extern "C"
