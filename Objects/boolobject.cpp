// The bool type: a non-subclassable int type with exactly two instances.
#include "zelvan.h"

extern "C" {

ZvTypeInstance ZvBool_Type = {
    .ob_base = ZV_VAR_OBJECT_HEAD_INIT(&ZvType_Type, 0),
    .tp_name = "bool",
    .tp_basicsize = sizeof(ZvLongInstance),
    .tp_itemsize = sizeof(ZvDigit),
    .tp_flags = ZV_TYPE_HAS_VERSION,
    .tp_base = &ZvLong_Type,
};

ZvLongInstance _Zv_FalseStruct = {ZV_VAR_OBJECT_HEAD_INIT(&ZvBool_Type, 0), {0}};
ZvLongInstance _Zv_TrueStruct = {ZV_VAR_OBJECT_HEAD_INIT(&ZvBool_Type, 1), {1}};

ZvObject* ZvBool_FromLong(long v) {
    ZvObject* r = v ? Zv_True : Zv_False;
    Zv_INCREF(r);
    return r;
}

}  // extern "C"
