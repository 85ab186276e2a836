// Temporary weak stand-ins for the abstract protocols until their real definitions land;
// each fails with SystemError so that a caller sees a clear error, never a crash.
#include "zelvan.h"

#define ZV_WEAK extern "C" __attribute__((weak))

namespace {
void not_yet(const char* name) { ZvErr_Format(ZvExc_SystemError, "%s is not available yet", name); }
}  // namespace

#define ZV_STANDIN_OBJ(name, ...) \
    ZV_WEAK ZvObject* name(__VA_ARGS__) { return not_yet(#name), nullptr; }
#define ZV_STANDIN_INT(type, name, ...) \
    ZV_WEAK type name(__VA_ARGS__) { return not_yet(#name), (type)-1; }

// Stand-in: the number protocol.
ZV_WEAK int ZvNumber_Check(ZvObject*) { return 0; }
ZV_STANDIN_OBJ(ZvNumber_Add, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_Subtract, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_Multiply, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_FloorDivide, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_TrueDivide, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_Remainder, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_Divmod, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_Lshift, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_Rshift, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_And, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_Xor, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_Or, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_Power, ZvObject*, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_InPlaceAdd, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_InPlaceSubtract, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_InPlaceMultiply, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_InPlaceFloorDivide, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_InPlaceTrueDivide, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_InPlaceRemainder, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_InPlaceLshift, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_InPlaceRshift, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_InPlaceAnd, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_InPlaceXor, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_InPlaceOr, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_InPlacePower, ZvObject*, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_Negative, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_Positive, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_Invert, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_Absolute, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_Index, ZvObject*)
ZV_STANDIN_OBJ(_ZvNumber_ConvertIntegralToInt, ZvObject*, const char*)
ZV_STANDIN_OBJ(ZvNumber_Long, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_Float, ZvObject*)
ZV_STANDIN_OBJ(ZvNumber_ToBase, ZvObject*, int)

// Stand-in: generic object calls, iteration, sequences and mappings.
ZV_STANDIN_OBJ(ZvObject_Type, ZvObject*)
ZV_STANDIN_INT(Zv_ssize_t, ZvObject_Size, ZvObject*)
ZV_STANDIN_INT(Zv_ssize_t, ZvObject_Length, ZvObject*)
ZV_STANDIN_OBJ(ZvObject_GetItem, ZvObject*, ZvObject*)
ZV_STANDIN_INT(int, ZvObject_SetItem, ZvObject*, ZvObject*, ZvObject*)
ZV_STANDIN_INT(int, ZvObject_DelItem, ZvObject*, ZvObject*)
ZV_STANDIN_INT(int, ZvObject_DelItemString, ZvObject*, const char*)
ZV_STANDIN_OBJ(ZvIter_Next, ZvObject*)
ZV_STANDIN_OBJ(ZvSeqIter_New, ZvObject*)
extern "C" {
__attribute__((weak)) ZvTypeInstance ZvSeqIter_Type = {.tp_name = "iterator"};
}
ZV_STANDIN_OBJ(_ZvObject_NextNotImplemented, ZvObject*)
ZV_WEAK int ZvSequence_Check(ZvObject*) { return 0; }
ZV_STANDIN_INT(Zv_ssize_t, ZvSequence_Size, ZvObject*)
ZV_STANDIN_INT(Zv_ssize_t, ZvSequence_Length, ZvObject*)
ZV_STANDIN_OBJ(ZvSequence_Concat, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvSequence_Repeat, ZvObject*, Zv_ssize_t)
ZV_STANDIN_OBJ(ZvSequence_InPlaceConcat, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvSequence_InPlaceRepeat, ZvObject*, Zv_ssize_t)
ZV_STANDIN_OBJ(ZvSequence_GetItem, ZvObject*, Zv_ssize_t)
ZV_STANDIN_INT(int, ZvSequence_SetItem, ZvObject*, Zv_ssize_t, ZvObject*)
ZV_STANDIN_INT(int, ZvSequence_DelItem, ZvObject*, Zv_ssize_t)
ZV_STANDIN_OBJ(ZvSequence_GetSlice, ZvObject*, Zv_ssize_t, Zv_ssize_t)
ZV_STANDIN_INT(int, ZvSequence_SetSlice, ZvObject*, Zv_ssize_t, Zv_ssize_t, ZvObject*)
ZV_STANDIN_INT(int, ZvSequence_DelSlice, ZvObject*, Zv_ssize_t, Zv_ssize_t)
ZV_STANDIN_OBJ(ZvSequence_List, ZvObject*)
ZV_STANDIN_INT(Zv_ssize_t, ZvSequence_Count, ZvObject*, ZvObject*)
ZV_STANDIN_INT(int, ZvSequence_Contains, ZvObject*, ZvObject*)
ZV_STANDIN_INT(int, ZvSequence_In, ZvObject*, ZvObject*)
ZV_STANDIN_INT(Zv_ssize_t, ZvSequence_Index, ZvObject*, ZvObject*)
ZV_STANDIN_INT(Zv_ssize_t, _ZvSequence_IterSearch, ZvObject*, ZvObject*, int)
ZV_WEAK int ZvMapping_Check(ZvObject*) { return 0; }
ZV_STANDIN_INT(Zv_ssize_t, ZvMapping_Size, ZvObject*)
ZV_STANDIN_INT(Zv_ssize_t, ZvMapping_Length, ZvObject*)
ZV_STANDIN_OBJ(ZvMapping_GetItemString, ZvObject*, const char*)
ZV_STANDIN_INT(int, ZvMapping_SetItemString, ZvObject*, const char*, ZvObject*)
ZV_WEAK int ZvMapping_HasKey(ZvObject*, ZvObject*) { return 0; }
ZV_WEAK int ZvMapping_HasKeyString(ZvObject*, const char*) { return 0; }
ZV_STANDIN_OBJ(ZvMapping_Keys, ZvObject*)
ZV_STANDIN_OBJ(ZvMapping_Items, ZvObject*)
ZV_STANDIN_OBJ(ZvMapping_Values, ZvObject*)

// Stand-in: calls, isinstance, issubclass, format.
ZV_STANDIN_OBJ(ZvObject_Call, ZvObject*, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvObject_CallObject, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvObject_CallFunction, ZvObject*, const char*, ...)
ZV_STANDIN_OBJ(_ZvObject_CallFunction_SizeT, ZvObject*, const char*, ...)
ZV_STANDIN_OBJ(ZvObject_CallMethod, ZvObject*, const char*, const char*, ...)
ZV_STANDIN_OBJ(_ZvObject_CallMethod_SizeT, ZvObject*, const char*, const char*, ...)
ZV_STANDIN_OBJ(ZvObject_CallFunctionObjArgs, ZvObject*, ...)
ZV_STANDIN_OBJ(ZvObject_CallMethodObjArgs, ZvObject*, ZvObject*, ...)
ZV_STANDIN_INT(int, ZvObject_IsInstance, ZvObject*, ZvObject*)
ZV_STANDIN_INT(int, ZvObject_IsSubclass, ZvObject*, ZvObject*)
ZV_STANDIN_INT(int, _ZvObject_RealIsInstance, ZvObject*, ZvObject*)
ZV_STANDIN_INT(int, _ZvObject_RealIsSubclass, ZvObject*, ZvObject*)
ZV_STANDIN_OBJ(ZvObject_Format, ZvObject*, ZvObject*)

// Stand-in: the buffer protocol.
ZV_STANDIN_INT(int, ZvObject_GetBuffer, ZvObject*, ZvBufferView*, int)
ZV_WEAK void ZvBuffer_Release(ZvBufferView*) {}
ZV_STANDIN_INT(int, ZvBuffer_FillInfo, ZvBufferView*, ZvObject*, void*, Zv_ssize_t, int, int)
ZV_WEAK int ZvBuffer_IsContiguous(ZvBufferView*, char) { return 0; }
ZV_WEAK void* ZvBuffer_GetPointer(ZvBufferView*, Zv_ssize_t*) { return nullptr; }
ZV_STANDIN_INT(int, ZvBuffer_ToContiguous, void*, ZvBufferView*, Zv_ssize_t, char)
ZV_STANDIN_INT(int, ZvBuffer_FromContiguous, ZvBufferView*, void*, Zv_ssize_t, char)
ZV_STANDIN_INT(int, ZvObject_CopyData, ZvObject*, ZvObject*)
ZV_WEAK void ZvBuffer_FillContiguousStrides(int, Zv_ssize_t*, Zv_ssize_t*, Zv_ssize_t, char) {}
ZV_STANDIN_INT(int, ZvObject_AsCharBuffer, ZvObject*, const char**, Zv_ssize_t*)
ZV_STANDIN_INT(int, ZvObject_AsReadBuffer, ZvObject*, const void**, Zv_ssize_t*)
ZV_STANDIN_INT(int, ZvObject_AsWriteBuffer, ZvObject*, void**, Zv_ssize_t*)
ZV_WEAK int ZvObject_CheckReadBuffer(ZvObject*) { return 0; }
