// The super type: attribute lookup along the MRO of an instance's type (or of a class),
// starting after a given class; the zero-argument form reads the calling frame.
#include "zelvan.h"
#include "ref.hpp"

using zv::Ref;

namespace {

inline ZvTypeInstance* as_type(ZvObject* o) { return reinterpret_cast<ZvTypeInstance*>(o); }
inline ZvObject* as_obj(ZvTypeInstance* t) { return reinterpret_cast<ZvObject*>(t); }
inline ZvSuperInstance* as_super(ZvObject* o) { return reinterpret_cast<ZvSuperInstance*>(o); }

ZvObject* class_name;  // "__class__", made once and kept

// The type whose MRO is searched for obj, or NULL with TypeError. New reference.
ZvTypeInstance* supercheck(ZvTypeInstance* type, ZvObject* obj) {
    // A class passed as obj is first tested as a class in its own right, which serves super(type,
    // type2) and class methods. Failing that, it is treated below as an instance of its metaclass.
    if (ZvType_Check(obj) && ZvType_IsSubtype(as_type(obj), type)) {
        Zv_INCREF(obj);
        return as_type(obj);
    }
    if (ZvType_IsSubtype(Zv_TYPE(obj), type)) {
        Zv_INCREF(Zv_TYPE(obj));
        return Zv_TYPE(obj);
    }
    // A proxy may report a __class__ other than its own type.
    if (!class_name && !(class_name = ZvUnicode_FromString("__class__"))) return nullptr;
    Ref cls = Ref::steal(ZvObject_GetAttr(obj, class_name));
    if (cls) {
        // The object's own type has already failed above, so a __class__ equal to it is not tried
        // again. release() passes the reference on to the caller.
        if (ZvType_Check(cls.get()) && as_type(cls.get()) != Zv_TYPE(obj) &&
            ZvType_IsSubtype(as_type(cls.get()), type))
            return as_type(cls.release());
    } else {
        // An object whose __class__ can't be read is simply no match; the TypeError below takes
        // the place of the lookup's own exception.
        ZvErr_Clear();
    }
    ZvErr_SetString(ZvExc_TypeError, "super(type, obj): obj must be an instance or subtype of type");
    return nullptr;
}

// super() without arguments: the class from the __class__ cell of the calling function,
// the instance from its first argument. Borrowed results.
bool from_frame(ZvTypeInstance** type, ZvObject** obj) {
    ZvFrameInstance* f = ZvThreadState_Get()->frame;
    ZvCodeInstance* co = f ? f->f_code : nullptr;
    if (!co) {
        ZvErr_SetString(ZvExc_SystemError, "super(): no code object");
        return false;
    }
    if (co->co_argcount == 0) {
        ZvErr_SetString(ZvExc_SystemError, "super(): no arguments");
        return false;
    }
    *obj = f->f_slots[0];
    if (!*obj) {
        ZvErr_SetString(ZvExc_SystemError, "super(): arg[0] deleted");
        return false;
    }
    ZvObject* freevars = co->co_freevars;
    Zv_ssize_t n = freevars ? ZvTuple_GET_SIZE(freevars) : 0;
    for (Zv_ssize_t i = 0; i < n; i++) {
        if (ZvUnicode_CompareWithASCIIString(ZvTuple_GET_ITEM(freevars, i), "__class__") != 0)
            continue;
        // The frame's slots hold the locals first, then the cell variables, then the free
        // variables. With 2 locals and 1 cell variable, free variable 0 is in slot 3.
        Zv_ssize_t slot = co->co_nlocals + ZvTuple_GET_SIZE(co->co_cellvars) + i;
        ZvObject* cell = f->f_slots[slot];
        if (!cell || Zv_TYPE(cell) != &ZvCell_Type) {
            ZvErr_SetString(ZvExc_SystemError, "super(): bad __class__ cell");
            return false;
        }
        ZvObject* cls = ZvCell_GET(cell);
        // The cell stays empty until the class statement has built its class, so a method called
        // from inside the class body ends up here.
        if (!cls) {
            ZvErr_SetString(ZvExc_SystemError, "super(): empty __class__ cell");
            return false;
        }
        if (!ZvType_Check(cls)) {
            ZvErr_Format(ZvExc_SystemError, "super(): __class__ is not a type (%s)",
                         Zv_TYPE(cls)->tp_name);
            return false;
        }
        *type = as_type(cls);
        return true;
    }
    ZvErr_SetString(ZvExc_SystemError, "super(): __class__ cell not found");
    return false;
}

int super_init(ZvObject* self, ZvObject* args, ZvObject* kwargs) {
    if (!_ZvArg_NoKeywords("super", kwargs)) return -1;
    ZvTypeInstance* type = nullptr;
    ZvObject* obj = nullptr;
    if (!ZvArg_ParseTuple(args, "|O!O:super", &ZvType_Type, &type, &obj)) return -1;
    if (!type && !from_frame(&type, &obj)) return -1;
    // super(type, None) means the same as super(type): an unbound object, with self and self_class
    // null.
    if (obj == Zv_None) obj = nullptr;
    ZvTypeInstance* obj_type = nullptr;
    if (obj) {
        // Runs before any field is changed, so a failed second __init__ leaves the old binding
        // intact. The new reference it returns passes to self_class, while obj and type are
        // borrowed and need increments of their own.
        obj_type = supercheck(type, obj);
        if (!obj_type) return -1;
        Zv_INCREF(obj);
    }
    ZvSuperInstance* su = as_super(self);
    Zv_INCREF(type);
    // A second __init__ replaces the fields; the old ones go last.
    ZvTypeInstance* old_this = su->thisclass;
    ZvObject* old_self = su->self;
    ZvTypeInstance* old_class = su->self_class;
    su->thisclass = type;
    su->self = obj;
    su->self_class = obj_type;
    Zv_XDECREF(old_this);
    Zv_XDECREF(old_self);
    Zv_XDECREF(old_class);
    return 0;
}

ZvObject* super_getattro(ZvObject* self, ZvObject* name) {
    ZvSuperInstance* su = as_super(self);
    bool own = su->self_class == nullptr;
    // The super object's own __class__, not one found along the MRO.
    if (!own && ZvUnicode_Check(name) && ZvUnicode_GET_SIZE(name) == 9 &&
        ZvUnicode_CompareWithASCIIString(name, "__class__") == 0)
        own = true;
    if (!own) {
        ZvObject* mro = su->self_class->tp_mro;
        Zv_ssize_t n = mro ? ZvTuple_GET_SIZE(mro) : 0;
        Zv_ssize_t i = 0;
        while (i < n && ZvTuple_GET_ITEM(mro, i) != as_obj(su->thisclass)) i++;
        // Dict lookups may run Python code that gives the class a new MRO; this reference keeps
        // the tuple being walked alive.
        Ref held_mro = Ref::borrow(mro);
        // Steps past thisclass itself. For an MRO of D, B, C, A, object and thisclass B, the
        // search starts at C, although C need not be a base of B. If thisclass was not found, i is
        // already n and the loop does nothing.
        for (i++; i < n; i++) {
            ZvObject* entry = ZvTuple_GET_ITEM(mro, i);
            if (!ZvType_Check(entry)) continue;
            ZvObject* dict = as_type(entry)->tp_dict;
            if (!dict) continue;
            ZvObject* found = ZvDict_GetItem(dict, name);
            if (!found) continue;
            // The dict only lends found. This reference keeps it alive while its tp_get runs and,
            // where there is no tp_get, becomes the result.
            Ref res = Ref::borrow(found);
            if (ZvTernaryFn get = Zv_TYPE(found)->tp_get) {
                // Class-level super: functions stay unbound, class methods bind to the class.
                ZvObject* to = su->self == as_obj(su->self_class) ? nullptr : su->self;
                return get(found, to, as_obj(su->self_class));
            }
            return res.release();
        }
    }
    // Reached by an unbound super, by __class__ and by names not found after thisclass in the MRO.
    // Reads of __thisclass__ and __self__ are normally served here.
    return ZvObject_GenericGetAttr(self, name);
}

// Lets an unbound super kept as a class attribute bind itself when it is read through an instance.
// Read through the class, or once bound, it returns itself.
ZvObject* super_descr_get(ZvObject* self, ZvObject* obj, ZvObject*) {
    ZvSuperInstance* su = as_super(self);
    if (!obj || obj == Zv_None || su->self) {
        Zv_INCREF(self);
        return self;
    }
    // A subclass is called like a constructor, so that its own __init__ runs; the path below fills
    // in a plain super directly.
    if (Zv_TYPE(self) != &ZvSuper_Type)
        return ZvObject_CallFunctionObjArgs(as_obj(Zv_TYPE(self)), as_obj(su->thisclass), obj, nullptr);
    ZvTypeInstance* obj_type = supercheck(su->thisclass, obj);
    if (!obj_type) return nullptr;
    // No __init__ runs here, so the fields are set by hand below. The reference from supercheck
    // goes to self_class, or is dropped if the allocation fails.
    ZvObject* res = ZvSuper_Type.tp_new(&ZvSuper_Type, nullptr, nullptr);
    if (!res) {
        Zv_DECREF(obj_type);
        return nullptr;
    }
    ZvSuperInstance* ns = as_super(res);
    Zv_INCREF(su->thisclass);
    ns->thisclass = su->thisclass;
    Zv_INCREF(obj);
    ns->self = obj;
    ns->self_class = obj_type;
    return res;
}

ZvObject* super_repr(ZvObject* self) {
    ZvSuperInstance* su = as_super(self);
    // thisclass is null on an object made by __new__ whose __init__ has not run.
    const char* this_name = su->thisclass ? su->thisclass->tp_name : "NULL";
    if (su->self_class)
        return ZvUnicode_FromFormat("<super: <class '%s'>, <%s object>>", this_name,
                                    su->self_class->tp_name);
    return ZvUnicode_FromFormat("<super: <class '%s'>, NULL>", this_name);
}

// Untracking comes first, so that the collector can't walk the object while its fields are being
// released. The fields may be null, in an unbound super for one.
void super_dealloc(ZvObject* self) {
    ZvSuperInstance* su = as_super(self);
    ZvObject_GC_UnTrack(self);
    Zv_XDECREF(su->self);
    Zv_XDECREF(su->thisclass);
    Zv_XDECREF(su->self_class);
    Zv_TYPE(self)->tp_free(self);
}

// Reports the same three references that super_dealloc releases; an owned field added to one
// belongs in the other as well.
int super_traverse(ZvObject* self, ZvVisitFn visit, void* arg) {
    ZvSuperInstance* su = as_super(self);
    Zv_VISIT(su->self);
    Zv_VISIT(su->thisclass);
    Zv_VISIT(su->self_class);
    return 0;
}

ZvMemberEntry super_members[] = {
    {"__thisclass__", ZV_MEMBER_OBJECT, offsetof(ZvSuperInstance, thisclass), ZV_MEMBER_READONLY,
     "the class invoking super()"},
    {"__self__", ZV_MEMBER_OBJECT, offsetof(ZvSuperInstance, self), ZV_MEMBER_READONLY,
     "the instance invoking super(); may be None"},
    {"__self_class__", ZV_MEMBER_OBJECT, offsetof(ZvSuperInstance, self_class), ZV_MEMBER_READONLY,
     "the type of the instance invoking super(); may be None"},
    {nullptr, 0, 0, 0, nullptr},
};

constexpr const char kSuperDoc[] =
    "super() -> same as super(__class__, <first argument>)\n"
    "super(type) -> unbound super object\n"
    "super(type, obj) -> bound super object; requires isinstance(obj, type)\n"
    "super(type, type2) -> bound super object; requires issubclass(type2, type)\n"
    "Typical use to call a cooperative superclass method:\n"
    "class C(B):\n"
    "    def meth(self, arg):\n"
    "        super().meth(arg)\n"
    "This works for class methods too:\n"
    "class C(B):\n"
    "    @classmethod\n"
    "    def cmeth(cls, arg):\n"
    "        super().cmeth(arg)\n";

}  // namespace

extern "C" {

ZvTypeInstance ZvSuper_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "super",
    .tp_basicsize = sizeof(ZvSuperInstance),
    .tp_destroy = super_dealloc,
    .tp_repr = super_repr,
    .tp_getattr_obj = super_getattro,
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = kSuperDoc,
    .tp_visit_refs = super_traverse,
    .tp_member_entries = super_members,
    .tp_get = super_descr_get,
    .tp_init = super_init,
    .tp_allocate = ZvType_GenericAlloc,
    .tp_new = ZvType_GenericNew,
    .tp_free = ZvObject_GC_Del,
};

}  // extern "C"
