// The type type and the base object type: their records, readiness and inheritance,
// the method resolution order, and attribute lookup through the method cache.
#include "zelvan.h"

extern "C" {

ZvTypeInstance ZvBaseObject_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "object",
    .tp_basicsize = sizeof(ZvObject),
    .tp_flags = ZV_TYPE_HAS_VERSION | ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "The most base type",
};

ZvTypeInstance ZvType_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "type",
    .tp_basicsize = sizeof(ZvHeapTypeInstance),
    .tp_itemsize = sizeof(ZvMemberEntry),
    .tp_flags = ZV_TYPE_TYPE_SUBCLASS | ZV_TYPE_HAS_VERSION | ZV_TYPE_COLLECTED |
                ZV_TYPE_SUBCLASSABLE,
    .tp_doc = "type(object) -> the object's type\ntype(name, bases, dict) -> a new type",
    .tp_weakrefoffset = offsetof(ZvTypeInstance, tp_weakrefs),
    .tp_dictoffset = offsetof(ZvTypeInstance, tp_dict),
};

}  // extern "C"
