// What the common container types refer to, walked once for two users: each type's visit
// function (tp_visit_refs) and the cycle collector, which runs the same walk with its own
// visitor inline (Modules/gcmodule.cpp). A walk hands visit every non-NULL reference in
// the order the visit function always has, and stops at the first non-zero answer.
#pragma once

#include "zelvan.h"

namespace zv {

// The visit function of instances of classes, and the one of the five descriptor types.
int subtype_traverse(ZvObject* self, ZvVisitFn visit, void* arg);
int descr_traverse(ZvObject* self, ZvVisitFn visit, void* arg);

// The member entries of a class's slot fields follow its record.
inline ZvMemberEntry* slot_members(ZvTypeInstance* type) {
    return reinterpret_cast<ZvMemberEntry*>(reinterpret_cast<char*>(type) + Zv_TYPE(type)->tp_basicsize);
}

inline ZvObject** field_at(ZvObject* self, Zv_ssize_t offset) {
    return reinterpret_cast<ZvObject**>(reinterpret_cast<char*>(self) + offset);
}

#define ZV_WALK_VISIT(o)                              \
    do {                                              \
        if (ZvObject* zv_wo_ = (o)) {                 \
            if (int zv_wr_ = visit(zv_wo_)) return zv_wr_; \
        }                                             \
    } while (0)

// A function: its code, globals, module, defaults, keyword defaults, doc, name, dict,
// closure and annotations.
template <class Visit>
inline int walk_function(ZvObject* op, Visit&& visit) {
    auto* f = reinterpret_cast<ZvFunctionInstance*>(op);
    ZV_WALK_VISIT(f->code);
    ZV_WALK_VISIT(f->globals);
    ZV_WALK_VISIT(f->module);
    ZV_WALK_VISIT(f->defaults);
    ZV_WALK_VISIT(f->kwdefaults);
    ZV_WALK_VISIT(f->doc);
    ZV_WALK_VISIT(f->name);
    ZV_WALK_VISIT(f->dict);
    ZV_WALK_VISIT(f->closure);
    ZV_WALK_VISIT(f->annotations);
    return 0;
}

// A bound method: its function, then the object it is bound to.
template <class Visit>
inline int walk_method(ZvObject* op, Visit&& visit) {
    auto* m = reinterpret_cast<ZvMethodInstance*>(op);
    ZV_WALK_VISIT(m->function);
    ZV_WALK_VISIT(m->self);
    return 0;
}

// A cell: what it holds.
template <class Visit>
inline int walk_cell(ZvObject* op, Visit&& visit) {
    ZV_WALK_VISIT(reinterpret_cast<ZvCellInstance*>(op)->contents);
    return 0;
}

// A type: its dict, the reserved field, its MRO, its bases and its base.
template <class Visit>
inline int walk_type(ZvObject* op, Visit&& visit) {
    auto* type = reinterpret_cast<ZvTypeInstance*>(op);
    ZV_WALK_VISIT(type->tp_dict);
    ZV_WALK_VISIT(type->tp_unused);
    ZV_WALK_VISIT(type->tp_mro);
    ZV_WALK_VISIT(type->tp_bases);
    ZV_WALK_VISIT(reinterpret_cast<ZvObject*>(type->tp_base));
    return 0;
}

// An instance of a class: the object slot fields of each class up the base chain, the
// instance dict when a class added it, the class itself when it is a heap type, and then
// whatever the first native base visits, handed to native(base_traverse).
template <class Visit, class Native>
inline int walk_instance(ZvObject* self, Visit&& visit, Native&& native) {
    ZvTypeInstance* type = Zv_TYPE(self);
    ZvTypeInstance* base = type;
    ZvTraverseFn base_traverse;
    while ((base_traverse = base->tp_visit_refs) == subtype_traverse) {
        ZvMemberEntry* m = slot_members(base);
        for (Zv_ssize_t i = 0, n = Zv_SIZE(base); i < n; i++, m++) {
            if (m->kind != ZV_MEMBER_OBJECT_STRICT) continue;
            ZV_WALK_VISIT(*field_at(self, m->offset));
        }
        base = base->tp_base;
    }
    Zv_ssize_t dictoffset = type->tp_dictoffset;
    if (dictoffset != base->tp_dictoffset) {
        ZvObject** dictptr = dictoffset > 0 ? field_at(self, dictoffset) : _ZvObject_GetDictPtr(self);
        if (dictptr) ZV_WALK_VISIT(*dictptr);
    }
    // The instance owns a reference to its class.
    if (ZvType_HasFeature(type, ZV_TYPE_HEAP)) ZV_WALK_VISIT(reinterpret_cast<ZvObject*>(type));
    return base_traverse ? native(base_traverse) : 0;
}

#undef ZV_WALK_VISIT

}  // namespace zv
