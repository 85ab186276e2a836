// Descriptors made from definition records (method, class method, member, getset and slot
// wrapper), and the staticmethod wrapper. Binding is complete for methods and getsets;
// member access and slot-wrapper calls go through their own modules.
#include "zelvan.h"
#include "ref.hpp"
#include "standins/om4.hpp"

using zv::Ref;

namespace {

inline ZvDescrInstance* as_descr(ZvObject* o) { return reinterpret_cast<ZvDescrInstance*>(o); }
inline ZvObject* as_obj(ZvTypeInstance* t) { return reinterpret_cast<ZvObject*>(t); }

ZvObject* new_descr(ZvTypeInstance* descr_type, ZvTypeInstance* owner, const char* name,
                    const void* entry) {
    Ref d = Ref::steal(ZvType_GenericAlloc(descr_type, 0));
    if (!d) return nullptr;
    ZvDescrInstance* descr = as_descr(d.get());
    Zv_XINCREF(owner);
    descr->owner_type = owner;
    descr->entry = entry;
    descr->name = ZvUnicode_InternFromString(name);
    if (!descr->name) return nullptr;
    return d.release();
}

void descr_destroy(ZvObject* self) {
    ZvObject_GC_UnTrack(self);
    ZvDescrInstance* d = as_descr(self);
    Zv_XDECREF(d->owner_type);
    Zv_XDECREF(d->name);
    ZvObject_GC_Del(self);
}

int descr_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    if (ZvTypeInstance* t = as_descr(self)->owner_type) return visit(as_obj(t), arg);
    return 0;
}

ZvObject* descr_repr_with(ZvObject* self, const char* format) {
    ZvDescrInstance* d = as_descr(self);
    ZvObject* name = d->name && ZvUnicode_Check(d->name) ? d->name : nullptr;
    return ZvUnicode_FromFormat(format, name, "?", d->owner_type ? d->owner_type->tp_name : "?");
}

ZvObject* method_repr(ZvObject* self) { return descr_repr_with(self, "<method '%V' of '%s' objects>"); }
ZvObject* member_repr(ZvObject* self) { return descr_repr_with(self, "<member '%V' of '%s' objects>"); }
ZvObject* getset_repr(ZvObject* self) {
    return descr_repr_with(self, "<attribute '%V' of '%s' objects>");
}
ZvObject* wrapper_repr(ZvObject* self) {
    return descr_repr_with(self, "<slot wrapper '%V' of '%s' objects>");
}

const char* descr_name_text(ZvDescrInstance* d) {
    const char* t = d->name && ZvUnicode_Check(d->name) ? _ZvUnicode_AsString(d->name) : nullptr;
    if (!t) ZvErr_Clear();
    return t ? t : "?";
}

// 1: bind to obj; 0: *res is set (the descriptor itself, or NULL with TypeError).
int descr_check(ZvDescrInstance* d, ZvObject* obj, ZvObject** res) {
    if (!obj) {
        Zv_INCREF(d);
        *res = reinterpret_cast<ZvObject*>(d);
        return 0;
    }
    if (!ZvObject_TypeCheck(obj, d->owner_type)) {
        ZvErr_Format(ZvExc_TypeError, "descriptor '%s' for '%s' objects doesn't apply to '%s' object",
                     descr_name_text(d), d->owner_type->tp_name, Zv_TYPE(obj)->tp_name);
        *res = nullptr;
        return 0;
    }
    return 1;
}

ZvObject* method_get(ZvObject* self, ZvObject* obj, ZvObject*) {
    ZvObject* res;
    if (!descr_check(as_descr(self), obj, &res)) return res;
    auto* entry = static_cast<ZvMethodEntry*>(const_cast<void*>(as_descr(self)->entry));
    return ZvCFunction_NewEx(entry, obj, nullptr);
}

ZvObject* classmethod_get(ZvObject* self, ZvObject* obj, ZvObject* type) {
    ZvDescrInstance* d = as_descr(self);
    if (!type) type = as_obj(Zv_TYPE(obj));
    if (!ZvType_Check(type)) {
        ZvErr_Format(ZvExc_TypeError, "descriptor '%s' for type '%s' needs a type, not a '%s' as arg 2",
                     descr_name_text(d), d->owner_type->tp_name, Zv_TYPE(type)->tp_name);
        return nullptr;
    }
    if (!ZvType_IsSubtype(reinterpret_cast<ZvTypeInstance*>(type), d->owner_type)) {
        ZvErr_Format(ZvExc_TypeError, "descriptor '%s' for type '%s' doesn't apply to type '%s'",
                     descr_name_text(d), d->owner_type->tp_name,
                     reinterpret_cast<ZvTypeInstance*>(type)->tp_name);
        return nullptr;
    }
    auto* entry = static_cast<ZvMethodEntry*>(const_cast<void*>(d->entry));
    return ZvCFunction_NewEx(entry, type, nullptr);
}

ZvObject* member_get(ZvObject* self, ZvObject* obj, ZvObject*) {
    ZvObject* res;
    if (!descr_check(as_descr(self), obj, &res)) return res;
    auto* entry = static_cast<ZvMemberEntry*>(const_cast<void*>(as_descr(self)->entry));
    return ZvMember_GetOne(reinterpret_cast<const char*>(obj), entry);
}

int member_set(ZvObject* self, ZvObject* obj, ZvObject* value) {
    ZvObject* res;
    if (!descr_check(as_descr(self), obj, &res)) {
        Zv_XDECREF(res);
        return -1;
    }
    auto* entry = static_cast<ZvMemberEntry*>(const_cast<void*>(as_descr(self)->entry));
    return ZvMember_SetOne(reinterpret_cast<char*>(obj), entry, value);
}

ZvObject* getset_get(ZvObject* self, ZvObject* obj, ZvObject*) {
    ZvDescrInstance* d = as_descr(self);
    ZvObject* res;
    if (!descr_check(d, obj, &res)) return res;
    auto* g = static_cast<const ZvGetSetEntry*>(d->entry);
    if (g->get) return g->get(obj, g->closure);
    ZvErr_Format(ZvExc_AttributeError, "attribute '%s' of '%.100s' objects is not readable",
                 descr_name_text(d), d->owner_type->tp_name);
    return nullptr;
}

int getset_set(ZvObject* self, ZvObject* obj, ZvObject* value) {
    ZvDescrInstance* d = as_descr(self);
    ZvObject* res;
    if (!descr_check(d, obj, &res)) {
        Zv_XDECREF(res);
        return -1;
    }
    auto* g = static_cast<const ZvGetSetEntry*>(d->entry);
    if (g->set) return g->set(obj, value, g->closure);
    ZvErr_Format(ZvExc_AttributeError, "attribute '%s' of '%.100s' objects is not writable",
                 descr_name_text(d), d->owner_type->tp_name);
    return -1;
}

constexpr int64_t kDescrFlags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED;

// ---- staticmethod -----------------------------------------------------------------------

inline ZvStaticMethodInstance* as_sm(ZvObject* o) {
    return reinterpret_cast<ZvStaticMethodInstance*>(o);
}

void sm_destroy(ZvObject* self) {
    ZvObject_GC_UnTrack(self);
    Zv_XDECREF(as_sm(self)->callable);
    Zv_TYPE(self)->tp_free(self);
}

int sm_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    if (ZvObject* c = as_sm(self)->callable) return visit(c, arg);
    return 0;
}

int sm_clear(ZvObject* self) {
    Zv_CLEAR(as_sm(self)->callable);
    return 0;
}

ZvObject* sm_get(ZvObject* self, ZvObject*, ZvObject*) {
    ZvObject* c = as_sm(self)->callable;
    if (!c) {
        ZvErr_SetString(ZvExc_RuntimeError, "uninitialized staticmethod object");
        return nullptr;
    }
    Zv_INCREF(c);
    return c;
}

int sm_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    ZvObject* c;
    if (!ZvArg_UnpackTuple(args, "staticmethod", 1, 1, &c)) return -1;
    if (!_ZvArg_NoKeywords("staticmethod", kwargs)) return -1;
    Zv_INCREF(c);
    ZvObject* old = as_sm(self)->callable;
    as_sm(self)->callable = c;
    Zv_XDECREF(old);
    return 0;
}

ZvMemberEntry sm_members[] = {
    {"__func__", ZV_MEMBER_OBJECT, offsetof(ZvStaticMethodInstance, callable), ZV_MEMBER_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

extern "C" {

ZvTypeInstance ZvMethodDescr_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "method_descriptor",
    .tp_basicsize = sizeof(ZvDescrInstance),
    .tp_destroy = descr_destroy,
    .tp_repr = method_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = kDescrFlags,
    .tp_visit_refs = descr_traverse,
    .tp_get = method_get,
};

ZvTypeInstance ZvClassMethodDescr_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "classmethod_descriptor",
    .tp_basicsize = sizeof(ZvDescrInstance),
    .tp_destroy = descr_destroy,
    .tp_repr = method_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = kDescrFlags,
    .tp_visit_refs = descr_traverse,
    .tp_get = classmethod_get,
};

ZvTypeInstance ZvMemberDescr_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "member_descriptor",
    .tp_basicsize = sizeof(ZvDescrInstance),
    .tp_destroy = descr_destroy,
    .tp_repr = member_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = kDescrFlags,
    .tp_visit_refs = descr_traverse,
    .tp_get = member_get,
    .tp_set = member_set,
};

ZvTypeInstance ZvGetSetDescr_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "getset_descriptor",
    .tp_basicsize = sizeof(ZvDescrInstance),
    .tp_destroy = descr_destroy,
    .tp_repr = getset_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = kDescrFlags,
    .tp_visit_refs = descr_traverse,
    .tp_get = getset_get,
    .tp_set = getset_set,
};

ZvTypeInstance ZvWrapperDescr_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "wrapper_descriptor",
    .tp_basicsize = sizeof(ZvWrapperDescrInstance),
    .tp_destroy = descr_destroy,
    .tp_repr = wrapper_repr,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = kDescrFlags,
    .tp_visit_refs = descr_traverse,
};

// Placeholder records until the dict proxy and property land with their behaviour.
ZvTypeInstance ZvDictProxy_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "dict_proxy",
    .tp_flags = kDescrFlags,
};

ZvTypeInstance ZvProperty_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "property",
    .tp_flags = kDescrFlags | ZV_TYPE_SUBCLASSABLE,
    .tp_free = ZvObject_GC_Del,
};

ZvTypeInstance ZvStaticMethod_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "staticmethod",
    .tp_basicsize = sizeof(ZvStaticMethodInstance),
    .tp_destroy = sm_destroy,
    .tp_getattr_obj = ZvObject_GenericGetAttr,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE | ZV_TYPE_COLLECTED,
    .tp_doc = "staticmethod(function) -> method\n\n"
              "Convert a function to be a static method.\n\n"
              "A static method does not receive an implicit first argument.\n"
              "To declare a static method, use this idiom:\n\n"
              "  class C:\n"
              "      def f(arg1, arg2, ...): ...\n"
              "      f = staticmethod(f)\n\n"
              "It can be called either on the class (e.g. C.f()) or on an instance\n"
              "(e.g. C().f()).  The instance is ignored except for its class.",
    .tp_visit_refs = sm_traverse,
    .tp_clear_refs = sm_clear,
    .tp_member_entries = sm_members,
    .tp_get = sm_get,
    .tp_init = sm_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_GC_Del,
};

ZvObject* ZvDescr_NewMethod(ZvTypeInstance* type, ZvMethodEntry* entry) {
    return new_descr(&ZvMethodDescr_Type, type, entry->name, entry);
}

ZvObject* ZvDescr_NewClassMethod(ZvTypeInstance* type, ZvMethodEntry* entry) {
    return new_descr(&ZvClassMethodDescr_Type, type, entry->name, entry);
}

ZvObject* ZvDescr_NewMember(ZvTypeInstance* type, ZvMemberEntry* entry) {
    return new_descr(&ZvMemberDescr_Type, type, entry->name, entry);
}

ZvObject* ZvDescr_NewGetSet(ZvTypeInstance* type, ZvGetSetEntry* entry) {
    return new_descr(&ZvGetSetDescr_Type, type, entry->name, entry);
}

ZvObject* ZvDescr_NewWrapper(ZvTypeInstance* type, struct ZvSlotDefEntry* entry, void* wrapped) {
    // A slot-table row starts with its special-method name.
    const char* name = *reinterpret_cast<const char* const*>(entry);
    ZvObject* d = new_descr(&ZvWrapperDescr_Type, type, name, entry);
    if (d) reinterpret_cast<ZvWrapperDescrInstance*>(d)->wrapped = wrapped;
    return d;
}

ZvObject* ZvStaticMethod_New(ZvObject* callable) {
    ZvObject* sm = ZvType_GenericAlloc(&ZvStaticMethod_Type, 0);
    if (!sm) return nullptr;
    Zv_INCREF(callable);
    as_sm(sm)->callable = callable;
    return sm;
}

}  // extern "C"
