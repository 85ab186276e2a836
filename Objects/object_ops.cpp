// Operations on any object (repr, str, comparison, hashing, attributes, truth, dir),
// and the None and NotImplemented singletons.
#include "zelvan.h"

extern "C" {

ZvTypeInstance ZvNone_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "NoneType",
};

ZvTypeInstance ZvNotImplemented_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "NotImplementedType",
};

ZvObject _Zv_NoneStruct = ZV_OBJECT_HEAD_INIT(&ZvNone_Type);
ZvObject _Zv_NotImplementedStruct = ZV_OBJECT_HEAD_INIT(&ZvNotImplemented_Type);

}  // extern "C"
